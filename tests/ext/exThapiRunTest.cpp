// Threaded calls run from Smalltalk: calls that block on threads of their own while other processes run, callbacks from those threads and from foreign ones.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1).
const char* const kThreadSource = R"ST(Object subclass: #TC
	instanceVariableNames: ''
	classVariableNames: 'Lib Log Done'
	package: 'T'!
!TC class methodsFor: 'primitives'!
load: name
	<primitive: 330 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
call: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
counters
	<primitive: 1055>
	^nil!
maxThreads: m idle: i
	<primitive: 1056 error: ec>
	^ec! !
!TC class methodsFor: 'calling'!
fn: name in: dll
	^self lookup: name in: (self load: dll)!
threaded: name in: dll types: t args: a
	^self call: (self fn: name in: dll) flags: 64 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil!
plain: name in: dll types: t args: a
	^self call: (self fn: name in: dll) flags: 0 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil! !
!TC class methodsFor: 'tests'!
blocking
	"A call that blocks on its thread lets a lower-priority process run and finish first."
	| r event result |
	r := 0.
	Log := OrderedCollection new.
	[Log add: #worker] forkAt: 3.
	event := self plain: 'CreateEventA' in: 'kernel32.dll' types: #[7 7 7 7 7] args: #(0 1 0 0).
	result := self threaded: 'WaitForSingleObject' in: 'kernel32.dll' types: #[7 7 7] args: (Array with: event with: 300).
	Log add: #call.
	result = 258 ifTrue: [r := r + 1].
	Log asArray = #(#worker #call) ifTrue: [r := r + 2].
	(self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(10)) isNil ifTrue: [r := r + 4].
	^r!
several
	"Three processes block in calls at once, each on a thread of its own."
	| sem results c |
	sem := Semaphore new.
	results := Array new: 3.
	1 to: 3 do: [:i |
		[results at: i put: (self threaded: 'WaitForSingleObject' in: 'kernel32.dll' types: #[7 7 7]
			args: (Array with: (self plain: 'CreateEventA' in: 'kernel32.dll' types: #[7 7 7 7 7] args: #(0 1 0 0)) with: 200 + (i * 50))).
		 sem signal] forkAt: 3].
	sem wait. sem wait. sem wait.
	c := self counters.
	^(results asArray = #(258 258 258) ifTrue: [1] ifFalse: [0]) + ((c at: 6) = 3 ifTrue: [2] ifFalse: [0])
		+ ((c at: 4) = 4 ifTrue: [4] ifFalse: [0])!
callingBack
	"A threaded call whose function calls back on its own thread; the block runs in the caller."
	| cb |
	cb := Callback cdecl: [:a | (a signedLongAt: 0) * 2] returns: 6 arguments: #(6).
	^self threaded: 'sleepThenCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 50)!
foreign
	"A thread the engine did not make calls back; the engine thread runs the block and hands the
	answer back."
	| cb r n |
	cb := Callback cdecl: [:a | (a signedLongAt: 0) * 2] returns: 6 arguments: #(6).
	(self plain: 'startThreadCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 21)) = 1
		ifFalse: [^0].
	n := 0.
	[(r := self plain: 'threadCallResult' in: 'qrcbtest.dll' types: #[6] args: #()) = -999 and: [n < 2000000]]
		whileTrue: [n := n + 1].
	^r!
exitWhileBlocked
	"The engine quits while a call still blocks on its thread."
	[self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(100000)] forkAt: 5.
	^5!
counting
	"The counters after start-up, and limits that are refused or kept."
	| c r |
	r := 0.
	c := self counters.
	(c copyFrom: 1 to: 7) asArray = #(33 33 1 1 0 0 0) ifTrue: [r := r + 1].
	(c at: 8) > 0 ifTrue: [r := r + 2].
	(self maxThreads: 4 idle: 8) = -4 ifTrue: [r := r + 4].
	(self maxThreads: -1 idle: 1) == self ifTrue: [r := r + 8].
	(self counters at: 2) = 1 ifTrue: [r := r + 16].
	(self maxThreads: 0 idle: 1) = -4 ifTrue: [r := r + 32].
	^r! !
)ST";

// Builds the program and runs one entry.
void expectThreadProgram(const char* selector, DWORD expected) {
    IbImageSpec plan;
    plan.sources.emplace_back("TC.st", kThreadSource);
    plan.runClass = "TC class";
    plan.runSelector = selector;
    std::string image = std::string("TC_") + selector + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
    DWORD status = 0;
    std::string output;
    bool ran = runConsoleEngine(quoteWord(image), &status, &output);
    DeleteFileA(image.c_str());
    ASSERT_TRUE(ran) << selector;
    EXPECT_EQ(status, expected) << selector << "\n" << output;
}

}  // namespace

// WaitForSingleObject blocks on a call thread while a lower-priority process runs to its end;
// the call's answer and a void call's nil arrive afterwards.
TEST(ThreadedCallRun, BlockingCallLetsOtherProcessesRun) { expectThreadProgram("blocking", 7); }

// Three blocking calls at once get three threads and all their answers.
TEST(ThreadedCallRun, SeveralCallsAtOnce) { expectThreadProgram("several", 7); }

// A threaded call whose C function calls back: the block runs in the calling process.
TEST(ThreadedCallRun, ThreadedCallThatCallsBack) { expectThreadProgram("callingBack", 101); }

// A callback from a thread the engine did not make is handed to the engine thread.
TEST(ThreadedCallRun, ForeignThreadCallback) { expectThreadProgram("foreign", 42); }

// The engine exits at once with its status while a call still blocks.
TEST(ThreadedCallRun, ExitWithACallStillBlocked) { expectThreadProgram("exitWhileBlocked", 5); }

// The counters right after start-up, and the limits primitive's checks.
TEST(ThreadedCallRun, CountersAndLimits) { expectThreadProgram("counting", 63); }
