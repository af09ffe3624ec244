// Test support: with QRN_CAPTURE_DIR set, every program a test runs is recorded there (command, full status, output).
// Each run is one file, <pid>_<start time>_<ordinal>.run, so the threads of a test and tests running side by
// side never share one; scripts/compare.sh reads them. The file stands alone: it needs nothing
// of runEngine.cpp but runProcessUncaptured, so it can be added to an older tree's test support.
#include "support/runCapture.h"

#include <cstdio>
#include <cstring>

namespace {

// The folder the runs go to, read once ("" when capture is off).
const std::string& captureDirectory()
{
    static const std::string folder = [] {
        char buffer[MAX_PATH];
        DWORD length = GetEnvironmentVariableA("QRN_CAPTURE_DIR", buffer, sizeof buffer);
        return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
    }();
    return folder;
}

// The running test: the executable's file name and the word after --gtest_filter= (ctest and
// runChildTest run one test a process), e.g. "test_tran:TVerify.Rows".
std::string currentTestName()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, length);
    std::string::size_type cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    const char* line = GetCommandLineA();
    const char* filter = std::strstr(line, "--gtest_filter=");
    if (filter != nullptr) {
        filter += std::strlen("--gtest_filter=");
        const char* end = filter;
        while (*end && *end != ' ' && *end != '\t' && *end != '"') end++;
        name += ":" + std::string(filter, end);
    }
    return name;
}

// The test ctest started, which the runs of its child tests belong to: the first process that
// records names itself in QRN_CAPTURE_TEST, and the children it starts inherit that.
const std::string& outerTestName()
{
    static const std::string name = [] {
        char buffer[1024];
        DWORD length = GetEnvironmentVariableA("QRN_CAPTURE_TEST", buffer, sizeof buffer);
        if (length > 0 && length < sizeof buffer) return std::string(buffer, length);
        std::string own = currentTestName();
        SetEnvironmentVariableA("QRN_CAPTURE_TEST", own.c_str());
        return own;
    }();
    return name;
}

// Writes one run's record: header lines, then the output's length and its bytes as they came.
void recordRun(long ordinal, const std::string& commandLine, bool finished, DWORD exitCode,
               const std::string& output)
{
    // Process ids come back soon in Wine: the process's start time keeps a later one's names apart.
    FILETIME started{}, ended{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &started, &ended, &kernel, &user);
    char file[MAX_PATH + 64];
    std::snprintf(file, sizeof file, "%s\\%lu_%08lx%08lx_%ld.run", captureDirectory().c_str(), GetCurrentProcessId(),
                  started.dwHighDateTime, started.dwLowDateTime, ordinal);
    FILE* out = std::fopen(file, "wb");
    if (out == nullptr) return;
    std::fprintf(out, "outer %s\ntest %s\nordinal %ld\npid %lu\nfinished %d\nstatus %lu\ncommand %s\noutput %u\n",
                 outerTestName().c_str(), currentTestName().c_str(), ordinal, GetCurrentProcessId(),
                 finished ? 1 : 0, exitCode, commandLine.c_str(), static_cast<unsigned>(output.size()));
    std::fwrite(output.data(), 1, output.size(), out);
    std::fclose(out);
}

}  // namespace

// Runs the program and, when capture is on, records the run under the process's next ordinal.
bool runProcess(const std::string& commandLine, DWORD* exitCode, std::string* output,
                const RunOptions& options)
{
    if (captureDirectory().empty()) return runProcessUncaptured(commandLine, exitCode, output, options);
    static LONG ordinals = 0;
    long ordinal = InterlockedIncrement(&ordinals);
    outerTestName();
    bool finished = runProcessUncaptured(commandLine, exitCode, output, options);
    recordRun(ordinal, commandLine, finished, *exitCode, *output);
    return finished;
}
