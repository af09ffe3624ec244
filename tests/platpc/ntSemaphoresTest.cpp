// Tests of the Semaphore registry: slot order, reuse, doubling, bad and free slots, a damaged chain, and objects that move.
#include <gtest/gtest.h>

#include <vector>

#include "mman/mmScavengeKit.h"
#include "platpc/ntSemaphores.h"

namespace {

class SemRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scavkit::startHeap());
        semRegistrySysOopSlot = -1;
        ASSERT_EQ(semRegistryCreate(), 1);
    }
    void TearDown() override { EXPECT_EQ(verifySemRegistry(), nullptr); }

    // The registry Array itself.
    static ObjectHeader* registryArray() { return hdr(sysOop(static_cast<uint32_t>(semRegistrySysOopSlot))); }
    // Allocates n slots and answers them in order.
    static std::vector<int32_t> allocate(int n) {
        std::vector<int32_t> slots;
        for (int i = 0; i < n; i++) slots.push_back(semRegistryAllocate());
        return slots;
    }
    // The slots from high down to low.
    static std::vector<int32_t> descending(int32_t high, int32_t low) {
        std::vector<int32_t> v;
        for (int32_t k = high; k >= low; k--) v.push_back(k);
        return v;
    }
};

// Slots come from the top down; the 65th allocation doubles to 128, the 129th to 256, and
// every content stays in its slot across the growth.
TEST_F(SemRegistryTest, SlotsComeTopDownAndTheRegistryDoubles) {
    EXPECT_EQ(registryArray()->cls, sysOop(arrayClassOopX));
    EXPECT_EQ(objDataSize(registryArray()), 4u * 64);
    EXPECT_EQ(allocate(64), descending(63, 0));
    for (int32_t k = 0; k < 64; k++) ASSERT_EQ(semRegistryAtPut(makeSmallInteger(1000 + k), k), 1);
    EXPECT_EQ(semRegistryAllocate(), 127);
    EXPECT_EQ(semRegistryCapacity, 128);
    EXPECT_EQ(objDataSize(registryArray()), 4u * 128);
    EXPECT_EQ(allocate(63), descending(126, 64));
    EXPECT_EQ(semRegistryAllocate(), 255);
    EXPECT_EQ(semRegistryCapacity, 256);
    for (int32_t k = 0; k < 64; k++) EXPECT_EQ(semRegistryAt(k), makeSmallInteger(1000 + k)) << k;
    EXPECT_EQ(semRegistryAt(127), nilOop());
}

// A freed slot is the next one handed out, the most recently freed first.
TEST_F(SemRegistryTest, FreedSlotsAreReusedLastFreedFirst) {
    allocate(10);
    EXPECT_EQ(semRegistryFree(60), 1);
    EXPECT_EQ(semRegistryFree(57), 1);
    EXPECT_EQ(allocate(3), (std::vector<int32_t>{57, 60, 53}));
    EXPECT_EQ(semRegistryAt(57), nilOop());
}

// Slots out of range or free are refused by every entry point: a double free cannot loop the
// chain, a store cannot cut it, and a free slot's link does not read as content.
TEST_F(SemRegistryTest, BadAndFreeSlotsAreRefused) {
    int32_t used = semRegistryAllocate();
    ASSERT_EQ(semRegistryAtPut(makeSmallInteger(5), used), 1);
    for (int32_t bad : {-1, -2, 64, 1000, 62 /* free */}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(semRegistryInUse(bad), 0);
        EXPECT_EQ(semRegistryFree(bad), 0);
        EXPECT_EQ(semRegistryAtPut(makeSmallInteger(9), bad), 0);
        EXPECT_EQ(semRegistryAt(bad), nilOop());
        EXPECT_EQ(verifySemRegistry(), nullptr);
    }
    EXPECT_EQ(semRegistryFree(used), 1);
    EXPECT_EQ(semRegistryFree(used), 0);
    EXPECT_EQ(verifySemRegistry(), nullptr);
    EXPECT_EQ(allocate(2), (std::vector<int32_t>{63, 62}));
}

// Links the image overwrote in the Array (it can reach the registry) are rebuilt from the slots
// in use, so no slot in use is handed out twice.
TEST_F(SemRegistryTest, DamagedChainIsRebuilt) {
    std::vector<int32_t> first = allocate(3);
    uint32_t* body = objBody(registryArray());
    body[60] = makeSmallInteger(63);   // points back at a slot in use
    body[58] = nilOop();
    std::vector<int32_t> more = allocate(61);
    std::vector<bool> seen(64, false);
    for (int32_t k : first) seen[k] = true;
    for (int32_t k : more) {
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 64);
        EXPECT_FALSE(seen[k]) << k;
        seen[k] = true;
    }
    EXPECT_EQ(semRegistryAllocate(), 127);
}

// The Array and what it holds move with the scavenger; stores into a tenured Array are
// remembered, so a young Semaphore stays reachable through its slot.
TEST_F(SemRegistryTest, ContentsFollowTheScavenger) {
    int32_t slot = semRegistryAllocate();
    ObjectHeader* young = scavkit::newArray(1);
    objBody(young)[0] = makeSmallInteger(77);
    ASSERT_EQ(semRegistryAtPut(oopOf(young), slot), 1);
    oop before = oopOf(registryArray());
    ASSERT_TRUE(isNewSpaceObject(before));
    ASSERT_EQ(scavengeTenuringAll(), 1);
    EXPECT_FALSE(isNewSpaceObject(oopOf(registryArray())));
    ObjectHeader* second = scavkit::newArray(1);
    objBody(second)[0] = makeSmallInteger(88);
    int32_t other = semRegistryAllocate();
    ASSERT_EQ(semRegistryAtPut(oopOf(second), other), 1);
    scavenge();
    EXPECT_EQ(objBody(hdr(semRegistryAt(slot)))[0], makeSmallInteger(77));
    EXPECT_EQ(objBody(hdr(semRegistryAt(other)))[0], makeSmallInteger(88));
    EXPECT_EQ(scavkit::heapFault(), "");
}

}  // namespace
