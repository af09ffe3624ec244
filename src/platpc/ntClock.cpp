// The engine's clock: microseconds since 1 January 1901 UTC from the performance counter, and file times on that epoch.
#include "platpc/ntClock.h"

#include <windows.h>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "mman/mmPlatform.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntIdle.h"

// Flags of the report when the counter cannot be read (fatal, platform cause, distributor sentence).
constexpr ErrorFlags noCounterFlags = 0x140400;

uint64_t clockEpoch = 0;
uint64_t counterFrequency = 0;
uint64_t counterOffset = 0;
volatile int recalibrationRequested = 0;

// The FILETIME of 1901-01-01 00:00:00.000 UTC from the calendar date.
static uint64_t computeEpoch() {
    SYSTEMTIME date = {};
    date.wYear = 1901;
    date.wMonth = 1;
    date.wDay = 1;
    FILETIME t;
    if (!SystemTimeToFileTime(&date, &t)) return 0;
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The epoch, computed on first use so the clock is usable even before clockInit.
static uint64_t epoch() {
    if (clockEpoch == 0) clockEpoch = computeEpoch();
    return clockEpoch;
}

// The system time as a FILETIME value.
static uint64_t systemFileTime() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The counter's reading, or false when it cannot be read.
static bool readCounter(uint64_t* ticks) {
    LARGE_INTEGER c;
    if (!QueryPerformanceCounter(&c)) return false;
    *ticks = static_cast<uint64_t>(c.QuadPart);
    return true;
}

// The product ticks * 10^6 is split into a high 64-bit part and a low 32-bit part and divided
// in two steps; the second step divides bit by bit when the frequency does not fit 32 bits.
uint64_t counterTicksToMicros(uint64_t ticks, uint64_t frequency) {
    uint64_t lowProduct = (ticks & 0xFFFFFFFFu) * 1000000u;
    uint64_t high = (ticks >> 32) * 1000000u + (lowProduct >> 32);
    uint32_t low = static_cast<uint32_t>(lowProduct);
    uint64_t quotientHigh = high / frequency, remainder = high % frequency;
    uint64_t quotientLow;
    if (frequency <= 0xFFFFFFFFu) {
        quotientLow = ((remainder << 32) | low) / frequency;
    } else {
        quotientLow = 0;
        for (int bit = 31; bit >= 0; bit--) {
            bool carry = (remainder >> 63) != 0;
            remainder = (remainder << 1) | ((low >> bit) & 1u);
            quotientLow <<= 1;
            if (carry || remainder >= frequency) {
                remainder -= frequency;
                quotientLow |= 1;
            }
        }
    }
    return (quotientHigh << 32) + quotientLow;
}

// Signed, so that times before 1901 come out negative.
int64_t fileTimeToEpochMicros(uint64_t fileTime) {
    return (static_cast<int64_t>(fileTime) - static_cast<int64_t>(epoch())) / 10;
}

// A FILETIME of 0 means "no time" and stays 0.
void fileTimeToSeconds(uint32_t count, const uint64_t* fileTimes, int32_t* seconds) {
    for (uint32_t i = 0; i < count; i++)
        seconds[i] = fileTimes[i] == 0
                         ? 0
                         : static_cast<int32_t>((static_cast<int64_t>(fileTimes[i]) - static_cast<int64_t>(epoch())) /
                                                10000000);
}

// The counter and the system time are read back to back, so the offset carries little skew.
void clockCalibrate() {
    if (useWallClock || counterFrequency == 0) return;
    uint64_t ticks;
    if (!readCounter(&ticks)) return;
    uint64_t now = systemFileTime();
    counterOffset = (now - epoch()) / 10 - counterTicksToMicros(ticks, counterFrequency);
    recalibrationRequested = 0;
}

// Without a counter frequency the clock falls back to the system time.
void clockInit() {
    clockEpoch = computeEpoch();
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) {
        useWallClock = 1;
        counterFrequency = 0;
    } else {
        counterFrequency = static_cast<uint64_t>(f.QuadPart);
    }
    clockCalibrate();
    idleLinks.microsecondClock = microsecondClock;
    memPlatformLinks.microsecondClock = microsecondClock;
    initAlarms();
}

// Wall-clock mode (or a clock read before clockInit found a counter) reads the system time.
uint64_t microsecondClock() {
    if (useWallClock || counterFrequency == 0) return (systemFileTime() - epoch()) / 10;
    if (recalibrationRequested) clockCalibrate();
    uint64_t ticks = 0;
    if (!readCounter(&ticks)) REPORT_ERROR("No hires timer present; can't provide microsecond clock", noCounterFlags);
    return counterTicksToMicros(ticks, counterFrequency) + counterOffset;
}
