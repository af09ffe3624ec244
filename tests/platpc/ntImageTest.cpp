// Image objects: descriptors refused for bad shapes, and images of each depth drawn into pixmaps, checked pixel by pixel.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exPrimUtil.h"
#include "platpc/ntDraw.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntImage.h"
#include "platpc/ntWindows.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }

class ImageTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        registerGraphicsContextPrimitives();
        registerPixmapPrimitives();
    }
    // A ByteArray holding the bytes.
    static oop bytes(const std::vector<uint8_t>& b) {
        ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), static_cast<uint32_t>(b.size()), flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        if (!b.empty()) std::memcpy(objBody(h), b.data(), b.size());
        return oopOf(h);
    }
    static oop image(oop bits, int32_t w, int32_t h, int32_t depth) {
        oop i = object(imageSlotCount, si(1));
        put(i, imageBitsSlot, bits);
        put(i, imageWidthSlot, si(w));
        put(i, imageHeightSlot, si(h));
        put(i, imageDepthSlot, si(depth));
        return i;
    }
    static oop context(oop target) {
        oop gc = object(gcSlotCount, si(0));
        put(gc, gcDrawableSlot, target);
        put(gc, gcClipXSlot, nilOop());
        put(gc, gcLineWidthSlot, si(1));
        put(gc, gcFontSlot, nilOop());
        put(gc, gcScaleXSlot, si(1));
        put(gc, gcScaleYSlot, si(1));
        return gc;
    }
    static COLORREF pixelOf(oop d, int x, int y) {
        deleteMemoryDC();
        HBITMAP b = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(objBody(hdr(at(d, 0)))[1]));
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, b);
        COLORREF c = GetPixel(dc, x, y);
        SelectObject(dc, displaced);
        DeleteDC(dc);
        return c;
    }
    // Runs primitive n with the arguments; 0 when it failed (primErr set).
    template <typename... A> uint32_t call(uint32_t n, A... args) {
        stack->primErr = 0;
        using Fn = uint32_t (*)(A...);
        uint32_t a = reinterpret_cast<Fn>(const_cast<void*>(function(n)))(args...);
        return stack->primErr ? 0 : a;
    }
    uint32_t display(oop gc, oop img, int32_t x, int32_t y) { return call<oop, oop, oop>(993, gc, img, point(x, y)); }
};

// Shapes the descriptor refuses: bits shorter than the stated rows, depths no bitmap has, extents
// of 65536 or more, negative sizes, pointer bits, non-SmallInteger slots.
TEST_F(ImageTest, DescriptorRefusesBadShapes) {
    ImageDescriptor d;
    ASSERT_EQ(readImageDescriptor(image(bytes(std::vector<uint8_t>(36)), 10, 3, 8), &d), 1);
    EXPECT_EQ(d.wordsPerRow, 3);
    EXPECT_EQ(d.width, 10);
    EXPECT_EQ(readImageDescriptor(image(bytes(std::vector<uint8_t>(35)), 10, 3, 8), &d), 0);
    EXPECT_EQ(readImageDescriptor(image(bytes(std::vector<uint8_t>(64)), 4, 4, 3), &d), 0);
    EXPECT_EQ(readImageDescriptor(image(bytes(std::vector<uint8_t>(64)), 65536, 1, 1), &d), 0);
    EXPECT_EQ(readImageDescriptor(image(bytes(std::vector<uint8_t>(64)), 4, -1, 1), &d), 0);
    EXPECT_EQ(readImageDescriptor(image(bytes({}), 60000, 60000, 32), &d), 0);
    EXPECT_EQ(readImageDescriptor(image(object(4, si(0)), 1, 1, 1), &d), 0);
    oop odd = image(bytes(std::vector<uint8_t>(4)), 1, 1, 1);
    put(odd, imageDepthSlot, nilOop());
    EXPECT_EQ(readImageDescriptor(odd, &d), 0);
    EXPECT_EQ(readImageDescriptor(object(4, si(1)), &d), 0);
    // 993 fails with code 0 on each of them and on a Point that is not one.
    oop gc = context(pixmap(4, 4));
    EXPECT_EQ(display(gc, image(bytes(std::vector<uint8_t>(35)), 10, 3, 8), 0, 0), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ((call<oop, oop, oop>(993, gc, image(bytes(std::vector<uint8_t>(4)), 1, 1, 1), si(3))), 0u);
}

// 32-bit pixels are 0x00 blue green red; 16-bit ones x-R5G5B5 high byte first. The bits are the
// same after drawing, and the image lands at the Point.
TEST_F(ImageTest, TrueColourDepthsDrawTheirPixels) {
    if (displayDepthClass < 16 || paletteDisplay) GTEST_SKIP() << "needs a true-colour display";
    std::vector<uint8_t> b32 = {0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255};
    oop bits32 = bytes(b32);
    oop target = pixmap(8, 4);
    oop gc = context(target);
    EXPECT_EQ(display(gc, image(bits32, 4, 1, 32), 2, 1), gc);
    EXPECT_EQ(pixelOf(target, 2, 1), RGB(255, 0, 0));
    EXPECT_EQ(pixelOf(target, 3, 1), RGB(0, 255, 0));
    EXPECT_EQ(pixelOf(target, 4, 1), RGB(0, 0, 255));
    EXPECT_EQ(pixelOf(target, 5, 1), RGB(255, 255, 255)) << "the fourth pixel is white";
    EXPECT_EQ(pixelOf(target, 1, 1), RGB(255, 255, 255));
    EXPECT_EQ(std::memcmp(objBody(hdr(bits32)), b32.data(), b32.size()), 0);
    std::vector<uint8_t> b16 = {0x7C, 0x00, 0x00, 0x1F};   // red, blue
    oop bits16 = bytes(b16);
    EXPECT_EQ(display(gc, image(bits16, 2, 1, 16), 0, 3), gc);
    EXPECT_EQ(pixelOf(target, 0, 3), RGB(255, 0, 0));
    EXPECT_EQ(pixelOf(target, 1, 3), RGB(0, 0, 255));
    EXPECT_EQ(std::memcmp(objBody(hdr(bits16)), b16.data(), b16.size()), 0);
}

// 998 colours a one-bit image: 1 bits in the background pixel's colour, 0 bits in the foreground's.
TEST_F(ImageTest, OneBitImageTakesTheTwoColours) {
    if (displayDepthClass < 24 || paletteDisplay) GTEST_SKIP() << "needs a 24- or 32-bit display";
    oop bits = bytes({0xA0, 0, 0, 0});   // 1 0 1 0
    oop target = pixmap(6, 2);
    oop gc = context(target);
    auto coloured = [&](oop g, oop i, oop b, oop f, oop p) { return call<oop, oop, oop, oop, oop>(998, g, i, b, f, p); };
    EXPECT_EQ(coloured(gc, image(bits, 4, 1, 1), si(0x0000FF), si(0xFF0000), point(1, 0)), gc);
    EXPECT_EQ(pixelOf(target, 1, 0), RGB(255, 0, 0));
    EXPECT_EQ(pixelOf(target, 2, 0), RGB(0, 0, 255));
    EXPECT_EQ(pixelOf(target, 3, 0), RGB(255, 0, 0));
    EXPECT_EQ(pixelOf(target, 4, 0), RGB(0, 0, 255));
    EXPECT_EQ(pixelOf(target, 5, 0), RGB(255, 255, 255));
    EXPECT_EQ(coloured(gc, image(bits, 4, 1, 1), nilOop(), si(0), point(0, 0)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
}

}  // namespace
