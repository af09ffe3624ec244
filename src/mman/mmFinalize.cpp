// Finalization queue: creation, appending with growth or overflow, compaction, shrinking and signalling.
#include "mman/mmFinalize.h"

#include "ext/exPrimUtil.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "tran/tPrimTable.h"
#include "mman/mmStoreCheck.h"
#include "ext/exError.h"
#include <cstdlib>

uint32_t finalizationBase = 0, finalizationRead = 0, finalizationWrite = 0, finalizationEnd = 0;
int finalizationOverflowed = 0;
int32_t finalizationSemaphoreIndex = -1;
void (*memSignalSemaphoreHook)(oop semaphore) = nullptr;

uint32_t namedFieldsOfClass(oop cls) {
    if (!isObjectRef(cls) || cls == 0) return 0;
    ObjectHeader* h = hdr(cls);
    if (!hasPtrs(h) || !h->dataPtr || objDataSize(h) < 4 * (classFormatSlot + 1)) return 0;
    oop format = objBody(h)[classFormatSlot];
    return isSmallInteger(format) ? (static_cast<uint32_t>(smallIntegerValue(format)) & formatNamedMask) : 0;
}

// The queue object, or 0 when the registry holds none.
static ObjectHeader* queue() {
    oop q = sysOop(finalizationQueueOopX);
    return q == nilOop() || !isObjectRef(q) || q == 0 ? nullptr : hdr(q);
}

// A saved queue must be a pointer object outside new space; anything else is replaced.
static bool usableQueue(ObjectHeader* q) { return q && hasPtrs(q) && !isNewSpaceHeader(oopOf(q)); }

// First indexed slot and body end of the queue.
static void queueBounds(ObjectHeader* q, uint32_t* base, uint32_t* end) {
    uint32_t bytes = q->dataPtr ? objDataSize(q) : 0;
    uint32_t named = namedFieldsOfClass(classOf(oopOf(q)));
    if (4 * named > bytes) named = bytes / 4;
    *base = q->dataPtr + 4 * named;
    *end = q->dataPtr + 4 * bodyWordsFor(bytes);
}

// Creates the queue when slot 36 is nil; read at the base, write at the first nil slot.
void initFinalizationQueue() {
    ObjectHeader* q = queue();
    if (!usableQueue(q)) {
        q = allocOld(sysOop(weakArrayClassOopX), finalizationQueueBytes, finalizationQueueFlags, nilOop(), 1);
        if (!q) {
            reportError("Unable to create finalization queue.", finalizationQueueFatalFlags, __FILE__, __LINE__);
            std::_Exit(static_cast<int>(finalizationQueueFatalFlags));
        }
        sysOopBody[finalizationQueueOopX] = oopOf(q);
    }
    queueBounds(q, &finalizationBase, &finalizationEnd);
    finalizationRead = finalizationBase;
    finalizationWrite = finalizationBase;
    while (finalizationWrite < finalizationEnd && *wordAt(finalizationWrite) != nilOop()) finalizationWrite += 4;
    finalizationOverflowed = 0;
}

// Keeps read and write at their slot offsets from the base.
void rebaseFinalizationQueue() {
    ObjectHeader* q = queue();
    if (!q) return;
    uint32_t readOffset = finalizationRead - finalizationBase, writeOffset = finalizationWrite - finalizationBase;
    queueBounds(q, &finalizationBase, &finalizationEnd);
    finalizationRead = finalizationBase + readOffset;
    finalizationWrite = finalizationBase + writeOffset;
}

void rebaseFinalizationQueueAfterCompaction(int forward) {
    ObjectHeader* q = queue();
    if (!q) return;
    oop c = q->cls;
    if (forward && isObjectRef(c) && c != 0 && isOldSpaceHeader(c) && (hdr(c)->flags & isMarkedBit)) q->cls = hdr(c)->dataPtr & ~3u;
    rebaseFinalizationQueue();
}

// Pending entries to the base; the slots they leave hold nil.
void compactFinalizationQueue() {
    if (finalizationRead == finalizationBase) return;
    uint32_t to = finalizationBase;
    for (uint32_t from = finalizationRead; from < finalizationWrite; from += 4, to += 4) *wordAt(to) = *wordAt(from);
    for (uint32_t a = to; a < finalizationWrite; a += 4) *wordAt(a) = nilOop();
    finalizationRead = finalizationBase;
    finalizationWrite = to;
}

// True when a finalization Semaphore is registered and its slot holds one.
static bool haveFinalizationSemaphore() {
    return finalizationSemaphoreIndex >= 0 && sysOop(static_cast<uint32_t>(finalizationSemaphoreIndex)) != nilOop();
}

// Compacts when entries were handed out; otherwise grows, but only with a Semaphore to tell.
static void growFinalizationQueueFor(uint32_t n) {
    ObjectHeader* q = queue();
    if (!q) return;
    if (finalizationRead > finalizationBase) {
        compactFinalizationQueue();
        return;
    }
    if (!haveFinalizationSemaphore()) return;
    uint32_t half = (finalizationPending() + 1) / 2;
    if (growObject(q, n > half ? n : half, n)) rebaseFinalizationQueue();
}

// Full and not growable: every pending slot is cleared, so a saved image never sees them pending.
void finalizationEnqueue(ObjectHeader* h) {
    ObjectHeader* q = queue();
    if (!q || finalizationOverflowed) return;
    if (finalizationWrite >= finalizationEnd) {
        growFinalizationQueueFor(1);
        if (finalizationWrite >= finalizationEnd) {
            finalizationOverflowed = 1;
            for (uint32_t a = finalizationBase; a < finalizationEnd; a += 4) *wordAt(a) = nilOop();
            finalizationRead = finalizationWrite = finalizationBase;
            return;
        }
    }
    checkStoreAt(q, oopOf(h), __FILE__, __LINE__);
    *wordAt(finalizationWrite) = oopOf(h);
    finalizationWrite += 4;
}

void finalizeAndClearWeak(ObjectHeader* h) {
    finalizationEnqueue(h);
    h->flags &= ~(isGCSpecialBit | ephemeronNotWeakBit);
}

bool ensureFinalizationRoom(uint32_t n) {
    if (!queue()) return false;
    if ((finalizationEnd - finalizationWrite) / 4 < n) growFinalizationQueueFor(n);
    return (finalizationEnd - finalizationWrite) / 4 >= n;
}

// Large queues with more than a quarter free keep 250 free slots.
void shrinkFinalizationQueue() {
    ObjectHeader* q = queue();
    if (!q) return;
    compactFinalizationQueue();
    uint32_t bytes = objDataSize(q);
    uint32_t slots = (finalizationEnd - finalizationBase) / 4;
    uint32_t spare = (finalizationEnd - finalizationWrite) / 4;
    if (bytes > 1024 && spare * 4 > slots && spare > 250 && shrinkOldObject(q, spare - 250, 0)) rebaseFinalizationQueue();
}

void signalFinalization() {
    if (finalizationRead == finalizationWrite && !finalizationOverflowed) return;
    if (haveFinalizationSemaphore() && memSignalSemaphoreHook)
        memSignalSemaphoreHook(sysOop(static_cast<uint32_t>(finalizationSemaphoreIndex)));
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

// Registers (or with nil clears) the Semaphore, signalling it at once when something waits.
PrimResult primSetFinalizationSemaphore(oop receiver, oop semaphore) {
    bool isSemaphore = isObjectRef(semaphore) && semaphore != nilOop() && classOf(semaphore) == sysOop(semaphoreClassOopX);
    if (semaphore != nilOop() && !isSemaphore) return primFail(3);
    if (finalizationSemaphoreIndex < 0) {
        int32_t index = allocSysOopSlot();
        if (index < 0) return primFail(1);
        finalizationSemaphoreIndex = index;
    }
    sysOopAtPut(semaphore, static_cast<uint32_t>(finalizationSemaphoreIndex));
    if (isSemaphore) signalFinalization();
    return primAnswer(receiver);
}

// Hands out the next pending object, skipping the queue itself and the tombstone.
PrimResult primNextFinalizedObject(oop) {
    if (finalizationOverflowed) {
        finalizationOverflowed = 0;
        return primFail(0);
    }
    oop nil = nilOop();
    ObjectHeader* q = queue();
    if (finalizationSemaphoreIndex < 0 || !q) return primAnswer(nil);
    oop self = oopOf(q), tombstone = sysOop(weakTombstoneOopX);
    while (finalizationRead < finalizationWrite) {
        oop x = *wordAt(finalizationRead);
        *wordAt(finalizationRead) = nil;
        finalizationRead += 4;
        if (x != self && x != tombstone) return primAnswer(x);
    }
    finalizationRead = finalizationWrite = finalizationBase;
    return primAnswer(nil);
}

// The GC-special bits of a pointer object; 0 for immediates.
static uint32_t specialBits(oop x) {
    if (!isObjectRef(x) || !hasPtrs(hdr(x))) return 0;
    return hdr(x)->flags & (isGCSpecialBit | ephemeronNotWeakBit);
}

PrimResult primIsWeak(oop receiver) { return primAnswer(specialBits(receiver) == isGCSpecialBit ? trueOop() : falseOop()); }

PrimResult primIsEphemeron(oop receiver) {
    return primAnswer(specialBits(receiver) == (isGCSpecialBit | ephemeronNotWeakBit) ? trueOop() : falseOop());
}

// The format of the class of a pointer object, or 0 when the receiver is no such object.
static bool pointerReceiverFormat(oop receiver, uint32_t* format) {
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver))) return false;
    oop cls = classOf(receiver);
    if (!isObjectRef(cls) || cls == 0 || !hasPtrs(hdr(cls)) || !hdr(cls)->dataPtr || objDataSize(hdr(cls)) < 12) return false;
    oop f = objBody(hdr(cls))[classFormatSlot];
    if (!isSmallInteger(f)) return false;
    *format = static_cast<uint32_t>(smallIntegerValue(f));
    return true;
}

// Only instances of indexable weak classes may change their weakness.
PrimResult primSetWeak(oop receiver, oop flag) {
    uint32_t format;
    if (!pointerReceiverFormat(receiver, &format) || !(format & formatIndexable) || !(format & formatWeak)) return primFail(4);
    if (flag != trueOop() && flag != falseOop()) return primFail(3);
    ObjectHeader* h = hdr(receiver);
    bool wasWeak = (h->flags & (isGCSpecialBit | ephemeronNotWeakBit)) == isGCSpecialBit;
    h->flags &= ~(isGCSpecialBit | ephemeronNotWeakBit);
    if (flag == trueOop()) h->flags |= isGCSpecialBit;
    return primAnswer(wasWeak ? trueOop() : falseOop());
}

// Only instances of non-indexable ephemeron classes with a key field may change.
PrimResult primSetEphemeron(oop receiver, oop flag) {
    uint32_t format;
    if (!pointerReceiverFormat(receiver, &format) || (format & formatIndexable) || (format & formatNamedMask) == 0 ||
        !(format & formatEphemeron))
        return primFail(4);
    if (flag != trueOop() && flag != falseOop()) return primFail(3);
    ObjectHeader* h = hdr(receiver);
    constexpr uint32_t bits = isGCSpecialBit | ephemeronNotWeakBit;
    bool was = (h->flags & bits) == bits;
    h->flags &= ~bits;
    if (flag == trueOop()) h->flags |= bits;
    return primAnswer(was ? trueOop() : falseOop());
}

namespace {

// The glue-called forms: a primitive answering a PrimResult cannot be called by the glue itself
// (a returned structure changes the calling convention), so each has a plain entry.
uint32_t setFinalizationSemaphoreEntry(oop r, oop s) { return answerPrimResult(primSetFinalizationSemaphore(r, s), 1); }
uint32_t nextFinalizedObjectEntry(oop r) { return answerPrimResult(primNextFinalizedObject(r), 0); }
uint32_t isWeakEntry(oop r) { return answerPrimResult(primIsWeak(r), 0); }
uint32_t isEphemeronEntry(oop r) { return answerPrimResult(primIsEphemeron(r), 0); }
uint32_t setWeakEntry(oop r, oop f) { return answerPrimResult(primSetWeak(r, f), 1); }
uint32_t setEphemeronEntry(oop r, oop f) { return answerPrimResult(primSetEphemeron(r, f), 1); }

}  // namespace

void registerFinalizationPrimitives() {
    registerPrimitive(300, reinterpret_cast<const void*>(setFinalizationSemaphoreEntry), 1);
    registerPrimitive(301, reinterpret_cast<const void*>(nextFinalizedObjectEntry), 0);
    registerPrimitive(465, reinterpret_cast<const void*>(isWeakEntry), 0);
    registerPrimitive(466, reinterpret_cast<const void*>(isEphemeronEntry), 0);
    registerPrimitive(467, reinterpret_cast<const void*>(setWeakEntry), 1);
    registerPrimitive(468, reinterpret_cast<const void*>(setEphemeronEntry), 1);
}
