// Collector stress mode (option bit 0x80000000): a scavenge every few allocations, the heap and the tables that hold objects verified after each collection.
#pragma once
#include <cstdint>

// Option bit that turns the stress mode on.
constexpr uint32_t optStressCollections = 0x80000000u;
// Allocations between the scavenges the stress mode requests.
constexpr uint32_t stressScavengeInterval = 200;

// True while the stress mode is on; the allocations left before the next forced scavenge.
extern bool stressCollections;
extern uint32_t stressAllocationsLeft;

// Reads the option bit (start-up, after the options are parsed).
void initStressMode();
// Requests a scavenge every stressScavengeInterval allocations.
void stressForcedScavenge();
// Counts one allocation in stress mode.
inline void stressCountAllocation() {
    if (stressCollections && --stressAllocationsLeft == 0) stressForcedScavenge();
}
// After a collection in stress mode: the heap and the remembered tables (which walk every object:
// after every collection while OldSpace holds up to 20,000 objects and 16 MB of bodies, else once
// the time since the last walk is eight times what it took), the threaded calls' tables and the
// message-request chain are verified, a fault being the fatal "Heap damaged after <what>" report.
void stressAfterCollection(const char* what);
