// Translated methods run end to end: returns of every kind, pushes and stores, short and long jumps, loops and conditions.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

// %BODY% stands for forty sends in a row: enough code that a jump over it needs the long form.
const char* const kTranslateSource = R"ST(Object subclass: #Tr
	instanceVariableNames: 'iv other'
	classVariableNames: 'Shared'
	package: 'T'!
!Tr methodsFor: 't'!
rSelf
	^self!
rTrue
	^true!
rFalse
	^false!
rNil
	^nil!
rMinus1
	^-1!
rTwo
	^2!
rLiteral
	^12345!
rIv
	^iv!
setIv: v
	iv := v!
rBlockTop
	^[:a | a + 1] value: 4!
rImplicit
	iv := 9!
rFromBlock
	#(1) isNil ifFalse: [^77].
	^0!
chainStores
	| a b |
	a := b := 3.
	iv := other := a + b.
	Shared := iv * 2.
	^a + b + iv + other + Shared!
longIf: flag
	| x |
	x := 0.
	flag ifTrue: [%BODY%] ifFalse: [x := -1].
	^x!
longLoop
	| x n |
	x := 0. n := 0.
	[n < 3] whileTrue: [n := n + 1. %BODY%].
	^x!
shortLoop
	| i s |
	i := 0. s := 0.
	[i := i + 1. i <= 100] whileTrue: [s := s + i].
	^s!
nested
	| s |
	s := 0.
	1 to: 5 do: [:i | 1 to: 5 do: [:j | i = j ifFalse: [s := s + (i * j)]]].
	^s!
conds: n
	^n < 0 ifTrue: [#neg] ifFalse: [n = 0 ifTrue: [#zero] ifFalse: [#pos]]!
andOr: n
	^((n > 1 and: [n < 10]) ifTrue: [1] ifFalse: [0]) + ((n < 1 or: [n > 10]) ifTrue: [10] ifFalse: [0])! !
!Tr class methodsFor: 't'!
returns
	| o r |
	o := Tr new.
	r := 0.
	o rSelf == o ifTrue: [r := r + 1].
	o rTrue == true ifTrue: [r := r + 2].
	o rFalse == false ifTrue: [r := r + 4].
	o rNil == nil ifTrue: [r := r + 8].
	o rMinus1 = -1 ifTrue: [r := r + 16].
	o rTwo = 2 ifTrue: [r := r + 32].
	o rLiteral = 12345 ifTrue: [r := r + 64].
	o setIv: 5.
	o rIv = 5 ifTrue: [r := r + 128].
	o rBlockTop = 5 ifTrue: [r := r + 256].
	o rImplicit == o ifTrue: [r := r + 512].
	o rIv = 9 ifTrue: [r := r + 1024].
	o rFromBlock = 77 ifTrue: [r := r + 2048].
	^r!
stores
	^Tr new chainStores!
jumps
	| o |
	o := Tr new.
	^(o longIf: true) * 100000 + ((o longIf: false) + 1) + o longLoop!
loops
	^Tr new shortLoop * 1000 + Tr new nested!
conds
	| o |
	o := Tr new.
	^((o conds: -5) == #neg ifTrue: [1] ifFalse: [0]) + ((o conds: 0) == #zero ifTrue: [10] ifFalse: [0]) + ((o conds: 7) == #pos ifTrue: [100] ifFalse: [0]) + ((o andOr: 5) * 1000) + ((o andOr: 20) * 10000)! !
)ST";

// The source with the long body put in.
std::string translateSource() {
    std::string body;
    for (int i = 1; i <= 40; i++) body += "x := x + " + std::to_string(i) + ". ";
    std::string s = kTranslateSource;
    for (size_t at; (at = s.find("%BODY%")) != std::string::npos;) s.replace(at, 6, body);
    return s;
}

}  // namespace

// Every return form, chained stores into temporaries, instance, class and global variables,
// conditional and loop jumps over bodies too long for the short form, nested loops and the
// answers of and:/or: and nested ifTrue:ifFalse:.
TEST(TranslateRun, ReturnsStoresJumpsAndLoops) {
    expectPrograms(translateSource(), "Tr",
                   {{"returns", 4095},
                    {"stores", 3 + 3 + 6 + 6 + 12},
                    {"jumps", 820 * 100000 + 0 + 3 * 820},
                    {"loops", 5050 * 1000 + (15 * 15 - 55)},
                    {"conds", 1 + 10 + 100 + 1 * 1000 + 10 * 10000}});
}
