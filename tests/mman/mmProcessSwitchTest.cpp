// Process switches over frames built by hand: the running frame saved as a context, the incoming one resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"
#include "stack/stFrameKit.h"

namespace {

using frameKit::fakeRootReturn;

// An nMethod block with a real header; only its header words and addresses are used.
struct alignas(16) FakeNm {
    // Sized at 256 bytes so that the made-up return addresses nm + 0x40 and nm + 0x44 fall inside
    // the block they belong to.
    uint32_t words[64];
    uint32_t address() { return addressOf(words); }
};
FakeNm nms[2];

// A method of no arguments and one temporary.
uint32_t makeNm(int i, oop method) {
    // The blocks are shared by all tests of the fixture, so each use clears the whole block before
    // writing the header.
    FakeNm& f = nms[i];
    std::fill(std::begin(f.words), std::end(f.words), 0u);
    reinterpret_cast<NMethod*>(f.words)->header =
        nmEncodeSize(sizeof f.words) | (1u << nmNumTempsShift) | (4u << nmFrameShift) | 7;
    reinterpret_cast<NMethod*>(f.words)->vmethod = method;
    return f.address();
}

// One bottom frame on a fresh page as translated code lays it out, suspended at ret; answers its fp.
uint32_t bottomFrame(Stack* s, uint32_t nm, oop receiver, oop temp, uint32_t ret) {
    // push decrements before it stores, so starting 4 above s->sp puts the first word at s->sp
    // itself. With s->sp = X the root return lands at X, the old fp at X - 4 (the new fp), and the
    // return address ends at X - 24, the new sp.
    uint32_t sp = s->sp + 4;
    auto push = [&sp](uint32_t w) { *wordAt(sp -= 4) = w; };
    push(fakeRootReturn);
    push(s->fp);
    uint32_t fp = sp;
    push(0);
    push(nm);
    push(receiver);
    push(temp);
    push(ret);
    s->sp = sp;
    s->fp = fp;
    return fp;
}

oop si(int32_t v) { return makeSmallInteger(v); }
uint32_t* body(oop x) { return objBody(hdr(x)); }

// Two processes of equal priority 2: A is active on the current page, and B is ready with a
// context over a frame on its own page. A yield by either therefore has exactly one process to
// switch to.
class ProcessSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(frameKit::startFrameWorld(8));
        // The links are global and one test below sets ensureTranslated in them, so each test
        // starts from empty ones.
        contextLinks = {};
        // Fills processLinks, so it has to run before the replacements below or it would overwrite
        // them.
        installProcessRoutines();
        processLinks.contextResumable = nullptr;      // the frames here run hand-made nMethods
        processLinks.imageContextProblem = nullptr;
        // resumeContext restores the frame's page, sp and fp and comes back here instead of
        // running translated code, so the primitive returns to the test, which can then inspect
        // the zone.
        processLinks.enterContext = [](oop c) { resumeContext(c); };
        processLinks.deliverResult = [](uint32_t v) { return v; };
        processLinks.idleUntilEvent = [] { FAIL() << "idled with a ready process"; };

        oop processClass = makeTestClass(formatPointers | 4), listClass = makeTestClass(formatPointers | 2);
        oop sched = oopOf(allocOld(listClass, 8, flagsPointers, nilOop(), 0));
        oop lists = oopOf(allocOld(sysOop(arrayClassOopX), 12, flagsPointers, nilOop(), 0));
        // Sizes are in bytes: 12 gives an Array of three lists, for priorities 1 to 3, and 8 gives
        // each list its two links.
        for (uint32_t i = 0; i < 3; i++) storeOop(hdr(lists), i, oopOf(allocOld(listClass, 8, flagsPointers, nilOop(), 0)));
        storeOop(hdr(sched), processListsX, lists);
        sysOopAtPut(sched, schedulerOopX);
        for (oop* p : {&a, &b}) {
            *p = oopOf(allocInEden(processClass, 16, flagsPointers, nilOop()));
            body(*p)[priorityX] = si(2);
        }
        oop methodA = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
        oop methodB = oopOf(allocOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop(), 0));
        nmA = makeNm(0, methodA);
        nmB = makeNm(1, methodB);
        // B was switched away from earlier: its frame stands on its own page with a context.
        pageB = allocateStackPage(0);
        fpB = bottomFrame(pageB, nmB, si(200), si(201), nmB + 0x44);
        // B needs its context before it is made ready, because a ready process without one is
        // dropped when the scheduler picks it.
        storeOop(hdr(b), suspendedCtxX, makeHybridContext(fpB, 0));
        ASSERT_EQ(makeReady(b), 1);
        // A runs on the current page.
        pageA = allocateStackPage(0);
        // A's page is allocated after B's because the page allocated last is the current one, and
        // A is the process that runs.
        fpA = bottomFrame(pageA, nmA, si(100), si(101), nmA + 0x40);
        storeOop(hdr(sched), activeProcessX, a);
        ASSERT_EQ(currentStack, pageA);
        ASSERT_EQ(verifyScheduler(), nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(verifyScheduler(), nullptr);
        const char* fault = verifyStackZone();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyContexts();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    oop a = 0, b = 0;
    uint32_t nmA = 0, nmB = 0, fpA = 0, fpB = 0;
    Stack *pageA = nullptr, *pageB = nullptr;
};

// Goes from A to B and back. The first yield has to turn A's bare frame into a context that the
// second one can resume, and both frames must be found again at their old addresses.
TEST_F(ProcessSwitchTest, YieldsSaveTheRunningFrameAsAContextAndResumeTheOtherProcessesFrame) {
    EXPECT_EQ(primYieldProcess(a), a);
    oop savedA = body(a)[suspendedCtxX];
    ASSERT_TRUE(isHybridContext(savedA));
    EXPECT_EQ(isLiveHybridContext(savedA), 1);
    // Frame and context refer to each other, so a later request for the frame's context finds this
    // one.
    EXPECT_EQ(*frameSlot(fpA, frameContextX), savedA);
    EXPECT_EQ(activeProcess(), b);
    EXPECT_EQ(body(b)[suspendedCtxX], nilOop());
    EXPECT_EQ(currentStack, pageB);
    EXPECT_EQ(currentStack->fp, fpB);
    // bottomFrame pushes the return address last, so the top word of the page tells where the
    // process would go on.
    EXPECT_EQ(*wordAt(currentStack->sp), nmB + 0x44);
    ASSERT_EQ(verifyScheduler(), nullptr);

    EXPECT_EQ(primYieldProcess(b), b);
    EXPECT_EQ(activeProcess(), a);
    EXPECT_EQ(currentStack, pageA);
    EXPECT_EQ(currentStack->fp, fpA);
    EXPECT_EQ(*wordAt(currentStack->sp), nmA + 0x40);
    // The saved context still stands for A's frame after the resume: its receiver reads as the 100
    // that bottomFrame pushed. The index is scaled by 4 because the fetch takes a byte offset.
    EXPECT_EQ(fetchContextInstVar(savedA, 4 * contextReceiverX), si(100));
    EXPECT_TRUE(isHybridContext(body(b)[suspendedCtxX]));
}

// At namespace scope so that the hooks, lambdas without captures, can reach them.
oop semaphoreToSignal;
uint32_t idles;
FakeNm primNm;

// The offset a detached first context gets is that of the primitive call's return address.
TEST_F(ProcessSwitchTest, ThePrimitiveCallOffsetIsReadFromTheMethodsNMethod) {
    std::fill(std::begin(primNm.words), std::end(primNm.words), 0u);
    reinterpret_cast<NMethod*>(primNm.words)->header = nmEncodeSize(sizeof primNm.words) | nmHasPrimBit | 7;
    // Byte 201 lies in word 50 (bytes 200 to 203), so the two point words are the ones just below
    // it, words 49 and 48.
    reinterpret_cast<uint8_t*>(primNm.words)[201] = mapEndByte;
    primNm.words[49] = 0x58;   // return point, 4 bytes below the end byte's word
    primNm.words[48] = 0x30;   // restart point
    installProcessRoutines();
    contextLinks.ensureTranslated = [](oop) { return primNm.address(); };
    EXPECT_EQ(processLinks.primitiveCallOffset(nilOop()), 0x58 - static_cast<int32_t>(primitiveJumpSize));
    // Without the primitive bit the offset is 0, although the map words are still in place.
    reinterpret_cast<NMethod*>(primNm.words)->header &= ~nmHasPrimBit;
    EXPECT_EQ(processLinks.primitiveCallOffset(nilOop()), 0);
    // An answer of 1 stands for no usable nMethod, and the offset is 0 again.
    contextLinks.ensureTranslated = [](oop) -> uint32_t { return 1; };
    EXPECT_EQ(processLinks.primitiveCallOffset(nilOop()), 0);
}

TEST_F(ProcessSwitchTest, AWaitWithNothingReadyIdlesWithoutAStackAndResumesTheWaitingFrameWhenSignalled) {
    // Takes B off its ready list, so that A's wait finds nothing to run.
    EXPECT_EQ(primSuspendProcess(b), b);
    semaphoreToSignal = oopOf(allocOld(makeTestClass(formatPointers | 3), 12, flagsPointers, nilOop(), 0));
    // With no excess signal to consume, the wait has to block.
    body(semaphoreToSignal)[excessSignalsX] = si(0);
    idles = 0;
    processLinks.deliverAtRestart = [](uint32_t v) { return v; };
    processLinks.idleUntilEvent = [] {
        idles++;
        EXPECT_EQ(currentStack, nullptr);
        EXPECT_EQ(activeProcess(), nilOop());
        // The signal comes while no process is active and no page is current. It makes A ready,
        // which ends the idling.
        signalSemaphore(semaphoreToSignal);
    };
    processLinks.serviceEngineInterrupts = [] {};
    EXPECT_EQ(primWaitSemaphore(semaphoreToSignal), semaphoreToSignal);
    EXPECT_EQ(idles, 1u);
    EXPECT_EQ(activeProcess(), a);
    // A's frame stayed on its page through the idle wait and is resumed in place, not rebuilt on
    // another page.
    EXPECT_EQ(currentStack, pageA);
    EXPECT_EQ(currentStack->fp, fpA);
    EXPECT_EQ(body(semaphoreToSignal)[firstLinkX], nilOop());
}

}  // namespace
