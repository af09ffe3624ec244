// The OS error table's order and search, the OS description's form, the processor probe's cache.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <string>

#include <windows.h>

#include "platpc/ntOsErrors.h"
#include "platpc/ntProcessInfo.h"
#include "tran/tCpuProbe.h"

// The table is sorted; the search finds its first and last rows and nothing between rows.
TEST(OsErrors, TableIsSortedAndSearchedToItsEnds) {
    EXPECT_EQ(verifyOsErrorTable(), nullptr);
    ASSERT_NE(findOsError(-99), nullptr);
    EXPECT_STREQ(findOsError(-99)->name, "EIO");
    ASSERT_NE(findOsError(11004), nullptr);
    EXPECT_STREQ(findOsError(11004)->name, "WSANO_DATA");
    EXPECT_STREQ(findOsError(10062)->className, "EELOOP");
    EXPECT_STREQ(findOsError(112)->className, "EDQUOT");
    EXPECT_STREQ(findOsError(1751)->className, "EINVAL");
    for (int32_t missing : {-100, -7, 19, 35, 10005, 11005, 0x7FFFFFFF, -0x7FFFFFFF}) EXPECT_EQ(findOsError(missing), nullptr) << missing;
}

// The description names the version and the platform family.
TEST(ProcessInfo, OsDescriptionNamesVersionAndFamily) {
    char text[64];
    struct Case { unsigned major, minor, platform; const char* expected; };
    const Case cases[] = {
        {5, 1, VER_PLATFORM_WIN32_NT, "win32 V5.1 nt i386"},
        {4, 10, VER_PLATFORM_WIN32_WINDOWS, "win32 V4.10 95 i386"},
        {3, 1, 0, "win32 V3.1 unknown i386"},
    };
    for (const Case& c : cases) {
        formatOsDescription(text, sizeof text, c.major, c.minor, c.platform);
        EXPECT_STREQ(text, c.expected);
    }
}

// The translator's generated probe reads the family field as the compiler's CPUID helper does.
TEST(ProcessInfo, GeneratedProbeAgreesWithCpuid) {
    uint32_t probe = cpuFamilyAtLeast6();
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(cpuFamilyAtLeast6(), probe);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    int expected = ((eax >> 8) & 0xF) > 5 ? 1 : 0;
    EXPECT_EQ(reinterpret_cast<int (*)()>(static_cast<uintptr_t>(probe))(), expected);
}

// The probe runs once: its answer is cached.
TEST(ProcessInfo, ProcessorProbeIsCached) {
    EXPECT_EQ(cpuFamilyCache, -1);
    int first = cpuIsP6OrLater();
    EXPECT_EQ(cpuFamilyCache, first);
    EXPECT_EQ(cpuIsP6OrLater(), first);
}
