// The global collection run from Smalltalk: tenured garbage reclaimed between rounds, live structures kept intact.
#include <gtest/gtest.h>

#include "support/churnKit.h"
#include "support/runProgram.h"

namespace {

const std::string kGcSource = R"ST(Object subclass: #Churn
	instanceVariableNames: ''
	classVariableNames: 'Kept'
	package: 'T'!
!Object methodsFor: 't'!
collectGarbage
	<primitive: 138>
	^nil!
collectGarbageWithPerm
	<primitive: 406>
	^nil!
reclaimOldSpace
	<primitive: 325>
	^nil!
tenureAllAndTestEmpty
	<primitive: 322>
	^nil! !
!Churn class methodsFor: 'churn'!
rounds: k collecting: aBoolean
	| s |
	s := 0.
	1 to: k do: [:i |
		s := s + (self deep: 5000).
		aBoolean ifTrue: [self collectGarbage]].
	^s!
withCollection
	^self rounds: 20 collecting: true!
rounds
	^self rounds: 1 collecting: false! !
!Churn class methodsFor: 'kept'!
keepAcross
	| before first |
	Kept := self build: 3000.
	first := Kept.
	before := self sum: Kept.
	1 to: 6 do: [:i |
		self build: 2000.
		self deep: 2000.
		i odd ifTrue: [self collectGarbage] ifFalse: [self collectGarbageWithPerm]].
	first == Kept ifFalse: [^1].
	^(self sum: Kept) - before + 1000!
compactAndTenure
	| a |
	a := Array new: 5.
	a at: 1 put: 42.
	Kept := self build: 500.
	self build: 500.
	self collectGarbage.
	(self reclaimOldSpace == self) ifFalse: [^1].
	(self tenureAllAndTestEmpty == true) ifFalse: [^2].
	^(a at: 1) + (self sum: Kept)! !
)ST";

// Twenty rounds of a 5000-deep recursion tenure far more garbage than OldSpace holds; collecting
// between rounds lets them all finish. A list kept in a class variable survives six collections
// (OldSpace only and PermSpace too, with garbage made between them) with the same identity and
// contents.
TEST(GlobalGCRun, CollectionsReclaimGarbageAndKeepLiveStructures) {
    expectPrograms(kGcSource + churnMethods("Churn"), "Churn", {{"rounds", 5000}, {"withCollection", 100000}, {"keepAcross", 1000}});
}

// Compacting OldSpace bodies (325) answers the receiver; tenuring everything (322) empties
// pastSpace and answers true; the objects held meanwhile keep their contents.
TEST(GlobalGCRun, BodyCompactionAndTenuringPrimitives) {
    // 42, the indices 1..500 and the string sizes i \\ 7 + 1 (which add up to 1997).
    expectPrograms(kGcSource + churnMethods("Churn"), "Churn", {{"compactAndTenure", 42 + 500 * 501 / 2 + 1997}});
}

}  // namespace
