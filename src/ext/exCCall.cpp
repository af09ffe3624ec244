// The C call primitives: external-call settings, calls described by arguments or by the calling method, C primitives.
#include "ext/exCCall.h"

#include "ext/exCData.h"
#include "ext/exComCall.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCallback.h"
#include "platpc/ntIdle.h"
#include "stack/stDnu.h"
#include "stack/stInterrupt.h"
#include "mman/mmProcess.h"
#include "stack/stPrimitive.h"
#include "stack/stSend.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tPrimTable.h"

int32_t externalCallStateIndex = -1;
int32_t unlinkedCallSelectorSlot = -1;
int32_t externalCallSecondSlot = -1;

// Failure elements of the call primitives.
constexpr int32_t failNoRoom = 1, failBadArgument = 3, failThreadMissing = 11, failUnsupported = 12,
                  failBadFunction = 13, failNotInitialised = 24;
// The parameter of a re-entered threaded call that has no thread of its own.
constexpr int32_t threadMissingDetail = -15;
// Slots of a result holder: the address (or struct bytes) and the result type.
constexpr uint32_t holderValueX = 0, holderTypeX = 1;

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

// The state index must be a non-negative SmallInteger; both slots are taken on first use.
PrimResult primInitExternalCalls(oop receiver, oop selector, oop second, oop stateIndex) {
    if (!isSmallInteger(stateIndex) || smallIntegerValue(stateIndex) < 0) return primFail(failBadArgument);
    if (unlinkedCallSelectorSlot < 0) {
        int32_t a = allocSysOopSlot();
        if (a < 0) return primFail(failNoRoom);
        int32_t b = allocSysOopSlot();
        if (b < 0) {
            releaseSysOopSlot(static_cast<uint32_t>(a));
            return primFail(failNoRoom);
        }
        unlinkedCallSelectorSlot = a;
        externalCallSecondSlot = b;
    }
    sysOopAtPut(selector, static_cast<uint32_t>(unlinkedCallSelectorSlot));
    sysOopAtPut(second, static_cast<uint32_t>(externalCallSecondSlot));
    externalCallStateIndex = smallIntegerValue(stateIndex);
    return primAnswer(receiver);
}

// An Array (or an instance of a subclass) of at least six classes; the six slots are taken
// together, and tried again next time when one cannot be had.
PrimResult registerExternalCallClasses(oop receiver, oop classes) {
    if (!isObjectRef(classes) || classes == 0 || !classInheritsFrom(classOf(classes), sysOop(arrayClassOopX)))
        return primFail(failBadArgument);
    ObjectHeader* h = hdr(classes);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) / 4 < externalCallClassCount) return primFail(failBadArgument);
    if (externalCallClassSlots[0] < 0) {
        int32_t slots[externalCallClassCount];
        for (uint32_t i = 0; i < externalCallClassCount; i++) {
            slots[i] = allocSysOopSlot();
            if (slots[i] < 0) {
                for (uint32_t j = 0; j < i; j++) releaseSysOopSlot(static_cast<uint32_t>(slots[j]));
                return primFail(failNoRoom);
            }
        }
        for (uint32_t i = 0; i < externalCallClassCount; i++) externalCallClassSlots[i] = slots[i];
    }
    for (uint32_t i = 0; i < externalCallClassCount; i++)
        sysOopAtPut(objBody(hdr(classes))[i], static_cast<uint32_t>(externalCallClassSlots[i]));
    return primAnswer(receiver);
}

// ---------------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------------

// A new byte object of the class, immutable, for a floating-point result.
static oop newFloatHolder(uint32_t registryIndex, uint32_t bytes) {
    oop cls = sysOop(registryIndex);
    ObjectHeader* h = allocInEdenInline(cls, bytes, flagsBytes | flagsImmutable, 0);
    if (!h) h = allocObject(cls, bytes, flagsBytes | flagsImmutable, 0);
    return h ? oopOf(h) : 0;
}

// True for a class whose instances have at least the two holder slots.
static bool isHolderClass(oop cls) {
    if (!isObjectRef(cls) || cls == 0 || cls == nilOop() || !hasPtrs(hdr(cls)) || objDataSize(hdr(cls)) < 12) return false;
    oop format = objBody(hdr(cls))[classFormatSlot];
    return isSmallInteger(format) && (classFormat(cls) & formatPointers) && classNamedCount(cls) >= 2;
}

oop prepareCallResultHolder(uint32_t returnCode, oop resultClass, oop resultType, uint32_t structResultSize) {
    switch (returnCode) {
    case cFloat: return newFloatHolder(floatClassOopX, 4);
    case cDouble: case cLongDouble: return newFloatHolder(doubleClassOopX, 8);
    case cNearPointer: case cFarPointer: case cFlatPointer: case cUnsizedPointer: case cPointer: case cStruct:
    case cObjectBytes: case cNearPointer2: case cFarPointer2: case cFlatPointer2: case cUnsizedPointer2: {
        if (!isHolderClass(resultClass)) return 1;
        ObjectHeader* h = instantiateClass(resultClass);
        if (!h) return 0;
        storeOop(h, holderValueX, nilOop());
        storeOop(h, holderTypeX, resultType);
        if (returnCode == cStruct) {
            oop bytesClass = sysOop(externalBytesClassOopX);
            ObjectHeader* b = allocInEdenInline(bytesClass, structResultSize, flagsBytes, 0);
            if (!b) b = allocObject(bytesClass, structResultSize, flagsBytes, 0);
            if (!b) return 0;
            storeOop(h, holderValueX, oopOf(b));
        }
        return oopOf(h);
    }
    default: return nilOop();
    }
}

// The answer of a call that produced a result, with interrupts serviced when any wait.
static uint32_t answerCall(uint32_t result) {
    if (anyInterruptPending()) return primReturnAndPoll(result);
    return result;
}

// The call-out with its flags and result object recorded for the time of the call.
uint32_t callWithHolder(uint32_t flags, oop thisObject, uint32_t function, const uint8_t* types, uint32_t nargs,
                        uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
                        oop holder, uint32_t primArgCount) {
    ErrorRecord failure = {0, 0, 0};
    callOutFlags = flags & callFlagInProgress;
    currentCallOutRequest = holder;
    oop result = callOut(flags, thisObject, function, types, nargs, nRegArgs, argBase, structArgBytes,
                         structResultSize, &failure);
    clearFloatStatus();
    currentCallOutRequest = 0;
    callOutFlags = 0;
    if (!result) return primitiveFailed(failureFromErrorRecord(&failure), primArgCount);
    return answerCall(result);
}

// A threaded call entered again from its built frame waits again on its thread's Semaphore; with
// no thread of its own it fails.
static uint32_t threadedReentry(uint32_t argCount) {
    int32_t error = rewaitThreadedCall();
    int32_t detail = error == thapiNoThread ? threadMissingDetail : -12;
    return primitiveFailed(makeFailureObject(failureCode(failThreadMissing), makeSmallInteger(detail)), argCount);
}

// A threaded call: the holder is delivered at the restart point, the call goes to a thread of
// its own and the process waits on that thread's Semaphore; the call-out service puts the
// result in the holder's place.
static uint32_t performThreadedCall(uint32_t flags, oop function, const uint8_t* types, uint32_t nargs,
                                    uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes,
                                    uint32_t structResultSize, oop holder, uint32_t primArgCount) {
    ErrorRecord failure = {0, 0, 0};
    oop semaphore = callOut(flags, 0, function, types, nargs, nRegArgs, argBase, structArgBytes, structResultSize,
                            &failure);
    if (!semaphore) return primitiveFailed(failureFromErrorRecord(&failure), primArgCount);
    primReturnAtRestart(holder);
    waitOnSemaphoreFromC(semaphore, holder);
    return holder;
}

// Prepares the result holder, calls with the engine-thread bookkeeping around the call, and
// answers the result or fails with the call's failure record.
static uint32_t performCall(uint32_t flags, oop function, const uint8_t* types, uint32_t nargs, uint32_t nRegArgs,
                            const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
                            oop resultClass, oop resultType, uint32_t primArgCount) {
    if ((flags & callFlagThreaded) && currentStack->receiver == 0) return threadedReentry(primArgCount);
    oop holder = prepareCallResultHolder(types[0], resultClass, resultType, structResultSize);
    if (holder == 0 || holder == 1)
        return primitiveFailed(failureCode(holder ? failBadArgument : failNoRoom), primArgCount);
    if (flags & callFlagThreaded)
        return performThreadedCall(flags, function, types, nargs, nRegArgs, argBase, structArgBytes, structResultSize,
                                   holder, primArgCount);
    return callWithHolder(flags, 0, function, types, nargs, nRegArgs, argBase, structArgBytes, structResultSize, holder,
                          primArgCount);
}

// True for a non-negative SmallInteger.
static bool isCount(oop x) { return isSmallInteger(x) && smallIntegerValue(x) >= 0; }

// The arguments copied last first into a new Array, eden first.
ObjectHeader* reversedArguments(oop arguments, uint32_t n) {
    oop arrayClass = sysOop(arrayClassOopX);
    ObjectHeader* reversed = allocInEdenInline(arrayClass, 4 * n, flagsPointers, nilOop());
    if (!reversed) reversed = allocObject(arrayClass, 4 * n, flagsPointers, nilOop());
    if (!reversed) return nullptr;
    for (uint32_t i = 0; i < n; i++) storeOop(reversed, i, objBody(hdr(arguments))[n - 1 - i]);
    return reversed;
}

// Checks the eight arguments, copies the argument Array in reverse order (so that the call-out
// reads it as its stacked argument area) and calls.
uint32_t primCallOut(oop, oop function, oop flags, oop arguments, oop types, oop structArgBytes,
                     oop structResultSize, oop resultClass, oop resultType) {
    constexpr uint32_t argCount = 8;
    oop arrayClass = sysOop(arrayClassOopX);
    bool ok = isObjectRef(arguments) && arguments != 0 && hdr(arguments)->cls == arrayClass &&
              isObjectRef(types) && types != 0 && hdr(types)->cls == sysOop(byteArrayClassOopX) &&
              isSmallInteger(flags) && isCount(structArgBytes) && isCount(structResultSize);
    uint32_t n = ok ? objDataSize(hdr(arguments)) / 4 : 0;
    if (!ok || objDataSize(hdr(types)) != n + 1) return primitiveFailed(failureCode(failBadArgument), argCount);
    uint32_t flagBits = static_cast<uint32_t>(smallIntegerValue(flags));
    if ((flagBits & callFlagThreaded) && currentStack->receiver == 0) return threadedReentry(argCount);
    ObjectHeader* reversed = reversedArguments(arguments, n);
    if (!reversed) return primitiveFailed(failureCode(failNoRoom), argCount);
    const uint32_t* argBase = objBody(reversed) - 1;
    return performCall(flagBits, function, reinterpret_cast<const uint8_t*>(objBody(hdr(types))), n, 0, argBase,
                       static_cast<uint32_t>(smallIntegerValue(structArgBytes)),
                       static_cast<uint32_t>(smallIntegerValue(structResultSize)), resultClass, resultType, argCount);
}

// The nMethod of the primitive's failure address names the method object.
oop callingMethodObject() {
    return nmAt(nmFromPrimCallPC(currentStack->failAddr))->vmethod;
}

// Argument j (first argument first) of a variadic primitive: stacked ones below argBase's top,
// the last two in the Stack header.
static oop variadicArgument(uint32_t argCount, const uint32_t* argBase, uint32_t j) {
    uint32_t k = argCount > 2 ? argCount - 2 : 0;
    if (k > j) return argBase[k - j];
    return currentStack->arg[j - k];
}

// Takes the running primitive off the Smalltalk stack (its frame when one was built, then the
// stacked receiver and arguments), leaving the sender's return address on top.
static void leavePrimitiveForSend(uint32_t argCount) {
    Stack* s = currentStack;
    if (s->receiver == 0) {
        s->sp = s->fp + 4;
        s->fp = *wordAt(s->fp);
    }
    s->receiver = 0;
    if (argCount >= 3) {
        uint32_t ret = *wordAt(s->sp);
        s->sp += 4 * (argCount - 1);
        *wordAt(s->sp) = ret;
    }
}

// Hands a call without a function to the image: the unlinked-call selector is sent to the method
// object with the receiver and an Array of the arguments; its answer is the answer of the send.
[[noreturn]] static void unlinkedCall(oop method, oop receiver, uint32_t argCount, const uint32_t* argBase) {
    oop arrayClass = sysOop(arrayClassOopX);
    ObjectHeader* a = allocInEdenInline(arrayClass, 4 * argCount, flagsPointers, nilOop());
    if (!a) a = allocObjectNewOrOld(arrayClass, 4 * argCount, flagsPointers, nilOop());
    if (!a) reportAllocationFailure("unlinkedCall arguments", __FILE__, __LINE__);
    for (uint32_t j = 0; j < argCount; j++) storeOop(a, j, variadicArgument(argCount, argBase, j));
    oop selector = unlinkedCallSelectorSlot >= 0 ? sysOop(static_cast<uint32_t>(unlinkedCallSelectorSlot)) : nilOop();
    oop args[2] = {receiver, oopOf(a)};
    leavePrimitiveForSend(argCount);
    oop cls = classOf(method);
    uint32_t nm = lookupMethod(selector, cls);
    if (nm < lookupSmallestNMethod && nm != lookupNotUnderstood) nm = translateOnDemand(cls, selector, nm);
    if (nm == lookupNotUnderstood || !sendFromNative(method, selector, args, 2))
        dispatchDoesNotUnderstand(2, method, selector, 0, args);
    resumeTranslatedPop3();
}

// The function of a per-class table (class, address, class, address, ...) for the receiver's class.
static oop functionForClass(oop table, oop receiver) {
    if (!isObjectRef(table) || table == 0 || table == nilOop() || !hasPtrs(hdr(table))) return nilOop();
    oop cls = classOf(receiver);
    uint32_t n = objDataSize(hdr(table)) / 4;
    const uint32_t* pairs = objBody(hdr(table));
    for (uint32_t i = 0; i + 1 < n; i += 2)
        if (pairs[i] == cls) return pairs[i + 1];
    return nilOop();
}

// Reads the calling method's descriptor, resolves a missing function through the per-class
// table or the image, and calls with the arguments straight from the Smalltalk stack.
uint32_t externalCallEntry(oop receiver, uint32_t argCount, const uint32_t* argBase) {
    if (externalCallStateIndex < 0) {
        reportError("Attempted external call prior to initialization", severityError | causeUser, "exCallC", __LINE__);
        return primitiveFailed(failureCode(failNotInitialised), argCount);
    }
    oop method = callingMethodObject();
    ObjectHeader* m = hdr(method);
    uint32_t at = static_cast<uint32_t>(externalCallStateIndex);
    if (!hasPtrs(m) || objDataSize(m) / 4 < at + callDescriptorWords)
        return primitiveFailed(failureCode(failBadArgument), argCount);
    const uint32_t* d = objBody(m) + at;
    oop function = d[descFunctionX];
    if (function == nilOop()) function = functionForClass(d[descClassTableX], receiver);
    if (function == nilOop()) unlinkedCall(method, receiver, argCount, argBase);
    oop types = d[descTypesX];
    bool ok = isObjectRef(types) && types != 0 && !hasPtrs(hdr(types)) && objDataSize(hdr(types)) == argCount + 1 &&
              isSmallInteger(d[descFlagsX]) && isCount(d[descStructArgBytesX]) && isCount(d[descStructResultSizeX]);
    if (!ok) return primitiveFailed(failureCode(failBadArgument), argCount);
    return performCall(static_cast<uint32_t>(smallIntegerValue(d[descFlagsX])), function,
                       reinterpret_cast<const uint8_t*>(objBody(hdr(types))), argCount, 2, argBase,
                       static_cast<uint32_t>(smallIntegerValue(d[descStructArgBytesX])),
                       static_cast<uint32_t>(smallIntegerValue(d[descStructResultSizeX])), d[descResultClassX],
                       d[descResultTypeX], argCount);
}

using CPrimitive = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// The function sits in the first field the method's own class adds to its superclass's; it gets
// the receiver and the arguments as raw references and answers a reference, or 0 to fail.
uint32_t primCallCPrimitive(oop receiver, uint32_t argCount, const uint32_t* argBase) {
    if (argCount > cPrimitiveMaxArgs) return primitiveFailed(failureCode(failUnsupported), argCount);
    oop method = callingMethodObject();
    oop cls = classOf(method);
    oop super = objBody(hdr(cls))[classSuperclassSlot];
    uint32_t field = isObjectRef(super) && super != nilOop() ? classNamedCount(super) : 0;
    ObjectHeader* m = hdr(method);
    if (!hasPtrs(m) || objDataSize(m) / 4 <= field) return primitiveFailed(failureCode(failBadFunction), argCount);
    oop function = objBody(m)[field];
    if (function == nilOop()) unlinkedCall(method, receiver, argCount, argBase);
    uint32_t address = 0;
    if (!oopToCInteger(&address, function, 1, 4) || address == 0)
        return primitiveFailed(failureCode(failBadFunction), argCount);
    uint32_t a[cPrimitiveMaxArgs] = {};
    for (uint32_t j = 0; j < argCount; j++) a[j] = variadicArgument(argCount, argBase, j);
    currentStack->primErr = 0;
    uint32_t answer = reinterpret_cast<CPrimitive>(address)(receiver, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                            a[8], a[9], a[10], a[11], a[12], a[13], a[14]);
    clearFloatStatus();
    if (answer) return answerCall(answer);
    oop code = currentStack->primErr;
    return primitiveFailed(code ? code : failureCode(0), argCount);
}

// 387: the image pumps the window messages itself.
static uint32_t primPumpMessages(oop) {
    pumpMessagesForImage();
    return answerCall(nilOop());
}

// The glue-called forms of the settings primitives.
static uint32_t primInitExternalCallsEntry(oop receiver, oop selector, oop second, oop stateIndex) {
    return answerPrimResult(primInitExternalCalls(receiver, selector, second, stateIndex), 3);
}
static uint32_t registerExternalCallClassesEntry(oop receiver, oop classes) {
    return answerPrimResult(registerExternalCallClasses(receiver, classes), 1);
}

void registerCallCPrimitives() {
    registerPrimitive(334, reinterpret_cast<const void*>(primInitExternalCallsEntry), 3);
    registerPrimitive(336, reinterpret_cast<const void*>(registerExternalCallClassesEntry), 1);
    registerPrimitive(337, reinterpret_cast<const void*>(primCallOut), 8);
    registerPrimitive(386, reinterpret_cast<const void*>(primMakeCallback), 5);
    registerPrimitive(387, reinterpret_cast<const void*>(primPumpMessages), 0);
    registerPrimitive(388, reinterpret_cast<const void*>(primFreeCallback), 2);
    registerVariadicPrimitive(394, reinterpret_cast<const void*>(primCallCPrimitive));
    registerVariadicPrimitive(395, reinterpret_cast<const void*>(externalCallEntry));
    registerCDataPrimitives();
    registerComPrimitives();
}
