// Memory resources and enumeration run from Smalltalk: instances and referrers found, the statistics read, OldSpace grown by the image's low-space handler.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

const char* const kPolicySource = R"ST(Object subclass: #Widget
	instanceVariableNames: 'n'
	classVariableNames: ''
	package: 'T'!
Object variableSubclass: #MemStats
	instanceVariableNames: 'a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33 a34 a35 a36 a37 a38 a39 a40 a41 a42 a43 a44 a45 a46 a47 a48 a49 a50 a51 a52 a53 a54 a55 a56 a57 a58 a59 a60'
	classVariableNames: ''
	package: 'T'!
Object subclass: #MemRun
	instanceVariableNames: ''
	classVariableNames: 'Grown Kept Target Holders'
	package: 'T'!
!Object methodsFor: 'memory'!
nextInstance
	<primitive: 78>
	^nil!
allReferrersWeakly: aBoolean
	<primitive: 403>
	^self primitiveFailed!
firstReferrer
	<primitive: 197>
	^nil!
nextReferrerAfter: anObject
	<primitive: 198>
	^nil! !
!Object class methodsFor: 'memory'!
firstInstance
	<primitive: 77>
	^nil!
allInstancesWeakly: aBoolean
	<primitive: 402>
	^self primitiveFailed!
statistics: aBoolean
	<primitive: 326>
	^self primitiveFailed! !
!MemStats methodsFor: 'reading'!
headerBytes
	^a0!
segments
	^a43!
oldBytes
	^a40!
state
	^a23!
edenWords
	^a5!
stackZoneBytes
	^a48! !
!MemRun class methodsFor: 'memory'!
bytesAvailable
	<primitive: 112>
	^self primitiveFailed!
lowSpace: aSemaphore threshold: bytes
	^self lowSpace: aSemaphore n: 0 threshold: bytes!
lowSpace: aSemaphore n: n threshold: bytes
	<primitive: 116>
	^self primitiveFailed!
growOldSpace: bytes
	<primitive: 323>
	^self primitiveFailed! !
!MemRun class methodsFor: 'runs'!
instances
	| keep n w |
	keep := Array new: 37.
	1 to: 37 do: [:i | keep at: i put: Widget new].
	n := 0.
	w := Widget firstInstance.
	[w == nil] whileFalse: [n := n + 1. w := w nextInstance].
	^n * 1000 + (Widget allInstancesWeakly: false) size!
referrers
	| all n r |
	Target := Widget new.
	Holders := Array new: 3.
	1 to: 3 do: [:i | Holders at: i put: (Array with: i with: Target)].
	all := Target allReferrersWeakly: false.
	n := 0.
	Holders do: [:h | (all includes: h) ifTrue: [n := n + 1]].
	r := Target firstReferrer.
	[r == nil] whileFalse: [
		(Holders includes: r) ifTrue: [n := n + 10].
		r := Target nextReferrerAfter: r].
	^all size * 100 + n!
statistics
	| s |
	s := MemStats statistics: false.
	s headerBytes = 12 ifFalse: [^1].
	s state == $r ifFalse: [^5].

	s basicSize = (3 * (s segments + 1)) ifFalse: [^3].
	(self bytesAvailable between: 1 and: s oldBytes) ifFalse: [^4].
	^s segments!
spaces
	| s |
	s := MemStats statistics: false.
	^s stackZoneBytes // 4096 * 100000 + (s edenWords // 1024)!
build: n
	| head node |
	head := nil.
	1 to: n do: [:i |
		node := Array new: 20.
		node at: 1 put: head.
		node at: 2 put: i.
		head := node].
	^head!
length: list
	| n node |
	n := 0.
	node := list.
	[node == nil] whileFalse: [n := n + 1. node := node at: 1].
	^n!
growing
	| sem |
	Grown := 0.
	sem := Semaphore new.
	[[true] whileTrue: [
		sem wait.
		(self growOldSpace: 4000000) ifTrue: [Grown := Grown + 1].
		self lowSpace: sem threshold: 2000000]] forkAt: Processor activePriority + 1.
	self lowSpace: sem threshold: 2000000.
	Kept := self build: 150000.
	Grown > 1 ifFalse: [^1].
	^self length: Kept!
notGrowing
	"The kernel's own handler is switched off first."
	self lowSpace: nil threshold: 0.
	Kept := self build: 150000.
	^self length: Kept! !
)ST";

// The instances a program made, counted through the first and next instance and all instances.
TEST(PolicyRun, InstancesOfAClassAreCounted) {
    expectPrograms(kPolicySource, "MemRun", {{"instances", 37 * 1000 + 37}});
}

// The three holders of an object are among all its referrers and among the first and next referrers;
// the primitive's own activation is not listed.
TEST(PolicyRun, ReferrersOfAnObjectAreFound) {
    expectPrograms(kPolicySource, "MemRun", {{"referrers", 400 + 33}});
}

// The statistics record: its fixed words, one triple per segment, the bytes available within
// OldSpace; the builder's images ask for a stack zone of 1536 pages and an eden of 4 MB.
TEST(PolicyRun, StatisticsAreRead) {
    expectPrograms(kPolicySource, "MemRun", {{"statistics", 2}, {"spaces", 1536 * 100000 + 1023}},
                   "", ibBuilderPolicy);
}

// A list far larger than the image's OldSpace (with the engine's default new space, so that it is
// tenured as it grows): without a handler the run ends in "Out of memory."; a handler that grows
// OldSpace on the low-space signal and arms the warning again lets it finish.
TEST(PolicyRun, LowSpaceHandlerGrowsOldSpace) {
    expectPrograms(kPolicySource, "MemRun", {{"growing", 150000}, {"notGrowing", 0x4605}}, "", ibEngineDefaultPolicy);
}

}  // namespace
