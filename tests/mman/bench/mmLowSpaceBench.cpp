// Benchmarks of the kernel's memory policy, run by hand:
//   wine build/tests/test_mman.exe --gtest_also_run_disabled_tests --gtest_filter='LowSpaceBench.*'
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "mman/mmListChurn.h"
#include "support/runProgram.h"

namespace {

// The answer of one run of a ListChurn selector, and its wall time in ms.
DWORD churnRun(const char* selector, double* ms) {
    DWORD status = 0;
    std::string output;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(runProgram(kListChurnSource, "ListChurn", selector, &status, &output)) << output;
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return status;
}

}  // namespace

// 20,000 lists of 1000 nodes, 64 of them live at a time (1250 KB): OldSpace at start and at its
// peak, the bound (start + 3 x live) and the longest round of 1000 allocations.
TEST(LowSpaceBench, DISABLED_TenuredListChurn) {
    double ms = 0;
    DWORD start = churnRun("benchStart", &ms);
    DWORD peak = churnRun("benchPeak", &ms);
    DWORD pause = churnRun("benchPause", &ms);
    std::printf("live 1250 KB   OldSpace at start %lu KB   peak %lu KB   bound %lu KB   longest round %.1f ms   run %.0f ms\n",
                static_cast<unsigned long>(start), static_cast<unsigned long>(peak),
                static_cast<unsigned long>(start + 3 * 1250), pause / 1000.0, ms);
}

namespace {

// A live set that grows to 500 MB while the program also makes data that dies after tenuring.
const char* const kGrowingLiveSource = R"ST(Object subclass: #GrowingLive
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object variableSubclass: #GrowStatistics
	instanceVariableNames: 'a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33 a34 a35 a36 a37 a38 a39 a40 a41 a42 a43 a44 a45 a46 a47 a48 a49 a50 a51 a52 a53 a54 a55 a56 a57 a58 a59 a60'
	classVariableNames: ''
	package: 'T'!
!GrowStatistics methodsFor: 'reading'!
oldBytes
	^a40!
cycles
	^a45! !
!GrowStatistics class methodsFor: 'reading'!
now: aBoolean
	<primitive: 326>
	^self primitiveFailed! !
!GrowingLive class methodsFor: 'growing'!
microseconds
	<primitive: 351>
	^0!
oldBytes
	^(GrowStatistics now: false) oldBytes!
roundBytes
	"The bytes one round keeps for good: an Array of 500 slots and 500 Arrays of 20 slots, with their headers."
	^2012 + (500 * 92)!
grow: liveBytes
	"Each round makes 1000 Arrays of 20 slots: it keeps 500 for good and 500 until 64 rounds later,
	until liveBytes are kept for good. Answers the peak OldSpace and the live data in MB, the longest
	round and the whole run in ms, and the cycles the incremental collector completed."
	| rounds keep kept peak worst last now t0 ring |
	rounds := liveBytes // self roundBytes.
	keep := Array new: rounds.
	ring := Array new: 64.
	peak := self oldBytes.
	worst := 0.
	t0 := last := self microseconds.
	1 to: rounds do: [:r |
		kept := Array new: 500.
		1 to: 500 do: [:i | kept at: i put: (Array new: 20)].
		keep at: r put: kept.
		kept := Array new: 500.
		1 to: 500 do: [:i | kept at: i put: (Array new: 20)].
		ring at: r \\ 64 + 1 put: kept.
		r \\ 16 = 0 ifTrue: [peak := peak max: self oldBytes].
		now := self microseconds.
		now - last > worst ifTrue: [worst := now - last].
		last := now].
	peak := peak max: self oldBytes.
	^Array with: peak // 1048576 with: rounds * self roundBytes // 1048576 with: worst // 1000 with: (now - t0) // 1000 with: (GrowStatistics now: false) cycles!
report
	"One line: live and peak OldSpace in MB, the longest round and the whole run in ms, the collection cycles."
	| r |
	r := self grow: 500 * 1048576.
	Transcript show: 'live '; print: (r at: 2); show: ' MB   peak OldSpace '; print: (r at: 1);
		show: ' MB   longest round '; print: (r at: 3); show: ' ms   run '; print: (r at: 4);
		show: ' ms   cycles '; print: (r at: 5); cr.
	^0! !
)ST";

}  // namespace

// Peak OldSpace against live data, and the longest round of 1000 allocations, while the live data
// grow to 500 MB with the default options.
TEST(LowSpaceBench, DISABLED_GrowingLiveSet) {
    DWORD status = 0;
    std::string output;
    EXPECT_TRUE(runProgram(kGrowingLiveSource, "GrowingLive", "report", &status, &output)) << output;
    EXPECT_EQ(status, 0u) << output;
    std::printf("%s", output.c_str());
}
