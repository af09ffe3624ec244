// The input event queue: announcing, delivering, the damage rectangle near full, a full ring, and primitives 913-915.
#include <gtest/gtest.h>

#include <cstring>

#include "ext/exEventQueue.h"
#include "ext/exStartup.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "stack/stInterrupt.h"
#include "tran/tPrimTable.h"

namespace {

using Prim1 = uint32_t (*)(oop, oop);
using Prim0 = uint32_t (*)(oop);

class EventQueueTest : public ::testing::Test {
protected:
    oop receiver = 0, semaphore = 0, array = 0, data = 0;

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initPrimitiveTable();
        inputSemaphoreSlot = allocSysOopSlot();
        ASSERT_GT(inputSemaphoreSlot, 0);
        oop semaphoreClass = makeTestClass(formatPointers | 3);
        ASSERT_NE(semaphoreClass, 0u);
        sysOopAtPut(semaphoreClass, semaphoreClassOopX);
        semaphore = oopOf(instantiateClass(semaphoreClass));
        objBody(hdr(semaphore))[2] = makeSmallInteger(0);
        // The primitives' receiver holds a byte object in its first field.
        receiver = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 1));
        objBody(hdr(receiver))[0] = oopOf(allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0));
        array = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 11));
        data = oopOf(allocObject(sysOop(byteArrayClassOopX), 8, flagsBytes, 0));
        initEventQueue();
    }

    uint32_t prim1(uint32_t n, oop argument) {
        return reinterpret_cast<Prim1>(const_cast<void*>(primTableLookup(n)->function))(receiver, argument);
    }
    int32_t element(uint32_t i) { return smallIntegerValue(objBody(hdr(array))[i - 1]); }
    int32_t excessSignals() { return smallIntegerValue(objBody(hdr(semaphore))[2]); }
    void post(uint32_t kind, uint32_t window, int32_t x, int32_t y, int32_t w, int32_t h) {
        const int32_t coords[5] = {x, y, w, h, 0};
        postEvent(0, kind, window, 77, coords, makeSmallInteger(9), nullptr);
    }
};

}  // namespace

// Without a Semaphore events queue unannounced and are not delivered; registering one empties
// the queue and raises the input poll once; then each event signals once and is delivered once.
TEST_F(EventQueueTest, EventsAreAnnouncedAndDeliveredOnceEach) {
    post(3, 1, 0, 0, 0, 0);
    EXPECT_EQ(unreadEventCount(), 1u);
    EXPECT_EQ(eventsUnannounced, 1u);
    EXPECT_EQ(prim1(914, array), falseOop());
    acknowledgeInterrupt(inputPollInterrupt);
    EXPECT_EQ(prim1(913, semaphore), receiver);
    EXPECT_EQ(unreadEventCount(), 0u);
    EXPECT_TRUE(interruptPending(inputPollInterrupt));
    acknowledgeInterrupt(inputPollInterrupt);
    EXPECT_EQ(prim1(913, semaphore), receiver);
    EXPECT_FALSE(interruptPending(inputPollInterrupt));
    const uint8_t platform[platformEventDataSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t coords[5] = {10, 20, 30, 40, 50};
    for (int i = 0; i < 3; i++) postEvent(0, 4 + i, 7, 1000 + i, coords, makeSmallInteger(i), platform);
    EXPECT_EQ(excessSignals(), 3);
    objBody(hdr(array))[9] = data;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(prim1(914, array), trueOop());
        EXPECT_EQ(element(1), 4 + i);
        EXPECT_EQ(element(2), 7);
        for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(element(3 + k), coords[k]);
        EXPECT_EQ(element(8), i);
        EXPECT_EQ(element(9), 1000 + i);
        EXPECT_EQ(element(11), 0);
        EXPECT_EQ(std::memcmp(objBody(hdr(data)), platform, 8), 0);
    }
    EXPECT_EQ(prim1(914, array), falseOop());
    EXPECT_EQ(reinterpret_cast<Prim0>(const_cast<void*>(primTableLookup(915)->function))(receiver),
              makeSmallInteger(platformEventDataSize));
    EXPECT_EQ(verifyEventQueue(), nullptr);
}

// Key events carry their kind from the press flag and both values.
TEST_F(EventQueueTest, KeyEventsCarryTheirKindAndValues) {
    prim1(913, semaphore);
    postKeyEvent(0, 3, 5, 1, 2, 3, 4, 1, 6, makeSmallInteger(65), makeSmallInteger(66), nullptr);
    postKeyEvent(0, 3, 6, 1, 2, 3, 4, 0, 6, makeSmallInteger(65), makeSmallInteger(66), nullptr);
    ASSERT_EQ(prim1(914, array), trueOop());
    EXPECT_EQ(element(1), static_cast<int32_t>(eventKeyPress));
    EXPECT_EQ(element(7), 6);
    EXPECT_EQ(element(8), 65);
    EXPECT_EQ(element(11), 66);
    ASSERT_EQ(prim1(914, array), trueOop());
    EXPECT_EQ(element(1), static_cast<int32_t>(eventKeyRelease));
}

// Near full, a damage event takes the union with the newest unread damage of its window (which
// stays queued); other windows' damage is not joined; a full ring refuses what comes next.
TEST_F(EventQueueTest, DamageJoinsNearFullAndAFullRingRefuses) {
    prim1(913, semaphore);
    post(eventDamage, 5, 10, 10, 5, 5);
    post(eventDamage, 6, 0, 0, 1, 1);
    for (uint32_t i = unreadEventCount(); i < 1014; i++) post(3, 5, 0, 0, 0, 0);
    post(eventDamage, 5, 30, 0, 10, 2);   // the 1015th unread: not yet joined
    EXPECT_EQ(findQueuedDamageEvent(5)->coords[0], 30);
    post(eventDamage, 5, 0, 40, 1, 1);    // the 1016th: joined with the 1015th
    InputEvent* e = findQueuedDamageEvent(5);
    EXPECT_EQ(e->coords[0], 0);
    EXPECT_EQ(e->coords[1], 0);
    EXPECT_EQ(e->coords[2], 40);
    EXPECT_EQ(e->coords[3], 41);
    EXPECT_EQ(findQueuedDamageEvent(6)->coords[2], 1);
    while (unreadEventCount() < eventRingSize - 1) post(3, 5, 0, 0, 0, 0);
    uint32_t signals = static_cast<uint32_t>(excessSignals());
    post(3, 5, 0, 0, 0, 0);
    EXPECT_EQ(unreadEventCount(), eventRingSize - 1);
    EXPECT_EQ(eventsDropped, 1u);
    EXPECT_EQ(static_cast<uint32_t>(excessSignals()), signals);
    EXPECT_EQ(verifyEventQueue(), nullptr);
}
