// Allocation: the soft limit, the fallback order of each allocator, instances, copies, shrinking, primitives.
#include <gtest/gtest.h>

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

enum class Where { eden, past, large, old, none };

// The space an allocator's answer lies in.
Where whereIs(ObjectHeader* h) {
    if (!h) return Where::none;
    uint32_t a = addressOf(h);
    if (sizeField(h) == sizeCodeLarge) return Where::large;
    if (a >= edenStart && a < edenEnd) return Where::eden;
    if (a >= pastStart && a < pastEnd) return Where::past;
    return isOldSpaceHeader(a) ? Where::old : Where::none;
}

class AllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        oldSpaceHeadroom = 0;
        bytes = sysOop(byteArrayClassOopX);
        array = sysOop(arrayClassOopX);
    }
    void TearDown() override { expectSound(); }
    void expectSound() {
        markNewSpaceEnds();
        const char* fault = verifyHeap();
        ASSERT_EQ(fault, nullptr) << fault;
    }
    // Fills eden up to `room` bytes before its end with one byte object.
    void fillEdenLeaving(uint32_t room) {
        uint32_t left = edenEnd - edenPtr - room;
        ASSERT_NE(allocInEden(bytes, left - 16, flagsBytes, fillNone), nullptr);
    }
    // Fills pastSpace up to `room` bytes before its end.
    void fillPast(uint32_t room) {
        uint32_t left = pastEnd - pastFill - room;
        ASSERT_NE(allocInPastSpace(bytes, left - 16, flagsBytes, fillNone), nullptr);
        ASSERT_EQ(pastFill, pastEnd - room);
    }
    uint32_t scavengeRequests() { return memInterruptRequests[scavengeInterrupt]; }
    oop bytes = 0, array = 0;
};

// Ending exactly at the soft limit requests nothing; a word past it requests and stays in eden.
TEST_F(AllocTest, SoftLimitBoundary) {
    uint32_t toLimit = edenSoftLimit - edenPtr;
    ASSERT_GT(toLimit, 2100u) << "the bodies below are extended (size word included)";
    uint32_t before = scavengeRequests();
    ASSERT_NE(allocInEden(bytes, toLimit - 16, flagsBytes, 0), nullptr);
    EXPECT_EQ(edenPtr, edenSoftLimit);
    EXPECT_EQ(scavengeRequests(), before);
    uint32_t ptr = edenPtr;
    EXPECT_EQ(allocInEdenInline(bytes, 0, flagsBytes, 0), nullptr) << "the inline path never passes the limit";
    EXPECT_EQ(edenPtr, ptr);
    edenPtr = edenStart;
    ObjectHeader* h = allocInEden(bytes, toLimit - 12, flagsBytes, 0);
    EXPECT_EQ(edenPtr, edenSoftLimit + 4);
    EXPECT_EQ(scavengeRequests(), before + 1);
    EXPECT_EQ(whereIs(h), Where::eden);
    EXPECT_EQ(whereIs(allocInEden(bytes, 0, flagsBytes, 0)), Where::eden);
    EXPECT_EQ(scavengeRequests(), before + 2) << "every allocation past the limit requests";
}

// The soft limit follows the factor: 0 keeps 8192 bytes, 10000 puts it at the end.
TEST_F(AllocTest, SoftLimitFollowsTheFactor) {
    setEdenSoftLimit(0);
    EXPECT_EQ(edenEnd - edenSoftLimit, 8192u);
    setEdenSoftLimit(10000);
    EXPECT_EQ(edenSoftLimit, edenEnd);
    setEdenSoftLimit(7500);
    EXPECT_EQ(edenEnd - edenSoftLimit, 4 * ((edenEnd - edenStart) / 4 / 4));
}

// Eden overflow goes to pastSpace; then byte bodies to LargeSpace; then OldSpace.
TEST_F(AllocTest, FallbackOrders) {
    fillEdenLeaving(8);
    uint32_t ptr = edenPtr;
    EXPECT_EQ(whereIs(allocInEden(bytes, 100, flagsBytes, 0)), Where::past);
    EXPECT_EQ(edenPtr, ptr) << "edenPtr is put back";
    fillPast(24);  // room for the two headers of LargeSpace objects below
    uint32_t fill = pastFill;
    EXPECT_EQ(allocInPastSpace(bytes, 64, flagsBytes, 0), nullptr);
    EXPECT_EQ(pastFill, fill);
    struct { const char* name; ObjectHeader* (*alloc)(oop, uint32_t, uint32_t, oop); uint32_t flags; Where want; } cases[] = {
        {"allocObject bytes", allocObject, flagsBytes, Where::large},
        {"allocObject pointers", allocObject, flagsPointers, Where::old},
        {"allocObjectNewOrOld bytes", allocObjectNewOrOld, flagsBytes, Where::old},
        {"allocObjectLargeFirst bytes", allocObjectLargeFirst, flagsBytes, Where::large},
        {"allocObjectLargeFirst pointers", allocObjectLargeFirst, flagsPointers, Where::old},
    };
    for (auto& c : cases) {
        ObjectHeader* h = c.alloc(c.flags ? array : bytes, 64, c.flags, c.flags ? nilOop() : 0);
        EXPECT_EQ(whereIs(h), c.want) << c.name;
        expectSound();
    }
}

// A LargeSpace or FixedSpace header that falls back to pastSpace leaves edenPtr where it was.
TEST_F(AllocTest, ChunkBodiedHeaderInPastSpaceRestoresEdenPtr) {
    fillEdenLeaving(8);
    uint32_t ptr = edenPtr;
    ObjectHeader* l = allocLargeObject(bytes, 100, flagsBytes, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(sizeField(l), sizeCodeLarge);
    EXPECT_TRUE(addressOf(l) >= pastStart && addressOf(l) < pastEnd);
    EXPECT_EQ(edenPtr, ptr);
    ObjectHeader* f = allocFixedObject(bytes, 100, flagsBytes, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(addressOf(f) >= pastStart && addressOf(f) < pastEnd);
    EXPECT_EQ(edenPtr, ptr);
}

// Pointer bodies never go to LargeSpace: 1024 bytes use allocObject, 1028 allocObjectNewOrOld.
TEST_F(AllocTest, IndexedInstancesChooseTheirFallbackBySize) {
    fillEdenLeaving(8);
    fillPast(12);
    ObjectHeader* a = instantiateClassWithSize(array, 256);
    ObjectHeader* b = instantiateClassWithSize(array, 257);
    EXPECT_EQ(whereIs(a), Where::old);
    EXPECT_EQ(whereIs(b), Where::old);
    EXPECT_EQ(objBody(b)[256], nilOop());
    EXPECT_EQ(whereIs(instantiateClassWithSize(bytes, 1024)), Where::large) << "allocObject falls to LargeSpace";
}

// A byte body above 1024 bytes goes to LargeSpace even while eden has room.
TEST_F(AllocTest, LargeByteBodiesGoToLargeSpaceFirst) {
    EXPECT_EQ(whereIs(instantiateClassWithSize(bytes, 1024)), Where::eden);
    ObjectHeader* h = instantiateClassWithSize(bytes, 1025);
    ASSERT_EQ(whereIs(h), Where::large);
    for (uint32_t i = 0; i < bodyWordsFor(1025); i++) ASSERT_EQ(objBody(h)[i], 0u);
}

// 0x10000000 elements are attempted (LargeSpace records the request); one more, or negative, is refused.
TEST_F(AllocTest, ElementCountLimit) {
    largeRequest = 0;
    EXPECT_EQ(instantiateClassWithSize(bytes, 0x10000000), nullptr);
    EXPECT_EQ(largeRequest, 0x10000000u / 4 + 1 + 5);
    largeRequest = 0;
    EXPECT_EQ(instantiateClassWithSize(bytes, 0x10000001), nullptr);
    EXPECT_EQ(instantiateClassWithSize(bytes, -1), nullptr);
    EXPECT_EQ(largeRequest, 0u);
}

// Fill 1 leaves the body as it was; any other fill is stored into every word.
TEST_F(AllocTest, FillOneLeavesTheBodyUnset) {
    uint32_t at = edenPtr;
    for (int i = 0; i < 8; i++) wordAt(at)[i] = 0xABCD0000 + i;
    ObjectHeader* h = allocInEden(bytes, 12, flagsBytes, fillNone);
    EXPECT_EQ(objBody(h)[0], 0xABCD0003u);
    ObjectHeader* g = allocInEden(bytes, 5, flagsBytes, makeCharacter(1));
    EXPECT_EQ(objBody(g)[1], makeCharacter(1));
}

// Copies take their weak bits from the class, not from the object copied.
TEST_F(AllocTest, ShallowCopyFollowsTheClass) {
    oop weak = sysOop(weakArrayClassOopX);
    ObjectHeader* w = instantiateClassWithSize(weak, 3);
    w->flags |= isGCSpecialBit;
    objBody(w)[1] = makeSmallInteger(9);
    ObjectHeader* c = shallowCopy(w);
    EXPECT_TRUE(c->flags & isGCSpecialBit);
    EXPECT_EQ(objBody(c)[1], makeSmallInteger(9));
    objBody(hdr(weak))[classFormatSlot] = makeSmallInteger(formatIndexable | formatPointers);
    ObjectHeader* d = shallowCopy(w);
    EXPECT_FALSE(d->flags & isGCSpecialBit);
    EXPECT_EQ(objDataSize(d), 12u);
    ObjectHeader* ctx = allocInEden(makeSmallInteger(4), 8, flagsPointers, nilOop());
    EXPECT_EQ(shallowCopy(ctx), nullptr) << "hybrid contexts are not copied";
    ctx->cls = array;
}

// Shrinking by 3 or more words in new space keeps the object and leaves a filler; by 2 answers a copy.
TEST_F(AllocTest, ShrinkInPlaceOrByCopy) {
    struct { uint32_t bytes, words; bool same; uint32_t field; } cases[] = {
        {40, 7, true, 28},
        {40, 8, false, 32},
        {40, 10, true, 40},
        {2400, 400, true, 1600},   // leaves the extended form: body moves over the size word
        {2400, 550, true, sizeCodeExtended},
    };
    for (auto& c : cases) {
        ObjectHeader* h = allocInEden(bytes, c.bytes, flagsBytes, 0);
        for (uint32_t i = 0; i < bodyWordsFor(c.bytes); i++) objBody(h)[i] = i;
        ObjectHeader* s = shrinkObject(h, c.words);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s == h, c.same) << c.bytes << "->" << c.words;
        EXPECT_EQ(objDataSize(s), 4 * c.words);
        EXPECT_EQ(sizeField(s), c.field);
        EXPECT_EQ(objDataSize(h), c.same ? 4 * c.words : c.bytes) << "a copy leaves the original";
        for (uint32_t i = 0; i < c.words; i++) ASSERT_EQ(objBody(s)[i], i);
        expectSound();
    }
    ObjectHeader* h = allocInEden(bytes, 8, flagsBytes, 0);
    EXPECT_EQ(shrinkObject(h, 3), nullptr);
    EXPECT_EQ(shrinkObject(h, 2), h);
}

// Freeing in any space keeps the heap sound and reuses what it can.
TEST_F(AllocTest, FreeObjectInEverySpace) {
    ObjectHeader* n = allocInEden(array, 16, flagsPointers, nilOop());
    ObjectHeader* l = allocLargeObject(bytes, 3000, flagsBytes, 0);
    ObjectHeader* o = allocOld(array, 3000, flagsPointers, nilOop(), 1);
    uint32_t chunks = largeUsedChunkCount();
    freeObject(n);
    freeObject(l);
    EXPECT_EQ(largeUsedChunkCount(), chunks - 1);
    uint32_t before = otFreeCount;
    freeObject(o);
    EXPECT_EQ(otFreeCount, before + 1);
    EXPECT_EQ(hdr(otFreeList), o);
}

// The primitives' failure codes and answers.
TEST_F(AllocTest, PrimitiveOutcomes) {
    oop point = sysOop(pointClassOopX), weak = sysOop(weakArrayClassOopX), nil = nilOop();
    oop n3 = makeSmallInteger(3), bad = makeSmallInteger(-1), tooMany = makeSmallInteger(0x10000001);
    struct { const char* name; PrimResult r; int32_t code; } cases[] = {
        {"70 indexable", primBasicNew(array), 5},
        {"70 non-class", primBasicNew(nil), 5},
        {"70 immediate", primBasicNew(n3), 5},
        {"71 not indexable", primBasicNewWithSize(point, n3), 5},
        {"71 negative", primBasicNewWithSize(array, bad), 3},
        {"71 too many", primBasicNewWithSize(array, tooMany), 3},
        {"71 not integer", primBasicNewWithSize(array, nil), 3},
        {"460 plain array", primNewWeak(array, n3), 5},
        {"460 bad n", primNewWeak(weak, bad), 3},
        {"1040 pointer class", primNewFixed(array, n3), 5},
        {"1045 bad n", primNewFixedUnset(bytes, bad), 3},
        {"1046 pointer class", primNewBytesUnset(array, n3), 5},
        {"1041 immediate", primIsFixed(n3), 5},
        {"1044 not fixed", primFixedAddress(nil), 5},
        {"70 point", primBasicNew(point), primSucceeded},
        {"71 array", primBasicNewWithSize(array, n3), primSucceeded},
        {"460 weak", primNewWeak(weak, n3), primSucceeded},
        {"532 immediate", primShallowCopy(n3), primSucceeded},
    };
    for (auto& c : cases) EXPECT_EQ(c.r.failCode, c.code) << c.name;
    ObjectHeader* p = hdr(primBasicNew(point).value);
    EXPECT_EQ(objDataSize(p), 8u);
    EXPECT_EQ(objBody(p)[1], nil);
    EXPECT_EQ(primShallowCopy(n3).value, n3);
    ObjectHeader* w = hdr(primNewWeak(weak, n3).value);
    EXPECT_EQ(w->flags & (isGCSpecialBit | ephemeronNotWeakBit | hasPtrsBit), isGCSpecialBit | hasPtrsBit);
    oop ephemeron = makeTestClass(3 | formatEphemeron);
    ObjectHeader* e = hdr(primBasicNew(ephemeron).value);
    EXPECT_EQ(e->flags & (isGCSpecialBit | ephemeronNotWeakBit), isGCSpecialBit | ephemeronNotWeakBit);
    PrimResult f = primNewFixed(bytes, makeSmallInteger(5));
    ASSERT_EQ(f.failCode, primSucceeded);
    EXPECT_EQ(primIsFixed(f.value).value, trueOop());
    EXPECT_EQ(primIsFixed(oopOf(p)).value, falseOop());
    PrimResult addr = primFixedAddress(f.value);
    ASSERT_EQ(addr.failCode, primSucceeded);
    uint32_t body = hdr(f.value)->dataPtr;
    if (isSmallInteger(addr.value)) EXPECT_EQ(static_cast<uint32_t>(smallIntegerValue(addr.value)), body);
    else EXPECT_EQ(*objBody(hdr(addr.value)), body);
    PrimResult big = primBasicNewWithSize(array, makeSmallInteger(0x1000000));
    EXPECT_EQ(big.failCode, 1);
    EXPECT_TRUE(big.hasParam);
    EXPECT_EQ(big.failParam, 0x4000000);
}

// Old images may still ask primitive 460 for plain pointer classes, which become weak.
TEST_F(AllocTest, NewWeakConvertsPlainPointerClassesOfOldImages) {
    imageFormatBefore93 = 1;
    PrimResult r = primNewWeak(array, makeSmallInteger(2));
    imageFormatBefore93 = 0;
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(classFormat(array) & formatWeak, formatWeak);
    EXPECT_TRUE(hdr(r.value)->flags & isGCSpecialBit);
}

}  // namespace

namespace {

// Instances of named-field classes are nil-filled in eden, and elsewhere once eden is full.
TEST_F(AllocTest, InstantiateClassFillsNamedFieldsWithNil) {
    oop point = sysOop(pointClassOopX);
    ObjectHeader* p = instantiateClass(point);
    EXPECT_EQ(whereIs(p), Where::eden);
    EXPECT_EQ(objDataSize(p), 8u);
    EXPECT_TRUE(hasPtrs(p));
    EXPECT_EQ(objBody(p)[0], nilOop());
    EXPECT_EQ(objBody(p)[1], nilOop());
    fillEdenLeaving(8);
    fillPast(0);
    ObjectHeader* q = instantiateClass(point);
    EXPECT_EQ(whereIs(q), Where::old);
    EXPECT_EQ(objBody(q)[1], nilOop());
}

// A PermSpace object is shortened as a copy; the original keeps its size.
TEST_F(AllocTest, ShrinkingOutsideNewSpaceCopies) {
    ObjectHeader* p = allocPermForLoading(array, 40, flagsPointers, makeSmallInteger(5));
    ObjectHeader* s = shrinkObject(p, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, p);
    EXPECT_EQ(objDataSize(s), 16u);
    EXPECT_EQ(objDataSize(p), 40u);
    EXPECT_EQ(objBody(s)[3], makeSmallInteger(5));
    ObjectHeader* o = allocOld(array, 40, flagsPointers, nilOop(), 1);
    EXPECT_EQ(shrinkObject(o, 4), o) << "OldSpace objects shrink in place";
    EXPECT_EQ(objDataSize(o), 16u);
}

}  // namespace

namespace {

// Sizes near 4 GB neither wrap to small bodies nor succeed.
TEST_F(AllocTest, HugeSizesFailCleanly) {
    EXPECT_EQ(bodyWordsFor(0xFFFFFFFFu), 0x40000000u);
    for (uint32_t huge : {0xFFFFFFFFu, 0xFFFFFFFDu, 0x80000000u}) {
        EXPECT_EQ(allocOld(bytes, huge, flagsBytes, fillNone, 1), nullptr) << huge;
        EXPECT_EQ(allocInEden(bytes, huge, flagsBytes, fillNone), nullptr) << huge;
        EXPECT_EQ(allocObject(bytes, huge, flagsBytes, fillNone), nullptr) << huge;
    }
}

}  // namespace
