// Processes, Semaphores and the scheduler: ready lists, signal and wait, the process switch and its primitives.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Scheduler slots.
constexpr uint32_t processListsX = 0, activeProcessX = 1;
// Process slots.
constexpr uint32_t nextLinkX = 0, suspendedCtxX = 1, priorityX = 2, myListX = 3;
// Slots of a process list (a ready list or a Semaphore).
constexpr uint32_t firstLinkX = 0, lastLinkX = 1;
// Semaphore slot.
constexpr uint32_t excessSignalsX = 2;

// Flags of the fatal report when no process can be entered at start-up.
constexpr uint32_t noReadyProcessFlags = 0xB400;
// Steps a list walk takes before it takes the list for a loop and stops.
constexpr uint32_t processListWalkLimit = 1u << 20;

// No ready list above this priority holds a process.
extern uint32_t highestReadyPriority;
// The processLists Array body address when highestReadyPriority was last reset.
extern uint32_t cachedProcessListsBody;

// Services of other modules the switch calls; tests set their own. The switch continues in the
// incoming process only through enterContext and enterPrimitiveAnswer, which never return in the
// engine (a test's may, and then the routine that switched returns to its caller).
struct ProcessLinks {
    oop (*currentContext)();                       // the running frame's context, made on demand
    void (*enterContext)(oop context);             // resumes a context and enters translated code
    void (*enterPrimitiveAnswer)(oop sender, oop value);  // resumes sender and answers value into it
    int32_t (*primitiveCallOffset)(oop method);    // native offset of a primitive method's call, 0 unknown
    void (*idleUntilEvent)();                      // blocks until input, a wake-up or a delay target
    void (*serviceEngineInterrupts)();             // services the interrupt kinds 0-5
    void (*thapiProcessTerminated)(oop process);   // releases a process's call-out thread records
    uint32_t (*deliverResult)(uint32_t value);     // the primitive's result, as primReturnValue
    uint32_t (*deliverAtRestart)(uint32_t value);  // the result at the restart address
    void (*skipPrimitive)(oop context);            // a suspended context moved past its primitive
    bool (*contextResumable)(oop context);         // the object can be resumed as a context (unset: any)
    const char* (*imageContextProblem)(oop context);  // why the first process's context cannot run, or nullptr
};
extern ProcessLinks processLinks;

// The scheduler object, or 0 when the registry slot holds no usable scheduler.
oop schedulerObject();
// The active process (nil while the engine idles).
oop activeProcess();
// The number of ready lists (the size of the processLists Array); 0 without one.
uint32_t readyListCount();
// Ready list p-1 for priority p, or 0 when p is not between 1 and the number of lists.
oop readyListAt(uint32_t p);
// The ready-list priority a process's stored priority stands for: clamped into 1..n (1 for a
// non-SmallInteger); 0 when there are no ready lists.
uint32_t readyPriorityOf(oop process);

// Appends a process to the back of a list and names the list in its myList slot.
void appendToList(oop list, oop process);
// Puts a process at the front of a list and names the list in its myList slot.
void prependToList(oop list, oop process);
// Unlinks a process from a list; nothing happens when it is not on it.
void removeProcessFromList(oop list, oop process);
// Unlinks and answers the waiter of highest priority (the earliest among equals), or nil.
oop removeBestWaiter(oop list);
// Removes and answers the first process with a context of the highest non-empty ready list, or 0.
oop wakeHighestPriority();
// Appends a process to the ready list of its priority, raising highestReadyPriority; 1, or 0 without lists.
int makeReady(oop process);

// Signals a Semaphore from engine code; requests the process switch when the woken process should run.
void signalSemaphore(oop semaphore);
// The active process waits on the Semaphore unless an excess signal is consumed: 1 when it now
// waits (continuing at its restart address with result on top), 0 when the caller carries on.
int waitOnSemaphoreFromC(oop semaphore, oop result);
// The service of the process-switch interrupt: the active process to the front of its list, then the switch.
void preemptActiveProcess();
// Gives the engine to the best ready process, idling while none is; saves no context when noSave.
void transferToNextProcess(int noSave);
// Stores the active process's new priority unchecked and answers the old; lowering requests a switch.
oop setActivePriority(oop priority);
// The number of ready lists as a SmallInteger.
oop numberOfPriorities();
// Suspends (or, when terminating, terminates) a process for primitives 88 and 312.
uint32_t suspendProcess(oop process, int terminating);
// Enters the first ready process at the end of start-up.
[[noreturn]] void enterFirstProcess();

// Enters the process primitives into the primitive table.
void registerProcessPrimitives();
// Installs the engine's own services into processLinks and the process-switch interrupt routine;
// called after installInterrupts, which clears the service routines. The idle wait stays unset.
void installProcessRoutines();

// Walks the scheduler's ready lists: list ends, links, myList names, priorities and the active
// process; a text naming the first fault, or 0.
const char* verifyScheduler();
// Walks one process list (a ready list or a Semaphore); a text naming the first fault, or 0.
const char* verifyProcessList(oop list);

extern "C" {
// The primitives (receiver first), as the primitive table calls them.
uint32_t primSignalSemaphore(oop receiver);
uint32_t primWaitSemaphore(oop receiver);
uint32_t primResumeProcess(oop receiver);
uint32_t primSuspendProcess(oop receiver);
uint32_t primSetPriority(oop receiver, oop priority);
uint32_t primTerminateProcess(oop receiver);
uint32_t primYieldProcess(oop receiver);
}
