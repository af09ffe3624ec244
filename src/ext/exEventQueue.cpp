// The input event queue: the two rings, the writers, the damage search and primitives 913-915.
#include "ext/exEventQueue.h"

#include <algorithm>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "platpc/ntVirtualMemory.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

uint32_t eventsUnannounced = 0;
uint32_t eventsDropped = 0;

namespace {

constexpr uint32_t ringMask = eventRingSize - 1;
constexpr uint32_t eventRingKind = 13;
// From this many unread events on (the new one counted), a damage event joins the rectangle of
// the newest unread damage event of its window.
constexpr uint32_t damageMergeThreshold = 1016;
constexpr uint32_t nextEventArrayElements = 11;

InputEvent* eventRing = nullptr;
uint8_t* eventDataRing = nullptr;
// Both advance before use: the slot at the read index is the last one consumed.
uint32_t eventWriteIndex = 0;
uint32_t eventReadIndex = 0;
bool inputSemaphorePresent = false;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// The receiver of the queue's primitives holds a byte object in its first field.
bool receiverIsSound(oop receiver) {
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 4)
        return false;
    oop first = objBody(hdr(receiver))[0];
    return isObjectRef(first) && first != 0 && first != nilOop() && !hasPtrs(hdr(first));
}
// The rectangle of both damage events: minima of the origins, maxima of the far edges.
void joinDamage(int32_t* coords, const InputEvent* older) {
    int32_t right = std::max(coords[0] + coords[2], older->coords[0] + older->coords[2]);
    int32_t bottom = std::max(coords[1] + coords[3], older->coords[1] + older->coords[3]);
    coords[0] = std::min(coords[0], older->coords[0]);
    coords[1] = std::min(coords[1], older->coords[1]);
    coords[2] = right - coords[0];
    coords[3] = bottom - coords[1];
}

}  // namespace

uint32_t unreadEventCount() { return (eventWriteIndex - eventReadIndex) & ringMask; }

void resetEventQueue() {
    eventWriteIndex = eventReadIndex = 0;
    eventsUnannounced = 0;
}

InputEvent* findQueuedDamageEvent(uint32_t windowId) {
    for (uint32_t i = eventWriteIndex; i != eventReadIndex; i = (i - 1) & ringMask) {
        InputEvent* e = &eventRing[i];
        if (e->kind == makeSmallInteger(eventDamage) && e->windowId == windowId) return e;
    }
    return nullptr;
}

// A full ring refuses the new event: overwriting would make every unread event look consumed.
void enqueueEvent(uint32_t, uint32_t kind, uint32_t windowId, uint32_t time, const int32_t* coords,
                  const oop* values, const void* platformData) {
    if (!eventRing) return;
    if (unreadEventCount() == ringMask) {
        eventsDropped++;
        return;
    }
    int32_t words[5] = {0, 0, 0, 0, 0};
    if (coords) {
        std::memcpy(words, coords, sizeof words);
        if (kind == eventDamage && unreadEventCount() + 1 >= damageMergeThreshold)
            if (const InputEvent* older = findQueuedDamageEvent(windowId)) joinDamage(words, older);
    }
    eventWriteIndex = (eventWriteIndex + 1) & ringMask;
    InputEvent* e = &eventRing[eventWriteIndex];
    e->kind = makeSmallInteger(static_cast<int32_t>(kind));
    e->windowId = windowId;
    e->time = time;
    std::memcpy(e->coords, words, sizeof words);
    e->value1 = values ? values[0] : makeSmallInteger(0);
    e->value2 = values ? values[1] : makeSmallInteger(0);
    uint8_t* data = eventDataRing + eventWriteIndex * platformEventDataSize;
    if (platformData) std::memcpy(data, platformData, platformEventDataSize);
    else std::memset(data, 0, platformEventDataSize);
    if (inputSemaphorePresent) signalSemaphore(sysOop(static_cast<uint32_t>(inputSemaphoreSlot)));
    else eventsUnannounced++;
}

void postEvent(uint32_t unused, uint32_t kind, uint32_t windowId, uint32_t time, const int32_t* coords, oop value,
               const void* platformData) {
    const oop values[2] = {value, makeSmallInteger(0)};
    enqueueEvent(unused, kind, windowId, time, coords, values, platformData);
}

void postKeyEvent(uint32_t unused, uint32_t windowId, uint32_t time, int32_t x, int32_t y, int32_t c3, int32_t c4,
                  int press, int32_t detail, oop value1, oop value2, const void* platformData) {
    const int32_t coords[5] = {x, y, c3, c4, detail};
    const oop values[2] = {value1, value2};
    enqueueEvent(unused, press ? eventKeyPress : eventKeyRelease, windowId, time, coords, values, platformData);
}

const char* verifyEventQueue() {
    if (!eventRing || !eventDataRing) return "event rings missing";
    if (eventWriteIndex > ringMask || eventReadIndex > ringMask) return "event index out of the ring";
    if (eventsUnannounced > unreadEventCount()) return "more unannounced events than unread ones";
    for (uint32_t i = (eventReadIndex + 1) & ringMask, n = unreadEventCount(); n > 0; i = (i + 1) & ringMask, n--) {
        const InputEvent& e = eventRing[i];
        if (!isSmallInteger(e.kind) || !isImmediate(e.value1) || !isImmediate(e.value2)) return "event holds a non-immediate";
    }
    return nullptr;
}

extern "C" {

// 913: registers the input Semaphore (emptying the queue), or nil to stop the signals.
static uint32_t primSetInputSemaphore(oop receiver, oop semaphore) {
    if (!receiverIsSound(receiver)) return fail(4, 1);
    uint32_t slot = static_cast<uint32_t>(inputSemaphoreSlot);
    if (semaphore == nilOop()) {
        inputSemaphorePresent = false;
        sysOopAtPut(nilOop(), slot);
        return receiver;
    }
    if (!isObjectRef(semaphore) || semaphore == 0 || classOf(semaphore) != sysOop(semaphoreClassOopX)) return fail(3, 1);
    sysOopAtPut(semaphore, slot);
    resetEventQueue();
    if (!inputSemaphorePresent) {
        inputSemaphorePresent = true;
        signalInterrupt(inputPollInterrupt);
    }
    return receiver;
}

// 914: the next announced event into an Array of eleven elements, element 10 receiving the
// platform data when it is a byte object; false when none is ready.
static uint32_t primNextEvent(oop receiver, oop array) {
    if (!receiverIsSound(receiver)) return fail(4, 1);
    if (!isObjectRef(array) || array == 0 || classOf(array) != sysOop(arrayClassOopX) ||
        objDataSize(hdr(array)) < 4 * nextEventArrayElements)
        return fail(3, 1);
    if (unreadEventCount() <= eventsUnannounced) return falseOop();
    eventReadIndex = (eventReadIndex + 1) & ringMask;
    const InputEvent& e = eventRing[eventReadIndex];
    uint32_t* a = objBody(hdr(array));
    a[0] = e.kind;
    a[1] = makeSmallInteger(static_cast<int32_t>(e.windowId));
    for (int i = 0; i < 5; i++) a[2 + i] = makeSmallInteger(e.coords[i]);
    a[7] = e.value1;
    a[8] = makeSmallInteger(static_cast<int32_t>(e.time));
    a[10] = e.value2;
    oop data = a[9];
    if (isObjectRef(data) && data != 0 && data != nilOop() && !hasPtrs(hdr(data)))
        std::memcpy(objBody(hdr(data)), eventDataRing + eventReadIndex * platformEventDataSize,
                    std::min(objDataSize(hdr(data)), platformEventDataSize));
    return trueOop();
}

// 915: the size of the platform data kept with each event.
static uint32_t primEventExtraSize(oop) { return makeSmallInteger(static_cast<int32_t>(platformEventDataSize)); }

}  // extern "C"

void initEventQueue() {
    eventRing = static_cast<InputEvent*>(platMalloc(eventRingSize * sizeof(InputEvent), eventRingKind));
    eventDataRing = static_cast<uint8_t*>(platMalloc(eventRingSize * platformEventDataSize, eventRingKind));
    if (!eventRing || !eventDataRing) REPORT_ERROR("Can't pdAlloc event queue", eventQueueFailureFlags);
    resetEventQueue();
    eventsDropped = 0;
    inputSemaphorePresent = false;
    registerPrimitive(913, reinterpret_cast<const void*>(primSetInputSemaphore), 1);
    registerPrimitive(914, reinterpret_cast<const void*>(primNextEvent), 1);
    registerPrimitive(915, reinterpret_cast<const void*>(primEventExtraSize), 0);
}
