// Indexed-access primitives: elements, named fields, bytes, two-byte units, streams, searches,
// replacements, paged tables and numbers at byte offsets, and their registrar.
#include "mman/mmSubscript.h"

#include <cstring>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include "prim/prFloat.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

// Failure codes of these primitives.
constexpr int32_t failInvalid = 0, failNoRoom = 1, failBadArgument = 3, failBadField = 4, failBadReceiver = 5,
                  failRange = 6, failImmutable = 23;
// Bytes of a page of a paged 16-bit table, and the entries it holds.
constexpr uint32_t pageBytes = 512, pageEntries = 256;
// Bytes of a translation map of the mapped byte replacement.
constexpr uint32_t mapBytes = 512;
// Stream fields: collection, position, read limit, write limit.
constexpr uint32_t streamCollectionX = 0, streamPositionX = 1, streamReadLimitX = 2, streamWriteLimitX = 3;
// Longest two-byte string that a Symbol search narrows to bytes.
constexpr uint32_t narrowableSymbolChars = 128;

// true or false from the registry.
inline oop boolean(bool b) { return b ? trueOop() : falseOop(); }
// True for a reference to a real object (not an immediate, not 0).
inline bool isHeapObject(oop x) { return isObjectRef(x) && x != 0; }
// True when the object's immutable bit is set.
inline bool isImmutable(const ObjectHeader* h) { return (h->flags & isImmutableBit) != 0; }
// The body as bytes.
inline uint8_t* bytesOf(const ObjectHeader* h) { return reinterpret_cast<uint8_t*>(objBody(h)); }
// Named fields of a pointer object, through its class (a hybrid context's tagged class word resolved);
// never more than the body holds. Byte objects have none.
uint32_t namedFieldsOf(oop x) {
    ObjectHeader* h = hdr(x);
    if (!hasPtrs(h)) return 0;
    uint32_t named = classNamedCount(classOf(x)), words = objDataSize(h) / 4;
    return named < words ? named : words;
}
// Indexed elements of a pointer object (body words beyond the named fields).
uint32_t elementCountOf(oop x) { return objDataSize(hdr(x)) / 4 - namedFieldsOf(x); }
// True when the SmallInteger i lies in 1..count.
inline bool inRange(oop i, uint32_t count) {
    int32_t v = smallIntegerValue(i);
    return v >= 1 && static_cast<uint32_t>(v) <= count;
}
// The 0-based position a SmallInteger index in range stands for.
inline uint32_t zeroBased(oop i) { return static_cast<uint32_t>(smallIntegerValue(i) - 1); }
// True for a byte object of exactly the given size (any class).
inline bool isBytesOfSize(oop x, uint32_t bytes) {
    return isHeapObject(x) && !hasPtrs(hdr(x)) && objDataSize(hdr(x)) == bytes;
}
// True for an object of the class in registry slot k (a nil slot never matches).
inline bool isInstanceOfSlot(oop x, uint32_t k) { return isHeapObject(x) && hdr(x)->cls == sysOop(k) && sysOop(k) != nilOop(); }
// A new byte object, by the inline eden bump first; 0 without room.
ObjectHeader* newBytesObject(oop cls, uint32_t bytes, uint32_t flags) {
    ObjectHeader* h = allocInEdenInline(cls, bytes, flags, 0);
    return h ? h : allocObject(cls, bytes, flags, 0);
}
// True when a SmallInteger lies in lo..hi.
inline bool isSmallIn(oop x, int32_t lo, int32_t hi) {
    return isSmallInteger(x) && smallIntegerValue(x) >= lo && smallIntegerValue(x) <= hi;
}
// True when a Character's code lies in 0..hi.
inline bool isCharUpTo(oop x, uint32_t hi) { return isCharacter(x) && characterValue(x) <= hi; }

// ---------------------------------------------------------------------------------------------
// Elements and named fields
// ---------------------------------------------------------------------------------------------

// Element i of any indexable object: an oop of a pointer object, a byte as a SmallInteger otherwise.
PrimResult elementAt(oop x, oop index) {
    if (!isHeapObject(x)) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(x);
    if (hasPtrs(h)) {
        if (!inRange(index, elementCountOf(x))) return primFail(failRange);
        return primAnswer(objBody(h)[namedFieldsOf(x) + zeroBased(index)]);
    }
    if (!inRange(index, objDataSize(h))) return primFail(failRange);
    return primAnswer(makeSmallInteger(bytesOf(h)[zeroBased(index)]));
}

// Stores element i: range, then immutability, then the store check for an oop; range, value, then
// immutability for a byte.
PrimResult elementAtPut(oop x, oop index, oop value) {
    if (!isHeapObject(x)) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(x);
    if (hasPtrs(h)) {
        if (!inRange(index, elementCountOf(x))) return primFail(failRange);
        if (isImmutable(h)) return primFail(failImmutable);
        storeOop(h, namedFieldsOf(x) + zeroBased(index), value);
        return primAnswer(value);
    }
    if (!inRange(index, objDataSize(h))) return primFail(failRange);
    if (!isSmallIn(value, 0, 255)) return primFail(failBadArgument);
    if (isImmutable(h)) return primFail(failImmutable);
    bytesOf(h)[zeroBased(index)] = static_cast<uint8_t>(smallIntegerValue(value));
    return primAnswer(value);
}

// The element count; an empty pointer object answers 0 only when its class is indexable.
PrimResult sizeOf(oop x) {
    if (!isHeapObject(x)) return primFail(failBadReceiver);
    ObjectHeader* h = hdr(x);
    if (!hasPtrs(h)) return primAnswer(makeSmallInteger(static_cast<int32_t>(objDataSize(h))));
    uint32_t n = elementCountOf(x);
    if (n == 0 && !(classFormat(classOf(x)) & formatIndexable)) return primFail(failBadReceiver);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(n)));
}

// Named field i; a hybrid context's field comes from its frame while the frame stands.
PrimResult fieldAt(oop x, oop index) {
    if (!isHeapObject(x)) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    if (!inRange(index, namedFieldsOf(x))) return primFail(failRange);
    if (isHybridContext(x)) return primAnswer(fetchContextInstVar(x, 4 * zeroBased(index)));
    return primAnswer(objBody(hdr(x))[zeroBased(index)]);
}

// Stores named field i; a hybrid context's field is written through the context code (which may
// rearrange the stack, so the value is delivered as the result first).
PrimResult fieldAtPut(oop x, oop index, oop value) {
    if (!isHeapObject(x)) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    if (!inRange(index, namedFieldsOf(x))) return primFail(failRange);
    ObjectHeader* h = hdr(x);
    if (isImmutable(h)) return primFail(failImmutable);
    if (isHybridContext(x)) {
        if (isLiveHybridContext(x)) primReturnValue(value);
        storeContextInstVar(x, value, zeroBased(index));
    } else {
        storeOop(h, zeroBased(index), value);
    }
    return primAnswer(value);
}

// ---------------------------------------------------------------------------------------------
// Bytes and two-byte units
// ---------------------------------------------------------------------------------------------

// How a byte or two-byte primitive reads and writes its units.
enum class Unit { byteInteger, byteCharacter, byte7Character, twoByteInteger, twoByteCharacter };

// Bytes per unit.
inline uint32_t unitBytes(Unit u) { return u == Unit::twoByteInteger || u == Unit::twoByteCharacter ? 2 : 1; }

// The unit of a non-pointer object at a 0-based position.
uint32_t unitAt(const ObjectHeader* h, uint32_t k, Unit u) {
    if (unitBytes(u) == 1) return bytesOf(h)[k];
    uint16_t v;
    std::memcpy(&v, bytesOf(h) + 2 * k, 2);
    return v;
}

// Reads unit i of a byte or two-byte object; pointer receivers fail, their oops are no bytes.
PrimResult unitAtIndex(oop x, oop index, Unit u) {
    if (!isHeapObject(x) || hasPtrs(hdr(x))) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(x);
    if (!inRange(index, objDataSize(h) / unitBytes(u))) return primFail(failRange);
    uint32_t v = unitAt(h, zeroBased(index), u);
    switch (u) {
        case Unit::byteInteger:
        case Unit::twoByteInteger: return primAnswer(makeSmallInteger(static_cast<int32_t>(v)));
        case Unit::byte7Character:
            if (v >= 127) return primFail(failInvalid);
            return primAnswer(makeCharacter(v));
        default: return primAnswer(makeCharacter(v));
    }
}

// The unit a value stands for, or -1 when it is of the wrong kind or range.
int32_t unitOfValue(oop value, Unit u) {
    switch (u) {
        case Unit::byteInteger: return isSmallIn(value, 0, 255) ? smallIntegerValue(value) : -1;
        case Unit::twoByteInteger: return isSmallIn(value, 0, 65535) ? smallIntegerValue(value) : -1;
        case Unit::byteCharacter: return isCharUpTo(value, 255) ? static_cast<int32_t>(characterValue(value)) : -1;
        case Unit::byte7Character: return isCharUpTo(value, 126) ? static_cast<int32_t>(characterValue(value)) : -1;
        case Unit::twoByteCharacter: return isCharUpTo(value, 65535) ? static_cast<int32_t>(characterValue(value)) : -1;
    }
    return -1;
}

// Writes unit i: range, value, then immutability.
PrimResult unitAtIndexPut(oop x, oop index, oop value, Unit u) {
    if (!isHeapObject(x) || hasPtrs(hdr(x))) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(x);
    if (!inRange(index, objDataSize(h) / unitBytes(u))) return primFail(failRange);
    int32_t v = unitOfValue(value, u);
    if (v < 0) return primFail(failBadArgument);
    if (isImmutable(h)) return primFail(failImmutable);
    uint32_t k = zeroBased(index);
    if (unitBytes(u) == 1) {
        bytesOf(h)[k] = static_cast<uint8_t>(v);
    } else {
        uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(bytesOf(h) + 2 * k, &w, 2);
    }
    return primAnswer(value);
}

// ---------------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------------

// The stream's fields when the receiver is a pointer object with at least the given number of them.
uint32_t* streamFields(oop stream, uint32_t fields) {
    if (!isHeapObject(stream) || !hasPtrs(hdr(stream)) || isHybridContext(stream)) return nullptr;
    if (objDataSize(hdr(stream)) / 4 < fields) return nullptr;
    return objBody(hdr(stream));
}

// True for a byte String (the registry's class) holding the 0-based position.
bool isStringHolding(oop collection, int32_t position) {
    return isInstanceOfSlot(collection, stringClassOopX) && !hasPtrs(hdr(collection)) &&
           static_cast<uint32_t>(position) < objDataSize(hdr(collection));
}

// ---------------------------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------------------------

// Searches the units of a non-pointer object for a Character's code, forward from start to stop or
// backward from high to low, as the search primitives do.
PrimResult searchUnits(oop x, oop character, oop first, oop second, Unit u, bool forward) {
    if (!isHeapObject(x) || hasPtrs(hdr(x))) return primFail(failBadReceiver);
    if (!isCharacter(character)) return primFail(failBadArgument);
    uint32_t code = characterValue(character);
    if (u == Unit::byteInteger && code >= 127) return primFail(failBadArgument);
    if (u == Unit::twoByteInteger && code > 65535) return primAnswer(nilOop());
    if (!isSmallInteger(first) || !isSmallInteger(second)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(x);
    int32_t count = static_cast<int32_t>(objDataSize(h) / unitBytes(u));
    int32_t a = smallIntegerValue(first), b = smallIntegerValue(second);
    if (forward) {
        if (a < 1 || b > count) return primFail(failRange);
        for (int32_t i = a; i <= b; i++)
            if (unitAt(h, static_cast<uint32_t>(i - 1), u) == code) return primAnswer(makeSmallInteger(i));
    } else {
        if (a > count || b < 1) return primFail(failRange);
        for (int32_t i = a; i >= b; i--)
            if (unitAt(h, static_cast<uint32_t>(i - 1), u) == code) return primAnswer(makeSmallInteger(i));
    }
    return primAnswer(nilOop());
}

// ---------------------------------------------------------------------------------------------
// Byte replacement
// ---------------------------------------------------------------------------------------------

// Which source a byte replacement takes.
enum class ByteSource { sameClass, anyBytes, mapped };

// Copies c bytes of source from sourceStart into the receiver from start (1-based), through the map
// when given; backward when the source range lies below the destination in a shared body and reaches
// it. False when a map entry exceeds 255 (the bytes before it stay copied).
bool copyBytes(ObjectHeader* r, uint32_t start, ObjectHeader* s, uint32_t sourceStart, uint32_t c,
               const ObjectHeader* map) {
    uint8_t* to = bytesOf(r) + (start - 1);
    const uint8_t* from = bytesOf(s) + (sourceStart - 1);
    bool backward = r->dataPtr == s->dataPtr && sourceStart - 1 < start - 1 && sourceStart - 1 + c >= start - 1;
    if (!map) {
        std::memmove(to, from, c);
        return true;
    }
    for (uint32_t k = 0; k < c; k++) {
        uint32_t j = backward ? c - 1 - k : k;
        uint16_t entry;
        std::memcpy(&entry, bytesOf(map) + 2 * from[j], 2);
        if (entry > 255) return false;
        to[j] = static_cast<uint8_t>(entry);
    }
    return true;
}

// The byte replacements (105, 559, 558): every fault of their operands fails with code 0.
PrimResult replaceBytes(oop receiver, oop start, oop stop, oop source, oop sourceStart, ByteSource kind, oop map) {
    if (!isHeapObject(receiver) || hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    ObjectHeader* r = hdr(receiver);
    if (!isHeapObject(source)) return primFail(failInvalid);
    ObjectHeader* s = hdr(source);
    if (kind == ByteSource::sameClass ? s->cls != r->cls : hasPtrs(s)) return primFail(failInvalid);
    if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(sourceStart)) return primFail(failInvalid);
    int32_t a = smallIntegerValue(start), b = smallIntegerValue(stop), ss = smallIntegerValue(sourceStart);
    int64_t c = int64_t{b} - a + 1;
    if (a < 1 || b < 1 || ss < 1 || c < 0 || static_cast<uint32_t>(b) > objDataSize(r) ||
        ss + c - 1 > int64_t{objDataSize(s)})
        return primFail(failInvalid);
    if (c == 0) return primAnswer(receiver);
    if (isImmutable(r)) return primFail(failInvalid);
    const ObjectHeader* m = nullptr;
    if (kind == ByteSource::mapped) {
        if (!isBytesOfSize(map, mapBytes)) return primFail(failInvalid);
        m = hdr(map);
    }
    if (!copyBytes(r, static_cast<uint32_t>(a), s, static_cast<uint32_t>(ss), static_cast<uint32_t>(c), m))
        return primFail(failInvalid);
    return primAnswer(receiver);
}

// The store check of many oops copied into an old object at once: regray it while marking, and
// remember it in RT (and a PermSpace object in OldRt). A failed remembering ends the engine.
void checkStoreOfMany(ObjectHeader* h) {
    if (memIncMarking && (h->flags & isMarkedBit)) incMarkObject(h);
    if (!(h->flags & inRtBit) && !rememberInRt(h)) rememberedTableOverflow(__FILE__, __LINE__);
    if (isPermSpaceHeader(oopOf(h)) && !(h->flags & isInOldRtBit) && !rememberInOldRt(h))
        rememberedTableOverflow(__FILE__, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Paged 16-bit tables
// ---------------------------------------------------------------------------------------------

// What a paged-table index names: the page oop and the entry in it, or the failure.
struct PageSlot {
    PrimResult failure;
    oop page;
    uint32_t entry;
};

// Finds the page and entry of index i among the receiver's elements.
PageSlot pageSlotOf(oop receiver, oop index) {
    PageSlot slot{primAnswer(0), 0, 0};
    if (!isHeapObject(receiver) || !hasPtrs(hdr(receiver))) {
        slot.failure = primFail(failBadReceiver);
    } else if (!isSmallInteger(index)) {
        slot.failure = primFail(failBadArgument);
    } else if (smallIntegerValue(index) < 1 || zeroBased(index) / pageEntries >= elementCountOf(receiver)) {
        slot.failure = primFail(failRange);
    } else {
        slot.page = objBody(hdr(receiver))[namedFieldsOf(receiver) + zeroBased(index) / pageEntries];
        slot.entry = zeroBased(index) % pageEntries;
    }
    return slot;
}

// ---------------------------------------------------------------------------------------------
// Numbers at byte offsets
// ---------------------------------------------------------------------------------------------

// The number kinds of the byte-offset accessors.
enum class Numeric { unsigned16, signed16, unsigned32, signed32, float32, float64, unsigned64, signed64 };

// Bytes a number kind occupies.
inline uint32_t numericBytes(Numeric k) {
    switch (k) {
        case Numeric::unsigned16:
        case Numeric::signed16: return 2;
        case Numeric::unsigned32:
        case Numeric::signed32:
        case Numeric::float32: return 4;
        default: return 8;
    }
}

// The receiver's body at the 1-based byte index when the whole number lies inside it; else the failure.
PrimResult numericPlace(oop x, oop index, Numeric k, uint8_t** place) {
    if (!isHeapObject(x) || hasPtrs(hdr(x))) return primFail(failBadReceiver);
    if (!isSmallInteger(index)) return primFail(failBadArgument);
    int32_t i = smallIntegerValue(index);
    if (i < 1 || int64_t{i} + numericBytes(k) - 1 > int64_t{objDataSize(hdr(x))}) return primFail(failRange);
    *place = bytesOf(hdr(x)) + (i - 1);
    return primAnswer(0);
}

// True for an object of the float class in slot k holding exactly the given bytes.
inline bool isFloatObject(oop x, uint32_t k, uint32_t bytes) { return isInstanceOfSlot(x, k) && isBytesOfSize(x, bytes); }

// A new immutable Float or Double of the given bits; 0 without room.
oop newFloatObject(uint32_t k, const void* bits, uint32_t bytes) {
    ObjectHeader* h = newBytesObject(sysOop(k), bytes, flagsBytes | flagsImmutable);
    if (!h) return 0;
    std::memcpy(objBody(h), bits, bytes);
    return oopOf(h);
}

// Reads a number of the kind at the byte index.
PrimResult numericAt(oop x, oop index, Numeric k) {
    uint8_t* p = nullptr;
    PrimResult place = numericPlace(x, index, k, &p);
    if (place.failCode != primSucceeded) return place;
    oop answer = 0;
    switch (k) {
        case Numeric::unsigned16:
        case Numeric::signed16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return primAnswer(makeSmallInteger(k == Numeric::signed16 ? int32_t{static_cast<int16_t>(v)} : int32_t{v}));
        }
        case Numeric::unsigned32:
        case Numeric::signed32: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            bool negative = k == Numeric::signed32 && static_cast<int32_t>(v) < 0;
            answer = k == Numeric::signed32 ? signed64ToOop(v, negative ? 0xFFFFFFFFu : 0) : unsigned64ToOop(v, 0);
            break;
        }
        case Numeric::float32: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            if ((v & 0x7F800000u) == 0x7F800000u && !IEEEFloatingPointPrimitives) return primFail(failInvalid);
            answer = newFloatObject(floatClassOopX, &v, 4);
            break;
        }
        case Numeric::float64: {
            uint32_t v[2];
            std::memcpy(v, p, 8);
            if ((v[1] & 0x7FF00000u) == 0x7FF00000u && !IEEEFloatingPointPrimitives) return primFail(failInvalid);
            answer = newFloatObject(doubleClassOopX, v, 8);
            break;
        }
        case Numeric::unsigned64:
        case Numeric::signed64: {
            uint32_t v[2];
            std::memcpy(v, p, 8);
            answer = k == Numeric::signed64 ? signed64ToOop(v[0], v[1]) : unsigned64ToOop(v[0], v[1]);
            break;
        }
    }
    if (!answer) return primFail(failNoRoom);
    return primAnswer(answer);
}

// The magnitude of a large integer of the class in slot k with at most the given bytes; false otherwise.
bool largeMagnitude(oop x, uint32_t k, uint32_t maxBytes, bool exactly, uint64_t* magnitude) {
    if (!isInstanceOfSlot(x, k) || hasPtrs(hdr(x))) return false;
    uint32_t n = objDataSize(hdr(x));
    if (exactly ? n != maxBytes : n > maxBytes) return false;
    uint64_t v = 0;
    for (uint32_t i = n; i > 0; i--) v = (v << 8) | bytesOf(hdr(x))[i - 1];
    *magnitude = v;
    return true;
}

// The little-endian bytes a value stands for as a number of the kind; false when it is of the wrong
// kind or out of range.
bool numericBytesOf(oop value, Numeric k, uint8_t out[8]) {
    uint64_t m = 0;
    int64_t v = 0;
    switch (k) {
        case Numeric::unsigned16:
            if (!isSmallIn(value, 0, 65535)) return false;
            v = smallIntegerValue(value);
            break;
        case Numeric::signed16:
            if (!isSmallIn(value, -32768, 32767)) return false;
            v = smallIntegerValue(value);
            break;
        case Numeric::unsigned32:
            if (isSmallInteger(value) && smallIntegerValue(value) >= 0) v = smallIntegerValue(value);
            else if (largeMagnitude(value, largePositiveIntegerClassOopX, 4, true, &m)) v = static_cast<int64_t>(m);
            else return false;
            break;
        case Numeric::signed32:
            if (isSmallInteger(value)) v = smallIntegerValue(value);
            else if (largeMagnitude(value, largePositiveIntegerClassOopX, 4, true, &m) && m < (uint64_t{1} << 31))
                v = static_cast<int64_t>(m);
            else if (largeMagnitude(value, largeNegativeIntegerClassOopX, 4, true, &m) && m <= (uint64_t{1} << 31))
                v = -static_cast<int64_t>(m);
            else return false;
            break;
        case Numeric::float32: {
            uint32_t bits;
            if (isSmallInteger(value)) bits = floatFromSmall(smallIntegerValue(value));
            else if (isFloatObject(value, floatClassOopX, 4)) std::memcpy(&bits, objBody(hdr(value)), 4);
            else return false;
            std::memcpy(out, &bits, 4);
            return true;
        }
        case Numeric::float64: {
            uint64_t bits;
            uint32_t single;
            if (isSmallInteger(value)) bits = doubleFromSmall(smallIntegerValue(value));
            else if (isFloatObject(value, doubleClassOopX, 8)) std::memcpy(&bits, objBody(hdr(value)), 8);
            else if (isFloatObject(value, floatClassOopX, 4)) {
                std::memcpy(&single, objBody(hdr(value)), 4);
                bits = doubleFromFloat(single);
            } else return false;
            std::memcpy(out, &bits, 8);
            return true;
        }
        case Numeric::unsigned64:
            if (isSmallInteger(value) && smallIntegerValue(value) >= 0) v = smallIntegerValue(value);
            else if (largeMagnitude(value, largePositiveIntegerClassOopX, 8, false, &m)) v = static_cast<int64_t>(m);
            else return false;
            break;
        case Numeric::signed64:
            // A magnitude beyond the signed range would wrap to the other sign: refused.
            if (isSmallInteger(value)) v = smallIntegerValue(value);
            else if (largeMagnitude(value, largePositiveIntegerClassOopX, 8, false, &m) && m < (uint64_t{1} << 63))
                v = static_cast<int64_t>(m);
            else if (largeMagnitude(value, largeNegativeIntegerClassOopX, 8, false, &m) && m <= (uint64_t{1} << 63))
                v = static_cast<int64_t>(0 - m);
            else return false;
            break;
    }
    uint64_t u = static_cast<uint64_t>(v);
    std::memcpy(out, &u, 8);
    return true;
}

// Writes a number of the kind at the byte index: index kind, range, immutability, then the value.
PrimResult numericAtPut(oop x, oop index, oop value, Numeric k) {
    uint8_t* p = nullptr;
    PrimResult place = numericPlace(x, index, k, &p);
    if (place.failCode != primSucceeded) return place;
    if (isImmutable(hdr(x))) return primFail(failImmutable);
    uint8_t bytes[8];
    if (!numericBytesOf(value, k, bytes)) return primFail(failBadArgument);
    std::memcpy(p, bytes, numericBytes(k));
    return primAnswer(value);
}

}  // namespace

// 60: element i of the receiver.
PrimResult primAt(oop receiver, oop index) { return elementAt(receiver, index); }
// 61: stores element i of the receiver.
PrimResult primAtPut(oop receiver, oop index, oop value) { return elementAtPut(receiver, index, value); }
// 62: the receiver's element count.
PrimResult primBasicSize(oop receiver) { return sizeOf(receiver); }
// 63: byte i as a Character.
PrimResult primByteCharAt(oop receiver, oop index) { return unitAtIndex(receiver, index, Unit::byteCharacter); }
// 64: stores a Character's code as byte i.
PrimResult primByteCharAtPut(oop receiver, oop index, oop value) {
    return unitAtIndexPut(receiver, index, value, Unit::byteCharacter);
}
// 342: byte i as a 7-bit Character.
PrimResult primByte7At(oop receiver, oop index) { return unitAtIndex(receiver, index, Unit::byte7Character); }
// 343: stores a 7-bit Character's code as byte i.
PrimResult primByte7AtPut(oop receiver, oop index, oop value) {
    return unitAtIndexPut(receiver, index, value, Unit::byte7Character);
}
// 420: byte i as a SmallInteger.
PrimResult primByteAt(oop receiver, oop index) { return unitAtIndex(receiver, index, Unit::byteInteger); }
// 421: stores a SmallInteger as byte i.
PrimResult primByteAtPut(oop receiver, oop index, oop value) {
    return unitAtIndexPut(receiver, index, value, Unit::byteInteger);
}
// 412: 16-bit unit i as a Character.
PrimResult primTwoByteCharAt(oop receiver, oop index) { return unitAtIndex(receiver, index, Unit::twoByteCharacter); }
// 413: stores a Character's code as 16-bit unit i.
PrimResult primTwoByteCharAtPut(oop receiver, oop index, oop value) {
    return unitAtIndexPut(receiver, index, value, Unit::twoByteCharacter);
}
// 423: 16-bit unit i as a SmallInteger.
PrimResult primTwoByteAt(oop receiver, oop index) { return unitAtIndex(receiver, index, Unit::twoByteInteger); }
// 424: stores a SmallInteger as 16-bit unit i.
PrimResult primTwoByteAtPut(oop receiver, oop index, oop value) {
    return unitAtIndexPut(receiver, index, value, Unit::twoByteInteger);
}
// 73: named field i of the receiver.
PrimResult primInstVarAt(oop receiver, oop index) { return fieldAt(receiver, index); }
// 74: stores named field i of the receiver.
PrimResult primInstVarAtPut(oop receiver, oop index, oop value) { return fieldAtPut(receiver, index, value); }
// 160: element i of the argument.
PrimResult primObjectAt(oop, oop object, oop index) { return elementAt(object, index); }
// 161: stores element i of the argument.
PrimResult primObjectAtPut(oop, oop object, oop index, oop value) { return elementAtPut(object, index, value); }
// 162: the argument's element count.
PrimResult primObjectBasicSize(oop, oop object) { return sizeOf(object); }
// 173: named field i of the argument.
PrimResult primObjectInstVarAt(oop, oop object, oop index) { return fieldAt(object, index); }
// 174: stores named field i of the argument.
PrimResult primObjectInstVarAtPut(oop, oop object, oop index, oop value) { return fieldAtPut(object, index, value); }

// 65: the next byte of a read stream on a byte String, as a Character.
PrimResult primStreamNext(oop receiver) {
    uint32_t* f = streamFields(receiver, streamReadLimitX + 1);
    if (!f) return primFail(failBadReceiver);
    oop position = f[streamPositionX], limit = f[streamReadLimitX];
    if (!isSmallInteger(position) || !isSmallInteger(limit)) return primFail(failBadField);
    int32_t p = smallIntegerValue(position);
    if (p >= smallIntegerValue(limit) || p < 0) return primFail(failRange);
    oop collection = f[streamCollectionX];
    if (!isInstanceOfSlot(collection, stringClassOopX) || hasPtrs(hdr(collection))) return primFail(failInvalid);
    if (!isStringHolding(collection, p)) return primFail(failRange);
    if (isImmutable(hdr(receiver))) return primFail(failImmutable);
    f[streamPositionX] = makeSmallInteger(p + 1);
    return primAnswer(makeCharacter(bytesOf(hdr(collection))[p]));
}

// 66: stores a Character at the position of a write stream on a byte String and moves past it.
PrimResult primStreamNextPut(oop receiver, oop value) {
    uint32_t* f = streamFields(receiver, streamWriteLimitX + 1);
    if (!f) return primFail(failBadReceiver);
    oop position = f[streamPositionX], limit = f[streamWriteLimitX];
    if (!isSmallInteger(position) || !isSmallInteger(limit)) return primFail(failBadField);
    int32_t p = smallIntegerValue(position);
    if (p >= smallIntegerValue(limit) || p < 0) return primFail(failRange);
    oop collection = f[streamCollectionX];
    if (!isInstanceOfSlot(collection, stringClassOopX) || hasPtrs(hdr(collection))) return primFail(failInvalid);
    if (!isStringHolding(collection, p)) return primFail(failRange);
    if (!isCharUpTo(value, 255)) return primFail(failBadArgument);
    if (isImmutable(hdr(collection)) || isImmutable(hdr(receiver))) return primFail(failImmutable);
    bytesOf(hdr(collection))[p] = static_cast<uint8_t>(characterValue(value));
    f[streamPositionX] = makeSmallInteger(p + 1);
    return primAnswer(value);
}

// 67: whether a stream's position has reached its read limit.
PrimResult primStreamAtEnd(oop receiver) {
    uint32_t* f = streamFields(receiver, streamReadLimitX + 1);
    if (!f) return primFail(failBadReceiver);
    oop position = f[streamPositionX], limit = f[streamReadLimitX];
    if (!isSmallInteger(position) || !isSmallInteger(limit)) return primFail(failBadField);
    return primAnswer(boolean(smallIntegerValue(position) >= smallIntegerValue(limit)));
}

// 223: true when an object of the receiver's class holds the same bytes.
PrimResult primBytesEqual(oop receiver, oop other) {
    if (!isHeapObject(receiver) || hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    if (!isHeapObject(other) || hdr(other)->cls != hdr(receiver)->cls) return primFail(failBadArgument);
    uint32_t n = objDataSize(hdr(receiver));
    if (objDataSize(hdr(other)) != n) return primAnswer(falseOop());
    return primAnswer(boolean(n == 0 || std::memcmp(objBody(hdr(receiver)), objBody(hdr(other)), n) == 0));
}

// 417: -1, 0 or 1 as the receiver sorts before, with or after the argument, unit by unit, the
// shorter first on a common prefix.
PrimResult primStringCompare(oop receiver, oop other) {
    if (!isHeapObject(receiver)) return primFail(failBadField);
    oop cls = classOf(receiver);
    oop equivalent = primEquivalentClassHook(cls, 0);
    if (!equivalent) return primFail(failBadField);
    if (!isHeapObject(other)) return primFail(failBadArgument);
    oop otherCls = classOf(other);
    if (otherCls != cls && primEquivalentClassHook(otherCls, 0) != equivalent) return primFail(failBadArgument);
    ObjectHeader* r = hdr(receiver);
    ObjectHeader* a = hdr(other);
    bool pointers = equivalent == sysOop(arrayClassOopX);
    bool twoByte = equivalent == sysOop(twoByteStringClassOopX) && equivalent != nilOop();
    if (!pointers && !twoByte && equivalent != sysOop(stringClassOopX)) return primFail(failBadField);
    if (hasPtrs(r) != pointers) return primFail(failBadField);
    if (hasPtrs(a) != pointers) return primFail(failBadArgument);
    uint32_t rn, an;
    if (pointers) {
        rn = elementCountOf(receiver);
        an = elementCountOf(other);
    } else {
        uint32_t unit = twoByte ? 2 : 1;
        rn = objDataSize(r) / unit;
        an = objDataSize(a) / unit;
    }
    uint32_t common = rn < an ? rn : an;
    for (uint32_t k = 0; k < common; k++) {
        uint32_t x, y;
        if (pointers) {
            oop ex = objBody(r)[namedFieldsOf(receiver) + k], ey = objBody(a)[namedFieldsOf(other) + k];
            if (!isCharacter(ex)) return primFail(failBadField);
            if (!isCharacter(ey)) return primFail(failBadArgument);
            x = characterValue(ex);
            y = characterValue(ey);
        } else {
            Unit u = twoByte ? Unit::twoByteInteger : Unit::byteInteger;
            x = unitAt(r, k, u);
            y = unitAt(a, k, u);
        }
        if (x != y) return primAnswer(makeSmallInteger(x > y ? 1 : -1));
    }
    uint32_t rb = objDataSize(r), ab = objDataSize(a);
    return primAnswer(makeSmallInteger(rb == ab ? 0 : rb > ab ? 1 : -1));
}

// 344: the first index from start to stop of a 16-bit unit equal to the Character's code, or nil.
PrimResult primTwoByteIndexOf(oop receiver, oop character, oop start, oop stop) {
    return searchUnits(receiver, character, start, stop, Unit::twoByteInteger, true);
}
// 345: the same from high down to low.
PrimResult primTwoByteLastIndexOf(oop receiver, oop character, oop high, oop low) {
    return searchUnits(receiver, character, high, low, Unit::twoByteInteger, false);
}
// 418: the first index from start to stop of a byte equal to a 7-bit Character's code, or nil.
PrimResult primByteIndexOf(oop receiver, oop character, oop start, oop stop) {
    return searchUnits(receiver, character, start, stop, Unit::byteInteger, true);
}
// 419: the same from high down to low.
PrimResult primByteLastIndexOf(oop receiver, oop character, oop high, oop low) {
    return searchUnits(receiver, character, high, low, Unit::byteInteger, false);
}

// 422: replaces the first element from `from` toward `to` that is identical to old, answering its
// index (0 when none is); an immutable receiver only answers when nothing would change.
PrimResult primReplaceIdentical(oop receiver, oop old, oop replacement, oop from, oop to) {
    if (!isHeapObject(receiver) || !hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    if (!isSmallInteger(from) || !isSmallInteger(to)) return primFail(failBadArgument);
    uint32_t e = elementCountOf(receiver);
    int32_t a = smallIntegerValue(from), b = smallIntegerValue(to);
    if (!inRange(from, e) || !inRange(to, e)) {
        if (e == 0 && a == 1 && b == 0) return primAnswer(makeSmallInteger(0));
        return primFail(failRange);
    }
    ObjectHeader* h = hdr(receiver);
    uint32_t named = namedFieldsOf(receiver);
    int32_t step = a <= b ? 1 : -1;
    for (int32_t i = a;; i += step) {
        uint32_t slot = named + static_cast<uint32_t>(i - 1);
        if (objBody(h)[slot] == old) {
            if (isImmutable(h)) {
                if (old != replacement) return primFail(failImmutable);
            } else {
                storeOop(h, slot, replacement);
            }
            return primAnswer(makeSmallInteger(i));
        }
        if (i == b) break;
    }
    return primAnswer(makeSmallInteger(0));
}

// 432: the first element that is a Symbol with the string's characters, or nil. A two-byte string
// is sought as a byte Symbol when it is short and every character fits in a byte.
PrimResult primFindEqualSymbol(oop receiver, oop string) {
    if (!isHeapObject(receiver) || !hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    if (!isHeapObject(string) || hasPtrs(hdr(string))) return primFail(failBadArgument);
    ObjectHeader* s = hdr(string);
    const uint8_t* sought = bytesOf(s);
    uint32_t length = objDataSize(s);
    uint32_t soughtClass;
    uint8_t narrow[narrowableSymbolChars];
    if (isInstanceOfSlot(string, symbolClassOopX) || isInstanceOfSlot(string, stringClassOopX)) {
        soughtClass = symbolClassOopX;
    } else if (isInstanceOfSlot(string, twoByteSymbolClassOopX) || isInstanceOfSlot(string, twoByteStringClassOopX)) {
        uint32_t chars = length / 2;
        bool wide = false;
        for (uint32_t k = 0; k < chars && !wide; k++) wide = unitAt(s, k, Unit::twoByteInteger) > 255;
        if (chars > narrowableSymbolChars && !wide) return primFail(failBadArgument);
        soughtClass = twoByteSymbolClassOopX;
        if (!wide) {
            for (uint32_t k = 0; k < chars; k++) narrow[k] = static_cast<uint8_t>(unitAt(s, k, Unit::twoByteInteger));
            soughtClass = symbolClassOopX;
            sought = narrow;
            length = chars;
        }
    } else {
        return primFail(failBadArgument);
    }
    ObjectHeader* r = hdr(receiver);
    uint32_t named = namedFieldsOf(receiver), e = elementCountOf(receiver);
    for (uint32_t k = 0; k < e; k++) {
        oop x = objBody(r)[named + k];
        if (isInstanceOfSlot(x, soughtClass) && isBytesOfSize(x, length) &&
            (length == 0 || std::memcmp(objBody(hdr(x)), sought, length) == 0))
            return primAnswer(x);
    }
    return primAnswer(nilOop());
}

// 105: replaces bytes start..stop from an object of the receiver's class.
PrimResult primReplaceBytes(oop receiver, oop start, oop stop, oop source, oop sourceStart) {
    return replaceBytes(receiver, start, stop, source, sourceStart, ByteSource::sameClass, 0);
}
// 559: the same from any non-pointer object.
PrimResult primReplaceBytesFromAny(oop receiver, oop start, oop stop, oop source, oop sourceStart) {
    return replaceBytes(receiver, start, stop, source, sourceStart, ByteSource::anyBytes, 0);
}
// 558: the same through a map of 256 16-bit entries.
PrimResult primReplaceBytesMapped(oop receiver, oop start, oop stop, oop source, oop sourceStart, oop map) {
    return replaceBytes(receiver, start, stop, source, sourceStart, ByteSource::mapped, map);
}

// 450: replaces elements start..stop from an object of the receiver's class, with one store check
// for all of them.
PrimResult primReplacePointers(oop receiver, oop start, oop stop, oop source, oop sourceStart) {
    if (!isHeapObject(receiver) || !hasPtrs(hdr(receiver))) return primFail(failBadReceiver);
    if (!isHeapObject(source) || classOf(source) != classOf(receiver) || !hasPtrs(hdr(source)))
        return primFail(failBadArgument);
    if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(sourceStart)) return primFail(failBadArgument);
    int32_t a = smallIntegerValue(start), b = smallIntegerValue(stop), ss = smallIntegerValue(sourceStart);
    int64_t c = int64_t{b} - a + 1;
    if (a < 1 || b < 1 || ss < 1 || c < 0 || static_cast<uint32_t>(b) > elementCountOf(receiver) ||
        ss + c - 1 > int64_t{elementCountOf(source)})
        return primFail(failRange);
    if (c == 0) return primAnswer(receiver);
    ObjectHeader* r = hdr(receiver);
    ObjectHeader* s = hdr(source);
    if (isImmutable(r)) return primFail(failImmutable);
    if (r->dataPtr != s->dataPtr && !isNewSpaceHeader(receiver)) checkStoreOfMany(r);
    std::memmove(objBody(r) + namedFieldsOf(receiver) + (a - 1), objBody(s) + namedFieldsOf(source) + (ss - 1),
                 static_cast<size_t>(c) * 4);
    return primAnswer(receiver);
}

// 425: entry i of a paged 16-bit table; a missing (nil) page reads as 0.
PrimResult primPagedAt(oop receiver, oop index) {
    PageSlot slot = pageSlotOf(receiver, index);
    if (slot.failure.failCode != primSucceeded) return slot.failure;
    if (slot.page == nilOop()) return primAnswer(makeSmallInteger(0));
    if (!isBytesOfSize(slot.page, pageBytes)) return primFail(failBadField);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(unitAt(hdr(slot.page), slot.entry, Unit::twoByteInteger))));
}

// 426: stores entry i of a paged 16-bit table; a missing page or a table whose first named field
// is not false fails with nil, so the image can add the page and retry.
PrimResult primPagedAtPut(oop receiver, oop index, oop value) {
    if (isHeapObject(receiver) && hasPtrs(hdr(receiver)) && namedFieldsOf(receiver) > 0 &&
        objBody(hdr(receiver))[0] != falseOop())
        return primFail(failWithNilValue);
    PageSlot slot = pageSlotOf(receiver, index);
    if (slot.failure.failCode != primSucceeded) return slot.failure;
    if (slot.page == nilOop()) return primFail(failWithNilValue);
    if (!isBytesOfSize(slot.page, pageBytes)) return primFail(failBadField);
    if (!isSmallIn(value, 0, 65535)) return primFail(failBadArgument);
    ObjectHeader* page = hdr(slot.page);
    if (isImmutable(page)) return primFail(failImmutable);
    uint16_t v = static_cast<uint16_t>(smallIntegerValue(value));
    std::memcpy(bytesOf(page) + 2 * slot.entry, &v, 2);
    return primAnswer(value);
}

// 540: the unsigned 16-bit number at byte index i.
PrimResult primUnsigned16At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::unsigned16); }
// 541: stores an unsigned 16-bit number at byte index i.
PrimResult primUnsigned16AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::unsigned16);
}
// 542: the signed 16-bit number at byte index i.
PrimResult primSigned16At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::signed16); }
// 543: stores a signed 16-bit number at byte index i.
PrimResult primSigned16AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::signed16);
}
// 544: the unsigned 32-bit number at byte index i.
PrimResult primUnsigned32At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::unsigned32); }
// 545: stores an unsigned 32-bit number at byte index i.
PrimResult primUnsigned32AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::unsigned32);
}
// 546: the signed 32-bit number at byte index i.
PrimResult primSigned32At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::signed32); }
// 547: stores a signed 32-bit number at byte index i.
PrimResult primSigned32AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::signed32);
}
// 548: a new Float of the four bytes at byte index i.
PrimResult primFloatAt(oop receiver, oop index) { return numericAt(receiver, index, Numeric::float32); }
// 549: stores a number as single-precision bits at byte index i.
PrimResult primFloatAtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::float32);
}
// 550: a new Double of the eight bytes at byte index i.
PrimResult primDoubleAt(oop receiver, oop index) { return numericAt(receiver, index, Numeric::float64); }
// 551: stores a number as double-precision bits at byte index i.
PrimResult primDoubleAtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::float64);
}
// 552: the unsigned 64-bit number at byte index i.
PrimResult primUnsigned64At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::unsigned64); }
// 553: stores an unsigned 64-bit number at byte index i.
PrimResult primUnsigned64AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::unsigned64);
}
// 554: the signed 64-bit number at byte index i.
PrimResult primSigned64At(oop receiver, oop index) { return numericAt(receiver, index, Numeric::signed64); }
// 555: stores a signed 64-bit number at byte index i.
PrimResult primSigned64AtPut(oop receiver, oop index, oop value) {
    return numericAtPut(receiver, index, value, Numeric::signed64);
}

// 410: the receiver's oop with its two low bits set, read as a SmallInteger.
PrimResult primIdentityAsInteger(oop receiver) { return primAnswer(receiver | smallIntegerTag); }

// 411: the Character of a non-negative SmallInteger code; the receiver is not used.
PrimResult primCharacterValue(oop, oop code) {
    if (!isSmallInteger(code) || smallIntegerValue(code) < 0) return primFail(failBadArgument);
    return primAnswer(makeCharacter(static_cast<uint32_t>(smallIntegerValue(code))));
}

// 534: false.
PrimResult primConstantFalse(oop) { return primAnswer(falseOop()); }

namespace {

// The plain function's outcome through the primitive protocol; nil itself as the failure value
// when the outcome asks for it.
uint32_t answer(const PrimResult& r, uint32_t argCount) {
    if (r.failCode == failWithNilValue) return primitiveFailed(nilOop(), argCount);
    return answerPrimResult(r, argCount);
}

// A success that goes through the interrupt service first when one is pending.
uint32_t answerPolling(const PrimResult& r, uint32_t argCount) {
    if (r.failCode == primSucceeded && stackZoneLinks.interruptPending && stackZoneLinks.interruptPending())
        return primReturnAndPoll(r.value);
    return answerPrimResult(r, argCount);
}

// The glue-called forms.
uint32_t atEntry(oop r, oop i) { return answer(primAt(r, i), 1); }
uint32_t atPutEntry(oop r, oop i, oop v) { return answer(primAtPut(r, i, v), 2); }
uint32_t basicSizeEntry(oop r) { return answer(primBasicSize(r), 0); }
uint32_t byteCharAtEntry(oop r, oop i) { return answer(primByteCharAt(r, i), 1); }
uint32_t byteCharAtPutEntry(oop r, oop i, oop v) { return answer(primByteCharAtPut(r, i, v), 2); }
uint32_t byte7AtEntry(oop r, oop i) { return answer(primByte7At(r, i), 1); }
uint32_t byte7AtPutEntry(oop r, oop i, oop v) { return answer(primByte7AtPut(r, i, v), 2); }
uint32_t byteAtEntry(oop r, oop i) { return answer(primByteAt(r, i), 1); }
uint32_t byteAtPutEntry(oop r, oop i, oop v) { return answer(primByteAtPut(r, i, v), 2); }
uint32_t twoByteCharAtEntry(oop r, oop i) { return answer(primTwoByteCharAt(r, i), 1); }
uint32_t twoByteCharAtPutEntry(oop r, oop i, oop v) { return answer(primTwoByteCharAtPut(r, i, v), 2); }
uint32_t twoByteAtEntry(oop r, oop i) { return answer(primTwoByteAt(r, i), 1); }
uint32_t twoByteAtPutEntry(oop r, oop i, oop v) { return answer(primTwoByteAtPut(r, i, v), 2); }
uint32_t instVarAtEntry(oop r, oop i) { return answer(primInstVarAt(r, i), 1); }
uint32_t instVarAtPutEntry(oop r, oop i, oop v) { return answer(primInstVarAtPut(r, i, v), 2); }
uint32_t objectAtEntry(oop r, oop x, oop i) { return answer(primObjectAt(r, x, i), 2); }
uint32_t objectAtPutEntry(oop r, oop x, oop i, oop v) { return answer(primObjectAtPut(r, x, i, v), 3); }
uint32_t objectBasicSizeEntry(oop r, oop x) { return answer(primObjectBasicSize(r, x), 1); }
uint32_t objectInstVarAtEntry(oop r, oop x, oop i) { return answer(primObjectInstVarAt(r, x, i), 2); }
uint32_t objectInstVarAtPutEntry(oop r, oop x, oop i, oop v) { return answer(primObjectInstVarAtPut(r, x, i, v), 3); }
uint32_t streamNextEntry(oop r) { return answer(primStreamNext(r), 0); }
uint32_t streamNextPutEntry(oop r, oop v) { return answer(primStreamNextPut(r, v), 1); }
uint32_t streamAtEndEntry(oop r) { return answer(primStreamAtEnd(r), 0); }
uint32_t bytesEqualEntry(oop r, oop x) { return answer(primBytesEqual(r, x), 1); }
uint32_t stringCompareEntry(oop r, oop x) { return answer(primStringCompare(r, x), 1); }
uint32_t twoByteIndexOfEntry(oop r, oop c, oop a, oop b) { return answer(primTwoByteIndexOf(r, c, a, b), 3); }
uint32_t twoByteLastIndexOfEntry(oop r, oop c, oop a, oop b) { return answer(primTwoByteLastIndexOf(r, c, a, b), 3); }
uint32_t byteIndexOfEntry(oop r, oop c, oop a, oop b) { return answer(primByteIndexOf(r, c, a, b), 3); }
uint32_t byteLastIndexOfEntry(oop r, oop c, oop a, oop b) { return answer(primByteLastIndexOf(r, c, a, b), 3); }
uint32_t replaceIdenticalEntry(oop r, oop o, oop n, oop a, oop b) { return answer(primReplaceIdentical(r, o, n, a, b), 4); }
uint32_t findEqualSymbolEntry(oop r, oop s) { return answer(primFindEqualSymbol(r, s), 1); }
uint32_t replaceBytesEntry(oop r, oop a, oop b, oop s, oop ss) { return answer(primReplaceBytes(r, a, b, s, ss), 4); }
uint32_t replaceBytesFromAnyEntry(oop r, oop a, oop b, oop s, oop ss) {
    return answer(primReplaceBytesFromAny(r, a, b, s, ss), 4);
}
uint32_t replaceBytesMappedEntry(oop r, oop a, oop b, oop s, oop ss, oop m) {
    return answerPolling(primReplaceBytesMapped(r, a, b, s, ss, m), 5);
}
uint32_t replacePointersEntry(oop r, oop a, oop b, oop s, oop ss) { return answer(primReplacePointers(r, a, b, s, ss), 4); }
uint32_t pagedAtEntry(oop r, oop i) { return answer(primPagedAt(r, i), 1); }
uint32_t pagedAtPutEntry(oop r, oop i, oop v) { return answer(primPagedAtPut(r, i, v), 2); }
uint32_t unsigned16AtEntry(oop r, oop i) { return answer(primUnsigned16At(r, i), 1); }
uint32_t unsigned16AtPutEntry(oop r, oop i, oop v) { return answer(primUnsigned16AtPut(r, i, v), 2); }
uint32_t signed16AtEntry(oop r, oop i) { return answer(primSigned16At(r, i), 1); }
uint32_t signed16AtPutEntry(oop r, oop i, oop v) { return answer(primSigned16AtPut(r, i, v), 2); }
uint32_t unsigned32AtEntry(oop r, oop i) { return answer(primUnsigned32At(r, i), 1); }
uint32_t unsigned32AtPutEntry(oop r, oop i, oop v) { return answer(primUnsigned32AtPut(r, i, v), 2); }
uint32_t signed32AtEntry(oop r, oop i) { return answer(primSigned32At(r, i), 1); }
uint32_t signed32AtPutEntry(oop r, oop i, oop v) { return answer(primSigned32AtPut(r, i, v), 2); }
uint32_t floatAtEntry(oop r, oop i) { return answer(primFloatAt(r, i), 1); }
uint32_t floatAtPutEntry(oop r, oop i, oop v) { return answer(primFloatAtPut(r, i, v), 2); }
uint32_t doubleAtEntry(oop r, oop i) { return answer(primDoubleAt(r, i), 1); }
uint32_t doubleAtPutEntry(oop r, oop i, oop v) { return answer(primDoubleAtPut(r, i, v), 2); }
uint32_t unsigned64AtEntry(oop r, oop i) { return answer(primUnsigned64At(r, i), 1); }
uint32_t unsigned64AtPutEntry(oop r, oop i, oop v) { return answer(primUnsigned64AtPut(r, i, v), 2); }
uint32_t signed64AtEntry(oop r, oop i) { return answer(primSigned64At(r, i), 1); }
uint32_t signed64AtPutEntry(oop r, oop i, oop v) { return answer(primSigned64AtPut(r, i, v), 2); }
uint32_t identityAsIntegerEntry(oop r) { return r | smallIntegerTag; }
uint32_t characterValueEntry(oop r, oop c) { return answer(primCharacterValue(r, c), 1); }
uint32_t constantFalseEntry(oop) { return falseOop(); }

// Casts an entry for the table.
template <typename F>
const void* fn(F f) { return reinterpret_cast<const void*>(f); }

}  // namespace

// Every number with its argument count.
void registerSubscriptPrimitives() {
    registerPrimitive(60, fn(atEntry), 1);
    registerPrimitive(61, fn(atPutEntry), 2);
    registerPrimitive(62, fn(basicSizeEntry), 0);
    registerPrimitive(63, fn(byteCharAtEntry), 1);
    registerPrimitive(64, fn(byteCharAtPutEntry), 2);
    registerPrimitive(65, fn(streamNextEntry), 0);
    registerPrimitive(66, fn(streamNextPutEntry), 1);
    registerPrimitive(67, fn(streamAtEndEntry), 0);
    registerPrimitive(73, fn(instVarAtEntry), 1);
    registerPrimitive(74, fn(instVarAtPutEntry), 2);
    registerPrimitive(105, fn(replaceBytesEntry), 4);
    registerPrimitive(160, fn(objectAtEntry), 2);
    registerPrimitive(161, fn(objectAtPutEntry), 3);
    registerPrimitive(162, fn(objectBasicSizeEntry), 1);
    registerPrimitive(173, fn(objectInstVarAtEntry), 2);
    registerPrimitive(174, fn(objectInstVarAtPutEntry), 3);
    registerPrimitive(223, fn(bytesEqualEntry), 1);
    registerPrimitive(342, fn(byte7AtEntry), 1);
    registerPrimitive(343, fn(byte7AtPutEntry), 2);
    registerPrimitive(344, fn(twoByteIndexOfEntry), 3);
    registerPrimitive(345, fn(twoByteLastIndexOfEntry), 3);
    registerPrimitive(410, fn(identityAsIntegerEntry), 0);
    registerPrimitive(411, fn(characterValueEntry), 1);
    registerPrimitive(412, fn(twoByteCharAtEntry), 1);
    registerPrimitive(413, fn(twoByteCharAtPutEntry), 2);
    registerPrimitive(417, fn(stringCompareEntry), 1);
    registerPrimitive(418, fn(byteIndexOfEntry), 3);
    registerPrimitive(419, fn(byteLastIndexOfEntry), 3);
    registerPrimitive(420, fn(byteAtEntry), 1);
    registerPrimitive(421, fn(byteAtPutEntry), 2);
    registerPrimitive(422, fn(replaceIdenticalEntry), 4);
    registerPrimitive(423, fn(twoByteAtEntry), 1);
    registerPrimitive(424, fn(twoByteAtPutEntry), 2);
    registerPrimitive(425, fn(pagedAtEntry), 1);
    registerPrimitive(426, fn(pagedAtPutEntry), 2);
    registerPrimitive(432, fn(findEqualSymbolEntry), 1);
    registerPrimitive(450, fn(replacePointersEntry), 4);
    registerPrimitive(534, fn(constantFalseEntry), 0);
    registerPrimitive(540, fn(unsigned16AtEntry), 1);
    registerPrimitive(541, fn(unsigned16AtPutEntry), 2);
    registerPrimitive(542, fn(signed16AtEntry), 1);
    registerPrimitive(543, fn(signed16AtPutEntry), 2);
    registerPrimitive(544, fn(unsigned32AtEntry), 1);
    registerPrimitive(545, fn(unsigned32AtPutEntry), 2);
    registerPrimitive(546, fn(signed32AtEntry), 1);
    registerPrimitive(547, fn(signed32AtPutEntry), 2);
    registerPrimitive(548, fn(floatAtEntry), 1);
    registerPrimitive(549, fn(floatAtPutEntry), 2);
    registerPrimitive(550, fn(doubleAtEntry), 1);
    registerPrimitive(551, fn(doubleAtPutEntry), 2);
    registerPrimitive(552, fn(unsigned64AtEntry), 1);
    registerPrimitive(553, fn(unsigned64AtPutEntry), 2);
    registerPrimitive(554, fn(signed64AtEntry), 1);
    registerPrimitive(555, fn(signed64AtPutEntry), 2);
    registerPrimitive(558, fn(replaceBytesMappedEntry), 5);
    registerPrimitive(559, fn(replaceBytesFromAnyEntry), 4);
}
