// LargeSpace: first-fit chunk allocation, owner changes, sliding compaction and the walkers.
#include "mman/mmLargeSpace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"

LargeChunk* largeTableBase = nullptr;
LargeChunk* largeTableTop = nullptr;
LargeChunk* firstLargeChunk = nullptr;
LargeChunk* lastLargeChunk = nullptr;
LargeChunk* currentLargeChunk = nullptr;
uint32_t largeFreeWords = 0;
uint32_t largeBudget = 0;
uint32_t largeRequest = 0;
uint32_t largeSpaceBase = 0;
uint32_t largeSpaceWords = 0;

// True once an area is laid out; an engine without LargeSpace answers 0 to every request.
static bool haveLargeSpace() { return lastLargeChunk != nullptr; }

// The chunk taken by the last successful largeChunkAlloc (so the allocator can fix its owner).
static LargeChunk* lastTakenLargeChunk = nullptr;

// Points the search start at the first free chunk (the last chunk is always free).
static void restartLargeSearch() {
    LargeChunk* c = firstLargeChunk;
    while (c && c->owner != 0) c = c->next;
    currentLargeChunk = c;
}

// Sets the body address of an owner (or of its forwarded copy), keeping the marker's tag bit.
static void pointOwnerAtChunk(uint32_t owner, uint32_t data) {
    ObjectHeader* h = hdr(owner);
    if (isForwarded(h)) h = hdr(h->dataPtr & ~3u);
    h->dataPtr = (data + 4) | (h->dataPtr & 1u);
}

// Unlinks the chunk after c from the chain, adds its words to c and marks its table slot unused.
void chunkAbsorbNext(LargeChunk* c, LargeChunk** last) {
    LargeChunk* d = c->next;
    c->words += d->words;
    c->next = d->next;
    if (d->next) d->next->prev = c;
    else *last = c;
    d->data = 0;
    d->prev = d->next = nullptr;
    d->owner = 0;
    d->words = 0;
}

// True when a chunk owner is a new-space header that the last scavenge did not forward.
static bool isDeadNewOwner(uint32_t owner) {
    return owner != 0 && isNewSpaceHeader(owner) && !isForwarded(hdr(owner));
}

// The budget the tenure policy compares free words with: a share of the area, or 5000 words by default.
void setLargeBudget(uint32_t f3) {
    if (f3 == 0) {
        largeBudget = 5000;
        return;
    }
    double budget = (1.0 - f3 / 10000.0) * largeSpaceWords;
    largeBudget = budget > 0 ? static_cast<uint32_t>(budget) : 0;
}

// One free chunk covers the area below the single table entry at its top.
int initLargeSpace(uint32_t base, uint32_t words, uint32_t f3) {
    if (words < 2 * largeEntryWords) return 0;
    largeSpaceBase = base;
    largeSpaceWords = words;
    LargeChunk* top = reinterpret_cast<LargeChunk*>(wordAt(base + 4 * words) - largeEntryWords);
    largeTableTop = largeTableBase = top;
    top->prev = top->next = nullptr;
    top->owner = 0;
    top->data = base;
    top->words = words - largeEntryWords;
    firstLargeChunk = lastLargeChunk = currentLargeChunk = top;
    largeFreeWords = top->words;
    largeRequest = 0;
    lastTakenLargeChunk = nullptr;
    setLargeBudget(f3);
    return 1;
}

// Walks the chain from the search start; the first free chunk big enough is the answer.
LargeChunk* chunkFirstFit(LargeChunk* from, uint32_t n) {
    LargeChunk* c = from;
    while (c && (c->owner != 0 || c->words < n)) c = c->next;
    return c;
}

// An exact fit is taken whole; otherwise the tail is split off with an entry taken from the last chunk.
int chunkSplitFor(LargeChunk* c, uint32_t n, LargeChunk** tableBase, LargeChunk** last, uint32_t* freeWords) {
    if (c->words == n && c != *last) return 1;
    uint32_t need = (c == *last) ? n + largeEntryWords : largeEntryWords;
    if ((*last)->words < need) return 0;
    LargeChunk* e = *tableBase - 1;
    *tableBase = e;
    (*last)->words -= largeEntryWords;
    *freeWords -= largeEntryWords;
    e->owner = 0;
    e->words = c->words - n;
    e->data = c->data + 4 * n;
    e->prev = c;
    e->next = c->next;
    if (c->next) c->next->prev = e;
    else *last = e;
    c->next = e;
    c->words = n;
    return 1;
}

// First fit from the search start; a failure records the request and asks for room.
uint32_t largeChunkAlloc(uint32_t owner, uint32_t n) {
    if (!haveLargeSpace()) return 0;
    LargeChunk* c = chunkFirstFit(currentLargeChunk, n);
    if (!c || !chunkSplitFor(c, n, &largeTableBase, &lastLargeChunk, &largeFreeWords)) {
        if (n + largeEntryWords > largeRequest) largeRequest = n + largeEntryWords;
        memRequestInterrupt(compactLargeSpaceInterrupt);
        return 0;
    }
    c->owner = owner;
    largeFreeWords -= n;
    if (c == currentLargeChunk) currentLargeChunk = chunkFirstFit(c->next, 0);
    lastTakenLargeChunk = c;
    return c->data;
}

// Owners are found by walking the chain (chunks do not know their table slots from the body).
LargeChunk* largeChunkOfOwner(uint32_t owner) {
    if (owner == 0) return nullptr;
    for (LargeChunk* c = firstLargeChunk; c; c = c->next)
        if (c->owner == owner) return c;
    return nullptr;
}

// Frees the chunk (0) or hands it over; frees restart the search at the first free chunk.
void setLargeBodyOwner(uint32_t owner, uint32_t newOwner) {
    LargeChunk* c = largeChunkOfOwner(owner);
    if (!c) return;
    if (newOwner != 0) {
        c->owner = newOwner;
        return;
    }
    c->owner = 0;
    largeFreeWords += c->words;
    restartLargeSearch();
}

// Body chunk first, then a header in eden or pastSpace; the chunk goes back when neither has room.
ObjectHeader* allocLargeObject(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (flags & hasPtrsBit) return nullptr;
    uint32_t data = largeChunkAlloc(edenPtr, static_cast<uint32_t>((bytes + 3ull) / 4 + 1));
    if (data == 0) return nullptr;
    LargeChunk* chunk = lastTakenLargeChunk;
    ObjectHeader* o = allocNewHeaderOnly();
    if (!o) {
        chunk->owner = 0;
        largeFreeWords += chunk->words;
        restartLargeSearch();
        return nullptr;
    }
    chunk->owner = addressOf(o);
    o->dataPtr = data + 4;
    o->cls = cls;
    o->flags = withSizeField(flags, sizeCodeLarge);
    *wordAt(data) = bytes;
    if (fill != fillNone) {
        uint32_t* body = wordAt(data + 4);
        for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) body[i] = fill;
    }
    return o;
}

// Merges free followers into the free chunk c and moves the next used chunk down into it, repeatedly.
static void slideLargeChunksFrom(LargeChunk* c) {
    while (c && c->next) {
        while (c->next && c->next->owner == 0) chunkAbsorbNext(c, &lastLargeChunk);
        LargeChunk* u = c->next;
        if (!u) break;
        std::memmove(wordAt(c->data), wordAt(u->data), 4 * u->words);
        uint32_t freeWords = c->words;
        c->words = u->words;
        u->words = freeWords;
        c->owner = u->owner;
        u->owner = 0;
        pointOwnerAtChunk(c->owner, c->data);
        // The entries exchange roles: the used one keeps the low data, the free one follows it.
        u->data = c->data + 4 * c->words;
        c = u;
    }
}

// Slides from the search start (no free chunk lies before it) and gives the freed entries back.
void compactLargeSpace() {
    if (!haveLargeSpace()) return;
    slideLargeChunksFrom(currentLargeChunk);
    compactLargeChunkTable();
}

// Two fingers: the lowest used entries move into unused slots from the top down, links follow them.
LargeChunk* compactChunkTable(LargeChunk* base, LargeChunk* top, LargeChunk** first, LargeChunk** last) {
    LargeChunk* lo = base;
    LargeChunk* hi = top;
    while (lo <= hi && lo->data == 0) lo++;
    while (hi > lo) {
        if (hi->data == 0) {
            *hi = *lo;
            if (hi->prev) hi->prev->next = hi;
            else *first = hi;
            if (hi->next) hi->next->prev = hi;
            else *last = hi;
            lo->data = 0;
            lo++;
            while (lo <= hi && lo->data == 0) lo++;
        }
        hi--;
    }
    return lo;
}

// Packs the table; the words of the slots freed at its bottom go to the last chunk.
void compactLargeChunkTable() {
    if (!haveLargeSpace()) return;
    LargeChunk* newBase = compactChunkTable(largeTableBase, largeTableTop, &firstLargeChunk, &lastLargeChunk);
    uint32_t given = largeEntryWords * static_cast<uint32_t>(newBase - largeTableBase);
    largeTableBase = newBase;
    lastLargeChunk->words += given;
    largeFreeWords += given;
    restartLargeSearch();
}

// Moves the body of an old owner's chunk into OldSpace; answers whether it moved.
static bool evictLargeBody(LargeChunk* c) {
    ObjectHeader* h = hdr(c->owner);
    // A PermSpace owner is about to hold an OldSpace body: it must be entered in OldRt first, or the
    // next OldSpace collection misses that reference. This is the place for that remembering; when
    // OldRt cannot take it, the body stays in LargeSpace.
    if (isPermSpaceHeader(c->owner) && !memRememberInOldRtHook(h)) return false;
    uint32_t bytes = *wordAt(c->data);
    if (bytes == 0) {
        h->dataPtr = h->dataPtr & 1u;
        h->flags = withSizeField(h->flags, 0);
    } else {
        uint32_t extent = bodyExtentWordsFor(bytes);
        uint32_t area = allocOldData(extent, 0);
        if (area == 0) return false;
        uint32_t body = bytes > maxInlineSize ? area + 4 : area;
        if (bytes > maxInlineSize) *wordAt(area) = bytes;
        std::memcpy(wordAt(body), wordAt(c->data + 4), 4 * bodyWordsFor(bytes));
        h->dataPtr = body | (h->dataPtr & 1u);
        h->flags = withSizeField(h->flags, bytes > maxInlineSize ? sizeCodeExtended : bytes);
    }
    c->owner = 0;
    largeFreeWords += c->words;
    return true;
}

// Compacts when the pending request fits the free words, else first evicts old owners' bodies.
void largeSpaceMakeRoom() {
    uint32_t r = largeRequest;
    largeRequest = 0;
    if (!haveLargeSpace()) return;
    if (r <= largeFreeWords) {
        compactLargeSpace();
    } else if (r < (addressOf(largeTableBase) - firstLargeChunk->data) / 4) {
        for (LargeChunk* c = lastLargeChunk; c && largeFreeWords < r; c = c->prev) {
            if (c->owner != 0 && !isNewSpaceHeader(c->owner)) evictLargeBody(c);
        }
        restartLargeSearch();
        compactLargeSpace();
    }
    largeRequest = 0;
}

// One pass over the chain after a scavenge: owners followed or freed, free runs merged.
uint32_t chunksAfterScavenge(LargeChunk* first, LargeChunk** last) {
    uint32_t freeWords = 0;
    for (LargeChunk* c = first; c; c = c->next) {
        uint32_t owner = c->owner;
        if (owner != 0 && isNewSpaceHeader(owner)) {
            ObjectHeader* h = hdr(owner);
            c->owner = isForwarded(h) ? (h->dataPtr & ~3u) : 0;
        }
        if (c->owner == 0) {
            while (c->next && (c->next->owner == 0 || isDeadNewOwner(c->next->owner))) chunkAbsorbNext(c, last);
            freeWords += c->words;
        }
    }
    return freeWords;
}

// Free chunks absorb free or dead followers; forwarded owners are followed; dead owners freed.
void afterScavengeLargeSpace() {
    if (!haveLargeSpace()) return;
    largeFreeWords = chunksAfterScavenge(firstLargeChunk, &lastLargeChunk);
    compactLargeChunkTable();
}

// Old owners left unmarked by the global collection are dead: their chunks become free.
void freeUnmarkedLargeBodies() {
    for (LargeChunk* c = firstLargeChunk; c; c = c->next) {
        if (c->owner != 0 && !isNewSpaceHeader(c->owner) && !(hdr(c->owner)->flags & isMarkedBit)) {
            c->owner = 0;
            largeFreeWords += c->words;
        }
    }
    restartLargeSearch();
}

// Owners that the OT compaction moved are followed to their new entries, then every chunk slides down.
void forwardAndCompactLargeSpace() {
    for (LargeChunk* c = firstLargeChunk; c; c = c->next) {
        if (c->owner != 0 && isOldSpaceHeader(c->owner) && (hdr(c->owner)->flags & isMarkedBit))
            c->owner = hdr(c->owner)->dataPtr & ~3u;
    }
    restartLargeSearch();
    compactLargeSpace();
}

uint32_t largeExcessWords() { return largeBudget > largeFreeWords ? largeBudget - largeFreeWords : 0; }

// Counts the used chunks for the memory statistics.
uint32_t largeUsedChunkCount() {
    uint32_t n = 0;
    for (LargeChunk* c = firstLargeChunk; c; c = c->next) n += c->owner != 0;
    return n;
}

// Adds up the words of the used chunks for the memory statistics.
uint32_t largeUsedWords() {
    uint32_t n = 0;
    for (LargeChunk* c = firstLargeChunk; c; c = c->next)
        if (c->owner != 0) n += c->words;
    return n;
}

// The data from the first chunk up to the last chunk's data, then the table entries.
uint32_t writeLargeSpace(SpaceWriteFn write, void* file, uint32_t* outBytes) {
    if (!haveLargeSpace()) return 0;
    uint32_t dataBytes = (lastLargeChunk->data - firstLargeChunk->data) & ~3u;
    uint32_t err = write(file, wordAt(firstLargeChunk->data), dataBytes);
    if (err) return err;
    *outBytes += dataBytes;
    uint32_t tableBytes = addressOf(largeTableTop + 1) - addressOf(largeTableBase);
    err = write(file, largeTableBase, tableBytes);
    if (err) return err;
    *outBytes += tableBytes;
    return 0;
}

static char chunkReport[256];

// Writes a verifier report into the one shared buffer (each report replaces the last).
const char* chunkFault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(chunkReport, sizeof chunkReport, format, args);
    va_end(args);
    return chunkReport;
}

// Checks one used chunk against its owner's header.
static const char* verifyChunkOwner(const char* space, const LargeChunk* c, uint32_t sizeCode) {
    ObjectHeader* h = hdr(c->owner);
    if (!isObjectRef(c->owner))
        return chunkFault("%s: chunk entry 0x%x (data 0x%x): owner 0x%x is not a header", space,
                          addressOf(c), c->data, c->owner);
    uint32_t field = sizeField(h);
    if (field != sizeCode && !(sizeCode == sizeCodeFixed && field == sizeCodeFixedAlt))
        return chunkFault("%s: chunk entry 0x%x: owner 0x%x has size code 0x%x, expected 0x%x", space,
                          addressOf(c), c->owner, field, sizeCode);
    if ((h->dataPtr & ~1u) != c->data + 4)
        return chunkFault("%s: chunk entry 0x%x: owner 0x%x has dataPtr 0x%x, expected 0x%x", space,
                          addressOf(c), c->owner, h->dataPtr, c->data + 4);
    uint32_t bytes = *wordAt(c->data);
    uint32_t expect = sizeCode == sizeCodeLarge ? bodyWordsFor(bytes) + 1 : (bytes + 5) / 4 + 1;
    if (c->words != expect)
        return chunkFault("%s: chunk entry 0x%x: %u words for a body of %u bytes, expected %u", space,
                          addressOf(c), c->words, bytes, expect);
    if (hasPtrs(h))
        return chunkFault("%s: chunk entry 0x%x: owner 0x%x is a pointer object", space, addressOf(c),
                          c->owner);
    // The terminating zero bytes that lie past the body's last word (inside it they belong to the body).
    const uint8_t* body = reinterpret_cast<const uint8_t*>(wordAt(c->data + 4));
    for (uint32_t j = bytes; sizeCode == sizeCodeFixed && j < bytes + 2; j++)
        if (j >= 4 * bodyWordsFor(bytes) && body[j] != 0)
            return chunkFault("%s: chunk entry 0x%x: byte %u after the %u-byte body of 0x%x is 0x%x, expected 0",
                              space, addressOf(c), j, bytes, c->owner, body[j]);
    return nullptr;
}

const char* verifyChunkArea(const char* space, uint32_t areaBase, LargeChunk* tableBase, LargeChunk* tableTop,
                            LargeChunk* first, LargeChunk* last, LargeChunk* current, uint32_t freeWords,
                            uint32_t sizeCode) {
    if (tableBase > tableTop || tableBase == nullptr)
        return chunkFault("%s: table base 0x%x above table top 0x%x", space, addressOf(tableBase),
                          addressOf(tableTop));
    uint32_t slots = 0;
    for (LargeChunk* e = tableBase; e <= tableTop; e++) slots += e->data != 0;
    if (!last)
        return chunkFault("%s: no last chunk", space);
    if (!first || first->prev)
        return chunkFault("%s: first chunk 0x%x missing or has a predecessor", space, addressOf(first));
    if (first->data != areaBase)
        return chunkFault("%s: first chunk data 0x%x, expected the area base 0x%x", space, first->data,
                          areaBase);
    uint32_t count = 0, free = 0;
    bool seenFree = false;
    const LargeChunk* firstFree = nullptr;
    for (LargeChunk* c = first; c; c = c->next) {
        if (c < tableBase || c > tableTop)
            return chunkFault("%s: chunk entry 0x%x outside the table [0x%x, 0x%x]", space, addressOf(c),
                              addressOf(tableBase), addressOf(tableTop));
        if (++count > slots)
            return chunkFault("%s: chain longer than the %u used table slots (a loop?)", space, slots);
        if (c->data == 0)
            return chunkFault("%s: chunk entry 0x%x in the chain is marked unused", space, addressOf(c));
        if (c->next && c->next->prev != c)
            return chunkFault("%s: chunk entry 0x%x: next 0x%x links back to 0x%x", space, addressOf(c),
                              addressOf(c->next), addressOf(c->next->prev));
        if (c->next && c->next->data != c->data + 4 * c->words)
            return chunkFault("%s: chunk entry 0x%x (data 0x%x, %u words) is followed by data 0x%x, expected 0x%x",
                              space, addressOf(c), c->data, c->words, c->next->data, c->data + 4 * c->words);
        if (!c->next && c->owner != 0)
            return chunkFault("%s: last chunk 0x%x is owned by 0x%x, expected free", space, addressOf(c), c->owner);
        if (c->owner == 0) {
            free += c->words;
            if (!seenFree) firstFree = c;
            seenFree = true;
        } else if (const char* fault = verifyChunkOwner(space, c, sizeCode)) {
            return fault;
        }
        if (!c->next && c != last)
            return chunkFault("%s: chain ends at 0x%x but the last chunk is 0x%x", space, addressOf(c),
                              addressOf(last));
    }
    if (count != slots)
        return chunkFault("%s: %u chunks in the chain but %u used table slots", space, count, slots);
    if (last->owner != 0)
        return chunkFault("%s: last chunk 0x%x is owned by 0x%x, expected free", space, addressOf(last), last->owner);
    if (last->data + 4 * last->words != addressOf(tableBase))
        return chunkFault("%s: last chunk ends at 0x%x, expected the table base 0x%x", space,
                          last->data + 4 * last->words, addressOf(tableBase));
    if (free != freeWords)
        return chunkFault("%s: free chunks hold %u words, the count says %u", space, free, freeWords);
    if (current != firstFree)
        return chunkFault("%s: search start 0x%x, expected the first free chunk 0x%x", space, addressOf(current),
                          addressOf(firstFree));
    return nullptr;
}

// The area must end at the table top, then the common chunk-area walk checks tiling and counts.
const char* verifyLargeSpace() {
    if (!largeTableTop) return nullptr;
    if (addressOf(largeTableTop + 1) != largeSpaceBase + 4 * largeSpaceWords)
        return chunkFault("LargeSpace: table top 0x%x does not end the area at 0x%x", addressOf(largeTableTop),
                          largeSpaceBase + 4 * largeSpaceWords);
    return verifyChunkArea("LargeSpace", largeSpaceBase, largeTableBase, largeTableTop, firstLargeChunk,
                           lastLargeChunk, currentLargeChunk, largeFreeWords, sizeCodeLarge);
}
