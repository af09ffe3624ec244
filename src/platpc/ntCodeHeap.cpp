// Executable C memory for code the engine writes at run time outside the nMethod zone (callback blocks, COM thunks and their tables).
#include "platpc/ntCodeHeap.h"

#include <windows.h>

// A private Win32 heap whose pages are executable; made on first use and kept until the process ends.
static HANDLE codeHeap = nullptr;

// The heap, made on first use.
static HANDLE theCodeHeap() {
    if (!codeHeap) codeHeap = HeapCreate(HEAP_CREATE_ENABLE_EXECUTE, 0, 0);
    return codeHeap;
}

void* codeHeapAlloc(uint32_t bytes) {
    HANDLE heap = theCodeHeap();
    if (!heap || bytes == 0) return nullptr;
    return HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes);
}

void codeHeapFree(void* block) {
    if (block && codeHeap) HeapFree(codeHeap, 0, block);
}

void codeHeapFlush(const void* code, uint32_t bytes) {
    FlushInstructionCache(GetCurrentProcess(), code, bytes);
}

const char* verifyCodeHeap() {
    if (!codeHeap) return nullptr;
    return HeapValidate(codeHeap, 0, nullptr) ? nullptr : "code heap: its blocks are damaged";
}
