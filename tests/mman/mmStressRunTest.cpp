// The collector stress mode (option bit 0x80000000): programs that allocate, keep, become and collect answer as without it.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Allocation in every size class, objects kept across many forced scavenges, a one-way and a
// two-way become, and a global collection, each answering a checked value.
const char* const kStressSource = R"ST(Object subclass: #StressRun
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Object methodsFor: 'stress'!
stressBecome: x
	<primitive: 72 error: ec>
	^ec!
stressBecomeForward: x
	<primitive: 108 error: ec>
	^ec! !
!StressRun class methodsFor: 't'!
collect
	<primitive: 138>
	^self primitiveFailed!
churn
	| keep sum |
	keep := Array new: 500.
	1 to: 50000 do: [:i | keep at: i \\ 500 + 1 put: (Array with: i with: (ByteArray new: i \\ 40))].
	sum := 0.
	keep do: [:a | sum := sum + (a at: 1)].
	^sum \\ 1000!
bigAndSmall
	| big small |
	big := ByteArray new: 300000.
	big at: 300000 put: 9.
	small := OrderedCollection new.
	1 to: 3000 do: [:i | small add: i printString].
	^(big at: 300000) + (small size // 1000)!
becomes
	| a b c |
	a := Array with: 1 with: 2.
	b := Array with: 3.
	c := Array with: a with: b.
	a stressBecome: b.
	1 to: 2000 do: [:i | Array new: 10].
	^((c at: 1) at: 1) * 10 + (c at: 2) size!
forwards
	| a b c |
	a := Array with: 5.
	b := Array with: 6 with: 7.
	c := Array with: a with: a.
	a stressBecomeForward: b.
	1 to: 2000 do: [:i | Array new: 10].
	^(c at: 1) == (c at: 2) ifTrue: [((c at: 1) at: 2)] ifFalse: [0]!
collects
	| keep |
	keep := (1 to: 2000) collect: [:i | Array with: i].
	self collect.
	1 to: 5000 do: [:i | Array new: 4].
	self collect.
	^(keep inject: 0 into: [:s :a | s + (a at: 1)]) \\ 1000!
runaway
	"Small objects kept without end, up to a heap limit of 256 MB."
	| list |
	Smalltalk heapLimit: 268435456.
	list := nil.
	[true] whileTrue: [list := Array with: list with: (Array new: 10)]! !
)ST";

}  // namespace

// Every program gives its answer with the stress mode on (a damaged heap would end in the
// "Heap damaged after" report).
TEST(StressRun, ProgramsAnswerUnderForcedScavengesAndHeapChecks) {
    expectPrograms(kStressSource, "StressRun",
                   {{"churn", 250}, {"bigAndSmall", 12}, {"becomes", 32}, {"forwards", 7}, {"collects", 0}}, "-o 31s ");
}

// A program that keeps taking memory reaches its heap limit within seconds: the checks that walk
// every object take a bounded share of the run once the heap is large (each scavenge walked all of
// it, so that 256 MB took minutes), and the checks that do run find the heap sound.
TEST(StressRun, ARunawayProgramReachesItsHeapLimitWithTheMemoryReport) {
    DWORD status = 0;
    std::string output;
    if (!runProgram(kStressSource, "StressRun", "runaway", &status, &output, "-o 31s ")) return;
    EXPECT_EQ(status, 240u) << output;
    EXPECT_NE(output.find("Out of memory: the heap has reached its limit of 268435456 bytes"), std::string::npos) << output;
}
