// The drawing primitives: lines, polylines, polygons, rectangles, arcs, wedges, mask painting and area copies.
#include "platpc/ntDraw.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDrawModel.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

constexpr int32_t deviceMin = -32768, deviceMax = 32767;
constexpr int32_t extentLimit = 65535;
constexpr DWORD ropPaintThroughMask = 0xE20746, ropDestAndNotSource = 0x220326;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// True when every value lies in the 16-bit device range.
bool inDeviceRange(std::initializer_list<int64_t> values)
{
    for (int64_t v : values)
        if (v < deviceMin || v > deviceMax) return false;
    return true;
}

// Shrinks the clip box (the bounds of tiled composition) to what was drawn, widened by margin.
void narrowClipBox(DrawContext* ctx, int32_t minX, int32_t minY, int32_t maxX, int32_t maxY, int32_t margin)
{
    RECT& b = ctx->clipBox;
    if (minX - margin > b.left) b.left = minX - margin;
    if (minY - margin > b.top) b.top = minY - margin;
    if (maxX + margin < b.right) b.right = maxX + margin;
    if (maxY + margin < b.bottom) b.bottom = maxY + margin;
}

// The widening of outlined shapes: half the line width and one pixel.
int32_t outlineMargin(const DrawContext* ctx) { return ctx->lineWidth / 2 + 1; }

// An angle argument as a double: SmallInteger, Float or Double; false for anything else or a non-finite value.
bool angleValue(oop x, double* out)
{
    if (isSmallInteger(x)) {
        *out = smallIntegerValue(x);
        return true;
    }
    if (!isObjectRef(x) || x == 0 || x == nilOop() || hasPtrs(hdr(x))) return false;
    oop cls = classOf(x);
    uint32_t size = objDataSize(hdr(x));
    if (cls == sysOop(floatClassOopX) && size == 4) {
        float f;
        std::memcpy(&f, objBody(hdr(x)), 4);
        *out = f;
    } else if (cls == sysOop(doubleClassOopX) && size == 8) {
        std::memcpy(out, objBody(hdr(x)), 8);
    } else {
        return false;
    }
    return std::isfinite(*out);
}

// The covered part of a window source's rectangle, moved to the destination; 0 when nothing is covered.
bool coveredBox(HWND source, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx, int32_t dy, RECT* box)
{
    HRGN covered = visibleWindowRegion(source, 1);
    HRGN area = CreateRectRgn(sx, sy, sx + w, sy + h);
    int kind = CombineRgn(covered, covered, area, RGN_AND);
    DeleteObject(area);
    bool any = false;
    if (kind != NULLREGION && kind != ERROR) {
        OffsetRgn(covered, dx - sx, dy - sy);
        any = GetRgnBox(covered, box) != NULLREGION && !IsRectEmpty(box);
    }
    DeleteObject(covered);
    return any;
}

// The answer of an area copy: an empty Array, or one holding {left, top, width, height}; 0 without room.
oop coveredAnswer(bool any, const RECT& box, const DrawContext* destination)
{
    ObjectHeader* answer = allocObject(sysOop(arrayClassOopX), any ? 4 : 0, flagsPointers, nilOop());
    if (!answer || !any) return answer ? oopOf(answer) : 0;
    ObjectHeader* rect = allocObject(sysOop(arrayClassOopX), 16, flagsPointers, nilOop());
    if (!rect) return 0;
    uint32_t* r = objBody(rect);
    r[0] = makeSmallInteger(box.left - destination->offsetX);
    r[1] = makeSmallInteger(box.top - destination->offsetY);
    r[2] = makeSmallInteger(box.right - box.left);
    r[3] = makeSmallInteger(box.bottom - box.top);
    storeOop(answer, 0, oopOf(rect));
    return oopOf(answer);
}

// The rectangle arguments of the rectangle and arc primitives.
struct Box {
    int32_t x, y, w, h;
};

// Reads origin and extent Points; false when either is not a Point of SmallIntegers.
bool boxValue(oop origin, oop extent, Box* b)
{
    return pointValue(origin, &b->x, &b->y) && pointValue(extent, &b->w, &b->h);
}

// 0 to draw, 1 to answer the receiver without drawing, 2 to fail: the extent checks of outlines and arcs.
int extentVerdict(const Box& b)
{
    if (b.w < 0 || b.h < 0) return 1;
    if (b.w > extentLimit || b.h > extentLimit) return 2;
    return 0;
}

// The angles rounded the way arcs take them: the start half away from zero, the sweep one half more.
bool arcAngles(oop start, oop sweep, int32_t* s, int32_t* e)
{
    double a, b;
    if (!angleValue(start, &a) || !angleValue(sweep, &b)) return false;
    double sv = std::trunc(a + (a >= 0 ? 0.5 : -0.5));
    double ev = std::trunc(b + (b >= 0 ? 0.5 : -0.5) + 0.5);
    if (sv < deviceMin || sv > deviceMax || ev < deviceMin || ev > deviceMax) return false;
    *s = static_cast<int32_t>(sv);
    *e = static_cast<int32_t>(ev);
    return true;
}

// Draws an arc (wedge 0) or a wedge of the box, already moved to device coordinates.
void drawArc(HDC dc, const Box& b, int32_t s, int32_t e, int wedge)
{
    if (e >= 360 || e < -359) {
        if (wedge) {
            Ellipse(dc, b.x, b.y, b.x + b.w, b.y + b.h);
        } else {
            HGDIOBJ displaced = SelectObject(dc, nullBrush);
            Ellipse(dc, b.x, b.y, b.x + b.w, b.y + b.h);
            SelectObject(dc, displaced);
        }
        return;
    }
    int32_t a = -s;
    POINT p1, p2;
    arcEndPoint(b.x, b.y, b.w, b.h, e >= 0 ? a - e : a, &p1);
    arcEndPoint(b.x, b.y, b.w, b.h, e >= 0 ? a : a - e, &p2);
    if (wedge)
        Pie(dc, b.x, b.y, b.x + b.w, b.y + b.h, p1.x, p1.y, p2.x, p2.y);
    else
        Arc(dc, b.x, b.y, b.x + b.w, b.y + b.h, p1.x, p1.y, p2.x, p2.y);
}

extern "C" {

// 949: the window system's name.
static uint32_t primWindowSystemName(oop)
{
    static const char name[] = "MS-Windows";
    oop s = newStringFromC(name, sizeof name - 1);
    return s ? s : fail(0, 0);
}

// 985: a line; with width exactly 1 the end moves one pixel on so that GDI draws it too.
static uint32_t primLine(oop gc, oop from, oop to)
{
    int32_t x1, y1, x2, y2;
    if (!pointValue(from, &x1, &y1) || !pointValue(to, &x2, &y2)) return fail(0, 2);
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskLine)) return fail(0, 2);
    int64_t ax = int64_t{x1} + ctx.offsetX, ay = int64_t{y1} + ctx.offsetY;
    int64_t bx = int64_t{x2} + ctx.offsetX, by = int64_t{y2} + ctx.offsetY;
    if (!inDeviceRange({ax, ay, bx, by})) {
        gcReleaseDC(gc, &ctx, prepMaskLine);
        return fail(0, 2);
    }
    if (ctx.lineWidth == 1) {
        int64_t dx = ax > bx ? ax - bx : bx - ax, dy = ay > by ? ay - by : by - ay;
        if (dy <= dx) bx += ax > bx ? -1 : ax < bx ? 1 : 0;
        if (dy >= dx) by += ay > by ? -1 : ay < by ? 1 : 0;
    }
    POINT points[2] = {{static_cast<LONG>(ax), static_cast<LONG>(ay)}, {static_cast<LONG>(bx), static_cast<LONG>(by)}};
    Polyline(ctx.dc, points, 2);
    narrowClipBox(&ctx, static_cast<int32_t>(ax < bx ? ax : bx), static_cast<int32_t>(ay < by ? ay : by),
                  static_cast<int32_t>(ax > bx ? ax : bx), static_cast<int32_t>(ay > by ? ay : by), outlineMargin(&ctx));
    gcReleaseDC(gc, &ctx, prepMaskLine);
    return gc;
}

// 986 and 987: a polyline or a filled polygon through the points moved by the offset Point.
uint32_t drawPoints(oop gc, oop points, oop offset, int polygon)
{
    uint32_t mask = polygon ? prepMaskPolygon : prepMaskLine;
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, mask)) return fail(0, 2);
    uint32_t n = 0;
    int32_t minX, minY, maxX, maxY;
    oop converted = gcConvertPoints(points, offset, &n, ctx.offsetX, ctx.offsetY, &minX, &minY, &maxX, &maxY);
    if (!converted) {
        gcReleaseDC(gc, &ctx, mask);
        return fail(0, 2);
    }
    auto* p = reinterpret_cast<const POINT*>(objBody(hdr(converted)));
    if (polygon)
        Polygon(ctx.dc, p, static_cast<int>(n));
    else
        Polyline(ctx.dc, p, static_cast<int>(n));
    narrowClipBox(&ctx, minX, minY, maxX, maxY, polygon ? 0 : outlineMargin(&ctx));
    gcReleaseDC(gc, &ctx, mask);
    return gc;
}
static uint32_t primPolyline(oop gc, oop points, oop offset) { return drawPoints(gc, points, offset, 0); }
static uint32_t primPolygon(oop gc, oop points, oop offset) { return drawPoints(gc, points, offset, 1); }

// 988: a filled rectangle in the paint; an empty extent draws nothing.
static uint32_t primFillRectangle(oop gc, oop origin, oop extent)
{
    Box b;
    if (!boxValue(origin, extent, &b)) return fail(0, 2);
    if (b.w < 1 || b.h < 1) return gc;
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskFill)) return fail(0, 2);
    int64_t x = int64_t{b.x} + ctx.offsetX, y = int64_t{b.y} + ctx.offsetY;
    if (!inDeviceRange({x, y})) {
        gcReleaseDC(gc, &ctx, prepMaskFill);
        return fail(0, 2);
    }
    PatBlt(ctx.dc, static_cast<int>(x), static_cast<int>(y), b.w, b.h, PATCOPY);
    narrowClipBox(&ctx, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + b.w),
                  static_cast<int32_t>(y + b.h), 0);
    gcReleaseDC(gc, &ctx, prepMaskFill);
    return gc;
}

// 989: a rectangle outline covering w + 1 by h + 1 pixels.
static uint32_t primRectangleOutline(oop gc, oop origin, oop extent)
{
    Box b;
    if (!boxValue(origin, extent, &b)) return fail(0, 2);
    int verdict = extentVerdict(b);
    if (verdict == 1) return gc;
    if (verdict == 2) return fail(0, 2);
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskLine)) return fail(0, 2);
    int64_t x = int64_t{b.x} + ctx.offsetX, y = int64_t{b.y} + ctx.offsetY;
    if (!inDeviceRange({x, y})) {
        gcReleaseDC(gc, &ctx, prepMaskLine);
        return fail(0, 2);
    }
    LONG l = static_cast<LONG>(x), t = static_cast<LONG>(y), r = l + b.w, bt = t + b.h;
    POINT path[5] = {{l, t}, {r, t}, {r, bt}, {l, bt}, {l, t}};
    if (b.w == 0 && b.h == 0) {
        // GDI draws nothing along a path of one point: the point is drawn as a one-pixel line.
        path[1].x = l + 1;
        Polyline(ctx.dc, path, 2);
    } else {
        Polyline(ctx.dc, path, 5);
    }
    narrowClipBox(&ctx, l, t, r, bt, outlineMargin(&ctx));
    gcReleaseDC(gc, &ctx, prepMaskLine);
    return gc;
}

// 990 and 991: an arc outline or a filled wedge; a sweep of a full turn draws the whole ellipse.
uint32_t drawArcPrimitive(oop gc, oop origin, oop extent, oop start, oop sweep, int wedge)
{
    Box b;
    if (!boxValue(origin, extent, &b)) return fail(0, 4);
    int verdict = extentVerdict(b);
    if (verdict == 1) return gc;
    if (verdict == 2) return fail(0, 4);
    int32_t s, e;
    if (!arcAngles(start, sweep, &s, &e)) return fail(0, 4);
    uint32_t mask = wedge ? prepMaskWedge : prepMaskLine;
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, mask)) return fail(0, 4);
    int64_t x = int64_t{b.x} + ctx.offsetX, y = int64_t{b.y} + ctx.offsetY;
    if (!inDeviceRange({x, y})) {
        gcReleaseDC(gc, &ctx, mask);
        return fail(0, 4);
    }
    b.x = static_cast<int32_t>(x);
    b.y = static_cast<int32_t>(y);
    drawArc(ctx.dc, b, s, e, wedge);
    narrowClipBox(&ctx, b.x, b.y, b.x + b.w, b.y + b.h, wedge ? 0 : outlineMargin(&ctx));
    gcReleaseDC(gc, &ctx, mask);
    return gc;
}
static uint32_t primArc(oop gc, oop origin, oop extent, oop start, oop sweep)
{
    return drawArcPrimitive(gc, origin, extent, start, sweep, 0);
}
static uint32_t primWedge(oop gc, oop origin, oop extent, oop start, oop sweep)
{
    return drawArcPrimitive(gc, origin, extent, start, sweep, 1);
}

// 992: the paint where the mask's bits are 1, the destination kept where they are 0.
static uint32_t primPaintThroughMask(oop gc, oop maskPixmap, oop position)
{
    int32_t px, py, w, h;
    HBITMAP maskBitmap;
    if (!pointValue(position, &px, &py) || !tileExtent(maskPixmap, &maskBitmap, &w, &h) || w > extentLimit ||
        h > extentLimit)
        return fail(0, 2);
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskFill)) return fail(0, 2);
    int64_t x = int64_t{px} + ctx.offsetX, y = int64_t{py} + ctx.offsetY;
    if (!inDeviceRange({x, y})) {
        gcReleaseDC(gc, &ctx, prepMaskFill);
        return fail(0, 2);
    }
    HGDIOBJ displaced;
    HDC source = nullptr;
    source = (maskBitmap == cachedBitmap && cachedMemoryDC) ? cachedMemoryDC : sharedMemoryDC();
    displaced = source == sharedMemoryDC() ? SelectObject(sharedMemoryDC(), maskBitmap) : nullptr;
    SetTextColor(source, RGB(0, 0, 0));
    SetBkColor(source, RGB(255, 255, 255));
    SetTextColor(ctx.dc, RGB(0, 0, 0));
    SetBkColor(ctx.dc, RGB(255, 255, 255));
    BitBlt(ctx.dc, static_cast<int>(x), static_cast<int>(y), w, h, source, 0, 0, ropPaintThroughMask);
    if (displaced) SelectObject(sharedMemoryDC(), displaced);
    narrowClipBox(&ctx, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
                  static_cast<int32_t>(y + h), 0);
    gcReleaseDC(gc, &ctx, prepMaskFill);
    return gc;
}

// 994 and 995: copies an area (995: through a mask) and answers the part of a window source
// that other windows covered, which the destination leaves untouched for the image to repaint.
uint32_t copyArea(oop gc, oop extentOrMask, oop sourceGc, oop sourcePoint, oop destinationPoint, int masked)
{
    int32_t w, h, sx, sy, dx, dy;
    HBITMAP maskBitmap = nullptr;
    if (masked) {
        if (!tileExtent(extentOrMask, &maskBitmap, &w, &h) || w > extentLimit || h > extentLimit) return fail(0, 4);
    } else if (!pointValue(extentOrMask, &w, &h)) {
        return fail(0, 4);
    }
    if (!pointValue(sourcePoint, &sx, &sy) || !pointValue(destinationPoint, &dx, &dy)) return fail(0, 4);
    DrawContext source, destination;
    if (!gcPrepareDC(sourceGc, &source, prepMaskCopy)) return fail(0, 4);
    if (!gcPrepareDC(gc, &destination, prepMaskCopy)) {
        gcReleaseDC(sourceGc, &source, prepMaskCopy);
        return fail(0, 4);
    }
    int64_t x0 = int64_t{sx} + source.offsetX, y0 = int64_t{sy} + source.offsetY;
    int64_t x1 = int64_t{dx} + destination.offsetX, y1 = int64_t{dy} + destination.offsetY;
    if (!inDeviceRange({x0, y0, x1, y1})) {
        gcReleaseDC(gc, &destination, prepMaskCopy);
        gcReleaseDC(sourceGc, &source, prepMaskCopy);
        return fail(0, 4);
    }
    sx = static_cast<int32_t>(x0), sy = static_cast<int32_t>(y0);
    dx = static_cast<int32_t>(x1), dy = static_cast<int32_t>(y1);
    RECT box = {};
    bool covered = false;
    if (source.kind == drawKindWindow) {
        if (!masked) {
            RECT client;
            GetClientRect(source.window, &client);
            if (sx + w > client.right) w = client.right - sx;
            if (sy + h > client.bottom) h = client.bottom - sy;
        }
        bool wanted = !masked || GetWindow(source.window, GW_HWNDFIRST) != source.window;
        if (wanted && w > 0 && h > 0) covered = coveredBox(source.window, sx, sy, w, h, dx, dy, &box);
        if (covered) ExcludeClipRect(destination.dc, box.left, box.top, box.right, box.bottom);
    }
    if (w > 0 && h > 0) {
        if (!masked) {
            BitBlt(destination.dc, dx, dy, w, h, source.dc, sx, sy, SRCCOPY);
        } else {
            HBITMAP a = CreateCompatibleBitmap(source.dc, w, h), b = CreateCompatibleBitmap(source.dc, w, h);
            HDC adc = CreateCompatibleDC(source.dc), bdc = CreateCompatibleDC(source.dc);
            if (a && b && adc && bdc) {
                HGDIOBJ aDisplaced = SelectObject(adc, a), bDisplaced = SelectObject(bdc, b);
                HDC maskDC = (maskBitmap == cachedBitmap && cachedMemoryDC) ? cachedMemoryDC : sharedMemoryDC();
                HGDIOBJ maskDisplaced = maskDC == sharedMemoryDC() ? SelectObject(sharedMemoryDC(), maskBitmap) : nullptr;
                SetTextColor(bdc, RGB(0, 0, 0));
                SetBkColor(bdc, RGB(255, 255, 255));
                BitBlt(bdc, 0, 0, w, h, maskDC, 0, 0, SRCCOPY);
                if (maskDisplaced) SelectObject(sharedMemoryDC(), maskDisplaced);
                BitBlt(adc, 0, 0, w, h, source.dc, sx, sy, SRCCOPY);
                BitBlt(adc, 0, 0, w, h, bdc, 0, 0, SRCAND);
                BitBlt(bdc, 0, 0, w, h, destination.dc, dx, dy, SRCERASE);
                BitBlt(bdc, 0, 0, w, h, adc, 0, 0, SRCPAINT);
                BitBlt(destination.dc, dx, dy, w, h, bdc, 0, 0, SRCCOPY);
                SelectObject(adc, aDisplaced);
                SelectObject(bdc, bDisplaced);
            }
            if (adc) DeleteDC(adc);
            if (bdc) DeleteDC(bdc);
            if (a) DeleteObject(a);
            if (b) DeleteObject(b);
        }
    }
    gcReleaseDC(gc, &destination, prepMaskCopy);
    gcReleaseDC(sourceGc, &source, prepMaskCopy);
    oop answer = coveredAnswer(covered, box, &destination);
    return answer ? answer : fail(1, 4);
}
static uint32_t primCopyArea(oop gc, oop extent, oop sourceGc, oop sourcePoint, oop destinationPoint)
{
    return copyArea(gc, extent, sourceGc, sourcePoint, destinationPoint, 0);
}
static uint32_t primCopyThroughMask(oop gc, oop mask, oop sourceGc, oop sourcePoint, oop destinationPoint)
{
    return copyArea(gc, mask, sourceGc, sourcePoint, destinationPoint, 1);
}

}  // extern "C"

}  // namespace

// The angle counts counter-clockwise from three o'clock; the arithmetic is in floats.
void arcEndPoint(int32_t x, int32_t y, int32_t w, int32_t h, int32_t angle, POINT* point)
{
    const uint32_t degreeBits = 0x3C8EFA2E;
    float degree;
    std::memcpy(&degree, &degreeBits, 4);
    volatile float r = static_cast<float>(360 - angle) * degree;
    volatile float c = static_cast<float>(std::cos(static_cast<double>(r)));
    volatile float s = static_cast<float>(std::sin(static_cast<double>(r)));
    volatile float halfW = static_cast<float>(w) / -2.0f, halfH = static_cast<float>(h) / -2.0f;
    volatile float px = (c + 1.0f) * halfW, py = (s + 1.0f) * halfH;
    point->x = x - static_cast<int32_t>(px);
    point->y = y - static_cast<int32_t>(py);
}

// Primitives 985-992 answer under a second number as well.
void registerGraphicsContextPrimitives()
{
    initDrawModel();
    struct Row {
        uint32_t number, alias;
        const void* function;
        uint32_t argCount;
    };
    const Row rows[] = {
        {949, 0, reinterpret_cast<const void*>(primWindowSystemName), 0},
        {985, 1225, reinterpret_cast<const void*>(primLine), 2},
        {986, 1226, reinterpret_cast<const void*>(primPolyline), 2},
        {987, 1227, reinterpret_cast<const void*>(primPolygon), 2},
        {988, 1228, reinterpret_cast<const void*>(primFillRectangle), 2},
        {989, 1229, reinterpret_cast<const void*>(primRectangleOutline), 2},
        {990, 1230, reinterpret_cast<const void*>(primArc), 4},
        {991, 1231, reinterpret_cast<const void*>(primWedge), 4},
        {992, 1232, reinterpret_cast<const void*>(primPaintThroughMask), 2},
        {994, 0, reinterpret_cast<const void*>(primCopyArea), 4},
        {995, 0, reinterpret_cast<const void*>(primCopyThroughMask), 4},
    };
    for (const Row& r : rows) {
        registerPrimitive(r.number, r.function, r.argCount);
        if (r.alias) registerPrimitive(r.alias, r.function, r.argCount);
    }
}
