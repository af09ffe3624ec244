// The engine's windows: shared pointer state, window records and their clean-up, and handle records.
#include "platpc/ntWindows.h"

#include <windowsx.h>

#include "mman/mmAlloc.h"
#include "platpc/ntHandles.h"

uint32_t pointerState = 0;
int32_t pointerClientX = 0, pointerClientY = 0, pointerScreenX = 0, pointerScreenY = 0;
int buttonsSwapped = 0;
int activationFollowUpPending = 0;
HWND activationFollowUpWindow = nullptr;
WPARAM appActivating = 0;
HWND iconErasedWindow = nullptr;
int updateColorsMode = 1;
WindowLinks windowLinks = {nullptr, nullptr};

const SpecialKey specialKeyTable[] = {
    {VK_HOME, 0x20001},  {VK_LEFT, 0x20002},    {VK_RIGHT, 0x20003}, {VK_UP, 0x20004},
    {VK_DOWN, 0x20005},  {VK_PRIOR, 0x20006},   {VK_NEXT, 0x20007},  {VK_END, 0x20008},
    {VK_INSERT, 0x2000E}, {VK_NUMLOCK, 0x2001B}, {VK_F1, 0x20020},   {VK_F2, 0x20021},
    {VK_F3, 0x20022},    {VK_F4, 0x20023},      {VK_F5, 0x20024},    {VK_F6, 0x20025},
    {VK_F7, 0x20026},    {VK_F8, 0x20027},      {VK_F9, 0x20028},    {VK_F10, 0x20029},
    {VK_F11, 0x2002A},   {VK_F12, 0x2002B},     {VK_F13, 0x2002C},   {VK_F14, 0x2002D},
    {VK_F15, 0x2002E},   {VK_F16, 0x2002F},     {VK_HELP, 0x20017},  {0, 0},
};

namespace {

// True while the key or button is held down now.
bool heldNow(int virtualKey) { return (GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

// A handle as the value of a window long.
LONG handleLong(const void* handle) { return static_cast<LONG>(reinterpret_cast<uintptr_t>(handle)); }

// The body of the handle record in slot 0 of object when object has at least three slots and
// that record at least minBytes bytes; else 0.
const uint32_t* handleRecordBody(oop object, uint32_t minBytes)
{
    if (!isObjectRef(object) || object == 0 || object == nilOop()) return nullptr;
    ObjectHeader* h = hdr(object);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 3 * 4) return nullptr;
    oop record = objBody(h)[0];
    if (!isObjectRef(record) || record == 0 || record == nilOop()) return nullptr;
    ObjectHeader* r = hdr(record);
    if (hasPtrs(r) || r->dataPtr == 0 || objDataSize(r) < minBytes) return nullptr;
    return objBody(r);
}

}  // namespace

// Signed halves, so that positions left of or above the primary screen stay negative.
void updatePointerFromMessagePos(HWND window)
{
    DWORD position = GetMessagePos();
    POINT p = {GET_X_LPARAM(position), GET_Y_LPARAM(position)};
    pointerScreenX = p.x;
    pointerScreenY = p.y;
    ScreenToClient(window, &p);
    pointerClientX = p.x;
    pointerClientY = p.y;
}

// The primary button is the right one while the buttons are swapped; the other physical
// button reports as the middle one while ctrl is held.
void readModifierState()
{
    uint32_t state = 0;
    if (heldNow(VK_SHIFT)) state |= stateShift;
    if (heldNow(VK_CONTROL)) state |= stateCtrl;
    if (heldNow(VK_MENU)) state |= stateAlt;
    int primary = buttonsSwapped ? VK_RBUTTON : VK_LBUTTON;
    int secondary = buttonsSwapped ? VK_LBUTTON : VK_RBUTTON;
    if (heldNow(primary)) state |= stateLeftButton;
    if (heldNow(VK_MBUTTON)) state |= stateMiddleButton;
    if (heldNow(secondary)) state |= (state & stateCtrl) ? stateMiddleButton : stateRightButton;
    pointerState = state;
}

// The record comes zeroed from the process heap; the window is registered before it is stored.
uint32_t attachWindowRecord(HWND window, uint32_t creationFlags)
{
    auto* record = static_cast<WindowRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WindowRecord)));
    if (!record) return 0;
    uint32_t serial = registerHandle(window, registryTypeWindow);
    if (serial == 0) {
        HeapFree(GetProcessHeap(), 0, record);
        return 0;
    }
    record->creationFlags = creationFlags;
    record->serial = serial;
    SetWindowLongA(window, windowLongRecord, handleLong(record));
    return serial;
}

// The record in window long 0.
WindowRecord* windowRecordOf(HWND window)
{
    return windowLongHandle<WindowRecord*>(window, windowLongRecord);
}

// Only a registered window with a record is cleaned; each handle is taken out of its long
// before it is released, so nothing is freed twice.
void freeWindowRecord(HWND window)
{
    WindowRecord* record = windowRecordOf(window);
    if (!record || serialForHandle(window, registryTypeWindow) == 0) return;
    if ((record->creationFlags & windowKindMask) == windowKindModal) reenableProcessWindows(window);
    auto brush = windowLongHandle<HBRUSH>(window, windowLongBackground);
    SetWindowLongA(window, windowLongBackground, 0);
    if (brush) DeleteObject(brush);
    unregisterHandle(window, registryTypeWindowBrush);
    auto palette = windowLongHandle<HPALETTE>(window, windowLongPalette);
    SetWindowLongA(window, windowLongPalette, 0);
    if (palette) {
        DeleteObject(palette);
        unregisterHandle(palette, registryTypePalette);
    }
    auto icon = windowLongHandle<HICON>(window, windowLongIcon);
    SetWindowLongA(window, windowLongIcon, 0);
    if (icon) {
        DestroyIcon(icon);
        unregisterHandle(icon, registryTypeIcon);
    }
    SetWindowLongA(window, windowLongRecord, 0);
    HeapFree(GetProcessHeap(), 0, record);
}

namespace {

// The walk of reenableProcessWindows: the window being freed and this process's id.
struct ReenableWalk {
    HWND window;
    DWORD process;
};

// Enables one registered engine window of this process; false (the walk ends) after enabling the
// first other modal one, since the windows below it stay disabled for it.
BOOL CALLBACK reenableOne(HWND w, LPARAM walk)
{
    const ReenableWalk* r = reinterpret_cast<const ReenableWalk*>(walk);
    if (serialForHandle(w, registryTypeWindow) == 0 || windowProcessId(w) != r->process) return TRUE;
    EnableWindow(w, TRUE);
    WindowRecord* record = windowRecordOf(w);
    return !(w != r->window && record && (record->creationFlags & windowKindMask) == windowKindModal);
}

}  // namespace

// Walks the top-level windows in Z order. EnumWindows works on a list taken when it starts: a
// step-by-step GetWindow walk ends early when another program's window on the desktop goes away
// (or moves) between two steps, which left windows below it disabled.
void reenableProcessWindows(HWND window)
{
    if (!window) return;   // as GetWindow(0, GW_HWNDFIRST) answers nothing to walk from
    ReenableWalk walk = {window, GetCurrentProcessId()};
    EnumWindows(reenableOne, reinterpret_cast<LPARAM>(&walk));
}

// The owning process, as GetWindowThreadProcessId reports it.
DWORD windowProcessId(HWND window)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// A 20-byte byte object holding the five words.
oop newHandleRecord(uint32_t serial, uint32_t handle, uint32_t subKind, uint32_t drawableKind)
{
    ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), sizeof(HandleRecord), flagsBytes, 0);
    if (!h) return 0;
    *reinterpret_cast<HandleRecord*>(objBody(h)) = HandleRecord{serial, handle, subKind, drawableKind, 0};
    return oopOf(h);
}

// Words 1 and 4 of a full handle record.
int handleOfObject(oop object, uint32_t* handle, uint32_t* word4)
{
    const uint32_t* body = handleRecordBody(object, sizeof(HandleRecord));
    if (!body) return 0;
    if (handle) *handle = body[1];
    if (word4) *word4 = body[4];
    return 1;
}

// Word 1 of a handle record of at least its first two words.
HWND windowHandleOf(oop object)
{
    const uint32_t* body = handleRecordBody(object, 8);
    return body ? reinterpret_cast<HWND>(static_cast<uintptr_t>(body[1])) : nullptr;
}
