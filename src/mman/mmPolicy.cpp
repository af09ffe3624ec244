// Memory resources and policy: free OldSpace, the low-space warning, the memory-policy words, the statistics record.
#include "mman/mmPolicy.h"

#include <cmath>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmFinalize.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmImageHeader.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"
#include "stack/stInterrupt.h"
#include "tran/tPrimTable.h"

// Gives the running image primitives that report on the memory manager and tune it. The prim
// functions check their oops, do the work and return a PrimResult; the Entry functions pass that
// to answerPrimResult, and registerResourcePrimitives puts five of them in the primitive table.
// The low-space warning is shared state: primSetLowSpaceSemaphore keeps the semaphore in a system
// oop slot and arms lowSpaceThreshold, and signalLowSpace, installed as an interrupt service
// routine, disarms it and signals. Policy factors are kept in the image header as whole
// ten-thousandths. An index of -1 means no slot is registered yet.
int32_t lowSpaceSemaphoreIndex = -1;
uint32_t objectsPerMillisecond = 0;

namespace {
constexpr int32_t failNoRoom = 1, failBadArgument = 3, failBadReceiver = 5;
// The policy word each element of primitives 305 and 306 stands for, in element order.
constexpr uint32_t policyWordOfElement[7] = {0, 1, 2, 4, 5, 6, 3};
}  // namespace

// Counts a word on the free lists in full and a gap word beyond the headroom as a tenth. With 1000
// free words and a headroom of 3000, a gap of 5000 gives 1000 + 200 = 1200, and a gap of 1000
// gives 1000 - 200 = 800. The compare before each subtraction keeps the unsigned values from
// wrapping, so the result stops at 0.
uint32_t weightedFreeWords() {
    uint32_t gap = totalGapWords();
    if (gap >= oldSpaceHeadroom) return freeWords + (gap - oldSpaceHeadroom) / 10;
    uint32_t shortfall = (oldSpaceHeadroom - gap) / 10;
    return freeWords > shortfall ? freeWords - shortfall : 0;
}

// The threshold is cleared before anything else, so one arming gives at most one signal; the image
// must call primSetLowSpaceSemaphore again to be warned again.
void signalLowSpace() {
    lowSpaceThreshold = 0;
    // The sign test must come before the cast, and the index must lie inside the system oop table
    // before sysOop reads it.
    if (lowSpaceSemaphoreIndex < 0 || static_cast<uint32_t>(lowSpaceSemaphoreIndex) >= sysOopSlotCount()) return;
    oop s = sysOop(static_cast<uint32_t>(lowSpaceSemaphoreIndex));
    if (s != nilOop() && memSignalSemaphoreHook) memSignalSemaphoreHook(s);
}

// Words 0-2 and 4-6 live in the header's two triples, word 3 apart.
uint32_t policyWord(uint32_t i) { return imagePolicyWord(i); }

// The header is what the snapshot writer copies, so a set word is saved with the image.
void setPolicyWord(uint32_t i, uint32_t value) {
    // Word 4 lands in policyHigh[0] and word 6 in policyHigh[2]; an index of 7 or more is ignored.
    if (i < 3) imageHeader.policyLow[i] = value;
    else if (i == 3) imageHeader.policyWord3 = value;
    else if (i < 7) imageHeader.policyHigh[i - 4] = value;
}

PrimResult primOldSpaceBytesAvailable(oop) {
    // The product needs 64 bits: 0x40000000 slots are 2^32 bytes, which would wrap to 0 in 32
    // bits. The two halves are then handed over low word first.
    uint64_t bytes = 4ull * oldSpaceSlotsAvailable();
    oop r = unsigned64ToOop(static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32));
    return r ? primAnswer(r) : primFail(failNoRoom);
}

PrimResult primWeightedFreeWords(oop) {
    oop r = unsigned32ToOop(weightedFreeWords());
    return r ? primAnswer(r) : primFail(failNoRoom);
}

// Every argument is checked before anything changes; nil disarms the warning and leaves the slot.
PrimResult primSetLowSpaceSemaphore(oop receiver, oop semaphore, oop n, oop bytes) {
    // The tests for a reference and for 0 come first because hdr(semaphore) is read only after
    // both have passed.
    bool isSemaphore = isObjectRef(semaphore) && semaphore != 0 && hdr(semaphore)->cls == sysOop(semaphoreClassOopX);
    if (semaphore != nilOop() && !isSemaphore) return primFail(failBadArgument);
    if (!isSmallInteger(n) || smallIntegerValue(n) < 0) return primFail(failBadArgument);
    // The threshold is in bytes and may be a SmallInteger of 0 or more, or a large positive
    // integer that fits 32 bits.
    uint32_t threshold = 0;
    if (isSmallInteger(bytes)) {
        if (smallIntegerValue(bytes) < 0) return primFail(failBadArgument);
        threshold = static_cast<uint32_t>(smallIntegerValue(bytes));
    } else if (!largePositiveToUnsigned32(bytes, &threshold)) {
        return primFail(failBadArgument);
    }
    if (semaphore == nilOop()) {
        lowSpaceThreshold = 0;
        return primAnswer(receiver);
    }
    // The first semaphore claims a system oop slot and later ones overwrite it, so repeated calls
    // do not use up the table.
    if (lowSpaceSemaphoreIndex < 0) {
        int32_t slot = registerSysOop(semaphore);
        if (slot < 0) return primFail(failNoRoom);
        lowSpaceSemaphoreIndex = slot;
    } else {
        sysOopAtPut(semaphore, static_cast<uint32_t>(lowSpaceSemaphoreIndex));
    }
    // Armed last, once the slot holds the semaphore; when no slot could be registered, the
    // previous threshold stays in force.
    lowSpaceThreshold = threshold;
    return primAnswer(receiver);
}

namespace {

// The value of a Float (a four-byte single-precision body); false for anything else.
bool floatValueOf(oop x, double* out) {
    // The size is checked before four bytes are copied out, and *out is written only on success.
    if (!isObjectRef(x) || x == 0 || hdr(x)->cls != sysOop(floatClassOopX) || hasPtrs(hdr(x)) || objDataSize(hdr(x)) < 4)
        return false;
    float f;
    std::memcpy(&f, objBody(hdr(x)), 4);
    *out = f;
    return true;
}

// A new immutable Float of the value, or 0.
oop newFloatOop(double v) {
    // The body comes back unset because of fillNone, so the four bytes must be copied in before
    // the object is handed on. The value is narrowed to single precision first.
    ObjectHeader* h = allocObject(sysOop(floatClassOopX), 4, flagsImmutable, fillNone);
    if (!h) return 0;
    float f = static_cast<float>(v);
    std::memcpy(objBody(h), &f, 4);
    return oopOf(h);
}

}  // namespace

// All elements are read into a table first, so a bad one changes nothing; elements past the
// seventh are ignored.
PrimResult primSetMemoryPolicy(oop receiver, oop factors) {
    if (!isObjectRef(factors) || factors == 0 || hdr(factors)->cls != sysOop(arrayClassOopX) || !hasPtrs(hdr(factors)))
        return primFail(failBadArgument);
    uint32_t count = objDataSize(hdr(factors)) / 4;
    // Six elements are required; a seventh is optional and sets policy word 3.
    if (count < 6) return primFail(failBadArgument);
    int64_t values[7];
    for (uint32_t i = 0; i < 7; i++) {
        // The value -1 marks an element that is nil or absent, whose policy word then keeps its
        // value.
        values[i] = -1;
        if (i >= count) continue;
        oop e = objBody(hdr(factors))[i];
        if (e == nilOop()) continue;
        double f;
        // NaN needs its own test, since both range comparisons are false for it.
        if (!floatValueOf(e, &f) || std::isnan(f) || f < 0.0 || f > 1000.0) return primFail(failBadArgument);
        // Scaled and cut to whole ten-thousandths: 1.5 becomes 15000, and the upper limit of
        // 1000.0 becomes 10000000, which fits a policy word.
        values[i] = static_cast<int64_t>(f * 10000.0);
    }
    for (uint32_t i = 0; i < 7; i++)
        if (values[i] >= 0) setPolicyWord(policyWordOfElement[i], static_cast<uint32_t>(values[i]));
    return primAnswer(receiver);
}

PrimResult primMemoryPolicy(oop) {
    // Seven slots of four bytes, filled with nil so that the array holds valid oops while the
    // Floats are still being allocated.
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 28, flagsPointers, nilOop());
    if (!a) return primFail(failNoRoom);
    for (uint32_t i = 0; i < 7; i++) {
        // Undoes the scaling of primSetMemoryPolicy, in the same element order: a stored 15000 is
        // answered as 1.5.
        oop f = newFloatOop(policyWord(policyWordOfElement[i]) / 10000.0);
        if (!f) return primFail(failNoRoom);
        storeOop(a, i, f);
    }
    return primAnswer(oopOf(a));
}

namespace {

// One FixedSpace segment's words in use (used chunks' words plus their entries) in bytes.
uint32_t fixedSegmentUsedBytes(const FixedSegment* s) {
    uint32_t bytes = 0;
    // A chunk without an owner adds nothing, not even its table entry; an owned chunk of 100 words
    // adds 400 bytes plus one entry.
    for (LargeChunk* c = s->first; c; c = c->next)
        if (c->owner) bytes += 4 * c->words + sizeof(LargeChunk);
    return bytes;
}
// A FixedSpace segment's bytes: from its first chunk's data to its table top plus one entry.
uint32_t fixedSegmentBytes(const FixedSegment* s) {
    // tableTop addresses the last entry itself, so one entry is added to reach the end. A segment
    // without chunks is measured from its table base.
    return addressOf(s->tableTop) + sizeof(LargeChunk) - (s->first ? s->first->data : addressOf(s->tableBase));
}
// Entries of a FixedSpace segment's table.
uint32_t fixedSegmentEntries(const FixedSegment* s) {
    // Both ends are inclusive, so a table whose top equals its base has one entry.
    return static_cast<uint32_t>(s->tableTop - s->tableBase) + 1;
}

// The record being filled: slots of the answer, integers made as needed.
struct StatsWriter {
    oop record;
    // Stays set after the first integer that could not be made. Later puts then do nothing, and
    // one test at the end covers the whole run.
    bool failed;
    // Stores an unsigned value as a SmallInteger or a LargePositiveInteger.
    void put(uint32_t slot, uint32_t value) {
        if (failed) return;
        oop v = unsigned32ToOop(value);
        if (!v) {
            failed = true;
            return;
        }
        storeOop(hdr(record), slot, v);
    }
};

}  // namespace

// The incremental collector rests (it does not run), so its state is 'r' and its counters are 0;
// the free-list search counts are reported and then cleared when asked.
PrimResult primMemoryStatistics(oop cls, oop clear) {
    // The class must have at least three slots and a SmallInteger format before classFormat may
    // decode it.
    if (!isObjectRef(cls) || cls == 0 || !hasPtrs(hdr(cls)) || objDataSize(hdr(cls)) < 12 ||
        !isSmallInteger(objBody(hdr(cls))[classFormatSlot]))
        return primFail(failBadReceiver);
    uint32_t format = classFormat(cls);
    uint32_t named = format & formatNamedMask;
    // The answer needs indexable pointer slots for the segment triples and enough named fields for
    // the fixed statistics.
    if (!(format & formatIndexable) || !(format & formatPointers) || named < statisticsNamedFields)
        return primFail(failBadReceiver);
    if (clear != trueOop() && clear != falseOop()) return primFail(failBadArgument);
    writeBackSegmentCache();
    uint32_t oldSegments = 0;
    for (SpaceRecord* s = firstOldSegment(); s; s = s->next) oldSegments++;
    uint32_t fixedSegments = 0;
    for (FixedSegment* f = firstFixedSegment; f; f = f->next) fixedSegments++;
    // Three indexed slots for each segment: two OldSpace segments and one FixedSpace segment need
    // nine.
    ObjectHeader* h = instantiateClassWithSize(cls, static_cast<int32_t>(3 * (oldSegments + fixedSegments)));
    if (!h) return primFail(failNoRoom);
    StatsWriter w{oopOf(h), false};
    w.put(0, headerBytes);
    w.put(1, 4);
    w.put(2, 4);
    w.put(3, (rtEnd - rtStart) / 4);
    w.put(4, rtCount());
    w.put(5, (edenEnd - edenStart) / 4);
    w.put(6, (edenPtr - edenStart) / 4);
    w.put(7, (edenSoftLimit - edenStart) / 4);
    w.put(8, (pastEnd - pastStart) / 4);
    w.put(9, (pastFill - pastStart) / 4);
    w.put(10, pastLimitWords);
    w.put(11, 4 * largeSpaceWords);
    w.put(12, 4 * largeUsedWords() + sizeof(LargeChunk) * largeUsedChunkCount());
    w.put(13, 4 * largeBudget);
    w.put(14, largeUsedChunkCount());
    w.put(15, sizeof(LargeChunk));
    w.put(16, otFreeCount);
    w.put(17, freeBlockCount);
    w.put(18, 4 * freeWords);
    w.put(19, oldAllocStats.searchFailures);
    w.put(20, oldAllocStats.splitHits);
    w.put(21, oldAllocStats.exactHits);
    w.put(22, oldAllocStats.probes);
    // A Character is stored directly, as put makes only integers, but under the same failure flag.
    if (!w.failed) storeOop(h, 23, makeCharacter(incGCState));
    w.put(24, incGCStats.objectsScanned);
    w.put(25, incGCStats.bytesScanned);
    w.put(26, incGCStats.weakMet);
    w.put(27, incGCStats.weakMetBytes);
    w.put(29, incGCStats.weakProcessed);
    w.put(30, incGCStats.weakSlotBytes);
    w.put(45, incGCStats.cyclesCompleted);
    w.put(28, entriesUnmarked);
    w.put(31, oldAllocStats.headers);
    w.put(32, oldAllocStats.bodyBytes);
    w.put(33, sweepStats.entriesVisited);
    w.put(34, sweepStats.objectsFreed);
    w.put(35, sweepStats.bytesFreed);
    w.put(36, 4 * totalGapWords());
    w.put(37, 4 * oldSpaceHeadroom);
    w.put(38, 4 * oldSpaceSlotsAvailable());
    w.put(39, lowSpaceThreshold);
    // Indexed slots follow the named ones, so k starts at the named count. With 62 named fields
    // the first segment fills slots 62 to 64, and the FixedSpace triples continue where the
    // OldSpace ones end.
    uint32_t oldBytes = 0, oldEntries = 0, oldData = 0, k = named;
    for (SpaceRecord* s = firstOldSegment(); s; s = s->next) {
        // Read through the cache for the current segment, because allocating the answer may have
        // moved its limits since the write-back.
        const SpaceRecord* r = liveRecord(s);
        // otEnd addresses the highest entry and otLow the slot below the lowest one. With
        // dataStart 0x1000, otEnd 0x1FF4, otLow 0x1FD0 and 12-byte headers this gives 4096 bytes
        // and 36 / 12 = 3 entries.
        uint32_t bytes = r->otEnd - r->dataStart + headerBytes, entries = (r->otEnd - r->otLow) / headerBytes,
                 data = r->dataFill - r->dataStart;
        oldBytes += bytes;
        oldEntries += entries;
        oldData += data;
        w.put(k++, bytes);
        w.put(k++, entries);
        w.put(k++, data);
    }
    w.put(40, oldBytes);
    w.put(41, oldEntries);
    w.put(42, oldData);
    w.put(43, oldSegments);
    w.put(44, scavengeCount);
    w.put(46, globalCollectionCount);
    w.put(47, bodyCompactionCount);
    w.put(48, spaceLayout.newBase - spaceLayout.stackBase);
    w.put(49, spaceLayout.stackBase - spaceLayout.codeBase);
    bool perm = permSpacePresent != 0;
    // The guard matters because a zeroed record would report headerBytes here instead of 0.
    w.put(50, perm ? permSpace.otEnd - permSpace.dataStart + headerBytes : 0);
    w.put(51, perm ? (permSpace.otEnd - permSpace.otLow) / headerBytes : 0);
    w.put(52, perm ? permSpace.dataFill - permSpace.dataStart : 0);
    w.put(53, oldRtList ? objectListCapacity(oldRtList) : 0);
    w.put(54, oldRtList ? oldRtSize() : 0);
    w.put(55, permCollectionCount);
    uint32_t fixedBytes = 0, fixedEntries = 0;
    for (FixedSegment* f = firstFixedSegment; f; f = f->next) {
        fixedBytes += fixedSegmentBytes(f);
        fixedEntries += fixedSegmentEntries(f);
        w.put(k++, fixedSegmentBytes(f));
        w.put(k++, fixedSegmentEntries(f));
        w.put(k++, fixedSegmentUsedBytes(f));
    }
    w.put(56, fixedSegments);
    w.put(57, fixedBytes);
    w.put(58, currentFixedSegment ? fixedSegmentUsedBytes(currentFixedSegment) : 0);
    w.put(59, fixedEntries);
    w.put(60, sizeof(LargeChunk));
    // A class with just the required named fields has no named slot for this value, so it is left
    // out.
    if (named > statisticsNamedFields) w.put(61, objectsPerMillisecond);
    // Tested before the counts are cleared, so a call that fails here loses no statistics.
    if (w.failed) return primFail(failNoRoom);
    if (clear == trueOop()) resetSearchStats();   // the answer still reports the counts
    return primAnswer(oopOf(h));
}

namespace {
// The glue-called forms.
uint32_t oldSpaceBytesAvailableEntry(oop r) { return answerPrimResult(primOldSpaceBytesAvailable(r), 0); }
uint32_t weightedFreeWordsEntry(oop r) { return answerPrimResult(primWeightedFreeWords(r), 0); }
// The number given to answerPrimResult equals the argument count, receiver excluded, that
// registerResourcePrimitives registers for the same entry; change the two together.
uint32_t setLowSpaceSemaphoreEntry(oop r, oop s, oop n, oop b) {
    return answerPrimResult(primSetLowSpaceSemaphore(r, s, n, b), 3);
}
uint32_t setMemoryPolicyEntry(oop r, oop a) { return answerPrimResult(primSetMemoryPolicy(r, a), 1); }
uint32_t memoryPolicyEntry(oop r) { return answerPrimResult(primMemoryPolicy(r), 0); }
}  // namespace

// Kept outside the unnamed namespace, so its address can be taken from other files;
// registerResourcePrimitives does not register it.
uint32_t memoryStatisticsEntry(oop cls, oop clear) { return answerPrimResult(primMemoryStatistics(cls, clear), 1); }

// The casts to const void* drop the signatures, so the compiler cannot check the argument counts
// given here against the entries.
void registerResourcePrimitives() {
    interruptServiceRoutines[lowSpaceInterrupt] = signalLowSpace;
    registerPrimitive(112, reinterpret_cast<const void*>(oldSpaceBytesAvailableEntry), 0);
    registerPrimitive(115, reinterpret_cast<const void*>(weightedFreeWordsEntry), 0);
    registerPrimitive(116, reinterpret_cast<const void*>(setLowSpaceSemaphoreEntry), 3);
    registerPrimitive(305, reinterpret_cast<const void*>(setMemoryPolicyEntry), 1);
    registerPrimitive(306, reinterpret_cast<const void*>(memoryPolicyEntry), 0);
}
