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
	^ec!
tie: aProcess as: aBoolean
	<primitive: 1054 error: ec>
	^ec!
hideHerald
	<primitive: 370 error: ec>
	^ec! !
!Object methodsFor: 'threads'!
tie: aBoolean
	<primitive: 1054 error: ec>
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
passingBytes
	"Strings and byte objects passed to a threaded call are pinned, so the call thread reads them
	while Smalltalk allocates and collects."
	| s b r junk |
	r := 0.
	s := 'hello world' copy.
	b := ByteArray new: 8.
	(self threaded: 'lstrlenA' in: 'kernel32.dll' types: #[6 16] args: (Array with: s)) = 11 ifTrue: [r := r + 1].
	junk := (1 to: 20000) collect: [:i | Array new: 4].
	(self threaded: 'lstrcpyA' in: 'kernel32.dll' types: #[7 16 16] args: (Array with: b with: 'abc')) isInteger
		& ((b at: 1) = 97) & ((b at: 3) = 99) & ((b at: 4) = 0) ifTrue: [r := r + 2].
	(self threaded: 'lstrlenA' in: 'kernel32.dll' types: #[6 16] args: (Array with: 'abc' , 'de')) = 5 ifTrue: [r := r + 4].
	(self threaded: 'lstrlenA' in: 'kernel32.dll' types: #[6 15] args: (Array with: s)) = -4 ifTrue: [r := r + 8].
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
callingBackNested
	"The callback of a threaded call makes a threaded call of its own, on the same thread."
	| cb |
	cb := Callback cdecl: [:a | | n |
			n := a signedLongAt: 0.
			(self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(20)) isNil ifTrue: [n * 2] ifFalse: [0]]
		returns: 6 arguments: #(6).
	^self threaded: 'sleepThenCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 50)!
foreign
	"Threads the engine did not make call back, one after the other with threaded calls between
	(which reuse their records); the engine thread runs the block each time and hands the answer back."
	| cb sum |
	cb := Callback cdecl: [:a | (a signedLongAt: 0) * 2] returns: 6 arguments: #(6).
	sum := 0.
	#(5 6 10) do: [:x |
		sum := sum + (self onThread: cb with: x).
		self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1)].
	^sum!
onThread: cb with: x
	"What cb answers when a new thread calls it with x; 0 when no thread starts."
	| r n |
	(self plain: 'startThreadCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: x)) = 1
		ifFalse: [^0].
	n := 0.
	[(r := self plain: 'threadCallResult' in: 'qrcbtest.dll' types: #[6] args: #()) = -999 and: [n < 2000000]]
		whileTrue: [n := n + 1].
	^r!
foreignWhileIdle
	"A foreign thread's callback arrives while every process waits: the idle engine serves it."
	| cb sem r n |
	sem := Semaphore new.
	cb := Callback cdecl: [:a | sem signal. (a signedLongAt: 0) + 1] returns: 6 arguments: #(6).
	(self plain: 'startThreadCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 41)) = 1
		ifFalse: [^0].
	sem wait.
	n := 0.
	[(r := self plain: 'threadCallResult' in: 'qrcbtest.dll' types: #[6] args: #()) = -999 and: [n < 2000000]]
		whileTrue: [n := n + 1].
	^r!
reaping
	"With an idle limit of 0 a thread whose call is done is killed at the first service that finds
	it back in its wait; how soon the thread gets there is the system's scheduling, so the services
	go on (a millisecond apart, for at most five seconds) until it is killed."
	| c n |
	(self maxThreads: -1 idle: 1) == self ifFalse: [^0].
	self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1).
	n := 0.
	[c := self counters. (c at: 7) = 0 and: [n < 5000]] whileTrue: [
		self maxThreads: -1 idle: 1.
		(Delay forMilliseconds: 1) wait.
		n := n + 1].
	^(c at: 6) * 10 + (c at: 7)!
exitWhileBlocked
	"The engine quits while a call still blocks on its thread."
	[self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(100000)] forkAt: 5.
	^5!
terminating
	"A thread whose call is done stays alive and serves the next call of another process; a
	process terminated inside a blocking call has its thread killed, and the next call gets a new one."
	| p c r |
	r := 0.
	self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1).
	p := [self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(100000)] forkAt: 5.
	c := self counters.
	((c at: 6) = 1 and: [(c at: 3) = 2]) ifTrue: [r := r + 1].
	p terminate.
	c := self counters.
	((c at: 7) = 1 and: [(c at: 4) = 1]) ifTrue: [r := r + 2].
	(self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1)) isNil ifTrue: [r := r + 4].
	(self counters at: 6) = 2 ifTrue: [r := r + 8].
	^r!
limit
	"With room for two threads, a third call made while two block fails with the limit code."
	| sem r |
	(self maxThreads: 3 idle: 3) == self ifFalse: [^0].
	sem := Semaphore new.
	1 to: 2 do: [:i | [self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(300). sem signal] forkAt: 5].
	r := self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1).
	sem wait. sem wait.
	^r = -17 ifTrue: [1] ifFalse: [2]!
tying
	"A process tied to its thread keeps it between calls; untying an untied process fails."
	| p r |
	r := 0.
	p := Processor activeProcess.
	(p tie: nil) == false ifTrue: [r := r + 1].
	(p tie: true) == p ifTrue: [r := r + 2].
	(p tie: nil) == true ifTrue: [r := r + 4].
	(self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1)) isNil ifTrue: [r := r + 8].
	(p tie: nil) == true ifTrue: [r := r + 16].
	(p tie: false) == p ifTrue: [r := r + 32].
	(p tie: false) = -12 ifTrue: [r := r + 64].
	(p tie: 3) = -4 ifTrue: [r := r + 128].
	^r!
selfTerminating
	"The callback of a threaded call terminates its own process: the thread is killed once its
	function returns (its second callback is refused), and the next call gets a new thread."
	| cb p n r |
	r := 0.
	cb := Callback cdecl: [:a | Processor activeProcess terminate. 0] returns: 6 arguments: #(6).
	p := [self threaded: 'callTwice' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 10)] forkAt: 5.
	n := 0.
	[(self counters at: 7) = 0 and: [n < 500]] whileTrue: [
		self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(2).
		n := n + 1].
	(self counters at: 7) = 1 ifTrue: [r := r + 1].
	(self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(1)) isNil ifTrue: [r := r + 2].
	((self counters at: 4) = 2 and: [(self counters at: 3) = 1]) ifTrue: [r := r + 4].
	^r!
faulting
	"A function that faults on its call thread fails the call with the exception's code; the
	thread serves the next call."
	| r |
	r := 0.
	(self threaded: 'storeThrough' in: 'qrcbtest.dll' types: #[6 7] args: #(0)) = -18 ifTrue: [r := r + 1].
	(self threaded: 'storeThrough' in: 'qrcbtest.dll' types: #[6 16] args: (Array with: (ByteArray new: 4))) = 0
		ifTrue: [r := r + 2].
	(self counters at: 6) = 1 ifTrue: [r := r + 4].
	^r!
tyingNotAProcess
	"Tying, untying and asking fail for a receiver that is no Process."
	| r |
	r := 0.
	(3 tie: nil) = -4 ifTrue: [r := r + 1].
	(Object new tie: true) = -4 ifTrue: [r := r + 2].
	((Array new: 4) tie: false) = -4 ifTrue: [r := r + 4].
	(Processor activeProcess tie: nil) == false ifTrue: [r := r + 8].
	^r!
foreignTerminating
	"A foreign thread's callback terminates the process it runs in: the thread gets the refused
	answer, ends its call and leaves no record behind."
	| cb r n |
	cb := Callback cdecl: [:a | Processor activeProcess terminate. 7] returns: 6 arguments: #(6).
	(self plain: 'startThreadCall' in: 'qrcbtest.dll' types: #[6 16 6] args: (Array with: cb address with: 3)) = 1
		ifFalse: [^0].
	n := 0.
	[(r := self plain: 'threadCallResult' in: 'qrcbtest.dll' types: #[6] args: #()) = -999 and: [n < 200]]
		whileTrue: [self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(5). n := n + 1].
	r = -999 ifTrue: [^1].
	n := 0.
	[(self counters at: 5) > 0 and: [n < 200]]
		whileTrue: [self threaded: 'Sleep' in: 'kernel32.dll' types: #[18 7] args: #(5). n := n + 1].
	(self counters at: 5) = 0 ifFalse: [^2].
	^3!
heraldHidden
	"Primitive 370 takes the herald down (there is none in a console run) and answers the receiver."
	^(self hideHerald) == self ifTrue: [1] ifFalse: [0]!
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
    expectProgramStatus(kThreadSource, "TC", selector, expected);
}

}  // namespace

// WaitForSingleObject blocks on a call thread while a lower-priority process runs to its end;
// the call's answer and a void call's nil arrive afterwards.
TEST(ThreadedCallRun, BlockingCallLetsOtherProcessesRun) { expectThreadProgram("blocking", 7); }

// Strings and byte objects are pinned for a call thread (one filled by the call reads back);
// an object reference is refused.
TEST(ThreadedCallRun, BytesPassedToACallThread) { expectThreadProgram("passingBytes", 15); }

// Three blocking calls at once get three threads and all their answers.
TEST(ThreadedCallRun, SeveralCallsAtOnce) { expectThreadProgram("several", 7); }

// A threaded call whose C function calls back: the block runs in the calling process.
TEST(ThreadedCallRun, ThreadedCallThatCallsBack) { expectThreadProgram("callingBack", 101); }

// The callback of a threaded call makes a threaded call itself; both answers arrive.
TEST(ThreadedCallRun, ThreadedCallInsideItsOwnCallback) { expectThreadProgram("callingBackNested", 101); }

// Callbacks from threads the engine did not make, one after the other, are handed to the engine thread.
TEST(ThreadedCallRun, ForeignThreadCallback) { expectThreadProgram("foreign", 42); }

// A foreign callback that arrives while the engine idles is served from the idle loop.
TEST(ThreadedCallRun, ForeignCallbackWhileIdle) { expectThreadProgram("foreignWhileIdle", 42); }

// An idle limit of 0 kills a thread once its call is done and it is back in its wait.
TEST(ThreadedCallRun, IdleThreadsAreReaped) { expectThreadProgram("reaping", 11); }

// The engine exits at once with its status while a call still blocks.
TEST(ThreadedCallRun, ExitWithACallStillBlocked) { expectThreadProgram("exitWhileBlocked", 5); }

// A finished call's thread serves the next call; terminating a process inside a blocking call kills its thread.
TEST(ThreadedCallRun, TerminatedProcessReleasesItsThread) { expectThreadProgram("terminating", 15); }

// A call beyond the thread limit fails with the limit's failure code.
TEST(ThreadedCallRun, CallBeyondTheThreadLimitFails) { expectThreadProgram("limit", 1); }

// Tying, asking and untying.
TEST(ThreadedCallRun, TieAndUntie) { expectThreadProgram("tying", 255); }

// The counters right after start-up, and the limits primitive's checks.
TEST(ThreadedCallRun, CountersAndLimits) { expectThreadProgram("counting", 63); }

// A callback that terminates its own process inside a threaded call ends the call's thread
// without a deadlock, once the function is back from its refused second callback.
TEST(ThreadedCallRun, CallbackTerminatingItsOwnProcess) { expectThreadProgram("selfTerminating", 7); }

// A fault in the function on a call thread fails the call; the thread lives on.
TEST(ThreadedCallRun, FaultOnACallThreadFailsTheCall) { expectThreadProgram("faulting", 7); }

// Primitive 1054 refuses a receiver that is no Process.
TEST(ThreadedCallRun, TyingSomethingThatIsNoProcess) { expectThreadProgram("tyingNotAProcess", 15); }

// Primitive 370, registered with the thread primitives, answers its receiver.
TEST(ThreadedCallRun, HideHeraldAnswersTheReceiver) { expectThreadProgram("heraldHidden", 1); }

// A foreign callback that terminates its own process is refused to its thread, which retires.
TEST(ThreadedCallRun, ForeignCallbackTerminatingItsProcess) { expectThreadProgram("foreignTerminating", 3); }
