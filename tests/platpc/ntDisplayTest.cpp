// The display description: palette tables, depth classes, the palette and primitive 996 at the running depth.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntWindows.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

using Prim0 = uint32_t (*)(oop);

// The three 8-bit channels of a COLORREF.
struct Rgb {
    int r, g, b;
};
// A COLORREF keeps red in its lowest byte and blue in its third, so 0x400000 becomes r 0, g 0, b
// 64.
Rgb channels(COLORREF c) { return {GetRValue(c), GetGValue(c), GetBValue(c)}; }

// Fixture that calls primitive 996 directly as a C function. The test supplies the Stack, and
// describe turns a failure recorded in its primErr into the answer 0. The static helpers then take
// the answered Arrays apart slot by slot.
class DisplayTest : public ::testing::Test {
protected:
    // Backing store for the Stack: SetUp lays the struct over the start of these words and points
    // sp at word 60 of 64.
    uint32_t page[64] = {};
    Stack* stack = nullptr;

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initPrimitiveTable();
        stack = reinterpret_cast<Stack*>(page);
        stack->receiver = 0x00C0FFE0;
        stack->sp = addressOf(&page[60]);
        currentStack = stack;
    }
    // Also runs after a test that has already released the palette, so the release must be
    // repeatable.
    void TearDown() override { releaseDisplayPalette(); }

    // An Array of n slots, each the given value.
    static oop array(uint32_t n, oop fill) {
        // allocObject takes the size in bytes and a slot is 4 bytes wide; size() divides by 4 to
        // get the slot count back.
        ObjectHeader* h = allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, fill);
        EXPECT_NE(h, nullptr);
        return oopOf(h);
    }
    // Primitive 996 on a receiver whose slot 0 is slot0; answers the result, 0 after a failure.
    oop describe(oop slot0) {
        oop receiver = array(1, slot0);
        // Cleared before the call, since an error left by an earlier failing call would otherwise
        // make this one look failed.
        stack->primErr = 0;
        initPrimitiveTable();
        initPlatformGraphics();
        auto f = reinterpret_cast<Prim0>(const_cast<void*>(primTableLookup(996)->function));
        oop answer = f(receiver);
        return stack->primErr == 0 ? answer : 0;
    }
    static oop at(oop a, uint32_t i) { return objBody(hdr(a))[i]; }
    static uint32_t size(oop a) { return objDataSize(hdr(a)) / 4; }
    static float floatOf(oop f) {
        float v;
        std::memcpy(&v, objBody(hdr(f)), 4);
        return v;
    }
    // Expects the SmallIntegers of a direct-colour layout.
    static void expectLayout(oop a, const int32_t (&values)[6]) {
        // The six values are a shift and a maximum for red, green and blue in turn: with {10, 31,
        // 5, 31, 0, 31} full red is 31 << 10 = 0x7C00. A failed ASSERT leaves only this helper;
        // the calling test runs on.
        ASSERT_EQ(size(a), 6u);
        for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(at(a, i), makeSmallInteger(values[i])) << i;
    }
    // Expects element i of a colour Array to be the immutable Float triple of the colour.
    static void expectColour(oop colours, uint32_t i, COLORREF c) {
        SCOPED_TRACE(i);
        oop triple = at(colours, i);
        // A missing colour is nil, which has to be ruled out before the slot is read as a triple.
        ASSERT_NE(triple, nilOop());
        ASSERT_EQ(size(triple), 3u);
        Rgb expected = channels(c);
        const int parts[3] = {expected.r, expected.g, expected.b};
        for (uint32_t k = 0; k < 3; k++) {
            oop f = at(triple, k);
            EXPECT_EQ(classOf(f), sysOop(floatClassOopX));
            EXPECT_NE(hdr(f)->flags & flagsImmutable, 0u);
            // Levels 0 to 255 are scaled to 0.0 to 1.0: 0x40 is 64 / 255, about 0.251.
            EXPECT_FLOAT_EQ(floatOf(f), static_cast<float>(parts[k] / 255.0));
        }
    }
};

}  // namespace

// The plain table's listed entries, its cube without corners, and the corrected table as the
// plain one mapped through the 2.2 gamma curve, level for level.
TEST(PaletteTables, ListedEntriesCubeAndGammaCurve) {
    // Colours are written blue, green, red. From 24 on blue steps fastest: 0x40, 0x80, 0xBF. Black
    // and pure blue are cube corners and left out, so 24 starts at blue 0x40 and 27 goes on with
    // red 0x33.
    const struct { int index; COLORREF plain, gamma; } listed[] = {
        {10, 0x111111, 0x4A4A4A}, {11, 0x222222, 0x666666}, {23, 0xEEEEEE, 0xF7F7F7},
        {24, 0x400000, 0x880000}, {25, 0x800000, 0xBA0000}, {26, 0xBF0000, 0xE00000},
        {27, 0x000033, 0x00007B}, {28, 0x400033, 0x88007B}, {196, 0xFFFFFF, 0}, {245, 0xFFFFFF, 0},
        {0, 0, 0}, {9, 0, 0}, {246, 0, 0}, {255, 0, 0},
    };
    for (const auto& e : listed) {
        EXPECT_EQ(plainPaletteTable[e.index], e.plain) << e.index;
        EXPECT_EQ(gammaPaletteTable[e.index], e.gamma) << e.index;
    }
    // Level 0x11 is 17: 255 * (17 / 255) ^ (1 / 2.2) is about 74.5, and the table holds 0x4A = 74.
    // Whole levels are the reason for the tolerance of 1.0 below.
    auto corrected = [](int c) { return 255.0 * std::pow(c / 255.0, 1 / 2.2); };
    // The fillers must stay out of this loop: entry 196 is white in the plain table but 0 in the
    // corrected one, where the curve would give 255, and repeated whites would break the check for
    // distinct colours.
    for (int i = paletteFirstFixed; i < paletteFirstFiller; i++) {
        SCOPED_TRACE(i);
        Rgb p = channels(plainPaletteTable[i]), g = channels(gammaPaletteTable[i]);
        EXPECT_NEAR(g.r, corrected(p.r), 1.0);
        EXPECT_NEAR(g.g, corrected(p.g), 1.0);
        EXPECT_NEAR(g.b, corrected(p.b), 1.0);
        for (int j = paletteFirstFixed; j < i; j++) EXPECT_NE(plainPaletteTable[j], plainPaletteTable[i]) << j;
        if (i >= paletteFirstCube) {
            bool corner = (p.r == 0 || p.r == 255) && (p.g == 0 || p.g == 255) && (p.b == 0 || p.b == 255);
            EXPECT_FALSE(corner);
        }
    }
}

// Depth classes: 2 is drawn as 4, 2-8 are palette depths, 16-32 direct colour, the rest refused.
TEST(DepthClasses, EachDepthHasItsClassAndPaletteFlag) {
    const struct { int depth, ok, depthClass, palette; } cases[] = {
        {1, 0, 0, 0}, {2, 1, 4, 1}, {4, 1, 4, 1}, {8, 1, 8, 1}, {15, 0, 0, 0},
        {16, 1, 16, 0}, {24, 1, 24, 0}, {32, 1, 32, 0}, {0, 0, 0, 0}, {64, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int depthClass = 0, palette = 0;
        EXPECT_EQ(classifyDisplayDepth(c.depth, &depthClass, &palette), c.ok) << c.depth;
        // For a refused depth only the return value counts; the zeros in the last two columns of
        // those rows are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(depthClass, c.depthClass) << c.depth;
        EXPECT_EQ(palette, c.palette) << c.depth;
    }
}

// EXPECT_EXIT runs the block in a child process, so the depth of 1 set there does not reach the
// other tests.
TEST(DepthClassesDeath, AOneBitDisplayEndsTheEngine) {
    EXPECT_EXIT(
        {
            displayDescription.depth = 1;
            checkDisplayDepth();
        },
        ::testing::ExitedWithCode(static_cast<int>(unsupportedDepthFlags)), "");
}

// The description at the depth the display runs at, and the palette every engine DC realizes.
TEST_F(DisplayTest, DescriptionAtTheRunningDepth) {
    initPlatformDisplay();
    // A reference, not a copy, so that the checks at the end see the fields cleared by the
    // release.
    const DisplayDescription& d = displayDescription;
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(d.depth, GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES));
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(windowLinks.displayPalette(), d.palette);
    // Slot 0 gets a byte object because the primitive refuses a receiver whose slot 0 is nil, a
    // SmallInteger or an Array.
    oop answer = describe(oopOf(allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0)));
    ASSERT_NE(answer, 0u);
    ASSERT_EQ(size(answer), 2u);
    // Only the branch for the depth of the machine's own display runs. Element 0 of the answer
    // tells the forms apart: 1 comes with a direct-colour layout, 0 with an Array of colours.
    switch (d.depth) {
        case 16:
            EXPECT_EQ(paletteDisplay, 0);
            EXPECT_EQ(d.palette, nullptr);
            EXPECT_EQ(d.colourCount, 1 << 16);
            EXPECT_EQ(at(answer, 0), makeSmallInteger(1));
            expectLayout(at(answer, 1), {10, 31, 5, 31, 0, 31});
            break;
        case 24:
        case 32:
            EXPECT_EQ(paletteDisplay, 0);
            EXPECT_EQ(d.palette, nullptr);
            EXPECT_EQ(d.colourCount, 1 << 24);
            EXPECT_EQ(at(answer, 0), makeSmallInteger(1));
            expectLayout(at(answer, 1), {0, 255, 8, 255, 16, 255});
            break;
        case 8: {
            EXPECT_EQ(paletteDisplay, 1);
            EXPECT_EQ(d.paletteDevice, 1);
            ASSERT_EQ(d.colourCount, 256);
            ASSERT_NE(d.palette, nullptr);
            PALETTEENTRY e[256];
            ASSERT_EQ(GetPaletteEntries(d.palette, 0, 256, e), 256u);
            EXPECT_EQ(RGB(e[24].peRed, e[24].peGreen, e[24].peBlue), 0x400000u);
            EXPECT_EQ(RGB(e[196].peRed, e[196].peGreen, e[196].peBlue), 0xFFFFFFu);
            EXPECT_EQ(RGB(e[0].peRed, e[0].peGreen, e[0].peBlue), 0u);
            // Entry 255 is white here although plainPaletteTable[255] is 0, so the palette's last
            // entry does not follow that table.
            EXPECT_EQ(RGB(e[255].peRed, e[255].peGreen, e[255].peBlue), 0xFFFFFFu);
            EXPECT_EQ(at(answer, 0), makeSmallInteger(0));
            oop colours = at(answer, 1);
            ASSERT_EQ(size(colours), 256u);
            for (uint32_t i : {0u, 9u, 24u, 100u, 196u, 255u})
                expectColour(colours, i, RGB(e[i].peRed, e[i].peGreen, e[i].peBlue));
            EXPECT_EQ(d.colourTable[24], 0x400000u);
            break;
        }
        default:
            ADD_FAILURE() << "depth " << d.depth;
    }
    releaseDisplayPalette();
    EXPECT_EQ(d.palette, nullptr);
    EXPECT_EQ(d.logPalette, nullptr);
    // A second release with nothing left to free must do no harm; TearDown makes a third.
    releaseDisplayPalette();
}

// A receiver whose slot 0 holds pointers, or nil, fails with code 0.
TEST_F(DisplayTest, ReceiverSlotMustHoldNoPointers) {
    initPlatformDisplay();
    for (oop slot0 : {nilOop(), array(2, nilOop()), makeSmallInteger(3)}) {
        EXPECT_EQ(describe(slot0), 0u);
        EXPECT_EQ(stack->primErr, failureCode(0));
    }
}

// Descriptions of records the display cannot show: odd depths answer 0, a palette shorter than
// its depth leaves the missing colours nil, and nothing is copied past the table.
TEST_F(DisplayTest, DescriptionsOfOtherRecords) {
    // A local record, zeroed, so the running display's description stays untouched and each case
    // sets just the fields it needs.
    DisplayDescription r = {};
    for (int depth : {0, 3, 7, 12, 33, -8}) {
        r.depth = depth;
        EXPECT_EQ(fillDisplayDescription(&r), 0u) << depth;
    }
    r.depth = 16;
    oop answer = fillDisplayDescription(&r);
    ASSERT_NE(answer, 0u);
    expectLayout(at(answer, 1), {10, 31, 5, 31, 0, 31});

    // LOGPALETTE declares room for one entry; the member after it supplies the second, so that
    // CreatePalette finds the two entries the header announces.
    struct {
        LOGPALETTE head;
        PALETTEENTRY more[1];
    } log = {{0x300, 2, {{255, 0, 0, 0}}}, {{0, 0, 255, 0}}};
    r.palette = CreatePalette(&log.head);
    ASSERT_NE(r.palette, nullptr);
    r.depth = 4;
    // Deliberately larger than both limits: the answer still has 1 << 4 = 16 slots, of which the
    // palette can fill two and the rest stay nil.
    r.colourCount = 1000;
    answer = fillDisplayDescription(&r);
    ASSERT_NE(answer, 0u);
    EXPECT_EQ(at(answer, 0), makeSmallInteger(0));
    oop colours = at(answer, 1);
    ASSERT_EQ(size(colours), 16u);
    expectColour(colours, 0, RGB(255, 0, 0));
    expectColour(colours, 1, RGB(0, 0, 255));
    for (uint32_t i = 2; i < 16; i++) EXPECT_EQ(at(colours, i), nilOop()) << i;
    // This palette belongs to the local record, so the test deletes it itself; TearDown releases
    // the display's palette.
    DeleteObject(r.palette);
}
