// LargeInteger arithmetic cores: sign + magnitude operands in, normalised answers out.
//
// The seam with the primitives. A primitive reads its operands from objects, calls one core
// routine and turns the LargeIntAnswer into its result:
//   - an operand is a LargeIntOperand: the address of the magnitude bytes (least significant
//     first, exactly as a LargePositiveInteger or LargeNegativeInteger body holds them), the
//     byte length and the sign (1 for an instance of the negative class). The bytes must be
//     readable up to the next multiple of four, and the bytes beyond the length up to there
//     must be zero, as they are in every object body. Leading zero bytes are tolerated (the
//     operand is read as if trimmed). A SmallInteger argument becomes an operand through
//     largeIntOperandFromSmall on a 4-byte buffer of the caller's.
//   - the answer is one of
//       largeIntAnswerFailure: fail with failure code `value`; nothing to allocate;
//       largeIntAnswerSmallInteger: answer the SmallInteger `value`;
//       largeIntAnswerMagnitude: allocate an immutable byte object of `length` bytes, class by
//         `negative`, and copy `length` bytes from `bytes` into it (the bytes from `length` up
//         to the next multiple of four are zero, so the whole words may be copied onto a body
//         left unfilled); when that
//         allocation fails the primitive fails (code 0; the gcd's working copies are already
//         accounted for, code 1 comes back as a failure answer). The bytes lie in a buffer of
//         this module and stay valid until the next core call. The magnitude is normalised: its
//         top byte is not zero and its value does not fit a SmallInteger;
//       largeIntAnswerReceiver: answer the receiver object itself.
// Checks that belong to the primitive and not to the core: rule-A argument classes (code 3),
// a SmallInteger shift count (code 0), and for the gcd an object argument of exactly the
// receiver's class (code 0). A wrapper then reads, for example:
//   LargeIntAnswer a = largeIntAdd(operandOfReceiver, operandOfArgument);
//   switch (a.kind) { failure: primitiveFailed(a.value, 1); SmallInteger: answer 4·value+3;
//                     magnitude: allocate, copy, answer; receiver: answer the receiver }
// The cores keep module-level scratch buffers, so they are not re-entrant; primitives run one
// at a time on the engine thread.
#pragma once

#include <cstdint>

constexpr int32_t smallIntegerMinValue = -536870912;  // -2^29
constexpr int32_t smallIntegerMaxValue = 536870911;   // 2^29 - 1

// One operand: magnitude bytes, least significant first, and the sign.
struct LargeIntOperand {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t negative;
};

enum LargeIntAnswerKind : uint32_t {
  largeIntAnswerFailure = 0,
  largeIntAnswerSmallInteger = 1,
  largeIntAnswerMagnitude = 2,
  largeIntAnswerReceiver = 3,
};

// What a core routine answers; see the header comment for how a primitive uses it.
struct LargeIntAnswer {
  LargeIntAnswerKind kind;
  int32_t value;       // SmallInteger value, or failure code
  uint32_t negative;   // magnitude answers: 1 for the negative class
  uint32_t length;     // magnitude answers: byte count of the new object
  const uint8_t* bytes;  // magnitude answers: the bytes to copy, least significant first
};

// Builds the operand of a SmallInteger value on the caller's 4-byte buffer.
LargeIntOperand largeIntOperandFromSmall(int32_t value, uint8_t scratch[4]);

// Compares two operands by value: -1, 0 or 1 for a smaller, equal or larger receiver.
int largeIntCompare(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// receiver + argument and receiver - argument.
LargeIntAnswer largeIntAdd(const LargeIntOperand& receiver, const LargeIntOperand& argument);
LargeIntAnswer largeIntSubtract(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// receiver × argument by the schoolbook method on 32-bit words.
LargeIntAnswer largeIntMultiply(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// receiver × a one-word magnitude x written straight into a result body: the product's exact byte
// length when the receiver's top word settles it (else 0), then the product's words into out.
uint32_t largeIntProductLengthByWord(const LargeIntOperand& receiver, uint32_t x);
void largeIntMultiplyByWordInto(const LargeIntOperand& receiver, uint32_t x, uint32_t* out, uint32_t length);

// Exact quotient: fails with code 0 on a zero divisor or a non-zero remainder.
LargeIntAnswer largeIntDivideExact(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Remainder (sign of the receiver): fails with code 0 on a zero divisor or differing signs.
LargeIntAnswer largeIntModulo(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Floored quotient: fails with code 0 on a zero divisor or differing signs.
LargeIntAnswer largeIntFloorDivide(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Quotient rounded toward zero: fails with code 0 on a zero divisor.
LargeIntAnswer largeIntQuo(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Two's-complement and, or and exclusive or.
LargeIntAnswer largeIntBitAnd(const LargeIntOperand& receiver, const LargeIntOperand& argument);
LargeIntAnswer largeIntBitOr(const LargeIntOperand& receiver, const LargeIntOperand& argument);
LargeIntAnswer largeIntBitXor(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Shift left by shift bits (right when negative); 0 answers the receiver itself; a right
// shift of a negative receiver fails with code 0.
LargeIntAnswer largeIntBitShift(const LargeIntOperand& receiver, int32_t shift);

// Greatest common divisor by Lehmer's method, with the receiver's sign; code 1 when the
// working copies cannot be had.
LargeIntAnswer largeIntGcd(const LargeIntOperand& receiver, const LargeIntOperand& argument);

// Gcd of two SmallIntegers; fails with code 0 when it is 2^29 (no SmallInteger).
LargeIntAnswer smallIntegerGcd(int32_t receiver, int32_t argument);

// True when an answer is well formed: a SmallInteger in range, or a normalised magnitude.
bool largeIntVerifyAnswer(const LargeIntAnswer& answer);
