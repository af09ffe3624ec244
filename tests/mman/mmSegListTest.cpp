// Segmented object lists: growth past a chunk, walks that remove entries, resumable positions, shrinking.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmSegList.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// Fails the test with the verifier's text when the list or the heap is unsound.
void expectSound(oop list) {
    // Both verifiers answer null for a sound structure and a message otherwise. The ring is
    // checked first, so a broken list is reported in its own terms before the heap check runs.
    const char* fault = verifyObjectList(list);
    ASSERT_EQ(fault, nullptr) << fault;
    fault = verifyHeap();
    ASSERT_EQ(fault, nullptr) << fault;
}

// Entries are distinct fake object references below new space: the list code never reads them.
oop entry(uint32_t i) { return 0x1000u + 4 * i; }

// Predicates and actions are plain functions without a context argument, so they share this
// vector. A test that walks twice has to clear it in between.
std::vector<oop> seen;
// A predicate answers 1 to keep an entry and 0 to remove it; only removed entries are handed to
// the action. The comma expression records the entry and then yields 1.
int keepAll(oop e, int*) { return seen.push_back(e), 1; }
int dropAll(oop, int*) { return 0; }
// Drops entries with an odd index.
int dropOdd(oop e, int*) { return ((e - entry(0)) / 4 & 1) == 0; }
// Keeps everything and stops at the third entry it sees.
int stopAtThird(oop e, int* stop) {
    seen.push_back(e);
    // The third entry is still kept and counted; the flag only prevents a fourth from being looked
    // at.
    if (seen.size() == 3) *stop = 1;
    return 1;
}
void recordAction(oop e) { seen.push_back(e); }

// The variable `list` names the ring's current chunk. Appending and removing can move it to
// another chunk, which is why those calls take its address, and why a test that needs a certain
// chunk copies the variable first.
class SegListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        list = newObjectList();
        ASSERT_NE(list, 0u);
        seen.clear();
    }
    void fill(uint32_t n, uint32_t from = 0) {
        for (uint32_t i = from; i < from + n; i++) ASSERT_EQ(appendToObjectList(&list, entry(i)), 1);
    }
    oop list = 0;
};

TEST_F(SegListTest, NewListIsOneEmptyChunkLinkedToItself) {
    EXPECT_EQ(objectListNext(list), list);
    EXPECT_EQ(objectListPrev(list), list);
    EXPECT_EQ(objectListCount(list), 0u);
    EXPECT_EQ(objectListCapacity(list), 1000u);
    EXPECT_TRUE(isOldSpaceHeader(list));
    expectSound(list);
}

TEST_F(SegListTest, TheThousandAndFirstEntryMakesASecondChunkAndRemovalMovesTheVariableBack) {
    fill(1000);
    oop first = list;
    EXPECT_EQ(objectListCapacity(list), 1000u);
    // This appends entry(1000), the first that finds the current chunk full.
    fill(1, 1000);
    EXPECT_NE(list, first);
    EXPECT_EQ(objectListCapacity(list), 2000u);
    EXPECT_EQ(objectListSize(&list), 1001u);
    expectSound(list);
    oop second = list;
    enumerateObjectList(&list, dropAll, recordAction);
    EXPECT_EQ(seen.size(), 1001u);
    EXPECT_EQ(std::set<oop>(seen.begin(), seen.end()).size(), 1001u) << "each entry handed over once";
    EXPECT_EQ(objectListSize(&list), 0u);
    EXPECT_EQ(list, second) << "the variable lies on the chunk before the last one emptied";
    // The ring still has its two chunks: emptying by a walk unlinks none of them.
    EXPECT_EQ(objectListPrev(first), second);
    expectSound(list);
    // The emptied chunk after the current one is reused before any new chunk is made.
    fill(1001);
    EXPECT_EQ(objectListCapacity(list), 2000u);
}

TEST_F(SegListTest, WalkVisitsOldestFirstAndFilteringSeesEveryEntryOnce) {
    // At 1000 entries a chunk this makes two full chunks and one with 500.
    fill(2500);
    enumerateObjectList(&list, keepAll, recordAction);
    // keepAll records each entry and keeps it, so recordAction is not called and nothing appears
    // twice.
    ASSERT_EQ(seen.size(), 2500u);
    for (uint32_t i = 0; i < 2500; i++) ASSERT_EQ(seen[i], entry(i));
    // Removed entries are refilled from the newest chunk, and those are judged in their new place.
    seen.clear();
    enumerateObjectList(&list, dropOdd, recordAction);
    // dropOdd records nothing itself, so here `seen` comes from the action alone: the 1250 removed
    // entries with odd indexes.
    ASSERT_EQ(seen.size(), 1250u);
    for (oop e : seen) ASSERT_EQ((e - entry(0)) / 4 & 1, 1u);
    EXPECT_EQ(objectListSize(&list), 1250u);
    seen.clear();
    enumerateObjectList(&list, keepAll, noAction);
    // A set is compared because refilling the gaps from the newest chunk disturbs the order of the
    // entries that stay.
    std::set<oop> left(seen.begin(), seen.end());
    ASSERT_EQ(left.size(), 1250u);
    for (oop e : left) ASSERT_EQ((e - entry(0)) / 4 & 1, 0u);
    expectSound(list);
    // A predicate's stop ends the walk at once.
    seen.clear();
    // These start out opposite to the expected results, so the checks also show that the walk
    // writes both.
    int done = 1, stop = 0;
    uint32_t count = 0;
    enumerateObjectListFrom(&list, stopAtThird, noAction, 0, 1000000, &done, &stop, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(done, 0);
}

TEST_F(SegListTest, PositionsNameChunkAndEntry) {
    fill(3000);
    int done = 0, stop = 0;
    uint32_t count = 0;
    seen.clear();
    // With 1000 entries a chunk, position 2500 is index 500 of the third chunk. The limit of one
    // entry leaves 499 unvisited, hence done stays 0.
    enumerateObjectListFrom(&list, keepAll, noAction, 2500, 1, &done, &stop, &count);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], entry(2500));
    EXPECT_EQ(done, 0);
    seen.clear();
    // Position 3000 is just past the last entry: the walk reports itself done without calling the
    // predicate.
    enumerateObjectListFrom(&list, keepAll, noAction, 3000, 10, &done, &stop, &count);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(seen.empty());
    // Resuming in steps of 7 entries visits every entry exactly once, in order.
    seen.clear();
    uint32_t position = 0;
    // Since 3000 is 428 times 7 plus 4, some 430 steps are enough; the bound ends the loop if the
    // position ever fails to advance.
    for (int steps = 0; steps < 1000; steps++) {
        position = enumerateObjectListFrom(&list, keepAll, noAction, position, 7, &done, &stop, &count);
        if (done) break;
    }
    EXPECT_EQ(done, 1);
    ASSERT_EQ(seen.size(), 3000u);
    for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(seen[i], entry(i));
}

TEST_F(SegListTest, BoundedWalkStopsAtTheByteLimit) {
    std::vector<oop> objs;
    for (int i = 0; i < 10; i++) {
        // Real objects are needed here, since a byte limit depends on the size of each entry; the
        // fake references used elsewhere have none.
        ObjectHeader* h = allocOld(sysOop(byteArrayClassOopX), 100, 0, 0, 1);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(appendToObjectList(&list, addressOf(h)), 1);
    }
    int done = 0, stop = 0;
    uint32_t count = 0;
    enumerateObjectListBounded(&list, keepAll, noAction, 0, 0, 1000, 350, &done, &stop, &count);
    // Three bodies make 300 bytes, still below 350, and the fourth brings 400. The entry that
    // crosses the limit is counted and the walk stops behind it.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(done, 0);
    enumerateObjectListBounded(&list, keepAll, noAction, 0, 0, 1000, 0xFFFFFFFF, &done, &stop, &count);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(done, 1);
}

TEST_F(SegListTest, EmptyingReleasingAndFreeingGiveTheChunksBack) {
    fill(3500);
    // Unlike a walk with dropAll, this also frees the surplus chunks: four before, one empty chunk
    // after.
    emptyObjectList(&list, dropAll, recordAction);
    EXPECT_EQ(seen.size(), 3500u);
    EXPECT_EQ(objectListNext(list), list);
    EXPECT_EQ(objectListCount(list), 0u);
    EXPECT_EQ(objectListCapacity(list), 1000u);
    expectSound(list);

    fill(2500);
    enumerateObjectList(&list, dropAll, noAction);
    // The walk removed every entry but kept all three chunks, which is what
    // freeEmptyChunksAfterCurrent then has to work on.
    EXPECT_EQ(objectListCapacity(list), 3000u);
    freeEmptyChunksAfterCurrent(&list);
    EXPECT_EQ(objectListCapacity(list), 1000u);
    EXPECT_EQ(objectListSize(&list), 0u);
    expectSound(list);

    fill(1500);
    // Releasing sets the variable to 0, so the chunk must be remembered to see that its body has
    // been given up.
    oop ring = list;
    releaseObjectList(&list);
    EXPECT_EQ(list, 0u);
    EXPECT_EQ(objDataSize(hdr(ring)), 0u);
    const char* fault = verifyHeap();
    EXPECT_EQ(fault, nullptr) << fault;
}

TEST_F(SegListTest, FreeingTheRingFreesEveryChunk) {
    fill(2500);
    uint32_t freeBefore = otFreeCount;
    freeObjectList(list);
    // 2500 entries take three chunks, and each gives back one object table entry.
    EXPECT_EQ(otFreeCount, freeBefore + 3);
    const char* fault = verifyHeap();
    EXPECT_EQ(fault, nullptr) << fault;
}

TEST_F(SegListTest, ChunksAreMarkedAndRecognised) {
    fill(1000);
    EXPECT_FALSE(hdr(list)->flags & isMarkedBit);
    memIncMarking = 1;
    fill(1, 1000);
    memIncMarking = 0;
    EXPECT_TRUE(hdr(list)->flags & isMarkedBit) << "a chunk made while the marker runs is born marked";
    fill(499, 1001);
    // Until now only the second chunk is marked; the first was made before marking began, so the
    // call has to go round the ring.
    markObjectListChunks(list);
    EXPECT_TRUE(hdr(list)->flags & isMarkedBit);
    EXPECT_TRUE(hdr(objectListNext(list))->flags & isMarkedBit);
    EXPECT_TRUE(objectListIncludesChunk(list, objectListNext(list)));
    // entry(3) is in the list, but as an entry and not as a chunk.
    EXPECT_FALSE(objectListIncludesChunk(list, entry(3)));
}

TEST_F(SegListTest, ForwardingFollowsMovedChunksAndEntries) {
    fill(1001);
    ObjectHeader* a = allocOld(sysOop(byteArrayClassOopX), 0, 0, fillNone, 1);
    ObjectHeader* b = allocOld(sysOop(byteArrayClassOopX), 0, 0, fillNone, 1);
    ASSERT_EQ(appendToObjectList(&list, addressOf(a)), 1);
    // The compactor moved the current chunk and entry `a`: their old entries are marked stubs.
    oop moved = list;
    ObjectHeader* chunkCopy = allocOld(sysOop(byteArrayClassOopX), 0, 0, fillNone, 1);
    *chunkCopy = *hdr(moved);
    // The header is copied before this, while dataPtr still leads to the chunk's body. From here
    // on the old header is a stub whose dataPtr names the copy, and the copy alone owns the way to
    // the entries.
    hdr(moved)->flags |= isMarkedBit;
    hdr(moved)->dataPtr = addressOf(chunkCopy);
    a->flags |= isMarkedBit;
    a->dataPtr = addressOf(b);
    forwardObjectList(moved);
    oop first = objectListNext(addressOf(chunkCopy));
    // Two chunks make the ring, so both neighbours of the first chunk must now be the copy and not
    // the stub.
    EXPECT_EQ(objectListNext(first), addressOf(chunkCopy));
    EXPECT_EQ(objectListPrev(first), addressOf(chunkCopy));
    // The second chunk holds entry(1000) at index 0, so `a` was stored at index 1; that word must
    // now name b.
    EXPECT_EQ(objectListWords(addressOf(chunkCopy))[objectListFirstEntryX + 1], addressOf(b));
}

uint32_t relocations = 0;
// Counts the words relocated, leaving them as they are.
void countRelocation(uint32_t*) { relocations++; }

TEST_F(SegListTest, StartUpRelocationRestoresForeignByteOrderAndVisitsEveryLinkAndEntry) {
    fill(2300);
    // A foreign-order image holds every count, link and entry byte-reversed.
    oop c = list;
    do {
        uint32_t* w = objectListWords(c);
        uint32_t n = objectListFirstEntryX + w[objectListCountX];
        // The link is read before the swap below, which would turn it into an address that cannot
        // be followed. The word count above is taken early for the same reason.
        oop next = w[objectListNextX];
        for (uint32_t i = 0; i < n; i++) w[i] = __builtin_bswap32(w[i]);
        c = next;
    } while (c != list);
    relocateObjectList(1, 1, list, countRelocation, countRelocation);
    // 2300 entries need three chunks, each with a next and a previous link: 6 links and 2300
    // entries make 2306 calls. The count words are swapped but not relocated.
    EXPECT_EQ(relocations, 3u * 2 + 2300);
    expectSound(list);
    enumerateObjectList(&list, keepAll, noAction);
    std::set<oop> all(seen.begin(), seen.end());
    EXPECT_EQ(all.size(), 2300u);
    EXPECT_EQ(*all.begin(), entry(0));
}

TEST_F(SegListTest, VerifierNamesBrokenLinksCountsAndEntries) {
    fill(1500);
    struct Row {
        uint32_t word;
        uint32_t value;
        const char* expected;
    };
    for (Row row : {Row{objectListCountX, 1001, "counts 1001"}, Row{objectListPrevX, 0, "does not link back"},
                    Row{objectListFirstEntryX, 7, "expected an object"}}) {
        // The variable stands on the second chunk, so this is the first one, which is full. A
        // count of 1001 is therefore one more than it can hold.
        uint32_t* w = objectListWords(objectListNext(list));
        uint32_t saved = w[row.word];
        w[row.word] = row.value;
        const char* fault = verifyObjectList(list);
        ASSERT_NE(fault, nullptr) << row.expected;
        EXPECT_NE(std::strstr(fault, row.expected), nullptr) << fault;
        // Each row damages one word only; putting it back keeps the next row from meeting the
        // previous fault and lets the final check succeed.
        w[row.word] = saved;
    }
    EXPECT_EQ(verifyObjectList(list), nullptr);
}

}  // namespace
