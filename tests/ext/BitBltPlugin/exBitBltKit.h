// BitBlt test kit: forms and BitBlt objects in test memory, and a plain one-pixel-at-a-time reference model.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/BitBltPlugin/exBitBlt.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"

namespace bbkit {

inline int32_t lastFailure = 0;
inline void recordFailure(int32_t detail) { lastFailure = detail; }

// A form's pixels as plain values, row by row.
struct Pixels {
    int32_t w = 0, h = 0, depth = 1;
    std::vector<uint32_t> v;
    uint32_t& at(int32_t x, int32_t y) { return v[static_cast<size_t>(y) * w + x]; }
    uint32_t at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

inline uint32_t pixMask(int32_t d) { return d == 32 ? 0xFFFFFFFFu : (1u << d) - 1; }

// A pixel of packed rows: pitch bytes a row, big-endian words when swap.
inline uint32_t packedPixel(const uint8_t* bits, int32_t pitch, int32_t depth, bool swap, int32_t x, int32_t y) {
    int32_t p = 32 / depth;
    uint32_t w;
    std::memcpy(&w, bits + static_cast<size_t>(y) * pitch + 4 * (x / p), 4);
    if (swap) w = __builtin_bswap32(w);
    int32_t i = x % p;
    int32_t shift = swap ? 32 - depth * (i + 1) : depth * i;
    return (w >> shift) & pixMask(depth);
}
inline void setPackedPixel(uint8_t* bits, int32_t pitch, int32_t depth, bool swap, int32_t x, int32_t y, uint32_t v) {
    int32_t p = 32 / depth;
    uint8_t* at = bits + static_cast<size_t>(y) * pitch + 4 * (x / p);
    uint32_t w;
    std::memcpy(&w, at, 4);
    if (swap) w = __builtin_bswap32(w);
    int32_t i = x % p;
    int32_t shift = swap ? 32 - depth * (i + 1) : depth * i;
    w = (w & ~(pixMask(depth) << shift)) | ((v & pixMask(depth)) << shift);
    if (swap) w = __builtin_bswap32(w);
    std::memcpy(at, &w, 4);
}

// The pixel index of x within its word counted from the low end.
inline int32_t lowIndex(int32_t x, int32_t depth, bool swap) {
    int32_t p = 32 / depth;
    return swap ? p - 1 - x % p : x % p;
}

// Channel fields of a pixel for the partitioned rules: (bits, count) by depth.
inline void partitionShape(int32_t depth, int32_t* bits, int32_t* count) {
    if (depth < 16) *bits = depth, *count = 1;
    else if (depth == 16) *bits = 5, *count = 3;
    else *bits = 8, *count = 3;
}

// One partitioned rule on one pixel, field by field (the fields above them cleared).
template <typename Op>
uint32_t byFields(uint32_t s, uint32_t d, int32_t depth, Op op) {
    int32_t b, n;
    partitionShape(depth, &b, &n);
    uint32_t m = pixMask(b), r = 0;
    for (int32_t f = 0; f < n; f++) r |= (op(s >> (f * b) & m, d >> (f * b) & m, m) & m) << (f * b);
    return r;
}

// A rule on one pixel, as the rules are defined for single pixels.
inline uint32_t modelRule(int32_t rule, uint32_t s, uint32_t d, int32_t depth, int32_t low, int32_t alpha,
                          int64_t* count) {
    uint32_t pm = pixMask(depth);
    switch (rule) {
    case 0: return 0;
    case 1: return s & d;
    case 2: return s & ~d & pm;
    case 3: return s;
    case 4: return ~s & d;
    case 5: return d;
    case 6: return s ^ d;
    case 7: return s | d;
    case 8: return ~s & ~d & pm;
    case 9: return (~s ^ d) & pm;
    case 10: return ~d & pm;
    case 11: return (s | ~d) & pm;
    case 12: return ~s & pm;
    case 13: return (~s | d) & pm;
    case 14: return (~s | ~d) & pm;
    case 15: return pm;
    case 18: return (s + d) & pm;
    case 19: return (s - d) & pm;
    case 20: return byFields(s, d, depth, [](uint32_t a, uint32_t b, uint32_t m) { return a + b > m ? m : a + b; });
    case 21: return byFields(s, d, depth, [](uint32_t a, uint32_t b, uint32_t) { return a > b ? a - b : b - a; });
    case 24: {
        uint32_t a = s >> 24;
        if (a == 0) return d;
        if (a == 255) return s;
        uint32_t r = 0;
        for (int sh = 0; sh < 32; sh += 8) r |= (((255 - a) * (d >> sh & 255) + a * (s >> sh & 255) + 254) / 255) << sh;
        return r;
    }
    case 25: return s ? s : d;
    case 26: return s ? 0 : d;
    case 27: return byFields(s, d, depth, [](uint32_t a, uint32_t b, uint32_t) { return a > b ? a : b; });
    case 28: return byFields(s, d, depth, [](uint32_t a, uint32_t b, uint32_t) { return a < b ? a : b; });
    case 29: return byFields(~s & pm, d, depth, [](uint32_t a, uint32_t b, uint32_t) { return a < b ? a : b; });
    case 30:
    case 31: {
        if (depth < 16) return d;
        if (rule == 31 && s == 0) return d;
        int32_t b = depth == 16 ? 5 : 8, n = depth == 16 ? 3 : 4;
        uint32_t r = 0, m = pixMask(b);
        for (int32_t f = 0; f < n; f++)
            r |= (((s >> (f * b) & m) * alpha + (d >> (f * b) & m) * (255 - alpha) + 254) / 255 & m) << (f * b);
        return r;
    }
    case 32: {
        if (depth < 16) *count += s != d;
        else {
            int32_t b = depth == 16 ? 5 : 8;
            for (int32_t f = 0; f < 3; f++) *count += std::abs(int32_t(s >> (f * b) & pixMask(b)) - int32_t(d >> (f * b) & pixMask(b)));
        }
        return d;
    }
    case 34: {
        uint32_t u = 255 - (s >> 24), r = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            uint32_t v = (s >> sh & 255) + (((d >> sh & 255) * u) >> 8);
            r |= (v > 255 ? 255 : v) << sh;
        }
        return r;
    }
    case 37:
        if (depth < 16 && low >= 3) return 0;
        return byFields(s, d, depth, [depth](uint32_t a, uint32_t b, uint32_t m) {
            int32_t bits = depth < 16 ? depth : depth == 16 ? 5 : 8;
            return (((a + 1) * (b + 1) - 1) >> bits) & m;
        });
    case 39: return s == d ? 0 : d;
    case 40:
        if (depth != 32) return d;
        if (d == 0) return 0;
        if (d > 0xFFFFFF) return d;
        return (s & 0xFF000000) | d;
    default: ADD_FAILURE() << "no model for rule " << rule; return d;
    }
}

// What one transfer asks for, in the BitBlt object's terms.
struct Request {
    int32_t rule = 3;
    int64_t dx = 0, dy = 0, w = 0, h = 0, sx = 0, sy = 0;
    int64_t cx = 0, cy = 0, cw = 1 << 20, ch = 1 << 20;
    bool hasSource = true;
    std::vector<uint32_t> halftone;   // one native word a row; empty for none
    int32_t alpha = -1;
    bool destSwap = true;
};

// The model of a copy: every destination pixel inside the destination, the clip rectangle and the
// request, whose source pixel lies inside the source, becomes the rule's result of its source
// pixel (mapped, masked to the destination depth, anded with the halftone) and its own value.
template <typename Map>
int64_t modelCopy(Pixels* dst, const Pixels& src, const Request& q, Map map) {
    Pixels before = *dst;
    int64_t count = 0;
    int64_t cx = q.cx, cy = q.cy, cw = q.cw, ch = q.ch;
    if (cx < 0) cw += cx, cx = 0;
    if (cy < 0) ch += cy, cy = 0;
    int32_t d = dst->depth, p = 32 / d;
    uint32_t pm = pixMask(d);
    int64_t y0 = q.dy < 0 ? 0 : q.dy, y1 = q.dy + q.h < dst->h ? q.dy + q.h : dst->h;
    int64_t x0 = q.dx < 0 ? 0 : q.dx, x1 = q.dx + q.w < dst->w ? q.dx + q.w : dst->w;
    for (int64_t y = y0; y < y1; y++) {
        for (int64_t x = x0; x < x1; x++) {
            if (x < 0 || y < 0 || x >= dst->w || y >= dst->h || x < cx || x >= cx + cw || y < cy || y >= cy + ch) continue;
            int64_t sxp = x - q.dx + q.sx, syp = y - q.dy + q.sy;
            uint32_t s = pm;
            if (q.hasSource) {
                if (sxp < 0 || syp < 0 || sxp >= src.w || syp >= src.h) continue;
                s = map(src.at(int32_t(sxp), int32_t(syp))) & pm;
            }
            int32_t xi = int32_t(x), yi = int32_t(y);
            if (!q.halftone.empty()) {
                uint32_t hw = q.halftone[size_t(yi) % q.halftone.size()];
                int32_t i = xi % p;
                s &= hw >> (q.destSwap ? 32 - d * (i + 1) : d * i) & pm;
            }
            uint32_t dv = before.at(xi, yi);
            uint32_t r;
            if (q.rule == 38) {
                int32_t mirror = xi / p * p + (p - 1 - xi % p);
                bool inSpan = mirror >= q.dx && mirror < q.dx + q.w && mirror >= cx && mirror < cx + cw && mirror < dst->w;
                if (q.hasSource) {
                    int64_t msx = mirror - q.dx + q.sx;
                    inSpan = inSpan && msx >= 0 && msx < src.w;
                }
                r = p == 1 ? dv : (!q.hasSource || inSpan) ? before.at(mirror, yi) : 0;
            } else {
                r = modelRule(q.rule, s, dv, d, lowIndex(xi, d, q.destSwap), q.alpha, &count) & pm;
            }
            dst->at(xi, yi) = r;
        }
    }
    return count;
}

// Deterministic pseudo-random words.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed * 2654435761u + 12345) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Test memory with the classes a BitBlt needs: forms, BitBlt objects, pixel formats.
class BitBltKit : public ::testing::Test {
protected:
    oop formClass = 0, bitBltClass = 0, formatClass = 0;

    // The ordinary tests need only a small large space.
    void SetUp() override { startWorld(60000); }

    // Starts test memory with a large space of the size given and makes the classes.
    void startWorld(uint32_t largeWords) {
        SpaceSizes z{};
        z.survivorWords = 4000;
        z.edenWords = 60000;
        z.largeWords = largeWords;
        z.fixedWords = 2000;
        z.permWords = 2000;
        z.oldWords = 100000;
        ASSERT_TRUE(startTestMemory(&z));
        initSysOopRegistry();
        formClass = makeTestClass(formatPointers | 6);
        bitBltClass = makeTestClass(formatPointers | 34);
        formatClass = makeTestClass(formatPointers | formatIndexable);
        ASSERT_TRUE(formClass && bitBltClass && formatClass);
        bitBltFailHook = recordFailure;
        lastFailure = 0;
    }

    oop nil() { return nilOop(); }
    oop si(int64_t v) { return makeSmallInteger(int32_t(v)); }

    // A pointer object of n fields of class cls, nil-filled.
    oop object(oop cls, uint32_t n) {
        ObjectHeader* h = allocObject(cls, 4 * n, flagsPointers, nilOop());
        EXPECT_NE(h, nullptr);
        return h ? oopOf(h) : nilOop();
    }
    oop bytes(uint32_t n) {
        ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        if (h && n) std::memset(objBody(h), 0, n);
        return h ? oopOf(h) : nilOop();
    }
    uint8_t* body(oop x) { return reinterpret_cast<uint8_t*>(objBody(hdr(x))); }

    // A channel format: (shift, mask) for red, green, blue and, when given, alpha.
    oop channels(int32_t rs, int32_t rm, int32_t gs, int32_t gm, int32_t bs, int32_t bm, int32_t as = -1, int32_t am = 0) {
        oop f = object(formatClass, as < 0 ? 6 : 8);
        int32_t v[8] = {rs, rm, gs, gm, bs, bm, as, am};
        for (uint32_t i = 0; i < (as < 0 ? 6u : 8u); i++) storeOop(hdr(f), i, si(v[i]));
        return f;
    }
    // The 0xAARRGGBB layout, which maps every 32-bit pixel to itself.
    oop argb() { return channels(16, 255, 8, 255, 0, 255, 24, 255); }
    // A layout that maps every pixel of 16 bits or fewer to itself.
    oop identity() { return channels(0, 0, 0, 0, 0, 0xFFFF); }
    // An indexed format of the given colours (0xRRGGBB), 13-bit components.
    oop indexed(const std::vector<uint32_t>& colours) {
        oop f = object(formatClass, 3);
        oop t = bytes(uint32_t(6 * colours.size()));
        uint8_t* b = body(t);
        for (size_t i = 0; i < colours.size(); i++) {
            uint32_t c[3] = {colours[i] >> 16 & 255, colours[i] >> 8 & 255, colours[i] & 255};
            for (int k = 0; k < 3; k++) {
                uint32_t v = c[k] << 5;
                b[6 * i + 2 * k] = uint8_t(v);
                b[6 * i + 2 * k + 1] = uint8_t(v >> 8);
            }
        }
        storeOop(hdr(f), 1, t);
        return f;
    }

    // A form of w x h pixels; a negative depth stores little-endian words.
    oop form(int32_t w, int32_t h, int32_t depth, oop format) {
        int32_t d = depth < 0 ? -depth : depth, p = 32 / d;
        uint32_t pitch = uint32_t((w + p - 1) / p * 4);
        oop f = object(formClass, 6);
        storeOop(hdr(f), 0, bytes(pitch * uint32_t(h)));
        storeOop(hdr(f), 1, si(w));
        storeOop(hdr(f), 2, si(h));
        storeOop(hdr(f), 4, si(depth));
        storeOop(hdr(f), 5, format);
        return f;
    }
    int32_t depthOf(oop f) { int32_t d = smallIntegerValue(bbFieldOf(f, 4)); return d < 0 ? -d : d; }
    bool swapOf(oop f) { return smallIntegerValue(bbFieldOf(f, 4)) > 0; }
    oop bbFieldOf(oop x, uint32_t i) { return objBody(hdr(x))[i]; }
    int32_t pitchOf(oop f) {
        int32_t d = depthOf(f), p = 32 / d;
        return (smallIntegerValue(bbFieldOf(f, 1)) + p - 1) / p * 4;
    }
    // The form's pixels read plainly.
    Pixels pixels(oop f) {
        Pixels px;
        px.w = smallIntegerValue(bbFieldOf(f, 1));
        px.h = smallIntegerValue(bbFieldOf(f, 2));
        px.depth = depthOf(f);
        for (int32_t y = 0; y < px.h; y++)
            for (int32_t x = 0; x < px.w; x++)
                px.v.push_back(packedPixel(body(bbFieldOf(f, 0)), pitchOf(f), px.depth, swapOf(f), x, y));
        return px;
    }
    // Fills every byte of the form's bits with pseudo-random values.
    void scramble(oop f, uint32_t seed) {
        Random r(seed);
        oop bits = bbFieldOf(f, 0);
        uint32_t n = objDataSize(hdr(bits));
        for (uint32_t i = 0; i < n; i++) body(bits)[i] = uint8_t(r.next() >> 24);
    }

    // A BitBlt object for a request (one object, refilled for every request).
    oop reusedBitBlt = 0;
    oop bitBlt(oop dest, oop source, oop halftone, const Request& q) {
        if (!reusedBitBlt) reusedBitBlt = object(bitBltClass, 34);
        oop b = reusedBitBlt;
        for (uint32_t i = 0; i < 34; i++) storeOop(hdr(b), i, nilOop());
        storeOop(hdr(b), 0, dest);
        storeOop(hdr(b), 3, source);
        storeOop(hdr(b), 6, halftone);
        storeOop(hdr(b), 9, si(q.rule));
        int64_t v[] = {q.dx, q.dy, q.w, q.h, q.sx, q.sy};
        for (uint32_t i = 0; i < 6; i++) storeOop(hdr(b), 10 + i, si(v[i]));
        int64_t c[] = {q.cx, q.cy, q.cw, q.ch};
        for (uint32_t i = 0; i < 4; i++) storeOop(hdr(b), 18 + i, si(c[i]));
        return b;
    }
    // A halftone form of the request's rows.
    oop halftoneForm(const std::vector<uint32_t>& rows) {
        oop f = object(formClass, 6);
        oop bits = bytes(uint32_t(4 * rows.size()));
        std::memcpy(body(bits), rows.data(), 4 * rows.size());
        storeOop(hdr(f), 0, bits);
        storeOop(hdr(f), 2, si(int32_t(rows.size())));
        return f;
    }
};

}  // namespace bbkit
