// Method prologues, abort stubs, method returns and the layout constants measured on templates.
#include "tran/tPrologue.h"

#include <cstring>

#include "glue/glue.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPic.h"
#include "tran/tTranslate.h"

uint32_t tAbortStubs[abortStubCount] = {};
const char* const tAbortStubNames[abortStubCount] = {
    "abort send no frame", "abort prim fail", "abort prim fail", "abort prim fail",
    "abort send",          "abort send",      "abort send",
};
bool (*tInlinePrimitiveHook)(TCode* code, const PrimitiveEntry* entry, const TPrologueSpec& plan,
                             TPrologueResult* result) = nullptr;
uint32_t tPrimitiveJumpSize = 0;

constexpr uint32_t normalCheckBytes = 14;     // mov, and, jnz, mov, cmp, jne
constexpr uint32_t templateFrameSize = 12;

// Bytecodes a frameless method may consist of before its return.
constexpr uint8_t bcPushSelf = 68, bcPushNil = 70, bcPushTwo = 75;
constexpr uint8_t bcPushTemp0 = 16, bcPushLit0 = 28, bcPushLitLast = 43;
constexpr uint8_t bcReturnSelf = 96, bcReturnNil = 98, bcReturnTop = 101;

uint32_t tFrameSizeFor(uint32_t headerFrameSize, uint32_t numArgs, uint32_t numTemps, bool contextReceiver,
                       const uint8_t* bytecodes, const uint8_t* end) {
    if (headerFrameSize != 0) return headerFrameSize;
    if (numTemps > 0 || contextReceiver) return numTemps >= 11 ? numTemps + 2 : templateFrameSize;
    uint32_t registerArgs = numArgs < 3 ? (numArgs < 2 ? numArgs : 2) : 0;
    const uint8_t* p = bytecodes;
    while (p < end) {
        uint8_t b = *p;
        uint32_t length = 0;
        if (b <= 15 || b == bcPushSelf || (b >= bcPushNil && b <= bcPushTwo) || (b >= bcPushLit0 && b <= bcPushLitLast))
            length = 1;
        else if (b >= bcPushTemp0 && b < bcPushTemp0 + registerArgs)
            length = 1;
        else if (b == 208 || b == 210 || b == 215 || b == 216)
            length = 2;
        else if (b == 249)
            length = 3;
        else if (b == bcReturnSelf || (b >= bcReturnNil && b <= bcReturnTop))
            return 0;
        if (length == 0 || static_cast<uint32_t>(end - p) < length) break;
        p += length;
    }
    return templateFrameSize;
}

// The abort stub a method's cannot-resume entry calls.
uint32_t tAbortStubIndex(uint32_t frameSize, bool hasPrim, uint32_t numArgs) {
    if (frameSize == 0) return abortSendNoFrameX;
    uint32_t c = numArgs < 2 ? numArgs : 2;
    return (hasPrim ? abortPrimFail0X : abortSend0X) + c;
}

// pop eax; movzx ecx, word [eax]; add ecx, eax; push ecx: the body start from the offset word.
static void genBodyStartPush(TCode* code) {
    static const uint8_t bytes[] = {0x58, 0x0F, 0xB7, 0x08, 0x03, 0xC8, 0x51};
    tEmitBytes(code, bytes, sizeof bytes);
}

// push glue; ret: enters a glue routine with the word below as its return address.
static void genEnterGlue(TCode* code, void (*glue)()) {
    tEmitPushImm32(code, glueAddress(glue));
    tEmit1(code, 0xC3);
}

// The stub tells a prologue stopped at its limit check from a built frame by esp against fp - 16.
void tGenAbortStub(TCode* code, uint32_t x) {
    genBodyStartPush(code);
    if (x == abortSendNoFrameX || x >= abortStubCount) {
        genEnterGlue(code, cannotResumeGlue);
        return;
    }
    bool prim = x < abortSend0X;
    uint32_t c = x - (prim ? abortPrimFail0X : abortSend0X);
    tEmit3(code, 0x83, 0xC5, 0xF0);            // add ebp, -16
    tEmitCmpRR(code, regEsp, regEbp);           // cmp esp, ebp
    tEmit2(code, 0x76, 0x00);                   // jbe: the frame is built
    uint32_t builtJump = tHere(code) - 1;
    tEmit3(code, 0x83, 0xED, 0xF0);            // sub ebp, -16
    tEmitPopR(code, regEax);
    tEmitPushR(code, regEbx);
    if (c >= 1) tEmitPushR(code, regEsi);
    if (c >= 2) tEmitPushR(code, regEdi);
    tEmitPushR(code, regEax);
    genEnterGlue(code, prim ? stackOverflowPushGlue : stackOverflowGlue);
    if (tCodeOk(code)) tPatchRel8(builtJump, tHere(code));
    tEmit3(code, 0x83, 0xED, 0xF0);
    genEnterGlue(code, cannotResumeGlue);
}

// The abort stubs by kind, as stub generators.
static void genAbortSendNoFrame(TCode* code) { tGenAbortStub(code, abortSendNoFrameX); }
static void genAbortPrimFail(TCode* code, uint32_t numArgs) { tGenAbortStub(code, abortPrimFail0X + numArgs); }
static void genAbortSend(TCode* code, uint32_t numArgs) { tGenAbortStub(code, abortSend0X + numArgs); }

// Makes the seven abort stubs in the zone's fixed space, each named for the profiler; answers
// false when it has no room.
bool tMakeAbortStubs() {
    tAbortStubs[abortSendNoFrameX] = generateFixedStub(genAbortSendNoFrame, tAbortStubNames[abortSendNoFrameX]);
    for (uint32_t n = 0; n < 3; n++)
        tAbortStubs[abortPrimFail0X + n] = genNamedStubForArgs(genAbortPrimFail, n, tAbortStubNames[abortPrimFail0X + n]);
    for (uint32_t n = 0; n < 3; n++)
        tAbortStubs[abortSend0X + n] = genNamedStubForArgs(genAbortSend, n, tAbortStubNames[abortSend0X + n]);
    for (uint32_t x = 0; x < abortStubCount; x++)
        if (!tAbortStubs[x]) return false;
    return true;
}

// The receiver class check at `entry` for the method's special kind, padded to the normal length.
static void genClassCheck(TCode* code, uint32_t specialKind, uint32_t missCall, uint32_t* entryNonImm) {
    uint32_t entry = tHere(code);
    *entryNonImm = 0;
    if (specialKind == specialKindSmallInteger) {
        tEmit3(code, 0xF6, 0xC3, 0x02);         // test bl, 2
        tEmitJcc8(code, condE, missCall);
    } else {
        tEmitMovRR(code, regEax, regEbx);
        tEmit3(code, 0x83, 0xE0, 0x03);         // and eax, 3
        if (specialKind == specialKindCharacter) {
            tEmit3(code, 0x83, 0xF8, 0x01);     // cmp eax, 1
        } else {
            tEmit2(code, 0x75, 0x03);           // jnz over the class load
            *entryNonImm = tHere(code);
            tEmit3(code, 0x8B, 0x43, 0x04);     // mov eax, [ebx+4]
            tEmitCmpRR(code, regEax, regEdx);
        }
        tEmitJcc8(code, condNE, missCall);
    }
    tEmitNopsTo(code, entry + normalCheckBytes);
}

// The failure jump after a primitive call, its offset word and the optional return point.
void tGenPrimitiveTail(TCode* code, const TPrologueSpec& plan, TPrologueResult* r) {
    r->primCallReturn = tHere(code);
    tEmit2(code, 0xEB, 0x00);
    uint32_t jump = tHere(code) - 1;
    tEmitWord(code, tHere(code) - plan.nmAddress);
    r->primWordEnd = tHere(code);
    if (plan.primReturnPoint) {
        // Only reached inside the frame an engine routine built for the primitive's result, so
        // the frame is left before returning to the sender.
        r->primReturnPoint = tHere(code);
        tEmitPopR(code, regEbx);
        tEmit1(code, 0xC9);
        tEmitRet(code, plan.numArgs >= 3 ? 4 * plan.numArgs - 4 : 0);
    }
    if (tCodeOk(code)) tPatchRel8(jump, tHere(code));
}

// A call whose displacement the map names as a relative call.
void tGenRelCall(TCode* code, uint32_t target) {
    uint32_t position = tEmitCall(code, target);
    if (position) tNote(code, mapRelCallByte, position);
}

// The primitive call at the head of a primitive method, by the entry's kind.
static void genPrimitiveCall(TCode* code, const TPrologueSpec& plan, TPrologueResult* r) {
    const PrimitiveEntry* e = plan.prim ? plan.prim : &defaultPrimitiveEntry;
    uint32_t f = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->function));
    uint32_t n = plan.numArgs;
    uint32_t x = n < 4 ? n : 4;
    switch (e->kind) {
    case primKindDirect:
        tGenRelCall(code, f);
        return;
    case primKindGlue:
    case primKindAltGlue:
    case userPrimitiveKind: {
        tEmitMovRI(code, regEdx, f);
        if (n > 3) tEmitLoadCount(code, regEcx, n);
        const uint32_t* table = e->kind == primKindGlue ? primCallGlueTable
                              : e->kind == primKindAltGlue ? primCallGlueTable2 : primDispatchGlueTable;
        tGenRelCall(code, table[x]);
        if (e->kind != primKindAltGlue) tGenPrimitiveTail(code, plan, r);
        return;
    }
    case primKindVariadic:
    case primKindVariadic8:
        if (f == 0) {
            tEmitMovRI(code, regEdx, plan.failValuePopped ? 0 : plan.nilOop);
            return;
        }
        tEmitMovRI(code, regEdx, f);
        tEmitLoadCount(code, regEcx, n);
        tGenRelCall(code, glueAddress(primCallGlueSp));
        tGenPrimitiveTail(code, plan, r);
        return;
    case primKindInline:
        if (tInlinePrimitiveHook && tInlinePrimitiveHook(code, e, plan, r)) return;
        break;
    default:
        break;
    }
    tProblem(code, "This primitive type is not recognized");
}

// The frame, the limit check back to the cannot-resume entry, saved registers and temporaries.
static void genFrame(TCode* code, const TPrologueSpec& plan) {
    tEmitPushR(code, regEbp);
    tEmitMovRR(code, regEbp, regEsp);
    tEmit3(code, 0x83, 0xEC, 0x04);             // sub esp, 4: the context slot
    tEmitPushImm32(code, plan.nmAddress);
    if (tCodeOk(code)) tNote(code, mapLocProgByte, tHere(code) - 4);
    const uint8_t cmp = 0x3B;
    if (plan.frameSize > templateFrameSize) {
        const uint8_t lea = 0x8D;
        tEmitMem(code, &lea, 1, regEax, regEsp, (static_cast<int32_t>(templateFrameSize) - static_cast<int32_t>(plan.frameSize)) * 4);
        tEmitAbs(code, &cmp, 1, regEax, addressOf(&stackLimit));
    } else {
        tEmitAbs(code, &cmp, 1, regEsp, addressOf(&stackLimit));
    }
    tEmitJccNear(code, condB, plan.nmAddress + nmCodeOffset);
    tEmitPushR(code, regEbx);
    if (plan.numArgs >= 1) tEmitPushR(code, regEsi);
    if (plan.numArgs >= 2) tEmitPushR(code, regEdi);
    if (plan.numTemps == 1) {
        tEmitPushImm32(code, plan.nilOop);
    } else if (plan.numTemps > 1) {
        tEmitMovRI(code, regEax, plan.nilOop);
        for (uint32_t i = 0; i < plan.numTemps && !code->full; i++) tEmitPushR(code, regEax);
    }
    if (plan.hasPrim) tEmitPushR(code, regEdx);
}

// No-ops up to the block's next entry boundary, where the entry starts (at offset 32, the start
// of a line, wherever the block lies).
static void alignEntry(TCode* code, uint32_t nmAddress) {
    uint32_t offset = tHere(code) - nmAddress;
    tEmitNopsTo(code, nmAddress + ((offset + nmEntryAlignment - 1) & ~(nmEntryAlignment - 1)));
}

// Writes a whole prologue at the code start of block plan.nmAddress and patches its body offset.
bool tGenPrologue(TCode* code, const TPrologueSpec& plan, TPrologueResult* result) {
    TPrologueResult r{};
    uint32_t stub = tAbortStubs[tAbortStubIndex(plan.frameSize, plan.hasPrim, plan.numArgs)];
    r.cannotResumeEntry = tHere(code);
    tEmitMovRI(code, regEax, stub);
    tEmit2(code, 0xFF, 0xD0);                   // call eax
    r.bodyOffsetPosition = tHere(code);
    tEmit2(code, 0x90, 0x90);
    if (plan.block) {
        alignEntry(code, plan.nmAddress);
        r.blockEntry = tHere(code);
    } else {
        uint32_t missCall = tHere(code);
        tEmitCall(code, glueAddress(icMissGlue));
        r.missReturn = tHere(code);
        alignEntry(code, plan.nmAddress);
        r.entry = tHere(code);
        genClassCheck(code, plan.specialKind, missCall, &r.entryNonImm);
        r.entryNoCheck = tHere(code);
    }
    if (plan.hasPrim) genPrimitiveCall(code, plan, &r);
    if (plan.frameSize != 0) genFrame(code, plan);
    r.bodyStart = tHere(code);
    if (tCodeOk(code)) {
        uint16_t offset = static_cast<uint16_t>(r.bodyStart - r.bodyOffsetPosition);
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r.bodyOffsetPosition)), &offset, 2);
    }
    if (result) *result = r;
    return tCodeOk(code);
}

// Writes a method return: leave when framed, then ret dropping the stacked receiver and arguments.
void tGenMethodReturn(TCode* code, uint32_t numArgs, bool framed) {
    if (framed) tEmit1(code, 0xC9);
    tEmitRet(code, numArgs >= 3 ? 4 * numArgs - 4 : 0);
}

// Generates a template prologue into a scratch block; answers false when it did not fit.
static bool genTemplate(uint8_t* block, uint32_t size, const TPrologueSpec& shape, TPrologueResult* r, uint32_t* firstWord) {
    TPrologueSpec plan = shape;
    plan.nmAddress = addressOf(block);
    TCode code;
    tCodeInit(&code, block + nmCodeOffset, size - nmCodeOffset);
    if (!tGenPrologue(&code, plan, r)) return false;
    if (firstWord) std::memcpy(firstWord, block + nmCodeOffset, 4);
    return true;
}

// Offset of an address in a scratch block, 0 for an absent mark.
static uint32_t offsetIn(const uint8_t* block, uint32_t address) { return address ? address - addressOf(block) : 0; }

// Measures entry offsets and first code words on template prologues, then fills the send glue table.
bool tMeasureLayout() {
    alignas(16) static uint8_t block[512];
    TPrologueResult r{};
    TPrologueSpec plan{};
    plan.frameSize = templateFrameSize;
    plan.block = true;
    if (!genTemplate(block, sizeof block, plan, &r, nullptr)) return false;
    NMethodLayout layout{};
    layout.blockEntry = layout.blockGlueEntry = offsetIn(block, r.blockEntry);

    plan.block = false;
    if (!genTemplate(block, sizeof block, plan, &r, nullptr)) return false;
    layout.cannotResumeEntry = offsetIn(block, r.cannotResumeEntry);
    layout.abortSendMissReturnOffset = offsetIn(block, r.missReturn);
    layout.entry = offsetIn(block, r.entry);
    layout.entryNonImm = offsetIn(block, r.entryNonImm);
    layout.entryNoCheck = layout.glueEntry = offsetIn(block, r.entryNoCheck);
    layout.bodyOffsetPosition = offsetIn(block, r.bodyOffsetPosition);

    for (uint32_t x = 0; x < abortStubCount; x++) {
        TPrologueSpec s{};
        s.frameSize = x == abortSendNoFrameX ? 0 : templateFrameSize;
        s.hasPrim = x >= abortPrimFail0X && x < abortSend0X;
        s.numArgs = x == abortSendNoFrameX ? 0 : (x - (s.hasPrim ? abortPrimFail0X : abortSend0X));
        if (!genTemplate(block, sizeof block, s, &r, &layout.firstCodeWords[x])) return false;
        if (offsetIn(block, r.entryNoCheck) != layout.entryNoCheck) return false;
    }

    static const char marker = 0;
    PrimitiveEntry prim{&marker, 0, primKindGlue, 0, 0};
    plan.hasPrim = true;
    plan.prim = &prim;
    if (!genTemplate(block, sizeof block, plan, &r, nullptr)) return false;
    tPrimitiveJumpSize = r.primWordEnd - r.primCallReturn;

    nmLayout = layout;
    for (uint32_t i = 0; i < sendGlueEntryCount; i++) {
        uint32_t kind = i / 5;
        uint32_t offset = kind == 0 ? layout.entry : kind == 2 ? layout.entryNonImm : layout.entryNoCheck;
        sendGlueEntries[i] = {sendMissGlueTable[i], offset};
    }
    return true;
}

// The abort stubs first: the templates measured next load their addresses.
bool tInitPrologue() { return tMakeAbortStubs() && tMeasureLayout(); }

// Answers a layout constant by the name the image asks for; false for an unknown name.
bool tLayoutConstant(const char* name, uint32_t* value) {
    struct Named {
        const char* name;
        const uint32_t* value;
    };
    static const Named constants[] = {
        {"entry", &nmLayout.entry},
        {"entryNonImm", &nmLayout.entryNonImm},
        {"entryNoCheck", &nmLayout.entryNoCheck},
        {"glueEntry", &nmLayout.glueEntry},
        {"blockEntry", &nmLayout.blockEntry},
        {"blockGlueEntry", &nmLayout.blockGlueEntry},
        {"abortSendMissReturnOffset", &nmLayout.abortSendMissReturnOffset},
        {"cannotResumeEntry", &nmLayout.cannotResumeEntry},
        {"primitiveJumpSize", &tPrimitiveJumpSize},
    };
    for (const Named& c : constants)
        if (std::strcmp(c.name, name) == 0) {
            *value = *c.value;
            return true;
        }
    return tPicLayoutConstant(name, value);
}

// Checks the layout against the abort stubs and the send glue table; names the first fault, or 0.
const char* verifyPrologueLayout() {
    for (uint32_t x = 0; x < abortStubCount; x++) {
        if (!tAbortStubs[x]) return "an abort stub is missing";
        uint32_t expected = 0xB8u | tAbortStubs[x] << 8;
        if (nmLayout.firstCodeWords[x] != expected) return "a first code word does not load its abort stub";
    }
    const NMethodLayout& l = nmLayout;
    if (l.cannotResumeEntry != nmCodeOffset) return "the cannot-resume entry is not the code start";
    if (l.bodyOffsetPosition <= l.cannotResumeEntry || l.abortSendMissReturnOffset > l.entry) return "entries out of order";
    if (l.entry % nmEntryAlignment || l.blockEntry % nmEntryAlignment) return "an entry is not on its boundary";
    if ((nmBlockPhase + l.entry) % nmCodeAlignment) return "the entry does not begin a line";
    if (l.entryNoCheck != l.entry + normalCheckBytes || l.glueEntry != l.entryNoCheck) return "the class check has the wrong length";
    if (l.entryNonImm <= l.entry || l.entryNonImm >= l.entryNoCheck) return "entryNonImm lies outside the class check";
    if (l.blockGlueEntry != l.blockEntry) return "block entries differ";
    for (uint32_t i = 0; i < sendGlueEntryCount; i++)
        if (sendGlueEntries[i].glue != sendMissGlueTable[i]) return "a send glue entry names the wrong glue";
    return nullptr;
}
