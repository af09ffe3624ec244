// Every inline primitive against its native form: one program runs each on the same receivers and arguments, with inline primitives on and off, and both runs must give the same status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runProgram.h"

namespace {

// One primitive of the inline tables: its argument count, the pools its arguments come from
// (Smalltalk expressions answering Arrays), the classes of further probe methods beside the one in
// Object (the primitive's own class, whose methods the translator may trust with their receiver,
// and a class of other instances), and whether its answers are compared by their class alone
// (hashes and addresses differ from run to run).
struct PrimRow {
    int number;
    int args;
    const char* first;
    const char* second;
    const char* natural;
    const char* cross;
    bool kindOnly;
};

const PrimRow kRows[] = {
    {1, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {2, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {3, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {4, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {5, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {6, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {7, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {8, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {9, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {10, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {11, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {12, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {13, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {14, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {15, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {16, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {17, 1, "self ints", nullptr, "SmallInteger", "Float", false},
    {18, 1, "self ints", nullptr, nullptr, nullptr, false},
    {40, 0, nullptr, nullptr, "SmallInteger", "Float", false},
    {589, 0, nullptr, nullptr, "SmallInteger", "Float", false},
    {41, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {42, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {43, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {44, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {45, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {46, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {47, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {48, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {49, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {50, 1, "self ints", nullptr, "Float", "SmallInteger", false},
    {561, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {562, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {563, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {564, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {565, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {566, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {567, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {568, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {569, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {570, 1, "self ints", nullptr, "Double", "SmallInteger", false},
    {582, 0, nullptr, nullptr, "Double", "SmallInteger", false},
    {501, 0, nullptr, nullptr, nullptr, nullptr, false},
    {502, 1, "self ints", nullptr, nullptr, nullptr, false},
    {503, 2, "{1. nil}", "{2. $b}", nullptr, nullptr, false},
    {511, 1, "self selectors", nullptr, nullptr, nullptr, false},
    {512, 2, "self selectors", "{1. nil. 2.5d}", nullptr, nullptr, false},
    {70, 0, nullptr, nullptr, nullptr, nullptr, false},
    {71, 1, "self sizes", nullptr, nullptr, nullptr, false},
    {75, 0, nullptr, nullptr, nullptr, nullptr, true},
    {109, 1, "self ints", nullptr, nullptr, nullptr, false},
    {110, 1, "self ints", nullptr, nullptr, nullptr, false},
    {111, 0, nullptr, nullptr, nullptr, nullptr, false},
    {410, 0, nullptr, nullptr, nullptr, nullptr, true},
    {411, 1, "self ints", nullptr, nullptr, nullptr, false},
    {60, 1, "self indices", nullptr, nullptr, nullptr, false},
    {61, 2, "self indices", "self values", nullptr, nullptr, false},
    {62, 0, nullptr, nullptr, nullptr, nullptr, false},
    {63, 1, "self indices", nullptr, nullptr, nullptr, false},
    {64, 2, "self indices", "self values", nullptr, nullptr, false},
    {65, 0, nullptr, nullptr, nullptr, nullptr, false},
    {66, 1, "self values", nullptr, nullptr, nullptr, false},
    {67, 0, nullptr, nullptr, nullptr, nullptr, false},
    {420, 1, "self indices", nullptr, nullptr, nullptr, false},
    {421, 2, "self indices", "self values", nullptr, nullptr, false},
    {540, 1, "self indices", nullptr, nullptr, nullptr, false},
    {544, 1, "self indices", nullptr, nullptr, nullptr, false},
    {548, 1, "self indices", nullptr, nullptr, nullptr, false},
    {549, 2, "self indices", "self values", nullptr, nullptr, false},
    {550, 1, "self indices", nullptr, nullptr, nullptr, false},
    {551, 2, "self indices", "self values", nullptr, nullptr, false},
    {223, 1, "self strings", nullptr, nullptr, nullptr, false},
    {556, 0, nullptr, nullptr, nullptr, nullptr, false},
};

// The receivers every primitive runs on (made afresh for each), the argument pools, the probes'
// failure record and a fingerprint of answers: immediates by value, objects by their class's
// name and their fields (each field shallowly), so a forged oop or a clobbered element shows.
const char* const kFixedSource = R"ST(Object subclass: #Same
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object subclass: #Failed
	instanceVariableNames: 'code'
	classVariableNames: ''
	package: 'T'!
Object subclass: #Strm
	instanceVariableNames: 'collection position readLimit writeLimit'
	classVariableNames: ''
	package: 'T'!
Float variableByteSubclass: #MyFloat
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Double variableByteSubclass: #MyDouble
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Failed methodsFor: 't'!
code: c
	code := c!
code
	^code! !
!Strm methodsFor: 't'!
on: c
	collection := c. position := 0. readLimit := 2. writeLimit := c size! !
!Object methodsFor: 't'!
indexError: index
	^#bad! !
!Same class methodsFor: 'pools'!
receivers
	| b f d |
	b := ByteArray new: 16.
	1 to: 16 do: [:i | b at: i put: i * 37 \\ 256].
	f := MyFloat basicNew: 4.
	f basicAt: 3 put: 16rC0; basicAt: 4 put: 16r3F.
	d := MyDouble basicNew: 8.
	d basicAt: 7 put: 16r04; basicAt: 8 put: 16r40.
	^{3. -7. 0. 536870911. -536870912. $a. nil. true. 1.5. 2.5d. 0.0. f. d. Object new.
		Array with: 1 with: $b with: nil. Array new. Array new: 40. 'abcd' copy. #sym. b.
		ByteArray new. ByteArray new: 3000. String new: 2100. 3 @ 4. [42]. [:x | x]. [:x :y | y].
		[42] copy instVarAt: 1 put: 3; yourself. [42] copy instVarAt: 1 put: nil; yourself.
		Strm new on: (String new: 4). Strm new on: (ByteArray new: 4). (Strm new on: 'xy' copy) instVarAt: 2 put: nil; yourself.
		1267650600228229401496703205376. Point. Array. ByteArray. MyFloat}!
ints
	^{3. -7. 0. 1. 2. 30. -30. 536870911. -536870912. 16383. 16777217. nil. $a. 1.5. 2.5d. -0.5. Object new. 1267650600228229401496703205376}!
indices
	^{1. 0. 2. 4. 5. 9. 13. 17. -1. 536870911. nil. $a. 1.5}!
values
	^{65. 0. 255. 256. -1. $a. Character value: 200. 1.5. 2.5d. nil. Array new: 1}!
sizes
	^{0. 3. 255. 256. 1021. 1022. -1. nil. $a}!
strings
	"Byte objects equal to the receivers, or differing in their size, their first, a middle or their
	last byte (a body of more than 2015 bytes keeps its size before the body), and other objects."
	^{'abcd' copy. 'abce'. 'xbcd'. 'abxd'. 'abc'. 'abcde'. '' copy. #sym. #syn. #xym. #sy. 'sym'.
		String new: 2100. (String new: 2100) at: 2100 put: $a; yourself. (String new: 2100) at: 1 put: $a; yourself.
		String new: 2101. ByteArray new. ByteArray new: 3000. (ByteArray new: 3000) at: 1500 put: 1; yourself.
		3. nil. $a. Object new. Array new. 2.5d}!
selectors
	^{#yourself. #class. #isNil. #p62. #p40. #p63:. #==}! !
!Same class methodsFor: 'fingerprints'!
isClass: x
	^x class class == Metaclass!
nameOf: aClass
	| n d |
	(self isClass: aClass) ifFalse: [^19].
	n := aClass name.
	d := 0.
	1 to: n size do: [:i | d := (d * 31 + (n basicAt: i)) \\ 1000003].
	^d!
shallow: r
	r == nil ifTrue: [^1].
	r == true ifTrue: [^2].
	r == false ifTrue: [^3].
	r class == SmallInteger ifTrue: [^r \\ 1000003].
	r class == Character ifTrue: [^r value + 7].
	(self isClass: r) ifTrue: [^(self nameOf: r) + 23].
	r class == Metaclass ifTrue: [^13].
	^self nameOf: r class!
describe: r
	| c d |
	r == nil ifTrue: [^1].
	r == true ifTrue: [^2].
	r == false ifTrue: [^3].
	c := r class.
	c == SmallInteger ifTrue: [^r \\ 1000003].
	c == Character ifTrue: [^r value + 7].
	c == Failed ifTrue: [^(self describe: r code) + 11].
	(self isClass: r) ifTrue: [^(self nameOf: r) + 17].
	c == Metaclass ifTrue: [^13].
	d := self nameOf: c.
	1 to: c instSize do: [:i | d := (d * 31 + (self shallow: (r instVarAt: i))) \\ 1000003].
	1 to: r basicSize do: [:i | d := (d * 31 + (self shallow: (r basicAt: i))) \\ 1000003].
	^d!
mix: h with: r
	^(h * 31 + (self describe: r)) \\ 1000003!
mix: h kind: r
	^(h * 31 + (self nameOf: r class)) \\ 1000003!
after: h of: receivers
	| k |
	k := h.
	receivers do: [:r | k := self mix: k with: r].
	^k + 100000000! !
)ST";

// The probe selector of a row in the class prefix given ("p" in Object, "s", "f" or "d" in the
// row's own class), with its arguments.
std::string probePattern(const std::string& prefix, const PrimRow& row) {
    std::string n = prefix + std::to_string(row.number);
    if (row.args == 0) return n;
    if (row.args == 1) return n + ": a";
    return n + ": a with: b";
}

// A send of that probe to r with a (and b).
std::string probeSend(const std::string& prefix, const PrimRow& row) {
    std::string n = prefix + std::to_string(row.number);
    if (row.args == 0) return "(r " + n + ")";
    if (row.args == 1) return "(r " + n + ": a)";
    return "(r " + n + ": a with: b)";
}

const char* prefixFor(const char* natural) {
    std::string c = natural;
    return c == "SmallInteger" ? "s" : c == "Float" ? "f" : "d";
}

// The whole program: the fixed part, a probe per row in Object (and in its own class, with an
// Object twin answering #none), a class-side runN per row and `all` over every row.
std::string sameSource() {
    std::string s = kFixedSource;
    for (const PrimRow& row : kRows) {
        std::string failure = "\t<primitive: " + std::to_string(row.number) + " error: ec>\n\t^Failed new code: ec!\n";
        s += "!Object methodsFor: 'probes'!\n" + probePattern("p", row) + "\n" + failure;
        s += "! !\n";
        // A probe in another class, with an Object twin answering #none for the other receivers.
        auto classProbe = [&](const char* cls, const std::string& prefix) {
            s += "!Object methodsFor: 'probes'!\n" + probePattern(prefix, row) + "\n\t^#none! !\n";
            s += "!" + std::string(cls) + " methodsFor: 'probes'!\n" + probePattern(prefix, row) + "\n" + failure + "! !\n";
        };
        if (row.natural) classProbe(row.natural, prefixFor(row.natural));
        if (row.cross) classProbe(row.cross, "x");
    }
    s += "!Same class methodsFor: 'runs'!\n";
    std::string all = "all\n\t| h |\n\th := 0.\n";
    for (const PrimRow& row : kRows) {
        std::string n = std::to_string(row.number);
        std::string mix = row.kindOnly ? "kind:" : "with:";
        auto step = [&](const std::string& send) {
            std::string body = "h := self mix: h " + mix + " " + send + ".";
            if (row.args >= 1) body = "(" + std::string(row.first) + ") do: [:a | " + body + "]";
            if (row.args == 2) body = "(" + std::string(row.second) + ") do: [:b | " + body + "]";
            return "\trs do: [:r | " + body + "].\n";
        };
        s += "run" + n + "\n\t| h rs |\n\th := 0.\n\trs := self receivers.\n";
        s += step(probeSend("p", row));
        if (row.natural) s += step(probeSend(prefixFor(row.natural), row));
        if (row.cross) s += step(probeSend("x", row));
        s += "\t^self after: h of: rs!\n";
        all += "\th := (h * 7 + self run" + n + ") \\\\ 1000003.\n";
    }
    s += all + "\t^h + 100000000! !\n";
    return s;
}

// A run's status, or -1 when the engine did not finish.
int64_t statusOf(const std::string& source, const std::string& selector, const std::string& options) {
    DWORD status = 0;
    std::string output;
    if (!runProgram(source, "Same", selector, &status, &output, options)) return -1;
    return status;
}

bool isFingerprint(int64_t status) { return status >= 100000000 && status < 100000000 + 1000003; }

// Runs `all` with inline primitives on and off (under the options given); when the two differ, or
// either is no fingerprint, each row is run alone to name the primitives whose forms disagree.
void expectSameStatus(const std::string& options) {
    std::string source = sameSource();
    int64_t inlined = statusOf(source, "all", options);
    int64_t native = statusOf(source, "all", options + "-o 0x10 ");
    EXPECT_TRUE(isFingerprint(native)) << options << "native status " << native;
    EXPECT_EQ(inlined, native) << options;
    if (inlined == native && isFingerprint(native)) return;
    for (const PrimRow& row : kRows) {
        std::string selector = "run" + std::to_string(row.number);
        int64_t i = statusOf(source, selector, options), n = statusOf(source, selector, options + "-o 0x10 ");
        EXPECT_TRUE(i == n && isFingerprint(n)) << "primitive " << row.number << ": inline " << i << ", native " << n;
    }
}

TEST(InlinePrimSameRuns, EveryInlinePrimitiveAnswersAndFailsAsItsNativeForm) { expectSameStatus(""); }

// With the IEEE flag set the Float and Double reads at a byte index have inline code too.
TEST(InlinePrimSameRuns, TheSameWithTheIeeeFlagSet) { expectSameStatus("-ieeefp "); }

}  // namespace
