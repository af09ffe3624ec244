// LargeInteger primitives 21-39 through the primitive table: argument classes, normalised answers, result objects.
#include <gtest/gtest.h>

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmStartup.h"
#include "prim/prLargeIntPrims.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

using Fn1 = uint32_t (*)(uint32_t, uint32_t);

// A signed number as sign and 64-bit magnitude, so that 2^64 - 2^33 + 1 can be named.
struct Num {
    bool negative;
    uint64_t magnitude;
};
constexpr Num pos(uint64_t m) { return {false, m}; }
constexpr Num neg(uint64_t m) { return {true, m}; }
constexpr uint64_t p2(int k) { return uint64_t{1} << k; }

enum class Arg { small, large, character, nilObject };
enum class Want { small, large, boolean, receiver, failure };

struct Case {
    uint32_t prim;
    Num receiver;          // a SmallInteger receiver for 39, else a LargeInteger object
    Arg argKind;
    Num argument;
    Want want;
    Num result;            // small/large: the value; boolean: magnitude 1 or 0; failure: the code
};

class LargeIntPrimsTest : public ::testing::Test {
protected:
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initPrimitiveTable();
        registerLargeIntegerPrimitives();
        currentStack = stack;
    }
    void TearDown() override { currentStack = nullptr; }

    // A LargeInteger object of the value's sign holding its normalised magnitude.
    oop large(Num n) {
        uint8_t bytes[8];
        uint32_t length = 0;
        for (uint32_t i = 0; i < 8; i++) {
            bytes[i] = static_cast<uint8_t>(n.magnitude >> (8 * i));
            if (bytes[i]) length = i + 1;
        }
        oop cls = sysOop(n.negative ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX);
        ObjectHeader* h = allocObject(cls, length, flagsImmutable, 0);
        EXPECT_NE(h, nullptr);
        std::memcpy(objBody(h), bytes, length);
        return oopOf(h);
    }
    oop small(Num n) {
        int64_t v = n.negative ? -static_cast<int64_t>(n.magnitude) : static_cast<int64_t>(n.magnitude);
        return makeSmallInteger(static_cast<int32_t>(v));
    }
    oop argumentOf(Arg kind, Num n) {
        switch (kind) {
        case Arg::small: return small(n);
        case Arg::large: return large(n);
        case Arg::character: return makeCharacter(65);
        case Arg::nilObject: return nilOop();
        }
        return 0;
    }
    // Calls primitive number as the glue would, with the receiver in the Stack header.
    uint32_t call(uint32_t number, oop receiver, oop argument) {
        const PrimitiveEntry* e = primTableLookup(number);
        EXPECT_EQ(e->argCount, 1u) << number;
        stack->receiver = receiver;
        stack->sp = addressOf(&page[60]);
        stack->primErr = 0;
        return reinterpret_cast<Fn1>(const_cast<void*>(e->function))(receiver, argument);
    }
    // Checks a LargeInteger answer: class by sign, immutable, shortest magnitude, the value.
    void expectLarge(oop x, Num n) {
        ASSERT_TRUE(isObjectRef(x));
        ObjectHeader* h = hdr(x);
        EXPECT_EQ(h->cls, sysOop(n.negative ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX));
        EXPECT_NE(h->flags & isImmutableBit, 0u);
        uint32_t length = objDataSize(h);
        ASSERT_GE(length, 1u);
        ASSERT_LE(length, 8u);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(h));
        EXPECT_NE(bytes[length - 1], 0) << "normalised";
        uint64_t m = 0;
        for (uint32_t i = 0; i < length; i++) m |= uint64_t{bytes[i]} << (8 * i);
        EXPECT_EQ(m, n.magnitude);
    }
};

const Case cases[] = {
    // Results that fit are SmallIntegers; equal magnitudes cancel to 0.
    {22, pos(p2(29)), Arg::small, pos(1), Want::small, pos(536870911)},
    {21, neg(p2(29) + 1), Arg::small, pos(1), Want::small, neg(p2(29))},
    {22, pos(p2(40)), Arg::large, pos(p2(40)), Want::small, pos(0)},
    {21, pos(p2(40)), Arg::large, pos(p2(40)), Want::large, pos(p2(41))},
    {21, pos(p2(40)), Arg::large, neg(p2(41)), Want::large, neg(p2(40))},
    {22, neg(p2(40)), Arg::small, pos(5), Want::large, neg(p2(40) + 5)},
    // Multiplication, division and its sign rules.
    {29, pos(p2(32)), Arg::small, pos(0), Want::small, pos(0)},
    {29, pos(0xFFFFFFFFull), Arg::large, pos(0xFFFFFFFFull), Want::large, pos(0xFFFFFFFE00000001ull)},
    {29, neg(p2(32)), Arg::small, neg(3), Want::large, pos(3 * p2(32))},
    {30, pos(p2(40)), Arg::small, pos(256), Want::large, pos(p2(32))},
    {30, pos(p2(40)), Arg::small, pos(3), Want::failure, pos(0)},
    {30, pos(p2(40)), Arg::small, pos(0), Want::failure, pos(0)},
    {31, neg(p2(40)), Arg::small, pos(3), Want::failure, pos(0)},
    {31, pos(p2(40) + 7), Arg::small, pos(10), Want::small, pos((p2(40) + 7) % 10)},
    {32, neg(p2(40)), Arg::small, pos(3), Want::failure, pos(0)},
    {32, neg(p2(40)), Arg::large, neg(p2(35)), Want::small, pos(32)},
    {33, neg(p2(40)), Arg::small, pos(3), Want::large, neg(366503875925ull)},
    // Two's-complement bit operations.
    {34, neg(p2(32)), Arg::small, pos(255), Want::small, pos(0)},
    {35, neg(p2(32)), Arg::small, pos(1), Want::large, neg(4294967295ull)},
    {36, pos(p2(32)), Arg::small, neg(1), Want::large, neg(4294967297ull)},
    // Shifts: 0 answers the receiver; right shifts of negatives and non-SmallInteger counts fail.
    {37, pos(p2(40)), Arg::small, pos(0), Want::receiver, pos(0)},
    {37, pos(p2(40)), Arg::small, neg(41), Want::small, pos(0)},
    {37, pos(p2(40)), Arg::small, pos(8), Want::large, pos(p2(48))},
    {37, neg(p2(40)), Arg::small, neg(1), Want::failure, pos(0)},
    {37, pos(p2(40)), Arg::character, pos(0), Want::failure, pos(0)},
    {37, pos(p2(40)), Arg::large, pos(p2(32)), Want::failure, pos(0)},
    // Comparisons across signs and argument kinds.
    {23, neg(p2(40)), Arg::small, pos(5), Want::boolean, pos(1)},
    {24, neg(p2(40)), Arg::large, neg(p2(41)), Want::boolean, pos(1)},
    {25, pos(p2(40)), Arg::large, pos(p2(40)), Want::boolean, pos(1)},
    {26, pos(p2(40)), Arg::small, neg(7), Want::boolean, pos(1)},
    {27, pos(p2(40)), Arg::large, pos(p2(40)), Want::boolean, pos(1)},
    {27, pos(p2(40)), Arg::large, neg(p2(40)), Want::boolean, pos(0)},
    {28, pos(p2(40)), Arg::small, pos(0), Want::boolean, pos(1)},
    // Rule A: Characters and other objects fail with code 3.
    {21, pos(p2(40)), Arg::character, pos(0), Want::failure, pos(3)},
    {27, pos(p2(40)), Arg::nilObject, pos(0), Want::failure, pos(3)},
    {36, pos(p2(40)), Arg::character, pos(0), Want::failure, pos(3)},
    // Gcd: a SmallInteger, or an object of the receiver's own class only.
    {38, pos(p2(40)), Arg::small, pos(268435456), Want::small, pos(268435456)},
    {38, pos(p2(40)), Arg::large, pos(3 * p2(36)), Want::large, pos(p2(36))},
    {38, pos(p2(40)), Arg::large, neg(p2(36)), Want::failure, pos(0)},
    {38, pos(p2(40)), Arg::character, pos(0), Want::failure, pos(0)},
    {39, neg(p2(29)), Arg::small, pos(0), Want::failure, pos(0)},
    {39, pos(12), Arg::small, neg(18), Want::small, pos(6)},
    {39, pos(12), Arg::large, pos(p2(40)), Want::failure, pos(0)},
};

TEST_F(LargeIntPrimsTest, AnswersAndFailuresByCase) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "primitive " << c.prim << " receiver "
                                        << (c.receiver.negative ? "-" : "") << c.receiver.magnitude << " argument "
                                        << (c.argument.negative ? "-" : "") << c.argument.magnitude);
        oop receiver = c.prim == 39 ? small(c.receiver) : large(c.receiver);
        oop argument = argumentOf(c.argKind, c.argument);
        uint32_t got = call(c.prim, receiver, argument);
        bool failed = stack->sp != addressOf(&page[60]);
        EXPECT_EQ(failed, c.want == Want::failure);
        switch (c.want) {
        case Want::small: EXPECT_EQ(got, small(c.result)); break;
        case Want::large: expectLarge(got, c.result); break;
        case Want::boolean: EXPECT_EQ(got, c.result.magnitude ? trueOop() : falseOop()); break;
        case Want::receiver: EXPECT_EQ(got, receiver); break;
        case Want::failure:
            EXPECT_EQ(got, receiver);
            EXPECT_EQ(stack->primErr, failureCode(static_cast<uint32_t>(c.result.magnitude)));
            EXPECT_EQ(stack->numArgs, 1u);
            break;
        }
    }
}

// Every number 21-39 is entered for the glue with one argument, and nothing around them.
TEST_F(LargeIntPrimsTest, RegistrarEntersTwentyOneToThirtyNine) {
    for (uint32_t n = 21; n <= 39; n++) {
        const PrimitiveEntry* e = primTableLookup(n);
        EXPECT_NE(e->function, nullptr) << n;
        EXPECT_EQ(e->kind, primKindGlue) << n;
        EXPECT_EQ(e->argCount, 1u) << n;
    }
    EXPECT_EQ(primTableLookup(20)->function, nullptr);
    EXPECT_EQ(primTableLookup(40)->function, nullptr);
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
}

// A result above 2015 bytes gets an extended size in eden; its bytes are all there.
TEST_F(LargeIntPrimsTest, LongResultsAreBuiltWithTheirSizeWord) {
    oop r = large(pos(0x0123456789ABCDEFull));
    oop x = call(37, r, makeSmallInteger(8 * 3000));
    ASSERT_TRUE(isObjectRef(x));
    ObjectHeader* h = hdr(x);
    EXPECT_TRUE(isNewSpaceHeader(addressOf(h)));
    EXPECT_EQ(sizeField(h), sizeCodeExtended);
    ASSERT_EQ(objDataSize(h), 3008u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(h));
    for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(std::memcmp(bytes + 3000, objBody(hdr(r)), 8), 0);
    // Shifting it back normalises to the receiver's value in a fresh object.
    expectLarge(call(37, x, makeSmallInteger(-8 * 3000)), pos(0x0123456789ABCDEFull));
}

// Products are written over whatever eden held: the value and the padding of the last word come
// out right, whichever operand is the one-word one.
TEST_F(LargeIntPrimsTest, ProductsOverwriteAnUnclearedBody) {
    oop longOne = call(37, large(pos(1)), makeSmallInteger(8 * 300));   // 2^2400, 301 bytes
    struct Product {
        oop receiver, argument;
        uint32_t length;
        uint8_t top;
    } products[] = {
        {large(pos(p2(32))), makeSmallInteger(0x1FF), 6, 0x01},        // 5 bytes x 2 bytes
        {large(pos(p2(40))), makeSmallInteger(-3), 6, 0x03},
        {longOne, makeSmallInteger(255), 301, 0xFF},
        {longOne, makeSmallInteger(0x1234567), 304, 0x01},
        {large(pos(0xFFFFFFFFull)), longOne, 304, 0xFF},               // the long one as argument
    };
    for (const Product& p : products) {
        std::memset(reinterpret_cast<void*>(edenPtr), 0xA5, 2048);
        oop x = call(29, p.receiver, p.argument);
        ASSERT_TRUE(isObjectRef(x));
        ObjectHeader* h = hdr(x);
        ASSERT_EQ(objDataSize(h), p.length);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(h));
        EXPECT_EQ(bytes[p.length - 1], p.top) << p.length;
        for (uint32_t i = p.length; i % 4 != 0; i++) EXPECT_EQ(bytes[i], 0) << p.length << " padding " << i;
        for (uint32_t i = 0; i < p.length; i++) ASSERT_NE(bytes[i], 0xA5) << p.length << " byte " << i;
    }
}

// Without room a computed LargeInteger fails with code 0; SmallInteger answers need none.
TEST_F(LargeIntPrimsTest, NoRoomFailsOnlyWhenAnObjectIsNeeded) {
    oop a = large(pos(p2(40)));
    oop b = large(pos(p2(40)));
    oop bytes = sysOop(byteArrayClassOopX);
    while (allocObject(bytes, 256, flagsBytes, 0)) {}
    while (allocObject(bytes, 4, flagsBytes, 0)) {}
    EXPECT_EQ(call(21, a, b), a);
    EXPECT_EQ(stack->primErr, failureCode(0));
    EXPECT_EQ(call(22, a, b), makeSmallInteger(0));
    EXPECT_EQ(call(37, a, makeSmallInteger(-20)), makeSmallInteger(1 << 20));
    EXPECT_EQ(call(27, a, b), trueOop());
}

int serviceCalls;
// Stands in for the interrupt service: counts and settles the totals.
void countingService() {
    serviceCalls++;
    totalInterruptServices.store(totalInterruptRequests.load());
}

// With an interrupt pending, built results go through the poll; comparisons answer directly.
TEST_F(LargeIntPrimsTest, PendingInterruptsAreServicedAfterBuiltResults) {
    primitiveLinks.serviceInterrupts = countingService;
    serviceCalls = 0;
    oop a = large(pos(p2(40)));
    totalInterruptRequests.fetch_add(1);
    stack->sp = addressOf(&page[60]);
    EXPECT_EQ(call(27, a, a), trueOop());
    EXPECT_EQ(serviceCalls, 0);
    // With no receiver word the protocol takes the value as the top of the current frame.
    stack->sp = addressOf(&page[60]);
    stack->receiver = 0;
    uint32_t got = primLargeIntSubtract(a, a);
    EXPECT_EQ(got, makeSmallInteger(0));
    EXPECT_EQ(serviceCalls, 1);
    EXPECT_EQ(page[61], makeSmallInteger(0));
    stack->receiver = 0;
    got = primLargeIntAdd(a, makeSmallInteger(1));
    EXPECT_EQ(serviceCalls, 1) << "nothing pending any more";
    expectLarge(got, pos(p2(40) + 1));
}

}  // namespace
