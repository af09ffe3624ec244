// The kernel's low-space handler: programs whose live data outgrow the start-up OldSpace run to their answers with default options.
#include <gtest/gtest.h>

#include "mman/mmListChurn.h"
#include "support/runProgram.h"

namespace {

// 100,000 Arrays of 500 slots (about 200 MB kept alive at once), and a recursion 1,000,000 sends
// deep whose frames overflow the stack zone into heap contexts.
const char* const kLowSpaceSource = R"ST(Object subclass: #LowSpaceRun
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!LowSpaceRun class methodsFor: 't'!
live
	| keep sum |
	keep := Array new: 100000.
	1 to: 100000 do: [:i | keep at: i put: ((Array new: 500) at: 1 put: i; yourself)].
	sum := 0.
	keep do: [:a | sum := sum + (a at: 1)].
	^sum = 5000050000 ifTrue: [(keep at: 100000) size // 100] ifFalse: [0]!
deep: n
	^n = 0 ifTrue: [0] ifFalse: [(self deep: n - 1) + 1]!
recurse
	^(self deep: 1000000) // 100000! !
)ST";

}  // namespace

TEST(LowSpaceRun, LiveDataAndDeepRecursionGrowOldSpaceWithDefaultOptions) {
    expectPrograms(kLowSpaceSource, "LowSpaceRun", {{"live", 5}, {"recurse", 10}});
}

// Lists that die after they were tenured are collected by the incremental collector the handler
// runs: over 12,000 lists OldSpace stays below its start-up size plus three times the live data
// (it grew without bound when the handler only grew OldSpace, and crept by a segment every few
// dozen cycles while each cycle took new chunks for its marker stacks).
TEST(LowSpaceRun, TenuredGarbageIsCollectedSoOldSpaceStaysBounded) {
    expectPrograms(kListChurnSource, "ListChurn", {{"bounded", 0}});
}
