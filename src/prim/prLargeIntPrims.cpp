// LargeInteger primitives 21-39: operands read from objects, the cores called, results built and answered.
#include "prim/prLargeIntPrims.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "prim/prLargeInt.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// The 4-byte buffer a SmallInteger argument's magnitude is written into.
uint8_t smallArgumentBytes[4];

// Fails the running one-argument primitive with failure code k.
inline uint32_t fail(uint32_t k) { return primitiveFailed(failureCode(k), 1); }

// True for an object of either LargeInteger class.
inline bool isLargeInteger(oop x) {
    return isObjectRef(x) && (hdr(x)->cls == sysOop(largePositiveIntegerClassOopX) ||
                              hdr(x)->cls == sysOop(largeNegativeIntegerClassOopX));
}

// True when x is a byte object whose body can be read as a magnitude.
inline bool isByteObject(oop x) { return isObjectRef(x) && !hasPtrs(hdr(x)); }

// The operand of a byte object: its body, its byte size, negative for the negative class.
LargeIntOperand operandOf(oop x) {
    const ObjectHeader* h = hdr(x);
    return LargeIntOperand{reinterpret_cast<const uint8_t*>(objBody(h)), objDataSize(h),
                           h->cls == sysOop(largeNegativeIntegerClassOopX) ? 1u : 0u};
}

// Reads a rule-A argument (a SmallInteger or a LargeInteger) into *out; false for anything else.
bool readArgument(oop argument, LargeIntOperand* out) {
    if (isSmallInteger(argument)) {
        *out = largeIntOperandFromSmall(smallIntegerValue(argument), smallArgumentBytes);
        return true;
    }
    if (!isLargeInteger(argument)) return false;
    *out = operandOf(argument);
    return true;
}

// A result that was built is answered through the poll when an interrupt waits.
inline uint32_t deliver(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

// A new immutable LargeInteger of the sign and byte length, its body left unfilled; 0 without room.
ObjectHeader* newUnfilledLargeInteger(uint32_t negative, uint32_t length) {
    oop cls = sysOop(negative ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX);
    ObjectHeader* h = allocInEdenInline(cls, length, flagsImmutable, fillNone);
    return h ? h : allocObject(cls, length, flagsImmutable, fillNone);
}

// A new immutable LargeInteger of the answer's sign holding its bytes; 0 without room. The answer's
// bytes are zero from its length up to the next whole word, so the body is not filled first: the
// whole words are copied over it.
oop largeIntAllocResult(const LargeIntAnswer& a) {
    ObjectHeader* h = newUnfilledLargeInteger(a.negative, a.length);
    if (!h) return 0;
    std::memcpy(objBody(h), a.bytes, (a.length + 3) & ~3u);
    return oopOf(h);
}

// Turns a core's answer into the primitive's: a failure, a SmallInteger, a new object or the receiver.
uint32_t answer(const LargeIntAnswer& a, oop receiver) {
    switch (a.kind) {
    case largeIntAnswerSmallInteger:
        return deliver(makeSmallInteger(a.value));
    case largeIntAnswerMagnitude: {
        oop result = largeIntAllocResult(a);
        return result ? deliver(result) : fail(0);
    }
    case largeIntAnswerReceiver:
        return deliver(receiver);
    case largeIntAnswerFailure:
        break;
    }
    return fail(static_cast<uint32_t>(a.value));
}

using BinaryCore = LargeIntAnswer (*)(const LargeIntOperand&, const LargeIntOperand&);

// The rule-A arithmetic primitives: a byte receiver, an integer argument (code 3 otherwise).
uint32_t arithmetic(BinaryCore core, oop receiver, oop argument) {
    if (!isByteObject(receiver)) return fail(0);
    LargeIntOperand arg;
    if (!readArgument(argument, &arg)) return fail(3);
    return answer(core(operandOf(receiver), arg), receiver);
}

enum Relation { lessThan, greaterThan, lessOrEqual, greaterOrEqual, equal, notEqual };

// The comparisons: the value comparison decides; they answer directly, never through the poll.
uint32_t compare(Relation r, oop receiver, oop argument) {
    if (!isByteObject(receiver)) return fail(0);
    LargeIntOperand arg;
    if (!readArgument(argument, &arg)) return fail(3);
    int c = largeIntCompare(operandOf(receiver), arg);
    bool b = false;
    switch (r) {
    case lessThan: b = c < 0; break;
    case greaterThan: b = c > 0; break;
    case lessOrEqual: b = c <= 0; break;
    case greaterOrEqual: b = c >= 0; break;
    case equal: b = c == 0; break;
    case notEqual: b = c != 0; break;
    }
    return b ? trueOop() : falseOop();
}

}  // namespace

extern "C" {

// receiver + argument.
uint32_t primLargeIntAdd(oop receiver, oop argument) { return arithmetic(largeIntAdd, receiver, argument); }
// receiver - argument.
uint32_t primLargeIntSubtract(oop receiver, oop argument) { return arithmetic(largeIntSubtract, receiver, argument); }
// receiver < argument.
uint32_t primLargeIntLessThan(oop receiver, oop argument) { return compare(lessThan, receiver, argument); }
// receiver > argument.
uint32_t primLargeIntGreaterThan(oop receiver, oop argument) { return compare(greaterThan, receiver, argument); }
// receiver <= argument.
uint32_t primLargeIntLessOrEqual(oop receiver, oop argument) { return compare(lessOrEqual, receiver, argument); }
// receiver >= argument.
uint32_t primLargeIntGreaterOrEqual(oop receiver, oop argument) { return compare(greaterOrEqual, receiver, argument); }
// receiver = argument.
uint32_t primLargeIntEqual(oop receiver, oop argument) { return compare(equal, receiver, argument); }
// receiver ~= argument.
uint32_t primLargeIntNotEqual(oop receiver, oop argument) { return compare(notEqual, receiver, argument); }
// receiver × argument.
uint32_t primLargeIntMultiply(oop receiver, oop argument) {
    // By a SmallInteger whose product surely needs five bytes or more (no SmallInteger), the
    // product is written straight into its object, which is not filled first.
    if (isSmallInteger(argument) && isByteObject(receiver)) {
        int32_t v = smallIntegerValue(argument);
        uint32_t x = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
        LargeIntOperand r = operandOf(receiver);
        uint32_t length = largeIntProductLengthByWord(r, x);
        if (length >= 5) {
            ObjectHeader* h = newUnfilledLargeInteger(r.negative ^ (v < 0 ? 1u : 0u), length);
            if (!h) return fail(0);
            largeIntMultiplyByWordInto(operandOf(receiver), x, objBody(h), length);
            return deliver(oopOf(h));
        }
    }
    return arithmetic(largeIntMultiply, receiver, argument);
}
// The exact quotient.
uint32_t primLargeIntDivide(oop receiver, oop argument) { return arithmetic(largeIntDivideExact, receiver, argument); }
// The remainder of operands of one sign.
uint32_t primLargeIntModulo(oop receiver, oop argument) { return arithmetic(largeIntModulo, receiver, argument); }
// The floored quotient of operands of one sign.
uint32_t primLargeIntFloorDivide(oop receiver, oop argument) { return arithmetic(largeIntFloorDivide, receiver, argument); }
// The quotient rounded toward zero.
uint32_t primLargeIntQuo(oop receiver, oop argument) { return arithmetic(largeIntQuo, receiver, argument); }
// Two's-complement and.
uint32_t primLargeIntBitAnd(oop receiver, oop argument) { return arithmetic(largeIntBitAnd, receiver, argument); }
// Two's-complement or.
uint32_t primLargeIntBitOr(oop receiver, oop argument) { return arithmetic(largeIntBitOr, receiver, argument); }
// Two's-complement exclusive or.
uint32_t primLargeIntBitXor(oop receiver, oop argument) { return arithmetic(largeIntBitXor, receiver, argument); }

// The shift takes only a SmallInteger count (code 0 otherwise).
uint32_t primLargeIntBitShift(oop receiver, oop argument) {
    if (!isByteObject(receiver) || !isSmallInteger(argument)) return fail(0);
    return answer(largeIntBitShift(operandOf(receiver), smallIntegerValue(argument)), receiver);
}

// The gcd takes a SmallInteger or an object of exactly the receiver's class (code 0 otherwise).
uint32_t primLargeIntGcd(oop receiver, oop argument) {
    if (!isByteObject(receiver)) return fail(0);
    LargeIntOperand arg;
    if (isSmallInteger(argument)) arg = largeIntOperandFromSmall(smallIntegerValue(argument), smallArgumentBytes);
    else if (isObjectRef(argument) && hdr(argument)->cls == hdr(receiver)->cls) arg = operandOf(argument);
    else return fail(0);
    return answer(largeIntGcd(operandOf(receiver), arg), receiver);
}

// The gcd of two SmallIntegers.
uint32_t primSmallIntegerGcd(oop receiver, oop argument) {
    if (!isSmallInteger(receiver) || !isSmallInteger(argument)) return fail(0);
    return answer(smallIntegerGcd(smallIntegerValue(receiver), smallIntegerValue(argument)), receiver);
}

}  // extern "C"

// Numbers 21 to 39 in order, all with one argument.
void registerLargeIntegerPrimitives() {
    using Fn = uint32_t (*)(oop, oop);
    static const Fn functions[19] = {
        primLargeIntAdd,       primLargeIntSubtract,      primLargeIntLessThan,   primLargeIntGreaterThan,
        primLargeIntLessOrEqual, primLargeIntGreaterOrEqual, primLargeIntEqual,   primLargeIntNotEqual,
        primLargeIntMultiply,  primLargeIntDivide,        primLargeIntModulo,     primLargeIntFloorDivide,
        primLargeIntQuo,       primLargeIntBitAnd,        primLargeIntBitOr,      primLargeIntBitXor,
        primLargeIntBitShift,  primLargeIntGcd,           primSmallIntegerGcd,
    };
    for (uint32_t i = 0; i < 19; i++) registerPrimitive(i + 21, reinterpret_cast<const void*>(functions[i]), 1);
}
