// Registrars of the memory manager's primitives: glue-called forms of the plain allocation and space functions.
#include "mman/mmPrimitives.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmPolicy.h"
#include "mman/mmOldSpace.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

// A success goes through the interrupt service first when one is pending, so the growth of a
// space is seen by the collectors before Smalltalk continues.
static uint32_t answerPolling(const PrimResult& r, uint32_t argCount) {
    // The link is tested before the call because it is a function pointer that may be unset; with
    // none set, a success takes the plain path below. A failure never polls, even with an
    // interrupt pending.
    if (r.failCode == primSucceeded && stackZoneLinks.interruptPending && stackZoneLinks.interruptPending())
        return primReturnAndPoll(r.value);
    // Reached by every failure and by a success with nothing pending. The argument count matters
    // only on this path, since the polling return takes the value alone.
    return answerPrimResult(r, argCount);
}

extern "C" {

// Allocation.
static uint32_t basicNewEntry(oop cls) { return answerPrimResult(primBasicNew(cls), 0); }
// The trailing 1 counts the arguments after the receiver, so cls is left out and only n counts. It
// must equal the count this entry is registered with under 71.
static uint32_t basicNewWithSizeEntry(oop cls, oop n) { return answerPrimResult(primBasicNewWithSize(cls, n), 1); }
static uint32_t newWeakEntry(oop cls, oop n) { return answerPrimResult(primNewWeak(cls, n), 1); }
static uint32_t shallowCopyEntry(oop receiver) { return answerPrimResult(primShallowCopy(receiver), 0); }
static uint32_t newFixedEntry(oop cls, oop n) { return answerPrimResult(primNewFixed(cls, n), 1); }
static uint32_t isFixedEntry(oop receiver) { return answerPrimResult(primIsFixed(receiver), 0); }
static uint32_t fixedAddressEntry(oop receiver) { return answerPrimResult(primFixedAddress(receiver), 0); }
static uint32_t newFixedUnsetEntry(oop cls, oop n) { return answerPrimResult(primNewFixedUnset(cls, n), 1); }
static uint32_t newBytesUnsetEntry(oop cls, oop n) { return answerPrimResult(primNewBytesUnset(cls, n), 1); }

// OldSpace and FixedSpace growth (the receiver is not used).
static uint32_t growOldSpaceEntry(oop, oop bytes) { return answerPolling(primGrowOldSpace(bytes), 1); }
// Answers directly, unlike the growth and release entries around it: a pending interrupt is not
// serviced on this return.
static uint32_t addFreeOldBlockEntry(oop, oop bytes) { return answerPrimResult(primAddFreeOldBlock(bytes), 1); }
static uint32_t releaseEmptySegmentsEntry(oop, oop bytes) { return answerPolling(primReleaseEmptySegments(bytes), 1); }
// The receiver is handed on here, while the neighbouring entries drop theirs.
static uint32_t setOldSpaceHeadroomEntry(oop receiver, oop bytes) {
    return answerPrimResult(primSetOldSpaceHeadroom(receiver, bytes), 1);
}
static uint32_t growFixedSpaceEntry(oop, oop bytes) { return answerPolling(primGrowFixedSpace(bytes), 1); }

}

// The allocation primitives with their argument counts.
void registerAllocationPrimitives() {
    // The cast discards the entry's signature, so the compiler cannot check the count beside it.
    // Changing an entry's parameters means changing this number and the one in its answer call
    // too: basicNewEntry takes cls alone, hence 0 in both places.
    registerPrimitive(70, reinterpret_cast<const void*>(basicNewEntry), 0);
    registerPrimitive(71, reinterpret_cast<const void*>(basicNewWithSizeEntry), 1);
    registerPrimitive(460, reinterpret_cast<const void*>(newWeakEntry), 1);
    registerPrimitive(532, reinterpret_cast<const void*>(shallowCopyEntry), 0);
    registerPrimitive(1040, reinterpret_cast<const void*>(newFixedEntry), 1);
    registerPrimitive(1041, reinterpret_cast<const void*>(isFixedEntry), 0);
    registerPrimitive(1044, reinterpret_cast<const void*>(fixedAddressEntry), 0);
    registerPrimitive(1045, reinterpret_cast<const void*>(newFixedUnsetEntry), 1);
    registerPrimitive(1046, reinterpret_cast<const void*>(newBytesUnsetEntry), 1);
}

// The OldSpace primitives and FixedSpace growth, one argument each.
void registerOldSpacePrimitives() {
    // The count stays 1 although the entry ignores its receiver, because the receiver is still
    // passed first and bytes second.
    registerPrimitive(323, reinterpret_cast<const void*>(growOldSpaceEntry), 1);
    registerPrimitive(328, reinterpret_cast<const void*>(addFreeOldBlockEntry), 1);
    // This entry is declared in mmPolicy.h and not defined above; registerResourcePrimitives
    // leaves 326 out, so it is entered here.
    registerPrimitive(326, reinterpret_cast<const void*>(memoryStatisticsEntry), 1);
    registerPrimitive(329, reinterpret_cast<const void*>(releaseEmptySegmentsEntry), 1);
    registerPrimitive(409, reinterpret_cast<const void*>(setOldSpaceHeadroomEntry), 1);
    registerPrimitive(1042, reinterpret_cast<const void*>(growFixedSpaceEntry), 1);
}
