// Incremental mark-sweep: marking from the registry, OldRt and the frames through segmented gray
// stacks, the weak and ephemeron rules, the nil pass, sweeping, abandoning, and primitives 324 and 327.
#include "mman/mmIncGC.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmFinalize.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"

uint32_t incGCState = incGCResting;
oop weakStack = 0, ephemeronStack = 0;
int ephemeronDeferral = 0;
int oldRtScanned = 1;
uint32_t oldRtWalkPosition = 0;
IncGCStats incGCStats = {};

namespace {

// Byte budgets at or above this, without interruption, leave only the object budget.
constexpr uint32_t unboundedBytes = 0x1FFFFFFF;

// Bytes an object's body counts for the statistics (the size word of an extended body included).
uint32_t countedBytes(const ObjectHeader* h) {
    return objDataSize(h) + (sizeField(h) == sizeCodeExtended ? 4 : 0);
}
// Pointer slots of a body the marker scans (LargeSpace and FixedSpace bodies hold none).
uint32_t scannedSlotCount(const ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (!hasPtrs(h) || h->dataPtr == 0 || field == sizeCodeLarge || isFixedSizeCode(field)) return 0;
    return bodyWordsFor(objDataSize(h));
}
// An OldSpace object this cycle has not marked yet.
inline bool isUnmarkedOld(oop x) {
    return isObjectRef(x) && x != 0 && isOldSpaceHeader(x) && !(hdr(x)->flags & isMarkedBit);
}
// A key that keeps an ephemeron deferred: an object not marked (new-space objects never are).
inline bool isUnmarkedKey(oop x) {
    if (!isObjectRef(x) || x == 0) return false;
    if (isNewSpaceHeader(x)) return true;
    return !(hdr(x)->flags & isMarkedBit);
}
// A reference to an OldSpace object, marked or not.
inline bool refersOld(oop x) { return isObjectRef(x) && x != 0 && isOldSpaceHeader(x); }

// Services waiting engine interrupts and answers whether a process switch is pending.
int switchPending() {
    if (engineInterruptsPending()) serviceEngineInterrupts();
    return interruptPending(processSwitchInterrupt);
}

// Pops the newest entry of a stack list; 0 when it is empty.
oop popObjectList(oop* list) {
    for (;;) {
        uint32_t* w = objectListWords(*list);
        if (w[objectListCountX]) {
            w[objectListCountX]--;
            return w[objectListFirstEntryX + w[objectListCountX]];
        }
        oop prev = objectListPrev(*list);
        if (prev == *list || objectListCount(prev) == 0) return 0;
        *list = prev;
    }
}
// True when a stack list holds no entry.
bool objectListEmpty(oop list) {
    return objectListCount(list) == 0 && (objectListPrev(list) == list || objectListCount(objectListPrev(list)) == 0);
}

// Appends to a marker stack; a refusal sets the overflow flag.
void pushOn(oop* list, oop x) {
    if (!*list || !appendToObjectList(list, x)) grayOverflow = 1;
}
// Notes a weak object met while marking.
void noteWeak(ObjectHeader* h) {
    pushOn(&weakStack, oopOf(h));
    incGCStats.weakMet++;
    incGCStats.weakMetBytes += countedBytes(h);
}

// Grays the unmarked OldSpace class; then, by the weak and ephemeron rules, the slots' unmarked
// OldSpace objects. Answers whether the class or a scanned slot refers to OldSpace.
bool scanReferents(ObjectHeader* h) {
    bool old = false;
    if (refersOld(h->cls)) {
        old = true;
        if (isUnmarkedOld(h->cls)) incMarkObject(hdr(h->cls));
    }
    uint32_t n = scannedSlotCount(h);
    if (n == 0) return old;
    uint32_t* body = objBody(h);
    if (isWeakObject(h)) {
        noteWeak(h);
        uint32_t named = namedFieldsOfClass(h->cls);
        if (named < n) n = named;
        for (uint32_t i = named; i < scannedSlotCount(h); i++) old |= refersOld(body[i]);
    } else if (isEphemeronObject(h) && ephemeronDeferral && isUnmarkedKey(body[0])) {
        pushOn(&ephemeronStack, oopOf(h));
        for (uint32_t i = 0; i < n; i++) old |= refersOld(body[i]);
        return old;
    }
    for (uint32_t i = 0; i < n; i++) {
        oop x = body[i];
        if (!refersOld(x)) continue;
        old = true;
        if (!(hdr(x)->flags & isMarkedBit)) incMarkObject(hdr(x));
    }
    return old;
}

// Predicates of the ephemeron release: keep those whose key is still unmarked; keep none.
int releaseKeyReached(oop e, int*) {
    return isUnmarkedKey(objBody(hdr(e))[0]) ? 1 : 0;
}
int releaseAll(oop, int*) { return 0; }
// Queues a dead-keyed ephemeron for finalization as an ordinary object; keeps it listed.
int queueDeadKeyed(oop e, int*) {
    finalizeAndClearWeak(hdr(e));
    return 1;
}
// Moves a released ephemeron (already marked) to the gray stack.
void moveToGray(oop e) { pushOn(&grayStack, e); }
// Ephemerons whose keys got marked (or, once deferral is over, all of them, the dead-keyed ones
// queued for finalization first when the queue has room) move to the gray stack; whether any moved.
bool releaseEphemerons() {
    if (!ephemeronStack || objectListEmpty(ephemeronStack)) return false;
    uint32_t before = objectListSize(&grayStack);
    if (ephemeronDeferral) {
        enumerateObjectList(&ephemeronStack, releaseKeyReached, moveToGray);
    } else {
        uint32_t n = objectListSize(&ephemeronStack);
        if (ensureFinalizationRoom(n)) {
            enumerateObjectList(&ephemeronStack, queueDeadKeyed, noAction);
        }
        enumerateObjectList(&ephemeronStack, releaseAll, moveToGray);
    }
    return objectListSize(&grayStack) != before;
}

// Result of a marking run.
struct MarkResult {
    bool finished, overflow;
    uint32_t scanned;
};

// Scans gray objects within the budgets; finished when the gray stack and the releasable
// ephemerons are exhausted.
MarkResult markFromGrayStacks(int interruptible, uint32_t objects, uint32_t bytes) {
    MarkResult r = {false, false, 0};
    if (grayOverflow) {
        r.overflow = true;
        return r;
    }
    uint32_t scannedBytes = 0;
    for (;;) {
        if (grayOverflow) {
            r.overflow = true;
            break;
        }
        // The poll reads every interrupt count: once per 32 objects keeps it off the scan's cost.
        if (interruptible && (r.scanned & 31) == 0 && switchPending()) break;
        if (r.scanned >= objects || (bytes != noLimit && scannedBytes >= bytes)) break;
        oop x = popObjectList(&grayStack);
        if (!x) {
            if (releaseEphemerons()) continue;
            r.finished = !grayOverflow;
            r.overflow = grayOverflow != 0;
            break;
        }
        ObjectHeader* h = hdr(x);
        r.scanned++;
        scannedBytes += countedBytes(h);
        scanReferents(h);
    }
    incGCStats.objectsScanned += r.scanned;
    incGCStats.bytesScanned += scannedBytes;
    return r;
}

// Predicate of the OldRt walk: a member that no longer refers to OldSpace leaves the list.
int keepOldReferrer(oop e, int* stop) {
    int keep = incScanObject(hdr(e));
    if (grayOverflow) *stop = 1;
    return keep;
}
void leaveOldRt(oop e) { hdr(e)->flags &= ~isInOldRtBit; }

// Grays an unmarked OldSpace object a frame holds.
void grayFrameOop(oop x) {
    if (isUnmarkedOld(x)) incMarkObject(hdr(x));
}

// The marker stacks of the last cycle, emptied and kept for the next one (gray, weak, ephemeron):
// a cycle starts when OldSpace runs short, when its free lists seldom hold a block the size of a
// chunk, so new chunks would come out of a segment's gap each time. Kept chunks are marked before
// the sweep; a global collection or a snapshot forgets them (they are then garbage like any other).
oop spareMarkerStacks[3] = {0, 0, 0};

// A kept stack, else a new one (0 without room).
oop takeMarkerStack(int i) {
    oop list = spareMarkerStacks[i];
    spareMarkerStacks[i] = 0;
    return list ? list : newObjectList();
}

// Empties a stack that marking is done with and keeps it, every chunk marked so that the sweep
// leaves it.
void keepMarkerStack(oop* list, int i) {
    oop first = *list;
    *list = 0;
    if (!first) return;
    oop c = first;
    do {
        objectListWords(c)[objectListCountX] = 0;
        c = objectListNext(c);
    } while (c != first);
    markObjectListChunks(first);
    if (spareMarkerStacks[i]) releaseObjectList(&spareMarkerStacks[i]);
    spareMarkerStacks[i] = first;
}

// Releases the three marker stacks (what they still hold is forgotten).
void releaseMarkerStacks() {
    if (grayStack) releaseObjectList(&grayStack);
    if (weakStack) releaseObjectList(&weakStack);
    if (ephemeronStack) releaseObjectList(&ephemeronStack);
    grayStack = weakStack = ephemeronStack = 0;
}

// Enters marking: the stacks, the OldRt walk and the registry grayed; 0 when a stack could not be made.
int startIncMark() {
    grayOverflow = 0;
    resetIncGCStatistics();
    grayStack = takeMarkerStack(0);
    weakStack = grayStack ? takeMarkerStack(1) : 0;
    ephemeronStack = weakStack ? takeMarkerStack(2) : 0;
    if (!ephemeronStack) {
        releaseMarkerStacks();
        return 0;
    }
    ephemeronDeferral = 1;
    startOldRtMarking();
    oldRtScanned = 0;
    ObjectHeader* registry = hdr(sysOopRegistry);
    if (isPermSpaceHeader(sysOopRegistry)) pushOn(&grayStack, sysOopRegistry);
    else if (!(registry->flags & isMarkedBit)) incMarkObject(registry);
    return 1;
}

// One marking step: the OldRt walk, the gray stacks, then the final tenuring, the frames and the
// set-aside ephemerons; on finishing the sweep is started.
MarkResult incMarkStep(int interruptible, uint32_t objects, uint32_t bytes) {
    MarkResult r = {false, false, 0};
    uint32_t used = 0;
    if (!oldRtScanned) {
        int done = 1, stop = 0;
        uint32_t count = 0;
        if (oldRtList) {
            uint32_t walkBytes = !interruptible && bytes >= unboundedBytes ? noLimit : bytes;
            oldRtWalkPosition = enumerateObjectListBounded(&oldRtList, keepOldReferrer, leaveOldRt, oldRtWalkPosition,
                                                           interruptible, objects, walkBytes, &done, &stop, &count);
            storeOldRtInRegistry();
        }
        used = count;
        if (grayOverflow) {
            r.overflow = true;
            return r;
        }
        if (!done) return r;
        oldRtScanned = 1;
        oop queue = sysOop(finalizationQueueOopX);
        if (isObjectRef(queue) && queue != 0 && isPermSpaceHeader(queue)) noteWeak(hdr(queue));
    }
    uint32_t left = objects > used ? objects - used : 0;
    MarkResult m = markFromGrayStacks(interruptible, left, bytes);
    if (m.overflow || !m.finished) return m;
    left = left > m.scanned ? left - m.scanned : 0;
    // A refused scavenge leaves eden as it was; either way new-space objects would stay unmarked.
    if (!tenureAllAndTestEmpty() || edenPtr != edenStart) {
        r.overflow = true;
        return r;
    }
    if (stackCount) enumerateStackOops(grayFrameOop);
    m = markFromGrayStacks(interruptible, left, bytes);
    if (m.overflow || !m.finished) return m;
    ephemeronDeferral = 0;
    m = markFromGrayStacks(0, noLimit, noLimit);
    if (m.overflow) return m;
    keepMarkerStack(&grayStack, 0);
    keepMarkerStack(&ephemeronStack, 2);
    if (nmZoneSize && flagNMethodsOfDeadMethods()) freeUnusedNMethods(1);
    pruneRt();
    startSweep();
    r.finished = true;
    return r;
}

// Replaces dead weak referents by the tombstone and queues their weak objects once; always finishes.
int incNilWeakSlots() {
    oop tombstone = sysOop(weakTombstoneOopX);
    bool queuedAny = false;
    while (weakStack) {
        oop x = popObjectList(&weakStack);
        if (!x) break;
        ObjectHeader* h = hdr(x);
        if (!isWeakObject(h)) continue;
        uint32_t n = scannedSlotCount(h), named = namedFieldsOfClass(h->cls);
        bool replaced = false;
        for (uint32_t i = named; i < n; i++) {
            oop v = objBody(h)[i];
            if (isObjectRef(v) && v != 0 && !isNewSpaceHeader(v) && !(hdr(v)->flags & isMarkedBit)) {
                storeOop(h, i, tombstone);
                replaced = true;
            }
        }
        if (replaced) {
            finalizationEnqueue(h);
            queuedAny = true;
        }
        incGCStats.weakProcessed++;
        incGCStats.weakSlotBytes += n > named ? 4 * (n - named) : 0;
    }
    keepMarkerStack(&weakStack, 1);
    if (queuedAny) signalFinalization();
    return 1;
}

// Enters a state letter; the store check grays only while it is 'm'.
void enterState(uint32_t letter) {
    incGCState = letter;
    memIncMarking = letter == incGCMarking;
}

// Enters aborting: the stacks go, the unmark pass starts.
void beginAbort() {
    releaseMarkerStacks();
    startUnmark();
    oldRtScanned = 1;
    enterState(incGCAborting);
}

}  // namespace

void resetIncGCStatistics() {
    uint32_t cycles = incGCStats.cyclesCompleted;
    incGCStats = {};
    incGCStats.cyclesCompleted = cycles;
    incMarkedBytesObjects = 0;
    incMarkedBytesTotal = 0;
}
uint32_t incGCObjectsMarked() { return incGCStats.objectsScanned + incMarkedBytesObjects; }
uint32_t incGCBytesMarked() { return incGCStats.bytesScanned + incMarkedBytesTotal; }

void startOldRtMarking() {
    oldRtWalkPosition = 0;
    storeOldRtInRegistry();
    if (oldRtList) markObjectListChunks(oldRtList);
}

int incScanObject(ObjectHeader* h) {
    bool old = scanReferents(h);
    uint32_t body = h->dataPtr;
    if (body && !(permSpacePresent && body >= permSpace.dataStart && body < permSpace.dataFill)) old = true;
    return old ? 1 : 0;
}

void pushWeakForMarker(ObjectHeader* h) {
    if (incGCState == incGCMarking) noteWeak(h);
}

int incMarkSweep(int interruptible, uint32_t objects, uint32_t bytes) {
    switch (incGCState) {
    case incGCAborting:
        undoIncMark(interruptible, objects, bytes);
        return 0;
    case incGCResting:
        enterState(incGCMarking);
        if (!startIncMark()) {
            startUnmark();
            oldRtScanned = 1;
            enterState(incGCAborting);
            return 0;
        }
        [[fallthrough]];
    case incGCMarking: {
        MarkResult m = incMarkStep(interruptible, objects, bytes);
        if (m.overflow) {
            undoIncMark(0, 0, 0);
            return 0;
        }
        if (!m.finished) return 0;
        enterState(incGCNilling);
    }
        [[fallthrough]];
    case incGCNilling:
        incNilWeakSlots();
        enterState(incGCSweeping);
        return 0;
    case incGCSweeping:
        if (!sweepStep(interruptible, objects, bytes)) return 0;
        incGCStats.cyclesCompleted++;
        shrinkRt();
        shrinkOldRt();
        shrinkSysOopRegistry();
        shrinkFinalizationQueue();
        enterState(incGCResting);
        return 1;
    default:
        reportError("incMarkSweep: incremental GC in unknown state", incGCFatalFlags, __FILE__, __LINE__);
        return 0;
    }
}

int undoIncMark(int interruptible, uint32_t objects, uint32_t bytes) {
    (void)bytes;
    if (incGCState != incGCAborting) {
        if (incGCState != incGCMarking)
            reportError("undoIncMark: incremental GC in wrong state", incGCFatalFlags, __FILE__, __LINE__);
        beginAbort();
    }
    if (!unmarkStep(interruptible, objects)) return 0;
    enterState(incGCResting);
    return 1;
}

void blowAwayIncGC() {
    switch (incGCState) {
    case incGCAborting:
    case incGCMarking:
        if (!undoIncMark(0, noLimit, noLimit))
            reportError("blowAwayIncGC: undoIncMark failed", incGCFatalFlags, __FILE__, __LINE__);
        break;
    case incGCNilling:
    case incGCSweeping:
        for (;;) {
            uint32_t before = incGCState;
            if (incMarkSweep(0, noLimit, noLimit)) break;
            if (incGCState == before)
                reportError("blowAwayIncGC: incMarkSweep failed", incGCFatalFlags, __FILE__, __LINE__);
        }
        break;
    case incGCResting:
        break;
    default:
        reportError("blowAwayIncGC: incremental GC in unknown state", incGCFatalFlags, __FILE__, __LINE__);
    }
    for (oop& spare : spareMarkerStacks) spare = 0;
    resetIncGCStatistics();
    resetOldAllocStats();
    resetSweepStats();
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

int decodeIncStepOperands(oop interruptible, oop objects, oop bytes, int* flag, uint32_t* maxObjects,
                          uint32_t* maxBytes) {
    if (interruptible != trueOop() && interruptible != falseOop()) return 0;
    oop budgets[2] = {objects, bytes};
    uint32_t* out[2] = {maxObjects, maxBytes};
    for (int i = 0; i < 2; i++) {
        if (budgets[i] == nilOop()) *out[i] = noLimit;
        else if (isSmallInteger(budgets[i]) && smallIntegerValue(budgets[i]) >= 0)
            *out[i] = static_cast<uint32_t>(smallIntegerValue(budgets[i]));
        else return 0;
    }
    *flag = interruptible == trueOop();
    return 1;
}

PrimResult primAbandonIncMark(oop receiver) {
    if (incGCState != incGCMarking) return primFail(0);
    undoIncMark(0, 0, 0);
    return primAnswer(receiver);
}

extern "C" {
// 324: false is delivered first, so a process switch inside the step leaves the call answered.
static uint32_t incMarkSweepEntry(oop receiver, oop interruptible, oop objects, oop bytes) {
    int flag = 0;
    uint32_t maxObjects = 0, maxBytes = 0;
    if (!decodeIncStepOperands(interruptible, objects, bytes, &flag, &maxObjects, &maxBytes))
        return answerPrimResult(primFail(3), 3);
    (void)receiver;
    primReturnValue(falseOop());
    oop answer = incMarkSweep(flag, maxObjects, maxBytes) ? trueOop() : falseOop();
    if (stackZoneLinks.interruptPending && stackZoneLinks.interruptPending()) return primReturnAndPoll(answer);
    return answer;
}
// 327: abandons marking.
static uint32_t abandonIncMarkEntry(oop receiver) { return answerPrimResult(primAbandonIncMark(receiver), 0); }
}

void connectIncGC() {
    scavengeLinks.handWeakToMarker = pushWeakForMarker;
    if (!objectListInterruptCheck) objectListInterruptCheck = switchPending;
}

void registerIncGCPrimitives() {
    connectIncGC();
    registerPrimitive(324, reinterpret_cast<const void*>(incMarkSweepEntry), 3);
    registerPrimitive(327, reinterpret_cast<const void*>(abandonIncMarkEntry), 0);
}
