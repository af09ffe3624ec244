// The shared body of the up and oe interfaces: the validity rule, the class tests and every operation, each answering a status.
#include "prim/prCInterface.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include "stack/stZone.h"
#include "tran/tLookup.h"

// ---------------------------------------------------------------------------------------------
// Validity and class tests
// ---------------------------------------------------------------------------------------------

bool ciValidOop(oop x) {
    if (x & immediateBit) return true;
    if (x & tagMask) return false;
    if (x < newSpaceStart) return false;
    return x < stackZoneLow || x >= stackZoneHigh;
}

// The validity rule when the caller asks for it.
static bool refused(oop x, bool check) { return check && !ciValidOop(x); }

// True for an object of the registry class in slot, or of a class sharing its primitives.
static bool isClassLike(oop x, uint32_t slot, int withStore) {
    if (!isObjectRef(x) || x == 0) return false;
    oop cls = classOf(x);
    oop target = sysOop(slot);
    return cls == target || primitiveEquivalentClass(cls, withStore) == target;
}

// Objects with and without pointer bodies.
static bool isPointerObject(oop x) { return isObjectRef(x) && x != 0 && hasPtrs(hdr(x)); }
static bool isBytesObject(oop x) { return isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)); }

// A bytes object of exactly the class in slot whose body holds at least bytes bytes.
static bool isExactNumber(oop x, uint32_t slot, uint32_t bytes) {
    return isBytesObject(x) && hdr(x)->cls == sysOop(slot) && objDataSize(hdr(x)) >= bytes;
}
static bool isExactFloat(oop x) { return isExactNumber(x, floatClassOopX, 4); }
static bool isExactDouble(oop x) { return sysOop(doubleClassOopX) != nilOop() && isExactNumber(x, doubleClassOopX, 8); }

// Float or a subclass (the 4-byte body read as a float).
static bool isKindOfFloat(oop x) {
    return isBytesObject(x) && objDataSize(hdr(x)) >= 4 && isKindOf(x, sysOop(floatClassOopX));
}
// Double or a subclass; nothing while the registry has no Double class.
static bool isKindOfDouble(oop x) {
    oop cls = sysOop(doubleClassOopX);
    return cls != nilOop() && isBytesObject(x) && objDataSize(hdr(x)) >= 8 && isKindOf(x, cls);
}

// Named fields of an object's class; 0 for immediates.
static uint32_t namedCount(oop x) {
    if (!isObjectRef(x)) return 0;
    return classNamedCount(classOf(x));
}

// Indexed elements: a bytes object's bytes, a pointer object's body words after its named fields.
static uint32_t indexedCount(oop x) {
    ObjectHeader* h = hdr(x);
    uint32_t size = objDataSize(h);
    if (!hasPtrs(h)) return size;
    uint32_t words = size / 4, named = namedCount(x);
    return words > named ? words - named : 0;
}

// The body words of a pointer object, starting at its first indexed element.
static uint32_t* indexedBody(oop x) { return objBody(hdr(x)) + namedCount(x); }

// The float and double held in a number's body.
static float floatBody(oop x) {
    float f;
    std::memcpy(&f, objBody(hdr(x)), sizeof f);
    return f;
}
static double doubleBody(oop x) {
    double d;
    std::memcpy(&d, objBody(hdr(x)), sizeof d);
    return d;
}

bool ciIsSemaphore(oop x) {
    return ciValidOop(x) && isObjectRef(x) && isKindOf(x, sysOop(semaphoreClassOopX));
}

// ---------------------------------------------------------------------------------------------
// The store check
// ---------------------------------------------------------------------------------------------

// As the engine's own store check, but a table that cannot take the target makes a status.
int ciCheckStore(ObjectHeader* target, oop value) {
    uint32_t t = oopOf(target);
    if (t < newSpaceLimit || isImmediate(value)) return ciOk;
    if (value < newSpaceLimit) {
        if (!(target->flags & inRtBit) && !rememberInRt(target)) return ciRemember;
        return ciOk;
    }
    if (memIncMarking && (target->flags & isMarkedBit) && !(hdr(value)->flags & isMarkedBit)) incMarkObject(hdr(value));
    if (value >= oldSpaceStart && t < oldSpaceStart && !(target->flags & isInOldRtBit) && !rememberInOldRt(target))
        return ciRemember;
    return ciOk;
}

// The check, then the store of value into body word index; nothing is stored when the check fails.
static int storeChecked(ObjectHeader* target, uint32_t index, oop value) {
    int status = ciCheckStore(target, value);
    if (status == ciOk) objBody(target)[index] = value;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------

int ciOopToBool(oop x, bool check, int* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (x == trueOop()) *out = 1;
    else if (x == falseOop()) *out = 0;
    else return ciWrongClass;
    return ciOk;
}

int ciOopToInt(oop x, bool check, int32_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isSmallInteger(x)) return ciWrongClass;
    *out = smallIntegerValue(x);
    return ciOk;
}

int ciOopToChar(oop x, bool check, int32_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isCharacter(x)) return ciWrongClass;
    *out = static_cast<int32_t>(x) >> 2;
    return ciOk;
}

int ciOopToFloat(oop x, bool check, float* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isKindOfFloat(x)) return ciWrongClass;
    *out = floatBody(x);
    return ciOk;
}

int ciOopToDouble(oop x, bool check, double* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isKindOfDouble(x)) return ciWrongClass;
    *out = doubleBody(x);
    return ciOk;
}

int ciIntToOop(int32_t value, oop* out) {
    if (!fitsSmallInteger(value)) return ciRange;
    *out = makeSmallInteger(value);
    return ciOk;
}

oop ciCharToOop(char c) { return static_cast<oop>(static_cast<int32_t>(static_cast<int8_t>(c)) * 4 + 1); }

// Eden first, then the general allocator.
static ObjectHeader* allocate(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flags, fill)) return h;
    return allocObject(cls, bytes, flags, fill);
}

// An immutable number whose body is the given bytes.
static int newNumber(oop cls, const void* bytes, uint32_t size, oop* out) {
    ObjectHeader* h = allocate(cls, size, flagsImmutable, fillNone);
    if (!h) return ciNoMemory;
    std::memcpy(objBody(h), bytes, size);
    *out = oopOf(h);
    return ciOk;
}

int ciFloatToOop(float value, oop* out) { return newNumber(sysOop(floatClassOopX), &value, 4, out); }

// A Double needs the registry's Double class; without one there is nothing to make.
int ciDoubleToOop(double value, oop* out) {
    oop cls = sysOop(doubleClassOopX);
    if (cls == nilOop()) return ciWrongClass;
    return newNumber(cls, &value, 8, out);
}

// ---------------------------------------------------------------------------------------------
// New objects
// ---------------------------------------------------------------------------------------------

int ciNewBytes(uint32_t classSlot, uint8_t fill, int32_t size, oop* out) {
    if (size < 0) return ciRange;
    if (size > ciMaxElements) return ciNoMemory;
    ObjectHeader* h = allocate(sysOop(classSlot), static_cast<uint32_t>(size), flagsBytes, fill * 0x01010101u);
    if (!h) return ciNoMemory;
    *out = oopOf(h);
    return ciOk;
}

// Every element holds the same fill, so one check of the new Array with it covers them all.
int ciNewArray(oop fill, int32_t size, bool check, oop* out) {
    if (refused(fill, check)) return ciInvalidOop;
    if (size < 0) return ciRange;
    if (size > ciMaxElements) return ciNoMemory;
    ObjectHeader* h = allocate(sysOop(arrayClassOopX), 4 * static_cast<uint32_t>(size), flagsPointers, fill);
    if (!h) return ciNoMemory;
    if (size > 0 && ciCheckStore(h, fill) != ciOk) return ciRemember;
    *out = oopOf(h);
    return ciOk;
}

int ciInstantiate(oop cls, bool check, oop* out) {
    if (refused(cls, check)) return ciInvalidOop;
    if (classInstanceKind(cls) != 1) return ciWrongClass;
    ObjectHeader* h = instantiateClass(cls);
    if (!h) return ciNoMemory;
    *out = oopOf(h);
    return ciOk;
}

int ciInstantiateIndexed(oop cls, int32_t n, bool check, oop* out) {
    if (refused(cls, check)) return ciInvalidOop;
    if (classInstanceKind(cls) != 2) return ciWrongClass;
    if (n < 0) return ciRange;
    ObjectHeader* h = instantiateClassWithSize(cls, n);
    if (!h) return ciNoMemory;
    *out = oopOf(h);
    return ciOk;
}

int ciClassKind(oop x, bool check, int32_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    *out = static_cast<int32_t>(classInstanceKind(x));
    return ciOk;
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

// The object test of a copy kind (withStore 1 for copies in).
static bool copyClassOk(CiCopyKind kind, oop object, int withStore) {
    switch (kind) {
    case ciCopyString: return isClassLike(object, stringClassOopX, withStore) && !hasPtrs(hdr(object));
    case ciCopyBytes: return isBytesObject(object);
    case ciCopyInts:
    case ciCopyFloats: return isClassLike(object, arrayClassOopX, withStore) && hasPtrs(hdr(object));
    }
    return false;
}

// The validity, class and bounds checks shared by both directions; on ciOk *from is the first
// element's 0-based position and *count the elements to move (0 for an empty body).
static int copyBounds(CiCopyKind kind, oop object, int32_t maximum, int32_t start, bool check, int withStore,
                      uint32_t* from, int32_t* count) {
    if (refused(object, check)) return ciInvalidOop;
    if (!copyClassOk(kind, object, withStore)) return ciWrongClass;
    bool bytes = kind == ciCopyString || kind == ciCopyBytes;
    *from = 0;
    *count = 0;
    if (objDataSize(hdr(object)) < (bytes ? 1u : 4u)) return ciOk;
    uint32_t size = indexedCount(object);
    if (start < 1) return ciRange;
    uint32_t first = static_cast<uint32_t>(start) - 1;
    if (bytes ? first >= size : first > size) return ciRange;
    if (maximum < 0) return ciRange;
    uint32_t available = size - first;
    *from = first;
    *count = static_cast<int32_t>(available < static_cast<uint32_t>(maximum) ? available : static_cast<uint32_t>(maximum));
    return ciOk;
}

int ciCopyOut(CiCopyKind kind, oop object, void* buffer, int32_t maximum, int32_t start, bool check, int32_t* count) {
    uint32_t from;
    int32_t n;
    *count = 0;
    int status = copyBounds(kind, object, maximum, start, check, 0, &from, &n);
    if (status != ciOk || n == 0) return status;
    if (kind == ciCopyString || kind == ciCopyBytes) {
        std::memcpy(buffer, reinterpret_cast<const uint8_t*>(objBody(hdr(object))) + from, static_cast<uint32_t>(n));
        *count = n;
        return ciOk;
    }
    const uint32_t* elements = indexedBody(object) + from;
    for (int32_t k = 0; k < n; k++) {
        oop e = elements[k];
        if (kind == ciCopyInts) {
            if (!isSmallInteger(e)) return ciWrongClass;
            static_cast<int32_t*>(buffer)[k] = smallIntegerValue(e);
        } else {
            if (!isKindOfFloat(e)) return ciWrongClass;
            static_cast<float*>(buffer)[k] = floatBody(e);
        }
        *count = k + 1;
    }
    return ciOk;
}

// Floats are made one by one; no allocation collects, so the Array stays where it is meanwhile.
int ciCopyIn(CiCopyKind kind, oop object, const void* buffer, int32_t maximum, int32_t start, bool check,
             int32_t* count) {
    uint32_t from;
    int32_t n;
    *count = 0;
    int status = copyBounds(kind, object, maximum, start, check, 1, &from, &n);
    if (status != ciOk || n == 0) return status;
    if (kind == ciCopyString || kind == ciCopyBytes) {
        std::memcpy(reinterpret_cast<uint8_t*>(objBody(hdr(object))) + from, buffer, static_cast<uint32_t>(n));
        *count = n;
        return ciOk;
    }
    ObjectHeader* h = hdr(object);
    uint32_t base = namedCount(object) + from;
    for (int32_t k = 0; k < n; k++) {
        oop value;
        int s = kind == ciCopyInts ? ciIntToOop(static_cast<const int32_t*>(buffer)[k], &value)
                                   : ciFloatToOop(static_cast<const float*>(buffer)[k], &value);
        if (s == ciOk) s = storeChecked(h, base + static_cast<uint32_t>(k), value);
        if (s != ciOk) return s;
        *count = k + 1;
    }
    return ciOk;
}

// ---------------------------------------------------------------------------------------------
// Sizes and elements
// ---------------------------------------------------------------------------------------------

int ciNamedSize(oop x, bool check, int32_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    *out = static_cast<int32_t>(namedCount(x));
    return ciOk;
}

int ciIndexedSize(oop x, bool check, int32_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isObjectRef(x) || x == 0) return ciWrongClass;
    *out = static_cast<int32_t>(indexedCount(x));
    return ciOk;
}

// The index checks: below 1 is out of range, beyond the count is past the end.
static int indexStatus(int32_t i, uint32_t count) {
    if (i < 1) return ciRange;
    if (static_cast<uint32_t>(i) > count) return ciIndex;
    return ciOk;
}

// Named fields that lie inside the body (a class never claims more, but the body decides).
static uint32_t namedFieldsOf(oop x) {
    uint32_t named = namedCount(x), words = objDataSize(hdr(x)) / 4;
    return named < words ? named : words;
}

int ciAt(oop x, int32_t i, bool check, oop* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isPointerObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, indexedCount(x))) return s;
    *out = indexedBody(x)[i - 1];
    return ciOk;
}

int ciInstVarAt(oop x, int32_t i, bool check, oop* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isPointerObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, namedFieldsOf(x))) return s;
    *out = objBody(hdr(x))[i - 1];
    return ciOk;
}

int ciByteAt(oop x, int32_t i, bool check, uint8_t* out) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isBytesObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, objDataSize(hdr(x)))) return s;
    *out = reinterpret_cast<const uint8_t*>(objBody(hdr(x)))[i - 1];
    return ciOk;
}

// Element i of an Array (withStore 0), before its own test.
static int arrayElement(oop array, int32_t i, bool check, oop* out) {
    if (refused(array, check)) return ciInvalidOop;
    if (!isClassLike(array, arrayClassOopX, 0) || !hasPtrs(hdr(array))) return ciWrongClass;
    if (int s = indexStatus(i, indexedCount(array))) return s;
    *out = indexedBody(array)[i - 1];
    return ciOk;
}

int ciIntAt(oop array, int32_t i, bool check, int32_t* out) {
    oop e;
    if (int s = arrayElement(array, i, check, &e)) return s;
    if (!isSmallInteger(e)) return ciWrongClass;
    *out = smallIntegerValue(e);
    return ciOk;
}

int ciFloatAt(oop array, int32_t i, bool check, float* out) {
    oop e;
    if (int s = arrayElement(array, i, check, &e)) return s;
    if (!isExactFloat(e)) return ciWrongClass;
    *out = floatBody(e);
    return ciOk;
}

int ciDoubleAt(oop array, int32_t i, bool check, double* out) {
    oop e;
    if (int s = arrayElement(array, i, check, &e)) return s;
    if (!isExactDouble(e)) return ciWrongClass;
    *out = doubleBody(e);
    return ciOk;
}

int ciAtPut(oop x, int32_t i, oop value, bool check) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isPointerObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, indexedCount(x))) return s;
    if (refused(value, check)) return ciInvalidOop;
    return storeChecked(hdr(x), namedCount(x) + static_cast<uint32_t>(i) - 1, value);
}

int ciInstVarAtPut(oop x, int32_t i, oop value, bool check) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isPointerObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, namedFieldsOf(x))) return s;
    if (refused(value, check)) return ciInvalidOop;
    return storeChecked(hdr(x), static_cast<uint32_t>(i) - 1, value);
}

int ciByteAtPut(oop x, int32_t i, uint8_t byte, bool check) {
    if (refused(x, check)) return ciInvalidOop;
    if (!isBytesObject(x)) return ciWrongClass;
    if (int s = indexStatus(i, objDataSize(hdr(x)))) return s;
    reinterpret_cast<uint8_t*>(objBody(hdr(x)))[i - 1] = byte;
    return ciOk;
}

// The Array checks of the element stores (withStore 1).
static int arrayStoreTarget(oop array, int32_t i, bool check) {
    if (refused(array, check)) return ciInvalidOop;
    if (!isClassLike(array, arrayClassOopX, 1) || !hasPtrs(hdr(array))) return ciWrongClass;
    return indexStatus(i, indexedCount(array));
}

int ciIntAtPut(oop array, int32_t i, int32_t value, bool check, oop* stored) {
    if (int s = arrayStoreTarget(array, i, check)) return s;
    oop v;
    if (int s = ciIntToOop(value, &v)) return s;
    indexedBody(array)[i - 1] = v;
    *stored = v;
    return ciOk;
}

int ciFloatAtPut(oop array, int32_t i, float value, bool check, oop* stored) {
    if (int s = arrayStoreTarget(array, i, check)) return s;
    oop v;
    if (int s = ciFloatToOop(value, &v)) return s;
    if (int s = storeChecked(hdr(array), namedCount(array) + static_cast<uint32_t>(i) - 1, v)) return s;
    *stored = v;
    return ciOk;
}

// ---------------------------------------------------------------------------------------------
// Tests, classes and the registry
// ---------------------------------------------------------------------------------------------

// Every indexed element of an Array passes the element test (an empty Array passes).
static bool everyElement(oop x, bool (*test)(oop)) {
    if (!isClassLike(x, arrayClassOopX, 1) || !hasPtrs(hdr(x))) return false;
    const uint32_t* elements = indexedBody(x);
    for (uint32_t k = 0, n = indexedCount(x); k < n; k++)
        if (!test(elements[k])) return false;
    return true;
}

int ciTestOop(CiTest test, oop x, bool check, int* out) {
    if (refused(x, check)) return ciInvalidOop;
    bool answer = false;
    switch (test) {
    case ciTestString: answer = isClassLike(x, stringClassOopX, 1); break;
    case ciTestByteArray: answer = isClassLike(x, byteArrayClassOopX, 1); break;
    case ciTestIntArray: answer = everyElement(x, isSmallInteger); break;
    case ciTestFloatArray: answer = everyElement(x, isExactFloat); break;
    case ciTestBoolean: answer = x == trueOop() || x == falseOop(); break;
    case ciTestFloat: answer = isExactFloat(x); break;
    case ciTestDouble: answer = isExactDouble(x); break;
    case ciTestBytes: answer = isBytesObject(x); break;
    }
    *out = answer ? 1 : 0;
    return ciOk;
}

int ciIsKindOf(oop x, oop cls, bool check, int* out) {
    if (refused(x, check) || refused(cls, check)) return ciInvalidOop;
    *out = classOf(x) == cls || isKindOf(x, cls) ? 1 : 0;
    return ciOk;
}

int ciClassOf(oop x, bool check, oop* out) {
    if (refused(x, check)) return ciInvalidOop;
    *out = classOf(x);
    return ciOk;
}

int ciSysOopAt(int32_t index, oop* out) {
    if (index < 0 || index > sysOopHighestIndex()) return ciRange;
    *out = sysOop(static_cast<uint32_t>(index));
    return ciOk;
}

int ciSysOopAtPut(int32_t index, oop value, bool check) {
    if (index < 0 || index > sysOopHighestIndex()) return ciRange;
    if (refused(value, check)) return ciInvalidOop;
    sysOopAtPut(value, static_cast<uint32_t>(index));
    return ciOk;
}
