// Callbacks run from Smalltalk: C functions of msvcrt, user32 and the test library call blocks of the image.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1).
const char* const kCallbackSource = R"ST(Object subclass: #CB
	instanceVariableNames: ''
	classVariableNames: 'Lib Sem Log'
	package: 'T'!
!CB class methodsFor: 'primitives'!
load: name
	<primitive: 330 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
call: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
alloc: n kind: k
	<primitive: 393 error: ec>
	^ec!
read: address kind: k code: c class: cls type: t
	<primitive: 482 error: ec>
	^ec!
write: address kind: k code: c value: v
	<primitive: 483 error: ec>
	^ec!
globalCollect
	<primitive: 138>
	^nil! !
!CB class methodsFor: 'calling'!
fn: name
	^self lookup: name in: Lib!
call: name types: t args: a
	^self call: (self fn: name) flags: 0 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil!
intAt: address
	^self read: address kind: 0 code: 6 class: nil type: nil!
lib
	Lib := self load: 'qrcbtest.dll'.
	^Lib isInteger! !
!CB class methodsFor: 'tests'!
sorting
	"qsort from msvcrt sorts ten C ints with a comparison written here (cdecl, two pointers)."
	| crt qsort mem cb r ok |
	r := 0.
	crt := self load: 'msvcrt.dll'.
	qsort := self lookup: 'qsort' in: crt.
	mem := self alloc: 40 kind: 0.
	#(5 3 9 1 7 2 8 0 6 4) doWithIndex: [:v :i | self write: mem + (i - 1 * 4) kind: 0 code: 6 value: v].
	cb := Callback cdecl: [:args | (self intAt: (args unsignedLongAt: 0)) - (self intAt: (args unsignedLongAt: 4))]
		returns: 6 arguments: #(16 16).
	(cb isKindOf: Callback) ifTrue: [r := r + 1].
	(self call: qsort flags: 0 args: (Array with: mem with: 10 with: 4 with: cb address)
		types: #[18 16 7 7 16] structBytes: 0 resultSize: 0 resultClass: nil resultType: nil) isNil ifTrue: [r := r + 2].
	ok := true.
	0 to: 9 do: [:i | (self intAt: mem + (i * 4)) = i ifFalse: [ok := false]].
	ok ifTrue: [r := r + 4].
	^r!
enumerating
	"EnumWindows (a stdcall callback) hands every top-level window and the given value to the block,
	and stops when the block answers false."
	| user count seen cb r |
	r := 0.
	user := self load: 'user32.dll'.
	count := 0. seen := true.
	cb := Callback stdcall: [:args | count := count + 1. seen := seen & ((args unsignedLongAt: 4) = 4242). count < 3]
		returns: 28 arguments: #(16 6).
	(self call: (self lookup: 'EnumWindows' in: user) flags: 0 args: (Array with: cb address with: 4242)
		types: #[28 16 6] structBytes: 0 resultSize: 0 resultClass: nil resultType: nil) == false ifTrue: [r := r + 1].
	(count = 3 and: [seen]) ifTrue: [r := r + 2].
	^r!
widths
	"Arguments of every integer width and sign, floats and doubles, narrow, Boolean and struct results."
	| r cb bytes |
	self lib ifFalse: [^0].
	r := 0.
	cb := Callback cdecl: [:a |
			((a signedByteAt: 0) = -5 and: [(a unsignedByteAt: 1) = 250 and: [(a signedShortAt: 2) = -30000 and: [
			(a unsignedShortAt: 4) = 60000 and: [(a signedLongAt: 6) = -100000 and: [(a unsignedLongAt: 10) = 4000000000 and: [
			(a signedLongLongAt: 14) = -5000000000000 and: [(a unsignedLongLongAt: 22) = 10000000000000000000]]]]]]])
				ifTrue: [77] ifFalse: [a isNil ifTrue: [-7] ifFalse: [a size]]]
		returns: 6 arguments: #(0 1 2 3 6 7 24 25).
	(self call: 'callIntegers' types: #[6 16] args: (Array with: cb address)) = 77 ifTrue: [r := r + 1].
	cb := Callback cdecl: [:a | bytes := a copyFrom: 1 to: a size. 2.5d] returns: 9 arguments: #(8 9).
	(self call: 'callFloats' types: #[9 16] args: (Array with: cb address)) = 3.5d ifTrue: [r := r + 2].
	bytes asArray = #(0 0 192 63 0 0 0 0 0 0 2 192) ifTrue: [r := r + 4].
	cb := Callback cdecl: [:a | 1.25] returns: 8 arguments: #(6).
	(self call: 'callFloatResult' types: #[9 16] args: (Array with: cb address)) = 2.5d ifTrue: [r := r + 8].
	cb := Callback cdecl: [:a | -3] returns: 0 arguments: #(6).
	(self call: 'callChar' types: #[6 16] args: (Array with: cb address)) = -3 ifTrue: [r := r + 16].
	cb := Callback cdecl: [:a | 65535] returns: 3 arguments: #(6).
	(self call: 'callUShort' types: #[6 16] args: (Array with: cb address)) = 65535 ifTrue: [r := r + 32].
	cb := Callback cdecl: [:a | true] returns: 26 arguments: #(6).
	(self call: 'callBool' types: #[6 16] args: (Array with: cb address)) = 1 ifTrue: [r := r + 64].
	cb := Callback block: [:a | #[12 0 0 0 34 0 0 0]] flags: 0 returns: 17 resultSize: 8 arguments: #(6) sizes: #(4).
	(self call: 'callPair' types: #[6 16] args: (Array with: cb address)) = 12034 ifTrue: [r := r + 128].
	cb := Callback block: [:a | #[1 0 0 0 2 0 0 0 3 0 0 0]] flags: 0 returns: 17 resultSize: 12 arguments: #(6) sizes: #(4).
	(self call: 'callTriple' types: #[6 16] args: (Array with: cb address)) = 10203 ifTrue: [r := r + 256].
	cb := Callback block: [:a | (a signedLongAt: 0) * 1000 + ((a signedLongAt: 4) * 100) + ((a signedLongAt: 8) * 10)
			+ (a signedLongAt: 12) + ((a copyFrom: 17 to: 24) asArray = #(0 0 0 0 0 0 224 63) ifTrue: [0] ifFalse: [5])]
		flags: 4 returns: 6 resultSize: 0 arguments: #(6 17 9) sizes: #(4 12 8).
	(self call: 'callStructArgument' types: #[6 16] args: (Array with: cb address)) = 1789 ifTrue: [r := r + 512].
	^r!
nesting
	"A callback that calls out again and is called back again, five deep, with a scavenge, a global
	collection and a process switch inside the innermost one."
	| cb r junk |
	self lib ifFalse: [^0].
	r := 0.
	Sem := Semaphore new.
	Log := OrderedCollection new.
	cb := Callback cdecl: [:a | | n |
			n := a signedLongAt: 0.
			n = 0
				ifTrue: [
					junk := (1 to: 20000) collect: [:i | Array new: 10].
					self globalCollect.
					[Log add: #other. Sem signal] forkAt: 2.
					Sem wait.
					Log add: #back.
					1000]
				ifFalse: [(self call: 'callNested' types: #[6 16 6] args: (Array with: cb address with: n - 1)) * 2]]
		returns: 6 arguments: #(6).
	(self call: 'callNested' types: #[6 16 6] args: (Array with: cb address with: 5)) = 32063 ifTrue: [r := r + 1].
	(Log asArray = #(#other #back)) ifTrue: [r := r + 2].
	junk size = 20000 ifTrue: [r := r + 4].
	^r!
failures
	"A freed callback answers -1 to its caller and is refused by a second free; made-up addresses and
	bad signatures are refused."
	| cb a r |
	self lib ifFalse: [^0].
	r := 0.
	cb := Callback cdecl: [:x | 41] returns: 6 arguments: #(6).
	a := cb address.
	(self call: 'callNested' types: #[6 16 6] args: (Array with: a with: 0)) = 42 ifTrue: [r := r + 1].
	cb free == Callback ifTrue: [r := r + 2].
	(self call: 'callNested' types: #[6 16 6] args: (Array with: a with: 0)) = 0 ifTrue: [r := r + 4].
	(Callback freeAddress: a flags: 0) = -4 ifTrue: [r := r + 8].
	(Callback freeAddress: 123456 flags: 0) = -4 ifTrue: [r := r + 16].
	(Callback freeAddress: 0 flags: 0) = -4 ifTrue: [r := r + 32].
	(Callback cdecl: [:x | x] returns: 6 arguments: #(18)) = -3 ifTrue: [r := r + 64].
	(Callback block: [:x | x] flags: 0 returns: 6 resultSize: 0 arguments: #(6 6) sizes: #(4)) = -4 ifTrue: [r := r + 128].
	(Callback block: [:x | x] flags: 0 returns: 6 resultSize: 0 arguments: #(2) sizes: #(4)) address isInteger ifTrue: [r := r + 256].
	cb := Callback cdecl: [:x | 'not a number'] returns: 5 arguments: #(6).
	(self call: 'callNested' types: #[6 16 6] args: (Array with: cb address with: 0)) = 0 ifTrue: [r := r + 512].
	^r!
undispatched
	"A callback made before any dispatcher is registered answers -1 without running Smalltalk code."
	| a |
	self lib ifFalse: [^0].
	a := Callback makeFlags: 0 returns: 6 resultSize: 0 codes: #(6) sizes: #(4).
	^(self call: 'callNested' types: #[6 16 6] args: (Array with: a with: 0)) + 10!
api: name in: dll types: t args: a
	^self call: (self lookup: name in: (self load: dll)) flags: 0 args: a types: t structBytes: 0 resultSize: 0
		resultClass: nil resultType: nil!
idleWindow
	"A window whose procedure is a block: a message posted to it is dispatched while the engine
	idles, and the block runs in a process borrowed from the pool of the input-poll Semaphore."
	| proc wc name hwnd r main owners |
	r := 0.
	main := Processor activeProcess.
	owners := OrderedCollection new.
	Sem := Semaphore new.
	Log := OrderedCollection new.
	proc := Callback stdcall: [:a | | msg |
			msg := a unsignedLongAt: 4.
			msg = 16r8123
				ifTrue: [Log add: (a unsignedLongAt: 8). owners add: Processor activeProcess. Sem signal. 77]
				ifFalse: [self api: 'DefWindowProcA' in: 'user32.dll' types: #[4 7 7 7 4]
					args: (Array with: (a unsignedLongAt: 0) with: msg with: (a unsignedLongAt: 8) with: (a signedLongAt: 12))]]
		returns: 4 arguments: #(7 7 7 4).
	name := self alloc: 32 kind: 0.
	self api: 'lstrcpyA' in: 'kernel32.dll' types: #[7 7 16] args: (Array with: name with: 'QrCallbackTestClass').
	wc := ByteArray new: 40.
	#(4 16 36) with: (Array with: proc address with: (self api: 'GetModuleHandleA' in: 'kernel32.dll' types: #[7 7] args: #(0)) with: name)
		do: [:offset :value | 0 to: 3 do: [:i | wc at: offset + i + 1 put: ((value bitShift: i * -8) bitAnd: 255)]].
	(self api: 'RegisterClassA' in: 'user32.dll' types: #[7 16] args: (Array with: wc)) > 0 ifTrue: [r := r + 1].
	hwnd := self api: 'CreateWindowExA' in: 'user32.dll' types: #[7 7 7 16 7 6 6 6 6 7 7 7 7]
		args: {0. name. 'w'. 0. 0. 0. 10. 10. 0. 0. self api: 'GetModuleHandleA' in: 'kernel32.dll' types: #[7 7] args: #(0). 0}.
	hwnd > 0 ifTrue: [r := r + 2].
	(self api: 'PostMessageA' in: 'user32.dll' types: #[28 7 7 7 7] args: (Array with: hwnd with: 16r8123 with: 55 with: 0))
		ifTrue: [r := r + 4].
	Sem wait.
	Log asArray = #(55) ifTrue: [r := r + 8].
	(self api: 'SendMessageA' in: 'user32.dll' types: #[4 7 7 7 7] args: (Array with: hwnd with: 16r8123 with: 66 with: 0)) = 77
		ifTrue: [r := r + 16].
	Log asArray = #(55 66) ifTrue: [r := r + 32].
	((owners at: 1) ~~ main and: [(owners at: 2) == main]) ifTrue: [r := r + 64].
	^r!
forgedRequest
	"Finishing a request that no C caller waits for, or one whose state record was forged, just
	answers the request."
	| q forged r |
	r := 0.
	MessageRequest install.
	q := MessageRequest new.
	q finish == q ifTrue: [r := r + 1].
	forged := ByteArray new: 24.
	#(1 5 9 13 17 21) do: [:i | forged at: i put: 16r40].
	q instVarAt: 5 put: forged.
	q finish == q ifTrue: [r := r + 2].
	q instVarAt: 5 put: 'not a record'.
	q finish == q ifTrue: [r := r + 4].
	^r!
shortSize
	"A cShort argument declared with 4 bytes reaches the block as nil."
	| cb |
	self lib ifFalse: [^0].
	cb := Callback block: [:x | x isNil ifTrue: [5] ifFalse: [6]] flags: 0 returns: 6 resultSize: 0 arguments: #(2) sizes: #(4).
	^self call: 'callNested' types: #[6 16 6] args: (Array with: cb address with: 0)! !
)ST";

// Builds the program and runs one entry.
void expectCallbackProgram(const char* selector, DWORD expected) {
    // Entries such as sorting start at 0 and add a distinct power of two for each check that
    // holds, so a wrong status shows which check failed: sorting giving 5 instead of 7 means the
    // qsort call did not answer nil. Entries that need the test library answer 0 when it does not
    // load, which no expected status equals. Two entries return a call's result instead.
    // callNested answers the block's value plus one, so undispatched gives -1 + 1 + 10 = 10 and
    // shortSize 5 + 1 = 6. In nesting the innermost 1000 becomes 1001, then 2003, 4007, 8015,
    // 16031 and 32063.
    expectProgramStatus(kCallbackSource, "CB", selector, expected);
}

}  // namespace

// qsort of msvcrt sorts C memory with a Smalltalk comparison.
TEST(CallbackRun, QsortComparesInSmalltalk) { expectCallbackProgram("sorting", 7); }

// EnumWindows calls a stdcall block with each window and the value given, until it answers false.
TEST(CallbackRun, EnumWindowsStopsWhenTheBlockSaysSo) { expectCallbackProgram("enumerating", 3); }

// Integer arguments of every width and sign, float and double arguments and results, narrow and
// Boolean results, 8- and 12-byte struct results, and a struct argument popped by the callee.
TEST(CallbackRun, ArgumentsAndResultsOfEveryWidth) { expectCallbackProgram("widths", 1023); }

// Callbacks nested five deep through the C library, with a scavenge, a global collection and a
// process switch inside the innermost.
TEST(CallbackRun, NestedCallbacksSurviveCollectionsAndProcessSwitches) { expectCallbackProgram("nesting", 7); }

// Freed and made-up addresses, a second free, refused signatures.
TEST(CallbackRun, FreedAndForgedCallbacksFailCleanly) { expectCallbackProgram("failures", 1023); }

// Without a registered dispatcher the C caller gets -1.
TEST(CallbackRun, UnregisteredDispatcherAnswersMinusOne) { expectCallbackProgram("undispatched", 10); }

// A window procedure written as a block gets a posted message while the engine idles (in a
// process borrowed from the pool) and a sent one from inside a call.
TEST(CallbackRun, WindowProcedureWhileIdleAndWhileRunning) { expectCallbackProgram("idleWindow", 127); }

// Primitive 381 continues no C caller for a request without a live state record.
TEST(CallbackRun, ForgedRequestStateIsRefused) { expectCallbackProgram("forgedRequest", 7); }

// An argument whose declared size does not match its type gives nil as the argument object.
TEST(CallbackRun, MismatchedArgumentSizeGivesNil) { expectCallbackProgram("shortSize", 6); }
