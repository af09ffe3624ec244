// Tests of the test support itself: full exit statuses, joined output, time limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/runEngine.h"

namespace {

// A child that prints on both streams and ends with a status above 8 bits.
TEST(RunSupportChild, DISABLED_PrintAndExit)
{
    printf("to stdout\n");
    fflush(stdout);
    fprintf(stderr, "to stderr\n");
    fflush(stderr);
    const char* value = getenv("RUN_SUPPORT_VALUE");
    printf("value=%s\n", value != nullptr ? value : "none");
    fflush(stdout);
    ExitProcess(0xC0DE1234);
}

// A child that never ends by itself.
TEST(RunSupportChild, DISABLED_Hang)
{
    Sleep(INFINITE);
}

// The whole 32-bit status comes back with both output streams and the added variable.
TEST(RunSupport, FullStatusAndJoinedOutput)
{
    RunOptions options;
    options.environmentName = "RUN_SUPPORT_VALUE";
    options.environmentValue = "42";
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runChildTest("RunSupportChild.DISABLED_PrintAndExit", &status, &output, options));
    EXPECT_EQ(status, 0xC0DE1234u);
    EXPECT_NE(output.find("to stdout\n"), std::string::npos);
    EXPECT_NE(output.find("to stderr\n"), std::string::npos);
    EXPECT_NE(output.find("value=42\n"), std::string::npos);
    EXPECT_EQ(getenv("RUN_SUPPORT_VALUE"), nullptr);
}

// A program that overruns its time limit is killed and reported as not finished.
TEST(RunSupport, TimeLimitKillsAHangingProgram)
{
    RunOptions options;
    options.timeoutMilliseconds = 1000;
    DWORD status = 0;
    std::string output;
    std::string line = quoteWord(thisExecutable()) +
                       " --gtest_also_run_disabled_tests --gtest_filter=RunSupportChild.DISABLED_Hang";
    EXPECT_FALSE(runProcess(line, &status, &output, options));
    EXPECT_FALSE(runProcess("Z:\\no\\such\\program.exe", &status, &output));
}

// The build's executables are found beside the test executables' folder.
TEST(RunSupport, FindsTheBuiltEngines)
{
    EXPECT_NE(GetFileAttributesA(builtExecutable("qrntoec.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA(builtExecutable("qrntoe.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(quoteWord("a b"), "\"a b\"");
    EXPECT_EQ(quoteWord("ab"), "ab");
    EXPECT_EQ(quoteWord(""), "\"\"");
}

}  // namespace
