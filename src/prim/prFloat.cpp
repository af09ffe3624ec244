// Float and Double arithmetic cores: x87 arithmetic at the family's precision, exact bit-level
// rules for truncation, rounding, exponents and scaling, the runtime library's functions.
#include "prim/prFloat.h"

#include <cmath>
#include <cstring>

// The C runtime DLL's own mathematical functions, reached through their import slots so that
// the static replacements of the MinGW support library are not linked in their place.
extern "C" {
extern double (*_imp__sin)(double);
extern double (*_imp__cos)(double);
extern double (*_imp__tan)(double);
extern double (*_imp__asin)(double);
extern double (*_imp__acos)(double);
extern double (*_imp__atan)(double);
extern double (*_imp__log)(double);
extern double (*_imp__exp)(double);
extern double (*_imp__pow)(double, double);
extern double (*_imp__log10)(double);
}

namespace {

constexpr uint32_t floatExponentMask = 0x7F800000u;
constexpr uint32_t floatFractionMask = 0x007FFFFFu;
constexpr uint32_t floatSignBit = 0x80000000u;
constexpr uint64_t doubleExponentMask = 0x7FF0000000000000ull;
constexpr uint64_t doubleFractionMask = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t doubleSignBit = 0x8000000000000000ull;
constexpr uint64_t doubleHiddenBit = 0x0010000000000000ull;

// Reinterprets bits as a double.
inline double asDouble(uint64_t bits) {
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// The bits of a double; storing it here rounds an x87 register value to double.
inline uint64_t bitsOfDouble(double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  return bits;
}

// Reinterprets bits as a float.
inline float asFloat(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// The bits of a float; storing it here rounds to single precision.
inline uint32_t bitsOfFloat(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return bits;
}

// True for an infinity or a NaN (all exponent bits set).
inline bool floatIsSpecial(uint32_t bits) { return (bits & floatExponentMask) == floatExponentMask; }
inline bool doubleIsSpecial(uint64_t bits) { return (bits & doubleExponentMask) == doubleExponentMask; }

// Unbiased binary exponents as the exponent fields read.
inline int32_t floatFieldExponent(uint32_t bits) { return int32_t((bits >> 23) & 0xFF) - 127; }
inline int32_t doubleFieldExponent(uint64_t bits) { return int32_t((bits >> 52) & 0x7FF) - 1023; }

// Answers of each kind.
inline FloatAnswer failure() { return FloatAnswer{floatAnswerFailure, 0, 0}; }
inline FloatAnswer smallInteger(int32_t v) { return FloatAnswer{floatAnswerSmallInteger, v, 0}; }
inline FloatAnswer receiverItself() { return FloatAnswer{floatAnswerReceiver, 0, 0}; }

// A Float result, failing on an infinity or NaN unless the IEEE flag is set.
inline FloatAnswer floatResult(uint32_t bits, int ieee) {
  if (!ieee && floatIsSpecial(bits)) return failure();
  return FloatAnswer{floatAnswerFloat, 0, bits};
}

// A Double result, failing on an infinity or NaN unless the IEEE flag is set.
inline FloatAnswer doubleResult(uint64_t bits, int ieee) {
  if (!ieee && doubleIsSpecial(bits)) return failure();
  return FloatAnswer{floatAnswerDouble, 0, bits};
}

// Rounds sign × (m + sticky fraction) × 2^e to the nearest double (ties to even), m non-zero.
uint64_t roundToDouble(uint64_t sign, uint64_t m, int32_t e, bool sticky) {
  int lz = __builtin_clzll(m);
  m <<= lz;
  e -= lz;
  int32_t top = e + 63;  // unbiased exponent of the leading bit
  if (top > 1023) return sign | doubleExponentMask;
  int32_t shift = top >= -1022 ? 11 : 11 + (-1022 - top);
  if (shift > 64) return sign;
  uint64_t kept = shift == 64 ? 0 : m >> shift;
  bool round = (m >> (shift - 1)) & 1;
  bool rest = sticky || (m & ((uint64_t(1) << (shift - 1)) - 1)) != 0;
  if (round && (rest || (kept & 1))) kept++;
  uint64_t bits = top >= -1022 ? (uint64_t(top + 1022) << 52) + kept : kept;
  return sign | bits;
}

// Splits a finite non-zero double into its integer significand and exponent.
inline void splitDouble(uint64_t bits, uint64_t* m, int32_t* e) {
  uint32_t field = uint32_t((bits >> 52) & 0x7FF);
  *m = field ? (bits & doubleFractionMask) | doubleHiddenBit : bits & doubleFractionMask;
  *e = field ? int32_t(field) - 1075 : -1074;
}

// The exactly rounded product of two finite non-zero doubles.
uint64_t exactProduct(uint64_t a, uint64_t b) {
  uint64_t ma, mb;
  int32_t ea, eb;
  splitDouble(a, &ma, &ea);
  splitDouble(b, &mb, &eb);
  uint64_t aLo = ma & 0xFFFFFFFFu, aHi = ma >> 32, bLo = mb & 0xFFFFFFFFu, bHi = mb >> 32;
  uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  uint64_t lo = (mid << 32) | (ll & 0xFFFFFFFFu);
  uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  int32_t e = ea + eb;
  uint64_t m = lo;
  bool sticky = false;
  if (hi != 0) {
    int sh = 64 - __builtin_clzll(hi);
    m = (hi << (64 - sh)) | (lo >> sh);
    sticky = (lo & ((uint64_t(1) << sh) - 1)) != 0;
    e += sh;
  }
  return roundToDouble((a ^ b) & doubleSignBit, m, e, sticky);
}

// The exactly rounded quotient of two finite non-zero doubles.
uint64_t exactQuotient(uint64_t a, uint64_t b) {
  uint64_t ma, mb;
  int32_t ea, eb;
  splitDouble(a, &ma, &ea);
  splitDouble(b, &mb, &eb);
  while (ma < doubleHiddenBit) ma <<= 1, ea--;
  while (mb < doubleHiddenBit) mb <<= 1, eb--;
  uint64_t q = 0, r = ma;
  for (int i = 0; i < 64; i++) {
    q <<= 1;
    if (r >= mb) {
      r -= mb;
      q |= 1;
    }
    r <<= 1;
  }
  return roundToDouble((a ^ b) & doubleSignBit, q, ea - eb - 63, r != 0);
}

// An integer significand divided by 2^steps, rounded once to the nearest (a half to even).
inline uint64_t shiftRounded(uint64_t m, int64_t steps) {
  if (steps > 63) return 0;
  uint64_t q = m >> steps, rest = m & ((uint64_t(1) << steps) - 1), half = uint64_t(1) << (steps - 1);
  if (rest > half || (rest == half && (q & 1))) q++;
  return q;
}

// Scales a finite non-zero value by 2^n with one rounding to the format, as IEEE scaling does
// (a result below the normal range is rounded once, not at every halving). fractionBits and
// maxField describe the format (52/2047 or 23/255); answers the magnitude bits.
uint64_t scaleByPowerOfTwo(uint64_t magnitude, int32_t n, uint32_t fractionBits, uint32_t maxField) {
  uint64_t hidden = uint64_t(1) << fractionBits;
  int64_t field = int64_t(magnitude >> fractionBits);
  uint64_t m = magnitude & (hidden - 1);
  if (n >= 0) {
    if (field == 0) {
      while (m < hidden && n > 0) m <<= 1, n--;
      if (m < hidden) return m;
      field = 1;
      m -= hidden;
    }
    field += n;
    if (field >= int64_t(maxField)) return uint64_t(maxField) << fractionBits;
    return (uint64_t(field) << fractionBits) | m;
  }
  int64_t steps = -int64_t(n);
  if (field > 1) {
    int64_t down = field - 1 < steps ? field - 1 : steps;
    field -= down;
    steps -= down;
    if (steps == 0) return (uint64_t(field) << fractionBits) | m;
  }
  if (field == 1) m |= hidden;
  return shiftRounded(m, steps);  // a significand of exactly 2^fractionBits reads as the smallest normal
}

// Truncates a significand with its unbiased exponent (0..28) toward zero.
inline uint32_t truncateSignificand(uint64_t m, int32_t e, uint32_t fractionBits) {
  return uint32_t(int32_t(fractionBits) >= e ? m >> (fractionBits - e) : m << (e - fractionBits));
}

// Truncation by the exponent rule shared by both families.
FloatAnswer truncatedOf(uint64_t m, int32_t e, uint32_t fractionBits, bool negative) {
  if (e < 0) return smallInteger(0);
  if (e > 28) return failure();
  uint32_t v = truncateSignificand(m, e, fractionBits);
  return smallInteger(negative ? -int32_t(v) : int32_t(v));
}

// Rounding half away from zero, exactly, failing where the value plus one half reaches 2^29.
FloatAnswer roundedOf(uint64_t m, int32_t e, uint32_t fractionBits, bool negative) {
  if (e < -1) return smallInteger(0);
  if (e > 28) return failure();
  uint32_t v;
  if (e == -1) {
    v = 1;
  } else {
    v = truncateSignificand(m, e, fractionBits);
    if (int32_t(fractionBits) > e) {
      uint32_t below = fractionBits - e;
      if ((m >> (below - 1)) & 1) v++;
    }
  }
  if (v > uint32_t(0x1FFFFFFF)) return failure();
  return smallInteger(negative ? -int32_t(v) : int32_t(v));
}

// The runtime library's function of a double. exp below -746 is 0 in every rounding to
// nearest; Wine's runtime answers the argument itself there, so that range is answered here.
double elementary(FloatFunction fn, double x) {
  switch (fn) {
    case floatSine: return _imp__sin(x);
    case floatCosine: return _imp__cos(x);
    case floatTangent: return _imp__tan(x);
    case floatArcSine: return _imp__asin(x);
    case floatArcCosine: return _imp__acos(x);
    case floatArcTangent: return _imp__atan(x);
    case floatSquareRoot: return sqrt(x);
    case floatLn: return _imp__log(x);
    case floatExp: return x < -746.0 ? 0.0 : _imp__exp(x);
  }
  return x;
}

}  // namespace

// A SmallInteger rounded to single precision, as Float arguments are.
uint32_t floatFromSmall(int32_t value) { return bitsOfFloat(float(value)); }

// A SmallInteger as a double; every SmallInteger is exact.
uint64_t doubleFromSmall(int32_t value) { return bitsOfDouble(double(value)); }

// A Float widened exactly for the Double primitives.
uint64_t doubleFromFloat(uint32_t value) { return bitsOfDouble(double(asFloat(value))); }

// Single arithmetic: computed at 53 bits, the store rounds again, harmless at 24 bits.
FloatAnswer floatArithmetic(FloatArithmetic op, uint32_t receiver, uint32_t argument, int ieee) {
  double a = asFloat(receiver), b = asFloat(argument);
  double r = op == floatAdd ? a + b : op == floatSubtract ? a - b : op == floatMultiply ? a * b : a / b;
  return floatResult(bitsOfFloat(float(r)), ieee);
}

// Double arithmetic on the unit, with tiny products and quotients rounded exactly.
FloatAnswer doubleArithmetic(FloatArithmetic op, uint64_t receiver, uint64_t argument, int ieee) {
  double a = asDouble(receiver), b = asDouble(argument);
  double r = op == floatAdd ? a + b : op == floatSubtract ? a - b : op == floatMultiply ? a * b : a / b;
  uint64_t bits = bitsOfDouble(r);
  // The unit rounds to 53 bits first and to the denormal grid on the store: redo such results.
  if ((op == floatMultiply || op == floatDivide) && (bits & ~doubleSignBit) <= doubleHiddenBit) {
    uint64_t ma = receiver & ~doubleSignBit, mb = argument & ~doubleSignBit;
    if (ma != 0 && mb != 0 && !doubleIsSpecial(ma) && !doubleIsSpecial(mb))
      bits = op == floatMultiply ? exactProduct(receiver, argument) : exactQuotient(receiver, argument);
  }
  return doubleResult(bits, ieee);
}

// Compares two singles; the unit answers false for NaN except in not-equal.
FloatAnswer floatCompare(FloatComparison op, uint32_t receiver, uint32_t argument) {
  float a = asFloat(receiver), b = asFloat(argument);
  bool r = op == floatLessThan ? a < b
           : op == floatGreaterThan ? a > b
           : op == floatLessOrEqual ? a <= b
           : op == floatGreaterOrEqual ? a >= b
           : op == floatEqual ? a == b
                              : a != b;
  return FloatAnswer{floatAnswerBoolean, r ? 1 : 0, 0};
}

// Compares two doubles; the unit answers false for NaN except in not-equal.
FloatAnswer doubleCompare(FloatComparison op, uint64_t receiver, uint64_t argument) {
  double a = asDouble(receiver), b = asDouble(argument);
  bool r = op == floatLessThan ? a < b
           : op == floatGreaterThan ? a > b
           : op == floatLessOrEqual ? a <= b
           : op == floatGreaterOrEqual ? a >= b
           : op == floatEqual ? a == b
                              : a != b;
  return FloatAnswer{floatAnswerBoolean, r ? 1 : 0, 0};
}

// Truncates a single by its exponent field.
FloatAnswer floatTruncated(uint32_t receiver) {
  return truncatedOf((receiver & floatFractionMask) | 0x00800000u, floatFieldExponent(receiver), 23,
                     receiver & floatSignBit);
}

// Truncates a double by its exponent field.
FloatAnswer doubleTruncated(uint64_t receiver) {
  return truncatedOf((receiver & doubleFractionMask) | doubleHiddenBit, doubleFieldExponent(receiver), 52,
                     receiver & doubleSignBit);
}

// Rounds a single half away from zero without an inexact sum.
FloatAnswer floatRounded(uint32_t receiver) {
  return roundedOf((receiver & floatFractionMask) | 0x00800000u, floatFieldExponent(receiver), 23,
                   receiver & floatSignBit);
}

// Rounds a double half away from zero without an inexact sum.
FloatAnswer doubleRounded(uint64_t receiver) {
  return roundedOf((receiver & doubleFractionMask) | doubleHiddenBit, doubleFieldExponent(receiver), 52,
                   receiver & doubleSignBit);
}

// The fraction of a single; exact, since the whole part shares its exponent.
FloatAnswer floatFractionPart(uint32_t receiver) {
  int32_t e = floatFieldExponent(receiver);
  if (e < 0) return receiverItself();
  if (e > 27) return FloatAnswer{floatAnswerFloat, 0, 0};
  uint32_t whole = e >= 23 ? receiver : receiver & ~(floatFractionMask >> e);
  float r = asFloat(receiver) - asFloat(whole);
  return FloatAnswer{floatAnswerFloat, 0, bitsOfFloat(r)};
}

// The fraction of a double; fails where the whole part is no SmallInteger yet may hold one.
FloatAnswer doubleFractionPart(uint64_t receiver) {
  int32_t e = doubleFieldExponent(receiver);
  if (e < 0) return receiverItself();
  if (e >= 53) return FloatAnswer{floatAnswerDouble, 0, 0};
  if (e > 28) return failure();
  uint64_t whole = receiver & ~(doubleFractionMask >> e);
  double r = asDouble(receiver) - asDouble(whole);
  return FloatAnswer{floatAnswerDouble, 0, bitsOfDouble(r)};
}

// The exponent field of a single less its bias, 0 for zeros.
FloatAnswer floatExponent(uint32_t receiver) {
  if ((receiver & ~floatSignBit) == 0) return smallInteger(0);
  return smallInteger(floatFieldExponent(receiver));
}

// The exponent field of a double less its bias.
FloatAnswer doubleExponent(uint64_t receiver) { return smallInteger(doubleFieldExponent(receiver)); }

// Scales a single: exponent replaced in range, one rounding below it; denormals by their true exponent.
FloatAnswer floatTimesTwoPower(uint32_t receiver, int32_t n, int ieee) {
  uint32_t sign = receiver & floatSignBit, magnitude = receiver & ~floatSignBit;
  if (magnitude == 0) return FloatAnswer{floatAnswerFloat, 0, receiver};
  if (floatIsSpecial(receiver)) return floatResult(receiver, ieee);
  int32_t e = floatFieldExponent(receiver);
  uint32_t fraction = receiver & floatFractionMask;
  if (e == -127) {  // a denormal: its true exponent and normalised fraction
    int lead = 31 - __builtin_clz(fraction);
    e = lead - 149;
    fraction = (fraction << (23 - lead)) & floatFractionMask;
  }
  int64_t scaled = int64_t(e) + n;
  if (scaled > 127) return failure();
  if (scaled < -126)
    return FloatAnswer{floatAnswerFloat, 0, sign | uint32_t(scaleByPowerOfTwo(magnitude, n, 23, 255))};
  return FloatAnswer{floatAnswerFloat, 0, sign | (uint32_t(scaled + 127) << 23) | fraction};
}

// Scales a double by 2^n with one rounding.
FloatAnswer doubleTimesTwoPower(uint64_t receiver, int32_t n, int ieee) {
  uint64_t sign = receiver & doubleSignBit, magnitude = receiver & ~doubleSignBit;
  if (magnitude == 0 || n == 0) return doubleResult(receiver, ieee);
  if (doubleIsSpecial(receiver)) {  // doubling or halving keeps it, a NaN made quiet
    uint64_t bits = (magnitude & doubleFractionMask) ? receiver | 0x0008000000000000ull : receiver;
    return doubleResult(bits, ieee);
  }
  return doubleResult(sign | scaleByPowerOfTwo(magnitude, n, 52, 2047), ieee);
}

// An elementary function of a single, computed in double and rounded to single.
FloatAnswer floatElementary(FloatFunction fn, uint32_t receiver, int ieee) {
  double r = elementary(fn, asFloat(receiver));
  return floatResult(bitsOfFloat(float(r)), ieee);
}

// An elementary function of a double.
FloatAnswer doubleElementary(FloatFunction fn, uint64_t receiver, int ieee) {
  return doubleResult(bitsOfDouble(elementary(fn, asDouble(receiver))), ieee);
}

// pow of two singles, computed in double and rounded to single.
FloatAnswer floatRaisedTo(uint32_t receiver, uint32_t argument, int ieee) {
  double r = _imp__pow(double(asFloat(receiver)), double(asFloat(argument)));
  return floatResult(bitsOfFloat(float(r)), ieee);
}

// pow of two doubles.
FloatAnswer doubleRaisedTo(uint64_t receiver, uint64_t argument, int ieee) {
  return doubleResult(bitsOfDouble(_imp__pow(asDouble(receiver), asDouble(argument))), ieee);
}

// Floor of the decimal logarithm, rounded to single first; only positive finite receivers.
FloatAnswer floatFloorLog10(uint32_t receiver) {
  if ((receiver & floatSignBit) || (receiver & ~floatSignBit) == 0 || floatIsSpecial(receiver))
    return failure();
  float l = float(_imp__log10(double(asFloat(receiver))));
  return smallInteger(int32_t(floor(double(l))));
}

// Floor of the decimal logarithm; only positive finite receivers.
FloatAnswer doubleFloorLog10(uint64_t receiver) {
  if ((receiver & doubleSignBit) || (receiver & ~doubleSignBit) == 0 || doubleIsSpecial(receiver))
    return failure();
  return smallInteger(int32_t(floor(_imp__log10(asDouble(receiver)))));
}

// Rounds a double to single precision.
FloatAnswer doubleToFloat(uint64_t receiver, int ieee) {
  return floatResult(bitsOfFloat(float(asDouble(receiver))), ieee);
}
