// Programs that end the wrong way say how: an entry that answers no SmallInteger, a failed assert:, a halt, a recursion without end, and an error inside ensure:.
#include <gtest/gtest.h>

#include <cstdlib>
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
deeper: n
	^(self deeper: n + 1) + 1!
recursion
	^[self deeper: 0] ensure: [Transcript show: 'ensure ran'; cr]!
ensureOnError
	^[nil foo. 0] ensure: [Transcript show: 'ensure ran'; cr]!
ifCurtailedOnError
	^[#(1 2) at: 3] ifCurtailed: [Transcript show: 'curtailed'; cr]!
errorInEnsureBlock
	^[[Transcript show: 'body'; cr. 0] ensure: [nil bar]] ensure: [Transcript show: 'outer ran'; cr]!
nestedEnsures
	^[[self error: 'inner'] ensure: [Transcript show: 'first'; cr]] ensure: [Transcript show: 'second'; cr]! !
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

// Each used to end with its status and nothing printed, or without running its unwind blocks.
// Now the report names the answer by its class and print form, shows the assertion with the
// stack as other errors do, and the failing process's pending unwind blocks run after the report,
// innermost first (a block that itself failed is not run again).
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
        EXPECT_EQ(countOccurrences(output, "Error: "), 1) << c.selector << "\n" << output;
    }
}

// A recursion without end used to end with the memory report alone: it is reported as a stack
// overflow with the process's depth and the heap limit, then its 20 innermost frames, and the
// ensure: block below its millions of frames runs.
TEST(SilentEndRun, RunawayRecursionReportsItsDepthAndFrames) {
    DWORD status = 0;
    std::string output;
    if (!runProgram(kSilentSource, "SE", "recursion", &status, &output)) return;
    EXPECT_EQ(status, 240u) << output;
    const std::string start = "Error: Stack overflow: a process is ";
    ASSERT_EQ(output.rfind(start, 0), 0u) << output;
    long depth = std::strtol(output.c_str() + start.size(), nullptr, 10);
    EXPECT_GT(depth, 1000000) << output;
    EXPECT_NE(output.find(" frames deep (Out of memory: the heap has reached its limit of 1073741824 bytes)\n"
                          "  SE class>>deeper:\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(countOccurrences(output, "  SE class>>deeper:\n"), 20) << output;
    EXPECT_TRUE(endsWith(output, "  SE class>>deeper:\n  ...\nensure ran\n")) << output;
}
