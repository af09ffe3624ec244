// Benchmark of the kernel's hashed collections, run by hand:
//   wine build/tests/test_imagebuilder.exe --gtest_also_run_disabled_tests --gtest_filter='HashedBench.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/runProgram.h"

namespace {

// Each kind of key: 100,000 keys (20,000 Arrays that differ only in their eleventh element) made
// first, then added to a Dictionary and the first half removed; prints the time of the adds and
// removals in ms. The answer is 0 when every Dictionary held what it should.
const char* const kHashedBenchSource = R"ST(Object subclass: #HashedBench
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Bench'!
!HashedBench class methodsFor: 'timing'!
time: label keys: keys
	"Adds every key of the Array keys, removes the first half, prints the time in ms after label
	and answers whether the Dictionary then holds the second half and nothing else."
	| d t half |
	half := keys size // 2.
	t := Delay microsecondClock.
	d := Dictionary new.
	keys doWithIndex: [:k :i | d at: k put: i].
	1 to: half do: [:i | d removeKey: (keys at: i)].
	t := Delay microsecondClock - t.
	Transcript show: label; show: ': '; print: keys size; show: ' added, '; print: half; show: ' removed '; print: t // 1000;
		show: ' ms'; cr.
	d size = (keys size - half) ifFalse: [^false].
	(half + 1 to: keys size) do: [:i | (d at: (keys at: i) ifAbsent: [0]) = i ifFalse: [^false]].
	^(1 to: half) allSatisfy: [:i | (d includesKey: (keys at: i)) not]!
run
	| n ok |
	n := 100000.
	ok := self time: 'SmallInteger' keys: (1 to: n) asArray.
	ok := (self time: 'LargeInteger' keys: ((1 to: n) collect: [:i | i bitShift: 32])) & ok.
	ok := (self time: 'Point (grid 1000 wide)' keys: ((0 to: n - 1) collect: [:i | (i \\ 1000) @ (i // 1000)])) & ok.
	ok := (self time: 'String' keys: ((1 to: n) collect: [:i | 'key' , i printString])) & ok.
	ok := (self time: 'Symbol' keys: BenchSymbols) & ok.
	ok := (self time: 'ByteArray' keys: ((1 to: n) collect: [:i | (ByteArray new: 4) unsignedLongAt: 0 put: i; yourself])) & ok.
	ok := (self time: 'Array (pairs of a grid 1000 wide)' keys: ((0 to: n - 1) collect: [:i | {i \\ 1000. i // 1000}])) & ok.
	ok := (self time: 'Array (10 zeros, then 1 to 20000)' keys: ((1 to: 20000) collect: [:i | (Array new: 10 withAll: 0) , (Array with: i)])) & ok.
	^ok ifTrue: [0] ifFalse: [1]! !
)ST";

// Plants the 100,000 Symbols #key1 .. #key100000 as the global BenchSymbols (a program cannot make
// Symbols of its own).
bool plantSymbols(void*, std::string*) {
    std::vector<IbOop> symbols;
    for (int i = 1; i <= 100000; ++i) symbols.push_back(ibSymbol("key" + std::to_string(i)));
    ibSetGlobal("BenchSymbols", ibArray(symbols));
    return true;
}

}  // namespace

// Adds and removals of each kind of key: the time of each.
TEST(HashedBench, DISABLED_AddsAndRemovals) {
    IbImageSpec plan = programPlan(kHashedBenchSource, "HashedBench", "run");
    plan.addObjects = plantSymbols;
    DWORD status = 1;
    std::string output;
    ASSERT_TRUE(runPlan(plan, "HashedBench", &status, &output));
    std::printf("%s", output.c_str());
    EXPECT_EQ(status, 0u) << output;
}
