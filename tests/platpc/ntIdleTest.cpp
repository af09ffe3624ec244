// Tests of the idle wait: what ends it, what it waits for, wake-ups around it and the message pump.
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <thread>

#include "ext/exReportBound.h"
#include "mman/mmProcess.h"
#include "platpc/ntIdle.h"
#include "stack/stInterrupt.h"

namespace {

// Milliseconds on the idle wait's own clock.
uint64_t nowMs() { return idleLinks.microsecondClock() / 1000u; }

// Arms the delay target that many microseconds from now (negative: already passed).
void armDelayIn(int64_t micros) { delayTarget.store(idleLinks.microsecondClock() + micros); }

// Runs the wait and answers how long it took in ms.
uint64_t timedWait(void (*wait)()) {
    uint64_t start = nowMs();
    wait();
    return nowMs() - start;
}

// Runs the wait and answers how it ended; a wait must end exactly once.
IdleWaitEnd waitEnd(void (*wait)(), uint64_t* tookMs = nullptr) {
    uint32_t before[idleEndKinds];
    for (int k = 0; k < idleEndKinds; k++) before[k] = idleWaitEnds[k].load();
    uint64_t took = timedWait(wait);
    if (tookMs) *tookMs = took;
    int ended = -1, ends = 0;
    for (int k = 0; k < idleEndKinds; k++) {
        uint32_t n = idleWaitEnds[k].load() - before[k];
        ends += static_cast<int>(n);
        if (n) ended = k;
    }
    EXPECT_EQ(ends, 1) << "waits ended";
    return static_cast<IdleWaitEnd>(ended);
}

// Counts every request so far as serviced, as the engine's interrupt service does after a wait.
void serviceAll() {
    for (int k = 0; k < interruptKindCount; k++) acknowledgeInterrupt(k);
    totalInterruptServices.store(totalInterruptRequests.load());
}

// Each test starts from a quiet engine: no delay target nor report deadline, every request serviced, no count left on
// the wake-up semaphore, no message queued and no idle mark, whatever the test before it left.
class IdleWait : public ::testing::Test {
protected:
    void SetUp() override {
        installIdleWait();
        delayTarget.store(0);
        reportDeadlineTick.store(0);
        serviceAll();
        while (WaitForSingleObject(static_cast<HANDLE>(wakeSemaphore), 0) == WAIT_OBJECT_0) {}
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {}
        engineIdle.store(0);
        idleWaiting.store(0);
        messageCounter.store(0);
        sessionEnding.store(0);
    }
};

// Starts a thread that runs action once the engine has marked itself waiting (or after 10 s without
// that): a wake-up or a message arriving before the blocking call itself still ends that call.
std::thread whileBlocked(void (*action)(DWORD), DWORD engineThread) {
    return std::thread([action, engineThread] {
        for (int i = 0; i < 10000 && !idleWaiting.load(); i++) Sleep(1);
        action(engineThread);
    });
}

// Installation fills both links and leaves the wait in a sound state; again it changes nothing.
TEST_F(IdleWait, InstallFillsTheLinks) {
    installIdleWait();
    void* semaphore = wakeSemaphore;
    installIdleWait();
    EXPECT_EQ(wakeSemaphore, semaphore);
    EXPECT_EQ(verifyIdleWait(), nullptr);
    EXPECT_EQ(processLinks.idleUntilEvent, idleUntilEvent);
    EXPECT_EQ(interruptLinks.wakeIdleWait, wakeIdleWait);
}

// A wake-up from another thread during the wait ends it (not the delay target) and leaves its
// interrupt and the engine's own input-poll request pending.
TEST_F(IdleWait, WakeFromAnotherThreadEndsTheWait) {
    installIdleWait();
    armDelayIn(5000000);
    std::thread waker = whileBlocked([](DWORD) { signalInterruptAndWake(timerInterrupt, 0, 0); },
                                     GetCurrentThreadId());
    IdleWaitEnd end = waitEnd(idleWaitForEvents);
    waker.join();
    EXPECT_EQ(end, idleEndWake);
    EXPECT_TRUE(interruptPending(timerInterrupt));
    EXPECT_TRUE(interruptPending(inputPollInterrupt));
    EXPECT_FALSE(engineIdle.load());
    EXPECT_EQ(verifyIdleWait(), nullptr);
}

// A message posted to the engine thread ends the wait; the pump after it takes the message
// off the queue, and the engine asks itself to look at its input.
TEST_F(IdleWait, PostedMessageEndsTheWait) {
    installIdleWait();
    armDelayIn(5000000);
    std::thread poster = whileBlocked([](DWORD engine) { PostThreadMessageA(engine, WM_APP, 0, 0); },
                                      GetCurrentThreadId());
    IdleWaitEnd end = waitEnd(idleUntilEvent);
    poster.join();
    EXPECT_EQ(end, idleEndInput);
    EXPECT_TRUE(interruptPending(inputPollInterrupt));
    EXPECT_FALSE(interruptPending(timerInterrupt));
    MSG message;
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
}

// With nothing pending the wait lasts until the delay target, which ends it; a target reached or
// under a millisecond away ends it without blocking and without an input-poll request. The
// deadline of a fatal report's cleanup bounds the wait the same way, with or without a target.
TEST_F(IdleWait, WaitsForTheDelayTarget) {
    installIdleWait();
    constexpr int64_t none = INT64_MIN;
    struct Case { int64_t aheadMicros; int64_t deadlineAheadMs; uint64_t minMs; IdleWaitEnd end; bool pollRequested; };
    const Case cases[] = {
        {200000, none, 180, idleEndTarget, true},
        {-5000, none, 0, idleEndNoWait, false},
        {500, none, 0, idleEndNoWait, false},
        {none, 200, 180, idleEndTarget, true},
        {5000000, 200, 180, idleEndTarget, true},
        {5000000, -5, 0, idleEndNoWait, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        serviceAll();
        if (c.aheadMicros == none) delayTarget.store(0);
        else armDelayIn(c.aheadMicros);
        reportDeadlineTick.store(c.deadlineAheadMs == none ? 0 : GetTickCount64() + c.deadlineAheadMs);
        uint64_t took = 0;
        EXPECT_EQ(waitEnd(idleWaitForEvents, &took), c.end);
        EXPECT_GE(took, c.minMs);
        EXPECT_EQ(interruptPending(inputPollInterrupt), c.pollRequested ? 1 : 0);
    }
    reportDeadlineTick.store(0);
}

// A wake-up that came before the wait is not lost: a counted interrupt keeps the next wait from
// blocking and a forced release ends it through the semaphore, while an unforced wake-up of a
// running engine leaves nothing behind, so the wait lasts until its target.
TEST_F(IdleWait, WakeBeforeTheWaitIsKept) {
    installIdleWait();
    struct Case { void (*before)(); IdleWaitEnd end; uint64_t minMs; };
    const Case cases[] = {
        {[] { std::thread([] { signalInterruptAndWake(timerInterrupt, 0, 0); }).join(); }, idleEndNoWait, 0},
        {[] { wakeIdleWait(0, 1); }, idleEndWake, 0},
        {[] { wakeIdleWait(0, 0); }, idleEndTarget, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        c.before();
        armDelayIn(1000000);
        uint64_t took = 0;
        EXPECT_EQ(waitEnd(idleWaitForEvents, &took), c.end);
        EXPECT_GE(took, c.minMs);
        serviceAll();
    }
}

// Forced wake-ups beyond the semaphore's maximum count are no failure and still end the next wait.
TEST_F(IdleWait, ForcedWakeUpsBeyondTheMaximumCount) {
    installIdleWait();
    for (int i = 0; i <= 65535; i++) wakeIdleWait(0, 1);
    armDelayIn(2000000);
    EXPECT_EQ(waitEnd(idleWaitForEvents), idleEndWake);
}

// Counts what an engine window receives, as the engine's window procedures do.
LRESULT CALLBACK countingWindowProc(HWND window, UINT kind, WPARAM w, LPARAM l) {
    if (kind == WM_APP) {
        messageCounter.fetch_add(1);
        return 0;
    }
    return DefWindowProcA(window, kind, w, l);
}

// The pump dispatches every message the engine's window receives, then raises one input-poll
// request and resets the counter; messages for no engine window raise nothing.
TEST_F(IdleWait, PumpDispatchesEngineWindowMessages) {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = countingWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "idleTestWindow";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    HWND window = CreateWindowA("idleTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);

    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
    pumpMessages();
    EXPECT_FALSE(interruptPending(inputPollInterrupt));

    for (int i = 0; i < 3; i++) PostMessageA(window, WM_APP, 0, 0);
    pumpMessages();
    EXPECT_EQ(messageCounter.load(), 0u);
    EXPECT_EQ(interruptRequests[inputPollInterrupt].load() - interruptServices[inputPollInterrupt].load(), 1u);
    MSG message;
    EXPECT_FALSE(PeekMessageA(&message, window, 0, 0, PM_NOREMOVE));
    DestroyWindow(window);
}

}  // namespace
