// The store check run before every store of an oop into an object, and its slow paths.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "mman/mmRemembered.h"
#include "mman/mmCards.h"

// The incremental marker's gray stack (a segmented object list) and its overflow flag.
extern oop grayStack;
extern int grayOverflow;
// Non-pointer objects marked by graying, and their body bytes.
extern uint32_t incMarkedBytesObjects;
extern uint32_t incMarkedBytesTotal;

// Grays an object for the incremental marker (pointer objects go on the gray stack) and marks it.
void incMarkObject(ObjectHeader* h);
// Ends the engine with "Remembered table overflow." naming the source place of the check.
[[noreturn]] void rememberedTableOverflow(const char* file, int line);

extern "C" {
// The slow path of translated code's store check (target from esi, value from ebx): target is
// outside new space and value is an object.
void storeCheck(ObjectHeader* target, oop value);
}

// A slot of "no slot known": the check remembers a young value's target whole.
constexpr uint32_t unknownSlot = 0xFFFFFFFF;

// The store check of storing value into body slot `slot` of target, run before the store: a
// young value into a large object whose slot is known marks the slot's card instead of
// remembering the whole object.
inline void checkStoreAtSlot(ObjectHeader* target, uint32_t slot, oop value, const char* file, int line) {
    uint32_t t = oopOf(target);
    if (t < newSpaceLimit || isImmediate(value)) return;
    if (value < newSpaceLimit) {
        if (target->flags & inRtBit) return;
        if (slot != unknownSlot && markCard(target, slot)) return;
        if (!rememberInRt(target)) rememberedTableOverflow(file, line);
        return;
    }
    if (memIncMarking && (target->flags & isMarkedBit) && !(hdr(value)->flags & isMarkedBit)) incMarkObject(hdr(value));
    if (value >= oldSpaceStart && t < oldSpaceStart && !(target->flags & isInOldRtBit) && !rememberInOldRt(target))
        rememberedTableOverflow(file, line);
}

// The store check of storing value into target, slot unknown.
inline void checkStoreAt(ObjectHeader* target, oop value, const char* file, int line) {
    checkStoreAtSlot(target, unknownSlot, value, file, line);
}

// The check, then the store of value into slot index of target.
#define STORE_OOP(target, index, value)                                            \
    do {                                                                           \
        ObjectHeader* storeTarget_ = (target);                                     \
        oop storeValue_ = (value);                                                 \
        uint32_t storeIndex_ = (index);                                            \
        checkStoreAtSlot(storeTarget_, storeIndex_, storeValue_, __FILE__, __LINE__); \
        objBody(storeTarget_)[storeIndex_] = storeValue_;                          \
    } while (0)

// The check, then the store (for callers that prefer a function).
inline void storeOop(ObjectHeader* target, uint32_t index, oop value) {
    checkStoreAtSlot(target, index, value, __FILE__, __LINE__);
    objBody(target)[index] = value;
}
