// BitBlt copies against the reference model: every rule and depth, bit offsets, overlap directions, clipping, halftones, failures.
#include "ext/BitBltPlugin/exBitBltKit.h"

#include <string>

using namespace bbkit;

namespace {

const int32_t kDepths[] = {1, 2, 4, 8, 16, 32};
// Rules whose result for a pixel depends on that pixel alone at every depth.
const int32_t kPixelRules[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                               20, 21, 25, 26, 27, 28, 29, 30, 31, 32, 37, 38, 39, 40};
// Rules that treat the word as one 32-bit pixel: checked at depth 32 (rule 34 between two
// 32-bit forms takes the overlay loop, checked on its own).
const int32_t kWordRules[] = {18, 19, 24};

class BitBltCopyTest : public BitBltKit {
protected:
    // Runs one copy of src (may be the destination itself) onto dst and compares every pixel
    // with the model; answers false after reporting the first difference.
    bool expectCopy(oop dst, oop src, const Request& q0, const std::string& label, oop halftone = 0) {
        Request q = q0;
        q.destSwap = swapOf(dst);
        // Rules 0, 5, 10 and 15 read no source, so the source does not clip them.
        if (q.rule == 0 || q.rule == 5 || q.rule == 10 || q.rule == 15) q.hasSource = false;
        Pixels model = pixels(dst);
        Pixels source = src ? pixels(src) : Pixels{};
        if (src == dst) source = model;
        int64_t count = modelCopy(&model, source, q, [](uint32_t v) { return v; });
        lastFailure = 0;
        oop b = bitBlt(dst, src ? src : nil(), halftone ? halftone : nil(), q);
        if (q.alpha >= 0) primitiveCopyBitstranslucency(b, si(q.alpha));
        else {
            oop answer = primitiveCopyBits(b);
            if (q.rule == 32) EXPECT_EQ(answer, si(count)) << label;
            else EXPECT_EQ(answer, b) << label;
        }
        EXPECT_EQ(lastFailure, 0) << label;
        Pixels got = pixels(dst);
        for (int32_t y = 0; y < got.h; y++)
            for (int32_t x = 0; x < got.w; x++)
                if (got.at(x, y) != model.at(x, y)) {
                    ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex << got.at(x, y)
                                  << ", the model says " << model.at(x, y);
                    return false;
                }
        return true;
    }
    // A destination-sized request.
    Request request(int32_t rule, int64_t dx, int64_t dy, int64_t w, int64_t h, int64_t sx, int64_t sy) {
        Request q;
        q.rule = rule;
        q.dx = dx, q.dy = dy, q.w = w, q.h = h, q.sx = sx, q.sy = sy;
        return q;
    }
    // The format a depth's forms share (so same-depth copies need no mapping).
    oop formatFor(int32_t d) { return d == 32 ? argb() : identity(); }
};

}  // namespace

// Every rule at every depth, between two forms of one depth and format (the word copy loop,
// or for rules from 17 on the pixel-mapping loop), at several source and destination offsets.
TEST_F(BitBltCopyTest, EveryRuleAtEveryDepthMatchesTheModel) {
    for (int32_t d : kDepths) {
        int32_t p = 32 / d, w = 3 * p + 7;
        oop fmt = formatFor(d);
        oop dst = form(w, 5, d, fmt), src = form(w, 5, d, fmt);
        std::vector<int32_t> rules(std::begin(kPixelRules), std::end(kPixelRules));
        if (d == 32) rules.insert(rules.end(), std::begin(kWordRules), std::end(kWordRules));
        uint32_t seed = 1;
        for (int32_t rule : rules)
            for (int32_t sx : {0, p / 2, p - 1})
                for (int32_t dx : {0, 1 % p, p - 1}) {
                    scramble(dst, seed++);
                    scramble(src, seed++);
                    Request q = request(rule, dx, 1, w - 3 - dx, 3, sx, 0);
                    q.alpha = (rule == 30 || rule == 31) ? 77 : -1;
                    std::string label = "depth " + std::to_string(d) + " rule " + std::to_string(rule) + " sx " +
                                        std::to_string(sx) + " dx " + std::to_string(dx);
                    if (!expectCopy(dst, src, q, label)) return;
                }
    }
}

// Rectangles that start and end at every bit offset within a word, with rule 3 and two rules
// that read the destination, with and without byte swapping.
TEST_F(BitBltCopyTest, EveryStartAndEndOffsetWithinAWord) {
    for (int32_t d : kDepths)
        for (int32_t sign : {1, -1}) {
            int32_t p = 32 / d, w = 3 * p + 2;
            oop fmt = formatFor(d);
            oop dst = form(w, 3, sign * d, fmt), src = form(w, 3, sign * d, fmt);
            uint32_t seed = 100;
            for (int32_t rule : {3, 6, 25})
                for (int32_t dx = 0; dx < p; dx++)
                    for (int32_t sx : {0, (dx + 3) % p, p - 1})
                        for (int32_t len : {1, p - dx, p, p + 1 + dx % 3, 2 * p - 1}) {
                            if (dx + len > w || sx + len > w) continue;
                            scramble(dst, seed++);
                            scramble(src, seed++);
                            std::string label = "depth " + std::to_string(sign * d) + " rule " + std::to_string(rule) +
                                                " dx " + std::to_string(dx) + " sx " + std::to_string(sx) + " w " +
                                                std::to_string(len);
                            if (!expectCopy(dst, src, request(rule, dx, 1, len, 1, sx, 2), label)) return;
                        }
        }
}

// Copies within one form in all four directions: down and up (rows in reverse when moving
// down), right and left on the same rows (words in reverse when moving right), by the word loop
// (rules 3 and 6) and by the pixel-mapping loop (rules 25 and 27).
TEST_F(BitBltCopyTest, OverlappingCopiesInAllFourDirections) {
    for (int32_t d : kDepths) {
        int32_t p = 32 / d, w = 3 * p + 5;
        oop f = form(w, 7, d, formatFor(d));
        uint32_t seed = 7;
        struct Move { int32_t dx, dy, sx, sy; };
        const Move moves[] = {{1, 2, 1, 0}, {1, 0, 1, 2}, {3, 1, 0, 1}, {0, 1, 3, 1}, {p + 1, 1, 1, 1}, {1, 1, p + 1, 1}};
        for (int32_t rule : {3, 6, 25, 27})
            for (const Move& m : moves) {
                scramble(f, seed++);
                int32_t len = w - 2 - (m.dx > m.sx ? m.dx : m.sx);
                std::string label = "depth " + std::to_string(d) + " rule " + std::to_string(rule) + " move (" +
                                    std::to_string(m.sx) + "," + std::to_string(m.sy) + ")->(" + std::to_string(m.dx) +
                                    "," + std::to_string(m.dy) + ")";
                if (!expectCopy(f, f, request(rule, m.dx, m.dy, len, 4, m.sx, m.sy), label)) return;
            }
    }
}

// Clipping at every edge: negative origins (the destination origin moves right by as much as a
// negative source origin), widths past the destination and the source, a clip rectangle with a
// negative origin or past the form, and an empty clip, which changes nothing.
TEST_F(BitBltCopyTest, ClippingAtEveryEdge) {
    for (int32_t d : {1, 8, 32}) {
        int32_t p = 32 / d, w = 2 * p + 3;
        oop fmt = formatFor(d);
        oop dst = form(w, 6, d, fmt), src = form(w - 2, 4, d, fmt);
        struct Case { int64_t dx, dy, w, h, sx, sy, cx, cy, cw, ch; };
        const Case cases[] = {
            {-3, -2, 10, 5, 0, 0, 0, 0, 1000, 1000},     // destination origin above and left
            {2, 1, 1000, 1000, 0, 0, 0, 0, 1000, 1000},  // width and height past both forms
            {2, 1, 8, 3, -3, -1, 0, 0, 1000, 1000},      // negative source origin
            {0, 0, 50, 50, 1, 1, -4, -4, 8, 6},          // clip origin negative
            {1, 1, 50, 50, 0, 0, 3, 2, 1000, 1000},      // clip past the form
            {1, 1, 20, 3, 0, 0, 2, 2, 0, 4},             // empty clip
            {1, 1, 20, 3, int64_t(w), 0, 0, 0, 1000, 1000},  // source entirely to the right
            {0, 0, 0, 3, 0, 0, 0, 0, 1000, 1000},        // zero width
        };
        uint32_t seed = 50;
        for (const Case& c : cases) {
            scramble(dst, seed++);
            scramble(src, seed++);
            Request q = request(3, c.dx, c.dy, c.w, c.h, c.sx, c.sy);
            q.cx = c.cx, q.cy = c.cy, q.cw = c.cw, q.ch = c.ch;
            std::string label = "depth " + std::to_string(d) + " dx " + std::to_string(c.dx) + " sx " + std::to_string(c.sx) +
                                " clip " + std::to_string(c.cx) + "," + std::to_string(c.cw);
            if (!expectCopy(dst, src, q, label)) return;
        }
    }
    // A transfer clipped to nothing leaves an empty affected rectangle.
    oop f = form(40, 4, 1, identity());
    Request q = request(3, 100, 0, 5, 5, 0, 0);
    primitiveCopyBits(bitBlt(f, f, nil(), q));
    BitBltAffected a = bitBltAffected();
    EXPECT_EQ(a.left | a.right | a.top | a.bottom, 0);
}

// Halftones and fills: the halftone word of each row anded with the source, and without a
// source the halftone (or all ones) combined with the destination.
TEST_F(BitBltCopyTest, HalftonesAndFills) {
    for (int32_t d : kDepths) {
        int32_t p = 32 / d, w = 2 * p + 5;
        oop fmt = formatFor(d);
        oop dst = form(w, 6, d, fmt), src = form(w, 6, d, fmt);
        std::vector<uint32_t> rows = {0x12345678, 0xF0F0A5A5, 0x0FF00FF0};
        oop ht = halftoneForm(rows);
        uint32_t seed = 900;
        for (int32_t rule : {3, 6, 1, 27})
            for (bool withSource : {true, false})
                for (bool withHalftone : {true, false}) {
                    scramble(dst, seed++);
                    scramble(src, seed++);
                    Request q = request(rule, 1 + seed % 3, 1, w - 4, 4, 2, 1);
                    q.hasSource = withSource;
                    if (withHalftone) q.halftone = rows;
                    std::string label = "depth " + std::to_string(d) + " rule " + std::to_string(rule) +
                                        (withSource ? " source" : " fill") + (withHalftone ? " halftone" : "");
                    if (!expectCopy(dst, withSource ? src : 0, q, label, withHalftone ? ht : 0)) return;
                }
    }
}

// Copies between depths and byte orders map each pixel through the source format, masked to the
// destination depth: identity layouts, the 0xAARRGGBB layout and an indexed table.
TEST_F(BitBltCopyTest, CopiesBetweenDepthsAndByteOrdersMapPixels) {
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < 16; i++) colours.push_back(i * 0x0F0F0F ^ 0x102030);
    uint32_t seed = 3000;
    for (int32_t sd : kDepths)
        for (int32_t dd : kDepths)
            for (int32_t sign : {1, -1}) {
                if (sd == dd && sign == 1) continue;
                for (bool useTable : {false, true}) {
                    if (useTable && (sd > 4 || sd == dd)) continue;   // formats of different sizes at one depth fail
                    oop sfmt = useTable ? indexed(colours) : formatFor(sd);
                    oop src = form(40, 3, sign * sd, sfmt), dst = form(37, 3, dd, formatFor(dd));
                    scramble(dst, seed++);
                    scramble(src, seed++);
                    for (int32_t rule : {3, 7}) {
                        Request q = request(rule, 3, 0, 30, 3, 5, 0);
                        q.destSwap = true;
                        Pixels model = pixels(dst);
                        Pixels source = pixels(src);
                        modelCopy(&model, source, q, [&](uint32_t v) {
                            if (!useTable) return v;
                            uint32_t c = colours[v & 15];
                            return ((c >> 16 & 255) << 16) | ((c >> 8 & 255) << 8) | (c & 255);
                        });
                        primitiveCopyBits(bitBlt(dst, src, nil(), q));
                        ASSERT_EQ(lastFailure, 0);
                        Pixels got = pixels(dst);
                        ASSERT_EQ(got.v, model.v) << "source depth " << sign * sd << " destination depth " << dd
                                                  << (useTable ? " indexed" : "") << " rule " << rule;
                    }
                }
            }
}

// Rule 34 from a 32-bit source onto another 32-bit form: opaque pixels replace, transparent
// ones leave the destination, the others blend; rule 32 answers the summed channel differences.
TEST_F(BitBltCopyTest, AlphaOverlayAndPixelCount) {
    oop dst = form(9, 3, 32, argb()), src = form(9, 3, 32, argb());
    scramble(dst, 1);
    scramble(src, 2);
    uint8_t* s = body(bbFieldOf(src, 0));
    s[0] = 0xFF;            // first pixel opaque (big-endian: alpha first)
    s[4] = 0x00;            // second transparent
    Pixels model = pixels(dst), source = pixels(src);
    Request q = request(34, 0, 0, 9, 3, 0, 0);
    for (int32_t y = 0; y < 3; y++)
        for (int32_t x = 0; x < 9; x++) {
            uint32_t sv = source.at(x, y), a = sv >> 24;
            int64_t unused = 0;
            model.at(x, y) = a == 255 ? sv : a == 0 ? model.at(x, y) : modelRule(34, sv, model.at(x, y), 32, 0, -1, &unused);
        }
    primitiveCopyBits(bitBlt(dst, src, nil(), q));
    EXPECT_EQ(pixels(dst).v, model.v);
    // White against black differs by 765 in every pixel.
    oop white = form(4, 2, 32, argb()), black = form(4, 2, 32, argb());
    std::memset(body(bbFieldOf(white, 0)), 0xFF, 32);
    EXPECT_EQ(primitiveCopyBits(bitBlt(black, white, nil(), request(32, 0, 0, 4, 2, 0, 0))), si(8 * 765));
}

// Bad BitBlt objects and forms fail with their detail, and nothing in the bits changes.
TEST_F(BitBltCopyTest, BadObjectsFailWithoutTouchingTheBits) {
    oop fmt = identity();
    oop dst = form(40, 4, 8, fmt), src = form(40, 4, 8, fmt);
    scramble(dst, 5);
    Pixels before = pixels(dst);
    auto expectFail = [&](oop b, int32_t detail, const char* what) {
        lastFailure = 0;
        EXPECT_EQ(primitiveCopyBits(b), 0u) << what;
        EXPECT_EQ(lastFailure, detail) << what;
        EXPECT_EQ(pixels(dst).v, before.v) << what;
    };
    Request q = request(3, 0, 0, 40, 4, 0, 0);
    expectFail(object(bitBltClass, 10), 2462, "too few fields");
    expectFail(makeSmallInteger(3), 2462, "an immediate");
    oop b = bitBlt(dst, src, nil(), q);
    storeOop(hdr(b), 9, si(16));
    expectFail(b, 2475, "an empty rule slot");
    storeOop(hdr(b), 9, nil());
    expectFail(b, 2470, "no rule");
    b = bitBlt(dst, src, nil(), q);
    storeOop(hdr(b), 10, bytes(4));
    expectFail(b, 2338, "a coordinate of the wrong class");
    // Forms: short bits, bad depths, a wrong-class width, pointer bits.
    oop shortBits = form(40, 4, 8, fmt);
    storeOop(hdr(shortBits), 0, bytes(4 * 10 * 4 - 4));
    expectFail(bitBlt(shortBits, src, nil(), q), 2546, "bits one word short");
    expectFail(bitBlt(dst, shortBits, nil(), q), 2610, "source bits one word short");
    for (int32_t depth : {0, 3, 64, -5}) {
        oop odd = form(40, 4, 8, fmt);
        storeOop(hdr(odd), 4, si(depth));
        expectFail(bitBlt(odd, src, nil(), q), 2522, "an unsupported depth");
    }
    oop noWidth = form(40, 4, 8, fmt);
    storeOop(hdr(noWidth), 1, nil());
    expectFail(bitBlt(noWidth, src, nil(), q), 2506, "a nil width");
    oop ptrBits = form(40, 4, 8, fmt);
    storeOop(hdr(ptrBits), 0, object(formatClass, 40));
    expectFail(bitBlt(ptrBits, src, nil(), q), 2546, "pointer bits");
    // A colour table of more entries than the 256-entry table holds is refused.
    std::vector<uint32_t> many(257, 0x123456);
    expectFail(bitBlt(dst, form(40, 4, 16, indexed(many)), nil(), q), 2678, "a 257-entry colour table");
    // A halftone whose height reaches past its words.
    oop ht = halftoneForm({1, 2});
    storeOop(hdr(ht), 2, si(3));
    expectFail(bitBlt(dst, src, ht, q), 2756, "a halftone taller than its words");
    // An immutable destination.
    oop frozen = form(40, 4, 8, fmt);
    hdr(bbFieldOf(frozen, 0))->flags |= isImmutableBit;
    expectFail(bitBlt(frozen, src, nil(), q), 2539, "immutable bits");
    // A float beyond the limits fails; one just inside clips without wrapping.
    ObjectHeader* big = allocObject(sysOop(doubleClassOopX), 8, flagsBytes, 0);
    double v = 2147481000.0;
    std::memcpy(objBody(big), &v, 8);
    b = bitBlt(dst, src, nil(), q);
    storeOop(hdr(b), 12, oopOf(big));
    expectFail(b, 2342, "a width beyond the float limit");
    for (double near : {2147479000.0, -2147479000.0}) {
        ObjectHeader* f = allocObject(sysOop(doubleClassOopX), 8, flagsBytes, 0);
        std::memcpy(objBody(f), &near, 8);
        for (uint32_t field : {10u, 12u, 14u, 18u, 20u}) {
            b = bitBlt(dst, src, nil(), request(3, 0, 0, 40, 4, 0, 0));
            storeOop(hdr(b), 9, si(6));
            storeOop(hdr(b), field, oopOf(f));
            if (field == 18) storeOop(hdr(b), 20, oopOf(f));
            lastFailure = 0;
            Pixels model = pixels(dst), source = pixels(src);
            Request m = request(6, 0, 0, 40, 4, 0, 0);
            int64_t nearInt = int64_t(near);
            if (field == 10) m.dx = nearInt;
            if (field == 12) m.w = nearInt;
            if (field == 14) m.sx = nearInt;
            if (field == 18) m.cx = nearInt, m.cw = nearInt;
            if (field == 20) m.cw = nearInt;
            modelCopy(&model, source, m, [](uint32_t x) { return x; });
            primitiveCopyBits(b);
            EXPECT_EQ(lastFailure, 0);
            EXPECT_EQ(pixels(dst).v, model.v) << "field " << field << " at " << near;
            before = pixels(dst);
        }
    }
}

// Floats and Doubles are truncated toward zero; moduleUnloaded and the tables answer as listed.
TEST_F(BitBltCopyTest, FloatCoordinatesTruncateTowardZero) {
    oop fmt = identity();
    oop dst = form(20, 2, 8, fmt), src = form(20, 2, 8, fmt);
    scramble(src, 9);
    ObjectHeader* f = allocObject(sysOop(floatClassOopX), 4, flagsBytes, 0);
    float v = 3.9f;
    std::memcpy(objBody(f), &v, 4);
    Request q = request(3, 0, 0, 10, 2, 0, 0);
    oop b = bitBlt(dst, src, nil(), q);
    storeOop(hdr(b), 10, oopOf(f));
    primitiveCopyBits(b);
    BitBltAffected a = bitBltAffected();
    EXPECT_EQ(a.left, 3);
    EXPECT_EQ(a.right, 13);
    EXPECT_EQ(verifyBitBltTables(), nullptr);
    EXPECT_STREQ(getModuleName(), "BitBltPlugin October 1, 2003 (i)");
    EXPECT_EQ(initialiseModule(), 1);
    EXPECT_EQ(moduleUnloaded("Surface"), 0);
    EXPECT_EQ(moduleUnloaded("SurfacePlugin"), 0);
}
