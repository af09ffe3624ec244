// Tests of the alarm threads: the delay thread's repeated timer interrupts and its wake-ups, the poll thread and its nesting, handshakes past their bound, the profiler's sampling, the poll service, and shut-down (bounded by the exit's budget).
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <thread>

#include "ext/exOptions.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmAlloc.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntClock.h"
#include "platpc/ntExitWait.h"
#include "platpc/ntIdle.h"
#include "stack/stInterrupt.h"

namespace {

// Waits until done() holds, for at most 10 s.
template <typename Done>
bool waitFor(Done done) {
    for (int i = 0; i < 10000 && !done(); i++) Sleep(1);
    return done();
}

// Requests of a kind not yet serviced.
uint32_t outstanding(int kind) { return interruptRequests[kind].load() - interruptServices[kind].load(); }

// Counts every request so far as serviced.
void serviceAll() {
    for (int k = 0; k < interruptKindCount; k++) acknowledgeInterrupt(k);
    totalInterruptServices.store(totalInterruptRequests.load());
}

class AlarmTest : public ::testing::Test {
protected:
    void SetUp() override {
        installIdleWait();
        clockInit();
        ASSERT_EQ(delayThreadRunning(), 1);
        ASSERT_EQ(pollThreadRunning(), 1);
    }
    void TearDown() override { cancelDelayTimer(); }
};

// An armed target raises the timer interrupt when it passes and every millisecond after, until
// the delay thread is idled.
TEST_F(AlarmTest, ReachedTargetRaisesUntilCancelled) {
    serviceAll();
    uint64_t target = microsecondClock() + 10000;
    ASSERT_EQ(setDelayTimer(target, nullptr), 1);
    EXPECT_EQ(delayTarget.load(), target);
    ASSERT_TRUE(waitFor([] { return outstanding(timerInterrupt) >= 3; }));
    EXPECT_GE(microsecondClock(), target);
    cancelDelayTimer();
    EXPECT_EQ(delayAck.load(), alarmIdle);
    EXPECT_EQ(delayTarget.load(), 0u);
    uint32_t after = outstanding(timerInterrupt);
    Sleep(30);
    EXPECT_EQ(outstanding(timerInterrupt), after);
}

// The active poll thread raises input-poll requests and notes the time; while the engine idles
// it raises none. The thread is idled while the idle mark is set, as the idle wait does: a poll
// already past its look at the mark would otherwise wake the engine, which clears the mark.
TEST_F(AlarmTest, PollThreadRaisesInputPollsUnlessTheEngineIdles) {
    serviceAll();
    uint64_t before = microsecondClock();
    ASSERT_TRUE(waitFor([] { return outstanding(inputPollInterrupt) >= 2; }));
    EXPECT_GE(lastPollTime.load(), before);
    suspendPolling(0);
    engineIdle.store(1);
    serviceAll();
    resumePolling();
    Sleep(3 * pollPeriodMs);
    EXPECT_EQ(outstanding(inputPollInterrupt), 0u);
    EXPECT_EQ(engineIdle.load(), 1);
    engineIdle.store(0);
}

// Two nested disables need two enables; an unmatched enable leaves polling on and the count at 0.
TEST_F(AlarmTest, NestedDisablePolling) {
    struct Step { void (*call)(); uint32_t state; int count; };
    const Step steps[] = {
        {disablePolling, alarmIdle, 1}, {disablePolling, alarmIdle, 2}, {enablePolling, alarmIdle, 1},
        {enablePolling, alarmActive, 0}, {enablePolling, alarmActive, 0}, {disablePolling, alarmIdle, 1},
        {resetPollingDisable, alarmActive, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(&s - steps);
        s.call();
        EXPECT_EQ(pollAck.load(), s.state);
        EXPECT_EQ(pollDisableCount, s.count);
    }
}

// While set, a thread that ends spends a while in its detach callbacks: a slow way out.
std::atomic<bool> slowThreadExits{false};
void NTAPI slowThreadExit(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH && slowThreadExits.load()) Sleep(300);
}
// The C runtime runs every callback placed between its .CRT$XLA and .CRT$XLZ markers.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK slowThreadExitCallback =
    slowThreadExit;

// The threads of this process that the system still lists.
int threadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
    CloseHandle(snapshot);
    return n;
}

// Shut-down ends both threads, the poll thread even while polling is disabled, and returns only
// once they are gone: an exit must not overtake a thread still on its way out.
TEST_F(AlarmTest, ShutdownEndsBothThreads) {
    disablePolling();
    ASSERT_EQ(setDelayTimer(microsecondClock() + 5000000, nullptr), 1);
    int before = threadsOfThisProcess();
    slowThreadExits.store(true);
    shutdownAlarms();
    EXPECT_EQ(threadsOfThisProcess(), before - 2);
    slowThreadExits.store(false);
    EXPECT_EQ(pollAck.load(), alarmQuit);
    EXPECT_EQ(delayAck.load(), alarmQuit);
    EXPECT_EQ(pollThreadRunning(), 0);
    EXPECT_EQ(delayThreadRunning(), 0);
    resumePolling();   // nothing left to resume
    EXPECT_EQ(pollAck.load(), alarmQuit);
}

// Suspends a thread and reads its registers: a suspension may take effect only after SuspendThread
// returns, and the read waits until the thread has stopped.
bool holdThread(HANDLE thread) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &context) != 0;
}

// vmExit ends the profile thread before the shut-down, and the thread may still be on its way out
// when the shut-down begins: the shut-down waits until it has ended too. The moment between the
// thread's acknowledgement of its quit and its end is held here: the thread, idle, is held
// suspended and its acknowledgement written for it; it is let go (and woken, wherever it was
// held) half a second after the other two threads have ended, unless the shut-down returned first.
TEST_F(AlarmTest, ShutdownWaitsForAProfileThreadThatAcknowledgedItsQuit) {
    startProfiler();
    stopProfiler(0);
    HANDLE profile = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | SYNCHRONIZE, FALSE,
                                alarmThreadId(alarmProfileThread));
    HANDLE others[2] = {OpenThread(SYNCHRONIZE, FALSE, alarmThreadId(alarmPollThread)),
                        OpenThread(SYNCHRONIZE, FALSE, alarmThreadId(alarmDelayThread))};
    ASSERT_NE(profile, nullptr);
    ASSERT_NE(others[0], nullptr);
    ASSERT_NE(others[1], nullptr);
    ASSERT_TRUE(holdThread(profile));
    profileRequest.store(alarmQuit);
    profileAck.store(alarmQuit);
    // The releasing thread lives until both counts are taken, so that each includes it.
    std::atomic<bool> returned{false}, counted{false};
    std::thread release([&] {
        WaitForMultipleObjects(2, others, TRUE, 10000);
        for (int i = 0; i < 500 && !returned.load(); i++) Sleep(1);
        ResumeThread(profile);
        ReleaseSemaphore(static_cast<HANDLE>(profileSemaphore), 1, nullptr);
        while (!counted.load()) Sleep(1);
    });
    int before = threadsOfThisProcess();
    shutdownAlarms();
    int after = threadsOfThisProcess();
    returned.store(true);
    counted.store(true);
    release.join();
    EXPECT_EQ(after, before - 3);
    EXPECT_EQ(WaitForSingleObject(profile, 10000), WAIT_OBJECT_0);
    CloseHandle(profile);
    CloseHandle(others[0]);
    CloseHandle(others[1]);
}

// Re-arms for ever earlier targets wake the delay thread each time: while it cannot run (held
// suspended) their wake-ups do not pile up on its semaphore (more of them than a semaphore's
// usual maximum count, 65535, would hold), and once it runs it raises the timer interrupt for
// the last target only when that has passed.
TEST_F(AlarmTest, WakeUpsWhileTheDelayThreadCannotRunDoNotPileUp) {
    HANDLE delay = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, alarmThreadId(alarmDelayThread));
    ASSERT_NE(delay, nullptr);
    serviceAll();
    ASSERT_TRUE(holdThread(delay));
    uint64_t distant = microsecondClock() + 100000000;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < 70000; i++) refused += setDelayTimer(distant - i, nullptr) != 1;
    uint64_t target = microsecondClock() + 20000;
    refused += setDelayTimer(target, nullptr) != 1;
    ResumeThread(delay);   // before anything may fail: the fixture's cancel waits for the thread
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(waitFor([] { return outstanding(timerInterrupt) >= 1; }));
    EXPECT_GE(microsecondClock(), target);
    CloseHandle(delay);
}

// Outside the exit path a thread that does not acknowledge within the bound is noted, and still
// waited for: the caller goes on only once the thread has taken the state.
TEST_F(AlarmTest, OverrunHandshakeIsNotedAndStillWaitedFor) {
    HANDLE poll = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, alarmThreadId(alarmPollThread));
    ASSERT_NE(poll, nullptr);
    uint32_t overruns = handshakeOverruns.load();
    ASSERT_TRUE(holdThread(poll));
    // Lets the thread go once the overrun is noted (or after a minute, which fails the test).
    std::thread release([&] {
        for (int i = 0; i < 60000 && handshakeOverruns.load() == overruns; i++) Sleep(1);
        ResumeThread(poll);
    });
    suspendPolling(0);
    EXPECT_EQ(pollAck.load(), alarmIdle);
    release.join();
    EXPECT_EQ(handshakeOverruns.load(), overruns + 1);
    CloseHandle(poll);
}

// With the exit's budget spent, a thread that cannot acknowledge (held suspended) holds neither a
// handshake nor the shut-down: both return, and the thread ends on its quit once it runs again.
TEST_F(AlarmTest, SpentExitBudgetBoundsTheHandshakes) {
    HANDLE poll = OpenThread(THREAD_SUSPEND_RESUME | SYNCHRONIZE, FALSE, alarmThreadId(alarmPollThread));
    ASSERT_NE(poll, nullptr);
    ASSERT_NE(SuspendThread(poll), static_cast<DWORD>(-1));
    startExitBudgetAgo(exitWaitBudgetMs);

    suspendPolling(0);
    EXPECT_EQ(pollAck.load(), alarmActive) << "a thread held suspended acknowledged";
    shutdownAlarms();

    clearExitBudget();
    ResumeThread(poll);
    EXPECT_EQ(WaitForSingleObject(poll, 10000), WAIT_OBJECT_0) << "the poll thread did not end on its quit";
    EXPECT_EQ(pollAck.load(), alarmQuit);
    EXPECT_TRUE(waitFor([] { return delayThreadRunning() == 0; })) << "the delay thread did not end";
    CloseHandle(poll);
}

// Samples the profiler took, and those that fell into the program's own code.
std::atomic<uint32_t> samples{0}, samplesInProgram{0};

// The profile thread samples the engine thread's instruction pointer (here mostly inside this
// program's code, where the thread spins) while active and not idle-waiting, and stops when told.
TEST_F(AlarmTest, ProfilerSamplesTheEngineThread) {
    setProfileCodeRanges(0x10000000, 0x100000);
    EXPECT_EQ(zoneCodeEnd - zoneCodeStart, 0x100000u);
    uint32_t here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&outstanding));
    EXPECT_GE(here, engineCodeStart);
    EXPECT_LT(here, engineCodeEnd);
    profileSampler = [](uint32_t pc) {
        samples.fetch_add(1);
        if (pc >= engineCodeStart && pc < engineCodeEnd) samplesInProgram.fetch_add(1);
    };
    startProfiler();
    EXPECT_EQ(profileAck.load(), alarmActive);
    EXPECT_GE(profilePeriod, 1u);
    DWORD start = GetTickCount();
    volatile uint32_t spin = 0;
    while (samples.load() < 40 && GetTickCount() - start < 10000)
        for (int i = 0; i < 100000; i++) spin = spin + 1;
    ASSERT_GE(samples.load(), 40u);
    EXPECT_GE(2 * samplesInProgram.load(), samples.load());
    // Set while the thread is idled, so that no sample already past its look at the flag lands after it.
    stopProfiler(0);
    idleWaiting.store(1);
    startProfiler();
    uint32_t idleStart = samples.load();
    Sleep(30);
    EXPECT_EQ(samples.load(), idleStart);
    idleWaiting.store(0);
    stopProfiler(0);
    EXPECT_EQ(profileAck.load(), alarmIdle);
    uint32_t stopped = samples.load();
    Sleep(30);
    EXPECT_EQ(samples.load(), stopped);
    stopProfiler(1);
    EXPECT_EQ(profileAck.load(), alarmQuit);
    profileSampler = nullptr;
}

// Counts what the engine's window receives, as the engine's window procedures do.
LRESULT CALLBACK countingWindowProc(HWND window, UINT kind, WPARAM w, LPARAM l) {
    if (kind == WM_APP) {
        messageCounter.fetch_add(1);
        return 0;
    }
    return DefWindowProcA(window, kind, w, l);
}

// The poll service pumps itself without an image Semaphore (or when the option bits ask and no
// callback exists); otherwise it signals the Semaphore unless it already has a signal, and
// leaves the messages to the image. A pending session end does nothing at all.
TEST(PollService, PumpsOrSignalsTheImage) {
    ASSERT_EQ(startTestMemory(), 1);
    initSysOopRegistry();
    installInterrupts();
    installIdleWait();
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = countingWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "pollTestWindow";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    HWND window = CreateWindowA("pollTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, windowClass.hInstance,
                                nullptr);
    ASSERT_NE(window, nullptr);
    ObjectHeader* semaphore = instantiateClass(sysOop(semaphoreClassOopX));
    int32_t index = allocSysOopSlot();
    sysOopAtPut(oopOf(semaphore), static_cast<uint32_t>(index));

    struct Case { bool registered, callbacks, alwaysPump, ending; int32_t excessBefore; bool pumped; int32_t excessAfter; };
    const Case cases[] = {
        {false, false, false, false, 0, true, 0},
        {true, false, false, false, 0, false, 1},
        {true, false, false, false, 1, false, 1},
        {true, false, true, false, 0, true, 0},
        {true, true, true, false, 0, false, 1},
        {true, false, false, true, 0, false, 0},
        {false, false, false, true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        inputPollSemaphoreIndex = c.registered ? index : -1;
        callbacksExist = c.callbacks;
        engineOptionBits = c.alwaysPump ? optAlwaysPumpMessages : 0;
        sessionEnding.store(c.ending);
        objBody(semaphore)[excessSignalsX] = makeSmallInteger(c.excessBefore);
        PostMessageA(window, WM_APP, 0, 0);
        signalInterrupt(inputPollInterrupt);
        serviceEngineInterrupts();
        MSG message;
        bool queued = PeekMessageA(&message, window, 0, 0, PM_NOREMOVE) != 0;
        EXPECT_EQ(queued, !c.pumped);
        EXPECT_EQ(smallIntegerValue(objBody(semaphore)[excessSignalsX]), c.excessAfter);
        sessionEnding.store(0);
        pumpMessages();
        serviceAll();
    }
    // The image's pump drops the excess signals when no message came since the signal.
    inputPollSemaphoreIndex = index;
    objBody(semaphore)[excessSignalsX] = makeSmallInteger(1);
    messageCounter.store(0);
    pumpMessagesForImage();
    EXPECT_EQ(smallIntegerValue(objBody(semaphore)[excessSignalsX]), 0);
    inputPollSemaphoreIndex = -1;
    engineOptionBits = 0;
    DestroyWindow(window);
}

}  // namespace
