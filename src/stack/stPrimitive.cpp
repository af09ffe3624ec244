// The primitive protocol: failure, result delivery, primitive frames, primitives run in frames, contexts.
#include "stack/stPrimitive.h"
#include "ext/exError.h"
#include "glue/glue.h"
#include "mman/mmStoreCheck.h"

PrimitiveLinks primitiveLinks = {};

// Ends the engine naming a service the protocol needs before anyone supplied it.
[[noreturn]] static void linkMissing(const char* name) {
    char text[120];
    formatBounded(text, sizeof text, "Primitive protocol service not supplied: %s", name);
    reportError(text, severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// The nMethod a frame runs (the method word without its context bit).
static const NMethod* frameNMethod(uint32_t fp) { return nmAt(*wordAt(fp - 8) & ~1u); }

// min(n, 2): the register arguments a frame keeps below its receiver.
static uint32_t registerArgs(uint32_t n) { return n < 2 ? n : 2; }

extern "C" {

// Inside a built frame the failure goes to the method's failure code at once; otherwise the code
// is recorded and the glue's failure path is chosen by the argument count.
uint32_t primitiveFailed(oop code, uint32_t argCount) {
    Stack* s = currentStack;
    if (s->receiver == 0) {
        if (!primitiveLinks.currentContext) linkMissing("currentContext");
        primitiveFailedInFrame(primitiveLinks.currentContext(), code);
    }
    s->numArgs = argCount;
    s->primErr = code;
    if (argCount > 2) return 0;
    s->sp -= 4;
    *wordAt(s->sp) = glueAddress(&primFailResume);
    return s->receiver;
}

// The context's frame is made the top of the current Stack, cut to just below its temporaries,
// and resumed at the body start with the code on top of its stack.
void primitiveFailedInFrame(oop context, oop code) {
    if (isHybridContextOop(context)) {
        uint32_t fp = objBody(hdr(context))[contextSenderX] - 1;
        Stack* s = stackContaining(fp);
        if (s && (s != currentStack || inUseStacks.next != stackAddress(s))) makeStackPageCurrent(s);
    } else {
        if (!primitiveLinks.activateContext) linkMissing("activateContext");
        primitiveLinks.activateContext(context);
    }
    Stack* s = currentStack;
    uint32_t fp = s->fp;
    const NMethod* m = frameNMethod(fp);
    s->sp = fp - 4 * (nmNumTemps(m) + registerArgs(nmNumArgs(m)) + 5);
    *wordAt(s->sp + 4) = code;
    *wordAt(s->sp) = nmBodyStart(m);
    s->receiver = 0;
    resumeTranslatedResult();
}

// Without a frame the primitive method's frame is built to continue at its return point (which
// follows the primitive jump), or, for a method without one, at its body start, where the value
// stands for the failure value (the failure code that follows the jump would build the frame a
// second time); with a frame the value goes above the top of the stack.
uint32_t primReturnValue(uint32_t value) {
    Stack* s = currentStack;
    if (s->receiver != 0) {
        const NMethod* m = nmAt(nmFromPrimCallPC(s->failAddr));
        bool hasReturnPoint = nmReturnAddress(m) != nmAddress(m) - 1;
        buildPrimitiveFrame(value, m, hasReturnPoint ? s->failAddr + primitiveJumpSize : nmBodyStart(m));
    } else {
        *wordAt(s->sp + 4) = value;
    }
    return value;
}

// The frame as the method's prologue would have built it, from the words the glue saved.
void buildPrimitiveFrame(uint32_t value, const NMethod* m, uint32_t resumePc) {
    Stack* s = currentStack;
    uint32_t frameWords = nmFrameSize(m) > 12 ? nmFrameSize(m) : 12;
    if (s->realLim > s->sp - 4 * frameWords) {
        if (!primitiveLinks.relocateStackOnOverflow) linkMissing("relocateStackOnOverflow");
        primitiveLinks.relocateStackOnOverflow();
        s = currentStack;
    }
    uint32_t fp = s->sp - 4;
    *wordAt(fp) = s->fp;
    s->fp = fp;
    *wordAt(fp - 4) = 0;
    *wordAt(fp - 8) = nmAddress(m);
    *wordAt(fp - 12) = s->receiver;
    uint32_t regs = registerArgs(nmNumArgs(m));
    for (uint32_t i = 0; i < regs; i++) *wordAt(fp - 16 - 4 * i) = s->arg[i];
    s->receiver = 0;
    uint32_t at = fp - 12 - 4 * regs;
    for (uint32_t i = nmNumTemps(m); i > 0; i--) *wordAt(at -= 4) = nilOop();
    *wordAt(at -= 4) = value;
    *wordAt(at -= 4) = resumePc;
    s->sp = at;
}

// For primitives that may wake a process: the interrupts run after the result is stored.
uint32_t primReturnAndPoll(uint32_t value) {
    primReturnValue(value);
    if (!primitiveLinks.serviceInterrupts) linkMissing("serviceInterrupts");
    primitiveLinks.serviceInterrupts();
    return *wordAt(currentStack->sp + 4);
}

// The method continues at its restart address, with a frame built when it has none.
uint32_t primReturnAtRestart(uint32_t value) {
    Stack* s = currentStack;
    const NMethod* m = nmAt(nmFromPrimCallPC(s->failAddr));
    uint32_t pc = nmRestartAddress(m);
    if (s->receiver != 0) {
        buildPrimitiveFrame(value, m, pc);
    } else {
        *wordAt(s->sp) = pc;
        *wordAt(s->sp + 4) = value;
    }
    return value;
}

using PrimFn0 = uint32_t (*)(uint32_t);
using PrimFn1 = uint32_t (*)(uint32_t, uint32_t);
using PrimFn2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using PrimFn3 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
using PrimFn16 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
constexpr uint32_t inFrameSpreadArgs = 15;

// The frame's words are laid out as the glue would have saved them, the function is called in the
// form its kind asks for, and the frame is popped so the answer returns straight to the sender.
uint32_t callPrimitiveInFrame(const PrimitiveEntry* entry) {
    Stack* s = currentStack;
    uint32_t fp = s->fp;
    const NMethod* m = frameNMethod(fp);
    uint32_t receiver = *wordAt(fp - 12);
    uint32_t n = nmNumArgs(m);
    uint32_t fn = addressOf(entry->function);
    if (entry->kind == primKindInline) fn = wordAt(fn)[3];
    s->failAddr = nmReturnAddress(m) - primitiveJumpSize;
    *wordAt(s->sp) = s->failAddr;
    s->numArgs = n;
    s->arg[0] = *wordAt(fp - 16);
    s->arg[1] = *wordAt(fp - 20);
    uint32_t a0 = s->arg[0], a1 = s->arg[1], answer;
    if (entry->kind == primKindVariadic || entry->kind == primKindVariadic8) {
        answer = reinterpret_cast<PrimFn2>(fn)(receiver, n, fp + 4);
    } else if (n == 0) {
        answer = reinterpret_cast<PrimFn0>(fn)(receiver);
    } else if (n == 1) {
        answer = reinterpret_cast<PrimFn1>(fn)(receiver, a0);
    } else if (n == 2) {
        answer = reinterpret_cast<PrimFn2>(fn)(receiver, a0, a1);
    } else if (entry->kind == primKindGlue || entry->kind == userPrimitiveKind) {
        uint32_t a[inFrameSpreadArgs] = {};
        for (uint32_t k = 1; k <= n && k <= inFrameSpreadArgs; k++)
            a[k - 1] = k <= n - 2 ? *wordAt(fp + 4 * (n - k)) : (k == n - 1 ? a0 : a1);
        answer = reinterpret_cast<PrimFn16>(fn)(receiver, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                                a[9], a[10], a[11], a[12], a[13], a[14]);
    } else {
        answer = reinterpret_cast<PrimFn3>(fn)(receiver, a0, a1, fp + 4);
    }
    s = currentStack;
    s->sp = fp + 4;
    s->fp = *wordAt(fp);
    if (n >= 3) {
        uint32_t ret = *wordAt(s->sp);
        s->sp += 4 * (n - 1);
        *wordAt(s->sp) = ret;
    }
    return answer;
}

}  // extern "C"

// The first bytecode: the top byte of a SmallInteger header, else byte 1 (byte 4 after an
// extended flags byte) of the ByteArray header.
bool methodStartsWithPrimitive(oop method) {
    if (!isObjectRef(method)) return false;
    oop header = objBody(hdr(method))[0];
    if (isSmallInteger(header)) return (header >> 24) == primitiveBytecode;
    if (!isObjectRef(header)) return false;
    const ObjectHeader* h = hdr(header);
    uint32_t size = objDataSize(h);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(h));
    if (size < 1) return false;
    uint32_t at = bytes[0] >= 128 ? 4 : 1;
    return at < size && bytes[at] == primitiveBytecode;
}

// Where a frame's stack top lies and the word holding the address it continues at: for the top
// frame of its Stack above sp, else above its callee's return address and stacked arguments.
static uint32_t frameTop(Stack* s, uint32_t fp, uint32_t* continueSlot) {
    if (fp == s->fp) {
        *continueSlot = s->sp;
        return s->sp + 4;
    }
    uint32_t callee = s->fp;
    while (callee && *wordAt(callee) != fp) callee = *wordAt(callee);
    if (!callee) return 0;
    uint32_t n = nmNumArgs(frameNMethod(callee));
    *continueSlot = callee + 4;
    return callee + 8 + (n >= 3 ? 4 * (n - 1) : 0);
}

// A hybrid context's frame pointer and Stack (0 when its frame is not in the zone).
static Stack* hybridFrame(oop context, uint32_t* fp) {
    *fp = objBody(hdr(context))[contextSenderX] - 1;
    return stackContaining(*fp);
}

// Hybrid: the frame's Stack continues at the nMethod's return point (a method without one at its
// body start, as primReturnValue delivers there); stable: pc 4 past the primitive.
void skipPrimitiveInContext(oop context) {
    if (isHybridContextOop(context)) {
        uint32_t fp;
        Stack* s = hybridFrame(context, &fp);
        if (!s) return;
        const NMethod* m = frameNMethod(fp);
        if (!(m->header & nmHasPrimBit)) return;
        bool hasReturnPoint = nmReturnAddress(m) != nmAddress(m) - 1;
        *wordAt(s->sp) = hasReturnPoint ? nmReturnAddress(m) : nmBodyStart(m);
        return;
    }
    uint32_t* body = objBody(hdr(context));
    if (methodStartsWithPrimitive(body[contextMethodX])) body[contextPcX] = makeSmallInteger(contextPcPastPrimitive);
}

// Hybrid: into the frame's top slot (and its continuation to the body start); stable: into the
// stack Array at stackp with the store check (and pc 5).
void contextSetStackTop(oop context, oop value, int atFailure) {
    if (isHybridContextOop(context)) {
        uint32_t fp, cont = 0;
        Stack* s = hybridFrame(context, &fp);
        uint32_t top = s ? frameTop(s, fp, &cont) : 0;
        if (!top) return;
        *wordAt(top) = value;
        if (atFailure) *wordAt(cont) = nmBodyStart(frameNMethod(fp));
        return;
    }
    ObjectHeader* c = hdr(context);
    oop stack = objBody(c)[contextStackX];
    oop stackp = objBody(c)[contextStackpX];
    if (isObjectRef(stack) && isSmallInteger(stackp) && smallIntegerValue(stackp) >= 1 &&
        static_cast<uint32_t>(smallIntegerValue(stackp)) <= objDataSize(hdr(stack)) / 4)
        storeOop(hdr(stack), smallIntegerValue(stackp) - 1, value);
    if (atFailure) objBody(c)[contextPcX] = makeSmallInteger(contextPcAtFailure);
}

// Reads the top of a suspended context's stack by the same rules (0: the current Stack's top).
oop contextStackTop(oop context) {
    if (context == 0) return *wordAt(currentStack->sp + 4);
    if (isHybridContextOop(context)) {
        uint32_t fp, cont = 0;
        Stack* s = hybridFrame(context, &fp);
        uint32_t top = s ? frameTop(s, fp, &cont) : 0;
        return top ? *wordAt(top) : nilOop();
    }
    const ObjectHeader* c = hdr(context);
    oop stack = objBody(c)[contextStackX];
    oop stackp = objBody(c)[contextStackpX];
    if (isObjectRef(stack) && isSmallInteger(stackp) && smallIntegerValue(stackp) >= 1 &&
        static_cast<uint32_t>(smallIntegerValue(stackp)) <= objDataSize(hdr(stack)) / 4)
        return objBody(hdr(stack))[smallIntegerValue(stackp) - 1];
    return nilOop();
}
