// The wait at exit for threads still starting, and its account.
#pragma once

#include <atomic>
#include <cstdint>

// What the last wait did, and when the last thread of the process started (GetTickCount values).
struct ThreadStartAccount {
    std::atomic<uint32_t> threadsStarted;   // threads that have run their start (attach) so far
    std::atomic<uint32_t> lastStartTick;    // when the last of them did
    uint32_t waitBeganTick, waitEndedTick;  // the last wait's bounds
    std::atomic<uint32_t> waitLooks;        // how often it looked at the threads
    bool waitTimedOut;                      // it ended at its bound with a thread still starting
};
extern ThreadStartAccount threadStartAccount;

// The longest wait for the threads to start, in ms of clock time.
constexpr uint32_t threadStartWaitMs = 5000;

// NtQueryInformationThread, found before main (so that the wait needs no loader lock); a test may
// put a stand-in here.
using QueryThreadFn = long(__stdcall*)(void* thread, int infoClass, void* info, unsigned long size,
                                       unsigned long* returned);
extern QueryThreadFn threadInformationQuery;

// NtGetNextThread, the walk over this process's threads; none where the system has none (the
// wait then looks through a snapshot of all threads), and a test may put none or a stand-in here.
using NextThreadFn = long(__stdcall*)(void* process, void* thread, unsigned long access, unsigned long attributes,
                                      unsigned long flags, void** next);
extern NextThreadFn nextThreadQuery;

// Returns once no other thread of this process is still starting (at most threadStartWaitMs of
// clock time later, and never beyond the exit budget once that has started): under Wine a process
// that ends while a thread is in its first moments dies of SIGSEGV. Each thread's start wakes the
// wait.
void awaitStartingThreads();
