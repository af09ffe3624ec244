// Store check and remembered tables: which stores touch RT or OldRt, the soft limit, growth, loading, OldRt building.
#include "mmScavengeKit.h"

#include <vector>

using namespace scavkit;

namespace {

class StoreCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startHeap()); }
    uint32_t scavengeRequests() { return memInterruptRequests[scavengeInterrupt]; }
};

// Each case: where the target and the value live, and which table (if any) gains the target.
TEST_F(StoreCheckTest, EachStoreTouchesOnlyTheTableItsSpacesCallFor) {
    enum Where { newSpace, oldSpace, permSpace, permUnlisted, immediate };
    struct Case {
        Where target, value;
        uint32_t rtGain, oldRtGain;
    } cases[] = {
        {oldSpace, immediate, 0, 0}, {newSpace, newSpace, 0, 0}, {newSpace, oldSpace, 0, 0},
        {oldSpace, newSpace, 1, 0},  {permSpace, newSpace, 1, 0}, {oldSpace, oldSpace, 0, 0},
        {permSpace, oldSpace, 0, 0}, {permUnlisted, oldSpace, 0, 1}, {permUnlisted, newSpace, 1, 0}, {permSpace, permSpace, 0, 0}, {oldSpace, permSpace, 0, 0},
    };
    auto make = [](Where w) -> oop {
        switch (w) {
        case newSpace: return oopOf(newArray(2));
        case oldSpace: return oopOf(oldArray(2));
        case permSpace: return oopOf(permArray(2));
        case permUnlisted: {
            ObjectHeader* p = allocPermForLoading(arrayClass(), 8, flagsPointers, nilOop());
            p->cls = makeSmallInteger(5);  // a tagged class word: the object refers to no OldSpace class
            return oopOf(p);
        }
        default: return makeSmallInteger(77);
        }
    };
    for (const Case& c : cases) {
        oop t = make(c.target), v = make(c.value);
        uint32_t rt = rtCount(), old = oldRtSize();
        put(t, 0, v);
        put(t, 1, v);  // a second store never lists the target again
        EXPECT_EQ(rtCount() - rt, c.rtGain) << c.target << " <- " << c.value;
        EXPECT_EQ(oldRtSize() - old, c.oldRtGain) << c.target << " <- " << c.value;
        EXPECT_EQ(slot(t, 1), v);
        EXPECT_EQ(heapFault(), "");
    }
}

TEST_F(StoreCheckTest, WhileMarkingAnUnmarkedOldValueIsGrayedEvenWhenTheTargetIsRemembered) {
    oop target = oopOf(oldArray(2)), value = oopOf(oldArray(1)), bytes = oopOf(allocOld(sysOop(byteArrayClassOopX), 8, 0, 0, 1));
    put(target, 0, oopOf(newArray(1)));
    ASSERT_TRUE(hdr(target)->flags & inRtBit);
    hdr(target)->flags |= isMarkedBit;
    memIncMarking = 1;
    put(target, 1, value);
    put(target, 1, bytes);
    memIncMarking = 0;
    EXPECT_TRUE(hdr(value)->flags & isMarkedBit);
    EXPECT_TRUE(hdr(bytes)->flags & isMarkedBit);
    ASSERT_NE(grayStack, 0u);
    // The pointer object is pushed; the byte object is counted and its unmarked class pushed.
    EXPECT_EQ(objectListSize(&grayStack), 2u);
    EXPECT_TRUE(hdr(sysOop(byteArrayClassOopX))->flags & isMarkedBit);
    EXPECT_EQ(incMarkedBytesObjects, 1u);
    EXPECT_EQ(incMarkedBytesTotal, 8u);
}

TEST_F(StoreCheckTest, SoftLimitRequestsAScavengeOnlyForATableLargerThanPastSpace) {
    // A table of 64 entries (smaller than pastSpace): crossing the soft limit sets nothing.
    std::vector<oop> olds;
    oop young = oopOf(newArray(0));
    uint32_t before = scavengeRequests();
    for (int i = 0; i < 70; i++) {
        olds.push_back(oopOf(oldArray(1)));
        put(olds.back(), 0, young);
    }
    EXPECT_EQ(scavengeRequests(), before);
    EXPECT_EQ(rtOverflowed, 0);
    EXPECT_GT(rtEnd - rtStart, 64u * 4) << "the table grew";
    EXPECT_EQ(heapFault(), "");
    // Grown past pastSpace's words, the next crossing asks once; after a rebuild it may ask again.
    while ((rtEnd - rtStart) / 4 <= (pastEnd - pastStart) / 4) ASSERT_TRUE(growRt());
    for (uint32_t round = 1; round <= 2; round++) {
        for (uint32_t k = 0; k < rtCount(); k++) hdr(rtEntry(k))->flags &= ~inRtBit;
        rtFill = rtStart;  // an emptied table, as a scavenge leaves it, with its limit rebuilt
        rtOverflowed = 0;
        recomputeRtSoftLimit();
        uint32_t softEntries = (rtSoftLimit - rtStart) / 4;
        for (uint32_t i = 0; i < softEntries + 3; i++) put(oopOf(oldArray(1)), 0, young);
        EXPECT_EQ(scavengeRequests(), before + round) << "one request per crossing";
        EXPECT_EQ(rtOverflowed, 1);
        EXPECT_EQ(rtSoftLimit, rtEnd);
    }
}

TEST_F(StoreCheckTest, SoftLimitRule) {
    // (capacity, used): the limit is ten entries below the end unless a tenth of the capacity no longer fits.
    struct Case {
        uint32_t capacity, used;
        bool atEnd;
    } cases[] = {{100, 0, false}, {100, 79, false}, {100, 80, true}, {100, 100, true}, {5, 0, true}, {1000, 889, false}, {1000, 890, true}};
    for (const Case& c : cases) {
        rtStart = 0x1000;
        rtEnd = rtStart + 4 * c.capacity;
        rtFill = rtStart + 4 * c.used;
        recomputeRtSoftLimit();
        EXPECT_EQ(rtSoftLimit, c.atEnd ? rtEnd : rtEnd - 40) << c.capacity << " " << c.used;
    }
}

TEST_F(StoreCheckTest, RtGrowsKeepingItsEntriesAndShrinksBackToFiveThousandFree) {
    std::vector<oop> olds;
    for (int i = 0; i < 200; i++) {
        olds.push_back(oopOf(oldArray(1)));
        put(olds.back(), 0, oopOf(newBytes(4, i)));
    }
    ASSERT_EQ(rtCount(), 200u);
    EXPECT_GE((rtEnd - rtStart) / 4, 5000u);
    for (uint32_t i = 0; i < 200; i++) EXPECT_EQ(rtIndexOf(olds[i]), i + 1);
    ASSERT_TRUE(growRt());
    ASSERT_TRUE(growRt());
    shrinkRt();
    EXPECT_EQ((rtEnd - rtFill) / 4, 5000u);
    EXPECT_EQ(rtScan, 0u);
    for (uint32_t i = 0; i < 200; i++) EXPECT_EQ(rtIndexOf(olds[i]), i + 1);
    EXPECT_EQ(heapFault(), "");
}

TEST_F(StoreCheckTest, RtGrowsByHalfItsCapacityButAtLeastFiveThousandEntries) {
    // Capacities after each growth from the test heap's 64 entries: by 5000 while that is at least
    // half the table, then by half, so that filling a large table copies it a bounded number of times.
    std::vector<oop> olds;
    for (int i = 0; i < 30; i++) {
        olds.push_back(oopOf(oldArray(1)));
        put(olds.back(), 0, oopOf(newBytes(4, i)));
    }
    ASSERT_EQ((rtEnd - rtStart) / 4, 64u);
    const uint32_t capacities[] = {5064, 10064, 15096, 22644, 33966};
    for (uint32_t expected : capacities) {
        ASSERT_TRUE(growRt());
        EXPECT_EQ((rtEnd - rtStart) / 4, expected);
        EXPECT_EQ(rtCount(), 30u);
    }
    for (uint32_t i = 0; i < 30; i++) EXPECT_EQ(rtIndexOf(olds[i]), i + 1);
    EXPECT_EQ(heapFault(), "");
}

TEST_F(StoreCheckTest, PruneKeepsMarkedEntriesOnly) {
    std::vector<oop> olds;
    for (int i = 0; i < 10; i++) {
        olds.push_back(oopOf(oldArray(1)));
        put(olds.back(), 0, oopOf(newArray(0)));
        if (i % 3 == 0) hdr(olds.back())->flags |= isMarkedBit;
    }
    pruneRt();
    EXPECT_EQ(rtCount(), 4u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(rtIndexOf(olds[i]) != 0, i % 3 == 0) << i;
        EXPECT_EQ((hdr(olds[i])->flags & inRtBit) != 0, i % 3 == 0) << i;
    }
}

TEST_F(StoreCheckTest, LoadingTakesEntriesUpToTheFirstZeroOrTheEnd) {
    std::vector<oop> olds;
    for (int i = 0; i < 5; i++) {
        olds.push_back(oopOf(oldArray(1)));
        put(olds.back(), 0, oopOf(newArray(0)));
    }
    clearRtTail();
    initRt(0, nullptr);
    EXPECT_EQ(rtCount(), 5u);
    // Byte-reversed entries with no zero entry: every slot is an entry.
    uint32_t capacity = (rtEnd - rtStart) / 4;
    for (uint32_t k = 0; k < capacity; k++) rtEntry(k) = __builtin_bswap32(olds[k % 5]);
    initRt(1, nullptr);
    EXPECT_EQ(rtFill, rtEnd);
    EXPECT_EQ(rtEntry(capacity - 1), olds[(capacity - 1) % 5]);
}

// Mended: the objects buildOldRt lists carry isInOldRt, so a later store never lists them twice.
TEST_F(StoreCheckTest, BuiltOldRtListsEachReferrerOnceAndLaterStoresAddNothing) {
    oop refersByClass = oopOf(allocPermForLoading(arrayClass(), 4, flagsPointers, nil()));
    oop refersBySlot = oopOf(allocPermForLoading(arrayClass(), 8, flagsPointers, nil()));
    oop plain = oopOf(allocPermForLoading(sysOop(byteArrayClassOopX), 8, flagsBytes, 0));
    slot(refersBySlot, 1) = oopOf(oldArray(1));  // unchecked, as a loaded image holds it
    hdr(plain)->cls = makeSmallInteger(5);  // a tagged class word (as hybrid contexts have) is no reference
    ASSERT_TRUE(buildOldRt());
    EXPECT_TRUE(oldRtIncludes(refersByClass));  // the Array class lives in OldSpace
    EXPECT_TRUE(oldRtIncludes(refersBySlot));
    EXPECT_FALSE(oldRtIncludes(plain));
    uint32_t n = oldRtSize();
    put(refersBySlot, 0, oopOf(oldArray(1)));
    put(refersByClass, 0, oopOf(oldArray(1)));
    EXPECT_EQ(oldRtSize(), n);
    EXPECT_EQ(sysOop(oldRtOopX), oldRtList);
    EXPECT_EQ(heapFault(), "");
    emptyOldRt();
    EXPECT_EQ(oldRtSize(), 0u);
    EXPECT_FALSE(hdr(refersBySlot)->flags & isInOldRtBit);
}

TEST_F(StoreCheckTest, OldRtMovesToNewChunksAndPrunesUnmarkedEntries) {
    std::vector<oop> perms;
    for (int i = 0; i < 1005; i++) {
        ObjectHeader* p = allocPermForLoading(arrayClass(), 0, flagsPointers, nil());
        ASSERT_NE(p, nullptr) << i;
        perms.push_back(oopOf(p));
        ASSERT_TRUE(rememberInOldRt(p));
        if (i % 2) p->flags |= isMarkedBit;
    }
    EXPECT_EQ(oldRtSize(), 1005u);
    EXPECT_EQ(objectListCapacity(oldRtList), 2000u);
    pruneOldRt();
    shrinkOldRt();
    EXPECT_EQ(oldRtSize(), 502u);
    for (int i = 0; i < 1005; i++) EXPECT_EQ(((hdr(perms[i])->flags & isInOldRtBit) != 0), (i % 2) == 1) << i;
    EXPECT_EQ(sysOop(oldRtOopX), oldRtList);
    EXPECT_EQ(verifyObjectList(oldRtList), nullptr);
}

// Compaction leaves forwarding stubs (marked old headers naming the new place): the tables follow them.
TEST_F(StoreCheckTest, AfterCompactionTablesFollowMovedObjectsAndOldRtDropsWhatNoLongerRefersToOldSpace) {
    auto bare = [] {
        ObjectHeader* p = allocPermForLoading(arrayClass(), 8, flagsPointers, nilOop());
        p->cls = makeSmallInteger(5);  // no OldSpace class
        return oopOf(p);
    };
    oop movedFrom = oopOf(oldArray(1)), movedTo = oopOf(oldArray(1));
    oop keeps = bare(), leaves = bare(), remembered = oopOf(oldArray(1));
    put(keeps, 0, movedFrom);
    put(leaves, 0, oopOf(oldArray(1)));
    put(remembered, 0, oopOf(newArray(0)));
    slot(leaves, 0) = makeSmallInteger(1);  // rewritten without a check, as a collector may leave it
    slot(leaves, 1) = makeSmallInteger(2);  // (nil lives in OldSpace in this heap)
    hdr(movedFrom)->flags |= isMarkedBit;
    hdr(movedFrom)->dataPtr = movedTo;
    // RT: an entry that is a stub is replaced by its new place.
    uint32_t k = rtIndexOf(remembered) - 1;
    rtEntry(k) = movedFrom;
    forwardRtEntries();
    EXPECT_EQ(rtEntry(k), movedTo);
    rtEntry(k) = remembered;
    fixOldRtAfterCompaction();
    EXPECT_EQ(slot(keeps, 0), movedTo);
    EXPECT_TRUE(oldRtIncludes(keeps));
    EXPECT_FALSE(oldRtIncludes(leaves));
    EXPECT_FALSE(hdr(leaves)->flags & isInOldRtBit);
}

TEST_F(StoreCheckTest, ThreadingTradesAPermSpaceHeadersOldSpaceBodyWordWithTheHeaderAddress) {
    ObjectHeader* p = allocPermForLoading(arrayClass(), 0, flagsPointers, nilOop());
    ObjectHeader* donor = oldArray(2);
    p->dataPtr = donor->dataPtr;  // a PermSpace header whose body lies in OldSpace
    p->flags = withSizeField(p->flags, 8);
    objBody(p)[0] = makeSmallInteger(9);
    uint32_t body = p->dataPtr;
    ASSERT_TRUE(rememberInOldRt(p));
    threadOldRtBodies();
    EXPECT_EQ(*wordAt(body), oopOf(p));
    EXPECT_EQ(p->dataPtr, makeSmallInteger(9));
}

TEST_F(StoreCheckTest, WholesaleChangesRegrayMarkedObjectsAndListPermSpaceObjects) {
    oop young = oopOf(newArray(1)), old = oopOf(oldArray(1));
    ObjectHeader* p = allocPermForLoading(arrayClass(), 4, flagsPointers, nil());
    p->cls = makeSmallInteger(5);
    EXPECT_EQ(rememberAfterChange(hdr(young)), 1);
    EXPECT_EQ(rememberAfterChange(hdr(old)), 1);
    EXPECT_EQ(oldRtSize(), 0u);
    EXPECT_EQ(rememberAfterChange(p), 1);
    EXPECT_TRUE(oldRtIncludes(oopOf(p)));
    hdr(old)->flags |= isMarkedBit;
    memIncMarking = 1;
    EXPECT_EQ(rememberAfterChange(hdr(old)), 1);
    EXPECT_EQ(rememberAfterChange(hdr(old)), 1);
    memIncMarking = 0;
    ASSERT_NE(grayStack, 0u);
    EXPECT_EQ(objectListSize(&grayStack), 2u) << "pushed again each time while marking";
}

TEST(StoreCheckDeath, ARememberingThatCannotGrowTheTableIsFatal) {
    EXPECT_EXIT(
        {
            startHeap(4000, 8);
            // Fill OldSpace so that RT cannot grow, then overflow it.
            while (allocOld(sysOop(byteArrayClassOopX), 400, 0, 0, 1)) {}
            while (allocOld(sysOop(byteArrayClassOopX), 4, 0, 0, 1)) {}
            for (int i = 0; i < 20; i++) {
                ObjectHeader* o = allocPermForLoading(arrayClass(), 4, flagsPointers, nil());
                storeCheck(o, oopOf(newArray(0)));
            }
        },
        ::testing::ExitedWithCode(int(rtOverflowFatalFlags)), "");
}

}  // namespace
