// LargeInteger arithmetic cores on the 32-bit words of little-endian magnitudes.
#include "prim/prLargeInt.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t twoTo29 = 0x20000000u;

// An operand trimmed to its highest non-zero byte and read as words.
struct Magnitude {
  const uint8_t* bytes;
  uint32_t words;     // number of 32-bit words covering the trimmed length
  uint32_t negative;  // 0 for a zero magnitude, whatever the operand said
};

// Scratch buffers above this many words are given back once a much smaller need comes.
constexpr uint32_t scratchKeepWords = 1u << 18;

// A growable word buffer owned by this module.
struct Scratch {
  uint32_t* words;
  uint32_t capacity;
};

Scratch resultScratch;
Scratch quotientScratch;
Scratch remainderScratch;
Scratch divisorScratch;
Scratch gcdScratch[4];

// Makes a scratch buffer hold at least n words; answers its words, or 0 when memory is short.
uint32_t* scratchReserve(Scratch& s, uint32_t n) {
  if (n == 0) n = 1;
  if (s.capacity > scratchKeepWords && n <= s.capacity / 8) {  // let go of a huge buffer
    free(s.words);
    s.words = nullptr;
    s.capacity = 0;
  }
  if (n > s.capacity) {
    if (n >= 0x20000000u) return nullptr;
    uint32_t want = n < 16 ? 16 : n;
    if (s.capacity < 0x10000000u && s.capacity * 2 > want) want = s.capacity * 2;
    void* p = realloc(s.words, size_t(want) * 4);
    if (!p) return nullptr;
    s.words = static_cast<uint32_t*>(p);
    s.capacity = want;
  }
  return s.words;
}

// Reads word i of a magnitude (the body's padding bytes read as zero).
inline uint32_t wordAt(const Magnitude& m, uint32_t i) {
  uint32_t w;
  memcpy(&w, m.bytes + 4 * i, 4);
  return w;
}

// Reads word i of a magnitude, or 0 beyond its words.
inline uint32_t wordOrZero(const Magnitude& m, uint32_t i) { return i < m.words ? wordAt(m, i) : 0; }

// Trims an operand to its highest non-zero byte so that lengths compare as magnitudes do.
Magnitude magnitudeOf(const LargeIntOperand& op) {
  uint32_t n = op.length;
  while (n > 0 && op.bytes[n - 1] == 0) n--;
  return Magnitude{op.bytes, (n + 3) / 4, n > 0 ? (op.negative ? 1u : 0u) : 0u};
}

// Drops the zero words at the top of a word array.
inline uint32_t trimWords(const uint32_t* w, uint32_t n) {
  while (n > 0 && w[n - 1] == 0) n--;
  return n;
}

// Number of leading zero bits of a non-zero word.
inline uint32_t leadingZeros(uint32_t w) { return uint32_t(__builtin_clz(w)); }

// Divides hi:lo by d (hi < d), answering the quotient and leaving the remainder.
inline uint32_t divideWide(uint32_t hi, uint32_t lo, uint32_t d, uint32_t* remainder) {
#if defined(__i386__)
  uint32_t q, r;
  asm("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  *remainder = r;
  return q;
#else
  uint64_t n = (uint64_t(hi) << 32) | lo;
  *remainder = uint32_t(n % d);
  return uint32_t(n / d);
#endif
}

// r[0..n) = x × b[0..n) in one pass that only stores, answering the carry out of the top word.
inline uint32_t multiplyRow(uint32_t* r, const uint8_t* b, uint32_t n, uint32_t x) {
  uint32_t carry = 0;
#if defined(__i386__)
  if (n == 0) return 0;
  // The index runs from -n up to 0 over both ends, so the loop needs no compare.
  int32_t i = -int32_t(n);
  const uint8_t* bEnd = b + 4 * size_t(n);
  uint32_t* rEnd = r + n;
  asm volatile(
      "1:\n\t"
      "movl (%[b],%[i],4), %%eax\n\t"
      "mull %[x]\n\t"
      "addl %[c], %%eax\n\t"
      "adcl $0, %%edx\n\t"
      "movl %%eax, (%[r],%[i],4)\n\t"
      "movl %%edx, %[c]\n\t"
      "incl %[i]\n\t"
      "jnz 1b"
      : [c] "+r"(carry), [i] "+r"(i)
      : [b] "r"(bEnd), [r] "r"(rEnd), [x] "rm"(x)
      : "eax", "edx", "cc", "memory");
#else
  for (uint32_t j = 0; j < n; j++) {
    uint32_t w;
    memcpy(&w, b + 4 * j, 4);
    uint64_t t = uint64_t(x) * w + carry;
    r[j] = uint32_t(t);
    carry = uint32_t(t >> 32);
  }
#endif
  return carry;
}

// r[0..n) += x × b[0..n), answering the carry out of the top word.
inline uint32_t multiplyAddRow(uint32_t* r, const uint8_t* b, uint32_t n, uint32_t x) {
  uint32_t carry = 0;
#if defined(__i386__)
  uint32_t i = 0;
  if (n == 0) return 0;
  asm volatile(
      "1:\n\t"
      "movl (%[b],%[i],4), %%eax\n\t"
      "mull %[x]\n\t"
      "addl %[c], %%eax\n\t"
      "adcl $0, %%edx\n\t"
      "addl %%eax, (%[r],%[i],4)\n\t"
      "adcl $0, %%edx\n\t"
      "movl %%edx, %[c]\n\t"
      "incl %[i]\n\t"
      "cmpl %[n], %[i]\n\t"
      "jb 1b"
      : [c] "+r"(carry), [i] "+r"(i)
      : [b] "r"(b), [r] "r"(r), [x] "m"(x), [n] "m"(n)
      : "eax", "edx", "cc", "memory");
#else
  for (uint32_t j = 0; j < n; j++) {
    uint32_t w;
    memcpy(&w, b + 4 * j, 4);
    uint64_t t = uint64_t(x) * w + r[j] + carry;
    r[j] = uint32_t(t);
    carry = uint32_t(t >> 32);
  }
#endif
  return carry;
}

// r[0..n) -= x × v[0..n), answering what is still to be taken from the word above.
inline uint32_t multiplySubtractRow(uint32_t* r, const uint32_t* v, uint32_t n, uint32_t x) {
  uint32_t carry = 0;
#if defined(__i386__)
  uint32_t i = 0;
  if (n == 0) return 0;
  asm volatile(
      "1:\n\t"
      "movl (%[v],%[i],4), %%eax\n\t"
      "mull %[x]\n\t"
      "addl %[c], %%eax\n\t"
      "adcl $0, %%edx\n\t"
      "subl %%eax, (%[r],%[i],4)\n\t"
      "adcl $0, %%edx\n\t"
      "movl %%edx, %[c]\n\t"
      "incl %[i]\n\t"
      "cmpl %[n], %[i]\n\t"
      "jb 1b"
      : [c] "+r"(carry), [i] "+r"(i)
      : [v] "r"(v), [r] "r"(r), [x] "m"(x), [n] "m"(n)
      : "eax", "edx", "cc", "memory");
#else
  for (uint32_t j = 0; j < n; j++) {
    uint64_t p = uint64_t(x) * v[j] + carry;
    uint32_t lo = uint32_t(p);
    carry = uint32_t(p >> 32) + (r[j] < lo ? 1u : 0u);
    r[j] -= lo;
  }
#endif
  return carry;
}

// The failure answer with a failure code.
LargeIntAnswer failure(int32_t code) { return LargeIntAnswer{largeIntAnswerFailure, code, 0, 0, nullptr}; }

// The SmallInteger answer of a value known to fit.
LargeIntAnswer smallAnswer(int32_t value) {
  return LargeIntAnswer{largeIntAnswerSmallInteger, value, 0, 0, nullptr};
}

// Normalises a computed magnitude: a SmallInteger when it fits, else its shortest bytes.
LargeIntAnswer largeIntNormalize(const uint32_t* w, uint32_t nWords, uint32_t negative) {
  nWords = trimWords(w, nWords);
  if (nWords == 0) return smallAnswer(0);
  if (nWords == 1) {
    uint32_t v = w[0];
    if (v < twoTo29) return smallAnswer(negative ? -int32_t(v) : int32_t(v));
    if (negative && v == twoTo29) return smallAnswer(smallIntegerMinValue);
  }
  uint32_t top = w[nWords - 1];
  uint32_t length = nWords * 4 - leadingZeros(top) / 8;
  return LargeIntAnswer{largeIntAnswerMagnitude, 0, negative ? 1u : 0u, length,
                        reinterpret_cast<const uint8_t*>(w)};
}

// Compares two magnitudes: -1, 0 or 1.
int largeIntCompareMagnitudes(const Magnitude& a, const Magnitude& b) {
  if (a.words != b.words) return a.words < b.words ? -1 : 1;
  for (uint32_t i = a.words; i-- > 0;) {
    uint32_t x = wordAt(a, i), y = wordAt(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// |a| + |b| with the given sign.
LargeIntAnswer largeIntAddMagnitudes(const Magnitude& a, const Magnitude& b, uint32_t negative) {
  const Magnitude& longer = a.words >= b.words ? a : b;
  const Magnitude& shorter = a.words >= b.words ? b : a;
  uint32_t n = longer.words + 1;
  uint32_t* r = scratchReserve(resultScratch, n);
  if (!r) return failure(0);
  uint32_t carry = 0;
  uint32_t i = 0;
  for (; i < shorter.words; i++) {
    uint64_t t = uint64_t(wordAt(longer, i)) + wordAt(shorter, i) + carry;
    r[i] = uint32_t(t);
    carry = uint32_t(t >> 32);
  }
  for (; i < longer.words; i++) {
    uint64_t t = uint64_t(wordAt(longer, i)) + carry;
    r[i] = uint32_t(t);
    carry = uint32_t(t >> 32);
  }
  r[i] = carry;
  return largeIntNormalize(r, n, negative);
}

// |a| - |b| as a signed result: the larger magnitude minus the smaller, with the sign given
// for each outcome.
LargeIntAnswer largeIntSubtractMagnitudes(const Magnitude& a, const Magnitude& b, uint32_t signIfANotSmaller,
                                          uint32_t signIfASmaller) {
  int c = largeIntCompareMagnitudes(a, b);
  if (c == 0) return smallAnswer(0);
  const Magnitude& big = c > 0 ? a : b;
  const Magnitude& small = c > 0 ? b : a;
  uint32_t n = big.words;
  uint32_t* r = scratchReserve(resultScratch, n);
  if (!r) return failure(0);
  uint32_t borrow = 0;
  uint32_t i = 0;
  for (; i < small.words; i++) {
    uint64_t t = uint64_t(wordAt(big, i)) - wordAt(small, i) - borrow;
    r[i] = uint32_t(t);
    borrow = uint32_t(t >> 32) & 1;
  }
  for (; i < n; i++) {
    uint64_t t = uint64_t(wordAt(big, i)) - borrow;
    r[i] = uint32_t(t);
    borrow = uint32_t(t >> 32) & 1;
  }
  return largeIntNormalize(r, n, c > 0 ? signIfANotSmaller : signIfASmaller);
}

// Signed addition of two trimmed operands, b's sign given separately (negated for subtraction).
LargeIntAnswer addSigned(const Magnitude& a, const Magnitude& b, uint32_t bNegative) {
  if (b.words == 0) bNegative = 0;
  if (a.negative == bNegative) return largeIntAddMagnitudes(a, b, a.negative);
  return largeIntSubtractMagnitudes(a, b, a.negative, bNegative);
}

// Shifts n words left by s bits into dst (n + s/32 + 1 words); answers the word count.
// Works from the top down, so dst may be src itself.
uint32_t largeIntShiftLeft(uint32_t* dst, const uint32_t* src, uint32_t n, uint32_t s) {
  uint32_t ws = s / 32, bs = s % 32;
  if (bs == 0) {
    dst[n + ws] = 0;
    for (uint32_t i = n; i-- > 0;) dst[i + ws] = src[i];
  } else {
    dst[n + ws] = n ? src[n - 1] >> (32 - bs) : 0;
    for (uint32_t i = n; i-- > 0;) dst[i + ws] = (src[i] << bs) | (i ? src[i - 1] >> (32 - bs) : 0);
  }
  for (uint32_t i = 0; i < ws; i++) dst[i] = 0;
  return n + ws + 1;
}

// Shifts a word array right by s bits in place; answers the trimmed word count.
uint32_t largeIntShiftRight(uint32_t* w, uint32_t n, uint32_t s) {
  uint32_t ws = s / 32, bs = s % 32;
  if (ws >= n) return 0;
  uint32_t m = n - ws;
  for (uint32_t i = 0; i < m; i++) {
    uint32_t lo = w[i + ws];
    uint32_t hi = i + ws + 1 < n ? w[i + ws + 1] : 0;
    w[i] = bs ? (lo >> bs) | (hi << (32 - bs)) : lo;
  }
  return trimWords(w, m);
}

// Copies a magnitude's words into a word array.
inline void copyWords(uint32_t* dst, const Magnitude& m) {
  for (uint32_t i = 0; i < m.words; i++) dst[i] = wordAt(m, i);
}

// Divides a magnitude by one non-zero word into q (a.words words) from the top with a 64-bit
// running remainder; answers the remainder.
uint32_t largeIntDivideByWord(const Magnitude& a, uint32_t d, uint32_t* q) {
  uint32_t rem = 0;
  for (uint32_t i = a.words; i-- > 0;) q[i] = divideWide(rem, wordAt(a, i), d, &rem);
  return rem;
}

// Quotient and remainder of two magnitudes (b non-zero) into the module's scratch buffers;
// false when memory is short.
bool largeIntDivide(const Magnitude& a, const Magnitude& b, uint32_t** quotient, uint32_t* qWords,
                    uint32_t** remainder, uint32_t* rWords) {
  uint32_t m = a.words, n = b.words;
  if (m < n) {
    uint32_t* r = scratchReserve(remainderScratch, m);
    if (!r) return false;
    for (uint32_t i = 0; i < m; i++) r[i] = wordAt(a, i);
    *quotient = nullptr;
    *qWords = 0;
    *remainder = r;
    *rWords = m;
    return true;
  }
  uint32_t* q = scratchReserve(quotientScratch, m - n + 1);
  if (!q) return false;
  if (n == 1) {
    uint32_t* r = scratchReserve(remainderScratch, 1);
    if (!r) return false;
    r[0] = largeIntDivideByWord(a, wordAt(b, 0), q);
    *quotient = q;
    *qWords = m;
    *remainder = r;
    *rWords = 1;
    return true;
  }
  // Knuth's long division on the operands shifted so that the divisor's top bit is set.
  uint32_t* un = scratchReserve(remainderScratch, m + 1);
  uint32_t* vn = scratchReserve(divisorScratch, n + 1);
  if (!un || !vn) return false;
  uint32_t s = leadingZeros(wordAt(b, n - 1));
  copyWords(vn, b);
  largeIntShiftLeft(vn, vn, n, s);
  copyWords(un, a);
  largeIntShiftLeft(un, un, m, s);
  uint32_t v1 = vn[n - 1], v0 = vn[n - 2];
  for (uint32_t j = m - n + 1; j-- > 0;) {
    uint32_t u2 = un[j + n], u1 = un[j + n - 1], u0 = un[j + n - 2];
    uint32_t qhat;
    uint64_t rhat;
    if (u2 >= v1) {
      qhat = 0xFFFFFFFFu;
      rhat = uint64_t(u1) + v1;
    } else {
      uint32_t r32;
      qhat = divideWide(u2, u1, v1, &r32);
      rhat = r32;
    }
    while (rhat < 0x100000000ull && uint64_t(qhat) * v0 > ((rhat << 32) | u0)) {
      qhat--;
      rhat += v1;
    }
    uint32_t owed = multiplySubtractRow(un + j, vn, n, qhat);
    uint32_t top = un[j + n];
    un[j + n] = top - owed;
    if (top < owed) {
      qhat--;
      uint32_t c = 0;
      for (uint32_t i = 0; i < n; i++) {
        uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
        un[i + j] = uint32_t(sum);
        c = uint32_t(sum >> 32);
      }
      un[j + n] += c;
    }
    q[j] = qhat;
  }
  *quotient = q;
  *qWords = m - n + 1;
  *remainder = un;
  *rWords = largeIntShiftRight(un, n + 1, s);
  return true;
}

// Which quotient or remainder a division primitive answers.
enum DivisionKind { divisionExact, divisionModulo, divisionFloor, divisionQuo };

// The division primitives' common path: checks, divides, answers the wanted part.
LargeIntAnswer divideSigned(const LargeIntOperand& receiver, const LargeIntOperand& argument, DivisionKind kind) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  if (b.words == 0) return failure(0);
  if ((kind == divisionModulo || kind == divisionFloor) && a.negative != b.negative)
    return failure(0);
  uint32_t *q, *r, qn, rn;
  if (!largeIntDivide(a, b, &q, &qn, &r, &rn)) return failure(0);
  if (kind == divisionModulo) return largeIntNormalize(r, rn, a.negative);
  if (kind == divisionExact && trimWords(r, rn) != 0) return failure(0);
  if (qn == 0) return smallAnswer(0);
  return largeIntNormalize(q, qn, a.negative ^ b.negative);
}

// Two's-complement combination of two operands word by word.
enum BitOperation { bitAnd, bitOr, bitXor };

// The bitwise primitives' common path.
LargeIntAnswer bitwise(const LargeIntOperand& receiver, const LargeIntOperand& argument, BitOperation op) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  uint32_t n = (a.words > b.words ? a.words : b.words) + 1;
  uint32_t* r = scratchReserve(resultScratch, n);
  if (!r) return failure(0);
  uint32_t negative = op == bitAnd ? (a.negative & b.negative)
                      : op == bitOr ? (a.negative | b.negative)
                                    : (a.negative ^ b.negative);
  uint32_t carryA = 1, carryB = 1, carryR = 1;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t x = wordOrZero(a, i), y = wordOrZero(b, i);
    if (a.negative) {
      uint64_t t = uint64_t(~x) + carryA;
      x = uint32_t(t);
      carryA = uint32_t(t >> 32);
    }
    if (b.negative) {
      uint64_t t = uint64_t(~y) + carryB;
      y = uint32_t(t);
      carryB = uint32_t(t >> 32);
    }
    uint32_t z = op == bitAnd ? (x & y) : op == bitOr ? (x | y) : (x ^ y);
    if (negative) {
      uint64_t t = uint64_t(~z) + carryR;
      z = uint32_t(t);
      carryR = uint32_t(t >> 32);
    }
    r[i] = z;
  }
  return largeIntNormalize(r, n, negative);
}

// Bit length of a trimmed word array.
inline uint32_t bitLength(const uint32_t* w, uint32_t n) { return n == 0 ? 0 : n * 32 - leadingZeros(w[n - 1]); }

// Trailing zero bits of a non-zero word array.
uint32_t trailingZeros(const uint32_t* w, uint32_t n) {
  uint32_t i = 0;
  while (i < n && w[i] == 0) i++;
  return i * 32 + uint32_t(__builtin_ctz(w[i]));
}

// Compares two trimmed word arrays.
int compareWords(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  if (na != nb) return na < nb ? -1 : 1;
  for (uint32_t i = na; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// u -= v in place for u >= v; answers u's trimmed word count.
uint32_t subtractWordsInPlace(uint32_t* u, uint32_t nu, const uint32_t* v, uint32_t nv) {
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < nu; i++) {
    uint64_t t = uint64_t(u[i]) - (i < nv ? v[i] : 0) - borrow;
    u[i] = uint32_t(t);
    borrow = uint32_t(t >> 32) & 1;
    if (i >= nv && borrow == 0) break;
  }
  return trimWords(u, nu);
}

// The 32 bits of w from bit s upward.
inline uint32_t bitsFrom(const uint32_t* w, uint32_t n, uint32_t s) {
  uint32_t ws = s / 32, bs = s % 32;
  uint32_t lo = ws < n ? w[ws] : 0, hi = ws + 1 < n ? w[ws + 1] : 0;
  return bs ? (lo >> bs) | (hi << (32 - bs)) : lo;
}

// Euclid's algorithm on two words.
uint32_t gcdWords(uint32_t a, uint32_t b) {
  while (b != 0) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The pair of working operands of the gcd, u kept the larger.
struct GcdState {
  uint32_t* u;
  uint32_t nu;
  uint32_t* v;
  uint32_t nv;
  uint32_t* spareU;
  uint32_t* spareV;
};

// Exchanges u and v when v is the larger.
inline void gcdOrder(GcdState& g) {
  if (compareWords(g.u, g.nu, g.v, g.nv) < 0) {
    uint32_t* t = g.u;
    g.u = g.v;
    g.v = t;
    uint32_t tn = g.nu;
    g.nu = g.nv;
    g.nv = tn;
  }
}

// Binary steps: at least one, then more while u is more than 10 bits longer than v; each
// removes factors of two (the common power is already out) and subtracts v from u.
void gcdBinarySteps(GcdState& g) {
  do {
    g.nu = largeIntShiftRight(g.u, g.nu, trailingZeros(g.u, g.nu));
    g.nv = largeIntShiftRight(g.v, g.nv, trailingZeros(g.v, g.nv));
    gcdOrder(g);
    g.nu = subtractWordsInPlace(g.u, g.nu, g.v, g.nv);
    if (g.nu != 0) g.nu = largeIntShiftRight(g.u, g.nu, trailingZeros(g.u, g.nu));
    gcdOrder(g);
  } while (g.nv != 0 && bitLength(g.u, g.nu) > bitLength(g.v, g.nv) + 10);
}

// Replaces (u, v) by (A·u + B·v, C·u + D·v); false (nothing changed) if a result went negative.
bool gcdCombine(GcdState& g, int64_t A, int64_t B, int64_t C, int64_t D) {
  int64_t carryU = 0, carryV = 0;
  for (uint32_t i = 0; i < g.nu; i++) {
    int64_t ui = g.u[i], vi = i < g.nv ? g.v[i] : 0;
    int64_t tu = A * ui + B * vi + carryU;
    int64_t tv = C * ui + D * vi + carryV;
    g.spareU[i] = uint32_t(tu);
    g.spareV[i] = uint32_t(tv);
    carryU = tu >> 32;
    carryV = tv >> 32;
  }
  if (carryU != 0 || carryV != 0) return false;
  uint32_t n = g.nu;
  uint32_t* t = g.u;
  g.u = g.spareU;
  g.spareU = t;
  t = g.v;
  g.v = g.spareV;
  g.spareV = t;
  g.nu = trimWords(g.u, n);
  g.nv = trimWords(g.v, n);
  gcdOrder(g);
  return true;
}

// One Lehmer round: cofactors from the leading 30-odd bits, applied to the whole operands,
// or binary steps when the leading bits decide nothing.
void gcdLehmerRound(GcdState& g) {
  uint32_t bits = bitLength(g.u, g.nu);
  uint32_t s = bits > 30 ? bits - 30 : 0;
  int64_t x = bitsFrom(g.u, g.nu, s), y = bitsFrom(g.v, g.nv, s);
  if (y != 0) {
    int64_t A = 1, B = 0, C = 0, D = 1;
    while (y + C != 0 && y + D != 0) {
      int64_t q = (x + A) / (y + C);
      if (q != (x + B) / (y + D)) break;
      int64_t t = A - q * C;
      A = C;
      C = t;
      t = B - q * D;
      B = D;
      D = t;
      t = x - q * y;
      x = y;
      y = t;
    }
    if (B != 0 && gcdCombine(g, A, B, C, D)) return;
  }
  gcdBinarySteps(g);
}

}  // namespace

// The sign and magnitude bytes of a SmallInteger; |-2^29| still fits four bytes.
LargeIntOperand largeIntOperandFromSmall(int32_t value, uint8_t scratch[4]) {
  uint32_t m = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  uint32_t n = 0;
  for (uint32_t i = 0; i < 4; i++) {
    scratch[i] = uint8_t(m >> (8 * i));
    if (scratch[i]) n = i + 1;
  }
  return LargeIntOperand{scratch, n, value < 0 ? 1u : 0u};
}

// Orders by sign first (zero counts as positive), then by magnitude.
int largeIntCompare(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  int sa = a.words == 0 ? 0 : (a.negative ? -1 : 1);
  int sb = b.words == 0 ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int c = largeIntCompareMagnitudes(a, b);
  return sa > 0 ? c : -c;
}

// Equal signs add magnitudes, differing signs subtract them.
LargeIntAnswer largeIntAdd(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  return addSigned(a, b, b.negative);
}

// Adds the argument with its sign turned.
LargeIntAnswer largeIntSubtract(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  return addSigned(a, b, b.negative ^ 1u);
}

// Schoolbook product: one row per word of the shorter operand over the longer one. The first row
// only stores and every row sets the word above it, so the result needs no clearing first; a
// one-word operand makes the product a single pass.
LargeIntAnswer largeIntMultiply(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  if (a.words == 0 || b.words == 0) return smallAnswer(0);
  const Magnitude& rows = a.words <= b.words ? a : b;
  const Magnitude& row = a.words <= b.words ? b : a;
  uint32_t n = a.words + b.words;
  uint32_t* r = scratchReserve(resultScratch, n);
  if (!r) return failure(0);
  r[row.words] = multiplyRow(r, row.bytes, row.words, wordAt(rows, 0));
  for (uint32_t i = 1; i < rows.words; i++) {
    uint32_t x = wordAt(rows, i);
    r[i + row.words] = x == 0 ? 0 : multiplyAddRow(r + i, row.bytes, row.words, x);
  }
  return largeIntNormalize(r, n, a.negative ^ b.negative);
}

// The byte length of |receiver| × x, read from the receiver's top word alone: the words below it
// carry less than x into the top, so the top of the product lies in [top·x, top·x + x - 1]; when
// both ends have one byte length, that is the product's. 0 when they differ (or for a zero factor).
uint32_t largeIntProductLengthByWord(const LargeIntOperand& receiver, uint32_t x) {
  Magnitude a = magnitudeOf(receiver);
  if (a.words == 0 || x == 0) return 0;
  uint64_t low = uint64_t(wordAt(a, a.words - 1)) * x, high = low + (x - 1);
  uint32_t lowBytes = (71 - uint32_t(__builtin_clzll(low))) / 8, highBytes = (71 - uint32_t(__builtin_clzll(high))) / 8;
  return lowBytes == highBytes ? 4 * (a.words - 1) + lowBytes : 0;
}

// |receiver| × x in one storing pass into out, which holds the (length + 3) / 4 words of the
// length largeIntProductLengthByWord answered.
void largeIntMultiplyByWordInto(const LargeIntOperand& receiver, uint32_t x, uint32_t* out, uint32_t length) {
  Magnitude a = magnitudeOf(receiver);
  uint32_t carry = multiplyRow(out, a.bytes, a.words, x);
  if ((length + 3) / 4 > a.words) out[a.words] = carry;
}

// The quotient, only when the remainder is zero.
LargeIntAnswer largeIntDivideExact(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return divideSigned(receiver, argument, divisionExact);
}

// The remainder for operands of equal signs.
LargeIntAnswer largeIntModulo(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return divideSigned(receiver, argument, divisionModulo);
}

// The quotient for operands of equal signs, where floor and truncation agree.
LargeIntAnswer largeIntFloorDivide(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return divideSigned(receiver, argument, divisionFloor);
}

// The truncated quotient with the exclusive-or sign.
LargeIntAnswer largeIntQuo(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return divideSigned(receiver, argument, divisionQuo);
}

// Two's-complement and.
LargeIntAnswer largeIntBitAnd(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return bitwise(receiver, argument, bitAnd);
}

// Two's-complement or.
LargeIntAnswer largeIntBitOr(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return bitwise(receiver, argument, bitOr);
}

// Two's-complement exclusive or.
LargeIntAnswer largeIntBitXor(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  return bitwise(receiver, argument, bitXor);
}

// Shifts the magnitude by whole words and the remaining bits.
LargeIntAnswer largeIntBitShift(const LargeIntOperand& receiver, int32_t shift) {
  if (shift == 0) return LargeIntAnswer{largeIntAnswerReceiver, 0, 0, 0, nullptr};
  Magnitude a = magnitudeOf(receiver);
  if (shift < 0) {
    if (a.negative) return failure(0);
    uint32_t* r = scratchReserve(resultScratch, a.words);
    if (!r) return failure(0);
    copyWords(r, a);
    uint32_t n = largeIntShiftRight(r, a.words, 0u - uint32_t(shift));
    return n == 0 ? smallAnswer(0) : largeIntNormalize(r, n, 0);
  }
  if (a.words == 0) return smallAnswer(0);
  uint32_t s = uint32_t(shift);
  uint32_t* r = scratchReserve(resultScratch, a.words + s / 32 + 1);
  if (!r) return failure(0);
  copyWords(r, a);
  return largeIntNormalize(r, largeIntShiftLeft(r, r, a.words, s), a.negative);
}

// Lehmer's gcd on working copies with the common power of two taken out first.
LargeIntAnswer largeIntGcd(const LargeIntOperand& receiver, const LargeIntOperand& argument) {
  Magnitude a = magnitudeOf(receiver), b = magnitudeOf(argument);
  uint32_t sign = receiver.negative ? 1u : 0u;
  uint32_t n = (a.words > b.words ? a.words : b.words) + 1;
  GcdState g;
  g.u = scratchReserve(gcdScratch[0], n);
  g.v = scratchReserve(gcdScratch[1], n);
  g.spareU = scratchReserve(gcdScratch[2], n);
  g.spareV = scratchReserve(gcdScratch[3], n);
  if (!g.u || !g.v || !g.spareU || !g.spareV) return failure(1);
  for (uint32_t i = 0; i < n; i++) {
    g.u[i] = wordOrZero(a, i);
    g.v[i] = wordOrZero(b, i);
  }
  g.nu = a.words;
  g.nv = b.words;
  gcdOrder(g);
  if (g.nv == 0) return largeIntNormalize(g.u, g.nu, sign);
  uint32_t k = 0;
  if (g.nu > 1) {
    uint32_t tu = trailingZeros(g.u, g.nu), tv = trailingZeros(g.v, g.nv);
    k = tu < tv ? tu : tv;
    g.nu = largeIntShiftRight(g.u, g.nu, tu);
    g.nv = largeIntShiftRight(g.v, g.nv, tv);
    gcdOrder(g);
    while (g.nv != 0 && g.nu > 1) gcdLehmerRound(g);
  }
  if (g.nv != 0) {
    g.u[0] = gcdWords(g.u[0], g.v[0]);
    g.nu = 1;
  }
  uint32_t* r = scratchReserve(resultScratch, g.nu + k / 32 + 1);
  if (!r) return failure(0);
  uint32_t rn = largeIntShiftLeft(r, g.u, g.nu, k);
  return largeIntNormalize(r, rn, sign);
}

// Euclid on the magnitudes of two SmallIntegers.
LargeIntAnswer smallIntegerGcd(int32_t receiver, int32_t argument) {
  uint32_t r = receiver < 0 ? 0u - uint32_t(receiver) : uint32_t(receiver);
  uint32_t a = argument < 0 ? 0u - uint32_t(argument) : uint32_t(argument);
  uint32_t g = r == 0 ? a : a == 0 ? r : gcdWords(r, a);
  if (g > uint32_t(smallIntegerMaxValue)) return failure(0);
  return smallAnswer(int32_t(g));
}

// Checks the normal form the primitives promise: used by tests on every answer.
bool largeIntVerifyAnswer(const LargeIntAnswer& answer) {
  switch (answer.kind) {
    case largeIntAnswerFailure:
    case largeIntAnswerReceiver:
      return true;
    case largeIntAnswerSmallInteger:
      return answer.value >= smallIntegerMinValue && answer.value <= smallIntegerMaxValue;
    case largeIntAnswerMagnitude: {
      if (!answer.bytes || answer.length < 4 || answer.bytes[answer.length - 1] == 0) return false;
      for (uint32_t i = answer.length; i % 4 != 0; i++)
        if (answer.bytes[i] != 0) return false;  // the padding is copied as it stands
      if (answer.length > 4) return true;
      uint32_t v;
      memcpy(&v, answer.bytes, 4);
      return v >= twoTo29 && !(answer.negative && v == twoTo29);
    }
  }
  return false;
}
