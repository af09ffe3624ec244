// Threaded calls and foreign-thread callbacks: thread records, the per-thread tables, the thread loop, the call-out service, thread primitives.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

// The OS id of the engine thread, recorded at start-up; 0 before.
extern uint32_t engineThreadId;
// Whether the platform carries threaded calls, read at start-up.
extern bool thapiSupported;

// States of a thread record, and its kind bits.
enum ThreadState : uint8_t {
    threadNascent = 0, threadQuiescent = 1, threadCalling = 2, threadReturning = 3, threadCallingBack = 4,
    threadReturningBack = 5, threadDying = 6, threadDead = 7,
};
constexpr uint8_t threadKindFreelance = 0, threadKindTied = 1, threadKindForeign = 2;

// A thread record: one per thread that makes calls or callbacks (40 bytes, C heap).
struct ThreadInfo {
    ThreadInfo* next;                  // 0: next record in its list
    uint32_t threadId;                 // 4: the OS thread (the engine thread's id while unattached)
    void* thread;                      // 8: its OS handle
    void* semaphore;                   // 12: released by the engine to move the thread on
    volatile uint8_t started;          // 16: set by the thread loop on its first entry
    volatile uint8_t waiting;          // 17: 1 while the thread waits on its semaphore
    volatile uint8_t state;            // 18: a ThreadState
    uint8_t kind;                      // 19: tied bit 0, foreign bit 1
    uint32_t index;                    // 20: the thread's slot in the per-thread tables
    volatile uint32_t callOutCount;    // 24: calls or foreign callbacks in progress
    uint32_t* chain;                   // 28: call records and transfer blocks, newest first
    uint32_t callbackBlock;            // 32: the callback in progress
    volatile uint32_t result;          // 36: a foreign callback's C stack pointer; -1 when refused
};
static_assert(sizeof(ThreadInfo) == 40 && offsetof(ThreadInfo, index) == 20 && offsetof(ThreadInfo, result) == 36,
              "thread record layout");

// C-level error codes of the thread machinery (words of the form -(4k+1)).
constexpr int32_t thapiNoTables = -5, thapiNoMemory = -9, thapiNoSemaphore = -45, thapiUnsupported = -49,
                  thapiNoThread = -57, thapiNotTied = -61, thapiLimit = -65;

// The registry slots of the callback dispatcher, its two-argument and three-argument selectors
// and the input-poll Semaphore (primitive 383 or 1050); -1 until registered.
extern int32_t callbackDispatcherSlot, callbackSelectorSlot, callbackSelector3Slot;
// The dispatcher and its selectors when registered; 0 otherwise.
oop callbackDispatcher();
oop callbackSelector();
oop callbackSelector3();

// Limits and counters of the thread machinery.
extern uint32_t maxThreads, maxIdleThreads;

struct CallbackAnswer;
// A callback that arrived on a thread other than the engine thread: handed to the engine thread,
// whose answer fills out; 0 when the callback cannot be run.
int foreignCallbackAnswer(uint32_t block, uint32_t sp, CallbackAnswer* out);

// Start-up: records the engine thread, makes the per-thread tables and installs the service of
// callOutDoneInterrupt and the process-termination hook.
void initThapi();

// The record bound to process with a record chain head of at least bytes bytes: 0 and *out, or
// an error code.
int32_t attachCallThread(oop process, uint32_t bytes, ThreadInfo** out);
// Moves a Quiescent thread to Calling and releases it.
void wakeCallThread(ThreadInfo* t);
// The Semaphore the process using the thread waits on (its table slot), or 0.
oop threadSemaphore(ThreadInfo* t);
// Unbinds the process of a thread that has no call in progress and is not tied.
void releaseThreadProcess(ThreadInfo* t);
// The body of a call thread (and of a foreign thread during a callback).
void callThreadLoop(ThreadInfo* t, uint8_t firstState);
// Runs on the engine thread for callOutDoneInterrupt.
void thapiService();
// Releases the thread records of a process that ends.
void thapiProcessTerminated(oop process);
// The thread whose process slot holds the process, or 0.
ThreadInfo* findThreadForProcess(oop process);
// Whether the process's thread is tied to it.
bool isProcessTied(oop process);
// Ties the process to a thread of its own (0 when it already is), or answers an error code.
int32_t tieProcess(oop process);
// Unties the process from its thread: 0, or thapiNotTied when it has no tied thread.
int32_t untieProcess(oop process);
// A call in progress on the thread bound to the active process: waits again on its Semaphore
// (a threaded call primitive entered again); answers an error code when it cannot.
int32_t rewaitThreadedCall();

// 383 and 1050: the receiver becomes the callback dispatcher and the Semaphore the input-poll
// Semaphore.
extern "C" uint32_t primRegisterCallbackDispatcher(oop receiver, oop selectors, oop semaphore);

// Enters primitives 380, 381, 383 and 1050-1056.
void registerThreadPrimitives();

// Prints the thread records to the debug stream.
void printThapiState();
// Checks both lists and the tables; a text naming the first fault, or 0.
const char* verifyThapi();
