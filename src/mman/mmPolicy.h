// Memory resources and policy: free OldSpace, the low-space warning, the memory-policy words, the statistics record.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Registry slot of the low-space Semaphore (allocated on first use, then kept); -1 while none.
extern int32_t lowSpaceSemaphoreIndex;
// Objects examined per millisecond by the last timed instance enumeration.
extern uint32_t objectsPerMillisecond;

// Free OldSpace words, the gap beyond (or missing to) the headroom counting one tenth.
uint32_t weightedFreeWords();
// The low-space service: disarms the warning, then signals the low-space Semaphore when one is set.
void signalLowSpace();

// Memory-policy word i (0-6) in force (saved with the next snapshot).
uint32_t policyWord(uint32_t i);
void setPolicyWord(uint32_t i, uint32_t value);

// Primitives as plain functions (receiver first).
PrimResult primOldSpaceBytesAvailable(oop receiver);                              // 112
PrimResult primWeightedFreeWords(oop receiver);                                   // 115
PrimResult primSetLowSpaceSemaphore(oop receiver, oop semaphore, oop n, oop bytes);   // 116
PrimResult primSetMemoryPolicy(oop receiver, oop factors);                        // 305
PrimResult primMemoryPolicy(oop receiver);                                        // 306
PrimResult primMemoryStatistics(oop cls, oop clearSearchStats);                   // 326

// Named fields of the statistics record (one more holds objectsPerMillisecond).
constexpr uint32_t statisticsNamedFields = 61;

// The glue-called form of primitive 326, for the OldSpace primitives' registration.
uint32_t memoryStatisticsEntry(oop cls, oop clear);
// Registers primitives 112, 115, 116, 305 and 306 and the low-space interrupt's service.
void registerResourcePrimitives();
