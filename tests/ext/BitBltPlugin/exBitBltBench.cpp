// Benchmark, run by hand: copyBits throughput for large aligned and unaligned copies beside memmove of the same bytes.
//   wine build/tests/test_ext.exe --gtest_also_run_disabled_tests --gtest_filter='BitBltBench.*'
#include <chrono>
#include <cstdio>

#include "ext/BitBltPlugin/exBitBltKit.h"

using namespace bbkit;

namespace {

class BitBltBench : public BitBltKit {
protected:
    // A large space big enough for the largest forms of the benchmark.
    void SetUp() override { startWorld(6400000); }
};

// Seconds per call of f, over enough rounds to take a while.
template <typename F>
double secondsPer(F f, int rounds) {
    f();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / rounds;
}

}  // namespace

// Two forms of 4 MB each at depths 1, 8 and 32: a whole-form copy with matching and with
// differing bit offsets, against memmove of the rows' bytes.
TEST_F(BitBltBench, DISABLED_CopyBitsBesideMemmove) {
    const int32_t rows = 1024, rowBytes = 4096;
    for (int32_t d : {1, 8, 32}) {
        int32_t w = rowBytes * 8 / d;
        oop fmt = d == 32 ? argb() : identity();
        oop src = form(w, rows, d, fmt), dst = form(w, rows, d, fmt);
        ASSERT_EQ(lastFailure, 0);
        uint8_t* s = body(bbFieldOf(src, 0));
        uint8_t* t = body(bbFieldOf(dst, 0));
        double mm = secondsPer([&] { std::memmove(t, s, size_t(rowBytes) * rows); }, 20);
        for (int32_t offset : {0, 1}) {
            Request q;
            q.rule = 3, q.dx = 0, q.dy = 0, q.w = w - 1, q.h = rows, q.sx = offset, q.sy = 0;
            oop b = bitBlt(dst, src, nil(), q);
            double bb = secondsPer([&] { primitiveCopyBits(b); }, 20);
            double mb = double(rowBytes) * rows / (1 << 20);
            std::printf("depth %2d %-9s copyBits %7.0f MB/s   memmove %7.0f MB/s   ratio %.2f\n", d,
                        offset ? "unaligned" : "aligned", mb / bb, mb / mm, mm / bb);
        }
    }
}
