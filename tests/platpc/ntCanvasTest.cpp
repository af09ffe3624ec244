// The window and canvas primitives in process: window geometry and styles by kind, titles, limits, system colours and releases.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDraw.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }

using Prim0 = uint32_t (*)(oop);
using Prim1 = uint32_t (*)(oop, oop);
using Prim2 = uint32_t (*)(oop, oop, oop);
using Prim3 = uint32_t (*)(oop, oop, oop, oop);
using Prim4 = uint32_t (*)(oop, oop, oop, oop, oop);
using Prim6 = uint32_t (*)(oop, oop, oop, oop, oop, oop, oop);

class CanvasTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        registerGraphicsContextPrimitives();
        registerCanvasPrimitives();
    }
    // Each runner answers the primitive's answer, or 0 after a failure.
    oop run0(uint32_t n, oop r) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim0>(const_cast<void*>(function(n)))(r);
        return stack->primErr ? 0 : a;
    }
    oop run1(uint32_t n, oop r, oop a1) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim1>(const_cast<void*>(function(n)))(r, a1);
        return stack->primErr ? 0 : a;
    }
    oop run2(uint32_t n, oop r, oop a1, oop a2) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim2>(const_cast<void*>(function(n)))(r, a1, a2);
        return stack->primErr ? 0 : a;
    }
    oop run3(uint32_t n, oop r, oop a1, oop a2, oop a3) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim3>(const_cast<void*>(function(n)))(r, a1, a2, a3);
        return stack->primErr ? 0 : a;
    }
    oop run4(uint32_t n, oop r, oop a1, oop a2, oop a3, oop a4) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim4>(const_cast<void*>(function(n)))(r, a1, a2, a3, a4);
        return stack->primErr ? 0 : a;
    }
    oop run6(uint32_t n, oop r, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6) {
        stack->primErr = 0;
        oop a = reinterpret_cast<Prim6>(const_cast<void*>(function(n)))(r, a1, a2, a3, a4, a5, a6);
        return stack->primErr ? 0 : a;
    }
    // A new window through the creation routine; 0 when it failed.
    HWND make(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t flags, int32_t minW = 0, int32_t minH = 0,
              int32_t maxW = 0, int32_t maxH = 0) {
        uint32_t code = 99;
        HWND window = createPlatformWindow(nullptr, x, y, w, h, flags, minW, minH, maxW, maxH, &code);
        if (window) windows.push_back(window);
        return window;
    }
    // A window receiver: {handle record, width, height}.
    static oop receiverOf(HWND window) {
        ObjectHeader* h = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, si(0));
        objBody(h)[0] = newHandleRecord(windowRecordOf(window)->serial, addressOf(window), 0, drawableWindow);
        return oopOf(h);
    }
    static oop byteString(const char* text) { return newStringFromC(text, static_cast<uint32_t>(strlen(text))); }
};

// Client rectangles, placement, class and styles by kind and flags.
TEST_F(CanvasTest, GeometryAndStylesByKind) {
    struct Case {
        uint32_t flags;
        int32_t x;
        int32_t clientHeight;     // for a request of 200 x 100
        const char* className;
        DWORD exStyleBits;
    };
    const Case cases[] = {
        {1, 100, 108, "ZYLK2", WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW},
        {3, 100, 108, "ZYLK2", WS_EX_DLGMODALFRAME},
        {2, 100, 100, "ZYLK2", WS_EX_APPWINDOW},
        {0, 100, 100, "ZYLK3", WS_EX_TOOLWINDOW},
        {5, 100, 100, "ZYLK2", WS_EX_TOPMOST | WS_EX_TOOLWINDOW},
        {2 | (1u << 18), 100, 100, "ZYLK2", WS_EX_TOPMOST},
    };
    for (const Case& c : cases) {
        HWND w = make(c.x, 80, 200, 100, c.flags);
        ASSERT_NE(w, nullptr) << c.flags;
        RECT client;
        GetClientRect(w, &client);
        EXPECT_EQ(client.right, 200) << c.flags;
        EXPECT_EQ(client.bottom, c.clientHeight) << c.flags;
        char name[16] = {};
        GetClassNameA(w, name, sizeof name);
        EXPECT_STREQ(name, c.className) << c.flags;
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(w, GWL_EXSTYLE)) & c.exStyleBits, c.exStyleBits) << c.flags;
        EXPECT_FALSE(IsWindowVisible(w)) << c.flags;
        EXPECT_FALSE(IsWindowEnabled(w)) << c.flags;
        EXPECT_EQ(windowRecordOf(w)->creationFlags, c.flags);
        EXPECT_EQ(serialForHandle(w, registryTypeWindow), windowRecordOf(w)->serial);
    }
}

// Off-screen requests are moved onto the screen without being shrunk; bit 17 starts collapsed.
TEST_F(CanvasTest, PlacementAndCollapsedStart) {
    HWND left = make(-50, 80, 200, 100, 2);
    HWND right = make(screenWidth(), 80, 200, 100, 2 | (1u << 17));
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    RECT a, b;
    GetWindowRect(left, &a);
    GetWindowRect(right, &b);
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(b.left, screenWidth() - 20);
    EXPECT_EQ(b.right - b.left, a.right - a.left);
    EXPECT_EQ(GetWindowLongA(left, windowLongCollapsed), 0);
    EXPECT_EQ(GetWindowLongA(right, windowLongCollapsed), 1);
}

// Creation limits become outer sizes; 907 stores given client pairs only and refuses half pairs.
TEST_F(CanvasTest, SizeLimits) {
    HWND w = make(100, 80, 200, 100, 2, 50, 40, 0, 0);
    ASSERT_NE(w, nullptr);
    WindowRecord* record = windowRecordOf(w);
    RECT frame = {0, 0, 50, 40};
    AdjustWindowRectEx(&frame, GetWindowLongA(w, GWL_STYLE), FALSE, GetWindowLongA(w, GWL_EXSTYLE));
    EXPECT_EQ(record->minTrackWidth, static_cast<uint32_t>(frame.right - frame.left));
    EXPECT_EQ(record->minTrackHeight, static_cast<uint32_t>(frame.bottom - frame.top));
    EXPECT_EQ(record->maxTrackWidth, 0u);
    oop r = receiverOf(w);
    uint32_t minWidth = record->minTrackWidth;
    EXPECT_EQ(run4(907, r, nilOop(), nilOop(), si(400), si(300)), r);
    EXPECT_EQ(record->minTrackWidth, minWidth);
    EXPECT_EQ(record->maxTrackWidth, 400u);
    EXPECT_EQ(record->maxTrackHeight, 300u);
    EXPECT_EQ(run4(907, r, si(10), nilOop(), si(1), si(2)), 0u);
    EXPECT_EQ(record->maxTrackWidth, 400u);
}

// The title reaches the window; closing unregisters it, frees its record and destroys it.
TEST_F(CanvasTest, TitleAndClose) {
    HWND w = make(100, 80, 200, 100, 2);
    ASSERT_NE(w, nullptr);
    oop r = receiverOf(w);
    EXPECT_EQ(run2(952, r, byteString("Workspace"), byteString("")), r);
    char title[32] = {};
    GetWindowTextA(w, title, sizeof title);
    EXPECT_STREQ(title, "Workspace");
    EXPECT_EQ(run0(940, r), r);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(serialForHandle(w, registryTypeWindow), 0u);
    EXPECT_EQ(run0(940, r), 0u);
    EXPECT_EQ(verifyHandleRegistry(), nullptr);
}

// Every system colour entry: GetSysColor indices negated (or packed on 16-bit displays), -1 nil, -2 zero.
TEST_F(CanvasTest, SystemColors) {
    for (int32_t row = 0; row < systemColorRows; row++) {
        EXPECT_EQ(run3(1120, 0, si(11), si(row), si(4)), nilOop()) << row;
        for (int32_t column = 0; column < systemColorColumns; column++) {
            int32_t e = systemColorTable[row][column];
            oop got = run3(1120, 0, si(column), si(row), si(4));
            if (e == -1) continue;
            if (e == -2) {
                EXPECT_EQ(got, si(0));
            } else if (e < 0) {
                EXPECT_EQ(got, si(e));
            } else if (displayDepthClass != 16) {
                EXPECT_EQ(got, si(-static_cast<int32_t>(GetSysColor(e)))) << row << " " << column;
            }
        }
    }
    EXPECT_EQ(run3(1120, 0, si(0), si(6), si(4)), si(0));
    EXPECT_EQ(run3(1120, 0, si(0), si(11), si(4)), 0u);
}

// A new pixmap is registered; releasing unregisters its bitmap, and a second release is refused.
TEST_F(CanvasTest, PixmapRelease) {
    ObjectHeader* extentPoint = instantiateClass(sysOop(pointClassOopX));
    objBody(extentPoint)[0] = si(8);
    objBody(extentPoint)[1] = si(6);
    oop record = run1(900, 0, oopOf(extentPoint));
    ASSERT_NE(record, 0u);
    ObjectHeader* pixmap = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, si(0));
    objBody(pixmap)[0] = record;
    objBody(pixmap)[1] = si(8);
    objBody(pixmap)[2] = si(6);
    auto bitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(objBody(hdr(record))[1]));
    EXPECT_NE(serialForHandle(bitmap, registryTypeBitmap), 0u);
    EXPECT_EQ(objBody(hdr(record))[3], drawablePixmap);
    EXPECT_EQ(run0(971, oopOf(pixmap)), oopOf(pixmap));
    EXPECT_EQ(serialForHandle(bitmap, registryTypeBitmap), 0u);
    EXPECT_EQ(run0(971, oopOf(pixmap)), 0u);
}

// Pixels read back top row first: 16-bit words high byte first, 32-bit pixels as 0, blue, green, red;
// areas outside the bitmap or too big for the destination are refused.
TEST_F(CanvasTest, ReadPixmapArea) {
    struct Case {
        WORD bits;
        uint32_t topLeft;     // the DIB's first pixel of the top row
        uint8_t expected[4];
        uint32_t bytes;
    };
    const Case cases[] = {
        {16, 0x7C00, {0x7C, 0x00}, 2},
        {32, 0x00112233, {0x00, 0x33, 0x22, 0x11}, 4},
    };
    for (const Case& c : cases) {
        BITMAPINFO info = {};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), 3, -2, 1, c.bits, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(b, nullptr);
        std::memset(bits, 0, 16);
        std::memcpy(bits, &c.topLeft, c.bytes);
        ObjectHeader* pixmap = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, si(0));
        objBody(pixmap)[0] = newHandleRecord(1, addressOf(b), 1, drawablePixmap);
        objBody(pixmap)[1] = si(3);
        objBody(pixmap)[2] = si(2);
        ObjectHeader* out = allocObject(sysOop(byteArrayClassOopX), 40, flagsBytes, 0);
        std::memset(objBody(out), 0xEE, 40);
        oop whole = run6(1100, oopOf(pixmap), si(0), si(0), si(3), si(2), oopOf(out), si(2));
        ASSERT_NE(whole, 0u) << c.bits;
        const uint8_t* got = reinterpret_cast<const uint8_t*>(objBody(out));
        EXPECT_EQ(got[0], 0xEE);
        for (uint32_t i = 0; i < c.bytes; i++) EXPECT_EQ(got[1 + i], c.expected[i]) << c.bits << " " << i;
        oop part = run6(1101, oopOf(pixmap), si(0), si(0), si(1), si(1), oopOf(out), si(1));
        ASSERT_NE(part, 0u);
        for (uint32_t i = 0; i < c.bytes; i++) EXPECT_EQ(got[i], c.expected[i]) << c.bits << " part " << i;
        EXPECT_EQ(objDataSize(hdr(objBody(hdr(part))[0])), 0u);
        EXPECT_EQ(run6(1100, oopOf(pixmap), si(1), si(0), si(3), si(2), oopOf(out), si(1)), 0u);
        EXPECT_EQ(run6(1100, oopOf(pixmap), si(0), si(0), si(3), si(2), oopOf(out), si(39)), 0u);
        deleteMemoryDC();
        DeleteObject(b);
    }
}

// Shown windows take part in the Z order answer and in hit tests by point; hidden ones are disabled again.
TEST_F(CanvasTest, ShowOrderAndHitTest) {
    HWND w = make(120, 90, 160, 120, 2);
    ASSERT_NE(w, nullptr);
    oop r = receiverOf(w);
    EXPECT_EQ(run0(944, r), r);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(IsWindowEnabled(w));
    SetActiveWindow(w);
    oop serial = si(static_cast<int32_t>(windowRecordOf(w)->serial));
    oop order = run0(955, 0);
    ASSERT_NE(order, 0u);
    bool listed = false;
    for (uint32_t i = 0; i < objDataSize(hdr(order)) / 4; i++) listed = listed || objBody(hdr(order))[i] == serial;
    EXPECT_TRUE(listed);
    RECT client;
    GetClientRect(w, &client);
    POINT centre = {client.right / 2, client.bottom / 2};
    ClientToScreen(w, &centre);
    // The display is shared: another test's window (a full-screen drag overlay, say) may lie over
    // the centre for a while. The answer is checked against what Windows finds there, the same
    // just before and just after the primitive.
    for (int look = 0; look < 100; look++) {
        HWND before = WindowFromPoint(centre);
        oop answer = run2(1111, 0, si(centre.x), si(centre.y));
        if (WindowFromPoint(centre) != before) continue;
        EXPECT_EQ(answer, before == w ? serial : nilOop());
        break;
    }
    EXPECT_EQ(run2(1111, 0, si(centre.x), nilOop()), 0u);
    EXPECT_EQ(run0(948, r), r);
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_FALSE(IsWindowEnabled(w));
}

// Icons from a monochrome pixmap (951) and from a colour pixmap with a mask (1110) replace each other;
// a colour pixmap too big for the monochrome path's bits is refused.
TEST_F(CanvasTest, WindowIcons) {
    HWND w = make(100, 80, 200, 100, 2);
    ASSERT_NE(w, nullptr);
    oop r = receiverOf(w);
    auto bitmapObject = [&](uint32_t prim, int32_t width, int32_t height) {
        ObjectHeader* extent = instantiateClass(sysOop(pointClassOopX));
        objBody(extent)[0] = si(width);
        objBody(extent)[1] = si(height);
        oop record = run1(prim, 0, oopOf(extent));
        EXPECT_NE(record, 0u);
        ObjectHeader* o = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, si(0));
        objBody(o)[0] = record;
        objBody(o)[1] = si(width);
        objBody(o)[2] = si(height);
        return oopOf(o);
    };
    oop mono = bitmapObject(901, 32, 32);
    oop colour = bitmapObject(900, 16, 16);
    oop shape = bitmapObject(901, 16, 16);
    EXPECT_EQ(run1(951, r, mono), r);
    auto first = windowLongHandle<HICON>(w, windowLongIcon);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(serialForHandle(first, registryTypeIcon), 0u);
    EXPECT_EQ(run2(1110, r, colour, shape), r);
    auto second = windowLongHandle<HICON>(w, windowLongIcon);
    EXPECT_NE(second, first);
    EXPECT_EQ(serialForHandle(first, registryTypeIcon), 0u);
    EXPECT_NE(serialForHandle(second, registryTypeIcon), 0u);
    EXPECT_EQ(run2(1110, r, colour, si(3)), 0u);
    EXPECT_EQ(run2(1110, si(0), colour, shape), 0u);
    if (displayDepthClass > 1) {
        EXPECT_EQ(run1(951, r, bitmapObject(900, 64, 64)), 0u);
        EXPECT_EQ(windowLongHandle<HICON>(w, windowLongIcon), second);
    }
}

// A pixmap put on the clipboard comes back as a new registered pixmap of its extent; a non-pixmap is refused.
TEST_F(CanvasTest, PixmapThroughClipboard) {
    ObjectHeader* extent = instantiateClass(sysOop(pointClassOopX));
    objBody(extent)[0] = si(7);
    objBody(extent)[1] = si(5);
    oop record = run1(900, 0, oopOf(extent));
    ASSERT_NE(record, 0u);
    ObjectHeader* pixmap = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, si(0));
    objBody(pixmap)[0] = record;
    objBody(pixmap)[1] = si(7);
    objBody(pixmap)[2] = si(5);
    // Other test processes share the clipboard: a round trip they disturbed is tried again.
    oop answer = 0;
    for (int attempt = 0; attempt < 5 && answer == 0; attempt++)
        if (run0(776, oopOf(pixmap)) == oopOf(pixmap)) answer = run0(905, 0);
    ASSERT_NE(answer, 0u);
    const uint32_t* slots = objBody(hdr(answer));
    EXPECT_EQ(slots[1], si(7));
    EXPECT_EQ(slots[2], si(5));
    EXPECT_EQ(slots[3], nilOop());
    const uint32_t* copy = objBody(hdr(slots[0]));
    EXPECT_EQ(handleForSerial(copy[0], registryTypeBitmap), reinterpret_cast<void*>(static_cast<uintptr_t>(copy[1])));
    EXPECT_EQ(copy[3], drawablePixmap);
    EXPECT_EQ(run0(776, si(3)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(4));
}

// Window and screen areas are read into the destination; areas outside the client area or the screen,
// and destinations too small, are refused.
TEST_F(CanvasTest, ReadWindowAndScreenAreas) {
    HWND w = make(100, 80, 40, 30, 2);
    ASSERT_NE(w, nullptr);
    oop r = receiverOf(w);
    run0(944, r);
    ObjectHeader* out = allocObject(sysOop(byteArrayClassOopX), 4096, flagsBytes, 0);
    oop bytes = oopOf(out);
    oop windowAnswer = run6(1102, r, si(0), si(0), si(8), si(8), bytes, si(1));
    ASSERT_NE(windowAnswer, 0u);
    EXPECT_EQ(classOf(objBody(hdr(windowAnswer))[0]), sysOop(arrayClassOopX));
    RECT client;
    GetClientRect(w, &client);
    EXPECT_EQ(run6(1102, r, si(0), si(0), si(client.right + 1), si(8), bytes, si(1)), 0u);
    EXPECT_EQ(run6(1102, r, si(-1), si(0), si(8), si(8), bytes, si(1)), 0u);
    EXPECT_EQ(run6(1102, r, si(0), si(0), si(30), si(30), bytes, si(4000)), 0u);
    oop screenAnswer = run6(1103, 0, si(0), si(0), si(4), si(2), bytes, si(1));
    ASSERT_NE(screenAnswer, 0u);
    EXPECT_EQ(objDataSize(hdr(objBody(hdr(screenAnswer))[0])), 0u);
    if (displayDepthClass >= 16) EXPECT_EQ(objBody(hdr(screenAnswer))[1], nilOop());
    EXPECT_EQ(run6(1103, 0, si(screenWidth() - 1), si(0), si(2), si(2), bytes, si(1)), 0u);
}

}  // namespace
