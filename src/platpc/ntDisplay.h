// The display's description: its depth class, the engine's logical palette and the start-up of the graphical primitives.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

constexpr uint32_t colourTableEntries = 256;

// The display's colour capabilities, measured once, with the palette every engine DC realizes.
struct DisplayDescription {
    HPALETTE palette;        // 0 when the display has more than 8 bits per pixel
    HGLOBAL logPalette;      // the LOGPALETTE block the palette was made from, or 0
    int32_t colourCount;     // entries of the palette, or the colours of a deeper display
    int32_t paletteDevice;   // 1 when RASTERCAPS has RC_PALETTE
    int32_t depth;           // planes times bits per pixel
    int32_t paletteSize;     // SIZEPALETTE
    uint32_t colourTable[colourTableEntries];  // copy of the palette entries, filled for the image
};

extern DisplayDescription displayDescription;
// The depth class (2 is treated as 4) and whether pixel values are palette indices.
extern int displayDepthClass;
extern int paletteDisplay;
// The "GammaCorrection" setting: non-zero selects the corrected palette table.
extern int gammaCorrectionSetting;

// Palette tables: entries 10-23 a grey ramp, 24-195 a colour cube without its corners, 196-245
// filler; the system's static colours own the other entries.
constexpr int paletteFirstFixed = 10, paletteFirstCube = 24, paletteFirstFiller = 196, paletteEndFixed = 246;
extern const COLORREF* const plainPaletteTable;
extern const COLORREF* const gammaPaletteTable;

// Flags of the fatal report of a display depth the engine cannot draw on.
constexpr uint32_t unsupportedDepthFlags = 0x50400;

// Depth class and palette flag of a measured depth; 0 for a depth the engine does not support.
int classifyDisplayDepth(int depth, int* depthClass, int* palette);
// Sets displayDepthClass and paletteDisplay from the measured depth; ends the engine on an unsupported one.
void checkDisplayDepth();
// Measures the display through dc (or the screen's DC) into record and, up to 8 bits, builds the palette.
void createDisplayPalette(HDC dc, DisplayDescription* record, const COLORREF* table);
// Builds the display palette from the chosen table and classifies the depth.
void initDisplayPalette();
// Deletes the display palette and frees its block.
void releaseDisplayPalette();
// The display's start-up and shut-down around the palette (shut-down releases the cached DCs first).
void initPlatformDisplay();
void shutdownPlatformDisplay();
// The image's description of the display: a two-slot Array, or 0 without room or for an odd depth.
oop fillDisplayDescription(DisplayDescription* record);
// Reads the colour settings and runs the registrars of the graphical primitives.
void initPlatformGraphics();
