/* The entry of COM callback thunks and of retired thunks. */
        .intel_syntax noprefix
        .text
/* comCallbackEntry(sp): [ebp+4] is the thunk's return address, [ebp+8] the client's stack
   pointer; the dispatcher fills a 24-byte result record {eax, edx, double, on x87}. */
        .globl _comCallbackEntry
_comCallbackEntry:
        push ebp
        mov ebp, esp
        sub esp, 24
        mov eax, esp
        push eax
        push dword ptr [ebp+4]
        push dword ptr [ebp+8]
        call _comCallbackDispatch
        add esp, 12
        cmp dword ptr [esp+16], 0
        je 1f
        fld qword ptr [esp+8]
1:      mov eax, dword ptr [esp]
        mov edx, dword ptr [esp+4]
        leave
        ret

/* comRetiredThunkEntry(sp): the table was freed; E_FAIL. */
        .globl _comRetiredThunkEntry
_comRetiredThunkEntry:
        mov eax, 0x80004005
        ret
