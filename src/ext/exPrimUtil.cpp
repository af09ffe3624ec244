// Helpers shared by primitive code: failure objects, integer and string conversions, class tests, text scanning.
#include "ext/exPrimUtil.h"
#include <cstring>
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "stack/stPrimitive.h"
#include "tran/tLookup.h"
#include "tran/tPrimTable.h"

uint32_t byteStringClassIndex = stringClassOopX;
CharConversion charConversionTable[charConversionEntries] = {};

oop (*primEquivalentClassHook)(oop cls, int withStore) = primitiveEquivalentClass;

// ---------------------------------------------------------------------------------------------
// Failure objects
// ---------------------------------------------------------------------------------------------

// Element k of the failure-code Array; the default table's value when the Array is missing or short.
oop failureCode(uint32_t k) {
    oop codes = sysOop(primErrorCodesOopX);
    if (isObjectRef(codes) && codes != 0 && codes != nilOop()) {
        ObjectHeader* h = hdr(codes);
        if (hasPtrs(h) && h->dataPtr != 0 && k < objDataSize(h) / 4) return objBody(h)[k];
    }
    return makeSmallInteger(-static_cast<int32_t>(k + 1));
}

// A parameter goes into slot 0 of a shallow copy; a body without slot 0 cannot carry one.
oop makeFailureObject(oop prototype, oop parameter) {
    if (isImmediate(prototype) || prototype == 0 || parameter == 0) return prototype;
    ObjectHeader* h = hdr(prototype);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4) return prototype;
    ObjectHeader* copy = shallowCopy(h);
    if (!copy) return prototype;
    STORE_OOP(copy, 0, parameter);
    return oopOf(copy);
}

// A two-element Array of the record's arguments as unsigned integers (nil where one fails); 0 without room.
static oop errorRecordPair(const ErrorRecord* record) {
    oop arrayClass = sysOop(arrayClassOopX);
    ObjectHeader* a = allocInEdenInline(arrayClass, 8, flagsPointers, nilOop());
    if (!a) a = allocObject(arrayClass, 8, flagsPointers, nilOop());
    if (!a) return 0;
    oop first = unsigned64ToOop(record->argument1, 0);
    STORE_OOP(a, 0, first ? first : nilOop());
    oop second = unsigned64ToOop(record->argument2, 0);
    STORE_OOP(a, 1, second ? second : nilOop());
    return oopOf(a);
}

// The code word selects the prototype (a negative SmallInteger -k names element k counted from 1);
// the arguments become its parameter.
oop failureFromErrorRecord(const ErrorRecord* record) {
    oop parameter = 0;
    if (record->code == errorRecordPairCode) {
        parameter = errorRecordPair(record);
    } else if (record->argument1 != 0 || record->code == errorRecordZeroKeptCode) {
        int32_t a = static_cast<int32_t>(record->argument1);
        parameter = signed64ToOop(record->argument1, a < 0 ? 0xFFFFFFFFu : 0);
    }
    if (record->code == 0) return makeFailureObject(failureCode(3), parameter);
    oop prototype = record->code;
    if (isSmallInteger(record->code) && smallIntegerValue(record->code) < 0)
        prototype = failureCode(static_cast<uint32_t>(-smallIntegerValue(record->code) - 1));
    return makeFailureObject(prototype, parameter);
}

// The failure-code element of the result, carrying its parameter as an integer when it has one.
oop failureOfResult(const PrimResult& result) {
    oop code = failureCode(static_cast<uint32_t>(result.failCode));
    if (!result.hasParam) return code;
    int32_t p = result.failParam;
    oop parameter = fitsSmallInteger(p) ? makeSmallInteger(p) : signed64ToOop(static_cast<uint32_t>(p), p < 0 ? 0xFFFFFFFFu : 0);
    return makeFailureObject(code, parameter);
}

// Success answers the value at once; a failure goes through the primitive protocol.
uint32_t answerPrimResult(const PrimResult& result, uint32_t argCount) {
    if (result.failCode == primSucceeded) return result.value;
    return primitiveFailed(failureOfResult(result), argCount);
}

// The result delivery builds the primitive method's frame, so the failure then goes into that
// frame's failure code (which does not return).
[[noreturn]] static void failFromC(oop failure) {
    currentCallOutRequest = 0;
    primReturnValue(nilOop());
    primitiveFailed(failure, 0xFFFFFFFFu);
    __builtin_trap();
}

void primFailWithCode(int32_t n) {
    failFromC(makeSmallInteger(n));
}

void primFailWithDetail(int32_t n) {
    failFromC(makeFailureObject(failureCode(0), makeSmallInteger(n)));
}

// ---------------------------------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------------------------------

// The byte object's body as bytes when the object is an instance of the registry class in slot x.
static const uint8_t* largeIntBytes(oop object, uint32_t x, uint32_t* length) {
    if (!isObjectRef(object) || object == 0) return nullptr;
    ObjectHeader* h = hdr(object);
    if (h->cls != sysOop(x) || hasPtrs(h)) return nullptr;
    *length = objDataSize(h);
    return reinterpret_cast<const uint8_t*>(objBody(h));
}

// The magnitude of up to eight little-endian bytes.
static uint64_t magnitudeOf(const uint8_t* bytes, uint32_t length) {
    uint64_t v = 0;
    for (uint32_t i = length; i > 0; i--) v = (v << 8) | bytes[i - 1];
    return v;
}

// Small sizes take exactly-4-byte large integers; size 8 takes any of at most 8 bytes.
int oopToCInteger(void* destination, oop object, int, uint32_t size) {
    uint64_t value;
    uint32_t length = 0;
    const uint8_t* bytes;
    bool wide = size == 8;
    if (size != 1 && size != 2 && size != 4 && !wide) return 0;
    if (isSmallInteger(object)) {
        value = static_cast<uint64_t>(static_cast<int64_t>(smallIntegerValue(object)));
    } else if (isCharacter(object)) {
        value = characterValue(object);
    } else if ((bytes = largeIntBytes(object, largePositiveIntegerClassOopX, &length)) != nullptr) {
        if (wide ? length > 8 : length != 4) return 0;
        value = magnitudeOf(bytes, length);
    } else if ((bytes = largeIntBytes(object, largeNegativeIntegerClassOopX, &length)) != nullptr) {
        if (wide ? length > 8 : length != 4) return 0;
        value = 0 - magnitudeOf(bytes, length);
    } else {
        return 0;
    }
    std::memcpy(destination, &value, size);
    return 1;
}

// A large integer of the magnitude with its high zero bytes dropped, in eden or wherever allocObject finds room.
static oop largeIntegerOf(uint64_t magnitude, bool negative) {
    uint32_t length = 1;
    while (length < 8 && (magnitude >> (8 * length)) != 0) length++;
    oop cls = sysOop(negative ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX);
    ObjectHeader* h = allocInEdenInline(cls, length, flagsBytes, 0);
    if (!h) h = allocObject(cls, length, flagsBytes, 0);
    if (!h) return 0;
    std::memcpy(objBody(h), &magnitude, length);
    return oopOf(h);
}

// SmallIntegers where the value fits, else a large integer of the magnitude and sign.
oop signed64ToOop(uint32_t low, uint32_t high) {
    int64_t v = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    if (fitsSmallInteger(v)) return makeSmallInteger(static_cast<int32_t>(v));
    if (v < 0) return largeIntegerOf(0 - static_cast<uint64_t>(v), true);
    return largeIntegerOf(static_cast<uint64_t>(v), false);
}

// SmallIntegers below 2^29, else a LargePositiveInteger.
oop unsigned64ToOop(uint32_t low, uint32_t high) {
    if (high == 0 && low <= static_cast<uint32_t>(smallIntegerMax)) return makeSmallInteger(static_cast<int32_t>(low));
    return largeIntegerOf((static_cast<uint64_t>(high) << 32) | low, false);
}

// ---------------------------------------------------------------------------------------------
// Strings and the character conversion table
// ---------------------------------------------------------------------------------------------

enum StringKind { notAString, nativeString, convertedString, twoByteString };

// How a byte object's class is converted: unchanged (native), through the table by byte or by code unit.
static StringKind stringKindOf(oop cls) {
    oop equivalent = primEquivalentClassHook(cls, 0);
    oop native = sysOop(byteStringClassIndex);
    if (cls == native || (equivalent != 0 && equivalent == native)) return nativeString;
    oop string = sysOop(stringClassOopX);
    if (cls == string || (equivalent != 0 && equivalent == string)) return convertedString;
    oop twoByte = sysOop(twoByteStringClassOopX);
    if (twoByte != nilOop() && (cls == twoByte || (equivalent != 0 && equivalent == twoByte))) return twoByteString;
    return notAString;
}

// The kind of a string object; notAString for immediates and pointer objects.
static StringKind stringKindOfObject(oop string) {
    if (!isObjectRef(string) || string == 0 || hasPtrs(hdr(string))) return notAString;
    return stringKindOf(classOf(string));
}

// Binary search over all 256 pairs.
int32_t lookupCharCode(uint32_t codePoint) {
    uint32_t lo = 0, hi = charConversionEntries;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint32_t c = charConversionTable[mid].codePoint;
        if (c == codePoint) return charConversionTable[mid].code;
        if (c < codePoint) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

// Native strings are copied as they are; the others go through the table, failing on a missing value.
uint8_t* stringToCBytes(oop string, uint8_t* destination, uint32_t count) {
    StringKind kind = stringKindOfObject(string);
    if (kind == notAString) return nullptr;
    ObjectHeader* h = hdr(string);
    uint32_t bytes = objDataSize(h);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(objBody(h));
    if (kind == twoByteString) {
        if (bytes / 2 < count) return nullptr;
        for (uint32_t i = 0; i < count; i++) {
            uint16_t unit;
            std::memcpy(&unit, source + 2 * i, 2);
            int32_t c = lookupCharCode(unit);
            if (c < 0) return nullptr;
            destination[i] = static_cast<uint8_t>(c);
        }
        return destination;
    }
    if (bytes < count) return nullptr;
    if (kind == nativeString) {
        if (count) std::memcpy(destination, source, count);
        return destination;
    }
    for (uint32_t i = 0; i < count; i++) {
        int32_t c = lookupCharCode(source[i]);
        if (c < 0) return nullptr;
        destination[i] = static_cast<uint8_t>(c);
    }
    return destination;
}

// Nothing is written when the object is no string or does not fit.
uint8_t* copyStringToC(oop string, uint8_t* destination, uint32_t capacity) {
    StringKind kind = stringKindOfObject(string);
    if (kind == notAString) return nullptr;
    uint32_t chars = objDataSize(hdr(string));
    if (kind == twoByteString) chars /= 2;
    if (chars > capacity) return nullptr;
    destination[chars] = 0;
    return stringToCBytes(string, destination, chars);
}

// The ByteArray is one byte longer than the string's body, so the final 0 always fits.
uint8_t* newCStringObject(oop string) {
    if (stringKindOfObject(string) == notAString) return nullptr;
    uint32_t bytes = objDataSize(hdr(string));
    ObjectHeader* a = allocObject(sysOop(byteArrayClassOopX), bytes + 1, flagsBytes, 0);
    if (!a) return nullptr;
    return copyStringToC(string, reinterpret_cast<uint8_t*>(objBody(a)), bytes);
}

// The bytes are copied unchanged into an instance of the native byte-string class.
oop newStringFromC(const void* bytes, uint32_t count) {
    if (!bytes) return 0;
    ObjectHeader* s = allocObject(sysOop(byteStringClassIndex), count, flagsBytes, 0);
    if (!s) return 0;
    if (count) std::memcpy(objBody(s), bytes, count);
    return oopOf(s);
}

// A body may go to C as it is when it lies in FixedSpace or holds a 0 terminator, and every
// character stands for itself in the table.
int canPassStringInPlace(oop string) {
    if (!isObjectRef(string) || string == 0 || hasPtrs(hdr(string))) return 0;
    ObjectHeader* h = hdr(string);
    oop cls = classOf(string);
    bool fixed = isFixedSizeCode(sizeField(h));
    if (fixed && cls == sysOop(byteStringClassIndex)) return 1;
    oop equivalent = primEquivalentClassHook(cls, 0);
    oop stringClass = sysOop(stringClassOopX), twoByte = sysOop(twoByteStringClassOopX);
    bool wide;
    if (cls == stringClass || (equivalent != 0 && equivalent == stringClass)) wide = false;
    else if (twoByte != nilOop() && (cls == twoByte || (equivalent != 0 && equivalent == twoByte))) wide = true;
    else return 0;
    uint32_t bytes = objDataSize(h);
    const uint8_t* body = reinterpret_cast<const uint8_t*>(objBody(h));
    uint32_t unitBytes = wide ? 2 : 1;
    if (!fixed) {
        uint32_t padded = 4 * bodyWordsFor(bytes);
        bool terminated = false;
        for (uint32_t at = padded; at >= unitBytes && !terminated; at -= unitBytes) {
            uint32_t unit = 0;
            std::memcpy(&unit, body + at - unitBytes, unitBytes);
            terminated = unit == 0;
        }
        if (!terminated) return 0;
    }
    for (uint32_t i = 0; i + unitBytes <= bytes; i += unitBytes) {
        uint32_t unit = 0;
        std::memcpy(&unit, body + i, unitBytes);
        if (lookupCharCode(unit) != static_cast<int32_t>(unit)) return 0;
    }
    return 1;
}

int (*becomeObjectsHook)(oop first, oop second) = nullptr;

// A FixedSpace copy of the bytes takes the object's identity; a copy that cannot be used is freed.
int pinInFixedSpace(oop object) {
    if (!isObjectRef(object) || object == 0) return 0;
    ObjectHeader* h = hdr(object);
    if (isFixedSizeCode(sizeField(h))) return 1;
    if (hasPtrs(h)) return 0;
    if (!becomeObjectsHook) return 0;
    uint32_t bytes = objDataSize(h);
    ObjectHeader* copy = allocFixedObject(classOf(object), bytes, flagsBytes | (h->flags & isImmutableBit), 0);
    if (!copy) return 0;
    if (bytes) std::memcpy(objBody(copy), objBody(h), bytes);
    int answer = becomeObjectsHook(object, oopOf(copy));
    if (!answer) freeObject(copy);
    return answer;
}

// The class takes a registry slot of its own the first time; the pairs are then sorted by code point.
int setStringEncoding(oop cls, const uint16_t* codePoints, uint16_t* mirror) {
    if (!isObjectRef(cls) || cls == 0 || cls == nilOop()) return 0;
    oop equivalent = primEquivalentClassHook(cls, 0);
    oop byteArray = sysOop(byteArrayClassOopX), string = sysOop(stringClassOopX);
    if (cls != byteArray && cls != string && (equivalent == 0 || (equivalent != byteArray && equivalent != string)))
        return 0;
    if (byteStringClassIndex == stringClassOopX) {
        int32_t slot = allocSysOopSlot();
        if (slot < 0) return 0;
        byteStringClassIndex = static_cast<uint32_t>(slot);
    }
    sysOopAtPut(cls, byteStringClassIndex);
    for (uint32_t b = 0; b < charConversionEntries; b++) {
        charConversionTable[b] = {codePoints[b], static_cast<uint8_t>(b), 0};
        if (mirror) mirror[b] = codePoints[b];
    }
    for (uint32_t i = 0; i < charConversionEntries; i++)
        for (uint32_t j = i + 1; j < charConversionEntries; j++)
            if (charConversionTable[j].codePoint < charConversionTable[i].codePoint) {
                CharConversion t = charConversionTable[i];
                charConversionTable[i] = charConversionTable[j];
                charConversionTable[j] = t;
            }
    return 1;
}

// Lookups depend on the order; the pad bytes stay 0.
const char* verifyCharConversionTable() {
    for (uint32_t i = 0; i < charConversionEntries; i++) {
        if (charConversionTable[i].pad != 0) return "conversion pair with a non-zero pad byte";
        if (i > 0 && charConversionTable[i].codePoint < charConversionTable[i - 1].codePoint)
            return "conversion table not sorted by code point";
    }
    return nullptr;
}

// Strings other than the native byte strings go through the code page into a terminated
// ByteArray; other byte objects pass their body when it is pinned or already terminated (in its
// padding, or by a final 0), else a terminated copy of the same class.
uint8_t* oopToCData(oop object) {
    if (!isObjectRef(object) || object == 0 || hasPtrs(hdr(object))) return nullptr;
    ObjectHeader* h = hdr(object);
    uint32_t bytes = objDataSize(h);
    oop cls = classOf(object);
    oop string = sysOop(stringClassOopX), native = sysOop(byteStringClassIndex), twoByte = sysOop(twoByteStringClassOopX);
    bool converted = cls != native && classInheritsFrom(cls, string);
    bool wide = !converted && classInheritsFrom(cls, twoByte);
    if (converted || wide) {
        uint32_t chars = wide ? bytes / 2 : bytes;
        ObjectHeader* a = allocInEdenInline(sysOop(byteArrayClassOopX), chars + 1, flagsBytes, 0);
        if (!a) a = allocObject(sysOop(byteArrayClassOopX), chars + 1, flagsBytes, 0);
        if (!a) return nullptr;
        uint8_t* out = reinterpret_cast<uint8_t*>(objBody(a));
        out[chars] = 0;
        return stringToCBytes(object, out, chars);
    }
    uint8_t* body = reinterpret_cast<uint8_t*>(objBody(h));
    if (isFixedSizeCode(sizeField(h))) return body;
    if (bytes % 4 != 0) {
        body[bytes] = 0;
        return body;
    }
    if (bytes > 0 && body[bytes - 1] == 0) return body;
    ObjectHeader* copy = allocInEdenInline(cls, bytes + 1, flagsBytes, 0);
    if (!copy) copy = allocObject(cls, bytes + 1, flagsBytes, 0);
    if (!copy) return nullptr;
    uint8_t* out = reinterpret_cast<uint8_t*>(objBody(copy));
    if (bytes) std::memcpy(out, objBody(hdr(object)), bytes);
    out[bytes] = 0;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Class tests
// ---------------------------------------------------------------------------------------------

// Longest superclass chain walked; a longer one can only be a cycle in a damaged image.
constexpr uint32_t superclassChainLimit = 1u << 16;

// Walks cls and its superclasses; nil targets are skipped, so nil never matches.
static bool chainHolds(oop cls, const oop* targets, uint32_t n) {
    oop nil = nilOop();
    uint32_t steps = 0;
    for (oop c = cls; isObjectRef(c) && c != 0 && c != nil && steps < superclassChainLimit; steps++) {
        for (uint32_t i = 0; i < n; i++)
            if (targets[i] == c) return true;
        ObjectHeader* h = hdr(c);
        if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4) return false;
        c = objBody(h)[classSuperclassSlot];
    }
    return false;
}

bool isKindOf(oop object, oop cls) {
    return classInheritsFrom(classOf(object), cls);
}

bool classInheritsFrom(oop cls, oop target) {
    oop t[] = {target};
    return chainHolds(cls, t, 1);
}

bool classInheritsFrom(oop cls, oop target1, oop target2) {
    oop t[] = {target1, target2};
    return chainHolds(cls, t, 2);
}

bool classInheritsFrom(oop cls, oop target1, oop target2, oop target3) {
    oop t[] = {target1, target2, target3};
    return chainHolds(cls, t, 3);
}

bool classInheritsFrom(oop cls, oop target1, oop target2, oop target3, oop target4) {
    oop t[] = {target1, target2, target3, target4};
    return chainHolds(cls, t, 4);
}

// ---------------------------------------------------------------------------------------------
// Text scanning
// ---------------------------------------------------------------------------------------------

constexpr uint32_t widthPageEntries = 256;
constexpr uint32_t widthPageCount = 256;   // a 16-bit stop entry names at most 256 pages

// Where the widths come from: one Array, or pages fetched on first use.
struct WidthSource {
    const uint32_t* widths;         // one width Array's elements, or 0 when paged
    uint32_t widthCount;
    const uint32_t* pages;          // the page objects (indexed elements of the pages argument)
    uint32_t pageCount;
    const uint32_t* pageBody[widthPageCount];
};

// The body of an Array of at least 256 elements, or 0.
static const uint32_t* widthArrayBody(oop array) {
    if (!isObjectRef(array) || array == 0 || hdr(array)->cls != sysOop(arrayClassOopX)) return nullptr;
    ObjectHeader* h = hdr(array);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) / 4 < widthPageEntries) return nullptr;
    return objBody(h);
}

// The width for stop entry e; false when it has none that is a SmallInteger.
static bool widthFor(WidthSource& s, uint32_t e, int32_t* width) {
    oop w;
    if (s.widths) {
        if (e >= s.widthCount) return false;
        w = s.widths[e];
    } else {
        uint32_t page = e / widthPageEntries;
        if (page >= s.pageCount) return false;
        if (!s.pageBody[page]) s.pageBody[page] = widthArrayBody(s.pages[page]);
        if (!s.pageBody[page]) return false;
        w = s.pageBody[page][e % widthPageEntries];
    }
    if (!isSmallInteger(w)) return false;
    *width = smallIntegerValue(w);
    return true;
}

// The argument checks both scans share; answers the failure, or primSucceeded when all hold.
static int32_t checkScanArguments(oop start, oop stop, oop source, oop rightX, oop stops, int32_t badArg,
                                  int32_t badRange) {
    if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(rightX)) return badArg;
    if (smallIntegerValue(rightX) < 1) return badArg;
    if (!isObjectRef(source) || source == 0 || hasPtrs(hdr(source))) return badArg;
    if (!isObjectRef(stops) || stops == 0 || hasPtrs(hdr(stops)) || objDataSize(hdr(stops)) < 512) return badArg;
    if (smallIntegerValue(start) < 1 || smallIntegerValue(stop) > static_cast<int32_t>(objDataSize(hdr(source))))
        return badRange;
    return primSucceeded;
}

// The receiver as a pointer object with at least `slots` slots whose destX is a SmallInteger, or 0.
static ObjectHeader* scannerOf(oop receiver, uint32_t slots) {
    if (!isObjectRef(receiver) || receiver == 0) return nullptr;
    ObjectHeader* h = hdr(receiver);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) / 4 < slots) return nullptr;
    if (!isSmallInteger(objBody(h)[scannerDestXSlot])) return nullptr;
    return h;
}

// Adds the widths of the characters until a stop entry, the right margin or the end; the
// receiver's destX and lastIndex tell where the scan ended.
static PrimResult scanCharacters(ObjectHeader* scanner, oop start, oop stop, oop source, oop rightX, oop stops,
                                 WidthSource& widths, int32_t badWidth) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(hdr(source)));
    const uint8_t* stopTable = reinterpret_cast<const uint8_t*>(objBody(hdr(stops)));
    int32_t right = smallIntegerValue(rightX);
    int32_t last = smallIntegerValue(stop);
    int64_t x = smallIntegerValue(objBody(scanner)[scannerDestXSlot]);
    uint32_t* fields = objBody(scanner);
    for (int32_t i = smallIntegerValue(start); i <= last; i++) {
        uint8_t b = bytes[i - 1];
        uint16_t e;
        std::memcpy(&e, stopTable + 2 * b, 2);
        if (e == scanStopEntry) {
            fields[scannerDestXSlot] = makeSmallInteger(static_cast<int32_t>(x));
            fields[scannerLastIndexSlot] = makeSmallInteger(i);
            return primAnswer(makeSmallInteger(b));
        }
        int32_t w;
        if (!widthFor(widths, e, &w)) return primFail(badWidth);
        int64_t next = x + w;
        if (next > right) {
            fields[scannerDestXSlot] = makeSmallInteger(static_cast<int32_t>(x));
            fields[scannerLastIndexSlot] = makeSmallInteger(i);
            return primAnswer(makeSmallInteger(-2));
        }
        if (next < smallIntegerMin) return primFail(badWidth);
        x = next;
    }
    fields[scannerDestXSlot] = makeSmallInteger(static_cast<int32_t>(x));
    fields[scannerLastIndexSlot] = stop;
    return primAnswer(makeSmallInteger(-1));
}

// Primitive 956: bad arguments fail with 3, a range outside the source with 6, a bad scanner with 4.
PrimResult primScanCharacters(oop receiver, oop start, oop stop, oop source, oop rightX, oop stops) {
    int32_t bad = checkScanArguments(start, stop, source, rightX, stops, 3, 6);
    if (bad != primSucceeded) return primFail(bad);
    ObjectHeader* scanner = scannerOf(receiver, scannerWidthsSlot + 1);
    if (!scanner) return primFail(4);
    const uint32_t* widthBody = widthArrayBody(objBody(scanner)[scannerWidthsSlot]);
    if (!widthBody) return primFail(4);
    WidthSource widths = {};
    widths.widths = widthBody;
    widths.widthCount = objDataSize(hdr(objBody(scanner)[scannerWidthsSlot])) / 4;
    return scanCharacters(scanner, start, stop, source, rightX, stops, widths, 4);
}

// Primitive 972: every failure is code 0; the pages are the indexed elements of an Array (or of
// an instance of a subclass of Array).
PrimResult primScanCharactersPaged(oop receiver, oop start, oop stop, oop source, oop rightX, oop stops,
                                   oop pages) {
    if (checkScanArguments(start, stop, source, rightX, stops, 0, 0) != primSucceeded) return primFail(0);
    ObjectHeader* scanner = scannerOf(receiver, scannerLastIndexSlot + 1);
    if (!scanner) return primFail(0);
    if (!isObjectRef(pages) || pages == 0 || !classInheritsFrom(classOf(pages), sysOop(arrayClassOopX))) return primFail(0);
    ObjectHeader* p = hdr(pages);
    uint32_t named = classNamedCount(classOf(pages));
    uint32_t slots = hasPtrs(p) && p->dataPtr != 0 ? objDataSize(p) / 4 : 0;
    if (slots < named) return primFail(0);
    WidthSource widths = {};
    widths.pages = objBody(p) + named;
    widths.pageCount = slots - named;
    return scanCharacters(scanner, start, stop, source, rightX, stops, widths, 0);
}

// The glue-called forms of the two scans.
extern "C" uint32_t primScanCharactersEntry(oop receiver, oop start, oop stop, oop source, oop rightX, oop stops) {
    return answerPrimResult(primScanCharacters(receiver, start, stop, source, rightX, stops), 5);
}
extern "C" uint32_t primScanCharactersPagedEntry(oop receiver, oop start, oop stop, oop source, oop rightX,
                                                 oop stops, oop pages) {
    return answerPrimResult(primScanCharactersPaged(receiver, start, stop, source, rightX, stops, pages), 6);
}

// Both scans take their arguments through the N-argument glue.
void registerTextScanPrimitives() {
    registerPrimitive(956, reinterpret_cast<const void*>(primScanCharactersEntry), 5);
    registerPrimitive(972, reinterpret_cast<const void*>(primScanCharactersPagedEntry), 6);
}
