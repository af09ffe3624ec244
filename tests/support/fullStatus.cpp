// Runs a program inside Wine and writes its full 32-bit exit status to a file: Wine hands Linux only the low 8 bits.
// Usage: fullStatus.exe STATUSFILE PROGRAM [ARGUMENTS...]; the program inherits the standard
// handles, and this one ends with the program's status too.
#include <windows.h>

#include <cstdio>

// The text after the first n words of a command line (a word in double quotes may hold blanks).
static const char* afterWords(const char* line, int n)
{
    while (n-- > 0) {
        while (*line == ' ' || *line == '\t') line++;
        bool quoted = false;
        while (*line && (quoted || (*line != ' ' && *line != '\t'))) {
            if (*line == '"') quoted = !quoted;
            line++;
        }
    }
    while (*line == ' ' || *line == '\t') line++;
    return line;
}

// The program's command line is passed on as it was written, so its quoting stays its own.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fullStatus STATUSFILE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    char commandLine[32768];
    lstrcpynA(commandLine, afterWords(GetCommandLineA(), 2), sizeof commandLine);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "fullStatus: cannot start %s (error %lu)\n", commandLine, GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    FILE* out = std::fopen(argv[1], "w");
    if (!out) return 2;
    std::fprintf(out, "%lu\n", status);
    std::fclose(out);
    return static_cast<int>(status);
}
