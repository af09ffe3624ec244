// Engine services after loading: registry slots, failure codes, registered Array, exit primitives.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exReportBound.h"
#include "ext/exStartup.h"
#include "ext/exThapi.h"
#include "mmLoad/mmLoadKit.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmRegistry.h"
#include "prim/prSmallInt.h"
#include "stack/stContext.h"
#include "stack/stSend.h"
#include "tran/tPrimTable.h"
#include "tran/tTranPrims.h"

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

// The exit primitives are registered with their argument counts; 117 and 119 refuse a
// non-integer; 118's test knows headers from addresses inside objects.
TEST(EngineServices, ExitPrimitives) {
    loadKernel();
    initExt();
    struct Entry { uint32_t number, argCount; };
    for (const Entry& e : {Entry{113, 0}, Entry{114, 0}, Entry{117, 1}, Entry{118, 1}, Entry{119, 1}, Entry{489, 1},
                           Entry{307, 0}, Entry{407, 0}, Entry{70, 0}, Entry{323, 1}}) {
        const PrimitiveEntry* p = primTableLookup(e.number);
        EXPECT_NE(p->function, nullptr) << e.number;
        EXPECT_EQ(p->argCount, e.argCount) << e.number;
    }
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
    EXPECT_EQ(primQuitWithStatus(nilOop(), nilOop()).failCode, 3);
    // 119 holds the first report's status, which the quits then end with, and starts the
    // cleanup's bound afresh on every call.
    EXPECT_EQ(quitStatus(0), 0u);
    EXPECT_EQ(primHoldReportStatus(nilOop(), nilOop()).failCode, 3);
    EXPECT_EQ(reportStatusHeld, 0);
    uint64_t before = GetTickCount64();
    EXPECT_EQ(primHoldReportStatus(trueOop(), makeSmallInteger(253)).value, trueOop());
    uint64_t firstDeadline = reportDeadlineTick.load();
    EXPECT_GE(firstDeadline, before + reportCleanupBoundMs);
    while (GetTickCount64() + reportCleanupBoundMs <= firstDeadline) Sleep(1);
    EXPECT_EQ(primHoldReportStatus(nilOop(), makeSmallInteger(7)).failCode, primSucceeded);
    EXPECT_GT(reportDeadlineTick.load(), firstDeadline);
    EXPECT_EQ(quitStatus(0), 253u);
    EXPECT_EQ(quitStatus(5), 253u);
    checkReportBound();   // the deadline lies ahead: the run goes on
    releaseReportHold();
    EXPECT_EQ(quitStatus(5), 5u);
    EXPECT_TRUE(isValidOopForDebugging(makeSmallInteger(5)));
    EXPECT_TRUE(isValidOopForDebugging(sysOopRegistry));
    EXPECT_FALSE(isValidOopForDebugging(sysOopRegistry + 4));
    EXPECT_FALSE(isValidOopForDebugging(0x10));
    PrimResult sizes = primDefaultSpaceSizes(nilOop());
    ASSERT_EQ(sizes.failCode, primSucceeded);
    EXPECT_EQ(objBody(hdr(sizes.value))[4], makeSmallInteger(655360));
}

// Every registrar of a start-up together enters exactly the engine's primitive numbers below
// 10000 (the user primitives start there): none missing, none extra.
TEST(EngineServices, RegisteredPrimitivesAreTheEngineList) {
    struct Range { uint32_t first, last; };
    static const Range engineList[] = {
        {1, 18}, {21, 54}, {60, 67}, {70, 75}, {77, 78}, {85, 89}, {105, 105}, {108, 119}, {138, 138},
        {140, 142}, {160, 162}, {172, 177}, {184, 185}, {197, 198}, {209, 211}, {223, 223}, {255, 255},
        {300, 313}, {322, 345}, {351, 352}, {370, 370}, {380, 390}, {392, 413}, {417, 426}, {432, 432},
        {440, 440}, {450, 450}, {460, 460}, {465, 468}, {470, 471}, {480, 491}, {500, 504}, {510, 513},
        {515, 515}, {522, 528}, {530, 532}, {534, 537}, {540, 556}, {558, 585}, {587, 593}, {600, 606},
        {609, 609}, {611, 612}, {630, 634}, {640, 640}, {642, 643}, {645, 645}, {647, 651}, {660, 662},
        {664, 680}, {685, 685}, {690, 692}, {696, 699}, {705, 705}, {707, 708}, {744, 744}, {770, 771},
        {776, 776}, {800, 804}, {806, 809}, {900, 901}, {904, 908}, {910, 916}, {933, 937}, {940, 944},
        {946, 957}, {959, 960}, {962, 963}, {971, 972}, {975, 977}, {980, 980}, {985, 996}, {998, 998},
        {1001, 1005}, {1007, 1007}, {1040, 1042}, {1044, 1046}, {1050, 1056}, {1060, 1064}, {1100, 1105},
        {1110, 1111}, {1120, 1120}, {1200, 1201}, {1203, 1214}, {1216, 1218}, {1220, 1221},
        {1223, 1223}, {1225, 1234}, {1600, 1609}, {1620, 1622}, {1690, 1690}
    };
    loadKernel();
    registerContextPrimitives();
    registerSendPrimitives();
    initCorePrimitives();
    initExt();
    registerTranslatorPrimitives();
    std::vector<uint32_t> expected, registered;
    for (const Range& r : engineList)
        for (uint32_t n = r.first; n <= r.last; n++) expected.push_back(n);
    for (uint32_t n = 0; n < 10000; n++) {
        const PrimitiveEntry* e = primTableLookup(n);
        if (e->function != nullptr || e->kind != defaultPrimitiveEntry.kind) registered.push_back(n);
    }
    EXPECT_EQ(expected.size(), 494u);
    std::vector<uint32_t> missing, extra;
    std::set_difference(expected.begin(), expected.end(), registered.begin(), registered.end(), std::back_inserter(missing));
    std::set_difference(registered.begin(), registered.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "first missing: " << (missing.empty() ? 0 : missing[0]) << " of " << missing.size();
    EXPECT_TRUE(extra.empty()) << "first extra: " << (extra.empty() ? 0 : extra[0]) << " of " << extra.size();
    EXPECT_EQ(primTableLookup(370)->argCount, 0);
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
    EXPECT_EQ(verifyThapi(), nullptr);
}

// The threaded calls' state prints its tables and both lists to the trace stream.
TEST(EngineServices, ThreadStatePrints) {
    loadKernel();
    initExt();
    EXPECT_EQ(verifyThapi(), nullptr);
    testing::internal::CaptureStderr();
    printThapiState();
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("NBAPITableIndex: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nUnattached tinfos list:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nActive threads list:\n"), std::string::npos) << text;
}

}  // namespace
