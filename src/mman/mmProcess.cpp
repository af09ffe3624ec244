// Processes, Semaphores and the scheduler: list operations, signal and wait, the switch, the primitives.
#include "mman/mmProcess.h"
#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "mman/mmFinalize.h"
#include "mman/mmPlatform.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContextCheck.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

uint32_t highestReadyPriority = 0;
uint32_t cachedProcessListsBody = 0;
ProcessLinks processLinks = {};

namespace {

// Ends the engine naming a service the switch needs before anyone supplied it.
[[noreturn]] void linkMissing(const char* name) {
    char text[120];
    formatBounded(text, sizeof text, "Process switch service not supplied: %s", name);
    reportError(text, severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// True for a pointer object (not nil, not a hybrid context) with at least the given slots.
bool hasSlots(oop x, uint32_t slots) {
    if (!isObjectRef(x) || x == 0 || x == nilOop()) return false;
    const ObjectHeader* h = hdr(x);
    return !isTaggedClassWord(h->cls) && hasPtrs(h) && objDataSize(h) >= 4 * slots;
}
// True for something that can stand as a process (four slots).
bool isProcess(oop x) { return hasSlots(x, 4); }
// True for something that can stand as a process list (two slots).
bool isList(oop x) { return hasSlots(x, 2); }
// Slot i of an object.
oop slot(oop x, uint32_t i) { return objBody(hdr(x))[i]; }
// Stores into slot i of an object through the store check.
void setSlot(oop x, uint32_t i, oop v) { storeOop(hdr(x), i, v); }
// The stored priority of a process as an integer (0 when it is no SmallInteger).
int32_t priorityValue(oop process) {
    oop p = slot(process, priorityX);
    return isSmallInteger(p) ? smallIntegerValue(p) : 0;
}
// True when a saved context can be resumed (every context while no check is linked).
bool resumable(oop context) { return !processLinks.contextResumable || processLinks.contextResumable(context); }
// The processLists Array of the scheduler, or 0.
oop processListsArray() {
    oop s = schedulerObject();
    if (!s) return 0;
    oop lists = slot(s, processListsX);
    return hasSlots(lists, 0) ? lists : 0;
}
// Raises highestReadyPriority to p when p is larger.
void raiseHighest(uint32_t p) {
    if (p > highestReadyPriority) highestReadyPriority = p;
}
// The failure code k through the primitive protocol.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// The primitive's result is delivered before a switch.
void deliverResult(oop value) {
    if (!processLinks.deliverResult) linkMissing("deliverResult");
    processLinks.deliverResult(value);
}

// Steps 1-4 of a signal: counts an excess signal, or readies the best waiter past its wait
// primitive and answers it (0 when nobody waited).
oop wakeWaiter(oop semaphore) {
    if (!hasSlots(semaphore, 3)) return 0;
    if (slot(semaphore, firstLinkX) == nilOop()) {
        oop excess = slot(semaphore, excessSignalsX);
        int32_t n = isSmallInteger(excess) ? smallIntegerValue(excess) : 0;
        if (n < smallIntegerMax) setSlot(semaphore, excessSignalsX, makeSmallInteger(n + 1));
        return 0;
    }
    oop waiter = removeBestWaiter(semaphore);
    if (waiter == nilOop()) return 0;
    makeReady(waiter);
    oop context = slot(waiter, suspendedCtxX);
    if (isObjectRef(context) && context != nilOop() && processLinks.skipPrimitive) processLinks.skipPrimitive(context);
    return waiter;
}

// Consumes an excess signal of a Semaphore; true when there was one.
bool consumeExcessSignal(oop semaphore) {
    oop excess = slot(semaphore, excessSignalsX);
    if (!isSmallInteger(excess) || smallIntegerValue(excess) <= 0) return false;
    setSlot(semaphore, excessSignalsX, makeSmallInteger(smallIntegerValue(excess) - 1));
    return true;
}

// The active process joins the Semaphore's waiters and the engine switches away; the process
// continues at its primitive method's restart address with result on top.
void waitActive(oop semaphore, oop result) {
    oop active = activeProcess();
    if (!isProcess(active)) return;
    appendToList(semaphore, active);
    if (!processLinks.deliverAtRestart) linkMissing("deliverAtRestart");
    processLinks.deliverAtRestart(result);
    transferToNextProcess(0);
}

}  // namespace

oop schedulerObject() {
    oop s = sysOop(schedulerOopX);
    return hasSlots(s, 2) ? s : 0;
}

oop activeProcess() {
    oop s = schedulerObject();
    return s ? slot(s, activeProcessX) : nilOop();
}

uint32_t readyListCount() {
    oop lists = processListsArray();
    return lists ? objDataSize(hdr(lists)) / 4 : 0;
}

oop readyListAt(uint32_t p) {
    oop lists = processListsArray();
    if (!lists || p < 1 || p > objDataSize(hdr(lists)) / 4) return 0;
    oop list = slot(lists, p - 1);
    return isList(list) ? list : 0;
}

// A stored priority outside the lists would index beyond the Array: it is clamped instead.
uint32_t readyPriorityOf(oop process) {
    uint32_t n = readyListCount();
    if (n == 0) return 0;
    int32_t p = priorityValue(process);
    if (p < 1) return 1;
    return static_cast<uint32_t>(p) > n ? n : static_cast<uint32_t>(p);
}

// The append rule; a last link that names no process is found again by walking the list.
void appendToList(oop list, oop process) {
    setSlot(process, nextLinkX, nilOop());
    oop first = slot(list, firstLinkX);
    if (!isProcess(first)) {
        setSlot(list, firstLinkX, process);
    } else {
        oop last = slot(list, lastLinkX);
        if (!isProcess(last) || slot(last, nextLinkX) != nilOop()) {
            last = first;
            for (uint32_t steps = 0; steps < processListWalkLimit && isProcess(slot(last, nextLinkX)); steps++)
                last = slot(last, nextLinkX);
        }
        setSlot(last, nextLinkX, process);
    }
    setSlot(list, lastLinkX, process);
    setSlot(process, myListX, list);
}

// A preempted process keeps its turn: it goes in front of its equals.
void prependToList(oop list, oop process) {
    oop first = slot(list, firstLinkX);
    if (!isProcess(first)) {
        setSlot(process, nextLinkX, nilOop());
        setSlot(list, lastLinkX, process);
    } else {
        setSlot(process, nextLinkX, first);
    }
    setSlot(list, firstLinkX, process);
    setSlot(process, myListX, list);
}

// Unlinks by walking for the predecessor; a process not on the list leaves it unchanged.
void removeProcessFromList(oop list, oop process) {
    if (!isList(list) || !isProcess(process)) return;
    oop first = slot(list, firstLinkX);
    if (first == process) {
        if (slot(list, lastLinkX) == process) {
            setSlot(list, firstLinkX, nilOop());
            setSlot(list, lastLinkX, nilOop());
        } else {
            setSlot(list, firstLinkX, slot(process, nextLinkX));
        }
        setSlot(process, nextLinkX, nilOop());
        return;
    }
    oop before = first;
    for (uint32_t steps = 0; isProcess(before) && steps < processListWalkLimit; steps++) {
        oop next = slot(before, nextLinkX);
        if (next == process) {
            if (slot(list, lastLinkX) == process) setSlot(list, lastLinkX, before);
            setSlot(before, nextLinkX, slot(process, nextLinkX));
            setSlot(process, nextLinkX, nilOop());
            return;
        }
        before = next;
    }
}

// The first process whose priority beats every earlier one's is the best.
oop removeBestWaiter(oop list) {
    if (!isList(list)) return nilOop();
    oop best = slot(list, firstLinkX);
    if (!isProcess(best)) return nilOop();
    int32_t bestPriority = priorityValue(best);
    oop p = slot(best, nextLinkX);
    for (uint32_t steps = 0; isProcess(p) && steps < processListWalkLimit; steps++) {
        if (priorityValue(p) > bestPriority) {
            best = p;
            bestPriority = priorityValue(p);
        }
        p = slot(p, nextLinkX);
    }
    removeProcessFromList(list, best);
    setSlot(best, myListX, nilOop());
    return best;
}

// Searches down from highestReadyPriority; processes without a context are dropped on the way.
oop wakeHighestPriority() {
    oop lists = processListsArray();
    if (!lists) {
        highestReadyPriority = 0;
        return 0;
    }
    uint32_t n = objDataSize(hdr(lists)) / 4;
    if (hdr(lists)->dataPtr != cachedProcessListsBody) {
        cachedProcessListsBody = hdr(lists)->dataPtr;
        highestReadyPriority = n;
    }
    if (highestReadyPriority > n) highestReadyPriority = n;
    for (uint32_t p = highestReadyPriority; p >= 1; p--) {
        oop list = readyListAt(p);
        if (!list) continue;
        for (;;) {
            oop first = slot(list, firstLinkX);
            if (first == nilOop()) break;
            if (!isProcess(first)) {   // a damaged list is emptied rather than followed
                setSlot(list, firstLinkX, nilOop());
                setSlot(list, lastLinkX, nilOop());
                break;
            }
            if (slot(list, lastLinkX) == first) {
                setSlot(list, firstLinkX, nilOop());
                setSlot(list, lastLinkX, nilOop());
            } else {
                setSlot(list, firstLinkX, slot(first, nextLinkX));
            }
            setSlot(first, nextLinkX, nilOop());
            setSlot(first, myListX, nilOop());
            if (slot(first, suspendedCtxX) != nilOop() && resumable(slot(first, suspendedCtxX))) {
                highestReadyPriority = p;
                return first;
            }
            if (processLinks.thapiProcessTerminated) processLinks.thapiProcessTerminated(first);
        }
    }
    highestReadyPriority = 0;
    return 0;
}

int makeReady(oop process) {
    uint32_t p = readyPriorityOf(process);
    oop list = readyListAt(p);
    if (!list) return 0;
    raiseHighest(p);
    appendToList(list, process);
    return 1;
}

// Never switches itself: the switch waits for the next interrupt check.
void signalSemaphore(oop semaphore) {
    oop waiter = wakeWaiter(semaphore);
    if (!waiter) return;
    oop active = activeProcess();
    if (!isProcess(active) || readyPriorityOf(active) < readyPriorityOf(waiter)) signalInterrupt(processSwitchInterrupt);
}

int waitOnSemaphoreFromC(oop semaphore, oop result) {
    if (!hasSlots(semaphore, 3) || consumeExcessSignal(semaphore)) return 0;
    waitActive(semaphore, result);
    return 1;
}

// Without ready lists the active process cannot be put back and simply goes on.
void preemptActiveProcess() {
    oop active = activeProcess();
    uint32_t p = isProcess(active) ? readyPriorityOf(active) : 0;
    oop list = readyListAt(p);
    if (!list) {
        acknowledgeInterrupt(processSwitchInterrupt);
        return;
    }
    raiseHighest(p);
    prependToList(list, active);
    transferToNextProcess(0);
}

// While nothing is ready the engine idles with no active process and no current Stack.
void transferToNextProcess(int noSave) {
    oop scheduler = schedulerObject();
    if (!scheduler) linkMissing("scheduler");
    oop active = slot(scheduler, activeProcessX);
    if (isProcess(active)) {
        oop context = nilOop();
        if (!noSave) {
            if (!processLinks.currentContext) linkMissing("currentContext");
            context = processLinks.currentContext();
        }
        setSlot(active, suspendedCtxX, context);
    }
    oop next;
    while ((next = wakeHighestPriority()) == 0) {
        setSlot(scheduler, activeProcessX, nilOop());
        currentStack = nullptr;
        if (!interruptPending(callOutDoneInterrupt) && !(engineOptionBits & optNeverIdle)) {
            if (!processLinks.idleUntilEvent) linkMissing("idleUntilEvent");
            processLinks.idleUntilEvent();
        }
        if (!processLinks.serviceEngineInterrupts) linkMissing("serviceEngineInterrupts");
        processLinks.serviceEngineInterrupts();
    }
    acknowledgeInterrupt(processSwitchInterrupt);
    setSlot(scheduler, activeProcessX, next);
    oop context = slot(next, suspendedCtxX);
    setSlot(next, suspendedCtxX, nilOop());
    if (!processLinks.enterContext) linkMissing("enterContext");
    processLinks.enterContext(context);
}

oop setActivePriority(oop priority) {
    oop active = activeProcess();
    if (!isProcess(active)) return nilOop();
    oop old = slot(active, priorityX);
    setSlot(active, priorityX, priority);
    if (isSmallInteger(old) && isSmallInteger(priority) && smallIntegerValue(priority) < smallIntegerValue(old))
        signalInterrupt(processSwitchInterrupt);
    return old;
}

oop numberOfPriorities() { return makeSmallInteger(static_cast<int32_t>(readyListCount())); }

uint32_t suspendProcess(oop process, int terminating) {
    if (!isProcess(process)) return fail(0, 0);
    if (process != activeProcess()) {
        oop list = slot(process, myListX);
        if (list != nilOop()) {
            setSlot(process, myListX, nilOop());
            removeProcessFromList(list, process);
            return process;
        }
        return terminating ? process : fail(5, 0);
    }
    if (!terminating) {
        deliverResult(process);
        transferToNextProcess(0);
        return process;
    }
    if (currentStack) currentStack->receiver = 0;
    transferToNextProcess(1);
    return process;
}

// A context stopped just past its primitive answers its stack top to its sender; others resume.
void enterFirstProcess() {
    oop scheduler = schedulerObject();
    oop active = scheduler ? slot(scheduler, activeProcessX) : nilOop();
    if (!isProcess(active) || slot(active, suspendedCtxX) == nilOop() || !resumable(slot(active, suspendedCtxX))) {
        active = scheduler ? wakeHighestPriority() : 0;
        if (!active) {
            char text[reportBufferSize];
            formatBounded(text, sizeof text, "%s: Image has no processes ready to be activated.", memImageName());
            REPORT_ERROR(text, noReadyProcessFlags);
            __builtin_trap();
        }
        setSlot(scheduler, activeProcessX, active);
    }
    oop context = slot(active, suspendedCtxX);
    if (const char* problem = processLinks.imageContextProblem ? processLinks.imageContextProblem(context) : nullptr) {
        char text[200];
        formatBounded(text, sizeof text, "%s: Image has no processes ready to be activated (%s).", memImageName(),
                      problem);
        REPORT_ERROR(text, noReadyProcessFlags);
        __builtin_trap();
    }
    setSlot(active, suspendedCtxX, nilOop());
    if (hasSlots(context, contextSlotCount) && hasSlots(slot(context, contextMethodX), 1) &&
        methodStartsWithPrimitive(slot(context, contextMethodX)) &&
        slot(context, contextPcX) == makeSmallInteger(contextPcPastPrimitive)) {
        if (!processLinks.primitiveCallOffset) linkMissing("primitiveCallOffset");
        if (!processLinks.enterPrimitiveAnswer) linkMissing("enterPrimitiveAnswer");
        oop sender = slot(context, contextSenderX);
        oop value = contextStackTop(context);
        int32_t offset = processLinks.primitiveCallOffset(slot(context, contextMethodX));
        setSlot(context, contextSenderX, nilOop());
        setSlot(context, contextPcX, makeSmallInteger(-offset));
        processLinks.enterPrimitiveAnswer(sender, value);
    } else {
        if (!processLinks.enterContext) linkMissing("enterContext");
        processLinks.enterContext(context);
    }
    memExitEngine(lastErrorFlags);
}

// Walks one list from its first link: every member names the list, the last link is the end.
const char* verifyProcessList(oop list) {
    if (!isList(list)) return "process list is not a pointer object of two slots";
    oop p = slot(list, firstLinkX);
    if (p == nilOop()) return slot(list, lastLinkX) == nilOop() || isProcess(slot(list, lastLinkX)) ? nullptr : "empty list with a bad last link";
    oop last = 0;
    for (uint32_t steps = 0; p != nilOop(); steps++) {
        if (steps >= processListWalkLimit) return "process list loops";
        if (!isProcess(p)) return "process list links a non-process";
        if (slot(p, myListX) != list) return "process on a list its myList does not name";
        last = p;
        p = slot(p, nextLinkX);
    }
    return slot(list, lastLinkX) == last ? nullptr : "last link is not the list's last process";
}

// The ready lists hold processes of their own priority with contexts; none above highestReadyPriority
// while the cached body is current; the active process is on no list and has no context.
const char* verifyScheduler() {
    oop scheduler = schedulerObject();
    if (!scheduler) return "scheduler is not a pointer object of two slots";
    oop lists = processListsArray();
    if (!lists) return "processLists is not a pointer object";
    uint32_t n = objDataSize(hdr(lists)) / 4;
    bool cacheCurrent = hdr(lists)->dataPtr == cachedProcessListsBody;
    for (uint32_t p = 1; p <= n; p++) {
        oop list = slot(lists, p - 1);
        if (const char* fault = verifyProcessList(list)) return fault;
        for (oop q = slot(list, firstLinkX); q != nilOop(); q = slot(q, nextLinkX)) {
            if (priorityValue(q) != static_cast<int32_t>(p)) return "ready process on the list of another priority";
            if (cacheCurrent && p > highestReadyPriority) return "ready process above highestReadyPriority";
        }
    }
    oop active = slot(scheduler, activeProcessX);
    if (active != nilOop()) {
        if (!isProcess(active)) return "active process is not a process";
        if (slot(active, myListX) != nilOop()) return "active process is on a list";
        if (slot(active, suspendedCtxX) != nilOop()) return "active process has a saved context";
    }
    return nullptr;
}

extern "C" {

// 85: a waiter of strictly higher priority than the active process runs at once.
uint32_t primSignalSemaphore(oop receiver) {
    oop waiter = wakeWaiter(receiver);
    oop active = activeProcess();
    if (waiter && isProcess(active) && readyPriorityOf(waiter) > readyPriorityOf(active)) {
        deliverResult(receiver);
        preemptActiveProcess();
    }
    return receiver;
}

// 86: an excess signal is consumed, else the active process waits.
uint32_t primWaitSemaphore(oop receiver) {
    if (!hasSlots(receiver, 3)) return fail(0, 0);
    if (!consumeExcessSignal(receiver)) waitActive(receiver, receiver);
    return receiver;
}

// 87: a process on no list becomes ready; one of higher priority than the active one runs at once.
uint32_t primResumeProcess(oop receiver) {
    oop active = activeProcess();
    if (!isProcess(receiver) || slot(receiver, myListX) != nilOop() || receiver == active) return fail(5, 0);
    // A saved context that is no context could never run: the resume fails instead.
    if (slot(receiver, suspendedCtxX) != nilOop() && !resumable(slot(receiver, suspendedCtxX))) return fail(5, 0);
    if (!makeReady(receiver)) return fail(5, 0);
    if (isProcess(active) && readyPriorityOf(receiver) > readyPriorityOf(active)) {
        deliverResult(receiver);
        preemptActiveProcess();
    }
    return receiver;
}

// 88: suspends the receiver.
uint32_t primSuspendProcess(oop receiver) { return suspendProcess(receiver, 0); }

// 311: the new priority, moving a ready process to its new list; answers the active process's old priority.
uint32_t primSetPriority(oop receiver, oop priority) {
    if (!isSmallInteger(priority)) return fail(3, 1);
    int32_t v = smallIntegerValue(priority);
    if (v < 1 || static_cast<uint32_t>(v) > readyListCount()) return fail(6, 1);
    oop active = activeProcess();
    if (!isProcess(receiver) || !isProcess(active)) return fail(0, 1);
    oop noted = slot(active, priorityX);
    int32_t notedValue = priorityValue(active);
    if (receiver == active) {
        setSlot(receiver, priorityX, priority);
        if (notedValue > v) {
            deliverResult(noted);
            preemptActiveProcess();
        }
        return noted;
    }
    oop list = slot(receiver, myListX);
    if (list == nilOop() || isKindOf(list, sysOop(semaphoreClassOopX))) {
        setSlot(receiver, priorityX, priority);
        return noted;
    }
    setSlot(receiver, myListX, nilOop());
    removeProcessFromList(list, receiver);
    setSlot(receiver, priorityX, priority);
    makeReady(receiver);
    if (v > notedValue) {
        deliverResult(noted);
        preemptActiveProcess();
    }
    return noted;
}

// 312: terminates the receiver after its call-out thread records are released.
uint32_t primTerminateProcess(oop receiver) {
    if (isProcess(receiver) && processLinks.thapiProcessTerminated) processLinks.thapiProcessTerminated(receiver);
    return suspendProcess(receiver, 1);
}

// 313: the active process goes behind its equals when one is ready.
uint32_t primYieldProcess(oop receiver) {
    if (!isProcess(receiver) || receiver != activeProcess()) return fail(5, 0);
    oop list = readyListAt(readyPriorityOf(receiver));
    if (!list || slot(list, firstLinkX) == nilOop()) return receiver;
    appendToList(list, receiver);
    deliverResult(receiver);
    transferToNextProcess(0);
    return receiver;
}

}  // extern "C"

void registerProcessPrimitives() {
    registerPrimitive(85, reinterpret_cast<const void*>(primSignalSemaphore), 0);
    registerPrimitive(86, reinterpret_cast<const void*>(primWaitSemaphore), 0);
    registerPrimitive(87, reinterpret_cast<const void*>(primResumeProcess), 0);
    registerPrimitive(88, reinterpret_cast<const void*>(primSuspendProcess), 0);
    registerPrimitive(311, reinterpret_cast<const void*>(primSetPriority), 1);
    registerPrimitive(312, reinterpret_cast<const void*>(primTerminateProcess), 0);
    registerPrimitive(313, reinterpret_cast<const void*>(primYieldProcess), 0);
}

namespace {

// Resumes a context and enters translated code through the result-resumption entry.
void enterContextInEngine(oop context) {
    resumeContext(context);
    resumeTranslatedResult();
}

// Resumes the sender and answers value into it through the entry that pops it.
void enterPrimitiveAnswerInEngine(oop sender, oop value) {
    resumeContext(sender);
    currentStack->sp -= 4;
    *wordAt(currentStack->sp) = value;
    resumeTranslatedPop1();
}

// The offset in its nMethod of a primitive method's primitive call (its return address, which
// maps back to the restart pc); 0 when the method has no nMethod with a return point.
int32_t primitiveCallOffsetInEngine(oop method) {
    uint32_t nm = ensureNMethod(method);
    if (nm < 5) return 0;
    const NMethod* m = nmAt(nm);
    if (!(m->header & nmHasPrimBit)) return 0;
    uint32_t returnPoint = nmReturnAddress(m);
    if (returnPoint == nmAddress(m) - 1 || returnPoint < nmAddress(m) + primitiveJumpSize) return 0;
    return static_cast<int32_t>(returnPoint - primitiveJumpSize - nmAddress(m));
}

}  // namespace

// The platform's idle wait arrives with its subsystem; until then its link stays unset. The
// memory manager signals its Semaphores (low space, finalization, scavenge) through the scheduler.
void installProcessRoutines() {
    processLinks.currentContext = currentContext;
    processLinks.enterContext = enterContextInEngine;
    processLinks.enterPrimitiveAnswer = enterPrimitiveAnswerInEngine;
    processLinks.primitiveCallOffset = primitiveCallOffsetInEngine;
    processLinks.serviceEngineInterrupts = serviceEngineInterrupts;
    processLinks.deliverResult = primReturnValue;
    processLinks.deliverAtRestart = primReturnAtRestart;
    processLinks.skipPrimitive = skipPrimitiveInContext;
    processLinks.contextResumable = contextResumable;
    processLinks.imageContextProblem = imageContextProblem;
    interruptServiceRoutines[processSwitchInterrupt] = preemptActiveProcess;
    memSignalSemaphoreHook = signalSemaphore;   // the memory manager's warnings reach the image
    highestReadyPriority = 0;
    cachedProcessListsBody = 0;
}
