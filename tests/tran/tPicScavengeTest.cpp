// nPICs with young selectors through real scavenges: survivors followed, dead ones unchained and freed.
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
#include "tran/tNMethodZone.h"
#include "tran/tPic.h"
#include "tran/tPrologue.h"

namespace {

constexpr uint32_t zoneBytes = 128 * 1024;

// The selector root of the scavenges.
oop keptSelector = 0;

// True when the nPIC table chains the block.
bool chained(uint32_t pic) {
    const NMethodTable& t = nMethodTables[picTableX];
    for (uint32_t b = 0; b <= t.mask; b++)
        for (uint32_t q = t.buckets[b]; q; q = nmAt(q)->link)
            if (q == pic) return true;
    return false;
}

// A closed nPIC follows its surviving young selector and drops its young mark once the selector is
// tenured; one whose selector died is gone; an open nPIC whose selector moved is dropped.
TEST(PicScavenge, YoungSelectorsFollowedOrTheirPicsFreed) {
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
    ASSERT_TRUE(tInitPrologue());
    initPics();

    oop symbolClass = makeTestClass(formatIndexable);
    auto youngSelector = [&] {
        ObjectHeader* h = allocInEden(symbolClass, 4, flagsBytes, 0);
        objIdentityHash(h);
        return oopOf(h);
    };
    keptSelector = youngSelector();
    oop dead = youngSelector();
    ASSERT_TRUE(addScavengeRootSlot(&keptSelector));
    uint32_t keptPic = buildMnuPic(keptSelector, 1, 0), deadPic = buildMnuPic(dead, 0, 0);
    ASSERT_GE(keptPic, lookupSmallestNMethod);
    ASSERT_GE(deadPic, lookupSmallestNMethod);
    uint32_t open = buildOpenPIC(keptPic);
    ASSERT_GE(open, lookupSmallestNMethod);
    for (uint32_t p : {keptPic, deadPic, open}) EXPECT_TRUE(nmAt(p)->header & nmHasNewRefBit);
    EXPECT_EQ(verifyNMethodZone(), nullptr);

    ASSERT_EQ(scavengeWith(nullptr, 1, 0), 1);
    ASSERT_TRUE(isNewSpaceObject(keptSelector));
    EXPECT_TRUE(chained(keptPic));
    EXPECT_EQ(nmAt(keptPic)->selector, keptSelector);
    EXPECT_TRUE(nmAt(keptPic)->header & nmHasNewRefBit);
    EXPECT_FALSE(chained(deadPic));
    EXPECT_TRUE(nmIsFree(nmAt(deadPic)) || deadPic >= nmZoneFree);
    EXPECT_FALSE(chained(open));
    EXPECT_EQ(verifyNMethodZone(), nullptr);

    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    ASSERT_FALSE(isNewSpaceObject(keptSelector));
    EXPECT_TRUE(chained(keptPic));
    EXPECT_EQ(nmAt(keptPic)->selector, keptSelector);
    EXPECT_FALSE(nmAt(keptPic)->header & nmHasNewRefBit);
    EXPECT_EQ(*nmByte(nmAt(keptPic), picArgCountX), 1u);
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

}  // namespace
