/* The entry every callback thunk calls: the C part fills an answer record, which is loaded into eax, edx and the x87 top. */
        .intel_syntax noprefix

/* Offsets in the CallbackAnswer record (ntCallback.h). */
#define CA_LOW 0
#define CA_HIGH 4
#define CA_VALUE 8
#define CA_KIND 16

        .text
/* callbackThunkEntry(block, sp): cdecl; the record lies in this frame at ebp-24. */
        .globl _callbackThunkEntry
_callbackThunkEntry:
        push ebp
        mov ebp, esp
        sub esp, 24
        lea eax, [ebp-24]
        push eax
        push dword ptr [ebp+12]
        push dword ptr [ebp+8]
        call _callbackAnswer
        add esp, 12
        mov eax, dword ptr [ebp-24+CA_LOW]
        mov edx, dword ptr [ebp-24+CA_HIGH]
        cmp dword ptr [ebp-24+CA_KIND], 0
        je 1f
        fld qword ptr [ebp-24+CA_VALUE]
1:      mov esp, ebp
        pop ebp
        ret
