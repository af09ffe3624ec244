// The Semaphore registry: slots of a well-known Array through which C code names Smalltalk Semaphores by number.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Slots of a new registry; it doubles when full.
constexpr int32_t semRegistryInitialCapacity = 64;

// Registry slot (sysOopRegistry) of the Array, -1 until the first creation.
extern int32_t semRegistrySysOopSlot;
// Slots the Array has, and the first free slot (-1 when none is free).
extern int32_t semRegistryCapacity;
extern int32_t semRegistryFreeHead;

// Makes a fresh registry of 64 free slots; 1, or 0 when the Array or its well-known slot cannot be had.
int semRegistryCreate();
// A free slot, growing the registry when none is free; -1 when it cannot grow.
int32_t semRegistryAllocate();
// Gives a slot in use back; 1, or 0 for a slot that is out of range or already free.
int semRegistryFree(int32_t slot);
// Stores an object into a slot in use (with the store check); 1, or 0 for a slot not in use.
int semRegistryAtPut(oop object, int32_t slot);
// The content of a slot in use; nil for any other slot.
oop semRegistryAt(int32_t slot);
// 1 when the slot is in use.
int semRegistryInUse(int32_t slot);
// Checks the free chain against the slots in use; a text naming the first fault, or 0.
const char* verifySemRegistry();
