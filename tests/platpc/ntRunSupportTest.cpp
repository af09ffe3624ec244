// Tests of the test support itself: full exit statuses, joined output, time limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// A child that runs one program (the child above), which capture records when QRN_CAPTURE_DIR is set.
TEST(RunSupportChild, DISABLED_RunOneProgram)
{
    RunOptions options;
    options.environmentName = "RUN_SUPPORT_VALUE";
    options.environmentValue = "7";
    DWORD status = 0;
    std::string output;
    bool finished = runChildTest("RunSupportChild.DISABLED_PrintAndExit", &status, &output, options);
    ExitProcess(finished && status == 0xC0DE1234 ? 0 : 1);
}

// The files of a folder, with their contents.
std::map<std::string, std::string> folderFiles(const std::string& folder)
{
    std::map<std::string, std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string path = folder + "\\" + found.cFileName;
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        files[found.cFileName] = text;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return files;
}

// With QRN_CAPTURE_DIR set, each program run leaves one record that scripts/compare.sh reads:
// header lines (the test, its full status, the command line), then the output's length and its
// bytes as they came, and nothing after them.
TEST(RunSupport, CaptureRecordsEachRunWithItsTestStatusAndOutput)
{
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    std::string folder = std::string(temp) + "qrncapture_" + std::to_string(GetCurrentProcessId());
    for (const auto& file : folderFiles(folder)) DeleteFileA((folder + "\\" + file.first).c_str());
    CreateDirectoryA(folder.c_str(), nullptr);
    RunOptions options;
    options.environmentName = "QRN_CAPTURE_DIR";
    options.environmentValue = folder.c_str();
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runChildTest("RunSupportChild.DISABLED_RunOneProgram", &status, &output, options));
    EXPECT_EQ(status, 0u) << output;

    std::map<std::string, std::string> files = folderFiles(folder);
    for (const auto& file : files) DeleteFileA((folder + "\\" + file.first).c_str());
    RemoveDirectoryA(folder.c_str());
    ASSERT_EQ(files.size(), 1u) << "only the child's own run is recorded, not the program's (it runs none)";
    const std::string& name = files.begin()->first;
    const std::string& record = files.begin()->second;
    EXPECT_EQ(name.substr(name.size() - 4), ".run");
    std::map<std::string, std::string> fields;
    std::string::size_type at = 0;
    while (at < record.size()) {
        std::string::size_type end = record.find('\n', at);
        ASSERT_NE(end, std::string::npos) << record;
        std::string line = record.substr(at, end - at);
        at = end + 1;
        std::string::size_type blank = line.find(' ');
        fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (line.compare(0, 7, "output ") == 0) break;
    }
    const std::string child = "test_platpc:RunSupportChild.DISABLED_RunOneProgram";
    EXPECT_EQ(fields["test"], child);
    // The outer test is the one ctest started: this one when its own runs are recorded too.
    EXPECT_TRUE(fields["outer"] == child || fields["outer"] == "test_platpc:" + std::string(
        testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "." +
        testing::UnitTest::GetInstance()->current_test_info()->name()) << fields["outer"];
    EXPECT_EQ(fields["status"], std::to_string(0xC0DE1234u));
    EXPECT_EQ(fields["finished"], "1");
    EXPECT_EQ(fields["pid"].empty(), false);
    EXPECT_NE(fields["command"].find("--gtest_filter=RunSupportChild.DISABLED_PrintAndExit"), std::string::npos)
        << fields["command"];
    std::string body = record.substr(at);
    EXPECT_EQ(std::to_string(body.size()), fields["output"]);
    EXPECT_NE(body.find("to stdout\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("to stderr\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("value=7\r\n"), std::string::npos) << body;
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
