// Engine services after loading: registry slots, failure codes, registered Array, exit primitives.
#include <gtest/gtest.h>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exStartup.h"
#include "mmLoad/mmLoadKit.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmRegistry.h"
#include "tran/tPrimTable.h"

namespace {

// Loads the kernel image in this process, as the start-up does before the engine services.
void loadKernel() {
    const std::vector<uint8_t>& image = kernelImage();
    loadPolicyName = nullptr;
    clearImageHeader();
    startImageReading(imageHandleResource, image.data(), static_cast<uint32_t>(image.size()));
    ASSERT_EQ(readImageHeader(1), 1);
    loadImage();
    initPrimitiveTable();
    registerMemoryPrimitives();
}

// An Array of n SmallIntegers 100 .. 100 + n - 1.
oop arrayOf(uint32_t n) {
    ObjectHeader* a = instantiateClassWithSize(sysOop(arrayClassOopX), static_cast<int32_t>(n));
    EXPECT_NE(a, nullptr);
    for (uint32_t i = 0; i < n; i++) objBody(a)[i] = makeSmallInteger(static_cast<int32_t>(100 + i));
    return oopOf(a);
}

// The Semaphore slots follow the hold slots; an image's failure-code Array of fewer than 26
// elements (or none) is replaced by -1 .. -36, a longer one is kept.
struct CodesCase {
    int elements;   // -1: nil
    int kept;       // an int, so that the printed parameter has no padding bytes
};
class FailureCodes : public testing::TestWithParam<CodesCase> {};

TEST_P(FailureCodes, RegistrySlotsAndFailureCodes) {
    {
        const CodesCase& c = GetParam();
        loadKernel();
        oop codes = c.elements < 0 ? nilOop() : arrayOf(static_cast<uint32_t>(c.elements));
        sysOopAtPut(codes, primErrorCodesOopX);
        initExt();
        EXPECT_EQ(timerSemaphoreSlot, 42);
        EXPECT_EQ(inputSemaphoreSlot, 43);
        oop now = sysOop(primErrorCodesOopX);
        if (c.kept) {
            EXPECT_EQ(now, codes);
            return;
        }
        ASSERT_NE(now, codes);
        EXPECT_EQ(hdr(now)->cls, sysOop(arrayClassOopX));
        ASSERT_EQ(objDataSize(hdr(now)), 4 * defaultFailureCodeCount);
        for (uint32_t k = 0; k < defaultFailureCodeCount; k++)
            EXPECT_EQ(objBody(hdr(now))[k], makeSmallInteger(-static_cast<int32_t>(k + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(EngineServices, FailureCodes,
                         testing::Values(CodesCase{-1, 0}, CodesCase{20, 0}, CodesCase{26, 1},
                                         CodesCase{30, 1}),
                         [](const testing::TestParamInfo<CodesCase>& i) {
                             return i.param.elements < 0 ? std::string("None")
                                                         : "Elements" + std::to_string(i.param.elements);
                         });

// Primitive 489 takes exactly an Array and keeps one slot; the C side reads and counts it down.
TEST(EngineServices, RegisteredArray) {
    loadKernel();
    initExt();
    EXPECT_EQ(registeredArrayAt(1), nilOop());
    oop bytes = oopOf(instantiateClassWithSize(sysOop(byteArrayClassOopX), 4));
    EXPECT_EQ(primRegisterArray(nilOop(), bytes).failCode, 3);
    EXPECT_EQ(primRegisterArray(nilOop(), makeSmallInteger(3)).failCode, 3);
    EXPECT_EQ(registeredArraySlot, -1);
    EXPECT_EQ(primRegisterArray(nilOop(), arrayOf(3)).value, nilOop());
    int32_t slot = registeredArraySlot;
    oop second = arrayOf(4);
    objBody(hdr(second))[1] = makeSmallInteger(2);
    EXPECT_EQ(primRegisterArray(trueOop(), second).value, trueOop());
    EXPECT_EQ(registeredArraySlot, slot);
    EXPECT_EQ(registeredArrayAt(4), makeSmallInteger(103));
    EXPECT_EQ(registeredArrayAt(5), nilOop());
    EXPECT_EQ(registeredArrayAt(0), nilOop());
    EXPECT_EQ(registeredArrayCountDown(1), 1);
    EXPECT_EQ(registeredArrayAt(1), makeSmallInteger(100));
    EXPECT_EQ(registeredArrayCountDown(1), 0);
    EXPECT_EQ(registeredArrayAt(1), nilOop());
    EXPECT_EQ(registeredArrayCountDown(4), 0);
}

// The exit primitives are registered with their argument counts; 117 refuses a non-integer;
// 118's test knows headers from addresses inside objects.
TEST(EngineServices, ExitPrimitives) {
    loadKernel();
    initExt();
    struct Entry { uint32_t number, argCount; };
    for (const Entry& e : {Entry{113, 0}, Entry{114, 0}, Entry{117, 1}, Entry{118, 1}, Entry{489, 1},
                           Entry{307, 0}, Entry{407, 0}, Entry{70, 0}, Entry{323, 1}}) {
        const PrimitiveEntry* p = primTableLookup(e.number);
        EXPECT_NE(p->function, nullptr) << e.number;
        EXPECT_EQ(p->argCount, e.argCount) << e.number;
    }
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
    EXPECT_EQ(primQuitWithStatus(nilOop(), nilOop()).failCode, 3);
    EXPECT_TRUE(isValidOopForDebugging(makeSmallInteger(5)));
    EXPECT_TRUE(isValidOopForDebugging(sysOopRegistry));
    EXPECT_FALSE(isValidOopForDebugging(sysOopRegistry + 4));
    EXPECT_FALSE(isValidOopForDebugging(0x10));
    PrimResult sizes = primDefaultSpaceSizes(nilOop());
    ASSERT_EQ(sizes.failCode, primSucceeded);
    EXPECT_EQ(objBody(hdr(sizes.value))[4], makeSmallInteger(655360));
}

}  // namespace
