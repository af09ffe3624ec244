// Virtual memory for the spaces, the stack zone and code; C buffers; guarded foreign memory access.
#include "platpc/ntVirtualMemory.h"
#include "ext/exError.h"
#include <windows.h>
#include <cstdlib>

uint32_t pageSizeBytes = 0;
uint32_t pageMask = 0;
uint32_t heapRangeBase = 0;
uint32_t heapRangeEnd = 0;
uint32_t heapRangeNext = 0;
uint32_t heapReservationBytes = 0;
int placedRegionsAllowed = 1;

void* (*thunkAlloc16)(uint32_t bytes) = nullptr;
void (*thunkFree16)(void* address) = nullptr;
void* (*thunkXlate1632)(uint32_t farPointer) = nullptr;

// Notes of this module: shown nowhere, recorded in lastErrorFlags.
constexpr ErrorFlags vmNoteFlags = 0x90100;
constexpr uint32_t megabyte = 0x100000;

// The address of a pointer as a word.
static inline uint32_t addressOfPointer(const void* p) { return (uint32_t)(uintptr_t)p; }

// Private pages cannot be copy-on-write, so write access maps to read-write protections.
uint32_t protectionForAccess(uint32_t access) {
    static const uint32_t table[8] = {
        PAGE_NOACCESS,       PAGE_READONLY,          PAGE_READWRITE,         PAGE_READWRITE,
        PAGE_EXECUTE,        PAGE_EXECUTE_READ,      PAGE_EXECUTE_READWRITE, PAGE_EXECUTE_READWRITE,
    };
    return table[access & 7];
}

// Reads the page size from the system the first time it is needed.
uint32_t pageSize() {
    if (pageSizeBytes == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        pageSizeBytes = info.dwPageSize;
        pageMask = ~(pageSizeBytes - 1);
    }
    return pageSizeBytes;
}

// Rounds up to whole pages.
static uint32_t roundToPages(uint32_t bytes) {
    uint32_t p = pageSize();
    return (bytes + p - 1) & ~(p - 1);
}

// Three quarters of the failed size, page-rounded down, less one; 0 once below 8 MB.
uint32_t nextHeapReservationSize(uint32_t size) {
    uint32_t next = ((size + 1) / 4 * 3) & ~(pageSize() - 1);
    next -= 1;
    return next < 8 * megabyte ? 0 : next;
}

// Reserves the heap range on first use, then commits upward from its low end.
void* allocHeapPages(uint32_t bytes, uint32_t access) {
    if (heapRangeBase == 0) {
        uint64_t want = ((uint64_t)heapReservationBytes + megabyte - 1) / megabyte * megabyte + megabyte;
        uint32_t size = want > 0xFFF00000u ? 0xFFF00000u : (uint32_t)want;
        void* base = nullptr;
        while (size != 0) {
            base = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
            if (base) break;
            size = nextHeapReservationSize(size);
        }
        if (!base) return nullptr;
        heapRangeBase = addressOfPointer(base);
        heapRangeEnd = heapRangeBase + size;
        heapRangeNext = heapRangeBase;
    }
    if ((uint64_t)heapRangeNext + bytes > heapRangeEnd) return nullptr;
    void* p = VirtualAlloc(reinterpret_cast<void*>(heapRangeNext), bytes, MEM_COMMIT, protectionForAccess(access));
    if (!p) return nullptr;
    heapRangeNext = roundToPages(heapRangeNext + bytes);
    return p;
}

// Gives a region back (decommit, then release); a failure is a note.
static int freeRegion(uint32_t bytes, void* address) {
    if (!VirtualFree(address, bytes, MEM_DECOMMIT) || !VirtualFree(address, 0, MEM_RELEASE)) {
        REPORT_ERROR("couldn't VirtualFree memory.", vmNoteFlags);
        return 0;
    }
    return 1;
}

// Top-down anywhere first; when that lands below floor, walks the free regions upward from floor.
void* reserveMemory(uint32_t bytes, uint32_t floor, uint32_t alignment, uint32_t access, uint32_t* sizeOut) {
    uint32_t size = roundToPages(bytes);
    uint32_t protection = protectionForAccess(access);
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, protection);
    if (p && addressOfPointer(p) >= floor) {
        if (sizeOut) *sizeOut = size;
        return p;
    }
    if (!p && floor == 0) return nullptr;
    if (p) freeRegion(size, p);
    p = nullptr;
    uint32_t page = pageSize();
    uint64_t a = ((uint64_t)floor + page - 1) & ~(uint64_t)(page - 1);
    while (a + size <= 0x100000000ull) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<void*>((uintptr_t)a), &info, sizeof info) < sizeof info) {
            REPORT_ERROR("couldn't VirtualQuery memory.", vmNoteFlags);
            return nullptr;
        }
        uint32_t regionBase = addressOfPointer(info.BaseAddress);
        uint64_t regionEnd = (uint64_t)regionBase + info.RegionSize;
        if (info.State == MEM_FREE && regionEnd - a >= size) {
            p = VirtualAlloc(reinterpret_cast<void*>((uintptr_t)a), size, MEM_RESERVE | MEM_COMMIT, protection);
            if (p) break;
        }
        uint64_t step = info.RegionSize > page ? info.RegionSize : page;
        a = (regionEnd > a ? regionEnd : a + step);
    }
    if (p && addressOfPointer(p) < floor) {
        freeRegion(size, p);
        p = nullptr;
    }
    if (!p) {
        REPORT_ERROR("couldn't VirtualAlloc memory.", vmNoteFlags);
        return nullptr;
    }
    if (sizeOut) *sizeOut = size;
    return p;
}

// Releases a region obtained from reserveMemory.
int releaseMemory(uint32_t bytes, void* address) { return freeRegion(bytes, address); }

// Placed reservation when asked and allowed, else aligned pages from the heap range.
void* allocAlignedRegion(uint32_t bytes, int placed, uint32_t preferredAddress, uint32_t alignment,
                         uint32_t access, int* placedOut, uint32_t* sizeOut) {
    if (placed && placedRegionsAllowed) {
        if (placedOut) *placedOut = 0;
        uint32_t page = pageSize();
        uint32_t floor = (uint32_t)(((uint64_t)preferredAddress + page - 1) & ~(uint64_t)(page - 1));
        void* p = reserveMemory(bytes, floor, alignment > page ? alignment : page, access, sizeOut);
        if (p) {
            if (placedOut) *placedOut = 1;
            return p;
        }
    }
    uint32_t mask = alignment > 4 ? alignment - 1 : 0;
    if (sizeOut) *sizeOut = 0;
    void* p = allocHeapPages(bytes + mask, access);
    if (!p) return nullptr;
    if (sizeOut) *sizeOut = bytes;
    return reinterpret_cast<void*>((addressOfPointer(p) + mask) & ~mask);
}

// Placed regions go back to the system; heap-range regions stay (the range never shrinks).
int freeAlignedRegion(void* address, uint32_t bytes, int placed) {
    if (!placed) return 0;
    return releaseMemory(bytes, address);
}

// The global collector's phase hook: nothing to do on this platform.
void gcPhaseHook(int phase) { memNoop(phase); }

// Does nothing.
int memNoop(int value) { return value; }

// Kind 12 comes from the thunk library; every other kind from the C heap.
void* platMalloc(uint32_t bytes, uint32_t kind) {
    if (kind == memKind16Bit) return thunkAlloc16 ? thunkAlloc16(bytes) : nullptr;
    return std::malloc(bytes);
}

// Releases by the same kind the buffer came from.
void platFree(void* address, uint32_t kind) {
    if (kind == memKind16Bit) {
        if (thunkFree16) thunkFree16(address);
        return;
    }
    std::free(address);
}

// ---------------------------------------------------------------------------------------------
// Guarded access: two small routines whose faults a vectored handler turns into a -1 answer.
// ---------------------------------------------------------------------------------------------

extern "C" {
int32_t ntGuardedStrlenAsm(uint32_t address);
int32_t ntGuardedCopyAsm(uint32_t destination, uint32_t source, uint32_t bytes);
extern char ntGuardedStrlenBegin[], ntGuardedStrlenEnd[], ntGuardedStrlenRecover[];
extern char ntGuardedCopyBegin[], ntGuardedCopyEnd[], ntGuardedCopyRecover[];
}

// The faulting instructions lie between Begin and End; Recover pops the saved registers, answers -1.
asm(R"(
    .text
    .globl _ntGuardedStrlenAsm
    .globl _ntGuardedStrlenBegin
    .globl _ntGuardedStrlenEnd
    .globl _ntGuardedStrlenRecover
_ntGuardedStrlenAsm:
    pushl %edi
    movl 8(%esp), %edi
    xorl %eax, %eax
    movl $-1, %ecx
    cld
_ntGuardedStrlenBegin:
    repne scasb
_ntGuardedStrlenEnd:
    notl %ecx
    decl %ecx
    movl %ecx, %eax
    popl %edi
    ret
_ntGuardedStrlenRecover:
    popl %edi
    movl $-1, %eax
    ret

    .globl _ntGuardedCopyAsm
    .globl _ntGuardedCopyBegin
    .globl _ntGuardedCopyEnd
    .globl _ntGuardedCopyRecover
_ntGuardedCopyAsm:
    pushl %esi
    pushl %edi
    movl 12(%esp), %edi
    movl 16(%esp), %esi
    movl 20(%esp), %ecx
    cld
_ntGuardedCopyBegin:
    rep movsb
_ntGuardedCopyEnd:
    movl 20(%esp), %eax
    popl %edi
    popl %esi
    ret
_ntGuardedCopyRecover:
    popl %edi
    popl %esi
    movl $-1, %eax
    ret
)");

// Resumes a fault inside a guarded routine at its recovery code; lets every other fault pass.
static LONG CALLBACK guardedAccessHandler(EXCEPTION_POINTERS* info) {
    uint32_t eip = info->ContextRecord->Eip;
    if (eip >= addressOfPointer(ntGuardedStrlenBegin) && eip < addressOfPointer(ntGuardedStrlenEnd)) {
        info->ContextRecord->Eip = addressOfPointer(ntGuardedStrlenRecover);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (eip >= addressOfPointer(ntGuardedCopyBegin) && eip < addressOfPointer(ntGuardedCopyEnd)) {
        info->ContextRecord->Eip = addressOfPointer(ntGuardedCopyRecover);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Installs the vectored handler once.
static void ensureGuardHandler() {
    static volatile LONG installed = 0;
    if (InterlockedCompareExchange(&installed, 1, 0) == 0) AddVectoredExceptionHandler(1, guardedAccessHandler);
}

// Translates a kind-12 far pointer through the thunk library; other kinds are flat addresses.
static bool foreignAddress(uint32_t address, uint32_t kind, uint32_t* flat) {
    if (kind != memKind16Bit) {
        *flat = address;
        return true;
    }
    if (!thunkXlate1632) return false;
    *flat = addressOfPointer(thunkXlate1632(address));
    return true;
}

// Measures a foreign C string under the guard.
int32_t guardedStrlen(uint32_t address, uint32_t kind) {
    uint32_t flat;
    if (!foreignAddress(address, kind, &flat)) return -1;
    ensureGuardHandler();
    return ntGuardedStrlenAsm(flat);
}

// Copies out of foreign memory under the guard.
int32_t guardedCopyFrom(void* destination, uint32_t source, uint32_t kind, uint32_t bytes) {
    uint32_t flat;
    if (!foreignAddress(source, kind, &flat)) return -1;
    ensureGuardHandler();
    return ntGuardedCopyAsm(addressOfPointer(destination), flat, bytes);
}

// Copies into foreign memory under the guard.
int32_t guardedCopyTo(uint32_t destination, const void* source, uint32_t kind, uint32_t bytes) {
    uint32_t flat;
    if (!foreignAddress(destination, kind, &flat)) return -1;
    ensureGuardHandler();
    return ntGuardedCopyAsm(flat, addressOfPointer(source), bytes);
}
