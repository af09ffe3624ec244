// Segmented object lists: growing, walking with removal, shrinking, forwarding and checking the rings.
#include "mman/mmSegList.h"

#include <cstdarg>
#include <cstdio>

#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"

oop objectListChunkClass = 0;
int (*objectListInterruptCheck)() = nullptr;

// Words of a chunk's body.
constexpr uint32_t objectListChunkWords = objectListChunkBytes / 4;

// The class of new chunks: the one set for lists, else the ByteArray class of the registry.
static oop chunkClass() { return objectListChunkClass ? objectListChunkClass : sysOop(byteArrayClassOopX); }

// A new empty chunk linked to itself, born marked while the incremental collector marks; 0 without room.
static oop newObjectListChunk() {
    ObjectHeader* h = allocOld(chunkClass(), objectListChunkBytes, 0, fillNone, 1);
    if (!h) return 0;
    if (memIncMarking) h->flags |= isMarkedBit;
    oop c = addressOf(h);
    uint32_t* w = objBody(h);
    w[objectListCountX] = 0;
    w[objectListNextX] = c;
    w[objectListPrevX] = c;
    return c;
}

// Gives a chunk's whole body back, leaving an empty object for the collectors.
static void truncateObjectListChunk(oop c) { shrinkOldObject(hdr(c), objectListChunkWords, 0); }

oop newObjectList() { return newObjectListChunk(); }

// Reuses the empty chunk after the current one before making a new one, so the ring stays small.
int addObjectListChunk(oop* list) {
    oop cur = *list;
    oop next = objectListNext(cur);
    if (objectListCount(next) == 0) {
        *list = next;
        return 1;
    }
    oop c = newObjectListChunk();
    if (!c) return 0;
    objectListWords(c)[objectListPrevX] = cur;
    objectListWords(c)[objectListNextX] = next;
    objectListWords(next)[objectListPrevX] = c;
    objectListWords(cur)[objectListNextX] = c;
    *list = c;
    return 1;
}

// The append every list owner does: into the current chunk, moving on when it holds 1000.
int appendToObjectList(oop* list, oop entry) {
    if (objectListCount(*list) >= objectListChunkEntries && !addObjectListChunk(list)) return 0;
    uint32_t* w = objectListWords(*list);
    w[objectListFirstEntryX + w[objectListCountX]] = entry;
    w[objectListCountX]++;
    return 1;
}

void objectListPrevChunk(oop* list) { *list = objectListPrev(*list); }

// Removes entry i of chunk k: the head chunk's last entry takes its place; answers whether the
// walk is over (the removed entry was the last one of the head chunk, which is now empty).
static bool removeObjectListEntry(oop* list, oop k, uint32_t i) {
    oop head = *list;
    uint32_t* hw = objectListWords(head);
    uint32_t n = --hw[objectListCountX];
    objectListWords(k)[objectListFirstEntryX + i] = hw[objectListFirstEntryX + n];
    if (n == 0) {
        *list = objectListPrev(head);
        return k == head;
    }
    return false;
}

// The body bytes an entry stands for (size word included when extended).
static uint32_t entryBytes(oop e) {
    if (!isObjectRef(e) || e == 0) return 0;
    ObjectHeader* h = hdr(e);
    uint32_t bytes = objDataSize(h);
    return bytes + (sizeField(h) == sizeCodeExtended ? 4 : 0);
}

// The one walker behind every enumeration: oldest chunk first, from a position, within limits.
static uint32_t walkObjectList(oop* list, ObjectListPredicate predicate, ObjectListAction action,
                               uint32_t position, int interruptible, uint32_t maxEntries, uint32_t maxBytes,
                               int* done, int* stop, uint32_t* count) {
    *done = 0;
    *stop = 0;
    *count = 0;
    // Find the first non-empty chunk after the current one, then the chunk the position names.
    oop k = objectListNext(*list);
    while (objectListCount(k) == 0 && k != *list) k = objectListNext(k);
    uint32_t chunkIndex = 0;
    for (uint32_t want = position / objectListChunkEntries; chunkIndex < want; chunkIndex++) {
        if (k == *list || objectListCount(k) == 0) {
            *done = 1;
            return position;
        }
        k = objectListNext(k);
        while (objectListCount(k) == 0 && k != *list) k = objectListNext(k);
    }
    uint32_t i = position % objectListChunkEntries;
    uint32_t bytes = 0;
    for (;;) {
        if (i >= objectListCount(k)) {
            if (k == *list) {
                *done = 1;
                break;
            }
            k = objectListNext(k);
            while (objectListCount(k) == 0 && k != *list) k = objectListNext(k);
            if (objectListCount(k) == 0) {
                *done = 1;
                break;
            }
            chunkIndex++;
            i = 0;
            continue;
        }
        if (*count >= maxEntries) break;
        if (maxBytes != 0xFFFFFFFFu && bytes >= maxBytes) break;
        if (interruptible && objectListInterruptCheck && objectListInterruptCheck()) break;
        oop e = objectListWords(k)[objectListFirstEntryX + i];
        int stopNow = 0;
        int keep = predicate(e, &stopNow);
        (*count)++;
        if (maxBytes != 0xFFFFFFFFu) bytes += entryBytes(e);
        if (keep) {
            i++;
        } else {
            action(e);
            if (removeObjectListEntry(list, k, i)) {
                *done = 1;
                if (stopNow) *stop = 1;
                break;
            }
        }
        if (stopNow) {
            *stop = 1;
            break;
        }
    }
    return chunkIndex * objectListChunkEntries + i;
}

// A full walk without limits, from the oldest entry.
uint32_t enumerateObjectList(oop* list, ObjectListPredicate predicate, ObjectListAction action) {
    int done, stop;
    uint32_t count;
    return walkObjectList(list, predicate, action, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &done, &stop, &count);
}

uint32_t enumerateObjectListFrom(oop* list, ObjectListPredicate predicate, ObjectListAction action,
                                 uint32_t position, uint32_t maxEntries, int* done, int* stop, uint32_t* count) {
    return walkObjectList(list, predicate, action, position, 0, maxEntries, 0xFFFFFFFFu, done, stop, count);
}

uint32_t enumerateObjectListBounded(oop* list, ObjectListPredicate predicate, ObjectListAction action,
                                    uint32_t position, int interruptible, uint32_t maxEntries,
                                    uint32_t maxBytes, int* done, int* stop, uint32_t* count) {
    return walkObjectList(list, predicate, action, position, interruptible, maxEntries, maxBytes, done, stop,
                          count);
}

// Unlinks each empty chunk after the current one and gives its body back.
void freeEmptyChunksAfterCurrent(oop* list) {
    oop cur = *list;
    for (oop next = objectListNext(cur); next != cur && objectListCount(next) == 0; next = objectListNext(cur)) {
        oop after = objectListNext(next);
        objectListWords(cur)[objectListNextX] = after;
        objectListWords(after)[objectListPrevX] = cur;
        truncateObjectListChunk(next);
    }
}

// Truncates every chunk of the ring from `from` up to (not including) `end`.
static void truncateChunksBetween(oop from, oop end) {
    for (oop c = from; c != end;) {
        oop next = objectListNext(c);
        truncateObjectListChunk(c);
        c = next;
    }
}

// After the walk only the current chunk is kept, empty, in a ring of its own.
void emptyObjectList(oop* list, ObjectListPredicate predicate, ObjectListAction action) {
    enumerateObjectList(list, predicate, action);
    oop cur = *list;
    truncateChunksBetween(objectListNext(cur), cur);
    uint32_t* w = objectListWords(cur);
    w[objectListNextX] = cur;
    w[objectListPrevX] = cur;
    w[objectListCountX] = 0;
}

// Every chunk keeps its header but loses its body; the collectors reclaim the empty objects.
void releaseObjectList(oop* list) {
    oop cur = *list;
    *list = 0;
    if (!cur) return;
    oop next = objectListNext(cur);
    truncateChunksBetween(next, cur);
    truncateObjectListChunk(cur);
}

// Each chunk is freed at once; the next link is read before its chunk goes.
void freeObjectList(oop chunk) {
    if (!chunk) return;
    oop c = objectListNext(chunk);
    while (c != chunk) {
        oop next = objectListNext(c);
        freeObject(hdr(c));
        c = next;
    }
    freeObject(hdr(chunk));
}

void relocateObjectList(int swap, int relocateHeaders, oop chunk, ObjectListRelocateFn relocateOop,
                        ObjectListRelocateFn relocateBody) {
    oop c = chunk;
    for (uint32_t chunks = 0; c && chunks < 1000000; chunks++) {
        ObjectHeader* h = hdr(c);
        if (relocateHeaders && isPermSpaceHeader(c)) {
            if (!(h->cls & 1)) relocateOop(&h->cls);
            relocateBody(&h->dataPtr);
        }
        uint32_t* w = objBody(h);
        if (swap) w[objectListCountX] = __builtin_bswap32(w[objectListCountX]);
        uint32_t end = objectListFirstEntryX + w[objectListCountX];
        if (end > objectListFirstEntryX + objectListChunkEntries) end = objectListFirstEntryX + objectListChunkEntries;
        for (uint32_t i = objectListNextX; i < end; i++) {
            if (swap) w[i] = __builtin_bswap32(w[i]);
            relocateOop(&w[i]);
        }
        c = w[objectListNextX];
        if (c == chunk) break;
    }
}

// An oop naming an OldSpace header the compactor moved (still marked) gets the new address.
static void forwardListWord(uint32_t* w) {
    oop x = *w;
    if (isObjectRef(x) && x != 0 && isOldSpaceHeader(x) && (hdr(x)->flags & isMarkedBit))
        *w = hdr(x)->dataPtr & ~3u;
}

// After OT compaction: the start, every link and every entry follow their moved objects.
void forwardObjectList(oop chunk) {
    forwardListWord(&chunk);
    oop c = chunk;
    do {
        uint32_t* w = objectListWords(c);
        for (uint32_t i = objectListNextX, end = objectListFirstEntryX + w[objectListCountX]; i < end; i++)
            forwardListWord(&w[i]);
        c = w[objectListNextX];
    } while (c != chunk);
}

// The collectors keep the chunks themselves alive by marking them.
void markObjectListChunks(oop chunk) {
    oop c = chunk;
    do {
        hdr(c)->flags |= isMarkedBit;
        c = objectListNext(c);
    } while (c != chunk);
}

// A walk round the ring comparing each chunk with the object.
bool objectListIncludesChunk(oop chunk, oop object) {
    oop c = chunk;
    do {
        if (c == object) return true;
        c = objectListNext(c);
    } while (c != chunk);
    return false;
}

// Counts the chunks of the ring, 1000 entries each.
uint32_t objectListCapacity(oop chunk) {
    uint32_t n = 0;
    oop c = chunk;
    do {
        n += objectListChunkEntries;
        c = objectListNext(c);
    } while (c != chunk);
    return n;
}

// Adds up the counts of all chunks.
uint32_t objectListSize(const oop* list) {
    uint32_t n = 0;
    oop c = *list;
    do {
        n += objectListCount(c);
        c = objectListNext(c);
    } while (c != *list);
    return n;
}

void noAction(oop) {}

static char listReport[256];

// Formats a list verifier report and answers it.
static const char* listFault(const char* format, ...) __attribute__((format(printf, 1, 2)));
static const char* listFault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(listReport, sizeof listReport, format, args);
    va_end(args);
    return listReport;
}

// Each chunk: an old ByteArray of 4012 bytes, a count of at most 1000, links both ways, object entries.
const char* verifyObjectList(oop chunk) {
    if (!isObjectRef(chunk) || chunk == 0) return listFault("object list: 0x%x is not a chunk", chunk);
    oop c = chunk;
    uint32_t chunks = 0;
    do {
        if (++chunks > 1000000) return listFault("object list 0x%x: ring does not close", chunk);
        ObjectHeader* h = hdr(c);
        if (isNewSpaceHeader(c))
            return listFault("object list 0x%x: chunk 0x%x lies in new space", chunk, c);
        if (h->cls != chunkClass())
            return listFault("object list 0x%x: chunk 0x%x has class 0x%x, expected 0x%x", chunk, c, h->cls,
                             chunkClass());
        if (h->dataPtr == 0 || objDataSize(h) != objectListChunkBytes || hasPtrs(h))
            return listFault("object list 0x%x: chunk 0x%x has a body of %u bytes, expected %u bytes", chunk, c,
                             h->dataPtr ? objDataSize(h) : 0, objectListChunkBytes);
        uint32_t* w = objBody(h);
        if (w[objectListCountX] > objectListChunkEntries)
            return listFault("object list 0x%x: chunk 0x%x counts %u entries, at most %u", chunk, c,
                             w[objectListCountX], objectListChunkEntries);
        oop next = w[objectListNextX];
        if (!isObjectRef(next) || next == 0 || objectListPrev(next) != c)
            return listFault("object list 0x%x: chunk 0x%x: next 0x%x does not link back", chunk, c, next);
        for (uint32_t i = 0; i < w[objectListCountX]; i++) {
            oop e = w[objectListFirstEntryX + i];
            if (!isObjectRef(e) || e == 0)
                return listFault("object list 0x%x: chunk 0x%x entry %u is 0x%x, expected an object", chunk, c,
                                 i, e);
        }
        c = next;
    } while (c != chunk);
    return nullptr;
}
