// Tests of diagnostic output: channel formatting in a console run and the trace log file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platpc/ntDiag.h"
#include "platpc/ntMain.h"
#include "support/runEngine.h"

namespace {

// Answers what one message prints.
std::string printed(int channel, int newline, const char* text)
{
    testing::internal::CaptureStdout();
    showMessage(channel, newline, text);
    return withoutCarriageReturns(testing::internal::GetCapturedStdout());
}

// In a console run both channels print; with newline a blank and a line break follow.
TEST(DiagnosticOutput, ChannelsPrintInAConsoleRun)
{
    ASSERT_EQ(consoleRun, 1);
    EXPECT_EQ(printed(1, 1, "abc"), "abc \n");
    EXPECT_EQ(printed(1, 0, "abc"), "abc");
    EXPECT_EQ(printed(0, 1, "box"), "box \n");
    EXPECT_EQ(printed(0, 0, "100%s"), "100%s");
}

// Answers the contents of a file.
std::string fileText(const char* name)
{
    std::string text;
    FILE* file = fopen(name, "rb");
    if (file == nullptr) return text;
    char chunk[256];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    fclose(file);
    return withoutCarriageReturns(text);
}

// Streams 2 and above are the one "debuglog.txt", appended to across reopenings.
TEST(DiagnosticOutput, TraceStreamsAndTheLogFile)
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string directory = std::string(temp) + "qrDebugLogTest";
    CreateDirectoryA(directory.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(directory.c_str()));
    DeleteFileA("debuglog.txt");

    EXPECT_EQ(debugStream(0), stderr);
    EXPECT_EQ(debugStream(1), stdout);
    EXPECT_EQ(closeDebugLog(), 0);
    FILE* log = debugStream(2);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(debugStream(5), log);
    fprintf(log, "first\n");
    EXPECT_EQ(closeDebugLog(), 0);
    fprintf(debugStream(3), "second\n");
    EXPECT_EQ(closeDebugLog(), 0);
    EXPECT_EQ(fileText("debuglog.txt"), "first\nsecond\n");
    DeleteFileA("debuglog.txt");
    SetCurrentDirectoryA(temp);
    RemoveDirectoryA(directory.c_str());
}

// The errno texts are the C library's.
TEST(DiagnosticOutput, ErrnoTextsAreTheLibrarys)
{
    EXPECT_STREQ(platStrerror(2), strerror(2));
}

}  // namespace
