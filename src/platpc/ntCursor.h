// Mouse cursors: made from pairs of one-bit image objects, chosen by name among the standard ones, made current and released.
#pragma once
#include <windows.h>

#include <cstdint>

// Slots of the image's cursor object.
constexpr uint32_t cursorSerialSlot = 1, cursorNameSlot = 5;
// Longest cursor name looked up in the table.
constexpr uint32_t cursorNameLimit = 127;

extern HCURSOR currentCursor;
extern int useNamedCursors;

// One row of the table of standard cursors; the table ends with a row whose name is 0.
struct NamedCursor {
    const char* name;
    LPCSTR standardCursor;
};
extern const NamedCursor namedCursorTable[];

// The system's cursor size in pixels, read when first asked for.
int cursorWidth();
int cursorHeight();

// The standard cursor id of an exact (case-sensitive) table name, or 0.
LPCSTR namedCursorId(const char* name);
// Fills the AND and XOR planes of a cursor of cursorWidth() x cursorHeight() from a one-bit image and
// mask of width x height (rows of imageWords and the planes' words); transparent outside the image.
void composeCursorPlanes(const void* image, const void* mask, int32_t imageWords, int32_t width, int32_t height,
                         uint32_t* andPlane, uint32_t* xorPlane, int32_t planeWords);
// Enters primitives 707, 708, 744 and 904; the window procedures then show currentCursor.
void registerCursorPrimitives();
