// The C data primitives: C memory by kind, single C values by type code, struct fields, C strings, type sizes.
#include "ext/exCData.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntVirtualMemory.h"
#include "tran/tPrimTable.h"

uint8_t cTypeSizes[cTypeSizeEntries];

// Failure elements of these primitives.
constexpr int32_t failCheck = 0, failNoRoom = 1, failNoMemory = 2, failBadArgument = 3, failImmutable = 23;
// Slots of a pointer result: the address and the result type.
constexpr uint32_t pointerValueX = 0, pointerTypeX = 1;
// The bytes a zero-filling step writes into 16-bit memory at a time.
constexpr uint32_t clearChunkBytes = 256;

// Whole bytes of each type code's bits, so codes without a size get 0.
void initCTypeSizes() {
    for (uint32_t i = 0; i < cTypeSizeEntries; i++) cTypeSizes[i] = static_cast<uint8_t>((cTypeSizeInBits(i) + 7) / 8);
}

// ---------------------------------------------------------------------------------------------
// Argument helpers
// ---------------------------------------------------------------------------------------------

// A SmallInteger as its 32 bits, else an Integer that converts to 4 bytes.
static bool integerArgument(oop x, uint32_t* word) {
    if (isSmallInteger(x)) {
        *word = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    return isObjectRef(x) && x != 0 && oopToCInteger(word, x, 1, 4) != 0;
}

// True for a non-immediate object without pointers.
static bool isByteObject(oop x) { return isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)); }

// The byte size of a byte object (0 for one without a body).
static uint32_t byteSize(oop x) { return hdr(x)->dataPtr ? objDataSize(hdr(x)) : 0; }

// The byte width a type code reads and writes; 0 for codes without a value of their own.
static uint32_t valueWidth(uint32_t code) {
    switch (code) {
    case cChar: case cUChar: case cBool8: return 1;
    case cShort: case cUShort: case cNearPointer: case cBool16: return 2;
    case cLong: case cULong: case cInt: case cUInt: case cFloat: case cFarPointer: case cFlatPointer:
    case cBoolInt: case cBoolLong: return 4;
    case cDouble: case cInt64: case cUInt64: case cBool64: return 8;
    default: return 0;
    }
}

// A new immutable Float or Double holding the bytes.
static oop newFloatObject(uint32_t registryIndex, const void* bytes, uint32_t n) {
    oop cls = sysOop(registryIndex);
    ObjectHeader* h = allocInEdenInline(cls, n, flagsBytes | flagsImmutable, 0);
    if (!h) h = allocObject(cls, n, flagsBytes | flagsImmutable, 0);
    if (!h) return 0;
    std::memcpy(objBody(h), bytes, n);
    return oopOf(h);
}

// A SmallInteger, Float or Double as a double; false for anything else.
static bool floatArgument(oop x, double* value) {
    if (isSmallInteger(x)) {
        *value = smallIntegerValue(x);
        return true;
    }
    if (!isByteObject(x)) return false;
    oop cls = hdr(x)->cls;
    if (cls == sysOop(floatClassOopX) && byteSize(x) >= 4) {
        float f;
        std::memcpy(&f, objBody(hdr(x)), 4);
        *value = f;
        return true;
    }
    if (cls == sysOop(doubleClassOopX) && byteSize(x) >= 8) {
        std::memcpy(value, objBody(hdr(x)), 8);
        return true;
    }
    return false;
}

// True for a class whose instances have at least the two slots of a pointer result.
static bool isPointerResultClass(oop cls) {
    if (!isObjectRef(cls) || cls == 0 || cls == nilOop() || !hasPtrs(hdr(cls)) || objDataSize(hdr(cls)) < 12) return false;
    oop format = objBody(hdr(cls))[classFormatSlot];
    return isSmallInteger(format) && (classFormat(cls) & formatPointers) && classNamedCount(cls) >= 2;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing one value
// ---------------------------------------------------------------------------------------------

// Fetches the value's bytes under the guard, then makes the object for its code.
oop readFieldByType(uint32_t address, uint32_t kind, uint32_t code, oop resultClass, oop resultType) {
    uint32_t width = valueWidth(code);
    if (address == 0 || width == 0) return 0;
    uint8_t raw[8] = {};
    if (guardedCopyFrom(raw, address, kind, width) != static_cast<int32_t>(width)) return 0;
    uint32_t low, high;
    std::memcpy(&low, raw, 4);
    std::memcpy(&high, raw + 4, 4);
    switch (code) {
    case cChar: return makeSmallInteger(static_cast<int8_t>(raw[0]));
    case cUChar: return makeSmallInteger(raw[0]);
    case cShort: return makeSmallInteger(static_cast<int16_t>(low));
    case cUShort: return makeSmallInteger(static_cast<uint16_t>(low));
    case cLong: case cInt: return signed64ToOop(low, static_cast<int32_t>(low) < 0 ? 0xFFFFFFFFu : 0);
    case cULong: case cUInt: return unsigned64ToOop(low, 0);
    case cFloat: return newFloatObject(floatClassOopX, raw, 4);
    case cDouble: return newFloatObject(doubleClassOopX, raw, 8);
    case cNearPointer: case cFarPointer: case cFlatPointer: {
        // A 2-byte near pointer is taken as an unsigned offset: its upper bits are zero.
        uint32_t pointer = code == cNearPointer ? (low & 0xFFFF) : low;
        if (!isPointerResultClass(resultClass)) return 0;
        oop value = unsigned64ToOop(pointer, 0);
        if (!value) return 0;
        ObjectHeader* h = instantiateClass(resultClass);
        if (!h) return 0;
        storeOop(h, pointerValueX, value);
        storeOop(h, pointerTypeX, resultType);
        return oopOf(h);
    }
    case cInt64: return signed64ToOop(low, high);
    case cUInt64: return unsigned64ToOop(low, high);
    case cBool8: return raw[0] ? trueOop() : falseOop();
    case cBool16: return (low & 0xFFFF) ? trueOop() : falseOop();
    case cBoolInt: case cBoolLong: return low ? trueOop() : falseOop();
    case cBool64: return (low | high) ? trueOop() : falseOop();
    default: return 0;
    }
}

// Converts a value by type code into width bytes at raw; false when the value does not fit the code.
static bool convertValue(uint32_t code, oop value, uint8_t* raw) {
    switch (code) {
    case cChar: case cUChar: case cShort: case cUShort: case cLong: case cULong: case cInt: case cUInt: {
        uint32_t width = valueWidth(code);
        if (isSmallInteger(value)) {
            uint32_t word = static_cast<uint32_t>(smallIntegerValue(value));
            std::memcpy(raw, &word, width);
            return true;
        }
        return isObjectRef(value) && value != 0 && oopToCInteger(raw, value, code & 1, width) != 0;
    }
    case cFloat: {
        double d;
        if (!floatArgument(value, &d)) return false;
        float f;
        if (!isSmallInteger(value) && hdr(value)->cls == sysOop(floatClassOopX)) std::memcpy(&f, objBody(hdr(value)), 4);
        else f = static_cast<float>(d);
        std::memcpy(raw, &f, 4);
        return true;
    }
    case cDouble: {
        double d;
        if (!floatArgument(value, &d)) return false;
        std::memcpy(raw, &d, 8);
        return true;
    }
    case cNearPointer: case cFarPointer: case cFlatPointer: {
        uint32_t word;
        if (!pointerWord(value, &word)) return false;
        std::memcpy(raw, &word, 4);
        return true;
    }
    case cInt64: case cUInt64: {
        uint64_t v;
        if (isSmallInteger(value)) v = static_cast<uint64_t>(static_cast<int64_t>(smallIntegerValue(value)));
        else if (!isObjectRef(value) || value == 0 || !oopToCInteger(&v, value, code == cUInt64, 8)) return false;
        std::memcpy(raw, &v, 8);
        return true;
    }
    case cBool8: case cBool16: case cBoolInt: case cBoolLong: case cBool64:
        if (value != trueOop() && value != falseOop()) return false;
        raw[0] = value == trueOop() ? 1 : 0;
        return true;
    default:
        return false;
    }
}

// Converts first, so that a value the code cannot take writes nothing; stores under the guard.
int writeFieldByType(uint32_t address, uint32_t kind, uint32_t code, oop value) {
    uint32_t width = valueWidth(code);
    if (address == 0 || width == 0) return 0;
    uint8_t raw[8] = {};
    if (!convertValue(code, value, raw)) return 0;
    return guardedCopyTo(address, raw, kind, width) == static_cast<int32_t>(width);
}

// ---------------------------------------------------------------------------------------------
// C memory
// ---------------------------------------------------------------------------------------------

// 392: releases C memory by its kind; a null address is left alone.
PrimResult primFreeCMemory(oop receiver, oop address, oop kind) {
    uint32_t a, k;
    if (!integerArgument(address, &a) || !integerArgument(kind, &k)) return primFail(failBadArgument);
    if (a != 0) platFree(reinterpret_cast<void*>(static_cast<uintptr_t>(a)), k);
    return primAnswer(receiver);
}

// Zero-fills fresh memory of the kind: flat memory directly, 16-bit memory through the guard.
static bool clearCMemory(void* memory, uint32_t bytes, uint32_t kind) {
    if (kind != memKind16Bit) {
        std::memset(memory, 0, bytes);
        return true;
    }
    static const uint8_t zeros[clearChunkBytes] = {};
    uint32_t at = addressOf(memory);
    for (uint32_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < clearChunkBytes ? bytes - done : clearChunkBytes;
        if (guardedCopyTo(at + done, zeros, kind, n) != static_cast<int32_t>(n)) return false;
        done += n;
    }
    return true;
}

// The common path of 393 and 397: allocate, clear when asked, answer the address as an Integer.
static PrimResult allocCMemory(oop size, oop kind, bool cleared) {
    uint32_t n, k;
    if (!integerArgument(size, &n) || !integerArgument(kind, &k)) return primFail(failBadArgument);
    void* memory = platMalloc(n, k);
    if (!memory) return n ? primFail(failNoMemory) : primAnswer(makeSmallInteger(0));
    if (cleared && !clearCMemory(memory, n, k)) {
        platFree(memory, k);
        return primFail(failNoMemory);
    }
    oop answer = unsigned64ToOop(addressOf(memory), 0);
    if (!answer) {
        platFree(memory, k);
        return primFail(failNoRoom);
    }
    return primAnswer(answer);
}

// 393: zero-filled C memory.
PrimResult primAllocCMemoryCleared(oop, oop size, oop kind) { return allocCMemory(size, kind, true); }
// 397: C memory as the allocator gives it.
PrimResult primAllocCMemory(oop, oop size, oop kind) { return allocCMemory(size, kind, false); }

// 396: a type code's size in bits; codes without a size fail.
PrimResult primCTypeSize(oop, oop code) {
    if (!isSmallInteger(code) || smallIntegerValue(code) < 0 ||
        smallIntegerValue(code) >= static_cast<int32_t>(cTypeSizeEntries))
        return primFail(failBadArgument);
    uint32_t size = cTypeSizes[smallIntegerValue(code)];
    if (size == 0) return primFail(failCheck);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(size * 8)));
}

// Checks the arguments of 398 and 399: the C address (address + offset), the byte object's first
// byte and the count; false for any failed check.
static bool checkCopy(oop address, oop kind, oop offset, oop bytes, oop count, oop start, uint32_t* from,
                      uint32_t* k, uint8_t** body, uint32_t* n) {
    uint32_t a;
    if (!integerArgument(address, &a) || !integerArgument(kind, k) || !isSmallInteger(offset) ||
        !isSmallInteger(count) || !isSmallInteger(start) || !isByteObject(bytes))
        return false;
    int64_t c = smallIntegerValue(count), s = smallIntegerValue(start);
    if (c < 0 || s < 1 || s + c - 1 > static_cast<int64_t>(byteSize(bytes))) return false;
    *from = a + static_cast<uint32_t>(smallIntegerValue(offset));
    *body = c ? reinterpret_cast<uint8_t*>(objBody(hdr(bytes))) + (s - 1) : nullptr;
    *n = static_cast<uint32_t>(c);
    return true;
}

// 398: C bytes into a mutable byte object; a fault fails instead of ending the engine.
PrimResult primCopyFromCMemory(oop receiver, oop address, oop kind, oop offset, oop bytes, oop count, oop start) {
    uint32_t from, k, n;
    uint8_t* body;
    if (!checkCopy(address, kind, offset, bytes, count, start, &from, &k, &body, &n)) return primFail(failCheck);
    if (hdr(bytes)->flags & isImmutableBit) return primFail(failImmutable);
    if (n && guardedCopyFrom(body, from, k, n) != static_cast<int32_t>(n)) return primFail(failCheck);
    return primAnswer(receiver);
}

// 399: a byte object's bytes into C memory, under the guard.
PrimResult primCopyToCMemory(oop receiver, oop address, oop kind, oop offset, oop bytes, oop count, oop start) {
    uint32_t to, k, n;
    uint8_t* body;
    if (!checkCopy(address, kind, offset, bytes, count, start, &to, &k, &body, &n)) return primFail(failCheck);
    if (n && guardedCopyTo(to, body, k, n) != static_cast<int32_t>(n)) return primFail(failCheck);
    return primAnswer(receiver);
}

// ---------------------------------------------------------------------------------------------
// C strings
// ---------------------------------------------------------------------------------------------

// A new native byte string of n bytes (contents unset), or 0.
static ObjectHeader* newByteString(uint32_t n) {
    return allocObject(sysOop(byteStringClassIndex), n, flagsBytes, 0);
}

// 335: a String of a NUL-terminated C text, measured and copied under the guard.
PrimResult primStringFromC(oop, oop address, oop kind) {
    uint32_t a, k;
    if (!integerArgument(address, &a) || !integerArgument(kind, &k) || a == 0 ||
        (k != memKind16Bit && k != memKindNative))
        return primFail(failBadArgument);
    int32_t length = guardedStrlen(a, k);
    if (length < 0) return primFail(failCheck);
    ObjectHeader* s = newByteString(static_cast<uint32_t>(length));
    if (!s) return primFailWith(failNoRoom, length);
    if (length && guardedCopyFrom(objBody(s), a, k, static_cast<uint32_t>(length)) != length) return primFail(failCheck);
    return primAnswer(oopOf(s));
}

// The byte count of a two-byte C text at address, up to its two-byte 0; -1 on a fault. Reads a
// block at a time, but never across a page end, so that a text ending before one does not fault.
static int32_t guardedWideLength(uint32_t address, uint32_t kind) {
    constexpr uint32_t blockUnits = 64;
    constexpr uint32_t maxBytes = 0x7FFFFFF0u;
    uint16_t units[blockUnits];
    uint32_t bytes = 0;
    while (bytes < maxBytes) {
        uint32_t at = address + bytes;
        uint32_t toPageEnd = pageSize() - (at & (pageSize() - 1));
        uint32_t n = toPageEnd >= sizeof units ? blockUnits : 1;
        if (guardedCopyFrom(units, at, kind, 2 * n) != static_cast<int32_t>(2 * n)) return -1;
        for (uint32_t i = 0; i < n; i++)
            if (units[i] == 0) return static_cast<int32_t>(bytes + 2 * i);
        bytes += 2 * n;
    }
    return -1;
}

// 382: the bytes of a two-byte C text up to its two-byte 0, read under the guard.
PrimResult primWideBytesFromC(oop, oop address, oop kind) {
    uint32_t a, k;
    if (!integerArgument(address, &a) || !integerArgument(kind, &k) || a == 0 || k != memKindNative)
        return primFail(failBadArgument);
    int32_t length = guardedWideLength(a, k);
    if (length < 0) return primFail(failCheck);
    ObjectHeader* s = newByteString(static_cast<uint32_t>(length));
    if (!s) return primFailWith(failNoRoom, length);
    if (length && guardedCopyFrom(objBody(s), a, k, static_cast<uint32_t>(length)) != length) return primFail(failCheck);
    return primAnswer(oopOf(s));
}

// A new byte string of the receiver's first n bytes.
static PrimResult prefixString(oop receiver, uint32_t n) {
    ObjectHeader* s = newByteString(n);
    if (!s) return primFailWith(failNoRoom, static_cast<int32_t>(n));
    if (n) std::memcpy(objBody(s), objBody(hdr(receiver)), n);
    return primAnswer(oopOf(s));
}

// 384: the receiver's bytes up to its first 0 byte.
PrimResult primStringUpToZero(oop receiver) {
    if (!isByteObject(receiver)) return primFail(failBadArgument);
    uint32_t size = byteSize(receiver);
    const uint8_t* b = size ? reinterpret_cast<const uint8_t*>(objBody(hdr(receiver))) : nullptr;
    uint32_t n = 0;
    while (n < size && b[n] != 0) n++;
    return prefixString(receiver, n);
}

// 385: the receiver's bytes up to a two-byte 0 that starts before its last byte.
PrimResult primWideBytesUpToZero(oop receiver) {
    if (!isByteObject(receiver)) return primFail(failBadArgument);
    uint32_t size = byteSize(receiver);
    const uint8_t* b = size ? reinterpret_cast<const uint8_t*>(objBody(hdr(receiver))) : nullptr;
    uint32_t n = 0;
    while (n + 1 < size && (b[n] | b[n + 1]) != 0) n += 2;
    if (n + 1 >= size) n = size;
    return prefixString(receiver, n);
}

// ---------------------------------------------------------------------------------------------
// Struct fields
// ---------------------------------------------------------------------------------------------

// The indexed part of a pointer object: its first word and its word count; false for other objects.
static bool indexedPart(oop x, const uint32_t** words, uint32_t* count) {
    if (!isObjectRef(x) || x == 0 || !hasPtrs(hdr(x)) || hdr(x)->dataPtr == 0) return false;
    uint32_t all = objDataSize(hdr(x)) / 4;
    uint32_t named = classNamedCount(classOf(x));
    *words = objBody(hdr(x)) + (named < all ? named : all);
    *count = named < all ? all - named : 0;
    return true;
}

// A field described by the receiver's records.
struct FieldRecord {
    uint32_t offset;
    uint32_t code;
    oop resultType;
    oop resultClass;
};

// Finds the record of the named field; false when absent or its offset or code is no SmallInteger.
static bool findField(oop receiver, oop name, FieldRecord* field) {
    const uint32_t* words;
    uint32_t count;
    if (!indexedPart(receiver, &words, &count)) return false;
    for (uint32_t i = 0; i + fieldRecordWords <= count; i += fieldRecordWords) {
        const uint32_t* r = words + i;
        if (r[fieldNameX] != name) continue;
        if (!isSmallInteger(r[fieldOffsetX]) || !isSmallInteger(r[fieldCodeX])) return false;
        field->offset = static_cast<uint32_t>(smallIntegerValue(r[fieldOffsetX]));
        field->code = static_cast<uint32_t>(smallIntegerValue(r[fieldCodeX]));
        field->resultType = r[fieldTypeX];
        field->resultClass = r[fieldClassX];
        return true;
    }
    return false;
}

// The C address a target of 480 and 481 stands for; 0 when it gives none.
static uint32_t targetAddress(oop target) {
    uint32_t word;
    if (target == nilOop() || !pointerWord(target, &word)) return 0;
    return word;
}

// 480: a named field read from the memory a target stands for.
PrimResult primReadField(oop receiver, oop name, oop target, oop kind) {
    FieldRecord f;
    uint32_t k;
    if (!findField(receiver, name, &f) || !integerArgument(kind, &k)) return primFail(failBadArgument);
    uint32_t address = targetAddress(target);
    if (address == 0) return primFail(failBadArgument);
    oop value = readFieldByType(address + f.offset, k, f.code, f.resultClass, f.resultType);
    return value ? primAnswer(value) : primFail(failNoRoom);
}

// 481: a named field stored into the memory a target stands for; immutable bytes refuse.
PrimResult primWriteField(oop receiver, oop name, oop target, oop value, oop kind) {
    FieldRecord f;
    uint32_t k;
    if (!findField(receiver, name, &f) || !integerArgument(kind, &k)) return primFail(failBadArgument);
    uint32_t address = targetAddress(target);
    if (address == 0) return primFail(failBadArgument);
    if (isByteObject(target) && (hdr(target)->flags & isImmutableBit)) return primFail(failImmutable);
    if (!writeFieldByType(address + f.offset, k, f.code, value)) return primFail(failBadArgument);
    return primAnswer(receiver);
}

// The bytes of a struct object (an instance of the struct class whose slot 0 holds an external
// bytes object) and the field's place in them; false when either is wrong or the field's value
// does not lie wholly inside the bytes.
static bool structFieldPlace(oop receiver, oop name, oop structObject, FieldRecord* f, oop* bytes) {
    oop structClass = externalCallClass(structClassRole);
    if (!findField(receiver, name, f) || !structClass || !isObjectRef(structObject) || structObject == 0 ||
        !hasPtrs(hdr(structObject)) || hdr(structObject)->dataPtr == 0 || objDataSize(hdr(structObject)) < 4 ||
        !classInheritsFrom(classOf(structObject), structClass))
        return false;
    oop b = objBody(hdr(structObject))[0];
    if (!isByteObject(b) || !classInheritsFrom(classOf(b), sysOop(externalBytesClassOopX))) return false;
    uint32_t width = valueWidth(f->code);
    if (width == 0) width = 1;
    if (static_cast<int32_t>(f->offset) < 0 || static_cast<uint64_t>(f->offset) + width > byteSize(b)) return false;
    *bytes = b;
    return true;
}

// 484: a named field read from a struct object's bytes.
PrimResult primReadStructField(oop receiver, oop name, oop structObject) {
    FieldRecord f;
    oop bytes;
    if (!structFieldPlace(receiver, name, structObject, &f, &bytes)) return primFail(failBadArgument);
    oop value = readFieldByType(hdr(bytes)->dataPtr + f.offset, memKindNative, f.code, f.resultClass, f.resultType);
    return value ? primAnswer(value) : primFail(failNoRoom);
}

// 485: a named field stored into a struct object's bytes; immutable bytes refuse.
PrimResult primWriteStructField(oop receiver, oop name, oop structObject, oop value) {
    FieldRecord f;
    oop bytes;
    if (!structFieldPlace(receiver, name, structObject, &f, &bytes)) return primFail(failBadArgument);
    if (hdr(bytes)->flags & isImmutableBit) return primFail(failImmutable);
    if (!writeFieldByType(hdr(bytes)->dataPtr + f.offset, memKindNative, f.code, value))
        return primFail(failBadArgument);
    return primAnswer(receiver);
}

// 486: the 1-based index of the first record whose first word is the key, 0 when none.
PrimResult primFindRecord(oop receiver, oop key, oop recordSize) {
    const uint32_t* words;
    uint32_t count;
    if (!isSmallInteger(recordSize) || smallIntegerValue(recordSize) <= 0 || !indexedPart(receiver, &words, &count))
        return primFail(failBadArgument);
    uint32_t step = static_cast<uint32_t>(smallIntegerValue(recordSize));
    for (uint32_t i = 0; i < count; i += step)
        if (words[i] == key) return primAnswer(makeSmallInteger(static_cast<int32_t>(i + 1)));
    return primAnswer(makeSmallInteger(0));
}

// ---------------------------------------------------------------------------------------------
// Values at addresses and in C arrays
// ---------------------------------------------------------------------------------------------

// The address, kind and code of 482 and 483; false when any is wrong or the address is 0.
static bool valuePlace(oop address, oop kind, oop code, uint32_t* a, uint32_t* k, uint32_t* c) {
    if (!integerArgument(address, a) || *a == 0 || !isSmallInteger(kind) || !isSmallInteger(code)) return false;
    *k = static_cast<uint32_t>(smallIntegerValue(kind));
    *c = static_cast<uint32_t>(smallIntegerValue(code));
    return true;
}

// 482: one value at an address.
PrimResult primReadCValue(oop, oop address, oop kind, oop code, oop resultClass, oop resultType) {
    uint32_t a, k, c;
    if (!valuePlace(address, kind, code, &a, &k, &c)) return primFail(failBadArgument);
    oop value = readFieldByType(a, k, c, resultClass, resultType);
    return value ? primAnswer(value) : primFail(failBadArgument);
}

// 483: one value stored at an address.
PrimResult primWriteCValue(oop receiver, oop address, oop kind, oop code, oop value) {
    uint32_t a, k, c;
    if (!valuePlace(address, kind, code, &a, &k, &c) || !writeFieldByType(a, k, c, value))
        return primFail(failBadArgument);
    return primAnswer(receiver);
}

// The address of element index of a C array (base + size × index), its kind and code; false when
// any is wrong, the base is 0 or the code has no size.
static bool elementPlace(oop base, oop index, oop kind, oop code, uint32_t* a, uint32_t* k, uint32_t* c) {
    if (!valuePlace(base, kind, code, a, k, c) || !isSmallInteger(index) || *c >= cTypeSizeEntries ||
        cTypeSizes[*c] == 0)
        return false;
    *a += cTypeSizes[*c] * static_cast<uint32_t>(smallIntegerValue(index));
    return true;
}

// 490: element index of a C array of the type.
PrimResult primReadCElement(oop, oop base, oop index, oop kind, oop code, oop resultClass, oop resultType) {
    uint32_t a, k, c;
    if (!elementPlace(base, index, kind, code, &a, &k, &c)) return primFail(failBadArgument);
    oop value = readFieldByType(a, k, c, resultClass, resultType);
    return value ? primAnswer(value) : primFail(failBadArgument);
}

// 491: element index of a C array of the type, stored.
PrimResult primWriteCElement(oop receiver, oop base, oop index, oop kind, oop code, oop value) {
    uint32_t a, k, c;
    if (!elementPlace(base, index, kind, code, &a, &k, &c) || !writeFieldByType(a, k, c, value))
        return primFail(failBadArgument);
    return primAnswer(receiver);
}

// ---------------------------------------------------------------------------------------------
// Registration: the glue-called forms hand each outcome to the primitive machinery.
// ---------------------------------------------------------------------------------------------

static uint32_t entry392(oop r, oop a, oop k) { return answerPrimResult(primFreeCMemory(r, a, k), 2); }
static uint32_t entry393(oop r, oop s, oop k) { return answerPrimResult(primAllocCMemoryCleared(r, s, k), 2); }
static uint32_t entry396(oop r, oop c) { return answerPrimResult(primCTypeSize(r, c), 1); }
static uint32_t entry397(oop r, oop s, oop k) { return answerPrimResult(primAllocCMemory(r, s, k), 2); }
static uint32_t entry398(oop r, oop a, oop k, oop o, oop b, oop n, oop s) {
    return answerPrimResult(primCopyFromCMemory(r, a, k, o, b, n, s), 6);
}
static uint32_t entry399(oop r, oop a, oop k, oop o, oop b, oop n, oop s) {
    return answerPrimResult(primCopyToCMemory(r, a, k, o, b, n, s), 6);
}
static uint32_t entry335(oop r, oop a, oop k) { return answerPrimResult(primStringFromC(r, a, k), 2); }
static uint32_t entry382(oop r, oop a, oop k) { return answerPrimResult(primWideBytesFromC(r, a, k), 2); }
static uint32_t entry384(oop r) { return answerPrimResult(primStringUpToZero(r), 0); }
static uint32_t entry385(oop r) { return answerPrimResult(primWideBytesUpToZero(r), 0); }
static uint32_t entry480(oop r, oop n, oop t, oop k) { return answerPrimResult(primReadField(r, n, t, k), 3); }
static uint32_t entry481(oop r, oop n, oop t, oop v, oop k) {
    return answerPrimResult(primWriteField(r, n, t, v, k), 4);
}
static uint32_t entry482(oop r, oop a, oop k, oop c, oop cls, oop t) {
    return answerPrimResult(primReadCValue(r, a, k, c, cls, t), 5);
}
static uint32_t entry483(oop r, oop a, oop k, oop c, oop v) {
    return answerPrimResult(primWriteCValue(r, a, k, c, v), 4);
}
static uint32_t entry484(oop r, oop n, oop s) { return answerPrimResult(primReadStructField(r, n, s), 2); }
static uint32_t entry485(oop r, oop n, oop s, oop v) {
    return answerPrimResult(primWriteStructField(r, n, s, v), 3);
}
static uint32_t entry486(oop r, oop key, oop size) { return answerPrimResult(primFindRecord(r, key, size), 2); }
static uint32_t entry490(oop r, oop b, oop i, oop k, oop c, oop cls, oop t) {
    return answerPrimResult(primReadCElement(r, b, i, k, c, cls, t), 6);
}
static uint32_t entry491(oop r, oop b, oop i, oop k, oop c, oop v) {
    return answerPrimResult(primWriteCElement(r, b, i, k, c, v), 5);
}

// Fills the size table before any primitive can read it, then enters the primitives.
void registerCDataPrimitives() {
    initCTypeSizes();
    struct Row {
        uint32_t number;
        const void* function;
        uint32_t argCount;
    };
    const Row rows[] = {
        {335, reinterpret_cast<const void*>(entry335), 2}, {382, reinterpret_cast<const void*>(entry382), 2},
        {384, reinterpret_cast<const void*>(entry384), 0}, {385, reinterpret_cast<const void*>(entry385), 0},
        {392, reinterpret_cast<const void*>(entry392), 2}, {393, reinterpret_cast<const void*>(entry393), 2},
        {396, reinterpret_cast<const void*>(entry396), 1}, {397, reinterpret_cast<const void*>(entry397), 2},
        {398, reinterpret_cast<const void*>(entry398), 6}, {399, reinterpret_cast<const void*>(entry399), 6},
        {480, reinterpret_cast<const void*>(entry480), 3}, {481, reinterpret_cast<const void*>(entry481), 4},
        {482, reinterpret_cast<const void*>(entry482), 5}, {483, reinterpret_cast<const void*>(entry483), 4},
        {484, reinterpret_cast<const void*>(entry484), 2}, {485, reinterpret_cast<const void*>(entry485), 3},
        {486, reinterpret_cast<const void*>(entry486), 2}, {490, reinterpret_cast<const void*>(entry490), 6},
        {491, reinterpret_cast<const void*>(entry491), 5},
    };
    for (const Row& r : rows) registerPrimitive(r.number, r.function, r.argCount);
}
