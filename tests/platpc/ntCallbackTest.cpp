// Callback blocks: thunk layout, pop counts, the live-block record and its verifier.
#include <gtest/gtest.h>

#include <cstring>

#include "platpc/ntCallback.h"

namespace {

// A block for the given codes (sizes 4, 12 for structs, 8 for 8-byte codes), or 0.
uint32_t makeFor(uint32_t flags, std::initializer_list<int> codes) {
    oop c[8], s[8];
    uint32_t n = 0;
    for (int code : codes) {
        c[n] = makeSmallInteger(code);
        s[n] = makeSmallInteger(code == 17 ? 12 : (code == 9 || code == 24) ? 8 : 4);
        n++;
    }
    return makeCallback(flags, n, 6, 0, s, c);
}

}  // namespace

// A stdcall block of (cInt, 12-byte cStruct, cDouble) pops 24 bytes; a cdecl one returns plainly;
// both call the entry with their own address, and the record knows them until they are freed.
TEST(Callback, ThunksPopTheirArgumentsAndAreRecorded) {
    uint32_t std = makeFor(callbackFlagCalleePops, {6, 17, 9});
    uint32_t c = makeFor(0, {6, 6});
    ASSERT_NE(std, 0u);
    ASSERT_NE(c, 0u);
    const CallbackBlock* b = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(std));
    uint32_t self, entry;
    std::memcpy(&self, b->thunk + 4, 4);
    std::memcpy(&entry, b->thunk + 12, 4);
    EXPECT_EQ(self, std);
    EXPECT_EQ(entry, addressOf(reinterpret_cast<const void*>(callbackThunkEntry)));
    EXPECT_EQ(b->thunk[21], 0xC2);
    EXPECT_EQ(b->thunk[22] | (b->thunk[23] << 8), 24);
    EXPECT_EQ(b->argumentBytes, 24u);
    EXPECT_EQ(reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(c))->thunk[21], 0xC3);
    EXPECT_EQ(verifyCallbacks(), nullptr);
    EXPECT_TRUE(isLiveCallback(std));
    EXPECT_EQ(freeCallback(std, 0), 1);
    EXPECT_FALSE(isLiveCallback(std));
    EXPECT_EQ(freeCallback(std, 0), 0);
    EXPECT_EQ(freeCallback(c + 4, 0), 0);
    EXPECT_EQ(freeCallback(c, callbackFlag16Bit), 0);
    EXPECT_EQ(freeCallback(c, 0), 1);
    EXPECT_EQ(verifyCallbacks(), nullptr);
}

// Codes a callback cannot take are refused, as is a 16-bit callback without the thunk library.
TEST(Callback, RefusedSignatures) {
    for (int code : {14, 18, 23, 31, 40}) EXPECT_EQ(makeFor(0, {6, code}), 0u) << code;
    EXPECT_EQ(makeFor(callbackFlag16Bit, {6}), 0u);
}
