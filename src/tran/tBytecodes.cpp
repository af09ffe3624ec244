// The bytecode walk: one generator per bytecode group over the lazy operand stack, and the jump actions.
#include "tran/tBytecodes.h"

#include <initializer_list>
#include <vector>

#include "glue/glue.h"
#include "mman/mmObject.h"
#include "stack/stZone.h"
#include "tran/tInline.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrimTable.h"
#include "tran/tPrologue.h"
#include "tran/tStoreStubs.h"
#include "tran/tVerify.h"

TBytecodeResult tBytecodeResult = {};
int32_t tLongJumpThreshold = 7;

namespace {

// The jump actions of the walk: 40 records at first, 20 more whenever they are all taken.
std::vector<ActionRecord> actions(40);
uint32_t actionCount = 0;

// The state of one walk.
struct TWalk {
    const MethodInfo* info;
    TCode code;
    const uint8_t* bp;      // the bytecode being translated
    const uint8_t* next;    // the one after it
    uint32_t nativeStart;   // where the current bytecode's code begins
    bool framed;
    bool dead;              // no path reaches the current bytecode
    bool unsupported;
    bool retry;
    TPeepholeState peephole;   // the last inline arithmetic, for the next one on its result
    // A path on which cannotReturn: answered a non-local return is pending: it goes on at the
    // next code laid down, with answeredDepth entries on the machine stack and the answer in ebx.
    bool answered;
    uint32_t answeredDepth;
    const uint8_t* keepMapOf;   // a bytecode whose native position the answered path set
    uint32_t tempFieldsChecked; // fields of the object whose body ecx caches, tested to exist
    uint32_t blockStart;        // the nMethod being written, laid out in whole lines
};
TWalk w;

using TBcGen = void (*)(uint8_t op);
TBcGen generators[256];

uint32_t offsetOf(const uint8_t* p) { return static_cast<uint32_t>(p - w.info->bytecodeStart); }
uint32_t operand(uint32_t i) { return w.bp + i < w.info->bytecodeEnd ? w.bp[i] : 0; }
// Claims the bytecode's operand bytes; a bytecode cut short by the end is unsupported.
bool take(uint32_t length) {
    w.next = w.bp + length;
    if (w.next > w.info->bytecodeEnd) {
        w.unsupported = true;
        return false;
    }
    return true;
}
void unsupported(uint8_t) { w.unsupported = true; }
TStackEntry* topEntry() { return &tOperandStack[tStackDepth - 1]; }
bool haveTop(uint32_t n) {
    if (tStackDepth < tStackBaseX + n) {
        tProblem(&w.code, "Operand stack underflow");
        return false;
    }
    return true;
}
void push(const TStackEntry& e) { tStackAdd(e, &w.code); }
// Removes the top entry that code already consumed (popped or read), without emitting.
void forgetTop() { tStackDepth--; }
// Puts every operand-stack entry into its home on the machine stack.
void flushAll() {
    if (tStackDepth > tStackBaseX) tStackFlush(tStackDepth - 1, tFlushAll, &w.code);
}
// A call out of the nMethod that the map names as a relative call.
void relCall(uint32_t target) { tGenRelCall(&w.code, target); }
// Literal i, or unsupported when the method has no such literal.
oop literal(uint32_t i) {
    if (i >= w.info->literalCount) {
        w.unsupported = true;
        return 0;
    }
    return w.info->literals[i];
}

// ---- actions ----

ActionRecord* addAction(uint32_t offset, uint32_t kind, uint32_t patch) {
    if (actionCount == actions.size()) actions.resize(actions.size() + 20);
    ActionRecord* a = &actions[actionCount++];
    *a = {offset, kind, tStackDepth, patch, true};
    return a;
}
ActionRecord* findLoopHead(uint32_t offset) {
    for (uint32_t i = 0; i < actionCount; i++)
        if (actions[i].kind == actionLoopHead && actions[i].bytecodeOffset == offset) return &actions[i];
    return nullptr;
}
// The answered path of a non-local return meets the next code laid down after it, a join of
// depth joinDepth (or the end): it enters a join of its own depth, or of one more with the
// answer standing for the returned value; from anywhere else the block answers the answer.
void settleAnswered(int64_t joinDepth, uint32_t offset) {
    if (!w.answered) return;
    uint32_t at = tHere(&w.code);
    if (joinDepth == static_cast<int64_t>(w.answeredDepth) + 1) tEmitPushR(&w.code, regEbx);
    else if (joinDepth != static_cast<int64_t>(w.answeredDepth)) tGenMethodReturn(&w.code, w.info->numArgs, w.framed);
    // When that is the bytecode right after the return, it keeps the return address as its
    // native position, where a context suspended in cannotReturn: goes on.
    if (tHere(&w.code) == at || w.info->bytecodeStart + offset != w.keepMapOf) w.keepMapOf = nullptr;
    w.answered = false;
}
// Fires every pending jump action at offset: the paths join with the stack in its homes.
void fireActions(uint32_t offset) {
    bool joined = false;
    for (uint32_t i = 0; i < actionCount; i++) {
        ActionRecord& a = actions[i];
        if (!a.live || a.kind == actionLoopHead || a.bytecodeOffset != offset) continue;
        if (!joined) {
            if (w.dead) {
                settleAnswered(a.depth, offset);
                tStackDepth = a.depth;
            } else {
                flushAll();
            }
            joined = true;
        }
        if (!w.code.full) {
            if (a.kind == actionShort || a.kind == actionCondShort) {
                if (!tPatchRel8(a.patch - 1, tHere(&w.code))) w.retry = true;
            } else if (a.kind == actionLong || a.kind == actionCondLong) {
                tPatchRel32(a.patch - 4, tHere(&w.code));
            } else {
                tProblem(&w.code, "Unknown action");
            }
        }
        a.live = false;
    }
    if (!joined) return;
    if (tStackDepth > tStackBaseX) tStackSetTop(tStackDepth - 1);
    tInvalidateCaches(cacheReset);
    w.dead = false;
}

// Emits a jump (or jcc) with an open displacement to bytecode offset target and records its action.
void jumpTo(uint32_t target, bool conditional, TCond cc, bool forceLong = false) {
    int32_t distance = static_cast<int32_t>(target - offsetOf(w.next));
    bool isLong = forceLong || distance > tLongJumpThreshold;
    if (conditional) {
        if (isLong) tEmit2(&w.code, 0x0F, static_cast<uint8_t>(0x80 | cc)), tEmitWord(&w.code, 0);
        else tEmit2(&w.code, static_cast<uint8_t>(0x70 | cc), 0);
    } else {
        if (isLong) tEmit1(&w.code, 0xE9), tEmitWord(&w.code, 0);
        else tEmit2(&w.code, 0xEB, 0);
    }
    uint32_t kind = conditional ? (isLong ? actionCondLong : actionCondShort) : (isLong ? actionLong : actionShort);
    if (!w.code.full) addAction(target, kind, tHere(&w.code));
}

// ---- pushes ----

// A temporary may hold anything: the object in r must be a pointer object with field n, else
// the method sends badBytecodeAt: with the bytecode's index and answers self, as a method that
// fails the translation-time check does. eax is free here.
void genTempObjectGuard(TReg r, uint32_t n) {
    uint32_t bad[2], ok[2];
    if (r < 4) tEmit3(&w.code, 0xF6, static_cast<uint8_t>(0xC0 + r), 0x03);   // test r8, 3
    else tEmit2(&w.code, 0xF7, static_cast<uint8_t>(0xC0 + r)), tEmitWord(&w.code, 3);
    tEmit2(&w.code, 0x75, 0x00);                              // jnz: an immediate
    bad[0] = tHere(&w.code);
    tEmitMovRM(&w.code, regEax, r, 8);                        // the flags
    tEmit1(&w.code, 0x25);
    tEmitWord(&w.code, hasPtrsBit | sizeFieldMask);           // and eax: pointers and size field
    tEmit1(&w.code, 0x3D);
    tEmitWord(&w.code, hasPtrsBit | ((4 * (n + 1)) << sizeFieldShift));
    tEmit2(&w.code, 0x72, 0x00);                              // jb: bytes, or too small
    bad[1] = tHere(&w.code);
    tEmit1(&w.code, 0x3D);
    tEmitWord(&w.code, hasPtrsBit | (sizeEscapeThreshold + (1u << sizeFieldShift)));
    tEmit2(&w.code, 0x72, 0x00);                              // jb: the size field is the size
    ok[0] = tHere(&w.code);
    tEmitMovRM(&w.code, regEax, r, 0);                        // the body; its size word before it
    const uint8_t cmp = 0x81;
    tEmitMem(&w.code, &cmp, 1, 7, regEax, -4);
    tEmitWord(&w.code, 4 * (n + 1));
    tEmit2(&w.code, 0x73, 0x00);                              // jae: large enough
    ok[1] = tHere(&w.code);
    if (!w.code.full)
        for (uint32_t j : bad) tPatchRel8(j - 1, tHere(&w.code));
    tEmitLoadCount(&w.code, regEbx, offsetOf(w.bp) + 1);
    relCall(glueAddress(badBytecodeGlue));
    mapRecordPC(addressOf(w.next), tHere(&w.code));
    TStackEntry self = tSelfEntry;
    tStackLoad(&self, regEbx, &w.code);
    tGenMethodReturn(&w.code, w.info->numArgs, w.framed);
    if (!w.code.full)
        for (uint32_t j : ok) tPatchRel8(j - 1, tHere(&w.code));
}
// Field n of an object that may be a context, read through the glue: the object in ebx,
// ecx := 4n, the field answered in ebx. A temporary's object (guarded) may be anything: it must
// have field n, as a context has its fields.
void genFetchThroughGlue(TStackEntry object, uint32_t n, bool guarded) {
    flushAll();
    tStackLoad(&object, regEbx, &w.code);
    if (guarded) genTempObjectGuard(regEbx, n);
    tEmitLoadCount(&w.code, regEcx, 4 * n);
    relCall(glueAddress(instVarFetchGlue));
    push(tRegisterEntry(regEbx));
    tInvalidateCaches(cacheUnknown);
}
void genPushInstVar(uint32_t n) {
    if (w.info->contextReceiver) {
        genFetchThroughGlue(tSelfEntry, n, false);
        return;
    }
    tLoadInstChained(&w.peephole, &w.code);
    push(tMemoryEntry(entryMemory, regEdx, static_cast<int32_t>(4 * n)));
}
void bcPushInstVar(uint8_t op) { genPushInstVar(op & 15); }
void bcPushInstVarB(uint8_t) { if (take(2)) genPushInstVar(operand(1)); }
// Field n of the object in temporary t: ecx holds that object's body (kept for the next access
// to the same temporary, up to the fields tested); the field stays a lazy operand on it.
void genPushTempField(uint32_t t, uint32_t n) {
    if (w.info->contextReceiver) {
        genFetchThroughGlue(*tTempEntry(t), n, true);
        return;
    }
    if (tTempBaseCache != static_cast<int16_t>(t + 1) || n >= w.tempFieldsChecked) {
        if (tStackDepth > tStackBaseX) tStackFlush(tStackDepth - 1, tFlushRegisters, &w.code);
        TStackEntry temp = *tTempEntry(t);
        tStackLoadBase(&temp, regEcx, &w.code);
        genTempObjectGuard(regEcx, n);
        tEmit2(&w.code, 0x8B, 0x09);                          // mov ecx, [ecx]: the body
        tTempBaseCache = static_cast<int16_t>(t + 1);
        w.tempFieldsChecked = n + 1;
    }
    push(tMemoryEntry(entryMemory, regEcx, static_cast<int32_t>(4 * n)));
}
void bcPushTempField(uint8_t) { if (take(2)) genPushTempField(operand(1) >> 4, operand(1) & 15); }
void bcPushTempFieldWide(uint8_t) { if (take(3)) genPushTempField(operand(1), operand(2)); }
// The n copied values of the receiver (a block's closure): field 2 itself for one, else the
// elements of the Array in field 2; made concrete at once, as eax and edx do not stay.
void bcPushCopiedValues(uint8_t) {
    if (!take(2)) return;
    uint32_t n = operand(1);
    if (tStackDepth > tStackBaseX) tStackFlush(tStackDepth - 1, tFlushRegisters, &w.code);
    TStackEntry self = tSelfEntry;
    tStackLoadBase(&self, regEax, &w.code);
    tEmit2(&w.code, 0x8B, 0x00);                              // mov eax, [eax]: the body
    if (n == 1) {
        push(tMemoryEntry(entryMemory, regEax, 8));
    } else {
        tEmit3(&w.code, 0x8B, 0x40, 0x08);                    // mov eax, [eax+8]: the Array
        tEmit2(&w.code, 0x8B, 0x10);                          // mov edx, [eax]: its body
        tInvalidateCaches(cacheUnknown);
        for (uint32_t i = 0; i < n; i++) push(tMemoryEntry(entryMemory, regEdx, static_cast<int32_t>(4 * i)));
    }
    if (tStackDepth > tStackBaseX) tStackFlush(tStackDepth - 1, tFlushRegisters, &w.code);
}
void bcPushTemp(uint8_t op) { push(*tTempEntry(op - 16)); }
void bcPushTempB(uint8_t) { if (take(2)) push(*tTempEntry(operand(1))); }
void bcPushLiteral(uint8_t op) {
    oop l = literal(op - 28);
    if (!w.unsupported) push(tConstantEntry(l));
}
void bcPushLiteralB(uint8_t) {
    if (!take(2)) return;
    oop l = literal(operand(1));
    if (!w.unsupported) push(tConstantEntry(l));
}
void bcPushSelf(uint8_t) { push(tSelfEntry); }
void bcPushConstant(uint8_t op) {
    static const uint32_t small[3] = {3, 7, 11};
    if (op == 70) push(tNilEntry);
    else if (op == 71) push(tTrueEntry);
    else if (op == 72) push(tFalseEntry);
    else push(tConstantEntry(small[op - 73]));
}
void bcPushCharacter(uint8_t) { if (take(2)) push(tConstantEntry(makeCharacter(operand(1)))); }
void bcPushSmallInteger(uint8_t) { if (take(2)) push(tConstantEntry(makeSmallInteger(static_cast<int32_t>(operand(1))))); }
void bcPushSmallIntegerWide(uint8_t) {
    if (take(3)) push(tConstantEntry(makeSmallInteger(static_cast<int8_t>(operand(1)) * 256 + static_cast<int32_t>(operand(2)))));
}
// Pop, then push self or temporary 0 / 1.
void bcPopPush(uint8_t op) {
    if (!haveTop(1)) return;
    tStackDrop(&w.code);
    push(op == 69 ? tSelfEntry : *tTempEntry(op - 86));
}
void bcPop(uint8_t) {
    if (haveTop(1)) tStackDrop(&w.code);
}
void genDup() {
    if (!haveTop(1)) return;
    TStackEntry e = *topEntry();
    if (e.kind == entryMachineStack) {
        tEmit3(&w.code, 0x8B, 0x1C, 0x24);     // mov ebx, [esp]
        e = tRegisterEntry(regEbx);
    } else if (e.kind == entryUntaggedInt || e.kind == entryUntaggedChar) {
        TReg r = tEntryRegister(e);
        if (e.kind == entryUntaggedInt) tEmitTagSmallInteger(&w.code, r);
        else tEmitTagCharacter(&w.code, r);
        *topEntry() = tRegisterEntry(r);
        e = *topEntry();
    }
    push(e);
}
void bcDup(uint8_t) { genDup(); }
void bcPopDup(uint8_t) {
    if (!haveTop(2)) return;
    tStackDrop(&w.code);
    genDup();
}

// ---- returns ----

void genReturn() {
    tGenMethodReturn(&w.code, w.info->numArgs, w.framed);
    w.dead = true;
}
void bcReturnSelf(uint8_t) {
    TStackEntry self = tSelfEntry;
    tStackLoad(&self, regEbx, &w.code);
    genReturn();
}
void bcReturnConstant(uint8_t op) {
    const TStackEntry& c = op == 98 ? tNilEntry : op == 99 ? tTrueEntry : tFalseEntry;
    tEmitMovRI(&w.code, regEbx, c.value);
    genReturn();
}
void bcReturnTop(uint8_t) {
    if (!haveTop(1)) return;
    tStackLoad(topEntry(), regEbx, &w.code);
    forgetTop();
    genReturn();
}

// ---- stores ----

// True when an entry below the top reads the word at [base + offset].
bool aliasBelowTop(TReg base, int32_t offset) {
    for (uint32_t x = tStackBaseX; x + 1 < tStackDepth; x++) {
        const TStackEntry& e = tOperandStack[x];
        if (tIsMemoryKind(e.kind) && tEntryBase(e) == base && tEntryOffset(e) == offset) return true;
    }
    return false;
}
// Pops the top into temporary t; with keep the value stays on the stack as that temporary.
void genStoreTemp(uint32_t t, bool keep) {
    if (!haveTop(1)) return;
    const TStackEntry d = *tTempEntry(t);
    if (!tIsMemoryKind(d.kind)) {
        tProblem(&w.code, "Bad dest type for temp store");
        return;
    }
    if (tStackDepth - 1 > tStackBaseX && aliasBelowTop(tEntryBase(d), tEntryOffset(d)))
        tStackFlush(tStackDepth - 2, tFlushAll, &w.code);
    tStackStore(topEntry(), tEntryBase(d), tEntryOffset(d), &w.code);
    forgetTop();
    if (keep) push(d);
}
void storeTempThenMaybePush(uint32_t t, uint32_t length) {
    if (!take(length)) return;
    // A push of the same temporary right after (and no join in between) keeps the value.
    bool fuse = t < 12 && w.next < w.info->bytecodeEnd && *w.next == 16 + t;
    if (fuse)
        for (uint32_t i = 0; i < actionCount; i++)
            if (actions[i].live && actions[i].bytecodeOffset == offsetOf(w.next)) fuse = false;
    genStoreTemp(t, fuse);
    if (fuse) w.next++;
}
void bcStoreTemp(uint8_t op) { storeTempThenMaybePush(op - 76, 1); }
void bcStoreTempB(uint8_t) { storeTempThenMaybePush(operand(1), 2); }

// Pops the top into field n of the object that target describes (self, or a temporary's object):
// the immutability test, the store, and the store check unless the value needs none. Every field
// takes the same inline fast path; the stubs (or the glue) serve only an immutable target and a
// store that the check cannot pass inline. A store into self leaves self's body in edx on every
// path (the calls out reload it), so the next access to an instance variable needs no load.
void genStoreField(TStackEntry target, uint32_t n, bool intoSelf, bool guardTarget) {
    if (!haveTop(1)) return;
    intoSelf = intoSelf && !tFramelessMethod;   // ebx holds the value, not self, in a frameless method
    // After an inline sum on an instance variable (count := count + 1) its fast path still holds
    // the body: only its send's path reloads it here.
    if (intoSelf && !w.info->contextReceiver) tLoadInstIfChained(&w.peephole, &w.code);
    if (tStackDepth - 1 > tStackBaseX) tStackFlush(tStackDepth - 2, tFlushRegisters, &w.code);
    TStackEntry value = *topEntry();
    tStackLoad(&target, regEsi, &w.code);
    tStackLoad(topEntry(), regEbx, &w.code);
    forgetTop();
    if (guardTarget) genTempObjectGuard(regEsi, n);
    if (w.info->contextReceiver) {
        // The target may be a context: the glue stores (and checks) by index.
        tEmitLoadCount(&w.code, regEcx, n);
        relCall(glueAddress(contextStoreGlue));
        tInvalidateCaches(cacheUnknown);
        return;
    }
    bool needsCheck = !(value.kind == entryConstant &&
                        (isImmediate(value.value) || (value.value >= newSpaceLimit && value.value < oldSpaceStart)));
    bool bodyInEdx = intoSelf && tInstCache == cacheReceiverBody;
    bool stubs = tStoreImmutableEntry[0] != 0;
    tEmit3(&w.code, 0x8B, 0x7E, 0x08);                       // mov edi, [esi+8]: the flags
    tEmit2(&w.code, 0x0F, 0xBA);
    tEmit2(&w.code, 0xE7, 0x1B);                             // bt edi, 27: immutable
    tEmit2(&w.code, 0x73, 0x00);                             // jae: a mutable target
    uint32_t mutableJump = tHere(&w.code);
    if (stubs && n < 4) {
        relCall(tStoreImmutableEntry[n]);
    } else {
        tEmitLoadCount(&w.code, regEcx, n);
        relCall(glueAddress(immutableStoreGlue));
    }
    mapRecordPC(addressOf(w.next), tHere(&w.code));
    tInvalidateCaches(cacheUnknown);
    if (intoSelf) tLoadInst(&w.code);
    tEmit2(&w.code, 0xEB, 0x00);                             // jmp over the store
    uint32_t immutableJump = tHere(&w.code);
    if (!w.code.full) tPatchRel8(mutableJump - 1, tHere(&w.code));
    if (!bodyInEdx) tEmit2(&w.code, 0x8B, 0x16);             // mov edx, [esi]: the body
    const uint8_t store = 0x89;
    tEmitMem(&w.code, &store, 1, regEbx, regEdx, static_cast<int32_t>(4 * n));
    uint32_t doneJumps[2] = {0, 0};
    if (needsCheck) {
        tEmitMovRI(&w.code, regEax, newSpaceLimit);
        tEmitCmpRR(&w.code, regEax, regEsi);
        tEmit2(&w.code, 0x73, 0x00);                         // jae: a young target needs nothing
        doneJumps[0] = tHere(&w.code);
        tEmit3(&w.code, 0xF6, 0xC3, 0x01);                   // test bl, 1
        tEmit2(&w.code, 0x75, 0x00);                         // jnz: an immediate value
        doneJumps[1] = tHere(&w.code);
        // The check's code is the same for every field: any stub's check entry serves.
        relCall(stubs ? tStoreCheckEntry[n < 4 ? n : 0] : glueAddress(storeCheckGlue));
        tInvalidateCaches(cacheUnknown);
        if (intoSelf) tLoadInst(&w.code);
    }
    if (!w.code.full) {
        tPatchRel8(immutableJump - 1, tHere(&w.code));
        for (uint32_t j : doneJumps)
            if (j) tPatchRel8(j - 1, tHere(&w.code));
    }
    tInvalidateCaches(cacheUnknown);
    if (intoSelf) tInstCache = cacheReceiverBody;
}
void bcStoreInstVar(uint8_t op) { genStoreField(tSelfEntry, op - 88u, true, false); }
void bcStoreInstVarB(uint8_t) { if (take(2)) genStoreField(tSelfEntry, operand(1), true, false); }
void bcStoreTempField(uint8_t) { if (take(2)) genStoreField(*tTempEntry(operand(1) >> 4), operand(1) & 15, false, true); }
void bcStoreTempFieldWide(uint8_t) { if (take(3)) genStoreField(*tTempEntry(operand(1)), operand(2), false, true); }

// ---- jumps ----

// The forward or conditional jump at bytecode offset o: its kind (jumpForward, jumpIfFalse,
// jumpIfTrue), the offset after it and its destination; false when o holds no such jump.
enum TJumpKind { jumpForward, jumpIfFalse, jumpIfTrue };
bool forwardJumpAt(uint32_t o, TJumpKind* kind, uint32_t* after, uint32_t* dest) {
    const uint8_t* p = w.info->bytecodeStart + o;
    if (p >= w.info->bytecodeEnd) return false;
    uint8_t op = *p;
    uint32_t length = 1, distance;
    if (op >= 107 && op <= 111) *kind = jumpForward, distance = op - 106u;
    else if (op >= 192 && op <= 199) *kind = jumpIfFalse, distance = op - 191u;
    else if (op >= 228 && op <= 239) {
        if (p + 1 >= w.info->bytecodeEnd) return false;
        length = 2;
        uint32_t base = op >= 236 ? 236 : op >= 232 ? 232 : 228;
        *kind = op >= 236 ? jumpIfTrue : op >= 232 ? jumpIfFalse : jumpForward;
        distance = ((op - base) << 8) + p[1];
    } else {
        return false;
    }
    *after = o + length;
    *dest = *after + distance;
    return true;
}
// True when a conditional jump of kind jumps on the Boolean constant value.
bool jumpsOn(TJumpKind kind, oop value) { return (kind == jumpIfTrue) == (value == tTrueEntry.value); }

void bcForwardJump(uint8_t op) {
    uint32_t distance;
    if (op <= 111) {
        distance = op - 106;
        take(1);
    } else {
        if (!take(2)) return;
        distance = ((op - 228u) << 8) + operand(1);
    }
    uint32_t target = offsetOf(w.next) + distance;
    TJumpKind kind;
    uint32_t after, dest;
    // A Boolean constant carried to a conditional jump: threaded past that jump.
    if (tStackDepth > tStackBaseX && topEntry()->kind == entryConstant &&
        (topEntry()->value == tTrueEntry.value || topEntry()->value == tFalseEntry.value) &&
        forwardJumpAt(target, &kind, &after, &dest) && kind != jumpForward) {
        oop value = topEntry()->value;
        forgetTop();
        flushAll();
        jumpTo(jumpsOn(kind, value) ? dest : after, false, condO);
        w.dead = true;
        return;
    }
    flushAll();
    jumpTo(target, false, condO, true);
    w.dead = true;
}
void genCondJump(bool jumpIfTrue, uint32_t distance) {
    if (!haveTop(1)) return;
    uint32_t target = offsetOf(w.next) + distance;
    {
        // Threading: a target that pushes a Boolean before a conditional jump, or that jumps on.
        const uint8_t* t = w.info->bytecodeStart + target;
        TJumpKind kind;
        uint32_t after, dest;
        if (t < w.info->bytecodeEnd && (*t == 71 || *t == 72) && forwardJumpAt(target + 1, &kind, &after, &dest) &&
            kind != jumpForward)
            target = jumpsOn(kind, *t == 71 ? tTrueEntry.value : tFalseEntry.value) ? dest : after;
        else if (forwardJumpAt(target, &kind, &after, &dest) && kind == jumpForward)
            target = dest;
    }
    TStackEntry e = *topEntry();
    oop jumping = jumpIfTrue ? tTrueEntry.value : tFalseEntry.value;
    oop other = jumpIfTrue ? tFalseEntry.value : tTrueEntry.value;
    if (e.kind == entryConstant && (e.value == jumping || e.value == other)) {
        forgetTop();
        if (e.value == jumping) {
            flushAll();
            jumpTo(target, false, condO);
            w.dead = true;
        }
        return;
    }
    if (e.kind == entryCondition) {
        forgetTop();
        flushAll();
        TCond cc = static_cast<TCond>(e.value & 15);
        jumpTo(target, true, jumpIfTrue ? cc : static_cast<TCond>(cc ^ 1));
        return;
    }
    if (tStackDepth - 1 > tStackBaseX) tStackFlush(tStackDepth - 2, tFlushAll, &w.code);
    tStackLoad(topEntry(), regEbx, &w.code);
    forgetTop();
    // The image's answer comes back in ebx and is tested again from here, after the operand
    // was loaded and the stack flushed, so neither is done twice.
    uint32_t test = tHere(&w.code);
    tEmitCmpRI(&w.code, regEbx, jumping);
    jumpTo(target, true, condE);
    tEmitCmpRI(&w.code, regEbx, other);
    tEmit2(&w.code, 0x74, 0x00);
    uint32_t over = tHere(&w.code);
    // ecx: the distance from the test to the return address of the glue call (loaded by the
    // shared stub when it is the template's).
    genNotBooleanCall(&w.code, test);
    if (!w.code.full) tPatchRel8(over - 1, tHere(&w.code));
}
void bcCondJumpShort(uint8_t op) {
    take(1);
    genCondJump(false, op - 191u);
}
void bcCondJumpLong(uint8_t op) {
    if (!take(2)) return;
    bool ifTrue = op >= 236;
    genCondJump(ifTrue, ((op - (ifTrue ? 236u : 232u)) << 8) + operand(1));
}
// The bytecode bytes from the loop head at offset head to the end of the loop jump back to it
// (0 when no jump comes back to it).
uint32_t loopBodyBytecodes(uint32_t head) {
    const uint8_t* end = w.info->bytecodeEnd;
    for (const uint8_t* p = w.next; p + 1 < end; p += tBytecodeLength(*p)) {
        if (*p < 224 || *p > 227) continue;
        int32_t back = static_cast<int32_t>((*p - 228) * 256) + p[1];
        if (static_cast<int32_t>(offsetOf(p) + 2) + back == static_cast<int32_t>(head)) return offsetOf(p) + 2 - head;
    }
    return 0;
}
void bcLoopHead(uint8_t) {
    flushAll();
    if (tStackDepth > tStackBaseX) tStackSetTop(tStackDepth - 1);
    tInvalidateCaches(cacheReset);
    // The loop's first instruction goes on a multiple of the line size from the block start (so a
    // translation for a PC table lays it at the same offset), where its place in the fetch lines
    // does not depend on the code before it; the way in runs through the padding once. Only where
    // the padding is short next to the body: no more bytes than the body has bytecodes (a fifth
    // or less of its code), so a small loop does not sit behind most of a line of no-ops.
    uint32_t aligned = w.blockStart + nmAlignedSize(tHere(&w.code) - w.blockStart);
    if (aligned - tHere(&w.code) <= loopBodyBytecodes(offsetOf(w.bp))) tEmitExecutedPaddingTo(&w.code, aligned);
    addAction(offsetOf(w.bp), actionLoopHead, tHere(&w.code));
}
void bcLoopJump(uint8_t op) {
    if (!take(2)) return;
    int32_t back = static_cast<int32_t>((op - 228) * 256) + static_cast<int32_t>(operand(1));
    uint32_t target = static_cast<uint32_t>(static_cast<int32_t>(offsetOf(w.next)) + back);
    flushAll();
    ActionRecord* head = findLoopHead(target);
    if (!head || head->depth != tStackDepth) {
        tProblem(&w.code, "Loop head stack error");
        return;
    }
    const uint8_t cmp = 0x3B;
    tEmitAbs(&w.code, &cmp, 1, regEsp, addressOf(&stackLimit));
    tEmitJcc32(&w.code, condAE, head->patch);
    relCall(glueAddress(interruptCheckGlue));
    mapRecordPC(addressOf(w.bp), tHere(&w.code));
    tEmitJmp32(&w.code, head->patch);
    w.dead = true;
}

// ---- sends ----

// A send site of kind 0-2 (3: super) for selector with n arguments; the result replaces them.
void genSendSite(oop selector, uint32_t n, uint32_t kind) {
    uint32_t topX = tStackDepth - 1;
    if (n > 3) tEmitLoadCount(&w.code, regEcx, n);
    tEmit1(&w.code, 0xBA);
    tEmitWord(&w.code, selector);
    uint32_t index = sendMissGlueIndex(kind, n);
    uint32_t glue = sendMissGlueTable[index];
    tEmitCall(&w.code, glue);
    if (!w.code.full) mapRecordSend(selector, addressOf(w.bp), tHere(&w.code), index, glue);
    tStackDepth = topX - n;
    push(tRegisterEntry(regEbx));
    tInvalidateCaches(cacheUnknown);
}
void genSend(oop selector, uint32_t n, uint32_t kind) {
    if (w.unsupported || !haveTop(n + 1)) return;
    prepareSend(n, tStackDepth - 1, &w.code);
    genSendSite(selector, n, kind);
}
void genSuperSend(oop selector, uint32_t n) {
    if (w.unsupported || !haveTop(n + 2)) return;
    TStackEntry cls = *topEntry();
    if (cls.kind != entryConstant) {
        tProblem(&w.code, "Send to non-literal super");
        return;
    }
    forgetTop();
    prepareSend(n, tStackDepth - 1, &w.code);
    tEmitMovRI(&w.code, regEax, cls.value);
    if (!w.code.full) mapRecordNewLit(cls.value, tHere(&w.code) - 4, 0);
    const uint8_t store = 0x89;
    tEmitAbs(&w.code, &store, 1, regEax, addressOf(&superSendClass));
    genSendSite(selector, n, 3);
}
// The kind of the send at the current bytecode: kind 0 when the method's check could not prove
// the receiver that kind 1 or 2 takes for granted, or the method was translated unchecked.
uint32_t sendKind(uint32_t kind) {
    return kind != 0 && tSendTestsReceiver(*w.info, offsetOf(w.bp)) ? 0 : kind;
}
// Special selector s of the special-selector Array, sent as an ordinary send of kind k.
void genSpecialSend(uint32_t s, uint32_t kind) {
    kind = sendKind(kind);
    oop table = sysOopBody ? sysOop(specialSelectorsOopX) : 0;
    if (!isObjectRef(table) || table == 0 || objDataSize(hdr(table)) < 8 * (s + 1)) {
        w.unsupported = true;
        return;
    }
    const oop* pairs = objBody(hdr(table));
    oop count = pairs[2 * s + 1];
    if (!isSmallInteger(count)) {
        w.unsupported = true;
        return;
    }
    uint32_t n = static_cast<uint32_t>(smallIntegerValue(count));
    if (w.unsupported || !haveTop(n + 1)) return;
    if (n == 1 && tInlineSpecial(s, pairs[2 * s], sendMissGlueIndex(kind, 0), w.bp, tStackDepth - 1, &w.peephole, &w.code))
        return;
    genSend(pairs[2 * s], n, kind);
}
void bcSendShort(uint8_t op) {
    if (op < 128) genSend(literal(op - 112), 0, 0);
    else if (op < 144) genSend(literal(op - 128), 1, 0);
    else genSend(literal(op - 144), 2, 0);
}
void bcPushSelfSend(uint8_t op) {
    oop selector = literal(op - 152);
    if (w.unsupported) return;
    push(tSelfEntry);
    genSend(selector, 0, 0);
}
void bcSendByte(uint8_t op) {
    if (!take(2)) return;
    uint32_t b = operand(1);
    uint32_t kind = op == 204 ? 1 : op == 205 ? 2 : 0;
    if (op == 242) genSuperSend(literal(b & 31), b >> 5);
    else genSend(literal(b & 31), b >> 5, sendKind(kind));
}
void bcSendWide(uint8_t op) {
    if (!take(3)) return;
    uint32_t n = operand(1);
    oop selector = literal(operand(2));
    if (op == 253) genSuperSend(selector, n);
    else genSend(selector, n, sendKind(op == 243 ? 2 : op == 244 ? 1 : 0));
}
void bcSpecial(uint8_t op) { genSpecialSend(op - 160u, 0); }
void bcSpecialByte(uint8_t op) {
    if (take(2)) genSpecialSend(operand(1), op == 206 ? 2 : op == 223 ? 1 : 0);
}
void bcPlusOne(uint8_t) {
    push(tConstantEntry(makeSmallInteger(1)));
    genSpecialSend(0, 0);
}
void genPushLiteralVariable(uint32_t i) {
    oop l = literal(i);
    if (w.unsupported) return;
    push(tConstantEntry(l));
    genSpecialSend(25, 2);
}
void bcPushLiteralVariable(uint8_t op) { genPushLiteralVariable(op - 52u); }
void bcPushLiteralVariableB(uint8_t) { if (take(2)) genPushLiteralVariable(operand(1)); }

// ---- contexts, closures, Arrays and non-local returns: calls of the glue ----

// The stack flushed, a glue call, and its result in ebx in place of the top consumed values.
void genGlueCall(void (*glue)(), uint32_t consumed) {
    flushAll();
    relCall(glueAddress(glue));
    tStackDepth -= consumed;
    push(tRegisterEntry(regEbx));
    tInvalidateCaches(cacheUnknown);
}
// mov ebx, literal (recorded when young).
void loadLiteralIntoEbx(oop l) {
    tEmitMovRI(&w.code, regEbx, l);
    if (!w.code.full) mapRecordNewLit(l, tHere(&w.code) - 4, 0);
}
void bcThisContext(uint8_t) {
    genGlueCall(thisContextGlue, 0);
}
void bcFullBlock(uint8_t) {
    if (!take(2)) return;
    oop l = literal(operand(1));
    if (w.unsupported) return;
    flushAll();
    loadLiteralIntoEbx(l);
    genGlueCall(fullBlockClosureGlue, 0);
}
void bcNewArray(uint8_t) {
    if (!take(2)) return;
    oop arrayClass = sysOopBody ? sysOop(arrayClassOopX) : 0;
    flushAll();
    tEmit1(&w.code, 0xBE);
    tEmitWord(&w.code, 4 * (operand(1) + 1));
    loadLiteralIntoEbx(arrayClass);
    if (tCreateArrayStub) {
        relCall(tCreateArrayStub);
        push(tRegisterEntry(regEbx));
        tInvalidateCaches(cacheUnknown);
    } else {
        genGlueCall(createArrayGlue, 0);
    }
}
// A copying block of one value: the value in esi, the literal in ebx.
void genCopyingBlock1(oop l) {
    if (!haveTop(1)) return;
    if (tStackDepth - 1 > tStackBaseX) tStackFlush(tStackDepth - 2, tFlushAll, &w.code);
    tStackLoad(topEntry(), regEsi, &w.code);
    forgetTop();
    loadLiteralIntoEbx(l);
    relCall(tCopyingBlock1Stub ? tCopyingBlock1Stub : glueAddress(copyingBlock1ClosureGlue));
    push(tRegisterEntry(regEbx));
    tInvalidateCaches(cacheUnknown);
}
// 247 l n (full copying block) and 250 l n (copying block, n other than 1).
void bcCopyingBlock(uint8_t op) {
    if (!take(3)) return;
    oop l = literal(operand(1));
    uint32_t n = operand(2);
    if (w.unsupported) return;
    if (op == 250 && n == 1) {
        genCopyingBlock1(l);
        return;
    }
    if (!haveTop(n)) return;
    flushAll();
    tEmit1(&w.code, 0xBE);
    tEmitWord(&w.code, n);
    loadLiteralIntoEbx(l);
    genGlueCall(op == 247 ? fullCopyingBlockClosureGlue : copyingBlockClosureGlue, n);
}
void bcConsArray(uint8_t) {
    if (!take(2)) return;
    uint32_t n = operand(1) + 1;
    if (!haveTop(n)) return;
    flushAll();
    tEmitLoadCount(&w.code, regEbx, n);
    genGlueCall(consArrayGlue, n);
}
void bcNonLocalReturn(uint8_t) {
    if (!take(2) || !haveTop(1)) return;
    if (tStackDepth - 1 > tStackBaseX) tStackFlush(tStackDepth - 2, tFlushAll, &w.code);
    tStackLoad(topEntry(), regEbx, &w.code);
    forgetTop();
    tEmit1(&w.code, 0xBE);
    tEmitWord(&w.code, operand(1));
    relCall(glueAddress(nonLocalReturnGlue));
    mapRecordPC(addressOf(w.next), tHere(&w.code));
    // The return ends its path: no value of it flows on into a join or a loop. Code goes on here
    // only when cannotReturn: answers, and where is settled at the next code laid down.
    w.dead = true;
    w.answered = true;
    w.answeredDepth = tStackDepth;
    w.keepMapOf = w.next;
}

// An invalid bytecode: the bad-bytecode glue is called with its 1-based index.
void bcInvalid(uint8_t) {
    flushAll();
    tEmitLoadCount(&w.code, regEbx, offsetOf(w.bp) + 1);
    relCall(glueAddress(badBytecodeGlue));
    mapRecordPC(addressOf(w.next), tHere(&w.code));
}
void bcNop(uint8_t) {}

// Fills the generator table by bytecode ranges.
void setRange(uint32_t first, uint32_t last, TBcGen g) {
    for (uint32_t b = first; b <= last; b++) generators[b] = g;
}
void initGenerators() {
    setRange(0, 255, unsupported);
    setRange(0, 15, bcPushInstVar);
    setRange(16, 27, bcPushTemp);
    setRange(28, 43, bcPushLiteral);
    for (uint32_t b : {44u, 45u, 46u, 47u, 48u, 49u, 50u, 51u, 65u, 66u, 67u, 85u, 97u, 201u, 202u, 214u, 221u, 248u, 251u, 254u, 255u})
        generators[b] = bcInvalid;
    setRange(52, 63, bcPushLiteralVariable);
    generators[64] = bcNop;
    generators[68] = bcPushSelf;
    setRange(69, 69, bcPopPush);
    setRange(70, 75, bcPushConstant);
    setRange(76, 83, bcStoreTemp);
    setRange(86, 87, bcPopPush);
    setRange(88, 95, bcStoreInstVar);
    generators[218] = bcStoreInstVarB;
    generators[96] = bcReturnSelf;
    setRange(98, 100, bcReturnConstant);
    generators[101] = bcReturnTop;
    generators[102] = generators[106] = bcPop;
    generators[103] = bcLoopHead;
    generators[104] = bcDup;
    generators[105] = bcPopDup;
    setRange(107, 111, bcForwardJump);
    setRange(112, 151, bcSendShort);
    setRange(152, 159, bcPushSelfSend);
    setRange(160, 191, bcSpecial);
    setRange(192, 199, bcCondJumpShort);
    generators[200] = bcPlusOne;
    generators[204] = generators[205] = bcSendByte;
    generators[206] = bcSpecialByte;
    generators[84] = bcThisContext;
    generators[207] = bcFullBlock;
    generators[212] = bcNewArray;
    generators[213] = bcConsArray;
    generators[222] = bcNonLocalReturn;
    generators[247] = generators[250] = bcCopyingBlock;
    generators[203] = bcPushCopiedValues;
    generators[217] = bcPushTempField;
    generators[245] = bcPushTempFieldWide;
    generators[220] = bcStoreTempField;
    generators[246] = bcStoreTempFieldWide;
    generators[208] = bcPushInstVarB;
    generators[209] = bcPushTempB;
    generators[210] = bcPushLiteralB;
    generators[211] = bcPushLiteralVariableB;
    generators[215] = bcPushCharacter;
    generators[216] = bcPushSmallInteger;
    generators[219] = bcStoreTempB;
    generators[223] = bcSpecialByte;
    setRange(224, 227, bcLoopJump);
    setRange(228, 231, bcForwardJump);
    setRange(232, 239, bcCondJumpLong);
    generators[240] = bcSpecialByte;
    generators[241] = generators[242] = bcSendByte;
    setRange(243, 244, bcSendWide);
    generators[249] = bcPushSmallIntegerWide;
    generators[252] = generators[253] = bcSendWide;
}

// The restart code of a primitive method: the delivered value on top is answered.
void genRestart() {
    tBytecodeResult.restart = tHere(&w.code);
    tEmitPopR(&w.code, regEbx);
    tGenMethodReturn(&w.code, w.info->numArgs, w.framed);
}

}  // namespace

// The length of a bytecode with its operand bytes.
uint32_t tBytecodeLength(uint8_t op) {
    if (op < 203 || op == 214 || op == 221 || op == 248 || op == 251 || op >= 254) return 1;
    if ((op >= 243 && op <= 247) || op == 249 || op == 250 || op == 252 || op == 253) return 3;
    return 2;
}

// The primitives that leave their process waiting at the method's restart point, to be moved
// past the primitive when the Semaphore is signalled: wait, and the call-out that waits for its
// thread. The others that switch process deliver their answer into a built frame, which a
// method without a return point takes as its failure value.
static bool primitiveWaitsAtRestart(int32_t number) { return number == 86 || number == 337; }

uint32_t translateBytecodes(const MethodInfo& info, uint32_t blockStart, uint8_t* codeStart, uint8_t* codeLimit) {
    if (!generators[0]) initGenerators();
    w = TWalk{};
    w.info = &info;
    w.blockStart = blockStart;
    actionCount = 0;
    tBytecodeResult = {};
    tCodeInit(&w.code, codeStart, static_cast<uint32_t>(codeLimit - codeStart));
    w.code.note = mapNote;

    const uint8_t* p = info.bytecodeStart;
    bool hasPrim = info.primitive >= 0;
    bool cMarker = false;
    if (hasPrim && info.bytecodeEnd - p >= 3 && *p == bcPrimitiveMark) {
        p += 3;
        if (p < info.bytecodeEnd && *p == bcCMarker) p++, cMarker = true;
    }
    // A process waiting in such a primitive resumes at the return point, so its method gets one
    // even when a damaged header lacks the marker.
    if (hasPrim && primitiveWaitsAtRestart(info.primitive)) cMarker = true;
    bool failValuePopped = hasPrim && p < info.bytecodeEnd && (*p == 102 || *p == 106);
    uint32_t frameSize = tFrameSizeFor(info.frameSize, info.numArgs, info.numTemps, info.contextReceiver != 0, p, info.bytecodeEnd);
    w.framed = frameSize != 0;

    TPrologueSpec plan{};
    plan.nmAddress = blockStart;
    plan.numArgs = info.numArgs;
    plan.numTemps = info.numTemps;
    plan.frameSize = frameSize;
    plan.specialKind = info.block ? specialKindNone : info.specialKind;
    plan.methodClass = info.block ? 0 : info.methodClass;
    plan.block = info.block != 0;
    plan.hasPrim = hasPrim;
    plan.prim = hasPrim ? primTableLookup(static_cast<uint32_t>(info.primitive)) : nullptr;
    plan.primReturnPoint = cMarker;
    plan.failValuePopped = failValuePopped;
    plan.nilOop = tNilEntry.value;
    TPrologueResult r{};
    tStartOperandStack(info.numArgs, info.numTemps, !w.framed, hasPrim, tNilEntry.value, tTrueEntry.value, tFalseEntry.value);
    // The failure value is the first value of a primitive method's stack, free to be popped:
    // pushed from edx by a frame, else still in edx.
    if (hasPrim && w.framed && tStackBaseX > 0) tStackBaseX--;
    else if (hasPrim) push(tRegisterEntry(regEdx));
    tGenPrologue(&w.code, plan, &r);
    tBytecodeResult.bodyStart = r.bodyStart;
    tBytecodeResult.cannotResumeEntry = r.cannotResumeEntry;
    tBytecodeResult.returnPoint = r.primReturnPoint;
    mapRecordPC(addressOf(info.bytecodeStart), r.bodyStart);

    for (w.bp = p; w.bp < info.bytecodeEnd && !w.unsupported && !w.retry && tCodeOk(&w.code); w.bp = w.next) {
        fireActions(offsetOf(w.bp));
        uint8_t op = *w.bp;
        w.next = w.bp + 1;
        if (w.dead) {
            // Unreachable: passed over with its operand bytes.
            w.next = w.bp + tBytecodeLength(op);
            continue;
        }
        w.nativeStart = tHere(&w.code);
        if (w.bp != w.keepMapOf) mapRecordPC(addressOf(w.bp), w.nativeStart);
        w.keepMapOf = nullptr;
        generators[op](op);
    }
    if (w.unsupported) return tUnsupported;
    if (w.retry) return tRetryLongJumps;
    if (tCodeOk(&w.code)) {
        fireActions(offsetOf(info.bytecodeEnd));
        if (w.retry) return tRetryLongJumps;
        settleAnswered(-1, offsetOf(info.bytecodeEnd));
        if (hasPrim) genRestart();
    }
    if (w.code.full) return addressOf(codeLimit) + 1;
    if (w.code.problem) return tUnsupported;
    return tHere(&w.code);
}

void tWalkPosition(const uint8_t** bytecode, const uint8_t** codeEnd) {
    *bytecode = w.info ? w.bp : nullptr;
    *codeEnd = w.info ? w.code.at : nullptr;
}

// The method of the walk under way.
const MethodInfo* tWalkMethod() { return w.info; }

// True when a jump is still to land at offset.
bool tActionPendingAt(uint32_t offset) {
    for (uint32_t i = 0; i < actionCount; i++)
        if (actions[i].live && actions[i].kind != actionLoopHead && actions[i].bytecodeOffset == offset) return true;
    return false;
}

// A jump action made outside the walk's own jump generators, joining at the given stack depth.
void tAddJumpAction(uint32_t offset, uint32_t kind, uint32_t patch, uint32_t depth) {
    ActionRecord* a = addAction(offset, kind, patch);
    if (a) a->depth = depth;
}

const char* verifyActions() {
    for (uint32_t i = 0; i < actionCount; i++)
        if (actions[i].live && actions[i].kind != actionLoopHead) return "a jump action was never resolved";
    return nullptr;
}
