// BitBlt combination rules: the rule table, partitioned arithmetic on packed pixels, alpha blending and the rule-34 overlay loops.
#include <cstdlib>

#include "ext/BitBltPlugin/exBitBltState.h"

// Combines 32-bit source and destination words, each holding one or more packed pixels, and a rule
// number picks the function through bitBltRules. bbStoreMasked sets bb.destMask, calls the rule
// with the destination already masked, and masks the result again. The rules that work pixel by
// pixel read depth, pixel count, constant alpha and mask from the shared state bb, so it must be
// loaded first. bbAlphaOverlay goes round the table: it walks the clipped rectangle itself, blends
// with bbBlendPremultiplied and writes 16-bit pixels through dither555.
const uint32_t bitBltMasks[33] = {
    0x0,       0x1,       0x3,        0x7,        0xF,        0x1F,       0x3F,       0x7F,      0xFF,
    0x1FF,     0x3FF,     0x7FF,      0xFFF,      0x1FFF,     0x3FFF,     0x7FFF,     0xFFFF,    0x1FFFF,
    0x3FFFF,   0x7FFFF,   0xFFFFF,    0x1FFFFF,   0x3FFFFF,   0x7FFFFF,   0xFFFFFF,   0x1FFFFFF, 0x3FFFFFF,
    0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
};

namespace {

// The 8-bit palette: transparent, black, white, the named colours, greys, then the 6x6x6 cube.
struct Palette8 {
    uint32_t c[256];
    constexpr Palette8() : c() {
        const uint32_t named[10] = {0,          0xFF000001, 0xFFFFFFFF, 0xFF808080, 0xFFFF0000,
                                    0xFF00FF00, 0xFF0000FF, 0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF};
        for (int i = 0; i < 10; i++) c[i] = named[i];
        const uint32_t greys[6] = {0x20, 0x40, 0x60, 0x9F, 0xBF, 0xDF};
        for (int i = 0; i < 6; i++) c[10 + i] = 0xFF000000 | greys[i] * 0x010101;
        // Multiples of 4 are left out, so 24 greys fill entries 16 to 39 and end just where the
        // cube begins.
        int n = 16;
        for (int k = 1; k <= 31; k++) {
            if (k % 4 == 0) continue;
            uint32_t g = (255 * k + 16) / 32;   // round(255 k / 32)
            c[n++] = 0xFF000000 | g * 0x010101;
        }
        // Green varies fastest, then blue, then red: r=5, b=0, g=0 lands at 40 + 180 = 220 and
        // gives 0xFFFF0000, and the last corner lands at 255.
        for (int r = 0; r < 6; r++)
            for (int b = 0; b < 6; b++)
                for (int g = 0; g < 6; g++)
                    c[40 + 36 * r + 6 * b + g] = 0xFF000000 | (0x33 * r) << 16 | (0x33 * g) << 8 | (0x33 * b);
        // The loop gave the cube's black corner 0xFF000000; this makes it equal to the black in
        // entry 1.
        c[40] = 0xFF000001;
    }
};
constexpr Palette8 palette8;

const uint8_t ditherMatrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
// Indexed by a component's low three bits and compared with a matrix value of 0 to 15: entry 0
// never raises the component, 16 does so at each position, and 8 at half of them.
const uint8_t ditherThresholds[8] = {0, 2, 4, 6, 8, 12, 14, 16};

// The dither table's value for a component's top five bits: 0, 0, 1, ..., 30.
inline uint32_t ditherValue(uint32_t top5) { return top5 == 0 ? 0 : top5 - 1; }

// Rules ignore the arguments they don't need but keep the BitBltRule signature, so that one table
// can hold them all.
uint32_t rClear(uint32_t, uint32_t) { return 0; }
uint32_t rAnd(uint32_t s, uint32_t d) { return s & d; }
uint32_t rAndNotD(uint32_t s, uint32_t d) { return s & ~d; }
uint32_t rSource(uint32_t s, uint32_t) { return s; }
uint32_t rNotSAndD(uint32_t s, uint32_t d) { return ~s & d; }
uint32_t rDest(uint32_t, uint32_t d) { return d; }
uint32_t rXor(uint32_t s, uint32_t d) { return s ^ d; }
uint32_t rOr(uint32_t s, uint32_t d) { return s | d; }
uint32_t rNor(uint32_t s, uint32_t d) { return ~s & ~d; }
uint32_t rNotXor(uint32_t s, uint32_t d) { return ~s ^ d; }
// In a partly masked word the bits of d outside the mask arrive as 0 and come out as 1 here;
// bbStoreMasked drops them by masking the result.
uint32_t rNotD(uint32_t, uint32_t d) { return ~d; }
uint32_t rOrNotD(uint32_t s, uint32_t d) { return s | ~d; }
uint32_t rNotS(uint32_t s, uint32_t) { return ~s; }
uint32_t rNotSOrD(uint32_t s, uint32_t d) { return ~s | d; }
uint32_t rNand(uint32_t s, uint32_t d) { return ~s | ~d; }
uint32_t rSet(uint32_t, uint32_t) { return 0xFFFFFFFFu; }
// Adds whole words modulo 2^32, so a carry out of one pixel runs into the next higher one;
// rAddSaturate keeps pixels apart.
uint32_t rAdd(uint32_t s, uint32_t d) { return s + d; }
uint32_t rSub(uint32_t s, uint32_t d) { return s - d; }

// Applies op to n partitions of b bits from the low end; partitions from `limit` on are 0.
template <typename Op>
uint32_t partitionsOf(uint32_t s, uint32_t d, int32_t b, int32_t n, int32_t limit, Op op) {
    uint32_t m = bitBltMasks[b], result = 0;
    for (int32_t i = 0; i < n && i < limit; i++) {
        int32_t at = i * b;
        // Both operands are moved down to bit 0 before op sees them, and masking the result keeps
        // an oversized one out of the neighbouring partition.
        result |= (op((s >> at) & m, (d >> at) & m, b) & m) << at;
    }
    return result;
}

// The partitioned rules at the destination depth: pixels below 16 bits, 5-5-5 halves at 16, three bytes at 32.
template <typename Op>
uint32_t partitioned(uint32_t s, uint32_t d, int32_t limit, Op op) {
    int32_t depth = bb.dst.depth;
    if (depth < 16) return partitionsOf(s, d, depth, bb.dst.pixPerWord, limit, op);
    // Three 5-bit fields leave bit 15 of each half at 0, and likewise the three bytes at depth 32
    // leave the top byte at 0.
    if (depth == 16)
        return partitionsOf(s & 0xFFFF, d & 0xFFFF, 5, 3, limit, op) |
               partitionsOf(s >> 16, d >> 16, 5, 3, limit, op) << 16;
    return partitionsOf(s, d, 8, 3, limit, op);
}

// The limit of 32 cuts nothing off, as even 1-bit pixels make only 32 partitions. In a 5-bit field
// 20 + 15 = 35 is held at 31.
uint32_t rAddSaturate(uint32_t s, uint32_t d) {
    return partitioned(s, d, 32, [](uint32_t a, uint32_t b, int32_t bits) {
        uint32_t sum = a + b;
        return sum > bitBltMasks[bits] ? bitBltMasks[bits] : sum;
    });
}
uint32_t rAbsDiff(uint32_t s, uint32_t d) {
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
    return partitioned(s, d, 32, [](uint32_t a, uint32_t b, int32_t) { return a > b ? a - b : b - a; });
}
uint32_t rMax(uint32_t s, uint32_t d) {
    return partitioned(s, d, 32, [](uint32_t a, uint32_t b, int32_t) { return a > b ? a : b; });
}
uint32_t rMin(uint32_t s, uint32_t d) {
    return partitioned(s, d, 32, [](uint32_t a, uint32_t b, int32_t) { return a < b ? a : b; });
}
uint32_t rMinNotS(uint32_t s, uint32_t d) { return rMin(~s, d); }
uint32_t rMultiply(uint32_t s, uint32_t d) {
    // Adding 1 to both factors and taking 1 off the product keeps full times full at full: for 5
    // bits, (32 * 32 - 1) >> 5 = 31. A factor of 0 still gives 0.
    return partitioned(s, d, 3, [](uint32_t a, uint32_t b, int32_t bits) { return ((a + 1) * (b + 1) - 1) >> bits; });
}

// The pixels of a word at the destination depth, from the low end.
inline uint32_t pixelAt(uint32_t w, int32_t i, int32_t depth) { return (w >> (i * depth)) & bitBltMasks[depth]; }

// Source pixels of 0 are transparent and the others replace the destination. At depth 8, s =
// 0x00120034 over d = 0xAABBCCDD gives keep = 0xFF00FF00 and the result 0xAA12CC34.
uint32_t rPaint(uint32_t s, uint32_t d) {
    if (s == 0) return d;
    int32_t depth = bb.dst.depth;
    uint32_t keep = 0;
    for (int32_t i = 0; i < bb.dst.pixPerWord; i++)
        if (pixelAt(s, i, depth) == 0) keep |= bitBltMasks[depth] << (i * depth);
    return s | (d & keep);
}
// The counterpart of rPaint: the destination survives only where the source pixel is 0, and the
// other pixels become 0.
uint32_t rErase(uint32_t s, uint32_t d) {
    int32_t depth = bb.dst.depth;
    uint32_t keep = 0;
    for (int32_t i = 0; i < bb.dst.pixPerWord; i++)
        if (pixelAt(s, i, depth) == 0) keep |= bitBltMasks[depth] << (i * depth);
    return d & keep;
}
// Mirrors the order of the pixels, not their bits: at depth 8, 0x11223344 becomes 0x44332211.
uint32_t rReverse(uint32_t, uint32_t d) {
    int32_t p = bb.dst.pixPerWord, depth = bb.dst.depth;
    if (p == 1) return d;
    uint32_t result = 0;
    for (int32_t i = 0; i < p; i++) result |= pixelAt(d, i, depth) << ((p - 1 - i) * depth);
    return result;
}
// Clears each destination pixel that equals its source pixel: at depth 8, s = 0x01020304 and d =
// 0x01FF03FF give 0x00FF00FF.
uint32_t rClearEqual(uint32_t s, uint32_t d) {
    int32_t depth = bb.dst.depth;
    if (depth == 32) return s == d ? 0 : d;
    uint32_t result = d;
    for (int32_t i = 0; i < bb.dst.pixPerWord; i++)
        if (pixelAt(s, i, depth) == pixelAt(d, i, depth)) result &= ~(bitBltMasks[depth] << (i * depth));
    return result;
}
// Fills in a missing alpha from the source, at depth 32 only: s = 0x80112233 and d = 0x00445566
// give 0x80445566. A destination of 0, or one whose alpha is already set, stays as it is.
uint32_t rGiveAlpha(uint32_t s, uint32_t d) {
    if (bb.dst.depth != 32 || d == 0) return bb.dst.depth != 32 ? d : 0;
    if (d > 0xFFFFFF) return d;
    return (s & 0xFF000000) | d;
}

uint32_t rBlendBySourceAlpha(uint32_t s, uint32_t d) {
    uint32_t a = s >> 24;
    if (a == 0) return d;
    if (a == 255) return s;
    uint32_t result = 0;
    for (int32_t sh = 0; sh < 32; sh += 8) {
        uint32_t sb = (s >> sh) & 0xFF, db = (d >> sh) & 0xFF;
        // Adding 254 before the division rounds up: alpha 128 with source 200 over 0 gives 25600 /
        // 255 = 100.4, stored as 101. The alpha byte is blended like the colours.
        result |= (((255 - a) * db + a * sb + 254) / 255) << sh;
    }
    return result;
}

// One constant-alpha blend of a component of c bits.
inline uint32_t blendConstant(uint32_t sc, uint32_t dc, uint32_t a, uint32_t mask) {
    return ((sc * a + dc * (255 - a) + 254) / 255) & mask;
}

// Rules 30 and 31: blend by the constant source alpha; with paint, source pixels of 0 are transparent.
uint32_t blendConstantAlpha(uint32_t s, uint32_t d, bool paint) {
    int32_t depth = bb.dst.depth;
    // Must be 0 to 255 here; the -1 that callers without an alpha argument set would turn into a
    // huge unsigned weight.
    uint32_t a = static_cast<uint32_t>(bb.sourceAlpha);
    if (depth < 16) return d;
    if (paint && s == 0) return d;
    if (depth == 32) {
        uint32_t result = 0;
        for (int32_t sh = 0; sh < 32; sh += 8) result |= blendConstant((s >> sh) & 0xFF, (d >> sh) & 0xFF, a, 0xFF) << sh;
        return result;
    }
    uint32_t result = d;
    for (int32_t half = 0; half < 32; half += 16) {
        // A half outside the mask is not stored by bbStoreMasked, so blending it would be wasted
        // work.
        if ((bb.destMask & (0xFFFFu << half)) == 0) continue;
        uint32_t sp = (s >> half) & 0xFFFF, dp = (d >> half) & 0xFFFF;
        if (paint && sp == 0) continue;
        uint32_t pixel = 0;
        for (int32_t f = 0; f < 15; f += 5) pixel |= blendConstant((sp >> f) & 0x1F, (dp >> f) & 0x1F, a, 0x1F) << f;
        result = (result & ~(0xFFFFu << half)) | (pixel << half);
    }
    return result;
}
uint32_t rBlendConstant(uint32_t s, uint32_t d) { return blendConstantAlpha(s, d, false); }
uint32_t rPaintConstant(uint32_t s, uint32_t d) { return blendConstantAlpha(s, d, true); }

// Answers d unchanged, so the destination keeps its pixels; the result is what builds up in
// bb.bitCount over the words. Below 16 bits each differing pixel counts 1, above that the channel
// differences are summed, at most 3 * 255 = 765 for a 32-bit pixel.
uint32_t rPixelCount(uint32_t s, uint32_t d) {
    int32_t depth = bb.dst.depth;
    for (int32_t i = 0; i < bb.dst.pixPerWord; i++) {
        int32_t at = i * depth;
        // Only d was masked by bbStoreMasked, so without this test source pixels outside the
        // transfer would count as differences.
        if (((bb.destMask >> at) & bitBltMasks[depth]) == 0) continue;
        uint32_t sp = pixelAt(s, i, depth), dp = pixelAt(d, i, depth);
        if (depth < 16) {
            if (sp != dp) bb.bitCount++;
            continue;
        }
        int32_t bits = depth == 16 ? 5 : 8;
        for (int32_t f = 0; f < 3 * bits; f += bits) {
            int32_t a = static_cast<int32_t>((sp >> f) & bitBltMasks[bits]), b = static_cast<int32_t>((dp >> f) & bitBltMasks[bits]);
            bb.bitCount += std::abs(a - b);
        }
    }
    return d;
}

}  // namespace

// Rule 34: a premultiplied source over the destination, each byte saturating at 255.
uint32_t bbBlendPremultiplied(uint32_t s, uint32_t d) {
    uint32_t u = 255 - (s >> 24), result = 0;
    for (int32_t sh = 0; sh < 32; sh += 8) {
        // The shift divides by 256, not 255, so even a source word of 0 lowers a destination byte
        // of 255 to 254.
        uint32_t v = ((s >> sh) & 0xFF) + ((((d >> sh) & 0xFF) * u) >> 8);
        result |= (v > 255 ? 255 : v) << sh;
    }
    return result;
}

const uint32_t* const bitBltPalette8 = palette8.c;

// The index is the rule number, so entries must not move; a null entry has no function to call.
const BitBltRule bitBltRules[ruleCount] = {
    rClear, rAnd, rAndNotD, rSource, rNotSAndD, rDest, rXor, rOr, rNor, rNotXor, rNotD,
    rOrNotD, rNotS, rNotSOrD, rNand, rSet, nullptr, nullptr, rAdd, rSub, rAddSaturate,
    rAbsDiff, nullptr, nullptr, rBlendBySourceAlpha, rPaint, rErase, rMax, rMin, rMinNotS, rBlendConstant,
    rPaintConstant, rPixelCount, nullptr, bbBlendPremultiplied, nullptr, nullptr, rMultiply, rReverse, rClearEqual, rGiveAlpha,
};

// Dithers an 0xAARRGGBB colour to a 5-5-5 pixel with the dither value of its position.
static uint32_t dither555(uint32_t colour, uint32_t dv) {
    uint32_t pixel = 0;
    for (int32_t f = 0; f < 3; f++) {
        uint32_t c = (colour >> (8 * f)) & 0xFF;   // blue, green, red
        // For c = 100 the top five bits are 12 and the low three are 4, so v is 11, or 12 where dv
        // is below 8. The largest case is 30 + 1 = 31, which still fits the field.
        uint32_t v = ditherValue(c >> 3) + (dv < ditherThresholds[c & 7] ? 1 : 0);
        pixel |= v << (5 * f);
    }
    // A drawn pixel never becomes 0, the value that rPaint takes as transparent in a source.
    return pixel == 0 ? 1 : pixel;
}

// The rule-34 overlay of a 32-bit source onto 32-, 16- or suitably formatted 8-bit destinations.
bool bbAlphaOverlay() {
    int32_t depth = bb.dst.depth;
    // Bit 0 is set in both formatChannels and formatIndexed, so an 8-bit destination needs one of
    // them. Answering false leaves the destination untouched.
    if (!(depth == 32 || depth == 16 || (depth == 8 && (bb.dst.formatFlags & 1)))) return false;
    for (int32_t row = 0; row < bb.bbH; row++) {
        int32_t y = bb.dy + row;
        const uint8_t* src = bb.src.bits + static_cast<int64_t>(bb.sy + row) * bb.src.pitch + 4 * static_cast<int64_t>(bb.sx);
        uint8_t* dstRow = bb.dst.bits + static_cast<int64_t>(y) * bb.dst.pitch;
        for (int32_t i = 0; i < bb.bbW; i++) {
            uint32_t s = readWord(src + 4 * i, bb.src.swap);
            uint32_t a = s >> 24;
            int32_t x = bb.dx + i;
            if (depth == 32) {
                uint8_t* at = dstRow + 4 * x;
                // Alpha 0 must be skipped and not blended, because the blend's shift by 8 would
                // darken the destination slightly.
                if (a == 255) writeWord(at, bb.dst.swap, s);
                else if (a != 0) writeWord(at, bb.dst.swap, bbBlendPremultiplied(s, readWord(at, bb.dst.swap)));
            } else if (depth == 16) {
                if (a == 0) continue;
                uint8_t* at = dstRow + 4 * (x / 2);
                uint32_t w = readWord(at, bb.dst.swap);
                // Each word holds two pixels, and in a swapped word the left one is the high half:
                // x = 6 uses shift 16 when swapped and 0 otherwise.
                int32_t shift = bb.dst.swap ? 16 * (1 - x % 2) : 16 * (x % 2);
                uint32_t dv = ditherMatrix[(y & 3) * 4 + ((bb.sx + i) & 3)];
                uint32_t colour = s;
                if (a != 255) {
                    uint32_t dp = (w >> shift) & 0xFFFF;
                    // Each 5-bit field moves to the top of its byte, so 31 becomes 248, to match
                    // the 8-bit channels of the source.
                    uint32_t wide = 0xFF000000 | (((dp >> 10) & 0x1F) * 8) << 16 | (((dp >> 5) & 0x1F) * 8) << 8 | (dp & 0x1F) * 8;
                    colour = bbBlendPremultiplied(s, wide);
                }
                // Only this pixel's half is replaced; its neighbour in the word goes back as it
                // was read.
                w = (w & ~(0xFFFFu << shift)) | (dither555(colour, dv) << shift);
                writeWord(at, bb.dst.swap, w);
            } else {
                // A checkerboard of raised low bits stands in for a dither.
                uint32_t colour = ((x ^ y) & 1) ? s | 0x1F1F1F1F : s;
                // Alpha is read after the raising, which lifts a source alpha of 0 to 31, so the
                // cut at 31 keeps transparent pixels undrawn. From 224 on the colour is stored
                // without blending.
                uint32_t ca = colour >> 24;
                if (ca <= 31) continue;
                uint8_t* at = dstRow + x;
                if (ca < 224) colour = bbBlendPremultiplied(colour, palette8.c[*at]);
                // The source side's format turns the colour into a destination value; with neither
                // format the colour's low byte is stored.
                uint32_t pixel = bb.src.formatFlags == formatIndexed ? bb.src.colorTable[colour & bb.src.indexMask]
                                 : bb.src.formatFlags == formatChannels ? bbMapPixel(bb.src, colour)
                                                                        : colour;
                *at = static_cast<uint8_t>(pixel);
            }
        }
    }
    return true;
}
