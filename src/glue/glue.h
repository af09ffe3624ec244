// The C view of the glue: its entries, its tables, its globals and the routines it calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include "glue/glueOffsets.h"
#include "stack/stZone.h"

// The engine routines the glue calls, one slot each; every slot starts as a fatal report naming
// the routine, and the module that owns a routine stores it at start-up (tests store their own).
struct GlueRoutines {
    uint32_t (*sendMissKind0)(uint32_t receiver, uint32_t selector, uint32_t numArgs);
    uint32_t (*sendMissKind1)(uint32_t receiver, uint32_t selector, uint32_t numArgs);
    uint32_t (*sendMissKind2)(uint32_t receiver, uint32_t selector, uint32_t numArgs);
    uint32_t (*superSendMiss)(uint32_t receiver, uint32_t selector, uint32_t cls, uint32_t numArgs);
    uint32_t (*closedPicMiss)(uint32_t receiver, uint32_t pic);
    uint32_t (*openPicMiss)(uint32_t receiver, uint32_t pic);
    uint32_t (*inlineCacheMiss)(uint32_t receiver);
    uint32_t (*dnuFromGlue)(uint32_t selector, uint32_t numArgs, uint32_t receiver, uint32_t esi, uint32_t edi);
    uint32_t (*sendCannotResume)();
    uint32_t (*sendBadBytecodeAt)(uint32_t receiver);
    uint32_t (*thisContextFromGlue)();
    uint32_t (*stackOverflowEntry)();
    uint32_t (*stackOverflowEntryWithValue)(uint32_t value);
    uint32_t (*pollInterruptsFromGlue)();
    uint32_t (*notBooleanFromGlue)(uint32_t value, uint32_t ecx);
    uint32_t (*notBooleanAfterTrue)(uint32_t value, uint32_t ecx);
    uint32_t (*notBooleanAfterFalse)(uint32_t value, uint32_t ecx);
    uint32_t (*makeFullBlockClosure)(uint32_t ebx);
    uint32_t (*makeFullCopyingBlockClosure)(uint32_t ebx, uint32_t esi);
    uint32_t (*makeCopyingBlockClosure)(uint32_t ebx, uint32_t esi);
    uint32_t (*makeCopyingBlock1Closure)(uint32_t ebx, uint32_t esi);
    uint32_t (*consArray)(uint32_t ebx);
    uint32_t (*createArray)(uint32_t esi);
    uint32_t (*nonLocalReturn)(uint32_t value, uint32_t depth);
    uint32_t (*fetchContextInstVar)(uint32_t context, uint32_t byteOffset);
    uint32_t (*storeContextInstVarChecked)(uint32_t context, uint32_t value, uint32_t index);
    void (*storeCheck)(ObjectHeader* target, oop value);
    uint32_t (*sendImmutableStore)(uint32_t target, uint32_t value, uint32_t index);
    uint32_t (*rootReturn)();
    uint32_t (*sendCannotReturn)(uint32_t value);
    uint32_t (*dnuWith0Args)(uint32_t receiver);
    uint32_t (*dnuWith1Arg)(uint32_t receiver, uint32_t esi);
    uint32_t (*dnuWith2Args)(uint32_t receiver, uint32_t esi, uint32_t edi);
    uint32_t (*dnuWith3Args)(uint32_t receiver, uint32_t esi, uint32_t edi);
    uint32_t (*dnuWithNArgs)(uint32_t receiver, uint32_t esi, uint32_t edi);
    uint32_t (*upCallThrough0)(uint32_t fn, uint32_t receiver);
    uint32_t (*upCallThrough1)(uint32_t fn, uint32_t receiver, uint32_t arg);
    uint32_t (*upCallThrough2)(uint32_t fn, uint32_t receiver, uint32_t arg1, uint32_t arg2);
    uint32_t (*upCallThrough3)(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi);
    uint32_t (*upCallThroughN)(uint32_t fn, uint32_t receiver, uint32_t esi, uint32_t edi, uint32_t numArgs);
};
static_assert(sizeof(GlueRoutines) == 4 * GR_COUNT, "one word per routine slot");
static_assert(offsetof(GlueRoutines, superSendMiss) == 4 * GR_SUPERSENDMISS, "slot order");
static_assert(offsetof(GlueRoutines, thisContextFromGlue) == 4 * GR_THISCONTEXTFROMGLUE, "slot order");
static_assert(offsetof(GlueRoutines, fetchContextInstVar) == 4 * GR_FETCHCONTEXTINSTVAR, "slot order");
static_assert(offsetof(GlueRoutines, storeCheck) == 4 * GR_STORECHECK, "slot order");
static_assert(offsetof(GlueRoutines, rootReturn) == 4 * GR_ROOTRETURN, "slot order");
static_assert(offsetof(GlueRoutines, dnuWithNArgs) == 4 * GR_DNUWITHNARGS, "slot order");
static_assert(offsetof(GlueRoutines, upCallThrough0) == 4 * GR_UPCALLTHROUGH0, "slot order");
static_assert(offsetof(GlueRoutines, upCallThroughN) == 4 * GR_UPCALLTHROUGHN, "slot order");
static_assert(offsetof(Stack, sp) == STACK_SP && offsetof(Stack, fp) == STACK_FP, "Stack words");
static_assert(offsetof(Stack, numArgs) == STACK_NUMARGS && offsetof(Stack, receiver) == STACK_RECEIVER, "Stack words");
static_assert(offsetof(Stack, arg) == STACK_ARG0 && offsetof(Stack, failAddr) == STACK_FAILADDR, "Stack words");
static_assert(offsetof(Stack, primErr) == STACK_PRIMERR, "Stack words");

// Indices of glueEntryTable.
enum GlueEntryX : uint32_t {
    glueCodeStartX = 0,
    glueCodeEndX = 1,
    rootReturnGlueX = 2,
    cannotReturnGlueX = 3,
    dnuResendGlue0X = 4,     // then 1, 2, 3 and N
    primFailResumeX = 9,
    primFailExitX = 10,
    glueEntryCount = 11,
};
constexpr uint32_t sendMissGlueCount = 20;      // index kind * 5 + min(argument count, 4)
constexpr uint32_t primGlueCount = 5;           // index min(argument count, 4)

// The index of a send-miss glue for a send kind (0-2, 3 for super sends) and an argument count.
inline uint32_t sendMissGlueIndex(uint32_t kind, uint32_t numArgs) { return kind * 5 + (numArgs < 4 ? numArgs : 4); }

extern "C" {
extern GlueRoutines glueRoutines;

// The native stack recorded by markNativeStack: where every engine routine called from
// translated code starts, and the exception chain that goes with it.
extern uint32_t nativeStackPointer, nativeFramePointer, nativeExceptionChain;
// ebx, esi and edi as markNativeStack found them, given back when it returns again.
extern uint32_t nativeSavedRegisters[3];
// The class whose superclass starts a super send's lookup, stored by the send site.
extern uint32_t superSendClass;

extern uint32_t glueEntryTable[glueEntryCount];
extern uint32_t sendMissGlueTable[sendMissGlueCount];
extern uint32_t primCallGlueTable[primGlueCount];
extern uint32_t primCallGlueTable2[primGlueCount];
extern uint32_t primDispatchGlueTable[primGlueCount];

// Records the native stack and answers 0; answers again, non-zero, when callOnNativeStack
// continues at the address it stored into *slot.
__attribute__((returns_twice)) uint32_t markNativeStack(uint32_t* slot);
// On the recorded native stack calls fn(arg, cont), then continues at cont with fn's answer.
[[noreturn]] void callOnNativeStack(uint32_t arg, uint32_t (*fn)(uint32_t arg, uint32_t cont), uint32_t cont);

// Resume entries: reload esp and ebp from currentStack (abandoning the native stack), load the
// registers the name says and return into translated code.
[[noreturn]] void resumeTranslatedResult();
[[noreturn]] void resumeTranslatedResult2();
[[noreturn]] void resumeTranslatedPop1();
[[noreturn]] void resumeTranslatedPop1b();
[[noreturn]] void resumeTranslatedPop1c();
[[noreturn]] void resumeTranslatedPop2();
[[noreturn]] void resumeTranslatedPop3();
[[noreturn]] void resumeTranslatedPop3b();

// Entries called from translated code (their register protocols are not C calls).
void glueCodeStart();
void glueCodeEnd();
void sendMissKind0Glue0(), sendMissKind0Glue1(), sendMissKind0Glue2(), sendMissKind0Glue3(), sendMissKind0GlueN();
void sendMissKind1Glue0(), sendMissKind1Glue1(), sendMissKind1Glue2(), sendMissKind1Glue3(), sendMissKind1GlueN();
void sendMissKind2Glue0(), sendMissKind2Glue1(), sendMissKind2Glue2(), sendMissKind2Glue3(), sendMissKind2GlueN();
void superSendMissGlue0(), superSendMissGlue1(), superSendMissGlue2(), superSendMissGlue3(), superSendMissGlueN();
void picMissGlue(), openPicMissGlue(), icMissGlue(), dnuGlue(), cannotResumeGlue(), badBytecodeGlue();
void thisContextGlue(), stackOverflowGlue(), stackOverflowPushGlue(), interruptCheckGlue();
void notBooleanGlue(), notBooleanAfterTrueGlue(), notBooleanAfterFalseGlue();
void fullBlockClosureGlue(), fullCopyingBlockClosureGlue(), copyingBlockClosureGlue(), copyingBlock1ClosureGlue();
void consArrayGlue(), createArrayGlue(), nonLocalReturnGlue(), instVarFetchGlue(), contextStoreGlue();
void storeCheckGlue(), immutableStoreGlue(), primInFrameGlue();
void primCallGlue0(), primCallGlue1(), primCallGlue2(), primCallGlue3(), primCallGlueN(), primCallGlueSp();
void primDispatchGlue0(), primDispatchGlue1(), primDispatchGlue2(), primDispatchGlue3(), primDispatchGlueN();
void primFailExit(), primFailResume();
// Entries reached from engine routines.
void rootReturnGlue(), cannotReturnGlue();
void dnuResendGlue0(), dnuResendGlue1(), dnuResendGlue2(), dnuResendGlue3(), dnuResendGlueN();
}

// The address of a glue entry.
inline uint32_t glueAddress(void (*entry)()) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry)); }
// True when an address lies inside the glue code.
inline bool isGlueAddress(uint32_t address) {
    return address >= glueEntryTable[glueCodeStartX] && address < glueEntryTable[glueCodeEndX];
}
// Everything markNativeStack records, as one value: a nested entry into Smalltalk saves the
// current mark, marks anew, and puts the saved mark back when it is done.
struct NativeStackMark {
    uint32_t stackPointer, framePointer, exceptionChain, savedRegisters[3];
};
// The current mark.
inline NativeStackMark saveNativeStackMark() {
    return {nativeStackPointer, nativeFramePointer, nativeExceptionChain,
            {nativeSavedRegisters[0], nativeSavedRegisters[1], nativeSavedRegisters[2]}};
}
// Makes a saved mark current again.
inline void restoreNativeStackMark(const NativeStackMark& m) {
    nativeStackPointer = m.stackPointer;
    nativeFramePointer = m.framePointer;
    nativeExceptionChain = m.exceptionChain;
    for (int i = 0; i < 3; i++) nativeSavedRegisters[i] = m.savedRegisters[i];
}

// Resets every routine slot to its fatal report, then stores the routines the engine already has.
void initGlueRoutines();
// Hands the glue's addresses to the stack zone (bottom-frame return) and the send glue table.
void installGlue();
// Checks the glue's tables against its entries; a text naming the first fault, or 0.
const char* verifyGlueTables();
