// The non-local return of blocks: finding the home, unwinding frames and contexts, returning from it.
#include "stack/stDnu.h"
#include "glue/glue.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethod.h"

namespace {

constexpr uint32_t closureOuterContextX = 1;
constexpr uint32_t maxChainSteps = 1u << 22;    // a sender chain longer than this is taken as a loop

// True for the Root frame of a page (its caller word is 0).
bool isRootFrame(uint32_t fp) { return *wordAt(fp) == 0; }
// The body of an object.
uint32_t* bodyOf(oop x) { return objBody(hdr(x)); }
// True for an object of the heap with at least the given number of body words.
bool isObjectWith(oop x, uint32_t words) {
    return isObjectRef(x) && x != 0 && x != nilOop() && objDataSize(hdr(x)) >= 4 * words;
}
// The frame a live hybrid context stands for.
uint32_t frameOf(oop context) { return bodyOf(context)[contextSenderX] - 1; }
// The Root sender slot of the page holding fp.
uint32_t* rootSenderOf(uint32_t fp) { return stackWord(stackContaining(fp), rootSenderWordX); }
// The slot holding a frame's return address once its stacked words are gone (its receiver slot for n >= 3).
uint32_t poppedReturnSlot(uint32_t fp) {
    uint32_t n = nmNumArgs(nmAt(frameNMethodAddress(fp)));
    return n >= 3 ? fp + 4 * n : fp + 4;
}
// Pops the frame at fp off its page: sp at its return address (stacked words dropped), fp its caller.
void popFrame(Stack* s, uint32_t fp) {
    uint32_t slot = poppedReturnSlot(fp);
    *wordAt(slot) = *frameSlot(fp, frameReturnX);
    s->sp = slot;
    s->fp = *wordAt(fp);
}
// A stable context's method marked for unwinding: a byte-form header with the extended and unwind bits.
bool methodMarkedUnwind(oop method) {
    if (!isObjectWith(method, 1)) return false;
    oop header = bodyOf(method)[0];
    if (!isObjectRef(header) || header == 0 || hasPtrs(hdr(header)) || objDataSize(hdr(header)) < 1) return false;
    uint8_t h = *reinterpret_cast<const uint8_t*>(bodyOf(header));
    return (h & methodUnwindHeaderBits) == methodUnwindHeaderBits;
}
// The outer context of a closure, or 0 when it is none.
oop outerContextOf(oop closure) {
    if (!isObjectWith(closure, closureOuterContextX + 1)) return 0;
    oop outer = bodyOf(closure)[closureOuterContextX];
    return isObjectWith(outer, contextSlotCount) ? outer : 0;
}
// Makes the glue's return enter the cannotReturn: path for home with the value in ebx.
uint32_t failReturn(oop home, uint32_t value) {
    cannotReturnHome = home;
    pushTranslated(glueEntryTable[cannotReturnGlueX]);
    return value;
}

}  // namespace

// Frames of each page from the current one down, then Root senders and stable senders, until home.
oop findUnwindContext(oop home) {
    bool homeLive = isLiveHybridContext(home);
    Stack* homeStack = homeLive ? stackContaining(frameOf(home)) : nullptr;
    oop result = noUnwindContext;
    uint32_t fp = currentStack->fp;
    oop next = 0;
    for (uint32_t steps = 0; steps < maxChainSteps; steps++) {
        if (fp) {
            for (; !isRootFrame(fp); fp = *wordAt(fp)) {
                if (frameIsHybrid(fp) && *frameSlot(fp, frameContextX) == home) return result;
                if (result == noUnwindContext && (nmAt(frameNMethodAddress(fp))->header & nmIsUnwindBit)) {
                    result = frameContext(fp);
                    if (homeLive && stackContaining(fp) == homeStack) return result;
                }
            }
            next = *stackWord(stackContaining(fp), rootSenderWordX);
            fp = 0;
            continue;
        }
        if (!isObjectWith(next, contextSlotCount)) return 0;
        if (isLiveHybridContext(next)) {
            fp = frameOf(next);
            continue;
        }
        if (next == home) return result;
        if (result == noUnwindContext && methodMarkedUnwind(bodyOf(next)[contextMethodX])) result = next;
        next = bodyOf(next)[contextSenderX];
    }
    return 0;
}

// Context-less frames are popped until a frame with a context is on top, or the page is used up.
oop popToContextFrame(Stack* stack) {
    for (;;) {
        uint32_t fp = stack->fp;
        if (isRootFrame(fp)) {
            oop sender = *stackWord(stack, rootSenderWordX);
            freeStackPage(stack);
            return sender;
        }
        if (frameIsHybrid(fp)) return *frameSlot(fp, frameContextX);
        popFrame(stack, fp);
    }
}

// Hybrid activations lose their page's top frame, stable ones are made dead, until to is reached.
void unwindContextsTo(oop from, oop to) {
    for (uint32_t steps = 0; from != to && steps < maxChainSteps; steps++) {
        if (!isObjectWith(from, contextSlotCount)) return;
        if (isLiveHybridContext(from)) {
            Stack* s = stackContaining(frameOf(from));
            popFrame(s, s->fp);
            if (isRootFrame(s->fp)) {
                from = *stackWord(s, rootSenderWordX);
                freeStackPage(s);
            } else {
                from = popToContextFrame(s);
            }
            continue;
        }
        uint32_t* b = bodyOf(from);
        from = b[contextSenderX];
        b[contextSenderX] = nilOop();
        b[contextPcX] = makeSmallInteger(-static_cast<int32_t>(nmLayout.cannotResumeEntry));
    }
}

extern "C" {

// The home is found through the closures' outer contexts; a home with nowhere to return to, or
// not in the sender chain, fails into cannotReturn:; unwind-marked activations on the way get
// the unwind-return selector; otherwise everything above home goes and home's caller continues.
uint32_t nonLocalReturn(uint32_t value, uint32_t depth) {
    oop home = outerContextOf(*frameSlot(currentStack->fp, frameReceiverX));
    for (uint32_t i = 1; i < depth && home; i++) home = outerContextOf(bodyOf(home)[contextReceiverX]);
    if (!home) return failReturn(currentContext(), value);
    bool live = isLiveHybridContext(home);
    bool bottom = live && isRootFrame(*wordAt(frameOf(home)));
    if (!live || bottom) {
        oop sender = live ? *rootSenderOf(frameOf(home)) : bodyOf(home)[contextSenderX];
        if (sender == nilOop()) return failReturn(home, value);
    }
    oop u = findUnwindContext(home);
    if (u == 0) return failReturn(currentContext(), value);
    if (u != noUnwindContext) sendUnwindReturn(home, u, value);
    oop c = popToContextFrame(currentStack);
    if (c != home) unwindContextsTo(c, home);
    if (isLiveHybridContext(home)) {
        uint32_t fp = frameOf(home);
        Stack* s = stackContaining(fp);
        makeStackPageCurrent(s);
        popFrame(s, fp);
    } else {
        resumeContext(bodyOf(home)[contextSenderX]);
    }
    pushTranslated(value);
    dnuLinks.resume(&resumeTranslatedPop1c);
    __builtin_unreachable();
}

}  // extern "C"
