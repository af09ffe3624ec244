// The kernel's policies end to end: the mutex that any block end releases, large objects and their memory report, the heap limit's checks, the name service as a first socket call.
#include <gtest/gtest.h>

#include <string>

#include "support/runProgram.h"

namespace {

// Every program answers its exit status; a number below 10 names the step that went wrong.
const char* const kPolicySource = R"ST(Object subclass: #Policy
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Policy class methodsFor: 'helpers'!
leave: aMutex
	"Returns out of the critical block."
	aMutex critical: [#(1 2 3) do: [:e | e = 2 ifTrue: [^e]]].
	^0!
leave: aMutex forking: aBlock
	"Forks aBlock, lets it run until it waits for the mutex, and returns out of the critical block."
	aMutex critical: [aBlock fork. Processor yield. ^2].
	^0!
made: aClass size: n
	"Makes the instance, stores into its last element and answers its size in MB."
	| o |
	o := aClass new: n.
	o at: n put: 7.
	(o at: n) = 7 ifFalse: [^1].
	^o size // 1048576! !
!Policy class methodsFor: 'programs'!
criticalReturn
	"The mutex is released at the block's end and by a return out of it."
	| m |
	m := Semaphore forMutualExclusion.
	(m critical: [3]) = 3 ifFalse: [^1].
	m excessSignals = 1 ifFalse: [^2].
	(self leave: m) = 2 ifFalse: [^3].
	m excessSignals = 1 ifFalse: [^4].
	^m critical: [17]!
criticalReturnWakesWaiter
	"A process waiting for the mutex gets it when the holder returns out of its critical block."
	| m got |
	m := Semaphore forMutualExclusion.
	got := false.
	(self leave: m forking: [m critical: [got := true]]) = 2 ifFalse: [^1].
	got ifTrue: [^2].
	Processor yield.
	got ifFalse: [^3].
	^m excessSignals = 1 ifTrue: [18] ifFalse: [4]!
bytes300mb
	^self made: ByteArray size: 314572800!
bytesLargest
	"The largest object the primitive makes: 16r10000000 elements."
	^self made: ByteArray size: 268435456!
bytes2gb
	^(ByteArray new: 2000000000) size!
stringNearMaxVal
	^(String new: 1073741823) size!
bytesBasicNew1gb
	^(ByteArray basicNew: 1073741824) size!
array1200mb
	^(Array new: 300000000) size!
arrayAtMaxVal
	^(Array new: 536870911) size!
bytesBeyondOwnLimit
	Smalltalk heapLimit: 67108864.
	^(ByteArray new: 200000000) size!
heapLimitBelowFloor
	Smalltalk heapLimit: 1000.
	^19!
heapLimitBelowUse
	| keep |
	keep := OrderedCollection new.
	40 timesRepeat: [keep add: (ByteArray new: 1048576)].
	Smalltalk heapLimit: 20000000.
	^keep size!
heapLimitNotANumber
	Smalltalk heapLimit: '1 GB'.
	^20!
hostAddressFirst
	^(Socket hostAddressOf: 'localhost') = #[127 0 0 1] ifTrue: [21] ifFalse: [1]!
reserveLeavesHeadroomOut
	"The bytes in use leave out the headroom OldSpace keeps for a scavenge's tenuring (eden, a
	survivor space and the stack zone: 10 MB), so that neither the collection share nor the reserve
	grows with it, and the handler's start leaves OldSpace its start-up segments."
	| s |
	s := SpaceStatistics current.
	s headroomBytes > 10000000 ifFalse: [^1].
	s bytesInUse + s headroomBytes <= s oldSpaceBytes ifFalse: [^2].
	s bytesInUse < 4194304 ifFalse: [^3].
	s oldSpaceBytes < (4194304 + s headroomBytes) ifFalse: [^4].
	^22! !
)ST";

struct PolicyCase {
    const char* selector;
    DWORD status;
    const char* output;   // a part of what it prints on standard output or error, or nothing
    bool withoutDisplay;  // run by an engine without an X display
    bool heavy;           // takes hundreds of MB: runs only in the HeapMemory test
    const IbMemoryPolicy* policy = nullptr;   // the image's memory policy; none: programPolicy()
};

// A return out of critical: gives the mutex back and wakes its waiter; byte objects above 256 MB
// (the primitive's range) end in the memory report, which names the size and the largest
// object's, not in "primitive failed"; a heap limit below any use, or no number at all, is refused
// with a text that says which; the name service starts the sockets itself, and without a display
// it gives the report `Socket tcp` gives; with the builder's sizes the data in use leave out the
// headroom a scavenge's tenuring keeps (they counted it, so OldSpace grew by it several times).
const PolicyCase kCases[] = {
    {"criticalReturn", 17, "", false, false},
    {"criticalReturnWakesWaiter", 18, "", false, false},
    {"bytesLargest", 256, "", false, true},
    {"bytes300mb", 240, "Error: ByteArray class: an object of 314572800 bytes is larger than the largest object, 268435456 bytes", false, false},
    {"bytes2gb", 240, "Error: ByteArray class: an object of 2000000000 bytes is larger than the largest object, 268435456 bytes", false, false},
    {"stringNearMaxVal", 240, "Error: String class: an object of 1073741823 bytes is larger than the largest object, 268435456 bytes", false, false},
    {"bytesBasicNew1gb", 240, "Error: ByteArray class: an object of 1073741824 bytes is larger than the largest object, 268435456 bytes", false, false},
    {"array1200mb", 240, "Error: Array class: an object of 1200000000 bytes is larger than the largest object, 536870911 bytes", false, false},
    {"arrayAtMaxVal", 240, "Error: Array class: an object of 2147483644 bytes is larger than the largest object, 536870911 bytes", false, false},
    {"bytesBeyondOwnLimit", 240, "Error: ByteArray class: not enough memory for an object of 200000000 bytes", false, false},
    {"heapLimitBelowFloor", 255, "heap limit of 1000 bytes is below the 16 MB floor", false, false},
    {"heapLimitBelowUse", 255, "heap limit of 20000000 bytes is below the ", false, false},
    {"heapLimitNotANumber", 255, "heap limit '1 GB' is not an integer number of bytes", false, false},
    {"hostAddressFirst", 21, "", false, false},
    {"hostAddressFirst", 255, "sockets cannot start: the socket window could not be created", true, false},
    {"reserveLeavesHeadroomOut", 22, "", false, false, &ibBuilderPolicy},
};

// Builds the program into an image of its own and runs each case of the table of the given weight.
void runCases(bool heavy) {
    for (const PolicyCase& c : kCases) {
        if (c.heavy != heavy) continue;
        std::string name = std::string("Policy_") + c.selector;
        std::string image = name + "_" + std::to_string(GetCurrentProcessId()) + ".im";
        std::string error;
        IbImageSpec plan = programPlan(kPolicySource, "Policy", c.selector);
        if (c.policy) plan.memoryPolicy = *c.policy;
        ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
        DWORD status = 0;
        std::string output;
        bool ran = c.withoutDisplay ? runConsoleEngineWithoutDisplay(quoteWord(image), &status, &output)
                                    : runConsoleEngine(quoteWord(image), &status, &output);
        DeleteFileA(image.c_str());
        if (!ran) {
            ADD_FAILURE() << c.selector << ": the engine did not finish";
            continue;
        }
        EXPECT_EQ(status, c.status) << c.selector << "\n" << output;
        EXPECT_NE(withoutCarriageReturns(output).find(c.output), std::string::npos) << c.selector << "\n" << output;
    }
}

}  // namespace

TEST(KernelPolicyRun, ProgramsEndWithTheirStatusAndReport) { runCases(false); }

// The programs that take hundreds of MB, one at a time beside other such tests (the heapmemory lock).
TEST(KernelPolicyRunHeapMemory, TheLargestByteObjectIsMade) { runCases(true); }
