// The inline lookup-cache probe that the open nPICs are built around.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "tran/tEmit.h"
#include "tran/tInlinePrims.h"

// With the receiver's class in edx: probes the lookup cache for (edx, selector) at the entry's
// place and at its second place; a hit jumps to the cached nMethod plus entryOffset, a double
// miss jumps to miss. Uses eax and ecx.
void genCacheProbe(TCode* code, oop selector, uint32_t entryOffset, TLabel* miss);
