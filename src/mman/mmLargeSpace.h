// LargeSpace: one area of chunks holding the bodies of large non-pointer objects, table at its top.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Words of a chunk entry; a split takes them from the last chunk.
constexpr uint32_t largeEntryWords = 5;

// Lowest chunk entry in use; the table grows downward from the top of the area.
extern LargeChunk* largeTableBase;
// Highest chunk entry.
extern LargeChunk* largeTableTop;
// Ends of the chunk chain; the last chunk is always free and reaches up to largeTableBase.
extern LargeChunk* firstLargeChunk;
extern LargeChunk* lastLargeChunk;
// Where the first-fit search starts: the first free chunk.
extern LargeChunk* currentLargeChunk;
// Words in free chunks.
extern uint32_t largeFreeWords;
// Free words the tenure policy tries to keep available.
extern uint32_t largeBudget;
// Words of the largest request not served (5 words for an entry included), 0 when none.
extern uint32_t largeRequest;
// First address and size in words of the whole area.
extern uint32_t largeSpaceBase;
extern uint32_t largeSpaceWords;

// Lays out an empty LargeSpace of `words` words at base (one free chunk, one entry); 1 or 0.
// f3 is the LargeSpace budget factor in ten-thousandths (0: default budget of 5000 words).
int initLargeSpace(uint32_t base, uint32_t words, uint32_t f3);
// Sets largeBudget from the factor f3 and the area's size.
void setLargeBudget(uint32_t f3);

// An object whose header lies in new space and whose body is a LargeSpace chunk; 0 on failure.
ObjectHeader* allocLargeObject(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// Takes a chunk of n words for owner; answers its data address, or 0 after recording the request.
uint32_t largeChunkAlloc(uint32_t owner, uint32_t n);
// Gives the chunk owned by owner to newOwner, or frees it when newOwner is 0.
void setLargeBodyOwner(uint32_t owner, uint32_t newOwner);
// Slides the used chunks down over the free ones from currentLargeChunk, then packs the table.
void compactLargeSpace();
// Packs the used chunk entries at the top of the table and gives the words back to the last chunk.
void compactLargeChunkTable();
// Service of the LargeSpace interrupt: compacts, or first moves old owners' bodies to OldSpace.
void largeSpaceMakeRoom();
// After a scavenge: frees the chunks of dead new objects, follows moved owners, merges free runs.
void afterScavengeLargeSpace();
// Global collection, after marking: frees the chunks of unmarked owners outside new space.
void freeUnmarkedLargeBodies();
// Global collection, after OT compaction: follows moved OldSpace owners and slides every chunk.
void forwardAndCompactLargeSpace();
// Words by which the free words fall short of the budget, 0 when they do not.
uint32_t largeExcessWords();
// Number of used chunks.
uint32_t largeUsedChunkCount();
// Words in used chunks.
uint32_t largeUsedWords();
// The chunk entry whose owner is the given header, or 0.
LargeChunk* largeChunkOfOwner(uint32_t owner);


// Writer used by the space writers: answers 0 or an OS error.
using SpaceWriteFn = uint32_t (*)(void* file, const void* bytes, uint32_t count);
// Writes the chunk data up to the last chunk, then the table; adds the bytes written to *outBytes.
uint32_t writeLargeSpace(SpaceWriteFn write, void* file, uint32_t* outBytes);

// Walks the whole LargeSpace; answers a text naming the first inconsistency, or 0 when sound.
const char* verifyLargeSpace();

// Chunk-table operations shared by LargeSpace and FixedSpace.
// The first free chunk from `from` on with at least n words, or 0.
LargeChunk* chunkFirstFit(LargeChunk* from, uint32_t n);
// Prepares chunk c to be taken whole for n words, splitting off its tail with a new table entry
// taken from the last chunk; 0 when the last chunk lacks the words for that entry.
int chunkSplitFor(LargeChunk* c, uint32_t n, LargeChunk** tableBase, LargeChunk** last, uint32_t* freeWords);
// Merges the chunk after c into c; its table slot becomes unused.
void chunkAbsorbNext(LargeChunk* c, LargeChunk** last);
// Follows forwarded new-space owners, frees dead ones and merges free runs; answers the free words.
uint32_t chunksAfterScavenge(LargeChunk* first, LargeChunk** last);
// Packs used entries at the top of a table; answers the new table base.
LargeChunk* compactChunkTable(LargeChunk* base, LargeChunk* top, LargeChunk** first, LargeChunk** last);
// Formats a verifier report into a shared buffer and answers it.
const char* chunkFault(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Walks a chunk chain covering [areaBase, tableBase) and its table; answers a fault text or 0.
const char* verifyChunkArea(const char* space, uint32_t areaBase, LargeChunk* tableBase, LargeChunk* tableTop,
                            LargeChunk* first, LargeChunk* last, LargeChunk* current, uint32_t freeWords,
                            uint32_t sizeCode);
