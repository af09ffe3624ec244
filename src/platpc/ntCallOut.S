/* The guarded native call of the C call-out: argument area on the native stack, exception frame, result registers. */
        .intel_syntax noprefix

/* Offsets in the NativeCall record (ntCallOut.h checks them). */
#define NC_FUNCTION 0
#define NC_AREABYTES 4
#define NC_FILL 8
#define NC_FINISH 12
#define NC_CONTEXT 16
#define NC_RESULTLOW 20
#define NC_FLOAT 24
#define NC_RESULTHIGH 32
#define NC_POPFLOAT 36
#define NC_OUTCOME 52
#define NC_ANSWER 56
#define PAGE 4096

        .text
/* nativeCallGuarded(call): the exception registration lies at ebp-28 {previous, handler, call,
   ebp}; the handler that takes an exception resumes at nativeCallRecover with esp there. esi
   keeps the area's start across the call, whether the callee pops its arguments or not. */
        .globl _nativeCallGuarded
_nativeCallGuarded:
        push ebp
        mov ebp, esp
        push ebx
        push esi
        push edi
        mov ebx, dword ptr [ebp+8]
        mov dword ptr [ebx+NC_OUTCOME], 0
        push ebp
        push ebx
        push offset _nativeCallGuardHandler
        push dword ptr fs:[0]
        mov dword ptr fs:[0], esp
        mov ecx, dword ptr [ebx+NC_AREABYTES]
        add ecx, 3
        and ecx, -4
1:      cmp ecx, PAGE
        jb 2f
        sub esp, PAGE
        test dword ptr [esp], esp
        sub ecx, PAGE
        jmp 1b
2:      sub esp, ecx
        test dword ptr [esp], esp
        mov esi, esp
        push esi
        push dword ptr [ebx+NC_CONTEXT]
        call dword ptr [ebx+NC_FILL]
        add esp, 8
        test eax, eax
        jz 4f
        call dword ptr [ebx+NC_FUNCTION]
        mov dword ptr [ebx+NC_RESULTLOW], eax
        mov dword ptr [ebx+NC_RESULTHIGH], edx
        cmp dword ptr [ebx+NC_POPFLOAT], 0
        je 3f
        fstp qword ptr [ebx+NC_FLOAT]
3:      mov dword ptr [ebx+NC_OUTCOME], 1
        mov esp, esi            /* below the area, so the struct-result buffer stays intact */
        push ebx
        push dword ptr [ebx+NC_CONTEXT]
        call dword ptr [ebx+NC_FINISH]
        add esp, 8
        mov dword ptr [ebx+NC_ANSWER], eax
4:      lea esp, [ebp-28]
        pop dword ptr fs:[0]
        mov eax, dword ptr [ebx+NC_OUTCOME]
        lea esp, [ebp-12]
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret

/* Reached from the handler with esp at the registration and ebp restored; the chain is cut
   back to what it was before the call. */
        .globl _nativeCallRecover
_nativeCallRecover:
        mov ebx, dword ptr [esp+8]
        mov dword ptr [ebx+NC_OUTCOME], 2
        jmp 4b
