// Become in memory: two-way exchange across every pair of body places, the tables it keeps, no-room retries, failures, one-way forwarding.
#include "mmScavengeKit.h"

#include <string>
#include <utility>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmBecome.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"
#include "stack/stContext.h"

using namespace scavkit;

namespace {

// The registry slot holding a class (every class used here has one), so that a record survives
// the global collection moving classes.
uint32_t classKey(oop cls) {
    for (uint32_t i = 0; i < sysOopSlotCount(); i++)
        if (sysOop(i) == cls) return i;
    return cls;
}

// What an object's header and body describe; the class is named by its registry slot and each
// referent by its first body word (every referent built here is a seeded byte object, or nil), so
// the record survives scavenges and the global collection.
struct Contents {
    oop cls;
    uint32_t bytes;
    uint32_t exchangedBits;
    std::vector<std::pair<bool, uint32_t>> words;
    bool operator==(const Contents&) const = default;
};

// The record of an object now.
Contents contentsOf(oop x) {
    ObjectHeader* h = hdr(x);
    Contents c{classKey(h->cls), objDataSize(h), h->flags & becomeExchangedFlags, {}};
    for (uint32_t i = 0, n = bodyWordsFor(c.bytes); i < n; i++) {
        uint32_t w = objBody(h)[i];
        bool ref = hasPtrs(h) && isObjectRef(w);
        c.words.push_back({ref, !ref ? w : w == nilOop() ? nilOopX : objBody(hdr(w))[0]});
    }
    return c;
}

// Empty when the header owns its body where its space allows: a new-space header a body in new
// space, a chunk or none; an OldSpace header an OldSpace body, a chunk or none; a PermSpace header
// anything but a new-space body; a chunk names the header as its owner; an empty body points
// nowhere (or, in new space, at its own inline place).
std::string placementFault(oop x) {
    ObjectHeader* h = hdr(x);
    uint32_t field = sizeField(h);
    if (field == sizeCodeLarge)
        return largeChunkOfOwner(x) && largeChunkOfOwner(x)->data + 4 == h->dataPtr ? "" : "LargeSpace chunk not owned";
    if (isFixedSizeCode(field))
        return fixedChunkOfOwner(x) && fixedChunkOfOwner(x)->data + 4 == h->dataPtr ? "" : "FixedSpace chunk not owned";
    if (objDataSize(h) == 0)
        return h->dataPtr == 0 || (isNewSpaceHeader(x) && hasInlineNewBody(h)) ? "" : "empty body pointing elsewhere";
    bool bodyNew = h->dataPtr >= newSpaceStart && h->dataPtr < newSpaceLimit;
    bool bodyOld = h->dataPtr >= oldSpaceStart;
    if (isNewSpaceHeader(x)) return bodyNew ? "" : "new-space header with a body outside new space";
    if (isOldSpaceHeader(x)) return bodyOld ? "" : "OldSpace header with a body outside OldSpace";
    return bodyNew ? "PermSpace header with a new-space body" : "";
}

class BecomeTest : public ::testing::Test {
protected:
    oop ops[2] = {0, 0};    // the operands, kept up to date by scavenges
    oop built = 0;          // a builder's object while it tenures it

    void SetUp() override {
        SpaceSizes z{};
        z.codeWords = 16384;   // the global collection's weak and ephemeron lists
        z.survivorWords = 4000;
        z.edenWords = 16000;
        z.largeWords = 60000;
        z.fixedWords = 10000;
        z.permWords = 40000;
        z.oldWords = 600000;
        ASSERT_TRUE(startTestMemory(&z));
        initSysOopRegistry();
        ASSERT_TRUE(createRememberedTables(64));
        clearScavengeRootSlots();
        setPastLimit(defaultPastLimitWords * 4);
        holdSlotA = allocSysOopSlot();
        holdSlotB = allocSysOopSlot();
        ASSERT_GE(holdSlotB, 0);
        becomeLinks = {};
        emptyClassX = static_cast<uint32_t>(registerSysOop(makeTestClass(0)));
        tenuredClassX = static_cast<uint32_t>(registerSysOop(makeTestClass(formatIndexable)));
        addScavengeRootSlot(&ops[0]);
        addScavengeRootSlot(&ops[1]);
        addScavengeRootSlot(&built);
    }

    // Registry slots of the two classes of this test, and the classes.
    uint32_t emptyClassX = 0, tenuredClassX = 0;
    oop emptyClass() { return sysOop(emptyClassX); }
    oop tenuredClass() { return sysOop(tenuredClassX); }

    // A 4-byte byte object holding the seed, in eden or in OldSpace.
    oop youngRef(uint32_t seed) { return oopOf(newBytes(4, seed)); }
    oop oldRef(uint32_t seed) {
        ObjectHeader* h = allocOld(sysOop(byteArrayClassOopX), 4, flagsBytes, 0, 1);
        objBody(h)[0] = seed;
        return oopOf(h);
    }
    // Slot 0 the referent, the others SmallIntegers from the seed (through the store check).
    oop fillPointers(ObjectHeader* h, uint32_t seed, oop ref) {
        put(oopOf(h), 0, ref);
        for (uint32_t i = 1; i < objDataSize(h) / 4; i++) put(oopOf(h), i, makeSmallInteger(static_cast<int32_t>(seed + i)));
        return oopOf(h);
    }
    // Every body word from the seed.
    oop fillBytes(ObjectHeader* h, uint32_t seed) {
        for (uint32_t i = 0; i < bodyWordsFor(objDataSize(h)); i++) objBody(h)[i] = seed * 7 + i;
        return oopOf(h);
    }
    // A new-space object of the tenured class made an OldSpace header that keeps its chunk body.
    oop tenuredChunkObject(ObjectHeader* h, uint32_t seed) {
        built = fillBytes(h, seed);
        EXPECT_EQ(scavengeTenuringInstancesOf(tenuredClass()), 1);
        oop x = built;
        built = 0;
        return x;
    }

    // One object of the named kind.
    oop build(int kind, uint32_t seed) {
        oop ba = sysOop(byteArrayClassOopX);
        switch (kind) {
            case 0: return oopOf(allocInEden(emptyClass(), 0, flagsPointers, nil()));
            case 1: return fillPointers(newArray(3), seed, youngRef(seed));
            case 2: return fillPointers(allocInEden(sysOop(weakArrayClassOopX), 8, flagsWeak, nil()), seed, oldRef(seed));
            case 3: return fillBytes(allocInEden(ba, 5, flagsBytes, 0), seed);
            case 4: return fillBytes(allocInEden(ba, 2015, flagsBytes, 0), seed);
            case 5: return fillBytes(allocInEden(ba, 2016, flagsBytes, 0), seed);
            case 6: return fillPointers(newArray(600), seed, youngRef(seed));
            case 7: return fillBytes(allocLargeObject(ba, 1500, flagsBytes, 0), seed);
            case 8: return fillBytes(allocFixedObject(ba, 40, flagsBytes, 0), seed);
            case 9: return fillPointers(oldArray(3), seed, youngRef(seed));
            case 10: return fillBytes(allocOld(ba, 3000, flagsBytes, 0, 1), seed);
            case 11: return oopOf(allocOld(emptyClass(), 0, flagsPointers, nil(), 1));
            case 12: return tenuredChunkObject(allocLargeObject(tenuredClass(), 1200, flagsBytes, 0), seed);
            case 13: return tenuredChunkObject(allocFixedObject(tenuredClass(), 60, flagsBytes, 0), seed);
            case 14: return fillPointers(permArray(3), seed, youngRef(seed));
            case 15: return fillBytes(allocPermForLoading(ba, 100, flagsBytes, 0), seed);
            case 16: return oopOf(allocPermForLoading(emptyClass(), 0, flagsPointers, nil()));
        }
        return 0;
    }
};

const char* const kindNames[] = {
    "new empty",    "new pointers",     "new weak",      "new 5 bytes",      "new 2015 bytes", "new 2016 bytes",
    "new 600 slots", "new LargeSpace",  "new FixedSpace", "old pointers",    "old 3000 bytes", "old empty",
    "old LargeSpace", "old FixedSpace", "perm pointers", "perm 100 bytes",   "perm empty",
};
constexpr int kindCount = sizeof kindNames / sizeof kindNames[0];

// Every pair of body places and sizes: afterwards each header describes what the other did (its
// hash and place stay), owns its body where its space allows, and the heap and both tables are
// sound, before and after a scavenge moves what is young.
TEST_F(BecomeTest, EveryPairOfPlacesExchangesContentsAndKeepsBodiesWhereTheyMayLie) {
    uint32_t seed = 1000;
    for (int ka = 0; ka < kindCount; ka++)
        for (int kb = 0; kb < kindCount; kb++) {
            std::string pair = std::string(kindNames[ka]) + " with " + kindNames[kb];
            ops[0] = build(ka, seed += 100);
            ops[1] = build(kb, seed += 100);
            ASSERT_TRUE(ops[0] && ops[1]) << pair;
            oop a = ops[0], b = ops[1];
            uint32_t hashA = objIdentityHash(hdr(a)), hashB = objIdentityHash(hdr(b));
            Contents beforeA = contentsOf(a), beforeB = contentsOf(b);
            ASSERT_EQ(becomeObjects(a, b), 1) << pair;
            ASSERT_EQ(heapFault(), "") << pair;
            EXPECT_EQ(placementFault(a), "") << pair;
            EXPECT_EQ(placementFault(b), "") << pair;
            EXPECT_TRUE(contentsOf(a) == beforeB && contentsOf(b) == beforeA) << pair;
            EXPECT_EQ(objIdentityHash(hdr(a)), hashA) << pair;
            EXPECT_EQ(objIdentityHash(hdr(b)), hashB) << pair;
            ASSERT_EQ(scavenge(), 1) << pair;
            ASSERT_EQ(heapFault(), "") << pair;
            EXPECT_TRUE(contentsOf(ops[0]) == beforeB && contentsOf(ops[1]) == beforeA) << pair << " after a scavenge";
        }
}

// The global collection, of OldSpace and of PermSpace too, finds every pair as the exchange left it.
TEST_F(BecomeTest, ExchangedPairsSurviveTheGlobalCollection) {
    installOldSpaceCompaction();
    setAllPermMarks(1);
    sysOopBody[weakTombstoneOopX] = oopOf(oldArray(0));
    initFinalizationQueue();
    int32_t slotA = registerSysOop(nilOop()), slotB = registerSysOop(nilOop());
    uint32_t seed = 1000;
    for (int ka = 0; ka < kindCount; ka++)
        for (int kb = 0; kb < kindCount; kb++) {
            std::string pair = std::string(kindNames[ka]) + " with " + kindNames[kb];
            ops[0] = build(ka, seed += 100);
            ops[1] = build(kb, seed += 100);
            Contents beforeA = contentsOf(ops[0]), beforeB = contentsOf(ops[1]);
            ASSERT_EQ(becomeObjects(ops[0], ops[1]), 1) << pair;
            sysOopAtPut(ops[0], static_cast<uint32_t>(slotA));
            sysOopAtPut(ops[1], static_cast<uint32_t>(slotB));
            ops[0] = ops[1] = 0;   // the collection moves what only the registry holds
            ASSERT_EQ(globalGarbageCollect((ka + kb) % 2), 1) << pair;
            ASSERT_EQ(heapFault(), "") << pair;
            oop a = sysOop(static_cast<uint32_t>(slotA)), b = sysOop(static_cast<uint32_t>(slotB));
            EXPECT_TRUE(contentsOf(a) == beforeB && contentsOf(b) == beforeA) << pair;
            EXPECT_EQ(placementFault(a), "") << pair;
            EXPECT_EQ(placementFault(b), "") << pair;
        }
}

// An inline new-space body given up leaves a skip word over its area, so the space is walked past
// it, and becoming an object with itself changes nothing.
TEST_F(BecomeTest, AnAbandonedInlineBodyBecomesASkipWordArea) {
    struct Case { uint32_t bytes, skipWord; };
    for (Case c : {Case{5, 8 | 3}, Case{2015, 2016 | 3}, Case{2016, 2020 | 3}}) {
        oop a = fillBytes(allocInEden(sysOop(byteArrayClassOopX), c.bytes, flagsBytes, 0), 3);
        oop b = fillPointers(oldArray(2), 4, oldRef(5));
        ASSERT_EQ(becomeObjects(a, b), 1);
        EXPECT_EQ(*wordAt(a + headerBytes), c.skipWord) << c.bytes;
        EXPECT_EQ(addressOf(nextObjectInSpace(hdr(a))), a + headerBytes + (c.skipWord & ~3u)) << c.bytes;
        ASSERT_EQ(heapFault(), "");
        Contents before = contentsOf(a);
        EXPECT_EQ(becomeObjects(a, a), 1);
        EXPECT_TRUE(contentsOf(a) == before);
    }
}

// A header outside new space that takes contents referring to new space enters RT; a PermSpace
// header enters OldRt whatever it takes; both tables stay exact by the verifier.
TEST_F(BecomeTest, HeadersOutsideNewSpaceAreRememberedForTheContentsTheyTake) {
    struct Case { const char* name; int kindA, kindB; bool aInRt, bInRt, aInOldRt; };
    const Case cases[] = {
        {"old referring to new, with old bytes", 9, 10, true, true, false},
        {"new referring to new, with old empty", 1, 11, false, true, false},
        {"perm bytes, with old referring to new", 15, 9, true, true, true},
        {"perm empty, with new weak (old referent)", 16, 2, false, false, true},
    };
    for (const Case& c : cases) {
        oop a = build(c.kindA, 10), b = build(c.kindB, 20);
        ASSERT_EQ(becomeObjects(a, b), 1) << c.name;
        ASSERT_EQ(heapFault(), "") << c.name;
        if (!isNewSpaceHeader(a)) EXPECT_EQ((hdr(a)->flags & inRtBit) != 0, c.aInRt) << c.name;
        if (!isNewSpaceHeader(b)) EXPECT_EQ((hdr(b)->flags & inRtBit) != 0, c.bInRt) << c.name;
        if (isPermSpaceHeader(a)) EXPECT_EQ((hdr(a)->flags & isInOldRtBit) != 0, c.aInOldRt) << c.name;
    }
}

// Operands that cannot take part fail with their codes before anything changes: immediates,
// hybrid contexts and the memory manager's tables (code 4 as receiver of 72, 3 otherwise),
// immutable objects (23). Objects of
// different sizes and shapes are no failure: their sizes are exchanged too.
TEST_F(BecomeTest, BadOperandsFailWithTheirCodes) {
    oop x = fillPointers(newArray(3), 1, youngRef(2));
    oop y = fillPointers(oldArray(7), 3, oldRef(4));
    ObjectHeader* context = newArray(6);
    context->cls = hybridMethodContextClassWord;
    oop immutable = fillBytes(allocOld(sysOop(byteArrayClassOopX), 8, flagsImmutable, 0, 1), 5);
    oop i = makeSmallInteger(3), ch = makeCharacter('c'), ctx = oopOf(context);
    struct Case { PrimResult result; int32_t code; };
    const Case cases[] = {
        {primBecome(i, x), 4},         {primBecome(ctx, x), 4},          {primBecome(x, ch), 3},
        {primBecome(x, ctx), 3},       {primBecome(immutable, x), 23},   {primBecome(x, immutable), 23},
        {primBecomePair(nilOop(), i, x), 3}, {primBecomePair(nilOop(), x, ctx), 3},
        {primBecomePair(nilOop(), x, immutable), 23}, {primBecomeForward(i, x), 4}, {primBecomeForward(ctx, x), 4},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) EXPECT_EQ(cases[k].result.failCode, cases[k].code) << k;
    EXPECT_EQ(becomeObjects(i, x), 0);
    EXPECT_EQ(becomeObjects(x, ctx), 0);
    // The memory manager's own tables keep their bodies.
    for (oop table : {sysOopRegistry, rtObject, sysOop(oldRtOopX)}) {
        EXPECT_EQ(primBecome(table, x).failCode, 4);
        EXPECT_EQ(primBecomePair(nilOop(), x, table).failCode, 3);
        EXPECT_EQ(becomeObjects(x, table), 0);
    }
    EXPECT_EQ(objDataSize(hdr(x)), 12u);
    context->cls = arrayClass();
    // Different sizes: the Array of 3 and the Array of 7 exchange, through primitive 172.
    Contents before = contentsOf(y);
    PrimResult r = primBecomePair(nilOop(), x, y);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, y);
    EXPECT_EQ(objDataSize(hdr(x)), 28u);
    EXPECT_TRUE(contentsOf(x) == before);
    EXPECT_EQ(heapFault(), "");
}

// Without room for a copy the exchange answers 0 and changes nothing; the primitive then tenures
// both operands and succeeds, answering the argument. When even that finds no room it fails with
// code 1 and the two byte sizes.
TEST_F(BecomeTest, NoRoomIsRetriedAfterTenuringAndElseFailsWithTheSizes) {
    ops[0] = fillPointers(oldArray(40), 6, youngRef(7));
    ops[1] = fillPointers(newArray(5), 8, youngRef(9));
    for (uint32_t bytes = 400; bytes >= 4; bytes /= 2)   // eden and pastSpace full
        while (allocInEden(arrayClass(), bytes, flagsPointers, nil())) {}
    Contents beforeA = contentsOf(ops[0]), beforeB = contentsOf(ops[1]);
    EXPECT_EQ(becomeDispatch(ops[0], ops[1]), 0);
    EXPECT_TRUE(contentsOf(ops[0]) == beforeA && contentsOf(ops[1]) == beforeB);
    ASSERT_EQ(heapFault(), "");
    PrimResult r = primBecome(ops[0], ops[1]);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, ops[1]);
    EXPECT_TRUE(isOldSpaceHeader(ops[1])) << "the argument was tenured";
    EXPECT_TRUE(contentsOf(ops[0]) == beforeB && contentsOf(ops[1]) == beforeA);
    EXPECT_EQ(sysOop(static_cast<uint32_t>(holdSlotA)), nilOop());
    ASSERT_EQ(heapFault(), "");

    // A PermSpace body needs an OldSpace copy, for which OldSpace has no room left.
    oop perm = fillBytes(allocPermForLoading(sysOop(byteArrayClassOopX), 4000, flagsBytes, 0), 11);
    oop old = fillPointers(oldArray(2), 12, oldRef(13));
    for (uint32_t bytes = 65536; bytes >= 4; bytes /= 2)
        while (allocOld(sysOop(byteArrayClassOopX), bytes, flagsBytes, 0, 1)) {}
    r = primBecome(perm, old);
    EXPECT_EQ(r.failCode, 1);
    EXPECT_TRUE(r.hasParam);
    EXPECT_EQ(r.failParam, 4008);
    EXPECT_EQ(objDataSize(hdr(perm)), 4000u);
    EXPECT_EQ(heapFault(), "");
}

// The hook of the primitive utilities pins a string by becoming it with a FixedSpace copy.
TEST_F(BecomeTest, PinningThroughTheHookMovesTheBytesIntoFixedSpace) {
    becomeObjectsHook = becomeObjects;
    oop s = fillBytes(allocInEden(sysOop(stringClassOopX), 30, flagsBytes, 0), 21);
    ops[0] = fillPointers(oldArray(1), 0, s);
    Contents before = contentsOf(s);
    ASSERT_EQ(pinInFixedSpace(s), 1);
    becomeObjectsHook = nullptr;
    EXPECT_TRUE(isFixedSizeCode(sizeField(hdr(s))));
    EXPECT_TRUE(contentsOf(s) == before);
    ASSERT_EQ(scavenge(), 1);
    ASSERT_EQ(heapFault(), "");
    EXPECT_TRUE(isFixedSizeCode(sizeField(hdr(slot(ops[0], 0)))));
}

// One-way become rewrites every reference: slots of new, old and PermSpace objects, class words
// of instances, the registry; the store check remembers the referrers; the old object itself and
// the objects not referring to it are left as they were. An object forwarded to itself changes nothing.
TEST_F(BecomeTest, ForwardingRewritesEveryReferenceAndRemembersTheReferrers) {
    oop cls = makeTestClass(2);
    oop target = fillPointers(oldArray(2), 30, oldRef(31));
    oop young = fillPointers(newArray(2), 32, youngRef(33));
    ObjectHeader* instance = allocInEden(cls, 8, flagsPointers, nil());
    oop holders[] = {oopOf(newArray(3)), oopOf(oldArray(3)), oopOf(permArray(3))};
    for (oop h : holders) {
        put(h, 0, target);
        put(h, 2, target);
    }
    int32_t slotX = registerSysOop(target);
    oop untouched = fillPointers(oldArray(2), 34, oldRef(35));
    Contents targetBefore = contentsOf(target), untouchedBefore = contentsOf(untouched);
    PrimResult r = primBecomeForward(target, young);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, young);
    for (oop h : holders) EXPECT_TRUE(slot(h, 0) == young && slot(h, 1) == nilOop() && slot(h, 2) == young);
    EXPECT_EQ(sysOop(static_cast<uint32_t>(slotX)), young);
    EXPECT_TRUE(contentsOf(target) == targetBefore && contentsOf(untouched) == untouchedBefore);
    EXPECT_NE(hdr(holders[1])->flags & inRtBit, 0u) << "an OldSpace referrer of a young object";
    ASSERT_EQ(heapFault(), "");

    // A class forwarded: its instances take the new class; forwarded to an immediate: only slots.
    oop cls2 = makeTestClass(2);
    ASSERT_EQ(primBecomeForward(cls, cls2).failCode, primSucceeded);
    EXPECT_EQ(instance->cls, cls2);
    put(holders[1], 1, young);
    ASSERT_EQ(primBecomeForward(young, makeSmallInteger(7)).failCode, primSucceeded);
    EXPECT_EQ(slot(holders[1], 0), makeSmallInteger(7));
    EXPECT_EQ(slot(holders[2], 2), makeSmallInteger(7));
    EXPECT_EQ(primBecomeForward(holders[0], holders[0]).value, holders[0]);
    ASSERT_EQ(scavenge(), 1);
    EXPECT_EQ(heapFault(), "");
}

}  // namespace
