// The nMethod zone: block allocation with holes, the young-reference list, hash chains, reclaim by
// usage, compaction with relocation of frames, caches and send sites, and the zone verifier.
#include "tran/tNMethodZone.h"
#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "stack/stZone.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

// Flushes the processor's instruction cache over a range of code.
static void flushCodeRange(uint32_t address, uint32_t bytes) {
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)), bytes);
}

// A young object's survival: a copy in the filled part of futureSpace, or a forwarded header.
static int followYoungSlot(uint32_t* slot) {
    // The slot must already hold a new-space reference, which callers test first. An address
    // inside the filled part of futureSpace is a finished copy, so it is accepted as it stands.
    // For others the old header decides, and the slot is rewritten only when that header is
    // forwarded.
    oop x = *slot;
    if (x >= futureStart && x < futureFill) return 1;
    ObjectHeader* h = hdr(x);
    if (!isForwarded(h)) return 0;
    *slot = h->dataPtr & ~tagMask;
    return 1;
}

// Hooks that other modules may replace. Callers test each one for null before using it, so a null
// entry simply drops that step. A null followIfSurvived makes followSlot answer 0, which reads as
// "died".
NMethodZoneLinks nmZoneLinks = {flushCodeRange, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, followYoungSlot, nullptr, nullptr, nullptr, nullptr};

LookupCacheEntry* lookupCache = nullptr;
// One bit per lookup cache entry: entry i uses bit i % 8 of byte i / 8, so entry 10 is bit 2 of
// byte 1.
uint8_t youngCacheMap[lookupCacheEntries / 8] = {};
// Layout from low to high: lookup cache at base, blocks from bottom to free, a gap, list words
// from list to top, then end. nmZoneHoles is the byte total of the free blocks below free.
// nmZoneLowestHole is a lower bound: no hole lies below it, but it may point at a live block.
uint32_t nmZoneBase = 0, nmZoneEnd = 0, nmZoneBottom = 0, nmZoneFree = 0, nmZoneLowestHole = 0, nmZoneHoles = 0;
// The list grows downward from top while blocks grow upward from bottom. nmZoneLastRequest
// remembers the latest request in bytes, so that reclaimNMethodSpace knows how much room to make.
uint32_t nmZoneList = 0, nmZoneTop = 0, nmZoneSize = 0, nmZoneLastRequest = 0;
bool nmZoneCompacting = false;
// Goes up with each fresh block and each compaction, the two events that put new contents at an
// address. Freeing a block alone does not change it.
uint32_t nmZoneGeneration = 0;

// Bucket counts are powers of two, so the mask stored in nMethodTables is count - 1 and "key &
// mask" gives a valid index.
static uint32_t bucketsBlock0[128], bucketsBlock1[256], bucketsBlock2[128], bucketsBlock3[16];
static uint32_t bucketsMethods[256], bucketsPics[128];
NMethodTable nMethodTables[nMethodTableCount] = {
    {bucketsBlock0, 127}, {bucketsBlock1, 255}, {bucketsBlock2, 127},
    {bucketsBlock3, 15},  {bucketsMethods, 255}, {bucketsPics, 127},
};
constexpr uint32_t largestTableBuckets = 256;

// Round-robin cursor of the usage reclaim: position in the table order 5..0 and bucket counter.
static uint32_t cursorTableStep = 0, cursorBucket = 0;

// The highest usage. Each compaction halves it, so a block that is not marked again goes 7, 3, 1,
// 0 and becomes easier to reclaim at each step.
constexpr uint32_t usageOnAllocation = 7;

// Calls the instruction-cache hook.
static void flushCode(uint32_t address, uint32_t bytes) {
    if (nmZoneLinks.flushInstructionCache) nmZoneLinks.flushInstructionCache(address, bytes);
}

// Fatal report of an impossible zone region, naming this file and a fixed line.
static void zoneRegionFatal(int line) {
    char text[300];
    formatBounded(text, sizeof text, "in file %s, line %d", __FILE__, line);
    REPORT_ERROR(text, severityFatal | causeVMBug);
}

void initNMethodZone(uint32_t base, uint32_t size) {
    if (size < lookupCacheBytes) {
        zoneRegionFatal(130);
        return;
    }
    nmZoneBase = base;
    nmZoneEnd = base + size;
    lookupCache = reinterpret_cast<LookupCacheEntry*>(static_cast<uintptr_t>(base));
    // Rounds up so that bottom + nmBlockPhase, not bottom itself, is a multiple of
    // nmCodeAlignment, which must be a power of two. For illustration, with alignment 16 and phase
    // 8 a cache end of 0x1000 gives (0x1017 & ~15) - 8 = 0x1008.
    nmZoneBottom = ((base + lookupCacheBytes + nmBlockPhase + nmCodeAlignment - 1) & ~(nmCodeAlignment - 1)) - nmBlockPhase;
    // Clamped to 0 because the unsigned difference would wrap to a huge size when rounding pushes
    // bottom past the end.
    nmZoneSize = nmZoneEnd > nmZoneBottom ? nmZoneEnd - nmZoneBottom : 0;
    if (nmZoneSize < nmZoneGapBytes) {
        zoneRegionFatal(135);
        return;
    }
    // Word-aligned and at least three bytes below the end: an end of 0x10000 gives a top of
    // 0xFFFC. List words are read up to this address, so it must stay a multiple of four.
    nmZoneTop = (base + size - 3) & ~3u;
    resetNMethodZone();
}

void resetNMethodZone() {
    if (lookupCache) memset(lookupCache, 0, lookupCacheBytes);
    memset(youngCacheMap, 0, sizeof youngCacheMap);
    for (auto& t : nMethodTables) memset(t.buckets, 0, 4 * (t.mask + 1));
    // Lowest hole equal to free is the state "no holes", which lets allocateNMethod skip its
    // search.
    nmZoneFree = nmZoneLowestHole = nmZoneBottom;
    nmZoneList = nmZoneTop;
    nmZoneHoles = 0;
    cursorTableStep = cursorBucket = 0;
}

// Takes space for good from the upper end of the nMethod area. The whole list slides down by the
// request and the vacated range above the new top is handed out. Returns 0 when the gap above the
// blocks would become too small.
uint32_t allocateZoneTop(uint32_t bytes) {
    bytes = (bytes + 3) & ~3u;
    // The second test catches a request larger than the list address itself, where the subtraction
    // wraps to a high value. The size is kept on failure so that a following reclaim can aim for
    // it.
    if (nmZoneFree + nmZoneGapBytes >= nmZoneList - bytes || nmZoneList - bytes > nmZoneList) {
        nmZoneLastRequest = bytes;
        return 0;
    }
    // The old and new list ranges overlap when the list is longer than the request, hence memmove.
    // Entries hold block addresses, not list positions, so they need no change.
    memmove(wordAt(nmZoneList - bytes), wordAt(nmZoneList), nmZoneTop - nmZoneList);
    nmZoneList -= bytes;
    nmZoneTop -= bytes;
    return nmZoneTop;
}

// Makes a fresh block: size bits, usage 7 and nothing else, so no bit of an earlier occupant survives.
static NMethod* freshBlock(uint32_t address, uint32_t sizeBits) {
    NMethod* nm = nmAt(address);
    *nm = {0, sizeBits | usageOnAllocation, 0, 0};
    nmZoneGeneration++;
    return nm;
}

// Tries the open space above the blocks first, then the first usable hole from the lowest upwards.
// Returns null without reclaiming anything: the caller has to run reclaimNMethodSpace and ask
// again. The new block is on no chain and no list yet.
NMethod* allocateNMethod(uint32_t bytes) {
    nmZoneLastRequest = bytes;
    if (bytes < sizeof(NMethod)) bytes = sizeof(NMethod);   // a block holds at least its four words
    // Encoding may round the size up, so from here on the decoded value is the true extent. A
    // decoded size below the request means the header cannot express it.
    uint32_t sizeBits = nmEncodeSize(bytes);
    uint32_t a = nmDecodeSize(sizeBits);
    if (a < bytes) return nullptr;
    // The gap must remain below the list after the block is taken, and the second test rejects a
    // sum that wrapped past 32 bits.
    if (nmZoneFree + a + nmZoneGapBytes < nmZoneList && nmZoneFree + a > nmZoneFree) {
        uint32_t at = nmZoneFree;
        nmZoneFree += a;
        // With no holes the lowest hole has to travel with free, otherwise the new block would
        // look like a place to search.
        if (nmZoneLowestHole == at) nmZoneLowestHole = nmZoneFree;
        return freshBlock(at, sizeBits);
    }
    if (nmZoneLowestHole == nmZoneFree) return nullptr;
    // Remembers that a hole was skipped. The lowest-hole mark may only rise while this is false,
    // or the skipped hole would end up below the mark and be lost to later searches.
    bool passedHole = false;
    uint32_t p = nmZoneLowestHole;
    while (p < nmZoneFree) {
        NMethod* nm = nmAt(p);
        if (!nmIsFree(nm)) {
            p += nmBlockSize(nm);
            continue;
        }
        // In a hole the vmethod word holds the size in bytes, not a method.
        uint32_t h = nm->vmethod;
        if (h == a) {
            nmZoneHoles -= a;
            if (!passedHole) nmZoneLowestHole = p;
            return freshBlock(p, sizeBits);
        }
        // A larger hole is split only if the remainder exceeds the slack. A 200-byte hole serving
        // 120 bytes leaves a hole of 80 at p + 120, provided 80 is above the slack, and the hole
        // total drops by 120, not 200.
        if (h > a + nmSplitSlackBytes) {
            NMethod* rest = nmAt(p + a);
            rest->header = 0;
            rest->vmethod = h - a;
            nmZoneHoles -= a;
            if (!passedHole) nmZoneLowestHole = p + a;
            return freshBlock(p, sizeBits);
        }
        uint32_t next = p + h;
        // Joins two neighbouring holes and tries the same address again, so a run of small holes
        // can serve one large request. The hole total stays the same, because the bytes only
        // change owner.
        if (next < nmZoneFree && nmIsFree(nmAt(next))) {
            nm->vmethod = h + nmAt(next)->vmethod;
            continue;
        }
        passedHole = true;
        p = next;
    }
    return nullptr;
}

// Turns [address, address + size) into a hole keeping the header's low bits and the selector word.
static void makeHole(NMethod* nm, uint32_t size) {
    // Clearing the upper half of the header drops the size bits, and that marks the block free.
    // The selector word must survive: unlinkSitesBy and relocateNMethodCode read it from freed
    // blocks to turn a send site back into an unlinked one.
    nm->header &= 0xFFFF;
    nm->vmethod = size;
}

// Releases the memory only. The block must already be off its hash chain, and list entries, cache
// entries and send sites naming it have to be cleaned up by the caller before the space is reused.
// Freeing a hole again does nothing.
void freeNMethod(NMethod* nm) {
    if (nmIsFree(nm)) return;
    // The size is read before makeHole, which wipes the header bits it comes from.
    uint32_t at = nmAddress(nm), size = nmBlockSize(nm);
    makeHole(nm, size);
    // The last block goes back to the open space and is not counted as a hole. A hole directly
    // beneath it stays a hole: with a hole at 1100..1200 and the last block at 1200..1300, free
    // drops to 1200 and no further.
    if (at + size == nmZoneFree) {
        nmZoneFree = at;
        if (nmZoneLowestHole > nmZoneFree) nmZoneLowestHole = nmZoneFree;
        return;
    }
    nmZoneHoles += size;
    if (at < nmZoneLowestHole) nmZoneLowestHole = at;
}

// Gives back the end of a block once its final size is known. It never grows a block or moves it,
// so addresses into the kept part stay valid.
void shrinkNMethod(NMethod* nm, uint32_t bytes) {
    if (bytes < sizeof(NMethod)) bytes = sizeof(NMethod);
    uint32_t sizeBits = nmEncodeSize(bytes);
    uint32_t newSize = nmDecodeSize(sizeBits), oldSize = nmBlockSize(nm);
    if (newSize >= oldSize) return;
    uint32_t at = nmAddress(nm), tail = oldSize - newSize;
    // For the last block even a tiny tail is returned, because lowering free needs no hole header.
    if (at + oldSize == nmZoneFree) {
        nm->header = (nm->header & ~nmSizeBits) | sizeBits;
        nmZoneFree = at + newSize;
        if (nmZoneLowestHole > nmZoneFree) nmZoneLowestHole = nmZoneFree;
        return;
    }
    // A tail too short to be worth a hole stays inside the block, whose size bits are left
    // unchanged.
    if (tail < nmShrinkMinTailBytes) return;
    nm->header = (nm->header & ~nmSizeBits) | sizeBits;
    NMethod* rest = nmAt(at + newSize);
    rest->header = 0;
    rest->vmethod = tail;
    nmZoneHoles += tail;
    if (at + newSize < nmZoneLowestHole) nmZoneLowestHole = at + newSize;
}

// Returns 0 when the list would come too close to the blocks. Duplicates are not checked for.
int addToNMethodList(uint32_t nm) {
    if (nmZoneFree + nmZoneGapBytes >= nmZoneList - 4) return 0;
    nmZoneList -= 4;
    *wordAt(nmZoneList) = nm;
    return 1;
}

// Compacts the list in place. fn answers the word to keep, possibly changed, or 0 to drop it.
// Entries keep their order, and the write position never passes the read position, so no unread
// entry is overwritten. fn must not add entries, since nmZoneList is set from w at the end.
void filterNMethodList(uint32_t (*fn)(uint32_t entry)) {
    uint32_t w = nmZoneTop;
    for (uint32_t r = nmZoneTop; r > nmZoneList;) {
        r -= 4;
        uint32_t e = fn(*wordAt(r));
        if (e) {
            w -= 4;
            *wordAt(w) = e;
        }
    }
    nmZoneList = w;
}

// ---------------------------------------------------------------------------------------------
// Hash chains
// ---------------------------------------------------------------------------------------------

// The identity hash of an object, or the value of a SmallInteger.
static uint32_t hashKey(oop x) {
    // The key comes from the value or from the header's hash bits, never from the address, so an
    // object that moves keeps its bucket.
    if (isSmallInteger(x)) return static_cast<uint32_t>(smallIntegerValue(x));
    if (!isObjectRef(x) || !x) return 0;
    return hdr(x)->flags & hashMask;
}

uint32_t nmTableIndex(const NMethod* nm) {
    if (nmIsPic(nm)) return picTableX;
    if (nmIsBlock(nm)) {
        // Blocks are spread by argument count over tables 0 to 3, where table 3 takes three
        // arguments and more: 2 arguments give table 2, 5 give table 3.
        uint32_t n = nmNumArgs(nm);
        return n < 3 ? n : 3;
    }
    return methodTableX;
}

uint32_t* nmBucketOf(const NMethod* nm) {
    const NMethodTable& t = nMethodTables[nmTableIndex(nm)];
    // An nPIC is found by its selector, because its vmethod word holds a kind code in the low byte
    // instead of a method.
    uint32_t key = nmIsPic(nm) ? hashKey(nm->selector) : hashKey(nm->vmethod);
    return &t.buckets[key & t.mask];
}

// Pushes at the head, so a chain runs from newest to oldest. The vmethod or selector word that
// forms the key must be set before this call and must not change its hash while the block is
// chained.
void chainNMethod(NMethod* nm) {
    uint32_t* b = nmBucketOf(nm);
    nm->link = *b;
    *b = nmAddress(nm);
}

int unchainNMethod(NMethod* nm) {
    // Walks by the address of the link rather than by block, so removing the head and removing a
    // later block are the same store.
    for (uint32_t* at = nmBucketOf(nm); *at; at = &nmAt(*at)->link)
        if (*at == nmAddress(nm)) {
            *at = nm->link;
            nm->link = 0;
            return 1;
        }
    return 0;
}

// Reverses every chain of every table.
static void reverseAllChains() {
    for (auto& t : nMethodTables)
        for (uint32_t i = 0; i <= t.mask; i++) {
            // Usual in-place reversal: each link is turned to the block before it. Reclaim uses it
            // to meet the oldest block of a chain first, and calls it a second time to restore
            // newest-first order.
            uint32_t prev = 0, cur = t.buckets[i];
            while (cur) {
                uint32_t next = nmAt(cur)->link;
                nmAt(cur)->link = prev;
                prev = cur;
                cur = next;
            }
            t.buckets[i] = prev;
        }
}

// Calls fn on every chained block (fn must not unchain).
static void forEachChained(void (*fn)(NMethod* nm, void* context), void* context) {
    for (auto& t : nMethodTables)
        for (uint32_t i = 0; i <= t.mask; i++)
            for (uint32_t cur = t.buckets[i]; cur; cur = nmAt(cur)->link) fn(nmAt(cur), context);
}

// ---------------------------------------------------------------------------------------------
// Reclaim
// ---------------------------------------------------------------------------------------------

// True when a is the start of a block in use below free (blocks freed past free count as free).
static bool liveBlockAt(uint32_t a) {
    // Checks range, alignment and the free state only. It cannot tell a block start from an
    // address inside a block, so callers pass addresses that were block starts.
    return a >= nmZoneBottom && a < nmZoneFree && (a & 3) == 0 && !nmIsFree(nmAt(a));
}

// Frees chained blocks until target bytes are gone and returns the bytes freed. Mask 15 is a full
// sweep that ignores the target; other values run the three usage levels in turn. List, cache and
// send sites may still name freed blocks afterwards.
int32_t freeNMethodsByUsage(int32_t target, uint32_t mask, int firstPass) {
    // The first pass with nothing to free leaves every block alone. A later pass with target 0
    // goes on and stops after the first block it frees, so that it still makes progress if it can.
    if (mask != 15 && target <= 0 && firstPass) return 0;
    reverseAllChains();
    // A block goes when all tested bits are clear: 7 takes usage 0, 6 takes usage 0 and 1, 4 takes
    // usage 0 to 3. A block of usage 4 or more survives all three levels. Mask 15 tests one bit
    // beyond the usage, so a block with a new-space reference is spared.
    static const uint32_t usageMasks[] = {7, 6, 4};
    static const uint32_t onlyAll[] = {15};
    const uint32_t* masks = mask == 15 ? onlyAll : usageMasks;
    uint32_t maskCount = mask == 15 ? 1 : 3;
    int32_t count = 0;
    bool reached = false;
    for (uint32_t mi = 0; mi < maskCount && !reached; mi++) {
        uint32_t m = masks[mi];
        // Enough steps for each bucket of the largest table to be visited once per level. Smaller
        // tables wrap through their mask and are visited several times, which does no harm.
        for (uint32_t step = 0; step < nMethodTableCount * largestTableBuckets && !reached; step++) {
            NMethodTable& t = nMethodTables[nMethodTableCount - 1 - cursorTableStep];
            // The cursor outlives the call, so the next reclaim continues from the bucket where
            // this one stopped instead of always burdening the same tables.
            uint32_t* at = &t.buckets[cursorBucket & t.mask];
            while (*at) {
                NMethod* nm = nmAt(*at);
                if ((nm->header & m) == 0) {
                    *at = nm->link;
                    nm->link = 0;
                    count += static_cast<int32_t>(nmBlockSize(nm));
                    freeNMethod(nm);
                    // Leaving here does not advance the cursor, so the rest of this chain comes
                    // first next time.
                    if (mask != 15 && count >= target) {
                        reached = true;
                        break;
                    }
                } else {
                    at = &nm->link;
                }
            }
            if (reached) break;
            if (++cursorTableStep == nMethodTableCount) {
                cursorTableStep = 0;
                cursorBucket++;
            }
        }
    }
    reverseAllChains();
    // Runs after the chains are back in order.
    if (nmZoneLinks.purgeOpenPics) nmZoneLinks.purgeOpenPics();
    return count;
}

// The move distance parked in a live block's selector word during compaction.
static int32_t deltaOf(uint32_t block) { return static_cast<int32_t>(nmAt(block)->selector); }

// The live block whose extent holds a, or 0 (a block walk from bottom).
static uint32_t liveBlockContaining(uint32_t a) {
    if (a < nmZoneBottom || a >= nmZoneFree) return 0;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        uint32_t size = nmBlockSize(nmAt(p));
        // A block of size 0 would keep the walk at the same address forever.
        if (!size) return 0;
        if (a < p + size) return nmIsFree(nmAt(p)) ? 0 : p;
        p += size;
    }
    return 0;
}

// Marks the nMethod of a frame as run by a frame.
static void markFrameNMethod(uint32_t fp, uint32_t, void*) {
    // The low bit of the frame's method word is a flag, not part of the address, so it is masked
    // off here and preserved when the word is moved.
    uint32_t nm = *wordAt(fp - 8) & ~1u;
    if (liveBlockAt(nm)) nmAt(nm)->header |= nmUsageInFrame;
}

// Moves a frame's method word and the return address it holds at sp with their nMethods.
static void moveFrameWords(uint32_t fp, uint32_t sp, void*) {
    uint32_t w = *wordAt(fp - 8), nm = w & ~1u;
    if (!liveBlockAt(nm)) return;
    // Works on old addresses: it has to run after the deltas are parked and before any block
    // slides.
    int32_t d = deltaOf(nm);
    *wordAt(fp - 8) = w + static_cast<uint32_t>(d);
    // The return address often lies in the frame's own nMethod, which is tested first without a
    // zone walk. If another live block holds it, that block's delta applies, and an address
    // outside the blocks stays unchanged.
    uint32_t r = *wordAt(sp);
    if (r >= nm && r < nm + nmBlockSize(nmAt(nm))) *wordAt(sp) = r + static_cast<uint32_t>(d);
    else if (uint32_t b = liveBlockContaining(r)) *wordAt(sp) = r + static_cast<uint32_t>(deltaOf(b));
}

// A send site's 32-bit operand and displacement.
static uint32_t* siteOperand(uint32_t r) { return wordAt(r - sendSiteOperandBack); }
static int32_t* siteRel(uint32_t r) { return reinterpret_cast<int32_t*>(wordAt(r - sendSiteRelBack)); }

// The displacement counts from r, the address just after the call's operand: r = 0x1000 with
// displacement 0x200 calls 0x1200.
uint32_t sendSiteTarget(uint32_t r) { return r + static_cast<uint32_t>(*siteRel(r)); }

// True when a call target lies in the nMethod area.
static bool inNMethodArea(uint32_t t) { return t >= nmZoneBottom && t < nmZoneTop; }

// Moves every position of a method nMethod that is about to move by d.
static void relocateNMethodCode(NMethod* nm, int32_t d) {
    // The code is still at its old address here, so positions are read and patched in place, but
    // with values that will be right after the slide. Distances change by the difference of the
    // two moves, absolute addresses by the full move.
    nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            int32_t dd = *static_cast<int32_t*>(c);
            uint32_t p = item.position;
            if (item.kind == mapKindSend) {
                uint32_t t = sendSiteTarget(p);
                const SendGlueEntry& g = sendGlueEntries[item.glueIndex];
                if (inNMethodArea(t)) {
                    // Sites call an entry point inside the block, so the glue entry's offset is
                    // taken off to find the block's header.
                    uint32_t b = t - g.entryOffset;
                    // Both ends may move: with the caller moving by -0x100 and the target by
                    // -0x300, the displacement changes by -0x200. If the target was freed, its
                    // selector goes back into the operand and the call goes to the glue again,
                    // measured from the site's future position. Targets outside the area stay put,
                    // so only the caller's own move is subtracted.
                    if (liveBlockAt(b)) {
                        *siteRel(p) += deltaOf(b) - dd;
                    } else {
                        *siteOperand(p) = nmAt(b)->selector;
                        *siteRel(p) = static_cast<int32_t>(g.glue - (p + static_cast<uint32_t>(dd)));
                    }
                } else {
                    *siteRel(p) -= dd;
                }
            } else if (item.kind == mapRelCallByte) {
                *reinterpret_cast<int32_t*>(wordAt(p)) -= dd;
            } else if (item.kind == mapLocProgByte) {
                *wordAt(p) += static_cast<uint32_t>(dd);
            }
            return true;
        },
        &d);
    // Method nMethods have one more relative call, in their entry code. Its target does not move,
    // so its displacement is corrected by the block's move alone; block nMethods are left out.
    if (!nmIsBlock(nm) && nmLayout.abortSendMissReturnOffset)
        *reinterpret_cast<int32_t*>(wordAt(nmAddress(nm) + nmLayout.abortSendMissReturnOffset - 4)) -= d;
}

// Empties one lookup cache entry and its young-class bit.
static void clearCacheEntry(uint32_t i) {
    lookupCache[i] = {0, 0};
    youngCacheMap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// A list entry moved with its block, or 0 for a freed one.
static uint32_t movedListEntry(uint32_t e) { return liveBlockAt(e) ? e + static_cast<uint32_t>(deltaOf(e)) : 0; }

// Moves the lookup cache entries, the list and every chain link by their blocks' deltas.
static void moveZoneReferences() {
    for (uint32_t i = 0; i < lookupCacheEntries; i++) {
        LookupCacheEntry& e = lookupCache[i];
        if (!e.cls) continue;
        // The deltas sit in the blocks at their old addresses, so these lookups must happen before
        // the slide. An entry whose block was freed is emptied instead.
        if (liveBlockAt(e.nMethod)) e.nMethod += static_cast<uint32_t>(deltaOf(e.nMethod));
        else clearCacheEntry(i);
    }
    filterNMethodList(movedListEntry);
    for (auto& t : nMethodTables)
        for (uint32_t i = 0; i <= t.mask; i++) {
            uint32_t* at = &t.buckets[i];
            while (*at) {
                uint32_t cur = *at;
                *at = cur + static_cast<uint32_t>(deltaOf(cur));
                // Continues through the old address even though the link above was just changed to
                // the new one, since the block has not been moved yet.
                at = &nmAt(cur)->link;
            }
        }
}

// Frees blocks towards the target, then closes all holes. The order matters: deltas are computed
// for the final set of live blocks, all references are adjusted while the old addresses are still
// readable, and only then does memory move. Raw nMethod addresses held elsewhere are stale
// afterwards.
void compactNMethodZone(int32_t target, int firstPass) {
    nmZoneCompacting = true;
    nmZoneGeneration++;
    // Reclaim can lower nmZoneFree, while the final flush has to cover all code that existed at
    // the start.
    uint32_t oldFree = nmZoneFree;
    // 1-2: nMethods that frames run are kept; the rest are freed by usage towards the target.
    enumerateFramesWith(markFrameNMethod, nullptr);
    freeNMethodsByUsage(target, 7, firstPass);
    if (nmZoneLinks.rebuildClosedPic) {
        const NMethodTable& pics = nMethodTables[picTableX];
        for (uint32_t i = 0; i <= pics.mask; i++)
            for (uint32_t q = pics.buckets[i]; q; q = nmAt(q)->link)
                if ((nmAt(q)->vmethod & 0xFF) == 3) nmZoneLinks.rebuildClosedPic(nmAt(q));
    }
    // 3: forwarding: selector parked in the first code word, the delta in the selector word, usage aged.
    int32_t delta = 0;
    // The delta is the negated sum of the holes seen so far. With a hole of 64 bytes, a live
    // block, a hole of 32 and another live block, the two blocks get -64 and -96.
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        NMethod* nm = nmAt(p);
        uint32_t size = nmBlockSize(nm);
        if (nmIsFree(nm)) {
            delta -= static_cast<int32_t>(size);
        } else {
            *wordAt(p + nmCodeOffset) = nm->selector;
            // From here until the slide, the selector of a live block is reachable only through
            // its first code word. Hashing an nPIC or comparing selectors in between would read a
            // delta.
            nm->selector = static_cast<uint32_t>(delta);
            nm->header = (nm->header & ~nmUsageMask) | ((nm->header & nmUsageMask) >> 1);
        }
        p += size;
    }
    // 4-5: frames, caches, list, chains and the code itself.
    enumerateFramesWith(moveFrameWords, nullptr);
    moveZoneReferences();
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        NMethod* nm = nmAt(p);
        if (!nmIsFree(nm)) {
            // An nPIC's code is not walked through the map; its module adjusts it through the
            // hook.
            if (!nmIsPic(nm)) relocateNMethodCode(nm, deltaOf(p));
            else if (nmZoneLinks.relocatePicCode) nmZoneLinks.relocatePicCode(nm, deltaOf(p));
        }
        p += nmBlockSize(nm);
    }
    // 6: slide the live blocks down and restore their selector and first code words.
    uint32_t dest = nmZoneBottom;
    // Going upwards with dest at or below p means a move can overlap its own source but never a
    // block still to be visited. The size is taken first, because the move may overwrite the
    // header at p.
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        uint32_t size = nmBlockSize(nmAt(p));
        if (!nmIsFree(nmAt(p))) {
            if (dest != p) {
                memmove(wordAt(dest), wordAt(p), size);
                if (nmZoneLinks.codeMoved) nmZoneLinks.codeMoved(p, dest, size);
            }
            NMethod* nm = nmAt(dest);
            uint32_t* first = wordAt(dest + nmCodeOffset);
            if (nmIsPic(nm)) {
                // The parked selector covered the nPIC's opening mov ecx, <this nPIC>: rewritten here.
                nm->selector = *first;
                *nmByte(nm, nmCodeOffset) = 0xB9;
                // The operand of the instruction starts one byte into the code and is therefore
                // unaligned, so it is stored by memcpy.
                memcpy(nmByte(nm, nmCodeOffset + 1), &dest, 4);
            } else {
                // The parked selector must be read before the next line puts the standard opening
                // word back over it. Block nMethods carry no selector.
                nm->selector = nmIsBlock(nm) ? 0 : *first;
                *first = nmLayout.firstCodeWords[nmFirstCodeWordIndex(nm)];
            }
            dest += size;
        } else if (nmZoneLinks.codeFreed) {
            nmZoneLinks.codeFreed(p, size);
        }
        p += size;
    }
    // Reports the range between the new and the old end, which no longer holds any block.
    if (nmZoneLinks.compactionDone) nmZoneLinks.compactionDone(dest, nmZoneFree);
    nmZoneFree = dest;
    // Bottom is a valid lower bound for any set of holes, including none.
    nmZoneLowestHole = nmZoneBottom;
    nmZoneHoles = 0;
    nmZoneCompacting = false;
    // One flush covers the moved and patched code as well as the vacated tail, so the processor
    // cannot run stale instructions from either.
    flushCode(nmZoneBottom, oldFree - nmZoneBottom);
}

// Makes room for the last recorded request in up to two compactions and returns 1 if it then fits.
// The caller still has to allocate.
int reclaimNMethodSpace() {
    for (int attempt = 0; attempt < 2; attempt++) {
        int32_t size = static_cast<int32_t>(nmZoneSize);
        // The goal is free room of a third of the zone, or a quarter plus the request if that is
        // more. For a zone of 1,200,000 bytes and a request of 150,000, that is 450,000 rather
        // than 400,000.
        int32_t wanted = size / 3;
        if (size / 4 + static_cast<int32_t>(nmZoneLastRequest) > wanted) wanted = size / 4 + static_cast<int32_t>(nmZoneLastRequest);
        // Room already present counts: with 50,000 bytes of holes and 100,000 above the blocks, a
        // goal of 450,000 leaves 300,000 to free. A target of 0 makes the first attempt a pure
        // compaction, while the second frees at least one block if any qualifies.
        int32_t target = wanted - static_cast<int32_t>(nmZoneHoles + nmZoneTop - nmZoneFree);
        if (target < 0) target = 0;
        compactNMethodZone(target, attempt == 0);
        // A trial allocation answers exactly whether the request fits, gap and size rounding
        // included. The block is the last one, so freeing it just lowers free again.
        if (NMethod* nm = allocateNMethod(nmZoneLastRequest)) {
            freeNMethod(nm);
            return 1;
        }
    }
    return 0;
}

int flushNMethodZone() {
    // A request for the whole zone can never fit, so both attempts run and the result is 0. The
    // purpose is the side effect: a block of usage 7 survives the first attempt, ages to 3 and is
    // freed in the second, unless a frame runs it.
    nmZoneLastRequest = nmZoneSize;
    return reclaimNMethodSpace();
}

void getNMethodZoneBounds(uint32_t* bottom, uint32_t* top) {
    *bottom = nmZoneBottom;
    *top = nmZoneTop;
}

// ---------------------------------------------------------------------------------------------
// Send sites
// ---------------------------------------------------------------------------------------------

void patchSendSite(uint32_t r, uint32_t operand, uint32_t target) {
    *siteOperand(r) = operand;
    *siteRel(r) = static_cast<int32_t>(target - r);
    // Operand and displacement both lie in the ten bytes before r, so one flush covers them.
    flushCode(r - 10, 10);
}

// Changes the call only and leaves the operand as it is, so four bytes are enough to flush.
void patchSendCall(uint32_t r, uint32_t target) {
    *siteRel(r) = static_cast<int32_t>(target - r);
    flushCode(r - 4, 4);
}

// Shifts the displacement by the distance between the targets instead of setting it, so a site
// that calls some offset into the old target calls the same offset into the new one.
void patchSendSiteMoved(uint32_t r, uint32_t operand, uint32_t oldTarget, uint32_t newTarget) {
    *siteOperand(r) = operand;
    *siteRel(r) += static_cast<int32_t>(newTarget - oldTarget);
    flushCode(r - 10, 10);
}

void patchSendTarget(uint32_t r, uint32_t oldTarget, uint32_t newTarget) {
    *siteRel(r) += static_cast<int32_t>(newTarget - oldTarget);
    flushCode(r - 4, 4);
}

// What a site-unlinking walk tests: which target blocks' sites are reset.
struct UnlinkRule {
    // Receives the target block, which may already be freed, and the site's position. An answer of
    // true sends the site back to its glue.
    bool (*resets)(uint32_t block, uint32_t r, const UnlinkRule& rule);
    oop selector;
    bool changed;
};

// Resets every send site of nm linked into the zone whose target the rule picks.
static void unlinkSitesBy(NMethod* nm, UnlinkRule& rule) {
    nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            if (item.kind != mapKindSend) return true;
            UnlinkRule& u = *static_cast<UnlinkRule*>(c);
            uint32_t t = sendSiteTarget(item.position);
            // A site that calls outside the nMethod area is not linked, so its operand must not be
            // touched.
            if (!inNMethodArea(t)) return true;
            const SendGlueEntry& g = sendGlueEntries[item.glueIndex];
            uint32_t b = t - g.entryOffset;
            // The selector is taken from the target block even if that block was freed. This works
            // only until the space is reused, so unlinking has to come before the next allocation.
            if (!u.resets(b, item.position, u)) return true;
            *siteOperand(item.position) = nmAt(b)->selector;
            *siteRel(item.position) = static_cast<int32_t>(g.glue - item.position);
            u.changed = true;
            return true;
        },
        &rule);
    // The whole block is flushed once at the end instead of after each site.
    if (rule.changed) flushCode(nmAddress(nm), nmBlockSize(nm));
}

void unlinkAllSends(NMethod* nm) {
    UnlinkRule rule{[](uint32_t, uint32_t, const UnlinkRule&) { return true; }, 0, false};
    unlinkSitesBy(nm, rule);
}

void unlinkSendsToSelector(NMethod* nm, oop selector) {
    UnlinkRule rule{[](uint32_t b, uint32_t, const UnlinkRule& u) { return nmAt(b)->selector == u.selector; }, selector, false};
    unlinkSitesBy(nm, rule);
}

void unlinkSendsToFreed(NMethod* nm) {
    UnlinkRule rule{[](uint32_t b, uint32_t, const UnlinkRule&) { return !liveBlockAt(b); }, 0, false};
    unlinkSitesBy(nm, rule);
}

// Resets the sites whose target has no usage, unless the site's operand is tagged or a marked object.
static bool unlinkDeadSends(NMethod* nm) {
    UnlinkRule rule{[](uint32_t b, uint32_t r, const UnlinkRule&) {
                        oop operand = *siteOperand(r);
                        if (isSmallInteger(operand)) return false;
                        if (isObjectRef(operand) && operand && (hdr(operand)->flags & isMarkedBit)) return false;
                        // A freed target counts as dead too. Usage 0 is the state left by the
                        // flagging walks, and sites are reset before such blocks are freed.
                        return !liveBlockAt(b) || (nmAt(b)->header & nmUsageMask) == 0;
                    },
                    0, false};
    unlinkSitesBy(nm, rule);
    return rule.changed;
}

// A list entry kept while its block is in use.
static uint32_t keepLiveEntry(uint32_t e) { return liveBlockAt(e) ? e : 0; }

// Empties the lookup cache entries that name blocks no longer in use.
static void clearFreedCacheEntries() {
    // An entry left behind would send a lookup hit into a hole or into whatever block takes its
    // place.
    for (uint32_t i = 0; i < lookupCacheEntries; i++)
        if (lookupCache[i].cls && !liveBlockAt(lookupCache[i].nMethod)) clearCacheEntry(i);
}

void relinkAllNMethods() {
    // Purging comes first, so that sites calling a purged nPIC are found dead by the walk below.
    if (nmZoneLinks.purgeOpenPics) nmZoneLinks.purgeOpenPics();
    forEachChained([](NMethod* nm, void*) { if (!nmIsPic(nm)) unlinkSendsToFreed(nm); }, nullptr);
    filterNMethodList(keepLiveEntry);
}

// Returns all sends to the unlinked state and frees the nPICs of kind 7. Those go first; the site
// walk can still reset calls into them because a hole keeps its selector word.
void unlinkAllSendsInZone() {
    NMethodTable& pics = nMethodTables[picTableX];
    for (uint32_t i = 0; i <= pics.mask; i++) {
        uint32_t* at = &pics.buckets[i];
        while (*at) {
            NMethod* p = nmAt(*at);
            if ((p->vmethod & 0xFF) == 7) {
                *at = p->link;
                p->link = 0;
                freeNMethod(p);
            } else {
                at = &p->link;
            }
        }
    }
    forEachChained([](NMethod* nm, void*) { if (!nmIsPic(nm)) unlinkAllSends(nm); }, nullptr);
    filterNMethodList(keepLiveEntry);
    clearFreedCacheEntries();
}

// Meant to follow one of the flagging walks, which leave usage 0 only on blocks that should go. An
// argument of 0 means none was flagged and nothing is done.
void freeUnusedNMethods(int any) {
    if (!any) return;
    bool changed = false;
    // Sites are reset while the doomed blocks still carry usage 0 and their selectors. Afterwards
    // the space may be merged or reused.
    forEachChained([](NMethod* nm, void* c) { if (!nmIsPic(nm) && unlinkDeadSends(nm)) *static_cast<bool*>(c) = true; }, &changed);
    freeNMethodsByUsage(0, 15, 0);
    filterNMethodList(keepLiveEntry);
    clearFreedCacheEntries();
    if (changed) flushCode(nmZoneBottom, nmZoneFree - nmZoneBottom);
}

// ---------------------------------------------------------------------------------------------
// Queries and verification
// ---------------------------------------------------------------------------------------------

int isNMethod(uint32_t a) {
    if ((a & 3) || a < nmZoneBottom || a >= nmZoneTop || a >= nmZoneFree) return 0;
    if (!nmIsFree(nmAt(a)) && a + nmBlockSize(nmAt(a)) == nmZoneFree) return 1;
    // Blocks have no index by address, so only a walk from bottom proves that an address is a
    // block start. The walk ends as soon as it passes the address.
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        uint32_t size = nmBlockSize(nmAt(p));
        if (p == a) return !nmIsFree(nmAt(p));
        if (p > a || !size) return 0;
        p += size;
    }
    return 0;
}

NMethod* nMethodContaining(uint32_t pc) {
    uint32_t b = liveBlockContaining(pc);
    return b ? nmAt(b) : nullptr;
}

// Index of a block start in the sorted list of starts, or -1.
static int32_t findStart(const uint32_t* starts, uint32_t count, uint32_t a) {
    uint32_t lo = 0, hi = count;
    // Narrows to the first start that is not below a. The starts must be in ascending order, which
    // the block walk in verifyWithStarts guarantees.
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (starts[mid] < a) lo = mid + 1;
        else hi = mid;
    }
    return lo < count && starts[lo] == a ? static_cast<int32_t>(lo) : -1;
}

// Checks the zone with the list of block starts at hand.
static const char* verifyWithStarts(uint32_t* starts, uint8_t* chained, uint32_t capacity) {
    uint32_t count = 0, holes = 0;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree;) {
        NMethod* nm = nmAt(p);
        uint32_t size = nmBlockSize(nm);
        if (!size || (size & 3)) return "nMethod block of a bad size";
        if (p + size > nmZoneFree) return "nMethod block runs past free";
        if (nmIsFree(nm)) {
            holes += size;
            if (p < nmZoneLowestHole) return "hole below the lowest hole";
        }
        // Free blocks are recorded as well, so the later checks can tell a hole from an address
        // that is no block at all.
        if (count < capacity) starts[count++] = p;
        else return "more nMethod blocks than the zone can hold";
        p += size;
    }
    if (holes != nmZoneHoles) return "hole total differs from the holes counted";
    for (uint32_t a = nmZoneList; a < nmZoneTop; a += 4) {
        int32_t i = findStart(starts, count, *wordAt(a));
        if (i < 0 || nmIsFree(nmAt(starts[i]))) return "nMethod list names no block in use";
    }
    for (uint32_t t = 0; t < nMethodTableCount; t++)
        for (uint32_t b = 0; b <= nMethodTables[t].mask; b++) {
            uint32_t length = 0;
            for (uint32_t cur = nMethodTables[t].buckets[b]; cur; cur = nmAt(cur)->link) {
                int32_t i = findStart(starts, count, cur);
                if (i < 0 || nmIsFree(nmAt(cur))) return "hash chain names no block in use";
                // The count is kept by block across all tables, so a block on two chains is
                // caught, not just one met twice on the same chain.
                if (chained[i]++) return "block chained twice";
                if (++length > count) return "hash chain loops";
                // Recomputes table and bucket from the block's current words, which reveals a key
                // changed while the block was chained.
                if (nmTableIndex(nmAt(cur)) != t || nmBucketOf(nmAt(cur)) != &nMethodTables[t].buckets[b])
                    return "block chained in the wrong bucket";
                if (t == picTableX && nmZoneLinks.verifyPic)
                    if (const char* fault = nmZoneLinks.verifyPic(nmAt(cur))) return fault;
            }
        }
    for (uint32_t i = 0; i < lookupCacheEntries; i++) {
        if (!lookupCache[i].cls) continue;
        int32_t k = findStart(starts, count, lookupCache[i].nMethod);
        if (k < 0 || nmIsFree(nmAt(lookupCache[i].nMethod))) return "lookup cache names no block in use";
    }
    return nullptr;
}

const char* verifyNMethodZone() {
    // Without a lookup cache the zone has not been set up, which counts as no fault.
    if (!lookupCache) return nullptr;
    if (nmZoneBottom > nmZoneLowestHole || nmZoneLowestHole > nmZoneFree) return "lowest hole outside the blocks";
    if (nmZoneFree != nmZoneBottom && nmZoneFree + nmZoneGapBytes >= nmZoneList) return "blocks too near the nMethod list";
    if (nmZoneList > nmZoneTop || nmZoneTop > nmZoneEnd) return "nMethod list outside the nMethod area";
    // Blocks are at least one word long, so this covers the worst case: 400 bytes give 101 places.
    // The extra one keeps the allocation nonzero for an empty zone. If memory runs short the walk
    // is skipped and null is returned.
    uint32_t capacity = (nmZoneFree - nmZoneBottom) / 4 + 1;
    uint32_t* starts = static_cast<uint32_t*>(malloc(4 * capacity));
    uint8_t* chained = static_cast<uint8_t*>(calloc(capacity, 1));
    const char* fault = starts && chained ? verifyWithStarts(starts, chained, capacity) : nullptr;
    free(starts);
    free(chained);
    return fault;
}

// ---------------------------------------------------------------------------------------------
// Collector hooks
// ---------------------------------------------------------------------------------------------

// Survival of the young object in a slot through the scavenger's rule; 0 when it died.
static int followSlot(uint32_t* slot) { return nmZoneLinks.followIfSurvived && nmZoneLinks.followIfSurvived(slot); }

// What one listed block's update found.
struct ScavengeUpdate {
    // young: something still refers to new space. dead: a word in the code named an object that
    // did not survive. codeChanged: the block needs an instruction-cache flush.
    bool young, dead, codeChanged;
};

// Updates a young word held in code (possibly unaligned); notes death or continued youth.
static void updateCodeWord(uint32_t address, ScavengeUpdate& u) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 4);
    // Words that refer to old space do not change in a scavenge. A word can also still be young
    // after following, when its object was copied within new space rather than promoted.
    if (!isNewSpaceObject(w)) return;
    if (!followSlot(&w)) {
        u.dead = true;
        return;
    }
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &w, 4);
    u.codeChanged = true;
    if (isNewSpaceObject(w)) u.young = true;
}

// Shared by the list callbacks, because filterNMethodList passes them no context.
static bool scavengeFreedAny = false;

// Upkeep of an nPIC with a young selector when no nPIC module takes it over.
static uint32_t picAfterScavengeDefault(NMethod* p) {
    if (isNewSpaceObject(p->selector)) {
        oop old = p->selector;
        if (followSlot(&p->selector)) {
            if ((p->vmethod & 0xFF) == 7 && p->selector != old) {
                // The bucket is computed from the selector's header, so the word the block was
                // chained under is put back before unchaining.
                p->selector = old;
                unchainNMethod(p);
                p->selector = 0;
                freeNMethod(p);
                scavengeFreedAny = true;
                return 0;
            }
            if (!isNewSpaceObject(p->selector)) p->header &= ~nmHasNewRefBit;
        } else {
            // A dead selector was left unchanged in the slot, and its old header still gives the
            // hash that finds the chain.
            unchainNMethod(p);
            freeNMethod(p);
            scavengeFreedAny = true;
            return 0;
        }
    } else {
        p->header &= ~nmHasNewRefBit;
    }
    return (p->header & nmHasNewRefBit) ? nmAddress(p) : 0;
}

// One list entry after a scavenge: kept (answered) while it still refers to new space.
static uint32_t afterScavengeEntry(uint32_t e) {
    if (!liveBlockAt(e)) return 0;
    NMethod* nm = nmAt(e);
    if (nmIsPic(nm)) {
        if (!nmZoneLinks.picAfterScavenge) return picAfterScavengeDefault(nm);
        int changed = 0;
        nmZoneLinks.picAfterScavenge(nm, &changed);
        if (changed) scavengeFreedAny = true;
        // The hook may have freed the nPIC, so its state is tested again before the entry is kept.
        return liveBlockAt(e) && (nm->header & nmHasNewRefBit) ? e : 0;
    }
    ScavengeUpdate u{false, false, false};
    // The chain is found from the method's old hash, so the method word moves only after unchaining.
    oop method = nm->vmethod;
    bool methodDied = false;
    if (isNewSpaceObject(method)) {
        // Only the local copy is updated; the block keeps the old method word for now.
        if (!followSlot(&method)) methodDied = true;
        else if (isNewSpaceObject(method)) u.young = true;
    }
    if (isNewSpaceObject(nm->selector)) {
        // A selector that died is just cleared. The block stays, unlike one whose method or code
        // literal died.
        if (!followSlot(&nm->selector)) nm->selector = 0;
        else if (isNewSpaceObject(nm->selector)) u.young = true;
    }
    if (!methodDied)
        nmWalkMap(
            nm,
            [](const MapItem& item, void* c) {
                ScavengeUpdate& up = *static_cast<ScavengeUpdate*>(c);
                // A literal lies directly at the mapped position, while a selector lies in the
                // operand a fixed distance before the send's return address.
                if (item.kind == mapNewLitByte) updateCodeWord(item.position, up);
                else if (item.kind == mapNewSelByte) updateCodeWord(item.position - sendSiteOperandBack, up);
                return true;
            },
            &u);
    if (u.codeChanged) flushCode(e, nmBlockSize(nm));
    if (methodDied || u.dead) {
        unchainNMethod(nm);
        freeNMethod(nm);
        scavengeFreedAny = true;
        return 0;
    }
    nm->vmethod = method;
    if (!u.young) {
        // With no young reference left, the block leaves the list and loses the bit together. The
        // bit and the list membership must agree, because reference searches for young objects
        // look only at blocks with the bit.
        nm->header &= ~nmHasNewRefBit;
        return 0;
    }
    return e;
}

void nMethodZoneAfterScavenge() {
    scavengeFreedAny = false;
    filterNMethodList(afterScavengeEntry);
    if (scavengeFreedAny) {
        // Blocks freed above may still be called from send sites, so these are reset before the
        // space can be handed out again.
        relinkAllNMethods();
        clearFreedCacheEntries();
    }
    if (nmZoneLinks.fixYoungCacheEntries) nmZoneLinks.fixYoungCacheEntries();
}

// True for an old object the marker left unmarked (new-space objects are never marked by it).
static bool isUnmarkedOldObject(oop x) {
    return x && isObjectRef(x) && !isNewSpaceObject(x) && !(hdr(x)->flags & isMarkedBit);
}

// Prepares freeUnusedNMethods after marking: blocks of dead objects get usage 0 and all others at
// least 1, so that only the dead ones are left to free. A block with the has-new-ref bit set is
// still spared by that sweep.
int flagNMethodsOfDeadMethods() {
    int anyDied = 0;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p))) {
        NMethod* nm = nmAt(p);
        if (nmIsFree(nm)) continue;
        bool dead = !nmIsPic(nm) ? isUnmarkedOldObject(nm->selector) || isUnmarkedOldObject(nm->vmethod)
                    : nmZoneLinks.picRefersToDeadObject ? nmZoneLinks.picRefersToDeadObject(nm) != 0
                                                        : isUnmarkedOldObject(nm->selector);
        if (dead) {
            nm->header &= ~nmUsageMask;
            anyDied = 1;
        } else if ((nm->header & nmUsageMask) == 0) {
            // Aging can bring a useful block to usage 0, which would be taken for dead.
            nm->header |= 1;
        }
    }
    return anyDied;
}

// True when the object is one of the literals of a CompiledMethod (its indexed pointer slots).
static bool isLiteralOf(oop method, oop object) {
    if (!method || !isObjectRef(method)) return false;
    ObjectHeader* h = hdr(method);
    if (!hasPtrs(h) || !h->cls || !isObjectRef(h->cls)) return false;
    // The third body word of the class is its format, and the low eight bits give the number of
    // named slots. A format value of 0x305 means 5, so the literals start at slot 5.
    oop format = objBody(hdr(h->cls))[2];
    if (!isSmallInteger(format)) return false;
    uint32_t named = static_cast<uint32_t>(smallIntegerValue(format)) & 0xFF;
    uint32_t slots = objDataSize(h) / 4;
    for (uint32_t i = named; i < slots; i++)
        if (objBody(h)[i] == object) return true;
    return false;
}

// What a reference search over a block's sites looks for and found.
struct ReferenceSearch {
    oop object;
    bool found;
};

int nmReferencesObject(NMethod* nm, oop object) {
    if (nm->selector == object) return 1;
    if (nmIsPic(nm)) return 0;
    if (nm->vmethod == object || isLiteralOf(nm->vmethod, object)) return 1;
    ReferenceSearch search{object, false};
    nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            if (item.kind != mapKindSend) return true;
            ReferenceSearch& rs = *static_cast<ReferenceSearch*>(c);
            uint32_t t = sendSiteTarget(item.position);
            uint32_t b = t - sendGlueEntries[item.glueIndex].entryOffset;
            // The operand of a linked site need not be the selector, so the selector of the called
            // block is compared as well.
            if (*siteOperand(item.position) == rs.object || (inNMethodArea(t) && liveBlockAt(b) && nmAt(b)->selector == rs.object))
                rs.found = true;
            return !rs.found;
        },
        &search);
    return search.found;
}

// A referring block also loses its has-new-ref bit, so that freeUnusedNMethods frees it whatever
// else it holds: no translated code may keep naming the object.
int flagNMethodsReferencing(oop object) {
    bool young = isNewSpaceObject(object);
    int count = 0;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p))) {
        NMethod* nm = nmAt(p);
        if (nmIsFree(nm)) continue;
        // A young object can be named only by blocks with the has-new-ref bit, which avoids
        // walking the map of every other block.
        bool refers = (!young || (nm->header & nmHasNewRefBit)) && nmReferencesObject(nm, object);
        if (refers) {
            nm->header &= ~(nmUsageMask | nmHasNewRefBit);
            count++;
        } else if ((nm->header & nmUsageMask) == 0) {
            // Keeps unrelated blocks that had aged to 0 out of the following sweep.
            nm->header |= 1;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Debug printers
// ---------------------------------------------------------------------------------------------

// One block's header in the debug layout.
static void printHeaderOf(NMethod* nm, FILE* out) {
    uint32_t h = nm->header;
    bool freeBlock = nmIsFree(nm);
    fprintf(out, "nMethod 0x%lx: %s", static_cast<unsigned long>(nmAddress(nm)), freeBlock ? "free" : "in-use");
    fprintf(out, ", mark=%u", h & nmUsageMask);
    if (h & nmBlockBit) fprintf(out, ", block");
    if (h & nmHasNewRefBit) fprintf(out, ", has new ref");
    if (h & nmHasPrimBit) fprintf(out, ", has prim");
    if (h & nmIsUnwindBit) fprintf(out, ", is unwind");
    if (h & nmIsHandleBit) fprintf(out, ", is handle");
    // Argument, temporary and frame figures are printed as 0 for a free block, whose header no
    // longer describes code. Its vmethod word holds the hole's size, so that is shown as 0 too.
    fprintf(out, "\n  %susedSize=0x%x link=0x%lx\n  numArgs=0x%x numTemps=0x%x frame=0x%x\n  vmethod=0x%lx selector=0x%lx\n",
           !freeBlock && nmIsExtended(nm) ? "(extended) " : "", nmBlockSize(nm), static_cast<unsigned long>(nm->link),
           freeBlock ? 0 : nmNumArgs(nm), freeBlock ? 0 : nmNumTemps(nm), freeBlock ? 0 : nmFrameSize(nm),
           static_cast<unsigned long>(freeBlock ? 0 : nm->vmethod), static_cast<unsigned long>(nm->selector));
}

void printNMethodHeader(uint32_t address, FILE* out) {
    bool block = false;
    // The header is read only after the walk has reached the address as a block start, so an
    // arbitrary number can be passed in.
    for (uint32_t p = nmZoneBottom; p < nmZoneFree && p <= address; p += nmBlockSize(nmAt(p)))
        if (p == address) block = true;
    if (block) printHeaderOf(nmAt(address), out);
    else fprintf(out, "0x%lx is not an nmethod\n", static_cast<unsigned long>(address));
    fflush(out);
}

void printNMethodZone(FILE* out) {
    fprintf(out, "nMethodZone\n\tbottom=%lx free=%lx\n\tlist=%lx top=%lx holes=%lx\n", static_cast<unsigned long>(nmZoneBottom),
           static_cast<unsigned long>(nmZoneFree), static_cast<unsigned long>(nmZoneList),
           static_cast<unsigned long>(nmZoneTop), static_cast<unsigned long>(nmZoneHoles));
    for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p))) printHeaderOf(nmAt(p), out);
    fprintf(out, "nMethod list:\n");
    uint32_t n = 0;
    for (uint32_t a = nmZoneList; a < nmZoneTop; a += 4) {
        fprintf(out, "%10lx", static_cast<unsigned long>(*wordAt(a)));
        if (++n % 4 == 0) fprintf(out, "\n");
    }
    if (n % 4) fprintf(out, "\n");
    fflush(out);
}

void printNMethodsOfMethod(oop method, FILE* out) {
    // Stops before the nPIC table, since the vmethod word there is not a method and could match by
    // chance.
    for (uint32_t t = 0; t < picTableX; t++)
        for (uint32_t b = 0; b <= nMethodTables[t].mask; b++)
            for (uint32_t cur = nMethodTables[t].buckets[b]; cur; cur = nmAt(cur)->link)
                if (nmAt(cur)->vmethod == method) fprintf(out, "0x%x\n", cur);
    fflush(out);
}
