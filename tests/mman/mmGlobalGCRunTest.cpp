// The global collection run from Smalltalk: tenured garbage reclaimed between rounds, live structures kept intact.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

const char* const kGcSource = R"ST(Object subclass: #Churn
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
deep: n
	| a |
	a := Array new: 10.
	a at: 1 put: n.
	n = 0 ifTrue: [^0].
	^(self deep: n - 1) + ((a at: 1) - n) + 1!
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
build: n
	| head node |
	head := nil.
	n to: 1 by: -1 do: [:i |
		node := Array new: 3.
		node at: 1 put: i.
		node at: 2 put: (String new: i \\ 7 + 1).
		node at: 3 put: head.
		head := node].
	^head!
sum: list
	| s node |
	s := 0.
	node := list.
	[node == nil] whileFalse: [
		s := s + (node at: 1) + (node at: 2) size.
		node := node at: 3].
	^s!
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
    expectPrograms(kGcSource, "Churn", {{"rounds", 5000}, {"withCollection", 100000}, {"keepAcross", 1000}});
}

// Compacting OldSpace bodies (325) answers the receiver; tenuring everything (322) empties
// pastSpace and answers true; the objects held meanwhile keep their contents.
TEST(GlobalGCRun, BodyCompactionAndTenuringPrimitives) {
    // 42, the indices 1..500 and the string sizes i \\ 7 + 1 (which add up to 1997).
    expectPrograms(kGcSource, "Churn", {{"compactAndTenure", 42 + 500 * 501 / 2 + 1997}});
}

}  // namespace
