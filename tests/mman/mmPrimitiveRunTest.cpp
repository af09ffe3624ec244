// Memory primitives that answer PrimResults reach the image through their glue entries: weakness and the new-space policy.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Failure code k of the engine's stand-ins is -(k + 1).
const char* const kMemPrimsSource = R"ST(Object subclass: #MemPrims
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Object methodsFor: 't'!
isWeakObject
	<primitive: 465 error: ec>
	^ec!
isEphemeronObject
	<primitive: 466 error: ec>
	^ec!
beWeak: aBoolean
	<primitive: 467 error: ec>
	^ec! !
!MemPrims class methodsFor: 't'!
defaultPolicy
	<primitive: 309 error: ec>
	^ec!
policy: anArray
	<primitive: 308 error: ec>
	^ec!
weakness
	| w a r |
	r := 0.
	w := WeakArray new: 3.
	a := Array new: 3.
	w isWeakObject == true ifTrue: [r := r + 1].
	a isWeakObject == false ifTrue: [r := r + 2].
	a isEphemeronObject == false ifTrue: [r := r + 4].
	(a beWeak: true) = -5 ifTrue: [r := r + 8].
	(w beWeak: false) == true ifTrue: [r := r + 16].
	w isWeakObject == false ifTrue: [r := r + 32].
	(w beWeak: 3) = -4 ifTrue: [r := r + 64].
	^r!
policies
	| p |
	p := self defaultPolicy.
	^(p class == Array and: [p size = 3 and: [(p at: 1) class == Float]]) ifTrue: [(self policy: p) == self ifTrue: [3] ifFalse: [2]] ifFalse: [1]!
deep: n policy: anArray
	"Sets the policy n sends deep and answers n more than the answer of primitive 308."
	^n = 0 ifTrue: [(self policy: anArray) == self ifTrue: [0] ifFalse: [-1000]] ifFalse: [(self deep: n - 1 policy: anArray) + 1]!
softLimitMoved
	"A new eden soft limit flushes every stack page into contexts: the answer comes back into the
	primitive method and the senders return through the contexts, twice over."
	| a b |
	a := self deep: 50 policy: (Array with: 0.5 with: nil with: nil).
	b := self deep: 30 policy: (Array with: -1.0 with: nil with: nil).
	^a + b! !
)ST";

}  // namespace

// Weakness read and changed (only on weak classes, only to a Boolean), and the default new-space
// policy read and installed again; a policy that moves the eden soft limit flushes the stack
// zone and still returns to its sender (it returned into the flushed frame and crashed).
TEST(MemoryPrimitiveRun, WeaknessAndNewSpacePolicy) {
    expectPrograms(kMemPrimsSource, "MemPrims", {{"weakness", 127}, {"policies", 3}, {"softLimitMoved", 80}});
}
