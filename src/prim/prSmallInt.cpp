// SmallInteger primitives 1-18: arithmetic, comparisons, division, bit operations, shift and Point.
#include "prim/prSmallInt.h"

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "prim/prByteHash.h"
#include "prim/prFloatPrims.h"
#include "prim/prLargeIntPrims.h"
#include "prim/prLink.h"
#include "prim/prUserPrim.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

constexpr oop zeroWord = makeSmallInteger(0);

// A word counts as a SmallInteger by its bit 1 alone.
inline bool isSmall(oop a) { return (a & smallIntegerBit) != 0; }
// Receiver and argument both SmallIntegers, by the same bit: a method carrying one of these
// primitives may be defined above SmallInteger and run on an object, whose address must not be
// computed with.
inline bool bothSmall(oop r, oop a) { return (r & a & smallIntegerBit) != 0; }
// The word as a signed 32-bit number.
inline int32_t word(oop x) { return static_cast<int32_t>(x); }
// true or false from the registry.
inline oop boolean(bool b) { return b ? trueOop() : falseOop(); }
// Fails the running one-argument primitive with failure code k.
inline uint32_t fail(uint32_t k) { return primitiveFailed(failureCode(k), 1); }
// The SmallInteger of q when it fits, else failure code 0.
inline uint32_t answerInRange(int32_t q) { return fitsSmallInteger(q) ? makeSmallInteger(q) : fail(0); }

}  // namespace

extern "C" {

// The tagged sum: adding four times the argument's value keeps the tag; 32-bit overflow is
// exactly leaving the SmallInteger range.
uint32_t primSmallIntegerAdd(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument)) return fail(0);
    int32_t sum;
    if (__builtin_add_overflow(word(receiver), word(argument - 3), &sum)) return fail(0);
    return static_cast<oop>(sum);
}

// The tagged difference, with the mirrored overflow test.
uint32_t primSmallIntegerSubtract(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument)) return fail(0);
    int32_t difference;
    if (__builtin_sub_overflow(word(receiver), word(argument - 3), &difference)) return fail(0);
    return static_cast<oop>(difference);
}

// Tagged words compare as their values do.
uint32_t primSmallIntegerLessThan(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(word(receiver) < word(argument)) : fail(0);
}

// receiver > argument on the tagged words.
uint32_t primSmallIntegerGreaterThan(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(word(receiver) > word(argument)) : fail(0);
}

// receiver <= argument on the tagged words.
uint32_t primSmallIntegerLessOrEqual(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(word(receiver) <= word(argument)) : fail(0);
}

// receiver >= argument on the tagged words.
uint32_t primSmallIntegerGreaterOrEqual(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(word(receiver) >= word(argument)) : fail(0);
}

// Equality of the tagged words.
uint32_t primSmallIntegerEqual(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(receiver == argument) : fail(0);
}

// Inequality of the tagged words.
uint32_t primSmallIntegerNotEqual(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? boolean(receiver != argument) : fail(0);
}

// Small non-negative operands multiply at once; otherwise a division bounds the magnitudes so
// the 32-bit product cannot overflow, and the product's range is tested last.
uint32_t primSmallIntegerMultiply(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument)) return fail(0);
    int32_t a = smallIntegerValue(argument), r = smallIntegerValue(receiver);
    if ((static_cast<uint32_t>(a) | static_cast<uint32_t>(r)) <= 16383) return makeSmallInteger(a * r);
    if (a == 0) return zeroWord;
    int32_t absA = a < 0 ? -a : a, absR = r < 0 ? -r : r;
    if (absR > 536870912 / absA) return fail(0);
    return answerInRange(a * r);
}

// The exact quotient: a remainder fails, and so does the one quotient above the range.
uint32_t primSmallIntegerDivide(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument) || argument == zeroWord) return fail(0);
    int32_t a = smallIntegerValue(argument), r = smallIntegerValue(receiver);
    if (r % a != 0) return fail(0);
    int32_t q = r / a;
    if (q > smallIntegerMax) return fail(0);
    return makeSmallInteger(q);
}

// The remainder with the sign of the divisor.
uint32_t primSmallIntegerModulo(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument) || argument == zeroWord) return fail(0);
    int32_t a = smallIntegerValue(argument), r = smallIntegerValue(receiver);
    int32_t m = r % a;
    if ((r ^ a) < 0 && m != 0) m += a;
    return makeSmallInteger(m);
}

// The quotient rounded toward negative infinity: with differing signs the dividend is moved away
// from zero first so that the truncating division rounds down.
uint32_t primSmallIntegerFloorDivide(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument) || argument == zeroWord) return fail(0);
    int32_t a = smallIntegerValue(argument), r = smallIntegerValue(receiver);
    if ((r ^ a) < 0) r = r < 0 ? r - a + 1 : r - a - 1;
    return answerInRange(r / a);
}

// The quotient rounded toward zero.
uint32_t primSmallIntegerQuo(oop receiver, oop argument) {
    if (!bothSmall(receiver, argument) || argument == zeroWord) return fail(0);
    return answerInRange(smallIntegerValue(receiver) / smallIntegerValue(argument));
}

// And of the tagged words keeps the tag.
uint32_t primSmallIntegerBitAnd(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? (receiver & argument) : fail(0);
}

// Or of the tagged words keeps the tag.
uint32_t primSmallIntegerBitOr(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? (receiver | argument) : fail(0);
}

// Exclusive or clears the tag, which is set again.
uint32_t primSmallIntegerBitXor(oop receiver, oop argument) {
    return bothSmall(receiver, argument) ? ((receiver ^ argument) | smallIntegerTag) : fail(0);
}

// Right shifts stay SmallIntegers; a left shift that leaves the range answers a LargeInteger
// of the receiver's sign, whose top byte is never zero.
uint32_t primSmallIntegerBitShift(oop receiver, oop argument) {
    if (!isSmall(receiver)) return fail(0);
    if (!isSmall(argument)) return fail(3);
    int32_t s = smallIntegerValue(argument), v = smallIntegerValue(receiver);
    if (s < 0) {
        if (s >= -29) return makeSmallInteger(v >> -s);
        return makeSmallInteger(v < 0 ? -1 : 0);
    }
    if (v == 0) return zeroWord;
    uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    uint32_t b = smallIntBitLength(m);
    if (b + static_cast<uint32_t>(s) <= 29) return makeSmallInteger(static_cast<int32_t>(static_cast<uint32_t>(v) << s));
    // Exactly -2^29 (a power-of-two magnitude reaching bit 29) is still a SmallInteger.
    if (v < 0 && (m & (m - 1)) == 0 && b - 1 + static_cast<uint32_t>(s) == 29) return makeSmallInteger(smallIntegerMin);
    oop cls = sysOop(v < 0 ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX);
    uint32_t n = (b + static_cast<uint32_t>(s) + 7) / 8;
    ObjectHeader* h = allocInEdenInline(cls, n, flagsImmutable, 0);
    if (!h) h = allocObject(cls, n, flagsImmutable, 0);
    if (!h) return primitiveFailed(makeFailureObject(failureCode(1), makeSmallInteger(static_cast<int32_t>(n))), 1);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(objBody(h));
    uint64_t shifted = static_cast<uint64_t>(m) << (s % 8);
    for (uint32_t k = static_cast<uint32_t>(s) / 8; k < n; k++, shifted >>= 8) bytes[k] = static_cast<uint8_t>(shifted);
    return oopOf(h);
}

// A new Point from eden (or allocObject when eden is full), x and y stored through the store check.
uint32_t primSmallIntegerMakePoint(oop receiver, oop argument) {
    oop cls = sysOop(pointClassOopX);
    ObjectHeader* p = allocInEdenInline(cls, 8, flagsPointers, fillNone);
    if (!p) p = allocObject(cls, 8, flagsPointers, fillNone);
    if (!p) return fail(0);
    STORE_OOP(p, 0, receiver);
    STORE_OOP(p, 1, argument);
    return oopOf(p);
}

}  // extern "C"

// Halving in steps of 16, 8, 4, 2 and 1 bits, then one more for a remaining 1.
uint32_t smallIntBitLength(uint32_t m) {
    uint32_t b = 0;
    for (uint32_t step = 16; step > 0; step /= 2) {
        if (m >> step) {
            m >>= step;
            b += step;
        }
    }
    return b + m;
}

// Numbers 1 to 18 in order, all with one argument.
void registerSmallIntegerPrimitives() {
    using Fn = uint32_t (*)(oop, oop);
    static const Fn functions[18] = {
        primSmallIntegerAdd,         primSmallIntegerSubtract,     primSmallIntegerLessThan,
        primSmallIntegerGreaterThan, primSmallIntegerLessOrEqual,  primSmallIntegerGreaterOrEqual,
        primSmallIntegerEqual,       primSmallIntegerNotEqual,     primSmallIntegerMultiply,
        primSmallIntegerDivide,      primSmallIntegerModulo,       primSmallIntegerFloorDivide,
        primSmallIntegerQuo,         primSmallIntegerBitAnd,       primSmallIntegerBitOr,
        primSmallIntegerBitXor,      primSmallIntegerBitShift,     primSmallIntegerMakePoint,
    };
    for (uint32_t i = 0; i < 18; i++) registerPrimitive(i + 1, reinterpret_cast<const void*>(functions[i]), 1);
}

// The numeric families in their fixed order (the Float registrar enters the Double family after its
// own), the byte hash, the optional modules, then the link registry.
void initCorePrimitives() {
    registerFloatPrimitives();
    registerLargeIntegerPrimitives();
    registerSmallIntegerPrimitives();
    registerByteHashPrimitive();
    initOptionalModules();
    fillLinkRegistry();
}
