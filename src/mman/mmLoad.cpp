// Memory start-up and image loading: one region for every space, reading, relocation, policies.
#include "mman/mmLoad.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmBecome.h"
#include "mman/mmDebugPrint.h"
#include "mman/mmDefaultSizes.h"
#include "mman/mmEnumerate.h"
#include "mman/mmFinalize.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmIdentity.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoadCheck.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPolicy.h"
#include "mman/mmPrimitives.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmSnapshot.h"
#include "mman/mmStress.h"
#include "mman/mmStartup.h"
#include "mman/mmSubscript.h"
#include "mman/mmTenure.h"
#include "mman/mmVerify.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "platpc/ntVirtualMemory.h"
#include "prim/prLink.h"
#include "prim/prSmallInt.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "stack/stInterrupt.h"
#include "stack/stSend.h"
#include "stack/stZone.h"
#include "tran/tInline.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"
#include "tran/tPic.h"
#include "tran/tPrimTable.h"
#include "tran/tTranslate.h"

const uint32_t defaultSpaceBytes[7] = {defaultEdenBytes,     defaultSurvivorBytes, defaultLargeSpaceBytes,
                                       defaultStackZoneBytes, defaultCodeAreaBytes, defaultHeadroomSegmentBytes,
                                       defaultFixedSpaceBytes};
int permSpaceModified = 0;
int32_t holdSlotA = -1;
int32_t holdSlotB = -1;

namespace {

constexpr uint32_t loadRegionAlignment = 32768;

// One saved OldSpace segment: as saved, then its ends and the corrections (in bytes) that
// bring its addresses next to the segments before it.
struct SavedSegment {
    uint32_t dataStart, dataBytes, otStart, otBytes;
    uint32_t dataEnd, dataCorrection, otEnd, otCorrection;
};

// A body's extent in a data area (size word included), for rebuilding the free areas.
struct BodyExtent {
    uint32_t start, end;
};

// Everything the load works out before and while it relocates.
struct LoadState {
    uint32_t codeWords, stackWords, survivorWords, edenWords, largeWords, fixedWords, permWords, oldWords;
    uint32_t regionBase, regionBytes;
    uint32_t codeBase, newBase, permBase, largeBase, fixedBase, oldBase, oldTop;
    // Deltas in bytes (modulo 2^32): new base minus saved base.
    uint32_t pastDelta, largeDataDelta, largeTableDelta, fixedDataDelta, oldDataDelta, oldOtDelta,
        permDataDelta, permOtDelta;
    bool moved;
    std::vector<SavedSegment> segments;
    std::vector<uint8_t> pastHeaders;   // one byte per word of pastSpace: 1 where a header starts
    std::vector<uint32_t> freeOldEntries, freePermEntries;
    std::vector<BodyExtent> oldBodies, permBodies;
    std::vector<uint32_t> chunkOwners;   // headers whose bodies a LargeSpace or FixedSpace chunk holds
    std::vector<uint32_t> taggedClassWords;   // headers whose class word names a registry slot
    SpaceRecord* oldSegment;
    uint32_t oldOtLow, oldOtEnd, permOtLow, permOtEnd;   // first and last header of each table
    uint32_t largeTableNew, fixedTableNew;
};
LoadState L;

// Ends the load with a fatal report naming the image and what is wrong with it.
[[noreturn]] void loadFault(uint32_t flags, const char* message, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void loadFault(uint32_t flags, const char* message, const char* format, ...) {
    char detail[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    char text[reportBufferSize];
    formatBounded(text, sizeof text, "%s: %s (%s)", imageSourceName(), message, detail);
    REPORT_ERROR(text, flags | severityFatal);
    exitEngine(lastErrorFlags);
}

// A bad reference or layout inside the image.
#define BAD_OOP(...) loadFault(badImageOopFlags, "Bad oop contained in image", __VA_ARGS__)

// Reads one part of the body into place; a short read is reported, then the spaces fail.
void readPart(uint32_t address, uint32_t bytes, const char* failure) {
    if (bytes == 0) return;
    if (readImageBytes(wordAt(address), bytes) == bytes) {
        if (imageForeignByteOrder)
            for (uint32_t* w = wordAt(address), *end = wordAt(address + bytes); w < end; w++)
                *w = __builtin_bswap32(*w);
        return;
    }
    char text[reportBufferSize];
    if (imageBodyCompressed() == 1 && (lastErrorFlags & severityMask) == severityNote)
        formatBounded(text, sizeof text, "%s: %s: the compressed body is damaged or cut short", imageSourceName(), failure);
    else
        formatBounded(text, sizeof text, "%s: %s: the image ends before its %u bytes", imageSourceName(), failure, bytes);
    REPORT_ERROR(text, spaceReadFailureFlags);
    formatBounded(text, sizeof text, "%s: the spaces of the image could not be set up", imageSourceName());
    REPORT_ERROR(text, spacesFailureFlags);
    exitEngine(lastErrorFlags);
}

// Words of a default size scaled by a memory-policy word (ten-thousandths), truncated.
uint32_t policyWords(uint32_t policyWord, uint32_t defaultBytes) {
    double bytes = static_cast<double>(policyWord) / 10000.0 * defaultBytes;
    if (bytes > 0x7FFFFFF0) bytes = 0x7FFFFFF0;
    return (static_cast<uint32_t>(bytes) + 3) / 4;
}

// The sizes of every space from the policy words and what the image holds.
void computeSizes() {
    const ImageHeader& h = imageHeader;
    L.edenWords = std::max(policyWords(imagePolicyWord(0), defaultSpaceBytes[0]), 5000u);
    uint32_t m = h.pastBytes >= 5001 ? h.pastBytes / 4 : 1250;
    L.survivorWords = std::max(policyWords(imagePolicyWord(1), defaultSpaceBytes[1]), m);
    L.largeWords = std::max(policyWords(imagePolicyWord(2), defaultSpaceBytes[2]),
                            (h.largeDataBytes + h.largeTableBytes) / 4 + 5000);
    L.fixedWords = std::max(policyWords(imagePolicyWord(3), defaultSpaceBytes[6]),
                            std::max((h.fixedDataBytes + h.fixedTableBytes) / 4, 2 * largeEntryWords));
    L.stackWords = std::max(policyWords(imagePolicyWord(4), defaultSpaceBytes[3]), 3072u);
    uint32_t code = nMethodZoneBytes != 0 ? (nMethodZoneBytes + 3) / 4 : policyWords(imagePolicyWord(5), defaultSpaceBytes[4]);
    L.codeWords = std::min(std::max(code, 25000u), 0x400000u);
    L.permWords = (h.permDataBytes + h.permOtBytes) / 4;
    uint32_t tableWords = h.extraSegments > 0 ? 4 * (h.extraSegments + 1) : 0;
    L.oldWords = (h.oldDataBytes + h.oldOtBytes) / 4 + tableWords + 9 + startupSpareWords;
}

// Lays out the region in the fixed order; answers 0 when it cannot be had.
int reserveLoadRegion() {
    uint64_t cacheWords = uint64_t(L.codeWords) + L.stackWords + 2ull * L.survivorWords + L.edenWords +
                          L.largeWords + L.fixedWords + 11;
    uint64_t totalWords = cacheWords + L.oldWords + L.permWords + 9;
    if (totalWords * 4 > 0x7FFF0000ull) return 0;
    uint32_t bytes = static_cast<uint32_t>(totalWords * 4);
    if (heapReservationBytes < 3 * bytes) heapReservationBytes = 3 * bytes;
    int placed = 0;
    uint32_t size = 0;
    void* region = allocAlignedRegion(bytes, 0, 0, loadRegionAlignment, memAccessAll, &placed, &size);
    if (!region) return 0;
    L.regionBase = addressOf(region);
    L.regionBytes = bytes;
    L.codeBase = L.regionBase;
    uint32_t stackBase = L.codeBase + 4 * L.codeWords;
    L.newBase = stackBase + 4 * L.stackWords;
    uint32_t edenTop = L.newBase + 8 * L.survivorWords + 8 + 4 * L.edenWords;
    uint32_t afterRecord = edenTop + 4 + segmentRecordBytes;
    if (imageLoadPolicy == loadPromote) {
        L.permBase = afterRecord;
        L.oldBase = afterRecord;
        L.oldTop = L.oldBase + 4 * L.oldWords;
        L.largeBase = L.oldTop;
        L.fixedBase = L.largeBase + 4 * L.largeWords + fixedSegmentRecordBytes;
    } else {
        L.permBase = afterRecord;
        L.largeBase = L.permBase + 4 * L.permWords;
        L.fixedBase = L.largeBase + 4 * L.largeWords + fixedSegmentRecordBytes;
        L.oldBase = L.fixedBase + 4 * L.fixedWords;
        L.oldTop = L.regionBase + bytes;
    }
    uint32_t start = imageLoadPolicy == loadPromote ? L.oldBase : L.permBase;
    if (start < L.regionBase || start >= L.regionBase + bytes)
        loadFault(spaceOrderFailureFlags, "Order of memory space is invalid", "space at 0x%x", start);
    return 1;
}

// PermSpace: data at its base, the OT below its top, both read from the image.
void loadPermSpace() {
    const ImageHeader& h = imageHeader;
    permFreeChain = permFreeBlocks = permFreeWords = 0;
    if (h.permOtBytes == 0) {
        if (h.permDataBytes != 0) {
            char text[reportBufferSize];
            formatBounded(text, sizeof text, "%s: Can't initialize PermSpace: data without objects", imageSourceName());
            REPORT_ERROR(text, spaceReadFailureFlags);
            loadFault(spacesFailureFlags, "the spaces of the image could not be set up", "PermSpace");
        }
        initPermSpace(L.permBase, 0);
        L.permOtLow = 1;
        L.permOtEnd = 0;
        return;
    }
    permSpace = {};
    permSpace.dataStart = L.permBase;
    permSpace.dataFill = L.permBase + h.permDataBytes;
    permSpace.otEnd = L.permBase + 4 * L.permWords - headerBytes;
    permSpace.otLow = permSpace.otEnd - h.permOtBytes;
    permSpacePresent = 1;
    readPart(permSpace.dataStart, h.permDataBytes, "Can't initialize PermSpace");
    readPart(permSpace.otLow + headerBytes, h.permOtBytes, "Can't initialize PermSpace");
    L.permOtLow = permSpace.otLow + headerBytes;
    L.permOtEnd = permSpace.otEnd;
}

// New space, LargeSpace and FixedSpace, with the parts of the image they hold.
void loadCaches() {
    const ImageHeader& h = imageHeader;
    readPart(pastStart, h.pastBytes, "Can't initialize VM caches");
    pastFill = pastStart + h.pastBytes;

    uint32_t largeTop = L.largeBase + 4 * L.largeWords;
    if (!initLargeSpace(L.largeBase, L.largeWords, h.newSpaceFactor[2]))
        loadFault(cachesFailureFlags, "Can't initialize VM caches", "LargeSpace of %u words", L.largeWords);
    readPart(L.largeBase, h.largeDataBytes, "Can't initialize VM caches");
    L.largeTableNew = largeTop - h.largeTableBytes;
    readPart(L.largeTableNew, h.largeTableBytes, "Can't initialize VM caches");

    uint32_t fixedTop = L.fixedBase + 4 * L.fixedWords;
    if (!initFixedSpace(L.fixedBase, L.fixedWords))
        loadFault(cachesFailureFlags, "Can't initialize VM caches", "FixedSpace of %u words", L.fixedWords);
    readPart(L.fixedBase, h.fixedDataBytes, "Can't initialize VM caches");
    L.fixedTableNew = fixedTop - h.fixedTableBytes;
    readPart(L.fixedTableNew, h.fixedTableBytes, "Can't initialize VM caches");
}

// The one OldSpace segment that takes every saved segment: data, segment table, then the OTs.
void loadOldSpace() {
    const ImageHeader& h = imageHeader;
    resetOldSpace();
    SpaceRecord* r = initOldSegment(L.oldBase, L.oldTop - L.oldBase, 0);
    if (!r) loadFault(spacesFailureFlags, "Can't initialize OldSpace", "segment of %u bytes", L.oldTop - L.oldBase);
    r->dataStart = L.oldBase + segmentRecordBytes;
    r->dataFill = r->dataStart + h.oldDataBytes;
    r->otEnd = L.oldTop - headerBytes;
    r->otLow = r->otEnd - h.oldOtBytes;
    reloadSegmentCache();
    L.oldSegment = r;
    readPart(r->dataStart, h.oldDataBytes, "Can't initialize OldSpace");
    L.segments.clear();
    if (h.extraSegments > 0) {
        uint32_t count = h.extraSegments + 1;
        readPart(r->dataFill, 16 * count, "Can't initialize OldSpace");
        const uint32_t* t = wordAt(r->dataFill);
        uint32_t dataSum = 0, otSum = 0;
        for (uint32_t i = 0; i < count; i++) {
            SavedSegment s{t[4 * i], t[4 * i + 1], t[4 * i + 2], t[4 * i + 3], 0, 0, 0, 0};
            if (s.dataBytes % 4 || s.otBytes % 12 || (i == 0 && (s.dataStart != h.savedOldDataBase || s.otStart != h.savedOldOtStart)) ||
                (i > 0 && (s.dataStart < L.segments.back().dataEnd || s.otStart < L.segments.back().otEnd)) ||
                uint64_t(s.dataStart) + s.dataBytes > 0xFFFFFFFFull || uint64_t(s.otStart) + s.otBytes > 0xFFFFFFFFull)
                BAD_OOP("segment table record %u does not fit the header", i);
            s.dataEnd = s.dataStart + s.dataBytes;
            s.otEnd = s.otStart + s.otBytes;
            s.dataCorrection = (s.dataStart - h.savedOldDataBase) - dataSum;
            s.otCorrection = (s.otStart - h.savedOldOtStart) - otSum;
            dataSum += s.dataBytes;
            otSum += s.otBytes;
            L.segments.push_back(s);
        }
        if (dataSum != h.oldDataBytes || otSum != h.oldOtBytes)
            BAD_OOP("segment table sizes %u and %u differ from the header's", dataSum, otSum);
    }
    readPart(r->otLow + headerBytes, h.oldOtBytes, "Can't initialize OldSpace");
    L.oldOtLow = r->otLow + headerBytes;
    L.oldOtEnd = r->otEnd;
    oldSpaceHeadroom = L.stackWords + L.survivorWords + L.edenWords;
    lastIdentityHash = h.lastIdentityHash;
}

// The relocation deltas from the saved and the new bases.
void computeDeltas() {
    const ImageHeader& h = imageHeader;
    L.pastDelta = pastStart - h.savedPastStart;
    L.largeDataDelta = L.largeBase - h.savedLargeDataBase;
    L.largeTableDelta = L.largeTableNew - h.savedLargeTableBase;
    L.fixedDataDelta = L.fixedBase - h.savedFixedDataBase;
    L.oldDataDelta = L.oldSegment->dataStart - h.savedOldDataBase;
    L.oldOtDelta = L.oldOtLow - h.savedOldOtStart;
    L.permDataDelta = L.permBase - h.savedPermBase;
    L.permOtDelta = (permSpacePresent ? L.permOtLow : L.permBase) - h.savedPermOtStart;
    L.moved = !L.segments.empty() || (h.pastBytes && L.pastDelta) || (h.largeDataBytes && L.largeDataDelta) ||
              (h.fixedDataBytes && L.fixedDataDelta) || (h.oldDataBytes && L.oldDataDelta) ||
              (h.oldOtBytes && L.oldOtDelta) || (h.permDataBytes && L.permDataDelta) || (h.permOtBytes && L.permOtDelta);
}

// The OT correction of the saved segment a saved header lies in (0 without a segment table);
// false for an address between or beyond the saved segments' tables.
bool otCorrectionOf(uint32_t x, uint32_t* correction) {
    *correction = 0;
    if (L.segments.empty()) return true;
    for (const SavedSegment& s : L.segments)
        if (s.otEnd > x) {
            *correction = s.otCorrection;
            return x >= s.otStart;
        }
    return false;
}

// Where a saved OldSpace body address lies now.
uint32_t relocatedOldData(uint32_t x) {
    if (L.segments.empty()) return x + L.oldDataDelta;
    for (const SavedSegment& s : L.segments) {
        if (s.dataEnd <= x) continue;
        if (x >= s.dataStart) return x + L.oldDataDelta - s.dataCorrection;
        break;
    }
    BAD_OOP("body address 0x%x lies in no saved segment", x);
}

// The new address of a saved header address, classified by the saved ranges.
uint32_t relocatedHeader(uint32_t x) {
    if (x < lowestSaved) return x + L.pastDelta;
    if (x >= savedOldRangeStart && x < savedOldRangeEnd) {
        uint32_t correction;
        if (!otCorrectionOf(x, &correction)) return 0;   // in no saved segment: no header
        return x + L.oldOtDelta - correction;
    }
    return x + L.permOtDelta;
}

// True for the address of a header of the loaded spaces (used or free).
bool isLoadedHeader(uint32_t y) {
    if (y >= L.oldOtLow && y <= L.oldOtEnd) return (L.oldOtEnd - y) % headerBytes == 0;
    if (y >= L.permOtLow && y <= L.permOtEnd) return (L.permOtEnd - y) % headerBytes == 0;
    if (y >= pastStart && y < pastFill) return L.pastHeaders[(y - pastStart) / 4] != 0 && (y & 3) == 0;
    return false;
}

// Relocates one saved oop in place and checks that it names a used header of the loaded spaces.
void relocateChecked(uint32_t* slot, uint32_t owner, const char* what) {
    uint32_t x = *slot;
    if ((x & 3) != 0 || x == 0) BAD_OOP("%s 0x%x of the object at 0x%x is no object reference", what, x, owner);
    uint32_t y = relocatedHeader(x);
    if (!isLoadedHeader(y) || hdr(y)->cls == 0)
        BAD_OOP("%s 0x%x of the object at 0x%x points outside every space", what, x, owner);
    *slot = y;
}

// Relocates the class word: an object reference, or a SmallInteger naming a fixed registry slot.
void relocateClassWord(ObjectHeader* h) {
    uint32_t c = h->cls;
    if (isSmallInteger(c)) {
        if (smallIntegerValue(c) < 0 || smallIntegerValue(c) >= static_cast<int32_t>(fixedSysOopSlots))
            BAD_OOP("class word 0x%x of the object at 0x%x is no object", c, addressOf(h));
        return;
    }
    if (!isObjectRef(c)) BAD_OOP("class word 0x%x of the object at 0x%x is no object", c, addressOf(h));
    relocateChecked(&h->cls, addressOf(h), "class word");
}

// Relocates every oop slot of a pointer body that lies in [lo, hi).
void relocateSlots(ObjectHeader* h) {
    if (!hasPtrs(h) || h->dataPtr == 0) return;
    uint32_t n = bodyWordsFor(objDataSize(h));
    uint32_t* body = objBody(h);
    for (uint32_t i = 0; i < n; i++)
        if (!isImmediate(body[i])) relocateChecked(&body[i], addressOf(h), "slot");
}

// Relocates and checks a body pointer in a data area [lo, hi); answers the body's extent.
BodyExtent relocateDataBody(ObjectHeader* h, uint32_t newPtr, uint32_t lo, uint32_t hi) {
    uint32_t field = sizeField(h);
    uint32_t a = addressOf(h);
    if (newPtr & 3) BAD_OOP("body 0x%x of the object at 0x%x is not word-aligned", h->dataPtr, a);
    uint32_t start = newPtr, bytes = field;
    if (field == sizeCodeExtended) {
        if (newPtr < lo + 4 || newPtr > hi) BAD_OOP("body 0x%x of the object at 0x%x lies outside its space", h->dataPtr, a);
        start = newPtr - 4;
        bytes = *wordAt(start);
        if (bytes <= maxInlineSize) BAD_OOP("extended size %u of the object at 0x%x is no extended size", bytes, a);
    } else if (newPtr < lo || newPtr > hi) {
        BAD_OOP("body 0x%x of the object at 0x%x lies outside its space", h->dataPtr, a);
    }
    if (uint64_t(newPtr) + 4ull * bodyWordsFor(bytes) > hi)
        BAD_OOP("body of %u bytes of the object at 0x%x runs past the end of its space", bytes, a);
    h->dataPtr = newPtr;
    return {start, newPtr + 4 * bodyWordsFor(bytes)};
}

// Relocates the body pointer of an OT entry whose body is in its own data area or LargeSpace.
void relocateBodyPointer(ObjectHeader* h, bool old, std::vector<BodyExtent>& bodies) {
    uint32_t field = sizeField(h);
    if (field == 0) {
        h->dataPtr = 0;
        return;
    }
    if (field > sizeCodeFixedAlt) BAD_OOP("size field 0x%x of the object at 0x%x is no size", field, addressOf(h));
    if (isFixedSizeCode(field) || field == sizeCodeLarge) {
        if (hasPtrs(h)) BAD_OOP("object at 0x%x holds oops in a chunk body", addressOf(h));
        if (field == sizeCodeLarge) h->dataPtr += L.largeDataDelta;   // checked against its chunk later
        return;
    }
    if (old) {
        SpaceRecord* r = L.oldSegment;
        bodies.push_back(relocateDataBody(h, relocatedOldData(h->dataPtr), r->dataStart, r->dataFill));
    } else {
        bodies.push_back(relocateDataBody(h, h->dataPtr + L.permDataDelta, permSpace.dataStart, permSpace.dataFill));
    }
}

// Relocates every entry of one object table; free entries are collected for later.
void relocateTable(uint32_t lo, uint32_t hi, bool old) {
    std::vector<uint32_t>& free = old ? L.freeOldEntries : L.freePermEntries;
    std::vector<BodyExtent>& bodies = old ? L.oldBodies : L.permBodies;
    for (uint32_t a = lo; a <= hi && a >= lo; a += headerBytes) {
        ObjectHeader* h = hdr(a);
        if (h->cls == 0) {
            free.push_back(a);
            continue;
        }
        relocateBodyPointer(h, old, bodies);
    }
    for (uint32_t a = lo; a <= hi && a >= lo; a += headerBytes) {
        ObjectHeader* h = hdr(a);
        if (h->cls == 0) continue;
        relocateClassWord(h);
        if (sizeField(h) != sizeCodeLarge && !isFixedSizeCode(sizeField(h))) relocateSlots(h);
    }
}

// Marks where every pastSpace header starts, walking the objects as new space lays them out.
void findPastHeaders() {
    L.pastHeaders.assign((pastFill - pastStart) / 4 + 1, 0);
    for (uint32_t a = pastStart; a < pastFill;) {
        if (a + headerBytes > pastFill) BAD_OOP("pastSpace object at 0x%x is cut off", a);
        ObjectHeader* h = hdr(a);
        uint64_t next;
        if (h->cls == 0) {
            next = a + headerBytes + 4ull * h->flags;
        } else {
            L.pastHeaders[(a - pastStart) / 4] = 1;
            uint32_t field = sizeField(h);
            bool extended = field == sizeCodeExtended;
            uint32_t savedInline = a - L.pastDelta + headerBytes + (extended ? 4 : 0);
            if (h->dataPtr == savedInline && field != 0) {
                uint32_t bytes = field;
                if (extended) {
                    if (a + 16 > pastFill) BAD_OOP("pastSpace object at 0x%x is cut off", a);
                    bytes = *wordAt(a + headerBytes);
                }
                next = uint64_t(a) + headerBytes + (extended ? 4 : 0) + 4ull * bodyWordsFor(bytes);
            } else {
                uint32_t w = a + headerBytes < pastFill ? *wordAt(a + headerBytes) : 0;
                next = a + headerBytes + ((w & 3) == 3 ? (w & ~3u) : 0);
            }
        }
        if (next > pastFill || next <= a) BAD_OOP("pastSpace object at 0x%x runs past the survivors", a);
        a = static_cast<uint32_t>(next);
    }
}

// Relocates every survivor: body pointer first, then class and oop slots (headers found by
// findPastHeaders, so the walk never depends on a body pointer being relocated already).
void relocatePastSpace() {
    for (uint32_t a = pastStart; a < pastFill; a += 4) {
        if (!L.pastHeaders[(a - pastStart) / 4]) continue;
        ObjectHeader* h = hdr(a);
        uint32_t field = sizeField(h);
        if (field > sizeCodeFixedAlt) BAD_OOP("size field 0x%x of the object at 0x%x is no size", field, a);
        if (field == 0) {
            h->dataPtr = 0;
        } else if (field == sizeCodeLarge || isFixedSizeCode(field)) {
            if (hasPtrs(h)) BAD_OOP("object at 0x%x holds oops in a chunk body", a);
            if (field == sizeCodeLarge) h->dataPtr += L.largeDataDelta;
        } else {
            if (h->dataPtr >= lowestSaved) BAD_OOP("body 0x%x of the survivor at 0x%x lies outside new space", h->dataPtr, a);
            relocateDataBody(h, h->dataPtr + L.pastDelta, pastStart, pastFill);
        }
    }
    for (uint32_t a = pastStart; a < pastFill; a += 4) {
        if (!L.pastHeaders[(a - pastStart) / 4]) continue;
        ObjectHeader* h = hdr(a);
        relocateClassWord(h);
        if (sizeField(h) != sizeCodeLarge && !isFixedSizeCode(sizeField(h))) relocateSlots(h);
    }
}

// True for an address of an entry of a chunk table [base, top].
bool isTableEntry(uint32_t e, uint32_t base, uint32_t top) {
    return e >= base && e <= top && (e - base) % sizeof(LargeChunk) == 0;
}

// LargeSpace: one free chunk without saved data, else every entry relocated and the chain checked.
void settleLargeSpace() {
    const ImageHeader& h = imageHeader;
    uint32_t top = L.largeBase + 4 * L.largeWords;
    if (h.largeDataBytes == 0 || h.largeTableBytes == 0) {
        initLargeSpace(L.largeBase, L.largeWords, h.newSpaceFactor[2]);
        return;
    }
    uint32_t base = L.largeTableNew, last = top - sizeof(LargeChunk);
    uint32_t count = h.largeTableBytes / sizeof(LargeChunk);
    LargeChunk* first = nullptr;
    LargeChunk* end = nullptr;
    for (uint32_t e = base; e <= last; e += sizeof(LargeChunk)) {
        LargeChunk* c = reinterpret_cast<LargeChunk*>(wordAt(e));
        if (c->data == 0) continue;
        for (LargeChunk** link : {&c->prev, &c->next}) {
            if (!*link) continue;
            uint32_t n = addressOf(*link) + L.largeTableDelta;
            if (!isTableEntry(n, base, last)) BAD_OOP("LargeSpace chunk link 0x%x points outside its table", addressOf(*link));
            *link = reinterpret_cast<LargeChunk*>(wordAt(n));
        }
        c->data += L.largeDataDelta;
        if (c->data < L.largeBase || c->data >= base || (c->data & 3))
            BAD_OOP("LargeSpace chunk data 0x%x lies outside LargeSpace", c->data - L.largeDataDelta);
        if (c->owner) {
            relocateChecked(&c->owner, e, "LargeSpace chunk owner");
            ObjectHeader* o = hdr(c->owner);
            if (sizeField(o) != sizeCodeLarge || o->dataPtr != c->data + 4 || 4ull + *wordAt(c->data) > 4ull * c->words)
                BAD_OOP("LargeSpace chunk at 0x%x is not the body of its owner", c->data);
            L.chunkOwners.push_back(c->owner);
        }
        if (!c->prev) first = c;
        if (!c->next) end = c;
    }
    if (!first || !end) BAD_OOP("LargeSpace chunk table of %u entries has no first or last chunk", count);
    uint32_t steps = 0, freeW = 0;
    LargeChunk* current = nullptr;
    for (LargeChunk* c = first; c; c = c->next) {
        if (++steps > count) BAD_OOP("LargeSpace chunk chain of %u entries loops", count);
        if (c->next && (c->next->prev != c || c->next->data != c->data + 4 * c->words))
            BAD_OOP("LargeSpace chunk at 0x%x is not followed by its neighbour", c->data);
        if (c == end) break;
        if (c->owner == 0) {
            freeW += c->words;
            if (!current) current = c;
        }
    }
    if (end->owner != 0 || end->data > base) BAD_OOP("the last LargeSpace chunk 0x%x is in use", end->data);
    end->words = (base - end->data) / 4;
    freeW += end->words;
    largeTableBase = reinterpret_cast<LargeChunk*>(wordAt(base));
    largeTableTop = reinterpret_cast<LargeChunk*>(wordAt(last));
    firstLargeChunk = first;
    lastLargeChunk = end;
    currentLargeChunk = current ? current : end;
    largeFreeWords = freeW;
    if (const char* f = verifyLargeSpace()) BAD_OOP("%s", f);
}

// FixedSpace: the saved used chunks laid back to back in one segment, free ones dropped.
void settleFixedSpace() {
    const ImageHeader& h = imageHeader;
    if (h.fixedDataBytes == 0 || h.fixedTableBytes == 0) {
        initFixedSpace(L.fixedBase, L.fixedWords);
        return;
    }
    uint32_t count = h.fixedTableBytes / sizeof(LargeChunk);
    std::vector<LargeChunk> saved(count);
    std::memcpy(saved.data(), wordAt(L.fixedTableNew), h.fixedTableBytes);
    uint32_t dataEnd = L.fixedBase + h.fixedDataBytes;
    std::vector<LargeChunk> used;
    uint64_t dropped = 0;
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i;
        while (j < count && !isSmallInteger(saved[j].owner)) j++;
        uint32_t segEnd = j < count ? j + 1 : count;
        if (j < count && smallIntegerValue(saved[j].owner) != static_cast<int32_t>(segEnd - i))
            BAD_OOP("FixedSpace segment boundary at entry %u counts %d entries", j, smallIntegerValue(saved[j].owner));
        std::vector<LargeChunk> seg(saved.begin() + i, saved.begin() + segEnd);
        std::sort(seg.begin(), seg.end(), [](const LargeChunk& a, const LargeChunk& b) { return a.data < b.data; });
        for (const LargeChunk& c : seg) {
            if (c.data == 0) continue;
            if (c.owner == 0 || isSmallInteger(c.owner)) {
                dropped += c.words;
                continue;
            }
            uint64_t at = uint64_t(c.data) + L.fixedDataDelta - 4 * dropped;
            at &= 0xFFFFFFFFull;
            if (at < L.fixedBase || at + 4ull * c.words > dataEnd || c.words < 2 || (at & 3))
                BAD_OOP("FixedSpace chunk 0x%x of %u words lies outside the saved data", c.data, c.words);
            LargeChunk n = c;
            n.data = static_cast<uint32_t>(at);
            relocateChecked(&n.owner, n.data, "FixedSpace chunk owner");
            ObjectHeader* o = hdr(n.owner);
            if (!isFixedSizeCode(sizeField(o)) || fixedChunkWordsFor(*wordAt(n.data)) > n.words)
                BAD_OOP("FixedSpace chunk at 0x%x is not the body of its owner", c.data);
            o->dataPtr = n.data + 4;
            L.chunkOwners.push_back(n.owner);
            used.push_back(n);
        }
        i = segEnd;
    }
    std::sort(used.begin(), used.end(), [](const LargeChunk& a, const LargeChunk& b) { return a.data < b.data; });
    for (size_t k = 1; k < used.size(); k++)
        if (used[k].data < used[k - 1].data + 4 * used[k - 1].words)
            BAD_OOP("FixedSpace chunks at 0x%x and 0x%x overlap", used[k - 1].data, used[k].data);
    // Rebuild the segment's table at its top: used chunks in address order, free room between
    // them and at the end as free chunks.
    FixedSegment* s = firstFixedSegment;
    uint32_t top = L.fixedBase + 4 * L.fixedWords - sizeof(LargeChunk);
    std::vector<LargeChunk> chain;
    uint32_t at = L.fixedBase;
    for (const LargeChunk& c : used) {
        if (c.data > at) chain.push_back({nullptr, nullptr, 0, at, (c.data - at) / 4});
        chain.push_back(c);
        at = c.data + 4 * c.words;
    }
    uint32_t tableBase = top - sizeof(LargeChunk) * static_cast<uint32_t>(chain.size());
    if (tableBase < at + 4) BAD_OOP("FixedSpace of %u words cannot hold its %u chunks", L.fixedWords, uint32_t(chain.size()));
    chain.push_back({nullptr, nullptr, 0, at, (tableBase - at) / 4});
    LargeChunk* e = reinterpret_cast<LargeChunk*>(wordAt(top));
    uint32_t freeW = 0;
    LargeChunk* current = nullptr;
    for (size_t k = 0; k < chain.size(); k++, e--) {
        *e = chain[k];
        e->prev = k ? e + 1 : nullptr;
        e->next = k + 1 < chain.size() ? e - 1 : nullptr;
        if (e->owner == 0) {
            freeW += e->words;
            if (!current) current = e;
        }
    }
    s->tableTop = reinterpret_cast<LargeChunk*>(wordAt(top));
    s->tableBase = e + 1;
    s->first = s->tableTop;
    s->last = e + 1;
    s->current = current;
    s->freeWords = freeW;
    if (const char* f = verifyFixedSpace()) BAD_OOP("%s", f);
}

// The checks that need every oop relocated: a chunk body is its chunk's, a class word names a
// class object, or, tagged, the context class of registry slot 4 or 5.
// (tagged ones are listed for checkTaggedClassWords).
void checkClassWord(ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if ((field == sizeCodeLarge || isFixedSizeCode(field)) &&
        !std::binary_search(L.chunkOwners.begin(), L.chunkOwners.end(), addressOf(h)))
        BAD_OOP("the object at 0x%x has a chunk body that no chunk holds", addressOf(h));
    if (isSmallInteger(h->cls)) {
        int32_t slot = smallIntegerValue(h->cls);
        if (slot != static_cast<int32_t>(methodContextClassOopX) && slot != static_cast<int32_t>(blockContextClassOopX))
            BAD_OOP("class word 0x%x of the object at 0x%x names no context class", h->cls, addressOf(h));
        L.taggedClassWords.push_back(addressOf(h));
        return;
    }
    if (!isClassObject(h->cls))
        BAD_OOP("class word of the object at 0x%x names 0x%x, which is no class", addressOf(h), h->cls);
    checkObjectAgainstClass(h);
}

// The registry slot a tagged class word names holds a class.
void checkTaggedClassWords(const oop* registry) {
    for (uint32_t a : L.taggedClassWords) {
        oop cls = registry[smallIntegerValue(hdr(a)->cls)];
        if (!isClassObject(cls))
            BAD_OOP("class word 0x%x of the object at 0x%x names registry slot %d, which holds no class", hdr(a)->cls, a,
                    smallIntegerValue(hdr(a)->cls));
    }
}

// Applies fn to every used header of the loaded spaces.
template <typename Fn> void forEachLoadedHeader(Fn fn) {
    for (uint32_t a = L.permOtLow; a <= L.permOtEnd && a >= L.permOtLow && permSpacePresent; a += headerBytes)
        if (hdr(a)->cls != 0) fn(hdr(a));
    for (uint32_t a = L.oldOtLow; a <= L.oldOtEnd && a >= L.oldOtLow; a += headerBytes)
        if (hdr(a)->cls != 0) fn(hdr(a));
    for (uint32_t a = pastStart; a < pastFill; a += 4)
        if (L.pastHeaders[(a - pastStart) / 4]) fn(hdr(a));
}

// Turns the gaps between the bodies of a data area into free areas: a damaged free chain in
// the image can then never lead the allocator outside the spaces.
template <typename Free>
void rebuildFreeAreas(std::vector<BodyExtent>& bodies, uint32_t start, uint32_t fill, Free freeArea) {
    std::sort(bodies.begin(), bodies.end(), [](const BodyExtent& a, const BodyExtent& b) { return a.start < b.start; });
    uint32_t at = start;
    for (const BodyExtent& b : bodies) {
        if (b.start < at) BAD_OOP("bodies at 0x%x and before it overlap", b.start);
        if (b.start > at) freeArea(at, (b.start - at) / 4);
        at = b.end;
    }
    if (fill > at) freeArea(at, (fill - at) / 4);
}

// Free OT entries: OldSpace ones on the OT free list (or kept as empty objects while marked or
// remembered), PermSpace ones as placeholders.
void settleFreeEntries() {
    otFreeList = otFreeCount = 0;
    for (uint32_t a : L.freeOldEntries) {
        ObjectHeader* h = hdr(a);
        if (h->flags & (isMarkedBit | inRtBit)) {
            h->cls = sysOop(byteArrayClassOopX);
            h->dataPtr = 0;
            h->flags &= ~(sizeFieldMask | hasPtrsBit);
        } else {
            h->dataPtr = otFreeList;
            otFreeList = a;
            otFreeCount++;
        }
    }
    for (uint32_t a : L.freePermEntries) makePermPlaceholder(hdr(a));
}

// Reverses the wholesale byte swap inside non-pointer bodies, by the element width of the class.
void restoreBodyByteOrder() {
    oop floatClass = sysOop(floatClassOopX), doubleClass = sysOop(doubleClassOopX);
    oop wide1 = sysOop(twoByteStringClassOopX), wide2 = sysOop(twoByteSymbolClassOopX);
    forEachLoadedHeader([&](ObjectHeader* h) {
        if (hasPtrs(h) || h->dataPtr == 0 || h->cls == floatClass) return;
        uint32_t* w = objBody(h);
        uint32_t n = bodyWordsFor(objDataSize(h));
        if (h->cls == doubleClass) {
            for (uint32_t i = 0; i + 1 < n; i += 2) std::swap(w[i], w[i + 1]);
        } else if (h->cls == wide1 || h->cls == wide2) {
            for (uint32_t i = 0; i < n; i++) w[i] = (w[i] >> 16) | (w[i] << 16);
        } else {
            for (uint32_t i = 0; i < n; i++) w[i] = __builtin_bswap32(w[i]);
        }
    });
}

// Images before 9.3: weak arrays get their new format bits and GC flags, the tombstone is 0.
void convertOldFormat() {
    if (imageFormatMinor() < 3) {
        oop weak = sysOop(weakArrayClassOopX);
        if (isObjectRef(weak) && weak != nilOop()) {
            uint32_t* slots = objBody(hdr(weak));
            uint32_t format = (classFormat(weak) | 0xD000) & ~formatEphemeron;
            slots[classFormatSlot] = makeSmallInteger(static_cast<int32_t>(format));
        }
        sysOopAtPut(makeSmallInteger(0), weakTombstoneOopX);
        forEachLoadedHeader([&](ObjectHeader* h) {
            h->flags &= ~(isGCSpecialBit | ephemeronNotWeakBit);
            if (h->cls == weak) h->flags |= isGCSpecialBit;
        });
    }
    if (!imageFormatAccepted(static_cast<uint8_t>(imageFormatMajor()), static_cast<uint8_t>(imageFormatMinor()), engineOptionBits))
        loadFault(conversionFailureFlags, "Unable to convert your image's format", "format %u.%u", imageFormatMajor(), imageFormatMinor());
}

// The headroom segment, retried smaller until its size no longer changes.
void allocateHeadroom() {
    double g = imagePolicyWord(6) / 10000.0 * (defaultHeadroomSegmentBytes / 4.0) + heapHeadroomBytes / 4.0;
    uint32_t extra = static_cast<uint32_t>(std::min(std::max(g, 0.0), 400000000.0));
    SpaceRecord* first = firstSegment;
    auto attempt = [&](uint32_t words) {
        if (!growOldSpace(words)) return false;
        if (imageLoadPolicy == loadPromote && firstSegment != first)
            loadFault(headroomFailureFlags, "Can't allocate OldSpace Headroom", "the headroom segment lies below OldSpace");
        return true;
    };
    if (attempt(oldSpaceHeadroom + std::max(extra, 25000u))) return;
    uint32_t previous = 0;
    for (;;) {
        uint32_t size = L.edenWords + std::max(extra, 25000u);
        if (size == previous) break;
        if (attempt(size)) return;
        previous = size;
        extra = extra > 5000 ? extra - 5000 : 0;
    }
    loadFault(headroomFailureFlags, "Can't allocate OldSpace Headroom", "%u words", previous);
}

// Promote: the first OldSpace segment becomes PermSpace and the headroom segment OldSpace.
int promoteOldSpace() {
    writeBackSegmentCache();
    SpaceRecord* r = firstSegment;
    if (!r || !r->next) return 0;
    for (uint32_t a = r->otLow + headerBytes; a <= r->otEnd; a += headerBytes) {
        ObjectHeader* h = hdr(a);
        if (h->cls == 0) {
            h->cls = sysOop(byteArrayClassOopX);
            h->dataPtr = 0;
            h->flags &= ~(sizeFieldMask | hasPtrsBit);
        }
        h->flags |= isMarkedBit;
    }
    uint32_t chain = freeListsToChain();
    permSpace = *r;
    permSpace.next = permSpace.prev = nullptr;
    permFreeChain = chain;
    permFreeBlocks = permFreeWords = 0;
    for (uint32_t b = chain; b > 1; b = *wordAt(b) & ~1u) {
        permFreeBlocks++;
        permFreeWords += (*wordAt(b) & 1) ? 1 : wordAt(b)[1];
    }
    firstSegment = r->next;
    firstSegment->prev = nullptr;
    currentSegment = firstSegment;
    reloadSegmentCache();
    otFreeList = otFreeCount = 0;
    clearFreeLists();
    oldSpaceStart = permSpace.otEnd + headerBytes;
    permSpacePresent = 1;
    for (LargeChunk* c = firstLargeChunk; c; c = c->next)
        if (c->owner && !isNewSpaceHeader(c->owner) && !memRememberInOldRtHook(hdr(c->owner))) return 0;
    for (FixedSegment* s = firstFixedSegment; s; s = s->next)
        for (LargeChunk* c = s->first; c; c = c->next)
            if (c->owner && !isNewSpaceHeader(c->owner) && !memRememberInOldRtHook(hdr(c->owner))) return 0;
    return 1;
}

// Demote: PermSpace joins OldSpace for good.
int demotePermSpace() {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) hdr(a)->flags &= ~isMarkedBit;
    reloadSegmentCache();
    if (permSpacePresent) {
        permFreeListIntoOldSpace();
        includePermInOldSpace();
    }
    permSpacePresent = 0;
    return 1;
}

// RT from registry slot 31, its entries relocated and checked like every oop of the image.
void loadRememberedTable() {
    oop rt = sysOop(rtOopX);
    ObjectHeader* h = isObjectRef(rt) && rt != nilOop() && rt != 0 ? hdr(rt) : nullptr;
    if (!h || hasPtrs(h) || h->dataPtr == 0 || sizeField(h) == sizeCodeLarge || isFixedSizeCode(sizeField(h))) {
        if (!createRememberedTables(rtGrowthEntries))
            loadFault(headroomFailureFlags, "Can't allocate OldRt", "a remembered table of %u entries", rtGrowthEntries);
        return;
    }
    static const RtRelocation relocation = {relocateOop, nullptr};
    initRt(imageForeignByteOrder, &relocation);
}

// OldRt is built afresh from PermSpace: the saved chunks' links and entries are then never
// followed, so a damaged list cannot lead the start-up astray.
void rebuildOldRt() {
    if (permSpacePresent)
        for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes) hdr(a)->flags &= ~isInOldRtBit;
    if (!buildOldRt()) loadFault(headroomFailureFlags, "Can't allocate OldRt", "PermSpace of %u entries",
                                 (permSpace.otEnd - permSpace.otLow) / headerBytes);
}

// The work areas lent to the decompressor, in the order the image reader asks for them.
void lendWorkAreas(uint8_t** inputBase, uint32_t* inputBytes, uint8_t** workBase, uint32_t* workBytes) {
    imageInflateWorkAreas(inputBase, inputBytes, workBase, workBytes);
}

}  // namespace

// Eden is the input buffer and the code area the decompressor's heap: neither is used yet.
void imageInflateWorkAreas(uint8_t** inputBase, uint32_t* inputBytes, uint8_t** workBase, uint32_t* workBytes) {
    *inputBase = reinterpret_cast<uint8_t*>(wordAt(edenStart));
    *inputBytes = edenEnd - edenStart;
    *workBase = reinterpret_cast<uint8_t*>(wordAt(L.codeBase));
    *workBytes = 4 * L.codeWords;
}

// Rewrites one saved oop for other start-up code; checked like every oop of the image.
void relocateOop(uint32_t* address) {
    relocateChecked(address, addressOf(address), "oop");
}

// Reserve, read, relocate, check, then registry, byte order, headroom, policy and format.
void loadImage() {
    void* kept = std::malloc(startupHeapReserveBytes);
    if (!kept) loadFault(heapReserveFailureFlags, "Insufficient memory.", "%u bytes of the C heap", startupHeapReserveBytes);
    L = LoadState{};
    permSpaceModified = 0;
    computeSizes();
    if (imageLoadPolicy == loadPromote && (imageHeader.permOtBytes != 0 || imageHeader.permDataBytes != 0))
        loadFault(policyFailureFlags, "Unable to promote objects from OldSpace to PermSpace", "the image has a PermSpace");
    if (!reserveLoadRegion()) {
        char text[reportBufferSize];
        formatBounded(text, sizeof text, "%s: the spaces of the image could not be reserved", imageSourceName());
        REPORT_ERROR(text, spacesFailureFlags);
    }
    std::free(kept);
    // New space is laid out first: eden is the decompressor's input buffer from the first read.
    layoutNewSpace(L.newBase, L.survivorWords, L.edenWords, imageHeader.newSpaceFactor[0],
                   imageHeader.savedPastStart != imageHeader.savedSurvivorBase);
    spaceLayout = {L.regionBase, L.regionBytes, L.codeBase, L.codeBase + 4 * L.codeWords, L.newBase,
                   L.permBase, L.largeBase, L.fixedBase, L.oldBase};
    imageReadServices.workAreas = lendWorkAreas;
    // Each read of the body idles the poll thread; one idling around them all spares the two
    // handshakes with it that every read would cost.
    if (imageReadServices.disablePolling) imageReadServices.disablePolling();
    loadPermSpace();
    loadCaches();
    loadOldSpace();
    if (imageReadServices.enablePolling) imageReadServices.enablePolling();
    oldSpaceStart = imageLoadPolicy == loadPromote ? L.oldBase : L.largeBase;
    const ImageHeader& h = imageHeader;
    fixedSysOopCount = h.fixedRegistrySlots;
    imageFormatBefore93 = imageFormatMinor() < 3;

    computeDeltas();
    findPastHeaders();
    relocateTable(L.oldOtLow, L.oldOtEnd, true);
    if (permSpacePresent) relocateTable(L.permOtLow, L.permOtEnd, false);
    relocatePastSpace();
    uint32_t registry = h.registryOop;
    relocateChecked(&registry, 0, "registry");
    settleLargeSpace();
    settleFixedSpace();
    std::sort(L.chunkOwners.begin(), L.chunkOwners.end());
    forEachLoadedHeader(checkClassWord);
    ObjectHeader* reg = hdr(registry);
    if (!hasPtrs(reg) || sizeField(reg) == sizeCodeLarge || isFixedSizeCode(sizeField(reg)) || reg->dataPtr == 0 ||
        objDataSize(reg) < 4 * (characterClassOopX + 1))
        BAD_OOP("the registry at 0x%x is no Array of well-known objects", registry);
    checkTaggedClassWords(objBody(reg));
    if (permSpacePresent && L.moved) permSpaceModified = 1;

    clearFreeLists();
    rebuildFreeAreas(L.oldBodies, L.oldSegment->dataStart, L.oldSegment->dataFill, freeOldArea);
    if (permSpacePresent)
        rebuildFreeAreas(L.permBodies, permSpace.dataStart, permSpace.dataFill,
                         [](uint32_t a, uint32_t w) { pushPermFreeEntry(nullptr, a, w); });
    reloadSegmentCache();
    setSysOopRegistry(registry);
    settleFreeEntries();
    initSysOopRegistry();
    checkWellKnownObjects();
    if (imageForeignByteOrder) restoreBodyByteOrder();
    loadRememberedTable();
    // An image of 32 fixed slots has lost its weak-array class with slot 34: its new queue is
    // then an Array with the queue's flags.
    if (sysOop(finalizationQueueOopX) == nilOop() && !isClassObject(sysOop(weakArrayClassOopX))) {
        ObjectHeader* q = isClassObject(sysOop(arrayClassOopX))
                              ? allocOld(sysOop(arrayClassOopX), finalizationQueueBytes, finalizationQueueFlags, nilOop(), 1)
                              : nullptr;
        if (!q)
            loadFault(finalizationQueueFatalFlags, "Unable to create finalization queue.", "no Array class in registry slot 12");
        sysOopAtPut(oopOf(q), finalizationQueueOopX);
    }
    initFinalizationQueue();
    uint32_t factor2 = h.newSpaceFactor[1];
    setPastLimit(factor2 == 0 ? 40960 : 4 * static_cast<uint32_t>(factor2 / 10000.0 * L.survivorWords));

    allocateHeadroom();
    rebuildOldRt();
    holdSlotA = allocSysOopSlot();
    holdSlotB = allocSysOopSlot();
    if (holdSlotA < 0 || holdSlotB < 0)
        loadFault(holdSlotFailureFlags, "No room in the sysOopRegistry", "%u slots", sysOopSlotCount());
    if (imageLoadPolicy == loadPromote) {
        permSpaceModified = 1;
        if (!promoteOldSpace())
            loadFault(policyFailureFlags, "Unable to promote objects from OldSpace to PermSpace", "policy promote");
    } else if (imageLoadPolicy == loadDemote) {
        permSpaceModified = 1;
        emptyOldRt();
        if (!demotePermSpace())
            loadFault(policyFailureFlags, "Unable to demote objects from PermSpace to OldSpace", "policy demote");
    }
    convertOldFormat();
    if (const char* f = verifyHeap()) BAD_OOP("%s", f);
    if (const char* f = verifyRememberedTables()) BAD_OOP("%s", f);
    initStressMode();
    closeImage();
}

// Primitive 307: the seven default sizes as a new Array.
PrimResult primDefaultSpaceSizes(oop) {
    ObjectHeader* a = instantiateClassWithSize(sysOop(arrayClassOopX), 7);
    if (!a) return primFail(1);
    for (uint32_t i = 0; i < 7; i++) objBody(a)[i] = makeSmallInteger(static_cast<int32_t>(defaultSpaceBytes[i]));
    return primAnswer(oopOf(a));
}

// Primitive 407: whether PermSpace is as the image left it.
PrimResult primPermSpaceUnmodified(oop) {
    return primAnswer(permSpaceModified ? falseOop() : trueOop());
}

// Where markNativeStack stores the return address of the start-up's own mark.
static uint32_t topLevelContinuation;

// The glue-called forms of primitives 307 and 407.
extern "C" {
static uint32_t defaultSpaceSizesEntry(oop receiver) { return answerPrimResult(primDefaultSpaceSizes(receiver), 0); }
static uint32_t permSpaceUnmodifiedEntry(oop receiver) { return answerPrimResult(primPermSpaceUnmodified(receiver), 0); }
}

// The memory manager's registrars that exist, in their fixed order, then 307 and 407.
void registerMemoryPrimitives() {
    registerAllocationPrimitives();
    registerBecomePrimitives();
    registerProcessPrimitives();
    registerSnapshotPrimitives();
    registerOldSpacePrimitives();
    registerObjectPrimitives();
    registerSubscriptPrimitives();
    registerScavengePrimitives();
    registerFinalizationPrimitives();
    registerGlobalGCPrimitives();
    registerIncGCPrimitives();
    registerResourcePrimitives();
    registerEnumerationPrimitives();
    registerPrimitive(307, reinterpret_cast<const void*>(defaultSpaceSizesEntry), 0);
    registerPrimitive(407, reinterpret_cast<const void*>(permSpaceUnmodifiedEntry), 0);
}

// Loads the image, sets up the stack zone, code zone, glue and primitives, then runs the
// image's first ready process; the engine leaves through a quit primitive or a fatal report.
void memoryStartUp() {
    loadImage();
    const SpaceLayout& l = spaceLayout;
    allocateStackZone(l.stackBase, (l.newBase - l.stackBase) / stackPageBytes);
    // The code zone with the lookup cache at its base, the translator and the primitive table.
    initTranslator(l.codeBase, l.stackBase - l.codeBase);
    initLookupCache(l.codeBase, l.stackBase - l.codeBase);
    setProfileCodeRanges(l.codeBase, l.stackBase - l.codeBase);
    // The glue, then the routines it calls; interrupts first, since installing them resets
    // the service table that the context and process routines then fill.
    initGlueRoutines();
    installGlue();
    installInterrupts();
    registerContextRoutines();
    installProcessRoutines();
    installIdleWait();
    initMessageSend();
    registerDnuRoutines();
    initPics();
    initDebugPrinters();
    registerMemoryPrimitives();
    registerContextPrimitives();
    registerSendPrimitives();
    initCorePrimitives();   // the numeric families, then the link registry
    initExt();
    applyInlineLimitOption();
    // Every engine routine that translated code calls starts at this native depth; nothing
    // continues the mark at the top level, so a second return has nowhere to go but out.
    if (markNativeStack(&topLevelContinuation) == 0) enterFirstProcess();
    exitEngine(lastErrorFlags);
}
