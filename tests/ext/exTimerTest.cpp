// Tests of the timer: arming the delay thread, a target already past, replacement and cancellation, early wake-ups, distant targets, the primitives' checks and the tick Semaphore.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "ext/exTimer.h"
#include "mman/mmAlloc.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntClock.h"
#include "platpc/ntIdle.h"
#include "stack/stInterrupt.h"

namespace {

// A fresh Semaphore (no waiters, no excess signals) of the registry's class, or of cls.
oop newSemaphore(oop cls = 0) {
    ObjectHeader* h = instantiateClass(cls ? cls : sysOop(semaphoreClassOopX));
    objBody(h)[excessSignalsX] = makeSmallInteger(0);
    return oopOf(h);
}
int32_t excessOf(oop semaphore) { return smallIntegerValue(objBody(hdr(semaphore))[excessSignalsX]); }

// A byte object of cls holding the value's n low bytes, least significant first.
oop integerBytes(oop cls, uint64_t value, uint32_t n) {
    ObjectHeader* h = allocObject(cls, n, flagsBytes, 0);
    for (uint32_t i = 0; i < n; i++) reinterpret_cast<uint8_t*>(objBody(h))[i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
    return oopOf(h);
}
oop largePositive(uint64_t value, uint32_t n = 8) { return integerBytes(sysOop(largePositiveIntegerClassOopX), value, n); }

// Serves timer interrupts as the engine does until done() holds; false when that takes 10 s.
template <typename Done>
bool serveUntil(Done done) {
    for (int i = 0; i < 10000; i++) {
        if (interruptPending(timerInterrupt)) {
            acknowledgeInterrupt(timerInterrupt);
            checkTimers();
        }
        if (done()) return true;
        Sleep(1);
    }
    return false;
}

// How far ahead a target is set when it must not pass before the primitive reads the clock:
// far beyond any pause of the test thread on a loaded machine (some 50 ms measured).
constexpr uint64_t aheadMicros = 300000;

// The timer Semaphore slot's content.
oop timerSlot() { return sysOop(static_cast<uint32_t>(timerSemaphoreSlot)); }

class TimerTest : public ::testing::Test {
protected:
    oop receiver = makeSmallInteger(1);
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        initSysOopRegistry();
        timerSemaphoreSlot = allocSysOopSlot();
        ASSERT_GE(timerSemaphoreSlot, 0);
        tickSemaphoreSlot = -1;
        installInterrupts();
        initTimeBase();
        ASSERT_EQ(delayThreadRunning(), 1);
        timerTargets[0] = 0;
        armNextTimer();
        acknowledgeInterrupt(timerInterrupt);
    }
    void TearDown() override {
        cancelDelayTimer();
        timerTargets[0] = 0;
        pendingTimer = noTimer;
        delayArmed = 0;
    }
    // Primitive 352 with a target that many microseconds ahead (it must succeed).
    void signalIn(oop semaphore, uint64_t ahead, uint64_t* target = nullptr) {
        uint64_t t = microsecondClock() + ahead;
        if (target) *target = t;
        ASSERT_EQ(primSignalAtTime(receiver, semaphore, largePositive(t)).failCode, primSucceeded);
    }
};

// A target already past (SmallInteger 0 included) signals inside the primitive, once, and
// leaves neither a timer nor an armed delay thread behind.
TEST_F(TimerTest, TargetInThePastSignalsAtOnce) {
    for (oop time : {makeSmallInteger(0), makeSmallInteger(1000), largePositive(microsecondClock() - 1)}) {
        oop s = newSemaphore();
        PrimResult r = primSignalAtTime(receiver, s, time);
        EXPECT_EQ(r.failCode, primSucceeded);
        EXPECT_EQ(r.value, receiver);
        EXPECT_EQ(excessOf(s), 1);
        EXPECT_EQ(timerSlot(), nilOop());
        EXPECT_EQ(pendingTimer, noTimer);
        EXPECT_EQ(delayIsArmed(), 0);
        EXPECT_EQ(delayTarget.load(), 0u);
        EXPECT_EQ(delayAck.load(), alarmIdle);
    }
}

// A future target arms the delay thread, which raises the timer interrupt; its service signals
// the Semaphore no earlier than the target, once, and idles the thread.
TEST_F(TimerTest, FutureTargetFiresThroughTheDelayThread) {
    oop s = newSemaphore();
    uint64_t target;
    signalIn(s, aheadMicros, &target);
    EXPECT_EQ(delayIsArmed(), 1);
    EXPECT_EQ(pendingTimer, 0);
    EXPECT_EQ(delayTarget.load(), target);
    EXPECT_EQ(excessOf(s), 0);
    ASSERT_TRUE(serveUntil([&] { return excessOf(s) != 0; }));
    EXPECT_GE(microsecondClock(), target);
    EXPECT_EQ(excessOf(s), 1);
    EXPECT_EQ(delayIsArmed(), 0);
    EXPECT_EQ(delayTarget.load(), 0u);
    EXPECT_EQ(delayAck.load(), alarmIdle);
    acknowledgeInterrupt(timerInterrupt);   // one raised before the thread was idled
    Sleep(30);
    EXPECT_FALSE(interruptPending(timerInterrupt));
}

// A second request replaces the first, whichever comes earlier: only the second Semaphore is
// signalled, at the second target.
TEST_F(TimerTest, LaterRequestReplacesEarlierOne) {
    struct Case { uint64_t first, second; };
    for (const Case& c : {Case{aheadMicros, aheadMicros + 30000}, Case{aheadMicros + 30000, aheadMicros}}) {
        oop s1 = newSemaphore(), s2 = newSemaphore();
        uint64_t firstTarget, target;
        signalIn(s1, c.first, &firstTarget);
        signalIn(s2, c.second, &target);
        EXPECT_EQ(delayTarget.load(), target);
        ASSERT_TRUE(serveUntil([&] { return excessOf(s2) != 0; }));
        EXPECT_GE(microsecondClock(), target);
        while (microsecondClock() < firstTarget + 10000) Sleep(5);   // the first target passes too
        serveUntil([] { return true; });
        EXPECT_EQ(excessOf(s1), 0);
        EXPECT_EQ(excessOf(s2), 1);
        EXPECT_EQ(delayIsArmed(), 0);
    }
}

// nil forgets the Semaphore: the armed target passes and signals nothing, and the delay thread
// is idled when it does.
TEST_F(TimerTest, NilCancelsTheSignal) {
    oop s = newSemaphore();
    signalIn(s, aheadMicros);
    EXPECT_EQ(primSignalAtTime(receiver, nilOop(), makeSmallInteger(0)).failCode, primSucceeded);
    EXPECT_EQ(timerSlot(), nilOop());
    EXPECT_EQ(delayIsArmed(), 1);
    ASSERT_TRUE(serveUntil([] { return delayIsArmed() == 0; }));
    EXPECT_EQ(excessOf(s), 0);
    EXPECT_EQ(delayAck.load(), alarmIdle);
}

// A timer interrupt before the target (a thread woken early) re-arms the same target and signals nothing.
TEST_F(TimerTest, EarlyInterruptRearms) {
    oop s = newSemaphore();
    uint64_t target;
    signalIn(s, 10000000, &target);
    signalInterrupt(timerInterrupt);
    acknowledgeInterrupt(timerInterrupt);
    checkTimers();
    EXPECT_EQ(excessOf(s), 0);
    EXPECT_EQ(timerTargets[0], target);
    EXPECT_EQ(pendingTimer, 0);
    EXPECT_EQ(delayIsArmed(), 1);
    EXPECT_EQ(delayTarget.load(), target);
    EXPECT_EQ(timerSlot(), s);
}

// A target at or beyond the longest wait arms the delay thread for the re-arm time instead and
// keeps the real target in the table; the re-arm time setDelayTimer names can itself be armed.
TEST_F(TimerTest, FarTargetArmsForTheReArmTime) {
    uint64_t now = microsecondClock();
    uint64_t reArm = 0;
    EXPECT_EQ(setDelayTimer(now + longestDelayMicros + 1000000, &reArm), 0);
    EXPECT_GE(reArm, now + reArmDelayMicros);
    EXPECT_LT(reArm, microsecondClock() + longestDelayMicros);
    EXPECT_EQ(setDelayTimer(reArm, nullptr), 1);
    EXPECT_EQ(delayTarget.load(), reArm);
    oop s = newSemaphore();
    uint64_t distant = now + 2 * longestDelayMicros;
    ASSERT_EQ(primSignalAtTime(receiver, s, largePositive(distant)).failCode, primSucceeded);
    EXPECT_EQ(timerTargets[0], distant);
    EXPECT_EQ(delayIsArmed(), 1);
    EXPECT_GE(delayTarget.load(), now + reArmDelayMicros);
    EXPECT_LT(delayTarget.load(), distant);
}

// Times that are negative, too wide or not integers, and Semaphores of another class, fail with
// code 3 and leave the registration as it was.
TEST_F(TimerTest, BadArgumentsFailWithCode3) {
    oop kept = newSemaphore();
    signalIn(kept, 10000000);
    oop subclass = makeTestClass(formatPointers | 3);
    objBody(hdr(subclass))[classSuperclassSlot] = sysOop(semaphoreClassOopX);
    oop s = newSemaphore();
    struct Case { oop semaphore, time; };
    const Case cases[] = {
        {s, makeSmallInteger(-1)},
        {s, integerBytes(sysOop(largeNegativeIntegerClassOopX), 5, 1)},
        {s, largePositive(1, 9)},
        {s, makeCharacter(65)},
        {makeSmallInteger(3), makeSmallInteger(0)},
        {newSemaphore(subclass), makeSmallInteger(0)},
        {oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 3)), makeSmallInteger(0)},
        {nilOop(), makeSmallInteger(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(primSignalAtTime(receiver, c.semaphore, c.time).failCode, 3);
        EXPECT_EQ(timerSlot(), kept);
        EXPECT_EQ(delayIsArmed(), 1);
    }
    EXPECT_EQ(setTimer(microsecondClock() + 1000, nullptr), -1);
}

// Primitive 351 answers seven bytes of the clock, least significant first.
TEST_F(TimerTest, ClockPrimitiveAnswersSevenBytes) {
    uint64_t before = microsecondClock();
    PrimResult r = primMicrosecondClock(receiver);
    uint64_t after = microsecondClock();
    ASSERT_EQ(r.failCode, primSucceeded);
    ObjectHeader* h = hdr(r.value);
    EXPECT_EQ(h->cls, sysOop(largePositiveIntegerClassOopX));
    ASSERT_EQ(objDataSize(h), 7u);
    uint64_t value = 0;
    std::memcpy(&value, objBody(h), 7);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

// Primitive 310 takes any kind of Semaphore, keeps one slot, and each tick signals it.
TEST_F(TimerTest, TickSemaphore) {
    timerTick();   // none registered: nothing happens
    EXPECT_EQ(primSetTimerSemaphore(receiver, makeSmallInteger(3)).failCode, 3);
    EXPECT_EQ(tickSemaphoreSlot, -1);
    oop subclass = makeTestClass(formatPointers | 3);
    objBody(hdr(subclass))[classSuperclassSlot] = sysOop(semaphoreClassOopX);
    oop first = newSemaphore(), second = newSemaphore(subclass);
    EXPECT_EQ(primSetTimerSemaphore(receiver, first).value, receiver);
    int32_t slot = tickSemaphoreSlot;
    EXPECT_GE(slot, 0);
    timerTick();
    EXPECT_EQ(primSetTimerSemaphore(receiver, second).failCode, primSucceeded);
    EXPECT_EQ(tickSemaphoreSlot, slot);
    signalInterrupt(timerTickInterrupt);
    serviceEngineInterrupts();
    EXPECT_EQ(excessOf(first), 1);
    EXPECT_EQ(excessOf(second), 1);
}

// At shut-down the delay thread quits even while armed; the timer code then only keeps targets.
TEST_F(TimerTest, ShutdownEndsTheDelayThread) {
    signalIn(newSemaphore(), 10000000);
    shutdownAlarms();
    EXPECT_EQ(delayThreadRunning(), 0);
    EXPECT_EQ(delayAck.load(), alarmQuit);
    EXPECT_EQ(delayTarget.load(), 0u);
    uint64_t target = microsecondClock() + 1000000;
    EXPECT_EQ(setDelayTimer(target, nullptr), 1);
    EXPECT_EQ(delayTarget.load(), target);
    cancelDelayTimer();
    EXPECT_EQ(delayTarget.load(), 0u);
}

}  // namespace
