// The C call primitives: external-call settings, calls described by arguments or by the calling method, C primitives.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Words of a call descriptor inside a method object's body, from the state index on.
enum CallDescriptorWord : uint32_t {
    descFunctionX = 0, descFlagsX = 1, descTypesX = 2, descStructArgBytesX = 3, descStructResultSizeX = 4,
    descResultClassX = 5, descResultTypeX = 6, descClassTableX = 7, callDescriptorWords = 8,
};
// The most arguments a C primitive (394) takes.
constexpr uint32_t cPrimitiveMaxArgs = 15;

// The word index of the descriptor in a method object's body; -1 until primitive 334 runs.
extern int32_t externalCallStateIndex;
// The registry slots of the unlinked-call selector and of the second object; -1 until then.
extern int32_t unlinkedCallSelectorSlot;
extern int32_t externalCallSecondSlot;

// Primitives 334 and 336 as plain functions (receiver first).
PrimResult primInitExternalCalls(oop receiver, oop selector, oop second, oop stateIndex);
PrimResult registerExternalCallClasses(oop receiver, oop classes);
// The result object a call prepares for its return code: a Float, a Double, an instance of the
// result class (slot 1 the result type; for structs slot 0 the byte object), or nil; 0 without
// room, 1 when the result class has no instances with the two holder slots.
oop prepareCallResultHolder(uint32_t returnCode, oop resultClass, oop resultType, uint32_t structResultSize);

// Calls with the engine-thread bookkeeping around the call, the holder as the running call's
// result object; answers the result, or fails the primitive with the call's failure record.
uint32_t callWithHolder(uint32_t flags, oop thisObject, uint32_t function, const uint8_t* types, uint32_t nargs,
                        uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
                        oop holder, uint32_t primArgCount);
// A new Array of the first n elements of arguments in reverse order (the call-out's stacked
// argument area); null without room.
ObjectHeader* reversedArguments(oop arguments, uint32_t n);
// The method object whose primitive runs: from the nMethod of the primitive's failure address.
oop callingMethodObject();

extern "C" {
// 337: a call whose descriptor comes as eight arguments.
uint32_t primCallOut(oop receiver, oop function, oop flags, oop arguments, oop types, oop structArgBytes,
                     oop structResultSize, oop resultClass, oop resultType);
// 395: the call described by the calling method's descriptor (argument count at run time).
uint32_t externalCallEntry(oop receiver, uint32_t argCount, const uint32_t* argBase);
// 394: a C function written in the primitive convention, its address in the method object.
uint32_t primCallCPrimitive(oop receiver, uint32_t argCount, const uint32_t* argBase);
}

// Enters primitives 334, 336, 337, 386-388, 394 and 395, then the C data primitives.
void registerCallCPrimitives();
