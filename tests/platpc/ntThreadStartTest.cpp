// The exit's wait for starting threads, by its own account, through the walk over the process's threads and through the system's snapshot: threads that run hold nothing, a thread kept in its start holds the wait until it starts (not to its bound), a thread held suspended holds nothing (also where no suspend count can be queried), a spent exit budget ends the wait.
#include <gtest/gtest.h>

#include <windows.h>

#include "platpc/ntExitWait.h"
#include "platpc/ntThreadStart.h"

namespace {

// ntdll's loader lock, which a new thread takes in its start before its first frame.
using LockLoaderFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using UnlockLoaderFn = LONG(NTAPI*)(ULONG, ULONG_PTR);
const LockLoaderFn lockLoader = reinterpret_cast<LockLoaderFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
const UnlockLoaderFn unlockLoader = reinterpret_cast<UnlockLoaderFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock")));

// A thread that waits for an event.
DWORD WINAPI waitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// A thread that says it runs, then waits for an event.
struct RunningThread {
    HANDLE running, stop;
};
DWORD WINAPI sayRunningThenWait(void* arg) {
    auto* t = static_cast<RunningThread*>(arg);
    SetEvent(t->running);
    WaitForSingleObject(t->stop, INFINITE);
    return 0;
}

// Takes the loader lock, says so, and lets it go once the wait has looked at the threads: a thread
// made meanwhile stays in its start until then.
DWORD WINAPI holdLoaderLock(void* taken) {
    ULONG_PTR cookie = 0;
    lockLoader(0, nullptr, &cookie);
    SetEvent(static_cast<HANDLE>(taken));
    while (threadStartAccount.waitLooks.load() == 0) Sleep(1);
    unlockLoader(0, cookie);
    return 0;
}

// Ends every thread of the test.
void finish(HANDLE stop, std::initializer_list<HANDLE> threads) {
    SetEvent(stop);
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    CloseHandle(stop);
}

// The two ways the wait finds this process's threads: the walk over them alone, and the snapshot
// of every thread of the system where the walk is missing.
struct ThreadWalk {
    const char* name;
    NextThreadFn next;
};
const NextThreadFn systemNextThread = nextThreadQuery;
const ThreadWalk threadWalks[] = {{"walking the process's threads", systemNextThread},
                                  {"through the system's snapshot", nullptr}};

// Puts a walk in place for the scope, and the system's back at its end.
struct WalkInPlace {
    explicit WalkInPlace(const ThreadWalk& walk) { nextThreadQuery = walk.next; }
    ~WalkInPlace() { nextThreadQuery = systemNextThread; }
};

// The system's walk exists under Wine and on Vista on, so the first row tests it.
TEST(ThreadStartAccount, SystemWalksTheProcessThreads) {
    EXPECT_NE(systemNextThread, nullptr);
}

// A thread that has run code of its own (it is blocked in a wait) does not hold the wait: it ends
// at its first look.
TEST(ThreadStartAccount, RunningThreadDoesNotHoldTheWait) {
    for (const ThreadWalk& walk : threadWalks) {
        HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        RunningThread t{CreateEventA(nullptr, TRUE, FALSE, nullptr), stop};
        HANDLE running = CreateThread(nullptr, 0, sayRunningThenWait, &t, 0, nullptr);
        ASSERT_NE(running, nullptr) << walk.name;
        ASSERT_EQ(WaitForSingleObject(t.running, 10000), WAIT_OBJECT_0) << walk.name;

        {
            WalkInPlace inPlace(walk);
            awaitStartingThreads();
        }

        EXPECT_FALSE(threadStartAccount.waitTimedOut) << "the wait ended at its bound, " << walk.name;
        EXPECT_EQ(threadStartAccount.waitLooks.load(), 1u) << "the wait waited for a running thread, " << walk.name;
        finish(stop, {running});
        CloseHandle(t.running);
    }
}

// A thread kept in its start holds the wait; the wait ends by that thread's start, after it,
// and not at its bound.
TEST(ThreadStartAccount, WaitEndsWhenTheLastThreadStarts) {
    ASSERT_TRUE(lockLoader && unlockLoader);
    for (const ThreadWalk& walk : threadWalks) {
        HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        threadStartAccount.waitLooks.store(0);
        HANDLE holder = CreateThread(nullptr, 0, holdLoaderLock, taken, 0, nullptr);
        ASSERT_NE(holder, nullptr) << walk.name;
        ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0) << walk.name;
        uint32_t startedBefore = threadStartAccount.threadsStarted.load();
        HANDLE starting = CreateThread(nullptr, 0, waitOnEvent, stop, 0, nullptr);
        ASSERT_NE(starting, nullptr) << walk.name;

        {
            WalkInPlace inPlace(walk);
            awaitStartingThreads();
        }

        EXPECT_FALSE(threadStartAccount.waitTimedOut) << "the wait ended at its bound, " << walk.name;
        EXPECT_GT(threadStartAccount.waitLooks.load(), 1u)
            << "the wait did not wait for the thread in its start, " << walk.name;
        EXPECT_EQ(threadStartAccount.threadsStarted.load(), startedBefore + 1)
            << "the thread's start was not counted, " << walk.name;
        uint32_t lastStart = threadStartAccount.lastStartTick.load();
        EXPECT_GE(static_cast<int32_t>(threadStartAccount.waitEndedTick - lastStart), 0)
            << "the wait ended before the last thread started, " << walk.name;
        finish(stop, {holder, starting});
        CloseHandle(taken);
    }
}

// NtQueryInformationThread as on systems before Windows 8.1, which know no suspend-count class.
QueryThreadFn systemQuery = nullptr;
LONG WINAPI queryWithoutSuspendCount(void* thread, int infoClass, void* info, ULONG size, ULONG* returned) {
    const int threadSuspendCount = 35;
    const LONG invalidInfoClass = static_cast<LONG>(0xC0000003);
    return infoClass == threadSuspendCount ? invalidInfoClass : systemQuery(thread, infoClass, info, size, returned);
}

// The start of NtQueryInformationThread's basic information (class 0): the TEB, which Wine's server
// learns only once the new thread has reported to it.
struct ThreadBasics {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
};

// Whether a thread made suspended has finished its setup (the system knows its TEB) within 10 s:
// right after CreateThread it has not, under Wine.
bool setUpWithin10s(HANDLE thread) {
    for (int i = 0; i < 10000; i++) {
        ThreadBasics basics{};
        if (threadInformationQuery(thread, 0, &basics, sizeof basics, nullptr) == 0 && basics.teb) return true;
        Sleep(1);
    }
    return false;
}

// A thread made suspended and never resumed has finished its setup and waits: the wait does not
// wait for it, and ends at its first look, also where the system cannot tell a suspend count.
TEST(ThreadStartAccount, ThreadHeldSuspendedDoesNotHoldTheWait) {
    systemQuery = threadInformationQuery;
    struct Case { const char* system; QueryThreadFn query; const ThreadWalk& walk; };
    const Case cases[] = {
        {"with the suspend-count query", systemQuery, threadWalks[0]},
        {"without the suspend-count query", queryWithoutSuspendCount, threadWalks[0]},
        {"with the suspend-count query", systemQuery, threadWalks[1]},
        {"without the suspend-count query", queryWithoutSuspendCount, threadWalks[1]},
    };
    for (const Case& c : cases) {
        HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE held = CreateThread(nullptr, 0, waitOnEvent, stop, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(held, nullptr) << c.walk.name << ", " << c.system;
        ASSERT_TRUE(setUpWithin10s(held))
            << "the held thread never finished its setup, " << c.walk.name << ", " << c.system;
        threadInformationQuery = c.query;

        {
            WalkInPlace inPlace(c.walk);
            awaitStartingThreads();
        }

        threadInformationQuery = systemQuery;
        EXPECT_FALSE(threadStartAccount.waitTimedOut)
            << "the wait ended at its bound, " << c.walk.name << ", " << c.system;
        EXPECT_EQ(threadStartAccount.waitLooks.load(), 1u)
            << "the wait waited for a thread held suspended, " << c.walk.name << ", " << c.system;
        EXPECT_EQ(ResumeThread(held), 1u)
            << "the held thread's suspend count changed, " << c.walk.name << ", " << c.system;
        finish(stop, {held});
    }
}

// Once the exit's budget is spent, a thread kept in its start no longer holds the wait: the wait
// ends at its first look, at its bound.
TEST(ThreadStartAccount, SpentExitBudgetEndsTheWait) {
    ASSERT_TRUE(lockLoader && unlockLoader);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    threadStartAccount.waitLooks.store(0);
    HANDLE holder = CreateThread(nullptr, 0, holdLoaderLock, taken, 0, nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    HANDLE starting = CreateThread(nullptr, 0, waitOnEvent, stop, 0, nullptr);
    ASSERT_NE(starting, nullptr);
    startExitBudgetAgo(exitWaitBudgetMs);

    awaitStartingThreads();

    clearExitBudget();
    EXPECT_TRUE(threadStartAccount.waitTimedOut) << "the wait did not end at the spent budget";
    EXPECT_EQ(threadStartAccount.waitLooks.load(), 1u) << "the wait went on past the spent budget";
    finish(stop, {holder, starting});
    CloseHandle(taken);
}

}  // namespace
