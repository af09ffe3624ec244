// Memory primitives as the glue calls them: table entries, answers, and failures recorded with their objects.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmObject.h"
#include "mman/mmPrimitives.h"
#include "mman/mmStartup.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

using Fn0 = uint32_t (*)(uint32_t);
using Fn1 = uint32_t (*)(uint32_t, uint32_t);

class MemoryPrimitivesTest : public ::testing::Test {
protected:
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initPrimitiveTable();
        registerAllocationPrimitives();
        registerOldSpacePrimitives();
        stack->sp = addressOf(&page[60]);
        currentStack = stack;
    }
    void TearDown() override { currentStack = nullptr; }

    // Calls primitive number as the glue would, with the receiver in the Stack header.
    uint32_t call(uint32_t number, oop receiver, oop arg = 0) {
        const PrimitiveEntry* e = primTableLookup(number);
        stack->receiver = receiver;
        if (e->argCount == 0) return reinterpret_cast<Fn0>(const_cast<void*>(e->function))(receiver);
        return reinterpret_cast<Fn1>(const_cast<void*>(e->function))(receiver, arg);
    }
};

TEST_F(MemoryPrimitivesTest, EntriesCarryTheArgumentCounts) {
    struct Case {
        uint32_t number, args;
    } cases[] = {{70, 0}, {71, 1}, {460, 1}, {532, 0}, {1040, 1}, {1041, 0}, {1044, 0}, {1045, 1},
                 {1046, 1}, {323, 1}, {328, 1}, {329, 1}, {409, 1}, {1042, 1}};
    for (const Case& c : cases) {
        const PrimitiveEntry* e = primTableLookup(c.number);
        EXPECT_NE(e->function, nullptr) << c.number;
        EXPECT_EQ(e->kind, primKindGlue) << c.number;
        EXPECT_EQ(e->argCount, c.args) << c.number;
    }
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
}

TEST_F(MemoryPrimitivesTest, AnswersAndFailures) {
    oop arrayClass = sysOop(arrayClassOopX);
    oop a = call(71, arrayClass, makeSmallInteger(3));
    ASSERT_TRUE(isObjectRef(a));
    EXPECT_EQ(hdr(a)->cls, arrayClass);
    EXPECT_EQ(objDataSize(hdr(a)), 12u);
    EXPECT_EQ(stack->sp, addressOf(&page[60]));   // nothing pushed on success

    // A bad size fails with code 3: the receiver is answered and the code recorded.
    EXPECT_EQ(call(71, arrayClass, nilOop()), arrayClass);
    EXPECT_EQ(stack->primErr, failureCode(3));
    EXPECT_EQ(stack->numArgs, 1u);
    EXPECT_EQ(stack->sp, addressOf(&page[59]));

    // A class that is not indexable fails 71 with code 5; 70 serves it.
    stack->sp = addressOf(&page[60]);
    oop plain = sysOop(pointClassOopX);
    EXPECT_EQ(call(71, plain, makeSmallInteger(1)), plain);
    EXPECT_EQ(stack->primErr, failureCode(5));
    EXPECT_TRUE(isObjectRef(call(70, plain)));
    EXPECT_EQ(call(1041, a), falseOop());
    EXPECT_EQ(call(323, nilOop(), makeSmallInteger(-4)), nilOop());
    EXPECT_EQ(stack->primErr, failureCode(3));
}

}  // namespace
