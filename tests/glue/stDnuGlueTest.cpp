// doesNotUnderstand: and the non-local return through the real glue: the resend and non-local
// return entries, the resume entries, and the image's method or the home's caller reached with
// the registers the image expects.
#include <gtest/gtest.h>

#include <map>

#include "glueHarness.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmStartup.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "tran/tNMethod.h"

using namespace gluetest;

namespace {

constexpr uint32_t imageMethodLanding = 7, homeCallerLanding = 8, blockContinues = 9;
std::map<oop, uint32_t> understood;

// An nMethod block in executable memory whose glue entry (just past its header) is a landing.
uint32_t methodWithLanding(uint32_t numArgs, uint32_t id) {
    Emitter& e = world.code;
    e.align(16);
    uint32_t nm = e.here();
    e.w(0);
    e.w(nmEncodeSize(64) | (numArgs << nmNumArgsShift) | (2u << nmFrameShift) | 7);
    e.w(0);
    e.w(0);
    landing(id);
    e.at = nm - addressOf(e.base) + 64;
    return nm;
}

// A data-only nMethod header for frames built by hand.
struct alignas(16) FrameNm {
    uint32_t words[16];
    uint32_t make(uint32_t numArgs, uint32_t flags) {
        for (uint32_t& w : words) w = 0;
        words[1] = nmEncodeSize(sizeof words) | (numArgs << nmNumArgsShift) | (2u << nmFrameShift) | flags | 7;
        words[2] = makeSmallInteger(0);
        return addressOf(words);
    }
} nmR0, nmH, nmB;

class DnuGlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        setUpWorld();
        Stack* s = currentStack;
        s->next = s->previous = inUseSentinel();
        inUseStacks.previous = stackAddress(s);
        ASSERT_EQ(startTestMemory(), 1);
        sysOopBody[messageClassOopX] = makeTestClass(formatPointers | 3);
        sysOopBody[blockClosureClassOopX] = makeTestClass(formatPointers | 3);
        sysOopBody[methodContextClassOopX] = makeTestClass(formatPointers | 6);
        sysOopBody[blockContextClassOopX] = makeTestClass(formatPointers | 6);
        sysOopBody[doesNotUnderstandSelectorOopX] = makeTestClass(0);
        nmLayout.glueEntry = 16;
        initGlueRoutines();
        installGlue();
        registerDnuRoutines();
        understood.clear();
        dnuLinks.findMethod = [](oop selector, oop) -> uint32_t {
            return understood.count(selector) ? understood[selector] : 1;
        };
    }
    // Pushes a word on the current Stack.
    void push(uint32_t w) {
        currentStack->sp -= 4;
        *wordAt(currentStack->sp) = w;
    }
};

// A five-argument send nobody understands: the resend glue gathers the stacked and register
// arguments, and the image's one-argument doesNotUnderstand: runs with the receiver in ebx, the
// Message in esi and the send's return address on top, the stacked words gone.
TEST_F(DnuGlueTest, AFiveArgumentSendReachesTheImagesMethodWithAMessage) {
    uint32_t m = methodWithLanding(1, imageMethodLanding);
    understood[sysOop(doesNotUnderstandSelectorOopX)] = m;
    oop selector = makeTestClass(0), receiver = makeSmallInteger(5);
    const uint32_t sendReturn = 0x00C0FFEE;
    uint32_t receiverSlot = currentStack->sp - 4;
    push(receiver);
    for (int32_t k = 1; k <= 3; k++) push(makeSmallInteger(10 * k));
    push(sendReturn);
    prepareDoesNotUnderstand(5, selector, 0);
    ASSERT_EQ(enter(&resumeTranslatedPop3, {makeSmallInteger(50), makeSmallInteger(40), receiver}), 1u);
    EXPECT_EQ(where, imageMethodLanding);
    EXPECT_EQ(captured.ebx, receiver);
    EXPECT_EQ(captured.esp, receiverSlot) << "the send's stacked words are removed";
    EXPECT_EQ(*wordAt(captured.esp), sendReturn);
    oop message = captured.esi;
    ASSERT_EQ(classOf(message), sysOop(messageClassOopX));
    EXPECT_EQ(objBody(hdr(message))[0], selector);
    oop args = objBody(hdr(message))[1];
    ASSERT_EQ(objDataSize(hdr(args)), 20u);
    for (int32_t i = 0; i < 5; i++) EXPECT_EQ(objBody(hdr(args))[i], makeSmallInteger(10 * (i + 1)));
}

// ^value from a block: the glue's non-local return entry pops the block's and the home's frames
// and the home's caller continues with the value in ebx and its own frame pointer in ebp.
TEST_F(DnuGlueTest, ANonLocalReturnLandsInTheHomesCallerWithTheValue) {
    Stack* s = currentStack;
    uint32_t callerCode = landing(homeCallerLanding);
    uint32_t root = stackAddress(s) + stackRootFpOffset;
    *wordAt(root) = 0;
    *wordAt(root - 12) = nilOop();
    // The bottom frame, the home above it, and the block frame on top.
    uint32_t fpR0 = root - 40;
    *wordAt(fpR0) = root;
    *frameSlot(fpR0, frameMethodX) = nmR0.make(0, 0);
    *frameSlot(fpR0, frameReceiverX) = nilOop();
    uint32_t fpH = fpR0 - 32;
    *wordAt(fpH) = fpR0;
    *frameSlot(fpH, frameReturnX) = callerCode;
    *frameSlot(fpH, frameMethodX) = nmH.make(0, 0);
    *frameSlot(fpH, frameReceiverX) = makeSmallInteger(3);
    oop home = makeHybridContext(fpH, 0);
    ObjectHeader* closure = allocOld(sysOop(blockClosureClassOopX), 12, flagsPointers, nilOop(), 0);
    storeOop(closure, 1, home);
    uint32_t fpB = fpH - 32;
    *wordAt(fpB) = fpH;
    *frameSlot(fpB, frameReturnX) = 0x00B10C00;
    *frameSlot(fpB, frameMethodX) = nmB.make(0, nmBlockBit);
    *frameSlot(fpB, frameReceiverX) = oopOf(closure);
    // The block's code: ^42 through the glue.
    Emitter& e = world.code;
    uint32_t blockCode = e.here();
    e.movRI(ebx, makeSmallInteger(42));
    e.movRI(esi, 1);
    e.call(glueAddress(&nonLocalReturnGlue));
    landing(blockContinues);
    s->fp = fpB;
    s->sp = fpB - 16;
    ASSERT_EQ(enter(&resumeTranslatedPop3, {blockCode, 0, 0, 0}), 1u);
    EXPECT_EQ(where, homeCallerLanding);
    EXPECT_EQ(captured.ebx, makeSmallInteger(42));
    EXPECT_EQ(captured.ebp, fpR0);
    EXPECT_EQ(captured.esp, fpH + 8) << "the home's return address was popped by its return";
    EXPECT_EQ(isLiveHybridContext(home), 0);
}

}  // namespace
