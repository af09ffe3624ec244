// LargeInteger primitives 21-38 and the SmallInteger gcd 39: object wrappers over the LargeInteger cores.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Each takes the receiver and the argument and answers the result oop or what primitiveFailed
// answers (argument count 1).
extern "C" {
uint32_t primLargeIntAdd(oop receiver, oop argument);             // 21
uint32_t primLargeIntSubtract(oop receiver, oop argument);        // 22
uint32_t primLargeIntLessThan(oop receiver, oop argument);        // 23
uint32_t primLargeIntGreaterThan(oop receiver, oop argument);     // 24
uint32_t primLargeIntLessOrEqual(oop receiver, oop argument);     // 25
uint32_t primLargeIntGreaterOrEqual(oop receiver, oop argument);  // 26
uint32_t primLargeIntEqual(oop receiver, oop argument);           // 27
uint32_t primLargeIntNotEqual(oop receiver, oop argument);        // 28
uint32_t primLargeIntMultiply(oop receiver, oop argument);        // 29
uint32_t primLargeIntDivide(oop receiver, oop argument);          // 30
uint32_t primLargeIntModulo(oop receiver, oop argument);          // 31
uint32_t primLargeIntFloorDivide(oop receiver, oop argument);     // 32
uint32_t primLargeIntQuo(oop receiver, oop argument);             // 33
uint32_t primLargeIntBitAnd(oop receiver, oop argument);          // 34
uint32_t primLargeIntBitOr(oop receiver, oop argument);           // 35
uint32_t primLargeIntBitXor(oop receiver, oop argument);          // 36
uint32_t primLargeIntBitShift(oop receiver, oop argument);        // 37
uint32_t primLargeIntGcd(oop receiver, oop argument);             // 38
uint32_t primSmallIntegerGcd(oop receiver, oop argument);         // 39
}

// Enters primitives 21 to 39, each with one argument.
void registerLargeIntegerPrimitives();
