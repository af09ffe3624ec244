// The hold a fatal report keeps on the way out: the exit status it handed to the engine, and the deadline of its cleanup.
#pragma once
#include <atomic>
#include <cstdint>

#include "mman/mmObject.h"

// How long one block of a report's cleanup may run before the engine ends the run, in ms.
constexpr uint32_t reportCleanupBoundMs = 10000;

// Set once a report has handed its status to the engine; that status.
extern int reportStatusHeld;
extern uint32_t heldReportStatus;
// The tick (GetTickCount64) by which the running cleanup block must have ended; 0 while no report
// holds the engine.
extern std::atomic<uint64_t> reportDeadlineTick;

// The first call holds status as the run's exit status; every call starts a new bound for the
// cleanup block that starts now.
void holdReportStatus(uint32_t status);
// The status a quit asking for requested ends with: the held report's status when there is one.
uint32_t quitStatus(uint32_t requested);
// Ends the run with the held status once the deadline has passed (called where interrupts are serviced).
void checkReportBound();
// The ms left until the deadline (0 when it has passed); false when there is no deadline.
bool reportBoundLeftMs(uint64_t* leftOut);
// Forgets a held report (for tests that go on after one).
void releaseReportHold();

// Primitive 119 as a plain function: holds a SmallInteger status; code 3 for anything else.
PrimResult primHoldReportStatus(oop receiver, oop status);
// Registers primitive 119 (one argument).
void registerReportHoldPrimitive();
