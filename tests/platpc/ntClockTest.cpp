// Tests of the clock: exact counter conversion, the 1901 epoch, file times, monotonic reads in microseconds, wall-clock mode.
#include <gtest/gtest.h>

#include <windows.h>

#include "ext/exOptions.h"
#include "platpc/ntClock.h"

namespace {

// The FILETIME of a UTC calendar time.
uint64_t fileTimeOf(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    SYSTEMTIME date = {};
    date.wYear = year;
    date.wMonth = month;
    date.wDay = day;
    date.wHour = hour;
    date.wMinute = minute;
    date.wSecond = second;
    FILETIME t;
    EXPECT_TRUE(SystemTimeToFileTime(&date, &t));
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The system time in microseconds since 1901.
int64_t systemMicros() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return fileTimeToEpochMicros((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// The conversion is exact where ticks * 10^6 needs more than 64 bits, with frequencies below
// and above 32 bits (the expected values computed with unbounded integers).
TEST(Clock, CounterConversionIsExact) {
    struct Case { uint64_t ticks, frequency, micros; };
    const Case cases[] = {
        {0, 10000000, 0},
        {10000000, 10000000, 1000000},
        {9999999, 10000000, 999999},
        {18446744073709551615ull, 10000000, 1844674407370955161ull},
        {9223372036854788153ull, 3579545, 2576688388288117107ull},
        {123456789, 1, 123456789000000ull},
        {1099511627783ull, 4294967301ull, 255999999},
        {18446744073709551615ull, 8589934592ull, 2147483647999999ull},
        {18446744073709551615ull, 18446744073709551615ull, 1000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(counterTicksToMicros(c.ticks, c.frequency), c.micros) << c.ticks << " / " << c.frequency;
}

// The epoch is 1901-01-01 UTC: 2004-06-23 reads 3,265,401,600,000,000 us (beyond 2^51); file
// times become seconds since the epoch, 0 staying 0 and earlier times negative.
TEST(Clock, EpochAndFileTimes) {
    clockInit();
    EXPECT_EQ(clockEpoch, fileTimeOf(1901, 1, 1));
    EXPECT_EQ(fileTimeToEpochMicros(fileTimeOf(2004, 6, 23)), 3265401600000000ll);
    const uint64_t times[] = {fileTimeOf(1901, 1, 1, 0, 0, 1), 0, fileTimeOf(1900, 12, 31, 23, 59, 59),
                              fileTimeOf(2004, 6, 23), clockEpoch};
    int32_t seconds[5] = {7, 7, 7, 7, 7};
    fileTimeToSeconds(5, times, seconds);
    EXPECT_EQ(seconds[0], 1);
    EXPECT_EQ(seconds[1], 0);
    EXPECT_EQ(seconds[2], -1);
    EXPECT_EQ(seconds[3], static_cast<int32_t>(3265401600ll));
    EXPECT_EQ(seconds[4], 0);
}

// From the counter the clock never runs backwards over many reads and advances by at least a
// sleep's length; in both modes it stands within a second of the system time.
TEST(Clock, MonotonicMicrosecondsNearTheSystemTime) {
    useWallClock = 0;
    clockInit();
    uint64_t previous = microsecondClock();
    for (int i = 0; i < 20000; i++) {
        uint64_t now = microsecondClock();
        ASSERT_GE(now, previous);
        previous = now;
    }
    uint64_t before = microsecondClock();
    Sleep(30);
    EXPECT_GE(microsecondClock() - before, 29000u);
    for (int wall : {0, 1}) {
        SCOPED_TRACE(wall);
        useWallClock = wall;
        int64_t skew = static_cast<int64_t>(microsecondClock()) - systemMicros();
        EXPECT_LT(skew < 0 ? -skew : skew, 1000000);
    }
    useWallClock = 0;
}

// A requested recalibration puts a wrong offset right on the next read and clears the request.
TEST(Clock, RecalibrationOnRequest) {
    useWallClock = 0;
    clockInit();
    ASSERT_NE(counterFrequency, 0u);
    uint64_t good = counterOffset;
    counterOffset += 3600000000ull;
    recalibrationRequested = 1;
    int64_t skew = static_cast<int64_t>(microsecondClock()) - systemMicros();
    EXPECT_LT(skew < 0 ? -skew : skew, 1000000);
    EXPECT_EQ(recalibrationRequested, 0);
    int64_t moved = static_cast<int64_t>(counterOffset - good);
    EXPECT_LT(moved < 0 ? -moved : moved, 1000000);
}

}  // namespace
