// Translation of small methods: header decoding, body bytes per bytecode group, jumps, sends, primitive heads and the finished block.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "glue/glue.h"
#include "stack/stZone.h"
#include "tEmitGolden.h"
#include "tran/tBytecodes.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrimTable.h"
#include "tran/tStoreStubs.h"
#include "tran/tTranslate.h"
#include "tran/tVerify.h"

namespace {

using golden::add;
using golden::Bytes;
using golden::word;

constexpr uint32_t zoneBytes = 256 * 1024;
constexpr oop nilValue = 0x00AB0000, trueValue = 0x00AB0010, falseValue = 0x00AB0020;
constexpr oop selectorA = 0x00AC0000, selectorB = 0x00AC0100;
const char* lastProblem = nullptr;

uint32_t primitiveSixty(uint32_t receiver, uint32_t) { return receiver; }

class TTranslateTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        ASSERT_NE(zone, nullptr);
        initPrimitiveTable();
        initNMethodZone(addressOf(zone), zoneBytes);
        initOperandStack();
        tNilEntry = tConstantEntry(nilValue);
        tTrueEntry = tConstantEntry(trueValue);
        tFalseEntry = tConstantEntry(falseValue);
        lastProblem = nullptr;
        tProblemHandler = [](const char* text) { lastProblem = text; };
    }
    void TearDown() override { tProblemHandler = nullptr; }
};

// A decoded method over the given bytecodes (ByteArray header form already stripped).
struct TestMethod {
    std::vector<uint8_t> bytecodes;
    std::vector<oop> literals;
    MethodInfo info{};
};
MethodInfo& describe(TestMethod& m, uint32_t numArgs, uint32_t numTemps, uint32_t frameSize = 0) {
    m.info = MethodInfo{};
    m.info.method = 0x00AD0000;
    m.info.bytecodeStart = m.bytecodes.data();
    m.info.bytecodeEnd = m.bytecodes.data() + m.bytecodes.size();
    m.info.numArgs = static_cast<uint8_t>(numArgs);
    m.info.numTemps = static_cast<uint8_t>(numTemps);
    m.info.frameSize = static_cast<uint8_t>(frameSize);
    m.info.literals = m.literals.data();
    m.info.literalCount = static_cast<uint32_t>(m.literals.size());
    m.info.failureTemp = noFailureTemp;
    m.info.primitive = -1;
    tDecodePrimitiveSpec(&m.info);
    return m.info;
}

// The bytes of a finished block from its body start up to the map (the primitive words excluded).
::testing::AssertionResult bodyIs(const NMethod* nm, const Bytes& expected) {
    uint32_t body = nmBodyStart(nm);
    return golden::sameBytes(nmByte(nmAt(0), body), static_cast<uint32_t>(expected.size()), body, expected);
}
// A call rel32 to target from the instruction at offset `at` of a body starting at base.
void call(Bytes& b, uint32_t base, uint32_t target) { golden::rel32(b, base, {0xE8}, target); }

TEST_F(TTranslateTest, HeaderForms) {
    MethodInfo info{};
    // SmallInteger form: push self, ^self, no-op; one temporary, no arguments, frame 12.
    tDecodeSmallIntegerHeader(0x44604000u | 0x40 | 0x04 | 3, 0, &info);
    EXPECT_EQ(info.bytecodeEnd - info.bytecodeStart, 2);
    EXPECT_EQ(info.bytecodeStart[0], 68);
    EXPECT_EQ(info.numTemps, 1);
    EXPECT_EQ(info.frameSize, 12);
    // Three more bytecodes in a SmallInteger last literal; the literal count drops by one.
    info = MethodInfo{};
    info.literalCount = 2;
    tDecodeSmallIntegerHeader(0x4470A000u | 0x80 | 0x10 | 3, 0x4C604003u, &info);
    EXPECT_EQ(info.bytecodeEnd - info.bytecodeStart, 5);
    EXPECT_EQ(info.literalCount, 1u);
    EXPECT_EQ(info.block, 1);
    EXPECT_EQ(info.numArgs, 1);

    const uint8_t extended[] = {0x80 | 0x10 | 0x08 | 0x20, 4, 2, 0, 96};
    info = MethodInfo{};
    ASSERT_TRUE(tDecodeByteHeader(extended, sizeof extended, &info));
    EXPECT_EQ(info.numArgs, 4);
    EXPECT_EQ(info.numTemps, 2);
    EXPECT_EQ(info.frameSize, 12);     // context receiver with frame size 0
    EXPECT_EQ(info.contextReceiver, 1);
    EXPECT_EQ(info.unwind, 1);
    EXPECT_EQ(info.handle, 0);
    EXPECT_EQ(info.block, 1);
    EXPECT_EQ(info.bytecodeEnd - info.bytecodeStart, 1);

    const uint8_t plain[] = {0x10 | 0x08 | 0x01, 96};
    info = MethodInfo{};
    ASSERT_TRUE(tDecodeByteHeader(plain, sizeof plain, &info));
    EXPECT_EQ(info.numArgs, 2);
    EXPECT_EQ(info.numTemps, 1);
    EXPECT_EQ(info.frameSize, 12);
    EXPECT_FALSE(tDecodeByteHeader(extended, 3, &info));
}

TEST_F(TTranslateTest, PrimitiveSpecifications) {
    registerPrimitive(60, reinterpret_cast<const void*>(primitiveSixty), 1);
    registerPrimitive(100, reinterpret_cast<const void*>(primitiveSixty), 2);
    struct Case {
        std::vector<uint8_t> bytecodes;
        uint32_t numArgs;
        int32_t primitive;
        uint8_t failureTemp;
    } cases[] = {
        {{254, 0, 60, 'C', 219, 3, 96}, 1, 60, 2},
        {{254, 0, 60, 77, 96}, 1, 60, 0},
        {{254, 0, 100, 96}, 1, primitiveMismatch, noFailureTemp},
        {{254, 1, 44, 102, 96}, 0, 300, noFailureTemp},     // unregistered: the variadic default entry
        {{68, 96}, 0, -1, noFailureTemp},
    };
    for (auto& c : cases) {
        TestMethod m{c.bytecodes, {}};
        MethodInfo& info = describe(m, c.numArgs, 3);
        EXPECT_EQ(info.primitive, c.primitive) << int(c.bytecodes[2]);
        EXPECT_EQ(info.failureTemp, c.failureTemp) << int(c.bytecodes[2]);
    }
}

// Finished blocks byte for byte from their body start, each with a sound map.
TEST_F(TTranslateTest, BodiesOfSmallMethods) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytecodes;
        uint32_t numArgs, numTemps;
        Bytes (*expected)(uint32_t body);
    } cases[] = {
        {"frameless ^self", {68, 96}, 0, 0, [](uint32_t) { return Bytes{0xC3}; }},
        {"frameless ^arg1 of two", {17, 101}, 2, 0, [](uint32_t) { return Bytes{0x89, 0xFB, 0xC3}; }},
        {"^self with a frame", {96}, 0, 1, [](uint32_t) { return Bytes{0x8B, 0x5D, 0xF4, 0xC9, 0xC3}; }},
        {"^true, 3 arguments", {99}, 3, 1,
         [](uint32_t) {
             Bytes b{0xBB};
             word(b, trueValue);
             add(b, {0xC9, 0xC2, 0x08, 0x00});
             return b;
         }},
        {"t := 0. ^t (one store, no reload)", {73, 76, 16, 101}, 0, 1,
         [](uint32_t) { return Bytes{0x33, 0xC0, 0xB0, 0x03, 0x89, 0x45, 0xF0, 0x8B, 0x5D, 0xF0, 0xC9, 0xC3}; }},
        {"pop of a lazy push emits nothing", {70, 102, 216, 5, 101}, 0, 1,
         [](uint32_t) { return Bytes{0x33, 0xDB, 0xB3, 0x17, 0xC9, 0xC3}; }},
        {"push -2 wide, dup, pop, ^top", {249, 0xFF, 0xFE, 104, 102, 101}, 0, 1,
         [](uint32_t) { return Bytes{0xBB, 0xFB, 0xFF, 0xFF, 0xFF, 0xC9, 0xC3}; }},
        {"true jump-if-false falls through", {71, 192, 99, 100}, 0, 1,
         [](uint32_t) {
             Bytes b{0xBB};
             word(b, trueValue);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"false jump-if-false jumps", {72, 192, 99, 100}, 0, 1,
         [](uint32_t) {
             Bytes b{0xEB, 0x00, 0xBB};   // the ^true after it is unreachable and left out
             word(b, falseValue);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"a true jumped to a jump-if-false is threaded past it", {71, 107, 72, 192, 99, 100}, 0, 1,
         [](uint32_t) {
             Bytes b{0xEB, 0x00, 0xBB};
             word(b, trueValue);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"self foo", {68, 112, 101}, 0, 1,
         [](uint32_t body) {
             Bytes b{0x8B, 0x5D, 0xF4, 0xBA};
             word(b, selectorA);
             call(b, body, sendMissGlueTable[0]);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"arg0 bar: arg1 (kind 1, extended form; not checked, so the receiver is tested as in kind 0)",
         {16, 17, 204, 0x21, 101}, 2, 0,
         [](uint32_t body) {
             Bytes b{0x8B, 0x75, 0xEC, 0x8B, 0x5D, 0xF0, 0xBA};
             word(b, selectorB);
             call(b, body, sendMissGlueTable[sendMissGlueIndex(0, 1)]);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"iv1 := arg0: immutability test, store, store check; the calls out reload self's body", {16, 89, 96}, 1, 0,
         [](uint32_t body) {
             Bytes b{0x8B, 0x75, 0xF4, 0x8B, 0x5D, 0xF0, 0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x0C};
             call(b, body, tStoreImmutableEntry[1]);
             add(b, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0xEB, 0x1D, 0x8B, 0x16, 0x89, 0x5A, 0x04, 0xB8});
             word(b, newSpaceLimit);
             add(b, {0x3B, 0xC6, 0x73, 0x0F, 0xF6, 0xC3, 0x01, 0x75, 0x0A});
             call(b, body, tStoreCheckEntry[1]);
             add(b, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x5D, 0xF4, 0xC9, 0xC3});
             return b;
         }},
        {"iv0 := 0: no store check for an immediate", {73, 88, 96}, 0, 0,
         [](uint32_t body) {
             Bytes b{0x8B, 0x75, 0xF4, 0x33, 0xDB, 0xB3, 0x03, 0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x0C};
             call(b, body, tStoreImmutableEntry[0]);
             add(b, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0xEB, 0x04, 0x8B, 0x16, 0x89, 0x1A, 0x8B, 0x5D, 0xF4, 0xC9, 0xC3});
             return b;
         }},
        {"iv0 := 0. iv6 := nil. ^iv6: the second store and the read use self's body still in edx; a field past the "
         "fourth is stored inline too, its immutable path through the glue with ecx = the field",
         {73, 88, 70, 218, 6, 6, 101}, 0, 0,
         [](uint32_t body) {
             Bytes b{0x8B, 0x75, 0xF4, 0x33, 0xDB, 0xB3, 0x03, 0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x0C};
             call(b, body, tStoreImmutableEntry[0]);
             add(b, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0xEB, 0x04, 0x8B, 0x16, 0x89, 0x1A});
             add(b, {0x8B, 0x75, 0xF4, 0xBB});
             word(b, nilValue);
             add(b, {0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x10, 0x33, 0xC9, 0xB1, 0x06});
             call(b, body, glueAddress(immutableStoreGlue));
             add(b, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0xEB, 0x03, 0x89, 0x5A, 0x18, 0x8B, 0x5A, 0x18, 0xC9, 0xC3});
             return b;
         }},
        {"{nil. nil}: flushed, count in ebx, consArray glue", {70, 70, 213, 1, 101}, 0, 1,
         [](uint32_t body) {
             Bytes b{0x68};
             word(b, nilValue);
             b.push_back(0x68);
             word(b, nilValue);
             add(b, {0x33, 0xDB, 0xB3, 0x02});
             call(b, body, glueAddress(consArrayGlue));
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"two copied values of the receiver", {203, 2, 102, 101}, 0, 1,
         [](uint32_t) {
             return Bytes{0x8B, 0x45, 0xF4, 0x8B, 0x00, 0x8B, 0x40, 0x08, 0x8B, 0x10, 0xFF, 0x32, 0xFF, 0x72, 0x04,
                          0x83, 0xC4, 0x04, 0x5B, 0xC9, 0xC3};
         }},
        {"bad bytecode 97 at index 2", {64, 97, 96}, 0, 1,
         [](uint32_t body) {
             Bytes b{0x33, 0xDB, 0xB3, 0x02};
             call(b, body, glueAddress(badBytecodeGlue));
             add(b, {0x8B, 0x5D, 0xF4, 0xC9, 0xC3});
             return b;
         }},
    };
    for (auto& c : cases) {
        TestMethod m{c.bytecodes, {selectorA, selectorB}};
        uint32_t nm = tTranslateInfo(describe(m, c.numArgs, c.numTemps), 0x00AE0000, nullptr);
        ASSERT_GE(nm, lookupSmallestNMethod) << c.what << (lastProblem ? lastProblem : "");
        EXPECT_TRUE(bodyIs(nmAt(nm), c.expected(nmBodyStart(nmAt(nm))))) << c.what;
        EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr) << c.what;
        EXPECT_EQ(nmNumArgs(nmAt(nm)), c.numArgs) << c.what;
        EXPECT_EQ(nmAt(nm)->vmethod, 0x00AD0000u) << c.what;
        EXPECT_EQ(nmAt(nm)->selector, 0x00AE0000u) << c.what;
    }
    EXPECT_EQ(lastProblem, nullptr);
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

// A send of kind 1 (no class test) or 2 (no tag test) leaves its receiver's tests out only when
// the method's check proved the receiver of that kind; a method translated without a check tests
// every receiver, whatever its sends' kinds say.
TEST_F(TTranslateTest, SendsLeaveOutReceiverTestsOnlyWhereTheCheckProvedThem) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytecodes;
        uint32_t numArgs;
        uint32_t sendArgs;
        uint32_t checkedKind;     // the send's kind after a check
    } cases[] = {
        {"arg0 bar: arg1, kind 1", {16, 17, 204, 0x21, 101}, 2, 1, 0},
        {"0 bar: arg0, kind 1", {73, 16, 204, 0x21, 101}, 1, 1, 1},
        {"Array new foo, kind 2", {212, 0, 205, 0x00, 101}, 0, 0, 2},
        {"self foo, kind 2", {68, 243, 0, 0, 101}, 0, 0, 0},
    };
    // The check reads the method and its literals: no method object, SmallIntegers for the selectors.
    const std::vector<oop> selectors = {makeSmallInteger(5), makeSmallInteger(6)};
    for (const Case& c : cases) {
        for (bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (check ? ", checked" : ", not checked"));
            TestMethod m{c.bytecodes, selectors};
            MethodInfo& info = describe(m, c.numArgs, 0);
            info.method = 0;
            if (check) ASSERT_EQ(tCheckBytecodes(&info), 0u);
            uint32_t nm = tTranslateInfo(info, 0, nullptr);
            ASSERT_GE(nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
            std::vector<uint32_t> glue;
            nmWalkMap(nmAt(nm), [](const MapItem& item, void* g) {
                if (item.kind == mapKindSend) static_cast<std::vector<uint32_t>*>(g)->push_back(item.glueIndex);
                return true;
            }, &glue);
            EXPECT_EQ(glue, std::vector<uint32_t>{sendMissGlueIndex(check ? c.checkedKind : 0, c.sendArgs)});
        }
    }
}

// The first translation generates the store and not-Boolean stubs by name; the N stub tests
// immutability (ecx back to the index for the glue), stores through ecx and checks inline.
TEST_F(TTranslateTest, StoreAndNotBooleanStubsAreGeneratedByName) {
    TestMethod m{{96}, {}};
    ASSERT_GE(tTranslateInfo(describe(m, 0, 0), 0, nullptr), lookupSmallestNMethod);
    EXPECT_EQ(verifyStoreStubs(), nullptr);
    uint32_t found = 0;
    for (uint32_t i = 0; i < tStubRecordsUsed; i++) {
        const TStubRecord& r = tStubRecords[i];
        std::string name = r.name;
        if (name != "store inst var N" && name != "notBoolean" && name.rfind("store inst var ", 0) != 0) continue;
        found++;
        std::string text = golden::listing(nmByte(nmAt(r.address), 0), r.size, r.address);
        EXPECT_EQ(text.find(".byte"), std::string::npos) << name << "\n" << text;
        if (name == "store inst var N") {
            EXPECT_EQ(r.address, tStoreInstVarNEntry);
            Bytes b{0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x08, 0xC1, 0xE9, 0x02};
            golden::rel32(b, r.address, {0xE9}, glueAddress(immutableStoreGlue));
            add(b, {0x8B, 0x16, 0x89, 0x1C, 0x0A, 0xB8});
            word(b, newSpaceLimit);
            add(b, {0x3B, 0xC6});
            EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(r.address), 0), static_cast<uint32_t>(b.size()), r.address, b));
            EXPECT_NE(text.find("jmp"), std::string::npos);
        }
        if (name == "notBoolean") {
            Bytes b{0x33, 0xC9, 0xB1, static_cast<uint8_t>(tNotBooleanDistance)};
            golden::rel32(b, r.address, {0xE9}, glueAddress(notBooleanGlue));
            EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(r.address), 0), static_cast<uint32_t>(b.size()), r.address, b));
        }
    }
    EXPECT_EQ(found, 6u);
}

// jump-if-false on an argument: the short jcc, the other Boolean, and the not-Boolean call.
TEST_F(TTranslateTest, ConditionalJumpOnAValue) {
    TestMethod m{{16, 192, 99, 100}, {}};
    uint32_t nm = tTranslateInfo(describe(m, 1, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    uint32_t body = nmBodyStart(nmAt(nm));
    Bytes b{0x8B, 0x5D, 0xF0, 0x81, 0xFB};
    word(b, falseValue);
    add(b, {0x74, 0x14, 0x81, 0xFB});
    word(b, trueValue);
    add(b, {0x74, 0x05});
    call(b, body, tNotBooleanStub);
    // The shared stub loads ecx with the distance from the first comparison (after the
    // operand's load, which must not run again on the image's answer) to the call's return.
    EXPECT_EQ(b.size() - 3, tNotBooleanDistance);
    EXPECT_EQ(tNotBooleanDistance, 0x15u);
    b.push_back(0xBB);
    word(b, trueValue);
    add(b, {0xC9, 0xC3, 0xBB});
    word(b, falseValue);
    add(b, {0xC9, 0xC3});
    EXPECT_TRUE(bodyIs(nmAt(nm), b));
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
}

// A loop: the head flushes and is laid on the code alignment boundary by long no-ops, the back
// jump checks the stack limit, calls the interrupt check and jumps to the head.
TEST_F(TTranslateTest, LoopJumpBack) {
    //  0: loop head  1: push self  2: send foo  3: jump if false +2  4: jump back to 0  6: ^self
    TestMethod m{{103, 68, 112, 193, 227, 250, 96}, {selectorA}};
    uint32_t nm = tTranslateInfo(describe(m, 0, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
    uint32_t body = nmBodyStart(nmAt(nm));
    ASSERT_EQ(body - nm, 66u);
    // The 62 bytes from offset 66 to the next line at 128 would outweigh the loop's five
    // bytecodes: the head is not padded.
    Bytes b;
    uint32_t head = body;
    EXPECT_EQ(head - nm, 66u);
    add(b, {0x8B, 0x5D, 0xF4, 0xBA});
    word(b, selectorA);
    call(b, body, sendMissGlueTable[0]);
    b.push_back(0x81);
    b.push_back(0xFB);
    word(b, falseValue);
    add(b, {0x74, 0x00});
    size_t jeFalse = b.size() - 1;
    b.push_back(0x81);
    b.push_back(0xFB);
    word(b, trueValue);
    add(b, {0x74, 0x05});
    call(b, body, tNotBooleanStub);                             // 21 bytes from the start of bytecode 3
    add(b, {0x3B, 0x25});
    word(b, addressOf(&stackLimit));
    golden::rel32(b, body, {0x0F, 0x83}, head);
    call(b, body, glueAddress(interruptCheckGlue));
    golden::rel32(b, body, {0xE9}, head);
    b[jeFalse] = static_cast<uint8_t>(b.size() - jeFalse - 1);
    add(b, {0x8B, 0x5D, 0xF4, 0xC9, 0xC3});
    EXPECT_TRUE(bodyIs(nmAt(nm), b));
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
}

// A non-local return ends its path. When cannotReturn: answers, the code after the glue call
// is what the next join lays down: entered as it stands at the return's depth, after a push of
// the answer (ebx) at one more, else behind a return that answers it; the bytecode after the
// return keeps the call's return address as its native position.
TEST_F(TTranslateTest, TheAnsweredPathOfANonLocalReturnIsSettledAtTheNextJoin) {
    // mov ebx, nil; leave; ret: the ^nil of a one-argument block with a frame.
    auto returnNil = [](Bytes b) {
        b.push_back(0xBB);
        word(b, nilValue);
        add(b, {0xC9, 0xC3});
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytecodes;
        Bytes after;           // the bytes right after the call of the non-local return glue
    } cases[] = {
        // b ifTrue: [^nil]. ^nil
        {"a join at its depth is entered as it stands", {16, 194, 70, 222, 1, 70, 101}, returnNil({})},
        // ^b ifTrue: [true] ifFalse: [^nil]: push ebx, then the join's pop ebx, leave, ret
        {"a join one deeper takes the answer", {16, 193, 71, 109, 70, 222, 1, 101}, {0x53, 0x5B, 0xC9, 0xC3}},
        // b ifTrue: [nil. ^nil]. ^nil, the first nil left below the return's value
        {"a join shallower than the path returns the answer", {16, 195, 70, 70, 222, 1, 70, 101}, returnNil({0xC9, 0xC3})},
    };
    for (const Case& c : cases) {
        TestMethod m{c.bytecodes, {}};
        MethodInfo& info = describe(m, 1, 0);
        info.block = 1;
        uint32_t table = 0;
        uint32_t nm = tTranslateInfo(info, 0, &table);
        ASSERT_GE(nm, lookupSmallestNMethod) << c.what << (lastProblem ? lastProblem : "");
        const uint8_t* body = nmByte(nmAt(nm), nmBodyStart(nmAt(nm)) - nm);
        const uint8_t* end = nmByte(nmAt(nm), nmBlockSize(nmAt(nm)));
        const uint8_t* ret = nullptr;
        for (const uint8_t* p = body; p + 5 <= end && !ret; p++) {
            int32_t rel;
            memcpy(&rel, p + 1, 4);
            if (*p == 0xE8 && addressOf(p + 5) + static_cast<uint32_t>(rel) == glueAddress(nonLocalReturnGlue)) ret = p + 5;
        }
        ASSERT_NE(ret, nullptr) << c.what;
        ASSERT_LE(ret + c.after.size(), end) << c.what;
        EXPECT_EQ(Bytes(ret, ret + c.after.size()), c.after) << c.what;
        // The bytecode after the return (its call is 2 bytes long) maps to the return address.
        size_t nlr = 0;
        while (c.bytecodes[nlr] != 222) nlr++;
        const uint32_t* pcs = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(table));
        EXPECT_EQ(pcs[nlr + 2], addressOf(ret) - nm) << c.what;
    }
}

TEST_F(TTranslateTest, ProblemsAndUnbuiltBytecodesAnswerInvalid) {
    struct Case {
        std::vector<uint8_t> bytecodes;
        const char* problem;
    } cases[] = {
        {{68, 224, 0, 96}, "Loop head stack error"},   // 1024 bytes back, no head there
        {{68, 68, 242, 0, 101}, "Send to non-literal super"},
        {{68, 33, 96}, nullptr},                        // literal 5 of a method with one
        {{68, 209}, nullptr},                           // cut short by the end
    };
    for (auto& c : cases) {
        lastProblem = nullptr;
        TestMethod m{c.bytecodes, {selectorA}};
        EXPECT_EQ(tTranslateInfo(describe(m, 0, 1), 0, nullptr), lookupInvalidMethod);
        if (c.problem) EXPECT_STREQ(lastProblem, c.problem);
        else EXPECT_EQ(lastProblem, nullptr);
    }
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

// In a method whose receiver may be a context, fields are read and written through the glue.
TEST_F(TTranslateTest, ContextReceiverFieldsGoThroughTheGlue) {
    TestMethod m{{0, 16, 89, 101}, {}};
    MethodInfo& info = describe(m, 1, 0, 12);
    info.contextReceiver = 1;
    uint32_t nm = tTranslateInfo(info, 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    uint32_t body = nmBodyStart(nmAt(nm));
    Bytes b{0x8B, 0x5D, 0xF4, 0x33, 0xC9};
    call(b, body, glueAddress(instVarFetchGlue));
    add(b, {0x53, 0x8B, 0x75, 0xF4, 0x8B, 0x5D, 0xF0, 0x33, 0xC9, 0xB1, 0x01});
    call(b, body, glueAddress(contextStoreGlue));
    add(b, {0x5B, 0xC9, 0xC3});
    EXPECT_TRUE(bodyIs(nmAt(nm), b));
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
}

TEST_F(TTranslateTest, ExtendedTrailerAndPrimitiveWords) {
    TestMethod four{{96}, {}};
    uint32_t nm = tTranslateInfo(describe(four, 4, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
    EXPECT_TRUE(nmIsExtended(nmAt(nm)));
    EXPECT_EQ(nmNumArgs(nmAt(nm)), 4u);
    EXPECT_EQ(nmNumTemps(nmAt(nm)), 0u);
    EXPECT_EQ(nmFrameSize(nmAt(nm)), 0u);
    EXPECT_TRUE(bodyIs(nmAt(nm), Bytes{0xC2, 0x0C, 0x00}));
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);

    registerPrimitive(60, reinterpret_cast<const void*>(primitiveSixty), 1);
    TestMethod prim{{254, 0, 60, 77, 96}, {}};
    nm = tTranslateInfo(describe(prim, 1, 1), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    const NMethod* p = nmAt(nm);
    EXPECT_TRUE(p->header & nmHasPrimBit);
    EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(0), nmRestartAddress(p)), 3, nmRestartAddress(p), Bytes{0x5B, 0xC9, 0xC3}));
    EXPECT_EQ(nmReturnAddress(p), nm - 1);
    EXPECT_GT(nmRestartAddress(p), nmBodyStart(p));
    // The failure value (the stack's first value) is popped into the temporary at [ebp-20].
    EXPECT_TRUE(bodyIs(p, Bytes{0x8F, 0x45, 0xEC, 0x8B, 0x5D, 0xF4, 0xC9, 0xC3}));
    EXPECT_EQ(verifyNMethodMap(p), nullptr);
}

// A map area too small for the sites makes the driver retry with a larger one; a long body
// makes it retry with a larger code area; the answers stay sound.
TEST_F(TTranslateTest, RetriesWithLargerAreas) {
    TestMethod sends{{}, {selectorA}};
    for (int i = 0; i < 40; i++) sends.bytecodes.insert(sends.bytecodes.end(), {68, 112, 102});
    sends.bytecodes.push_back(96);
    uint32_t nm = tTranslateInfo(describe(sends, 0, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
    uint32_t count = 0;
    nmWalkMap(nmAt(nm), [](const MapItem& item, void* c) {
        if (item.kind == mapKindSend) ++*static_cast<uint32_t*>(c);
        return true;
    }, &count);
    EXPECT_EQ(count, 40u);

    // More forward jumps than the action table first holds: it grows.
    TestMethod jumps{{}, {}};
    for (int i = 0; i < 1100; i++) jumps.bytecodes.insert(jumps.bytecodes.end(), {107, 64});
    jumps.bytecodes.push_back(96);
    lastProblem = nullptr;
    nm = tTranslateInfo(describe(jumps, 0, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
    EXPECT_EQ(verifyActions(), nullptr);

    // Sends of 5 arguments: each bytecode triple emits far more than the code area allows for it.
    TestMethod wide{{}, {selectorA}};
    for (int i = 0; i < 30; i++) wide.bytecodes.insert(wide.bytecodes.end(), {68, 16, 17, 18, 19, 16, 252, 5, 0, 102});
    wide.bytecodes.push_back(96);
    nm = tTranslateInfo(describe(wide, 5, 0), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

}  // namespace

namespace {

// A jump within the bytecode threshold whose code lies beyond a short displacement makes the
// translation start over with long jumps; one that reaches stays short.
TEST_F(TTranslateTest, ShortJumpOutOfReachRetriesLong) {
    struct Case {
        std::vector<uint8_t> bytecodes;
        Bytes jump;   // the first bytes of the jcc after mov ebx, [ebp-16] and cmp ebx, false
    } cases[] = {
        {{16, 198, 16, 88, 16, 89, 16, 90, 64, 96}, {0x0F, 0x84}},   // three stores: well over 127 bytes
        {{16, 196, 16, 88, 16, 89, 96}, {0x74}},                      // two stores: within reach
    };
    for (auto& c : cases) {
        TestMethod m{c.bytecodes, {}};
        uint32_t nm = tTranslateInfo(describe(m, 1, 0), 0, nullptr);
        ASSERT_GE(nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
        const uint8_t* body = nmByte(nmAt(0), nmBodyStart(nmAt(nm)));
        EXPECT_TRUE(std::equal(c.jump.begin(), c.jump.end(), body + 9)) << int(c.bytecodes[1]);
        EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr);
        EXPECT_EQ(verifyActions(), nullptr);
    }
}

}  // namespace

namespace {

uint32_t runResult;

// Calls translated code at entry with the receiver in ebx and two arguments in esi and edi, on
// the test's own stack, and answers ebx on return.
uint32_t runTranslated(uint32_t entry, uint32_t receiver, uint32_t arg0, uint32_t arg1) {
    static uint8_t* area = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    TCode code;
    tCodeInit(&code, area, 4096);
    tEmit3(&code, 0x55, 0x53, 0x56);
    tEmit1(&code, 0x57);
    tEmitMovRI(&code, regEbx, receiver);
    tEmitMovRI(&code, regEsi, arg0);
    tEmitMovRI(&code, regEdi, arg1);
    tEmitCall(&code, entry);
    const uint8_t store = 0x89;
    tEmitAbs(&code, &store, 1, regEbx, addressOf(&runResult));
    tEmit3(&code, 0x5F, 0x5E, 0x5B);
    tEmit2(&code, 0x5D, 0xC3);
    EXPECT_TRUE(tCodeOk(&code));
    reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(area))();
    return runResult;
}

// Translated methods run to the results their bytecodes mean: joins carrying stack values,
// loops with their limit check, temporary and instance-variable stores, frameless reads.
TEST_F(TTranslateTest, TranslatedMethodsRun) {
    stackLimit = 0;
    uint32_t fields[2] = {makeSmallInteger(40), makeSmallInteger(41)};
    ObjectHeader object{addressOf(fields), 0x00AF0000, hasPtrsBit | (8u << sizeFieldShift)};
    uint32_t self = addressOf(&object);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytecodes;
        uint32_t numArgs, numTemps;
        uint32_t arg0, arg1, result;
    } cases[] = {
        // b ifTrue: [1] ifFalse: [2]
        {"choose true", {16, 193, 74, 107, 75, 101}, 1, 0, trueValue, 0, makeSmallInteger(1)},
        {"choose false", {16, 193, 74, 107, 75, 101}, 1, 0, falseValue, 0, makeSmallInteger(2)},
        // [b] whileTrue: [b := false]. ^b
        {"loop once", {103, 16, 195, 72, 76, 227, 249, 16, 101}, 1, 0, trueValue, 0, falseValue},
        // x := a. y := b. ^y
        {"instance variable stores", {16, 88, 17, 89, 1, 101}, 2, 0, makeSmallInteger(5), makeSmallInteger(6), makeSmallInteger(6)},
        {"frameless instance variable", {1, 101}, 0, 0, 0, 0, makeSmallInteger(41)},
        {"frameless second argument", {17, 101}, 2, 0, 1, 2, 2},
        // | t | t := a. ^t (with dup, pop)
        {"temporary store", {16, 104, 77, 102, 17, 101}, 1, 1, makeSmallInteger(9), 0, makeSmallInteger(9)},
        {"^true after a false test", {72, 192, 100, 99}, 0, 0, 0, 0, trueValue},
        // ^(a and: [b]) through a threaded jump-if-false past the pushed false
        {"and: true true", {16, 193, 17, 107, 72, 192, 99, 100}, 2, 0, trueValue, trueValue, trueValue},
        {"and: true false", {16, 193, 17, 107, 72, 192, 99, 100}, 2, 0, trueValue, falseValue, falseValue},
        {"and: false true", {16, 193, 17, 107, 72, 192, 99, 100}, 2, 0, falseValue, trueValue, falseValue},
        // a pushed true jumped to a jump-if-false goes past it
        {"threaded constant", {71, 107, 72, 192, 99, 100}, 0, 1, 0, 0, trueValue},
        // a's field 1 := b. ^a's field 0 + nothing: the wide and the short forms
        {"fields of a temporary's object", {16, 17, 246, 0, 1, 217, 0x01, 245, 0, 0, 102, 101}, 2, 0, 0, makeSmallInteger(7),
         makeSmallInteger(7)},
    };
    for (auto& c : cases) {
        if (c.arg0 == 0) c.arg0 = self;
        fields[0] = makeSmallInteger(40);
        fields[1] = makeSmallInteger(41);
        TestMethod m{c.bytecodes, {}};
        uint32_t nm = tTranslateInfo(describe(m, c.numArgs, c.numTemps), 0, nullptr);
        ASSERT_GE(nm, lookupSmallestNMethod) << c.what;
        EXPECT_EQ(runTranslated(nm + nmLayout.entryNoCheck, self, c.arg0, c.arg1), c.result) << c.what;
        if (c.bytecodes[1] == 88) {
            EXPECT_EQ(fields[0], c.arg0);
            EXPECT_EQ(fields[1], c.arg1);
        }
    }
}

}  // namespace

namespace {

// With the driver's stop installed a translator problem is fatal (its report goes to the debug
// stream, outside what the death test reads).
TEST(TTranslateDeathTest, ProblemStopsTheEngine) {
    void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    ASSERT_NE(zone, nullptr);
    initTranslator(addressOf(zone), zoneBytes);
    TestMethod m{{68, 68, 242, 0, 101}, {selectorA}};
    EXPECT_DEATH(tTranslateInfo(describe(m, 0, 1), 0, nullptr), "");
}

}  // namespace

namespace {

// Fixed stubs are written where the zone top gave room, padded to whole words, and named.
TEST_F(TTranslateTest, FixedStubsAreMeasuredPlacedAndNamed) {
    uint32_t first = generateFixedStub([](TCode* code) { tEmit1(code, 0xC3); }, "one byte");
    uint32_t second = genNamedStubForArgs([](TCode* code, uint32_t n) {
        tEmitLoadCount(code, regEax, n);
        tEmit1(code, 0xC3);
    }, 5, "count ");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(first), 0), 4, first, Bytes{0xC3, 0x90, 0x90, 0x90}));
    EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(second), 0), 8, second, Bytes{0x33, 0xC0, 0xB0, 0x05, 0xC3, 0x90, 0x90, 0x90}));
    EXPECT_EQ(first % 4, 0u);
    ASSERT_GE(tStubRecordsUsed, 2u);
    EXPECT_STREQ(tStubRecords[tStubRecordsUsed - 1].name, "count 5");
    EXPECT_STREQ(tStubRecords[tStubRecordsUsed - 2].name, "one byte");
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

}  // namespace
