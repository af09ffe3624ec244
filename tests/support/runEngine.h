// Test support: runs built programs inside Wine, with their output and full exit status.
#pragma once
#include <windows.h>

#include <string>

// How a program is run: working directory, time limit, one added environment variable.
struct RunOptions {
    const char* workingDirectory = nullptr;
    DWORD timeoutMilliseconds = 60000;
    const char* environmentName = nullptr;
    const char* environmentValue = nullptr;
    // An engine started by runConsoleEngine shows no herald unless asked: heralds are top-most
    // windows in the middle of the one display that tests share.
    bool herald = false;
    // The command line exactly as given: no QRN_ENGINE_OPTIONS in front (for tests that count its words).
    bool exactLine = false;
};

// Runs commandLine with joined output; false when it cannot start or overruns (then killed).
bool runProcess(const std::string& commandLine, DWORD* exitCode, std::string* output,
                const RunOptions& options = RunOptions{});

// The full path of the running test executable.
std::string thisExecutable();

// The build's folder of executables (beside the folder of the test executables).
std::string builtBinDirectory();

// The full path of a built executable, e.g. builtExecutable("qrntoec.exe").
std::string builtExecutable(const char* fileName);

// Runs a built executable (the console engine by default; an engine gets -noherald first unless
// options.herald); output without carriage returns.
bool runConsoleEngine(const std::string& arguments, DWORD* exitCode, std::string* output,
                      const RunOptions& options = RunOptions{},
                      const char* fileName = "qrntoec.exe");

// Runs the console engine as a process without an X display: a copy of it under a name of its
// own (qrntoec_nodisplay.exe) for which Wine's X11 driver is turned off, so that the prefix and
// every other process keep the display.
bool runConsoleEngineWithoutDisplay(const std::string& arguments, DWORD* exitCode, std::string* output);

// Quotes a word for a command line when it holds blanks or quotes (or is empty).
std::string quoteWord(const std::string& word);

// Runs one DISABLED_ test of this executable in a child process (for tests that must exit).
bool runChildTest(const char* testName, DWORD* exitCode, std::string* output,
                  const RunOptions& options = RunOptions{});

// Answers text without carriage returns (the C runtime's text mode writes "\r\n").
std::string withoutCarriageReturns(const std::string& text);

// Answers how often needle occurs in text.
int countOccurrences(const std::string& text, const std::string& needle);
