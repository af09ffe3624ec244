// BitBlt string display, line drawing and warping against the reference model, with their failures.
#include "ext/BitBltPlugin/exBitBltKit.h"

#include <string>

using namespace bbkit;

namespace {

class BitBltDrawTest : public BitBltKit {
protected:
    oop array(const std::vector<oop>& elements) {
        oop a = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), int32_t(elements.size())));
        for (size_t i = 0; i < elements.size(); i++) storeOop(hdr(a), uint32_t(i), elements[i]);
        return a;
    }
    oop text(const std::string& s) {
        oop b = bytes(uint32_t(s.size()));
        std::memcpy(body(b), s.data(), s.size());
        return b;
    }
    // A double object holding v.
    oop number(double v) {
        ObjectHeader* h = allocObject(sysOop(doubleClassOopX), 8, flagsBytes, 0);
        std::memcpy(objBody(h), &v, 8);
        return oopOf(h);
    }
};

// The step of a walk from a to b in m steps, 1/16384 pixel, and its starting point.
int64_t warpStep(int64_t a, int64_t b, int64_t m, int64_t* start) {
    int64_t s = b > a ? (b - a + 16384) / (m + 1) + 1 : b == a ? 0 : -((a - b + 16384) / (m + 1)) - 1;
    *start = s < 0 ? b - s * m : a;
    return s;
}

}  // namespace

// Glyphs drawn one after the other from a font strip, kerned, by copyBits (same depth) and by
// the direct mapping path (a 1-bit strip onto an 8-bit form); clipped glyphs still advance.
TEST_F(BitBltDrawTest, StringsDrawGlyphByGlyph) {
    for (int32_t destDepth : {1, 8}) {
        oop strip = form(30, 4, 1, identity());
        scramble(strip, 21);
        oop dst = form(45, 6, destDepth, identity());
        scramble(dst, 22);
        std::vector<int32_t> edges = {0, 5, 9, 16, 22, 30};
        std::vector<oop> xs, map(256, si(0));
        for (int32_t e : edges) xs.push_back(si(e));
        map['a'] = si(1), map['b'] = si(2), map['c'] = si(3), map['d'] = si(4);
        oop glyphMap = array(map), xTable = array(xs);
        const std::string s = "xabcdab";
        for (int32_t kern : {0, -2, 3}) {
            Request q;
            q.rule = 7, q.dx = -3, q.dy = 1, q.w = 0, q.h = 4, q.sx = 0, q.sy = 0, q.cx = 0, q.cy = 0, q.cw = 40, q.ch = 6;
            q.destSwap = true;
            Pixels model = pixels(dst), source = pixels(strip);
            int64_t x = q.dx;
            for (int32_t i = 2; i <= 7; i++) {
                int32_t g = smallIntegerValue(map[uint8_t(s[size_t(i - 1)])]);
                Request one = q;
                one.dx = x, one.sx = edges[size_t(g)], one.w = edges[size_t(g) + 1] - edges[size_t(g)];
                modelCopy(&model, source, one, [](uint32_t v) { return v; });
                x += one.w + kern;
            }
            oop b = bitBlt(dst, strip, nil(), q);
            lastFailure = 0;
            EXPECT_EQ(primitiveDisplayStringstringfromtomapxTablekern(b, text(s), si(2), si(7), glyphMap, xTable, si(kern)), b);
            EXPECT_EQ(lastFailure, 0);
            EXPECT_EQ(pixels(dst).v, model.v) << "depth " << destDepth << " kern " << kern;
            EXPECT_EQ(bitBltAffected().left, -3);
        }
        // start after stop draws nothing; failures carry their details.
        Pixels before = pixels(dst);
        Request q;
        q.rule = 3, q.h = 4;
        oop b = bitBlt(dst, strip, nil(), q);
        EXPECT_EQ(primitiveDisplayStringstringfromtomapxTablekern(b, text(s), si(3), si(2), glyphMap, xTable, si(0)), b);
        struct Bad { oop str, start, stop, map, table, kern; int32_t detail; };
        std::vector<oop> shortMap(255, si(0));
        std::vector<oop> lastGlyph(256, si(5));
        const Bad bad[] = {
            {text(s), si(1), si(7), glyphMap, xTable, nil(), 3274},
            {text(s), si(1), si(7), text("m"), xTable, si(0), 3276},
            {text(s), si(1), si(7), array(shortMap), xTable, si(0), 3279},
            {text(s), si(1), nil(), glyphMap, xTable, si(0), 3283},
            {text(s), nil(), si(7), glyphMap, xTable, si(0), 3284},
            {glyphMap, si(1), si(7), glyphMap, xTable, si(0), 3287},
            {text(s), si(1), si(8), glyphMap, xTable, si(0), 3290},
            {text(s), si(0), si(7), glyphMap, xTable, si(0), 3290},
            {text(s), si(1), si(1), array(lastGlyph), xTable, si(0), 3303},
        };
        for (const Bad& k : bad) {
            lastFailure = 0;
            EXPECT_EQ(primitiveDisplayStringstringfromtomapxTablekern(b, k.str, k.start, k.stop, k.map, k.table, k.kern), 0u);
            EXPECT_EQ(lastFailure, k.detail);
        }
        EXPECT_EQ(pixels(dst).v, before.v);
    }
}

// Lines in every octant, clipped at both ends: the pen is stamped at every point after the
// start and before the end, and the end point is stored back into the BitBlt object.
TEST_F(BitBltDrawTest, LinesStampThePenInEveryOctant) {
    oop pen = form(2, 2, 1, identity());
    std::memset(body(bbFieldOf(pen, 0)), 0xFF, 8);
    oop dst = form(64, 48, 1, identity());
    struct Line { int32_t x0, y0, dx, dy; };
    const Line lines[] = {{20, 20, 10, 3}, {20, 20, 3, 10}, {20, 20, -10, 3}, {20, 20, -3, 10}, {20, 20, 10, -3},
                          {20, 20, 3, -10}, {20, 20, -10, -3}, {20, 20, -3, -10}, {-5, 10, 80, 7}, {30, -6, -4, 70},
                          {20, 20, 0, 0}, {20, 20, 1, 0}, {5, 5, 40, 40}};
    for (const Line& l : lines) {
        std::memset(body(bbFieldOf(dst, 0)), 0, 8 * 48);
        Request q;
        q.rule = 7, q.dx = l.x0, q.dy = l.y0, q.w = 2, q.h = 2, q.cx = 2, q.cy = 2, q.cw = 58, q.ch = 42;
        Pixels model = pixels(dst), source = pixels(pen);
        int32_t sx = l.dx > 0 ? 1 : l.dx < 0 ? -1 : 0, sy = l.dy > 0 ? 1 : l.dy < 0 ? -1 : 0;
        int32_t X = std::abs(l.dx), Y = std::abs(l.dy);
        int64_t x = l.x0, y = l.y0;
        bool xMajor = Y < X;
        int32_t n = xMajor ? X : Y, minor = xMajor ? Y : X, pv = n / 2;
        for (int32_t i = 1; i <= n; i++) {
            if (xMajor) x += sx; else y += sy;
            pv -= minor;
            if (pv < 0) {
                if (xMajor) y += sy; else x += sx;
                pv += n;
            }
            if (i < n) {
                Request at = q;
                at.dx = x, at.dy = y;
                modelCopy(&model, source, at, [](uint32_t v) { return v; });
            }
        }
        oop b = bitBlt(dst, pen, nil(), q);
        EXPECT_EQ(primitiveDrawLoopXY(b, si(l.dx), si(l.dy)), b);
        EXPECT_EQ(lastFailure, 0);
        EXPECT_EQ(pixels(dst).v, model.v) << "line from " << l.x0 << "," << l.y0 << " by " << l.dx << "," << l.dy;
        EXPECT_EQ(bbFieldOf(b, 10), si(l.x0 + l.dx));
        EXPECT_EQ(bbFieldOf(b, 11), si(l.y0 + l.dy));
        if (l.dx == 0 && l.dy == 0) {
            BitBltAffected a = bitBltAffected();
            EXPECT_EQ(a.left, 9999);
            EXPECT_EQ(a.right, -9999);
        }
    }
    // The end point of a line from a float origin beyond the SmallInteger range is stored as a
    // large integer; bad deltas fail.
    oop b = bitBlt(dst, pen, nil(), Request{});
    storeOop(hdr(b), 10, number(2000000000.0));
    EXPECT_EQ(primitiveDrawLoopXY(b, si(3), si(0)), b);
    EXPECT_EQ(classOf(bbFieldOf(b, 10)), sysOop(largePositiveIntegerClassOopX));
    lastFailure = 0;
    primitiveDrawLoopXY(b, nil(), si(0));
    EXPECT_EQ(lastFailure, 3370);
    primitiveDrawLoopXY(b, si(0), number(1.0));
    EXPECT_EQ(lastFailure, 3371);
}

// Warping along the source's own rectangle, one sample a pixel and 2 x 2 samples averaged,
// against a model that walks the same edges; a short warping object and smoothing at depth 8 fail.
TEST_F(BitBltDrawTest, WarpingSamplesAlongTheQuadrilateral) {
    const int32_t sw = 12, shh = 9, dw = 10, dh = 7;
    oop src = form(sw, shh, 32, argb()), dst = form(dw, dh, 32, argb());
    scramble(src, 31);
    Pixels source = pixels(src);
    auto sample = [&](int64_t x, int64_t y) -> uint32_t {
        if (x < 0 || y < 0 || x / 16384 >= sw || y / 16384 >= shh) return 0;
        return source.at(int32_t(x / 16384), int32_t(y / 16384));
    };
    for (int32_t n : {1, 2}) {
        scramble(dst, 32 + n);
        Request q;
        q.rule = 3, q.dx = 0, q.dy = 0, q.w = dw, q.h = dh, q.cx = 1, q.cy = 1, q.cw = 100, q.ch = 100;
        oop b = bitBlt(dst, src, nil(), q);
        q.dx = -1;   // the destination starts left of the clip rectangle
        storeOop(hdr(b), 10, si(-1));
        const int64_t corners[8] = {0, 0, 0, 16384 * shh, 16384 * sw, 16384 * shh, 16384 * sw, 0};
        const uint32_t cornerFields[8] = {22, 23, 25, 26, 28, 29, 31, 32};
        for (uint32_t i = 0; i < 8; i++) storeOop(hdr(b), cornerFields[i], si(corners[i]));
        Pixels model = pixels(dst);
        int64_t m = dh - 1, lx, ly, rx, ry;
        int64_t dxL = warpStep(corners[0], corners[2], m, &lx), dyL = warpStep(corners[1], corners[3], m, &ly);
        int64_t dxR = warpStep(corners[6], corners[4], m, &rx), dyR = warpStep(corners[7], corners[5], m, &ry);
        lx += dxL, ly += dyL, rx += dxR, ry += dyR;   // the clip rectangle starts one row down
        for (int32_t y = 1; y < dh; y++) {
            int64_t px, py, xs = warpStep(lx, rx, dw - 1, &px), ys = warpStep(ly, ry, dw - 1, &py);
            px += 2 * xs, py += 2 * ys;   // and two columns right of the destination x
            for (int32_t x = 1; x < dw - 1; x++, px += xs, py += ys) {
                if (n == 1) {
                    model.at(x, y) = sample(px, py);
                    continue;
                }
                uint32_t sums[4] = {0, 0, 0, 0};
                for (int32_t j = 0; j < 2; j++)
                    for (int32_t i = 0; i < 2; i++) {
                        uint32_t v = sample(px + i * (xs >> 1) + j * (dxL >> 1), py + i * (ys >> 1) + j * (dyL >> 1));
                        for (int32_t c = 0; c < 4; c++) sums[c] += v >> (8 * c) & 255;
                    }
                uint32_t v = 0;
                for (int32_t c = 0; c < 4; c++) v |= (sums[c] >> 2) << (8 * c);
                model.at(x, y) = v;
            }
            lx += dxL, ly += dyL, rx += dxR, ry += dyR;
        }
        EXPECT_EQ(primitiveWarpBitssmoothing(b, si(n)), b);
        EXPECT_EQ(lastFailure, 0);
        EXPECT_EQ(pixels(dst).v, model.v) << "smoothing " << n;
    }
    // Failures: a BitBlt object without the corners, smoothing at depth 8, a nil corner.
    oop small = object(makeTestClass(formatPointers | 22), 22);
    Request q;
    q.rule = 3, q.w = 4, q.h = 4;
    oop full = bitBlt(dst, src, nil(), q);
    for (uint32_t i = 0; i < 22; i++) storeOop(hdr(small), i, bbFieldOf(full, i));
    lastFailure = 0;
    primitiveWarpBitssmoothing(small, si(1));
    EXPECT_EQ(lastFailure, 4175);
    oop d8 = form(8, 4, 8, identity()), s8 = form(8, 4, 8, identity());
    oop b8 = bitBlt(d8, s8, nil(), q);
    lastFailure = 0;
    primitiveWarpBitssmoothing(b8, si(2));
    EXPECT_EQ(lastFailure, 3494);
    oop b32 = bitBlt(dst, src, nil(), q);
    lastFailure = 0;
    primitiveWarpBitssmoothing(b32, si(1));
    EXPECT_EQ(lastFailure, 2302);
    lastFailure = 0;
    primitiveWarpBitssmoothing(b32, nil());
    EXPECT_EQ(lastFailure, 3487);
}

// Rule 34 onto 16- and 8-bit forms: opaque and transparent source pixels, and blends in between,
// stay within the destination's pixels.
TEST_F(BitBltDrawTest, AlphaOverlayOntoSixteenAndEightBitForms) {
    oop src = form(6, 2, 32, argb());
    uint32_t* s = reinterpret_cast<uint32_t*>(body(bbFieldOf(src, 0)));
    const uint32_t colours[12] = {0xFFFF0000, 0x00FFFFFF, 0x80404040, 0xFF00FF00, 0xFF0000FF, 0x10101010,
                                  0xFFFFFFFF, 0xFF000000, 0xE0E0E0E0, 0x20202020, 0xFF123456, 0x00000000};
    for (int i = 0; i < 12; i++) s[i] = __builtin_bswap32(colours[i]);
    oop d16 = form(6, 2, 16, channels(10, 31, 5, 31, 0, 31));
    Request q;
    q.rule = 34, q.w = 6, q.h = 2;
    primitiveCopyBits(bitBlt(d16, src, nil(), q));
    EXPECT_EQ(lastFailure, 0);
    Pixels p16 = pixels(d16);
    EXPECT_EQ(p16.at(0, 0), 31u << 10);   // opaque red, dithered at a dither value of 0
    EXPECT_EQ(p16.at(1, 0), 0u);          // transparent: left as it was
    EXPECT_EQ(p16.at(4, 0), 31u);         // opaque blue
    std::vector<uint32_t> grey;
    for (uint32_t i = 0; i < 256; i++) grey.push_back(i * 0x010101);
    oop d8 = form(6, 2, 8, indexed(grey));
    std::memset(body(bbFieldOf(d8, 0)), 7, 16);
    q.rule = 34;
    oop s8 = form(6, 2, 32, indexed(grey));
    std::memcpy(body(bbFieldOf(s8, 0)), s, 48);
    primitiveCopyBits(bitBlt(d8, s8, nil(), q));
    EXPECT_EQ(lastFailure, 0);
    Pixels p8 = pixels(d8);
    EXPECT_EQ(p8.at(1, 0), 7u);   // a transparent source pixel leaves the destination
    EXPECT_EQ(p8.at(5, 0), 7u);
}
