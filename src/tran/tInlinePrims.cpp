// Inline primitives: the record tables, their installation at the first translation, the fall-back
// call, jump labels, and the object generators (identity, class, hash, Character, Point).
#include "tran/tInlinePrims.h"

#include <cstring>

#include "ext/exStartup.h"
#include "glue/glue.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmTenure.h"
#include "platpc/ntAlarm.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"

namespace {

// The prologue plan and result of the primitive method being generated (a scratch result while
// a generator is measured).
const TPrologueSpec* genPlan = nullptr;
TPrologueResult* genResult = nullptr;

constexpr uint8_t args(uint32_t n, uint32_t requirement = 0) { return static_cast<uint8_t>(n | requirement << inlineLevelShift); }

void genIdentity(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genClassPrim(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genHash(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genOopBits(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genCharacterValue(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genPoint(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genBasicNew(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genBasicNewWithSize(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genBlockValue(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genPerform(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genFallbackOnly(TCode* code, const InlinePrimRecord* record, bool popsFailure);

}  // namespace

bool tInlineLongJumps = false;
bool tInlineJumpMissed = false;
uint32_t tAllocThresholds[4] = {};
uint32_t tAllocThresholdCount = 0;

InlinePrimRecord inlineArithmeticTable[] = {
    {1, args(1), 0x01, genSmallIntegerArith, 0, 0},  {2, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {3, args(1), 0x01, genSmallIntegerArith, 0, 0},  {4, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {5, args(1), 0x01, genSmallIntegerArith, 0, 0},  {6, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {7, args(1), 0x01, genSmallIntegerArith, 0, 0},  {8, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {9, args(1), 0x01, genSmallIntegerArith, 0, 0},  {10, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {11, args(1), 0x01, genSmallIntegerArith, 0, 0}, {12, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {13, args(1), 0x01, genSmallIntegerArith, 0, 0}, {14, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {15, args(1), 0x01, genSmallIntegerArith, 0, 0}, {16, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {17, args(1), 0x01, genSmallIntegerArith, 0, 0},
    {40, args(0, 2), 0x01, genAsFloat, 0, 0},        {589, args(0, 2), 0x01, genAsFloat, 0, 0},
    {41, args(1, 2), 0, genFloatArith, 0, 0},        {42, args(1, 2), 0, genFloatArith, 0, 0},
    {43, args(1, 2), 0, genFloatCompare, 0, 0},      {44, args(1, 2), 0, genFloatCompare, 0, 0},
    {45, args(1, 2), 0, genFloatCompare, 0, 0},      {46, args(1, 2), 0, genFloatCompare, 0, 0},
    {47, args(1, 2), 0, genFloatCompare, 0, 0},      {48, args(1, 2), 0, genFloatCompare, 0, 0},
    {49, args(1, 2), 0, genFloatArith, 0, 0},        {50, args(1, 2), 0, genFloatArith, 0, 0},
    {561, args(1, 2), 0, genFloatArith, 0, 0},       {562, args(1, 2), 0, genFloatArith, 0, 0},
    {563, args(1, 2), 0, genFloatCompare, 0, 0},     {564, args(1, 2), 0, genFloatCompare, 0, 0},
    {565, args(1, 2), 0, genFloatCompare, 0, 0},     {566, args(1, 2), 0, genFloatCompare, 0, 0},
    {567, args(1, 2), 0, genFloatCompare, 0, 0},     {568, args(1, 2), 0, genFloatCompare, 0, 0},
    {569, args(1, 2), 0, genFloatArith, 0, 0},       {570, args(1, 2), 0, genFloatArith, 0, 0},
    {582, args(0, 2), 0, genDoubleSquareRoot, 0, 0},
    {0, 0, 0, nullptr, 0, 0},
};

InlinePrimRecord inlineBlockTable[] = {
    {501, args(0), 0, genBlockValue, 0, 0},
    {502, args(1), 0, genBlockValue, 0, 0},
    {503, args(2), 0, genBlockValue, 0, 0},
    {511, args(1), 0, genPerform, 0, 0},
    {512, args(2), 0, genPerform, 0, 0},
    {0, 0, 0, nullptr, 0, 0},
};

InlinePrimRecord inlineObjectTable[] = {
    {18, args(1), 0, genPoint, 0, 0},
    {70, args(0), 0, genBasicNew, 0, 0},
    {71, args(1), 0, genBasicNewWithSize, 0, 0},
    {75, args(0), 0, genHash, 0, 0},
    {109, args(1), 0xC0, genIdentity, 0, 0},
    {110, args(1), 0xC0, genIdentity, 0, 0},
    {111, args(0), 0xC0, genClassPrim, 0, 0},
    {410, args(0), 0xC0, genOopBits, 0, 0},
    {411, args(1), 0, genCharacterValue, 0, 0},
    {0, 0, 0, nullptr, 0, 0},
};

InlinePrimRecord inlineIndexedTable[] = {
    {60, args(1), 0, genIndexed, 0, 0},  {61, args(2), 0, genIndexed, 0, 0},  {62, args(0), 0, genIndexed, 0, 0},
    {63, args(1), 0, genIndexed, 0, 0},  {64, args(2), 0, genIndexed, 0, 0},  {65, args(0), 0, genIndexed, 0, 0},
    {67, args(0), 0, genIndexed, 0, 0},  {420, args(1), 0, genIndexed, 0, 0}, {421, args(2), 0, genIndexed, 0, 0},
    {540, args(1), 0, genIndexed, 0, 0}, {544, args(1), 0, genIndexed, 0, 0}, {66, args(1), 0, genIndexed, 0, 0},
    {548, args(1), 0, genIndexed, 0, 0}, {549, args(2), 0, genIndexed, 0, 0}, {550, args(1), 0, genIndexed, 0, 0},
    {551, args(2), 0, genIndexed, 0, 0}, {223, args(1), 0, genIndexed, 0, 0},
    {556, args(0), 0, genIndexed, 0, 0},
    {0, 0, 0, nullptr, 0, 0},
};

// The index into a primitive-call glue table for n arguments (the last serves four and more).
static uint32_t glueIndex(uint32_t n) { return n < 4 ? n : 4; }

// The four tables, for the walks over all of them.
static InlinePrimRecord* const inlineTables[] = {inlineArithmeticTable, inlineBlockTable, inlineObjectTable,
                                                 inlineIndexedTable};

void installInlineTable(InlinePrimRecord* table, uint32_t level) {
    if (!(level & 1)) return;
    for (InlinePrimRecord* r = table; r->number; r++) {
        uint32_t requirement = r->argsAndLevel >> inlineLevelShift;
        if ((requirement & (level >> 1)) != requirement) continue;
        uint32_t n = r->argsAndLevel & inlineArgMask;
        const PrimitiveEntry* e = primTableLookup(r->number);
        if (e->kind == primKindInline) continue;
        // Nothing registered (or registered for another count): nothing to fall back to.
        if (!e->function || e->argCount != n || (e->kind != primKindGlue && e->kind != primKindAltGlue)) continue;
        r->nativeFunction = addressOf(e->function);
        r->fallbackGlue = (e->kind == primKindAltGlue ? primCallGlueTable2 : primCallGlueTable)[glueIndex(n)];
        primTableSet(r->number, r, n, primKindInline, r->flags);
    }
}

const char* verifyInlineTables() {
    for (const InlinePrimRecord* t : inlineTables)
        for (const InlinePrimRecord* r = t; r->number; r++) {
            if (!r->generator) return "an inline record has no generator";
            const PrimitiveEntry* e = primTableLookup(r->number);
            if (e->kind != primKindInline) continue;
            if (e->function != r) return "an inline entry names another record";
            uint32_t n = r->argsAndLevel & inlineArgMask;
            if (e->argCount != n || e->flags != r->flags) return "an inline entry's count or flags differ from its record";
            if (!r->nativeFunction) return "an installed inline record has no native function";
            if (r->fallbackGlue != primCallGlueTable[glueIndex(n)] && r->fallbackGlue != primCallGlueTable2[glueIndex(n)])
                return "an installed inline record falls back through no primitive glue";
        }
    return nullptr;
}

// 0 with inline primitives off; else on, raised by the platform's inline support when it reports any.
uint32_t tInlineLevel() {
    if (!inlinePrimitivesEnabled) return 0;
    return inlineLevelOn | (platInlineSupport() > 0 ? inlineLevelPlatform : 0);
}

bool tTranslatedFloatPrimitives() { return translatedFloatPrimitivesEnabled != 0; }

// True when p is one of the records of the four tables.
static bool isInlineRecord(const void* p) {
    for (const InlinePrimRecord* t : inlineTables)
        for (const InlinePrimRecord* r = t;; r++) {
            if (r == p) return r->number != 0;
            if (!r->number) break;
        }
    return false;
}

// The prologue's kind-5 case: the generator is first run on a scratch area to learn whether its
// forward jumps reach in 8 bits, then written in place with the forms that reach.
static bool inlineHook(TCode* code, const PrimitiveEntry* entry, const TPrologueSpec& plan, TPrologueResult* result) {
    if (!isInlineRecord(entry->function)) return false;
    const InlinePrimRecord* record = static_cast<const InlinePrimRecord*>(entry->function);
    alignas(16) static uint8_t scratch[2048];
    TPrologueResult scratchResult{};
    TCode measure;
    tCodeInit(&measure, scratch, sizeof scratch);
    genPlan = &plan;
    genResult = &scratchResult;
    tInlineLongJumps = false;
    tInlineJumpMissed = false;
    record->generator(&measure, record, plan.failValuePopped);
    tInlineLongJumps = tInlineJumpMissed;
    tInlineJumpMissed = false;
    genResult = result;
    record->generator(code, record, plan.failValuePopped);
    tInlineLongJumps = false;
    genPlan = nullptr;
    genResult = nullptr;
    return !code->problem && !tInlineJumpMissed;
}

void tInstallInlinePrimitives() {
    uint32_t level = tInlineLevel();
    for (InlinePrimRecord* t : inlineTables)
        installInlineTable(t, level);
    tInlinePrimitiveHook = inlineHook;
    patchAllocThresholdsHook = patchAllocThresholds;
}

uint32_t tInlineSpecialKind() { return genPlan ? genPlan->specialKind : specialKindNone; }

oop tInlineMethodClass() { return genPlan ? genPlan->methodClass : 0; }

void genPrimFailCall(const InlinePrimRecord* record, TCode* code, bool withJump) {
    (void)withJump;   // every fall-back call is followed by the jump and word (see the header)
    tEmitMovRI(code, regEdx, record->nativeFunction);
    uint32_t n = record->argsAndLevel & inlineArgMask;
    if (n > 3) tEmitLoadCount(code, regEcx, n);
    tGenRelCall(code, record->fallbackGlue);
    if (genPlan && genResult) tGenPrimitiveTail(code, *genPlan, genResult);
}

void genFailureLabel(const InlinePrimRecord* record, TCode* code, bool popsFailure) {
    if (popsFailure) tEmitMovRI(code, regEdx, 0);
    else genPrimFailCall(record, code, false);
}

void tJumpTo(TLabel* label, TCode* code, uint8_t cc) {
    if (label->count >= sizeof label->ends / sizeof label->ends[0]) {
        tProblem(code, "Inline primitive label overflow");
        return;
    }
    bool longForm = tInlineLongJumps;
    if (!longForm) tEmit2(code, cc == tJmp ? 0xEB : static_cast<uint8_t>(0x70 + cc), 0);
    else if (cc == tJmp) tEmitJmp32(code, tHere(code) + 5);
    else tEmitJcc32(code, static_cast<TCond>(cc), tHere(code) + 6);
    if (code->full) return;
    label->longForm[label->count] = longForm;
    label->ends[label->count++] = tHere(code);
}

void tPlace(TLabel* label, TCode* code) {
    if (code->full) return;
    for (uint32_t i = 0; i < label->count; i++) {
        if (label->longForm[i]) tPatchRel32(label->ends[i] - 4, tHere(code));
        else if (!tPatchRel8(label->ends[i] - 1, tHere(code))) tInlineJumpMissed = true;
    }
    label->count = 0;
}

void tEmitOopImm(TCode* code, TReg r, oop value) {
    tEmitMovRI(code, r, value);
    if (!code->full && isNewSpaceObject(value)) tNote(code, mapNewLitByte, tHere(code) - 4);
}

void genBooleanAnswer(TCode* code, uint8_t jcc) {
    tEmit2(code, jcc, 0x06);
    tEmitMovRI(code, regEbx, falseOop());
    tEmit1(code, 0xC3);
    tEmitMovRI(code, regEbx, trueOop());
    tEmit1(code, 0xC3);
}

void genEdenBump(TCode* code, uint32_t bytes, TLabel* fail) {
    tOpWord(code, {0x8B, 0x0D}, addressOf(&edenPtr));            // mov ecx, [edenPtr]
    tBytes(code, {0x8D, 0x79, static_cast<uint8_t>(bytes)});     // lea edi, [ecx+bytes]
    tOpWord(code, {0x81, 0xFF}, edenSoftLimit);                  // cmp edi, edenSoftLimit
    tJumpTo(fail, code, condA);
    tOpWord(code, {0x89, 0x3D}, addressOf(&edenPtr));            // mov [edenPtr], edi
}

void genClassOf(TReg r, TCode* code) {
    // eax := the tag; an object's class word, or the class of the tag.
    TLabel immediate{}, done{};
    tBytes(code, {0x89, 0xD8, 0x83, 0xE0, 0x03});                // mov eax, ebx; and eax, 3
    tJumpTo(&immediate, code, condNE);
    tBytes(code, {0x8B, 0x43, 0x04});                            // mov eax, [ebx+4]
    tBytes(code, {0xA8, 0x03});                                  // test al, 3: a tagged class word
    tJumpTo(&done, code, condE);
    // A tagged class word names a registry slot (as a SmallInteger).
    tBytes(code, {0xC1, 0xF8, 0x02});                            // sar eax, 2
    tOpWord(code, {0x8B, 0x0D}, addressOf(&sysOopBody));         // mov ecx, [sysOopBody]
    tBytes(code, {0x8B, 0x04, 0x81});                            // mov eax, [ecx + 4*eax]
    tJumpTo(&done, code, tJmp);
    tPlace(&immediate, code);
    tEmitCmpRI(code, regEax, 3);
    tEmitOopImm(code, regEax, sysOop(smallIntegerClassOopX));
    tEmit2(code, 0x74, 0x05);                                    // je over the Character class
    tEmitOopImm(code, regEax, sysOop(characterClassOopX));
    tPlace(&done, code);
    tEmitMovRR(code, r, regEax);
}

void tRecordAllocThreshold(uint32_t address) {
    if (tAllocThresholdCount >= 4) {
        tProblem(nullptr, "threshold_refs table too small");
        return;
    }
    tAllocThresholds[tAllocThresholdCount++] = address;
}

// nMethods keep the limit they were translated with: every limit lies inside eden, so a stale
// one only moves the point where the inline code leaves allocation to the native primitive
// (emptying the zone here would strand the contexts the policy primitive has just made, whose
// program counters are still native).
void patchAllocThresholds() {
    for (uint32_t i = 0; i < tAllocThresholdCount; i++) {
        uint8_t* p = nmByte(nmAt(tAllocThresholds[i]), 0);
        p[0] = 0x81;
        p[1] = 0xF9;
        std::memcpy(p + 2, &edenSoftLimit, 4);
        if (nmZoneLinks.flushInstructionCache) nmZoneLinks.flushInstructionCache(tAllocThresholds[i], 6);
    }
}

namespace {

// 109 (~~) and 110 (==): no checks, the answer from the identity of receiver and argument.
void genIdentity(TCode* code, const InlinePrimRecord* record, bool) {
    tEmitCmpRR(code, regEsi, regEbx);
    genBooleanAnswer(code, record->number == 109 ? 0x75 : 0x74);
}

// 111: the receiver's class.
void genClassPrim(TCode* code, const InlinePrimRecord*, bool) {
    genClassOf(regEbx, code);
    tEmit1(code, 0xC3);
}

// 75: an object's identity hash as a SmallInteger; immediates and objects without a hash yet
// go to the native primitive.
void genHash(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    (void)popsFailure;
    TLabel fail{};
    tBytes(code, {0xF6, 0xC3, 0x01});                            // test bl, 1
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0x8B, 0x73, 0x08});                            // mov esi, [ebx+8]
    tOpWord(code, {0x81, 0xE6}, 0x3FFF);                         // and esi, 0x3fff
    tJumpTo(&fail, code, condE);
    tBytes(code, {0xC1, 0xE6, 0x02, 0x89, 0xF3, 0x83, 0xC3, 0x03, 0xC3});
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

// 410: the receiver's oop with its two low bits set.
void genOopBits(TCode* code, const InlinePrimRecord*, bool) {
    tBytes(code, {0x83, 0xCB, 0x03, 0xC3});                      // or ebx, 3; ret
}

// 411: the Character of a non-negative SmallInteger code.
void genCharacterValue(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{};
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(&fail, code, condAE);
    tBytes(code, {0x83, 0xFE, 0x00});
    tJumpTo(&fail, code, condL);
    tBytes(code, {0x89, 0xF3, 0x83, 0xEB, 0x02, 0xC3});          // mov ebx, esi; sub ebx, 2; ret
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// 18: a Point of receiver and argument, taken from eden.
void genPoint(TCode* code, const InlinePrimRecord* record, bool) {
    TLabel fail{};
    genEdenBump(code, 20, &fail);
    tBytes(code, {0x89, 0x59, 0x0C});                            // mov [ecx+12], ebx: x
    tOpWord(code, {0xC7, 0x41, 0x08}, 0x80080000);               // flags: hasPtrs, 8 bytes
    tBytes(code, {0x89, 0xCB, 0x83, 0xC1, 0x0C, 0x89, 0x0B});    // ebx := header; dataPtr
    tBytes(code, {0x89, 0x71, 0x04});                            // mov [ecx+4], esi: y
    tEmitOopImm(code, regEax, sysOop(pointClassOopX));
    tBytes(code, {0x89, 0x41, 0xF8, 0xC3});                      // the class word; ret
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

// The class Metaclass (the class of the Array class's class), or 0 without a registry.
oop metaclassOop() {
    oop a = sysOop(arrayClassOopX);
    if (!a || !isObjectRef(a)) return 0;
    oop m = classOf(a);
    return m && isObjectRef(m) ? classOf(m) : 0;
}

// Only a class goes on: its class's class is Metaclass (a subclass of it falls back, like an
// immediate receiver or a tagged class word).
void classReceiverCheck(TCode* code, TLabel* fail) {
    tBytes(code, {0xF6, 0xC3, 0x03});                            // test bl, 3
    tJumpTo(fail, code, condNE);
    tBytes(code, {0x8B, 0x43, 0x04, 0xA8, 0x03});                // mov eax, [ebx+4]; test al, 3
    tJumpTo(fail, code, condNE);
    tEmitOopImm(code, regEdx, metaclassOop());
    tBytes(code, {0x3B, 0x50, 0x04});                            // cmp edx, [eax+4]
    tJumpTo(fail, code, condNE);
}

// The body fill of 70 and 71: every word from ecx up to the end in `end` receives `value`; ret.
void genFillAndReturn(TCode* code, TReg end, TReg value) {
    TLabel done{};
    uint32_t loop = tHere(code);
    tEmitCmpRR(code, regEcx, end);
    tJumpTo(&done, code, condAE);
    tBytes(code, {0x89, static_cast<uint8_t>(0x01 | value << 3), 0x83, 0xC1, 0x04});   // mov [ecx], value; add ecx, 4
    tEmit2(code, 0xEB, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, loop)) tInlineJumpMissed = true;
    tPlace(&done, code);
    tEmit1(code, 0xC3);
}

// 71's allocation of b = edi body bytes with flags word (flags | b) << 16: ebx := the header,
// ecx := the body, edx := the new end.
void genSizedAllocation(TCode* code, uint32_t flags, TLabel* fail) {
    tOpWord(code, {0x8B, 0x0D}, addressOf(&edenPtr));
    tBytes(code, {0x89, 0xCA, 0x03, 0xD7, 0x83, 0xC2, 0x0C});    // edx := ecx + b + 12
    tOpWord(code, {0x81, 0xFA}, edenSoftLimit);
    tJumpTo(fail, code, condA);
    tOpWord(code, {0x89, 0x15}, addressOf(&edenPtr));
    tBytes(code, {0x89, 0x59, 0x04});                            // the class word
    tEmitMovRI(code, regEax, flags);
    tBytes(code, {0x0B, 0xC7, 0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08});
    tBytes(code, {0x89, 0xCB, 0x83, 0xC1, 0x0C, 0x89, 0x0B});
}

// 71: an indexable instance of s elements (esi), pointer bodies up to 255 words nil-filled, byte
// bodies up to 1021 bytes zero-filled with the exact byte count in the header.
void genBasicNewWithSize(TCode* code, const InlinePrimRecord* record, bool) {
    TLabel fail{}, bytes{};
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(&fail, code, condAE);
    classReceiverCheck(code, &fail);
    tBytes(code, {0x8B, 0x0B, 0x8B, 0x79, 0x08});                // ecx := class body; edi := raw format
    tBytes(code, {0x8D, 0x47, 0x01, 0xA8, 0x03});                // lea eax, [edi+1]; test al, 3
    tJumpTo(&fail, code, condNE);                                // a format that is no SmallInteger
    tBytes(code, {0x89, 0xF8});                                  // mov eax, edi
    tOpWord(code, {0x81, 0xE0}, 0x64000);
    tOpWord(code, {0x81, 0xF8}, 0x4000);                         // indexable, neither weak nor ephemeron
    tJumpTo(&fail, code, condNE);
    tEmitBtRI(code, regEdi, 16);                                 // formatPointers
    tJumpTo(&bytes, code, condAE);
    tOpWord(code, {0x81, 0xE7}, 0x3FC);
    tBytes(code, {0x03, 0xFE});                                  // (named + s) x 4 + 3
    tJumpTo(&fail, code, condB);
    tOpWord(code, {0x81, 0xFF}, 0x400);
    tJumpTo(&fail, code, condA);
    tBytes(code, {0x83, 0xEF, 0x03});
    genSizedAllocation(code, 0x8000, &fail);
    tEmitMovRI(code, regEdi, nilOop());
    genFillAndReturn(code, regEdx, regEdi);
    tPlace(&bytes, code);
    tOpWord(code, {0x81, 0xFE}, 0xFF7);                          // s above 1021, or negative
    tJumpTo(&fail, code, condA);
    tBytes(code, {0x89, 0xF7, 0xC1, 0xEF, 0x02, 0x83, 0xC7, 0x03});
    tOpWord(code, {0x81, 0xE7}, 0xFFFFFFFC);                     // s rounded up to whole words
    genSizedAllocation(code, 0, &fail);
    tBytes(code, {0xC1, 0xEE, 0x02, 0xC1, 0xE6, 0x10, 0x89, 0x73, 0x08});   // the exact byte count
    tEmitMovRI(code, regEdi, 0);
    genFillAndReturn(code, regEdx, regEdi);
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

// 70: a nil-filled instance of a class with named fields only, taken from eden.
void genBasicNew(TCode* code, const InlinePrimRecord* record, bool) {
    TLabel fail{}, done{};
    classReceiverCheck(code, &fail);
    tBytes(code, {0x8B, 0x0B, 0x8B, 0x71, 0x08});                // ecx := class body; esi := raw format
    tBytes(code, {0x8D, 0x46, 0x01, 0xA8, 0x03});                // lea eax, [esi+1]; test al, 3
    tJumpTo(&fail, code, condNE);                                // a format that is no SmallInteger
    tBytes(code, {0x89, 0xF0});                                  // mov eax, esi
    tOpWord(code, {0x81, 0xE0}, 0x74000);                        // of the four format bits
    tOpWord(code, {0x81, 0xF8}, 0x10000);                        // only formatPointers may be set
    tJumpTo(&fail, code, condNE);
    tOpWord(code, {0x81, 0xE6}, 0x3FC);                          // esi := the body bytes
    tOpWord(code, {0x8B, 0x0D}, addressOf(&edenPtr));            // mov ecx, [edenPtr]
    tBytes(code, {0x89, 0xCF, 0x03, 0xFE, 0x83, 0xC7, 0x0C});    // edi := the new end
    tOpWord(code, {0x81, 0xFF}, edenSoftLimit);
    tJumpTo(&fail, code, condA);
    tOpWord(code, {0x89, 0x3D}, addressOf(&edenPtr));
    tBytes(code, {0x89, 0x59, 0x04});                            // the class word
    tEmitMovRI(code, regEax, 0x8000);
    tBytes(code, {0x0B, 0xC6, 0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08});   // flags: hasPtrs and the size
    tBytes(code, {0x89, 0xCB, 0x83, 0xC1, 0x0C, 0x89, 0x0B});    // ebx := header; dataPtr
    tEmitMovRI(code, regEdx, nilOop());
    uint32_t loop = tHere(code);
    tBytes(code, {0x3B, 0xCF});                                  // cmp ecx, edi
    tJumpTo(&done, code, condAE);
    tBytes(code, {0x89, 0x11, 0x83, 0xC1, 0x04});                // mov [ecx], edx; add ecx, 4
    tEmit2(code, 0xEB, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, loop)) tInlineJumpMissed = true;
    tPlace(&done, code);
    tEmit1(code, 0xC3);
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

// 501-503: the closure's block nMethod from the first element of its bucket in the block table of
// the argument count, entered at its block entry with the closure in ebx and the arguments in
// esi and edi; anything else (an immediate in the method slot, not translated, another method
// first in the bucket) falls back.
void genBlockValue(TCode* code, const InlinePrimRecord* record, bool) {
    TLabel fail{};
    const NMethodTable& table = nMethodTables[record->number - 501];
    // Only a BlockClosure goes on (the native primitive fails for anything else).
    tBytes(code, {0xF6, 0xC3, 0x03});
    tJumpTo(&fail, code, condNE);
    tEmitOopImm(code, regEdx, sysOop(blockClosureClassOopX));
    tBytes(code, {0x3B, 0x53, 0x04});                            // cmp edx, [ebx+4]
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0x8B, 0x03, 0x8B, 0x10, 0xF6, 0xC2, 0x01});    // edx := the method; test dl, 1
    tJumpTo(&fail, code, condNE);                                // an immediate is no method
    tBytes(code, {0x8B, 0x4A, 0x08});                            // ecx := its flags
    tOpWord(code, {0x81, 0xE1}, table.mask);                     // its identity hash picks the bucket
    tEmitMovRI(code, regEax, addressOf(table.buckets));
    tBytes(code, {0x8B, 0x0C, 0x88, 0x83, 0xF9, 0x00});          // ecx := the bucket's first nMethod
    tJumpTo(&fail, code, condE);
    tBytes(code, {0x3B, 0x51, 0x08});                            // its vmethod
    tJumpTo(&fail, code, condNE);
    uint32_t entry = nmLayout.blockEntry;
    if (entry == 1) tEmit1(code, 0x41);
    else if (entry > 1 && entry <= 127) tBytes(code, {0x83, 0xC1, static_cast<uint8_t>(entry)});
    else if (entry > 127) tOpWord(code, {0x81, 0xC1}, entry);
    tBytes(code, {0xFF, 0xE1});                                  // jmp ecx
    tPlace(&fail, code);
    genPrimFailCall(record, code, true);
}

// 511 perform:, 512 perform:with: - the lookup cache probed inline for the receiver's class and
// the selector in esi; a hit whose method takes the count is entered at entryNoCheck as if sent.
void genPerform(TCode* code, const InlinePrimRecord* record, bool) {
    TLabel fail{}, hit{}, second{};
    tEmitBtRI(code, regEsi, 0);                                  // an immediate selector
    tJumpTo(&fail, code, condB);
    genClassOf(regEdx, code);
    tBytes(code, {0x8B, 0x4E, 0x08, 0x03, 0x4A, 0x08});          // the sum of the two hashes
    tOpWord(code, {0x81, 0xE1}, 0x7FF);
    tBytes(code, {0xC1, 0xE1, 0x03});
    for (int probe = 0; probe < 2; probe++) {
        if (probe == 1) {
            tPlace(&second, code);
            tOpWord(code, {0x81, 0xC1}, 0x1998);                 // the second probe, 819 entries on
            tOpWord(code, {0x81, 0xE1}, 0x3FFF);
        }
        tEmitMovRI(code, regEax, addressOf(lookupCache));
        tBytes(code, {0x03, 0xC1, 0x3B, 0x50, 0x00});            // add eax, ecx; cmp edx, [eax]
        tJumpTo(probe == 0 ? &second : &fail, code, condNE);
        tBytes(code, {0x8B, 0x40, 0x04, 0x3B, 0x70, 0x0C});      // its nMethod's selector
        tJumpTo(probe == 0 ? &hit : &fail, code, probe == 0 ? condE : condNE);
    }
    tPlace(&hit, code);
    tBytes(code, {0x89, 0xC2, 0x0F, 0xB6, 0x42, 0x05});          // mov edx, eax; movzx eax, byte [edx+5]
    tOpWord(code, {0x81, 0xE0}, 3);                              // the nMethod's numArgs
    tBytes(code, {0x83, 0xF8, static_cast<uint8_t>(record->number - 511)});
    tJumpTo(&fail, code, condNE);
    if (record->number == 512) tBytes(code, {0x89, 0xFE});       // the argument where a method expects it
    uint32_t entry = nmLayout.entryNoCheck;
    if (entry == 1) tEmit1(code, 0x42);
    else if (entry > 1 && entry <= 127) tBytes(code, {0x83, 0xC2, static_cast<uint8_t>(entry)});
    else if (entry > 127) tOpWord(code, {0x81, 0xC2}, entry);
    tBytes(code, {0xFF, 0xE2});                                  // jmp edx
    tPlace(&fail, code);
    genPrimFailCall(record, code, true);
}

// A record whose inline form is the native call alone.
[[maybe_unused]] void genFallbackOnly(TCode* code, const InlinePrimRecord* record, bool) { genPrimFailCall(record, code, false); }

}  // namespace
