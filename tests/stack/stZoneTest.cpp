// Stack zone: page lists, reclaim, flushing, and the walkers over frames built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmStartup.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"

namespace {

// Neither address is run. SetUp hands fakeRootReturn to the zone, which writes it as the return
// word of each fresh page, and FrameBuilder keeps it as the return address of the bottom frame;
// fakeReturn serves for the ordinary return addresses. Two distinct values let a test tell the
// bottom of a page from the frames above it.
constexpr uint32_t fakeRootReturn = 0x00BADB0B;
constexpr uint32_t fakeReturn = 0x00C0DE00;

// The fake hooks capture nothing, so they share this state with the tests at namespace scope.
// SetUp resets all three before each test; a test that loops over cases must clear flushed itself.
std::vector<Stack*> flushed;
bool flushFails = false;
bool interruptWaits = false;

// Flush service standing in for the context code: records the page and frees it.
int fakeFlush(Stack* s) {
    // Returning 0 without freeing leaves the page in use, which is how the tests simulate a zone
    // that cannot be reclaimed.
    if (flushFails) return 0;
    flushed.push_back(s);
    // The flush service itself must put the page on the free list: the allocation that asked for
    // the reclaim takes its page from there afterwards.
    freeStackPage(s);
    return 1;
}

class StackZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes z{};
        // Forty pages is the largest zone a test here asks for, so a test with more pages must
        // raise this, or its zone would run past the stack space.
        z.stackWords = 40 * stackPageWords;
        z.survivorWords = 2000;
        z.edenWords = 8000;
        z.permWords = 2000;
        z.oldWords = 40000;
        z.largeWords = 2000;
        z.fixedWords = 1000;
        ASSERT_EQ(startTestMemory(&z), 1);
        // The links are replaced as a whole, so a scavenge or stabilize hook installed by one test
        // is gone in the next. The interrupt hook reads interruptWaits at each call, so a test can
        // change the answer between two zone operations.
        stackZoneLinks = {fakeRootReturn, fakeFlush, nullptr, [] { return interruptWaits ? 1 : 0; }, nullptr};
        flushed.clear();
        flushFails = false;
        interruptWaits = false;
    }
    // Every test ends with a check of the whole zone, so a test that damages it on purpose has to
    // build a new one before it returns.
    void TearDown() override {
        const char* fault = verifyStackZone();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    // Calling this again inside a test starts over with all pages free, whatever was in use
    // before; the loops over cases rely on that.
    void zone(uint32_t count) { ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, count), 1); }
    // In-use pages from newest to oldest.
    std::vector<Stack*> inUse() {
        std::vector<Stack*> v;
        // The in-use list is circular through a sentinel rather than ended by zero as the free
        // list is, so the walk stops at the sentinel's address.
        for (uint32_t s = inUseStacks.next; s != inUseSentinel(); s = stackAt(s)->next) v.push_back(stackAt(s));
        return v;
    }
    // Address of the page with index i, counted from the bottom of the stack space.
    uint32_t page(uint32_t i) { return spaceLayout.stackBase + i * stackPageBytes; }
};

TEST_F(StackZoneTest, FreshZoneThreadsEveryPageFreeInAddressOrder) {
    zone(5);
    EXPECT_EQ(currentStack, nullptr);
    uint32_t expect = page(0);
    for (uint32_t s = freeStacks; s; s = stackAt(s)->next, expect += stackPageBytes) {
        EXPECT_EQ(s, expect);
        // An empty page has sp just past its 4096 bytes and fp at its last word, 4092. The same
        // pair is expected again of every page that is freed.
        EXPECT_EQ(stackAt(s)->sp, s + 4096);
        EXPECT_EQ(stackAt(s)->fp, s + 4092);
        EXPECT_EQ(stackAt(s)->limit, s + 2232);
    }
    EXPECT_EQ(expect, page(5));
    EXPECT_TRUE(inUse().empty());
}

TEST_F(StackZoneTest, FreshPageHasRootFrameAndLimitFromInterrupts) {
    for (bool waiting : {false, true}) {
        zone(3);
        interruptWaits = waiting;
        uint32_t* w = stackWord(stackAt(page(0)), 0);
        // The Root frame sits in the last words of the page: fp link at word 1023, context at
        // 1022, receiver at 1020, and the return word below them at 1019. Dirtying three of these
        // shows that allocation writes them rather than counting on a zeroed page.
        w[1020] = w[1022] = w[1023] = 0x1234;   // stale words from an earlier use
        Stack* s = allocateStackPage(0);
        ASSERT_EQ(stackAddress(s), page(0));
        EXPECT_EQ(currentStack, s);
        EXPECT_EQ(s->sp, addressOf(&w[1019]));
        EXPECT_EQ(w[1019], fakeRootReturn);
        EXPECT_EQ(w[1020], nilOop());
        EXPECT_EQ(w[1022], 0u);
        EXPECT_EQ(w[1023], 0u);
        EXPECT_EQ(s->fp, page(0) + 4092);
        // A waiting interrupt replaces the usual limit with the highest address there is, above
        // any sp in the page. The page's own limit and the global stackLimit must change together.
        uint32_t limit = waiting ? 0xFFFFFFFF : page(0) + 2232;
        EXPECT_EQ(s->limit, limit);
        EXPECT_EQ(stackLimit, limit);
        EXPECT_EQ(verifyStackZone(), nullptr);
    }
}

TEST_F(StackZoneTest, FourthPageOfThreeFlushesTheOldestAndReusesIt) {
    zone(3);
    Stack* a = allocateStackPage(0);
    Stack* b = allocateStackPage(0);
    Stack* c = allocateStackPage(0);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{c, b, a}));
    Stack* d = allocateStackPage(0);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], a);
    // The flushed page goes to the free list and is handed out at once, so the new page has the
    // old one's address and moves from the oldest place to the newest.
    EXPECT_EQ(d, a);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{a, c, b}));
    EXPECT_EQ(currentStack, a);
}

// With eight pages the two oldest are looked at; one within 96 bytes of its end goes first.
TEST_F(StackZoneTest, ReclaimPrefersANearlyEmptyOldPage) {
    // Bytes in use are counted from the page end, so 96 means sp at page + 4000. A quarter of
    // eight pages gives two candidates, indexes 0 and 1 in order of allocation; when neither is
    // small enough, the oldest is taken.
    struct Case { uint32_t usedByPage[3]; int flushedX; } cases[] = {
        {{500, 96, 500}, 1},    // second oldest qualifies
        {{500, 100, 500}, 0},   // 100 bytes is too many: the oldest
        {{500, 500, 8}, 0},     // the third oldest is not looked at
        {{40, 8, 500}, 0},      // the oldest itself qualifies first
    };
    for (auto& c : cases) {
        zone(8);
        std::vector<Stack*> pages;
        for (int i = 0; i < 8; i++) pages.push_back(allocateStackPage(0));
        // Every page first gets 300 bytes, too many to qualify, so only the three oldest, set in
        // the next line, decide the outcome. No frames are built under these sp values, which
        // works because fakeFlush does not walk the page.
        for (int i = 0; i < 8; i++) pages[i]->sp = stackAddress(pages[i]) + 4096 - 300;
        for (int i = 0; i < 3; i++) pages[i]->sp = stackAddress(pages[i]) + 4096 - c.usedByPage[i];
        flushed.clear();
        EXPECT_EQ(reclaimStackPage(), 1);
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(flushed[0], pages[c.flushedX]) << c.usedByPage[1];
    }
}

// A quarter of the pages are looked at, but never more than the eight oldest: a chain that fills a
// large zone is reclaimed a page at a time without reading a quarter of the page headers each time.
TEST_F(StackZoneTest, ReclaimLooksAtNoMoreThanTheEightOldestPages) {
    // Index 0 is the oldest page. For 40 pages a quarter would be 10, and the cap of eight cuts
    // that to indexes 0 to 7, so a small page at index 8 is missed and page 0 is flushed.
    struct Case { uint32_t pages, smallX, flushedX; } cases[] = {
        {16, 3, 3},   // a quarter of 16: the fourth oldest is looked at
        {16, 4, 0},   // the fifth is not
        {40, 7, 7},   // the eighth oldest is looked at
        {40, 8, 0},   // the ninth is not, though a quarter of 40 pages would reach it
    };
    for (auto& c : cases) {
        zone(c.pages);
        std::vector<Stack*> pages;
        for (uint32_t i = 0; i < c.pages; i++) pages.push_back(allocateStackPage(0));
        for (uint32_t i = 0; i < c.pages; i++) pages[i]->sp = stackAddress(pages[i]) + 4096 - 500;
        pages[c.smallX]->sp = stackAddress(pages[c.smallX]) + 4096 - 8;
        flushed.clear();
        EXPECT_EQ(reclaimStackPage(), 1);
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(flushed[0], pages[c.flushedX]) << c.pages << " pages, small one at " << c.smallX;
    }
}

// The step from a finished page to its sender's: the finished page heads the free list, emptied;
// the next becomes newest and current with its limit from the interrupt totals, wherever it stood.
TEST_F(StackZoneTest, ReturnToStackPageFreesTheFinishedOneAndMakesTheNextCurrent) {
    // nextX 1 is the page just behind the finished one and 0 is the oldest, so both a neighbour
    // and a page further down the list are moved to the front.
    struct Case { int nextX; bool waiting; } cases[] = {{1, false}, {0, false}, {1, true}, {0, true}};
    for (auto& c : cases) {
        zone(4);
        interruptWaits = false;
        Stack* pages[3] = {allocateStackPage(0), allocateStackPage(0), allocateStackPage(0)};
        Stack* finished = pages[2];
        Stack* next = pages[c.nextX];
        // The finished page is made to look used; otherwise the checks for an emptied sp and fp
        // below could pass without any reset.
        finished->sp -= 40;
        finished->fp -= 32;
        // Set only after the allocations, so that the pages start with ordinary limits and the
        // raised one can come only from the return step.
        interruptWaits = c.waiting;
        returnToStackPage(finished, next);
        EXPECT_EQ(freeStacks, stackAddress(finished));
        EXPECT_EQ(finished->sp, stackAddress(finished) + 4096);
        EXPECT_EQ(finished->fp, stackAddress(finished) + 4092);
        EXPECT_EQ(currentStack, next);
        EXPECT_EQ(inUse(), (std::vector<Stack*>{next, pages[1 - c.nextX]}));
        uint32_t limit = c.waiting ? 0xFFFFFFFF : next->realLim;
        EXPECT_EQ(next->limit, limit);
        EXPECT_EQ(stackLimit, limit);
        EXPECT_EQ(verifyStackZone(), nullptr);
    }
}

TEST_F(StackZoneTest, ANewestPageIsNeverChosenAndAFailedFlushFailsSoftly) {
    zone(4);
    for (int i = 0; i < 4; i++) allocateStackPage(0);
    Stack* newest = inUse().front();
    // With 4 bytes in use the newest page would be the best choice by size alone, while the others
    // hold 500. It must still be spared, as it is the one being run on.
    newest->sp = stackAddress(newest) + 4096 - 4;
    for (auto* p : inUse())
        if (p != newest) p->sp = stackAddress(p) + 4096 - 500;
    EXPECT_EQ(reclaimStackPage(), 1);
    EXPECT_NE(flushed.at(0), newest);
    // This takes the page just reclaimed, so the zone is full again and the next allocation has to
    // flush.
    allocateStackPage(0);
    flushFails = true;
    // The argument 1 allows failure: the caller gets null and all four pages stay in use. With 0
    // the same situation ends the process, as MissingPagesAreFatal shows.
    EXPECT_EQ(allocateStackPage(1), nullptr);
    EXPECT_EQ(inUse().size(), 4u);
}

TEST_F(StackZoneTest, ListMovesAndFreeing) {
    zone(5);
    Stack* a = allocateStackPage(0);
    Stack* b = allocateStackPage(0);
    Stack* c = allocateStackPage(0);
    Stack* d = allocateStackPage(0);
    // Touching moves a page to second place, behind the newest, and leaves the current page alone:
    // d c b a becomes d a c b. Touching the newest, or the page already second, changes nothing.
    touchStackPage(a);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{d, a, c, b}));
    touchStackPage(d);
    touchStackPage(a);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{d, a, c, b}));
    interruptWaits = true;
    makeStackPageCurrent(b);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{b, d, a, c}));
    EXPECT_EQ(currentStack, b);
    EXPECT_EQ(stackLimit, 0xFFFFFFFF);
    interruptWaits = false;
    refreshStackLimit();
    EXPECT_EQ(stackLimit, b->realLim);
    b->sp -= 40;
    // Freeing the current page leaves no current page at all; another must be made current before
    // code can run on the zone again.
    freeStackPage(b);
    EXPECT_EQ(currentStack, nullptr);
    EXPECT_EQ(freeStacks, stackAddress(b));
    EXPECT_EQ(b->sp, stackAddress(b) + 4096);
    EXPECT_EQ(b->fp, stackAddress(b) + 4092);
    makeStackPageCurrent(a);
    EXPECT_EQ(flushOtherStackPages(), 1);
    EXPECT_EQ(inUse(), (std::vector<Stack*>{a}));
    // After a is made current the list reads a d c, so the others are flushed from newer to older
    // and a stays.
    EXPECT_EQ(flushed, (std::vector<Stack*>{d, c}));
    EXPECT_EQ(flushAllStackPages(), 1);
    EXPECT_EQ(currentStack, nullptr);
    EXPECT_TRUE(inUse().empty());
}

TEST_F(StackZoneTest, FlushingStopsAtTheFirstFailureAndLeavesTheRestInUse) {
    zone(4);
    for (int i = 0; i < 3; i++) allocateStackPage(0);
    flushFails = true;
    // The first page fails, so none is freed and the result is 0. The caller must take 0 to mean
    // that pages may still be in use.
    EXPECT_EQ(flushAllStackPages(), 0);
    EXPECT_EQ(inUse().size(), 3u);
    stackZoneLinks.stabilizePageFrames = [](Stack*) { return 1; };
    EXPECT_EQ(stabilizeAllPageFrames(), 1);
    stackZoneLinks.stabilizePageFrames = nullptr;
    // Without a stabilize hook the call reports failure instead of skipping the work silently.
    EXPECT_EQ(stabilizeAllPageFrames(), 0);
}

// ---------------------------------------------------------------------------------------------
// Frames built the way translated code lays them out
// ---------------------------------------------------------------------------------------------

// A fake nMethod: only its four words are read by the walkers.
struct FakeNMethod {
    NMethod nm;
};

// Writes frames downwards into a real page and records, along the way, what the walkers should
// find: slots for oop words in the page, extras for words reached through a frame, and frames for
// the fp values. Call frame once per activation from the bottom up, then suspend once; before
// suspend the page header still describes the empty page.
class FrameBuilder {
public:
    explicit FrameBuilder(Stack* s) : s(s), sp(s->sp), fp(s->fp) {}
    // Builds one frame on top: stacked words for n >= 3, return address, fp link, context, method
    // word, receiver, register arguments, temporaries, then evaluation stack values.
    uint32_t frame(NMethod* nm, uint32_t n, oop receiver, std::vector<oop> args, std::vector<oop> temps,
                   std::vector<oop> eval, oop context = 0) {
        bool bottom = fp == stackAddress(s) + 4092;
        uint32_t ret = bottom ? fakeRootReturn : fakeReturn;
        // A fresh page has its return word at 1019. For a bottom frame with three arguments the
        // receiver takes 1019, the first argument 1018, the return word 1017 and the fp link 1016.
        if (bottom) sp += 4;   // the page's return word moves below the stacked words
        if (n >= 3) {
            push(receiver, true);
            // Only the last two arguments live in the frame proper, so the earlier ones are
            // stacked above the return address. With n = 3 that is args[0]; with n = 4, args[0]
            // and args[1].
            for (uint32_t k = 1; k <= n - 2; k++) push(args[k - 1], true);
        }
        push(ret, false);
        push(fp, false);
        fp = sp;
        push(context, false);
        // The low bit of the method word tells that the frame has a context; a walker must mask it
        // off to reach the nMethod.
        push(nmAddress(nm) | (context ? 1 : 0), false);
        push(receiver, true);
        if (n >= 1) push(args[n >= 2 ? n - 2 : 0], true);
        if (n >= 2) push(args[n - 1], true);
        for (oop t : temps) push(t, true);
        for (oop e : eval) push(e, true);
        extras.insert(addressOf(&nm->vmethod));
        if (nm->selector) extras.insert(addressOf(&nm->selector));
        // The context word counts as a slot only when a context is present; otherwise it holds 0
        // and must not be reported.
        if (context) extras.insert(fp - 4);
        frames.push_back(fp);
        return fp;
    }
    // Suspends the page: a return address at sp, the header's sp and fp set.
    void suspend() {
        push(fakeReturn, false);
        s->sp = sp;
        s->fp = fp;
        // The Root frame's sender word is an oop slot as well, though no frame built here pushes
        // it.
        slots.insert(addressOf(stackWord(s, rootSenderWordX)));
    }
    void push(uint32_t w, bool isSlot) {
        sp -= 4;
        *wordAt(sp) = w;
        if (isSlot) slots.insert(sp);
    }
    Stack* s;
    uint32_t sp, fp;
    std::set<uint32_t> slots, extras;
    std::vector<uint32_t> frames;
};

FakeNMethod fakes[4];
std::set<uint32_t> visitedSlots;
std::vector<std::pair<uint32_t, uint32_t>> visitedFrames;
std::vector<oop> visitedOops;

TEST_F(StackZoneTest, WalkersVisitEveryFrameSlotIncludingABottomFrameWithThreeArguments) {
    zone(4);
    for (int i = 0; i < 4; i++) fakes[i].nm = {0, 0, 0x7000u + 0x100u * i, 0};
    fakes[1].nm.selector = 0x5000;
    Stack* s = allocateStackPage(0);
    FrameBuilder b(s);
    uint32_t bottomFp = b.frame(&fakes[0].nm, 3, 0x9000, {makeSmallInteger(1), makeSmallInteger(2), 0x9010}, {0x9020},
                                {}, 0x9100);
    EXPECT_EQ(bottomFp, addressOf(stackWord(s, 1016)));
    EXPECT_EQ(*stackWord(s, 1019), 0x9000u);
    EXPECT_EQ(*stackWord(s, 1017), fakeRootReturn);
    uint32_t midFp = b.frame(&fakes[1].nm, 1, 0x9200, {0x9210}, {}, {0x9220, makeCharacter(65)});
    // The odd value midFp + 1 is a tagged frame address lying on the evaluation stack. It is
    // visited as a slot, yet must not turn up among the oops.
    uint32_t topFp = b.frame(&fakes[2].nm, 2, 0x9300, {0x9310, 0x9320}, {0x9330, 0x9340}, {midFp + 1}, 0x9400);
    b.suspend();
    ASSERT_EQ(verifyStackZone(), nullptr);
    for (uint32_t w : {1018u, 1019u, 1020u}) EXPECT_TRUE(b.slots.count(addressOf(stackWord(s, w)))) << w;

    visitedSlots.clear();
    // A failed insert means that a slot was visited twice, which would make a collector that
    // updates slots process the same word again.
    enumerateStackOopSlots([](uint32_t* slot) { EXPECT_TRUE(visitedSlots.insert(addressOf(slot)).second); });
    std::set<uint32_t> expect = b.slots;
    expect.insert(b.extras.begin(), b.extras.end());
    EXPECT_EQ(visitedSlots, expect);

    visitedFrames.clear();
    enumerateFrames([](uint32_t fp, uint32_t sp) { visitedFrames.push_back({fp, sp}); });
    // Frames come newest first. Each older frame's sp is the fp of the one above it plus 4, the
    // place of the return address into it.
    std::vector<std::pair<uint32_t, uint32_t>> frames = {{topFp, s->sp}, {midFp, topFp + 4}, {bottomFp, midFp + 4}};
    EXPECT_EQ(visitedFrames, frames);
    // The builder never writes this word: the zone code copies the bottom frame's nMethod into the
    // Root frame.
    EXPECT_EQ(*stackWord(s, rootMethodWordX), nmAddress(&fakes[0].nm));

    visitedOops.clear();
    enumerateStackOops([](oop x) { visitedOops.push_back(x); });
    for (oop x : visitedOops) EXPECT_EQ(x & 1, 0u) << std::hex << x;
    for (oop x : {0x9000u, 0x9010u, 0x9020u, 0x9100u, 0x5000u, 0x9400u, fakes[2].nm.vmethod})
        EXPECT_NE(std::find(visitedOops.begin(), visitedOops.end(), x), visitedOops.end()) << std::hex << x;
}

TEST_F(StackZoneTest, ARunningFramelessPrimitiveIsReportedFirstAsAMadeUpFrame) {
    zone(3);
    Stack* s = allocateStackPage(0);
    FrameBuilder b(s);
    b.frame(&fakes[0].nm, 0, 0x9000, {}, {}, {});
    b.suspend();
    // A primitive call's return address r: the word at r + 2 holds the call's offset in its nMethod.
    alignas(4) static uint8_t code[64];
    // The nMethod is found by subtracting the stored offset from the address of the word that
    // holds it: r + 2 is code + 32, and 32 less gives the start of code. Starting at index 30 also
    // keeps that word aligned.
    uint32_t r = addressOf(&code[30]);
    *wordAt(r + 2) = 32;
    s->receiver = 0x9000;
    s->failAddr = r;
    visitedFrames.clear();
    static uint32_t madeUpMethod;
    enumerateFrames([](uint32_t fp, uint32_t sp) {
        // The method word is read inside the callback, while the made-up frame is being visited,
        // from the same place as in a real frame, fp - 8.
        if (visitedFrames.empty()) madeUpMethod = *wordAt(fp - 8);
        visitedFrames.push_back({fp, sp});
    });
    ASSERT_EQ(visitedFrames.size(), 2u);
    EXPECT_EQ(madeUpMethod, addressOf(code));
    EXPECT_EQ(visitedFrames[0].second, addressOf(&s->failAddr));
}

// A scavenge stand-in: forwards each young object to a fresh header at futureFill.
int scavengeCalls = 0;
oop fakeScavenge(ObjectHeader* h, int, int) {
    scavengeCalls++;
    // Only the header is copied, not the object's body, since the test compares addresses alone.
    // The old header then points to the copy with forwardedBit set, so a second reference can be
    // redirected without another copy.
    ObjectHeader* copy = reinterpret_cast<ObjectHeader*>(static_cast<uintptr_t>(futureFill));
    *copy = *h;
    futureFill += 16;
    h->dataPtr = addressOf(copy) | forwardedBit;
    return oopOf(copy);
}

TEST_F(StackZoneTest, ScavengeUpdatesYoungOopsOnceAndLeavesTaggedWordsAlone) {
    zone(4);
    stackZoneLinks.scavengeObject = fakeScavenge;
    oop cls = sysOop(arrayClassOopX);
    auto young = [&] { return oopOf(allocInEden(cls, 8, flagsPointers, nilOop())); };
    oop method = young(), ctx = young(), rcv = young(), tmp = young();
    oop old = nilOop();
    fakes[0].nm = {0, 0, method, 0};
    Stack* s = allocateStackPage(0);
    FrameBuilder b(s);
    uint32_t f1 = b.frame(&fakes[0].nm, 1, rcv, {old}, {tmp}, {}, ctx);
    // This frame shares the receiver and the nMethod with the first one, so both are met twice.
    // Its other words are a small integer, a character and a tagged frame address, none of which
    // may change.
    b.frame(&fakes[0].nm, 0, rcv, {}, {makeSmallInteger(-7), makeCharacter(9)}, {f1 + 1});
    b.suspend();
    scavengeCalls = 0;
    scavengeStacks();
    EXPECT_EQ(scavengeCalls, 4);   // method, context, receiver, temporary: each copied once
    auto fwd = [](oop x) { return hdr(x)->dataPtr & ~3u; };
    EXPECT_EQ(fakes[0].nm.vmethod, fwd(method));
    EXPECT_EQ(*wordAt(f1 - 4), fwd(ctx));
    EXPECT_EQ(*wordAt(f1 - 12), fwd(rcv));
    EXPECT_EQ(*wordAt(f1 - 16), old);
    EXPECT_EQ(*wordAt(f1 - 20), fwd(tmp));
    // The Root frame keeps its own copy of the bottom frame's context, and that copy has to follow
    // the move too.
    EXPECT_EQ(*stackWord(s, rootContextWordX), fwd(ctx));
    uint32_t top = s->fp;
    EXPECT_EQ(*wordAt(top - 12), fwd(rcv));
    EXPECT_EQ(*wordAt(top - 16), makeSmallInteger(-7));
    EXPECT_EQ(*wordAt(top - 20), makeCharacter(9));
    EXPECT_EQ(*wordAt(top - 24), f1 + 1);
}

TEST_F(StackZoneTest, VerifierNamesDamage) {
    // Page a is the older one and b is current, with two of the four pages free, so the cases can
    // damage either list. Each case makes one fault in a new zone and expects the verifier to name
    // exactly that one.
    struct Case { const char* fault; void (*damage)(Stack* a, Stack* b); } cases[] = {
        {"stack page frame chain does not reach its Root frame", [](Stack* a, Stack*) { a->fp -= 16; *wordAt(a->fp) = a->fp - 8; }},
        {"stack page has no Root frame", [](Stack* a, Stack*) { *stackWord(a, 1023) = 4; }},
        {"stack page sp outside its page", [](Stack* a, Stack*) { a->sp = stackAddress(a) + 8; }},
        {"in-use stack list links disagree", [](Stack* a, Stack*) { a->previous = stackAddress(a); }},
        {"free stack page is not empty", [](Stack*, Stack*) { stackAt(freeStacks)->sp -= 4; }},
        {"free stack list revisits a page", [](Stack*, Stack*) { stackAt(freeStacks)->next = freeStacks; }},
        {"stack pages lost from both lists", [](Stack*, Stack*) { freeStacks = stackAt(freeStacks)->next; }},
        {"stackLimit differs from the current limit", [](Stack*, Stack*) { stackLimit = 0; }},
    };
    for (auto& c : cases) {
        zone(4);
        Stack* a = allocateStackPage(0);
        Stack* b = allocateStackPage(0);
        ASSERT_EQ(verifyStackZone(), nullptr);
        c.damage(a, b);
        EXPECT_STREQ(verifyStackZone(), c.fault);
    }
    // Replaces the damaged zone, since TearDown verifies it once more.
    zone(4);
}

// No pages at all, and no page freed by a reclaim when failure is not allowed: both fatal.
TEST_F(StackZoneTest, MissingPagesAreFatal) {
    EXPECT_EXIT(allocateStackZone(spaceLayout.stackBase, 0), ::testing::ExitedWithCode(0x82400), "");
    // Each body runs in a child process, so neither the exit nor flushFails reaches this one.
    // Three allocations fill the zone; the fourth needs a flush, which fails, and its argument 0
    // rules out a null answer.
    EXPECT_EXIT(
        {
            zone(3);
            flushFails = true;
            for (int i = 0; i < 4; i++) allocateStackPage(0);
        },
        ::testing::ExitedWithCode(0x82400), "");
}

// Random page traffic keeps both lists whole and every page accounted for.
TEST_F(StackZoneTest, RandomPageTrafficKeepsTheZoneConsistent) {
    zone(9);
    // The fixed seed repeats the same traffic on every run, so the step number in a failure
    // message can be reached again.
    std::mt19937 rng(1234);
    for (int step = 0; step < 3000; step++) {
        std::vector<Stack*> used = inUse();
        int op = rng() % 6;
        if (op <= 1 || used.empty()) {
            flushFails = rng() % 8 == 0;
            Stack* s = allocateStackPage(1);
            if (s) {
                EXPECT_EQ(currentStack, s);
                EXPECT_EQ(inUse().front(), s);
                // At most 199 words are taken, 796 bytes, which keeps sp well above the page's
                // limit at 2232. The word then written at sp is the return address that a
                // suspended page has there.
                s->sp -= 4 * (rng() % 200);
                *wordAt(s->sp) = fakeReturn;
            } else {
                // Null is acceptable only when the flush was told to fail; with a working flush an
                // allocation must always find a page.
                EXPECT_TRUE(flushFails);
            }
            flushFails = false;
        } else {
            Stack* s = used[rng() % used.size()];
            if (op == 2) freeStackPage(s);
            else if (op == 3) makeStackPageCurrent(s);
            else if (op == 4) touchStackPage(s);
            else {
                interruptWaits = rng() % 2;
                refreshStackLimit();
            }
        }
        const char* fault = verifyStackZone();
        ASSERT_EQ(fault, nullptr) << fault << " at step " << step;
    }
}

}  // namespace
