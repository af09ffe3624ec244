// Inline primitives byte for byte: installation by level, the fall-back call with its word, and each generator family read back through the disassembler.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ext/exOptions.h"
#include "ext/exStartup.h"
#include "glue/glue.h"
#include "mman/mmNewSpace.h"
#include "tEmitGolden.h"
#include "tran/tInlinePrims.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"
#include "tran/tPrologue.h"
#include "tran/tStoreStubs.h"
#include "tran/tTranslate.h"

namespace {

using golden::add;
using golden::Bytes;
using golden::word;

constexpr uint32_t zoneBytes = 256 * 1024;
constexpr oop nilValue = 0x00AB0000, trueValue = 0x00AB0010, falseValue = 0x00AB0020;
constexpr oop floatClass = 0x00AC0100, doubleClass = 0x00AC0200, pointClass = 0x00AC0300;
uint32_t registry[64];
char nativeMarkers[700];
const char* lastProblem = nullptr;

// The native function registered for primitive n (a distinct address per number).
uint32_t nativeOf(uint32_t n) { return addressOf(&nativeMarkers[n]); }

// The argument count of every primitive of the four tables.
uint32_t argCountOf(uint32_t n) {
    if (n == 40 || n == 589 || n == 582 || n == 62 || n == 65 || n == 67 || n == 70 || n == 75 || n == 111 || n == 410 || n == 501 ||
        n == 556)
        return 0;
    if (n == 61 || n == 64 || n == 421 || n == 503 || n == 512 || n == 549 || n == 551) return 2;
    return 1;
}

class TInlinePrimTest : public ::testing::Test {
protected:
    uint32_t* savedRegistry = nullptr;
    int savedInline = 0, savedFloat = 0, savedIeee = 0;
    void SetUp() override {
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        ASSERT_NE(zone, nullptr);
        initPrimitiveTable();
        initNMethodZone(addressOf(zone), zoneBytes);
        registry[nilOopX] = nilValue;
        registry[trueOopX] = trueValue;
        registry[falseOopX] = falseValue;
        registry[floatClassOopX] = floatClass;
        registry[doubleClassOopX] = doubleClass;
        registry[pointClassOopX] = pointClass;
        savedRegistry = sysOopBody;
        sysOopBody = registry;
        savedInline = inlinePrimitivesEnabled;
        savedFloat = translatedFloatPrimitivesEnabled;
        savedIeee = IEEEFloatingPointPrimitives;
        for (uint32_t n : {1u, 2u, 3u, 7u, 43u, 9u, 10u, 11u, 12u, 13u, 14u, 16u, 17u, 18u, 40u, 41u, 44u, 47u, 48u, 50u, 561u,
                           563u, 569u, 589u, 60u, 61u, 62u, 63u, 64u, 65u, 67u, 75u, 109u, 110u, 111u, 410u, 411u,
                           420u, 421u, 540u, 544u, 70u, 71u, 501u, 502u, 503u, 511u, 512u, 66u, 548u, 549u, 550u, 551u, 223u, 556u})
            registerPrimitive(n, &nativeMarkers[n], argCountOf(n));
        lastProblem = nullptr;
        tProblemHandler = [](const char* text) { lastProblem = text; };
    }
    void TearDown() override {
        tProblemHandler = nullptr;
        tInlinePrimitiveHook = nullptr;
        sysOopBody = savedRegistry;
        inlinePrimitivesEnabled = savedInline;
        translatedFloatPrimitivesEnabled = savedFloat;
        IEEEFloatingPointPrimitives = savedIeee;
    }
};

// The code a frameless primitive method of n gets after its entries, with the 'C' marker or not.
struct Generated {
    uint32_t start = 0;     // where the primitive code begins (entryNoCheck)
    uint32_t size = 0;
    TPrologueResult r{};
    bool ok = false;
};
Generated generate(uint32_t n, bool cMarker = true, bool popsFailure = false, uint32_t specialKind = 0,
                   oop methodClass = 0) {
    Generated g;
    NMethod* nm = allocateNMethod(1024);
    if (!nm) return g;
    TPrologueSpec s{};
    s.nmAddress = nmAddress(nm);
    s.numArgs = argCountOf(n);
    s.hasPrim = true;
    s.prim = primTableLookup(n);
    s.primReturnPoint = cMarker;
    s.failValuePopped = popsFailure;
    s.nilOop = nilValue;
    s.specialKind = specialKind;
    s.methodClass = methodClass;
    TCode code;
    tCodeInit(&code, nmByte(nm, nmCodeOffset), 1000);
    g.ok = tGenPrologue(&code, s, &g.r);
    g.start = g.r.entryNoCheck;
    g.size = tHere(&code) - g.start;
    return g;
}
const uint8_t* at(uint32_t address) { return nmByte(nmAt(address), 0); }

// The fall-back call of primitive n written at offset b.size() of code at base: mov edx, native;
// call glue; jmp over the word; the word; the 'C' return point.
void fallback(Bytes& b, uint32_t base, uint32_t nmStart, uint32_t n, bool cMarker = true) {
    b.push_back(0xBA);
    word(b, nativeOf(n));
    golden::rel32(b, base, {0xE8}, primCallGlueTable[argCountOf(n)]);
    add(b, {0xEB, static_cast<uint8_t>(cMarker ? 4 + 2 + (argCountOf(n) >= 3 ? 3 : 1) : 4)});
    word(b, base + static_cast<uint32_t>(b.size()) - nmStart);
    if (cMarker) add(b, {0x5B, 0xC9, 0xC3});
}

::testing::AssertionResult codeIs(const Generated& g, const Bytes& expected) {
    return golden::sameBytes(at(g.start), g.size, g.start, expected);
}

// Every instruction of the generated code decodes (no .byte lines in its listing); the offset
// word after the fall-back call is data and is passed over.
::testing::AssertionResult readsBack(const Generated& g) {
    uint32_t end = g.start + g.size;
    uint32_t wordAt = g.r.primCallReturn ? g.r.primCallReturn + 2 : end;
    std::string text = golden::listing(at(g.start), wordAt - g.start, g.start);
    if (wordAt < end) text += golden::listing(at(wordAt + 4), end - wordAt - 4, wordAt + 4);
    if (text.find(".byte") == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text;
}

TEST_F(TInlinePrimTest, InstalledAtTheLevelOfTheOptions) {
    inlinePrimitivesEnabled = 0;
    tInstallInlinePrimitives();
    EXPECT_EQ(primTableLookup(1)->kind, primKindGlue);
    EXPECT_EQ(tInlineLevel(), 0u);
    inlinePrimitivesEnabled = 1;
    EXPECT_EQ(tInlineLevel(), 5u);
    tInstallInlinePrimitives();
    for (uint32_t n : {1u, 9u, 17u, 40u, 41u, 569u, 60u, 61u, 62u, 109u, 111u, 544u, 223u, 556u}) {
        const PrimitiveEntry* e = primTableLookup(n);
        ASSERT_EQ(e->kind, primKindInline) << n;
        const InlinePrimRecord* r = static_cast<const InlinePrimRecord*>(e->function);
        EXPECT_EQ(r->number, n);
        EXPECT_EQ(r->nativeFunction, nativeOf(n)) << n;
        EXPECT_EQ(r->fallbackGlue, primCallGlueTable[argCountOf(n)]) << n;
        EXPECT_EQ(e->argCount, argCountOf(n)) << n;
        EXPECT_EQ(e->flags, n <= 17 || n == 40 || n == 589 ? 0x01 : n == 109 || n == 111 ? 0xC0 : 0) << n;
    }
    // Numbers with nothing registered stay as they were; the table stays sound.
    EXPECT_EQ(primTableLookup(15)->kind, primKindVariadic);
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);
    EXPECT_EQ(verifyInlineTables(), nullptr);
    // A second installation changes nothing.
    const void* before = primTableLookup(9)->function;
    tInstallInlinePrimitives();
    EXPECT_EQ(primTableLookup(9)->function, before);
    // An entry that names another number's record is found.
    primTableSet(2, primTableLookup(1)->function, 1, primKindInline, 0x01);
    EXPECT_STREQ(verifyInlineTables(), "an inline entry names another record");
}

// SmallInteger + in full, with the fall-back and with the failure value popped.
TEST_F(TInlinePrimTest, SmallIntegerAdd) {
    tInstallInlinePrimitives();
    for (bool pops : {false, true}) {
        Generated g = generate(1, true, pops, 3);
        ASSERT_TRUE(g.ok);
        Bytes b;
        add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x0E, 0x89, 0xF2, 0x83, 0xEA, 0x03, 0x89, 0xDF, 0x03, 0xFA, 0x70, 0x03,
                0x89, 0xFB, 0xC3});
        if (pops) add(b, {0xBA, 0, 0, 0, 0});
        else fallback(b, g.start, g.r.cannotResumeEntry - nmCodeOffset, 1);
        EXPECT_TRUE(codeIs(g, b)) << pops;
        EXPECT_TRUE(readsBack(g));
        // The failure jump and word follow the call, so the glue's failure address finds the nMethod.
        if (!pops) EXPECT_EQ(nmFromPrimCallPC(g.r.primCallReturn), g.r.cannotResumeEntry - nmCodeOffset);
        EXPECT_EQ(g.r.primReturnPoint != 0, !pops);
    }
}

// SmallInteger * in full: the overflow path gives both operands back; the native primitive is
// called even when the failure value is popped.
TEST_F(TInlinePrimTest, SmallIntegerMultiply) {
    tInstallInlinePrimitives();
    Generated g = generate(9, false, true, 3);
    ASSERT_TRUE(g.ok);
    Bytes b;
    add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x16, 0x89, 0xDA, 0xC1, 0xFB, 0x02, 0x83, 0xEE, 0x03, 0x0F, 0xAF, 0xDE,
            0x70, 0x04, 0x83, 0xC3, 0x03, 0xC3, 0x83, 0xC6, 0x03, 0x89, 0xD3});
    fallback(b, g.start, g.r.cannotResumeEntry - nmCodeOffset, 9, false);
    EXPECT_TRUE(codeIs(g, b));
    EXPECT_TRUE(readsBack(g));
}

// The size test of a Float (4) or Double (8) in the register whose ModRM base byte is base
// (0x43 ebx, 0x46 esi): the size field's low byte, and a jump to fail.
void sizeCheck(Bytes& b, uint8_t base, uint8_t size, std::vector<size_t>& toFail) {
    add(b, {0x80, static_cast<uint8_t>(0x38 | base), 0x0A, size, 0x75, 0x00});
    toFail.push_back(b.size() - 1);
}

// Float + in full while the IEEE flag is 0, then its Double and comparison relatives read back.
TEST_F(TInlinePrimTest, FloatAddAndItsFamily) {
    IEEEFloatingPointPrimitives = 0;
    tInstallInlinePrimitives();
    Generated g = generate(41, false, false, 0, floatClass);
    ASSERT_TRUE(g.ok);
    Bytes b;
    b.push_back(0xBA), word(b, floatClass);
    add(b, {0x3B, 0x53, 0x04, 0x75, 0x00});
    size_t toFail0 = b.size() - 1;
    std::vector<size_t> sizeFails;
    sizeCheck(b, 0x43, 4, sizeFails);
    add(b, {0x0F, 0xBA, 0xE6, 0x00, 0x72, 0x00});
    size_t toImmediate = b.size() - 1;
    add(b, {0x3B, 0x56, 0x04, 0x75, 0x00});
    size_t toFail1 = b.size() - 1;
    sizeCheck(b, 0x46, 4, sizeFails);
    add(b, {0x8B, 0x06, 0xDD, 0xC0, 0xD9, 0xF7, 0xD9, 0x00});
    size_t operation = b.size();
    add(b, {0x8B, 0x03, 0xD8, 0x00});
    add(b, {0x8B, 0x0D}), word(b, addressOf(&edenPtr));
    add(b, {0x8D, 0x79, 0x10, 0x81, 0xFF}), word(b, edenSoftLimit);
    add(b, {0x77, 0x00});
    size_t toFail2 = b.size() - 1;
    add(b, {0x89, 0x3D}), word(b, addressOf(&edenPtr));
    add(b, {0xC7, 0x41, 0x08, 0x00, 0x00, 0x04, 0x08, 0x89, 0xCF, 0x83, 0xC1, 0x0C, 0x89, 0x0F});
    b.push_back(0xB8), word(b, floatClass);
    add(b, {0x89, 0x41, 0xF8, 0xD9, 0x11, 0x9B});
    add(b, {0x8B, 0x01, 0x81, 0xE0, 0x00, 0x00, 0x80, 0x7F, 0x81, 0xF8, 0x00, 0x00, 0x80, 0x7F, 0x74, 0x00});
    size_t toFail3 = b.size() - 1;
    add(b, {0x89, 0xFB, 0xC3});
    // The head's checks reach the fall-back through a jump after the answer.
    for (size_t j : {toFail0, toFail1}) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    for (size_t j : sizeFails) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    add(b, {0xEB, 0x00});
    size_t headFail = b.size() - 1;
    b[toImmediate] = static_cast<uint8_t>(b.size() - toImmediate - 1);
    add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x00});
    size_t toFail4 = b.size() - 1;
    add(b, {0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x50, 0xDD, 0xC0, 0xD9, 0xF7, 0xDB, 0x04, 0x24, 0x9B, 0x83, 0xC4, 0x04});
    add(b, {0xD9, 0x1D, 0, 0, 0, 0, 0xD9, 0x05, 0, 0, 0, 0});     // the rounding word, read from the code below
    size_t rounding = b.size() - 10;
    add(b, {0xEB, static_cast<uint8_t>(operation - (b.size() + 2))});
    for (size_t j : {headFail, toFail2, toFail3, toFail4}) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    fallback(b, g.start, g.r.cannotResumeEntry - nmCodeOffset, 41, false);
    ASSERT_EQ(g.size, b.size());
    std::memcpy(&b[rounding], at(g.start) + rounding, 4);
    std::memcpy(&b[rounding + 6], at(g.start) + rounding, 4);
    EXPECT_TRUE(codeIs(g, b));
    for (uint32_t n : {50u, 561u, 569u, 40u, 589u, 47u, 563u}) {
        Generated f = generate(n);
        ASSERT_TRUE(f.ok) << n;
        EXPECT_TRUE(readsBack(f)) << n;
    }
    // With the IEEE flag set, the infinity test is left out; without translated float
    // primitives only the fall-back remains.
    IEEEFloatingPointPrimitives = 1;
    EXPECT_EQ(generate(41, false, false, 0, floatClass).size, g.size - 16);
    translatedFloatPrimitivesEnabled = 0;
    Generated off = generate(41, false, false, 0, floatClass);
    Bytes only;
    fallback(only, off.start, off.r.cannotResumeEntry - nmCodeOffset, 41, false);
    EXPECT_TRUE(codeIs(off, only));
}

// Double × in full while the IEEE flag is 0: the receiver pushed, the argument applied from memory
// or from the stack, the result popped into its object (no room pops it first), one read of the
// high word for both fall-backs. The square root leaves a negative, infinite or NaN receiver to the
// native primitive and needs no test of its result.
TEST_F(TInlinePrimTest, DoubleArithmeticAndSquareRootKeepTheFpuStackLevel) {
    IEEEFloatingPointPrimitives = 0;
    bool savedSse2 = tInlineSse2;
    tInlineSse2 = false;
    if (!primTableLookup(582)->function) registerPrimitive(582, &nativeMarkers[582], 0);
    tInstallInlinePrimitives();
    auto result = [](Bytes& b, std::vector<size_t>& toFailLoaded) {
        add(b, {0x8B, 0x0D}), word(b, addressOf(&edenPtr));
        add(b, {0x8D, 0x79, 0x14, 0x81, 0xFF}), word(b, edenSoftLimit);
        add(b, {0x77, 0x00});
        toFailLoaded.push_back(b.size() - 1);
        add(b, {0x89, 0x3D}), word(b, addressOf(&edenPtr));
        add(b, {0xC7, 0x41, 0x08, 0x00, 0x00, 0x08, 0x08, 0x89, 0x51, 0x04, 0x8D, 0x41, 0x0C, 0x89, 0x01});
        add(b, {0xDD, 0x59, 0x0C});
    };
    auto patch = [](Bytes& b, const std::vector<size_t>& jumps) {
        for (size_t j : jumps) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    };
    Generated g = generate(569, false, false, 0, doubleClass);
    ASSERT_TRUE(g.ok);
    Bytes b;
    std::vector<size_t> toFail, toFailLoaded;
    b.push_back(0xBA), word(b, doubleClass);
    add(b, {0x3B, 0x53, 0x04, 0x75, 0x00});
    toFail.push_back(b.size() - 1);
    sizeCheck(b, 0x43, 8, toFail);
    add(b, {0x0F, 0xBA, 0xE6, 0x00, 0x72, 0x00});
    size_t toImmediate = b.size() - 1;
    add(b, {0x3B, 0x56, 0x04, 0x75, 0x00});
    toFail.push_back(b.size() - 1);
    sizeCheck(b, 0x46, 8, toFail);
    add(b, {0x8B, 0x06, 0x8B, 0x0B, 0xDD, 0xC7, 0xDD, 0x01, 0xDC, 0x08});
    size_t operation = b.size();
    result(b, toFailLoaded);
    add(b, {0x8B, 0x41, 0x10, 0x25, 0x00, 0x00, 0xF0, 0x7F, 0x74, 0x00});
    toFail.push_back(b.size() - 1);
    add(b, {0x3D, 0x00, 0x00, 0xF0, 0x7F, 0x74, 0x00});
    toFail.push_back(b.size() - 1);
    add(b, {0x89, 0xCB, 0xC3});
    patch(b, {toImmediate});
    add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x00});
    toFail.push_back(b.size() - 1);
    add(b, {0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x50, 0x8B, 0x0B, 0xDD, 0xC7, 0xDD, 0x01, 0xDA, 0x0C, 0x24, 0x58});
    add(b, {0xEB, static_cast<uint8_t>(operation - (b.size() + 2))});
    patch(b, toFailLoaded);
    add(b, {0xDD, 0xD8});
    patch(b, toFail);
    fallback(b, g.start, g.r.cannotResumeEntry - nmCodeOffset, 569, false);
    EXPECT_TRUE(codeIs(g, b));
    // With the IEEE flag set, only the test for a result below the normal range stays; + has none.
    IEEEFloatingPointPrimitives = 1;
    EXPECT_EQ(generate(569, false, false, 0, doubleClass).size, g.size - 7);
    EXPECT_EQ(generate(561, false, false, 0, doubleClass).size, g.size - 7 - 10);

    IEEEFloatingPointPrimitives = 0;
    Generated r = generate(582, false, false, 0, doubleClass);
    ASSERT_TRUE(r.ok);
    Bytes q;
    toFail.clear(), toFailLoaded.clear();
    q.push_back(0xBA), word(q, doubleClass);
    add(q, {0x3B, 0x53, 0x04, 0x75, 0x00});
    toFail.push_back(q.size() - 1);
    sizeCheck(q, 0x43, 8, toFail);
    add(q, {0x8B, 0x03, 0x8B, 0x40, 0x04, 0x3D, 0x00, 0x00, 0xF0, 0x7F, 0x73, 0x00});
    toFail.push_back(q.size() - 1);
    add(q, {0x8B, 0x0B, 0xDD, 0xC7, 0xDD, 0x01, 0xD9, 0xFA});
    result(q, toFailLoaded);
    add(q, {0x89, 0xCB, 0xC3});
    patch(q, toFailLoaded);
    add(q, {0xDD, 0xD8});
    patch(q, toFail);
    fallback(q, r.start, r.r.cannotResumeEntry - nmCodeOffset, 582, false);
    EXPECT_TRUE(codeIs(r, q));
    EXPECT_TRUE(readsBack(r));
    EXPECT_TRUE(readsBack(g));
    // With the IEEE flag set the x87 code is written even where SSE2 is at hand.
    IEEEFloatingPointPrimitives = 1;
    tInlineSse2 = true;
    EXPECT_EQ(generate(569, false, false, 0, doubleClass).size, g.size - 7);
    tInlineSse2 = savedSse2;
}

// Double × and the square root on SSE2: the result's exponent read from the register before
// anything is allocated, a SmallInteger argument converted into xmm1.
TEST_F(TInlinePrimTest, DoubleArithmeticAndSquareRootOnSse2) {
    IEEEFloatingPointPrimitives = 0;
    bool savedSse2 = tInlineSse2;
    tInlineSse2 = true;
    if (!primTableLookup(582)->function) registerPrimitive(582, &nativeMarkers[582], 0);
    tInstallInlinePrimitives();
    auto patch = [](Bytes& b, const std::vector<size_t>& jumps) {
        for (size_t j : jumps) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    };
    auto result = [](Bytes& b, std::vector<size_t>& toFail) {
        b.push_back(0xB8), word(b, addressOf(&edenPtr));
        add(b, {0x8B, 0x08, 0x8D, 0x79, 0x14, 0x81, 0xFF}), word(b, edenSoftLimit);
        add(b, {0x77, 0x00});
        toFail.push_back(b.size() - 1);
        add(b, {0x89, 0x38});
        add(b, {0xC7, 0x41, 0x08, 0x00, 0x00, 0x08, 0x08, 0x89, 0x51, 0x04, 0x8D, 0x41, 0x0C, 0x89, 0x01});
        add(b, {0xF2, 0x0F, 0x11, 0x41, 0x0C, 0x89, 0xCB, 0xC3});
    };
    Generated g = generate(569, false, false, 0, doubleClass);
    ASSERT_TRUE(g.ok);
    Bytes b;
    std::vector<size_t> toFail;
    b.push_back(0xBA), word(b, doubleClass);
    add(b, {0x3B, 0x53, 0x04, 0x75, 0x00});
    toFail.push_back(b.size() - 1);
    sizeCheck(b, 0x43, 8, toFail);
    add(b, {0x0F, 0xBA, 0xE6, 0x00, 0x72, 0x00});
    size_t toImmediate = b.size() - 1;
    add(b, {0x3B, 0x56, 0x04, 0x75, 0x00});
    toFail.push_back(b.size() - 1);
    sizeCheck(b, 0x46, 8, toFail);
    add(b, {0x8B, 0x06, 0x8B, 0x0B, 0xF2, 0x0F, 0x10, 0x01, 0xF2, 0x0F, 0x59, 0x00});
    size_t operation = b.size();
    add(b, {0x66, 0x0F, 0xC5, 0xC0, 0x03, 0x25, 0xF0, 0x7F, 0x00, 0x00, 0x3D, 0xF0, 0x7F, 0x00, 0x00, 0x74, 0x00});
    toFail.push_back(b.size() - 1);
    result(b, toFail);
    patch(b, {toImmediate});
    add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x00});
    toFail.push_back(b.size() - 1);
    add(b, {0x89, 0xF0, 0xC1, 0xF8, 0x02, 0xF2, 0x0F, 0x2A, 0xC8, 0x8B, 0x0B, 0xF2, 0x0F, 0x10, 0x01, 0xF2, 0x0F, 0x59, 0xC1});
    add(b, {0xEB, static_cast<uint8_t>(operation - (b.size() + 2))});
    patch(b, toFail);
    fallback(b, g.start, g.r.cannotResumeEntry - nmCodeOffset, 569, false);
    EXPECT_TRUE(codeIs(g, b));
    EXPECT_TRUE(readsBack(g));

    Generated r = generate(582, false, false, 0, doubleClass);
    ASSERT_TRUE(r.ok);
    Bytes q;
    toFail.clear();
    q.push_back(0xBA), word(q, doubleClass);
    add(q, {0x3B, 0x53, 0x04, 0x75, 0x00});
    toFail.push_back(q.size() - 1);
    sizeCheck(q, 0x43, 8, toFail);
    add(q, {0x8B, 0x0B, 0xF2, 0x0F, 0x10, 0x01, 0x66, 0x0F, 0xC5, 0xC0, 0x03, 0x3D, 0xF0, 0x7F, 0x00, 0x00, 0x73, 0x00});
    toFail.push_back(q.size() - 1);
    add(q, {0xF2, 0x0F, 0x51, 0xC0});
    result(q, toFail);
    patch(q, toFail);
    fallback(q, r.start, r.r.cannotResumeEntry - nmCodeOffset, 582, false);
    EXPECT_TRUE(codeIs(r, q));
    EXPECT_TRUE(readsBack(r));
    tInlineSse2 = savedSse2;
}

// The receiver checks a generator writes where the method's entry has not settled the receiver:
// the tag test of the SmallInteger family outside SmallInteger, the tag test of the Float and
// Double families outside their own class (their class compare is always written), and the
// checks of the byte, stream and block primitives, which serve methods of any class.
TEST_F(TInlinePrimTest, ReceiverChecksWhereTheEntryHasNotTestedIt) {
    using Lines = std::vector<std::string>;
    struct Case {
        uint32_t n, specialKind;
        oop methodClass;
        Lines head;   // the listing's first instructions (a jump by its mnemonic alone)
    };
    const Lines smallTest = {"bt $1,%ebx", "jae"};
    const Lines floatCompare = {"mov $0xac0100,%edx", "cmp 4(%ebx),%edx", "jnz"};
    const Lines doubleCompare = {"mov $0xac0200,%edx", "cmp 4(%ebx),%edx", "jnz"};
    const Lines tagThenFloat = {"testb $1,%bl", "jnz", "mov $0xac0100,%edx", "cmp 4(%ebx),%edx", "jnz"};
    const Lines tagThenDouble = {"testb $1,%bl", "jnz", "mov $0xac0200,%edx", "cmp 4(%ebx),%edx", "jnz"};
    const Case cases[] = {
        {1, 3, 0, {"bt $1,%esi", "jae"}},   // a SmallInteger method: the argument first
        {1, 0, 0, smallTest},
        {9, 0, floatClass, smallTest},
        {17, 0, 0, smallTest},
        {40, 0, 0, smallTest},
        {589, 3, 0, {"mov %ebx,%eax"}},
        {41, 0, floatClass, floatCompare},
        {43, 0, floatClass, floatCompare},
        {41, 3, 0, tagThenFloat},
        {47, 0, doubleClass, tagThenFloat},
        {561, 0, doubleClass, doubleCompare},
        {563, 0, 0, tagThenDouble},
        // A byte reader: the tag, then the pointer flag in the flags word's high half.
        {63, 0, 0, {"testb $1,%bl", "jnz", "bt $1,%esi", "jae", "sar $2,%esi", "dec %esi", "mov 0xa(%ebx),%dx",
                    "testb $-0x80,%dh", "jnz"}},
        // A stream writer: after the Character test, the tag, a tagged class word, the pointer
        // flag, immutability and four fields.
        {66, 0, 0, {"mov %esi,%edx", "and $3,%edx", "dec %edx", "jnz", "testb $1,%bl", "jnz", "mov 4(%ebx),%eax",
                    "testb $3,%al", "jnz", "mov 8(%ebx),%ecx", "test %ecx,%ecx", "jns", "bt $27,%ecx", "jb",
                    "shr $16,%ecx", "and $0x7ff,%ecx", "cmp $0x10,%ecx", "jb"}},
        // Block evaluation: the closure's method slot must not be an immediate.
        {502, 0, 0, {"testb $3,%bl", "jnz", "mov $0,%edx", "cmp 4(%ebx),%edx", "jnz", "mov (%ebx),%eax",
                     "mov (%eax),%edx", "testb $1,%dl", "jnz"}},
    };
    for (const Case& c : cases)
        if (!primTableLookup(c.n)->function) registerPrimitive(c.n, &nativeMarkers[c.n], argCountOf(c.n));
    tInstallInlinePrimitives();
    for (const Case& c : cases) {
        Generated g = generate(c.n, false, false, c.specialKind, c.methodClass);
        ASSERT_TRUE(g.ok) << c.n;
        EXPECT_TRUE(readsBack(g)) << c.n;
        std::string text = golden::listing(at(g.start), g.size, g.start);
        Lines got;
        for (size_t at = 0; got.size() < c.head.size() && at < text.size();) {
            size_t tab = text.find('\t', at), end = text.find('\n', at);
            if (tab == std::string::npos || end == std::string::npos) break;
            got.push_back(text.substr(tab + 1, end - tab - 1));
            at = end + 1;
        }
        ASSERT_EQ(got.size(), c.head.size()) << c.n << "\n" << text;
        for (size_t j = 0; j < got.size(); j++)
            EXPECT_EQ(got[j].compare(0, c.head[j].size(), c.head[j]), 0)
                << c.n << " kind " << c.specialKind << " line " << j << "\n" << text;
    }
}

// The comparisons test the FPU's flags: > >= = and ~= first send an unordered result (a NaN)
// to false (true for ~=) with jp.
TEST_F(TInlinePrimTest, FloatComparisonsMendTheUnorderedCase) {
    tInstallInlinePrimitives();
    struct Case {
        uint32_t n;
        std::initializer_list<uint8_t> tail;   // after sahf; mov eax, edx
    };
    for (const Case& c : {Case{43, {0x77, 0x06}}, Case{44, {0x7A, 0x02, 0x72, 0x06}}, Case{47, {0x7A, 0x02, 0x74, 0x06}},
                          Case{48, {0x7A, 0x08, 0x75, 0x06}}, Case{563, {0x77, 0x06}}}) {
        if (!primTableLookup(c.n)->function) registerPrimitive(c.n, &nativeMarkers[c.n], 1);
    }
    tInstallInlinePrimitives();
    for (const Case& c : {Case{43, {0x77, 0x06}}, Case{44, {0x7A, 0x02, 0x72, 0x06}}, Case{47, {0x7A, 0x02, 0x74, 0x06}},
                          Case{48, {0x7A, 0x08, 0x75, 0x06}}, Case{563, {0x77, 0x06}}}) {
        Generated g = generate(c.n);
        ASSERT_TRUE(g.ok) << c.n;
        Bytes expected = {0x8B, 0x03, static_cast<uint8_t>(c.n > 560 ? 0xDC : 0xD8), 0x10, 0x89, 0xC2, 0x9B, 0xDF, 0xE0,
                          0x9E, 0x89, 0xD0};
        add(expected, c.tail);
        expected.push_back(0xBB), word(expected, falseValue), expected.push_back(0xC3);
        expected.push_back(0xBB), word(expected, trueValue), expected.push_back(0xC3);
        std::string code(reinterpret_cast<const char*>(at(g.start)), g.size);
        std::string want(expected.begin(), expected.end());
        EXPECT_NE(code.find(want), std::string::npos) << c.n << "\n" << golden::listing(at(g.start), g.size, g.start);
        EXPECT_TRUE(readsBack(g)) << c.n;
    }
}

// Indexed access, division, shifts and the object primitives: every instruction decodes and each
// ends in its fall-back (or, where the failure value is popped, mov edx, 0).
TEST_F(TInlinePrimTest, EveryGeneratorReadsBack) {
    tInstallInlinePrimitives();
    for (uint32_t n : {2u, 3u, 7u, 10u, 11u, 12u, 13u, 14u, 16u, 17u, 18u, 60u, 61u, 62u, 63u, 64u, 65u, 67u, 75u, 109u,
                       110u, 111u, 410u, 411u, 420u, 421u, 540u, 544u, 70u, 71u, 501u, 502u, 503u, 511u, 512u, 66u, 548u, 549u,
                       550u, 551u, 223u, 556u}) {
        for (bool pops : {false, true}) {
            Generated g = generate(n, true, pops, n <= 17 ? 3 : 0);
            ASSERT_TRUE(g.ok) << n;
            EXPECT_TRUE(readsBack(g)) << n;
            EXPECT_EQ(lastProblem, nullptr) << n;
        }
    }
    // at: in full: the pointer path, the byte path and the three ways back to the tagged index.
    Generated g = generate(60, false, true);
    Bytes b;
    add(b, {0xF6, 0xC3, 0x01, 0x75, 0x00});
    size_t f0 = b.size() - 1;
    add(b, {0x0F, 0xBA, 0xE6, 0x01, 0x73, 0x00});
    size_t f0b = b.size() - 1;
    add(b, {0x8B, 0x53, 0x00, 0x83, 0xEE, 0x07, 0x8B, 0x4B, 0x08, 0x83, 0xF9, 0x00, 0x7D, 0x00});
    size_t toBytes = b.size() - 1;
    add(b, {0x8B, 0x43, 0x04, 0xA8, 0x03, 0x75, 0x00});
    size_t f2 = b.size() - 1;
    add(b, {0x8B, 0x00, 0xC1, 0xE9, 0x10, 0x81, 0xE1, 0xFF, 0x07, 0, 0, 0x81, 0xF9, 0xDF, 0x07, 0, 0, 0x76, 0x03, 0x8B,
            0x4A, 0xFC, 0x8B, 0x40, 0x08, 0x81, 0xE0, 0xFC, 0x03, 0, 0, 0x03, 0xF0, 0x3B, 0xF0, 0x7C, 0x00});
    size_t f1 = b.size() - 1;
    add(b, {0x3B, 0xF1, 0x73, 0x00});
    size_t f1b = b.size() - 1;
    add(b, {0x8B, 0x1C, 0x32, 0xC3});
    b[toBytes] = static_cast<uint8_t>(b.size() - toBytes - 1);
    add(b, {0xC1, 0xFE, 0x02, 0xC1, 0xE9, 0x10, 0x81, 0xE1, 0xFF, 0x07, 0, 0, 0x81, 0xF9, 0xDF, 0x07, 0, 0, 0x76, 0x03,
            0x8B, 0x4A, 0xFC, 0x3B, 0xF1, 0x73, 0x00});
    size_t fb = b.size() - 1;
    add(b, {0x0F, 0xB6, 0x1C, 0x32, 0xC1, 0xE3, 0x02, 0x83, 0xC3, 0x03, 0xC3});
    for (size_t j : {f1, f1b}) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    add(b, {0x2B, 0xF0});
    b[f2] = static_cast<uint8_t>(b.size() - f2 - 1);
    add(b, {0xC1, 0xFE, 0x02});
    b[fb] = static_cast<uint8_t>(b.size() - fb - 1);
    add(b, {0xC1, 0xE6, 0x02, 0x83, 0xC6, 0x07});
    for (size_t j : {f0, f0b}) b[j] = static_cast<uint8_t>(b.size() - j - 1);
    add(b, {0xBA, 0, 0, 0, 0});
    EXPECT_TRUE(codeIs(g, b));
}

// at: and at:put: take an instance of an Array class without named fields by its class word
// alone (cmp dword [ebx+4], class); an Array class with named fields, a registry without one or
// a class slot that is not a SmallInteger format leaves only the path through the class's format.
TEST_F(TInlinePrimTest, ArrayReceiversSkipTheClassFormatOnlyWhenItHasNoNamedFields) {
    struct FakeClass {
        ObjectHeader header;
        uint32_t body[3];
    };
    static FakeClass cls;
    struct Case {
        oop format;          // the class's third slot
        bool registered;
        bool shortcut;
    };
    const Case cases[] = {
        {makeSmallInteger(0x5000), true, true},
        {makeSmallInteger(0x5002), true, false},
        {nilValue, true, false},
        {makeSmallInteger(0x5000), false, false},
    };
    tInstallInlinePrimitives();
    for (const Case& c : cases) {
        cls.header = {addressOf(cls.body), 0, hasPtrsBit | 12u << 16};
        cls.body[0] = cls.body[1] = nilValue;
        cls.body[2] = c.format;
        registry[arrayClassOopX] = c.registered ? oopOf(&cls.header) : 0;
        for (uint32_t n : {60u, 61u}) {
            Generated g = generate(n, false);
            ASSERT_TRUE(g.ok) << n;
            EXPECT_TRUE(readsBack(g)) << n;
            Bytes compare = {0x81, 0x7B, 0x04};
            word(compare, oopOf(&cls.header));
            const uint8_t* code = at(g.start);
            bool found = std::search(code, code + g.size, compare.begin(), compare.end()) != code + g.size;
            EXPECT_EQ(found, c.shortcut) << n << " format " << c.format << " registered " << c.registered << "\n"
                                         << golden::listing(code, g.size, g.start);
        }
    }
    registry[arrayClassOopX] = 0;
}

// A generator whose jumps to its failure label do not reach in 8 bits is written with 32-bit jumps.
TEST_F(TInlinePrimTest, LongFailureJumpsWhereShortOnesDoNotReach) {
    tInstallInlinePrimitives();
    Generated g = generate(61);
    ASSERT_TRUE(g.ok);
    EXPECT_TRUE(readsBack(g));
    std::string text = golden::listing(at(g.start), g.size, g.start);
    // The first jump (immediate receiver) is the 32-bit jne, since at:put: is longer than 127 bytes.
    EXPECT_EQ(at(g.start)[3], 0x0F) << text;
    EXPECT_EQ(at(g.start)[4], 0x85) << text;
}

// The allocation stubs compare with eden's soft limit through immediates that are recorded, and
// rewritten when the limit changes; a fifth recorded limit is a translator problem.
TEST_F(TInlinePrimTest, AllocationStubsRecordTheirLimits) {
    uint32_t savedLimit = edenSoftLimit;
    edenSoftLimit = 0x12345678;
    ASSERT_TRUE(tMakeStoreAndNotBooleanStubs());
    ASSERT_NE(tCreateArrayStub, 0u);
    ASSERT_NE(tCopyingBlock1Stub, 0u);
    ASSERT_EQ(tAllocThresholdCount, 2u);
    for (uint32_t i = 0; i < tAllocThresholdCount; i++) {
        const uint8_t* p = at(tAllocThresholds[i]);
        EXPECT_EQ(p[0], 0x81);
        EXPECT_EQ(p[1], 0xF9);
        EXPECT_EQ(*reinterpret_cast<const uint32_t*>(p + 2), 0x12345678u);
    }
    EXPECT_TRUE(tAllocThresholds[0] > tCreateArrayStub && tAllocThresholds[0] < tCreateArrayStub + 32);
    EXPECT_TRUE(tAllocThresholds[1] > tCopyingBlock1Stub && tAllocThresholds[1] < tCopyingBlock1Stub + 32);
    edenSoftLimit = 0x11112222;
    patchAllocThresholds();
    for (uint32_t i = 0; i < tAllocThresholdCount; i++)
        EXPECT_EQ(*reinterpret_cast<const uint32_t*>(at(tAllocThresholds[i]) + 2), 0x11112222u);
    for (uint32_t i = 0; i < tStubRecordsUsed; i++) {
        std::string name = tStubRecords[i].name;
        if (name != "create array" && name != "make copying block 1 value") continue;
        std::string text = golden::listing(at(tStubRecords[i].address), tStubRecords[i].size, tStubRecords[i].address);
        EXPECT_EQ(text.find(".byte"), std::string::npos) << name << "\n" << text;
    }
    tRecordAllocThreshold(1);
    tRecordAllocThreshold(2);
    EXPECT_EQ(lastProblem, nullptr);
    tRecordAllocThreshold(3);
    EXPECT_STREQ(lastProblem, "threshold_refs table too small");
    edenSoftLimit = savedLimit;
}

}  // namespace
