// The platform's services the memory manager reaches through links: the clock, the image's name for reports, and the way out.
#pragma once
#include <cstdint>

// Filled by the platform layer as it starts (the clock with the clock, the rest at program entry);
// tests set their own. Unset ones fall back as their readers say.
struct MemPlatformLinks {
    uint64_t (*microsecondClock)();       // the platform's clock in microseconds
    const char* (*imageSourceName)();     // names the image being run, for reports
    void (*exitEngine)(uint32_t status);  // releases the platform and ends the process with status
};
extern MemPlatformLinks memPlatformLinks;

// The platform's clock in microseconds; 0 while none is installed.
uint64_t memMicroseconds();
// The name of the image being run; "image" while none is installed.
const char* memImageName();
// Ends the engine with the status through the platform; without one, through the C runtime's exit.
[[noreturn]] void memExitEngine(uint32_t status);
