// LargeSpace: the chunk allocator's fit and split rules, the request path, owners, compaction, eviction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"
#include "platpc/ntVirtualMemory.h"

namespace {

// The expected word counts in the tests follow from this size, 16000 bytes with the chunk table
// included. Some requests, such as the 8000 and 12000 byte ones, fail or succeed only because of
// it.
constexpr uint32_t areaWords = 4000;

// Fails the test with the verifier's text when LargeSpace or the whole heap is unsound.
void expectSound() {
    // ASSERT_EQ leaves only this helper, so the calling test goes on after a failure here.
    // LargeSpace is checked first, because verifyHeap takes in everything else as well.
    const char* fault = verifyLargeSpace();
    ASSERT_EQ(fault, nullptr) << fault;
    fault = verifyHeap();
    ASSERT_EQ(fault, nullptr) << fault;
}

// Gives each test a small heap of its own with a fresh LargeSpace. Tests may therefore move
// edenPtr and pastFill or damage the chunk table without putting them back for the next test.
class LargeSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes sizes{};
        sizes.codeWords = 25000;
        sizes.stackWords = 3072;
        sizes.survivorWords = 2000;
        sizes.edenWords = 8000;
        sizes.largeWords = areaWords;
        sizes.fixedWords = 2000;
        sizes.permWords = 2000;
        sizes.oldWords = 20000;
        ASSERT_EQ(startTestMemory(&sizes), 1);
        // Must come after startTestMemory, which fills in spaceLayout.largeBase.
        ASSERT_EQ(initLargeSpace(spaceLayout.largeBase, areaWords, 0), 1);
        byteClass = sysOop(byteArrayClassOopX);
        requestsBefore = memInterruptRequests[compactLargeSpaceInterrupt];
    }

    // A LargeSpace-bodied byte object of the given size whose body words all hold fill.
    ObjectHeader* large(uint32_t bytes, uint32_t fill = 0) {
        // The flags are 0, so the body holds plain bytes. The result is nullptr when either the
        // chunk or the header finds no room.
        return allocLargeObject(byteClass, bytes, 0, fill);
    }

    // An OldSpace (or PermSpace) header that takes a LargeSpace body, as a tenured object has.
    ObjectHeader* withLargeBody(ObjectHeader* h, uint32_t bytes, uint32_t fill) {
        // The extra word in front of the body holds its size in bytes. For 2000 bytes the chunk
        // has 500 + 1 words, and dataPtr skips the first 4 bytes.
        uint32_t data = largeChunkAlloc(addressOf(h), bodyWordsFor(bytes) + 1);
        if (!data) return nullptr;
        h->dataPtr = data + 4;
        // The size field holds only a code here, so objDataSize has to find the real size in the
        // word before the body.
        h->flags = withSizeField(h->flags, sizeCodeLarge);
        *wordAt(data) = bytes;
        // Each word gets a different value, so a body copied or slid to a wrong offset shows up
        // when a test reads it back.
        for (uint32_t i = 0; i < bodyWordsFor(bytes); i++) objBody(h)[i] = fill + i;
        return h;
    }

    oop byteClass = 0;
    uint32_t requestsBefore = 0;
};

TEST_F(LargeSpaceTest, FreshSpaceIsOneFreeChunkBelowOneEntry) {
    // One table entry is taken from the area itself: 4000 - 5 = 3995 free words.
    EXPECT_EQ(largeFreeWords, areaWords - largeEntryWords);
    EXPECT_EQ(firstLargeChunk, lastLargeChunk);
    EXPECT_EQ(largeBudget, 5000u);
    expectSound();
}

TEST_F(LargeSpaceTest, ObjectHasHeaderInEdenAndBodyInAChunk) {
    uint32_t eden = edenPtr;
    ObjectHeader* h = large(3000, makeSmallInteger(7));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addressOf(h), eden);
    // A header takes 12 bytes of eden; the body takes none.
    EXPECT_EQ(edenPtr, eden + 12);
    EXPECT_EQ(sizeField(h), sizeCodeLarge);
    EXPECT_EQ(objDataSize(h), 3000u);
    LargeChunk* c = largeChunkOfOwner(addressOf(h));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(h->dataPtr, c->data + 4);
    EXPECT_EQ(c->words, 750u + 1);
    // 3000 bytes are 750 words, so index 749 is the last one and shows that the fill reaches the
    // body's end.
    EXPECT_EQ(objBody(h)[749], makeSmallInteger(7));
    // The split took one entry from the last chunk: 5 words besides the body.
    EXPECT_EQ(largeFreeWords, areaWords - 2 * largeEntryWords - 751);
    expectSound();
}

TEST_F(LargeSpaceTest, PointerBodiesAreRefused) {
    uint32_t freeBefore = largeFreeWords;
    EXPECT_EQ(allocLargeObject(byteClass, 4000, hasPtrsBit, 0), nullptr);
    EXPECT_EQ(largeFreeWords, freeBefore);
    // A size near 4 GB must not wrap around into a small chunk.
    EXPECT_EQ(allocLargeObject(byteClass, 0xFFFFFFFE, 0, fillNone), nullptr);
    EXPECT_EQ(largeFreeWords, freeBefore);
    // 0xFFFFFFFE bytes round up to 0x40000000 words, plus the size word and the entry. Rounding up
    // by adding 3 in 32 bits would wrap to 1 and ask for almost nothing.
    EXPECT_EQ(largeRequest, 0x40000001u + largeEntryWords);
    expectSound();
}

// The fit rules: an exact fit elsewhere than the last chunk takes no entry; the last chunk needs 5 more.
TEST_F(LargeSpaceTest, ExactFitTakesNoEntryAndLastChunkNeedsFiveMore) {
    // Each body takes 100 + 1 words. Freeing the first leaves a hole of 101 words at the base,
    // with b between it and the last chunk.
    ObjectHeader* a = large(400);
    ObjectHeader* b = large(400);
    ASSERT_TRUE(a && b);
    // The table grows downwards into the end of the last chunk, so an unchanged base means that no
    // entry was added.
    LargeChunk* base = largeTableBase;
    freeObject(a);
    ObjectHeader* c = large(400);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(largeTableBase, base) << "an exact fit must not take a table entry";
    EXPECT_EQ(c->dataPtr, largeChunkOfOwner(addressOf(c))->data + 4);
    EXPECT_EQ(largeChunkOfOwner(addressOf(c))->data, firstLargeChunk->data);
    expectSound();

    // Only the last chunk is left: a body of exactly its words minus 5 fits, one word more does not.
    uint32_t lastWords = lastLargeChunk->words;
    // The owner 0x1234 is only a number, not a header. The verifier reads the owners' headers, so
    // expectSound must not run from here on.
    EXPECT_EQ(largeChunkAlloc(0x1234, lastWords - largeEntryWords + 1), 0u);
    EXPECT_EQ(largeRequest, lastWords + 1);
    EXPECT_NE(largeChunkAlloc(0x1234, lastWords - largeEntryWords), 0u);
    EXPECT_EQ(lastLargeChunk->words, 0u);
    // The new entry and the body used up the last chunk. It stays in the table with 0 words, and
    // its data address meets the table's base.
    EXPECT_EQ(lastLargeChunk->data, addressOf(largeTableBase));
}

TEST_F(LargeSpaceTest, FailedRequestsRecordTheLargestNeedAndRaiseTheInterrupt) {
    // Fill the space so that neither 100 nor 50 words fit.
    while (largeChunkAlloc(0x100, 40)) {
    }
    // The failed call that ended the loop left its own need of 45 words here; the checks below
    // start from 0.
    largeRequest = 0;
    uint32_t before = memInterruptRequests[compactLargeSpaceInterrupt];
    EXPECT_EQ(largeChunkAlloc(0x200, 100), 0u);
    EXPECT_EQ(largeRequest, 105u);
    // This needs 55 words, less than the 105 already recorded, so the larger need stays. The
    // interrupt is still requested again.
    EXPECT_EQ(largeChunkAlloc(0x300, 50), 0u);
    EXPECT_EQ(largeRequest, 105u);
    EXPECT_EQ(memInterruptRequests[compactLargeSpaceInterrupt], before + 2);
}

TEST_F(LargeSpaceTest, HeaderFallsBackToPastSpaceWithEdenPointerPutBack) {
    uint32_t pastBefore = pastFill;
    edenPtr = edenEnd - 8;  // less than a header's room left
    uint32_t eden = edenPtr;
    uint32_t scavenges = memInterruptRequests[scavengeInterrupt];
    ObjectHeader* h = large(5000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addressOf(h), pastBefore);
    EXPECT_EQ(pastFill, pastBefore + 12);
    EXPECT_EQ(edenPtr, eden) << "edenPtr must not be left past edenEnd";
    EXPECT_GT(memInterruptRequests[scavengeInterrupt], scavenges);
    EXPECT_EQ(largeChunkOfOwner(addressOf(h))->owner, addressOf(h));
    // The skipped part of eden holds no objects, so the pointer goes back to the start before the
    // heap is verified.
    edenPtr = edenStart;
    expectSound();
}

// The chunk is taken before the header, so a failed header must free the chunk, or it would stay
// used by an owner that does not exist.
TEST_F(LargeSpaceTest, NoRoomForAHeaderGivesTheChunkBack) {
    edenPtr = edenEnd;
    pastFill = pastEnd;
    uint32_t freeBefore = largeFreeWords;
    EXPECT_EQ(large(5000), nullptr);
    EXPECT_EQ(edenPtr, edenEnd);
    EXPECT_EQ(largeUsedChunkCount(), 0u);
    // The split entry stays, so only its 5 words are gone.
    EXPECT_EQ(largeFreeWords, freeBefore - largeEntryWords);
    EXPECT_EQ(verifyLargeSpace(), nullptr) << verifyLargeSpace();
}

TEST_F(LargeSpaceTest, CompactionSlidesBodiesDownAndKeepsTheirContents) {
    std::vector<ObjectHeader*> objs;
    // Object i has 100 * (i + 1) bytes and its own fill. The three that stay take 51 + 126 + 151 =
    // 328 words, size words included.
    for (uint32_t i = 0; i < 6; i++) objs.push_back(large(100 * (i + 1), makeSmallInteger(i)));
    freeObject(objs[0]);
    freeObject(objs[2]);
    freeObject(objs[3]);
    uint32_t usedBefore = largeUsedWords();
    expectSound();
    compactLargeSpace();
    expectSound();
    EXPECT_EQ(largeUsedWords(), usedBefore);
    EXPECT_EQ(largeUsedChunkCount(), 3u);
    // The survivors lie back to back from the base, in their old order.
    uint32_t expect = largeSpaceBase;
    for (uint32_t i : {1u, 4u, 5u}) {
        ObjectHeader* h = objs[i];
        EXPECT_EQ(h->dataPtr, expect + 4);
        EXPECT_EQ(objDataSize(h), 100 * (i + 1));
        for (uint32_t w = 0; w < bodyWordsFor(100 * (i + 1)); w++) ASSERT_EQ(objBody(h)[w], makeSmallInteger(i));
        expect += 4 * (bodyWordsFor(100 * (i + 1)) + 1);
    }
    // Only the used entries and the last chunk's entry remain in the table.
    EXPECT_EQ(largeTableTop - largeTableBase + 1, 4);
    EXPECT_EQ(largeFreeWords, areaWords - 4 * largeEntryWords - usedBefore);
}

TEST_F(LargeSpaceTest, CompactionUpdatesTheNewHeaderOfAForwardedOwner) {
    ObjectHeader* a = large(200);
    ObjectHeader* b = large(200, 9);
    freeObject(a);
    ObjectHeader* copy = allocNewHeaderOnly();
    *copy = *b;
    // The header must be copied before this line, which overwrites the old dataPtr with the
    // forwarding address. The chunk still names b as its owner, so compaction has to follow the
    // address to the copy.
    b->dataPtr = addressOf(copy) | forwardedBit;
    compactLargeSpace();
    EXPECT_EQ(copy->dataPtr, largeSpaceBase + 4);
    // Writing the new body address into the old header would destroy the forwarding.
    EXPECT_EQ(b->dataPtr, addressOf(copy) | forwardedBit);
    EXPECT_EQ(objBody(copy)[0], 9u);
}

TEST_F(LargeSpaceTest, ScavengeFreesDeadOwnersMergesRunsAndFollowsMovedOwners) {
    ObjectHeader* dead1 = large(100);
    ObjectHeader* live = large(100, 5);
    ObjectHeader* dead2 = large(100);
    ObjectHeader* dead3 = large(100);
    ObjectHeader* oldOwner = withLargeBody(allocOld(byteClass, 0, 0, fillNone, 1), 100, 0);
    ASSERT_TRUE(dead1 && live && dead2 && dead3 && oldOwner);
    uint32_t liveData = live->dataPtr;
    // The scavenge copied `live` (the copy keeps its dataPtr) and left the others behind.
    ObjectHeader* copy = allocNewHeaderOnly();
    *copy = *live;
    live->dataPtr = addressOf(copy) | forwardedBit;
    // A new-space owner without a forwarding address counts as dead. An OldSpace owner keeps its
    // chunk, since a scavenge does not move it.
    afterScavengeLargeSpace();
    const char* fault = verifyLargeSpace();
    ASSERT_EQ(fault, nullptr) << fault;
    EXPECT_EQ(largeChunkOfOwner(addressOf(copy))->data + 4, liveData);
    EXPECT_EQ(largeChunkOfOwner(addressOf(live)), nullptr);
    EXPECT_NE(largeChunkOfOwner(addressOf(oldOwner)), nullptr);
    EXPECT_EQ(largeUsedChunkCount(), 2u);
    // dead1 alone before `live`; dead2 and dead3 merged into one free chunk before oldOwner's.
    LargeChunk* c = firstLargeChunk;
    EXPECT_EQ(c->owner, 0u);
    // 100 bytes take 25 + 1 words, so the merged pair below holds 52.
    EXPECT_EQ(c->words, 26u);
    c = c->next;
    EXPECT_EQ(c->owner, addressOf(copy));
    c = c->next;
    EXPECT_EQ(c->owner, 0u);
    EXPECT_EQ(c->words, 52u);
    EXPECT_EQ(c->next->owner, addressOf(oldOwner));
    EXPECT_EQ(currentLargeChunk, firstLargeChunk);
}

int oldRtEntries = 0;
// Counts the call and answers 1, which means that the owner was remembered.
int countOldRt(ObjectHeader*) { return ++oldRtEntries, 1; }

TEST_F(LargeSpaceTest, MakeRoomEvictsOldOwnersBodiesOnlyAndRemembersPermOwners) {
    memRememberInOldRtHook = countOldRt;
    oldSpaceHeadroom = 0;
    ObjectHeader* young = large(3000, 1);
    ObjectHeader* small = withLargeBody(allocOld(byteClass, 0, 0, fillNone, 1), 2000, 100);
    ObjectHeader* big = withLargeBody(allocOld(byteClass, 0, 0, fillNone, 1), 4000, 200);
    ObjectHeader* perm = withLargeBody(allocPermForLoading(byteClass, 0, 0, fillNone), 1000, 300);
    ASSERT_TRUE(young && small && big && perm);
    expectSound();
    // A request for more than is free forces eviction of every old body.
    EXPECT_EQ(large(12000), nullptr);
    EXPECT_EQ(largeRequest, bodyWordsFor(12000) + 1 + largeEntryWords);
    largeSpaceMakeRoom();
    EXPECT_EQ(largeRequest, 0u);
    expectSound();
    EXPECT_EQ(sizeField(young), sizeCodeLarge);
    EXPECT_EQ(young->dataPtr, largeSpaceBase + 4) << "the young body stays and slides to the base";
    EXPECT_EQ(sizeField(small), 2000u);
    // 4000 bytes do not go into the header's size field as 2000 do, so the evicted body gets the
    // extended size code.
    EXPECT_EQ(sizeField(big), sizeCodeExtended);
    EXPECT_EQ(objDataSize(big), 4000u);
    EXPECT_EQ(sizeField(perm), 1000u);
    EXPECT_TRUE(isInOldData(small->dataPtr));
    EXPECT_TRUE(isInOldData(big->dataPtr));
    for (uint32_t i = 0; i < 500; i++) ASSERT_EQ(objBody(small)[i], 100 + i);
    for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(objBody(big)[i], 200 + i);
    for (uint32_t i = 0; i < 250; i++) ASSERT_EQ(objBody(perm)[i], 300 + i);
    // Only the PermSpace owner needs an entry, because it now points at a body in OldSpace. The
    // two OldSpace owners must not add any.
    EXPECT_EQ(oldRtEntries, 1);
    EXPECT_EQ(largeUsedChunkCount(), 1u);
}

// Answers 0: the owner could not be remembered.
int refuseOldRt(ObjectHeader*) { return 0; }

TEST_F(LargeSpaceTest, APermOwnerThatOldRtCannotTakeKeepsItsLargeSpaceBody) {
    memRememberInOldRtHook = refuseOldRt;
    oldSpaceHeadroom = 0;
    ObjectHeader* perm = withLargeBody(allocPermForLoading(byteClass, 0, 0, fillNone), 8000, 300);
    ASSERT_NE(perm, nullptr);
    // The first body leaves 4000 - 10 - 2001 = 1989 free words, and this request needs 2006.
    EXPECT_EQ(large(8000), nullptr);
    largeSpaceMakeRoom();
    // Evicting the body without an entry would leave an unrecorded pointer from PermSpace into
    // OldSpace, so the body has to stay.
    EXPECT_EQ(sizeField(perm), sizeCodeLarge);
    EXPECT_EQ(objBody(perm)[1999], 300u + 1999);
    expectSound();
}

TEST_F(LargeSpaceTest, MakeRoomCompactsWhenTheRequestFitsTheFreeWords) {
    std::vector<ObjectHeader*> objs;
    for (int i = 0; i < 7; i++) objs.push_back(large(1600, makeSmallInteger(i)));
    for (int i = 0; i < 7; i += 2) freeObject(objs[i]);
    // This leaves ten of the free words, five of them for the new entry. The free words are split
    // up by the three kept bodies, so the request fails until they are joined.
    uint32_t want = largeFreeWords - 2 * largeEntryWords;
    EXPECT_EQ(largeChunkAlloc(0x100, want), 0u);
    largeSpaceMakeRoom();
    expectSound();
    for (int i = 1; i < 7; i += 2) EXPECT_EQ(objBody(objs[i])[399], makeSmallInteger(i));
    EXPECT_NE(largeChunkAlloc(0x100, want), 0u);
}

TEST_F(LargeSpaceTest, GlobalCollectionFreesUnmarkedOldBodiesAndFollowsMovedOwners) {
    ObjectHeader* young = large(500);
    ObjectHeader* dead = withLargeBody(allocOld(byteClass, 0, 0, fillNone, 1), 500, 0);
    ObjectHeader* moved = withLargeBody(allocOld(byteClass, 0, 0, fillNone, 1), 500, 7);
    ObjectHeader* target = allocOld(byteClass, 0, 0, fillNone, 1);
    // Stands in for the collector's marking. It must be set before freeUnmarkedLargeBodies, which
    // frees the chunk of any unmarked OldSpace owner.
    moved->flags |= isMarkedBit;
    freeUnmarkedLargeBodies();
    EXPECT_EQ(largeChunkOfOwner(addressOf(dead)), nullptr);
    EXPECT_NE(largeChunkOfOwner(addressOf(young)), nullptr) << "new-space owners are not the collector's";
    // Compaction moved `moved` to `target`: the old entry is a marked stub naming the new place.
    *target = *moved;
    target->flags &= ~isMarkedBit;
    // Unlike a scavenge's forwarding, this address carries no forwardedBit; the mark left on the
    // old header tells that it is a stub.
    moved->dataPtr = addressOf(target);
    forwardAndCompactLargeSpace();
    EXPECT_NE(largeChunkOfOwner(addressOf(target)), nullptr);
    EXPECT_EQ(objBody(target)[0], 7u);
    EXPECT_EQ(largeUsedChunkCount(), 2u);
    EXPECT_EQ(verifyLargeSpace(), nullptr) << verifyLargeSpace();
}

TEST_F(LargeSpaceTest, ExcessWordsAgainstTheBudget) {
    setLargeBudget(7500);  // keep a quarter of the area free
    EXPECT_EQ(largeBudget, areaWords / 4);
    EXPECT_EQ(largeExcessWords(), 0u);
    // Each object takes 101 + 5 words, so 37 fit into 3995 and 73 stay free. The excess is then
    // 1000 - 73 = 927 words.
    while (large(400)) {
    }
    EXPECT_EQ(largeExcessWords(), largeBudget - largeFreeWords);
}

// Collects what a space writer writes.
uint32_t collect(void* file, const void* bytes, uint32_t count) {
    // The writer passes its file argument through untouched, so a vector can take the place of a
    // file. The result 0 means success.
    auto* out = static_cast<std::vector<uint8_t>*>(file);
    out->insert(out->end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
    return 0;
}

TEST_F(LargeSpaceTest, WriterSavesTheDataUpToTheLastChunkThenTheTable) {
    large(100, 1);
    large(200, 2);
    std::vector<uint8_t> out;
    uint32_t bytes = 0;
    EXPECT_EQ(writeLargeSpace(collect, &out, &bytes), 0u);
    uint32_t data = lastLargeChunk->data - firstLargeChunk->data;
    // The bodies take 25 + 1 and 50 + 1 words, 308 bytes. Three entries of 20 bytes follow, 368 in
    // all; the free last chunk's contents are not written.
    EXPECT_EQ(data, 4u * (26 + 51));
    EXPECT_EQ(bytes, data + 3 * 20);
    ASSERT_EQ(out.size(), bytes);
    EXPECT_EQ(std::memcmp(out.data(), wordAt(largeSpaceBase), data), 0);
    EXPECT_EQ(std::memcmp(out.data() + data, largeTableBase, 60), 0);
}

// One corruption per row; the verifier must name it.
struct Corruption {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so each corruption works on
    // the space's global state alone.
    void (*apply)();
    const char* expected;
};

TEST_F(LargeSpaceTest, VerifierNamesEachCorruption) {
    const Corruption rows[] = {
        {"free count", [] { largeFreeWords += 1; }, "free chunks hold"},
        {"gap in tiling", [] { firstLargeChunk->words -= 1; }, "is followed by data"},
        {"broken back link", [] { firstLargeChunk->next->prev = nullptr; }, "links back"},
        {"owner body pointer", [] { hdr(firstLargeChunk->owner)->dataPtr += 4; }, "has dataPtr"},
        {"owner size code", [] { ObjectHeader* h = hdr(firstLargeChunk->owner); h->flags = withSizeField(h->flags, 12); }, "size code"},
        {"chunk words", [] { *wordAt(firstLargeChunk->data) = 1000; }, "words for a body"},
        {"search start", [] { currentLargeChunk = lastLargeChunk; }, "search start"},
        {"last chunk owned", [] { lastLargeChunk->owner = firstLargeChunk->owner; }, "expected free"},
        {"lost entry", [] { largeTableBase->data = 0; }, ""},
    };
    for (const Corruption& row : rows) {
        // Builds the chunk table anew, which removes the damage done by the row before.
        ASSERT_EQ(initLargeSpace(spaceLayout.largeBase, areaWords, 0), 1);
        ObjectHeader* a = large(100);
        ObjectHeader* b = large(100);
        // Leaves an owned chunk, a free one and the last one. The rows rely on this order: the
        // first chunk has an owner, and a search starting at the last chunk would miss the free
        // one.
        freeObject(b);
        ASSERT_NE(a, nullptr);
        // The space must be sound before the damage, so that the fault reported below comes from
        // this row.
        ASSERT_EQ(verifyLargeSpace(), nullptr) << verifyLargeSpace();
        row.apply();
        const char* fault = verifyLargeSpace();
        ASSERT_NE(fault, nullptr) << row.name;
        EXPECT_NE(std::strstr(fault, "LargeSpace"), nullptr) << fault;
        EXPECT_NE(std::strstr(fault, row.expected), nullptr) << row.name << ": " << fault;
    }
}

}  // namespace
