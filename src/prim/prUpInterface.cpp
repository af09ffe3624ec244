// The up family of the C object interface: for code inside a primitive; every failed check fails the running primitive with a negative SmallInteger.
#include "ext/exPrimUtil.h"
#include "ext/exSendMessage.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "prim/prCInterface.h"
#include "prim/prUserPrim.h"
#include "prim/prUserPrims.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

extern "C" {
UpErrorHandler upErrorHandler = nullptr;
UserSignalHandler userSignalHandler = nullptr;
int32_t upCheckOops = 1;
}

// The handler sees the code first (not for a failed remembering), then the primitive fails
// with it; control goes back to translated code, never to the caller.
[[noreturn]] static void upFailStatus(int status) {
    int32_t code = upFailureCodes[status];
    if (status != ciRemember && upErrorHandler) upErrorHandler(code);
    primFailWithCode(code);
}

// Passes a value through, failing the primitive on a non-zero status; callers compute the status
// in a statement of its own, so the value is read only after the operation stored it.
template <typename T>
static T upChecked(int status, T value) {
    if (status != ciOk) upFailStatus(status);
    return value;
}

// Whether the oop checks apply (the class checks always do).
static bool checking() { return upCheckOops != 0; }

// Runs an operation that stores its result through its last argument: the result, or the
// primitive fails with the operation's status.
template <typename T, typename Op, typename... Given>
static T upResult(Op op, Given... given) {
    T v{};
    int s = op(given..., &v);
    return upChecked(s, v);
}

extern "C" {

// ---- conversions ----

// 1 for true, 0 for false.
int upOopToBool(oop x) {
    return upResult<int>(ciOopToBool, x, checking());
}

// A SmallInteger's value.
int32_t upOopToInt(oop x) {
    return upResult<int32_t>(ciOopToInt, x, checking());
}

// A Character's code.
int32_t upOopToChar(oop x) {
    return upResult<int32_t>(ciOopToChar, x, checking());
}

// The float of a Float or a subclass.
float upOopToFloat(oop x) {
    return upResult<float>(ciOopToFloat, x, checking());
}

// The double of a Double or a subclass.
double upOopToDouble(oop x) {
    return upResult<double>(ciOopToDouble, x, checking());
}

// Only the low byte counts.
oop upBoolToOop(int value) { return (value & 0xFF) ? trueOop() : falseOop(); }

// The SmallInteger of an int in range.
oop upIntToOop(int32_t value) {
    return upResult<oop>(ciIntToOop, value);
}
// The same under its second name.
oop upIntToOopAlt(int32_t value) { return upIntToOop(value); }

// The Character of a signed char.
oop upCharToOop(char c) { return ciCharToOop(c); }

// A new Float.
oop upFloatToOop(float value) {
    return upResult<oop>(ciFloatToOop, value);
}
// The same under its second name.
oop upFloatToOopAlt(float value) { return upFloatToOop(value); }

// A new Double.
oop upDoubleToOop(double value) {
    return upResult<oop>(ciDoubleToOop, value);
}
// The same under its second name.
oop upDoubleToOopAlt(double value) { return upDoubleToOop(value); }

// ---- making objects ----

// A new String of size fill bytes.
oop upNewString(char fill, int32_t size) {
    return upResult<oop>(ciNewBytes, stringClassOopX, static_cast<uint8_t>(fill), size);
}

// A new ByteArray of size fill bytes.
oop upNewByteArray(unsigned char fill, int32_t size) {
    return upResult<oop>(ciNewBytes, byteArrayClassOopX, fill, size);
}

// A new Array of size fill oops.
oop upNewArray(oop fill, int32_t size) {
    return upResult<oop>(ciNewArray, fill, size, checking());
}

// A new instance of a non-indexable class.
oop upInstantiate(oop cls) {
    return upResult<oop>(ciInstantiate, cls, checking());
}

// A new instance of an indexable class with n elements.
oop upInstantiateIndexed(oop cls, int32_t n) {
    return upResult<oop>(ciInstantiateIndexed, cls, n, checking());
}

// The class's instance kind (0, 1 or 2).
int32_t upClassKind(oop x) {
    return upResult<int32_t>(ciClassKind, x, checking());
}

// ---- copies ----

// A String's bytes from start into buffer.
int32_t upCopyStringOut(oop object, void* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyOut, ciCopyString, object, buffer, maximum, start, checking());
}

// A bytes object's bytes from start into buffer.
int32_t upCopyBytesOut(oop object, void* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyOut, ciCopyBytes, object, buffer, maximum, start, checking());
}

// An Array's SmallIntegers from start into ints.
int32_t upCopyIntArrayOut(oop object, int32_t* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyOut, ciCopyInts, object, buffer, maximum, start, checking());
}

// An Array's Floats from start into floats.
int32_t upCopyFloatArrayOut(oop object, float* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyOut, ciCopyFloats, object, buffer, maximum, start, checking());
}

// Bytes from buffer into a String from start.
int32_t upCopyStringIn(oop object, const void* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyIn, ciCopyString, object, buffer, maximum, start, checking());
}

// Bytes from buffer into a bytes object from start.
int32_t upCopyBytesIn(oop object, const void* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyIn, ciCopyBytes, object, buffer, maximum, start, checking());
}

// Ints from buffer into an Array as SmallIntegers.
int32_t upCopyIntArrayIn(oop object, const int32_t* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyIn, ciCopyInts, object, buffer, maximum, start, checking());
}

// Floats from buffer into an Array as new Floats.
int32_t upCopyFloatArrayIn(oop object, const float* buffer, int32_t maximum, int32_t start) {
    return upResult<int32_t>(ciCopyIn, ciCopyFloats, object, buffer, maximum, start, checking());
}

// ---- sizes and elements ----

// The named field count.
int32_t upNamedSize(oop x) {
    return upResult<int32_t>(ciNamedSize, x, checking());
}

// The indexed element count.
int32_t upIndexedSize(oop x) {
    return upResult<int32_t>(ciIndexedSize, x, checking());
}

// Indexed element i of a pointer object.
oop upAt(oop x, int32_t i) {
    return upResult<oop>(ciAt, x, i, checking());
}

// Named field i of a pointer object.
oop upInstVarAt(oop x, int32_t i) {
    return upResult<oop>(ciInstVarAt, x, i, checking());
}

// Byte i of a bytes object.
int32_t upByteAt(oop x, int32_t i) {
    return upResult<uint8_t>(ciByteAt, x, i, checking());
}

// An Array's SmallInteger element i.
int32_t upIntAt(oop array, int32_t i) {
    return upResult<int32_t>(ciIntAt, array, i, checking());
}

// An Array's Float element i.
float upFloatAt(oop array, int32_t i) {
    return upResult<float>(ciFloatAt, array, i, checking());
}

// An Array's Double element i.
double upDoubleAt(oop array, int32_t i) {
    return upResult<double>(ciDoubleAt, array, i, checking());
}

// Stores value as indexed element i.
oop upAtPut(oop x, int32_t i, oop value) {
    int s = ciAtPut(x, i, value, checking());
    return upChecked(s, value);
}

// Stores value as named field i.
oop upInstVarAtPut(oop x, int32_t i, oop value) {
    int s = ciInstVarAtPut(x, i, value, checking());
    return upChecked(s, value);
}

// Stores byte i of a bytes object.
oop upByteAtPut(oop x, int32_t i, unsigned char byte) {
    int s = ciByteAtPut(x, i, byte, checking());
    return upChecked(s, x);
}

// Stores an int as SmallInteger element i of an Array.
oop upIntAtPut(oop array, int32_t i, int32_t value) {
    return upResult<oop>(ciIntAtPut, array, i, value, checking());
}

// Stores a new Float as element i of an Array.
oop upFloatAtPut(oop array, int32_t i, float value) {
    return upResult<oop>(ciFloatAtPut, array, i, value, checking());
}

// ---- tests ----

// 1 for an immediate (no check).
int upIsImmediate(oop x) { return isImmediate(x) ? 1 : 0; }
// 1 for a Character (no check).
int upIsCharacter(oop x) { return isCharacter(x) ? 1 : 0; }
// 1 for a SmallInteger (no check).
int upIsSmallInteger(oop x) { return isSmallInteger(x) ? 1 : 0; }

// One test through the shared body.
static int upTest(CiTest test, oop x) {
    return upResult<int>(ciTestOop, test, x, checking());
}

// 1 for a String.
int upIsString(oop x) { return upTest(ciTestString, x); }
// 1 for a ByteArray.
int upIsByteArray(oop x) { return upTest(ciTestByteArray, x); }
// 1 for an Array of SmallIntegers.
int upIsIntArray(oop x) { return upTest(ciTestIntArray, x); }
// 1 for an Array of Floats.
int upIsFloatArray(oop x) { return upTest(ciTestFloatArray, x); }
// 1 for true or false.
int upIsBoolean(oop x) { return upTest(ciTestBoolean, x); }
// 1 for a Float.
int upIsFloat(oop x) { return upTest(ciTestFloat, x); }
// 1 for a Double.
int upIsDouble(oop x) { return upTest(ciTestDouble, x); }
// 1 for a bytes object.
int upIsBytes(oop x) { return upTest(ciTestBytes, x); }

// 1 when the class is cls or inherits from it.
int upIsKindOf(oop x, oop cls) {
    return upResult<int>(ciIsKindOf, x, cls, checking());
}

// The class.
oop upClassOf(oop x) {
    return upResult<oop>(ciClassOf, x, checking());
}

// An assertion fails with the class code, without the error handler, when its test answers 0.
static int upMustBe(int answer) {
    if (!answer) primFailWithCode(upFailureCodes[ciWrongClass]);
    return answer;
}

// UpIsBytes, failing -4 on 0.
int upMustBeBytes(oop x) { return upMustBe(upIsBytes(x)); }
// UpIsCharacter, failing -4 on 0.
int upMustBeCharacter(oop x) { return upMustBe(upIsCharacter(x)); }
// UpIsSmallInteger, failing -4 on 0.
int upMustBeSmallInteger(oop x) { return upMustBe(upIsSmallInteger(x)); }
// UpIsString, failing -4 on 0.
int upMustBeString(oop x) { return upMustBe(upIsString(x)); }
// UpIsByteArray, failing -4 on 0.
int upMustBeByteArray(oop x) { return upMustBe(upIsByteArray(x)); }
// UpIsIntArray, failing -4 on 0.
int upMustBeIntArray(oop x) { return upMustBe(upIsIntArray(x)); }
// UpIsFloatArray, failing -4 on 0.
int upMustBeFloatArray(oop x) { return upMustBe(upIsFloatArray(x)); }
// UpIsBoolean, failing -4 on 0.
int upMustBeBoolean(oop x) { return upMustBe(upIsBoolean(x)); }
// UpIsFloat, failing -4 on 0.
int upMustBeFloat(oop x) { return upMustBe(upIsFloat(x)); }

// ---- registry, signals and control ----

// A registry slot.
oop upSysOopAt(int32_t index) {
    return upResult<oop>(ciSysOopAt, index);
}

// Stores value into a registry slot.
oop upSysOopAtPut(int32_t index, oop value) {
    int s = ciSysOopAtPut(index, value, checking());
    return upChecked(s, value);
}

// A registry slot handed out to C.
int32_t upAllocSysOop() {
    int32_t index = allocSysOopSlot();
    if (index < 0) upFailStatus(ciNoMemory);
    return index;
}

// Anything that is not a Semaphore is answered 0; nothing fails.
int upSignalSemaphore(oop semaphore) {
    if (!ciIsSemaphore(semaphore)) return 0;
    signalSemaphore(semaphore);
    return 1;
}

// Callable from any thread: it only counts a request and wakes an idle engine.
void upSignalUser() { signalInterruptAndWake(userSignalInterrupt, 2, 0); }

// Installs the user signal handler, answering the previous one.
UserSignalHandler upSetUserSignalHandler(UserSignalHandler handler) {
    UserSignalHandler previous = userSignalHandler;
    userSignalHandler = handler;
    return previous;
}

// Installs the error handler, answering the previous one.
UpErrorHandler upSetErrorHandler(UpErrorHandler handler) {
    UpErrorHandler previous = upErrorHandler;
    upErrorHandler = handler;
    return previous;
}

// Registers a user primitive when number, count and function are in range.
int upRegisterUserPrimitive(int32_t number, const void* function, int32_t argumentCount) {
    if (number < static_cast<int32_t>(userPrimitiveFirst) || number > static_cast<int32_t>(userPrimitiveLast)) return 0;
    if (argumentCount < 0 || argumentCount > static_cast<int32_t>(userPrimitiveMaxArgs) || !function) return 0;
    registerUserPrimitive(static_cast<uint32_t>(number), function, static_cast<uint32_t>(argumentCount));
    return 1;
}

// A code outside the SmallInteger range cannot be a failure code: it fails as a number out of range.
void upFail(int32_t code) {
    primFailWithCode(fitsSmallInteger(code) ? code : upFailureCodes[ciRange]);
}
// UpFail under its second name.
void upFailAlt(int32_t code) { upFail(code); }

// Nil.
oop upNil() { return nilOop(); }

// The value is always checked, whatever upCheckOops says; the primitive then ends with it and
// translated code continues (control does not come back).
void upReturn(oop value) {
    if (!ciValidOop(value)) upFailStatus(ciInvalidOop);
    primReturnFromC(value);
}

// Ends the primitive with nil.
void upReturnNil() { upReturn(nilOop()); }
// Ends the primitive with true.
void upReturnTrue() { upReturn(trueOop()); }

// The receiver word while the primitive runs without a frame; once the frame exists, its receiver.
oop upReturnReceiver() {
    Stack* s = currentStack;
    oop receiver = s->receiver ? s->receiver : *frameSlot(s->fp, frameReceiverX);
    primReturnValue(receiver);
    return receiver;
}

}  // extern "C"
