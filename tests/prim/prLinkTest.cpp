// Link registry: growth and order, exact first-match lookup, the zlib links and primitive 333.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

#include "ext/exInflate.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStartup.h"
#include "prim/prLink.h"
#include "tran/tPrimTable.h"

namespace {

// A String object holding the text.
oop stringOf(const std::string& s) {
    // The object's data size is the text length with no terminator, so code reading these Strings
    // has to go by the size and not look for a zero byte.
    ObjectHeader* h = allocObject(sysOop(stringClassOopX), static_cast<uint32_t>(s.size()), flagsBytes, 0);
    EXPECT_NE(h, nullptr);
    std::memcpy(objBody(h), s.data(), s.size());
    return oopOf(h);
}

// The address a primitive 333 answer stands for.
uint32_t addressAnswer(const PrimResult& r) {
    EXPECT_EQ(r.failCode, primSucceeded);
    uint32_t a = 0;
    // The four-byte conversion accepts both answer forms: 0x5000 comes back as a SmallInteger,
    // 0x40000000 as a LargePositiveInteger, and either leaves its plain address in a.
    EXPECT_EQ(oopToCInteger(&a, r.value, 1, 4), 1);
    return a;
}

// The registry keeps these pointers rather than copies of the text, so names must outlive their
// entries; string literals do.
const char* const names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};

// Starts from an empty registry, since nine registrations must give a count of exactly 9. Capacity
// goes 8, 16, 32, doubling only when an entry no longer fits.
TEST(LinkRegistry, GrowsByDoublingAndKeepsOrder) {
    EXPECT_EQ(lookupLink("n0"), 0u);
    // The addresses are made up and only compared, never called. Entry i gets 0x1000 + 16 * i, so
    // the ninth one, i = 8, is 0x1080.
    for (uint32_t i = 0; i < 8; i++) registerLink(names[i], reinterpret_cast<const void*>(0x1000 + 16 * i));
    // Eight entries fill the table exactly, and a full table does not grow until the next
    // registration.
    EXPECT_EQ(linkRegistryCapacity, 8u);
    registerLink(names[8], reinterpret_cast<const void*>(0x1080));
    EXPECT_EQ(linkRegistryCapacity, 16u);
    // Fatal on a mismatch, because the loop below indexes nine entries.
    ASSERT_EQ(linkRegistryCount, 9u);
    for (uint32_t i = 0; i < 9; i++) {
        // Compares pointers, not characters: the stored name must be the very pointer registered,
        // even after the entries moved to a larger table.
        EXPECT_EQ(linkRegistryEntries[i].name, names[i]);
        EXPECT_EQ(lookupLink(names[i]), 0x1000 + 16 * i);
    }
    EXPECT_EQ(verifyLinkRegistry(), nullptr);
    // Nine entries plus eight make 17, one over 16, which forces the second doubling. Repeated
    // names and null addresses are accepted, and the verifier below still finds nothing to report.
    for (uint32_t i = 0; i < 8; i++) registerLinkEntry("more", nullptr);
    EXPECT_EQ(linkRegistryCapacity, 32u);
    EXPECT_EQ(verifyLinkRegistry(), nullptr);
}

// A duplicate name gets an entry of its own but stays hidden behind the earlier one, hence three
// entries at the end although only two names can be found.
TEST(LinkRegistry, LookupIsExactAndFirstWins) {
    registerLink("twice", reinterpret_cast<const void*>(0x2000));
    registerLink("twice", reinterpret_cast<const void*>(0x3000));
    registerLink("twicex", reinterpret_cast<const void*>(0x4000));
    EXPECT_EQ(lookupLink("twice"), 0x2000u);
    EXPECT_EQ(lookupLink("twicex"), 0x4000u);
    // Neither a prefix of a registered name nor another letter case matches; 0 means not found.
    EXPECT_EQ(lookupLink("twic"), 0u);
    EXPECT_EQ(lookupLink("TWICE"), 0u);
    EXPECT_EQ(lookupLink(""), 0u);
    EXPECT_EQ(linkRegistryCount, 3u);
}

TEST(LinkRegistry, FillingEntersZlibTheInputMethodAndPrimitive333) {
    // The primitive table is set up first because filling the registry also enters primitive 333
    // into it.
    initPrimitiveTable();
    fillLinkRegistry();
    // The zlib links take indexes 0 to zlibLinkCount - 1 and the four input method links follow
    // directly, at 40 to 43 with a count of 40. The check is fatal because the loop reads those
    // slots.
    ASSERT_GE(linkRegistryCount, zlibLinkCount + 4);
    const char* const ime[] = {"imeSetSpot", "imeSetRoot", "imeSetFont", "imeSetArea"};
    for (uint32_t i = 0; i < 4; i++) EXPECT_STREQ(linkRegistryEntries[zlibLinkCount + i].name, ime[i]);
    EXPECT_STREQ(linkRegistryEntries[0].name, "adler32");
    EXPECT_STREQ(linkRegistryEntries[zlibLinkCount - 1].name, "oeConflateInitAlloc");
    EXPECT_EQ(zlibLinkCount, 40u);
    EXPECT_EQ(lookupLink("crc32"), addressOf(reinterpret_cast<const void*>(&crc32)));
    EXPECT_EQ(lookupLink("zlibVersion"), addressOf(reinterpret_cast<const void*>(&zlibVersion)));
    const PrimitiveEntry* e = primTableLookup(333);
    EXPECT_NE(e->function, nullptr);
    EXPECT_EQ(e->argCount, 1u);
    EXPECT_EQ(e->kind, primKindGlue);
}

TEST(LinkRegistry, Primitive333) {
    // Object memory has to exist before the calls below, which allocate Strings and, for large
    // addresses, LargeIntegers.
    ASSERT_TRUE(startTestMemory());
    registerZlibLinks();
    // A name of exactly linkNameCapacity characters is the longest that primitive 333 finds. The
    // registry points into this string's buffer, so the string must stay alive and unchanged while
    // lookups run.
    std::string longest(linkNameCapacity, 'q');
    registerLink(longest.c_str(), reinterpret_cast<const void*>(0x5000));
    // 0x40000000 is 1073741824, above the SmallInteger maximum of 536870911, so its answer has to
    // be a LargePositiveInteger.
    registerLink("high", reinterpret_cast<const void*>(0x40000000));
    registerLink("dup", reinterpret_cast<const void*>(0x6000));
    registerLink("dup", reinterpret_cast<const void*>(0x7000));
    oop r = sysOop(nilOopX);
    EXPECT_EQ(addressAnswer(primLookupLink(r, stringOf("crc32"))), addressOf(reinterpret_cast<const void*>(&crc32)));
    EXPECT_EQ(addressAnswer(primLookupLink(r, stringOf(longest))), 0x5000u);
    EXPECT_EQ(addressAnswer(primLookupLink(r, stringOf("dup"))), 0x6000u);
    PrimResult high = primLookupLink(r, stringOf("high"));
    EXPECT_EQ(hdr(high.value)->cls, sysOop(largePositiveIntegerClassOopX));
    EXPECT_EQ(addressAnswer(high), 0x40000000u);
    // Four different causes share failure code 3: an unknown name, a name one character too long,
    // an argument that is no String, and an empty one. The overlong name must not be cut to
    // capacity, or it would match the entry for 0x5000.
    for (oop bad : {stringOf("CRC32"), stringOf(longest + "q"), makeSmallInteger(5), stringOf("")}) {
        PrimResult f = primLookupLink(r, bad);
        EXPECT_EQ(f.failCode, 3);
        EXPECT_FALSE(f.hasParam);
    }
}

}  // namespace
