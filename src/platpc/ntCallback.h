// Callbacks from C into Smalltalk: callback blocks in executable memory, their thunks, argument copies and C results.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

// Flag bits of a callback.
constexpr uint32_t callbackFlagCalleePops = 0x4;   // stdcall: the thunk pops the arguments
constexpr uint32_t callbackFlag16Bit = 0x8;        // a callback for 16-bit callers

// Bytes of machine code at the start of every callback block.
constexpr uint32_t callbackThunkBytes = 24;
// The most arguments a callback may declare.
constexpr uint32_t callbackMaxArguments = 255;
// The largest argument or result size a callback may declare.
constexpr uint32_t callbackMaxDeclaredSize = 65536;

// A callback block: the thunk, then what the entry needs to read the C arguments and write the
// C answer; the argument codes and the size table follow.
struct CallbackBlock {
    uint8_t thunk[callbackThunkBytes];
    uint32_t argumentBytes;     // 24: sum of the declared argument sizes
    uint32_t argumentCount;     // 28
    uint32_t resultSize;        // 32: byte size of a struct result
    uint8_t returnCode;         // 36, then the argument codes from 37
};
static_assert(offsetof(CallbackBlock, argumentBytes) == 24 && offsetof(CallbackBlock, returnCode) == 36,
              "header of a callback block");

// The argument codes and the declared sizes of a block.
inline const uint8_t* callbackCodes(const CallbackBlock* b) { return reinterpret_cast<const uint8_t*>(b) + 37; }
inline const uint32_t* callbackSizes(const CallbackBlock* b) {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(b) + 36 + 4 * ((b->argumentCount + 4) / 4));
}
// The bytes of a block with n arguments.
constexpr uint32_t callbackBlockBytes(uint32_t n) { return ((n + 4) / 4 + n) * 4 + 40; }

// What the entry hands back to the thunk's caller.
struct CallbackAnswer {
    uint32_t low;       // eax
    uint32_t high;      // edx
    double value;       // the x87 top, when kind says so
    uint32_t kind;      // 0 integer registers only, 1 a floating-point value as well
    uint32_t pad;
};

// Builds a callback block for n arguments (codes and sizes: the bodies of two Arrays of n
// SmallIntegers) in executable memory; answers its address, or 0 when the arguments are refused or
// no memory is left. Sets callbacksExist.
uint32_t makeCallback(uint32_t flags, uint32_t n, uint32_t returnCode, uint32_t resultSize, const oop* sizes,
                      const oop* codes);
// Retires a block the engine made: its thunk then reports a late call and answers -1; 1, or 0
// when the address is no live block of the engine.
int freeCallback(uint32_t block, uint32_t flags);
// 1 when the address is a live callback block.
int isLiveCallback(uint32_t block);

extern "C" {
// The entry every thunk calls with its block and the stack pointer at the thunk's entry (the C
// caller's return address); answers in eax, edx and, for float and double results, the x87 top.
uint64_t callbackThunkEntry(uint32_t block, uint32_t sp);
// The C part of the entry: runs the callback (or hands it to the engine thread) and fills answer.
void callbackAnswer(uint32_t block, uint32_t sp, CallbackAnswer* answer);
}

// The argument byte object of a callback whose C arguments start at args, or nil.
oop copyCallbackArgs(const CallbackBlock* block, uint32_t args);
// Converts a Smalltalk answer into the C answer of a block (resultPointer: the caller's struct
// buffer for large struct results).
void callbackResultFromObject(const CallbackBlock* block, oop answer, uint32_t resultPointer, CallbackAnswer* out);
// Where a callback's C arguments start, and the caller's struct result buffer (0 when none).
uint32_t callbackArgumentStart(const CallbackBlock* block, uint32_t sp, uint32_t* resultPointer);

// Primitives 386 and 388 as the primitive table calls them.
extern "C" {
uint32_t primMakeCallback(oop receiver, oop flags, oop returnCode, oop resultSize, oop codes, oop sizes);
uint32_t primFreeCallback(oop receiver, oop address, oop flags);
}

// Checks every live block: inside the engine's executable chunks, its thunk intact; a text
// naming the first fault, or 0.
const char* verifyCallbacks();
