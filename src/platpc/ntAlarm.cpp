// The alarm threads beside the engine thread: the delay thread that raises the timer interrupt, and the platform hooks.
#include "platpc/ntAlarm.h"

#include <windows.h>

#include <process.h>

#include "ext/exError.h"
#include "ext/exTimer.h"
#include "platpc/ntClock.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "stack/stInterrupt.h"

// Flags of this file's fatal reports (fatal, platform cause), and of the priority-class failure.
constexpr ErrorFlags alarmFatalFlags = 0x49400;
constexpr ErrorFlags priorityClassFlags = 0x40400;
// The priority classes a "PriorityClass" setting may name.
constexpr uint32_t priorityClassMask = 0x1E0;
// Semaphores count up to this.
constexpr LONG alarmSemaphoreMaximum = 65535;

std::atomic<uint32_t> delayRequest{alarmIdle};
std::atomic<uint32_t> delayAck{alarmQuit};
void* delaySemaphore = nullptr;

static HANDLE delayThread = nullptr;
static std::atomic<DWORD> delayThreadId{0};

// Releases a thread's semaphore once; a failure is fatal.
static void releaseOrDie(void* semaphore, const char* failure) {
    if (!ReleaseSemaphore(static_cast<HANDLE>(semaphore), 1, nullptr)) REPORT_ERROR(failure, alarmFatalFlags);
}

// Writes the request, wakes the thread and spins until it acknowledged. The thread itself (a
// fatal report on it ends the engine) does not wait for itself.
static void handshake(std::atomic<uint32_t>& request, std::atomic<uint32_t>& ack, void* semaphore, DWORD threadId,
                      uint32_t state, const char* failure) {
    request.store(state);
    releaseOrDie(semaphore, failure);
    if (GetCurrentThreadId() == threadId) return;
    while (ack.load() != state) Sleep(0);
}

// The wait's timeout: none while idle; while armed the time to the target in ms, at least 1.
static DWORD delayTimeout() {
    if (delayAck.load() != alarmActive) return INFINITE;
    uint64_t target = delayTarget.load(), now = microsecondClock();
    if (target <= now) return 1;
    uint64_t ms = (target - now) / 1000u;
    if (ms < 1) return 1;
    return ms < 0xFFFFFFFEu ? static_cast<DWORD>(ms) : 0xFFFFFFFEu;
}

// While armed with the target reached it raises the timer interrupt every millisecond, until the
// timer service re-arms or idles it.
static unsigned __stdcall delayThreadMain(void*) {
    delayAck.store(delayRequest.load());
    while (delayAck.load() != alarmQuit) {
        DWORD result = WaitForSingleObject(static_cast<HANDLE>(delaySemaphore), delayTimeout());
        if (result == WAIT_TIMEOUT) {
            if (delayAck.load() == alarmActive) signalInterruptAndWake(timerInterrupt, 0, 0);
        } else if (result != WAIT_OBJECT_0) {
            REPORT_ERROR("delay semaphore WaitForSingleObject failed", alarmFatalFlags);
        }
        delayAck.store(delayRequest.load());
    }
    return 0;
}

// The setting names a priority class; any other bits are ignored.
static void applyPriorityClass() {
    uint32_t value = static_cast<uint32_t>(profileInt("PriorityClass", 0)) & priorityClassMask;
    if (value != 0 && !SetPriorityClass(GetCurrentProcess(), value))
        REPORT_ERROR("SetPriorityClass failed", priorityClassFlags);
}

// The thread starts idle and is waited for, so that the first target reaches it.
void initAlarms() {
    if (delayThread) return;
    applyPriorityClass();
    delaySemaphore = CreateSemaphoreA(nullptr, 0, alarmSemaphoreMaximum, nullptr);
    if (!delaySemaphore || !makeWakeSemaphore())
        REPORT_ERROR("couldn't create alarm subsystem semaphores", alarmFatalFlags);
    delayRequest.store(alarmIdle);
    delayAck.store(alarmQuit);
    delayTarget.store(0);
    unsigned id = 0;
    delayThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, delayThreadMain, nullptr, 0, &id));
    if (!delayThread) REPORT_ERROR("couldn't create alarm subsystem threads", alarmFatalFlags);
    delayThreadId.store(id);
    if (!SetThreadPriority(delayThread, THREAD_PRIORITY_TIME_CRITICAL))
        REPORT_ERROR("couldn't set alarm subsystem thread priorities", alarmFatalFlags);
    // Until the thread has taken its first request it reads as ended, and a target armed
    // meanwhile would not reach it.
    while (delayAck.load() != alarmIdle) Sleep(0);
}

// Running from its first acknowledgement until it acknowledged the quit.
int delayThreadRunning() { return delayThread && delayAck.load() != alarmQuit ? 1 : 0; }

// Idles the delay thread when it is armed (or has not yet taken its last request).
static void idleDelayThread() {
    if (delayThreadRunning() && (delayRequest.load() != alarmIdle || delayAck.load() != alarmIdle))
        handshake(delayRequest, delayAck, delaySemaphore, delayThreadId.load(), alarmIdle,
                  "couldn't signal delay semaphore");
    delayTarget.store(0);
}

// A target already reached is served at once; one too far away names a re-arm time a
// millisecond inside the longest wait, so that arming for it cannot fail in turn; the thread is idled before the new target is
// stored, so it never waits for a stale one. Without a delay thread the target is only kept,
// for the idle wait.
int setDelayTimer(uint64_t target, uint64_t* reArmOut) {
    uint64_t now = microsecondClock();
    if (target <= now) {
        checkTimers();
        return 1;
    }
    if (target - now >= longestDelayMicros) {
        if (reArmOut) *reArmOut = now + reArmDelayMicros;
        return 0;
    }
    idleDelayThread();
    delayTarget.store(target);
    if (delayThreadRunning()) {
        delayRequest.store(alarmActive);
        releaseOrDie(delaySemaphore, "couldn't signal delay semaphore");
    }
    return 1;
}

void cancelDelayTimer() { idleDelayThread(); }

// The delay thread is told to quit and waited for (unless this is that thread).
void shutdownAlarms() {
    if (!delayThreadRunning()) return;
    handshake(delayRequest, delayAck, delaySemaphore, delayThreadId.load(), alarmQuit,
              "couldn't signal delay semaphore");
    delayTarget.store(0);
}

// Empty: the platform needs nothing before start-up or on a timer tick.
void platStartupHook() {}
void platTimerHook() {}
