// The link registry: named C functions entered at start-up and looked up by name for the image.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// One named function; the name is not copied, so it must live as long as the engine.
struct LinkRegistryEntry {
    const char* name;
    uint32_t function;
};
static_assert(sizeof(LinkRegistryEntry) == 8, "a link entry is two words");

// Entries the array starts with; it doubles from there.
constexpr uint32_t linkRegistryFirstCapacity = 8;
// Buffer kind of the registry's array in the platform allocator.
constexpr uint32_t linkRegistryBufferKind = 13;
// Flags of the fatal report when the array cannot grow.
constexpr uint32_t linkRegistryFailureFlags = 0x407;
// Longest name primitive 333 accepts, its terminating 0 not counted.
constexpr uint32_t linkNameCapacity = 1023;

// Entries in use, entries allocated, and the array (0 until the first registration).
extern uint32_t linkRegistryCount;
extern uint32_t linkRegistryCapacity;
extern LinkRegistryEntry* linkRegistryEntries;

extern "C" {
// Appends (name, function); growing the array when full, fatal when that fails.
void registerLink(const char* name, const void* function);
// The same entry under a second name.
void registerLinkEntry(const char* name, const void* function);
// The function of the first entry named exactly name, or 0.
uint32_t lookupLink(const char* name);
}

// Enters the zlib functions and the two decompressor heap set-ups by their names.
void registerZlibLinks();
// Hook for the links of C code linked into the engine; enters nothing.
void registerUserLinks();
// Fills the registry at start-up (zlib, then user links) and registers primitive 333.
void fillLinkRegistry();
// Checks count, capacity and array against each other; text of the first fault, or 0.
const char* verifyLinkRegistry();

// Primitive 333 as a plain function: the address of the function named by a string.
PrimResult primLookupLink(oop receiver, oop name);
