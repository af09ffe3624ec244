// The Semaphore registry: slots of a well-known Array through which C code names Smalltalk Semaphores by number.
#include "platpc/ntSemaphores.h"

#include <cstdlib>
#include <cstring>

#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"

int32_t semRegistrySysOopSlot = -1;
int32_t semRegistryCapacity = semRegistryInitialCapacity;
int32_t semRegistryFreeHead = -1;

// One byte per slot, 1 while the slot is in use. The free chain lives in the Array, where the
// image can reach it; this map lets every entry point tell good slots from bad ones and lets a
// damaged chain be rebuilt.
static uint8_t* slotInUse = nullptr;
static int32_t slotMapSize = 0;

// The registry Array's body, or 0 when there is none.
static uint32_t* registryBody() {
    if (semRegistrySysOopSlot < 0) return nullptr;
    oop a = sysOop(static_cast<uint32_t>(semRegistrySysOopSlot));
    if (!isObjectRef(a) || a == nilOop() || !hasPtrs(hdr(a)) || hdr(a)->dataPtr == 0) return nullptr;
    if (objDataSize(hdr(a)) < 4u * static_cast<uint32_t>(semRegistryCapacity)) return nullptr;
    return objBody(hdr(a));
}

// A nil-filled Array of n slots, in eden when it fits below the soft limit.
static ObjectHeader* newRegistryArray(int32_t n) {
    oop cls = sysOop(arrayClassOopX);
    uint32_t bytes = 4u * static_cast<uint32_t>(n);
    ObjectHeader* a = allocInEdenInline(cls, bytes, flagsPointers, nilOop());
    return a ? a : allocObject(cls, bytes, flagsPointers, nilOop());
}

// The map grown to n slots, the new ones free; false without memory.
static bool growSlotMap(int32_t n) {
    if (n <= slotMapSize) return true;
    uint8_t* map = static_cast<uint8_t*>(std::realloc(slotInUse, static_cast<size_t>(n)));
    if (!map) return false;
    std::memset(map + slotMapSize, 0, static_cast<size_t>(n - slotMapSize));
    slotInUse = map;
    slotMapSize = n;
    return true;
}

// Chains slots high down to low (each holding the next lower, low holding -1) in a body.
static void chainSlots(uint32_t* body, int32_t low, int32_t high) {
    for (int32_t k = high; k > low; k--) body[k] = makeSmallInteger(k - 1);
    body[low] = makeSmallInteger(-1);
}

// Rechains every free slot from the highest down, after the chain in the Array was found damaged.
static void rebuildFreeChain(uint32_t* body) {
    int32_t next = -1;
    for (int32_t k = 0; k < semRegistryCapacity; k++)
        if (!slotInUse[k]) {
            body[k] = makeSmallInteger(next);
            next = k;
        }
    semRegistryFreeHead = next;
}

// The well-known slot is taken before the Array is made and kept for later creations.
int semRegistryCreate() {
    if (semRegistrySysOopSlot < 0) {
        semRegistrySysOopSlot = allocSysOopSlot();
        if (semRegistrySysOopSlot < 0) return 0;
    }
    ObjectHeader* a = newRegistryArray(semRegistryInitialCapacity);
    if (!a || !growSlotMap(semRegistryInitialCapacity)) return 0;
    std::memset(slotInUse, 0, static_cast<size_t>(slotMapSize));
    chainSlots(objBody(a), 0, semRegistryInitialCapacity - 1);
    sysOopAtPut(oopOf(a), static_cast<uint32_t>(semRegistrySysOopSlot));
    semRegistryCapacity = semRegistryInitialCapacity;
    semRegistryFreeHead = semRegistryInitialCapacity - 1;
    return 1;
}

// Doubles the registry, keeping every old slot's content; false when the Array cannot be made.
static bool growRegistry() {
    int32_t capacity = semRegistryCapacity;
    if (capacity > (1 << 28)) return false;
    ObjectHeader* a = newRegistryArray(2 * capacity);
    if (!a || !growSlotMap(2 * capacity)) return false;
    uint32_t* old = registryBody();
    if (!old) return false;
    for (int32_t k = 0; k < capacity; k++) storeOop(a, static_cast<uint32_t>(k), old[k]);
    chainSlots(objBody(a), capacity, 2 * capacity - 1);
    sysOopAtPut(oopOf(a), static_cast<uint32_t>(semRegistrySysOopSlot));
    semRegistryCapacity = 2 * capacity;
    semRegistryFreeHead = 2 * capacity - 1;
    return true;
}

// A registry that does not exist yet is made on the first allocation.
int32_t semRegistryAllocate() {
    if (!registryBody() && !semRegistryCreate()) return -1;
    if (semRegistryFreeHead < 0 && !growRegistry()) return -1;
    uint32_t* body = registryBody();
    int32_t slot = semRegistryFreeHead;
    if (slot >= semRegistryCapacity || slotInUse[slot]) {
        rebuildFreeChain(body);
        if (semRegistryFreeHead < 0 && !growRegistry()) return -1;
        body = registryBody();
        slot = semRegistryFreeHead;
    }
    oop next = body[slot];
    int32_t n = isSmallInteger(next) ? smallIntegerValue(next) : -2;
    slotInUse[slot] = 1;
    body[slot] = nilOop();
    if (n < -1 || n >= semRegistryCapacity || n == slot || (n >= 0 && slotInUse[n])) rebuildFreeChain(body);
    else semRegistryFreeHead = n;
    return slot;
}

// A slot is good when it lies inside the registry and was handed out and not given back.
int semRegistryInUse(int32_t slot) {
    return slot >= 0 && slot < semRegistryCapacity && slot < slotMapSize && slotInUse[slot] && registryBody() ? 1 : 0;
}

// A slot freed twice would close the chain into a loop, so only slots in use are taken back.
int semRegistryFree(int32_t slot) {
    if (!semRegistryInUse(slot)) return 0;
    registryBody()[slot] = makeSmallInteger(semRegistryFreeHead);
    slotInUse[slot] = 0;
    semRegistryFreeHead = slot;
    return 1;
}

// Stores into a free slot would cut the free chain, so they are refused.
int semRegistryAtPut(oop object, int32_t slot) {
    if (!semRegistryInUse(slot)) return 0;
    oop a = sysOop(static_cast<uint32_t>(semRegistrySysOopSlot));
    storeOop(hdr(a), static_cast<uint32_t>(slot), object);
    return 1;
}

// A free slot's chain link is no content of its user.
oop semRegistryAt(int32_t slot) { return semRegistryInUse(slot) ? registryBody()[slot] : nilOop(); }

// Every free slot lies on the chain exactly once and no slot in use does.
const char* verifySemRegistry() {
    uint32_t* body = registryBody();
    if (!body) return "semaphore registry: no Array";
    if (slotMapSize < semRegistryCapacity) return "semaphore registry: slot map smaller than the Array";
    int32_t free = 0;
    for (int32_t k = 0; k < semRegistryCapacity; k++) free += slotInUse[k] ? 0 : 1;
    int32_t walked = 0;
    for (int32_t k = semRegistryFreeHead; k != -1; walked++) {
        if (k < 0 || k >= semRegistryCapacity) return "semaphore registry: chain leaves the Array";
        if (slotInUse[k]) return "semaphore registry: slot in use on the free chain";
        if (walked > free) return "semaphore registry: free chain loops";
        if (!isSmallInteger(body[k])) return "semaphore registry: free slot holds no link";
        k = smallIntegerValue(body[k]);
    }
    if (walked != free) return "semaphore registry: free slots missing from the chain";
    return nullptr;
}
