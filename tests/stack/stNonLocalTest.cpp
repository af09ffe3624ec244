// The non-local return of blocks over hand-built frames: returns into the home's sender, failures
// into cannotReturn:, the unwind-return selector, and homes that were flushed to stable contexts.
#include "stDnuKit.h"

using namespace dnukit;

namespace {

constexpr oop returned = makeSmallInteger(42);
constexpr uint32_t blockReturn = 0x3C;   // offset of the block's return address past its ^value

class NonLocalTest : public DnuWorld {
protected:
    void SetUp() override {
        DnuWorld::SetUp();
        nm0 = makeNm(0, 0, 1, 4, 0, oldObject(sysOop(arrayClassOopX), 1));
        nmH = makeNm(1, 1, 0, 4, 0, oldObject(sysOop(arrayClassOopX), 1));
        nmH3 = makeNm(2, 3, 0, 4, 0, oldObject(sysOop(arrayClassOopX), 1));
        nmX = makeNm(3, 2, 0, 4, 0, oldObject(sysOop(arrayClassOopX), 1));
        nmB = makeNm(4, 0, 0, 2, nmBlockBit, oldObject(sysOop(arrayClassOopX), 1));
        nmU = makeNm(5, 0, 0, 2, nmIsUnwindBit, oldObject(sysOop(arrayClassOopX), 1));
    }
    uint32_t nm0, nmH, nmH3, nmX, nmB, nmU;
};

// The home's frame is popped with every frame above it, on its own page or across pages, and its
// caller gets the value; pages used up on the way are freed.
TEST_F(NonLocalTest, ReturnsIntoTheHomesCallerAndTheFramesBetweenAreGone) {
    for (bool acrossPages : {false, true}) {
        SCOPED_TRACE(acrossPages ? "across pages" : "on one page");
        Stack* page = allocateStackPage(0);
        Frames f(page);
        uint32_t fpR0 = f.frame(nm0, si(1), {}, {si(2)}, 0);
        uint32_t nmHome = acrossPages ? nmH3 : nmH;
        std::vector<oop> homeArgs = acrossPages ? std::vector<oop>{si(4), si(5), si(6)} : std::vector<oop>{si(4)};
        uint32_t fpH = f.frame(nmHome, si(3), homeArgs, {}, nm0 + 0x30);
        oop home = makeHybridContext(fpH, 0);
        Stack* blockPage = page;
        Frames* g = &f;
        Frames f2(page);
        if (acrossPages) {
            f.suspend(nmHome + 0x34);
            blockPage = allocateStackPage(0);
            *stackWord(blockPage, rootSenderWordX) = home;
            f2 = Frames(blockPage);
            g = &f2;
        }
        g->frame(nmX, si(7), {si(8), si(9)}, {}, nmHome + 0x34);
        uint32_t fpB = g->frame(nmB, closureOn(home), {}, {}, nmX + 0x38);
        makeHybridContext(fpB, 0);   // a context in the frames given up is no obstacle
        g->suspend(nmB + blockReturn);

        RESUMES(glueRoutines.nonLocalReturn(returned, 1));
        EXPECT_EQ(resumedAt, &resumeTranslatedPop1c);
        EXPECT_EQ(currentStack, page);
        EXPECT_EQ(page->fp, fpR0);
        EXPECT_EQ(stackTop(0), returned);
        EXPECT_EQ(stackTop(1), nm0 + 0x30) << "the home's return address into its caller";
        EXPECT_EQ(page->sp + 4, acrossPages ? fpH + 12 : fpH + 4) << "the home's stacked arguments are gone";
        EXPECT_EQ(isLiveHybridContext(home), 0);
        if (acrossPages) EXPECT_EQ(blockPage->sp, stackAddress(blockPage) + stackPageBytes) << "block page freed";
        EXPECT_EQ(verifyStackZone(), nullptr);
        EXPECT_EQ(verifyContexts(), nullptr);
        freeStackPage(page);
    }
}

// A home that has returned, a home outside the sender chain and a bottom home with no sender all
// fail: the value goes to cannotReturn: of the home (or of the block's own context).
TEST_F(NonLocalTest, AReturnWithNowhereToGoSendsCannotReturn) {
    enum Kind { homeReturned, homeElsewhere, bottomHomeWithoutSender };
    uint32_t cannotReturnNm = understands(cannotReturnSelectorOopX, 1, 8);
    for (Kind kind : {homeReturned, homeElsewhere, bottomHomeWithoutSender}) {
        SCOPED_TRACE(kind);
        Stack* page = allocateStackPage(0);
        Frames f(page);
        if (kind != bottomHomeWithoutSender) f.frame(nm0, si(1), {}, {si(2)}, 0);
        uint32_t fpH = f.frame(nmH, si(3), {si(4)}, {}, nm0 + 0x30);
        oop home = makeHybridContext(fpH, 0);
        Stack* blockPage = page;
        Frames g(page);
        if (kind == homeReturned) {
            page->fp = *wordAt(fpH);
            page->sp = fpH + 8;
            g = Frames(page);
        } else if (kind == homeElsewhere) {
            f.suspend(nmH + 0x34);
            blockPage = allocateStackPage(0);
            *stackWord(blockPage, rootSenderWordX) = nilOop();
            g = Frames(blockPage);
        } else {
            g = f;
        }
        uint32_t fpB = g.frame(nmB, closureOn(home), {}, {}, nm0 + 0x44);
        g.suspend(nmB + blockReturn);

        EXPECT_EQ(glueRoutines.nonLocalReturn(returned, 1), returned);
        EXPECT_EQ(stackTop(0), glueEntryTable[cannotReturnGlueX]);
        oop expected = kind == homeElsewhere ? *frameSlot(fpB, frameContextX) : home;
        EXPECT_EQ(cannotReturnHome, expected);
        if (kind == homeReturned) EXPECT_EQ(classOf(home), sysOop(methodContextClassOopX));
        currentStack->sp += 4;   // the glue's return enters the cannotReturn: path
        RESUMES(glueRoutines.sendCannotReturn(returned));
        EXPECT_EQ(resumedAt, &resumeTranslatedPop2);
        EXPECT_EQ(stackTop(0), expected);
        EXPECT_EQ(stackTop(1), returned);
        EXPECT_EQ(stackTop(2), cannotReturnNm + glueEntryAt);
        EXPECT_EQ(stackTop(3), nmB + blockReturn);
        EXPECT_EQ(currentStack->fp, fpB) << "nothing was unwound";
        currentStack->sp += 12;
        if (blockPage != page) freeStackPage(blockPage);
        freeStackPage(page);
    }
}

// An unwind-marked frame between the block and its home: the unwind-return selector goes to the
// block's context with the value and that frame's context; without a method for it,
// doesNotUnderstand: carries the same two arguments.
TEST_F(NonLocalTest, AnUnwindMarkedFrameOnTheWayGetsTheUnwindReturnSelector) {
    for (bool understood : {true, false}) {
        SCOPED_TRACE(understood ? "understood" : "not understood");
        nmOfSelector.clear();
        uint32_t m = understood ? understands(unwindReturnSelectorOopX, 2, 8) : understands(doesNotUnderstandSelectorOopX, 1, 9);
        Stack* page = allocateStackPage(0);
        Frames f(page);
        f.frame(nm0, si(1), {}, {si(2)}, 0);
        uint32_t fpH = f.frame(nmH, si(3), {si(4)}, {}, nm0 + 0x30);
        oop home = makeHybridContext(fpH, 0);
        uint32_t fpU = f.frame(nmU, si(5), {}, {}, nmH + 0x34);
        f.frame(nmX, si(7), {si(8), si(9)}, {}, nmU + 0x20);
        uint32_t fpB = f.frame(nmB, closureOn(home), {}, {}, nmX + 0x38);
        f.suspend(nmB + blockReturn);

        RESUMES(glueRoutines.nonLocalReturn(returned, 1));
        ASSERT_TRUE(frameIsHybrid(fpU) && frameIsHybrid(fpB));
        oop u = *frameSlot(fpU, frameContextX), c = *frameSlot(fpB, frameContextX);
        EXPECT_EQ(stackTop(0), c);
        if (understood) {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop3b);
            EXPECT_EQ(stackTop(1), returned);
            EXPECT_EQ(stackTop(2), u);
            EXPECT_EQ(stackTop(3), m + glueEntryAt);
        } else {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop2);
            oop message = stackTop(1);
            EXPECT_EQ(body(message)[0], sysOop(unwindReturnSelectorOopX));
            oop args = body(message)[1];
            ASSERT_EQ(objDataSize(hdr(args)), 8u);
            EXPECT_EQ(body(args)[0], returned);
            EXPECT_EQ(body(args)[1], u);
            EXPECT_EQ(stackTop(2), m + glueEntryAt);
        }
        EXPECT_EQ(page->fp, fpB) << "the image's method finishes the return";
        EXPECT_EQ(isLiveHybridContext(home), 1);
        freeStackPage(page);
    }
}

// A stable context on the way counts as unwind-marked when its method's byte header has both the
// extended and the unwind bit; the unwind bit alone (no extended header) does not mark it.
TEST_F(NonLocalTest, AStableContextIsUnwindMarkedByItsMethodsHeaderByte) {
    for (uint8_t headerByte : {uint8_t(0x88), uint8_t(0x08)}) {
        SCOPED_TRACE(int(headerByte));
        nmOfSelector.clear();
        uint32_t m = understands(unwindReturnSelectorOopX, 2, 8);
        oop header = oopOf(allocOld(makeTestClass(0), 4, flagsBytes, 0, 0));
        *reinterpret_cast<uint8_t*>(body(header)) = headerByte;
        oop unwindMethod = oldObject(sysOop(arrayClassOopX), 1);
        body(unwindMethod)[0] = header;
        uint32_t nmV = makeNm(7, 0, 0, 2, 0, unwindMethod);
        Stack* page = allocateStackPage(0);
        Frames f(page);
        f.frame(nm0, si(1), {}, {si(2)}, 0);
        uint32_t fpH = f.frame(nmH, si(3), {si(4)}, {}, nm0 + 0x30);
        oop home = makeHybridContext(fpH, 0);
        uint32_t fpV = f.frame(nmV, si(5), {}, {}, nmH + 0x34);
        oop v = makeHybridContext(fpV, 0);
        f.suspend(nmV + 0x20);
        ASSERT_EQ(flushStackPage(page), 1);
        Stack* blockPage = allocateStackPage(0);
        *stackWord(blockPage, rootSenderWordX) = v;
        Frames g(blockPage);
        g.frame(nmB, closureOn(home), {}, {}, 0);
        g.suspend(nmB + blockReturn);

        RESUMES(glueRoutines.nonLocalReturn(returned, 1));
        if (headerByte == 0x88) {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop3b);
            EXPECT_EQ(stackTop(2), v);
            EXPECT_EQ(stackTop(3), m + glueEntryAt);
            EXPECT_EQ(body(v)[contextSenderX], home) << "nothing unwound yet";
        } else {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop1c);
            EXPECT_EQ(stackTop(0), returned);
            EXPECT_EQ(body(v)[contextSenderX], nilOop());
        }
        while (inUseStacks.next != inUseSentinel()) freeStackPage(stackAt(inUseStacks.next));
    }
}

// A home flushed to a stable context still returns: the stable contexts on the way are made dead
// and the home's sender is activated with the value.
TEST_F(NonLocalTest, AStableHomeReturnsIntoItsSender) {
    oop senderMethod = oldObject(sysOop(arrayClassOopX), 1);
    uint32_t nmS = makeNm(6, 0, 0, 2, 0, senderMethod);
    oop sender = oldObject(sysOop(methodContextClassOopX), contextSlotCount);
    body(sender)[contextMethodX] = senderMethod;
    body(sender)[contextPcX] = si(-0x40);
    body(sender)[contextReceiverX] = si(9);
    body(sender)[contextStackpX] = si(0);

    Stack* page = allocateStackPage(0);
    *stackWord(page, rootSenderWordX) = sender;
    Frames f(page);
    uint32_t fpH = f.frame(nmH, si(3), {si(4)}, {}, 0);
    oop home = makeHybridContext(fpH, 0);
    uint32_t fpX = f.frame(nmX, si(7), {si(8), si(9)}, {}, nmH + 0x34);
    oop between = makeHybridContext(fpX, 0);
    f.suspend(nmX + 0x38);
    ASSERT_EQ(flushStackPage(page), 1);
    ASSERT_EQ(body(home)[contextSenderX], sender);

    Stack* blockPage = allocateStackPage(0);
    *stackWord(blockPage, rootSenderWordX) = between;
    Frames g(blockPage);
    g.frame(nmB, closureOn(home), {}, {}, 0);
    g.suspend(nmB + blockReturn);

    RESUMES(glueRoutines.nonLocalReturn(returned, 1));
    EXPECT_EQ(resumedAt, &resumeTranslatedPop1c);
    EXPECT_EQ(frameNMethodAddress(currentStack->fp), nmS);
    EXPECT_EQ(*frameSlot(currentStack->fp, frameContextX), sender);
    EXPECT_EQ(stackTop(0), returned);
    EXPECT_EQ(stackTop(1), nmS + 0x40) << "the sender resumes at its saved pc";
    EXPECT_EQ(body(between)[contextSenderX], nilOop());
    EXPECT_EQ(body(between)[contextPcX], si(-static_cast<int32_t>(cannotResumeAt)));
    EXPECT_EQ(inUseStacks.next, stackAddress(currentStack));
    EXPECT_EQ(inUseStacks.previous, stackAddress(currentStack)) << "the block's page was given up";
}

// ^value from a block nested two levels deep finds the home through the outer block's context.
TEST_F(NonLocalTest, ANestedBlockFindsTheHomeThroughItsOuterBlock) {
    Stack* page = allocateStackPage(0);
    Frames f(page);
    uint32_t fpR0 = f.frame(nm0, si(1), {}, {si(2)}, 0);
    uint32_t fpH = f.frame(nmH, si(3), {si(4)}, {}, nm0 + 0x30);
    oop home = makeHybridContext(fpH, 0);
    uint32_t fpOuter = f.frame(nmB, closureOn(home), {}, {}, nmH + 0x34);
    oop outer = makeHybridContext(fpOuter, 0);
    f.frame(nmB, closureOn(outer), {}, {}, nmB + 0x20);
    f.suspend(nmB + blockReturn);
    RESUMES(glueRoutines.nonLocalReturn(returned, 2));
    EXPECT_EQ(resumedAt, &resumeTranslatedPop1c);
    EXPECT_EQ(page->fp, fpR0);
    EXPECT_EQ(stackTop(1), nm0 + 0x30);
}

}  // namespace
