// FixedSpace: segments of chunks holding byte bodies that never move, each with a table at its top.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "mman/mmLargeSpace.h"

// The record of one FixedSpace segment (8 words).
struct FixedSegment {
    FixedSegment* next;
    FixedSegment* prev;
    LargeChunk* tableTop;     // highest table entry
    LargeChunk* tableBase;    // lowest table entry in use (the table grows downward)
    LargeChunk* first;        // first chunk
    LargeChunk* current;      // first-fit start: the first free chunk
    LargeChunk* last;         // last chunk, always free, reaching up to tableBase
    uint32_t freeWords;       // words in free chunks
};
static_assert(sizeof(FixedSegment) == 32, "a FixedSpace segment record is eight words");

// Bytes of a segment record.
constexpr uint32_t fixedSegmentRecordBytes = 32;

// The segment list, in ascending address order of the first chunks.
extern FixedSegment* firstFixedSegment;
extern FixedSegment* lastFixedSegment;
extern FixedSegment* currentFixedSegment;

// Words of the chunk for a body of n bytes: size word, body, two zero bytes, rounded up.
constexpr uint32_t fixedChunkWordsFor(uint32_t bytes) { return static_cast<uint32_t>((bytes + 5ull) / 4 + 1); }

// Lays out the first segment: its record in the 32 bytes below base, one free chunk; 1 or 0.
int initFixedSpace(uint32_t base, uint32_t words);

// An object whose header lies in new space and whose body is a FixedSpace chunk; 0 on failure.
ObjectHeader* allocFixedObject(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// Takes a chunk of n words for owner from some segment; answers its data address or 0.
uint32_t fixedChunkAlloc(uint32_t owner, uint32_t n, int compactTables);
// Gives the chunk owned by owner to newOwner, or frees it when newOwner is 0.
void setFixedBodyOwner(uint32_t owner, uint32_t newOwner);
// The chunk entry whose owner is the given header, in any segment, or 0.
LargeChunk* fixedChunkOfOwner(uint32_t owner);
// True when the address lies in the chunks of some segment.
bool isInFixedSpace(uint32_t address);
// Adds a segment of n words above oldSpaceStart; 1, or 0 when the platform has no memory.
int growFixedSpace(uint32_t n);
// After a scavenge: frees the chunks of dead new objects, follows moved owners, merges free runs.
void afterScavengeFixedSpace();
// Global collection, after marking: frees the chunks of unmarked owners outside new space.
void freeUnmarkedFixedBodies();
// Global collection, after OT compaction: follows moved OldSpace owners.
void forwardFixedOwners();
// Packs every segment's table.
void compactFixedTables();
// Packs one segment's table and gives the words back to its last chunk.
void compactFixedSegmentTable(FixedSegment* s);
// The segment whose chunks contain the address, or 0.
FixedSegment* fixedSegmentOfAddress(uint32_t address);

// Statistics.
uint32_t fixedSegmentUsedWords(const FixedSegment* s);
uint32_t fixedUsedWords();
uint32_t fixedTableWords();
uint32_t fixedSegmentCount();
uint32_t fixedCurrentUsedChunks();

// Writes every used chunk's words, then each segment's table with its boundary marks.
uint32_t writeFixedSpace(SpaceWriteFn write, void* file, uint32_t* outBytes);

// Primitive 1042: grows FixedSpace by a SmallInteger byte count (rounded up to words) and
// answers true or false; failure code 3 for a bad argument.
PrimResult primGrowFixedSpace(oop bytes);

// Walks every segment; answers a text naming the first inconsistency, or 0 when sound.
const char* verifyFixedSpace();
