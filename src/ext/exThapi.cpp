// Threaded calls and foreign-thread callbacks: thread records, the per-thread tables, the thread loop, the call-out service, thread primitives.
#include "ext/exThapi.h"

#include <windows.h>

#include "ext/exPrimUtil.h"
#include "ext/exSendMessage.h"
#include "mman/mmRegistry.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntIdle.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

uint32_t engineThreadId = 0;
bool thapiSupported = false;
int32_t callbackDispatcherSlot = -1, callbackSelectorSlot = -1, callbackSelector3Slot = -1;

// Failure elements of the thread primitives.
constexpr int32_t failNoRoom = 1, failBadArgument = 3;

// A registered slot's object, or 0 while unregistered.
static oop slotObject(int32_t slot) { return slot < 0 ? 0 : sysOop(static_cast<uint32_t>(slot)); }
oop callbackDispatcher() { return slotObject(callbackDispatcherSlot); }
oop callbackSelector() { return slotObject(callbackSelectorSlot); }
oop callbackSelector3() { return slotObject(callbackSelector3Slot); }

// Until the thread machinery exists a callback on another thread cannot be run.
int foreignCallbackAnswer(uint32_t, uint32_t, CallbackAnswer*) { return 0; }

// Records the engine thread; the threaded-call service itself needs the platform's support.
void initThapi() {
    engineThreadId = GetCurrentThreadId();
    thapiSupported = platThapiSupported() != 0;
}

extern "C" {

// Four slots on first use (all or none); an Array names both selectors, anything else is the
// two-argument selector.
uint32_t primRegisterCallbackDispatcher(oop receiver, oop selectors, oop semaphore) {
    constexpr uint32_t argCount = 2;
    if (!isObjectRef(semaphore) || semaphore == 0 || !classInheritsFrom(classOf(semaphore), sysOop(semaphoreClassOopX)))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    bool isArray = isObjectRef(selectors) && selectors != 0 && selectors != nilOop() &&
                   classInheritsFrom(classOf(selectors), sysOop(arrayClassOopX));
    if (isArray && (!hasPtrs(hdr(selectors)) || objDataSize(hdr(selectors)) != 8))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    if (callbackDispatcherSlot < 0) {
        int32_t slots[4];
        for (int i = 0; i < 4; i++) {
            slots[i] = allocSysOopSlot();
            if (slots[i] < 0) {
                for (int j = 0; j < i; j++) releaseSysOopSlot(static_cast<uint32_t>(slots[j]));
                return primitiveFailed(failureCode(failNoRoom), argCount);
            }
        }
        callbackDispatcherSlot = slots[0];
        callbackSelectorSlot = slots[1];
        callbackSelector3Slot = slots[2];
        inputPollSemaphoreIndex = slots[3];
    }
    oop two = isArray ? objBody(hdr(selectors))[0] : selectors;
    oop three = isArray ? objBody(hdr(selectors))[1] : nilOop();
    sysOopAtPut(receiver, static_cast<uint32_t>(callbackDispatcherSlot));
    sysOopAtPut(two, static_cast<uint32_t>(callbackSelectorSlot));
    sysOopAtPut(three, static_cast<uint32_t>(callbackSelector3Slot));
    sysOopAtPut(semaphore, static_cast<uint32_t>(inputPollSemaphoreIndex));
    return receiver;
}

}  // extern "C"

void registerThreadPrimitives() {
    registerPrimitive(380, reinterpret_cast<const void*>(primRegisterRequestClass), 1);
    registerPrimitive(381, reinterpret_cast<const void*>(primFinishRequest), 0);
    registerPrimitive(383, reinterpret_cast<const void*>(primRegisterCallbackDispatcher), 2);
    registerPrimitive(1050, reinterpret_cast<const void*>(primRegisterCallbackDispatcher), 2);
}
