// New space: layout of the survivor spaces and eden, bare headers, freeing and finding new objects.
#include <gtest/gtest.h>

#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "support/tempFile.h"
#include <cstdio>
#include <string>
#include "mman/mmImageHeader.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// Survivor A, a 4-byte gap, survivor B, a gap, eden; pastSpace is B when the image saved the upper one.
TEST(NewSpaceLayout, SurvivorSpacesAndEden) {
    static uint32_t area[2 * 1250 + 5000 + 4];
    uint32_t base = addressOf(area);
    for (bool upper : {false, true}) {
        layoutNewSpace(base, 1250, 5000, 0, upper);
        uint32_t a = base, b = base + 5000 + 4;
        EXPECT_EQ(newSpaceStart, base);
        EXPECT_EQ(pastStart, upper ? b : a);
        EXPECT_EQ(futureStart, upper ? a : b);
        EXPECT_EQ(pastEnd - pastStart, 5000u);
        EXPECT_EQ(futureFill, futureStart);
        EXPECT_EQ(pastFill, pastStart);
        EXPECT_EQ(edenStart, b + 5000 + 4);
        EXPECT_EQ(edenEnd, edenStart + 20000);
        EXPECT_EQ(newSpaceLimit, edenEnd);
        EXPECT_EQ(edenEnd - edenSoftLimit, 8192u);
    }
    EXPECT_EQ(edenReserveWordsFor(5000, 9000), 500u);
    EXPECT_EQ(edenReserveWordsFor(5001, 3333), 3334u) << "truncated";
}

class NewSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        bytes = sysOop(byteArrayClassOopX);
    }
    void TearDown() override {
        markNewSpaceEnds();
        const char* fault = verifyHeap();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    oop bytes = 0;
};

// With eden and pastSpace both full a bare header is refused and both pointers stay.
TEST_F(NewSpaceTest, BareHeadersNeedRoomSomewhere) {
    allocInEden(bytes, edenEnd - edenPtr - 16 - 8, flagsBytes, fillNone);
    allocInPastSpace(bytes, pastEnd - pastFill - 16 - 12, flagsBytes, fillNone);
    uint32_t eden = edenPtr, past = pastFill;
    ObjectHeader* h = allocNewHeaderOnly();
    ASSERT_EQ(addressOf(h), past);
    makeDummyObject(addressOf(h), 0);
    EXPECT_EQ(edenPtr, eden);
    EXPECT_EQ(allocNewHeaderOnly(), nullptr);
    EXPECT_EQ(edenPtr, eden);
    EXPECT_EQ(pastFill, pastEnd);
}

// A freed object becomes one filler over its header, size word and body (a header-only object at
// the fill pointer over its header alone); the walk finds its class.
TEST_F(NewSpaceTest, FreedObjectsBecomeFillersAndSearchSkipsThem) {
    ObjectHeader* a = allocInEden(bytes, 3000, flagsBytes, 0);
    ObjectHeader* b = allocInEden(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    ObjectHeader* l = allocLargeObject(bytes, 5000, flagsBytes, 0);
    uint32_t used = largeUsedChunkCount();
    freeNewObject(a);
    EXPECT_EQ(a->cls, 0u);
    EXPECT_EQ(a->flags, 1 + bodyWordsFor(3000)) << "the size word is covered too";
    EXPECT_EQ(addressOf(nextObjectInSpace(a)), addressOf(b));
    EXPECT_EQ(findInstanceInRange(edenStart, edenPtr, bytes), l);
    EXPECT_EQ(findInstanceInRange(edenStart, edenPtr, sysOop(arrayClassOopX)), b);
    *wordAt(edenPtr) = 0x1003;   // free room after the last header may hold what looks like a skip word
    freeNewObject(l);
    EXPECT_EQ(largeUsedChunkCount(), used - 1) << "its LargeSpace chunk is given back";
    EXPECT_EQ(l->flags, 0u) << "the filler covers the header alone";
    EXPECT_EQ(findInstanceInRange(edenStart, edenPtr, bytes), nullptr);
}

}  // namespace

namespace {

// Space sizes follow the policy words, with the floors the saved survivors demand.
TEST(NewSpaceLayout, SizesFromThePolicy) {
    struct { uint32_t policy, savedPast, eden, survivor; } cases[] = {
        {10000, 0, 76800, 15360},
        {0, 4000, 5000, 1250},
        {0, 8000, 5000, 2000},
        {0, 5001, 5000, 1251},
        {5000, 100000, 38400, 25000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(edenWordsFor(c.policy), c.eden) << c.policy;
        EXPECT_EQ(survivorWordsFor(c.policy, c.savedPast), c.survivor) << c.policy << " " << c.savedPast;
    }
}

// An image whose pastSpace was the upper survivor space loads its survivors into B.
TEST(NewSpaceLayout, ImageChoosesWhichSurvivorSpaceIsPast) {
    static uint32_t area[2 * 1250 + 5000 + 4];
    uint32_t base = addressOf(area);
    imageHeader.pastBytes = 0;
    imageHeader.newSpaceFactor[0] = 10000;
    struct { uint32_t survivorBase, pastStart; bool upper; } cases[] = {{0x1000, 0x1000, false}, {0x1000, 0x2388, true}};
    for (auto& c : cases) {
        imageHeader.savedSurvivorBase = c.survivorBase;
        imageHeader.savedPastStart = c.pastStart;
        ASSERT_EQ(initNewSpace(base, 1250, 5000), 1);
        EXPECT_EQ(pastStart, c.upper ? base + 5004 : base);
        EXPECT_EQ(futureStart, c.upper ? base : base + 5004);
        EXPECT_EQ(edenSoftLimit, edenEnd);
    }
    imageHeader.pastBytes = 5004;
    EXPECT_EQ(initNewSpace(base, 1250, 5000), 0) << "saved survivors that do not fit";
}

}  // namespace

namespace {

oop movedFrom = 0, movedTo = 0;
// Stands in for the compactor: one oop has moved.
void forwardOne(uint32_t* word) {
    if (*word == movedFrom) *word = movedTo;
}

// After a global collection marked objects stay (unmarked, forwarded); the rest become fillers.
TEST_F(NewSpaceTest, SweepAfterGlobalCollection) {
    oop array = sysOop(arrayClassOopX);
    ObjectHeader* target = allocOld(array, 0, flagsPointers, 0, 1);
    ObjectHeader* moved = allocOld(array, 0, flagsPointers, 0, 1);
    movedFrom = oopOf(moved);
    movedTo = oopOf(target);
    memForwardOopHook = forwardOne;
    ObjectHeader* keep = allocInEden(array, 8, flagsPointers | isMarkedBit, oopOf(moved));
    ObjectHeader* dead = allocInEden(array, 8, flagsPointers, oopOf(moved));
    ObjectHeader* deadLarge = allocLargeObject(bytes, 3000, flagsBytes, 0);
    ObjectHeader* keepPast = allocInPastSpace(array, 4, flagsPointers | isMarkedBit, oopOf(moved));
    uint32_t chunks = largeUsedChunkCount();
    sweepNewSpaceAfterGlobalGC();
    EXPECT_FALSE(keep->flags & isMarkedBit);
    EXPECT_EQ(objBody(keep)[1], oopOf(target));
    EXPECT_EQ(objBody(keepPast)[0], oopOf(target));
    EXPECT_EQ(dead->cls, 0u);
    EXPECT_EQ(deadLarge->cls, 0u);
    EXPECT_EQ(largeUsedChunkCount(), chunks - 1);
}

// The listing names each area, each object unless only counts are asked for, then the count.
TEST_F(NewSpaceTest, PrintNewSpaceListsEveryArea) {
    allocInEden(bytes, 10, flagsBytes, 0);
    allocInEden(bytes, 20, flagsBytes, 0);
    allocInPastSpace(bytes, 4, flagsBytes, 0);
    for (int countOnly : {0, 1}) {
        FILE* f = testTempFile();
        ASSERT_NE(f, nullptr);
        printNewSpace(countOnly, f);
        std::rewind(f);
        char text[2000] = {};
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        std::string s(text, n);
        EXPECT_EQ(s.find("eden:\n"), 0u) << s;
        EXPECT_NE(s.find("2 objects\nfutureSpace:\n0 objects\npastSpace:\n"), std::string::npos) << s;
        EXPECT_EQ(s.find(":\t") != std::string::npos, countOnly == 0) << s;
    }
}

}  // namespace
