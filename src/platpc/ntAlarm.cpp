// The alarm threads beside the engine thread: the delay thread that raises the timer interrupt, the poll thread, the profile thread, and the platform hooks.
#include "platpc/ntAlarm.h"

#include <windows.h>

#include <mmsystem.h>
#include <process.h>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "ext/exTimer.h"
#include "glue/glue.h"
#include "platpc/ntClock.h"
#include "platpc/ntDiag.h"
#include "platpc/ntExitWait.h"
#include "platpc/ntIdle.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"
#include "prim/prUserPrim.h"
#include "stack/stInterrupt.h"

// Flags of this file's fatal reports (fatal, platform cause), and of the priority-class failure.
constexpr ErrorFlags alarmFatalFlags = 0x49400;
constexpr ErrorFlags priorityClassFlags = 0x40400;
// The priority classes a "PriorityClass" setting may name.
constexpr uint32_t priorityClassMask = 0x1E0;
// A thread's semaphore holds at most one wake-up: the thread reads its latest request after every
// wake, so releases made before it runs add nothing, and no count builds up however often the
// engine changes its request.
constexpr LONG alarmSemaphoreMaximum = 1;
// The longest wait at exit for a thread told to quit to end, and for a thread to acknowledge a
// request, in ms (at exit both are cut to what is left of the exit budget).
constexpr uint32_t threadEndWaitMs = 5000;
constexpr uint32_t acknowledgeWaitMs = 5000;

std::atomic<uint32_t> delayRequest{alarmIdle};
std::atomic<uint32_t> delayAck{alarmQuit};
void* delaySemaphore = nullptr;

std::atomic<uint32_t> pollRequest{alarmActive};
std::atomic<uint32_t> pollAck{alarmQuit};
void* pollSemaphore = nullptr;
int pollDisableCount = 0;
std::atomic<uint64_t> lastPollTime{0};

std::atomic<uint32_t> profileRequest{alarmIdle};
std::atomic<uint32_t> profileAck{alarmQuit};
void* profileSemaphore = nullptr;
uint32_t profilePeriod = 0;
uint32_t zoneCodeStart = 0, zoneCodeEnd = 0, engineCodeStart = 0, engineCodeEnd = 0;
void (*profileSampler)(uint32_t pc) = nullptr;

static HANDLE delayThread = nullptr, pollThread = nullptr, profileThread = nullptr;
// Set by each thread after every acknowledgement (auto-reset): a handshake sleeps on it.
static HANDLE delayAckEvent = nullptr, pollAckEvent = nullptr, profileAckEvent = nullptr;
static std::atomic<DWORD> delayThreadId{0}, pollThreadId{0}, profileThreadId{0};
// A real handle of the engine thread, for sampling; 0 until setProfileCodeRanges.
static HANDLE mainThreadHandle = nullptr;
std::atomic<uint32_t> handshakeOverruns{0};

// Wakes a thread through its semaphore; one already holding its wake-up is no failure (the thread
// has yet to take it, and then reads the request just written); any other failure is fatal.
static void releaseOrDie(void* semaphore, const char* failure) {
    if (!ReleaseSemaphore(static_cast<HANDLE>(semaphore), 1, nullptr) && GetLastError() != ERROR_TOO_MANY_POSTS)
        REPORT_ERROR(failure, alarmFatalFlags);
}

// Stores the thread's acknowledgement of its request and, when that changed it, wakes a handshake
// waiting for it (an unchanged one is what no handshake waits for, and costs no system call).
static void acknowledge(std::atomic<uint32_t>& request, std::atomic<uint32_t>& ack, HANDLE event) {
    uint32_t state = request.load();
    if (ack.exchange(state) != state && event) SetEvent(event);
}

// Writes the quit request and wakes the thread, without waiting for its acknowledgement.
static void tellToQuit(std::atomic<uint32_t>& request, void* semaphore, const char* failure) {
    request.store(alarmQuit);
    releaseOrDie(semaphore, failure);
}

// Sleeps on the thread's event until the acknowledgement equals state, for at most bound ms from
// began (cut to the exit budget once exit has begun; INFINITE: no bound); false when it did not
// come. A thread not yet scheduled costs the waiter nothing while it waits.
static bool awaitAcknowledgement(std::atomic<uint32_t>& ack, HANDLE event, uint32_t state, uint32_t began,
                                 uint32_t bound) {
    while (ack.load() != state) {
        DWORD left = bound == INFINITE ? INFINITE : exitWaitLeft(began, bound);
        if (left == 0) return false;
        if (!event) Sleep(1);
        else WaitForSingleObject(event, left);
    }
    return true;
}

// Notes on the trace stream a handshake that overran its bound outside the exit path.
static void noteOverrun(const char* thread, uint32_t state) {
    handshakeOverruns.fetch_add(1);
    if (FILE* f = debugStream(0)) {
        std::fprintf(f, "%s thread: no acknowledgement of state %u within %u ms; still waiting\n", thread,
                     static_cast<unsigned>(state), static_cast<unsigned>(acknowledgeWaitMs));
        std::fflush(f);
    }
}

// Writes the request, wakes the thread and waits until it acknowledged. The thread itself (a
// fatal report on it ends the engine) does not wait for itself. On the exit path the exit budget
// bounds the wait; elsewhere the caller relies on the thread having taken the state (an idled
// delay thread waits for no stale target), so a thread that overruns the bound is noted and still
// waited for.
static void handshake(std::atomic<uint32_t>& request, std::atomic<uint32_t>& ack, void* semaphore, HANDLE event,
                      DWORD threadId, uint32_t state, const char* failure, const char* thread) {
    uint32_t began = GetTickCount();
    request.store(state);
    releaseOrDie(semaphore, failure);
    if (GetCurrentThreadId() == threadId) return;
    if (awaitAcknowledgement(ack, event, state, began, acknowledgeWaitMs) || exitBudgetRunning()) return;
    noteOverrun(thread, state);
    awaitAcknowledgement(ack, event, state, began, INFINITE);
}

// The wait's timeout: none while idle; while armed the time to the target in ms, rounded up, at
// least 1 (with no target yet, 1).
static DWORD delayTimeout() {
    if (delayAck.load() != alarmActive) return INFINITE;
    uint64_t target = delayTarget.load(), now = microsecondClock();
    if (target <= now) return 1;
    uint64_t ms = (target - now + 999u) / 1000u;
    return ms < 0xFFFFFFFEu ? static_cast<DWORD>(ms) : 0xFFFFFFFEu;
}

// Whether the engine wants the thread armed and the target it holds now has been reached.
static bool delayTargetReached() {
    if (delayRequest.load() != alarmActive) return false;
    uint64_t target = delayTarget.load();
    return target != 0 && microsecondClock() >= target;
}

// While armed with the target reached it raises the timer interrupt every millisecond, until the
// timer service re-arms or idles it. The target may have moved while the thread waited (a
// re-arm for a later one does not wake it): a wait that ends before the target now held only
// starts the next wait.
static unsigned __stdcall delayThreadMain(void*) {
    acknowledge(delayRequest, delayAck, delayAckEvent);
    while (delayAck.load() != alarmQuit) {
        DWORD result = WaitForSingleObject(static_cast<HANDLE>(delaySemaphore), delayTimeout());
        if (result == WAIT_TIMEOUT) {
            if (delayTargetReached()) signalInterruptAndWake(timerInterrupt, 0, 0);
        } else if (result != WAIT_OBJECT_0) {
            REPORT_ERROR("delay semaphore WaitForSingleObject failed", alarmFatalFlags);
        }
        acknowledge(delayRequest, delayAck, delayAckEvent);
    }
    return 0;
}

// While active it asks the engine to look at its messages every 50 ms, except while the engine
// idles (its wait then ends on the messages themselves).
static unsigned __stdcall pollThreadMain(void*) {
    acknowledge(pollRequest, pollAck, pollAckEvent);
    while (pollAck.load() != alarmQuit) {
        DWORD timeout = pollAck.load() == alarmActive ? pollPeriodMs : INFINITE;
        DWORD result = WaitForSingleObject(static_cast<HANDLE>(pollSemaphore), timeout);
        if (result == WAIT_TIMEOUT) {
            if (pollRequest.load() == alarmActive && !engineIdle.load()) {
                lastPollTime.store(microsecondClock());
                signalInterruptAndWake(inputPollInterrupt, 0, 0);
            }
        } else if (result != WAIT_OBJECT_0) {
            REPORT_ERROR("poll semaphore WaitForSingleObject failed", alarmFatalFlags);
        }
        acknowledge(pollRequest, pollAck, pollAckEvent);
    }
    return 0;
}

// Starts a thread at a priority; answers its handle and stores its id, failures being fatal.
static HANDLE startAlarmThread(unsigned(__stdcall* main)(void*), std::atomic<DWORD>* id, int priority) {
    unsigned threadId = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, main, nullptr, 0, &threadId));
    if (!thread) REPORT_ERROR("couldn't create alarm subsystem threads", alarmFatalFlags);
    id->store(threadId);
    if (!SetThreadPriority(thread, priority))
        REPORT_ERROR("couldn't set alarm subsystem thread priorities", alarmFatalFlags);
    return thread;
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
    pollSemaphore = CreateSemaphoreA(nullptr, 0, alarmSemaphoreMaximum, nullptr);
    delayAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pollAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!delaySemaphore || !pollSemaphore || !delayAckEvent || !pollAckEvent || !makeWakeSemaphore())
        REPORT_ERROR("couldn't create alarm subsystem semaphores", alarmFatalFlags);
    delayRequest.store(alarmIdle);
    delayAck.store(alarmQuit);
    delayTarget.store(0);
    pollRequest.store(alarmIdle);
    pollAck.store(alarmQuit);
    pollDisableCount = 0;
    delayThread = startAlarmThread(delayThreadMain, &delayThreadId, THREAD_PRIORITY_TIME_CRITICAL);
    pollThread = startAlarmThread(pollThreadMain, &pollThreadId, THREAD_PRIORITY_ABOVE_NORMAL);
    // Until a thread has taken its first request it reads as ended, and a request made
    // meanwhile would not reach it.
    uint32_t began = GetTickCount();
    awaitAcknowledgement(delayAck, delayAckEvent, alarmIdle, began, INFINITE);
    awaitAcknowledgement(pollAck, pollAckEvent, alarmIdle, began, INFINITE);
    idleLinks.suspendPolling = suspendPolling;
    idleLinks.resumePolling = resumePolling;
    imageReadServices.disablePolling = disablePolling;
    imageReadServices.enablePolling = enablePolling;
    resumePolling();
}

// Running from its first acknowledgement until it acknowledged the quit.
int delayThreadRunning() { return delayThread && delayAck.load() != alarmQuit ? 1 : 0; }

// Running from its first acknowledgement until it acknowledged the quit.
int pollThreadRunning() { return pollThread && pollAck.load() != alarmQuit ? 1 : 0; }

// The handshake with the poll thread.
void setPollState(uint32_t state) {
    handshake(pollRequest, pollAck, pollSemaphore, pollAckEvent, pollThreadId.load(), state,
              "couldn't signal poll semaphore", "poll");
}

// Sets the poll thread active unless it is.
void resumePolling() {
    if (pollThreadRunning() && pollRequest.load() != alarmActive) setPollState(alarmActive);
}

// Any state other than the one asked for is left, so an idle thread can still be told to quit.
void suspendPolling(int quit) {
    uint32_t state = quit ? alarmQuit : alarmIdle;
    if (pollThreadRunning() && pollRequest.load() != state) setPollState(state);
}

// The first of nested calls idles the thread.
void disablePolling() {
    if (++pollDisableCount == 1) suspendPolling(0);
}

// The last of nested calls resumes polling; an unmatched call leaves the count at 0.
void enablePolling() {
    if (--pollDisableCount < 1) {
        resumePolling();
        pollDisableCount = 0;
    }
}

// Forgets every nested disabling and resumes polling.
void resetPollingDisable() {
    pollDisableCount = 0;
    resumePolling();
}

// Idles the delay thread when it is armed (or has not yet taken its last request).
static void idleDelayThread() {
    if (delayThreadRunning() && (delayRequest.load() != alarmIdle || delayAck.load() != alarmIdle))
        handshake(delayRequest, delayAck, delaySemaphore, delayAckEvent, delayThreadId.load(), alarmIdle,
                  "couldn't signal delay semaphore", "delay");
    delayTarget.store(0);
}

// A target already reached is served at once; one too far away names a re-arm time a
// millisecond inside the longest wait, so that arming for it cannot fail in turn. An armed thread
// is not idled to take a new target: it waits for no later than the target it last read, and
// every target stored since was either no earlier than the one before it (the thread then wakes
// early, finds the target not reached and waits again) or came with a wake-up, so it never
// oversleeps the target held now, and a re-arm for a later target costs no system call. Without
// a delay thread the target is only kept, for the idle wait.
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
    uint64_t previous = delayTarget.exchange(target);
    if (!delayThreadRunning()) return 1;
    if (delayRequest.load() == alarmActive && previous != 0 && target >= previous) return 1;
    delayRequest.store(alarmActive);
    releaseOrDie(delaySemaphore, "couldn't signal delay semaphore");
    return 1;
}

// The target is forgotten once the thread is idle.
void cancelDelayTimer() { idleDelayThread(); }

// The profile, poll and delay threads still running are all told to quit first, then every one
// that was ever started is waited for together (unless the caller is one of them) until each has
// ended, within threadEndWaitMs and the exit budget: under Wine a process that ends while a thread
// is still on its way out can die of a fault in the signal handler. A thread that acknowledged its
// quit earlier (the profile thread, stopped by vmExit) may still be on its way out, so it is
// waited for as well; one that has ended costs the wait nothing.
void shutdownAlarms() {
    uint32_t began = GetTickCount();
    if (profileThread && profileAck.load() != alarmQuit)
        tellToQuit(profileRequest, profileSemaphore, "couldn't signal profile semaphore");
    if (pollThreadRunning()) tellToQuit(pollRequest, pollSemaphore, "couldn't signal poll semaphore");
    if (delayThreadRunning()) {
        tellToQuit(delayRequest, delaySemaphore, "couldn't signal delay semaphore");
        delayTarget.store(0);
    }
    HANDLE ending[3];
    DWORD count = 0, self = GetCurrentThreadId();
    if (profileThread && profileThreadId.load() != self) ending[count++] = profileThread;
    if (pollThread && pollThreadId.load() != self) ending[count++] = pollThread;
    if (delayThread && delayThreadId.load() != self) ending[count++] = delayThread;
    if (count) WaitForMultipleObjects(count, ending, TRUE, exitWaitLeft(began, threadEndWaitMs));
}

// The thread ids of the delay, poll and profile threads, 0 for one not made.
uint32_t alarmThreadId(AlarmThread which) {
    switch (which) {
    case alarmDelayThread: return delayThreadId.load();
    case alarmPollThread: return pollThreadId.load();
    case alarmProfileThread: return profileThreadId.load();
    }
    return 0;
}

// The engine's own code: from codeStartMarker, the first function, to the end of the code
// sections (from the PE headers) or of the glue, whichever lies higher.
static void findProgramCode(uint32_t* start, uint32_t* end) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    uint32_t sectionEnd = addressOf(base + nt->OptionalHeader.BaseOfCode) + nt->OptionalHeader.SizeOfCode;
    uint32_t glueEnd = glueAddress(&glueCodeEnd);
    *start = addressOf(reinterpret_cast<const void*>(&codeStartMarker));
    *end = sectionEnd > glueEnd ? sectionEnd : glueEnd;
}

// The engine thread's handle is duplicated once, on the thread that calls this (the engine's).
void setProfileCodeRanges(uint32_t codeBase, uint32_t codeBytes) {
    zoneCodeStart = codeBase;
    zoneCodeEnd = codeBase + codeBytes;
    findProgramCode(&engineCodeStart, &engineCodeEnd);
    if (!mainThreadHandle)
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThreadHandle, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
}

// The engine thread is held for the moment its registers are read, so the sample is one
// consistent instruction pointer; nothing is sampled while the engine blocks in its idle wait.
static void sampleEngineThread() {
    if (!mainThreadHandle || idleWaiting.load() || !profileSampler) return;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_FLOATING_POINT;
    if (SuspendThread(mainThreadHandle) == static_cast<DWORD>(-1)) return;
    BOOL read = GetThreadContext(mainThreadHandle, &context);
    ResumeThread(mainThreadHandle);
    if (read) profileSampler(context.Eip);
}

// While active it samples the engine thread every profilePeriod ms.
static unsigned __stdcall profileThreadMain(void*) {
    acknowledge(profileRequest, profileAck, profileAckEvent);
    while (profileAck.load() != alarmQuit) {
        DWORD timeout = profileAck.load() == alarmActive ? profilePeriod : INFINITE;
        DWORD result = WaitForSingleObject(static_cast<HANDLE>(profileSemaphore), timeout);
        if (result == WAIT_TIMEOUT) {
            if (profileRequest.load() == alarmActive) sampleEngineThread();
        } else if (result != WAIT_OBJECT_0) {
            REPORT_ERROR("profile semaphore WaitForSingleObject failed", alarmFatalFlags);
        }
        acknowledge(profileRequest, profileAck, profileAckEvent);
    }
    return 0;
}

// The period is the timer's finest; the thread starts idle and is waited for.
static void createProfileThread() {
    using TimeCapsFn = MMRESULT(WINAPI*)(TIMECAPS*, UINT);
    auto timeCaps = reinterpret_cast<TimeCapsFn>(reinterpret_cast<void*>(systemLibraryEntry("winmm.dll", "timeGetDevCaps")));
    TIMECAPS caps;
    if (!timeCaps || timeCaps(&caps, sizeof caps) != TIMERR_NOERROR)
        REPORT_ERROR("couldn't get timer resolution info", alarmFatalFlags);
    profilePeriod = caps.wPeriodMin ? caps.wPeriodMin : 1;
    profileSemaphore = CreateSemaphoreA(nullptr, 0, alarmSemaphoreMaximum, nullptr);
    profileAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!profileSemaphore || !profileAckEvent) REPORT_ERROR("couldn't create profile semaphore", alarmFatalFlags);
    profileRequest.store(alarmIdle);
    profileAck.store(alarmQuit);
    unsigned id = 0;
    profileThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, profileThreadMain, nullptr, 0, &id));
    if (!profileThread) REPORT_ERROR("couldn't create profile thread", alarmFatalFlags);
    profileThreadId.store(id);
    if (!SetThreadPriority(profileThread, THREAD_PRIORITY_TIME_CRITICAL))
        REPORT_ERROR("couldn't set profile thread priority", alarmFatalFlags);
    awaitAcknowledgement(profileAck, profileAckEvent, alarmIdle, GetTickCount(), INFINITE);
}

// The handshake with the profile thread, when it runs.
static void setProfileState(uint32_t state) {
    if (!profileThread || profileAck.load() == alarmQuit || profileRequest.load() == state) return;
    handshake(profileRequest, profileAck, profileSemaphore, profileAckEvent, profileThreadId.load(), state,
              "couldn't signal profile semaphore", "profile");
}

// The thread is made on the first start.
void startProfiler() {
    if (!profileThread) createProfileThread();
    setProfileState(alarmActive);
}

// Idles the profile thread, or ends it.
void stopProfiler(int quit) { setProfileState(quit ? alarmQuit : alarmIdle); }

// Empty: the platform needs nothing before start-up or on a timer tick.
void platStartupHook() {}
void platTimerHook() {}

// The inline-primitive level the platform supports, and threaded calls supported.
int platInlineSupport() { return 3; }
int platThapiSupported() { return 1; }
// The system's default sound.
void platBeep() { MessageBeep(1); }
// "ISO8859L1" with no table: the image's identity table is made by primitive 340.
void defaultEncodingName(const char** nameOut, const void** tableOut) {
    *nameOut = "ISO8859L1";
    *tableOut = nullptr;
}
