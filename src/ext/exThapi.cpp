// Threaded calls and foreign-thread callbacks: thread records, the per-thread tables, the thread loop, the call-out service, thread primitives.
#include "ext/exThapi.h"

#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMessage.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCallback.h"
#include "platpc/ntDiag.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stSend.h"
#include "tran/tPrimTable.h"

uint32_t engineThreadId = 0;
bool thapiSupported = false;
int32_t callbackDispatcherSlot = -1, callbackSelectorSlot = -1, callbackSelector3Slot = -1;
uint32_t maxThreads = 32, maxIdleThreads = 32;

// The two lists and the lock that guards them and every walk of them.
static ThreadInfo* activeThreads = nullptr;
static ThreadInfo* unattachedThreads = nullptr;
static CRITICAL_SECTION thapiLock;
static bool thapiInitialised = false;
// Counters: live and created and killed call threads, the processor count.
static uint32_t liveThreads = 0, createdThreads = 0, killedThreads = 0, processorCount = 0;
// The tables' capacity and the next NBAPI index to hand out.
static uint32_t tableCapacity = 0, nextThreadIndex = 0;
// Registry slots: the Semaphore table (NBAPITableIndex, the first of the per-thread tables), the
// Process table (weak), the contexts of calls whose thread called back (kept so their process can
// wait in them again), and the call-out process.
static int32_t NBAPITableIndex = -1, poopTableSlot = -1, callContextTableSlot = -1, callOutProcessSlot = -1;
// The engine thread's priority; call threads run one above it.
static int enginePriority = THREAD_PRIORITY_NORMAL;

// Failure elements of the thread primitives.
constexpr int32_t failNoSlot = 0, failNoRoom = 1, failBadArgument = 3, failThread = 11;
// The engine's ErrorFlags for a fatal table allocation.
constexpr ErrorFlags thapiTableFailureFlags = 0x10F406;
// The size of a callback transfer block's header; the answer lies from here.
constexpr uint32_t transferAnswerAt = 32;
// How long (in spins of about a millisecond) a forced kill waits for a thread told to end inside
// a callback to leave its C function before the OS terminates it.
constexpr uint32_t dyingSpinLimit = 2000;

// ---------------------------------------------------------------------------------------------
// Reports and small helpers
// ---------------------------------------------------------------------------------------------

// An OS failure of the thread machinery: reported with the OS error and the C runtime's text,
// then the engine carries on.
static void thapiReport(const char* operation, const char* file, int line) {
    DWORD error = GetLastError();
    const char* text = error < 100 ? std::strerror(static_cast<int>(error)) : nullptr;
    char message[300];
    std::snprintf(message, sizeof message, "THAPI: %s (%ld:%s) (%s %ld)\n", operation, static_cast<long>(error),
                  text ? text : "unknown", file, static_cast<long>(line));
    reportError(message, severityError | causePlatform, file, line);
}
#define THAPI_REPORT(op) thapiReport((op), __FILE__, __LINE__)

// A registered slot's object, or 0 while unregistered.
static oop slotObject(int32_t slot) { return slot < 0 ? 0 : sysOop(static_cast<uint32_t>(slot)); }
oop callbackDispatcher() { return slotObject(callbackDispatcherSlot); }
oop callbackSelector() { return slotObject(callbackSelectorSlot); }
oop callbackSelector3() { return slotObject(callbackSelector3Slot); }

// True for an object with at least n pointer slots.
static bool hasSlots(oop x, uint32_t n) {
    return isObjectRef(x) && x != 0 && x != nilOop() && hasPtrs(hdr(x)) && hdr(x)->dataPtr != 0 &&
           objDataSize(hdr(x)) / 4 >= n;
}
static bool isProcessObject(oop x) { return hasSlots(x, 4); }
static bool isSemaphoreObject(oop x) { return hasSlots(x, 3); }
static oop at(oop x, uint32_t i) { return objBody(hdr(x))[i]; }

// The named fields of the Process table's class, ahead of its per-thread slots.
static uint32_t processTableFixed() {
    oop cls = sysOop(weakArrayClassOopX);
    return isObjectRef(cls) && cls != nilOop() ? classNamedCount(cls) : 0;
}

// The Semaphore table, the (weak) Process table and the table of calling contexts, slot i for
// thread index i.
static oop soopTable() { return sysOop(static_cast<uint32_t>(NBAPITableIndex)); }
static oop poopTable() { return sysOop(static_cast<uint32_t>(poopTableSlot)); }
static oop callContextTable() { return sysOop(static_cast<uint32_t>(callContextTableSlot)); }

// A thread's slot in the Semaphore and Process tables, and in the table of calling contexts.
static oop semaphoreSlotOf(ThreadInfo* t) { return at(soopTable(), t->index); }
static oop processSlotOf(ThreadInfo* t) { return at(poopTable(), processTableFixed() + t->index); }
static void setSemaphoreSlot(ThreadInfo* t, oop v) { storeOop(hdr(soopTable()), t->index, v); }
static void setProcessSlot(ThreadInfo* t, oop v) { storeOop(hdr(poopTable()), processTableFixed() + t->index, v); }
static void setCallContextSlot(ThreadInfo* t, oop v) { storeOop(hdr(callContextTable()), t->index, v); }
static oop callContextOf(ThreadInfo* t) { return at(callContextTable(), t->index); }

oop threadSemaphore(ThreadInfo* t) {
    oop s = semaphoreSlotOf(t);
    return isSemaphoreObject(s) ? s : 0;
}

// A Semaphore emptied of waiters and signals.
static void resetSemaphore(oop s) {
    if (!isSemaphoreObject(s)) return;
    storeOop(hdr(s), firstLinkX, nilOop());
    storeOop(hdr(s), lastLinkX, nilOop());
    storeOop(hdr(s), excessSignalsX, makeSmallInteger(0));
}

// The registered call-out process, or 0.
static oop callOutProcess() {
    oop p = slotObject(callOutProcessSlot);
    return p && isProcessObject(p) ? p : 0;
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

// A new OldSpace Array of n SmallInteger 0 slots after fixed nil ones; weak when asked.
static ObjectHeader* newTable(uint32_t fixed, uint32_t n, bool weak) {
    oop cls = sysOop(weak ? weakArrayClassOopX : arrayClassOopX);
    ObjectHeader* h = allocOld(cls, 4 * (fixed + n), weak ? flagsWeak : flagsPointers, makeSmallInteger(0), 0);
    if (!h) return nullptr;
    for (uint32_t i = 0; i < fixed; i++) objBody(h)[i] = nilOop();
    return h;
}

// The tables (and the calling contexts) grow to hold index; false when they cannot.
static bool growTables(uint32_t index) {
    uint32_t want = tableCapacity + maxThreads;
    if (want <= index) want = index + 1;
    uint32_t fixed = processTableFixed();
    ObjectHeader* s = newTable(0, want, false);
    ObjectHeader* p = s ? newTable(fixed, want, true) : nullptr;
    ObjectHeader* h = p ? newTable(0, want, false) : nullptr;
    if (!h) return false;
    oop olds = soopTable(), oldp = poopTable(), oldh = callContextTable();
    for (uint32_t i = 0; i < tableCapacity; i++) {
        storeOop(s, i, at(olds, i));
        storeOop(p, fixed + i, at(oldp, fixed + i));
        storeOop(h, i, at(oldh, i));
    }
    sysOopAtPut(oopOf(s), static_cast<uint32_t>(NBAPITableIndex));
    sysOopAtPut(oopOf(p), static_cast<uint32_t>(poopTableSlot));
    sysOopAtPut(oopOf(h), static_cast<uint32_t>(callContextTableSlot));
    tableCapacity = want;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Thread records
// ---------------------------------------------------------------------------------------------

static unsigned __stdcall threadStart(void* argument);

// Unlinks a record from a list; nothing happens when it is not on it.
static void unlinkFrom(ThreadInfo** list, ThreadInfo* t) {
    for (ThreadInfo** p = list; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            t->next = nullptr;
            return;
        }
}

// A record back on the unattached list: no thread, no semaphore, no chain, the engine's id.
static void retire(ThreadInfo* t) {
    unlinkFrom(&activeThreads, t);
    if (t->semaphore) CloseHandle(t->semaphore);
    t->semaphore = nullptr;
    t->thread = nullptr;
    std::free(t->chain);
    t->chain = nullptr;
    t->threadId = engineThreadId;
    t->kind = threadKindFreelance;
    t->callOutCount = 0;
    t->state = threadQuiescent;
    t->next = unattachedThreads;
    unattachedThreads = t;
}

// Called with the lock held: a record of the kind with its OS semaphore (and, unless foreign, its
// running thread): 0 and *out, or an error code.
static int32_t getCallThread(uint8_t kind, ThreadInfo** out) {
    bool foreign = kind & threadKindForeign;
    if (!foreign && liveThreads >= maxThreads) return thapiLimit;
    ThreadInfo* t = unattachedThreads;
    if (t) {
        unattachedThreads = t->next;
    } else {
        t = static_cast<ThreadInfo*>(std::calloc(1, sizeof(ThreadInfo)));
        if (!t) return thapiNoMemory;
        t->index = nextThreadIndex++;
    }
    // A record kept from a request the tables could not serve still holds an index beyond them.
    if (t->index >= tableCapacity && (foreign || !growTables(t->index))) {
        t->next = unattachedThreads;
        unattachedThreads = t;
        return thapiNoTables;
    }
    t->next = nullptr;
    t->semaphore = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    if (!t->semaphore) {
        THAPI_REPORT("CreateSemaphore");
        t->next = unattachedThreads;
        unattachedThreads = t;
        return thapiNoSemaphore;
    }
    t->started = 0;
    t->waiting = 0;
    t->state = threadNascent;
    t->chain = nullptr;
    t->callOutCount = 0;
    t->kind = kind;
    t->result = 0;
    if (!foreign) {
        unsigned id = 0;
        uintptr_t h = _beginthreadex(nullptr, 0, threadStart, t, 0, &id);
        int32_t error = 0;
        if (!h) {
            THAPI_REPORT("_beginthreadex");
            error = thapiLimit;
        } else if (!SetThreadPriority(reinterpret_cast<HANDLE>(h), enginePriority + 1)) {
            THAPI_REPORT("SetThreadPriority");
            TerminateThread(reinterpret_cast<HANDLE>(h), 0);
            CloseHandle(reinterpret_cast<HANDLE>(h));
            error = thapiNoSemaphore;
        }
        if (error) {
            CloseHandle(t->semaphore);
            t->semaphore = nullptr;
            t->next = unattachedThreads;
            unattachedThreads = t;
            return error;
        }
        t->thread = reinterpret_cast<void*>(h);
        t->threadId = id;
        liveThreads++;
        createdThreads++;
    }
    t->next = activeThreads;
    activeThreads = t;
    if (!foreign)
        while (!t->started) Sleep(0);
    *out = t;
    return 0;
}

// True for a callback's transfer block (word 2 names its callback block; a call record's is 0).
static bool isTransferBlock(const uint32_t* record) { return record && record[2] != 0; }

// A call record pushed in front of a transfer block is dropped once its call is done.
static void popNestedRecord(ThreadInfo* t) {
    uint32_t* head = t->chain;
    uint32_t* next = head ? reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(head[1])) : nullptr;
    if (head && !isTransferBlock(head) && isTransferBlock(next)) {
        t->chain = next;
        std::free(head);
    }
}

int32_t attachCallThread(oop process, uint32_t bytes, ThreadInfo** out) {
    if (!thapiInitialised) return thapiUnsupported;
    EnterCriticalSection(&thapiLock);
    ThreadInfo* t = nullptr;
    ThreadInfo* idle = nullptr;
    for (ThreadInfo* p = activeThreads; p; p = p->next) {
        oop bound = processSlotOf(p);
        if (bound == process) {
            t = p;
            break;
        }
        // A free slot holds 0; a tied process that died leaves nil.
        if (!idle && !(p->kind & threadKindForeign) && p->state != threadDying && p->state != threadDead &&
            (bound == makeSmallInteger(0) || bound == nilOop()))
            idle = p;
    }
    if (!t && idle) {
        t = idle;
        t->kind = threadKindFreelance;
    }
    if (!t) {
        int32_t error = getCallThread(threadKindFreelance, &t);
        if (error) {
            LeaveCriticalSection(&thapiLock);
            return error;
        }
    }
    setProcessSlot(t, process);
    LeaveCriticalSection(&thapiLock);
    oop s = semaphoreSlotOf(t);
    if (isSemaphoreObject(s)) {
        resetSemaphore(s);
    } else {
        ObjectHeader* h = instantiateClass(sysOop(semaphoreClassOopX));
        if (!h) return thapiNoMemory;
        resetSemaphore(oopOf(h));
        setSemaphoreSlot(t, oopOf(h));
    }
    if (bytes && isTransferBlock(t->chain)) {
        // Inside a callback the head is the callback's transfer block, which its thread still
        // needs: the call gets a record of its own in front of it.
        uint32_t size = (bytes + 127) & ~127u;
        uint32_t* record = static_cast<uint32_t*>(std::calloc(1, size));
        if (!record) return thapiNoMemory;
        record[0] = size;
        record[1] = addressOf(t->chain);
        t->chain = record;
    } else if (bytes && (!t->chain || t->chain[0] < bytes)) {
        uint32_t size = (bytes + 127) & ~127u;
        bool fresh = t->chain == nullptr;
        void* p = std::realloc(t->chain, size);
        if (!p) return thapiNoMemory;
        t->chain = static_cast<uint32_t*>(p);
        t->chain[0] = size;
        if (fresh) t->chain[1] = 0;
        t->chain[2] = 0;
    }
    *out = t;
    return 0;
}

void wakeCallThread(ThreadInfo* t) {
    t->state = threadCalling;
    if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
}

void releaseThreadProcess(ThreadInfo* t) {
    if (t->callOutCount != 0 || (t->kind & threadKindTied)) return;
    oop p = processSlotOf(t);
    if (isProcessObject(p)) storeOop(hdr(p), myListX, nilOop());
    setProcessSlot(t, makeSmallInteger(0));
    resetSemaphore(semaphoreSlotOf(t));
}

// Asks a waiting thread to end and waits until it has; with force a thread that does not come
// to its wait, or that is told to end inside a callback and stays in its C function, is
// terminated. Called without the lock: a thread told to end inside a callback goes back into
// its C function, which may call back again and so take the lock. 1 when the thread is gone.
static int killCallThread(ThreadInfo* t, bool force) {
    for (int i = 0; !t->waiting && i < (force ? 11 : 3); i++) Sleep(0);
    if (t->waiting) {
        t->state = threadDying;
        if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
        for (uint32_t spins = 0; t->state != threadDead; spins++) {
            if (force && spins >= dyingSpinLimit) {
                if (!TerminateThread(t->thread, 0) || !CloseHandle(t->thread)) THAPI_REPORT("ReallyKillOtherThread");
                break;
            }
            Sleep(spins < 16 ? 0 : 1);
        }
    } else if (!force) {
        return 0;
    } else {
        if (!TerminateThread(t->thread, 0) || !CloseHandle(t->thread)) THAPI_REPORT("ReallyKillOtherThread");
    }
    liveThreads--;
    killedThreads++;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The thread loop
// ---------------------------------------------------------------------------------------------

void callThreadLoop(ThreadInfo* t, uint8_t firstState) {
    if (!t->started) t->started = 1;
    t->state = firstState;
    if (firstState != threadQuiescent) signalInterruptAndWake(callOutDoneInterrupt, 0, 0);
    for (;;) {
        t->waiting = 1;
        DWORD r = WaitForSingleObject(t->semaphore, 50);
        if (r == WAIT_TIMEOUT) {
            // A result or callback not yet served asks again: an interrupt request may be lost.
            if (t->state == threadReturning || t->state == threadCallingBack)
                signalInterruptAndWake(callOutDoneInterrupt, 0, 1);
            continue;
        }
        if (r == WAIT_ABANDONED) continue;
        if (r != WAIT_OBJECT_0) {
            THAPI_REPORT("WaitForSingleObject");
            continue;
        }
        t->waiting = 0;
        switch (t->state) {
        case threadCalling:
            t->callOutCount = t->callOutCount + 1;
            executeCallRecord(t);
            if (t->state == threadDying) return;   // told to end inside a callback of the call
            t->state = threadReturning;
            signalInterruptAndWake(callOutDoneInterrupt, 0, 0);
            break;
        case threadReturning: t->state = threadQuiescent; break;
        case threadReturningBack: return;
        case threadDying: return;
        default: break;
        }
    }
}

// The end of a call thread: its handle closed and the record marked dead.
static void closeCallThread(ThreadInfo* t) {
    if (t->thread && !CloseHandle(t->thread)) THAPI_REPORT("CloseHandle");
    t->state = threadDead;
}

// The exception frame of a call thread, with the record it serves.
struct CallThreadFrame {
    EngineExceptionFrame link;
    ThreadInfo* thread;
};

// An exception that no inner handler took on a call thread: one raised while the thread is told
// to end ends the thread as its loop would; any other goes on to the engine's filter and the
// system's handling.
extern "C" EXCEPTION_DISPOSITION __cdecl callThreadFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                                void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    ThreadInfo* t = static_cast<CallThreadFrame*>(frame)->thread;
    if (t->state == threadDying) {
        closeCallThread(t);
        _endthreadex(0);
    }
    EXCEPTION_POINTERS pointers{record, context};
    if (engineExceptionFilter(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return ExceptionContinueExecution;
    return ExceptionContinueSearch;
}

// A call thread: its loop, under its exception frame, until it is told to die.
static unsigned __stdcall threadStart(void* argument) {
    ThreadInfo* t = static_cast<ThreadInfo*>(argument);
    CallThreadFrame frame;
    frame.thread = t;
    linkExceptionFrame(&frame.link, reinterpret_cast<void*>(callThreadFrameHandler));
    callThreadLoop(t, threadQuiescent);
    unlinkEngineExceptionFrame(&frame.link);
    closeCallThread(t);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Foreign callbacks
// ---------------------------------------------------------------------------------------------

// The record of the calling thread, made (foreign) when it has none; 0 when none can be had.
static ThreadInfo* recordOfCallingThread() {
    uint32_t id = GetCurrentThreadId();
    for (ThreadInfo* t = activeThreads; t; t = t->next)
        if (t->threadId == id) return t;
    ThreadInfo* t = nullptr;
    if (getCallThread(threadKindForeign, &t)) return nullptr;
    t->threadId = id;
    return t;
}

// On the calling thread: pushes the transfer block, marks the thread CallingBack and waits in
// the thread loop until the engine answers; 1, or 0 when the callback could not run.
static int foreignCallback(uint32_t block, uint32_t* transfer, uint32_t sp) {
    EnterCriticalSection(&thapiLock);
    ThreadInfo* t = recordOfCallingThread();
    if (!t) {
        LeaveCriticalSection(&thapiLock);
        return 0;
    }
    if (t->state == threadDying) {   // its process ended: no more callbacks, back out of the call
        LeaveCriticalSection(&thapiLock);
        return 0;
    }
    if ((t->kind & threadKindForeign) && t->callOutCount == 0) t->callOutCount = 1;
    transfer[1] = addressOf(t->chain);
    transfer[2] = block;
    t->chain = transfer;
    t->callbackBlock = block;
    t->result = sp;
    LeaveCriticalSection(&thapiLock);
    callThreadLoop(t, threadCallingBack);
    t->chain = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(transfer[1]));
    // Told to end while it waited: the C function gets no answer and the thread ends once the
    // function returns.
    if (t->state == threadDying) return 0;
    int answered = t->result != 0xFFFFFFFFu;
    if ((t->kind & threadKindForeign) && !(t->kind & threadKindTied) && t->callOutCount < 2) {
        EnterCriticalSection(&thapiLock);
        retire(t);
        LeaveCriticalSection(&thapiLock);
    } else {
        t->state = threadCalling;
    }
    return answered;
}

int foreignCallbackAnswer(uint32_t block, uint32_t sp, CallbackAnswer* out) {
    if (!thapiInitialised) return 0;
    const CallbackBlock* b = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(block));
    uint32_t room = b->argumentBytes > b->resultSize ? b->argumentBytes : b->resultSize;
    uint32_t size = (room + 167) & ~127u;
    uint32_t* transfer = static_cast<uint32_t*>(std::calloc(1, size));
    if (!transfer) return 0;
    transfer[0] = size;
    int ok = foreignCallback(block, transfer, sp);
    if (ok) std::memcpy(out, reinterpret_cast<uint8_t*>(transfer) + transferAnswerAt, sizeof(CallbackAnswer));
    std::free(transfer);
    return ok;
}

// The pair (block address as an Integer, argument bytes) of the thread's callback; false when the
// Integer cannot be made.
static bool callbackArgsObject(ThreadInfo* t, oop* pair) {
    const CallbackBlock* b = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(t->callbackBlock));
    uint32_t resultPointer = 0;
    uint32_t args = callbackArgumentStart(b, t->result, &resultPointer);
    pair[0] = unsigned64ToOop(t->callbackBlock, 0);
    if (!pair[0]) return false;
    pair[1] = copyCallbackArgs(b, args);
    return true;
}

// Writes a Smalltalk answer as the C answer into the thread's head transfer block.
static void callbackStoreResult(ThreadInfo* t, oop answer) {
    const CallbackBlock* b = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(t->callbackBlock));
    uint32_t resultPointer = 0;
    callbackArgumentStart(b, t->result, &resultPointer);
    CallbackAnswer a = {};
    callbackResultFromObject(b, answer, resultPointer, &a);
    std::memcpy(reinterpret_cast<uint8_t*>(t->chain) + transferAnswerAt, &a, sizeof a);
}

ThreadInfo* findThreadForProcess(oop process) {
    if (!thapiInitialised) return nullptr;
    ThreadInfo* found = nullptr;
    EnterCriticalSection(&thapiLock);
    for (ThreadInfo* t = activeThreads; t && !found; t = t->next)
        if (processSlotOf(t) == process) found = t;
    LeaveCriticalSection(&thapiLock);
    return found;
}

// The answer goes to the thread; a thread that goes back into its call leaves the process to
// wait again for that call's result (primitive 1051 makes it wait).
static void answerForeignCall(ThreadInfo* t, oop answer) {
    callbackStoreResult(t, answer);
    bool outermostForeign = (t->kind & threadKindForeign) && !(t->kind & threadKindTied) && t->callOutCount < 2;
    oop s = semaphoreSlotOf(t);
    if (outermostForeign) {
        // The Semaphore is the call-out process's own: the record, retired by its thread next,
        // keeps no hold on it.
        setProcessSlot(t, makeSmallInteger(0));
        setSemaphoreSlot(t, makeSmallInteger(0));
        if (isSemaphoreObject(s)) signalSemaphore(s);
    }
    t->state = threadReturningBack;
    if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
}

// ---------------------------------------------------------------------------------------------
// The engine's service
// ---------------------------------------------------------------------------------------------

// True when process p waits on Semaphore s and nothing else does.
static bool waitsAlone(oop p, oop s) {
    return at(s, firstLinkX) == p && at(s, lastLinkX) == p && at(p, myListX) == s;
}

// A completed call: the result (or failure) replaces the holder on top of the waiting process's
// context and the process is woken; answers whether the record was served.
static void serveReturning(ThreadInfo* t) {
    oop p = processSlotOf(t), s = semaphoreSlotOf(t);
    bool present = isProcessObject(p) && isSemaphoreObject(s);
    oop context = present ? at(p, suspendedCtxX) : 0;
    if (present && isObjectRef(context) && context != nilOop()) {
        if (!waitsAlone(p, s)) return;   // not yet waiting on it alone: a later service
        ErrorRecord failure = {0, 0, 0};
        oop result = callResultToObject(t, &failure, contextStackTop(context));
        popNestedRecord(t);
        signalSemaphore(s);
        context = at(p, suspendedCtxX);
        if (result) contextSetStackTop(context, result, 0);
        else contextSetStackTop(context, failureFromErrorRecord(&failure), 1);
        t->state = threadQuiescent;
        t->callOutCount = t->callOutCount - 1;
        if (static_cast<int32_t>(t->callOutCount) < 1 && !(t->kind & threadKindTied)) setProcessSlot(t, makeSmallInteger(0));
        return;
    }
    if (present && p == activeProcess()) return;   // it has not begun to wait yet
    popNestedRecord(t);
    t->callOutCount = t->callOutCount - 1;
    if (t->kind == threadKindFreelance && static_cast<int32_t>(t->callOutCount) < 1) {
        t->state = threadQuiescent;
        setProcessSlot(t, makeSmallInteger(0));
        resetSemaphore(s);
    } else {
        t->result = 0xFFFFFFFFu;
        t->state = threadReturningBack;
        if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
    }
}

// A callback waiting on its thread: run in the process bound to the thread (the call-out process
// for a foreign thread's outermost callback); answers true when it must be raised again.
static bool serveCallingBack(ThreadInfo* t) {
    bool tookCallOut = false;
    if ((t->kind & threadKindForeign) && t->callOutCount < 2) {
        oop co = callOutProcess();
        if (!t->started || !co) return false;   // left for later: the thread loop asks again
        oop list = at(co, myListX);
        if (!isSemaphoreObject(list)) return false;
        setProcessSlot(t, co);
        setSemaphoreSlot(t, list);
        tookCallOut = true;
    }
    oop p = processSlotOf(t), s = semaphoreSlotOf(t);
    oop dispatcher = callbackDispatcher(), selector = callbackSelector3();
    oop pair[2];
    bool ready = isProcessObject(p) && isSemaphoreObject(s) && waitsAlone(p, s) &&
                 isObjectRef(at(p, suspendedCtxX)) && at(p, suspendedCtxX) != nilOop() && dispatcher && selector &&
                 selector != nilOop();
    if (ready && callbackArgsObject(t, pair)) {
        oop context = at(p, suspendedCtxX);
        setCallContextSlot(t, context);
        resumeContext(context);
        oop args[3] = {pair[0], pair[1], p};
        oop sent = sendFromNativeWithContext(dispatcher, selector, args, 3);
        if (sent) {
            storeOop(hdr(p), suspendedCtxX, sent);
            if (tookCallOut) sysOopAtPut(nilOop(), static_cast<uint32_t>(callOutProcessSlot));
            signalSemaphore(s);
            t->state = threadQuiescent;
            return false;
        }
    }
    if (tookCallOut) {
        setProcessSlot(t, makeSmallInteger(0));
        setSemaphoreSlot(t, makeSmallInteger(0));
    }
    t->result = 0xFFFFFFFFu;
    t->state = threadReturningBack;
    if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
    return (t->kind & threadKindForeign) != 0;
}

void thapiService() {
    if (!thapiInitialised) return;
    Stack* remembered = currentStack;
    bool again = false;
    uint32_t threads = 0, idle = 0;
    EnterCriticalSection(&thapiLock);
    for (ThreadInfo* t = activeThreads; t; t = t->next) {
        if (t->state == threadReturning) serveReturning(t);
        else if (t->state == threadCallingBack && serveCallingBack(t)) again = true;
        if (!(t->kind & threadKindForeign)) {
            threads++;
            if (t->kind == threadKindFreelance && t->state == threadQuiescent && static_cast<int32_t>(t->callOutCount) < 1)
                idle++;
        }
    }
    LeaveCriticalSection(&thapiLock);
    while (idle > 0 && threads > maxIdleThreads) {
        Sleep(0);
        EnterCriticalSection(&thapiLock);
        ThreadInfo* victim = nullptr;
        for (ThreadInfo* t = activeThreads; t && !victim; t = t->next)
            if (t->kind == threadKindFreelance && t->state == threadQuiescent &&
                static_cast<int32_t>(t->callOutCount) < 1 && processSlotOf(t) == makeSmallInteger(0))
                victim = t;
        LeaveCriticalSection(&thapiLock);
        if (!victim) break;
        if (killCallThread(victim, false)) {
            EnterCriticalSection(&thapiLock);
            retire(victim);
            LeaveCriticalSection(&thapiLock);
        }
        idle--;
        threads--;
    }
    if (again) signalInterrupt(callOutDoneInterrupt);
    if (!remembered) {
        currentStack = nullptr;
    } else if (remembered != currentStack || inUseStacks.next != stackAddress(remembered)) {
        makeStackPageCurrent(remembered);
    }
}

void thapiProcessTerminated(oop process) {
    if (!thapiInitialised) return;
    EnterCriticalSection(&thapiLock);
    ThreadInfo* t = nullptr;
    for (ThreadInfo* p = activeThreads; p && !t; p = p->next)
        if (processSlotOf(p) == process) t = p;
    bool kill = false;
    if (t) {
        setProcessSlot(t, makeSmallInteger(0));
        resetSemaphore(semaphoreSlotOf(t));
        bool foreign = t->kind & threadKindForeign;
        if (!foreign && t->state == threadQuiescent && static_cast<int32_t>(t->callOutCount) < 1) {
            t->kind = threadKindFreelance;
            t = nullptr;
        } else if (foreign) {
            // It waits inside its callback: refused, it leaves its loop and retires itself (its
            // record and semaphore are still in use until then). The Semaphore is the process's own.
            setSemaphoreSlot(t, makeSmallInteger(0));
            t->result = 0xFFFFFFFFu;
            t->state = threadReturningBack;
            if (!ReleaseSemaphore(t->semaphore, 1, nullptr)) THAPI_REPORT("ReleaseSemaphore");
            t = nullptr;
        } else {
            kill = true;
        }
    }
    LeaveCriticalSection(&thapiLock);
    if (!kill) return;
    // The wait for the thread's end runs without the lock, which the thread may need on its way out.
    killCallThread(t, true);
    EnterCriticalSection(&thapiLock);
    retire(t);
    LeaveCriticalSection(&thapiLock);
}

bool isProcessTied(oop process) {
    ThreadInfo* t = findThreadForProcess(process);
    return t && (t->kind & threadKindTied);
}

int32_t tieProcess(oop process) {
    if (isProcessTied(process)) return 0;
    ThreadInfo* t = nullptr;
    int32_t error = attachCallThread(process, 0, &t);
    if (!error) t->kind |= threadKindTied;
    return error;
}

int32_t untieProcess(oop process) {
    ThreadInfo* t = findThreadForProcess(process);
    if (!t || !(t->kind & threadKindTied)) return thapiNotTied;
    t->kind &= static_cast<uint8_t>(~threadKindTied);
    return 0;
}

int32_t rewaitThreadedCall() {
    ThreadInfo* t = findThreadForProcess(activeProcess());
    if (!t) return thapiNoThread;
    oop s = semaphoreSlotOf(t);
    if (!isSemaphoreObject(s)) return thapiNoSemaphore;
    signalInterrupt(callOutDoneInterrupt);
    oop call = callContextOf(t);
    waitOnSemaphoreFromC(s, isObjectRef(call) && call != nilOop() ? contextStackTop(call) : nilOop());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// Every slot of the three tables and the registry slots, or the fatal reports.
void initThapi() {
    engineThreadId = GetCurrentThreadId();
    thapiSupported = platThapiSupported() != 0;
    ObjectHeader* s = newTable(0, maxThreads, false);
    ObjectHeader* p = s ? newTable(processTableFixed(), maxThreads, true) : nullptr;
    ObjectHeader* h = p ? newTable(0, maxThreads, false) : nullptr;
    if (!h) REPORT_ERROR("Coudn't allocate NBAPI oopTables", thapiTableFailureFlags);
    NBAPITableIndex = allocSysOopSlot();
    poopTableSlot = NBAPITableIndex < 0 ? -1 : allocSysOopSlot();
    callContextTableSlot = poopTableSlot < 0 ? -1 : allocSysOopSlot();
    if (callContextTableSlot < 0) REPORT_ERROR("Couldn't allocate NBAPI sysOop slots", thapiTableFailureFlags);
    sysOopAtPut(oopOf(s), static_cast<uint32_t>(NBAPITableIndex));
    sysOopAtPut(oopOf(p), static_cast<uint32_t>(poopTableSlot));
    sysOopAtPut(oopOf(h), static_cast<uint32_t>(callContextTableSlot));
    tableCapacity = maxThreads;
    interruptServiceRoutines[callOutDoneInterrupt] = thapiService;
    processLinks.thapiProcessTerminated = thapiProcessTerminated;
    if (!thapiSupported) return;
    InitializeCriticalSection(&thapiLock);
    enginePriority = GetThreadPriority(GetCurrentThread());
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    processorCount = info.dwNumberOfProcessors;
    thapiInitialised = true;
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

extern "C" {

// Four slots on first use (all or none); an Array names both selectors, anything else is the
// two-argument selector.
uint32_t primRegisterCallbackDispatcher(oop receiver, oop selectors, oop semaphore) {
    constexpr uint32_t argCount = 2;
    if (!isObjectRef(semaphore) || semaphore == 0 || !classInheritsFrom(classOf(semaphore), sysOop(semaphoreClassOopX)))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    bool isArray = isObjectRef(selectors) && selectors != 0 && selectors != nilOop() &&
                   classInheritsFrom(classOf(selectors), sysOop(arrayClassOopX));
    if (isArray && (!hasPtrs(hdr(selectors)) || objDataSize(hdr(selectors)) != 8))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    if (callbackDispatcherSlot < 0) {
        int32_t slots[4];
        for (int i = 0; i < 4; i++) {
            slots[i] = allocSysOopSlot();
            if (slots[i] < 0) {
                for (int j = 0; j < i; j++) releaseSysOopSlot(static_cast<uint32_t>(slots[j]));
                return primitiveFailed(failureCode(failNoRoom), argCount);
            }
        }
        callbackDispatcherSlot = slots[0];
        callbackSelectorSlot = slots[1];
        callbackSelector3Slot = slots[2];
        inputPollSemaphoreIndex = slots[3];
    }
    oop two = isArray ? objBody(hdr(selectors))[0] : selectors;
    oop three = isArray ? objBody(hdr(selectors))[1] : nilOop();
    sysOopAtPut(receiver, static_cast<uint32_t>(callbackDispatcherSlot));
    sysOopAtPut(two, static_cast<uint32_t>(callbackSelectorSlot));
    sysOopAtPut(three, static_cast<uint32_t>(callbackSelector3Slot));
    sysOopAtPut(semaphore, static_cast<uint32_t>(inputPollSemaphoreIndex));
    return receiver;
}

// 1051: the answer of a callback goes to the thread serving the Process. When the process is the
// one running and its thread goes back into the call that called back, the process drops the
// dispatcher's activations and waits again in that call's primitive (at its restart point, the
// holder on top), whose answer the call's result becomes.
static uint32_t primAnswerCallback(oop receiver, oop answer, oop process) {
    ThreadInfo* t = findThreadForProcess(process);
    if (!t || t->state == threadReturningBack)
        return primitiveFailed(makeFailureObject(failureCode(failThread), makeSmallInteger(-15)), 2);
    bool outermostForeign = (t->kind & threadKindForeign) && !(t->kind & threadKindTied) && t->callOutCount < 2;
    answerForeignCall(t, answer);
    oop s = semaphoreSlotOf(t), call = callContextOf(t);
    if (!outermostForeign && process == activeProcess() && isSemaphoreObject(s) && isObjectRef(call) &&
        call != nilOop() && hasPtrs(hdr(call))) {
        setCallContextSlot(t, nilOop());
        resumeContext(call);
        appendToList(s, process);
        transferToNextProcess(0);
    }
    return receiver;
}

// 1052: the registered call-out process, or nil.
static uint32_t primCallOutProcess(oop) {
    oop p = slotObject(callOutProcessSlot);
    return p ? p : nilOop();
}

// 1053: a new call-out process; the previous one is answered (nil the first time).
static uint32_t primRegisterCallOutProcess(oop, oop process) {
    if (callOutProcessSlot < 0) {
        callOutProcessSlot = allocSysOopSlot();
        if (callOutProcessSlot < 0) return primitiveFailed(failureCode(failNoSlot), 1);
    }
    oop previous = sysOop(static_cast<uint32_t>(callOutProcessSlot));
    sysOopAtPut(process, static_cast<uint32_t>(callOutProcessSlot));
    signalInterrupt(callOutDoneInterrupt);
    return previous;
}

// True for an instance of the class of Processes: the active process's class, a subclass of it, or
// a superclass of it that still has every field of a Process.
static bool isProcessInstance(oop x) {
    oop active = activeProcess();
    if (!isProcessObject(x) || !isProcessObject(active)) return false;
    oop cls = classOf(x), processClass = classOf(active);
    return classInheritsFrom(cls, processClass) ||
           (classInheritsFrom(processClass, cls) && classNamedCount(cls) >= classNamedCount(processClass));
}

// 1054: nil asks whether the receiver is tied, true ties it, false unties it.
static uint32_t primTieProcess(oop receiver, oop what) {
    if (!isProcessInstance(receiver) || (what != nilOop() && what != trueOop() && what != falseOop()))
        return primitiveFailed(failureCode(failBadArgument), 1);
    if (what == nilOop()) return isProcessTied(receiver) ? trueOop() : falseOop();
    int32_t error = what == trueOop() ? tieProcess(receiver) : untieProcess(receiver);
    if (error) return primitiveFailed(makeFailureObject(failureCode(failThread), makeSmallInteger((error - 3) / 4)), 1);
    return receiver;
}

// 1055: the eight counters (nil for an unknown processor count).
static uint32_t primThapiCounters(oop) {
    ObjectHeader* a = instantiateClassWithSize(sysOop(arrayClassOopX), 8);
    if (!a) return primitiveFailed(failureCode(failNoRoom), 0);
    uint32_t busy = 0, threads = 0, foreign = 0;
    if (thapiInitialised) EnterCriticalSection(&thapiLock);
    for (ThreadInfo* t = activeThreads; t; t = t->next) {
        if (t->kind & threadKindForeign) {
            foreign++;
            continue;
        }
        threads++;
        if (t->state != threadQuiescent || t->callOutCount != 0) busy++;
    }
    if (thapiInitialised) LeaveCriticalSection(&thapiLock);
    int32_t values[7] = {static_cast<int32_t>(maxThreads + 1), static_cast<int32_t>(maxIdleThreads + 1),
                         static_cast<int32_t>(busy + 1), static_cast<int32_t>(threads + 1),
                         static_cast<int32_t>(foreign), static_cast<int32_t>(createdThreads),
                         static_cast<int32_t>(killedThreads)};
    for (int i = 0; i < 7; i++) objBody(a)[i] = makeSmallInteger(values[i]);
    if (processorCount >= 1) objBody(a)[7] = makeSmallInteger(static_cast<int32_t>(processorCount));
    return oopOf(a);
}

// 1056: new limits, each stored less one; a negative result keeps the current value.
static uint32_t primSetThapiLimits(oop receiver, oop m, oop i) {
    if (!isSmallInteger(m) || !isSmallInteger(i) || smallIntegerValue(m) == 0 || smallIntegerValue(i) == 0)
        return primitiveFailed(failureCode(failBadArgument), 2);
    int32_t newMax = smallIntegerValue(m) - 1, newIdle = smallIntegerValue(i) - 1;
    uint32_t mx = newMax < 0 ? maxThreads : static_cast<uint32_t>(newMax);
    uint32_t id = newIdle < 0 ? maxIdleThreads : static_cast<uint32_t>(newIdle);
    if (id > mx) return primitiveFailed(failureCode(failBadArgument), 2);
    maxThreads = mx;
    maxIdleThreads = id;
    signalInterrupt(callOutDoneInterrupt);
    return receiver;
}

// 370: the herald goes; the image has taken over.
static uint32_t primHideHerald(oop receiver) {
    hideHerald();
    return receiver;
}

}  // extern "C"

void registerThreadPrimitives() {
    registerPrimitive(370, reinterpret_cast<const void*>(primHideHerald), 0);
    registerPrimitive(380, reinterpret_cast<const void*>(primRegisterRequestClass), 1);
    registerPrimitive(381, reinterpret_cast<const void*>(primFinishRequest), 0);
    registerPrimitive(383, reinterpret_cast<const void*>(primRegisterCallbackDispatcher), 2);
    registerPrimitive(1050, reinterpret_cast<const void*>(primRegisterCallbackDispatcher), 2);
    registerPrimitive(1051, reinterpret_cast<const void*>(primAnswerCallback), 2);
    registerPrimitive(1052, reinterpret_cast<const void*>(primCallOutProcess), 0);
    registerPrimitive(1053, reinterpret_cast<const void*>(primRegisterCallOutProcess), 1);
    registerPrimitive(1054, reinterpret_cast<const void*>(primTieProcess), 1);
    registerPrimitive(1055, reinterpret_cast<const void*>(primThapiCounters), 0);
    registerPrimitive(1056, reinterpret_cast<const void*>(primSetThapiLimits), 2);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics and verification
// ---------------------------------------------------------------------------------------------

static const char* stateName(uint8_t s) {
    static const char* const names[] = {"Nascent", "Quiescent", "Calling", "Returning", "CallingBack",
                                        "ReturningBack", "Dying", "Dead"};
    return s < 8 ? names[s] : "UNKNOWN";
}
static const char* kindName(uint8_t k) {
    static const char* const names[] = {"freelance", "tied", "foreign"};
    return k < 3 ? names[k] : "UNKNOWN";
}

// One entry per record of a list.
static void printList(FILE* f, ThreadInfo* list) {
    for (ThreadInfo* t = list; t; t = t->next) {
        oop s = semaphoreSlotOf(t), p = processSlotOf(t);
        bool sem = isSemaphoreObject(s), proc = isProcessObject(p);
        std::fprintf(f,
                     "%s thread %lu(%lx) tinfo 0x%lx\t%s  callOutCount %ld\n    sem %lx  first %lx  last %lx  excess %d "
                     "(oop:%lx)\n    process %lx  myList %lx %s    (index %d)\n",
                     kindName(t->kind), static_cast<unsigned long>(t->threadId), static_cast<unsigned long>(t->threadId),
                     static_cast<unsigned long>(addressOf(t)), stateName(t->state), static_cast<long>(t->callOutCount),
                     static_cast<unsigned long>(s), static_cast<unsigned long>(sem ? at(s, firstLinkX) : 0),
                     static_cast<unsigned long>(sem ? at(s, lastLinkX) : 0),
                     sem && isSmallInteger(at(s, excessSignalsX)) ? smallIntegerValue(at(s, excessSignalsX)) : 0,
                     static_cast<unsigned long>(s), static_cast<unsigned long>(p),
                     static_cast<unsigned long>(proc ? at(p, myListX) : 0), t->waiting ? "waiting" : "not waiting",
                     static_cast<int>(t->index));
    }
}

void printThapiState() {
    FILE* f = debugStream(0);
    if (!f || NBAPITableIndex < 0) return;
    std::fprintf(f, "nil: %lx  NBAPITableIndex: %lx\tsoopTable: %lx  poopTable: %lx\n",
                 static_cast<unsigned long>(nilOop()), static_cast<unsigned long>(NBAPITableIndex),
                 static_cast<unsigned long>(soopTable()),
                 static_cast<unsigned long>(poopTable()));
    if (thapiInitialised) EnterCriticalSection(&thapiLock);
    std::fprintf(f, "\nUnattached tinfos list:\n");
    printList(f, unattachedThreads);
    std::fprintf(f, "\nActive threads list:\n");
    printList(f, activeThreads);
    if (thapiInitialised) LeaveCriticalSection(&thapiLock);
    std::fflush(f);
}

// Indices inside the tables, and no record on both lists; walked under the lock.
static const char* verifyThreadLists() {
    uint32_t count = 0;
    for (ThreadInfo* t = activeThreads; t; t = t->next) {
        if (t->index >= tableCapacity) return "thapi: an active record outside the tables";
        for (ThreadInfo* u = unattachedThreads; u; u = u->next)
            if (u == t) return "thapi: a record on both lists";
        if (++count > 100000) return "thapi: the active list loops";
    }
    return nullptr;
}

// The tables hold every index handed out, and the lists are sound.
const char* verifyThapi() {
    if (NBAPITableIndex < 0) return nullptr;
    if (!hasSlots(soopTable(), tableCapacity)) return "thapi: Semaphore table too small";
    if (!hasSlots(poopTable(), processTableFixed() + tableCapacity))
        return "thapi: Process table too small";
    if (nextThreadIndex > tableCapacity + 1) return "thapi: an index beyond the tables";
    if (thapiInitialised) EnterCriticalSection(&thapiLock);
    const char* fault = verifyThreadLists();
    if (thapiInitialised) LeaveCriticalSection(&thapiLock);
    return fault;
}
