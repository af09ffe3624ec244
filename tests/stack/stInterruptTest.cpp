// Interrupts: counting requests from other threads, servicing at the limit trap and the loop poll,
// and stack overflow moving the newest frames of emitted recursions to fresh pages.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "glue/glue.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"
#include "platpc/ntDiag.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stZone.h"
#include "tran/tEmit.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrologue.h"

namespace {

constexpr uint32_t codeZoneBytes = 256 * 1024;
constexpr uint32_t zonePages = 24;

// A SmallInteger.
constexpr oop smallIntegerOop(uint32_t v) { return v << 2 | smallIntegerTag; }

// The service routines of the test: each notes its kind in the order served.
std::vector<int> served;
void (*duringService)(int kind) = nullptr;
template <int K>
void noteService() {
    served.push_back(K);
    if (duringService) duringService(K);
}
void (*const noters[interruptKindCount])() = {noteService<0>, noteService<1>, noteService<2>, noteService<3>,
                                             noteService<4>, noteService<5>, noteService<6>, noteService<7>,
                                             noteService<8>, noteService<9>};

// Stand-ins for the context module: frames moved to a fresh page with plain copies, and the
// bottom frame's return taking the page back to the one it came from.
std::vector<Stack*> pagesLeft;
std::vector<uint32_t> relocatedFps;
bool relocateRecordsOnly = false;
int relocateByCopy(uint32_t fp, int mayFail, int) {
    relocatedFps.push_back(fp);
    if (relocateRecordsOnly) return 1;
    Stack* old = currentStack;
    touchStackPage(old);
    Stack* fresh = allocateStackPage(mayFail);
    if (!fresh) return 0;
    uint32_t newRoot = stackAddress(fresh) + stackRootFpOffset;
    uint32_t newFp = addressOf(stackWord(fresh, rootReturnWordX - 1));
    uint32_t d = newFp - fp;
    for (uint32_t a = old->sp; a <= fp; a += 4) *wordAt(a + d) = *wordAt(a);
    for (uint32_t f = old->fp; f != fp; f = *wordAt(f)) *wordAt(f + d) = *wordAt(f) + d;
    *wordAt(newFp) = newRoot;
    fresh->sp = old->sp + d;
    fresh->fp = old->fp + d;
    old->sp = fp + 4;
    old->fp = *wordAt(fp);
    pagesLeft.push_back(old);
    return 1;
}
uint32_t returnToPageLeft() {
    Stack* back = pagesLeft.back();
    pagesLeft.pop_back();
    freeStackPage(currentStack);
    makeStackPageCurrent(back);
    return 0;
}

// Registers as emitted code left them, and what the non-recursive body saw.
uint32_t savedEsp, outEbx, bodyEsp, bodyFirstTemp;
uint8_t* runArea;

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes z{};
        z.stackWords = zonePages * stackPageWords;
        z.survivorWords = 2000;
        z.edenWords = 8000;
        z.permWords = 2000;
        z.oldWords = 40000;
        z.largeWords = 2000;
        z.fixedWords = 1000;
        ASSERT_EQ(startTestMemory(&z), 1);
        initGlueRoutines();
        installGlue();
        installInterrupts();
        ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, zonePages), 1);
        interruptLinks.relocateFrames = relocateByCopy;
        glueRoutines.rootReturn = returnToPageLeft;
        served.clear();
        duringService = nullptr;
        pagesLeft.clear();
        relocatedFps.clear();
        relocateRecordsOnly = false;
    }
    void TearDown() override {
        const char* fault = verifyStackZone();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyInterrupts();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    void installNoters() {
        for (int k = 0; k < interruptKindCount; k++) interruptServiceRoutines[k] = noters[k];
    }
};

// Code and run support: emitted methods in an executable nMethod zone, entered on a Stack page.
class EmittedInterruptTest : public InterruptTest {
protected:
    void SetUp() override {
        InterruptTest::SetUp();
        void* zone = VirtualAlloc(nullptr, codeZoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        runArea = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        ASSERT_TRUE(zone && runArea);
        initNMethodZone(addressOf(zone), codeZoneBytes);
        ASSERT_TRUE(tInitPrologue());
    }
    // A one-argument method with temporaries: answers the sum 0 + 1 + ... + n by recursion
    // (SmallIntegers; n in esi), or n itself when recursive is false; optionally polls like a loop first.
    uint32_t makeSum(bool recursive, bool poll, uint32_t numTemps) {
        NMethod* nm = allocateNMethod(512);
        nm->header = (nm->header & nmSizeBits) | 1u << nmNumArgsShift | numTemps << nmNumTempsShift | 12u << nmFrameShift;
        nm->vmethod = nilOop();
        TPrologueSpec plan{};
        plan.nmAddress = nmAddress(nm);
        plan.numArgs = 1;
        plan.numTemps = numTemps;
        plan.frameSize = 12;
        plan.nilOop = nilOop();
        TPrologueResult r{};
        TCode code;
        tCodeInit(&code, nmByte(nm, nmCodeOffset), 512 - nmCodeOffset);
        EXPECT_TRUE(tGenPrologue(&code, plan, &r));
        if (poll) tEmitCall(&code, glueAddress(&interruptCheckGlue));
        tEmitMovRM(&code, regEax, regEbp, -16);
        if (recursive) {
            tEmitCmpRI(&code, regEax, smallIntegerOop(0));
            uint32_t toRecurse = tEmitJcc8(&code, condNE, tHere(&code));
            tEmitMovRI(&code, regEbx, smallIntegerOop(0));
            tGenMethodReturn(&code, 1, true);
            tPatchRel8(toRecurse, tHere(&code));
            tEmitAddRI(&code, regEax, -4);                      // n - 1, tagged
            tEmitMovRR(&code, regEsi, regEax);
            tEmitMovRM(&code, regEbx, regEbp, -12);
            tEmitCall(&code, r.entryNoCheck);
            const uint8_t add = 0x03;
            tEmitMem(&code, &add, 1, regEbx, regEbp, -16);      // add ebx, [ebp-16]
            tEmitAddRI(&code, regEbx, -3);                      // the sum of two tagged values, tagged
        } else {
            tEmitMovRR(&code, regEbx, regEax);
            const uint8_t store = 0x89;
            tEmitAbs(&code, &store, 1, regEsp, addressOf(&bodyEsp));
            tEmitMovRM(&code, regEax, regEbp, -20);
            tEmitAbs(&code, &store, 1, regEax, addressOf(&bodyFirstTemp));
        }
        tGenMethodReturn(&code, 1, true);
        EXPECT_TRUE(tCodeOk(&code));
        return r.entryNoCheck;
    }
    // Calls target with esi = n on the current (fresh) page from its Root frame; answers ebx.
    uint32_t run(uint32_t target, uint32_t n) {
        Stack* page = currentStack;
        TCode code;
        tCodeInit(&code, runArea, 4096);
        const uint8_t store = 0x89, lea = 0x8D;
        tEmit3(&code, 0x55, 0x53, 0x56);
        tEmit1(&code, 0x57);
        tEmitAbs(&code, &store, 1, regEsp, addressOf(&savedEsp));
        tEmitMem(&code, &lea, 1, regEax, regEsp, -1024);
        tEmitAbs(&code, &store, 1, regEax, addressOf(&nativeStackPointer));
        tEmitMovRI(&code, regEsp, addressOf(stackWord(page, rootSenderWordX)));
        tEmitMovRI(&code, regEbp, stackAddress(page) + stackRootFpOffset);
        tEmitPushImm32(&code, 0);
        uint32_t landingPush = tHere(&code) - 4;
        tEmitMovRI(&code, regEbx, nilOop());
        tEmitMovRI(&code, regEsi, n);
        tEmitJmp32(&code, target);
        *wordAt(landingPush) = tHere(&code);
        tEmitAbs(&code, &store, 1, regEbx, addressOf(&outEbx));
        tEmitMovRAbs(&code, regEsp, addressOf(&savedEsp));
        tEmit3(&code, 0x5F, 0x5E, 0x5B);
        tEmit2(&code, 0x5D, 0xC3);
        EXPECT_TRUE(tCodeOk(&code));
        reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(runArea))();
        // The page is back to its empty Root frame once the outermost method has returned.
        *stackWord(page, rootReturnWordX) = stackZoneLinks.rootReturnGlue;
        page->sp = addressOf(stackWord(page, rootReturnWordX));
        page->fp = stackAddress(page) + stackRootFpOffset;
        return outEbx;
    }
};

// Four threads each request every kind many times (two of them also waking the engine) while
// the engine thread services: no request is lost, every count ends serviced, and the trap is
// armed whenever something waits.
TEST_F(InterruptTest, RequestsFromOtherThreadsAreCountedExactly) {
    constexpr uint32_t threads = 4, perKind = 5000;
    uint32_t calls[interruptKindCount] = {};
    static uint32_t* callsOf;
    callsOf = calls;
    duringService = [](int kind) { callsOf[kind]++; };
    installNoters();
    served.reserve(threads * perKind * interruptKindCount + 16);
    Stack* page = allocateStackPage(0);
    static std::atomic<uint32_t> wakes;
    wakes.store(0);
    interruptLinks.wakeIdleWait = [](uint32_t a, uint32_t b) {
        if (a == 7 && b == 8) wakes.fetch_add(1);
    };
    std::atomic<uint32_t> running{threads}, polls{0};
    std::vector<std::thread> signalers;
    // Halfway through, each signaler waits until the engine thread has serviced at least once, so
    // servicing overlaps the requests however the threads are scheduled.
    for (uint32_t t = 0; t < threads; t++)
        signalers.emplace_back([&running, &polls, t] {
            for (uint32_t i = 0; i < perKind; i++) {
                if (i == perKind / 2)
                    while (polls.load() == 0) std::this_thread::yield();
                for (int k = 0; k < interruptKindCount; k++) {
                    if (t % 2) signalInterruptAndWake(k, 7, 8);
                    else signalInterrupt(k);
                }
            }
            running.fetch_sub(1);
        });
    while (running.load()) {
        if (stackLimit != limitInterruptsPending) continue;
        pollInterruptsFromGlue();
        polls.fetch_add(1);
    }
    for (auto& t : signalers) t.join();
    EXPECT_EQ(verifyInterrupts(), nullptr);
    for (int k = 0; k < interruptKindCount; k++) EXPECT_EQ(interruptRequests[k].load(), threads * perKind) << k;
    EXPECT_EQ(totalInterruptRequests.load(), threads * perKind * interruptKindCount);
    EXPECT_EQ(wakes.load(), threads / 2 * perKind * interruptKindCount);
    // The last poll leaves no engine kind waiting; a memory kind whose last request came after its
    // check in the last service was settled with the totals and waits for the next service, which
    // a direct call brings about.
    pollInterruptsFromGlue();
    EXPECT_FALSE(engineInterruptsPending());
    serviceInterrupts();
    for (int k = 0; k < interruptKindCount; k++) {
        EXPECT_EQ(interruptServices[k].load(), threads * perKind) << k;
        if (k != auxInputInterrupt) EXPECT_GE(calls[k], 1u) << k;
        // The input poll's routine serves the auxiliary input kind as well.
        uint32_t most = k == inputPollInterrupt ? 2 * threads * perKind : threads * perKind;
        EXPECT_LE(calls[k], most) << k;
    }
    EXPECT_EQ(calls[auxInputInterrupt], 0u);   // served by the input poll's routine
    EXPECT_EQ(totalInterruptServices.load(), totalInterruptRequests.load());
    EXPECT_EQ(stackLimit, page->realLim);
    EXPECT_GT(polls.load(), 0u);
}

// A request with no Stack current arms only stackLimit; the next page taken arms itself.
TEST_F(InterruptTest, RequestWithoutCurrentStackArmsTheNextPage) {
    stackLimit = 0;
    signalInterrupt(timerInterrupt);
    EXPECT_EQ(stackLimit, limitInterruptsPending);
    Stack* page = allocateStackPage(0);
    EXPECT_EQ(page->limit, limitInterruptsPending);
    interruptServiceRoutines[timerInterrupt] = noters[timerInterrupt];
    pollInterruptsFromGlue();
    EXPECT_EQ(served, std::vector<int>{timerInterrupt});
    EXPECT_EQ(page->limit, page->realLim);
}

// A kind whose subsystem installed no routine is counted as serviced and noted on the debug
// stream once; the user signal without a handler is acknowledged silently.
TEST_F(InterruptTest, UnsetServiceIsCountedAndNoted) {
    allocateStackPage(0);
    debugConsoleOpen = true;   // the trace goes to the captured standard error
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; round++) {
        signalInterrupt(callOutDoneInterrupt);
        signalInterrupt(userSignalInterrupt);
        pollInterruptsFromGlue();
    }
    std::string noted = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(interruptPending(callOutDoneInterrupt));
    EXPECT_FALSE(interruptPending(userSignalInterrupt));
    EXPECT_NE(noted.find("callOutDoneInterrupt"), std::string::npos) << noted;
    EXPECT_EQ(noted.find("callOutDoneInterrupt"), noted.rfind("callOutDoneInterrupt")) << noted;
    EXPECT_EQ(noted.find("userSignalInterrupt"), std::string::npos) << noted;
}

// The memory manager's request path raises real interrupts.
TEST_F(InterruptTest, MemoryManagerRequestsBecomeInterrupts) {
    Stack* page = allocateStackPage(0);
    memRequestInterrupt(lowSpaceInterrupt);
    EXPECT_TRUE(interruptPending(lowSpaceInterrupt));
    EXPECT_EQ(page->limit, limitInterruptsPending);
    EXPECT_TRUE(memoryInterruptsPending());
    EXPECT_FALSE(engineInterruptsPending());
}

// Entered through a method prologue with the limit at all ones, or through a loop poll, every
// pending kind is serviced once in the fixed order (kind 0 by the input routine) and the method
// still answers; a request raised by a service stays pending with the trap armed, and the next
// trap services it.
TEST_F(EmittedInterruptTest, LimitTrapServicesEveryPendingKindOnce) {
    for (bool poll : {false, true}) {
        SCOPED_TRACE(poll ? "loop poll" : "prologue trap");
        installInterrupts();
        interruptLinks.relocateFrames = relocateByCopy;
        glueRoutines.rootReturn = returnToPageLeft;
        installNoters();
        served.clear();
        uint32_t entry = makeSum(false, poll, 2);
        Stack* page = allocateStackPage(0);
        for (int k = 0; k < interruptKindCount; k++) {
            signalInterrupt(k);
            signalInterrupt(k);
        }
        static bool raised;
        raised = false;
        duringService = [](int kind) {
            if (kind == processSwitchInterrupt && !raised) {
                raised = true;
                signalInterrupt(scavengeInterrupt);
                signalInterrupt(inputPollInterrupt);
            }
        };
        if (poll) stackLimit = page->realLim, page->limit = page->realLim;   // only the poll traps
        EXPECT_EQ(run(entry, 77), 77u);
        // The trap built the same frame as a passing check: receiver, argument, nil temporaries.
        uint32_t fp = addressOf(stackWord(page, rootReturnWordX)) - 4;
        EXPECT_EQ(bodyEsp, fp - 4 * (4 + 2));
        EXPECT_EQ(bodyFirstTemp, nilOop());
        EXPECT_EQ(served, (std::vector<int>{1, 4, 2, 3, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(interruptPending(scavengeInterrupt));
        EXPECT_TRUE(interruptPending(inputPollInterrupt));
        EXPECT_EQ(stackLimit, limitInterruptsPending);
        EXPECT_EQ(verifyInterrupts(), nullptr);
        served.clear();
        EXPECT_EQ(run(entry, 5), 5u);
        EXPECT_EQ(served, (std::vector<int>{1, 6}));
        EXPECT_EQ(stackLimit, page->realLim);
        EXPECT_EQ(totalInterruptRequests.load(), totalInterruptServices.load());
        freeStackPage(page);
    }
}

// A recursion hundreds of frames deep on pages of about forty frames: each overflow moves the
// newest frame to a fresh page, the returns come back through the bottom frames, and the sum
// is right; a trap armed meanwhile is serviced without disturbing the recursion. The moves are
// made by plain copies, or by the context module, whose new pages return through hybrid contexts.
TEST_F(EmittedInterruptTest, DeepRecursionRelocatesFramesAndAnswersRight) {
    struct Case {
        uint32_t depth, temps;
        bool interruptOnTheWay, contexts;
    };
    const Case cases[] = {{10, 0, false, false}, {400, 2, false, false}, {300, 3, true, false},
                          {400, 2, false, true}, {300, 3, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << (c.contexts ? " contexts" : " copies"));
        if (c.contexts) {
            registerContextRoutines();
            static int (*const recordingRelocate)(uint32_t, int, int) = [](uint32_t fp, int mayFail, int keep) {
                relocatedFps.push_back(fp);
                return relocateFrames(fp, mayFail, keep);
            };
            interruptLinks.relocateFrames = recordingRelocate;
        }
        installNoters();
        served.clear();
        relocatedFps.clear();
        uint32_t entry = makeSum(true, false, c.temps);
        Stack* page = allocateStackPage(0);
        if (c.interruptOnTheWay) signalInterrupt(timerInterrupt);
        EXPECT_EQ(run(entry, smallIntegerOop(c.depth)), smallIntegerOop(c.depth * (c.depth + 1) / 2));
        uint32_t frameBytes = 4 * (6 + c.temps);
        uint32_t perPage = (stackPageBytes - stackRealLimOffset) / frameBytes;
        EXPECT_GE(relocatedFps.size(), c.depth / (perPage + 1));
        EXPECT_LE(relocatedFps.size(), c.depth / (perPage / 2) + 1);
        EXPECT_TRUE(pagesLeft.empty());
        EXPECT_EQ(inUseStacks.next, stackAddress(page));
        EXPECT_EQ(page->next, inUseSentinel());
        EXPECT_EQ(served, c.interruptOnTheWay ? std::vector<int>{timerInterrupt} : std::vector<int>{});
        const char* fault = verifyContexts();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyHeap();
        EXPECT_EQ(fault, nullptr) << fault;
        freeStackPage(page);
    }
}

// The overflow entries push the method's nil temporaries, and for a primitive method its
// failure value (nil for 0), below the glue call's return address, and restore the limit.
TEST_F(InterruptTest, OverflowEntriesPushTemporariesBelowTheReturnAddress) {
    static uint8_t block[64];
    NMethod* nm = reinterpret_cast<NMethod*>(block);
    nm->header = 1u << nmNumArgsShift | 2u << nmNumTempsShift | 12u << nmFrameShift;
    constexpr uint32_t ret = 0x00C0DE10, value = 0x00AA0700;
    struct Case {
        bool withValue;
        uint32_t value, expectedExtra;
    };
    const Case cases[] = {{false, 0, 0}, {true, 0, nilOop()}, {true, value, value}};
    for (const Case& c : cases) {
        Stack* page = allocateStackPage(0);
        uint32_t fp = page->sp - 4;
        *wordAt(fp) = stackAddress(page) + stackRootFpOffset;
        *wordAt(fp - 8) = nmAddress(nm);
        uint32_t sp = fp - 20;
        *wordAt(sp) = ret;
        page->fp = fp;
        page->sp = sp;
        signalInterrupt(timerInterrupt);
        if (c.withValue) stackOverflowEntryWithValue(c.value);
        else stackOverflowEntry();
        EXPECT_EQ(*wordAt(sp), nilOop());
        EXPECT_EQ(*wordAt(sp - 4), nilOop());
        if (c.withValue) EXPECT_EQ(*wordAt(sp - 8), c.expectedExtra);
        EXPECT_EQ(page->sp, sp - 4 * (c.withValue ? 3 : 2));
        EXPECT_EQ(*wordAt(page->sp), ret);
        EXPECT_EQ(stackLimit, page->realLim);
        EXPECT_FALSE(interruptPending(timerInterrupt));
        freeStackPage(page);
    }
}

// Synthetic frames on one page: three overflows in a row move one, two, then three frames; the
// walk stops at frames in the page's lower part and never takes the bottom frame along.
TEST_F(InterruptTest, RepeatedOverflowsMoveMoreFrames) {
    relocateRecordsOnly = true;
    Stack* page = allocateStackPage(0);
    uint32_t base = stackAddress(page);
    // fps from the bottom frame up: a chain through the page, newest last.
    auto build = [&](std::vector<uint32_t> offsets) {
        uint32_t caller = base + stackRootFpOffset;
        for (uint32_t off : offsets) {
            *wordAt(base + off) = caller;
            caller = base + off;
        }
        page->fp = caller;
        page->sp = caller - 40;
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> offsets;      // frame fps from the bottom frame up
        std::vector<uint32_t> movedFrom;    // the start frame handed over, per overflow in a row
    };
    const Case cases[] = {
        {"deep page", {4000, 2500, 2400, 2300, 2240}, {2240, 2300, 2400, 2500}},
        {"frames in the lower part only move together", {4000, 2700, 2590, 2300, 2240}, {2240, 2300, 2590, 2590}},
        {"the bottom frame stays", {2580, 2400, 2300}, {2300, 2400, 2400, 2400}},
    };
    for (const Case& k : cases) {
        build(k.offsets);
        relocatedFps.clear();
        lastOverflowedStack = nullptr;
        for (size_t i = 0; i < k.movedFrom.size(); i++) relocateStackOnOverflow();
        ASSERT_EQ(relocatedFps.size(), k.movedFrom.size()) << k.what;
        for (size_t i = 0; i < k.movedFrom.size(); i++)
            EXPECT_EQ(relocatedFps[i], base + k.movedFrom[i]) << k.what << " overflow " << i;
    }
    page->fp = base + stackRootFpOffset;
    page->sp = addressOf(stackWord(page, rootReturnWordX));
}

}  // namespace
