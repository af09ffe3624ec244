// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// True for a loaded object that can serve as a class: oops in an OldSpace-like body, at least
// three slots, a SmallInteger format.
bool isClassObject(oop x);
// True for an object that can run as a CompiledMethod: an indexable pointer instance of a class
// with at least one named field, the header (a SmallInteger or a byte object) in the first.
bool isMethodObject(oop x);
// The loaded object's pointer flag and size agree with its class's format (its class word must
// already name a class object); a disagreement ends the load with the bad-oop report.
void checkObjectAgainstClass(ObjectHeader* h);
// Slot 0 holds nil, the registry's class slots hold classes (nil only where the engine makes no
// instances), none of them a metaclass, each with the shape the engine relies on in its
// instances, and the scheduler slot a scheduler with its ready lists; else the bad-oop report
// ends the load.
void checkWellKnownObjects();
// The class slot whose rules the check passes over; -1 (always, in the product): none. A test
// engine sets it to show the fault a rule prevents.
extern int32_t loadCheckSkippedSlot;
// Answers a fault text naming the first slot that fails those checks, else nullptr.
const char* verifyWellKnownObjects();
