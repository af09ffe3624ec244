// SmallInteger primitives 1-18 on tagged words, their registrar, and the core numeric start-up.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Each takes the receiver (always a SmallInteger) and the argument, and answers the result oop
// or what primitiveFailed answers; the inline SmallInteger code falls back on these.
extern "C" {
uint32_t primSmallIntegerAdd(oop receiver, oop argument);             // 1
uint32_t primSmallIntegerSubtract(oop receiver, oop argument);        // 2
uint32_t primSmallIntegerLessThan(oop receiver, oop argument);        // 3
uint32_t primSmallIntegerGreaterThan(oop receiver, oop argument);     // 4
uint32_t primSmallIntegerLessOrEqual(oop receiver, oop argument);     // 5
uint32_t primSmallIntegerGreaterOrEqual(oop receiver, oop argument);  // 6
uint32_t primSmallIntegerEqual(oop receiver, oop argument);           // 7
uint32_t primSmallIntegerNotEqual(oop receiver, oop argument);        // 8
uint32_t primSmallIntegerMultiply(oop receiver, oop argument);        // 9
uint32_t primSmallIntegerDivide(oop receiver, oop argument);          // 10
uint32_t primSmallIntegerModulo(oop receiver, oop argument);          // 11
uint32_t primSmallIntegerFloorDivide(oop receiver, oop argument);     // 12
uint32_t primSmallIntegerQuo(oop receiver, oop argument);             // 13
uint32_t primSmallIntegerBitAnd(oop receiver, oop argument);          // 14
uint32_t primSmallIntegerBitOr(oop receiver, oop argument);           // 15
uint32_t primSmallIntegerBitXor(oop receiver, oop argument);          // 16
uint32_t primSmallIntegerBitShift(oop receiver, oop argument);        // 17
uint32_t primSmallIntegerMakePoint(oop receiver, oop argument);       // 18
}

// The number of significant bits of m (0 for 0).
uint32_t smallIntBitLength(uint32_t m);

// Enters primitives 1 to 18, each with one argument, in numeric order.
void registerSmallIntegerPrimitives();
// Registers every core numeric primitive family and fills the link registry; called once at start-up
// after the memory manager's registrars.
void initCorePrimitives();
