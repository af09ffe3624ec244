// Fonts and text: description parsing, font creation and deletion, listing, widths, and text read back from pixels.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntFonts.h"
#include "platpc/ntGraphicsKit.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }
constexpr COLORREF white = 0xFFFFFF;

using Prim0 = uint32_t (*)(oop);
using Prim1 = uint32_t (*)(oop, oop);
using Prim2 = uint32_t (*)(oop, oop, oop);
using Prim4 = uint32_t (*)(oop, oop, oop, oop, oop);
using Prim5 = uint32_t (*)(oop, oop, oop, oop, oop, oop);

class FontTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        initPlatformGraphics();
    }

    static oop bytes(oop cls, const void* data, uint32_t n) {
        ObjectHeader* h = allocObject(cls, n, flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        if (n) std::memcpy(objBody(h), data, n);
        return oopOf(h);
    }
    static oop str(const std::string& s) { return bytes(sysOop(stringClassOopX), s.data(), static_cast<uint32_t>(s.size())); }
    static uint32_t word(oop o, uint32_t i) { return objBody(hdr(o))[i]; }
    static uint32_t size(oop o) { return objDataSize(hdr(o)); }
    static std::string text(oop s) { return std::string(reinterpret_cast<const char*>(objBody(hdr(s))), size(s)); }
    // A font object: one slot holding a byte object.
    static oop fontObject() {
        oop f = object(1, nilOop());
        put(f, 0, bytes(sysOop(byteArrayClassOopX), "\0\0\0\0", 4));
        return f;
    }
    // The translation table mapping every byte to itself, with the exceptions given.
    static oop table(std::initializer_list<std::pair<int, uint16_t>> changes = {}) {
        uint16_t t[256];
        for (int i = 0; i < 256; i++) t[i] = static_cast<uint16_t>(i);
        for (auto [b, v] : changes) t[b] = v;
        return bytes(sysOop(byteArrayClassOopX), t, sizeof t);
    }
    template <typename F, typename... A> oop run(uint32_t n, A... args) {
        stack->primErr = 0;
        oop a = reinterpret_cast<F>(const_cast<void*>(function(n)))(args...);
        return stack->primErr ? 0 : a;
    }
    // Primitive 908 on a description: the answer Array, or 0.
    oop createFont(const std::string& description) { return run<Prim1>(908, fontObject(), str(description)); }
    // A font object whose slot 0 is the holder of a new font (widths flag as given).
    oop fontWithHolder(const std::string& description, uint32_t asFloats) {
        oop answer = createFont(description);
        EXPECT_NE(answer, 0u);
        oop f = object(1, nilOop());
        put(f, 0, at(answer, 0));
        objBody(hdr(at(answer, 0)))[2] = asFloats;
        return f;
    }
    static HBITMAP bitmapOf(oop d) { return reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(word(at(d, 0), 1))); }
    // A graphics context on the drawable with the font holder, black paint, no clip, scale 1.
    static oop context(oop target, oop holder) {
        oop gc = object(gcSlotCount, si(0));
        put(gc, gcDrawableSlot, target);
        put(gc, gcClipXSlot, nilOop());
        put(gc, gcLineWidthSlot, si(1));
        put(gc, gcFontSlot, holder);
        put(gc, gcPaintSlot, si(0));
        put(gc, gcScaleXSlot, si(1));
        put(gc, gcScaleYSlot, si(1));
        return gc;
    }
    // The bounds of the non-white pixels of a DC's w by h area; empty when all are white.
    static RECT inkIn(HDC dc, int w, int h) {
        RECT r = {w, h, 0, 0};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if ((GetPixel(dc, x, y) & 0xFFFFFF) != white) {
                    if (x < r.left) r.left = x;
                    if (y < r.top) r.top = y;
                    if (x + 1 > r.right) r.right = x + 1;
                    if (y + 1 > r.bottom) r.bottom = y + 1;
                }
        return r;
    }
    static RECT ink(oop d, int w, int h) {
        deleteMemoryDC();
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ displaced = SelectObject(dc, bitmapOf(d));
        RECT r = inkIn(dc, w, h);
        SelectObject(dc, displaced);
        DeleteDC(dc);
        return r;
    }
    static bool blank(const RECT& r) { return r.right <= r.left; }
};

}  // namespace

// Descriptions read into LOGFONTs: required and optional fields, integer forms, character sets, refusals.
TEST(FontDescriptions, ParseIntoLogFont) {
    const struct {
        const char* d;
        bool ok;
        LONG height, weight;
        BYTE italic, underline, strikeOut, set;
        LONG width, escapement, orientation;
        const char* face;
    } cases[] = {
        {"Arial~-13~400~0~0~0~ansi~4", true, -13, 400, 0, 0, 0, 0, 0, 0, 0, "Arial"},
        {"Arial~0~700~1~0~0~symbol~4", true, 0, 700, 1, 0, 0, 2, 0, 0, 0, "Arial"},
        {"Courier New~0x10~010~257~1~1~oem~1", true, 16, 8, 1, 1, 1, 255, 0, 0, 0, "Courier New"},
        {"K~12~400~0~0~0~kanji~2~7~900~-900", true, 12, 400, 0, 0, 0, 128, 7, 900, -900, "K"},
        {"S~12~400~0~0~0~special300~2~5", true, 12, 400, 0, 0, 0, 44, 5, 0, 0, "S"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij~1~2~0~0~0~ansi~4", true, 1, 2, 0, 0, 0, 0, 0, 0, 0,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde"},
        {"Arial~-13~400~0~0~0~ansi", false},
        {"Arial~-13~400~0~0~0~ANSI~4", false},
        {"Arial~-13~400~0~0~0~latin~4", false},
        {"~-13~400~0~0~0~ansi~4", false},
        {"", false},
    };
    for (const auto& c : cases) {
        LOGFONTA f;
        ASSERT_EQ(parseFontDescription(c.d, &f), c.ok) << c.d;
        if (!c.ok) continue;
        EXPECT_STREQ(f.lfFaceName, c.face) << c.d;
        EXPECT_EQ(f.lfHeight, c.height) << c.d;
        EXPECT_EQ(f.lfWeight, c.weight) << c.d;
        EXPECT_EQ(f.lfItalic, c.italic) << c.d;
        EXPECT_EQ(f.lfUnderline, c.underline) << c.d;
        EXPECT_EQ(f.lfStrikeOut, c.strikeOut) << c.d;
        EXPECT_EQ(f.lfCharSet, c.set) << c.d;
        EXPECT_EQ(f.lfWidth, c.width) << c.d;
        EXPECT_EQ(f.lfEscapement, c.escapement) << c.d;
        EXPECT_EQ(f.lfOrientation, c.orientation) << c.d;
        EXPECT_EQ(f.lfQuality, 0) << c.d;
    }
}

// A 13-pixel font measures 13 pixels of character height; a bold italic one reports its weight and slant.
TEST_F(FontTest, FontFromDescriptionMeasures) {
    HDC screen = GetDC(nullptr);
    TEXTMETRICA tm;
    HFONT font = fontFromDescription(screen, "Arial~-13~400~0~0~0~ansi~4", &tm);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 13);
    EXPECT_EQ(GetTextAlign(screen) & TA_BASELINE, static_cast<UINT>(TA_BASELINE));
    EXPECT_NE(GetCurrentObject(screen, OBJ_FONT), font);
    DeleteObject(font);
    font = fontFromDescription(screen, "Arial~-20~700~1~0~0~ansi~4", &tm);
    ASSERT_NE(font, nullptr);
    EXPECT_GE(tm.tmWeight, 600);
    EXPECT_NE(tm.tmItalic, 0);
    DeleteObject(font);
    EXPECT_EQ(fontFromDescription(screen, "Arial~-13", &tm), nullptr);
    ReleaseDC(nullptr, screen);
}

// 908 answers {holder, ascent + leading, descent} with a registered font that 980 deletes and forgets;
// bad receivers and strings fail with their codes.
TEST_F(FontTest, CreateAndDeleteFontPrimitives) {
    oop answer = createFont("Arial~-13~400~0~0~0~ansi~4");
    ASSERT_NE(answer, 0u);
    ASSERT_EQ(size(answer), 12u);
    oop holder = at(answer, 0);
    ASSERT_EQ(size(holder), fontHolderBytes);
    HFONT font = reinterpret_cast<HFONT>(static_cast<uintptr_t>(word(holder, 0)));
    EXPECT_EQ(word(holder, 1), 0u);
    EXPECT_EQ(word(holder, 2), 0u);
    EXPECT_NE(serialForHandle(font, registryTypeFont), 0u);
    HDC screen = GetDC(nullptr);
    HGDIOBJ displaced = SelectObject(screen, font);
    TEXTMETRICA tm;
    GetTextMetricsA(screen, &tm);
    SelectObject(screen, displaced);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(at(answer, 1), si(tm.tmAscent + tm.tmExternalLeading));
    EXPECT_EQ(at(answer, 2), si(tm.tmDescent));

    oop owner = object(1, holder);
    EXPECT_EQ(run<Prim0>(980, owner), owner);
    EXPECT_EQ(serialForHandle(font, registryTypeFont), 0u);
    EXPECT_EQ(GetObjectType(font), 0u);
    EXPECT_EQ(run<Prim0>(980, object(1, si(3))), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));

    const struct { oop receiver; oop description; uint32_t code; } failures[] = {
        {object(1, si(0)), str("Arial~-13~400~0~0~0~ansi~4"), 4},
        {object(1, object(1, si(0))), str("Arial~-13~400~0~0~0~ansi~4"), 4},
        {fontObject(), str("Arial~-13~400~0~0~0~ansi~4" + std::string(102, ' ')), 3},
        {fontObject(), str("Arial~-13~400"), 3},
        {fontObject(), str("Arial~-13~400~0~0~0~greek~4"), 3},
        {fontObject(), si(5), 3},
        {fontObject(), object(2, si(0)), 3},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(run<Prim1>(908, f.receiver, f.description), 0u);
        EXPECT_EQ(stack->primErr, failureCode(f.code));
    }
}

// 977 lists descriptions of eight fields: scalable fonts with height 0, no entry twice in a row, and every
// family with a height-0 entry; each description creates a font again.
TEST_F(FontTest, ListingFonts) {
    oop list = run<Prim0>(977, fontObject());
    ASSERT_NE(list, 0u);
    uint32_t n = size(list) / 4;
    ASSERT_GT(n, 0u);
    std::string previous;
    std::vector<std::string> families, heightZero;
    for (uint32_t i = 0; i < n; i++) {
        std::string d = text(at(list, i));
        EXPECT_NE(d, previous);
        previous = d;
        LOGFONTA f;
        ASSERT_TRUE(parseFontDescription(d.c_str(), &f)) << d;
        int fields = 1;
        for (char c : d) fields += c == '~';
        EXPECT_EQ(fields, 8) << d;
        int type = std::atoi(d.substr(d.rfind('~') + 1).c_str());
        if (type & TRUETYPE_FONTTYPE) EXPECT_EQ(f.lfHeight, 0) << d;
        if (families.empty() || families.back() != f.lfFaceName) families.push_back(f.lfFaceName);
        if (f.lfHeight == 0 && (heightZero.empty() || heightZero.back() != f.lfFaceName)) heightZero.push_back(f.lfFaceName);
    }
    for (const std::string& family : families)
        EXPECT_NE(std::find(heightZero.begin(), heightZero.end(), family), heightZero.end()) << family;
    HDC screen = GetDC(nullptr);
    TEXTMETRICA tm;
    HFONT font = fontFromDescription(screen, text(at(list, n - 1)).c_str(), &tm);
    EXPECT_NE(font, nullptr);
    DeleteObject(font);
    ReleaseDC(nullptr, screen);

    EXPECT_EQ(run<Prim0>(977, object(1, nilOop())), 0u);
    EXPECT_EQ(stack->primErr, failureCode(4));
}

// 916 fills the indexed slots with Floats or rounded SmallIntegers of the sample widths; bad holders fail with 4.
TEST_F(FontTest, CharacterWidths) {
    HDC screen = GetDC(nullptr);
    for (uint32_t asFloats : {1u, 0u}) {
        oop f = fontWithHolder("Arial~-13~400~0~0~0~ansi~4", asFloats);
        oop widths = object(26, nilOop());
        ASSERT_EQ(run<Prim2>(916, f, si(65), widths), f);
        HGDIOBJ displaced = SelectObject(screen, reinterpret_cast<HFONT>(static_cast<uintptr_t>(word(at(f, 0), 0))));
        for (int i = 0; i < 26; i++) {
            std::string sample(128, static_cast<char>(65 + i));
            SIZE extent;
            GetTextExtentPoint32A(screen, sample.data(), 128, &extent);
            float w = static_cast<float>(extent.cx) / 128.0f;
            oop slot = at(widths, i);
            if (asFloats) {
                ASSERT_TRUE(isObjectRef(slot));
                ASSERT_EQ(classOf(slot), sysOop(floatClassOopX));
                float got;
                std::memcpy(&got, objBody(hdr(slot)), 4);
                EXPECT_FLOAT_EQ(got, w);
                EXPECT_GT(got, 2.0f);
            } else {
                EXPECT_EQ(slot, si(static_cast<int32_t>(w + 0.5f)));
            }
        }
        SelectObject(screen, displaced);
    }
    ReleaseDC(nullptr, screen);

    // Codes above 255 measure 64 double-byte characters: 0x4141 samples the same 128 bytes as 'A', twice as wide.
    oop floats = fontWithHolder("Arial~-13~400~0~0~0~ansi~4", 1);
    oop single = object(1, nilOop()), twice = object(1, nilOop());
    ASSERT_NE(run<Prim2>(916, floats, si('A'), single), 0u);
    ASSERT_NE(run<Prim2>(916, floats, si(0x4141), twice), 0u);
    float a, b;
    std::memcpy(&a, objBody(hdr(at(single, 0))), 4);
    std::memcpy(&b, objBody(hdr(at(twice, 0))), 4);
    EXPECT_FLOAT_EQ(b, 2 * a);

    oop f = fontWithHolder("Arial~-13~400~0~0~0~ansi~4", 0);
    oop shortHolder = object(1, bytes(sysOop(byteArrayClassOopX), "\0\0\0\0\0\0\0\0", 8));
    const struct { oop receiver, first, widths; uint32_t code; } failures[] = {
        {shortHolder, si(65), object(2, nilOop()), 4},
        {object(1, nilOop()), si(65), object(2, nilOop()), 4},
        {f, nilOop(), object(2, nilOop()), 3},
        {f, si(-1), object(2, nilOop()), 3},
        {f, si(65535), object(2, nilOop()), 3},
        {f, si(65), str("ab"), 3},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(run<Prim2>(916, c.receiver, c.first, c.widths), 0u);
        EXPECT_EQ(stack->primErr, failureCode(c.code));
    }
}

// Byte strings, two-byte strings and single characters draw ink from the Point on the baseline; the
// same text by each primitive gives the same pixels; failures leave the pixmap white.
TEST_F(FontTest, DrawingTextIntoPixmaps) {
    oop answer = createFont("Arial~-16~400~0~0~0~ansi~4");
    ASSERT_NE(answer, 0u);
    oop holder = at(answer, 0);
    int32_t ascent = smallIntegerValue(at(answer, 1));
    const int w = 80, h = 30;

    oop byteTarget = pixmap(w, h);
    oop gc = context(byteTarget, holder);
    ASSERT_EQ(run<Prim5>(957, gc, str("xHIx"), si(2), si(3), point(10, 20), table()), gc);
    RECT byteInk = ink(byteTarget, w, h);
    ASSERT_FALSE(blank(byteInk));
    EXPECT_GE(byteInk.left, 10);
    EXPECT_LE(byteInk.bottom, 21);
    EXPECT_GE(byteInk.top, 20 - ascent);

    // A table mapping 'a' to 'H' and 'b' to 'I' draws the same pixels.
    oop mapped = pixmap(w, h);
    gc = context(mapped, holder);
    ASSERT_EQ(run<Prim5>(1220, gc, str("ab"), si(1), si(2), point(10, 20), table({{'a', 'H'}, {'b', 'I'}})), gc);
    RECT mappedInk = ink(mapped, w, h);
    EXPECT_TRUE(EqualRect(&mappedInk, &byteInk));

    // Two-byte elements below 256 are single bytes.
    oop twoByte = pixmap(w, h);
    gc = context(twoByte, holder);
    const uint16_t hi[] = {'H', 'I'};
    oop wide = bytes(sysOop(twoByteStringClassOopX), hi, sizeof hi);
    ASSERT_EQ(run<Prim4>(975, gc, wide, si(1), si(2), point(10, 20)), gc);
    RECT wideInk = ink(twoByte, w, h);
    EXPECT_TRUE(EqualRect(&wideInk, &byteInk));

    // One character, moved by the context's origin.
    oop single = pixmap(w, h);
    gc = context(single, holder);
    put(gc, gcOriginXSlot, si(30));
    ASSERT_EQ(run<Prim2>(1221, gc, si('H'), point(10, 20)), gc);
    RECT charInk = ink(single, w, h);
    ASSERT_FALSE(blank(charInk));
    EXPECT_GE(charInk.left, 40);
    EXPECT_EQ(charInk.left - 30, byteInk.left);

    // Failures before drawing, and the untranslatable byte after preparation: code 0, nothing drawn.
    oop untouched = pixmap(w, h);
    gc = context(untouched, holder);
    const struct { oop string, start, stop, at, table; } bad[] = {
        {str("HI"), si(1), si(2), point(10, 20), table({{'I', 300}})},
        {str("HI"), si(0), si(2), point(10, 20), table()},
        {str("HI"), si(2), si(1), point(10, 20), table()},
        {str("HI"), si(1), si(3), point(10, 20), table()},
        {str("HI"), si(1), si(2), si(10), table()},
        {str("HI"), si(1), si(2), point(10, 20), str(std::string(511, 'x'))},
        {object(2, si(0)), si(1), si(2), point(10, 20), table()},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(run<Prim5>(957, gc, b.string, b.start, b.stop, b.at, b.table), 0u);
        EXPECT_EQ(stack->primErr, failureCode(0));
    }
    EXPECT_EQ(drawNestingDepth, 0);
    EXPECT_EQ(run<Prim4>(975, gc, wide, si(1), si(3), point(10, 20)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(run<Prim2>(976, gc, si(65536), point(10, 20)), 0u);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(run<Prim2>(976, gc, si(-1), point(10, 20)), 0u);
    EXPECT_TRUE(blank(ink(untouched, w, h)));
}

// Text drawn into a shown window reads back from the window's pixels.
TEST_F(FontTest, DrawingTextIntoAWindow) {
    oop answer = createFont("Arial~-16~700~0~0~0~ansi~4");
    ASSERT_NE(answer, 0u);
    HWND hw = CreateWindowExA(0, "ZYLK2", "", WS_POPUP, 0, 0, 100, 40, nullptr, nullptr, instanceHandle, nullptr);
    ASSERT_NE(hw, nullptr);
    windows.push_back(hw);
    ASSERT_NE(attachWindowRecord(hw, 0), 0u);
    ShowWindow(hw, SW_SHOWNOACTIVATE);
    UpdateWindow(hw);
    HDC dc = GetDC(hw);
    RECT all = {0, 0, 100, 40};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    ReleaseDC(hw, dc);
    oop d = object(3, si(0));
    put(d, 0, newHandleRecord(1, addressOf(hw), 0, drawableWindow));
    put(d, 1, si(100));
    put(d, 2, si(40));
    oop gc = context(d, at(answer, 0));
    ASSERT_EQ(run<Prim5>(957, gc, str("WW"), si(1), si(2), point(20, 25), table()), gc);
    releaseWindowDC();
    dc = GetDC(hw);
    RECT r = inkIn(dc, 100, 40);
    ReleaseDC(hw, dc);
    ASSERT_FALSE(blank(r));
    EXPECT_GE(r.left, 20);
    EXPECT_LE(r.bottom, 26);
}
