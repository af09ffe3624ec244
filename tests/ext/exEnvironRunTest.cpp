// The environment table and the engine primitives beside it, run from Smalltalk: names read and set, their failures, identification, encoding, failure codes.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Failure code k of the engine's stand-ins (the builder's images have no failure-code Array) is -(k + 1).
const char* const kEnvironSource = R"ST(Object subclass: #Env
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Behavior methodsFor: 't'!
newSized: n
	<primitive: 71 error: ec>
	^ec! !
!Env class methodsFor: 'primitives'!
at: name
	<primitive: 141 error: ec>
	^ec!
at: name put: value
	<primitive: 140 error: ec>
	^ec!
names
	<primitive: 142 error: ec>
	^ec!
answerFalse
	<primitive: 255>
	^nil!
identification
	<primitive: 302 error: ec>
	^ec!
defaultEncoding
	<primitive: 340 error: ec>
	^ec!
failureCodes
	<primitive: 400 error: ec>
	^ec!
failureCodes: anArray
	<primitive: 401 error: ec>
	^ec!
nothing
	<primitive: 470>
	^nil! !
!Env class methodsFor: 'running'!
reads
	| r |
	r := 0.
	(self at: 'ISA') = 'IA32' ifTrue: [r := r + 1].
	(self at: 'ISA' put: 'x86') = -13 ifTrue: [r := r + 2].
	(self at: 'BitBlt') = -11 ifTrue: [r := r + 4].
	(self at: 3) = -4 ifTrue: [r := r + 8].
	(self at: 'sysOopRegistry') class == Array ifTrue: [r := r + 16].
	(self at: 'catchExternalCallErrors') == true ifTrue: [r := r + 32].
	(self at: 'acceptQuitEvents') == false ifTrue: [r := r + 64].
	((self names) size = 8 and: [(self names) last = 'BitBltPlugin']) ifTrue: [r := r + 128].
	self answerFalse == false ifTrue: [r := r + 256].
	self nothing == self ifTrue: [r := r + 512].
	^r!
writes
	| r s |
	r := 0.
	(self at: 'acceptQuitEvents' put: 1) = -6 ifTrue: [r := r + 1].
	self at: 'IEEEFloatingPointPrimitives' put: true.
	(self at: 'IEEEFloatingPointPrimitives') == true ifTrue: [r := r + 2].
	self at: 'imageName' put: 'other.im'.
	(self at: 'imageName') = 'other.im' ifTrue: [r := r + 4].
	self at: 'imageName' put: nil.
	(self at: 'imageName') isNil ifTrue: [r := r + 8].
	(self at: 'imageName' put: 3) = -6 ifTrue: [r := r + 16].
	(self at: 'ScavengeSemaphore') isNil ifTrue: [r := r + 32].
	s := Semaphore new.
	self at: 'ScavengeSemaphore' put: s.
	(self at: 'ScavengeSemaphore') == s ifTrue: [r := r + 64].
	(self at: 'ScavengeSemaphore' put: Object new) = -6 ifTrue: [r := r + 128].
	(self at: 'sysOopRegistry' put: nil) = -13 ifTrue: [r := r + 256].
	^r!
engine
	| r id enc codes mine |
	r := 0.
	id := self identification.
	(id class == ByteArray and: [id size = 12 and: [(id at: 1) = 16r39]]) ifTrue: [r := r + 1].
	enc := self defaultEncoding.
	((enc at: 1) = 'ISO8859L1' and: [(enc at: 2) class == TwoByteString]) ifTrue: [r := r + 2].
	codes := self failureCodes.
	(codes size = 36 and: [(codes at: 1) = -1 and: [(codes at: 36) = -36]]) ifTrue: [r := r + 4].
	(self failureCodes: (Array new: 20)) = -4 ifTrue: [r := r + 8].
	mine := Array new: 26.
	1 to: 26 do: [:i | mine at: i put: i * 100].
	self failureCodes: mine.
	(Array newSized: -1) = 400 ifTrue: [r := r + 16].
	(self failureCodes at: 26) = 2600 ifTrue: [r := r + 32].
	^r! !
)ST";

}  // namespace

// Reading: the constant ISA, unknown and malformed names, the registry, the boolean defaults,
// the list of names (the BitBlt module's last), false and no-operation.
TEST(EnvironRun, ReadsAndTheirFailures) { expectPrograms(kEnvironSource, "Env", {{"reads", 1023}}); }

// Setting: booleans refuse non-Booleans, the image name is copied and cleared, a ScavengeSemaphore
// takes a registry slot on first use and refuses other objects, read-only entries refuse.
TEST(EnvironRun, WritesAndTheirFailures) { expectPrograms(kEnvironSource, "Env", {{"writes", 511}}); }

// The identification record, the default encoding, the stand-in failure codes, a too-short
// failure-code Array refused, and an installed one answered by later failures.
TEST(EnvironRun, EngineIdentificationEncodingAndFailureCodes) {
    expectPrograms(kEnvironSource, "Env", {{"engine", 63}});
}
