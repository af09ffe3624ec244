// OldSpace: segment list, object tables, free body lists and size tree, allocation, growth, primitives.
#include "mman/mmOldSpace.h"
#include "mman/mmCards.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "ext/exError.h"
#include "platpc/ntVirtualMemory.h"
#include <cstdio>
#include <cstring>
#include <vector>

SpaceRecord* firstSegment = nullptr;
SpaceRecord* lastSegment = nullptr;
SpaceRecord* currentSegment = nullptr;
// The smallest request the last search found no segment gap for (0: none). Allocation only
// shrinks gaps, so until a gap grows no larger request needs to search every segment again.
static uint32_t unmetGapWords = 0;
// The segment the last data lookup found an address in (0: none).
static SpaceRecord* lastDataSegment = nullptr;
// The last search's choice while it stays current: the segment, the request it was chosen for,
// and another segment whose gap over the headroom let it be taken (0: no such choice held).
static SpaceRecord* fitSegment = nullptr;
static uint32_t fitWords = 0;
static SpaceRecord* fitSpare = nullptr;

// Forgets the remembered lookups: records moved, came or went, or gaps changed behind them.
static void forgetSegmentLookups() {
    lastDataSegment = fitSegment = fitSpare = nullptr;
}

void segmentGapsMayHaveGrown() {
    unmetGapWords = 0;
    forgetSegmentLookups();
}
SpaceRecord oldCache = {};

uint32_t otFreeList = 0;
uint32_t otFreeCount = 0;
uint32_t freeListHeads[65] = {};
uint64_t freeListBitmap = 0;
uint32_t freeBlockCount = 0;
uint32_t freeWords = 0;

uint32_t oldSpaceHeadroom = 0;
uint32_t sweepPointer = 0xFFFFFFFF;
int permIncluded = 0;
int permSpacePresent = 0;
uint32_t lowSpaceThreshold = 0;
OldAllocStats oldAllocStats = {};

// Clears the allocation statistics.
void resetOldAllocStats() { oldAllocStats = {}; }

// Clears the statistics of the free-list searches.
void resetSearchStats() {
    oldAllocStats.searchFailures = 0;
    oldAllocStats.splitHits = 0;
    oldAllocStats.exactHits = 0;
    oldAllocStats.probes = 0;
}

// ---------------------------------------------------------------------------------------------
// Segment cache and list
// ---------------------------------------------------------------------------------------------

// The cache holds the current segment's bounds; the list links live only in the segments themselves.
void writeBackSegmentCache() {
    if (!currentSegment) return;
    SpaceRecord* next = currentSegment->next;
    SpaceRecord* prev = currentSegment->prev;
    *currentSegment = oldCache;
    currentSegment->next = next;
    currentSegment->prev = prev;
}

// Reloads the cache after the list or a record changed behind it.
void reloadSegmentCache() {
    forgetSegmentLookups();
    if (currentSegment) oldCache = *currentSegment;
    else oldCache = {};
}

// Switches the cache to another segment.
void makeSegmentCurrent(SpaceRecord* s) {
    writeBackSegmentCache();
    currentSegment = s;
    reloadSegmentCache();
}

// Links a record into the address-ordered list.
static void linkSegment(SpaceRecord* r) {
    segmentGapsMayHaveGrown();
    SpaceRecord* after = nullptr;
    for (SpaceRecord* s = firstSegment; s && s < r; s = s->next) after = s;
    r->prev = after;
    r->next = after ? after->next : firstSegment;
    if (r->next) r->next->prev = r;
    else lastSegment = r;
    if (after) after->next = r;
    else firstSegment = r;
}

// Unlinks a record from the list.
static void unlinkSegment(SpaceRecord* r) {
    segmentGapsMayHaveGrown();
    if (r->prev) r->prev->next = r->next;
    else firstSegment = r->next;
    if (r->next) r->next->prev = r->prev;
    else lastSegment = r->prev;
    r->next = r->prev = nullptr;
}

// An empty segment: record at base, data from base + 36, OT from the last 12-byte slot down.
SpaceRecord* initOldSegment(uint32_t base, uint32_t bytes, uint32_t releasable) {
    if (bytes < segmentRecordBytes + 24) return nullptr;
    writeBackSegmentCache();
    SpaceRecord* r = reinterpret_cast<SpaceRecord*>(wordAt(base));
    std::memset(r, 0, sizeof *r);
    r->dataStart = r->dataFill = base + segmentRecordBytes;
    r->otEnd = r->otLow = base + (bytes & ~3u) - headerBytes;
    r->releasable = releasable;
    linkSegment(r);
    if (!currentSegment) currentSegment = r;
    reloadSegmentCache();
    return r;
}

// Forgets all segments and lists.
void resetOldSpace() {
    firstSegment = lastSegment = currentSegment = nullptr;
    segmentGapsMayHaveGrown();
    oldCache = {};
    otFreeList = otFreeCount = 0;
    clearFreeLists();
    sweepPointer = 0xFFFFFFFF;
    permIncluded = 0;
    resetOldAllocStats();
}

// ---------------------------------------------------------------------------------------------
// Free lists and size tree
// ---------------------------------------------------------------------------------------------

// Words of a tree block.
static inline uint32_t treeWords(const FreeTreeBlock* b) { return b->taggedSize >> 2; }
static inline FreeTreeBlock*& treeRoot() { return *reinterpret_cast<FreeTreeBlock**>(&freeListHeads[0]); }

// Inserts a block into the size tree: onto an equal node's chain, or as a new leaf.
void freeOldBody(uint32_t address, uint32_t words) {
    FreeTreeBlock* b = reinterpret_cast<FreeTreeBlock*>(wordAt(address));
    b->taggedSize = words * 4 + 3;
    FreeTreeBlock* node = treeRoot();
    FreeTreeBlock* parent = nullptr;
    while (node) {
        uint32_t size = treeWords(node);
        if (size == words) {
            b->same = node->same;
            node->same = b;
            return;
        }
        parent = node;
        node = words < size ? node->left : node->right;
    }
    b->same = b->left = b->right = nullptr;
    b->parent = parent;
    if (!parent) treeRoot() = b;
    else if (words < treeWords(parent)) parent->left = b;
    else parent->right = b;
}

// Pushes a block of fewer than 65 words on its exact list.
static void pushExact(uint32_t address, uint32_t words) {
    *wordAt(address) = freeListHeads[words];
    freeListHeads[words] = address;
    freeListBitmap |= 1ull << (words - 1);
}

// Puts a free area on its list (nothing for 0 words) and counts it.
void freeOldArea(uint32_t address, uint32_t words) {
    if (words == 0) return;
    if (words < 65) pushExact(address, words);
    else freeOldBody(address, words);
    freeBlockCount++;
    freeWords += words;
}

// Removes a tree node (not a chained block), replacing it as the tree rules say.
static void unlinkTreeNode(FreeTreeBlock* node) {
    FreeTreeBlock* r;
    if (!node->left) r = node->right;
    else if (!node->right) r = node->left;
    else {
        r = node->right;
        while (r->left) r = r->left;
        if (r != node->right) {
            r->parent->left = r->right;
            if (r->right) r->right->parent = r->parent;
            r->right = node->right;
            node->right->parent = r;
        }
        r->left = node->left;
        node->left->parent = r;
    }
    FreeTreeBlock* p = node->parent;
    if (r) r->parent = p;
    if (!p) treeRoot() = r;
    else if (p->left == node) p->left = r;
    else p->right = r;
}

// Highest set bit of the bitmap plus one (0 when empty).
static inline uint32_t bitmapTop() { return freeListBitmap ? 64 - __builtin_clzll(freeListBitmap) : 0; }

// Tries exact list i; answers a block or 0, clearing the bit of an empty list.
static uint32_t takeExact(uint32_t i) {
    uint64_t bit = 1ull << (i - 1);
    if (!(freeListBitmap & bit)) return 0;
    oldAllocStats.probes++;
    uint32_t b = freeListHeads[i];
    if (!b) {
        freeListBitmap &= ~bit;
        return 0;
    }
    freeListHeads[i] = *wordAt(b);
    if (!freeListHeads[i]) freeListBitmap &= ~bit;
    return b;
}

// The exact lists of multiples of n first, then every larger list; answers the block and its words.
static uint32_t searchExactLists(uint32_t n, uint32_t* k) {
    for (uint32_t m = n; m <= 64 && m <= bitmapTop(); m += n) {
        uint32_t b = takeExact(m);
        if (b) {
            *k = m;
            return b;
        }
    }
    for (uint32_t i = n + 1; i <= 64 && i <= bitmapTop(); i++) {
        uint32_t b = takeExact(i);
        if (b) {
            *k = i;
            return b;
        }
    }
    return 0;
}

// One path down the tree: the exact node, else the last node passed when it is large enough.
static uint32_t searchTree(uint32_t n, uint32_t* k) {
    FreeTreeBlock* node = treeRoot();
    FreeTreeBlock* last = nullptr;
    if (!node) oldAllocStats.probes++;
    while (node) {
        oldAllocStats.probes++;
        last = node;
        uint32_t size = treeWords(node);
        if (size == n) break;
        node = n < size ? node->left : node->right;
    }
    if (!last || treeWords(last) < n) return 0;
    *k = treeWords(last);
    if (last->same) {
        FreeTreeBlock* b = last->same;
        last->same = b->same;
        return addressOf(b);
    }
    unlinkTreeNode(last);
    return addressOf(last);
}

// Empties every list and the counts.
void clearFreeLists() {
    std::memset(freeListHeads, 0, sizeof freeListHeads);
    freeListBitmap = 0;
    freeBlockCount = 0;
    freeWords = 0;
}

// ---------------------------------------------------------------------------------------------
// Segment selection and counting
// ---------------------------------------------------------------------------------------------

// The first segment that counts as OldSpace (the second while PermSpace is linked in).
SpaceRecord* firstOldSegment() { return permIncluded && firstSegment ? firstSegment->next : firstSegment; }

// Makes current a segment whose gap is big enough, keeping the headroom available unless allowed.
int selectSegmentWithRoom(uint32_t n, int mayUseHeadroom) {
    uint32_t need = n + (mayUseHeadroom ? 0 : oldSpaceHeadroom);
    if (currentSegment && segmentGapWords(&oldCache) >= need) return 1;
    if (unmetGapWords && n >= unmetGapWords) return 0;
    // Only the current segment's gap has shrunk since the last search chose it for a request no
    // larger: it is still the closest fit, and the segment that spared the headroom still does.
    if (fitSegment && fitSegment == currentSegment && n >= fitWords && segmentGapWords(&oldCache) > n &&
        (mayUseHeadroom || (fitSpare && segmentGapWords(liveRecord(fitSpare)) > oldSpaceHeadroom)))
        return 1;
    writeBackSegmentCache();
    SpaceRecord* chosen = nullptr;
    for (SpaceRecord* s = firstOldSegment(); s; s = s->next) {
        uint32_t g = segmentGapWords(s);
        if (g > n && (!chosen || g < segmentGapWords(chosen))) chosen = s;
    }
    if (!chosen) {
        if (!unmetGapWords || n < unmetGapWords) unmetGapWords = n;
        return 0;
    }
    SpaceRecord* spare = nullptr;
    if (!mayUseHeadroom) {
        bool ok = segmentGapWords(chosen) > need;
        for (SpaceRecord* s = firstSegment; s && !ok; s = s->next)
            if (s != chosen && segmentGapWords(s) > oldSpaceHeadroom) {
                ok = true;
                spare = s;
            }
        if (!ok) return 0;
    }
    makeSegmentCurrent(chosen);
    fitSegment = chosen;
    fitWords = n;
    fitSpare = spare;
    return 1;
}

// Sum of the gaps of all segments.
uint32_t totalGapWords() {
    writeBackSegmentCache();
    uint32_t sum = 0;
    for (SpaceRecord* s = firstSegment; s; s = s->next) sum += segmentGapWords(s);
    return sum;
}

// Sum of the data areas in use.
uint32_t totalDataWords() {
    writeBackSegmentCache();
    uint32_t sum = 0;
    for (SpaceRecord* s = firstSegment; s; s = s->next) sum += (s->dataFill - s->dataStart) / 4;
    return sum;
}

// Number of OT entries in use (free entries included).
uint32_t otEntryCount() {
    writeBackSegmentCache();
    uint32_t sum = 0;
    for (SpaceRecord* s = firstSegment; s; s = s->next) sum += (s->otEnd - s->otLow) / headerBytes;
    return sum;
}

// Number of OldSpace segments.
uint32_t segmentCount() {
    uint32_t n = 0;
    for (SpaceRecord* s = firstSegment; s; s = s->next) n++;
    return n;
}

// True when some segment's gap has at least that many words.
bool someSegmentHasGap(uint32_t words) {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        if (segmentGapWords(s) >= words) return true;
    return false;
}

// Free words beyond the headroom (free lists plus gaps).
uint32_t oldSpaceSlotsAvailable() {
    uint32_t gap = totalGapWords();
    if (gap >= oldSpaceHeadroom) return freeWords + gap - oldSpaceHeadroom;
    uint32_t shortfall = oldSpaceHeadroom - gap;
    return freeWords > shortfall ? freeWords - shortfall : 0;
}

// True when the address lies in the data in use of a segment.
bool isInOldData(uint32_t address) {
    if (address < oldSpaceStart) return false;
    if (currentSegment && address >= oldCache.dataStart && address < oldCache.dataFill) return true;
    if (lastDataSegment) {
        SpaceRecord* r = liveRecord(lastDataSegment);
        if (address >= r->dataStart && address < r->dataFill) return true;
    }
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        SpaceRecord* r = liveRecord(s);
        if (address >= r->dataStart && address < r->dataFill) {
            lastDataSegment = s;
            return true;
        }
    }
    return false;
}

// Record lookups: PermSpace first, then the cached current segment, then the list.
template <typename Test>
static SpaceRecord* findRecord(uint32_t a, Test test) {
    if (permSpacePresent && test(&permSpace, a)) return &permSpace;
    if (currentSegment && test(&oldCache, a)) return currentSegment;
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        if (test(liveRecord(s), a)) return s;
    return nullptr;
}

// The record whose OT holds the header address.
SpaceRecord* spaceRecordOfHeader(uint32_t address) {
    return findRecord(address, [](SpaceRecord* r, uint32_t a) { return r->otLow < a && a <= r->otEnd; });
}

// The record whose data or OT holds the address.
SpaceRecord* spaceRecordOfAddress(uint32_t address) {
    return findRecord(address, [](SpaceRecord* r, uint32_t a) { return r->dataStart <= a && a <= r->otEnd; });
}

// The record whose data in use holds the address.
SpaceRecord* spaceRecordOfDataInUse(uint32_t address) {
    return findRecord(address, [](SpaceRecord* r, uint32_t a) { return r->dataStart <= a && a <= r->dataFill; });
}

// The record whose compacted OT holds the header address.
SpaceRecord* spaceRecordOfCompactedHeader(uint32_t address) {
    return findRecord(address, [](SpaceRecord* r, uint32_t a) { return r->compactOtLow < a && a <= r->otEnd; });
}

// Whether class, body or any pointer slot lies in OldSpace.
bool objectRefersToOld(ObjectHeader* h) {
    if (isObjectRef(h->cls) && h->cls != 0 && isOldSpaceHeader(h->cls)) return true;
    if (sizeField(h) <= sizeCodeExtended && h->dataPtr != 0 && isInOldData(h->dataPtr)) return true;
    if (!hasPtrs(h)) return false;
    uint32_t n = bodyWordsFor(objDataSize(h));
    uint32_t* body = objBody(h);
    for (uint32_t i = 0; i < n; i++)
        if (isObjectRef(body[i]) && body[i] != 0 && isOldSpaceHeader(body[i])) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------------------------

// Requests the low-space warning when the gap and free words fall under the threshold.
static void lowSpaceCheck() {
    if (memScavengeInProgress || lowSpaceThreshold == 0) return;
    uint32_t g = segmentGapWords(&oldCache);
    uint32_t t = lowSpaceThreshold / 4;
    if ((g < oldSpaceHeadroom || g + freeWords < t + oldSpaceHeadroom) &&
        (!someSegmentHasGap(oldSpaceHeadroom) || oldSpaceSlotsAvailable() < t))
        memRequestInterrupt(lowSpaceInterrupt);
}

// Counts n words of a free block of k words taken off its list as allocated; the rest of the
// block goes back to the lists.
static void takeFreeBlock(uint32_t block, uint32_t k, uint32_t n) {
    if (k == n) {
        freeBlockCount--;
        oldAllocStats.exactHits++;
    } else {
        uint32_t rest = k - n;
        if (rest < 65) pushExact(block + 4 * n, rest);
        else freeOldBody(block + 4 * n, rest);
        oldAllocStats.splitHits++;
    }
    freeWords -= n;
}

static uint32_t tenureFill = 0, tenureEnd = 0;
static bool tenureAreaRefused = false;
static void returnTenureRest();

// When a scavenge holds a tenure area, gives its rest back for good (this scavenge takes no new
// one) so that a failed allocation can try again; false when none is held.
static bool giveBackTenureArea() {
    if (!tenureEnd) return false;
    returnTenureRest();
    tenureAreaRefused = true;
    return true;
}

// A body area of n words from the free lists, else from a segment gap, without the low-space
// check. When neither has room, the rest of a tenure area the scavenge holds is given back first
// and the search repeated.
static uint32_t takeOldData(uint32_t n, int mayUseHeadroom) {
    if (n == 0) {
        REPORT_ERROR("allocOldData slots == 0", 0x60400);
        return 0;
    }
    uint32_t k = 0, block = 0;
    if (n <= 64) block = searchExactLists(n, &k);
    if (!block) block = searchTree(n, &k);
    if (block) {
        takeFreeBlock(block, k, n);
    } else {
        oldAllocStats.searchFailures++;
        if (!currentSegment) return 0;
        if (segmentGapWords(&oldCache) < n + (mayUseHeadroom ? 0 : oldSpaceHeadroom) &&
            !selectSegmentWithRoom(n, mayUseHeadroom)) {
            if (!giveBackTenureArea()) return 0;
            return takeOldData(n, mayUseHeadroom);
        }
        if (segmentGapWords(&oldCache) < n) return 0;
        block = oldCache.dataFill;
        oldCache.dataFill += 4 * n;
    }
    oldAllocStats.bodyBytes += 4 * n;
    return block;
}

// A body area of n words, then the low-space check.
uint32_t allocOldData(uint32_t n, int mayUseHeadroom) {
    uint32_t block = takeOldData(n, mayUseHeadroom);
    if (block) lowSpaceCheck();
    return block;
}

// Turns an OT entry into an empty ByteArray-class object (a header that must stay valid).
static void makeEmptyByteArrayHeader(ObjectHeader* h) {
    h->cls = sysOop(byteArrayClassOopX);
    h->dataPtr = 0;
    h->flags = withSizeField(h->flags & ~hasPtrsBit, 0);
    if (memIncMarking && (h->flags & isMarkedBit)) memIncMarkHook(hdr(h->cls));
}

// Gives a header back: to the OT free list, or as an empty ByteArray when marked or in RT.
static void releaseOldHeader(ObjectHeader* h) {
    forgetCards(h);
    if (h->flags & (isMarkedBit | inRtBit)) {
        makeEmptyByteArrayHeader(h);
        return;
    }
    h->cls = 0;
    h->dataPtr = otFreeList;
    otFreeList = addressOf(h);
    otFreeCount++;
}

// Takes an OT entry: the free list, the current gap, or another segment's gap.
static ObjectHeader* allocOldHeader(int mayUseHeadroom) {
    oldAllocStats.headers++;
    if (otFreeList) {
        ObjectHeader* h = hdr(otFreeList);
        otFreeList = h->dataPtr;
        otFreeCount--;
        return h;
    }
    if (!currentSegment) return nullptr;
    uint32_t need = 3 + (mayUseHeadroom ? 0 : oldSpaceHeadroom);
    if (segmentGapWords(&oldCache) < need && !selectSegmentWithRoom(3, mayUseHeadroom)) {
        if (!giveBackTenureArea()) return nullptr;
        oldAllocStats.headers--;  // the retry counts this request
        return allocOldHeader(mayUseHeadroom);
    }
    if (segmentGapWords(&oldCache) < 3) return nullptr;
    ObjectHeader* h = hdr(oldCache.otLow);
    oldCache.otLow -= headerBytes;
    return h;
}

// Bodies tenured by one scavenge that the exact lists cannot give are cut in address order from
// one block of the size tree held for the scavenge (a tenure area), in place of a tree search, a
// split and a reinsertion of the rest for every body; the rest goes back when the scavenge ends.
// No area is taken from a gap: a bump there costs no more, and a held gap would keep the OT
// from growing.
constexpr uint32_t tenureAreaWords = 4096;     // the least block taken as an area
constexpr uint32_t tenureAreaBodyWords = 256;  // larger bodies are allocated as usual

// The unused rest of the tenure area goes back to the free lists.
static void returnTenureRest() {
    if (tenureFill < tenureEnd) freeOldArea(tenureFill, (tenureEnd - tenureFill) / 4);
    tenureFill = tenureEnd = 0;
}

void endTenureArea() {
    returnTenureRest();
    tenureAreaRefused = false;
}

// A tenured body of n words: from the exact lists as allocOldData searches them, else from the
// tenure area (a new one when it is short; none found means none for the rest of the scavenge),
// else as allocOldData gives it.
static uint32_t allocTenureData(uint32_t n, int) {
    if (n > tenureAreaBodyWords || tenureAreaRefused) return allocOldData(n, 1);
    uint32_t k = 0, block = n <= 64 ? searchExactLists(n, &k) : 0;
    if (block) {
        takeFreeBlock(block, k, n);
        oldAllocStats.bodyBytes += 4 * n;
        return block;
    }
    if (tenureEnd - tenureFill < 4 * n) {
        returnTenureRest();
        block = searchTree(tenureAreaWords, &k);
        if (!block) {
            tenureAreaRefused = true;
            return allocOldData(n, 1);
        }
        freeBlockCount--;
        freeWords -= k;
        tenureFill = block;
        tenureEnd = block + 4 * k;
    }
    uint32_t b = tenureFill;
    tenureFill += 4 * n;
    oldAllocStats.bodyBytes += 4 * n;
    return b;
}

// A header in an OT with its body from `data`; 0 with nothing left behind.
static ObjectHeader* allocOldWith(oop cls, uint32_t bytes, uint32_t flags, oop fill, int mayUseHeadroom,
                                  uint32_t (*data)(uint32_t, int)) {
    ObjectHeader* h = allocOldHeader(mayUseHeadroom);
    if (!h) return nullptr;
    h->cls = cls;
    h->dataPtr = 0;
    h->flags = withSizeField(flags, 0);
    if (addressOf(h) >= sweepPointer) h->flags |= isMarkedBit;
    if (bytes > 0) {
        bool extended = bytes > maxInlineSize;
        uint32_t area = data(bodyWordsFor(bytes) + (extended ? 1 : 0), mayUseHeadroom);
        if (!area) {
            releaseOldHeader(h);
            return nullptr;
        }
        if (extended) {
            *wordAt(area) = bytes;
            h->dataPtr = area + 4;
            h->flags = withSizeField(h->flags, sizeCodeExtended);
        } else {
            h->dataPtr = area;
            h->flags = withSizeField(h->flags, bytes);
        }
        if (fill != fillNone) {
            uint32_t* body = objBody(h);
            for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) body[i] = fill;
        }
    }
    if ((isNewSpaceObject(cls) || isNewSpaceObject(fill)) && !memRememberInRtHook(h)) {
        freeOldObject(h);
        return nullptr;
    }
    return h;
}

ObjectHeader* allocOld(oop cls, uint32_t bytes, uint32_t flags, oop fill, int mayUseHeadroom) {
    return allocOldWith(cls, bytes, flags, fill, mayUseHeadroom, allocOldData);
}

ObjectHeader* allocTenured(oop cls, uint32_t bytes, uint32_t flags) {
    return allocOldWith(cls, bytes, flags, fillNone, 1, allocTenureData);
}

// The header and body as allocOld makes them, the low-space check left to the run's end.
ObjectHeader* allocOldInRun(oop cls, uint32_t bytes, uint32_t flags) {
    return allocOldWith(cls, bytes, flags, fillNone, 0, takeOldData);
}

// The check allocOldInRun leaves out, once for the run.
void checkOldSpaceLow() { lowSpaceCheck(); }

// Releases an OldSpace object's body where it lies, then its header.
void freeOldObject(ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (field == sizeCodeLarge) setLargeBodyOwner(addressOf(h), 0);
    else if (isFixedSizeCode(field)) setFixedBodyOwner(addressOf(h), 0);
    else if (h->dataPtr != 0) {
        uint32_t bytes = objDataSize(h);
        uint32_t area = field == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr;
        freeBodyArea(h, area, bodyExtentWordsFor(bytes));
    }
    releaseOldHeader(h);
}

// ---------------------------------------------------------------------------------------------
// Growing and shrinking
// ---------------------------------------------------------------------------------------------

// Moves the body into a larger area, trying sizes from preferred down to minimum added slots.
uint32_t growObject(ObjectHeader* h, uint32_t preferred, uint32_t minimum) {
    uint32_t field = sizeField(h);
    if (field > sizeCodeExtended) return 0;
    if (h->dataPtr >= newSpaceStart && h->dataPtr < newSpaceLimit) return 0;
    if (isPermSpaceHeader(addressOf(h)) && !(h->flags & isInOldRtBit) && !memRememberInOldRtHook(h)) return 0;
    uint32_t bytes = h->dataPtr ? objDataSize(h) : 0;
    uint32_t w = bodyWordsFor(bytes);
    int64_t step = (static_cast<int64_t>(preferred) - minimum) / 20;
    if (step < 26) step = 25;
    uint32_t area = 0, added = 0;
    auto tryAdd = [&](uint32_t a) {
        if (a == 0) return false;
        uint64_t newBytes = bytes + 4ull * a;
        if (newBytes > 0x3FFFFFFF) return false;
        area = allocOldData(w + a + (newBytes > maxInlineSize ? 1 : 0), 1);
        if (area) added = a;
        return area != 0;
    };
    bool got = false;
    for (int64_t a = preferred; a >= minimum && !got; a -= step) got = tryAdd(static_cast<uint32_t>(a));
    if (!got) got = tryAdd(minimum);
    if (!got) return 0;
    uint32_t newBytes = bytes + 4 * added;
    bool extended = newBytes > maxInlineSize;
    uint32_t* body = wordAt(area + (extended ? 4 : 0));
    if (extended) *wordAt(area) = newBytes;
    if (w) std::memcpy(body, objBody(h), 4 * w);
    oop fill = hasPtrs(h) ? nilOop() : 0;
    for (uint32_t i = w; i < w + added; i++) body[i] = fill;
    if (h->dataPtr) freeBodyArea(h, field == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr, bodyExtentWordsFor(bytes));
    h->dataPtr = addressOf(body);
    h->flags = withSizeField(h->flags, extended ? sizeCodeExtended : newBytes);
    return added;
}

// Cuts n words off the end of an OldSpace body; the tail (and a vacated size word) goes to the lists.
uint32_t shrinkOldObject(ObjectHeader* h, uint32_t n, uint32_t minimum) {
    uint32_t field = sizeField(h);
    if (field > sizeCodeExtended || h->dataPtr == 0 || !isInOldData(h->dataPtr)) return 0;
    uint32_t bytes = objDataSize(h);
    uint32_t words = bodyWordsFor(bytes);
    if (words < minimum) return 0;
    if (n > words) n = words;
    if (n == 0) return 0;
    uint32_t newBytes = bytes > 4 * n ? bytes - 4 * n : 0;
    uint32_t newWords = words - n;
    freeOldArea(h->dataPtr + 4 * newWords, n);
    if (field == sizeCodeExtended && newBytes <= maxInlineSize) {
        freeOldArea(h->dataPtr - 4, 1);
        h->flags = withSizeField(h->flags, newBytes);
    } else if (field == sizeCodeExtended) {
        objBody(h)[-1] = newBytes;
    } else {
        h->flags = withSizeField(h->flags, newBytes);
    }
    if (newBytes == 0) h->dataPtr = 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Adding and releasing segments
// ---------------------------------------------------------------------------------------------

// Reserves a region above oldSpaceStart and links it as a new segment.
int growOldSpace(uint32_t words) {
    if (words < 1) return 1;
    uint64_t bytes = (static_cast<uint64_t>(words) + 9) * 4;
    if (bytes > 0x7FFFFFFF) return 0;
    uint32_t size = 0;
    void* region = reserveMemory(static_cast<uint32_t>(bytes), oldSpaceStart, 0, memAccessReadWrite, &size);
    if (!region) return 0;
    return initOldSegment(addressOf(region), size, size) != nullptr;
}

// Gives back empty run-time segments while the others' gaps still cover the headroom.
uint32_t releaseEmptySegments(uint32_t words) {
    uint32_t released = 0;
    writeBackSegmentCache();
    SpaceRecord* first = firstOldSegment();
    if (!first) return 0;
    SpaceRecord* s = first->next;
    while (s && released < words) {
        SpaceRecord* next = s->next;
        if (s->releasable && s->dataFill - s->dataStart < 4 && s->otLow == s->otEnd &&
            totalGapWords() - segmentGapWords(s) >= oldSpaceHeadroom) {
            uint32_t size = s->releasable;
            if (currentSegment == s) {
                currentSegment = first;
                reloadSegmentCache();
            }
            writeBackSegmentCache();
            unlinkSegment(s);
            reloadSegmentCache();
            if (releaseMemory(size, s)) released += size / 4;
        }
        s = next;
    }
    reloadSegmentCache();
    return released;
}

// ---------------------------------------------------------------------------------------------
// PermSpace as the first segment
// ---------------------------------------------------------------------------------------------

// Links a record for PermSpace in front of the segments, PermSpace then holding nothing itself.
void includePermInOldSpace() {
    if (!permSpacePresent || permIncluded) return;
    writeBackSegmentCache();
    SpaceRecord* r = reinterpret_cast<SpaceRecord*>(wordAt(permSpace.dataStart - segmentRecordBytes));
    *r = permSpace;
    r->next = firstSegment;
    r->prev = nullptr;
    r->compactOtLow = r->compactLimit = 0;
    r->releasable = 0;
    if (firstSegment) firstSegment->prev = r;
    else lastSegment = r;
    firstSegment = r;
    segmentGapsMayHaveGrown();
    oldSpaceStart = permSpace.dataStart;
    setPermSpaceEmpty(permSpace.dataStart - 4);
    permIncluded = 1;
    reloadSegmentCache();
}

// Gives PermSpace its bounds back from the first segment and unlinks that record.
void excludePermFromOldSpace() {
    if (!permIncluded) return;
    writeBackSegmentCache();
    SpaceRecord* r = firstSegment;
    permSpace.dataStart = r->dataStart;
    permSpace.dataFill = r->dataFill;
    permSpace.otLow = r->otLow;
    permSpace.otEnd = r->otEnd;
    firstSegment = r->next;
    segmentGapsMayHaveGrown();
    if (firstSegment) firstSegment->prev = nullptr;
    else lastSegment = nullptr;
    if (currentSegment == r) currentSegment = firstSegment;
    oldSpaceStart = permSpace.otEnd + headerBytes;
    permIncluded = 0;
    reloadSegmentCache();
}

// ---------------------------------------------------------------------------------------------
// Free-list conversions
// ---------------------------------------------------------------------------------------------

// Stores the 65 heads in words 5..69 of a free tree block of at least 70 words.
int saveFreeListHeads(uint32_t* savedBlock) {
    FreeTreeBlock* b = treeRoot();
    while (b && b->taggedSize < 283) b = b->right;
    if (!b) {
        uint32_t area = allocOldData(70, 1);
        if (!area) return 0;
        freeOldArea(area, 70);
        b = treeRoot();
        while (b && b->taggedSize < 283) b = b->right;
        if (!b) return 0;
    }
    std::memcpy(reinterpret_cast<uint32_t*>(b) + 5, freeListHeads, sizeof freeListHeads);
    *savedBlock = addressOf(b);
    return 1;
}

// Copies the heads back from the saved block, relocating every link when asked.
void restoreFreeListHeads(uint32_t savedBlock, uint32_t (*relocate)(uint32_t)) {
    if (savedBlock == 0) return;
    if (relocate) savedBlock = relocate(savedBlock);
    std::memcpy(freeListHeads, wordAt(savedBlock) + 5, sizeof freeListHeads);
    freeListBitmap = 0;
    for (uint32_t i = 1; i <= 64; i++) {
        if (relocate && freeListHeads[i]) {
            freeListHeads[i] = relocate(freeListHeads[i]);
            for (uint32_t b = freeListHeads[i]; b; b = *wordAt(b))
                if (*wordAt(b)) *wordAt(b) = relocate(*wordAt(b));
        }
        if (freeListHeads[i]) freeListBitmap |= 1ull << (i - 1);
    }
    if (!relocate || !freeListHeads[0]) return;
    freeListHeads[0] = relocate(freeListHeads[0]);
    treeRoot()->parent = nullptr;
    // Depth-first walk over the nodes whose links still need relocating.
    std::vector<FreeTreeBlock*> stack{treeRoot()};
    while (!stack.empty()) {
        FreeTreeBlock* n = stack.back();
        stack.pop_back();
        for (FreeTreeBlock** link = &n->same; *link; link = &(*link)->same)
            *link = reinterpret_cast<FreeTreeBlock*>(wordAt(relocate(addressOf(*link))));
        if (n->left) {
            n->left = reinterpret_cast<FreeTreeBlock*>(wordAt(relocate(addressOf(n->left))));
            n->left->parent = n;
            stack.push_back(n->left);
        }
        if (n->right) {
            n->right = reinterpret_cast<FreeTreeBlock*>(wordAt(relocate(addressOf(n->right))));
            n->right->parent = n;
            stack.push_back(n->right);
        }
    }
}

// Spreads a chain of PermSpace-format free blocks into the lists.
void freeChainIntoLists(uint32_t chain, uint32_t* blocks, uint32_t* words) {
    uint32_t nb = 0, nw = 0;
    while (chain >= 2) {
        uint32_t link = *wordAt(chain);
        uint32_t w = (link & 1) ? 1 : wordAt(chain)[1];
        if (w) {
            freeOldArea(chain, w);
            nb++;
            nw += w;
        }
        chain = link & ~1u;
    }
    if (blocks) *blocks = nb;
    if (words) *words = nw;
}

// Appends one block to a PermSpace-format chain being built.
static void chainBlock(uint32_t*& tail, uint32_t block, uint32_t words) {
    *tail = (*tail & 1) | block;
    if (words == 1) {
        *wordAt(block) = 1;
    } else {
        *wordAt(block) = 0;
        wordAt(block)[1] = words;
    }
    tail = wordAt(block);
}

// Turns every free block into one PermSpace-format chain and empties the lists.
uint32_t freeListsToChain() {
    uint32_t head = 0;
    uint32_t* tail = &head;
    // Tree nodes and their chains, walked with an explicit stack.
    std::vector<FreeTreeBlock*> stack;
    if (treeRoot()) stack.push_back(treeRoot());
    while (!stack.empty()) {
        FreeTreeBlock* n = stack.back();
        stack.pop_back();
        FreeTreeBlock* left = n->left;
        FreeTreeBlock* right = n->right;
        uint32_t w = treeWords(n);
        for (FreeTreeBlock* c = n->same; c;) {
            FreeTreeBlock* next = c->same;
            chainBlock(tail, addressOf(c), w);
            c = next;
        }
        chainBlock(tail, addressOf(n), w);
        if (left) stack.push_back(left);
        if (right) stack.push_back(right);
    }
    for (uint32_t i = 1; i <= 64; i++) {
        for (uint32_t b = freeListHeads[i]; b;) {
            uint32_t next = *wordAt(b);
            chainBlock(tail, b, i);
            b = next;
        }
    }
    // A one-word last block keeps its flag bit; the chain ends with a link below 2.
    clearFreeLists();
    return head;
}

// Lists the list ends, then per segment its size, data used, free slots and OT used.
void printSegments(FILE* stream) {
    writeBackSegmentCache();
    std::fprintf(stream, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)addressOf(currentSegment),
                 (unsigned long)addressOf(firstSegment), (unsigned long)addressOf(lastSegment));
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        std::fprintf(stream, "seg 0x%lx\tprev 0x%lx next 0x%lx\nbyte size: %ld\tused: %ld\tslots free: %ld\tused ot: %ld\n",
                     (unsigned long)addressOf(s), (unsigned long)addressOf(s->prev), (unsigned long)addressOf(s->next),
                     (long)(s->otEnd + headerBytes - addressOf(s)), (long)(s->dataFill - s->dataStart),
                     (long)segmentGapWords(s), (long)(s->otEnd - s->otLow));
    }
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

// A non-negative SmallInteger argument, or false.
static bool nonNegativeSmallInteger(oop x, uint32_t* out) {
    if (!isSmallInteger(x) || smallIntegerValue(x) < 0) return false;
    *out = static_cast<uint32_t>(smallIntegerValue(x));
    return true;
}

// Adds a segment of the given bytes; true or false.
PrimResult primGrowOldSpace(oop bytes) {
    uint32_t n;
    if (!nonNegativeSmallInteger(bytes, &n)) return primFail(3);
    return primAnswer(growOldSpace((n + 3) / 4) ? trueOop() : falseOop());
}

// Moves bytes of a segment's gap onto the free lists as one block; fewer than 4 bytes frees nothing.
PrimResult primAddFreeOldBlock(oop bytes) {
    uint32_t n;
    if (!nonNegativeSmallInteger(bytes, &n)) return primFail(3);
    uint32_t words = n / 4;
    if (words > 0) {
        if (!selectSegmentWithRoom(words, 0)) return primAnswer(falseOop());
        uint32_t area = oldCache.dataFill;
        oldCache.dataFill += 4 * words;
        freeOldArea(area, words);
    }
    resetSearchStats();
    return primAnswer(trueOop());
}

// Gives back empty segments worth the bytes asked for; answers the bytes given back.
PrimResult primReleaseEmptySegments(oop bytes) {
    uint32_t n;
    if (!nonNegativeSmallInteger(bytes, &n) && !largePositiveToUnsigned32(bytes, &n)) return primFail(3);
    uint32_t released = releaseEmptySegments(static_cast<uint32_t>((static_cast<uint64_t>(n) + 3) / 4));
    oop answer = unsigned32ToOop(4 * released);
    return primAnswer(answer ? answer : makeSmallInteger(0x1FFFFFFF));
}

// Sets the headroom from a non-negative byte count; answers the receiver.
PrimResult primSetOldSpaceHeadroom(oop receiver, oop bytes) {
    uint32_t n;
    if (!nonNegativeSmallInteger(bytes, &n)) return primFail(3);
    oldSpaceHeadroom = (n / 4) & 0x3FFFFFFF;
    return primAnswer(receiver);
}
