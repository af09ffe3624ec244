// The engine's idle wait: its wake-up semaphore, the wake-up other threads perform and the message pump.
#include "platpc/ntIdle.h"

#include <windows.h>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exReportBound.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "stack/stInterrupt.h"

// Flags of this file's fatal reports (fatal, platform cause).
constexpr ErrorFlags idleFatalFlags = 0x49400;
// The longest finite wait MsgWaitForMultipleObjects is given, in ms.
constexpr uint64_t longestFiniteWaitMs = 0xFFFFFFFEu;
// A delay target closer than this many microseconds is taken as reached.
constexpr uint64_t nearTargetMicros = 1000;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the delay target is read across threads");

std::atomic<uint64_t> delayTarget{0};
std::atomic<int> engineIdle{0};
std::atomic<int> idleWaiting{0};
std::atomic<uint32_t> messageCounter{0};
std::atomic<int> sessionEnding{0};
std::atomic<uint32_t> idleWaitEnds[idleEndKinds] = {};
void* wakeSemaphore = nullptr;
int callbacksExist = 0;
int32_t inputPollSemaphoreIndex = -1;

// The performance counter in microseconds, the clock until the timer code supplies its own.
static uint64_t performanceCounterMicros() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    uint64_t f = static_cast<uint64_t>(frequency.QuadPart), c = static_cast<uint64_t>(count.QuadPart);
    return c / f * 1000000u + c % f * 1000000u / f;
}

IdleLinks idleLinks = {performanceCounterMicros, nullptr, nullptr, nullptr};

// The clock the delay target is compared with.
static uint64_t idleClock() {
    return idleLinks.microsecondClock ? idleLinks.microsecondClock() : performanceCounterMicros();
}

// The wait limit in ms for the armed target, INFINITE without one, and never past the deadline of
// a fatal report's cleanup; false when the target is reached or too close to be worth a wait, or
// the deadline has passed.
static bool waitLimit(DWORD* limitOut) {
    uint64_t target = delayTarget.load();
    uint64_t ms = INFINITE;
    if (target != 0) {
        uint64_t now = idleClock();
        if (target <= now || target - now < nearTargetMicros) return false;
        ms = (target - now) / 1000u;
        if (ms > longestFiniteWaitMs) ms = longestFiniteWaitMs;
    }
    uint64_t left;
    if (reportBoundLeftMs(&left)) {
        if (left == 0) return false;
        if (left < ms) ms = left;
    }
    *limitOut = static_cast<DWORD>(ms);
    return true;
}

// The engine marks itself idle before it looks for pending work, so that a wake-up arriving
// after the look releases the semaphore and one arriving before it left its request counted.
void idleWaitForEvents() {
    if (idleLinks.releaseDisplayContexts) idleLinks.releaseDisplayContexts();
    DWORD limit;
    if (!waitLimit(&limit)) {
        idleWaitEnds[idleEndNoWait]++;
        return;
    }
    if (idleLinks.suspendPolling) idleLinks.suspendPolling(0);
    engineIdle.store(1);
    MSG message;
    IdleWaitEnd end = idleEndNoWait;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE) && !anyInterruptPending()) {
        idleWaiting.store(1);
        HANDLE handles[1] = {static_cast<HANDLE>(wakeSemaphore)};
        DWORD count = wakeSemaphore ? 1 : 0;
        // Input already in the queue ends the wait too, though an earlier look at the queue
        // (the pump's, or a window procedure's) marked it as seen.
        DWORD r = MsgWaitForMultipleObjectsEx(count, count ? handles : nullptr, limit, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_TIMEOUT) end = idleEndTarget;
        else if (r == WAIT_OBJECT_0 + count) end = idleEndInput;
        else if (count && r == WAIT_OBJECT_0) end = idleEndWake;
        idleWaiting.store(0);
    }
    idleWaitEnds[end]++;
    engineIdle.store(0);
    if (idleLinks.resumePolling) idleLinks.resumePolling();
    signalInterrupt(inputPollInterrupt);
}

// Only an idle engine is released, so wake-ups while it runs leave no count on the semaphore.
// The flag is tested and cleared in one step before the release: clearing it after the release
// could land once the engine, woken, had gone idle again, and the next wake-up then saw it clear
// and left the engine asleep with its request pending.
// A semaphore already at its maximum count still wakes the next wait, so that is no failure.
void wakeIdleWait(uint32_t, uint32_t force) {
    if (!engineIdle.exchange(0) && !force) return;
    if (!wakeSemaphore ||
        (!ReleaseSemaphore(static_cast<HANDLE>(wakeSemaphore), 1, nullptr) && GetLastError() != ERROR_TOO_MANY_POSTS))
        REPORT_ERROR("couldn't signal delay semaphore", idleFatalFlags);
}

// A pending session end resumes polling first, so the image hears of further messages.
void idleUntilEvent() {
    if (sessionEnding.exchange(0) && idleLinks.resumePolling) idleLinks.resumePolling();
    idleWaitForEvents();
    pumpMessages();
}

// A round that leaves the counter unchanged (no message, or one for a window not the engine's) ends the pump.
void pumpMessages() {
    for (;;) {
        uint32_t before = messageCounter.load();
        MSG message;
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (messageCounter.load() == before) break;
    }
    if (messageCounter.exchange(0) != 0) signalInterrupt(inputPollInterrupt);
}

// The image's input-poll Semaphore when one is registered and is a Semaphore, else 0.
static oop inputPollSemaphore() {
    if (inputPollSemaphoreIndex < 0 || static_cast<uint32_t>(inputPollSemaphoreIndex) >= sysOopSlotCount()) return 0;
    oop s = sysOop(static_cast<uint32_t>(inputPollSemaphoreIndex));
    if (!isObjectRef(s) || s == nilOop() || !hasPtrs(hdr(s)) || objDataSize(hdr(s)) <= 4 * excessSignalsX) return 0;
    return s;
}

// With a pending session end nothing is done, so the image answers the query first. The image
// pumps for itself once callbacks exist (or unless the option bits ask for the engine's pump);
// a Semaphore already signalled is not signalled again.
void pollInputInterrupt() {
    acknowledgeInterrupt(inputPollInterrupt);
    if (sessionEnding.load()) return;
    oop semaphore = inputPollSemaphore();
    if (!semaphore || (!callbacksExist && (engineOptionBits & optAlwaysPumpMessages))) {
        pumpMessages();
        return;
    }
    messageCounter.store(0);
    oop excess = objBody(hdr(semaphore))[excessSignalsX];
    if (!isSmallInteger(excess) || smallIntegerValue(excess) <= 0) signalSemaphore(semaphore);
}

// No message since the last signal: the Semaphore's excess signals are dropped before pumping.
void pumpMessagesForImage() {
    oop semaphore = inputPollSemaphore();
    if (messageCounter.load() == 0 && semaphore) objBody(hdr(semaphore))[excessSignalsX] = makeSmallInteger(0);
    pumpMessages();
}

// The semaphore is made once, by the alarm start-up or the first installation.
int makeWakeSemaphore() {
    if (!wakeSemaphore) wakeSemaphore = CreateSemaphoreA(nullptr, 0, 65535, nullptr);
    return wakeSemaphore ? 1 : 0;
}

// Installing again only refills the links.
void installIdleWait() {
    if (!makeWakeSemaphore()) REPORT_ERROR("couldn't create alarm subsystem semaphores", idleFatalFlags);
    engineIdle.store(0);
    idleWaiting.store(0);
    interruptLinks.wakeIdleWait = wakeIdleWait;
    processLinks.idleUntilEvent = idleUntilEvent;
    interruptServiceRoutines[inputPollInterrupt] = pollInputInterrupt;
}

// Outside the wait both flags are clear; the links name this file's routines once installed.
const char* verifyIdleWait() {
    if (!wakeSemaphore) return "idle wait: no wake-up semaphore";
    if (idleWaiting.load()) return "idle wait: marked as waiting outside the wait";
    if (interruptLinks.wakeIdleWait != wakeIdleWait) return "idle wait: interrupt wake-up link not installed";
    if (processLinks.idleUntilEvent != idleUntilEvent) return "idle wait: scheduler link not installed";
    if (interruptServiceRoutines[inputPollInterrupt] != pollInputInterrupt) return "idle wait: poll service not installed";
    return nullptr;
}
