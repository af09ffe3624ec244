// The BitBlt plugin's blit state and the helpers its files share (not for use outside the plugin).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Channel indices of a pixel format's shifts and masks.
enum BitBltChannel : uint32_t { chRed = 0, chGreen = 1, chBlue = 2, chAlpha = 3 };

// Format flags of a side: none (pixels copied as values), channels or an indexed table.
constexpr uint32_t formatChannels = 3;
constexpr uint32_t formatIndexed = 5;
constexpr uint32_t colorTableEntries = 256;

// One form's side of the blit state.
struct BitBltSide {
    oop form;
    uint8_t* bits;          // first pixel word; 0 for none
    int32_t width, height, depth, pixPerWord, pitch;
    bool swap;              // words stored most significant byte first
    uint32_t formatFlags;
    uint32_t colorTable[colorTableEntries];
    uint32_t indexMask;
    uint32_t shift[4], mask[4];   // mask already moved up by the shift
    uint64_t bitsBytes;     // bytes of pixel words the side may touch
};

// The whole blit state: one set for the plugin, loaded by every operation.
struct BitBltState {
    BitBltSide dst, src;
    bool noSource;
    const uint32_t* halftoneBase;
    int32_t halftoneHeight;
    bool noHalftone;
    int32_t rule;
    int64_t destX, destY, width, height, sourceX, sourceY;
    int64_t clipX, clipY, clipW, clipH;
    int32_t sourceAlpha;
    int32_t dx, dy, sx, sy, bbW, bbH;
    uint32_t mask1, mask2, destMask;
    int32_t nWords, hDir, vDir, skew;
    bool preload;
    int32_t affLeft, affRight, affTop, affBottom;
    int64_t bitCount;       // wide enough for 765 a pixel over any form
    int32_t failure;        // detail number of the first failed check, 0 while none
};
extern BitBltState bb;

// A rule function: source word, destination word -> result word.
using BitBltRule = uint32_t (*)(uint32_t s, uint32_t d);
constexpr int32_t ruleCount = 41;
extern const BitBltRule bitBltRules[ruleCount];
// The 33 words 2^n - 1.
extern const uint32_t bitBltMasks[33];
// The 256 colours of the 8-bit palette.
extern const uint32_t* const bitBltPalette8;
// Rule 34: a premultiplied source over the destination.
uint32_t bbBlendPremultiplied(uint32_t s, uint32_t d);

// Records the first failure; answers false so checks can return it.
inline bool bbFail(int32_t detail) {
    if (bb.failure == 0) bb.failure = detail;
    return false;
}
// Shifts that give 0 for counts of 32 or more (a plain shift would be undefined there).
inline uint32_t shl(uint32_t v, int32_t n) { return n >= 32 ? 0 : n <= -32 ? 0 : n >= 0 ? v << n : v >> -n; }
inline uint32_t shr(uint32_t v, int32_t n) { return shl(v, -n); }
inline uint32_t swap32(uint32_t w) { return __builtin_bswap32(w); }
// Reads and writes a pixel word of a side in its byte order.
inline uint32_t readWord(const uint8_t* p, bool swap) {
    uint32_t w = *reinterpret_cast<const uint32_t*>(p);
    return swap ? swap32(w) : w;
}
inline void writeWord(uint8_t* p, bool swap, uint32_t w) { *reinterpret_cast<uint32_t*>(p) = swap ? swap32(w) : w; }
// Combines a destination word with a source word through the rule, changing only the bits of mask.
inline void bbStoreMasked(uint8_t* at, uint32_t s, uint32_t mask, BitBltRule rule) {
    uint32_t dw = readWord(at, bb.dst.swap);
    bb.destMask = mask;
    if (mask == 0xFFFFFFFFu) writeWord(at, bb.dst.swap, rule(s, dw));
    else writeWord(at, bb.dst.swap, (dw & ~mask) | (mask & rule(s, dw & mask)));
}

// Loading the state from a BitBlt object (warping: the corners' object); false after failing.
bool bbLoad(oop bitBlt, bool warping);
// Clips the request (against the source too unless ignoreSource); false when nothing is left.
bool bbClip(bool ignoreSource);
// Computes mask1, mask2, nWords for the clipped rectangle (copyBits step 4).
void bbComputeMasks();
// Runs the transfer the loaded state describes, without surface locking when raw.
void bbCopyBits(bool lockSurfaces);
// The pixel-mapping loop over the clipped rectangle in the directions hDir and vDir.
void bbPixelMappingLoop();
// The halftone word of a destination row.
uint32_t bbHalftoneWord(int32_t y);
// Maps a source pixel value through a side's format into 0xAARRGGBB (or leaves it).
uint32_t bbMapPixel(const BitBltSide& side, uint32_t v);
// The rule-34 overlay loops for 32-bit sources; true when the destination suits one.
bool bbAlphaOverlay();
// Clears the affected rectangle.
inline void bbNoneAffected() { bb.affLeft = bb.affRight = bb.affTop = bb.affBottom = 0; }
// Reads a coordinate field with its default; false after failing (details for wrong class and range).
bool bbCoordinate(oop value, int64_t defaultValue, int64_t* out, int32_t wrongDetail, int32_t rangeDetail);
// A pointer object's field count, 0 for immediates and non-pointer objects.
uint32_t bbPointerFields(oop x);
// The field i of a pointer object.
inline oop bbField(oop x, uint32_t i) { return objBody(hdr(x))[i]; }
// The byte size of a non-pointer object after its class's named fields, and its first byte.
bool bbBytesOf(oop x, uint8_t** bytes, uint64_t* size);
// Delivers the outcome of a named function: the answer, or 0 after handing on the failure.
oop bbAnswer(oop answer);
