// The oe family of the C object interface: for any C code on the engine thread; a failed call answers 0 and leaves its code in oeErrorCode.
#include "mman/mmRegistry.h"
#include "prim/prCInterface.h"
#include "prim/prUserPrim.h"

extern "C" {
uint32_t oeErrorCode = 0;
}

// Records a failure's code (success leaves the previous one) and answers whether it failed.
static bool oeFailed(int status) {
    if (status == ciOk) return false;
    oeErrorCode = static_cast<uint32_t>(status);
    return true;
}

// The answer of a call that produced value: value on success, 0 on failure (callers compute the
// status in a statement of its own, before the value is read).
static oop oeAnswer(int status, oop value) { return oeFailed(status) ? 0 : value; }

// The answer of a call that reads a C value for x: x with the value stored, or 0.
template <typename T>
static oop oeReadInto(int status, oop x, T value, T* out) {
    if (oeFailed(status)) return 0;
    *out = value;
    return x;
}

extern "C" {

// ---- conversions ----

// 1 for true, 0 for false.
oop oeOopToBool(oop x, int* out) {
    int v = 0;
    int s = ciOopToBool(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// A SmallInteger's value.
oop oeOopToInt(oop x, int32_t* out) {
    int32_t v = 0;
    int s = ciOopToInt(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// The low 8 bits of the code.
oop oeOopToChar(oop x, char* out) {
    int32_t v = 0;
    int s = ciOopToChar(x, true, &v);
    return oeReadInto(s, x, static_cast<char>(v & 0xFF), out);
}

// The float of a Float or a subclass.
oop oeOopToFloat(oop x, float* out) {
    float v = 0;
    int s = ciOopToFloat(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// The double of a Double or a subclass.
oop oeOopToDouble(oop x, double* out) {
    double v = 0;
    int s = ciOopToDouble(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// The whole int counts.
oop oeBoolToOop(int value) { return value ? trueOop() : falseOop(); }

// The SmallInteger of an int in range.
oop oeIntToOop(int32_t value) {
    oop v = 0;
    int s = ciIntToOop(value, &v);
    return oeAnswer(s, v);
}
// The same under its second name.
oop oeIntToOopAlt(int32_t value) { return oeIntToOop(value); }

// The Character of a signed char.
oop oeCharToOop(char c) { return ciCharToOop(c); }

// A new Float.
oop oeFloatToOop(float value) {
    oop v = 0;
    int s = ciFloatToOop(value, &v);
    return oeAnswer(s, v);
}
// The same under its second name.
oop oeFloatToOopAlt(float value) { return oeFloatToOop(value); }

// A new Double.
oop oeDoubleToOop(double value) {
    oop v = 0;
    int s = ciDoubleToOop(value, &v);
    return oeAnswer(s, v);
}
// The same under its second name.
oop oeDoubleToOopAlt(double value) { return oeDoubleToOop(value); }

// ---- making objects ----

// A new String of size fill bytes.
oop oeNewString(char fill, int32_t size) {
    oop v = 0;
    int s = ciNewBytes(stringClassOopX, static_cast<uint8_t>(fill), size, &v);
    return oeAnswer(s, v);
}

// A new ByteArray of size fill bytes.
oop oeNewByteArray(unsigned char fill, int32_t size) {
    oop v = 0;
    int s = ciNewBytes(byteArrayClassOopX, fill, size, &v);
    return oeAnswer(s, v);
}

// A new Array of size fill oops.
oop oeNewArray(oop fill, int32_t size) {
    oop v = 0;
    int s = ciNewArray(fill, size, true, &v);
    return oeAnswer(s, v);
}

// A new instance of a non-indexable class.
oop oeInstantiate(oop cls) {
    oop v = 0;
    int s = ciInstantiate(cls, true, &v);
    return oeAnswer(s, v);
}

// A new instance of an indexable class with n elements.
oop oeInstantiateIndexed(oop cls, int32_t n) {
    oop v = 0;
    int s = ciInstantiateIndexed(cls, n, true, &v);
    return oeAnswer(s, v);
}

// The class's instance kind (0, 1 or 2).
int32_t oeClassKind(oop x) {
    int32_t v = 0;
    return oeFailed(ciClassKind(x, true, &v)) ? 0 : v;
}

// ---- copies ----

// The object with the count stored, or 0.
static oop oeCopied(int status, oop object, int32_t n, int32_t* count) { return oeReadInto(status, object, n, count); }

// A String's bytes from start into buffer.
oop oeCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyString, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// A bytes object's bytes from start into buffer.
oop oeCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyBytes, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// An Array's SmallIntegers from start into ints.
oop oeCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyInts, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// An Array's Floats from start into floats.
oop oeCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyFloats, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// Bytes from buffer into a String from start.
oop oeCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyString, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// Bytes from buffer into a bytes object from start.
oop oeCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyBytes, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// Ints from buffer into an Array as SmallIntegers.
oop oeCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyInts, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// Floats from buffer into an Array as new Floats.
oop oeCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyFloats, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// ---- sizes and elements ----

// The named field count.
oop oeNamedSize(oop x, int32_t* out) {
    int32_t v = 0;
    int s = ciNamedSize(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// The indexed element count.
oop oeIndexedSize(oop x, int32_t* out) {
    int32_t v = 0;
    int s = ciIndexedSize(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// Indexed element i of a pointer object.
oop oeAt(oop x, int32_t i) {
    oop v = 0;
    int s = ciAt(x, i, true, &v);
    return oeAnswer(s, v);
}

// Named field i of a pointer object.
oop oeInstVarAt(oop x, int32_t i) {
    oop v = 0;
    int s = ciInstVarAt(x, i, true, &v);
    return oeAnswer(s, v);
}

// Byte i of a bytes object.
oop oeByteAt(oop x, int32_t i, unsigned char* out) {
    uint8_t v = 0;
    int s = ciByteAt(x, i, true, &v);
    return oeReadInto(s, x, static_cast<unsigned char>(v), out);
}

// An Array's SmallInteger element i.
oop oeIntAt(oop array, int32_t i, int32_t* out) {
    int32_t v = 0;
    int s = ciIntAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

// An Array's Float element i.
oop oeFloatAt(oop array, int32_t i, float* out) {
    float v = 0;
    int s = ciFloatAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

// An Array's Double element i.
oop oeDoubleAt(oop array, int32_t i, double* out) {
    double v = 0;
    int s = ciDoubleAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

// Stores value as indexed element i.
oop oeAtPut(oop x, int32_t i, oop value) {
    int s = ciAtPut(x, i, value, true);
    return oeAnswer(s, x);
}

// Stores value as named field i.
oop oeInstVarAtPut(oop x, int32_t i, oop value) {
    int s = ciInstVarAtPut(x, i, value, true);
    return oeAnswer(s, x);
}

// Stores byte i of a bytes object.
oop oeByteAtPut(oop x, int32_t i, unsigned char byte) {
    int s = ciByteAtPut(x, i, byte, true);
    return oeAnswer(s, x);
}

// Stores an int as SmallInteger element i of an Array.
oop oeIntAtPut(oop array, int32_t i, int32_t value) {
    oop v = 0;
    int s = ciIntAtPut(array, i, value, true, &v);
    return oeAnswer(s, v);
}

// Stores a new Float as element i of an Array.
oop oeFloatAtPut(oop array, int32_t i, float value) {
    oop v = 0;
    int s = ciFloatAtPut(array, i, value, true, &v);
    return oeAnswer(s, v);
}

// ---- tests ----

// 1 for an immediate (no check).
int oeIsImmediate(oop x) { return isImmediate(x) ? 1 : 0; }
// 1 for a Character (no check).
int oeIsCharacter(oop x) { return isCharacter(x) ? 1 : 0; }
// 1 for a SmallInteger (no check).
int oeIsSmallInteger(oop x) { return isSmallInteger(x) ? 1 : 0; }

// One test through the shared body; an invalid oop answers 0.
static int oeTest(CiTest test, oop x) {
    int v = 0;
    return oeFailed(ciTestOop(test, x, true, &v)) ? 0 : v;
}

// 1 for a String.
int oeIsString(oop x) { return oeTest(ciTestString, x); }
// 1 for a ByteArray.
int oeIsByteArray(oop x) { return oeTest(ciTestByteArray, x); }
// 1 for an Array of SmallIntegers.
int oeIsIntArray(oop x) { return oeTest(ciTestIntArray, x); }
// 1 for an Array of Floats.
int oeIsFloatArray(oop x) { return oeTest(ciTestFloatArray, x); }
// 1 for true or false.
int oeIsBoolean(oop x) { return oeTest(ciTestBoolean, x); }
// 1 for a Float.
int oeIsFloat(oop x) { return oeTest(ciTestFloat, x); }
// 1 for a Double.
int oeIsDouble(oop x) { return oeTest(ciTestDouble, x); }
// 1 for a bytes object.
int oeIsBytes(oop x) { return oeTest(ciTestBytes, x); }

// 1 when the class is cls or inherits from it.
int oeIsKindOf(oop x, oop cls) {
    int v = 0;
    return oeFailed(ciIsKindOf(x, cls, true, &v)) ? 0 : v;
}

// 1 when the validity rule accepts the oop.
int oeIsValidOop(oop x) { return ciValidOop(x) ? 1 : 0; }

// The class.
oop oeClassOf(oop x) {
    oop v = 0;
    int s = ciClassOf(x, true, &v);
    return oeAnswer(s, v);
}

// ---- registry, signals and control ----

// A registry slot.
oop oeSysOopAt(int32_t index) {
    oop v = 0;
    int s = ciSysOopAt(index, &v);
    return oeAnswer(s, v);
}

// The value is checked before the index.
oop oeSysOopAtPut(int32_t index, oop value) {
    if (oeFailed(ciValidOop(value) ? ciOk : ciInvalidOop)) return 0;
    int s = ciSysOopAtPut(index, value, true);
    return oeAnswer(s, value);
}

// A registry slot handed out to C.
int32_t oeAllocSysOop() {
    int32_t index = allocSysOopSlot();
    if (index < 0) oeFailed(ciNoMemory);
    return index;
}

// Signals a Semaphore (0 for anything else).
int oeSignalSemaphore(oop semaphore) { return upSignalSemaphore(semaphore); }
// Raises the user signal (any thread).
void oeSignalUser() { upSignalUser(); }
// Installs the user signal handler, answering the previous one.
UserSignalHandler oeSetUserSignalHandler(UserSignalHandler handler) { return upSetUserSignalHandler(handler); }

// Registers a user primitive forwarded to upRegisterUserPrimitive.
int oeRegisterUserPrimitive(int32_t number, const void* function, int32_t argumentCount) {
    return upRegisterUserPrimitive(number, function, argumentCount);
}

// Nil.
oop oeNil() { return nilOop(); }
// True.
oop oeTrue() { return trueOop(); }
// False.
oop oeFalse() { return falseOop(); }
// The last oe failure code.
uint32_t oeLastError() { return oeErrorCode; }

// An immediate has no body: it answers 0 as of the wrong kind.
void* oeBodyAddress(oop x) {
    if (oeFailed(ciValidOop(x) ? ciOk : ciInvalidOop)) return nullptr;
    if (oeFailed(isObjectRef(x) ? ciOk : ciWrongClass)) return nullptr;
    return objBody(hdr(x));
}

// The registry's class of that name.
oop oeSmallIntegerClass() { return sysOop(smallIntegerClassOopX); }
// The registry's class of that name.
oop oeCharacterClass() { return sysOop(characterClassOopX); }
// The registry's class of that name.
oop oeFloatClass() { return sysOop(floatClassOopX); }
// The registry's class of that name.
oop oePointClass() { return sysOop(pointClassOopX); }
// The registry's class of that name.
oop oeArrayClass() { return sysOop(arrayClassOopX); }
// The registry's class of that name.
oop oeSemaphoreClass() { return sysOop(semaphoreClassOopX); }
// The registry's class of that name.
oop oeStringClass() { return sysOop(stringClassOopX); }
// The registry's class of that name.
oop oeLargePositiveIntegerClass() { return sysOop(largePositiveIntegerClassOopX); }
// The registry's class of that name.
oop oeByteArrayClass() { return sysOop(byteArrayClassOopX); }
// The registry's class of that name.
oop oeLargeNegativeIntegerClass() { return sysOop(largeNegativeIntegerClassOopX); }
// The registry's class of that name.
oop oeTwoByteStringClass() { return sysOop(twoByteStringClassOopX); }
// The registry's class of that name.
oop oeTwoByteSymbolClass() { return sysOop(twoByteSymbolClassOopX); }
// The registry's class of that name.
oop oeDoubleClass() { return sysOop(doubleClassOopX); }

// Does nothing.
void oeNoOperation1() {}
// Does nothing.
void oeNoOperation2() {}

}  // extern "C"
