// Become: two-way exchange of identities through the headers, one-way forwarding of references, primitives 72, 108 and 172.
#include "mman/mmBecome.h"

#include <cstring>
#include <utility>

#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmEnumerate.h"
#include "mman/mmFinalize.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmTenure.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"

BecomeLinks becomeLinks = {};

namespace {

// Failure codes of the become primitives.
constexpr int32_t failNoRoom = 1, failBadArgument = 3, failBadReceiver = 4, failImmutable = 23;
// Byte bodies above this size are copied into LargeSpace for a new-space header.
constexpr uint32_t largeCarrierThreshold = 1024;

// Where a body lies, which decides the headers that may own it as it is.
enum class BodyPlace { none, newSpace, oldSpace, permSpace, chunk };

// The place of a header's body; an empty body counts as none wherever its pointer points.
BodyPlace placeOfBody(const ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (field == sizeCodeLarge || isFixedSizeCode(field)) return BodyPlace::chunk;
    if (h->dataPtr == 0 || objDataSize(h) == 0) return BodyPlace::none;
    if (h->dataPtr < newSpaceLimit) return BodyPlace::newSpace;
    if (h->dataPtr >= oldSpaceStart) return BodyPlace::oldSpace;
    return BodyPlace::permSpace;
}

// True when the header at address x may own a body of that place as it is: a new-space body is
// never handed to another header (its area is walked with its own header), an OldSpace body only
// to a header outside new space, a PermSpace body only to a PermSpace header.
bool mayOwn(uint32_t x, BodyPlace place) {
    switch (place) {
        case BodyPlace::none:
        case BodyPlace::chunk: return true;
        case BodyPlace::newSpace: return false;
        case BodyPlace::oldSpace: return !isNewSpaceHeader(x);
        case BodyPlace::permSpace: return isPermSpaceHeader(x);
    }
    return false;
}

// True for an operand of become: an object that is no hybrid context.
bool isObjectOperand(oop x) { return isObjectRef(x) && x != 0 && !isTaggedClassWord(hdr(x)->cls); }

// True for an operand of two-way become: also none of the objects whose bodies the memory manager
// reaches through cached pointers (the registry, RT, the head of OldRt, the finalization queue),
// which would otherwise go on using a body another header had taken.
bool isExchangeable(oop x) {
    return isObjectOperand(x) && x != sysOopRegistry && x != rtObject && x != sysOop(oldRtOopX) &&
           x != sysOop(finalizationQueueOopX);
}
// True for an object one-way become may forward: not nil, true or false, which the engine and
// translated code compare by identity, nor one whose body the memory manager holds.
bool isForwardable(oop x) {
    return isExchangeable(x) && x != nilOop() && x != trueOop() && x != falseOop();
}

// Barrier upkeep for a header outside new space about to take the other's contents: regrayed
// while marking, a PermSpace header listed in OldRt, and listed in RT when those contents may
// refer to new space (the other is in RT, or lies in new space and refers to it); false when a
// table could not take it.
bool rememberForExchange(ObjectHeader* x, ObjectHeader* other) {
    if (isNewSpaceHeader(addressOf(x))) return true;
    if (!rememberAfterChange(x)) return false;
    bool young = isNewSpaceHeader(addressOf(other)) ? objectRefersToNew(other) : (other->flags & inRtBit) != 0;
    return !young || rememberInRt(x);
}

// A ByteArray-class carrier holding a copy of from's body where the header at x may own it: in
// eden for a new-space x (LargeSpace first for a byte body above 1024 bytes), else in OldSpace; 0
// without room.
ObjectHeader* carrierFor(uint32_t x, ObjectHeader* from) {
    uint32_t bytes = objDataSize(from);
    oop cls = sysOop(byteArrayClassOopX);
    ObjectHeader* c = nullptr;
    if (isNewSpaceHeader(x)) {
        if (!hasPtrs(from) && bytes > largeCarrierThreshold) c = allocLargeObject(cls, bytes, flagsBytes, fillNone);
        if (!c) c = allocInEden(cls, bytes, flagsBytes, fillNone);
    } else {
        c = allocOld(cls, bytes, flagsBytes, fillNone, 0);
    }
    if (c) std::memcpy(objBody(c), objBody(from), 4 * bodyWordsFor(bytes));
    return c;
}

// The LargeSpace or FixedSpace chunk a header owns, or 0.
LargeChunk* chunkOf(const ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (field == sizeCodeLarge) return largeChunkOfOwner(addressOf(h));
    if (isFixedSizeCode(field)) return fixedChunkOfOwner(addressOf(h));
    return nullptr;
}

// Gives back a body whose contents went into the other header's carrier: an inline new-space
// body's area gets a skip word, an OldSpace or PermSpace body goes to its free lists.
void releaseCopiedBody(ObjectHeader* h, BodyPlace place) {
    uint32_t bytes = objDataSize(h);
    bool extended = sizeField(h) == sizeCodeExtended;
    if (place == BodyPlace::newSpace) {
        if (hasInlineNewBody(h)) makeSkipWord(addressOf(h) + headerBytes, 4 * bodyWordsFor(bytes) + (extended ? 4 : 0));
    } else if (place == BodyPlace::oldSpace || place == BodyPlace::permSpace) {
        freeBodyArea(h, extended ? h->dataPtr - 4 : h->dataPtr, bodyExtentWordsFor(bytes));
    }
}

// x takes the carrier's body (pointer and size field; a chunk changes owner); the carrier's header
// is freed: in new space it becomes a filler over its own extent, which leaves an inline body in
// place; in OldSpace it loses its body first.
void takeCarrierBody(ObjectHeader* x, ObjectHeader* carrier) {
    x->dataPtr = carrier->dataPtr;
    x->flags = withSizeField(x->flags, sizeField(carrier));
    if (LargeChunk* chunk = chunkOf(carrier)) chunk->owner = addressOf(x);
    if (isNewSpaceHeader(addressOf(carrier))) {
        freeNewObject(carrier);
    } else {
        carrier->dataPtr = 0;
        carrier->flags = withSizeField(carrier->flags, 0);
        freeOldObject(carrier);
    }
}

}  // namespace

// The size field goes whole (an escape code with its body), the differing bits by exclusive or.
void swapHeaders(ObjectHeader* a, ObjectHeader* b, int withBodies) {
    std::swap(a->cls, b->cls);
    uint32_t sizeA = a->flags & sizeFieldMask, sizeB = b->flags & sizeFieldMask;
    a->flags = (a->flags & ~sizeFieldMask) | sizeB;
    b->flags = (b->flags & ~sizeFieldMask) | sizeA;
    if (withBodies) std::swap(a->dataPtr, b->dataPtr);
    uint32_t differ = (a->flags ^ b->flags) & becomeExchangedFlags;
    a->flags ^= differ;
    b->flags ^= differ;
    if ((differ & hasPtrsBit) && memIncMarking)
        for (ObjectHeader* h : {a, b})
            if (hasPtrs(h) && !isNewSpaceHeader(addressOf(h)) && (h->flags & isMarkedBit)) incMarkObject(h);
}

// Every body goes to the other header as it is when that header may own it, else as a copy in
// a carrier placed for that header (the original then given back); all room is taken before any
// header changes, so a failure leaves both objects as they were.
int becomeDispatch(oop a, oop b) {
    if (a == b) return 1;
    rememberCardedObjectsWhole();   // the exchange reads and moves the inRt bits
    ObjectHeader* ha = hdr(a);
    ObjectHeader* hb = hdr(b);
    BodyPlace pa = placeOfBody(ha), pb = placeOfBody(hb);
    bool copyToA = !mayOwn(a, pb), copyToB = !mayOwn(b, pa);
    if (!rememberForExchange(ha, hb) || !rememberForExchange(hb, ha)) return 0;
    ObjectHeader* carrierA = copyToA ? carrierFor(a, hb) : nullptr;
    if (copyToA && !carrierA) return 0;
    ObjectHeader* carrierB = copyToB ? carrierFor(b, ha) : nullptr;
    if (copyToB && !carrierB) {
        if (carrierA) freeObject(carrierA);
        return 0;
    }
    // Chunks are found through their owners before the headers change.
    LargeChunk* chunkA = pa == BodyPlace::chunk ? chunkOf(ha) : nullptr;
    LargeChunk* chunkB = pb == BodyPlace::chunk ? chunkOf(hb) : nullptr;
    if (copyToA) releaseCopiedBody(hb, pb);
    if (copyToB) releaseCopiedBody(ha, pa);
    swapHeaders(ha, hb, 1);
    if (chunkA) chunkA->owner = b;
    if (chunkB) chunkB->owner = a;
    if (carrierA) takeCarrierBody(ha, carrierA);
    if (carrierB) takeCarrierBody(hb, carrierB);
    // An empty body handed over keeps no pointer into the space it came from.
    if (pb == BodyPlace::none) ha->dataPtr = 0;
    if (pa == BodyPlace::none) hb->dataPtr = 0;
    return 1;
}

namespace {

// After an exchange: a class that took part now has the other's methods, so send sites linked
// for it and cached lookups are forgotten; then the finalization Semaphore hears of queued objects.
void afterExchange(oop a, oop b) {
    if ((classInstanceKind(a) || classInstanceKind(b)) && becomeLinks.methodsChanged) becomeLinks.methodsChanged();
    signalFinalization();
}

}  // namespace

// Engine code's become: the operands are checked here, since no primitive did.
int becomeObjects(oop a, oop b) {
    if (!isExchangeable(a) || !isExchangeable(b) || !becomeDispatch(a, b)) return 0;
    afterExchange(a, b);
    return 1;
}

namespace {

// The operands of the one-way walks (the walkers' callbacks take no context).
oop forwardFrom = 0, forwardTo = 0;

// One object of the walk: a hybrid context through the context routines; any other object has
// its class word (when the new one is an object) and its pointer slots rewritten.
void forwardInObject(ObjectHeader* h) {
    if (isTaggedClassWord(h->cls)) {
        replaceInContext(oopOf(h), forwardFrom, forwardTo);
        return;
    }
    bool changed = false;
    if (h->cls == forwardFrom && isObjectOperand(forwardTo)) {
        h->cls = forwardTo;
        changed = true;
    }
    if (hasPtrs(h) && placeOfBody(h) != BodyPlace::none) {
        uint32_t* body = objBody(h);
        for (uint32_t i = 0, n = objDataSize(h) / 4; i < n; i++)
            if (body[i] == forwardFrom) {
                body[i] = forwardTo;
                changed = true;
            }
    }
    if (changed) checkStoreAt(h, forwardTo, __FILE__, __LINE__);
}

// Holds the operands in the registry's two reserved slots (nil clears them); false when start-up
// reserved none.
bool holdOperands(oop a, oop b) {
    if (holdSlotA < 0 || holdSlotB < 0) return false;
    sysOopAtPut(a, static_cast<uint32_t>(holdSlotA));
    sysOopAtPut(b, static_cast<uint32_t>(holdSlotB));
    return true;
}

// Two-way become of the primitives; aCode is the failure code of a bad first operand. When the
// first attempt finds no room, both operands are tenured by a scavenge (held in the registry
// meanwhile, which the scavenge updates) and the exchange is tried once more.
PrimResult becomeOrTenureAndRetry(oop a, oop b, int32_t aCode) {
    if (!isExchangeable(a)) return primFail(aCode);
    if (!isExchangeable(b)) return primFail(failBadArgument);
    if ((hdr(a)->flags | hdr(b)->flags) & isImmutableBit) return primFail(failImmutable);
    if (becomeDispatch(a, b)) {
        afterExchange(a, b);
        return primAnswer(b);
    }
    int64_t needed = static_cast<int64_t>(objDataSize(hdr(a))) + objDataSize(hdr(b));
    int32_t param = fitsSmallInteger(needed) ? static_cast<int32_t>(needed) : smallIntegerMax;
    if (becomeLinks.deliverResult) becomeLinks.deliverResult(b);
    if (!holdOperands(a, b)) return primFailWith(failNoRoom, param);
    int scavenged = scavengeTenuringPair(a, b);
    a = sysOop(static_cast<uint32_t>(holdSlotA));
    b = sysOop(static_cast<uint32_t>(holdSlotB));
    holdOperands(nilOop(), nilOop());
    if (!scavenged || !becomeDispatch(a, b)) return primFailWith(failNoRoom, param);
    afterExchange(a, b);
    if (becomeLinks.continueWithResult) becomeLinks.continueWithResult();
    return primAnswer(b);
}

}  // namespace

// The walk over every object, then the registry's cached copies (a class may have been forwarded).
void forwardReferencesInObjects(oop a, oop b) {
    forwardFrom = a;
    forwardTo = b;
    forEachObject(forwardInObject);
    refreshSysOopCache();
}

// 72: the receiver and the argument exchange identities.
PrimResult primBecome(oop a, oop b) { return becomeOrTenureAndRetry(a, b, failBadReceiver); }

// 172: the two arguments exchange identities.
PrimResult primBecomePair(oop, oop a, oop b) { return becomeOrTenureAndRetry(a, b, failBadArgument); }

// 108: every reference to the receiver becomes one to the argument: translated code naming it is
// freed (after every frame became a context), then frames, stack slots and objects are rewritten.
PrimResult primBecomeForward(oop a, oop b) {
    if (!isObjectOperand(a)) return primFail(failBadReceiver);
    if (a == b) return primAnswer(b);
    if (!isForwardable(a)) return primFail(failBadReceiver);
    rememberCardedObjectsWhole();   // references are rewritten through RT's view of old objects
    if (becomeLinks.deliverResult) becomeLinks.deliverResult(b);
    oop context = becomeLinks.currentContext ? becomeLinks.currentContext() : 0;
    if (flagNMethodsReferencing(a)) {
        if (!flushAllStackPages()) {
            if (context && becomeLinks.resumeContext) becomeLinks.resumeContext(context);
            return primFail(failNoRoom);
        }
        freeUnusedNMethods(1);
    }
    bool held = holdOperands(a, b);
    forwardFrom = a;
    forwardTo = b;
    enumerateFrames([](uint32_t fp, uint32_t) { replaceInFrameContext(fp, forwardFrom, forwardTo); });
    enumerateStackOopSlots([](uint32_t* slot) {
        if (*slot == forwardFrom) *slot = forwardTo;
    });
    forwardReferencesInObjects(a, b);
    if (held) holdOperands(nilOop(), nilOop());
    if (context && becomeLinks.resumeContext) becomeLinks.resumeContext(context);
    if (becomeLinks.continueWithResult) becomeLinks.continueWithResult();
    return primAnswer(b);
}

namespace {

// The engine's links: the primitive protocol's result delivery, contexts, glue resumption and the
// method caches.
void resumeContextLink(oop context) { resumeContext(context); }
void continueWithResultLink() {
    serviceInterrupts();
    resumeTranslatedResult();
}

// The glue-called forms.
uint32_t becomeEntry(oop r, oop x) { return answerPrimResult(primBecome(r, x), 1); }
uint32_t becomeForwardEntry(oop r, oop x) { return answerPrimResult(primBecomeForward(r, x), 1); }
uint32_t becomePairEntry(oop r, oop x, oop y) { return answerPrimResult(primBecomePair(r, x, y), 2); }

}  // namespace

// The links go to the primitive protocol and the context code; the hook lets pinning become.
void registerBecomePrimitives() {
    becomeLinks = {primReturnValue, currentContext, resumeContextLink, continueWithResultLink, flushAllMethodCaches};
    becomeObjectsHook = becomeObjects;
    registerPrimitive(72, reinterpret_cast<const void*>(becomeEntry), 1);
    registerPrimitive(108, reinterpret_cast<const void*>(becomeForwardEntry), 1);
    registerPrimitive(172, reinterpret_cast<const void*>(becomePairEntry), 2);
}
