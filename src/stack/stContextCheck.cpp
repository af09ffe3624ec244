// Shape checks of contexts before they are resumed: a process's saved context, a sender, the first process's context.
#include "stack/stContextCheck.h"

#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "tran/tTranslate.h"

namespace {

// A pointer object of at least n slots in an ordinary body.
bool hasPointerSlots(oop x, uint32_t n) {
    if (!isObjectRef(x) || x == 0) return false;
    const ObjectHeader* h = hdr(x);
    // The size is in bytes, hence 4 * n; with n = 0 a pointer object passes whatever its size, as
    // long as it has a body.
    return hasPtrs(h) && h->dataPtr != 0 && objDataSize(h) >= 4 * n;
}

}  // namespace

bool contextShaped(oop context) {
    if (context == nilOop() || !hasPointerSlots(context, contextSlotCount)) return false;
    const ObjectHeader* h = hdr(context);
    const oop* b = objBody(h);
    bool hybrid = isTaggedClassWord(h->cls);
    if (hybrid) {
        // A tagged class word is a SmallInteger, not a reference, so it is compared with the two
        // hybrid words, 19 and 23, and other tagged values are refused.
        if (h->cls != hybridMethodContextClassWord && h->cls != hybridBlockContextClassWord) return false;
    } else if (h->cls != sysOop(methodContextClassOopX) && h->cls != sysOop(blockContextClassOopX)) {
        return false;
    }
    oop stackp = b[contextStackpX], stack = b[contextStackX];
    // Nil is accepted; otherwise the range is 0 to 255, both ends included.
    if (stackp != nilOop() && (!isSmallInteger(stackp) || smallIntegerValue(stackp) < 0 || smallIntegerValue(stackp) > maxContextStackp))
        return false;
    if (stack != nilOop() && !hasPointerSlots(stack, 0)) return false;
    // The pc slot of a hybrid context is not tested; a stable one must hold nil or a SmallInteger
    // of either sign.
    return hybrid || b[contextPcX] == nilOop() || isSmallInteger(b[contextPcX]);
}

bool contextResumable(oop context) {
    MethodInfo info{};
    // The shape test must come first, since it proves that the method slot can be read.
    return contextShaped(context) && decodeMethodHeader(objBody(hdr(context))[contextMethodX], &info);
}

const char* imageContextProblem(oop context) {
    if (!contextResumable(context)) return "the first process's context is not a context";
    const oop* b = objBody(hdr(context));
    if (isTaggedClassWord(hdr(context)->cls)) return nullptr;
    MethodInfo info{};
    // The result can be ignored because contextResumable has already decoded this same header.
    decodeMethodHeader(b[contextMethodX], &info);
    int32_t n = static_cast<int32_t>(info.bytecodeEnd - info.bytecodeStart);
    oop pc = b[contextPcX];
    if (isSmallInteger(pc)) {
        int32_t p = smallIntegerValue(pc);
        // One past the end is allowed: with 10 bytecodes, pc 11 passes and 12 fails.
        if (p > n + 1) return "the first process's pc lies beyond its method";
        // A negative pc is a negated native offset, so -40 is looked up as 40; zero passes both
        // tests.
        if (p < 0 && nativeToBytecodePC(b[contextMethodX], static_cast<uint32_t>(-p)) <= 0)
            return "the first process's pc is no code position of its method";
    }
    oop stackp = b[contextStackpX], stack = b[contextStackX];
    int32_t sp = isSmallInteger(stackp) ? smallIntegerValue(stackp) : 0;
    uint32_t size = stack == nilOop() ? 0 : objDataSize(hdr(stack)) / 4;
    // A nil stack counts as size 0, so only a nil or zero stack pointer fits it; a 48-byte stack
    // has 12 elements and allows up to 12.
    if (sp > static_cast<int32_t>(size)) return "the first process's stack pointer lies beyond its stack";
    return nullptr;
}
