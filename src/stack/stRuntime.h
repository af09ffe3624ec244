// Run-time routines that translated code calls through the glue: closures, literal arrays,
// conditional jumps on non-Booleans, stores into immutable objects and invalid bytecodes.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Slots of a BlockClosure.
constexpr uint32_t closureMethodX = 0, closureOuterContextX = 1, closureCopiedValuesX = 2;
constexpr uint32_t closureSlotCount = 3;
constexpr uint32_t closureBodyBytes = 12;
static_assert(closureBodyBytes == 4 * closureSlotCount, "a closure body is its three slots");
// Exit flags of the bad-bytecode reports.
constexpr uint32_t noBadBytecodeSelectorFlags = 0x21400;
constexpr uint32_t noBadBytecodeMethodFlags = 0x22400;

// Services of other modules that these routines call; tests set their own.
struct RuntimeLinks {
    // Sends doesNotUnderstand: for a failed send of argCount arguments; never returns.
    void (*dispatchDoesNotUnderstand)(uint32_t argCount, oop receiver, oop selector, oop lookupClass, const oop* args);
    // Appends a text and a dump of the stack to the stack dump file.
    void (*dumpStackWithMessage)(const char* text);
};
extern RuntimeLinks runtimeLinks;

// Closures: method and copied values from the translated stack (the values popped).
uint32_t makeCopyingBlockClosure(uint32_t method, uint32_t n);
uint32_t makeCopyingBlock1Closure(uint32_t method, uint32_t value);
uint32_t makeFullBlockClosure(uint32_t method);
uint32_t makeFullCopyingBlockClosure(uint32_t method, uint32_t n);
// An Array of the n values stacked above the glue's return address (popped).
uint32_t consArray(uint32_t n);
// An Array of byteSize bytes filled with nil.
uint32_t createArray(uint32_t byteSize);

// A conditional jump met value (neither true nor false): sends the not-Boolean selector and
// has the jump, back bytes before the glue call's return, test the answer; never returns.
[[noreturn]] void sendNotBoolean(oop value, uint32_t back);
uint32_t notBooleanFromGlue(uint32_t value, uint32_t back);
// The same for jumps whose test subtracted true (or false) from the value first.
uint32_t notBooleanAfterTrue(uint32_t value, uint32_t back);
uint32_t notBooleanAfterFalse(uint32_t value, uint32_t back);
// A store of value into field index (from 0) of an immutable object: sends the
// immutable-store selector instead; never returns.
uint32_t sendImmutableStore(uint32_t object, uint32_t value, uint32_t index);
// An invalid bytecode at a 1-based offset ran: sends badBytecodeAt: to the method; never returns.
uint32_t sendBadBytecodeAt(uint32_t offset);

// Checks that the glue's routine table (which holds these routines from the start) calls them;
// a text naming the first fault, or 0.
const char* verifyRuntimeRoutines();
