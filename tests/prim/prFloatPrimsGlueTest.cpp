// LargeInteger, Float and Double primitives entered end to end from primitive method heads through the real glue.
#include <gtest/gtest.h>

#include <cstring>

// The glue test harness; prSmallIntGlueTest.cpp builds its definitions into this executable.
#include "glue/glueHarness.h"
#include "mman/mmAlloc.h"
#include "mman/mmStartup.h"
#include "prim/prFloatPrims.h"
#include "prim/prLargeIntPrims.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"

using namespace gluetest;

namespace {

class NumericPrimsGlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        setUpWorld();
        ASSERT_TRUE(startTestMemory());   // after the harness, whose registry stand-in it replaces
        initPrimitiveTable();
        registerLargeIntegerPrimitives();
        registerFloatPrimitives();
        IEEEFloatingPointPrimitives = 0;
    }
    void TearDown() override { IEEEFloatingPointPrimitives = 0; }

    // Sends primitive `number` to receiver (and argument) through a method head and the glue; answers
    // what the sender got back (ebx), with `where` telling the path: 1 returned, 2 failure code.
    uint32_t send(uint32_t number, oop receiver, oop argument) {
        const PrimitiveEntry* entry = primTableLookup(number);
        uint32_t n = entry->argCount;
        PrimMethod pm = buildPrimMethod(n, 1, Form::byCount, entry->function);
        Emitter& e = world.code;
        uint32_t sender = e.here();
        e.movRI(ebx, receiver);
        if (n == 1) e.movRI(esi, argument);
        e.call(pm.entry);
        landing(1);
        EXPECT_EQ(enter(&resumeTranslatedPop3, {sender, 0, 0, 0}), 1u);
        return captured.ebx;
    }
    oop large(uint64_t magnitude, bool negative) {
        uint32_t length = 0;
        for (uint32_t i = 0; i < 8; i++)
            if (magnitude >> (8 * i)) length = i + 1;
        oop cls = sysOop(negative ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX);
        ObjectHeader* h = allocObject(cls, length, flagsImmutable, 0);
        std::memcpy(objBody(h), &magnitude, length);
        return oopOf(h);
    }
    oop dbl(double v) {
        ObjectHeader* h = allocObject(sysOop(doubleClassOopX), 8, flagsImmutable, 0);
        std::memcpy(objBody(h), &v, 8);
        return oopOf(h);
    }
};

// A built LargeInteger comes back to the sender; a Character argument reaches the failure code.
TEST_F(NumericPrimsGlueTest, LargeIntegerSumsAndRuleAFailures) {
    oop a = large(uint64_t{1} << 40, false);
    oop sum = send(21, a, a);
    EXPECT_EQ(where, 1u);
    ASSERT_TRUE(isObjectRef(sum));
    EXPECT_EQ(hdr(sum)->cls, sysOop(largePositiveIntegerClassOopX));
    uint64_t m = 0;
    std::memcpy(&m, objBody(hdr(sum)), objDataSize(hdr(sum)));
    EXPECT_EQ(m, uint64_t{1} << 41);
    EXPECT_EQ(send(22, a, a), makeSmallInteger(0));
    EXPECT_EQ(where, 1u);

    EXPECT_EQ(send(21, a, makeCharacter(65)), a);
    EXPECT_EQ(where, 2u);
    EXPECT_EQ(captured.edx, failureCode(3));
    EXPECT_EQ(send(39, makeSmallInteger(12), makeSmallInteger(-18)), makeSmallInteger(6));
    EXPECT_EQ(where, 1u);
}

// Double answers, Booleans and the IEEE flag's failure, with and without an argument.
TEST_F(NumericPrimsGlueTest, DoubleAnswersAndIeeeFailures) {
    oop big = dbl(1e308);
    oop product = send(569, big, makeSmallInteger(2));
    EXPECT_EQ(where, 2u) << "an infinity fails while the flag is clear";
    EXPECT_EQ(product, big);
    EXPECT_EQ(captured.edx, failureCode(0));
    IEEEFloatingPointPrimitives = 1;
    product = send(569, big, makeSmallInteger(2));
    ASSERT_EQ(where, 1u);
    double d;
    std::memcpy(&d, objBody(hdr(product)), 8);
    EXPECT_TRUE(d > 1e308);
    EXPECT_EQ(send(567, big, big), trueOop());
    EXPECT_EQ(where, 1u);
    EXPECT_EQ(send(571, dbl(-3.75), 0), makeSmallInteger(-3));
    EXPECT_EQ(where, 1u);
    oop huge = dbl(1e10);
    EXPECT_EQ(send(571, huge, 0), huge);
    EXPECT_EQ(where, 2u);
    EXPECT_EQ(currentStack->numArgs, 0u);
}

}  // namespace
