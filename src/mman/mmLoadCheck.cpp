// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#include "mman/mmLoadCheck.h"

#include <cstdio>

#include "ext/exError.h"
#include "mman/mmLoad.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntMain.h"

namespace {

// The fixed registry slots that must hold a class (or nil) for lookup, allocation and class tests.
constexpr uint32_t classSlots[] = {
    methodContextClassOopX, blockContextClassOopX, blockClosureClassOopX, smallIntegerClassOopX, characterClassOopX,
    floatClassOopX, pointClassOopX, messageClassOopX, arrayClassOopX, semaphoreClassOopX, stringClassOopX,
    largePositiveIntegerClassOopX, externalBytesClassOopX, symbolClassOopX, byteArrayClassOopX,
    largeNegativeIntegerClassOopX, twoByteStringClassOopX, twoByteSymbolClassOopX, doubleClassOopX, weakArrayClassOopX,
};

// Ends the load with the bad-oop report naming the image and the fault.
[[noreturn]] void shapeFault(const char* detail) {
    char text[reportBufferSize];
    formatBounded(text, sizeof text, "%s: Bad oop contained in image (%s)", imageSourceName(), detail);
    REPORT_ERROR(text, badImageOopFlags | severityFatal);
    exitEngine(lastErrorFlags);
}

// True for a pointer object of at least n slots in an ordinary body.
bool hasPointerSlots(oop x, uint32_t n) {
    if (!isObjectRef(x) || x == 0) return false;
    const ObjectHeader* h = hdr(x);
    return hasPtrs(h) && (n == 0 || h->dataPtr != 0) && objDataSize(h) >= 4 * n;
}

}  // namespace

bool isClassObject(oop x) {
    if (!isObjectRef(x) || x == 0) return false;
    const ObjectHeader* c = hdr(x);
    return hasPtrs(c) && c->dataPtr != 0 && sizeField(c) != sizeCodeLarge && !isFixedSizeCode(sizeField(c)) &&
           objDataSize(c) >= 12 && isSmallInteger(objBody(c)[classFormatSlot]);
}

bool isMethodObject(oop x) {
    if (!isObjectRef(x) || x == 0) return false;
    const ObjectHeader* m = hdr(x);
    if (!hasPtrs(m) || m->dataPtr == 0 || !isObjectRef(m->cls) || !isClassObject(m->cls)) return false;
    uint32_t format = classFormat(m->cls), named = format & formatNamedMask;
    if (!(format & formatIndexable) || named < 1 || objDataSize(m) < 4 * named) return false;
    oop header = objBody(m)[0];
    if (isSmallInteger(header)) return true;
    return isObjectRef(header) && header != 0 && !hasPtrs(hdr(header)) && hdr(header)->dataPtr != 0 &&
           objDataSize(hdr(header)) >= 1;
}

void checkObjectAgainstClass(ObjectHeader* h) {
    uint32_t format = classFormat(h->cls);
    uint32_t named = format & formatNamedMask;
    char detail[160];
    if (hasPtrs(h) != ((format & formatPointers) != 0)) {
        snprintf(detail, sizeof detail, "the object at 0x%x %s oops, but its class's format 0x%x says otherwise",
                 addressOf(h), hasPtrs(h) ? "holds" : "holds no", format);
        shapeFault(detail);
    }
    uint32_t bytes = h->dataPtr ? objDataSize(h) : 0;
    if (hasPtrs(h) && (bytes % 4 != 0 || bytes < 4 * named || (!(format & formatIndexable) && bytes != 4 * named))) {
        snprintf(detail, sizeof detail, "the object at 0x%x has %u bytes, but its class's format 0x%x names %u fields",
                 addressOf(h), bytes, format, named);
        shapeFault(detail);
    }
}

const char* verifyWellKnownObjects() {
    static char detail[120];
    oop nil = sysOop(nilOopX);
    for (uint32_t x : classSlots) {
        if (x >= sysOopSlotCount()) continue;
        oop c = sysOop(x);
        if (c != nil && !isClassObject(c)) {
            snprintf(detail, sizeof detail, "registry slot %u holds 0x%x, which is no class", x, c);
            return detail;
        }
    }
    oop scheduler = sysOop(schedulerOopX);
    if (scheduler != nil) {
        if (!hasPointerSlots(scheduler, 2) || !hasPointerSlots(objBody(hdr(scheduler))[processListsX], 0)) {
            snprintf(detail, sizeof detail, "registry slot 3 holds 0x%x, which is no scheduler with its ready lists", scheduler);
            return detail;
        }
    }
    return nullptr;
}

void checkWellKnownObjects() {
    if (const char* f = verifyWellKnownObjects()) shapeFault(f);
}
