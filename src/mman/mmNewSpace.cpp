// New space: layout of eden and the survivor spaces, the soft limit, freeing and shrinking new objects.
#include "mman/mmNewSpace.h"
#include "mman/mmDefaultSizes.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmImageHeader.h"
#include "mman/mmStress.h"
#include "ext/exInflate.h"
#include "platpc/ntDiag.h"
#include <cstdio>
#include <cstring>

uint32_t pastStart, pastFill, pastEnd;
uint32_t futureStart, futureFill, futureEnd;
uint32_t edenStart, edenPtr, edenSoftLimit, edenEnd;
uint32_t edenReserveWords;
uint32_t newSpaceFactor;

// The reserve is the part of eden beyond the factor, truncated; 2048 words without a factor.
uint32_t edenReserveWordsFor(uint32_t e, uint32_t f) {
    if (f == 0) return 2048;
    double reserve = (1.0 - f / 10000.0) * e;
    if (reserve < 0) reserve = 0;
    return static_cast<uint32_t>(reserve);
}

// Places the soft limit the reserve below the end of eden (never below its start).
void setEdenSoftLimit(uint32_t f) {
    newSpaceFactor = f;
    uint32_t e = (edenEnd - edenStart) / 4;
    edenReserveWords = edenReserveWordsFor(e, f);
    uint32_t reserveBytes = edenReserveWords > e ? e * 4 : edenReserveWords * 4;
    edenSoftLimit = edenEnd - reserveBytes;
}

// Survivor A, 4-byte gap, survivor B, 4-byte gap, eden; pastSpace is A unless pastUpper.
void layoutNewSpace(uint32_t base, uint32_t s, uint32_t e, uint32_t f, bool pastUpper) {
    uint32_t a = base, b = base + 4 * s + 4;
    newSpaceStart = base;
    pastStart = pastUpper ? b : a;
    futureStart = pastUpper ? a : b;
    pastFill = pastStart;
    pastEnd = pastStart + 4 * s;
    futureFill = futureStart;
    futureEnd = futureStart + 4 * s;
    edenStart = b + 4 * s + 4;
    edenPtr = edenStart;
    edenEnd = edenStart + 4 * e;
    newSpaceLimit = edenEnd;
    setEdenSoftLimit(f);
}

// The policy's share of a default byte size, computed in floating point and truncated.
static uint32_t policyBytes(uint32_t policyWord, uint32_t defaultBytes) {
    return static_cast<uint32_t>(policyWord / 10000.0 * defaultBytes);
}

// Eden never has fewer than 5000 words.
uint32_t edenWordsFor(uint32_t policyWord) {
    uint32_t words = (policyBytes(policyWord, defaultEdenBytes) + 3) / 4;
    return words < 5000 ? 5000 : words;
}

// The survivor spaces hold at least what the image saved in its pastSpace.
uint32_t survivorWordsFor(uint32_t policyWord, uint32_t savedPastBytes) {
    uint32_t words = (policyBytes(policyWord, defaultSurvivorBytes) + 3) / 4;
    uint32_t minimum = savedPastBytes >= 5001 ? (savedPastBytes + 3) / 4 : 1250;
    return words < minimum ? minimum : words;
}

// pastSpace is the upper survivor space when the saving engine's was; its contents come next.
int initNewSpace(uint32_t base, uint32_t s, uint32_t e) {
    bool pastUpper = imageHeader.savedSurvivorBase != imageHeader.savedPastStart;
    layoutNewSpace(base, s, e, imageHeader.newSpaceFactor[0], pastUpper);
    uint32_t bytes = imageHeader.pastBytes & ~3u;
    if (bytes > pastEnd - pastStart) return 0;
    if (bytes && readImageBytes(wordAt(pastStart), bytes) != bytes) return 0;
    pastFill = pastStart + bytes;
    return 1;
}

// End marks let walkers stop at each fill pointer.
void markNewSpaceEnds() {
    if (edenPtr < edenEnd) *wordAt(edenPtr) = newSpaceEndMark;
    if (futureFill < futureEnd) *wordAt(futureFill) = newSpaceEndMark;
    if (pastFill < pastEnd) *wordAt(pastFill) = newSpaceEndMark;
}

// Takes 12 bytes in eden, else in pastSpace, restoring edenPtr when eden overflows.
ObjectHeader* allocNewHeaderOnly() {
    stressCountAllocation();
    uint32_t h = edenPtr;
    uint32_t next = h + headerBytes;
    edenPtr = next;
    if (next > edenSoftLimit) memRequestInterrupt(scavengeInterrupt);
    if (next > edenEnd) {
        edenPtr = h;
        if (pastFill + headerBytes > pastEnd) return nullptr;
        h = pastFill;
        pastFill += headerBytes;
    }
    return hdr(h);
}

// True when the body lies right after the header (after the size word when extended).
bool hasInlineNewBody(const ObjectHeader* h) {
    uint32_t a = addressOf(h);
    uint32_t field = sizeField(h);
    if (field <= 0x7DF) return h->dataPtr == a + headerBytes;
    if (field == sizeCodeExtended) return h->dataPtr == a + headerBytes + 4;
    return false;
}

// The whole extent up to the next header becomes a filler; a LargeSpace body is released first.
// An object ending at its area's fill pointer covers only itself: the word after it is free room,
// which may still hold anything.
void freeNewObject(ObjectHeader* h) {
    if (h->cls != 0 && sizeField(h) == sizeCodeLarge) setLargeBodyOwner(addressOf(h), 0);
    // A FixedSpace body goes back too, so that no chunk is left naming a filler until the next scavenge.
    if (h->cls != 0 && isFixedSizeCode(sizeField(h))) setFixedBodyOwner(addressOf(h), 0);
    uint32_t a = addressOf(h);
    uint32_t after = a + headerBytes;
    bool atFill = !hasInlineNewBody(h) && (after == edenPtr || after == pastFill || after == futureFill);
    uint32_t end = atFill ? after : addressOf(nextObjectInSpace(h));
    makeDummyObject(a, (end - a - headerBytes) / 4);
}

// Shortens the inline body to `words` words; the freed tail (and a vacated size word) becomes a filler.
void shrinkNewObject(ObjectHeader* h, uint32_t words) {
    uint32_t a = addressOf(h);
    uint32_t oldBytes = objDataSize(h);
    uint32_t oldEnd = h->dataPtr + 4 * bodyWordsFor(oldBytes);
    uint32_t newBytes = 4 * words;
    uint32_t tail;
    if (sizeField(h) == sizeCodeExtended && newBytes <= maxInlineSize) {
        uint32_t body = a + headerBytes;
        std::memmove(wordAt(body), wordAt(h->dataPtr), newBytes);
        h->dataPtr = body;
        h->flags = withSizeField(h->flags, newBytes);
        tail = body + newBytes;
    } else if (sizeField(h) == sizeCodeExtended) {
        objBody(h)[-1] = newBytes;
        tail = h->dataPtr + newBytes;
    } else {
        h->flags = withSizeField(h->flags, newBytes);
        tail = h->dataPtr + newBytes;
    }
    makeDummyObject(tail, (oldEnd - tail - headerBytes) / 4);
}

// Walks the range header by header looking for the class.
ObjectHeader* findInstanceInRange(uint32_t start, uint32_t end, oop cls) {
    for (uint32_t a = start; a < end; a = addressOf(nextObjectInSpace(hdr(a))))
        if (hdr(a)->cls == cls && cls != 0) return hdr(a);
    return nullptr;
}

// Without a compactor nothing has moved.
static void forwardNothing(uint32_t*) {}
// Until the debug printers exist: the class and the byte size.
static void describeBriefly(FILE* stream, ObjectHeader* h) {
    std::fprintf(stream, "instance of 0x%x, %u bytes\n", h->cls, objDataSize(h));
}

void (*memForwardOopHook)(uint32_t* word) = forwardNothing;
void (*memDescribeObjectHook)(FILE* stream, ObjectHeader* h) = describeBriefly;

// Keeps and forwards the marked objects of one area; everything else becomes fillers.
static void sweepNewArea(uint32_t start, uint32_t fill) {
    for (uint32_t a = start; a < fill;) {
        ObjectHeader* h = hdr(a);
        uint32_t next = addressOf(nextObjectInSpace(h));
        if (h->cls != 0 && (h->flags & isMarkedBit)) {
            h->flags &= ~isMarkedBit;
            memForwardOopHook(&h->cls);
            if (hasPtrs(h) && sizeField(h) != sizeCodeLarge && !isFixedSizeCode(sizeField(h))) {
                uint32_t* body = objBody(h);
                for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++) memForwardOopHook(&body[i]);
            }
        } else {
            freeNewObject(h);
        }
        a = next;
    }
}

// Eden and pastSpace, after OldSpace was compacted.
void sweepNewSpaceAfterGlobalGC() {
    sweepNewArea(edenStart, edenPtr);
    sweepNewArea(pastStart, pastFill);
}

// Prints one area: its objects unless countOnly, then how many there are.
static void printNewArea(const char* name, uint32_t start, uint32_t fill, int countOnly, FILE* stream) {
    std::fprintf(stream, "%s\n", name);
    long count = 0;
    for (uint32_t a = start; a < fill; a = addressOf(nextObjectInSpace(hdr(a)))) {
        count++;
        if (!countOnly) {
            std::fprintf(stream, "0x%x:\t", a);
            memDescribeObjectHook(stream, hdr(a));
        }
    }
    std::fprintf(stream, "%ld objects\n", count);
}

// eden, futureSpace, pastSpace in that order.
void printNewSpace(int countOnly, FILE* stream) {
    if (!stream) stream = debugStream(0);
    if (!stream) return;
    printNewArea("eden:", edenStart, edenPtr, countOnly, stream);
    printNewArea("futureSpace:", futureStart, futureFill, countOnly, stream);
    printNewArea("pastSpace:", pastStart, pastFill, countOnly, stream);
}

static char newReport[256];

// The walk checks alignment, each filler's and object's extent, body placement and pointer slots.
const char* verifyNewArea(const char* name, uint32_t start, uint32_t fill, uint32_t end) {
    if (fill < start || fill > end || (fill & 3)) {
        std::snprintf(newReport, sizeof newReport, "%s: fill 0x%x outside [0x%x, 0x%x] or unaligned", name,
                      fill, start, end);
        return newReport;
    }
    uint32_t a = start;
    while (a < fill) {
        ObjectHeader* h = hdr(a);
        if (a + headerBytes > fill) {
            std::snprintf(newReport, sizeof newReport, "%s: header at 0x%x runs past fill 0x%x", name, a, fill);
            return newReport;
        }
        if (h->cls == 0) {
            if (h->dataPtr != 0) {
                std::snprintf(newReport, sizeof newReport, "%s: filler at 0x%x has dataPtr 0x%x, expected 0",
                              name, a, h->dataPtr);
                return newReport;
            }
        } else {
            uint32_t field = sizeField(h);
            bool inlineBody = hasInlineNewBody(h);
            if (field == sizeCodeExtended && inlineBody && objBody(h)[-1] <= maxInlineSize) {
                std::snprintf(newReport, sizeof newReport,
                              "%s: object at 0x%x extended with size word %u, expected above 2015", name, a,
                              objBody(h)[-1]);
                return newReport;
            }
            if (hasPtrs(h) && inlineBody) {
                uint32_t n = bodyWordsFor(objDataSize(h));
                uint32_t* body = objBody(h);
                for (uint32_t i = 0; i < n; i++) {
                    oop x = body[i];
                    if (!isImmediate(x) && (x & 3) != 0) {
                        std::snprintf(newReport, sizeof newReport,
                                      "%s: object at 0x%x slot %u holds 0x%x, expected an oop", name, a, i, x);
                        return newReport;
                    }
                }
            }
        }
        uint32_t next = addressOf(nextObjectInSpace(h));
        if (next <= a || next > fill) {
            std::snprintf(newReport, sizeof newReport,
                          "%s: object at 0x%x extends to 0x%x, expected to end by fill 0x%x", name, a, next, fill);
            return newReport;
        }
        a = next;
    }
    return nullptr;
}
