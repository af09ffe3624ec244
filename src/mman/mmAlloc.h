// Object allocation: eden and pastSpace bumps, the fallback chains, instances, copies, shrinking.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

ObjectHeader* allocInEden(oop cls, uint32_t bytes, uint32_t flags, oop fill);
ObjectHeader* allocInPastSpace(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// Eden, then a LargeSpace body (non-pointer objects), then OldSpace without its headroom.
ObjectHeader* allocObject(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// Eden, then OldSpace: never LargeSpace (pointer bodies above 1024 bytes).
ObjectHeader* allocObjectNewOrOld(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// LargeSpace, then eden, then OldSpace (byte bodies above 1024 bytes).
ObjectHeader* allocObjectLargeFirst(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// The inline fast path: eden below the soft limit only; 0 leaves edenPtr as it was.
ObjectHeader* allocInEdenInline(oop cls, uint32_t bytes, uint32_t flags, oop fill);
// A run of eden bytes below the soft limit for objects placed one after another with
// placeNewObject (outside the stress mode, which counts every allocation); 0 without room.
uint32_t reserveEdenRun(uint32_t bytes);
// Writes a new-space object of an inline-sized body at address (from reserveEdenRun); fills
// unless fill is fillNone. The next object starts headerBytes + its body's words further on.
ObjectHeader* placeNewObject(uint32_t address, oop cls, uint32_t bytes, uint32_t flags, oop fill);
ObjectHeader* instantiateClass(oop cls);
ObjectHeader* instantiateClassWithSize(oop cls, int32_t n);
ObjectHeader* shallowCopy(ObjectHeader* h);
ObjectHeader* shrinkObject(ObjectHeader* h, uint32_t words);
// Releases an object at once, whatever space it lies in.
void freeObject(ObjectHeader* h);
[[noreturn]] void reportAllocationFailure(const char* description, const char* module, int line);
[[noreturn]] void reportFailureAt(const char* file, int line);

// An integer oop for an unsigned value: a SmallInteger, else a 4-byte LargePositiveInteger (0: no room).
oop unsigned32ToOop(uint32_t value);
// Reads a LargePositiveInteger of at most 32 bits; false for anything else.
bool largePositiveToUnsigned32(oop x, uint32_t* out);

// Allocation primitives as plain functions (receiver first).
PrimResult primBasicNew(oop cls);                     // 70
PrimResult primBasicNewWithSize(oop cls, oop n);      // 71
PrimResult primNewWeak(oop cls, oop n);               // 460
PrimResult primShallowCopy(oop receiver);             // 532
PrimResult primNewFixed(oop cls, oop n);              // 1040
PrimResult primIsFixed(oop receiver);                 // 1041
PrimResult primFixedAddress(oop receiver);            // 1044
PrimResult primNewFixedUnset(oop cls, oop n);         // 1045
PrimResult primNewBytesUnset(oop cls, oop n);         // 1046

// Image format minor number below 3 (9.0-9.2) lets primitive 460 turn plain pointer classes weak.
extern int imageFormatBefore93;
