// The checks and operations both C object interfaces share: each answers a status the up family turns into a failure and the oe family into oeErrorCode.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The outcome of an operation; a non-zero status is the oe family's code.
enum CiStatus : int {
    ciOk = 0,
    ciRange = 1,          // a number out of range: SmallInteger range, a size, a start or index below 1
    ciInvalidOop = 2,     // an oop the validity rule refuses
    ciWrongClass = 3,     // the wrong class or kind
    ciIndex = 4,          // an index beyond the last indexed element or named field
    ciNoMemory = 5,       // an allocation failed
    ciRemember = 6,       // the remembered tables could not take a store
    ciStatusCount = 7,
};

// The SmallInteger code the up family fails with for each status (0 for ciOk).
constexpr int32_t upFailureCodes[ciStatusCount] = {0, -1, -3, -4, -7, -10, -16};

// Largest element count a new object may have: beyond it the byte size would not fit a body.
constexpr int32_t ciMaxElements = 0x10000000;

// What the copy operations move between an object and a C buffer.
enum CiCopyKind : int {
    ciCopyString,   // a String's bytes
    ciCopyBytes,    // any bytes object's bytes
    ciCopyInts,     // an Array's SmallIntegers as ints
    ciCopyFloats,   // an Array's Floats as floats
};

// The class tests of the is-functions (each answers 1 or 0 for a valid oop).
enum CiTest : int {
    ciTestString, ciTestByteArray, ciTestIntArray, ciTestFloatArray, ciTestBoolean, ciTestFloat,
    ciTestDouble, ciTestBytes,
};

// The oop validity rule: an immediate, or a multiple of 4 not below new space and outside the stack zone.
bool ciValidOop(oop x);

// Conversions from objects (check: apply the validity rule first).
int ciOopToBool(oop x, bool check, int* out);
int ciOopToInt(oop x, bool check, int32_t* out);
int ciOopToChar(oop x, bool check, int32_t* out);
int ciOopToFloat(oop x, bool check, float* out);
int ciOopToDouble(oop x, bool check, double* out);
// Conversions into objects.
int ciIntToOop(int32_t value, oop* out);
int ciFloatToOop(float value, oop* out);
int ciDoubleToOop(double value, oop* out);
// The Character of a signed char: its code is the char's signed value.
oop ciCharToOop(char c);

// New objects: a String or ByteArray (registry slot of the class) filled with a byte, an Array
// filled with an oop, and instances of a class.
int ciNewBytes(uint32_t classSlot, uint8_t fill, int32_t size, oop* out);
int ciNewArray(oop fill, int32_t size, bool check, oop* out);
int ciInstantiate(oop cls, bool check, oop* out);
int ciInstantiateIndexed(oop cls, int32_t n, bool check, oop* out);
int ciClassKind(oop x, bool check, int32_t* out);

// Copies between an object's indexed elements (from start, counting from 1) and a C buffer.
int ciCopyOut(CiCopyKind kind, oop object, void* buffer, int32_t maximum, int32_t start, bool check, int32_t* count);
int ciCopyIn(CiCopyKind kind, oop object, const void* buffer, int32_t maximum, int32_t start, bool check,
             int32_t* count);

// Sizes, element reads and stores (indices count from 1).
int ciNamedSize(oop x, bool check, int32_t* out);
int ciIndexedSize(oop x, bool check, int32_t* out);
int ciAt(oop x, int32_t i, bool check, oop* out);
int ciInstVarAt(oop x, int32_t i, bool check, oop* out);
int ciByteAt(oop x, int32_t i, bool check, uint8_t* out);
int ciIntAt(oop array, int32_t i, bool check, int32_t* out);
int ciFloatAt(oop array, int32_t i, bool check, float* out);
int ciDoubleAt(oop array, int32_t i, bool check, double* out);
int ciAtPut(oop x, int32_t i, oop value, bool check);
int ciInstVarAtPut(oop x, int32_t i, oop value, bool check);
int ciByteAtPut(oop x, int32_t i, uint8_t byte, bool check);
int ciIntAtPut(oop array, int32_t i, int32_t value, bool check, oop* stored);
int ciFloatAtPut(oop array, int32_t i, float value, bool check, oop* stored);

// Tests and the class.
int ciTestOop(CiTest test, oop x, bool check, int* out);
int ciIsKindOf(oop x, oop cls, bool check, int* out);
int ciClassOf(oop x, bool check, oop* out);

// The registry: a slot read and a slot store under the bound 0 .. sysOopHighestIndex().
int ciSysOopAt(int32_t index, oop* out);
int ciSysOopAtPut(int32_t index, oop value, bool check);
// A valid oop whose class is Semaphore or inherits from it.
bool ciIsSemaphore(oop x);

// The store check of storing value into target, answering ciRemember instead of ending the
// engine when a remembered table cannot take the target; the store itself is the caller's.
int ciCheckStore(ObjectHeader* target, oop value);
