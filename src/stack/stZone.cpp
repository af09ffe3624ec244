// The stack zone: page allocation, the free and in-use lists, reclaim, flushing and the frame walkers.
#include "stack/stZone.h"
#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "platpc/ntVirtualMemory.h"
#include "tran/tNMethod.h"
#include <cstdlib>

StackZoneLinks stackZoneLinks = {};

uint32_t stackZoneBase = 0, stackCount = 0, stackZoneLow = 0, stackZoneHigh = 0, freeStacks = 0;
// The sentinel starts out pointing at itself, so the walkers see an empty zone before it is made.
StackListHead inUseStacks = {addressOf(&inUseStacks), addressOf(&inUseStacks)};
extern "C" {
Stack* currentStack = nullptr;
uint32_t stackLimit = 0;
}

constexpr ErrorFlags stackZoneFatal = 0x82400;

// The list node at an address (a Stack, or the sentinel: both start with next and previous).
static StackListHead* node(uint32_t address) { return reinterpret_cast<StackListHead*>(static_cast<uintptr_t>(address)); }

// True when an interrupt request waits for service.
static bool interruptWaiting() { return stackZoneLinks.interruptPending && stackZoneLinks.interruptPending(); }

// Takes a page out of the in-use list.
static void unlinkInUse(Stack* s) {
    node(s->previous)->next = s->next;
    node(s->next)->previous = s->previous;
    s->next = s->previous = 0;
}

// Links a page after the given list node (the sentinel for the newest place).
static void linkAfter(uint32_t at, Stack* s) {
    StackListHead* a = node(at);
    s->next = a->next;
    s->previous = at;
    node(a->next)->previous = stackAddress(s);
    a->next = stackAddress(s);
}

// Sets the page's limit from the interrupt totals and copies it to stackLimit.
static void setLimitOf(Stack* s) {
    s->limit = interruptWaiting() ? limitInterruptsPending : s->realLim;
    stackLimit = s->limit;
}

// Calls the flush service on a page; 0 without one.
static int flushPage(Stack* s) { return stackZoneLinks.flushStackPage ? stackZoneLinks.flushStackPage(s) : 0; }

// Takes count pages (heap pages when base is 0), fatal when they cannot be had, then frees them all.
int allocateStackZone(uint32_t base, uint32_t count) {
    stackCount = count;
    if (!base && count) base = addressOf(allocHeapPages(count * stackPageBytes, memAccessReadWrite));
    if (!base || !count) {
        REPORT_ERROR("Can't allocate stacks", stackZoneFatal);
        return 0;
    }
    stackZoneBase = stackZoneLow = base;
    stackZoneHigh = base + count * stackPageBytes;
    initStackPages();
    return 1;
}

// Empty in-use list, no current page, every page free in address order with fresh header words.
void initStackPages() {
    inUseStacks.next = inUseStacks.previous = inUseSentinel();
    currentStack = nullptr;
    for (uint32_t i = 0; i < stackCount; i++) {
        uint32_t page = stackZoneBase + i * stackPageBytes;
        Stack* s = stackAt(page);
        *s = {};
        s->next = i + 1 < stackCount ? page + stackPageBytes : 0;
        s->limit = s->realLim = page + stackRealLimOffset;
        s->fp = page + stackRootFpOffset;
        s->sp = page + stackPageBytes;
    }
    freeStacks = stackCount ? stackZoneBase : 0;
}

// Head of the free list (reclaiming once when empty), made the newest and current page.
Stack* allocateStackPage(int mayFail) {
    if (!freeStacks) reclaimStackPage();
    if (!freeStacks) {
        if (mayFail) return nullptr;
        REPORT_ERROR("Can't free stack", stackZoneFatal);
        return nullptr;
    }
    Stack* s = stackAt(freeStacks);
    freeStacks = s->next;
    linkAfter(inUseSentinel(), s);
    currentStack = s;
    setLimitOf(s);
    *stackWord(s, rootReturnWordX) = stackZoneLinks.rootReturnGlue;
    s->sp = addressOf(stackWord(s, rootReturnWordX));
    // The sender slot is visited by every walker: nil until a sender is stored, never a stale oop.
    *stackWord(s, rootSenderWordX) = sysOopBody ? nilOop() : 0;
    *stackWord(s, rootContextWordX) = 0;
    *stackWord(s, rootFrameWordX) = 0;
    s->fp = stackAddress(s) + stackRootFpOffset;
    return s;
}

// Among the count/4 oldest pages, at most eight (never the newest), the first nearly empty one,
// else the oldest: a chain that fills a large zone is reclaimed a page at a time, and a look at a
// quarter of its pages each time would touch every page header in turn.
int reclaimStackPage() {
    uint32_t oldest = inUseStacks.previous;
    if (oldest == inUseSentinel()) return 0;
    if (stackCount >= 4) {
        uint32_t s = oldest, most = stackCount / 4 < reclaimMostLooked ? stackCount / 4 : reclaimMostLooked;
        for (uint32_t looked = 0; looked < most && s != inUseSentinel() && s != inUseStacks.next; looked++) {
            Stack* page = stackAt(s);
            if (s + stackPageBytes - page->sp <= reclaimSmallPageBytes) return flushPage(page);
            s = page->previous;
        }
    }
    return flushPage(stackAt(oldest));
}

// Unlinks the page, links it as the newest and makes it current with a fresh limit.
void makeStackPageCurrent(Stack* s) {
    unlinkInUse(s);
    linkAfter(inUseSentinel(), s);
    currentStack = s;
    setLimitOf(s);
}

// Moves a page into the second place of the in-use list.
void touchStackPage(Stack* s) {
    uint32_t newest = inUseStacks.next;
    if (newest == stackAddress(s) || stackAt(newest)->next == stackAddress(s)) return;
    unlinkInUse(s);
    linkAfter(newest, s);
}

// Unlinks the page (clearing currentStack when it is current) and pushes it, emptied, on the free list.
void freeStackPage(Stack* s) {
    if (currentStack == s) currentStack = nullptr;
    unlinkInUse(s);
    s->fp = stackAddress(s) + stackRootFpOffset;
    s->sp = stackAddress(s) + stackPageBytes;
    s->next = freeStacks;
    freeStacks = stackAddress(s);
}

// The returns that follow a page's bottom frame are predicted from the calls made before it, so
// the step from a finished page to its sender's page makes no calls but the interrupt test: the
// finished page is freed, and the next becomes newest (it usually is already) and current.
void returnToStackPage(Stack* finished, Stack* next) {
    unlinkInUse(finished);
    finished->fp = stackAddress(finished) + stackRootFpOffset;
    finished->sp = stackAddress(finished) + stackPageBytes;
    finished->next = freeStacks;
    freeStacks = stackAddress(finished);
    if (inUseStacks.next != stackAddress(next)) {
        unlinkInUse(next);
        linkAfter(inUseSentinel(), next);
    }
    currentStack = next;
    setLimitOf(next);
}

// Flushes the in-use pages from the newest, optionally sparing one; 0 at the first failure.
static int flushPagesExcept(Stack* spared) {
    uint32_t s = inUseStacks.next;
    while (s != inUseSentinel()) {
        uint32_t older = stackAt(s)->next;
        if (stackAt(s) != spared && !flushPage(stackAt(s))) return 0;
        s = older;
    }
    return 1;
}

// No page stays current; every page is flushed.
int flushAllStackPages() {
    currentStack = nullptr;
    return flushPagesExcept(nullptr);
}

// Every page but the current one is flushed.
int flushOtherStackPages() { return flushPagesExcept(currentStack); }

// Every page's frames get contexts, newest page first.
int stabilizeAllPageFrames() {
    for (uint32_t s = inUseStacks.next; s != inUseSentinel(); s = stackAt(s)->next)
        if (!stackZoneLinks.stabilizePageFrames || !stackZoneLinks.stabilizePageFrames(stackAt(s))) return 0;
    return 1;
}

// The current page's limit recomputed from the interrupt totals.
void refreshStackLimit() {
    if (currentStack) setLimitOf(currentStack);
}

// ---------------------------------------------------------------------------------------------
// Frame walk
// ---------------------------------------------------------------------------------------------

// What the shared walk calls: each area word, each frame (with its stack pointer), each page's end.
struct FrameVisitor {
    void (*area)(uint32_t* slot, void* context);
    void (*frame)(uint32_t fp, uint32_t sp, void* context);
    void (*pageDone)(Stack* s, uint32_t bottomFp, void* context);
    void* context;
};

// Walks every in-use page newest first: frame areas from sp + 4 (or the callee's fp + 8) up to fp[-3].
static void walkFrames(const FrameVisitor& v) {
    for (uint32_t sa = inUseStacks.next; sa != inUseSentinel(); sa = stackAt(sa)->next) {
        Stack* s = stackAt(sa);
        uint32_t pageEnd = sa + stackPageBytes;
        uint32_t fp = s->fp, low = s->sp + 4, sp = s->sp, bottomFp = 0;
        for (;;) {
            if (fp < sa + sizeof(Stack) + 12 || fp >= pageEnd) break;   // a broken chain ends the page's walk
            if (v.area)
                for (uint32_t a = low; a + 12 <= fp; a += 4) v.area(wordAt(a), v.context);
            uint32_t caller = *wordAt(fp);
            if (caller == 0) break;
            if (v.frame) v.frame(fp, sp, v.context);
            if (caller <= fp) break;
            bottomFp = fp;
            low = fp + 8;
            sp = fp + 4;
            fp = caller;
        }
        if (v.pageDone) v.pageDone(s, bottomFp, v.context);
    }
}

// The nMethod a frame runs.
static NMethod* frameNMethod(uint32_t fp) { return nmAt(frameNMethodAddress(fp)); }
// True when the frame has a context.
static bool frameHasContext(uint32_t fp) { return frameIsHybrid(fp); }

// The forward of a young object, copying it first when it is not yet copied; 0 when it cannot be.
static oop forwardYoung(oop x) {
    ObjectHeader* h = hdr(x);
    if (!isForwarded(h)) {
        if (!stackZoneLinks.scavengeObject) return 0;
        oop copy = stackZoneLinks.scavengeObject(h, 0, 0);
        if (!isForwarded(h)) return copy;
    }
    return h->dataPtr & ~tagMask;
}

// True for a young object not yet copied into the filled part of futureSpace.
static bool needsScavenge(oop x) {
    return isNewSpaceObject(x) && !(x >= futureStart && x < futureFill);
}

// Replaces a slot's young object by its copy.
static void scavengeSlot(uint32_t* slot) {
    if (!needsScavenge(*slot)) return;
    oop f = forwardYoung(*slot);
    if (f) *slot = f;
}

// Scavenges the method of the frame's nMethod and the frame's context.
static void scavengeFrame(uint32_t fp, uint32_t, void*) {
    scavengeSlot(&frameNMethod(fp)->vmethod);
    if (frameHasContext(fp)) scavengeSlot(wordAt(fp - 4));
}

// Copies the bottom frame's context into the Root frame's word 1022.
static void refreshRootContext(Stack* s, uint32_t bottomFp, void*) {
    if (bottomFp && frameHasContext(bottomFp)) *stackWord(s, rootContextWordX) = *wordAt(bottomFp - 4);
}

void scavengeStacks() {
    FrameVisitor v{[](uint32_t* slot, void*) { scavengeSlot(slot); }, scavengeFrame, refreshRootContext, nullptr};
    walkFrames(v);
}

void enumerateStackOops(void (*fn)(oop value)) {
    FrameVisitor v{
        [](uint32_t* slot, void* c) {
            if (!(*slot & 1)) reinterpret_cast<void (*)(oop)>(c)(*slot);
        },
        [](uint32_t fp, uint32_t, void* c) {
            auto f = reinterpret_cast<void (*)(oop)>(c);
            NMethod* nm = frameNMethod(fp);
            f(nm->vmethod);
            if (nm->selector && isObjectRef(nm->selector)) f(nm->selector);
            if (frameHasContext(fp)) f(*wordAt(fp - 4));
        },
        nullptr, reinterpret_cast<void*>(fn)};
    walkFrames(v);
}

void enumerateStackOopSlots(void (*fn)(uint32_t* slot)) {
    FrameVisitor v{
        [](uint32_t* slot, void* c) { reinterpret_cast<void (*)(uint32_t*)>(c)(slot); },
        [](uint32_t fp, uint32_t, void* c) {
            auto f = reinterpret_cast<void (*)(uint32_t*)>(c);
            NMethod* nm = frameNMethod(fp);
            f(&nm->vmethod);
            if (nm->selector) f(&nm->selector);
            if (frameHasContext(fp)) f(wordAt(fp - 4));
        },
        nullptr, reinterpret_cast<void*>(fn)};
    walkFrames(v);
}

// The caller's function and context for the frame-by-frame walk.
struct FrameFn {
    void (*fn)(uint32_t fp, uint32_t sp, void* context);
    void* context;
};

void enumerateFramesWith(void (*fn)(uint32_t fp, uint32_t sp, void* context), void* context) {
    FrameFn ff{fn, context};
    Stack* cs = currentStack;
    if (cs && cs->receiver && cs->failAddr) {
        // A primitive running without a frame: a frame made up here names its nMethod.
        uint32_t madeUp[4] = {nmFromPrimCallPC(cs->failAddr), 0, 0, 0};   // fp[-2], fp[-1], fp[0], fp[1]
        fn(addressOf(&madeUp[2]), addressOf(&cs->failAddr), context);
    }
    FrameVisitor v{
        nullptr,
        [](uint32_t fp, uint32_t sp, void* c) {
            FrameFn* f = static_cast<FrameFn*>(c);
            f->fn(fp, sp, f->context);
        },
        [](Stack* s, uint32_t bottomFp, void*) {
            if (bottomFp && frameHasContext(bottomFp)) *stackWord(s, rootMethodWordX) = *wordAt(bottomFp - 8) & ~1u;
        },
        &ff};
    walkFrames(v);
}

void enumerateFrames(void (*fn)(uint32_t fp, uint32_t sp)) {
    enumerateFramesWith([](uint32_t fp, uint32_t sp, void* c) { reinterpret_cast<void (*)(uint32_t, uint32_t)>(c)(fp, sp); },
                        reinterpret_cast<void*>(fn));
}

// ---------------------------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------------------------

// True when an address is the start of a page of the zone.
static bool isPageStart(uint32_t a) {
    return a >= stackZoneLow && a < stackZoneHigh && ((a - stackZoneBase) & (stackPageBytes - 1)) == 0;
}

// Checks one in-use page: header words and the frame chain down to the Root frame.
static const char* verifyInUsePage(Stack* s) {
    uint32_t page = stackAddress(s);
    if (s->realLim != page + stackRealLimOffset) return "stack page realLim moved";
    if (s->limit != s->realLim && s->limit != limitInterruptsPending) return "stack page limit is neither realLim nor -1";
    if (s->sp < page + sizeof(Stack) || s->sp > page + stackPageBytes) return "stack page sp outside its page";
    if (*stackWord(s, rootFrameWordX) != 0) return "stack page has no Root frame";
    uint32_t fp = s->fp;
    if (fp < s->sp || fp > page + stackRootFpOffset || (fp & 3)) return "stack page fp outside its frames";
    for (uint32_t frames = 0; fp != page + stackRootFpOffset; frames++) {
        uint32_t caller = *wordAt(fp);
        if (caller <= fp || caller > page + stackRootFpOffset || (caller & 3) || frames > stackPageWords)
            return "stack page frame chain does not reach its Root frame";
        fp = caller;
    }
    return nullptr;
}

const char* verifyStackZone() {
    if (!stackCount) return nullptr;
    uint8_t* seen = static_cast<uint8_t*>(calloc(stackCount, 1));
    if (!seen) return nullptr;
    const char* fault = nullptr;
    uint32_t freeCount = 0, usedCount = 0;
    for (uint32_t s = freeStacks; s && !fault; s = stackAt(s)->next) {
        if (!isPageStart(s)) fault = "free stack list leaves the zone";
        else if (seen[(s - stackZoneBase) / stackPageBytes]++) fault = "free stack list revisits a page";
        else if (stackAt(s)->sp != s + stackPageBytes || stackAt(s)->fp != s + stackRootFpOffset)
            fault = "free stack page is not empty";
        else freeCount++;
    }
    uint32_t prev = inUseSentinel();
    bool currentFound = currentStack == nullptr;
    for (uint32_t s = inUseStacks.next; s != inUseSentinel() && !fault; s = stackAt(s)->next) {
        if (!isPageStart(s)) fault = "in-use stack list leaves the zone";
        else if (seen[(s - stackZoneBase) / stackPageBytes]++) fault = "in-use stack page listed twice";
        else if (stackAt(s)->previous != prev) fault = "in-use stack list links disagree";
        else fault = verifyInUsePage(stackAt(s));
        if (stackAt(s) == currentStack) currentFound = true;
        prev = s;
        usedCount++;
    }
    if (!fault && inUseStacks.previous != prev) fault = "in-use stack list sentinel does not name the oldest";
    if (!fault && freeCount + usedCount != stackCount) fault = "stack pages lost from both lists";
    if (!fault && !currentFound) fault = "current stack is not in use";
    if (!fault && currentStack && stackLimit != currentStack->limit) fault = "stackLimit differs from the current limit";
    free(seen);
    return fault;
}
