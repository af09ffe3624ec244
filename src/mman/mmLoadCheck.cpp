// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#include "mman/mmLoadCheck.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmEnumerate.h"
#include "mman/mmLoad.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntMain.h"

namespace {

// What the engine relies on in the instances of a well-known class: nothing, bodies without
// oops, pointer elements without named fields, exactly a number of named fields, or no more
// named fields than it makes.
enum InstanceKind : uint8_t { anyShape, noPointers, elementsOnly, exactFields, mostFields };

// A fixed registry slot that must hold a class (or, unless the engine allocates from it, nil),
// with what the engine relies on in its instances.
struct ClassSlotRule {
    uint32_t slot;
    InstanceKind kind;
    uint32_t fields;
    bool allocated;
};

// Each rule with the fault it prevents. Every class slot must hold a class (lookup, allocation
// and the class tests read its superclass, dictionary and format) and no metaclass (the engine
// would take a class for one of its instances and write into its superclass, dictionary and
// format), whatever the image's Metaclass.
constexpr ClassSlotRule classSlots[] = {
    // The engine makes Arrays (argument lists, brace arrays, context stacks, enumerations) of bare
    // elements: a named field of the class would lie beyond such a body for its methods; nil
    // would make Arrays without a class, which the scavenger cannot copy.
    {arrayClassOopX, elementsOnly, 0, true},
    // Contexts are made with six fields and six are read from the image's own: a seventh would
    // lie beyond a made one for the class's methods, a missing sixth beyond an image-made one.
    {methodContextClassOopX, exactFields, 6, true},          // method pc sender receiver stackp stack
    {blockContextClassOopX, exactFields, 6, true},
    // Translated code makes closures of three fields, and a block's code reads its copied values
    // from the third field of whatever closure runs it.
    {blockClosureClassOopX, exactFields, 3, true},           // method outerContext copiedValues
    // Immediates are never objects, and the method check refuses field access in their classes'
    // methods: their shape is not read.
    {smallIntegerClassOopX, anyShape, 0, false},
    {characterClassOopX, anyShape, 0, false},
    // The primitives make byte bodies of these classes: field access of a pointer class's methods
    // would read their bytes as oops.
    {floatClassOopX, noPointers, 0, false},
    // Points are made with two fields: a third would lie beyond a made one for the class's
    // methods (the engine reads no field of an image-made Point without testing its size).
    {pointClassOopX, mostFields, 2, false},                  // x y
    // The message of a doesNotUnderstand: is made with the class's own fields and gets only the
    // selector and arguments (and lookup class) that fit.
    {messageClassOopX, anyShape, 0, false},
    // The Semaphore primitives and the engine's own signals test that a Semaphore has its three
    // fields (firstLink lastLink excessSignals) before they touch them: any shape will do.
    {semaphoreClassOopX, anyShape, 0, false},
    {stringClassOopX, noPointers, 0, false},
    {largePositiveIntegerClassOopX, noPointers, 0, false},
    {externalBytesClassOopX, noPointers, 0, false},
    {symbolClassOopX, noPointers, 0, false},
    {byteArrayClassOopX, noPointers, 0, false},
    {largeNegativeIntegerClassOopX, noPointers, 0, false},
    {twoByteStringClassOopX, noPointers, 0, false},
    {twoByteSymbolClassOopX, noPointers, 0, false},
    {doubleClassOopX, noPointers, 0, false},
    // Weak Arrays are made of bare elements, as Arrays are.
    {weakArrayClassOopX, elementsOnly, 0, false},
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

// True when the class's format gives its instances what the rule asks for.
bool formatFits(uint32_t format, const ClassSlotRule& r) {
    bool pointers = (format & formatPointers) != 0;
    uint32_t named = format & formatNamedMask;
    switch (r.kind) {
    case anyShape: return true;
    case noPointers: return !pointers;
    case elementsOnly: return pointers && (format & formatIndexable) && named == 0;
    case exactFields: return pointers && named == r.fields;
    case mostFields: return !pointers || named <= r.fields;
    }
    return false;
}

// What the rule's instances are, for the report.
void describeKind(char* out, size_t size, const ClassSlotRule& r) {
    switch (r.kind) {
    case anyShape: snprintf(out, size, "class"); break;
    case noPointers: snprintf(out, size, "class of byte objects"); break;
    case elementsOnly: snprintf(out, size, "class of pointer elements"); break;
    case exactFields: snprintf(out, size, "class of %u fields", r.fields); break;
    case mostFields: snprintf(out, size, "class of at most %u fields", r.fields); break;
    }
}

// The metaclass test's sets, each sorted: the classes in use (those objects name, those the
// registry names, their superclasses), the metaclasses (the classes of the classes in use, and
// the classes whose instances hold a method dictionary where a class does), the classes of the
// method dictionaries of the classes in use, and the classes the registry's class slots name.
struct MetaclassSets {
    std::vector<oop> classes, metaclasses, dictionaryClasses, slotClasses;
};
MetaclassSets meta;

// Sorts a set and drops its repetitions.
void settle(std::vector<oop>& set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
}

// True when a settled set holds x.
bool contains(const std::vector<oop>& set, oop x) { return std::binary_search(set.begin(), set.end(), x); }

// Notes an object's class (tagged context class words name no class object).
void noteClassInUse(ObjectHeader* h) {
    if (isObjectRef(h->cls) && h->cls != 0) meta.classes.push_back(h->cls);
}

// Notes the class of an instance of a class slot's class that is itself a class: class-shaped,
// with a method dictionary of the kind the classes in use have.
void noteClassAmongInstances(ObjectHeader* h) {
    if (!contains(meta.slotClasses, h->cls) || !isClassObject(oopOf(h))) return;
    oop dictionary = objBody(h)[classMethodDictionarySlot];
    if (isObjectRef(dictionary) && dictionary != 0 && contains(meta.dictionaryClasses, hdr(dictionary)->cls))
        meta.metaclasses.push_back(h->cls);
}

// Collects the metaclasses of the image whatever it names as Metaclass (the sets are dropped
// again once the check is done).
void collectMetaclasses(oop nil) {
    meta = MetaclassSets{};
    forEachObject(noteClassInUse);
    for (const ClassSlotRule& r : classSlots)
        if (r.slot < sysOopSlotCount() && isClassObject(sysOop(r.slot))) {
            meta.classes.push_back(sysOop(r.slot));
            meta.slotClasses.push_back(sysOop(r.slot));
        }
    settle(meta.classes);
    settle(meta.slotClasses);
    std::vector<oop> found = meta.classes;
    for (oop c : meta.classes)
        for (uint32_t steps = 0; isClassObject(c) && c != nil && steps < maxSuperclassSteps; steps++) {
            found.push_back(c);
            c = objBody(hdr(c))[classSuperclassSlot];
            if (contains(meta.classes, c)) break;
        }
    meta.classes.swap(found);
    settle(meta.classes);
    for (oop c : meta.classes) {
        if (!isClassObject(c)) continue;
        if (isObjectRef(hdr(c)->cls) && hdr(c)->cls != 0) meta.metaclasses.push_back(hdr(c)->cls);
        oop dictionary = objBody(hdr(c))[classMethodDictionarySlot];
        if (isObjectRef(dictionary) && dictionary != 0) meta.dictionaryClasses.push_back(hdr(dictionary)->cls);
    }
    settle(meta.dictionaryClasses);
    forEachObject(noteClassAmongInstances);
    settle(meta.metaclasses);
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

// The fault text of the first class slot or scheduler that fails its rules, else nullptr.
const char* verifySlots(char* detail, size_t size) {
    oop nil = sysOop(nilOopX);
    collectMetaclasses(nil);
    for (const ClassSlotRule& r : classSlots) {
        uint32_t x = r.slot;
        if (x >= sysOopSlotCount() || static_cast<int32_t>(x) == loadCheckSkippedSlot) continue;
        oop c = sysOop(x);
        if (c == nil) {
            if (!r.allocated) continue;
            snprintf(detail, size, "registry slot %u holds nil, but the engine makes instances of its class", x);
            return detail;
        }
        if (!isClassObject(c)) {
            snprintf(detail, size, "registry slot %u holds 0x%x, which is no class", x, c);
            return detail;
        }
        if (contains(meta.metaclasses, c)) {
            snprintf(detail, size, "registry slot %u holds 0x%x, which is a metaclass: its instances are classes", x, c);
            return detail;
        }
        // An image older than 9.3 gets its weak-array class's format bits only after loading.
        bool kindKnown = !(x == weakArrayClassOopX && imageFormatBefore93);
        if (kindKnown && !formatFits(classFormat(c), r)) {
            char kind[48];
            describeKind(kind, sizeof kind, r);
            snprintf(detail, size, "registry slot %u holds 0x%x, which is of another kind, not a %s", x, c, kind);
            return detail;
        }
    }
    oop scheduler = sysOop(schedulerOopX);
    if (scheduler != nil) {
        if (!hasPointerSlots(scheduler, 2) || !hasPointerSlots(objBody(hdr(scheduler))[processListsX], 0)) {
            snprintf(detail, size, "registry slot 3 holds 0x%x, which is no scheduler with its ready lists", scheduler);
            return detail;
        }
    }
    return nullptr;
}

}  // namespace

int32_t loadCheckSkippedSlot = -1;

const char* verifyWellKnownObjects() {
    static char detail[160];
    if (const char* f = verifyNil(detail, sizeof detail)) return f;
    const char* f = verifySlots(detail, sizeof detail);
    meta = MetaclassSets{};
    return f;
}

void checkWellKnownObjects() {
    if (const char* f = verifyWellKnownObjects()) shapeFault(f);
}
