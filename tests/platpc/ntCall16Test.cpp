// 16-bit calls and callbacks in process: every path fails as without the thunk library, and with stand-in entry points the call block, its translation list and the callback thunk are laid out as the library expects.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "ext/exCCall.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntCall16.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCallback.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"

namespace {

// What the stand-in far call saw, and what it answers.
std::vector<uint8_t> seenBlock;
uint32_t seenLeftToRight = 0;
uint32_t farResult[2] = {0, 0};
uint32_t initCalls = 0, blockBytes = 0;

void WINAPI standInInitCall(void* block, uint32_t bytes) {
    initCalls++;
    blockBytes = bytes;
    std::memset(block, 0, bytes);
}
uint32_t WINAPI standInCallFar(uint32_t leftToRight, uint8_t* block, uint32_t* resultSlot) {
    seenLeftToRight = leftToRight;
    seenBlock.assign(block, block + blockBytes);
    resultSlot[0] = farResult[0];
    resultSlot[1] = farResult[1];
    return 0;
}
uint32_t WINAPI faultingCallFar(uint32_t, uint8_t*, uint32_t*) {
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(12));
}
uint32_t WINAPI standInXlate3216(uint32_t flat) { return 0x12340000u | (flat & 0xFFFF); }

uint8_t callbackArea[512];
uint8_t* WINAPI standInAllocCbThunk(uint32_t bytes, uint32_t* farEntry, uint32_t* farBlock) {
    if (bytes > sizeof callbackArea) return nullptr;
    std::memset(callbackArea, 0xEE, sizeof callbackArea);
    *farEntry = 0x00470010;
    *farBlock = 0x00570000;
    return callbackArea;
}

class Call16Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        oop bytesClass = makeTestClass(formatIndexable);
        sysOopAtPut(bytesClass, externalBytesClassOopX);
        ObjectHeader* roles = instantiateClassWithSize(sysOop(arrayClassOopX), 6);
        for (uint32_t i = 0; i < 6; i++) objBody(roles)[i] = makeTestClass(formatPointers | 2);
        ASSERT_EQ(registerExternalCallClasses(nilOop(), oopOf(roles)).failCode, primSucceeded);
        clearEntries();
        savedPlatform = osPlatformId;
    }
    void TearDown() override {
        clearEntries();
        osPlatformId = savedPlatform;
    }
    static void clearEntries() {
        for (FARPROC& e : thunkEntries) e = nullptr;
    }
    static void bindStandIns(const void* callFar = reinterpret_cast<const void*>(standInCallFar)) {
        thunkEntries[thunkInitCallX] = reinterpret_cast<FARPROC>(reinterpret_cast<const void*>(standInInitCall));
        thunkEntries[thunkCallFarX] = reinterpret_cast<FARPROC>(callFar);
        thunkEntries[thunkXlate3216X] = reinterpret_cast<FARPROC>(reinterpret_cast<const void*>(standInXlate3216));
        thunkEntries[thunkAllocCbThunkX] = reinterpret_cast<FARPROC>(reinterpret_cast<const void*>(standInAllocCbThunk));
    }
    // A 16-bit call through the call-out (flag bit 0, bit 2 for left to right), with a reversed argument area.
    static oop call16Out(uint32_t flags, std::vector<uint8_t> types, std::vector<oop> args, ErrorRecord* failure) {
        std::vector<uint32_t> area(args.size() + 1, 0);
        for (size_t j = 0; j < args.size(); j++) area[args.size() - j] = args[j];
        *failure = {0, 0, 0};
        currentCallOutRequest = prepareCallResultHolder(types[0], nilOop(), nilOop(), 0);
        oop answer = callOut(callFlag16Bit | flags, 0, makeSmallInteger(0x1000), types.data(),
                             static_cast<uint32_t>(args.size()), 0, area.data(), 0, 0, failure);
        currentCallOutRequest = 0;
        return answer;
    }
    static uint32_t seenWord(uint32_t at) {
        uint32_t w;
        std::memcpy(&w, seenBlock.data() + at, 4);
        return w;
    }
    uint16_t savedPlatform = 0;
};

// Without the library (Wine is an NT-family system): every 16-bit call fails -49 before it looks
// at its arguments, and every 16-bit callback is refused (0) and cannot be released.
TEST_F(Call16Test, WithoutTheLibraryEverythingIsUnsupported) {
    ErrorRecord failure;
    EXPECT_EQ(call16Out(0, {cLong, cShort}, {makeSmallInteger(1)}, &failure), 0u);
    EXPECT_EQ(failure.code, callFailUnsupported);
    EXPECT_EQ(call16Out(callFlagLeftToRight, {cLong, cLongDouble}, {nilOop()}, &failure), 0u);
    EXPECT_EQ(failure.code, callFailUnsupported);
    EXPECT_EQ(call16Out(callFlagThreaded, {cLong}, {}, &failure), 0u);
    EXPECT_EQ(failure.code, callFailUnsupported);
    EXPECT_EQ(initCalls, 0u);
    oop codes[1] = {makeSmallInteger(cShort)}, sizes[1] = {makeSmallInteger(2)};
    EXPECT_EQ(makeCallback16(0, 1, cLong, 0, sizes, codes), 0u);
    EXPECT_EQ(makeCallback(callbackFlag16Bit, 1, cLong, 0, sizes, codes), 0u);
    EXPECT_EQ(freeCallback16(0x00570000), 0);
    EXPECT_EQ(freeCallback(0x00570000, callbackFlag16Bit), 0);
}

// Left to right, (cShort, cLong) goes as the cLong, then the cShort, in 6 bytes; in the usual
// order the cShort comes first. A cChar result of 0xFF answers -1 (return kind 1).
TEST_F(Call16Test, ArgumentBytesAndReturnKind) {
    bindStandIns();
    ErrorRecord failure;
    farResult[0] = 0xFF;
    EXPECT_EQ(call16Out(callFlagLeftToRight, {cChar, cShort, cLong}, {makeSmallInteger(7), makeSmallInteger(0x11223344)},
                        &failure),
              makeSmallInteger(-1));
    EXPECT_EQ(seenLeftToRight, 1u);
    EXPECT_EQ(seenWord(0), 0x1000u);
    EXPECT_EQ(seenWord(8), 6u);
    EXPECT_EQ(seenWord(16), 0u);
    EXPECT_EQ(seenWord(20), 1u);
    const uint8_t leftToRight[6] = {0x44, 0x33, 0x22, 0x11, 7, 0};
    EXPECT_EQ(std::memcmp(seenBlock.data() + 32 + 8, leftToRight, 6), 0);
    farResult[0] = 0x12345;
    EXPECT_EQ(call16Out(0, {cUShort, cShort, cLong}, {makeSmallInteger(7), makeSmallInteger(0x11223344)}, &failure),
              makeSmallInteger(0x2345));
    const uint8_t inOrder[6] = {7, 0, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(seenBlock.data() + 32 + 8, inOrder, 6), 0);
    EXPECT_EQ(seenWord(20), 5u);
    // A code a 16-bit call refuses names its position; a return code without a kind is a bad argument.
    EXPECT_EQ(call16Out(0, {cLong, cShort, cFlatPointer}, {makeSmallInteger(1), makeSmallInteger(2)}, &failure), 0u);
    EXPECT_EQ(failure.code, 0u);
    EXPECT_EQ(failure.argument1, 2u);
    EXPECT_EQ(call16Out(0, {cUnsizedPointer, cShort}, {makeSmallInteger(1)}, &failure), 0u);
    EXPECT_EQ(failure.code, 0u);
    EXPECT_EQ(failure.argument1, 0u);
}

// A String coded 12 is passed flat and entered in the translation list, unless the OS reports
// platform 1, which translates it at once.
TEST_F(Call16Test, StringsAreTranslated) {
    bindStandIns();
    ObjectHeader* s = allocObject(sysOop(stringClassOopX), 3, flagsBytes, 0);
    std::memcpy(objBody(s), "abc", 3);
    ErrorRecord failure;
    osPlatformId = 2;
    ASSERT_NE(call16Out(0, {cLong, cFarPointer}, {oopOf(s)}, &failure), 0u);
    ASSERT_EQ(seenWord(16), 1u);
    uint32_t listed = seenWord(32);
    uint32_t flat = *reinterpret_cast<const uint32_t*>(seenBlock.data() + 32 + 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(flat)), "abc");
    EXPECT_NE(listed, 0u);
    osPlatformId = 1;
    ASSERT_NE(call16Out(0, {cLong, cFarPointer}, {oopOf(s)}, &failure), 0u);
    EXPECT_EQ(seenWord(16), 0u);
    EXPECT_EQ(seenWord(32 + 4) >> 16, 0x1234u);
}

// A fault inside the far call fails -69 with the exception code and 0 as the address.
TEST_F(Call16Test, FaultInTheFarCall) {
    bindStandIns(reinterpret_cast<const void*>(faultingCallFar));
    ErrorRecord failure;
    EXPECT_EQ(call16Out(0, {cLong}, {}, &failure), 0u);
    EXPECT_EQ(failure.code, callFailException);
    EXPECT_EQ(failure.argument1, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(failure.argument2, 0u);
}

// A callee-pops 16-bit callback of (cShort, cLong, cDouble): the 20-byte thunk with retf 14, the
// block's words, and the argument bytes read from the last slot to the first; a declared size
// that does not match its code gives nil.
TEST_F(Call16Test, CallbackThunkAndArguments) {
    bindStandIns();
    oop codes[3] = {makeSmallInteger(cShort), makeSmallInteger(cLong), makeSmallInteger(cDouble)};
    oop sizes[3] = {makeSmallInteger(2), makeSmallInteger(4), makeSmallInteger(8)};
    EXPECT_EQ(makeCallback(callbackFlag16Bit | cb16FlagPascal, 3, cLong, 0, sizes, codes), 0x00570000u);
    const uint8_t thunk[20] = {0x16, 0x54, 0x66, 0xB8, 0, 0, 0, 0, 0x66, 0x50, 0x90, 0x9A,
                               0x10, 0, 0x47, 0, 0xCA, 14, 0, 0};
    uint8_t expected[20];
    std::memcpy(expected, thunk, 20);
    uint32_t flat = addressOf(callbackArea);
    std::memcpy(expected + 4, &flat, 4);
    EXPECT_EQ(std::memcmp(callbackArea, expected, 20), 0);
    const uint32_t* w = reinterpret_cast<const uint32_t*>(callbackArea);
    EXPECT_EQ(w[cb16ArgBytesX], 14u);
    EXPECT_EQ(w[cb16SizeSumX], 14u);
    EXPECT_EQ(w[cb16ArgCountX], 3u);
    EXPECT_EQ(callbackArea[cb16ReturnCodeAt], cLong);
    // The 16-bit stack from the lowest address: the cDouble (pushed last), the cLong, the cShort.
    uint8_t stack[14];
    double d = 2.5;
    uint32_t l = 0x01020304;
    uint16_t s = 0xFFFE;
    std::memcpy(stack, &d, 8);
    std::memcpy(stack + 8, &l, 4);
    std::memcpy(stack + 12, &s, 2);
    oop bytes = marshalCallbackArgs(callbackArea, addressOf(stack));
    ASSERT_NE(bytes, nilOop());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(objBody(hdr(bytes)));
    EXPECT_EQ(std::memcmp(b, &s, 2), 0);
    EXPECT_EQ(std::memcmp(b + 2, &l, 4), 0);
    EXPECT_EQ(std::memcmp(b + 6, &d, 8), 0);
    sizes[0] = makeSmallInteger(4);
    ASSERT_NE(makeCallback16(0, 3, cLong, 0, sizes, codes), 0u);
    EXPECT_EQ(callbackArea[17], 0);
    EXPECT_EQ(marshalCallbackArgs(callbackArea, addressOf(stack)), nilOop());
    oop refused[1] = {makeSmallInteger(cVoid)};
    EXPECT_EQ(makeCallback16(0, 1, cLong, 0, sizes, refused), 0u);
}

}  // namespace
