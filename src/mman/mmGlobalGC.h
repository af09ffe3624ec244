// Global garbage collection: stop-the-world marking from the roots, weak and ephemeron rules, compaction.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The mark stack in free new space: [markStackBase, markStackTop) in use, pushes stop at the limit.
extern uint32_t markStackBase, markStackTop, markStackLimit;
// Set when an object could not be pushed (it is then marked and tagged in bit 0 of its dataPtr).
extern int markOverflow;
// The weak list grows up from weakListBase; the ephemeron list grows down from ephemeronListHigh,
// its entries lying in (ephemeronListLow, ephemeronListHigh]. Both share the emptied code zone.
extern uint32_t weakListBase, weakListTop, ephemeronListLow, ephemeronListHigh;
// 1 while ephemerons with unmarked keys are set aside.
extern int globalEphemeronDeferral;
// Collections asked for through primitive 138 (OldSpace) and 406 (PermSpace too).
extern uint32_t globalCollectionCount, permCollectionCount;

// Collects the whole object memory (PermSpace too with includePerm); 1, or 0 when the frames could
// not all be turned into contexts (nothing was collected then).
int globalGarbageCollect(int includePerm);
// Marks everything reachable from the registry, the frames and (without includePerm) the
// PermSpace members of RT and OldRt; dead-keyed ephemerons are queued and kept alive.
void markFromRoots(int includePerm);
// Marks and pushes the class and referents of a marked object, with the weak and ephemeron rules.
void markAndPushReferents(ObjectHeader* h);
// Finds the tagged objects of every space again after the mark stack overflowed.
void rescanAfterMarkOverflow();
// Replaces the dead referents of the listed weak objects by the tombstone and queues those objects.
void nilDeadWeakReferents();

// Registers primitives 138, 322, 325 and 406 and connects the compaction to the scavenger.
void registerGlobalGCPrimitives();
