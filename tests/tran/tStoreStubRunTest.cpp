// Instance-variable stores through the generated store stubs: young values into old objects survive scavenges, immutable targets refuse below and above field 4.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The class object is old (it is in the image), and its class-side variables lie beyond field 7,
// so stores into them go through the "store inst var N" stub; a new Wide is young.
const char* const kStoreSource = R"ST(Object subclass: #Wide
	instanceVariableNames: 'a b c d e f g'
	classVariableNames: ''
	package: 'T'!
Wide class instanceVariableNames: 'kept refused chain'!
!Wide methodsFor: 't'!
beImmutable: aBoolean
	<primitive: 1064>
	^nil!
attemptToStore: aValue at: index
	^Wide refuse: index!
a
	^a!
g
	^g!
a: x
	a := x!
g: x
	g := x! !
!Wide class methodsFor: 't'!
refuse: index
	refused := index.
	^index!
refused
	^refused!
keep: x
	kept := x!
kept
	^kept!
eatEden
	| x |
	1 to: 30000 do: [:i | x := Array new: 10].
	^x!
youngIntoOld
	| n |
	self keep: (Array new: 3).
	chain := nil.
	1 to: 200 do: [:i | chain := Array with: chain with: i].
	self eatEden. self eatEden.
	n := 0.
	[chain isNil] whileFalse: [n := n + (chain at: 2). chain := chain at: 1].
	^n + self kept size!
immutableHigh
	| w |
	w := Wide new.
	w g: 1.
	w beImmutable: true.
	w g: 5.
	^w g * 100 + refused!
immutableLow
	| w |
	w := Wide new.
	w a: 1.
	w beImmutable: true.
	w a: 5.
	^w a * 100 + refused! !
)ST";

TEST(StoreStubRuns, StoresThroughTheGeneratedStubs) {
    for (const char* options : {"", "-o 0x10 "})
        expectPrograms(kStoreSource, "Wide",
                       {
                           {"youngIntoOld", 200 * 201 / 2 + 3},
                           {"immutableHigh", 100 + 7},
                           {"immutableLow", 100 + 1},
                       },
                       options);
}

}  // namespace
