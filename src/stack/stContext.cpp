// Hybrid contexts for live frames, their reads and writes, stabilization, relocation and activation.
#include "stack/stContextCheck.h"
#include "stack/stContext.h"
#include <cstdlib>
#include <cstring>
#include "ext/exError.h"
#include "ext/exOptions.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmStress.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tTranslate.h"

ContextLinks contextLinks = {};

namespace {

constexpr ErrorFlags contextAllocFatal = 0x82400;
constexpr ErrorFlags contextBugFatal = 0x62400;
constexpr ErrorFlags contextInstVarFatal = 0x21400;
constexpr ErrorFlags contextTranslateFatal = 0x400;

// Ends the engine with a report of the context code.
[[noreturn]] void contextFatal(const char* text, ErrorFlags flags, int line) {
    reportError(text, flags, __FILE__, line);
    std::_Exit(static_cast<int>(lastErrorFlags ? lastErrorFlags : flags));
}

// The nMethod a frame runs.
const NMethod* frameNm(uint32_t fp) { return nmAt(frameNMethodAddress(fp)); }
// The argument count of a frame's method.
uint32_t frameArgs(uint32_t fp) { return nmNumArgs(frameNm(fp)); }
// True for the Root frame of a page (its caller word is 0).
bool isRootFrame(uint32_t fp) { return *wordAt(fp) == 0; }
// The Root frame of the page holding fp.
uint32_t rootOf(uint32_t fp) { return stackAddress(stackContaining(fp)) + stackRootFpOffset; }
// The slot that holds a frame's return address once its stacked words are gone (its receiver slot for n >= 3).
uint32_t poppedReturnSlot(uint32_t fp) {
    uint32_t n = frameArgs(fp);
    return n >= 3 ? fp + 4 * n : fp + 4;
}
// The lowest register-argument slot of a frame (the receiver slot when it has no argument).
uint32_t lastRegisterArgSlot(uint32_t fp) {
    uint32_t n = frameArgs(fp);
    return fp - 4 * (3 + (n < 2 ? n : 2));
}
// The frame whose caller is fp on page s, or 0 when fp is the top frame.
uint32_t calleeOf(Stack* s, uint32_t fp) {
    for (uint32_t f = s->fp; f && !isRootFrame(f); f = *wordAt(f))
        if (*wordAt(f) == fp) return f;
    return 0;
}
// The body of a context.
uint32_t* ctxBody(oop context) { return objBody(hdr(context)); }
// The registry class a hybrid context stands for, stored as its class word.
void makeClassWordStable(oop context) {
    ObjectHeader* h = hdr(context);
    if (!isTaggedClassWord(h->cls)) return;
    oop cls = classOfTaggedClassWord(h->cls);
    checkStoreAt(h, cls, __FILE__, __LINE__);
    h->cls = cls;
}
// A pointer object in eden below the soft limit, else in eden, else in OldSpace; 0 when all fail.
ObjectHeader* allocContextObject(oop cls, uint32_t bytes, oop fill) {
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, fill)) return h;
    if (ObjectHeader* h = allocInEden(cls, bytes, flagsPointers, fill)) return h;
    return allocOld(cls, bytes, flagsPointers, fill, 0);
}
// A hybrid context bumped straight off eden below its soft limit: fixed size, flags and tagged
// class word, the slots left for the caller to write; 0 past the limit, and always while the
// stress mode counts every allocation on the general path.
ObjectHeader* bumpHybridContext(uint32_t cls) {
    constexpr uint32_t extent = 12 + contextBodyBytes;
    uint32_t h = edenPtr;
    if (stressCollections || static_cast<uint64_t>(h) + extent > edenSoftLimit) return nullptr;
    edenPtr = h + extent;
    ObjectHeader* o = hdr(h);
    o->dataPtr = h + 12;
    o->cls = cls;
    o->flags = withSizeField(flagsPointers, contextBodyBytes);
    return o;
}
// The SmallInteger offset of a native address from its nMethod (negative for addresses in the code).
oop nativePcOop(uint32_t nm, uint32_t address) { return makeSmallInteger(static_cast<int32_t>(nm - address)); }
// The pc a context that cannot be resumed holds.
oop cannotResumePc() { return makeSmallInteger(-static_cast<int32_t>(nmLayout.cannotResumeEntry)); }
// Elements of the stack Array a frame's context gets: the frame's size, at least
// minContextStackWords, and at least what the frame holds (count).
uint32_t contextStackWords(const NMethod* nm, uint32_t count) {
    uint32_t words = nmFrameSize(nm) > minContextStackWords ? nmFrameSize(nm) : minContextStackWords;
    return words < count ? count : words;
}

// Stack elements a frame holds from fp[-4] down to top, with its stacked arguments.
uint32_t frameStackCount(const NMethod* nm, uint32_t fp, uint32_t top) {
    uint32_t n = nmNumArgs(nm);
    return (fp - 12 - top) / 4 + (n >= 3 ? n - 2 : 0);
}

// The sender of a frame: its caller's context (made on demand, or 0 when mayFail and no room), or
// the Root frame's sender slot for a bottom frame.
oop frameSender(uint32_t fp, int mayFail) {
    uint32_t caller = *wordAt(fp);
    if (isRootFrame(caller)) return *frameSlot(caller, frameReceiverX);
    if (frameIsHybrid(caller)) return *frameSlot(caller, frameContextX);
    return makeHybridContext(caller, mayFail);
}
// An nMethod for a context's method, translating on demand; fatal when translation fails.
uint32_t nMethodForActivation(oop method) {
    uint32_t nm = contextLinks.findNMethod ? contextLinks.findNMethod(method) : 0;
    if (nm >= 5) return nm;
    nm = ensureNMethod(method);
    if (nm >= 5) return nm;
    contextFatal(nm == 3 ? "Unable to translate method for execution. Invalid method."
                         : "Unable to translate method for execution. No room in code cache.",
                 contextTranslateFatal, __LINE__);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Making hybrid contexts and reading them
// ---------------------------------------------------------------------------------------------

// The context stands for the frame: its pc and sender words hold the caller's and its own frame
// pointer plus one (odd, so collectors skip them); a bottom frame's context is also kept in the Root.
oop makeHybridContext(uint32_t fp, int mayFail) {
    const NMethod* nm = frameNm(fp);
    uint32_t cls = nmIsBlock(nm) ? hybridBlockContextClassWord : hybridMethodContextClassWord;
    oop method = nm->vmethod, receiver = *frameSlot(fp, frameReceiverX);
    ObjectHeader* h = bumpHybridContext(cls);
    if (!h) {
        h = allocContextObject(cls, contextBodyBytes, fillNone);
        if (!h) {
            if (mayFail) return 0;
            reportAllocationFailure("hybrid frame", __FILE__, __LINE__);
        }
        if (!isNewSpaceHeader(oopOf(h))) {
            checkStoreAt(h, method, __FILE__, __LINE__);
            checkStoreAt(h, receiver, __FILE__, __LINE__);
        }
    }
    uint32_t* b = objBody(h);
    b[contextMethodX] = method;
    b[contextPcX] = *wordAt(fp) + 1;
    b[contextSenderX] = fp + 1;
    b[contextReceiverX] = receiver;
    b[contextStackpX] = makeSmallInteger(0);
    b[contextStackX] = nilOop();
    oop context = oopOf(h);
    *frameSlot(fp, frameContextX) = context;
    *frameSlot(fp, frameMethodX) |= frameContextBit;
    uint32_t caller = *wordAt(fp);
    if (isRootFrame(caller)) {
        *wordAt(caller - 4) = context;
        if (!fetchHybridStack(fp, lastRegisterArgSlot(fp)) && !mayFail)
            reportAllocationFailure("relocating frame", __FILE__, __LINE__);
    }
    return context;
}

// The frame's existing context, or a new one (fatal without room).
oop frameContext(uint32_t fp) { return frameIsHybrid(fp) ? *frameSlot(fp, frameContextX) : makeHybridContext(fp, 0); }

// Live: tagged class word, a frame above its page's sp that names this context, caller unchanged.
int isLiveHybridContext(oop context) {
    if (!isHybridContext(context)) return 0;
    uint32_t* b = ctxBody(context);
    uint32_t fp = b[contextSenderX] - 1;
    Stack* s = (fp & 3) == 0 ? stackContaining(fp) : nullptr;
    if (s && fp > s->sp && fp <= stackAddress(s) + stackRootFpOffset && frameIsHybrid(fp) &&
        *frameSlot(fp, frameContextX) == context && b[contextPcX] - 1 == *wordAt(fp))
        return 1;
    b[contextSenderX] = nilOop();
    b[contextPcX] = cannotResumePc();
    makeClassWordStable(context);
    return 0;
}

// Tagged class word and a sender word that points into the zone.
int probablyHybridContext(oop x) {
    if (!isHybridContext(x)) return 0;
    uint32_t w = hdr(x)->cls;
    if (w != hybridMethodContextClassWord && w != hybridBlockContextClassWord) return 0;
    return stackContaining(ctxBody(x)[contextSenderX] - 1) != nullptr;
}

// The lowest stack word of the frame that callee's frame called from: above callee's return
// address and stacked arguments; for the page's top frame (callee 0) sp + 4.
static uint32_t frameTopAbove(Stack* s, uint32_t callee) {
    if (!callee) return s->sp + 4;
    uint32_t n = frameArgs(callee);
    return callee + 8 + (n >= 3 ? 4 * (n - 1) : 0);
}

// The top frame's stack ends at sp + 4 with the return address at sp; a lower frame's ends above
// its callee's return address and stacked arguments.
uint32_t frameTopOf(Stack* s, uint32_t fp, uint32_t* returnSlot) {
    if (fp == s->fp) {
        *returnSlot = s->sp;
        return frameTopAbove(s, 0);
    }
    uint32_t callee = calleeOf(s, fp);
    if (!callee) {
        *returnSlot = 0;
        return 0;
    }
    *returnSlot = callee + 4;
    return frameTopAbove(s, callee);
}

// Stacked arguments, then register arguments, temporaries and evaluation stack from fp[-4] down to
// top, copied into the context's stack Array (made when absent or too small); stackp is the count.
oop fetchHybridStack(uint32_t fp, uint32_t top) { return fillContextStack(*frameSlot(fp, frameContextX), fp, top); }

// The frame's stacked arguments and its words from fp[-4] down to top, written into the stack
// Array a (each store checked when a is old), the rest of a nil; answers how many were written.
static uint32_t copyFrameStack(ObjectHeader* a, const NMethod* nm, uint32_t fp, uint32_t top) {
    uint32_t n = nmNumArgs(nm);
    uint32_t stacked = n >= 3 ? n - 2 : 0;
    uint32_t* e = objBody(a);
    bool old = !isNewSpaceHeader(oopOf(a));
    uint32_t i = 0;
    for (uint32_t k = 1; k <= stacked; k++, i++) {
        oop v = *frameSlot(fp, static_cast<int32_t>(n - k));
        if (old) checkStoreAt(a, v, __FILE__, __LINE__);
        e[i] = v;
    }
    for (uint32_t w = fp - 16; w >= top && w < fp; w -= 4, i++) {
        oop v = *wordAt(w);
        if (old) checkStoreAt(a, v, __FILE__, __LINE__);
        e[i] = v;
    }
    for (uint32_t k = i, size = objDataSize(a) / 4; k < size; k++) e[k] = nilOop();
    return i;
}

// The frame's stacked arguments and its words from fp[-4] down to top, copied into the context's
// stack Array (made when absent or too small); stackp is the count; 0 without room.
oop fillContextStack(oop context, uint32_t fp, uint32_t top) {
    ObjectHeader* c = hdr(context);
    const NMethod* nm = frameNm(fp);
    uint32_t count = frameStackCount(nm, fp, top);
    oop stack = objBody(c)[contextStackX];
    if (!isObjectRef(stack) || stack == nilOop() || objDataSize(hdr(stack)) / 4 < count) {
        uint32_t words = contextStackWords(nm, count);
        // Every element is written below (the frame's words, then nil), so the body starts unset.
        ObjectHeader* a = allocContextObject(sysOop(arrayClassOopX), 4 * words, fillNone);
        if (!a) return 0;
        stack = oopOf(a);
        storeOop(c, contextStackX, stack);
    }
    copyFrameStack(hdr(stack), nm, fp, top);
    objBody(c)[contextStackpX] = makeSmallInteger(static_cast<int32_t>(count));
    return stack;
}

namespace {

// A slot of a live hybrid context computed from its frame; allocate says whether the stack Array
// and the sender's context may be made (otherwise the stored stack and 0 for a missing sender).
uint32_t liveSlot(oop context, uint32_t index, bool allocate) {
    uint32_t* b = ctxBody(context);
    uint32_t fp = b[contextSenderX] - 1;
    Stack* s = stackContaining(fp);
    uint32_t returnSlot = 0, top = frameTopOf(s, fp, &returnSlot);
    const NMethod* nm = frameNm(fp);
    uint32_t n = nmNumArgs(nm);
    switch (index) {
        case contextMethodX:
        case contextReceiverX: return b[index];
        case contextPcX: return nativePcOop(nmAddress(nm), *wordAt(returnSlot));
        case contextSenderX: {
            uint32_t caller = *wordAt(fp);
            if (isRootFrame(caller)) return *frameSlot(caller, frameReceiverX);
            if (frameIsHybrid(caller)) return *frameSlot(caller, frameContextX);
            return allocate ? makeHybridContext(caller, 0) : 0;
        }
        case contextStackpX:
            return makeSmallInteger(static_cast<int32_t>((fp - 12 - top) / 4 + (n >= 3 ? n - 2 : 0)));
        case contextStackX: {
            if (!allocate) return b[contextStackX];
            oop stack = fetchHybridStack(fp, top);
            if (!stack) reportAllocationFailure("fetch hybrid stack", __FILE__, __LINE__);
            return stack;
        }
        default:
            if (!allocate) contextFatal("access to invalid hybrid context inst var", contextInstVarFatal, __LINE__);
            return nilOop();
    }
}

}  // namespace

// Live hybrid contexts compute their slots from the frame; every other context answers its body.
uint32_t fetchContextInstVar(oop context, uint32_t byteOffset) {
    uint32_t index = byteOffset / 4;
    if (isLiveHybridContext(context)) return liveSlot(context, index, true);
    return ctxBody(context)[index];
}

// As fetchContextInstVar, without allocating anything.
uint32_t contextInstVarAt(oop context, uint32_t index) {
    if (isLiveHybridContext(context)) return liveSlot(context, index, false);
    return ctxBody(context)[index];
}

// ---------------------------------------------------------------------------------------------
// Writing contexts
// ---------------------------------------------------------------------------------------------

// A hybrid sender is written into its page's Root (the frame made bottom first); a receiver into
// the frame too; any other slot stabilizes the context, and the writer's own frame runs on.
void storeContextInstVar(oop context, oop value, uint32_t index) {
    ObjectHeader* h = hdr(context);
    if (!isLiveHybridContext(context)) {
        storeOop(h, index, value);
        return;
    }
    uint32_t fp = ctxBody(context)[contextSenderX] - 1;
    if (index == contextSenderX) {
        if (!isRootFrame(*wordAt(fp))) {
            // The running frame moves too when the frame is on the current Stack (its top
            // frame is newer than fp); the fresh Stack must then become current.
            relocateFrames(fp, 0, stackContaining(fp) != currentStack);
            fp = ctxBody(context)[contextSenderX] - 1;
        }
        *wordAt(rootOf(fp) - 12) = value;
        return;
    }
    if (index == contextReceiverX) {
        storeOop(h, index, value);
        *frameSlot(fp, frameReceiverX) = value;
        return;
    }
    oop writer = 0;
    if (currentStack && *wordAt(currentStack->fp) != 0) {
        makeStackPageCurrent(currentStack);
        writer = currentContext();
    }
    stabilizeThisContext(context, 0);
    storeOop(h, index, value);
    if (!writer) return;
    if (isLiveHybridContext(writer)) makeStackPageCurrent(stackContaining(ctxBody(writer)[contextSenderX] - 1));
    else activateContext(writer);
}

// An immutable context takes the immutable-store path; others are written as above.
uint32_t storeContextInstVarChecked(uint32_t context, uint32_t value, uint32_t index) {
    if (hdr(context)->flags & isImmutableBit) return glueRoutines.sendImmutableStore(context, value, index);
    storeContextInstVar(context, value, index);
    return value;
}

// ---------------------------------------------------------------------------------------------
// Stabilizing and relocating frames
// ---------------------------------------------------------------------------------------------

// The frame's context gets its state, pc and sender; the frame is popped, and a page left with
// only its Root frame is freed.
void stabilizeTopFrame(Stack* stack, int dead) {
    uint32_t fp = stack->fp;
    oop context = frameContext(fp);
    uint32_t ret = *wordAt(stack->sp);
    if (!fetchHybridStack(fp, stack->sp + 4)) reportAllocationFailure("stable frame", __FILE__, __LINE__);
    ObjectHeader* h = hdr(context);
    if (dead) {
        objBody(h)[contextPcX] = cannotResumePc();
        objBody(h)[contextSenderX] = nilOop();
    } else {
        objBody(h)[contextPcX] = nativePcOop(frameNMethodAddress(fp), ret);
        storeOop(h, contextSenderX, frameSender(fp, 0));
    }
    makeClassWordStable(context);
    uint32_t slot = poppedReturnSlot(fp);
    *wordAt(slot) = *frameSlot(fp, frameReturnX);
    stack->sp = slot;
    stack->fp = *wordAt(fp);
    if (isRootFrame(stack->fp)) freeStackPage(stack);
}

// The newer frames move to a fresh page; everything the pop needs is made first so that a soft
// failure leaves the frame as it was.
int stabilizeThisContext(oop context, int mayFail) {
    if (!isLiveHybridContext(context)) return 1;
    uint32_t fp = ctxBody(context)[contextSenderX] - 1;
    Stack* s = stackContaining(fp);
    if (fp != s->fp && !relocateFrames(calleeOf(s, fp), mayFail, 0)) return 0;
    bool ok = fetchHybridStack(fp, s->sp + 4) != 0;
    if (ok && !isRootFrame(*wordAt(fp))) ok = frameSender(fp, 1) != 0;
    if (!ok) {
        if (mayFail) return 0;
        contextFatal("Can't allocate for stabilizeThisContext", contextAllocFatal, __LINE__);
    }
    stabilizeTopFrame(s, 0);
    return 1;
}

// The frame at fp and every newer one are copied to a fresh page below its Root frame; frame
// links and the frame pointers held by their contexts follow the move.
int relocateFrames(uint32_t fp, int mayFail, int keepCurrent) {
    Stack* old = stackContaining(fp);
    Stack* before = currentStack;
    oop sender = frameSender(fp, mayFail);
    if (!sender) return 0;
    touchStackPage(old);
    Stack* nw = allocateStackPage(mayFail);
    if (!nw) return 0;
    if (!keepCurrent && old->receiver) {
        nw->numArgs = old->numArgs;
        nw->receiver = old->receiver;
        nw->arg[0] = old->arg[0];
        nw->arg[1] = old->arg[1];
        nw->failAddr = old->failAddr;
        nw->primErr = old->primErr;
        old->receiver = 0;
    }
    *stackWord(nw, rootSenderWordX) = sender;
    uint32_t n = frameArgs(fp);
    uint32_t retX = rootReturnWordX;
    if (n >= 3) {
        for (uint32_t j = 0; j <= n - 2; j++) *stackWord(nw, rootReturnWordX - j) = *frameSlot(fp, static_cast<int32_t>(n - j));
        retX = rootReturnWordX - (n - 1);
        *stackWord(nw, retX) = stackZoneLinks.rootReturnGlue;
    }
    uint32_t newFp = addressOf(stackWord(nw, retX)) - 4;
    uint32_t d = newFp - fp;
    // A few words as a rule (the newest frame of an overflowing page): copied in place, no call.
    for (uint32_t w = old->sp; w <= fp; w += 4) *wordAt(w + d) = *wordAt(w);
    nw->sp = old->sp + d;
    nw->fp = old->fp + d;
    uint32_t newRoot = stackAddress(nw) + stackRootFpOffset;
    for (uint32_t f = nw->fp;; f = *wordAt(f)) {
        uint32_t caller = f == newFp ? newRoot : *wordAt(f) + d;
        *wordAt(f) = caller;
        if (frameIsHybrid(f)) {
            uint32_t* b = ctxBody(*frameSlot(f, frameContextX));
            b[contextPcX] = caller + 1;
            b[contextSenderX] = f + 1;
        }
        if (f == newFp) break;
    }
    if (frameIsHybrid(newFp)) {
        *stackWord(nw, rootContextWordX) = *frameSlot(newFp, frameContextX);
        if (!fetchHybridStack(newFp, lastRegisterArgSlot(newFp))) reportAllocationFailure("relocating frame", __FILE__, __LINE__);
    }
    uint32_t slot = poppedReturnSlot(fp);
    *wordAt(slot) = *frameSlot(fp, frameReturnX);
    old->sp = slot;
    old->fp = *wordAt(fp);
    if (isRootFrame(old->fp)) {
        freeStackPage(old);
        if (before == old) before = nullptr;
    }
    if (keepCurrent && before && before != nw) makeStackPageCurrent(before);
    return 1;
}

// Contexts with filled stacks for every frame, top first.
int stabilizePageFrames(Stack* stack) {
    uint32_t callee = 0;
    for (uint32_t fp = stack->fp; !isRootFrame(fp); callee = fp, fp = *wordAt(fp)) {
        if (!frameIsHybrid(fp) && !makeHybridContext(fp, 1)) return 0;
        if (!fetchHybridStack(fp, frameTopAbove(stack, callee))) return 0;
    }
    return 1;
}

namespace {

// Most frames a page can hold: a frame takes at least five words.
constexpr uint32_t maxFramesPerPage = stackPageWords / 5;

// A flushed context's class word, method, pc at the return address and receiver for the frame,
// each store checked when the context is old.
void setFlushedSlots(ObjectHeader* h, oop cls, const NMethod* nm, uint32_t fp, uint32_t returnAddress) {
    oop method = nm->vmethod, receiver = *frameSlot(fp, frameReceiverX);
    if (!isNewSpaceHeader(oopOf(h))) {
        checkStoreAt(h, cls, __FILE__, __LINE__);
        checkStoreAt(h, method, __FILE__, __LINE__);
        checkStoreAt(h, receiver, __FILE__, __LINE__);
    }
    uint32_t* b = objBody(h);
    b[contextMethodX] = method;
    b[contextPcX] = nativePcOop(frameNMethodAddress(fp), returnAddress);
    b[contextReceiverX] = receiver;
}

// Body words a flushed frame without a context takes in one run, its context's and its stack
// Array's (0 when the Array's body would need an extended size word: such a frame is made on its
// own).
uint32_t flushedPairWords(const NMethod* nm, uint32_t fp, uint32_t top) {
    uint32_t arrayWords = contextStackWords(nm, frameStackCount(nm, fp, top));
    if (4 * arrayWords > maxInlineSize) return 0;
    return contextBodyBytes / 4 + arrayWords;
}

// Where a flush places the objects of its frames without a context: at the next address of an
// eden run (headers and bodies), or in OldSpace one object after another with one low-space
// check for the page.
struct FlushRun {
    uint32_t at;
    bool old;
};

// The next object of the run, its body unset; 0 when OldSpace has no room for it.
ObjectHeader* placeRunObject(FlushRun* r, oop cls, uint32_t bytes) {
    if (r->old) return allocOldInRun(cls, bytes, flagsPointers);
    ObjectHeader* h = placeNewObject(r->at, cls, bytes, flagsPointers, fillNone);
    r->at += headerBytes + 4 * bodyWordsFor(bytes);
    return h;
}

// The flushed context of a frame without one and its stack Array, placed in the run: method,
// receiver, pc at the return address, the frame's stack; sender nil (the flush links it). In
// eden no store needs a check; in OldSpace every one gets it. 0 when OldSpace has no room (what
// was placed is garbage with valid slots).
oop placeFlushedContext(FlushRun* r, uint32_t fp, uint32_t top, uint32_t returnAddress) {
    const NMethod* nm = frameNm(fp);
    uint32_t count = frameStackCount(nm, fp, top), words = contextStackWords(nm, count);
    oop cls = sysOop(nmIsBlock(nm) ? blockContextClassOopX : methodContextClassOopX), nil = nilOop();
    ObjectHeader* h = placeRunObject(r, cls, contextBodyBytes);
    if (!h) return 0;
    uint32_t* b = objBody(h);
    for (uint32_t k = 0; k < contextSlotCount; k++) b[k] = nil;
    ObjectHeader* a = placeRunObject(r, sysOop(arrayClassOopX), 4 * words);
    if (!a) return 0;
    copyFrameStack(a, nm, fp, top);
    setFlushedSlots(h, cls, nm, fp, returnAddress);
    oop stack = oopOf(a);
    if (r->old) checkStoreAt(h, stack, __FILE__, __LINE__);
    b[contextStackpX] = makeSmallInteger(static_cast<int32_t>(count));
    b[contextStackX] = stack;
    return oopOf(h);
}

// Bytes of the contexts and stack Arrays made by the flushes in a row of pages whose bottom frame
// calls from a stable context: a chain spilled page after page as it grows past the zone.
uint32_t flushedChainBytes = 0;

// True once the chain spilled in a row is more than eden and a survivor space hold: it outgrows
// new space, so a scavenge would only copy and tenure what is flushed now, and that goes to
// OldSpace at once.
bool flushIntoOldSpace() { return flushedChainBytes > (edenEnd - edenStart) + (pastEnd - pastStart); }

// A stable context for a frame that has none, as flushing would leave it but with sender nil
// (the flush links it): method, receiver, pc at the return address, the frame's stack; 0 when
// there is no room (what was made is garbage, the frame is untouched).
oop makeFlushedContext(uint32_t fp, uint32_t top, uint32_t returnAddress) {
    const NMethod* nm = frameNm(fp);
    oop cls = sysOop(nmIsBlock(nm) ? blockContextClassOopX : methodContextClassOopX);
    ObjectHeader* h = allocContextObject(cls, contextBodyBytes, nilOop());
    if (!h) return 0;
    setFlushedSlots(h, cls, nm, fp, returnAddress);
    objBody(h)[contextStackpX] = makeSmallInteger(0);
    oop context = oopOf(h);
    return fillContextStack(context, fp, top) ? context : 0;
}

}  // namespace

// Every frame's context, made stable directly for a frame without one, holds its state first
// (so that a failure leaves the page as it was); then each gets its sender, pc and real class
// and the page is freed. The frames without a context get theirs, with their stack Arrays, from
// one eden run when it has room below its soft limit, or straight in OldSpace once the chain
// being spilled outgrows new space, else one object at a time.
int flushStackPage(Stack* stack) {
    oop made[maxFramesPerPage];
    uint32_t count = 0, callee = 0, runWords = 0, pairs = 0;
    bool oneRun = true;
    for (uint32_t fp = stack->fp; !isRootFrame(fp); callee = fp, fp = *wordAt(fp)) {
        if (count == maxFramesPerPage) return 0;
        uint32_t top = frameTopAbove(stack, callee);
        if (frameIsHybrid(fp)) {
            if (!fetchHybridStack(fp, top)) return 0;
            made[count] = *frameSlot(fp, frameContextX);
        } else {
            made[count] = 0;
            uint32_t words = flushedPairWords(frameNm(fp), fp, top);
            if (!words) oneRun = false;
            runWords += words;
            pairs++;
        }
        count++;
    }
    // Nothing below fails once an eden run is taken, so every byte of it becomes an object; in
    // OldSpace a frame that finds no room gets its objects one at a time (eden first).
    FlushRun run = {0, false};
    bool useRun = false;
    if (oneRun && pairs) {
        uint32_t bytes = 4 * runWords + 2 * headerBytes * pairs;
        oop below = *stackWord(stack, rootSenderWordX);
        bool chained = isObjectRef(below) && below != 0 && below != nilOop() &&
                       (hdr(below)->cls == sysOop(methodContextClassOopX) || hdr(below)->cls == sysOop(blockContextClassOopX));
        // A chain of gigabytes keeps its count (it cannot wrap back below new space's size).
        if (!chained) flushedChainBytes = bytes;
        else if (flushedChainBytes <= UINT32_MAX - bytes) flushedChainBytes += bytes;
        run.old = flushIntoOldSpace();
        if (!run.old) run.at = reserveEdenRun(bytes);
        useRun = run.old || run.at;
    }
    uint32_t i = 0, returnSlot = stack->sp;
    callee = 0;
    for (uint32_t fp = stack->fp; !isRootFrame(fp); callee = fp, fp = *wordAt(fp), i++) {
        if (!made[i]) {
            uint32_t top = frameTopAbove(stack, callee);
            if (useRun) made[i] = placeFlushedContext(&run, fp, top, *wordAt(returnSlot));
            if (!made[i]) {
                // OldSpace without room beyond its headroom is not searched again for this page.
                useRun = false;
                made[i] = makeFlushedContext(fp, top, *wordAt(returnSlot));
            }
            if (!made[i]) {
                if (run.old) checkOldSpaceLow();
                return 0;
            }
        }
        returnSlot = fp + 4;
    }
    if (run.old) checkOldSpaceLow();
    returnSlot = stack->sp;
    i = 0;
    for (uint32_t fp = stack->fp; !isRootFrame(fp); fp = *wordAt(fp), i++) {
        ObjectHeader* h = hdr(made[i]);
        // The freed page's frames name their contexts, as after any flush.
        *frameSlot(fp, frameContextX) = made[i];
        *frameSlot(fp, frameMethodX) |= frameContextBit;
        oop sender = i + 1 < count ? made[i + 1] : *frameSlot(*wordAt(fp), frameReceiverX);
        storeOop(h, contextSenderX, sender);
        objBody(h)[contextPcX] = nativePcOop(frameNMethodAddress(fp), *wordAt(returnSlot));
        makeClassWordStable(made[i]);
        returnSlot = fp + 4;
    }
    freeStackPage(stack);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Activation and returns
// ---------------------------------------------------------------------------------------------

// Translation, then a reclaim of the code zone, then a flush of the other pages and the zone.
uint32_t ensureNMethod(oop method) {
    if (!contextLinks.ensureTranslated) return 2;
    uint32_t nm = contextLinks.ensureTranslated(method);
    if (nm >= 5 || nm == 3) return nm;
    if (contextLinks.reclaimNMethodSpace) contextLinks.reclaimNMethodSpace();
    nm = contextLinks.ensureTranslated(method);
    if (nm >= 5 || nm == 3) return nm;
    flushOtherStackPages();
    if (contextLinks.flushNMethodZone) contextLinks.flushNMethodZone();
    return contextLinks.ensureTranslated(method);
}

// The fixed pcs 1, 4 and 5 name the restart, return and body-start addresses; others go through
// the translator's map.
int32_t bytecodePCToNativeOffset(oop context, int32_t pc, uint32_t nm) {
    if (!nm && contextLinks.findNMethod) nm = contextLinks.findNMethod(ctxBody(context)[contextMethodX]);
    if (nm < 5) return 0;
    const NMethod* m = nmAt(nm);
    uint32_t address = 0;
    if (m->header & nmHasPrimBit) {
        if (pc == 1) address = nmRestartAddress(m);
        else if (pc == contextPcPastPrimitive) address = nmReturnAddress(m);
        else if (pc == contextPcAtFailure) address = nmBodyStart(m);
    } else if (pc == 1) {
        address = nmBodyStart(m);
    }
    if (address >= nm + 16) return static_cast<int32_t>(address - nm);
    if (contextLinks.bytecodeToNativePC) {
        address = contextLinks.bytecodeToNativePC(nm, pc);
        if (address >= nm + 16) return static_cast<int32_t>(address - nm);
    }
    return 0;
}

namespace {

// Most stable senders rebuilt with one activation (a page holds fewer frames).
constexpr uint32_t maxRebuiltSenders = 128;

// Words a frame for the context takes on a page: stacked words, caller fp, context, method,
// receiver, its stack elements and the resume address.
uint32_t activationWords(const NMethod* m, int32_t stackp) {
    uint32_t n = nmNumArgs(m), last = static_cast<uint32_t>(stackp > 0 ? stackp : 0);
    if (last < n + nmNumTemps(m)) last = n + nmNumTemps(m);
    return 6 + last;
}

// The context's stack Array (pointers), or 0 when it has none.
oop contextStackArray(const uint32_t* b) {
    oop stack = b[contextStackX];
    return isObjectRef(stack) && stack != nilOop() && hasPtrs(hdr(stack)) ? stack : 0;
}

// The nMethod of a stable sender whose frame, built now, reads exactly as the context does
// until it is resumed: its real registry class, mutable, a native pc, a stack pointer that
// covers the arguments and temporaries, nothing beyond it in its stack Array, and an nMethod
// already translated; 0 for any other context. cache holds the last method and its nMethod.
uint32_t rebuildableNMethod(oop c, oop* cacheMethod, uint32_t* cacheNm) {
    if (!isObjectRef(c) || c == 0 || c == nilOop() || isTaggedClassWord(hdr(c)->cls)) return 0;
    if (!contextShaped(c)) return 0;
    ObjectHeader* h = hdr(c);
    if (h->flags & isImmutableBit) return 0;
    const uint32_t* b = objBody(h);
    oop pc = b[contextPcX], stack = contextStackArray(b);
    if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0 || !stack || (hdr(stack)->flags & isImmutableBit)) return 0;
    if (!isSmallInteger(b[contextStackpX])) return 0;
    uint32_t nm = *cacheMethod == b[contextMethodX] ? *cacheNm : 0;
    if (!nm) {
        nm = contextLinks.findNMethod ? contextLinks.findNMethod(b[contextMethodX]) : 0;
        if (nm < 5) return 0;
        *cacheMethod = b[contextMethodX];
        *cacheNm = nm;
    }
    const NMethod* m = nmAt(nm);
    if (nmFrameSize(m) == 0) return 0;
    if (h->cls != sysOop(nmIsBlock(m) ? blockContextClassOopX : methodContextClassOopX)) return 0;
    uint32_t stackp = static_cast<uint32_t>(smallIntegerValue(b[contextStackpX]));
    uint32_t size = objDataSize(hdr(stack)) / 4;
    if (stackp < nmNumArgs(m) + nmNumTemps(m) || stackp > size) return 0;
    const oop* e = objBody(hdr(stack));
    for (uint32_t k = stackp; k < size; k++)
        if (e[k] != nilOop()) return 0;
    return nm;
}

// The tagged class word a context takes when it becomes hybrid for a frame running nm.
uint32_t hybridClassWordFor(uint32_t nm) { return nmIsBlock(nmAt(nm)) ? hybridBlockContextClassWord : hybridMethodContextClassWord; }

// The run of stable senders of a context to rebuild below it on a fresh page, newest first,
// within budget words; answers how many (0 while the one-frame-at-a-time option bit is set).
// Each sender taken gets its hybrid class word at once (its frame is built before anything else
// runs), so that a sender chain that comes back to it, or to the context, ends the run instead of
// giving one context two frames.
uint32_t collectStableSenders(oop context, int32_t budget, oop* run, uint32_t* nms) {
    if (engineOptionBits & optOneFrameActivation) return 0;
    oop cacheMethod = 0;
    uint32_t cacheNm = 0, count = 0;
    oop c = objBody(hdr(context))[contextSenderX];
    while (count < maxRebuiltSenders && c != context) {
        uint32_t nm = rebuildableNMethod(c, &cacheMethod, &cacheNm);
        if (!nm) break;
        const uint32_t* b = objBody(hdr(c));
        budget -= static_cast<int32_t>(activationWords(nmAt(nm), smallIntegerValue(b[contextStackpX])));
        if (budget < 0) break;
        run[count] = c;
        nms[count] = nm;
        count++;
        hdr(c)->cls = hybridClassWordFor(nm);
        c = b[contextSenderX];
    }
    return count;
}

// Builds the frame of a context running nm on top of page s above the frame callerFp, makes the
// context hybrid again and pushes its resume address; answers the new frame pointer.
uint32_t pushActivation(Stack* s, uint32_t callerFp, oop context, uint32_t nm) {
    ObjectHeader* h = hdr(context);
    uint32_t* b = objBody(h);
    const NMethod* m = nmAt(nm);
    uint32_t n = nmNumArgs(m), frameSize = nmFrameSize(m);
    oop receiver = b[contextReceiverX], pc = b[contextPcX];
    oop stack = contextStackArray(b);
    int32_t stackp = isSmallInteger(b[contextStackpX]) ? smallIntegerValue(b[contextStackpX]) : 0;
    uint32_t stackSize = stack ? objDataSize(hdr(stack)) / 4 : 0;
    // Element k (1-based) of the stack Array, nil beyond it.
    auto element = [&](uint32_t k) -> oop { return k <= stackSize ? objBody(hdr(stack))[k - 1] : nilOop(); };
    uint32_t sp = s->sp;
    if (n >= 3) {
        uint32_t ret = *wordAt(sp);
        *wordAt(sp) = receiver;
        for (uint32_t k = 1; k <= n - 2; k++) *wordAt(sp - 4 * k) = element(k);
        sp -= 4 * (n - 1);
        *wordAt(sp) = ret;
    }
    uint32_t fp = sp - 4;
    *wordAt(fp) = callerFp;
    *frameSlot(fp, frameContextX) = context;
    *frameSlot(fp, frameMethodX) = nm | frameContextBit;
    *frameSlot(fp, frameReceiverX) = receiver;
    sp = fp - 12;
    // A frame always gets its argument and temporary slots, whatever stackp says.
    uint32_t last = static_cast<uint32_t>(stackp > 0 ? stackp : 0);
    if (last < n + nmNumTemps(m)) last = n + nmNumTemps(m);
    for (uint32_t k = n >= 3 ? n - 1 : 1; k <= last; k++) {
        sp -= 4;
        *wordAt(sp) = element(k);
    }
    h->cls = nmIsBlock(m) ? hybridBlockContextClassWord : hybridMethodContextClassWord;
    b[contextSenderX] = fp + 1;
    b[contextPcX] = callerFp + 1;
    uint32_t resume = nm + nmLayout.cannotResumeEntry;
    bool immutable = (h->flags & isImmutableBit) || (stack && (hdr(stack)->flags & isImmutableBit));
    if (frameSize != 0 && !immutable && isSmallInteger(pc)) {
        int32_t p = smallIntegerValue(pc);
        if (p < 0) {
            // Only where the code can go on; any other native pc is resumed as one that cannot.
            if (nmIsResumeOffset(m, static_cast<uint32_t>(-p))) resume = nm - static_cast<uint32_t>(p);
        } else {
            int32_t off = bytecodePCToNativeOffset(context, p, nm);
            if (off > 0) resume = nm + static_cast<uint32_t>(off);
        }
    }
    sp -= 4;
    *wordAt(sp) = resume;
    s->sp = sp;
    s->fp = fp;
    return fp;
}

}  // namespace

// The frame is built above its sender's frame when that is the top of a page with room, else on
// a fresh page; the context is hybrid again and the page continues at the saved pc. On a fresh
// page a run of stable senders is rebuilt below it first, oldest at the bottom, each frame just
// as its own activation would build it when the frame above it returns; their returns are then
// ordinary returns instead of one activation on a fresh page each.
Stack* activateContext(oop context) {
    if (!contextShaped(context)) contextFatal("Unable to resume an object that is not a context.", contextTranslateFatal, __LINE__);
    uint32_t* b = objBody(hdr(context));
    uint32_t nm = nMethodForActivation(b[contextMethodX]);
    const NMethod* m = nmAt(nm);
    oop sender = b[contextSenderX];
    if (isLiveHybridContext(sender)) {
        uint32_t sfp = ctxBody(sender)[contextSenderX] - 1;
        Stack* ss = stackContaining(sfp);
        int32_t room = static_cast<int32_t>(ss->sp - ss->realLim) / 4;
        if (ss->fp == sfp && room > static_cast<int32_t>(nmFrameSize(m) + 12)) {
            makeStackPageCurrent(ss);
            pushActivation(ss, sfp, context, nm);
            return ss;
        }
    }
    Stack* s = allocateStackPage(0);
    // The senders take at most three quarters of the page's room, so the frames above them have
    // room to call before the page overflows.
    int32_t room = static_cast<int32_t>(s->sp - s->realLim) / 4;
    int32_t stackp = isSmallInteger(b[contextStackpX]) ? smallIntegerValue(b[contextStackpX]) : 0;
    int32_t budget = room * 3 / 4 - static_cast<int32_t>(activationWords(m, stackp) + nmFrameSize(m) + 12);
    oop run[maxRebuiltSenders];
    uint32_t nms[maxRebuiltSenders];
    uint32_t count = budget > 0 ? collectStableSenders(context, budget, run, nms) : 0;
    oop bottom = count ? run[count - 1] : context;
    *stackWord(s, rootSenderWordX) = objBody(hdr(bottom))[contextSenderX];
    *stackWord(s, rootContextWordX) = bottom;
    uint32_t callerFp = stackAddress(s) + stackRootFpOffset;
    for (uint32_t i = count; i-- > 0;) callerFp = pushActivation(s, callerFp, run[i], nms[i]);
    pushActivation(s, callerFp, context, nm);
    return s;
}

// A live frame is uncovered by cutting the newer frames off; a stable context is activated.
Stack* resumeContext(oop context) {
    Stack* s;
    if (isLiveHybridContext(context)) {
        uint32_t fp = ctxBody(context)[contextSenderX] - 1;
        s = stackContaining(fp);
        if (s->fp != fp) {
            uint32_t callee = calleeOf(s, fp);
            uint32_t slot = poppedReturnSlot(callee);
            *wordAt(slot) = *frameSlot(callee, frameReturnX);
            s->sp = slot;
            s->fp = fp;
        }
        if (s != currentStack || inUseStacks.next != stackAddress(s)) makeStackPageCurrent(s);
    } else {
        s = activateContext(context);
    }
    s->receiver = 0;
    return s;
}

// The page of a live hybrid context whose frame is the top frame of its page, else 0: the sender
// a page's bottom frame returns to when the page was taken for a call that did not fit below it.
static Stack* liveTopFrameStack(oop context) {
    if (!isHybridContext(context)) return nullptr;
    uint32_t* b = ctxBody(context);
    uint32_t fp = b[contextSenderX] - 1;
    Stack* s = (fp & 3) == 0 ? stackContaining(fp) : nullptr;
    if (!s || s->fp != fp || s == currentStack || !frameIsHybrid(fp) || *frameSlot(fp, frameContextX) != context ||
        b[contextPcX] - 1 != *wordAt(fp))
        return nullptr;
    return s;
}

// The sender in the Root continues; without one the bottom frame's context becomes the home of
// a failed return and is entered again on the cannotReturn: path.
uint32_t rootReturn() {
    Stack* s = currentStack;
    oop sender = *stackWord(s, rootSenderWordX);
    if (sender != nilOop()) {
        if (Stack* below = liveTopFrameStack(sender)) {
            returnToStackPage(s, below);
            below->receiver = 0;
            return 0;
        }
        freeStackPage(s);
        resumeContext(sender);
        return 0;
    }
    oop home = *stackWord(s, rootContextWordX);
    freeStackPage(s);
    if (!home) contextFatal("rootReturn found no context for the bottom frame", contextBugFatal, __LINE__);
    if (isLiveHybridContext(home)) contextFatal("rootReturn encountered a valid hybrid context", contextBugFatal, __LINE__);
    if (contextLinks.setCannotReturnHome) contextLinks.setCannotReturnHome(home);
    Stack* a = activateContext(home);
    a->sp -= 4;
    *wordAt(a->sp) = glueEntryTable[cannotReturnGlueX];
    return 0;
}

// The context of the frame at the current page's fp.
oop currentContext() { return frameContext(currentStack->fp); }

// Translated code's thisContext: the current frame's context.
uint32_t thisContextFromGlue() { return currentContext(); }

// ---------------------------------------------------------------------------------------------
// Registration and verification
// ---------------------------------------------------------------------------------------------

namespace {
// The glue's field fetch of a hybrid context.
uint32_t fetchFromGlue(uint32_t context, uint32_t byteOffset) { return fetchContextInstVar(context, byteOffset); }
// The glue's return from the bottom frame of a page.
uint32_t rootReturnFromGlue() { return rootReturn(); }
// Any nMethod of a method, whatever selector it was translated for.
uint32_t findAnyNMethod(oop method) { return findNMethod(method, 0); }
// Translation on demand without a selector.
uint32_t translateForContext(oop method) { return ensureTranslated(method, 0); }
// The native address in nm of a bytecode pc (as a snapshot saves it), through the translator's
// pc table; 0 when no code starts there.
uint32_t nativeAddressOfBytecodePC(uint32_t nm, int32_t pc) {
    if (pc < 1) return 0;
    int32_t offset = bytecodeToNativePC(nmAt(nm)->vmethod, static_cast<uint32_t>(pc));
    return offset > 0 ? nm + static_cast<uint32_t>(offset) : 0;
}
}  // namespace

// The glue slots, the protocol's and the zone's links, and the translator services, all at once.
void registerContextRoutines() {
    contextLinks.findNMethod = findAnyNMethod;
    contextLinks.ensureTranslated = translateForContext;
    contextLinks.reclaimNMethodSpace = reclaimNMethodSpace;
    contextLinks.flushNMethodZone = flushNMethodZone;
    contextLinks.bytecodeToNativePC = nativeAddressOfBytecodePC;
    glueRoutines.thisContextFromGlue = thisContextFromGlue;
    glueRoutines.fetchContextInstVar = fetchFromGlue;
    glueRoutines.storeContextInstVarChecked = storeContextInstVarChecked;
    glueRoutines.rootReturn = rootReturnFromGlue;
    primitiveLinks.currentContext = currentContext;
    primitiveLinks.activateContext = activateContext;
    stackZoneLinks.flushStackPage = flushStackPage;
    stackZoneLinks.stabilizePageFrames = stabilizePageFrames;
    interruptLinks.relocateFrames = relocateFrames;
    stackZoneLinks.rootReturnGlue = glueEntryTable[rootReturnGlueX];
    flushedChainBytes = 0;
}

// Every hybrid frame's context must be a tagged-class context naming the frame and its caller,
// and a bottom frame's context must be the one its Root holds.
const char* verifyContexts() {
    for (uint32_t a = inUseStacks.next; a != inUseSentinel(); a = stackAt(a)->next) {
        Stack* s = stackAt(a);
        for (uint32_t fp = s->fp; !isRootFrame(fp); fp = *wordAt(fp)) {
            if (!frameIsHybrid(fp)) continue;
            oop context = *frameSlot(fp, frameContextX);
            if (!isHybridContext(context)) return "a hybrid frame's context has no tagged class word";
            uint32_t* b = ctxBody(context);
            if (b[contextSenderX] != fp + 1) return "a hybrid context does not name its frame";
            if (b[contextPcX] != *wordAt(fp) + 1) return "a hybrid context does not name its caller frame";
            if (b[contextMethodX] != frameNm(fp)->vmethod) return "a hybrid context's method differs from its frame's";
            if (isRootFrame(*wordAt(fp)) && *stackWord(s, rootContextWordX) != context)
                return "a bottom frame's context is not the one its Root holds";
        }
    }
    return nullptr;
}
