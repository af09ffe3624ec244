// Tests of the start-up settings: command-line split, options collection, module names,
// directories, floating point, window classes, profile and the start-up's exception frame.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext/exOptions.h"
#include "platpc/ntMain.h"
#include "support/runEngine.h"
#include "support/sharedProfile.h"

namespace {

// Answers the words of a split, or {"<failed>"} when the split fails.
std::vector<std::string> split(const std::string& line)
{
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    char* words[maxCommandWords];
    int count = splitCommandText(text.data(), words);
    if (count < 0) return {"<failed>"};
    return std::vector<std::string>(words, words + count);
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

// Words are split at blanks; quotes of either kind take blanks and the other quote whole.
TEST(SplitCommandLine, WordsAndQuotes)
{
    const SplitCase cases[] = {
        {"prog.exe 'a b' \"c d\" e", {"prog.exe", "a b", "c d", "e"}},
        {"prog.exe \"it's\" 'say \"hi\"'", {"prog.exe", "it's", "say \"hi\""}},
        {"", {}},
        {"    ", {}},
        {"  a   b  ", {"a", "b"}},
        {"a '' \"\" b", {"a", "", "", "b"}},
        {"x'y z'", {"x'y", "z'"}},
        {"'abc def", {"abc def"}},
        {"-z 4m my.im -x", {"-z", "4m", "my.im", "-x"}},
        {"'a'b", {"a", "b"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line), c.words);
    }
}

// At most 64 words: a 65th makes the split fail.
TEST(SplitCommandLine, AtMost64Words)
{
    std::string line;
    for (int i = 0; i < 64; ++i) line += " w" + std::to_string(i);
    EXPECT_EQ(split(line).size(), 64u);
    EXPECT_EQ(split(line + " extra"), std::vector<std::string>{"<failed>"});
    EXPECT_EQ(split(line + "   ").size(), 64u);
}

struct DirectoryCase {
    const char* path;
    int answer;
    const char* directory;
};

// Paths are cut after their last separator; a drive root keeps its separator.
TEST(DesktopDirectory, CutToDirectory)
{
    const DirectoryCase cases[] = {
        {"C:\\work\\img\\a.im", 1, "C:\\work\\img"},
        {"C:\\a.im", 1, "C:\\"},
        {"C:/a.im", 1, "C:/"},
        {"C:\\dir\\", 1, "C:\\dir"},
        {"\\\\server\\share\\x.im", 1, "\\\\server\\share"},
        {"ab\\c", 0, nullptr},
        {"a\\bc", 0, nullptr},
        {"abc", 1, "abc"},
        {"", 1, ""},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.path);
        char path[64];
        strcpy(path, c.path);
        EXPECT_EQ(cutToDirectory(path), c.answer);
        if (c.answer) EXPECT_STREQ(path, c.directory);
    }
}

// Answers the current directory.
std::string currentDirectory()
{
    char path[MAX_PATH];
    GetCurrentDirectoryA(sizeof path, path);
    return path;
}

// Started from the Desktop, the engine moves to the image's directory (or drive root);
// started elsewhere it stays where it is.
TEST(DesktopDirectory, MovesFromTheDesktopToTheImage)
{
    readOsVersion();
    LPITEMIDLIST item = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &item), S_OK);
    char desktop[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListA(item, desktop));
    CoTaskMemFree(item);
    CreateDirectoryA(desktop, nullptr);
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string imageDirectory = std::string(temp) + "qrDesktopTest";
    CreateDirectoryA(imageDirectory.c_str(), nullptr);

    ASSERT_TRUE(SetCurrentDirectoryA(desktop));
    fixDesktopCurrentDirectory((imageDirectory + "\\a.im").c_str());
    EXPECT_EQ(strcasecmp(currentDirectory().c_str(), imageDirectory.c_str()), 0)
        << currentDirectory();

    fixDesktopCurrentDirectory((std::string(temp) + "elsewhere\\b.im").c_str());
    EXPECT_EQ(strcasecmp(currentDirectory().c_str(), imageDirectory.c_str()), 0);

    ASSERT_TRUE(SetCurrentDirectoryA(desktop));
    fixDesktopCurrentDirectory("C:\\a.im");
    EXPECT_EQ(currentDirectory(), "C:\\");
    RemoveDirectoryA(imageDirectory.c_str());
}

// The OS is recorded as the NT family; names come from the executable's path.
TEST(ModuleNames, FromTheExecutable)
{
    readOsVersion();
    EXPECT_EQ(osPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_GE(osMajorVersion, 4);
    initModuleNames();
    EXPECT_EQ(instanceHandle, GetModuleHandleA(nullptr));
    EXPECT_EQ(thisExecutable(), moduleFileName);
    EXPECT_STREQ(applicationName, "test_platpc");
    EXPECT_STREQ(programName, "test_platpc");
    EXPECT_EQ(processHandle, GetCurrentProcess());
}

// Resets what collecting the options writes.
void resetCollectedOptions()
{
    imageName = nullptr;
    versionOnly = 0;
    nMethodZoneBytes = 0;
    dumpStackOnExit = 0;
    heapHeadroomBytes = 0;
    engineOptionBits = 0;
}

struct CollectCase {
    std::vector<const char*> words;
    const char* image;  // none: nullptr
    uint32_t zone;
    uint32_t bits = 0;
};

// The absolute Linux path of a file made in the working directory (Z:\a\b as /a/b).
const char* existingRootedPath()
{
    static std::string path;
    if (!path.empty()) return path.c_str();
    HANDLE f = CreateFileA("rooted.im", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    char directory[MAX_PATH];
    GetCurrentDirectoryA(sizeof directory, directory);
    path = std::string(directory + 2) + "\\rooted.im";
    for (char& c : path)
        if (c == '\\') c = '/';
    return path.c_str();
}

// The command line is read up to the image name; without one the default is the
// application's name followed by ".IM", except after -v.
TEST(CollectOptions, ImageNameAndDefaults)
{
    initModuleNames();
    const CollectCase cases[] = {
        {{"prog.exe", "-z", "4m", "my.im", "-x"}, "my.im", 4u << 20},
        {{"prog.exe"}, "test_platpc.IM", 0},
        {{"prog.exe", "-v"}, nullptr, 0},
        {{"prog.exe", "-v", "v.im"}, "v.im", 0},
        {{"prog.exe", "-=", "a.im", "-q"}, "a.im", 0},
        {{"prog.exe", "-=b.im", "c.im"}, "b.im", 0},
        {{"prog.exe", "/z1k", "d.im"}, "d.im", 1024},
        {{"prog.exe", "-xq", "-z", "8k"}, "test_platpc.IM", 8192},
        {{}, "test_platpc.IM", 0},
        // A slash word is an option when it is spelt as one, whatever its attached value holds;
        // otherwise, or when it names an existing file, it is the image.
        {{"prog.exe", "/=x.im"}, "x.im", 0},
        {{"prog.exe", "/=dir/x.im"}, "dir/x.im", 0},
        {{"prog.exe", "/=C:/images/x.im"}, "C:/images/x.im", 0},
        {{"prog.exe", "/o", "0x40000000", "e.im"}, "e.im", 0, 0x40000000},
        {{"prog.exe", "/z4k", "/=f.im"}, "f.im", 4096},
        {{"prog.exe", existingRootedPath(), "-z", "4k"}, existingRootedPath(), 0},
        {{"prog.exe", "/nonexistent/dir/x.im"}, "/nonexistent/dir/x.im", 0},
        {{"prog.exe", "/nosuch"}, "/nosuch", 0},
        {{"prog.exe", "/lib/x.im"}, "/lib/x.im", 0},
        {{"prog.exe", "/home/u/x"}, "/home/u/x", 0},
    };
    for (const CollectCase& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "no words");
        resetCollectedOptions();
        std::vector<char*> argv;
        for (const char* word : c.words) argv.push_back(const_cast<char*>(word));
        collectOptions(static_cast<int>(argv.size()), argv.data());
        if (c.image == nullptr)
            EXPECT_EQ(imageName, nullptr);
        else
            EXPECT_STREQ(imageName, c.image);
        EXPECT_EQ(nMethodZoneBytes, c.zone);
        EXPECT_EQ(engineOptionBits, c.bits);
        EXPECT_EQ(savedArgc, static_cast<int>(argv.size()));
    }
}

// The herald files lie beside the executable; an empty program name comes from argv[0].
TEST(CollectOptions, HeraldPathsAndProgramName)
{
    initModuleNames();
    resetCollectedOptions();
    programName = "";
    char* argv[] = {const_cast<char*>("C:\\apps\\foo.exe"), const_cast<char*>("x.im")};
    collectOptions(2, argv);
    EXPECT_STREQ(programName, "foo.exe");
    std::string directory = thisExecutable();
    directory.resize(directory.find_last_of('\\') + 1);
    EXPECT_EQ(std::string(heraldBitmapPath), directory + "herald.bmp");
    EXPECT_EQ(std::string(heraldSoundPath), directory + "herald.wav");
}

// Answers the x87 control word.
unsigned short fpuControlWord()
{
    unsigned short word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

// All six x87 exceptions masked, 53-bit precision, rounding to nearest.
TEST(FloatingPoint, ControlWordIsSet)
{
    asm volatile("fninit");
    unsigned short masked = 0x0360;  // exceptions enabled, 64-bit precision, round down
    asm volatile("fldcw %0" : : "m"(masked));
    setFpuControlWord();
    EXPECT_EQ(fpuControlWord() & 0x0F3F, 0x023F);
    asm volatile("fninit");
}

// Answers the registered class's information, or fails the test.
WNDCLASSA classInfo(const char* name)
{
    WNDCLASSA info{};
    EXPECT_TRUE(GetClassInfoA(instanceHandle, name, &info)) << name;
    return info;
}

// The five classes are registered with their styles, extra bytes and procedures.
TEST(WindowClasses, AllFiveRegistered)
{
    initModuleNames();
    ASSERT_EQ(registerWindowClasses(instanceHandle), 1);
    EXPECT_EQ(screenWidth(), GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(screenHeight(), GetSystemMetrics(SM_CYSCREEN));
    EXPECT_GT(screenWidth(), 0);
    EXPECT_GT(screenHeight(), 0);
    struct Expected {
        const char* name;
        UINT style;
        int extra;
    };
    const Expected expected[] = {{"ZYLK3", 0x1803, 40}, {"ZYLK1", 0x1803, 40}, {"ZYLK2", 3, 40},
                                 {"ZYLK4", CS_SAVEBITS, 0}, {"ZYLKS", 0, 0}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        WNDCLASSA info = classInfo(e.name);
        EXPECT_EQ(info.style, e.style);
        EXPECT_EQ(info.cbWndExtra, e.extra);
        EXPECT_EQ(info.cbClsExtra, 0);
        EXPECT_EQ(info.hIcon, nullptr);
        EXPECT_EQ(info.hCursor, nullptr);
        EXPECT_EQ(info.hbrBackground, nullptr);
    }
    EXPECT_EQ(overlaySaveBits(), 1);
    EXPECT_EQ(classInfo("ZYLK4").lpfnWndProc, overlayWindowProc);
    EXPECT_EQ(registerWindowClasses(instanceHandle), 0);  // already registered: fails
}

// A screen larger than "MaxSaveHiddenWindowBytes" leaves the overlay class without saved bits.
TEST(WindowClasses, OverlaySaveBitsFollowTheProfile)
{
    initModuleNames();
    strcpy(applicationName, "qrOverlayProfileTest");
    UnregisterClassA("ZYLK4", instanceHandle);
    SharedProfileLock profile;
    EXPECT_TRUE(WriteProfileStringA(applicationName, "MaxSaveHiddenWindowBytes", "1"));
    EXPECT_EQ(profileInt("MaxSaveHiddenWindowBytes", -1), 1);
    EXPECT_NE(registerOverlayWindowClass(instanceHandle), 0);
    EXPECT_EQ(overlaySaveBits(), 0);
    EXPECT_EQ(classInfo("ZYLK4").style, 0u);
    WriteProfileStringA(applicationName, "MaxSaveHiddenWindowBytes", nullptr);
    EXPECT_EQ(profileInt("MaxSaveHiddenWindowBytes", -1), -1);
    char text[32];
    EXPECT_EQ(profileString("LogoBitmap", "dflt", text, sizeof text), 4u);
    EXPECT_STREQ(text, "dflt");
}

// Overlay windows never erase their background.
TEST(WindowClasses, OverlayProcedureKeepsTheBackground)
{
    EXPECT_EQ(overlayWindowProc(nullptr, WM_ERASEBKGND, 0, 0), 1);
}

// The filter continues only after a floating-point exception outside the NT family.
TEST(ExceptionFrame, FilterDecisions)
{
    struct Case {
        uint16_t platform;
        DWORD code;
        LONG answer;
    };
    const Case cases[] = {
        {VER_PLATFORM_WIN32_NT, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_CONTINUE_SEARCH},
        {VER_PLATFORM_WIN32_NT, EXCEPTION_FLT_DIVIDE_BY_ZERO, EXCEPTION_CONTINUE_SEARCH},
        {VER_PLATFORM_WIN32_WINDOWS, EXCEPTION_FLT_DENORMAL_OPERAND, EXCEPTION_CONTINUE_EXECUTION},
        {VER_PLATFORM_WIN32_WINDOWS, EXCEPTION_FLT_UNDERFLOW, EXCEPTION_CONTINUE_EXECUTION},
        {VER_PLATFORM_WIN32_WINDOWS, 0xC000008C, EXCEPTION_CONTINUE_SEARCH},
        {VER_PLATFORM_WIN32_WINDOWS, 0xC0000094, EXCEPTION_CONTINUE_SEARCH},
        {VER_PLATFORM_WIN32_WINDOWS, EXCEPTION_ACCESS_VIOLATION, EXCEPTION_CONTINUE_SEARCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        osPlatformId = c.platform;
        EXCEPTION_RECORD record{};
        record.ExceptionCode = c.code;
        CONTEXT context{};
        EXCEPTION_POINTERS pointers{&record, &context};
        EXPECT_EQ(engineExceptionFilter(&pointers), c.answer);
    }
}

// Answers the head of the thread's exception chain.
void* exceptionChainHead()
{
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// A floating-point exception raised inside the frame continues (outside the NT family), and
// unlinking restores the chain.
TEST(ExceptionFrame, FrameContinuesAfterFloatingPointException)
{
    osPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    void* before = exceptionChainHead();
    EngineExceptionFrame frame;
    linkEngineExceptionFrame(&frame);
    EXPECT_EQ(exceptionChainHead(), &frame);
    EXPECT_EQ(frame.next, before);
    RaiseException(EXCEPTION_FLT_INEXACT_RESULT, 0, 0, nullptr);
    unlinkEngineExceptionFrame(&frame);
    EXPECT_EQ(exceptionChainHead(), before);
    osPlatformId = VER_PLATFORM_WIN32_NT;
}

// Prints, at the child's exit, which classes were registered by then.
void printRegisteredClasses()
{
    WNDCLASSA info{};
    for (const char* name : {"ZYLK3", "ZYLK2", "ZYLKS"})
        printf("%s %s\n", name, GetClassInfoA(instanceHandle, name, &info) ? "registered" : "missing");
    fflush(stdout);
}

// The child: ZYLK1 is taken before the first window needs the engine's classes.
TEST(WindowClassesChild, DISABLED_FirstWindowFindsAClassTaken)
{
    initModuleNames();
    WNDCLASSA taken{};
    taken.lpfnWndProc = DefWindowProcA;
    taken.hInstance = instanceHandle;
    taken.lpszClassName = "ZYLK1";
    ASSERT_NE(RegisterClassA(&taken), 0);
    atexit(printRegisteredClasses);
    ensureWindowClasses();
    printf("returned\n");
}

// The start-up registers no class (under Wine the first one loads the display driver); a class
// that cannot be registered when the first window needs the classes ends the run with 3, the
// classes before it registered and those after it never reached.
TEST(WindowClasses, FirstWindowEndsTheRunWith3WhenAClassCannotBeRegistered)
{
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runChildTest("WindowClassesChild.DISABLED_FirstWindowFindsAClassTaken", &status, &output));
    EXPECT_EQ(status, static_cast<DWORD>(windowClassFailedExitCode)) << output;
    EXPECT_NE(output.find("ZYLK3 registered\n"), std::string::npos) << output;  // registered before ZYLK1
    EXPECT_NE(output.find("ZYLK2 missing\n"), std::string::npos) << output;     // never reached
    EXPECT_NE(output.find("ZYLKS missing\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("returned"), std::string::npos) << output;
}

}  // namespace
