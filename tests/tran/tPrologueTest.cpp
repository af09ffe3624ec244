// Method prologues: golden bytes of entries, primitive calls, frames, abort stubs; frameless rule; layout.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "glue/glue.h"
#include "mman/mmObject.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tEmitGolden.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrologue.h"

namespace {

using golden::add;
using golden::Bytes;
using golden::word;

constexpr uint32_t zoneBytes = 128 * 1024;
constexpr oop nilValue = 0x00AB0000;
// Null means no problem has been reported since the last reset. The handler installed in SetUp
// writes it, and the tests compare it either with null or with the expected text.
const char* lastProblem = nullptr;

class TPrologueTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        ASSERT_NE(zone, nullptr);
        // The zone has to exist before tInitPrologue runs, because the abort stubs which that call
        // makes are placed in this zone, at or above nmZoneTop.
        initNMethodZone(addressOf(zone), zoneBytes);
        lastProblem = nullptr;
        // Recording the text lets a test look at a refused translation afterwards. The handler
        // goes in before tInitPrologue, so a problem raised there is caught too.
        tProblemHandler = [](const char* text) { lastProblem = text; };
        ASSERT_TRUE(tInitPrologue());
    }
    void TearDown() override { tProblemHandler = nullptr; }
};

uint32_t glue(void (*entry)()) { return glueAddress(entry); }
uint32_t limitAddress() { return addressOf(&stackLimit); }

// The layout constants the image asks for by name, as measured.
TEST_F(TPrologueTest, LayoutConstantsByName) {
    struct Named {
        const char* name;
        uint32_t value;
    };
    const Named expected[] = {
        {"cannotResumeEntry", 16}, {"abortSendMissReturnOffset", 30}, {"entry", 32}, {"entryNonImm", 39},
        {"entryNoCheck", 46},      {"glueEntry", 46},                 {"blockEntry", 32}, {"blockGlueEntry", 32},
        {"primitiveJumpSize", primitiveJumpSize},
    };
    for (const Named& n : expected) {
        // The odd starting value makes a lookup that answers true without storing anything fail
        // the comparison below.
        uint32_t value = 0xDEAD;
        EXPECT_TRUE(tLayoutConstant(n.name, &value)) << n.name;
        EXPECT_EQ(value, n.value) << n.name;
    }
    uint32_t value;
    EXPECT_FALSE(tLayoutConstant("entries", &value));
    EXPECT_EQ(nmLayout.bodyOffsetPosition, 23u);
    EXPECT_EQ(verifyPrologueLayout(), nullptr);
    // The send glue table pairs each send-miss glue with its kind's entry.
    for (uint32_t i = 0; i < sendGlueEntryCount; i++) {
        // The table runs in groups of five per kind. Entry 3 is kind 0 and enters at 32, with the
        // full class check; entry 12 is kind 2 and enters at 39, past the tag test; entry 7 is
        // kind 1 and enters at 46, past the whole check.
        uint32_t kind = i / 5;
        EXPECT_EQ(sendGlueEntries[i].glue, sendMissGlueTable[i]);
        EXPECT_EQ(sendGlueEntries[i].entryOffset, kind == 0 ? 32u : kind == 2 ? 39u : 46u) << i;
    }
}

// A damaged layout or table is named by the verifier.
TEST_F(TPrologueTest, VerifierNamesDamage) {
    // The class check fills offsets 32 to 45, which is 14 bytes, so moving its end by one makes it
    // 15. The first two kinds of damage are undone before the next is made, so that each message
    // comes from its own cause.
    nmLayout.entryNoCheck++;
    EXPECT_STREQ(verifyPrologueLayout(), "the class check has the wrong length");
    nmLayout.entryNoCheck--;
    sendGlueEntries[7].glue++;
    EXPECT_STREQ(verifyPrologueLayout(), "a send glue entry names the wrong glue");
    sendGlueEntries[7].glue--;
    // The first code word is the 0xB8 opcode followed by the low three bytes of the stub address.
    // Flipping bit 8 therefore leaves the opcode alone and changes only the address that is
    // loaded.
    nmLayout.firstCodeWords[3] ^= 0x100;
    EXPECT_STREQ(verifyPrologueLayout(), "a first code word does not load its abort stub");
}

// The seven abort stubs, byte for byte.
TEST_F(TPrologueTest, AbortStubBytes) {
    const uint32_t resume = glue(cannotResumeGlue);
    // A framed stub serves two callers and tells them apart by stack depth. It pops the return
    // address, adds the 16-bit word found there and pushes the sum, the body start. A failed limit
    // check arrives with esp at ebp-8, so after that push esp is ebp-12, above ebp-16, and the
    // overflow path runs. A resumed context already has its receiver at ebp-12, so esp is at
    // ebp-16 or lower and the jump goes to the cannot-resume path.
    auto framed = [&](uint32_t args, uint32_t overflowGlue) {
        Bytes b{0x58, 0x0F, 0xB7, 0x08, 0x03, 0xC8, 0x51, 0x83, 0xC5, 0xF0, 0x3B, 0xE5, 0x76};
        // The jump skips the overflow path: 3 bytes to restore ebp, one pop, the receiver push,
        // the push of the body start, 5 bytes for the glue address and the return make 12. Each
        // register argument pushed adds one, so two arguments give 14.
        b.push_back(static_cast<uint8_t>(12 + (args >= 1) + (args >= 2)));
        // Ebp was lowered by 16 for the comparison, so both paths raise it again before the glue
        // sees the frame. Here the body start is lifted off, the receiver and register arguments
        // go into their slots, and the body start is put back on top as the return address.
        add(b, {0x83, 0xED, 0xF0, 0x58, 0x53});
        if (args >= 1) b.push_back(0x56);
        if (args >= 2) b.push_back(0x57);
        add(b, {0x50, 0x68});
        word(b, overflowGlue);
        // The cannot-resume path pushes no receiver or arguments, since the resumed frame already
        // holds them. Pushing the glue address and returning enters the glue with the body start
        // on top of the stack.
        add(b, {0xC3, 0x83, 0xED, 0xF0, 0x68});
        word(b, resume);
        b.push_back(0xC3);
        return b;
    };
    Bytes noFrame{0x58, 0x0F, 0xB7, 0x08, 0x03, 0xC8, 0x51, 0x68};
    word(noFrame, resume);
    noFrame.push_back(0xC3);
    // The order must match the stub indices: the frameless stub, then three for primitive methods,
    // then three for ordinary ones. The primitive ones differ only in their overflow glue, which
    // also has to push the failure value.
    const Bytes expected[abortStubCount] = {
        noFrame,
        framed(0, glue(stackOverflowPushGlue)), framed(1, glue(stackOverflowPushGlue)), framed(2, glue(stackOverflowPushGlue)),
        framed(0, glue(stackOverflowGlue)),     framed(1, glue(stackOverflowGlue)),     framed(2, glue(stackOverflowGlue)),
    };
    for (uint32_t x = 0; x < abortStubCount; x++) {
        const uint8_t* stub = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tAbortStubs[x]));
        EXPECT_TRUE(golden::sameBytes(stub, static_cast<uint32_t>(expected[x].size()), tAbortStubs[x], expected[x])) << tAbortStubNames[x] << " " << x;
        EXPECT_EQ(tAbortStubs[x] % 4, 0u);
        EXPECT_GE(tAbortStubs[x], nmZoneTop);   // in the fixed space
    }
}

// What a golden case needs to spell its bytes.
struct Env {
    uint32_t nm;           // block start
    uint32_t fn;           // the primitive function
};

// The expected bytes come from a function because they contain addresses that are known only once
// the block has been allocated. Code begins 16 bytes into the block, so a position in the byte
// vector plus 16 is a block offset.
struct PrologueCase {
    const char* what;
    TPrologueSpec plan;
    PrimitiveEntry prim;     // used when plan.hasPrim and kind is not 0xFF
    bool framedReturn;
    std::function<Bytes(const Env&)> expected;   // from the code start, including the return
};

// Cannot-resume stub with its body offset, the miss call and the padding: offsets 16-31.
Bytes methodHead(const Env& e, uint32_t stubX, uint16_t bodyOffset) {
    Bytes b{0xB8};
    word(b, tAbortStubs[stubX]);
    // The call through eax ends at offset 23, so its return address points at this word rather
    // than at code. The word is relative to its own position: a body at 46 is stored as 23, and
    // the stub adds the two.
    add(b, {0xFF, 0xD0, static_cast<uint8_t>(bodyOffset), static_cast<uint8_t>(bodyOffset >> 8)});
    // The miss call takes offsets 25 to 29, so it returns to 30, the value of
    // abortSendMissReturnOffset. The class checks jump back to 25 when the class is wrong.
    golden::rel32(b, e.nm + 16, {0xE8}, glue(icMissGlue));
    // Two no-ops bring the next instruction to offset 32, the checked entry.
    add(b, {0x90, 0x90});
    return b;
}
// The normal class check: offsets 32-45.
void normalCheck(Bytes& b) { add(b, {0x89, 0xD8, 0x83, 0xE0, 0x03, 0x75, 0x03, 0x8B, 0x43, 0x04, 0x3B, 0xC2, 0x75, 0xEB}); }
// Frame with the limit check whose jb sits at code offset `at` (from the block start).
void frame(Bytes& b, const Env& e) {
    // This saves ebp, reserves one word and pushes the nMethod address, leaving the latter at
    // ebp-8 and esp pointing to it. The receiver is pushed only after the limit check, and the
    // abort stub depends on that to recognise an overflow.
    add(b, {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x04, 0x68});
    word(b, e.nm);
    add(b, {0x3B, 0x25});
    word(b, limitAddress());
    // A short jump counts from its own end, and the 2 added here are its opcode and displacement.
    // After the normal class check the jump ends at 65, so the displacement is 16 - 65 = -49, back
    // to the stub load at offset 16.
    uint32_t jbEnd = 16 + static_cast<uint32_t>(b.size()) + 2;
    add(b, {0x72, static_cast<uint8_t>(16 - static_cast<int32_t>(jbEnd))});
}
// The failure jump and its offset word at the current end (skipping `over` more bytes).
void primTail(Bytes& b, uint8_t over) {
    // The primitive call returns to this jump when the method must go on with its failure code. It
    // steps over the 4-byte offset word and, where there is one, the 5-byte return point.
    add(b, {0xEB, static_cast<uint8_t>(4 + over)});
    // The word holds its own offset from the block start, so subtracting its value from its
    // address gives the nMethod. In the two-argument glue case it lies at 58 and holds 58.
    word(b, 16 + static_cast<uint32_t>(b.size()));
}

TEST_F(TPrologueTest, PrologueBytes) {
    static char fnMarker;
    // Only the address of the marker is used: it is encoded as the primitive function, and the
    // generated code is compared here but not run.
    const uint32_t fn = addressOf(&fnMarker);
    auto plan = [](uint32_t args, uint32_t temps, uint32_t frameSize) {
        TPrologueSpec s{};
        s.numArgs = args;
        s.numTemps = temps;
        s.frameSize = frameSize;
        s.nilOop = nilValue;
        return s;
    };
    auto withPrim = [](TPrologueSpec s, bool returnPoint = false, bool popped = false) {
        s.hasPrim = true;
        s.primReturnPoint = returnPoint;
        s.failValuePopped = popped;
        return s;
    };
    auto special = [](TPrologueSpec s, uint32_t kind) {
        s.specialKind = kind;
        return s;
    };
    auto block = [](TPrologueSpec s) {
        s.block = true;
        return s;
    };
    const PrimitiveEntry none{};
    const PrimitiveEntry kind1{&fnMarker, 0, primKindGlue, 0, 0};
    const PrimitiveEntry user{&fnMarker, 1, userPrimitiveKind, 0, 0};
    const PrimitiveEntry variadic{&fnMarker, 0, primKindVariadic, 0, 0};
    const PrimitiveEntry noPrim{nullptr, 0, primKindVariadic, 0, 0};
    const PrimitiveEntry direct{&fnMarker, 1, primKindDirect, 0, 0};
    const PrimitiveEntry altGlue{&fnMarker, 4, primKindAltGlue, 0, 0};
    const PrimitiveEntry variadic8{&fnMarker, 0, primKindVariadic8, 0, 0};
    const PrologueCase cases[] = {
        {"answers self: frameless", plan(0, 0, 0), none, false,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSendNoFrameX, 46 - 23);
             // The check puts the receiver's tag bits in eax, replaces them with the word at
             // receiver+4 when they are zero, and compares eax with edx. The final jump ends at 46
             // and goes back 21 bytes to the miss call at 25.
             normalCheck(b);
             b.push_back(0xC3);
             return b;
         }},
        {"no arguments, framed", plan(0, 0, 12), none, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSend0X, 66 - 23);
             normalCheck(b);
             frame(b, e);
             add(b, {0x53, 0xC9, 0xC3});
             return b;
         }},
        {"two arguments, one temporary", plan(2, 1, 12), none, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSend0X + 2, 73 - 23);
             normalCheck(b);
             frame(b, e);
             add(b, {0x53, 0x56, 0x57, 0x68});
             word(b, nilValue);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"three arguments, two temporaries", plan(3, 2, 12), none, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSend0X + 2, 75 - 23);
             normalCheck(b);
             frame(b, e);
             // A single temporary is pushed as an immediate, taking 5 bytes. For two, nil is
             // loaded into eax once and pushed twice, taking 7, which puts the body at 68 + 7 =
             // 75.
             add(b, {0x53, 0x56, 0x57, 0xB8});
             word(b, nilValue);
             // From three arguments on, only the last two travel in registers; the receiver and
             // the earlier arguments stay on the caller's stack. The return must drop them: 8
             // bytes for three arguments, 12 for four.
             add(b, {0x50, 0x50, 0xC9, 0xC2, 0x08, 0x00});
             return b;
         }},
        {"twelve temporaries: frame 14, lea form", plan(0, 12, 14), none, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSend0X, 87 - 23);
             normalCheck(b);
             add(b, {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x04, 0x68});
             word(b, e.nm);
             // The larger frame compares esp-8 with the limit instead of esp itself. Those 8 bytes
             // are two words, the excess of frame size 14 over 12. The address is formed in eax so
             // that esp stays unchanged for the pushes that follow.
             add(b, {0x8D, 0x44, 0x24, 0xF8, 0x3B, 0x05});
             word(b, limitAddress());
             add(b, {0x72, static_cast<uint8_t>(16 - 69), 0x53, 0xB8});
             word(b, nilValue);
             for (int i = 0; i < 12; i++) b.push_back(0x50);
             add(b, {0xC9, 0xC3});
             return b;
         }},
        {"SmallInteger method", special(plan(0, 0, 0), specialKindSmallInteger), none, false,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSendNoFrameX, 46 - 23);
             // One bit test replaces the class comparison, and its jump ends at 37 and goes back
             // 12 to the miss call at 25. The nine no-ops after it keep the unchecked entry at 46,
             // which callers use for every method whatever its check.
             add(b, {0xF6, 0xC3, 0x02, 0x74, 0xF4});
             for (int i = 0; i < 9; i++) b.push_back(0x90);
             b.push_back(0xC3);
             return b;
         }},
        {"Character method", special(plan(0, 0, 0), specialKindCharacter), none, false,
         [](const Env& e) {
             Bytes b = methodHead(e, abortSendNoFrameX, 46 - 23);
             add(b, {0x89, 0xD8, 0x83, 0xE0, 0x03, 0x83, 0xF8, 0x01, 0x75, 0xEF, 0x90, 0x90, 0x90, 0x90, 0xC3});
             return b;
         }},
        {"block of one argument", block(plan(1, 0, 12)), none, true,
         [](const Env& e) {
             Bytes b{0xB8};
             word(b, tAbortStubs[abortSend0X + 1]);
             // A block has neither a class check nor a miss call. Seven no-ops stand where the
             // call would be, so the entry is still at 32, and the frame and two pushes end at 32
             // + 19 + 2 = 53.
             add(b, {0xFF, 0xD0, 53 - 23, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});   // entry at 32
             frame(b, e);
             add(b, {0x53, 0x56, 0xC9, 0xC3});
             return b;
         }},
        {"primitive through the glue, two arguments", withPrim(plan(2, 0, 12)), kind1, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 2, 85 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primCallGlue2));
             primTail(b, 0);
             frame(b, e);
             // Edx carries the failure value, so it is pushed last, after the receiver and the
             // register arguments, and becomes the first value on the method's stack.
             add(b, {0x53, 0x56, 0x57, 0x52, 0xC9, 0xC3});
             return b;
         }},
        {"primitive through the glue, four arguments", withPrim(plan(4, 0, 12)), kind1, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 2, 89 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             // The general glue takes the argument count in ecx: the register is cleared and then
             // its low byte is set. For a count of zero, as in the variadic cases, the clearing
             // alone is enough.
             add(b, {0x33, 0xC9, 0xB1, 0x04});
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primCallGlueN));
             primTail(b, 0);
             frame(b, e);
             add(b, {0x53, 0x56, 0x57, 0x52, 0xC9, 0xC2, 0x0C, 0x00});
             return b;
         }},
        {"primitive with return point, three arguments", withPrim(plan(3, 0, 12), true), kind1, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 2, 90 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primCallGlue3));
             primTail(b, 5);
             // The return point pops a value into ebx, drops the frame and returns past the 8
             // stacked bytes. It is exactly 5 bytes long, the amount that the failure jump before
             // it must skip.
             add(b, {0x5B, 0xC9, 0xC2, 0x08, 0x00});
             frame(b, e);
             add(b, {0x53, 0x56, 0x57, 0x52, 0xC9, 0xC2, 0x08, 0x00});
             return b;
         }},
        {"user primitive, one argument", withPrim(plan(1, 0, 12)), user, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 1, 84 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primDispatchGlue1));
             primTail(b, 0);
             frame(b, e);
             add(b, {0x53, 0x56, 0x52, 0xC9, 0xC3});
             return b;
         }},
        {"variadic primitive, no arguments", withPrim(plan(0, 0, 12)), variadic, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X, 85 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             add(b, {0x33, 0xC9});
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primCallGlueSp));
             primTail(b, 0);
             frame(b, e);
             add(b, {0x53, 0x52, 0xC9, 0xC3});
             return b;
         }},
        {"direct primitive, one argument: the call alone", withPrim(plan(1, 0, 12)), direct, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 1, 73 - 23);
             normalCheck(b);
             // The function is called without glue, so no address is loaded into edx, and no
             // failure jump or offset word follows: the frame starts right after the call, at 51.
             golden::rel32(b, e.nm + 16, {0xE8}, fn);
             frame(b, e);
             add(b, {0x53, 0x56, 0x52, 0xC9, 0xC3});
             return b;
         }},
        {"second glue table, four arguments: no failure jump", withPrim(plan(4, 0, 12)), altGlue, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X + 2, 83 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             add(b, {0x33, 0xC9, 0xB1, 0x04});
             golden::rel32(b, e.nm + 16, {0xE8}, primCallGlueTable2[4]);
             frame(b, e);
             add(b, {0x53, 0x56, 0x57, 0x52, 0xC9, 0xC2, 0x0C, 0x00});
             return b;
         }},
        {"kind-8 variadic primitive, no arguments", withPrim(plan(0, 0, 12)), variadic8, true,
         [fn](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X, 85 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, fn);
             add(b, {0x33, 0xC9});
             golden::rel32(b, e.nm + 16, {0xE8}, glue(primCallGlueSp));
             primTail(b, 0);
             frame(b, e);
             add(b, {0x53, 0x52, 0xC9, 0xC3});
             return b;
         }},
        {"no primitive function, failure value popped next", withPrim(plan(0, 1, 12), false, true), noPrim, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X, 77 - 23);
             normalCheck(b);
             // With no function to call, edx is only the source of the failure push. Since the
             // method pops that value at once, zero is loaded here; the next case loads nil
             // because its value stays on the stack.
             add(b, {0xBA, 0, 0, 0, 0});
             frame(b, e);
             b.push_back(0x53);
             b.push_back(0x68);
             word(b, nilValue);
             add(b, {0x52, 0xC9, 0xC3});
             return b;
         }},
        {"no primitive function, nil failure value", withPrim(plan(0, 0, 12)), noPrim, true,
         [](const Env& e) {
             Bytes b = methodHead(e, abortPrimFail0X, 72 - 23);
             normalCheck(b);
             b.push_back(0xBA);
             word(b, nilValue);
             frame(b, e);
             add(b, {0x53, 0x52, 0xC9, 0xC3});
             return b;
         }},
    };
    for (const PrologueCase& k : cases) {
        NMethod* nm = allocateNMethod(512);
        ASSERT_NE(nm, nullptr);
        // The plan is copied because the block address must be filled in for each allocation while
        // the case itself stays constant.
        TPrologueSpec s = k.plan;
        s.nmAddress = nmAddress(nm);
        // The flag hasPrim alone decides whether the case's entry is handed over. The spec only
        // points at it, which is enough because the case outlives the translation.
        if (s.hasPrim) s.prim = &k.prim;
        TCode code;
        tCodeInit(&code, nmByte(nm, nmCodeOffset), 512 - nmCodeOffset);
        TPrologueResult r{};
        EXPECT_TRUE(tGenPrologue(&code, s, &r)) << k.what;
        tGenMethodReturn(&code, s.numArgs, k.framedReturn);
        Env env{nmAddress(nm), fn};
        EXPECT_TRUE(golden::sameCode(code, k.expected(env))) << k.what;
        // The same cannot-resume entry everywhere, and the body offset leads right after the prologue.
        EXPECT_EQ(r.cannotResumeEntry - nmAddress(nm), nmLayout.cannotResumeEntry) << k.what;
        EXPECT_EQ(nmBodyStart(nm), r.bodyStart) << k.what;
        if (!s.block) EXPECT_EQ(r.entryNoCheck - nmAddress(nm), nmLayout.entryNoCheck) << k.what;
        if (s.block) EXPECT_EQ(r.blockEntry - nmAddress(nm), nmLayout.blockEntry) << k.what;
        // The word after a primitive call finds the nMethod from the call's return address.
        if (r.primCallReturn) EXPECT_EQ(nmFromPrimCallPC(r.primCallReturn), nmAddress(nm)) << k.what;
        // Compaction rebuilds the first code word from the header alone: it must be the one emitted.
        nm->header = (nm->header & ~(nmFrameMask | nmNumArgsMask | nmHasPrimBit | nmBlockBit)) |
                     (s.frameSize < 15 ? s.frameSize : 14) << nmFrameShift | (s.numArgs < 3 ? s.numArgs : 3) << nmNumArgsShift |
                     (s.hasPrim ? nmHasPrimBit : 0) | (s.block ? nmBlockBit : 0);
        EXPECT_EQ(*wordAt(nmAddress(nm) + nmCodeOffset), nmLayout.firstCodeWords[nmFirstCodeWordIndex(nm)]) << k.what;
        EXPECT_EQ(lastProblem, nullptr) << k.what;
    }
}

// Primitive kinds without a call form stop the translation.
TEST_F(TPrologueTest, UnknownPrimitiveKindIsAProblem) {
    for (uint8_t kind : {uint8_t(3), uint8_t(4), uint8_t(9), uint8_t(primKindInline)}) {
        static char fnMarker;
        PrimitiveEntry e{&fnMarker, 0, kind, 0, 0};
        NMethod* nm = allocateNMethod(256);
        TPrologueSpec s{};
        s.nmAddress = nmAddress(nm);
        s.frameSize = 12;
        s.hasPrim = true;
        s.prim = &e;
        TCode code;
        tCodeInit(&code, nmByte(nm, nmCodeOffset), 240);
        // Cleared for each kind, so that a message left by the previous kind cannot satisfy the
        // comparison below.
        lastProblem = nullptr;
        EXPECT_FALSE(tGenPrologue(&code, s, nullptr)) << int(kind);
        EXPECT_STREQ(lastProblem, "This primitive type is not recognized") << int(kind);
    }
}

// A working area too small for the prologue is reported and never overrun.
TEST_F(TPrologueTest, SmallAreaIsReportedNotOverrun) {
    alignas(16) static uint8_t block[128];
    // The largest room is 69 bytes, ending at 85 of the 128, so every round leaves guard bytes
    // behind the area to show an overrun.
    for (uint32_t room = 0; room < 70; room++) {
        memset(block, 0xCC, sizeof block);
        TPrologueSpec s{};
        s.nmAddress = addressOf(block);
        s.frameSize = 12;
        s.numArgs = 2;
        TCode code;
        tCodeInit(&code, block + 16, room);
        bool ok = tGenPrologue(&code, s, nullptr);
        // The complete prologue here is 14 bytes of stub load and miss call, 2 of padding, 14 of
        // class check, 19 of frame and 3 pushes: 52 bytes. Any smaller room must be refused.
        EXPECT_EQ(ok, room >= 52) << room;
        for (uint32_t i = 16 + room; i < sizeof block; i++) ASSERT_EQ(block[i], 0xCC) << room;
    }
}

// A case gives what the frame rule looks at and the size it should answer, where 0 means that the
// method runs without a frame.
struct FrameCase {
    const char* what;
    // A nonzero header size is answered unchanged, even for code that could do without a frame.
    uint32_t headerFrame, args, temps;
    bool contextReceiver;
    Bytes bytecodes;
    uint32_t frameSize;
};

// The frameless rule over the bytecodes a method starts with.
TEST(TPrologueFrame, FramelessRule) {
    // The frameless cases return at once or push one value that needs no stack slot and return it.
    // Otherwise the smallest answer is 12, and eleven and twelve temporaries raise it to 13 and
    // 14. With three arguments the first is on the stack, so returning it takes a frame although
    // returning the only argument does not.
    const FrameCase cases[] = {
        {"^self", 0, 0, 0, false, {96}, 0},
        {"^instVar 2", 0, 0, 0, false, {2, 101}, 0},
        {"^nil ^true ^false", 0, 0, 0, false, {98}, 0},
        {"push literal then ^top", 0, 0, 0, false, {28, 101}, 0},
        {"push SmallInteger 249", 0, 0, 0, false, {249, 1, 2, 101}, 0},
        {"push Character 215", 0, 0, 0, false, {215, 65, 101}, 0},
        {"argument in esi", 0, 1, 0, false, {16, 101}, 0},
        {"second argument in edi", 0, 2, 0, false, {17, 101}, 0},
        {"argument beyond the registers", 0, 1, 0, false, {17, 101}, 12},
        {"three arguments: stacked", 0, 3, 0, false, {16, 101}, 12},
        {"a send", 0, 0, 0, false, {112, 101}, 12},
        {"a store", 0, 0, 0, false, {88, 96}, 12},
        {"218 store", 0, 0, 0, false, {218, 1, 96}, 12},
        {"runs off the end", 0, 0, 0, false, {68}, 12},
        {"truncated operand", 0, 0, 0, false, {249, 1}, 12},
        {"the header's size stands", 12, 0, 0, false, {96}, 12},
        {"temporaries", 0, 0, 1, false, {96}, 12},
        {"context receiver", 0, 0, 0, true, {96}, 12},
        {"eleven temporaries", 0, 0, 11, false, {96}, 13},
        {"twelve temporaries", 0, 0, 12, false, {96}, 14},
    };
    // The end pointer is exclusive and bounds the scan. Bytecodes that stop before a return, or
    // inside an operand as {249, 1} does, must give a framed method.
    for (const FrameCase& k : cases)
        EXPECT_EQ(tFrameSizeFor(k.headerFrame, k.args, k.temps, k.contextReceiver, k.bytecodes.data(),
                                k.bytecodes.data() + k.bytecodes.size()),
                  k.frameSize)
            << k.what;
}

}  // namespace
