// Helpers shared by primitive code: failure objects, integer and string conversions, class tests, text scanning.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// ---------------------------------------------------------------------------------------------
// Failure objects
// ---------------------------------------------------------------------------------------------

// The SmallInteger code word a C call's error record uses for a two-argument failure (-18).
constexpr oop errorRecordPairCode = makeSmallInteger(-18);
// The code word whose argument is kept even when it is 0 (-10).
constexpr oop errorRecordZeroKeptCode = makeSmallInteger(-10);

// Error record of a C call: a code word (0, a SmallInteger or an oop) and two argument words.
struct ErrorRecord {
    uint32_t code;
    uint32_t argument1;
    uint32_t argument2;
};
static_assert(sizeof(ErrorRecord) == 12, "an error record is three words");

// Failure code k: element k (from 0) of the failure-code Array; SmallInteger -(k+1) beyond it.
oop failureCode(uint32_t k);
// The prototype itself when immediate, without pointers or with parameter 0; else a copy carrying it.
oop makeFailureObject(oop prototype, oop parameter);
// The failure object a C call's error record stands for.
oop failureFromErrorRecord(const ErrorRecord* record);
// The failure object of a plain primitive's outcome: its code, carrying its parameter when it has one.
oop failureOfResult(const PrimResult& result);
// What a primitive function answers for a plain function's outcome: the value, or primitiveFailed's
// answer after recording the failure object (argCount: the primitive's argument count).
uint32_t answerPrimResult(const PrimResult& result, uint32_t argCount);

// Clears pending x87 exceptions that C code (a called function, a sender's caller) may have left.
inline void clearFloatStatus() { __asm__ volatile("fnclex"); }

// Fails the running primitive from C code with the SmallInteger n; control does not come back.
[[noreturn]] void primFailWithCode(int32_t n);
// The same with a copy of failure code 0 carrying the SmallInteger n.
[[noreturn]] void primFailWithDetail(int32_t n);

// ---------------------------------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------------------------------

// Stores an Integer object as a C integer of size 1, 2, 4 or 8 bytes; 1 after storing, else 0.
int oopToCInteger(void* destination, oop object, int unsignedFlag, uint32_t size);
// The integer object of a signed 64-bit value; 0 when it cannot be allocated.
oop signed64ToOop(uint32_t low, uint32_t high);
// The integer object of an unsigned 64-bit value; 0 when it cannot be allocated.
oop unsigned64ToOop(uint32_t low, uint32_t high);
// The address of NUL-terminated C data for a byte object (its body, or a fresh terminated copy
// valid until the next scavenge); 0 when a character does not map or no room is left.
uint8_t* oopToCData(oop object);

// ---------------------------------------------------------------------------------------------
// Strings and the character conversion table
// ---------------------------------------------------------------------------------------------

// One pair of the conversion table: a code point and the 8-bit code that stands for it.
struct CharConversion {
    uint16_t codePoint;
    uint8_t code;
    uint8_t pad;
};
static_assert(sizeof(CharConversion) == 4, "a conversion pair is one word");

constexpr uint32_t charConversionEntries = 256;

// Registry index of the native byte-string class (String until another class is installed).
extern uint32_t byteStringClassIndex;
// The conversion table, sorted by code point; all pairs (0, 0) until an encoding is installed.
extern CharConversion charConversionTable[charConversionEntries];
// The standard class (String, TwoByteString, Array, ByteArray) a class shares its access
// primitives with, or 0: method lookup's test, replaceable so tests can declare equivalences.
extern oop (*primEquivalentClassHook)(oop cls, int withStore);

// The 8-bit code of a code point through the table, or -1 when the table lacks it.
int32_t lookupCharCode(uint32_t codePoint);
// Converts count characters of a string into bytes at destination; answers destination, or 0.
uint8_t* stringToCBytes(oop string, uint8_t* destination, uint32_t count);
// The whole string plus a final 0, at most capacity characters; answers destination, or 0.
uint8_t* copyStringToC(oop string, uint8_t* destination, uint32_t capacity);
// A ByteArray holding the string as a C string; answers its body (valid until the next allocation), or 0.
uint8_t* newCStringObject(oop string);
// A new native byte string holding count bytes copied unchanged; 0 for a null pointer or no room.
oop newStringFromC(const void* bytes, uint32_t count);
// 1 when the C call-out may hand the string's own body to C, else 0.
int canPassStringInPlace(oop string);
// Exchanges the identities of two objects (every reference to one then names the other); 1 or 0.
// Set by the become code; while unset nothing can be pinned.
extern int (*becomeObjectsHook)(oop first, oop second);
// 1 when a byte object's body lies in FixedSpace, moving it there first (through become) when not;
// 0 for immediates, pointer objects, and when the move fails.
int pinInFixedSpace(oop object);
// Installs the native byte-string class and the conversion table from 256 code points; 1, or 0.
int setStringEncoding(oop cls, const uint16_t* codePoints, uint16_t* mirror);
// Checks that the conversion table is sorted by code point; text of the fault, or 0.
const char* verifyCharConversionTable();

// ---------------------------------------------------------------------------------------------
// Class tests
// ---------------------------------------------------------------------------------------------

// True when the object's class is cls or inherits from it.
bool isKindOf(oop object, oop cls);
// True when cls or one of its superclasses is one of the targets; nil never matches.
bool classInheritsFrom(oop cls, oop target);
bool classInheritsFrom(oop cls, oop target1, oop target2);
bool classInheritsFrom(oop cls, oop target1, oop target2, oop target3);
bool classInheritsFrom(oop cls, oop target1, oop target2, oop target3, oop target4);

// ---------------------------------------------------------------------------------------------
// Text scanning primitives (plain functions, receiver first)
// ---------------------------------------------------------------------------------------------

// Receiver slots of a scanner (counted from 0).
constexpr uint32_t scannerDestXSlot = 1;
constexpr uint32_t scannerLastIndexSlot = 2;
constexpr uint32_t scannerWidthsSlot = 3;
// The stop-table entry that ends a scan at its character.
constexpr uint16_t scanStopEntry = 0xFFFF;

// 956: measures characters start..stop of source against rightX with one width Array.
PrimResult primScanCharacters(oop receiver, oop start, oop stop, oop source, oop rightX, oop stops);
// 972: the same with the widths in 256-element pages.
PrimResult primScanCharactersPaged(oop receiver, oop start, oop stop, oop source, oop rightX, oop stops,
                                   oop pages);
// Enters primitives 956 and 972 in the primitive table.
void registerTextScanPrimitives();
