// The window procedures of the engine's windows: every message that reaches one becomes an input event.
#include <windows.h>
#include <windowsx.h>

#include <cstring>

#include "ext/exEnviron.h"
#include "ext/exEventQueue.h"
#include "platpc/ntClock.h"
#include "platpc/ntHandles.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"

namespace {

constexpr int classNameBuffer = 40;          // class names are read up to 39 characters
constexpr int transientClassNameBuffer = 8;  // and up to 7 in the popup walk
constexpr char transientClassName[] = "ZYLK3";
constexpr int dragIconSize = 32;
constexpr int dragIconMaskBytes = dragIconSize * dragIconSize / 8;
// Beyond this many UpdateColors repaints a palette change repaints the whole window.
constexpr LONG maxUpdateColorsRepaints = 2;

// One call of the main window procedure: the message, the window's id and time, and the
// platform data every event of this call carries.
struct MessageFrame {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t windowId;
    uint32_t time;
    uint32_t platformData[platformEventDataSize / 4];
};
static_assert(sizeof(MessageFrame::platformData) == platformEventDataSize, "platform data is five words");

// Posts an event of the call with coordinates (or none) and a first value.
void post(const MessageFrame& f, uint32_t kind, const int32_t* coords, oop value)
{
    postEvent(0, kind, f.windowId, f.time, coords, value, f.platformData);
}

// Posts an event at the pointer globals with that detail and first value.
void postAtPointer(const MessageFrame& f, uint32_t kind, int32_t detail, oop value)
{
    const int32_t coords[5] = {pointerClientX, pointerClientY, pointerScreenX, pointerScreenY, detail};
    post(f, kind, coords, value);
}

// Posts the raw message as an event of kind other: no time, coordinates or value.
void postOther(const MessageFrame& f)
{
    postEvent(0, eventOther, f.windowId, 0, nullptr, makeSmallInteger(0), f.platformData);
}

// The default handling of the message.
LRESULT defaultAnswer(const MessageFrame& f)
{
    return DefWindowProcA(f.window, f.message, f.wParam, f.lParam);
}

// The raw message as an event, then the default handling.
LRESULT otherAndDefault(const MessageFrame& f)
{
    postOther(f);
    return defaultAnswer(f);
}

// The window's palette, else the display's, else 0.
HPALETTE windowPalette(HWND window)
{
    auto own = windowLongHandle<HPALETTE>(window, windowLongPalette);
    if (own) return own;
    return windowLinks.displayPalette ? windowLinks.displayPalette() : nullptr;
}

// Sets the pointer globals from a mouse message's client position (signed halves of lParam).
void pointerFromClientPosition(HWND window, LPARAM lParam)
{
    POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    pointerClientX = p.x;
    pointerClientY = p.y;
    ClientToScreen(window, &p);
    pointerScreenX = p.x;
    pointerScreenY = p.y;
}

// Reads the window's class name with a buffer of that size; false when it cannot be read.
bool readClassName(HWND window, char* name, int size)
{
    return window != nullptr && GetClassNameA(window, name, size) > 0;
}

// True when the window is a popup whose class name, read with that buffer size, is exactly ZYLK3.
bool isTransientClass(HWND window, int size, bool* readable)
{
    char name[classNameBuffer];
    *readable = readClassName(window, name, size);
    return *readable && std::strcmp(name, transientClassName) == 0;
}

// Bounds of the client area in screen coordinates, stored in the window's longs and posted;
// an iconic window (or the one whose icon was just erased) posts the raw message instead,
// unless otherWhenIconic is false.
void postBounds(const MessageFrame& f, bool otherWhenIconic)
{
    if (IsIconic(f.window) || f.window == iconErasedWindow) {
        if (otherWhenIconic) postOther(f);
        return;
    }
    RECT client;
    GetClientRect(f.window, &client);
    POINT origin = {0, 0};
    ClientToScreen(f.window, &origin);
    SetWindowLongA(f.window, windowLongX, origin.x);
    SetWindowLongA(f.window, windowLongY, origin.y);
    SetWindowLongA(f.window, windowLongWidth, client.right);
    SetWindowLongA(f.window, windowLongHeight, client.bottom);
    const int32_t coords[5] = {origin.x, origin.y, client.right, client.bottom, 0};
    post(f, eventBoundsChanged, coords, makeSmallInteger(0));
}

// Minimizing collapses, maximizing expands, restoring expands only a collapsed window; the
// bounds follow. Other size messages are handled as moves.
LRESULT sizeMessage(const MessageFrame& f)
{
    switch (f.wParam) {
    case SIZE_MINIMIZED:
        SetWindowLongA(f.window, windowLongCollapsed, 1);
        post(f, eventCollapse, nullptr, makeSmallInteger(0));
        break;
    case SIZE_MAXIMIZED:
        SetWindowLongA(f.window, windowLongCollapsed, 0);
        post(f, eventExpand, nullptr, makeSmallInteger(0));
        break;
    case SIZE_RESTORED:
        if (GetWindowLongA(f.window, windowLongCollapsed) == 1) {
            SetWindowLongA(f.window, windowLongCollapsed, 0);
            post(f, eventExpand, nullptr, makeSmallInteger(0));
        }
        break;
    default: postBounds(f, true); return defaultAnswer(f);
    }
    postBounds(f, false);
    return defaultAnswer(f);
}

// Activation arms the follow-up of the next mouse move; a popup losing activation to a window
// that is no popup asks the other popups to hide instead of posting a deactivation.
LRESULT activationMessage(const MessageFrame& f)
{
    updatePointerFromMessagePos(f.window);
    buttonsSwapped = GetSystemMetrics(SM_SWAPBUTTON);
    if (f.message == WM_ACTIVATE && LOWORD(f.wParam) != WA_INACTIVE) {
        if (iconErasedWindow == f.window) iconErasedWindow = nullptr;
        activationFollowUpPending = 1;
        activationFollowUpWindow = f.window;
        postAtPointer(f, eventActivate, static_cast<int32_t>(pointerState), makeSmallInteger(0));
        return defaultAnswer(f);
    }
    if (f.message == WM_ACTIVATE) {
        bool ownReadable, gainingReadable;
        bool ownTransient = isTransientClass(f.window, classNameBuffer, &ownReadable);
        bool gainingTransient =
            isTransientClass(reinterpret_cast<HWND>(f.lParam), classNameBuffer, &gainingReadable);
        if (ownTransient && gainingReadable && !gainingTransient) {
            EnumWindows(closeTransientWindowsProc, reinterpret_cast<LPARAM>(f.window));
            return defaultAnswer(f);
        }
    }
    postAtPointer(f, eventDeactivate, static_cast<int32_t>(pointerState), makeSmallInteger(0));
    return defaultAnswer(f);
}

// Between engine windows: a window being activated closes the popup losing activation; one
// being deactivated asks the window gaining it whether its caption is to stay active.
LRESULT nonClientActivation(const MessageFrame& f)
{
    postOther(f);
    WPARAM active = f.wParam;
    auto other = reinterpret_cast<HWND>(f.lParam);
    if (other != nullptr && other != f.window && serialForHandle(other, registryTypeWindow) != 0) {
        if (active) SendMessageA(other, messageCloseTransient, 0, 0);
        else if (SendMessageA(other, messageHoldCaption, reinterpret_cast<WPARAM>(f.window), 0) != 0)
            active = 1;
    }
    return DefWindowProcA(f.window, f.message, active, f.lParam);
}

// A key event at the pointer globals with the state as detail.
void postKey(const MessageFrame& f, bool press, oop value)
{
    postKeyEvent(0, f.windowId, f.time, pointerClientX, pointerClientY, pointerScreenX, pointerScreenY,
                 press ? 1 : 0, static_cast<int32_t>(pointerState), value, makeSmallInteger(0),
                 f.platformData);
}

// A modifier key: an auto-repeated press is a raw message; otherwise its state bit follows the
// key and its key code is posted.
void modifierKey(const MessageFrame& f, bool press, uint32_t bit, uint32_t keyCode)
{
    if (press && (pointerState & bit)) {
        postOther(f);
        return;
    }
    if (press) pointerState |= bit;
    else pointerState &= ~bit;
    postKey(f, press, makeSmallInteger(static_cast<int32_t>(keyCode)));
}

// Key down and up: modifiers, a few characters that arrive no other way, and the special keys.
LRESULT keyMessage(const MessageFrame& f, bool press)
{
    updatePointerFromMessagePos(f.window);
    switch (f.wParam) {
    case VK_BACK:
    case VK_TAB:
        if (pointerState & stateCtrl) postKey(f, press, makeCharacter(static_cast<uint32_t>(f.wParam)));
        return defaultAnswer(f);
    case VK_SHIFT: modifierKey(f, press, stateShift, keyCodeShift); return defaultAnswer(f);
    case VK_CONTROL: modifierKey(f, press, stateCtrl, keyCodeCtrl); return defaultAnswer(f);
    // Alt never reaches the default handling, which would enter the menu loop.
    case VK_MENU: modifierKey(f, press, stateAlt, keyCodeAlt); return 1;
    case VK_DELETE: postKey(f, press, makeCharacter(127)); return defaultAnswer(f);
    default: break;
    }
    for (const SpecialKey* k = specialKeyTable; k->virtualKey != 0; k++)
        if (k->virtualKey == f.wParam) {
            postKey(f, press, makeSmallInteger(static_cast<int32_t>(k->keyCode)));
            return defaultAnswer(f);
        }
    return otherAndDefault(f);
}

// A character message becomes a press and a release of that character.
LRESULT characterMessage(const MessageFrame& f)
{
    updatePointerFromMessagePos(f.window);
    oop character = makeCharacter(LOWORD(f.wParam));
    postKey(f, true, character);
    postKey(f, false, character);
    return f.message == WM_SYSCHAR ? 1 : defaultAnswer(f);
}

// The first mouse move after an activation reports the buttons held then as a press of no window.
void activationFollowUp(const MessageFrame& f)
{
    readModifierState();
    updatePointerFromMessagePos(activationFollowUpWindow);
    const int32_t coords[5] = {pointerClientX, pointerClientY, pointerScreenX, pointerScreenY,
                               static_cast<int32_t>(pointerState)};
    postEvent(0, eventButtonPress, 0, f.time, coords, makeSmallInteger(static_cast<int32_t>(pointerState)),
              f.platformData);
    activationFollowUpPending = 0;
}

// A button goes down: the state bit is set, the press posted and the pointer captured.
LRESULT buttonDown(const MessageFrame& f, int32_t button, uint32_t bit)
{
    pointerFromClientPosition(f.window, f.lParam);
    pointerState |= bit;
    postAtPointer(f, eventButtonPress, button, makeSmallInteger(static_cast<int32_t>(pointerState)));
    SetCapture(f.window);
    return defaultAnswer(f);
}

// A button goes up: the bit is cleared, the release posted, the capture released with the last button.
LRESULT buttonUp(const MessageFrame& f, int32_t button, uint32_t bit)
{
    pointerFromClientPosition(f.window, f.lParam);
    pointerState &= ~bit;
    postAtPointer(f, eventButtonRelease, button, makeSmallInteger(static_cast<int32_t>(pointerState)));
    if ((pointerState & stateButtons) == 0) ReleaseCapture();
    return defaultAnswer(f);
}

// The wheel without shift or ctrl: lParam is in screen coordinates; a notch forward is negative.
LRESULT wheelMessage(const MessageFrame& f)
{
    if (GET_KEYSTATE_WPARAM(f.wParam) & (MK_SHIFT | MK_CONTROL)) return defaultAnswer(f);
    POINT p = {GET_X_LPARAM(f.lParam), GET_Y_LPARAM(f.lParam)};
    pointerScreenX = p.x;
    pointerScreenY = p.y;
    ScreenToClient(f.window, &p);
    pointerClientX = p.x;
    pointerClientY = p.y;
    int32_t delta = GET_WHEEL_DELTA_WPARAM(f.wParam);
    postAtPointer(f, eventMouseWheel, static_cast<int32_t>(pointerState), makeSmallInteger(-delta));
    return defaultAnswer(f);
}

// Draws the window's icon centred in its client area.
void paintIcon(HWND window)
{
    PAINTSTRUCT paint;
    BeginPaint(window, &paint);
    auto icon = windowLongHandle<HICON>(window, windowLongIcon);
    if (icon) {
        HDC dc = GetWindowDC(window);
        RECT client;
        GetClientRect(window, &client);
        DrawIcon(dc, (client.right - GetSystemMetrics(SM_CXICON)) >> 1,
                 (client.bottom - GetSystemMetrics(SM_CYICON)) >> 1, icon);
        ReleaseDC(window, dc);
    }
    EndPaint(window, &paint);
}

// The update rectangle is validated and posted as damage; an iconic window paints its icon.
LRESULT paintMessage(const MessageFrame& f)
{
    if (IsIconic(f.window)) {
        paintIcon(f.window);
        return defaultAnswer(f);
    }
    RECT r;
    GetUpdateRect(f.window, &r, FALSE);
    ValidateRect(f.window, &r);
    const int32_t coords[5] = {r.left, r.top, r.right - r.left, r.bottom - r.top, 0};
    post(f, eventDamage, coords, makeSmallInteger(0));
    return defaultAnswer(f);
}

// Fills the client area, one pixel larger each way, with the window's brush or white.
LRESULT eraseBackground(const MessageFrame& f)
{
    auto dc = reinterpret_cast<HDC>(f.wParam);
    HPALETTE palette = windowPalette(f.window);
    HPALETTE previous = nullptr;
    if (palette) {
        previous = SelectPalette(dc, palette, FALSE);
        RealizePalette(dc);
    }
    RECT r;
    GetClientRect(f.window, &r);
    r.right += 1;
    r.bottom += 1;
    auto brush = windowLongHandle<HBRUSH>(f.window, windowLongBackground);
    if (!brush) brush = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    POINT oldOrigin;
    SetBrushOrgEx(dc, 0, 0, &oldOrigin);
    FillRect(dc, &r, brush);
    SetBrushOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr);
    if (palette) SelectPalette(dc, previous, FALSE);
    return 1;
}

// The window's icon for dragging; without one a white square is made, registered and kept.
LRESULT dragIcon(const MessageFrame& f)
{
    auto icon = windowLongHandle<HICON>(f.window, windowLongIcon);
    if (icon) return reinterpret_cast<LRESULT>(icon);
    if (!IsWindow(f.window)) {
        MessageBoxA(nullptr, "Invalid window handle", "WM_QUERYDRAGICON", MB_OK);
        return 0;
    }
    BYTE andMask[dragIconMaskBytes], xorMask[dragIconMaskBytes];
    std::memset(andMask, 0, sizeof andMask);
    std::memset(xorMask, 0xFF, sizeof xorMask);
    icon = CreateIcon(instanceHandle, dragIconSize, dragIconSize, 1, 1, andMask, xorMask);
    if (!icon) return 0;
    registerHandle(icon, registryTypeIcon);
    SetWindowLongA(f.window, windowLongIcon, static_cast<LONG>(reinterpret_cast<uintptr_t>(icon)));
    return reinterpret_cast<LRESULT>(icon);
}

// Selects and realizes the palette in the window's DC; answers the entries it changed.
UINT realizeInWindow(HWND window, HPALETTE palette, bool updateColors)
{
    HDC dc = GetDC(window);
    HPALETTE previous = SelectPalette(dc, palette, FALSE);
    UINT changed = RealizePalette(dc);
    if (changed == GDI_ERROR) changed = 0;
    if (changed && updateColors) UpdateColors(dc);
    SelectPalette(dc, previous, FALSE);
    ReleaseDC(window, dc);
    return changed;
}

// The window about to be active realizes its palette, repainting when entries changed or
// UpdateColors repaints are outstanding.
LRESULT queryNewPalette(const MessageFrame& f)
{
    HPALETTE palette = windowPalette(f.window);
    if (!palette) return 0;
    UINT changed = realizeInWindow(f.window, palette, false);
    if (changed || GetWindowLongA(f.window, windowLongUpdateCount) != 0) {
        InvalidateRect(f.window, nullptr, FALSE);
        SetWindowLongA(f.window, windowLongUpdateCount, 0);
    }
    return 1;
}

// Another window changed the system palette: repaint by the "UpdateColors" setting.
LRESULT paletteChanged(const MessageFrame& f)
{
    HPALETTE palette = windowPalette(f.window);
    if (palette && reinterpret_cast<HWND>(f.wParam) != f.window) {
        if (updateColorsMode == 1) {
            LONG repaints = GetWindowLongA(f.window, windowLongUpdateCount);
            bool full = repaints > maxUpdateColorsRepaints;
            if (realizeInWindow(f.window, palette, !full)) {
                if (full) {
                    InvalidateRect(f.window, nullptr, TRUE);
                    SetWindowLongA(f.window, windowLongUpdateCount, 0);
                } else {
                    SetWindowLongA(f.window, windowLongUpdateCount, repaints + 1);
                }
            }
        } else if (updateColorsMode == 2) {
            if (realizeInWindow(f.window, palette, false)) InvalidateRect(f.window, nullptr, FALSE);
        }
    }
    return otherAndDefault(f);
}

// Replaces the track sizes the record limits.
void applyTrackLimits(HWND window, MINMAXINFO* info)
{
    WindowRecord* record = windowRecordOf(window);
    if (!record || !info) return;
    if (record->minTrackWidth) info->ptMinTrackSize.x = static_cast<LONG>(record->minTrackWidth);
    if (record->minTrackHeight) info->ptMinTrackSize.y = static_cast<LONG>(record->minTrackHeight);
    if (record->maxTrackWidth) info->ptMaxTrackSize.x = static_cast<LONG>(record->maxTrackWidth);
    if (record->maxTrackHeight) info->ptMaxTrackSize.y = static_cast<LONG>(record->maxTrackHeight);
}

}  // namespace

// Reads the window's id and the message time, counts the call, then handles the message.
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord* record = windowRecordOf(window);
    MessageFrame f{window, message, wParam, lParam, record ? record->serial : 0,
                   static_cast<uint32_t>(GetMessageTime()), {}};
    f.platformData[0] = 0;
    f.platformData[1] = f.windowId;
    f.platformData[2] = message;
    f.platformData[3] = static_cast<uint32_t>(wParam);
    f.platformData[4] = static_cast<uint32_t>(lParam);
    messageCounter.fetch_add(1);
    switch (message) {
    case WM_NULL: return 0;
    case WM_DESTROY:
        post(f, eventWindowDestroyed, nullptr, makeSmallInteger(0));
        freeWindowRecord(window);
        unregisterHandle(window, registryTypeWindow);
        if (iconErasedWindow == window) iconErasedWindow = nullptr;
        return defaultAnswer(f);
    case WM_MOVE: postBounds(f, true); return defaultAnswer(f);
    case WM_SIZE: return sizeMessage(f);
    case WM_ACTIVATE:
    case WM_CHILDACTIVATE: return activationMessage(f);
    case WM_PAINT: return paintMessage(f);
    case WM_PAINTICON:
        if (!IsIconic(window)) return otherAndDefault(f);
        paintIcon(window);
        return defaultAnswer(f);
    case WM_CLOSE: post(f, eventCloseRequest, nullptr, makeSmallInteger(0)); return 0;
    case WM_QUERYENDSESSION:
        if (!acceptQuitEvents) return 0;
        post(f, eventQueryEndSession, nullptr, makeSmallInteger(0));
        sessionEnding.store(1);
        if (idleLinks.suspendPolling) idleLinks.suspendPolling(0);
        return 1;
    case WM_ERASEBKGND: return eraseBackground(f);
    case WM_SYSCOLORCHANGE:
        postEvent(0, eventSystemColorsChanged, 0, 0, nullptr, makeSmallInteger(0), f.platformData);
        return otherAndDefault(f);
    case WM_ACTIVATEAPP: appActivating = wParam; return otherAndDefault(f);
    case WM_SETCURSOR:
        if (LOWORD(lParam) == HTCLIENT && windowLinks.currentCursor)
            if (HCURSOR cursor = windowLinks.currentCursor()) SetCursor(cursor);
        return otherAndDefault(f);
    case WM_MOUSEACTIVATE: return MA_ACTIVATE;
    case WM_GETMINMAXINFO:
        applyTrackLimits(window, reinterpret_cast<MINMAXINFO*>(lParam));
        return otherAndDefault(f);
    case WM_ICONERASEBKGND: iconErasedWindow = window; return otherAndDefault(f);
    case WM_QUERYDRAGICON: return dragIcon(f);
    case WM_NCACTIVATE: return nonClientActivation(f);
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: return keyMessage(f, true);
    case WM_KEYUP:
    case WM_SYSKEYUP: return keyMessage(f, false);
    case WM_CHAR:
    case WM_SYSCHAR: return characterMessage(f);
    case WM_TIMER: return defaultAnswer(f);
    case WM_MOUSEMOVE:
        if (activationFollowUpPending) activationFollowUp(f);
        pointerFromClientPosition(window, lParam);
        postAtPointer(f, eventPointerMotion, static_cast<int32_t>(pointerState), makeSmallInteger(0));
        return defaultAnswer(f);
    case WM_LBUTTONDOWN: return buttonDown(f, 1, stateLeftButton);
    case WM_LBUTTONUP: return buttonUp(f, 1, stateLeftButton);
    case WM_MBUTTONDOWN: return buttonDown(f, 2, stateMiddleButton);
    case WM_MBUTTONUP: return buttonUp(f, 2, stateMiddleButton);
    case WM_RBUTTONDOWN:
        if (pointerState & stateCtrl) return buttonDown(f, 2, stateMiddleButton);
        return buttonDown(f, 3, stateRightButton);
    case WM_RBUTTONUP:
        if (pointerState & stateRightButton) return buttonUp(f, 3, stateRightButton);
        return buttonUp(f, 2, stateMiddleButton);
    case WM_MOUSEWHEEL: return wheelMessage(f);
    case WM_POWERBROADCAST:
        recalibrationRequested = 1;
        return otherAndDefault(f);
    case WM_QUERYNEWPALETTE: return queryNewPalette(f);
    case WM_PALETTECHANGED: return paletteChanged(f);
    case messageHoldCaption: return 0;
    default: return otherAndDefault(f);
    }
}

// Popups never post close requests and keep their caption out of the activation exchange; the
// messages they handle themselves are counted like the main procedure's.
LRESULT CALLBACK transientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE: messageCounter.fetch_add(1); return 0;
    case WM_NCACTIVATE: messageCounter.fetch_add(1); return DefWindowProcA(window, message, wParam, lParam);
    case messageHoldCaption: messageCounter.fetch_add(1); return 1;
    case messageCloseTransient:
        messageCounter.fetch_add(1);
        if (wParam == 0) {
            ShowWindow(window, SW_HIDE);
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        return 1;
    default: return mainWindowProc(window, message, wParam, lParam);
    }
}

// Every visible registered popup other than the one losing activation is asked to hide.
BOOL CALLBACK closeTransientWindowsProc(HWND window, LPARAM losing)
{
    bool readable;
    if (window != reinterpret_cast<HWND>(losing) && serialForHandle(window, registryTypeWindow) != 0 &&
        IsWindowVisible(window) && isTransientClass(window, transientClassNameBuffer, &readable))
        PostMessageA(window, messageCloseTransient, 0, 0);
    return TRUE;
}
