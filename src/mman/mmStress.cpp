// Collector stress mode (option bit 0x80000000): a scavenge every few allocations, the heap and the tables that hold objects verified after collections.
#include "mman/mmStress.h"

#include <cstdlib>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exSendMessage.h"
#include "ext/exThapi.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPlatform.h"
#include "mman/mmRemembered.h"
#include "mman/mmVerify.h"

bool stressCollections = false;
uint32_t stressAllocationsLeft = stressScavengeInterval;

namespace {
constexpr uint32_t stressFaultFlags = 0x62400;   // fatal, the engine's own fault
// Up to these sizes of OldSpace every object is checked after every collection.
constexpr uint32_t smallHeapObjects = 20000;
constexpr uint32_t smallHeapWords = 4u << 20;
// When the last walk over every object ended, and how long it took, in microseconds.
uint64_t lastWalkEnd = 0, lastWalkLength = 0;

// Whether the C heap can hold the walk's tables (a word for each header and three for each body,
// in vectors that double as they grow): a heap of tens of millions of objects cannot, and the
// walk must not end with the C heap exhausted a program that fits in its own heap.
bool walkFitsInCHeap() {
    uint64_t bytes = 48ull * otEntryCount();
    if (bytes > 0x7FFFFFFF) return false;
    void* probe = std::malloc(static_cast<size_t>(bytes));
    std::free(probe);
    return probe != nullptr;
}

// Whether the walks over every object run after this collection: always while OldSpace is small,
// else once the time since the last walk is eight times what that walk took, so that the walks
// take at most a ninth of the run however large the heap grows (without a clock, always).
bool heapWalkDue() {
    if (otEntryCount() <= smallHeapObjects && totalDataWords() <= smallHeapWords) return true;
    return memMicroseconds() - lastWalkEnd >= 8 * lastWalkLength && walkFitsInCHeap();
}

// The heap and the remembered tables, which walk every object: the first fault, or nullptr.
const char* walkEveryObject() {
    uint64_t start = memMicroseconds();
    const char* f = verifyHeap();
    if (!f) f = verifyRememberedTables();
    lastWalkEnd = memMicroseconds();
    lastWalkLength = lastWalkEnd - start;
    return f;
}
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
    const char* f = heapWalkDue() ? walkEveryObject() : nullptr;
    if (!f) f = verifyThapi();
    if (!f) f = verifySendMessage();
    if (!f) return;
    char text[reportBufferSize];
    formatBounded(text, sizeof text, "Heap damaged after %s: %s", what, f);
    REPORT_ERROR(text, stressFaultFlags);
    memExitEngine(lastErrorFlags);
}
