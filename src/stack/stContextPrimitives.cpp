// Context primitives: stack elements, indexed and named slots, sender-chain tests, pc mapping; frames of a method stabilized.
#include "ext/exPrimUtil.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethod.h"
#include "tran/tPrimTable.h"
#include "tran/tTranslate.h"

namespace {

// Failure code k through the primitive protocol.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// The 1-based index of a SmallInteger argument, or 0 when it is not a positive SmallInteger.
uint32_t positiveIndex(oop x) { return isSmallInteger(x) && smallIntegerValue(x) > 0 ? static_cast<uint32_t>(smallIntegerValue(x)) : 0; }
// True for an object whose class is one of the two context classes (hybrid ones included).
bool isContextObject(oop x) {
    if (!isObjectRef(x) || x == 0) return false;
    oop c = classOf(x);
    return c == sysOop(methodContextClassOopX) || c == sysOop(blockContextClassOopX);
}
// A receiver the context primitives may read and write as a context: an object of a context
// class with the six context slots (a hybrid context's tagged class word included).
bool isContextReceiver(oop x) {
    if (!isContextObject(x)) return false;
    const ObjectHeader* h = hdr(x);
    return hasPtrs(h) && h->dataPtr != 0 && objDataSize(h) >= contextBodyBytes;
}
// A receiver whose slots hold oops: the indexed-slot primitives read and write nothing else.
bool isPointerReceiver(oop x) {
    return isObjectRef(x) && x != 0 && hasPtrs(hdr(x)) && (hdr(x)->dataPtr != 0 || objDataSize(hdr(x)) == 0) &&
           !isTaggedClassWord(hdr(x)->cls);
}
// The stack Array of a stable context, or 0 when its slot holds no pointer object.
ObjectHeader* stableStackArray(oop context) {
    oop stack = objBody(hdr(context))[contextStackX];
    if (!isObjectRef(stack) || stack == nilOop() || !hasPtrs(hdr(stack))) return nullptr;
    return hdr(stack);
}
// Steps allowed along a sender chain before it is taken for a loop.
constexpr uint32_t senderChainLimit = 1u << 22;
// The next context of a sender chain (made on demand for live frames), or 0 at its end.
oop senderOf(oop context) {
    oop s = fetchContextInstVar(context, 4 * contextSenderX);
    return isContextReceiver(s) ? s : 0;
}
// A live hybrid context is stabilized for a write, and the running activation is put back after it.
void stabilizeForWrite(oop context) {
    oop writer = 0;
    if (currentStack && *wordAt(currentStack->fp) != 0) {
        makeStackPageCurrent(currentStack);
        writer = currentContext();
    }
    stabilizeThisContext(context, 0);
    if (!writer) return;
    if (isLiveHybridContext(writer)) makeStackPageCurrent(stackContaining(objBody(hdr(writer))[contextSenderX] - 1));
    else activateContext(writer);
}

// An activation whose method is marked for unwinding or for exception handling: the nMethod's
// flags for a live frame, the extended header byte's bits for a stable context.
bool markedForUnwindOrHandler(oop context) {
    if (isLiveHybridContext(context)) {
        uint32_t fp = objBody(hdr(context))[contextSenderX] - 1;
        return (nmAt(frameNMethodAddress(fp))->header & (nmIsUnwindBit | nmIsHandleBit)) != 0;
    }
    oop method = objBody(hdr(context))[contextMethodX];
    if (!isObjectRef(method) || method == 0 || method == nilOop() || objDataSize(hdr(method)) < 4) return false;
    oop header = objBody(hdr(method))[0];
    if (!isObjectRef(header) || header == 0 || hasPtrs(hdr(header)) || objDataSize(hdr(header)) < 1) return false;
    uint8_t h = *reinterpret_cast<const uint8_t*>(objBody(hdr(header)));
    return (h & 0x80) && (h & 0x0C);
}
// True when context lies on the sender chain that starts at from (from included).
bool onSenderChain(oop from, oop context) {
    uint32_t steps = 0;
    for (oop c = from; c && steps < senderChainLimit; c = senderOf(c), steps++)
        if (c == context) return true;
    return false;
}

extern "C" {

// 524: the negative native offset of a bytecode pc in the receiver's nMethod.
uint32_t primContextNativePc(oop receiver, oop pc) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    uint32_t p = positiveIndex(pc);
    if (!p) return fail(3, 1);
    int32_t offset = bytecodePCToNativeOffset(receiver, static_cast<int32_t>(p), 0);
    if (offset <= 0) return fail(0, 1);
    return makeSmallInteger(-offset);
}

// 525: the bytecode pc of a negative native offset in the receiver's nMethod.
uint32_t primContextBytecodePc(oop receiver, oop offset) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    if (!isSmallInteger(offset) || smallIntegerValue(offset) >= 0) return fail(3, 1);
    oop method = fetchContextInstVar(receiver, 4 * contextMethodX);
    if (!isObjectRef(method) || method == 0 || method == nilOop()) return fail(3, 1);
    int32_t pc = nativeToBytecodePC(method, static_cast<uint32_t>(-smallIntegerValue(offset)));
    if (pc <= 0) return fail(0, 1);
    return makeSmallInteger(pc);
}

// 527: element index of the context's stack, read from the frame for a live one.
uint32_t primContextStackAt(oop receiver, oop index) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    uint32_t i = positiveIndex(index);
    if (isLiveHybridContext(receiver)) {
        if (!i) return fail(6, 1);
        uint32_t fp = objBody(hdr(receiver))[contextSenderX] - 1;
        uint32_t returnSlot = 0, top = frameTopOf(stackContaining(fp), fp, &returnSlot);
        const NMethod* nm = nmAt(frameNMethodAddress(fp));
        uint32_t n = nmNumArgs(nm), stacked = n >= 3 ? n - 2 : 0;
        if (i <= stacked) return *frameSlot(fp, static_cast<int32_t>(n - i));
        uint32_t j = i - stacked;
        uint32_t slot = fp - 12 - 4 * j;
        if (slot >= top && slot < fp) return *wordAt(slot);
        return j <= nmFrameSize(nm) ? nilOop() : fail(6, 1);
    }
    if (isTaggedClassWord(hdr(receiver)->cls)) return nilOop();
    ObjectHeader* a = stableStackArray(receiver);
    if (!a) return fail(4, 1);
    if (!i || i > objDataSize(a) / 4) return fail(6, 1);
    return objBody(a)[i - 1];
}

// 528: stores into element index of the context's stack; a live context is stabilized first.
uint32_t primContextStackAtPut(oop receiver, oop index, oop value) {
    if (!isContextReceiver(receiver)) return fail(0, 2);
    uint32_t i = positiveIndex(index);
    if (isLiveHybridContext(receiver)) {
        primReturnValue(value);
        stabilizeForWrite(receiver);
    }
    ObjectHeader* a = stableStackArray(receiver);
    if (!a) return fail(4, 2);
    if (!i || i > objDataSize(a) / 4) return fail(6, 2);
    storeOop(a, i - 1, value);
    return value;
}

// 800: the indexed slot index after the named fields.
uint32_t primContextIndexedAt(oop receiver, oop index) {
    if (!isPointerReceiver(receiver)) return fail(0, 1);
    if (!isSmallInteger(index)) return fail(3, 1);
    uint32_t named = classNamedCount(classOf(receiver)), size = objDataSize(hdr(receiver)) / 4;
    uint32_t i = positiveIndex(index);
    if (!i || named + i > size) return fail(6, 1);
    return objBody(hdr(receiver))[named + i - 1];
}

// 801: stores into the indexed slot index with the store check.
uint32_t primContextIndexedAtPut(oop receiver, oop index, oop value) {
    if (!isPointerReceiver(receiver)) return fail(0, 2);
    if (!isSmallInteger(index)) return fail(3, 2);
    uint32_t named = classNamedCount(classOf(receiver)), size = objDataSize(hdr(receiver)) / 4;
    uint32_t i = positiveIndex(index);
    if (!i || named + i > size) return fail(6, 2);
    storeOop(hdr(receiver), named + i - 1, value);
    return value;
}

// 802: the number of indexed slots of an indexable class's instance.
uint32_t primContextIndexedSize(oop receiver) {
    if (!isPointerReceiver(receiver)) return fail(0, 0);
    oop cls = classOf(receiver);
    if (!(classFormat(cls) & formatIndexable)) return fail(5, 0);
    uint32_t named = classNamedCount(cls), size = objDataSize(hdr(receiver)) / 4;
    return makeSmallInteger(static_cast<int32_t>(size > named ? size - named : 0));
}

// 803: named field index, computed from the frame for a live hybrid context.
uint32_t primContextInstVarAt(oop receiver, oop index) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    uint32_t i = positiveIndex(index);
    if (!i || i > contextSlotCount || i > objDataSize(hdr(receiver)) / 4) return fail(6, 1);
    return fetchContextInstVar(receiver, 4 * (i - 1));
}

// 804: stores a named field through the context routines.
uint32_t primContextInstVarAtPut(oop receiver, oop index, oop value) {
    if (!isContextReceiver(receiver)) return fail(0, 2);
    if (hdr(receiver)->flags & isImmutableBit) return fail(23, 2);
    uint32_t i = positiveIndex(index);
    if (!i || i > contextSlotCount || i > objDataSize(hdr(receiver)) / 4) return fail(6, 2);
    if (isLiveHybridContext(receiver)) primReturnValue(value);
    storeContextInstVar(receiver, value, i - 1);
    return value;
}

// 806: the first of a or b met along the receiver's sender chain, the receiver included.
uint32_t primContextFindEither(oop receiver, oop a, oop b) {
    if (!isContextReceiver(receiver)) return fail(0, 2);
    uint32_t steps = 0;
    for (oop c = receiver; c && steps < senderChainLimit; c = senderOf(c), steps++)
        if (c == a || c == b) return c;
    return fail(10, 2);
}

// 807: true when the argument lies on the receiver's sender chain.
uint32_t primContextHasSender(oop receiver, oop context) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    return onSenderChain(receiver, context) ? trueOop() : falseOop();
}

// 808: the first context below the receiver, before the argument, whose method unwinds or
// handles exceptions; nil when there is none.
uint32_t primContextNextUnwind(oop receiver, oop limit) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    if (limit != nilOop() && !isContextReceiver(limit)) return fail(3, 1);
    uint32_t steps = 0;
    for (oop c = senderOf(receiver); c && c != limit && steps < senderChainLimit; c = senderOf(c), steps++)
        if (markedForUnwindOrHandler(c)) return c;
    return nilOop();
}

// 809: the argument becomes the receiver's sender; when it is on the receiver's sender chain the
// contexts between them are discarded. A live receiver is first moved to the bottom of a Stack
// of its own, so that its frame returns straight into the argument.
uint32_t primContextTerminateTo(oop receiver, oop previous) {
    if (!isContextReceiver(receiver)) return fail(0, 1);
    if (previous != nilOop() && !isContextReceiver(previous)) return fail(3, 1);
    if (hdr(receiver)->flags & isImmutableBit) return fail(23, 1);
    bool discard = previous != nilOop() && onSenderChain(senderOf(receiver), previous);
    if (isLiveHybridContext(receiver)) {
        uint32_t fp = objBody(hdr(receiver))[contextSenderX] - 1;
        if (*wordAt(*wordAt(fp)) != 0 && !relocateFrames(fp, 1, 0)) return fail(0, 1);
        fp = objBody(hdr(receiver))[contextSenderX] - 1;
        uint32_t* rootSender = stackWord(stackContaining(fp), rootSenderWordX);
        if (discard) unwindContextsTo(*rootSender, previous);
        *rootSender = previous;
        return receiver;
    }
    oop from = objBody(hdr(receiver))[contextSenderX];
    if (discard) unwindContextsTo(from, previous);
    storeOop(hdr(receiver), contextSenderX, previous);
    return receiver;
}

}  // extern "C"

}  // namespace

// Primitives 524, 525, 527, 528 and 800-809 (but 805), each with its argument count.
void registerContextPrimitives() {
    registerPrimitive(524, reinterpret_cast<const void*>(primContextNativePc), 1);
    registerPrimitive(525, reinterpret_cast<const void*>(primContextBytecodePc), 1);
    registerPrimitive(527, reinterpret_cast<const void*>(primContextStackAt), 1);
    registerPrimitive(528, reinterpret_cast<const void*>(primContextStackAtPut), 2);
    registerPrimitive(800, reinterpret_cast<const void*>(primContextIndexedAt), 1);
    registerPrimitive(801, reinterpret_cast<const void*>(primContextIndexedAtPut), 2);
    registerPrimitive(802, reinterpret_cast<const void*>(primContextIndexedSize), 0);
    registerPrimitive(803, reinterpret_cast<const void*>(primContextInstVarAt), 1);
    registerPrimitive(804, reinterpret_cast<const void*>(primContextInstVarAtPut), 2);
    registerPrimitive(806, reinterpret_cast<const void*>(primContextFindEither), 2);
    registerPrimitive(807, reinterpret_cast<const void*>(primContextHasSender), 1);
    registerPrimitive(808, reinterpret_cast<const void*>(primContextNextUnwind), 1);
    registerPrimitive(809, reinterpret_cast<const void*>(primContextTerminateTo), 1);
}

// Repeatedly finds a frame running the method and stabilizes it; 1 when none is left, 0 on a failure.
int stabilizeFramesOfMethod(oop method) {
    for (;;) {
        uint32_t found = 0;
        for (uint32_t a = inUseStacks.next; a != inUseSentinel() && !found; a = stackAt(a)->next)
            for (uint32_t fp = stackAt(a)->fp; *wordAt(fp) != 0 && !found; fp = *wordAt(fp))
                if (nmAt(frameNMethodAddress(fp))->vmethod == method) found = fp;
        if (!found) return 1;
        oop context = frameIsHybrid(found) ? *frameSlot(found, frameContextX) : makeHybridContext(found, 1);
        if (!context) return 0;
        uint32_t returnSlot = 0, top = frameTopOf(stackContaining(found), found, &returnSlot);
        if (!fetchHybridStack(found, top) || !stabilizeThisContext(context, 1)) return 0;
    }
}

// Every slot of the context that reads as from is written with to, through the context routines;
// the slots are read without allocating, since a sender or stack not made yet cannot be from.
void replaceInContext(oop context, oop from, oop to) {
    for (uint32_t i = 0; i < contextSlotCount; i++)
        if (contextInstVarAt(context, i) == from) storeContextInstVar(context, to, i);
}

// The same for the frame's context, when it has one.
void replaceInFrameContext(uint32_t fp, oop from, oop to) {
    if (frameIsHybrid(fp)) replaceInContext(*frameSlot(fp, frameContextX), from, to);
}
