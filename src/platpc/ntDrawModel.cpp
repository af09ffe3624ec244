// The drawing model: device contexts prepared from graphics contexts and released again, cached DCs, tiled paint, pixel values.
#include "platpc/ntDrawModel.h"

#include <cmath>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"

HBRUSH whiteBrush = nullptr, blackBrush = nullptr, nullBrush = nullptr;
HPEN blackPen = nullptr, nullPen = nullptr;
HWND cachedWindow = nullptr;
HDC cachedWindowDC = nullptr;
HBITMAP cachedBitmap = nullptr;
HDC cachedMemoryDC = nullptr;
int drawNestingDepth = 0;
// The memory DC shared by primitives that hold a bitmap briefly; none until first asked for.
static HDC sharedMemoryDCHandle = nullptr;

namespace {

constexpr int maxNesting = 2;

// The GDI objects one open preparation selected, and what they displaced.
struct DrawLevel {
    HPEN pen;
    bool penStock;
    HBRUSH brush;
    bool brushStock;
    HFONT font;
    HGDIOBJ displacedPen, displacedBrush, displacedFont;
};
DrawLevel drawLevels[maxNesting] = {};

// What the cached DCs displaced: the window DC's palette, the memory DC's first bitmap and palette.
HPALETTE cachedWindowPalette = nullptr;
HGDIOBJ cachedMemoryFirstBitmap = nullptr;

// Raster operations of the line-width slot's bits 20-23 (1-16), 0 for none.
int32_t rasterOpOf(int32_t lineWidthSlot) { return (lineWidthSlot >> 20) & 0xF; }

// The body of the pointer object's slots when it has at least n, else 0.
uint32_t* slotsOf(oop object, uint32_t n)
{
    if (!isObjectRef(object) || object == 0 || object == nilOop()) return nullptr;
    ObjectHeader* h = hdr(object);
    if (!hasPtrs(h) || objDataSize(h) < 4 * n) return nullptr;
    return objBody(h);
}

// The handle record of a drawable: a pointer object of 3 or more slots whose slot 0 holds 20 bytes or more.
HandleRecord* drawableRecord(oop drawable)
{
    uint32_t* slots = slotsOf(drawable, 3);
    if (!slots) return nullptr;
    oop record = slots[0];
    if (!isObjectRef(record) || record == 0 || record == nilOop()) return nullptr;
    ObjectHeader* r = hdr(record);
    if (hasPtrs(r) || objDataSize(r) < sizeof(HandleRecord)) return nullptr;
    return reinterpret_cast<HandleRecord*>(objBody(r));
}

// A scale slot as a finite, non-zero float: SmallInteger, Float or Double.
bool scaleValue(oop x, float* out)
{
    float v;
    if (isSmallInteger(x)) {
        v = static_cast<float>(smallIntegerValue(x));
    } else if (isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)) && classOf(x) == sysOop(floatClassOopX) &&
               objDataSize(hdr(x)) == 4) {
        std::memcpy(&v, objBody(hdr(x)), 4);
    } else if (isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)) && classOf(x) == sysOop(doubleClassOopX) &&
               objDataSize(hdr(x)) == 8) {
        double d;
        std::memcpy(&d, objBody(hdr(x)), 8);
        v = static_cast<float>(d);
    } else {
        return false;
    }
    if (!std::isfinite(v) || v == 0.0f) return false;
    *out = v;
    return true;
}

// A quotient truncated toward zero, refused when it does not fit 32 bits.
bool truncQuotient(float numerator, float divisor, int32_t* out)
{
    float q = numerator / divisor;
    if (!(q > -2147483648.0f && q < 2147483648.0f)) return false;
    *out = static_cast<int32_t>(q);
    return true;
}

// p reduced into 0..e-1 the way the tile phase is: a negative p counts back from e.
int32_t reducePhase(int32_t p, int32_t e)
{
    int32_t r = p % e;
    if (p < 0) return r == 0 ? 0 : e + r;
    return r;
}

// Selects the display palette (or the window's own) into dc and realizes it; the palette it displaced.
HPALETTE realizeDisplayPalette(HDC dc, HWND window)
{
    if (!paletteDisplay || !displayDescription.palette) return nullptr;
    HPALETTE palette = displayDescription.palette;
    if (window) {
        auto own = windowLongHandle<HPALETTE>(window, windowLongPalette);
        if (own) palette = own;
    }
    HPALETTE displaced = SelectPalette(dc, palette, FALSE);
    RealizePalette(dc);
    return displaced;
}

// A DC holding bitmap for reading: the cached memory DC when it holds it, else sharedMemoryDC()
// with the bitmap selected (displaced object in *displaced; 0 when nothing was selected).
HDC bitmapSourceDC(HBITMAP bitmap, HGDIOBJ* displaced)
{
    *displaced = nullptr;
    if (bitmap == cachedBitmap && cachedMemoryDC) return cachedMemoryDC;
    *displaced = SelectObject(sharedMemoryDC(), bitmap);
    return sharedMemoryDC();
}

// Puts back what bitmapSourceDC displaced.
void endBitmapSource(HDC dc, HGDIOBJ displaced)
{
    if (displaced) SelectObject(dc, displaced);
}

// Composes the tile through the mask of what was drawn onto the real drawable, then frees the
// mask and returns the context to the real DC. The blits stay inside the clip box, so nothing
// is read from outside the mask bitmap.
void composeTiledPaint(DrawContext* ctx)
{
    HDC mask = ctx->dc;
    HDC real = ctx->realDC;
    SetTextColor(mask, RGB(0, 0, 0));
    SetBkColor(mask, RGB(255, 255, 255));
    SetTextColor(real, RGB(0, 0, 0));
    SetBkColor(real, RGB(255, 255, 255));
    int32_t left = ctx->clipBox.left, top = ctx->clipBox.top;
    int32_t cw = ctx->clipBox.right - left, ch = ctx->clipBox.bottom - top;
    int32_t tw = ctx->tileWidth, th = ctx->tileHeight;
    if (cw > 0 && ch > 0) {
        int32_t W = cw + tw, H = ch + th;
        HBITMAP expanded = CreateCompatibleBitmap(real, W, H);
        HDC work = expanded ? CreateCompatibleDC(real) : nullptr;
        if (work) {
            HGDIOBJ workDisplaced = SelectObject(work, expanded);
            SetTextColor(work, RGB(0, 0, 0));
            SetBkColor(work, RGB(255, 255, 255));
            HGDIOBJ tileDisplaced;
            HDC tileDC = bitmapSourceDC(ctx->tileBitmap, &tileDisplaced);
            BitBlt(work, 0, 0, tw, th, tileDC, 0, 0, SRCCOPY);
            endBitmapSource(tileDC, tileDisplaced);
            for (int32_t x = tw; x < W; x *= 2) BitBlt(work, x, 0, x, th, work, 0, 0, SRCCOPY);
            for (int32_t y = th; y < H; y *= 2) BitBlt(work, 0, y, W, y, work, 0, 0, SRCCOPY);
            int32_t tx = reducePhase(ctx->phaseX + left, tw), ty = reducePhase(ctx->phaseY + top, th);
            BitBlt(work, tx, ty, cw, ch, mask, left, top, 0x220326);
            BitBlt(real, left, top, cw, ch, mask, left, top, SRCAND);
            BitBlt(real, left, top, cw, ch, work, tx, ty, SRCPAINT);
            SelectObject(work, workDisplaced);
            DeleteDC(work);
        }
        if (expanded) DeleteObject(expanded);
    }
    HGDIOBJ maskBitmap = SelectObject(mask, ctx->previousMaskBitmap);
    if (maskBitmap) DeleteObject(maskBitmap);
    DeleteDC(mask);
    ctx->dc = real;
    ctx->bitmap = ctx->savedBitmap;
    ctx->tiled = 0;
}

// Sets up tiled paint: drawing goes in black onto a white monochrome mask of the clip box.
int beginTiledPaint(oop tile, DrawContext* ctx, DrawLevel* level)
{
    if (!tileExtent(tile, &ctx->tileBitmap, &ctx->tileWidth, &ctx->tileHeight)) return 0;
    if (ctx->tileWidth == 0 || ctx->tileHeight == 0) return 0;
    ctx->phaseX = reducePhase(ctx->phaseX, ctx->tileWidth);
    ctx->phaseY = reducePhase(ctx->phaseY, ctx->tileHeight);
    GetClipBox(ctx->dc, &ctx->clipBox);
    HDC mask = CreateCompatibleDC(ctx->dc);
    if (!mask) return 0;
    int32_t w = ctx->clipBox.right - ctx->clipBox.left, h = ctx->clipBox.bottom - ctx->clipBox.top;
    HBITMAP maskBitmap = CreateBitmap(w > 0 ? w : 1, h > 0 ? h : 1, 1, 1, nullptr);
    if (!maskBitmap) {
        DeleteDC(mask);
        return 0;
    }
    ctx->realDC = ctx->dc;
    ctx->savedBitmap = ctx->bitmap;
    ctx->dc = mask;
    SetTextColor(mask, RGB(0, 0, 0));
    SetBkColor(mask, RGB(255, 255, 255));
    SetTextAlign(mask, TA_BASELINE);
    level->brush = blackBrush;
    level->brushStock = true;
    ctx->tiled = 1;
    SetBrushOrgEx(mask, 0, 0, nullptr);
    level->displacedBrush = SelectObject(mask, level->brush);
    ctx->previousMaskBitmap = SelectObject(mask, maskBitmap);
    ctx->bitmap = maskBitmap;
    ctx->kind = drawKindMask;
    PatBlt(mask, 0, 0, w, h, WHITENESS);
    SetViewportOrgEx(mask, -ctx->clipBox.left, -ctx->clipBox.top, nullptr);
    return 1;
}

// The steps of a preparation once the drawable's DC is open: offsets, page extent, clipping,
// paint, pen, font and raster operation; 1, or 0 at the first refusal.
int setUpDC(const uint32_t* slots, DrawContext* ctx, uint32_t mask)
{
    int32_t penWidth = ctx->lineWidth & 0xFFFF;
    HDC dc = ctx->dc;
    if (!truncQuotient(static_cast<float>(smallIntegerValue(slots[gcOriginXSlot])), ctx->scaleX, &ctx->offsetX) ||
        !truncQuotient(static_cast<float>(smallIntegerValue(slots[gcOriginYSlot])), ctx->scaleY, &ctx->offsetY))
        return 0;
    int32_t pageW = 0, pageH = 0;
    if (truncQuotient(static_cast<float>(GetDeviceCaps(dc, HORZSIZE) * 720 / 254), ctx->scaleX, &pageW) &&
        truncQuotient(static_cast<float>(GetDeviceCaps(dc, VERTSIZE) * 720 / 254), ctx->scaleY, &pageH))
        SetWindowExtEx(dc, pageW, pageH, nullptr);
    if (ctx->kind == drawKindWindow && IsIconic(ctx->window)) {
        SelectClipRgn(dc, nullptr);
        IntersectClipRect(dc, 4095, 4095, 4096, 4096);
    } else if (slots[gcClipXSlot] == nilOop()) {
        SelectClipRgn(dc, nullptr);
    } else {
        for (uint32_t s = gcClipXSlot; s <= gcClipHeightSlot; s++)
            if (!isSmallInteger(slots[s])) return 0;
        int32_t x, y, w, h;
        if (!truncQuotient(static_cast<float>(smallIntegerValue(slots[gcClipXSlot])), ctx->scaleX, &x) ||
            !truncQuotient(static_cast<float>(smallIntegerValue(slots[gcClipYSlot])), ctx->scaleY, &y) ||
            !truncQuotient(static_cast<float>(smallIntegerValue(slots[gcClipWidthSlot])), ctx->scaleX, &w) ||
            !truncQuotient(static_cast<float>(smallIntegerValue(slots[gcClipHeightSlot])), ctx->scaleY, &h))
            return 0;
        SelectClipRgn(dc, nullptr);
        IntersectClipRect(dc, x, y, x + (w > 0 ? w : 0), y + (h > 0 ? h : 0));
    }
    DrawLevel* level = &drawLevels[drawNestingDepth];
    COLORREF colour = 0;
    if (mask & prepPaint) {
        oop paint = slots[gcPaintSlot];
        if (isSmallInteger(paint)) {
            colour = pixelValueToColor(smallIntegerValue(paint), ctx->kind);
            level->brushStock = (colour & 0xFFFFFF) == 0;
            level->brush = level->brushStock ? blackBrush : CreateSolidBrush(colour);
            if (!level->brush) return 0;
            SetBrushOrgEx(dc, 0, 0, nullptr);
            level->displacedBrush = SelectObject(dc, level->brush);
            SetTextColor(dc, colour);
        } else {
            if (!beginTiledPaint(paint, ctx, level)) return 0;
            dc = ctx->dc;
        }
    }
    if (level->pen) {
        if (!level->penStock) DeleteObject(level->pen);
        level->pen = nullptr;
    }
    if (mask & prepPen) {
        if (colour == 0 && ctx->lineWidth == 1) {
            level->pen = blackPen;
            level->penStock = true;
        } else {
            level->pen = CreatePen(PS_SOLID, (mask & prepLineWidth) ? penWidth : 1, colour);
            level->penStock = false;
            if (!level->pen) return 0;
        }
        level->displacedPen = SelectObject(dc, level->pen);
    }
    if (mask & prepNullPen) {
        level->pen = nullPen;
        level->penStock = true;
        level->displacedPen = SelectObject(dc, level->pen);
    }
    if ((mask & prepFont) && slots[gcFontSlot] != nilOop()) {
        oop font = slots[gcFontSlot];
        if (!isObjectRef(font) || font == 0 || hasPtrs(hdr(font)) || objDataSize(hdr(font)) < 4) return 0;
        level->font = reinterpret_cast<HFONT>(static_cast<uintptr_t>(objBody(hdr(font))[0]));
        level->displacedFont = SelectObject(dc, level->font);
        SetTextAlign(dc, TA_BASELINE);
    }
    int32_t rop = rasterOpOf(ctx->lineWidth);
    if (rop >= R2_BLACK && rop <= R2_WHITE && !ctx->tiled) SetROP2(dc, rop);
    return 1;
}

// Selects back what one level's preparation displaced and deletes what it made.
void releaseLevel(HDC dc, DrawLevel* level)
{
    if (level->displacedBrush) SelectObject(dc, level->displacedBrush);
    if (level->brush && !level->brushStock) DeleteObject(level->brush);
    if (level->displacedPen) SelectObject(dc, level->displacedPen);
    if (level->pen && !level->penStock) DeleteObject(level->pen);
    if (level->displacedFont) SelectObject(dc, level->displacedFont);
    *level = DrawLevel{};
}

// Returns the drawable's DC: the cached DCs stay open with their bitmap and palette, other DCs
// are returned; a raster operation is put back to copying.
void releaseDrawableDC(oop gc, DrawContext* ctx)
{
    HDC dc = ctx->dc;
    int32_t rop = rasterOpOf(ctx->lineWidth);
    if (rop >= R2_BLACK && rop <= R2_WHITE) SetROP2(dc, R2_COPYPEN);
    uint32_t* slots = slotsOf(gc, gcSlotCount);
    HandleRecord* record = slots ? drawableRecord(slots[gcDrawableSlot]) : nullptr;
    uint32_t kind = record ? record->drawableKind : 0;
    if (kind == drawableWindow) {
        if (dc != cachedWindowDC) {
            if (ctx->previousPalette) SelectPalette(dc, ctx->previousPalette, FALSE);
            ReleaseDC(ctx->window, dc);
        }
        record->word4 = 0;
    } else if (kind == drawablePixmap || kind == drawableMask) {
        if (ctx->previousPalette) SelectPalette(dc, ctx->previousPalette, FALSE);
        if (dc != cachedMemoryDC) {
            if (ctx->previousBitmap) SelectObject(dc, ctx->previousBitmap);
            DeleteDC(dc);
        }
        record->word4 = 0;
    } else if (kind == drawablePrinter) {
        if (ctx->previousPalette) SelectPalette(dc, ctx->previousPalette, FALSE);
    }
}

// Undoes a preparation that failed after its DC was opened; nothing is composed.
void abandonPreparation(oop gc, DrawContext* ctx)
{
    releaseLevel(ctx->dc, &drawLevels[drawNestingDepth]);
    if (ctx->tiled) {
        HGDIOBJ maskBitmap = SelectObject(ctx->dc, ctx->previousMaskBitmap);
        if (maskBitmap) DeleteObject(maskBitmap);
        DeleteDC(ctx->dc);
        ctx->dc = ctx->realDC;
        ctx->bitmap = ctx->savedBitmap;
        ctx->tiled = 0;
    }
    releaseDrawableDC(gc, ctx);
}

}  // namespace

// The stock objects never need deleting.
void initDrawModel()
{
    whiteBrush = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    blackBrush = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    nullBrush = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    blackPen = static_cast<HPEN>(GetStockObject(BLACK_PEN));
    nullPen = static_cast<HPEN>(GetStockObject(NULL_PEN));
}

// Made on first use: a DC compatible with the screen loads the display driver.
HDC sharedMemoryDC()
{
    if (!sharedMemoryDCHandle) sharedMemoryDCHandle = CreateCompatibleDC(nullptr);
    return sharedMemoryDCHandle;
}

void releaseSharedMemoryDC()
{
    if (sharedMemoryDCHandle) DeleteDC(sharedMemoryDCHandle);
    sharedMemoryDCHandle = nullptr;
}

// Masks take black, white or an explicit colour; palette displays index their palette (a
// printer takes the value as it is); other displays read 16-bit values as x-R5G5B5.
COLORREF pixelValueToColor(int32_t value, int32_t kind)
{
    if (kind == drawKindMask) {
        if (value < 0) return static_cast<COLORREF>(-value);
        return value == 0 ? 0 : 0xFFFFFF;
    }
    if (paletteDisplay) {
        if (value < 0) return static_cast<COLORREF>(-value);
        if (kind == drawKindPrinter) return static_cast<COLORREF>(value);
        return 0x01000000u | (static_cast<uint32_t>(value) & 0xFFFF);
    }
    uint32_t v = static_cast<uint32_t>(value < 0 ? -value : value);
    if (displayDepthClass == 16 && kind != drawKindPrinter) {
        auto widen = [](uint32_t f) { return (f << 3) | (f >> 2); };
        return RGB(widen((v >> 10) & 0x1F), widen((v >> 5) & 0x1F), widen(v & 0x1F));
    }
    return v;
}

int tileExtent(oop object, HBITMAP* bitmap, int32_t* width, int32_t* height)
{
    HandleRecord* record = drawableRecord(object);
    if (!record) return 0;
    uint32_t* slots = objBody(hdr(object));
    if (!isSmallInteger(slots[1]) || !isSmallInteger(slots[2])) return 0;
    int32_t w = smallIntegerValue(slots[1]), h = smallIntegerValue(slots[2]);
    if (w < 0 || h < 0) return 0;
    *bitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(record->handle));
    *width = w;
    *height = h;
    return 1;
}

// Windows and bitmaps keep one DC cached between primitives; a second, nested preparation of
// another window or bitmap gets a DC of its own, so the outer one's DC stays valid.
int gcDrawableDC(oop drawable, DrawContext* ctx)
{
    HandleRecord* record = drawableRecord(drawable);
    if (!record) return 0;
    switch (record->drawableKind) {
        case drawableWindow: {
            HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(record->handle));
            ctx->kind = drawKindWindow;
            ctx->window = window;
            if (window == cachedWindow && cachedWindowDC) {
                ctx->dc = cachedWindowDC;
                return 1;
            }
            if (drawNestingDepth == 0) releaseWindowDC();
            HDC dc = GetDC(window);
            if (!dc) return 0;
            SetBkMode(dc, TRANSPARENT);
            HPALETTE displaced = realizeDisplayPalette(dc, window);
            ctx->dc = dc;
            if (drawNestingDepth == 0) {
                cachedWindow = window;
                cachedWindowDC = dc;
                cachedWindowPalette = displaced;
            } else {
                ctx->previousPalette = displaced;
            }
            return 1;
        }
        case drawablePixmap:
        case drawableMask: {
            HBITMAP bitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(record->handle));
            ctx->kind = record->drawableKind == drawablePixmap ? drawKindPixmap : drawKindMask;
            ctx->bitmap = bitmap;
            HDC dc;
            if (bitmap == cachedBitmap && cachedMemoryDC) {
                dc = cachedMemoryDC;
            } else {
                dc = CreateCompatibleDC(nullptr);
                if (!dc) return 0;
                HGDIOBJ displaced = SelectObject(dc, bitmap);
                if (!displaced) {
                    DeleteDC(dc);
                    return 0;
                }
                if (drawNestingDepth == 0) {
                    deleteMemoryDC();
                    cachedBitmap = bitmap;
                    cachedMemoryDC = dc;
                    cachedMemoryFirstBitmap = displaced;
                } else {
                    ctx->previousBitmap = displaced;
                }
            }
            SetBkMode(dc, TRANSPARENT);
            ctx->dc = dc;
            ctx->previousPalette = realizeDisplayPalette(dc, nullptr);
            return 1;
        }
        case drawablePrinter: {
            ctx->kind = drawKindPrinter;
            if (drawNestingDepth == 0) releaseWindowDC();
            HDC dc = reinterpret_cast<HDC>(static_cast<uintptr_t>(record->word4));
            if (!dc) return 0;
            SetBkMode(dc, TRANSPARENT);
            ctx->dc = dc;
            ctx->previousPalette = realizeDisplayPalette(dc, nullptr);
            return 1;
        }
        default:
            return 0;
    }
}

// Each step checks its slots before touching the DC. A failure once the DC is open undoes what
// was done (objects made, tiled-paint mask, an uncached DC), so nothing leaks; the caller does
// not release. A zero or non-finite scale is refused, as is a third nesting.
int gcPrepareDC(oop gc, DrawContext* ctx, uint32_t mask)
{
    std::memset(ctx, 0, sizeof *ctx);
    uint32_t* slots = slotsOf(gc, gcSlotCount);
    if (!slots || drawNestingDepth >= maxNesting) return 0;
    if (!isSmallInteger(slots[gcLineWidthSlot])) return 0;
    ctx->lineWidth = smallIntegerValue(slots[gcLineWidthSlot]);
    int32_t penWidth = ctx->lineWidth & 0xFFFF;
    if ((mask & prepThinOnly) && penWidth > 1) return 0;
    if (!isSmallInteger(slots[gcPhaseXSlot]) || !isSmallInteger(slots[gcPhaseYSlot])) return 0;
    ctx->phaseX = smallIntegerValue(slots[gcPhaseXSlot]);
    ctx->phaseY = smallIntegerValue(slots[gcPhaseYSlot]);
    if (!scaleValue(slots[gcScaleXSlot], &ctx->scaleX) || !scaleValue(slots[gcScaleYSlot], &ctx->scaleY)) return 0;
    if (!isSmallInteger(slots[gcOriginXSlot]) || !isSmallInteger(slots[gcOriginYSlot])) return 0;
    if (!gcDrawableDC(slots[gcDrawableSlot], ctx) || !ctx->dc) return 0;
    if (!setUpDC(slots, ctx, mask)) {
        abandonPreparation(gc, ctx);
        return 0;
    }
    drawNestingDepth += 1;
    return 1;
}

// Releases in the reverse order of the preparation, composing tiled paint on the way.
void gcReleaseDC(oop gc, DrawContext* ctx, uint32_t)
{
    drawNestingDepth -= 1;
    releaseLevel(ctx->dc, &drawLevels[drawNestingDepth]);
    if (ctx->tiled) composeTiledPaint(ctx);
    releaseDrawableDC(gc, ctx);
}

// Every element is a Point whose moved coordinates fit 16 bits; one spare POINT closes shapes.
oop gcConvertPoints(oop array, oop offset, uint32_t* count, int32_t dx, int32_t dy,
                    int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY)
{
    if (offset) {
        int32_t ox, oy;
        if (!pointValue(offset, &ox, &oy)) return 0;
        dx += ox;
        dy += oy;
    }
    if (!isObjectRef(array) || array == 0 || array == nilOop() || !hasPtrs(hdr(array))) return 0;
    oop arrayClass = sysOop(arrayClassOopX);
    oop cls = classOf(array);
    if (cls != arrayClass && !(primEquivalentClassHook && primEquivalentClassHook(cls, 0) == arrayClass)) return 0;
    uint32_t n = objDataSize(hdr(array)) / 4;
    if (n == 0 || n > 0x0FFFFFFF / 8) return 0;
    ObjectHeader* points = allocObject(sysOop(byteArrayClassOopX), (n + 1) * 8, flagsBytes, 0);
    if (!points) return 0;
    const uint32_t* elements = objBody(hdr(array));
    auto* out = reinterpret_cast<POINT*>(objBody(points));
    *minX = 32767, *minY = 32767, *maxX = -32768, *maxY = -32768;
    for (uint32_t i = 0; i < n; i++) {
        int32_t x, y;
        if (!pointValue(elements[i], &x, &y)) return 0;
        int64_t px = static_cast<int64_t>(x) + dx, py = static_cast<int64_t>(y) + dy;
        if (px < -32768 || px > 32767 || py < -32768 || py > 32767) return 0;
        out[i] = POINT{static_cast<LONG>(px), static_cast<LONG>(py)};
        if (px < *minX) *minX = static_cast<int32_t>(px);
        if (py < *minY) *minY = static_cast<int32_t>(py);
        if (px > *maxX) *maxX = static_cast<int32_t>(px);
        if (py > *maxY) *maxY = static_cast<int32_t>(py);
    }
    *count = n;
    return oopOf(points);
}

// The client rectangle on the screen, less every visible window above it in Z order.
HRGN visibleWindowRegion(HWND window, int coveredPart)
{
    RECT client;
    GetClientRect(window, &client);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    OffsetRect(&client, origin.x, origin.y);
    RECT screen = {0, 0, screenWidth(), screenHeight()};
    RECT visible;
    if (!IntersectRect(&visible, &client, &screen)) SetRectEmpty(&visible);
    HRGN region = CreateRectRgnIndirect(&visible);
    HRGN above = CreateRectRgn(0, 0, 0, 0);
    for (HWND w = GetWindow(window, GW_HWNDPREV); w != nullptr; w = GetWindow(w, GW_HWNDPREV)) {
        if (!IsWindowVisible(w)) continue;
        RECT r;
        GetWindowRect(w, &r);
        SetRectRgn(above, r.left, r.top, r.right, r.bottom);
        CombineRgn(region, region, above, RGN_DIFF);
    }
    if (coveredPart) {
        SetRectRgn(above, client.left, client.top, client.right, client.bottom);
        CombineRgn(region, above, region, RGN_DIFF);
    }
    DeleteObject(above);
    OffsetRgn(region, -origin.x, -origin.y);
    return region;
}

// The window's displaced palette goes back before the DC is returned.
void releaseWindowDC()
{
    if (!cachedWindowDC) return;
    SelectObject(cachedWindowDC, whiteBrush ? whiteBrush : GetStockObject(WHITE_BRUSH));
    if (cachedWindowPalette) SelectPalette(cachedWindowDC, cachedWindowPalette, FALSE);
    ReleaseDC(cachedWindow, cachedWindowDC);
    cachedWindow = nullptr;
    cachedWindowDC = nullptr;
    cachedWindowPalette = nullptr;
}

// The bitmap leaves the DC before it is deleted, so it can be selected elsewhere or deleted.
void deleteMemoryDC()
{
    if (!cachedMemoryDC) return;
    if (cachedMemoryFirstBitmap) SelectObject(cachedMemoryDC, cachedMemoryFirstBitmap);
    DeleteDC(cachedMemoryDC);
    cachedMemoryDC = nullptr;
    cachedBitmap = nullptr;
    cachedMemoryFirstBitmap = nullptr;
}

bool pointValue(oop point, int32_t* x, int32_t* y)
{
    uint32_t* slots = slotsOf(point, 2);
    if (!slots || !isKindOf(point, sysOop(pointClassOopX))) return false;
    if (!isSmallInteger(slots[0]) || !isSmallInteger(slots[1])) return false;
    *x = smallIntegerValue(slots[0]);
    *y = smallIntegerValue(slots[1]);
    return true;
}
