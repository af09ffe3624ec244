/* Runs a program inside Wine and writes its exit status, peak working set and peak commit (bytes) to a file.
   Usage: peakMemory.exe OUTFILE PROGRAM [ARGUMENTS...]. Wine answers a process's counters only
   while it lives, so they are read every few milliseconds until it ends; the peaks are the
   process's own high-water marks, so the last reading holds all but its last moments. */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>

/* The text after the first n words of a command line (a word in double quotes may hold blanks). */
static const char* afterWords(const char* line, int n) {
    while (n-- > 0) {
        int quoted = 0;
        while (*line == ' ' || *line == '\t') line++;
        while (*line && (quoted || (*line != ' ' && *line != '\t'))) {
            if (*line == '"') quoted = !quoted;
            line++;
        }
    }
    while (*line == ' ' || *line == '\t') line++;
    return line;
}

/* Keeps the larger peaks of one reading of the process's counters. */
static void readPeaks(HANDLE process, SIZE_T* workingSet, SIZE_T* commit) {
    PROCESS_MEMORY_COUNTERS c;
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(process, &c, sizeof c)) return;
    if (c.PeakWorkingSetSize > *workingSet) *workingSet = c.PeakWorkingSetSize;
    if (c.PeakPagefileUsage > *commit) *commit = c.PeakPagefileUsage;
}

int main(int argc, char** argv) {
    char commandLine[32768];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    SIZE_T workingSet = 0, commit = 0;
    DWORD status = 0;
    FILE* out;
    if (argc < 3) {
        fprintf(stderr, "usage: peakMemory OUTFILE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    lstrcpynA(commandLine, afterWords(GetCommandLineA(), 2), sizeof commandLine);
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    ZeroMemory(&process, sizeof process);
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "peakMemory: cannot start %s (error %lu)\n", commandLine, GetLastError());
        return 2;
    }
    while (WaitForSingleObject(process.hProcess, 2) == WAIT_TIMEOUT) readPeaks(process.hProcess, &workingSet, &commit);
    readPeaks(process.hProcess, &workingSet, &commit);
    GetExitCodeProcess(process.hProcess, &status);
    out = fopen(argv[1], "w");
    if (!out) return 2;
    fprintf(out, "%lu %lu %lu\n", (unsigned long)status, (unsigned long)workingSet, (unsigned long)commit);
    fclose(out);
    return (int)status;
}
