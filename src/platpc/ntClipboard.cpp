// Clipboard text, pointer position and the input-method composition window through SendIMEMessageExA.
#include "platpc/ntClipboard.h"

#include <cstring>

#include "platpc/ntVirtualMemory.h"
#include "prim/prLink.h"

// Copies CF_TEXT between the system clipboard and byte buffers, moves the pointer, and steers the
// input-method composition window by messages. Text that is read lands in one shared buffer, while
// text that is put goes into a global block handed to the system. Input-method senders fill one
// reused message block and answer 0 until loadImeEntryPoints has found the system function or a
// hook is set. imeSetArea only records a rectangle, which imeSetSpot sends along and imeSetRoot
// forgets.
uint8_t* clipboardTextBuffer = nullptr;
uint32_t imeAreaTopLeft = 0xFFFFFFFFu, imeAreaBottomRight = 0xFFFFFFFFu;
HFONT imeFont = nullptr;
ImeEntryPoint imeEntryPoints[] = {{"SendIMEMessageExA", nullptr}, {nullptr, nullptr}};
LRESULT(WINAPI* imeSendHook)(HWND window, LPARAM block) = nullptr;

namespace {

constexpr uint32_t clipboardBufferKind = 13;
constexpr UINT imeBlockFlags = GMEM_MOVEABLE | GMEM_LOWER;
constexpr UINT clipboardBlockFlags = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr uint32_t imeSetConversionWindow = 8, imeSetConversionFontEx = 0x19;
constexpr uint32_t mcwDefault = 0, mcwRect = 1, mcwWindow = 2;

// The message block every input-method call passes.
struct ImeMessage {
    uint32_t fnc, wParam, wCount, dchSource, dchDest, lParam1, lParam2, lParam3;
};
static_assert(sizeof(ImeMessage) == 32, "the input-method message is 32 bytes");

HMODULE imeUserModule = nullptr;
HGLOBAL imeMessageBlock = nullptr;

using SendImeMessageFn = LRESULT(WINAPI*)(HWND, LPARAM);

// The sender in use: the test hook, the system's function, or none.
SendImeMessageFn imeSender() {
    if (imeSendHook) return imeSendHook;
    // Read by index, so SendIMEMessageExA has to stay the first table entry.
    return reinterpret_cast<SendImeMessageFn>(reinterpret_cast<void*>(imeEntryPoints[0].address));
}
// The message block, made on first use and kept; 0 without memory.
ImeMessage* lockImeMessage() {
    if (!imeMessageBlock) imeMessageBlock = GlobalAlloc(imeBlockFlags, sizeof(ImeMessage));
    // A non-null answer leaves the block locked, so the caller must unlock it; fields keep what
    // the previous message wrote.
    return imeMessageBlock ? static_cast<ImeMessage*>(GlobalLock(imeMessageBlock)) : nullptr;
}
// Packs a point as y in the high and x in the low 16 bits.
uint32_t packPoint(int x, int y) {
    // The masks keep a negative x from spilling into y: x = -1, y = 2 gives 0x0002FFFF.
    return (static_cast<uint32_t>(y) & 0xFFFF) << 16 | (static_cast<uint32_t>(x) & 0xFFFF);
}

}  // namespace

int clipboardGetText(HANDLE, uint32_t, uint32_t* length, uint8_t** text) {
    if (!IsClipboardFormatAvailable(CF_TEXT)) return 0;
    OpenClipboard(nullptr);
    HANDLE data = GetClipboardData(CF_TEXT);
    if (!data) {
        CloseClipboard();
        return 0;
    }
    // The handle stays the clipboard's property: it is unlocked but never freed, and the bytes are
    // copied out before CloseClipboard.
    const char* bytes = static_cast<const char*>(GlobalLock(data));
    int answer = 1;
    *length = bytes ? static_cast<uint32_t>(std::strlen(bytes)) : 0;
    if (*length > 0) {
        // Text from an earlier call becomes invalid here; an empty clipboard text leaves the old
        // buffer in place. The new copy holds exactly *length bytes, without a terminating zero.
        clipboardReleaseText(nullptr);
        clipboardTextBuffer = static_cast<uint8_t*>(platMalloc(*length, clipboardBufferKind));
        if (clipboardTextBuffer) {
            std::memcpy(clipboardTextBuffer, bytes, *length);
            *text = clipboardTextBuffer;
        } else {
            answer = 0;
        }
    }
    GlobalUnlock(data);
    CloseClipboard();
    return answer;
}

void clipboardReleaseText(HANDLE) {
    if (clipboardTextBuffer) platFree(clipboardTextBuffer, clipboardBufferKind);
    clipboardTextBuffer = nullptr;
}

// A block the clipboard did not take is freed, so a refused put loses nothing.
int clipboardPutText(HANDLE, const uint8_t* bytes, uint32_t length, uint32_t) {
    HGLOBAL block = GlobalAlloc(clipboardBlockFlags, length + 1);
    char* text = block ? static_cast<char*>(GlobalLock(block)) : nullptr;
    if (!text) {
        if (block) GlobalFree(block);
        return 0;
    }
    if (length) std::memcpy(text, bytes, length);
    // CF_TEXT readers find the end by this zero, hence the extra byte allocated.
    text[length] = 0;
    GlobalUnlock(block);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return 0;
    }
    EmptyClipboard();
    // Once accepted, the block belongs to the system and must not be freed here.
    if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
    return CloseClipboard();
}

int setCursorPosition(HANDLE, int x, int y) { return SetCursorPos(x, y); }

LRESULT imeSetSpot(HWND window, int x, int y) {
    SendImeMessageFn send = imeSender();
    if (!send) return 0;
    ImeMessage* m = lockImeMessage();
    if (!m) return 0;
    m->fnc = imeSetConversionWindow;
    m->wParam = mcwWindow;
    m->lParam1 = packPoint(x, y);
    // All ones in the top-left word means no area is recorded, and the point is sent alone.
    if (imeAreaTopLeft != 0xFFFFFFFFu) {
        m->wParam = mcwWindow | mcwRect;
        m->lParam2 = imeAreaTopLeft;
        m->lParam3 = imeAreaBottomRight;
    }
    // The receiver gets the global handle, not the locked pointer.
    LRESULT r = send(window, reinterpret_cast<LPARAM>(imeMessageBlock));
    GlobalUnlock(imeMessageBlock);
    return r;
}

LRESULT imeSetRoot() {
    SendImeMessageFn send = imeSender();
    if (!send) return 0;
    ImeMessage* m = lockImeMessage();
    if (!m) return 0;
    m->fnc = imeSetConversionWindow;
    m->wParam = mcwDefault;
    LRESULT r = send(nullptr, reinterpret_cast<LPARAM>(imeMessageBlock));
    // The font is reset only after the window reset answered nonzero, and the font call's answer
    // then replaces r.
    if (r != 0) {
        m->fnc = imeSetConversionFontEx;
        m->lParam1 = 0;
        r = send(nullptr, reinterpret_cast<LPARAM>(imeMessageBlock));
    }
    // Reached even when a send answers 0, but not when the sender or block is absent.
    imeAreaTopLeft = imeAreaBottomRight = 0xFFFFFFFFu;
    GlobalUnlock(imeMessageBlock);
    return r;
}

void imeSetArea(int left, int top, int right, int bottom) {
    imeAreaTopLeft = packPoint(left, top);
    imeAreaBottomRight = packPoint(right, bottom);
}

HFONT imeSetFont(HFONT font) {
    imeFont = font;
    return font;
}

void loadImeEntryPoints() {
    imeUserModule = LoadLibraryA("user32");
    if (!imeUserModule) return;
    // A name that is not found stores null, which the senders treat as no input-method support.
    for (ImeEntryPoint* e = imeEntryPoints; e->name; e++) e->address = GetProcAddress(imeUserModule, e->name);
}

void imeInit() {
    loadImeEntryPoints();
    registerLink("imeSetSpot", reinterpret_cast<const void*>(&imeSetSpot));
    registerLink("imeSetRoot", reinterpret_cast<const void*>(&imeSetRoot));
    registerLink("imeSetFont", reinterpret_cast<const void*>(&imeSetFont));
    registerLink("imeSetArea", reinterpret_cast<const void*>(&imeSetArea));
}

void imeUnload() {
    if (imeUserModule) FreeLibrary(imeUserModule);
    imeUserModule = nullptr;
}
