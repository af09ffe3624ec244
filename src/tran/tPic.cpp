// Polymorphic inline caches: closed and open nPICs in the nMethod zone, their miss handlers and upkeep.
#include "tran/tPic.h"

#include <cstring>
#include <initializer_list>

#include "ext/exError.h"
#include "glue/glue.h"
#include "stack/stSend.h"
#include "stack/stZone.h"
#include "tran/tCacheProbe.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"

PicLayout picLayout = {0, 0, 0};

namespace {

// Opcodes the nPICs are made of.
constexpr uint8_t opMovEcxImm = 0xB9, opMovEdxImm = 0xBA, opPushImm = 0x68, opRet = 0xC3;
constexpr uint8_t opCmpEaxImm = 0x3D, opJmp32 = 0xE9, opInt3 = 0xCC, opNop = 0x90;
// The header bits outside the size fields that registerPic clears (header byte 1).
constexpr uint32_t picHeaderByte1 = 0xFF00;
// Offset of the class word of an object header, read at the open nPIC's entry.
constexpr uint32_t headerClassOffset = 4;

// The closed nPIC's bytes from the code start, laid out by initPicTemplate.
uint8_t closedTemplate[256];
bool templateReady = false;

// Byte access in the zone.
uint8_t* at(uint32_t a) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a)); }
// A word at any alignment.
uint32_t get32(uint32_t a) {
    uint32_t w;
    memcpy(&w, at(a), 4);
    return w;
}
// Stores a word at any alignment.
void put32(uint32_t a, uint32_t w) { memcpy(at(a), &w, 4); }
// A rel32 whose instruction ends just after it.
uint32_t relTarget(uint32_t relAt) { return relAt + 4 + get32(relAt); }
void putRel(uint32_t relAt, uint32_t target) { put32(relAt, target - (relAt + 4)); }

// Calls the instruction-cache hook over a block.
void flushPic(uint32_t pic) {
    if (nmZoneLinks.flushInstructionCache) nmZoneLinks.flushInstructionCache(pic, nmBlockSize(nmAt(pic)));
}

// Ends the engine when a class has no doesNotUnderstand: method either.
[[noreturn]] void noDnuMethod() {
    reportError("No method found for doesNotUnderstand:", picNoDnuMethodFlags, __FILE__, __LINE__);
    __builtin_trap();
}

// The doesNotUnderstand: nMethod of a class (fatal when there is none), or a lookup code.
uint32_t dnuNMethodFor(oop cls) {
    uint32_t nm = lookupMethod(sysOop(doesNotUnderstandSelectorOopX), cls);
    if (nm == lookupNotUnderstood) noDnuMethod();
    return nm;
}

// Positions inside a closed nPIC.
uint32_t case0RelAt(uint32_t pic) { return pic + nmLayout.entryNoCheck + 1; }
uint32_t casePos(uint32_t pic, uint32_t i) { return pic + picLayout.firstTargetOffset + (i - 1) * picTypeCaseSize; }
uint32_t stubAddress(uint32_t pic) { return pic + picStubOffset; }

// True when the block an address of offset into it names is no block in use.
bool blockFreed(uint32_t target, uint32_t offset) {
    uint32_t b = target - offset;
    return b < nmZoneBottom || b >= nmZoneFree || (b & 3) || nmIsFree(nmAt(b));
}
// True when a case target (not the nPIC's own stub) names a freed nMethod.
bool caseTargetFreed(uint32_t pic, uint32_t target) {
    return target != stubAddress(pic) && blockFreed(target, nmLayout.entryNoCheck);
}

void setCaseCount(NMethod* p, uint32_t n) { p->header = (p->header & ~picCaseMask) | (n << picCaseShift); }
void setStubMethod(uint32_t pic, uint32_t nm) { put32(pic + picStubMethodOffset, nm); }
// Case 0's jump: 0 leaves it falling into the case compares, so the miss handler fills it in.
void setCase0(uint32_t pic, uint32_t target) {
    uint32_t relAt = case0RelAt(pic);
    if (target) putRel(relAt, target);
    else put32(relAt, 0);
}
// Case i (1 or more): cmp eax, class; jz target.
void writeCase(uint32_t pic, uint32_t i, uint32_t classWord, uint32_t target) {
    uint32_t c = casePos(pic, i);
    *at(c) = opCmpEaxImm;
    put32(c + 1, classWord);
    *at(c + 5) = 0x0F;
    *at(c + 6) = 0x84;
    putRel(c + 7, target);
}
// The miss tail after the n cases in use: mov ecx, <nPIC>; push picMissGlue; ret; the rest int3.
void writeMissTail(uint32_t pic, uint32_t n) {
    uint32_t c = casePos(pic, n);
    *at(c) = opMovEcxImm;
    put32(c + 1, pic);
    *at(c + 5) = opPushImm;
    put32(c + 6, glueAddress(&picMissGlue));
    *at(c + 10) = opRet;
    for (uint32_t a = c + picMissTailSize; a < pic + picLayout.closedSize; a++) *at(a) = opInt3;
}

// The template's code into a fresh closed nPIC, its own address in the stub's mov ecx.
void writeClosedCode(uint32_t pic) {
    memcpy(at(pic + nmCodeOffset), closedTemplate, picLayout.closedSize - nmCodeOffset);
    put32(pic + picStubOffset + 1, pic);
}

// A fresh closed nPIC block chained for the selector, or 0 without room.
NMethod* newClosedPic(oop selector, uint32_t argCount) {
    if (!initPicTemplate()) return nullptr;
    NMethod* p = allocateNMethod(picLayout.closedSize);
    if (!p) return nullptr;
    p->vmethod = picKindClosed | (argCount & 0xFF) << 8;
    if (!registerPic(p, selector)) return nullptr;
    writeClosedCode(nmAddress(p));
    return p;
}

// A block in use for a young-list entry.
uint32_t keepLiveListEntry(uint32_t e) { return e < nmZoneFree && !nmIsFree(nmAt(e)) ? e : 0; }

// Unchains and frees an nPIC, dropping it from the young list when it was there.
void dropPic(NMethod* p) {
    bool listed = (p->header & nmHasNewRefBit) != 0;
    unchainNMethod(p);
    freeNMethod(p);
    if (listed) filterNMethodList(keepLiveListEntry);
}

// Calls fn for every nPIC of the table.
template <typename F>
void forEachPic(F fn) {
    const NMethodTable& t = nMethodTables[picTableX];
    for (uint32_t b = 0; b <= t.mask; b++)
        for (uint32_t q = t.buckets[b]; q;) {
            uint32_t next = nmAt(q)->link;
            fn(nmAt(q));
            q = next;
        }
}

// The open nPIC of a selector, or 0.
uint32_t findOpenPic(oop selector) {
    NMethod probe{};
    probe.vmethod = picKindOpen;
    probe.selector = selector;
    for (uint32_t q = *nmBucketOf(&probe); q; q = nmAt(q)->link)
        if (picIsOpen(nmAt(q)) && nmAt(q)->selector == selector) return q;
    return 0;
}

// Continues the failed send with doesNotUnderstand:.
uint32_t continueWithDnu(uint32_t argCount, oop selector) {
    if (sendLinks.prepareDoesNotUnderstand) sendLinks.prepareDoesNotUnderstand(argCount, selector, 0);
    return currentStack->sp;
}
// Continues the failed send in nm (translating a code first), or with doesNotUnderstand:.
uint32_t continueInMethod(uint32_t nm, oop cls, oop selector, uint32_t argCount) {
    if (nm < lookupSmallestNMethod && nm != lookupNotUnderstood) nm = translateOnDemand(cls, selector, nm);
    if (nm == lookupNotUnderstood) return continueWithDnu(argCount, selector);
    pushTranslated(nm + nmLayout.glueEntry);
    return currentStack->sp;
}

// The open nPIC's code: the stub that calls openPicMiss, the class into edx at entry and
// entryNonImm, then the shared probe of the lookup cache; answers the bytes used.
uint32_t writeOpenCode(uint32_t pic, oop selector) {
    uint8_t* start = at(pic);
    uint8_t* c = start + nmCodeOffset;
    auto b = [&c](std::initializer_list<uint8_t> bytes) { for (uint8_t x : bytes) *c++ = x; };
    auto w = [&c](uint32_t x) { memcpy(c, &x, 4); c += 4; };
    auto here = [&]() { return static_cast<uint32_t>(c - start); };
    auto rel8 = [&](uint32_t from, uint32_t to) { start[from] = static_cast<uint8_t>(to - (from + 1)); };
    b({opMovEcxImm}); w(pic);
    b({opPushImm}); w(glueAddress(&openPicMissGlue));
    b({opRet});
    while (here() < nmLayout.entry) b({opNop});
    b({0x89, 0xDA, 0x83, 0xE2, 0x03, 0x75, 0});            // mov edx, ebx; and edx, 3; jnz immediate
    uint32_t toImmediate = here() - 1;
    while (here() < nmLayout.entryNonImm) b({opNop});
    b({0x8B, 0x53, static_cast<uint8_t>(headerClassOffset)});   // mov edx, [ebx+4]
    b({0xF6, 0xC2, 0x01, 0x75, 0});                         // test dl, 1; jnz miss (a context's tagged class)
    uint32_t taggedMiss = here() - 1;
    b({0xEB, 0});                                           // jmp probe
    uint32_t toProbe = here() - 1;
    rel8(toImmediate, here());
    b({0xA1}); w(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sysOopBody)));   // mov eax, [sysOopBody]
    b({0x83, 0xFA, static_cast<uint8_t>(smallIntegerTag)});                          // cmp edx, 3
    b({0x8B, 0x90}); w(4 * characterClassOopX);                                      // mov edx, [eax+Character]
    b({0x75, 6});                                                                    // jne probe
    b({0x8B, 0x90}); w(4 * smallIntegerClassOopX);                                   // mov edx, [eax+SmallInteger]
    rel8(toProbe, here());
    TCode code;
    tCodeInit(&code, c, nmBlockSize(nmAt(pic)) - here());
    TLabel miss{};
    genCacheProbe(&code, selector, nmLayout.entryNoCheck, &miss);
    tPlace(&miss, &code);
    c = code.at;
    rel8(taggedMiss, here());
    b({opJmp32}); w(nmCodeOffset - (here() + 4));                                    // jmp the stub
    while (here() & 3) b({opInt3});
    return here();
}

// Rewrites a closed nPIC keeping the cases whose test says so, renumbered, with its miss tail.
template <typename Keep>
void keepCases(NMethod* p, Keep keep) {
    uint32_t pic = nmAddress(p), n = picCaseCount(p), w = 1;
    for (uint32_t i = 1; i < n; i++) {
        uint32_t cls = picCaseClass(p, i), target = picCaseTarget(p, i);
        if (!keep(cls, target)) continue;
        writeCase(pic, w++, cls, target);
    }
    writeMissTail(pic, w);
    setCaseCount(p, w);
}

// True for an old object the incremental marker left unmarked.
bool isUnmarkedOld(oop x) { return x && isObjectRef(x) && !isNewSpaceObject(x) && !(hdr(x)->flags & isMarkedBit); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------------------------

// The stub, the class check at the nMethods' own entry offsets, case 0's jump and int3 filler.
bool initPicTemplate() {
    if (templateReady) return true;
    const NMethodLayout& l = nmLayout;
    if (l.entry != picStubOffset + 16 || l.entryNonImm != l.entry + 7 || l.entryNoCheck != l.entry + 14) return false;
    picLayout.firstTargetOffset = l.entryNoCheck + 5;
    uint32_t end = picLayout.firstTargetOffset + (picMaxCases - 1) * picTypeCaseSize + picMissTailSize;
    picLayout.closedSize = nmAlignedSize(end);   // int3 filler up to the next block's boundary
    uint8_t* t = closedTemplate;
    memset(t, opInt3, sizeof closedTemplate);
    const uint8_t head[] = {
        opMovEcxImm, 0, 0, 0, 0,                            // 16: mov ecx, <this nPIC>
        opMovEdxImm, 0, 0, 0, 0,                            // 21: mov edx, <doesNotUnderstand: nMethod>
        opPushImm, 0, 0, 0, 0,                              // 26: push dnuGlue
        opRet,                                              // 31: ret
        0x89, 0xD8, 0x83, 0xE0, 0x03, 0x75, 0x03,           // entry: mov eax, ebx; and eax, 3; jnz +3
        0x8B, 0x43, 0x04, 0x3B, 0xC2, 0x75, 0x05,           // mov eax, [ebx+4]; cmp eax, edx; jnz case 1
        opJmp32, 0, 0, 0, 0,                                // entryNoCheck: jmp case 0's target
    };
    static_assert(sizeof head == 35, "stub and class check");
    memcpy(t, head, sizeof head);
    uint32_t glue = glueAddress(&dnuGlue);
    memcpy(t + 11, &glue, 4);
    templateReady = true;
    return true;
}

// The nPIC layout constants the image asks for by name.
bool tPicLayoutConstant(const char* name, uint32_t* value) {
    if (!initPicTemplate()) return false;
    struct Named {
        const char* name;
        uint32_t value;
    };
    const Named constants[] = {
        {"PICFirstTargetOffset", picLayout.firstTargetOffset},
        {"PICTypeCaseSize", picTypeCaseSize},
        {"ClosedPICSize", picLayout.closedSize},
        {"OpenPICSize", picLayout.openSize ? picLayout.openSize : firstOpenPicBytes},
    };
    for (const Named& c : constants)
        if (strcmp(c.name, name) == 0) {
            *value = c.value;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

uint32_t picCaseCount(const NMethod* p) { return (p->header & picCaseMask) >> picCaseShift; }
// True for an open nPIC (kind 7).
bool picIsOpen(const NMethod* p) { return (p->vmethod & 0xFF) == picKindOpen; }
// The method word of the doesNotUnderstand: stub's mov edx.
uint32_t picStubMethod(const NMethod* p) { return get32(nmAddress(p) + picStubMethodOffset); }
// The immediate of case i's compare.
uint32_t picCaseClass(const NMethod* p, uint32_t i) { return get32(casePos(nmAddress(p), i) + 1); }

// Case 0 from the jump at entryNoCheck (0 while unset), others from their jz.
uint32_t picCaseTarget(const NMethod* p, uint32_t i) {
    uint32_t pic = nmAddress(p);
    if (i == 0) return get32(case0RelAt(pic)) == 0 ? 0 : relTarget(case0RelAt(pic));
    return relTarget(casePos(pic, i) + 7);
}

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

// Stores the selector, lists a young one, chains the nPIC; 0 (and the block freed) when the list is full.
uint32_t registerPic(NMethod* p, oop selector) {
    p->header &= ~picHeaderByte1;
    p->selector = selector;
    if (isNewSpaceObject(selector)) {
        p->header |= nmHasNewRefBit;
        if (!addToNMethodList(nmAddress(p))) {
            freeNMethod(p);
            return 0;
        }
    }
    chainNMethod(p);
    return nmAddress(p);
}

// A two-case nPIC for a site linked to m whose class test failed for receiver, or a lookup code.
uint32_t buildClosedPic(oop receiver, uint32_t m) {
    uint32_t classWord = sendClassWord(receiver);
    if (isNewSpaceObject(classWord)) return buildOpenPIC(m);
    oop cls = sendReceiverClass(receiver);
    oop selector = nmAt(m)->selector;
    uint32_t nm = lookupMethod(selector, cls);
    bool mnu = nm == lookupNotUnderstood;
    if (mnu) nm = dnuNMethodFor(cls);
    if (nm < lookupSmallestNMethod) return nm;
    NMethod* p = newClosedPic(selector, nmNumArgs(nmAt(m)));
    if (!p) return lookupNoRoom;
    uint32_t pic = nmAddress(p);
    setCase0(pic, m + nmLayout.entryNoCheck);
    writeCase(pic, 1, classWord, mnu ? stubAddress(pic) : nm + nmLayout.entryNoCheck);
    writeMissTail(pic, 2);
    setCaseCount(p, 2);
    if (mnu) {
        setStubMethod(pic, nm);
        p->header |= picMnuFlagBit;
    }
    flushPic(pic);
    return pic;
}

// The open nPIC of the selector of an nPIC or nMethod; the first one fixes the size of the rest.
uint32_t buildOpenPIC(uint32_t picOrNMethod) {
    NMethod* from = nmAt(picOrNMethod);
    oop selector = from->selector;
    uint32_t argCount = nmIsPic(from) ? *nmByte(from, picArgCountX) : nmNumArgs(from);
    NMethod* p = allocateNMethod(picLayout.openSize ? picLayout.openSize : nmAlignedSize(firstOpenPicBytes));
    if (!p) return lookupNoRoom;
    p->vmethod = picKindOpen | (argCount & 0xFF) << 8;
    if (!registerPic(p, selector)) return lookupNoRoom;
    uint32_t pic = nmAddress(p);
    uint32_t code = writeOpenCode(pic, selector), used = nmAlignedSize(code);
    memset(at(pic + code), opInt3, used - code);   // int3 filler up to the next block's boundary
    if (!picLayout.openSize) picLayout.openSize = used;
    shrinkNMethod(p, used);
    flushPic(pic);
    return pic;
}

// A one-case nPIC whose case 0 goes to its doesNotUnderstand: stub with dnuNMethod.
uint32_t buildMnuPic(oop selector, uint32_t argCount, uint32_t dnuNMethod) {
    NMethod* p = newClosedPic(selector, argCount);
    if (!p) return lookupNoRoom;
    uint32_t pic = nmAddress(p);
    setCase0(pic, stubAddress(pic));
    writeMissTail(pic, 1);
    setCaseCount(p, 1);
    setStubMethod(pic, dnuNMethod);
    p->header |= picMnuFlagBit;
    flushPic(pic);
    return pic;
}

// A doesNotUnderstand: nPIC for an old receiver class that does not understand selector, else 1.
uint32_t picMnuMethod(oop receiver, oop selector, uint32_t argCount) {
    if (isImmediate(receiver) || isNewSpaceObject(hdr(receiver)->cls)) return lookupNotUnderstood;
    uint32_t dnu = dnuNMethodFor(sendReceiverClass(receiver));
    if (dnu < lookupSmallestNMethod) return lookupNotUnderstood;
    uint32_t pic = buildMnuPic(selector, argCount, dnu);
    return pic < lookupSmallestNMethod ? lookupNotUnderstood : pic;
}

// Case 1 of a fresh closed nPIC (its method or its stub); an open nPIC's entry.
uint32_t picContinuation(uint32_t pic) {
    NMethod* p = nmAt(pic);
    if (picIsOpen(p)) return pic + nmLayout.entry;
    return picCaseTarget(p, picCaseCount(p) >= 2 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Miss handlers
// ---------------------------------------------------------------------------------------------

extern "C" {

// A class none of the cases names: a new case, or the open nPIC when the cases are full or the
// class is young; case 0 is filled in again when its method had been freed.
uint32_t closedPicMiss(uint32_t receiver, uint32_t pic) {
    NMethod* p = nmAt(pic);
    oop selector = p->selector;
    uint32_t argCount = *nmByte(p, picArgCountX);
    uint32_t classWord = sendClassWord(receiver), n = picCaseCount(p);
    if (n >= picMaxCases || isNewSpaceObject(classWord)) return growToOpenPic(receiver, pic);
    oop cls = sendReceiverClass(receiver);
    uint32_t nm = lookupMethod(selector, cls);
    if (nm < lookupSmallestNMethod && nm != lookupNotUnderstood) return continueInMethod(nm, cls, selector, argCount);
    bool mnu = nm == lookupNotUnderstood;
    uint32_t dnu = 0, target = nm + nmLayout.entryNoCheck;
    if (mnu) {
        target = stubAddress(pic);
        if (!((p->header & picMnuFlagBit) && picStubMethod(p) == 0)) {
            dnu = dnuNMethodFor(cls);
            if (dnu < lookupSmallestNMethod) return openPicMiss(receiver, pic);
        }
    }
    uint32_t site = *wordAt(currentStack->sp);
    if (picCaseTarget(p, 0) == 0 && *wordAt(site - sendSiteOperandBack) == classWord) {
        setCase0(pic, target);
    } else {
        writeCase(pic, n, classWord, target);
        writeMissTail(pic, n + 1);
        setCaseCount(p, n + 1);
    }
    if (dnu) {
        bool other = (p->header & picMnuFlagBit) && picStubMethod(p) != dnu;
        setStubMethod(pic, other ? 0 : dnu);
        p->header |= picMnuFlagBit;
    }
    flushPic(pic);
    // The stub passes its own registers, so doesNotUnderstand: goes through it.
    pushTranslated(mnu ? stubAddress(pic) : nm + nmLayout.glueEntry);
    return currentStack->sp;
}

// The inline probe missed: a lookup that fills the cache for the next probe, then the method.
uint32_t openPicMiss(uint32_t receiver, uint32_t pic) {
    NMethod* p = nmAt(pic);
    oop selector = p->selector;
    uint32_t argCount = *nmByte(p, picArgCountX);
    oop cls = sendReceiverClass(receiver);
    uint32_t nm = lookupMethodFillingCache(selector, cls, 1);
    return continueInMethod(nm, cls, selector, argCount);
}

}  // extern "C"

// The site moves from its closed nPIC to the selector's open one (built when missing), which it
// then enters; the closed nPIC, now unused, is freed.
uint32_t growToOpenPic(oop receiver, uint32_t pic) {
    NMethod* p = nmAt(pic);
    uint32_t open = findOpenPic(p->selector);
    if (!open) open = buildOpenPIC(pic);
    if (open < lookupSmallestNMethod) return openPicMiss(receiver, pic);
    uint32_t site = *wordAt(currentStack->sp);
    uint32_t t = sendSiteTarget(site);
    if (t == pic + nmLayout.entry || t == pic + nmLayout.entryNonImm || t == pic + nmLayout.entryNoCheck) {
        patchSendTarget(site, t, open + (t - pic));
        if (!picIsOpen(p)) dropPic(p);
    }
    pushTranslated(open + nmLayout.entry);
    return currentStack->sp;
}

// ---------------------------------------------------------------------------------------------
// Upkeep
// ---------------------------------------------------------------------------------------------

// True when case 0 or the stub's method (or, with all, any case) names a freed nMethod.
int picTargetsFreed(NMethod* p, int all) {
    if (picIsOpen(p)) return 0;
    uint32_t pic = nmAddress(p);
    uint32_t t0 = picCaseTarget(p, 0);
    if (t0 && caseTargetFreed(pic, t0)) return 1;
    if (uint32_t m = picStubMethod(p); m && blockFreed(m, 0)) return 1;
    if (all)
        for (uint32_t i = 1; i < picCaseCount(p); i++)
            if (caseTargetFreed(pic, picCaseTarget(p, i))) return 1;
    return 0;
}

// Keeps the cases whose methods survive; a freed case 0 falls into the compares until the miss
// handler fills it in again, a freed doesNotUnderstand: method is looked up at dispatch time.
void rebuildClosedPic(NMethod* p) {
    if (picIsOpen(p)) return;
    uint32_t pic = nmAddress(p);
    uint32_t t0 = picCaseTarget(p, 0);
    if (t0 && caseTargetFreed(pic, t0)) setCase0(pic, 0);
    if (uint32_t m = picStubMethod(p); m && blockFreed(m, 0)) setStubMethod(pic, 0);
    keepCases(p, [pic](uint32_t, uint32_t target) { return !caseTargetFreed(pic, target); });
    flushPic(pic);
}

// Repairs every closed nPIC that names a freed nMethod.
void picsRepairAll() {
    forEachPic([](NMethod* p) {
        if (picTargetsFreed(p, 1)) rebuildClosedPic(p);
    });
}

// Cases of classes the marker left unmarked are dropped and an unused doesNotUnderstand: method
// is forgotten, so only a dead selector makes the nPIC itself die.
int picRefersToDeadObject(NMethod* p) {
    if (isUnmarkedOld(p->selector)) return 1;
    if (picIsOpen(p)) return 0;
    uint32_t pic = nmAddress(p);
    if (uint32_t m = picStubMethod(p); m && (blockFreed(m, 0) || (nmAt(m)->header & nmUsageMask) == 0)) setStubMethod(pic, 0);
    keepCases(p, [](uint32_t cls, uint32_t) { return !isUnmarkedOld(cls); });
    flushPic(pic);
    return 0;
}

// During compaction (every live block's selector word holds its move distance): the case jumps,
// the stub's method and the miss tail's own address follow their blocks.
void picRelocate(NMethod* p, int32_t delta) {
    if (picIsOpen(p)) return;
    uint32_t pic = nmAddress(p), size = nmBlockSize(p);
    auto moveRel = [&](uint32_t relAt) {
        uint32_t t = relTarget(relAt);
        if (t >= pic && t < pic + size) return;
        uint32_t b = t - nmLayout.entryNoCheck;
        if (blockFreed(b, 0)) return;
        put32(relAt, get32(relAt) + nmAt(b)->selector - static_cast<uint32_t>(delta));
    };
    if (get32(case0RelAt(pic))) moveRel(case0RelAt(pic));
    uint32_t n = picCaseCount(p);
    for (uint32_t i = 1; i < n; i++) moveRel(casePos(pic, i) + 7);
    if (uint32_t m = picStubMethod(p); m && !blockFreed(m, 0)) setStubMethod(pic, m + nmAt(m)->selector);
    put32(casePos(pic, n) + 1, pic + static_cast<uint32_t>(delta));
}

// Stubs holding a method of the CompiledMethod (any, for 0) look their method up at dispatch time.
void dropMnuCases(oop method) {
    forEachPic([method](NMethod* p) {
        if (picIsOpen(p) || !(p->header & picMnuFlagBit)) return;
        uint32_t m = picStubMethod(p);
        if (!m || (method && (blockFreed(m, 0) || nmAt(m)->vmethod != method))) return;
        setStubMethod(nmAddress(p), 0);
        flushPic(nmAddress(p));
    });
}

// The stub, the cases and the miss tail of one nPIC, and that no target is freed.
const char* verifyPic(NMethod* p) {
    uint32_t pic = nmAddress(p);
    uint8_t kind = p->vmethod & 0xFF;
    if (kind != picKindClosed && kind != picKindOpen) return "nPIC of an unknown kind";
    if (*at(pic + picStubOffset) != opMovEcxImm || get32(pic + picStubOffset + 1) != pic) return "nPIC stub names another block";
    if (kind == picKindOpen) {
        if (*at(pic + 21) != opPushImm || get32(pic + 22) != glueAddress(&openPicMissGlue)) return "open nPIC miss stub";
        return nullptr;
    }
    if (nmBlockSize(p) != picLayout.closedSize) return "closed nPIC of a bad size";
    uint32_t n = picCaseCount(p);
    if (n < 1 || n > picMaxCases) return "closed nPIC case count";
    if (get32(pic + 27) != glueAddress(&dnuGlue)) return "closed nPIC stub glue";
    if (uint32_t m = picStubMethod(p); m && (blockFreed(m, 0) || !(p->header & picMnuFlagBit))) return "closed nPIC stub method";
    if (uint32_t t0 = picCaseTarget(p, 0); t0 && caseTargetFreed(pic, t0)) return "closed nPIC case 0 names a freed nMethod";
    for (uint32_t i = 1; i < n; i++) {
        uint32_t c = casePos(pic, i);
        if (*at(c) != opCmpEaxImm || *at(c + 5) != 0x0F || *at(c + 6) != 0x84) return "closed nPIC case code";
        if (caseTargetFreed(pic, picCaseTarget(p, i))) return "closed nPIC case names a freed nMethod";
    }
    uint32_t tail = casePos(pic, n);
    if (*at(tail) != opMovEcxImm || get32(tail + 1) != pic || get32(tail + 6) != glueAddress(&picMissGlue))
        return "closed nPIC miss tail";
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Debug printers
// ---------------------------------------------------------------------------------------------

// The nPIC's header: state, kind, flags, size, count and selector.
void printPIC(NMethod* p, FILE* stream) {
    uint32_t h = p->header;
    fprintf(stream, "nPIC %lx: %s", static_cast<unsigned long>(nmAddress(p)), nmIsFree(p) ? "free" : " in-use");
    fprintf(stream, "%s", picIsOpen(p) ? " Open" : " Closed");
    if (h & picMnuFlagBit) fprintf(stream, " with MNU Case(s)");
    if (h & nmHasNewRefBit) fprintf(stream, ", has new ref");
    fprintf(stream, ", mark=%u\n", h & nmUsageMask);
    fprintf(stream, "  usedSize=0x%x link=0x%lx\n", nmBlockSize(p), static_cast<unsigned long>(p->link));
    fprintf(stream, "  numArgs=0x%x numCases=%d \n", *nmByte(p, picArgCountX), static_cast<int>(picCaseCount(p)));
    oop s = p->selector;
    int length = 0;
    const char* text = "";
    if (s && isObjectRef(s) && !isImmediate(s) && !hasPtrs(hdr(s)) && hdr(s)->dataPtr) {
        length = static_cast<int>(objDataSize(hdr(s)));
        text = reinterpret_cast<const char*>(objBody(hdr(s)));
    }
    fprintf(stream, "  selector=0x%lx (%.*s)\n", static_cast<unsigned long>(s), length, text);
}

// The header, then the doesNotUnderstand: method and every case of a closed nPIC.
void printPICCases(NMethod* p, FILE* stream) {
    printPIC(p, stream);
    if (picIsOpen(p)) return;
    uint32_t pic = nmAddress(p);
    if (p->header & picMnuFlagBit) fprintf(stream, "MNUMethod: 0x%lx\n", static_cast<unsigned long>(picStubMethod(p)));
    uint32_t t0 = picCaseTarget(p, 0);
    if (t0 == stubAddress(pic)) fprintf(stream, "case 0 is MNU\n");
    else fprintf(stream, "case 0: 0x%lx\n", static_cast<unsigned long>(t0));
    for (uint32_t i = 1; i < picCaseCount(p); i++) {
        uint32_t t = picCaseTarget(p, i);
        unsigned long cls = picCaseClass(p, i);
        if (t == stubAddress(pic)) fprintf(stream, "case %u is MNU, class 0x%lx\n", i, cls);
        else fprintf(stream, "case %u: 0x%lx, class 0x%lx\n", i, static_cast<unsigned long>(t), cls);
    }
}

// The selectors of the closed nPICs with caseCount cases (of the open ones for 9 or more).
void printPicSelectors(uint32_t caseCount) {
    forEachPic([caseCount](NMethod* p) {
        bool pick = caseCount >= picMaxCases + 1 ? picIsOpen(p) : !picIsOpen(p) && picCaseCount(p) == caseCount;
        if (!pick) return;
        oop s = p->selector;
        if (s && isObjectRef(s) && !isImmediate(s) && !hasPtrs(hdr(s)) && hdr(s)->dataPtr)
            printf("%.*s\n", static_cast<int>(objDataSize(hdr(s))), reinterpret_cast<const char*>(objBody(hdr(s))));
        else
            printf("0x%lx\n", static_cast<unsigned long>(s));
    });
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// The send path, the glue slots, lookup invalidation and zone upkeep call the routines here.
void initPics() {
    sendLinks.buildClosedPic = buildClosedPic;
    sendLinks.picMnuMethod = picMnuMethod;
    sendLinks.picContinuation = picContinuation;
    glueRoutines.closedPicMiss = closedPicMiss;
    glueRoutines.openPicMiss = openPicMiss;
    lookupLinks.dropDoesNotUnderstandPics = [] { dropMnuCases(0); };
    lookupLinks.dropPicsOfMethod = [](oop) { picsRepairAll(); };
    nmZoneLinks.purgeOpenPics = picsRepairAll;
    nmZoneLinks.rebuildClosedPic = rebuildClosedPic;
    nmZoneLinks.relocatePicCode = picRelocate;
    nmZoneLinks.picRefersToDeadObject = picRefersToDeadObject;
    nmZoneLinks.verifyPic = verifyPic;
}
