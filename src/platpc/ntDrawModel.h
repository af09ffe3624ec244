// The drawing model: graphics-context slots, the per-primitive DrawContext, device-context set-up and release, pixel values.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// Slots of the image's graphics-context object.
constexpr uint32_t gcDrawableSlot = 0, gcClipXSlot = 1, gcClipYSlot = 2, gcClipWidthSlot = 3,
                   gcClipHeightSlot = 4, gcLineWidthSlot = 5, gcFontSlot = 8, gcPaintSlot = 9,
                   gcOriginXSlot = 10, gcOriginYSlot = 11, gcPhaseXSlot = 12, gcPhaseYSlot = 13,
                   gcScaleXSlot = 14, gcScaleYSlot = 15;
constexpr uint32_t gcSlotCount = 16;

// Kinds of drawing target.
constexpr int32_t drawKindWindow = 1, drawKindPixmap = 2, drawKindMask = 3, drawKindPrinter = 4;

// Bits of the mask passed to gcPrepareDC and gcReleaseDC.
constexpr uint32_t prepLineWidth = 1;    // the pen takes the line width (else width 1)
constexpr uint32_t prepFont = 2;         // select the font and align text on the baseline
constexpr uint32_t prepPaint = 8;        // brush and text colour from the paint, or tiled paint
constexpr uint32_t prepPen = 16;         // a pen in the paint's colour
constexpr uint32_t prepThinOnly = 32;    // refuse line widths above 1
constexpr uint32_t prepNullPen = 64;     // no outline
constexpr uint32_t prepMaskText = 10, prepMaskLine = 57, prepMaskPolygon = 76, prepMaskFill = 12,
                   prepMaskWedge = 72, prepMaskCopy = 0;

// The state of one drawing primitive, from its preparation to its release.
struct DrawContext {
    int32_t kind;
    int32_t tiled;              // 1 while drawing goes to the tiled-paint mask
    HDC dc;
    HWND window;
    HBITMAP bitmap;
    int32_t offsetX, offsetY;   // the origin divided by the scale
    RECT clipBox;               // the real drawable's clip box while tiled, narrowed to what was drawn
    int32_t lineWidth;          // the untagged line-width slot
    HBITMAP tileBitmap;
    int32_t tileWidth, tileHeight;
    HBITMAP savedBitmap;        // the real drawable's bitmap while tiled
    HGDIOBJ previousBitmap;
    HGDIOBJ previousMaskBitmap;
    HDC realDC;                 // the real drawable's DC while tiled
    int32_t phaseX, phaseY;
    HPALETTE previousPalette;
    float scaleX, scaleY;
};
static_assert(sizeof(DrawContext) == 96, "a draw context is 96 bytes");

// Stock objects, and the memory DC shared by primitives that hold a bitmap briefly.
extern HBRUSH whiteBrush, blackBrush, nullBrush;
extern HPEN blackPen, nullPen;
// The memory DC, made when first asked for.
HDC sharedMemoryDC();
// The window and the bitmap whose DCs stay open between primitives.
extern HWND cachedWindow;
extern HDC cachedWindowDC;
extern HBITMAP cachedBitmap;
extern HDC cachedMemoryDC;
// Open preparations: 0, 1 or 2.
extern int drawNestingDepth;

// Fetches the stock objects.
void initDrawModel();
// Deletes the shared memory DC.
void releaseSharedMemoryDC();

// The GDI colour of a pixel value for a drawable kind.
COLORREF pixelValueToColor(int32_t value, int32_t kind);
// The tile's bitmap and extent; 1, or 0 for an object that is no pixmap.
int tileExtent(oop object, HBITMAP* bitmap, int32_t* width, int32_t* height);
// The DC of a drawable object with kind, window or bitmap set; 1, or 0.
int gcDrawableDC(oop drawable, DrawContext* ctx);
// Prepares the context's DC for drawing with the mask's options; 1, or 0 (nothing to release).
int gcPrepareDC(oop gc, DrawContext* ctx, uint32_t mask);
// Undoes one successful preparation with the same mask.
void gcReleaseDC(oop gc, DrawContext* ctx, uint32_t mask);
// A ByteArray of n + 1 POINTs from an Array of Points moved by dx, dy (and offset), with their bounds; or 0.
oop gcConvertPoints(oop array, oop offset, uint32_t* count, int32_t dx, int32_t dy,
                    int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY);
// The visible part of the window's client area (or, with coveredPart, the covered part) in client coordinates.
HRGN visibleWindowRegion(HWND window, int coveredPart);
// Releases the cached window DC.
void releaseWindowDC();
// Deletes the cached memory DC.
void deleteMemoryDC();
// True for a Point (or an instance of a subclass) with SmallInteger coordinates, read into x, y.
bool pointValue(oop point, int32_t* x, int32_t* y);
