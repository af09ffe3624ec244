// Incremental mark-sweep of OldSpace: the state machine the image steps, its marker stacks and primitives.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The collector's state letter.
enum IncGCState : uint32_t {
    incGCResting = 'r', incGCMarking = 'm', incGCNilling = 'n', incGCSweeping = 's', incGCAborting = 'a',
};
extern uint32_t incGCState;

// The weak objects met while marking and the ephemerons set aside with unmarked keys (the gray
// stack and its overflow flag live with the store check).
extern oop weakStack, ephemeronStack;
// 1 while ephemerons with unmarked keys are set aside.
extern int ephemeronDeferral;
// 0 until this cycle's walk over OldRt finished; 1 after it and while no cycle marks.
extern int oldRtScanned;
// Where the OldRt walk resumes.
extern uint32_t oldRtWalkPosition;
// A budget without limit.
constexpr uint32_t noLimit = 0xFFFFFFFFu;
// Flags of the collector's fatal reports (fatal, an engine bug).
constexpr uint32_t incGCFatalFlags = 0x60400;

// Statistics of the current cycle (cycles completed survive resets).
struct IncGCStats {
    uint32_t cyclesCompleted;
    uint32_t objectsScanned, bytesScanned;     // pointer objects popped from the gray stack
    uint32_t weakMet, weakMetBytes;            // weak objects met while marking
    uint32_t weakProcessed, weakSlotBytes;     // weak objects of the nil pass and their weak slots
};
extern IncGCStats incGCStats;

// One bounded step; 1 when this call completed a cycle.
int incMarkSweep(int interruptible, uint32_t objects, uint32_t bytes);
// Abandons marking (from 'm') and clears marks within the budget; 1 when resting again.
int undoIncMark(int interruptible, uint32_t objects, uint32_t bytes);
// Brings the collector to rest whatever its state, before a global collection or a snapshot.
void blowAwayIncGC();
// Scans one gray object; answers whether its class, body or a slot refers to OldSpace.
int incScanObject(ObjectHeader* h);
// Puts a weak object on the weak stack while marking.
void pushWeakForMarker(ObjectHeader* h);
// Marks OldRt's chunks, stores its head in the registry and walks it again from the start.
void startOldRtMarking();
// Clears the statistics of the current cycle.
void resetIncGCStatistics();
// Readers of the statistics: objects marked (graying included) and their bytes.
uint32_t incGCObjectsMarked();
uint32_t incGCBytesMarked();

// Primitives 324 (a step: interruptible flag, object budget, byte budget) and 327 (abandon marking).
// 324's operand check: 1 and the decoded operands, or 0 (failure code 3).
int decodeIncStepOperands(oop interruptible, oop objects, oop bytes, int* flag, uint32_t* maxObjects, uint32_t* maxBytes);
PrimResult primAbandonIncMark(oop receiver);
// Connects the marker to the scavenger's weak pass and the interruptible list walks.
void connectIncGC();
// Registers primitives 324 and 327 after connecting the marker.
void registerIncGCPrimitives();
