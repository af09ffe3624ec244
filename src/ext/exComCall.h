// The COM call primitives: methods of COM interfaces called through their function tables, and function tables of callback thunks.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Words of a COM call descriptor inside a COM method object's body, from the state index on.
enum ComCallDescriptorWord : uint32_t {
    comDescMethodIndexX = 0, comDescFlagsX = 1, comDescTypesX = 2, comDescStructArgBytesX = 3,
    comDescStructResultSizeX = 4, comDescResultClassX = 5, comDescResultTypeX = 6, comCallDescriptorWords = 7,
};

// The word index of the descriptor in a COM method's body; -1 until primitive 338 runs.
extern int32_t comCallStateIndex;
// The registry slot of the COM method class; -1 until primitive 338 runs.
extern int32_t comMethodClassSlot;
// The field of a COM call's receiver that holds the interface pointer; -1 until primitive 339 runs.
extern int32_t comInterfaceFieldIndex;

// Primitives 338, 339, 487 and 488 as plain functions (receiver first).
PrimResult primInitComCalls(oop receiver, oop stateIndex);
PrimResult primSetComInterfaceField(oop receiver, oop fieldIndex);
PrimResult primComPackArguments(oop receiver, oop descriptions);
PrimResult primComFreeArguments(oop receiver, oop tableAddress);

extern "C" {
// 389: a COM method call described by eight arguments.
uint32_t primComInvoke(oop receiver, oop methodIndex, oop flags, oop arguments, oop types, oop structArgBytes,
                       oop structResultSize, oop resultClass, oop resultType);
// 390: the COM method call described by the calling method's descriptor (argument count at run time).
uint32_t comCallEntry(oop receiver, uint32_t argCount, const uint32_t* argBase);
}

// The function tables made by 487 that have not been freed: checks each block's count, table and thunks.
const char* verifyComTables();
// Enters primitives 338, 339, 389, 390, 487 and 488.
void registerComPrimitives();
