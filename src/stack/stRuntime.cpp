// Run-time routines that translated code calls through the glue: closures, literal arrays,
// conditional jumps on non-Booleans, stores into immutable objects and invalid bytecodes.
#include "stack/stRuntime.h"

#include "ext/exError.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "stack/stDump.h"
#include "stack/stZone.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"

namespace {

// Appends a text and the active process's stack to the stack dump file.
void dumpActiveStackWithText(const char* text) { dumpStackWithMessage(-1, 0, text); }

// A nil-filled pointer object: an eden bump below the soft limit, else eden, else OldSpace;
// without room the engine stops naming what was being made.
ObjectHeader* allocRuntimeObject(oop cls, uint32_t bytes, const char* what) {
    oop nil = nilOop();
    ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, nil);
    if (!h) h = allocObjectNewOrOld(cls, bytes, flagsPointers, nil);
    if (!h) reportAllocationFailure(what, __FILE__, __LINE__);
    return h;
}

// A closure {method, outer, copied}; the stores are checked since it may lie in OldSpace.
oop newClosure(oop method, oop outer, oop copied, const char* what) {
    ObjectHeader* h = allocRuntimeObject(sysOop(blockClosureClassOopX), closureBodyBytes, what);
    storeOop(h, closureMethodX, method);
    storeOop(h, closureOuterContextX, outer);
    storeOop(h, closureCopiedValuesX, copied);
    return oopOf(h);
}

// An Array of the n words above the glue call's return address (the highest is element 0);
// the words are popped by moving the return address up over them.
oop popStackedArray(uint32_t n, const char* what) {
    ObjectHeader* a = allocRuntimeObject(sysOop(arrayClassOopX), 4 * n, what);
    Stack* s = currentStack;
    uint32_t ret = *wordAt(s->sp);
    for (uint32_t i = 0; i < n; i++) storeOop(a, i, *wordAt(s->sp + 4 * (n - i)));
    s->sp += 4 * n;
    *wordAt(s->sp) = ret;
    return oopOf(a);
}

// Pops the single word above the glue call's return address.
oop popStackedValue() {
    Stack* s = currentStack;
    oop value = *wordAt(s->sp + 4);
    *wordAt(s->sp + 4) = *wordAt(s->sp);
    s->sp += 4;
    return value;
}

// Hands a failed send to doesNotUnderstand:, which enters the image and never comes back here.
[[noreturn]] void dispatchDnu(uint32_t argCount, oop receiver, oop selector, const oop* args) {
    runtimeLinks.dispatchDoesNotUnderstand(argCount, receiver, selector, 0, args);
    reportError("doesNotUnderstand: dispatch returned", severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// The nMethod for a send of selector to an instance of cls, translated on demand; 1 when not
// understood (the lookup the doesNotUnderstand: code uses too).
uint32_t methodForSend(oop selector, oop cls) { return dnuLinks.findMethod(selector, cls); }

}  // namespace

RuntimeLinks runtimeLinks = {dispatchDoesNotUnderstand, dumpActiveStackWithText};

// A copying block: no outer context, the n stacked values in an Array.
uint32_t makeCopyingBlockClosure(uint32_t method, uint32_t n) {
    oop copied = popStackedArray(n, "block closure copied values");
    return newClosure(method, nilOop(), copied, "copying-block closure");
}

// A copying block of one value, which the closure holds itself.
uint32_t makeCopyingBlock1Closure(uint32_t method, uint32_t value) {
    return newClosure(method, nilOop(), value, "copying-block(1) closure");
}

// A full block: the current frame's context (made now if it has none) as its outer context.
uint32_t makeFullBlockClosure(uint32_t method) {
    oop outer = currentContext();
    return newClosure(method, outer, nilOop(), "full-block closure");
}

// A full block with copied values: none is nil, one is the value itself, more an Array.
uint32_t makeFullCopyingBlockClosure(uint32_t method, uint32_t n) {
    oop outer = currentContext();
    oop copied = n == 0 ? nilOop() : n == 1 ? popStackedValue() : popStackedArray(n, "block closure copied values");
    return newClosure(method, outer, copied, "full copying-block closure");
}

// A literal brace Array from the stacked values.
uint32_t consArray(uint32_t n) { return popStackedArray(n, "cons array"); }

// An Array of nil for translated code that fills it itself.
uint32_t createArray(uint32_t byteSize) {
    return oopOf(allocRuntimeObject(sysOop(arrayClassOopX), byteSize, "create array"));
}

// The jump is made to run its test again on what the not-Boolean selector answers.
void sendNotBoolean(oop value, uint32_t back) {
    *wordAt(currentStack->sp) -= back;
    oop selector = sysOop(notBooleanSelectorOopX);
    uint32_t m = methodForSend(selector, classOf(value));
    if (m == lookupNotUnderstood) dispatchDnu(0, value, selector, nullptr);
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(value);
    resumeTranslatedPop1b();
}

// The glue's forms: as found, or with the true or false the test subtracted added back.
uint32_t notBooleanFromGlue(uint32_t value, uint32_t back) { sendNotBoolean(value, back); }
uint32_t notBooleanAfterTrue(uint32_t value, uint32_t back) { sendNotBoolean(value + trueOop(), back); }
uint32_t notBooleanAfterFalse(uint32_t value, uint32_t back) { sendNotBoolean(value + falseOop(), back); }

// The store is left undone; the image decides what to do with the value and the 1-based index.
uint32_t sendImmutableStore(uint32_t object, uint32_t value, uint32_t index) {
    oop selector = sysOop(immutableStoreSelectorOopX);
    oop position = makeSmallInteger(static_cast<int32_t>(index + 1));
    uint32_t m = methodForSend(selector, classOf(object));
    if (m == lookupNotUnderstood) {
        const oop args[2] = {value, position};
        dispatchDnu(2, object, selector, args);
    }
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(position);
    pushTranslated(value);
    pushTranslated(object);
    resumeTranslatedPop3b();
}

// The running method is told the offset of its bad bytecode; without that selector the engine stops.
uint32_t sendBadBytecodeAt(uint32_t offset) {
    oop selector = sysOop(badBytecodeSelectorOopX);
    if (selector == nilOop()) {
        char text[40];
        formatBounded(text, sizeof text, "badBytecodeAt: %ld\n", static_cast<long>(offset));
        runtimeLinks.dumpStackWithMessage(text);
        reportError("Bad bytecode (no badBytecodeAt: selector)", noBadBytecodeSelectorFlags, __FILE__, __LINE__);
        __builtin_trap();
    }
    oop method = nmAt(frameNMethodAddress(currentStack->fp))->vmethod;
    uint32_t m = methodForSend(selector, classOf(method));
    if (m == lookupNotUnderstood) {
        reportError("No method found for badBytecodeAt:", noBadBytecodeMethodFlags, __FILE__, __LINE__);
        __builtin_trap();
    }
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(makeSmallInteger(static_cast<int32_t>(offset)));
    pushTranslated(method);
    resumeTranslatedPop2();
}

// Every run-time slot of the glue table must hold its routine.
const char* verifyRuntimeRoutines() {
    const GlueRoutines& g = glueRoutines;
    if (g.makeCopyingBlockClosure != makeCopyingBlockClosure || g.makeCopyingBlock1Closure != makeCopyingBlock1Closure ||
        g.makeFullBlockClosure != makeFullBlockClosure || g.makeFullCopyingBlockClosure != makeFullCopyingBlockClosure)
        return "closure routine not in the glue table";
    if (g.consArray != consArray || g.createArray != createArray) return "array routine not in the glue table";
    if (g.notBooleanFromGlue != notBooleanFromGlue || g.notBooleanAfterTrue != notBooleanAfterTrue ||
        g.notBooleanAfterFalse != notBooleanAfterFalse)
        return "not-Boolean routine not in the glue table";
    if (g.sendImmutableStore != sendImmutableStore || g.sendBadBytecodeAt != sendBadBytecodeAt)
        return "send routine not in the glue table";
    if (g.storeCheck != storeCheck) return "store check not in the glue table";
    return nullptr;
}
