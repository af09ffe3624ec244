// The primitive protocol: failing, delivering results, frames built for primitives, and contexts.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "stack/stContext.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"
#include "tran/tPrimTable.h"

// The short jump and offset word that follow a primitive call (its return address is their start).
constexpr uint32_t primitiveJumpSize = 6;
// The primitive bytecode that opens a primitive method.
constexpr uint8_t primitiveBytecode = 254;
// Bytecode positions the protocol gives stable contexts: past the primitive, and its failure path.
constexpr int32_t contextPcPastPrimitive = 4;
constexpr int32_t contextPcAtFailure = 5;
// Context body slots.
constexpr uint32_t contextMethodX = 0, contextPcX = 1, contextSenderX = 2, contextReceiverX = 3;
constexpr uint32_t contextStackpX = 4, contextStackX = 5;

// Services the protocol calls in other modules; an unset one is a fatal report naming it.
struct PrimitiveLinks {
    oop (*currentContext)();                 // the current frame's context, made hybrid when absent
    Stack* (*activateContext)(oop context);  // a stable context turned into a frame on a Stack
    void (*serviceInterrupts)();             // services pending interrupts; may switch process
    void (*relocateStackOnOverflow)();       // moves the newest frames to a fresh Stack
};
extern PrimitiveLinks primitiveLinks;

extern "C" {
// Records a failure with its code; the primitive function answers what this answers at once.
uint32_t primitiveFailed(oop code, uint32_t argCount);
// Fails a primitive that runs inside a built frame: its method's failure code with code on top.
[[noreturn]] void primitiveFailedInFrame(oop context, oop code);
// Stores value as the result, building the primitive method's frame when it has none; answers value.
uint32_t primReturnValue(uint32_t value);
// Builds the frame of primitive method m on the current Stack, continuing at resumePc with value.
void buildPrimitiveFrame(uint32_t value, const NMethod* m, uint32_t resumePc);
// primReturnValue, then the interrupts; answers the value to deliver on the then current Stack.
uint32_t primReturnAndPoll(uint32_t value);
// Makes the method continue at its restart point with value on top of its stack; answers value.
uint32_t primReturnAtRestart(uint32_t value);
// Runs the primitive of the frame at currentStack's fp (entered through primInFrameGlue).
uint32_t callPrimitiveInFrame(const PrimitiveEntry* entry);
}

// True for a hybrid context (the one tagged-class-word test).
inline bool isHybridContextOop(oop context) { return isTaggedClassWord(hdr(context)->cls); }
// True when the first bytecode of a CompiledMethod is the primitive bytecode.
bool methodStartsWithPrimitive(oop method);
// Moves a suspended context past the primitive call of its method.
void skipPrimitiveInContext(oop context);
// Stores value as the top of a suspended context's stack (and its failure path when atFailure).
void contextSetStackTop(oop context, oop value, int atFailure);
// The top value of a suspended context's stack; for 0 the current Stack's.
oop contextStackTop(oop context);
