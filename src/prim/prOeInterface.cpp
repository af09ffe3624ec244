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

oop oeOopToBool(oop x, int* out) {
    int v = 0;
    int s = ciOopToBool(x, true, &v);
    return oeReadInto(s, x, v, out);
}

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

oop oeOopToFloat(oop x, float* out) {
    float v = 0;
    int s = ciOopToFloat(x, true, &v);
    return oeReadInto(s, x, v, out);
}

oop oeOopToDouble(oop x, double* out) {
    double v = 0;
    int s = ciOopToDouble(x, true, &v);
    return oeReadInto(s, x, v, out);
}

// The whole int counts.
oop oeBoolToOop(int value) { return value ? trueOop() : falseOop(); }

oop oeIntToOop(int32_t value) {
    oop v = 0;
    int s = ciIntToOop(value, &v);
    return oeAnswer(s, v);
}
oop oeIntToOopAlt(int32_t value) { return oeIntToOop(value); }

oop oeCharToOop(char c) { return ciCharToOop(c); }

oop oeFloatToOop(float value) {
    oop v = 0;
    int s = ciFloatToOop(value, &v);
    return oeAnswer(s, v);
}
oop oeFloatToOopAlt(float value) { return oeFloatToOop(value); }

oop oeDoubleToOop(double value) {
    oop v = 0;
    int s = ciDoubleToOop(value, &v);
    return oeAnswer(s, v);
}
oop oeDoubleToOopAlt(double value) { return oeDoubleToOop(value); }

// ---- making objects ----

oop oeNewString(char fill, int32_t size) {
    oop v = 0;
    int s = ciNewBytes(stringClassOopX, static_cast<uint8_t>(fill), size, &v);
    return oeAnswer(s, v);
}

oop oeNewByteArray(unsigned char fill, int32_t size) {
    oop v = 0;
    int s = ciNewBytes(byteArrayClassOopX, fill, size, &v);
    return oeAnswer(s, v);
}

oop oeNewArray(oop fill, int32_t size) {
    oop v = 0;
    int s = ciNewArray(fill, size, true, &v);
    return oeAnswer(s, v);
}

oop oeInstantiate(oop cls) {
    oop v = 0;
    int s = ciInstantiate(cls, true, &v);
    return oeAnswer(s, v);
}

oop oeInstantiateIndexed(oop cls, int32_t n) {
    oop v = 0;
    int s = ciInstantiateIndexed(cls, n, true, &v);
    return oeAnswer(s, v);
}

int32_t oeClassKind(oop x) {
    int32_t v = 0;
    return oeFailed(ciClassKind(x, true, &v)) ? 0 : v;
}

// ---- copies ----

// The object with the count stored, or 0.
static oop oeCopied(int status, oop object, int32_t n, int32_t* count) { return oeReadInto(status, object, n, count); }

oop oeCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyString, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyBytes, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyInts, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyOut(ciCopyFloats, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyString, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyBytes, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyInts, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

oop oeCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start, int32_t* count) {
    int32_t n = 0;
    int s = ciCopyIn(ciCopyFloats, object, buffer, maximum, start, true, &n);
    return oeCopied(s, object, n, count);
}

// ---- sizes and elements ----

oop oeNamedSize(oop x, int32_t* out) {
    int32_t v = 0;
    int s = ciNamedSize(x, true, &v);
    return oeReadInto(s, x, v, out);
}

oop oeIndexedSize(oop x, int32_t* out) {
    int32_t v = 0;
    int s = ciIndexedSize(x, true, &v);
    return oeReadInto(s, x, v, out);
}

oop oeAt(oop x, int32_t i) {
    oop v = 0;
    int s = ciAt(x, i, true, &v);
    return oeAnswer(s, v);
}

oop oeInstVarAt(oop x, int32_t i) {
    oop v = 0;
    int s = ciInstVarAt(x, i, true, &v);
    return oeAnswer(s, v);
}

oop oeByteAt(oop x, int32_t i, unsigned char* out) {
    uint8_t v = 0;
    int s = ciByteAt(x, i, true, &v);
    return oeReadInto(s, x, static_cast<unsigned char>(v), out);
}

oop oeIntAt(oop array, int32_t i, int32_t* out) {
    int32_t v = 0;
    int s = ciIntAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

oop oeFloatAt(oop array, int32_t i, float* out) {
    float v = 0;
    int s = ciFloatAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

oop oeDoubleAt(oop array, int32_t i, double* out) {
    double v = 0;
    int s = ciDoubleAt(array, i, true, &v);
    return oeReadInto(s, array, v, out);
}

oop oeAtPut(oop x, int32_t i, oop value) {
    int s = ciAtPut(x, i, value, true);
    return oeAnswer(s, x);
}

oop oeInstVarAtPut(oop x, int32_t i, oop value) {
    int s = ciInstVarAtPut(x, i, value, true);
    return oeAnswer(s, x);
}

oop oeByteAtPut(oop x, int32_t i, unsigned char byte) {
    int s = ciByteAtPut(x, i, byte, true);
    return oeAnswer(s, x);
}

oop oeIntAtPut(oop array, int32_t i, int32_t value) {
    oop v = 0;
    int s = ciIntAtPut(array, i, value, true, &v);
    return oeAnswer(s, v);
}

oop oeFloatAtPut(oop array, int32_t i, float value) {
    oop v = 0;
    int s = ciFloatAtPut(array, i, value, true, &v);
    return oeAnswer(s, v);
}

// ---- tests ----

int oeIsImmediate(oop x) { return isImmediate(x) ? 1 : 0; }
int oeIsCharacter(oop x) { return isCharacter(x) ? 1 : 0; }
int oeIsSmallInteger(oop x) { return isSmallInteger(x) ? 1 : 0; }

// One test through the shared body; an invalid oop answers 0.
static int oeTest(CiTest test, oop x) {
    int v = 0;
    return oeFailed(ciTestOop(test, x, true, &v)) ? 0 : v;
}

int oeIsString(oop x) { return oeTest(ciTestString, x); }
int oeIsByteArray(oop x) { return oeTest(ciTestByteArray, x); }
int oeIsIntArray(oop x) { return oeTest(ciTestIntArray, x); }
int oeIsFloatArray(oop x) { return oeTest(ciTestFloatArray, x); }
int oeIsBoolean(oop x) { return oeTest(ciTestBoolean, x); }
int oeIsFloat(oop x) { return oeTest(ciTestFloat, x); }
int oeIsDouble(oop x) { return oeTest(ciTestDouble, x); }
int oeIsBytes(oop x) { return oeTest(ciTestBytes, x); }

int oeIsKindOf(oop x, oop cls) {
    int v = 0;
    return oeFailed(ciIsKindOf(x, cls, true, &v)) ? 0 : v;
}

int oeIsValidOop(oop x) { return ciValidOop(x) ? 1 : 0; }

oop oeClassOf(oop x) {
    oop v = 0;
    int s = ciClassOf(x, true, &v);
    return oeAnswer(s, v);
}

// ---- registry, signals and control ----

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

int32_t oeAllocSysOop() {
    int32_t index = allocSysOopSlot();
    if (index < 0) oeFailed(ciNoMemory);
    return index;
}

int oeSignalSemaphore(oop semaphore) { return upSignalSemaphore(semaphore); }
void oeSignalUser() { upSignalUser(); }
UserSignalHandler oeSetUserSignalHandler(UserSignalHandler handler) { return upSetUserSignalHandler(handler); }

int oeRegisterUserPrimitive(int32_t number, const void* function, int32_t argumentCount) {
    return upRegisterUserPrimitive(number, function, argumentCount);
}

oop oeNil() { return nilOop(); }
oop oeTrue() { return trueOop(); }
oop oeFalse() { return falseOop(); }
uint32_t oeLastError() { return oeErrorCode; }

// An immediate has no body: it answers 0 as of the wrong kind.
void* oeBodyAddress(oop x) {
    if (oeFailed(ciValidOop(x) ? ciOk : ciInvalidOop)) return nullptr;
    if (oeFailed(isObjectRef(x) ? ciOk : ciWrongClass)) return nullptr;
    return objBody(hdr(x));
}

oop oeSmallIntegerClass() { return sysOop(smallIntegerClassOopX); }
oop oeCharacterClass() { return sysOop(characterClassOopX); }
oop oeFloatClass() { return sysOop(floatClassOopX); }
oop oePointClass() { return sysOop(pointClassOopX); }
oop oeArrayClass() { return sysOop(arrayClassOopX); }
oop oeSemaphoreClass() { return sysOop(semaphoreClassOopX); }
oop oeStringClass() { return sysOop(stringClassOopX); }
oop oeLargePositiveIntegerClass() { return sysOop(largePositiveIntegerClassOopX); }
oop oeByteArrayClass() { return sysOop(byteArrayClassOopX); }
oop oeLargeNegativeIntegerClass() { return sysOop(largeNegativeIntegerClassOopX); }
oop oeTwoByteStringClass() { return sysOop(twoByteStringClassOopX); }
oop oeTwoByteSymbolClass() { return sysOop(twoByteSymbolClassOopX); }
oop oeDoubleClass() { return sysOop(doubleClassOopX); }

void oeNoOperation1() {}
void oeNoOperation2() {}

}  // extern "C"
