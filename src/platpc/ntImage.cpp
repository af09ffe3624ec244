// Image objects: the image's own bitmaps read as descriptors, turned into device bitmaps and drawn on graphics contexts.
#include "platpc/ntImage.h"

#include "ext/exPrimUtil.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDrawModel.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// The pointer slots of an object with at least n of them, or 0.
uint32_t* slotsOf(oop object, uint32_t n) {
    if (!isObjectRef(object) || object == 0 || object == nilOop()) return nullptr;
    ObjectHeader* h = hdr(object);
    // The data size is in bytes and a slot takes four, so an object asked for five slots must hold
    // at least 20 bytes.
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4 * n) return nullptr;
    return objBody(h);
}

bool validDepth(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }

// A pixel argument: a SmallInteger or another Integer of 4 bytes.
bool pixelArgument(oop value, int32_t* out) {
    if (isSmallInteger(value)) {
        *out = smallIntegerValue(value);
        return true;
    }
    return isObjectRef(value) && value != 0 && value != nilOop() && oopToCInteger(out, value, 0, 4) == 1;
}

// Swaps the two bytes of every 16-bit unit.
void swapHalfWordBytes(uint8_t* bytes, uint32_t byteCount) {
    // The bound on i + 1 leaves an odd last byte alone. Swapping twice gives the original bytes,
    // so the same call also undoes the change.
    for (uint32_t i = 0; i + 1 < byteCount; i += 2) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

}  // namespace

// Slots 1, 2 and 4 SmallIntegers, bits a non-pointer object holding every row of the stated extent.
int readImageDescriptor(oop image, ImageDescriptor* d) {
    uint32_t* slots = slotsOf(image, imageSlotCount);
    if (!slots) return 0;
    oop bits = slots[imageBitsSlot], w = slots[imageWidthSlot], h = slots[imageHeightSlot], depth = slots[imageDepthSlot];
    if (!isSmallInteger(w) || !isSmallInteger(h) || !isSmallInteger(depth)) return 0;
    // Bits held in a pointer object are refused, because bitmapFromImage rewrites the body as raw
    // pixel data.
    if (!isObjectRef(bits) || bits == 0 || bits == nilOop() || hasPtrs(hdr(bits)) || hdr(bits)->dataPtr == 0) return 0;
    int32_t width = smallIntegerValue(w), height = smallIntegerValue(h), bitsPerPixel = smallIntegerValue(depth);
    // These limits also keep the row arithmetic within 32 bits: 32 * 65535 + 31 is 2097151.
    if (width < 0 || height < 0 || width >= imageExtentLimit || height >= imageExtentLimit || !validDepth(bitsPerPixel))
        return 0;
    // Rows are padded to whole 32-bit words: 33 pixels of depth 1 give (33 + 31) / 32 = 2 words.
    int32_t words = (bitsPerPixel * width + 31) / 32;
    // The product is taken in 64 bits because large extents exceed 32 bits. Bits longer than
    // needed are accepted and the excess is ignored.
    if (static_cast<uint64_t>(words) * 4 * static_cast<uint64_t>(height) > objDataSize(hdr(bits))) return 0;
    // No copy is made: writing through this pointer changes the image object itself.
    d->bits = reinterpret_cast<uint8_t*>(objBody(hdr(bits)));
    d->width = width;
    d->height = height;
    d->wordsPerRow = words;
    d->depth = bitsPerPixel;
    return 1;
}

void rotatePixelWords8(void* buffer, uint32_t byteCount) {
    auto* w = static_cast<uint32_t*>(buffer);
    // 0x11223344 becomes 0x44112233, and rotatePixelWords24 turns that back into 0x11223344.
    for (uint32_t i = 0; i < byteCount / 4; i++) w[i] = (w[i] << 24) | (w[i] >> 8);
}

void rotatePixelWords24(void* buffer, uint32_t byteCount) {
    auto* w = static_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < byteCount / 4; i++) w[i] = (w[i] >> 24) | (w[i] << 8);
}

// One-bit images become monochrome bitmaps directly; deeper ones go through SetDIBits on the
// screen, 16- and 32-bit pixels converted in place around the call and restored after it.
HBITMAP bitmapFromImage(oop image, BITMAP* out) {
    ImageDescriptor d;
    // An extent of zero is a valid descriptor but cannot become a bitmap, so it ends here as a
    // failure.
    if (!readImageDescriptor(image, &d) || d.width == 0 || d.height == 0) return nullptr;
    uint32_t byteCount = static_cast<uint32_t>(d.wordsPerRow) * 4 * static_cast<uint32_t>(d.height);
    *out = BITMAP{0, d.width, d.height, 4 * d.wordsPerRow, 1, static_cast<WORD>(d.depth), d.bits};
    if (d.depth == 1) {
        // The bitmap is as wide as the padded row, 64 pixels for a width of 33, while the
        // description in out keeps the true width, so callers copy only real pixels.
        BITMAP mono = {0, 32 * d.wordsPerRow, d.height, 4 * d.wordsPerRow, 1, 1, d.bits};
        return CreateBitmapIndirect(&mono);
    }
    // The width covers the padded row so that the DIB's row length matches the image's: 5 pixels
    // of depth 8 take 2 words, hence 64 / 8 = 8 pixels.
    int32_t dibWidth = 32 * d.wordsPerRow / d.depth;
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = screen ? CreateCompatibleBitmap(screen, dibWidth, d.height) : nullptr;
    HDC memory = bitmap ? CreateCompatibleDC(screen) : nullptr;
    // Each creation depends on the one before, so a null memory DC stands for a failure of any of
    // them, and only what was made is released.
    if (!memory) {
        if (bitmap) DeleteObject(bitmap);
        if (screen) ReleaseDC(nullptr, screen);
        return nullptr;
    }
    // The palette has to be in the memory DC before SetDIBits, which resolves DIB_PAL_COLORS
    // indices through it.
    HPALETTE palette = displayDescription.palette;
    HPALETTE displaced = palette ? SelectPalette(memory, palette, FALSE) : nullptr;
    if (palette) RealizePalette(memory);
    struct {
        BITMAPINFOHEADER header;
        WORD indices[256];
    } info = {};
    // The negative height marks the rows as top-down, the first row in the bits being the top one.
    info.header = {sizeof(BITMAPINFOHEADER), dibWidth, -d.height, 1, static_cast<WORD>(d.depth), BI_RGB, byteCount,
                   1000, 1000, 0, 0};
    UINT usage = DIB_RGB_COLORS;
    if (d.depth <= 8) {
        // The identity table makes pixel value n select entry n of the DC's palette; depth 4 fills
        // entries 0 to 15.
        for (int i = 0; i < (1 << d.depth); i++) info.indices[i] = static_cast<WORD>(i);
        usage = DIB_PAL_COLORS;
    }
    auto* dib = reinterpret_cast<BITMAPINFO*>(&info);
    // From here until the restoring calls the image object holds converted pixels, so no return
    // may come between them.
    if (d.depth == 16) swapHalfWordBytes(d.bits, byteCount);
    if (d.depth == 32) rotatePixelWords8(d.bits, byteCount);
    // SetDIBits needs a bitmap that is not selected into a DC, which is why it is never selected
    // into memory here.
    int rows = SetDIBits(memory, bitmap, 0, static_cast<UINT>(d.height), d.bits, dib, usage);
    // Restoring comes before the result is tested, so a failed conversion also leaves the image's
    // pixels as they were.
    if (d.depth == 16) swapHalfWordBytes(d.bits, byteCount);
    if (d.depth == 32) rotatePixelWords24(d.bits, byteCount);
    if (displaced) SelectPalette(memory, displaced, FALSE);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows == 0) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

extern "C" {

// 993: the image at Point + offsets, cut to the client area of a window.
static uint32_t primDisplayImage(oop gc, oop image, oop point) {
    int32_t x, y;
    if (!pointValue(point, &x, &y)) return fail(0, 2);
    BITMAP description;
    // The bitmap is made before the DC is prepared, so each exit after this point has to delete
    // it.
    HBITMAP bitmap = bitmapFromImage(image, &description);
    if (!bitmap) return fail(0, 2);
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskCopy)) {
        DeleteObject(bitmap);
        return fail(0, 2);
    }
    // A preparation that succeeds without a DC draws nothing, and the primitive still answers gc.
    if (ctx.dc) {
        int32_t w = description.bmWidth, h = description.bmHeight;
        // The 64-bit sums cannot overflow. A position outside the signed 16-bit range skips the
        // drawing without failing the primitive.
        int64_t dx = int64_t{x} + ctx.offsetX, dy = int64_t{y} + ctx.offsetY;
        HDC memory = CreateCompatibleDC(ctx.dc);
        if (memory && dx >= -32768 && dx <= 32767 && dy >= -32768 && dy <= 32767) {
            HGDIOBJ displaced = SelectObject(memory, bitmap);
            HPALETTE palette = displayDescription.palette;
            HPALETTE memoryPalette = palette ? SelectPalette(memory, palette, FALSE) : nullptr;
            if (palette) {
                RealizePalette(memory);
                RealizePalette(ctx.dc);   // the preparation selected the display palette there
            }
            if (ctx.kind == drawKindWindow) {
                RECT client;
                GetClientRect(ctx.window, &client);
                // With a client width of 100, an image 32 wide at 90 is cut to 10; at 120 the
                // width becomes -20 and the copy is skipped. Negative positions are not cut here.
                if (dx + w > client.right) w = static_cast<int32_t>(client.right - dx);
                if (dy + h > client.bottom) h = static_cast<int32_t>(client.bottom - dy);
            }
            if (w > 0 && h > 0) BitBlt(ctx.dc, static_cast<int>(dx), static_cast<int>(dy), w, h, memory, 0, 0, SRCCOPY);
            if (memoryPalette) SelectPalette(memory, memoryPalette, FALSE);
            // The bitmap must leave the memory DC before DeleteObject, which fails on a selected
            // bitmap.
            SelectObject(memory, displaced);
        }
        if (memory) DeleteDC(memory);
    }
    DeleteObject(bitmap);
    gcReleaseDC(gc, &ctx, prepMaskCopy);
    return gc;
}

// 998: the image with the DC's background and text colours from the two pixels; on a palette
// display the pixels index the display's 256-entry colour table, so larger values are refused.
static uint32_t primDisplayImageColoured(oop gc, oop image, oop background, oop foreground, oop point) {
    int32_t bg, fg, x, y;
    if (!pixelArgument(background, &bg) || !pixelArgument(foreground, &fg) || !pointValue(point, &x, &y))
        return fail(0, 4);
    COLORREF back, text;
    if (paletteDisplay) {
        // The negative tests come first, so the unsigned comparison sees the real index.
        if (bg < 0 || fg < 0 || static_cast<uint32_t>(bg) >= colourTableEntries ||
            static_cast<uint32_t>(fg) >= colourTableEntries)
            return fail(0, 4);
        // Clearing the top byte leaves a plain RGB COLORREF, since GDI reads that byte as a
        // selector for palette colours.
        back = displayDescription.colourTable[bg] & 0xFFFFFF;
        text = displayDescription.colourTable[fg] & 0xFFFFFF;
    } else {
        back = pixelValueToColor(bg, drawKindWindow);
        text = pixelValueToColor(fg, drawKindWindow);
    }
    BITMAP description;
    HBITMAP bitmap = bitmapFromImage(image, &description);
    if (!bitmap) return fail(0, 4);
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskCopy)) {
        DeleteObject(bitmap);
        return fail(0, 4);
    }
    int64_t dx = int64_t{x} + ctx.offsetX, dy = int64_t{y} + ctx.offsetY;
    if (ctx.dc && sharedMemoryDC() && dx >= -32768 && dx <= 32767 && dy >= -32768 && dy <= 32767) {
        // GDI applies these colours when a monochrome source is copied to a colour DC: 0 bits take
        // the text colour, 1 bits the background colour. Deeper images are copied unaffected.
        SetBkColor(ctx.dc, back);
        SetTextColor(ctx.dc, text);
        HGDIOBJ displaced = SelectObject(sharedMemoryDC(), bitmap);
        BitBlt(ctx.dc, static_cast<int>(dx), static_cast<int>(dy), description.bmWidth, description.bmHeight,
               sharedMemoryDC(), 0, 0, SRCCOPY);
        // The shared DC outlives this call, so it gets its former bitmap back, which also frees
        // this one for deletion.
        SelectObject(sharedMemoryDC(), displaced);
    }
    DeleteObject(bitmap);
    gcReleaseDC(gc, &ctx, prepMaskCopy);
    return gc;
}

}  // extern "C"

void registerPixmapPrimitives() {
    // The argument count leaves out the receiver gc and has to equal the count the primitive
    // passes to fail.
    registerPrimitive(993, reinterpret_cast<const void*>(primDisplayImage), 2);
    registerPrimitive(998, reinterpret_cast<const void*>(primDisplayImageColoured), 4);
}
