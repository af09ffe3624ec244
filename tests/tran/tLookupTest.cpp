// Method lookup against classes built in memory: chains and overrides, linear and binary dictionary
// search, the two-way cache with its replacement, flushes, young entries and primitive queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ext/exOptions.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "support/tempFile.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

// The zone size in bytes; SetUp passes it to the memory layout in words, so it has to stay a
// multiple of 4.
constexpr uint32_t zoneBytes = 256 * 1024;
constexpr uint32_t fakeBlockBytes = 32;

// What the stand-in translator did and is told to do.
uint32_t translations = 0;
uint32_t translateAnswer = 0;   // non-zero: answer this code instead of translating

// A stand-in translator: a 32-byte block with an empty map, the header counts of the method.
uint32_t fakeTranslate(oop method, oop selector, uint32_t*) {
    // Counted before anything can fail, so a translation refused with a code still shows in the
    // total.
    translations++;
    if (translateAnswer) return translateAnswer;
    NMethod* nm = allocateNMethod(fakeBlockBytes);
    if (!nm) return lookupNoRoom;
    MethodHeaderFacts f = methodHeaderFacts(method);
    if (!f.valid) return lookupInvalidMethod;
    // The fill runs to the end of the block, so the map's end byte has to be written after it; in
    // the other order the fill would overwrite it.
    memset(nmByte(nm, nmCodeOffset), 0x90, fakeBlockBytes - nmCodeOffset);
    *nmByte(nm, fakeBlockBytes - 1) = mapEndByte;
    // The size and usage bits that allocateNMethod put in the header are kept, because the zone
    // still needs them to walk and manage the block. Other bits are replaced by the argument count
    // and the block bit taken from the method's header.
    nm->header = (nm->header & (nmSizeBits | nmUsageMask)) | (f.numArgs << nmNumArgsShift) | (f.block ? nmBlockBit : 0);
    // An nMethod that refers to a young method or selector carries this bit. The tests for young
    // selectors depend on it, because such a block also needs an entry in the zone's list.
    if (isNewSpaceObject(method) || isNewSpaceObject(selector)) nm->header |= nmHasNewRefBit;
    nm->vmethod = method;
    nm->selector = selector;
    return nmAddress(nm);
}

class LookupTest : public ::testing::Test {
protected:
    oop symbolClass = 0, dictClass = 0, methodClass = 0;
    // Handed out upward by selector() and makeClass(), so objects made without an explicit hash
    // differ in hash. The hashes given explicitly in some tests are chosen apart from this
    // counter.
    uint32_t nextHash = 100;

    void SetUp() override {
        SpaceSizes z{};
        z.codeWords = zoneBytes / 4;
        z.survivorWords = 2000;
        z.edenWords = 8000;
        z.permWords = 1000;
        z.oldWords = 60000;
        z.largeWords = 1000;
        z.fixedWords = 1000;
        // Memory comes first because the zone and the cache are both placed from spaceLayout,
        // which is read right after this call.
        ASSERT_EQ(startTestMemory(&z), 1);
        initNMethodZone(spaceLayout.codeBase, zoneBytes);
        // On success the answer is the size of the cache in bytes; a range that is too small
        // answers -1 instead, as a later test checks.
        ASSERT_EQ(initLookupCache(spaceLayout.codeBase, zoneBytes), static_cast<int32_t>(lookupCacheBytes));
        lookupLinks = {fakeTranslate, nullptr, nullptr};
        translations = translateAnswer = 0;
        symbolClass = makeTestClass(formatIndexable);
        // The low bits of the format give the number of named slots: one before the pairs of a
        // dictionary, and two in a method, for its header word and its class. pairs() and method()
        // rely on these positions.
        dictClass = makeTestClass(formatIndexable | formatPointers | 1);
        methodClass = makeTestClass(formatIndexable | formatPointers | 2);
        ASSERT_TRUE(symbolClass && dictClass && methodClass);
    }
    // Both verifiers run after every test of this fixture, so a test that damages the cache on
    // purpose must put it back before it ends.
    void TearDown() override {
        EXPECT_EQ(verifyLookupCache(), nullptr);
        EXPECT_EQ(verifyNMethodZone(), nullptr);
    }

    // An old object with the given identity hash (0: none yet).
    static oop withHash(ObjectHeader* h, uint32_t hash) {
        // The hash lives in the low bits of the flags word, and the other flags must survive the
        // change. A hash of 0 means that none has been assigned yet.
        h->flags = (h->flags & ~hashMask) | (hash & hashMask);
        return oopOf(h);
    }
    // A selector (an old byte object) with a hash of its own, or the one given.
    oop selector(const char* name, int32_t hash = -1) {
        uint32_t n = static_cast<uint32_t>(strlen(name));
        ObjectHeader* h = allocOld(symbolClass, n, flagsBytes, 0, 1);
        memcpy(objBody(h), name, n);
        // A negative hash takes the next one from the counter, while an explicit 0 makes a
        // selector without a hash. The two cases must stay distinct, since several tests need an
        // unhashed selector.
        return withHash(h, hash < 0 ? nextHash++ : static_cast<uint32_t>(hash));
    }
    // A class under superclass (nil for a root) with an empty dictionary of the given slots.
    oop makeClass(oop superclass, uint32_t dictSlots = 16, int32_t hash = -1) {
        oop c = makeTestClass(formatPointers);
        objBody(hdr(c))[classSuperclassSlot] = superclass ? superclass : nilOop();
        // One word for the named slot, then the pairs: 16 slots take 4 * 17 = 68 bytes and hold 8
        // methods. The body starts out as nil, which marks a free pair.
        ObjectHeader* d = allocOld(dictClass, 4 * (1 + dictSlots), flagsPointers, nilOop(), 1);
        objBody(d)[0] = makeSmallInteger(0);
        objBody(hdr(c))[methodDictionarySlot] = oopOf(d);
        return withHash(hdr(c), hash < 0 ? nextHash++ : static_cast<uint32_t>(hash));
    }
    // A CompiledMethod with a SmallInteger header word of raw bits.
    oop method(uint32_t headerBits = (68u << 24) | 3u) {
        ObjectHeader* h = allocOld(methodClass, 8, flagsPointers, nilOop(), 1);
        // The word is stored as raw bits. The top byte is the first bytecode, 0x80 marks a block,
        // the argument count starts at bit 4, and the low bits 3 are the SmallInteger tag. Slot 1,
        // the class, stays nil until define() fills it.
        objBody(h)[0] = headerBits;
        return oopOf(h);
    }
    // The indexed pair slots of a class's dictionary.
    static oop* pairs(oop cls) { return objBody(hdr(objBody(hdr(cls))[methodDictionarySlot])) + 1; }
    // Installs a method for a selector in the first free pair; a method of no class yet becomes
    // one of cls.
    oop define(oop cls, oop sel, oop m = 0) {
        if (!m) m = method();
        // A method installed in a second class keeps the first one as its class, so one method can
        // be shared between dictionaries without changing owner.
        if (objBody(hdr(m))[1] == nilOop()) objBody(hdr(m))[1] = cls;
        oop* p = pairs(cls);
        // The scan has no bound, so the dictionary needs at least one free pair. A pair whose
        // selector was set back to nil counts as free and is filled again.
        uint32_t i = 0;
        while (p[i] != nilOop()) i += 2;
        p[i] = sel;
        p[i + 1] = m;
        return m;
    }
    // The CompiledMethod a lookup ends in, or the code it answered.
    static uint32_t lookedUp(oop sel, oop cls) {
        uint32_t nm = lookupMethod(sel, cls);
        // Answers below lookupSmallestNMethod are codes and must not be used as addresses;
        // anything from there on is an nMethod whose method can be read.
        return nm < lookupSmallestNMethod ? nm : nmAt(nm)->vmethod;
    }
    // Adding the whole flags words is enough, because the mask keeps just the low 11 bits, where
    // the hashes are. Selector hash 40 and class hash 1000 give position 1040.
    static uint32_t probe1(oop sel, oop cls) { return (hdr(sel)->flags + hdr(cls)->flags) & 0x7FF; }
    // The second way lies 819 entries further on and wraps at 2048: from 1040 it is 1859, and from
    // 1500 it is 2319 & 0x7FF = 271.
    static uint32_t probe2(oop sel, oop cls) { return (probe1(sel, cls) + 819) & 0x7FF; }
    static uint32_t filledEntries() {
        uint32_t n = 0;
        for (uint32_t i = 0; i < lookupCacheEntries; i++) n += lookupCache[i].cls != 0;
        return n;
    }
};

TEST_F(LookupTest, ChainsOverridesAndNotUnderstood) {
    oop a = selector("a"), b = selector("b"), c = selector("c"), d = selector("d");
    oop root = makeClass(0), mid = makeClass(root), leaf = makeClass(mid), other = makeClass(0);
    oop rootA = define(root, a), rootB = define(root, b), midB = define(mid, b), midC = define(mid, c);
    struct Case {
        oop cls, sel;
        uint32_t expected;
    } cases[] = {
        {root, a, rootA}, {mid, a, rootA}, {leaf, a, rootA}, {root, b, rootB}, {mid, b, midB},
        {leaf, b, midB}, {leaf, c, midC}, {root, c, lookupNotUnderstood}, {leaf, d, lookupNotUnderstood},
        {other, a, lookupNotUnderstood},
    };
    // The first round fills the cache and the second is answered from it, so both paths have to
    // agree on every case.
    for (int round = 0; round < 2; round++)
        for (const Case& k : cases) EXPECT_EQ(lookedUp(k.sel, k.cls), k.expected) << "round " << round;
    // One translation per (method, selector); not-understood answers fill nothing.
    EXPECT_EQ(translations, 4u);
    // Three classes answer a, three answer b and one answers c, which makes seven. An entry
    // belongs to the class that was asked, not to the one that defines the method.
    EXPECT_EQ(filledEntries(), 7u);
    // The same method under two selectors gets two nMethods.
    define(root, c, rootA);
    // No flush is needed after the definition: the earlier failure for c in root left nothing in
    // the cache that could hide the new method.
    EXPECT_EQ(lookedUp(c, root), rootA);
    EXPECT_NE(lookupMethod(c, root), lookupMethod(a, root));
    EXPECT_EQ(translations, 5u);
}

TEST_F(LookupTest, HybridClassWordStandsForItsRegistryClass) {
    oop sel = selector("size");
    oop cls = makeClass(0);
    oop m = define(cls, sel);
    constexpr uint32_t slot = 45;
    sysOopBody[slot] = cls;
    // Slot 45 becomes the word 181, with the tag 1 in its low bits. Lookup has to turn it into the
    // class held in that registry slot before it probes or searches, and both spellings must end
    // in the same nMethod.
    EXPECT_EQ(lookedUp(sel, (slot << 2) | 1), m);
    EXPECT_EQ(lookupMethod(sel, (slot << 2) | 1), lookupMethod(sel, cls));
}

// Dictionary sizes around the binary-search threshold, with selectors in hash order or shuffled.
struct DictCase {
    uint32_t slots;
    bool sorted;
    bool forceLinear;
    bool allFound;   // every present selector is found
};
class LookupDictionaryTest : public LookupTest, public ::testing::WithParamInterface<DictCase> {};

TEST_P(LookupDictionaryTest, SearchBySize) {
    const DictCase& k = GetParam();
    // The option is read when the cache is set up, so it must be in place before the call below;
    // the setup already done in SetUp would not notice it.
    if (k.forceLinear) engineOptionBits |= optLinearMethodSearch;
    initLookupCache(spaceLayout.codeBase, zoneBytes);
    // Dictionaries with fewer slots than this limit are scanned from the front, the others are
    // searched by hash. Forcing linear search raises the limit beyond the size of any dictionary
    // used here.
    EXPECT_EQ(linearSearchLimit, k.forceLinear ? 0x40000000u : 160u);
    oop cls = makeClass(0, k.slots);
    // Runs of up to three selectors share a hash so the neighbour scan goes both ways.
    struct Entry {
        oop sel, m;
    };
    std::vector<Entry> entries;
    std::vector<oop> absent;
    uint32_t hash = 500;
    for (uint32_t i = 0; i < k.slots / 2; i++) {
        // The hash stays the same when i % 3 is 1, so it runs 507, 507, 514, 521, 521, 528 and so
        // on. The step of 7 leaves room for absent selectors at hash + 3.
        if (i % 3 != 1) hash += 7;
        entries.push_back({selector("s", static_cast<int32_t>(hash)), method()});
        // An absent selector with the hash of a present one makes the search land on a match by
        // hash, look through the neighbours and still fail, since selectors are compared by
        // identity.
        if (i % 5 == 0) absent.push_back(selector("x", static_cast<int32_t>(hash)));     // same hash, not present
        if (i % 7 == 0) absent.push_back(selector("y", static_cast<int32_t>(hash + 3))); // between hashes
    }
    // Present hashes start at 507 and stay far below 0x3FFF, so these two drive the binary search
    // off either end of the dictionary.
    absent.push_back(selector("low", 1));
    absent.push_back(selector("high", 0x3FFF));
    // A fixed seed keeps the shuffled order the same from run to run, which matters for the case
    // that expects some selectors to be missed.
    if (!k.sorted) std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
    oop* p = pairs(cls);
    // The pairs fill the dictionary completely, so no nil slot stops a search early. With 401
    // slots there are 200 pairs, and the last slot stays nil without a partner.
    for (uint32_t i = 0; i < entries.size(); i++) {
        p[2 * i] = entries[i].sel;
        p[2 * i + 1] = entries[i].m;
        objBody(hdr(entries[i].m))[1] = cls;
    }
    uint32_t found = 0;
    for (const Entry& e : entries) {
        // In an unsorted dictionary a binary search may miss a selector that is there, but it must
        // then answer not understood and not the method of another selector.
        uint32_t got = lookedUp(e.sel, cls);
        if (got == e.m) found++;
        else EXPECT_EQ(got, lookupNotUnderstood);
    }
    if (k.allFound) EXPECT_EQ(found, entries.size());
    else EXPECT_LT(found, entries.size());
    for (oop sel : absent) EXPECT_EQ(lookupMethod(sel, cls), lookupNotUnderstood);
}

// Shuffled, 158 slots still find everything and 160 do not, which pins the switch to binary search
// at exactly 160. The same shuffled sizes with linear search forced find everything again.
INSTANTIATE_TEST_SUITE_P(Sizes, LookupDictionaryTest,
                         ::testing::Values(DictCase{158, false, false, true}, DictCase{158, true, false, true},
                                           DictCase{160, true, false, true}, DictCase{160, false, false, false},
                                           DictCase{162, true, false, true}, DictCase{400, true, false, true},
                                           DictCase{401, true, false, true}, DictCase{160, false, true, true},
                                           DictCase{400, false, true, true}, DictCase{400, true, true, true}),
                         [](const ::testing::TestParamInfo<DictCase>& info) {
                             return std::to_string(info.param.slots) + (info.param.sorted ? "Sorted" : "Shuffled") +
                                    (info.param.forceLinear ? "Linear" : "");
                         });

TEST_F(LookupTest, TwoWayCollisionsReplaceAlternately) {
    // Hash 40 with three classes of hash 1000 gives all of them the same two positions, 1040 and
    // 1859, so the third class has to push one out.
    oop sel = selector("value", 40);
    oop k1 = makeClass(0, 16, 1000), k2 = makeClass(0, 16, 1000), k3 = makeClass(0, 16, 1000);
    oop m1 = define(k1, sel), m2 = define(k2, sel), m3 = define(k3, sel);
    uint32_t h1 = probe1(sel, k1), h2 = probe2(sel, k1);
    ASSERT_EQ(h1, 1040u);
    // The starting value matters: two fills flip the flag twice and bring it back to 0, so k3
    // replaces the first way, k1 then the second and k2 the first again.
    cacheReplaceFlag = 0;
    uint32_t n1 = lookupMethod(sel, k1), n2 = lookupMethod(sel, k2);
    EXPECT_EQ(lookupCache[h1].cls, k1);
    EXPECT_EQ(lookupCache[h2].cls, k2);
    // Both probes taken: the flag picks the way, and flips after every fill.
    uint32_t n3 = lookupMethod(sel, k3);
    EXPECT_EQ(lookupCache[h1].cls, k3);
    EXPECT_EQ(lookupCache[h1].nMethod, n3);
    EXPECT_EQ(lookupCache[h2].cls, k2);
    EXPECT_EQ(lookupMethod(sel, k1), n1);
    EXPECT_EQ(lookupCache[h2].cls, k1);
    EXPECT_EQ(lookupCache[h1].cls, k3);
    EXPECT_EQ(lookupMethod(sel, k2), n2);
    EXPECT_EQ(lookupCache[h1].cls, k2);
    EXPECT_EQ(filledEntries(), 2u);
    // Pushing an entry out of the cache does not free its nMethod. The repeated lookups find it
    // again in the nMethod table, so the count stays at one translation per method.
    EXPECT_EQ(translations, 3u);
    EXPECT_EQ(nmAt(n1)->vmethod, m1);
    EXPECT_EQ(nmAt(n2)->vmethod, m2);
    EXPECT_EQ(nmAt(n3)->vmethod, m3);
    // A second selector landing on the same probes is not mistaken for the first.
    oop other = selector("other", 40 + 2048);
    // 2088 & 0x7FF is 40 again, so both probes are the same as for sel, and the first one holds k2
    // at this point. A hit judged by class alone would wrongly answer the nMethod of sel.
    EXPECT_EQ(lookupMethod(other, k2), lookupNotUnderstood);
    oop m4 = define(k2, other);
    EXPECT_EQ(lookedUp(other, k2), m4);
    EXPECT_EQ(lookedUp(sel, k2), m2);
}

TEST_F(LookupTest, EmptyFirstProbeIsTakenBeforeTheSecond) {
    oop sel = selector("x", 5);
    oop k1 = makeClass(0, 16, 300), k2 = makeClass(0, 16, 300);
    define(k1, sel);
    define(k2, sel);
    lookupMethod(sel, k1);
    uint32_t h1 = probe1(sel, k1), h2 = probe2(sel, k1);
    ASSERT_EQ(lookupCache[h1].cls, k1);
    // Move the entry to the second probe; the next fill takes the empty first one.
    lookupCache[h2] = lookupCache[h1];
    lookupCache[h1] = {0, 0};
    // Both values of the flag are tried, since an empty first way must win whatever the flag says.
    // The entry of k1 in the second way has to stay untouched.
    for (uint32_t flag : {0u, ~0u}) {
        cacheReplaceFlag = flag;
        lookupCache[h1] = {0, 0};
        lookupMethod(sel, k2);
        EXPECT_EQ(lookupCache[h1].cls, k2);
        EXPECT_EQ(lookupCache[h2].cls, k1);
    }
}

TEST_F(LookupTest, CacheHitsSkipTheDictionariesUntilFlushed) {
    oop a = selector("a"), b = selector("b");
    oop root = makeClass(0), leaf = makeClass(root);
    oop ma = define(root, a);
    define(root, b);
    uint32_t na = lookupMethod(a, leaf), nb = lookupMethod(b, leaf);
    // The dictionary loses both methods: hits still answer them.
    pairs(root)[0] = nilOop();
    // Each pair takes two slots, so index 2 is the selector of the second definition, b.
    pairs(root)[2] = nilOop();
    EXPECT_EQ(lookupMethod(a, leaf), na);
    EXPECT_EQ(lookupMethod(b, leaf), nb);
    // Just the entries for a go; b is still answered from the cache although its dictionary pair
    // is gone as well.
    flushSelectorCaches(a);
    EXPECT_EQ(lookupMethod(a, leaf), lookupNotUnderstood);
    EXPECT_EQ(lookupMethod(b, leaf), nb);
    flushLookupCache();
    EXPECT_EQ(filledEntries(), 0u);
    EXPECT_EQ(lookupMethod(b, leaf), lookupNotUnderstood);
    // Restored, the registered nMethod is found again without a new translation.
    pairs(root)[0] = a;
    uint32_t before = translations;
    // Flushing empties cache entries but leaves the nMethods registered, so the same address comes
    // back.
    EXPECT_EQ(lookupMethod(a, leaf), na);
    EXPECT_EQ(translations, before);
    EXPECT_EQ(nmAt(na)->vmethod, ma);
}

TEST_F(LookupTest, FlushSelectorWithoutHashOrNMethodsLeavesTheCache) {
    // An unhashed selector is made with hash 0, while v has a hash but was never looked up.
    // Flushing either must not disturb the entry of a.
    oop a = selector("a"), unhashed = selector("u", 0), unused = selector("v");
    oop cls = makeClass(0);
    define(cls, a);
    uint32_t na = lookupMethod(a, cls);
    flushSelectorCaches(unhashed);
    flushSelectorCaches(unused);
    EXPECT_EQ(filledEntries(), 1u);
    EXPECT_EQ(lookupMethod(a, cls), na);
}

TEST_F(LookupTest, FlushMethodFreesItsNMethodsAndRetranslates) {
    oop a = selector("a"), b = selector("b");
    oop c1 = makeClass(0), c2 = makeClass(c1);
    oop m = method();
    define(c1, a, m);
    define(c2, b, m);
    oop other = define(c1, b);
    uint32_t na = lookupMethod(a, c1), nb = lookupMethod(b, c2), no = lookupMethod(b, c1);
    ASSERT_EQ(translations, 3u);
    // Both nMethods of m go, under a and under b, together with their cache entries. The nMethod
    // for b in c1 belongs to another method and stays, although it shares the selector.
    flushMethodNMethods(m);
    EXPECT_TRUE(nmIsFree(nmAt(na)));
    EXPECT_TRUE(nmIsFree(nmAt(nb)));
    EXPECT_EQ(isRegisteredNMethod(no), 1);
    EXPECT_EQ(isRegisteredNMethod(na), 0);
    EXPECT_EQ(filledEntries(), 1u);
    EXPECT_EQ(lookupMethod(b, c1), no);
    // The dictionary of c1 still names m, so the lookup succeeds and costs the fourth translation.
    EXPECT_EQ(lookedUp(a, c1), m);
    EXPECT_EQ(translations, 4u);
    EXPECT_EQ(nmAt(no)->vmethod, other);
    // A method never hashed has nothing to flush.
    oop fresh = method();
    flushMethodNMethods(fresh);
    // Asking must not have a side effect: the flush leaves the method without a hash instead of
    // assigning one.
    EXPECT_EQ(hdr(fresh)->flags & hashMask, 0u);
}

TEST_F(LookupTest, NotUnderstoodAssignsHashesAndRetries) {
    oop sel = selector("missing", 0);
    oop cls = makeClass(0, 16, 0);
    // The failed search gives both objects their hashes and tries again, because a miss under hash
    // 0 says nothing about a dictionary sorted by real hashes.
    EXPECT_EQ(lookupMethod(sel, cls), lookupNotUnderstood);
    EXPECT_NE(hdr(sel)->flags & hashMask, 0u);
    EXPECT_NE(hdr(cls)->flags & hashMask, 0u);
    EXPECT_EQ(filledEntries(), 0u);
    // A hashless class and selector found on the first search keep working once hashed.
    oop sel2 = selector("here", 0);
    oop cls2 = makeClass(0, 16, 0);
    oop m = define(cls2, sel2);
    uint32_t nm = lookupMethod(sel2, cls2);
    EXPECT_EQ(nmAt(nm)->vmethod, m);
    objIdentityHash(hdr(sel2));
    objIdentityHash(hdr(cls2));
    // The probe positions depend on the hashes, so this lookup may look in other places than the
    // first one did and must still end in the same nMethod.
    EXPECT_EQ(lookupMethod(sel2, cls2), nm);
}

TEST_F(LookupTest, SortedDictionaryFoundOnceTheSelectorGetsItsHash) {
    // The selector sits where its coming hash sorts it; the first search (hash 0) misses.
    oop cls = makeClass(0, 200);
    oop* p = pairs(cls);
    constexpr uint32_t coming = 777;
    oop late = selector("late", 0), m = method();
    for (uint32_t i = 0, hash = 600; i < 100; i++, hash += 3) {
        bool here = hash <= coming && coming < hash + 3;
        p[2 * i] = here ? late : selector("s", static_cast<int32_t>(hash));
        p[2 * i + 1] = here ? m : method();
        objBody(hdr(p[2 * i + 1]))[1] = cls;
    }
    // Hashes are handed out in steps of hashStep downward, so starting one step above makes 777
    // the next. The class already has its hash, which leaves 777 for the selector. That is its
    // sorted place: 600 + 59 * 3 = 777, at pair 59.
    lastIdentityHash = (coming + hashStep) & hashMask;
    EXPECT_EQ(lookedUp(late, cls), m);
    EXPECT_EQ(hdr(late)->flags & hashMask, coming);
}

TEST_F(LookupTest, FlushSelectorDropsItsPicsAndCallsTheDnuHook) {
    // The counters are static so that the hooks can be lambdas without captures. They are set to 0
    // by hand because they outlive a single run of the test.
    static int dnuDrops = 0, methodDrops = 0;
    dnuDrops = methodDrops = 0;
    lookupLinks.dropDoesNotUnderstandPics = [] { dnuDrops++; };
    lookupLinks.dropPicsOfMethod = [](oop) { methodDrops++; };
    oop a = selector("a"), b = selector("b");
    oop dnu = selector("doesNotUnderstand:");
    sysOopAtPut(dnu, doesNotUnderstandSelectorOopX);
    oop cls = makeClass(0);
    oop ma = define(cls, a);
    define(cls, b);
    define(cls, dnu);
    lookupMethod(a, cls);
    uint32_t nb = lookupMethod(b, cls);
    lookupMethod(dnu, cls);
    // Two closed nPICs, one per selector.
    auto pic = [](oop sel) {
        NMethod* p = allocateNMethod(fakeBlockBytes);
        *nmByte(p, fakeBlockBytes - 1) = mapEndByte;
        // A SmallInteger in place of the method is what tells a closed nPIC from an ordinary
        // nMethod; the selector alone ties it to a flush.
        p->vmethod = makeSmallInteger(0);
        p->selector = sel;
        chainNMethod(p);
        return p;
    };
    NMethod* picA = pic(a);
    NMethod* picB = pic(b);
    // A doesNotUnderstand: nPIC of a selector that no class understood yet.
    oop c = selector("c");
    NMethod* picC = pic(c);
    flushSelectorCaches(a);
    EXPECT_TRUE(nmIsFree(picA));
    EXPECT_FALSE(nmIsFree(picB));
    EXPECT_FALSE(nmIsFree(picC));
    define(cls, c);
    flushSelectorCaches(c);
    EXPECT_TRUE(nmIsFree(picC));
    // Neither flush so far was for the registered doesNotUnderstand: selector, so the hook has not
    // run.
    EXPECT_EQ(dnuDrops, 0);
    EXPECT_EQ(lookupMethod(b, cls), nb);
    // The entries of b and dnu remain; that of a went with its flush, and c was never looked up.
    EXPECT_EQ(filledEntries(), 2u);
    flushSelectorCaches(dnu);
    EXPECT_EQ(dnuDrops, 1);
    EXPECT_EQ(filledEntries(), 1u);
    flushMethodNMethods(ma);
    EXPECT_EQ(methodDrops, 1);
    EXPECT_FALSE(nmIsFree(picB));
}

TEST_F(LookupTest, TranslationFailuresAreAnsweredAndNotCached) {
    oop sel = selector("a");
    oop cls = makeClass(0);
    oop m = define(cls, sel);
    for (uint32_t code : {lookupNoRoom, lookupInvalidMethod}) {
        translateAnswer = code;
        // Cleared in each pass, so the check below cannot be satisfied by the failure of the pass
        // before.
        lastFailedMethod = 0;
        EXPECT_EQ(lookupMethod(sel, cls), code);
        EXPECT_EQ(lastFailedMethod, m);
        EXPECT_EQ(lookupMethodFillingCache(sel, cls, 0), code);
        EXPECT_EQ(filledEntries(), 0u);
    }
    // Without a translator nothing pretends to succeed.
    lookupLinks.translateMethod = nullptr;
    translateAnswer = 0;
    EXPECT_EQ(lookupMethod(sel, cls), lookupInvalidMethod);
    EXPECT_EQ(filledEntries(), 0u);
    lookupLinks.translateMethod = fakeTranslate;
    EXPECT_EQ(lookedUp(sel, cls), m);
}

TEST_F(LookupTest, YoungReferencingTranslationWithoutListRoomIsFreed) {
    ObjectHeader* young = allocInEden(symbolClass, 4, flagsBytes, 0);
    oop sel = withHash(young, 4321);
    oop cls = makeClass(0);
    // The header names primitive 60, so the last check can show that the number is read from the
    // method itself, without any nMethod.
    oop m = define(cls, sel, method((254u << 24) | (60u << 8) | 3));
    // Fill the zone until one more block fits but the list cannot take its entry afterwards.
    NMethod* filler = allocateNMethod(16);
    ASSERT_NE(filler, nullptr);
    while (nmZoneList - nmZoneFree > 200) ASSERT_NE(allocateNMethod(16), nullptr);
    while (nmZoneList - nmZoneFree > 56) ASSERT_EQ(addToNMethodList(nmAddress(filler)), 1);
    // Blocks grow up from nmZoneFree and the list grows down from nmZoneList. A block of 32 bytes
    // still fits into 56, but the 24 left are too few for the list to accept an entry.
    ASSERT_EQ(nmZoneList - nmZoneFree, 56u);
    uint32_t freeBefore = nmZoneFree;
    EXPECT_EQ(lookupMethod(sel, cls), lookupNoRoom);
    EXPECT_EQ(translations, 1u);
    EXPECT_EQ(lastFailedMethod, m);
    // The block was translated and then given back, so the free pointer stands where it was
    // before.
    EXPECT_EQ(nmZoneFree, freeBefore);
    EXPECT_EQ(filledEntries(), 0u);
    EXPECT_EQ(classPrimitiveNumberFor(cls, sel), 60u);
}

TEST_F(LookupTest, FillingLookupFillsEveryClassOnThePath) {
    oop sel = selector("a");
    oop root = makeClass(0), mid = makeClass(root), leaf = makeClass(mid), leaf2 = makeClass(mid);
    define(root, sel);
    uint32_t nm = lookupMethodFillingCache(sel, leaf, 0);
    ASSERT_GE(nm, lookupSmallestNMethod);
    EXPECT_TRUE(nmAt(nm)->header & nmUsageInFrame);
    for (oop c : {root, mid, leaf}) {
        bool cached = (lookupCache[probe1(sel, c)].cls == c && lookupCache[probe1(sel, c)].nMethod == nm) ||
                      (lookupCache[probe2(sel, c)].cls == c && lookupCache[probe2(sel, c)].nMethod == nm);
        EXPECT_TRUE(cached);
    }
    EXPECT_EQ(filledEntries(), 3u);
    // A second leaf stops at its cached superclass: the dictionaries are not needed.
    pairs(root)[0] = nilOop();
    // leaf2 finds nothing of its own, but mid is in the cache, and its nMethod is taken over. One
    // entry is added, for leaf2.
    EXPECT_EQ(lookupMethodFillingCache(sel, leaf2, 0), nm);
    EXPECT_EQ(lookupMethod(sel, leaf2), nm);
    // Skipping the first probes searches on from the starting class.
    EXPECT_EQ(filledEntries(), 4u);
    EXPECT_EQ(lookupMethodFillingCache(sel, leaf, 1), nm);
}

TEST_F(LookupTest, TableLookupClaimsSelectorFreeNMethods) {
    oop m = method(), sel = selector("k");
    // Selector 0 registers an nMethod that no selector has claimed yet. The first search with a
    // selector takes it over, and after that it no longer matches any other.
    uint32_t nm = translateAndRegister(m, 0, methodTableX);
    ASSERT_GE(nm, lookupSmallestNMethod);
    EXPECT_TRUE(isRegisteredNMethod(nm));
    EXPECT_EQ(nMethodTableLookup(m, 0, methodTableX), nm);
    EXPECT_EQ(findNMethod(m, sel), nm);
    EXPECT_EQ(nmAt(nm)->selector, sel);
    EXPECT_EQ(findNMethod(m, selector("other")), 0u);
    // The most recent match moves to the front of its chain.
    uint32_t second = translateAndRegister(m, selector("z"), methodTableX);
    // The link is the word that points at the nMethod. The block registered last is at the front,
    // so its link is the head of the chain that both nMethods of m share.
    uint32_t* head = nMethodTableLink(second);
    EXPECT_EQ(findNMethod(m, sel), nm);
    EXPECT_EQ(nMethodTableLink(nm), head);
    EXPECT_EQ(*head, nm);
    // A young selector claims a block only as a listed young-referencing one.
    oop m2 = method();
    uint32_t nm2 = translateAndRegister(m2, 0, methodTableX);
    ObjectHeader* young = allocInEden(symbolClass, 4, flagsBytes, 0);
    ASSERT_TRUE(young && isNewSpaceObject(oopOf(young)));
    uint32_t listBefore = nmZoneList;
    EXPECT_EQ(findNMethod(m2, oopOf(young)), nm2);
    EXPECT_TRUE(nmAt(nm2)->header & nmHasNewRefBit);
    // The list grows downward by one word, and the new word at its start names the claimed
    // nMethod.
    EXPECT_EQ(nmZoneList, listBefore - 4);
    EXPECT_EQ(*wordAt(nmZoneList), nm2);
}

TEST_F(LookupTest, BlockNMethodsLiveInTablesByArgumentCount) {
    struct Case {
        uint32_t args;
        uint32_t table;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    for (const Case& k : cases) {
        // With two arguments the low byte is 0x80 | 0x20 | 3 = 0xA3. The argument count then
        // selects the table, here simply by its own value.
        oop blockMethod = method((68u << 24) | 0x80 | (k.args << 4) | 3);
        uint32_t nm = ensureTranslated(blockMethod, 0);
        ASSERT_GE(nm, lookupSmallestNMethod);
        EXPECT_EQ(nmTableIndex(nmAt(nm)), k.table);
        EXPECT_EQ(findBlockNMethod(blockMethod, k.args), nm);
        EXPECT_EQ(ensureTranslated(blockMethod, 0), nm);
        flushMethodNMethods(blockMethod);
        EXPECT_EQ(findBlockNMethod(blockMethod, k.args), 0u);
    }
    EXPECT_EQ(translations, 4u);
}

// Survival of young classes as a scavenge would report it.
std::map<uint32_t, uint32_t> survivors;
// Answers 0 and leaves the slot alone for an object that died; otherwise it stores the new address
// in the slot and answers 1.
int fakeFollow(uint32_t* slot) {
    auto it = survivors.find(*slot);
    if (it == survivors.end()) return 0;
    *slot = it->second;
    return 1;
}

TEST_F(LookupTest, YoungEntriesFollowTheirClassesAfterAScavenge) {
    oop sel = selector("a");
    // Young classes: copies of old ones in eden, keeping their dictionaries.
    auto youngCopy = [&](oop old) {
        // The 12 bytes are superclass, dictionary and format, so the young class shares the
        // dictionary of the old one that it was copied from.
        ObjectHeader* h = allocInEden(classOf(old), 12, flagsPointers, nilOop());
        memcpy(objBody(h), objBody(hdr(old)), 12);
        return withHash(h, nextHash++);
    };
    oop tenured = youngCopy(makeClass(0)), survivor = youngCopy(makeClass(0)), dead = youngCopy(makeClass(0));
    oop freed = youngCopy(makeClass(0)), old = makeClass(0);
    std::vector<oop> classes = {tenured, survivor, dead, freed, old};
    for (oop c : classes) define(c, sel);
    std::vector<uint32_t> nms;
    for (oop c : classes) nms.push_back(lookupMethod(sel, c));
    auto entryOf = [&](oop c) { return lookupCache[probe1(sel, c)].cls ? probe1(sel, c) : probe2(sel, c); };
    auto young = [&](uint32_t i) { return (youngCacheMap[i / 8] >> (i % 8)) & 1; };
    for (int k = 0; k < 4; k++) EXPECT_TRUE(young(entryOf(classes[k])));
    EXPECT_FALSE(young(entryOf(old)));
    // The positions are noted before the fix, because an entry is rewritten in place and its old
    // class address no longer finds it afterwards.
    uint32_t ti = entryOf(tenured), si = entryOf(survivor), di = entryOf(dead), fi = entryOf(freed), oi = entryOf(old);
    // Stand-ins for the new addresses: an old object and another young one, same hashes.
    ObjectHeader* tenuredCopy = allocOld(classOf(tenured), 12, flagsPointers, nilOop(), 1);
    // The hash has to travel with the object. With another hash the entry would sit at a position
    // where no lookup of the new address would probe.
    tenuredCopy->flags |= hdr(tenured)->flags & hashMask;
    ObjectHeader* survivorCopy = allocInEden(classOf(survivor), 12, flagsPointers, nilOop());
    survivorCopy->flags |= hdr(survivor)->flags & hashMask;
    survivors = {{tenured, oopOf(tenuredCopy)}, {survivor, oopOf(survivorCopy)}, {freed, freed}};
    nmZoneLinks.followIfSurvived = fakeFollow;
    // The class of this entry survives but its nMethod does not, and either loss must empty the
    // entry. Unchaining comes first, so that no table still points at a freed block.
    unchainNMethod(nmAt(nms[3]));
    freeNMethod(nmAt(nms[3]));
    fixYoungCacheEntries();
    EXPECT_EQ(lookupCache[ti].cls, oopOf(tenuredCopy));
    EXPECT_EQ(lookupCache[ti].nMethod, nms[0]);
    EXPECT_FALSE(young(ti));
    EXPECT_EQ(lookupCache[si].cls, oopOf(survivorCopy));
    EXPECT_TRUE(young(si));
    EXPECT_EQ(lookupCache[di].cls, 0u);
    EXPECT_FALSE(young(di));
    EXPECT_EQ(lookupCache[fi].cls, 0u);
    // The old class is not in the survivor map, so following it would have dropped its entry. That
    // it remains shows that just the entries marked young are visited.
    EXPECT_EQ(lookupCache[oi].cls, old);
    EXPECT_EQ(filledEntries(), 3u);
}

TEST_F(LookupTest, PrimitiveNumbersOfBothHeaderForms) {
    auto bytes = [&](std::vector<uint8_t> b) {
        ObjectHeader* h = allocOld(sysOop(byteArrayClassOopX), static_cast<uint32_t>(b.size()), flagsBytes, 0, 1);
        memcpy(objBody(h), b.data(), b.size());
        return oopOf(h);
    };
    // A method's code sits either in the header word itself or in a ByteArray that the word refers
    // to. The number counts only if 254 is the first bytecode and two more bytes follow, high byte
    // first: 0x01, 0x02 gives 0x102. In a ByteArray the code starts at index 1 after a first byte
    // of 0x00 and at index 4 after 0x80.
    struct Case {
        uint32_t header;
        uint32_t expected;
    } cases[] = {
        {(254u << 24) | (0x12u << 16) | (0x34u << 8) | 3, 0x1234},
        {(68u << 24) | (254u << 16) | 3, 0},
        {bytes({0x00, 254, 0, 60, 76}), 60},
        {bytes({0x80, 1, 0, 0, 254, 0x01, 0x02}), 0x102},
        {bytes({0x80, 1, 254, 0, 60}), 0},
        {bytes({0x00, 254, 1}), 0},
        {bytes({0x00, 68, 254, 0}), 0},
    };
    for (const Case& k : cases) EXPECT_EQ(methodPrimitiveNumber(method(k.header)), k.expected);
    EXPECT_EQ(methodPrimitiveNumber(makeSmallInteger(3)), 0u);
}

TEST_F(LookupTest, PrimitiveEquivalentClassComparesAccessPrimitives) {
    oop at = selector("at:"), size = selector("size"), put = selector("at:put:");
    sysOopAtPut(at, equivalenceAtSelectorX);
    sysOopAtPut(size, equivalenceSizeSelectorX);
    sysOopAtPut(put, equivalenceStoreSelectorX);
    auto prim = [&](uint32_t n) { return method((254u << 24) | (n << 8) | 3); };
    oop array = sysOop(arrayClassOopX), string = sysOop(stringClassOopX), bytesClass = sysOop(byteArrayClassOopX);
    // Give the standard classes dictionaries with their access primitives.
    auto equip = [&](oop cls, uint32_t pAt, uint32_t pSize, uint32_t pPut) {
        ObjectHeader* d = allocOld(dictClass, 4 * 17, flagsPointers, nilOop(), 1);
        objBody(hdr(cls))[methodDictionarySlot] = oopOf(d);
        objIdentityHash(hdr(cls));
        define(cls, at, prim(pAt));
        define(cls, size, prim(pSize));
        // A store number of 0 leaves at:put: undefined, which makes the class readable only.
        if (pPut) define(cls, put, prim(pPut));
    };
    equip(array, 60, 62, 61);
    equip(string, 63, 62, 64);
    equip(bytesClass, 60, 62, 61);
    oop likeArray = makeClass(0), likeBytes = makeTestClass(formatIndexable), readOnly = makeClass(0), plain = makeClass(0);
    objIdentityHash(hdr(likeBytes));
    equip(likeArray, 60, 62, 61);
    equip(likeBytes, 60, 62, 61);
    equip(readOnly, 60, 62, 0);
    EXPECT_EQ(primitiveEquivalentClass(array, 1), array);
    EXPECT_EQ(primitiveEquivalentClass(likeArray, 1), array);
    // The three primitives are the same as those of Array; what sets the two apart is the format,
    // since likeBytes has no pointer slots.
    EXPECT_EQ(primitiveEquivalentClass(likeBytes, 1), bytesClass);
    EXPECT_EQ(primitiveEquivalentClass(plain, 0), 0u);
    EXPECT_EQ(primitiveEquivalentClass(readOnly, 0), array);
    // Asked again with the store selector, the cached answer is not reused.
    EXPECT_EQ(primitiveEquivalentClass(readOnly, 1), 0u);
    EXPECT_EQ(classPrimitiveNumberFor(likeArray, at), 60u);
    EXPECT_EQ(classPrimitiveNumberFor(plain, at), 0u);
}

TEST_F(LookupTest, VerifierFindsMisplacedAndStaleEntries) {
    oop sel = selector("a");
    oop cls = makeClass(0);
    define(cls, sel);
    uint32_t nm = lookupMethod(sel, cls);
    uint32_t i = probe1(sel, cls);
    ASSERT_EQ(verifyLookupCache(), nullptr);
    // The neighbouring position is neither probe of this selector and class, so the copy can never
    // be hit and counts as misplaced.
    lookupCache[(i + 1) & 0x7FF] = lookupCache[i];
    EXPECT_NE(verifyLookupCache(), nullptr);
    lookupCache[(i + 1) & 0x7FF] = {0, 0};
    // Four bytes past its start, the address no longer names a registered nMethod.
    lookupCache[i].nMethod = nm + 4;
    EXPECT_NE(verifyLookupCache(), nullptr);
    lookupCache[i].nMethod = nm;
    EXPECT_EQ(verifyLookupCache(), nullptr);
}

// Reads back what a printer wrote to a temporary file.
template <typename Fn>
std::string printed(Fn fn) {
    FILE* f = testTempFile();
    if (!f) return "<no file>";
    fn(f);
    // C requires a repositioning between writing a stream and reading it back, and the text has to
    // be read from its start.
    rewind(f);
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    return std::string(buffer, n);
}

TEST_F(LookupTest, MethodNamesNameTheDefiningClass) {
    // One byte too few is refused. The lookup further down still works with the cache from SetUp.
    EXPECT_EQ(initLookupCache(spaceLayout.codeBase, lookupCacheBytes - 1), -1);
    // Classes with a name slot after superclass, dictionary and format.
    oop meta = classOf(makeTestClass(0));
    auto named = [&](oop superclass, const char* name) {
        ObjectHeader* c = allocOld(meta, 16, flagsPointers, nilOop(), 1);
        ObjectHeader* d = allocOld(dictClass, 4 * 17, flagsPointers, nilOop(), 1);
        objBody(c)[classSuperclassSlot] = superclass ? superclass : nilOop();
        objBody(c)[methodDictionarySlot] = oopOf(d);
        objBody(c)[classFormatSlot] = makeSmallInteger(formatPointers);
        objBody(c)[3] = selector(name);
        return withHash(c, nextHash++);
    };
    oop root = named(0, "Root"), leaf = named(root, "Leaf");
    oop foo = selector("foo"), bar = selector("bar");
    oop block = method((68u << 24) | 0x80 | 3);
    ObjectHeader* mh = allocOld(methodClass, 12, flagsPointers, nilOop(), 1);
    objBody(mh)[0] = (68u << 24) | 3;
    objBody(mh)[1] = root;
    // The block has no class of its own, so its name has to come from foo, which holds it as a
    // literal.
    objBody(mh)[2] = block;
    oop m = define(root, foo, oopOf(mh));
    oop n = define(leaf, bar);
    oop instance = oopOf(allocOld(leaf, 0, flagsPointers, nilOop(), 1));
    uint32_t nm = lookupMethod(foo, root);
    // A receiver puts its own class first and the defining class in parentheses if they differ;
    // receiver 0 leaves just the defining class. An nMethod address is accepted in place of a
    // method.
    struct Case {
        oop receiver;
        uint32_t method;
        const char* text;
    } cases[] = {
        {instance, m, "Leaf(Root)>>foo"}, {instance, n, "Leaf>>bar"}, {0, m, "Root>>foo"},
        {0, nm, "Root>>foo"}, {instance, block, "[] in Leaf(Root)>>foo"}, {0, method(), ">>unboundMethod\n"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(printed([&](FILE* f) { printMethodName(f, k.receiver, k.method); }), k.text);
    // A closure's block is named through its outer context's method and receiver.
    oop closureClass = makeTestClass(formatPointers | 3), contextClass = makeTestClass(formatPointers | 6);
    // Registered before printing, because the printer can tell a closure and a context from other
    // objects by these classes.
    sysOopBody[blockClosureClassOopX] = closureClass;
    sysOopBody[methodContextClassOopX] = contextClass;
    ObjectHeader* context = allocOld(contextClass, 24, flagsPointers, nilOop(), 1);
    objBody(context)[0] = n;
    objBody(context)[3] = instance;
    ObjectHeader* closure = allocOld(closureClass, 12, flagsPointers, nilOop(), 1);
    objBody(closure)[0] = block;
    objBody(closure)[1] = oopOf(context);
    // The block is a literal of foo, yet the answer is bar: for a closure the method in its outer
    // context decides, and slot 3 of that context supplies the receiver.
    EXPECT_EQ(printed([&](FILE* f) { printMethodName(f, oopOf(closure), block); }), "[] in Leaf>>bar");
    EXPECT_EQ(printed([&](FILE* f) { printMethodOfClass(f, m); }), "Root>>foo");
}

}  // namespace
