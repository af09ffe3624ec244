// Sending messages from C: the engine-thread check, an unregistered request class and the argument checks of the named-selector sends.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "ext/exSendMessage.h"
#include "ext/exThapi.h"

namespace {

// The state these tests change, put back afterwards.
class SendMessageTest : public ::testing::Test {
protected:
    uint32_t savedThread = 0;
    int32_t savedClassSlot = -1;
    void SetUp() override {
        savedThread = engineThreadId;
        savedClassSlot = requestClassSlot;
        engineThreadId = GetCurrentThreadId();
        requestClassSlot = -1;
    }
    void TearDown() override {
        EXPECT_EQ(verifySendMessage(), nullptr);
        engineThreadId = savedThread;
        requestClassSlot = savedClassSlot;
    }
};

}  // namespace

// Every entry answers 0 on another thread, even with a default answer, and touches nothing.
TEST_F(SendMessageTest, OtherThreadsGetZero) {
    oop results[6] = {1, 1, 1, 1, 1, 1};
    oop holder = makeSmallInteger(5);
    std::thread([&] {
        results[0] = sendMessage(makeSmallInteger(1), makeSmallInteger(2), makeSmallInteger(3), &holder,
                                 makeSmallInteger(9));
        results[1] = sendMessage0(makeSmallInteger(1), makeSmallInteger(2), nullptr, makeSmallInteger(9));
        results[2] = sendMessage2(makeSmallInteger(1), makeSmallInteger(2), 3, 7, nullptr, makeSmallInteger(9));
        results[3] = sendSelectorNamed0(makeSmallInteger(1), "foo", nullptr, makeSmallInteger(9));
        results[4] = qrSendMessage1(makeSmallInteger(1), makeSmallInteger(2), 3, nullptr, makeSmallInteger(9));
        results[5] = qrSendSelectorNamed(makeSmallInteger(1), "foo", nullptr, 0, nullptr, makeSmallInteger(9));
    }).join();
    for (oop r : results) EXPECT_EQ(r, 0u);
    EXPECT_EQ(holder, makeSmallInteger(5));
}

// Without a registered request class the send answers its default (0 when none is given).
TEST_F(SendMessageTest, UnregisteredRequestClassAnswersTheDefault) {
    oop holder = makeSmallInteger(5);
    EXPECT_EQ(sendMessage(makeSmallInteger(1), makeSmallInteger(2), makeSmallInteger(3), &holder,
                          makeSmallInteger(9)),
              makeSmallInteger(9));
    EXPECT_EQ(sendMessage(makeSmallInteger(1), makeSmallInteger(2), makeSmallInteger(3), nullptr, 0), 0u);
    EXPECT_EQ(holder, makeSmallInteger(5));
}

// A null name, a negative count and a missing argument array are refused before anything is made.
TEST_F(SendMessageTest, NamedSelectorArgumentsAreChecked) {
    oop none = makeSmallInteger(9);
    EXPECT_EQ(sendSelectorNamed(makeSmallInteger(1), nullptr, nullptr, 0, nullptr, none), 0u);
    EXPECT_EQ(sendSelectorNamed(makeSmallInteger(1), "foo:", nullptr, 1, nullptr, none), 0u);
    EXPECT_EQ(sendSelectorNamed(makeSmallInteger(1), "foo:", nullptr, -1, nullptr, none), 0u);
    EXPECT_EQ(qrSendSelectorNamed(makeSmallInteger(1), "foo:", nullptr, 1, nullptr, none), 0u);
}
