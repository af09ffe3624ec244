// The herald: its banner text, its window shown from a bitmap file or with text only, refused bitmap files, its end at the first engine window.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ext/exOptions.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntDiag.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntHerald.h"
#include "platpc/ntMain.h"
#include "support/sharedProfile.h"

namespace {

// A 24-bit BMP file of w x h, left half red and right half blue; cut drops bytes from its end.
std::vector<uint8_t> bmpFile(int w, int h, size_t cut = 0) {
    int row = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> f(54 + static_cast<size_t>(row) * h);
    BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(f.size()), 0, 0, 54};
    BITMAPINFOHEADER ih = {40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    std::memcpy(f.data(), &fh, 14);
    std::memcpy(f.data() + 14, &ih, 40);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = f.data() + 54 + y * row + x * 3;
            p[0] = x < w / 2 ? 0 : 255;   // blue
            p[2] = x < w / 2 ? 255 : 0;   // red
        }
    f.resize(f.size() - cut);
    return f;
}

void writeFile(const char* name, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Lets the herald paint.
void pump() {
    MSG m;
    for (int i = 0; i < 20; i++) {
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        Sleep(10);
    }
}

// The screen's pixel at a client point of the window.
COLORREF screenPixel(HWND window, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(window, &p);
    HDC screen = GetDC(nullptr);
    COLORREF c = GetPixel(screen, p.x, p.y);
    ReleaseDC(nullptr, screen);
    return c;
}

// Saves the window's screen area as a BMP file, to be looked at.
void saveShot(HWND window, const char* name) {
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP b = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, b);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER ih = {40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    int row = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> f(54 + static_cast<size_t>(row) * h);
    GetDIBits(memory, b, 0, h, f.data() + 54, reinterpret_cast<BITMAPINFO*>(&ih), DIB_RGB_COLORS);
    BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(f.size()), 0, 0, 54};
    std::memcpy(f.data(), &fh, 14);
    std::memcpy(f.data() + 14, &ih, 40);
    writeFile(name, f);
    DeleteObject(b);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// What the box's answerer saw: whether this thread's message box came up and the herald was still there.
struct BoxWatch {
    HWND herald;
    bool boxFound, heraldAlive;
};
BoxWatch boxWatch;

// Picks this thread's visible dialog, the message box that showMessage opened.
BOOL CALLBACK findShownBox(HWND window, LPARAM found) {
    char name[16];
    if (GetClassNameA(window, name, sizeof name) && std::strcmp(name, "#32770") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// A timer of the test's thread, so it runs inside the box's own message loop: the box it finds is
// this test's own (a box of another process on the shared display may carry the same title, and
// pressing OK there left this one waiting), and it presses OK at each tick until the box is gone.
VOID CALLBACK answerBox(HWND, UINT, UINT_PTR, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findShownBox, reinterpret_cast<LPARAM>(&box));
    if (!box) return;
    if (!boxWatch.boxFound) boxWatch.heraldAlive = IsWindow(boxWatch.herald) != 0;
    boxWatch.boxFound = true;
    PostMessageA(box, WM_COMMAND, IDOK, 0);
}

// Ends the process with a note when the box has not been answered within thirty seconds, so a
// box that never shows or never closes cannot hold the test until the run's time limit.
DWORD WINAPI boxWatchdog(LPVOID answered) {
    if (WaitForSingleObject(answered, 30000) == WAIT_OBJECT_0) return 0;
    std::fprintf(stderr, "the message box %s within thirty seconds\n",
                 boxWatch.boxFound ? "was answered but did not close" : "did not show");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    return 0;
}

class HeraldTest : public GraphicsTest {
protected:
    // The settings are read from the profile section named after the application, which every
    // process of the Wine prefix shares: a name of this process's own keeps another test's
    // "LogoBitmap" out of this one's herald.
    void SetUp() override {
        GraphicsTest::SetUp();
        std::snprintf(applicationName, sizeof applicationName, "qrHeraldTest%lu", GetCurrentProcessId());
    }
    void TearDown() override {
        destroyHerald();
        applicationName[0] = 0;
        heraldEnabled = 1;
        GraphicsTest::TearDown();
    }
    void showWith(const char* bitmapPath) {
        std::snprintf(heraldBitmapPath, heraldPathSize, "%s", bitmapPath);
        heraldSoundPath[0] = 0;
        showHerald("Quorbin(R) test banner\nsecond line");
    }
};

// LF becomes CR LF; the text is cut before the buffer would overflow, never inside a pair.
TEST_F(HeraldTest, BannerLineEndsAndLength) {
    setHeraldText("a\nb\n");
    EXPECT_STREQ(heraldText, "a\r\nb\r\n");
    std::string longText(600, 'x');
    setHeraldText(longText.c_str());
    EXPECT_EQ(std::strlen(heraldText), static_cast<size_t>(heraldTextSize - 1));
    std::string lines(300, '\n');
    setHeraldText(lines.c_str());
    EXPECT_EQ(std::strlen(heraldText) % 2, 0u);
    EXPECT_LT(std::strlen(heraldText), static_cast<size_t>(heraldTextSize));
}

// From a bitmap file: the window is as wide as the bitmap plus its frames, the bitmap is drawn at
// the top left with the banner below it; the first engine window ends the herald.
TEST_F(HeraldTest, ShownFromAFileAndHiddenByTheFirstWindow) {
    writeFile("herald_test.bmp", bmpFile(120, 60));
    char path[MAX_PATH];
    GetFullPathNameA("herald_test.bmp", sizeof path, path, nullptr);
    showWith(path);
    ASSERT_NE(heraldWindow, nullptr);
    EXPECT_NE(heraldBitmap, nullptr);
    EXPECT_NE(heraldPalette, nullptr);
    RECT client;
    GetClientRect(heraldWindow, &client);
    // The window is the bitmap plus twice the dialog frame and border; the system's own frame may be thinner.
    EXPECT_GE(client.right, 120);
    EXPECT_LE(client.right, 124);
    EXPECT_GT(client.bottom, 60 + heraldTextHeight / 2);
    EXPECT_TRUE(IsWindowVisible(heraldWindow));
    // Read from the screen in a corner: the middle, where heralds show, is shared with the engines
    // that other tests run at the same time.
    SetWindowPos(heraldWindow, nullptr, 860, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The X server shows a paint a little later: wait (bounded) until both halves are there.
    for (int i = 0; i < 50; i++) {
        pump();
        if (screenPixel(heraldWindow, 10, 10) == RGB(255, 0, 0) && screenPixel(heraldWindow, 110, 50) == RGB(0, 0, 255))
            break;
        InvalidateRect(heraldWindow, nullptr, TRUE);
        UpdateWindow(heraldWindow);
    }
    EXPECT_EQ(screenPixel(heraldWindow, 10, 10), RGB(255, 0, 0));
    EXPECT_EQ(screenPixel(heraldWindow, 110, 50), RGB(0, 0, 255));
    saveShot(heraldWindow, "herald_shot.bmp");
    HWND herald = heraldWindow;
    uint32_t code = 0;
    HWND window = createPlatformWindow(nullptr, 10, 10, 100, 50, 2, 0, 0, 0, 0, &code);
    ASSERT_NE(window, nullptr);
    windows.push_back(window);
    EXPECT_EQ(heraldWindow, nullptr);
    EXPECT_FALSE(IsWindow(herald));
    EXPECT_EQ(heraldBitmap, nullptr);
    WNDCLASSA info;
    EXPECT_FALSE(GetClassInfoA(instanceHandle, "ZYLKH", &info));
    DeleteFileA("herald_test.bmp");
}

// A sound file named by a full path that does not exist is not handed to PlaySoundA, so winmm
// stays unloaded; a file that exists (even one that is no sound) is, and winmm loads for it.
TEST_F(HeraldTest, SoundLibraryLoadsOnlyForASoundFileThatExists) {
    ASSERT_EQ(GetModuleHandleA("winmm.dll"), nullptr) << "loaded before any sound";
    std::snprintf(heraldSoundPath, heraldPathSize, "C:\\no\\such\\herald.wav");
    playHeraldSound();
    EXPECT_EQ(GetModuleHandleA("winmm.dll"), nullptr);
    writeFile("herald_test.wav", {'R', 'I', 'F', 'F'});
    char path[MAX_PATH];
    GetFullPathNameA("herald_test.wav", sizeof path, path, nullptr);
    std::snprintf(heraldSoundPath, heraldPathSize, "%s", path);
    playHeraldSound();
    EXPECT_NE(GetModuleHandleA("winmm.dll"), nullptr);
    heraldSoundPath[0] = 0;
    DeleteFileA("herald_test.wav");
}

// A message box of a GUI run takes the herald down first, so that it does not stay on top of the
// box; a timer running in the box's loop records what it finds when the box is up and presses OK.
TEST_F(HeraldTest, MessageBoxDestroysTheHeraldFirst) {
    showWith("C:\\no\\such\\herald.bmp");
    HWND herald = heraldWindow;
    ASSERT_NE(herald, nullptr);
    int savedConsoleRun = consoleRun;
    consoleRun = 0;
    boxWatch = {herald, false, true};
    HANDLE answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE watchdog = CreateThread(nullptr, 0, boxWatchdog, answered, 0, nullptr);
    ASSERT_NE(watchdog, nullptr);
    UINT_PTR timer = SetTimer(nullptr, 0, 50, answerBox);
    ASSERT_NE(timer, 0u);
    showMessage(0, 1, "a fatal report");
    KillTimer(nullptr, timer);
    SetEvent(answered);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(answered);
    consoleRun = savedConsoleRun;
    EXPECT_TRUE(boxWatch.boxFound);
    EXPECT_FALSE(boxWatch.heraldAlive);
    EXPECT_EQ(heraldWindow, nullptr);
}

// A missing file names itself in the banner; "NONE" as LogoBitmap shows text only; files whose
// stated sizes exceed their bytes, or that are no bitmaps, give no bitmap.
TEST_F(HeraldTest, TextOnlyHeralds) {
    showWith("C:\\no\\such\\herald.bmp");
    ASSERT_NE(heraldWindow, nullptr);
    EXPECT_EQ(heraldBitmap, nullptr);
    EXPECT_STREQ(heraldText, "Quorbin(R) test banner\r\nsecond line\nBitmap: C:\\no\\such\\herald.bmp not found");
    destroyHerald();

    writeFile("herald_none.bmp", bmpFile(20, 20));
    {
        SharedProfileLock profile;
        WriteProfileStringA(applicationName, "LogoBitmap", "NONE");
        showWith("herald_none.bmp");
        WriteProfileStringA(applicationName, "LogoBitmap", nullptr);
    }
    EXPECT_EQ(heraldEnabled, 0);
    ASSERT_NE(heraldWindow, nullptr);
    EXPECT_EQ(heraldBitmap, nullptr);
    EXPECT_STREQ(heraldText, "Quorbin(R) test banner\r\nsecond line");
    destroyHerald();
    heraldEnabled = 1;

    struct Bad {
        std::vector<uint8_t> bytes;
        const char* what;
    };
    std::vector<uint8_t> huge = bmpFile(8, 8);
    reinterpret_cast<BITMAPINFOHEADER*>(huge.data() + 14)->biHeight = 30000;
    std::vector<uint8_t> notBmp = bmpFile(8, 8);
    notBmp[0] = 'X';
    std::vector<uint8_t> table = bmpFile(8, 8);
    reinterpret_cast<BITMAPINFOHEADER*>(table.data() + 14)->biClrUsed = 100000;
    for (const Bad& b : {Bad{bmpFile(64, 64, 100), "truncated"}, Bad{huge, "stated height beyond its bytes"},
                         Bad{notBmp, "no BM"}, Bad{table, "colour table beyond its bytes"},
                         Bad{std::vector<uint8_t>(10, 0), "shorter than a header"}}) {
        writeFile("herald_bad.bmp", b.bytes);
        std::snprintf(heraldBitmapPath, heraldPathSize, "herald_bad.bmp");
        HPALETTE palette = nullptr;
        EXPECT_EQ(loadHeraldBitmapFile(&palette), nullptr) << b.what;
    }
    DeleteFileA("herald_bad.bmp");
    DeleteFileA("herald_none.bmp");
}

}  // namespace
