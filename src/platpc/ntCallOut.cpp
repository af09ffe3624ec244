// The C call-out: Smalltalk objects converted by C type code into a native frame, the guarded call, the result object.
#include "platpc/ntCallOut.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "ext/exEnviron.h"
#include "ext/exStartup.h"
#include "ext/exThapi.h"
#include "mman/mmProcess.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCall16.h"
#include "stack/stZone.h"

int32_t externalCallClassSlots[externalCallClassCount] = {-1, -1, -1, -1, -1, -1};
oop currentCallOutRequest = 0;
uint32_t callOutFlags = 0;

// The most bytes one call may reserve on the native stack; a larger request is a bad argument.
constexpr uint32_t callAreaLimit = 256 * 1024;
// The largest struct result that comes back in eax and edx.
constexpr uint32_t registerStructBytes = 8;

// Set while the arguments of a threaded call are converted: byte objects are pinned before their
// bodies are passed, and object references are refused.
static bool convertingThreaded = false;

// Exception flags of a record passed to a handler while frames are unwound.
constexpr DWORD exceptionUnwindingFlags = 0x2 | 0x4;

extern "C" void nativeCallRecover();

// The guard's handler: with catching on, records the exception and resumes at the recovery entry
// with the stack cut back to the registration; otherwise the search goes on to outer handlers.
extern "C" EXCEPTION_DISPOSITION nativeCallGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                        void*) {
    if (record->ExceptionFlags & exceptionUnwindingFlags) return ExceptionContinueSearch;
    uint32_t* registration = static_cast<uint32_t*>(frame);
    NativeCall* call = reinterpret_cast<NativeCall*>(static_cast<uintptr_t>(registration[2]));
    if (!call->catchErrors) return ExceptionContinueSearch;
    call->exceptionCode = record->ExceptionCode;
    call->exceptionAddress = addressOf(record->ExceptionAddress);
    context->Esp = addressOf(frame);
    context->Ebp = registration[3];
    context->Eip = addressOf(reinterpret_cast<const void*>(nativeCallRecover));
    return ExceptionContinueExecution;
}

// The class of a role when its slot was filled with a class object.
oop externalCallClass(uint32_t role) {
    if (role >= externalCallClassCount || externalCallClassSlots[role] < 0) return 0;
    oop cls = sysOop(static_cast<uint32_t>(externalCallClassSlots[role]));
    if (!isObjectRef(cls) || cls == 0 || cls == nilOop()) return 0;
    return cls;
}

// The bits column of the type table.
uint32_t cTypeSizeInBits(uint32_t code) {
    static const uint8_t bits[cLastResultCode + 1] = {8,  8,  16, 16, 32, 32, 32, 32, 32, 64, 0,  16,
                                                       32, 32, 0,  32, 0,  0,  0,  32, 32, 32, 32, 0,
                                                       64, 64, 8,  16, 32, 32, 64, 32, 32, 32};
    return code <= cLastResultCode ? bits[code] : 0;
}

// n rounded up to a whole number of words.
static constexpr uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// ---------------------------------------------------------------------------------------------
// Argument conversion
// ---------------------------------------------------------------------------------------------

// Where the arguments come from and where their words go.
struct CallPlan {
    oop thisObject;
    const uint8_t* typeCodes;
    uint32_t returnCode;        // read before the call: a callback may move the type codes
    uint32_t count;             // C arguments, the interface object included
    uint32_t nargs, nRegArgs;   // the Smalltalk arguments and how many the Stack header holds
    const uint32_t* argBase;
    uint32_t structResultSize;
    uint32_t bufferOffset;      // the struct-result buffer, from the area start
    uint8_t* area;
    ErrorRecord* failure;
};

// Argument j (first argument first) of the primitive's argument area.
static oop argumentAt(const CallPlan& p, uint32_t j) {
    uint32_t k = p.nargs > p.nRegArgs ? p.nargs - p.nRegArgs : 0;
    if (k > j) return p.argBase[k - j];
    return currentStack->arg[j - k];
}

// True for a byte object (a non-immediate without pointers).
static bool isByteObject(oop x) { return isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)); }
// True for an object with pointer slot 0.
static bool hasSlotZero(oop x) {
    return isObjectRef(x) && x != 0 && hasPtrs(hdr(x)) && hdr(x)->dataPtr != 0 && objDataSize(hdr(x)) >= 4;
}
// The body address of a byte object.
static uint32_t bodyAddress(oop x) { return hdr(x)->dataPtr; }

// A SmallInteger directly, else an Integer that converts to 4 bytes.
static bool integerWord(oop x, uint32_t* word) {
    if (isSmallInteger(x)) {
        *word = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    return oopToCInteger(word, x, 1, 4) != 0;
}

// True for a LargePositiveInteger or LargeNegativeInteger of exactly 4 bytes.
static bool isFourByteLargeInteger(oop x) {
    if (!isByteObject(x)) return false;
    oop cls = hdr(x)->cls;
    return (cls == sysOop(largePositiveIntegerClassOopX) || cls == sysOop(largeNegativeIntegerClassOopX)) &&
           objDataSize(hdr(x)) == 4;
}

// Steps 4-6 of the pointer conversion: address classes, the byte-holder class, nil.
static bool addressObjectWord(oop x, uint32_t* word) {
    if (x == nilOop()) {
        *word = 0;
        return true;
    }
    if (!hasSlotZero(x)) return false;
    oop cls = classOf(x);
    oop a1 = externalCallClass(1), a2 = externalCallClass(2), a3 = externalCallClass(3),
        a4 = externalCallClass(4);
    bool identical = cls != 0 && (cls == a1 || cls == a2 || cls == a3);
    if (identical || classInheritsFrom(cls, a1 ? a1 : nilOop(), a2 ? a2 : nilOop(), a3 ? a3 : nilOop(),
                                       a4 ? a4 : nilOop()))
        return integerWord(objBody(hdr(x))[0], word);
    oop holder = externalCallClass(byteHolderClassRole);
    if (holder && classInheritsFrom(cls, holder)) {
        oop bytes = objBody(hdr(x))[0];
        if (!isByteObject(bytes) || !classInheritsFrom(classOf(bytes), sysOop(externalBytesClassOopX))) return false;
        if (convertingThreaded && !pinInFixedSpace(bytes)) return false;
        *word = bodyAddress(bytes);
        return true;
    }
    return false;
}

// True for an instance of the string class, the native byte-string class, the two-byte string
// class or a subclass of one of them.
static bool isStringObject(oop x) {
    if (!isByteObject(x)) return false;
    oop twoByte = sysOop(twoByteStringClassOopX);
    return classInheritsFrom(classOf(x), sysOop(stringClassOopX), sysOop(byteStringClassIndex), twoByte);
}

// The pointer conversion of codes 11-13, 16 and 20-22.
bool pointerWord(oop x, uint32_t* word) {
    if (isSmallInteger(x)) {
        *word = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    if (isCharacter(x)) {
        *word = characterValue(x);
        return true;
    }
    if (x == nilOop()) return addressObjectWord(x, word);
    if (convertingThreaded && isByteObject(x) && !isFourByteLargeInteger(x)) {
        // A call thread reads the body while Smalltalk runs: it must not move, nor be a copy.
        if (!pinInFixedSpace(x) || (isStringObject(x) && !canPassStringInPlace(x))) return false;
        *word = bodyAddress(x);
        return true;
    }
    if (isStringObject(x)) {
        *word = addressOf(oopToCData(x));
        return *word != 0;
    }
    if (isByteObject(x)) {
        if (isFourByteLargeInteger(x)) return oopToCInteger(word, x, 1, 4) != 0;
        *word = bodyAddress(x);
        return true;
    }
    return addressObjectWord(x, word);
}

// The by-reference conversion of code 19.
static bool referenceWord(oop x, uint32_t* word) {
    if (isImmediate(x)) return false;
    if (x != nilOop() && isByteObject(x)) {
        if (convertingThreaded && !pinInFixedSpace(x)) return false;
        *word = bodyAddress(x);
        return true;
    }
    return addressObjectWord(x, word);
}

// Appends n bytes at the cursor when they fit below limit.
static bool put(uint8_t** cursor, const uint8_t* limit, const void* bytes, uint32_t n) {
    if (static_cast<uint32_t>(limit - *cursor) < roundUp4(n)) return false;
    std::memcpy(*cursor, bytes, n);
    if (roundUp4(n) > n) std::memset(*cursor + n, 0, roundUp4(n) - n);
    *cursor += roundUp4(n);
    return true;
}

bool numberAsDouble(oop x, double* value) {
    if (isSmallInteger(x)) {
        *value = smallIntegerValue(x);
        return true;
    }
    if (!isByteObject(x) || hdr(x)->dataPtr == 0) return false;
    oop cls = hdr(x)->cls;
    uint32_t size = objDataSize(hdr(x));
    if (cls == sysOop(floatClassOopX) && size >= 4) {
        float f;
        std::memcpy(&f, objBody(hdr(x)), 4);
        *value = f;
        return true;
    }
    if (cls == sysOop(doubleClassOopX) && size >= 8) {
        std::memcpy(value, objBody(hdr(x)), 8);
        return true;
    }
    return false;
}

// Converts one argument by its code and appends its words; false with *code set (0: bad argument).
static bool convertArgument(uint32_t type, oop x, uint8_t** cursor, const uint8_t* limit, uint32_t* code) {
    *code = 0;
    uint32_t word = 0;
    switch (type) {
    case cChar: case cUChar: case cShort: case cUShort: case cLong: case cULong: case cInt: case cUInt:
        if (isSmallInteger(x)) word = static_cast<uint32_t>(smallIntegerValue(x));
        else if (isCharacter(x)) word = characterValue(x);
        else if (!oopToCInteger(&word, x, type & 1, 4)) return false;
        return put(cursor, limit, &word, 4);
    case cFloat: {
        double d;
        if (!numberAsDouble(x, &d)) return false;
        float f;
        if (isSmallInteger(x) || hdr(x)->cls != sysOop(floatClassOopX)) f = static_cast<float>(d);
        else std::memcpy(&f, objBody(hdr(x)), 4);
        return put(cursor, limit, &f, 4);
    }
    case cDouble: case cLongDouble: {
        double d;
        if (!numberAsDouble(x, &d)) return false;
        return put(cursor, limit, &d, 8);
    }
    case cInt64: case cUInt64: {
        uint64_t v;
        if (isSmallInteger(x)) v = static_cast<uint64_t>(static_cast<int64_t>(smallIntegerValue(x)));
        else if (!oopToCInteger(&v, x, type == cUInt64, 8)) return false;
        return put(cursor, limit, &v, 8);
    }
    case cBool8: case cBool16: case cBoolInt: case cBoolLong: case cBool64: {
        if (x != trueOop() && x != falseOop()) return false;
        uint64_t v = x == trueOop() ? 1 : 0;
        return put(cursor, limit, &v, type == cBool64 ? 8 : 4);
    }
    case cOop:
        if (convertingThreaded) return false;
        return put(cursor, limit, &x, 4);
    case cStruct: {
        oop structClass = externalCallClass(structClassRole);
        if (!structClass || !hasSlotZero(x) || !classInheritsFrom(classOf(x), structClass)) return false;
        oop bytes = objBody(hdr(x))[0];
        if (!isByteObject(bytes)) return false;
        uint32_t size = objDataSize(hdr(bytes));
        return put(cursor, limit, size ? objBody(hdr(bytes)) : nullptr, size);
    }
    case cObjectBytes:
        if (!referenceWord(x, &word)) return false;
        break;
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cNearPointer2: case cFarPointer2:
    case cFlatPointer2:
        if (!pointerWord(x, &word)) return false;
        break;
    default:
        return false;
    }
    if (isByteObject(x) && x != nilOop() && (hdr(x)->flags & isImmutableBit) && word == bodyAddress(x)) {
        *code = callFailImmutable;
        return false;
    }
    return put(cursor, limit, &word, 4);
}

// The stub's fill step: the hidden struct-result pointer first when there is one, then every
// argument in order; the first that fails names its position in the failure record.
static int fillArguments(void* context, uint32_t* area) {
    CallPlan& p = *static_cast<CallPlan*>(context);
    uint8_t* cursor = reinterpret_cast<uint8_t*>(area);
    p.area = cursor;
    const uint8_t* limit = cursor + p.bufferOffset;
    if (p.typeCodes[0] == cStruct && p.structResultSize > registerStructBytes) {
        uint32_t buffer = addressOf(cursor + p.bufferOffset);
        put(&cursor, limit, &buffer, 4);
    }
    for (uint32_t i = 0; i < p.count; i++) {
        oop x = p.thisObject ? (i == 0 ? p.thisObject : argumentAt(p, i - 1)) : argumentAt(p, i);
        uint32_t code;
        if (!convertArgument(p.typeCodes[1 + i], x, &cursor, limit, &code)) {
            p.failure->code = code;
            p.failure->argument1 = i + 1;
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Result conversion
// ---------------------------------------------------------------------------------------------

// Fails the call with a code word and an argument; answers 0 for the caller to hand on.
static oop failWith(ErrorRecord* failure, uint32_t code, uint32_t argument) {
    failure->code = code;
    failure->argument1 = argument;
    return 0;
}

// A holder whose body can take n bytes.
static bool isByteHolder(oop holder, uint32_t n) {
    return isByteObject(holder) && hdr(holder)->dataPtr != 0 && objDataSize(hdr(holder)) >= n;
}

// An allocated integer, or the no-memory failure.
static oop integerOrFail(oop value, ErrorRecord* failure) {
    return value ? value : failWith(failure, callFailNoMemory, 0);
}

// Converts the raw result of a call by its return code, writing into the holder where the type
// asks for one; 0 with the failure record filled.
oop cResultToObject(uint32_t type, uint32_t low, uint32_t high, double floatResult, const uint8_t* structBuffer,
                    uint32_t structResultSize, oop holder, uint32_t errnoValue, uint32_t lastError,
                    ErrorRecord* failure) {
    switch (type) {
    case cChar: return makeSmallInteger(static_cast<int8_t>(low));
    case cUChar: return makeSmallInteger(static_cast<uint8_t>(low));
    case cShort: return makeSmallInteger(static_cast<int16_t>(low));
    case cUShort: return makeSmallInteger(static_cast<uint16_t>(low));
    case cLong: case cInt:
        return integerOrFail(signed64ToOop(low, static_cast<int32_t>(low) < 0 ? 0xFFFFFFFFu : 0), failure);
    case cULong: case cUInt: return integerOrFail(unsigned64ToOop(low, 0), failure);
    case cFloat: {
        if (!isByteHolder(holder, 4)) return failWith(failure, callFailNoMemory, 0);
        float f = static_cast<float>(floatResult);
        std::memcpy(objBody(hdr(holder)), &f, 4);
        return holder;
    }
    case cDouble: case cLongDouble:
        if (!isByteHolder(holder, 8)) return failWith(failure, callFailNoMemory, 0);
        std::memcpy(objBody(hdr(holder)), &floatResult, 8);
        return holder;
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cNearPointer2:
    case cFarPointer2: case cFlatPointer2: {
        if (!hasSlotZero(holder)) return failWith(failure, callFailNoMemory, 0);
        oop address = unsigned64ToOop(low, 0);
        if (!address) return failWith(failure, callFailNoMemory, 0);
        storeOop(hdr(holder), 0, address);
        return holder;
    }
    case cOop:
        // A word that names no object would hand the image a wild reference.
        if (!isValidOopForDebugging(low)) return failWith(failure, callFailUnsupported, 0);
        return low;
    case cStruct: {
        oop bytes = hasSlotZero(holder) ? objBody(hdr(holder))[0] : 0;
        if (!isByteHolder(bytes, structResultSize)) return failWith(failure, callFailNoMemory, 0);
        uint32_t registers[2] = {low, high};
        const void* from = structResultSize <= registerStructBytes ? static_cast<const void*>(registers) : structBuffer;
        if (structResultSize) std::memcpy(objBody(hdr(bytes)), from, structResultSize);
        return holder;
    }
    case cVoid: return nilOop();
    case cInt64: return integerOrFail(signed64ToOop(low, high), failure);
    case cUInt64: return integerOrFail(unsigned64ToOop(low, high), failure);
    case cBool8: return (low & 0xFF) ? trueOop() : falseOop();
    case cBool16: return (low & 0xFFFF) ? trueOop() : falseOop();
    case cBoolInt: case cBoolLong: return low ? trueOop() : falseOop();
    case cBool64: return (low | high) ? trueOop() : falseOop();
    case cHResult:
        if (static_cast<int32_t>(low) < 0) return failWith(failure, callFailHResult, low);
        return integerOrFail(signed64ToOop(low, 0), failure);
    case cErrnoResult:
        if (low == 0xFFFFFFFFu) return failWith(failure, callFailCError, 0 - errnoValue);
        return integerOrFail(unsigned64ToOop(low, 0), failure);
    case cWin32Bool:
        if (low == 0) return failWith(failure, callFailCError, lastError);
        return integerOrFail(unsigned64ToOop(low, 0), failure);
    default:
        return failWith(failure, callFailUnsupported, 0);
    }
}

// The stub's finish step: errno and the OS error are read at once, then the result converted.
static uint32_t finishCall(void* context, NativeCall* call) {
    uint32_t errnoValue = static_cast<uint32_t>(errno);
    uint32_t lastError = GetLastError();
    CallPlan& p = *static_cast<CallPlan*>(context);
    return cResultToObject(p.returnCode, call->resultLow, call->resultHigh, call->floatResult,
                           p.area + p.bufferOffset, p.structResultSize, currentCallOutRequest, errnoValue, lastError,
                           p.failure);
}

// True for a return code the engine thread can convert.
static bool isResultCode(uint32_t code) {
    return code <= cLastResultCode && code != cUnsizedPointer && code != cUnsizedPointer2;
}

// ---------------------------------------------------------------------------------------------
// The call
// ---------------------------------------------------------------------------------------------

static oop threadedCallOut(CallPlan& plan, uint32_t address, uint32_t total);

oop callOut(uint32_t flags, oop thisObject, uint32_t function, const uint8_t* typeCodes, uint32_t nargs,
            uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
            ErrorRecord* failure) {
    if (flags & callFlag16Bit) {
        if (flags & callFlagThreaded) return failWith(failure, callFailUnsupported, 0);
        return call16(flags & callFlagLeftToRight ? 1 : 0, thisObject, function, typeCodes, nargs, nRegArgs, argBase,
                      structArgBytes, structResultSize, failure);
    }
    uint32_t address = function;
    if (!thisObject && !integerWord(function, &address)) return failWith(failure, callFailBadFunction, 0);
    if (address == 0) return failWith(failure, callFailBadFunction, 0);
    uint32_t count = nargs + (thisObject ? 1 : 0);
    uint32_t returnCode = typeCodes[0];
    if (!isResultCode(returnCode)) return failWith(failure, callFailUnsupported, 0);
    uint64_t total = uint64_t(roundUp4(structArgBytes)) + roundUp4(structResultSize) + 4 + 8ull * count;
    if (structArgBytes > callAreaLimit || structResultSize > callAreaLimit || total > callAreaLimit)
        return failWith(failure, 0, 0);
    CallPlan plan = {};
    plan.thisObject = thisObject;
    plan.typeCodes = typeCodes;
    plan.returnCode = returnCode;
    plan.count = count;
    plan.nargs = nargs;
    plan.nRegArgs = nRegArgs;
    plan.argBase = argBase;
    plan.structResultSize = structResultSize;
    plan.bufferOffset = (static_cast<uint32_t>(total) - roundUp4(structResultSize)) & ~3u;
    plan.failure = failure;
    if (flags & callFlagThreaded) return threadedCallOut(plan, address, static_cast<uint32_t>(total));
    NativeCall call = {};
    call.function = address;
    call.areaBytes = static_cast<uint32_t>(total);
    call.fill = fillArguments;
    call.finish = finishCall;
    call.context = &plan;
    call.popFloat = returnCode == cFloat || returnCode == cDouble || returnCode == cLongDouble;
    call.catchErrors = catchExternalCallErrors ? 1 : 0;
    uint32_t outcome = nativeCallGuarded(&call);
    if (outcome == nativeCallRefused) return 0;
    if (outcome == nativeCallFaulted) {
        failure->code = callFailException;
        failure->argument1 = call.exceptionCode;
        failure->argument2 = call.exceptionAddress;
        return 0;
    }
    return call.answer;
}

// ---------------------------------------------------------------------------------------------
// Threaded calls
// ---------------------------------------------------------------------------------------------

// The arguments go into the call record of the active process's thread, which is then woken;
// the answer is the Semaphore the process waits on until the call is done.
static oop threadedCallOut(CallPlan& plan, uint32_t address, uint32_t total) {
    uint32_t returnCode = plan.returnCode;
    if (returnCode == cOop) return failWith(plan.failure, callFailUnsupported, 0);
    uint32_t need = (total > plan.structResultSize ? total : plan.structResultSize) + 40;
    ThreadInfo* t = nullptr;
    int32_t error = attachCallThread(activeProcess(), need, &t);
    if (error) return failWith(plan.failure, static_cast<uint32_t>(error), 0);
    CallRecord* r = reinterpret_cast<CallRecord*>(t->chain);
    convertingThreaded = true;
    int filled = fillArguments(&plan, reinterpret_cast<uint32_t*>(callRecordArea(r)));
    convertingThreaded = false;
    if (!filled) {
        releaseThreadProcess(t);
        return 0;
    }
    r->callback = 0;
    r->function = address;
    r->error = 0;
    r->returnCode = static_cast<int32_t>(returnCode);
    r->structResultSize = plan.structResultSize;
    r->argumentBytes = total;
    oop semaphore = threadSemaphore(t);
    wakeCallThread(t);
    return semaphore;
}

// The stub's fill step on a call thread: the record's argument words.
static int copyRecordArguments(void* context, uint32_t* area) {
    CallRecord* r = static_cast<CallRecord*>(context);
    std::memcpy(area, callRecordArea(r), r->argumentBytes);
    return 1;
}

// The stub's finish step on a call thread: the raw result at byte 32 and the error word, both
// read at once after the call.
static uint32_t finishRecord(void* context, NativeCall* call) {
    uint32_t errnoValue = static_cast<uint32_t>(errno);
    uint32_t lastError = GetLastError();
    CallRecord* r = static_cast<CallRecord*>(context);
    uint8_t* out = callRecordArea(r);
    uint32_t type = static_cast<uint32_t>(r->returnCode);
    if (type == cFloat) {
        float f = static_cast<float>(call->floatResult);
        std::memcpy(out, &f, 4);
    } else if (type == cDouble || type == cLongDouble) {
        std::memcpy(out, &call->floatResult, 8);
    } else if (type == cStruct && r->structResultSize > registerStructBytes) {
        uint32_t buffer = (r->argumentBytes - roundUp4(r->structResultSize)) & ~3u;
        std::memmove(out, out + buffer, r->structResultSize);
    } else {
        std::memcpy(out, &call->resultLow, 4);
        std::memcpy(out + 4, &call->resultHigh, 4);
    }
    r->error = type == cHResult ? call->resultLow : type == cErrnoResult ? 0 - errnoValue : lastError;
    return 1;
}

void executeCallRecord(ThreadInfo* t) {
    CallRecord* r = reinterpret_cast<CallRecord*>(t->chain);
    uint32_t type = static_cast<uint32_t>(r->returnCode);
    NativeCall call = {};
    call.function = r->function;
    call.areaBytes = r->argumentBytes;
    call.fill = copyRecordArguments;
    call.finish = finishRecord;
    call.context = r;
    call.popFloat = type == cFloat || type == cDouble || type == cLongDouble;
    call.catchErrors = catchExternalCallErrors ? 1 : 0;
    if (nativeCallGuarded(&call) == nativeCallFaulted) {
        r->returnCode = static_cast<int32_t>(callFailException);
        std::memcpy(callRecordArea(r), &call.exceptionCode, 4);
        std::memcpy(callRecordArea(r) + 4, &call.exceptionAddress, 4);
    }
}

oop callResultToObject(ThreadInfo* t, ErrorRecord* failure, oop holder) {
    CallRecord* r = reinterpret_cast<CallRecord*>(t->chain);
    const uint8_t* raw = callRecordArea(r);
    uint32_t low, high;
    std::memcpy(&low, raw, 4);
    std::memcpy(&high, raw + 4, 4);
    if (r->returnCode < 0) {
        failure->code = callFailException;
        failure->argument1 = low;
        failure->argument2 = high;
        return 0;
    }
    uint32_t type = static_cast<uint32_t>(r->returnCode);
    double value = 0.0;
    if (type == cFloat) {
        float f;
        std::memcpy(&f, raw, 4);
        value = f;
    } else if (type == cDouble || type == cLongDouble) {
        std::memcpy(&value, raw, 8);
    }
    failure->code = callFailCError;
    failure->argument1 = r->error;
    oop result = cResultToObject(type, low, high, value, raw, r->structResultSize, holder, 0 - r->error, r->error,
                                 failure);
    if (!result && failure->code == callFailNoMemory) releaseThreadProcess(t);
    return result;
}
