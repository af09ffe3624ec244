// Engine runs inside Wine with -xq: the exit appends a stack dump to "stack.txt" in the working directory.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "mmLoad/mmLoadKit.h"
#include "support/runEngine.h"

namespace {

// Exit status of an engine that loaded an image but cannot enter its first process yet.
constexpr DWORD loadedNotRunStatus = 0x81400;

// A fresh empty directory under the temporary folder.
std::string freshDirectory(const char* name) {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    std::string dir = std::string(base) + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    DeleteFileA((dir + "\\stack.txt").c_str());
    return dir;
}

// The whole text of a file, or "" when it cannot be read.
std::string fileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
    }
    return withoutCarriageReturns(text);
}

// With -xq each exit appends "dump on vmExit:" and the active process; without it nothing is written.
TEST(StackDumpRun, ExitWithXqAppendsTheActiveProcessToStackTxt) {
    std::string dir = freshDirectory("qrn-stackdump");
    std::string image = dir + "\\kernel.im";
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(kernelImage().data(), 1, kernelImage().size(), f);
    std::fclose(f);
    RunOptions options;
    options.workingDirectory = dir.c_str();
    DWORD status = 0;
    std::string output;

    ASSERT_TRUE(runConsoleEngine(quoteWord(image), &status, &output, options)) << output;
    EXPECT_EQ(fileText(dir + "\\stack.txt"), "") << "no dump without -xq";

    for (int run = 1; run <= 2; run++) {
        ASSERT_TRUE(runConsoleEngine("-xq " + quoteWord(image), &status, &output, options)) << output;
        std::string text = fileText(dir + "\\stack.txt");
        EXPECT_EQ(countOccurrences(text, "dump on vmExit:\n"), run) << text;
        EXPECT_EQ(text.rfind("dump on vmExit:\n", 0), 0u) << text;
        // A dump line follows each header: the process, or the check that found none running.
        size_t body = text.rfind("dump on vmExit:\n") + 16;
        ASSERT_LT(body, text.size()) << text;
        EXPECT_TRUE(text.compare(body, 9, "\nprocess ") == 0 || text.compare(body, 2, "!(") == 0) << text;
        // An image that ran to its quit shows the running process with its frames.
        if (status != loadedNotRunStatus) {
            EXPECT_EQ(text.compare(body, 11, "\nprocess 0x"), 0) << text;
            EXPECT_NE(text.find("\nframe 0x", body), std::string::npos) << text;
        }
        EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n") << text;
    }
    DeleteFileA((dir + "\\stack.txt").c_str());
    DeleteFileA(image.c_str());
    RemoveDirectoryA(dir.c_str());
}

}  // namespace
