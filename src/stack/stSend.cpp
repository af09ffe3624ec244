// Message send: send-miss handlers, site linking, translation on demand, engine sends, block and perform primitives.
#include "stack/stSend.h"

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"

SendLinks sendLinks;

// Ends the engine naming a service the send path needed before anyone supplied it.
[[noreturn]] static void sendLinkMissing(const char* name) {
    char text[120];
    formatBounded(text, sizeof text, "Send service not supplied: %s", name);
    reportError(text, severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// doesNotUnderstand: through its link.
static void prepareDnu(uint32_t argCount, oop selector, oop lookupClass) {
    if (!sendLinks.prepareDoesNotUnderstand) sendLinkMissing("prepareDoesNotUnderstand");
    sendLinks.prepareDoesNotUnderstand(argCount, selector, lookupClass);
}

// Immediates take their class from the registry by tag; objects from their header.
oop sendReceiverClass(oop receiver) {
    if (isSmallInteger(receiver)) return sysOopBody[smallIntegerClassOopX];
    if (isCharacter(receiver)) return sysOopBody[characterClassOopX];
    return hdr(receiver)->cls;
}

// A class word may go into translated code unless it names a class in new space.
static bool mayLinkClassWord(uint32_t classWord) { return !isNewSpaceObject(classWord); }

// The selector's text for a report: its bytes when it is a byte object in the heap.
static void selectorText(oop selector, char* out, uint32_t size) {
    const char* unknown = "<unknown>";
    bool known = selector && isObjectRef(selector) && selector >= newSpaceStart;
    if (known) {
        const ObjectHeader* h = hdr(selector);
        known = h->cls != 0 && !hasPtrs(h) && !isForwarded(h) && h->dataPtr != 0;
    }
    if (!known) {
        formatBounded(out, static_cast<int>(size), "%s", unknown);
        return;
    }
    uint32_t n = objDataSize(hdr(selector));
    if (n > 127) n = 127;
    if (n > size - 1) n = size - 1;
    const char* bytes = reinterpret_cast<const char*>(objBody(hdr(selector)));
    for (uint32_t i = 0; i < n; i++) out[i] = bytes[i];
    out[n] = 0;
}

// A lookup that ran out of zone room is retried after a reclaim, then after flushing the other
// Stacks and the whole zone; other answers are kept.
static uint32_t retryForRoom(oop cls, oop selector, uint32_t code) {
    uint32_t nm = code;
    if (nm == lookupNoRoom) {
        reclaimNMethodSpace();
        nm = lookupMethod(selector, cls);
        if (nm == lookupNoRoom) {
            flushOtherStackPages();
            flushNMethodZone();
            nm = lookupMethod(selector, cls);
        }
    }
    return nm;
}

extern "C" {

// Lack of room is retried; anything but an nMethod or not-understood then ends the engine.
uint32_t translateOnDemand(oop cls, oop selector, uint32_t code) {
    uint32_t nm = retryForRoom(cls, selector, code);
    if (nm >= lookupSmallestNMethod || nm == lookupNotUnderstood) return nm;
    char name[128], text[200];
    selectorText(selector, name, sizeof name);
    formatBounded(text, sizeof text, "unexpected translation failure (selector '%s'), code = %d\n", name,
                  static_cast<int>(nm));
    reportError(text, unexpectedTranslationFlags, __FILE__, __LINE__);
    __builtin_trap();
}

}  // extern "C"

// The common miss path once the class is known: link the site at the top of the translated
// stack to nm + entryOffset (old classes only), or translate, or doesNotUnderstand:; then make
// the glue's return enter the method.
static uint32_t completeMiss(oop receiver, oop selector, uint32_t argCount, oop cls, uint32_t classWord,
                             uint32_t nm, uint32_t entryOffset, oop dnuClass, bool tryMnuPic) {
    if (nm == lookupNotUnderstood && tryMnuPic && sendLinks.picMnuMethod)
        nm = sendLinks.picMnuMethod(receiver, selector, argCount);
    if (nm >= lookupSmallestNMethod) {
        if (isImmediate(receiver) || mayLinkClassWord(classWord))
            patchSendSite(*wordAt(currentStack->sp), classWord, nm + entryOffset);
    } else if (nm != lookupNotUnderstood) {
        nm = translateOnDemand(cls, selector, nm);
    }
    if (nm == lookupNotUnderstood) prepareDnu(argCount, selector, dnuClass);
    else pushTranslated(nm + nmLayout.glueEntry);
    return currentStack->sp;
}

// A send miss of kind 0-2: the receiver's class, the lookup, then the common path.
static uint32_t sendMiss(oop receiver, oop selector, uint32_t argCount, bool checkTag, uint32_t entryOffset) {
    oop cls = checkTag ? sendReceiverClass(receiver) : hdr(receiver)->cls;
    uint32_t classWord = checkTag ? sendClassWord(receiver) : hdr(receiver)->cls;
    uint32_t nm = lookupMethod(selector, cls);
    return completeMiss(receiver, selector, argCount, cls, classWord, nm, entryOffset, 0, true);
}

extern "C" {

// Any receiver: the site links to the checked entry.
uint32_t sendMissKind0(uint32_t receiver, uint32_t selector, uint32_t argCount) {
    return sendMiss(receiver, selector, argCount, true, nmLayout.entry);
}

// A receiver class known statically: the site links to the entry without a check.
uint32_t sendMissKind1(uint32_t receiver, uint32_t selector, uint32_t argCount) {
    return sendMiss(receiver, selector, argCount, true, nmLayout.entryNoCheck);
}

// A non-immediate receiver: no tag test, the site links to the class-compare entry. An immediate
// (which the method check keeps from such sites) is sent to as at a kind-0 site.
uint32_t sendMissKind2(uint32_t receiver, uint32_t selector, uint32_t argCount) {
    if (isImmediate(receiver)) return sendMissKind0(receiver, selector, argCount);
    return sendMiss(receiver, selector, argCount, false, nmLayout.entryNonImm);
}

// Looks up from the defining class's superclass; a root defining class is doesNotUnderstand:.
uint32_t superSendMiss(uint32_t receiver, uint32_t selector, uint32_t definingClass, uint32_t argCount) {
    oop superclass = objBody(hdr(definingClass))[classSuperclassSlot];
    if (superclass == nilOop()) {
        prepareDnu(argCount, selector, definingClass);
        return currentStack->sp;
    }
    uint32_t nm = lookupMethod(selector, superclass);
    uint32_t classWord = isImmediate(receiver) ? (receiver & tagMask) : superclass;
    return completeMiss(receiver, selector, argCount, superclass, classWord, nm, nmLayout.entryNoCheck,
                        definingClass, false);
}

// The failed nMethod is found from the miss call's return address, the site just above it.
uint32_t inlineCacheMiss(uint32_t receiver) {
    Stack* s = currentStack;
    uint32_t m = *wordAt(s->sp) - nmLayout.abortSendMissReturnOffset;
    uint32_t site = *wordAt(s->sp + 4);
    oop selector = nmAt(m)->selector;
    uint32_t argCount = nmNumArgs(nmAt(m));
    if (sendLinks.buildClosedPic) {
        uint32_t p = sendLinks.buildClosedPic(receiver, m);
        if (p >= lookupSmallestNMethod) {
            uint32_t target = sendSiteTarget(site);
            patchSendTarget(site, target, p + (target - m));
            // The glue does not give edx back, so the case is entered directly when the nPIC says where.
            *wordAt(s->sp) = sendLinks.picContinuation ? sendLinks.picContinuation(p) : p + nmLayout.entry;
            return s->sp;
        }
    }
    // Without an nPIC the site is relinked for the new class through the entry its kind uses.
    s->sp += 4;
    bool nonImmSite = sendSiteTarget(site) == m + nmLayout.entryNonImm;
    if (nonImmSite && !isImmediate(receiver)) return sendMissKind2(receiver, selector, argCount);
    return sendMissKind0(receiver, selector, argCount);
}

}  // extern "C"

// Makes room for nm's frame on the current Stack, then for 3 or more arguments turns the word at
// sp (the return address) into the receiver slot with arguments 1 to n-2 and the return address below.
static void stackArguments(const NMethod* nm, oop receiver, const oop* args, uint32_t argCount) {
    uint32_t frame = nmFrameSize(nm);
    if (frame < 12) frame = 12;
    if (currentStack->realLim > currentStack->sp - 4 * frame) relocateStackOnOverflow();
    if (argCount >= 3) {
        uint32_t ret = *wordAt(currentStack->sp);
        *wordAt(currentStack->sp) = receiver;
        for (uint32_t i = 0; i + 2 < argCount; i++) pushTranslated(args[i]);
        pushTranslated(ret);
    }
}

// The nMethod an engine send runs, with room made on the current Stack and the stacked arguments
// (receiver slot, arguments 1 to n-2, the return address) in place; 0 with nothing changed when
// the selector has no method of that argument count.
static uint32_t prepareNativeSend(oop receiver, oop selector, const oop* args, uint32_t argCount) {
    oop cls = sendReceiverClass(receiver);
    uint32_t nm = lookupMethod(selector, cls);
    if (nm < lookupSmallestNMethod) nm = retryForRoom(cls, selector, nm);
    if (nm < lookupSmallestNMethod) return 0;
    if (nmNumArgs(nmAt(nm)) != argCount) return 0;
    stackArguments(nmAt(nm), receiver, args, argCount);
    return nm;
}

// Pushes the entry to enter and, below it, what resumeTranslatedPop3 loads: the last two
// arguments (zeros for missing ones) and the receiver.
static void pushEntryAndRegisters(uint32_t entry, oop receiver, const oop* args, uint32_t argCount) {
    pushTranslated(entry);
    uint32_t inRegisters = argCount < 2 ? argCount : 2;
    for (uint32_t i = inRegisters; i < 2; i++) pushTranslated(0);
    for (uint32_t i = 0; i < inRegisters; i++) pushTranslated(args[argCount - 1 - i]);
    pushTranslated(receiver);
}

extern "C" {

// Lays out entry, register words and stacked arguments for resumeTranslatedPop3.
uint32_t sendFromNative(oop receiver, oop selector, const oop* args, uint32_t argCount) {
    sendFromNativeHook();
    uint32_t nm = prepareNativeSend(receiver, selector, args, argCount);
    if (!nm) return 0;
    pushEntryAndRegisters(nm + nmLayout.glueEntry, receiver, args, argCount);
    return 1;
}

// Builds the frame the prologue would have built, so a context can stand for it at once.
oop sendFromNativeWithContext(oop receiver, oop selector, const oop* args, uint32_t argCount) {
    uint32_t nm = prepareNativeSend(receiver, selector, args, argCount);
    if (!nm) return 0;
    const NMethod* m = nmAt(nm);
    pushTranslated(currentStack->fp);
    uint32_t fp = currentStack->sp;
    pushTranslated(0);
    pushTranslated(nm);
    pushTranslated(receiver);
    if (argCount == 1) pushTranslated(args[0]);
    if (argCount >= 2) {
        pushTranslated(args[argCount - 2]);
        pushTranslated(args[argCount - 1]);
    }
    oop nil = nilOop();
    for (uint32_t i = 0; i < nmNumTemps(m); i++) pushTranslated(nil);
    pushTranslated(nmBodyStart(m));
    currentStack->fp = fp;
    return makeHybridContext(fp, 0);
}

// Deliberately empty: a place to observe engine sends.
void sendFromNativeHook() {}

}  // extern "C"

// The glue calls the handlers through its routine slots.
void initMessageSend() {
    glueRoutines.sendMissKind0 = sendMissKind0;
    glueRoutines.sendMissKind1 = sendMissKind1;
    glueRoutines.sendMissKind2 = sendMissKind2;
    glueRoutines.superSendMiss = superSendMiss;
    glueRoutines.inlineCacheMiss = inlineCacheMiss;
}

// ---------------------------------------------------------------------------------------------
// Perform primitives
// ---------------------------------------------------------------------------------------------

// Failure-code indices of the perform primitives.
constexpr uint32_t performBadArgument = 3, performWrongCount = 7;
// The most arguments a perform passes.
constexpr uint32_t performMaxArgs = 255;   // an nMethod's count is one byte

// Takes the running primitive off the translated stack: its frame when one was built, else the
// receiver word; then the primitive's stacked words, so the sender's return address is on top.
static void leavePrimitive(uint32_t primArgCount) {
    Stack* s = currentStack;
    if (s->receiver == 0) {
        s->sp = s->fp + 4;
        s->fp = *wordAt(s->fp);
    }
    s->receiver = 0;
    if (primArgCount >= 3) {
        uint32_t ret = *wordAt(s->sp);
        s->sp += 4 * (primArgCount - 1);
        *wordAt(s->sp) = ret;
    }
}

// Sends selector with the n arguments to receiver in place of the running primitive: fails with
// the wrong count, goes to doesNotUnderstand: when no method is found, else enters the method so
// that it returns to the primitive's sender.
// A perform of the very primitive method that runs would loop without ever reaching a limit
// check: with an interrupt pending the activation is first made a frame that restarts with the
// receiver, the interrupts are serviced, and when they switched Stacks the other one resumes.
static void letInterruptsIn(uint32_t nm, oop receiver) {
    Stack* s = currentStack;
    if (nm != nmFromPrimCallPC(s->failAddr) || !anyInterruptPending()) return;
    primReturnAtRestart(receiver);
    serviceInterrupts();
    if (currentStack != s) resumeTranslatedResult();
}

// With definingClass the lookup starts at its superclass, as for a super send.
static uint32_t performSend(oop receiver, oop selector, const oop* args, uint32_t n, uint32_t primArgCount,
                            oop definingClass = 0) {
    oop cls = definingClass ? objBody(hdr(definingClass))[classSuperclassSlot] : sendReceiverClass(receiver);
    uint32_t nm = cls == nilOop() ? lookupNotUnderstood : lookupMethod(selector, cls);
    if (nm < lookupSmallestNMethod && nm != lookupNotUnderstood) nm = translateOnDemand(cls, selector, nm);
    if (nm == lookupNotUnderstood) {
        leavePrimitive(primArgCount);
        dispatchDoesNotUnderstand(n, receiver, selector, definingClass, args);
    }
    if (nmNumArgs(nmAt(nm)) != n) return primitiveFailed(failureCode(performWrongCount), primArgCount);
    letInterruptsIn(nm, receiver);
    leavePrimitive(primArgCount);
    stackArguments(nmAt(nm), receiver, args, n);
    pushEntryAndRegisters(nm + nmLayout.glueEntry, receiver, args, n);
    resumeTranslatedPop3();
}

// 511: receiver perform: selector.
static uint32_t primPerform0(oop receiver, oop selector) { return performSend(receiver, selector, nullptr, 0, 1); }

// 512: receiver perform: selector with: a.
static uint32_t primPerform1(oop receiver, oop selector, oop a) {
    oop args[1] = {a};
    return performSend(receiver, selector, args, 1, 2);
}

// 513: receiver perform: selector with: a with: b.
static uint32_t primPerform2(oop receiver, oop selector, oop a, oop b) {
    oop args[2] = {a, b};
    return performSend(receiver, selector, args, 2, 3);
}

// True for an Array object.
static bool isArray(oop x) { return isObjectRef(x) && x != 0 && hdr(x)->cls == sysOopBody[arrayClassOopX]; }

// True when cls is ancestor or one of its subclasses.
static bool inheritsFrom(oop cls, oop ancestor) {
    if (isTaggedClassWord(cls)) cls = sysOopBody[cls >> 2];   // a hybrid context's class
    oop nil = nilOop();
    for (uint32_t depth = 0; cls != nil && isObjectRef(cls) && cls != 0 && depth < 10000; depth++) {
        if (cls == ancestor) return true;
        cls = objBody(hdr(cls))[classSuperclassSlot];
    }
    return false;
}

// Sends selector with the elements of array to receiver (from the superclass of definingClass
// when given, which the receiver's class must inherit from).
static uint32_t performWithArray(oop receiver, oop selector, oop array, oop definingClass, uint32_t primArgCount) {
    if (!isArray(array)) return primitiveFailed(failureCode(performBadArgument), primArgCount);
    if (definingClass && (!isObjectRef(definingClass) || definingClass == 0 ||
                          !inheritsFrom(sendReceiverClass(receiver), definingClass)))
        return primitiveFailed(failureCode(performBadArgument), primArgCount);
    uint32_t n = objDataSize(hdr(array)) / 4;
    if (n > performMaxArgs) return primitiveFailed(failureCode(performWrongCount), primArgCount);
    oop args[performMaxArgs];
    for (uint32_t i = 0; i < n; i++) args[i] = objBody(hdr(array))[i];
    return performSend(receiver, selector, args, n, primArgCount, definingClass);
}

// 510: receiver perform: selector withArguments: anArray.
static uint32_t primPerformWithArguments(oop receiver, oop selector, oop array) {
    return performWithArray(receiver, selector, array, 0, 2);
}

// 515: receiver perform: selector withArguments: anArray startingAbove: aClass.
static uint32_t primPerformInSuperclass(oop receiver, oop selector, oop array, oop cls) {
    return performWithArray(receiver, selector, array, cls, 3);
}

// 184: the same as 510 with the object to send to as the first argument.
static uint32_t primPerformOn(oop, oop object, oop selector, oop array) {
    return performWithArray(object, selector, array, 0, 3);
}

// 185: the same as 515 with the object to send to as the first argument.
static uint32_t primPerformOnInSuperclass(oop, oop object, oop selector, oop array, oop cls) {
    return performWithArray(object, selector, array, cls, 4);
}

// Failure-code indices of the block primitives.
constexpr uint32_t blockNotABlockMethod = 4, blockWrongReceiver = 5, blockTranslationFailed = 8;

// A block method of the right count, translated (reclaiming the zone when needed).
extern "C" uint32_t activateBlock(oop method, uint32_t argCount, uint32_t* out) {
    if (!isObjectRef(method) || method == 0 || !hasPtrs(hdr(method)) || objDataSize(hdr(method)) < 8)
        return failureCode(blockNotABlockMethod);
    MethodHeaderFacts f = methodHeaderFacts(method);
    if (!f.valid || !f.block) return failureCode(blockNotABlockMethod);
    if (f.numArgs != argCount) return failureCode(performWrongCount);
    uint32_t nm = ensureNMethod(method);
    if (nm == lookupInvalidMethod) return failureCode(blockNotABlockMethod);
    if (nm < lookupSmallestNMethod)
        return makeFailureObject(failureCode(blockTranslationFailed), makeSmallInteger(static_cast<int32_t>(nm)));
    *out = nm;
    return 0;
}

// Evaluates the closure with the n arguments in place of the running primitive: the block's
// nMethod is entered at its block entry and returns to the primitive's sender.
static uint32_t evaluateBlock(oop closure, const oop* args, uint32_t n, uint32_t primArgCount) {
    oop closureClass = sysOopBody[blockClosureClassOopX];
    if (!isObjectRef(closure) || closure == 0 || hdr(closure)->cls != closureClass || !hasPtrs(hdr(closure)) ||
        objDataSize(hdr(closure)) < 4)
        return primitiveFailed(failureCode(blockWrongReceiver), primArgCount);
    oop method = objBody(hdr(closure))[0];
    uint32_t nm = findBlockNMethod(method, n);
    if (nm && nmNumArgs(nmAt(nm)) != n) return primitiveFailed(failureCode(performWrongCount), primArgCount);
    if (!nm) {
        oop failure = activateBlock(method, n, &nm);
        if (failure) return primitiveFailed(failure, primArgCount);
    }
    leavePrimitive(primArgCount);
    stackArguments(nmAt(nm), closure, args, n);
    pushEntryAndRegisters(nm + nmLayout.blockGlueEntry, closure, args, n);
    resumeTranslatedPop3();
}

// 501: aBlock value.
static uint32_t primValue0(oop closure) { return evaluateBlock(closure, nullptr, 0, 0); }
// 502: aBlock value: a.
static uint32_t primValue1(oop closure, oop a) { return evaluateBlock(closure, &a, 1, 1); }
// 503: aBlock value: a value: b.
static uint32_t primValue2(oop closure, oop a, oop b) {
    oop args[2] = {a, b};
    return evaluateBlock(closure, args, 2, 2);
}
// 504: aBlock value: a value: b value: c (a stays stacked where the sender put it).
static uint32_t primValue3(oop closure, oop a, oop b, oop c) {
    oop args[3] = {a, b, c};
    return evaluateBlock(closure, args, 3, 3);
}

// 500: aBlock valueWithArguments: anArray.
static uint32_t primValueWithArguments(oop closure, oop array) {
    if (!isObjectRef(array) || array == 0 || hdr(array)->cls != sysOopBody[arrayClassOopX])
        return primitiveFailed(failureCode(performBadArgument), 1);
    uint32_t n = objDataSize(hdr(array)) / 4;
    if (n > performMaxArgs) return primitiveFailed(failureCode(performWrongCount), 1);
    oop args[performMaxArgs];
    for (uint32_t i = 0; i < n; i++) args[i] = objBody(hdr(array))[i];
    return evaluateBlock(closure, args, n, 1);
}

// The CompiledMethod's word that names the class it was compiled for.
constexpr uint32_t methodClassWordX = 1;

// 523: aCompiledMethod valueWithReceiver: object arguments: anArray.
static uint32_t primRunMethod(oop method, oop object, oop array) {
    if (!isArray(array)) return primitiveFailed(failureCode(performBadArgument), 2);
    if (!isObjectRef(method) || method == 0 || !hasPtrs(hdr(method)) || objDataSize(hdr(method)) < 8)
        return primitiveFailed(failureCode(blockWrongReceiver), 2);
    if (!inheritsFrom(sendReceiverClass(object), objBody(hdr(method))[methodClassWordX]))
        return primitiveFailed(failureCode(blockWrongReceiver), 2);
    uint32_t n = objDataSize(hdr(array)) / 4;
    uint32_t nm = ensureNMethod(method);
    if (nm < lookupSmallestNMethod)
        return primitiveFailed(makeFailureObject(failureCode(blockTranslationFailed), makeSmallInteger(static_cast<int32_t>(nm))), 2);
    if (nmNumArgs(nmAt(nm)) != n || n > performMaxArgs) return primitiveFailed(failureCode(performWrongCount), 2);
    oop args[performMaxArgs];
    for (uint32_t i = 0; i < n; i++) args[i] = objBody(hdr(array))[i];
    leavePrimitive(2);
    stackArguments(nmAt(nm), object, args, n);
    pushEntryAndRegisters(nm + nmLayout.glueEntry, object, args, n);
    resumeTranslatedPop3();
}

// Every block and perform primitive with its own argument count.
void registerSendPrimitives() {
    registerPrimitive(523, reinterpret_cast<const void*>(primRunMethod), 2);
    registerPrimitive(500, reinterpret_cast<const void*>(primValueWithArguments), 1);
    registerPrimitive(501, reinterpret_cast<const void*>(primValue0), 0);
    registerPrimitive(502, reinterpret_cast<const void*>(primValue1), 1);
    registerPrimitive(503, reinterpret_cast<const void*>(primValue2), 2);
    registerPrimitive(504, reinterpret_cast<const void*>(primValue3), 3);
    registerPrimitive(510, reinterpret_cast<const void*>(primPerformWithArguments), 2);
    registerPrimitive(511, reinterpret_cast<const void*>(primPerform0), 1);
    registerPrimitive(512, reinterpret_cast<const void*>(primPerform1), 2);
    registerPrimitive(513, reinterpret_cast<const void*>(primPerform2), 3);
    registerPrimitive(515, reinterpret_cast<const void*>(primPerformInSuperclass), 3);
    registerPrimitive(184, reinterpret_cast<const void*>(primPerformOn), 3);
    registerPrimitive(185, reinterpret_cast<const void*>(primPerformOnInSuperclass), 4);
}

// The perform primitives by number, for the tests and the registrar.
const void* sendPrimitiveFunction(uint32_t number) {
    switch (number) {
        case 500: return reinterpret_cast<const void*>(primValueWithArguments);
        case 501: return reinterpret_cast<const void*>(primValue0);
        case 502: return reinterpret_cast<const void*>(primValue1);
        case 503: return reinterpret_cast<const void*>(primValue2);
        case 504: return reinterpret_cast<const void*>(primValue3);
        case 510: return reinterpret_cast<const void*>(primPerformWithArguments);
        case 511: return reinterpret_cast<const void*>(primPerform0);
        case 512: return reinterpret_cast<const void*>(primPerform1);
        case 513: return reinterpret_cast<const void*>(primPerform2);
        case 523: return reinterpret_cast<const void*>(primRunMethod);
        case 515: return reinterpret_cast<const void*>(primPerformInSuperclass);
        case 184: return reinterpret_cast<const void*>(primPerformOn);
        case 185: return reinterpret_cast<const void*>(primPerformOnInSuperclass);
        default: return nullptr;
    }
}
