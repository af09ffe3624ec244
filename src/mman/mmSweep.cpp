// OldSpace sweep, unmarking and compaction: bounded sweep and unmark steps, threading, two-finger
// object-table compaction and the sliding of bodies within and across segments.
#include "mman/mmSweep.h"
#include "ext/exError.h"
#include "mman/mmFinalize.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

SpaceRecord* sweepSegment = nullptr;
SweepStats sweepStats = {};
SpaceRecord* unmarkSegment = nullptr;
uint32_t unmarkPointer = 0;
uint32_t entriesUnmarked = 0;
uint32_t bodyCompactionCount = 0;

// Flags of the fatal report when a data area holds a word that is neither a thread nor a skip word.
constexpr uint32_t brokenDataAreaFlags = 0x60400;
// Compaction stops filling a segment from later ones once less room than this remains (bytes).
constexpr uint32_t fillRoomFloorBytes = 4000;

void resetSweepStats() { sweepStats = {}; }
void resetUnmarkCount() { entriesUnmarked = 0; }

// True when an interruptible step must stop: interrupts serviced and a process switch pending.
static bool stopForInterrupt(int interruptible) {
    return interruptible && objectListInterruptCheck && objectListInterruptCheck();
}

// ---------------------------------------------------------------------------------------------
// Sweep and unmark
// ---------------------------------------------------------------------------------------------

void startSweep() {
    writeBackSegmentCache();
    sweepSegment = firstSegment;
    sweepPointer = sweepSegment ? sweepSegment->otLow + headerBytes : 0xFFFFFFFF;
    resetSweepStats();
}

// Bytes an object occupies beyond its header, its size word included.
static uint32_t occupiedBytes(ObjectHeader* h) {
    uint32_t bytes = h->dataPtr ? objDataSize(h) : 0;
    return 4 * bodyWordsFor(bytes) + (hasSizeEscape(h) ? 4 : 0);
}

// Visits entries from sweepPointer on: marked ones lose the mark, dead ones are freed.
int sweepStep(int interruptible, uint32_t maxEntries, uint32_t maxBytes) {
    if (!sweepSegment) return 1;
    uint32_t visited = 0, freed = 0, freedBytes = 0;
    int done = 0;
    for (;;) {
        SpaceRecord* r = liveRecord(sweepSegment);
        if (sweepPointer > r->otEnd) {
            writeBackSegmentCache();
            sweepSegment = sweepSegment->next;
            if (!sweepSegment) {
                done = 1;
                break;
            }
            sweepPointer = liveRecord(sweepSegment)->otLow + headerBytes;
            continue;
        }
        // Polled once per 32 entries, as the marker does.
        if ((visited & 31) == 0 && stopForInterrupt(interruptible)) break;
        if (visited >= maxEntries || freedBytes >= maxBytes) break;
        ObjectHeader* h = hdr(sweepPointer);
        visited++;
        if (h->flags & isMarkedBit) {
            h->flags &= ~isMarkedBit;
        } else if (h->cls != 0) {
            freed++;
            freedBytes += occupiedBytes(h);
            freeOldObject(h);
        }
        sweepPointer += headerBytes;
    }
    if (done) sweepPointer = 0xFFFFFFFF;
    sweepStats.entriesVisited += visited;
    sweepStats.objectsFreed += freed;
    sweepStats.bytesFreed += freedBytes;
    return done;
}

bool sweepWillFree(const ObjectHeader* h) {
    if (!sweepSegment || (h->flags & isMarkedBit) || !isOldSpaceHeader(oopOf(h))) return false;
    uint32_t a = oopOf(h);
    for (SpaceRecord* s = sweepSegment; s; s = s->next) {
        SpaceRecord* r = liveRecord(s);
        if (a > r->otLow && a <= r->otEnd) return s != sweepSegment || a >= sweepPointer;
    }
    return false;
}

void startUnmark() {
    writeBackSegmentCache();
    unmarkSegment = firstSegment;
    unmarkPointer = unmarkSegment ? unmarkSegment->otLow + headerBytes : 0;
    resetUnmarkCount();
}

// Clears marks sixteen entries at a time while sixteen remain, then one by one to the segment's end.
int unmarkStep(int interruptible, uint32_t maxEntries) {
    uint32_t visited = 0;
    while (unmarkSegment) {
        uint32_t end = liveRecord(unmarkSegment)->otEnd;
        if (unmarkPointer > end) {
            unmarkSegment = unmarkSegment->next;
            if (unmarkSegment) unmarkPointer = liveRecord(unmarkSegment)->otLow + headerBytes;
            continue;
        }
        if (stopForInterrupt(interruptible) || visited >= maxEntries) return 0;
        uint32_t batch = (end - unmarkPointer) / headerBytes + 1;
        if (batch > 16) batch = 16;
        for (uint32_t i = 0; i < batch; i++, unmarkPointer += headerBytes) hdr(unmarkPointer)->flags &= ~isMarkedBit;
        visited += batch;
        entriesUnmarked += batch;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Forwarding and threading
// ---------------------------------------------------------------------------------------------

oop forwardedOop(oop x) {
    if (!isObjectRef(x) || x == 0 || !isOldSpaceHeader(x) || !(hdr(x)->flags & isMarkedBit)) return x;
    return hdr(x)->dataPtr & ~3u;
}

void forwardOop(uint32_t* word) { *word = forwardedOop(*word); }

// True for a body in OldSpace data that compaction threads: size code up to 0x7E0, not empty.
static bool hasThreadableBody(ObjectHeader* h) {
    return sizeField(h) <= sizeCodeExtended && h->dataPtr != 0 && h->dataPtr >= oldSpaceStart && objDataSize(h) > 0;
}

// The first word of a body (its size word when extended).
static uint32_t bodyAreaStart(ObjectHeader* h) { return sizeField(h) == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr; }

// The body's first word takes the header's address; dataPtr keeps the word that was there.
static void threadBody(ObjectHeader* h, uint32_t headerAddress) {
    uint32_t* first = wordAt(bodyAreaStart(h));
    uint32_t displaced = *first;
    *first = headerAddress;
    h->dataPtr = displaced;
}

void threadOldBodies() {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) {
            ObjectHeader* h = hdr(a);
            if (h->cls != 0 && hasThreadableBody(h)) threadBody(h, a);
        }
}

// Every block of the exact lists becomes a skip word over its extent; the lists are emptied.
void prepareCompaction(int includePerm) {
    writeBackSegmentCache();
    for (uint32_t i = 1; i <= exactFreeLists; i++)
        for (uint32_t b = freeListHeads[i]; b;) {
            uint32_t next = *wordAt(b);
            makeSkipWord(b, 4 * i);
            b = next;
        }
    // Tree blocks and the blocks chained to them already carry their size as a skip word.
    if (includePerm) {
        for (uint32_t b = permFreeChain; b >= 4;) {
            uint32_t link = *wordAt(b);
            uint32_t words = (link & 1) ? 1 : wordAt(b)[1];
            makeSkipWord(b, 4 * words);
            b = link & ~1u;
        }
        permFreeChain = permFreeBlocks = permFreeWords = 0;
    }
    clearFreeLists();
}

// Moves the threaded body whose first word lies at `from` to `to`, restoring its first word and
// dataPtr and, with forward, forwarding its oops; answers its extent in bytes.
static uint32_t moveThreadedBody(uint32_t from, uint32_t to, int forward) {
    uint32_t headerAddress = *wordAt(from);
    ObjectHeader* h = hdr(headerAddress);
    uint32_t displaced = h->dataPtr;
    bool extended = sizeField(h) == sizeCodeExtended;
    uint32_t bytes = extended ? displaced : sizeField(h);
    uint32_t extent = 4 * (bodyWordsFor(bytes) + (extended ? 1 : 0));
    if (to != from) std::memmove(wordAt(to), wordAt(from), extent);
    *wordAt(to) = displaced;
    h->dataPtr = to + (extended ? 4 : 0);
    if (forward && hasPtrs(h)) {
        uint32_t* body = objBody(h);
        for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) forwardOop(&body[i]);
    }
    return extent;
}

// The extent of the area at p: a skip word's, or the threaded body's; 0 for a broken area.
static uint32_t areaExtent(uint32_t p, bool* live) {
    uint32_t w = *wordAt(p);
    *live = (w & 3) == 0 && w != 0;
    if ((w & 3) == 3) return w & ~3u;
    if (!*live) return 0;
    ObjectHeader* h = hdr(w);
    bool extended = sizeField(h) == sizeCodeExtended;
    uint32_t bytes = extended ? h->dataPtr : sizeField(h);
    return 4 * (bodyWordsFor(bytes) + (extended ? 1 : 0));
}

// Ends the engine when a data area is not tiled by threaded bodies and skip words.
[[noreturn]] static void brokenDataArea(uint32_t p) {
    char text[80];
    std::snprintf(text, sizeof text, "Compaction found a broken data area at 0x%x.", p);
    REPORT_ERROR(text, brokenDataAreaFlags);
    std::_Exit(static_cast<int>(brokenDataAreaFlags));
}

// Slides a segment's live bodies down to its data start, un-threading them; sets dataFill.
static void slideSegment(SpaceRecord* s, int forward) {
    uint32_t p = s->dataStart, point = p, end = s->dataFill;
    while (p < end) {
        bool live;
        uint32_t extent = areaExtent(p, &live);
        if (extent == 0 || p + extent > end) brokenDataArea(p);
        if (live) {
            moveThreadedBody(p, point, forward);
            point += extent;
        }
        p += extent;
    }
    s->dataFill = point;
    segmentGapsMayHaveGrown();
}

// Fills a segment's room up to its compactLimit with bodies of the later segments, last first.
static void fillFromLaterSegments(SpaceRecord* s) {
    for (SpaceRecord* t = lastSegment; t && t != s; t = t->prev) {
        for (uint32_t p = t->dataStart; p < t->dataFill;) {
            if (s->compactLimit < s->dataFill + fillRoomFloorBytes) return;
            bool live;
            uint32_t extent = areaExtent(p, &live);
            if (extent == 0 || p + extent > t->dataFill) brokenDataArea(p);
            if (live && s->dataFill + extent <= s->compactLimit) {
                moveThreadedBody(p, s->dataFill, 1);
                makeSkipWord(p, extent);
                s->dataFill += extent;
            }
            p += extent;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Object-table compaction
// ---------------------------------------------------------------------------------------------

namespace {

// A finger: a segment and an OT slot in it (no segment: past the run).
struct Finger {
    SpaceRecord* seg;
    uint32_t at;
};

// True while the upper finger stands at or before the lower one in the run's order.
bool fingersApart(const Finger& up, const Finger& low) {
    if (!up.seg || !low.seg) return false;
    if (up.seg != low.seg) return up.seg < low.seg;
    return up.at >= low.at;
}

// Moves the upper finger to the next slot: down through the OT and the gap, then the next segment.
void upperStep(Finger& up, SpaceRecord* last) {
    up.at -= headerBytes;
    while (up.seg && up.at < up.seg->dataFill) {
        up.seg->compactOtLow = up.at;
        up.seg->compactLimit = up.at + headerBytes;
        up.seg = up.seg == last ? nullptr : up.seg->next;
        if (up.seg) up.at = up.seg->otEnd;
    }
}

// Moves the lower finger up through the OT, then to the previous segment's lowest entry.
void lowerStep(Finger& low, SpaceRecord* first, uint32_t by) {
    low.at += by;
    while (low.seg && low.at > low.seg->otEnd) {
        low.seg = low.seg == first ? nullptr : low.seg->prev;
        if (low.seg) low.at = low.seg->otLow + headerBytes;
    }
}

// A live entry: in use and marked.
bool isLiveEntry(const ObjectHeader* h) { return h->cls != 0 && (h->flags & isMarkedBit); }

// A kept entry loses its mark and has its body threaded to its (new) address.
void keepEntry(ObjectHeader* h) {
    h->flags &= ~isMarkedBit;
    if (hasThreadableBody(h)) threadBody(h, oopOf(h));
}

// A dead entry's OldSpace body becomes a skip area; the entry becomes free so it is done once.
void abandonEntry(ObjectHeader* h) {
    if (h->cls == 0) return;
    if (hasThreadableBody(h)) makeSkipWord(bodyAreaStart(h), occupiedBytes(h));
    h->cls = 0;
    h->dataPtr = 0;
}

// Two fingers over the run first..last: live entries from the end of the run fill the holes at
// its start; moved entries keep their mark and their new address as forwarding stubs.
void compactObjectTables(SpaceRecord* first, SpaceRecord* last) {
    Finger up{first, first->otEnd};
    up.at += headerBytes;
    upperStep(up, last);
    Finger low{last, last->otLow};
    lowerStep(low, first, headerBytes);
    while (fingersApart(up, low)) {
        ObjectHeader* hole = hdr(up.at);
        bool inTable = up.at > up.seg->otLow;
        if (inTable && isLiveEntry(hole)) {
            keepEntry(hole);
            upperStep(up, last);
            continue;
        }
        if (inTable) abandonEntry(hole);
        while (fingersApart(up, low) && !isLiveEntry(hdr(low.at))) {
            abandonEntry(hdr(low.at));
            lowerStep(low, first, headerBytes);
        }
        if (!fingersApart(up, low)) break;
        ObjectHeader* from = hdr(low.at);
        *hole = *from;
        from->dataPtr = up.at;
        keepEntry(hole);
        upperStep(up, last);
        lowerStep(low, first, headerBytes);
    }
    // Where the fingers met, and the segments the lower finger emptied.
    SpaceRecord* after = first;
    if (up.seg) {
        up.seg->compactOtLow = up.at;
        up.seg->compactLimit = (up.at < up.seg->otLow ? up.at : up.seg->otLow) + headerBytes;
        after = up.seg == last ? nullptr : up.seg->next;
    } else {
        after = nullptr;
    }
    for (SpaceRecord* s = after; s; s = s == last ? nullptr : s->next) {
        s->compactOtLow = s->otEnd;
        s->compactLimit = s->otLow + 4;
    }
}

// Forwards the class word of every kept entry of a segment.
void forwardClassWords(SpaceRecord* s) {
    for (uint32_t a = s->compactOtLow + headerBytes; a <= s->otEnd; a += headerBytes) forwardOop(&hdr(a)->cls);
}

}  // namespace

void compactOldSpace(int includePerm) {
    writeBackSegmentCache();
    prepareCompaction(includePerm);
    otFreeList = 0;
    otFreeCount = 0;
    threadOldRtBodies();
    SpaceRecord* perm = includePerm && permIncluded ? firstSegment : nullptr;
    SpaceRecord* first = firstOldSegment();
    if (first) compactObjectTables(first, lastSegment);
    if (perm) compactObjectTables(perm, perm);
    for (SpaceRecord* s = firstSegment; s; s = s->next) forwardClassWords(s);
    if (perm) slideSegment(perm, 1);
    for (SpaceRecord* s = first; s; s = s->next) {
        slideSegment(s, 1);
        fillFromLaterSegments(s);
    }
    for (SpaceRecord* s = firstSegment; s; s = s->next) s->otLow = s->compactOtLow;
    segmentGapsMayHaveGrown();
    reloadSegmentCache();
    afterCompactionRefresh(1);
}

void compactOldData() {
    bodyCompactionCount++;
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next) slideSegment(s, 0);
    reloadSegmentCache();
    afterCompactionRefresh(0);
    resetSearchStats();
}

void afterCompactionRefresh(int forward) {
    refreshSysOopRegistry(forward, forwardedOop);
    if (rtObject) rebaseRt(forward);
    afterOldRtCompaction(forward);
    rebaseFinalizationQueueAfterCompaction(forward);
}

void reclaimOldSpaceByCompaction() {
    threadOldRtBodies();
    threadOldBodies();
    prepareCompaction(0);
    compactOldData();
}

void installOldSpaceCompaction() {
    scavengeLinks.reclaimOldSpace = reclaimOldSpaceByCompaction;
    memForwardOopHook = forwardOop;
}
