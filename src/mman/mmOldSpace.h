// OldSpace: segments with object tables and data areas, free lists, allocation, growth, primitives.
#pragma once
#include <cstdint>
#include <cstdio>
#include "mman/mmObject.h"

constexpr uint32_t exactFreeLists = 64;        // lists 1 .. 64; head 0 is the size tree
constexpr uint32_t segmentRecordBytes = 36;

// Tree node of a free block of 65 words or more (word 0 tagged size, then links).
struct FreeTreeBlock {
    uint32_t taggedSize;   // words × 4 + 3
    FreeTreeBlock* same;   // next block of the same size
    FreeTreeBlock* left;   // smaller
    FreeTreeBlock* right;  // larger
    FreeTreeBlock* parent; // 0 at the root
};

// The segment list and the current segment (whose record is worked on in oldCache).
extern SpaceRecord* firstSegment;
extern SpaceRecord* lastSegment;
extern SpaceRecord* currentSegment;
extern SpaceRecord oldCache;

// OT free list.
extern uint32_t otFreeList;
extern uint32_t otFreeCount;
// Free body lists: [0] the size tree root, [1..64] exact lists; bitmap bit i-1 for list i.
extern uint32_t freeListHeads[65];
extern uint64_t freeListBitmap;
extern uint32_t freeBlockCount;
extern uint32_t freeWords;

extern uint32_t oldSpaceHeadroom;
extern uint32_t sweepPointer;
extern int permIncluded;
extern int permSpacePresent;
// Bytes under which OldSpace allocation warns the image; 0 = no warning.
extern uint32_t lowSpaceThreshold;

// Allocation statistics.
struct OldAllocStats {
    uint32_t headers, bodyBytes, searchFailures, splitHits, exactHits, probes;
};
extern OldAllocStats oldAllocStats;
void resetOldAllocStats();
// Clears the statistics of the free-list searches.
void resetSearchStats();
// The first segment that counts as OldSpace (the second while PermSpace is linked in).
SpaceRecord* firstOldSegment();

// Writes the cached record back into the current segment.
void writeBackSegmentCache();
// Reloads the cache from the current segment.
void reloadSegmentCache();
// Makes a segment current (writing back the cache first).
void makeSegmentCurrent(SpaceRecord* s);
// The authoritative record of a segment (the cache for the current one).
inline SpaceRecord* liveRecord(SpaceRecord* s) { return s == currentSegment ? &oldCache : s; }

// Sets up an empty segment in [base, base + bytes) and links it; answers its record or 0.
SpaceRecord* initOldSegment(uint32_t base, uint32_t bytes, uint32_t releasable);
// Forgets every segment and empties every list (for start-up and tests).
void resetOldSpace();

ObjectHeader* allocOld(oop cls, uint32_t bytes, uint32_t flags, oop fill, int mayUseHeadroom);
// A scavenge's tenured copy (body unset, headroom allowed): small bodies are cut from an area
// held for the scavenge, which endTenureArea gives back; 0 with nothing left behind.
ObjectHeader* allocTenured(oop cls, uint32_t bytes, uint32_t flags);
// Returns the unused rest of the tenure area; the scavenger calls it before OldSpace is compacted
// or walked and when it ends.
void endTenureArea();
uint32_t allocOldData(uint32_t words, int mayUseHeadroom);
// An OldSpace object of a non-empty inline-sized body (unset), without the headroom and without
// the low-space check, for a run of allocations that checks once at its end
// (checkOldSpaceLow); 0 without room. cls must not be in new space.
ObjectHeader* allocOldInRun(oop cls, uint32_t bytes, uint32_t flags);
// The low-space check that every other OldSpace allocation makes.
void checkOldSpaceLow();
void freeOldBody(uint32_t address, uint32_t words);
// Puts a free area of n words on its exact list or in the tree and counts it.
void freeOldArea(uint32_t address, uint32_t words);
// Forgets what the last segment search found missing: called wherever a segment gap may grow.
void segmentGapsMayHaveGrown();
// Frees an OldSpace object: body to the lists (or its chunk), header to the OT free list.
void freeOldObject(ObjectHeader* h);
uint32_t growObject(ObjectHeader* h, uint32_t preferredSlots, uint32_t minimumSlots);
uint32_t shrinkOldObject(ObjectHeader* h, uint32_t slots, uint32_t minimumSlots);
int selectSegmentWithRoom(uint32_t words, int mayUseHeadroom);
int growOldSpace(uint32_t words);
uint32_t releaseEmptySegments(uint32_t words);
SpaceRecord* spaceRecordOfHeader(uint32_t address);
SpaceRecord* spaceRecordOfAddress(uint32_t address);
SpaceRecord* spaceRecordOfDataInUse(uint32_t address);
SpaceRecord* spaceRecordOfCompactedHeader(uint32_t address);
bool objectRefersToOld(ObjectHeader* h);
void includePermInOldSpace();
void excludePermFromOldSpace();
int saveFreeListHeads(uint32_t* savedBlock);
void restoreFreeListHeads(uint32_t savedBlock, uint32_t (*relocate)(uint32_t));
void freeChainIntoLists(uint32_t chain, uint32_t* blocks, uint32_t* words);
uint32_t freeListsToChain();
void clearFreeLists();
uint32_t totalGapWords();
uint32_t totalDataWords();
uint32_t otEntryCount();
uint32_t segmentCount();
bool someSegmentHasGap(uint32_t words);
uint32_t oldSpaceSlotsAvailable();
// Debug listing of the segment list and each segment's use.
void printSegments(FILE* stream);
// True when an address lies in the data in use of some OldSpace segment.
bool isInOldData(uint32_t address);

// Primitives 323, 328, 329 and 409 as plain functions (receiver unused).
PrimResult primGrowOldSpace(oop bytes);
PrimResult primAddFreeOldBlock(oop bytes);
PrimResult primReleaseEmptySegments(oop bytes);
PrimResult primSetOldSpaceHeadroom(oop receiver, oop bytes);

// Walks every segment's OT and data, the OT free list and the free lists; text of the first fault.
const char* verifyOldSpace();
