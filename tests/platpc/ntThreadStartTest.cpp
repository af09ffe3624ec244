// Tests of the wait at exit for threads still starting: a thread kept in its start holds it, threads that run do not.
#include <gtest/gtest.h>

#include <windows.h>

#include "platpc/ntThreadStart.h"

namespace {

// A thread that waits for an event.
DWORD WINAPI waitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// ntdll's loader lock, which a new thread takes in its start before its first frame.
using LockLoaderFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using UnlockLoaderFn = LONG(NTAPI*)(ULONG, ULONG_PTR);
const LockLoaderFn lockLoader = reinterpret_cast<LockLoaderFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
const UnlockLoaderFn unlockLoader = reinterpret_cast<UnlockLoaderFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock")));

// A thread that holds the loader lock from when it has taken it (it sets the event) for 300 ms.
DWORD WINAPI holdLoaderLockAWhile(void* taken) {
    ULONG_PTR cookie = 0;
    lockLoader(0, nullptr, &cookie);
    SetEvent(static_cast<HANDLE>(taken));
    Sleep(300);
    unlockLoader(0, cookie);
    return 0;
}

// A thread made while another holds the loader lock stays in its start: the wait lasts until the
// lock is let go (after 300 ms) and ends soon after; a thread that runs (blocked in a wait) holds
// nothing.
TEST(ThreadStart, WaitLastsUntilTheThreadRuns) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE running = CreateThread(nullptr, 0, waitOnEvent, release, 0, nullptr);
    ASSERT_NE(running, nullptr);
    Sleep(50);
    DWORD t0 = GetTickCount();
    awaitStartingThreads();
    EXPECT_LT(GetTickCount() - t0, 1000u) << "a running thread held the wait";

    ASSERT_TRUE(lockLoader && unlockLoader);
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE resumer = CreateThread(nullptr, 0, holdLoaderLockAWhile, taken, 0, nullptr);
    ASSERT_NE(resumer, nullptr);
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    HANDLE held = CreateThread(nullptr, 0, waitOnEvent, release, 0, nullptr);
    ASSERT_NE(held, nullptr);
    t0 = GetTickCount();
    awaitStartingThreads();
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 250u);
    EXPECT_LT(took, 4000u);
    EXPECT_EQ(WaitForSingleObject(resumer, 0), WAIT_OBJECT_0);

    SetEvent(release);
    for (HANDLE h : {running, held, resumer}) {
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
    }
    CloseHandle(release);
    CloseHandle(taken);
}

}  // namespace
