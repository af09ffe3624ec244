// SmallInteger primitives run end to end: emitted primitive method heads call them through the real glue.
#include <gtest/gtest.h>

#include "glue/glueHarness.cpp"   // the glue test harness, shared with the glue tests
#include "ext/exPrimUtil.h"
#include "mman/mmStartup.h"
#include "prim/prSmallInt.h"

using namespace gluetest;

namespace {

constexpr uint32_t ediJunk = 0x0ED10ED0;

// A send of one argument to the method at entry, landing 1 after it returns.
uint32_t buildSender(oop receiver, oop argument, uint32_t entry) {
    Emitter& e = world.code;
    uint32_t at = e.here();
    e.movRI(ebx, receiver);
    e.movRI(esi, argument);
    e.movRI(edi, ediJunk);
    e.movRI(edx, 0x0D0D0D0D);
    e.call(entry);
    landing(1);
    return at;
}

class SmallIntegerGlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        setUpWorld();
        refreshSysOopCache();   // the harness points the registry at a stand-in
    }
    // Sends receiver the one-argument primitive fn through the glue; answers the landing reached.
    uint32_t send(const void* fn, oop receiver, oop argument) {
        PrimMethod pm = buildPrimMethod(1, 1, Form::byCount, fn);
        uint32_t sender = buildSender(receiver, argument, pm.entry);
        EXPECT_EQ(enter(&resumeTranslatedPop3, {sender, 0, 0, 0}), 1u);
        EXPECT_EQ(currentStack->receiver, 0u);
        return where;
    }
};

const void* asFn(uint32_t (*f)(oop, oop)) { return reinterpret_cast<const void*>(f); }

TEST_F(SmallIntegerGlueTest, ResultsReturnToTheSenderAndFailuresEnterTheFailureCode) {
    struct Case {
        uint32_t (*fn)(oop, oop);
        int32_t receiver;
        oop argument;
        bool fails;
        oop answer;   // the answer, or the failure code in edx
    };
    const Case cases[] = {
        {primSmallIntegerAdd, 3, makeSmallInteger(4), false, makeSmallInteger(7)},
        {primSmallIntegerAdd, smallIntegerMax, makeSmallInteger(1), true, failureCode(0)},
        {primSmallIntegerMultiply, -16384, makeSmallInteger(32768), false, makeSmallInteger(smallIntegerMin)},
        {primSmallIntegerFloorDivide, -7, makeSmallInteger(2), false, makeSmallInteger(-4)},
        {primSmallIntegerModulo, 7, makeSmallInteger(0), true, failureCode(0)},
        {primSmallIntegerLessThan, -1, makeSmallInteger(0), false, trueOop()},
        {primSmallIntegerBitShift, 5, nilOop(), true, failureCode(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        setUpWorld();
        refreshSysOopCache();
        uint32_t landed = send(asFn(c.fn), makeSmallInteger(c.receiver), c.argument);
        if (c.fails) {
            EXPECT_EQ(landed, 2u) << "the method's failure code";
            EXPECT_EQ(captured.edx, c.answer);
            EXPECT_EQ(captured.ebx, makeSmallInteger(c.receiver));
            EXPECT_EQ(captured.esi, c.argument);
        } else {
            EXPECT_EQ(landed, 1u) << "straight back to the sender";
            EXPECT_EQ(captured.ebx, c.answer);
        }
    }
}

TEST_F(SmallIntegerGlueTest, AllocatingPrimitivesAnswerTheirNewObjects) {
    ASSERT_EQ(send(asFn(primSmallIntegerBitShift), makeSmallInteger(1), makeSmallInteger(29)), 1u);
    ASSERT_TRUE(isObjectRef(captured.ebx));
    EXPECT_EQ(hdr(captured.ebx)->cls, sysOop(largePositiveIntegerClassOopX));
    EXPECT_EQ(objBody(hdr(captured.ebx))[0], 0x20000000u);

    setUpWorld();
    refreshSysOopCache();
    ASSERT_EQ(send(asFn(primSmallIntegerMakePoint), makeSmallInteger(3), nilOop()), 1u);
    ASSERT_TRUE(isObjectRef(captured.ebx));
    EXPECT_EQ(hdr(captured.ebx)->cls, sysOop(pointClassOopX));
    EXPECT_EQ(objBody(hdr(captured.ebx))[0], makeSmallInteger(3));
    EXPECT_EQ(objBody(hdr(captured.ebx))[1], nilOop());
}

}  // namespace
