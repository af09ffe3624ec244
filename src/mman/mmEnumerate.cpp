// Object enumeration: finding objects by class or by reference in every space, and its primitives.
#include "mman/mmEnumerate.h"

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPlatform.h"
#include "mman/mmPolicy.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include "mman/mmTenure.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

constexpr int32_t failNone = 0, failNoRoom = 1, failBadArgument = 3, failBadReceiver = 5;

// The registry class a header stands for: its class word, or a hybrid context's registry class.
oop effectiveClass(const ObjectHeader* h) { return isTaggedClassWord(h->cls) ? classOfTaggedClassWord(h->cls) : h->cls; }
// True for a tagged class word of a hybrid context.
bool isHybridClassWord(uint32_t w) { return w == hybridMethodContextClassWord || w == hybridBlockContextClassWord; }

// Non-zero when body slots [from, n) of a pointer object hold the argument; a hybrid context is
// read through its frame.
int slotsHold(oop argument, ObjectHeader* h, uint32_t from, uint32_t n) {
    if (isTaggedClassWord(h->cls)) {
        for (uint32_t i = from; i < n && i < contextSlotCount; i++)
            if (contextInstVarAt(oopOf(h), i) == argument) return 1;
        return 0;
    }
    const uint32_t* body = objBody(h);
    for (uint32_t i = from; i < n; i++)
        if (body[i] == argument) return 1;
    return 0;
}

// Body slots of a pointer object (0 without body).
uint32_t slotCount(const ObjectHeader* h) { return h->dataPtr ? objDataSize(h) / 4 : 0; }

}  // namespace

int classIs(oop argument, ObjectHeader* h) { return h->cls == argument; }

int classOrContextIs(oop argument, ObjectHeader* h) {
    return h->cls == argument || (isHybridClassWord(h->cls) && classOfTaggedClassWord(h->cls) == argument);
}

int classIn(oop argument, ObjectHeader* h) {
    oop cls = effectiveClass(h);
    const uint32_t* elements = objBody(hdr(argument));
    for (uint32_t i = 0, n = objDataSize(hdr(argument)) / 4; i < n; i++)
        if (elements[i] == cls) return 1;
    return 0;
}

int objRefersTo(oop argument, ObjectHeader* h) {
    if (!hasPtrs(h)) return 0;
    return slotsHold(argument, h, 0, slotCount(h));
}

int strongRefersTo(oop argument, ObjectHeader* h) {
    if (!hasPtrs(h)) return 0;
    uint32_t n = slotCount(h);
    if (isWeakObject(h)) {
        uint32_t named = classNamedCount(h->cls);
        return slotsHold(argument, h, 0, named < n ? named : n);
    }
    return slotsHold(argument, h, isEphemeronObject(h) ? 1 : 0, n);
}

int anyObject(oop, ObjectHeader*) { return 1; }

namespace {

// The sink of an enumeration: matches are written while they fit and all are counted.
struct MatchSink {
    uint32_t* out;
    uint32_t* outEnd;
    uint32_t count;
    bool overflowed;
    oop argument;
    ObjectPredicate predicate;
    // Tests one live header and records it when it matches.
    void offer(ObjectHeader* h) {
        if (isFiller(h) || !predicate(argument, h)) return;
        count++;
        if (out < outEnd) *out++ = oopOf(h);
        else overflowed = true;
    }
    int32_t result() const { return overflowed ? -static_cast<int32_t>(count) : static_cast<int32_t>(count); }
};

// Offers every object of one contiguous new-space area.
void offerNewArea(MatchSink& sink, uint32_t start, uint32_t fill) {
    for (uint32_t a = start; a < fill; a = addressOf(nextObjectInSpace(hdr(a)))) sink.offer(hdr(a));
}

// Offers eden and pastSpace (not while a scavenge moves them).
void offerNewSpace(MatchSink& sink) {
    if (memScavengeInProgress) return;
    markNewSpaceEnds();   // a header-only object at a fill pointer reads the mark after it
    offerNewArea(sink, edenStart, edenPtr);
    offerNewArea(sink, pastStart, pastFill);
}

// Offers every PermSpace OT entry.
void offerPermSpace(MatchSink& sink) {
    if (!permSpacePresent) return;
    for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes) sink.offer(hdr(a));
}

// True when an OldSpace entry is dead but not yet swept.
bool isUnsweptDead(uint32_t a) { return a >= sweepPointer && !(hdr(a)->flags & isMarkedBit); }

// Offers the live entries of every OldSpace segment.
void offerOldSpace(MatchSink& sink) {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstOldSegment(); s; s = s->next) {
        const SpaceRecord* r = liveRecord(s);
        for (uint32_t a = r->otLow + headerBytes; a <= r->otEnd; a += headerBytes)
            if (!isUnsweptDead(a)) sink.offer(hdr(a));
    }
}

// Offers the RT entries.
void offerRt(MatchSink& sink) {
    for (uint32_t k = 0, n = rtCount(); k < n; k++) sink.offer(hdr(rtEntry(k)));
}

// Offers the OldRt entries, chunk by chunk around the ring.
void offerOldRt(MatchSink& sink) {
    if (!oldRtList) return;
    oop chunk = oldRtList;
    do {
        const uint32_t* words = objectListWords(chunk);
        for (uint32_t i = 0, n = words[objectListCountX]; i < n; i++) sink.offer(hdr(words[objectListFirstEntryX + i]));
        chunk = objectListNext(chunk);
    } while (chunk && chunk != oldRtList);
}

// The segment whose OT holds the header, or 0.
SpaceRecord* segmentOfEntry(uint32_t a) {
    for (SpaceRecord* s = firstOldSegment(); s; s = s->next)
        if (a > liveRecord(s)->otLow && a <= liveRecord(s)->otEnd) return s;
    return nullptr;
}

}  // namespace

ObjectHeader* nextObjectMatching(uint32_t start, oop argument, ObjectPredicate predicate) {
    writeBackSegmentCache();
    auto matches = [&](uint32_t a) { return !isFiller(hdr(a)) && predicate(argument, hdr(a)); };
    SpaceRecord* from = nullptr;
    uint32_t after = 0;
    if (start && isOldSpaceHeader(start)) {
        from = segmentOfEntry(start);
        if (!from) return nullptr;
        after = start;
    } else {
        if (permSpacePresent) {
            uint32_t a = start && isPermSpaceHeader(start) ? start + headerBytes : permSpace.otLow + headerBytes;
            for (; a <= permSpace.otEnd; a += headerBytes)
                if (matches(a)) return hdr(a);
        }
        from = firstOldSegment();
    }
    for (SpaceRecord* s = from; s; s = s->next) {
        const SpaceRecord* r = liveRecord(s);
        uint32_t a = r->otLow + headerBytes;
        if (s == from && after >= a) a = after + headerBytes;
        for (; a <= r->otEnd; a += headerBytes)
            if (!isUnsweptDead(a) && matches(a)) return hdr(a);
    }
    return nullptr;
}

int32_t enumerateAllObjects(oop argument, ObjectPredicate predicate, uint32_t* out, uint32_t* outEnd) {
    MatchSink sink{out, outEnd, 0, false, argument, predicate};
    offerNewSpace(sink);
    offerPermSpace(sink);
    offerOldSpace(sink);
    return sink.result();
}

int32_t enumerateReferrerCandidates(oop target, ObjectPredicate predicate, uint32_t* out, uint32_t* outEnd) {
    MatchSink sink{out, outEnd, 0, false, target, predicate};
    offerNewSpace(sink);
    if (isObjectRef(target) && isNewSpaceHeader(target)) {
        offerRt(sink);
    } else if (isObjectRef(target) && isOldSpaceHeader(target)) {
        offerOldRt(sink);
        offerOldSpace(sink);
    } else {
        offerPermSpace(sink);
        offerOldSpace(sink);
    }
    return sink.result();
}

namespace {
void (*eachObjectFn)(ObjectHeader* h) = nullptr;
int callEachObject(oop, ObjectHeader* h) {
    eachObjectFn(h);
    return 0;
}
}  // namespace

// An enumeration that records nothing; fn must not allocate in new space (the walk ends where
// each area ended when it began).
void forEachObject(void (*fn)(ObjectHeader* h)) {
    eachObjectFn = fn;
    enumerateAllObjects(0, callEachObject, nullptr, nullptr);
}

namespace {

// The enumeration collectMatchingObjects runs.
int32_t runEnumeration(oop argument, ObjectPredicate predicate, int pruned, uint32_t* out, uint32_t* outEnd) {
    return pruned ? enumerateReferrerCandidates(argument, predicate, out, outEnd)
                  : enumerateAllObjects(argument, predicate, out, outEnd);
}

// The SmallInteger byte size of a result of n elements.
oop neededBytes(uint32_t n, uint32_t named) {
    uint64_t bytes = 4ull * (static_cast<uint64_t>(n) + named);
    return makeSmallInteger(bytes > static_cast<uint64_t>(smallIntegerMax) ? smallIntegerMax : static_cast<int32_t>(bytes));
}

}  // namespace

// The matches are written straight into the larger free area of new space, where the result is then
// made around them; when they do not fit there, a result is allocated and filled by a second pass.
oop collectMatchingObjects(oop argument, ObjectPredicate predicate, int weak, int pruned) {
    oop cls = sysOop(weak ? weakArrayClassOopX : arrayClassOopX);
    uint32_t named = classNamedCount(cls);
    bool inPast = pastEnd - pastFill > edenEnd - edenPtr;
    uint32_t fill = inPast ? pastFill : edenPtr, end = inPast ? pastEnd : edenEnd;
    uint32_t first = fill + 16 + 4 * named;
    uint32_t* out = wordAt(first < end ? first : end);
    int32_t n = runEnumeration(argument, predicate, pruned, out, wordAt(end));
    ObjectHeader* result = nullptr;
    if (n >= 0) {
        uint32_t count = static_cast<uint32_t>(n), bytes = 4 * (named + count);
        result = inPast ? allocInPastSpace(cls, bytes, flagsPointers, fillNone)
                        : allocInEden(cls, bytes, flagsPointers, fillNone);
        if (result && addressOf(result) == fill) {
            // A small result's body starts a word lower than the area: the element written just
            // past its end takes the first indexed slot.
            if (bytes <= maxInlineSize && count > 0) objBody(result)[named] = objBody(result)[named + count];
        } else {
            result = nullptr;   // the area moved (eden was full after all): fill a result afresh
        }
    }
    if (!result) {
        uint32_t count = static_cast<uint32_t>(n < 0 ? -n : n), bytes = 4 * (named + count);
        result = allocInEdenInline(cls, bytes, flagsPointers, nilOop());
        if (!result) result = allocObject(cls, bytes, flagsPointers, nilOop());
        if (!result) return neededBytes(count, named);
        // Hidden as a filler of its own extent, so that every walk steps over it unseen.
        ObjectHeader saved = *result;
        result->cls = 0;
        result->flags = bodyExtentWordsFor(bytes);
        int32_t again = runEnumeration(argument, predicate, pruned, objBody(&saved) + named, objBody(&saved) + named + count);
        *result = saved;
        if (again != static_cast<int32_t>(count)) {
            freeObject(result);
            return neededBytes(static_cast<uint32_t>(again < 0 ? -again : again), named);
        }
    }
    for (uint32_t i = 0; i < named; i++) objBody(result)[i] = nilOop();
    uint32_t a = addressOf(result);
    if (!isNewSpaceHeader(a)) {
        memRememberInRtHook(result);
        if (isPermSpaceHeader(a)) memRememberInOldRtHook(result);
        if (memIncMarking) memIncMarkHook(result);
    }
    if (weak) result->flags |= isGCSpecialBit;
    return oopOf(result);
}

void discardOwnFrameContext() {
    if (!currentStack || !currentStack->fp) return;
    uint32_t fp = currentStack->fp;
    if (!frameIsHybrid(fp)) return;
    oop context = *frameSlot(fp, frameContextX);
    *frameSlot(fp, frameMethodX) &= ~frameContextBit;
    if (!isObjectRef(context) || context == 0) return;
    oop bytesClass = sysOop(byteArrayClassOopX);
    ObjectHeader* c = hdr(context);
    if (c->dataPtr && objDataSize(c) > contextStackX * 4) {
        oop stack = objBody(c)[contextStackX];
        if (isObjectRef(stack) && stack != 0 && stack != nilOop()) {
            hdr(stack)->cls = bytesClass;
            hdr(stack)->flags &= ~hasPtrsBit;
        }
    }
    c->cls = bytesClass;
    c->flags &= ~hasPtrsBit;
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

EnumerationLinks enumerationLinks = {};

namespace {

// Prepare: the receiver becomes the provisional result, so that collections update it.
void prepare(oop receiver) {
    if (enumerationLinks.prepare) enumerationLinks.prepare(receiver);
}
// Every frame gets a context (which may then be among the answers); false when that failed.
bool stabilize() { return !enumerationLinks.stabilize || enumerationLinks.stabilize(); }
// The receiver after a collection.
oop receiverAgain(oop receiver) { return enumerationLinks.receiverAgain ? enumerationLinks.receiverAgain() : receiver; }

// True for the method-context or block-context class.
bool isContextClass(oop cls) { return cls == sysOop(methodContextClassOopX) || cls == sysOop(blockContextClassOopX); }
// True when instances of the class may be (or stand in) frames: the context classes and Array.
bool needsStableFrames(oop cls) { return isContextClass(cls) || cls == sysOop(arrayClassOopX); }
// The instance predicate for a class.
ObjectPredicate instancePredicate(oop cls) { return isContextClass(cls) ? classOrContextIs : classIs; }
// True for a Boolean.
bool isBoolean(oop x) { return x == trueOop() || x == falseOop(); }
// A found header, or failure code 0.
PrimResult foundOrFail(ObjectHeader* h) { return h ? primAnswer(oopOf(h)) : primFail(failNone); }
// The Array or the byte size it needed.
PrimResult arrayOrFail(oop result) {
    return isSmallInteger(result) ? primFailWith(failNoRoom, smallIntegerValue(result)) : primAnswer(result);
}

// Scavenges tenuring the instances of a class, and for a context class its hybrid contexts.
int tenureInstancesOfClass(oop cls) {
    if (!isContextClass(cls)) return scavengeTenuringInstancesOf(cls);
    scavengeTenuringInstancesOf(cls);
    return scavengeTenuringInstancesOf(cls == sysOop(methodContextClassOopX) ? hybridMethodContextClassWord
                                                                              : hybridBlockContextClassWord);
}

// Entries an instance enumeration examines, for the rate: OldSpace and PermSpace (or OldRt) entries.
uint32_t entriesExamined(bool oldRtInsteadOfPerm) {
    uint32_t n = otEntryCount();
    if (oldRtInsteadOfPerm) n += oldRtList ? oldRtSize() : 0;
    else if (permSpacePresent) n += (permSpace.otEnd - permSpace.otLow) / headerBytes;
    return n;
}

// collectMatchingObjects timed into objectsPerMillisecond.
oop collectTimed(oop argument, ObjectPredicate predicate, int weak, int pruned, bool timed, uint32_t examined) {
    uint64_t before = timed ? memMicroseconds() : 0;
    oop result = collectMatchingObjects(argument, predicate, weak, pruned);
    if (timed) {
        uint64_t elapsed = memMicroseconds() - before;
        if (elapsed > 0) objectsPerMillisecond = static_cast<uint32_t>(static_cast<uint64_t>(examined) * 1000 / elapsed);
    }
    return result;
}

// The common course of 403 and 408.
PrimResult allReferrers(oop receiver, oop weak, ObjectPredicate predicate) {
    if (!isBoolean(weak)) return primFail(failBadArgument);
    prepare(receiver);
    if (!stabilize()) return primFail(failNoRoom);
    discardOwnFrameContext();
    scavenge();
    receiver = receiverAgain(receiver);
    return arrayOrFail(collectMatchingObjects(receiver, predicate, weak == trueOop(), 1));
}

}  // namespace

PrimResult primFirstInstance(oop cls) {
    prepare(cls);
    if (needsStableFrames(cls) && !stabilize()) return primFail(failNoRoom);
    tenureInstancesOfClass(cls);
    cls = receiverAgain(cls);
    return foundOrFail(nextObjectMatching(0, cls, instancePredicate(cls)));
}

PrimResult primNextInstance(oop receiver) {
    if (!isObjectRef(receiver)) return primFail(failBadReceiver);
    oop cls = effectiveClass(hdr(receiver));
    return foundOrFail(nextObjectMatching(receiver, cls, instancePredicate(cls)));
}

PrimResult primFirstReferrer(oop receiver) {
    prepare(receiver);
    if (!stabilize()) return primFail(failNoRoom);
    scavengeTenuringReferrersOf(receiver);
    receiver = receiverAgain(receiver);
    return foundOrFail(nextObjectMatching(0, receiver, objRefersTo));
}

PrimResult primNextReferrer(oop receiver, oop after) {
    if (!isObjectRef(after)) return primFail(failBadArgument);
    return foundOrFail(nextObjectMatching(after, receiver, objRefersTo));
}

PrimResult primAllInstances(oop cls, oop weak) {
    if (!isBoolean(weak)) return primFail(failBadArgument);
    prepare(cls);
    if (needsStableFrames(cls) && !stabilize()) return primFail(failNoRoom);
    scavenge();
    cls = receiverAgain(cls);
    bool timed = !isObjectRef(cls) || !isNewSpaceHeader(cls);
    return arrayOrFail(collectTimed(cls, instancePredicate(cls), weak == trueOop(), 1, timed,
                                    entriesExamined(isObjectRef(cls) && isOldSpaceHeader(cls))));
}

// The Array of classes is held in a registry slot across the scavenge, which may move it.
PrimResult primAllInstancesOfAny(oop receiver, oop classes, oop weak) {
    if (!isObjectRef(classes) || classes == 0 || hdr(classes)->cls != sysOop(arrayClassOopX) || !isBoolean(weak))
        return primFail(failBadArgument);
    bool stable = false;
    for (uint32_t i = 0, n = objDataSize(hdr(classes)) / 4; i < n; i++)
        stable = stable || needsStableFrames(objBody(hdr(classes))[i]);
    int32_t slot = registerSysOop(classes);
    if (slot < 0) return primFail(failNoRoom);
    prepare(receiver);
    if (stable && !stabilize()) {
        releaseSysOopSlot(static_cast<uint32_t>(slot));
        return primFail(failNoRoom);
    }
    scavenge();
    classes = releaseSysOopSlot(static_cast<uint32_t>(slot));
    return arrayOrFail(collectTimed(classes, classIn, weak == trueOop(), 0, true, entriesExamined(false)));
}

PrimResult primAllReferrers(oop receiver, oop weak) { return allReferrers(receiver, weak, objRefersTo); }

PrimResult primAllStrongReferrers(oop receiver, oop weak) { return allReferrers(receiver, weak, strongRefersTo); }

PrimResult primAllObjects(oop receiver, oop weak) {
    if (!isBoolean(weak)) return primFail(failBadArgument);
    prepare(receiver);
    if (!stabilize()) return primFail(failNoRoom);
    scavenge();
    return arrayOrFail(collectMatchingObjects(0, anyObject, weak == trueOop(), 0));
}

PrimResult primFirstObject(oop receiver) {
    prepare(receiver);
    if (!stabilize()) return primFail(failNoRoom);
    scavengeTenuringAll();
    return foundOrFail(nextObjectMatching(0, 0, anyObject));
}

PrimResult primNextObject(oop receiver) {
    if (!isObjectRef(receiver)) return primFail(failBadReceiver);
    return foundOrFail(nextObjectMatching(receiver, 0, anyObject));
}

namespace {

// The answer of a primitive that may have collected: through the poll when an interrupt waits.
uint32_t answerPolled(const PrimResult& r, uint32_t argCount) {
    if (r.failCode == primSucceeded && stackZoneLinks.interruptPending && stackZoneLinks.interruptPending())
        return primReturnAndPoll(r.value);
    return answerPrimResult(r, argCount);
}

// The glue-called forms.
uint32_t firstInstanceEntry(oop r) { return answerPolled(primFirstInstance(r), 0); }
uint32_t nextInstanceEntry(oop r) { return answerPolled(primNextInstance(r), 0); }
uint32_t firstReferrerEntry(oop r) { return answerPolled(primFirstReferrer(r), 0); }
uint32_t nextReferrerEntry(oop r, oop a) { return answerPolled(primNextReferrer(r, a), 1); }
uint32_t allInstancesEntry(oop r, oop w) { return answerPolled(primAllInstances(r, w), 1); }
uint32_t allInstancesOfAnyEntry(oop r, oop a, oop w) { return answerPolled(primAllInstancesOfAny(r, a, w), 2); }
uint32_t allReferrersEntry(oop r, oop w) { return answerPolled(primAllReferrers(r, w), 1); }
uint32_t allStrongReferrersEntry(oop r, oop w) { return answerPolled(primAllStrongReferrers(r, w), 1); }
uint32_t allObjectsEntry(oop r, oop w) { return answerPolled(primAllObjects(r, w), 1); }
uint32_t firstObjectEntry(oop r) { return answerPolled(primFirstObject(r), 0); }
uint32_t nextObjectEntry(oop r) { return answerPolled(primNextObject(r), 0); }

// The primitive protocol's links.
void prepareLink(oop receiver) { primReturnValue(receiver); }
int stabilizeLink() { return stabilizeAllPageFrames(); }
oop receiverAgainLink() { return contextStackTop(0); }

template <typename F>
const void* fn(F f) { return reinterpret_cast<const void*>(f); }

}  // namespace

void registerEnumerationPrimitives() {
    enumerationLinks = {prepareLink, stabilizeLink, receiverAgainLink};
    registerPrimitive(77, fn(firstInstanceEntry), 0);
    registerPrimitive(78, fn(nextInstanceEntry), 0);
    registerPrimitive(197, fn(firstReferrerEntry), 0);
    registerPrimitive(198, fn(nextReferrerEntry), 1);
    registerPrimitive(402, fn(allInstancesEntry), 1);
    registerPrimitive(403, fn(allReferrersEntry), 1);
    registerPrimitive(404, fn(allObjectsEntry), 1);
    registerPrimitive(408, fn(allStrongReferrersEntry), 1);
    registerPrimitive(440, fn(allInstancesOfAnyEntry), 2);
    registerPrimitive(530, fn(firstObjectEntry), 0);
    registerPrimitive(531, fn(nextObjectEntry), 0);
}
