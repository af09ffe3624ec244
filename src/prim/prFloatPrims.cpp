// Float and Double primitives: receivers and arguments read as IEEE bits, the cores called, results built.
#include "prim/prFloatPrims.h"

#include <cstring>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "prim/prFloat.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

constexpr uint32_t floatBytes = 4, doubleBytes = 8;

// Fails the running primitive with failure code 0 and its argument count.
inline uint32_t fail(uint32_t argCount) { return primitiveFailed(failureCode(0), argCount); }

// True when x is a non-pointer object whose body holds at least the given bytes.
inline bool hasBitsBody(oop x, uint32_t bytes) {
    return isObjectRef(x) && !hasPtrs(hdr(x)) && objDataSize(hdr(x)) >= bytes;
}
// The single-precision bits of a Float body.
inline uint32_t floatBitsOf(oop x) { return objBody(hdr(x))[0]; }
// The double-precision bits of a Double body (low word first).
inline uint64_t doubleBitsOf(oop x) {
    uint64_t bits;
    std::memcpy(&bits, objBody(hdr(x)), sizeof bits);
    return bits;
}
// True when x is an object of exactly the class cls.
inline bool isInstanceOf(oop x, oop cls) { return isObjectRef(x) && hdr(x)->cls == cls; }

// A new immutable object of cls with the bits as its 4- or 8-byte body; 0 without room.
oop newBitsObject(oop cls, uint32_t bytes, uint64_t bits) {
    ObjectHeader* h = allocInEdenInline(cls, bytes, flagsImmutable, fillNone);
    if (!h) h = allocObject(cls, bytes, flagsImmutable, fillNone);
    if (!h) return 0;
    std::memcpy(objBody(h), &bits, bytes);
    return oopOf(h);
}

// Turns a core's answer into the primitive's; new objects are of cls.
uint32_t answer(const FloatAnswer& a, oop receiver, oop cls, uint32_t argCount) {
    oop result = 0;
    switch (a.kind) {
    case floatAnswerFloat: result = newBitsObject(cls, floatBytes, a.bits & 0xFFFFFFFFu); break;
    case floatAnswerDouble: result = newBitsObject(cls, doubleBytes, a.bits); break;
    case floatAnswerSmallInteger: result = makeSmallInteger(a.integer); break;
    case floatAnswerBoolean: result = a.integer ? trueOop() : falseOop(); break;
    case floatAnswerReceiver: result = receiver; break;
    case floatAnswerFailure: break;
    }
    return result ? result : fail(argCount);
}

// The answer of a Float or Double receiver's own family: new objects of the receiver's class.
inline uint32_t answerOwn(const FloatAnswer& a, oop receiver, uint32_t argCount) {
    return answer(a, receiver, hdr(receiver)->cls, argCount);
}

// ---- Float family ----

// A Float argument: a SmallInteger rounded to single precision, or an object of the receiver's class.
bool floatArgument(oop receiver, oop argument, uint32_t* out) {
    if (isSmallInteger(argument)) {
        *out = floatFromSmall(smallIntegerValue(argument));
        return true;
    }
    if (!isInstanceOf(argument, hdr(receiver)->cls) || !hasBitsBody(argument, floatBytes)) return false;
    *out = floatBitsOf(argument);
    return true;
}

// Arithmetic of a Float receiver with a SmallInteger or same-class argument.
uint32_t floatBinary(FloatArithmetic op, oop receiver, oop argument) {
    uint32_t a;
    if (!hasBitsBody(receiver, floatBytes) || !floatArgument(receiver, argument, &a)) return fail(1);
    return answerOwn(floatArithmetic(op, floatBitsOf(receiver), a, IEEEFloatingPointPrimitives), receiver, 1);
}

// Comparison of a Float receiver with a SmallInteger or same-class argument. A SmallInteger is
// compared exactly, both widened to double, so that a Float equals no Integer but its own value.
uint32_t floatRelation(FloatComparison op, oop receiver, oop argument) {
    if (!hasBitsBody(receiver, floatBytes)) return fail(1);
    if (isSmallInteger(argument))
        return answerOwn(doubleCompare(op, doubleFromFloat(floatBitsOf(receiver)), doubleFromSmall(smallIntegerValue(argument))),
                         receiver, 1);
    uint32_t a;
    if (!floatArgument(receiver, argument, &a)) return fail(1);
    return answerOwn(floatCompare(op, floatBitsOf(receiver), a), receiver, 1);
}

using FloatUnaryCore = FloatAnswer (*)(uint32_t);

// A Float receiver through a core without arguments.
uint32_t floatUnary(FloatUnaryCore core, oop receiver) {
    if (!hasBitsBody(receiver, floatBytes)) return fail(0);
    return answerOwn(core(floatBitsOf(receiver)), receiver, 0);
}

// An elementary function of a Float receiver.
uint32_t floatFunction(FloatFunction fn, oop receiver) {
    if (!hasBitsBody(receiver, floatBytes)) return fail(0);
    return answerOwn(floatElementary(fn, floatBitsOf(receiver), IEEEFloatingPointPrimitives), receiver, 0);
}

// ---- Double family ----

// A Double arithmetic argument: a SmallInteger, an object of the receiver's class, or a Float.
bool doubleArithmeticArgument(oop receiver, oop argument, uint64_t* out) {
    if (isSmallInteger(argument)) {
        *out = doubleFromSmall(smallIntegerValue(argument));
        return true;
    }
    if (isInstanceOf(argument, hdr(receiver)->cls) && hasBitsBody(argument, doubleBytes)) {
        *out = doubleBitsOf(argument);
        return true;
    }
    if (isInstanceOf(argument, sysOop(floatClassOopX)) && hasBitsBody(argument, floatBytes)) {
        *out = doubleFromFloat(floatBitsOf(argument));
        return true;
    }
    return false;
}

// A Double comparison argument: a SmallInteger, a Float or a Double.
bool doubleComparisonArgument(oop argument, uint64_t* out) {
    if (isSmallInteger(argument)) {
        *out = doubleFromSmall(smallIntegerValue(argument));
        return true;
    }
    if (isInstanceOf(argument, sysOop(doubleClassOopX)) && hasBitsBody(argument, doubleBytes)) {
        *out = doubleBitsOf(argument);
        return true;
    }
    if (isInstanceOf(argument, sysOop(floatClassOopX)) && hasBitsBody(argument, floatBytes)) {
        *out = doubleFromFloat(floatBitsOf(argument));
        return true;
    }
    return false;
}

// Arithmetic of a Double receiver.
uint32_t doubleBinary(FloatArithmetic op, oop receiver, oop argument) {
    uint64_t a;
    if (!hasBitsBody(receiver, doubleBytes) || !doubleArithmeticArgument(receiver, argument, &a)) return fail(1);
    return answerOwn(doubleArithmetic(op, doubleBitsOf(receiver), a, IEEEFloatingPointPrimitives), receiver, 1);
}

// Comparison of a Double receiver.
uint32_t doubleRelation(FloatComparison op, oop receiver, oop argument) {
    uint64_t a;
    if (!hasBitsBody(receiver, doubleBytes) || !doubleComparisonArgument(argument, &a)) return fail(1);
    return answerOwn(doubleCompare(op, doubleBitsOf(receiver), a), receiver, 1);
}

using DoubleUnaryCore = FloatAnswer (*)(uint64_t);

// A Double receiver through a core without arguments.
uint32_t doubleUnary(DoubleUnaryCore core, oop receiver) {
    if (!hasBitsBody(receiver, doubleBytes)) return fail(0);
    return answerOwn(core(doubleBitsOf(receiver)), receiver, 0);
}

// An elementary function of a Double receiver.
uint32_t doubleFunction(FloatFunction fn, oop receiver) {
    if (!hasBitsBody(receiver, doubleBytes)) return fail(0);
    return answerOwn(doubleElementary(fn, doubleBitsOf(receiver), IEEEFloatingPointPrimitives), receiver, 0);
}

}  // namespace

extern "C" {

// A SmallInteger rounded to single precision, as a Float.
uint32_t primSmallIntegerAsFloat(oop receiver) {
    if (!isSmallInteger(receiver)) return fail(0);
    FloatAnswer a{floatAnswerFloat, 0, floatFromSmall(smallIntegerValue(receiver))};
    return answer(a, receiver, sysOop(floatClassOopX), 0);
}
// Float receiver + argument.
uint32_t primFloatAdd(oop receiver, oop argument) { return floatBinary(floatAdd, receiver, argument); }
// Float receiver - argument.
uint32_t primFloatSubtract(oop receiver, oop argument) { return floatBinary(floatSubtract, receiver, argument); }
// Float receiver < argument.
uint32_t primFloatLessThan(oop receiver, oop argument) { return floatRelation(floatLessThan, receiver, argument); }
// Float receiver > argument.
uint32_t primFloatGreaterThan(oop receiver, oop argument) { return floatRelation(floatGreaterThan, receiver, argument); }
// Float receiver <= argument.
uint32_t primFloatLessOrEqual(oop receiver, oop argument) { return floatRelation(floatLessOrEqual, receiver, argument); }
// Float receiver >= argument.
uint32_t primFloatGreaterOrEqual(oop receiver, oop argument) { return floatRelation(floatGreaterOrEqual, receiver, argument); }
// Float receiver = argument.
uint32_t primFloatEqual(oop receiver, oop argument) { return floatRelation(floatEqual, receiver, argument); }
// Float receiver ~= argument.
uint32_t primFloatNotEqual(oop receiver, oop argument) { return floatRelation(floatNotEqual, receiver, argument); }
// Float receiver × argument.
uint32_t primFloatMultiply(oop receiver, oop argument) { return floatBinary(floatMultiply, receiver, argument); }
// Float receiver / argument.
uint32_t primFloatDivide(oop receiver, oop argument) { return floatBinary(floatDivide, receiver, argument); }
// A Float truncated toward zero to a SmallInteger.
uint32_t primFloatTruncated(oop receiver) { return floatUnary(floatTruncated, receiver); }
// The fraction part of a Float.
uint32_t primFloatFractionPart(oop receiver) { return floatUnary(floatFractionPart, receiver); }
// The binary exponent of a Float.
uint32_t primFloatExponent(oop receiver) { return floatUnary(floatExponent, receiver); }
// A Float times two to the power of a SmallInteger.
uint32_t primFloatTimesTwoPower(oop receiver, oop argument) {
    if (!hasBitsBody(receiver, floatBytes) || !isSmallInteger(argument)) return fail(1);
    FloatAnswer a = floatTimesTwoPower(floatBitsOf(receiver), smallIntegerValue(argument), IEEEFloatingPointPrimitives);
    return answerOwn(a, receiver, 1);
}
// A Float rounded half away from zero to a SmallInteger.
uint32_t primFloatRounded(oop receiver) { return floatUnary(floatRounded, receiver); }
// Sine of a Float.
uint32_t primFloatSine(oop receiver) { return floatFunction(floatSine, receiver); }
// Cosine of a Float.
uint32_t primFloatCosine(oop receiver) { return floatFunction(floatCosine, receiver); }
// Tangent of a Float.
uint32_t primFloatTangent(oop receiver) { return floatFunction(floatTangent, receiver); }
// Arc sine of a Float.
uint32_t primFloatArcSine(oop receiver) { return floatFunction(floatArcSine, receiver); }
// Arc cosine of a Float.
uint32_t primFloatArcCosine(oop receiver) { return floatFunction(floatArcCosine, receiver); }
// Arc tangent of a Float.
uint32_t primFloatArcTangent(oop receiver) { return floatFunction(floatArcTangent, receiver); }
// Square root of a Float.
uint32_t primFloatSquareRoot(oop receiver) { return floatFunction(floatSquareRoot, receiver); }
// Natural logarithm of a Float.
uint32_t primFloatLn(oop receiver) { return floatFunction(floatLn, receiver); }
// Exponential of a Float.
uint32_t primFloatExp(oop receiver) { return floatFunction(floatExp, receiver); }
// A Float raised to a Float of its own class (no SmallInteger argument here).
uint32_t primFloatRaisedTo(oop receiver, oop argument) {
    if (!hasBitsBody(receiver, floatBytes) || !isInstanceOf(argument, hdr(receiver)->cls) ||
        !hasBitsBody(argument, floatBytes))
        return fail(1);
    FloatAnswer a = floatRaisedTo(floatBitsOf(receiver), floatBitsOf(argument), IEEEFloatingPointPrimitives);
    return answerOwn(a, receiver, 1);
}
// Floor of the decimal logarithm of a Float.
uint32_t primFloatFloorLog10(oop receiver) { return floatUnary(floatFloorLog10, receiver); }

// A new 8-byte instance of the receiver class holding a SmallInteger's or a Float's value; the
// receiver must be a class of non-pointer instances, so no malformed object is ever made.
uint32_t primDoubleNewFrom(oop receiver, oop argument) {
    if (classInstanceKind(receiver) == 0 || (classFormat(receiver) & formatPointers)) return fail(1);
    uint64_t bits;
    if (isSmallInteger(argument)) bits = doubleFromSmall(smallIntegerValue(argument));
    else if (isInstanceOf(argument, sysOop(floatClassOopX)) && hasBitsBody(argument, floatBytes))
        bits = doubleFromFloat(floatBitsOf(argument));
    else return fail(1);
    return answer(FloatAnswer{floatAnswerDouble, 0, bits}, receiver, receiver, 1);
}
// Double receiver + argument.
uint32_t primDoubleAdd(oop receiver, oop argument) { return doubleBinary(floatAdd, receiver, argument); }
// Double receiver - argument.
uint32_t primDoubleSubtract(oop receiver, oop argument) { return doubleBinary(floatSubtract, receiver, argument); }
// Double receiver < argument.
uint32_t primDoubleLessThan(oop receiver, oop argument) { return doubleRelation(floatLessThan, receiver, argument); }
// Double receiver > argument.
uint32_t primDoubleGreaterThan(oop receiver, oop argument) { return doubleRelation(floatGreaterThan, receiver, argument); }
// Double receiver <= argument.
uint32_t primDoubleLessOrEqual(oop receiver, oop argument) { return doubleRelation(floatLessOrEqual, receiver, argument); }
// Double receiver >= argument.
uint32_t primDoubleGreaterOrEqual(oop receiver, oop argument) { return doubleRelation(floatGreaterOrEqual, receiver, argument); }
// Double receiver = argument.
uint32_t primDoubleEqual(oop receiver, oop argument) { return doubleRelation(floatEqual, receiver, argument); }
// Double receiver ~= argument.
uint32_t primDoubleNotEqual(oop receiver, oop argument) { return doubleRelation(floatNotEqual, receiver, argument); }
// Double receiver × argument.
uint32_t primDoubleMultiply(oop receiver, oop argument) { return doubleBinary(floatMultiply, receiver, argument); }
// Double receiver / argument.
uint32_t primDoubleDivide(oop receiver, oop argument) { return doubleBinary(floatDivide, receiver, argument); }
// A Double truncated toward zero to a SmallInteger.
uint32_t primDoubleTruncated(oop receiver) { return doubleUnary(doubleTruncated, receiver); }
// The fraction part of a Double.
uint32_t primDoubleFractionPart(oop receiver) { return doubleUnary(doubleFractionPart, receiver); }
// The binary exponent of a Double.
uint32_t primDoubleExponent(oop receiver) { return doubleUnary(doubleExponent, receiver); }
// A Double times two to the power of a SmallInteger.
uint32_t primDoubleTimesTwoPower(oop receiver, oop argument) {
    if (!hasBitsBody(receiver, doubleBytes) || !isSmallInteger(argument)) return fail(1);
    FloatAnswer a = doubleTimesTwoPower(doubleBitsOf(receiver), smallIntegerValue(argument), IEEEFloatingPointPrimitives);
    return answerOwn(a, receiver, 1);
}
// A Double rounded half away from zero to a SmallInteger.
uint32_t primDoubleRounded(oop receiver) { return doubleUnary(doubleRounded, receiver); }
// Sine of a Double.
uint32_t primDoubleSine(oop receiver) { return doubleFunction(floatSine, receiver); }
// Cosine of a Double.
uint32_t primDoubleCosine(oop receiver) { return doubleFunction(floatCosine, receiver); }
// Tangent of a Double.
uint32_t primDoubleTangent(oop receiver) { return doubleFunction(floatTangent, receiver); }
// Arc sine of a Double.
uint32_t primDoubleArcSine(oop receiver) { return doubleFunction(floatArcSine, receiver); }
// Arc cosine of a Double.
uint32_t primDoubleArcCosine(oop receiver) { return doubleFunction(floatArcCosine, receiver); }
// Arc tangent of a Double.
uint32_t primDoubleArcTangent(oop receiver) { return doubleFunction(floatArcTangent, receiver); }
// Square root of a Double.
uint32_t primDoubleSquareRoot(oop receiver) { return doubleFunction(floatSquareRoot, receiver); }
// Natural logarithm of a Double.
uint32_t primDoubleLn(oop receiver) { return doubleFunction(floatLn, receiver); }
// Exponential of a Double.
uint32_t primDoubleExp(oop receiver) { return doubleFunction(floatExp, receiver); }
// A Double raised to a SmallInteger, a Double of its class or a Float.
uint32_t primDoubleRaisedTo(oop receiver, oop argument) {
    uint64_t a;
    if (!hasBitsBody(receiver, doubleBytes) || !doubleArithmeticArgument(receiver, argument, &a)) return fail(1);
    return answerOwn(doubleRaisedTo(doubleBitsOf(receiver), a, IEEEFloatingPointPrimitives), receiver, 1);
}
// Floor of the decimal logarithm of a Double.
uint32_t primDoubleFloorLog10(oop receiver) { return doubleUnary(doubleFloorLog10, receiver); }
// A Double rounded to single precision, as a Float.
uint32_t primDoubleToFloat(oop receiver) {
    if (!hasBitsBody(receiver, doubleBytes)) return fail(0);
    return answer(doubleToFloat(doubleBitsOf(receiver), IEEEFloatingPointPrimitives), receiver,
                  sysOop(floatClassOopX), 0);
}
// A SmallInteger converted exactly, as a Double.
uint32_t primSmallIntegerAsDouble(oop receiver) {
    if (!isSmallInteger(receiver)) return fail(0);
    FloatAnswer a{floatAnswerDouble, 0, doubleFromSmall(smallIntegerValue(receiver))};
    return answer(a, receiver, sysOop(doubleClassOopX), 0);
}

}  // extern "C"

namespace {

// One row of a family's registration: number, function and argument count.
struct FloatPrimRow {
    uint16_t number;
    uint8_t argCount;
    const void* function;
};

template <typename F>
constexpr const void* fn(F* f) { return reinterpret_cast<const void*>(f); }

const FloatPrimRow floatRows[] = {
    {40, 0, fn(primSmallIntegerAsFloat)}, {41, 1, fn(primFloatAdd)},          {42, 1, fn(primFloatSubtract)},
    {43, 1, fn(primFloatLessThan)},       {44, 1, fn(primFloatGreaterThan)},  {45, 1, fn(primFloatLessOrEqual)},
    {46, 1, fn(primFloatGreaterOrEqual)}, {47, 1, fn(primFloatEqual)},        {48, 1, fn(primFloatNotEqual)},
    {49, 1, fn(primFloatMultiply)},       {50, 1, fn(primFloatDivide)},       {51, 0, fn(primFloatTruncated)},
    {52, 0, fn(primFloatFractionPart)},   {53, 0, fn(primFloatExponent)},     {54, 1, fn(primFloatTimesTwoPower)},
    {590, 0, fn(primFloatRounded)},       {600, 0, fn(primFloatSine)},        {591, 0, fn(primFloatCosine)},
    {601, 0, fn(primFloatTangent)},       {592, 0, fn(primFloatArcSine)},     {593, 0, fn(primFloatArcCosine)},
    {602, 0, fn(primFloatArcTangent)},    {603, 0, fn(primFloatSquareRoot)},  {604, 0, fn(primFloatLn)},
    {605, 0, fn(primFloatExp)},           {606, 1, fn(primFloatRaisedTo)},    {609, 0, fn(primFloatFloorLog10)},
};

const FloatPrimRow doubleRows[] = {
    {560, 1, fn(primDoubleNewFrom)},       {561, 1, fn(primDoubleAdd)},         {562, 1, fn(primDoubleSubtract)},
    {563, 1, fn(primDoubleLessThan)},      {564, 1, fn(primDoubleGreaterThan)}, {565, 1, fn(primDoubleLessOrEqual)},
    {566, 1, fn(primDoubleGreaterOrEqual)}, {567, 1, fn(primDoubleEqual)},      {568, 1, fn(primDoubleNotEqual)},
    {569, 1, fn(primDoubleMultiply)},      {570, 1, fn(primDoubleDivide)},      {571, 0, fn(primDoubleTruncated)},
    {572, 0, fn(primDoubleFractionPart)},  {573, 0, fn(primDoubleExponent)},    {574, 1, fn(primDoubleTimesTwoPower)},
    {575, 0, fn(primDoubleRounded)},       {576, 0, fn(primDoubleSine)},        {577, 0, fn(primDoubleCosine)},
    {578, 0, fn(primDoubleTangent)},       {579, 0, fn(primDoubleArcSine)},     {580, 0, fn(primDoubleArcCosine)},
    {581, 0, fn(primDoubleArcTangent)},    {582, 0, fn(primDoubleSquareRoot)},  {583, 0, fn(primDoubleLn)},
    {584, 0, fn(primDoubleExp)},           {585, 1, fn(primDoubleRaisedTo)},    {587, 0, fn(primDoubleFloorLog10)},
    {588, 0, fn(primDoubleToFloat)},       {589, 0, fn(primSmallIntegerAsDouble)},
};

// Enters every row of a family.
template <uint32_t N>
void registerRows(const FloatPrimRow (&rows)[N]) {
    for (const FloatPrimRow& r : rows) registerPrimitive(r.number, r.function, r.argCount);
}

}  // namespace

// The Float family, then the Double family.
void registerFloatPrimitives() {
    registerRows(floatRows);
    registerDoublePrimitives();
}

// The Double family.
void registerDoublePrimitives() { registerRows(doubleRows); }
