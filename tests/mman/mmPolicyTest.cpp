// Memory resources in memory: free-space accounting, the low-space warning, the policy words, the statistics record.
#include "mmScavengeKit.h"

#include <cstring>
#include <vector>

#include "mman/mmFixedSpace.h"
#include "mman/mmImageHeader.h"
#include "mman/mmPolicy.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"

using namespace scavkit;

namespace {

// Semaphores passed to the signal hook, in order. The hook is a lambda without captures, so it can
// reach only a variable with static lifetime.
std::vector<oop> signalled;

// Runs each test on a fresh heap with the low-space warning off, no headroom and a hook that
// records signals instead of waking processes. The settings are globals, so SetUp and TearDown
// reset them to keep one test from arming the warning in the next. Tests call the primitives
// directly and compare the results with the globals behind them.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap(40000));
        // With -1 no system slot has been chosen yet; the argument test relies on this to show
        // that failed calls pick none.
        lowSpaceSemaphoreIndex = -1;
        lowSpaceThreshold = 0;
        oldSpaceHeadroom = 0;
        signalled.clear();
        memSignalSemaphoreHook = [](oop s) { signalled.push_back(s); };
    }
    void TearDown() override {
        memSignalSemaphoreHook = nullptr;
        lowSpaceThreshold = 0;
        EXPECT_EQ(heapFault(), "");
    }
    // Copies the bit pattern of a 4-byte float into the body; memcpy avoids reading one type
    // through a pointer to another.
    static oop newFloat(float f) {
        ObjectHeader* h = allocInEden(sysOop(floatClassOopX), 4, flagsBytes, 0);
        std::memcpy(objBody(h), &f, 4);
        return oopOf(h);
    }
    static float floatAt(oop a, uint32_t i) {
        float f;
        std::memcpy(&f, objBody(hdr(slot(a, i))), 4);
        return f;
    }
    // Counts and byte sizes may exceed the SmallInteger range and then arrive as large positive
    // integers, so both forms are accepted. Any other element fails the test.
    static uint32_t intAt(oop a, uint32_t i) {
        oop v = slot(a, i);
        if (isSmallInteger(v)) return static_cast<uint32_t>(smallIntegerValue(v));
        uint32_t u = 0;
        EXPECT_TRUE(largePositiveToUnsigned32(v, &u));
        return u;
    }
};

// Free words with the gap above, at and below the headroom: the whole surplus counts for the
// available slots, a tenth of it (or of the shortfall) for the weighted count, never below 0.
TEST_F(PolicyTest, FreeSpaceAccountingAroundTheHeadroom) {
    std::vector<ObjectHeader*> dead;
    // The arrays are made first and freed afterwards, so that no later one takes the room of an
    // earlier one and the free lists end up with blocks.
    for (int i = 0; i < 20; i++) dead.push_back(oldArray(30 + i));
    for (ObjectHeader* h : dead) freeOldObject(h);
    uint32_t gap = totalGapWords(), free = freeWords;
    ASSERT_GT(free, 0u);
    // Surplus or shortfall is the gap minus the headroom. With gap + 100 the shortfall is 100, so
    // the slots lose 100 and the weighted count loses 10. With gap + free + 50 the slots stop at
    // 0, yet the weighted count loses just a tenth. With gap + 20 * free that tenth is twice the
    // free words, so both stop at 0.
    struct Case { uint32_t headroom, slots, weighted; } cases[] = {
        {0, free + gap, free + gap / 10},
        {gap, free, free},
        {gap + 100, free - 100, free - 10},
        {gap + free + 50, 0, free - (free + 50) / 10},
        {gap + 20 * free, 0, 0},
    };
    for (const Case& c : cases) {
        oldSpaceHeadroom = c.headroom;
        EXPECT_EQ(oldSpaceSlotsAvailable(), c.slots) << c.headroom;
        EXPECT_EQ(weightedFreeWords(), c.weighted) << c.headroom;
        // The available space is answered in bytes, four for each slot, whereas the weighted count
        // stays in words.
        EXPECT_EQ(primOldSpaceBytesAvailable(nil()).value, makeSmallInteger(4 * static_cast<int32_t>(c.slots)));
        EXPECT_EQ(primWeightedFreeWords(nil()).value, makeSmallInteger(static_cast<int32_t>(c.weighted)));
    }
    oldSpaceHeadroom = 0;
}

// The warning is requested by an allocation under the threshold, signalled once, and not again until
// the threshold is set anew; nil turns it off and leaves the slot as it was.
TEST_F(PolicyTest, LowSpaceIsSignalledOncePerArming) {
    oop sem = oopOf(allocOld(sysOop(semaphoreClassOopX), 12, flagsPointers, nil(), 1));
    // Asks for 4096 bytes more than gaps and free blocks hold together, so the next OldSpace
    // allocation is sure to find less than the threshold. The semaphore is allocated beforehand so
    // that it does not change this sum.
    uint32_t big = 4 * (totalGapWords() + freeWords) + 4096;
    ASSERT_EQ(primSetLowSpaceSemaphore(nil(), sem, makeSmallInteger(0), unsigned32ToOop(big)).value, nil());
    ASSERT_GE(lowSpaceSemaphoreIndex, 40);
    EXPECT_EQ(sysOop(static_cast<uint32_t>(lowSpaceSemaphoreIndex)), sem);
    uint32_t requests = memInterruptRequests[lowSpaceInterrupt];
    // The allocation merely counts an interrupt request; the semaphore is signalled in the
    // separate step below, which also sets the threshold to 0 and so disarms the warning.
    oldArray(4);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], requests + 1);
    signalLowSpace();
    EXPECT_EQ(signalled, std::vector<oop>{sem});
    EXPECT_EQ(lowSpaceThreshold, 0u);
    oldArray(4);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], requests + 1) << "disarmed until set again";
    int32_t slotIndex = lowSpaceSemaphoreIndex;
    primSetLowSpaceSemaphore(nil(), sem, makeSmallInteger(0), makeSmallInteger(100));
    EXPECT_EQ(lowSpaceSemaphoreIndex, slotIndex) << "the slot is kept";
    EXPECT_EQ(lowSpaceThreshold, 100u);
    // A nil semaphore overrides the threshold passed with it: 100 is given, yet 0 is stored.
    primSetLowSpaceSemaphore(nil(), nil(), makeSmallInteger(0), makeSmallInteger(100));
    EXPECT_EQ(lowSpaceThreshold, 0u);
    EXPECT_EQ(sysOop(static_cast<uint32_t>(slotIndex)), sem);
    // A small threshold with plenty of room requests nothing; nor does the first threshold once
    // OldSpace has grown by a segment that holds it.
    primSetLowSpaceSemaphore(nil(), sem, makeSmallInteger(0), makeSmallInteger(64));
    oldArray(4);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], requests + 1);
    // The threshold of big bytes equals big / 4 words, so the new segment covers it with 1000
    // words to spare.
    ASSERT_TRUE(growOldSpace(big / 4 + 1000));
    // Armed again with the threshold that set off the warning before, so only the added room can
    // explain why no request follows.
    primSetLowSpaceSemaphore(nil(), sem, makeSmallInteger(0), unsigned32ToOop(big));
    for (int i = 0; i < 3; i++) oldArray(4);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], requests + 1);
}

// Every bad argument of primitive 116 fails with code 3 and changes nothing.
TEST_F(PolicyTest, LowSpaceArgumentsAreChecked) {
    oop sem = oopOf(allocOld(sysOop(semaphoreClassOopX), 12, flagsPointers, nil(), 1));
    oop notSem = oopOf(oldArray(3));
    // Each row has one bad argument: the first two a wrong semaphore, the next two a negative or
    // non-integer n, the last two a negative or non-integer byte count.
    struct Case { oop s, n, bytes; } cases[] = {
        {notSem, makeSmallInteger(0), makeSmallInteger(10)},
        {makeSmallInteger(1), makeSmallInteger(0), makeSmallInteger(10)},
        {sem, makeSmallInteger(-1), makeSmallInteger(10)},
        {sem, nil(), makeSmallInteger(10)},
        {sem, makeSmallInteger(0), makeSmallInteger(-10)},
        {sem, makeSmallInteger(0), nil()},
    };
    for (const Case& c : cases) EXPECT_EQ(primSetLowSpaceSemaphore(nil(), c.s, c.n, c.bytes).failCode, 3);
    EXPECT_EQ(lowSpaceSemaphoreIndex, -1);
    EXPECT_EQ(lowSpaceThreshold, 0u);
    // The value 3758096384 does not fit a signed 32-bit integer, so the threshold has to be read
    // and kept as unsigned.
    EXPECT_EQ(primSetLowSpaceSemaphore(nil(), sem, makeSmallInteger(0), unsigned32ToOop(0xF0000000u)).failCode, primSucceeded);
    EXPECT_EQ(lowSpaceThreshold, 0xF0000000u);
}

// Elements map to words 0, 1, 2, 4, 5, 6, 3; nil leaves a word; 1000.0 is the largest factor; bad
// Arrays change nothing; the words read back as Floats in the same order.
TEST_F(PolicyTest, PolicyWordsSetAndRead) {
    // Words hold factors times 10000, so this sets all seven to 1.0 and gives the nil element
    // below a known value to preserve.
    for (uint32_t w = 0; w < 7; w++) setPolicyWord(w, 10000);
    oop all = primMemoryPolicy(nil()).value;
    for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(floatAt(all, i), 1.0f);
    EXPECT_TRUE(hdr(slot(all, 0))->flags & isImmutableBit);
    ObjectHeader* a = newArray(7);
    float factors[7] = {0.5f, 2.0f, 0.0f, 1000.0f, 3.0f, 0.25f, 7.0f};
    for (uint32_t i = 0; i < 7; i++) put(oopOf(a), i, i == 1 ? nil() : newFloat(factors[i]));
    ASSERT_EQ(primSetMemoryPolicy(nil(), oopOf(a)).failCode, primSucceeded);
    // Word 1 keeps 10000 because its element is nil. Word 3 takes the last element, 7.0, as 70000,
    // and elements 3 to 5 move up to words 4 to 6, so 1000.0 lands in word 4 as 10000000.
    uint32_t expected[7] = {5000, 10000, 0, 70000, 10000000, 30000, 2500};
    for (uint32_t w = 0; w < 7; w++) EXPECT_EQ(policyWord(w), expected[w]) << "word " << w;
    oop back = primMemoryPolicy(nil()).value;
    EXPECT_EQ(floatAt(back, 3), 1000.0f);
    EXPECT_EQ(floatAt(back, 6), 7.0f);
    ObjectHeader* six = newArray(6);
    for (uint32_t i = 0; i < 6; i++) put(oopOf(six), i, newFloat(1.0f));
    ASSERT_EQ(primSetMemoryPolicy(nil(), oopOf(six)).failCode, primSucceeded);
    EXPECT_EQ(policyWord(3), 70000u) << "a missing seventh element leaves word 3";
    // A factor above the limit, one below zero, an element that is no Float, and an Array that is
    // too short although its elements are valid.
    struct Bad { oop element; uint32_t size; } bad[] = {
        {newFloat(1000.5f), 7}, {newFloat(-0.5f), 7}, {makeSmallInteger(1), 7}, {newFloat(1.0f), 5},
    };
    for (const Bad& b : bad) {
        ObjectHeader* x = newArray(b.size);
        for (uint32_t i = 0; i < b.size; i++) put(oopOf(x), i, newFloat(2.0f));
        // The bad element comes last, after valid factors of 2.0. Had the words been written while
        // checking, word 0 would read 20000 instead of 10000.
        put(oopOf(x), b.size - 1, b.element);
        EXPECT_EQ(primSetMemoryPolicy(nil(), oopOf(x)).failCode, 3);
        EXPECT_EQ(policyWord(0), 10000u) << "nothing changed";
    }
    // The 28 bytes are as long as seven slots, so the size alone does not give the object away; it
    // must be refused for holding no pointers.
    EXPECT_EQ(primSetMemoryPolicy(nil(), oopOf(newBytes(28, 0))).failCode, 3);
}

// The record's fixed words and totals match the spaces, the per-segment triples add up to the
// totals, a 62nd field holds the enumeration rate, and the search counts are cleared on request.
TEST_F(PolicyTest, StatisticsRecord) {
    // A further segment gives the sums over the triples more than one term.
    ASSERT_TRUE(growOldSpace(5000));
    std::vector<ObjectHeader*> dead;
    for (int i = 0; i < 10; i++) dead.push_back(oldArray(30 + i));
    for (ObjectHeader* h : dead) freeOldObject(h);
    // Allocating after the frees makes the allocator search, which gives the probe count that must
    // be nonzero further down.
    oldArray(30);
    oldArray(2);
    objectsPerMillisecond = 777;
    // The class has one named field more than the 61 of the record, which is where the enumeration
    // rate goes, in slot 61.
    oop cls = makeTestClass(formatPointers | formatIndexable | 62);
    PrimResult r = primMemoryStatistics(cls, falseOop());
    ASSERT_EQ(r.failCode, primSucceeded);
    oop s = r.value;
    uint32_t segments = segmentCount(), fixed = fixedSegmentCount();
    // The triples follow the named fields: two OldSpace segments and one FixedSpace segment would
    // give 62 + 3 * 3 = 71 slots.
    EXPECT_EQ(objDataSize(hdr(s)) / 4, 62 + 3 * (segments + fixed));
    // The expected values are read after the call, so the record has to agree with the heap as it
    // stands once the record itself is allocated. Units differ by slot: 5 and 6 are in words, 18
    // and 36 in bytes.
    struct Case { uint32_t slot, value; } cases[] = {
        {0, 12}, {1, 4}, {2, 4}, {3, (rtEnd - rtStart) / 4}, {4, rtCount()}, {5, (edenEnd - edenStart) / 4},
        {6, (edenPtr - edenStart) / 4}, {8, (pastEnd - pastStart) / 4}, {10, pastLimitWords}, {15, 20},
        {16, otFreeCount}, {17, freeBlockCount}, {18, 4 * freeWords}, {36, 4 * totalGapWords()},
        {43, segments}, {44, scavengeCount}, {56, fixed}, {60, 20}, {61, 777},
    };
    for (const Case& c : cases) EXPECT_EQ(intAt(s, c.slot), c.value) << "slot " << c.slot;
    EXPECT_EQ(slot(s, 23), makeCharacter('r'));
    EXPECT_EQ(intAt(s, 41), otEntryCount());
    // Triple k starts at slot 62 + 3 * k, so the second segment uses slots 65 to 67. Its three
    // parts add into the totals in slots 40, 41 and 42.
    uint32_t sums[3] = {0, 0, 0};
    for (uint32_t k = 0; k < segments; k++)
        for (uint32_t j = 0; j < 3; j++) sums[j] += intAt(s, 62 + 3 * k + j);
    EXPECT_EQ(sums[0], intAt(s, 40));
    EXPECT_EQ(sums[1], intAt(s, 41));
    EXPECT_EQ(sums[2], intAt(s, 42));
    EXPECT_EQ(sums[2], totalDataWords() * 4);
    uint32_t fixedBytes = 0;
    // FixedSpace triples come after the OldSpace ones, and just their first part is summed.
    for (uint32_t k = 0; k < fixed; k++) fixedBytes += intAt(s, 62 + 3 * (segments + k));
    EXPECT_EQ(fixedBytes, intAt(s, 57));
    // Saved before the second call, because passing true resets the counter. The count must not be
    // 0, or reporting and clearing could not be told apart.
    uint32_t probes = oldAllocStats.probes;
    ASSERT_GT(probes, 0u);
    oop s2 = primMemoryStatistics(cls, trueOop()).value;
    EXPECT_EQ(intAt(s2, 22), probes) << "reported, then cleared";
    EXPECT_EQ(oldAllocStats.probes, 0u);
    // One row of 60 fields is too few, the next class is not indexable and so has no place for
    // triples, and a SmallInteger is no class: all fail with 5. A flag that is not a Boolean fails
    // with 3.
    EXPECT_EQ(primMemoryStatistics(makeTestClass(formatPointers | formatIndexable | 60), falseOop()).failCode, 5);
    EXPECT_EQ(primMemoryStatistics(makeTestClass(formatPointers | 62), falseOop()).failCode, 5);
    EXPECT_EQ(primMemoryStatistics(makeSmallInteger(3), falseOop()).failCode, 5);
    EXPECT_EQ(primMemoryStatistics(cls, nil()).failCode, 3);
    // With exactly 61 named fields the record is accepted without the enumeration rate, and the
    // triples start one slot earlier.
    oop plain = primMemoryStatistics(makeTestClass(formatPointers | formatIndexable | 61), falseOop()).value;
    EXPECT_EQ(objDataSize(hdr(plain)) / 4, 61 + 3 * (segments + fixed));
}

}  // namespace
