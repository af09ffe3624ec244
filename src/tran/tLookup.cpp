// Method lookup: the two-way lookup cache, method dictionary search up the superclass chain, the
// nMethod hash-table searches, invalidation after method changes and scavenges, primitive queries.
#include "tran/tLookup.h"
#include "ext/exOptions.h"
#include "mman/mmLoadCheck.h"
#include <cstring>
#include <initializer_list>

uint32_t cacheReplaceFlag = 0;
uint32_t linearSearchLimit = defaultLinearSearchLimit;
oop lastFailedMethod = 0;
LookupLinks lookupLinks = {nullptr, nullptr, nullptr};

// Longest superclass chain followed; a longer one can only be a loop in a damaged image.
constexpr uint32_t maxChainLength = 100000;

// The cache of primitiveEquivalentClass: the last class asked about, its withStore flag and answer.
static oop equivalentLastClass = 0;
static int equivalentLastWithStore = 0;
static oop equivalentLastAnswer = 0;
// The primitive numbers of the standard classes for the three selectors, computed once.
static bool standardNumbersKnown = false;
static uint32_t standardNumbers[4][3];

// ---------------------------------------------------------------------------------------------
// Object access
// ---------------------------------------------------------------------------------------------

// True for a heap object reference (not 0, not an immediate).
static bool isHeapObject(oop x) { return x != 0 && isObjectRef(x); }

// Slot i of a pointer object, or nil when it has no such slot.
static oop slotOrNil(oop x, uint32_t i) {
    if (!isHeapObject(x)) return nilOop();
    ObjectHeader* h = hdr(x);
    if (!hasPtrs(h) || objDataSize(h) < 4 * (i + 1)) return nilOop();
    return objBody(h)[i];
}

// The identity hash an object already has (0 for none), without assigning one.
static uint32_t existingHash(oop x) { return isHeapObject(x) ? hdr(x)->flags & hashMask : 0; }

// The hash a sorted dictionary orders a key by: identity hash, or a SmallInteger's value.
static int32_t keyHash(oop key) {
    if (isSmallInteger(key)) return smallIntegerValue(key);
    if (isHeapObject(key)) return static_cast<int32_t>(hdr(key)->flags & hashMask);
    return static_cast<int32_t>(key >> 2);
}

// A hybrid context's tagged class word stands for the class in that registry slot.
static oop resolveClass(oop cls) { return (cls & 1) ? sysOopBody[cls >> 2] : cls; }

// ---------------------------------------------------------------------------------------------
// Method headers
// ---------------------------------------------------------------------------------------------

// Reads the block flag and argument count from either header form, without trusting the method.
MethodHeaderFacts methodHeaderFacts(oop method) {
    MethodHeaderFacts f{false, false, 0};
    if (!isHeapObject(method) || !hasPtrs(hdr(method)) || objDataSize(hdr(method)) < 4) return f;
    oop w = objBody(hdr(method))[0];
    if (isSmallInteger(w)) {
        f.block = (w & 0x80) != 0;
        f.numArgs = (w >> 4) & 3;
        f.valid = true;
        return f;
    }
    if (!isHeapObject(w) || hasPtrs(hdr(w)) || objDataSize(hdr(w)) < 1) return f;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(objBody(hdr(w)));
    uint8_t h = b[0];
    f.block = (h & 0x20) != 0;
    if (h & 0x80) {
        if (objDataSize(hdr(w)) < 4) return f;
        f.numArgs = b[1];
    } else {
        f.numArgs = (h >> 2) & 3;
    }
    f.valid = true;
    return f;
}

// The hash table an nMethod of the method belongs in.
static uint32_t tableForMethod(oop method) {
    MethodHeaderFacts f = methodHeaderFacts(method);
    if (!f.block) return methodTableX;
    return f.numArgs < 3 ? f.numArgs : 3;
}

// ---------------------------------------------------------------------------------------------
// Lookup cache
// ---------------------------------------------------------------------------------------------

// The first probe of (selector, class): the sum of the two hashes (or of the class hash and the value).
static uint32_t firstProbe(oop selector, oop cls) {
    uint32_t key = 0;
    if (isSmallInteger(selector)) key = static_cast<uint32_t>(smallIntegerValue(selector));
    else if (isImmediate(selector)) key = selector >> 2;
    else if (selector) key = hdr(selector)->flags;
    uint32_t classKey = isHeapObject(cls) ? hdr(cls)->flags : 0;
    return (classKey + key) & lookupCacheMask;
}
// The second probe after a first one.
static uint32_t secondProbe(uint32_t h) { return (h + lookupSecondProbeStep) & lookupCacheMask; }

// True when entry i answers (selector, class).
static bool cacheHit(uint32_t i, oop selector, oop cls) {
    const LookupCacheEntry& e = lookupCache[i];
    return e.cls == cls && e.cls != 0 && nmAt(e.nMethod)->selector == selector;
}

// Sets or clears the young-class bit of entry i.
static void setYoungBit(uint32_t i, bool young) {
    uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    if (young) youngCacheMap[i / 8] |= bit;
    else youngCacheMap[i / 8] &= static_cast<uint8_t>(~bit);
}
// True when entry i has its young-class bit.
static bool youngBit(uint32_t i) { return (youngCacheMap[i / 8] >> (i % 8)) & 1; }

// Empties entry i.
static void emptyEntry(uint32_t i) {
    lookupCache[i] = {0, 0};
    setYoungBit(i, false);
}

// The entry to fill for a miss: an empty probe before a taken one, else the way the flag says.
static uint32_t chooseEntry(uint32_t h1, uint32_t h2) {
    bool empty1 = lookupCache[h1].cls == 0, empty2 = lookupCache[h2].cls == 0;
    if (empty1 && !empty2) return h1;
    if (!empty1 && empty2) return h2;
    return cacheReplaceFlag ? h2 : h1;
}

// Fills entry i, marking it when the class is young (a stale bit of an earlier occupant goes).
static void fillEntry(uint32_t i, oop cls, uint32_t nm) {
    lookupCache[i] = {cls, nm};
    setYoungBit(i, isNewSpaceObject(cls));
}

// Forgets the cached answers of primitiveEquivalentClass.
static void clearEquivalenceCaches() {
    equivalentLastClass = 0;
    equivalentLastWithStore = 0;
    equivalentLastAnswer = 0;
    standardNumbersKnown = false;
}

// ---------------------------------------------------------------------------------------------
// Method dictionaries
// ---------------------------------------------------------------------------------------------

// The method a dictionary holds for selector, or 0: linear below the limit, else binary by key hash.
static oop searchDictionary(oop dict, oop selector, int32_t selectorHash) {
    if (!isHeapObject(dict) || dict == nilOop()) return 0;
    ObjectHeader* h = hdr(dict);
    if (!hasPtrs(h)) return 0;
    uint32_t slots = objDataSize(h) / 4;
    oop dictClass = classOf(dict);
    if (!isClassObject(dictClass)) return 0;
    uint32_t named = classNamedCount(dictClass);
    if (named >= slots) return 0;
    const oop* pairs = objBody(h) + named;
    uint32_t indexed = slots - named;
    uint32_t keys = indexed & ~1u;   // a lone last slot has no value
    if (indexed < linearSearchLimit) {
        uint32_t i = 0;
        for (; i + 8 <= keys; i += 8) {
            if (pairs[i] == selector) return pairs[i + 1];
            if (pairs[i + 2] == selector) return pairs[i + 3];
            if (pairs[i + 4] == selector) return pairs[i + 5];
            if (pairs[i + 6] == selector) return pairs[i + 7];
        }
        for (; i < keys; i += 2)
            if (pairs[i] == selector) return pairs[i + 1];
        return 0;
    }
    if (keys == 0) return 0;
    // Positions count from 1; keys stand at odd positions.
    auto at = [pairs](int32_t position) { return pairs[position - 1]; };
    int32_t lo = 1, hi = static_cast<int32_t>(keys) - 1;
    while (lo <= hi) {
        int32_t mid = ((lo + hi) | 2) >> 1;
        int32_t midHash = keyHash(at(mid));
        if (midHash == selectorHash) {
            for (int32_t p = mid; p >= 1 && keyHash(at(p)) == selectorHash; p -= 2)
                if (at(p) == selector) return at(p + 1);
            for (int32_t p = mid + 2; p <= static_cast<int32_t>(keys) - 1 && keyHash(at(p)) == selectorHash; p += 2)
                if (at(p) == selector) return at(p + 1);
            return 0;
        }
        if (midHash < selectorHash) lo = mid + 2;
        else hi = mid - 2;
    }
    return 0;
}

// The CompiledMethod's word that names the class it was compiled for.
constexpr uint32_t methodClassSlot = 1;

// True when the method may run on instances of cls although its class word names a class that
// cls does not inherit from (two classes exchanged by become leave each one's methods naming the
// other): the fields the method can reach (those of a pointer class word) are fields of every
// instance of cls, and the class word is none whose instances the translator knows by their tag
// or their body (SmallInteger, Character, Float, Double).
static bool methodShapeFitsClass(oop owner, oop cls) {
    if (!sysOopBody || !isHeapObject(owner) || !isClassObject(owner) || !isClassObject(cls)) return false;
    for (uint32_t x : {smallIntegerClassOopX, characterClassOopX, floatClassOopX, doubleClassOopX})
        if (owner == sysOopBody[x]) return false;
    uint32_t ownerFormat = classFormat(owner), format = classFormat(cls);
    if (!(ownerFormat & formatPointers)) return true;
    return (format & formatPointers) && (ownerFormat & formatNamedMask) <= (format & formatNamedMask);
}

// True when the method was compiled for cls or one of its superclasses, or its field accesses
// fit every instance of cls anyway.
static bool methodFitsClass(oop method, oop cls) {
    oop owner = slotOrNil(method, methodClassSlot);
    oop nil = nilOop();
    uint32_t steps = 0;
    for (oop c = cls; isHeapObject(c) && c != nil && steps < maxChainLength; c = slotOrNil(c, classSuperclassSlot), steps++)
        if (c == owner) return true;
    return methodShapeFitsClass(owner, cls);
}

// The method one class's own dictionary holds for selector, or 0 (also for a value that cannot
// run as a method, or a method of a class that receiverClass does not inherit from: a damaged
// dictionary never hands the translator something else).
static oop searchClass(oop cls, oop selector, oop receiverClass) {
    oop m = searchDictionary(slotOrNil(cls, methodDictionarySlot), selector, keyHash(selector));
    return m && isMethodObject(m) && methodFitsClass(m, receiverClass) ? m : 0;
}

// Searches the dictionaries from cls up the superclass chain; 0 when none holds selector.
oop lookupCompiledMethod(oop selector, oop cls) {
    cls = resolveClass(cls);
    oop nil = nilOop();
    uint32_t steps = 0;
    for (oop c = cls; isHeapObject(c) && c != nil && steps < maxChainLength; c = slotOrNil(c, classSuperclassSlot), steps++) {
        oop m = searchClass(c, selector, cls);
        if (m) return m;
    }
    return 0;
}

// True when neither the selector (an object) nor the class lacks an identity hash.
static bool hashesAssigned(oop selector, oop cls) {
    if (isHeapObject(selector) && existingHash(selector) == 0) return false;
    return !isHeapObject(cls) || existingHash(cls) != 0;
}
// Gives the selector (an object) and the class their identity hashes.
static void assignHashes(oop selector, oop cls) {
    if (isHeapObject(selector)) objIdentityHash(hdr(selector));
    if (isHeapObject(cls)) objIdentityHash(hdr(cls));
}

// The method nMethod of a found method: a registered one, else a fresh translation.
static uint32_t nMethodForFound(oop method, oop selector) {
    uint32_t nm = nMethodTableLookup(method, selector, methodTableX);
    if (nm) return nm;
    nm = translateAndRegister(method, selector, methodTableX);
    if (nm < lookupSmallestNMethod) lastFailedMethod = method;
    return nm;
}

// Probes the two ways, else searches, translates when needed and fills the chosen way.
uint32_t lookupMethod(oop selector, oop cls) {
    cls = resolveClass(cls);
    for (;;) {
        uint32_t h1 = firstProbe(selector, cls), h2 = secondProbe(h1);
        if (cacheHit(h1, selector, cls)) return lookupCache[h1].nMethod;
        if (cacheHit(h2, selector, cls)) return lookupCache[h2].nMethod;
        uint32_t target = chooseEntry(h1, h2);
        oop method = lookupCompiledMethod(selector, cls);
        if (!method) {
            if (hashesAssigned(selector, cls)) return lookupNotUnderstood;
            assignHashes(selector, cls);
            continue;
        }
        uint32_t nm = nMethodForFound(method, selector);
        if (nm < lookupSmallestNMethod) return nm;
        fillEntry(target, cls, nm);
        cacheReplaceFlag = ~cacheReplaceFlag;
        return nm;
    }
}

// Like lookupMethod, stopping at a cached superclass and filling an entry for every class passed.
uint32_t lookupMethodFillingCache(oop selector, oop cls, int skipFirstProbe) {
    cls = resolveClass(cls);
    oop nil = nilOop();
    for (;;) {
        struct Pending {
            uint32_t entry;
            oop cls;
        } pending[fillingLookupMaxClasses];
        uint32_t pendingCount = 0, found = 0;
        oop method = 0;
        uint32_t steps = 0;
        for (oop c = cls; isHeapObject(c) && c != nil && steps < maxChainLength; c = slotOrNil(c, classSuperclassSlot), steps++) {
            uint32_t h1 = firstProbe(selector, c), h2 = secondProbe(h1);
            if (c != cls || !skipFirstProbe) {
                if (cacheHit(h1, selector, c)) found = lookupCache[h1].nMethod;
                else if (cacheHit(h2, selector, c)) found = lookupCache[h2].nMethod;
                if (found) break;
            }
            if (pendingCount < fillingLookupMaxClasses) pending[pendingCount++] = {chooseEntry(h1, h2), c};
            method = searchClass(c, selector, cls);
            if (method) break;
        }
        if (!found && !method) {
            if (hashesAssigned(selector, cls)) return lookupNotUnderstood;
            assignHashes(selector, cls);
            continue;
        }
        if (!found) {
            found = nMethodForFound(method, selector);
            if (found < lookupSmallestNMethod) return found;
        }
        for (uint32_t i = 0; i < pendingCount; i++) fillEntry(pending[i].entry, pending[i].cls, found);
        if (pendingCount) cacheReplaceFlag = ~cacheReplaceFlag;
        nmAt(found)->header |= nmUsageInFrame;
        return found;
    }
}

// ---------------------------------------------------------------------------------------------
// nMethod hash tables
// ---------------------------------------------------------------------------------------------

// Moves the chain element that *at points at to the front of the chain headed at head.
static uint32_t moveToFront(uint32_t* head, uint32_t* at) {
    uint32_t a = *at;
    if (at == head) return a;
    *at = nmAt(a)->link;
    nmAt(a)->link = *head;
    *head = a;
    return a;
}

// Walks the method's chain: an exact match, else a claimed selector-free block, moved to the front.
uint32_t nMethodTableLookup(oop method, oop selector, uint32_t tableX) {
    const NMethodTable& t = nMethodTables[tableX];
    uint32_t* head = &t.buckets[existingHash(method) & t.mask];
    uint32_t *selectorFree = nullptr, *firstMatch = nullptr;
    for (uint32_t* at = head; *at; at = &nmAt(*at)->link) {
        NMethod* nm = nmAt(*at);
        if (nm->vmethod != method) continue;
        if (nm->selector == selector) return moveToFront(head, at);
        if (!selectorFree && nm->selector == 0) selectorFree = at;
        if (!firstMatch) firstMatch = at;
    }
    if (selectorFree) {
        NMethod* nm = nmAt(*selectorFree);
        // A young selector word is kept current by the scavenge only for listed blocks.
        if (isNewSpaceObject(selector) && !(nm->header & nmHasNewRefBit)) {
            if (!addToNMethodList(nmAddress(nm))) return 0;
            nm->header |= nmHasNewRefBit;
        }
        nm->selector = selector;
        return moveToFront(head, selectorFree);
    }
    if (selector == 0 && firstMatch) return moveToFront(head, firstMatch);
    return 0;
}

// The registered nMethod of a method in the table its header names.
uint32_t findNMethod(oop method, oop selector) { return nMethodTableLookup(method, selector, tableForMethod(method)); }

// The registered nMethod of a block method, from the block table of its argument count.
uint32_t findBlockNMethod(oop method, uint32_t argCount) { return nMethodTableLookup(method, 0, argCount < 3 ? argCount : 3); }

// A registered nMethod, or a fresh translation registered in the method's table.
uint32_t ensureTranslated(oop method, oop selector) {
    uint32_t nm = findNMethod(method, selector);
    return nm ? nm : translateAndRegister(method, selector, tableForMethod(method));
}

// Translates through the linked translator and chains the result at the front of its bucket.
uint32_t translateAndRegister(oop method, oop selector, uint32_t tableX) {
    if (!lookupLinks.translateMethod || !isHeapObject(method)) return lookupInvalidMethod;
    uint32_t nm = lookupLinks.translateMethod(method, selector, nullptr);
    if (nm < lookupSmallestNMethod) return nm;
    NMethod* block = nmAt(nm);
    if ((block->header & nmHasNewRefBit) && !addToNMethodList(nm)) {
        freeNMethod(block);
        return lookupNoRoom;
    }
    const NMethodTable& t = nMethodTables[tableX];
    uint32_t* head = &t.buckets[objIdentityHash(hdr(method)) & t.mask];
    block->link = *head;
    *head = nm;
    return nm;
}

// True for a block in use that its hash chain holds.
int isRegisteredNMethod(uint32_t address) {
    if (!isNMethod(address)) return 0;
    return nMethodTableLink(address) != nullptr;
}

// Finds the chain word naming the block, so that callers can unchain it in place.
uint32_t* nMethodTableLink(uint32_t nMethod) {
    for (uint32_t* at = nmBucketOf(nmAt(nMethod)); *at; at = &nmAt(*at)->link)
        if (*at == nMethod) return at;
    return nullptr;
}

// Calls fn on every chained block of every table (fn must not unchain).
template <typename Fn>
static void forEachRegistered(Fn fn) {
    for (uint32_t t = 0; t < nMethodTableCount; t++)
        for (uint32_t b = 0; b <= nMethodTables[t].mask; b++)
            for (uint32_t cur = nMethodTables[t].buckets[b]; cur; cur = nmAt(cur)->link) fn(nmAt(cur));
}

// A young-reference list entry kept while its block is in use.
static uint32_t keepLiveListEntry(uint32_t e) { return nmIsFree(nmAt(e)) ? 0 : e; }

// ---------------------------------------------------------------------------------------------
// Invalidation
// ---------------------------------------------------------------------------------------------

// Sets the search limit from the options, records the cache and joins the scavenge upkeep.
int32_t initLookupCache(uint32_t base, uint32_t size) {
    linearSearchLimit = (engineOptionBits & optLinearMethodSearch) ? alwaysLinearSearchLimit : defaultLinearSearchLimit;
    if (size < lookupCacheBytes) return -1;
    lookupCache = reinterpret_cast<LookupCacheEntry*>(static_cast<uintptr_t>(base));
    nmZoneLinks.fixYoungCacheEntries = fixYoungCacheEntries;
    return static_cast<int32_t>(lookupCacheBytes);
}

// Empties every entry, the young map and the equivalence caches.
void flushLookupCache() {
    if (lookupCache) memset(lookupCache, 0, lookupCacheBytes);
    memset(youngCacheMap, 0, sizeof youngCacheMap);
    clearEquivalenceCaches();
}

// Unlinks every send site and empties the cache: method dictionaries changed wholesale.
void flushAllMethodCaches() {
    unlinkAllSendsInZone();
    flushLookupCache();
}

// Forgets what was cached or linked for a selector whose methods were added or removed.
void flushSelectorCaches(oop selector) {
    if (!selector || (isHeapObject(selector) && existingHash(selector) == 0)) return;
    if (selector == sysOop(doesNotUnderstandSelectorOopX) && lookupLinks.dropDoesNotUnderstandPics)
        lookupLinks.dropDoesNotUnderstandPics();
    // A doesNotUnderstand: nPIC of a selector that nothing understood yet has no method nMethod,
    // yet must go once a method for the selector appears.
    bool anyUse = false;
    for (uint32_t t : {methodTableX, picTableX}) {
        const NMethodTable& tb = nMethodTables[t];
        for (uint32_t b = 0; b <= tb.mask && !anyUse; b++)
            for (uint32_t cur = tb.buckets[b]; cur; cur = nmAt(cur)->link)
                if (nmAt(cur)->selector == selector) {
                    anyUse = true;
                    break;
                }
    }
    if (!anyUse) return;
    for (uint32_t i = 0; i < lookupCacheEntries; i++)
        if (lookupCache[i].cls && nmAt(lookupCache[i].nMethod)->selector == selector) emptyEntry(i);
    forEachRegistered([selector](NMethod* nm) {
        if (!nmIsPic(nm)) unlinkSendsToSelector(nm, selector);
    });
    bool freedPic = false;
    const NMethodTable& pics = nMethodTables[picTableX];
    for (uint32_t b = 0; b <= pics.mask; b++) {
        uint32_t* at = &pics.buckets[b];
        while (*at) {
            NMethod* p = nmAt(*at);
            if (p->selector == selector) {
                *at = p->link;
                p->link = 0;
                freeNMethod(p);
                freedPic = true;
            } else {
                at = &p->link;
            }
        }
    }
    clearEquivalenceCaches();
    if (freedPic) filterNMethodList(keepLiveListEntry);
}

// Frees the nMethods of a replaced CompiledMethod and everything that led to them.
void flushMethodNMethods(oop method) {
    if (!isHeapObject(method) || existingHash(method) == 0) return;
    // Cache entries are recognised by their nMethod's method word, which freeing overwrites.
    bool any = false;
    for (uint32_t t = 0; t < picTableX && !any; t++) {
        const NMethodTable& tb = nMethodTables[t];
        for (uint32_t cur = tb.buckets[existingHash(method) & tb.mask]; cur; cur = nmAt(cur)->link)
            if (nmAt(cur)->vmethod == method) {
                any = true;
                break;
            }
    }
    if (!any) return;
    bool block = methodHeaderFacts(method).block;
    if (!block)
        for (uint32_t i = 0; i < lookupCacheEntries; i++)
            if (lookupCache[i].cls && nmAt(lookupCache[i].nMethod)->vmethod == method) emptyEntry(i);
    for (uint32_t t = 0; t < picTableX; t++) {
        const NMethodTable& tb = nMethodTables[t];
        uint32_t* at = &tb.buckets[existingHash(method) & tb.mask];
        while (*at) {
            NMethod* nm = nmAt(*at);
            if (nm->vmethod == method) {
                *at = nm->link;
                nm->link = 0;
                freeNMethod(nm);
            } else {
                at = &nm->link;
            }
        }
    }
    if (block) {
        filterNMethodList(keepLiveListEntry);
        return;
    }
    if (lookupLinks.dropPicsOfMethod) lookupLinks.dropPicsOfMethod(method);
    relinkAllNMethods();
    clearEquivalenceCaches();
}

// After a scavenge: entries of young classes follow their classes or are emptied.
void fixYoungCacheEntries() {
    for (uint32_t i = 0; i < lookupCacheEntries; i++) {
        if (!youngBit(i)) continue;
        LookupCacheEntry& e = lookupCache[i];
        if (!e.cls) {
            setYoungBit(i, false);
            continue;
        }
        if (nmIsFree(nmAt(e.nMethod))) {
            emptyEntry(i);
            continue;
        }
        if (!isNewSpaceObject(e.cls)) {
            setYoungBit(i, false);
            continue;
        }
        uint32_t cls = e.cls;
        if (nmZoneLinks.followIfSurvived && nmZoneLinks.followIfSurvived(&cls)) {
            // A tenured class keeps its entry under its new address, without the young bit.
            e.cls = cls;
            setYoungBit(i, isNewSpaceObject(cls));
        } else {
            emptyEntry(i);
        }
    }
    equivalentLastClass = 0;
}

// ---------------------------------------------------------------------------------------------
// Primitive numbers
// ---------------------------------------------------------------------------------------------

// The primitive number in a method's first bytecodes (either header form), or 0.
uint32_t methodPrimitiveNumber(oop method) {
    if (!isHeapObject(method) || !hasPtrs(hdr(method)) || objDataSize(hdr(method)) < 4) return 0;
    oop w = objBody(hdr(method))[0];
    if (isSmallInteger(w)) return (w >> 24) == 254 ? (w >> 8) & 0xFFFF : 0;
    if (!isHeapObject(w) || hasPtrs(hdr(w))) return 0;
    uint32_t size = objDataSize(hdr(w));
    const uint8_t* b = reinterpret_cast<const uint8_t*>(objBody(hdr(w)));
    if (size < 1) return 0;
    uint32_t first = b[0] >= 128 ? 4 : 1;
    if (first + 3 > size || b[first] != 254) return 0;
    return (static_cast<uint32_t>(b[first + 1]) << 8) | b[first + 2];
}

// The primitive number of the method a send of selector to cls runs, or 0.
uint32_t classPrimitiveNumberFor(oop cls, oop selector) {
    uint32_t nm = lookupMethodFillingCache(selector, cls, 0);
    if (nm >= lookupSmallestNMethod) return methodPrimitiveNumber(nmAt(nm)->vmethod);
    if (nm == lookupNoRoom) return methodPrimitiveNumber(lastFailedMethod);
    return 0;
}

// The standard classes in the order they are tried, and their registry slots.
static const uint32_t standardClassSlots[4] = {arrayClassOopX, stringClassOopX, byteArrayClassOopX, twoByteStringClassOopX};
static const uint32_t equivalenceSelectorSlots[3] = {equivalenceSizeSelectorX, equivalenceAtSelectorX, equivalenceStoreSelectorX};

// Computes the standard classes' primitive numbers once.
static void ensureStandardNumbers() {
    if (standardNumbersKnown) return;
    for (uint32_t k = 0; k < 4; k++) {
        oop std = sysOop(standardClassSlots[k]);
        for (uint32_t s = 0; s < 3; s++)
            standardNumbers[k][s] = isHeapObject(std) && std != nilOop() ? classPrimitiveNumberFor(std, sysOop(equivalenceSelectorSlots[s])) : 0;
    }
    standardNumbersKnown = true;
}

// The answer of primitiveEquivalentClass without its cache.
static oop computeEquivalentClass(oop cls, int withStore) {
    for (uint32_t slot : standardClassSlots)
        if (cls == sysOop(slot)) return cls;
    if (!isHeapObject(cls) || cls == nilOop()) return 0;
    uint32_t used = withStore ? 3 : 2;
    uint32_t own[3] = {0, 0, 0};
    for (uint32_t s = 0; s < used; s++) {
        own[s] = classPrimitiveNumberFor(cls, sysOop(equivalenceSelectorSlots[s]));
        if (!own[s]) return 0;
    }
    ensureStandardNumbers();
    oop format = slotOrNil(cls, classFormatSlot);
    bool pointers = isSmallInteger(format) && (smallIntegerValue(format) & formatPointers);
    for (uint32_t k = pointers ? 0 : 1; k < (pointers ? 1u : 4u); k++) {
        bool same = true;
        for (uint32_t s = 0; s < used; s++) same = same && own[s] == standardNumbers[k][s];
        if (same) return sysOop(standardClassSlots[k]);
    }
    return 0;
}

// The standard class whose access primitives cls shares, with a one-class cache.
oop primitiveEquivalentClass(oop cls, int withStore) {
    if (equivalentLastClass && cls == equivalentLastClass && !(withStore && !equivalentLastWithStore)) return equivalentLastAnswer;
    oop answer = computeEquivalentClass(cls, withStore);
    equivalentLastClass = cls;
    equivalentLastWithStore = withStore;
    equivalentLastAnswer = answer;
    return answer;
}

// ---------------------------------------------------------------------------------------------
// Method names
// ---------------------------------------------------------------------------------------------

// Prints the characters of a byte object (at most 127), or "?" for anything else.
static void printBytesOf(FILE* stream, oop x) {
    if (!isHeapObject(x) || hasPtrs(hdr(x))) {
        fputs("?", stream);
        return;
    }
    uint32_t n = objDataSize(hdr(x));
    if (n > 127) n = 127;
    fwrite(objBody(hdr(x)), 1, n, stream);
}

// Prints a class's name: its name slot, or its sole instance's name and " class" for a metaclass.
static void printClassName(FILE* stream, oop cls) {
    constexpr uint32_t nameSlot = 3;
    oop name = slotOrNil(cls, nameSlot);
    if (isHeapObject(name) && !hasPtrs(hdr(name))) {
        printBytesOf(stream, name);
    } else if (isHeapObject(name) && name != nilOop()) {
        printBytesOf(stream, slotOrNil(name, nameSlot));
        fputs(" class", stream);
    } else {
        fputs("?", stream);
    }
}

// Finds the dictionary key under which a class of the chain holds method; false when none does.
static bool findMethodInChain(oop cls, oop method, oop* definer, oop* selector) {
    oop nil = nilOop();
    uint32_t steps = 0;
    for (oop c = cls; isHeapObject(c) && c != nil && steps < maxChainLength; c = slotOrNil(c, classSuperclassSlot), steps++) {
        oop dict = slotOrNil(c, methodDictionarySlot);
        if (!isHeapObject(dict) || dict == nil || !hasPtrs(hdr(dict))) continue;
        uint32_t slots = objDataSize(hdr(dict)) / 4, named = classNamedCount(classOf(dict));
        const oop* body = objBody(hdr(dict));
        for (uint32_t i = named; i + 1 < slots; i += 2)
            if (body[i + 1] == method) {
                *definer = c;
                *selector = body[i];
                return true;
            }
    }
    return false;
}

// Finds a method of the chain whose literals hold the block method.
static bool findHomeOfBlock(oop cls, oop block, oop* home) {
    oop nil = nilOop();
    uint32_t steps = 0;
    for (oop c = cls; isHeapObject(c) && c != nil && steps < maxChainLength; c = slotOrNil(c, classSuperclassSlot), steps++) {
        oop dict = slotOrNil(c, methodDictionarySlot);
        if (!isHeapObject(dict) || dict == nil || !hasPtrs(hdr(dict))) continue;
        uint32_t slots = objDataSize(hdr(dict)) / 4, named = classNamedCount(classOf(dict));
        const oop* body = objBody(hdr(dict));
        for (uint32_t i = named; i + 1 < slots; i += 2) {
            oop m = body[i + 1];
            if (!isHeapObject(m) || m == nil || !hasPtrs(hdr(m))) continue;
            uint32_t mSlots = objDataSize(hdr(m)) / 4, mNamed = classNamedCount(classOf(m));
            for (uint32_t k = mNamed; k < mSlots; k++)
                if (objBody(hdr(m))[k] == block) {
                    *home = m;
                    return true;
                }
        }
    }
    return false;
}

// The CompiledMethod of a method-or-nMethod argument.
static oop methodOf(uint32_t methodOrNMethod) {
    if (lookupCache && methodOrNMethod >= nmZoneBottom && methodOrNMethod < nmZoneFree && isNMethod(methodOrNMethod))
        return nmAt(methodOrNMethod)->vmethod;
    return methodOrNMethod;
}

// The home method and receiver of a block through the outer context of the closure running it
// (a stable context only: a hybrid one is read through its frame).
static bool homeThroughClosure(oop closure, oop block, oop* homeReceiver, oop* homeMethod) {
    constexpr uint32_t closureMethodSlot = 0, closureOuterSlot = 1, contextMethodSlot = 0, contextReceiverSlot = 3;
    if (!isHeapObject(closure) || classOf(closure) != sysOop(blockClosureClassOopX)) return false;
    if (slotOrNil(closure, closureMethodSlot) != block) return false;
    oop outer = slotOrNil(closure, closureOuterSlot);
    if (!isHeapObject(outer) || outer == nilOop() || (hdr(outer)->cls & 1)) return false;
    oop outerClass = classOf(outer);
    if (outerClass != sysOop(methodContextClassOopX) && outerClass != sysOop(blockContextClassOopX)) return false;
    *homeMethod = slotOrNil(outer, contextMethodSlot);
    *homeReceiver = slotOrNil(outer, contextReceiverSlot);
    return true;
}

// Prints the name of method as seen from the receiver's class (cls when there is no receiver).
static void printNameFrom(FILE* stream, oop receiver, oop cls, oop method, uint32_t depth) {
    oop definer = 0, selector = 0, home = 0, homeReceiver = 0;
    if (methodHeaderFacts(method).block && depth < 8) {
        if (homeThroughClosure(receiver, method, &homeReceiver, &home)) {
            fputs("[] in ", stream);
            printNameFrom(stream, homeReceiver, classOf(homeReceiver), home, depth + 1);
            return;
        }
        if (findHomeOfBlock(cls, method, &home)) {
            fputs("[] in ", stream);
            printNameFrom(stream, 0, cls, home, depth + 1);
            return;
        }
    }
    if (!findMethodInChain(cls, method, &definer, &selector)) {
        fputs(">>unboundMethod\n", stream);
        return;
    }
    printClassName(stream, cls);
    if (definer != cls) {
        fputs("(", stream);
        printClassName(stream, definer);
        fputs(")", stream);
    }
    fputs(">>", stream);
    printBytesOf(stream, selector);
}

// Prints a method's name as seen from the receiver's class (or the method's own class).
void printMethodName(FILE* stream, oop receiver, uint32_t methodOrNMethod) {
    oop method = methodOf(methodOrNMethod);
    oop cls = receiver ? classOf(receiver) : slotOrNil(method, 1);
    printNameFrom(stream, receiver, cls, method, 0);
    fflush(stream);
}

// Prints a method's name as seen from its own class.
void printMethodOfClass(FILE* stream, uint32_t methodOrNMethod) { printMethodName(stream, 0, methodOrNMethod); }

// ---------------------------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------------------------

// True when entry i is a probe of (selector, class), counting the probes used while either lacked
// its identity hash (a lookup that found its method fills before hashes are assigned).
static bool atOwnProbes(uint32_t i, oop selector, oop cls) {
    uint32_t selectorKey = firstProbe(selector, 0), classKey = firstProbe(0, cls);
    uint32_t selectorUnhashed = (selectorKey - existingHash(selector)) & lookupCacheMask;
    uint32_t classUnhashed = (classKey - existingHash(cls)) & lookupCacheMask;
    const uint32_t selectorKeys[2] = {selectorKey, selectorUnhashed}, classKeys[2] = {classKey, classUnhashed};
    for (uint32_t s : selectorKeys)
        for (uint32_t c : classKeys) {
            uint32_t h1 = (s + c) & lookupCacheMask;
            if (i == h1 || i == secondProbe(h1)) return true;
        }
    return false;
}

// Checks that every entry names a registered nMethod at one of its probes, with its young bit.
const char* verifyLookupCache() {
    if (!lookupCache) return nullptr;
    for (uint32_t i = 0; i < lookupCacheEntries; i++) {
        const LookupCacheEntry& e = lookupCache[i];
        if (!e.cls) continue;
        if (!isNMethod(e.nMethod)) return "lookup cache entry names no nMethod in use";
        NMethod* nm = nmAt(e.nMethod);
        if (nmIsPic(nm)) return "lookup cache entry names an nPIC";
        if (!nMethodTableLink(e.nMethod)) return "lookup cache entry names an unregistered nMethod";
        if (!atOwnProbes(i, nm->selector, e.cls)) return "lookup cache entry outside its two probes";
        if (isNewSpaceObject(e.cls) && !youngBit(i)) return "young class in the lookup cache without its bit";
    }
    return nullptr;
}
