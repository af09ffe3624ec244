// Fonts and text: font descriptions, font listing, character widths and the text-drawing primitives.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// A font as the image names it: "~"-separated fields, face~height~weight~italic~underline~
// strike-out~character set~font type, optionally followed by width~escapement~orientation.
using FontDescription = const char*;
// The longest description the primitives accept.
constexpr uint32_t fontDescriptionLimit = 127;
// The font holder: {font handle, device context or 0 for the screen, widths-as-Floats flag}.
constexpr uint32_t fontHolderBytes = 12;

// Reads a "~"-separated description into a LOGFONT (unnamed members 0); false when fewer than
// eight fields read or the character set is not a known name.
bool parseFontDescription(FontDescription description, LOGFONTA* font);
// Creates the described font and reads its metrics with it selected into dc; the font, or 0.
HFONT fontFromDescription(HDC dc, FontDescription description, TEXTMETRICA* textMetric);
// {holder (font, dc, widths-as-Floats flag), ascent + leading, descent}, font registered; or 0, font deleted.
oop newFontAnswer(HFONT font, const TEXTMETRICA& tm, uint32_t dc, uint32_t floatWidths);
// An Array of the descriptions of every font dc offers, or 0 with the failure code in *error.
oop enumerateFonts(HDC dc, uint32_t drawableKind, int32_t* error);
// Enters the font and text primitives in the primitive table.
void registerFontPrimitives();
