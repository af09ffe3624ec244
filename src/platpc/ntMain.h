// Program entry and start-up settings, the start-up's exception frame, and the way out.
#pragma once
#include <windows.h>

#include <cstdint>

constexpr int maxCommandWords = 64;
constexpr int modulePathSize = 260;
constexpr int heraldPathSize = 264;
constexpr int storedOptionSize = 260;

constexpr int splitFailedExitCode = 2;
constexpr int windowClassFailedExitCode = 3;

// String resources read at start-up: the application's name, and the first stored option word.
constexpr UINT applicationNameStringId = 325;
constexpr UINT firstStoredOptionId = 1;

// x87 set-up: every exception masked (denormal included), 53-bit precision, round to nearest.
constexpr unsigned fpuControlValue = 0x9001F;
constexpr unsigned fpuControlMask = 0xFFFFFFFF;

// Event id of the event written for an exception no handler took, and its raw data size.
constexpr DWORD unhandledExceptionEventId = 65535;
constexpr DWORD exceptionRecordBytes = 80;

extern HINSTANCE instanceHandle;
extern HANDLE processHandle;
extern char moduleFileName[modulePathSize];
extern char applicationName[modulePathSize];
extern const char* programName;
extern int savedArgc;
extern char** savedArgv;
extern uint16_t osPlatformId;
extern uint8_t osMajorVersion;
extern uint8_t osMinorVersion;
extern int consoleRun;
extern char heraldBitmapPath[heraldPathSize];
extern char heraldSoundPath[heraldPathSize];

// The console build's entry: marks the run as a console run and starts the engine.
int engineMainConsole(int argc, char** argv, char** envp);

// The start-up sequence; never returns (the window classes are registered when first needed).
int engineMain(int argc, char** argv);

// Splits the process command line in place into at most 64 words; answers the count or -1.
int splitCommandLine(char** words);

// Splits text in place at blanks, quotes kept whole; answers the count, or -1 past 64 words.
int splitCommandText(char* text, char** words);

// Records the OS platform id and version numbers.
void readOsVersion();

// Records the instance handle, module path, application and program names, process handle.
void initModuleNames();

// Loads the engine's x87 control word.
void setFpuControlWord();

// Reads the stored option words, then the command line (steps that choose the image name).
void collectOptions(int argc, char** argv);

// Collects the options and the image name, then starts the engine; never returns.
[[noreturn]] void startFromCommandLine(int argc, char** argv);

// Cuts an absolute path to its directory in place; answers 0 when it cannot tell the directory.
int cutToDirectory(char* path);

// When started from the Desktop, makes the image's directory the current directory.
void fixDesktopCurrentDirectory(const char* imageName);

// Registers the five window classes in order; answers 1 when all were registered, else 0.
int registerWindowClasses(HINSTANCE instance);
// The screen's size in pixels, read from the system when first asked for.
int screenWidth();
int screenHeight();
// Registers the five classes once, before the first window of one is made (the first class
// registered loads the display driver); ends the run with 3 when one cannot be registered.
void ensureWindowClasses();
// Whether class ZYLK4 saves the bits below its windows (or would, when not registered yet).
int overlaySaveBits();
// Each registers one class and answers its atom, or 0 on failure.
ATOM registerTransientWindowClass(HINSTANCE instance);
ATOM registerMainWindowClass(HINSTANCE instance);
ATOM registerFrameWindowClass(HINSTANCE instance);
ATOM registerOverlayWindowClass(HINSTANCE instance);
ATOM registerSocketWindowClass(HINSTANCE instance);

// The overlay windows' procedure: they never erase their background.
LRESULT CALLBACK overlayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Answers an integer setting of the profile section named after the application.
int profileInt(const char* key, int defaultValue);
// Copies a text setting of that section into buffer; answers its length.
DWORD profileString(const char* key, const char* defaultValue, char* buffer, DWORD size);

// Writes one error event with raw data to the event log under the application's name.
void reportEvent(DWORD eventId, DWORD dataSize, void* data);

// Reports an exception no inner handler took and decides whether execution continues.
LONG engineExceptionFilter(EXCEPTION_POINTERS* exception);

// An exception registration record on the thread's chain, consulted through the filter.
struct EngineExceptionFrame {
    EngineExceptionFrame* next;
    void* handler;
};

// Links frame (a local of the caller, so it lies on the stack) at the head of the chain.
void linkEngineExceptionFrame(EngineExceptionFrame* frame);
// The same with a handler of the caller's (a __cdecl SEH handler).
void linkExceptionFrame(EngineExceptionFrame* frame, void* handler);

// Unlinks frame again; it must be the head of the chain.
void unlinkEngineExceptionFrame(EngineExceptionFrame* frame);

// Destroys the herald window when the image takes over.
void hideHerald();
// Starts the input-method support (its entry points enter the link registry).
void platformImeInit();

extern "C" {
// Releases the platform, reports a non-zero status to the event log and ends the process.
[[noreturn]] void exitEngine(uint32_t status);
}
