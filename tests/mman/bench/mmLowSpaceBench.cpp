// Benchmark of the kernel's memory policy, run by hand:
//   wine build/tests/test_mman.exe --gtest_also_run_disabled_tests --gtest_filter='LowSpaceBench.*'
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "mman/mmListChurn.h"
#include "support/runProgram.h"

namespace {

// The answer of one run of a ListChurn selector, and its wall time in ms.
DWORD churnRun(const char* selector, double* ms) {
    DWORD status = 0;
    std::string output;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(runProgram(kListChurnSource, "ListChurn", selector, &status, &output)) << output;
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return status;
}

}  // namespace

// 20,000 lists of 1000 nodes, 64 of them live at a time (1250 KB): OldSpace at start and at its
// peak, the bound (start + 3 x live) and the longest round of 1000 allocations.
TEST(LowSpaceBench, DISABLED_TenuredListChurn) {
    double ms = 0;
    DWORD start = churnRun("benchStart", &ms);
    DWORD peak = churnRun("benchPeak", &ms);
    DWORD pause = churnRun("benchPause", &ms);
    std::printf("live 1250 KB   OldSpace at start %lu KB   peak %lu KB   bound %lu KB   longest round %.1f ms   run %.0f ms\n",
                static_cast<unsigned long>(start), static_cast<unsigned long>(peak),
                static_cast<unsigned long>(start + 3 * 1250), pause / 1000.0, ms);
}
