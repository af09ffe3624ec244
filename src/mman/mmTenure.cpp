// Tenure policy: the limits each scavenge starts with, its predicates, RT reference counts and the scavenge variants.
#include "mman/mmTenure.h"

#include "ext/exPrimUtil.h"
#include "mman/mmFinalize.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmAlloc.h"
#include "mman/mmBecome.h"
#include "mman/mmImageHeader.h"
#include "mman/mmStoreCheck.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"
#include <cmath>
#include <cstring>

uint32_t pastLimitWords = defaultPastLimitWords;
uint32_t earlyTenureBoundary = 0;
uint32_t largeSpaceShortfall = 0;
uint32_t largeTenuredWords = 0;
uint32_t rtCountThreshold = 0xFFFFFFFF;
uint32_t rtPressureBoundary = 0;
int32_t scavengeSemaphoreIndex = -1;

// True for a header whose body is a LargeSpace chunk.
static inline bool hasLargeBody(const ObjectHeader* h) { return sizeField(h) == sizeCodeLarge; }

int tenureAll(ObjectHeader*) { return 1; }

// LargeSpace bodies go to OldSpace owners until the shortfall is covered.
int tenureLargeBodies(ObjectHeader* h) {
    if (!hasLargeBody(h) || largeTenuredWords >= largeSpaceShortfall) return 0;
    largeTenuredWords += bodyWordsFor(objDataSize(h));
    return 1;
}

// Reads and clears the count; tenures well-referenced objects and those below the saved boundary.
int tenureByRtPressure(ObjectHeader* h) {
    uint32_t encoded = h->flags & rtCountBits;
    h->flags &= ~rtCountBits;
    if (encoded >= rtCountThreshold) return 1;
    if (addressOf(h) >= rtPressureBoundary) return 0;
    return hasLargeBody(h) ? 0 : 1;
}

// Adds one to a new-space header's count, stopping at 7.
static void incrementRtCount(ObjectHeader* h) {
    uint32_t c = decodeRtCount(h->flags);
    if (c < 7) h->flags = (h->flags & ~rtCountBits) | encodeRtCount(c + 1);
}

// True for an object reference into new space (the tagged class words of hybrid contexts are not).
static inline bool isNewRef(oop x) { return isNewSpaceObject(x); }

// Counts references from RT, bins each entry by the least-counted new object it refers to, and
// picks the largest count that at least half of the entries reach.
void computeTenureThreshold() {
    uint32_t n = rtCount();
    for (uint32_t k = 0; k < n; k++) {
        ObjectHeader* e = hdr(rtEntry(k));
        if (isNewRef(e->cls)) incrementRtCount(hdr(e->cls));
        if (!hasPtrs(e) || !e->dataPtr) continue;
        uint32_t* body = objBody(e);
        for (uint32_t i = 0, w = bodyWordsFor(objDataSize(e)); i < w; i++)
            if (isNewRef(body[i])) incrementRtCount(hdr(body[i]));
    }
    uint32_t bins[8] = {};
    for (uint32_t k = 0; k < n; k++) {
        ObjectHeader* e = hdr(rtEntry(k));
        uint32_t m = isNewRef(e->cls) ? decodeRtCount(hdr(e->cls)->flags) : 7;
        if (hasPtrs(e) && e->dataPtr) {
            uint32_t* body = objBody(e);
            for (uint32_t i = 0, w = bodyWordsFor(objDataSize(e)); i < w && m > 1; i++)
                if (isNewRef(body[i])) {
                    uint32_t c = decodeRtCount(hdr(body[i])->flags);
                    if (c < m) m = c;
                }
        }
        if (m > 0) bins[m]++;
    }
    uint32_t half = n / 2;
    if (half == 0) {
        rtCountThreshold = 0xFFFFFFFF;
        return;
    }
    uint32_t sum = 0;
    int i = 7;
    for (; i > 0; i--) {
        sum += bins[i];
        if (sum >= half) break;
    }
    rtCountThreshold = encodeRtCount(static_cast<uint32_t>(i));
}

// The limit never exceeds pastSpace less 250 words.
uint32_t setPastLimit(uint32_t bytes) {
    uint32_t pastWords = (pastEnd - pastStart) / 4;
    uint32_t cap = pastWords > 250 ? pastWords - 250 : 0;
    pastLimitWords = bytes / 4 < cap ? bytes / 4 : cap;
    return pastLimitWords * 4;
}

// Early-tenure boundary, LargeSpace shortfall, default predicate and the RT-pressure set-up.
TenurePredicate setTenureLimits(TenurePredicate requested) {
    uint32_t used = (pastFill - pastStart) / 4;
    earlyTenureBoundary = used > pastLimitWords ? pastStart + 4 * (used - pastLimitWords) : 0;
    largeSpaceShortfall = largeTableTop ? largeExcessWords() : 0;
    largeTenuredWords = 0;
    TenurePredicate p = requested;
    if (!p && largeSpaceShortfall > 0) p = tenureLargeBodies;
    if (p == tenureByRtPressure) {
        computeTenureThreshold();
        rtPressureBoundary = earlyTenureBoundary;
        earlyTenureBoundary = 0;
        rtOverflowed = 0;
    }
    return p;
}

// The Semaphore in the registered slot, unless the slot holds nil.
void signalScavengeSemaphore() {
    if (scavengeSemaphoreIndex <= 0 || !memSignalSemaphoreHook) return;
    oop s = sysOop(static_cast<uint32_t>(scavengeSemaphoreIndex));
    if (s != nilOop()) memSignalSemaphoreHook(s);
}

// The ordinary scavenge: weak referents kept, refused when tenuring everything could fail.
int scavenge() {
    int r = scavengeWith(nullptr, 0, 1);
    signalScavengeSemaphore();
    return r;
}

// Tenures every survivor with the weak rules applied; answers whether pastSpace is empty.
int tenureAllAndTestEmpty() {
    scavengeWith(tenureAll, 0, 0);
    signalScavengeSemaphore();
    return pastFill == pastStart ? 1 : 0;
}

// The interrupt's scavenge: forced, RT pressure when RT overflowed.
void scavengeOnInterrupt() {
    scavengeWith(rtOverflowed ? tenureByRtPressure : nullptr, 1, 0);
    signalScavengeSemaphore();
}

int scavengeTenuringAll() {
    int r = scavengeWith(tenureAll, 0, 1);
    signalScavengeSemaphore();
    return r;
}

static oop tenureArgA = 0, tenureArgB = 0;

// Instances of the class in tenureArgA.
static int tenureInstances(ObjectHeader* h) { return h->cls == tenureArgA; }
// Objects whose class or a slot holds tenureArgA.
static int tenureReferrers(ObjectHeader* h) {
    if (h->cls == tenureArgA) return 1;
    if (!hasPtrs(h) || !h->dataPtr) return 0;
    uint32_t* body = objBody(h);
    for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++)
        if (body[i] == tenureArgA) return 1;
    return 0;
}
// One of the two objects.
static int tenurePair(ObjectHeader* h) { return oopOf(h) == tenureArgA || oopOf(h) == tenureArgB; }

int scavengeTenuringInstancesOf(oop cls) {
    tenureArgA = cls;
    return scavengeWith(tenureInstances, 0, 1);
}

int scavengeTenuringReferrersOf(oop x) {
    tenureArgA = x;
    return scavengeWith(tenureReferrers, 0, 1);
}

int scavengeTenuringPair(oop a, oop b) {
    tenureArgA = a;
    tenureArgB = b;
    return scavengeWith(tenurePair, 0, 1);
}

// ---------------------------------------------------------------------------------------------
// New-space policy primitives
// ---------------------------------------------------------------------------------------------

void (*patchAllocThresholdsHook)() = nullptr;

// The value of a Float (its four-byte single-precision body); false for anything else.
static bool floatValue(oop x, double* out) {
    if (!isObjectRef(x) || x == 0 || hdr(x)->cls != sysOop(floatClassOopX) || hasPtrs(hdr(x)) || objDataSize(hdr(x)) < 4)
        return false;
    float f;
    std::memcpy(&f, objBody(hdr(x)), 4);
    *out = f;
    return true;
}

// The saved form of a factor: ten-thousandths, rounded.
static uint32_t savedFactor(double f) { return static_cast<uint32_t>(f * 10000 + 0.5); }

// Checks all three factors before changing anything; a NaN is refused like a factor above 1.0.
PrimResult primSetNewSpacePolicy(oop receiver, oop factors) {
    if (!isObjectRef(factors) || factors == 0 || hdr(factors)->cls != sysOop(arrayClassOopX) || !hasPtrs(hdr(factors)) ||
        objDataSize(hdr(factors)) < 12)
        return primFail(3);
    double f[3];
    bool given[3];
    for (int i = 0; i < 3; i++) {
        oop e = objBody(hdr(factors))[i];
        given[i] = e != nilOop();
        if (given[i] && (!floatValue(e, &f[i]) || std::isnan(f[i]) || f[i] > 1.0)) return primFail(3);
    }
    uint32_t edenWords = (edenEnd - edenStart) / 4;
    uint32_t newSoftLimit = edenSoftLimit;
    if (given[0]) {
        if (f[0] < 0) {
            newSoftLimit = edenEnd - 4 * edenReserveWords;
            imageHeader.newSpaceFactor[0] = 0;
        } else {
            newSoftLimit = edenStart + 4 * static_cast<uint32_t>(edenWords * f[0]);
            imageHeader.newSpaceFactor[0] = savedFactor(f[0]);
        }
    }
    if (given[1]) {
        if (f[1] < 0) {
            pastLimitWords = defaultPastLimitWords;
            imageHeader.newSpaceFactor[1] = 0;
        } else {
            pastLimitWords = static_cast<uint32_t>((pastEnd - pastStart) / 4 * f[1]);
            imageHeader.newSpaceFactor[1] = savedFactor(f[1]);
        }
    }
    if (given[2]) {
        if (f[2] < 0) {
            largeBudget = 5000;
            imageHeader.newSpaceFactor[2] = 0;
        } else {
            largeBudget = static_cast<uint32_t>((1.0 - f[2]) * largeSpaceWords);
            imageHeader.newSpaceFactor[2] = savedFactor(f[2]);
        }
    }
    if (newSoftLimit != edenSoftLimit) {
        // The flush turns the caller's frame into a context: the answer goes into the primitive
        // method's frame first, and the activation is resumed from its context afterwards.
        if (becomeLinks.deliverResult) becomeLinks.deliverResult(receiver);
        oop context = becomeLinks.currentContext ? becomeLinks.currentContext() : 0;
        if (!flushAllStackPages()) {
            if (context && becomeLinks.resumeContext) becomeLinks.resumeContext(context);
            return primFail(1);
        }
        edenSoftLimit = newSoftLimit;
        if (patchAllocThresholdsHook) patchAllocThresholdsHook();
        if (context && becomeLinks.resumeContext) becomeLinks.resumeContext(context);
        if (becomeLinks.continueWithResult) becomeLinks.continueWithResult();
    }
    return primAnswer(receiver);
}

// A new immutable Float of the value, or 0.
static oop newFloat(double v) {
    ObjectHeader* h = allocObject(sysOop(floatClassOopX), 4, flagsImmutable, fillNone);
    if (!h) return 0;
    float f = static_cast<float>(v);
    std::memcpy(objBody(h), &f, 4);
    return oopOf(h);
}

// The fractions that negative factors restore, not those in force.
PrimResult primDefaultNewSpacePolicy(oop) {
    double edenWords = (edenEnd - edenStart) / 4, pastWords = (pastEnd - pastStart) / 4;
    double values[3] = {(edenWords - edenReserveWords) / edenWords, defaultPastLimitWords / pastWords,
                        largeSpaceWords ? (largeSpaceWords - 5000.0) / largeSpaceWords : 0.0};
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, nilOop());
    if (!a) return primFail(1);
    for (int i = 0; i < 3; i++) {
        oop f = newFloat(values[i]);
        if (!f) return primFail(1);
        storeOop(a, static_cast<uint32_t>(i), f);
    }
    return primAnswer(oopOf(a));
}

namespace {
// The glue-called forms (a returned PrimResult changes the calling convention).
uint32_t setNewSpacePolicyEntry(oop r, oop f) { return answerPrimResult(primSetNewSpacePolicy(r, f), 1); }
uint32_t defaultNewSpacePolicyEntry(oop r) { return answerPrimResult(primDefaultNewSpacePolicy(r), 0); }
}  // namespace

void registerScavengePrimitives() {
    registerPrimitive(308, reinterpret_cast<const void*>(setNewSpacePolicyEntry), 1);
    registerPrimitive(309, reinterpret_cast<const void*>(defaultNewSpacePolicyEntry), 0);
}
