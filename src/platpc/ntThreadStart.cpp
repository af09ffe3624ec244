// The wait at exit until no thread of the process is still starting: Wine kills a process that ends meanwhile with SIGSEGV.
#include "platpc/ntThreadStart.h"

#include <windows.h>

#include <tlhelp32.h>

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

}  // namespace

// A live thread is starting until it has run code of its own. Wine's server learns a new thread's
// TEB only once the thread has reported to it, a moment after it was made: a thread without one is
// starting. After that the exception list, the TEB's first word, stays -1 until its first frame.
// The word is read with ReadProcessMemory, since a thread that ends meanwhile frees its TEB.
static bool stillStarting(DWORD threadId, QueryThreadFn query) {
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, threadId);
    if (!thread) return false;
    ThreadBasics basics{};
    DWORD exceptionList = 0;
    bool starting = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT &&
                    query(thread, 0, &basics, sizeof basics, nullptr) == 0 &&
                    (!basics.teb || (ReadProcessMemory(GetCurrentProcess(), basics.teb, &exceptionList,
                                                       sizeof exceptionList, nullptr) &&
                                     exceptionList == 0xFFFFFFFFu));
    CloseHandle(thread);
    return starting;
}

// True while another thread of this process is still starting.
static bool anyThreadStarting(QueryThreadFn query) {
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

// Polls a millisecond at a time, for a bounded while: nothing signals a thread's start.
void awaitStartingThreads() {
    auto query = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    if (!query) return;
    for (int i = 0; i < startWaitMs && anyThreadStarting(query); i++) Sleep(1);
}
