// The processor-family probe, generated once into a page of its own (it runs before the code zone exists).
#include "tran/tCpuProbe.h"

#include <windows.h>

#include "mman/mmObject.h"
#include "tran/tEmit.h"

void genCpuFamilyProbe(TCode* code) {
    static const uint8_t bytes[] = {
        0x53,                           // push ebx (cpuid writes it)
        0xB8, 0x01, 0x00, 0x00, 0x00,   // mov eax, 1
        0x0F, 0xA2,                     // cpuid
        0xC1, 0xE8, 0x08,               // shr eax, 8
        0x83, 0xE0, 0x0F,               // and eax, 15: the family field
        0x83, 0xF8, 0x05,               // cmp eax, 5
        0x0F, 0x97, 0xC0,               // seta al
        0x0F, 0xB6, 0xC0,               // movzx eax, al
        0x5B,                           // pop ebx
        0xC3,                           // ret
    };
    tEmitBytes(code, bytes, sizeof bytes);
}

uint32_t cpuFamilyAtLeast6() {
    static uint32_t probe = 0;
    if (probe) return probe;
    constexpr uint32_t size = 64;
    void* area = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!area) return 0;
    TCode code;
    tCodeInit(&code, area, size);
    genCpuFamilyProbe(&code);
    if (!tCodeOk(&code)) return 0;
    FlushInstructionCache(GetCurrentProcess(), area, size);
    probe = addressOf(area);
    return probe;
}
