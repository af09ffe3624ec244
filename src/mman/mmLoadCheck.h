// Checks of a loaded image that the engine relies on before its first send: registry slots and object shapes.
#pragma once
#include "mman/mmObject.h"

// The loaded object's pointer flag and size agree with its class's format; a disagreement ends
// the load with the bad-oop report.
void checkObjectAgainstClass(ObjectHeader* h);
// The registry's class slots hold classes (or nil) and the scheduler slot a scheduler with its
// ready lists; else the bad-oop report ends the load.
void checkWellKnownObjects();
// Answers a fault text when a class-slot value cannot serve as a class, else nullptr.
const char* verifyWellKnownObjects();
