// Smalltalk programs run to their exit status: recursion, loops, SmallInteger edges, closures, non-local and unwinding returns, contexts.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

const char* const kProgramSource = R"ST(Object subclass: #Runs
	instanceVariableNames: ''
	classVariableNames: 'Saved Pc Sp Count'
	package: 'T'!
Object subclass: #Ghost
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Ghost methodsFor: 't'!
doesNotUnderstand: aMessage
	^aMessage! !
Object subclass: #Maybe
	instanceVariableNames: 'answer'
	classVariableNames: ''
	package: 'T'!
!Maybe methodsFor: 't'!
answer: aBoolean
	answer := aBoolean!
mustBeBoolean
	"Answers after a recursion deep enough to flush the frames below into contexts."
	^(Runs deep: 3000) = 3000 and: [answer]! !
!Behavior methodsFor: 't'!
newSized: n
	<primitive: 71 error: ec>
	^ec! !
!Object methodsFor: 't'!
notAClass
	<primitive: 70 error: ec>
	^ec! !
!ContextPart methodsFor: 't'!
slot: index put: value
	<primitive: 804>
	^nil!
bytecodePcOf: nativeOffset
	<primitive: 525>
	^-1!
stackp
	^stackp!
stackAt: index
	<primitive: 527>
	^nil! !
!Runs class methodsFor: 'recursion and loops'!
fib: n
	n < 2 ifTrue: [^n].
	^(self fib: n - 1) + (self fib: n - 2)!
fib
	^self fib: 20!
deep: n
	n = 0 ifTrue: [^0].
	^(self deep: n - 1) + 1!
deep
	^self deep: 10000!
deepBlocks: n
	n = 0 ifTrue: [^0].
	^[:k | (self deepBlocks: k - 1) + 1] value: n!
deepBlocks
	^self deepBlocks: 5000!
deepTwice
	^(self deep: 5000) + (self deep: 5000) + (self deep: 5000)!
loops
	| s i |
	s := 0.
	1 to: 10 do: [:k | s := s + k].
	i := 0.
	[i < 5] whileTrue: [i := i + 1. s := s + 100].
	3 timesRepeat: [s := s + 1000].
	10 to: 1 by: -2 do: [:k | s := s + (k * 10000)].
	^s!
boundaries
	| max min r |
	max := 536870911. min := -536870912.
	r := 0.
	(max + 1) - 1 = max ifTrue: [r := r + 1].
	(min - 1) + 1 = min ifTrue: [r := r + 2].
	max + min = -1 ifTrue: [r := r + 4].
	(max * 2) // 2 = max ifTrue: [r := r + 8].
	(-7 // 2) = -4 ifTrue: [r := r + 16].
	(-7 \\ 2) = 1 ifTrue: [r := r + 32].
	(-7 quo: 2) = -3 ifTrue: [r := r + 64].
	(-7 rem: 2) = -1 ifTrue: [r := r + 128].
	(1 bitShift: 29) = (max + 1) ifTrue: [r := r + 256].
	((1 bitShift: 29) - 1) = max ifTrue: [r := r + 512].
	(max negated - 1) = min ifTrue: [r := r + 1024].
	((max + 1) class ~~ SmallInteger and: [(min - 1) class ~~ SmallInteger and: [(max + 1 - 1) class == SmallInteger]]) ifTrue: [r := r + 4096].
	(min * -1) - 1 = max ifTrue: [r := r + 8192].
	(16rFF bitAnd: 16r0F) + (16rF0 bitOr: 16r0F) + (5 bitXor: 3) = 276 ifTrue: [r := r + 2048].
	^r!
notBooleanAcrossFlush
	"Each condition that is no Boolean is tested again with mustBeBoolean's answer, in a frame
	flushed into a context meanwhile and rebuilt from it."
	| test far |
	test := [:m | m ifTrue: [1] ifFalse: [2]].
	"A true branch too long for a short jump: the test's call loads its distance back itself."
	far := [:m | m
		ifTrue: [Runs yourself; yourself; yourself; yourself; yourself; yourself; yourself; yourself; yourself;
			yourself; yourself; yourself; yourself; yourself; yourself; yourself; yourself; yourself. 3]
		ifFalse: [4]].
	^(test value: (Maybe new answer: true)) * 1000 + ((test value: (Maybe new answer: false)) * 100)
		+ ((far value: (Maybe new answer: true)) * 10) + (far value: (Maybe new answer: false))!
garbage
	| a |
	1 to: 200000 do: [:i | a := Array new: 10].
	^a class == Array ifTrue: [1] ifFalse: [0]! !
!Runs class methodsFor: 'blocks'!
counter
	| n |
	n := 0.
	^[n := n + 1]!
blocks
	| c d x adder |
	c := self counter.
	d := self counter.
	c value. c value. d value.
	x := 10.
	adder := [:p :q | x := x + p + q].
	adder value: 1 value: 2.
	^c value * 1000 + (d value * 100) + x + ([:p | [:q | p * q] value: 3] value: 4)!
findAbove: limit
	1 to: 10 do: [:i | [:j | j * j > limit ifTrue: [^j]] value: i].
	^0!
nonLocal
	^(self findAbove: 50) * 10 + ([:x | x] value: 3)!
ensureRuns
	| log r |
	log := 0.
	r := [[log := log + 1. 5] ensure: [log := log + 10]] value.
	^(self leaveThrough: [:v | log := log + v]) * 10000 + (log * 100) + r!
leaveThrough: aBlock
	[^7] ensure: [aBlock value: 1000].
	^0!
curtailed
	| log |
	log := 0.
	self curtail: [log := log + 1].
	[log := log + 10] ifCurtailed: [log := log + 100].
	^log!
curtail: aBlock
	[^3] ifCurtailed: aBlock.
	^0!
cannotReturn
	Saved := self escaper.
	^Saved value!
allSatisfy
	"A block whose last statement returns from its home on one branch only."
	^((#(1 2 3) allSatisfy: [:x | x > 0]) ifTrue: [10] ifFalse: [20]) + ((#(1 -2 3) allSatisfy: [:x | x > 0]) ifTrue: [1] ifFalse: [2])!
escaper
	^[^3]! !
!Runs class methodsFor: 'messages and contexts'!
dnu0
	^Ghost new frob selector == #frob ifTrue: [1] ifFalse: [0]!
dnu2
	| m |
	m := Ghost new foo: 3 bar: 4.
	^(m selector == #foo:bar: ifTrue: [100] ifFalse: [0]) + ((m arguments at: 1) * 10) + (m arguments at: 2) + (m arguments size * 1000)!
dnuSelf
	^self frob: 3 with: 4!
frob: a
	^a!
contextReads
	^self reads: thisContext!
reads: caller
	^(thisContext sender == caller ifTrue: [1] ifFalse: [0])
		+ (caller receiver == self ifTrue: [10] ifFalse: [0])
		+ (thisContext pc < 0 ifTrue: [100] ifFalse: [0])
		+ ((thisContext bytecodePcOf: thisContext pc) > 0 ifTrue: [1000] ifFalse: [0])!
failures
	"The image has no failure codes of its own: the engine's stand-ins are -1 to -36."
	^(Array newSized: -1) * 100 + 3 notAClass + ((Array newSized: 2) class == Array ifTrue: [1000] ifFalse: [0])!
identity
	| a b r |
	a := Object new. b := Object new.
	r := 0.
	a == a ifTrue: [r := r + 1].
	a == b ifFalse: [r := r + 2].
	a ~~ b ifTrue: [r := r + 4].
	a class == Object ifTrue: [r := r + 8].
	3 class == SmallInteger ifTrue: [r := r + 16].
	$a class == Character ifTrue: [r := r + 32].
	a identityHash = a identityHash ifTrue: [r := r + 64].
	a identityHash isInteger ifTrue: [r := r + 128].
	nil class == UndefinedObject ifTrue: [r := r + 256].
	true class == True ifTrue: [r := r + 512].
	Runs class class == Metaclass ifTrue: [r := r + 1024].
	^r!
stackp
	| a b |
	a := 1. b := 2.
	^thisContext stackp * 10 + a + b!
outer
	^self middle + 1000!
middle
	| v |
	v := self inner: thisContext sender.
	^v + 100!
inner: aContext
	"Its return now goes straight to outer, past middle."
	thisContext slot: 3 put: aContext.
	^5!
resumedAt: pc
	"Its sender continues at pc, a native pc that is no place in the sender's code."
	^(self resumeSenderAt: pc) + 1!
resumeSenderAt: pc
	thisContext sender instVarAt: 2 put: pc.
	^0!
wildPcInResumeEntry
	^self resumedAt: -17!
wildPcInPrologue
	^self resumedAt: -50! !
!Runs class methodsFor: 'deep chains'!
down: n escapeAt: k
	"The level k makes the block that the bottom evaluates: it returns from level k at once."
	| r |
	n = 0 ifTrue: [^Saved value: 7].
	r := n = k
		ifTrue: [Saved := [:v | ^v * 1000 + n]. self down: n - 1 escapeAt: k]
		ifFalse: [self down: n - 1 escapeAt: k].
	^r + 2!
deepEscapes
	^(self down: 50000 escapeAt: 25000) + (self down: 50000 escapeAt: 49990)!
climb: n
	"On the way back every level reads its sender through thisContext: its method, argument, pc and
	stack pointer, and its sender's argument."
	| r s |
	n = 0 ifTrue: [Pc := thisContext sender pc. Sp := thisContext sender stackp. ^0].
	r := self climb: n - 1.
	s := thisContext sender.
	s method == thisContext method ifFalse: [^r].
	^r + ((s stackAt: 1) = (n + 1) ifTrue: [1] ifFalse: [0])
		+ (s pc = Pc ifTrue: [10] ifFalse: [0])
		+ ((s sender stackAt: 1) = (n + 2) ifTrue: [100] ifFalse: [0])
		+ (s stackp = Sp ifTrue: [1000] ifFalse: [0])!
climbing
	^self climb: 50000!
climbingFar
	"Deeper than the builder's zone of 1536 pages holds."
	^self climb: 150000!
deepYield: n
	| r |
	n = 0 ifTrue: [^0].
	r := self deepYield: n - 1.
	n \\ 10000 = 0 ifTrue: [Processor yield].
	^r + 1!
switchingAt: depth
	"Two processes depth frames deep take turns on the way back."
	| done a b |
	done := Semaphore new.
	[b := self deepYield: depth. done signal] fork.
	a := self deepYield: depth.
	done wait.
	^a * 10 + b!
switching
	^self switchingAt: 50000!
switchingFar
	"Deeper than the builder's zone holds."
	^self switchingAt: 120000!
ensureDeep: n
	n = 0 ifTrue: [^Saved value: 5].
	^[(self ensureDeep: n - 1) + 1] ensure: [Count := Count + 1]!
escapeEnsure
	Saved := [:v | ^v].
	^self ensureDeep: 20000!
ensuring
	"A return from 20,000 frames deep through as many ensure: blocks."
	| v |
	Count := 0.
	v := self escapeEnsure.
	^v * 100000 + Count! !
!Runs class methodsFor: 'processes'!
pingPong
	| ping pong total done |
	ping := Semaphore new. pong := Semaphore new. done := Semaphore new.
	total := 0.
	[1 to: 5 do: [:i | ping wait. total := total + i. pong signal]. done signal] fork.
	1 to: 5 do: [:i | ping signal. pong wait. total := total * 2].
	done wait.
	^total!
preempt
	| log s |
	log := 0.
	s := Semaphore new.
	[log := log * 10 + 1. s wait. log := log * 10 + 3] forkAt: 6.
	log := log * 10 + 2.
	s signal.
	log := log * 10 + 4.
	^log!
yielding
	| log |
	log := 0.
	[log := log * 10 + 1. Processor yield. log := log * 10 + 3] fork.
	log := log * 10 + 2.
	Processor yield.
	log := log * 10 + 4.
	Processor yield.
	^log!
lower
	| log |
	log := 0.
	[log := log * 10 + 5] forkAt: 2.
	log := log * 10 + 1.
	^log!
mutex
	| m count done |
	m := Semaphore forMutualExclusion.
	count := 0. done := Semaphore new.
	1 to: 4 do: [:k | [1 to: 100 do: [:i | m critical: [count := count + 1]. Processor yield]. done signal] fork].
	4 timesRepeat: [done wait].
	^count! !
)ST";

}  // namespace

// Recursion thousands of frames deep on a zone of ten pages (the engine's default), loops,
// SmallIntegers at the 30-bit edges overflowing into large integers and back, conditions that are
// no Boolean tested again in frames rebuilt from flushed contexts, and enough garbage for
// scavenges.
TEST(ProgramRun, RecursionLoopsAndArithmetic) {
    expectPrograms(kProgramSource, "Runs",
                   {{"fib", 6765},
                    {"deep", 10000},
                    {"deepBlocks", 5000},
                    {"deepTwice", 15000},
                    {"loops", 55 + 500 + 3000 + 300000},
                    {"boundaries", 16383},
                    {"notBooleanAcrossFlush", 1234},
                    {"garbage", 1}},
                   "", ibEngineDefaultPolicy);
}

// Chains of 50,000 frames that outgrow the zone (ten pages, and the builder's 1024) answer the
// same whether an activation rebuilds a run of stable senders at once or, with option bit
// 0x40000000, one frame at a time: non-local returns into the middle of a chain and through
// 20,000 ensure: blocks, senders read through thisContext on the way back, and two processes
// that deep taking turns; chains of 120,000 and 150,000 frames outgrow even the builder's zone,
// whose full pages are then reclaimed one at a time.
TEST(ProgramRun, DeepChainsAnswerAlikeRebuiltOrOneFrameAtATime) {
    for (const char* options : {"", "-o 0x40000000 "})
        for (const IbMemoryPolicy* policy : {&ibEngineDefaultPolicy, &ibBuilderPolicy})
            expectPrograms(kProgramSource, "Runs",
                           {{"deepEscapes", (107000 - 25000) + (107000 - 49990)},
                            {"climbing", 49998 * 1111 + 1011},
                            {"climbingFar", 149998 * 1111 + 1011},
                            {"switching", 550000},
                            {"switchingFar", 1320000},
                            {"ensuring", 520000}},
                           options, *policy);
}

// Closures with copied values and shared outer temporaries, non-local return from nested blocks,
// ensure: and ifCurtailed: on normal and non-local exits, and a return to a home that is gone.
TEST(ProgramRun, BlocksAndReturns) {
    expectPrograms(kProgramSource, "Runs",
                   {{"blocks", 3225},
                    {"nonLocal", 83},
                    {"ensureRuns", 70000 + 101100 + 5},
                    {"curtailed", 11},
                    {"cannotReturn", 254},
                    {"allSatisfy", 12}});
}

// doesNotUnderstand: reaches the image with a Message (the kernel's answer for an unhandled one
// is status 253), primitives fail into their methods with failure codes, identity and class
// answers, thisContext reads, a sender written through a context, and a sender whose pc was set
// to a native pc that is no place its code goes on from, resumed as one that cannot be (244).
TEST(ProgramRun, MessagesAndContexts) {
    expectPrograms(kProgramSource, "Runs",
                   {{"dnu0", 1},
                    {"dnu2", 2134},
                    {"dnuSelf", 253},
                    {"failures", -4 * 100 - 6 + 1000},
                    {"identity", 2047},
                    {"contextReads", 1111},
                    {"stackp", 23},
                    {"outer", 1005},
                    {"wildPcInResumeEntry", 244},
                    {"wildPcInPrologue", 244}});
}

// Processes hand work to each other through semaphores, a higher priority preempts at once, a
// lower one waits, equals take turns on yield, and a mutual-exclusion semaphore keeps count.
TEST(ProgramRun, ProcessesAndSemaphores) {
    expectPrograms(kProgramSource, "Runs",
                   {{"pingPong", 114}, {"preempt", 1234}, {"yielding", 2143}, {"lower", 1}, {"mutex", 400}});
}

namespace {

// cannotReturn: that answers instead of ending the program.
const char* const kCannotReturnSource = R"ST(Object subclass: #Returns
	instanceVariableNames: ''
	classVariableNames: 'Saved'
	package: 'T'!
!ContextPart methodsFor: 't'!
cannotReturn: aValue
	^aValue + 100! !
!Returns class methodsFor: 't'!
escaper
	^[:x | x ifFalse: [^4]. 5]!
resumed
	Saved := self escaper.
	^(Saved value: false) * 1000 + (Saved value: true)! !
)ST";

}  // namespace

// When cannotReturn: answers, the block goes on after its return with that answer as the
// returned value: here the statement's value is dropped and the block answers 5.
TEST(ProgramRun, CannotReturnAnswersAndTheBlockGoesOn) {
    expectPrograms(kCannotReturnSource, "Returns", {{"resumed", 5005}});
}
