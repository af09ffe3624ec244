// The translation-time operand stack: descriptor tables, and the code that materialises descriptors.
#include "tran/tOperandStack.h"

#include <initializer_list>

#include "mman/mmAlloc.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

TStackEntry* tFrameDescriptors = nullptr;
TStackEntry* tOperandStack = nullptr;
TStackEntry* tHomeDescriptors = nullptr;
TStackEntry tSelfEntry{}, tStackLimitEntry{}, tTrueEntry{}, tFalseEntry{}, tNilEntry{};
uint32_t tStackBaseX = 0;
uint32_t tStackDepth = 0;
bool tFramelessMethod = false;
int16_t tInstCache = cacheUnknown;
int16_t tTempBaseCache = cacheUnknown;

static uint32_t tempBaseX = esiHomeX;      // frame descriptor of temporary 0 in a framed method
static uint32_t methodArgs = 0;
static TStackEntry framelessArgs[2];
static const TStackEntry badEntry{0xFFFFFFFF, 0};

constexpr int32_t selfSlotOffset = -12;

// Fills the frame descriptors: stacked arguments, the two register-argument homes, then slots.
static void fillFrameDescriptors() {
    for (uint32_t i = 0; i < stackedArgDescriptors; i++)
        tFrameDescriptors[i] = tMemoryEntry(entryArgMemory, regEbp, static_cast<int32_t>((254 - i) * 4));
    tFrameDescriptors[esiHomeX] = tMemoryEntry(entryArgMemory, regEbp, -16);
    tFrameDescriptors[ediHomeX] = tMemoryEntry(entryArgMemory, regEbp, -20);
    for (uint32_t k = 0; firstSlotX + k < frameDescriptorCount; k++)
        tFrameDescriptors[firstSlotX + k] = tMemoryEntry(entryMemory, regEbp, -24 - 4 * static_cast<int32_t>(k));
    for (uint32_t p = 0; p < operandStackCount; p++) {
        TStackEntry h = tFrameDescriptors[esiHomeX + p];
        if (h.kind == entryRegister) h.kind = entryHomeRegister;
        if (h.kind == entryMemory) h.kind = entryArgMemory;
        tHomeDescriptors[p] = h;
    }
}

// Takes the tables from the zone's fixed space; fatal when it has no room.
void initOperandStack() {
    uint32_t frames = allocateZoneTop(frameDescriptorBytes);
    uint32_t stack = frames ? allocateZoneTop(operandStackBytes) : 0;
    uint32_t homes = stack ? allocateZoneTop(operandStackBytes) : 0;
    if (!homes) reportFailureAt(__FILE__, 55);
    tFrameDescriptors = reinterpret_cast<TStackEntry*>(static_cast<uintptr_t>(frames));
    tOperandStack = reinterpret_cast<TStackEntry*>(static_cast<uintptr_t>(stack));
    tHomeDescriptors = reinterpret_cast<TStackEntry*>(static_cast<uintptr_t>(homes));
    fillFrameDescriptors();
    tStackLimitEntry = {entryAbsolute, addressOf(&stackLimit)};
}

// The machine-stack descriptor of operand-stack position p.
static TStackEntry onMachineStack(uint32_t p) { return {entryMachineStack, addressOf(&tHomeDescriptors[p])}; }

// Sets self, the temporaries, the fixed part of the stack and the caches for a method to translate.
void tStartOperandStack(uint32_t numArgs, uint32_t numTemps, bool frameless, bool hasPrim, oop nil, oop trueOop, oop falseOop) {
    tFramelessMethod = frameless;
    methodArgs = numArgs;
    tNilEntry = tConstantEntry(nil);
    tTrueEntry = tConstantEntry(trueOop);
    tFalseEntry = tConstantEntry(falseOop);
    tStackLimitEntry = {entryAbsolute, addressOf(&stackLimit)};
    tInstCache = tTempBaseCache = cacheUnknown;
    uint32_t registerArgs = numArgs < 2 ? numArgs : 2;
    tempBaseX = numArgs >= 2 ? esiHomeX - (numArgs - 2) : esiHomeX;
    if (frameless) {
        tSelfEntry = tRegisterEntry(regEbx);
        framelessArgs[0] = tRegisterEntry(regEsi);
        framelessArgs[1] = tRegisterEntry(regEdi);
        tStackBaseX = 0;
    } else {
        tSelfEntry = tMemoryEntry(entryArgMemory, regEbp, selfSlotOffset);
        tStackBaseX = registerArgs + numTemps + (hasPrim ? 1 : 0);
        if (tStackBaseX > operandStackCount) tStackBaseX = operandStackCount;
    }
    for (uint32_t p = 0; p < tStackBaseX; p++) tOperandStack[p] = onMachineStack(p);
    tStackDepth = tStackBaseX;
}

// The descriptor of temporary t (arguments first).
const TStackEntry* tTempEntry(uint32_t t) {
    if (tFramelessMethod) {
        // Only the last two arguments are reachable without a frame: they stay in esi and edi.
        uint32_t first = methodArgs >= 2 ? methodArgs - 2 : 0;
        return t >= first && t < methodArgs && t - first < 2 ? &framelessArgs[t - first] : &badEntry;
    }
    uint32_t x = tempBaseX + t;
    return x < frameDescriptorCount ? &tFrameDescriptors[x] : &badEntry;
}

// Adds an entry on top (no code); false when the stack is full (a problem is recorded).
bool tStackAdd(const TStackEntry& e, TCode* code) {
    if (tStackDepth >= operandStackCount) {
        tProblem(code, "Operand stack overflow");
        return false;
    }
    tOperandStack[tStackDepth++] = e;
    return true;
}

// Drops the top entry: add esp, 4 when it was on the machine stack.
void tStackDrop(TCode* code) {
    if (tStackDepth <= tStackBaseX) {
        tProblem(code, "Operand stack underflow");
        return;
    }
    if (tOperandStack[--tStackDepth].kind == entryMachineStack) tEmit3(code, 0x83, 0xC4, 0x04);
}

// Both base-register caches forget what they held, recording why.
void tInvalidateCaches(int16_t why) { tInstCache = tTempBaseCache = why; }

// The operand-stack position of an entry, or -1 when it is not one.
static int32_t positionOf(const TStackEntry* e) {
    if (!tOperandStack || e < tOperandStack || e >= tOperandStack + operandStackCount) return -1;
    return static_cast<int32_t>(e - tOperandStack);
}

// A 32-bit constant operand whose word the map must name when it is a young object.
static void noteYoung(TCode* code, oop value) {
    if (tCodeOk(code) && isNewSpaceObject(value)) tNote(code, mapNewLitByte, tHere(code) - 4);
}

// An untagged register value tagged in place, the entry becoming a tagged register.
static void tagInPlace(TStackEntry* e, TCode* code) {
    TReg r = tEntryRegister(*e);
    if (e->kind == entryUntaggedInt) tEmitTagSmallInteger(code, r);
    else if (e->kind == entryUntaggedChar) tEmitTagCharacter(code, r);
    else return;
    e->kind = entryRegister;
}

// Pushes an entry onto the machine stack; an operand-stack entry becomes machine-stack.
void tStackPush(TStackEntry* e, TCode* code) {
    switch (e->kind) {
    case entryUntaggedInt:
    case entryUntaggedChar:
        tagInPlace(e, code);
        [[fallthrough]];
    case entryRegister:
    case entryRegisterAlt:
    case entryHomeRegister:
        tEmitPushR(code, tEntryRegister(*e));
        break;
    case entryConstant:
        if (isImmediate(e->value) && tFits8(static_cast<int32_t>(e->value))) {
            tEmit2(code, 0x6A, static_cast<uint8_t>(e->value));
        } else {
            tEmitPushImm32(code, e->value);
            noteYoung(code, e->value);
        }
        break;
    case entryMemory:
    case entryArgMemory:
        tEmitPushM(code, tEntryBase(*e), tEntryOffset(*e));
        break;
    case entryLocalAddress:
        tEmitPushImm32(code, e->value);
        if (tCodeOk(code)) tNote(code, mapLocProgByte, tHere(code) - 4);
        break;
    default:
        tProblem(code, "Bad type in tStackPush");
        return;
    }
    int32_t p = positionOf(e);
    if (p >= 0) *e = onMachineStack(static_cast<uint32_t>(p));
}

// Loads a constant: an object through B8+r, a small immediate through xor and mov r8.
static void loadConstant(oop value, TReg r, TCode* code) {
    if (!isImmediate(value)) {
        tEmitMovRI(code, r, value);
        noteYoung(code, value);
        return;
    }
    tEmitLoadImm(code, r, value);
}

// Shared by the loads: answers false for a kind neither handles.
static bool loadCommon(TStackEntry* e, TReg r, TCode* code) {
    switch (e->kind) {
    case entryRegister:
    case entryRegisterAlt:
    case entryHomeRegister:
        tEmitMovRR(code, r, tEntryRegister(*e));
        return true;
    case entryUntaggedInt:
    case entryUntaggedChar: {
        TReg s = tEntryRegister(*e);
        tEmitMovRR(code, r, s);
        if (e->kind == entryUntaggedInt) tEmitTagSmallInteger(code, r);
        else tEmitTagCharacter(code, r);
        if (s == r) e->kind = entryRegister;
        return true;
    }
    case entryConstant:
        loadConstant(e->value, r, code);
        return true;
    case entryMachineStack:
        tEmitPopR(code, r);
        return true;
    case entryMemory:
    case entryArgMemory:
        tEmitMovRM(code, r, tEntryBase(*e), tEntryOffset(*e));
        return true;
    default:
        return false;
    }
}

// Loads an entry into register r.
void tStackLoad(TStackEntry* e, TReg r, TCode* code) {
    if (!loadCommon(e, r, code)) tProblem(code, "Bad type in tStackLoad");
}

// The same for an entry used as a base register; also absolute and local-address entries.
void tStackLoadBase(TStackEntry* e, TReg r, TCode* code) {
    if (e->kind == entryAbsolute) {
        tEmitMovRAbs(code, r, e->value);
        return;
    }
    if (e->kind == entryLocalAddress) {
        tEmitMovRI(code, r, e->value);
        if (tCodeOk(code)) tNote(code, mapLocProgByte, tHere(code) - 4);
        return;
    }
    if (!loadCommon(e, r, code)) tProblem(code, "Bad type in tStackLoadBase");
}

// Answers the register an entry already is, or loads it into r and answers r.
TReg tStackLoadPair(TStackEntry* e, TReg r, TCode* code) {
    if (e->kind == entryRegister || e->kind == entryRegisterAlt || e->kind == entryHomeRegister) return tEntryRegister(*e);
    if (e->kind == entryUntaggedInt || e->kind == entryUntaggedChar) {
        tagInPlace(e, code);
        return tEntryRegister(*e);
    }
    tStackLoad(e, r, code);
    return r;
}

// Stores an entry into [base + offset].
void tStackStore(TStackEntry* e, TReg base, int32_t offset, TCode* code) {
    switch (e->kind) {
    case entryUntaggedInt:
    case entryUntaggedChar:
        tagInPlace(e, code);
        [[fallthrough]];
    case entryRegister:
    case entryRegisterAlt:
    case entryHomeRegister:
        tEmitMovMR(code, base, offset, tEntryRegister(*e));
        return;
    case entryConstant:
        loadConstant(e->value, regEax, code);
        tEmitMovMR(code, base, offset, regEax);
        return;
    case entryMachineStack:
        tEmitPopM(code, base, offset);
        return;
    case entryMemory:
    case entryArgMemory:
    case entryAbsolute:
    case entryLocalAddress:
        tStackLoadBase(e, regEax, code);
        tEmitMovMR(code, base, offset, regEax);
        return;
    default:
        tProblem(code, "Bad type in tStackStore");
    }
}

// cmp r, entry for a register, constant or absolute operand.
void tStackCompareBase(const TStackEntry* e, TReg r, TCode* code) {
    const uint8_t cmp = 0x3B;
    switch (e->kind) {
    case entryRegister:
    case entryRegisterAlt:
    case entryHomeRegister:
        tEmitCmpRR(code, r, tEntryRegister(*e));
        return;
    case entryConstant: {
        uint8_t b[6] = {0x81, static_cast<uint8_t>(0xF8 + r)};
        for (int i = 0; i < 4; i++) b[2 + i] = static_cast<uint8_t>(e->value >> (8 * i));
        tEmitBytes(code, b, 6);
        noteYoung(code, e->value);
        return;
    }
    case entryAbsolute:
        tEmitAbs(code, &cmp, 1, r, e->value);
        return;
    default:
        tProblem(code, "Bad type in tStackCompareBase");
    }
}

// cmp r, entry for any operand.
void tStackCompare(TStackEntry* e, TReg r, TCode* code) {
    const uint8_t cmp = 0x3B;
    switch (e->kind) {
    case entryConstant:
        if (isImmediate(e->value) && tFits8(static_cast<int32_t>(e->value))) {
            tEmit3(code, 0x83, static_cast<uint8_t>(0xF8 + r), static_cast<uint8_t>(e->value));
            return;
        }
        tStackCompareBase(e, r, code);
        return;
    case entryMachineStack:
        tEmitPopR(code, regEax);
        tEmitCmpRR(code, r, regEax);
        return;
    case entryUntaggedInt:
    case entryUntaggedChar:
        tagInPlace(e, code);
        [[fallthrough]];
    case entryRegister:
    case entryRegisterAlt:
    case entryHomeRegister:
        tEmitCmpRR(code, r, tEntryRegister(*e));
        return;
    case entryMemory:
    case entryArgMemory:
        tEmitMem(code, &cmp, 1, r, tEntryBase(*e), tEntryOffset(*e));
        return;
    case entryAbsolute:
        tEmitAbs(code, &cmp, 1, r, e->value);
        return;
    default:
        tProblem(code, "Bad type in tStackCompare");
    }
}

// The lowest entry at or above the base that is not on the machine stack (tStackDepth when none).
static uint32_t lowestUnflushed() {
    uint32_t p = tStackBaseX;
    while (p < tStackDepth && tOperandStack[p].kind == entryMachineStack) p++;
    return p;
}

// Whether a flush of the given mode is needed for the entries first .. x.
static bool flushNeeded(uint32_t first, uint32_t x, uint32_t mode) {
    if (mode == tFlushAll) return true;
    for (uint32_t p = first; p <= x; p++) {
        const TStackEntry& e = tOperandStack[p];
        bool memory = tIsMemoryKind(e.kind);
        if (mode == tFlushRegisters && (e.kind <= entryUntaggedChar || (memory && tEntryBase(e) != regEbp))) return true;
        if (mode == tFlushNonHome && !(e.kind == entryConstant || e.kind == entryMachineStack || (memory && tEntryBase(e) == regEbp)))
            return true;
    }
    return false;
}

// Materialises the entries from the lowest one not on the machine stack up to index x.
void tStackFlush(uint32_t x, uint32_t mode, TCode* code) {
    if (x >= tStackDepth) {
        if (tStackDepth == 0) return;
        x = tStackDepth - 1;
    }
    uint32_t first = lowestUnflushed();
    if (first > x || !flushNeeded(first, x, mode & 3)) return;
    for (uint32_t p = first; p <= x && tCodeOk(code); p++) tStackPush(&tOperandStack[p], code);
}

// Marks the entries from the base up to index x as being on the machine stack.
void tStackSetTop(uint32_t x) {
    for (uint32_t p = tStackBaseX; p <= x && p < tStackDepth; p++) tOperandStack[p] = onMachineStack(p);
}

// One register a send needs loaded, and the value it gets.
struct SendMove {
    TReg dst;
    TStackEntry src;
    int32_t position;     // operand-stack position of a value to pop, else -1
    bool done;
};

// True when loading src reads register r.
static bool reads(const TStackEntry& src, TReg r) {
    if (tIsRegisterKind(src.kind)) return tEntryRegister(src) == r;
    if (tIsMemoryKind(src.kind)) return tEntryBase(src) == r;
    return false;
}

// Loads the send registers in an order that clobbers no value still to be read; pops go top first.
static void shuffleIntoRegisters(SendMove* moves, uint32_t count, TCode* code) {
    for (uint32_t round = 0; round < 3 * count + 3 && tCodeOk(code); round++) {
        int32_t topPop = -1;
        for (uint32_t i = 0; i < count; i++)
            if (!moves[i].done && moves[i].position > topPop) topPop = moves[i].position;
        bool progressed = false, pending = false;
        for (uint32_t i = 0; i < count; i++) {
            SendMove& m = moves[i];
            if (m.done) continue;
            pending = true;
            if (m.position >= 0 && m.position != topPop) continue;
            bool blocked = false;
            for (uint32_t j = 0; j < count; j++)
                if (j != i && !moves[j].done && reads(moves[j].src, m.dst)) blocked = true;
            if (blocked) continue;
            tStackLoad(&m.src, m.dst, code);
            m.done = true;
            progressed = true;
            break;
        }
        if (!pending) return;
        if (progressed) continue;
        // A cycle: park one blocking value in a scratch register no pending move reads.
        TReg scratch = regEax;
        for (TReg s : {regEax, regEcx, regEdx}) {
            bool used = false;
            for (uint32_t j = 0; j < count; j++)
                if (!moves[j].done && reads(moves[j].src, s)) used = true;
            if (!used) {
                scratch = s;
                break;
            }
        }
        for (uint32_t i = 0; i < count; i++) {
            SendMove& m = moves[i];
            if (m.done || m.position >= 0 || tEntryRegister(m.src) == scratch) continue;
            if (!tIsRegisterKind(m.src.kind) && !tIsMemoryKind(m.src.kind)) continue;
            tStackLoad(&m.src, scratch, code);
            m.src = tRegisterEntry(scratch);
            break;
        }
    }
    // Code that ran out of room is translated again into a larger area: nothing is wrong then.
    if (!tCodeOk(code)) return;
    for (uint32_t i = 0; i < count; i++)
        if (!moves[i].done) {
            tProblem(code, "Send registers could not be loaded");
            return;
        }
}

// Puts a send's receiver in ebx and last two arguments in esi, edi; pushes the others for n >= 3.
void prepareSend(uint32_t n, uint32_t topX, TCode* code) {
    if (topX >= tStackDepth || topX < n || topX - n < tStackBaseX) {
        tProblem(code, "Operand stack underflow");
        return;
    }
    uint32_t receiverX = topX - n;
    if (receiverX > tStackBaseX) tStackFlush(receiverX - 1, tFlushAll, code);
    if (n >= 3) tStackFlush(topX - 2, tFlushAll, code);
    SendMove moves[3];
    uint32_t count = 0;
    // Values the callee takes in registers: popped when they were pushed, else loaded.
    auto add = [&](uint32_t x, TReg dst) {
        TStackEntry e = tOperandStack[x];
        int32_t position = -1;
        if (e.kind == entryMachineStack) {
            if (n >= 3 && x == receiverX) e = tHomeDescriptors[x];   // stays stacked for the callee
            else position = static_cast<int32_t>(x);
        }
        moves[count++] = {dst, e, position, false};
    };
    if (n >= 1) add(n == 1 ? topX : topX - 1, regEsi);
    if (n >= 2) add(topX, regEdi);
    add(receiverX, regEbx);
    shuffleIntoRegisters(moves, count, code);
    // Popped values now live in their registers.
    for (uint32_t i = 0; i < count; i++)
        if (moves[i].position >= 0) tOperandStack[moves[i].position] = tRegisterEntry(moves[i].dst);
}

// edx := the receiver's body pointer, unless it already holds it.
void tLoadInst(TCode* code) {
    if (tInstCache == cacheReceiverBody) return;
    if (tSelfEntry.kind == entryRegister && tEntryRegister(tSelfEntry) == regEbx) {
        tEmit2(code, 0x8B, 0x13);               // mov edx, [ebx]
    } else {
        tStackLoad(&tSelfEntry, regEdx, code);
        tEmit2(code, 0x8B, 0x12);               // mov edx, [edx]
    }
    tInstCache = cacheReceiverBody;
}

// Checks the tables and the stack; a text naming the first fault, or 0.
const char* verifyOperandStack() {
    if (!tFrameDescriptors || !tOperandStack || !tHomeDescriptors) return "tables not made";
    for (uint32_t i = 0; i < stackedArgDescriptors; i++) {
        const TStackEntry& e = tFrameDescriptors[i];
        if (e.kind != entryArgMemory || tEntryBase(e) != regEbp || tEntryOffset(e) != static_cast<int32_t>((254 - i) * 4))
            return "a stacked-argument descriptor is wrong";
    }
    for (uint32_t p = 0; p < operandStackCount; p++) {
        const TStackEntry& h = tHomeDescriptors[p];
        if (h.kind != entryArgMemory || tEntryBase(h) != regEbp || tEntryOffset(h) != -16 - 4 * static_cast<int32_t>(p))
            return "a home descriptor is not its frame slot";
    }
    if (tStackDepth < tStackBaseX || tStackDepth > operandStackCount) return "depth outside the stack";
    bool above = false;
    for (uint32_t p = 0; p < tStackDepth; p++) {
        const TStackEntry& e = tOperandStack[p];
        if (e.kind > entryCondition) return "an entry of unknown kind";
        if (e.kind == entryMachineStack) {
            if (above) return "a machine-stack entry above one that is not";
            if (e.value != addressOf(&tHomeDescriptors[p])) return "a machine-stack entry names another home";
        } else {
            if (p < tStackBaseX) return "the fixed part is not on the machine stack";
            above = true;
        }
    }
    return nullptr;
}
