// Scheduler tests over processes and Semaphores in memory: lists, signal and wait, switches, primitives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "ext/exError.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"

namespace {

// Priorities run from 1 to 5, and the list of priority p is slot p - 1 of the lists Array.
constexpr uint32_t priorityCount = 5;

// What the test links saw.
struct Seen {
    std::vector<oop> entered;        // contexts entered
    std::vector<oop> delivered;      // results delivered before a switch
    std::vector<oop> atRestart;      // results left at the restart address
    std::vector<oop> skipped;        // contexts moved past their primitive
    std::vector<oop> dropped;        // processes reported terminated
    std::vector<oop> answeredTo;     // sender, value pairs of a primitive answer
    uint32_t contextsMade = 0, idles = 0, services = 0;
    void (*onIdle)() = nullptr;      // what an idle wait does (an interrupt's work)
    void (*onService)() = nullptr;
};
// At namespace scope because the hooks are lambdas without captures; SetUp replaces it so that no
// test sees the records of another.
Seen seen;

oop processClass, semaphoreClass, listClass, contextClass;
oop semaphoreToSignal;

// Raw slots. Writes through this skip the store check, so the tests use it for SmallIntegers and
// nil, or to damage a list on purpose, and storeOop for most object references.
uint32_t* body(oop x) { return objBody(hdr(x)); }
oop si(int32_t v) { return makeSmallInteger(v); }
oop nil() { return nilOop(); }

// A new object of cls with n nil slots; old-space ones exercise the store check's remembering.
oop make(oop cls, uint32_t n, bool old) {
    // Both allocators take the size in bytes, hence 4 for each slot.
    ObjectHeader* h = old ? allocOld(cls, 4 * n, flagsPointers, nilOop(), 0) : allocInEden(cls, 4 * n, flagsPointers, nilOop());
    return oopOf(h);
}
// A made-up suspended context (its slots are not read by the scheduler).
oop newContext() { return make(contextClass, contextSlotCount, false); }
// A process of priority p with a context unless bare.
oop newProcess(int32_t p, bool withContext = true) {
    // The link and list slots start as nil, so a new process is on no list until a test puts it on
    // one.
    oop x = make(processClass, 4, false);
    body(x)[priorityX] = si(p);
    if (withContext) storeOop(hdr(x), suspendedCtxX, newContext());
    return x;
}
oop newSemaphore(int32_t excess = 0) {
    // Semaphores are old and processes are new, so linking a waiter stores a new object into an
    // old one.
    oop s = make(semaphoreClass, 3, true);
    body(s)[excessSignalsX] = si(excess);
    return s;
}
oop scheduler() { return sysOop(schedulerOopX); }
void setActive(oop p) {
    // A running process has no saved context; the slot is filled when it is switched away from.
    storeOop(hdr(p), suspendedCtxX, nilOop());
    storeOop(hdr(scheduler()), activeProcessX, p);
}
// The processes of a list, first to last.
std::vector<oop> members(oop list) {
    std::vector<oop> v;
    // The cap of 100 ends the walk on a list that loops, which one test builds on purpose.
    for (oop p = body(list)[firstLinkX]; p != nilOop() && v.size() < 100; p = body(p)[nextLinkX]) v.push_back(p);
    return v;
}
std::vector<oop> ready(uint32_t p) { return members(readyListAt(p)); }
// Every ready list empty.
bool nothingReady() {
    for (uint32_t p = 1; p <= priorityCount; p++)
        if (!ready(p).empty()) return false;
    return true;
}
// The failure code recorded by the last failing primitive.
oop lastFailure() { return currentStack->primErr; }

// Runs the real scheduler over real objects while hooks stand in for everything that would touch
// frames. Entering a context is only recorded, so a primitive that switches returns to the test,
// and the lists, the active process and the records show what it did.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startTestMemory(), 1);
        processClass = makeTestClass(formatPointers | 4);
        semaphoreClass = makeTestClass(formatPointers | 3);
        listClass = makeTestClass(formatPointers | 2);
        contextClass = makeTestClass(formatPointers | 6);
        sysOopAtPut(semaphoreClass, semaphoreClassOopX);
        oop sched = make(listClass, 2, true);
        oop lists = make(sysOop(arrayClassOopX), priorityCount, true);
        // Every priority gets a list of its own, so an empty priority is an empty list and not a
        // nil slot.
        for (uint32_t i = 0; i < priorityCount; i++) storeOop(hdr(lists), i, make(listClass, 2, true));
        storeOop(hdr(sched), processListsX, lists);
        sysOopAtPut(sched, schedulerOopX);
        ASSERT_EQ(allocateStackZone(0, 4), 1);
        initStackPages();
        Stack* s = allocateStackPage(0);
        s->receiver = si(0);
        // Stacks grow down, so starting 4000 bytes above the page address leaves a failing
        // primitive room to push its arguments.
        s->sp = stackAddress(s) + 4000;
        installInterrupts();
        // Installs the real routines first; the assignments after it then replace those the tests
        // watch.
        installProcessRoutines();
        processLinks.contextResumable = nullptr;      // the contexts here are bare six-slot objects
        processLinks.imageContextProblem = nullptr;
        seen = Seen{};
        // Makes a fresh context in place of converting the running frame, as no frames exist here;
        // the count shows whether a switch saved one.
        processLinks.currentContext = [] { seen.contextsMade++; return newContext(); };
        processLinks.enterContext = [](oop c) { seen.entered.push_back(c); };
        processLinks.enterPrimitiveAnswer = [](oop sender, oop value) {
            seen.answeredTo.push_back(sender);
            seen.answeredTo.push_back(value);
        };
        // A fixed offset, which the test of the first process expects to find negated as a pc of
        // -40.
        processLinks.primitiveCallOffset = [](oop) -> int32_t { return 40; };
        processLinks.idleUntilEvent = [] {
            seen.idles++;
            // Whenever the engine idles, the waiting process must already have been saved: no
            // process is active and no stack page is in use.
            EXPECT_EQ(activeProcess(), nilOop());
            EXPECT_EQ(currentStack, nullptr);
            if (seen.onIdle) seen.onIdle();
        };
        processLinks.serviceEngineInterrupts = [] {
            seen.services++;
            if (seen.onService) seen.onService();
        };
        processLinks.thapiProcessTerminated = [](oop p) { seen.dropped.push_back(p); };
        // Both delivery hooks pass the value on, so a primitive's answer is its C++ return value
        // as well as a record.
        processLinks.deliverResult = [](uint32_t v) { seen.delivered.push_back(v); return v; };
        processLinks.deliverAtRestart = [](uint32_t v) { seen.atRestart.push_back(v); return v; };
        processLinks.skipPrimitive = [](oop c) { seen.skipped.push_back(c); };
        // Priority 3 of 5 leaves room for processes both below and above the active one.
        active = newProcess(3);
        setActive(active);
        ASSERT_EQ(verifyScheduler(), nullptr);
    }
    // Tests that damage the scheduler or empty a slot have to repair it before they end, or this
    // check fails.
    void TearDown() override { EXPECT_EQ(verifyScheduler(), nullptr); }
    oop active = 0;
};

TEST_F(ProcessTest, ReadyListsHandOutHighestFirstInArrivalOrderAndDropContextlessProcesses) {
    oop a3 = newProcess(3), b1 = newProcess(1), bare = newProcess(3, false), c3 = newProcess(3), d2 = newProcess(2);
    for (oop p : {a3, b1, bare, c3, d2}) ASSERT_EQ(makeReady(p), 1);
    // makeReady takes a process without a context like any other; it is dropped only when the
    // search reaches it.
    EXPECT_EQ(ready(3), (std::vector<oop>{a3, bare, c3}));
    EXPECT_EQ(highestReadyPriority, 3u);
    EXPECT_EQ(verifyScheduler(), nullptr);
    EXPECT_EQ(numberOfPriorities(), si(priorityCount));
    std::vector<oop> order;
    // wakeHighestPriority answers 0, not nil, once all lists are empty. Here it gives a3 and c3
    // from list 3, then d2, then b1, passing over the bare one.
    for (oop p; (p = wakeHighestPriority()) != 0;) {
        EXPECT_EQ(body(p)[myListX], nilOop());
        EXPECT_EQ(body(p)[nextLinkX], nilOop());
        order.push_back(p);
    }
    EXPECT_EQ(order, (std::vector<oop>{a3, c3, d2, b1}));
    EXPECT_EQ(seen.dropped, std::vector<oop>{bare});
    // The search lowers the bound as it finds lists empty, down to 0 when nothing is left.
    EXPECT_EQ(highestReadyPriority, 0u);
    EXPECT_TRUE(nothingReady());
}

TEST_F(ProcessTest, ListRemovalFromAnyPlaceKeepsEndsAndIgnoresStrangers) {
    oop list = readyListAt(2);
    std::vector<oop> ps;
    for (int i = 0; i < 4; i++) {
        ps.push_back(newProcess(2));
        makeReady(ps.back());
    }
    oop stranger = newProcess(2);
    // A process that is not on the list leaves the list as it was.
    removeProcessFromList(list, stranger);
    EXPECT_EQ(members(list), ps);
    for (uint32_t at : {3u, 1u, 0u, 0u}) {   // last, middle, first, only
        oop p = ps[at];
        ps.erase(ps.begin() + at);
        removeProcessFromList(list, p);
        // The unlinked process must not go on naming a list it has left, so the test clears that
        // slot after each removal.
        body(p)[myListX] = nilOop();
        EXPECT_EQ(members(list), ps);
        EXPECT_EQ(body(list)[lastLinkX], ps.empty() ? nilOop() : ps.back());
        EXPECT_EQ(verifyProcessList(list), nullptr);
    }
    // An empty list answers nil here, unlike wakeHighestPriority, which answers 0.
    EXPECT_EQ(removeBestWaiter(list), nilOop());
}

TEST_F(ProcessTest, ExcessSignalsAreCountedAndConsumedByWaits) {
    oop s = newSemaphore();
    signalSemaphore(s);
    EXPECT_EQ(primSignalSemaphore(s), s);
    // Two signals with no waiter count to 2; the two waits below take the count to 1 and then 0
    // without a switch.
    EXPECT_EQ(body(s)[excessSignalsX], si(2));
    EXPECT_FALSE(interruptPending(processSwitchInterrupt));
    EXPECT_EQ(primWaitSemaphore(s), s);
    // Answers 0 when a signal was there to consume and 1 when the caller had to be switched away.
    EXPECT_EQ(waitOnSemaphoreFromC(s, si(7)), 0);
    EXPECT_EQ(body(s)[excessSignalsX], si(0));
    EXPECT_TRUE(seen.entered.empty());
    EXPECT_TRUE(seen.atRestart.empty());
    EXPECT_EQ(activeProcess(), active);
    // A count that is no SmallInteger restarts from 0; the largest count stays where it is.
    body(s)[excessSignalsX] = nilOop();
    signalSemaphore(s);
    EXPECT_EQ(body(s)[excessSignalsX], si(1));
    // At the limit the count saturates, because one more would no longer be a SmallInteger.
    body(s)[excessSignalsX] = si(smallIntegerMax);
    signalSemaphore(s);
    EXPECT_EQ(body(s)[excessSignalsX], si(smallIntegerMax));
}

TEST_F(ProcessTest, WaitersWakeBestFirstThenInWaitingOrderPastTheirPrimitive) {
    oop s = newSemaphore();
    oop a = newProcess(2), b = newProcess(2), c = newProcess(3), d = newProcess(1);
    // Waiters are linked in arrival order whatever their priority; the choice of the best is made
    // when a signal comes. Of priorities 2, 2, 3, 1 the third wakes first, then the two equals in
    // order, then the last.
    for (oop p : {a, b, c, d}) appendToList(s, p);
    EXPECT_EQ(verifyProcessList(s), nullptr);
    std::vector<oop> contexts;
    // Listed in the expected waking order, so comparing with the skipped contexts checks the order
    // and that each was moved past its wait exactly once.
    for (oop p : {c, a, b, d}) contexts.push_back(body(p)[suspendedCtxX]);
    for (int i = 0; i < 4; i++) signalSemaphore(s);
    EXPECT_EQ(seen.skipped, contexts);
    EXPECT_EQ(ready(3), std::vector<oop>{c});
    EXPECT_EQ(ready(2), (std::vector<oop>{a, b}));
    EXPECT_EQ(ready(1), std::vector<oop>{d});
    EXPECT_EQ(body(s)[firstLinkX], nilOop());
    EXPECT_EQ(body(s)[lastLinkX], nilOop());
    EXPECT_EQ(body(s)[excessSignalsX], si(0));
    EXPECT_FALSE(interruptPending(processSwitchInterrupt));   // none outranked the active priority 3
}

// A signal wakes a waiter of priority q while a process of priority 3 runs.
TEST_F(ProcessTest, OnlyAStrictlyHigherWaiterSwitches) {
    struct Case { int32_t q; bool switches; } cases[] = {{2, false}, {3, false}, {4, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.q);
        // signalSemaphore only requests the switch.
        oop s = newSemaphore();
        oop w = newProcess(k.q);
        appendToList(s, w);
        // The request counter keeps growing over the cases, so only its difference tells what this
        // signal did.
        uint32_t before = interruptRequests[processSwitchInterrupt].load();
        signalSemaphore(s);
        EXPECT_EQ(interruptRequests[processSwitchInterrupt].load() - before, k.switches ? 1u : 0u);
        EXPECT_EQ(ready(readyPriorityOf(w)).back(), w);
        // Takes the woken process off again, so that the second half of the case starts with no
        // ready process.
        removeProcessFromList(readyListAt(readyPriorityOf(w)), w);
        body(w)[myListX] = nilOop();
        acknowledgeInterrupt(processSwitchInterrupt);
        // The primitive switches at once.
        seen.entered.clear();
        seen.delivered.clear();
        oop x = newProcess(k.q);
        // Read before the signal, because a process that gets entered no longer holds its context.
        oop xContext = body(x)[suspendedCtxX];
        appendToList(s, x);
        EXPECT_EQ(primSignalSemaphore(s), s);
        if (k.switches) {
            // The answer is delivered before the switch, so the preempted process finds it when it
            // is resumed.
            EXPECT_EQ(seen.delivered, std::vector<oop>{s});
            EXPECT_EQ(seen.entered, std::vector<oop>{xContext});
            EXPECT_EQ(activeProcess(), x);
            EXPECT_EQ(ready(3).front(), active);   // the preempted one keeps its turn
            EXPECT_NE(body(active)[suspendedCtxX], nilOop());
            // Give the engine back to the old process for the next case.
            primSuspendProcess(x);
            EXPECT_EQ(activeProcess(), active);
        } else {
            // At equal priority, 3 against 3, the active process keeps running, as it does against
            // a lower one.
            EXPECT_TRUE(seen.entered.empty());
            EXPECT_EQ(activeProcess(), active);
            removeProcessFromList(readyListAt(readyPriorityOf(x)), x);
            body(x)[myListX] = nilOop();
        }
        ASSERT_EQ(verifyScheduler(), nullptr);
    }
}

TEST_F(ProcessTest, SignalWithNoActiveProcessRequestsTheSwitch) {
    oop s = newSemaphore();
    appendToList(s, newProcess(1));
    // With nobody active even a waiter of priority 1 counts as higher and causes the request.
    storeOop(hdr(scheduler()), activeProcessX, nilOop());
    signalSemaphore(s);
    EXPECT_TRUE(interruptPending(processSwitchInterrupt));
}

TEST_F(ProcessTest, WaitWithNothingRunnableIdlesUntilASignalMakesTheWaiterReady) {
    semaphoreToSignal = newSemaphore();
    // The signal is sent from inside the idle wait, the only moment at which something can still
    // make the waiter ready.
    seen.onIdle = [] { signalSemaphore(semaphoreToSignal); };
    EXPECT_EQ(primWaitSemaphore(semaphoreToSignal), semaphoreToSignal);
    // The wait is answered through the restart address, not the normal delivery, because the saved
    // context is moved past the primitive when the signal wakes it.
    EXPECT_EQ(seen.atRestart, std::vector<oop>{semaphoreToSignal});
    EXPECT_EQ(seen.idles, 1u);
    EXPECT_EQ(seen.services, 1u);
    ASSERT_EQ(seen.entered.size(), 1u);
    EXPECT_EQ(seen.skipped, seen.entered);   // the saved context, moved past the wait
    EXPECT_EQ(activeProcess(), active);
    EXPECT_FALSE(interruptPending(processSwitchInterrupt));   // the switch is acknowledged
}

TEST_F(ProcessTest, NeverIdleOptionServicesWithoutBlocking) {
    engineOptionBits |= optNeverIdle;
    semaphoreToSignal = newSemaphore();
    // With this option the idle hook is not called, so the signal has to come from the interrupt
    // service.
    seen.onService = [] { signalSemaphore(semaphoreToSignal); };
    EXPECT_EQ(waitOnSemaphoreFromC(semaphoreToSignal, si(9)), 1);
    // The C entry leaves the value its caller passed in, here 9, and not the Semaphore.
    EXPECT_EQ(seen.atRestart, std::vector<oop>{si(9)});
    EXPECT_EQ(seen.idles, 0u);
    EXPECT_EQ(seen.services, 1u);
    EXPECT_EQ(activeProcess(), active);
}

TEST_F(ProcessTest, SuspendResumeAndTerminateOnProcessesOffTheActiveOne) {
    // r will be on a ready list and free on none; both have contexts, so only the list tells them
    // apart.
    oop r = newProcess(2), free = newProcess(2);
    makeReady(r);
    EXPECT_EQ(primSuspendProcess(r), r);
    EXPECT_TRUE(ready(2).empty());
    EXPECT_EQ(body(r)[myListX], nilOop());
    // Suspending a ready process keeps its context, so it can be resumed later.
    EXPECT_NE(body(r)[suspendedCtxX], nilOop());
    // A process that is neither active nor on a list cannot be suspended, yet terminating it below
    // succeeds.
    primSuspendProcess(free);
    EXPECT_EQ(lastFailure(), failureCode(5));
    // Clears the recorded code so that the check after the termination cannot see the earlier
    // failure.
    currentStack->primErr = 0;
    EXPECT_EQ(primTerminateProcess(free), free);
    EXPECT_EQ(seen.dropped, std::vector<oop>{free});
    EXPECT_EQ(currentStack->primErr, 0u);
    // A lower process resumed waits its turn; resuming it again or the active one fails.
    EXPECT_EQ(primResumeProcess(r), r);
    EXPECT_EQ(ready(2), std::vector<oop>{r});
    for (oop p : {r, active}) {
        currentStack->primErr = 0;
        primResumeProcess(p);
        EXPECT_EQ(lastFailure(), failureCode(5));
    }
    EXPECT_TRUE(seen.entered.empty());
    // A higher process resumed runs at once; the active one goes first in its list.
    oop h = newProcess(5);
    oop hContext = body(h)[suspendedCtxX];
    EXPECT_EQ(primResumeProcess(h), h);
    EXPECT_EQ(seen.delivered, std::vector<oop>{h});
    EXPECT_EQ(seen.entered, std::vector<oop>{hContext});
    EXPECT_EQ(activeProcess(), h);
    // Preempted and not yielding, so it goes to the front of its list and keeps its turn.
    EXPECT_EQ(ready(3), std::vector<oop>{active});
}

TEST_F(ProcessTest, SuspendingTheActiveProcessSavesItsContextTerminatingSavesNone) {
    oop other = newProcess(1);
    makeReady(other);
    EXPECT_EQ(primSuspendProcess(active), active);
    EXPECT_EQ(seen.delivered, std::vector<oop>{active});
    // Exactly one context is made, for the suspended process. The count staying at 1 further down
    // shows that termination makes none.
    EXPECT_EQ(seen.contextsMade, 1u);
    EXPECT_NE(body(active)[suspendedCtxX], nilOop());
    EXPECT_EQ(body(active)[myListX], nilOop());
    EXPECT_EQ(activeProcess(), other);
    // Gives the termination of the other process a successor, so that the engine need not idle.
    makeReady(active);
    EXPECT_EQ(primTerminateProcess(other), other);
    EXPECT_EQ(seen.contextsMade, 1u);
    EXPECT_EQ(body(other)[suspendedCtxX], nilOop());
    EXPECT_EQ(currentStack->receiver, 0u);
    EXPECT_EQ(activeProcess(), active);
}

TEST_F(ProcessTest, YieldGoesBehindAnEqualAndReturnsAtOnceWithoutOne) {
    // A ready process of lower priority is no reason to yield, so the first call changes nothing.
    makeReady(newProcess(2));
    EXPECT_EQ(primYieldProcess(active), active);
    EXPECT_TRUE(seen.entered.empty());
    oop other = newProcess(3);
    oop otherContext = body(other)[suspendedCtxX];
    makeReady(other);
    EXPECT_EQ(primYieldProcess(active), active);
    EXPECT_EQ(seen.entered, std::vector<oop>{otherContext});
    EXPECT_EQ(activeProcess(), other);
    // A yielding process goes to the back of its list, where a preempted one goes to the front.
    EXPECT_EQ(ready(3), std::vector<oop>{active});
    // Only the active process can yield; the call now names one that is merely ready.
    primYieldProcess(active);
    EXPECT_EQ(lastFailure(), failureCode(5));
}

TEST_F(ProcessTest, PriorityArgumentsOutsideTheListsFail) {
    // An argument that is no SmallInteger fails with code 3, an integer outside 1 to 5 with code
    // 6, and neither changes the stored priority.
    struct Case { oop arg; uint32_t code; } cases[] = {
        {nilOop(), 3}, {si(0), 6}, {si(priorityCount + 1), 6}, {si(-1), 6}};
    for (const Case& k : cases) {
        currentStack->primErr = 0;
        primSetPriority(active, k.arg);
        EXPECT_EQ(lastFailure(), failureCode(k.code));
    }
    EXPECT_EQ(body(active)[priorityX], si(3));
}

TEST_F(ProcessTest, LoweringTheActiveBelowAReadyOneSwitchesRaisingNever) {
    oop other = newProcess(2);
    makeReady(other);
    EXPECT_EQ(primSetPriority(active, si(5)), si(3));
    EXPECT_TRUE(seen.entered.empty());
    // Dropping from 5 to 1 puts the active process below the ready one of priority 2, so it is
    // switched away. The answer is the priority before the change and is delivered first.
    EXPECT_EQ(primSetPriority(active, si(1)), si(5));
    EXPECT_EQ(seen.delivered, std::vector<oop>{si(5)});
    EXPECT_EQ(activeProcess(), other);
    EXPECT_EQ(ready(1), std::vector<oop>{active});
    // Preempting the only process of the highest ready priority resumes it at once.
    oop back = body(other)[suspendedCtxX];
    EXPECT_EQ(back, nilOop());
    // The process of priority 2 goes back to its ready list and is picked again over the one of
    // priority 1, so a second entry is recorded with the same process active.
    preemptActiveProcess();
    EXPECT_EQ(seen.entered.size(), 2u);
    EXPECT_EQ(activeProcess(), other);
    EXPECT_EQ(ready(1), std::vector<oop>{active});
}

TEST_F(ProcessTest, SetActivePriorityRequestsTheSwitchOnlyWhenLowering) {
    EXPECT_EQ(setActivePriority(si(4)), si(3));
    EXPECT_FALSE(interruptPending(processSwitchInterrupt));
    // Lowering requests the switch even though nothing else is ready; whether another process runs
    // is settled when the interrupt is handled.
    EXPECT_EQ(setActivePriority(si(2)), si(4));
    EXPECT_TRUE(interruptPending(processSwitchInterrupt));
    body(active)[priorityX] = si(3);
}

TEST_F(ProcessTest, ReprioritisingReadyAndWaitingProcesses) {
    oop r = newProcess(1), w = newProcess(1);
    makeReady(r);
    oop s = newSemaphore();
    appendToList(s, w);
    // The answer is the active process's priority, 3, and not the former priority of the process
    // changed, which was 1.
    EXPECT_EQ(primSetPriority(w, si(4)), si(3));
    // A waiting process stays on its Semaphore; the new priority matters when a signal chooses the
    // waiter.
    EXPECT_EQ(members(s), std::vector<oop>{w});
    EXPECT_EQ(body(w)[priorityX], si(4));
    // A ready process has to move to the list of its new priority, from 1 to 2, and still waits
    // its turn below 3.
    EXPECT_EQ(primSetPriority(r, si(2)), si(3));
    EXPECT_TRUE(ready(1).empty());
    EXPECT_EQ(ready(2), std::vector<oop>{r});
    EXPECT_TRUE(seen.entered.empty());
    oop rContext = body(r)[suspendedCtxX];
    // Raised to 5 it outranks the active process and runs at once; the answer is still the
    // priority of the process that was active at the call.
    EXPECT_EQ(primSetPriority(r, si(5)), si(3));
    EXPECT_EQ(seen.entered, std::vector<oop>{rContext});
    EXPECT_EQ(activeProcess(), r);
    EXPECT_EQ(ready(3), std::vector<oop>{active});
    EXPECT_EQ(verifyProcessList(s), nullptr);
}

TEST_F(ProcessTest, StoredPrioritiesOutsideTheListsAreClampedNotIndexedPast) {
    oop high = newProcess(99), low = newProcess(-4), odd = newProcess(1);
    // A priority that is no SmallInteger is treated like one below the range: 99 goes to list 5,
    // while -4 and nil both go to list 1.
    body(odd)[priorityX] = nilOop();
    for (oop p : {high, low, odd}) makeReady(p);
    EXPECT_EQ(ready(priorityCount), std::vector<oop>{high});
    EXPECT_EQ(ready(1), (std::vector<oop>{low, odd}));
    while (wakeHighestPriority()) {}
}

TEST_F(ProcessTest, DamagedSchedulersAndListsAreSurvivedAndReported) {
    // A ready list whose first link is no process is emptied by the search.
    oop list = readyListAt(4);
    body(list)[firstLinkX] = si(12);
    EXPECT_NE(verifyScheduler(), nullptr);
    // The search gives up the whole list instead of following a link that is no object.
    EXPECT_EQ(wakeHighestPriority(), 0u);
    EXPECT_EQ(body(list)[firstLinkX], nilOop());
    // A list whose members do not name it, or that loops, or whose last link is wrong.
    oop s = newSemaphore();
    oop a = newProcess(1), b = newProcess(1);
    appendToList(s, a);
    appendToList(s, b);
    body(b)[myListX] = nilOop();
    EXPECT_NE(verifyProcessList(s), nullptr);
    body(b)[myListX] = s;
    // The last link now names a process that has a successor, which the check must notice.
    body(s)[lastLinkX] = a;
    EXPECT_NE(verifyProcessList(s), nullptr);
    oop c = newProcess(1);
    appendToList(s, c);   // a stale last link is found again by walking
    EXPECT_EQ(members(s), (std::vector<oop>{a, b, c}));
    EXPECT_EQ(verifyProcessList(s), nullptr);
    // Closes the loop a, b, c, a. The check and the choice of a waiter both have to end on it, and
    // among equal priorities the first, a, is chosen.
    body(c)[nextLinkX] = a;
    EXPECT_NE(verifyProcessList(s), nullptr);
    EXPECT_EQ(removeBestWaiter(s), a);
    // Opens the loop again once the removal has coped with it.
    body(c)[nextLinkX] = nilOop();
    // Signals of things that are no Semaphore change nothing; a scheduler slot of nil has no lists.
    signalSemaphore(si(3));
    signalSemaphore(nilOop());
    oop savedScheduler = scheduler();
    sysOopAtPut(nilOop(), schedulerOopX);
    EXPECT_EQ(readyListCount(), 0u);
    EXPECT_EQ(wakeHighestPriority(), 0u);
    EXPECT_NE(verifyScheduler(), nullptr);
    // With no scheduler there is no list to join, and makeReady answers 0 instead of 1.
    EXPECT_EQ(makeReady(newProcess(1)), 0);
    // Put back because TearDown verifies the scheduler.
    sysOopAtPut(savedScheduler, schedulerOopX);
}

TEST_F(ProcessTest, AReplacedListsArrayResetsTheSearchBound) {
    oop p = newProcess(5);
    makeReady(p);
    EXPECT_EQ(wakeHighestPriority(), p);
    // The lists Array replaced behind the engine's back, holding a ready process of priority 4.
    oop old = body(scheduler())[processListsX];
    oop lists = make(sysOop(arrayClassOopX), priorityCount, true);
    // The new Array holds the same list objects, so only the Array itself has changed.
    for (uint32_t i = 0; i < priorityCount; i++) storeOop(hdr(lists), i, body(old)[i]);
    storeOop(hdr(scheduler()), processListsX, lists);
    // A bound of 1 would hide a process of priority 4. The search finds it only because it notices
    // that the Array's body is not the one it remembers and starts from the top again.
    highestReadyPriority = 1;
    oop q = newProcess(4);
    appendToList(readyListAt(4), q);
    EXPECT_EQ(wakeHighestPriority(), q);
    EXPECT_EQ(cachedProcessListsBody, hdr(lists)->dataPtr);
}

// What the hooks compare with; they run in the child process of an exit test and can report only
// through its exit code.
oop expectedContext, expectedSender;

TEST_F(ProcessTest, FirstProcessEntryResumesTheActiveProcessesContext) {
    expectedContext = newContext();
    storeOop(hdr(active), suspendedCtxX, expectedContext);
    processLinks.enterContext = [](oop c) {
        // Ends the child, since entering the first process is not meant to return. Code 40 needs
        // both the right context and a context slot already cleared at the time of entry.
        _exit(c == expectedContext && body(activeProcess())[suspendedCtxX] == nilOop() ? 40 : 41);
    };
    EXPECT_EXIT(enterFirstProcess(), ::testing::ExitedWithCode(40), "");
    // The child's changes do not reach this process, so the context is still set here and has to
    // be removed by hand.
    body(active)[suspendedCtxX] = nilOop();
}

TEST_F(ProcessTest, FirstProcessStoppedPastItsPrimitiveAnswersItsStackTopToItsSender) {
    // With no active process the entry must take the first one from the ready lists.
    storeOop(hdr(scheduler()), activeProcessX, nilOop());
    oop context = newContext();
    oop method = make(sysOop(arrayClassOopX), 2, false);
    body(method)[0] = static_cast<oop>(254u << 24) | 3u;
    oop stack = make(sysOop(arrayClassOopX), 4, false);
    storeOop(hdr(stack), 1, si(77));
    expectedSender = newContext();
    expectedContext = context;
    storeOop(hdr(context), contextMethodX, method);
    body(context)[contextPcX] = si(contextPcPastPrimitive);
    storeOop(hdr(context), contextSenderX, expectedSender);
    // The stack pointer counts from 1, so 2 names zero-based slot 1, where the 77 was stored.
    body(context)[contextStackpX] = si(2);
    storeOop(hdr(context), contextStackX, stack);
    storeOop(hdr(active), suspendedCtxX, context);
    makeReady(active);
    processLinks.enterPrimitiveAnswer = [](oop s, oop v) {
        // The context must have been cut from its sender and its pc set to minus the primitive
        // call offset, here -40.
        bool detached = body(expectedContext)[contextSenderX] == nilOop() && body(expectedContext)[contextPcX] == si(-40);
        _exit(v == si(77) && s == expectedSender && detached && activeProcess() != nilOop() ? 42 : 43);
    };
    EXPECT_EXIT(enterFirstProcess(), ::testing::ExitedWithCode(42), "");
    // The child did the run, so the process is still ready in this one; it is taken off its list
    // and made active again for TearDown.
    while (wakeHighestPriority()) {}
    setActive(active);
}

TEST_F(ProcessTest, FirstProcessEntryWithNothingReadyIsFatal) {
    // Nothing is active or ready, and entry ends the program with its own exit code instead of
    // idling.
    storeOop(hdr(scheduler()), activeProcessX, nilOop());
    EXPECT_EXIT(enterFirstProcess(), ::testing::ExitedWithCode(static_cast<int>(noReadyProcessFlags)),
                "");
}

}  // namespace
