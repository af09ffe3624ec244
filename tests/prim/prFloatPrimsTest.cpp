// Float and Double primitives through the primitive table: argument kinds, coercions, result objects, the IEEE flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmObject.h"
#include "mman/mmStartup.h"
#include "prim/prFloatPrims.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

using Fn0 = uint32_t (*)(uint32_t);
using Fn1 = uint32_t (*)(uint32_t, uint32_t);

// Operand and result kinds: SmallInteger, Float, Double, instances of subclasses of each, classes.
enum class K { none, small, flt, dbl, subFlt, subDbl, chr, doubleClass, subDoubleClass, nil };
// How a case is judged: object checks class and value, small and boolean compare immediates,
// receiver demands the identical oop, and failure checks the traces left in the Stack header.
enum class Want { object, small, boolean, receiver, failure };

// One primitive call and its expected outcome. The numbers are doubles whatever the kind;
// operand() converts them, and kinds such as chr or nil ignore them. For receiver and failure
// outcomes, resultKind and result are not read.
struct Case {
    uint32_t prim;
    K receiverKind;
    double receiver;
    K argKind;
    double argument;
    // Copied into IEEEFloatingPointPrimitives before the call. Primitive 569 on 1e308 and 10.0
    // fails at 0 but answers infinity at 1. The flag doesn't lift each failure: primitive 54
    // scaling 1.0 by 2^200 is expected to fail even at 1.
    int ieee;
    Want want;
    K resultKind;   // for objects: the class kind of the answer
    double result;  // object value, SmallInteger value, or 1/0 for a Boolean
};

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

class FloatPrimsTest : public ::testing::Test {
protected:
    // Zeroed memory that stands in for a stack page: the Stack header lies at its start, and word
    // 60 serves as the stack pointer on entry.
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);
    // Two separate classes, so that a case can tell an answer in the receiver's own class from one
    // in the plain Float or Double class.
    oop subFloatClass = 0, subDoubleClass = 0;

    // Memory has to be started before the test classes are made, and the table set up before the
    // float primitives are entered in it. Setting currentStack to the page lets the tests read a
    // failure's traces there.
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initPrimitiveTable();
        registerFloatPrimitives();
        subFloatClass = makeTestClass(formatIndexable);
        subDoubleClass = makeTestClass(formatIndexable);
        IEEEFloatingPointPrimitives = 0;
        currentStack = stack;
    }
    // The page is a member of the fixture and goes away with it, so currentStack must not keep
    // pointing there. The flag is global too and would carry over into later tests.
    void TearDown() override {
        currentStack = nullptr;
        IEEEFloatingPointPrimitives = 0;
    }

    // Gives a class just for the four kinds with a Float or Double body; valueOf() relies on it to
    // check the exact class of an answer.
    oop classFor(K k) {
        switch (k) {
        case K::flt: return sysOop(floatClassOopX);
        case K::dbl: return sysOop(doubleClassOopX);
        case K::subFlt: return subFloatClass;
        case K::subDbl: return subDoubleClass;
        default: return 0;
        }
    }
    static bool isFloatKind(K k) { return k == K::flt || k == K::subFlt; }
    // A Float or Double object holding v (a Float rounded to single precision).
    oop object(K k, double v) {
        // Any kind that isn't a Float kind gets an 8 byte Double body, so callers pass only the
        // four kinds that classFor() knows.
        uint32_t bytes = isFloatKind(k) ? 4 : 8;
        ObjectHeader* h = allocObject(classFor(k), bytes, flagsImmutable, 0);
        EXPECT_NE(h, nullptr);
        if (bytes == 4) {
            float f = static_cast<float>(v);
            std::memcpy(objBody(h), &f, 4);
        } else {
            std::memcpy(objBody(h), &v, 8);
        }
        return oopOf(h);
    }
    // Turns a kind and number from the table into an oop. Immediates and classes need no
    // allocation, while the default branch builds a new object at each call, so two equal operands
    // are still different objects.
    oop operand(K k, double v) {
        switch (k) {
        case K::small: return makeSmallInteger(static_cast<int32_t>(v));
        case K::chr: return makeCharacter(65);
        case K::nil: return nilOop();
        case K::doubleClass: return sysOop(doubleClassOopX);
        case K::subDoubleClass: return subDoubleClass;
        case K::none: return 0;
        default: return object(k, v);
        }
    }
    // The value of a Float or Double answer of the given kind, checking class, size and flags.
    double valueOf(oop x, K k) {
        EXPECT_TRUE(isObjectRef(x));
        if (!isObjectRef(x)) return -12345.0;
        ObjectHeader* h = hdr(x);
        // The class must match exactly: a subclass receiver in 562 has to give a subclass
        // instance, while 588 is expected to answer a plain Float.
        EXPECT_EQ(h->cls, classFor(k));
        EXPECT_EQ(h->flags, isFloatKind(k) ? 0x08040000u : 0x08080000u) << "immutable, inline in eden";
        if (isFloatKind(k)) {
            float f;
            std::memcpy(&f, objBody(h), 4);
            return f;
        }
        double d;
        std::memcpy(&d, objBody(h), 8);
        return d;
    }
    // Calls primitive number as the glue would, with the receiver in the Stack header.
    uint32_t call(uint32_t number, oop receiver, oop argument) {
        // The header is reset before each call, so whatever is found in it afterwards comes from
        // this call alone.
        const PrimitiveEntry* e = primTableLookup(number);
        stack->receiver = receiver;
        // The tests take a moved sp as the sign of failure: success leaves it at word 60.
        stack->sp = addressOf(&page[60]);
        stack->primErr = 0;
        // These primitives take 0 or 1 arguments, so 99 can't be mistaken for a count. A check for
        // 0 or 1 passes only if the failing call stored it.
        stack->numArgs = 99;
        // The table holds an untyped pointer, so the argument count chooses the signature to call
        // through. With no argument, the argument oop is dropped.
        if (e->argCount == 0) return reinterpret_cast<Fn0>(const_cast<void*>(e->function))(receiver);
        return reinterpret_cast<Fn1>(const_cast<void*>(e->function))(receiver, argument);
    }
};

// The same value when both are NaN, else the same bits.
void expectSameDouble(double got, double want) {
    // NaN is unequal to itself, so EXPECT_EQ would reject even a correct NaN. For other values ==
    // applies, under which 0.0 and -0.0 are equal.
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
    else EXPECT_EQ(got, want);
}

// Single precision 0.1 widens to about 0.10000000149, not to the double 0.1. That is why 567 on
// Double 0.1 and Float 0.1 expects false, and why sums with a Float 0.1 are expected in terms of
// this constant.
const float f01 = 0.1f;

// Many rows sit on a boundary. 16777217 is 2^24 + 1, which single precision rounds to 16777216:
// primitive 47 would answer true if it rounded its argument, and 40 shows the rounding. Truncating
// 536870911.9 gives 2^29 - 1, which still fits a SmallInteger, while 2^29 fails. Rounding takes
// 2.5 to 3 and -2.5 to -3, away from zero. For a zero receiver, 573 expects -1023 but 53 expects
// 0. Primitive 572 answers 0.0 for 1e20, fails for 1e10 and gives back the receiver itself for
// 0.25.
const Case cases[] = {
    // Float arithmetic: SmallInteger or own class; answers of the receiver's class.
    {41, K::flt, 1.5, K::small, 2, 0, Want::object, K::flt, 3.5},
    {42, K::subFlt, 1.5, K::subFlt, 2, 0, Want::object, K::subFlt, -0.5},
    {41, K::subFlt, 1.5, K::flt, 2, 0, Want::failure, K::none, 0},
    {41, K::flt, 1.5, K::dbl, 2, 0, Want::failure, K::none, 0},
    {49, K::flt, 1.5, K::chr, 0, 0, Want::failure, K::none, 0},
    {50, K::flt, 1.0, K::small, 0, 0, Want::failure, K::none, 0},
    {50, K::flt, 1.0, K::small, 0, 1, Want::object, K::flt, inf},
    // Float comparisons: the SmallInteger argument is compared exactly, not rounded to single precision.
    {47, K::flt, 16777216.0, K::small, 16777217, 0, Want::boolean, K::none, 0},
    {43, K::flt, 16777216.0, K::small, 16777217, 0, Want::boolean, K::none, 1},
    {48, K::flt, 16777216.0, K::small, 16777217, 0, Want::boolean, K::none, 1},
    {47, K::flt, 16777216.0, K::small, 16777216, 0, Want::boolean, K::none, 1},
    {43, K::flt, 1.0, K::flt, 2.0, 0, Want::boolean, K::none, 1},
    {46, K::flt, 1.0, K::dbl, 0.0, 0, Want::failure, K::none, 0},
    // Double arithmetic: SmallInteger, own class or Float (widened exactly).
    {561, K::dbl, 1.5, K::small, 2, 0, Want::object, K::dbl, 3.5},
    {561, K::dbl, 1.5, K::flt, 0.1, 0, Want::object, K::dbl, 1.5 + static_cast<double>(f01)},
    {562, K::subDbl, 1.5, K::subDbl, 0.5, 0, Want::object, K::subDbl, 1.0},
    {561, K::dbl, 1.5, K::subDbl, 0.5, 0, Want::failure, K::none, 0},
    {569, K::dbl, 1e308, K::dbl, 10.0, 0, Want::failure, K::none, 0},
    {569, K::dbl, 1e308, K::dbl, 10.0, 1, Want::object, K::dbl, inf},
    {570, K::dbl, 1.0, K::small, 0, 0, Want::failure, K::none, 0},
    {570, K::dbl, 1.0, K::small, 0, 1, Want::object, K::dbl, inf},
    // Double comparisons: SmallInteger, Float and Double exactly, never a subclass instance.
    {567, K::dbl, 0.1, K::flt, 0.1, 0, Want::boolean, K::none, 0},
    {567, K::subDbl, 0.5, K::dbl, 0.5, 0, Want::boolean, K::none, 1},
    {563, K::dbl, 0.5, K::subDbl, 1.0, 0, Want::failure, K::none, 0},
    {567, K::dbl, nan, K::dbl, nan, 0, Want::boolean, K::none, 0},
    {568, K::dbl, nan, K::dbl, nan, 0, Want::boolean, K::none, 1},
    {566, K::dbl, nan, K::small, 3, 0, Want::boolean, K::none, 0},
    // Raising to a power.
    {606, K::flt, 3.0, K::small, 2, 0, Want::failure, K::none, 0},
    {606, K::flt, 3.0, K::flt, 2.0, 0, Want::object, K::flt, 9.0},
    {585, K::dbl, 3.0, K::small, 2, 0, Want::object, K::dbl, 9.0},
    // Truncation, rounding, exponents, fraction parts and the decimal logarithm.
    {571, K::dbl, 536870911.9, K::none, 0, 0, Want::small, K::none, 536870911},
    {571, K::dbl, 536870912.0, K::none, 0, 0, Want::failure, K::none, 0},
    {571, K::dbl, -0.5, K::none, 0, 0, Want::small, K::none, 0},
    {51, K::flt, -7.75, K::none, 0, 0, Want::small, K::none, -7},
    {575, K::dbl, 2.5, K::none, 0, 0, Want::small, K::none, 3},
    {575, K::dbl, -2.5, K::none, 0, 0, Want::small, K::none, -3},
    {590, K::flt, 2.5, K::none, 0, 0, Want::small, K::none, 3},
    {573, K::dbl, 0.0, K::none, 0, 0, Want::small, K::none, -1023},
    {53, K::flt, 0.0, K::none, 0, 0, Want::small, K::none, 0},
    {53, K::flt, 0.5, K::none, 0, 0, Want::small, K::none, -1},
    {572, K::dbl, 1e20, K::none, 0, 0, Want::object, K::dbl, 0.0},
    {572, K::dbl, 1e10, K::none, 0, 0, Want::failure, K::none, 0},
    {572, K::dbl, 0.25, K::none, 0, 0, Want::receiver, K::none, 0},
    {572, K::subDbl, 2.25, K::none, 0, 0, Want::object, K::subDbl, 0.25},
    {52, K::flt, 2.25, K::none, 0, 0, Want::object, K::flt, 0.25},
    {587, K::dbl, 1000.0, K::none, 0, 0, Want::small, K::none, 3},
    {587, K::dbl, 0.0, K::none, 0, 0, Want::failure, K::none, 0},
    {609, K::flt, 0.5, K::none, 0, 0, Want::small, K::none, -1},
    // Scaling by powers of two.
    {54, K::flt, 1.0, K::small, 3, 0, Want::object, K::flt, 8.0},
    {54, K::flt, 1.0, K::small, 200, 1, Want::failure, K::none, 0},
    {54, K::flt, 1.0, K::flt, 3.0, 0, Want::failure, K::none, 0},
    {574, K::dbl, 1.0, K::small, -3, 0, Want::object, K::dbl, 0.125},
    {574, K::dbl, 1.0, K::small, 2000, 0, Want::failure, K::none, 0},
    // Elementary functions, with NaN results only under the IEEE flag.
    {603, K::flt, 4.0, K::none, 0, 0, Want::object, K::flt, 2.0},
    {582, K::dbl, -1.0, K::none, 0, 0, Want::failure, K::none, 0},
    {582, K::dbl, -1.0, K::none, 0, 1, Want::object, K::dbl, nan},
    {605, K::subFlt, 0.0, K::none, 0, 0, Want::object, K::subFlt, 1.0},
    {576, K::dbl, 0.0, K::none, 0, 0, Want::object, K::dbl, 0.0},
    {604, K::dbl, 0.0, K::none, 0, 0, Want::failure, K::none, 0},
    // Conversions: to the Float or Double class whatever the receiver.
    {40, K::small, 16777217, K::none, 0, 0, Want::object, K::flt, 16777216.0},
    {589, K::small, -16777217, K::none, 0, 0, Want::object, K::dbl, -16777217.0},
    {588, K::dbl, 1.5, K::none, 0, 0, Want::object, K::flt, 1.5},
    {588, K::subDbl, 1e300, K::none, 0, 0, Want::failure, K::none, 0},
    {588, K::dbl, 1e300, K::none, 0, 1, Want::object, K::flt, inf},
    {560, K::doubleClass, 0, K::small, 7, 0, Want::object, K::dbl, 7.0},
    {560, K::subDoubleClass, 0, K::flt, 0.1, 0, Want::object, K::subDbl, static_cast<double>(f01)},
    {560, K::doubleClass, 0, K::dbl, 1.0, 0, Want::failure, K::none, 0},
    {560, K::nil, 0, K::small, 7, 0, Want::failure, K::none, 0},
    // Receivers that are no Float or Double bodies fail instead of being read.
    {41, K::small, 3, K::small, 2, 0, Want::failure, K::none, 0},
    {571, K::flt, 1.0, K::none, 0, 0, Want::failure, K::none, 0},
    {40, K::flt, 1.0, K::none, 0, 0, Want::failure, K::none, 0},
};

TEST_F(FloatPrimsTest, AnswersAndFailuresByCase) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "primitive " << c.prim << " receiver " << c.receiver << " argument "
                                        << c.argument << " ieee " << c.ieee);
        // Set anew for each row, so a row with the flag on doesn't affect the next.
        IEEEFloatingPointPrimitives = c.ieee;
        oop receiver = operand(c.receiverKind, c.receiver);
        oop argument = operand(c.argKind, c.argument);
        // Taken from the table because a failing primitive must report its own argument count in
        // the header.
        uint32_t args = primTableLookup(c.prim)->argCount;
        uint32_t got = call(c.prim, receiver, argument);
        // The returned value can't show failure by itself: a failing call gives back the receiver,
        // and so does a successful 572 on 0.25.
        bool failed = stack->sp != addressOf(&page[60]);
        EXPECT_EQ(failed, c.want == Want::failure);
        switch (c.want) {
        // valueOf() checks class and flags on the way, so a right number in the wrong class still
        // fails the test.
        case Want::object: expectSameDouble(valueOf(got, c.resultKind), c.result); break;
        case Want::small: EXPECT_EQ(got, makeSmallInteger(static_cast<int32_t>(c.result))); break;
        case Want::boolean: EXPECT_EQ(got, c.result != 0 ? trueOop() : falseOop()); break;
        // Compares oops, not values, so a new object holding the same number would not pass.
        case Want::receiver: EXPECT_EQ(got, receiver); break;
        case Want::failure:
            EXPECT_EQ(got, receiver);
            // Every failing row expects code 0, whether the cause is the argument's class, the
            // receiver's class or the range of the result.
            EXPECT_EQ(stack->primErr, failureCode(0));
            EXPECT_EQ(stack->numArgs, args);
            break;
        }
    }
}

// Both families are entered with their argument counts.
TEST_F(FloatPrimsTest, RegistrarEntersBothFamilies) {
    // The lists are split by argument count because call() picks the function signature from that
    // count; a wrong entry would be called with the wrong number of arguments.
    const uint32_t oneArgument[] = {41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 54, 606,
                                    560, 561, 562, 563, 564, 565, 566, 567, 568, 569, 570, 574, 585};
    const uint32_t noArgument[] = {40, 51, 52, 53, 590, 591, 592, 593, 600, 601, 602, 603, 604, 605, 609,
                                   571, 572, 573, 575, 576, 577, 578, 579, 580, 581, 582, 583, 584, 587, 588, 589};
    for (uint32_t n : oneArgument) {
        EXPECT_NE(primTableLookup(n)->function, nullptr) << n;
        EXPECT_EQ(primTableLookup(n)->argCount, 1u) << n;
        EXPECT_EQ(primTableLookup(n)->kind, primKindGlue) << n;
    }
    for (uint32_t n : noArgument) {
        EXPECT_NE(primTableLookup(n)->function, nullptr) << n;
        EXPECT_EQ(primTableLookup(n)->argCount, 0u) << n;
    }
    // Number 586 lies between the registered 585 and 587 and must stay empty, which shows that the
    // registrar doesn't simply fill a range.
    EXPECT_EQ(primTableLookup(586)->function, nullptr);
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
}

// Without room every result object fails with code 0; comparisons and SmallInteger answers still work.
TEST_F(FloatPrimsTest, NoRoomFailsOnlyWhenAnObjectIsNeeded) {
    // Both operands are made first, since after the filling there is no room left for them.
    oop d = object(K::dbl, 2.5);
    oop f = object(K::flt, 2.5);
    oop bytes = sysOop(byteArrayClassOopX);
    // Large blocks use up most of the space quickly; the 4 byte ones then take what remains, until
    // not even a Float body fits.
    while (allocObject(bytes, 256, flagsBytes, 0)) {}
    while (allocObject(bytes, 4, flagsBytes, 0)) {}
    // The sum 5.0 would need a new Double, so the call gives back its receiver. The Float sum and
    // the conversion by 40 below fail for the same reason.
    EXPECT_EQ(call(561, d, d), d);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(call(41, f, f), f);
    EXPECT_EQ(call(40, makeSmallInteger(1), 0), makeSmallInteger(1));
    EXPECT_EQ(stack->numArgs, 0u);
    // 2.5 is exact in single and double precision, so the two compare equal. The answer is an
    // existing Boolean and needs no allocation, just as the rounded 3 is an immediate.
    EXPECT_EQ(call(567, d, f), trueOop());
    EXPECT_EQ(call(575, d, 0), makeSmallInteger(3));
}

}  // namespace
