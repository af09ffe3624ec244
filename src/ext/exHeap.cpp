// The C++ allocation of engine code: the C heap, and on exhaustion the fatal report instead of an abort.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ext/exError.h"
#include "platpc/ntMain.h"

namespace {

constexpr ErrorFlags heapExhaustedFlags = 0x406;   // "Insufficient memory.", fatal

// No exception can leave engine code, so a failed allocation (a std::vector growing, say) ends
// the engine through the reporter with its status rather than in std::terminate.
[[noreturn]] void heapExhausted(std::size_t bytes) {
    char text[96];
    formatBounded(text, sizeof text, "Insufficient memory. (%lu bytes of the C heap)", static_cast<unsigned long>(bytes));
    REPORT_ERROR(text, heapExhaustedFlags);
    exitEngine(lastErrorFlags);
}

// One block of at least one byte from the C heap, or the report.
void* heapBlock(std::size_t bytes) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    heapExhausted(bytes);
}

}  // namespace

void* operator new(std::size_t bytes) { return heapBlock(bytes); }
void* operator new[](std::size_t bytes) { return heapBlock(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes ? bytes : 1); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes ? bytes : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
