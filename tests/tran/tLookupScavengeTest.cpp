// Lookup cache entries of young classes through real scavenges: survivors followed, tenured
// classes kept without their young bits, dead classes' entries emptied.
#include <gtest/gtest.h>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmStartup.h"
#include "mman/mmTenure.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

constexpr uint32_t zoneBytes = 128 * 1024;
uint32_t translations = 0;

// A stand-in translator: a 32-byte block with an empty map naming the method and selector.
uint32_t scavengeTranslate(oop method, oop selector, uint32_t*) {
    translations++;
    NMethod* nm = allocateNMethod(32);
    if (!nm) return lookupNoRoom;
    *nmByte(nm, 31) = mapEndByte;
    nm->vmethod = method;
    nm->selector = selector;
    return nmAddress(nm);
}

// Roots of the scavenges (the cache itself is no root).
oop keptClass = 0, tenuredClass = 0;

TEST(LookupScavenge, EntriesFollowSurvivingClassesAndLoseDeadOnes) {
    SpaceSizes z{};
    z.codeWords = zoneBytes / 4;
    z.survivorWords = 2000;
    z.edenWords = 8000;
    z.largeWords = 4000;
    z.fixedWords = 2000;
    z.permWords = 8000;
    z.oldWords = 100000;
    ASSERT_EQ(startTestMemory(&z), 1);
    initSysOopRegistry();
    ASSERT_TRUE(createRememberedTables(64));
    clearScavengeRootSlots();
    initNMethodZone(spaceLayout.codeBase, zoneBytes);
    ASSERT_EQ(initLookupCache(spaceLayout.codeBase, zoneBytes), 16384);
    lookupLinks = {scavengeTranslate, nullptr, nullptr};

    oop symbolClass = makeTestClass(formatIndexable), dictClass = makeTestClass(formatIndexable | formatPointers | 1);
    oop methodClass = makeTestClass(formatIndexable | formatPointers | 2);
    ObjectHeader* selh = allocOld(symbolClass, 3, flagsBytes, 0, 1);
    oop sel = oopOf(selh);
    objIdentityHash(selh);
    // A young class whose dictionary (old) holds its own method for the selector (remembered, as
    // it names the class).
    ObjectHeader* m = nullptr;
    auto youngClass = [&] {
        ObjectHeader* d = allocOld(dictClass, 4 * 3, flagsPointers, nilOop(), 1);
        m = allocOld(methodClass, 8, flagsPointers, nilOop(), 1);
        objBody(m)[0] = (68u << 24) | 3;
        objBody(d)[1] = sel;
        objBody(d)[2] = oopOf(m);
        ObjectHeader* c = allocInEden(classOf(makeTestClass(0)), 12, flagsPointers, nilOop());
        objBody(c)[0] = nilOop();
        objBody(c)[1] = oopOf(d);
        objBody(c)[2] = makeSmallInteger(formatPointers);
        objBody(m)[1] = oopOf(c);
        EXPECT_EQ(rememberInRt(m), 1);
        objIdentityHash(c);
        return oopOf(c);
    };
    keptClass = youngClass();
    tenuredClass = youngClass();
    oop dropped = youngClass();
    ASSERT_TRUE(isNewSpaceObject(keptClass) && isNewSpaceObject(dropped));
    ASSERT_TRUE(addScavengeRootSlot(&keptClass) && addScavengeRootSlot(&tenuredClass));
    uint32_t nmKept = lookupMethod(sel, keptClass), nmTenured = lookupMethod(sel, tenuredClass);
    uint32_t nmDropped = lookupMethod(sel, dropped);
    ASSERT_GE(nmDropped, lookupSmallestNMethod);
    objBody(m)[1] = nilOop();   // only the cache entry names the dropped class now
    // The entry that holds an nMethod, and whether it has its young bit.
    auto entryOf = [](uint32_t nm) -> int32_t {
        for (uint32_t i = 0; i < lookupCacheEntries; i++)
            if (lookupCache[i].cls && lookupCache[i].nMethod == nm) return static_cast<int32_t>(i);
        return -1;
    };
    auto young = [](int32_t i) { return (youngCacheMap[i / 8] >> (i % 8)) & 1; };
    for (uint32_t nm : {nmKept, nmTenured, nmDropped}) ASSERT_TRUE(young(entryOf(nm)));

    // Everything survives in new space but the unreferenced class.
    ASSERT_EQ(scavengeWith(nullptr, 1, 0), 1);
    ASSERT_TRUE(isNewSpaceObject(keptClass));
    EXPECT_EQ(entryOf(nmDropped), -1);
    ASSERT_GE(entryOf(nmKept), 0);
    EXPECT_EQ(lookupCache[entryOf(nmKept)].cls, keptClass);
    EXPECT_TRUE(young(entryOf(nmKept)));
    EXPECT_EQ(verifyLookupCache(), nullptr);

    // Tenured, the classes keep their entries under their old-space addresses.
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    ASSERT_FALSE(isNewSpaceObject(tenuredClass));
    for (oop* c : {&keptClass, &tenuredClass}) {
        int32_t i = entryOf(*c == keptClass ? nmKept : nmTenured);
        ASSERT_GE(i, 0);
        EXPECT_EQ(lookupCache[i].cls, *c);
        EXPECT_FALSE(young(i));
    }
    uint32_t before = translations;
    EXPECT_EQ(lookupMethod(sel, keptClass), nmKept);
    EXPECT_EQ(lookupMethod(sel, tenuredClass), nmTenured);
    EXPECT_EQ(translations, before);
    EXPECT_EQ(verifyLookupCache(), nullptr);
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

}  // namespace
