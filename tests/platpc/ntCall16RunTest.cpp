// 16-bit calls and callbacks from Smalltalk: under Wine (an NT-family system) the thunk library is absent, so each fails as without it.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1).
const char* const kSixteenSource = R"ST(Object subclass: #Call16
	instanceVariableNames: 'pointer'
	classVariableNames: ''
	package: 'T'!
!Call16 class methodsFor: 'primitives'!
cCall: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
makeCallback: f returns: rc resultSize: r codes: c sizes: s
	<primitive: 386 error: ec>
	^ec!
freeCallback: address flags: f
	<primitive: 388 error: ec>
	^ec!
interfaceField: index
	<primitive: 339 error: ec>
	^ec! !
!Call16 methodsFor: 'COM'!
setPointer: p
	pointer := p!
invoke: index flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 389 error: ec>
	^ec! !
!Call16 class methodsFor: 'programs'!
unsupported
	| r |
	r := 0.
	(self cCall: 16r1000 flags: 1 args: #(1 2) types: #[4 2 4] structBytes: 0 resultSize: 0 resultClass: nil
		resultType: nil) = -13 ifTrue: [r := r + 1].
	(self cCall: 16r1000 flags: 5 args: #(1 2) types: #[4 2 4] structBytes: 0 resultSize: 0 resultClass: nil
		resultType: nil) = -13 ifTrue: [r := r + 2].
	(self cCall: nil flags: 16r41 args: #() types: #[4] structBytes: 0 resultSize: 0 resultClass: nil
		resultType: nil) = -13 ifTrue: [r := r + 4].
	(self makeCallback: 8 returns: 4 resultSize: 0 codes: #(2) sizes: #(2)) = -3 ifTrue: [r := r + 8].
	(self makeCallback: 10 returns: 4 resultSize: 0 codes: #(2 4) sizes: #(2 4)) = -3 ifTrue: [r := r + 16].
	(self freeCallback: 16r570000 flags: 8) = -4 ifTrue: [r := r + 32].
	self interfaceField: 0.
	((self new setPointer: 16r1000; yourself) invoke: 0 flags: 1 args: #() types: #[4 12] structBytes: 0
		resultSize: 0 resultClass: nil resultType: nil) = -4 ifTrue: [r := r + 64].
	^r! !
)ST";

}  // namespace

// A 16-bit call (in either argument order, and threaded) fails with the unsupported code, a
// 16-bit callback is not made (element 2) and cannot be freed (element 3); a 16-bit COM call on
// an unreadable interface fails before reaching the call-out.
TEST(Call16Run, EverythingFailsWithoutTheThunkLibrary) {
    expectPrograms(kSixteenSource, "Call16", {{"unsupported", 127}});
}
