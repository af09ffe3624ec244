// Object enumeration in memory: instances, referrers and all objects over every space, the result built in new space or allocated, the primitives' failures.
#include "mmScavengeKit.h"

#include <algorithm>
#include <set>
#include <vector>

#include "mman/mmEnumerate.h"
#include "mman/mmTenure.h"
#include "stack/stContext.h"

using namespace scavkit;

namespace {

class EnumerateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap());
        enumerationLinks = {};
    }
    void TearDown() override { EXPECT_EQ(heapFault(), ""); }

    // The elements of an answered Array as a set.
    static std::set<oop> elementsOf(oop a) {
        EXPECT_FALSE(isSmallInteger(a));
        std::set<oop> s;
        for (uint32_t i = 0, n = objDataSize(hdr(a)) / 4; i < n; i++) s.insert(slot(a, i));
        EXPECT_EQ(s.size(), objDataSize(hdr(a)) / 4) << "no match listed twice";
        return s;
    }
    // An instance of cls in the named space.
    static oop instanceIn(char space, oop cls) {
        ObjectHeader* h = nullptr;
        switch (space) {
        case 'e': h = allocInEden(cls, 8, flagsPointers, nil()); break;
        case 'p': h = allocInPastSpace(cls, 8, flagsPointers, nil()); break;
        case 'o': h = allocOld(cls, 8, flagsPointers, nil(), 1); break;
        case 'P': h = allocPermForLoading(cls, 8, flagsPointers, nil()); break;
        }
        EXPECT_NE(h, nullptr);
        if (h && space == 'P') rememberInOldRt(h);
        return oopOf(h);
    }
};

// Instances in eden, pastSpace, OldSpace and PermSpace are all listed, pruned or not; the search for
// a next instance sees only PermSpace and OldSpace, in that order, and skips freed entries.
TEST_F(EnumerateTest, InstancesOfAClassInEverySpace) {
    oop cls = makeTestClass(formatPointers | 2);
    oop e = instanceIn('e', cls), p = instanceIn('p', cls), o = instanceIn('o', cls), P = instanceIn('P', cls);
    oop freed = instanceIn('o', cls), o2 = instanceIn('o', cls);
    freeOldObject(hdr(freed));
    for (int pruned : {0, 1}) {
        oop a = collectMatchingObjects(cls, classIs, 0, pruned);
        EXPECT_EQ(elementsOf(a), (std::set<oop>{e, p, o, P, o2})) << "pruned " << pruned;
        EXPECT_EQ(hdr(a)->cls, arrayClass());
        EXPECT_EQ(heapFault(), "");
    }
    std::vector<oop> found;
    for (ObjectHeader* h = nextObjectMatching(0, cls, classIs); h; h = nextObjectMatching(oopOf(h), cls, classIs))
        found.push_back(oopOf(h));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], P);
    EXPECT_EQ((std::set<oop>{found[1], found[2]}), (std::set<oop>{o, o2}));
    EXPECT_EQ(oopOf(nextObjectMatching(e, cls, classIs)), P) << "a start in new space begins at PermSpace";
}

// A hybrid context counts as an instance of its registry class for the context predicates only.
TEST_F(EnumerateTest, HybridContextsCountAsInstancesOfTheirClass) {
    oop ctxClass = makeTestClass(formatPointers | formatIndexable | 6);
    sysOopAtPut(ctxClass, methodContextClassOopX);
    ObjectHeader* hybrid = allocInEden(hybridMethodContextClassWord, 24, flagsPointers, nil());
    oop real = instanceIn('o', ctxClass);
    EXPECT_EQ(elementsOf(collectMatchingObjects(ctxClass, classOrContextIs, 0, 0)), (std::set<oop>{oopOf(hybrid), real}));
    EXPECT_EQ(elementsOf(collectMatchingObjects(ctxClass, classIs, 0, 0)), (std::set<oop>{real}));
    ObjectHeader* classes = newArray(2);
    put(oopOf(classes), 1, ctxClass);
    EXPECT_EQ(elementsOf(collectMatchingObjects(oopOf(classes), classIn, 0, 0)), (std::set<oop>{oopOf(hybrid), real}));
    *hybrid = {0, 0, 6};   // leave no hybrid context without a frame behind
    scavenge();            // nor the answers naming it
}

// Referrers of targets in each space are found from every space, and the pruned search (RT,
// OldRt, or the spaces below) finds exactly what the full walk finds; the class word is no reference.
TEST_F(EnumerateTest, ReferrersOfTargetsInEverySpace) {
    struct Case { char target; const char* referrers; } cases[] = {
        {'e', "epoP"}, {'o', "epoP"}, {'P', "epoP"}, {'i', "epoP"},
    };
    for (const Case& c : cases) {
        oop target = c.target == 'i' ? makeSmallInteger(123457) : instanceIn(c.target, arrayClass());
        std::set<oop> expected;
        for (const char* r = c.referrers; *r; r++) {
            oop x = instanceIn(*r, arrayClass());
            put(x, 1, target);
            expected.insert(x);
        }
        if (isObjectRef(target)) instanceIn('o', target);   // an instance, not a referrer
        for (int pruned : {1, 0}) {
            oop a = collectMatchingObjects(target, objRefersTo, 0, pruned);
            EXPECT_EQ(elementsOf(a), expected) << "target in " << c.target << ", pruned " << pruned;
        }
        EXPECT_EQ(heapFault(), "");
    }
}

// A weak object refers strongly only through its named fields, an ephemeron not through its key.
TEST_F(EnumerateTest, StrongReferencesLeaveOutWeakSlotsAndEphemeronKeys) {
    oop weakClass = makeTestClass(formatPointers | formatIndexable | formatWeak | 1);
    oop target = instanceIn('o', arrayClass());
    ObjectHeader* weakIndexed = allocOld(weakClass, 12, flagsWeak, nil(), 1);
    ObjectHeader* weakNamed = allocOld(weakClass, 12, flagsWeak, nil(), 1);
    ObjectHeader* ephemeronKey = allocOld(arrayClass(), 12, flagsPointers | flagsEphemeronExtra, nil(), 1);
    ObjectHeader* ephemeronValue = allocOld(arrayClass(), 12, flagsPointers | flagsEphemeronExtra, nil(), 1);
    put(oopOf(weakIndexed), 2, target);
    put(oopOf(weakNamed), 0, target);
    put(oopOf(ephemeronKey), 0, target);
    put(oopOf(ephemeronValue), 1, target);
    std::set<oop> all{oopOf(weakIndexed), oopOf(weakNamed), oopOf(ephemeronKey), oopOf(ephemeronValue)};
    EXPECT_EQ(elementsOf(collectMatchingObjects(target, objRefersTo, 0, 1)), all);
    EXPECT_EQ(elementsOf(collectMatchingObjects(target, strongRefersTo, 0, 1)),
              (std::set<oop>{oopOf(weakNamed), oopOf(ephemeronValue)}));
    oop weakResult = collectMatchingObjects(target, objRefersTo, 1, 1);
    EXPECT_EQ(hdr(weakResult)->cls, sysOop(weakArrayClassOopX));
    EXPECT_TRUE(isWeakObject(hdr(weakResult)));
}

// The result is built where the matches were written: in pastSpace when eden is nearly full, in
// eden otherwise; both a small and an extended result hold every match.
TEST_F(EnumerateTest, ResultIsBuiltInTheLargerFreeArea) {
    struct Case { bool fillEden; uint32_t extra; } cases[] = {{false, 3}, {false, 700}, {true, 3}, {true, 700}};
    for (const Case& c : cases) {
        scavengeTenuringAll();   // empty new space
        if (c.fillEden) {
            while (edenEnd - edenPtr > 1200) allocInEden(sysOop(byteArrayClassOopX), 1000, flagsBytes, 0);
            ASSERT_EQ(pastFill, pastStart);
        }
        for (uint32_t i = 0; i < c.extra; i++) instanceIn('o', arrayClass());
        uint32_t pastBefore = pastFill, edenBefore = edenPtr;
        int32_t total = enumerateAllObjects(0, anyObject, nullptr, nullptr);
        ASSERT_LT(total, 0);
        oop a = collectMatchingObjects(0, anyObject, 0, 0);
        ASSERT_FALSE(isSmallInteger(a));
        EXPECT_EQ(a, c.fillEden ? pastBefore : edenBefore);
        std::set<oop> elements = elementsOf(a);
        EXPECT_EQ(elements.size(), static_cast<size_t>(-total));
        std::set<oop> walked;
        static std::set<oop>* sink;
        sink = &walked;
        forEachObject([](ObjectHeader* h) { sink->insert(oopOf(h)); });
        walked.erase(a);
        EXPECT_EQ(elements, walked);
        EXPECT_EQ(heapFault(), "");
    }
}

// When the matches do not fit in free new space the result is allocated in OldSpace (and
// remembered); when OldSpace has no room either, the byte size needed is answered.
TEST_F(EnumerateTest, ResultAllocatedWhenNewSpaceIsFullOrMissing) {
    while (edenEnd - edenPtr > 400) allocInEden(sysOop(byteArrayClassOopX), 40, flagsBytes, 0);
    while (pastEnd - pastFill > 400) allocInPastSpace(sysOop(byteArrayClassOopX), 40, flagsBytes, 0);
    int32_t total = -enumerateAllObjects(0, anyObject, nullptr, nullptr);
    oop a = collectMatchingObjects(0, anyObject, 0, 0);
    ASSERT_FALSE(isSmallInteger(a));
    EXPECT_TRUE(isOld(a));
    EXPECT_EQ(elementsOf(a).size(), static_cast<size_t>(total));
    EXPECT_EQ(elementsOf(a).count(a), 0u) << "the result is hidden from its own enumeration";
    EXPECT_NE(rtIndexOf(a), 0u) << "an OldSpace result naming new objects is remembered";
    EXPECT_EQ(heapFault(), "");
    oldSpaceHeadroom = 0x3FFFFFFF;
    int32_t now = -enumerateAllObjects(0, anyObject, nullptr, nullptr);
    EXPECT_EQ(collectMatchingObjects(0, anyObject, 0, 0), makeSmallInteger(4 * now));
    oldSpaceHeadroom = 0;
}

// Failures of the primitives: the last instance, immediate receivers and arguments, bad Booleans
// and class Arrays.
TEST_F(EnumerateTest, PrimitiveFailures) {
    oop cls = makeTestClass(formatPointers);
    oop only = instanceIn('o', cls);
    EXPECT_EQ(primFirstInstance(cls).value, only);
    struct Case { PrimResult r; int32_t code; } cases[] = {
        {primNextInstance(only), 0},
        {primNextInstance(makeSmallInteger(3)), 5},
        {primNextObject(makeCharacter('a')), 5},
        {primNextReferrer(only, makeSmallInteger(1)), 3},
        {primAllInstances(cls, nil()), 3},
        {primAllReferrers(only, makeSmallInteger(0)), 3},
        {primAllInstancesOfAny(nil(), only, falseOop()), 3},
        {primAllInstancesOfAny(nil(), oopOf(newArray(1)), nil()), 3},
        {primFirstInstance(makeTestClass(formatPointers)), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.r.failCode, c.code);
}

// The primitives over a heap: instances counted after a scavenge, the first and next referrers,
// every object through the first and next object.
TEST_F(EnumerateTest, PrimitivesWalkInstancesReferrersAndObjects) {
    oop cls = makeTestClass(formatPointers | 1);
    static oop held;
    held = oopOf(newArray(5));
    ASSERT_TRUE(addScavengeRootSlot(&held));
    for (uint32_t i = 0; i < 5; i++) put(held, i, instanceIn(i % 2 ? 'e' : 'o', cls));
    PrimResult all = primAllInstances(cls, falseOop());
    ASSERT_EQ(all.failCode, primSucceeded);
    EXPECT_EQ(objDataSize(hdr(all.value)), 20u);
    EXPECT_EQ(heapFault(), "");
    PrimResult first = primFirstInstance(cls);   // tenures the instances
    uint32_t n = 0;
    for (PrimResult r = first; r.failCode == primSucceeded; r = primNextInstance(r.value)) n++;
    EXPECT_EQ(n, 5u);
    PrimResult ref = primFirstReferrer(slot(held, 2));   // tenures the holder
    EXPECT_EQ(ref.value, held);
    EXPECT_TRUE(isOld(held));
    EXPECT_EQ(primNextReferrer(slot(held, 2), held).failCode, 0);
    uint32_t objects = 0;
    for (PrimResult r = primFirstObject(nil()); r.failCode == primSucceeded; r = primNextObject(r.value)) objects++;
    EXPECT_EQ(edenPtr, edenStart);
    EXPECT_EQ(pastFill, pastStart);
    EXPECT_EQ(static_cast<int32_t>(objects), -enumerateAllObjects(0, anyObject, nullptr, nullptr));
    PrimResult of = primAllInstancesOfAny(nil(), oopOf(newArray(0)), trueOop());
    ASSERT_EQ(of.failCode, primSucceeded);
    EXPECT_EQ(objDataSize(hdr(of.value)), 0u);
    clearScavengeRootSlots();
}

}  // namespace
