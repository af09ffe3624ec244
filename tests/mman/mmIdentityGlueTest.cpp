// Identity primitives run end to end: table entries of 0 and 2 arguments called through the real glue.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "glue/glueHarness.cpp"   // the glue test harness, shared with the glue tests
#include "mman/mmAlloc.h"
#include "mman/mmIdentity.h"
#include "mman/mmStartup.h"
#include "tran/tPrimTable.h"

using namespace gluetest;

namespace {

constexpr uint32_t junk = 0x0E510E50;

class IdentityGlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initPrimitiveTable();
        registerObjectPrimitives();
        fresh();
    }
    // A fresh harness world on the test memory's registry.
    void fresh() {
        setUpWorld();
        refreshSysOopCache();   // the harness points the registry at a stand-in
    }
    // Sends primitive number with receiver and up to two arguments; answers the landing reached.
    uint32_t send(uint32_t number, oop receiver, oop a1 = junk, oop a2 = junk) {
        const PrimitiveEntry* p = primTableLookup(number);
        PrimMethod pm = buildPrimMethod(p->argCount, 0, Form::byCount, p->function);
        Emitter& e = world.code;
        uint32_t sender = e.here();
        e.movRI(ebx, receiver);
        e.movRI(esi, a1);
        e.movRI(edi, a2);
        e.call(pm.entry);
        landing(1);
        EXPECT_EQ(enter(&resumeTranslatedPop3, {sender, 0, 0, 0}), 1u);
        return where;
    }
};

TEST_F(IdentityGlueTest, HashAndImmutabilityAnswerOrFailThroughTheGlue) {
    ObjectHeader* h = instantiateClassWithSize(sysOop(arrayClassOopX), 2);
    ASSERT_NE(h, nullptr);
    oop a = oopOf(h);
    lastIdentityHash = 6259;
    EXPECT_EQ(send(75, a), 1u);
    EXPECT_EQ(captured.ebx, makeSmallInteger(10125));

    fresh();
    EXPECT_EQ(send(75, makeSmallInteger(8)), 2u);
    EXPECT_EQ(captured.edx, failureCode(5));
    EXPECT_EQ(captured.ebx, makeSmallInteger(8));

    fresh();
    EXPECT_EQ(send(177, nilOop(), a, trueOop()), 1u);
    EXPECT_EQ(captured.ebx, falseOop());
    EXPECT_TRUE(h->flags & isImmutableBit);

    fresh();
    EXPECT_EQ(send(177, nilOop(), a, makeSmallInteger(1)), 2u);
    EXPECT_EQ(captured.edx, failureCode(3));
    EXPECT_EQ(captured.esi, a);
    EXPECT_EQ(captured.edi, makeSmallInteger(1));
    EXPECT_EQ(currentStack->numArgs, 2u);

    fresh();
    EXPECT_EQ(send(210, nilOop(), a, a), 1u);
    EXPECT_EQ(captured.ebx, trueOop());
}

}  // namespace
