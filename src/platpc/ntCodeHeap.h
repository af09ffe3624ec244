// Executable C memory for code the engine writes at run time outside the nMethod zone (callback blocks, COM thunks and their tables).
#pragma once
#include <cstdint>

// bytes of zeroed memory that may hold code (read, write and execute), or 0 when none is left.
void* codeHeapAlloc(uint32_t bytes);
// Gives a block from codeHeapAlloc back; 0 is ignored.
void codeHeapFree(void* block);
// Makes written code visible to the processor before it runs.
void codeHeapFlush(const void* code, uint32_t bytes);
// Checks the heap's own bookkeeping; text of the fault, or 0 when sound (also when never used).
const char* verifyCodeHeap();
