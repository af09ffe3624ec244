// The platform's services the memory manager reaches through links: the clock, the image's name for reports, and the way out.
#include "mman/mmPlatform.h"

#include <cstdlib>

MemPlatformLinks memPlatformLinks = {};

// Without a clock the timings read 0, and the walks they pace run every time.
uint64_t memMicroseconds() { return memPlatformLinks.microsecondClock ? memPlatformLinks.microsecondClock() : 0; }

// A generic name keeps the reports readable before the platform names the image.
const char* memImageName() {
    const char* name = memPlatformLinks.imageSourceName ? memPlatformLinks.imageSourceName() : nullptr;
    return name ? name : "image";
}

// The platform's way out never returns; the C runtime's exit stands in before it is installed.
void memExitEngine(uint32_t status) {
    if (memPlatformLinks.exitEngine) memPlatformLinks.exitEngine(status);
    std::exit(static_cast<int>(status));
}
