// SmallInteger primitives through the table: results at the range boundaries, failures, shifts and Points.
#include <gtest/gtest.h>

#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmObject.h"
#include "mman/mmStartup.h"
#include "prim/prSmallInt.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

using Fn1 = uint32_t (*)(uint32_t, uint32_t);
// The range is -536870912 to 536870911. It reaches one further on the negative side, which is why
// many boundary cases below succeed for one sign and fail for the other.
constexpr int32_t maxS = smallIntegerMax, minS = smallIntegerMin;
// call() puts this word into stack->receiver before each call, so getting it back shows that the
// primitive returned through the failure path.
constexpr uint32_t failMarker = 0xFA11ED00;   // the receiver word primitiveFailed answers

oop S(int32_t v) { return makeSmallInteger(v); }

// Selects how check() reads the outcome. For isTrue and isFalse the value field is ignored; for
// fails it is the index handed to failureCode, not the code itself.
enum Kind { answers, isTrue, isFalse, fails };
// One row of a table. The receiver is a plain integer that check() tags, while the argument is a
// finished object word, so a row can also pass a Character or the bare word 0.
struct Case {
    uint32_t prim;
    int32_t receiver;
    oop argument;
    Kind kind;
    int32_t value;   // the answer, or the failure code
};

// Runs primitives without the glue: a block of words inside the fixture serves as the current
// stack, and call() prepares and inspects the fields that the failure path uses.
class SmallIntegerPrimitivesTest : public ::testing::Test {
protected:
    // 64 words, zeroed for each test because every test gets a new fixture object. The Stack
    // fields lie at the low end, and the words near index 60 serve as the stack itself.
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);

    void SetUp() override {
        // Fatal on failure, since the steps below and the tests need working object memory.
        ASSERT_TRUE(startTestMemory());
        initPrimitiveTable();
        // Registration comes after the table has been initialised, so that the entries go into a
        // prepared table.
        registerSmallIntegerPrimitives();
        currentStack = stack;
    }
    // The stack block dies with the fixture, so the global pointer must not outlive the test.
    void TearDown() override { currentStack = nullptr; }

    // Calls primitive number as the glue would; failed tells whether it went through primitiveFailed.
    oop call(uint32_t number, oop receiver, oop argument, bool* failed) {
        const PrimitiveEntry* e = primTableLookup(number);
        EXPECT_EQ(e->argCount, 1u);
        EXPECT_EQ(e->kind, primKindGlue);
        // The stack grows downwards. Starting at word 60 leaves room for the one word a failure
        // pushes, after which sp is the address of word 59.
        stack->sp = addressOf(&page[60]);
        stack->receiver = failMarker;
        // Cleared before the call, because a nonzero primErr afterwards is the sole sign of
        // failure that call() uses.
        stack->primErr = 0;
        // The table stores plain pointers, so the type is restored here. The cast fits only
        // primitives taking a receiver and one argument, which the argCount check above stands
        // for.
        uint32_t answer = reinterpret_cast<Fn1>(const_cast<void*>(e->function))(receiver, argument);
        *failed = stack->primErr != 0;
        // A failed call returns the failure code in place of the marker, so the caller must look
        // at failed before treating the result as an answer.
        if (*failed) {
            EXPECT_EQ(answer, failMarker);
            EXPECT_EQ(stack->numArgs, 1u);
            EXPECT_EQ(stack->sp, addressOf(&page[59])) << "the failure resume pushed";
            return stack->primErr;
        }
        return answer;
    }
    void check(const Case& c) {
        // Names the row in any failure message. The argument is printed as a raw word because it
        // need not be a SmallInteger.
        SCOPED_TRACE(testing::Message() << "primitive " << c.prim << ", receiver " << c.receiver << ", argument word 0x"
                                        << std::hex << c.argument);
        bool failed;
        oop got = call(c.prim, S(c.receiver), c.argument, &failed);
        switch (c.kind) {
        case answers:
            // A fatal check leaves only check(), so the loops in the tests go on with the
            // remaining rows.
            ASSERT_FALSE(failed);
            ASSERT_TRUE(isSmallInteger(got));
            EXPECT_EQ(smallIntegerValue(got), c.value);
            break;
        case isTrue: EXPECT_EQ(got, trueOop()); break;
        case isFalse: EXPECT_EQ(got, falseOop()); break;
        case fails:
            ASSERT_TRUE(failed);
            // The row's small index is turned into the current failure code object here, so the
            // tables do not depend on what the codes array holds.
            EXPECT_EQ(got, failureCode(static_cast<uint32_t>(c.value)));
            break;
        }
    }
    // A LargeInteger answer: its class, immutability and magnitude bytes, least significant first.
    void expectLarge(oop x, uint32_t classX, const std::vector<uint8_t>& bytes) {
        // The fatal checks protect what follows: the header is read only from a real object
        // reference, and the body only once its size equals the expected one.
        ASSERT_TRUE(isObjectRef(x));
        ObjectHeader* h = hdr(x);
        EXPECT_EQ(h->cls, sysOop(classX));
        EXPECT_TRUE(h->flags & isImmutableBit);
        EXPECT_FALSE(hasPtrs(h));
        // An exact size also rules out padding: 0x20000000 must take four bytes, with no zero byte
        // after the top one.
        ASSERT_EQ(objDataSize(h), bytes.size());
        const uint8_t* body = reinterpret_cast<const uint8_t*>(objBody(h));
        EXPECT_EQ(std::vector<uint8_t>(body, body + bytes.size()), bytes);
    }
};

// An argument that is no SmallInteger. It is built during static initialisation, before any test
// memory is started. Its value 65 matters for primitive 7: comparing 65 with Character 65 must
// fail, not answer true or false.
const oop character = makeCharacter(65);

TEST_F(SmallIntegerPrimitivesTest, AdditionSubtractionAndComparisonsAtTheRangeBoundaries) {
    // Primitives 1 and 2 add and subtract; 3 to 8 are <, >, <=, >=, = and ~=. maxS + 1 is
    // 536870912 and fails, while maxS + minS is -1. 0 - minS would also be 536870912 and fails,
    // but -1 - maxS is exactly minS and fits. A wrong argument type gives the same failure index 0
    // as an overflow.
    const Case cases[] = {
        {1, maxS, S(1), fails, 0},       {1, minS, S(0), answers, minS},  {1, maxS, S(minS), answers, -1},
        {1, minS, S(-1), fails, 0},      {1, maxS - 5, S(5), answers, maxS}, {1, -1, S(1), answers, 0},
        {1, 3, character, fails, 0},     {1, 3, 0, fails, 0},
        {2, minS, S(1), fails, 0},       {2, maxS, S(-1), fails, 0},     {2, 0, S(minS), fails, 0},
        {2, -1, S(maxS), answers, minS}, {2, minS, S(minS), answers, 0}, {2, 5, S(7), answers, -2},
        {2, 5, character, fails, 0},
        {3, minS, S(maxS), isTrue, 0},   {3, -1, S(0), isTrue, 0},       {3, 0, S(-1), isFalse, 0},
        {4, maxS, S(minS), isTrue, 0},   {4, 5, S(5), isFalse, 0},       {5, 5, S(5), isTrue, 0},
        {5, 6, S(5), isFalse, 0},        {6, 5, S(6), isFalse, 0},       {6, -5, S(-6), isTrue, 0},
        {7, 7, S(7), isTrue, 0},         {7, -3, S(3), isFalse, 0},      {8, 7, S(7), isFalse, 0},
        {8, minS, S(maxS), isTrue, 0},
        {3, 1, character, fails, 0},     {4, 1, 0, fails, 0},            {5, 1, character, fails, 0},
        {6, 1, character, fails, 0},     {7, 65, character, fails, 0},   {8, 1, character, fails, 0},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(SmallIntegerPrimitivesTest, MultiplicationFastPathBoundsAndOverflow) {
    // 16384 * 32768 is 536870912, one too many, yet -16384 * 32768 is exactly minS and fits. Near
    // the square root of the limit, 23170 squared is 536848900 and fits, while 23171 squared is
    // 536895241 and fails.
    const Case cases[] = {
        {9, 16383, S(16383), answers, 268402689}, {9, 16384, S(32768), fails, 0}, {9, minS, S(1), answers, minS},
        {9, minS, S(-1), fails, 0},               {9, 0, S(-7), answers, 0},      {9, -7, S(0), answers, 0},
        {9, -16384, S(32768), answers, minS},     {9, 23170, S(23170), answers, 536848900},
        {9, 23171, S(23171), fails, 0},           {9, -1, S(-1), answers, 1},     {9, maxS, S(-1), answers, -maxS},
        {9, -16383, S(16383), answers, -268402689}, {9, 2, S(maxS), fails, 0},    {9, 2, character, fails, 0},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(SmallIntegerPrimitivesTest, DivisionModuloAndQuotientsRoundAsTheirSignsSay) {
    // 10 divides only without remainder, 11 is the modulo that goes with 12, 12 rounds down and 13
    // rounds toward zero. For -7 and 2 they give a failure, 1, -4 and -3, and -4 * 2 + 1 is -7
    // again. minS by -1 would be 536870912, so 10, 12 and 13 fail, but the modulo is 0 and
    // succeeds.
    const Case cases[] = {
        {10, 7, S(2), fails, 0},      {10, 6, S(-3), answers, -2},   {10, minS, S(-1), fails, 0},
        {10, minS, S(1), answers, minS}, {10, -6, S(3), answers, -2}, {10, 0, S(5), answers, 0},
        {11, 7, S(-2), answers, -1},  {11, -7, S(2), answers, 1},    {11, -6, S(2), answers, 0},
        {11, 0, S(-5), answers, 0},   {11, 7, S(2), answers, 1},     {11, -7, S(-2), answers, -1},
        {11, minS, S(-1), answers, 0}, {11, maxS, S(minS), answers, -1},
        {12, -7, S(2), answers, -4},  {12, 7, S(-2), answers, -4},   {12, 0, S(-5), answers, 0},
        {12, minS, S(-1), fails, 0},  {12, -6, S(2), answers, -3},   {12, 7, S(2), answers, 3},
        {12, -7, S(-2), answers, 3},  {12, maxS, S(minS), answers, -1}, {12, minS, S(maxS), answers, -2},
        {13, -7, S(2), answers, -3},  {13, 7, S(-2), answers, -3},   {13, minS, S(-1), fails, 0},
        {13, minS, S(2), answers, minS / 2},
    };
    for (const Case& c : cases) check(c);
    // Zero divisors and non-integers fail in all four primitives with index 0. minS is tried with
    // zero as well because it is the receiver with the special overflow case above.
    for (uint32_t prim = 10; prim <= 13; prim++) {
        check({prim, 7, S(0), fails, 0});
        check({prim, minS, S(0), fails, 0});
        check({prim, 7, character, fails, 0});
    }
}

TEST_F(SmallIntegerPrimitivesTest, BitOperationsKeepTheTag) {
    // 14, 15 and 16 are and, or and exclusive or on the signed values. Exclusive or needs care:
    // two equal words cancel to a bare 0, tag included, so 5 with 5 must get its tag back to be
    // the SmallInteger 0.
    const Case cases[] = {
        {14, -1, S(5), answers, 5},     {14, minS, S(maxS), answers, 0}, {14, 12, S(10), answers, 8},
        {15, minS, S(maxS), answers, -1}, {15, 12, S(10), answers, 14},  {16, -1, S(maxS), answers, minS},
        {16, 12, S(10), answers, 6},    {16, 5, S(5), answers, 0},       {16, -1, S(-1), answers, 0},
        {14, 1, character, fails, 0},   {15, 1, 0, fails, 0},            {16, 1, character, fails, 0},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(SmallIntegerPrimitivesTest, ShiftsThatStaySmallIntegers) {
    // A positive count shifts left and a negative one right, rounding down: -5 by -1 is -3, and -5
    // by -100 stays -1. -1 by 29 is exactly minS and remains a SmallInteger, whereas 1 by 29 does
    // not. A wrong argument type fails with index 3 here, not 0.
    const Case cases[] = {
        {17, 1, S(28), answers, 268435456}, {17, -5, S(-100), answers, -1}, {17, 5, S(-100), answers, 0},
        {17, 5, S(-2), answers, 1},         {17, -5, S(-1), answers, -3},   {17, 0, S(40), answers, 0},
        {17, 0, S(maxS), answers, 0},       {17, -268435456, S(1), answers, minS},
        {17, -1, S(29), answers, minS},     {17, minS, S(-29), answers, -1}, {17, minS, S(-30), answers, -1},
        {17, maxS, S(-29), answers, 0},     {17, maxS, S(-28), answers, 1},  {17, maxS, S(0), answers, maxS},
        {17, -3, S(4), answers, -48},       {17, 3, character, fails, 3},    {17, 3, 0, fails, 3},
    };
    for (const Case& c : cases) check(c);
}

// The magnitude of m shifted left by s, bit by bit, least significant byte first.
std::vector<uint8_t> shiftedBytes(uint32_t m, uint32_t s) {
    // Works out the expected bytes one bit at a time, so it shares no word arithmetic with the
    // primitive. For m = 1 and s = 29, bit 29 falls in byte 3 as bit 5, which gives 0, 0, 0, 0x20.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 32; i++) {
        if (!(m >> i & 1)) continue;
        uint32_t bit = i + s;
        // Grows only when a set bit needs the byte, so the last byte is nonzero for every nonzero
        // m. A zero m would give an empty vector.
        if (bytes.size() <= bit / 8) bytes.resize(bit / 8 + 1, 0);
        bytes[bit / 8] |= uint8_t(1u << (bit % 8));
    }
    return bytes;
}

TEST_F(SmallIntegerPrimitivesTest, ShiftsBeyondTheRangeAnswerNormalisedLargeIntegers) {
    struct Large { int32_t v, s; };
    // From the first values past the range up to results of about two thousand bytes: 3 by 2015 *
    // 8 fills 2016 bytes, and 1 by 2016 * 8 + 3 needs 2017.
    const Large cases[] = {{1, 29}, {268435456, 1}, {-1, 30}, {maxS, 1}, {minS, 1}, {1, 100}, {maxS, 37},
                           {-12345, 17}, {0x155, 26}, {-0x15555555, 45}, {3, 2015 * 8}, {1, 2016 * 8 + 3}};
    for (const Large& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " shifted by " << c.s);
        bool failed;
        oop got = call(17, S(c.v), S(c.s), &failed);
        ASSERT_FALSE(failed);
        // Negating as unsigned is defined for every value; minS becomes the magnitude 0x20000000.
        // The sign appears only in the class of the answer, never in its bytes.
        uint32_t m = c.v < 0 ? 0u - uint32_t(c.v) : uint32_t(c.v);
        std::vector<uint8_t> want = shiftedBytes(m, uint32_t(c.s));
        expectLarge(got, c.v < 0 ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX, want);
        // Confirms that the expected value has no zero top byte. As the object equals it byte for
        // byte, the answer is normalised too.
        EXPECT_NE(want.back(), 0);
    }
    bool failed;
    expectLarge(call(17, S(1), S(29), &failed), largePositiveIntegerClassOopX, {0, 0, 0, 0x20});
    expectLarge(call(17, S(-1), S(30), &failed), largeNegativeIntegerClassOopX, {0, 0, 0, 0x40});
}

TEST_F(SmallIntegerPrimitivesTest, ShiftWithoutRoomFailsWithTheMissingByteCount) {
    // A failure-code Array whose element 1 is a pointer object, so the failure carries its parameter.
    oop arrayClass = sysOop(arrayClassOopX);
    ObjectHeader* codes = instantiateClassWithSize(arrayClass, 4);
    // Its single element is the slot that receives the parameter in the copy made on failure.
    ObjectHeader* prototype = instantiateClassWithSize(arrayClass, 1);
    ASSERT_TRUE(codes && prototype);
    // Fills the codes with -1 to -4 first; the next line then replaces element 1, counted from 0,
    // with the pointer object.
    for (uint32_t k = 0; k < 4; k++) objBody(codes)[k] = S(-1 - int32_t(k));
    objBody(codes)[1] = oopOf(prototype);
    // Installed in the special objects, which is where the failure path finds its codes. This has
    // to come before the call.
    sysOopBody[primErrorCodesOopX] = oopOf(codes);

    bool failed;
    // The result would need 1 + 536870911 bits, far more than the object memory can hold.
    oop got = call(17, S(1), S(maxS), &failed);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(isObjectRef(got));
    EXPECT_NE(got, oopOf(prototype)) << "a copy carries the parameter";
    EXPECT_EQ(hdr(got)->cls, arrayClass);
    // Bits are rounded up to bytes: (1 + 536870911 + 7) / 8 is 67108864, the size the allocation
    // lacked.
    EXPECT_EQ(objBody(hdr(got))[0], S((1 + maxS + 7) / 8));
    // The shared prototype must keep its nil, otherwise a later failure would start from an old
    // parameter.
    EXPECT_EQ(objBody(prototype)[0], nilOop());
}

TEST_F(SmallIntegerPrimitivesTest, MakePointHoldsReceiverAndArgument) {
    // The argument is stored whatever it is, so objects, integers and Characters all pass. The
    // receiver becomes the first element and the argument the second, in two four-byte words.
    for (oop y : {nilOop(), S(-4), character, trueOop()}) {
        bool failed;
        oop p = call(18, S(3), y, &failed);
        ASSERT_FALSE(failed);
        ASSERT_TRUE(isObjectRef(p));
        ObjectHeader* h = hdr(p);
        EXPECT_EQ(h->cls, sysOop(pointClassOopX));
        EXPECT_TRUE(hasPtrs(h));
        ASSERT_EQ(objDataSize(h), 8u);
        EXPECT_EQ(objBody(h)[0], S(3));
        EXPECT_EQ(objBody(h)[1], y);
    }
}

TEST_F(SmallIntegerPrimitivesTest, BitLengthByHalving) {
    // The answer is the position of the highest set bit counted from 1, and 0 for 0. The pairs
    // stand on both sides of a boundary: 0xFFFF needs 16 bits and 0x10000 needs 17.
    const uint32_t cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x8000, 16}, {0xFFFF, 16}, {0x10000, 17},
                                 {0x1FFFFFFF, 29}, {0x20000000, 30}, {0x80000000u, 32}, {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) EXPECT_EQ(smallIntBitLength(c[0]), c[1]) << c[0];
}

TEST_F(SmallIntegerPrimitivesTest, RegistrarEntersEighteenOneArgumentPrimitives) {
    for (uint32_t n = 1; n <= 18; n++) {
        const PrimitiveEntry* e = primTableLookup(n);
        EXPECT_NE(e->function, nullptr) << n;
        EXPECT_EQ(e->argCount, 1u) << n;
    }
    // The registrar must stop at 18 and leave the next number empty.
    EXPECT_EQ(primTableLookup(19)->function, nullptr);
    EXPECT_EQ(primTableLookup(1)->function, reinterpret_cast<const void*>(&primSmallIntegerAdd));
    EXPECT_EQ(primTableLookup(18)->function, reinterpret_cast<const void*>(&primSmallIntegerMakePoint));
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
}

TEST_F(SmallIntegerPrimitivesTest, CoreStartUpEntersEveryNumericFamilyAndTheLinkLookup) {
    // SetUp has already entered the SmallInteger primitives, so the table is initialised again and
    // the entries checked below are those of initCorePrimitives.
    initPrimitiveTable();
    initCorePrimitives();
    // Samples of the numbers entered at start-up, with 333 for the link lookup. The verifier
    // afterwards checks the table as a whole.
    for (uint32_t n : {1u, 17u, 18u, 21u, 39u, 40u, 41u, 561u, 333u}) EXPECT_NE(primTableLookup(n)->function, nullptr) << n;
    EXPECT_EQ(primTableLookup(1)->function, reinterpret_cast<const void*>(&primSmallIntegerAdd));
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
}

}  // namespace
