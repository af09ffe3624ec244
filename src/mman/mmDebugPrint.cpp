// Object debug printers: headers, bodies, descriptions, spaces and referrers of oops, for a native debugger.
#include "mman/mmDebugPrint.h"

#include <cstdlib>
#include <cstring>

#include "glue/glue.h"
#include "mman/mmEnumerate.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRemembered.h"
#include "platpc/ntDiag.h"
#include "stack/stContext.h"
#include "stack/stZone.h"
#include "tran/tNMethodZone.h"

int32_t classNameIndex = -1;
int32_t thisClassIndex = -1;
uint32_t metaclassBodyBytes = 0;
FILE* debugPrinterStream = nullptr;

namespace {

// Nesting of " class" suffixes followed when naming metaclasses.
constexpr int maxMetaDepth = 3;

// The printers' stream, the debug stream once it is first needed.
FILE* out() {
    if (!debugPrinterStream) debugPrinterStream = debugStream(0);
    return debugPrinterStream;
}

bool inRange(uint32_t a, uint32_t start, uint32_t end) { return a >= start && a < end; }

// The name of the new-space area holding an address, or 0.
const char* newAreaName(uint32_t a) {
    if (inRange(a, edenStart, edenEnd)) return "eden new";
    if (inRange(a, pastStart, pastEnd)) return "past new";
    if (inRange(a, futureStart, futureEnd)) return "future new";
    return nullptr;
}

// The name of the space whose header area holds an address, or 0.
const char* headerSpaceName(uint32_t a) {
    if (const char* n = newAreaName(a)) return n;
    SpaceRecord* r = spaceRecordOfHeader(a);
    if (!r) return nullptr;
    return r == &permSpace ? "perm" : "old";
}

// A plausible header address: aligned and inside new space or an object table.
bool isHeaderAddress(uint32_t a) { return (a & 3) == 0 && a != 0 && headerSpaceName(a) != nullptr; }

// A new-space filler (class word 0).
bool isDummy(oop x) { return isObjectRef(x) && newAreaName(x) && hdr(x)->cls == 0; }

bool isHybridWord(oop c) { return c == hybridMethodContextClassWord || c == hybridBlockContextClassWord; }

// Field i of a pointer body when the body holds it.
bool fieldOf(oop x, int32_t i, oop* value) {
    if (i < 0 || !isHeaderAddress(x)) return false;
    ObjectHeader* h = hdr(x);
    if (!hasPtrs(h) || objDataSize(h) < 4u * static_cast<uint32_t>(i + 1)) return false;
    *value = objBody(h)[i];
    return true;
}

// A metaclass: metaclass-sized with a this-class field whose header names it as its class.
bool isMetaclassShaped(oop m) {
    if (metaclassBodyBytes == 0 || !isHeaderAddress(m) || objDataSize(hdr(m)) != metaclassBodyBytes) return false;
    oop c;
    return fieldOf(m, thisClassIndex, &c) && isHeaderAddress(c) && hdr(c)->cls == m;
}

// The bytes of a class's name Symbol; false when the class has none.
bool nameBytes(oop cls, const char** bytes, uint32_t* length) {
    oop name;
    if (!fieldOf(cls, classNameIndex, &name) || !isHeaderAddress(name)) return false;
    ObjectHeader* n = hdr(name);
    oop selector = sysOop(doesNotUnderstandSelectorOopX);
    if (hasPtrs(n) || !isObjectRef(selector) || n->cls != hdr(selector)->cls) return false;
    *bytes = reinterpret_cast<const char*>(objBody(n));
    *length = objDataSize(n);
    return true;
}

// Appends text to a bounded buffer, keeping the final 0.
void append(char* buffer, uint32_t size, uint32_t* used, const char* text, uint32_t length) {
    while (length-- && *used + 1 < size) buffer[(*used)++] = *text++;
    buffer[*used] = 0;
}

// Writes the name of a class (a metaclass as its class's name with " class"); false when unnamed.
bool nameOfClass(oop cls, char* buffer, uint32_t size, uint32_t* used) {
    if (isHybridWord(cls)) {
        const char* n = cls == hybridMethodContextClassWord ? "HybridMethodContext" : "HybridBlockContext";
        append(buffer, size, used, n, static_cast<uint32_t>(std::strlen(n)));
        return true;
    }
    int depth = 0;
    oop base = cls;
    while (depth < maxMetaDepth && isMetaclassShaped(base)) {
        fieldOf(base, thisClassIndex, &base);
        depth++;
    }
    const char* bytes;
    uint32_t length;
    if (!nameBytes(base, &bytes, &length)) return false;
    append(buffer, size, used, bytes, length);
    for (int i = 0; i < depth; i++) append(buffer, size, used, " class", 6);
    return true;
}

// Prints the description of a metaclass, or of a class (obsolete when its metaclass names another).
void describeClass(oop x, const char* suffix, FILE* s) {
    const char* bytes;
    uint32_t length;
    oop base = x;
    bool meta = isMetaclassShaped(x);
    if (meta) fieldOf(x, thisClassIndex, &base);
    oop back = 0;
    if (!nameBytes(base, &bytes, &length)) {
        oop name = 0;
        fieldOf(base, classNameIndex, &name);
        std::fprintf(s, "bad class 0x%lx or class name oop 0x%lx!%s", static_cast<unsigned long>(x),
                     static_cast<unsigned long>(name), suffix);
    } else if (meta) {
        std::fprintf(s, "a Metaclass (%.*s class)%s", static_cast<int>(length), bytes, suffix);
    } else if (fieldOf(hdr(x)->cls, thisClassIndex, &back) && back == x) {
        std::fprintf(s, "a Class (%.*s)%s", static_cast<int>(length), bytes, suffix);
    } else {
        std::fprintf(s, "an Obsolete Class (%.*s) ??%s", static_cast<int>(length), bytes, suffix);
    }
}

// Prints a body's bytes in hexadecimal, 16 a line, then as characters.
void printBytes(FILE* s, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) std::fprintf(s, "%02x%s", p[i], (i % 16 == 15 || i + 1 == n) ? "\n" : " ");
    for (uint32_t i = 0; i < n; i++) std::fputc(p[i] >= 32 && p[i] < 127 ? p[i] : '.', s);
    std::fputc('\n', s);
}

// An instance of the oop, or an object whose body refers to it.
int instanceOrReferrer(oop target, ObjectHeader* h) { return h->cls == target || objRefersTo(target, h); }

// The new-space printer's description of one object.
void describeForNewSpace(FILE* stream, ObjectHeader* h) { dpDescription(oopOf(h), "\n", stream); }

}  // namespace

// The Array class's name field, its metaclass's size and this-class field set the layout.
const void* const* initDebugPrinters() {
    oop array = sysOop(arrayClassOopX);
    oop selector = sysOop(doesNotUnderstandSelectorOopX);
    if (isHeaderAddress(array) && hasPtrs(hdr(array)) && isObjectRef(selector)) {
        ObjectHeader* a = hdr(array);
        oop symbolClass = hdr(selector)->cls;
        for (uint32_t i = 0, n = objDataSize(a) / 4; i < n && classNameIndex < 0; i++) {
            oop f = objBody(a)[i];
            if (isHeaderAddress(f) && hdr(f)->cls == symbolClass && objDataSize(hdr(f)) == 5 &&
                std::memcmp(objBody(hdr(f)), "Array", 5) == 0)
                classNameIndex = static_cast<int32_t>(i);
        }
        oop meta = a->cls;
        if (isHeaderAddress(meta) && hasPtrs(hdr(meta))) {
            metaclassBodyBytes = objDataSize(hdr(meta));
            for (uint32_t i = 0, n = metaclassBodyBytes / 4; i < n && thisClassIndex < 0; i++)
                if (objBody(hdr(meta))[i] == array) thisClassIndex = static_cast<int32_t>(i);
        }
    }
    memDescribeObjectHook = describeForNewSpace;
    return debugPrinterTable;
}

// A dummy has only its size; every other header is printed field by field.
uint32_t dpHeader(oop x) {
    FILE* s = out();
    if (isImmediate(x)) {
        std::fprintf(s, "Immediate objects have no headers.\n");
        return 0;
    }
    ObjectHeader* h = hdr(x);
    if (isDummy(x)) {
        std::fprintf(s, "DummyObject of %u bytes\n", objDataSize(h));
        return h->flags;
    }
    std::fprintf(s, "dataPtr 0x%08x\n", h->dataPtr);
    bool escaped = hasSizeEscape(h);
    if (escaped) std::fprintf(s, "bodyPtr 0x%08x\n", h->dataPtr - 4);
    std::fprintf(s, "class 0x%08x\nflags 0x%08x\nsize 0x%x\n", h->cls, h->flags, sizeField(h));
    std::fprintf(s, "bodySize %u%s\n", objDataSize(h), escaped ? " (extended)" : "");
    std::fprintf(s, "hash %u\ninRt %d\nisMarked %d\nisImmutable %d\nisInOldRt %d\n", h->flags & hashMask,
                 (h->flags & inRtBit) != 0, (h->flags & isMarkedBit) != 0, (h->flags & isImmutableBit) != 0,
                 (h->flags & isInOldRtBit) != 0);
    std::fprintf(s, "isGCSpecial %d\nephemeronNotWeak %d\nhasPtrs %d\n", (h->flags & isGCSpecialBit) != 0,
                 (h->flags & ephemeronNotWeakBit) != 0, hasPtrs(h));
    return h->flags;
}

// Floats and Doubles print their value; pointer bodies as words, others as bytes.
void dpBody(oop x) {
    FILE* s = out();
    if (isSmallInteger(x)) {
        std::fprintf(s, "%ld has no data\n", static_cast<long>(smallIntegerValue(x)));
        return;
    }
    if (isImmediate(x)) {
        std::fprintf(s, "$%c has no data\n", static_cast<char>(characterValue(x)));
        return;
    }
    if (isDummy(x)) {
        std::fprintf(s, "DummyObject has no valid data.\n");
        return;
    }
    ObjectHeader* h = hdr(x);
    uint32_t n = objDataSize(h);
    const uint32_t* body = objBody(h);
    if (hasPtrs(h)) {
        for (uint32_t i = 0; i < n / 4; i++)
            std::fprintf(s, "%08x%s", body[i], (i % 8 == 7 || i + 1 == n / 4) ? "\n" : " ");
    } else if (h->cls == sysOop(floatClassOopX) && n == 4) {
        float f;
        std::memcpy(&f, body, 4);
        std::fprintf(s, "Float %e\n", static_cast<double>(f));
    } else if (h->cls == sysOop(doubleClassOopX) && n == 8) {
        double d;
        std::memcpy(&d, body, 8);
        std::fprintf(s, "Double %g\n", d);
    } else {
        printBytes(s, reinterpret_cast<const uint8_t*>(body), n);
    }
}

// Indices beyond the body answer 0 instead of reading past it.
uint32_t dpBodyAt(oop x, uint32_t i) {
    if (isImmediate(x) || isDummy(x)) return 0;
    ObjectHeader* h = hdr(x);
    if (hasPtrs(h)) return i < objDataSize(h) / 4 ? objBody(h)[i] : 0;
    return i < objDataSize(h) ? reinterpret_cast<const uint8_t*>(objBody(h))[i] : 0;
}

// Indices beyond the body store nothing, so a slip in the debugger cannot overwrite a neighbour.
void dpBodyAtPut(oop x, uint32_t i, uint32_t value) {
    if (isImmediate(x) || isDummy(x)) return;
    ObjectHeader* h = hdr(x);
    if (hasPtrs(h)) {
        if (i < objDataSize(h) / 4) objBody(h)[i] = value;
    } else if (i < objDataSize(h)) {
        reinterpret_cast<uint8_t*>(objBody(h))[i] = static_cast<uint8_t>(value);
    }
}

// Immediates have none and say so.
uint32_t dpDataPtr(oop x) {
    if (isImmediate(x)) {
        std::fprintf(out(), "Immediate objects have no data pointers.\n");
        return 0;
    }
    return hdr(x)->dataPtr;
}

// Dummies have no class.
oop dpClassOf(oop x) { return isDummy(x) ? 0 : classOf(x); }

// The checks go from the cheapest (immediates, addresses) to the class's shape and name.
void dpDescription(oop x, const char* suffix, FILE* s) {
    if (isSmallInteger(x)) {
        std::fprintf(s, "SmallInteger %ld%s", static_cast<long>(smallIntegerValue(x)), suffix);
        return;
    }
    if (isCharacter(x)) {
        uint32_t c = characterValue(x);
        std::fprintf(s, "Character %c (0%o)%s", static_cast<char>(c), c, suffix);
        return;
    }
    if (!isHeaderAddress(x)) {
        std::fprintf(s, "Bogus Oop 0x%lx%s", static_cast<unsigned long>(x), suffix);
        return;
    }
    if (inRange(x, futureStart, futureEnd) && !memScavengeInProgress) {
        std::fprintf(s, "Object 0x%lx in futureSpace...%s", static_cast<unsigned long>(x), suffix);
        return;
    }
    ObjectHeader* h = hdr(x);
    if (h->cls == 0) {
        std::fprintf(s, "%sDummyObject has no valid class.%s", suffix, suffix);
        return;
    }
    if (isHybridWord(h->cls)) {
        std::fprintf(s, "Hybrid%sContext%s", h->cls == hybridMethodContextClassWord ? "Method" : "Block", suffix);
        return;
    }
    if (isMetaclassShaped(x) || isMetaclassShaped(h->cls)) {
        describeClass(x, suffix, s);
        return;
    }
    const char* bytes;
    uint32_t length;
    oop name = 0;
    if (looksLikeClass(h->cls) && nameBytes(h->cls, &bytes, &length)) {
        std::fprintf(s, "a %.*s%s", static_cast<int>(length), bytes, suffix);
        return;
    }
    fieldOf(h->cls, classNameIndex, &name);
    std::fprintf(s, "bad class 0x%lx or class name oop 0x%lx!%s", static_cast<unsigned long>(h->cls),
                 static_cast<unsigned long>(name), suffix);
}

// The description on a line of its own.
void dpDescribe(oop x) { dpDescription(x, "\n", out()); }

uint32_t dpByteSize(oop x) { return isImmediate(x) ? 0 : objDataSize(hdr(x)); }

// The flag readers answer 0 for anything without a real header.
static uint32_t flagOf(oop x, uint32_t bit) {
    if (isImmediate(x) || isDummy(x)) return 0;
    return (hdr(x)->flags & bit) != 0;
}
uint32_t dpHasPtrs(oop x) { return flagOf(x, hasPtrsBit); }
uint32_t dpIsInOldRt(oop x) { return flagOf(x, isInOldRtBit); }
uint32_t dpIsMarked(oop x) { return flagOf(x, isMarkedBit); }
uint32_t dpIsForwarded(oop x) { return isImmediate(x) || isDummy(x) ? 0 : isForwarded(hdr(x)); }
uint32_t dpInRt(oop x) { return flagOf(x, inRtBit); }
uint32_t dpHash(oop x) { return isImmediate(x) || isDummy(x) ? 0 : hdr(x)->flags & hashMask; }

// Only byte bodies are printed as a selector's text.
void dpSelector(oop x) {
    FILE* s = out();
    if (isImmediate(x)) std::fprintf(s, "\nImmediate objects have no selector name.\n");
    else if (isDummy(x)) std::fprintf(s, "\nDummyObject has no selector name.\n");
    else if (hasPtrs(hdr(x))) std::fprintf(s, "\n0x%lx is not a Symbol.\n", static_cast<unsigned long>(x));
    else std::fprintf(s, "\n%.*s\n", static_cast<int>(objDataSize(hdr(x))), reinterpret_cast<const char*>(objBody(hdr(x))));
}

// The name of the space whose bodies may hold an address, or 0.
static const char* bodySpaceName(uint32_t a) {
    if (isInFixedSpace(a)) return "fixed";
    if (inRange(a, largeSpaceBase, largeSpaceBase + 4 * largeSpaceWords)) return "large";
    if (const char* n = newAreaName(a)) return n;
    if (inRange(a, newSpaceStart, newSpaceLimit)) return "BOGUS new";
    SpaceRecord* r = spaceRecordOfAddress(a);
    if (!r) return nullptr;
    return r == &permSpace ? "perm" : "old";
}

// Addresses outside the heap are placed among the glue, the code and the stack zone.
void dpSpaces(oop x) {
    FILE* s = out();
    std::fprintf(s, "object 0x%x ", x);
    if (isImmediate(x)) {
        std::fprintf(s, "is immediate\n");
        return;
    }
    if (x & 3) {
        std::fprintf(s, "has invalid alignment, \n");
        return;
    }
    const char* space = newAreaName(x);
    SpaceRecord* record = nullptr;
    if (!space) {
        SpaceRecord* any = spaceRecordOfAddress(x);
        record = spaceRecordOfHeader(x);
        if (any && !record) {
            std::fprintf(s, "header in %sSpace, but not in any OT\n", any == &permSpace ? "perm" : "old");
            return;
        }
        if (record) space = record == &permSpace ? "perm" : "old";
    }
    if (!space) {
        const char* where = isGlueAddress(x)                    ? "in glue code"
                            : inRange(x, nmZoneBase, nmZoneEnd)  ? "in ncode"
                            : inRange(x, stackZoneLow, stackZoneHigh) ? "in stack zone"
                            : x < nmZoneBase                     ? "below nzone"
                                                                 : "above nzone";
        std::fprintf(s, "header in NO Space, but is %s\n", where);
        return;
    }
    std::fprintf(s, "header in %sSpace, ", space);
    ObjectHeader* h = hdr(x);
    if (objDataSize(h) == 0) {
        std::fprintf(s, "object has no data (zero sized)\n");
    } else if (const char* body = bodySpaceName(h->dataPtr & ~3u)) {
        std::fprintf(s, "data 0x%lx in %sSpace\n", static_cast<unsigned long>(h->dataPtr), body);
    } else {
        std::fprintf(s, "can't determine data ptr's space\n");
    }
    if (newAreaName(x)) return;
    if (h->flags & inRtBit) std::fprintf(s, "inRt,");
    if (rtIndexOf(x)) std::fprintf(s, "actuallyInRt,");
    if (h->flags & isInOldRtBit) std::fprintf(s, "inOldRt,");
    if (oldRtIncludes(x)) std::fprintf(s, "reallyInOldRt,");
    if (isEphemeronObject(h)) std::fprintf(s, "isEphemeron");
    std::fprintf(s, "\n");
}

// The matches are counted first, then listed from a buffer of that size.
void dpReferences(oop x) {
    FILE* s = out();
    uint32_t none;
    int32_t count = enumerateAllObjects(x, instanceOrReferrer, &none, &none);
    uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
    uint32_t* found = static_cast<uint32_t*>(std::malloc(4 * (n ? n : 1)));
    if (!found) {
        std::fprintf(s, "no room to list %u objects\n", n);
        return;
    }
    int32_t listed = enumerateAllObjects(x, instanceOrReferrer, found, found + n);
    if (listed < 0) listed = static_cast<int32_t>(n);
    int insts = 0, refs = 0;
    for (int32_t i = 0; i < listed; i++) {
        bool instance = hdr(found[i])->cls == x;
        instance ? insts++ : refs++;
        std::fprintf(s, "0x%07lx%s%s", static_cast<unsigned long>(found[i]), instance ? "*" : "",
                     (i % 8 == 7 || i + 1 == listed) ? "\n" : " ");
    }
    std::fprintf(s, "(insts: %d, refs: %d)\n", insts, refs);
    std::free(found);
}

// The name is built into a buffer as classNameOf would write it for an instance.
int classNamed(oop cls, const char* name) {
    char buffer[256];
    uint32_t used = 0;
    buffer[0] = 0;
    if (!nameOfClass(cls, buffer, sizeof buffer, &used)) return 0;
    return std::strcmp(buffer, name) == 0;
}

void dpIsNamed(oop cls, const char* name) {
    if (classNamed(cls, name)) std::fprintf(out(), "0x%07lx is named %s\n", static_cast<unsigned long>(cls), name);
}

// Immediates and dummies have fixed names; other oops take their class's.
char* classNameOf(oop x, char* buffer, uint32_t size) {
    if (size == 0) return buffer;
    uint32_t used = 0;
    buffer[0] = 0;
    const char* fixed = isSmallInteger(x) ? "SmallInteger" : isCharacter(x) ? "Character" : isDummy(x) ? "dummyObj" : nullptr;
    if (fixed) append(buffer, size, &used, fixed, static_cast<uint32_t>(std::strlen(fixed)));
    else if (!isHeaderAddress(x) || !nameOfClass(hdr(x)->cls, buffer, size, &used)) append(buffer, size, &used, "???", 3);
    return buffer;
}

// The argument is the address of the class name as a C string.
int printIfClassNamed(oop name, ObjectHeader* h) {
    if (h->cls != 0 && classNamed(h->cls, reinterpret_cast<const char*>(static_cast<uintptr_t>(name))))
        std::printf("0x%07lx\n", static_cast<unsigned long>(oopOf(h)));
    return 0;
}

// Nothing is read before the oop's alignment and addresses are known to be sound.
int looksLikeClass(oop x) {
    if ((x & 3) != 0 || thisClassIndex < 0 || !isHeaderAddress(x)) return 0;
    ObjectHeader* h = hdr(x);
    if (!isHeaderAddress(h->cls) || !hasPtrs(h) || objDataSize(h) < 12) return 0;
    if (isMetaclassShaped(x)) return 1;
    oop back;
    return objDataSize(hdr(h->cls)) == metaclassBodyBytes && fieldOf(h->cls, thisClassIndex, &back) && back == x;
}

// The debugger's table: both entries of a pair name the same printer.
const void* debugPrinterTable[debugPrinterCount] = {
    reinterpret_cast<const void*>(dpHeader),      reinterpret_cast<const void*>(dpHeader),
    reinterpret_cast<const void*>(dpBody),        reinterpret_cast<const void*>(dpBody),
    reinterpret_cast<const void*>(dpBodyAt),      reinterpret_cast<const void*>(dpBodyAtPut),
    reinterpret_cast<const void*>(dpDataPtr),     reinterpret_cast<const void*>(dpClassOf),
    reinterpret_cast<const void*>(dpDescribe),    reinterpret_cast<const void*>(dpDescribe),
    reinterpret_cast<const void*>(dpByteSize),    reinterpret_cast<const void*>(dpHasPtrs),
    reinterpret_cast<const void*>(dpIsInOldRt),   reinterpret_cast<const void*>(dpIsMarked),
    reinterpret_cast<const void*>(dpIsForwarded), reinterpret_cast<const void*>(dpInRt),
    reinterpret_cast<const void*>(dpHash),        reinterpret_cast<const void*>(dpSelector),
    reinterpret_cast<const void*>(dpSelector),    reinterpret_cast<const void*>(dpSpaces),
    reinterpret_cast<const void*>(dpSpaces),      reinterpret_cast<const void*>(dpReferences),
    reinterpret_cast<const void*>(dpReferences),  reinterpret_cast<const void*>(classNamed),
    reinterpret_cast<const void*>(dpIsNamed),     reinterpret_cast<const void*>(classNameOf),
    reinterpret_cast<const void*>(printIfClassNamed), reinterpret_cast<const void*>(looksLikeClass),
};
