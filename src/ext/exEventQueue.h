// The input event queue: a ring of events posted by the window procedures, announced to the image by its input Semaphore.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// One event as the image receives it: kind and values are oops, the rest plain integers.
struct InputEvent {
    oop kind;
    uint32_t windowId;
    uint32_t time;
    int32_t coords[5];   // x, y, third and fourth coordinate (width and height for damage), detail
    oop value1;
    oop value2;
};
static_assert(sizeof(InputEvent) == 40, "an event is ten words");

constexpr uint32_t eventRingSize = 1024;
// The event kinds the queue itself treats apart.
constexpr uint32_t eventKeyPress = 1, eventKeyRelease = 2, eventDamage = 8;
// Bytes of the platform's own message data kept beside each event: 0, window id, message, wParam, lParam.
constexpr uint32_t platformEventDataSize = 20;
// Flags of the fatal report when the rings cannot be had.
constexpr uint32_t eventQueueFailureFlags = 0xB406;

// Events queued while no input Semaphore is registered (the image is not told of them).
extern uint32_t eventsUnannounced;
// Events refused because the ring held all the unread events it can.
extern uint32_t eventsDropped;

// Allocates both rings (a failure is fatal) and registers primitives 913, 914 and 915.
void initEventQueue();
// The common writer: coords points at five words or is 0, values at two immediates or is 0,
// platformData at platformEventDataSize bytes or is 0 (zeros).
void enqueueEvent(uint32_t unused, uint32_t kind, uint32_t windowId, uint32_t time, const int32_t* coords,
                  const oop* values, const void* platformData);
// An event with the given coordinates (or none) whose first value is value.
void postEvent(uint32_t unused, uint32_t kind, uint32_t windowId, uint32_t time, const int32_t* coords, oop value,
               const void* platformData);
// A key press (press non-zero) or release with its coordinates, detail and two values.
void postKeyEvent(uint32_t unused, uint32_t windowId, uint32_t time, int32_t x, int32_t y, int32_t c3, int32_t c4,
                  int press, int32_t detail, oop value1, oop value2, const void* platformData);
// The newest unread damage event of the window, or 0.
InputEvent* findQueuedDamageEvent(uint32_t windowId);
// Drops every queued event.
void resetEventQueue();
// The number of unread events.
uint32_t unreadEventCount();
// Checks the ring's indices and that every unread event holds immediates; text of the fault, or 0.
const char* verifyEventQueue();
