// OldSpace: free-list choice, the size tree path, headroom, growing and shrinking, segments, primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"
#include "platpc/ntVirtualMemory.h"

namespace {

int remembered = 0;
int refuseRemember = 0;
// Counts rememberings and answers as the test asks.
int countingRemember(ObjectHeader*) {
    remembered++;
    return refuseRemember ? 0 : 1;
}

class OldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        oldSpaceHeadroom = 0;
        bytes = sysOop(byteArrayClassOopX);
        array = sysOop(arrayClassOopX);
        remembered = refuseRemember = 0;
    }
    void TearDown() override { expectSound(); }
    void expectSound() {
        markNewSpaceEnds();
        const char* fault = verifyHeap();
        ASSERT_EQ(fault, nullptr) << fault;
    }
    // A free block of n words taken from the gap.
    uint32_t freeBlock(uint32_t n) {
        uint32_t a = allocOldData(n, 1);
        EXPECT_NE(a, 0u);
        freeOldArea(a, n);
        return a;
    }
    oop bytes = 0, array = 0;
};

// A 12-word request with lists 24 and 13 takes from 24 (a multiple) and leaves 12 words on list 12.
TEST_F(OldTest, ExactListsPreferMultiples) {
    uint32_t b24 = allocOldData(24, 1);
    uint32_t b13 = allocOldData(13, 1);
    freeOldArea(b24, 24);
    freeOldArea(b13, 13);
    uint32_t got = allocOldData(12, 1);
    EXPECT_EQ(got, b24);
    EXPECT_EQ(freeListHeads[12], b24 + 48);
    EXPECT_EQ(freeListHeads[13], b13);
    EXPECT_EQ(freeListHeads[24], 0u);
    EXPECT_EQ(freeBlockCount, 2u);
    EXPECT_EQ(freeWords, 25u);
    freeOldArea(got, 12);
}

// The tree search takes the exact node or the last node on its one path, never any other.
TEST_F(OldTest, TreePathEndingAtALargerNodeTakesIt) {
    freeBlock(80);
    uint32_t big = freeBlock(120);
    EXPECT_EQ(allocOldData(100, 1), big);
    EXPECT_EQ(freeListHeads[20], big + 400) << "the 20-word rest goes to list 20";
    freeOldArea(big, 100);
}

TEST_F(OldTest, TreePathEndingAtASmallerNodeFallsToTheGap) {
    uint32_t big = freeBlock(120);
    freeBlock(80);
    uint32_t fill = oldCache.dataFill;
    uint32_t got = allocOldData(100, 1);
    EXPECT_EQ(got, fill) << "the 120-word root was passed, the path ended at 80";
    EXPECT_EQ(freeListHeads[0], big);
    freeOldArea(got, 100);
}
// Without headroom allowance the gap of headroom + n - 1 words is not touched.
TEST_F(OldTest, HeadroomIsKeptUnlessAllowed) {
    const uint32_t n = 40;
    uint32_t gap = segmentGapWords(&oldCache);
    oldSpaceHeadroom = gap - (n - 1);
    EXPECT_EQ(allocOldData(n, 0), 0u);
    EXPECT_EQ(segmentGapWords(&oldCache), gap);
    EXPECT_EQ(allocOld(array, 4 * n, flagsPointers, nilOop(), 0), nullptr);
    EXPECT_EQ(otFreeCount, 1u) << "a header whose body failed goes back";
    EXPECT_NE(allocOld(array, 4 * n, flagsPointers, nilOop(), 1), nullptr);
    EXPECT_EQ(otFreeCount, 0u);
    ASSERT_EQ(growOldSpace(oldSpaceHeadroom + 1000), 1);
    EXPECT_EQ(segmentCount(), 2u);
    EXPECT_NE(allocOld(array, 4 * n, flagsPointers, nilOop(), 0), nullptr) << "another segment now holds the headroom";
}

// Shrinking an extended 2020-byte object by 2 words leaves 2012 bytes and its size word on list 1.
TEST_F(OldTest, ShrinkOutOfTheExtendedForm) {
    ObjectHeader* h = allocOld(bytes, 2020, flagsBytes, 0, 1);
    ASSERT_EQ(sizeField(h), sizeCodeExtended);
    uint32_t sizeWord = h->dataPtr - 4;
    EXPECT_EQ(shrinkOldObject(h, 2, 2), 2u);
    EXPECT_EQ(objDataSize(h), 2012u);
    EXPECT_EQ(sizeField(h), 2012u);
    EXPECT_EQ(freeListHeads[1], sizeWord);
    EXPECT_EQ(freeListHeads[2], h->dataPtr + 4 * 503);
    EXPECT_EQ(shrinkOldObject(h, 600, 0), 503u) << "cut to the body's words";
    EXPECT_EQ(h->dataPtr, 0u);
    ObjectHeader* n = allocInEden(bytes, 40, flagsBytes, 0);
    EXPECT_EQ(shrinkOldObject(n, 2, 0), 0u) << "only OldSpace bodies";
}

// Growing keeps the contents, fills the new slots, frees the old body and refuses foreign bodies.
TEST_F(OldTest, GrowObject) {
    ObjectHeader* h = allocOld(array, 40, flagsPointers, nilOop(), 1);
    for (uint32_t i = 0; i < 10; i++) objBody(h)[i] = makeSmallInteger(i);
    uint32_t oldBody = h->dataPtr;
    EXPECT_EQ(growObject(h, 600, 10), 600u);
    EXPECT_EQ(objDataSize(h), 40u + 2400);
    EXPECT_EQ(sizeField(h), sizeCodeExtended);
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(objBody(h)[i], makeSmallInteger(i));
    EXPECT_EQ(objBody(h)[609], nilOop());
    EXPECT_EQ(freeListHeads[10], oldBody);
    expectSound();
    ObjectHeader* b = allocOld(bytes, 5, flagsBytes, 0, 1);
    EXPECT_EQ(growObject(b, 1, 1), 1u);
    EXPECT_EQ(objDataSize(b), 9u);
    EXPECT_EQ(objBody(b)[2], 0u);
    EXPECT_EQ(growObject(allocInEden(array, 8, flagsPointers, nilOop()), 10, 10), 0u);
    // Without room for the preferred size the steps fall back towards the minimum.
    oldSpaceHeadroom = 0;
    uint32_t gap = segmentGapWords(&oldCache);
    ObjectHeader* c = allocOld(array, 4, flagsPointers, nilOop(), 1);
    uint32_t added = growObject(c, gap + 5000, gap / 2);
    EXPECT_GE(added, gap / 2);
    EXPECT_LT(added, gap);
}

// A PermSpace object is entered in OldRt before its body moves to OldSpace.
TEST_F(OldTest, GrowingAPermSpaceObjectRemembersItFirst) {
    memRememberInOldRtHook = countingRemember;
    ObjectHeader* p = allocPermForLoading(array, 8, flagsPointers, nilOop());
    ASSERT_NE(p, nullptr);
    uint32_t permBody = p->dataPtr;
    refuseRemember = 1;
    EXPECT_EQ(growObject(p, 4, 4), 0u);
    EXPECT_EQ(p->dataPtr, permBody);
    refuseRemember = 0;
    EXPECT_EQ(growObject(p, 4, 4), 4u);
    EXPECT_EQ(remembered, 2);
    EXPECT_TRUE(isInOldData(p->dataPtr));
    EXPECT_EQ(permFreeChain, permBody) << "the old body joins the PermSpace chain";
    EXPECT_EQ(permFreeWords, 2u);
}

// Freed headers are reused; marked or remembered ones stay as empty ByteArrays.
TEST_F(OldTest, HeadersGoBackToTheFreeListOrStayAsPlaceholders) {
    ObjectHeader* a = allocOld(array, 16, flagsPointers, nilOop(), 1);
    freeObject(a);
    EXPECT_EQ(otFreeCount, 1u);
    EXPECT_EQ(allocOld(bytes, 3, flagsBytes, 0, 1), a);
    EXPECT_EQ(otFreeCount, 0u);
    for (uint32_t bit : {isMarkedBit, inRtBit}) {
        ObjectHeader* b = allocOld(array, 16, flagsPointers | bit, nilOop(), 1);
        freeObject(b);
        EXPECT_EQ(b->cls, bytes);
        EXPECT_EQ(objDataSize(b), 0u);
        EXPECT_EQ(b->dataPtr, 0u);
        EXPECT_EQ(otFreeCount, 0u);
    }
    sweepPointer = addressOf(a) - 12 * 100;
    ObjectHeader* m = allocOld(bytes, 4, flagsBytes, 0, 1);
    EXPECT_TRUE(m->flags & isMarkedBit) << "headers above the sweep pointer are born marked";
    sweepPointer = 0xFFFFFFFF;
}

// A new-space class or fill value is remembered; a refused remembering leaves nothing behind.
TEST_F(OldTest, NewSpaceReferencesAreRemembered) {
    memRememberInRtHook = countingRemember;
    ObjectHeader* young = allocInEden(array, 0, flagsPointers, 0);
    ObjectHeader* h = allocOld(array, 8, flagsPointers, oopOf(young), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(remembered, 1);
    uint32_t words = freeWords, entries = otFreeCount;
    refuseRemember = 1;
    EXPECT_EQ(allocOld(array, 8, flagsPointers, oopOf(young), 1), nullptr);
    EXPECT_EQ(otFreeCount, entries + 1);
    EXPECT_EQ(freeWords, words + 2);
    objBody(h)[0] = objBody(h)[1] = nilOop();
}

// Words of a region asked for with n words (the platform rounds to pages).
uint32_t regionWords(uint32_t n) { return (4 * (n + 9) + pageSize() - 1) / pageSize() * pageSize() / 4; }

// Empty run-time segments are given back only while the other gaps still cover the headroom.
TEST_F(OldTest, SegmentsAreAddedAndReleased) {
    uint32_t firstGap = segmentGapWords(&oldCache);
    ASSERT_EQ(growOldSpace(20000), 1);
    ASSERT_EQ(growOldSpace(30000), 1);
    EXPECT_EQ(segmentCount(), 3u);
    expectSound();
    oldSpaceHeadroom = firstGap + 25000;
    EXPECT_EQ(releaseEmptySegments(1), regionWords(20000)) << "the larger segment must stay for the headroom";
    EXPECT_EQ(segmentCount(), 2u);
    EXPECT_EQ(releaseEmptySegments(0xFFFFFFF), 0u);
    oldSpaceHeadroom = 0;
    EXPECT_EQ(releaseEmptySegments(0xFFFFFFF), regionWords(30000));
    EXPECT_EQ(segmentCount(), 1u);
    EXPECT_EQ(releaseEmptySegments(0xFFFFFFF), 0u) << "the start-up segment is never given back";
    EXPECT_EQ(growOldSpace(0), 1);
    EXPECT_EQ(segmentCount(), 1u);
}

// The primitives check their arguments; 328 with fewer than 4 bytes frees nothing.
TEST_F(OldTest, OldSpacePrimitives) {
    struct { const char* name; PrimResult r; int32_t code; } bad[] = {
        {"323 negative", primGrowOldSpace(makeSmallInteger(-4)), 3},
        {"323 nil", primGrowOldSpace(nilOop()), 3},
        {"328 nil", primAddFreeOldBlock(nilOop()), 3},
        {"329 negative", primReleaseEmptySegments(makeSmallInteger(-1)), 3},
        {"409 nil", primSetOldSpaceHeadroom(nilOop(), nilOop()), 3},
    };
    for (auto& c : bad) EXPECT_EQ(c.r.failCode, c.code) << c.name;
    for (int small : {0, 3}) {
        PrimResult r = primAddFreeOldBlock(makeSmallInteger(small));
        EXPECT_EQ(r.value, trueOop());
        EXPECT_EQ(freeBlockCount, 0u) << small << " bytes free nothing";
        EXPECT_EQ(freeListHeads[0], 0u);
    }
    EXPECT_EQ(primAddFreeOldBlock(makeSmallInteger(403)).value, trueOop());
    EXPECT_EQ(freeWords, 100u);
    EXPECT_EQ(freeBlockCount, 1u);
    EXPECT_EQ(primAddFreeOldBlock(makeSmallInteger(0x1FFFFFFF)).value, falseOop());
    EXPECT_EQ(primGrowOldSpace(makeSmallInteger(40000)).value, trueOop());
    EXPECT_EQ(segmentCount(), 2u);
    PrimResult r = primReleaseEmptySegments(makeSmallInteger(4));
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(static_cast<uint32_t>(smallIntegerValue(r.value)), 4 * regionWords(10000));
    EXPECT_EQ(primSetOldSpaceHeadroom(nilOop(), makeSmallInteger(4003)).value, nilOop());
    EXPECT_EQ(oldSpaceHeadroom, 1000u);
}

// With a low-space threshold set, allocation that leaves too little requests the warning.
TEST_F(OldTest, LowSpaceIsRequestedUnderTheThreshold) {
    uint32_t before = memInterruptRequests[lowSpaceInterrupt];
    freeOldArea(allocOldData(10, 1), 10);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], before) << "no threshold, no warning";
    lowSpaceThreshold = 4 * (segmentGapWords(&oldCache) + 100);
    freeOldArea(allocOldData(10, 1), 10);
    EXPECT_EQ(memInterruptRequests[lowSpaceInterrupt], before + 1);
    lowSpaceThreshold = 0;
}

// Every kind of damage is reported with its space, its address and what was expected.
TEST_F(OldTest, VerifierReportsDamage) {
    ObjectHeader* a = allocOld(array, 16, flagsPointers, nilOop(), 1);
    ObjectHeader* b = allocOld(bytes, 400, flagsBytes, 0, 1);
    freeBlock(7);
    freeBlock(70);
    freeBlock(90);
    ObjectHeader* n = allocInEden(bytes, 20, flagsBytes, 0);
    ObjectHeader* extended = allocOld(bytes, 3000, flagsBytes, 0, 1);
    freeNewObject(allocInEden(bytes, 20, flagsBytes, 0));
    expectSound();
    struct Damage {
        const char* expect;
        uint32_t* word;
        uint32_t value;
    };
    FreeTreeBlock* root = reinterpret_cast<FreeTreeBlock*>(wordAt(freeListHeads[0]));
    Damage cases[] = {
        {"expected freeBlockCount", &freeBlockCount, freeBlockCount + 1},
        {"expected freeWords", &freeWords, freeWords - 1},
        {"bitmap bit is clear", reinterpret_cast<uint32_t*>(&freeListBitmap), 0},
        {"expected otFreeCount", &otFreeCount, 1},
        {"overlaps", &b->flags, withSizeField(b->flags, 416)},
        {"nothing covers", &oldCache.dataFill, oldCache.dataFill + 8},
        {"slot 2 holds", &objBody(a)[2], addressOf(b) + 4},
        {"names no live header", &b->cls, addressOf(b) + 4},
        {"expected a tagged size", &root->taggedSize, 90 * 4},
        {"parent", reinterpret_cast<uint32_t*>(&root->right->parent), 0},
        {"breaks the order", &root->taggedSize, 95 * 4 + 3},
        {"eden: object", &n->flags, withSizeField(n->flags, 1000)},
        {"size word", wordAt(extended->dataPtr - 4), 2000},
    };
    for (auto& d : cases) {
        uint32_t saved = *d.word;
        *d.word = d.value;
        if (d.word == &oldCache.dataFill) writeBackSegmentCache();
        const char* fault = verifyHeap();
        ASSERT_NE(fault, nullptr) << d.expect;
        EXPECT_NE(std::string(fault).find(d.expect), std::string::npos) << fault;
        *d.word = saved;
        ASSERT_EQ(verifyHeap(), nullptr) << d.expect;
    }
}

}  // namespace

namespace {

// Records are found for headers, data and OT addresses; references into OldSpace are recognised.
TEST_F(OldTest, RecordLookupsAndReferencesIntoOldSpace) {
    ObjectHeader* o = allocOld(array, 8, flagsPointers, nilOop(), 1);
    ObjectHeader* p = allocPermForLoading(array, 8, flagsPointers, makeSmallInteger(1));
    EXPECT_EQ(spaceRecordOfHeader(addressOf(o)), currentSegment);
    EXPECT_EQ(spaceRecordOfHeader(addressOf(p)), &permSpace);
    EXPECT_EQ(spaceRecordOfAddress(o->dataPtr), currentSegment);
    EXPECT_EQ(spaceRecordOfDataInUse(o->dataPtr), currentSegment);
    EXPECT_EQ(spaceRecordOfHeader(o->dataPtr), nullptr) << "a body address is no header";
    EXPECT_EQ(spaceRecordOfHeader(edenStart), nullptr);
    EXPECT_TRUE(objectRefersToOld(p)) << "its class is an OldSpace object";
    ObjectHeader* q = allocPermForLoading(p->cls, 8, flagsPointers, makeSmallInteger(1));
    q->cls = makeSmallInteger(4);
    EXPECT_FALSE(objectRefersToOld(q));
    objBody(q)[1] = oopOf(o);
    EXPECT_TRUE(objectRefersToOld(q)) << "a slot holds an OldSpace object";
    objBody(q)[1] = makeSmallInteger(1);
    ASSERT_EQ(growObject(q, 1, 1), 1u);
    EXPECT_TRUE(objectRefersToOld(q)) << "its body lies in OldSpace";
    q->cls = array;
}

}  // namespace

namespace {

// The segment chosen is the one with the smallest gap larger than the request.
TEST_F(OldTest, SelectionPrefersTheTightestSegmentThatFits) {
    ASSERT_EQ(growOldSpace(3000), 1);
    ASSERT_EQ(growOldSpace(9000), 1);
    writeBackSegmentCache();
    SpaceRecord* small = nullptr;
    SpaceRecord* middle = nullptr;
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        uint32_t g = segmentGapWords(s);
        if (g < 5000) small = s;
        else if (g < 20000) middle = s;
    }
    ASSERT_TRUE(small && middle);
    oldSpaceHeadroom = 0;
    ASSERT_TRUE(currentSegment != small && currentSegment != middle);
    uint32_t gap = segmentGapWords(&oldCache);
    ASSERT_NE(allocOld(bytes, 4 * (gap - 10), flagsBytes, fillNone, 1), nullptr);  // leaves 6 words
    ASSERT_LT(segmentGapWords(&oldCache), 10u);
    ASSERT_EQ(selectSegmentWithRoom(2000, 1), 1);
    EXPECT_EQ(currentSegment, small);
    ASSERT_EQ(selectSegmentWithRoom(5000, 1), 1);
    EXPECT_EQ(currentSegment, middle);
    EXPECT_EQ(selectSegmentWithRoom(50000, 1), 0);
    EXPECT_EQ(currentSegment, middle) << "a failed selection changes nothing";
}

// A choice kept from the last search answers only while nothing but the chosen segment's gap has
// shrunk: a smaller request, a new segment or a headroom request without a spare segment searches
// again and finds what a full search finds.
TEST_F(OldTest, KeptSelectionNeverHidesATighterSegment) {
    ASSERT_EQ(growOldSpace(60000), 1);
    writeBackSegmentCache();
    SpaceRecord* start = currentSegment;
    SpaceRecord* big = start == firstSegment ? firstSegment->next : firstSegment;
    ASSERT_TRUE(big && big != start);
    // The start-up segment keeps 3000 words, more than the requests and less than the headroom.
    uint32_t gap = segmentGapWords(&oldCache);
    ASSERT_GT(gap, 6000u);
    ASSERT_NE(allocOld(bytes, 4 * (gap - 3000 - 3), flagsBytes, fillNone, 1), nullptr);
    oldSpaceHeadroom = 20000;
    ASSERT_LT(segmentGapWords(&oldCache), 1000 + oldSpaceHeadroom);
    ASSERT_EQ(selectSegmentWithRoom(1000, 0), 1);
    EXPECT_EQ(currentSegment, start) << "the tightest fit, the big segment sparing the headroom";
    uint32_t taken = allocOldData(200, 1);
    ASSERT_NE(taken, 0u);
    freeOldArea(taken, 200);
    EXPECT_EQ(selectSegmentWithRoom(1000, 0), 1) << "kept: only the chosen gap shrank";
    EXPECT_EQ(currentSegment, start);
    // A new segment with a gap between the request and the kept one's is the tighter fit.
    ASSERT_EQ(growOldSpace(1500), 1);
    writeBackSegmentCache();
    SpaceRecord* tight = nullptr;
    for (SpaceRecord* r = firstSegment; r; r = r->next)
        if (r != start && r != big) tight = r;
    ASSERT_TRUE(tight);
    ASSERT_GT(segmentGapWords(tight), 1000u);
    ASSERT_LT(segmentGapWords(tight), segmentGapWords(&oldCache));
    ASSERT_EQ(selectSegmentWithRoom(1000, 0), 1);
    EXPECT_EQ(currentSegment, tight) << "the new segment was searched";
    // Back to the start-up segment for a request the tight one cannot take, then a small one
    // that the tight segment fits more closely.
    ASSERT_EQ(selectSegmentWithRoom(2500, 0), 1);
    EXPECT_EQ(currentSegment, start);
    ASSERT_EQ(selectSegmentWithRoom(100, 0), 1);
    EXPECT_EQ(currentSegment, tight) << "a smaller request than the kept one's searches again";
    // With the headroom larger than every gap no choice is kept or made without the allowance.
    oldSpaceHeadroom = 100000;
    ASSERT_EQ(selectSegmentWithRoom(2500, 1), 1);
    EXPECT_EQ(currentSegment, start);
    EXPECT_EQ(selectSegmentWithRoom(2500, 0), 0) << "no segment spares the headroom";
    oldSpaceHeadroom = 0;
}

}  // namespace

namespace {

int grayed = 0;
// Counts what the marker is handed.
void countGray(ObjectHeader*) { grayed++; }

// A placeholder's class store grays the class only while marking and only for a marked header.
TEST_F(OldTest, PlaceholderClassStoreFollowsTheMarkingRule) {
    memIncMarkHook = countGray;
    memIncMarking = 1;
    grayed = 0;
    freeObject(allocOld(array, 8, flagsPointers | inRtBit, nilOop(), 1));
    EXPECT_EQ(grayed, 0) << "an unmarked target grays nothing";
    freeObject(allocOld(array, 8, flagsPointers | isMarkedBit, nilOop(), 1));
    EXPECT_EQ(grayed, 1);
    freeObject(allocPermForLoading(array, 8, flagsPointers | isMarkedBit, nilOop()));
    EXPECT_EQ(grayed, 2);
    memIncMarking = 0;
    freeObject(allocOld(array, 8, flagsPointers | isMarkedBit, nilOop(), 1));
    EXPECT_EQ(grayed, 2);
}

}  // namespace
