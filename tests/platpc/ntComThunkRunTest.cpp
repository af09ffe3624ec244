// COM interfaces implemented in Smalltalk: a function table of callback thunks handed to a C COM client (tests/comdll) that calls its methods.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1). The
// registered Array holds the implementing object, the selectors, the address class and its type,
// each followed by its count; the object's second word names element 1.
const char* const kThunkSource = R"ST(Object subclass: #CAddress
	instanceVariableNames: 'address type'
	classVariableNames: ''
	package: 'T'!
Object subclass: #ComPtr
	instanceVariableNames: 'pointer'
	classVariableNames: ''
	package: 'T'!
Object subclass: #ComCalc
	instanceVariableNames: 'count received'
	classVariableNames: 'Lib'
	package: 'T'!
!ComCalc class methodsFor: 'primitives'!
load: name
	<primitive: 330 error: ec>
	^ec!
lookup: name in: lib
	<primitive: 332 error: ec>
	^ec!
cCall: fn flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 337 error: ec>
	^ec!
registerArray: a
	<primitive: 489 error: ec>
	^ec!
pack: descriptions
	<primitive: 487 error: ec>
	^ec!
freeTable: address
	<primitive: 488 error: ec>
	^ec!
alloc: size kind: k
	<primitive: 397 error: ec>
	^ec!
at: address kind: k type: t class: c type: rt
	<primitive: 482 error: ec>
	^ec!
at: address kind: k type: t put: v
	<primitive: 483 error: ec>
	^ec!
copyFrom: address kind: k offset: o into: b count: n start: i
	<primitive: 398 error: ec>
	^ec!
interfaceField: index
	<primitive: 339 error: ec>
	^ec!
wordAt: i in: b
	^(b at: i) + ((b at: i + 1) * 256) + ((b at: i + 2) * 65536) + ((b at: i + 3) * 16777216)!
client: name with: args types: t
	^self cCall: (self lookup: name in: Lib) flags: 0 args: args types: t structBytes: 0 resultSize: 0
		resultClass: nil resultType: nil! !
!ComCalc class methodsFor: 'programs'!
refused
	"Method descriptions the table builder refuses."
	| r |
	r := 0.
	(self pack: {{5. 16r20. 1. #[5 16]. 0}}) = -4 ifTrue: [r := r + 1].
	(self pack: {{5. 16r20. 1. #[14 5]. 0}}) = -4 ifTrue: [r := r + 2].
	(self pack: {{5. 1. 1. #[5 5]. 0}}) = -4 ifTrue: [r := r + 4].
	(self pack: {{5. 0. 1. #[5 5]. 0}}) = -4 ifTrue: [r := r + 8].
	(self pack: #()) = -4 ifTrue: [r := r + 16].
	(self pack: {{5. 16r20. 1. #[5 5]}}) = -4 ifTrue: [r := r + 32].
	(self pack: {{3. 16r20. 3. #[4 5 12 5]. 15}}) = -4 ifTrue: [r := r + 64].
	(self pack: {{5. 16r20. 2. #[5 5]. 0}}) = -4 ifTrue: [r := r + 128].
	(self freeTable: 12345) = -4 ifTrue: [r := r + 256].
	^r!
calls
	| r calc reg table obj |
	r := 0.
	MessageRequest install.
	Lib := self load: 'qrcomtest.dll'.
	calc := self new.
	reg := {calc. 1. #this:iid:out:. 1. #addRef:. 1. #release:. 1. #this:add:to:into:. 1. #this:scale:. 1.
		#this:times10:. 1. CAddress. 1. #iid. 1}.
	self registerArray: reg.
	table := self pack: {{3. 16r20. 3. #[4 5 12 5]. 15. 17}. {5. 16r20. 1. #[5 5]. 0}. {7. 16r20. 1. #[5 5]. 0}.
		{9. 16r20. 4. #[4 5 4 4 5]. 0}. {11. 16r20. 2. #[9 5 9]. 0}. {13. 16r20. 2. #[4 5 2]. 0}}.
	table isInteger ifFalse: [^0].
	obj := self alloc: 8 kind: 13.
	self at: obj kind: 13 type: 5 put: table.
	self at: obj + 4 kind: 13 type: 5 put: 1.
	(self client: 'comQuery' with: {obj. 1} types: #[4 5 4]) = 1 ifTrue: [r := r + 1].
	(self client: 'comQuery' with: {obj. 0} types: #[4 5 4]) = 3 ifTrue: [r := r + 2].
	(self client: 'comAddRef' with: {obj} types: #[5 5]) = 2 ifTrue: [r := r + 4].
	(self client: 'comAdd' with: {obj. 30. -42} types: #[4 5 4 4]) = -12 ifTrue: [r := r + 8].
	(self client: 'comScale' with: {obj. 2.5d} types: #[9 5 9]) = 10.0d ifTrue: [r := r + 16].
	(self client: 'comTimes10' with: {obj. -2} types: #[4 5 2]) = -20 ifTrue: [r := r + 32].
	(self client: 'comTimes10OnThread' with: {obj} types: #[4 5]) = -2147467259 ifTrue: [r := r + 64].
	(self client: 'comRelease' with: {obj} types: #[5 5]) = 1 ifTrue: [r := r + 128].
	(self freeTable: table) == self ifTrue: [r := r + 256].
	((reg at: 5) isNil and: [(reg at: 6) = 0 and: [(reg at: 15) isNil and: [(reg at: 16) = 0 and: [(reg at: 1) == calc]]]])
		ifTrue: [r := r + 512].
	(self client: 'comAddRef' with: {obj} types: #[5 5]) = 16r80004005 ifTrue: [r := r + 1024].
	(self freeTable: table) = -4 ifTrue: [r := r + 2048].
	^r!
copyTo
	"Wine's IStream::CopyTo writes into a stream whose Write is a Smalltalk method."
	| r calc table obj out src written read copied |
	r := 0.
	MessageRequest install.
	calc := self new.
	self registerArray: {calc. 1. #this:iid:out:. 1. #addRef:. 1. #release:. 1. #this:write:count:into:. 1}.
	table := self pack: {{3. 16r20. 3. #[4 5 5 5]. 0}. {5. 16r20. 1. #[5 5]. 0}. {7. 16r20. 1. #[5 5]. 0}.
		{9. 16r20. 4. #[4 5 5 5 5]. 0}. {9. 16r20. 4. #[4 5 5 5 5]. 0}}.
	obj := self alloc: 8 kind: 13.
	self at: obj kind: 13 type: 5 put: table.
	self at: obj + 4 kind: 13 type: 5 put: 1.
	out := ByteArray new: 4.
	(self cCall: (self lookup: 'CreateStreamOnHGlobal' in: (self load: 'ole32.dll')) flags: 0 args: {0. true. out}
		types: #[31 5 28 19] structBytes: 0 resultSize: 0 resultClass: nil resultType: nil) = 0 ifTrue: [r := r + 1].
	self interfaceField: 0.
	src := ComPtr new setPointer: (self wordAt: 1 in: out).
	written := ByteArray new: 8.
	read := ByteArray new: 8.
	(src invoke: 4 types: #[31 12 16 5 19] args: {'hello world'. 11. written}) = 0 ifTrue: [r := r + 2].
	(src invoke: 5 types: #[31 12 24 5 19] args: {0. 0. nil}) = 0 ifTrue: [r := r + 4].
	(src invoke: 7 types: #[31 12 5 25 19 19] args: {obj. 100. read. written}) = 0 ifTrue: [r := r + 8].
	((self wordAt: 1 in: read) = 11 and: [(self wordAt: 1 in: written) = 11]) ifTrue: [r := r + 16].
	copied := calc received.
	(copied size = 11 and: [(copied at: 1) = 104 and: [(copied at: 11) = 100]]) ifTrue: [r := r + 32].
	(src invoke: 2 types: #[5 12] args: #()) = 0 ifTrue: [r := r + 64].
	^r! !
!ComPtr methodsFor: 'COM'!
setPointer: p
	pointer := p!
invoke: index flags: f args: a types: t structBytes: s resultSize: r resultClass: c resultType: rt
	<primitive: 389 error: ec>
	^ec!
invoke: index types: t args: a
	^self invoke: index flags: 0 args: a types: t structBytes: 0 resultSize: 0 resultClass: nil resultType: nil! !
!ComCalc methodsFor: 'ICalc'!
initialize
	count := 1!
this: p iid: iid out: out
	(iid class == CAddress and: [(iid instVarAt: 2) == #iid]) ifFalse: [^-1].
	(ComCalc at: (iid instVarAt: 1) kind: 13 type: 5 class: nil type: nil) = 16r5A1C0DE5 ifTrue: [
		ComCalc at: out kind: 13 type: 5 put: p.
		^0].
	ComCalc at: out kind: 13 type: 5 put: 0.
	^16r80004002!
addRef: p
	count := count + 1.
	^count!
release: p
	count := count - 1.
	^count!
this: p add: a to: b into: out
	ComCalc at: out kind: 13 type: 4 put: a + b.
	^0!
this: p scale: x
	^x * 2!
this: p write: pv count: n into: pcb
	| b |
	b := ByteArray new: n.
	ComCalc copyFrom: pv kind: 13 offset: 0 into: b count: n start: 1.
	received := b.
	pcb = 0 ifFalse: [ComCalc at: pcb kind: 13 type: 5 put: n].
	^0!
received
	^received!
this: p times10: s
	^s * 10! !
)ST";

}  // namespace

// QueryInterface (with the IID arriving as an address object), AddRef, Release, an out pointer,
// a double argument and result twice in a row (the pop count), a short argument sign-extended,
// a call from another thread refused, the table freed with each registered index counted down,
// and a call through the freed table answering E_FAIL.
TEST(ComThunkRun, CClientCallsSmalltalkInterface) {
    expectPrograms(kThunkSource, "ComCalc", {{"calls", 4095}});
}

// Wine's own IStream::CopyTo, called from Smalltalk, calls Write of a stream implemented in
// Smalltalk from inside that call: the bytes and the counts arrive, and the source's final Release answers 0.
TEST(ComThunkRun, WineCopiesIntoSmalltalkStream) {
    expectPrograms(kThunkSource, "ComCalc", {{"copyTo", 127}});
}

// A cPointer or cUnsizedPointer code, refused conventions, an empty description list, too few
// elements or descriptor words, a type list shorter than the argument count, and freeing an
// address that is no table all fail with element 3.
TEST(ComThunkRun, TableBuilderRefusesBadDescriptions) {
    expectPrograms(kThunkSource, "ComCalc", {{"refused", 511}});
}
