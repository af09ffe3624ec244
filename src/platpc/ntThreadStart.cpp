// The wait at exit until no thread of the process is still starting: Wine kills a process that ends meanwhile with SIGSEGV.
#include "platpc/ntThreadStart.h"

#include <windows.h>

#include <tlhelp32.h>

#include "platpc/ntExitWait.h"

namespace {

// The start of NtQueryInformationThread's basic information (class 0).
struct ThreadBasics {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
};

// The longest pause between two looks while a thread is still starting, in ms: a thread's start
// ends the pause sooner, but it reads as started only once it has run its first frame, a moment
// after.
constexpr uint32_t startLookMs = 10;

// NtQueryInformationThread, and the event each thread's start sets, on which the wait sleeps: both
// had before main, so that the wait needs no loader lock (a thread starting may hold it).
QueryThreadFn findQueryThread() {
    return reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
}
// NtGetNextThread (Vista on), which walks this process's threads alone: a snapshot of every
// thread of the system costs Wine milliseconds at each exit.
NextThreadFn findNextThread() {
    return reinterpret_cast<NextThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtGetNextThread")));
}
const HANDLE threadStartEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);

}  // namespace

ThreadStartAccount threadStartAccount = {};
QueryThreadFn threadInformationQuery = findQueryThread();
NextThreadFn nextThreadQuery = findNextThread();

// Runs on every new thread of the process at its start, before its start routine: counts it,
// notes the time and wakes a wait at exit.
static void NTAPI threadStarted(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) return;
    threadStartAccount.lastStartTick.store(GetTickCount());
    threadStartAccount.threadsStarted.fetch_add(1);
    if (HANDLE event = threadStartEvent) SetEvent(event);
}
// The C runtime runs every callback placed between its .CRT$XLA and .CRT$XLZ markers.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK threadStartCallback = threadStarted;

// The information classes of NtQueryInformationThread used here.
constexpr int threadBasicInformation = 0, threadSuspendCount = 35;

// The thread's suspend count: from the system where it can tell (Windows 8.1 on), else from
// suspending it once more, which answers the count it had, and resuming it at once.
static bool readSuspendCount(HANDLE thread, QueryThreadFn query, ULONG* count) {
    if (query(thread, threadSuspendCount, count, sizeof *count, nullptr) == 0) return true;
    DWORD previous = SuspendThread(thread);
    if (previous == static_cast<DWORD>(-1)) return false;
    ResumeThread(thread);
    *count = previous;
    return true;
}

// A live thread is starting until it has run code of its own. Wine's server learns a new thread's
// TEB only once the thread has reported to it, a moment after it was made: a thread without one is
// starting. After that the exception list, the TEB's first word, stays -1 until its first frame,
// but a thread held suspended there (made suspended and not resumed) has finished its setup and
// waits, as any blocked thread, for someone else: it is not starting, and waiting for it could
// only end at the bound. The word is read with ReadProcessMemory, since a thread that ends
// meanwhile frees its TEB. Where no suspend count can be read at all, it counts as 0.
static bool stillStarting(HANDLE thread, QueryThreadFn query) {
    ThreadBasics basics{};
    DWORD exceptionList = 0;
    ULONG suspendCount = 0;
    bool starting = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT &&
                    query(thread, threadBasicInformation, &basics, sizeof basics, nullptr) == 0 &&
                    (!basics.teb || (ReadProcessMemory(GetCurrentProcess(), basics.teb, &exceptionList,
                                                       sizeof exceptionList, nullptr) &&
                                     exceptionList == 0xFFFFFFFFu &&
                                     (!readSuspendCount(thread, query, &suspendCount) || suspendCount == 0)));
    return starting;
}

// The access a look at a thread needs.
constexpr ACCESS_MASK threadLookAccess = THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | SYNCHRONIZE;

// Whether the thread of that id (of this process) is still starting.
static bool threadIdStillStarting(DWORD threadId, QueryThreadFn query) {
    HANDLE thread = OpenThread(threadLookAccess, FALSE, threadId);
    if (!thread) return false;
    bool starting = stillStarting(thread, query);
    CloseHandle(thread);
    return starting;
}

// True while another thread of this process is still starting, by the system's snapshot of all
// threads (where this process's own threads cannot be walked).
static bool anyThreadStartingInSnapshot(QueryThreadFn query) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool starting = false;
    for (BOOL more = Thread32First(snapshot, &entry); more && !starting; more = Thread32Next(snapshot, &entry))
        starting = entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId() &&
                   threadIdStillStarting(entry.th32ThreadID, query);
    CloseHandle(snapshot);
    return starting;
}

// True while another thread of this process is still starting: each handle the walk answers is
// closed once the next one is had (the walk goes on from it).
static bool anyThreadStarting(QueryThreadFn query) {
    NextThreadFn next = nextThreadQuery;
    if (!next) return anyThreadStartingInSnapshot(query);
    DWORD self = GetCurrentThreadId();
    bool starting = false;
    HANDLE thread = nullptr, following = nullptr;
    while (!starting && next(GetCurrentProcess(), thread, threadLookAccess, 0, 0, &following) == 0) {
        if (thread) CloseHandle(thread);
        thread = following;
        starting = GetThreadId(thread) != self && stillStarting(thread, query);
    }
    if (thread) CloseHandle(thread);
    return starting;
}

// Looks at the threads until none is starting, sleeping between looks until a thread starts (or
// a few ms pass), for at most threadStartWaitMs by the clock and never beyond the exit budget.
void awaitStartingThreads() {
    QueryThreadFn query = threadInformationQuery;
    if (!query) return;
    ThreadStartAccount& account = threadStartAccount;
    account.waitBeganTick = GetTickCount();
    account.waitLooks.store(0);
    account.waitTimedOut = false;
    for (;;) {
        bool starting = anyThreadStarting(query);
        account.waitLooks.fetch_add(1);
        if (!starting) break;
        uint32_t left = exitWaitLeft(account.waitBeganTick, threadStartWaitMs);
        if (left == 0) {
            account.waitTimedOut = true;
            break;
        }
        if (threadStartEvent) WaitForSingleObject(threadStartEvent, left < startLookMs ? left : startLookMs);
        else Sleep(1);
    }
    account.waitEndedTick = GetTickCount();
}
