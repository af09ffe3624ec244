// Benchmark of the scavenger: time per surviving kilobyte and per RT entry, printed for comparison over time.
#include <chrono>
#include <cstdio>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"

namespace {

oop root = 0;

// Microseconds taken by one forced scavenge.
double timedScavenge() {
    auto t0 = std::chrono::steady_clock::now();
    scavengeWith(nullptr, 1, 0);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Empties new space and RT by tenuring everything once.
void settle() {
    root = nilOop();
    scavengeWith(tenureAll, 1, 0);
}

// A chain of 16-slot Arrays in eden totalling about kb kilobytes, held by the root.
void buildSurvivors(uint32_t kb) {
    oop arrayClass = sysOop(arrayClassOopX);
    uint32_t count = kb * 1024 / 76;
    oop prev = nilOop();
    for (uint32_t i = 0; i < count; i++) {
        ObjectHeader* h = allocInEden(arrayClass, 64, flagsPointers, nilOop());
        objBody(h)[0] = prev;
        objBody(h)[1] = makeSmallInteger(static_cast<int32_t>(i));
        prev = oopOf(h);
    }
    root = prev;
}

}  // namespace

// Survivor sizes up to most of futureSpace, then RT sizes; each measured a few times, best kept.
int main() {
    SpaceSizes z{};
    z.survivorWords = 65536;
    z.edenWords = 262144;
    z.largeWords = 4000;
    z.fixedWords = 2000;
    z.permWords = 2000;
    z.oldWords = 8u << 20;
    if (!startTestMemory(&z) || !createRememberedTables(1024)) {
        std::printf("no memory for the benchmark heap\n");
        return 1;
    }
    setPastLimit(4 * 65536);
    addScavengeRootSlot(&root);
    std::printf("surviving KB   us/scavenge   us per KB\n");
    for (uint32_t kb : {16u, 32u, 64u, 128u, 200u}) {
        double best = 1e30;
        for (int rep = 0; rep < 5; rep++) {
            settle();
            buildSurvivors(kb);
            double t = timedScavenge();
            if (t < best) best = t;
        }
        std::printf("%12u   %11.1f   %9.3f\n", kb, best, best / kb);
    }
    std::printf("RT entries     us/scavenge   us per entry\n");
    oop arrayClass = sysOop(arrayClassOopX);
    for (uint32_t n : {1000u, 4000u, 16000u, 64000u}) {
        static oop olds[64000];
        for (uint32_t i = 0; i < n; i++) olds[i] = oopOf(allocOld(arrayClass, 4, flagsPointers, nilOop(), 1));
        double best = 1e30;
        for (int rep = 0; rep < 5; rep++) {
            settle();
            for (uint32_t i = 0; i < n; i++) storeOop(hdr(olds[i]), 0, oopOf(allocInEden(arrayClass, 4, flagsPointers, nilOop())));
            double t = timedScavenge();
            if (t < best) best = t;
        }
        std::printf("%10u   %11.1f   %12.4f\n", n, best, best / n);
    }
    return 0;
}
