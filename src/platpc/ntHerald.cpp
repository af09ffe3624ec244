// The herald: the splash window shown while the image loads, its bitmap, banner and sound, and the release identification.
#include "platpc/ntHerald.h"

#include <mmsystem.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"

char heraldText[heraldTextSize] = "";
HWND heraldWindow = nullptr;
HGLOBAL heraldBitmap = nullptr;
HPALETTE heraldPalette = nullptr;
int heraldTextHeight = 0;

namespace {

const char* const heraldClassName = "ZYLKH";
constexpr int bitmapFileHeaderBytes = 14;
constexpr WORD bitmapFileMagic = 0x4D42;   // "BM"
constexpr int textMargin = 20;

// Bytes of one row of a DIB, or 0 for a width or depth that makes no sense.
uint64_t dibRowBytes(const BITMAPINFOHEADER* dib) {
    if (dib->biWidth <= 0 || dib->biBitCount == 0 || dib->biBitCount > 32) return 0;
    return ((static_cast<uint64_t>(dib->biWidth) * dib->biBitCount + 31) / 32) * 4;
}

// The colour table's entries that precede a DIB's bits.
uint32_t colourTableEntries(const BITMAPINFOHEADER* dib) {
    if (dib->biCompression == BI_BITFIELDS && dib->biClrUsed == 0) return 3;
    return dib->biClrUsed;
}

}  // namespace

// PlaySoundA's signature.
using PlaySoundFn = BOOL(WINAPI*)(const char*, HMODULE, DWORD);

// PlaySoundA from winmm, bound on first use; 0 when it cannot be had.
static PlaySoundFn heraldPlaySound() {
    static PlaySoundFn playSound = nullptr;
    if (!playSound)
        playSound = reinterpret_cast<PlaySoundFn>(reinterpret_cast<void*>(systemLibraryEntry("winmm.dll", "PlaySoundA")));
    return playSound;
}

// A full path (drive or network) to nothing: PlaySoundA would play nothing, so winmm need not load.
static bool soundFileMissing(const char* path) {
    bool drivePath = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
    bool networkPath = path[0] == '\\' && path[1] == '\\';
    return (drivePath || networkPath) && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
}

// Plays the sound resource when there is one, else the sound file when a path is set.
void playHeraldSound() {
    HRSRC found = FindResourceA(instanceHandle, MAKEINTRESOURCEA(heraldSoundResourceId),
                                MAKEINTRESOURCEA(heraldSoundResourceType));
    HGLOBAL loaded = found ? LoadResource(instanceHandle, found) : nullptr;
    const void* sound = loaded ? LockResource(loaded) : nullptr;
    if (!sound && (heraldSoundPath[0] == 0 || soundFileMissing(heraldSoundPath))) return;
    PlaySoundFn playSound = heraldPlaySound();
    if (!playSound) return;
    if (sound) playSound(static_cast<const char*>(sound), nullptr, heraldSoundFromMemory);
    else playSound(heraldSoundPath, nullptr, heraldSoundFromFile);
}

namespace {

// The bitmap's width and height, or false without a bitmap.
bool heraldBitmapExtent(int* width, int* height) {
    if (!heraldBitmap) return false;
    auto* dib = static_cast<BITMAPINFOHEADER*>(GlobalLock(heraldBitmap));
    if (!dib) return false;
    *width = dib->biWidth;
    *height = dib->biHeight < 0 ? -dib->biHeight : dib->biHeight;
    GlobalUnlock(heraldBitmap);
    return true;
}

// Measures the text, sizes the window around bitmap and text and centres it on the screen.
void placeHerald(HWND window) {
    int fx = GetSystemMetrics(SM_CXDLGFRAME) + GetSystemMetrics(SM_CXBORDER);
    int fy = GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYBORDER);
    HDC dc = GetDC(window);
    int bw = 0, bh = 0, cw, ch;
    if (heraldBitmapExtent(&bw, &bh)) {
        RECT r = {0, 0, bw, 0};
        DrawTextA(dc, heraldText, -1, &r, DT_CALCRECT | DT_CENTER | DT_WORDBREAK);
        heraldTextHeight = r.bottom - r.top;
        cw = bw;
        ch = bh + heraldTextHeight;
    } else {
        RECT r = {0, 0, 0, 0};
        DrawTextA(dc, heraldText, -1, &r, DT_CALCRECT | DT_CENTER);
        heraldTextHeight = r.bottom - r.top;
        cw = (r.right - r.left) + textMargin;
        ch = heraldTextHeight + textMargin;
    }
    ReleaseDC(window, dc);
    int w = cw + 2 * fx, h = ch + 2 * fy;
    SetWindowPos(window, nullptr, (screenWidth() - w - fx) / 2, (screenHeight() - h - fx) / 2, w, h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOW);
}

// Draws the bitmap at the top left and the text below it, or the text centred without one.
void paintHerald(HWND window) {
    HDC dc = GetDC(window);
    RECT client;
    GetClientRect(window, &client);
    auto* dib = heraldBitmap ? static_cast<BITMAPINFOHEADER*>(GlobalLock(heraldBitmap)) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    if (dib) {
        HPALETTE old = heraldPalette ? SelectPalette(dc, heraldPalette, FALSE) : nullptr;
        if (heraldPalette) RealizePalette(dc);
        int w = dib->biWidth, h = dib->biHeight < 0 ? -dib->biHeight : dib->biHeight;
        const uint8_t* bits = reinterpret_cast<const uint8_t*>(dib) + dib->biSize + colourTableEntries(dib) * 4;
        HBITMAP device = CreateCompatibleBitmap(dc, w, h);
        if (device) {
            SetDIBits(dc, device, 0, static_cast<UINT>(h), bits, reinterpret_cast<BITMAPINFO*>(dib), DIB_RGB_COLORS);
            HDC memory = CreateCompatibleDC(dc);
            HGDIOBJ previous = SelectObject(memory, device);
            BitBlt(dc, 0, 0, w, h, memory, 0, 0, SRCCOPY);
            SelectObject(memory, previous);
            DeleteDC(memory);
            DeleteObject(device);
        }
        if (old) SelectPalette(dc, old, FALSE);
        GlobalUnlock(heraldBitmap);
        RECT textRect = client;
        textRect.top = client.bottom - heraldTextHeight;
        DrawTextA(dc, heraldText, -1, &textRect, DT_CENTER | DT_WORDBREAK);
    } else {
        RECT textRect = client;
        textRect.top = client.bottom - (client.bottom - client.top + heraldTextHeight) / 2;
        DrawTextA(dc, heraldText, -1, &textRect, DT_CENTER | DT_WORDBREAK);
    }
    ReleaseDC(window, dc);
}

// Frees the bitmap block (GlobalFree, else DeleteObject as the last resort) and its palette.
void freeHeraldBitmap() {
    if (heraldBitmap && GlobalFree(heraldBitmap) != nullptr) DeleteObject(heraldBitmap);
    heraldBitmap = nullptr;
    if (heraldPalette && heraldPalette != GetStockObject(DEFAULT_PALETTE)) DeleteObject(heraldPalette);
    heraldPalette = nullptr;
}

// Appends the not-found line of the bitmap file when banner and path fit.
void noteMissingBitmap() {
    size_t used = strlen(heraldText), pathLength = strlen(heraldBitmapPath);
    if (used + pathLength + 18 < static_cast<size_t>(heraldTextSize))
        formatBounded(heraldText + used, heraldTextSize - static_cast<int>(used), "\nBitmap: %s not found",
                      heraldBitmapPath);
}

// Reads exactly count bytes; false on a short read.
bool readExactly(HANDLE file, void* into, DWORD count) {
    DWORD done = 0;
    return ReadFile(file, into, count, &done, nullptr) && done == count;
}

}  // namespace

// Copies at most the buffer less the terminator, a CR LF pair never split.
void setHeraldText(const char* banner) {
    int out = 0;
    for (const char* p = banner ? banner : ""; *p; p++) {
        if (*p == '\n') {
            if (out + 2 >= heraldTextSize) break;
            heraldText[out++] = '\r';
        } else if (out + 1 >= heraldTextSize) {
            break;
        }
        heraldText[out++] = *p;
    }
    heraldText[out] = 0;
}

// The banner first; the sound and bitmap settings; the class, then the window (sized on creation).
void showHerald(const char* banner) {
    setHeraldText(banner);
    if (heraldSoundPath[0] == 0) profileString("LogoSound", "", heraldSoundPath, heraldPathSize);
    if (!heraldEnabled) return;
    char current[heraldPathSize];
    formatBounded(current, sizeof current, "%s", heraldBitmapPath);
    profileString("LogoBitmap", current, heraldBitmapPath, heraldPathSize);
    if (lstrcmpiA(heraldBitmapPath, "none") == 0) heraldEnabled = 0;
    WNDCLASSA windowClass = {};
    windowClass.style = heraldClassStyle;
    windowClass.lpfnWndProc = heraldWindowProc;
    windowClass.hInstance = instanceHandle;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_APPSTARTING);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = heraldClassName;
    RegisterClassA(&windowClass);
    heraldWindow = CreateWindowExA(heraldExStyle, heraldClassName, applicationName, WS_POPUP | WS_VISIBLE, 0, 0, 0, 0,
                                   nullptr, nullptr, instanceHandle, nullptr);
}

// The window's destruction clears heraldWindow and frees the bitmap.
void destroyHerald() {
    if (heraldWindow) DestroyWindow(heraldWindow);
    UnregisterClassA(heraldClassName, instanceHandle);
    heraldWindow = nullptr;
}

LRESULT CALLBACK heraldWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            playHeraldSound();
            if (heraldEnabled) {
                heraldBitmap = loadHeraldBitmapResource(&heraldPalette);
                if (!heraldBitmap && heraldBitmapPath[0] != 0) heraldBitmap = loadHeraldBitmapFile(&heraldPalette);
            }
            SetCursor(LoadCursorA(nullptr, IDC_APPSTARTING));
            placeHerald(window);
            return 0;
        case WM_DESTROY:
            heraldWindow = nullptr;
            freeHeraldBitmap();
            return 0;
        case WM_ACTIVATE:
            return 0;
        case WM_PAINT:
        case WM_ERASEBKGND:
            DefWindowProcA(window, message, wParam, lParam);
            paintHerald(window);
            return 1;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Header, colour table and every row must lie inside the block, so no paint reads past it.
int dibFitsBlock(const BITMAPINFOHEADER* dib, uint32_t byteCount) {
    if (byteCount < sizeof(BITMAPINFOHEADER) || dib->biSize < sizeof(BITMAPINFOHEADER) || dib->biSize > byteCount)
        return 0;
    if (dib->biCompression != BI_RGB && dib->biCompression != BI_BITFIELDS) return 0;
    uint64_t row = dibRowBytes(dib);
    if (row == 0 || dib->biHeight == 0 || dib->biWidth > 0x10000 || dib->biHeight > 0x10000 || dib->biHeight < -0x10000)
        return 0;
    uint64_t height = dib->biHeight < 0 ? -static_cast<int64_t>(dib->biHeight) : dib->biHeight;
    uint64_t need = dib->biSize + static_cast<uint64_t>(colourTableEntries(dib)) * 4 + row * height;
    return need <= byteCount ? 1 : 0;
}

// The resource is a packed DIB already: copied into a movable block, checked, its palette made.
HGLOBAL loadHeraldBitmapResource(HPALETTE* palette) {
    HRSRC found = FindResourceA(instanceHandle, MAKEINTRESOURCEA(heraldBitmapResourceId), MAKEINTRESOURCEA(2));
    HGLOBAL loaded = found ? LoadResource(instanceHandle, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD size = found ? SizeofResource(instanceHandle, found) : 0;
    if (!bytes || size == 0) return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    auto* dib = block ? static_cast<BITMAPINFOHEADER*>(GlobalLock(block)) : nullptr;
    if (!dib) {
        if (block) GlobalFree(block);
        return nullptr;
    }
    std::memcpy(dib, bytes, size);
    HPALETTE made = nullptr;
    bool usable = dibFitsBlock(dib, size) && (made = paletteFromDib(dib)) != nullptr && dibFitsBlock(dib, size);
    GlobalUnlock(block);
    if (!usable) {
        if (made && made != GetStockObject(DEFAULT_PALETTE)) DeleteObject(made);
        GlobalFree(block);
        return nullptr;
    }
    *palette = made;
    return block;
}

// File header, info header and the rest of the file; a block whose stated sizes exceed its bytes
// is refused (0) rather than painted from beyond its end.
HGLOBAL loadHeraldBitmapFile(HPALETTE* palette) {
    HANDLE file = CreateFileA(heraldBitmapPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        noteMissingBitmap();
        return nullptr;
    }
    BITMAPFILEHEADER header;
    DWORD fileSize = GetFileSize(file, nullptr);
    HGLOBAL block = nullptr;
    bool ok = readExactly(file, &header, bitmapFileHeaderBytes) && header.bfType == bitmapFileMagic &&
              fileSize != INVALID_FILE_SIZE && fileSize > bitmapFileHeaderBytes + sizeof(BITMAPINFOHEADER) &&
              fileSize < 0x10000000;
    uint32_t blockSize = ok ? fileSize - bitmapFileHeaderBytes : 0;
    if (ok) block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, blockSize);
    auto* dib = block ? static_cast<BITMAPINFOHEADER*>(GlobalLock(block)) : nullptr;
    ok = dib && readExactly(file, dib, sizeof(BITMAPINFOHEADER)) && dib->biSize == sizeof(BITMAPINFOHEADER) &&
         readExactly(file, dib + 1, blockSize - sizeof(BITMAPINFOHEADER));
    CloseHandle(file);
    HPALETTE made = nullptr;
    if (ok && header.bfOffBits >= bitmapFileHeaderBytes + sizeof(BITMAPINFOHEADER) && header.bfOffBits < fileSize) {
        made = paletteFromDib(dib);
        uint64_t tableEnd = dib->biSize + static_cast<uint64_t>(colourTableEntries(dib)) * 4;
        uint32_t bitsAt = header.bfOffBits - bitmapFileHeaderBytes;
        if (bitsAt > tableEnd) {
            uint8_t* base = reinterpret_cast<uint8_t*>(dib);
            std::memmove(base + tableEnd, base + bitsAt, fileSize - header.bfOffBits);
            blockSize -= static_cast<uint32_t>(bitsAt - tableEnd);
        }
    } else {
        ok = false;
    }
    ok = ok && made && dibFitsBlock(dib, blockSize);
    if (dib) GlobalUnlock(block);
    if (!ok) {
        if (made && made != GetStockObject(DEFAULT_PALETTE)) DeleteObject(made);
        if (block) GlobalFree(block);
        return nullptr;
    }
    *palette = made;
    return block;
}

// A table-less DIB of 8 bits or fewer has 2^bits entries; deeper ones without a table use the
// stock palette (their bits follow the header directly, so biClrUsed stays 0).
HPALETTE paletteFromDib(BITMAPINFOHEADER* dib) {
    if (dib->biClrUsed == 0 && dib->biBitCount <= 8) dib->biClrUsed = 1u << dib->biBitCount;
    if (dib->biClrUsed == 0) return static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    if (dib->biClrUsed > 256 && dib->biBitCount <= 8) dib->biClrUsed = 1u << dib->biBitCount;
    uint32_t count = dib->biClrUsed > 256 ? 256 : dib->biClrUsed;
    struct {
        WORD version, entries;
        PALETTEENTRY entry[256];
    } logical;
    logical.version = 0x300;
    logical.entries = static_cast<WORD>(count);
    const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<uint8_t*>(dib) + dib->biSize);
    for (uint32_t i = 0; i < count; i++)
        logical.entry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    return CreatePalette(reinterpret_cast<LOGPALETTE*>(&logical));
}

// The banner, the maker's line and the three identification lines.
int composeReleaseIdentification(char* buffer, int size, const char* banner, int vmVersion, int vmPlatform,
                                 int vmRelease, int vmReleaseFlags, const uint8_t viBytes[4],
                                 const uint8_t fromBytes[4]) {
    return formatBounded(buffer, size,
                         "%s\nQuorbin engine for 32-bit x86 Windows, by the Quorbin developers.\n"
                         "Release Identification:\n"
                         "\tVM   version: %d platform: %d release: %d.%d flags: %d\n"
                         "\tVI   version: %d minor: %d release: %d variant: %d\n"
                         "\tFrom version: %d platform: %d release: %d.%d flags: %d",
                         banner, vmVersion, vmPlatform, vmRelease, (vmReleaseFlags >> 4) + 1, vmReleaseFlags & 15,
                         viBytes[0], viBytes[1], viBytes[2], viBytes[3], fromBytes[0], fromBytes[1], fromBytes[2],
                         (fromBytes[3] >> 4) + 1, fromBytes[3] & 15);
}

// A message box without a console; in a console run the text and a newline on standard output.
void showReleaseIdentification(const char* banner, int vmVersion, int vmPlatform, int vmRelease, int vmReleaseFlags,
                               const uint8_t viBytes[4], const uint8_t fromBytes[4]) {
    char text[1024];
    composeReleaseIdentification(text, sizeof text, banner, vmVersion, vmPlatform, vmRelease, vmReleaseFlags, viBytes,
                                 fromBytes);
    if (!consoleRun) {
        MessageBoxA(nullptr, text, "Release identification codes", MB_OK);
        return;
    }
    std::printf("%s\n", text);
    std::fflush(stdout);
}
