// Remembered tables: RT in the body of its registry object, OldRt as a segmented list, upkeep and verifier.
#include "mman/mmRemembered.h"
#include "mman/mmCards.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmSegList.h"
#include "mman/mmStoreCheck.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

uint32_t rtStart = 0, rtFill = 0, rtScan = 0, rtSoftLimit = 0, rtEnd = 0;
oop rtObject = 0;
int rtOverflowed = 0;
int rtGrowthRefused = 0;
oop oldRtList = 0;

// ---------------------------------------------------------------------------------------------
// RT
// ---------------------------------------------------------------------------------------------

// The one soft-limit rule: ten entries below the end, unless a tenth of the capacity no longer fits.
void recomputeRtSoftLimit() {
    uint32_t capacity = (rtEnd - rtStart) / 4;
    uint64_t reach = static_cast<uint64_t>(rtFill) + 4ull * (capacity / 10) + 40;
    rtSoftLimit = reach >= rtEnd ? rtEnd : rtEnd - 40;
}

// Body start and rounded end of rtObject.
static void readRtBody(uint32_t* start, uint32_t* end) {
    ObjectHeader* h = hdr(rtObject);
    uint32_t bytes = h->dataPtr ? objDataSize(h) : 0;
    *start = h->dataPtr;
    *end = h->dataPtr + 4 * bodyWordsFor(bytes);
}

// Re-reads start and end from the body, keeping rtFill and a non-zero rtScan at their entry offsets.
static void rereadRtKeepingOffsets() {
    uint32_t fillOffset = rtFill - rtStart, scanOffset = rtScan ? rtScan - rtStart : 0;
    bool scanning = rtScan != 0;
    readRtBody(&rtStart, &rtEnd);
    rtFill = rtStart + fillOffset;
    if (scanning) rtScan = rtStart + scanOffset;
    recomputeRtSoftLimit();
}

// The allocators' and the registry's remembering go through these routines from now on.
void installRememberingHooks() {
    memRememberInRtHook = rememberInRt;
    memRememberInOldRtHook = rememberInOldRt;
    memIncMarkHook = incMarkObject;
}

// A byte object in OldSpace for RT and (unless one exists) a one-chunk OldRt, both entered in the registry.
int createRememberedTables(uint32_t entries) {
    ObjectHeader* h = allocOld(sysOop(byteArrayClassOopX), 4 * (entries ? entries : 1), flagsBytes, 0, 1);
    if (!h) return 0;
    oop list = oldRtList ? oldRtList : newObjectList();
    if (!list) return 0;
    rtObject = oopOf(h);
    sysOopBody[rtOopX] = rtObject;
    readRtBody(&rtStart, &rtEnd);
    rtFill = rtStart;
    rtScan = 0;
    rtOverflowed = 0;
    recomputeRtSoftLimit();
    oldRtList = list;
    storeOldRtInRegistry();
    installRememberingHooks();
    return 1;
}

// The registry object, rtObject and OldRt's chunks keep their fields; others are relocated.
static void relocateRememberedObject(ObjectHeader* h, const RtRelocation* r) {
    oop x = oopOf(h);
    if (x == sysOopRegistry || x == rtObject || (oldRtList && objectListIncludesChunk(oldRtList, x))) return;
    if (r->relocateObjectFields) r->relocateObjectFields(h);
}

// Entries up to the first zero entry; each byte-reversed and relocated as asked.
void initRt(int byteSwap, const RtRelocation* relocation) {
    rtObject = sysOop(rtOopX);
    ObjectHeader* rh = hdr(rtObject);
    if (relocation && isPermSpaceHeader(rtObject) && relocation->relocateObjectFields)
        relocation->relocateObjectFields(rh);
    readRtBody(&rtStart, &rtEnd);
    rtScan = 0;
    uint32_t a = rtStart;
    for (; a < rtEnd; a += 4) {
        uint32_t* e = wordAt(a);
        if (byteSwap) *e = __builtin_bswap32(*e);
        if (*e == 0) break;
        if (relocation && relocation->relocateOop) relocation->relocateOop(e);
        if (relocation && isPermSpaceHeader(*e) && !(hdr(*e)->flags & isInOldRtBit))
            relocateRememberedObject(hdr(*e), relocation);
    }
    rtFill = a;
    recomputeRtSoftLimit();
    installRememberingHooks();
}

// Appends without search; past the soft limit a large table asks for a scavenge once per rebuild.
int rememberInRt(ObjectHeader* h) {
    if (h->flags & inRtBit) return 1;
    if (!rtObject && !createRememberedTables(rtGrowthEntries)) return 0;  // a heap built without tables
    if (rtFill >= rtSoftLimit) {
        rtSoftLimit = rtEnd;
        uint32_t capacity = objDataSize(hdr(rtObject)) / 4;
        if (capacity > (pastEnd - pastStart) / 4) {
            if (!memScavengeInProgress) memRequestInterrupt(scavengeInterrupt);
            rtOverflowed = 1;
        }
        if (rtFill >= rtEnd) {
            growRt();
            if (rtFill >= rtEnd) return 0;
        }
    }
    *wordAt(rtFill) = oopOf(h);
    rtFill += 4;
    h->flags |= inRtBit;
    return 1;
}

uint32_t rtGrowthStep(uint32_t capacity) { return capacity / 2 > rtGrowthEntries ? capacity / 2 : rtGrowthEntries; }

// growObject may move the body: the table's words follow it. Within a scavenge a failure is
// final: each later try would search OldSpace in vain some twenty times.
int growRt() {
    if (memScavengeInProgress && rtGrowthRefused) return 0;
    if (!growObject(hdr(rtObject), rtGrowthStep((rtEnd - rtStart) / 4), 1)) {
        if (memScavengeInProgress) rtGrowthRefused = 1;
        return 0;
    }
    rereadRtKeepingOffsets();
    return 1;
}

// Unmarked entries leave; the last entry moves into the hole and is looked at next.
void pruneRt() {
    pruneCardedObjects();
    for (uint32_t k = 0; k < rtCount();) {
        if (hdr(rtEntry(k))->flags & isMarkedBit) k++;
        else removeRtEntryAt(k);
    }
    recomputeRtSoftLimit();
}

// Clears the entry's bit and fills the hole with the last entry.
void removeRtEntryAt(uint32_t k) {
    hdr(rtEntry(k))->flags &= ~inRtBit;
    rtFill -= 4;
    rtEntry(k) = *wordAt(rtFill);
}

// Keeps 5000 free entries at most; small tables are left alone.
void shrinkRt() {
    if (objDataSize(hdr(rtObject)) >= 1025) {
        int64_t spare = static_cast<int64_t>((rtEnd - rtFill) / 4) - rtGrowthEntries;
        if (spare > 0 && shrinkOldObject(hdr(rtObject), static_cast<uint32_t>(spare), 0)) rereadRtKeepingOffsets();
    }
    rtScan = 0;
}

// After compaction moved the body (or the object).
void rebaseRt(int takeFromRegistry) {
    if (takeFromRegistry) rtObject = sysOop(rtOopX);
    rereadRtKeepingOffsets();
}

// During compaction an OldSpace header still marked is a forwarding stub holding the new address.
static inline oop forwardMoved(oop x) {
    if (!isObjectRef(x) || x == 0 || !isOldSpaceHeader(x) || !(hdr(x)->flags & isMarkedBit)) return x;
    return hdr(x)->dataPtr & ~3u;
}

void forwardRtEntries() {
    forwardCardedObjects(forwardMoved);
    for (uint32_t k = 0, n = rtCount(); k < n; k++) rtEntry(k) = forwardMoved(rtEntry(k));
}

// Zeroes [rtFill, rtEnd).
void clearRtTail() {
    for (uint32_t a = rtFill; a < rtEnd; a += 4) *wordAt(a) = 0;
}

// Linear search (debug printers only).
uint32_t rtIndexOf(oop x) {
    for (uint32_t k = 0, n = rtCount(); k < n; k++)
        if (rtEntry(k) == x) return k + 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// OldRt
// ---------------------------------------------------------------------------------------------

// The registry follows the chunk being appended to.
void storeOldRtInRegistry() { sysOopBody[oldRtOopX] = oldRtList ? oldRtList : nilOop(); }

// Takes the saved list, or none when slot 35 is nil.
void initOldRt(const RtRelocation* relocation) {
    oop saved = sysOop(oldRtOopX);
    oldRtList = saved == nilOop() ? 0 : saved;
    if (!oldRtList || !relocation || !relocation->relocateObjectFields) return;
    oop c = oldRtList;
    do {
        uint32_t* w = objectListWords(c);
        for (uint32_t i = 0; i < w[objectListCountX]; i++)
            relocateRememberedObject(hdr(w[objectListFirstEntryX + i]), relocation);
        c = objectListNext(c);
    } while (c != oldRtList);
}

// True when the PermSpace object's class, body or a slot lies in OldSpace.
static bool permObjectRefersToOld(ObjectHeader* h) {
    uint32_t field = sizeField(h);
    if (isObjectRef(h->cls) && h->cls != 0 && isOldSpaceHeader(h->cls)) return true;
    if (field != sizeCodeLarge && !isFixedSizeCode(field) && h->dataPtr && isOldSpaceHeader(h->dataPtr)) return true;
    if (!hasPtrs(h) || !h->dataPtr) return false;
    uint32_t* body = objBody(h);
    for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++)
        if (isObjectRef(body[i]) && body[i] != 0 && isOldSpaceHeader(body[i])) return true;
    return false;
}

// Every listed object gets isInOldRt (so that later store checks never list it twice), others lose it.
int buildOldRt() {
    oop list = newObjectList();
    if (!list) return 0;
    if (permSpacePresent) {
        for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes) {
            ObjectHeader* h = hdr(a);
            if (h->cls == 0) continue;
            if (!permObjectRefersToOld(h)) {
                h->flags &= ~isInOldRtBit;  // a bit saved with the image names no entry of the new list
                continue;
            }
            if (!appendToObjectList(&list, a)) {
                oop c = list;
                do {
                    uint32_t* w = objectListWords(c);
                    for (uint32_t i = 0; i < w[objectListCountX]; i++) hdr(w[objectListFirstEntryX + i])->flags &= ~isInOldRtBit;
                    c = objectListNext(c);
                } while (c != list);
                releaseObjectList(&list);
                return 0;
            }
            h->flags |= isInOldRtBit;
        }
    }
    oldRtList = list;
    storeOldRtInRegistry();
    return 1;
}

// Appends to the current chunk, moving on to an empty or new one when it is full.
int rememberInOldRt(ObjectHeader* h) {
    if (h->flags & isInOldRtBit) return 1;
    if (!oldRtList) {
        oldRtList = newObjectList();
        if (!oldRtList) return 0;
    }
    if (!appendToObjectList(&oldRtList, oopOf(h))) return 0;
    storeOldRtInRegistry();
    h->flags |= isInOldRtBit;
    return 1;
}

// Marking keeps the object gray once more; a PermSpace object goes to OldRt whatever it holds.
int rememberAfterChange(ObjectHeader* h) {
    uint32_t a = oopOf(h);
    if (isNewSpaceHeader(a)) return 1;
    if (memIncMarking && (h->flags & isMarkedBit)) {
        if (!grayStack) grayStack = newObjectList();
        if (!grayStack || !appendToObjectList(&grayStack, a)) grayOverflow = 1;
    }
    if (isPermSpaceHeader(a)) return rememberInOldRt(h);
    return 1;
}

// True when the address lies in PermSpace's data or object table.
static inline bool inPermSpaceArea(uint32_t a) { return permSpacePresent && a >= permSpace.dataStart && a <= permSpace.otEnd; }

// Predicate of fixOldRtAfterCompaction: forwards the class and slots; keeps referrers of OldSpace.
static int fixAfterCompaction(oop e, int*) {
    ObjectHeader* h = hdr(e);
    h->cls = forwardMoved(h->cls);
    bool refers = isObjectRef(h->cls) && h->cls != 0 && isOldSpaceHeader(h->cls);
    if (h->dataPtr && !inPermSpaceArea(h->dataPtr)) return 1;
    if (hasPtrs(h) && h->dataPtr) {
        uint32_t* body = objBody(h);
        for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++) {
            body[i] = forwardMoved(body[i]);
            if (isObjectRef(body[i]) && body[i] != 0 && isOldSpaceHeader(body[i])) refers = true;
        }
    }
    return refers ? 1 : 0;
}

// Predicate of pruneOldRt: keeps marked entries.
static int keepMarked(oop e, int*) { return (hdr(e)->flags & isMarkedBit) != 0; }
// Action for a leaving entry: its bit goes.
static void dropFromOldRt(oop e) { hdr(e)->flags &= ~isInOldRtBit; }

void pruneOldRt() {
    if (!oldRtList) return;
    enumerateObjectList(&oldRtList, keepMarked, dropFromOldRt);
    storeOldRtInRegistry();
}

void fixOldRtAfterCompaction() {
    if (!oldRtList) return;
    enumerateObjectList(&oldRtList, fixAfterCompaction, dropFromOldRt);
    storeOldRtInRegistry();
}

// Predicate of threadOldRtBodies: a PermSpace header with an OldSpace body trades places with its
// first word (the size word for an extended body), so that the compactor can update it.
static int threadBody(oop e, int*) {
    ObjectHeader* h = hdr(e);
    uint32_t field = sizeField(h);
    if (!isPermSpaceHeader(e) || !h->dataPtr || field == sizeCodeLarge || isFixedSizeCode(field)) return 1;
    if (!isInOldData(h->dataPtr) || objDataSize(h) == 0) return 1;
    uint32_t* first = wordAt(field == sizeCodeExtended ? h->dataPtr - 4 : h->dataPtr);
    uint32_t displaced = *first;
    *first = e;
    h->dataPtr = displaced;
    return 1;
}

void threadOldRtBodies() {
    if (oldRtList) enumerateObjectList(&oldRtList, threadBody, noAction);
}

void afterOldRtCompaction(int forward) {
    if (!forward || !oldRtList) return;
    oldRtList = forwardMoved(oldRtList);
    forwardObjectList(oldRtList);
    storeOldRtInRegistry();
}

void shrinkOldRt() {
    if (oldRtList) freeEmptyChunksAfterCurrent(&oldRtList);
}

// Predicate that clears the bit of every entry while keeping it for the emptying that follows.
static int clearBitAndKeep(oop e, int*) {
    hdr(e)->flags &= ~isInOldRtBit;
    return 1;
}

void emptyOldRt() {
    if (!oldRtList) return;
    emptyObjectList(&oldRtList, clearBitAndKeep, noAction);
    storeOldRtInRegistry();
}

// Walks every chunk of the ring.
template <typename Fn>
static void forEachOldRtEntry(Fn fn) {
    if (!oldRtList) return;
    oop c = oldRtList;
    do {
        uint32_t* w = objectListWords(c);
        for (uint32_t i = 0; i < w[objectListCountX]; i++) fn(w[objectListFirstEntryX + i]);
        c = objectListNext(c);
    } while (c != oldRtList);
}

bool oldRtIncludes(oop x) {
    bool found = false;
    forEachOldRtEntry([&](oop e) { found = found || e == x; });
    return found;
}

uint32_t oldRtSize() {
    uint32_t n = 0;
    forEachOldRtEntry([&](oop) { n++; });
    return n;
}

// ---------------------------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------------------------

// A new-space class or pointer slot (immediates and the tagged class words of hybrid contexts excluded).
bool objectRefersToNew(ObjectHeader* h) {
    if (isObjectRef(h->cls) && isNewSpaceObject(h->cls)) return true;
    if (!hasPtrs(h) || !h->dataPtr) return false;
    uint32_t* body = objBody(h);
    for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++)
        if (isNewSpaceObject(body[i])) return true;
    return false;
}

namespace {
char rtReport[400];

// Formats the report and answers it.
const char* rtFault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(rtReport, sizeof rtReport, format, args);
    va_end(args);
    return rtReport;
}

// Calls fn on every live header of PermSpace and of every OldSpace segment.
template <typename Fn>
void forEachTableObject(Fn fn) {
    writeBackSegmentCache();
    if (permSpacePresent)
        for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes)
            if (hdr(a)->cls != 0) fn(a);
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        if (s == &permSpace) continue;
        for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes)
            if (hdr(a)->cls != 0) fn(a);
    }
}
}  // namespace

// Structure of both tables, then completeness against a walk of every object table.
const char* verifyRememberedTables() {
    if (!rtObject) return nullptr;
    uint32_t start, end;
    readRtBody(&start, &end);
    if (start != rtStart || end != rtEnd) return rtFault("RT: words 0x%x..0x%x, expected rtObject's body 0x%x..0x%x", rtStart, rtEnd, start, end);
    if (rtFill < rtStart || rtFill > rtEnd || (rtFill & 3)) return rtFault("RT: rtFill 0x%x outside 0x%x..0x%x", rtFill, rtStart, rtEnd);
    if (rtSoftLimit < rtFill && rtSoftLimit != rtEnd) return rtFault("RT: soft limit 0x%x below rtFill 0x%x", rtSoftLimit, rtFill);
    std::vector<uint32_t> entries(wordAt(rtStart), wordAt(rtStart) + rtCount());
    for (uint32_t k = 0; k < entries.size(); k++) {
        uint32_t e = entries[k];
        if (e == 0 || (e & 3) || isNewSpaceHeader(e) || (!isOldSpaceHeader(e) && !isPermSpaceHeader(e)))
            return rtFault("RT: entry %u is 0x%x, expected a header outside new space", k, e);
        if (hdr(e)->cls == 0) return rtFault("RT: entry %u (0x%x) is a free entry", k, e);
        if (!(hdr(e)->flags & inRtBit)) return rtFault("RT: entry %u (0x%x) lacks its inRt bit", k, e);
    }
    std::sort(entries.begin(), entries.end());
    for (size_t k = 1; k < entries.size(); k++)
        if (entries[k] == entries[k - 1]) return rtFault("RT: 0x%x is listed twice", entries[k]);
    std::vector<uint32_t> oldEntries;
    forEachOldRtEntry([&](oop e) { oldEntries.push_back(e); });
    std::sort(oldEntries.begin(), oldEntries.end());
    for (size_t k = 0; k < oldEntries.size(); k++) {
        uint32_t e = oldEntries[k];
        if (!isPermSpaceHeader(e)) return rtFault("OldRt: entry 0x%x is not a PermSpace header", e);
        if (!(hdr(e)->flags & isInOldRtBit)) return rtFault("OldRt: entry 0x%x lacks its isInOldRt bit", e);
        if (k && oldEntries[k - 1] == e) return rtFault("OldRt: 0x%x is listed twice", e);
    }
    if (oldRtList && sysOop(oldRtOopX) != oldRtList) return rtFault("OldRt: registry slot 35 holds 0x%x, expected 0x%x", sysOop(oldRtOopX), oldRtList);
    const char* bad = nullptr;
    uint32_t inRtBits = 0, oldRtBits = 0;
    forEachTableObject([&](uint32_t a) {
        ObjectHeader* h = hdr(a);
        if (h->flags & inRtBit) inRtBits++;
        if (isPermSpaceHeader(a) && (h->flags & isInOldRtBit)) oldRtBits++;
        if (bad) return;
        if (objectRefersToNew(h) && !std::binary_search(entries.begin(), entries.end(), a) && !cardsCoverNewRefs(h))
            bad = rtFault("RT: object 0x%x refers to new space but is not listed", a);
        else if (isPermSpaceHeader(a) && permObjectRefersToOld(h) && !std::binary_search(oldEntries.begin(), oldEntries.end(), a))
            bad = rtFault("OldRt: PermSpace object 0x%x refers to OldSpace but is not listed", a);
    });
    if (bad) return bad;
    if (inRtBits != entries.size()) return rtFault("RT: %u objects carry inRt, but RT has %u entries", inRtBits, unsigned(entries.size()));
    if (oldRtBits != oldEntries.size()) return rtFault("OldRt: %u objects carry isInOldRt, but OldRt has %u entries", oldRtBits, unsigned(oldEntries.size()));
    return verifyCardedObjects();
}
