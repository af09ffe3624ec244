// Sending Smalltalk messages from C: message requests run by the image's dispatch method, and primitives ended from C.
#include "ext/exSendMessage.h"

#include <windows.h>

#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntIdle.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stSend.h"

int32_t requestClassSlot = -1, dispatchSelectorSlot = -1;
uint32_t requestFieldBase = 0;

// Words of the native state record.
enum NativeStateWord : uint32_t {
    stateEntrySpX = 0, stateEntryFpX = 1, statePreviousSpX = 2, statePreviousFpX = 3, stateCallOutFlagsX = 4,
    stateRunX = 5,
};

// One running request, on the C stack of the sendMessage that made it: where its C caller
// continues, the glue's marks of its entry and those current before it.
struct RequestRun {
    RequestRun* outer;          // the request this one runs inside, or null
    uint32_t continuation;      // markNativeStack's return address
    NativeStackMark entry;
    NativeStackMark previous;
    oop* resultHolder;
    int hadCallOut;             // a C call was in progress when the request was made
};
// The innermost running request.
static RequestRun* innermostRun = nullptr;

// Failure element of primitive 380 when its registry slots cannot be had.
constexpr int32_t failNoSlot = 0;

// True on the engine thread (never before the thread was recorded).
static bool onEngineThread() { return engineThreadId != 0 && GetCurrentThreadId() == engineThreadId; }

// The request class when it is registered and its instances hold every request field, else 0.
static oop requestClass() {
    if (requestClassSlot < 0 || dispatchSelectorSlot < 0) return 0;
    oop cls = sysOop(static_cast<uint32_t>(requestClassSlot));
    if (!isObjectRef(cls) || cls == 0 || cls == nilOop() || !hasPtrs(hdr(cls)) || objDataSize(hdr(cls)) < 12) return 0;
    if (!isSmallInteger(objBody(hdr(cls))[classFormatSlot]) || !(classFormat(cls) & formatPointers)) return 0;
    if (requestFieldBase < 2 || classNamedCount(cls) < requestFieldBase + requestFieldCount) return 0;
    return cls;
}

// A request field by its offset from the base.
static uint32_t requestField(uint32_t offset) { return requestFieldBase + offset; }

// True when x is a request with every field (an instance of some class with enough named slots).
static bool isRequest(oop x) {
    return isObjectRef(x) && x != 0 && hasPtrs(hdr(x)) && hdr(x)->dataPtr != 0 && requestFieldBase >= 2 &&
           objDataSize(hdr(x)) / 4 >= requestFieldBase + requestFieldCount;
}

// The run a native state record names, when it is one of the running requests; else null.
static RequestRun* runOfRecord(oop record) {
    if (!isObjectRef(record) || record == 0 || record == nilOop() || hasPtrs(hdr(record)) ||
        objDataSize(hdr(record)) != nativeStateBytes)
        return nullptr;
    uint32_t word = objBody(hdr(record))[stateRunX];
    for (RequestRun* r = innermostRun; r; r = r->outer)
        if (addressOf(r) == word) return r;
    return nullptr;
}

// The image's pool of processes that serve sends made while the engine idles (the input-poll
// Semaphore), or 0.
static oop processPool() {
    if (inputPollSemaphoreIndex < 0 || static_cast<uint32_t>(inputPollSemaphoreIndex) >= sysOopSlotCount()) return 0;
    oop s = sysOop(static_cast<uint32_t>(inputPollSemaphoreIndex));
    if (!isObjectRef(s) || s == 0 || s == nilOop() || !hasPtrs(hdr(s)) || objDataSize(hdr(s)) <= 4 * excessSignalsX)
        return 0;
    return s;
}

// With the engine idle the send borrows the best waiting process of the pool: it becomes the
// active process and its context the running one; the answer is a one-element Array holding
// that context (the request's sender), or 0 when no process waits.
static oop borrowPoolProcess() {
    oop pool = processPool();
    oop scheduler = schedulerObject();
    if (!pool || !scheduler) return 0;
    ObjectHeader* holder = allocInEdenInline(sysOop(arrayClassOopX), 4, flagsPointers, nilOop());
    if (!holder) holder = allocObject(sysOop(arrayClassOopX), 4, flagsPointers, nilOop());
    if (!holder) return 0;
    oop p = removeBestWaiter(pool);
    if (!isObjectRef(p) || p == nilOop()) return 0;
    oop context = objBody(hdr(p))[suspendedCtxX];
    if (!isObjectRef(context) || context == nilOop()) {
        appendToList(pool, p);
        return 0;
    }
    storeOop(hdr(scheduler), activeProcessX, p);
    storeOop(hdr(p), suspendedCtxX, nilOop());
    storeOop(hdr(p), myListX, nilOop());
    resumeContext(context);
    storeOop(holder, 0, context);
    return oopOf(holder);
}

// The borrowed process goes back to waiting in the pool with its context as it was, and the
// engine is idle again.
static void returnPoolProcess(oop holder) {
    oop pool = processPool();
    oop scheduler = schedulerObject();
    oop context = objBody(hdr(holder))[0];
    oop p = scheduler ? objBody(hdr(scheduler))[activeProcessX] : nilOop();
    if (!pool || !scheduler || !isObjectRef(p) || p == nilOop() || !hasPtrs(hdr(p))) return;
    storeOop(hdr(scheduler), activeProcessX, nilOop());
    resumeContext(context);
    storeOop(hdr(p), suspendedCtxX, context);
    appendToList(pool, p);
    currentStack = nullptr;
    storeOop(hdr(pool), excessSignalsX, makeSmallInteger(0));
}

// The second return of markNativeStack brings the request back: callOnNativeStack's function.
static uint32_t answerRequest(uint32_t request, uint32_t) { return request; }

// Builds the request, pushes the dispatch method's activation for it and runs it; the C caller
// continues when the image finishes the request with primitive 381.
oop sendMessage(oop receiver, oop selector, oop arguments, oop* resultHolder, oop defaultAnswer) {
    if (!onEngineThread()) return 0;
    clearFloatStatus();
    oop cls = requestClass();
    if (!cls) return defaultAnswer;
    Stack* s = currentStack;
    oop sender;
    if (s) {
        if (s->receiver != 0) primReturnValue(nilOop());
        sender = currentContext();
    } else {
        sender = borrowPoolProcess();
        if (!sender) return defaultAnswer;
    }
    // A send that cannot start gives a borrowed process back before answering the default.
    auto giveUp = [&]() {
        if (!s) returnPoolProcess(sender);
        return defaultAnswer;
    };
    ObjectHeader* r = instantiateClass(cls);
    if (!r) return giveUp();
    ObjectHeader* record = allocInEdenInline(sysOop(byteArrayClassOopX), nativeStateBytes, flagsBytes, 0);
    if (!record) record = allocObject(sysOop(byteArrayClassOopX), nativeStateBytes, flagsBytes, 0);
    if (!record) return giveUp();
    storeOop(r, requestSelectorX, selector);
    storeOop(r, requestArgumentsX, arguments);
    storeOop(r, requestField(requestReceiverX), receiver);
    storeOop(r, requestField(requestSenderX), sender);
    if (resultHolder) storeOop(r, requestField(requestHolderX), *resultHolder);
    if (defaultAnswer) storeOop(r, requestField(requestDefaultX), defaultAnswer);
    oop request = oopOf(r);
    if (!sendFromNative(request, sysOop(static_cast<uint32_t>(dispatchSelectorSlot)), nullptr, 0)) return giveUp();
    storeOop(r, requestField(requestPriorityX), setActivePriority(numberOfPriorities()));
    RequestRun run = {};
    run.outer = innermostRun;
    run.resultHolder = resultHolder;
    run.hadCallOut = currentCallOutRequest != 0;
    if (run.hadCallOut) storeOop(r, requestField(requestSavedCallOutX), currentCallOutRequest);
    run.previous = saveNativeStackMark();
    uint32_t answer = markNativeStack(&run.continuation);
    if (answer == 0) {
        // First return: record the marks of this entry and run the dispatch method.
        run.entry = saveNativeStackMark();
        uint32_t* w = objBody(record);
        w[stateEntrySpX] = run.entry.stackPointer;
        w[stateEntryFpX] = run.entry.framePointer;
        w[statePreviousSpX] = run.previous.stackPointer;
        w[statePreviousFpX] = run.previous.framePointer;
        w[stateCallOutFlagsX] = callOutFlags;
        w[stateRunX] = addressOf(&run);
        storeOop(r, requestField(requestNativeStateX), oopOf(record));
        innermostRun = &run;
        currentCallOutRequest = 0;
        resumeTranslatedPop3();
    }
    // Second return: the image finished the request; every oop held above may have moved.
    innermostRun = run.outer;
    restoreNativeStackMark(run.previous);
    ObjectHeader* q = hdr(answer);
    oop state = objBody(q)[requestField(requestNativeStateX)];
    if (isObjectRef(state) && state != nilOop() && !hasPtrs(hdr(state)) && objDataSize(hdr(state)) == nativeStateBytes)
        callOutFlags = objBody(hdr(state))[stateCallOutFlagsX];
    storeOop(q, requestField(requestNativeStateX), nilOop());
    oop senderNow = objBody(q)[requestField(requestSenderX)];
    if (isObjectRef(senderNow) && senderNow != nilOop() && hdr(senderNow)->cls == sysOop(arrayClassOopX))
        returnPoolProcess(senderNow);
    else if (isObjectRef(senderNow) && senderNow != nilOop())
        resumeContext(senderNow);
    currentCallOutRequest = run.hadCallOut ? objBody(q)[requestField(requestSavedCallOutX)] : 0;
    if (run.resultHolder) *run.resultHolder = objBody(q)[requestField(requestHolderX)];
    oop flag = objBody(q)[requestField(requestDefaultX)];
    return flag == trueOop() ? objBody(q)[requestField(requestAnswerX)] : flag;
}

// A new Array of the arguments, inline in eden when it fits; 0 without room.
static oop argumentArray(const oop* arguments, uint32_t count) {
    oop arrayClass = sysOop(arrayClassOopX);
    ObjectHeader* a = allocInEdenInline(arrayClass, 4 * count, flagsPointers, nilOop());
    if (!a) a = allocObject(arrayClass, 4 * count, flagsPointers, nilOop());
    if (!a) return 0;
    for (uint32_t i = 0; i < count; i++) storeOop(a, i, arguments[i]);
    return oopOf(a);
}

// sendMessage with the arguments given one by one.
static oop sendWith(oop receiver, oop selector, const oop* arguments, uint32_t count, oop* holder, oop def) {
    if (!onEngineThread()) return 0;
    oop array = argumentArray(arguments, count);
    return array ? sendMessage(receiver, selector, array, holder, def) : 0;
}

oop sendMessage0(oop receiver, oop selector, oop* holder, oop def) { return sendWith(receiver, selector, nullptr, 0, holder, def); }
oop sendMessage1(oop receiver, oop selector, oop a1, oop* holder, oop def) {
    oop a[1] = {a1};
    return sendWith(receiver, selector, a, 1, holder, def);
}
oop sendMessage2(oop receiver, oop selector, oop a1, oop a2, oop* holder, oop def) {
    oop a[2] = {a1, a2};
    return sendWith(receiver, selector, a, 2, holder, def);
}
oop sendMessage3(oop receiver, oop selector, oop a1, oop a2, oop a3, oop* holder, oop def) {
    oop a[3] = {a1, a2, a3};
    return sendWith(receiver, selector, a, 3, holder, def);
}

// The selector becomes a new native byte string; the arguments are checked before anything is made.
oop sendSelectorNamed(oop receiver, const char* selectorName, const oop* arguments, int32_t count, oop* holder,
                      oop def) {
    if (!onEngineThread() || !selectorName || count < 0 || (count > 0 && !arguments)) return 0;
    oop array = argumentArray(arguments, static_cast<uint32_t>(count));
    if (!array) return 0;
    uint32_t length = 0;
    while (selectorName[length]) length++;
    oop selector = newStringFromC(selectorName, length);
    if (!selector) return 0;
    return sendMessage(receiver, selector, array, holder, def);
}

oop sendSelectorNamed0(oop receiver, const char* name, oop* holder, oop def) {
    return sendSelectorNamed(receiver, name, nullptr, 0, holder, def);
}
oop sendSelectorNamed1(oop receiver, const char* name, oop a1, oop* holder, oop def) {
    oop a[1] = {a1};
    return sendSelectorNamed(receiver, name, a, 1, holder, def);
}
oop sendSelectorNamed2(oop receiver, const char* name, oop a1, oop a2, oop* holder, oop def) {
    oop a[2] = {a1, a2};
    return sendSelectorNamed(receiver, name, a, 2, holder, def);
}
oop sendSelectorNamed3(oop receiver, const char* name, oop a1, oop a2, oop a3, oop* holder, oop def) {
    oop a[3] = {a1, a2, a3};
    return sendSelectorNamed(receiver, name, a, 3, holder, def);
}

extern "C" {
// The entry points for C code outside the engine: each forwards to its routine above.
oop qrSendMessage(oop r, oop s, oop a, oop* h, oop d) { return sendMessage(r, s, a, h, d); }
oop qrSendMessage0(oop r, oop s, oop* h, oop d) { return sendMessage0(r, s, h, d); }
oop qrSendMessage1(oop r, oop s, oop a1, oop* h, oop d) { return sendMessage1(r, s, a1, h, d); }
oop qrSendMessage2(oop r, oop s, oop a1, oop a2, oop* h, oop d) { return sendMessage2(r, s, a1, a2, h, d); }
oop qrSendMessage3(oop r, oop s, oop a1, oop a2, oop a3, oop* h, oop d) { return sendMessage3(r, s, a1, a2, a3, h, d); }
oop qrSendSelectorNamed(oop r, const char* n, const oop* a, int32_t c, oop* h, oop d) {
    return sendSelectorNamed(r, n, a, c, h, d);
}
oop qrSendSelectorNamed0(oop r, const char* n, oop* h, oop d) { return sendSelectorNamed0(r, n, h, d); }
oop qrSendSelectorNamed1(oop r, const char* n, oop a1, oop* h, oop d) { return sendSelectorNamed1(r, n, a1, h, d); }
oop qrSendSelectorNamed2(oop r, const char* n, oop a1, oop a2, oop* h, oop d) {
    return sendSelectorNamed2(r, n, a1, a2, h, d);
}
oop qrSendSelectorNamed3(oop r, const char* n, oop a1, oop a2, oop a3, oop* h, oop d) {
    return sendSelectorNamed3(r, n, a1, a2, a3, h, d);
}
}

// The result goes into the primitive method's frame (built when it has none), pending
// interrupts are serviced, and translated code continues at the frame's return point.
void primReturnFromC(oop value) {
    currentCallOutRequest = 0;
    primReturnValue(value ? value : nilOop());
    if (!value) primitiveFailed(failureCode(0), 0xFFFFFFFFu);
    if (anyInterruptPending()) serviceInterrupts();
    resumeTranslatedResult();
}

extern "C" {

// Two registry slots on first use; the request fields start after the superclass's named fields.
uint32_t primRegisterRequestClass(oop receiver, oop selector) {
    if (requestClassSlot < 0) {
        int32_t a = allocSysOopSlot();
        if (a < 0) return primitiveFailed(failureCode(failNoSlot), 1);
        int32_t b = allocSysOopSlot();
        if (b < 0) {
            releaseSysOopSlot(static_cast<uint32_t>(a));
            return primitiveFailed(failureCode(failNoSlot), 1);
        }
        requestClassSlot = a;
        dispatchSelectorSlot = b;
    }
    sysOopAtPut(receiver, static_cast<uint32_t>(requestClassSlot));
    sysOopAtPut(selector, static_cast<uint32_t>(dispatchSelectorSlot));
    oop super = isObjectRef(receiver) && receiver != nilOop() && hasPtrs(hdr(receiver)) ? objBody(hdr(receiver))[classSuperclassSlot] : nilOop();
    requestFieldBase = isObjectRef(super) && super != nilOop() ? classNamedCount(super) : 0;
    return receiver;
}

// Restores the priority the request raised; a request whose C caller still waits continues that
// caller with the request as the answer of its markNativeStack. Requests made inside it whose
// callers are abandoned by this are dropped from the chain.
uint32_t primFinishRequest(oop receiver) {
    if (!isRequest(receiver)) return receiver;
    ObjectHeader* q = hdr(receiver);
    oop priority = objBody(q)[requestField(requestPriorityX)];
    if (isSmallInteger(priority)) setActivePriority(priority);
    RequestRun* run = runOfRecord(objBody(q)[requestField(requestNativeStateX)]);
    if (!run) return receiver;
    innermostRun = run;
    restoreNativeStackMark(run->entry);
    currentStack->receiver = 0;
    callOnNativeStack(receiver, answerRequest, run->continuation);
}

}  // extern "C"

// Each run lies deeper on the native stack than the one it runs inside.
const char* verifySendMessage() {
    uint32_t steps = 0;
    for (RequestRun* r = innermostRun; r; r = r->outer) {
        if (r->outer && addressOf(r) >= addressOf(r->outer)) return "send message: request runs out of stack order";
        if (++steps > 100000) return "send message: request chain loops";
    }
    return nullptr;
}
