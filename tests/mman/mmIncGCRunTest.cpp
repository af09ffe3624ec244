// The incremental collector stepped from Smalltalk: tenured garbage reclaimed cycle by cycle, live structures kept.
#include <gtest/gtest.h>

#include "support/churnKit.h"
#include "support/runProgram.h"

namespace {

const std::string kIncSource = R"ST(Object subclass: #IncChurn
	instanceVariableNames: ''
	classVariableNames: 'Kept'
	package: 'T'!
!Object methodsFor: 't'!
incStep: aBoolean objects: objects bytes: bytes
	<primitive: 324>
	^nil!
abandonIncGC
	<primitive: 327>
	^nil! !
!IncChurn class methodsFor: 'churn'!
cycle: objects interruptible: aBoolean
	"Steps until a cycle completes, making garbage and replacing part of the kept list meanwhile."
	| steps |
	steps := 0.
	[(self incStep: aBoolean objects: objects bytes: nil) == true] whileFalse: [
		steps := steps + 1.
		self build: 20.
		(steps \\ 5) = 0 ifTrue: [self replaceSecond]].
	^steps!
replaceSecond
	"The kept list's second node gives way to a fresh copy of it."
	| old n |
	old := Kept at: 3.
	n := Array new: 3.
	n at: 1 put: (old at: 1).
	n at: 2 put: (String new: (old at: 2) size).
	n at: 3 put: (old at: 3).
	Kept at: 3 put: n!
rounds: k stepping: aBoolean
	| s before |
	s := 0.
	Kept := self build: 2000.
	before := self sum: Kept.
	1 to: k do: [:i |
		s := s + (self deep: 5000).
		aBoolean ifTrue: [self cycle: 300 interruptible: i odd]].
	^s + (self sum: Kept) - before!
withSteps
	^self rounds: 20 stepping: true!
rounds
	^self rounds: 1 stepping: false!
abandoned
	| r |
	Kept := self build: 500.
	(self abandonIncGC) == nil ifFalse: [^1].
	(self incStep: nil objects: 0 bytes: 0) == nil ifFalse: [^2].
	(self incStep: true objects: -1 bytes: 0) == nil ifFalse: [^3].
	(self incStep: false objects: 0 bytes: 0) == false ifFalse: [^4].
	(self abandonIncGC) == self ifFalse: [^5].
	(self abandonIncGC) == nil ifFalse: [^6].
	self build: 1000.
	self cycle: 1000 interruptible: false.
	self deep: 3000.
	self cycle: 100000 interruptible: true.
	^self sum: Kept! !
)ST";

// Twenty rounds of a 5000-deep recursion tenure more garbage than OldSpace holds; stepping the
// collector through whole cycles between rounds (garbage made and the kept list changed between
// steps) lets them all finish with the kept list intact.
TEST(IncGCRun, SteppedCyclesReclaimGarbageAndKeepLiveStructures) {
    expectPrograms(kIncSource + churnMethods("IncChurn"), "IncChurn", {{"withSteps", 100000}, {"rounds", 5000}});
}

// 327 fails while resting, abandons a cycle once marking has begun and fails again; 324 checks its
// operands; cycles after the abandoned one complete and keep the list.
TEST(IncGCRun, AbandonedCycleAndOperandChecks) {
    // The indices 1..500 and the string sizes i \\ 7 + 1 (which add up to 1997).
    expectPrograms(kIncSource + churnMethods("IncChurn"), "IncChurn", {{"abandoned", 500 * 501 / 2 + 1997}});
}

}  // namespace
