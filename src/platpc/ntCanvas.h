// The window and canvas primitives: windows created, placed, shown and closed, pixmaps and masks, screen queries.
#pragma once
#include <windows.h>

#include <cstdint>

// The system colour table: rows by the primitive's second argument, columns by its first.
constexpr int32_t systemColorRows = 11, systemColorColumns = 13;
extern const int32_t systemColorTable[systemColorRows][systemColorColumns];

// Creates a hidden, disabled window of the flags' kind with its record registered; 0 with the
// failure code in *code (2 creation, 1 record or registration).
HWND createPlatformWindow(HWND owner, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags,
                          int32_t minW, int32_t minH, int32_t maxW, int32_t maxH, uint32_t* code);
// Reads a width by height bitmap into destination in the image's layout; 1, or 0 without room or on failure.
int readBitmapBits(HBITMAP bitmap, int32_t width, int32_t height, uint8_t* destination, uint32_t room);
// Enters the window and canvas primitives in the primitive table.
void registerCanvasPrimitives();
