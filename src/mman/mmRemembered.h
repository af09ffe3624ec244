// Remembered tables: RT (old objects that may refer to new space) and OldRt (PermSpace objects that may refer to OldSpace).
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// RT lives in the body of rtObject (registry slot 31); entries are header addresses.
extern uint32_t rtStart;      // first entry
extern uint32_t rtFill;       // next free entry
extern uint32_t rtScan;       // during a scavenge: end of the deferred entries; 0 otherwise
extern uint32_t rtSoftLimit;  // crossing it may request a scavenge
extern uint32_t rtEnd;        // end of the body (rounded up to words)
extern oop rtObject;
// Set when the soft limit was reached while RT was larger than pastSpace; the scavenger clears it.
extern int rtOverflowed;
// Set when growRt failed during the running scavenge: OldSpace gains no room for a larger body
// before the scavenge ends, so growRt fails at once until then (the scavenger clears it).
extern int rtGrowthRefused;

// OldRt: a segmented object list of PermSpace objects; the chunk being appended to.
extern oop oldRtList;

// Flags of the fatal report of a remembering that failed.
constexpr uint32_t rtOverflowFatalFlags = 0x4408;
// The least RT grows by, and the free entries it keeps when shrinking.
constexpr uint32_t rtGrowthEntries = 5000;

// Number of entries in RT.
inline uint32_t rtCount() { return (rtFill - rtStart) / 4; }
// Entry k of RT.
inline uint32_t& rtEntry(uint32_t k) { return wordAt(rtStart)[k]; }

// Makes a fresh RT of the given capacity in OldSpace and (unless one exists) an OldRt, stores both in the
// registry and installs the remembering routines behind the allocators' hooks; 1 or 0.
int createRememberedTables(uint32_t entries);
// Installs rememberInRt, rememberInOldRt and incMarkObject behind the memory manager's hooks.
void installRememberingHooks();

// Rewrites a saved oop (or the fields of a remembered PermSpace object) for its new place.
struct RtRelocation {
    void (*relocateOop)(uint32_t* word);
    void (*relocateObjectFields)(ObjectHeader* h);
};
// Start-up: takes RT from registry slot 31, byte-reverses and relocates its entries as asked.
void initRt(int byteSwap, const RtRelocation* relocation);
// Start-up: takes OldRt from registry slot 35 (nil: none yet); relocation of its chunks is the lists'.
void initOldRt(const RtRelocation* relocation);
// Start-up when slot 35 is nil: lists every PermSpace object that refers to OldSpace; 1 or 0.
int buildOldRt();

// Enters an object in RT; 1 when it is (now) listed, 0 when RT is full and cannot grow.
int rememberInRt(ObjectHeader* h);
// Enters a PermSpace object in OldRt; 1 when it is (now) listed, 0 without a new chunk.
int rememberInOldRt(ObjectHeader* h);
// After many unchecked slot writes into one object: regray it while marking, remember a
// PermSpace object in OldRt; 1, or 0 when OldRt could not take it.
int rememberAfterChange(ObjectHeader* h);

// Recomputes rtSoftLimit from rtFill, rtEnd and the capacity (the one rule for every rebuild).
void recomputeRtSoftLimit();
// Entries a table of `capacity` entries grows by: half its capacity, at least rtGrowthEntries,
// so that filling a table of N entries copies O(N) entries in all.
uint32_t rtGrowthStep(uint32_t capacity);
// Grows rtObject by rtGrowthStep entries (at least 1); 1, or 0 leaving the table as it was.
int growRt();
// True when RT is full and cannot grow before the running scavenge ends.
inline bool rtFullForScavenge() { return rtGrowthRefused && rtFill >= rtEnd; }
// Drops the entries that are not marked (clearing their inRt bits).
void pruneRt();
// Gives back free entries beyond 5000 and clears rtScan.
void shrinkRt();
// Re-reads the table's words from rtObject's body (taken again from slot 31 when asked).
void rebaseRt(int takeFromRegistry);
// After OldSpace compaction: entries naming moved objects take their new addresses.
void forwardRtEntries();
// Zeroes the free entries so that a saved RT ends at its first zero entry.
void clearRtTail();
// The 1-based position of an object in RT, 0 when absent.
uint32_t rtIndexOf(oop x);
// Removes entry k (clearing its inRt bit); the last entry takes its place.
void removeRtEntryAt(uint32_t k);

// Stores the current OldRt chunk in registry slot 35.
void storeOldRtInRegistry();
// Keeps the marked entries; an unmarked one leaves with its isInOldRt bit cleared.
void pruneOldRt();
// After OldSpace compaction: forwards classes and slots; entries no longer referring to OldSpace leave.
void fixOldRtAfterCompaction();
// Before compaction: OldSpace bodies of PermSpace entries are threaded to their headers.
void threadOldRtBodies();
// After compaction moved chunks (when forward is set): the list and its entries follow.
void afterOldRtCompaction(int forward);
// Frees the empty chunks after the current one.
void shrinkOldRt();
// Clears isInOldRt on every entry and leaves one empty chunk.
void emptyOldRt();
// True when the object is an entry of OldRt (a full walk).
bool oldRtIncludes(oop x);
// Number of OldRt entries.
uint32_t oldRtSize();

// True when the class or a pointer slot of the object lies in new space.
bool objectRefersToNew(ObjectHeader* h);

// Checks RT and OldRt: structure, bits, no duplicates, and that every object outside new space
// that refers to new space (PermSpace object that refers to OldSpace) is listed. Text or 0.
const char* verifyRememberedTables();
