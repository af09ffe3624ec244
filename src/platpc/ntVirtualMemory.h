// Virtual memory: the heap range, placed and aligned regions, C buffers by kind, guarded access.
#pragma once
#include <cstdint>

// Access flags of the regions asked for.
constexpr uint32_t memAccessRead = 1;
constexpr uint32_t memAccessWrite = 2;
constexpr uint32_t memAccessExecute = 4;
constexpr uint32_t memAccessReadWrite = memAccessRead | memAccessWrite;
constexpr uint32_t memAccessAll = memAccessRead | memAccessWrite | memAccessExecute;

// The C buffer kind that 16-bit code can reach.
constexpr uint32_t memKind16Bit = 12;

// Page size and its negation, cached on first use.
extern uint32_t pageSizeBytes;
extern uint32_t pageMask;
// The heap range: base, end and the lowest uncommitted address (all 0 until first used).
extern uint32_t heapRangeBase;
extern uint32_t heapRangeEnd;
extern uint32_t heapRangeNext;
// Bytes the memory manager needs for its spaces; sizes the heap range.
extern uint32_t heapReservationBytes;
// Lets allocAlignedRegion try placed reservations.
extern int placedRegionsAllowed;

// Entry points of the 16-bit thunk library, set when it is loaded (0 without it).
extern void* (*thunkAlloc16)(uint32_t bytes);
extern void (*thunkFree16)(void* address);
extern void* (*thunkXlate1632)(uint32_t farPointer);

// The page protection for a set of access flags (write implies read: private pages allow no less).
uint32_t protectionForAccess(uint32_t access);
// The page size (cached).
uint32_t pageSize();
// The next, smaller heap reservation size tried after size failed (below 8 MB: 0, stop).
uint32_t nextHeapReservationSize(uint32_t size);
// Commits bytes at the low end of the heap range (reserved on first use); 0 when out of range.
void* allocHeapPages(uint32_t bytes, uint32_t access);
// A committed region of whole pages at or above floor; its size goes to sizeOut when given.
void* reserveMemory(uint32_t bytes, uint32_t floor, uint32_t alignment, uint32_t access, uint32_t* sizeOut);
// Decommits and releases a region from reserveMemory; 1, or 0 after a note.
int releaseMemory(uint32_t bytes, void* address);
// A region for the memory manager: placed above preferredAddress, else aligned in the heap range.
void* allocAlignedRegion(uint32_t bytes, int placed, uint32_t preferredAddress, uint32_t alignment,
                         uint32_t access, int* placedOut, uint32_t* sizeOut);
// Releases a placed region (heap-range regions are never given back); answers 1 or 0.
int freeAlignedRegion(void* address, uint32_t bytes, int placed);
// The platform hook the global collector calls at its phases (nothing to do here).
void gcPhaseHook(int phase);
// Does nothing and answers its argument.
int memNoop(int value);
// A C buffer of the given kind, or 0.
void* platMalloc(uint32_t bytes, uint32_t kind);
// Releases a C buffer of the given kind.
void platFree(void* address, uint32_t kind);
// Length of a foreign C string, or -1 when reading it faults.
int32_t guardedStrlen(uint32_t address, uint32_t kind);
// Copies bytes out of foreign memory; the byte count, or -1 on a fault.
int32_t guardedCopyFrom(void* destination, uint32_t source, uint32_t kind, uint32_t bytes);
// Copies bytes into foreign memory; the byte count, or -1 on a fault.
int32_t guardedCopyTo(uint32_t destination, const void* source, uint32_t kind, uint32_t bytes);
