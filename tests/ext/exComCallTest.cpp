// COM thunk tables in process: the thunks' pop counts, the table walker, retired thunks and refused descriptions.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exComCall.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntComThunk.h"

namespace {

class ComTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
    }
    void TearDown() override { EXPECT_EQ(verifyComTables(), nullptr); }

    static oop array(std::vector<oop> elements) {
        ObjectHeader* a = instantiateClassWithSize(sysOop(arrayClassOopX), static_cast<int32_t>(elements.size()));
        for (size_t i = 0; i < elements.size(); i++) objBody(a)[i] = elements[i];
        return oopOf(a);
    }
    static oop bytes(std::vector<uint8_t> b) {
        ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), static_cast<uint32_t>(b.size()), flagsBytes, 0);
        std::memcpy(objBody(h), b.data(), b.size());
        return oopOf(h);
    }
    // One method description: selector index 1, the flags, n, the codes and descriptor words.
    static oop description(uint32_t flags, uint32_t n, std::vector<uint8_t> codes, std::vector<int32_t> words = {0}) {
        std::vector<oop> e = {makeSmallInteger(1), makeSmallInteger(static_cast<int32_t>(flags)),
                              makeSmallInteger(static_cast<int32_t>(n)), bytes(codes)};
        for (int32_t w : words) e.push_back(makeSmallInteger(w));
        return array(e);
    }
    // The table's address for the descriptions, or 0 when 487 refuses them.
    static uint32_t pack(std::vector<oop> descriptions) {
        PrimResult r = primComPackArguments(nilOop(), array(descriptions));
        if (r.failCode != primSucceeded) return 0;
        uint32_t address = 0;
        EXPECT_EQ(oopToCInteger(&address, r.value, 1, 4), 1);
        return address;
    }
    static const uint8_t* thunkAt(uint32_t table, uint32_t i) {
        return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(reinterpret_cast<const uint32_t*>(
            static_cast<uintptr_t>(table))[i]));
    }
    static uint16_t popCount(const uint8_t* thunk) {
        uint16_t n;
        std::memcpy(&n, thunk + comThunkPopCountAt, 2);
        return n;
    }
};

using CalcMethod = HRESULT(__stdcall*)(void* self, long a, double b);

// A callee-pops thunk for (interface pointer, cLong, cDouble) ends in ret 16; a caller-pops one in
// ret 0; a struct result through the hidden pointer adds its word. Called off the engine thread
// the thunk answers E_FAIL and leaves the caller's stack as it was; once freed it still answers E_FAIL.
TEST_F(ComTableTest, ThunksPopTheirArgumentsAndFailCleanly) {
    uint32_t table = pack({description(comThunkFlagCalleePops, 3, {4, 5, 4, 9}),
                           description(comThunkFlagCallerPops, 3, {4, 5, 4, 9}),
                           description(comThunkFlagCalleePops, 1, {17, 5}, {0, 0, 12})});
    ASSERT_NE(table, 0u);
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(table))[-1], 3u);
    EXPECT_EQ(thunkAt(table, 0)[13], 0xC2);
    EXPECT_EQ(popCount(thunkAt(table, 0)), 16);
    EXPECT_EQ(popCount(thunkAt(table, 1)), 0);
    EXPECT_EQ(popCount(thunkAt(table, 2)), 8);
    uint32_t object[2] = {table, 1};
    CalcMethod m = reinterpret_cast<CalcMethod>(reinterpret_cast<const void*>(thunkAt(table, 0)));
    EXPECT_EQ(static_cast<uint32_t>(m(object, 3, 1.5)), comEFail);
    EXPECT_EQ(static_cast<uint32_t>(m(object, 4, 2.5)), comEFail);
    ASSERT_EQ(primComFreeArguments(nilOop(), unsigned64ToOop(table, 0)).failCode, primSucceeded);
    EXPECT_EQ(static_cast<uint32_t>(m(object, 3, 1.5)), comEFail);
    EXPECT_EQ(primComFreeArguments(nilOop(), unsigned64ToOop(table, 0)).failCode, 3);
}

// The walker finds a damaged thunk.
TEST_F(ComTableTest, WalkerFindsADamagedThunk) {
    uint32_t table = pack({description(comThunkFlagCalleePops, 1, {5, 5})});
    ASSERT_NE(table, 0u);
    uint8_t* thunk = const_cast<uint8_t*>(thunkAt(table, 0));
    uint8_t saved = thunk[7];
    thunk[7] = 0x90;
    EXPECT_NE(verifyComTables(), nullptr);
    thunk[7] = saved;
}

// Refused: codes 14, 16 and 23 anywhere, a code the thunk cannot size, too few codes or
// descriptor words, no interface pointer, refused conventions, and an empty list.
TEST_F(ComTableTest, RefusedDescriptions) {
    struct Case {
        const char* what;
        oop description;
    } cases[] = {
        {"unsized pointer result", description(comThunkFlagCalleePops, 1, {14, 5})},
        {"cPointer argument", description(comThunkFlagCalleePops, 1, {5, 16})},
        {"unsized pointer 2", description(comThunkFlagCalleePops, 1, {5, 23})},
        {"void argument", description(comThunkFlagCalleePops, 2, {5, 5, 18})},
        {"codes shorter than n + 1", description(comThunkFlagCalleePops, 2, {5, 5})},
        {"missing descriptor words", description(comThunkFlagCalleePops, 2, {5, 5, 12}, {1})},
        {"no interface pointer", description(comThunkFlagCalleePops, 0, {5})},
        {"convention bit 0", description(comThunkFlagCalleePops | comThunkFlagRefused1, 1, {5, 5})},
        {"neither pop flag", description(0, 1, {5, 5})},
    };
    for (const Case& c : cases) EXPECT_EQ(pack({c.description}), 0u) << c.what;
    EXPECT_EQ(pack({}), 0u);
}

}  // namespace
