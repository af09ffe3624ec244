// Tests of the socket notices without Winsock: which direction each event marks, unknown sockets, the verifier.
#include <gtest/gtest.h>

#include "mman/mmScavengeKit.h"
#include "platpc/ntIdle.h"
#include "platpc/ntSemaphores.h"
#include "platpc/ntSockets.h"

namespace {

class SocketNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scavkit::startHeap());
        semRegistrySysOopSlot = -1;
        ASSERT_EQ(semRegistryCreate(), 1);
        socketIoOperations = &socketOperations;
        uint32_t error = 0;
        d = newIoDescriptor(ioKindSocket, &error);
        ASSERT_NE(d, nullptr);
        d->handle = 0x1234;
    }
    void TearDown() override {
        EXPECT_EQ(verifySockets(), nullptr);
        freeIoDescriptor(d);
        EXPECT_EQ(ioDescriptorHead, nullptr);
    }
    IoDescriptor* d = nullptr;
};

// Read, out-of-band and accept notices mark the read direction, write and connect the write
// direction, close both; the error half of the word is not looked at.
TEST_F(SocketNoticeTest, EachEventMarksItsDirections) {
    struct Case {
        uint32_t event;
        uint32_t readPending, writePending;
    };
    const Case cases[] = {{1, 0, 1}, {4, 0, 1}, {8, 0, 1}, {2, 1, 0}, {16, 1, 0}, {32, 0, 0}, {64, 1, 1}};
    for (const Case& c : cases) {
        d->readPending = d->writePending = 1;
        socketEvent(0x1234, c.event);
        EXPECT_EQ(d->readPending, c.readPending) << c.event;
        EXPECT_EQ(d->writePending, c.writePending) << c.event;
    }
}

// A notice for a socket without a descriptor, or for a file's handle, changes nothing; every
// message to the window counts as one the engine received.
TEST_F(SocketNoticeTest, ForeignNoticesChangeNothing) {
    socketEvent(0x9999, 1);
    EXPECT_EQ(d->readPending, 1u);
    d->kind = ioKindFile;
    socketEvent(0x1234, 33);
    EXPECT_EQ(d->readPending, 1u);
    EXPECT_EQ(d->writePending, 1u);
    d->kind = ioKindSocket;
    messageCounter.store(0);
    socketWindowProc(nullptr, socketNoticeMessage, 0x1234, (10061u << 16) | 16u);
    EXPECT_EQ(d->writePending, 0u);
    EXPECT_EQ(messageCounter.exchange(0), 1u);
}

// The verifier names a descriptor whose slot was given back or whose flag is damaged.
TEST_F(SocketNoticeTest, TheVerifierFindsDamage) {
    EXPECT_EQ(verifySockets(), nullptr);
    d->readPending = 7;
    EXPECT_NE(verifySockets(), nullptr);
    d->readPending = 1;
    int32_t slot = d->writeSlot;
    ASSERT_EQ(semRegistryFree(slot), 1);
    EXPECT_NE(verifySockets(), nullptr);
    d->writeSlot = semRegistryAllocate();
    EXPECT_EQ(d->writeSlot, slot);
}

}  // namespace
