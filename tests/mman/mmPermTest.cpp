// PermSpace: placeholders, the free chain, bodies elsewhere, linking PermSpace in, free-list conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// Each test starts with a fresh test memory and ends with a heap check, so a test passes only if
// it also leaves a heap that verifyHeap accepts. The space records, chain heads and counters are
// globals, which is why tests compare them with values saved earlier instead of fixed addresses.
class PermTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        oldSpaceHeadroom = 0;
        bytes = sysOop(byteArrayClassOopX);
        array = sysOop(arrayClassOopX);
    }
    void TearDown() override { expectSound(); }
    // Also called in the middle of tests, between two steps that change the heap. A failed ASSERT
    // leaves just this helper, so the calling test runs on.
    void expectSound() {
        markNewSpaceEnds();
        const char* fault = verifyHeap();
        ASSERT_EQ(fault, nullptr) << fault;
    }
    // The size n is in bytes. Zero flags give a ByteArray filled with 0, other flags an Array
    // filled with nil.
    ObjectHeader* perm(uint32_t n, uint32_t flags = flagsBytes) { return allocPermForLoading(flags ? array : bytes, n, flags, flags ? nilOop() : 0); }
    oop bytes = 0, array = 0;
};

// A freed PermSpace object keeps its header as an empty ByteArray; its body joins the chain.
TEST_F(PermTest, FreedObjectsBecomePlaceholders) {
    ObjectHeader* a = perm(40, flagsPointers);
    // Saved before the free, because freeing points the header at the start of the data area and
    // the body's address would be lost.
    uint32_t body = a->dataPtr;
    freeObject(a);
    EXPECT_EQ(a->cls, bytes);
    EXPECT_EQ(objDataSize(a), 0u);
    EXPECT_EQ(a->dataPtr, permSpace.dataStart);
    EXPECT_FALSE(hasPtrs(a));
    EXPECT_EQ(permFreeChain, body);
    // The second word of a chained area holds its length in words, link included: 40 bytes give
    // 10.
    EXPECT_EQ(wordAt(body)[1], 10u);
    EXPECT_EQ(permFreeBlocks, 1u);
    ObjectHeader* b = perm(3000);
    uint32_t sizeWord = b->dataPtr - 4;
    freeObject(b);
    EXPECT_EQ(permFreeChain, sizeWord) << "an extended body's area starts at its size word";
    EXPECT_EQ(wordAt(sizeWord)[1], bodyWordsFor(3000) + 1);
    // Areas are pushed at the front, so the first word of the newest one links to the area freed
    // before it.
    EXPECT_EQ(*wordAt(sizeWord), body);
    // The placeholder has size 0 and so no area to give; chaining its dataPtr would put the start
    // of the data area on the chain.
    freeObject(a);
    EXPECT_EQ(permFreeBlocks, 2u) << "freeing a placeholder again adds nothing";
}

// A one-word area is chained with bit 0 of its link set and carries no size word.
TEST_F(PermTest, OneWordAreasAreFlaggedInTheirLink) {
    // Both 4 and 3 bytes round up to one word, which has room for the link but not for a length.
    // Word addresses are multiples of 4, which leaves bit 0 free as the flag.
    ObjectHeader* a = perm(4);
    ObjectHeader* b = perm(3);
    uint32_t first = a->dataPtr, second = b->dataPtr;
    freeObject(a);
    freeObject(b);
    EXPECT_EQ(permFreeChain, second);
    EXPECT_EQ(*wordAt(second), first | 1);
    // The end of the chain is link 0, but with the flag it reads 1. Code that walks the chain must
    // clear bit 0 before testing for the end.
    EXPECT_EQ(*wordAt(first), 0u | 1);
    EXPECT_EQ(permFreeWords, 2u);
}

// Bodies in OldSpace, LargeSpace and FixedSpace are released where they lie.
TEST_F(PermTest, BodiesElsewhereAreReleasedWhereTheyLie) {
    ObjectHeader* grown = perm(8, flagsPointers);
    // The 8 bytes are 2 slots, and 30 more make 32, the block size expected back in freeWords and
    // in list 32.
    ASSERT_EQ(growObject(grown, 30, 30), 30u);
    uint32_t oldBody = grown->dataPtr;
    // Read after growing, so that the difference below comes from the free alone.
    uint32_t words = freeWords;
    freeObject(grown);
    EXPECT_EQ(freeWords, words + 32);
    EXPECT_EQ(freeListHeads[32], oldBody);
    struct { uint32_t code; } kinds[] = {{sizeCodeLarge}, {sizeCodeFixed}};
    for (auto& k : kinds) {
        // An empty object gets a hand-built body: the chunk's first word takes the byte size 100,
        // dataPtr points just past it, and the size field of the flags says which space owns the
        // chunk. Freeing relies on that code.
        ObjectHeader* h = perm(0);
        uint32_t n = bodyWordsFor(100) + 1;
        uint32_t data = k.code == sizeCodeLarge ? largeChunkAlloc(addressOf(h), n) : fixedChunkAlloc(addressOf(h), fixedChunkWordsFor(100), 0);
        ASSERT_NE(data, 0u);
        *wordAt(data) = 100;
        h->dataPtr = data + 4;
        h->flags = withSizeField(h->flags, k.code);
        uint32_t before = k.code == sizeCodeLarge ? largeUsedChunkCount() : fixedUsedWords();
        // Shows that the hand-built object is well formed before it is freed.
        expectSound();
        freeObject(h);
        uint32_t after = k.code == sizeCodeLarge ? largeUsedChunkCount() : fixedUsedWords();
        EXPECT_LT(after, before) << "chunk of size code " << k.code << " given back";
        EXPECT_EQ(h->cls, bytes);
    }
}

// Linking PermSpace in as the first segment moves oldSpaceStart and empties the PermSpace record.
TEST_F(PermTest, IncludeAndExcludePermSpace) {
    ObjectHeader* p = perm(20, flagsPointers);
    freeObject(perm(16));
    // A copy is needed because including PermSpace empties the record; the copy is what the later
    // checks compare with.
    SpaceRecord saved = permSpace;
    uint32_t start = oldSpaceStart;
    ASSERT_FALSE(isOldSpaceHeader(addressOf(p)));
    includePermInOldSpace();
    EXPECT_TRUE(permIncluded);
    EXPECT_TRUE(isOldSpaceHeader(addressOf(p)));
    EXPECT_EQ(oldSpaceStart, saved.dataStart);
    EXPECT_EQ(firstSegment->otEnd, saved.otEnd);
    // The segment record lies in the 36 bytes just below the data area.
    EXPECT_EQ(addressOf(firstSegment), saved.dataStart - 36);
    EXPECT_EQ(permSpace.dataFill, permSpace.dataStart);
    EXPECT_EQ(segmentCount(), 2u);
    expectSound();
    ObjectHeader* o = allocOld(array, 8, flagsPointers, nilOop(), 1);
    EXPECT_NE(spaceRecordOfHeader(addressOf(o)), firstSegment) << "allocation never uses PermSpace";
    excludePermFromOldSpace();
    EXPECT_FALSE(permIncluded);
    EXPECT_EQ(oldSpaceStart, start);
    EXPECT_EQ(permSpace.otLow, saved.otLow);
    EXPECT_EQ(permSpace.dataFill, saved.dataFill);
    EXPECT_EQ(segmentCount(), 1u);
    expectSound();
}

// The PermSpace chain spreads into the OldSpace lists; the marks can be set and cleared together.
TEST_F(PermTest, ChainIntoOldSpaceListsAndMarks) {
    // The sizes are 1, 10 and 100 words. The first two go to the lists of exactly that size, while
    // 100 is above the largest exact size, 64, and goes under head 0.
    for (uint32_t n : {4u, 40u, 400u}) freeObject(perm(n));
    uint32_t chainWords = permFreeWords;
    permFreeListIntoOldSpace();
    EXPECT_EQ(permFreeChain, 0u);
    EXPECT_EQ(permFreeWords, 0u);
    EXPECT_EQ(freeWords, chainWords);
    EXPECT_EQ(freeBlockCount, 3u);
    EXPECT_EQ(freeListHeads[1] != 0 && freeListHeads[10] != 0 && freeListHeads[0] != 0, true);
    setAllPermMarks(1);
    // Entries are 12 bytes apart; otLow lies one entry below the lowest one in use and otEnd is
    // the highest entry itself, hence the start at otLow + 12 and the inclusive end.
    for (uint32_t a = permSpace.otLow + 12; a <= permSpace.otEnd; a += 12) ASSERT_TRUE(hdr(a)->flags & isMarkedBit);
    setAllPermMarks(0);
    for (uint32_t a = permSpace.otLow + 12; a <= permSpace.otEnd; a += 12) ASSERT_FALSE(hdr(a)->flags & isMarkedBit);
}

// Turning the lists into one chain and back loses no block; saved heads come back with the tree.
TEST_F(PermTest, FreeListConversionsRoundTrip) {
    std::map<uint32_t, uint32_t> blocks;
    // One flagged single word, two small sizes up to the last exact list at 64, and four tree
    // blocks, two of equal size. Together they are 500 words. Everything is allocated before
    // anything is freed, so no block is reused.
    for (uint32_t n : {1u, 5u, 64u, 70u, 70u, 200u, 90u}) {
        uint32_t a = allocOldData(n, 1);
        blocks[a] = n;
    }
    for (auto& [a, n] : blocks) freeOldArea(a, n);
    uint32_t words = freeWords;
    uint32_t chain = freeListsToChain();
    EXPECT_EQ(freeWords, 0u);
    std::map<uint32_t, uint32_t> seen;
    for (uint32_t b = chain; b >= 2;) {
        uint32_t link = *wordAt(b);
        seen[b] = (link & 1) ? 1 : wordAt(b)[1];
        b = link & ~1u;
    }
    EXPECT_EQ(seen, blocks);
    uint32_t nb = 0, nw = 0;
    freeChainIntoLists(chain, &nb, &nw);
    EXPECT_EQ(nb, 7u);
    EXPECT_EQ(nw, words);
    EXPECT_EQ(freeWords, words);
    expectSound();
    uint32_t heads[65];
    std::memcpy(heads, freeListHeads, sizeof heads);
    uint32_t saved = 0;
    ASSERT_EQ(saveFreeListHeads(&saved), 1);
    EXPECT_GE(*wordAt(saved), 283u);
    // With heads and bitmap wiped, the restore can take them only from the saved record.
    std::memset(freeListHeads, 0, sizeof freeListHeads);
    freeListBitmap = 0;
    // The function translates saved addresses; the identity fits because no block has moved.
    restoreFreeListHeads(saved, [](uint32_t x) { return x; });
    EXPECT_EQ(std::memcmp(heads, freeListHeads, sizeof heads), 0);
    expectSound();
}

}  // namespace

namespace {

// At namespace scope because the callback makes no use of its context argument. It outlives a
// test, so it must be cleared before writing.
std::vector<uint8_t> written;
// Collects what a space writer writes.
uint32_t collect(void*, const void* bytes, uint32_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    written.insert(written.end(), p, p + count);
    return 0;
}

// The writer puts out the data area, then exactly the entries in use.
TEST_F(PermTest, WriterPutsOutDataThenEntries) {
    ObjectHeader* a = perm(8, flagsPointers);
    ObjectHeader* b = perm(5);
    uint32_t total = 0;
    written.clear();
    ASSERT_EQ(writePermSpace(collect, nullptr, &total), 0u);
    uint32_t dataBytes = permSpace.dataFill - permSpace.dataStart;
    ASSERT_EQ(total, dataBytes + (permSpace.otEnd - permSpace.otLow));
    ASSERT_EQ(written.size(), total);
    EXPECT_EQ(std::memcmp(written.data(), wordAt(permSpace.dataStart), dataBytes), 0);
    // Entries are handed out downwards: b was made after a, so it lies 12 bytes lower and is
    // written first.
    EXPECT_EQ(std::memcmp(written.data() + dataBytes, b, 12), 0) << "lowest entry first";
    EXPECT_EQ(std::memcmp(written.data() + dataBytes + 12, a, 12), 0);
}

}  // namespace

namespace {

// A tree much deeper than it is wide (a spine with a leaf at every node) converts without loss.
TEST_F(PermTest, DeepTreesConvertWithoutLoss) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // The pairs run from 68 and 67 up to 226 and 225 words, all above 64 and all different. They
    // must be freed in this order, larger one first, for the tree to get its spine of even sizes
    // with the odd ones as leaves.
    for (uint32_t k = 1; k <= 80; k++)
        for (uint32_t n : {66 + 2 * k, 65 + 2 * k}) blocks.push_back({allocOldData(n, 1), n});
    for (auto& [a, n] : blocks) freeOldArea(a, n);
    expectSound();
    uint32_t words = freeWords;
    uint32_t chain = freeListsToChain();
    uint32_t count = 0, total = 0;
    for (uint32_t b = chain; b >= 2; b = *wordAt(b) & ~1u) {
        count++;
        total += (*wordAt(b) & 1) ? 1 : wordAt(b)[1];
    }
    EXPECT_EQ(count, 160u);
    EXPECT_EQ(total, words);
    freeChainIntoLists(chain, nullptr, nullptr);
    uint32_t saved = 0;
    ASSERT_EQ(saveFreeListHeads(&saved), 1);
    // Parent links are wiped so that the restore has to rebuild them from the saved tree.
    for (auto& [a, n] : blocks) reinterpret_cast<FreeTreeBlock*>(wordAt(a))->parent = nullptr;
    restoreFreeListHeads(saved, [](uint32_t x) { return x; });
    expectSound();
}

}  // namespace
