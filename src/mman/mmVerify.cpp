// Heap verifier: walks new space, PermSpace, every OldSpace segment, the free lists and chunk tables.
#include "mman/mmVerify.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmSweep.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// One buffer serves every check, so a returned report stays valid only until the next fault; copy
// it before verifying again. A null result means the check passed, and callers hand the first
// non-null one straight up. Longer text is cut to fit with its terminator.
char report[640];

// Formats the report and answers it.
const char* fault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(report, sizeof report, format, args);
    va_end(args);
    return report;
}

// A stretch of a data area claimed by a body or a free block.
struct Claim {
    // The range is half open. Free blocks can use 0 as owner because no header lies at address 0.
    uint32_t start, end;
    uint32_t owner;     // header of a body, 0 for a free block
};

// A data area that claims must tile exactly.
struct Area {
    const char* name;
    uint32_t start, fill;
};

// Findings are gathered first and judged later: claims and headers arrive in walking order and are
// sorted just before the checks that need an order.
struct Walk {
    std::vector<uint32_t> headers;   // every live header
    std::vector<Claim> claims;       // bodies and free blocks in data areas
    std::vector<Area> areas;
    std::vector<uint32_t> largeOwners, fixedOwners;   // OT headers whose bodies lie in chunks
};

// True when the address lies in the data in use of one of the areas.
bool inSomeArea(const Walk& w, uint32_t a) {
    // The answer depends on areas already being filled, which verifyHeap does before it walks new
    // space.
    for (const Area& r : w.areas)
        if (a >= r.start && a < r.fill) return true;
    return false;
}

// Records where a header's body lies: a claim in a data area, or a LargeSpace/FixedSpace chunk.
const char* claimBody(Walk& w, const char* space, ObjectHeader* h) {
    uint32_t a = addressOf(h), field = sizeField(h);
    // Alignment is tested before the size code is looked at, so it also holds for chunk bodies and
    // for objects without data.
    if (h->dataPtr & 3) return fault("%s: object 0x%x has dataPtr 0x%x, expected a word address", space, a, h->dataPtr);
    // Chunk bodies make no claim, since they lie outside the tiled areas; checkChunkOwners later
    // compares these owners with the chunks.
    if (field == sizeCodeLarge) {
        w.largeOwners.push_back(a);
        return nullptr;
    }
    if (isFixedSizeCode(field)) {
        w.fixedOwners.push_back(a);
        return nullptr;
    }
    uint32_t bytes = objDataSize(h);
    if (field == sizeCodeExtended && bytes <= maxInlineSize)
        return fault("%s: object 0x%x has size code 0x7E0 with size word %u, expected above 2015", space, a, bytes);
    // An empty body occupies nothing. A claim of zero length would still have to start exactly
    // where the tiling expects the next one.
    if (bytes == 0) return nullptr;
    // An extended body has its size word just before dataPtr, and that word belongs to the claim.
    // With dataPtr 0x1004 and 2020 bytes the claim is 0x1000..0x17E8, 506 words; without the size
    // word the tiling would report a one-word gap.
    uint32_t start = field == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr;
    w.claims.push_back({start, h->dataPtr + 4 * bodyWordsFor(bytes), a});
    return nullptr;
}

// Checks the class word and every pointer slot of a live object against the set of headers.
const char* checkReferences(const Walk& w, uint32_t a) {
    ObjectHeader* h = hdr(a);
    // The binary search needs w.headers complete and sorted, so this function may run only after
    // all spaces are walked and the sort in verifyHeap is done.
    auto live = [&](oop x) { return std::binary_search(w.headers.begin(), w.headers.end(), x); };
    if (sweepWillFree(h)) return nullptr;   // garbage the running sweep has yet to free
    // A SmallInteger is accepted as class word because hybrid contexts keep tagged values there;
    // anything else must be a collected header.
    if (!isSmallInteger(h->cls) && !(isObjectRef(h->cls) && live(h->cls)))
        return fault("object 0x%x: class word 0x%x names no live header", a, h->cls);
    // For objects with chunk bodies only the class word is checked here, not the slots.
    if (!hasPtrs(h) || sizeField(h) == sizeCodeLarge || isFixedSizeCode(sizeField(h))) return nullptr;
    uint32_t n = bodyWordsFor(objDataSize(h));
    uint32_t* body = objBody(h);
    for (uint32_t i = 0; i < n; i++) {
        oop x = body[i];
        if (isImmediate(x)) continue;
        if ((x & 3) || !live(x)) return fault("object 0x%x: slot %u holds 0x%x, expected an immediate or a live header", a, i, x);
    }
    return nullptr;
}

// Walks one new-space area structurally, then collects its objects.
const char* walkNewArea(Walk& w, const char* name, uint32_t start, uint32_t fill, uint32_t end) {
    // The structural check must pass first, because the loop below steps from header to header by
    // what the headers themselves say.
    if (const char* f = verifyNewArea(name, start, fill, end)) return f;
    for (uint32_t a = start; a < fill; a = addressOf(nextObjectInSpace(hdr(a)))) {
        ObjectHeader* h = hdr(a);
        // A header with class 0 is stepped over but not collected, so a reference that still names
        // it is reported as not live.
        if (h->cls == 0) continue;
        w.headers.push_back(a);
        uint32_t field = sizeField(h);
        if (field == sizeCodeLarge || isFixedSizeCode(field)) continue;
        // A new-space header can have its body in PermSpace or OldSpace data. Such a body must be
        // claimed like any other, or checkTiling would find a hole there; bodies elsewhere are
        // left out.
        if (!hasInlineNewBody(h) && objDataSize(h) != 0 && inSomeArea(w, h->dataPtr))
            if (const char* f = claimBody(w, name, h)) return f;
    }
    return nullptr;
}

// The segment list: links, order, record bounds.
const char* checkSegmentList() {
    SpaceRecord* prev = nullptr;
    // Having no current segment is valid, so the search counts as already successful then.
    bool sawCurrent = currentSegment == nullptr;
    uint32_t n = 0;
    for (SpaceRecord* s = firstSegment; s; prev = s, s = s->next) {
        if (++n > 100000) return fault("OldSpace: segment list does not end");
        uint32_t a = addressOf(s);
        if (s->prev != prev) return fault("OldSpace: segment 0x%x has prev 0x%x, expected 0x%x", a, addressOf(s->prev), addressOf(prev));
        if (prev && prev >= s) return fault("OldSpace: segment 0x%x follows 0x%x, expected ascending addresses", a, addressOf(prev));
        if (s->dataStart != a + segmentRecordBytes)
            return fault("OldSpace: segment 0x%x has dataStart 0x%x, expected 0x%x", a, s->dataStart, a + segmentRecordBytes);
        // otLow lies one header below the lowest entry, so the data may grow up to otLow +
        // headerBytes, where it meets the object table without overlapping it.
        if (s->dataFill < s->dataStart || s->dataFill > s->otLow + headerBytes || (s->dataFill & 3))
            return fault("OldSpace: segment 0x%x has dataFill 0x%x, expected within [0x%x, 0x%x]", a, s->dataFill,
                         s->dataStart, s->otLow + headerBytes);
        if (s->otLow > s->otEnd || (s->otEnd - s->otLow) % headerBytes)
            return fault("OldSpace: segment 0x%x has otLow 0x%x and otEnd 0x%x, expected whole entries", a, s->otLow, s->otEnd);
        if (s == currentSegment) sawCurrent = true;
    }
    // After the loop prev is the last segment reached, or null for an empty list, and lastSegment
    // must agree in both cases.
    if (prev != lastSegment) return fault("OldSpace: lastSegment is 0x%x, expected 0x%x", addressOf(lastSegment), addressOf(prev));
    if (!sawCurrent) return fault("OldSpace: currentSegment 0x%x is not in the list", addressOf(currentSegment));
    return nullptr;
}

// Walks an OT: collects live headers and claims, counts the free entries.
const char* walkObjectTable(Walk& w, const char* space, const SpaceRecord* r, bool entriesMayBeFree, uint32_t* freeEntries) {
    // Entries run from otLow + headerBytes up to and including otEnd; when otLow equals otEnd the
    // table has no entries.
    for (uint32_t a = r->otLow + headerBytes; a <= r->otEnd; a += headerBytes) {
        ObjectHeader* h = hdr(a);
        if (h->cls == 0) {
            if (!entriesMayBeFree) return fault("%s: OT entry 0x%x has class 0, expected a live object", space, a);
            (*freeEntries)++;
            continue;
        }
        w.headers.push_back(a);
        if (const char* f = claimBody(w, space, h)) return f;
    }
    return nullptr;
}

// The OT free list: every link a free entry inside an OT, the count as recorded.
const char* checkOtFreeList(uint32_t freeEntries) {
    uint32_t n = 0;
    // Free entries are linked through dataPtr. Each address is proved to be an entry of an
    // OldSpace table before its header is read, and the count limit ends a cyclic list.
    for (uint32_t a = otFreeList; a; a = hdr(a)->dataPtr) {
        if (++n > otFreeCount) return fault("OT free list: longer than otFreeCount %u (cycle or miscount)", otFreeCount);
        SpaceRecord* s = spaceRecordOfHeader(a);
        if (!s || s == &permSpace) return fault("OT free list: entry 0x%x lies in no OldSpace OT", a);
        if ((a - liveRecord(s)->otLow) % headerBytes) return fault("OT free list: entry 0x%x is not on an entry boundary", a);
        if (hdr(a)->cls != 0) return fault("OT free list: entry 0x%x has class 0x%x, expected 0", a, hdr(a)->cls);
    }
    if (n != otFreeCount) return fault("OT free list: %u entries, expected otFreeCount %u", n, otFreeCount);
    // The list has ended, so it visited no entry twice, and each one was free. Equal counts
    // therefore prove that it holds every free entry, with none lost.
    if (n != freeEntries) return fault("OT free list: %u entries, but the OTs hold %u free entries", n, freeEntries);
    return nullptr;
}

// The size tree: order, parents, tags and chains (walked without recursion); adds blocks and words.
const char* checkTree(Walk& w, FreeTreeBlock* root, uint32_t* blocks, uint32_t* words) {
    // lo and hi are exclusive bounds on the node's size in words, inherited from its ancestors.
    // The explicit stack keeps a very deep or damaged tree from exhausting the call stack.
    struct Pending { FreeTreeBlock* node; FreeTreeBlock* parent; uint32_t lo, hi; };
    std::vector<Pending> pending;
    if (root) pending.push_back({root, nullptr, 0, 0xFFFFFFFF});
    while (!pending.empty()) {
        Pending p = pending.back();
        pending.pop_back();
        FreeTreeBlock* node = p.node;
        uint32_t a = addressOf(node);
        // blocks already includes the exact lists and grows with each node, so a cycle in the tree
        // passes the recorded total and stops here.
        if (*blocks > freeBlockCount) return fault("size tree: more blocks than freeBlockCount %u (cycle?)", freeBlockCount);
        if (a & 3) return fault("size tree: node 0x%x is not word aligned", a);
        if ((node->taggedSize & 3) != 3) return fault("size tree: node 0x%x has size word 0x%x, expected a tagged size", a, node->taggedSize);
        // The size in words sits above two tag bits: 100 words are stored as 403 (0x193), and 403
        // >> 2 gives 100 again.
        uint32_t n = node->taggedSize >> 2;
        if (n < 65) return fault("size tree: node 0x%x has %u words, expected 65 or more", a, n);
        // Both comparisons are strict because blocks of equal size belong on one node's chain.
        // Under a root of 100 words, the right child of a left node of 80 must have 81 to 99.
        if (n <= p.lo || n >= p.hi)
            return fault("size tree: node 0x%x of %u words breaks the order (expected between %u and %u)", a, n, p.lo, p.hi);
        if (node->parent != p.parent)
            return fault("size tree: node 0x%x has parent 0x%x, expected 0x%x", a, addressOf(node->parent), addressOf(p.parent));
        uint32_t chain = 0;
        for (FreeTreeBlock* b = node; b; b = b->same) {
            if (++chain > freeBlockCount + 1) return fault("size tree: chain of node 0x%x does not end", a);
            if (b->taggedSize != node->taggedSize)
                return fault("size tree: block 0x%x chained to node 0x%x has size word 0x%x, expected 0x%x", addressOf(b), a, b->taggedSize, node->taggedSize);
            w.claims.push_back({addressOf(b), addressOf(b) + 4 * n, 0});
            (*blocks)++;
            *words += n;
        }
        if (node->left) pending.push_back({node->left, node, p.lo, n});
        if (node->right) pending.push_back({node->right, node, n, p.hi});
    }
    return nullptr;
}

// The exact lists with their bitmap, then the tree; counts must match the totals.
const char* checkFreeLists(Walk& w) {
    uint32_t blocks = 0, words = 0;
    // List i holds blocks of exactly i words, linked through their first word. Index 0 is left out
    // because it holds the root of the size tree.
    for (uint32_t i = 1; i <= exactFreeLists; i++) {
        // Bit i - 1 stands for list i. Only a non-empty list with a clear bit is reported; a set
        // bit over an empty list passes.
        if (freeListHeads[i] && !(freeListBitmap & (1ull << (i - 1))))
            return fault("free list %u: non-empty but its bitmap bit is clear", i);
        for (uint32_t b = freeListHeads[i]; b; b = *wordAt(b)) {
            if (blocks > freeBlockCount) return fault("free list %u: more blocks than freeBlockCount %u (cycle?)", i, freeBlockCount);
            if (b & 3) return fault("free list %u: block 0x%x is not word aligned", i, b);
            w.claims.push_back({b, b + 4 * i, 0});
            blocks++;
            words += i;
        }
    }
    if (const char* f = checkTree(w, reinterpret_cast<FreeTreeBlock*>(wordAt(freeListHeads[0])), &blocks, &words)) return f;
    if (blocks != freeBlockCount) return fault("free lists: %u blocks, expected freeBlockCount %u", blocks, freeBlockCount);
    if (words != freeWords) return fault("free lists: %u words, expected freeWords %u", words, freeWords);
    return nullptr;
}

// The PermSpace free chain: blocks in PermSpace data, counts as recorded.
const char* checkPermChain(Walk& w) {
    uint32_t blocks = 0, words = 0;
    for (uint32_t b = permFreeChain; b >= 2;) {
        if (++blocks > permFreeBlocks) return fault("PermSpace free chain: more than %u blocks (cycle or miscount)", permFreeBlocks);
        uint32_t link = *wordAt(b);
        // A set low bit in the link marks a one-word block, which has no room for a size; larger
        // blocks keep theirs in the second word. A link of 0x2001 thus means one word here and the
        // next block at 0x2000.
        uint32_t n = (link & 1) ? 1 : wordAt(b)[1];
        w.claims.push_back({b, b + 4 * n, 0});
        words += n;
        b = link & ~1u;
    }
    if (blocks != permFreeBlocks || words != permFreeWords)
        return fault("PermSpace free chain: %u blocks of %u words, expected %u blocks of %u words", blocks, words, permFreeBlocks, permFreeWords);
    return nullptr;
}

// Every area is covered by its claims from start to fill without gap or overlap.
const char* checkTiling(Walk& w) {
    // With both lists sorted by start, a single pass suffices, and c carries on from one area to
    // the next.
    std::sort(w.claims.begin(), w.claims.end(), [](const Claim& x, const Claim& y) { return x.start < y.start; });
    std::sort(w.areas.begin(), w.areas.end(), [](const Area& x, const Area& y) { return x.start < y.start; });
    size_t c = 0;
    for (const Area& r : w.areas) {
        while (c < w.claims.size() && w.claims[c].start < r.start) {
            const Claim& k = w.claims[c];
            return fault("%s 0x%x..0x%x lies in no data area in use", k.owner ? "body of" : "free block", k.start, k.end);
        }
        // expected is where the next claim must begin. If the last one ended at 0x1010, a start of
        // 0x1018 leaves a gap of two words and a start of 0x1008 is an overlap.
        uint32_t expected = r.start;
        for (; c < w.claims.size() && w.claims[c].start < r.fill; c++) {
            const Claim& k = w.claims[c];
            if (k.start != expected) {
                if (k.start < expected) return fault("%s 0x%x: %s at 0x%x overlaps what ends at 0x%x", r.name, r.start, k.owner ? "body" : "free block", k.start, expected);
                return fault("%s 0x%x: nothing covers 0x%x..0x%x (next: %s at 0x%x)", r.name, r.start, expected, k.start,
                             k.owner ? "body" : "free block", k.start);
            }
            if (k.end > r.fill) return fault("%s 0x%x: %s 0x%x..0x%x runs past dataFill 0x%x", r.name, r.start, k.owner ? "body" : "free block", k.start, k.end, r.fill);
            expected = k.end;
        }
        // This catches a gap at the end of the area, and also an area in use without any claim; an
        // empty area passes.
        if (expected != r.fill) return fault("%s 0x%x: nothing covers 0x%x..0x%x (dataFill)", r.name, r.start, expected, r.fill);
    }
    if (c < w.claims.size()) {
        const Claim& k = w.claims[c];
        return fault("%s 0x%x..0x%x lies in no data area in use", k.owner ? "body of" : "free block", k.start, k.end);
    }
    return nullptr;
}

// Every OT header with a chunk body owns the chunk that holds its body.
const char* checkChunkOwners(const char* space, const std::vector<uint32_t>& owners, std::vector<LargeChunk*>& chunks) {
    std::sort(chunks.begin(), chunks.end(), [](LargeChunk* x, LargeChunk* y) { return x->data < y->data; });
    for (uint32_t a : owners) {
        // The body starts one word into the chunk's data, so dataPtr 0x5004 needs a chunk whose
        // data is exactly 0x5000. A pointer into the middle of a chunk finds no match.
        uint32_t data = hdr(a)->dataPtr - 4;
        auto it = std::lower_bound(chunks.begin(), chunks.end(), data, [](LargeChunk* c, uint32_t d) { return c->data < d; });
        if (it == chunks.end() || (*it)->data != data)
            return fault("%s: object 0x%x has body 0x%x, expected the data of a chunk + 4", space, a, hdr(a)->dataPtr);
        // A chunk names one owner, so if two headers share a body, at least one of them is
        // reported here.
        if ((*it)->owner != a)
            return fault("%s: object 0x%x has body in chunk 0x%x owned by 0x%x, expected itself", space, a, addressOf(*it), (*it)->owner);
    }
    return nullptr;
}

}  // namespace

// Structure of PermSpace (entries are never free) and of its record.
const char* verifyPermSpace() {
    if (!permSpacePresent) return nullptr;
    const SpaceRecord& p = permSpace;
    if (p.dataFill < p.dataStart || p.dataFill > p.otLow + headerBytes || p.otLow > p.otEnd || (p.otEnd - p.otLow) % headerBytes)
        return fault("PermSpace: record data 0x%x..0x%x, OT 0x%x..0x%x is inconsistent", p.dataStart, p.dataFill, p.otLow, p.otEnd);
    return nullptr;
}

// Structure of the segment list (the full walk is verifyHeap's).
const char* verifyOldSpace() {
    // The check reads bounds straight from the segment records, so cached values have to be
    // written back first.
    writeBackSegmentCache();
    return checkSegmentList();
}

// Walks every space; any inconsistency is reported with its space, address and expectation.
const char* verifyHeap() {
    writeBackSegmentCache();
    Walk w;
    // The order matters from here on: the segment list must be sound before its links are
    // followed, the areas must be known before new space is walked, and every source of claims
    // must have run before the tiling.
    if (const char* f = checkSegmentList()) return f;
    if (const char* f = verifyPermSpace()) return f;
    if (permSpacePresent) w.areas.push_back({"PermSpace data", permSpace.dataStart, permSpace.dataFill});
    for (SpaceRecord* s = firstSegment; s; s = s->next) w.areas.push_back({"OldSpace segment data", s->dataStart, s->dataFill});

    if (edenStart > edenSoftLimit || edenSoftLimit > edenEnd || edenEnd != newSpaceLimit)
        return fault("eden: start 0x%x, soft limit 0x%x, end 0x%x, expected ordered with end = newSpaceLimit 0x%x",
                     edenStart, edenSoftLimit, edenEnd, newSpaceLimit);
    if (const char* f = walkNewArea(w, "eden", edenStart, edenPtr, edenEnd)) return f;
    if (const char* f = walkNewArea(w, "pastSpace", pastStart, pastFill, pastEnd)) return f;
    if (const char* f = walkNewArea(w, "futureSpace", futureStart, futureFill, futureEnd)) return f;

    // The count runs over all OldSpace segments together, because they share one OT free list;
    // PermSpace never adds to it.
    uint32_t freeEntries = 0;
    if (permSpacePresent)
        if (const char* f = walkObjectTable(w, "PermSpace", &permSpace, false, &freeEntries)) return f;
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        if (const char* f = walkObjectTable(w, "OldSpace", s, true, &freeEntries)) return f;
    if (const char* f = checkOtFreeList(freeEntries)) return f;
    if (const char* f = checkFreeLists(w)) return f;
    if (const char* f = checkPermChain(w)) return f;
    if (const char* f = checkTiling(w)) return f;

    // No header is added after this point, so one sort serves all the lookups in checkReferences.
    std::sort(w.headers.begin(), w.headers.end());
    for (uint32_t a : w.headers)
        if (const char* f = checkReferences(w, a)) return f;

    if (largeTableTop) {
        if (const char* f = verifyLargeSpace()) return f;
        std::vector<LargeChunk*> chunks;
        for (LargeChunk* c = firstLargeChunk; c; c = c->next) chunks.push_back(c);
        if (const char* f = checkChunkOwners("LargeSpace", w.largeOwners, chunks)) return f;
    }
    if (firstFixedSegment) {
        if (const char* f = verifyFixedSpace()) return f;
        std::vector<LargeChunk*> chunks;
        // Chunks of all fixed segments are pooled, since a header does not tell which segment
        // holds its body.
        for (FixedSegment* s = firstFixedSegment; s; s = s->next)
            for (LargeChunk* c = s->first; c; c = c->next) chunks.push_back(c);
        if (const char* f = checkChunkOwners("FixedSpace", w.fixedOwners, chunks)) return f;
    }
    return nullptr;
}
