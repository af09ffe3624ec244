// Float (4-byte) and Double (8-byte) arithmetic cores over IEEE 754 bit patterns.
//
// The seam with the primitives. A primitive reads the receiver's body (4 or 8 bytes) as bits,
// turns its argument into the bits the core expects (a SmallInteger through floatFromSmall or
// doubleFromSmall, a Float argument of a Double primitive through doubleFromFloat), calls one
// core routine with the IEEE flag (`IEEEFloatingPointPrimitives` of ex/exOptions.h) and turns
// the FloatAnswer into its result:
//   floatAnswerFailure       fail with failure code 0 (nothing to allocate);
//   floatAnswerFloat         allocate an immutable 4-byte object of the receiver's class (of
//                            the Float class for a conversion) holding the low 32 bits of `bits`;
//   floatAnswerDouble        allocate an immutable 8-byte object holding `bits`;
//   floatAnswerSmallInteger  answer the SmallInteger `integer`;
//   floatAnswerBoolean       answer true when `integer` is 1, false when it is 0;
//   floatAnswerReceiver      answer the receiver object itself.
// The arithmetic runs on the x87 unit as the engine sets it up at start-up (53-bit precision,
// round to nearest, all exceptions masked); Double products and quotients that land in the
// denormal range are rounded once, exactly, instead of twice.
#pragma once

#include <cstdint>

enum FloatAnswerKind : uint32_t {
  floatAnswerFailure = 0,
  floatAnswerFloat = 1,
  floatAnswerDouble = 2,
  floatAnswerSmallInteger = 3,
  floatAnswerBoolean = 4,
  floatAnswerReceiver = 5,
};

// What a core routine answers; see the header comment for how a primitive uses it.
struct FloatAnswer {
  FloatAnswerKind kind;
  int32_t integer;  // SmallInteger value, or 0/1 for a Boolean
  uint64_t bits;    // the result's IEEE bits (a Float's in the low 32 bits)
};

enum FloatArithmetic : uint32_t { floatAdd, floatSubtract, floatMultiply, floatDivide };

enum FloatComparison : uint32_t {
  floatLessThan,
  floatGreaterThan,
  floatLessOrEqual,
  floatGreaterOrEqual,
  floatEqual,
  floatNotEqual,
};

enum FloatFunction : uint32_t {
  floatSine,
  floatCosine,
  floatTangent,
  floatArcSine,
  floatArcCosine,
  floatArcTangent,
  floatSquareRoot,
  floatLn,
  floatExp,
};

// Conversions of arguments and receivers.
uint32_t floatFromSmall(int32_t value);    // rounded to single precision
uint64_t doubleFromSmall(int32_t value);   // exact
uint64_t doubleFromFloat(uint32_t value);  // exact widening

// Arithmetic at the family's precision, failing on an infinite or NaN result unless ieee.
FloatAnswer floatArithmetic(FloatArithmetic op, uint32_t receiver, uint32_t argument, int ieee);
FloatAnswer doubleArithmetic(FloatArithmetic op, uint64_t receiver, uint64_t argument, int ieee);

// Comparisons (NaN: false, except for not-equal); the answer is a Boolean.
FloatAnswer floatCompare(FloatComparison op, uint32_t receiver, uint32_t argument);
FloatAnswer doubleCompare(FloatComparison op, uint64_t receiver, uint64_t argument);

// Truncation toward zero to a SmallInteger; fails for unbiased exponents above 28.
FloatAnswer floatTruncated(uint32_t receiver);
FloatAnswer doubleTruncated(uint64_t receiver);

// Rounding half away from zero to a SmallInteger, with the range of truncation.
FloatAnswer floatRounded(uint32_t receiver);
FloatAnswer doubleRounded(uint64_t receiver);

// The fractional part (the receiver itself when below 1 in magnitude).
FloatAnswer floatFractionPart(uint32_t receiver);
FloatAnswer doubleFractionPart(uint64_t receiver);

// The unbiased binary exponent as a SmallInteger.
FloatAnswer floatExponent(uint32_t receiver);
FloatAnswer doubleExponent(uint64_t receiver);

// The receiver times two to the power n.
FloatAnswer floatTimesTwoPower(uint32_t receiver, int32_t n, int ieee);
FloatAnswer doubleTimesTwoPower(uint64_t receiver, int32_t n, int ieee);

// The runtime library's elementary functions on the (widened) receiver.
FloatAnswer floatElementary(FloatFunction fn, uint32_t receiver, int ieee);
FloatAnswer doubleElementary(FloatFunction fn, uint64_t receiver, int ieee);

// The receiver raised to the argument.
FloatAnswer floatRaisedTo(uint32_t receiver, uint32_t argument, int ieee);
FloatAnswer doubleRaisedTo(uint64_t receiver, uint64_t argument, int ieee);

// Floor of the decimal logarithm as a SmallInteger; fails for receivers <= 0, infinities and NaNs.
FloatAnswer floatFloorLog10(uint32_t receiver);
FloatAnswer doubleFloorLog10(uint64_t receiver);

// A Double rounded to single precision (an infinity or NaN fails unless ieee).
FloatAnswer doubleToFloat(uint64_t receiver, int ieee);
