// Hybrid contexts over frames built by hand: reads, writes, stabilization, flushing, activation.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmScavenge.h"
#include "mman/mmStartup.h"
#include "mman/mmTenure.h"
#include "mman/mmVerify.h"
#include "stack/stContext.h"
#include "stack/stFrameKit.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethod.h"
#include "tran/tPrimTable.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"

namespace {

using frameKit::fakeRootReturn;
using frameKit::Frames;
constexpr uint32_t cannotResumeAt = 16;

// An nMethod block with a real header and a map of sends; only those and its addresses are used.
struct alignas(16) FakeNm {
    uint32_t words[64];
    NMethod* nm() { return reinterpret_cast<NMethod*>(words); }
    uint32_t at(uint32_t offset) { return addressOf(words) + offset; }
    uint32_t address() { return addressOf(words); }
};
FakeNm nms[4];
std::map<oop, uint32_t> nmOfMethod;
oop cannotReturnHomeSeen = 0;

// Sets up a fake nMethod for a method of n arguments and t temporaries.
uint32_t makeNm(int i, uint32_t n, uint32_t t, uint32_t frameWords, bool block, oop method) {
    FakeNm& f = nms[i];
    std::fill(std::begin(f.words), std::end(f.words), 0u);
    f.nm()->header = nmEncodeSize(sizeof f.words) | (n << nmNumArgsShift) | (t << nmNumTempsShift) |
                     (frameWords << nmFrameShift) | (block ? nmBlockBit : 0) | 7;
    f.nm()->vmethod = method;
    frameKit::mapFakeSends(f.address(), sizeof f.words);
    nmOfMethod[method] = f.address();
    return f.address();
}

oop si(int32_t v) { return makeSmallInteger(v); }
// Activations one frame at a time while it lives.
struct OneFrameActivation {
    OneFrameActivation() { engineOptionBits |= optOneFrameActivation; }
    ~OneFrameActivation() { engineOptionBits &= ~optOneFrameActivation; }
};
uint32_t* body(oop x) { return objBody(hdr(x)); }
// Elements 1..count of a context's stack Array.
std::vector<oop> stackElements(oop stack, uint32_t count) {
    std::vector<oop> v;
    for (uint32_t i = 0; i < count; i++) v.push_back(body(stack)[i]);
    return v;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(frameKit::startFrameWorld(8, edenWords, oldWords));
        nmLayout.cannotResumeEntry = cannotResumeAt;
        nmOfMethod.clear();
        cannotReturnHomeSeen = 0;
        contextLinks = {};
        contextLinks.findNMethod = [](oop m) -> uint32_t { return nmOfMethod.count(m) ? nmOfMethod[m] : 0; };
        contextLinks.setCannotReturnHome = [](oop home) { cannotReturnHomeSeen = home; };
        for (int i = 0; i < 4; i++) methods[i] = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
        young = oopOf(allocInEden(sysOop(arrayClassOopX), 8, flagsPointers, nilOop()));
    }
    void TearDown() override {
        const char* fault = verifyStackZone();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyContexts();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyHeap();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    // Three frames on one page: a bottom frame of three arguments, a middle one of one argument
    // and a top one of two arguments, each returning into its caller's nMethod.
    void threeFrames(oop rootSender) {
        nmB = makeNm(0, 3, 1, 6, false, methods[0]);
        nmM = makeNm(1, 1, 0, 4, true, methods[1]);
        nmT = makeNm(2, 2, 2, 6, false, methods[2]);
        page = allocateStackPage(0);
        *stackWord(page, rootSenderWordX) = rootSender;
        Frames f(page);
        fpB = f.frame(nmB, si(100), {si(1), si(2), young}, {si(4)}, {si(5)}, 0);
        fpM = f.frame(nmM, young, {si(11)}, {}, {si(12), si(13)}, nmB + 0x40);
        fpT = f.frame(nmT, si(300), {si(21), si(22)}, {nilOop(), si(24)}, {si(25)}, nmM + 0x48);
        f.suspend(nmT + 0x50);
        ASSERT_EQ(verifyStackZone(), nullptr);
    }
    oop methods[4];
    oop young;
    uint32_t nmB, nmM, nmT, fpB, fpM, fpT;
    Stack* page;
    uint32_t edenWords = 20000, oldWords = 60000;
};

// The same world with a small eden and a large OldSpace, for chains that outgrow new space.
class SpillContextTest : public ContextTest {
protected:
    SpillContextTest() {
        edenWords = 4000;
        oldWords = 200000;
    }
};

// The one hybrid test: a tagged class word, never a class reference, a filler or a forwarded value.
TEST(TaggedClassWord, MarksExactlyTheHybridClassWords) {
    struct Case { uint32_t word; bool tagged; } cases[] = {
        {19, true}, {23, true}, {0x00401000, false}, {0, false}, {0x00401004, false},
    };
    for (auto& c : cases) EXPECT_EQ(isTaggedClassWord(c.word), c.tagged) << c.word;
}

TEST_F(ContextTest, HybridContextReadsPcSenderAndStackFromItsFrame) {
    threeFrames(nilOop());
    oop m = makeHybridContext(fpM, 0);
    EXPECT_EQ(hdr(m)->cls, 23u);   // block nMethod
    EXPECT_EQ(classOf(m), sysOop(blockContextClassOopX));
    EXPECT_EQ(*frameSlot(fpM, frameContextX), m);
    EXPECT_TRUE(frameIsHybrid(fpM));
    EXPECT_EQ(isLiveHybridContext(m), 1);
    EXPECT_EQ(contextInstVarAt(m, contextSenderX), 0u);   // the caller has no context yet
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextPcX), si(-0x48));
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextReceiverX), young);
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextStackpX), si(3));
    oop stack = fetchContextInstVar(m, 4 * contextStackX);
    EXPECT_EQ(stackElements(stack, 4), (std::vector<oop>{si(11), si(12), si(13), nilOop()}));

    oop b = fetchContextInstVar(m, 4 * contextSenderX);
    EXPECT_EQ(hdr(b)->cls, 19u);
    EXPECT_EQ(*stackWord(page, rootContextWordX), b);
    EXPECT_EQ(fetchContextInstVar(b, 4 * contextSenderX), nilOop());
    EXPECT_EQ(fetchContextInstVar(b, 4 * contextPcX), si(-0x40));
    EXPECT_EQ(fetchContextInstVar(b, 4 * contextStackpX), si(5));
    EXPECT_EQ(stackElements(fetchContextInstVar(b, 4 * contextStackX), 5),
              (std::vector<oop>{si(1), si(2), young, si(4), si(5)}));

    oop t = makeHybridContext(fpT, 0);
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextPcX), si(-0x50));
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextSenderX), m);
    EXPECT_EQ(stackElements(fetchContextInstVar(t, 4 * contextStackX), 5),
              (std::vector<oop>{si(21), si(22), nilOop(), si(24), si(25)}));
    EXPECT_EQ(probablyHybridContext(t), 1);
}

TEST_F(ContextTest, AContextWhoseFrameReturnedIsDeadAndCannotBeResumed) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    // The top frame returns: the page continues in the middle frame.
    page->sp = fpT + 4;
    page->fp = fpM;
    EXPECT_EQ(isLiveHybridContext(t), 0);
    EXPECT_EQ(hdr(t)->cls, sysOop(methodContextClassOopX));
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextSenderX), nilOop());
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextPcX), si(-static_cast<int32_t>(cannotResumeAt)));
}

// Writing the pc of a middle context: the newer frame moves to a fresh page whose Root sender is
// the now stable context, and the writer's page stays current.
TEST_F(ContextTest, WritingAMiddleContextStabilizesItAndTheNewerFrameRefersToIt) {
    threeFrames(nilOop());
    oop m = makeHybridContext(fpM, 0);
    oop t = makeHybridContext(fpT, 0);
    storeContextInstVar(m, si(-0x44), contextPcX);

    EXPECT_EQ(hdr(m)->cls, sysOop(blockContextClassOopX));
    EXPECT_EQ(body(m)[contextPcX], si(-0x44));
    oop b = body(m)[contextSenderX];
    EXPECT_EQ(*frameSlot(fpB, frameContextX), b);
    EXPECT_EQ(body(m)[contextStackpX], si(3));
    EXPECT_EQ(stackElements(body(m)[contextStackX], 3), (std::vector<oop>{si(11), si(12), si(13)}));
    EXPECT_EQ(body(m)[contextReceiverX], young);

    EXPECT_EQ(page->fp, fpB);   // the old page now ends in the bottom frame
    EXPECT_EQ(*wordAt(page->sp), nmB + 0x40);
    ASSERT_EQ(isLiveHybridContext(t), 1);
    Stack* moved = stackContaining(body(t)[contextSenderX] - 1);
    EXPECT_NE(moved, page);
    EXPECT_EQ(currentStack, moved);
    EXPECT_EQ(*stackWord(moved, rootSenderWordX), m);
    EXPECT_EQ(*stackWord(moved, rootContextWordX), t);
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextSenderX), m);
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextPcX), si(-0x50));
    EXPECT_EQ(stackElements(fetchContextInstVar(t, 4 * contextStackX), 5),
              (std::vector<oop>{si(21), si(22), nilOop(), si(24), si(25)}));
    EXPECT_EQ(isLiveHybridContext(b), 1);
}

// Writing the sender of a frame of three arguments in the middle of a page makes it the bottom
// frame of a fresh page, its stacked receiver and arguments above the new Root return address.
TEST_F(ContextTest, WritingASenderMovesAThreeArgumentFrameToTheBottomOfAFreshPage) {
    nmB = makeNm(0, 0, 0, 2, false, methods[0]);
    nmM = makeNm(1, 3, 0, 4, false, methods[1]);
    nmT = makeNm(2, 0, 1, 2, false, methods[2]);
    page = allocateStackPage(0);
    Frames f(page);
    fpB = f.frame(nmB, si(1), {}, {}, {si(2)}, 0);
    fpM = f.frame(nmM, si(10), {si(11), si(12), si(13)}, {}, {si(14)}, nmB + 0x30);
    fpT = f.frame(nmT, si(20), {}, {si(21)}, {}, nmM + 0x34);
    f.suspend(nmT + 0x38);
    oop m = makeHybridContext(fpM, 0);
    oop other = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
    storeContextInstVar(m, other, contextSenderX);

    ASSERT_EQ(isLiveHybridContext(m), 1);
    uint32_t fp = body(m)[contextSenderX] - 1;
    Stack* moved = stackContaining(fp);
    ASSERT_NE(moved, page);
    EXPECT_EQ(currentStack, moved);  // the running top frame moved with it
    EXPECT_EQ(*wordAt(fp), stackAddress(moved) + stackRootFpOffset);
    EXPECT_EQ(*stackWord(moved, rootSenderWordX), other);
    EXPECT_EQ(*stackWord(moved, rootReturnWordX), si(10));
    EXPECT_EQ(*stackWord(moved, rootReturnWordX - 1), si(11));
    EXPECT_EQ(*stackWord(moved, rootReturnWordX - 2), fakeRootReturn);
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextSenderX), other);
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextPcX), si(-0x34));
    EXPECT_EQ(stackElements(fetchContextInstVar(m, 4 * contextStackX), 4),
              (std::vector<oop>{si(11), si(12), si(13), si(14)}));
    // The old page gave up the moved frame's stacked words and continues in the bottom frame.
    EXPECT_EQ(page->fp, fpB);
    EXPECT_EQ(page->sp, fpM + 12);
    EXPECT_EQ(*wordAt(page->sp), nmB + 0x30);
    EXPECT_EQ(fetchContextInstVar(frameContext(fpB), 4 * contextStackpX), si(1));
}

TEST_F(ContextTest, FlushingAPageLeavesAStableContextChainAndFreesThePage) {
    oop rootSender = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
    threeFrames(rootSender);
    oop m = makeHybridContext(fpM, 0);   // an existing context is kept
    uint32_t freeBefore = freeStacks;
    ASSERT_EQ(flushStackPage(page), 1);
    EXPECT_EQ(freeStacks, stackAddress(page));
    EXPECT_EQ(stackAt(freeStacks)->next, freeBefore);
    EXPECT_EQ(currentStack, nullptr);

    oop t = *frameSlot(fpT, frameContextX);
    EXPECT_EQ(body(t)[contextSenderX], m);
    oop b = body(m)[contextSenderX];
    EXPECT_EQ(body(b)[contextSenderX], rootSender);
    struct Expect { oop context; oop cls; oop pc; std::vector<oop> stack; } expect[] = {
        {t, sysOop(methodContextClassOopX), si(-0x50), {si(21), si(22), nilOop(), si(24), si(25)}},
        {m, sysOop(blockContextClassOopX), si(-0x48), {si(11), si(12), si(13)}},
        {b, sysOop(methodContextClassOopX), si(-0x40), {si(1), si(2), young, si(4), si(5)}},
    };
    for (auto& e : expect) {
        EXPECT_EQ(hdr(e.context)->cls, e.cls);
        EXPECT_EQ(body(e.context)[contextPcX], e.pc);
        EXPECT_EQ(body(e.context)[contextStackpX], si(static_cast<int32_t>(e.stack.size())));
        EXPECT_EQ(stackElements(body(e.context)[contextStackX], static_cast<uint32_t>(e.stack.size())), e.stack);
        EXPECT_EQ(isLiveHybridContext(e.context), 0);
        EXPECT_EQ(fetchContextInstVar(e.context, 4 * contextPcX), e.pc);   // stable contexts keep their pc
    }
}

// A flushed chain activated again one frame at a time (option bit 0x40000000): the top context
// gets a fresh page that resumes at its saved pc; its return from the bottom of that page
// continues in the middle context, rebuilt in turn.
TEST_F(ContextTest, FlushedContextsActivateAgainAndReturnThroughTheRoot) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    ASSERT_EQ(flushStackPage(page), 1);
    oop m = body(t)[contextSenderX];

    OneFrameActivation oneFrame;
    Stack* s = activateContext(t);
    EXPECT_EQ(currentStack, s);
    EXPECT_EQ(hdr(t)->cls, 19u);
    EXPECT_EQ(*wordAt(s->sp), nmT + 0x50);
    EXPECT_EQ(*stackWord(s, rootSenderWordX), m);
    EXPECT_EQ(*stackWord(s, rootContextWordX), t);
    ASSERT_EQ(isLiveHybridContext(t), 1);
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextPcX), si(-0x50));
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextReceiverX), si(300));
    EXPECT_EQ(fetchContextInstVar(t, 4 * contextStackpX), si(5));
    EXPECT_EQ(stackElements(fetchContextInstVar(t, 4 * contextStackX), 5),
              (std::vector<oop>{si(21), si(22), nilOop(), si(24), si(25)}));
    EXPECT_EQ(verifyContexts(), nullptr);

    s->fp = stackAddress(s) + stackRootFpOffset;   // the frame returned: the page is back at its Root
    s->sp = addressOf(stackWord(s, rootReturnWordX));
    rootReturn();
    ASSERT_EQ(isLiveHybridContext(m), 1);
    EXPECT_EQ(hdr(m)->cls, 23u);
    EXPECT_EQ(*wordAt(currentStack->sp), nmM + 0x48);
    EXPECT_EQ(stackElements(fetchContextInstVar(m, 4 * contextStackX), 3), (std::vector<oop>{si(11), si(12), si(13)}));
}

// A flushed chain activated again by default: its stable senders are rebuilt below the top
// context on the fresh page, oldest at the bottom, and every slot of every context reads as the
// stable context held it; the senders' frames resume where they were flushed.
TEST_F(ContextTest, ActivationRebuildsTheStableSendersBelowIt) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    ASSERT_EQ(flushStackPage(page), 1);
    oop m = body(t)[contextSenderX];
    oop b = body(m)[contextSenderX];
    struct Seen { oop context; std::vector<oop> slots; std::vector<oop> stack; };
    std::vector<Seen> flushed;
    for (oop c : {t, m, b}) {
        Seen e{c, {}, {}};
        for (uint32_t i = 0; i < contextStackX; i++) e.slots.push_back(body(c)[i]);
        e.stack = stackElements(body(c)[contextStackX], static_cast<uint32_t>(smallIntegerValue(body(c)[contextStackpX])));
        flushed.push_back(e);
    }

    Stack* s = activateContext(t);
    EXPECT_EQ(*stackWord(s, rootSenderWordX), nilOop());
    EXPECT_EQ(*stackWord(s, rootContextWordX), b);
    EXPECT_EQ(*wordAt(s->sp), nmT + 0x50);
    for (const Seen& e : flushed) {
        ASSERT_EQ(isLiveHybridContext(e.context), 1);
        for (uint32_t i = 0; i < contextStackX; i++)
            EXPECT_EQ(fetchContextInstVar(e.context, 4 * i), e.slots[i]) << "slot " << i;
        EXPECT_EQ(stackElements(fetchContextInstVar(e.context, 4 * contextStackX), static_cast<uint32_t>(e.stack.size())), e.stack);
    }
    uint32_t frameT = body(t)[contextSenderX] - 1, frameM = body(m)[contextSenderX] - 1, frameB = body(b)[contextSenderX] - 1;
    EXPECT_EQ(*wordAt(frameT), frameM);
    EXPECT_EQ(*frameSlot(frameT, frameReturnX), nmM + 0x48);
    EXPECT_EQ(*wordAt(frameM), frameB);
    EXPECT_EQ(*frameSlot(frameM, frameReturnX), nmB + 0x40);
    EXPECT_EQ(*wordAt(frameB), stackAddress(s) + stackRootFpOffset);
    EXPECT_EQ(verifyContexts(), nullptr);
}

// A sender chain that comes back to the activated context (t, m, b, t again) ends the rebuilt run
// there: every context gets one frame, and the bottom one returns into t as its sender.
TEST_F(ContextTest, ASenderChainThatComesBackEndsTheRebuiltRun) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    ASSERT_EQ(flushStackPage(page), 1);
    oop m = body(t)[contextSenderX];
    oop b = body(m)[contextSenderX];
    body(b)[contextSenderX] = t;

    Stack* s = activateContext(t);
    EXPECT_EQ(*stackWord(s, rootSenderWordX), t);
    EXPECT_EQ(*stackWord(s, rootContextWordX), b);
    uint32_t frames = 0;
    for (uint32_t fp = s->fp; *wordAt(fp) != 0; fp = *wordAt(fp)) frames++;
    EXPECT_EQ(frames, 3u);
    for (oop c : {t, m, b}) EXPECT_EQ(isLiveHybridContext(c), 1);
    EXPECT_EQ(fetchContextInstVar(b, 4 * contextSenderX), t);
    EXPECT_EQ(verifyContexts(), nullptr);
}

// A stable context whose sender's frame tops a page with room is built on that page; with the
// page full the frame goes to a fresh page.
TEST_F(ContextTest, ActivationBuildsOnTheSendersPageOnlyWhenItHasRoom) {
    for (bool full : {false, true}) {
        threeFrames(nilOop());
        oop t = makeHybridContext(fpT, 0);
        stabilizeThisContext(t, 0);   // t is stable; the middle frame tops the page
        ASSERT_EQ(page->fp, fpM);
        oop m = *frameSlot(fpM, frameContextX);
        EXPECT_EQ(body(t)[contextSenderX], m);
        if (full) {
            // Fill the page down to just above realLim with a deep evaluation stack.
            uint32_t ret = *wordAt(page->sp);
            page->sp = page->realLim + 4 * 10;
            *wordAt(page->sp) = ret;
            for (uint32_t w = page->sp + 4; w < fpM - 12; w += 4) *wordAt(w) = si(0);
        }
        Stack* s = activateContext(t);
        EXPECT_EQ(s == page, !full);
        uint32_t fp = body(t)[contextSenderX] - 1;
        EXPECT_EQ(*wordAt(fp), full ? stackAddress(s) + stackRootFpOffset : fpM);
        EXPECT_EQ(fetchContextInstVar(t, 4 * contextSenderX), m);
        EXPECT_EQ(*wordAt(s->sp), nmT + 0x50);
        EXPECT_EQ(verifyContexts(), nullptr);
        initStackPages();
    }
}

// Writing the running frame's own pc pops it into its context and rebuilds it at the new pc; a
// native pc that names no place the method's code goes on from rebuilds it at the cannot-resume
// entry instead.
TEST_F(ContextTest, WritingTheCurrentContextsPcRebuildsItsFrameAtThatPc) {
    struct Case {
        int32_t pc;
        uint32_t resumedAt;   // offset in the nMethod
    } cases[] = {
        {-0x58, 0x58},                                               // a send's return
        {-static_cast<int32_t>(cannotResumeAt), cannotResumeAt},     // the cannot-resume entry
        {-0x5A, cannotResumeAt},                                     // between two sends
        {-0x11, cannotResumeAt},                                     // inside the cannot-resume entry
        {-0x100, cannotResumeAt},                                    // the block's end
        {-0x4000000, cannotResumeAt},                                // far beyond the block
    };
    for (const Case& c : cases) {
        threeFrames(nilOop());
        oop t = makeHybridContext(fpT, 0);
        storeContextInstVar(t, si(c.pc), contextPcX);
        ASSERT_EQ(isLiveHybridContext(t), 1) << c.pc;
        EXPECT_EQ(currentStack, page) << c.pc;
        EXPECT_EQ(*wordAt(page->sp), nmT + c.resumedAt) << c.pc;
        EXPECT_EQ(fetchContextInstVar(t, 4 * contextSenderX), *frameSlot(fpM, frameContextX)) << c.pc;
        EXPECT_EQ(stackElements(fetchContextInstVar(t, 4 * contextStackX), 5),
                  (std::vector<oop>{si(21), si(22), nilOop(), si(24), si(25)}))
            << c.pc;
        while (inUseStacks.next != inUseSentinel()) freeStackPage(stackAt(inUseStacks.next));
    }
}

// A bottom frame returning with a nil sender re-enters its context on the cannotReturn: path.
TEST_F(ContextTest, RootReturnWithoutSenderEntersTheCannotReturnPath) {
    threeFrames(nilOop());
    oop b = makeHybridContext(fpB, 0);
    page->fp = stackAddress(page) + stackRootFpOffset;   // the bottom frame has returned
    page->sp = addressOf(stackWord(page, rootReturnWordX));
    rootReturn();
    EXPECT_EQ(cannotReturnHomeSeen, b);
    ASSERT_NE(currentStack, nullptr);
    EXPECT_EQ(*wordAt(currentStack->sp), glueEntryTable[cannotReturnGlueX]);
    EXPECT_EQ(*wordAt(currentStack->sp + 4), nmB + cannotResumeAt);
    EXPECT_EQ(isLiveHybridContext(b), 1);
}

}  // namespace

namespace {

// Calls a registered primitive function of one or two arguments.
uint32_t callPrim(uint32_t number, oop receiver, oop a) {
    return reinterpret_cast<uint32_t (*)(oop, oop)>(const_cast<void*>(primTableLookup(number)->function))(receiver, a);
}
uint32_t callPrim(uint32_t number, oop receiver, oop a, oop b) {
    return reinterpret_cast<uint32_t (*)(oop, oop, oop)>(const_cast<void*>(primTableLookup(number)->function))(receiver, a, b);
}

class ContextSlotPrimitiveTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        initPrimitiveTable();
        registerContextPrimitives();
        failures = 0;
    }
    // Runs a primitive as the glue would (no frame of its own) and answers its failure code, or -1.
    template <typename F>
    int32_t failureOf(F call) {
        Stack* s = currentStack;
        uint32_t sp = s->sp;
        s->receiver = 0x1234;
        s->primErr = 0;
        call();
        uint32_t failed = s->sp != sp;
        s->sp = sp;
        s->receiver = 0;
        if (!failed) return -1;
        failures++;
        for (int32_t k = 0; k < 40; k++)
            if (s->primErr == failureCode(static_cast<uint32_t>(k))) return k;
        return -2;
    }
    int failures;
};

// Primitive 527 on a live frame: a stacked argument, register arguments, temporaries and the
// evaluation stack, nil for a slot not yet pushed, a failure beyond the frame size.
TEST_F(ContextSlotPrimitiveTest, StackElementsOfALiveFrameComeFromTheFrame) {
    threeFrames(nilOop());
    oop b = makeHybridContext(fpB, 0);
    struct Case { int32_t index; oop value; int32_t failure; } cases[] = {
        {1, si(1), -1}, {3, young, -1}, {4, si(4), -1}, {5, si(5), -1},
        {6, nilOop(), -1}, {7, nilOop(), -1}, {8, 0, 6}, {0, 0, 6},
    };
    for (auto& c : cases) {
        uint32_t answer = 0;
        int32_t f = failureOf([&] { answer = callPrim(527, b, si(c.index)); });
        EXPECT_EQ(f, c.failure) << c.index;
        if (c.failure < 0) EXPECT_EQ(answer, c.value) << c.index;
    }
    // The same context flushed reads its stack Array; a dead one answers nil.
    ASSERT_EQ(flushStackPage(page), 1);
    page = allocateStackPage(0);
    EXPECT_EQ(failureOf([&] { EXPECT_EQ(callPrim(527, b, si(3)), young); }), -1);
    EXPECT_EQ(failureOf([&] { callPrim(527, b, si(13)); }), 6);
}

// Primitives 806 and 807 walk sender chains of live frames, making the missing contexts.
TEST_F(ContextSlotPrimitiveTest, SenderChainSearchesReachThroughLiveFrames) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    oop other = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
    EXPECT_EQ(callPrim(807, t, other), falseOop());
    oop m = frameContext(fpM), b = frameContext(fpB);
    EXPECT_EQ(callPrim(807, t, b), trueOop());
    EXPECT_EQ(callPrim(807, m, t), falseOop());
    EXPECT_EQ(callPrim(806, t, b, m), m);
    EXPECT_EQ(failureOf([&] { callPrim(806, m, t, other); }), 10);
}

// Primitive 804 on a stable context: range and immutability failures, a checked store otherwise.
TEST_F(ContextSlotPrimitiveTest, NamedFieldWritesFailOutOfRangeAndOnImmutableContexts) {
    threeFrames(nilOop());
    oop t = makeHybridContext(fpT, 0);
    ASSERT_EQ(flushStackPage(page), 1);
    page = allocateStackPage(0);
    EXPECT_EQ(failureOf([&] { callPrim(804, t, si(7), si(0)); }), 6);
    EXPECT_EQ(failureOf([&] { EXPECT_EQ(callPrim(804, t, si(4), young), young); }), -1);
    EXPECT_EQ(body(t)[contextReceiverX], young);
    EXPECT_EQ(failureOf([&] { EXPECT_EQ(callPrim(803, t, si(2)), si(-0x50)); }), -1);
    hdr(t)->flags |= isImmutableBit;
    EXPECT_EQ(failureOf([&] { callPrim(804, t, si(4), si(0)); }), 23);
}

// Every frame running a method is stabilized, the bottom one included; the others stay live.
TEST_F(ContextTest, StabilizingTheFramesOfAMethodLeavesNoFrameRunningIt) {
    threeFrames(nilOop());
    nmOfMethod.erase(methods[2]);
    nms[2].nm()->vmethod = methods[0];   // the top and the bottom frame run the same method
    oop m = makeHybridContext(fpM, 0);
    ASSERT_EQ(stabilizeFramesOfMethod(methods[0]), 1);
    for (uint32_t a = inUseStacks.next; a != inUseSentinel(); a = stackAt(a)->next)
        for (uint32_t fp = stackAt(a)->fp; *wordAt(fp) != 0; fp = *wordAt(fp))
            EXPECT_NE(nmAt(frameNMethodAddress(fp))->vmethod, methods[0]);
    ASSERT_EQ(isLiveHybridContext(m), 1);
    oop b = fetchContextInstVar(m, 4 * contextSenderX);
    EXPECT_EQ(hdr(b)->cls, sysOop(methodContextClassOopX));
    EXPECT_EQ(body(b)[contextPcX], si(-0x40));
    EXPECT_EQ(stackElements(body(b)[contextStackX], 5), (std::vector<oop>{si(1), si(2), young, si(4), si(5)}));
    EXPECT_EQ(fetchContextInstVar(m, 4 * contextPcX), si(-0x48));
}

}  // namespace

namespace {

// Resuming a live middle context cuts the newer frames off; the cut-off context is dead, and
// resuming it runs its method's cannot-resume entry on a fresh page.
TEST_F(ContextTest, ResumingCutsNewerFramesAndADeadContextCannotResume) {
    threeFrames(nilOop());
    oop m = makeHybridContext(fpM, 0);
    oop t = makeHybridContext(fpT, 0);
    page->receiver = 0x1234;
    EXPECT_EQ(resumeContext(m), page);
    EXPECT_EQ(currentStack, page);
    EXPECT_EQ(page->receiver, 0u);
    EXPECT_EQ(page->fp, fpM);
    EXPECT_EQ(page->sp, fpT + 4);
    EXPECT_EQ(*wordAt(page->sp), nmM + 0x48);
    EXPECT_EQ(isLiveHybridContext(m), 1);

    Stack* s = resumeContext(t);
    EXPECT_NE(s, page);
    EXPECT_EQ(*stackWord(s, rootSenderWordX), nilOop());
    EXPECT_EQ(*wordAt(s->sp), nmT + cannotResumeAt);
    EXPECT_EQ(isLiveHybridContext(t), 1);
}

}  // namespace

namespace {

// A scavenge moves hybrid contexts and their young contents; the frames follow, the odd frame
// words inside the contexts stay as they are, and reads from the frames still agree.
TEST_F(ContextTest, HybridContextsSurviveAScavengeAndStillReadTheirFrames) {
    threeFrames(nilOop());
    oop m = makeHybridContext(fpM, 0);
    fetchContextInstVar(m, 4 * contextSenderX);   // the bottom frame's context, kept in the Root
    fetchContextInstVar(m, 4 * contextStackX);
    ASSERT_TRUE(isNewSpaceObject(m));
    scavengeLinks.nMethodZoneAfterScavenge = nullptr;
    ASSERT_EQ(scavenge(), 1);
    oop m2 = *frameSlot(fpM, frameContextX);
    EXPECT_NE(m2, m);
    oop moved = *frameSlot(fpM, frameReceiverX);
    EXPECT_NE(moved, young);
    EXPECT_EQ(isLiveHybridContext(m2), 1);
    EXPECT_EQ(hdr(m2)->cls, 23u);
    EXPECT_EQ(fetchContextInstVar(m2, 4 * contextReceiverX), moved);
    EXPECT_EQ(fetchContextInstVar(m2, 4 * contextPcX), si(-0x48));
    oop b = fetchContextInstVar(m2, 4 * contextSenderX);
    EXPECT_EQ(b, *stackWord(page, rootContextWordX));
    EXPECT_EQ(b, *frameSlot(fpB, frameContextX));
    EXPECT_EQ(stackElements(fetchContextInstVar(b, 4 * contextStackX), 5),
              (std::vector<oop>{si(1), si(2), moved, si(4), si(5)}));
}

// A chain flushed page after page, each page's bottom frame calling from the top context of the
// page flushed before, with a scavenge after each flush: while what the chain made fits eden and
// a survivor space, each page's contexts are made in eden; from the page that takes it past them
// on, they and their stack Arrays go to OldSpace at once (a scavenge would only copy and tenure
// them). Every context of the chain reads as a flushed one does: class, method, receiver, pc,
// stackp, a stack Array of twelve with the argument and nils, and the senders down to nil.
TEST_F(SpillContextTest, AChainFlushedPastNewSpaceGoesStraightToOldSpace) {
    scavengeLinks.nMethodZoneAfterScavenge = nullptr;
    uint32_t nm = makeNm(0, 1, 0, 4, false, methods[0]);
    constexpr uint32_t framesPerPage = 40, pages = 14;
    // A context (header and six slots) and its stack Array (header and twelve elements).
    constexpr uint32_t frameBytes = (3 + 6 + 3 + 12) * 4;
    uint32_t newSpaceBytes = (edenEnd - edenStart) + (pastEnd - pastStart);
    oop below = nilOop();
    for (uint32_t p = 0; p < pages; p++) {
        Stack* s = allocateStackPage(0);
        *stackWord(s, rootSenderWordX) = below;
        Frames f(s);
        uint32_t top = 0;
        for (uint32_t k = 0; k < framesPerPage; k++)
            top = f.frame(nm, si(7), {si(static_cast<int32_t>(p * framesPerPage + k))}, {}, nm + 0x40);
        f.suspend(nm + 0x44);
        ASSERT_EQ(flushStackPage(s), 1);
        below = *frameSlot(top, frameContextX);
        bool outgrown = (p + 1) * framesPerPage * frameBytes > newSpaceBytes;
        EXPECT_EQ(isNewSpaceObject(below), !outgrown) << "page " << p;
        EXPECT_EQ(isNewSpaceObject(body(below)[contextStackX]), !outgrown) << "page " << p;
        // A page's Root keeps the chain, as the zone does, while a scavenge empties eden.
        Stack* holder = allocateStackPage(0);
        *stackWord(holder, rootSenderWordX) = below;
        ASSERT_EQ(scavenge(), 1);
        below = *stackWord(holder, rootSenderWordX);
        freeStackPage(holder);
    }
    uint32_t seen = 0;
    for (oop c = below; c != nilOop(); c = body(c)[contextSenderX], seen++) {
        ASSERT_LT(seen, pages * framesPerPage);
        int32_t arg = static_cast<int32_t>(pages * framesPerPage - 1 - seen);
        EXPECT_EQ(hdr(c)->cls, sysOop(methodContextClassOopX));
        EXPECT_EQ(body(c)[contextMethodX], methods[0]);
        EXPECT_EQ(body(c)[contextReceiverX], si(7));
        EXPECT_EQ(body(c)[contextPcX], si(seen % framesPerPage == 0 ? -0x44 : -0x40)) << seen;
        EXPECT_EQ(body(c)[contextStackpX], si(1));
        oop stack = body(c)[contextStackX];
        EXPECT_EQ(hdr(stack)->cls, sysOop(arrayClassOopX));
        ASSERT_EQ(objDataSize(hdr(stack)), 4 * minContextStackWords);
        std::vector<oop> expected(minContextStackWords, nilOop());
        expected[0] = si(arg);
        EXPECT_EQ(stackElements(stack, minContextStackWords), expected) << seen;
    }
    EXPECT_EQ(seen, pages * framesPerPage);
}

}  // namespace
