// The display's description, its depth class, the engine's logical palette and primitive 996.
#include "platpc/ntDisplay.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntAnimation.h"
#include "platpc/ntCanvas.h"
#include "platpc/ntCursor.h"
#include "platpc/ntDraw.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntFonts.h"
#include "platpc/ntImage.h"
#include "platpc/ntMain.h"
#include "platpc/ntOsErrors.h"
#include "platpc/ntPrint.h"
#include "platpc/ntWindows.h"
#include "stack/stPrimitive.h"
#include "ext/exPrimUtil.h"
#include "tran/tPrimTable.h"

DisplayDescription displayDescription = {};
int displayDepthClass = 0;
int paletteDisplay = 0;
int gammaCorrectionSetting = 0;

namespace {

// A palette table as a value, so that both tables can be built at compile time.
struct PaletteTable {
    COLORREF entries[colourTableEntries];
};

// The grey ramp, the colour cube in blue-red-green order without its eight corners, then filler.
constexpr PaletteTable makePaletteTable(const uint8_t (&greys)[14], const uint8_t (&blues)[5],
                                        const uint8_t (&levels)[6], COLORREF filler)
{
    PaletteTable t = {};
    int n = paletteFirstFixed;
    for (uint8_t g : greys) t.entries[n++] = RGB(g, g, g);
    for (int g = 0; g < 6; g++)
        for (int r = 0; r < 6; r++)
            for (int b = 0; b < 5; b++) {
                bool corner = (g == 0 || g == 5) && (r == 0 || r == 5) && (b == 0 || b == 4);
                if (!corner) t.entries[n++] = RGB(levels[r], levels[g], blues[b]);
            }
    while (n < paletteEndFixed) t.entries[n++] = filler;
    return t;
}

constexpr uint8_t plainGreys[14] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint8_t plainBlues[5] = {0x00, 0x40, 0x80, 0xBF, 0xFF};
constexpr uint8_t plainLevels[6] = {0x00, 0x33, 0x66, 0x99, 0xCC, 0xFF};
constexpr uint8_t gammaGreys[14] = {0x4A, 0x66, 0x7B, 0x8C, 0x9B, 0xA8, 0xB4, 0xC0, 0xCA, 0xD4, 0xDD, 0xE6, 0xEF, 0xF7};
constexpr uint8_t gammaBlues[5] = {0x00, 0x88, 0xBA, 0xE0, 0xFF};
constexpr uint8_t gammaLevels[6] = {0x00, 0x7B, 0xA8, 0xCA, 0xE6, 0xFF};

constexpr PaletteTable plainTable = makePaletteTable(plainGreys, plainBlues, plainLevels, 0xFFFFFF);
constexpr PaletteTable gammaTable = makePaletteTable(gammaGreys, gammaBlues, gammaLevels, 0);
static_assert(plainTable.entries[24] == 0x400000 && plainTable.entries[27] == 0x000033 &&
                  plainTable.entries[195] == RGB(0xFF, 0xFF, 0xBF),
              "the cube fills entries 24 to 195");

constexpr uint32_t unknownColourEntry = 0xFF000000u;  // flags byte 255: no colour known

// Fills the block's entries with the colours the system shows in each slot: read from the system
// palette on palette devices; otherwise (or when that read fails) through a temporary palette
// of explicit entries, each asked for its nearest colour.
void readSystemColours(HDC screen, int paletteDevice, LOGPALETTE* log)
{
    UINT count = log->palNumEntries;
    if (paletteDevice && GetSystemPaletteEntries(screen, 0, count, log->palPalEntry) == count) {
        for (UINT i = 0; i < count; i++) log->palPalEntry[i].peFlags = 0;
        return;
    }
    for (UINT i = 0; i < count; i++)
        log->palPalEntry[i] = PALETTEENTRY{static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, PC_EXPLICIT};
    HPALETTE probe = CreatePalette(log);
    HPALETTE displaced = probe ? SelectPalette(screen, probe, FALSE) : nullptr;
    if (probe) RealizePalette(screen);
    for (UINT i = 0; i < count; i++) {
        COLORREF c = GetNearestColor(screen, PALETTEINDEX(i));
        log->palPalEntry[i] = PALETTEENTRY{GetRValue(c), GetGValue(c), GetBValue(c), 0};
    }
    if (probe) {
        SelectPalette(screen, displaced, FALSE);
        DeleteObject(probe);
    }
}

// A palette entry as the 32-bit word the colour table holds.
uint32_t entryWord(PALETTEENTRY e)
{
    return e.peRed | static_cast<uint32_t>(e.peGreen) << 8 | static_cast<uint32_t>(e.peBlue) << 16 |
           static_cast<uint32_t>(e.peFlags) << 24;
}

// A new immutable Float of value, or 0.
oop newImmutableFloat(float value)
{
    ObjectHeader* h = allocObject(sysOop(floatClassOopX), 4, flagsBytes | flagsImmutable, 0);
    if (!h) return 0;
    __builtin_memcpy(objBody(h), &value, 4);
    return oopOf(h);
}

// A new Array of n nils, or 0.
ObjectHeader* newArray(uint32_t n) { return allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop()); }

// An Array of the six SmallIntegers of a direct-colour layout, or 0.
oop layoutArray(const int32_t (&values)[6])
{
    ObjectHeader* a = newArray(6);
    if (!a) return 0;
    for (int i = 0; i < 6; i++) objBody(a)[i] = makeSmallInteger(values[i]);
    return oopOf(a);
}

// The Array of {red, green, blue} Float triples of the 2^depth colour-table entries, or 0.
oop colourArray(const uint32_t* table, int depth)
{
    uint32_t n = 1u << depth;
    ObjectHeader* colours = newArray(n);
    if (!colours) return 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t word = table[i];
        if ((word >> 24) == 0xFF) continue;
        ObjectHeader* triple = newArray(3);
        if (!triple) return 0;
        storeOop(colours, i, oopOf(triple));
        for (int c = 0; c < 3; c++) {
            oop f = newImmutableFloat(static_cast<float>(((word >> (8 * c)) & 0xFF) / 255.0));
            if (!f) return 0;
            storeOop(triple, c, f);
        }
    }
    return oopOf(colours);
}

// The display's palette for the window procedures.
HPALETTE currentDisplayPalette() { return displayDescription.palette; }

extern "C" {
// 996: the display description; the receiver's slot 0 must be an object without pointers.
static uint32_t primDisplayDescription(oop receiver)
{
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 4)
        return primitiveFailed(failureCode(0), 0);
    oop slot0 = objBody(hdr(receiver))[0];
    if (!isObjectRef(slot0) || slot0 == 0 || slot0 == nilOop() || hasPtrs(hdr(slot0)))
        return primitiveFailed(failureCode(0), 0);
    oop answer = fillDisplayDescription(&displayDescription);
    return answer ? answer : primitiveFailed(failureCode(0), 0);
}
}

}  // namespace

const COLORREF* const plainPaletteTable = plainTable.entries;
const COLORREF* const gammaPaletteTable = gammaTable.entries;

// 2 draws as 4; 2, 4 and 8 bits are palette depths; 16, 24 and 32 direct colour.
int classifyDisplayDepth(int depth, int* depthClass, int* palette)
{
    switch (depth) {
        case 2: *depthClass = 4; *palette = 1; return 1;
        case 4: case 8: *depthClass = depth; *palette = 1; return 1;
        case 16: case 24: case 32: *depthClass = depth; *palette = 0; return 1;
        default: return 0;
    }
}

// The report is fatal: the engine cannot convert pixel values for any other depth.
void checkDisplayDepth()
{
    if (!classifyDisplayDepth(displayDescription.depth, &displayDepthClass, &paletteDisplay))
        REPORT_ERROR("Unsupported color depth for display", unsupportedDepthFlags);
}

// Up to 8 bits the entries start as the system's actual colours in each slot, so the static
// colours stay at both ends; with a full 256-entry
// palette the table's fixed entries replace the middle. The count is kept within 2..256.
void createDisplayPalette(HDC dc, DisplayDescription* record, const COLORREF* table)
{
    HDC screen = dc ? dc : GetDC(nullptr);
    record->paletteSize = GetDeviceCaps(screen, SIZEPALETTE);
    record->paletteDevice = (GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE) ? 1 : 0;
    record->depth = GetDeviceCaps(screen, PLANES) * GetDeviceCaps(screen, BITSPIXEL);
    if (record->depth > 8) {
        int shift = record->depth < 24 ? record->depth : 24;
        record->colourCount = 1 << shift;
    } else {
        int count = record->paletteDevice ? record->paletteSize : GetDeviceCaps(screen, NUMCOLORS);
        if (count < 2) count = 2;
        if (count > static_cast<int>(colourTableEntries)) count = colourTableEntries;
        record->colourCount = count;
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(LOGPALETTE) + count * sizeof(PALETTEENTRY));
        auto* log = block ? static_cast<LOGPALETTE*>(GlobalLock(block)) : nullptr;
        if (log) {
            log->palVersion = 0x300;
            log->palNumEntries = static_cast<WORD>(count);
            if (count < 3) {
                log->palPalEntry[0] = PALETTEENTRY{0, 0, 0, 0};
                log->palPalEntry[1] = PALETTEENTRY{255, 255, 255, 0};
            } else {
                readSystemColours(screen, record->paletteDevice, log);
                if (table && count == static_cast<int>(colourTableEntries))
                    for (int i = paletteFirstFixed; i < paletteEndFixed; i++)
                        log->palPalEntry[i] = PALETTEENTRY{GetRValue(table[i]), GetGValue(table[i]), GetBValue(table[i]), 0};
            }
            record->palette = CreatePalette(log);
            GlobalUnlock(block);
            record->logPalette = block;
        } else if (block) {
            GlobalFree(block);
        }
    }
    if (!dc) ReleaseDC(nullptr, screen);
}

// The palette is built from the table the "GammaCorrection" setting selects.
void initDisplayPalette()
{
    createDisplayPalette(nullptr, &displayDescription, gammaCorrectionSetting ? gammaPaletteTable : plainPaletteTable);
    checkDisplayDepth();
}

// Each handle leaves the record before it is released, so a second call does nothing.
void releaseDisplayPalette()
{
    HPALETTE palette = displayDescription.palette;
    HGLOBAL block = displayDescription.logPalette;
    displayDescription.palette = nullptr;
    displayDescription.logPalette = nullptr;
    if (palette) DeleteObject(palette);
    if (block) GlobalFree(block);
}

// Measures the display and gives the window procedures its palette.
void initPlatformDisplay()
{
    initDisplayPalette();
    windowLinks.displayPalette = currentDisplayPalette;
}

// The cached DCs hold the palette selected, so they go first.
void shutdownPlatformDisplay()
{
    releaseWindowDC();
    deleteMemoryDC();
    releaseSharedMemoryDC();
    releaseDisplayPalette();
}

// Palette depths copy at most the table's 256 entries; entries past the palette's count read as
// unknown (nil) instead of stale words.
oop fillDisplayDescription(DisplayDescription* record)
{
    int depth = record->depth;
    if (depth < 1 || depth > 32) return 0;
    static const int32_t layout16[6] = {10, 31, 5, 31, 0, 31};
    static const int32_t layout32[6] = {0, 255, 8, 255, 16, 255};
    oop kind = 0, detail = 0;
    switch (depth) {
        case 1: case 2: case 4: case 8: {
            uint32_t count = record->colourCount > 0 ? static_cast<uint32_t>(record->colourCount) : 0;
            if (count > colourTableEntries) count = colourTableEntries;
            PALETTEENTRY entries[colourTableEntries];
            uint32_t got = record->palette ? GetPaletteEntries(record->palette, 0, count, entries) : 0;
            for (uint32_t i = 0; i < colourTableEntries; i++)
                record->colourTable[i] = i < got ? entryWord(entries[i]) : unknownColourEntry;
            kind = makeSmallInteger(0);
            detail = colourArray(record->colourTable, depth);
            break;
        }
        case 16: kind = makeSmallInteger(1); detail = layoutArray(layout16); break;
        case 24: case 32: kind = makeSmallInteger(1); detail = layoutArray(layout32); break;
        default: return 0;
    }
    if (!detail) return 0;
    ObjectHeader* answer = newArray(2);
    if (!answer) return 0;
    objBody(answer)[0] = kind;
    storeOop(answer, 1, detail);
    return oopOf(answer);
}

// The settings come first: the registrars and the window procedures read them.
void initPlatformGraphics()
{
    updateColorsMode = profileInt("UpdateColors", 1);
    gammaCorrectionSetting = profileInt("GammaCorrection", 0);
    registerPrimitive(996, reinterpret_cast<const void*>(primDisplayDescription), 0);
    registerGraphicsContextPrimitives();
    registerPixmapPrimitives();
    registerFontPrimitives();
    registerCanvasPrimitives();
    registerAnimationPrimitives();
    registerCursorPrimitives();
    registerPrintPrimitives();
    registerOsErrorPrimitives();
}
