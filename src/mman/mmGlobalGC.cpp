// Global garbage collection: the mark stack in free new space with overflow rescans, weak and
// ephemeron lists in the emptied code zone, the collection's phases and its primitives.
#include "mman/mmGlobalGC.h"
#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "mman/mmFinalize.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmStress.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"
#include "platpc/ntVirtualMemory.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"

uint32_t markStackBase = 0, markStackTop = 0, markStackLimit = 0;
int markOverflow = 0;
uint32_t weakListBase = 0, weakListTop = 0, ephemeronListLow = 0, ephemeronListHigh = 0;
int globalEphemeronDeferral = 0;
uint32_t globalCollectionCount = 0, permCollectionCount = 0;

namespace {

// Bit 0 of dataPtr tags an object that overflowed the mark stack.
constexpr uint32_t overflowTagBit = 1;

// The body of an object whatever its tag.
inline uint32_t* bodyOf(const ObjectHeader* h) { return wordAt(h->dataPtr & ~tagMask); }
// Slots of a pointer body outside LargeSpace and FixedSpace, 0 for any other.
uint32_t pointerSlotCount(const ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (!hasPtrs(h) || (h->dataPtr & ~tagMask) == 0 || field == sizeCodeLarge || isFixedSizeCode(field)) return 0;
    return bodyWordsFor(field <= 0x7DF ? field : bodyOf(h)[-1]);
}
// An object reference whose header is not marked.
inline bool isUnmarkedObject(oop x) { return isObjectRef(x) && x != 0 && !(hdr(x)->flags & isMarkedBit); }
// The named fields of a class that may itself be tagged.
uint32_t namedFieldsOfTagged(oop cls) {
    if (!isObjectRef(cls) || cls == 0) return 0;
    ObjectHeader* c = hdr(cls);
    uint32_t saved = c->dataPtr;
    c->dataPtr &= ~overflowTagBit;
    uint32_t n = namedFieldsOfClass(cls);
    c->dataPtr = saved;
    return n;
}

// Pushes a marked object, or tags it and records the overflow when the stack is full.
void pushMarked(ObjectHeader* h) {
    if (markStackTop < markStackLimit) {
        *wordAt(markStackTop) = oopOf(h);
        markStackTop += 4;
    } else {
        h->dataPtr |= overflowTagBit;
        markOverflow = 1;
    }
}
// Marks an object and pushes it.
void markAndPush(ObjectHeader* h) {
    h->flags |= isMarkedBit;
    pushMarked(h);
}

// True when the weak and ephemeron lists have room for one more entry.
inline bool listsHaveRoom() { return weakListTop <= ephemeronListLow; }

// True for an address that the overflow walk visits after the object at `from`.
bool walkReachesLater(uint32_t x, uint32_t from) {
    if (x <= from) return false;
    return isOldSpaceHeader(x) || (x >= pastStart && x < pastFill) || (x >= edenStart && x < edenPtr);
}

// Marks a referent: pushed, or (during a rescan, when the walk reaches it later) only tagged.
void markReferent(oop x, uint32_t rescanFrom) {
    ObjectHeader* r = hdr(x);
    if (rescanFrom && walkReachesLater(x, rescanFrom)) {
        r->flags |= isMarkedBit;
        r->dataPtr |= overflowTagBit;
    } else {
        markAndPush(r);
    }
}

// The work of markAndPushReferents; rescanFrom is the rescanned object's address, 0 otherwise.
void traceReferents(ObjectHeader* h, uint32_t rescanFrom) {
    if (isUnmarkedObject(h->cls)) markReferent(h->cls, rescanFrom);
    uint32_t n = pointerSlotCount(h);
    if (n == 0) return;
    uint32_t* body = bodyOf(h);
    if (isWeakObject(h) && listsHaveRoom()) {
        *wordAt(weakListTop) = oopOf(h);
        weakListTop += 4;
        uint32_t named = namedFieldsOfTagged(h->cls);
        if (named < n) n = named;
    } else if (isEphemeronObject(h) && globalEphemeronDeferral && isUnmarkedObject(body[0]) && listsHaveRoom()) {
        *wordAt(ephemeronListLow) = oopOf(h);
        ephemeronListLow -= 4;
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        if (isUnmarkedObject(body[i])) markReferent(body[i], rescanFrom);
}

// A rescanned object loses its tag and is traced.
void rescanObject(ObjectHeader* h) {
    h->dataPtr &= ~overflowTagBit;
    traceReferents(h, oopOf(h));
}

// Walks one new-space area for tagged objects (its end read afresh: nothing is allocated there).
void rescanNewArea(uint32_t start, const uint32_t* fill) {
    for (uint32_t a = start; a < *fill;) {
        ObjectHeader* h = hdr(a);
        if (h->cls != 0 && (h->dataPtr & overflowTagBit)) rescanObject(h);
        a = addressOf(nextObjectInSpace(h));
    }
}

// Moves every listed ephemeron whose key is now marked (or immediate) to the mark stack.
bool releaseReachedEphemerons() {
    bool moved = false;
    for (uint32_t a = ephemeronListLow + 4; a <= ephemeronListHigh && a > ephemeronListLow; a += 4) {
        ObjectHeader* e = hdr(*wordAt(a));
        if (isUnmarkedObject(bodyOf(e)[0])) continue;
        *wordAt(a) = *wordAt(ephemeronListLow + 4);
        ephemeronListLow += 4;
        pushMarked(e);
        moved = true;
    }
    return moved;
}

// Pops and traces until nothing is left, rescanning after overflows and releasing reached ephemerons.
void drainMarkStack() {
    for (;;) {
        while (markStackTop > markStackBase) {
            markStackTop -= 4;
            traceReferents(hdr(*wordAt(markStackTop)), 0);
        }
        if (markOverflow) {
            markOverflow = 0;
            rescanAfterMarkOverflow();
            continue;
        }
        if (!releaseReachedEphemerons()) return;
    }
}

// The mark stack in the larger free part of eden or futureSpace; the lists in the code zone.
void placeMarkingAreas() {
    uint32_t edenFree = edenEnd - edenPtr, futureFree = futureEnd - futureFill;
    markStackBase = edenFree >= futureFree ? edenPtr : futureFill;
    uint32_t end = edenFree >= futureFree ? edenEnd : futureEnd;
    markStackTop = markStackBase;
    markStackLimit = end >= markStackBase + 4 ? end - 4 : markStackBase;
    uint32_t bottom = 0, top = 0;
    getNMethodZoneBounds(&bottom, &top);
    if (top >= bottom + 8) {
        weakListBase = weakListTop = bottom;
        ephemeronListLow = ephemeronListHigh = top - 4;
    } else {
        // No zone: neither list has room, so weak objects and ephemerons are traced in full.
        weakListBase = weakListTop = 4;
        ephemeronListLow = ephemeronListHigh = 0;
    }
}

// Marks and pushes an unmarked object a frame holds.
void markFrameOop(oop x) {
    if (isUnmarkedObject(x)) markAndPush(hdr(x));
}

// Traces a remembered PermSpace object's referents (PermSpace objects stay marked).
int traceRememberedPermObject(oop e, int*) {
    if (isPermSpaceHeader(e)) markAndPushReferents(hdr(e));
    return 1;
}

// Queues the ephemerons whose keys stayed unreached when the queue has room for all, then traces them.
void settleDeadKeyedEphemerons() {
    uint32_t n = (ephemeronListHigh - ephemeronListLow) / 4;
    if (n == 0) return;
    if (ensureFinalizationRoom(n))
        for (uint32_t a = ephemeronListLow + 4; a <= ephemeronListHigh; a += 4) finalizeAndClearWeak(hdr(*wordAt(a)));
    for (uint32_t a = ephemeronListLow + 4; a <= ephemeronListHigh; a += 4) pushMarked(hdr(*wordAt(a)));
    ephemeronListLow = ephemeronListHigh;
}

}  // namespace

void markAndPushReferents(ObjectHeader* h) { traceReferents(h, 0); }

void rescanAfterMarkOverflow() {
    while (markStackTop > markStackBase) {
        markStackTop -= 4;
        hdr(*wordAt(markStackTop))->dataPtr |= overflowTagBit;
    }
    rescanNewArea(pastStart, &pastFill);
    rescanNewArea(edenStart, &edenPtr);
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        SpaceRecord* r = liveRecord(s);
        for (uint32_t a = r->otLow + headerBytes; a <= r->otEnd; a += headerBytes) {
            ObjectHeader* h = hdr(a);
            if (h->cls != 0 && (h->dataPtr & overflowTagBit)) rescanObject(h);
        }
    }
}

void markFromRoots(int includePerm) {
    writeBackSegmentCache();
    markOverflow = 0;
    globalEphemeronDeferral = 1;
    placeMarkingAreas();
    // The registry is traced even when it lies in PermSpace, whose objects stay marked.
    markAndPush(hdr(sysOopRegistry));
    if (stackCount) enumerateStackOops(markFrameOop);
    if (!includePerm) {
        if (rtObject) hdr(rtObject)->flags |= isMarkedBit;
        for (uint32_t k = 0, n = rtCount(); k < n; k++) traceRememberedPermObject(rtEntry(k), nullptr);
    }
    if (oldRtList) {
        hdr(oldRtList)->dataPtr &= ~overflowTagBit;
        markObjectListChunks(oldRtList);
        if (!includePerm) enumerateObjectList(&oldRtList, traceRememberedPermObject, noAction);
    }
    drainMarkStack();
    settleDeadKeyedEphemerons();
    globalEphemeronDeferral = 0;
    drainMarkStack();
}

void nilDeadWeakReferents() {
    oop tombstone = sysOop(weakTombstoneOopX);
    for (uint32_t a = weakListTop; a > weakListBase;) {
        a -= 4;
        ObjectHeader* h = hdr(*wordAt(a));
        uint32_t n = pointerSlotCount(h), named = namedFieldsOfClass(h->cls);
        bool replaced = false;
        for (uint32_t i = named; i < n; i++)
            if (isUnmarkedObject(objBody(h)[i])) {
                storeOop(h, i, tombstone);
                replaced = true;
            }
        if (replaced) finalizationEnqueue(h);
    }
    weakListTop = weakListBase;
}

int globalGarbageCollect(int includePerm) {
    blowAwayIncGC();  // marking abandoned, a sweep finished: the collection starts from rest
    storeOldRtInRegistry();
    bool holding = currentStack && holdSlotA >= 0;
    if (holding) sysOopAtPut(currentContext(), static_cast<uint32_t>(holdSlotA));
    int flushed = stackCount == 0 || flushAllStackPages();
    if (flushed) {
        if (nmZoneSize) resetNMethodZone();
        scavenge();
        gcPhaseHook(2);
        if (includePerm) {
            setAllPermMarks(0);
            includePermInOldSpace();
        }
        markFromRoots(includePerm);
        nilDeadWeakReferents();
        gcPhaseHook(1);
        pruneRt();
        pruneOldRt();
        freeUnmarkedLargeBodies();
        freeUnmarkedFixedBodies();
        compactOldSpace(includePerm);
        forwardAndCompactLargeSpace();
        forwardFixedOwners();
        fixOldRtAfterCompaction();
        forwardRtEntries();
        sweepNewSpaceAfterGlobalGC();
        if (includePerm) {
            excludePermFromOldSpace();
            setAllPermMarks(1);
        }
        signalFinalization();
        gcPhaseHook(0);
        shrinkRt();
        shrinkOldRt();
        shrinkSysOopRegistry();
        shrinkFinalizationQueue();
    }
    if (holding) {
        oop context = sysOop(static_cast<uint32_t>(holdSlotA));
        resumeContext(context);
        sysOopAtPut(nilOop(), static_cast<uint32_t>(holdSlotA));
    }
    if (flushed) stressAfterCollection("a global collection");
    return flushed;
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

namespace {

// 138 and 406: the receiver is the answer; translated code continues in the resumed context.
uint32_t collectForPrimitive(oop receiver, int includePerm) {
    (includePerm ? permCollectionCount : globalCollectionCount)++;
    primReturnValue(receiver);
    if (!globalGarbageCollect(includePerm)) return answerPrimResult(primFail(0), 0);
    serviceInterrupts();
    resumeTranslatedResult();
}

}  // namespace

extern "C" {
static uint32_t globalCollectEntry(oop receiver) { return collectForPrimitive(receiver, 0); }
static uint32_t globalCollectWithPermEntry(oop receiver) { return collectForPrimitive(receiver, 1); }
// 322: whether pastSpace is empty after tenuring everything.
static uint32_t tenureAllAndTestEmptyEntry(oop) {
    oop answer = tenureAllAndTestEmpty() ? trueOop() : falseOop();
    if (stackZoneLinks.interruptPending && stackZoneLinks.interruptPending()) return primReturnAndPoll(answer);
    return answer;
}
// 325: compacts OldSpace bodies; headers stay, so the receiver is still the answer.
static uint32_t reclaimOldSpaceEntry(oop receiver) {
    reclaimOldSpace();
    return receiver;
}
}

void registerGlobalGCPrimitives() {
    installOldSpaceCompaction();
    registerPrimitive(138, reinterpret_cast<const void*>(globalCollectEntry), 0);
    registerPrimitive(322, reinterpret_cast<const void*>(tenureAllAndTestEmptyEntry), 0);
    registerPrimitive(325, reinterpret_cast<const void*>(reclaimOldSpaceEntry), 0);
    registerPrimitive(406, reinterpret_cast<const void*>(globalCollectWithPermEntry), 0);
}
