// The engine's windows: their longs and records, the handle records of drawables, the pointer state and the window procedures.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// Byte offsets of the ten longs in the extra bytes of a ZYLK1/2/3 window.
constexpr int windowLongRecord = 0;       // the window's WindowRecord, 0 once freed
constexpr int windowLongWidth = 4;        // client width last reported or set
constexpr int windowLongHeight = 8;       // client height last reported or set
constexpr int windowLongX = 12;           // client-area x in screen coordinates
constexpr int windowLongY = 16;           // client-area y in screen coordinates
constexpr int windowLongPalette = 20;     // the window's own palette, 0: the display's
constexpr int windowLongBackground = 24;  // background brush, 0: the white stock brush
constexpr int windowLongIcon = 28;        // the window's icon, 0: none
constexpr int windowLongUpdateCount = 32; // UpdateColors repaints since the last full invalidation
constexpr int windowLongCollapsed = 36;   // 1 while minimized or to be shown minimized

// The per-window record on the process heap, pointed to by window long 0.
struct WindowRecord {
    uint32_t minTrackWidth;    // frame-inclusive limits of the window's size, 0 = none
    uint32_t minTrackHeight;
    uint32_t maxTrackWidth;
    uint32_t maxTrackHeight;
    uint32_t unused4[6];
    uint32_t creationFlags;    // low 16 bits the window kind, bit 17 start collapsed, bit 18 top-most
    uint32_t serial;           // the window's registry serial: the window id of its events
    uint32_t unused12[3];
};
static_assert(sizeof(WindowRecord) == 60, "a window record is fifteen words");

constexpr uint32_t windowKindMask = 0xFFFF;
constexpr uint32_t windowKindModal = 4;

// The byte object through which the image holds a window, pixmap, mask or printer.
struct HandleRecord {
    uint32_t serial;
    uint32_t handle;        // HWND or HBITMAP; 0 for a printer
    uint32_t subKind;       // 0 window, 1 pixmap or printer, 2 mask
    uint32_t drawableKind;
    uint32_t word4;         // a printer's HDC, else 0
};
static_assert(sizeof(HandleRecord) == 20, "a handle record is five words");
constexpr uint32_t drawableMask = 0x10000;
constexpr uint32_t drawablePixmap = 0x20000;
constexpr uint32_t drawablePrinter = 0x40000;
constexpr uint32_t drawableWindow = 0x80000;

// Event kinds the window procedures post, beside the three the queue itself names.
constexpr uint32_t eventOther = 0, eventButtonPress = 3, eventButtonRelease = 4,
                   eventPointerMotion = 5, eventActivate = 6, eventDeactivate = 7,
                   eventBoundsChanged = 9, eventCloseRequest = 10, eventCollapse = 11,
                   eventExpand = 12, eventSystemColorsChanged = 13, eventWindowDestroyed = 14,
                   eventMouseWheel = 17, eventQueryEndSession = 18;

// Bits of pointerState.
constexpr uint32_t stateLeftButton = 0x1;
constexpr uint32_t stateMiddleButton = 0x2;   // also the right button pressed while ctrl was down
constexpr uint32_t stateRightButton = 0x4;
constexpr uint32_t stateButtons = 0x7;
constexpr uint32_t stateShift = 0x100;
constexpr uint32_t stateCtrl = 0x200;
constexpr uint32_t stateAlt = 0x800;

// Key codes of the modifier keys.
constexpr uint32_t keyCodeShift = 0x2000F, keyCodeCtrl = 0x20011, keyCodeAlt = 0x20015;

// Messages the engine's windows exchange about transient popups.
constexpr UINT messageHoldCaption = WM_USER + 1;    // answered 1 by a popup: keep the caption active
constexpr UINT messageCloseTransient = WM_USER + 2; // wParam 0: a popup hides and closes

// Pointer and key state shared by every engine window.
extern uint32_t pointerState;
extern int32_t pointerClientX, pointerClientY, pointerScreenX, pointerScreenY;
extern int buttonsSwapped;
extern int activationFollowUpPending;
extern HWND activationFollowUpWindow;
extern WPARAM appActivating;
extern HWND iconErasedWindow;
// The "UpdateColors" setting: 1 repaint with UpdateColors, 2 invalidate, other values nothing.
extern int updateColorsMode;

// One row of the table of special keys; the table ends with a row whose key is 0.
struct SpecialKey {
    uint32_t virtualKey;
    uint32_t keyCode;
};
extern const SpecialKey specialKeyTable[];

// Services of modules that are not part of the engine yet; unset ones are skipped.
struct WindowLinks {
    HCURSOR (*currentCursor)();           // the cursor the image chose, or 0
    HPALETTE (*displayPalette)();         // the display's palette, or 0
};
extern WindowLinks windowLinks;

// The window procedure of ZYLK1 and ZYLK2 windows: every message becomes an input event.
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The window procedure of ZYLK3 popups: four messages of their own, the rest as main windows.
LRESULT CALLBACK transientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Asks every other visible registered popup to hide; lParam is the popup losing activation.
BOOL CALLBACK closeTransientWindowsProc(HWND window, LPARAM losing);

// Sets the four pointer globals from the position of the current message.
void updatePointerFromMessagePos(HWND window);
// Rebuilds pointerState from the keys and buttons held down now.
void readModifierState();

// A window long as a handle.
template <typename Handle> Handle windowLongHandle(HWND window, int index)
{
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(static_cast<uint32_t>(GetWindowLongA(window, index))));
}

// Gives a window its record: registers it, stores the serial and flags; answers the serial, 0 on failure.
uint32_t attachWindowRecord(HWND window, uint32_t creationFlags);
// The window's record, or 0.
WindowRecord* windowRecordOf(HWND window);
// Frees a registered window's record, brush, palette and icon (a modal one re-enables the others).
void freeWindowRecord(HWND window);
// Enables this process's engine windows from the top, up to and including the next other modal one.
void reenableProcessWindows(HWND window);
// The id of the process that owns the window.
DWORD windowProcessId(HWND window);

// A new handle record byte object with those words, or 0 without room.
oop newHandleRecord(uint32_t serial, uint32_t handle, uint32_t subKind, uint32_t drawableKind);
// Words 1 and 4 of the handle record in slot 0 of object; 1, or 0 when object holds none.
int handleOfObject(oop object, uint32_t* handle, uint32_t* word4);
// The window handle of the handle record in slot 0 of object, or 0.
HWND windowHandleOf(oop object);
