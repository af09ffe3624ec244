// Object format: size escapes, body placement, identity hash sequence, classOf, walking new space.
#include <gtest/gtest.h>

#include <set>

#include "mman/mmAlloc.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(startTestMemory(), 1); }
    void TearDown() override {
        markNewSpaceEnds();
        const char* fault = verifyHeap();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    oop byteClass() { return sysOop(byteArrayClassOopX); }
};

// 2015 bytes stay in the header; 2016 escape to a size word and the body moves 4 bytes on.
TEST_F(CoreTest, SizeEscapeStartsAt2016Bytes) {
    struct { uint32_t bytes; uint32_t field; uint32_t bodyOffset; } cases[] = {
        {0, 0, 12}, {1, 1, 12}, {2015, 2015, 12}, {2016, sizeCodeExtended, 16}, {5000, sizeCodeExtended, 16},
    };
    for (auto& c : cases) {
        ObjectHeader* h = allocInEden(byteClass(), c.bytes, flagsBytes, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(sizeField(h), c.field) << c.bytes;
        EXPECT_EQ(h->dataPtr - addressOf(h), c.bodyOffset) << c.bytes;
        EXPECT_EQ(objDataSize(h), c.bytes);
        EXPECT_EQ(addressOf(nextObjectInSpace(h)), h->dataPtr + 4 * bodyWordsFor(c.bytes)) << c.bytes;
        ASSERT_EQ(verifyHeap(), nullptr);
    }
}

// Every escape code above 0x7DF reads its size from the word before the body.
TEST_F(CoreTest, EscapedSizesComeFromTheWordBeforeTheBody) {
    uint32_t area[4] = {77, 0, 0, 0};
    for (uint32_t code : {sizeCodeExtended, sizeCodeLarge, sizeCodeFixed, sizeCodeFixedAlt}) {
        ObjectHeader h{addressOf(&area[1]), byteClass(), withSizeField(hasPtrsBit | 5, code)};
        EXPECT_EQ(objDataSize(&h), 77u) << code;
        EXPECT_TRUE(hasSizeEscape(&h));
        EXPECT_EQ(h.flags & (hasPtrsBit | hashMask), hasPtrsBit | 5u) << "other bits untouched";
    }
    EXPECT_TRUE(isFixedSizeCode(sizeCodeFixedAlt));
}

// The hash steps down by 6259 modulo 0x4000, replaces 0 with 10125, and covers every value once.
TEST_F(CoreTest, HashSequenceNeverYieldsZeroAndCoversAllValues) {
    ObjectHeader h{0, byteClass(), 0};
    lastIdentityHash = 6259;
    EXPECT_EQ(objIdentityHash(&h), 10125u);
    EXPECT_EQ(objIdentityHash(&h), 10125u) << "a hash once given stays";
    h.flags = hasPtrsBit | isMarkedBit;
    lastIdentityHash = 6258;
    EXPECT_EQ(objIdentityHash(&h), 0x3FFFu);
    EXPECT_EQ(h.flags, hasPtrsBit | isMarkedBit | 0x3FFFu);
    std::set<uint32_t> seen;
    uint32_t last = 1;
    for (int i = 0; i < 0x4000; i++) {
        last = nextIdentityHash(last);
        ASSERT_NE(last, 0u);
        seen.insert(last);
    }
    EXPECT_GE(seen.size(), 0x3FFEu);
}

// Immediates answer the registry's classes; a tagged class word reads the registry.
TEST_F(CoreTest, ClassOfImmediatesAndHybridContexts) {
    EXPECT_EQ(classOf(makeSmallInteger(1)), sysOop(smallIntegerClassOopX));
    EXPECT_EQ(classOf(7u), sysOop(smallIntegerClassOopX));
    EXPECT_EQ(classOf(5u), sysOop(characterClassOopX)) << "tag 01 is a Character";
    EXPECT_EQ(classOf(makeCharacter('a')), sysOop(characterClassOopX));
    ObjectHeader* ctx = allocInEden(makeSmallInteger(4), 8, flagsPointers, nilOop());
    EXPECT_EQ(ctx->cls, 19u);
    EXPECT_EQ(classOf(oopOf(ctx)), sysOop(methodContextClassOopX));
    ObjectHeader* a = allocInEden(sysOop(arrayClassOopX), 0, flagsPointers, 0);
    EXPECT_EQ(classOf(oopOf(a)), sysOop(arrayClassOopX));
    ctx->cls = sysOop(arrayClassOopX);  // a real class again for the verifier
}

// Classes are told apart from other objects by their class's class; indexable ones answer 2.
TEST_F(CoreTest, ClassInstanceKind) {
    EXPECT_EQ(classInstanceKind(sysOop(arrayClassOopX)), 2u);
    EXPECT_EQ(classInstanceKind(sysOop(pointClassOopX)), 1u);
    EXPECT_EQ(classInstanceKind(classOf(sysOop(pointClassOopX))), 0u) << "a metaclass's class is not Metaclass";
    EXPECT_EQ(classInstanceKind(nilOop()), 0u);
    EXPECT_EQ(classInstanceKind(makeSmallInteger(3)), 0u);
    EXPECT_EQ(classInstanceKind(sysOopRegistry), 0u);
}

// A walk from edenStart steps over fillers, headers whose bodies lie elsewhere and skip-word areas.
TEST_F(CoreTest, NewSpaceWalkKeepsAlignmentOverEveryKindOfEntry) {
    std::vector<uint32_t> expected;
    auto note = [&](ObjectHeader* h) { expected.push_back(addressOf(h)); return h; };
    note(allocInEden(byteClass(), 7, flagsBytes, 0));
    ObjectHeader* freed = note(allocInEden(byteClass(), 40, flagsBytes, 0));
    note(allocLargeObject(byteClass(), 3000, flagsBytes, 0));
    ObjectHeader* moved = note(allocInEden(byteClass(), 2100, flagsBytes, 0));
    note(allocInEden(sysOop(arrayClassOopX), 12, flagsPointers, nilOop()));
    ASSERT_EQ(sizeField(hdr(expected[2])), sizeCodeLarge);
    freeNewObject(freed);
    // The extended body moves to OldSpace, leaving a skip word over the old extent.
    uint32_t area = allocOldData(bodyExtentWordsFor(2100), 1);
    ASSERT_NE(area, 0u);
    *wordAt(area) = 2100;
    uint32_t oldExtent = 4 + 4 * bodyWordsFor(2100);
    makeSkipWord(addressOf(moved) + 12, oldExtent);
    moved->dataPtr = area + 4;
    std::vector<uint32_t> walked;
    for (uint32_t a = edenStart; a < edenPtr; a = addressOf(nextObjectInSpace(hdr(a)))) walked.push_back(a);
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(hdr(expected[1])->cls, 0u);
    EXPECT_EQ(hdr(expected[1])->flags, 10u) << "filler counts the words after its header";
}

}  // namespace
