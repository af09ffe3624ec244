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

// Runs an operation that stores its result through its last argument: the result, or 0.
template <typename T, typename Op, typename... Given>
static oop oeResult(Op op, Given... given) {
    T v{};
    int s = op(given..., &v);
    return oeAnswer(s, v);
}

// Runs an operation that stores a C value for x through its last argument: x with the value
// stored into out, or 0.
template <typename T, typename Op, typename... Given>
static oop oeRead(oop x, T* out, Op op, Given... given) {
    T v{};
    int s = op(given..., &v);
    return oeReadInto(s, x, v, out);
}

extern "C" {

// ---- conversions ----

// 1 for true, 0 for false.
oop oeOopToBool(oop x, int* out) {
    return oeRead<int>(x, out, ciOopToBool, x, true);
}

// A SmallInteger's value.
oop oeOopToInt(oop x, int32_t* out) {
    return oeRead<int32_t>(x, out, ciOopToInt, x, true);
}

// The low 8 bits of the code.
oop oeOopToChar(oop x, char* out) {
    int32_t v = 0;
    int s = ciOopToChar(x, true, &v);
    return oeReadInto(s, x, static_cast<char>(v & 0xFF), out);
}

// The float of a Float or a subclass.
oop oeOopToFloat(oop x, float* out) {
    return oeRead<float>(x, out, ciOopToFloat, x, true);
}

// The double of a Double or a subclass.
oop oeOopToDouble(oop x, double* out) {
    return oeRead<double>(x, out, ciOopToDouble, x, true);
}

// The whole int counts.
oop oeBoolToOop(int value) { return value ? trueOop() : falseOop(); }

// The SmallInteger of an int in range.
oop oeIntToOop(int32_t value) {
    return oeResult<oop>(ciIntToOop, value);
}
// The same under its second name.
oop oeIntToOopAlt(int32_t value) { return oeIntToOop(value); }

// The Character of a signed char.
oop oeCharToOop(char c) { return ciCharToOop(c); }

// A new Float.
oop oeFloatToOop(float value) {
    return oeResult<oop>(ciFloatToOop, value);
}
// The same under its second name.
oop oeFloatToOopAlt(float value) { return oeFloatToOop(value); }

// A new Double.
oop oeDoubleToOop(double value) {
    return oeResult<oop>(ciDoubleToOop, value);
}
// The same under its second name.
oop oeDoubleToOopAlt(double value) { return oeDoubleToOop(value); }

// ---- making objects ----

// A new String of size fill bytes.
oop oeNewString(char fill, int32_t size) {
    return oeResult<oop>(ciNewBytes, stringClassOopX, static_cast<uint8_t>(fill), size);
}

// A new ByteArray of size fill bytes.
oop oeNewByteArray(unsigned char fill, int32_t size) {
    return oeResult<oop>(ciNewBytes, byteArrayClassOopX, fill, size);
}

// A new Array of size fill oops.
oop oeNewArray(oop fill, int32_t size) {
    return oeResult<oop>(ciNewArray, fill, size, true);
}

// A new instance of a non-indexable class.
oop oeInstantiate(oop cls) {
    return oeResult<oop>(ciInstantiate, cls, true);
}

// A new instance of an indexable class with n elements.
oop oeInstantiateIndexed(oop cls, int32_t n) {
    return oeResult<oop>(ciInstantiateIndexed, cls, n, true);
}

// The class's instance kind (0, 1 or 2).
int32_t oeClassKind(oop x) {
    int32_t v = 0;
    return oeFailed(ciClassKind(x, true, &v)) ? 0 : v;
}

// ---- copies ----

// A String's bytes from start into buffer.
oop oeCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyOut, ciCopyString, object, buffer, maximum, start, true);
}

// A bytes object's bytes from start into buffer.
oop oeCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyOut, ciCopyBytes, object, buffer, maximum, start, true);
}

// An Array's SmallIntegers from start into ints.
oop oeCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyOut, ciCopyInts, object, buffer, maximum, start, true);
}

// An Array's Floats from start into floats.
oop oeCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyOut, ciCopyFloats, object, buffer, maximum, start, true);
}

// Bytes from buffer into a String from start.
oop oeCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyIn, ciCopyString, object, buffer, maximum, start, true);
}

// Bytes from buffer into a bytes object from start.
oop oeCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyIn, ciCopyBytes, object, buffer, maximum, start, true);
}

// Ints from buffer into an Array as SmallIntegers.
oop oeCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyIn, ciCopyInts, object, buffer, maximum, start, true);
}

// Floats from buffer into an Array as new Floats.
oop oeCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    return oeRead<int32_t>(object, count, ciCopyIn, ciCopyFloats, object, buffer, maximum, start, true);
}

// ---- sizes and elements ----

// The named field count.
oop oeNamedSize(oop x, int32_t* out) {
    return oeRead<int32_t>(x, out, ciNamedSize, x, true);
}

// The indexed element count.
oop oeIndexedSize(oop x, int32_t* out) {
    return oeRead<int32_t>(x, out, ciIndexedSize, x, true);
}

// Indexed element i of a pointer object.
oop oeAt(oop x, int32_t i) {
    return oeResult<oop>(ciAt, x, i, true);
}

// Named field i of a pointer object.
oop oeInstVarAt(oop x, int32_t i) {
    return oeResult<oop>(ciInstVarAt, x, i, true);
}

// Byte i of a bytes object.
oop oeByteAt(oop x, int32_t i, unsigned char* out) {
    return oeRead<uint8_t>(x, out, ciByteAt, x, i, true);
}

// An Array's SmallInteger element i.
oop oeIntAt(oop array, int32_t i, int32_t* out) {
    return oeRead<int32_t>(array, out, ciIntAt, array, i, true);
}

// An Array's Float element i.
oop oeFloatAt(oop array, int32_t i, float* out) {
    return oeRead<float>(array, out, ciFloatAt, array, i, true);
}

// An Array's Double element i.
oop oeDoubleAt(oop array, int32_t i, double* out) {
    return oeRead<double>(array, out, ciDoubleAt, array, i, true);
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
    return oeResult<oop>(ciIntAtPut, array, i, value, true);
}

// Stores a new Float as element i of an Array.
oop oeFloatAtPut(oop array, int32_t i, float value) {
    return oeResult<oop>(ciFloatAtPut, array, i, value, true);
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
    return oeResult<oop>(ciClassOf, x, true);
}

// ---- registry, signals and control ----

// A registry slot.
oop oeSysOopAt(int32_t index) {
    return oeResult<oop>(ciSysOopAt, index);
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
