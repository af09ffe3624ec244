// PermSpace: its record, placeholders for freed objects, and the chain of free body areas.
#include "mman/mmPermSpace.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"

SpaceRecord permSpace = {};
uint32_t permFreeChain = 0;
uint32_t permFreeBlocks = 0;
uint32_t permFreeWords = 0;

// Data from base upward, OT from the last 12-byte slot downward; an empty area has no PermSpace.
void initPermSpace(uint32_t base, uint32_t bytes) {
    permSpace = {};
    permFreeChain = permFreeBlocks = permFreeWords = 0;
    if (bytes < 2 * headerBytes) {
        setPermSpaceEmpty(base);
        permSpacePresent = 0;
        return;
    }
    permSpace.dataStart = permSpace.dataFill = base;
    permSpace.otEnd = permSpace.otLow = base + (bytes & ~3u) - headerBytes;
    permSpacePresent = 1;
}

// Takes an entry and a body from the untouched room (as loading lays objects out).
ObjectHeader* allocPermForLoading(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    uint32_t words = bodyExtentWordsFor(bytes);
    if (!permSpacePresent || permSpace.otLow - permSpace.dataFill + headerBytes < 4 * words + headerBytes) return nullptr;
    ObjectHeader* h = hdr(permSpace.otLow);
    permSpace.otLow -= headerBytes;
    h->cls = cls;
    h->flags = withSizeField(flags, 0);
    h->dataPtr = 0;
    if (bytes == 0) return h;
    uint32_t area = permSpace.dataFill;
    permSpace.dataFill += 4 * words;
    if (bytes > maxInlineSize) {
        *wordAt(area) = bytes;
        h->dataPtr = area + 4;
        h->flags = withSizeField(h->flags, sizeCodeExtended);
    } else {
        h->dataPtr = area;
        h->flags = withSizeField(h->flags, bytes);
    }
    if (fill != fillNone)
        for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) objBody(h)[i] = fill;
    return h;
}

// Adds an area to the free chain; a one-word area is flagged in its link and has no size word.
void pushPermFreeEntry(ObjectHeader* h, uint32_t area, uint32_t words) {
    if (words == 0) return;
    if (words == 1) {
        *wordAt(area) = permFreeChain | 1;
    } else {
        *wordAt(area) = permFreeChain;
        wordAt(area)[1] = words;
    }
    permFreeChain = area;
    permFreeBlocks++;
    permFreeWords += words;
}

// The header stays valid and empty: ByteArray class, no size, body pointer at the PermSpace base.
void makePermPlaceholder(ObjectHeader* h) {
    h->cls = sysOop(byteArrayClassOopX);
    if (memIncMarking && (h->flags & isMarkedBit)) memIncMarkHook(hdr(h->cls));
    h->dataPtr = permSpace.dataStart;
    h->flags = withSizeField(h->flags & ~hasPtrsBit, 0);
}

// An area in OldSpace data goes to the OldSpace lists, any other to the PermSpace chain.
void freeBodyArea(ObjectHeader* h, uint32_t area, uint32_t words) {
    if (sizeField(h) <= sizeCodeExtended && area >= oldSpaceStart && isInOldData(area)) freeOldArea(area, words);
    else pushPermFreeEntry(h, area, words);
}

// Releases the body wherever it lies and leaves a placeholder header.
void freePermObject(ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (field == sizeCodeLarge) {
        setLargeBodyOwner(addressOf(h), 0);
    } else if (isFixedSizeCode(field)) {
        setFixedBodyOwner(addressOf(h), 0);
    } else if (h->dataPtr != 0 && objDataSize(h) != 0) {
        uint32_t area = field == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr;
        freeBodyArea(h, area, bodyExtentWordsFor(objDataSize(h)));
    }
    makePermPlaceholder(h);
}

// Sets or clears the mark of every PermSpace entry.
void setAllPermMarks(int flag) {
    if (!permSpacePresent) return;
    for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes) {
        if (flag) hdr(a)->flags |= isMarkedBit;
        else hdr(a)->flags &= ~isMarkedBit;
    }
}

// An empty record at an address: no data, no entries.
void setPermSpaceEmpty(uint32_t address) {
    permSpace.dataStart = permSpace.dataFill = address;
    permSpace.otEnd = permSpace.otLow = address - headerBytes;
}

// Spreads the free chain into the OldSpace lists and empties it.
void permFreeListIntoOldSpace() {
    writeBackSegmentCache();
    uint32_t blocks = 0, words = 0;
    freeChainIntoLists(permFreeChain, &blocks, &words);
    permFreeChain = 0;
    permFreeBlocks = permFreeWords = 0;
    reloadSegmentCache();
}

// The data from base to fill (whole words), then the entries from otLow + 12 to otEnd.
uint32_t writePermSpace(uint32_t (*write)(void* file, const void* bytes, uint32_t count), void* file, uint32_t* outBytes) {
    if (!permSpacePresent) return 0;
    uint32_t dataBytes = (permSpace.dataFill - permSpace.dataStart) & ~3u;
    uint32_t otBytes = permSpace.otEnd - permSpace.otLow;
    if (dataBytes)
        if (uint32_t error = write(file, wordAt(permSpace.dataStart), dataBytes)) return error;
    if (otBytes)
        if (uint32_t error = write(file, wordAt(permSpace.otLow + headerBytes), otBytes)) return error;
    if (outBytes) *outBytes += dataBytes + otBytes;
    return 0;
}
