// Generation scavenger: Cheney copying through futureSpace, RT as the queue of tenured objects, weak and ephemeron passes.
#include "mman/mmScavenge.h"
#include "mman/mmCards.h"
#include "mman/mmFinalize.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRemembered.h"
#include "mman/mmSegList.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmStress.h"
#include "ext/exError.h"
#include "stack/stZone.h"
#include "tran/tNMethodZone.h"
#include <bit>
#include <cstdlib>
#include <cstring>

uint32_t scavengeCount = 0;
TenurePredicate tenurePredicate = nullptr;
int keepWeakReferents = 0;
int deferEphemerons = 0;
uint32_t weakList = 0;
uint32_t ephemeronListFirst = 0, ephemeronListLast = 0, ephemeronCursor = 0;
uint32_t futureScanMark = 0;
uint32_t deadKeyCount = 0;
uint32_t scavengeServiceCount = 0;
// Frames through the stack zone's walker, translated code through the nMethod zone's.
static void nMethodsAfterScavenge() {
    if (!nmZoneBase) return;
    nmZoneLinks.followIfSurvived = followIfSurvived;
    nMethodZoneAfterScavenge();
}
ScavengeLinks scavengeLinks = {scavengeStacks, nMethodsAfterScavenge, nullptr, nullptr};

static oop* rootSlots[maxScavengeRootSlots];
static uint32_t rootSlotCount = 0;
// The scan index of the RT passes: entries below it (and at or above rtScan) have been scanned.
static uint32_t passIndex = 0;
// Objects tenured once the search for reachable objects ended, so that a key among them counts as
// unreached; their OldSpace headers carry bit 15 (meaningful only in PermSpace) meanwhile.
static oop lateTenured = 0;
static bool finalPhase = false;
constexpr uint32_t lateTenureBit = isInOldRtBit;

int addScavengeRootSlot(oop* slot) {
    if (rootSlotCount >= maxScavengeRootSlots) return 0;
    rootSlots[rootSlotCount++] = slot;
    return 1;
}

void clearScavengeRootSlots() { rootSlotCount = 0; }

// ---------------------------------------------------------------------------------------------
// Object tests
// ---------------------------------------------------------------------------------------------

// An object of eden or pastSpace (immediates and tagged class words first, then the address).
static inline bool inFromSpace(oop x) {
    return isObjectRef(x) && x >= newSpaceStart && x < newSpaceLimit && !(x >= futureStart && x < futureEnd);
}
// A copy made by this scavenge.
static inline bool isFutureCopy(oop x) { return isObjectRef(x) && x >= futureStart && x < futureFill; }
// The new header of a forwarded one.
static inline oop forwardOf(const ObjectHeader* h) { return h->dataPtr & ~3u; }
// Slots of a pointer body, 0 for any other.
static inline uint32_t slotCount(const ObjectHeader* h) {
    return hasPtrs(h) && h->dataPtr ? bodyWordsFor(objDataSize(h)) : 0;
}
// The strong (named) slots of a weak object.
static inline uint32_t namedSlotCount(ObjectHeader* h) {
    uint32_t n = slotCount(h), named = namedFieldsOfClass(classOf(oopOf(h)));
    return named < n ? named : n;
}
// An ephemeron whose key is an object of eden or pastSpace that nothing has reached yet.
static inline bool keyUnreached(const ObjectHeader* h) {
    if (slotCount(h) == 0) return false;
    oop k = objBody(h)[0];
    return inFromSpace(k) && !isForwarded(hdr(k));
}
// A key found only through ephemerons whose keys are unreached: not a copy made before the search ended.
static inline bool keyDeadAtEnd(const ObjectHeader* h) {
    if (slotCount(h) == 0) return false;
    oop k = objBody(h)[0];
    if (inFromSpace(k) && isForwarded(hdr(k))) k = forwardOf(hdr(k));
    if (isObjectRef(k) && k != 0 && isOldSpaceHeader(k)) return (hdr(k)->flags & lateTenureBit) != 0;
    return isNewSpaceObject(k) && !(k >= futureStart && k < futureScanMark);
}

// The end of the scavenge's output: a fatal report that never returns.
[[noreturn]] static void scavengeOutOfMemory(int line) {
    reportError(nullptr, scavengeOutOfMemoryFlags, __FILE__, line);
    std::_Exit(static_cast<int>(scavengeOutOfMemoryFlags));
}

// ---------------------------------------------------------------------------------------------
// Copying and tenuring
// ---------------------------------------------------------------------------------------------

// True for a header whose body is a LargeSpace or FixedSpace chunk.
static inline bool hasChunkBody(const ObjectHeader* h) {
    uint32_t f = sizeField(h);
    return f == sizeCodeLarge || isFixedSizeCode(f);
}

// Copies a body of words. Most bodies a scavenge moves are a few words (contexts and their stacks
// above all), which a loop copies faster than a call into the C library; larger ones take that call.
constexpr uint32_t loopCopyMostWords = 16;
static inline void copyBodyWords(uint32_t* to, const uint32_t* from, uint32_t words) {
    if (words > loopCopyMostWords) {
        std::memcpy(to, from, 4 * words);
        return;
    }
    volatile uint32_t* v = to;   // volatile: the loop is not turned back into a library call
    for (uint32_t i = 0; i < words; i++) v[i] = from[i];
}

// Header, size word and body at futureFill; weak objects and ephemerons with unreached keys are listed.
ObjectHeader* copyToFutureSpace(ObjectHeader* h) {
    bool chunk = hasChunkBody(h);
    bool extended = !chunk && sizeField(h) == sizeCodeExtended;
    uint32_t bytes = chunk ? 0 : objDataSize(h);
    uint32_t words = bodyWordsFor(bytes);
    uint64_t total = headerBytes + (extended ? 4 : 0) + 4ull * words;
    if (futureFill + total > futureEnd) return nullptr;
    ObjectHeader* n = hdr(futureFill);
    n->cls = h->cls;
    n->flags = h->flags & ~rtCountBits;
    if (chunk) {
        n->dataPtr = h->dataPtr;
    } else {
        uint32_t body = futureFill + headerBytes + (extended ? 4 : 0);
        if (extended) wordAt(body)[-1] = bytes;
        copyBodyWords(wordAt(body), objBody(h), words);
        n->dataPtr = body;
    }
    futureFill += static_cast<uint32_t>(total);
    if (!keepWeakReferents) {
        if (isWeakObject(h)) {
            h->cls = weakList;
            weakList = oopOf(h);
        } else if (isEphemeronObject(h) && keyUnreached(h)) {
            h->cls = 0;
            if (ephemeronListLast) hdr(ephemeronListLast)->cls = oopOf(h);
            else ephemeronListFirst = oopOf(h);
            ephemeronListLast = oopOf(h);
        }
    }
    return n;
}

// Whether the class or a slot of a new-space pointer object is a new-space object: what the RT
// passes would scavenge in its copy. A copy of one that holds only immediates and old objects
// has nothing to scan and would leave RT at once.
static bool holdsNewSpaceObject(ObjectHeader* h) {
    if (isNewSpaceObject(h->cls)) return true;
    const uint32_t* body = objBody(h);
    for (uint32_t i = 0, n = slotCount(h); i < n; i++)
        if (isNewSpaceObject(body[i])) return true;
    return false;
}

// An OldSpace copy; pointer copies that hold new-space objects are entered in RT so that the RT
// passes scan them.
static ObjectHeader* tenureCopy(ObjectHeader* h, int gray) {
    bool queue = hasPtrs(h) && holdsNewSpaceObject(h);
    if (queue && !(h->flags & inRtBit) && rtFullForScavenge()) return nullptr;  // it could not be queued
    bool chunk = hasChunkBody(h);
    uint32_t flags = h->flags & ~rtCountBits;
    ObjectHeader* n;
    if (chunk) {
        n = allocOld(h->cls, 0, flags, fillNone, 1);
        if (!n) return nullptr;
        n->dataPtr = h->dataPtr;
        n->flags = withSizeField(n->flags, sizeField(h));
    } else {
        uint32_t bytes = objDataSize(h);
        n = allocTenured(h->cls, bytes, flags);
        if (!n) return nullptr;
        copyBodyWords(objBody(n), objBody(h), bodyWordsFor(bytes));
    }
    if (!queue || (n->flags & inRtBit)) {
        if (gray) incMarkObject(n);
        return n;
    }
    if (!rememberInRt(n)) {
        // The body stays with the new-space object when it is a chunk; the rest goes back.
        if (chunk) {
            n->dataPtr = 0;
            n->flags = withSizeField(n->flags, 0);
        }
        freeOldObject(n);
        return nullptr;
    }
    if (gray) incMarkObject(n);
    return n;
}

// Marks and lists an object tenured after the search ended (without a list, it is left unmarked).
static void noteLateTenure(ObjectHeader* n) {
    if (!lateTenured) lateTenured = newObjectList();
    if (lateTenured && appendToObjectList(&lateTenured, oopOf(n))) n->flags |= lateTenureBit;
}

// Clears the marks of the late tenured objects and gives their list back.
static void forgetLateTenures() {
    if (!lateTenured) return;
    oop c = lateTenured;
    do {
        uint32_t* w = objectListWords(c);
        for (uint32_t i = 0; i < w[objectListCountX]; i++) hdr(w[objectListFirstEntryX + i])->flags &= ~lateTenureBit;
        c = objectListNext(c);
    } while (c != lateTenured);
    freeObjectList(lateTenured);
    lateTenured = 0;
}

// The OldSpace copy, noted when it is made after the search for reachable objects ended.
ObjectHeader* tenureObject(ObjectHeader* h, int gray) {
    ObjectHeader* n = tenureCopy(h, gray);
    if (n && finalPhase) noteLateTenure(n);
    return n;
}

// The collector's compaction, when linked, is the last way to make room.
void reclaimOldSpace() {
    endTenureArea();
    if (scavengeLinks.reclaimOldSpace) scavengeLinks.reclaimOldSpace();
    rtGrowthRefused = 0;  // the compaction may have made room for a larger table
}

ObjectHeader* tenureOrCollect(ObjectHeader* h, int gray) {
    reclaimOldSpace();
    ObjectHeader* n = tenureObject(h, gray);
    if (!n) scavengeOutOfMemory(__LINE__);
    return n;
}

// Early tenuring below the boundary, else the predicate (always asked) or prefer-tenure decide.
oop scavengeObject(ObjectHeader* h, int gray, int preferTenure) {
    uint32_t a = oopOf(h);
    bool tenureFirst;
    if (earlyTenureBoundary && a >= pastStart && a < earlyTenureBoundary && sizeField(h) != sizeCodeLarge) {
        tenureFirst = true;
    } else {
        tenureFirst = tenurePredicate && tenurePredicate(h);
        if (preferTenure) tenureFirst = true;
    }
    ObjectHeader* n;
    if (tenureFirst) {
        n = tenureObject(h, gray);
        if (!n) n = copyToFutureSpace(h);
    } else {
        n = copyToFutureSpace(h);
        if (!n) n = tenureObject(h, gray);
    }
    if (!n) n = tenureOrCollect(h, gray);
    h->dataPtr = oopOf(n) | forwardedBit;
    return oopOf(n);
}

// ---------------------------------------------------------------------------------------------
// Scanning
// ---------------------------------------------------------------------------------------------

// What a scan found: a new-space referent left, a referent now in OldSpace, an object scavenged.
constexpr uint32_t scanRefersNew = 1, scanTenured = 2, scanCopied = 4;

// One slot: forwards followed, young referents scavenged.
static inline uint32_t scanSlot(uint32_t* slot, int gray, int preferTenure) {
    oop x = *slot;
    if (!inFromSpace(x)) return isFutureCopy(x) ? scanRefersNew : 0;
    ObjectHeader* h = hdr(x);
    uint32_t r = 0;
    oop n;
    if (isForwarded(h)) {
        n = forwardOf(h);
    } else {
        n = scavengeObject(h, gray, preferTenure);
        r = scanCopied;
    }
    *slot = n;
    return r | (n < newSpaceLimit ? scanRefersNew : scanTenured);
}

// n body slots from slot `from` of an OldSpace or PermSpace object. Tenuring a referent may
// compact OldSpace when it finds no room, which moves bodies: the body is found again through its
// header before each slot is read and after each referent is scavenged.
static uint32_t scanBodySlots(ObjectHeader* h, uint32_t from, uint32_t n, int gray) {
    uint32_t r = 0;
    for (uint32_t i = from; i < from + n; i++) {
        oop x = objBody(h)[i];
        if (!inFromSpace(x)) {
            if (isFutureCopy(x)) r |= scanRefersNew;
            continue;
        }
        ObjectHeader* y = hdr(x);
        oop m;
        if (isForwarded(y)) {
            m = forwardOf(y);
        } else {
            m = scavengeObject(y, gray, 0);
            r |= scanCopied;
        }
        objBody(h)[i] = m;
        r |= m < newSpaceLimit ? scanRefersNew : scanTenured;
    }
    return r;
}

// A run of slots.
static uint32_t scanSlots(uint32_t* slots, uint32_t n, int gray) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; i++) r |= scanSlot(slots + i, gray, 0);
    return r;
}

void scanSlotsForScavenge(uint32_t* slots, uint32_t n, int gray) { scanSlots(slots, n, gray); }

// The class (prefer-tenure) and the first n slots; a PermSpace object that gained an OldSpace
// referent goes to OldRt.
static uint32_t scanRemembered(ObjectHeader* h, uint32_t n, int gray) {
    uint32_t r = scanSlot(&h->cls, gray, 1);
    if (n) r |= scanBodySlots(h, 0, n, gray);
    if ((r & scanTenured) && isPermSpaceHeader(oopOf(h)) && !(h->flags & isInOldRtBit) && !rememberInOldRt(h))
        scavengeOutOfMemory(__LINE__);
    return r;
}

int scanRememberedObject(ObjectHeader* h, uint32_t n, int gray) {
    return (scanRemembered(h, n, gray) & scanRefersNew) ? 1 : 0;
}

// Card `card` of a large object of n slots.
static uint32_t scanCard(ObjectHeader* h, uint32_t card, uint32_t n, int gray) {
    uint32_t from = card * cardSlots;
    return scanBodySlots(h, from, n - from < cardSlots ? n - from : cardSlots, gray);
}

// A large RT entry scanned card by card: its new-space references move into card marks, so the
// answer has no scanRefersNew (and the entry may leave RT). A class in new space, or no memory
// for the marks, keeps the whole object in RT.
static uint32_t scanIntoCards(ObjectHeader* e, int gray) {
    uint32_t r = scanSlot(&e->cls, gray, 1);
    CardedObject* c = (r & scanRefersNew) ? nullptr : cardEntryFor(e);
    uint32_t n = slotCount(e);
    if (!c) return r | scanBodySlots(e, 0, n, gray);
    for (uint32_t card = 0; card < c->cards; card++) {
        uint32_t s = scanCard(e, card, n, gray);
        setCard(c, card, (s & scanRefersNew) != 0);
        r |= s & ~scanRefersNew;
    }
    return r;
}

// An ordinary RT entry's scan: whole, or by cards when it is large.
static uint32_t scanEntry(ObjectHeader* e, int gray) {
    return isCardable(e) ? scanIntoCards(e, gray) : scanRemembered(e, slotCount(e), gray);
}

// Which carded objects a pass scans: all of them, or (while the incremental collector marks)
// the marked ones with graying, then the others.
enum class CardedPass { all, marked, unmarked };

// The set cards of the carded objects of a pass; a card stays set only while it refers to new
// space. An entry whose object is no longer cardable (given back, changed in size or kind) is
// given up, the object remembered whole in RT when it is still a pointer object.
static void scanCardedObjects(CardedPass pass) {
    int gray = pass == CardedPass::marked;
    // No entry is added while the scan runs (stores made during a scavenge remember whole), so
    // the entries stay where they are.
    for (uint32_t k = 0; k < cardedCount; k++) {
        CardedObject* c = &cardedObjects[k];
        if (!c->object) continue;
        ObjectHeader* h = hdr(c->object);
        if (pass != CardedPass::all && ((h->flags & isMarkedBit) != 0) != gray) continue;
        uint32_t n = slotCount(h);
        if (!isCardable(h) || c->cards != cardsForSlots(n)) {
            forgetCards(h);
            if (h->cls != 0 && hasPtrs(h) && !(h->flags & inRtBit) && !rememberInRt(h)) scavengeOutOfMemory(__LINE__);
            continue;
        }
        for (uint32_t w = 0, words = (c->cards + 31) / 32; w < words; w++) {
            for (uint32_t set = c->bits[w]; set; set &= set - 1) {
                uint32_t card = 32 * w + static_cast<uint32_t>(std::countr_zero(set));
                if (!(scanCard(h, card, n, gray) & scanRefersNew)) setCard(c, card, false);
            }
        }
    }
}

// The Cheney scan of the copies from s; answers where it stopped (futureFill).
static uint32_t scanFutureSpace(uint32_t s, int gray) {
    while (s < futureFill) {
        ObjectHeader* h = hdr(s);
        scanSlot(&h->cls, gray, 1);
        bool chunk = hasChunkBody(h);
        uint32_t n = slotCount(h);
        if (n) {
            if (!keepWeakReferents && isWeakObject(h)) n = namedSlotCount(h);
            else if (deferEphemerons && isEphemeronObject(h) && keyUnreached(h)) n = 0;
            if (n) scanSlots(objBody(h), n, gray);
        }
        if (chunk) s += headerBytes;
        else s += headerBytes + (sizeField(h) == sizeCodeExtended ? 4 : 0) + 4 * bodyWordsFor(objDataSize(h));
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// RT regions: [0, deferred) deferred, [deferred, passIndex) scanned, [passIndex, count) to scan
// ---------------------------------------------------------------------------------------------

static inline uint32_t deferredEntries() { return (rtScan - rtStart) / 4; }

// Exchanges entry j (at or above the deferred region) into the deferred region.
static void deferEntry(uint32_t j) {
    uint32_t d = deferredEntries();
    uint32_t t = rtEntry(j);
    rtEntry(j) = rtEntry(d);
    rtEntry(d) = t;
    rtScan += 4;
}

// Removes entry k without disturbing which entries are deferred, scanned or still to scan.
static void dropEntry(uint32_t k) {
    hdr(rtEntry(k))->flags &= ~inRtBit;
    uint32_t d = deferredEntries();
    if (k < d) {
        rtEntry(k) = rtEntry(d - 1);
        rtScan -= 4;
        k = d - 1;
    }
    if (k < passIndex) {
        rtEntry(k) = rtEntry(passIndex - 1);
        passIndex--;
        k = passIndex;
    }
    rtFill -= 4;
    rtEntry(k) = *wordAt(rtFill);
}

// Moves deferred entry k back to the ordinary entries (as scanned).
static void undeferEntry(uint32_t k) {
    uint32_t d = deferredEntries();
    uint32_t t = rtEntry(k);
    rtEntry(k) = rtEntry(d - 1);
    rtEntry(d - 1) = t;
    rtScan -= 4;
}

// While the incremental collector marks: marked entries scanned with the gray flag.
static void markedPass() {
    for (uint32_t j = passIndex; j < rtCount();) {
        ObjectHeader* e = hdr(rtEntry(j));
        if (!(e->flags & isMarkedBit)) {
            j++;
        } else if (!keepWeakReferents && isWeakObject(e)) {
            scanRemembered(e, namedSlotCount(e), 1);
            j++;
        } else if (scanEntry(e, 1) & scanRefersNew) {
            j++;
        } else {
            dropEntry(j);
        }
    }
    passIndex = rtCount();
}

// Ordinary entries from the scan index: unreached-key ephemerons and weak objects deferred,
// others scanned and dropped once they no longer refer to new space.
static void rtPass() {
    uint32_t d = deferredEntries();
    for (uint32_t j = passIndex > d ? passIndex : d; j < rtCount();) {
        ObjectHeader* e = hdr(rtEntry(j));
        if (!keepWeakReferents && isEphemeronObject(e) && keyUnreached(e)) {
            deferEntry(j++);
        } else if (!keepWeakReferents && isWeakObject(e)) {
            scanRemembered(e, namedSlotCount(e), 0);
            deferEntry(j++);
        } else if (scanEntry(e, 0) & scanRefersNew) {
            j++;
        } else {
            dropEntry(j);
        }
    }
    passIndex = rtCount();
}

// The final pass's version: ephemerons with dead keys deferred unscanned.
static void finalRtPass() {
    uint32_t d = deferredEntries();
    for (uint32_t j = passIndex > d ? passIndex : d; j < rtCount();) {
        ObjectHeader* e = hdr(rtEntry(j));
        if (isEphemeronObject(e) && keyDeadAtEnd(e)) {
            deferEntry(j++);
        } else if (isWeakObject(e)) {
            scanRemembered(e, namedSlotCount(e), 0);
            deferEntry(j++);
        } else if (scanRemembered(e, slotCount(e), 0) & scanRefersNew) {
            j++;
        } else {
            dropEntry(j);
        }
    }
    passIndex = rtCount();
}

// Chain elements and deferred ephemerons whose keys were reached are scanned; answers progress.
static bool reachedEphemeronStep() {
    bool progress = false;
    uint32_t prev = 0;
    for (uint32_t e = ephemeronListFirst; e;) {
        ObjectHeader* old = hdr(e);
        uint32_t next = old->cls;
        ObjectHeader* copy = hdr(forwardOf(old));
        if (keyUnreached(copy)) {
            prev = e;
        } else {
            if (prev) hdr(prev)->cls = next;
            else ephemeronListFirst = next;
            if (ephemeronListLast == e) ephemeronListLast = prev;
            scanRemembered(copy, slotCount(copy), 0);
            progress = true;
        }
        e = next;
    }
    for (uint32_t k = deferredEntries(); k-- > 0;) {
        ObjectHeader* e = hdr(rtEntry(k));
        if (!isEphemeronObject(e) || keyUnreached(e)) continue;
        uint32_t r = scanRemembered(e, slotCount(e), 0);
        if (r & scanCopied) progress = true;
        if (r & scanRefersNew) undeferEntry(k);
        else dropEntry(k);
    }
    return progress;
}

// One round of the final pass: chain elements after the cursor, ordinary entries, deferred ephemerons.
static void finalEphemeronRound() {
    uint32_t e = ephemeronCursor ? hdr(ephemeronCursor)->cls : ephemeronListFirst;
    while (e) {
        ObjectHeader* copy = hdr(forwardOf(hdr(e)));
        scanRemembered(copy, slotCount(copy), 0);
        ephemeronCursor = e;
        e = hdr(e)->cls;
    }
    finalRtPass();
    for (uint32_t k = deferredEntries(); k-- > 0;) {
        ObjectHeader* d = hdr(rtEntry(k));
        if (isEphemeronObject(d) && slotCount(d) && inFromSpace(objBody(d)[0])) scanRemembered(d, slotCount(d), 0);
    }
}

// Every chain element and deferred ephemeron now has a dead key: all are queued or none.
static void queueDeadKeyedEphemerons() {
    uint32_t n = 0;
    for (uint32_t e = ephemeronListFirst; e; e = hdr(e)->cls) n++;
    for (uint32_t k = 0, d = deferredEntries(); k < d; k++)
        if (isEphemeronObject(hdr(rtEntry(k)))) n++;
    deadKeyCount = n;
    if (n == 0 || !ensureFinalizationRoom(n)) return;
    for (uint32_t e = ephemeronListFirst; e; e = hdr(e)->cls) finalizeAndClearWeak(hdr(forwardOf(hdr(e))));
    for (uint32_t k = 0, d = deferredEntries(); k < d; k++) {
        ObjectHeader* x = hdr(rtEntry(k));
        if (isEphemeronObject(x)) finalizeAndClearWeak(x);
    }
}

// The finalization queue joins the deferred entries so that the weak pass processes it.
static void deferFinalizationQueue() {
    oop q = sysOop(finalizationQueueOopX);
    if (q == nilOop() || !isObjectRef(q) || q == 0 || isNewSpaceHeader(q)) return;
    ObjectHeader* h = hdr(q);
    if (isPermSpaceHeader(q) && !(h->flags & isInOldRtBit) && !rememberInOldRt(h)) scavengeOutOfMemory(__LINE__);
    if (h->flags & inRtBit) return;
    if (!rememberInRt(h)) return;
    deferEntry(rtCount() - 1);
    passIndex++;
}

int followIfSurvived(uint32_t* slot) {
    oop x = *slot;
    if (isFutureCopy(x)) return 1;
    if (inFromSpace(x) && isForwarded(hdr(x))) {
        *slot = forwardOf(hdr(x));
        return 1;
    }
    return 0;
}

// Dead referents become the tombstone (and the object is queued); tenured ones may need OldRt.
int processWeakObject(ObjectHeader* h) {
    bool refersNew = isNewSpaceObject(h->cls);
    uint32_t n = slotCount(h), named = namedSlotCount(h);
    uint32_t* body = n ? objBody(h) : nullptr;
    for (uint32_t i = 0; i < named; i++)
        if (isNewSpaceObject(body[i])) refersNew = true;
    bool died = false, tenured = false;
    oop tombstone = sysOop(weakTombstoneOopX);
    for (uint32_t i = named; i < n; i++) {
        oop x = body[i];
        if (inFromSpace(x)) {
            if (isForwarded(hdr(x))) {
                oop f = forwardOf(hdr(x));
                body[i] = f;
                if (f < newSpaceLimit) refersNew = true;
                else tenured = true;
            } else {
                body[i] = tombstone;
                died = true;
            }
        } else if (isFutureCopy(x)) {
            refersNew = true;
        }
    }
    if (died) finalizationEnqueue(h);
    if (tenured && isPermSpaceHeader(oopOf(h))) {
        if (!(h->flags & isInOldRtBit) && !rememberInOldRt(h)) scavengeOutOfMemory(__LINE__);
        if (memIncMarking && scavengeLinks.handWeakToMarker) scavengeLinks.handWeakToMarker(h);
    }
    return refersNew ? 1 : 0;
}

// Deferred entries: weak ones processed, ephemerons kept only while they refer to new space; then
// the weak copies in futureSpace.
static void weakPass() {
    for (uint32_t k = deferredEntries(); k-- > 0;) {
        ObjectHeader* e = hdr(rtEntry(k));
        int keep = isWeakObject(e) ? processWeakObject(e) : objectRefersToNew(e);
        if (!keep) removeRtEntryAt(k);
    }
    rtScan = rtStart;
    for (uint32_t e = weakList; e; e = hdr(e)->cls) processWeakObject(hdr(forwardOf(hdr(e))));
}

// The low-space warning when OldSpace's room after the scavenge is under the threshold.
static void lowSpaceTest() {
    if (lowSpaceThreshold == 0) return;
    writeBackSegmentCache();
    uint32_t g = currentSegment ? segmentGapWords(&oldCache) : 0;
    uint32_t h = oldSpaceHeadroom, t = lowSpaceThreshold / 4;
    bool enough = (g >= h && g + freeWords >= t + h) || (someSegmentHasGap(h) && oldSpaceSlotsAvailable() >= t);
    if (!enough) memRequestInterrupt(lowSpaceInterrupt);
}

// ---------------------------------------------------------------------------------------------
// The scavenge
// ---------------------------------------------------------------------------------------------

int scavengeWith(TenurePredicate predicate, int forced, int kind) {
    keepWeakReferents = kind == 1;
    deferEphemerons = kind != 1;
    weakList = ephemeronListFirst = ephemeronListLast = ephemeronCursor = 0;
    futureScanMark = 0;
    deadKeyCount = 0;
    uint32_t youngWords = (pastFill - pastStart) / 4 + (edenPtr - edenStart) / 4;
    if (!forced && !someSegmentHasGap(youngWords)) return 0;
    if (!rtObject && !createRememberedTables(rtGrowthEntries)) return 0;  // RT is the queue of tenured objects

    tenurePredicate = setTenureLimits(predicate);
    scavengeCount++;
    memScavengeInProgress = 1;
    rtGrowthRefused = 0;
    uint32_t s = futureStart;
    futureFill = futureStart;

    // Marked entries first, so that what they reach is grayed for the incremental marker.
    if (memIncMarking) {
        rtScan = rtStart;
        passIndex = 0;
        scanCardedObjects(CardedPass::marked);
        uint32_t before;
        do {
            markedPass();
            before = rtCount();
            s = scanFutureSpace(s, 1);
        } while (rtCount() != before);
    }

    // Roots: frames and the registered slots.
    rtScan = 0;
    stackZoneLinks.scavengeObject = scavengeObject;
    if (scavengeLinks.scavengeStacks) scavengeLinks.scavengeStacks();
    for (uint32_t i = 0; i < rootSlotCount; i++) scanSlot(rootSlots[i], 0, 0);

    // Everything reachable from the cards, RT and the copies, until neither grows.
    scanCardedObjects(memIncMarking ? CardedPass::unmarked : CardedPass::all);
    rtScan = rtStart;
    passIndex = 0;
    for (;;) {
        rtPass();
        uint32_t before = rtCount();
        s = scanFutureSpace(s, 0);
        if (rtCount() == before) break;
    }
    deferFinalizationQueue();

    // Ephemerons whose keys get reached are traced, until nothing more is reached.
    for (;;) {
        bool progress = reachedEphemeronStep();
        bool grew = false, moved = false;
        if (rtCount() > passIndex) {
            rtPass();
            grew = true;
        }
        if (s < futureFill) {
            s = scanFutureSpace(s, 0);
            moved = true;
        }
        if (!progress && !grew && !moved) break;
    }

    // What is copied from now on is reachable only through ephemerons with unreached keys.
    futureScanMark = s;
    deferEphemerons = 0;
    finalPhase = !keepWeakReferents;
    for (;;) {
        uint32_t lastBefore = ephemeronListLast, sBefore = s;
        finalEphemeronRound();
        if (s < futureFill) s = scanFutureSpace(s, 0);
        if (ephemeronListLast == lastBefore && s == sBefore && rtCount() == passIndex) break;
    }
    queueDeadKeyedEphemerons();
    finalPhase = false;
    forgetLateTenures();

    if (scavengeLinks.nMethodZoneAfterScavenge) scavengeLinks.nMethodZoneAfterScavenge();
    weakPass();
    dropCleanCardedObjects();
    recomputeRtSoftLimit();

    endTenureArea();

    // Flip: eden empty, the copies become pastSpace.
    edenPtr = edenStart;
    uint32_t oldPastStart = pastStart, oldPastEnd = pastEnd;
    pastStart = futureStart;
    pastFill = futureFill;
    pastEnd = futureEnd;
    futureStart = oldPastStart;
    futureEnd = oldPastEnd;
    futureFill = futureStart;

    afterScavengeLargeSpace();
    afterScavengeFixedSpace();
    shrinkRt();
    shrinkFinalizationQueue();
    signalFinalization();
    markNewSpaceEnds();

    if (rtOverflowed) memRequestInterrupt(scavengeInterrupt);
    else scavengeServiceCount = memInterruptRequests[scavengeInterrupt];
    memScavengeInProgress = 0;
    rtGrowthRefused = 0;
    lowSpaceTest();
    stressAfterCollection("a scavenge");
    return 1;
}
