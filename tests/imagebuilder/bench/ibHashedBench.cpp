// Benchmark of the kernel's hashed collections, run by hand:
//   wine build/tests/test_imagebuilder.exe --gtest_also_run_disabled_tests --gtest_filter='HashedBench.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/runProgram.h"

namespace {

// Each case fills a collection and checks it, and prints its time in ms; the answer is 0 when
// every collection held what it should.
const char* const kHashedBenchSource = R"ST(Object subclass: #HashedBench
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Bench'!
!HashedBench class methodsFor: 'timing'!
time: label of: aBlock
	"Runs aBlock, prints its time in ms after label and answers its value."
	| t answer |
	t := Delay microsecondClock.
	answer := aBlock value.
	Transcript show: label; show: ' '; print: Delay microsecondClock - t // 1000; show: ' ms'; cr.
	^answer!
sequentialKeys
	"100,000 SmallInteger keys added, the first 50,000 removed."
	| d |
	d := Dictionary new.
	1 to: 100000 do: [:i | d at: i put: i].
	1 to: 50000 do: [:i | d removeKey: i].
	^d size = 50000 and: [(d at: 50001) = 50001 and: [(d includesKey: 50000) not]]!
gridPoints
	"100,000 Points of a grid 1000 wide: x + y takes only 1099 values."
	| s |
	s := Set new.
	0 to: 99999 do: [:i | s add: (i \\ 1000) @ (i // 1000)].
	^s size = 100000 and: [s includes: 999 @ 99]!
byteArrays
	"100,000 distinct ByteArrays of 4 bytes."
	| s |
	s := Set new.
	1 to: 100000 do: [:i | s add: ((ByteArray new: 4) unsignedLongAt: 0 put: i; yourself)].
	^s size = 100000 and: [s includes: ((ByteArray new: 4) unsignedLongAt: 0 put: 77777; yourself)]!
run
	| ok |
	ok := self time: 'Dictionary: 100000 sequential keys added, 50000 removed' of: [self sequentialKeys].
	ok := (self time: 'Set: 100000 grid Points' of: [self gridPoints]) & ok.
	ok := (self time: 'Set: 100000 distinct ByteArrays' of: [self byteArrays]) & ok.
	^ok ifTrue: [0] ifFalse: [1]! !
)ST";

}  // namespace

// Adds and removals of sequential keys, a grid of Points and distinct ByteArrays: the time of each.
TEST(HashedBench, DISABLED_AddsAndRemovals) {
    DWORD status = 1;
    std::string output;
    ASSERT_TRUE(runProgram(kHashedBenchSource, "HashedBench", "run", &status, &output));
    std::printf("%s", output.c_str());
    EXPECT_EQ(status, 0u) << output;
}
