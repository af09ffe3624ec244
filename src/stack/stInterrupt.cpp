// Interrupt requests and their service, the limit trap and loop poll, and moving frames on stack overflow.
#include "stack/stInterrupt.h"
#include "ext/exError.h"
#include "ext/exReportBound.h"
#include "ext/exTimer.h"
#include "glue/glue.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmTenure.h"
#include "platpc/ntDiag.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethod.h"

std::atomic<uint32_t> interruptRequests[interruptKindCount];
std::atomic<uint32_t> interruptServices[interruptKindCount];
std::atomic<uint32_t> totalInterruptRequests{0}, totalInterruptServices{0};
void (*interruptServiceRoutines[interruptKindCount])() = {};
InterruptLinks interruptLinks = {};
Stack* lastOverflowedStack = nullptr;
uint32_t overflowRepeatCount = 0;

// Kinds already noted as requested without a service routine (noted once each).
static bool unservedNoted[interruptKindCount];

static const char* const interruptKindNames[interruptKindCount] = {
    "auxInputInterrupt", "inputPollInterrupt", "timerInterrupt", "userSignalInterrupt",
    "timerTickInterrupt", "callOutDoneInterrupt", "scavengeInterrupt", "compactLargeSpaceInterrupt",
    "lowSpaceInterrupt", "processSwitchInterrupt",
};

// Ends the engine naming a service the interrupt code needs before anyone supplied it.
[[noreturn]] static void interruptLinkMissing(const char* name) {
    char text[120];
    formatBounded(text, sizeof text, "Interrupt service not supplied: %s", name);
    reportError(text, severityFatal | causeVMBug, __FILE__, __LINE__);
    __builtin_trap();
}

// Writes a limit word that another thread may also write.
static void storeLimit(uint32_t* word, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(word) = value; }

// True when the kind is a valid index.
static bool validKind(int kind) { return kind >= 0 && kind < interruptKindCount; }

extern "C" {

// The kind's count first, then the total, then the limits: a Stack made current in between
// already sees the totals differ and takes -1 itself.
void signalInterrupt(int kind) {
    if (!validKind(kind)) return;
    interruptRequests[kind].fetch_add(1);
    totalInterruptRequests.fetch_add(1);
    Stack* s = *reinterpret_cast<Stack* volatile*>(&currentStack);
    if (s) storeLimit(&s->limit, limitInterruptsPending);
    storeLimit(&stackLimit, limitInterruptsPending);
}

// Other threads use this form: an idle engine must wake to see the request.
void signalInterruptAndWake(int kind, uint32_t a, uint32_t b) {
    signalInterrupt(kind);
    if (interruptLinks.wakeIdleWait) interruptLinks.wakeIdleWait(a, b);
}

}  // extern "C"

// A kind waits while its counts differ.
int interruptPending(int kind) {
    return validKind(kind) && interruptRequests[kind].load() != interruptServices[kind].load() ? 1 : 0;
}

// The kind counted as serviced up to its requests so far, for callers that did its work themselves.
void acknowledgeInterrupt(int kind) {
    if (validKind(kind)) interruptServices[kind].store(interruptRequests[kind].load());
}

// Any of the kinds from first up to (not including) end pending.
static int pendingAmong(int first, int end) {
    for (int k = first; k < end; k++)
        if (interruptPending(k)) return 1;
    return 0;
}

// The engine kinds 0-5, the memory kinds 6-9, and the totals, for the limit logic.
int engineInterruptsPending() { return pendingAmong(0, firstMemoryInterrupt); }
int memoryInterruptsPending() { return pendingAmong(firstMemoryInterrupt, interruptKindCount); }
int anyInterruptPending() { return totalInterruptRequests.load() != totalInterruptServices.load() ? 1 : 0; }

// Runs a kind's routine; a kind without one is counted as serviced already and noted once on
// the debug stream, so that a missing subsystem shows instead of its work silently not happening.
static void runService(int kind, int routineKind) {
    void (*routine)() = interruptServiceRoutines[routineKind];
    if (routine) {
        routine();
        return;
    }
    if (kind == userSignalInterrupt || unservedNoted[kind]) return;   // no user handler installed is normal
    unservedNoted[kind] = true;
    if (FILE* f = debugStream(0)) {
        std::fprintf(f, "Interrupt %s requested, but no service routine is installed\n", interruptKindNames[kind]);
        std::fflush(f);
    }
}

// The totals made equal, the copy taken before any service runs so that later requests stay.
static void settleTotals() { totalInterruptServices.store(totalInterruptRequests.load()); }

extern "C" {

// A fatal report's cleanup past its bound ends the run first; then input (kinds 0 and 1
// together), timer ticks, timers, the user signal and call-outs.
void serviceEngineInterrupts() {
    checkReportBound();
    if (anyInterruptPending() && !memoryInterruptsPending()) settleTotals();
    if (interruptPending(inputPollInterrupt) || interruptPending(auxInputInterrupt)) {
        bool input = interruptPending(inputPollInterrupt);
        acknowledgeInterrupt(auxInputInterrupt);
        acknowledgeInterrupt(inputPollInterrupt);
        runService(input ? inputPollInterrupt : auxInputInterrupt, inputPollInterrupt);
    }
    static const int order[] = {timerTickInterrupt, timerInterrupt, userSignalInterrupt, callOutDoneInterrupt};
    for (int kind : order)
        if (interruptPending(kind)) {
            acknowledgeInterrupt(kind);
            runService(kind, kind);
        }
}

// Every kind; the memory kinds after the engine's, in their number order.
void serviceInterrupts() {
    settleTotals();
    serviceEngineInterrupts();
    for (int kind = firstMemoryInterrupt; kind < interruptKindCount; kind++)
        if (interruptPending(kind)) {
            acknowledgeInterrupt(kind);
            runService(kind, kind);
        }
    // The total is read before the kinds are looked at: a request from another thread counts its
    // kind before its total, so one that the copied total includes is seen pending here, and one
    // it leaves out keeps the totals apart; the request is never settled unserviced.
    uint32_t requested = totalInterruptRequests.load();
    if (!engineInterruptsPending()) totalInterruptServices.store(requested);
}

// The first overflow of a Stack moves its newest frame; each further one in a row moves one
// frame more, as long as the frames lie in the page's upper part; the bottom frame stays on its
// page unless it is the only frame.
void relocateStackOnOverflow() {
    if (!interruptLinks.relocateFrames) interruptLinkMissing("relocateFrames");
    Stack* s = currentStack;
    uint32_t start = s->fp;
    if (s != lastOverflowedStack) {
        lastOverflowedStack = s;
        overflowRepeatCount = 0;
    } else {
        uint32_t k = overflowRepeatCount++;
        uint32_t bound = stackAddress(s) + overflowMoveBoundOffset;
        for (uint32_t moves = 0; moves <= k; moves++) {
            uint32_t older = *frameSlot(start, frameCallerX);
            if (*frameSlot(older, frameCallerX) == 0) break;                        // start is the bottom frame
            if (*frameSlot(*frameSlot(older, frameCallerX), frameCallerX) == 0) break;   // older is the bottom frame
            if (older >= bound) break;
            start = older;
        }
    }
    interruptLinks.relocateFrames(start, 0, 0);
}

}  // extern "C"

// The limit back to realLim on the current Stack, then whatever waits is serviced; the fence
// orders the limit's store before the totals' load, so a request from another thread between
// them is either seen here or leaves its -1 after this store.
static void restoreLimitAndService() {
    Stack* s = currentStack;
    storeLimit(&s->limit, s->realLim);
    storeLimit(&stackLimit, s->realLim);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (anyInterruptPending()) serviceInterrupts();
}

// Relocates when the frame's excess over twelve words does not fit, then pushes the nil
// temporaries (and the extra word) below the glue call's return address.
static void overflowEntry(bool withValue, uint32_t value) {
    Stack* s = currentStack;
    const NMethod* m = nmAt(frameNMethodAddress(s->fp));
    uint32_t size = nmFrameSize(m);
    uint32_t excess = size > 12 ? size - 12 : 0;
    if (s->realLim > s->sp - 4 * excess) {
        relocateStackOnOverflow();
        s = currentStack;
    }
    uint32_t words = nmNumTemps(m) + (withValue ? 1 : 0);
    if (words) {
        uint32_t ret = *wordAt(s->sp);
        uint32_t nil = nilOop();
        for (uint32_t i = 0; i < nmNumTemps(m); i++) *wordAt(s->sp - 4 * i) = nil;
        if (withValue) *wordAt(s->sp - 4 * nmNumTemps(m)) = value ? value : nil;
        s->sp -= 4 * words;
        *wordAt(s->sp) = ret;
    }
    restoreLimitAndService();
}

extern "C" {

// The prologue stopped at its limit check: room for the frame, its temporaries, the interrupts.
uint32_t stackOverflowEntry() {
    overflowEntry(false, 0);
    return 0;
}

// The same for prologues that keep one more word (a primitive's failure value) below the temporaries.
uint32_t stackOverflowEntryWithValue(uint32_t value) {
    overflowEntry(true, value);
    return 0;
}

// A loop's backward jump found the trap armed.
uint32_t pollInterruptsFromGlue() {
    restoreLimitAndService();
    return 0;
}

}  // extern "C"

// The memory manager's requests become interrupts.
static void memoryRequest(int kind) { signalInterrupt(kind); }

// Known service routines of the memory manager (the others arrive with their subsystems).
static void compactLargeSpaceService() { largeSpaceMakeRoom(); }

// Fresh counters and routine table; the interrupt routines stored where the glue, the primitive
// protocol, the stack zone and the memory manager look for them.
void installInterrupts() {
    for (int k = 0; k < interruptKindCount; k++) {
        interruptRequests[k].store(0);
        interruptServices[k].store(0);
        interruptServiceRoutines[k] = nullptr;
        unservedNoted[k] = false;
    }
    totalInterruptRequests.store(0);
    totalInterruptServices.store(0);
    lastOverflowedStack = nullptr;
    overflowRepeatCount = 0;
    interruptServiceRoutines[scavengeInterrupt] = scavengeOnInterrupt;
    interruptServiceRoutines[compactLargeSpaceInterrupt] = compactLargeSpaceService;
    interruptServiceRoutines[timerInterrupt] = checkTimers;
    interruptServiceRoutines[timerTickInterrupt] = timerTick;
    interruptLinks.relocateFrames = relocateFrames;
    glueRoutines.stackOverflowEntry = stackOverflowEntry;
    glueRoutines.stackOverflowEntryWithValue = stackOverflowEntryWithValue;
    glueRoutines.pollInterruptsFromGlue = pollInterruptsFromGlue;
    primitiveLinks.serviceInterrupts = serviceInterrupts;
    primitiveLinks.relocateStackOnOverflow = relocateStackOnOverflow;
    stackZoneLinks.interruptPending = anyInterruptPending;
    memInterruptHook = memoryRequest;
}

// No kind serviced ahead of its requests; while anything waits the trap is armed; equal totals
// leave no engine kind waiting.
const char* verifyInterrupts() {
    for (int k = 0; k < interruptKindCount; k++)
        if (static_cast<int32_t>(interruptRequests[k].load() - interruptServices[k].load()) < 0)
            return "interrupt serviced more often than requested";
    if (static_cast<int32_t>(totalInterruptRequests.load() - totalInterruptServices.load()) < 0)
        return "interrupt totals serviced ahead of requests";
    if (anyInterruptPending()) {
        if (stackLimit != limitInterruptsPending) return "interrupt pending but stackLimit does not trap";
        if (currentStack && currentStack->limit != limitInterruptsPending)
            return "interrupt pending but the current limit does not trap";
    } else if (engineInterruptsPending()) {
        return "interrupt totals equal while an engine kind is pending";
    }
    return nullptr;
}
