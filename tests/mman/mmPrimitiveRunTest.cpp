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
	^(p class == Array and: [p size = 3 and: [(p at: 1) class == Float]]) ifTrue: [(self policy: p) == self ifTrue: [3] ifFalse: [2]] ifFalse: [1]! !
)ST";

}  // namespace

// Weakness read and changed (only on weak classes, only to a Boolean), and the default new-space
// policy read and installed again.
TEST(MemoryPrimitiveRun, WeaknessAndNewSpacePolicy) {
    expectPrograms(kMemPrimsSource, "MemPrims", {{"weakness", 127}, {"policies", 3}});
}
