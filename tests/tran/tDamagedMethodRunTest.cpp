// Damaged methods and objects made at run time end cleanly under every engine mode: foreign methods in a dictionary, wait primitives without a return point, Doubles of the wrong size, classes with a bad format.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The engine modes every table runs under: defaults, without inline primitives, collector stress.
const char* const kModes[] = {"", "-o 0x10 ", "-o 31s "};

// Runs every case of a table under every mode.
void expectInEveryMode(const char* source, const char* runClass, std::initializer_list<ProgramCase> cases) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(std::string("options '") + mode + "'");
        expectPrograms(source, runClass, cases, mode);
    }
}

// A dictionary entry that holds a method of another class whose fields the receiver lacks: the
// send goes on as though the entry were not there (to the superclass's method, or to
// doesNotUnderstand:, status 253). A method of a superclass copied down into a subclass's
// dictionary runs, and so does one of a class whose instances have no more fields (as the
// methods of two classes exchanged by become do).
const char* const kForeignMethodSource = R"ST(Object subclass: #Base
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Base subclass: #Small
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Small subclass: #SmallKid
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Big
	instanceVariableNames: 'a b c d e f g h i j k l m n o p q r s t u v w x y z'
	classVariableNames: ''
	package: 'T'!
Object subclass: #Twin
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Foreign
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Base methodsFor: 't'!
inherited
	^7!
baseOnly
	^11! !
!Small methodsFor: 't'!
poke
	^0!
inherited
	^0!
copied
	^0! !
!SmallKid methodsFor: 't'!
viaSuper
	^super poke! !
!SmallInteger methodsFor: 't'!
poke
	^0! !
!Big methodsFor: 't'!
poke
	z := 1. y := 2. x := 3. w := 4. v := 5.
	^a!
inherited
	z := 1.
	^99! !
!Twin methodsFor: 't'!
poke
	^5! !
!Foreign class methodsFor: 't'!
put: aMethod at: aSelector in: aClass
	| d |
	d := aClass instVarAt: 2.
	1 to: d basicSize by: 2 do: [:i | (d basicAt: i) == aSelector ifTrue: [d basicAt: i + 1 put: aMethod]]!
foreign
	self put: (Big compiledMethodAt: #poke) at: #poke in: Small.
	^Small new poke!
foreignOnASubclass
	self put: (Big compiledMethodAt: #poke) at: #poke in: Small.
	^SmallKid new poke!
foreignThroughSuper
	self put: (Big compiledMethodAt: #poke) at: #poke in: Small.
	^SmallKid new viaSuper!
foreignThroughPerform
	self put: (Big compiledMethodAt: #poke) at: #poke in: Small.
	^Small new perform: #poke!
foreignOnASmallInteger
	self put: (Big compiledMethodAt: #poke) at: #poke in: SmallInteger.
	^3 poke!
foreignFallsToTheSuperclass
	self put: (Big compiledMethodAt: #inherited) at: #inherited in: Small.
	^Small new inherited!
foreignOfTheSameShape
	self put: (Twin compiledMethodAt: #poke) at: #poke in: Small.
	^Small new poke!
superclassMethodCopiedDown
	self put: (Base compiledMethodAt: #baseOnly) at: #copied in: Small.
	^SmallKid new copied! !
)ST";

TEST(DamagedMethodRuns, AForeignMethodInADictionaryIsNotEntered) {
    expectInEveryMode(kForeignMethodSource, "Foreign",
                      {{"foreign", 253}, {"foreignOnASubclass", 253}, {"foreignThroughSuper", 253},
                       {"foreignThroughPerform", 253}, {"foreignOnASmallInteger", 253},
                       {"foreignFallsToTheSuperclass", 7}, {"superclassMethodCopiedDown", 11},
                       {"foreignOfTheSameShape", 5}});
}

// Wait, suspend and signal methods made by hand without the return marker (the header byte gives
// the frame flag and the temporaries; the failure code answers 9): a process that waited on a
// Semaphore resumes with the primitive's answer, as it does with the marker; one that was
// preempted or suspended runs the failure code with the answer as its failure value.
const char* const kUnmarkedWaitSource = R"ST(Object subclass: #Unmarked
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Semaphore methodsFor: 't'!
waitHere
	^nil!
signalHere
	^nil! !
!Process methodsFor: 't'!
suspendHere
	^nil! !
!Unmarked class methodsFor: 't'!
put: header primitive: n at: aSelector in: aClass
	| m d b |
	m := CompiledMethod new: 0.
	b := ByteArray new: 8.
	#(0 254 0 0 102 216 9 101) doWithIndex: [:x :i | b at: i put: x].
	b at: 1 put: header; at: 4 put: n.
	m instVarAt: 1 put: b.
	m instVarAt: 2 put: aClass.
	d := aClass instVarAt: 2.
	1 to: d basicSize by: 2 do: [:i | (d basicAt: i) == aSelector ifTrue: [d basicAt: i + 1 put: m]]!
waitAfterSignal: header
	| s |
	self put: header primitive: 86 at: #waitHere in: Semaphore.
	s := Semaphore new.
	[s signal] fork.
	^(s waitHere == s) ifTrue: [5] ifFalse: [6]!
blocks
	^self waitAfterSignal: 0!
blocksInAFrame
	^self waitAfterSignal: 16r10!
blocksWithATemporary
	^self waitAfterSignal: 16r11!
blocksTwice
	| s r |
	self put: 0 primitive: 86 at: #waitHere in: Semaphore.
	s := Semaphore new.
	r := 0.
	[s signal. s signal] fork.
	s waitHere == s ifTrue: [r := r + 1].
	s waitHere == s ifTrue: [r := r + 2].
	^r!
doesNotBlock
	| s |
	self put: 0 primitive: 86 at: #waitHere in: Semaphore.
	s := Semaphore new.
	s signal.
	^(s waitHere == s) ifTrue: [5] ifFalse: [6]!
signalWakesAHigherProcess
	| s r |
	self put: 0 primitive: 85 at: #signalHere in: Semaphore.
	s := Semaphore new.
	r := 0.
	[s wait. r := r + 1] forkAt: Processor activePriority + 1.
	(s signalHere == s) ifTrue: [r := r + 4].
	^r!
suspends
	| p |
	self put: 0 primitive: 88 at: #suspendHere in: Process.
	p := Processor activeProcess.
	[p resume] fork.
	^(p suspendHere == p) ifTrue: [5] ifFalse: [6]! !
)ST";

TEST(DamagedMethodRuns, ASuspendingPrimitiveWithoutItsMarkerResumes) {
    expectInEveryMode(kUnmarkedWaitSource, "Unmarked",
                      {{"blocks", 5}, {"blocksInAFrame", 5}, {"blocksWithATemporary", 5}, {"blocksTwice", 3},
                       {"doesNotBlock", 5}, {"signalWakesAHigherProcess", 1}, {"suspends", 6}});
}

// Float and Double objects of the wrong body size: the inline primitives fail as the native
// ones do (the kernel's fall-back code then reports: 255, or 249 for sqrt), and primitive 535 makes none.
// `status:` answers 5 for true, 6 for false, 7 for nil.
const char* const kShortDoubleSource = R"ST(Object subclass: #Short
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Object methodsFor: 't'!
takeClassOf: anObject
	<primitive: 535>
	^nil! !
!Short class methodsFor: 't'!
status: aBoolean
	aBoolean isNil ifTrue: [^7].
	^aBoolean ifTrue: [5] ifFalse: [6]!
emptyDouble
	^Double basicNew: 0!
shortDouble
	^Double basicNew: 4!
emptyFloat
	^Float basicNew: 0!
emptyPlus
	^self status: (self emptyDouble + 1.5d) isNil!
plusEmpty
	^self status: (1.5d + self emptyDouble) isNil!
shortPlus
	^self status: (self shortDouble + 2) isNil!
emptyTimes
	^self status: (self emptyDouble * 1.5d) isNil!
emptyLess
	^self status: self emptyDouble < 1.5d!
lessEmpty
	^self status: 1.5d < self emptyDouble!
emptyEquals
	^self status: self emptyDouble = 1.5d!
emptySqrt
	^self status: self emptyDouble sqrt isNil!
emptyFloatPlus
	^self status: (self emptyFloat + 1) isNil!
floatPlusEmpty
	^self status: ((1 asFloat) + self emptyFloat) isNil!
emptyFloatLess
	^self status: self emptyFloat < 1!
changeToADouble
	^self status: ((ByteArray new: 0) takeClassOf: 1.5d)!
changeToAFloat
	^self status: ((ByteArray new: 8) takeClassOf: 1 asFloat)!
changeToADoubleOfTheRightSize
	| d |
	d := (ByteArray new: 8) takeClassOf: 1.5d.
	^self status: d + 1.0d = 1.0d! !
)ST";

TEST(DamagedMethodRuns, FloatsAndDoublesOfTheWrongSizeFailLikeTheNativePrimitives) {
    expectInEveryMode(kShortDoubleSource, "Short",
                      {{"emptyPlus", 255}, {"plusEmpty", 255}, {"shortPlus", 255}, {"emptyTimes", 255},
                       {"emptyLess", 255}, {"lessEmpty", 255}, {"emptyEquals", 255}, {"emptySqrt", 249},
                       {"emptyFloatPlus", 255}, {"floatPlusEmpty", 255}, {"emptyFloatLess", 255},
                       {"changeToADouble", 7}, {"changeToAFloat", 7}, {"changeToADoubleOfTheRightSize", 5}});
}

// A class whose format slot holds no SmallInteger: primitives 70 and 71 fail inline as natively.
// The format objects are fresh ones at many addresses, so that some addresses pass the format bit
// tests of the inline code; `made:` counts the instances made (0 answers 5).
const char* const kBadFormatSource = R"ST(Object subclass: #BadFormat
	instanceVariableNames: 'a b'
	classVariableNames: ''
	package: 'T'!
!Object methodsFor: 't'!
takeClassOf: anObject
	<primitive: 535>
	^nil!
newOrNil
	<primitive: 70>
	^nil!
newOrNil: n
	<primitive: 71>
	^nil! !
!BadFormat class methodsFor: 't'!
classWithFormat: anObject
	| c |
	c := (Array new: self class instSize) takeClassOf: self.
	1 to: self class instSize do: [:i | c instVarAt: i put: (self instVarAt: i)].
	c instVarAt: 3 put: anObject.
	^c!
made: aBlock
	| n spacer |
	n := 0.
	1 to: 3000 do: [:i |
		spacer := Array new: i \\ 50.
		(aBlock value: (self classWithFormat: (Array new: i \\ 7))) isNil ifFalse: [n := n + 1]].
	^n = 0 ifTrue: [5] ifFalse: [6]!
newOfObjectFormats
	^self made: [:c | c newOrNil]!
newWithSizeOfObjectFormats
	^self made: [:c | c newOrNil: 3]!
newOfNilFormat
	^(self classWithFormat: nil) newOrNil isNil ifTrue: [5] ifFalse: [6]!
newOfAGoodCopy
	^(self classWithFormat: (self instVarAt: 3)) newOrNil isNil ifTrue: [5] ifFalse: [6]! !
)ST";

TEST(DamagedMethodRuns, AClassWithoutASmallIntegerFormatMakesNoInstances) {
    expectInEveryMode(kBadFormatSource, "BadFormat",
                      {{"newOfObjectFormats", 5}, {"newWithSizeOfObjectFormats", 5}, {"newOfNilFormat", 5},
                       {"newOfAGoodCopy", 6}});
}

}  // namespace
