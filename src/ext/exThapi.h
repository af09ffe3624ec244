// Threaded calls and foreign-thread callbacks: thread records, the per-thread tables, the thread loop, the call-out service, thread primitives.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The OS id of the engine thread, recorded at start-up; 0 before.
extern uint32_t engineThreadId;
// Whether the platform carries threaded calls, read at start-up.
extern bool thapiSupported;

// The registry slots of the callback dispatcher, its two-argument and three-argument selectors
// and the input-poll Semaphore (primitive 383 or 1050); -1 until registered.
extern int32_t callbackDispatcherSlot, callbackSelectorSlot, callbackSelector3Slot;
// The dispatcher and its selectors when registered; 0 otherwise.
oop callbackDispatcher();
oop callbackSelector();
oop callbackSelector3();

struct CallbackAnswer;
// A callback that arrived on a thread other than the engine thread: handed to the engine thread,
// whose answer fills out; 0 when the callback cannot be run.
int foreignCallbackAnswer(uint32_t block, uint32_t sp, CallbackAnswer* out);

// Start-up: records the engine thread.
void initThapi();

// 383 and 1050: the receiver becomes the callback dispatcher and the Semaphore the input-poll
// Semaphore.
extern "C" uint32_t primRegisterCallbackDispatcher(oop receiver, oop selectors, oop semaphore);

// Enters primitives 380, 381, 383 and 1050.
void registerThreadPrimitives();
