// Tenure policy: survivor limit, early tenuring, the LargeSpace and RT-pressure predicates, scavenge variants.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Answers non-zero when the object is to be tenured.
using TenurePredicate = int (*)(ObjectHeader* h);

constexpr uint32_t defaultPastLimitWords = 10240;

extern uint32_t pastLimitWords;       // pastSpace words the next scavenge may copy again
extern uint32_t earlyTenureBoundary;  // pastSpace objects below it are tenured outright; 0 when none
extern uint32_t largeSpaceShortfall;  // words LargeSpace's free words lack of its budget
extern uint32_t largeTenuredWords;    // LargeSpace body words tenured by this scavenge
extern uint32_t rtCountThreshold;     // encoded count at or above which RT pressure tenures
extern uint32_t rtPressureBoundary;   // the early-tenure boundary when an RT-pressure scavenge began
extern int32_t scavengeSemaphoreIndex;   // registry slot of the ScavengeSemaphore; -1 when none

// The encoded form of a reference count 0..7 in the three count bits of a new-space header.
constexpr uint32_t encodeRtCount(uint32_t c) {
    return (c & 1) * 0x8000u + ((c >> 1) & 1) * 0x10000000u + ((c >> 2) & 1) * 0x20000000u;
}
static_assert(encodeRtCount(7) == 0x30008000 && encodeRtCount(2) == 0x10000000, "count encodings");
// The count 0..7 held in a header's count bits.
inline uint32_t decodeRtCount(uint32_t flags) {
    return ((flags >> 15) & 1) | (((flags >> 28) & 1) << 1) | (((flags >> 29) & 1) << 2);
}

// Predicates.
int tenureAll(ObjectHeader* h);
int tenureLargeBodies(ObjectHeader* h);
int tenureByRtPressure(ObjectHeader* h);

// Counts the references from RT entries into the count bits and sets rtCountThreshold.
void computeTenureThreshold();
// Sets the survivor limit (at most pastSpace's words minus 250); answers it in bytes.
uint32_t setPastLimit(uint32_t bytes);
// The limits set at the start of every scavenge; answers the predicate in force.
TenurePredicate setTenureLimits(TenurePredicate requested);
// Signals the ScavengeSemaphore when one is registered.
void signalScavengeSemaphore();

// Scavenge variants.
int scavenge();
int tenureAllAndTestEmpty();
void scavengeOnInterrupt();
int scavengeTenuringAll();
int scavengeTenuringInstancesOf(oop cls);
int scavengeTenuringReferrersOf(oop x);
int scavengeTenuringPair(oop a, oop b);

// Called after primitive 308 moved eden's soft limit, so that translated code compiles it anew.
extern void (*patchAllocThresholdsHook)();

// Primitives 308 (set the new-space policy from an Array of three factors) and 309 (the defaults).
PrimResult primSetNewSpacePolicy(oop receiver, oop factors);
PrimResult primDefaultNewSpacePolicy(oop receiver);
// Registers primitives 308 and 309.
void registerScavengePrimitives();
