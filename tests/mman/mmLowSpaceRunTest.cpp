// The kernel's low-space handler: programs whose live data outgrow the start-up OldSpace run to their answers with default options.
#include <gtest/gtest.h>

#include "mman/mmListChurn.h"
#include "mman/mmScavenge.h"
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

namespace {

// Objects far larger than new space and the start-up OldSpace, each in a run of its own with the
// default options: OldSpace grows for them (LargeSpace is too small for any of them).
const char* const kLargeObjectSource = R"ST(Object subclass: #LargeObjects
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!LargeObjects class methodsFor: 't'!
array300k
	^(Array new: 300000) size // 1000!
bytes10m
	^(ByteArray new: 10000000) size // 1000000!
array200mb
	| a |
	a := Array new: 50000000.
	a at: 50000000 put: 7.
	^(a at: 50000000) + (a size // 1000000)!
bytes200mb
	| b |
	b := ByteArray new: 200000000.
	b at: 200000000 put: 7.
	^(b at: 200000000) + (b size // 1000000)!
dictionary
	| d |
	d := Dictionary new.
	1 to: 200000 do: [:i | d at: i put: i].
	^(d at: 200000) // 1000! !
)ST";

}  // namespace

TEST(LowSpaceRun, ObjectsOfHundredsOfMegabytesAreMadeWithDefaultOptions) {
    expectPrograms(kLargeObjectSource, "LargeObjects",
                   {{"array300k", 300}, {"bytes10m", 10}, {"array200mb", 57}, {"bytes200mb", 207}, {"dictionary", 200}});
}

namespace {

// Programs that never stop taking memory, and one that asks for more than its own heap limit.
const char* const kRunawaySource = R"ST(Object subclass: #Runaway
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Runaway class methodsFor: 't'!
deeper: n
	^(self deeper: n + 1) + 1!
recursion
	^self deeper: 0!
smallObjects
	| list |
	list := nil.
	[true] whileTrue: [list := Array with: list with: (Array new: 10)]!
keep: aBlock
	| kept |
	kept := OrderedCollection new.
	[true] whileTrue: [kept add: aBlock value]!
smallObjectsKept
	"Kept in one OrderedCollection, whose array grows large in OldSpace."
	^self keep: [Array new: 10]!
byteArrays100k
	^self keep: [ByteArray new: 100000]!
arrays4mb
	^self keep: [Array new: 1000000]!
byteArrays10m
	^self keep: [ByteArray new: 10000000]!
ownLimit
	Smalltalk heapLimit: 67108864.
	^self smallObjects!
beyondOwnLimit
	Smalltalk heapLimit: 67108864.
	^(Array new: 50000000) size!
nearOwnLimit
	"Some 20 MB live, then a limit that leaves OldSpace less room than the reserve that live data
	needs, though more than the least reserve."
	| keep |
	keep := OrderedCollection new.
	1 to: 400000 do: [:i | keep add: (Array new: 10)].
	Smalltalk heapLimit: SpaceStatistics current oldSpaceBytes + Smalltalk leastReserve + 262144.
	[true] whileTrue: [keep add: (Array new: 10)]! !
)ST";

struct RunawayCase {
    const char* selector;
    const char* report;   // a line of the report on standard error
};

}  // namespace

// Each ends with the memory report within seconds, where OldSpace used to grow a segment at a time
// to 1.5 GB over minutes: the kernel's (exit status 240), or the engine's own "Out of memory." when a
// scavenge finds no room first at the heap limit. A program's own heap limit is kept, and an object
// it cannot have is named with its size; a limit that refuses the growth OldSpace needs is named
// as the cause, however close OldSpace already is to it.
TEST(LowSpaceRun, RunawayProgramsEndWithTheMemoryReport) {
    const RunawayCase cases[] = {
        {"recursion", "Error: Out of memory: the heap has reached its limit of 1073741824 bytes"},
        {"smallObjects", "Error: Out of memory: the heap has reached its limit of 1073741824 bytes"},
        {"smallObjectsKept", "Out of memory"},
        {"byteArrays100k", "Out of memory"},
        {"arrays4mb", "memory"},
        {"byteArrays10m", "memory"},
        {"ownLimit", "Error: Out of memory: the heap has reached its limit of 67108864 bytes"},
        {"beyondOwnLimit", "Error: Array class: not enough memory for an object of 200000000 bytes"},
        {"nearOwnLimit", "Error: Out of memory: the heap has reached its limit of "},
    };
    for (const RunawayCase& c : cases) {
        DWORD status = 0;
        std::string output;
        if (!runProgram(kRunawaySource, "Runaway", c.selector, &status, &output)) continue;
        EXPECT_TRUE(status == 240u || status == scavengeOutOfMemoryFlags) << c.selector << " " << status << "\n" << output;
        EXPECT_NE(output.find(c.report), std::string::npos) << c.selector << "\n" << output;
    }
}
