// Diagnostic output: the console and message-box channels and the trace stream.
#include "platpc/ntDiag.h"

#include <windows.h>

#include <cstring>

#include "ext/exOptions.h"
#include "platpc/ntHerald.h"
#include "platpc/ntMain.h"

bool debugConsoleOpen = false;

namespace {

FILE* debugLogFile = nullptr;

constexpr int messageBoxTextSize = 8192;
constexpr short debugConsoleColumns = 80;
constexpr short debugConsoleRows = 50;
constexpr WORD debugConsoleAttribute = 0xF0;  // black on white

// Shows a modal box titled with the application's name; Cancel breaks into the debugger.
void showMessageBox(const char* text)
{
    char boxText[messageBoxTextSize];
    if (helpRequested)
        snprintf(boxText, sizeof boxText, "%s", text);
    else
        snprintf(boxText, sizeof boxText, "%s\n%s", text, "Cancel to debug");
    UINT buttons = helpRequested ? MB_OK : MB_OKCANCEL;
    if (MessageBoxA(nullptr, boxText, applicationName, buttons) == IDCANCEL) DebugBreak();
}

}  // namespace

// Routes text to a message box in a GUI run, otherwise to standard output. The herald goes
// first, so that it does not stay on top of the box (only its own thread can destroy it).
void showMessage(int channel, int newline, const char* text)
{
    if (text == nullptr) text = "";
    if (channel == 0 && !consoleRun) {
        if (heraldWindow && GetWindowThreadProcessId(heraldWindow, nullptr) == GetCurrentThreadId()) destroyHerald();
        showMessageBox(text);
        return;
    }
    if (newline)
        printf("%s \n", text);
    else
        printf("%s", text);
    fflush(stdout);
}

// Allocates a console of 80 by 50 in black on white and points the C streams at it.
void openDebugConsole()
{
    if (debugConsoleOpen) return;
    if (consoleRun) {
        debugConsoleOpen = true;
        return;
    }
    AllocConsole();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    SetConsoleScreenBufferSize(output, COORD{debugConsoleColumns, debugConsoleRows});
    SetConsoleTextAttribute(output, debugConsoleAttribute);
    freopen("CON", "w", stdout);
    freopen("CON", "w", stderr);
    setvbuf(stderr, nullptr, _IONBF, 0);
    printf("%80s\n", "");
    debugConsoleOpen = true;
}

// Answers standard error, standard output or the appended log file "debuglog.txt".
FILE* debugStream(int which)
{
    if (which == 0 || which == 1) {
        if (!consoleRun && !debugConsoleOpen) openDebugConsole();
        return which == 0 ? stderr : stdout;
    }
    if (debugLogFile == nullptr) debugLogFile = fopen("debuglog.txt", "a");
    return debugLogFile;
}

// Closes the log file so that the next trace reopens it.
int closeDebugLog()
{
    if (debugLogFile == nullptr) return 0;
    fflush(debugLogFile);
    int result = fclose(debugLogFile);
    debugLogFile = nullptr;
    return result;
}

// Answers strerror's text for the value.
const char* platStrerror(int errorNumber)
{
    return strerror(errorNumber);
}
