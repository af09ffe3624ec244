// The drawing model and primitives: pixel values, DC preparation and release, and shapes read back pixel by pixel.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDraw.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }
constexpr COLORREF white = 0xFFFFFF, black = 0, red = 0x0000FF, blue = 0xFF0000;

using Prim0 = uint32_t (*)(oop);
using Prim2 = uint32_t (*)(oop, oop, oop);
using Prim4 = uint32_t (*)(oop, oop, oop, oop, oop);

class DrawTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        registerGraphicsContextPrimitives();
        ASSERT_NE(sharedMemoryDC(), nullptr);
    }
    static oop points(std::initializer_list<POINT> list) {
        oop a = object(static_cast<uint32_t>(list.size()), nilOop());
        uint32_t i = 0;
        for (POINT p : list) put(a, i++, point(p.x, p.y));
        return a;
    }
    // A drawable object around a handle record: {record, width, height}.
    static oop drawable(uint32_t handle, uint32_t kind, int32_t w, int32_t h) {
        oop d = object(3, si(0));
        put(d, 0, newHandleRecord(1, handle, kind == drawableMask ? 2 : kind == drawableWindow ? 0 : 1, kind));
        put(d, 1, si(w));
        put(d, 2, si(h));
        return d;
    }
    // A screen-compatible bitmap filled with the colour, and its pixmap object.
    oop pixmap(int32_t w, int32_t h, COLORREF fill = white) {
        HDC screen = GetDC(nullptr);
        HBITMAP b = CreateCompatibleBitmap(screen, w, h);
        ReleaseDC(nullptr, screen);
        EXPECT_NE(b, nullptr);
        bitmaps.push_back(b);
        fillBitmap(b, w, h, fill);
        return drawable(addressOf(b), drawablePixmap, w, h);
    }
    // A monochrome mask whose bit at (x, y) is 1 where on(x, y).
    template <typename On> oop mask(int32_t w, int32_t h, On on) {
        HBITMAP b = CreateBitmap(w, h, 1, 1, nullptr);
        bitmaps.push_back(b);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, b);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) SetPixel(dc, x, y, on(x, y) ? white : black);
        SelectObject(dc, displaced);
        DeleteDC(dc);
        return drawable(addressOf(b), drawableMask, w, h);
    }
    static HBITMAP bitmapOf(oop d) { return reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(objBody(hdr(at(d, 0)))[1])); }
    static void fillBitmap(HBITMAP b, int32_t w, int32_t h, COLORREF c) {
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, b);
        HBRUSH brush = CreateSolidBrush(c);
        RECT r = {0, 0, w, h};
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        SelectObject(dc, displaced);
        DeleteDC(dc);
    }
    // The colours of a pixmap's pixels, one string row per line: '.' white, '#' black, 'r' red, 'b' blue, '?' other.
    static std::string picture(oop d, int32_t w, int32_t h) {
        deleteMemoryDC();
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, bitmapOf(d));
        std::string s;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                COLORREF c = GetPixel(dc, x, y);
                s += c == white ? '.' : c == black ? '#' : c == red ? 'r' : c == blue ? 'b' : '?';
            }
            s += '\n';
        }
        SelectObject(dc, displaced);
        DeleteDC(dc);
        return s;
    }
    static COLORREF pixelOf(oop d, int x, int y) {
        deleteMemoryDC();
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, bitmapOf(d));
        COLORREF c = GetPixel(dc, x, y);
        SelectObject(dc, displaced);
        DeleteDC(dc);
        return c;
    }
    // A graphics context on the drawable: no clip, width 1, paint black, origin 0, scale 1.
    static oop context(oop target) {
        oop gc = object(gcSlotCount, si(0));
        put(gc, gcDrawableSlot, target);
        put(gc, gcClipXSlot, nilOop());
        put(gc, gcLineWidthSlot, si(1));
        put(gc, gcFontSlot, nilOop());
        put(gc, gcPaintSlot, paintOf(black));
        put(gc, gcScaleXSlot, si(1));
        put(gc, gcScaleYSlot, si(1));
        return gc;
    }
    // The pixel value that draws the colour on this display.
    static oop paintOf(COLORREF c) {
        if (paletteDisplay || displayDepthClass != 16) return si(c == 0 ? 0 : -static_cast<int32_t>(c));
        auto five = [](uint32_t v) { return v >> 3; };
        return si(static_cast<int32_t>(five(GetRValue(c)) << 10 | five(GetGValue(c)) << 5 | five(GetBValue(c))));
    }
    static oop floatObject(float v) {
        ObjectHeader* h = allocObject(sysOop(floatClassOopX), 4, flagsBytes, 0);
        std::memcpy(objBody(h), &v, 4);
        return oopOf(h);
    }
    const void* function(uint32_t n) { return primTableLookup(n)->function; }
    // Runs a primitive; the answer, or 0 after a failure (the failure object in stack->primErr).
    oop run0(uint32_t n, oop r) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim0>(const_cast<void*>(function(n)))(r);
        return stack->primErr ? 0 : a;
    }
    oop run2(uint32_t n, oop r, oop a1, oop a2) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim2>(const_cast<void*>(function(n)))(r, a1, a2);
        return stack->primErr ? 0 : a;
    }
    oop run4(uint32_t n, oop r, oop a1, oop a2, oop a3, oop a4) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim4>(const_cast<void*>(function(n)))(r, a1, a2, a3, a4);
        return stack->primErr ? 0 : a;
    }
    // A shown engine window with its record, and its drawable.
    oop window(int x, int y, int w, int h, HWND* out) {
        HWND hw = CreateWindowExA(0, "ZYLK2", "", WS_POPUP, x, y, w, h, nullptr, nullptr, instanceHandle, nullptr);
        EXPECT_NE(hw, nullptr);
        windows.push_back(hw);
        EXPECT_NE(attachWindowRecord(hw, 0), 0u);
        ShowWindow(hw, SW_SHOWNOACTIVATE);
        UpdateWindow(hw);
        *out = hw;
        return drawable(addressOf(hw), drawableWindow, w, h);
    }
};

// Rows of a picture from row strings.
std::string rows(std::initializer_list<const char*> lines) {
    std::string s;
    for (const char* l : lines) (s += l) += '\n';
    return s;
}

}  // namespace

// Pixel values on masks, palette displays, direct-colour displays and printers.
TEST(PixelValues, ConvertByDrawableAndDisplay) {
    const struct { int palette, depthClass; int32_t value, kind; COLORREF colour; } cases[] = {
        {0, 32, 0, drawKindMask, 0},          {0, 32, 5, drawKindMask, 0xFFFFFF},
        {1, 8, -255, drawKindMask, 255},      {1, 8, 7, drawKindWindow, 0x01000007},
        {1, 8, 0x12345, drawKindPixmap, 0x01002345}, {1, 8, -0x123, drawKindWindow, 0x123},
        {1, 8, 7, drawKindPrinter, 7},        {0, 32, 0x123456, drawKindWindow, 0x123456},
        {0, 24, -5, drawKindPixmap, 5},       {0, 16, 0x7C00, drawKindWindow, 0x0000FF},
        {0, 16, 0x7FFF, drawKindPixmap, 0xFFFFFF}, {0, 16, 0x001F, drawKindWindow, 0xFF0000},
        {0, 16, -0x03E0, drawKindWindow, 0x00FF00}, {0, 16, 0x4210, drawKindWindow, 0x848484},
        {0, 16, 0x7C00, drawKindPrinter, 0x7C00},
    };
    for (const auto& c : cases) {
        paletteDisplay = c.palette;
        displayDepthClass = c.depthClass;
        EXPECT_EQ(pixelValueToColor(c.value, c.kind), c.colour) << c.value << " kind " << c.kind;
    }
}

// Preparing a pixmap context: kind, cached DC, nesting, offsets from origin and scale, and refusals
// of bad slots before any DC is touched.
TEST_F(DrawTest, PreparationChecksSlotsAndCachesTheMemoryDC) {
    oop target = pixmap(8, 8);
    oop gc = context(target);
    put(gc, gcOriginXSlot, si(11));
    put(gc, gcOriginYSlot, si(-7));
    put(gc, gcScaleXSlot, si(2));
    put(gc, gcScaleYSlot, floatObject(0.5f));
    DrawContext ctx;
    ASSERT_EQ(gcPrepareDC(gc, &ctx, prepMaskLine), 1);
    EXPECT_EQ(ctx.kind, drawKindPixmap);
    EXPECT_EQ(ctx.bitmap, bitmapOf(target));
    EXPECT_EQ(ctx.dc, cachedMemoryDC);
    EXPECT_EQ(cachedBitmap, bitmapOf(target));
    EXPECT_EQ(ctx.offsetX, 5);
    EXPECT_EQ(ctx.offsetY, -14);
    EXPECT_EQ(drawNestingDepth, 1);
    gcReleaseDC(gc, &ctx, prepMaskLine);
    EXPECT_EQ(drawNestingDepth, 0);
    EXPECT_EQ(cachedBitmap, bitmapOf(target));

    float nan;
    const uint32_t nanBits = 0x7FC00000;
    std::memcpy(&nan, &nanBits, 4);
    const struct { uint32_t slot; oop value; uint32_t mask; } refusals[] = {
        {gcLineWidthSlot, si(2), prepMaskLine}, {gcLineWidthSlot, nilOop(), prepMaskFill},
        {gcScaleXSlot, floatObject(nan), prepMaskFill}, {gcScaleYSlot, si(0), prepMaskFill},
        {gcScaleXSlot, nilOop(), prepMaskFill}, {gcPhaseXSlot, nilOop(), prepMaskFill},
        {gcOriginXSlot, nilOop(), prepMaskFill}, {gcDrawableSlot, si(3), prepMaskFill},
        {gcDrawableSlot, object(3, si(0)), prepMaskFill}, {gcFontSlot, object(1, si(0)), prepMaskText},
        {gcPaintSlot, object(3, si(0)), prepMaskFill},
    };
    for (const auto& r : refusals) {
        oop bad = context(target);
        put(bad, r.slot, r.value);
        EXPECT_EQ(gcPrepareDC(bad, &ctx, r.mask), 0) << r.slot;
        drawNestingDepth = 0;
    }
    // A clip rectangle needs SmallIntegers in all four slots.
    oop clipped = context(target);
    put(clipped, gcClipXSlot, si(0));
    put(clipped, gcClipHeightSlot, nilOop());
    EXPECT_EQ(gcPrepareDC(clipped, &ctx, prepMaskFill), 0);
    // Width 2 is fine where thin lines are not required.
    put(gc, gcLineWidthSlot, si(2));
    ASSERT_EQ(gcPrepareDC(gc, &ctx, prepMaskFill), 1);
    gcReleaseDC(gc, &ctx, prepMaskFill);
}

// A tile phase is reduced into the tile: -3 on a tile 8 wide is 5, 19 is 3.
TEST_F(DrawTest, TilePhaseIsReducedIntoTheTile) {
    oop target = pixmap(4, 4);
    oop gc = context(target);
    put(gc, gcPaintSlot, pixmap(8, 6, red));
    put(gc, gcPhaseXSlot, si(-3));
    put(gc, gcPhaseYSlot, si(19));
    DrawContext ctx;
    ASSERT_EQ(gcPrepareDC(gc, &ctx, prepMaskFill), 1);
    EXPECT_EQ(ctx.tiled, 1);
    EXPECT_EQ(ctx.kind, drawKindMask);
    EXPECT_EQ(ctx.phaseX, 5);
    EXPECT_EQ(ctx.phaseY, 1);
    gcReleaseDC(gc, &ctx, prepMaskFill);
    EXPECT_EQ(ctx.tiled, 0);
    EXPECT_EQ(drawNestingDepth, 0);
}

// Two windows open at once (a copy between them): the outer window's cached DC stays valid
// while the inner one draws through a DC of its own, which its release returns.
TEST_F(DrawTest, NestedWindowsKeepTheOuterDC) {
    HWND a, b;
    oop ga = context(window(10, 10, 40, 30, &a)), gb = context(window(60, 10, 40, 30, &b));
    DrawContext outer, inner;
    ASSERT_EQ(gcPrepareDC(ga, &outer, 0), 1);
    EXPECT_EQ(outer.kind, drawKindWindow);
    EXPECT_EQ(outer.dc, cachedWindowDC);
    EXPECT_EQ(cachedWindow, a);
    ASSERT_EQ(gcPrepareDC(gb, &inner, 0), 1);
    EXPECT_NE(inner.dc, outer.dc);
    EXPECT_EQ(cachedWindow, a);
    DrawContext third;
    EXPECT_EQ(gcPrepareDC(ga, &third, 0), 0);
    gcReleaseDC(gb, &inner, 0);
    EXPECT_EQ(cachedWindowDC, outer.dc);
    EXPECT_NE(GetClipBox(outer.dc, &outer.clipBox), ERROR);
    gcReleaseDC(ga, &outer, 0);
    EXPECT_EQ(drawNestingDepth, 0);
    releaseWindowDC();
    EXPECT_EQ(cachedWindowDC, nullptr);
}

// Lines: width 1 lights both ends; width 2 fails before drawing; an end out of the 16-bit range fails.
TEST_F(DrawTest, LinesIncludeTheirLastPixel) {
    oop target = pixmap(12, 3);
    oop gc = context(target);
    EXPECT_EQ(run2(985, gc, point(0, 1), point(10, 1)), gc);
    EXPECT_EQ(picture(target, 12, 3), rows({"............", "###########.", "............"}));
    oop thick = context(target);
    put(thick, gcLineWidthSlot, si(2));
    put(thick, gcPaintSlot, paintOf(red));
    EXPECT_EQ(run2(1225, thick, point(0, 0), point(10, 0)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    put(gc, gcPaintSlot, paintOf(red));
    EXPECT_EQ(run2(985, gc, point(0, 0), point(40000, 0)), 0u);
    EXPECT_EQ(run2(985, gc, point(0, 0), nilOop()), 0u);
    put(gc, gcOriginXSlot, si(2));
    EXPECT_EQ(run2(985, gc, point(9, 2), point(6, 2)), gc);
    EXPECT_EQ(run2(985, gc, point(0, 0), point(2, 2)), gc);
    EXPECT_EQ(picture(target, 12, 3), rows({"..r.........", "###r#######.", "....r...rrrr"}));
}

// Filled rectangles and outlines: an outline of extent w by h covers w + 1 by h + 1 pixels,
// extent 0 is one point, a negative extent draws nothing, an empty fill draws nothing.
TEST_F(DrawTest, RectanglesFilledAndOutlined) {
    oop target = pixmap(10, 6);
    oop gc = context(target);
    put(gc, gcPaintSlot, paintOf(blue));
    EXPECT_EQ(run2(988, gc, point(1, 1), point(3, 2)), gc);
    EXPECT_EQ(run2(1228, gc, point(0, 0), point(0, 5)), gc);
    put(gc, gcPaintSlot, paintOf(red));
    EXPECT_EQ(run2(989, gc, point(5, 1), point(4, 3)), gc);
    EXPECT_EQ(run2(1229, gc, point(0, 5), point(0, 0)), gc);
    EXPECT_EQ(run2(989, gc, point(2, 4), point(-1, 5)), gc);
    EXPECT_EQ(run2(989, gc, point(2, 4), point(70000, 5)), 0u);
    EXPECT_EQ(picture(target, 10, 6), rows({"..........", ".bbb.rrrrr", ".bbb.r...r", ".....r...r", ".....rrrrr", "r........."}));
}

// Polylines and polygons through Points moved by the offset; a point out of range fails and draws nothing.
TEST_F(DrawTest, PolylinesAndPolygons) {
    oop target = pixmap(8, 8);
    oop gc = context(target);
    EXPECT_EQ(run2(986, gc, points({{0, 0}, {3, 0}, {3, 3}}), point(1, 1)), gc);
    put(gc, gcPaintSlot, paintOf(blue));
    EXPECT_EQ(run2(987, gc, points({{4, 4}, {8, 4}, {8, 8}, {4, 8}}), point(0, 0)), gc);
    std::string before = picture(target, 8, 8);
    EXPECT_EQ(before, rows({"........", ".####...", "....#...", "....#...", "....bbbb", "....bbbb", "....bbbb", "....bbbb"}));
    EXPECT_EQ(run2(986, gc, points({{0, 0}, {40000, 0}}), point(0, 0)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(run2(1227, gc, points({{0, 0}, {7, 7}}), si(1)), 0u);
    EXPECT_EQ(run2(987, gc, object(0, nilOop()), point(0, 0)), 0u);
    EXPECT_EQ(run2(987, gc, points({{0, 0}}), point(40000, 0)), 0u);
    EXPECT_EQ(picture(target, 8, 8), before);
    EXPECT_EQ(drawNestingDepth, 0);
}

// Arc end points run counter-clockwise from three o'clock on the box's ellipse.
TEST(ArcEndPoints, FollowTheEllipse) {
    const struct { int32_t angle, x, y; } cases[] = {{0, 110, 60}, {90, 60, 20}, {180, 10, 60}, {270, 60, 100}, {-90, 60, 100}};
    for (const auto& c : cases) {
        POINT p;
        arcEndPoint(10, 20, 100, 80, c.angle, &p);
        EXPECT_NEAR(p.x, c.x, 1) << c.angle;
        EXPECT_NEAR(p.y, c.y, 1) << c.angle;
    }
}

// Arcs and wedges: angles run clockwise on the screen from three o'clock, so a wedge from 0
// sweeping 90 fills the lower right quarter; a full turn (359.0 rounds to 360) is the whole
// ellipse, 358.9 stops short; an angle that is no number fails.
TEST_F(DrawTest, ArcsAndWedges) {
    oop target = pixmap(21, 21);
    oop gc = context(target);
    put(gc, gcPaintSlot, paintOf(blue));
    EXPECT_EQ(run4(991, gc, point(0, 0), point(21, 21), si(0), si(90)), gc);
    EXPECT_EQ(pixelOf(target, 15, 15), blue);
    EXPECT_EQ(pixelOf(target, 5, 5), white);
    EXPECT_EQ(pixelOf(target, 5, 15), white);
    EXPECT_EQ(pixelOf(target, 15, 5), white);
    EXPECT_EQ(run4(1231, gc, point(0, 0), point(21, 21), si(0), floatObject(359.0f)), gc);
    EXPECT_EQ(pixelOf(target, 5, 15), blue);
    EXPECT_EQ(pixelOf(target, 0, 0), white);

    oop ring = pixmap(201, 201);
    oop line = context(ring);
    put(line, gcPaintSlot, paintOf(red));
    EXPECT_EQ(run4(990, line, point(0, 0), point(201, 201), si(0), floatObject(358.9f)), line);
    std::string partial = picture(ring, 201, 201);
    EXPECT_EQ(run4(1230, line, point(0, 0), point(201, 201), si(0), si(-360)), line);
    std::string full = picture(ring, 201, 201);
    EXPECT_NE(partial, full);
    EXPECT_EQ(pixelOf(ring, 100, 100), white);
    EXPECT_EQ(pixelOf(ring, 0, 100), red);
    EXPECT_EQ(run4(990, line, point(0, 0), point(21, 21), nilOop(), si(90)), 0u);
    EXPECT_EQ(run4(990, line, point(0, 0), point(-1, 21), nilOop(), si(90)), line);
    EXPECT_EQ(picture(ring, 201, 201), full);
}

// Painting through a mask writes the paint where the mask is 1 and keeps the rest.
TEST_F(DrawTest, PaintThroughMask) {
    oop target = pixmap(6, 2, blue);
    oop gc = context(target);
    put(gc, gcPaintSlot, paintOf(red));
    oop m = mask(4, 2, [](int x, int y) { return (x + y) % 2 == 0; });
    EXPECT_EQ(run2(992, gc, m, point(1, 0)), gc);
    EXPECT_EQ(picture(target, 6, 2), rows({"brbrbb", "bbrbrb"}));
    EXPECT_EQ(run2(1232, gc, si(0), point(1, 0)), 0u);
}

// Tiled paint: a fill with a two-colour tile repeats it from the phase.
TEST_F(DrawTest, TiledFillRepeatsTheTile) {
    oop target = pixmap(7, 2);
    oop tile = pixmap(2, 1, red);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ displaced = SelectObject(dc, bitmapOf(tile));
    SetPixel(dc, 1, 0, blue);
    SelectObject(dc, displaced);
    DeleteDC(dc);
    oop gc = context(target);
    put(gc, gcPaintSlot, tile);
    EXPECT_EQ(run2(988, gc, point(1, 0), point(5, 1)), gc);
    put(gc, gcPhaseXSlot, si(-1));
    EXPECT_EQ(run2(988, gc, point(1, 1), point(5, 1)), gc);
    EXPECT_EQ(picture(target, 7, 2), rows({".brbrb.", ".rbrbr."}));
}

// Copies between pixmaps answer no covered rectangles; a copy through a mask keeps the
// destination where the mask is 0.
TEST_F(DrawTest, CopiesBetweenPixmaps) {
    oop source = pixmap(4, 2, red), target = pixmap(6, 2, blue);
    oop from = context(source), to = context(target);
    oop answer = run4(994, to, point(2, 1), from, point(1, 0), point(3, 1));
    ASSERT_NE(answer, 0u);
    EXPECT_EQ(objDataSize(hdr(answer)), 0u);
    EXPECT_EQ(picture(target, 6, 2), rows({"bbbbbb", "bbbrrb"}));
    oop m = mask(3, 2, [](int x, int) { return x != 1; });
    answer = run4(995, to, m, from, point(0, 0), point(0, 0));
    ASSERT_NE(answer, 0u);
    EXPECT_EQ(objDataSize(hdr(answer)), 0u);
    EXPECT_EQ(picture(target, 6, 2), rows({"rbrbbb", "rbrrrb"}));
    EXPECT_EQ(run4(994, to, point(2, 1), si(0), point(1, 0), point(3, 1)), 0u);
    EXPECT_EQ(drawNestingDepth, 0);
}

// A window source whose lower half another window covers: the answer names that half in
// destination coordinates and the destination keeps its pixels there.
TEST_F(DrawTest, CopyFromAPartlyCoveredWindow) {
    HWND sw, cover;
    // Placed in a corner where no other test's windows go (tests run in parallel on one desktop),
    // away from the middle, where an engine's herald shows.
    oop source = window(960, 700, 40, 40, &sw);
    oop sgc = context(source);
    put(sgc, gcPaintSlot, paintOf(red));
    ASSERT_EQ(run2(988, sgc, point(0, 0), point(40, 40)), sgc);
    window(960, 720, 40, 40, &cover);
    SetWindowPos(cover, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    oop target = pixmap(40, 40, blue);
    oop tgc = context(target);
    oop answer = run4(994, tgc, point(40, 40), sgc, point(0, 0), point(0, 0));
    ASSERT_NE(answer, 0u);
    ASSERT_EQ(objDataSize(hdr(answer)), 4u);
    oop rect = at(answer, 0);
    EXPECT_EQ(at(rect, 0), si(0));
    EXPECT_EQ(at(rect, 1), si(20));
    EXPECT_EQ(at(rect, 2), si(40));
    EXPECT_EQ(at(rect, 3), si(20));
    EXPECT_EQ(pixelOf(target, 5, 5), red);
    EXPECT_EQ(pixelOf(target, 5, 30), blue);
}

// Drawing into a minimized window does not fail.
TEST_F(DrawTest, MinimizedWindowDrawsNothingAndSucceeds) {
    HWND w;
    oop gc = context(window(50, 50, 40, 40, &w));
    ShowWindow(w, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(w));
    EXPECT_EQ(run2(988, gc, point(0, 0), point(10, 10)), gc);
    EXPECT_EQ(drawNestingDepth, 0);
}

// 949 names the window system.
TEST_F(DrawTest, WindowSystemName) {
    oop name = run0(949, nilOop());
    ASSERT_NE(name, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(objBody(hdr(name))), objDataSize(hdr(name))), "MS-Windows");
}

// A raster operation in bits 20-23 of the line-width slot applies to the primitive's drawing
// only: the cached DC copies again afterwards.
TEST_F(DrawTest, RasterOperationAppliesToOnePrimitive) {
    oop target = pixmap(6, 2);
    oop inverting = context(target);
    put(inverting, gcLineWidthSlot, si(1 | R2_NOT << 20));
    EXPECT_EQ(run2(985, inverting, point(0, 0), point(4, 0)), inverting);
    EXPECT_EQ(run2(985, inverting, point(2, 0), point(6, 0)), inverting);
    oop plain = context(target);
    put(plain, gcPaintSlot, paintOf(red));
    EXPECT_EQ(run2(985, plain, point(0, 1), point(2, 1)), plain);
    EXPECT_EQ(picture(target, 6, 2), rows({"##..##", "rrr..."}));
}

// A preparation that fails after its DC was opened gives everything back: a nested pixmap's
// own DC is deleted (its bitmap can be selected elsewhere), the outer preparation is intact,
// and the tiled-paint mask of a failed text preparation is gone.
TEST_F(DrawTest, FailedPreparationLeavesNothingOpen) {
    oop outer = pixmap(4, 4), inner = pixmap(4, 4);
    oop og = context(outer), ig = context(inner);
    put(ig, gcFontSlot, object(1, si(0)));
    put(ig, gcPaintSlot, pixmap(2, 2, red));
    DrawContext octx, ictx;
    ASSERT_EQ(gcPrepareDC(og, &octx, prepMaskFill), 1);
    EXPECT_EQ(gcPrepareDC(ig, &ictx, prepMaskText), 0);
    EXPECT_EQ(drawNestingDepth, 1);
    EXPECT_EQ(cachedBitmap, bitmapOf(outer));
    HDC probe = CreateCompatibleDC(nullptr);
    HGDIOBJ displaced = SelectObject(probe, bitmapOf(inner));
    EXPECT_NE(displaced, nullptr);
    EXPECT_EQ(GetPixel(probe, 1, 1), white);
    SelectObject(probe, displaced);
    DeleteDC(probe);
    PatBlt(octx.dc, 0, 0, 2, 2, PATCOPY);
    gcReleaseDC(og, &octx, prepMaskFill);
    EXPECT_EQ(picture(outer, 4, 4), rows({"##..", "##..", "....", "...."}));
}

// Tiled paint on lines and outlines: the tile shows through what the pen drew, nothing else changes.
TEST_F(DrawTest, TiledLinesShowTheTile) {
    oop target = pixmap(7, 4);
    oop tile = pixmap(2, 1, red);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ displaced = SelectObject(dc, bitmapOf(tile));
    SetPixel(dc, 1, 0, blue);
    SelectObject(dc, displaced);
    DeleteDC(dc);
    oop gc = context(target);
    put(gc, gcPaintSlot, tile);
    EXPECT_EQ(run2(985, gc, point(0, 0), point(5, 0)), gc);
    EXPECT_EQ(run2(989, gc, point(1, 1), point(3, 2)), gc);
    EXPECT_EQ(picture(target, 7, 4), rows({"rbrbrb.", ".brbr..", ".b..r..", ".brbr.."}));
}
