/* The glue: every passage between translated code on a Stack and engine routines on the native stack. */
#include "glue/glueOffsets.h"

        .intel_syntax noprefix

/* ------------------------------------------------------------------------------------------ */
/* Globals shared with the engine. */

        .data
        .align 4
        .globl _nativeStackPointer, _nativeFramePointer, _nativeExceptionChain, _nativeSavedRegisters
        .globl _superSendClass
_nativeStackPointer:    .long 0
_nativeFramePointer:    .long 0
_nativeExceptionChain:  .long 0
_nativeSavedRegisters:  .long 0, 0, 0       /* ebx, esi, edi of the marking function */
_superSendClass:        .long 0

/* ------------------------------------------------------------------------------------------ */
/* Helpers. */

/* Saves the translated esp and ebp in currentStack and moves to the native stack. */
.macro TO_NATIVE
        mov eax, dword ptr [_currentStack]
        mov dword ptr [eax+STACK_SP], esp
        mov dword ptr [eax+STACK_FP], ebp
        mov esp, dword ptr [_nativeStackPointer]
.endm

/* Moves back onto whatever Stack is current now. */
.macro TO_TRANSLATED
        mov eax, dword ptr [_currentStack]
        mov esp, dword ptr [eax+STACK_SP]
        mov ebp, dword ptr [eax+STACK_FP]
.endm

/* Puts the thread's exception chain back to where the native stack was recorded (when it was). */
.macro RESTORE_CHAIN
        mov eax, dword ptr [_nativeExceptionChain]
        test eax, eax
        jz 91f
        mov dword ptr fs:[0], eax
91:
.endm

/* One entry of the ordinary call shape: routine slot, whether its answer goes to ebx, and the
   registers to push (last argument first). */
.macro GLUE_CALL name, slot, result, r1, r2, r3, r4, r5
        .globl _\name
_\name:
        TO_NATIVE
        .ifnb \r1
        push \r1
        .endif
        .ifnb \r2
        push \r2
        .endif
        .ifnb \r3
        push \r3
        .endif
        .ifnb \r4
        push \r4
        .endif
        .ifnb \r5
        push \r5
        .endif
        call dword ptr [_glueRoutines + 4*\slot]
        .if \result
        mov ebx, eax
        .endif
        TO_TRANSLATED
        ret
.endm

/* The send-miss entries of one kind for 0 to 3 arguments and the N form (count in ecx). */
.macro SEND_MISS kind, slot
        GLUE_CALL sendMissKind\kind\()Glue0, \slot, 0, 0, edx, ebx
        GLUE_CALL sendMissKind\kind\()Glue1, \slot, 0, 1, edx, ebx
        GLUE_CALL sendMissKind\kind\()Glue2, \slot, 0, 2, edx, ebx
        GLUE_CALL sendMissKind\kind\()Glue3, \slot, 0, 3, edx, ebx
        GLUE_CALL sendMissKind\kind\()GlueN, \slot, 0, ecx, edx, ebx
.endm

/* One super-send-miss entry: the count (or ecx), superSendClass, the selector, the receiver. */
.macro SUPER_MISS name, count
        .globl _\name
_\name:
        TO_NATIVE
        push \count
        push dword ptr [_superSendClass]
        push edx
        push ebx
        call dword ptr [_glueRoutines + 4*GR_SUPERSENDMISS]
        TO_TRANSLATED
        ret
.endm

/* Primitive glue, first step: the failure address popped, the translated registers saved, the
   native stack taken and the receiver recorded. */
.macro PRIM_ENTER
        mov eax, dword ptr [_currentStack]
        pop dword ptr [eax+STACK_FAILADDR]
        mov dword ptr [eax+STACK_SP], esp
        mov dword ptr [eax+STACK_FP], ebp
        mov esp, dword ptr [_nativeStackPointer]
        mov dword ptr [eax+STACK_RECEIVER], ebx
.endm

/* Primitive glue after the call (answer in ebx): back onto the current Stack; when an engine
   routine built the method's frame meanwhile, the answer goes above its top of stack. */
.macro PRIM_DELIVER
        TO_TRANSLATED
        cmp dword ptr [eax+STACK_RECEIVER], 0
        jne 92f
        mov dword ptr [esp+4], ebx
        mov dword ptr [eax+STACK_NUMARGS], 0
92:
.endm

/* ------------------------------------------------------------------------------------------ */
/* The glue code, between its two markers. */

        .section .glue,"xr"
        .globl _glueCodeStart, _glueCodeEnd
_glueCodeStart:
        ret

/* Entering and leaving Smalltalk. */

/* markNativeStack(slot): records the caller's native esp, ebp, exception chain and callee-saved
   registers; *slot := the return address; answers 0 (and later, through callOnNativeStack,
   something else). */
        .globl _markNativeStack
_markNativeStack:
        mov eax, dword ptr [esp+4]
        mov ecx, dword ptr [esp]
        mov dword ptr [eax], ecx
        lea eax, [esp+4]
        mov dword ptr [_nativeStackPointer], eax
        mov dword ptr [_nativeFramePointer], ebp
        mov eax, dword ptr fs:[0]
        mov dword ptr [_nativeExceptionChain], eax
        mov dword ptr [_nativeSavedRegisters], ebx
        mov dword ptr [_nativeSavedRegisters+4], esi
        mov dword ptr [_nativeSavedRegisters+8], edi
        xor eax, eax
        ret

/* callOnNativeStack(arg, fn, cont): on the recorded native stack (with its exception chain)
   calls fn(arg, cont), then continues at cont with fn's answer in eax and the marking
   function's callee-saved registers back. */
        .globl _callOnNativeStack
_callOnNativeStack:
        mov esi, dword ptr [esp+4]
        mov edi, dword ptr [esp+8]
        mov ebx, dword ptr [esp+12]
        RESTORE_CHAIN
        mov esp, dword ptr [_nativeStackPointer]
        mov ebp, dword ptr [_nativeFramePointer]
        push ebx
        push esi
        call edi
        add esp, 8
        mov ecx, ebx
        mov ebx, dword ptr [_nativeSavedRegisters]
        mov esi, dword ptr [_nativeSavedRegisters+4]
        mov edi, dword ptr [_nativeSavedRegisters+8]
        jmp ecx

/* Resume entries: engine routines jump here, abandoning the native stack. */

        .globl _resumeTranslatedResult, _resumeTranslatedResult2
_resumeTranslatedResult:
_resumeTranslatedResult2:
        RESTORE_CHAIN
        TO_TRANSLATED
        mov ebx, dword ptr [esp+4]
        ret

        .globl _resumeTranslatedPop1, _resumeTranslatedPop1b, _resumeTranslatedPop1c
_resumeTranslatedPop1:
_resumeTranslatedPop1b:
_resumeTranslatedPop1c:
        RESTORE_CHAIN
        TO_TRANSLATED
        pop ebx
        ret

        .globl _resumeTranslatedPop2
_resumeTranslatedPop2:
        RESTORE_CHAIN
        TO_TRANSLATED
        pop ebx
        pop esi
        ret

        .globl _resumeTranslatedPop3, _resumeTranslatedPop3b
_resumeTranslatedPop3:
_resumeTranslatedPop3b:
        RESTORE_CHAIN
        TO_TRANSLATED
        pop ebx
        pop esi
        pop edi
        ret

/* Primitive glue. */

        .globl _primCallGlue0
_primCallGlue0:
        PRIM_ENTER
        push ebx
        call edx
        mov ebx, eax
        PRIM_DELIVER
        mov dword ptr [eax+STACK_RECEIVER], 0
        ret

        .globl _primCallGlue1
_primCallGlue1:
        PRIM_ENTER
        mov dword ptr [eax+STACK_ARG0], esi
        push esi
        push ebx
        call edx
        mov ebx, eax
        PRIM_DELIVER
        mov dword ptr [eax+STACK_RECEIVER], 0
        ret

        .globl _primCallGlue2
_primCallGlue2:
        PRIM_ENTER
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push edi
        push esi
        push ebx
        call edx
        mov ebx, eax
        PRIM_DELIVER
        mov dword ptr [eax+STACK_RECEIVER], 0
        ret

        .globl _primCallGlue3, _primCallGlueN
_primCallGlue3:
        mov ecx, 3
_primCallGlueN:
        PRIM_ENTER
        mov dword ptr [eax+STACK_NUMARGS], ecx
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push edi
        push esi
        mov eax, dword ptr [eax+STACK_SP]
        sub ecx, 2
        jle 2f
1:      add eax, 4
        push dword ptr [eax]
        dec ecx
        jnz 1b
2:      push ebx
        call edx
        mov ebx, eax
        PRIM_DELIVER
/* Shared tail of the forms with stacked arguments: 0 fails; else back to the sender, dropping the
   stacked arguments and the receiver slot. */
primStackedResult:
        test ebx, ebx
        jz _primFailExit
        mov dword ptr [eax+STACK_RECEIVER], 0
        pop ecx
        mov edx, dword ptr [eax+STACK_NUMARGS]
        cmp edx, 2
        jbe 3f
        lea esp, [esp+4*edx-4]
3:      jmp ecx

        .globl _primCallGlueSp
_primCallGlueSp:
        PRIM_ENTER
        mov dword ptr [eax+STACK_NUMARGS], ecx
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push dword ptr [eax+STACK_SP]
        push ecx
        push ebx
        call edx
        mov ebx, eax
        PRIM_DELIVER
        jmp primStackedResult

/* User-primitive dispatch: the call-through routine of the count gets the function first. */
        .globl _primDispatchGlue0
_primDispatchGlue0:
        PRIM_ENTER
        push ebx
        push edx
        call dword ptr [_glueRoutines + 4*GR_UPCALLTHROUGH0]
        jmp primDispatchResult

        .globl _primDispatchGlue1
_primDispatchGlue1:
        PRIM_ENTER
        mov dword ptr [eax+STACK_ARG0], esi
        push esi
        push ebx
        push edx
        call dword ptr [_glueRoutines + 4*GR_UPCALLTHROUGH1]
        jmp primDispatchResult

        .globl _primDispatchGlue2
_primDispatchGlue2:
        PRIM_ENTER
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push edi
        push esi
        push ebx
        push edx
        call dword ptr [_glueRoutines + 4*GR_UPCALLTHROUGH2]
/* Answer of a 0-2-argument dispatch: 0 fails; else straight back to the sender. */
primDispatchResult:
        mov ebx, eax
        PRIM_DELIVER
        test ebx, ebx
        jz _primFailExit
        mov dword ptr [eax+STACK_RECEIVER], 0
        ret

        .globl _primDispatchGlue3
_primDispatchGlue3:
        PRIM_ENTER
        mov dword ptr [eax+STACK_NUMARGS], 3
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push edi
        push esi
        push ebx
        push edx
        call dword ptr [_glueRoutines + 4*GR_UPCALLTHROUGH3]
        mov ebx, eax
        PRIM_DELIVER
        jmp primStackedResult

        .globl _primDispatchGlueN
_primDispatchGlueN:
        PRIM_ENTER
        mov dword ptr [eax+STACK_NUMARGS], ecx
        mov dword ptr [eax+STACK_ARG0], esi
        mov dword ptr [eax+STACK_ARG1], edi
        push ecx
        push edi
        push esi
        push ebx
        push edx
        call dword ptr [_glueRoutines + 4*GR_UPCALLTHROUGHN]
        mov ebx, eax
        PRIM_DELIVER
        jmp primStackedResult

/* Failure of a primitive with stacked arguments: the method's failure code with the entry's
   registers and the error code in edx. */
        .globl _primFailExit
_primFailExit:
        mov eax, dword ptr [_currentStack]
        mov ebx, dword ptr [eax+STACK_RECEIVER]
        mov edx, dword ptr [eax+STACK_PRIMERR]
        mov esi, dword ptr [eax+STACK_ARG0]
        mov edi, dword ptr [eax+STACK_ARG1]
        mov dword ptr [eax+STACK_RECEIVER], 0
        jmp dword ptr [eax+STACK_FAILADDR]

/* Failure of a 0-2-argument primitive (returned into by its glue): the failure code with the
   error code in edx and the arguments restored. */
        .globl _primFailResume
_primFailResume:
        mov eax, dword ptr [_currentStack]
        mov edx, dword ptr [eax+STACK_PRIMERR]
        mov esi, dword ptr [eax+STACK_ARG0]
        mov edi, dword ptr [eax+STACK_ARG1]
        jmp dword ptr [eax+STACK_FAILADDR]

/* A primitive run from inside its method's built frame. */
        .globl _primInFrameGlue
_primInFrameGlue:
        TO_NATIVE
        push ebx
        call _callPrimitiveInFrame
        mov ebx, eax
        TO_TRANSLATED
        ret

/* Send misses. */
        SEND_MISS 0, GR_SENDMISSKIND0
        SEND_MISS 1, GR_SENDMISSKIND1
        SEND_MISS 2, GR_SENDMISSKIND2
        SUPER_MISS superSendMissGlue0, 0
        SUPER_MISS superSendMissGlue1, 1
        SUPER_MISS superSendMissGlue2, 2
        SUPER_MISS superSendMissGlue3, 3
        SUPER_MISS superSendMissGlueN, ecx

/* Inline caches: the routine leaves the address to continue at on top of the translated stack. */
        GLUE_CALL picMissGlue, GR_CLOSEDPICMISS, 0, ecx, ebx
        GLUE_CALL openPicMissGlue, GR_OPENPICMISS, 0, ecx, ebx
        GLUE_CALL icMissGlue, GR_INLINECACHEMISS, 0, ebx

/* Fast paths that stay in translated code when they can. */
        .globl _thisContextGlue
_thisContextGlue:
        test byte ptr [ebp-8], 1
        jz 1f
        mov ebx, dword ptr [ebp-4]
        ret
1:      TO_NATIVE
        call dword ptr [_glueRoutines + 4*GR_THISCONTEXTFROMGLUE]
        mov ebx, eax
        TO_TRANSLATED
        ret

        .globl _instVarFetchGlue
_instVarFetchGlue:
        test byte ptr [ebx+4], 1
        jnz 1f
        mov eax, dword ptr [ebx]
        mov ebx, dword ptr [eax+ecx]
        ret
1:      TO_NATIVE
        push ecx
        push ebx
        call dword ptr [_glueRoutines + 4*GR_FETCHCONTEXTINSTVAR]
        mov ebx, eax
        TO_TRANSLATED
        ret

/* The rest of the entries that translated code calls. */
        GLUE_CALL dnuGlue, GR_DNUFROMGLUE, 0, edi, esi, ebx, ecx, edx
        GLUE_CALL cannotResumeGlue, GR_SENDCANNOTRESUME, 0
        GLUE_CALL badBytecodeGlue, GR_SENDBADBYTECODEAT, 0, ebx
        GLUE_CALL stackOverflowGlue, GR_STACKOVERFLOWENTRY, 0
        GLUE_CALL stackOverflowPushGlue, GR_STACKOVERFLOWENTRYWITHVALUE, 0, edx
        GLUE_CALL interruptCheckGlue, GR_POLLINTERRUPTSFROMGLUE, 0
        GLUE_CALL notBooleanGlue, GR_NOTBOOLEANFROMGLUE, 0, ecx, ebx
        GLUE_CALL notBooleanAfterTrueGlue, GR_NOTBOOLEANAFTERTRUE, 0, ecx, ebx
        GLUE_CALL notBooleanAfterFalseGlue, GR_NOTBOOLEANAFTERFALSE, 0, ecx, ebx
        GLUE_CALL fullBlockClosureGlue, GR_MAKEFULLBLOCKCLOSURE, 1, ebx
        GLUE_CALL fullCopyingBlockClosureGlue, GR_MAKEFULLCOPYINGBLOCKCLOSURE, 1, esi, ebx
        GLUE_CALL copyingBlockClosureGlue, GR_MAKECOPYINGBLOCKCLOSURE, 1, esi, ebx
        GLUE_CALL copyingBlock1ClosureGlue, GR_MAKECOPYINGBLOCK1CLOSURE, 1, esi, ebx
        GLUE_CALL consArrayGlue, GR_CONSARRAY, 1, ebx
        GLUE_CALL createArrayGlue, GR_CREATEARRAY, 1, esi
        GLUE_CALL nonLocalReturnGlue, GR_NONLOCALRETURN, 1, esi, ebx
        GLUE_CALL contextStoreGlue, GR_STORECONTEXTINSTVARCHECKED, 1, ecx, ebx, esi
        GLUE_CALL storeCheckGlue, GR_STORECHECK, 0, ebx, esi
        GLUE_CALL immutableStoreGlue, GR_SENDIMMUTABLESTORE, 0, ecx, ebx, esi

/* Entries whose addresses engine routines push on the translated stack. */
        GLUE_CALL rootReturnGlue, GR_ROOTRETURN, 0
        GLUE_CALL cannotReturnGlue, GR_SENDCANNOTRETURN, 0, ebx
        GLUE_CALL dnuResendGlue0, GR_DNUWITH0ARGS, 0, ebx
        GLUE_CALL dnuResendGlue1, GR_DNUWITH1ARG, 0, esi, ebx
        GLUE_CALL dnuResendGlue2, GR_DNUWITH2ARGS, 0, edi, esi, ebx
        GLUE_CALL dnuResendGlue3, GR_DNUWITH3ARGS, 0, edi, esi, ebx
        GLUE_CALL dnuResendGlueN, GR_DNUWITHNARGS, 0, edi, esi, ebx

_glueCodeEnd:
        ret

/* ------------------------------------------------------------------------------------------ */
/* The tables through which the engine and the translator find the glue. */

        .section .gluedat,"dw"
        .align 4
        .globl _glueEntryTable
_glueEntryTable:
        .long _glueCodeStart, _glueCodeEnd, _rootReturnGlue, _cannotReturnGlue
        .long _dnuResendGlue0, _dnuResendGlue1, _dnuResendGlue2, _dnuResendGlue3, _dnuResendGlueN
        .long _primFailResume, _primFailExit

        .globl _sendMissGlueTable
_sendMissGlueTable:
        .long _sendMissKind0Glue0, _sendMissKind0Glue1, _sendMissKind0Glue2, _sendMissKind0Glue3, _sendMissKind0GlueN
        .long _sendMissKind1Glue0, _sendMissKind1Glue1, _sendMissKind1Glue2, _sendMissKind1Glue3, _sendMissKind1GlueN
        .long _sendMissKind2Glue0, _sendMissKind2Glue1, _sendMissKind2Glue2, _sendMissKind2Glue3, _sendMissKind2GlueN
        .long _superSendMissGlue0, _superSendMissGlue1, _superSendMissGlue2, _superSendMissGlue3, _superSendMissGlueN

        .globl _primCallGlueTable, _primCallGlueTable2, _primDispatchGlueTable
_primCallGlueTable:
        .long _primCallGlue0, _primCallGlue1, _primCallGlue2, _primCallGlue3, _primCallGlueN
_primCallGlueTable2:
        .long _primCallGlue0, _primCallGlue1, _primCallGlue2, _primCallGlue3, _primCallGlueN
_primDispatchGlueTable:
        .long _primDispatchGlue0, _primDispatchGlue1, _primDispatchGlue2, _primDispatchGlue3, _primDispatchGlueN
