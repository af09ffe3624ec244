// Collector stress mode (option bit 0x80000000): a scavenge every few allocations, the heap and the tables that hold objects verified after each collection.
#include "mman/mmStress.h"

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exSendMessage.h"
#include "ext/exThapi.h"
#include "mman/mmObject.h"
#include "mman/mmRemembered.h"
#include "mman/mmVerify.h"
#include "platpc/ntMain.h"

bool stressCollections = false;
uint32_t stressAllocationsLeft = stressScavengeInterval;

namespace {
constexpr uint32_t stressFaultFlags = 0x62400;   // fatal, the engine's own fault
}

void initStressMode() {
    stressCollections = (engineOptionBits & optStressCollections) != 0;
    stressAllocationsLeft = stressScavengeInterval;
}

void stressForcedScavenge() {
    stressAllocationsLeft = stressScavengeInterval;
    memRequestInterrupt(scavengeInterrupt);
}

void stressAfterCollection(const char* what) {
    if (!stressCollections) return;
    const char* f = verifyHeap();
    if (!f) f = verifyRememberedTables();
    if (!f) f = verifyThapi();
    if (!f) f = verifySendMessage();
    if (!f) return;
    char text[reportBufferSize];
    formatBounded(text, sizeof text, "Heap damaged after %s: %s", what, f);
    REPORT_ERROR(text, stressFaultFlags);
    exitEngine(lastErrorFlags);
}
