// Virtual memory: access protections, the heap range, placed and aligned regions, guarded accesses.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "ext/exError.h"
#include "platpc/ntVirtualMemory.h"

namespace {

constexpr uint32_t MB = 0x100000;

// The protection VirtualQuery reports for an address.
DWORD protectionAt(void* p) {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(p, &info, sizeof info);
    return info.Protect;
}

// Every access set maps to a protection that private memory accepts; write access allows writing.
TEST(VirtualMemory, EveryAccessSetGivesUsableMemory) {
    struct { uint32_t access; DWORD protection; bool writable; } cases[] = {
        {0, PAGE_NOACCESS, false},
        {memAccessRead, PAGE_READONLY, false},
        {memAccessWrite, PAGE_READWRITE, true},
        {memAccessReadWrite, PAGE_READWRITE, true},
        {memAccessExecute, PAGE_EXECUTE, false},
        {memAccessRead | memAccessExecute, PAGE_EXECUTE_READ, false},
        {memAccessWrite | memAccessExecute, PAGE_EXECUTE_READWRITE, true},
        {memAccessAll, PAGE_EXECUTE_READWRITE, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(protectionForAccess(c.access), c.protection) << c.access;
        uint32_t size = 0;
        void* p = reserveMemory(5000, 0, 0, c.access, &size);
        ASSERT_NE(p, nullptr) << "access " << c.access;
        EXPECT_EQ(size, 2 * pageSize());
        EXPECT_EQ(protectionAt(p), c.protection) << c.access;
        if (c.writable) {
            static_cast<uint32_t*>(p)[10] = 0x12345678;
            EXPECT_EQ(static_cast<uint32_t*>(p)[10], 0x12345678u);
        }
        EXPECT_EQ(releaseMemory(size, p), 1);
    }
}

// A failed reservation is retried at three quarters (page-rounded, less one) until below 8 MB.
TEST(VirtualMemory, HeapReservationShrinksByQuarters) {
    EXPECT_EQ(nextHeapReservationSize(900 * MB), 707788799u);
    EXPECT_EQ(nextHeapReservationSize(707788799u), 530841599u);
    EXPECT_EQ(nextHeapReservationSize(11 * MB), 8650751u);
    EXPECT_EQ(nextHeapReservationSize(10 * MB), 0u);
    // Far more than a 32-bit process can reserve still ends in a usable range.
    heapReservationBytes = 0xF0000000u;
    void* p = allocHeapPages(4096, memAccessReadWrite);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(heapRangeEnd - heapRangeBase, 0xF0000000u);
    EXPECT_GE(heapRangeEnd - heapRangeBase, 8 * MB - 1);
}

// Pages are committed upward; a request beyond the range answers 0 and commits nothing.
TEST(VirtualMemory, HeapPagesStayInsideTheRange) {
    heapReservationBytes = 3 * MB;
    uint8_t* a = static_cast<uint8_t*>(allocHeapPages(100, memAccessReadWrite));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(heapRangeEnd - heapRangeBase, 4 * MB);
    EXPECT_EQ(heapRangeNext, heapRangeBase + pageSize());
    uint8_t* b = static_cast<uint8_t*>(allocHeapPages(2 * MB, memAccessReadWrite));
    EXPECT_EQ(b, a + pageSize());
    b[2 * MB - 1] = 1;
    uint32_t next = heapRangeNext;
    EXPECT_EQ(allocHeapPages(heapRangeEnd - next + 1, memAccessReadWrite), nullptr);
    EXPECT_EQ(heapRangeNext, next);
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(reinterpret_cast<void*>(next), &info, sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE)) << "nothing committed";
    EXPECT_NE(allocHeapPages(heapRangeEnd - next, memAccessReadWrite), nullptr) << "an exact fit is served";
}

// An aligned region from the heap range takes alignment - 1 bytes more and answers an aligned start.
TEST(VirtualMemory, AlignedRegionFromTheHeapRange) {
    heapReservationBytes = 8 * MB;
    allocHeapPages(4096, memAccessReadWrite);  // the range no longer starts aligned by chance alone
    uint32_t before = heapRangeNext;
    int placed = 7;
    uint32_t size = 0;
    void* p = allocAlignedRegion(100000, 0, 0, 32768, memAccessReadWrite, &placed, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32768, 0u);
    EXPECT_EQ(size, 100000u);
    EXPECT_EQ(placed, 7) << "placedOut is only written on the placed path";
    EXPECT_EQ(heapRangeNext, (before + 100000 + 32767 + pageSize() - 1) & ~(pageSize() - 1));
    EXPECT_EQ(freeAlignedRegion(p, 100000, 0), 0) << "heap-range regions are never given back";
}

// A placed region lies at or above the preferred address and can be released again.
TEST(VirtualMemory, PlacedRegionsAreAboveTheFloorAndReleasable) {
    int placed = 0;
    uint32_t size = 0;
    void* p = allocAlignedRegion(70000, 1, 0x10000001, 4, memAccessReadWrite, &placed, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(placed, 1);
    EXPECT_GE(reinterpret_cast<uintptr_t>(p), 0x10001000u);
    EXPECT_EQ(size, (70000 + pageSize() - 1) & ~(pageSize() - 1));
    EXPECT_EQ(freeAlignedRegion(p, size, 1), 1);
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(p, &info, sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
    lastErrorFlags = 0;
    EXPECT_EQ(releaseMemory(4096, p), 0) << "already released";
    EXPECT_EQ(lastErrorFlags, 0x90100u) << "a note, nothing more";
}

// Three pages: writable, read-only (full of 'y'), inaccessible.
struct GuardPages {
    uint8_t* base;
    uint8_t* hole;
    GuardPages() {
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        hole = base + 2 * 4096;
        std::memset(base + 4096, 'y', 4096);
        DWORD old;
        VirtualProtect(hole, 4096, PAGE_NOACCESS, &old);
        VirtualProtect(base + 4096, 4096, PAGE_READONLY, &old);
    }
    ~GuardPages() { VirtualFree(base, 0, MEM_RELEASE); }
    uint32_t at(uint8_t* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

// Faults during a guarded access answer -1; sound accesses answer their length or count.
TEST(VirtualMemory, GuardedAccessAnswersMinusOneOnAFault) {
    GuardPages g;
    std::strcpy(reinterpret_cast<char*>(g.base), "hello");
    EXPECT_EQ(guardedStrlen(g.at(g.base), 0), 5);
    uint8_t buffer[64] = {};
    EXPECT_EQ(guardedCopyFrom(buffer, g.at(g.base), 0, 6), 6);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "hello");
    struct { const char* name; int32_t result; } faults[] = {
        {"strlen into the hole", guardedStrlen(g.at(g.base + 4096), 0)},
        {"copy from address 0", guardedCopyFrom(buffer, 0, 0, 4)},
        {"copy from across the hole", guardedCopyFrom(buffer, g.at(g.hole - 8), 0, 16)},
        {"copy into read-only memory", guardedCopyTo(g.at(g.base + 4096), buffer, 0, 4)},
        {"copy into the hole", guardedCopyTo(g.at(g.hole), buffer, 0, 1)},
        {"16-bit strlen without the thunk library", guardedStrlen(g.at(g.base), memKind16Bit)},
        {"16-bit copy without the thunk library", guardedCopyFrom(buffer, g.at(g.base), memKind16Bit, 4)},
    };
    for (auto& f : faults) EXPECT_EQ(f.result, -1) << f.name;
    EXPECT_EQ(guardedCopyTo(g.at(g.base + 100), "abc", 0, 4), 4) << "the guard stays usable after faults";
    EXPECT_STREQ(reinterpret_cast<char*>(g.base + 100), "abc");
}

uint8_t* translatedTo = nullptr;
// Stands in for the thunk library's far-pointer translation.
void* fakeXlate(uint32_t) { return translatedTo; }

// Kind 12 goes through the thunk library: buffers and far-pointer translation.
TEST(VirtualMemory, SixteenBitKindUsesTheThunkLibrary) {
    EXPECT_EQ(platMalloc(16, memKind16Bit), nullptr);
    platFree(nullptr, memKind16Bit);
    void* p = platMalloc(16, 0);
    ASSERT_NE(p, nullptr);
    platFree(p, 0);
    char text[] = "far away";
    translatedTo = reinterpret_cast<uint8_t*>(text);
    thunkXlate1632 = fakeXlate;
    EXPECT_EQ(guardedStrlen(0x12340000, memKind16Bit), 8);
    thunkXlate1632 = nullptr;
}

}  // namespace

namespace {

// A guarded copy from address 16 on a thread of its own.
DWORD WINAPI copyFromLowMemory(LPVOID p) {
    int32_t* r = static_cast<int32_t*>(p);
    r[0] = guardedCopyFrom(&r[1], 16, 0, 4);
    return 0;
}

// The guard works on any thread, as the threaded call-outs need.
TEST(VirtualMemory, GuardedAccessOnAnotherThread) {
    int32_t results[2] = {0, 0};
    char text[] = "thread";
    HANDLE t = CreateThread(nullptr, 0, copyFromLowMemory, results, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(guardedStrlen(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)), 0), 6);
}

}  // namespace
