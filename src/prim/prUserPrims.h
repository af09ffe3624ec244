// User primitives inside the engine: the call-through routines the dispatch glue calls and the check of their registrations.
#pragma once
#include <cstdint>

// The user primitive numbers and the largest argument count a registration takes.
constexpr uint32_t userPrimitiveFirst = 10000;
constexpr uint32_t userPrimitiveLast = 65535;
constexpr uint32_t userPrimitiveMaxArgs = 15;

extern "C" {
// Called by the dispatch glue with the registered function first, then the receiver and the
// arguments in registers (the N form also the count); the stacked arguments are read from the
// current Stack. Each answers the result, or what primitiveFailed answers when the function
// answered 0.
uint32_t upCallThrough0(uint32_t fn, uint32_t receiver);
uint32_t upCallThrough1(uint32_t fn, uint32_t receiver, uint32_t arg);
uint32_t upCallThrough2(uint32_t fn, uint32_t receiver, uint32_t arg1, uint32_t arg2);
uint32_t upCallThrough3(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi);
uint32_t upCallThroughN(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi, uint32_t numArgs);
}

// Checks the user entries of the primitive table and the installed routines; text of the first
// fault, or 0.
const char* verifyUserPrimitives();
