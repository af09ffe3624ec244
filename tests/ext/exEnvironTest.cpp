// The environment table's lookup of the function-list module, and the byte-order helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "ext/exEnviron.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"

namespace {

class EnvironTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
    }
    void TearDown() override { bitBltNamedFunctions = nullptr; }

    // A ByteArray holding the bytes.
    oop bytes(const void* data, uint32_t n) {
        ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        std::memcpy(objBody(h), data, n);
        return oopOf(h);
    }
    oop name(const char* text) { return bytes(text, static_cast<uint32_t>(std::strlen(text))); }
};

const NamedFunction kFunctions[] = {
    {"BitBltPlugin", "copyBits", reinterpret_cast<const void*>(0x1234), 2},
    {"BitBltPlugin", "warpBits", reinterpret_cast<const void*>(0x5678), 1},
    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

// Names match by length and bytes; the module of the function list answers a synthetic entry of
// its own kind, a prefix of it does not, and immediates and pointer objects are no names at all.
TEST_F(EnvironTest, LookupMatchesWholeNamesAndTheFunctionListModule) {
    auto* unknown = reinterpret_cast<EnvironmentEntry*>(1);
    EXPECT_EQ(lookupEnvironmentEntry(name("BitBltPlugin")), unknown);
    bitBltNamedFunctions = kFunctions;
    EnvironmentEntry* e = lookupEnvironmentEntry(name("BitBltPlugin"));
    ASSERT_NE(e, unknown);
    EXPECT_EQ(e->type, envFunctionList);
    EXPECT_EQ(e->value, reinterpret_cast<uintptr_t>(kFunctions));
    EXPECT_EQ(lookupEnvironmentEntry(name("BitBlt")), unknown);
    EXPECT_EQ(lookupEnvironmentEntry(name("IS")), unknown);
    EXPECT_EQ(lookupEnvironmentEntry(name("ISA"))->type, envConstantString);
    EXPECT_EQ(lookupEnvironmentEntry(makeSmallInteger(3)), nullptr);
    EXPECT_EQ(lookupEnvironmentEntry(oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 3))), nullptr);
}

// Each helper reorders every unit of the whole body.
TEST_F(EnvironTest, ByteOrderHelpersReorderEveryUnit) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case { void (*swap)(oop); uint8_t expected[8]; };
    const Case cases[] = {
        {swapBytes32, {4, 3, 2, 1, 8, 7, 6, 5}},
        {swapBytes16, {2, 1, 4, 3, 6, 5, 8, 7}},
        {swapHalves32, {3, 4, 1, 2, 7, 8, 5, 6}},
    };
    for (const Case& c : cases) {
        oop b = bytes(data, 8);
        c.swap(b);
        EXPECT_EQ(std::memcmp(objBody(hdr(b)), c.expected, 8), 0);
    }
}
