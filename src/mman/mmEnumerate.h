// Object enumeration: finding objects by class or by reference in every space, and its primitives.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Decides about one header: non-zero for a match.
using ObjectPredicate = int (*)(oop argument, ObjectHeader* h);

// The header's class word equals the argument.
int classIs(oop argument, ObjectHeader* h);
// As classIs, or a hybrid context whose registry class is the argument.
int classOrContextIs(oop argument, ObjectHeader* h);
// The header's class (a hybrid context's through the registry) is an element of the argument Array.
int classIn(oop argument, ObjectHeader* h);
// A pointer object holding the argument in a body slot (the class word does not count).
int objRefersTo(oop argument, ObjectHeader* h);
// As objRefersTo, but a weak object's indexed slots and an ephemeron's key do not count.
int strongRefersTo(oop argument, ObjectHeader* h);
// Every object.
int anyObject(oop argument, ObjectHeader* h);

// The first matching header after start (0: from the beginning) in PermSpace and then OldSpace
// (a start in new space begins at PermSpace); free and dead-but-unswept entries are skipped; 0 when none.
ObjectHeader* nextObjectMatching(uint32_t start, oop argument, ObjectPredicate predicate);
// Writes the matching headers of every space into [out, outEnd) while there is room and counts them
// all; the count is negated when they did not all fit.
int32_t enumerateAllObjects(oop argument, ObjectPredicate predicate, uint32_t* out, uint32_t* outEnd);
// The same over only the objects that can refer to the target (new space always, then RT for a
// new-space target, OldRt and OldSpace for an OldSpace target, PermSpace and OldSpace otherwise).
int32_t enumerateReferrerCandidates(oop target, ObjectPredicate predicate, uint32_t* out, uint32_t* outEnd);
// Calls fn for every object of new space, PermSpace and OldSpace (fillers and free entries left out).
void forEachObject(void (*fn)(ObjectHeader* h));
// A new Array (a weak one when asked) of every match, or the SmallInteger byte size it would need.
oop collectMatchingObjects(oop argument, ObjectPredicate predicate, int weak, int pruned);
// Hides the current frame's context (holding the primitive's operands) from a reference search.
void discardOwnFrameContext();

// The primitive protocol's services; unset ones are skipped (in-memory tests).
struct EnumerationLinks {
    void (*prepare)(oop receiver);   // the receiver as provisional result, updated by collections
    int (*stabilize)();              // every frame gets a context; 0 when that failed
    oop (*receiverAgain)();          // the provisional result after a collection
};
extern EnumerationLinks enumerationLinks;

// Primitives as plain functions for a running primitive (receiver first).
PrimResult primFirstInstance(oop cls);                       // 77
PrimResult primNextInstance(oop receiver);                   // 78
PrimResult primFirstReferrer(oop receiver);                  // 197
PrimResult primNextReferrer(oop receiver, oop after);        // 198
PrimResult primAllInstances(oop cls, oop weak);              // 402
PrimResult primAllInstancesOfAny(oop receiver, oop classes, oop weak);   // 440
PrimResult primAllReferrers(oop receiver, oop weak);         // 403
PrimResult primAllStrongReferrers(oop receiver, oop weak);   // 408
PrimResult primAllObjects(oop receiver, oop weak);           // 404
PrimResult primFirstObject(oop receiver);                    // 530
PrimResult primNextObject(oop receiver);                     // 531

// Registers primitives 77, 78, 197, 198, 402, 403, 404, 408, 440, 530 and 531.
void registerEnumerationPrimitives();
