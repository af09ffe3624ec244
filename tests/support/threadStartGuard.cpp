// Keeps every test process from exiting while one of its threads is still starting: Wine kills such a process with SIGSEGV.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>

namespace {

// The start of NtQueryInformationThread's basic information (class 0).
struct ThreadBasics {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
};
using QueryThreadFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// The longest wait at exit for the threads to start, in ms.
constexpr int startWaitMs = 5000;

// A thread that has run none of its own code still has the exception list, the first word of
// its TEB, at -1 (gtest's watcher threads are the usual case: made as a test begins).
bool stillStarting(DWORD threadId, QueryThreadFn query)
{
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, threadId);
    if (!thread) return false;
    bool starting = false;
    ThreadBasics basics{};
    if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT && query(thread, 0, &basics, sizeof basics, nullptr) == 0 &&
        basics.teb)
        starting = *static_cast<volatile DWORD*>(basics.teb) == 0xFFFFFFFFu;
    CloseHandle(thread);
    return starting;
}

// True while another thread of this process is still starting.
bool anyThreadStarting(QueryThreadFn query)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool starting = false;
    for (BOOL more = Thread32First(snapshot, &entry); more && !starting; more = Thread32Next(snapshot, &entry))
        starting = entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId() &&
                   stillStarting(entry.th32ThreadID, query);
    CloseHandle(snapshot);
    return starting;
}

// Runs at exit: waits (a millisecond at a time, for a bounded while) until no thread is starting.
void awaitStartingThreads()
{
    auto query = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    if (!query) return;
    for (int i = 0; i < startWaitMs && anyThreadStarting(query); i++) Sleep(1);
}

const int startGuardRegistered = atexit(awaitStartingThreads);

}  // namespace
