// The generated "store inst var" stubs and the shared "notBoolean" stub, made at the first translation.
#pragma once
#include <cstdint>
#include "tran/tEmit.h"

// The stub entries (0 until made). For instance variable n < 4: the immutable entry (ecx := n,
// then the immutable-store glue) and the store-check entry (the store is made; esi the target,
// ebx the value, edi the target's flags). For n >= 4 one entry with ecx = 4n that tests
// immutability, stores and checks.
extern uint32_t tStoreImmutableEntry[4], tStoreCheckEntry[4], tStoreInstVarNEntry;
// The "notBoolean" stub (ecx := the template's distance, then the not-Boolean glue) and that
// distance: from a conditional jump's test of ebx to the return address of the stub's call.
extern uint32_t tNotBooleanStub, tNotBooleanDistance;

// "create array" (ebx = the class, esi = the byte size: a nil-filled pointer object) and "make
// copying block 1 value" (ebx = the block method, esi = the copied value: a 12-byte closure), both
// allocating inline from eden with recorded allocation limits; 0 while not made or with inline
// primitives off (their glue routines are called instead).
extern uint32_t tCreateArrayStub, tCopyingBlock1Stub;

// Generates the stubs into the zone's fixed space; answers false without room.
bool tMakeStoreAndNotBooleanStubs();
// The not-Boolean test's tail for a test that began at `test`: a call of the shared stub when the
// distance is the template's, else ecx := the distance and a call of the glue. Recorded as rel-calls.
void genNotBooleanCall(TCode* code, uint32_t test);
// Checks the stubs against their templates; a text naming the first fault, or 0.
const char* verifyStoreStubs();
