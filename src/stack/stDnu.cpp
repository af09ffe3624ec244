// doesNotUnderstand: in both forms, cannotReturn: and cannotResume, handed to the image's methods.
#include "stack/stDnu.h"
#include <cstdlib>
#include "ext/exError.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stSend.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"

oop dnuSelector = 0;
uint32_t dnuArgCount = 0;
oop dnuClass = 0;
oop cannotReturnHome = 0;

namespace {

constexpr ErrorFlags noMethodFatal = 0x22400;
constexpr ErrorFlags dnuDispatchFatal = 0x62400;
constexpr uint32_t maxGatheredArgs = 256;   // an argument count is one byte
constexpr uint32_t picArgCountByte = 9;     // an nPIC's byte holding its selector's argument count

// Ends the engine with a report of the dispatch code.
[[noreturn]] void dnuFatal(const char* text, ErrorFlags flags, int line) {
    reportError(text, flags, __FILE__, line);
    std::_Exit(static_cast<int>(lastErrorFlags ? lastErrorFlags : flags));
}

// Jumps into translated code through a resume entry.
[[noreturn]] void resumeThrough(void (*entry)()) {
    dnuLinks.resume(entry);
    __builtin_unreachable();
}

// A pointer object in eden below the soft limit, else in eden, else in OldSpace; 0 when all fail.
ObjectHeader* allocPointers(oop cls, uint32_t bytes) {
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, nilOop())) return h;
    if (ObjectHeader* h = allocInEden(cls, bytes, flagsPointers, nilOop())) return h;
    return allocOld(cls, bytes, flagsPointers, nilOop(), 0);
}

// The method the image has for one of the engine's own selectors, fatal when it has none.
uint32_t requiredMethod(oop selector, oop receiver, const char* missing, int line) {
    uint32_t m = dnuLinks.findMethod(selector, classOf(receiver));
    if (m < lookupSmallestNMethod) dnuFatal(missing, noMethodFatal, line);
    return m;
}

}  // namespace

// Lookup, then translation on demand for every code but not understood.
static uint32_t findMethodTranslating(oop selector, oop cls) {
    uint32_t m = lookupMethod(selector, cls);
    if (m < lookupSmallestNMethod && m != lookupNotUnderstood) m = translateOnDemand(cls, selector, m);
    return m;
}

// The engine's way into translated code: the glue's resume entry itself.
static void resumeInGlue(void (*entry)()) { entry(); }

DnuLinks dnuLinks = {findMethodTranslating, resumeInGlue};

// The resend glue for min(argCount, 4) is entered by the send-miss glue's return.
void prepareDoesNotUnderstand(uint32_t argCount, oop selector, oop lookupClass) {
    dnuSelector = selector;
    dnuArgCount = argCount;
    dnuClass = lookupClass;
    pushTranslated(glueEntryTable[dnuResendGlue0X + (argCount < 4 ? argCount : 4)]);
}

// The arguments go into an Array; the two-argument form of the image's method m gets
// (selector, Array), the one-argument form a Message of the registry's class holding selector,
// Array and (with a third field) the lookup class.
[[noreturn]] static void dispatchToMethod(uint32_t m, uint32_t n, oop receiver, oop selector, oop lookupClass,
                                          const oop* args) {
    ObjectHeader* a = allocPointers(sysOop(arrayClassOopX), 4 * n);
    if (!a) reportAllocationFailure("doesNotUnderstand arguments", __FILE__, __LINE__);
    for (uint32_t i = 0; i < n; i++) storeOop(a, i, args[i]);
    uint32_t k = nmNumArgs(nmAt(m));
    if (k == 2) {
        pushTranslated(m + nmLayout.glueEntry);
        pushTranslated(oopOf(a));
        pushTranslated(selector);
        pushTranslated(receiver);
        resumeThrough(&resumeTranslatedPop3b);
    }
    if (k != 1) dnuFatal("Three-argument doesNotUnderstand: dispatch not implemented", dnuDispatchFatal, __LINE__);
    oop cls = sysOop(messageClassOopX);
    uint32_t fields = classNamedCount(cls);
    ObjectHeader* msg = allocPointers(cls, 4 * fields);
    if (!msg) reportAllocationFailure("doesNotUnderstand message", __FILE__, __LINE__);
    if (fields > 0) storeOop(msg, 0, selector);
    if (fields > 1) storeOop(msg, 1, oopOf(a));
    if (fields == 3) storeOop(msg, 2, lookupClass ? lookupClass : nilOop());
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(oopOf(msg));
    pushTranslated(receiver);
    resumeThrough(&resumeTranslatedPop2);
}

// The image's doesNotUnderstand: for the receiver's class, then the dispatch.
void dispatchDoesNotUnderstand(uint32_t n, oop receiver, oop selector, oop lookupClass, const oop* args) {
    uint32_t m = requiredMethod(sysOop(doesNotUnderstandSelectorOopX), receiver,
                                "No method found for doesNotUnderstand:", __LINE__);
    dispatchToMethod(m, n, receiver, selector, lookupClass, args);
}

// The n arguments of a failed send as it stands on the translated stack, the last two from the
// registers: for n >= 3 arguments 1 to n-2 lie above the return address (argument 1 highest) with
// the receiver slot above them, and those n-1 words are removed (the return address moves up).
static void gatherArguments(uint32_t n, uint32_t y, uint32_t z, oop* args) {
    if (n >= maxGatheredArgs) dnuFatal("doesNotUnderstand: with too many arguments", dnuDispatchFatal, __LINE__);
    if (n == 1) args[0] = y;
    if (n < 2) return;
    Stack* s = currentStack;
    for (uint32_t i = 0; i + 2 < n; i++) args[i] = *wordAt(s->sp + 4 * (n - 2 - i));
    args[n - 2] = y;
    args[n - 1] = z;
    if (n < 3) return;
    *wordAt(s->sp + 4 * (n - 1)) = *wordAt(s->sp);
    s->sp += 4 * (n - 1);
}

extern "C" {

// No arguments: an empty Array.
uint32_t dnuWith0Args(uint32_t receiver) {
    dispatchDoesNotUnderstand(0, receiver, dnuSelector, dnuClass, nullptr);
}

// The one argument came in esi.
uint32_t dnuWith1Arg(uint32_t receiver, uint32_t a) {
    oop args[1] = {a};
    dispatchDoesNotUnderstand(1, receiver, dnuSelector, dnuClass, args);
}

// The two arguments came in esi and edi.
uint32_t dnuWith2Args(uint32_t receiver, uint32_t a, uint32_t b) {
    oop args[2] = {a, b};
    dispatchDoesNotUnderstand(2, receiver, dnuSelector, dnuClass, args);
}

// Argument 1 lies just above the return address, the receiver slot above it; both are removed.
uint32_t dnuWith3Args(uint32_t receiver, uint32_t b, uint32_t c) {
    oop args[3];
    gatherArguments(3, b, c, args);
    dispatchDoesNotUnderstand(3, receiver, dnuSelector, dnuClass, args);
}

// Arguments 1 to n-2 come off the translated stack, the last two from the registers.
uint32_t dnuWithNArgs(uint32_t receiver, uint32_t y, uint32_t z) {
    oop args[maxGatheredArgs];
    gatherArguments(dnuArgCount, y, z, args);
    dispatchDoesNotUnderstand(dnuArgCount, receiver, dnuSelector, dnuClass, args);
}

// A closed nPIC's doesNotUnderstand: stub: the selector and argument count come from the nPIC,
// the image's method from the stub (looked up when the stub holds none); no lookup class.
uint32_t dnuFromGlue(uint32_t dnuMethod, uint32_t pic, uint32_t receiver, uint32_t esi, uint32_t edi) {
    const NMethod* p = nmAt(pic);
    uint32_t n = *nmByte(p, picArgCountByte);
    oop selector = p->selector;
    oop args[maxGatheredArgs];
    gatherArguments(n, esi, edi, args);
    if (dnuMethod < lookupSmallestNMethod)
        dnuMethod = requiredMethod(sysOop(doesNotUnderstandSelectorOopX), receiver,
                                   "No method found for doesNotUnderstand:", __LINE__);
    dispatchToMethod(dnuMethod, n, receiver, selector, 0, args);
}

// cannotReturnHome cannotReturn: value.
uint32_t sendCannotReturn(uint32_t value) {
    uint32_t m = requiredMethod(sysOop(cannotReturnSelectorOopX), cannotReturnHome, "No method found for cannotReturn:",
                                __LINE__);
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(value);
    pushTranslated(cannotReturnHome);
    resumeThrough(&resumeTranslatedPop2);
}

// The frame's return address is pointed at its cannot-resume stub again, so a second resumption
// of the context lands here once more.
uint32_t sendCannotResume() {
    Stack* s = currentStack;
    oop c = currentContext();
    *wordAt(s->sp) = frameNMethodAddress(s->fp) + nmLayout.cannotResumeEntry;
    uint32_t m = requiredMethod(sysOop(cannotResumeSelectorOopX), c, "No method for cannotResume", __LINE__);
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(c);
    resumeThrough(&resumeTranslatedPop1b);
}

}  // extern "C"

// The unwind-return selector to the current context with (value, u); without a method for it,
// doesNotUnderstand: with the same two arguments.
void sendUnwindReturn(oop home, oop u, oop value) {
    (void)home;
    oop c = currentContext();
    oop selector = sysOop(unwindReturnSelectorOopX);
    uint32_t m = dnuLinks.findMethod(selector, classOf(c));
    if (m < lookupSmallestNMethod) {
        oop args[2] = {value, u};
        dispatchDoesNotUnderstand(2, c, selector, 0, args);
    }
    pushTranslated(m + nmLayout.glueEntry);
    pushTranslated(u);
    pushTranslated(value);
    pushTranslated(c);
    resumeThrough(&resumeTranslatedPop3b);
}

namespace {
// The context code's failed bottom-frame return names its home here.
void recordCannotReturnHome(oop home) { cannotReturnHome = home; }
}  // namespace

// The glue's resend, cannotReturn:, cannotResume and non-local return slots, the send path's
// doesNotUnderstand: hook and the context code's failed-return hook all lead here.
void registerDnuRoutines() {
    dnuLinks.findMethod = findMethodTranslating;
    dnuLinks.resume = resumeInGlue;
    glueRoutines.dnuWith0Args = dnuWith0Args;
    glueRoutines.dnuWith1Arg = dnuWith1Arg;
    glueRoutines.dnuWith2Args = dnuWith2Args;
    glueRoutines.dnuWith3Args = dnuWith3Args;
    glueRoutines.dnuWithNArgs = dnuWithNArgs;
    glueRoutines.dnuFromGlue = dnuFromGlue;
    glueRoutines.sendCannotReturn = sendCannotReturn;
    glueRoutines.sendCannotResume = sendCannotResume;
    glueRoutines.nonLocalReturn = nonLocalReturn;
    sendLinks.prepareDoesNotUnderstand = prepareDoesNotUnderstand;
    contextLinks.setCannotReturnHome = recordCannotReturnHome;
}
