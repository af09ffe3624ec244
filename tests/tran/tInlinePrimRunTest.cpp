// Smalltalk programs through the inline primitives, each case checked against the answer the native primitive gives: run with inline primitives on, off (option 0x10) and with translated float primitives toggled off.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Each program folds a brace array of checks into bits (the first check is bit 0), so a wrong
// answer names its check. Operands come from temporaries; + and < reach their primitive methods
// through perform:, since the special-selector code answers SmallIntegers before any send.
const char* const kPrimSource = R"ST(Object subclass: #PrimRuns
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Out
	instanceVariableNames: 'collection position readLimit writeLimit'
	classVariableNames: ''
	package: 'T'!
!Out methodsFor: 't'!
on: aString
	collection := aString. position := 0. readLimit := 0. writeLimit := aString size!
limit: n
	writeLimit := n!
nextPut: aCharacter
	<primitive: 66>
	^#bad!
contents
	^collection! !
!ByteArray methodsFor: 'probe'!
floatAt: i
	<primitive: 548>
	^#bad!
floatAt: i put: f
	<primitive: 549>
	^#bad!
doubleAt: i
	<primitive: 550>
	^#bad!
doubleAt: i put: d
	<primitive: 551>
	^#bad! !
Array variableSubclass: #NamedArray
	instanceVariableNames: 'x y'
	classVariableNames: ''
	package: 'T'!
!NamedArray methodsFor: 't'!
x
	^x!
x: v
	x := v! !
!Object methodsFor: 'probe'!
indexError: index
	^#bad!
attemptToStore: value at: index
	^#bad!
beImmutable: aBoolean
	<primitive: 1064>
	^#bad! !
!PrimRuns methodsFor: 'probe'!
doesNotUnderstand: aMessage
	^#dnu! !
!BlockClosure methodsFor: 'probe'!
numArgsError: n
	^#bad! !
!PrimRuns class methodsFor: 'support'!
fold: checks
	| r bit |
	r := 0. bit := 1.
	checks do: [:c | c == true ifTrue: [r := r + bit]. bit := bit * 2].
	^r!
eatEden
	| x |
	1 to: 20000 do: [:i | x := Array new: 10].
	^x! !
!PrimRuns class methodsFor: 'smallintegers'!
addSubCompare
	| a b max min |
	a := 3. b := 4. max := 536870911. min := -536870912.
	^self fold: {
		(a perform: #+ with: b) = 7.
		(max perform: #+ with: 1) class == LargePositiveInteger.
		(min perform: #- with: 1) class == LargeNegativeInteger.
		(max perform: #- with: min) class == LargePositiveInteger.
		(a perform: #< with: b).
		(b perform: #< with: a) not.
		(a perform: #<= with: a).
		(min perform: #>= with: max) not.
		(a perform: #= with: 3).
		(a perform: #~= with: 3) not.
		(a perform: #+ with: 1.5) = 4.5.
		(a perform: #= with: nil) not}!
multiply
	| a b e |
	a := 12345. b := -678. e := 16384.
	^self fold: {
		a * b = -8369910.
		(e * 32768) class == LargePositiveInteger.
		(e * 32768) = 536870912.
		((e negated) * 32768) = -536870912.
		((e negated) * 32768) class == SmallInteger.
		(0 * a) = 0.
		(a * 2.0) = 24690.0.
		(a * 1) = a}!
divide
	| s t min |
	s := 7. t := -2. min := -536870912.
	^self fold: {
		s \\ t = -1. s negated \\ 2 = 1. s \\ 2 = 1. s negated \\ t = -1. 6 \\ 3 = 0.
		s // t = -4. s negated // 2 = -4. s // 2 = 3. s negated // t = 3. 6 // -3 = -2.
		(min // -1) = 536870912. (min // -1) class == LargePositiveInteger.
		(s quo: t) = -3. (s negated quo: 2) = -3. (min quo: -1) = 536870912.
		12 / 4 = 3. (min / -1) = 536870912. (min / -1) class == LargePositiveInteger.
		(s rem: t) = 1. (min \\ -1) = 0. (0 // s) = 0. (min // 1) = min}!
bits
	| x |
	x := 12.
	^self fold: {
		(x bitAnd: 10) = 8. (x bitOr: 3) = 15. (x bitXor: 10) = 6. (-1 bitAnd: 255) = 255.
		(-6 bitXor: -1) = 5.
		(1 bitShift: 28) = 268435456. (1 bitShift: 29) = 536870912. (1 bitShift: 29) class == LargePositiveInteger.
		(1 bitShift: 40) class == LargePositiveInteger. (0 bitShift: 40) = 0. (-1 bitShift: -100) = -1.
		(1024 bitShift: -3) = 128. (-1024 bitShift: -3) = -128. (-5 bitShift: -1) = -3. (5 bitShift: 0) = 5.
		(-1 bitShift: 29) = -536870912. (-1 bitShift: 29) class == SmallInteger. (-1 bitShift: 30) class == LargeNegativeInteger.
		(x bitShift: 30) = 12884901888. (536870911 bitShift: -30) = 0. (-1 bitShift: 31) = -2147483648}! !
!PrimRuns class methodsFor: 'floats'!
floats
	| f g two big |
	f := 1.5. g := 2.25. two := 2. big := 1.0e38.
	^self fold: {
		(f + two) = 3.5. (f + two) class == Float. (f - g) = -0.75. (f * g) = 3.375. (g / f) = 1.5.
		(two perform: #+ with: f) = 3.5.
		(f < g). (g < f) not. (f <= f). (f >= g) not. (f > two) not. (f = 1.5). (f ~= 1.5) not.
		(f < two). (f = nil) not.
		(f + 1.5d) = 3.0d.
		(f + 16777219) = 16777222.0.
		(f - 0.5) = 1.
		(16777216.0 < 16777217). (16777216.0 = 16777217) not}!
doubles
	| f g two |
	f := 1.5d. g := 2.25d. two := 2.
	^self fold: {
		(f + two) = 3.5d. (f + two) class == Double. (f - g) = -0.75d. (f * g) = 3.375d. (g / f) = 1.5d.
		(f < g). (g < f) not. (f <= f). (f >= g) not. (f > two) not. (f = 1.5d). (f ~= 1.5d) not.
		(f + 16777217) = 16777218.5d. (f < 1.75) . (f + 0.5) = 2.0d.
		(1 asDouble) = 1.0d. (two asFloat) = 2.0. (-536870912 asFloat) = -536870912.0}!
doubleBits
	"A checksum of the result bytes of Doubles on both sides of the fall-backs: products and
	quotients below the normal range, SmallInteger arguments, square roots of normal, tiny and
	signed zero receivers."
	| p t big tenth seven eps sum |
	p := 1.0d. 1022 timesRepeat: [p := p / 2].
	big := 1.0d. 1000 timesRepeat: [big := big * 2].
	eps := 1.0d. 53 timesRepeat: [eps := eps / 2].
	t := 1.0d / 3. tenth := 1.0d / 10. seven := 7.0d / 10.
	sum := 0.
	{p * 0.75d. p / 3. p * tenth. p * 1.5d. p - (p * 0.5d). p * p. (p / 3) * 3. p / 1000. (p / 3) * seven.
	 t + tenth. t - (tenth * 2). t * seven. t / seven. tenth + (tenth * 2). 1.0d - (1.0d - eps).
	 t * 3. t / 7. t + 536870911. t - -536870912. big * 0.5d. big / t. 0.0d * -1.
	 2.0d sqrt. t sqrt. p sqrt. (p / 1024) sqrt. (p / 3) sqrt. big sqrt. 0.0d sqrt. (0.0d * -1) sqrt. seven sqrt}
		do: [:r | 1 to: 8 do: [:k | sum := sum * 31 + (r basicAt: k) \\ 1000003]].
	^sum!
floatLoop
	| s d |
	s := 0.0. d := 0.0d.
	1 to: 300000 do: [:i | s := s + 1.0. d := d + i].
	^self fold: {s = 300000.0. d = 45000150000.0d}!
nans
	| n m inf one |
	n := 0.0 / 0.0. m := 0.0d / 0.0d. inf := 1.0e38 * 10.0. one := 1.0.
	^self fold: {
		(n < one) not. (n > one) not. (n <= one) not. (n >= one) not. (n = n) not. (n ~= n).
		(one < n) not. (one > n) not. (one = n) not. (one ~= n).
		(m < 1.0d) not. (m > 1.0d) not. (m <= m) not. (m >= 1.0d) not. (m = m) not. (m ~= m).
		(1.0d > m) not. (1.0d >= m) not.
		(inf > 1.0e38). (inf = inf). (inf class == Float). (n < 2) not. (m > 2) not}! !
!PrimRuns class methodsFor: 'blocks'!
adder: n
	^[:x | x + n]!
find: x in: anArray
	anArray do: [:e | e = x ifTrue: [^#found]].
	^#missing!
blocksAndNew
	| b0 b1 b2 add3 p wide |
	b0 := [42]. b1 := [:x | x * 2]. b2 := [:x :y | x - y].
	add3 := self adder: 3.
	p := PrimRuns new.
	wide := Interval new.
	^self fold: {
		b0 value = 42. (b1 value: 21) = 42. (b2 value: 50 value: 8) = 42. (add3 value: 39) = 42.
		(b1 value: (b1 value: 3)) = 12. ([:x | x] value: nil) isNil.
		(self find: 3 in: #(1 2 3 4)) == #found. (self find: 9 in: #(1 2 3 4)) == #missing.
		(b0 value: 1) == #bad. p class == PrimRuns. p basicSize = 0.
		(wide instVarAt: 1) isNil. (wide instVarAt: 3) isNil.
		(Array new: 3) size = 3. ((Array new: 255) at: 255) isNil. (Array new: 300) size = 300.
		(String new: 5) size = 5. ((ByteArray new: 7) at: 7) = 0. (ByteArray new: 1021) size = 1021.
		(ByteArray new: 1022) size = 1022. (ByteArray new: 0) size = 0. (Array new: 0) size = 0.
		(p perform: #class) == PrimRuns. (3 perform: #* with: 14) = 42. (p perform: #yourself) == p.
		($a perform: #value) = 97. (p perform: #frobnicate) == #dnu}! !
!PrimRuns class methodsFor: 'indexed'!
arrays
	| a b old young |
	a := Array new: 5. b := Array new: 0.
	a at: 1 put: 7; at: 5 put: #five.
	old := #(nil nil nil).
	young := Array new: 2.
	old at: 1 put: young.
	self eatEden.
	^self fold: {
		(a at: 1) = 7. (a at: 5) == #five. (a at: 2) isNil. a size = 5. b size = 0.
		(a at: 0) == #bad. (a at: 6) == #bad. (a at: 0 put: 1) == #bad. (a at: 6 put: 1) == #bad.
		(a at: nil) == #bad. (a at: 1 put: 3.5) = 3.5.
		((old at: 1) == young). (old at: 1) size = 2.
		(a basicSize = 5). (Object new basicSize = 0). (3 basicSize) = 0.
		(a at: 1 put: a) == a. (a at: 1) == a}!
arrayShapes
	| big named frozen young |
	big := Array new: 600.
	big at: 600 put: 3; at: 1 put: #one.
	named := NamedArray new: 3.
	named at: 1 put: 5; at: 3 put: big; x: 7.
	frozen := Array new: 2.
	frozen at: 1 put: 9; beImmutable: true.
	self eatEden.
	young := Array new: 1.
	big at: 2 put: young.
	self eatEden.
	^self fold: {
		(big at: 600) = 3. (big at: 1) == #one. (big at: 599) isNil. (big at: 601) == #bad. (big at: 0) == #bad.
		(big at: -536870912) == #bad. (big at: 536870911) == #bad. (big at: 601 put: 1) == #bad. (big at: 0 put: 1) == #bad.
		(named at: 1) = 5. (named at: 3) == big. (named at: 2) isNil. (named at: 4) == #bad. (named at: 0) == #bad.
		(named at: 4 put: 1) == #bad. named x = 7. named size = 3. (named at: 2 put: #two) == #two. named x = 7.
		(frozen at: 1 put: 2) == #bad. (frozen at: 1) = 9. (frozen at: 3 put: 2) == #bad.
		(big at: 2) == young. (big at: 2) size = 1}!
bytes
	| s b big |
	s := String new: 3. b := ByteArray new: 4.
	s at: 1 put: $a; at: 2 put: $b; at: 3 put: $c.
	b at: 1 put: 255; at: 4 put: 0.
	big := 1267650600228229401496703205376.
	^self fold: {
		(s at: 2) == $b. (s at: 4) == #bad. (s at: 0) == #bad. s size = 3.
		(s at: 1 put: 3) == #bad.
		(b at: 1) = 255. (b basicAt: 1) = 255. (b at: 5) == #bad. b size = 4. (b basicSize) = 4.
		(b at: 2 put: 256) == #bad. (b at: 2 put: -1) == #bad. (b at: 2 put: 7) = 7. (b at: 2) = 7.
		(big basicAt: 1) = 0. (big basicAt: 1 put: 1) == #bad. (big basicAt: 1) = 0.
		(1.5 basicSize) = 4}!
streamsAndOffsets
	| o b |
	o := Out new on: (String new: 3).
	b := ByteArray new: 16.
	^self fold: {
		(o nextPut: $a) == $a. (o nextPut: $b) == $b. (o nextPut: 3) == #bad. (o nextPut: $c) == $c.
		(o nextPut: $d) == #bad. o contents = 'abc'.
		((Out new on: (String new: 5)) limit: 0; nextPut: $x) == #bad.
		(b floatAt: 1 put: 1.5) = 1.5. (b floatAt: 1) = 1.5. (b doubleAt: 9 put: 2.25d) = 2.25d. (b doubleAt: 9) = 2.25d.
		(b floatAt: 13 put: 1.0) = 1.0. (b floatAt: 14 put: 1.0) == #bad. (b floatAt: 14) == #bad. (b doubleAt: 10) == #bad.
		(b floatAt: 0) == #bad. ((b floatAt: 5 put: 3) == #bad) not. ((b doubleAt: 1 put: 1.5) == #bad) not. (b floatAt: 13) = 1.0}! !
)ST";

// The answers every program must give: all its checks true.
void expectPrimPrograms(const std::string& options) {
    // A program answers one bit for each check that held, so a program with n checks must give (1
    // << n) - 1. The eight checks of multiply give 255, and 251 would mean that only the third
    // (bit 2, worth 4) was wrong. Adding or removing a check means changing its shift here too.
    // The widest, 27 checks, gives 134217727, still below the SmallInteger limit 536870911.
    // doubleBits is no mask: binary messages run left to right, so its sum is multiplied by 31,
    // increased by a byte and reduced modulo 1000003 at every step, which makes the order of its
    // results part of the number.
    expectPrograms(kPrimSource, "PrimRuns",
                   {
                       {"addSubCompare", (1 << 12) - 1},
                       {"multiply", (1 << 8) - 1},
                       {"divide", (1 << 22) - 1},
                       {"bits", (1 << 21) - 1},
                       {"floats", (1 << 20) - 1},
                       {"doubles", (1 << 18) - 1},
                       {"doubleBits", 686916},   // the same bytes as IEEE double arithmetic computes
                       {"floatLoop", 3},
                       {"arrays", (1 << 18) - 1},
                       {"arrayShapes", (1 << 24) - 1},
                       {"bytes", (1 << 18) - 1},
                       {"blocksAndNew", (1 << 27) - 1},
                       {"streamsAndOffsets", (1 << 19) - 1},
                   },
                   options);
}

// All three runs share one table, so a failure here alone points at the inline code, while the
// same failure in every run points at the expected values or at something both forms use. A #bad
// answer means the primitive failed and the method body, or an error method overridden in the
// program, ran instead. For floatAt: on 16 bytes, index 13 covers bytes 13 to 16 and succeeds,
// while 14 would need byte 17 and must fail. The array programs allocate heavily after storing a
// new array into an older one, so a store the collector missed would show as a stale element.
TEST(InlinePrimRuns, AnswersWithInlinePrimitives) { expectPrimPrograms(""); }

// This run tests the table itself, since the inline forms are only right if the native ones give
// these answers too. It matters most for doubleBits, where the inline run mixes both kinds of
// code. There p is 1.0 halved 1022 times, the smallest normal Double. p * 1.5d keeps a nonzero
// exponent and is answered inline, but the exponent bits of p * 0.75d are zero, so the inline code
// drops its result and calls the native primitive. Here both products are native, and an equal
// checksum shows that the two forms round alike to the last bit.
TEST(InlinePrimRuns, TheSameThroughTheNativePrimitives) { expectPrimPrograms("-o 0x10 "); }

// With this toggle a Float or Double arithmetic method holds nothing but the call to its native
// primitive, while SmallInteger and indexed primitives stay inline. A program that fails in the
// first run and passes here therefore points at the float generators. floatLoop is the one that
// strains their allocation: inline, a Float answer takes 16 bytes of eden and a Double 20, about
// 10.8 million bytes over 300000 rounds, and an answer that finds no room must fall back without
// spoiling the sum. Both totals are exact in their formats: 300000 is below 2^24, and 300000 *
// 300001 / 2 = 45000150000 is below 2^53.
TEST(InlinePrimRuns, TheSameWithoutTranslatedFloatPrimitives) { expectPrimPrograms("-o 0x10000 "); }

// NaNs and infinities, answered while the IEEE flag is set.
TEST(InlinePrimRuns, NaNsAnswerFalseForEveryOrderedCompareAndEquality) {
    // The nans program runs only under this flag, because without it the inline arithmetic hands
    // an infinite or NaN result to the native primitive instead of answering it. Its infinity
    // comes from 1.0e38 * 10.0, beyond the largest Float of about 3.4e38. The other two programs
    // are repeated because the flag changes the code they reach: byte-offset Float and Double
    // reads gain inline forms, and Double arithmetic is written for the x87 even where SSE2 is at
    // hand, yet must give the same checksum. Each option string ends in a space so that another
    // option can follow it.
    for (const char* options : {"-ieeefp ", "-ieeefp -o 0x10 "})
        expectPrograms(kPrimSource, "PrimRuns",
                       {{"nans", (1 << 23) - 1}, {"streamsAndOffsets", (1 << 19) - 1}, {"doubleBits", 686916}}, options);
}

}  // namespace
