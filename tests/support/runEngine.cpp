// Test support: runs built programs inside Wine, with their output and full exit status.
#include "support/runEngine.h"
#include "support/runCapture.h"

#include <cstdlib>
#include <vector>

namespace {

// Appends everything the pipe holds now to output; answers false once the pipe is closed.
bool drainPipe(HANDLE pipe, std::string* output)
{
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char chunk[4096];
        DWORD got = 0;
        DWORD want = available < sizeof chunk ? available : sizeof chunk;
        if (!ReadFile(pipe, chunk, want, &got, nullptr) || got == 0) return false;
        output->append(chunk, got);
    }
}

}  // namespace

// Creates the pipe, starts the program on it, reads until it ends and collects its status
// (runCapture.cpp's runProcess calls this and records the run when asked).
bool runProcessUncaptured(const std::string& commandLine, DWORD* exitCode, std::string* output,
                          const RunOptions& options)
{
    output->clear();
    *exitCode = 0xFFFFFFFF;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nullInput = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullInput;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);

    std::string savedValue;
    bool hadValue = false;
    if (options.environmentName != nullptr) {
        char buffer[32768];
        DWORD length = GetEnvironmentVariableA(options.environmentName, buffer, sizeof buffer);
        hadValue = length > 0 && length < sizeof buffer;
        if (hadValue) savedValue.assign(buffer, length);
        SetEnvironmentVariableA(options.environmentName, options.environmentValue);
    }
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  options.workingDirectory, &startup, &process);
    if (options.environmentName != nullptr)
        SetEnvironmentVariableA(options.environmentName, hadValue ? savedValue.c_str() : nullptr);
    CloseHandle(writeEnd);
    if (nullInput != INVALID_HANDLE_VALUE) CloseHandle(nullInput);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }

    bool finished = false;
    DWORD start = GetTickCount();
    for (;;) {
        bool open = drainPipe(readEnd, output);
        if (WaitForSingleObject(process.hProcess, open ? 10 : 50) == WAIT_OBJECT_0) {
            drainPipe(readEnd, output);
            finished = true;
            break;
        }
        if (GetTickCount() - start > options.timeoutMilliseconds) break;
    }
    if (!finished) {
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    return finished;
}

// Answers the module path of the running executable.
std::string thisExecutable()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

// Answers <build>\bin, the test executables living in <build>\tests.
std::string builtBinDirectory()
{
    std::string path = thisExecutable();
    std::string::size_type cut = path.find_last_of("\\/");
    path.resize(cut == std::string::npos ? 0 : cut);
    cut = path.find_last_of("\\/");
    path.resize(cut == std::string::npos ? 0 : cut);
    return path + "\\bin";
}

// Answers the path of a file in the build's bin folder.
std::string builtExecutable(const char* fileName)
{
    return builtBinDirectory() + "\\" + fileName;
}

// Runs a built executable on the arguments and cleans its output's line ends.
bool runConsoleEngine(const std::string& arguments, DWORD* exitCode, std::string* output,
                      const RunOptions& options, const char* fileName)
{
    std::string line = quoteWord(builtExecutable(fileName));
    // QRN_ENGINE_OPTIONS (e.g. "-o 31s", the collector stress mode) goes before every engine's own.
    const char* extra = getenv("QRN_ENGINE_OPTIONS");
    if (extra && *extra && !options.exactLine) line += std::string(" ") + extra;
    if (!options.herald && std::string(fileName).rfind("qrntoe", 0) == 0) line += " -noherald";
    if (!arguments.empty()) line += " " + arguments;
    bool finished = runProcess(line, exitCode, output, options);
    *output = withoutCarriageReturns(*output);
    return finished;
}

// Wine reads a program's DLL overrides under AppDefaults by its file name; an empty value
// turns the DLL off, and without a display driver CreateWindow fails as it does without a display.
bool runConsoleEngineWithoutDisplay(const std::string& arguments, DWORD* exitCode, std::string* output)
{
    const char* const engine = "qrntoec_nodisplay.exe";
    HKEY key;
    std::string path = std::string("Software\\Wine\\AppDefaults\\") + engine + "\\DllOverrides";
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG set = RegSetValueExA(key, "winex11.drv", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return false;
    return runConsoleEngine(arguments, exitCode, output, RunOptions{}, engine);
}

// Wraps a word in double quotes when it needs them.
std::string quoteWord(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"'") == std::string::npos) return word;
    return "\"" + word + "\"";
}

// Reruns this executable on one test, disabled tests included.
bool runChildTest(const char* testName, DWORD* exitCode, std::string* output,
                  const RunOptions& options)
{
    std::string line = quoteWord(thisExecutable()) + " --gtest_also_run_disabled_tests" +
                       " --gtest_filter=" + testName;
    bool finished = runProcess(line, exitCode, output, options);
    *output = withoutCarriageReturns(*output);
    return finished;
}

// Counts non-overlapping occurrences.
int countOccurrences(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::string::size_type at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Drops every carriage return.
std::string withoutCarriageReturns(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != '\r') result.push_back(c);
    return result;
}
