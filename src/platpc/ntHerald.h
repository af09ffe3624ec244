// The herald: the splash window shown while the image loads, its bitmap, banner and sound, and the release identification.
#pragma once
#include <windows.h>

#include <cstdint>

constexpr int heraldTextSize = 512;
// Resources of the executable: the packed-DIB bitmap and the sound.
constexpr WORD heraldBitmapResourceId = 324;
constexpr WORD heraldSoundResourceId = 326, heraldSoundResourceType = 326;
// Window style bits of the herald.
constexpr DWORD heraldExStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
constexpr UINT heraldClassStyle = CS_BYTEALIGNCLIENT | CS_HREDRAW | CS_VREDRAW;
constexpr DWORD heraldSoundFromMemory = SND_MEMORY | SND_ASYNC | SND_NODEFAULT | SND_NOWAIT;
constexpr DWORD heraldSoundFromFile = SND_FILENAME | SND_NOWAIT | SND_NODEFAULT | SND_ASYNC;

extern char heraldText[heraldTextSize];
extern HWND heraldWindow;
extern HGLOBAL heraldBitmap;      // a packed DIB: header, colour table, bits
extern HPALETTE heraldPalette;
extern int heraldTextHeight;

// Copies the banner into heraldText with every LF turned into CR LF, cut to the buffer.
void setHeraldText(const char* banner);
// Shows the herald window with the banner (the settings may replace its files).
void showHerald(const char* banner);
// Destroys the herald window and unregisters its class.
void destroyHerald();
// Plays the sound resource, else the sound file (on the herald's creation).
void playHeraldSound();
// The herald's window procedure: sound and size on creation, bitmap and text on paint.
LRESULT CALLBACK heraldWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The executable's herald bitmap as a DIB block with its palette, or 0.
HGLOBAL loadHeraldBitmapResource(HPALETTE* palette);
// The herald bitmap file as a DIB block with its palette, or 0 (the banner then names the file).
HGLOBAL loadHeraldBitmapFile(HPALETTE* palette);
// The palette of a packed DIB (the stock default palette for a true-colour one without a table).
HPALETTE paletteFromDib(BITMAPINFOHEADER* dib);
// 1 when a packed DIB of byteCount bytes holds its header, its colour table and all its rows.
int dibFitsBlock(const BITMAPINFOHEADER* dib, uint32_t byteCount);

// Composes the release identification text into buffer; answers its length.
int composeReleaseIdentification(char* buffer, int size, const char* banner, int vmVersion, int vmPlatform,
                                 int vmRelease, int vmReleaseFlags, const uint8_t viBytes[4],
                                 const uint8_t fromBytes[4]);
// Shows the release identification: a message box, or standard output in a console run.
void showReleaseIdentification(const char* banner, int vmVersion, int vmPlatform, int vmRelease, int vmReleaseFlags,
                               const uint8_t viBytes[4], const uint8_t fromBytes[4]);
