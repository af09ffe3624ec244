// Become in running programs: temporaries, instance variables, arrays, frames up the stack and translated code all see the exchanged or forwarded objects.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

const char* const kBecomeSource = R"ST(Object subclass: #Box
	instanceVariableNames: 'v w'
	classVariableNames: ''
	package: 'T'!
Object subclass: #First
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Second
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!First methodsFor: 'answers'!
answer
	^1! !
!Second methodsFor: 'answers'!
answer
	^2! !
Object subclass: #Becomes
	instanceVariableNames: ''
	classVariableNames: 'Saved'
	package: 'T'!
!Object methodsFor: 'become'!
become: other
	<primitive: 72 error: ec>
	^ec!
becomeForward: other
	<primitive: 108 error: ec>
	^ec!
setImmutable: aBoolean
	<primitive: 1064 error: ec>
	^ec! !
!Box methodsFor: 'accessing'!
v
	^v!
v: x
	v := x!
w
	^w!
w: x
	w := x!
forwardSelfTo: other
	| ctx |
	ctx := thisContext.
	self becomeForward: other.
	^ctx receiver == other and: [self == other and: [v = 6]]! !
!Box class methodsFor: 'creating'!
v: x
	| b |
	b := self new.
	b v: x.
	^b! !
!Becomes class methodsFor: 'helpers'!
exchange: a with: b
	<primitive: 172 error: ec>
	^ec!
literalArray
	^#(1 2 3)!
level1: x with: y
	| keep blk |
	keep := x.
	blk := [keep v].
	self level2: x with: y depth: 300.
	^keep v * 100 + blk value * 10 + y v!
level2: x with: y depth: n
	n = 0 ifTrue: [x become: y. ^0].
	^self level2: x with: y depth: n - 1!
forwardIn: x to: y depth: n
	| keep |
	keep := x.
	n = 0 ifTrue: [x becomeForward: y] ifFalse: [self forwardIn: x to: y depth: n - 1].
	^keep == y!
holdLiteral: n
	| mine below new |
	mine := #(9 8 7).
	n < 0 ifTrue: [^mine at: 1].
	n = 0
		ifTrue: [new := Array new: 2. new at: 1 put: 4. mine becomeForward: new. below := 0]
		ifFalse: [below := self holdLiteral: n - 1].
	^below + ((mine at: 1) = 4 ifTrue: [1] ifFalse: [0])!
garbage
	1 to: 100000 do: [:i | Array new: 10]! !
!Becomes class methodsFor: 'programs'!
temporaries
	| a b r |
	a := Box v: 1. b := Array new: 3.
	a become: b.
	r := 0.
	a class == Array ifTrue: [r := r + 1].
	a size = 3 ifTrue: [r := r + 2].
	b class == Box ifTrue: [r := r + 4].
	b v = 1 ifTrue: [r := r + 8].
	^r!
holders
	| a b h arr r |
	a := Box v: 10. b := Box v: 20.
	h := Box new. h v: a. h w: b.
	arr := Array new: 4. arr at: 1 put: a. arr at: 3 put: a. arr at: 4 put: b.
	r := (a become: b) == b ifTrue: [1] ifFalse: [0].
	h v v = 20 ifTrue: [r := r + 2].
	h w v = 10 ifTrue: [r := r + 4].
	((arr at: 1) v = 20 and: [(arr at: 3) == a]) ifTrue: [r := r + 8].
	(arr at: 4) v = 10 ifTrue: [r := r + 16].
	^r!
upTheStack
	| a b |
	a := Box v: 1. b := Box v: 2.
	^(self level1: a with: b) * 10 + a v!
oldAndNew
	| a b r |
	a := self literalArray.
	b := Array new: 5. b at: 1 put: (Box v: 7).
	a become: b.
	r := 0.
	self literalArray size = 5 ifTrue: [r := r + 1].
	(self literalArray at: 1) v = 7 ifTrue: [r := r + 2].
	(b size = 3 and: [(b at: 3) = 3]) ifTrue: [r := r + 4].
	self garbage.
	((self literalArray at: 1) v = 7 and: [(b at: 2) = 2]) ifTrue: [r := r + 8].
	^r!
largeBodies
	| a b r |
	a := ByteArray new: 3000. a at: 3000 put: 77.
	b := ByteArray new: 10. b at: 10 put: 5.
	a become: b.
	self garbage.
	r := 0.
	(a size = 10 and: [(a at: 10) = 5]) ifTrue: [r := r + 1].
	(b size = 3000 and: [(b at: 3000) = 77]) ifTrue: [r := r + 2].
	^r!
retryAfterTenuring
	| a b r |
	a := Box v: 1.
	b := Array new: 100000. b at: 100000 put: 9.
	(a become: b) == b ifFalse: [^0].
	r := 0.
	(a size = 100000 and: [(a at: 100000) = 9]) ifTrue: [r := r + 1].
	b v = 1 ifTrue: [r := r + 2].
	self garbage.
	(a size = 100000 and: [b v = 1]) ifTrue: [r := r + 4].
	^r!
ask: anObject
	^anObject answer!
classes
	| x y r |
	x := First new. y := Second new.
	r := (self ask: x) * 10 + (self ask: y).
	First become: Second.
	^r * 100 + ((self ask: x) * 10) + (self ask: y)!
pair
	| a b |
	a := Box v: 1. b := 'hello' copy.
	(self exchange: a with: b) == b ifFalse: [^0].
	^(a size = 5 ifTrue: [1] ifFalse: [0]) + (b v = 1 ifTrue: [2] ifFalse: [0])!
forward
	| a b h arr r |
	a := Box v: 1. b := Box v: 2.
	h := Box new. h v: a.
	arr := Array new: 3. arr at: 2 put: a.
	Saved := a.
	r := (self forwardIn: a to: b depth: 200) ifTrue: [1] ifFalse: [0].
	a == b ifTrue: [r := r + 2].
	h v == b ifTrue: [r := r + 4].
	(arr at: 2) == b ifTrue: [r := r + 8].
	Saved == b ifTrue: [r := r + 16].
	b v = 2 ifTrue: [r := r + 32].
	((Box v: 5) forwardSelfTo: (Box v: 6)) ifTrue: [r := r + 64].
	^r!
forwardLiteral
	^(self holdLiteral: 200) + ((self holdLiteral: -1) * 1000)!
failures
	| x c r |
	x := Box new.
	r := 0.
	(3 become: x) = -5 ifTrue: [r := r + 1].
	(x become: $a) = -4 ifTrue: [r := r + 2].
	(thisContext become: x) = -5 ifTrue: [r := r + 4].
	(x become: thisContext) = -4 ifTrue: [r := r + 8].
	(self exchange: 3 with: x) = -4 ifTrue: [r := r + 16].
	(self exchange: x with: thisContext) = -4 ifTrue: [r := r + 32].
	(3 becomeForward: x) = -5 ifTrue: [r := r + 64].
	c := Box new. c setImmutable: true.
	(x become: c) = -24 ifTrue: [r := r + 128].
	(c become: x) = -24 ifTrue: [r := r + 256].
	(x becomeForward: x) == x ifTrue: [r := r + 512].
	^r! !
)ST";

}  // namespace

// Two-way become seen through temporaries, instance variables, arrays, frames three hundred deep
// and a block, an OldSpace literal exchanged with a new Array (which scavenges then move), byte
// bodies in LargeSpace, the two-argument form answering its second argument, and a new object
// whose copy of an OldSpace body finds no room in new space until both are tenured; instances of
// two exchanged classes answer by each other's methods through send sites already linked.
TEST(BecomeRun, ExchangedObjectsAreSeenThroughEveryReference) {
    expectPrograms(kBecomeSource, "Becomes",
                   {{"temporaries", 15},
                    {"holders", 31},
                    {"upTheStack", 20212},
                    {"oldAndNew", 15},
                    {"largeBodies", 3},
                    {"pair", 3},
                    {"retryAfterTenuring", 7},
                    {"classes", 1221}});
}

// One-way become rewrites temporaries, instance variables, arrays, class variables, frames up
// the stack and a running method's receiver seen through its context; forwarding a method literal frees the translated code naming it while frames run
// it, and the method then answers the new object. Bad operands fail with their codes.
TEST(BecomeRun, ForwardedObjectsAndFailures) {
    expectPrograms(kBecomeSource, "Becomes", {{"forward", 127}, {"forwardLiteral", 4201}, {"failures", 1023}});
}
