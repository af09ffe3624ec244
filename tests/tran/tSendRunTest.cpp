// Translated sends run end to end: arities, super chains, relinked sites, lookup cache pressure, method dictionaries of every size.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

// Classes S0 < S1 < S2 with methods of 0 to 7 arguments, super chains and overrides.
const char* const kSendSource = R"ST(Object subclass: #S0
	instanceVariableNames: 'v'
	classVariableNames: ''
	package: 'T'!
S0 subclass: #S1
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
S1 subclass: #S2
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!S0 methodsFor: 't'!
a0
	^1!
a1: x
	^x!
a2: x b: y
	^x * 10 + y!
a3: x b: y c: z
	^(x * 10 + y) * 10 + z!
a4: x b: y c: z d: w
	^((x * 10 + y) * 10 + z) * 10 + w!
a5: x b: y c: z d: w e: u
	^(((x * 10 + y) * 10 + z) * 10 + w) * 10 + u!
a7: x b: y c: z d: w e: u f: t g: s
	^(((((x * 10 + y) * 10 + z) * 10 + w) * 10 + u) * 10 + t) * 10 + s!
who
	^0!
chain
	^1! !
!S1 methodsFor: 't'!
who
	^1!
chain
	^super chain * 10 + 2!
a3: x b: y c: z
	^(super a3: x b: y c: z) + 1000! !
!S2 methodsFor: 't'!
who
	^2!
chain
	^super chain * 10 + 3!
a5: x b: y c: z d: w e: u
	^(super a5: x b: y c: z d: w e: u) negated! !
!S0 class methodsFor: 't'!
arities
	| o |
	o := S0 new.
	^o a0 + (o a1: 2) + (o a2: 3 b: 4) + (o a3: 1 b: 2 c: 3) + (o a4: 1 b: 2 c: 3 d: 4) + (o a5: 1 b: 2 c: 3 d: 4 e: 5) + (o a7: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7)!
supers
	^(S2 new chain * 100000 + (S2 new a3: 1 b: 2 c: 3)) * 10 + (S2 new a5: 1 b: 1 c: 1 d: 1 e: 1)!
whoOf: o
	^o who!
relink
	| s |
	s := 0.
	1 to: 30 do: [:i | s := s * 3 + (self whoOf: (i \\ 3 = 0 ifTrue: [S0 new] ifFalse: [i \\ 3 = 1 ifTrue: [S1 new] ifFalse: [S2 new]])) \\ 1000007].
	^s!
inheritedAndOverridden
	^(S1 new a5: 1 b: 2 c: 3 d: 4 e: 5) + (S2 new a3: 0 b: 0 c: 7) + S2 new a0! !
)ST";

// The value the relink program computes: a base-3 fold of the classes met at one send site.
int64_t relinkValue() {
    int64_t s = 0;
    for (int i = 1; i <= 30; i++) s = (s * 3 + (i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 2)) % 1000007;
    return s;
}

}  // namespace

// Sends of 0 to 7 arguments, super sends up a chain, inherited and overriding methods, and one
// site relinked as its receiver's class changes on every pass.
TEST(SendRun, AritiesSupersAndRelinkedSites) {
    expectPrograms(kSendSource, "S0",
                   {{"arities", 1 + 2 + 34 + 123 + 1234 + 12345 + 1234567},
                    {"supers", (123 * 100000 + 1123) * 10 - 11111},
                    {"relink", relinkValue()},
                    {"inheritedAndOverridden", 12345 + 1007 + 1}});
}

namespace {

// A class named name with methods m<first>..m<first + count - 1>, each answering base + its index.
std::string classWithMethods(const std::string& name, int count, int base) {
    std::string s = "Object subclass: #" + name + "\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'T'!\n";
    s += "!" + name + " methodsFor: 't'!\n";
    for (int i = 0; i < count; i++) s += "m" + std::to_string(i) + "\n\t^" + std::to_string(base + i) + "!\n";
    return s + " !\n";
}

// A class-side method sweepN: o that sends m<from>..m<to - 1> to o and answers the sum.
std::string sweepMethod(int n, int from, int to) {
    std::string s = "sweep" + std::to_string(n) + ": o\n\t^0";
    for (int i = from; i < to; i++) s += " + o m" + std::to_string(i);
    return s + "!\n";
}

}  // namespace

// Method dictionaries searched linearly (79 methods: 158 slots) and by binary search (80 methods:
// 160 slots, and 200), and 3 x 200 (class, selector) pairs sent twice through the lookup cache.
TEST(SendRun, MethodDictionariesOfEverySizeAndCachePressure) {
    std::string source = classWithMethods("Linear", 79, 1000) + classWithMethods("Binary", 80, 2000) +
                         classWithMethods("Wide", 200, 3000) + classWithMethods("Other", 200, 5000) +
                         classWithMethods("Third", 200, 7000);
    source += "!Linear class methodsFor: 't'!\n";
    for (int k = 0; k < 4; k++) source += sweepMethod(k, 50 * k, 50 * k + 50);
    source += "linear\n\t| o |\n\to := Linear new.\n\t^o m0 + o m78 + o m40 + o m1!\n";
    source += "binary\n\t| o |\n\to := Binary new.\n\t^o m0 + o m79 + o m39 + o m40 + o m78!\n";
    source += "wide\n\t| o |\n\to := Wide new.\n\t^o m0 + o m199 + o m100 + o m57 + o m158 + o m159 + o m160!\n";
    source += "pressure\n\t| s |\n\ts := 0.\n\t2 timesRepeat: [";
    source += "s := s + (self sweepAll: Wide new) + (self sweepAll: Other new) + (self sweepAll: Third new)].\n\t^s!\n";
    source += "sweepAll: o\n\t^(self sweep0: o) + (self sweep1: o) + (self sweep2: o) + (self sweep3: o)! !\n";
    int64_t sweep = 0;
    for (int base : {3000, 5000, 7000}) sweep += 200 * base + 199 * 200 / 2;
    expectPrograms(source, "Linear",
                   {{"linear", 1000 + 1078 + 1040 + 1001},
                    {"binary", 2000 + 2079 + 2039 + 2040 + 2078},
                    {"wide", 3000 * 7 + 199 + 100 + 57 + 158 + 159 + 160},
                    {"pressure", 2 * sweep}});
}
