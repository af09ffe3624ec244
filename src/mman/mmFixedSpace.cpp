// FixedSpace: segments of never-moving byte bodies, their first-fit allocation, owners and walkers.
#include "mman/mmFixedSpace.h"

#include <cstdio>
#include <initializer_list>

#include "mman/mmNewSpace.h"
#include "platpc/ntVirtualMemory.h"

FixedSegment* firstFixedSegment = nullptr;
FixedSegment* lastFixedSegment = nullptr;
FixedSegment* currentFixedSegment = nullptr;

// The chunk and segment of the last successful fixedChunkAlloc (so the allocator can fix its owner).
static LargeChunk* lastTakenFixedChunk = nullptr;
static FixedSegment* lastTakenFixedSegment = nullptr;

// Points a segment's search start at its first free chunk.
static void restartFixedSearch(FixedSegment* s) { s->current = chunkFirstFit(s->first, 0); }

// Writes an empty segment record whose single free chunk starts right after the record.
static void layoutFixedSegment(FixedSegment* s, uint32_t areaEnd) {
    LargeChunk* top = reinterpret_cast<LargeChunk*>(wordAt(areaEnd)) - 1;
    top->prev = top->next = nullptr;
    top->owner = 0;
    top->data = addressOf(s) + fixedSegmentRecordBytes;
    top->words = (addressOf(top) - top->data) / 4;
    s->next = s->prev = nullptr;
    s->tableTop = s->tableBase = top;
    s->first = s->current = s->last = top;
    s->freeWords = top->words;
}

// Links a segment into the list in ascending order of its first chunk's address.
static void linkFixedSegment(FixedSegment* s) {
    FixedSegment* after = nullptr;
    for (FixedSegment* t = firstFixedSegment; t && t->first->data < s->first->data; t = t->next) after = t;
    s->prev = after;
    s->next = after ? after->next : firstFixedSegment;
    if (s->next) s->next->prev = s;
    else lastFixedSegment = s;
    if (after) after->next = s;
    else firstFixedSegment = s;
}

// The first segment keeps its record in the 32 bytes reserved just below its area.
int initFixedSpace(uint32_t base, uint32_t words) {
    if (words < 2 * largeEntryWords) return 0;
    FixedSegment* s = reinterpret_cast<FixedSegment*>(wordAt(base - fixedSegmentRecordBytes));
    firstFixedSegment = lastFixedSegment = currentFixedSegment = nullptr;
    layoutFixedSegment(s, base + 4 * words);
    linkFixedSegment(s);
    currentFixedSegment = s;
    lastTakenFixedChunk = nullptr;
    lastTakenFixedSegment = nullptr;
    return 1;
}

// Packs one table; the words of the slots freed at its bottom go to the segment's last chunk.
void compactFixedSegmentTable(FixedSegment* s) {
    LargeChunk* newBase = compactChunkTable(s->tableBase, s->tableTop, &s->first, &s->last);
    uint32_t given = largeEntryWords * static_cast<uint32_t>(newBase - s->tableBase);
    s->tableBase = newBase;
    s->last->words += given;
    s->freeWords += given;
    restartFixedSearch(s);
}

// First fit in one segment; a split that lacks table room compacts the table once and retries.
static uint32_t fixedChunkAllocIn(FixedSegment* s, uint32_t owner, uint32_t n) {
    LargeChunk* c = chunkFirstFit(s->current, n);
    if (!c) return 0;
    if (!chunkSplitFor(c, n, &s->tableBase, &s->last, &s->freeWords)) {
        compactFixedSegmentTable(s);
        c = chunkFirstFit(s->current, n);
        if (!c || !chunkSplitFor(c, n, &s->tableBase, &s->last, &s->freeWords)) return 0;
    }
    c->owner = owner;
    s->freeWords -= n;
    if (c == s->current) s->current = chunkFirstFit(c->next, 0);
    lastTakenFixedChunk = c;
    lastTakenFixedSegment = s;
    return c->data;
}

// The current segment first, then every segment in list order; never requests an interrupt.
uint32_t fixedChunkAlloc(uint32_t owner, uint32_t n, int compactTables) {
    if (!currentFixedSegment) return 0;
    uint32_t data = fixedChunkAllocIn(currentFixedSegment, owner, n);
    if (data) return data;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        if (compactTables) compactFixedSegmentTable(s);
        currentFixedSegment = s;
        data = fixedChunkAllocIn(s, owner, n);
        if (data) return data;
    }
    return 0;
}

// A segment covers the data from its first chunk up to its table base.
FixedSegment* fixedSegmentOfAddress(uint32_t address) {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next)
        if (address >= s->first->data && address < addressOf(s->tableBase)) return s;
    return nullptr;
}

bool isInFixedSpace(uint32_t address) { return fixedSegmentOfAddress(address) != nullptr; }

// The chunk of a segment owned by a header, or 0.
static LargeChunk* fixedChunkOfOwnerIn(FixedSegment* s, uint32_t owner) {
    for (LargeChunk* c = s->first; c; c = c->next)
        if (c->owner == owner) return c;
    return nullptr;
}

// Walks every segment for the chunk the header owns.
LargeChunk* fixedChunkOfOwner(uint32_t owner) {
    if (owner == 0) return nullptr;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next)
        if (LargeChunk* c = fixedChunkOfOwnerIn(s, owner)) return c;
    return nullptr;
}

// Finds the owner's chunk through the segment holding the body, else by walking every segment.
void setFixedBodyOwner(uint32_t owner, uint32_t newOwner) {
    if (owner == 0) return;
    uint32_t body = hdr(newOwner ? newOwner : owner)->dataPtr & ~3u;
    FixedSegment* s = fixedSegmentOfAddress(body);
    LargeChunk* c = s ? fixedChunkOfOwnerIn(s, owner) : nullptr;
    for (FixedSegment* t = firstFixedSegment; !c && t; t = t->next) {
        c = fixedChunkOfOwnerIn(t, owner);
        s = t;
    }
    if (!c) return;
    if (newOwner != 0) {
        c->owner = newOwner;
        return;
    }
    c->owner = 0;
    s->freeWords += c->words;
    restartFixedSearch(s);
}

// Body chunk first, then a header in eden or pastSpace; the chunk goes back when neither has room.
ObjectHeader* allocFixedObject(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (flags & hasPtrsBit) return nullptr;
    uint32_t data = fixedChunkAlloc(edenPtr, fixedChunkWordsFor(bytes), 1);
    if (data == 0) return nullptr;
    LargeChunk* chunk = lastTakenFixedChunk;
    FixedSegment* segment = lastTakenFixedSegment;
    ObjectHeader* o = allocNewHeaderOnly();
    if (!o) {
        chunk->owner = 0;
        segment->freeWords += chunk->words;
        restartFixedSearch(segment);
        return nullptr;
    }
    chunk->owner = addressOf(o);
    o->dataPtr = data + 4;
    o->cls = cls;
    o->flags = withSizeField(flags, sizeCodeFixed);
    *wordAt(data) = bytes;
    uint8_t* body = reinterpret_cast<uint8_t*>(wordAt(data + 4));
    if (fill != fillNone) {
        uint32_t* words = wordAt(data + 4);
        for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) words[i] = fill;
    }
    body[bytes] = 0;
    body[bytes + 1] = 0;
    return o;
}

// Reserves a region above oldSpaceStart: record at its base, one free chunk, the entry at its top.
int growFixedSpace(uint32_t n) {
    if (n < 1) return 1;
    // The record, the body words and at least the one table entry at the top; no wrap-around.
    uint64_t want = 4ull * (n < largeEntryWords ? largeEntryWords : n) + fixedSegmentRecordBytes;
    if (want > 0xFFFF0000u) return 0;
    uint32_t bytes = static_cast<uint32_t>(want);
    uint32_t size = 0;
    void* region = reserveMemory(bytes, oldSpaceStart, 0, memAccessReadWrite, &size);
    if (!region) return 0;
    if (size < bytes) size = bytes;
    FixedSegment* s = static_cast<FixedSegment*>(region);
    layoutFixedSegment(s, addressOf(region) + (size & ~3u));
    linkFixedSegment(s);
    if (!currentFixedSegment) currentFixedSegment = s;
    return 1;
}

// Segment by segment as in LargeSpace, but no body moves: only the tables are packed.
void afterScavengeFixedSpace() {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        s->freeWords = chunksAfterScavenge(s->first, &s->last);
        compactFixedSegmentTable(s);
    }
}

// Old owners left unmarked by the global collection are dead: their chunks become free.
void freeUnmarkedFixedBodies() {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        for (LargeChunk* c = s->first; c; c = c->next) {
            if (c->owner != 0 && !isNewSpaceHeader(c->owner) && !(hdr(c->owner)->flags & isMarkedBit)) {
                c->owner = 0;
                s->freeWords += c->words;
            }
        }
        restartFixedSearch(s);
    }
}

// Owners that the OT compaction moved are followed to their new entries; bodies stay.
void forwardFixedOwners() {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next)
        for (LargeChunk* c = s->first; c; c = c->next)
            if (c->owner != 0 && isOldSpaceHeader(c->owner) && (hdr(c->owner)->flags & isMarkedBit))
                c->owner = hdr(c->owner)->dataPtr & ~3u;
}

// Packs every segment's table (before a snapshot and when allocation needs entries).
void compactFixedTables() {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) compactFixedSegmentTable(s);
}

// Adds up the words of one segment's used chunks for the memory statistics.
uint32_t fixedSegmentUsedWords(const FixedSegment* s) {
    uint32_t n = 0;
    for (const LargeChunk* c = s->first; c; c = c->next)
        if (c->owner != 0) n += c->words;
    return n;
}

// Adds up the used words of every segment for the memory statistics.
uint32_t fixedUsedWords() {
    uint32_t n = 0;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) n += fixedSegmentUsedWords(s);
    return n;
}

// Counts the table words of every segment for the memory statistics.
uint32_t fixedTableWords() {
    uint32_t n = 0;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next)
        n += largeEntryWords * static_cast<uint32_t>(s->tableTop - s->tableBase + 1);
    return n;
}

// Counts the segments for the memory statistics.
uint32_t fixedSegmentCount() {
    uint32_t n = 0;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) n++;
    return n;
}

// Counts the used chunks of the current segment for the memory statistics.
uint32_t fixedCurrentUsedChunks() {
    uint32_t n = 0;
    if (currentFixedSegment)
        for (LargeChunk* c = currentFixedSegment->first; c; c = c->next) n += c->owner != 0;
    return n;
}

// Exchanges the table slots of two entries of a segment, keeping the chain and its ends intact.
static void swapFixedEntries(FixedSegment* s, LargeChunk* a, LargeChunk* b) {
    if (a == b) return;
    auto moved = [a, b](LargeChunk* p) { return p == a ? b : p == b ? a : p; };
    LargeChunk ta = *a;
    *a = *b;
    *b = ta;
    for (LargeChunk* e : {a, b}) {
        if (e->data == 0) continue;
        e->prev = moved(e->prev);
        e->next = moved(e->next);
    }
    for (LargeChunk* e : {a, b}) {
        if (e->data == 0) continue;
        if (e->prev) e->prev->next = e;
        else s->first = e;
        if (e->next) e->next->prev = e;
        else s->last = e;
    }
    s->current = moved(s->current);
}

// Used chunks' words segment by segment, then each table, the free tail marking the boundary; the
// tail is first moved to the table's top slot so that it is the last entry of its saved table.
uint32_t writeFixedSpace(SpaceWriteFn write, void* file, uint32_t* outBytes) {
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        for (LargeChunk* c = s->first; c; c = c->next) {
            if (c->owner == 0) continue;
            uint32_t err = write(file, wordAt(c->data), 4 * c->words);
            if (err) return err;
            *outBytes += 4 * c->words;
        }
    }
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        swapFixedEntries(s, s->last, s->tableTop);
        LargeChunk* tail = s->last;
        LargeChunk saved = *tail;
        uint32_t entries = static_cast<uint32_t>(s->tableTop - s->tableBase + 1);
        if (s->next) {
            tail->owner = makeSmallInteger(static_cast<int32_t>(entries));
            tail->next = s->next->tableBase;
            tail->words = (s->next->first->data - tail->data) / 4;
        }
        uint32_t err = write(file, s->tableBase, entries * sizeof(LargeChunk));
        tail->owner = saved.owner;
        tail->next = saved.next;
        tail->words = saved.words;
        if (err) return err;
        *outBytes += entries * sizeof(LargeChunk);
    }
    return 0;
}

// A negative or non-SmallInteger size fails with code 3; otherwise true or false as the growth went.
PrimResult primGrowFixedSpace(oop bytes) {
    if (!isSmallInteger(bytes) || smallIntegerValue(bytes) < 0) return primFail(3);
    uint32_t words = ((static_cast<uint32_t>(smallIntegerValue(bytes)) + 3) / 4) & 0x3FFFFFFF;
    return primAnswer(growFixedSpace(words) ? trueOop() : falseOop());
}

// Checks the segment list (links, order, current) and walks every segment's chunks and table.
const char* verifyFixedSpace() {
    if (!firstFixedSegment) return nullptr;
    if (firstFixedSegment->prev)
        return chunkFault("FixedSpace: first segment 0x%x has a predecessor", addressOf(firstFixedSegment));
    bool currentSeen = false;
    uint32_t count = 0;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
        if (++count > 100000) return chunkFault("FixedSpace: segment list does not end (a loop?)");
        if (s == currentFixedSegment) currentSeen = true;
        if (s->next && s->next->prev != s)
            return chunkFault("FixedSpace: segment 0x%x: next 0x%x links back to 0x%x", addressOf(s),
                              addressOf(s->next), addressOf(s->next->prev));
        if (!s->next && s != lastFixedSegment)
            return chunkFault("FixedSpace: list ends at 0x%x but the last segment is 0x%x", addressOf(s),
                              addressOf(lastFixedSegment));
        if (!s->first || !s->tableTop)
            return chunkFault("FixedSpace: segment 0x%x has no chunks", addressOf(s));
        if (s->next && s->next->first && s->next->first->data <= s->first->data)
            return chunkFault("FixedSpace: segment 0x%x (chunks from 0x%x) is followed by 0x%x (from 0x%x)",
                              addressOf(s), s->first->data, addressOf(s->next), s->next->first->data);
        char name[48];
        std::snprintf(name, sizeof name, "FixedSpace segment 0x%x", addressOf(s));
        if (const char* fault = verifyChunkArea(name, addressOf(s) + fixedSegmentRecordBytes, s->tableBase,
                                                s->tableTop, s->first, s->last, s->current, s->freeWords,
                                                sizeCodeFixed))
            return fault;
    }
    if (!currentSeen)
        return chunkFault("FixedSpace: current segment 0x%x is not in the list", addressOf(currentFixedSegment));
    return nullptr;
}
