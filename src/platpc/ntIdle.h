// The engine's idle wait: its wake-up semaphore, the wake-up other threads perform and the message pump.
#pragma once
#include <atomic>
#include <cstdint>

// The armed delay target as a microsecond clock value; 0 while no delay is armed. The timer
// code writes it; the idle wait only reads it.
extern std::atomic<uint64_t> delayTarget;

// Set while the engine is inside idleWaitForEvents; set only around the blocking wait itself.
extern std::atomic<int> engineIdle;
extern std::atomic<int> idleWaiting;
// Counted by the engine's window procedures for every message they receive; read and reset by the pump.
extern std::atomic<uint32_t> messageCounter;
// Set by the main window procedure when it has posted a session-end query event.
extern std::atomic<int> sessionEnding;

// How the idle waits ended, counted from start-up: without blocking (the delay target reached, work
// already pending, or a wait that failed), released by the wake-up semaphore, by input, or at the
// delay target.
enum IdleWaitEnd { idleEndNoWait, idleEndWake, idleEndInput, idleEndTarget, idleEndKinds };
extern std::atomic<uint32_t> idleWaitEnds[idleEndKinds];

// Set once any callback thunk has been built: the poll service then always signals the image.
extern int callbacksExist;
// Registry index of the image's input-poll Semaphore, -1 when none is registered.
extern int32_t inputPollSemaphoreIndex;

// The wake-up semaphore (count 0, maximum 65535); 0 until makeWakeSemaphore made it.
extern void* wakeSemaphore;

// Services of other modules the idle wait calls; unset ones are skipped, except the clock,
// which defaults to the performance counter in microseconds.
struct IdleLinks {
    uint64_t (*microsecondClock)();   // the clock the delay target is a value of
    void (*releaseDisplayContexts)(); // frees the cached window and memory device contexts
    void (*suspendPolling)(int quit); // idles (or ends) the input poll thread
    void (*resumePolling)();          // sets the input poll thread active again
};
extern IdleLinks idleLinks;

// The engine waits on its messages and the wake-up semaphore until input, a wake-up or the delay target.
void idleWaitForEvents();
// Releases an idle-waiting engine (only while it idles, unless force is non-zero); callable from any thread.
void wakeIdleWait(uint32_t unused, uint32_t force);
// The scheduler's wait when no process is ready: the idle wait, then the message pump.
void idleUntilEvent();
// Dispatches queued messages while the engine's windows receive them; raises inputPollInterrupt
// when they received any.
void pumpMessages();

// The input-poll interrupt's service: pumps the messages, or leaves that to the image by
// signalling its input-poll Semaphore.
void pollInputInterrupt();
// The image's pump: clears the Semaphore's excess signals when no message came since, then pumps.
void pumpMessagesForImage();

// Makes the wake-up semaphore unless it exists; 1 when it exists, 0 when it cannot be made.
int makeWakeSemaphore();
// Makes the wake-up semaphore and fills the interrupt and scheduler links with the wake-up and the
// idle wait, and the input-poll interrupt's service.
void installIdleWait();
// Checks the idle state: the semaphore exists and no wait is marked as running; a text naming the fault, or 0.
const char* verifyIdleWait();
