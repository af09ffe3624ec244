// Program entry and start-up settings, the start-up's exception frame, and the way out.
#include "platpc/ntMain.h"

#include <shlobj.h>

#include <cctype>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exStartup.h"
#include "mman/mmPlatform.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntClipboard.h"
#include "platpc/ntDiag.h"
#include "platpc/ntExitWait.h"
#include "platpc/ntHerald.h"
#include "platpc/ntHandles.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntSockets.h"
#include "platpc/ntThreadStart.h"
#include "platpc/ntVirtualMemory.h"
#include "platpc/ntWindows.h"

HINSTANCE instanceHandle = nullptr;
HANDLE processHandle = nullptr;
char moduleFileName[modulePathSize] = "";
char applicationName[modulePathSize] = "";
const char* programName = applicationName;
int savedArgc = 0;
char** savedArgv = nullptr;
uint16_t osPlatformId = 0;
uint8_t osMajorVersion = 0;
uint8_t osMinorVersion = 0;
int consoleRun = 0;
char heraldBitmapPath[heraldPathSize] = "";
char heraldSoundPath[heraldPathSize] = "";

static_assert(sizeof(EXCEPTION_RECORD) == exceptionRecordBytes, "exception record layout");

namespace {

// Window procedures of the engine's own windows and of the hidden socket window.
const WNDPROC transientWindowProcInUse = transientWindowProc;
const WNDPROC mainWindowProcInUse = mainWindowProc;
const WNDPROC socketWindowProcInUse = socketWindowProc;

constexpr UINT transientClassStyle = CS_BYTEALIGNCLIENT | CS_SAVEBITS | CS_HREDRAW | CS_VREDRAW;
constexpr UINT frameClassStyle = CS_HREDRAW | CS_VREDRAW;
constexpr int engineWindowExtraBytes = 40;
constexpr int messageQueueSize = 20;
constexpr DWORD maxSaveHiddenWindowBytesDefault = 0xFFFFFFFF;
constexpr DWORD fpExceptionFirst = 0xC000008D;
constexpr DWORD fpExceptionLast = 0xC0000093;

char defaultImageName[modulePathSize + 4];

// The screen's size, read on first use: under Wine the first question about the screen loads the
// display driver and connects to the X server, which a run that never shows anything does without.
bool screenSizeRead = false;
int knownScreenWidth = 0;
int knownScreenHeight = 0;

// Whether class ZYLK4 saves the bits below its windows: set when it is registered, or worked out
// when asked for before.
bool overlaySaveBitsKnown = false;
int overlayClassSavesBits = 0;

// The five classes are registered when the first window needs one: under Wine the first class
// registered loads the display driver as well. The overlay class's setting and the option bits
// are read at start-up all the same (before the options are collected), unless a registration
// comes first.
bool windowClassesRegistered = false;
bool windowClassSettingsRead = false;
uint32_t windowClassOptionBits = 0;
DWORD overlaySaveLimit = maxSaveHiddenWindowBytesDefault;

// Registers one class with the instance and no icon, cursor, background or menu.
ATOM registerEngineClass(HINSTANCE instance, const char* name, UINT style, WNDPROC procedure,
                         int windowExtraBytes)
{
    WNDCLASSA windowClass{};
    windowClass.style = style;
    windowClass.lpfnWndProc = procedure;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = windowExtraBytes;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = name;
    return RegisterClassA(&windowClass);
}

// Fills a herald path: the directory of the executable followed by the file name.
void setHeraldPath(char* path, const char* fileName)
{
    const char* separator = strrchr(moduleFileName, '\\');
    int directoryLength =
        separator != nullptr ? static_cast<int>(separator - moduleFileName) + 1 : 0;
    formatBounded(path, heraldPathSize, "%.*s%s", directoryLength, moduleFileName, fileName);
}

// Answers a copy of string resource id, or none when it does not exist (or is empty).
char* storedString(UINT id)
{
    char text[storedOptionSize];
    if (LoadStringA(instanceHandle, id, text, sizeof text) <= 0) return nullptr;
    return strdup(text);
}

// Hands string-table words 1, 2, ... to the parser, each with the next string as its value.
void readStoredOptions()
{
    UINT id = firstStoredOptionId;
    char* option = storedString(id);
    while (option != nullptr) {
        char* candidate = storedString(id + 1);
        if (parseOption(option + 1, candidate) == 1) {
            id += 2;
            option = storedString(id);
        } else {
            id += 1;
            option = candidate;
        }
    }
}

// Whether a word names an existing file: a rooted path such as /tmp/a.im (as Wine users give
// them) is then the image, not an option switch.
bool namesExistingFile(const char* word)
{
    DWORD attributes = GetFileAttributesA(word);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether a word that begins with "/" reads as a path rather than an option switch: it is spelt
// as no option (so /=dir/x.im, /o and /z4m stay options, /home/u/x.im is a path).
bool looksLikeImagePath(const char* word)
{
    return !isOptionSpelling(word + 1);
}

// Hands the command line's words to the parser until a word names the image.
void readCommandLineOptions(int argc, char** argv)
{
    for (int i = 1; i < argc && imageName == nullptr; ++i) {
        char* word = argv[i];
        if (word[0] == '-' || (word[0] == '/' && !namesExistingFile(word) && !looksLikeImagePath(word))) {
            const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
            if (parseOption(word + 1, next) == 1) ++i;
        } else {
            parseOption("=", word);
        }
    }
}

// Handles exceptions that reach the start-up's frame by asking the filter.
extern "C" EXCEPTION_DISPOSITION __cdecl engineFrameHandler(EXCEPTION_RECORD* record, void*,
                                                            CONTEXT* context, void*)
{
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    EXCEPTION_POINTERS pointers{record, context};
    if (engineExceptionFilter(&pointers) == EXCEPTION_CONTINUE_EXECUTION)
        return ExceptionContinueExecution;
    return ExceptionContinueSearch;
}

}  // namespace

// Splits text at blanks, taking single- or double-quoted words whole.
int splitCommandText(char* text, char** words)
{
    enum SplitState { betweenWords, inPlainWord, inSingleQuoted, inDoubleQuoted };
    SplitState state = betweenWords;
    int count = 0;
    for (char* p = text; *p != 0; ++p) {
        char c = *p;
        switch (state) {
        case betweenWords:
            if (c == ' ') break;
            if (count == maxCommandWords) return -1;
            if (c == '\'') {
                words[count++] = p + 1;
                state = inSingleQuoted;
            } else if (c == '"') {
                words[count++] = p + 1;
                state = inDoubleQuoted;
            } else {
                words[count++] = p;
                state = inPlainWord;
            }
            break;
        case inPlainWord:
            if (c == ' ') {
                *p = 0;
                state = betweenWords;
            }
            break;
        case inSingleQuoted:
            if (c == '\'') {
                *p = 0;
                state = betweenWords;
            }
            break;
        case inDoubleQuoted:
            if (c == '"') {
                *p = 0;
                state = betweenWords;
            }
            break;
        }
    }
    return count;
}

// Splits the process's own command line text.
int splitCommandLine(char** words)
{
    return splitCommandText(GetCommandLineA(), words);
}

// Records the platform id and the major and minor version numbers, and caches the page size.
void readOsVersion()
{
    pageSize();
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return;
    osPlatformId = static_cast<uint16_t>(info.dwPlatformId);
    osMajorVersion = static_cast<uint8_t>(info.dwMajorVersion);
    osMinorVersion = static_cast<uint8_t>(info.dwMinorVersion);
}

// Records module handle and path, application name (string 325, else the file name), process.
void initModuleNames()
{
    if (instanceHandle == nullptr) instanceHandle = GetModuleHandleA(nullptr);
    DWORD length = GetModuleFileNameA(nullptr, moduleFileName, sizeof moduleFileName);
    if (length == 0 || length >= sizeof moduleFileName) strcpy(moduleFileName, "QRNTOE");
    if (LoadStringA(instanceHandle, applicationNameStringId, applicationName,
                    sizeof applicationName) <= 0) {
        char fileName[_MAX_FNAME];
        _splitpath(moduleFileName, nullptr, nullptr, fileName, nullptr);
        formatBounded(applicationName, sizeof applicationName, "%s", fileName);
    }
    processHandle = GetCurrentProcess();
}

// Loads the x87 word with _control87: _controlfp would leave the denormal mask as it is.
void setFpuControlWord()
{
    _control87(fpuControlValue, fpuControlMask);
}

// Answers GetProfileIntA in the application's section.
int profileInt(const char* key, int defaultValue)
{
    return static_cast<int>(GetProfileIntA(applicationName, key, defaultValue));
}

// Answers GetProfileStringA in the application's section.
DWORD profileString(const char* key, const char* defaultValue, char* buffer, DWORD size)
{
    return GetProfileStringA(applicationName, key, defaultValue, buffer, size);
}

// Registers "ZYLK3", the class of transient windows.
ATOM registerTransientWindowClass(HINSTANCE instance)
{
    return registerEngineClass(instance, "ZYLK3", transientClassStyle, transientWindowProcInUse,
                               engineWindowExtraBytes);
}

// Registers "ZYLK1", the class of main windows.
ATOM registerMainWindowClass(HINSTANCE instance)
{
    return registerEngineClass(instance, "ZYLK1", transientClassStyle, mainWindowProcInUse,
                               engineWindowExtraBytes);
}

// Registers "ZYLK2", the class of main windows that do not save the bits below them.
ATOM registerFrameWindowClass(HINSTANCE instance)
{
    return registerEngineClass(instance, "ZYLK2", frameClassStyle, mainWindowProcInUse,
                               engineWindowExtraBytes);
}

// Reads "MaxSaveHiddenWindowBytes" and the option bits for the overlay class.
static void readWindowClassSettings()
{
    overlaySaveLimit = static_cast<DWORD>(
        profileInt("MaxSaveHiddenWindowBytes", static_cast<int>(maxSaveHiddenWindowBytesDefault)));
    windowClassOptionBits = engineOptionBits;
    windowClassSettingsRead = true;
}

// Whether the overlay class saves bits: when the screen fits "MaxSaveHiddenWindowBytes" and the
// option bits leave them on.
static int overlayShouldSaveBits()
{
    if (!windowClassSettingsRead) readWindowClassSettings();
    HDC screen = GetDC(nullptr);
    uint64_t planes = screen != nullptr ? GetDeviceCaps(screen, PLANES) : 0;
    uint64_t bitsPerPixel = screen != nullptr ? GetDeviceCaps(screen, BITSPIXEL) : 0;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    uint64_t width = static_cast<uint64_t>(GetSystemMetrics(SM_CXFULLSCREEN));
    uint64_t height = static_cast<uint64_t>(GetSystemMetrics(SM_CYFULLSCREEN));
    uint64_t screenBytes = planes * bitsPerPixel * width * height / 8;
    return overlaySaveLimit >= screenBytes && (windowClassOptionBits & optNoOverlaySaveBits) == 0 ? 1 : 0;
}

// Registers "ZYLK4", saving bits only when the screen fits "MaxSaveHiddenWindowBytes".
ATOM registerOverlayWindowClass(HINSTANCE instance)
{
    overlayClassSavesBits = overlayShouldSaveBits();
    overlaySaveBitsKnown = true;
    return registerEngineClass(instance, "ZYLK4", overlayClassSavesBits ? CS_SAVEBITS : 0,
                               overlayWindowProc, 0);
}

// Reads the screen's size once, when something first needs it.
static void readScreenSize()
{
    if (screenSizeRead) return;
    screenSizeRead = true;
    knownScreenWidth = GetSystemMetrics(SM_CXSCREEN);
    knownScreenHeight = GetSystemMetrics(SM_CYSCREEN);
}

// The screen's width in pixels.
int screenWidth()
{
    readScreenSize();
    return knownScreenWidth;
}

// The screen's height in pixels.
int screenHeight()
{
    readScreenSize();
    return knownScreenHeight;
}

// Registers "ZYLKS", the class of the hidden socket window.
ATOM registerSocketWindowClass(HINSTANCE instance)
{
    return registerEngineClass(instance, "ZYLKS", 0, socketWindowProcInUse, 0);
}

// Registers the classes in order, stopping at the first failure; the screen is measured when
// first needed.
int registerWindowClasses(HINSTANCE instance)
{
    int registered = registerTransientWindowClass(instance) != 0 && registerMainWindowClass(instance) != 0 &&
                             registerFrameWindowClass(instance) != 0 &&
                             registerOverlayWindowClass(instance) != 0 &&
                             registerSocketWindowClass(instance) != 0
                         ? 1
                         : 0;
    if (registered) windowClassesRegistered = true;
    return registered;
}

// Registers the five classes before the first window of one is made; a class that cannot be
// registered ends the run with 3, as it did at start-up.
void ensureWindowClasses()
{
    if (windowClassesRegistered) return;
    if (!registerWindowClasses(instanceHandle)) vmExit(windowClassFailedExitCode);
}

// Whether class ZYLK4 saves the bits below its windows, or would when registered now.
int overlaySaveBits()
{
    if (!overlaySaveBitsKnown) {
        overlayClassSavesBits = overlayShouldSaveBits();
        overlaySaveBitsKnown = true;
    }
    return overlayClassSavesBits;
}

// Answers 1 to WM_ERASEBKGND (the background stays as it is), DefWindowProcA otherwise.
LRESULT CALLBACK overlayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_ERASEBKGND) return 1;
    return DefWindowProcA(window, message, wParam, lParam);
}

// Writes one error event under the application's name; does nothing when no source registers.
void reportEvent(DWORD eventId, DWORD dataSize, void* data)
{
    HANDLE source = RegisterEventSourceA(nullptr, applicationName);
    if (source == nullptr) return;
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 0, dataSize, nullptr, data);
    DeregisterEventSource(source);
}

// Reports on the NT family; continues only after a floating-point exception elsewhere.
LONG engineExceptionFilter(EXCEPTION_POINTERS* exception)
{
    if (osPlatformId == VER_PLATFORM_WIN32_NT)
        reportEvent(unhandledExceptionEventId, exceptionRecordBytes, exception->ExceptionRecord);
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    bool floatingPoint = code >= fpExceptionFirst && code <= fpExceptionLast;
    if (floatingPoint && osPlatformId != VER_PLATFORM_WIN32_NT)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Pushes frame with its handler onto the thread's exception chain at fs:[0].
void linkExceptionFrame(EngineExceptionFrame* frame, void* handler)
{
    EngineExceptionFrame* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    frame->next = head;
    frame->handler = handler;
    asm volatile("movl %0, %%fs:0" : : "r"(frame) : "memory");
}

// Pushes frame, handled by the engine's filter, onto the thread's exception chain.
void linkEngineExceptionFrame(EngineExceptionFrame* frame)
{
    linkExceptionFrame(frame, reinterpret_cast<void*>(engineFrameHandler));
}

// Pops frame off the thread's exception chain.
void unlinkEngineExceptionFrame(EngineExceptionFrame* frame)
{
    asm volatile("movl %0, %%fs:0" : : "r"(frame->next) : "memory");
}

// Cuts the path after its last separator (keeping a drive root's separator).
int cutToDirectory(char* path)
{
    int length = static_cast<int>(strlen(path));
    for (int i = length - 1; i >= 1; --i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        if (i >= 3) {
            path[i] = 0;
            return 1;
        }
        if (i == 2 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
            path[3] = 0;
            return 1;
        }
        return 0;
    }
    return 1;
}

// Moves to the image's directory when the current directory is the Desktop.
void fixDesktopCurrentDirectory(const char* name)
{
    if (osMajorVersion < 4 || name == nullptr) return;
    char current[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof current, current);
    if (length == 0 || length >= sizeof current) current[0] = 0;
    LPITEMIDLIST desktopItem = nullptr;
    if (SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &desktopItem) != S_OK) return;
    char desktop[MAX_PATH];
    BOOL found = SHGetPathFromIDListA(desktopItem, desktop);
    CoTaskMemFree(desktopItem);
    if (!found) return;
    char directory[modulePathSize];
    if (_fullpath(directory, name, sizeof directory) == nullptr) return;
    if (!cutToDirectory(directory)) return;
    if (directory[0] != 0 && strcasecmp(current, desktop) == 0) SetCurrentDirectoryA(directory);
}

// Reads stored options, then (without a bound image) the command line, and names the image.
void collectOptions(int argc, char** argv)
{
    savedArgc = argc;
    savedArgv = argv;
    if (programName == nullptr || programName[0] == 0) {
        const char* word = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        const char* separator = strrchr(word, '\\');
        programName = separator != nullptr ? separator + 1 : word;
    }
    findImageResource();
    setHeraldPath(heraldBitmapPath, "herald.bmp");
    setHeraldPath(heraldSoundPath, "herald.wav");
    readStoredOptions();
    if (imageBound == nullptr && imageName == nullptr) readCommandLineOptions(argc, argv);
    if (!versionOnly && imageName == nullptr) {
        formatBounded(defaultImageName, sizeof defaultImageName, "%s.IM", applicationName);
        parseOption("=", defaultImageName);
    }
}

// Collects the options, repairs a Desktop current directory and starts the engine.
void startFromCommandLine(int argc, char** argv)
{
    collectOptions(argc, argv);
    if (imageBound == nullptr) fixDesktopCurrentDirectory(imageName);
    startEngine();
}

// Reads the settings and starts the engine inside the exception frame (the window classes wait
// for the first window); the memory manager gets the image's name and the way out before anything
// can fail.
int engineMain(int argc, char** argv)
{
    readOsVersion();
    initModuleNames();
    memPlatformLinks.imageSourceName = imageSourceName;
    memPlatformLinks.exitEngine = exitEngine;
    if (!consoleRun && profileInt("Console", 0) != 0) openDebugConsole();
    initErrorTexts();
    EngineExceptionFrame frame;
    linkEngineExceptionFrame(&frame);
    SetMessageQueue(messageQueueSize);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    readWindowClassSettings();
    setFpuControlWord();
    startFromCommandLine(argc, argv);
}

// Marks the run as a console run and starts the engine.
int engineMainConsole(int argc, char** argv, char** envp)
{
    consoleRun = 1;
    return engineMain(argc, argv);
}

// Closes the sockets, frees the OS handles still handed out, ends the alarm threads, reports a
// non-zero status to the event log and ends the process with it, once no thread is still
// starting (a call thread made just before the quit). The waits for the alarm threads and for
// starting threads share one budget, so the process is gone within it.
void exitEngine(uint32_t status)
{
    startExitBudget();
    closeAllSockets();
    freeAllRegisteredHandles();
    shutdownAlarms();
    if (status != 0) reportEvent(status, 0, nullptr);
    imeUnload();
    awaitStartingThreads();
    exit(static_cast<int>(status));
}

// The image takes over: the herald goes.
void hideHerald()
{
    destroyHerald();
}

// The input-method start-up of the platform layer.
void platformImeInit()
{
    imeInit();
}
