// Segmented object lists: rings of ByteArray chunks of 1000 oops that no collector traces.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

constexpr uint32_t objectListChunkEntries = 1000;
constexpr uint32_t objectListChunkBytes = 4012;      // count, next, prev, 1000 entries
constexpr uint32_t objectListCountX = 0;
constexpr uint32_t objectListNextX = 1;
constexpr uint32_t objectListPrevX = 2;
constexpr uint32_t objectListFirstEntryX = 3;

// Decides about an entry: non-zero keeps it, 0 hands it to the action and removes it; *stop ends the walk.
using ObjectListPredicate = int (*)(oop entry, int* stop);
// Called with every removed entry.
using ObjectListAction = void (*)(oop entry);

// The body words of a chunk.
inline uint32_t* objectListWords(oop chunk) { return objBody(hdr(chunk)); }
// Entries in use in a chunk.
inline uint32_t objectListCount(oop chunk) { return objectListWords(chunk)[objectListCountX]; }
inline oop objectListNext(oop chunk) { return objectListWords(chunk)[objectListNextX]; }
inline oop objectListPrev(oop chunk) { return objectListWords(chunk)[objectListPrevX]; }

// A new one-chunk list, or 0 when OldSpace has no room.
oop newObjectList();
// Moves the list on to an empty next chunk, linking in a new one when needed; 1 or 0.
int addObjectListChunk(oop* list);
// Appends an entry, moving to a new chunk when the current one is full; 1 or 0.
int appendToObjectList(oop* list, oop entry);
// The list variable moves to the previous chunk.
void objectListPrevChunk(oop* list);
// Walks every entry oldest first, removing those the predicate refuses; answers where it stopped.
uint32_t enumerateObjectList(oop* list, ObjectListPredicate predicate, ObjectListAction action);
// Resumable walk from a position (chunk index × 1000 + entry index), at most maxEntries entries.
uint32_t enumerateObjectListFrom(oop* list, ObjectListPredicate predicate, ObjectListAction action,
                                 uint32_t position, uint32_t maxEntries, int* done, int* stop,
                                 uint32_t* count);
// As enumerateObjectListFrom, also stopping after maxBytes body bytes (all ones: no limit) and,
// when interruptible, when a process switch is pending after the interrupts were serviced.
uint32_t enumerateObjectListBounded(oop* list, ObjectListPredicate predicate, ObjectListAction action,
                                    uint32_t position, int interruptible, uint32_t maxEntries,
                                    uint32_t maxBytes, int* done, int* stop, uint32_t* count);
// Truncates the empty chunks right after the current one and drops them from the ring.
void freeEmptyChunksAfterCurrent(oop* list);
// Walks the list, then keeps only the current chunk, empty and linked to itself.
void emptyObjectList(oop* list, ObjectListPredicate predicate, ObjectListAction action);
// Clears the variable and truncates every chunk to an empty object.
void releaseObjectList(oop* list);
// Frees every chunk of the ring.
void freeObjectList(oop chunk);
// Rewrites one saved word in place for its new address (start-up relocation).
using ObjectListRelocateFn = void (*)(uint32_t* word);
// Start-up: relocates the links and entries of every chunk (byte-reversing them first with swap);
// with relocateHeaders, a PermSpace chunk's class (relocateOop) and body pointer (relocateBody) too.
void relocateObjectList(int swap, int relocateHeaders, oop chunk, ObjectListRelocateFn relocateOop,
                        ObjectListRelocateFn relocateBody);
// Replaces every link and entry naming a moved OldSpace object by its new address.
void forwardObjectList(oop chunk);
// Sets isMarked on every chunk of the ring.
void markObjectListChunks(oop chunk);
// True when the object is one of the ring's chunks.
bool objectListIncludesChunk(oop chunk, oop object);
// 1000 × the number of chunks.
uint32_t objectListCapacity(oop chunk);
// Entries in use in all chunks.
uint32_t objectListSize(const oop* list);
// An action that does nothing.
void noAction(oop entry);

// Services pending interrupts for an interruptible walk and answers non-zero when a process switch
// is pending (the walk then stops); 0 until the interrupt service exists.
extern int (*objectListInterruptCheck)();

// Where list chunks get their class (the ByteArray class); 0 means registry slot 24.
extern oop objectListChunkClass;

// Walks the ring; answers a text naming the first inconsistency, or 0 when sound.
const char* verifyObjectList(oop chunk);
