// Test support: runs built programs from inside Wine, capturing their output and their full
// 32-bit exit status, and locates the build's executables.
#pragma once
#include <windows.h>

#include <string>

// How a program is run: its working directory, its time limit, and one variable added to its
// environment (both name and value given, or neither).
struct RunOptions {
    const char* workingDirectory = nullptr;
    DWORD timeoutMilliseconds = 60000;
    const char* environmentName = nullptr;
    const char* environmentValue = nullptr;
};

// Starts commandLine with standard output and standard error joined into one pipe, collects
// all it prints, waits for it and reads the full exit status. Answers false when the program
// could not be started or overran its time limit (it is then killed).
bool runProcess(const std::string& commandLine, DWORD* exitCode, std::string* output,
                const RunOptions& options = RunOptions{});

// The full path of the running test executable.
std::string thisExecutable();

// The build's folder of executables (beside the folder of the test executables).
std::string builtBinDirectory();

// The full path of a built executable, e.g. builtExecutable("qrntoec.exe").
std::string builtExecutable(const char* fileName);

// Runs the console engine (or another built executable) with arguments appended to its
// path; the output comes without carriage returns.
bool runConsoleEngine(const std::string& arguments, DWORD* exitCode, std::string* output,
                      const RunOptions& options = RunOptions{}, const char* fileName = "qrntoec.exe");

// Quotes a word for a command line when it holds blanks or quotes (or is empty).
std::string quoteWord(const std::string& word);

// Runs one test of this executable in a child process, e.g. "Report.DISABLED_FatalExit":
// tests whose process must end (fatal reports) are named DISABLED_ so that they run only so.
// The output comes without carriage returns.
bool runChildTest(const char* testName, DWORD* exitCode, std::string* output,
                  const RunOptions& options = RunOptions{});

// Answers text without carriage returns (the C runtime's text mode writes "\r\n").
std::string withoutCarriageReturns(const std::string& text);

// Answers how often needle occurs in text.
int countOccurrences(const std::string& text, const std::string& needle);
