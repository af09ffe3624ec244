// BitBlt warping: the destination filled with source samples taken along a quadrilateral, optionally averaged.
#include <cstring>

#include "ext/BitBltPlugin/exBitBlt.h"
#include "ext/BitBltPlugin/exBitBltState.h"

namespace {

constexpr int64_t unit = 16384;
constexpr uint32_t warpFields = 34;
constexpr uint32_t cornerFields[8] = {22, 23, 25, 26, 28, 29, 31, 32};   // A, B, C, D as (x, y)

// The sampling tables of the source depth.
struct Sampler {
    uint32_t pixMask;
    int32_t wordShift;
    int32_t indexMask;
    int32_t bitShift[32];
};

// The step from a to b in m steps, in 1/16384 pixel; *start moves so a negative walk ends on b.
int64_t stepOf(int64_t a, int64_t b, int64_t m, int64_t* start) {
    int64_t step;
    if (b > a) step = ((b - a) + unit) / (m + 1) + 1;
    else if (b == a) step = 0;
    else step = -(((a - b) + unit) / (m + 1)) - 1;
    *start = step < 0 ? b - step * m : a;
    return step;
}

// The raw source pixel at a sample point, or 0 outside the source.
uint32_t rawSample(const Sampler& t, int64_t x, int64_t y) {
    if (x < 0 || y < 0) return 0;
    int64_t px = x / unit, py = y / unit;
    if (px >= bb.src.width || py >= bb.src.height) return 0;
    const uint8_t* at = bb.src.bits + py * bb.src.pitch + 4 * (px >> t.wordShift);
    return (readWord(at, bb.src.swap) >> t.bitShift[px & t.indexMask]) & t.pixMask;
}

// A colour placed into the destination format's channels (unchanged without a format).
uint32_t toDestination(uint32_t c) {
    if (bb.dst.formatFlags == 0) return c;
    const BitBltSide& d = bb.dst;
    return (shl(c >> 16, d.shift[chRed]) & d.mask[chRed]) + (shl(c >> 8, d.shift[chGreen]) & d.mask[chGreen]) +
           (shl(c, d.shift[chBlue]) & d.mask[chBlue]) + (shl(c >> 24, d.shift[chAlpha]) & d.mask[chAlpha]);
}

// The channels of a raw source pixel: from the colour table, the source's channels, or (for a
// source whose flags were cleared because it matches the destination) the destination's layout.
void channelsOf(uint32_t v, uint32_t out[4]) {
    if (bb.src.formatFlags == formatIndexed) {
        uint32_t c = bb.src.colorTable[v & bb.src.indexMask];
        out[chRed] = (c >> 16) & 0xFF;
        out[chGreen] = (c >> 8) & 0xFF;
        out[chBlue] = c & 0xFF;
        out[chAlpha] = c >> 24;
        return;
    }
    const BitBltSide& layout = bb.src.formatFlags == formatChannels ? bb.src : bb.dst;
    for (uint32_t ch = 0; ch < 4; ch++) out[ch] = shr(v & layout.mask[ch], layout.shift[ch]);
}

// One destination pixel from n x n samples averaged.
uint32_t smoothedPixel(const Sampler& t, int64_t x, int64_t y, int32_t n, int64_t xs, int64_t ys, int64_t dxL,
                       int64_t dyL) {
    int64_t sxs = n == 2 ? xs >> 1 : xs / n, sys = n == 2 ? ys >> 1 : ys / n;
    int64_t rxs = n == 2 ? dxL >> 1 : dxL / n, rys = n == 2 ? dyL >> 1 : dyL / n;
    uint32_t sums[4] = {0, 0, 0, 0};
    int32_t count = 0;
    for (int32_t j = 0; j < n; j++) {
        int64_t px = x + j * rxs, py = y + j * rys;
        for (int32_t i = 0; i < n; i++, px += sxs, py += sys) {
            uint32_t v = rawSample(t, px, py);
            if (bb.rule == 25 && v == 0) continue;
            uint32_t ch[4];
            channelsOf(v, ch);
            for (uint32_t k = 0; k < 4; k++) sums[k] += ch[k];
            count++;
        }
    }
    if (count == 0 || (bb.rule == 25 && count < n * n / 2)) return 0;
    uint32_t avg[4];
    for (uint32_t k = 0; k < 4; k++) avg[k] = count == 4 ? sums[k] >> 2 : sums[k] / static_cast<uint32_t>(count);
    const BitBltSide& d = bb.dst;
    uint32_t pixel = (shl(avg[chBlue], d.shift[chBlue]) & d.mask[chBlue]) +
                     (shl(avg[chGreen], d.shift[chGreen]) & d.mask[chGreen]) +
                     (shl(avg[chRed], d.shift[chRed]) & d.mask[chRed]) +
                     (shl(avg[chAlpha], d.shift[chAlpha]) & d.mask[chAlpha]);
    if (pixel == 0 && (avg[chRed] | avg[chGreen] | avg[chBlue] | avg[chAlpha]) != 0)
        pixel = shl(1, d.shift[chBlue]) + shl(1, d.shift[chGreen]) + shl(1, d.shift[chRed]);
    return pixel;
}

// Whether two format objects match for warping: the same object, or the same fields.
bool warpFormatsMatch(oop a, oop b) {
    if (a == b) return true;
    uint32_t sa = isObjectRef(a) && a ? objDataSize(hdr(a)) : 0, sb = isObjectRef(b) && b ? objDataSize(hdr(b)) : 0;
    if (sa != sb) return bbFail(3507);
    if (sa && std::memcmp(objBody(hdr(a)), objBody(hdr(b)), sa) != 0) return bbFail(3512);
    return true;
}

// Samples every destination row between the two edge points and merges the words by the rule.
void warpRows(oop receiver, int32_t n) {
    int64_t c[8];
    for (uint32_t i = 0; i < 8; i++)
        if (!bbCoordinate(bbField(receiver, cornerFields[i]), INT64_MIN, &c[i], 2302, 2306)) return;
    const int64_t ax = c[0], ay = c[1], bx = c[2], by = c[3], cx = c[4], cy = c[5], ex = c[6], ey = c[7];
    int64_t m = bb.height - 1 < 1 ? 1 : bb.height - 1;
    int64_t lx, ly, rx, ry;
    int64_t dxL = stepOf(ax, bx, m, &lx), dyL = stepOf(ay, by, m, &ly);
    int64_t dxR = stepOf(ex, cx, m, &rx), dyR = stepOf(ey, cy, m, &ry);
    if (bb.destY < bb.clipY) {
        int64_t k = bb.clipY - bb.destY;
        lx += k * dxL;
        ly += k * dyL;
        rx += k * dxR;
        ry += k * dyR;
    }
    Sampler t;
    int32_t s = bb.src.depth;
    t.pixMask = bitBltMasks[s];
    t.wordShift = 0;
    while ((1 << t.wordShift) < 32 / s) t.wordShift++;
    t.indexMask = 32 / s - 1;
    for (int32_t i = 0; i < 32 / s; i++) t.bitShift[i] = bb.src.swap ? 32 - (i + 1) * s : i * s;
    const int32_t p = bb.dst.pixPerWord, d = bb.dst.depth;
    const uint32_t dstPixMask = bitBltMasks[d];
    const BitBltRule rule = bitBltRules[bb.rule];
    const int64_t w = bb.width - 1 < 1 ? 1 : bb.width - 1;
    for (int32_t row = 0; row < bb.bbH; row++) {
        int32_t y = bb.dy + row;
        int64_t px, py;
        int64_t xs = stepOf(lx, rx, w, &px), ys = stepOf(ly, ry, w, &py);
        if (bb.destX < bb.clipX) {
            int64_t k = bb.clipX - bb.destX;
            px += k * xs;
            py += k * ys;
        }
        uint32_t halftone = bb.noHalftone ? 0xFFFFFFFFu : bbHalftoneWord(y);
        uint8_t* dstRow = bb.dst.bits + static_cast<int64_t>(y) * bb.dst.pitch;
        for (int32_t k = 0; k < bb.nWords; k++) {
            int32_t word = bb.dx / p + k;
            int32_t from = word * p < bb.dx ? bb.dx : word * p;
            int32_t to = (word + 1) * p < bb.dx + bb.bbW ? (word + 1) * p : bb.dx + bb.bbW;
            uint32_t gathered = 0;
            for (int32_t x = from; x < to; x++) {
                uint32_t pixel = n > 1 ? smoothedPixel(t, px, py, n, xs, ys, dxL, dyL)
                                       : toDestination(bbMapPixel(bb.src, rawSample(t, px, py)));
                px += xs;
                py += ys;
                int32_t at = x % p;
                gathered |= shl(pixel & dstPixMask, bb.dst.swap ? 32 - d * (at + 1) : d * at);
            }
            uint32_t mask = k == 0 ? bb.mask1 : k == bb.nWords - 1 ? bb.mask2 : 0xFFFFFFFFu;
            bbStoreMasked(dstRow + 4 * word, gathered & halftone, mask, rule);
        }
        lx += dxL;
        ly += dyL;
        rx += dxR;
        ry += dyR;
    }
    bb.affLeft = bb.dx;
    bb.affRight = bb.dx + bb.bbW;
    bb.affTop = bb.dy;
    bb.affBottom = bb.dy + bb.bbH;
}

}  // namespace

// Checks the depths and smoothing, clips against the clip rectangle only, then warps.
oop primitiveWarpBitssmoothing(oop receiver, oop smoothing) {
    bb.failure = 0;
    if (!isSmallInteger(smoothing)) {
        bbFail(3487);
        return bbAnswer(receiver);
    }
    int32_t n = smallIntegerValue(smoothing);
    bb.sourceAlpha = -1;
    if (!bbLoad(receiver, true)) return bbAnswer(receiver);
    bb.bitCount = 0;
    if (bb.dst.depth < 16) {
        if (!bb.noSource && bb.src.depth != bb.dst.depth) bbFail(3491);
        else if (n > 1) bbFail(3494);
        else if (!bb.noSource && bb.src.form != bb.dst.form)
            warpFormatsMatch(bbField(bb.src.form, 5), bbField(bb.dst.form, 5));
        if (bb.failure) return bbAnswer(receiver);
    }
    if (bb.noSource || !bbClip(true)) {
        bbNoneAffected();
    } else {
        bbComputeMasks();
        bb.hDir = bb.vDir = 1;
        if (bbPointerFields(receiver) < warpFields) bbFail(4175);
        else warpRows(receiver, n);
    }
    if (bb.failure == 0 && bb.rule == 32) {
        if (!fitsSmallInteger(bb.bitCount)) bbFail(3571);
        else return bbAnswer(makeSmallInteger(static_cast<int32_t>(bb.bitCount)));
    }
    return bbAnswer(receiver);
}
