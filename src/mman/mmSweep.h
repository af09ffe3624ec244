// OldSpace sweep, unmarking and compaction: freeing unmarked objects and sliding live bodies together.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Sweep state: the segment being swept (sweepPointer, the next entry, lives with OldSpace).
extern SpaceRecord* sweepSegment;
// Statistics of the current sweep cycle.
struct SweepStats {
    uint32_t entriesVisited, objectsFreed, bytesFreed;
};
extern SweepStats sweepStats;
// Unmark state.
extern SpaceRecord* unmarkSegment;
extern uint32_t unmarkPointer;
extern uint32_t entriesUnmarked;
// Compactions of bodies alone (counted by compactOldData).
extern uint32_t bodyCompactionCount;

// Clears the statistics of the sweep cycle.
void resetSweepStats();
// Clears the unmarking count.
void resetUnmarkCount();

// Starts a sweep at the lowest entry of the first segment.
void startSweep();
// Frees unmarked objects and clears the marks of the others; 1 when the last segment was finished.
int sweepStep(int interruptible, uint32_t maxEntries, uint32_t maxBytes);
// True while a sweep is under way for an unmarked OldSpace object it has yet to visit: garbage
// whose slots may already name freed headers.
bool sweepWillFree(const ObjectHeader* h);
// Starts unmarking at the lowest entry of the first segment.
void startUnmark();
// Clears isMarked of OT entries; 1 when the last segment was finished.
int unmarkStep(int interruptible, uint32_t maxEntries);

// Replaces the oop in a word by its new address when its OldSpace header is a forwarding stub.
void forwardOop(uint32_t* word);
// The same as a function of the value.
oop forwardedOop(oop x);

// Threads the OldSpace body of every used entry of every segment to its header.
void threadOldBodies();
// Turns every free block into a skip word and empties the free lists (and PermSpace's chain when asked).
void prepareCompaction(int includePerm);
// Slides the threaded bodies of every segment down, object tables unchanged.
void compactOldData();
// Makes every segment's object table dense and slides the bodies together across segments,
// freeing every unmarked object; references from outside OldSpace are forwarded by the caller.
void compactOldSpace(int includePerm);
// Refreshes the registry, RT, OldRt and the finalization queue after bodies (or, with forward, headers) moved.
void afterCompactionRefresh(int forward);
// Makes room in OldSpace without moving headers: threads and slides every body.
void reclaimOldSpaceByCompaction();
// Connects the compaction to the scavenger's reclaim link and the new-space forwarding hook.
void installOldSpaceCompaction();
