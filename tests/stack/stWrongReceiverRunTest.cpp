// Primitives that take a context, process, class, method or become operand, called from Smalltalk with wrong receivers and arguments.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Every primitive is declared on Object, so any object can be its receiver. A case answers
// 100 + k when the primitive failed with failure code k (the kernel's codes are -1 - k), and its
// own small number when the primitive answered as it should.
const char* const kWrongReceiverSource = R"ST(Object subclass: #WrongReceivers
	instanceVariableNames: ''
	classVariableNames: 'Flag'
	package: 'T'!
!Object methodsFor: 'wrong receivers'!
p524: pc
	<primitive: 524 error: ec>
	^ec!
p525: offset
	<primitive: 525 error: ec>
	^ec!
p527: i
	<primitive: 527 error: ec>
	^ec!
p528: i put: v
	<primitive: 528 error: ec>
	^ec!
p800: i
	<primitive: 800 error: ec>
	^ec!
p801: i put: v
	<primitive: 801 error: ec>
	^ec!
p802
	<primitive: 802 error: ec>
	^ec!
p803: i
	<primitive: 803 error: ec>
	^ec!
p804: i put: v
	<primitive: 804 error: ec>
	^ec!
p806: a with: b
	<primitive: 806 error: ec>
	^ec!
p807: c
	<primitive: 807 error: ec>
	^ec!
p808: c
	<primitive: 808 error: ec>
	^ec!
p809: c
	<primitive: 809 error: ec>
	^ec!
p87
	<primitive: 87 error: ec>
	^ec!
p88
	<primitive: 88 error: ec>
	^ec!
p311: n
	<primitive: 311 error: ec>
	^ec!
p313
	<primitive: 313 error: ec>
	^ec!
p72: x
	<primitive: 72 error: ec>
	^ec!
p108: x
	<primitive: 108 error: ec>
	^ec!
p70
	<primitive: 70 error: ec>
	^ec!
p71: n
	<primitive: 71 error: ec>
	^ec!
p77
	<primitive: 77 error: ec>
	^ec!
p526
	<primitive: 526 error: ec>
	^ec!
p535: c
	<primitive: 535 error: ec>
	^ec!
p536: x
	<primitive: 536 error: ec>
	^ec! !
!WrongReceivers class methodsFor: 'cases'!
code: r
	^(r isInteger and: [r < 0]) ifTrue: [99 - r] ifFalse: [r]!
ctx527OnPoint
	^self code: ((3 @ 4) p527: 1)!
ctx527OnInteger
	^self code: (3 p527: 1)!
ctx527OnBytes
	^self code: ((ByteArray new: 24) p527: 1)!
ctx528OnPoint
	^self code: ((3 @ 4) p528: 1 put: 5)!
ctx800OnBytes
	^self code: ((ByteArray new: 24) p800: 1)!
ctx800OnInteger
	^self code: (3 p800: 1)!
ctx800BeyondAPoint
	^self code: ((3 @ 4) p800: 1)!
ctx801OnBytes
	^self code: ((ByteArray new: 24) p801: 1 put: 5)!
ctx802OnInteger
	^self code: (3 p802)!
ctx803OnPoint
	^self code: ((3 @ 4) p803: 1)!
ctx804OnPoint
	^self code: ((3 @ 4) p804: 1 put: 5)!
ctx806OnPoint
	^self code: ((3 @ 4) p806: 1 with: 2)!
ctx807OnInteger
	^self code: (3 p807: thisContext)!
ctx808OnPoint
	^self code: ((3 @ 4) p808: nil)!
ctx809OnPointLeavesItAlone
	| p r |
	p := 3 @ 4.
	r := self code: (p p809: nil).
	^(p x = 3 and: [p y = 4]) ifTrue: [r] ifFalse: [1]!
ctx809WithAPoint
	^self code: (thisContext p809: 3 @ 4)!
ctx524OnPoint
	^self code: ((3 @ 4) p524: 1)!
ctx525OnPoint
	^self code: ((3 @ 4) p525: -5)!
ctx803OnAContext
	^(thisContext p803: 4) == self ifTrue: [1] ifFalse: [0]!
resumeWithAPointContext
	^self code: (Process forContext: 3 @ 4 priority: 3) p87!
resumeWithAnIntegerContext
	^self code: (Process forContext: 7 priority: 3) p87!
yieldPastAProcessWithABadContext
	| p |
	Flag := 0.
	p := [Flag := 1] newProcess.
	p resume.
	p instVarAt: 2 put: 3 @ 4.
	Processor activeProcess yield.
	^Flag + 1!
suspendAPoint
	^self code: (3 @ 4) p88!
priorityOfAPoint
	^self code: ((3 @ 4) p311: 3)!
yieldOfAnInteger
	^self code: 3 p313!
nilBecomeForward
	^self code: (nil p108: 3 @ 4)!
trueBecomeForward
	^self code: (true p108: 3 @ 4)!
integerBecome
	^self code: (3 p72: 3 @ 4)!
becomeAnInteger
	^self code: ((3 @ 4) p72: 3)!
newOfAnInteger
	^self code: 3 p70!
newOfAPoint
	^self code: (3 @ 4) p70!
newWithSizeOfAPoint
	^self code: ((3 @ 4) p71: 3)!
firstInstanceOfAPoint
	^self code: (3 @ 4) p77!
flushMethodOfAPoint
	| p |
	p := 3 @ 4.
	^p p526 == p ifTrue: [1] ifFalse: [0]!
changeClassToAnInteger
	^self code: ((3 @ 4) p535: 3)!
adoptAnInteger
	^self code: (Point p536: 3)! !
)ST";

}  // namespace

// The context primitives refuse receivers that are not contexts, and arguments that are not
// contexts where a context is wanted, with failure code 0 or the argument's code; the indexed
// primitives refuse receivers that hold no oops.
TEST(WrongReceiverRun, ContextPrimitivesRefuseWhatIsNotAContext) {
    expectPrograms(kWrongReceiverSource, "WrongReceivers",
                   {{"ctx527OnPoint", 100}, {"ctx527OnInteger", 100}, {"ctx527OnBytes", 100}, {"ctx528OnPoint", 100},
                    {"ctx800OnBytes", 100}, {"ctx800OnInteger", 100}, {"ctx800BeyondAPoint", 106}, {"ctx801OnBytes", 100},
                    {"ctx802OnInteger", 100}, {"ctx803OnPoint", 100}, {"ctx804OnPoint", 100}, {"ctx806OnPoint", 100},
                    {"ctx807OnInteger", 100}, {"ctx808OnPoint", 100}, {"ctx809OnPointLeavesItAlone", 100},
                    {"ctx809WithAPoint", 103}, {"ctx524OnPoint", 100}, {"ctx525OnPoint", 100}, {"ctx803OnAContext", 1}});
}

// Processes whose saved context is no context are refused by resume and passed over by a switch.
TEST(WrongReceiverRun, ProcessPrimitivesRefuseProcessesWithoutAContext) {
    expectPrograms(kWrongReceiverSource, "WrongReceivers",
                   {{"resumeWithAPointContext", 105}, {"resumeWithAnIntegerContext", 105},
                    {"yieldPastAProcessWithABadContext", 1}, {"suspendAPoint", 100}, {"priorityOfAPoint", 100},
                    {"yieldOfAnInteger", 105}});
}

// Become refuses immediates and the objects the engine compares by identity; the class and
// method primitives refuse receivers that are no class or method (a method without translations
// has nothing to flush).
TEST(WrongReceiverRun, BecomeClassAndMethodPrimitivesRefuseWrongOperands) {
    expectPrograms(kWrongReceiverSource, "WrongReceivers",
                   {{"nilBecomeForward", 104}, {"trueBecomeForward", 104}, {"integerBecome", 104}, {"becomeAnInteger", 103},
                    {"newOfAnInteger", 105}, {"newOfAPoint", 105}, {"newWithSizeOfAPoint", 105},
                    {"firstInstanceOfAPoint", 100}, {"flushMethodOfAPoint", 1}, {"changeClassToAnInteger", 103},
                    {"adoptAnInteger", 103}});
}
