// Well-known object registry: fixed slots shared with the image and slots handed out at run time.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Slots 0 .. 39 are fixed by convention with the image; slots from here on are handed out.
constexpr uint32_t fixedSysOopSlots = 40;
// The registry grows by at least this many slots and keeps this many spare when it shrinks.
constexpr uint32_t sysOopGrowthSlots = 25;

// Flags of the fatal report when the registry cannot get its fixed slots.
constexpr uint32_t registryInitFailureFlags = 0x400;
// Flags of the fatal report when a remembering store into the registry fails.
constexpr uint32_t registryRtOverflowFlags = 0x408;

// Slots below this are in use (handed out or fixed).
extern uint32_t sysOopCount;
// The image's number of fixed slots (32 for images that predate the 40 fixed slots).
extern uint32_t fixedSysOopCount;

// Number of slots the registry Array has.
uint32_t sysOopSlotCount();
// Stores value into slot index with the store check on the registry.
void sysOopAtPut(oop value, uint32_t index);
// Answers a slot index (growing the registry when every slot is in use), or -1.
int32_t allocSysOopSlot();
// Takes the next slot and stores value there; answers its index, or -1.
int32_t registerSysOop(oop value);
// Stores nil into a run-time slot and answers the old value; 0 for an index outside 40 .. count-1.
oop releaseSysOopSlot(uint32_t index);
// The highest index in use.
int32_t sysOopHighestIndex();
// Grows the registry by at least n slots (25 preferred); 1, or 0 without room.
int growSysOopRegistry(uint32_t n);
// Shortens the registry when more than a quarter of its slots are unused, keeping 25 spare.
void shrinkSysOopRegistry();
// Start-up: at least 40 slots, 40 in use, every slot from the image's fixed count on nil.
void initSysOopRegistry();
// After a compaction: forwards the registry and its slots when asked, and refreshes the caches.
void refreshSysOopRegistry(int forward, oop (*forwardOop)(oop));

// Checks the registry, its cached body and immediate classes; text of the first fault, or 0.
const char* verifySysOopRegistry();
