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
// dozen cycles while each cycle took new chunks for its marker stacks), with the engine's sizes and
// with the builder's (whose headroom the handler counted as live data and kept twice over, so that
// OldSpace grew by the size of new space and the stack zone several times).
TEST(LowSpaceRun, TenuredGarbageIsCollectedSoOldSpaceStaysBounded) {
    for (const IbMemoryPolicy* policy : {&ibEngineDefaultPolicy, &ibBuilderPolicy})
        expectPrograms(kListChurnSource, "ListChurn", {{"bounded", 0}}, "", *policy);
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
	^[self deeper: 0] ensure: [Transcript show: 'ensure ran'; cr]!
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
    DWORD status;
    const char* output;   // everything the engine prints; '#' stands for a run of digits
    const IbMemoryPolicy* policy = &ibEngineDefaultPolicy;   // the image's memory policy
};

// True when text is pattern with each '#' standing for one or more digits.
bool matchesReport(const std::string& text, const char* pattern) {
    size_t t = 0;
    for (const char* p = pattern; *p; p++) {
        if (*p != '#') {
            if (t >= text.size() || text[t] != *p) return false;
            t++;
            continue;
        }
        size_t digits = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9') t++;
        if (t == digits) return false;
    }
    return t == text.size();
}

// The engine's own report when a scavenge finds no room, printed by the reporter and by the
// console run in place of its message box.
#define SCAVENGE_OUT_OF_MEMORY "Quorbin(R) 7.2a Jun 23 2004 src/mman/mmScavenge.cpp #\nOut of memory. \n"
// One of the twenty innermost frames that the recursion's report lists.
#define DEEPER "  Runaway class>>deeper:\n"
// The kernel's report of an object the heap cannot hold, made by new: in the block that keep: runs.
#define NO_ROOM_IN_KEEP(cls, bytes, selector)                                                          \
    "Error: " cls " class: not enough memory for an object of " bytes " bytes\n"                        \
    "  " cls " class(Behavior)>>basicNew:\n  " cls " class(Behavior)>>new:\n  [] in Runaway class\n" \
    "  Runaway class>>keep:\n  Runaway class>>" selector "\n"                                          \
    "  [] in UndefinedObject\n  Smalltalk class>>runWatchingMemory:\n  UndefinedObject>>doIt\n"

}  // namespace

// With the engine's default sizes (the recursion with the builder's, which its images carry), each
// ends with the memory report within seconds, without OldSpace growing a segment at a time towards
// the address space's end. Small objects reach the heap limit in the kernel's handler (exit status
// 240), and a recursion is named as a stack overflow with its depth and innermost frames, after
// which the ensure: block below its millions of frames runs; objects of 100 KB, made in new space,
// are tenured until a scavenge finds no room for the next survivors even after compacting OldSpace,
// and the engine ends with its own "Out of memory."; objects of megabytes, and one beyond the
// program's own limit, are refused by name with their size. A program's own heap limit is kept,
// and a limit that refuses the growth OldSpace needs is named as the cause, however close OldSpace
// already is to it.
TEST(LowSpaceRun, RunawayProgramsEndWithTheMemoryReport) {
    const RunawayCase cases[] = {
        {"recursion", 240,
         "Error: Stack overflow: a process is # frames deep (Out of memory: the heap has reached its limit of "
         "1073741824 bytes)\n" DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER
         DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER DEEPER "  ...\nensure ran\n",
         &ibBuilderPolicy},
        {"smallObjects", 240, "Error: Out of memory: the heap has reached its limit of 1073741824 bytes\n"},
        {"smallObjectsKept", 240, "Error: Out of memory: the heap has reached its limit of 1073741824 bytes\n"},
        {"byteArrays100k", scavengeOutOfMemoryFlags, SCAVENGE_OUT_OF_MEMORY SCAVENGE_OUT_OF_MEMORY},
        {"arrays4mb", 240, NO_ROOM_IN_KEEP("Array", "4000000", "arrays4mb")},
        {"byteArrays10m", 240, NO_ROOM_IN_KEEP("ByteArray", "10000000", "byteArrays10m")},
        {"ownLimit", 240, "Error: Out of memory: the heap has reached its limit of 67108864 bytes\n"},
        {"beyondOwnLimit", 240,
         "Error: Array class: not enough memory for an object of 200000000 bytes\n"
         "  Array class(Behavior)>>basicNew:\n  Array class(Behavior)>>new:\n  Runaway class>>beyondOwnLimit\n"
         "  [] in UndefinedObject\n  Smalltalk class>>runWatchingMemory:\n  UndefinedObject>>doIt\n"},
        // The limit is what OldSpace held then, plus the least reserve and 256 KB.
        {"nearOwnLimit", 240, "Error: Out of memory: the heap has reached its limit of # bytes\n"},
    };
    for (const RunawayCase& c : cases) {
        DWORD status = 0;
        std::string output;
        if (!runProgram(kRunawaySource, "Runaway", c.selector, &status, &output, "", *c.policy)) continue;
        EXPECT_EQ(status, c.status) << c.selector << "\n" << output;
        EXPECT_TRUE(matchesReport(output, c.output)) << c.selector << "\n" << ::testing::PrintToString(output);
    }
}
