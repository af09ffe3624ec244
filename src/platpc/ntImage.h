// Image objects: the image's own bitmaps read as descriptors, turned into device bitmaps and drawn on graphics contexts.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// Slots of an image object.
constexpr uint32_t imageBitsSlot = 0, imageWidthSlot = 1, imageHeightSlot = 2, imageColoursSlot = 3,
                   imageDepthSlot = 4;
constexpr uint32_t imageSlotCount = 5;
// Widths and heights of image objects stay below this.
constexpr int32_t imageExtentLimit = 65536;

// What the platform layer reads of an image object.
struct ImageDescriptor {
    uint8_t* bits;
    int32_t width;
    int32_t height;
    int32_t wordsPerRow;   // (depth * width + 31) / 32
    int32_t depth;
};
static_assert(sizeof(ImageDescriptor) == 20, "an image descriptor is five words");

// Fills the descriptor from an image object; 0 when the object lacks the shape, has a depth no
// bitmap has, or bits too short for its stated extent.
int readImageDescriptor(oop image, ImageDescriptor* descriptor);
// A new device bitmap of an image object (the caller deletes it) with its description, or 0.
HBITMAP bitmapFromImage(oop image, BITMAP* description);
// Every 32-bit word rotated right by 8 bits, and back (left by 8).
void rotatePixelWords8(void* buffer, uint32_t byteCount);
void rotatePixelWords24(void* buffer, uint32_t byteCount);
// Primitives 993 and 998.
void registerPixmapPrimitives();
