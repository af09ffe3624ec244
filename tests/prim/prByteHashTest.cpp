// The byte hash: known hashes of short, odd, high and long byte runs, and primitive 556 on byte, pointer and immediate receivers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mman/mmAlloc.h"
#include "mman/mmStartup.h"
#include "prim/prByteHash.h"

namespace {

// Bytes and their hash by the kernel's definition (ByteArray class>>hashOfBytes:).
struct HashCase {
    std::string bytes;
    uint32_t hash;
};

// Byte i is i * 37 mod 256, so byte 7 is 259 mod 256 = 3. As 37 is odd, the run passes through all
// 256 byte values before it repeats, which puts bytes above 127 into the long case.
std::string pattern(uint32_t n) {
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 37 % 256);
    return s;
}

// Both tests walk this table, so a new row checks the bare function and the primitive alike. The
// 24 and 25 byte rows differ only by one trailing byte.
const HashCase kCases[] = {
    {"", 0},
    {"a", 32846},
    {"ab", 90683},
    {"abc", 286357362},
    {"key123", 427963208},
    {"\xC8\xC9\xFF", 80137067},
    {std::string(24, 'x'), 394004904},
    {std::string(25, 'x'), 532782250},
    {pattern(2100), 487815594},
};

TEST(ByteHash, KnownBytesHashAsTheKernelDefinesThem) {
    for (const HashCase& c : kCases)
        EXPECT_EQ(byteHashOf(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size())), c.hash)
            << c.bytes.size() << " bytes";
}

TEST(ByteHash, Primitive556AnswersForByteObjectsAndFailsForOthers) {
    ASSERT_TRUE(startTestMemory());
    for (const HashCase& c : kCases) {
        ObjectHeader* h = allocObject(sysOop(stringClassOopX), static_cast<uint32_t>(c.bytes.size()), flagsBytes, 0);
        ASSERT_NE(h, nullptr);
        // The empty case still gets an object, but there is nothing to copy into it.
        if (!c.bytes.empty()) std::memcpy(objBody(h), c.bytes.data(), c.bytes.size());
        PrimResult r = primByteHash(oopOf(h));
        EXPECT_EQ(r.failCode, primSucceeded);
        // The largest hash in the table, 532782250, lies below 2^29 = 536870912, so the cast to
        // int32_t keeps its value.
        EXPECT_EQ(r.value, makeSmallInteger(static_cast<int32_t>(c.hash))) << c.bytes.size() << " bytes";
    }
    ObjectHeader* array = allocObject(sysOop(arrayClassOopX), 8, flagsPointers, sysOop(nilOopX));
    ASSERT_NE(array, nullptr);
    for (oop bad : {oopOf(array), makeSmallInteger(7)}) EXPECT_EQ(primByteHash(bad).failCode, 5);
}

}  // namespace
