// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#include "mman/mmLoadCheck.h"

#include <cstdio>

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmLoad.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntMain.h"

namespace {

// What the engine makes of the instances of a well-known class: immediates (no fields, not
// indexable), byte objects, pointer elements (indexable, no named fields), exactly or at least
// a number of named fields (not indexable).
enum InstanceKind : uint8_t { immediates, bytes, elements, exactFields, leastFields };

// A fixed registry slot that must hold a class (or nil), with the kind of its instances.
struct ClassSlotRule {
    uint32_t slot;
    InstanceKind kind;
    uint32_t fields;
};

// The Array class comes first: the metaclass test finds Metaclass through it.
constexpr ClassSlotRule classSlots[] = {
    {arrayClassOopX, elements, 0},
    {methodContextClassOopX, exactFields, 6},          // method pc sender receiver stackp stack
    {blockContextClassOopX, exactFields, 6},
    {blockClosureClassOopX, exactFields, 3},           // method outerContext copiedValues
    {smallIntegerClassOopX, immediates, 0},
    {characterClassOopX, immediates, 0},
    {floatClassOopX, bytes, 0},
    {pointClassOopX, exactFields, 2},                  // x y
    {messageClassOopX, leastFields, 2},                // selector arguments
    {semaphoreClassOopX, leastFields, 3},              // firstLink lastLink excessSignals
    {stringClassOopX, bytes, 0},
    {largePositiveIntegerClassOopX, bytes, 0},
    {externalBytesClassOopX, bytes, 0},
    {symbolClassOopX, bytes, 0},
    {byteArrayClassOopX, bytes, 0},
    {largeNegativeIntegerClassOopX, bytes, 0},
    {twoByteStringClassOopX, bytes, 0},
    {twoByteSymbolClassOopX, bytes, 0},
    {doubleClassOopX, bytes, 0},
    {weakArrayClassOopX, elements, 0},
};

// Superclass links followed from the Array class before the chain counts as endless.
constexpr uint32_t maxSuperclassSteps = 10000;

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

namespace {

// True when the class's format gives its instances the kind the rule asks for.
bool formatFits(uint32_t format, const ClassSlotRule& r) {
    bool pointers = (format & formatPointers) != 0, indexable = (format & formatIndexable) != 0;
    uint32_t named = format & formatNamedMask;
    switch (r.kind) {
    case immediates: return !indexable && named == 0;
    case bytes: return !pointers && indexable;
    case elements: return pointers && indexable && named == 0;
    case exactFields: return pointers && !indexable && named == r.fields;
    case leastFields: return pointers && !indexable && named >= r.fields;
    }
    return false;
}

// What the rule's instances are, for the report.
void describeKind(char* out, size_t size, const ClassSlotRule& r) {
    switch (r.kind) {
    case immediates: snprintf(out, size, "class of immediates"); break;
    case bytes: snprintf(out, size, "class of byte objects"); break;
    case elements: snprintf(out, size, "class of pointer elements"); break;
    case exactFields: snprintf(out, size, "class of %u fields", r.fields); break;
    case leastFields: snprintf(out, size, "class of at least %u fields", r.fields); break;
    }
}

// The fault text when slot 0 holds anything but nil: an object without fields, of a class whose
// instances have none, other than true and false, and the end of the Array class's superclass chain.
const char* verifyNil(char* detail, size_t size) {
    oop nil = sysOop(nilOopX);
    bool ok = isObjectRef(nil) && nil != 0 && nil != sysOop(trueOopX) && nil != sysOop(falseOopX) &&
              isObjectRef(hdr(nil)->cls) && isClassObject(hdr(nil)->cls);
    if (ok) {
        uint32_t format = classFormat(hdr(nil)->cls);
        ok = !(format & formatIndexable) && (format & formatNamedMask) == 0;
    }
    oop c = sysOop(arrayClassOopX);
    for (uint32_t steps = 0; ok && isClassObject(c) && steps < maxSuperclassSteps; steps++) {
        c = objBody(hdr(c))[classSuperclassSlot];
        if (!isClassObject(c)) ok = c == nil;
    }
    if (ok) return nullptr;
    snprintf(detail, size, "registry slot 0 holds 0x%x, which is not the one UndefinedObject instance", nil);
    return detail;
}

}  // namespace

const char* verifyWellKnownObjects() {
    static char detail[160];
    if (const char* f = verifyNil(detail, sizeof detail)) return f;
    oop nil = sysOop(nilOopX);
    oop metaclass = 0;
    for (const ClassSlotRule& r : classSlots) {
        uint32_t x = r.slot;
        if (x >= sysOopSlotCount()) continue;
        oop c = sysOop(x);
        if (c == nil) continue;
        if (!isClassObject(c)) {
            snprintf(detail, sizeof detail, "registry slot %u holds 0x%x, which is no class", x, c);
            return detail;
        }
        // An image older than 9.3 gets its weak-array class's format bits only after loading.
        bool kindKnown = !(x == weakArrayClassOopX && imageFormatBefore93);
        bool isMeta = metaclass != 0 && hdr(c)->cls == metaclass;
        if (isMeta || (kindKnown && !formatFits(classFormat(c), r))) {
            char kind[48];
            describeKind(kind, sizeof kind, r);
            snprintf(detail, sizeof detail, "registry slot %u holds 0x%x, which is %s, not a %s", x, c,
                     isMeta ? "a metaclass" : "of another kind", kind);
            return detail;
        }
        // Metaclass is the class of the Array class's class.
        oop meta = hdr(c)->cls;
        if (x == arrayClassOopX && isObjectRef(meta) && isClassObject(meta) && isObjectRef(hdr(meta)->cls) &&
            isClassObject(hdr(meta)->cls))
            metaclass = hdr(meta)->cls;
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
