// C memory used from Smalltalk: allocated, written and read by type code at offsets and elements, copied, read as a C string, freed.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// The builder's images have no failure-code Array: failure code k reads as -(k + 1).
const char* const kCDataSource = R"ST(Object subclass: #CData
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!CData class methodsFor: 'primitives'!
alloc: size kind: k
	<primitive: 393 error: ec>
	^ec!
allocUncleared: size kind: k
	<primitive: 397 error: ec>
	^ec!
free: address kind: k
	<primitive: 392 error: ec>
	^ec!
sizeOf: code
	<primitive: 396 error: ec>
	^ec!
read: address kind: k type: code class: cls resultType: t
	<primitive: 482 error: ec>
	^ec!
write: address kind: k type: code value: v
	<primitive: 483 error: ec>
	^ec!
element: address index: i kind: k type: code class: cls resultType: t
	<primitive: 490 error: ec>
	^ec!
element: address index: i kind: k type: code put: v
	<primitive: 491 error: ec>
	^ec!
copyFrom: address kind: k offset: o into: bytes count: n start: s
	<primitive: 398 error: ec>
	^ec!
copyTo: address kind: k offset: o from: bytes count: n start: s
	<primitive: 399 error: ec>
	^ec!
stringAt: address kind: k
	<primitive: 335 error: ec>
	^ec! !
!CData class methodsFor: 'runs'!
at: a element: i type: code
	^self element: a index: i kind: 13 type: code class: nil resultType: nil!
values
	"Writes a long, a short, a float and a double at their places in 32 cleared bytes and reads
	 them back by other widths; answers 100 when every check holds."
	| a f b s |
	a := self alloc: 32 kind: 13.
	(self at: a element: 7 type: 5) = 0 ifFalse: [^1].
	(self write: a kind: 13 type: 4 value: -5) == self ifFalse: [^2].
	(self read: a kind: 13 type: 4 class: nil resultType: nil) = -5 ifFalse: [^3].
	(self read: a kind: 13 type: 0 class: nil resultType: nil) = -5 ifFalse: [^4].
	(self read: a kind: 13 type: 1 class: nil resultType: nil) = 251 ifFalse: [^5].
	(self read: a kind: 13 type: 3 class: nil resultType: nil) = 65531 ifFalse: [^6].
	(self element: a index: 2 kind: 13 type: 3 put: 16r11234) == self ifFalse: [^7].
	(self at: a element: 4 type: 1) = 16r34 ifFalse: [^8].
	(self at: a element: 5 type: 1) = 16r12 ifFalse: [^9].
	(self at: a element: 6 type: 1) = 0 ifFalse: [^10].
	self element: a index: 4 kind: 13 type: 8 put: 3.
	(self at: a element: 9 type: 3) = 16r4040 ifFalse: [^11].
	f := self at: a element: 4 type: 8.
	(self element: a index: 3 kind: 13 type: 9 put: f) == self ifFalse: [^12].
	(self at: a element: 15 type: 3) = 16r4008 ifFalse: [^13].
	(self element: a index: 3 kind: 13 type: 9 put: nil) = -4 ifFalse: [^14].
	self element: a index: 7 kind: 13 type: 26 put: true.
	(self at: a element: 7 type: 26) == true ifFalse: [^15].
	b := ByteArray new: 4.
	(self copyFrom: a kind: 13 offset: 4 into: b count: 2 start: 2) == self ifFalse: [^16].
	((b at: 1) = 0 and: [(b at: 2) = 16r34 and: [(b at: 3) = 16r12 and: [(b at: 4) = 0]]]) ifFalse: [^17].
	(self copyTo: a kind: 13 offset: 0 from: 'okay' count: 2 start: 1) == self ifFalse: [^18].
	self element: a index: 2 kind: 13 type: 0 put: 0.
	s := self stringAt: a kind: 13.
	(s size = 2 and: [(s at: 1) = $o and: [(s at: 2) = $k]]) ifFalse: [^19].
	(self free: a kind: 13) == self ifFalse: [^20].
	^100!
failures
	"Sizes, bad codes, null and faulting addresses and out-of-range copies answer their failure codes."
	| a b |
	(self sizeOf: 9) = 64 ifFalse: [^1].
	(self sizeOf: 17) = -1 ifFalse: [^2].
	(self read: 0 kind: 13 type: 4 class: nil resultType: nil) = -4 ifFalse: [^3].
	(self read: 16 kind: 13 type: 4 class: nil resultType: nil) = -4 ifFalse: [^4].
	(self write: 16 kind: 13 type: 4 value: 1) = -4 ifFalse: [^5].
	(self stringAt: 16 kind: 13) = -1 ifFalse: [^6].
	(self alloc: 8 kind: 12) = -3 ifFalse: [^7].
	a := self allocUncleared: 8 kind: 13.
	(self element: a index: 0 kind: 13 type: 17 put: 1) = -4 ifFalse: [^8].
	b := ByteArray new: 4.
	(self copyFrom: a kind: 13 offset: 0 into: b count: 5 start: 1) = -1 ifFalse: [^9].
	(self copyFrom: 16 kind: 13 offset: 0 into: b count: 4 start: 1) = -1 ifFalse: [^10].
	(self free: a kind: 13) == self ifFalse: [^11].
	^100! !
)ST";

// Both runs answer 100 when their checks hold, otherwise the number of the first one that failed,
// so the status points straight at the Smalltalk line. The checks in values build on the bytes
// left by earlier ones. Writing -5 as a long leaves FB FF FF FF, read back as -5, 251 or 65531 by
// width and sign. 16r11234 put at element 2 of 2-byte values lands at bytes 4 and 5 as 34 12, the
// excess bit dropped. Later, byte 2 must be set to 0 to end 'ok', because it still holds FF.
TEST(CDataRun, ValuesAtOffsetsAndFailures) {
    // Each pair is a selector and its expected status. In failures the negative numbers follow
    // from code k reading as -(k + 1): -4 is code 3, for null or faulting addresses and for a type
    // code that takes no value, -3 is code 2, for a kind that gives no memory, and -1 is code 0,
    // for a fault while copying or reading a string. The float checks rest on the IEEE layout: 3.0
    // as a float is 16r40400000, so element 4 fills bytes 16 to 19 and 2-byte element 9 reads
    // 16r4040; as a double at byte 24 its top two bytes are 16r4008, element 15.
    expectPrograms(kCDataSource, "CData", {{"values", 100}, {"failures", 100}});
}

}  // namespace
