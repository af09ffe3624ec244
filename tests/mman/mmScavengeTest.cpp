// Generation scavenger: survivors and their contents, tenuring, overflow into OldSpace, RT exactness, chunk bodies.
#include "mmScavengeKit.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmSweep.h"

#include <vector>

using namespace scavkit;

namespace {

class ScavengeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startHeap()); }

    // A forced scavenge with the weak rules applied, checked by the verifiers.
    void collect(TenurePredicate p = nullptr, int kind = 0) {
        ASSERT_EQ(scavengeWith(p, 1, kind), 1);
        ASSERT_EQ(heapFault(), "");
    }

    // Every RT entry refers to new space (RT holds exactly the old objects that do).
    void expectRtExact() {
        for (uint32_t k = 0; k < rtCount(); k++)
            EXPECT_TRUE(objectRefersToNew(hdr(rtEntry(k)))) << "entry " << k << " refers to no new object";
    }
};

// A chain root -> a -> b -> bytes with immediates between: copied with contents, garbage left.
TEST_F(ScavengeTest, SurvivorsAreCopiedWithTheirContentsAndGarbageIsLeft) {
    oop root = oopOf(newArray(3));
    oop a = oopOf(newArray(2)), b = oopOf(newArray(2)), bytes = oopOf(newBytes(2100, 500));
    for (int i = 0; i < 50; i++) newArray(10);  // garbage
    put(root, 0, a);
    put(root, 1, makeSmallInteger(-7));
    put(root, 2, makeCharacter('q'));
    put(a, 0, b);
    put(a, 1, a);  // a cycle
    put(b, 0, bytes);
    put(b, 1, makeSmallInteger(123456));
    addScavengeRootSlot(&root);
    collect();
    ASSERT_TRUE(inPast(root));
    a = slot(root, 0);
    b = slot(a, 0);
    bytes = slot(b, 0);
    EXPECT_TRUE(inPast(a) && inPast(b) && inPast(bytes));
    EXPECT_EQ(slot(root, 1), makeSmallInteger(-7));
    EXPECT_EQ(slot(root, 2), makeCharacter('q'));
    EXPECT_EQ(slot(a, 1), a);
    EXPECT_EQ(slot(b, 1), makeSmallInteger(123456));
    ASSERT_EQ(objDataSize(hdr(bytes)), 2100u);
    for (uint32_t i = 0; i < bodyWordsFor(2100); i++) ASSERT_EQ(slot(bytes, i), 500 + i) << i;
    uint32_t expected = (12 + 12) + 2 * (12 + 8) + (16 + 2100);
    EXPECT_EQ(pastFill - pastStart, expected) << "only the four live objects were copied";
    EXPECT_EQ(edenPtr, edenStart);
    // A second scavenge copies them back across.
    collect();
    EXPECT_TRUE(inPast(root));
    EXPECT_EQ(slot(slot(slot(root, 0), 0), 1), makeSmallInteger(123456));
}

TEST_F(ScavengeTest, AnEmptyNewSpaceOnlyExchangesTheSurvivorSpaces) {
    uint32_t past = pastStart, future = futureStart;
    collect();
    EXPECT_EQ(pastStart, future);
    EXPECT_EQ(futureStart, past);
    EXPECT_EQ(pastFill, pastStart);
    EXPECT_EQ(rtCount(), 0u);
}

// RT entries keep new referents alive and leave RT once their referents are tenured.
TEST_F(ScavengeTest, RtEntriesAreExactlyTheOldObjectsThatStillReferToNewSpace) {
    oop old1 = oopOf(oldArray(2)), old2 = oopOf(oldArray(1));
    ObjectHeader* p = allocPermForLoading(arrayClass(), 4, flagsPointers, nil());
    p->cls = makeSmallInteger(5);  // a tagged class word: not in OldRt for its class
    oop perm = oopOf(p);
    oop kept = oopOf(newBytes(8, 1)), other = oopOf(newBytes(8, 2));
    put(old1, 0, kept);
    put(old2, 0, other);
    put(perm, 0, oopOf(newArray(1)));
    put(old2, 0, makeSmallInteger(0));  // old2 no longer refers to new space
    EXPECT_EQ(rtCount(), 3u);
    collect();
    expectRtExact();
    EXPECT_EQ(rtCount(), 2u);
    EXPECT_FALSE(hdr(old2)->flags & inRtBit);
    EXPECT_TRUE(inPast(slot(old1, 0)));
    EXPECT_EQ(slot(slot(old1, 0), 1), 2u);
    collect(tenureAll);
    EXPECT_EQ(rtCount(), 0u);
    EXPECT_TRUE(isOld(slot(old1, 0)));
    EXPECT_TRUE(isOld(slot(perm, 0)));
    EXPECT_TRUE(oldRtIncludes(perm)) << "a PermSpace object with a tenured referent is in OldRt";
    EXPECT_EQ(pastFill, pastStart);
}

// With a survivor limit of n words, the survivors below pastStart + (used - n) words are tenured.
TEST_F(ScavengeTest, SurvivorsBeyondThePastLimitAreTenuredOldestFirst) {
    struct Case {
        uint32_t limitWords, tenured;
    } cases[] = {{10240, 0}, {0, 4}, {12, 2}, {18, 1}, {24, 0}};
    oop roots[4];
    for (const Case& c : cases) {
        clearScavengeRootSlots();
        setPastLimit(4 * defaultPastLimitWords);
        collect(tenureAll);  // pastSpace empty for each case
        ASSERT_EQ(pastFill, pastStart);
        for (int i = 0; i < 4; i++) {
            roots[i] = oopOf(newArray(3));  // 6 words each with its header
            slot(roots[i], 0) = makeSmallInteger(i);
            addScavengeRootSlot(&roots[i]);
        }
        collect();
        setPastLimit(4 * c.limitWords);
        collect();
        uint32_t tenured = 0;
        for (int i = 0; i < 4; i++) {
            tenured += isOld(roots[i]);
            EXPECT_EQ(slot(roots[i], 0), makeSmallInteger(i));
            if (i >= int(c.tenured)) EXPECT_TRUE(inPast(roots[i])) << "limit " << c.limitWords << " root " << i;
        }
        EXPECT_EQ(tenured, c.tenured) << "limit " << c.limitWords;
    }
}

// A tenured copy that holds only immediates and old objects has nothing for the RT passes to
// scan and is not entered in RT (which would grow for it); one that holds a new object is, and
// every referent keeps its place and contents.
TEST_F(ScavengeTest, OnlyTenuredCopiesThatHoldNewObjectsPassThroughRt) {
    enum Holds { immediates, oldObject, newObject };
    struct Case {
        Holds holds;
        bool rtGrows;
    } cases[] = {{immediates, false}, {oldObject, false}, {newObject, true}};
    constexpr uint32_t count = 200;
    oop old = oopOf(oldArray(1));
    for (const Case& c : cases) {
        clearScavengeRootSlots();
        collect(tenureAll);
        uint32_t capacity = (rtEnd - rtStart) / 4;
        ASSERT_LT(capacity, count) << "the table starts smaller than the survivors";
        oop root = oopOf(newArray(count));
        for (uint32_t i = 0; i < count; i++) {
            oop x = oopOf(newArray(2));
            slot(x, 0) = makeSmallInteger(int(i));
            slot(x, 1) = c.holds == immediates ? makeSmallInteger(int(i + 1)) : c.holds == oldObject ? old : oopOf(newBytes(4, i));
            slot(root, i) = x;
        }
        addScavengeRootSlot(&root);
        collect(tenureAll);
        ASSERT_TRUE(isOld(root));
        for (uint32_t i = 0; i < count; i++) {
            oop x = slot(root, i);
            ASSERT_TRUE(isOld(x)) << c.holds << " " << i;
            EXPECT_EQ(slot(x, 0), makeSmallInteger(int(i)));
            if (c.holds == immediates) EXPECT_EQ(slot(x, 1), makeSmallInteger(int(i + 1)));
            if (c.holds == oldObject) EXPECT_EQ(slot(x, 1), old);
            if (c.holds == newObject) EXPECT_TRUE(isOld(slot(x, 1)));
        }
        EXPECT_EQ((rtEnd - rtStart) / 4 > capacity, c.rtGrows) << c.holds;
        EXPECT_EQ(rtCount(), 0u);
    }
}

// Small bodies tenured in one scavenge are cut from one block of the size tree held for it: the
// tree is split once (for the large root's body), not once a body, and exactly the tenured words
// leave the free lists.
TEST_F(ScavengeTest, SmallTenuredBodiesAreCutFromOneAreaOfTheFreeTree) {
    constexpr uint32_t count = 400;
    freeObject(allocOld(arrayClass(), 4 * 20000, flagsPointers, nil(), 1));
    ASSERT_EQ(heapFault(), "");
    oop root = oopOf(newArray(count));
    for (uint32_t i = 0; i < count; i++) {
        oop x = oopOf(newArray(2));
        slot(x, 0) = makeSmallInteger(int(i));
        slot(x, 1) = makeSmallInteger(int(2 * i));
        slot(root, i) = x;
    }
    addScavengeRootSlot(&root);
    uint32_t splitsBefore = oldAllocStats.splitHits, freeBefore = freeWords;
    collect(tenureAll);
    EXPECT_EQ(oldAllocStats.splitHits - splitsBefore, 1u);
    EXPECT_EQ(freeBefore - freeWords, count + 2 * count) << "the root's body and the bodies of its elements";
    ASSERT_TRUE(isOld(root));
    for (uint32_t i = 0; i < count; i++) {
        oop x = slot(root, i);
        ASSERT_TRUE(isOld(x));
        EXPECT_EQ(slot(x, 0), makeSmallInteger(int(i)));
        EXPECT_EQ(slot(x, 1), makeSmallInteger(int(2 * i)));
    }
}

TEST_F(ScavengeTest, WhenFutureSpaceFillsTheRestIsTenuredWithContents) {
    std::vector<oop> roots(40);
    oop holder = oopOf(oldArray(40));
    for (uint32_t i = 0; i < 40; i++) {
        oop x = oopOf(newArray(60));
        for (uint32_t j = 0; j < 60; j++) slot(x, j) = makeSmallInteger(int(i * 100 + j));
        put(holder, i, x);
    }
    collect();
    uint32_t inPastCount = 0, oldCount = 0;
    for (uint32_t i = 0; i < 40; i++) {
        oop x = slot(holder, i);
        inPastCount += inPast(x);
        oldCount += isOld(x);
        for (uint32_t j = 0; j < 60; j++) ASSERT_EQ(slot(x, j), makeSmallInteger(int(i * 100 + j)));
    }
    EXPECT_GT(inPastCount, 0u);
    EXPECT_GT(oldCount, 0u);
    EXPECT_EQ(inPastCount + oldCount, 40u);
    expectRtExact();
}

TEST_F(ScavengeTest, ChunkBodiesStayWhereTheyAreAndOnlyHeadersMove) {
    largeBudget = 0;  // no shortfall: LargeSpace-bodied objects are copied like others
    oop large = oopOf(allocLargeObject(sysOop(byteArrayClassOopX), 3000, 0, 0x5A5A5A5A));
    oop fixed = oopOf(allocFixedObject(sysOop(byteArrayClassOopX), 300, 0, 0x11111111));
    oop deadLarge = oopOf(allocLargeObject(sysOop(byteArrayClassOopX), 2000, 0, 0));
    ASSERT_NE(large, 0u);
    ASSERT_NE(fixed, 0u);
    ASSERT_NE(deadLarge, 0u);
    uint32_t largeBody = hdr(large)->dataPtr, fixedBody = hdr(fixed)->dataPtr;
    uint32_t usedBefore = largeUsedChunkCount();
    oop holder = oopOf(oldArray(2));
    put(holder, 0, large);
    put(holder, 1, fixed);
    collect();
    EXPECT_TRUE(inPast(slot(holder, 0)));
    EXPECT_EQ(hdr(slot(holder, 0))->dataPtr, largeBody);
    EXPECT_EQ(hdr(slot(holder, 1))->dataPtr, fixedBody);
    EXPECT_EQ(largeUsedChunkCount(), usedBefore - 1) << "the dead object's chunk is free";
    collect(tenureAll);
    ObjectHeader* l = hdr(slot(holder, 0));
    EXPECT_TRUE(isOld(oopOf(l)));
    EXPECT_EQ(l->dataPtr, largeBody);
    EXPECT_EQ(sizeField(l), sizeCodeLarge);
    EXPECT_EQ(objDataSize(l), 3000u);
    EXPECT_EQ(objBody(l)[700], 0x5A5A5A5Au);
    EXPECT_EQ(hdr(slot(holder, 1))->dataPtr, fixedBody);
    EXPECT_EQ(largeChunkOfOwner(oopOf(l))->data + 4, largeBody);
}

TEST_F(ScavengeTest, LargeSpaceShortOfItsBudgetTenuresLargeBodiesUpToTheShortfall) {
    oop a = oopOf(allocLargeObject(sysOop(byteArrayClassOopX), 4000, 0, 0));
    oop b = oopOf(allocLargeObject(sysOop(byteArrayClassOopX), 4000, 0, 0));
    oop small = oopOf(newBytes(40, 9));
    addScavengeRootSlot(&a);
    addScavengeRootSlot(&b);
    addScavengeRootSlot(&small);
    largeBudget = largeFreeWords + 900;  // short by 900 words: the first 1001-word body covers it
    collect();
    EXPECT_TRUE(isOld(a));
    EXPECT_TRUE(inPast(b));
    EXPECT_TRUE(inPast(small));
    EXPECT_EQ(largeTenuredWords, 1000u);
}

TEST_F(ScavengeTest, ANewClassIsTenuredWhileItsInstanceIsCopied) {
    ObjectHeader* cls = newArray(3);
    objBody(cls)[classSuperclassSlot] = nil();
    objBody(cls)[classFormatSlot] = makeSmallInteger(2);
    oop instance = oopOf(allocInEden(oopOf(cls), 8, flagsPointers, nil()));
    addScavengeRootSlot(&instance);
    collect();
    EXPECT_TRUE(inPast(instance));
    EXPECT_TRUE(isOld(hdr(instance)->cls));
    EXPECT_EQ(slot(hdr(instance)->cls, classFormatSlot), makeSmallInteger(2));
}

TEST_F(ScavengeTest, AnUnforcedScavengeIsRefusedWhenOldSpaceCouldNotTakeEverything) {
    ASSERT_TRUE(startHeap(6000));
    oop root = oopOf(newArray(1));
    addScavengeRootSlot(&root);
    while (allocOld(sysOop(byteArrayClassOopX), 200, 0, 0, 1)) {}
    for (int i = 0; i < 100; i++) newArray(20);
    uint32_t edenBefore = edenPtr, count = scavengeCount;
    EXPECT_EQ(scavenge(), 0);
    EXPECT_EQ(edenPtr, edenBefore) << "nothing moved";
    EXPECT_EQ(scavengeCount, count);
    EXPECT_TRUE(inEdenOrPast(root));
}

// A remembered object's referents fill futureSpace, OldSpace is full, and only a compaction (which
// slides the remembered object's body down over freed blocks) makes room for the last referent: the
// slots scanned after it are read and written where the body now lies.
TEST(ScavengeCompaction, ABodyMovedByTheCompactionThatMadeRoomIsScannedWhereItNowLies) {
    ASSERT_TRUE(startHeap(12000));
    installOldSpaceCompaction();
    std::vector<ObjectHeader*> freed;
    for (int i = 0; i < 8; i++) freed.push_back(oldArray(300));
    oop holder = oopOf(oldArray(5));
    while (allocOld(sysOop(byteArrayClassOopX), 200, 0, 0, 1)) {}
    while (allocOld(sysOop(byteArrayClassOopX), 4, 0, 0, 1)) {}
    for (ObjectHeader* h : freed) freeObject(h);
    ASSERT_EQ(heapFault(), "");
    uint32_t bodyBefore = hdr(holder)->dataPtr;
    for (uint32_t i = 0; i < 5; i++) put(holder, i, oopOf(newArray(600)));
    scavengeWith(tenureAll, 1, 0);
    EXPECT_LT(hdr(holder)->dataPtr, bodyBefore) << "the compaction moved the body";
    EXPECT_EQ(heapFault(), "");
    for (uint32_t i = 0; i < 5; i++) {
        oop x = slot(holder, i);
        EXPECT_TRUE(isOld(x) || inPast(x)) << "slot " << i;
        if (isOld(x) || inPast(x)) EXPECT_EQ(objDataSize(hdr(x)), 2400u) << "slot " << i;
    }
}

// RT is full and OldSpace has only one-word holes, so RT cannot grow: the scavenge gives up
// tenuring after the first failed growth instead of searching OldSpace again for every survivor,
// and every survivor that refers to new space (and so would need an RT entry) stays young with
// its contents.
TEST_F(ScavengeTest, AFullRtThatCannotGrowIsTriedOnceAScavengeAndTheSurvivorsStayYoung) {
    ASSERT_TRUE(startHeap(20000));
    std::vector<oop> holders;
    while (rtFill < rtEnd) {
        holders.push_back(oopOf(oldArray(1)));
        put(holders.back(), 0, oopOf(newArray(1)));
        slot(slot(holders.back(), 0), 0) = oopOf(newBytes(4, 1));
    }
    std::vector<ObjectHeader*> filler;
    while (ObjectHeader* h = allocOld(sysOop(byteArrayClassOopX), 4, 0, 0, 1)) filler.push_back(h);
    for (size_t i = 0; i < filler.size(); i += 2) freeObject(filler[i]);
    ASSERT_EQ(heapFault(), "");
    constexpr uint32_t young = 200;
    oop root = oopOf(newArray(young));
    for (uint32_t i = 0; i < young; i++) {
        slot(root, i) = oopOf(newArray(2));
        slot(slot(root, i), 0) = makeSmallInteger(int(i));
        slot(slot(root, i), 1) = oopOf(newBytes(4, 2));
    }
    addScavengeRootSlot(&root);
    uint32_t failuresBefore = oldAllocStats.searchFailures;
    collect(tenureAll);
    EXPECT_LT(oldAllocStats.searchFailures - failuresBefore, 60u) << "one failed growth, not one a survivor";
    ASSERT_TRUE(inPast(root));
    for (uint32_t i = 0; i < young; i++) {
        ASSERT_TRUE(inPast(slot(root, i))) << "survivor " << i;
        EXPECT_EQ(slot(slot(root, i), 0), makeSmallInteger(int(i)));
    }
    for (oop h : holders) EXPECT_TRUE(inPast(slot(h, 0)));
    expectRtExact();
}

TEST(ScavengeDeath, OldSpaceThatCannotTakeASurvivorIsFatal) {
    EXPECT_EXIT(
        {
            startHeap(3000);
            static oop holder[20];
            for (int i = 0; i < 20; i++) {
                holder[i] = oopOf(newArray(300));
                addScavengeRootSlot(&holder[i]);
            }
            scavengeWith(tenureAll, 1, 0);
        },
        ::testing::ExitedWithCode(int(scavengeOutOfMemoryFlags)), "");
}

TEST_F(ScavengeTest, RtPressureTenuresTheObjectsMostRtEntriesReferTo) {
    // Ten old objects all refer to `shared`; one refers to `single`; fewer than two entries: nothing by count.
    oop shared = oopOf(newArray(1)), single = oopOf(newArray(1));
    for (int i = 0; i < 10; i++) put(oopOf(oldArray(1)), 0, shared);
    put(oopOf(oldArray(1)), 0, single);
    rtOverflowed = 1;
    scavengeOnInterrupt();
    ASSERT_EQ(heapFault(), "");
    EXPECT_EQ(rtOverflowed, 0);
    EXPECT_EQ(rtCount(), 1u) << "only the referrer of the copied object remains";
    oop sharedNow = hdr(shared)->dataPtr & ~3u, singleNow = hdr(single)->dataPtr & ~3u;
    EXPECT_TRUE(isOld(sharedNow));
    EXPECT_TRUE(inPast(singleNow));
    EXPECT_EQ(hdr(singleNow)->flags & rtCountBits, 0u) << "no count leaves new space";
}

TEST_F(ScavengeTest, ThresholdTableOfCounts) {
    // (number of RT entries referring to one object each): one entry tenures nothing by count.
    computeTenureThreshold();
    EXPECT_EQ(rtCountThreshold, 0xFFFFFFFFu);
    oop a = oopOf(newArray(1));
    put(oopOf(oldArray(1)), 0, a);
    computeTenureThreshold();
    EXPECT_EQ(rtCountThreshold, 0xFFFFFFFFu);
    EXPECT_EQ(hdr(a)->flags & rtCountBits, encodeRtCount(1));
    for (int i = 0; i < 9; i++) put(oopOf(oldArray(1)), 0, a);
    hdr(a)->flags &= ~rtCountBits;
    computeTenureThreshold();
    EXPECT_EQ(decodeRtCount(hdr(a)->flags), 7u) << "counts saturate at 7";
    EXPECT_EQ(rtCountThreshold, encodeRtCount(7));
}

// Mended: a tagged class word (a hybrid context's) whose value falls inside new space is no reference.
TEST_F(ScavengeTest, TaggedClassWordsInsideNewSpaceAreNeverTakenForObjects) {
    for (uint32_t tag : {3u, 2u}) {  // SmallInteger-tagged, and with the hybrid bit alone
        oop tagged = (pastStart + 24) | tag;
        oop young = oopOf(newArray(1));
        hdr(young)->cls = tagged;
        put(young, 0, oopOf(newBytes(4, 77)));
        oop old = oopOf(oldArray(1));
        hdr(old)->cls = tagged;
        put(old, 0, young);
        rtOverflowed = 1;  // the RT-pressure counts read class words too
        scavengeOnInterrupt();
        if (tag == 3) EXPECT_EQ(heapFault(), "");  // the heap verifier knows only SmallInteger-tagged class words
        young = slot(old, 0);
        EXPECT_TRUE(inPast(young));
        EXPECT_EQ(hdr(young)->cls, tagged);
        EXPECT_EQ(slot(slot(young, 0), 0), 77u);
        EXPECT_EQ(hdr(old)->cls, tagged);
        hdr(old)->cls = arrayClass();
        put(old, 0, nil());
    }
}

TEST_F(ScavengeTest, WhileMarkingWhatMarkedEntriesReachIsTenuredGray) {
    oop markedOld = oopOf(oldArray(1)), plainOld = oopOf(oldArray(1));
    put(markedOld, 0, oopOf(newArray(1)));
    put(plainOld, 0, oopOf(newArray(1)));
    hdr(markedOld)->flags |= isMarkedBit;
    memIncMarking = 1;
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    memIncMarking = 0;
    ASSERT_EQ(heapFault(), "");
    EXPECT_TRUE(isOld(slot(markedOld, 0)));
    EXPECT_TRUE(hdr(slot(markedOld, 0))->flags & isMarkedBit) << "grayed for the marker";
    EXPECT_FALSE(hdr(slot(plainOld, 0))->flags & isMarkedBit);
    EXPECT_EQ(rtCount(), 0u);
}

TEST_F(ScavengeTest, AnOverflowedRtAsksForAnotherScavengeAndLowSpaceIsReported) {
    uint32_t requests = memInterruptRequests[scavengeInterrupt], low = memInterruptRequests[lowSpaceInterrupt];
    rtOverflowed = 1;
    ASSERT_EQ(scavengeWith(nullptr, 1, 0), 1);
    EXPECT_EQ(memInterruptRequests[scavengeInterrupt], requests + 1) << "requested again";
    EXPECT_NE(scavengeServiceCount, memInterruptRequests[scavengeInterrupt]);
    scavengeOnInterrupt();  // the RT-pressure scavenge clears the flag and marks the request serviced
    EXPECT_EQ(rtOverflowed, 0);
    EXPECT_EQ(scavengeServiceCount, memInterruptRequests[scavengeInterrupt]);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], low);
    lowSpaceThreshold = 0x7FFFFFF0;  // more than OldSpace will ever have
    scavengeOnInterrupt();
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], low + 1);
    lowSpaceThreshold = 0;
}

TEST(ScavengeWithoutTables, AHeapBuiltWithoutRememberedTablesGetsThemOnFirstUse) {
    SpaceSizes z{};
    z.survivorWords = 2000;
    z.edenWords = 8000;
    z.permWords = 2000;
    z.oldWords = 40000;
    ASSERT_TRUE(startTestMemory(&z));
    oop root = oopOf(newArray(1));
    addScavengeRootSlot(&root);
    put(root, 0, oopOf(newBytes(4, 6)));
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    ASSERT_NE(rtObject, 0u);
    EXPECT_EQ(sysOop(rtOopX), rtObject);
    EXPECT_TRUE(isOld(root));
    EXPECT_EQ(slot(slot(root, 0), 0), 6u);
    EXPECT_EQ(heapFault(), "");
}

}  // namespace
