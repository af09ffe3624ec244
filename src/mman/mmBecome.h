// Become: two objects exchange identities, or every reference to one object is turned onto another.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The flag bits a two-way become exchanges between the headers when they differ.
constexpr uint32_t becomeExchangedFlags = hasPtrsBit | ephemeronNotWeakBit | isGCSpecialBit;
static_assert(becomeExchangedFlags == 0xC0004000, "pointer, ephemeron and weak bits");

// Services of the execution engine the become primitives call; unset ones are skipped, so that
// the primitives also run without translated code (the in-process tests).
struct BecomeLinks {
    uint32_t (*deliverResult)(uint32_t value);   // the result stored in the primitive method's frame
    oop (*currentContext)();                     // the running frame's context, made on demand
    void (*resumeContext)(oop context);          // makes the context the running activation
    void (*continueWithResult)();                // services interrupts, then enters translated code
                                                 // with the delivered result; does not return
    void (*methodsChanged)();                    // send sites and the lookup cache forget every class
};
extern BecomeLinks becomeLinks;

// Exchanges the class words, the size fields, optionally the body pointers, and the pointer, weak
// and ephemeron bits of two headers; a marked header that became a pointer object is grayed again
// while the incremental collector marks.
void swapHeaders(ObjectHeader* a, ObjectHeader* b, int withBodies);
// The exchange of two objects' identities, keeping every body where its new header may own it
// and the remembered tables right; 1, or 0 with nothing changed when a copy of a body or a
// remembering found no room.
int becomeDispatch(oop a, oop b);
// Two-way become for engine code: 0 for an immediate, a hybrid context or one of the memory
// manager's own tables, or when the exchange found no room; after a success the method caches are
// flushed when a class took part, and the finalization Semaphore is signalled when anything is queued.
int becomeObjects(oop a, oop b);
// Writes b over every reference to a held by an object (class words and slots), contexts
// written through the context routines; the store check runs once for each object changed.
void forwardReferencesInObjects(oop a, oop b);

// Primitives as plain functions (receiver first).
PrimResult primBecome(oop a, oop b);                  // 72: become:
PrimResult primBecomeForward(oop a, oop b);           // 108: becomeForward:
PrimResult primBecomePair(oop receiver, oop a, oop b);   // 172: the receiver is not looked at
// Registers primitives 72, 108 and 172, the engine's links and the become hook of the primitive utilities.
void registerBecomePrimitives();
