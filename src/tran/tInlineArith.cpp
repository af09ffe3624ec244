// Inline SmallInteger primitives 1-17: arithmetic, comparisons, division and bit operations.
#include "tran/tInlinePrims.h"

namespace {

// bt esi, 1; jae: the argument is not a SmallInteger.
void argumentCheck(TCode* code, TLabel* fail) {
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(fail, code, condAE);
}

// cmp esi, 3 (0); je: division by zero.
void zeroDivisorCheck(TCode* code, TLabel* fail) {
    tBytes(code, {0x83, 0xFE, 0x03});
    tJumpTo(fail, code, condE);
}

// Both operands as value x 4 (sub 3), then eax := ebx / esi and edx := the remainder, with
// ecx, eax and edx (the divisor x 4 in edx) saved and back afterwards: ebx := quotient,
// esi := remainder x 4.
void divideTimesFour(TCode* code) {
    tBytes(code, {0x83, 0xEE, 0x03, 0x83, 0xEB, 0x03});          // sub esi, 3; sub ebx, 3
    tBytes(code, {0x89, 0xF2});                                  // mov edx, esi
    tBytes(code, {0x52, 0x51, 0x50, 0x89, 0xD8, 0x89, 0xF1, 0x99, 0xF7, 0xF9});
    tBytes(code, {0x89, 0xD6, 0x89, 0xC3, 0x58, 0x59, 0x5A});    // esi := rem; ebx := quot
}

// shl ebx, 2; add ebx, 3; ret: the untagged value in ebx answered as a SmallInteger.
void answerTagged(TCode* code) { tBytes(code, {0xC1, 0xE3, 0x02, 0x83, 0xC3, 0x03, 0xC3}); }

// The operands -2^29 and -1 given back after a quotient of 2^29.
void restoreEdgeOperands(TCode* code) {
    tEmitMovRI(code, regEbx, 0x80000003);
    tEmitMovRI(code, regEsi, 0xFFFFFFFF);
}

// 17: bitShift:.
void genBitShift(TCode* code, TLabel* fail) {
    TLabel left{}, clamp{}, big{}, retag{}, lost{};
    argumentCheck(code, fail);
    tBytes(code, {0xC1, 0xFE, 0x02, 0x83, 0xFE, 0x00});          // sar esi, 2: n; cmp esi, 0
    tJumpTo(&left, code, condG);
    tBytes(code, {0xF7, 0xDE, 0x83, 0xFE, 0x1E});                // neg esi; cmp esi, 30
    tJumpTo(&clamp, code, condGE);
    uint32_t shiftAt = tHere(code);
    tBytes(code, {0x87, 0xCE, 0xD3, 0xFB, 0x87, 0xCE, 0x83, 0xCB, 0x03, 0xC3});   // sar ebx, cl; or ebx, 3
    tPlace(&clamp, code);
    tEmitMovRI(code, regEsi, 30);
    tEmit2(code, 0xEB, 0x00);
    if (!code->full) tPatchRel8(tHere(code) - 1, shiftAt);
    tPlace(&left, code);
    tBytes(code, {0x83, 0xFE, 0x1E});                            // cmp esi, 30
    tJumpTo(&big, code, condGE);
    tBytes(code, {0x83, 0xEB, 0x03, 0x89, 0xDA});                // ebx := value x 4; edx := a copy
    tBytes(code, {0x87, 0xCE, 0xD3, 0xE3, 0x87, 0xCE});          // shl ebx, cl
    tBytes(code, {0x89, 0xD9, 0x87, 0xCE, 0xD3, 0xFE, 0x87, 0xCE});   // ecx := ebx >> n (arithmetic)
    tBytes(code, {0x3B, 0xD1});                                  // cmp edx, ecx: bits lost?
    tJumpTo(&lost, code, condNE);
    tBytes(code, {0x83, 0xC3, 0x03, 0xC3});
    tPlace(&big, code);
    tBytes(code, {0x83, 0xFB, 0x03});                            // a receiver 0 answers itself
    tJumpTo(&retag, code, condNE);
    tEmit1(code, 0xC3);
    tPlace(&lost, code);
    tBytes(code, {0x89, 0xD3, 0x83, 0xC3, 0x03});                // the receiver back
    tPlace(&retag, code);
    tBytes(code, {0xC1, 0xE6, 0x02, 0x83, 0xC6, 0x03});          // n back as a SmallInteger
}

}  // namespace

void genSmallIntegerReceiverCheck(TCode* code, TLabel* fail) {
    if (tInlineSpecialKind() == specialKindSmallInteger) return;
    tEmitBtRI(code, regEbx, 1);
    tJumpTo(fail, code, condAE);
}

void genSmallIntegerArith(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    static const uint8_t relations[] = {0x7C, 0x7F, 0x7E, 0x7D, 0x74, 0x75};
    TLabel fail{};
    uint32_t p = record->number;
    // A method of another class may carry these primitives: its receiver may be any object.
    genSmallIntegerReceiverCheck(code, &fail);
    switch (p) {
    case 1:
    case 2:
        argumentCheck(code, &fail);
        tBytes(code, {0x89, 0xF2, 0x83, 0xEA, 0x03, 0x89, 0xDF});    // edx := arg - 3; edi := receiver
        tBytes(code, {static_cast<uint8_t>(p == 1 ? 0x03 : 0x2B), 0xFA});
        tJumpTo(&fail, code, condO);
        tBytes(code, {0x89, 0xFB, 0xC3});
        break;
    case 3: case 4: case 5: case 6: case 7: case 8:
        argumentCheck(code, &fail);
        tEmitCmpRR(code, regEbx, regEsi);
        genBooleanAnswer(code, relations[p - 3]);
        break;
    case 9: {
        TLabel overflow{};
        argumentCheck(code, &fail);
        tBytes(code, {0x89, 0xDA, 0xC1, 0xFB, 0x02, 0x83, 0xEE, 0x03, 0x0F, 0xAF, 0xDE});
        tJumpTo(&overflow, code, condO);
        tBytes(code, {0x83, 0xC3, 0x03, 0xC3});
        tPlace(&overflow, code);
        tBytes(code, {0x83, 0xC6, 0x03, 0x89, 0xD3});                // both operands back
        break;
    }
    case 10:
        argumentCheck(code, &fail);
        zeroDivisorCheck(code, &fail);
        tBytes(code, {0x89, 0xDA, 0xC1, 0xFA, 0x02, 0x89, 0xF7, 0xC1, 0xFF, 0x02});
        tBytes(code, {0x51, 0x50, 0x89, 0xD0, 0x89, 0xF9, 0x99, 0xF7, 0xF9, 0x89, 0xD7, 0x89, 0xC2, 0x58, 0x59});
        tBytes(code, {0x83, 0xFF, 0x00});                            // an inexact quotient falls back
        tJumpTo(&fail, code, condNE);
        tOpWord(code, {0x81, 0xFA}, 0x20000000);                     // 2^29 (from -2^29 / -1) falls back
        tJumpTo(&fail, code, condGE);
        tBytes(code, {0x89, 0xD3});
        answerTagged(code);
        break;
    case 11: {
        TLabel answer{};
        argumentCheck(code, &fail);
        zeroDivisorCheck(code, &fail);
        divideTimesFour(code);
        tBytes(code, {0x83, 0xFE, 0x00});
        tJumpTo(&answer, code, condE);
        tBytes(code, {0x33, 0xD6});                                  // the signs of remainder and divisor
        tJumpTo(&answer, code, condGE);
        tBytes(code, {0x33, 0xD6, 0x03, 0xF2});                      // remainder + divisor
        tPlace(&answer, code);
        tBytes(code, {0x89, 0xF3, 0x83, 0xC3, 0x03, 0xC3});
        break;
    }
    case 12: {
        TLabel answer{}, range{};
        argumentCheck(code, &fail);
        zeroDivisorCheck(code, &fail);
        divideTimesFour(code);
        tBytes(code, {0x83, 0xFE, 0x00});
        tJumpTo(&range, code, condE);
        tBytes(code, {0x33, 0xD6});
        tJumpTo(&answer, code, condGE);
        tEmit1(code, 0x4B);                                          // dec ebx: rounded towards -infinity
        tPlace(&answer, code);
        uint32_t answerAt = tHere(code);
        answerTagged(code);
        tPlace(&range, code);
        tOpWord(code, {0x81, 0xFB}, 0x20000000);
        tEmit2(code, 0x75, 0x00);
        if (!code->full && !tPatchRel8(tHere(code) - 1, answerAt)) tInlineJumpMissed = true;
        restoreEdgeOperands(code);
        break;
    }
    case 13: {
        TLabel edge{};
        argumentCheck(code, &fail);
        zeroDivisorCheck(code, &fail);
        divideTimesFour(code);
        tOpWord(code, {0x81, 0xFB}, 0x20000000);
        tJumpTo(&edge, code, condE);
        answerTagged(code);
        tPlace(&edge, code);
        restoreEdgeOperands(code);
        break;
    }
    case 14:
    case 15:
        argumentCheck(code, &fail);
        tBytes(code, {static_cast<uint8_t>(p == 14 ? 0x23 : 0x0B), 0xDE, 0xC3});
        break;
    case 16:
        argumentCheck(code, &fail);
        tBytes(code, {0x33, 0xDE, 0x83, 0xC3, 0x03, 0xC3});
        break;
    case 17:
        genBitShift(code, &fail);
        break;
    default:
        break;
    }
    tPlace(&fail, code);
    if (p == 9 || p == 17) genPrimFailCall(record, code, false);
    else genFailureLabel(record, code, popsFailure);
}
