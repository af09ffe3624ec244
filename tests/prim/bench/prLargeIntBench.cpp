// Benchmark of the LargeInteger multiply and divide cores at 10, 100 and 1000 byte digits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "prim/prLargeInt.h"

namespace {

// A random magnitude of n bytes with a non-zero top byte, padded to whole words.
std::vector<uint8_t> randomMagnitude(uint32_t n, uint32_t* seed) {
  std::vector<uint8_t> bytes((n + 3) / 4 * 4, 0);
  for (uint32_t i = 0; i < n; i++) {
    *seed = *seed * 1103515245u + 12345u;
    bytes[i] = uint8_t(*seed >> 16);
  }
  bytes[n - 1] |= 0x80;
  return bytes;
}

// Seconds on the performance counter.
double now() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return double(c.QuadPart) / double(f.QuadPart);
}

// Times one operation repeatedly for about a fifth of a second; answers microseconds per call.
double timeOperation(LargeIntAnswer (*fn)(const LargeIntOperand&, const LargeIntOperand&), const LargeIntOperand& a,
                     const LargeIntOperand& b) {
  uint32_t reps = 1;
  for (;;) {
    double start = now();
    uint32_t sink = 0;
    for (uint32_t i = 0; i < reps; i++) sink += fn(a, b).length;
    double elapsed = now() - start;
    if (elapsed > 0.2 || reps > (1u << 28)) return sink == 0xFFFFFFFFu ? 0 : elapsed * 1e6 / reps;
    reps *= 2;
  }
}

}  // namespace

// Prints the time per multiply (n × n digits) and per divide (2n by n digits).
int main() {
  uint32_t seed = 2026;
  printf("%8s %16s %16s\n", "digits", "multiply us", "divide us");
  const uint32_t sizes[] = {10, 100, 1000};
  for (uint32_t n : sizes) {
    std::vector<uint8_t> x = randomMagnitude(n, &seed), y = randomMagnitude(n, &seed), z = randomMagnitude(2 * n, &seed);
    LargeIntOperand a{x.data(), n, 0}, b{y.data(), n, 0}, wide{z.data(), 2 * n, 0};
    double mul = timeOperation(largeIntMultiply, a, b);
    double div = timeOperation(largeIntQuo, wide, b);
    printf("%8u %16.3f %16.3f\n", n, mul, div);
  }
  return 0;
}
