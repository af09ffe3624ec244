// Clipboard text, pointer position and the input-method composition window.
#pragma once
#include <windows.h>

#include <cstdint>

// A name and the address it was found at (null when the system lacks it).
struct ImeEntryPoint {
    const char* name;
    FARPROC address;
};

// The buffer the last clipboardGetText filled, or 0.
extern uint8_t* clipboardTextBuffer;
// The composition area as packed (y << 16 | x) words; both -1 when none is set.
extern uint32_t imeAreaTopLeft, imeAreaBottomRight;
// The last font handed to imeSetFont.
extern HFONT imeFont;
// The table of entry points, ended by a null name: SendIMEMessageExA of user32.
extern ImeEntryPoint imeEntryPoints[];
// Replaces the system's SendIMEMessageExA (tests watch what is sent); 0 keeps the system's.
extern LRESULT(WINAPI* imeSendHook)(HWND window, LPARAM block);

// 1 with the clipboard's CF_TEXT bytes (*text valid until clipboardReleaseText; none when the
// length is 0), or 0 when there is no text.
int clipboardGetText(HANDLE handle, uint32_t format, uint32_t* length, uint8_t** text);
// Frees the buffer of the last clipboardGetText.
void clipboardReleaseText(HANDLE handle);
// Puts the bytes on the clipboard as CF_TEXT; answers CloseClipboard's answer, 0 without memory.
int clipboardPutText(HANDLE handle, const uint8_t* bytes, uint32_t length, uint32_t format);
// Moves the pointer to a screen position.
int setCursorPosition(HANDLE handle, int x, int y);

// Places the composition window of a window at a client point (within the recorded area).
LRESULT imeSetSpot(HWND window, int x, int y);
// Puts the composition window and font back to their defaults and forgets the area.
LRESULT imeSetRoot();
// Records the composition area the next imeSetSpot passes.
void imeSetArea(int left, int top, int right, int bottom);
// Records the font handle and answers it.
HFONT imeSetFont(HFONT font);
// Loads user32 and finds the entry points.
void loadImeEntryPoints();
// The entry points, then the four input-method links.
void imeInit();
// Releases user32 at exit.
void imeUnload();
