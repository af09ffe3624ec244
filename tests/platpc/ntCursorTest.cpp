// Cursors: planes composed from image and mask, cursors made, made current over an engine window, chosen by name and released.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exPrimUtil.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntCursor.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntImage.h"
#include "platpc/ntWindows.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }

// Bit x of a plane row (pixels from the most significant bit of each byte).
bool bitAt(const uint32_t* plane, int32_t words, int x, int y) {
    const auto* row = reinterpret_cast<const uint8_t*>(plane + y * words);
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

class CursorTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        registerCursorPrimitives();
    }
    void TearDown() override {
        currentCursor = nullptr;
        useNamedCursors = 0;
        GraphicsTest::TearDown();
    }
    // A one-bit image of w x h whose pixel (x, y) is on(x, y).
    template <typename On> static oop image(int32_t w, int32_t h, On on, int32_t depth = 1) {
        int32_t words = (depth * w + 31) / 32;
        ObjectHeader* b = allocObject(sysOop(byteArrayClassOopX), static_cast<uint32_t>(4 * words * h), flagsBytes, 0);
        auto* bytes = reinterpret_cast<uint8_t*>(objBody(b));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (on(x, y)) bytes[y * 4 * words + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        oop i = object(imageSlotCount, si(1));
        put(i, imageBitsSlot, oopOf(b));
        put(i, imageWidthSlot, si(w));
        put(i, imageHeightSlot, si(h));
        put(i, imageDepthSlot, si(depth));
        return i;
    }
    // A cursor object: slot 0 a byte object, slot 1 the serial, slot 5 the name.
    static oop cursorObject(oop serial, oop name) {
        oop c = object(6, nilOop());
        put(c, 0, oopOf(allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0)));
        put(c, cursorSerialSlot, serial);
        put(c, cursorNameSlot, name);
        return c;
    }
    // Runs primitive n with the arguments; 0 when it failed (primErr set).
    template <typename... A> uint32_t call(uint32_t n, A... args) {
        stack->primErr = 0;
        using Fn = uint32_t (*)(A...);
        uint32_t a = reinterpret_cast<Fn>(const_cast<void*>(function(n)))(args...);
        return stack->primErr ? 0 : a;
    }
    uint32_t create(oop picture, oop mask, oop hx = si(0), oop hy = si(0)) {
        return call<oop, oop, oop, oop, oop, oop, oop>(904, cursorObject(si(0), nilOop()), picture, mask, hx, hy,
                                                       nilOop(), nilOop());
    }
    uint32_t run0(uint32_t n, oop r) { return call<oop>(n, r); }
};

// A 16 x 16 image in a larger cursor: inside the mask AND 0 and XOR the inverted image, outside
// the mask and beyond the image's extent AND 1 and XOR 0 (transparent).
TEST_F(CursorTest, PlanesAreTransparentOutsideTheMask) {
    oop picture = image(16, 16, [](int x, int) { return x < 8; });
    oop mask = image(16, 16, [](int, int y) { return y < 12; });
    ImageDescriptor p, m;
    ASSERT_EQ(readImageDescriptor(picture, &p), 1);
    ASSERT_EQ(readImageDescriptor(mask, &m), 1);
    int32_t words = (cursorWidth() + 31) / 32;
    std::vector<uint32_t> andPlane(words * cursorHeight()), xorPlane(words * cursorHeight());
    composeCursorPlanes(p.bits, m.bits, p.wordsPerRow, 16, 16, andPlane.data(), xorPlane.data(), words);
    for (int y = 0; y < cursorHeight(); y++)
        for (int x = 0; x < cursorWidth(); x++) {
            bool inMask = x < 16 && y < 12;
            EXPECT_EQ(bitAt(andPlane.data(), words, x, y), !inMask) << x << "," << y;
            EXPECT_EQ(bitAt(xorPlane.data(), words, x, y), inMask && x >= 8) << x << "," << y;
        }
}

// A cursor made current is what an engine window shows over its client area; the named table
// wins only for exact names; releasing the current cursor leaves none.
TEST_F(CursorTest, CurrentCursorIsShownOverAnEngineWindow) {
    uint32_t serial = create(image(16, 16, [](int x, int y) { return (x + y) % 2; }),
                             image(16, 16, [](int, int) { return true; }), si(3), si(4));
    ASSERT_TRUE(isSmallInteger(serial)) << stack->primErr;
    auto* handle = static_cast<HCURSOR>(handleForSerial(static_cast<uint32_t>(smallIntegerValue(serial)), registryTypeCursor));
    ASSERT_NE(handle, nullptr);
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(handle, &info));
    EXPECT_EQ(info.xHotspot, 3u);
    EXPECT_EQ(info.yHotspot, 4u);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (info.hbmColor) DeleteObject(info.hbmColor);

    uint32_t code = 0;
    HWND window = createPlatformWindow(nullptr, 50, 50, 120, 80, 2, 0, 0, 0, 0, &code);
    ASSERT_NE(window, nullptr);
    windows.push_back(window);
    ShowWindow(window, SW_SHOW);
    auto hover = [&] { SendMessageA(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)); };

    oop cursor = cursorObject(serial, newStringFromC("ibeam", 5));
    EXPECT_EQ(run0(707, cursor), cursor);
    SetCursor(nullptr);
    hover();
    EXPECT_EQ(GetCursor(), handle);

    auto named = [&](oop r, oop flag) { return call<oop, oop>(744, r, flag); };
    named(cursor, trueOop());
    EXPECT_EQ(run0(707, cursor), cursor);
    hover();
    EXPECT_EQ(GetCursor(), handle) << "a name differing in case falls back to the registered cursor";
    oop beam = cursorObject(serial, newStringFromC("iBeam", 5));
    run0(707, beam);
    hover();
    EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_IBEAM));
    named(cursor, falseOop());
    run0(707, beam);
    EXPECT_EQ(currentCursor, handle);

    EXPECT_EQ(run0(708, cursor), cursor);
    EXPECT_EQ(currentCursor, nullptr);
    EXPECT_EQ(GetCursor(), nullptr);
    EXPECT_EQ(handleForSerial(static_cast<uint32_t>(smallIntegerValue(serial)), registryTypeCursor), nullptr);
    EXPECT_EQ(run0(708, cursor), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(run0(707, cursorObject(nilOop(), nilOop())), 0u);
}

// Depth 2, unequal mask, an image larger than the cursor and bits shorter than stated fail with code 0.
TEST_F(CursorTest, BadImagesFail) {
    auto full = [](int, int) { return true; };
    EXPECT_EQ(create(image(8, 8, full, 2), image(8, 8, full, 2)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(create(image(8, 8, full), image(8, 9, full)), 0u);
    EXPECT_EQ(create(image(cursorWidth() + 1, 8, full), image(cursorWidth() + 1, 8, full)), 0u);
    oop shortBits = image(16, 16, full);
    put(shortBits, imageHeightSlot, si(17));
    EXPECT_EQ(create(shortBits, shortBits), 0u);
    EXPECT_EQ(create(image(8, 8, full), image(8, 8, full), nilOop()), 0u);
}

}  // namespace
