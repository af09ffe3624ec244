// Generation scavenger: copies the live objects of eden and pastSpace to futureSpace or OldSpace, with weak and ephemeron rules.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "mman/mmTenure.h"

// Scavenger words (all but scavengeCount mean something only while a scavenge runs).
extern uint32_t scavengeCount;
extern TenurePredicate tenurePredicate;
extern int keepWeakReferents;
extern int deferEphemerons;
extern uint32_t weakList;
extern uint32_t ephemeronListFirst, ephemeronListLast, ephemeronCursor;
extern uint32_t futureScanMark;
extern uint32_t deadKeyCount;
// Scavenge requests serviced so far (the interrupt code compares it with the request count).
extern uint32_t scavengeServiceCount;

// Services of other parts of the engine (frames and nMethods linked by default); unset ones are skipped.
struct ScavengeLinks {
    void (*scavengeStacks)();              // every young oop held in frames through scavengeObject
    void (*nMethodZoneAfterScavenge)();    // translated code follows moved objects (followIfSurvived)
    void (*reclaimOldSpace)();             // compacts OldSpace bodies to make room for tenuring
    void (*handWeakToMarker)(ObjectHeader* h);   // the incremental marker's weak-object stack
};
extern ScavengeLinks scavengeLinks;

// Extra roots: slots holding oops that the scavenger updates (until frames are walked).
constexpr uint32_t maxScavengeRootSlots = 64;
// Adds a root slot; 1, or 0 when the table is full.
int addScavengeRootSlot(oop* slot);
// Forgets every root slot.
void clearScavengeRootSlots();

// Flags of the fatal report when OldSpace cannot take a survivor.
constexpr uint32_t scavengeOutOfMemoryFlags = 0x4605;

// Collects new space; 1 when it ran, 0 when an unforced scavenge was refused. Kind 1 keeps weak
// referents alive and treats ephemerons as ordinary objects.
int scavengeWith(TenurePredicate predicate, int forced, int kind);
// Copies or tenures one object of eden or pastSpace, forwards it and answers the new oop.
oop scavengeObject(ObjectHeader* h, int gray, int preferTenure);
// The copy in futureSpace, or 0 when it is full.
ObjectHeader* copyToFutureSpace(ObjectHeader* h);
// The OldSpace copy (entered in RT when it holds pointers), or 0.
ObjectHeader* tenureObject(ObjectHeader* h, int gray);
// Tenures after reclaiming OldSpace when needed; ends the engine when that fails too.
ObjectHeader* tenureOrCollect(ObjectHeader* h, int gray);
// Updates n slots: forwards followed, young referents scavenged.
void scanSlotsForScavenge(uint32_t* slots, uint32_t n, int gray);
// Scans the class and the first n slots of a remembered object; 1 when it still refers to new space.
int scanRememberedObject(ObjectHeader* h, uint32_t n, int gray);
// 1 when the new object the slot names survived (the slot then names the survivor), else 0.
int followIfSurvived(uint32_t* slot);
// Applies the weak rules to a weak object's indexed slots; 1 when it still refers to new space.
int processWeakObject(ObjectHeader* h);
// Makes room in OldSpace for tenuring through the collector's compaction when one is linked.
void reclaimOldSpace();
