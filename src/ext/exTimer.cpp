// Timers and time base: the one timer the image arms, its service, the clock primitive and the tick Semaphore.
#include "ext/exTimer.h"

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "mman/mmAlloc.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntClock.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

uint64_t timerTargets[timerSlotCount] = {};
int pendingTimer = noTimer;
int delayArmed = 0;
int32_t tickSemaphoreSlot = -1;

// The clock's start-up starts the alarm threads as well.
void initTimeBase() { clockInit(); }

// Idles the delay thread when it is armed.
static void disarmDelay() {
    if (!delayArmed) return;
    delayArmed = 0;
    cancelDelayTimer();
}

// A new request replaces a pending one. A target of 0 would read as an empty slot, so the
// earliest time is stored as 1 instead (both lie long past).
int setTimer(uint64_t target, void (*handler)()) {
    if (handler != signalTimerSemaphore) return -1;
    pendingTimer = noTimer;
    timerTargets[0] = target == 0 ? 1 : target;
    armNextTimer();
    return 0;
}

// A target that cannot be waited for in one go is approached through the re-arm time the delay
// thread names; a target already reached is served inside setDelayTimer. An armed delay thread
// takes a new target as it is (setDelayTimer replaces it), so a re-arm does not idle it first.
void armNextTimer() {
    uint64_t target = timerTargets[0];
    if (target == 0) {
        pendingTimer = noTimer;
        disarmDelay();
        return;
    }
    if (pendingTimer == 0) return;
    acknowledgeInterrupt(timerInterrupt);
    pendingTimer = 0;
    delayArmed = 1;
    uint64_t reArm = 0;
    if (!setDelayTimer(target, &reArm) && !setDelayTimer(reArm, nullptr))
        REPORT_ERROR("Unable to set feasible timer!", infeasibleTimerFlags);
}

// The delay thread may fire early or be woken: an unreached target is simply armed again.
void checkTimers() {
    if (pendingTimer != noTimer) {
        int slot = pendingTimer;
        uint64_t target = timerTargets[slot];
        timerTargets[slot] = 0;
        if (target != 0 && target <= microsecondClock()) {
            signalTimerSemaphore();
            armNextTimer();
        } else if (target != 0) {
            setTimer(target, signalTimerSemaphore);
        }
    }
    armNextTimer();
}

// Each registration is signalled at most once: the slot is emptied first.
void signalTimerSemaphore() {
    if (timerSemaphoreSlot < 0) return;
    oop semaphore = sysOop(static_cast<uint32_t>(timerSemaphoreSlot));
    if (semaphore == nilOop()) return;
    sysOopAtPut(nilOop(), static_cast<uint32_t>(timerSemaphoreSlot));
    signalSemaphore(semaphore);
}

// Nothing in the engine raises the tick; an image-registered Semaphore is signalled on each one.
void timerTick() {
    platTimerHook();
    if (tickSemaphoreSlot < 0) return;
    oop semaphore = sysOop(static_cast<uint32_t>(tickSemaphoreSlot));
    if (isKindOf(semaphore, sysOop(semaphoreClassOopX))) signalSemaphore(semaphore);
}

// For callers outside the timer code; the engine itself reads delayArmed.
int delayIsArmed() { return delayArmed; }

// Primitive 351: eight bytes, least significant first, cut to seven while the top byte is 0.
PrimResult primMicrosecondClock(oop) {
    oop cls = sysOop(largePositiveIntegerClassOopX);
    ObjectHeader* h = allocInEdenInline(cls, 8, flagsBytes, fillNone);
    if (!h) h = allocObject(cls, 8, flagsBytes, fillNone);
    if (!h) return primFail(1);
    uint64_t now = microsecondClock();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(objBody(h));
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(now >> (8 * i));
    if (bytes[7] == 0) h->flags = withSizeField(h->flags, 7);
    return primAnswer(oopOf(h));
}

// A non-negative SmallInteger, or exactly a LargePositiveInteger of at most eight bytes.
static bool readTime(oop time, uint64_t* out) {
    if (isSmallInteger(time)) {
        if (smallIntegerValue(time) < 0) return false;
        *out = static_cast<uint64_t>(smallIntegerValue(time));
        return true;
    }
    if (!isObjectRef(time) || hdr(time)->cls != sysOop(largePositiveIntegerClassOopX) || hasPtrs(hdr(time)))
        return false;
    uint32_t size = objDataSize(hdr(time));
    if (size > 8) return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(hdr(time)));
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    *out = value;
    return true;
}

// Primitive 352: nil forgets the Semaphore but leaves the armed target, which then signals nothing.
// Both arguments are checked before anything changes.
PrimResult primSignalAtTime(oop receiver, oop semaphore, oop time) {
    bool usable = semaphore == nilOop() || (isObjectRef(semaphore) && hdr(semaphore)->cls == sysOop(semaphoreClassOopX));
    uint64_t target = 0;
    if (!usable || !readTime(time, &target)) return primFail(3);
    if (timerSemaphoreSlot < 0) return primFail(1);
    sysOopAtPut(semaphore, static_cast<uint32_t>(timerSemaphoreSlot));
    if (semaphore != nilOop()) setTimer(target, signalTimerSemaphore);
    return primAnswer(receiver);
}

// Primitive 310: the slot is taken on first use and never given back.
PrimResult primSetTimerSemaphore(oop receiver, oop semaphore) {
    if (!isKindOf(semaphore, sysOop(semaphoreClassOopX))) return primFail(3);
    if (tickSemaphoreSlot < 0) {
        tickSemaphoreSlot = allocSysOopSlot();
        if (tickSemaphoreSlot < 0) return primFail(1);
    }
    sysOopAtPut(semaphore, static_cast<uint32_t>(tickSemaphoreSlot));
    return primAnswer(receiver);
}

// A success that signalled a Semaphore (a time already past) goes through the interrupt service,
// so a waiter it woke runs at once.
static uint32_t answerPolling(const PrimResult& r, uint32_t argCount) {
    if (r.failCode == primSucceeded && anyInterruptPending()) return primReturnAndPoll(r.value);
    return answerPrimResult(r, argCount);
}

// The glue-called forms.
extern "C" {
static uint32_t microsecondClockEntry(oop receiver) { return answerPrimResult(primMicrosecondClock(receiver), 0); }
static uint32_t signalAtTimeEntry(oop receiver, oop semaphore, oop time) {
    return answerPolling(primSignalAtTime(receiver, semaphore, time), 2);
}
static uint32_t setTimerSemaphoreEntry(oop receiver, oop semaphore) {
    return answerPrimResult(primSetTimerSemaphore(receiver, semaphore), 1);
}
}

// Primitives 351 (no argument) and 352 (two).
void registerClockPrimitives() {
    registerPrimitive(351, reinterpret_cast<const void*>(microsecondClockEntry), 0);
    registerPrimitive(352, reinterpret_cast<const void*>(signalAtTimeEntry), 2);
}

// Primitive 310 (one argument).
void registerTimerPrimitive() { registerPrimitive(310, reinterpret_cast<const void*>(setTimerSemaphoreEntry), 1); }
