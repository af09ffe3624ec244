// Interrupts: the ten request kinds and their counters, the limit trap and loop poll, their service, and stack overflow.
#pragma once
#include <atomic>
#include <cstdint>
#include "mman/mmObject.h"
#include "stack/stZone.h"

// The kinds below the memory manager's (scavenge 6, LargeSpace compaction 7, low space 8,
// process switch 9, named in mmObject.h).
enum EngineInterruptKind : int {
    auxInputInterrupt = 0,
    inputPollInterrupt = 1,
    timerInterrupt = 2,
    userSignalInterrupt = 3,
    timerTickInterrupt = 4,
    callOutDoneInterrupt = 5,
};
constexpr int interruptKindCount = 10;
constexpr int firstMemoryInterrupt = scavengeInterrupt;

// Request and service counts per kind and in total; requests come from any thread.
extern std::atomic<uint32_t> interruptRequests[interruptKindCount];
extern std::atomic<uint32_t> interruptServices[interruptKindCount];
extern std::atomic<uint32_t> totalInterruptRequests, totalInterruptServices;

// The service routine of each kind, filled by the subsystem that owns it; kind 0 is served by
// kind 1's routine, kind 3's is the installed user signal handler.
extern void (*interruptServiceRoutines[interruptKindCount])();

// Services of other modules the interrupt code calls.
struct InterruptLinks {
    int (*relocateFrames)(uint32_t fp, int mayFail, int keepCurrent);   // frame fp and newer to a fresh Stack
    void (*wakeIdleWait)(uint32_t a, uint32_t b);                       // releases an idle-waiting engine
};
extern InterruptLinks interruptLinks;

// The Stack of the last overflow and how many overflows in a row it has had.
extern Stack* lastOverflowedStack;
extern uint32_t overflowRepeatCount;

// Frame pointers below this distance into a page may move together on a repeated overflow.
constexpr uint32_t overflowMoveBoundOffset = 2596;

extern "C" {
// Counts a request of the kind and makes the next limit check trap; callable from any thread.
void signalInterrupt(int kind);
// signalInterrupt, then releases an idle engine.
void signalInterruptAndWake(int kind, uint32_t a, uint32_t b);
// Services every kind whose counts differ; may switch process.
void serviceInterrupts();
// Services the kinds 0-5 only.
void serviceEngineInterrupts();
// Moves the newest frames of the current Stack (more on repeated overflows) to a fresh Stack.
void relocateStackOnOverflow();
// Reached from a method prologue whose limit check failed; pushes the nil temporaries.
uint32_t stackOverflowEntry();
// The same for prologues that push one more word (value, nil for 0) below the temporaries.
uint32_t stackOverflowEntryWithValue(uint32_t value);
// Reached from a loop's backward jump: restores the limit and services what waits.
uint32_t pollInterruptsFromGlue();
}

// 1 while the kind's counts differ.
int interruptPending(int kind);
// Counts the kind's requests as serviced without servicing them.
void acknowledgeInterrupt(int kind);
// 1 when any of kinds 0-5 waits; 1 when any of kinds 6-9 waits.
int engineInterruptsPending();
int memoryInterruptsPending();
// 1 while the request total differs from the service total.
int anyInterruptPending();

// Zero counters, the engine's known service routines, frame relocation, the routines stored into
// the glue, the primitive protocol, the stack zone and the memory manager's request path; called
// after initGlueRoutines.
void installInterrupts();
// Checks the counters and the limits against each other; a text naming the fault, or 0.
const char* verifyInterrupts();
