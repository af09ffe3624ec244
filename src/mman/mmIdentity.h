// Identity, hash, class, immutability and class-change primitives, and their registrar.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Turns a live hybrid context into an ordinary one (1), or answers 0 when there is no room; the
// context code's stabilization unless replaced. While unset, a hybrid context cannot be made immutable.
extern int (*stabilizeContextLink)(oop context);

// The primitives as plain functions (receiver first).
PrimResult primIdentityHash(oop receiver);                        // 75
PrimResult primIdentityHashOf(oop receiver, oop object);          // 175
PrimResult primHasIdentityHash(oop receiver);                     // 1060
PrimResult primExistingIdentityHash(oop receiver);                // 1061
PrimResult primSetIdentityHash(oop receiver, oop hash);           // 1062
PrimResult primNotIdentical(oop receiver, oop other);             // 109
PrimResult primIdentical(oop receiver, oop other);                // 110
PrimResult primNotIdenticalPair(oop receiver, oop first, oop second);  // 209
PrimResult primIdenticalPair(oop receiver, oop first, oop second);     // 210
PrimResult primClass(oop receiver);                               // 111
PrimResult primClassOf(oop receiver, oop object);                 // 211
PrimResult primIsImmutable(oop receiver);                         // 1063
PrimResult primIsImmutableOf(oop receiver, oop object);           // 176
PrimResult primSetImmutable(oop receiver, oop flag);              // 1064
PrimResult primSetImmutableOf(oop receiver, oop object, oop flag);     // 177
PrimResult primChangeClassTo(oop receiver, oop model);            // 535
PrimResult primAdoptInstance(oop cls, oop object);                // 536

// Enters 75, 109-111, 175-177, 209-211, 535, 536 and 1060-1064.
void registerObjectPrimitives();
