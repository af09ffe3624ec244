// The raw-memory blit over buffers that end and begin at guard pages, and the byte-object blits of primitives 933 and 934.
#include "ext/BitBltPlugin/exBitBltKit.h"

#include <windows.h>

#include <string>

using namespace bbkit;

namespace {

// A buffer of n bytes placed against an inaccessible page: its end at the page's start, or
// (atStart) its start just after the page's end, so a read one word outside it faults.
struct GuardedBuffer {
    uint8_t* base = nullptr;
    uint8_t* data = nullptr;
    GuardedBuffer(uint32_t n, bool atStart) {
        uint32_t pages = (n + 4095) / 4096;
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 2) * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base, 4096, PAGE_NOACCESS, &old);
        VirtualProtect(base + (pages + 1) * 4096, 4096, PAGE_NOACCESS, &old);
        data = atStart ? base + 4096 : base + (pages + 1) * 4096 - n;
    }
    ~GuardedBuffer() { VirtualFree(base, 0, MEM_RELEASE); }
};

// The pixels of a 1-bit big-endian buffer of stride words a row.
Pixels rawPixels(const uint8_t* bits, int32_t stride, int32_t rows) {
    Pixels p;
    p.w = 32 * stride;
    p.h = rows;
    p.depth = 1;
    for (int32_t y = 0; y < rows; y++)
        for (int32_t x = 0; x < p.w; x++) p.v.push_back(packedPixel(bits, 4 * stride, 1, true, x, y));
    return p;
}

void scrambleBytes(uint8_t* b, uint32_t n, uint32_t seed) {
    Random r(seed);
    for (uint32_t i = 0; i < n; i++) b[i] = uint8_t(r.next() >> 24);
}

class BitBltRawTest : public BitBltKit {};

}  // namespace

// Every source and destination bit offset and a spread of widths, copying the last rows of a
// source whose bits end at a guard page (forward) and copying right within a buffer whose bits
// begin at one (right to left): no read leaves the buffers, and the pixels match the model for
// the cursor's rules 4 and 12 and for rule 3.
TEST_F(BitBltRawTest, RawBlitNeverReadsOutsideItsBuffers) {
    const int32_t stride = 3, rows = 4;
    const uint32_t n = 4 * stride * rows;
    GuardedBuffer src(n, false), dst(n, false), same(n, true);
    uint32_t seed = 1;
    for (int32_t rule : {3, 4, 12})
        for (int32_t sx = 0; sx < 32; sx++)
            for (int32_t dx = 0; dx < 32; dx += 3)
                for (int32_t w : {1, 31 - sx, 32 - sx, 33, 64 - sx, 95 - sx}) {
                    if (w < 1 || sx + w > 96 || dx + w > 96) continue;
                    scrambleBytes(src.data, n, seed++);
                    scrambleBytes(dst.data, n, seed++);
                    Pixels model = rawPixels(dst.data, stride, rows);
                    Request q;
                    q.rule = rule, q.dx = dx, q.dy = 1, q.w = w, q.h = 3, q.sx = sx, q.sy = 1;
                    modelCopy(&model, rawPixels(src.data, stride, rows), q, [](uint32_t v) { return v; });
                    sourceBLTstridedeststridedxdysxsywhruledoTile(src.data, stride, dst.data, stride, dx, 1, sx, 1, w, 3,
                                                                  rule, 0);
                    ASSERT_EQ(rawPixels(dst.data, stride, rows).v, model.v)
                        << "rule " << rule << " sx " << sx << " dx " << dx << " w " << w;
                    // Within one buffer, moved right on the same rows: read right to left.
                    if (dx <= sx || dx + w > 96) continue;
                    scrambleBytes(same.data, n, seed++);
                    Pixels both = rawPixels(same.data, stride, rows);
                    Pixels moved = both;
                    modelCopy(&moved, both, q, [](uint32_t v) { return v; });
                    sourceBLTstridedeststridedxdysxsywhruledoTile(same.data, stride, same.data, stride, dx, 1, sx, 1, w,
                                                                  3, rule, 0);
                    ASSERT_EQ(rawPixels(same.data, stride, rows).v, moved.v)
                        << "overlapping rule " << rule << " sx " << sx << " dx " << dx << " w " << w;
                }
    // Swapped around: moving left within the buffer whose bits begin at a guard page.
    for (int32_t sx = 1; sx < 40; sx += 3) {
        scrambleBytes(same.data, n, seed++);
        Pixels both = rawPixels(same.data, stride, rows);
        Pixels moved = both;
        Request q;
        q.rule = 3, q.dx = 0, q.dy = 0, q.w = 96 - sx, q.h = rows, q.sx = sx, q.sy = 0;
        modelCopy(&moved, both, q, [](uint32_t v) { return v; });
        sourceBLTstridedeststridedxdysxsywhruledoTile(same.data, stride, same.data, stride, 0, 0, sx, 0, 96 - sx, rows, 3, 0);
        ASSERT_EQ(rawPixels(same.data, stride, rows).v, moved.v) << "moving left by " << sx;
    }
}

// Negative sizes do nothing, clipping keeps the transfer inside both buffers, a tile fills with
// its first word, rules 30 and 31 fail with their detail, and a rule outside the table is refused.
TEST_F(BitBltRawTest, RawBlitClipsTilesAndRefuses) {
    const int32_t stride = 2, rows = 3;
    GuardedBuffer src(4 * stride * rows, false), dst(4 * stride * rows, false);
    scrambleBytes(src.data, 4 * stride * rows, 3);
    scrambleBytes(dst.data, 4 * stride * rows, 4);
    Pixels before = rawPixels(dst.data, stride, rows);
    sourceBLTstridedeststridedxdysxsywhruledoTile(src.data, stride, dst.data, stride, 0, 0, 0, 0, -1, 2, 3, 0);
    sourceBLTstridedeststridedxdysxsywhruledoTile(src.data, stride, dst.data, stride, 0, 0, 0, 0, 5, -1, 3, 0);
    EXPECT_EQ(rawPixels(dst.data, stride, rows).v, before.v);
    // Past the right edge of both buffers and a negative source origin.
    Pixels model = before;
    Request q;
    q.rule = 6, q.dx = 50, q.dy = 1, q.w = 40, q.h = 2, q.sx = -5, q.sy = 1;
    q.cx = 50, q.cy = 1, q.cw = 40, q.ch = 2;
    modelCopy(&model, rawPixels(src.data, stride, rows), q, [](uint32_t v) { return v; });
    sourceBLTstridedeststridedxdysxsywhruledoTile(src.data, stride, dst.data, stride, 50, 1, -5, 1, 40, 2, 6, 0);
    EXPECT_EQ(rawPixels(dst.data, stride, rows).v, model.v);
    // A tile: its first word (a word as the loops see it, stored most significant byte first) on every row.
    uint32_t tile = 0x0F0FF0F0;
    sourceBLTstridedeststridedxdysxsywhruledoTile(&tile, 0, dst.data, stride, 0, 0, 0, 0, 64, rows, 3, 1);
    for (int32_t y = 0; y < rows; y++)
        for (int32_t word = 0; word < stride; word++) EXPECT_EQ(*reinterpret_cast<uint32_t*>(dst.data + 8 * y + 4 * word), __builtin_bswap32(tile));
    before = rawPixels(dst.data, stride, rows);
    for (int32_t rule : {30, 31, 41, -1, 16}) {
        lastFailure = 0;
        sourceBLTstridedeststridedxdysxsywhruledoTile(src.data, stride, dst.data, stride, 0, 0, 0, 0, 10, 2, rule, 0);
        EXPECT_EQ(lastFailure, rule == 30 || rule == 31 ? 3938 : 2475) << rule;
    }
    EXPECT_EQ(rawPixels(dst.data, stride, rows).v, before.v);
}

// Primitives 933 and 934 on byte objects: copies and tiles match the model; every bad argument
// fails with its detail and leaves the bits alone; negative sizes answer at once.
TEST_F(BitBltRawTest, ByteObjectBlitsAndTheirFailures) {
    const int32_t pitch = 3, rows = 5;
    oop dest = bytes(4 * pitch * rows), source = bytes(4 * 2 * 4), tile = bytes(128);
    scrambleBytes(body(dest), 4 * pitch * rows, 11);
    scrambleBytes(body(source), 32, 12);
    scrambleBytes(body(tile), 128, 13);
    // 933: receiver dest; pitch, width, dx, dy, source, source pitch, source width, sx, sy, w, h, rule.
    auto blit = [&](std::vector<oop> a) { return primBlitBytes(dest, a.data()); };
    auto fill = [&](std::vector<oop> a) { return primFillBytes(dest, a.data()); };
    Pixels model = rawPixels(body(dest), pitch, rows);
    Request q;
    q.rule = 7, q.dx = 5, q.dy = 1, q.w = 40, q.h = 3, q.sx = 3, q.sy = 1;
    modelCopy(&model, rawPixels(body(source), 2, 4), q, [](uint32_t v) { return v; });
    EXPECT_EQ(blit({si(pitch), si(90), si(5), si(1), source, si(2), si(60), si(3), si(1), si(40), si(3), si(7)}), dest);
    EXPECT_EQ(rawPixels(body(dest), pitch, rows).v, model.v);
    // 934 with a 32-row tile: row y takes tile word y; arguments 7 to 9 are ignored.
    model = rawPixels(body(dest), pitch, rows);
    std::vector<uint32_t> tileRows(reinterpret_cast<uint32_t*>(body(tile)), reinterpret_cast<uint32_t*>(body(tile)) + 32);
    Request t;
    t.rule = 6, t.dx = 2, t.dy = 0, t.w = 70, t.h = 5, t.hasSource = false, t.halftone = tileRows;
    modelCopy(&model, Pixels{}, t, [](uint32_t v) { return v; });
    EXPECT_EQ(fill({si(pitch), si(96), si(2), si(0), tile, si(1), nil(), bytes(3), si(-7), si(70), si(5), si(6)}), dest);
    EXPECT_EQ(rawPixels(body(dest), pitch, rows).v, model.v);
    Pixels before = rawPixels(body(dest), pitch, rows);
    // Negative width: answered at once, even with a bad rule.
    EXPECT_EQ(blit({si(pitch), si(96), si(0), si(0), source, si(2), si(64), si(0), si(0), si(-1), si(2), si(99)}), dest);
    struct Bad { std::vector<oop> args; bool isFill; int32_t detail; const char* what; };
    oop ptr = object(formatClass, 4);
    const Bad bad[] = {
        {{si(pitch), si(96), si(0), si(0), ptr, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1141, "pointer source"},
        {{si(pitch), nil(), si(0), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1145, "nil width"},
        {{si(0), si(96), si(0), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1165, "zero pitch"},
        {{si(pitch), si(97), si(0), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1165, "width past the row"},
        {{si(pitch), si(96), si(0), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(16)}, false, 1175, "rule 16"},
        {{si(pitch), si(96), si(93), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1178, "past the right"},
        {{si(pitch), si(96), si(0), si(4), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1178, "past the bottom"},
        {{si(pitch), si(96), si(-1), si(0), source, si(2), si(64), si(0), si(0), si(4), si(2), si(3)}, false, 1178, "negative dx"},
        {{si(pitch), si(96), si(0), si(0), source, si(2), si(65), si(0), si(0), si(4), si(2), si(3)}, false, 1194, "source width past its row"},
        {{si(pitch), si(96), si(0), si(0), source, si(2), si(64), si(61), si(0), si(4), si(2), si(3)}, false, 1198, "past the source"},
        {{si(pitch), si(96), si(0), si(0), source, si(2), si(64), si(0), si(3), si(4), si(2), si(3)}, false, 1198, "below the source"},
        {{si(pitch), si(96), si(0), si(0), tile, si(2), nil(), nil(), nil(), si(4), si(2), si(3)}, true, 1217, "tile pitch 2"},
        {{si(pitch), si(96), si(0), si(0), bytes(124), si(1), nil(), nil(), nil(), si(4), si(2), si(3)}, true, 1221, "31 rows"},
        {{si(pitch), si(96), si(0), si(0), tile, nil(), nil(), nil(), nil(), si(4), si(2), si(3)}, true, 1215, "nil tile pitch"},
    };
    for (const Bad& b : bad) {
        lastFailure = 0;
        std::vector<oop> a = b.args;
        EXPECT_EQ(b.isFill ? fill(a) : blit(a), 0u) << b.what;
        EXPECT_EQ(bitBltAffected().failure, b.detail) << b.what;
    }
    EXPECT_EQ(rawPixels(body(dest), pitch, rows).v, before.v);
    EXPECT_EQ(primBlitBytes(makeSmallInteger(1), bad[0].args.data()), 0u);
}
