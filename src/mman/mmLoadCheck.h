// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#pragma once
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
// Slot 0 holds nil, the registry's class slots hold classes (or nil) of the kinds the engine
// makes their instances as, and the scheduler slot a scheduler with its ready lists; else the
// bad-oop report ends the load.
void checkWellKnownObjects();
// Answers a fault text naming the first slot that fails those checks, else nullptr.
const char* verifyWellKnownObjects();
