// The world of the graphics tests: test memory, the registries, the engine's window classes, a Stack as primitives see it, and the display.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

// Sets the world up before each test and gives back the bitmaps and windows a test made.
class GraphicsTest : public ::testing::Test {
protected:
    uint32_t page[64] = {};
    Stack* stack = nullptr;
    std::vector<HBITMAP> bitmaps;
    std::vector<HWND> windows;

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initPrimitiveTable();
        initHandleRegistry();
        ASSERT_EQ(registerWindowClasses(instanceHandle), 1);
        stack = reinterpret_cast<Stack*>(page);
        stack->receiver = 0x00C0FFE0;
        stack->sp = addressOf(&page[60]);
        currentStack = stack;
        initPlatformDisplay();
    }
    void TearDown() override {
        shutdownPlatformDisplay();
        for (HBITMAP b : bitmaps) DeleteObject(b);
        for (HWND w : windows)
            if (IsWindow(w)) DestroyWindow(w);
    }

    // A pointer object of n slots filled with fill.
    static oop object(uint32_t n, oop fill) {
        ObjectHeader* h = allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, fill);
        EXPECT_NE(h, nullptr);
        return oopOf(h);
    }
    static void put(oop o, uint32_t i, oop v) { objBody(hdr(o))[i] = v; }
    static oop at(oop o, uint32_t i) { return objBody(hdr(o))[i]; }
    static oop point(int32_t x, int32_t y) {
        oop p = oopOf(instantiateClass(sysOop(pointClassOopX)));
        put(p, 0, makeSmallInteger(x));
        put(p, 1, makeSmallInteger(y));
        return p;
    }
    // A white screen-compatible pixmap and its drawable object {record, width, height}.
    oop pixmap(int32_t w, int32_t h) {
        HDC screen = GetDC(nullptr);
        HBITMAP b = CreateCompatibleBitmap(screen, w, h);
        ReleaseDC(nullptr, screen);
        bitmaps.push_back(b);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, b);
        PatBlt(dc, 0, 0, w, h, WHITENESS);
        SelectObject(dc, displaced);
        DeleteDC(dc);
        oop d = object(3, makeSmallInteger(0));
        put(d, 0, newHandleRecord(1, addressOf(b), 1, drawablePixmap));
        put(d, 1, makeSmallInteger(w));
        put(d, 2, makeSmallInteger(h));
        return d;
    }
    // The function a primitive number is registered with.
    static const void* function(uint32_t n) { return primTableLookup(n)->function; }
};
