// A Dictionary and a Set that count their work, for the kernel test programs that check how hashed collections spread their keys.
#pragma once

// CountingDictionary and CountingSet count the equality tests their probes make (probes) and
// the hashes they compute (hashes), from their creation on.
const char* const kCountingCollectionsSource = R"ST(Dictionary subclass: #CountingDictionary
	instanceVariableNames: 'probes hashes'
	classVariableNames: ''
	package: 'T'!
Set subclass: #CountingSet
	instanceVariableNames: 'probes hashes'
	classVariableNames: ''
	package: 'T'!
!CountingDictionary methodsFor: 'counting'!
slot: assoc matches: key
	probes := (probes ifNil: [0]) + 1.
	^super slot: assoc matches: key!
hashOf: key
	hashes := (hashes ifNil: [0]) + 1.
	^super hashOf: key!
probes
	^probes ifNil: [0]!
hashes
	^hashes ifNil: [0]! !
!CountingSet methodsFor: 'counting'!
slot: e matches: key
	probes := (probes ifNil: [0]) + 1.
	^super slot: e matches: key!
hashOf: key
	hashes := (hashes ifNil: [0]) + 1.
	^super hashOf: key!
probes
	^probes ifNil: [0]!
hashes
	^hashes ifNil: [0]! !
)ST";
