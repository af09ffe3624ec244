// Tests of the wait at exit for threads still starting: a thread not yet running holds it, threads that run do not.
#include <gtest/gtest.h>

#include <windows.h>

#include "platpc/ntThreadStart.h"

namespace {

// A thread that waits for an event.
DWORD WINAPI waitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// A thread that resumes a suspended one after 300 ms.
DWORD WINAPI resumeLater(void* thread) {
    Sleep(300);
    ResumeThread(static_cast<HANDLE>(thread));
    return 0;
}

// A thread made suspended has not started: the wait lasts until another thread lets it go (after
// 300 ms) and ends soon after; a thread that runs (blocked in a wait) holds nothing.
TEST(ThreadStart, WaitLastsUntilTheThreadRuns) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE running = CreateThread(nullptr, 0, waitOnEvent, release, 0, nullptr);
    ASSERT_NE(running, nullptr);
    Sleep(50);
    DWORD t0 = GetTickCount();
    awaitStartingThreads();
    EXPECT_LT(GetTickCount() - t0, 1000u) << "a running thread held the wait";

    HANDLE held = CreateThread(nullptr, 0, waitOnEvent, release, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(held, nullptr);
    HANDLE resumer = CreateThread(nullptr, 0, resumeLater, held, 0, nullptr);
    ASSERT_NE(resumer, nullptr);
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
}

}  // namespace
