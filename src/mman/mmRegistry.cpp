// Well-known object registry: slot stores with the store check, handing out, growing, start-up.
#include "mman/mmRegistry.h"

#include <cstdio>

#include "ext/exError.h"
#include "mman/mmOldSpace.h"

uint32_t sysOopCount = 0;
uint32_t fixedSysOopCount = fixedSysOopSlots;

// Slots of the registry Array (its body's byte size in words).
uint32_t sysOopSlotCount() {
    if (sysOopRegistry == 0) return 0;
    ObjectHeader* h = hdr(sysOopRegistry);
    return h->dataPtr ? objDataSize(h) / 4 : 0;
}

// The store check of one store into the registry: graying, OldRt and RT remembering.
static void checkRegistryStore(oop value) {
    if (!isObjectRef(value) || value == 0) return;
    ObjectHeader* target = hdr(sysOopRegistry);
    uint32_t t = sysOopRegistry;
    if (isNewSpaceHeader(t)) return;
    if (memIncMarking && (target->flags & isMarkedBit) && !isNewSpaceHeader(value)) memIncMarkHook(hdr(value));
    int remembered = 1;
    if (isOldSpaceHeader(value) && isPermSpaceHeader(t) && !(target->flags & isInOldRtBit))
        remembered = memRememberInOldRtHook(target);
    else if (isNewSpaceObject(value) && !(target->flags & inRtBit))
        remembered = memRememberInRtHook(target);
    if (!remembered) REPORT_ERROR("Remembered table overflow.", registryRtOverflowFlags);
}

// Checks the store, then stores.
void sysOopAtPut(oop value, uint32_t index) {
    checkRegistryStore(value);
    sysOopBody[index] = value;
}

// Hands out sysOopCount, growing the registry first when every slot is taken.
int32_t allocSysOopSlot() {
    if (sysOopCount >= sysOopSlotCount() && !growSysOopRegistry(1)) return -1;
    return static_cast<int32_t>(sysOopCount++);
}

// Takes a slot and fills it.
int32_t registerSysOop(oop value) {
    int32_t index = allocSysOopSlot();
    if (index >= 0) sysOopAtPut(value, static_cast<uint32_t>(index));
    return index;
}

// Clears a run-time slot; only the highest slot in use is given back for reuse.
oop releaseSysOopSlot(uint32_t index) {
    if (index < fixedSysOopSlots || index >= sysOopCount) return 0;
    oop old = sysOopBody[index];
    sysOopAtPut(nilOop(), index);
    if (index == sysOopCount - 1) sysOopCount--;
    return old;
}

// The last index handed out.
int32_t sysOopHighestIndex() {
    return static_cast<int32_t>(sysOopCount) - 1;
}

// Moves the registry to a longer body and refreshes everything that points into it.
int growSysOopRegistry(uint32_t n) {
    uint32_t preferred = n > sysOopGrowthSlots ? n : sysOopGrowthSlots;
    uint32_t added = growObject(hdr(sysOopRegistry), preferred, n);
    refreshSysOopCache();
    return added >= n ? 1 : 0;
}

// Gives back all but 25 of the unused slots once more than a quarter are unused; the shortening
// is computed only when it is positive (65 slots with 42 in use would otherwise give -2).
void shrinkSysOopRegistry() {
    uint32_t slots = sysOopSlotCount();
    if (sysOopCount >= slots) return;
    uint32_t unused = slots - sysOopCount;
    if (unused * 4 <= slots || unused <= sysOopGrowthSlots) return;
    shrinkOldObject(hdr(sysOopRegistry), unused - sysOopGrowthSlots, 0);
    refreshSysOopCache();
}

// Makes room for the fixed slots and forgets the run-time slots of the previous run.
void initSysOopRegistry() {
    uint32_t slots = sysOopSlotCount();
    if (slots < fixedSysOopSlots && !growSysOopRegistry(fixedSysOopSlots - slots))
        REPORT_ERROR("Not enough space to initialize the well-known-oop registry",
                     lastErrorFlags | registryInitFailureFlags);
    sysOopCount = fixedSysOopSlots;
    refreshSysOopCache();
    uint32_t from = fixedSysOopCount < fixedSysOopSlots ? fixedSysOopCount : fixedSysOopSlots;
    oop nil = nilOop();
    for (uint32_t i = from, n = sysOopSlotCount(); i < n; i++) sysOopAtPut(nil, i);
}

// Follows the registry and each slot through the forwarder when asked, then re-reads the caches.
void refreshSysOopRegistry(int forward, oop (*forwardOop)(oop)) {
    if (forward && forwardOop) {
        sysOopRegistry = forwardOop(sysOopRegistry);
        refreshSysOopCache();
        for (uint32_t i = 0, n = sysOopSlotCount(); i < n; i++) sysOopBody[i] = forwardOop(sysOopBody[i]);
    }
    refreshSysOopCache();
}

// The registry must be a pointer object with its fixed slots, the counts in range and the
// caches equal to what the registry holds.
const char* verifySysOopRegistry() {
    static char text[200];
    if (sysOopRegistry == 0 || !isObjectRef(sysOopRegistry)) return "registry: not an object";
    ObjectHeader* h = hdr(sysOopRegistry);
    uint32_t slots = sysOopSlotCount();
    if (!hasPtrs(h)) return "registry: its body holds no oops";
    if (slots < fixedSysOopSlots || sysOopCount < fixedSysOopSlots || sysOopCount > slots) {
        std::snprintf(text, sizeof text, "registry: %u slots with %u in use, expected 40 <= in use <= slots",
                      slots, sysOopCount);
        return text;
    }
    if (sysOopBody != objBody(h)) return "registry: cached body pointer differs from the registry's body";
    if (immediateClassTable[0] != sysOopBody[characterClassOopX] ||
        immediateClassTable[1] != sysOopBody[smallIntegerClassOopX])
        return "registry: immediate-class table differs from slots 8 and 7";
    return nullptr;
}
