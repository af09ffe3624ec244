// User primitives: the call-through routines of the dispatch glue, the user signal's service, the optional-module start-up, and the engine's first function and console entry.
#include "prim/prUserPrims.h"

#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "platpc/ntMain.h"
#include "prim/prCInterface.h"
#include "prim/prUserPrim.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

// Empty, and placed at the very start of the code section (the linker puts .init first), so its
// address is the low end of the engine's own code for the profiler.
extern "C" __attribute__((section(".init"), used, noinline)) void codeStartMarker() { __asm__ volatile(""); }

// A user primitive called with the receiver and fifteen argument words (cdecl: the words beyond
// its own arguments are ignored), and the forms for fewer.
using UserFn0 = oop (*)(oop);
using UserFn1 = oop (*)(oop, oop);
using UserFn2 = oop (*)(oop, oop, oop);
using UserFn3 = oop (*)(oop, oop, oop, oop);
using UserFn15 = oop (*)(oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop);

// The function a registration stored, as its call form.
template <typename F>
static F userFunction(uint32_t fn) {
    return reinterpret_cast<F>(static_cast<uintptr_t>(fn));
}

// A 0 answer fails the primitive through the one failure protocol (failure code 0), so the
// method's failure code sees a code of this call and not whatever an earlier failure left.
static uint32_t userAnswer(oop answer, uint32_t argCount) {
    if (answer != 0) return answer;
    return primitiveFailed(failureCode(0), argCount);
}

// The stacked argument k (1-based) of a primitive with n arguments: argument n-2 lies just above
// the return address at the saved sp, argument 1 highest.
static oop stackedArgument(uint32_t k, uint32_t n) { return *wordAt(currentStack->sp + 4 * (n - 1 - k)); }

extern "C" {

uint32_t upCallThrough0(uint32_t fn, uint32_t receiver) {
    return userAnswer(userFunction<UserFn0>(fn)(receiver), 0);
}

uint32_t upCallThrough1(uint32_t fn, uint32_t receiver, uint32_t arg) {
    return userAnswer(userFunction<UserFn1>(fn)(receiver, arg), 1);
}

uint32_t upCallThrough2(uint32_t fn, uint32_t receiver, uint32_t arg1, uint32_t arg2) {
    return userAnswer(userFunction<UserFn2>(fn)(receiver, arg1, arg2), 2);
}

// Argument 1 stays on the Smalltalk stack; esi and edi hold arguments 2 and 3.
uint32_t upCallThrough3(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi) {
    return userAnswer(userFunction<UserFn3>(fn)(receiver, stackedArgument(1, 3), esi, edi), 3);
}

// Arguments 1 .. n-2 from the Smalltalk stack, then esi and edi; registration allows at most 15.
uint32_t upCallThroughN(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi, uint32_t numArgs) {
    uint32_t n = numArgs < 3 ? 3 : numArgs > userPrimitiveMaxArgs ? userPrimitiveMaxArgs : numArgs;
    oop a[userPrimitiveMaxArgs] = {};
    for (uint32_t k = 1; k + 2 <= n; k++) a[k - 1] = stackedArgument(k, n);
    a[n - 2] = esi;
    a[n - 1] = edi;
    oop answer = userFunction<UserFn15>(fn)(receiver, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                             a[10], a[11], a[12], a[13], a[14]);
    return userAnswer(answer, n);
}

// The user signal's service on the engine thread: the installed handler, when there is one.
static void serviceUserSignal() {
    if (UserSignalHandler handler = userSignalHandler) handler();
}

void oeInitialize() {}

// The call-through routines into the dispatch glue's slots and the user signal's service, then
// the optional modules in their fixed order.
void initOptionalModules() {
    glueRoutines.upCallThrough0 = upCallThrough0;
    glueRoutines.upCallThrough1 = upCallThrough1;
    glueRoutines.upCallThrough2 = upCallThrough2;
    glueRoutines.upCallThrough3 = upCallThrough3;
    glueRoutines.upCallThroughN = upCallThroughN;
    interruptServiceRoutines[userSignalInterrupt] = serviceUserSignal;
    oeInitialize();
    initUserModules();
}

// The console entry linked with the interface.
int consoleMainEntry(int argc, char** argv, char** envp) { return engineMainConsole(argc, argv, envp); }

}  // extern "C"

// Kind 6 only in the user range, each with a function and at most 15 arguments; the glue calls
// this file's routines; the oe code is one of the interface's.
const char* verifyUserPrimitives() {
    for (uint32_t number = 0; number < primNumberLimit; number++) {
        const PrimitiveEntry* e = primTableLookup(number);
        if (e->kind != userPrimitiveKind) continue;
        if (number < userPrimitiveFirst) return "user primitive below the user range";
        if (!e->function) return "user primitive without a function";
        if (e->argCount > userPrimitiveMaxArgs) return "user primitive with more than 15 arguments";
    }
    if (glueRoutines.upCallThrough0 != upCallThrough0 || glueRoutines.upCallThrough1 != upCallThrough1 ||
        glueRoutines.upCallThrough2 != upCallThrough2 || glueRoutines.upCallThrough3 != upCallThrough3 ||
        glueRoutines.upCallThroughN != upCallThroughN)
        return "call-through routines not installed";
    if (interruptServiceRoutines[userSignalInterrupt] != serviceUserSignal) return "user signal service not installed";
    if (oeErrorCode >= ciStatusCount) return "oe error code out of range";
    if (upCheckOops == 0) return "oop checks switched off";
    return nullptr;
}
