// The translation-time check of a method's bytecodes and header, and the stand-in for a method that fails it.
#include "tran/tVerify.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "tran/tBytecodes.h"
#include "tran/tPrimTable.h"

namespace {

constexpr int32_t noDepth = -1;
constexpr uint8_t startFlag = 1, loopHeadFlag = 2;
constexpr uint8_t bcNoOp = 64, bcInvalidOp = 97, bcReturnSelfOp = 96;

// Per bytecode offset: instruction starts and loop heads, the depth of jumps arriving there,
// loop-head depths (grown with the longest method).
std::vector<uint8_t> offsetFlags;
std::vector<int32_t> joinDepth, loopDepth;
// The stand-in's bytecodes: a primitive declaration, no-ops, one invalid bytecode and ^self.
std::vector<uint8_t> standIn;

// What the check knows of a stack slot's value: nothing, a new object (a closure or an Array) or
// a constant (a literal or a pushed constant, the same object every time).
enum VOrigin : uint8_t { originUnknown, originFresh, originConstant };
struct VSlot {
    VOrigin origin;
    oop value;
};
constexpr uint32_t slotLimit = tVerifyMaxFrameWords + 1;
// Superclass links followed from a class of immediates before the chain counts as endless.
constexpr uint32_t maxImmediateChain = 1000;
// The slots below the depth a forward jump or a loop head carries to its target.
struct VJoin {
    uint32_t target;
    int32_t depth;
    VSlot slots[slotLimit];
};

// The state of one check.
struct VCheck {
    const MethodInfo* info;
    uint32_t n;                 // bytecodes
    uint32_t first;             // offset of the first bytecode after the primitive declaration
    uint32_t temps;             // arguments and temporaries
    int32_t depth;
    int32_t maxDepth;
    bool dead;
    oop receiverClass;          // 0 when unknown: fields are then not checked
    bool immediatesInherit;     // SmallInteger or Character inherits from receiverClass
    oop specialSelectors;       // 0 when the registry has none
    std::vector<uint32_t>* receiverTests;   // the checked method's sends that test their receiver
    VSlot slots[slotLimit];     // what is known of each value on the stack
};
VCheck v;
std::vector<VJoin> forwardJoins;

// The record of target in joins, or nullptr.
VJoin* joinAt(std::vector<VJoin>& joins, uint32_t target) {
    for (VJoin& j : joins)
        if (j.target == target) return &j;
    return nullptr;
}

// What two paths agree on: a constant both push, or a new object on both.
VSlot meet(VSlot a, VSlot b) {
    if (a.origin == b.origin && (a.origin != originConstant || a.value == b.value)) return a;
    bool objectA = a.origin == originFresh || (a.origin == originConstant && !isImmediate(a.value));
    bool objectB = b.origin == originFresh || (b.origin == originConstant && !isImmediate(b.value));
    return objectA && objectB ? VSlot{originFresh, 0} : VSlot{originUnknown, 0};
}

// Keeps the current slots for a forward jump's target (replacing those kept when this path
// decides the target's depth), or merges them with those kept.
void keepForJoin(uint32_t target, bool decides) {
    VJoin* j = joinAt(forwardJoins, target);
    if (!j) {
        forwardJoins.push_back(VJoin{target, v.depth, {}});
        j = &forwardJoins.back();
        decides = true;
    }
    if (decides) {
        j->depth = v.depth;
        memcpy(j->slots, v.slots, sizeof v.slots);
        return;
    }
    for (int32_t i = 0; i < v.depth; i++) j->slots[i] = meet(j->slots[i], v.slots[i]);
}

// The slots at a join: the kept ones when the walk arrives dead or at another depth, else both merged.
void takeJoin(uint32_t o, bool replaced) {
    VJoin* j = joinAt(forwardJoins, o);
    if (!j) return;
    if (replaced) {
        memcpy(v.slots, j->slots, sizeof v.slots);
        return;
    }
    for (int32_t i = 0; i < v.depth; i++) v.slots[i] = meet(v.slots[i], j->slots[i]);
}

// The top slot after a push whose value the check knows.
void setTop(VOrigin origin, oop value) {
    if (v.depth > 0) v.slots[v.depth - 1] = {origin, value};
}

// A heap reference that names a header in use of new space, PermSpace or an OldSpace segment.
bool isObjectInUse(oop x) {
    if (x == 0 || !isObjectRef(x)) return false;
    if (x >= newSpaceStart && x < newSpaceLimit) return hdr(x)->cls != 0;
    SpaceRecord* r = spaceRecordOfHeader(x);
    if (!r && permSpace.otLow < x && x <= permSpace.otEnd) r = &permSpace;
    return r && (r->otEnd - x) % headerBytes == 0 && hdr(x)->cls != 0;
}

// Every literal is an immediate or an object in use.
bool literalsAreOops(const MethodInfo& info) {
    for (uint32_t i = 0; i < info.literalCount; i++)
        if (!isImmediate(info.literals[i]) && !isObjectInUse(info.literals[i])) return false;
    return true;
}

// Marks the send at offset o with n arguments to test its receiver in full at the entry, as a
// kind-0 send, unless the receiver is proved of its kind: kind 1 (no class test) a constant,
// kind 2 (no tag test) an object. The kind only says which tests may be left out.
void noteReceiverTest(uint32_t o, uint32_t n, uint32_t kind) {
    if (kind == 0 || v.depth < static_cast<int32_t>(n) + 1) return;
    VSlot r = v.slots[v.depth - 1 - n];
    bool proved = kind == 1 ? r.origin == originConstant
                            : r.origin == originFresh || (r.origin == originConstant && !isImmediate(r.value));
    if (!proved) v.receiverTests->push_back(o);
}

// A non-zero object reference.
bool isHeap(oop x) { return x != 0 && isObjectRef(x); }

// True for a Symbol of either width, when the registry names the Symbol classes.
bool isSymbol(oop x) {
    if (!sysOopBody) return true;
    oop one = sysOop(symbolClassOopX), two = sysOop(twoByteSymbolClassOopX);
    if (!isHeap(one) && !isHeap(two)) return true;
    return isHeap(x) && !hasPtrs(hdr(x)) && (hdr(x)->cls == one || hdr(x)->cls == two);
}

// Literal i into *out; false when the method has no such literal.
bool literalAt(uint32_t i, oop* out) {
    if (i >= v.info->literalCount) return false;
    *out = v.info->literals[i];
    return true;
}

// A send of literal l with n arguments: the selector is a Symbol taking n arguments.
bool selectorOk(uint32_t l, uint32_t n) {
    oop s;
    if (!literalAt(l, &s) || !isSymbol(s)) return false;
    int32_t a = tSelectorArity(s);
    return a < 0 || static_cast<uint32_t>(a) == n;
}

// The argument count of special selector s; -1 when the table has no such pair.
int32_t specialArgs(uint32_t s) {
    if (!v.specialSelectors) return -1;
    const ObjectHeader* h = hdr(v.specialSelectors);
    if (!hasPtrs(h) || objDataSize(h) < 8 * (s + 1)) return -1;
    oop count = objBody(h)[2 * s + 1];
    if (!isSmallInteger(count) || smallIntegerValue(count) < 0 || smallIntegerValue(count) > 255) return -1;
    return smallIntegerValue(count);
}

// Field i of the receiver exists in every instance of the method's class (a context-receiver
// method's too: the glue reads a context's fields by index, any other object's from its body).
// Never in a class of immediates or one it inherits from: an immediate receiver has no body.
bool fieldOk(uint32_t i) {
    if (!v.receiverClass) return true;
    uint32_t format = classFormat(v.receiverClass);
    return (format & formatPointers) && i < (format & formatNamedMask) && !v.immediatesInherit;
}

// True when the class in registry slot x or one of its superclasses is cls.
bool inheritsFromImmediateClass(oop cls, uint32_t x) {
    oop nil = nilOop();
    oop c = sysOop(x);
    for (uint32_t steps = 0; steps < maxImmediateChain && tLooksLikeClass(c) && c != nil; steps++) {
        if (c == cls) return true;
        c = objBody(hdr(c))[classSuperclassSlot];
    }
    return false;
}

// The literal of a closure is a block method whose copied-value reads fit the copies made.
bool blockLiteralOk(uint32_t l, uint32_t copies) {
    oop m;
    if (!literalAt(l, &m)) return false;
    MethodInfo b{};
    if (!decodeMethodHeader(m, &b) || !b.block) return false;
    for (const uint8_t* p = b.bytecodeStart; p < b.bytecodeEnd; p += tBytecodeLength(*p)) {
        if (*p != 203) continue;
        if (p + 1 >= b.bytecodeEnd) return false;
        uint32_t k = p[1];
        if (k > 1 && (copies < 2 || k > copies)) return false;
    }
    return true;
}

// Pops need values and pushes made ones; false on underflow or a frame grown too large.
bool effect(uint32_t need, uint32_t made) {
    if (v.depth < static_cast<int32_t>(need)) return false;
    v.depth += static_cast<int32_t>(made) - static_cast<int32_t>(need);
    if (v.depth > v.maxDepth) v.maxDepth = v.depth;
    if (v.info->numArgs + v.info->numTemps + static_cast<uint32_t>(v.maxDepth) + 1 > tVerifyMaxFrameWords) return false;
    for (int32_t i = v.depth - static_cast<int32_t>(made); i < v.depth; i++) v.slots[i] = {originUnknown, 0};
    return true;
}
// A push of a value the check knows.
bool pushKnown(VOrigin origin, oop value) {
    if (!effect(0, 1)) return false;
    setTop(origin, value);
    return true;
}

// A forward jump from the bytecode at offset to target carries the current depth there.
bool jumpOk(uint32_t target) {
    if (target >= v.n || !(offsetFlags[target] & startFlag)) return false;
    if (joinDepth[target] == noDepth) {
        joinDepth[target] = v.depth;
        keepForJoin(target, true);
    } else if (joinDepth[target] == v.depth) {
        keepForJoin(target, false);
    }
    return joinDepth[target] == v.depth;
}

// The one bytecode at offset o (length len): its checks and its effect on the stack depth.
bool checkOne(uint32_t o, uint32_t len) {
    const uint8_t* p = v.info->bytecodeStart + o;
    uint8_t op = p[0];
    uint32_t a = len > 1 ? p[1] : 0, b = len > 2 ? p[2] : 0;
    uint32_t next = o + len;
    oop l;
    if (op <= 15 || op == 208) return fieldOk(op == 208 ? a : op) && effect(0, 1);
    if (op <= 27) return op - 16u < v.temps && effect(0, 1);
    if (op <= 43) return literalAt(op - 28u, &l) && pushKnown(originConstant, l);
    if (op >= 52 && op <= 63) op = 211, a = p[0] - 52u;
    switch (op) {
    case 209: return a < v.temps && effect(0, 1);
    case 210: return literalAt(a, &l) && pushKnown(originConstant, l);
    case 211: {
        // The association is sent to as a kind-2 send: a literal that is no object is tested.
        int32_t n = specialArgs(25);
        if (!literalAt(a, &l) || n < 0 || !pushKnown(originConstant, l)) return false;
        noteReceiverTest(o, static_cast<uint32_t>(n), 2);
        return effect(static_cast<uint32_t>(n) + 1, 1);
    }
    case 64: return true;
    case 103:
        // What the stack holds at a loop head is not known: a later pass round the loop may
        // bring other values.
        for (int32_t i = 0; i < v.depth; i++) v.slots[i] = {originUnknown, 0};
        return true;
    case 70: return sysOopBody ? pushKnown(originConstant, nilOop()) : effect(0, 1);
    case 71: return sysOopBody ? pushKnown(originConstant, trueOop()) : effect(0, 1);
    case 72: return sysOopBody ? pushKnown(originConstant, falseOop()) : effect(0, 1);
    case 73: case 74: case 75: return pushKnown(originConstant, makeSmallInteger(static_cast<int32_t>(op - 73u)));
    case 215: return pushKnown(originConstant, (a << 2) | 1u);
    case 216: return pushKnown(originConstant, (a << 2) | 3u);
    case 212: return pushKnown(originFresh, 0);
    case 68: case 84: case 249:
        return effect(0, 1);
    case 69: return effect(1, 1);
    case 86: case 87: return op - 86u < v.temps && effect(1, 1);
    case 96: case 98: case 99: case 100: v.dead = true; return true;
    case 101: v.dead = true; return effect(1, 0);
    case 102: case 106: return effect(1, 0);
    case 104: {
        VSlot top = v.depth > 0 ? v.slots[v.depth - 1] : VSlot{originUnknown, 0};
        if (!effect(1, 2)) return false;
        v.slots[v.depth - 1] = v.slots[v.depth - 2] = top;
        return true;
    }
    case 105: {
        VSlot under = v.depth > 1 ? v.slots[v.depth - 2] : VSlot{originUnknown, 0};
        if (!effect(2, 2)) return false;
        v.slots[v.depth - 1] = v.slots[v.depth - 2] = under;
        return true;
    }
    case 107: case 108: case 109: case 110: case 111: v.dead = true; return jumpOk(next + (op - 106u));
    case 200: return effect(1, 1);
    case 203: return v.info->block && effect(0, a);
    case 204: case 205: case 241:
        if (!selectorOk(a & 31, a >> 5)) return false;
        noteReceiverTest(o, a >> 5, op == 204 ? 1 : op == 205 ? 2 : 0);
        return effect((a >> 5) + 1, 1);
    case 243: case 244: case 252:
        if (!selectorOk(b, a)) return false;
        noteReceiverTest(o, a, op == 244 ? 1 : op == 243 ? 2 : 0);
        return effect(a + 1, 1);
    case 242: case 253: {
        uint32_t n = op == 242 ? a >> 5 : a;
        // The class operand is a class literal pushed just before, on the same path.
        const uint8_t* q = v.info->bytecodeStart + o;
        uint32_t cl;
        if (o >= v.first + 2 && q[-2] == 210 && (offsetFlags[o - 2] & startFlag) && joinDepth[o] == noDepth) cl = q[-1];
        else if (o >= v.first + 1 && q[-1] >= 28 && q[-1] <= 43 && (offsetFlags[o - 1] & startFlag) && joinDepth[o] == noDepth) cl = q[-1] - 28u;
        else return false;
        return literalAt(cl, &l) && tLooksLikeClass(l) && selectorOk(op == 242 ? a & 31 : b, n) && effect(n + 2, 1);
    }
    case 206: case 223: case 240: {
        int32_t n = specialArgs(a);
        if (n < 0) return false;
        noteReceiverTest(o, static_cast<uint32_t>(n), op == 223 ? 1 : op == 206 ? 2 : 0);
        return effect(static_cast<uint32_t>(n) + 1, 1);
    }
    case 207: return blockLiteralOk(a, 0) && pushKnown(originFresh, 0);
    case 247: case 250: return blockLiteralOk(a, b) && effect(b, 1) && (setTop(originFresh, 0), true);
    case 213: return effect(a + 1, 1) && (setTop(originFresh, 0), true);
    case 217: return (a >> 4) < v.temps && effect(0, 1);
    case 245: return a < v.temps && effect(0, 1);
    case 218: return fieldOk(a) && effect(1, 0);
    case 219: return a < v.temps && effect(1, 0);
    case 220: return (a >> 4) < v.temps && effect(1, 0);
    case 246: return a < v.temps && effect(1, 0);
    case 222:
        // A non-local return ends its path; the translator settles where the path goes on when
        // cannotReturn: answers, whatever the depth of the code it meets.
        v.dead = true;
        return effect(1, 0);
    default: break;
    }
    if (op >= 76 && op <= 83) return op - 76u < v.temps && effect(1, 0);
    if (op >= 88 && op <= 95) return fieldOk(op - 88u) && effect(1, 0);
    if (op >= 112 && op <= 151) {
        uint32_t n = op < 128 ? 0 : op < 144 ? 1 : 2;
        uint32_t base = n == 0 ? 112 : n == 1 ? 128 : 144;
        return selectorOk(op - base, n) && effect(n + 1, 1);
    }
    if (op >= 152 && op <= 159) return selectorOk(op - 152u, 0) && effect(0, 1);
    if (op >= 160 && op <= 191) {
        int32_t n = specialArgs(op - 160u);
        return n >= 0 && effect(static_cast<uint32_t>(n) + 1, 1);
    }
    if (op >= 192 && op <= 199) return effect(1, 0) && jumpOk(next + (op - 191u));
    if (op >= 224 && op <= 227) {
        int32_t target = static_cast<int32_t>(next) + (op - 228) * 256 + static_cast<int32_t>(a);
        v.dead = true;
        return target >= static_cast<int32_t>(v.first) && (offsetFlags[target] & loopHeadFlag) &&
               loopDepth[target] == v.depth;
    }
    if (op >= 228 && op <= 231) {
        v.dead = true;
        return jumpOk(next + ((op - 228u) << 8) + a);
    }
    if (op >= 232 && op <= 239) {
        uint32_t base = op >= 236 ? 236 : 232;
        return effect(1, 0) && jumpOk(next + ((op - base) << 8) + a);
    }
    // Invalid bytecodes send badBytecodeAt: themselves when they run.
    return true;
}

// Offset of the first bytecode after the primitive declaration (and its 'C' marker).
uint32_t firstBodyOffset(const MethodInfo& info, uint32_t n) {
    const uint8_t* p = info.bytecodeStart;
    if (info.primitive < 0 || n < 3 || p[0] != bcPrimitiveMark) return 0;
    return n > 3 && p[3] == bcCMarker ? 4 : 3;
}

}  // namespace

int32_t tSelectorArity(oop selector) {
    if (!isHeap(selector) || hasPtrs(hdr(selector)) || !isSymbol(selector)) return -1;
    if (sysOopBody && hdr(selector)->cls != sysOop(symbolClassOopX)) return -1;
    uint32_t size = objDataSize(hdr(selector));
    const uint8_t* c = reinterpret_cast<const uint8_t*>(objBody(hdr(selector)));
    if (size == 0) return -1;
    bool keyword = (c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z') || c[0] == '_';
    if (!keyword) return 1;
    int32_t colons = 0;
    for (uint32_t i = 0; i < size; i++) colons += c[i] == ':';
    return colons;
}

bool tLooksLikeClass(oop x) {
    if (!isHeap(x) || !hasPtrs(hdr(x)) || objDataSize(hdr(x)) < 12) return false;
    const oop* body = objBody(hdr(x));
    return isSmallInteger(body[classFormatSlot]) && (isHeap(body[classSuperclassSlot]) || body[classSuperclassSlot] == 0);
}

namespace {
// The walk over a method's bytecodes for tCheckBytecodes, noting unproved receivers in it.
uint32_t checkWalk(MethodInfo* method) {
    const MethodInfo& info = *method;
    uint32_t n = static_cast<uint32_t>(info.bytecodeEnd - info.bytecodeStart);
    v = VCheck{};
    forwardJoins.clear();
    if (offsetFlags.size() < n + 1) {
        offsetFlags.resize(n + 1);
        joinDepth.resize(n + 1);
        loopDepth.resize(n + 1);
    }
    v.info = &info;
    v.receiverTests = &method->receiverTests;
    v.n = n;
    v.first = firstBodyOffset(info, n);
    v.temps = static_cast<uint32_t>(info.numArgs) + info.numTemps;
    v.depth = info.primitive >= 0 ? 1 : 0;
    v.maxDepth = v.depth;
    if (sysOopBody) {
        oop table = sysOop(specialSelectorsOopX);
        v.specialSelectors = isHeap(table) ? table : 0;
    }
    if (info.block) {
        oop closure = sysOopBody ? sysOop(blockClosureClassOopX) : 0;
        v.receiverClass = tLooksLikeClass(closure) ? closure : 0;
    } else if (isHeap(info.method) && objDataSize(hdr(info.method)) >= 8) {
        oop cls = objBody(hdr(info.method))[1];
        v.receiverClass = tLooksLikeClass(cls) ? cls : 0;
    }
    v.immediatesInherit = v.receiverClass && sysOopBody &&
                          (inheritsFromImmediateClass(v.receiverClass, smallIntegerClassOopX) ||
                           inheritsFromImmediateClass(v.receiverClass, characterClassOopX));
    if (v.temps + 1 + static_cast<uint32_t>(v.depth) > tVerifyMaxFrameWords) return v.first + 1;
    // A literal that is no oop would be read as one by the code that pushes or sends it.
    if (!literalsAreOops(info)) return v.first + 1;
    memset(offsetFlags.data(), 0, n + 1);
    for (uint32_t o = 0; o <= n; o++) joinDepth[o] = loopDepth[o] = noDepth;
    for (uint32_t o = v.first; o < n; o += tBytecodeLength(info.bytecodeStart[o])) {
        if (o + tBytecodeLength(info.bytecodeStart[o]) > n) return o + 1;
        offsetFlags[o] = startFlag;
    }
    // One walk front to back, as the translator's: dead code is passed over until a jump lands.
    for (uint32_t o = v.first; o < n; o += tBytecodeLength(info.bytecodeStart[o])) {
        if (joinDepth[o] != noDepth) {
            if (v.dead) {
                v.depth = joinDepth[o];
                takeJoin(o, true);
            } else if (joinDepth[o] != v.depth) {
                return o + 1;
            } else {
                takeJoin(o, false);
            }
            v.dead = false;
        }
        if (v.dead) continue;
        if (info.bytecodeStart[o] == 103) {
            offsetFlags[o] |= loopHeadFlag;
            loopDepth[o] = v.depth;
        }
        if (!checkOne(o, tBytecodeLength(info.bytecodeStart[o]))) return o + 1;
    }
    // A method that can run off its last bytecode is refused there.
    return v.dead ? 0 : n + 1;
}

}  // namespace

uint32_t tCheckBytecodes(MethodInfo* info) {
    info->checked = 0;
    info->receiverTests.clear();
    uint32_t bad = checkWalk(info);
    v.info = nullptr;
    v.receiverTests = nullptr;
    if (bad) info->receiverTests.clear();
    else info->checked = 1;
    return bad;
}

int tVerifyMethod(MethodInfo* info, oop selector) {
    // A block method has no entry for sends: one found by a lookup is refused.
    if (info->block && isHeap(selector)) return 0;
    int32_t arity = info->block ? -1 : tSelectorArity(selector);
    if (arity >= 0 && arity != info->numArgs) return 0;
    uint32_t bad = tCheckBytecodes(info);
    if (!bad) return 1;
    // The stand-in keeps the primitive (its failure code is then what reaches the bad bytecode).
    uint32_t first = firstBodyOffset(*info, static_cast<uint32_t>(info->bytecodeEnd - info->bytecodeStart));
    if (bad <= first) first = 0;
    if (standIn.size() < bad + 1) standIn.resize(bad + 1);
    if (first) memcpy(standIn.data(), info->bytecodeStart, first);
    else info->primitive = -1;
    memset(standIn.data() + first, bcNoOp, bad - 1 - first);
    standIn[bad - 1] = bcInvalidOp;
    standIn[bad] = bcReturnSelfOp;
    info->bytecodeStart = standIn.data();
    info->bytecodeEnd = standIn.data() + bad + 1;
    info->failureTemp = noFailureTemp;
    info->frameSize = 0;
    info->contextReceiver = info->unwind = info->handle = 0;
    if (static_cast<uint32_t>(info->numArgs) + info->numTemps + 3 > tVerifyMaxFrameWords) info->numTemps = 0;
    // The stand-in sends nothing: no receiver is left unproved.
    info->checked = 1;
    return 1;
}

bool tSendTestsReceiver(const MethodInfo& info, uint32_t offset) {
    return !info.checked || std::binary_search(info.receiverTests.begin(), info.receiverTests.end(), offset);
}

const char* verifyMethodChecker() {
    static const uint8_t none = 0;
    MethodInfo probe{};
    probe.bytecodeStart = &none;
    probe.bytecodeEnd = &none;
    if (tCheckBytecodes(&probe) != 1) return "an empty method is not refused at its end";
    if (probe.checked) return "a refused method is marked checked";
    return nullptr;
}
