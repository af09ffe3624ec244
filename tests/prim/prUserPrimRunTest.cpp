// User primitives of a C module (tests/prim/upModule) run from Smalltalk in their own console engine: every interface operation, its failure codes, argument passing, objects kept across collections and the user signal.
#include <gtest/gtest.h>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

namespace {

// Each program checks its cases in order with a Checker and answers 0, or the number of the
// first case that went wrong. Failing up calls come back as the negative code in ec; the oe
// calls answer {result or nil. oeLastError}.
const char* const kUserPrimSource = R"ST(Object subclass: #Checker
	instanceVariableNames: 'count failed'
	classVariableNames: ''
	package: 'T'!
Object subclass: #UpTest
	instanceVariableNames: 'alpha beta'
	classVariableNames: ''
	package: 'T'!
Float variableByteSubclass: #MyFloat
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Checker methodsFor: 'checking'!
that: actual is: expected
	count := (count ifNil: [0]) + 1.
	(actual class == expected class and: [actual = expected]) ifFalse: [failed ifNil: [failed := count]]!
result
	^failed ifNil: [0]! !
!Object methodsFor: 'collecting'!
collectGarbage
	<primitive: 138>
	^nil! !
!UpTest methodsFor: 'primitives'!
up: n with: a with: b
	<primitive: 10000 error: ec>
	^ec!
copyOut: kind of: obj max: m start: s
	<primitive: 10001 error: ec>
	^ec!
copyIn: kind to: obj from: src start: s
	<primitive: 10002 error: ec>
	^ec!
put: kind into: obj at: i value: v
	<primitive: 10003 error: ec>
	^ec!
oe: n with: a with: b
	<primitive: 10004 error: ec>
	^ec!
args0
	<primitive: 10010 error: ec>
	^ec!
args1: a
	<primitive: 10011 error: ec>
	^ec!
args2: a b: b
	<primitive: 10012 error: ec>
	^ec + a!
args3: a b: b c: c
	<primitive: 10013 error: ec>
	^ec + a + b!
args4: a b: b c: c d: d
	<primitive: 10014 error: ec>
	^ec + a + b + c!
args15: a b: b c: c d: d e: e f: f g: g h: h i: i j: j k: k l: l m: m n: n o: o
	<primitive: 10015 error: ec>
	^ec + a + b + c + d + e + f + g + h + i + j + k + l + m + n!
late15: a b: b c: c d: d e: e f: f g: g h: h i: i j: j k: k l: l m: m n: n o: o
	<primitive: 10030 error: ec>
	^ec!
registerEdges
	<primitive: 10020 error: ec>
	^ec!
hold
	<primitive: 10021 error: ec>
	^ec!
fetch
	<primitive: 10022 error: ec>
	^ec!
resize: anArray to: n
	<primitive: 10023 error: ec>
	^ec!
armUserSignal: aSemaphore oe: aBoolean
	<primitive: 10024 error: ec>
	^ec!
userSignalReport
	<primitive: 10025 error: ec>
	^ec!
instanceOf: aName via: aSelector
	<primitive: 10026 error: ec>
	^ec!
direct: a plus: b plus: c
	<primitive: 10040 error: ec>
	^{ec. a. b. c}!
alt: a plus: b
	<primitive: 10041 error: ec>
	^{ec. a. b}!
alt: a plus: b plus: c plus: d
	<primitive: 10042 error: ec>
	^{ec. a. b. c. d}!
failNextVariadic
	<primitive: 10043>
	^nil!
variadic8
	<primitive: 10044 error: ec>
	^ec!
variadic8: a
	<primitive: 10044 error: ec>
	^{ec. a}! !
!UpTest methodsFor: 'accessing'!
alpha
	^alpha!
classNamed: aString
	^{Point. UpTest. OrderedCollection} detect: [:k | aString = k name] ifNone: [nil]! !
!UpTest methodsFor: 'fixtures'!
myFloat
	"An instance of a subclass of Float holding 1.5."
	| f |
	f := MyFloat basicNew: 4.
	self copyIn: 2 to: f from: #(0 0 192 63) start: 1.
	^f!
churn
	1 to: 3000 do: [:k | Array new: 1000]! !
!UpTest class methodsFor: 'programs'!
conversions
	| t c |
	t := self new.
	c := Checker new.
	c that: (t up: 1 with: true with: nil) is: 1.
	c that: (t up: 1 with: false with: nil) is: 0.
	c that: (t up: 1 with: nil with: nil) is: -4.
	c that: (t up: 2 with: 42 with: nil) is: 42.
	c that: (t up: 2 with: 'x' with: nil) is: -4.
	c that: (t up: 3 with: $a with: nil) is: 97.
	c that: (t up: 3 with: 97 with: nil) is: -4.
	c that: (t up: 4 with: 1.5 with: nil) is: 3.0.
	c that: (t up: 4 with: t myFloat with: nil) is: 3.0.
	c that: (t up: 4 with: 2 with: nil) is: -4.
	c that: (t up: 4 with: (MyFloat basicNew: 2) with: nil) is: -4.
	c that: (t up: 5 with: 1.25d with: nil) is: 2.5d.
	c that: (t up: 5 with: 1.5 with: nil) is: -4.
	c that: (t up: 6 with: 256 with: nil) is: false.
	c that: (t up: 6 with: 257 with: nil) is: true.
	c that: (t up: 7 with: 536870911 with: 0) is: 536870911.
	c that: (t up: 7 with: 536870911 with: 1) is: -1.
	c that: (t up: 7 with: -536870912 with: 0) is: -536870912.
	c that: (t up: 7 with: -536870912 with: -1) is: -1.
	c that: (t up: 17 with: 5 with: nil) is: 5.
	c that: (t up: 8 with: 233 with: nil) is: -23.
	c that: (t up: 8 with: 65 with: nil) is: 65.
	c that: (t up: 9 with: 3 with: nil) is: 3.0.
	c that: (t up: 10 with: 5 with: nil) is: 1.25d.
	^c result!
objects
	| t c s b a p g |
	t := self new.
	c := Checker new.
	c that: (t up: 11 with: 65 with: 3) is: 'AAA'.
	c that: (t up: 11 with: 65 with: -1) is: -1.
	c that: (t up: 11 with: 65 with: 536870911) is: -10.
	b := t up: 12 with: 7 with: 2.
	c that: b class == ByteArray is: true.
	c that: (b at: 1) + (b at: 2) * b size is: 28.
	a := t up: 13 with: #foo with: 4.
	c that: a is: #(#foo #foo #foo #foo).
	c that: (t up: 13 with: 1 with: -2) is: -1.
	c that: (t up: 13 with: 1 with: 0) is: #().
	p := t up: 14 with: Point with: nil.
	c that: p class == Point is: true.
	c that: p x is: nil.
	c that: (t up: 14 with: Array with: nil) is: -4.
	c that: (t up: 14 with: 3 with: nil) is: -4.
	c that: (t up: 15 with: Array with: 5) is: (Array new: 5).
	c that: (t up: 15 with: ByteArray with: 3) size is: 3.
	c that: (t up: 15 with: Point with: 5) is: -4.
	c that: (t up: 15 with: Array with: -1) is: -1.
	c that: (t up: 16 with: Point with: nil) is: 1.
	c that: (t up: 16 with: Array with: nil) is: 2.
	c that: (t up: 16 with: 3 with: nil) is: 0.
	c that: (t up: 16 with: p with: nil) is: 0.
	g := t resize: #(1 2 3) to: 5.
	c that: g size is: 5.
	c that: (g copyFrom: 1 to: 3) is: #(1 2 3).
	c that: (g at: 5) is: nil.
	c that: (t resize: #(1 2 3) to: 2) is: #(1 2).
	c that: (t resize: #(1 2 3) to: 0) is: #().
	^c result!
copies
	| t c s a b |
	t := self new.
	c := Checker new.
	c that: (t copyOut: 1 of: 'hello' max: 10 start: 2) is: #(101 108 108 111).
	c that: (t copyOut: 1 of: 'hello' max: 2 start: 1) is: #(104 101).
	c that: (t copyOut: 1 of: 'hello' max: 10 start: 5) is: #(111).
	c that: (t copyOut: 1 of: 'hello' max: 10 start: 6) is: -1.
	c that: (t copyOut: 1 of: 'hello' max: 10 start: 0) is: -1.
	c that: (t copyOut: 1 of: '' max: 10 start: 7) is: #().
	c that: (t copyOut: 1 of: (ByteArray new: 2) max: 10 start: 1) is: -4.
	c that: (t copyOut: 2 of: (ByteArray new: 3) max: 10 start: 1) is: #(0 0 0).
	c that: (t copyOut: 2 of: 'ab' max: 10 start: 2) is: #(98).
	c that: (t copyOut: 2 of: #(1) max: 10 start: 1) is: -4.
	c that: (t copyOut: 2 of: 'abc' max: -1 start: 1) is: -1.
	c that: (t copyOut: 3 of: #(5 6 7 8 9) max: 10 start: 6) is: #().
	c that: (t copyOut: 3 of: #(5 6 7 8 9) max: 10 start: 7) is: -1.
	c that: (t copyOut: 3 of: #(5 6 7 8 9) max: 2 start: 4) is: #(8 9).
	c that: (t copyOut: 3 of: #(5 $a 7) max: 9 start: 1) is: -4.
	c that: (t copyOut: 3 of: 'abc' max: 9 start: 1) is: -4.
	c that: (t copyOut: 4 of: (Array with: 2.5 with: t myFloat) max: 9 start: 1) is: #(2.5 1.5).
	c that: (t copyOut: 4 of: #(1) max: 9 start: 1) is: -4.
	s := String new: 5.
	c that: (t copyIn: 1 to: s from: #(104 105) start: 2) is: 2.
	c that: (s at: 2) is: $h.
	c that: (t copyIn: 1 to: s from: #(97 97 97 97 97 97) start: 3) is: 3.
	c that: (s copyFrom: 2 to: 5) is: 'haaa'.
	c that: (t copyIn: 1 to: s from: #(97) start: 6) is: -1.
	c that: (t copyIn: 2 to: (ByteArray new: 2) from: #(1 2 3) start: 1) is: 2.
	c that: (t copyIn: 2 to: #(1 2) from: #(1) start: 1) is: -4.
	a := Array new: 3.
	c that: (t copyIn: 3 to: a from: #(4 5 6 7) start: 1) is: 3.
	c that: a is: #(4 5 6).
	c that: (t copyIn: 4 to: a from: #(3 5) start: 2) is: 2.
	c that: a is: #(4 1.5 2.5).
	c that: (t copyIn: 3 to: 'abc' from: #(1) start: 1) is: -4.
	b := Array new: 3.
	c that: (t copyIn: 5 to: b from: #(0 0 1) start: 1) is: -1.
	c that: b is: #(536870911 536870911 nil).
	^c result!
elements
	| t c p a o bytes old |
	t := self new.
	c := Checker new.
	p := 3 @ 4.
	c that: (t up: 31 with: p with: nil) is: 2.
	c that: (t up: 31 with: 7 with: nil) is: 0.
	c that: (t up: 31 with: #(1 2) with: nil) is: 0.
	c that: (t up: 32 with: 'abcd' with: nil) is: 4.
	c that: (t up: 32 with: #(1 2 3) with: nil) is: 3.
	c that: (t up: 32 with: p with: nil) is: 0.
	c that: (t up: 32 with: 5 with: nil) is: -4.
	c that: (t up: 33 with: #(7 8 9) with: 2) is: 8.
	c that: (t up: 33 with: #(7 8 9) with: 0) is: -1.
	c that: (t up: 33 with: #(7 8 9) with: 4) is: -7.
	c that: (t up: 33 with: 'abc' with: 1) is: -4.
	c that: (t up: 34 with: p with: 2) is: 4.
	c that: (t up: 34 with: p with: 3) is: -7.
	c that: (t up: 34 with: p with: 0) is: -1.
	c that: (t up: 35 with: 'abc' with: 3) is: 99.
	c that: (t up: 35 with: 'abc' with: 4) is: -7.
	c that: (t up: 35 with: #(1) with: 1) is: -4.
	c that: (t up: 36 with: #(1 $a) with: 1) is: 1.
	c that: (t up: 36 with: #(1 $a) with: 2) is: -4.
	c that: (t up: 36 with: 'ab' with: 1) is: -4.
	c that: (t up: 37 with: (Array with: 2.5) with: 1) is: 2.5.
	c that: (t up: 37 with: (Array with: t myFloat) with: 1) is: -4.
	c that: (t up: 38 with: (Array with: 2.5d) with: 1) is: 2.5d.
	c that: (t up: 38 with: (Array with: 2.5) with: 1) is: -4.
	a := Array new: 3.
	o := Object new.
	c that: (t put: 1 into: a at: 2 value: o) is: o.
	c that: (a at: 2) == o is: true.
	c that: (t put: 1 into: a at: 4 value: 1) is: -7.
	c that: (t put: 1 into: a at: 0 value: 1) is: -1.
	c that: (t put: 1 into: 'abc' at: 1 value: 1) is: -4.
	c that: (t put: 7 into: a at: 1 value: 1) is: -3.
	c that: (t put: 7 into: a at: 9 value: 1) is: -7.
	c that: (t put: 2 into: p at: 1 value: 10) is: 10.
	c that: p x is: 10.
	c that: (t put: 2 into: p at: 3 value: 10) is: -7.
	bytes := ByteArray new: 2.
	c that: (t put: 3 into: bytes at: 2 value: 200) == bytes is: true.
	c that: (bytes at: 2) is: 200.
	c that: (t put: 3 into: a at: 1 value: 1) is: -4.
	c that: (t put: 4 into: a at: 3 value: 99) is: 99.
	c that: (t put: 6 into: a at: 3 value: 1) is: -1.
	c that: (a at: 3) is: 99.
	c that: (t put: 5 into: a at: 1 value: 1.5) is: 1.5.
	c that: (a at: 1) is: 1.5.
	c that: (t put: 4 into: 'abc' at: 1 value: 1) is: -4.
	"a new object stored by C into an old one lives through collections"
	old := #(nil nil).
	t put: 1 into: old at: 1 value: (Array with: 42 with: 'kept').
	t churn.
	t collectGarbage.
	t churn.
	c that: (old at: 1) is: #(42 'kept').
	^c result!
tests
	| t c |
	t := self new.
	c := Checker new.
	c that: (t up: 41 with: 3 with: nil) is: 1.
	c that: (t up: 41 with: $a with: nil) is: 1.
	c that: (t up: 41 with: 'x' with: nil) is: 0.
	c that: (t up: 42 with: $a with: nil) is: 1.
	c that: (t up: 42 with: 3 with: nil) is: 0.
	c that: (t up: 43 with: 3 with: nil) is: 1.
	c that: (t up: 43 with: $a with: nil) is: 0.
	c that: (t up: 44 with: 'abc' with: nil) is: 1.
	c that: (t up: 44 with: #(1) with: nil) is: 0.
	c that: (t up: 44 with: 3 with: nil) is: 0.
	c that: (t up: 45 with: (ByteArray new: 1) with: nil) is: 1.
	c that: (t up: 45 with: 'a' with: nil) is: 0.
	c that: (t up: 46 with: #(1 2) with: nil) is: 1.
	c that: (t up: 46 with: #() with: nil) is: 1.
	c that: (t up: 46 with: #(1 $a) with: nil) is: 0.
	c that: (t up: 46 with: 'ab' with: nil) is: 0.
	c that: (t up: 47 with: (Array with: 1.5) with: nil) is: 1.
	c that: (t up: 47 with: (Array with: t myFloat) with: nil) is: 0.
	c that: (t up: 48 with: true with: nil) is: 1.
	c that: (t up: 48 with: nil with: nil) is: 0.
	c that: (t up: 49 with: 1.5 with: nil) is: 1.
	c that: (t up: 49 with: t myFloat with: nil) is: 0.
	c that: (t up: 49 with: 1.5d with: nil) is: 0.
	c that: (t up: 50 with: 1.5d with: nil) is: 1.
	c that: (t up: 50 with: 1.5 with: nil) is: 0.
	c that: (t up: 51 with: 'a' with: nil) is: 1.
	c that: (t up: 51 with: #() with: nil) is: 0.
	c that: (t up: 51 with: 3 with: nil) is: 0.
	c that: (t up: 52 with: 3 @ 4 with: Object) is: 1.
	c that: (t up: 52 with: 3 with: Integer) is: 1.
	c that: (t up: 52 with: 'a' with: Array) is: 0.
	c that: (t up: 53 with: 3 with: nil) == SmallInteger is: true.
	c that: (t up: 53 with: $a with: nil) == Character is: true.
	c that: (t up: 53 with: 'a' with: nil) == String is: true.
	c that: (t up: 61 with: 'a' with: nil) is: 1.
	c that: (t up: 61 with: #() with: nil) is: -4.
	c that: (t up: 62 with: $a with: nil) is: 1.
	c that: (t up: 63 with: 'a' with: nil) is: -4.
	c that: (t up: 64 with: #(1) with: nil) is: -4.
	c that: (t up: 65 with: (ByteArray new: 1) with: nil) is: 1.
	c that: (t up: 66 with: #($a) with: nil) is: -4.
	c that: (t up: 67 with: (Array with: 1.5) with: nil) is: 1.
	c that: (t up: 68 with: 3 with: nil) is: -4.
	c that: (t up: 69 with: t myFloat with: nil) is: -4.
	^c result!
invalid
	| t c |
	t := self new.
	c := Checker new.
	#(1 2 3 4 5 13 14 15 16 31 32 33 34 35 36 44 46 49 51 52 53 61) do: [:op |
		#(1 2 3) do: [:kind | c that: (t up: 70 with: op with: kind) is: -3]].
	c that: (t up: 70 with: 41 with: 1) is: 0.
	c that: (t up: 70 with: 43 with: 1) is: 0.
	c that: (t up: 70 with: 42 with: 2) is: 0.
	c that: (t up: 80 with: 2 with: 'x') is: -4.
	c that: (t up: 81 with: nil with: nil) is: -4.
	c that: (t up: 80 with: 33 with: #(1)) is: -7.
	c that: (t up: 81 with: nil with: nil) is: -7.
	c that: (t up: 80 with: 63 with: 'x') is: -4.
	c that: (t up: 81 with: nil with: nil) is: 0.
	c that: (t up: 80 with: 94 with: -9) is: -9.
	c that: (t up: 81 with: nil with: nil) is: 0.
	^c result!
control
	| t c i o s |
	t := self new.
	c := Checker new.
	i := t up: 90 with: nil with: nil.
	c that: i >= 40 is: true.
	o := Object new.
	c that: (t up: 91 with: i with: o) == o is: true.
	c that: (t up: 92 with: i with: nil) == o is: true.
	c that: (t up: 92 with: -1 with: nil) is: -1.
	c that: (t up: 92 with: 100000 with: nil) is: -1.
	c that: (t up: 92 with: 1 with: nil) is: true.
	c that: (t up: 91 with: 100000 with: o) is: -1.
	s := Semaphore new.
	c that: (t up: 93 with: s with: nil) is: 1.
	c that: s excessSignals is: 1.
	c that: (t up: 93 with: nil with: nil) is: 0.
	c that: (t up: 93 with: 'x' with: nil) is: 0.
	c that: (t up: 94 with: -42 with: nil) is: -42.
	c that: (t up: 95 with: 17 with: nil) is: 17.
	c that: (t up: 96 with: nil with: nil) == t is: true.
	c that: (t up: 102 with: nil with: nil) == t is: true.
	c that: (t up: 101 with: nil with: nil) is: -1.
	c that: (t up: 100 with: nil with: nil) is: nil.
	c that: (t up: 97 with: 42 with: nil) is: 42.
	c that: (t up: 97 with: 'x' with: nil) is: 'x'.
	c that: (t up: 98 with: 42 with: nil) is: nil.
	c that: (t up: 99 with: 42 with: nil) is: true.
	c that: (t up: 70 with: 97 with: 1) is: -3.
	c that: t registerEdges is: 16.
	c that: ((t late15: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8 i: 9 j: 10 k: 11 l: 12 m: 13 n: 14 o: 15)
			copyFrom: 2 to: 16) is: #(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15).
	^c result!
arguments
	| t c r |
	t := self new.
	c := Checker new.
	c that: t args0 size is: 1.
	c that: t args0 first == t is: true.
	c that: ((t args1: 5) copyFrom: 2 to: 2) is: #(5).
	c that: ((t args2: 5 b: 6) copyFrom: 2 to: 3) is: #(5 6).
	r := t args3: 5 b: 6 c: 7.
	c that: r first == t is: true.
	c that: (r copyFrom: 2 to: 4) is: #(5 6 7).
	r := t args4: 5 b: 6 c: 7 d: 8.
	c that: r first == t is: true.
	c that: (r copyFrom: 2 to: 5) is: #(5 6 7 8).
	r := t args15: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8 i: 9 j: 10 k: 11 l: 12 m: 13 n: 14 o: 15.
	c that: r first == t is: true.
	c that: (r copyFrom: 2 to: 16) is: #(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15).
	"a 0 answer fails with its own code, whatever an earlier failure left"
	t up: 94 with: -42 with: nil.
	c that: (t args1: nil) is: -1.
	c that: (t args2: 10 b: nil) is: 9.
	t up: 94 with: -42 with: nil.
	c that: (t args3: 10 b: 20 c: nil) is: 29.
	c that: (t args4: 10 b: 20 c: 30 d: nil) is: 59.
	c that: (t args15: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: 8 i: 9 j: 10 k: 11 l: 12 m: 13 n: 14 o: nil) is: 104.
	^c result!
held
	| t c slot p |
	t := self new.
	c := Checker new.
	slot := t hold.
	c that: slot >= 40 is: true.
	t churn.
	t collectGarbage.
	t churn.
	p := t fetch.
	c that: p class == Array is: true.
	c that: p is: #(#(7 7 7) 'qqqqq').
	^c result!
oe
	| t c a |
	t := self new.
	c := Checker new.
	c that: (t oe: 4 with: 536870911 with: 1) is: #(nil 1).
	c that: (t oe: 4 with: 2 with: 3) is: #(5 1).
	c that: (t oe: 2 with: 'x' with: nil) is: #(nil 3).
	c that: (t oe: 2 with: 7 with: nil) is: #(7 3).
	c that: (t oe: 1 with: true with: nil) is: #(1 3).
	c that: (t oe: 1 with: 3 with: nil) is: #(nil 3).
	c that: (t oe: 3 with: $A with: nil) is: #(65 3).
	c that: (t oe: 5 with: 256 with: nil) is: #(true 3).
	c that: (t oe: 6 with: 66 with: 2) is: #('BB' 3).
	c that: (t oe: 6 with: 66 with: -2) is: #(nil 1).
	c that: (t oe: 7 with: 0 with: 2) is: #(#(0 0) 1).
	c that: (t oe: 8 with: #(4 5) with: 3) is: #(nil 4).
	c that: (t oe: 8 with: #(4 5) with: 0) is: #(nil 1).
	c that: (t oe: 8 with: 'ab' with: 1) is: #(nil 3).
	a := Array with: 8.
	c that: (t oe: 9 with: a with: 1) is: #(nil 1).
	c that: a is: #(8).
	c that: (t oe: 9 with: (Array with: 8) with: 0) is: #(536870911 1).
	c that: (t oe: 10 with: 1 with: nil) is: #(0 1).
	c that: (t oe: 10 with: 2 with: nil) is: #(0 1).
	c that: (t oe: 11 with: 1 with: nil) is: #(nil 2).
	c that: (t oe: 12 with: -1 with: nil) is: #(nil 1).
	c that: (t oe: 12 with: 1 with: nil) is: #(true 1).
	c that: (t oe: 13 with: Array with: nil) is: #(nil 3).
	c that: (t oe: 14 with: 2 with: nil) is: #(0 2).
	c that: (t oe: 15 with: 'ab' with: nil) is: #(1 2).
	c that: (t oe: 15 with: 3 with: nil) is: #(0 3).
	c that: (t oe: 16 with: #(1 2 3) with: 2) is: #(2 3).
	c that: (t oe: 16 with: #(1 2 3) with: 4) is: #(0 3).
	c that: (t oe: 16 with: #(1 2 3) with: 5) is: #(nil 1).
	c that: (t oe: 16 with: #(1 $a 3) with: 1) is: #(nil 3).
	c that: (t oe: 17 with: 1.5 with: nil) is: #(6 3).
	c that: (t oe: 18 with: 1.5d with: nil) is: #(6 3).
	c that: (t oe: 18 with: 1.5 with: nil) is: #(nil 3).
	c that: (t oe: 19 with: 'abc' with: 4) is: #(nil 4).
	c that: (t oe: 19 with: 'abc' with: 2) is: #(98 4).
	c that: (t oe: 20 with: 5 with: nil) is: #(nil 3).
	c that: (t oe: 21 with: 3 with: Integer) is: #(1 3).
	c that: (t oe: 22 with: (Array new: 2) with: 1) is: #(nil 2).
	c that: (t oe: 22 with: (Array new: 2) with: 3) is: #(nil 4).
	c that: (t oe: 23 with: #(1 $a) with: 2) is: #(nil 3).
	c that: (t oe: 24 with: 1 with: nil) is: #(nil 2).
	c that: (t oe: 25 with: #() with: nil) is: #(1 2).
	c that: (t oe: 26 with: 1 with: nil) is: #(nil 2).
	c that: (t oe: 27 with: Array with: -1) is: #(nil 1).
	c that: ((t oe: 27 with: Array with: 2) at: 1) is: #(nil nil).
	c that: ((t oe: 28 with: (Array new: 2) with: 2) at: 1) is: 2.5.
	c that: (t oe: 28 with: (Array new: 2) with: 3) is: #(nil 4).
	c that: (t oe: 29 with: 1 with: nil) is: #(0 2).
	c that: ((t oe: 30 with: nil with: nil) at: 1) >= 40 is: true.
	c that: (t oe: 31 with: nil with: Point) is: #(true 2).
	^c result!
namedInstances
	| t c p |
	MessageRequest install.
	t := self new.
	c := Checker new.
	p := t instanceOf: 'Point' via: #classNamed:.
	c that: p class == Point is: true.
	c that: p x is: 5.
	c that: p y is: nil.
	c that: (t instanceOf: 'UpTest' via: #classNamed:) alpha is: 5.
	c that: (t instanceOf: 'Nothing' via: #classNamed:) is: -4.
	c that: (t instanceOf: 'OrderedCollection' via: #classNamed:) class == OrderedCollection is: true.
	^c result!
callForms
	| t c s |
	t := self new.
	c := Checker new.
	c that: (t direct: 1 plus: 2 plus: 3) is: 6.
	s := 0.
	1 to: 1000 do: [:i | s := s + (t direct: i plus: i plus: 1)].
	c that: s is: 1002000.
	c that: (t direct: 1 plus: nil plus: 3) is: {-5. 1. nil. 3}.
	c that: (t direct: 16r1FFFFFFF plus: 1 plus: 0) is: {-5. 16r1FFFFFFF. 1. 0}.
	c that: (t alt: 2 plus: 3) is: 5.
	c that: (t alt: 2 plus: nil) is: {-6. 2. nil}.
	c that: (t alt: 1 plus: 2 plus: 3 plus: 4) is: 10.
	c that: (t alt: 1 plus: 2 plus: 3 plus: 'x') is: {-6. 1. 2. 3. 'x'}.
	s := 0.
	1 to: 1000 do: [:i | s := s + (t alt: i plus: 1) + (t alt: i plus: 0 plus: 0 plus: 1)].
	c that: s is: 1003000.
	c that: t variadic8 is: {t. 0. true}.
	t failNextVariadic.
	c that: t variadic8 is: -7.
	c that: t variadic8 is: {t. 0. true}.
	"a kind-8 primitive's count is checked: a method with an argument runs its failure code"
	c that: (t variadic8: 5) is: {nil. 5}.
	^c result!
userSignal
	| t c s |
	t := self new.
	c := Checker new.
	s := Semaphore new.
	c that: (t armUserSignal: s oe: false) is: 0.
	s wait.
	c that: t userSignalReport is: 1.
	c that: (t armUserSignal: s oe: true) is: 1.
	s wait.
	c that: t userSignalReport is: 2.
	^c result! !
)ST";

// Builds the kernel plus the source into an image, runs UpTest class>>selector in the engine that
// has the module linked in, and answers the exit status (-1 when it could not run).
int64_t runUserPrimProgram(const char* selector, std::string* output) {
    // The spec tells the image builder which source to add to the kernel and which message the
    // finished image runs at start. A fresh spec and image are made for each selector, so no
    // program sees objects or class changes left by another.
    IbImageSpec plan;
    // The source goes in from memory under a file name of its own. It is in chunk format, where an
    // exclamation mark ends a chunk, so a literal one inside a method would have to be doubled.
    // Its primitive methods return their error code when the primitive fails, which lets a program
    // compare successes and failures in the same way. Some add their arguments to the code to
    // prove these survive a failure: args2 with 10 and nil gives 10 - 1 = 9, and args15 gives 105
    // - 1 = 104.
    plan.sources.emplace_back("UpTest.st", kUserPrimSource);
    // The programs are class-side methods, so the receiver is the metaclass name. Each one creates
    // its own UpTest instance for the primitive calls and its own Checker for counting.
    plan.runClass = "UpTest class";
    // Must name a unary method on the class side of UpTest that answers a SmallInteger, normally
    // the Checker's result, because that answer becomes the exit status.
    plan.runSelector = selector;
    // The selector and the process id together keep names apart, so test processes running side by
    // side in one directory do not overwrite or delete each other's images. The name is relative,
    // so the file lands in the current directory.
    std::string image = std::string("UpTest_") + selector + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    // Building comes first and can fail by itself, for instance when the Smalltalk source does not
    // compile. In that case no engine is started and the builder's text goes into the test log.
    if (!ibBuildImageFile(plan, image, &error)) {
        // Records the failure without leaving the function, which has to return a value, so the
        // return follows separately. The caller's comparison with 0 then fails as well, and one
        // broken build shows up as two messages.
        ADD_FAILURE() << selector << ": " << error;
        return -1;
    }
    // A DWORD is unsigned and 32 bits wide while the function returns 64 signed bits. That keeps
    // -1 free as a mark for a run that did not happen: even an exit status of 0xFFFFFFFF comes
    // back as 4294967295.
    DWORD status = 0;
    // The image name is quoted to stay one word on the command line. The engine must be the one
    // named here, since the primitives numbered from 10000 upwards live in the C module linked
    // into it. Run options are left at their defaults. A true result means only that the engine
    // ran; whether the cases held is in status.
    bool ran = runConsoleEngine(quoteWord(image), &status, output, RunOptions{}, "qrntoec_up.exe");
    // Done after the engine has ended and before the result is looked at, so the image is removed
    // whether or not the run worked. A leftover file would not disturb later runs, because their
    // names carry another process id.
    DeleteFileA(image.c_str());
    // Here status holds no exit code of a program, so returning it could pass for success: it was
    // initialised to 0, which is the value for no failed case.
    if (!ran) return -1;
    // 0 means every case held; otherwise it is the number of the first failed that:is: call,
    // counted from 1 in the order of execution. Calls inside loops count each time: in invalid, 22
    // operations with 3 kinds take numbers 1 to 66, so status 5 is operation 2 with kind 2, and 67
    // is the first call after the loop. A case holds only if class and value both match, so 3 does
    // not pass for 3.0.
    return status;
}

// Runs each program; 0 means every case held, otherwise the status names the first one that did not.
void expectAllCasesHold(std::initializer_list<const char*> selectors) {
    // Each selector gets its own engine process, so state kept in C starts afresh: userSignal can
    // expect a report of 1 and then 2. Within one program the order of cases does matter. In oe,
    // the second case succeeds yet expects code 1, because the failure in the first case left it
    // and a success does not clear it. Inserting or moving a case there changes what later ones
    // must expect, and shifts the numbers reported for them.
    for (const char* selector : selectors) {
        // Declared inside the loop so that a message shows the console text of its own program and
        // nothing from the one before.
        std::string output;
        // Not fatal, so with two selectors the second still runs when the first fails. The message
        // gives the method name and the engine's output, and the value compared with 0 gives the
        // case number; together they lead to the failing line of Smalltalk. A value of -1 points
        // to the build or the start of the engine instead of a case.
        EXPECT_EQ(runUserPrimProgram(selector, &output), 0) << "UpTest class>>" << selector << "\n" << output;
    }
}

// Conversions both ways, new objects of every kind, and Arrays grown and shrunk by C.
TEST(UserPrimitiveRun, ConversionsAndNewObjects) { expectAllCasesHold({"conversions", "objects"}); }

// Copies between objects and C buffers with their bounds, and element reads and stores.
TEST(UserPrimitiveRun, CopiesAndElements) { expectAllCasesHold({"copies", "elements"}); }

// The tests and assertions, every check refusing invalid oops, and the error handler.
TEST(UserPrimitiveRun, TestsInvalidOopsAndErrorHandler) { expectAllCasesHold({"tests", "invalid"}); }

// The registry, Semaphores, failing and returning (also with a value from C), registration limits, and argument passing
// through every call-through routine, in success and failure.
TEST(UserPrimitiveRun, ControlAndArguments) { expectAllCasesHold({"control", "arguments"}); }

// Objects kept by C through the registry are found again after scavenges and a global collection.
TEST(UserPrimitiveRun, ObjectsHeldAcrossCollections) { expectAllCasesHold({"held"}); }

// The oe family answers 0 and leaves its code, which stays until the next failure.
TEST(UserPrimitiveRun, ErrorCodeFamily) { expectAllCasesHold({"oe"}); }

// C finds classes by name through a message it sends, and makes and fills their instances.
TEST(UserPrimitiveRun, InstancesOfClassesFoundByName) { expectAllCasesHold({"namedInstances"}); }

// Primitives of the other call forms: called directly from the method head, through the second
// glue table without failure jump, and in the variadic form whose count is checked (kind 8).
TEST(UserPrimitiveRun, DirectAltGlueAndVariadic8CallForms) { expectAllCasesHold({"callForms"}); }

// The user signal raised from another thread runs its handler on the engine thread and wakes it.
TEST(UserPrimitiveRun, UserSignalFromAnotherThread) { expectAllCasesHold({"userSignal"}); }

}  // namespace
