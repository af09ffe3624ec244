// Tests of the error reporter: report composition, silent notes, shown errors, fatal exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ext/exError.h"
#include "ext/exVersion.h"
#include "platpc/ntMain.h"
#include "support/runEngine.h"

namespace {

const std::string banner = "Quorbin(R) 7.2a Jun 23 2004 ";

// Answers the composed text of one report.
std::string composed(const char* message, ErrorFlags flags, const char* path, int line)
{
    char buffer[reportBufferSize];
    int length = composeReport(message, flags, path, line, buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int>(strlen(buffer)));
    return buffer;
}

struct ComposeCase {
    const char* message;
    ErrorFlags flags;
    const char* path;
    int line;
    std::string expected;  // after the banner
};

// The report shows prefix, message, location (not for user errors) and code text by the flags.
TEST(ReportCompose, FlagsSelectPrefixLocationAndCodeText)
{
    const ComposeCase cases[] = {
        {"RT full", 0x4408, "mmRt.cpp", 77, "Fatal error: RT full\nmmRt.cpp 77\nRemembered table overflow."},
        {"Can't open foo.im", 0x20207, "exStartup.cpp", 253, "Error: Can't open foo.im\n"},
        {"spaces", 0x6B406, "mm.cpp", 9, "Fatal error: spaces\nmm.cpp 9\nSpace could not be allocated."},
        {"both", 0x600, "a.cpp", 5, "both\na.cpp 5\n"},
        {"zero", 0x0, "a.cpp", 5, "Error: zero\na.cpp 5\n"},
        {nullptr, 0x200, nullptr, 0, "Error: "},
        {nullptr, 0x102, "a.cpp", 0, "Note: Can't load image."},
        {"no line", 0x401, "a.cpp", 0, "Fatal error: no line\nUnable to read the image file. File may be truncated."},
        {"unknown", 0x209, nullptr, 0, "Error: unknown\nunknown error"},
        {"heap", 0x80404, "b.cpp", 1, "Fatal error: heap\nb.cpp 1\nInsufficient memory to allocate heap."},
        {"image", 0x20403, nullptr, 0, "Fatal error: image\nYour image file is not compatible with the virtual machine."},
    };
    for (const ComposeCase& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(composed(c.message, c.flags, c.path, c.line), banner + c.expected);
    }
}

// With the errno flag the code is a C errno, shown with the C library's text, even code 7.
TEST(ReportCompose, ErrnoCodesUseTheLibraryText)
{
    EXPECT_EQ(composed("m", 0x20A0C, nullptr, 0), banner + "Error: m\n" + strerror(12));
    EXPECT_STREQ(errorCodeText(0x800 | 7), strerror(7));
    EXPECT_EQ(composed("m", 0x20A07, nullptr, 0), banner + "Error: m\n" + strerror(7));
}

// The image's version text, once known, replaces the engine banner.
TEST(ReportCompose, ImageVersionTextReplacesTheBanner)
{
    strcpy(imageVersionText, "Image 9.3");
    EXPECT_EQ(composed("m", 0x20207, nullptr, 0), "Image 9.3 Error: m\n");
    imageVersionText[0] = 0;
    EXPECT_EQ(composed("m", 0x20207, nullptr, 0), banner + "Error: m\n");
}

// A message of 32 K characters is cut so the report fits 2012 bytes with its location and code.
TEST(ReportCompose, HugeMessageIsCutKeepingLocationAndCode)
{
    std::string message(32 * 1024, 'm');
    char buffer[reportBufferSize + 16];
    memset(buffer, 'G', sizeof buffer);
    int length = composeReport(message.c_str(), 0x80402, "src/ext/exStartup.cpp", 22, buffer,
                               reportBufferSize);
    ASSERT_EQ(length, reportBufferSize - 1);
    EXPECT_EQ(static_cast<int>(strlen(buffer)), length);
    std::string text(buffer);
    EXPECT_EQ(text.rfind(banner + "Fatal error: mmm", 0), 0u);
    const std::string tail = "m\nsrc/ext/exStartup.cpp 22\nCan't load image.";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    for (size_t i = reportBufferSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'G');
}

// Tiny buffers stay terminated and are never overrun.
TEST(ReportCompose, SmallBuffersAreNeverOverrun)
{
    for (int size : {1, 2, 10, 40}) {
        char buffer[64];
        memset(buffer, 'G', sizeof buffer);
        int length = composeReport("message", 0x4408, "a.cpp", 3, buffer, size);
        EXPECT_EQ(length, static_cast<int>(strlen(buffer)));
        EXPECT_LT(length, size);
        for (int i = size; i < static_cast<int>(sizeof buffer); ++i) EXPECT_EQ(buffer[i], 'G');
    }
}

// formatBounded answers the stored length, not the wanted one.
TEST(ReportCompose, FormatBoundedAnswersTheStoredLength)
{
    char buffer[8];
    EXPECT_EQ(formatBounded(buffer, sizeof buffer, "%s", "abcdefghijkl"), 7);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(formatBounded(buffer, sizeof buffer, "%d", 42), 2);
}

// Answers what a non-fatal report prints in this (console) process.
std::string printedBy(const char* message, ErrorFlags flags)
{
    testing::internal::CaptureStdout();
    reportError(message, flags, "a.cpp", 12);
    return withoutCarriageReturns(testing::internal::GetCapturedStdout());
}

// Silent notes print nothing but still set the exit status word.
TEST(ReportShow, NotesWithoutANamedCauseAreSilent)
{
    for (ErrorFlags flags : {0x102u, 0x90100u, 0x20100u, 0x100u}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(printedBy("quiet", flags), "");
        EXPECT_EQ(lastErrorFlags, flags);
    }
}

// A note with a named cause is shown, then the cause on the console channel.
TEST(ReportShow, NoteWithANamedCauseIsShown)
{
    std::string report = banner + "Note: failed to lock\na.cpp 12\n";
    EXPECT_EQ(printedBy("failed to lock", 0x60100),
              report + report + " caused by a virtual machine bug . \n");
}

// A console run prints every report twice (both channels); a usage code adds the usage text.
TEST(ReportShow, ErrorsAppearOnBothChannelsThenUsage)
{
    programName = "prog";
    std::string report = banner + "Error: Can't open foo.im\n \n";
    std::string shown = printedBy("Can't open foo.im", 0x20207);
    EXPECT_EQ(shown.rfind(report + report + "usage: prog -console", 0), 0u) << shown;
    EXPECT_EQ(countOccurrences(shown, "usage: prog"), 2);
    EXPECT_EQ(lastErrorFlags, 0x20207u);
}

// A report with code 0 goes out without the trailing blank line.
TEST(ReportShow, CodeZeroReportHasNoLineEnd)
{
    std::string report = banner + "Error: plain\n";
    EXPECT_EQ(printedBy("plain", 0x20200), report + report);
}

// A fatal report made in a child test; the flags come from the environment.
TEST(ReportFatalChild, DISABLED_Report)
{
    const char* flags = getenv("REPORT_FLAGS");
    ASSERT_NE(flags, nullptr);
    programName = "prog";
    reportError("Boom", static_cast<ErrorFlags>(strtoul(flags, nullptr, 0)), "src/x.cpp", 42);
    printf("returned\n");
}

struct FatalCase {
    ErrorFlags flags;
    std::string printed;  // after the child test's own lines
};

// Fatal reports end the process with the flags as its full 32-bit exit status.
TEST(ReportFatal, ExitStatusIsTheFlagsWord)
{
    const std::string located = banner + "Fatal error: Boom\nsrc/x.cpp 42\n";
    const std::string user = banner + "Fatal error: Boom\n";
    const FatalCase cases[] = {
        {0x4408, located + "Remembered table overflow. \n" + located + "Remembered table overflow. \n"},
        {0x49400, located + located + " caused by the platform . \n"},
        {0x6B406, located + "Space could not be allocated. \n" + located +
                      "Space could not be allocated. \n caused by a virtual machine bug . \n"},
        {0x600, banner + "Boom\nsrc/x.cpp 42\n" + banner + "Boom\nsrc/x.cpp 42\n"},
        {0x120402, user + "Can't load image. \n" + user + "Can't load image. \n" +
                       "Please, contact your distributor. \nPlease, contact your distributor. \n"},
        {0x20407, user + " \n" + user + " \nusage: prog -console"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.flags);
        char value[16];
        snprintf(value, sizeof value, "0x%lx", static_cast<unsigned long>(c.flags));
        RunOptions options;
        options.environmentName = "REPORT_FLAGS";
        options.environmentValue = value;
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runChildTest("ReportFatalChild.DISABLED_Report", &status, &output, options));
        EXPECT_EQ(status, c.flags);
        std::string::size_type start = output.find(banner);
        ASSERT_NE(start, std::string::npos) << output;
        EXPECT_EQ(output.substr(start, c.printed.size()), c.printed);
        EXPECT_EQ(output.find("returned"), std::string::npos);
    }
}

}  // namespace
