// A Dictionary and a Set that count their work, for the kernel test programs that check how hashed collections spread their keys.
#pragma once

#include <string>

// The counting methods, the same for both classes: each override counts, then does the work.
inline const char* const kCountingMethods = R"ST(slot: e matches: key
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

// CountingDictionary and CountingSet count the equality tests their probes make (probes) and
// the hashes they compute (hashes), from their creation on.
inline const std::string kCountingCollectionsSource = std::string(R"ST(Dictionary subclass: #CountingDictionary
	instanceVariableNames: 'probes hashes'
	classVariableNames: ''
	package: 'T'!
Set subclass: #CountingSet
	instanceVariableNames: 'probes hashes'
	classVariableNames: ''
	package: 'T'!
!CountingDictionary methodsFor: 'counting'!
)ST") + kCountingMethods + "!CountingSet methodsFor: 'counting'!\n" + kCountingMethods;
