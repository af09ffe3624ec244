// Programs that end the wrong way say how: an entry that answers no SmallInteger, a failed assert:, a halt, errors inside ensure:, a report's own status; unwind blocks run once.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

const char* const kSilentSource = R"ST(Object subclass: #SE
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!SE class methodsFor: 't'!
answersString
	^'abc'!
answersNil
	^nil!
forgetsTheAnswer
	Transcript show: 'no ^0 at the end'; cr!
answersFloat
	^1.5!
exitWithSymbol
	^Smalltalk exit: #done!
failedAssert
	self assert: 3 > 4.
	^0!
halts
	self halt.
	^0!
ensureOnError
	^[nil foo. 0] ensure: [Transcript show: 'ensure ran'; cr]!
ifCurtailedOnError
	^[#(1 2) at: 3] ifCurtailed: [Transcript show: 'curtailed'; cr]!
errorInEnsureBlock
	^[[Transcript show: 'body'; cr. 0] ensure: [nil bar]] ensure: [Transcript show: 'outer ran'; cr]!
nestedEnsures
	^[[self error: 'inner'] ensure: [Transcript show: 'first'; cr]] ensure: [Transcript show: 'second'; cr]!
returnFromEnsureBlock
	[Transcript show: 'body'; cr] ensure: [^7].
	^1!
returnFromEnsureBlockAfterError
	[nil foo] ensure: [^7].
	^1!
errorInEnsureBlockDuringReturn
	[[^5] ensure: [Transcript show: 'A'; cr. nil foo]] ensure: [Transcript show: 'B'; cr].
	^1!
errorInOuterEnsureBlockDuringReturn
	[[^5] ensure: [Transcript show: 'A'; cr]] ensure: [Transcript show: 'B'; cr. nil bar].
	^1!
returnFromCleanupDuringReport
	[[nil foo] ensure: [Transcript show: 'first'; cr. #(1 2) do: [:x | ^x]]] ensure: [Transcript show: 'second'; cr].
	^0!
cleanupWaitsDuringReport
	| m |
	m := Semaphore forMutualExclusion.
	m critical: [[nil foo] ensure: [m critical: [Transcript show: 'inner'; cr]]].
	^0!
cleanupLoopsDuringReport
	[nil foo] ensure: [Transcript show: 'looping'; cr. [true] whileTrue].
	^0!
cleanupFailsDuringReport
	Smalltalk errorStatus: Object new.
	[[self error: 'first'] ensure: [Transcript show: 'cleanup'; cr. self error: 'second']]
		ensure: [Transcript show: 'outer'; cr].
	^0!
cleanupExitsDuringReport
	[nil foo] ensure: [Smalltalk exit: 0].
	^0!
cleanupTakesTheTimerDuringReport
	[nil foo] ensure: [[(Delay forMilliseconds: 50) wait] forkAt: 5. [true] whileTrue: []].
	^0!
cleanupStarvesTheReportDuringReport
	[nil foo] ensure: [[[true] whileTrue] forkAt: 8].
	^0!
cleanupQuitsWithZeroDuringReport
	[nil foo] ensure: [Smalltalk quitWith: 0].
	^0!
wokenProcessQuitsDuringReport
	| s |
	s := Semaphore new.
	[s wait. Smalltalk quitWith: 0] forkAt: 6.
	[nil foo] ensure: [s signal].
	^0!
ownQuit
	<primitive: 113>
	^1!
ownQuitPrimitiveDuringReport
	[nil foo] ensure: [self ownQuit].
	^0!
reportWithStringStatus
	^Smalltalk report: 'x' below: thisContext status: 'abc'!
reportWithLargeStatus
	^Smalltalk report: 'x' below: thisContext status: (2 raisedTo: 40)!
errorWithObjectStatus
	Smalltalk errorStatus: Object new.
	self error: 'boom'.
	^0! !
)ST";

// One program: its selector, its status and what it prints (standard output and standard error
// in the order written): all of it, or, for a long report, how it begins and how it ends.
struct SilentEndCase {
    const char* selector;
    DWORD status;
    const char* begins;
    const char* ends;   // nullptr: `begins` is the whole output
};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The report names an answer by its class and print form, shows a failed assertion with the
// stack as other errors do, and the failing process's pending unwind blocks run after the report,
// innermost first, each once (a block that itself failed is not run again). A report ends the
// program with its status, never 0, whatever its cleanup does.
TEST(SilentEndRun, WrongEndsSayWhatHappened) {
    const SilentEndCase cases[] = {
        {"answersString", 242, "Error: SE class>>answersString answered a String: 'abc', not a SmallInteger exit status\n",
         nullptr},
        {"answersNil", 242, "Error: SE class>>answersNil answered an UndefinedObject: nil, not a SmallInteger exit status\n",
         nullptr},
        {"forgetsTheAnswer", 242,
         "no ^0 at the end\nError: SE class>>forgetsTheAnswer answered a SE class: SE, not a SmallInteger exit status\n",
         nullptr},
        {"answersFloat", 242, "Error: SE class>>answersFloat answered a Float: 1.5, not a SmallInteger exit status\n",
         nullptr},
        {"exitWithSymbol", 242,
         "Error: Smalltalk exit: given a Symbol: #done, not a SmallInteger exit status\n  SE class>>exitWithSymbol\n",
         "  UndefinedObject>>doIt\n"},
        {"failedAssert", 241, "Error: SE class: assertion failed\n  SE class>>failedAssert\n  [] in UndefinedObject\n",
         "  UndefinedObject>>doIt\n"},
        {"halts", 246, "Error: SE class: halt\n  SE class>>halts\n  [] in UndefinedObject\n", "  UndefinedObject>>doIt\n"},
        {"ensureOnError", 253,
         "Error: UndefinedObject does not understand #foo\n  [] in SE class\n  BlockClosure>>ensure:\n"
         "  SE class>>ensureOnError\n  [] in UndefinedObject\n  Smalltalk class>>runWatchingMemory:\n"
         "  UndefinedObject>>doIt\nensure ran\n",
         nullptr},
        {"ifCurtailedOnError", 248, "Error: Array: index 3 out of bounds\n", "  UndefinedObject>>doIt\ncurtailed\n"},
        {"errorInEnsureBlock", 253,
         "body\nError: UndefinedObject does not understand #bar\n  [] in SE class\n  BlockClosure>>ensure:\n"
         "  [] in SE class\n  BlockClosure>>ensure:\n  SE class>>errorInEnsureBlock\n  [] in UndefinedObject\n"
         "  Smalltalk class>>runWatchingMemory:\n  UndefinedObject>>doIt\nouter ran\n",
         nullptr},
        {"nestedEnsures", 255, "Error: SE class error: inner\n", "  UndefinedObject>>doIt\nfirst\nsecond\n"},
        // A return out of an ensure: block passes the ensure: that is running it: it runs no block
        // again, with or without an error reported before it.
        {"returnFromEnsureBlock", 7, "body\n", nullptr},
        {"returnFromEnsureBlockAfterError", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        // A return's unwinding meets an error: every ensure: block runs once, the report in between.
        {"errorInEnsureBlockDuringReturn", 253, "A\nError: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\nB\n"},
        {"errorInOuterEnsureBlockDuringReturn", 253, "A\nB\nError: UndefinedObject does not understand #bar\n",
         "  UndefinedObject>>doIt\n"},
        // The cleanup after a report cannot keep the program alive: a return out of it, a wait for
        // a Semaphore its own process holds, a loop, a second error, an exit end the program at
        // once with the first report's status (the loop after ten seconds; the second error's
        // first report has a status that is no SmallInteger: 242).
        {"returnFromCleanupDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\nfirst\n"},
        {"cleanupWaitsDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        {"cleanupLoopsDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\nlooping\n"},
        {"cleanupFailsDuringReport", 242, "Error: SE class error: first\n", "  UndefinedObject>>doIt\ncleanup\n"},
        {"cleanupExitsDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        // The ten-second bound is the engine's own: a cleanup that takes the image's one timer
        // for a Delay, or that starts a process which keeps every other from running, still ends
        // with the report's status.
        {"cleanupTakesTheTimerDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        {"cleanupStarvesTheReportDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        // The engine holds the report's status: a quit with 0 from the cleanup, from a process the
        // cleanup wakes, or through a method of the program's own over primitive 113 ends with it.
        {"cleanupQuitsWithZeroDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        {"wokenProcessQuitsDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        {"ownQuitPrimitiveDuringReport", 253, "Error: UndefinedObject does not understand #foo\n",
         "  UndefinedObject>>doIt\n"},
        // A report whose status is no SmallInteger ends the program with 242.
        {"reportWithStringStatus", 242, "Error: x\n  [] in UndefinedObject\n", "  UndefinedObject>>doIt\n"},
        {"reportWithLargeStatus", 242, "Error: x\n  [] in UndefinedObject\n", "  UndefinedObject>>doIt\n"},
        {"errorWithObjectStatus", 242, "Error: SE class error: boom\n  SE class>>errorWithObjectStatus\n",
         "  UndefinedObject>>doIt\n"},
    };
    for (const SilentEndCase& c : cases) {
        DWORD status = 0;
        std::string output;
        if (!runProgram(kSilentSource, "SE", c.selector, &status, &output)) continue;
        EXPECT_EQ(status, c.status) << c.selector << "\n" << output;
        if (c.ends == nullptr) {
            EXPECT_EQ(output, c.begins) << c.selector;
        } else {
            EXPECT_EQ(output.rfind(c.begins, 0), 0u) << c.selector << "\n" << output;
            EXPECT_TRUE(endsWith(output, c.ends)) << c.selector << "\n" << output;
        }
        // One report, or none for a program that ends well.
        int reports = countOccurrences(c.begins, "Error: ") > 0 ? 1 : 0;
        EXPECT_EQ(countOccurrences(output, "Error: "), reports) << c.selector << "\n" << output;
    }
}
