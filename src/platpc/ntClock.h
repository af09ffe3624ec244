// The engine's clock: microseconds since 1 January 1901 UTC from the performance counter, and file times on that epoch.
#pragma once
#include <cstdint>

// FILETIME (100-ns units since 1601) of 1901-01-01 00:00:00.000 UTC; set by clockInit.
extern uint64_t clockEpoch;
// Performance counter ticks per second; 0 before clockInit.
extern uint64_t counterFrequency;
// Microseconds that turn counter time into time since the epoch (as of the last calibration).
extern uint64_t counterOffset;
// Set by the main window procedure on a power-state broadcast; the next clock read recalibrates.
extern volatile int recalibrationRequested;

// Computes the epoch and the counter frequency, calibrates, then starts the alarm threads.
void clockInit();
// Anchors counter time to the system time.
void clockCalibrate();
// Microseconds since 1901-01-01 00:00 UTC.
uint64_t microsecondClock();
// floor(ticks * 1000000 / frequency), exact for any 64-bit tick count and non-zero frequency.
uint64_t counterTicksToMicros(uint64_t ticks, uint64_t frequency);
// Microseconds from the epoch to a FILETIME (negative before 1901).
int64_t fileTimeToEpochMicros(uint64_t fileTime);
// Converts count FILETIMEs into 32-bit seconds since the epoch; a FILETIME of 0 stays 0.
void fileTimeToSeconds(uint32_t count, const uint64_t* fileTimes, int32_t* seconds);
