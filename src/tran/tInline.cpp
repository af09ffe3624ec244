// Inline SmallInteger code for the special selectors + and -, the six comparisons and the two identity tests.
#include "tran/tInline.h"

#include <cstring>

#include "ext/exOptions.h"
#include "glue/glue.h"
#include "tran/tBytecodes.h"
#include "tran/tMap.h"
#include "tran/tOperandStack.h"

uint32_t tInlineLimit = tInlineLimitFull;
bool tPeepholeAddSub = true, tPeepholeReln = true, tPeepholeLoadInst = true;

namespace {

// The condition nibbles of a comparison: the jump taken when it is true, and when it is false.
struct TRelnConditions {
    TCond ifTrue, ifFalse;
};
constexpr TRelnConditions relnConditions[6] = {
    {condL, condGE}, {condG, condLE}, {condLE, condG}, {condGE, condL}, {condE, condNE}, {condNE, condE},
};

using TInliner = uint32_t (*)(uint32_t, oop, uint32_t, const uint8_t*, uint32_t, TPeepholeState*, TCode*);
// The inliner of each special-selector index that has one.
TInliner inlinerOf(uint32_t index) {
    if (index <= 1) return tAddSub;
    if (index <= 7) return tReln;
    if (index == 19 || index == 22) return tIdentityCompare;
    return nullptr;
}

// The byte length of the special-send bytecode at bp.
uint32_t specialSendLength(const uint8_t* bp) { return *bp == 206 || *bp == 223 || *bp == 240 ? 2 : 1; }

// The conditional jump at p (before end): whether it jumps on true, and the bytecode offsets
// after it and of its destination, from the method's first bytecode.
bool conditionalJumpAt(const uint8_t* p, bool* ifTrue, uint32_t* after, uint32_t* dest) {
    const MethodInfo* info = tWalkMethod();
    if (!info || p >= info->bytecodeEnd) return false;
    uint8_t op = *p;
    uint32_t length = 1, distance;
    if (op >= 192 && op <= 199) {
        *ifTrue = false;
        distance = op - 191u;
    } else if (op >= 232 && op <= 239) {
        if (p + 1 >= info->bytecodeEnd) return false;
        length = 2;
        *ifTrue = op >= 236;
        distance = ((op - (*ifTrue ? 236u : 232u)) << 8) + p[1];
    } else {
        return false;
    }
    *after = static_cast<uint32_t>(p - info->bytecodeStart) + length;
    *dest = *after + distance;
    return true;
}

// The conditional jump that a comparison at bp can be fused with: the one right after it, when
// no jump lands on it.
bool fusableJump(const uint8_t* bp, bool* ifTrue, uint32_t* after, uint32_t* dest) {
    const uint8_t* next = bp + specialSendLength(bp);
    const MethodInfo* info = tWalkMethod();
    if (!conditionalJumpAt(next, ifTrue, after, dest)) return false;
    return !tActionPendingAt(static_cast<uint32_t>(next - info->bytecodeStart));
}

// True for an entry that is a tagged oop in a register (it can be compared where it is).
bool isRegisterOperand(const TStackEntry& e) {
    return e.kind == entryRegister || e.kind == entryRegisterAlt || e.kind == entryHomeRegister;
}

// True for a lazy copy of self in its frame slot, which nothing changes while the method runs.
bool isSelfInFrame(const TStackEntry& e) {
    return tIsMemoryKind(tSelfEntry.kind) && e.kind == tSelfEntry.kind && e.value == tSelfEntry.value;
}

// Everything below the receiver at receiverX goes to the machine stack, as a send needs. With
// keepSelf, copies of self just below the receiver stay lazy: an operation whose only way out
// of line is its send leaves them valid, and the next send loads self straight into ebx.
void flushBelow(uint32_t receiverX, TCode* code, bool keepSelf = false) {
    uint32_t top = receiverX;
    while (keepSelf && top > tStackBaseX && isSelfInFrame(tOperandStack[top - 1])) top--;
    if (top > tStackBaseX) tStackFlush(top - 1, tFlushAll, code);
}

// The operands at receiverX and above are replaced by the result in ebx.
void leaveResultInEbx(uint32_t receiverX, TCode* code) {
    tStackDepth = receiverX;
    tStackAdd(tRegisterEntry(regEbx), code);
}

// Emits a short jump or jcc with an open displacement; answers the address after it.
uint32_t openJump8(TCode* code, uint8_t opcode) {
    tEmit2(code, opcode, 0x00);
    return tHere(code);
}
// Aims the open 8-bit displacement that ends at end at the current position.
void landHere(uint32_t end, TCode* code) {
    if (!code->full && end) tPatchRel8(end - 1, tHere(code));
}

// The send site of the slow path: receiver in ebx, argument in esi; recorded in the map.
void genInlineSend(oop selector, uint32_t sendKind, const uint8_t* bp, TCode* code) {
    tEmit1(code, 0xBA);
    tEmitWord(code, selector);
    uint32_t index = sendKind + 1;
    uint32_t glue = sendMissGlueTable[index];
    tEmitCall(code, glue);
    if (!code->full) mapRecordSend(selector, addressOf(bp), tHere(code), index, glue);
    tInvalidateCaches(cacheUnknown);
}

// mov eax, ebx; and eax, esi; test al, 2; jz: not both SmallIntegers. Answers the jz's end.
uint32_t genPairTagTest(TCode* code) {
    tEmit2(code, 0x89, 0xD8);
    tEmit2(code, 0x23, 0xC6);
    tEmit2(code, 0xA8, 0x02);
    return openJump8(code, 0x74);
}
// The tag test of register r (bit 1 set for SmallIntegers only) and a jump when it fails;
// answers the jump's end.
uint32_t genTagTest(TReg r, TCode* code) {
    if (r == regEax) {
        tEmit2(code, 0xA8, 0x02);
        return openJump8(code, 0x74);
    }
    if (r <= regEbx) {
        tEmit3(code, 0xF6, static_cast<uint8_t>(0xC0 + r), 0x02);
        return openJump8(code, 0x74);
    }
    tEmit3(code, 0x0F, 0xBA, static_cast<uint8_t>(0xE0 + r));
    tEmit1(code, 0x01);
    return openJump8(code, 0x73);
}

// True when the operation about to start on the receiver at receiverX can take the previous
// inline operation's success path: it starts where that one ended, on its result.
bool peepholeApplies(const TPeepholeState* p, uint32_t receiverX, bool enabled, TCode* code) {
    if (!enabled || !p->valid || p->end != tHere(code) || p->resultX != receiverX || receiverX >= tStackDepth) return false;
    const TStackEntry& e = tOperandStack[receiverX];
    return e.kind == entryRegister && tEntryRegister(e) == regEbx;
}
// Re-aims the previous operation's success jump at the current position (past the tag test
// that its SmallInteger result needs not take); a short one only when it still reaches.
void reaimSuccessJump(TPeepholeState* p, TCode* code) {
    if (code->full) return;
    if (p->successLong) tPatchRel32(p->successJump - 4, tHere(code));
    else tPatchRel8(p->successJump - 1, tHere(code));
}
// Records an arithmetic operation whose SmallInteger result in ebx is at resultX.
void recordOperation(TPeepholeState* p, uint32_t resultX, uint32_t successJump, bool bodyInEdx, TCode* code) {
    p->end = tHere(code);
    p->resultX = resultX;
    p->successJump = successJump;
    p->successLong = false;
    p->bodyInEdx = bodyInEdx;
    p->valid = !code->full;
}
// True when the code about to be written for the receiver e begins where the last fused
// comparison's jump lands and e is the slot that comparison held in ebx: on that path ebx
// already holds e, a SmallInteger, so the jump may skip its load and tag test.
bool fusedPathHolds(const TPeepholeState* p, const TStackEntry& e, TCode* code) {
    if (!tPeepholeReln || !p->fusedJump || code->full || e.kind != p->fusedOperand.kind || e.value != p->fusedOperand.value)
        return false;
    int32_t displacement;
    std::memcpy(&displacement, reinterpret_cast<const void*>(static_cast<uintptr_t>(p->fusedJump - 4)), 4);
    return p->fusedJump + static_cast<uint32_t>(displacement) == tHere(code);
}

}  // namespace

// The receiver's body into edx, skipped by the previous inline sum's fast path when it kept edx.
void tLoadInstChained(TPeepholeState* p, TCode* code) {
    bool chained = tPeepholeLoadInst && p->valid && p->bodyInEdx && p->end == tHere(code) && tInstCache != cacheReceiverBody;
    tLoadInst(code);
    if (!chained) return;
    reaimSuccessJump(p, code);
    p->valid = false;
}

// The same only where the previous inline sum's fast path kept the body in edx: its send's path
// reloads it, so edx holds it on both; answers whether it did (else nothing is written).
bool tLoadInstIfChained(TPeepholeState* p, TCode* code) {
    bool chained = tPeepholeLoadInst && p->valid && p->bodyInEdx && p->end == tHere(code) && tInstCache != cacheReceiverBody;
    if (chained) tLoadInstChained(p, code);
    return chained;
}

// 7 with the short-inline option, else 22.
void applyInlineLimitOption() {
    tInlineLimit = (engineOptionBits & optShortInlineLimit) ? tInlineLimitShort : tInlineLimitFull;
}

// The inliner of index when the limit allows one, or 0.
uint32_t tInlineSpecial(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bytecodePointer, uint32_t topX,
                        TPeepholeState* peephole, TCode* code) {
    TInliner inliner = index <= tInlineLimit ? inlinerOf(index) : nullptr;
    if (!inliner || topX < tStackBaseX + 1 || topX >= tStackDepth) return 0;
    return inliner(index, selector, sendKind, bytecodePointer, topX, peephole, code);
}

// + (index 0) and - (index 1): the SmallInteger operation with an overflow check; the send when
// an operand is not a SmallInteger or the result overflows, with both operands restored.
uint32_t tAddSub(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bp, uint32_t topX,
                 TPeepholeState* peephole, TCode* code) {
    const bool plus = index == 0;
    const uint8_t op = plus ? 0x03 : 0x2B, undo = plus ? 0x2B : 0x03;
    const uint32_t receiverX = topX - 1;
    TStackEntry arg = tOperandStack[topX], receiver = tOperandStack[receiverX];
    uint32_t successJump = 0;
    // Only the constant forms are sure to leave edx alone (a register shuffle may use it).
    bool bodyInEdx = arg.kind == entryConstant && tInstCache == cacheReceiverBody;

    if (arg.kind != entryConstant) {
        // Both operands in registers, both tags tested at once; esi untagged for the operation.
        prepareSend(1, topX, code);
        uint32_t notBoth = genPairTagTest(code);
        tEmit3(code, 0x83, 0xEE, 0x03);                      // sub esi, 3
        tEmit2(code, op, 0xDE);                              // add/sub ebx, esi
        successJump = openJump8(code, 0x71);                 // jno past the send
        tEmit2(code, undo, 0xDE);
        tEmit3(code, 0x83, 0xC6, 0x03);                      // add esi, 3: the argument again
        landHere(notBoth, code);
    } else {
        if (!isSmallInteger(arg.value)) return 0;
        const int32_t b = smallIntegerValue(arg.value);
        if (receiver.kind == entryConstant && isSmallInteger(receiver.value)) {
            int64_t r = static_cast<int64_t>(smallIntegerValue(receiver.value)) + (plus ? b : -static_cast<int64_t>(b));
            if (r < smallIntegerMin || r > smallIntegerMax) return 0;
            tStackDepth = receiverX;
            tStackAdd(tConstantEntry(makeSmallInteger(static_cast<int32_t>(r))), code);
            peephole->valid = false;
            return tHere(code);
        }
        const int32_t k = static_cast<int32_t>(arg.value), d = k - 3;
        flushBelow(receiverX, code, true);
        bool chained = peepholeApplies(peephole, receiverX, tPeepholeAddSub, code);
        bool fusedPath = !chained && fusedPathHolds(peephole, tOperandStack[receiverX], code);
        tStackLoad(&tOperandStack[receiverX], regEbx, code);
        if (d >= -128 && d <= 127) {
            uint32_t notInt = genTagTest(regEbx, code);
            if (chained) reaimSuccessJump(peephole, code);
            if (fusedPath) tPatchRel32(peephole->fusedJump - 4, tHere(code));
            tEmit3(code, 0x83, plus ? 0xC3 : 0xEB, static_cast<uint8_t>(d));
            successJump = openJump8(code, 0x71);
            tEmit3(code, 0x83, plus ? 0xEB : 0xC3, static_cast<uint8_t>(d));
            landHere(notInt, code);
            if (tFits8(k)) {
                tEmitPushImm(code, static_cast<uint32_t>(k));    // push k; pop esi
                tEmitPopR(code, regEsi);
            } else {
                tEmitMovRI(code, regEsi, static_cast<uint32_t>(k));
            }
        } else if (chained) {
            // The receiver's tag test first, so that the previous success path can skip it.
            uint32_t notInt = genTagTest(regEbx, code);
            reaimSuccessJump(peephole, code);
            tEmit2(code, 0x81, plus ? 0xC3 : 0xEB);
            tEmitWord(code, static_cast<uint32_t>(d));
            successJump = openJump8(code, 0x71);
            tEmit2(code, 0x81, plus ? 0xEB : 0xC3);
            tEmitWord(code, static_cast<uint32_t>(d));
            landHere(notInt, code);
            tEmitMovRI(code, regEsi, static_cast<uint32_t>(k));
        } else {
            tEmitMovRI(code, regEsi, static_cast<uint32_t>(d));
            uint32_t notInt = genTagTest(regEbx, code);
            tEmit2(code, op, 0xDE);
            successJump = openJump8(code, 0x71);
            tEmit2(code, undo, 0xDE);
            landHere(notInt, code);
            tEmit3(code, 0x83, 0xC6, 0x03);                  // retag esi to k
        }
    }
    genInlineSend(selector, sendKind, bp, code);
    landHere(successJump, code);
    leaveResultInEbx(receiverX, code);
    recordOperation(peephole, receiverX, successJump, bodyInEdx, code);
    return tHere(code);
}

// The comparisons (index 2-7) on SmallIntegers, fused with a conditional jump that follows, or
// answering true or false in ebx; the send when an operand is not a SmallInteger.
uint32_t tReln(uint32_t index, oop selector, uint32_t sendKind, const uint8_t* bp, uint32_t topX,
               TPeepholeState* peephole, TCode* code) {
    const TRelnConditions cc = relnConditions[index - 2];
    const uint32_t receiverX = topX - 1;
    TStackEntry arg = tOperandStack[topX], receiver = tOperandStack[receiverX];
    const bool equality = index == 6 || index == 7;
    if (arg.kind == entryConstant) {
        if (!isSmallInteger(arg.value)) return 0;
    } else if (equality && !(receiver.kind == entryConstant && isSmallInteger(receiver.value))) {
        return 0;
    }
    bool ifTrue = false;
    uint32_t after = 0, dest = 0;
    const bool fused = fusableJump(bp, &ifTrue, &after, &dest);

    uint32_t notInt = 0;
    TReg r = regEbx;
    bool esiHoldsArg = true;
    if (arg.kind != entryConstant) {
        prepareSend(1, topX, code);
        notInt = genPairTagTest(code);
        tEmitCmpRR(code, regEbx, regEsi);
    } else {
        const uint32_t k = arg.value;
        flushBelow(receiverX, code);
        bool chained = peepholeApplies(peephole, receiverX, tPeepholeReln, code);
        // The receiver stays in a register it is already in, except esi, which the send needs.
        TStackEntry* e = &tOperandStack[receiverX];
        if (isRegisterOperand(*e) && tEntryRegister(*e) != regEsi && tEntryRegister(*e) != regEsp &&
            tEntryRegister(*e) != regEbp)
            r = tEntryRegister(*e);
        else
            tStackLoad(e, regEbx, code);
        if (tFits8(static_cast<int32_t>(k)) || chained) {
            esiHoldsArg = false;
            notInt = genTagTest(r, code);
            if (chained) reaimSuccessJump(peephole, code);
            if (tFits8(static_cast<int32_t>(k))) {
                tEmit3(code, 0x83, static_cast<uint8_t>(0xF8 + r), static_cast<uint8_t>(k));
            } else {
                tEmit2(code, 0x81, static_cast<uint8_t>(0xF8 + r));
                tEmitWord(code, k);
            }
        } else {
            tEmitMovRI(code, regEsi, k);
            notInt = genTagTest(r, code);
            tEmitCmpRR(code, r, regEsi);
        }
    }
    peephole->valid = false;

    uint32_t doneJumps[2] = {0, 0};
    if (fused) {
        // Not taking the fused jump goes on after it; taking it goes to its destination.
        TCond goOn = ifTrue ? cc.ifFalse : cc.ifTrue;
        if (tLongJumpThreshold < 0) {
            tEmit2(code, 0x0F, static_cast<uint8_t>(0x80 | goOn));
            tEmitWord(code, 0);
            if (!code->full) tAddJumpAction(after, actionCondLong, tHere(code), receiverX);
        } else {
            tEmit2(code, static_cast<uint8_t>(0x70 | goOn), 0x00);
            if (!code->full) tAddJumpAction(after, actionCondShort, tHere(code), receiverX);
        }
        tEmit1(code, 0xE9);
        tEmitWord(code, 0);
        if (!code->full) tAddJumpAction(dest, actionLong, tHere(code), receiverX);
        // The jump's path holds a frame-slot receiver in ebx: an operation on it at the
        // destination may let this jump skip its load and tag test.
        bool slot = r == regEbx && arg.kind == entryConstant && tIsMemoryKind(receiver.kind) && tEntryBase(receiver) == regEbp;
        peephole->fusedJump = slot && !code->full ? tHere(code) : 0;
        peephole->fusedOperand = receiver;
    } else {
        uint32_t isTrue = openJump8(code, static_cast<uint8_t>(0x70 | cc.ifTrue));
        tEmitMovRI(code, regEbx, tFalseEntry.value);
        doneJumps[0] = openJump8(code, 0xEB);
        landHere(isTrue, code);
        tEmitMovRI(code, regEbx, tTrueEntry.value);
        doneJumps[1] = openJump8(code, 0xEB);
    }
    landHere(notInt, code);
    if (arg.kind == entryConstant) {
        // The slow path: the receiver into ebx, then the argument into esi unless it is there.
        tEmitMovRR(code, regEbx, r);
        if (!esiHoldsArg) tEmitMovRI(code, regEsi, arg.value);
    }
    genInlineSend(selector, sendKind, bp, code);
    for (uint32_t j : doneJumps) landHere(j, code);
    leaveResultInEbx(receiverX, code);
    return tHere(code);
}

// == (index 22) and ~~ (index 19): one compare, no tag tests and no send. Before a conditional
// jump the result stays a condition for that jump; otherwise it is true or false in ebx.
uint32_t tIdentityCompare(uint32_t index, oop, uint32_t, const uint8_t* bp, uint32_t topX, TPeepholeState* peephole,
                          TCode* code) {
    const uint32_t receiverX = topX - 1;
    const TCond same = index == 22 ? condE : condNE;
    bool ifTrue;
    uint32_t after, dest;
    const bool fused = fusableJump(bp, &ifTrue, &after, &dest);
    // Nothing below may live in a register the result or the compare takes.
    if (receiverX > tStackBaseX) tStackFlush(receiverX - 1, tFlushRegisters, code);
    TStackEntry* receiver = &tOperandStack[receiverX];
    TStackEntry* arg = &tOperandStack[topX];
    // A register operand stays (not eax, which a compare with a stacked value pops into); else
    // the receiver is loaded into ebx, or the argument when it is on top of the machine stack
    // (the compare is symmetric).
    auto stays = [](const TStackEntry& e) { return isRegisterOperand(e) && tEntryRegister(e) != regEax; };
    if (stays(*receiver)) {
        tStackCompare(arg, tEntryRegister(*receiver), code);
    } else if (stays(*arg)) {
        tStackCompare(receiver, tEntryRegister(*arg), code);
    } else if (arg->kind == entryMachineStack) {
        tStackLoad(arg, regEbx, code);
        tStackCompare(receiver, regEbx, code);
    } else {
        tStackLoad(receiver, regEbx, code);
        tStackCompare(arg, regEbx, code);
    }
    peephole->valid = false;
    tStackDepth = receiverX;
    if (fused) {
        tStackAdd({entryCondition, static_cast<uint32_t>(0x70 | same)}, code);
        return tHere(code);
    }
    tEmit2(code, static_cast<uint8_t>(0x70 | same), 0x07);
    tEmitMovRI(code, regEbx, tFalseEntry.value);
    tEmit2(code, 0xEB, 0x05);
    tEmitMovRI(code, regEbx, tTrueEntry.value);
    tStackAdd(tRegisterEntry(regEbx), code);
    return tHere(code);
}
