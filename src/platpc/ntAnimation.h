// Outline dragging: an XOR outline that follows the pointer on a full-screen overlay, rubber-banding and flashing.
#pragma once
#include <atomic>
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// The shape drawn: a polyline of count points, or a pixmap of width x height.
struct OutlineRecord {
    int32_t isBitmap;
    int32_t anchorX, anchorY;
    oop object;            // the ByteArray of POINTs, or the pixmap
    int32_t countOrWidth;
    int32_t pointsOrHeight;  // for a polyline unused: the points are read from object
    HBITMAP bitmap;
};

constexpr DWORD overlayExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
constexpr DWORD overlayStyle = WS_POPUP | WS_VISIBLE;

extern HWND overlayWindow;
extern uint32_t lastButtons;
// Reads of the pointer by the drag loops, counted (read from other threads, as tests do).
extern std::atomic<uint32_t> pointerPolls;

// Creates the transparent full-screen overlay; destroys it again.
void createOverlayWindow();
void destroyOverlayWindow();
// The physical buttons now: left 1, middle 2, right 4 (2 while ctrl is down).
uint32_t mouseButtonState();
// Reads the pointer and buttons; 0 when a watched button went up (tracking while down) or down (while up).
int pollPointer(uint32_t mask, int whileDown, int32_t* x, int32_t* y);
// Snaps a coordinate to a grid of the origin and step (a step of 0 leaves it).
int32_t snapToGrid(int32_t v, int32_t origin, int32_t step);
// The record of an Array of Points or a pixmap; 0 for anything else.
int outlineFromObject(oop object, OutlineRecord* record, int32_t anchorX, int32_t anchorY);
// Draws the shape XOR with its anchor at x, y (twice at one place erases).
void drawXorOutline(const OutlineRecord* record, int32_t x, int32_t y, HDC dc);
// Primitives 935, 936 and 937.
void registerAnimationPrimitives();
