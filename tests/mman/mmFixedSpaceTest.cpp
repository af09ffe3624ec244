// FixedSpace: chunk sizes with terminators, segment fallback and growth, bodies that never move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"
#include "platpc/ntVirtualMemory.h"

namespace {

// Checks the allocator that keeps object headers in eden and their bodies in FixedSpace chunks
// listed in per-segment tables. The fixture starts a fresh heap with one fixed segment for each
// test, and the tests allocate byte objects through its fixed helper. They then free, grow,
// compact, scavenge or save, and compare body addresses, chunk owners and segment counts with what
// they held before. Shared state lies in the global segment list and in currentFixedSegment, which
// several tests set by hand to choose where the next allocation starts looking. Most finish with
// the verifiers.
constexpr uint32_t areaWords = 2000;

// Fails the test with the verifier's text when FixedSpace or the whole heap is unsound.
void expectSound() {
    const char* fault = verifyFixedSpace();
    ASSERT_EQ(fault, nullptr) << fault;
    fault = verifyHeap();
    ASSERT_EQ(fault, nullptr) << fault;
}

class FixedSpaceTest : public ::testing::Test {
protected:
    // The order matters: fixedBase and the class registry are read only after startTestMemory has
    // set up the heap, and initFixedSpace must precede the first fixed allocation.
    void SetUp() override {
        SpaceSizes sizes{};
        sizes.codeWords = 25000;
        sizes.stackWords = 3072;
        sizes.survivorWords = 2000;
        sizes.edenWords = 8000;
        sizes.largeWords = 4000;
        sizes.fixedWords = areaWords;
        sizes.permWords = 2000;
        sizes.oldWords = 20000;
        ASSERT_EQ(startTestMemory(&sizes), 1);
        ASSERT_EQ(initFixedSpace(spaceLayout.fixedBase, areaWords), 1);
        byteClass = sysOop(byteArrayClassOopX);
    }

    // Answers null when no segment has room, which the filling loops below use as their end
    // condition.
    ObjectHeader* fixed(uint32_t bytes, oop fill = 0) { return allocFixedObject(byteClass, bytes, 0, fill); }

    oop byteClass = 0;
};

TEST_F(FixedSpaceTest, BodiesAreSizedWithTwoZeroBytesAndStandInTheirChunks) {
    struct Row {
        uint32_t bytes, words;
    };
    // A chunk is one size word plus the body and its two zero bytes rounded up to words. So 6
    // bytes need 1 + 8/4 = 3 words, while 7 bytes need 1 + 3 = 4 because 9 rounds up to 12.
    for (Row row : {Row{0, 2}, Row{2, 2}, Row{3, 3}, Row{5, 3}, Row{6, 3}, Row{7, 4}, Row{2016, 506}}) {
        // Filling with ones makes the terminator visible: a zero after the body cannot be leftover
        // fill.
        ObjectHeader* h = fixed(row.bytes, 0xFFFFFFFF);
        ASSERT_NE(h, nullptr) << row.bytes;
        EXPECT_EQ(fixedChunkWordsFor(row.bytes), row.words) << row.bytes;
        EXPECT_EQ(sizeField(h), sizeCodeFixed);
        EXPECT_EQ(objDataSize(h), row.bytes);
        const uint8_t* body = reinterpret_cast<const uint8_t*>(objBody(h));
        EXPECT_EQ(body[row.bytes], 0) << row.bytes;
        EXPECT_EQ(body[row.bytes + 1], 0) << row.bytes;
        // Skipped for an empty body, where the unsigned index bytes - 1 would wrap.
        if (row.bytes) EXPECT_EQ(body[row.bytes - 1], 0xFF) << row.bytes;
        EXPECT_TRUE(isInFixedSpace(h->dataPtr));
    }
    expectSound();
}

TEST_F(FixedSpaceTest, PointerBodiesAreRefused) {
    EXPECT_EQ(allocFixedObject(byteClass, 40, hasPtrsBit, 0), nullptr);
    EXPECT_EQ(fixedUsedWords(), 0u);
}

TEST_F(FixedSpaceTest, NoRoomAnswersZeroAndChangesNothing) {
    // A 1000-byte body takes 1 + 251 = 252 words, so the 2000-word area is full after at most
    // seven. The loop's own last call already failed; the state is then recorded and one more
    // failure is measured against it.
    while (fixed(1000)) {
    }
    expectSound();
    uint32_t eden = edenPtr;
    uint32_t requests[10];
    std::memcpy(requests, memInterruptRequests, sizeof requests);
    uint32_t freeWords = firstFixedSegment->freeWords;
    EXPECT_EQ(fixed(1000), nullptr);
    // An unchanged edenPtr shows that the refused request left no header behind in eden.
    EXPECT_EQ(edenPtr, eden);
    EXPECT_EQ(std::memcmp(requests, memInterruptRequests, sizeof requests), 0) << "no interrupt for FixedSpace";
    EXPECT_EQ(firstFixedSegment->freeWords, freeWords);
    expectSound();
}

TEST_F(FixedSpaceTest, GrownSegmentTakesWhatTheFirstCannotAndBodiesNeverMove) {
    std::vector<ObjectHeader*> objs;
    std::vector<uint32_t> bodies;
    // Each body is filled with its own index, so a body that was moved or overwritten can be told
    // from its neighbours later.
    while (ObjectHeader* h = fixed(600, makeSmallInteger(static_cast<int32_t>(objs.size())))) {
        objs.push_back(h);
        bodies.push_back(h->dataPtr);
    }
    PrimResult r = primGrowFixedSpace(makeSmallInteger(8000));
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, trueOop());
    EXPECT_EQ(fixedSegmentCount(), 2u);
    expectSound();
    ObjectHeader* h = fixed(600, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(fixedSegmentOfAddress(h->dataPtr), fixedSegmentOfAddress(bodies[0]));
    EXPECT_GT(h->dataPtr, oldSpaceStart);
    // Free every other object and compact the tables: no body moves.
    for (size_t i = 0; i < objs.size(); i += 2) freeObject(objs[i]);
    compactFixedTables();
    for (size_t i = 1; i < objs.size(); i += 2) {
        EXPECT_EQ(objs[i]->dataPtr, bodies[i]);
        // A 600-byte body has 150 slots, so slot 149 is its last; the odd-numbered objects were
        // not freed and must still hold their index there.
        EXPECT_EQ(objBody(objs[i])[149], makeSmallInteger(static_cast<int32_t>(i)));
    }
    expectSound();
}

TEST_F(FixedSpaceTest, ASplitWithoutTableRoomGoesToAnotherSegmentWhileAnExactFitStays) {
    ASSERT_EQ(growFixedSpace(1000), 1);
    FixedSegment* a = currentFixedSegment;
    std::vector<ObjectHeader*> objs;
    // The object that lands outside a ends the loop without being pushed. Its header is the newest
    // in eden, the 12 bytes just below edenPtr, and is freed from there.
    while (ObjectHeader* h = fixed(100)) {
        if (fixedSegmentOfAddress(h->dataPtr) != a) break;
        objs.push_back(h);
    }
    // The allocation that spilled over went to the other segment; give it back, then use up a's
    // last chunk entirely so that a split in a has no words for a new table entry.
    freeObject(hdr(edenPtr - 12));
    currentFixedSegment = a;
    // Cutting a chunk off the tail also costs the words of one table entry, so n is the largest
    // chunk the tail can still give.
    uint32_t n = a->last->words - largeEntryWords;
    // With n below 3 the unsigned size computed next would wrap; n = 3 gives a 3-byte body.
    ASSERT_GE(n, 3u);
    // A body of 4n - 9 bytes plus two zero bytes rounds up to n - 1 words, and the size word makes
    // it exactly n, which leaves the tail at zero.
    ObjectHeader* filler = fixed(4 * (n - 1) - 5);
    ASSERT_NE(filler, nullptr);
    ASSERT_EQ(a->last->words, 0u);
    uint32_t hole = objs[3]->dataPtr;
    freeObject(objs[3]);
    expectSound();
    // The hole is 1 + 26 = 27 words and this request needs 1 + 6 = 7, so using the hole would
    // leave 20 words that need an entry of their own.
    ObjectHeader* split = fixed(20);
    ASSERT_NE(split, nullptr);
    EXPECT_NE(fixedSegmentOfAddress(split->dataPtr), a) << "a split needing a table entry moves on";
    // Set again so that the search starts in a, where the 27-word hole is still free.
    currentFixedSegment = a;
    ObjectHeader* exact = fixed(100);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->dataPtr, hole) << "an exact fit needs no entry";
    expectSound();
}

TEST_F(FixedSpaceTest, GrowPrimitiveChecksItsArgument) {
    struct Row {
        oop arg;
        int32_t failCode;
        uint32_t segments;
    };
    // The rows share one heap, so the segment counts accumulate: refused arguments and zero leave
    // one segment, and the final row adds the second.
    for (Row row : {Row{makeSmallInteger(-1), 3, 1}, Row{makeCharacter(65), 3, 1}, Row{0x1000, 3, 1},
                    Row{makeSmallInteger(0), primSucceeded, 1}, Row{makeSmallInteger(1), primSucceeded, 2}}) {
        PrimResult r = primGrowFixedSpace(row.arg);
        EXPECT_EQ(r.failCode, row.failCode) << row.arg;
        if (row.failCode == primSucceeded) EXPECT_EQ(r.value, trueOop());
        EXPECT_EQ(fixedSegmentCount(), row.segments) << row.arg;
    }
    EXPECT_EQ(growFixedSpace(0x3FFFFFFF), 0) << "a size past the address space is refused, not wrapped";
    EXPECT_EQ(fixedSegmentCount(), 2u);
    // Adding the two terminator bytes to 0xFFFFFFFE gives zero in 32 bits, so an unchecked size
    // would pass for a tiny request.
    EXPECT_EQ(allocFixedObject(byteClass, 0xFFFFFFFE, 0, fillNone), nullptr);
    expectSound();
}

TEST_F(FixedSpaceTest, DeadOwnersChunkIsFreedByTheScavengeButItsBodyStaysReadable) {
    ObjectHeader* dead = fixed(100, 0x61626364);
    ObjectHeader* live = fixed(100, 7);
    uint32_t deadBody = dead->dataPtr;
    // The scavenge is imitated by hand. The copy must be taken before live's dataPtr is
    // overwritten with the forwarding address, or the body's address would be lost. Nothing
    // forwards dead, so its chunk counts as ownerless.
    ObjectHeader* copy = allocNewHeaderOnly();
    *copy = *live;
    live->dataPtr = addressOf(copy) | forwardedBit;
    afterScavengeFixedSpace();
    ASSERT_EQ(verifyFixedSpace(), nullptr) << verifyFixedSpace();
    EXPECT_EQ(fixedCurrentUsedChunks(), 1u);
    EXPECT_EQ(*wordAt(deadBody), 0x61626364u);
    // The body starts one word into the chunk, after the size word.
    EXPECT_EQ(copy->dataPtr, firstFixedSegment->first->next->data + 4);
    // The next allocation of that size reuses the freed chunk at the same address.
    ObjectHeader* again = fixed(100, 9);
    EXPECT_EQ(again->dataPtr, deadBody);
}

TEST_F(FixedSpaceTest, OwnerChangesFindTheChunkThroughTheBody) {
    ObjectHeader* a = fixed(64);
    ObjectHeader* other = allocNewHeaderOnly();
    *other = *a;
    // The chunk is looked up through the header's body address, so the owner is changed while a
    // still has it, before a becomes a dummy.
    setFixedBodyOwner(addressOf(a), addressOf(other));
    makeDummyObject(addressOf(a), 0);
    EXPECT_EQ(firstFixedSegment->first->owner, addressOf(other));
    // An owner of zero gives the chunk back, which brings the used words to zero.
    setFixedBodyOwner(addressOf(other), 0);
    EXPECT_EQ(fixedUsedWords(), 0u);
    EXPECT_EQ(verifyFixedSpace(), nullptr) << verifyFixedSpace();
}

// Collects what a space writer writes.
uint32_t collect(void* file, const void* bytes, uint32_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(file);
    out->insert(out->end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
    return 0;
}

TEST_F(FixedSpaceTest, WriterSavesUsedBodiesThenTablesWithSegmentBoundaries) {
    fixed(10, 0x01010101);
    ObjectHeader* gone = fixed(10);
    freeObject(gone);
    ASSERT_EQ(growFixedSpace(500), 1);
    // Directs the next allocation to the new segment, so that both segments hold a used body to
    // save.
    currentFixedSegment = lastFixedSegment;
    ObjectHeader* b = fixed(20, 0x02020202);
    ASSERT_NE(b, nullptr);
    FixedSegment* s1 = firstFixedSegment;
    FixedSegment* s2 = s1->next;
    LargeChunk tailBefore = *s1->last;
    std::vector<uint8_t> out;
    uint32_t bytes = 0;
    ASSERT_EQ(writeFixedSpace(collect, &out, &bytes), 0u);
    // Only used chunks are counted: 4 words for 10 bytes and 7 for 20, so 44 bytes of bodies come
    // before the tables.
    uint32_t dataBytes = 4 * (fixedChunkWordsFor(10) + fixedChunkWordsFor(20));
    // tableTop is the last entry itself, not one past it, hence the + 1.
    uint32_t t1 = 20 * static_cast<uint32_t>(s1->tableTop - s1->tableBase + 1);
    uint32_t t2 = 20 * static_cast<uint32_t>(s2->tableTop - s2->tableBase + 1);
    ASSERT_EQ(bytes, dataBytes + t1 + t2);
    ASSERT_EQ(out.size(), bytes);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(out.data()), 10u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(out.data() + 4), 0x01010101u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(out.data() + 4 * fixedChunkWordsFor(10)), 20u);
    // The first table's free tail, now its top entry, carried the boundary and got its words back.
    EXPECT_EQ(s1->last, s1->tableTop);
    EXPECT_EQ(s2->last, s2->tableTop);
    // The saved tables start right after the bodies, and the first table's tail sits at the same
    // index in the output as in memory.
    const LargeChunk* saved = reinterpret_cast<const LargeChunk*>(out.data() + dataBytes) + (s1->last - s1->tableBase);
    EXPECT_EQ(saved->owner, makeSmallInteger(static_cast<int32_t>(t1 / 20)));
    EXPECT_EQ(saved->next, s2->tableBase);
    // In the saved copy the tail spans the whole distance to the second segment's first chunk,
    // while the entry in memory must be back to its earlier contents.
    EXPECT_EQ(saved->words, (s2->first->data - s1->last->data) / 4);
    EXPECT_EQ(std::memcmp(s1->last, &tailBefore, sizeof tailBefore), 0);
    expectSound();
}

TEST_F(FixedSpaceTest, VerifierNamesAClobberedTerminatorAndABrokenSegmentList) {
    ObjectHeader* a = fixed(8);
    reinterpret_cast<uint8_t*>(objBody(a))[8] = 'x';
    const char* fault = verifyFixedSpace();
    ASSERT_NE(fault, nullptr);
    EXPECT_NE(std::strstr(fault, "FixedSpace segment"), nullptr) << fault;
    EXPECT_NE(std::strstr(fault, "byte 8 after the 8-byte body"), nullptr) << fault;
    // The terminator is repaired first, so that the next fault reported can only come from the
    // broken back link.
    reinterpret_cast<uint8_t*>(objBody(a))[8] = 0;
    ASSERT_EQ(growFixedSpace(100), 1);
    lastFixedSegment->prev = nullptr;
    fault = verifyFixedSpace();
    ASSERT_NE(fault, nullptr);
    EXPECT_NE(std::strstr(fault, "links back"), nullptr) << fault;
}

}  // namespace
