// Well-known object registry: handing out, releasing, growing, shrinking and start-up.
#include <gtest/gtest.h>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// Test memory whose registry is a fresh Array of n slots (the test kernel's slots copied).
void startWithRegistryOf(uint32_t n, uint32_t inUse) {
    ASSERT_TRUE(startTestMemory());
    uint32_t* old = sysOopBody;
    uint32_t oldSlots = sysOopSlotCount();
    ObjectHeader* r = allocOld(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop(), 1);
    ASSERT_NE(r, nullptr);
    for (uint32_t i = 0; i < n && i < oldSlots; i++) objBody(r)[i] = old[i];
    setSysOopRegistry(oopOf(r));
    sysOopCount = inUse;
}

// Slots are handed out in order; a full registry grows by 25 slots.
TEST(Registry, FullRegistryGrowsByTwentyFive) {
    startWithRegistryOf(45, 45);
    oop nil = nilOop();
    EXPECT_EQ(allocSysOopSlot(), 45);
    EXPECT_EQ(sysOopSlotCount(), 70u);
    EXPECT_EQ(sysOop(69), nil);
    EXPECT_EQ(registerSysOop(trueOop()), 46);
    EXPECT_EQ(sysOop(46), trueOop());
    EXPECT_EQ(sysOopHighestIndex(), 46);
    EXPECT_EQ(verifySysOopRegistry(), nullptr);
    EXPECT_EQ(verifyHeap(), nullptr);
}

// Only run-time slots in use can be released; only the highest one is handed out again.
TEST(Registry, ReleasingKeepsLowerSlotsRetired) {
    startWithRegistryOf(50, 44);
    sysOopAtPut(trueOop(), 42);
    sysOopAtPut(falseOop(), 43);
    EXPECT_EQ(releaseSysOopSlot(39), 0u);
    EXPECT_EQ(releaseSysOopSlot(44), 0u);
    EXPECT_EQ(sysOopCount, 44u);
    EXPECT_EQ(releaseSysOopSlot(42), trueOop());
    EXPECT_EQ(sysOop(42), nilOop());
    EXPECT_EQ(sysOopCount, 44u);
    EXPECT_EQ(releaseSysOopSlot(43), falseOop());
    EXPECT_EQ(sysOopCount, 43u);
    EXPECT_EQ(allocSysOopSlot(), 43);
}

// Shrinking keeps 25 spare slots once more than a quarter are unused, and never lengthens.
TEST(Registry, ShrinkKeepsTwentyFiveSpareSlots) {
    struct Case { uint32_t slots, inUse, after; };
    const Case cases[] = {{100, 60, 85}, {100, 80, 100}, {65, 42, 65}, {120, 40, 65}, {64, 64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.inUse << " in use");
        startWithRegistryOf(c.slots, c.inUse);
        shrinkSysOopRegistry();
        EXPECT_EQ(sysOopSlotCount(), c.after);
        EXPECT_EQ(verifySysOopRegistry(), nullptr);
        EXPECT_EQ(verifyHeap(), nullptr);
    }
}

// Start-up gives a short registry its 40 slots and clears every slot from the image's fixed
// count on, keeping the slots below it.
TEST(Registry, StartUpGrowsAndForgetsRunTimeSlots) {
    startWithRegistryOf(30, 30);
    oop arrayClass = sysOop(arrayClassOopX);
    fixedSysOopCount = 32;
    initSysOopRegistry();
    EXPECT_GE(sysOopSlotCount(), 40u);
    EXPECT_EQ(sysOopCount, 40u);
    EXPECT_EQ(sysOop(arrayClassOopX), arrayClass);
    for (uint32_t i = 30; i < sysOopSlotCount(); i++) EXPECT_EQ(sysOop(i), nilOop()) << i;
    EXPECT_EQ(verifySysOopRegistry(), nullptr);

    startWithRegistryOf(64, 64);
    sysOopAtPut(trueOop(), 33);
    sysOopAtPut(trueOop(), 50);
    fixedSysOopCount = 40;
    initSysOopRegistry();
    EXPECT_EQ(sysOop(33), trueOop());
    EXPECT_EQ(sysOop(50), nilOop());
}

// A store of a new-space object into the OldSpace registry remembers the registry once.
TEST(Registry, StoresOfNewObjectsRememberTheRegistry) {
    startWithRegistryOf(48, 40);
    static int remembered = 0;
    static ObjectHeader* target = nullptr;
    memRememberInRtHook = [](ObjectHeader* h) { remembered++; target = h; h->flags |= inRtBit; return 1; };
    ObjectHeader* young = allocInEden(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    ASSERT_NE(young, nullptr);
    EXPECT_EQ(registerSysOop(oopOf(young)), 40);
    EXPECT_EQ(registerSysOop(oopOf(young)), 41);
    EXPECT_EQ(remembered, 1);
    EXPECT_EQ(target, hdr(sysOopRegistry));
}

}  // namespace
