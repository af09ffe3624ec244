// The window and canvas primitives: creating, placing, showing and closing windows, pixmaps and masks, and screen queries.
#include "platpc/ntCanvas.h"

#include <cstring>
#include <initializer_list>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntHandles.h"
#include "platpc/ntHerald.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

const int32_t systemColorTable[systemColorRows][systemColorColumns] = {
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {-2, -12632256, 14, 13, 17, -12632256, 17, 13, 6, -16777215, -8421504, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {8, 0, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {7, 4, 14, 13, 17, 4, 17, 13, 6, 20, 16, -1, 6},
    {7, 4, 14, 13, 17, 4, 17, 13, 6, 20, 16, -1, 6},
};

namespace {

constexpr DWORD exToolWindow = 0x80, exTopmost = 0x8, exAppModalFrame = 0x40001, exApp = 0x40000,
                exLayered = 0x80000, exTopmostTool = 0x88;
constexpr DWORD stylePopupDisabled = 0x88000000, styleDialog = 0x0AC80080, styleFixed = 0x0AC80000,
                styleSizable = 0x0ACF0000, stylePopup = 0x80000000;
constexpr uint32_t flagTopmost = 1u << 18, flagCollapsed = 1u << 17;
constexpr int32_t layeredCaptionMargin = 26, screenEdgeMargin = 20, dialogExtraHeight = 8;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// The window of a receiver whose slot 0 is a window handle record still registered; 0 otherwise.
HWND liveWindow(oop receiver)
{
    HWND window = windowHandleOf(receiver);
    if (!window || serialForHandle(window, registryTypeWindow) == 0 || !IsWindow(window)) return nullptr;
    return window;
}

// A pointer Array of n slots filled with nil, or 0.
ObjectHeader* newArrayOf(uint32_t n) { return allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop()); }

// True for a byte object (no pointers).
bool isByteObject(oop object)
{
    return isObjectRef(object) && object != 0 && object != nilOop() && !hasPtrs(hdr(object));
}

// The window's extended style and style as the AdjustWindowRectEx arguments take them.
void windowStyles(HWND window, DWORD* style, DWORD* exStyle)
{
    *style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
    *exStyle = static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE));
}

// Disables one registered engine window of this process.
BOOL CALLBACK disableOne(HWND w, LPARAM process)
{
    if (serialForHandle(w, registryTypeWindow) != 0 && windowProcessId(w) == static_cast<DWORD>(process))
        EnableWindow(w, FALSE);
    return TRUE;
}

// The engine windows of this process are disabled for a modal one (none while no window is
// active, as a walk from the active window finds none). EnumWindows works on a list taken when it
// starts: a GetWindow walk ends early when another program's window goes away between two steps.
void disableProcessWindows()
{
    if (GetActiveWindow() == nullptr) return;
    EnumWindows(disableOne, static_cast<LPARAM>(GetCurrentProcessId()));
}

// Removes the size and task-list commands and the restore/move items of a fixed window's system menu.
void trimSystemMenu(HWND window)
{
    HMENU menu = GetSystemMenu(window, FALSE);
    if (!menu) return;
    for (UINT command : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_TASKLIST, SC_SIZE})
        RemoveMenu(menu, command, MF_BYCOMMAND);
    RemoveMenu(menu, 1, MF_BYPOSITION);
    RemoveMenu(menu, 2, MF_BYPOSITION);
}

// The outer size of a client size w, h under the window's styles.
SIZE outerSize(HWND window, int32_t w, int32_t h)
{
    DWORD style, exStyle;
    windowStyles(window, &style, &exStyle);
    RECT r = {0, 0, w, h};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// An optional limit Point: nil gives 0, 0; false for anything but a Point of SmallIntegers.
bool limitValue(oop limit, int32_t* w, int32_t* h)
{
    if (limit == nilOop()) {
        *w = *h = 0;
        return true;
    }
    return pointValue(limit, w, h);
}

// An optional pair of SmallIntegers: both nil (false in *given) or both set; false otherwise.
bool pairValue(oop a, oop b, bool* given, int32_t* x, int32_t* y)
{
    if (a == nilOop() && b == nilOop()) {
        *given = false;
        return true;
    }
    if (!isSmallInteger(a) || !isSmallInteger(b)) return false;
    *given = true;
    *x = smallIntegerValue(a);
    *y = smallIntegerValue(b);
    return true;
}

// The system colour entry at row, column as a pixel value oop (nil for -1).
oop systemColorValue(int32_t row, int32_t column)
{
    int32_t e = systemColorTable[row][column];
    if (e == -1) return nilOop();
    if (e == -2) return makeSmallInteger(0);
    if (e < 0) return makeSmallInteger(e);
    uint32_t c = GetSysColor(e);
    if (displayDepthClass == 16) {
        uint32_t v = ((c & 0xF8) << 7) | ((((c >> 13) & 0x7C0) | (c & 0xF800)) >> 6);
        return makeSmallInteger(-static_cast<int32_t>(v));
    }
    return makeSmallInteger(-static_cast<int32_t>(c & 0xFFFFFF));
}

// A new bitmap registered and wrapped in a handle record, or a failure code through *code.
oop wrapBitmap(HBITMAP bitmap, uint32_t subKind, uint32_t drawableKind, uint32_t* code)
{
    uint32_t serial = registerHandle(bitmap, registryTypeBitmap);
    if (serial == 0) {
        DeleteObject(bitmap);
        *code = 1;
        return 0;
    }
    oop record = newHandleRecord(serial, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap)), subKind, drawableKind);
    if (!record) {
        unregisterHandle(bitmap, registryTypeBitmap);
        DeleteObject(bitmap);
        *code = 1;
    }
    return record;
}

// An extent argument of a bitmap primitive: a Point of SmallIntegers at least minimum each.
bool bitmapExtent(oop extent, int32_t minimum, int32_t* w, int32_t* h)
{
    return pointValue(extent, w, h) && *w >= minimum && *h >= minimum;
}


// An area argument: x, y in the device range, width and height below 65536, inside a w by h drawable.
bool areaInside(oop xo, oop yo, oop wo, oop ho, int32_t w, int32_t h, RECT* area)
{
    if (!isSmallInteger(xo) || !isSmallInteger(yo) || !isSmallInteger(wo) || !isSmallInteger(ho)) return false;
    int64_t x = smallIntegerValue(xo), y = smallIntegerValue(yo), aw = smallIntegerValue(wo), ah = smallIntegerValue(ho);
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767 || aw < 0 || ah < 0 || aw > 65535 || ah > 65535) return false;
    if (x < 0 || x + aw > w || y < 0 || y + ah > h) return false;
    *area = RECT{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x + aw), static_cast<LONG>(y + ah)};
    return true;
}

// The destination bytes from the 1-based start index on; false for a non-byte object or a bad index.
bool destinationBytes(oop bytes, oop start, uint8_t** out, uint32_t* room)
{
    if (!isByteObject(bytes) || !isSmallInteger(start)) return false;
    int32_t s = smallIntegerValue(start);
    uint32_t size = objDataSize(hdr(bytes));
    if (s < 1 || static_cast<uint32_t>(s - 1) > size) return false;
    *out = reinterpret_cast<uint8_t*>(objBody(hdr(bytes))) + (s - 1);
    *room = size - static_cast<uint32_t>(s - 1);
    return true;
}

// The answer of an area read: {covered, description}, each possibly nil or an empty Array; 0 without room.
oop areaAnswer()
{
    ObjectHeader* empty = newArrayOf(0);
    if (!empty) return 0;
    oop emptyOop = oopOf(empty);
    ObjectHeader* answer = newArrayOf(2);
    if (!answer) return 0;
    storeOop(answer, 0, emptyOop);
    return oopOf(answer);
}

constexpr uint32_t iconMaskBytes = 512, iconColourBytes = 16384;

// Bytes of a bitmap of that format as CreateIcon reads them: word-aligned rows of every plane.
uint64_t iconBitsSize(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel)
{
    return (uint64_t{bitsPerPixel} * static_cast<uint32_t>(width) + 15) / 16 * 2 * static_cast<uint32_t>(height) * planes;
}

// Makes the icon, registers it and gives it to the window in place of its old one; 0, or a failure code.
// Bitmaps larger than the masks read for them are refused, so CreateIcon never reads past them.
uint32_t setWindowIcon(HWND window, const BITMAP& format, const uint8_t* andBits, uint32_t andRoom,
                       const uint8_t* xorBits, uint32_t xorRoom)
{
    if (iconBitsSize(format.bmWidth, format.bmHeight, 1, 1) > andRoom ||
        iconBitsSize(format.bmWidth, format.bmHeight, format.bmPlanes, format.bmBitsPixel) > xorRoom)
        return 2;
    HICON icon = CreateIcon(instanceHandle, format.bmWidth, format.bmHeight, static_cast<BYTE>(format.bmPlanes),
                            static_cast<BYTE>(format.bmBitsPixel), andBits, xorBits);
    if (!icon) return 2;
    if (registerHandle(icon, registryTypeIcon) == 0) {
        DestroyIcon(icon);
        return 1;
    }
    if (osMajorVersion >= 4) SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    auto old = windowLongHandle<HICON>(window, windowLongIcon);
    SetWindowLongA(window, windowLongIcon, static_cast<LONG>(reinterpret_cast<uintptr_t>(icon)));
    if (old && old != icon) {
        unregisterHandle(old, registryTypeIcon);
        DestroyIcon(old);
    }
    return 0;
}

// Copies the area of source into a new bitmap compatible with it (palette realized) and reads that; 1, or 0.
int readDCArea(HDC source, HPALETTE palette, const RECT& area, uint8_t* destination, uint32_t room)
{
    int32_t aw = area.right - area.left, ah = area.bottom - area.top;
    HBITMAP copy = CreateCompatibleBitmap(source, aw > 0 ? aw : 1, ah > 0 ? ah : 1);
    if (!copy) return 0;
    HDC copyDC = CreateCompatibleDC(source);
    HGDIOBJ displaced = SelectObject(copyDC, copy);
    HPALETTE previousSource = nullptr, previousCopy = nullptr;
    if (palette) {
        previousSource = SelectPalette(source, palette, FALSE);
        RealizePalette(source);
        previousCopy = SelectPalette(copyDC, palette, FALSE);
        RealizePalette(copyDC);
    }
    BitBlt(copyDC, 0, 0, aw, ah, source, area.left, area.top, SRCCOPY);
    if (previousSource) SelectPalette(source, previousSource, FALSE);
    if (previousCopy) SelectPalette(copyDC, previousCopy, FALSE);
    SelectObject(copyDC, displaced);
    DeleteDC(copyDC);
    int ok = readBitmapBits(copy, aw, ah, destination, room);
    DeleteObject(copy);
    return ok;
}

extern "C" {

// 906: a new window of the receiver's program; answers its handle record.
static uint32_t primCreateWindow(oop receiver, oop origin, oop extent, oop minimum, oop maximum, oop flags, oop owner)
{
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 4 ||
        !isByteObject(objBody(hdr(receiver))[0]))
        return fail(0, 6);
    int32_t x, y, w, h, minW, minH, maxW, maxH;
    if (!pointValue(origin, &x, &y) || !pointValue(extent, &w, &h) || !limitValue(minimum, &minW, &minH) ||
        !limitValue(maximum, &maxW, &maxH) || !isSmallInteger(flags))
        return fail(3, 6);
    HWND ownerWindow = liveWindow(owner);
    uint32_t code = 0;
    HWND window = createPlatformWindow(ownerWindow, x, y, w, h, static_cast<uint32_t>(smallIntegerValue(flags)),
                                       minW, minH, maxW, maxH, &code);
    if (!window) return fail(code, 6);
    SetWindowLongA(window, windowLongX, x);
    SetWindowLongA(window, windowLongY, y);
    SetWindowLongA(window, windowLongWidth, w);
    SetWindowLongA(window, windowLongHeight, h);
    WindowRecord* record = windowRecordOf(window);
    oop answer = newHandleRecord(record->serial, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), 0, drawableWindow);
    if (!answer) {
        freeWindowRecord(window);
        unregisterHandle(window, registryTypeWindow);
        DestroyWindow(window);
        return fail(1, 6);
    }
    return answer;
}

// 907: the client size limits the window procedure answers as its track sizes.
static uint32_t primSetSizeLimits(oop receiver, oop minW, oop minH, oop maxW, oop maxH)
{
    HWND window = liveWindow(receiver);
    WindowRecord* record = window ? windowRecordOf(window) : nullptr;
    bool minGiven, maxGiven;
    int32_t a, b, c, d;
    if (!record || !pairValue(minW, minH, &minGiven, &a, &b) || !pairValue(maxW, maxH, &maxGiven, &c, &d))
        return fail(0, 4);
    if (minGiven) {
        record->minTrackWidth = static_cast<uint32_t>(a);
        record->minTrackHeight = static_cast<uint32_t>(b);
    }
    if (maxGiven) {
        record->maxTrackWidth = static_cast<uint32_t>(c);
        record->maxTrackHeight = static_cast<uint32_t>(d);
    }
    return receiver;
}

// 940: closes the window; the next visible window below an active one takes the activation.
static uint32_t primCloseWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    releaseWindowDC();
    if (GetActiveWindow() == window) {
        for (HWND w = GetWindow(window, GW_HWNDNEXT); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
            if (IsWindowVisible(w)) {
                SetActiveWindow(w);
                break;
            }
        }
    }
    freeWindowRecord(window);
    unregisterHandle(window, registryTypeWindow);
    DestroyWindow(window);
    return receiver;
}

// 941: the window's HWND as an Integer.
static uint32_t primWindowHandle(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    oop answer = unsigned32ToOop(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
    return answer ? answer : fail(1, 0);
}

// 942: the client bounds in screen coordinates, the depth class and whether the window is iconic.
static uint32_t primWindowBounds(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    bool iconic = IsIconic(window) != 0;
    if (!iconic) {
        RECT client;
        GetClientRect(window, &client);
        POINT corner = {0, 0};
        ClientToScreen(window, &corner);
        SetWindowLongA(window, windowLongX, corner.x);
        SetWindowLongA(window, windowLongY, corner.y);
        SetWindowLongA(window, windowLongWidth, client.right - client.left);
        SetWindowLongA(window, windowLongHeight, client.bottom - client.top);
    }
    ObjectHeader* answer = newArrayOf(6);
    if (!answer) return fail(0, 0);
    uint32_t* slots = objBody(answer);
    slots[0] = makeSmallInteger(GetWindowLongA(window, windowLongX));
    slots[1] = makeSmallInteger(GetWindowLongA(window, windowLongY));
    slots[2] = makeSmallInteger(GetWindowLongA(window, windowLongWidth));
    slots[3] = makeSmallInteger(GetWindowLongA(window, windowLongHeight));
    slots[4] = makeSmallInteger(displayDepthClass);
    slots[5] = iconic ? trueOop() : falseOop();
    return oopOf(answer);
}

// 943: moves and resizes the client area to origin and extent; an iconic window is left alone.
static uint32_t primSetWindowBounds(oop receiver, oop origin, oop extent)
{
    HWND window = liveWindow(receiver);
    int32_t x, y, w, h;
    if (!window || !pointValue(origin, &x, &y) || !pointValue(extent, &w, &h)) return fail(0, 2);
    if (IsIconic(window)) return receiver;
    SetWindowLongA(window, windowLongX, x);
    SetWindowLongA(window, windowLongY, y);
    SetWindowLongA(window, windowLongWidth, w);
    SetWindowLongA(window, windowLongHeight, h);
    DWORD style, exStyle;
    windowStyles(window, &style, &exStyle);
    RECT r = {x, y, x + w, y + h};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    return receiver;
}

// 944: enables and shows the window, restored and focused, or minimized when it starts collapsed.
static uint32_t primShowWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    EnableWindow(window, TRUE);
    if (GetWindowLongA(window, windowLongCollapsed) == 0) {
        ShowWindow(window, SW_RESTORE);
        SetFocus(window);
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
    } else {
        ShowWindow(window, SW_SHOWMINIMIZED);
    }
    return receiver;
}

// 946, 950: drawing queued by GDI is carried out now.
static uint32_t primFlush(oop receiver)
{
    GdiFlush();
    return receiver;
}

// 947: the screens: one, the whole display.
static uint32_t primScreenBounds(oop)
{
    ObjectHeader* rect = newArrayOf(4);
    if (!rect) return fail(0, 0);
    uint32_t* r = objBody(rect);
    r[0] = makeSmallInteger(0);
    r[1] = makeSmallInteger(0);
    r[2] = makeSmallInteger(screenWidth());
    r[3] = makeSmallInteger(screenHeight());
    oop rectOop = oopOf(rect);
    ObjectHeader* answer = newArrayOf(1);
    if (!answer) return fail(0, 0);
    storeOop(answer, 0, rectOop);
    return oopOf(answer);
}

// 948: hides and disables the window.
static uint32_t primHideWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    ShowWindow(window, SW_HIDE);
    EnableWindow(window, FALSE);
    return receiver;
}

// 952: the window's title from a byte string; the second argument must be a byte object.
static uint32_t primSetWindowLabel(oop receiver, oop label, oop iconLabel)
{
    HWND window = liveWindow(receiver);
    if (!window || !isByteObject(label) || !isByteObject(iconLabel)) return fail(0, 2);
    uint8_t* text = newCStringObject(label);
    if (!text) return fail(0, 2);
    SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    return receiver;
}

// 953: raises the window (a modal one after its owner) to the top.
static uint32_t primRaiseWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    WindowRecord* record = windowRecordOf(window);
    if (record && (record->creationFlags & windowKindMask) == windowKindModal) {
        HWND owner = GetParent(window);
        if (owner) SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return receiver;
}

// 954: sends the window to the bottom; the focus stays with, or passes to, the window now on top.
static uint32_t primLowerWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    HWND active = GetActiveWindow();
    if (window == GetWindow(window, GW_HWNDLAST)) return receiver;
    constexpr UINT bottomFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
    if (window != active) {
        SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, bottomFlags);
        SetFocus(active);
    } else {
        HWND next = GetWindow(window, GW_HWNDNEXT);
        SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, bottomFlags);
        SetFocus(next);
    }
    return receiver;
}

// 955: the serials of the registered engine windows from the bottom of the Z order up.
static uint32_t primWindowOrder(oop)
{
    HWND active = GetActiveWindow();
    uint32_t count = 0;
    if (active)
        for (HWND w = GetWindow(active, GW_HWNDLAST); w != nullptr; w = GetWindow(w, GW_HWNDPREV))
            if (serialForHandle(w, registryTypeWindow) != 0) count++;
    ObjectHeader* answer = newArrayOf(count);
    if (!answer) return fail(0, 0);
    uint32_t i = 0;
    if (active)
        for (HWND w = GetWindow(active, GW_HWNDLAST); w != nullptr && i < count; w = GetWindow(w, GW_HWNDPREV)) {
            uint32_t serial = serialForHandle(w, registryTypeWindow);
            if (serial != 0) objBody(answer)[i++] = makeSmallInteger(static_cast<int32_t>(serial));
        }
    return oopOf(answer);
}

// 959: a solid background brush of the pixel value's colour, registered under the window.
static uint32_t primSetBackground(oop receiver, oop pixel)
{
    HWND window = liveWindow(receiver);
    if (!window || !isSmallInteger(pixel)) return fail(0, 1);
    auto old = windowLongHandle<HBRUSH>(window, windowLongBackground);
    if (old) {
        unregisterHandle(window, registryTypeWindowBrush);
        SetWindowLongA(window, windowLongBackground, 0);
        DeleteObject(old);
    }
    if (displayDescription.palette) {
        SelectPalette(sharedMemoryDC(), displayDescription.palette, FALSE);
        RealizePalette(sharedMemoryDC());
    }
    HBRUSH brush = CreateSolidBrush(pixelValueToColor(smallIntegerValue(pixel), drawKindWindow));
    if (!brush) return fail(0, 1);
    HGDIOBJ previous = SelectObject(sharedMemoryDC(), brush);
    SelectObject(sharedMemoryDC(), previous);
    SetWindowLongA(window, windowLongBackground, static_cast<LONG>(reinterpret_cast<uintptr_t>(brush)));
    registerHandle(window, registryTypeWindowBrush);
    return receiver;
}

// 962: minimizes the window.
static uint32_t primCollapseWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    ShowWindow(window, SW_SHOWMINIMIZED);
    return receiver;
}

// 963: restores the window and repaints it.
static uint32_t primExpandWindow(oop receiver)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(0, 0);
    ShowWindow(window, SW_RESTORE);
    InvalidateRect(window, nullptr, TRUE);
    UpdateWindow(window);
    return receiver;
}

// 900: a pixmap of the screen's format.
static uint32_t primCreatePixmap(oop, oop extent)
{
    int32_t w, h;
    if (!bitmapExtent(extent, 0, &w, &h)) return fail(3, 1);
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
    if (!bitmap) return fail(2, 1);
    uint32_t code = 0;
    oop record = wrapBitmap(bitmap, 1, drawablePixmap, &code);
    return record ? record : fail(code, 1);
}

// 901: a monochrome mask cleared to white.
static uint32_t primCreateMask(oop, oop extent)
{
    int32_t w, h;
    if (!bitmapExtent(extent, 1, &w, &h)) return fail(3, 1);
    HBITMAP bitmap = CreateBitmap(w, h, 1, 1, nullptr);
    if (!bitmap) return fail(2, 1);
    HGDIOBJ previous = SelectObject(sharedMemoryDC(), bitmap);
    PatBlt(sharedMemoryDC(), 0, 0, w, h, WHITENESS);
    SelectObject(sharedMemoryDC(), previous);
    uint32_t code = 0;
    oop record = wrapBitmap(bitmap, 2, drawableMask, &code);
    return record ? record : fail(code, 1);
}

// 971: releases a pixmap's or mask's bitmap; one no longer registered is refused, so no bitmap is freed twice.
static uint32_t primReleasePixmap(oop receiver)
{
    HBITMAP bitmap;
    int32_t w, h;
    if (!tileExtent(receiver, &bitmap, &w, &h) || serialForHandle(bitmap, registryTypeBitmap) == 0) return fail(0, 0);
    deleteMemoryDC();
    unregisterHandle(bitmap, registryTypeBitmap);
    DeleteObject(bitmap);
    return receiver;
}

// 1100, 1101: the pixels of an area of a pixmap, in the image's byte layout.
static uint32_t primReadPixmapArea(oop receiver, oop x, oop y, oop w, oop h, oop bytes, oop start)
{
    HBITMAP bitmap;
    int32_t pw, ph;
    BITMAP info;
    RECT area;
    uint8_t* destination;
    uint32_t room;
    if (!tileExtent(receiver, &bitmap, &pw, &ph) || !GetObjectA(bitmap, sizeof info, &info) ||
        !areaInside(x, y, w, h, info.bmWidth, info.bmHeight, &area) || !destinationBytes(bytes, start, &destination, &room))
        return fail(0, 6);
    deleteMemoryDC();
    int32_t aw = area.right - area.left, ah = area.bottom - area.top;
    int ok;
    if (aw == info.bmWidth && ah == info.bmHeight) {
        ok = readBitmapBits(bitmap, aw, ah, destination, room);
    } else {
        HGDIOBJ previousSource = SelectObject(sharedMemoryDC(), bitmap);
        HBITMAP copy = CreateCompatibleBitmap(sharedMemoryDC(), aw > 0 ? aw : 1, ah > 0 ? ah : 1);
        if (!copy) {
            SelectObject(sharedMemoryDC(), previousSource);
            return fail(0, 6);
        }
        HDC copyDC = CreateCompatibleDC(sharedMemoryDC());
        HGDIOBJ previousCopy = SelectObject(copyDC, copy);
        if (displayDescription.palette) {
            SelectPalette(sharedMemoryDC(), displayDescription.palette, FALSE);
            RealizePalette(sharedMemoryDC());
            SelectPalette(copyDC, displayDescription.palette, FALSE);
            RealizePalette(copyDC);
        }
        BitBlt(copyDC, 0, 0, aw, ah, sharedMemoryDC(), area.left, area.top, SRCCOPY);
        SelectObject(copyDC, previousCopy);
        SelectObject(sharedMemoryDC(), previousSource);
        DeleteDC(copyDC);
        ok = readBitmapBits(copy, aw, ah, destination, room);
        DeleteObject(copy);
    }
    if (!ok) return fail(0, 6);
    oop answer = areaAnswer();
    return answer ? answer : fail(0, 6);
}

// 951: the window's icon from a monochrome pixmap, drawn inverted over a clear mask.
static uint32_t primSetMonochromeIcon(oop receiver, oop pixmap)
{
    HWND window = liveWindow(receiver);
    HBITMAP bitmap;
    int32_t w, h;
    if (!window || !tileExtent(pixmap, &bitmap, &w, &h)) return fail(0, 1);
    if (!bitmap) return receiver;
    BITMAP format;
    if (!GetObjectA(bitmap, sizeof format, &format)) return fail(0, 1);
    uint8_t andBits[iconMaskBytes] = {}, xorBits[iconMaskBytes] = {};
    deleteMemoryDC();
    LONG got = GetBitmapBits(bitmap, iconMaskBytes, xorBits);
    for (LONG i = 0; i < got; i++) xorBits[i] = static_cast<uint8_t>(~xorBits[i]);
    uint32_t code = setWindowIcon(window, format, andBits, iconMaskBytes, xorBits, static_cast<uint32_t>(got));
    return code ? fail(code, 1) : receiver;
}

// 1110: the window's icon from a colour pixmap and a mask whose set bits are the icon's shape.
static uint32_t primSetColourIcon(oop receiver, oop pixmap, oop mask)
{
    HWND window = liveWindow(receiver);
    if (!window) return fail(4, 2);
    HBITMAP colour, shape;
    int32_t w, h;
    if (!tileExtent(pixmap, &colour, &w, &h) || !tileExtent(mask, &shape, &w, &h)) return fail(3, 2);
    BITMAP format;
    if (!GetObjectA(colour, sizeof format, &format)) return fail(3, 2);
    static uint8_t xorBits[iconColourBytes];
    uint8_t andBits[iconMaskBytes] = {};
    deleteMemoryDC();
    LONG colourGot = GetBitmapBits(colour, iconColourBytes, xorBits);
    LONG maskGot = GetBitmapBits(shape, iconMaskBytes, andBits);
    for (LONG i = 0; i < maskGot; i++) andBits[i] = static_cast<uint8_t>(~andBits[i]);
    uint32_t code = setWindowIcon(window, format, andBits, static_cast<uint32_t>(maskGot < 0 ? 0 : maskGot), xorBits,
                                  static_cast<uint32_t>(colourGot < 0 ? 0 : colourGot));
    return code ? fail(code, 2) : receiver;
}

// 905: a copy of the clipboard's bitmap as a new pixmap, with its extent.
static uint32_t primPixmapFromClipboard(oop)
{
    ObjectHeader* answer = newArrayOf(5);
    if (!answer) return fail(0, 0);
    oop answerOop = oopOf(answer);
    oop record = newHandleRecord(0, 0, 1, drawablePixmap);
    if (!record) return fail(0, 0);
    storeOop(hdr(answerOop), 0, record);
    if (!IsClipboardFormatAvailable(CF_BITMAP) || !OpenClipboard(nullptr)) return fail(0, 0);
    auto source = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
    BITMAP format;
    if (!source || !GetObjectA(source, sizeof format, &format)) {
        CloseClipboard();
        return fail(0, 0);
    }
    deleteMemoryDC();
    HGDIOBJ previous = SelectObject(sharedMemoryDC(), source);
    HBITMAP copy = CreateCompatibleBitmap(sharedMemoryDC(), format.bmWidth, format.bmHeight);
    HDC copyDC = copy ? CreateCompatibleDC(sharedMemoryDC()) : nullptr;
    if (copyDC) {
        HGDIOBJ displaced = SelectObject(copyDC, copy);
        BitBlt(copyDC, 0, 0, format.bmWidth, format.bmHeight, sharedMemoryDC(), 0, 0, SRCCOPY);
        SelectObject(copyDC, displaced);
        DeleteDC(copyDC);
    }
    SelectObject(sharedMemoryDC(), previous);
    CloseClipboard();
    uint32_t serial = copyDC ? registerHandle(copy, registryTypeBitmap) : 0;
    if (serial == 0) {
        if (copy) DeleteObject(copy);
        return fail(0, 0);
    }
    auto* words = reinterpret_cast<HandleRecord*>(objBody(hdr(record)));
    words->serial = serial;
    words->handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    uint32_t* slots = objBody(hdr(answerOop));
    slots[1] = makeSmallInteger(format.bmWidth);
    slots[2] = makeSmallInteger(format.bmHeight);
    return answerOop;
}

// 776: a copy of the pixmap onto the clipboard, with the display palette for palette bitmaps.
static uint32_t primPixmapToClipboard(oop receiver)
{
    HBITMAP bitmap;
    int32_t w, h;
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 12 ||
        !tileExtent(receiver, &bitmap, &w, &h))
        return fail(4, 0);
    auto osFailure = [] {
        DWORD error = GetLastError();
        CloseClipboard();
        return primitiveFailed(makeFailureObject(failureCode(22), makeSmallInteger(static_cast<int32_t>(error & 0x1FFFFFFF))), 0);
    };
    if (!OpenClipboard(nullptr)) return osFailure();
    BITMAP format;
    if (!GetObjectA(bitmap, sizeof format, &format)) return osFailure();
    format.bmBits = nullptr;
    HBITMAP copy = CreateBitmapIndirect(&format);
    if (!copy) return osFailure();
    deleteMemoryDC();
    HDC copyDC = CreateCompatibleDC(sharedMemoryDC());
    HGDIOBJ previous = SelectObject(sharedMemoryDC(), bitmap);
    HGDIOBJ displaced = SelectObject(copyDC, copy);
    BitBlt(copyDC, 0, 0, format.bmWidth, format.bmHeight, sharedMemoryDC(), 0, 0, SRCCOPY);
    SelectObject(copyDC, displaced);
    SelectObject(sharedMemoryDC(), previous);
    DeleteDC(copyDC);
    EmptyClipboard();
    SetClipboardData(CF_BITMAP, copy);
    if (format.bmPlanes * format.bmBitsPixel > 1 && displayDescription.colourCount < 257 && displayDescription.logPalette) {
        auto* logical = static_cast<LOGPALETTE*>(GlobalLock(displayDescription.logPalette));
        HPALETTE palette = logical ? CreatePalette(logical) : nullptr;
        if (logical) GlobalUnlock(displayDescription.logPalette);
        if (!palette) return osFailure();
        SetClipboardData(CF_PALETTE, palette);
    }
    CloseClipboard();
    return receiver;
}

// 1102: the pixels of an area of the window's client area, with the part other windows cover.
static uint32_t primReadWindowArea(oop receiver, oop x, oop y, oop w, oop h, oop bytes, oop start)
{
    HWND window = liveWindow(receiver);
    RECT client, area;
    uint8_t* destination;
    uint32_t room;
    if (!window || !GetClientRect(window, &client) || !areaInside(x, y, w, h, client.right, client.bottom, &area) ||
        !destinationBytes(bytes, start, &destination, &room))
        return fail(0, 6);
    RECT box = {};
    bool any = false;
    if (window != GetTopWindow(nullptr)) {
        HRGN covered = visibleWindowRegion(window, 1);
        HRGN part = CreateRectRgnIndirect(&area);
        int kind = CombineRgn(covered, covered, part, RGN_AND);
        any = kind != NULLREGION && kind != ERROR && GetRgnBox(covered, &box) != NULLREGION && !IsRectEmpty(&box);
        DeleteObject(part);
        DeleteObject(covered);
    }
    ObjectHeader* coveredArray = newArrayOf(any ? 1 : 0);
    ObjectHeader* rect = any ? newArrayOf(4) : nullptr;
    if (!coveredArray || (any && !rect)) return fail(1, 6);
    if (any) {
        uint32_t* r = objBody(rect);
        r[0] = makeSmallInteger(box.left);
        r[1] = makeSmallInteger(box.top);
        r[2] = makeSmallInteger(box.right - box.left);
        r[3] = makeSmallInteger(box.bottom - box.top);
        storeOop(coveredArray, 0, oopOf(rect));
    }
    oop coveredOop = oopOf(coveredArray);
    ObjectHeader* answer = newArrayOf(2);
    if (!answer) return fail(1, 6);
    storeOop(answer, 0, coveredOop);
    oop answerOop = oopOf(answer);
    HDC dc = GetDC(window);
    int ok = readDCArea(dc, displayDescription.palette, area, destination, room);
    ReleaseDC(window, dc);
    return ok ? answerOop : fail(0, 6);
}

// 1103: the pixels of an area of the screen after pending paints, with the screen's description below 16 bits.
static uint32_t primReadScreenArea(oop, oop x, oop y, oop w, oop h, oop bytes, oop start)
{
    RECT area;
    uint8_t* destination;
    uint32_t room;
    if (!areaInside(x, y, w, h, screenWidth(), screenHeight(), &area) || !destinationBytes(bytes, start, &destination, &room))
        return fail(0, 6);
    HDC screen = GetDC(nullptr);
    static DisplayDescription measured;
    measured = DisplayDescription{};
    createDisplayPalette(screen, &measured, nullptr);
    if (overlaySaveBits() == 0) RedrawWindow(nullptr, nullptr, nullptr, RDW_VALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    int ok = readDCArea(screen, measured.palette, area, destination, room);
    ReleaseDC(nullptr, screen);
    oop answer = 0;
    if (ok) {
        answer = areaAnswer();
        oop description = answer && displayDepthClass < 16 ? fillDisplayDescription(&measured) : nilOop();
        if (answer && description) storeOop(hdr(answer), 1, description);
        else answer = 0;
    }
    if (measured.palette) DeleteObject(measured.palette);
    if (measured.logPalette) GlobalFree(measured.logPalette);
    return answer ? answer : fail(0, 6);
}

// 1104: the depth classes of windows and pixmaps.
static uint32_t primDepthClasses(oop)
{
    ObjectHeader* answer = newArrayOf(2);
    if (!answer) return fail(0, 0);
    objBody(answer)[0] = makeSmallInteger(displayDepthClass);
    objBody(answer)[1] = makeSmallInteger(displayDepthClass);
    return oopOf(answer);
}

// 1105: the scale of the display: one to one.
static uint32_t primDisplayScale(oop receiver)
{
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 4 ||
        !isByteObject(objBody(hdr(receiver))[0]))
        return fail(0, 0);
    ObjectHeader* answer = newArrayOf(2);
    if (!answer) return fail(0, 0);
    objBody(answer)[0] = makeSmallInteger(1);
    objBody(answer)[1] = makeSmallInteger(1);
    return oopOf(answer);
}

// 1111: the serial of the engine window at a screen point, or nil.
static uint32_t primWindowAtPoint(oop, oop x, oop y)
{
    if (!isSmallInteger(x) || !isSmallInteger(y)) return fail(3, 2);
    POINT p = {smallIntegerValue(x), smallIntegerValue(y)};
    uint32_t serial = serialForHandle(WindowFromPoint(p), registryTypeWindow);
    return serial ? makeSmallInteger(static_cast<int32_t>(serial)) : nilOop();
}

// 1120: a system colour by column and row as a pixel value; nil unless the third argument is 4.
static uint32_t primSystemColor(oop, oop column, oop row, oop form)
{
    if (!isSmallInteger(column) || !isSmallInteger(row)) return fail(3, 3);
    int32_t c = smallIntegerValue(column), r = smallIntegerValue(row);
    if (c < 0 || c >= systemColorColumns || r < 0 || r >= systemColorRows) return fail(3, 3);
    if (form != makeSmallInteger(4)) return nilOop();
    return systemColorValue(r, c);
}

}  // extern "C"

}  // namespace

// The class, styles and frame by kind; the frame is moved, never shrunk, onto the screen.
HWND createPlatformWindow(HWND owner, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags,
                          int32_t minW, int32_t minH, int32_t maxW, int32_t maxH, uint32_t* code)
{
    if (heraldWindow) hideHerald();   // the image's first window takes over from the herald
    ensureWindowClasses();
    uint32_t kind = flags & windowKindMask;
    const char* className = "ZYLK2";
    DWORD exStyle = exApp, style = styleSizable;
    RECT rect = {x, y, x + width, y + height};
    bool trimMenu = false;
    switch (kind) {
        case 0: case 6: className = "ZYLK3"; exStyle = exToolWindow; style = stylePopupDisabled; break;
        case 1: exStyle = exAppModalFrame; style = styleDialog; trimMenu = true; break;
        case 3: case windowKindModal: exStyle = exAppModalFrame; style = styleFixed; trimMenu = true; break;
        case 5: exStyle = exTopmostTool; break;
        case 7:
            if (y <= 0) {
                exStyle = exLayered;
                style = stylePopup;
            }
            break;
        default: break;
    }
    if (flags & flagTopmost) exStyle |= exTopmost;
    if (trimMenu) rect.bottom += dialogExtraHeight;
    bool layered = kind == 7 && y <= 0;
    if (layered) {
        if (rect.right > screenWidth()) rect.right = screenWidth();
        if (rect.bottom > screenHeight()) rect.bottom = screenHeight() - layeredCaptionMargin;
    }
    if (kind == windowKindModal) disableProcessWindows();
    AdjustWindowRectEx(&rect, kind == 0 || kind == 6 ? WS_POPUP : style, FALSE, exStyle);
    if (layered) rect.top = layeredCaptionMargin;
    int32_t left = rect.left < 1 ? 0 : rect.left, top = rect.top < 1 ? 0 : rect.top;
    if (left > screenWidth() - screenEdgeMargin) left = screenWidth() - screenEdgeMargin;
    if (top > screenHeight() - screenEdgeMargin) top = screenHeight() - screenEdgeMargin;
    HWND window = CreateWindowExA(exStyle, className, applicationName, style, left, top, rect.right - rect.left,
                                  rect.bottom - rect.top, owner, nullptr, instanceHandle, nullptr);
    if (!window) {
        if (kind == windowKindModal) reenableProcessWindows(GetActiveWindow());
        *code = 2;
        return nullptr;
    }
    if (trimMenu) trimSystemMenu(window);
    if (attachWindowRecord(window, flags) == 0) {
        DestroyWindow(window);
        *code = 1;
        return nullptr;
    }
    WindowRecord* record = windowRecordOf(window);
    if (minW != 0 || minH != 0) {
        SIZE s = outerSize(window, minW, minH);
        record->minTrackWidth = static_cast<uint32_t>(s.cx);
        record->minTrackHeight = static_cast<uint32_t>(s.cy);
    }
    if (maxW != 0 || maxH != 0) {
        SIZE s = outerSize(window, maxW, maxH);
        record->maxTrackWidth = static_cast<uint32_t>(s.cx);
        record->maxTrackHeight = static_cast<uint32_t>(s.cy);
    }
    SetWindowLongA(window, windowLongUpdateCount, 0);
    SetWindowLongA(window, windowLongCollapsed, (flags & flagCollapsed) ? 1 : 0);
    SetWindowLongA(window, windowLongPalette, 0);
    return window;
}

// Reads the bitmap through a DIB of its own depth, then puts the rows top-down, palette indices and
// 16- and 32-bit pixels in the image's byte order.
int readBitmapBits(HBITMAP bitmap, int32_t width, int32_t height, uint8_t* destination, uint32_t room)
{
    BITMAP info;
    if (!GetObjectA(bitmap, sizeof info, &info) || width < 0 || height < 0) return 0;
    uint32_t bpp = static_cast<uint32_t>(info.bmPlanes) * info.bmBitsPixel;
    uint32_t rowBytes = (bpp * static_cast<uint32_t>(width) + 31) / 32 * 4;
    uint64_t total = uint64_t{rowBytes} * static_cast<uint32_t>(height);
    if (total > room) return 0;
    if (total == 0) return 1;
    struct {
        BITMAPINFOHEADER header;
        WORD table[256];
    } dib = {};
    dib.header.biSize = sizeof(BITMAPINFOHEADER);
    dib.header.biWidth = width;
    dib.header.biHeight = height;
    dib.header.biPlanes = 1;
    dib.header.biBitCount = static_cast<WORD>(bpp);
    dib.header.biCompression = BI_RGB;
    auto* bmi = reinterpret_cast<BITMAPINFO*>(&dib);
    GetDIBits(sharedMemoryDC(), bitmap, 0, static_cast<UINT>(height), nullptr, bmi, DIB_PAL_COLORS);
    dib.header.biCompression = BI_RGB;
    dib.header.biSizeImage = 0;
    int lines = GetDIBits(sharedMemoryDC(), bitmap, 0, static_cast<UINT>(height), destination, bmi, DIB_PAL_COLORS);
    if (lines < height) return 0;
    uint8_t translate[256];
    bool identity = true;
    if (bpp == 8 || bpp == 4) {
        uint32_t entries = bpp == 8 ? 256 : 16;
        for (uint32_t i = 0; i < entries; i++)
            if (dib.table[i] != i) identity = false;
        for (uint32_t i = 0; i < 256; i++)
            translate[i] = bpp == 8 ? static_cast<uint8_t>(dib.table[i])
                                    : static_cast<uint8_t>((dib.table[i >> 4] << 4) | (dib.table[i & 15] & 15));
    }
    for (int32_t top = 0, bottom = height - 1; top < bottom; top++, bottom--)
        for (uint32_t i = 0; i < rowBytes; i++) {
            uint8_t t = destination[top * rowBytes + i];
            destination[top * rowBytes + i] = destination[bottom * rowBytes + i];
            destination[bottom * rowBytes + i] = t;
        }
    if (!identity)
        for (uint64_t i = 0; i < total; i++) destination[i] = translate[destination[i]];
    if (bpp == 16)
        for (uint64_t i = 0; i + 1 < total; i += 2) {
            uint8_t t = destination[i];
            destination[i] = destination[i + 1];
            destination[i + 1] = t;
        }
    if (bpp == 32)
        for (uint64_t i = 0; i + 3 < total; i += 4) {
            uint32_t v;
            std::memcpy(&v, destination + i, 4);
            v = (v << 8) | (v >> 24);
            std::memcpy(destination + i, &v, 4);
        }
    return 1;
}

// The registry of OS handles is made by the start-up once the engine's own slots are taken.
void registerCanvasPrimitives()
{
    struct Row {
        uint32_t number;
        const void* function;
        uint32_t argCount;
    };
    const Row rows[] = {
        {906, reinterpret_cast<const void*>(primCreateWindow), 6},
        {907, reinterpret_cast<const void*>(primSetSizeLimits), 4},
        {940, reinterpret_cast<const void*>(primCloseWindow), 0},
        {941, reinterpret_cast<const void*>(primWindowHandle), 0},
        {942, reinterpret_cast<const void*>(primWindowBounds), 0},
        {943, reinterpret_cast<const void*>(primSetWindowBounds), 2},
        {944, reinterpret_cast<const void*>(primShowWindow), 0},
        {946, reinterpret_cast<const void*>(primFlush), 0},
        {950, reinterpret_cast<const void*>(primFlush), 0},
        {947, reinterpret_cast<const void*>(primScreenBounds), 0},
        {948, reinterpret_cast<const void*>(primHideWindow), 0},
        {952, reinterpret_cast<const void*>(primSetWindowLabel), 2},
        {953, reinterpret_cast<const void*>(primRaiseWindow), 0},
        {954, reinterpret_cast<const void*>(primLowerWindow), 0},
        {955, reinterpret_cast<const void*>(primWindowOrder), 0},
        {959, reinterpret_cast<const void*>(primSetBackground), 1},
        {962, reinterpret_cast<const void*>(primCollapseWindow), 0},
        {963, reinterpret_cast<const void*>(primExpandWindow), 0},
        {900, reinterpret_cast<const void*>(primCreatePixmap), 1},
        {901, reinterpret_cast<const void*>(primCreateMask), 1},
        {971, reinterpret_cast<const void*>(primReleasePixmap), 0},
        {1100, reinterpret_cast<const void*>(primReadPixmapArea), 6},
        {1101, reinterpret_cast<const void*>(primReadPixmapArea), 6},
        {951, reinterpret_cast<const void*>(primSetMonochromeIcon), 1},
        {1110, reinterpret_cast<const void*>(primSetColourIcon), 2},
        {905, reinterpret_cast<const void*>(primPixmapFromClipboard), 0},
        {776, reinterpret_cast<const void*>(primPixmapToClipboard), 0},
        {1102, reinterpret_cast<const void*>(primReadWindowArea), 6},
        {1103, reinterpret_cast<const void*>(primReadScreenArea), 6},
        {1104, reinterpret_cast<const void*>(primDepthClasses), 0},
        {1105, reinterpret_cast<const void*>(primDisplayScale), 0},
        {1111, reinterpret_cast<const void*>(primWindowAtPoint), 2},
        {1120, reinterpret_cast<const void*>(primSystemColor), 3},
    };
    for (const Row& r : rows) registerPrimitive(r.number, r.function, r.argCount);
}
