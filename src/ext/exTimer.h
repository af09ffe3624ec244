// Timers and time base: the one timer the image arms, its service, the clock primitive and the tick Semaphore.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Slots of the timer table, and the value of pendingTimer when none is pending.
constexpr int timerSlotCount = 1;
constexpr int noTimer = -1;
// Flags of the report when even the re-arm time cannot be armed (error, platform cause, shown).
constexpr uint32_t infeasibleTimerFlags = 0x49000;

// The timer table: a 64-bit clock target per slot, 0 when empty.
extern uint64_t timerTargets[timerSlotCount];
// The slot the delay thread is armed for, or noTimer; set while the delay thread is armed for it.
extern int pendingTimer;
extern int delayArmed;
// Registry slot of the tick Semaphore, -1 until primitive 310 first runs.
extern int32_t tickSemaphoreSlot;

// Starts the clock, which also starts the alarm threads; the first step of start-up after the platform hook.
void initTimeBase();
// Arms slot 0 for an absolute clock target; answers 0, or -1 for any handler other than signalTimerSemaphore.
int setTimer(uint64_t target, void (*handler)());
// Arms the delay thread for the table's target, or idles it when there is none.
void armNextTimer();
// The timer interrupt's service: signals when the target was reached, re-arms when not.
void checkTimers();
// Signals the registered timer Semaphore once and forgets it.
void signalTimerSemaphore();
// The tick interrupt's service: the platform hook, then the tick Semaphore.
void timerTick();
// 1 while the delay thread is armed.
int delayIsArmed();

// Primitives 351, 352 and 310 as plain functions (receiver first).
PrimResult primMicrosecondClock(oop receiver);
PrimResult primSignalAtTime(oop receiver, oop semaphore, oop time);
PrimResult primSetTimerSemaphore(oop receiver, oop semaphore);

// Enter primitives 351 and 352, and 310, in the primitive table.
void registerClockPrimitives();
void registerTimerPrimitive();
