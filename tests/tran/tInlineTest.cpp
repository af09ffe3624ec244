// Inline code of the special selectors byte for byte: + and -, the comparisons fused and alone, the identity tests, chains and the limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "glue/glue.h"
#include "mman/mmNewSpace.h"
#include "tEmitGolden.h"
#include "tran/tBytecodes.h"
#include "tran/tInline.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrimTable.h"
#include "tran/tStoreStubs.h"
#include "tran/tTranslate.h"

namespace {

using golden::add;
using golden::Bytes;
using golden::word;

// Code zone size that SetUp reserves anew for each test, so the addresses in the generated code
// differ between tests and the expectations are built from the real body address.
constexpr uint32_t zoneBytes = 256 * 1024;
// Made-up addresses with the low four bits clear. Bit 1 is clear in them, so the inline tag test
// takes them for something other than a SmallInteger, whose encoding is 4 * value + 3.
constexpr oop nilValue = 0x00AB0000, trueValue = 0x00AB0010, falseValue = 0x00AB0020;
// Last text passed to tProblemHandler, or null when there was none since SetUp. The tests print it
// when a translation fails, and some require it to be null at the end.
const char* lastProblem = nullptr;

// The special-selector Array (selector, argument count pairs) in a registry of its own.
constexpr uint32_t specialCount = 32;
// Two words for each selector: word 2 * s is the selector and word 2 * s + 1 its argument count.
// SetUp fills them before the first translation.
alignas(8) uint32_t specialPairs[2 * specialCount];
// Header of a fake Array object. The size field holds 8 * 32 = 256 bytes, which is the size of
// specialPairs; SetUp points dataPtr at those words.
alignas(8) ObjectHeader specialArray{0, 0x00AF0000, (8 * specialCount) << sizeFieldShift};
uint32_t registry[64];
// Selectors are spaced 16 bytes apart so that each one is recognizable in the code: selector 2 is
// 0x00AC0020, the value that the listings at the end show for <.
constexpr oop selectorOf(uint32_t s) { return 0x00AC0000 + 16 * s; }

// Puts the translator's global state in place around each test: a new code zone, entries for nil,
// true and false, and a registry whose special-selector entry is the fake Array. The tests then
// compare generated bytes and do not run the code.
class TInlineTest : public ::testing::Test {
protected:
    uint32_t* savedRegistry = nullptr;
    void SetUp() override {
        // The pages are asked for as executable, as a code zone needs.
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        ASSERT_NE(zone, nullptr);
        initPrimitiveTable();
        initNMethodZone(addressOf(zone), zoneBytes);
        initOperandStack();
        tNilEntry = tConstantEntry(nilValue);
        tTrueEntry = tConstantEntry(trueValue);
        tFalseEntry = tConstantEntry(falseValue);
        // The argument count is stored as a SmallInteger, so 1 appears as 7 and 0 as 3. Selector s
        // belongs to bytecode 160 + s in the tests below, for example 162 for selector 2.
        for (uint32_t s = 0; s < specialCount; s++) {
            specialPairs[2 * s] = selectorOf(s);
            specialPairs[2 * s + 1] = makeSmallInteger(s == 18 || s == 20 || s == 21 || s == 23 || s == 25 ? 0 : 1);
        }
        specialArray.dataPtr = addressOf(specialPairs);
        registry[specialSelectorsOopX] = addressOf(&specialArray);
        // The old registry pointer must be read before the next line replaces it, because TearDown
        // puts it back from here.
        savedRegistry = sysOopBody;
        sysOopBody = registry;
        tInlineLimit = tInlineLimitFull;
        lastProblem = nullptr;
        // The lambda captures nothing, so the text goes to the namespace-level lastProblem. Just
        // the pointer is kept, not a copy of the characters.
        tProblemHandler = [](const char* text) { lastProblem = text; };
    }
    // Undoes the global changes that could reach a later test: the problem handler, the registry,
    // and the inline limit, which IdentityTests lowers halfway through.
    void TearDown() override {
        tProblemHandler = nullptr;
        sysOopBody = savedRegistry;
        tInlineLimit = tInlineLimitFull;
    }
};

// Owns the bytecodes and literals that info points into. After describe has run, the vectors must
// not grow or be replaced until the translation is done, or those pointers dangle.
struct TestMethod {
    std::vector<uint8_t> bytecodes;
    std::vector<oop> literals;
    MethodInfo info{};
};
// Rebuilds info from nothing on each call, taking the pointers from the vectors as they are now.
// Tests that append bytecodes therefore do so before they translate. A primitive of -1 and
// noFailureTemp describe a method without a primitive.
MethodInfo& describe(TestMethod& m, uint32_t numArgs) {
    m.info = MethodInfo{};
    m.info.method = 0x00AD0000;
    m.info.bytecodeStart = m.bytecodes.data();
    m.info.bytecodeEnd = m.bytecodes.data() + m.bytecodes.size();
    m.info.numArgs = static_cast<uint8_t>(numArgs);
    m.info.literals = m.literals.data();
    m.info.literalCount = static_cast<uint32_t>(m.literals.size());
    m.info.failureTemp = noFailureTemp;
    m.info.primitive = -1;
    return m.info;
}

// The expected body is built forwards with the body's address known, so that rel32 operands and
// forward displacements can be filled in.
struct Body {
    // Address at which the translator really placed the body. Call operands are relative to the
    // end of their own instruction, so the same expected call has different bytes at another base.
    uint32_t base;
    Bytes b;
    void bytes(std::initializer_list<uint8_t> x) { add(b, x); }
    void w(uint32_t x) { word(b, x); }
    // The full form takes 5 bytes, opcode and 32-bit value. That is why jumps over one such load
    // have displacement 5, and jumps over a load and a short jmp have 7.
    void movEbx(oop x) { b.push_back(0xBB), word(b, x); }
    // A send of special selector s with one argument: mov edx, selector; call the send glue.
    void send(uint32_t s) {
        // Both instructions take 5 bytes, so a send is 10 bytes long. The jno of x + 1 skips 3
        // bytes of undoing, 3 of loading the argument and these 10, which gives its displacement
        // 0x10.
        b.push_back(0xBA);
        word(b, selectorOf(s));
        golden::rel32(b, base, {0xE8}, sendMissGlueTable[1]);
    }
    // A send of a literal selector without arguments.
    void send0(oop selector) {
        b.push_back(0xBA);
        word(b, selector);
        golden::rel32(b, base, {0xE8}, sendMissGlueTable[0]);
    }
    // An 8-bit displacement left open; answers where it is.
    size_t open8(uint8_t opcode) {
        // The zero is a placeholder until land8 fills it in. The answer is the index of the
        // displacement byte, not of the opcode.
        add(b, {opcode, 0});
        return b.size() - 1;
    }
    // Makes the open jump land at the current end. The distance counts from the byte after the
    // displacement: with the displacement at index 1 and the end at 7, it is 7 - 1 - 1 = 5. The
    // distance has to stay within 127, since the byte is signed.
    void land8(size_t at) { b[at] = static_cast<uint8_t>(b.size() - at - 1); }
    // The opcode may have one byte (0xE9) or two (0x0F and the condition); the answer is the index
    // of the first of the four displacement bytes in either case.
    size_t open32(std::initializer_list<uint8_t> op) {
        add(b, op);
        word(b, 0);
        return b.size() - 4;
    }
    // Counts from the end of the four displacement bytes and stores the distance low byte first,
    // as x86 reads it.
    void land32(size_t at) {
        uint32_t d = static_cast<uint32_t>(b.size() - at - 4);
        for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(d >> (8 * i));
    }
    // These are leave and ret, 2 bytes together; branches that return a small constant are thus 2
    // + 2 + 2 = 6 bytes long.
    void ret() { bytes({0xC9, 0xC3}); }
    // The test of a conditional jump on the Boolean in ebx (jump if false to the open jcc).
    size_t jumpIfFalseOnEbx() {
        // Start of the test sequence. The distance passed to the not-Boolean glue runs from here
        // to the return address of its call, so this must be taken before the first cmp is added.
        size_t test = b.size();
        b.push_back(0x81), b.push_back(0xFB), word(b, falseValue);
        size_t je = open8(0x74);
        b.push_back(0x81), b.push_back(0xFB), word(b, trueValue);
        size_t over = open8(0x74);
        // The two compares and two short jumps take 6 + 2 + 6 + 2 = 16 bytes, and a call 5, so the
        // distance is 21 when the shared stub is called directly.
        if (b.size() + 5 - test == tNotBooleanDistance) {
            golden::rel32(b, base, {0xE8}, tNotBooleanStub);   // the shared stub loads the distance
        } else {
            // Loading the distance into cl adds 4 bytes before the call, so they count too: 16 + 4
            // + 5 = 25. The size is read before add appends anything, which is why both lengths
            // are added here.
            add(b, {0x33, 0xC9, 0xB1, static_cast<uint8_t>(b.size() + 4 + 5 - test)});
            golden::rel32(b, base, {0xE8}, glueAddress(notBooleanGlue));
        }
        // A true Boolean continues behind the call. The jump for false is still open and is handed
        // to the caller, who lands it at the destination of the conditional jump.
        land8(over);
        return je;
    }
};

// Result of translate. On failure nm holds a value below lookupSmallestNMethod, and body and sends
// stay 0, so a test has to check nm before it uses them.
struct Translated {
    uint32_t nm = 0;
    uint32_t body = 0;
    uint32_t sends = 0;
};
// Translates the method, finds its body and counts the send sites in its map. Reading the count
// from the map, not from the bytes, shows whether each call was also recorded there.
Translated translate(TestMethod& m, uint32_t numArgs) {
    Translated t;
    t.nm = tTranslateInfo(describe(m, numArgs), 0x00AE0000, nullptr);
    // Smaller values are not nmethod addresses, so neither the body nor the map may be read
    // through them.
    if (t.nm < lookupSmallestNMethod) return t;
    t.body = nmBodyStart(nmAt(t.nm));
    // The walker hands its last argument through as c, so the counter reaches the lambda without a
    // capture.
    nmWalkMap(nmAt(t.nm), [](const MapItem& item, void* c) {
        if (item.kind == mapKindSend) ++*static_cast<uint32_t*>(c);
        return true;
    }, &t.sends);
    return t;
}
::testing::AssertionResult bodyIs(const Translated& t, const Bytes& expected) {
    // Only as many bytes as expected holds are compared; code that follows them in the nmethod is
    // not looked at. nmAt(0) turns the absolute address into an offset from zero.
    return golden::sameBytes(nmByte(nmAt(0), t.body), static_cast<uint32_t>(expected.size()), t.body, expected);
}

// One table row. Since expected is a plain function pointer, its lambda cannot capture; whatever
// depends on the address comes from the Body passed in.
struct InlineCase {
    const char* what;
    std::vector<uint8_t> bytecodes;
    uint32_t numArgs;
    uint32_t sends;                  // send sites the map must name
    void (*expected)(Body& b);
};

// + and - in their forms: both operands in registers, a small constant, a large constant, two
// constants folded, constants whose sum overflows, chains on the previous result and on the
// receiver's body in edx.
TEST_F(TInlineTest, AddAndSubtract) {
    // In the short form the constant is added untagged, 4 for 1, so the tag of x survives. On
    // overflow the addition is undone and the tagged constant, 7 for 1, goes into esi for the
    // send. A receiver with bit 1 clear jumps straight to that load, as nothing was added yet.
    const InlineCase cases[] = {
        {"x + 1", {16, 200, 101}, 1, 1,
         [](Body& b) {
             // The jz displacement 8 covers add (3), jno (2) and sub (3), and so lands on push 7.
             // Push and pop load esi in 3 bytes instead of 5.
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04, 0x71, 0x10, 0x83, 0xEB, 0x04,
                      0x6A, 0x07, 0x5E});
             b.send(0);
             b.ret();
         }},
        {"x - -32 (the smallest short constant)", {16, 249, 0xFF, 0xE0, 161, 101}, 1, 1,
         [](Body& b) {
             // The untagged step is 4 * -32 = -128, the lowest value a signed byte holds. The send
             // needs the tagged form, -128 + 3 = -125, which is the 0x83 pushed below.
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xEB, 0x80, 0x71, 0x10, 0x83, 0xC3, 0x80,
                      0x6A, 0x83, 0x5E});
             b.send(1);
             b.ret();
         }},
        {"x - y", {16, 17, 161, 101}, 2, 1,
         [](Body& b) {
             // The and of both operands keeps bit 1 only if both have it, so one test covers two
             // tags. The argument loses its tag before the subtraction, so that the result keeps
             // exactly one; on overflow both steps are reversed, since the send needs the original
             // operands.
             b.bytes({0x8B, 0x75, 0xEC, 0x8B, 0x5D, 0xF0, 0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02, 0x74, 0x0C, 0x83, 0xEE, 0x03,
                      0x2B, 0xDE, 0x71, 0x0F, 0x03, 0xDE, 0x83, 0xC6, 0x03});
             b.send(1);
             b.ret();
         }},
        {"x + 1000", {16, 249, 3, 232, 160, 101}, 1, 1,
         [](Body& b) {
             // Here esi starts untagged with 4 * 1000 = 4000. The failed tag test and the overflow
             // path meet at the final add of 3, which makes it the proper argument 4003.
             b.bytes({0x8B, 0x5D, 0xF0, 0xBE});
             b.w(4000);
             b.bytes({0xF6, 0xC3, 0x02, 0x74, 0x06, 0x03, 0xDE, 0x71, 0x0F, 0x2B, 0xDE, 0x83, 0xC6, 0x03});
             b.send(0);
             b.ret();
         }},
        {"3 + 4 folds to 7", {216, 3, 216, 4, 160, 101}, 0, 0, [](Body& b) { b.bytes({0x33, 0xDB, 0xB3, 0x1F, 0xC9, 0xC3}); }},
        {"-3 - 4 folds to -7", {249, 0xFF, 0xFD, 216, 4, 161, 101}, 0, 0,
         [](Body& b) {
             // The value is -7 * 4 + 3 = -25. Clearing ebx and setting its low byte works for
             // small positive values such as 31 above, but not for this one, so the full load is
             // expected.
             b.movEbx(makeSmallInteger(-7));
             b.ret();
         }},
        {"536870911 + 1 does not fold: an ordinary send", {28, 200, 101}, 0, 1,
         [](Body& b) {
             // The sum would be 536870912, one above smallIntegerMax, so both constants are loaded
             // and the send is left to produce the answer.
             b.bytes({0xBE, 0x07, 0, 0, 0});
             b.movEbx(makeSmallInteger(smallIntegerMax));
             b.send(0);
             b.ret();
         }},
        {"x + nil declines: an ordinary send", {16, 70, 160, 101}, 1, 1,
         [](Body& b) {
             b.bytes({0xBE});
             b.w(nilValue);
             b.bytes({0x8B, 0x5D, 0xF0});
             b.send(0);
             b.ret();
         }},
        {"x + 1 + 2: the first jno skips the second tag test", {16, 200, 216, 2, 160, 101}, 1, 2,
         [](Body& b) {
             // The jno stays open across the first send and the second tag test. A sum that did
             // not overflow is a SmallInteger already, whereas the answer of the send can be any
             // object and has to be tested.
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04});
             size_t jno = b.open8(0x71);
             b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
             b.send(0);
             b.bytes({0xF6, 0xC3, 0x02, 0x74, 0x08});
             b.land8(jno);
             b.bytes({0x83, 0xC3, 0x08, 0x71, 0x10, 0x83, 0xEB, 0x08, 0x6A, 0x0B, 0x5E});
             b.send(0);
             b.ret();
         }},
        {"x + 1 + 1000: the chained large constant tests its tag first", {16, 200, 249, 3, 232, 160, 101}, 1, 2,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04});
             size_t jno = b.open8(0x71);
             b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
             b.send(0);
             // Two paths meet after this test: the answer of the send passes through it, the
             // inline sum skips it. The jz displacement is 14: add (6), jno (2) and sub (6).
             b.bytes({0xF6, 0xC3, 0x02, 0x74, 0x0E});
             b.land8(jno);
             b.bytes({0x81, 0xC3});
             b.w(4000);
             b.bytes({0x71, 0x15, 0x81, 0xEB});
             b.w(4000);
             b.bytes({0xBE});
             b.w(4003);
             b.send(0);
             b.ret();
         }},
        {"iv1 + 1 + iv0: the jno skips reloading the body that edx still holds", {1, 200, 0, 160, 101}, 0, 2,
         [](Body& b) {
             // The first two loads fetch self and then its body into edx; the instance variable is
             // read from there.
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x5A, 0x04, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04});
             size_t jno = b.open8(0x71);
             b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
             b.send(0);
             // The call may have changed edx, so the send path loads the body again. The inline
             // path has made no call and lands behind the reload.
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12});
             b.land8(jno);
             b.bytes({0x8B, 0x32, 0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02, 0x74, 0x0C, 0x83, 0xEE, 0x03, 0x03, 0xDE, 0x71, 0x0F,
                      0x2B, 0xDE, 0x83, 0xC6, 0x03});
             b.send(0);
             b.ret();
         }},
        {"iv1 := iv1 + 1: the jno skips the body's reload, and the store into self uses edx", {1, 200, 89, 96}, 0, 1,
         [](Body& b) {
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x5A, 0x04, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04});
             size_t jno = b.open8(0x71);
             b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
             b.send(0);
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12});
             b.land8(jno);
             // The store first tests bit 27 of the word at offset 8 of self; if it is set, the
             // immutable-store entry is called and the plain store is skipped.
             b.bytes({0x8B, 0x75, 0xF4, 0x8B, 0x7E, 0x08, 0x0F, 0xBA, 0xE7, 0x1B, 0x73, 0x0C});
             golden::rel32(b.b, b.base, {0xE8}, tStoreImmutableEntry[1]);
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12, 0xEB, 0x1B, 0x89, 0x5A, 0x04, 0xB8});
             b.w(newSpaceLimit);
             // The store check is left out when newSpaceLimit is not below the address of self, or
             // when the stored value has bit 0 set, which marks a SmallInteger.
             b.bytes({0x3B, 0xC6, 0x73, 0x0F, 0xF6, 0xC3, 0x01, 0x75, 0x0A});
             golden::rel32(b.b, b.base, {0xE8}, tStoreCheckEntry[1]);
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x5D, 0xF4, 0xC9, 0xC3});
         }},
        {"x + 1 + iv0: edx did not hold the body, the jno stays", {16, 200, 0, 160, 101}, 1, 2,
         [](Body& b) {
             // Nothing had loaded the body before the sum, so both paths need the load that
             // follows. The jno therefore keeps its displacement 0x10 and lands directly behind
             // the send.
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04, 0x71, 0x10, 0x83, 0xEB, 0x04,
                      0x6A, 0x07, 0x5E});
             b.send(0);
             b.bytes({0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x32, 0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02, 0x74, 0x0C, 0x83, 0xEE,
                      0x03, 0x03, 0xDE, 0x71, 0x0F, 0x2B, 0xDE, 0x83, 0xC6, 0x03});
             b.send(0);
             b.ret();
         }},
    };
    for (const InlineCase& c : cases) {
        // The one literal serves the case that begins with bytecode 28; the other rows do not
        // refer to it.
        TestMethod m{c.bytecodes, {makeSmallInteger(smallIntegerMax)}};
        Translated t = translate(m, c.numArgs);
        ASSERT_GE(t.nm, lookupSmallestNMethod) << c.what << (lastProblem ? lastProblem : "");
        // Expected code is built after the translation, because its calls depend on where the body
        // ended up.
        Body b{t.body, {}};
        c.expected(b);
        EXPECT_TRUE(bodyIs(t, b.b)) << c.what;
        EXPECT_EQ(t.sends, c.sends) << c.what;
        EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr) << c.what;
        EXPECT_EQ(verifyActions(), nullptr) << c.what;
    }
    EXPECT_EQ(lastProblem, nullptr);
}

// The condition pairs of <, >, <=, >=, = and ~=, as the x86 condition nibbles.
struct Comparison {
    // Added to 160 this gives the bytecode, and it is also the index into the special selectors.
    uint8_t special;
    // The two conditions are opposites, which on x86 differ just in the lowest bit, such as 0xC
    // (less) and 0xD (not less).
    uint8_t ifTrue, ifFalse;
};
constexpr Comparison comparisons[] = {
    {2, 0xC, 0xD}, {3, 0xF, 0xE}, {4, 0xE, 0xF}, {5, 0xD, 0xC}, {6, 0x4, 0x5}, {7, 0x5, 0x4},
};

// Each comparison with a constant alone: true or false in ebx, the send on a non-SmallInteger.
TEST_F(TInlineTest, ComparisonsAlone) {
    for (const Comparison& k : comparisons) {
        TestMethod m{{16, 216, 5, static_cast<uint8_t>(160 + k.special), 101}, {}};
        Translated t = translate(m, 1);
        ASSERT_GE(t.nm, lookupSmallestNMethod) << int(k.special);
        Body b{t.body, {}};
        b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02});
        size_t notInt = b.open8(0x74);
        // The comparison uses tagged values on both sides: 4 * x + 3 against 23 orders the same
        // way as x against 5, so no tag has to be removed. The jcc skips 7 bytes, the load of
        // false and its jmp.
        b.bytes({0x83, 0xFB, 0x17, static_cast<uint8_t>(0x70 | k.ifTrue), 0x07});
        b.movEbx(falseValue);
        size_t done1 = b.open8(0xEB);
        b.movEbx(trueValue);
        size_t done2 = b.open8(0xEB);
        b.land8(notInt);
        // The argument register is loaded on the send path alone, because the inline compare has
        // the constant in its instruction.
        b.bytes({0xBE, 0x17, 0, 0, 0});
        b.send(k.special);
        b.land8(done1);
        b.land8(done2);
        b.ret();
        EXPECT_TRUE(bodyIs(t, b.b)) << int(k.special);
        EXPECT_EQ(t.sends, 1u);
        EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr);
    }
}

// Each comparison fused with the conditional jump after it: a short jcc on to the bytecode after
// the jump (patched when the walk gets there), a jmp to its destination, then the send whose
// answer the conditional jump tests as usual. Both jump senses.
TEST_F(TInlineTest, ComparisonsFusedWithConditionalJumps) {
    for (const Comparison& k : comparisons) {
        for (bool ifTrue : {false, true}) {
            // x op 5 ifTrue: [^1]. ^2 (or ifFalse: with the long jump-if-true)
            TestMethod m{{16, 216, 5, static_cast<uint8_t>(160 + k.special)}, {}};
            // Both jumps skip the two bytecodes 74 and 101, so the two senses share one layout and
            // differ in which answer takes the jump.
            if (ifTrue) add(m.bytecodes, {236, 2});
            else m.bytecodes.push_back(193);
            add(m.bytecodes, {74, 101, 75, 101});
            Translated t = translate(m, 1);
            ASSERT_GE(t.nm, lookupSmallestNMethod) << int(k.special) << (lastProblem ? lastProblem : "");
            Body b{t.body, {}};
            b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02});
            size_t notInt = b.open8(0x74);
            b.bytes({0x83, 0xFB, 0x17});
            // This jcc is the way on, not the way to the destination, so its condition is the one
            // under which the bytecode jump is not taken: the true condition for jump-if-false,
            // the false one for jump-if-true.
            size_t goOn = b.open8(static_cast<uint8_t>(0x70 | (ifTrue ? k.ifFalse : k.ifTrue)));
            size_t taken = b.open32({0xE9});
            b.land8(notInt);
            b.bytes({0xBE, 0x17, 0, 0, 0});
            b.send(k.special);
            size_t je;
            // Jump-if-true tests for true first and then for false, the reverse of
            // jumpIfFalseOnEbx, so the sequence is spelled out here.
            if (ifTrue) {
                size_t test = b.b.size();
                b.bytes({0x81, 0xFB});
                b.w(trueValue);
                je = b.open8(0x74);
                b.bytes({0x81, 0xFB});
                b.w(falseValue);
                size_t over = b.open8(0x74);
                EXPECT_EQ(b.b.size() + 5 - test, tNotBooleanDistance);
                golden::rel32(b.b, b.base, {0xE8}, tNotBooleanStub);   // the shared stub loads the distance
                b.land8(over);
            } else {
                je = b.jumpIfFalseOnEbx();
            }
            b.land8(goOn);
            b.bytes({0x33, 0xDB, 0xB3, 0x07});
            b.ret();
            // The fused jmp and the je after the send are two ways to the same bytecode
            // destination; here both land on the load of 2.
            b.land32(taken);
            b.land8(je);
            b.bytes({0x33, 0xDB, 0xB3, 0x0B});
            b.ret();
            EXPECT_TRUE(bodyIs(t, b.b)) << int(k.special) << (ifTrue ? " if true" : " if false");
            EXPECT_EQ(t.sends, 1u);
            EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr);
            EXPECT_EQ(verifyActions(), nullptr);
        }
    }
}

// x < 5 ifTrue: [^1]. ^self foo: x + 1: the fused jump to the else branch holds x, a SmallInteger,
// in ebx, so it lands past the load and tag test of x + 1, which the path of the comparison's send
// still takes; self stays lazy below the sum and goes straight into ebx for the send of foo:.
// The same jump with x + 1 on another slot (y + 1) lands on the load as usual.
TEST_F(TInlineTest, FusedJumpSkipsTheLoadAndTagTestOfTheOperandItTested) {
    const oop foo = 0x00AE1000;
    for (bool sameSlot : {true, false}) {
        // Bytecodes 16 and 17 push the two arguments, so the last operand choice decides whether
        // the else branch starts with the value the comparison has just tested.
        TestMethod m{{16, 216, 5, 162, 193, 74, 101, 68, static_cast<uint8_t>(sameSlot ? 16 : 17), 200, 128, 101}, {foo}};
        Translated t = translate(m, 2);
        ASSERT_GE(t.nm, lookupSmallestNMethod) << (lastProblem ? lastProblem : "");
        Body b{t.body, {}};
        b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02});
        size_t notInt = b.open8(0x74);
        b.bytes({0x83, 0xFB, 0x17});
        size_t goOn = b.open8(0x7C);
        size_t taken = b.open32({0xE9});
        b.land8(notInt);
        b.bytes({0xBE, 0x17, 0, 0, 0});
        b.send(2);
        size_t je = b.jumpIfFalseOnEbx();
        b.land8(goOn);
        b.bytes({0x33, 0xDB, 0xB3, 0x07});
        b.ret();
        // After the comparison's send ebx holds a Boolean, not x, so this path needs the load and
        // tag test in both variants.
        b.land8(je);
        if (!sameSlot) b.land32(taken);
        b.bytes({0x8B, 0x5D, static_cast<uint8_t>(sameSlot ? 0xF0 : 0xEC), 0xF6, 0xC3, 0x02, 0x74, 0x08});
        // The landing point is 8 bytes further on than in the other variant: load (3), test (3)
        // and jz (2).
        if (sameSlot) b.land32(taken);
        b.bytes({0x83, 0xC3, 0x04});
        size_t jno = b.open8(0x71);
        b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
        b.send(0);
        b.land8(jno);
        // The sum moves to esi as the argument before self is loaded into ebx; the other order
        // would overwrite it.
        b.bytes({0x89, 0xDE, 0x8B, 0x5D, 0xF4, 0xBA});
        b.w(foo);
        golden::rel32(b.b, b.base, {0xE8}, sendMissGlueTable[1]);
        b.ret();
        EXPECT_TRUE(bodyIs(t, b.b)) << (sameSlot ? "same slot" : "another slot");
        EXPECT_EQ(t.sends, 3u);
        EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr);
        EXPECT_EQ(verifyActions(), nullptr);
    }
}

// Once the long-jump threshold has dropped below 0 the fused jump on is a long jcc, patched
// like any long conditional jump.
TEST_F(TInlineTest, FusedJumpInItsLongForm) {
    TestMethod first{{96}, {}};
    ASSERT_GE(translate(first, 0).nm, lookupSmallestNMethod);   // the first translation's set-up
    TestMethod m{{16, 216, 5, 162, 193, 74, 101, 75, 101}, {}};
    describe(m, 1);
    // Space is laid out by hand here because translateBytecodes is called directly: code from
    // nmCodeOffset upwards, and the map in the second 1024 of the 2048 bytes.
    NMethod* nm = allocateNMethod(2048);
    ASSERT_NE(nm, nullptr);
    uint32_t block = nmAddress(nm);
    uint8_t* mapArea = nmByte(nm, 1024);
    mapBegin(mapArea, nmByte(nm, 2048), nullptr, 0);
    mapSetBases(addressOf(m.info.bytecodeStart), block);
    tLongJumpThreshold = -1;
    uint32_t end = translateBytecodes(m.info, block, nmByte(nm, nmCodeOffset), mapArea);
    // Results up to tRetryLongJumps are not end addresses. The next check makes sure that the code
    // stopped short of the map area.
    ASSERT_GT(end, tRetryLongJumps);
    ASSERT_LT(end, addressOf(mapArea));
    EXPECT_EQ(verifyActions(), nullptr);
    Body b{tBytecodeResult.bodyStart, {}};
    // The tag test's jz remains short; it skips cmp (3), the long jcc (6) and jmp (5), which makes
    // 14 or 0x0E.
    b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x0E, 0x83, 0xFB, 0x17});
    size_t goOn = b.open32({0x0F, 0x8C});
    size_t taken = b.open32({0xE9});
    b.bytes({0xBE, 0x17, 0, 0, 0});
    b.send(2);
    size_t test = b.b.size();
    b.bytes({0x81, 0xFB});
    b.w(falseValue);
    size_t je = b.open32({0x0F, 0x84});
    b.bytes({0x81, 0xFB});
    b.w(trueValue);
    size_t over = b.open8(0x74);
    // With the long je the sequence up to here is 6 + 6 + 6 + 2 = 20 bytes, so cl gets 20 + 9 =
    // 29. That differs from the shared stub's distance, so the glue is called directly.
    b.bytes({0x33, 0xC9, 0xB1, static_cast<uint8_t>(b.b.size() + 4 + 5 - test)});
    golden::rel32(b.b, b.base, {0xE8}, glueAddress(notBooleanGlue));
    b.land8(over);
    b.land32(goOn);
    b.bytes({0x33, 0xDB, 0xB3, 0x07});
    b.ret();
    b.land32(taken);
    b.land32(je);
    b.bytes({0x33, 0xDB, 0xB3, 0x0B});
    b.ret();
    EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(0), b.base), end - b.base, b.base, b.b));
    freeNMethod(nm);
}

// Other comparison forms: both operands in registers, a large constant, = with a non-constant
// argument (declined unless the receiver is a SmallInteger constant), a chain on a sum, a jump
// landing on the conditional jump (no fusing).
TEST_F(TInlineTest, ComparisonForms) {
    // Comparing changes neither operand, so unlike + and - there is nothing to undo, and a failed
    // tag test goes straight to the send with both registers still right.
    const InlineCase cases[] = {
        {"x < y", {16, 17, 162, 101}, 2, 1,
         [](Body& b) {
             b.bytes({0x8B, 0x75, 0xEC, 0x8B, 0x5D, 0xF0, 0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02});
             size_t notInt = b.open8(0x74);
             b.bytes({0x3B, 0xDE, 0x7C, 0x07});
             b.movEbx(falseValue);
             size_t d1 = b.open8(0xEB);
             b.movEbx(trueValue);
             size_t d2 = b.open8(0xEB);
             b.land8(notInt);
             b.send(2);
             b.land8(d1);
             b.land8(d2);
             b.ret();
         }},
        {"x > 1000", {16, 249, 3, 232, 163, 101}, 1, 1,
         [](Body& b) {
             // The constant is loaded tagged, 4003, where x + 1000 above starts with 4000. A
             // compare needs the tag on both sides, and the same register then serves as the
             // send's argument.
             b.bytes({0x8B, 0x5D, 0xF0, 0xBE});
             b.w(4003);
             b.bytes({0xF6, 0xC3, 0x02});
             size_t notInt = b.open8(0x74);
             b.bytes({0x3B, 0xDE, 0x7F, 0x07});
             b.movEbx(falseValue);
             size_t d1 = b.open8(0xEB);
             b.movEbx(trueValue);
             size_t d2 = b.open8(0xEB);
             b.land8(notInt);
             b.send(3);
             b.land8(d1);
             b.land8(d2);
             b.ret();
         }},
        {"x = y declines", {16, 17, 166, 101}, 2, 1,
         [](Body& b) {
             b.bytes({0x8B, 0x75, 0xEC, 0x8B, 0x5D, 0xF0});
             b.send(6);
             b.ret();
         }},
        {"3 = y is inlined", {216, 3, 16, 166, 101}, 1, 1,
         [](Body& b) {
             // The receiver 3 is already known to be a SmallInteger, yet the and of both registers
             // is still used for the test.
             b.bytes({0x8B, 0x75, 0xF0, 0x33, 0xDB, 0xB3, 0x0F, 0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02});
             size_t notInt = b.open8(0x74);
             b.bytes({0x3B, 0xDE, 0x74, 0x07});
             b.movEbx(falseValue);
             size_t d1 = b.open8(0xEB);
             b.movEbx(trueValue);
             size_t d2 = b.open8(0xEB);
             b.land8(notInt);
             b.send(6);
             b.land8(d1);
             b.land8(d2);
             b.ret();
         }},
        {"x + 1 < 1000: the jno skips the comparison's tag test", {16, 200, 249, 3, 232, 162, 101}, 1, 2,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0xF6, 0xC3, 0x02, 0x74, 0x08, 0x83, 0xC3, 0x04});
             size_t jno = b.open8(0x71);
             b.bytes({0x83, 0xEB, 0x04, 0x6A, 0x07, 0x5E});
             b.send(0);
             // The answer of the first send is tested here, while the jno of the sum lands behind
             // the jz, directly on the compare.
             b.bytes({0xF6, 0xC3, 0x02});
             size_t notInt = b.open8(0x74);
             b.land8(jno);
             b.bytes({0x81, 0xFB});
             b.w(4003);
             b.bytes({0x7C, 0x07});
             b.movEbx(falseValue);
             size_t d1 = b.open8(0xEB);
             b.movEbx(trueValue);
             size_t d2 = b.open8(0xEB);
             b.land8(notInt);
             b.bytes({0xBE});
             b.w(4003);
             b.send(2);
             b.land8(d1);
             b.land8(d2);
             b.ret();
         }},
    };
    for (const InlineCase& c : cases) {
        TestMethod m{c.bytecodes, {}};
        Translated t = translate(m, c.numArgs);
        ASSERT_GE(t.nm, lookupSmallestNMethod) << c.what << (lastProblem ? lastProblem : "");
        Body b{t.body, {}};
        c.expected(b);
        EXPECT_TRUE(bodyIs(t, b.b)) << c.what;
        EXPECT_EQ(t.sends, c.sends) << c.what;
        EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr) << c.what;
    }
    EXPECT_EQ(lastProblem, nullptr);
}

// == and ~~: a compare and true or false in ebx, or a single jcc when a conditional jump follows;
// no send. With the inline limit at 7 they are sent.
TEST_F(TInlineTest, IdentityTests) {
    // Identity compares the two words as they are, so there is no tag test and no send path, and
    // the map is expected to name no send for the test itself.
    const InlineCase cases[] = {
        {"^x == nil", {16, 70, 182, 101}, 1, 0,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0x81, 0xFB});
             b.w(nilValue);
             b.bytes({0x74, 0x07});
             b.movEbx(falseValue);
             b.bytes({0xEB, 0x05});
             b.movEbx(trueValue);
             b.ret();
         }},
        {"^x ~~ y", {16, 17, 179, 101}, 2, 0,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0x3B, 0x5D, 0xEC, 0x75, 0x07});
             b.movEbx(falseValue);
             b.bytes({0xEB, 0x05});
             b.movEbx(trueValue);
             b.ret();
         }},
        {"x == nil ifTrue: [^1]. ^2", {16, 70, 182, 193, 74, 101, 75, 101}, 1, 0,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0x81, 0xFB});
             b.w(nilValue);
             // The jump has the opposite condition and goes directly to the destination, 6 bytes
             // on, over the branch that returns 1. No Boolean is created, so the not-Boolean check
             // is missing as well.
             b.bytes({0x75, 0x06, 0x33, 0xDB, 0xB3, 0x07});
             b.ret();
             b.bytes({0x33, 0xDB, 0xB3, 0x0B});
             b.ret();
         }},
        {"x ~~ 3 ifFalse: [^1]. ^2 (long jump if true)", {16, 216, 3, 179, 236, 2, 74, 101, 75, 101}, 1, 0,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF0, 0x83, 0xFB, 0x0F, 0x75, 0x06, 0x33, 0xDB, 0xB3, 0x07});
             b.ret();
             b.bytes({0x33, 0xDB, 0xB3, 0x0B});
             b.ret();
         }},
        {"(self foo) == x: the result stays in ebx", {68, 112, 16, 182, 101}, 1, 1,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF4});
             b.send0(selectorOf(30));
             b.bytes({0x3B, 0x5D, 0xF0, 0x74, 0x07});
             b.movEbx(falseValue);
             b.bytes({0xEB, 0x05});
             b.movEbx(trueValue);
             b.ret();
         }},
        {"(self foo) == (self foo): the first result is popped for the compare", {68, 112, 68, 112, 182, 101}, 0, 2,
         [](Body& b) {
             b.bytes({0x8B, 0x5D, 0xF4});
             b.send0(selectorOf(30));
             // The second send needs ebx for its receiver, so the first result is pushed before it
             // and comes back in eax afterwards.
             b.bytes({0x53, 0x8B, 0x5D, 0xF4});
             b.send0(selectorOf(30));
             b.bytes({0x58, 0x3B, 0xD8, 0x74, 0x07});
             b.movEbx(falseValue);
             b.bytes({0xEB, 0x05});
             b.movEbx(trueValue);
             b.ret();
         }},
    };
    for (const InlineCase& c : cases) {
        // Bytecode 112 sends literal 0 without arguments, so selectorOf(30) stands here for foo.
        TestMethod m{c.bytecodes, {selectorOf(30)}};
        Translated t = translate(m, c.numArgs);
        ASSERT_GE(t.nm, lookupSmallestNMethod) << c.what << (lastProblem ? lastProblem : "");
        Body b{t.body, {}};
        c.expected(b);
        EXPECT_TRUE(bodyIs(t, b.b)) << c.what;
        EXPECT_EQ(t.sends, c.sends) << c.what;
        EXPECT_EQ(verifyNMethodMap(nmAt(t.nm)), nullptr) << c.what;
    }

    // The limit at 7: == is sent, < still inlined.
    tInlineLimit = tInlineLimitShort;
    // Bytecode 182 is special selector 182 - 160 = 22, above the limit of 7, while 162 below is
    // selector 2.
    TestMethod identity{{16, 70, 182, 101}, {}};
    Translated t = translate(identity, 1);
    ASSERT_GE(t.nm, lookupSmallestNMethod);
    Body b{t.body, {}};
    b.bytes({0xBE});
    b.w(nilValue);
    b.bytes({0x8B, 0x5D, 0xF0});
    b.send(22);
    b.ret();
    EXPECT_TRUE(bodyIs(t, b.b));
    EXPECT_EQ(t.sends, 1u);
    TestMethod less{{16, 216, 5, 162, 101}, {}};
    t = translate(less, 1);
    ASSERT_GE(t.nm, lookupSmallestNMethod);
    EXPECT_EQ(t.sends, 1u);
    // An inlined < also has one send in its map, so the count cannot tell the two forms apart. The
    // tag test right behind the 3-byte load of x does, because a plain send has none.
    EXPECT_TRUE(golden::sameBytes(nmByte(nmAt(0), t.body + 3), 3, t.body + 3, Bytes{0xF6, 0xC3, 0x02}));
}

// The inline code read back through the disassembler, jump and call targets named "T".
TEST_F(TInlineTest, ListingsReadBack) {
    // A listing may stop before the end of the method, as the third one does after its call; it
    // has to begin at the start of the body.
    struct Case {
        std::vector<uint8_t> bytecodes;
        uint32_t numArgs;
        const char* listing;
    } cases[] = {
        {{16, 200, 101}, 1,
         "mov -0x10(%ebp),%ebx\ntestb $2,%bl\njz T\nadd $4,%ebx\njno T\nsub $4,%ebx\npush $7\npop %esi\n"
         "mov $0xac0000,%edx\ncall T\nleave\nret\n"},
        {{16, 17, 161, 101}, 2,
         "mov -0x14(%ebp),%esi\nmov -0x10(%ebp),%ebx\nmov %ebx,%eax\nand %esi,%eax\ntestb $2,%al\njz T\nsub $3,%esi\n"
         "sub %esi,%ebx\njno T\nadd %esi,%ebx\nadd $3,%esi\nmov $0xac0010,%edx\ncall T\nleave\nret\n"},
        {{16, 216, 5, 162, 193, 74, 101, 75, 101}, 1,
         "mov -0x10(%ebp),%ebx\ntestb $2,%bl\njz T\ncmp $0x17,%ebx\njl T\njmp T\nmov $0x17,%esi\n"
         "mov $0xac0020,%edx\ncall T\n"},
        {{16, 17, 179, 101}, 2,
         "mov -0x10(%ebp),%ebx\ncmp -0x14(%ebp),%ebx\njnz T\nmov $0xab0020,%ebx\njmp T\nmov $0xab0010,%ebx\n"
         "leave\nret\n"},
    };
    for (const Case& c : cases) {
        TestMethod m{c.bytecodes, {}};
        Translated t = translate(m, c.numArgs);
        ASSERT_GE(t.nm, lookupSmallestNMethod);
        // As many instructions as the expected listing has lines.
        std::string expected = c.listing;
        // Adds up the lengths of as many instructions as the listing has newlines, each measured
        // where the one before it ended, so that the disassembler stops at the same instruction.
        uint32_t size = 0;
        for (char ch : expected)
            if (ch == '\n') size += disasmLength(nmByte(nmAt(0), t.body + size), 16, 1);
        std::vector<char> out(4096);
        // Each target is printed as T because the call targets depend on the addresses of this
        // run; the displacements themselves are covered by the byte comparisons above.
        disasmRange(nmByte(nmAt(0), t.body), size, t.body, out.data(), out.size(), nullptr,
                    [](uint32_t) { return "T"; }, 1, false);
        EXPECT_EQ(std::string(out.data()), expected);
    }
}

}  // namespace
