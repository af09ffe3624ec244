// Finalization queue: the weak Array of registry slot 36 into which collectors put objects the image should finalize.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Slot addresses of the queue: pending entries lie in [finalizationRead, finalizationWrite).
extern uint32_t finalizationBase, finalizationRead, finalizationWrite, finalizationEnd;
extern int finalizationOverflowed;
// Registry slot of the finalization Semaphore; -1 until one is registered.
extern int32_t finalizationSemaphoreIndex;
// Signals a Semaphore; set by the process scheduler once it exists.
extern void (*memSignalSemaphoreHook)(oop semaphore);

constexpr uint32_t finalizationQueueFlags = 0x80004000;
constexpr uint32_t finalizationQueueBytes = 100;
constexpr uint32_t finalizationQueueFatalFlags = 0xB406;

// Named fields of a class, 0 when the object is no class with a SmallInteger format (a damaged or
// older image may hold nil where a class belongs).
uint32_t namedFieldsOfClass(oop cls);

// Takes the saved queue from slot 36, or creates one in OldSpace when the slot holds nil.
void initFinalizationQueue();
// Re-reads the four words after the queue's body moved (a grown or compacted queue).
void rebaseFinalizationQueue();
// After OldSpace compaction: with forward, the queue's class word follows a forwarding stub first.
void rebaseFinalizationQueueAfterCompaction(int forward);
// Appends one object; when the queue is full and cannot grow it is emptied and overflow is set.
void finalizationEnqueue(ObjectHeader* h);
// Appends the object and makes it an ordinary object (a dead-keyed ephemeron).
void finalizeAndClearWeak(ObjectHeader* h);
// Whether n more entries fit, after trying to make room.
bool ensureFinalizationRoom(uint32_t n);
// Moves pending entries to the front and gives back free slots beyond 250.
void shrinkFinalizationQueue();
// Moves the pending entries to the base; freed slots get nil.
void compactFinalizationQueue();
// Signals the finalization Semaphore when entries are pending or the queue overflowed.
void signalFinalization();
// Number of pending entries.
inline uint32_t finalizationPending() { return (finalizationWrite - finalizationRead) / 4; }

// Finalization primitives as plain functions (receiver first).
PrimResult primSetFinalizationSemaphore(oop receiver, oop semaphore);   // 300
PrimResult primNextFinalizedObject(oop receiver);                       // 301
PrimResult primIsWeak(oop receiver);                                    // 465
PrimResult primIsEphemeron(oop receiver);                               // 466
PrimResult primSetWeak(oop receiver, oop flag);                         // 467
PrimResult primSetEphemeron(oop receiver, oop flag);                    // 468
// Registers primitives 300, 301 and 465-468.
void registerFinalizationPrimitives();
