// Readable dumps of Stacks, frames, contexts and processes, the send log, and the dump files.
#include "stack/stDump.h"

#include <cstring>

#include "ext/exStartup.h"
#include "glue/glue.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmProcess.h"
#include "platpc/ntDiag.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

FILE* dumpStream = nullptr;
SendLogEntry sendLog[sendLogEntries];
int sendLogIndex = -1;

namespace {

constexpr uint32_t classNameSlot = 3;
constexpr uint32_t maxNameBytes = 256;
// How many entries a process's chain prints in a file dump (-1: all).
int dumpDepth = -1;

// The stream to print on, taking the debug stream when none is set.
FILE* out() {
    if (!dumpStream) dumpStream = debugStream(0);
    return dumpStream;
}

// True for a word that can be read as an object header.
bool plausibleObject(oop x) { return x != 0 && isObjectRef(x) && isValidOopForDebugging(x); }
// True for a plausible object with a pointer body of at least i + 1 slots.
bool hasSlot(oop x, uint32_t i) {
    return plausibleObject(x) && hasPtrs(hdr(x)) && hdr(x)->dataPtr != 0 && objDataSize(hdr(x)) >= 4 * (i + 1);
}
// Slot i of x, or 0 when x has no such slot.
oop slotOf(oop x, uint32_t i) { return hasSlot(x, i) ? objBody(hdr(x))[i] : 0; }
// True for a plausible byte object.
bool isBytes(oop x) { return plausibleObject(x) && !hasPtrs(hdr(x)) && hdr(x)->dataPtr != 0; }

// A class's name text and length; meta is set for a metaclass (its name slot holds its class).
bool classNameText(oop cls, const char** text, int* length, bool* meta) {
    if (!hasSlot(cls, classNameSlot)) return false;
    oop name = slotOf(cls, classNameSlot);
    *meta = false;
    if (!isBytes(name)) {
        if (!hasSlot(name, classNameSlot)) return false;
        name = slotOf(name, classNameSlot);
        if (!isBytes(name)) return false;
        *meta = true;
    }
    uint32_t n = objDataSize(hdr(name));
    *length = static_cast<int>(n > maxNameBytes ? maxNameBytes : n);
    *text = reinterpret_cast<const char*>(objBody(hdr(name)));
    return true;
}

// True for a Stack address: a page boundary inside the zone.
bool isStackAddress(uint32_t a) { return a != 0 && stackContaining(a) == stackAt(a); }
// True for an address inside the nMethod zone.
bool inCodeZone(uint32_t a) { return a >= nmZoneBase && a < nmZoneEnd; }
// True for the Root frame of its page.
bool isRootFrame(uint32_t fp) {
    Stack* s = stackContaining(fp);
    return s && fp == stackAddress(s) + stackRootFpOffset;
}
// True for a frame pointer of an in-use page: aligned, above the page's sp, at most its Root.
bool isFramePointer(uint32_t fp) {
    Stack* s = (fp & 3) == 0 ? stackContaining(fp) : nullptr;
    return s && fp > s->sp && fp <= stackAddress(s) + stackRootFpOffset;
}
// The nMethod a frame runs, or 0 when its method word is not a block start inside the code zone.
const NMethod* frameNMethod(uint32_t fp) {
    uint32_t nm = frameNMethodAddress(fp);
    return inCodeZone(nm) ? nmAt(nm) : nullptr;
}
// A frame's CompiledMethod, or 0 when its nMethod is bogus.
oop frameMethod(uint32_t fp) {
    const NMethod* nm = frameNMethod(fp);
    return nm ? nm->vmethod : 0;
}
// The return address a frame continues at (its pc), or 0 when it cannot be found.
uint32_t framePc(uint32_t fp) {
    uint32_t slot = 0;
    Stack* s = stackContaining(fp);
    if (!s || !frameTopOf(s, fp, &slot) || !slot) return 0;
    return *wordAt(slot);
}
// The lowest word of a frame's stack area, 0 when unknown.
uint32_t frameTop(uint32_t fp) {
    uint32_t slot = 0;
    Stack* s = stackContaining(fp);
    return s ? frameTopOf(s, fp, &slot) : 0;
}
// The method name, or its oop when it is not a plausible method.
void printNameOf(oop receiver, oop method) {
    if (hasSlot(method, 1)) printMethodName(out(), receiver, method);
    else std::fprintf(out(), "method 0x%lx", static_cast<unsigned long>(method));
}
// Prints the receiver between double quotes.
void printQuoted(oop x) {
    std::fputs(" \"", out());
    printOop(x);
    std::fputs("\"", out());
}
// The article for a class name: "an" before a vowel.
const char* articleFor(const char* name, int length) {
    return length > 0 && std::strchr("aeiouyAEIOUY", name[0]) ? "an" : "a";
}

}  // namespace

// Prints a class's name (" class" after a metaclass's), or "<Bogus Class>".
void printClassName(oop cls) {
    const char* text;
    int length;
    bool meta;
    if (!classNameText(cls, &text, &length, &meta)) {
        std::fputs("<Bogus Class>", out());
        return;
    }
    std::fprintf(out(), "%.*s%s", length, text, meta ? " class" : "");
}

// Prints a selector's text, or what kind of word stands in its place.
void printSelector(oop selector) {
    if (isImmediate(selector)) {
        std::fprintf(out(), "Immediate selector %lx", static_cast<unsigned long>(selector));
    } else if (isBytes(selector)) {
        uint32_t n = objDataSize(hdr(selector));
        std::fprintf(out(), "%.*s", static_cast<int>(n > maxNameBytes ? maxNameBytes : n),
                     reinterpret_cast<const char*>(objBody(hdr(selector))));
    } else {
        std::fprintf(out(), "0x%lx %s selector", static_cast<unsigned long>(selector), selector == 0 ? "no" : "invalid");
    }
}

// Prints any word briefly (its kind, class name or value).
void printOop(oop x) {
    FILE* f = out();
    if (isObjectRef(x) && isGlueAddress(x)) return (void)std::fputs("<Glue PC>", f);
    if (isObjectRef(x) && inCodeZone(x)) return (void)std::fputs("<NMethod PC>", f);
    if (x == nilOop()) return (void)std::fputs("<nil>", f);
    if (x == trueOop()) return (void)std::fputs("<true>", f);
    if (x == falseOop()) return (void)std::fputs("<false>", f);
    if (isSmallInteger(x)) return (void)std::fprintf(f, "SmallInteger [ %d ]", smallIntegerValue(x));
    if (isCharacter(x)) {
        if (characterValue(x) > 0xFFFF) return (void)std::fputs("<Bogus Immediate>", f);
        uint32_t c = characterValue(x);
        return (void)std::fprintf(f, "Character [ %c ]", c >= 32 && c < 127 ? static_cast<char>(c) : '?');
    }
    if (isImmediate(x)) return (void)std::fputs("<Bogus Immediate>", f);
    if (!plausibleObject(x)) return (void)std::fputs("<Bogus Object>", f);
    uint32_t classWord = hdr(x)->cls;
    if (isTaggedClassWord(classWord)) {
        return (void)std::fprintf(f, "<Hybrid %s Context>", classWord == hybridBlockContextClassWord ? "Block" : "Method");
    }
    const char* text;
    int length;
    bool meta;
    // A metaclass names its sole instance, whose class it is.
    if (classNameText(x, &text, &length, &meta) && meta && hdr(slotOf(x, classNameSlot))->cls == x)
        return (void)std::fprintf(f, "a Metaclass (%.*s class)", length, text);
    if (!classNameText(classWord, &text, &length, &meta)) return (void)std::fputs("<Bogus Class>", f);
    if (meta) return (void)std::fprintf(f, "a Class (%.*s)", length, text);
    std::fprintf(f, "a(n) %.*s", length, text);
}

// Prints a Stack's header fields.
void printStack(Stack* s) {
    FILE* f = out();
    uint32_t a = stackAddress(s);
    if (!isStackAddress(a)) return (void)std::fprintf(f, "Arg 0x%lx isn't a stack.\n", static_cast<unsigned long>(a));
    std::fprintf(f, "Stack at 0x%lx:\n", static_cast<unsigned long>(a));
    const char* names[12] = {" ->fp       ", " ->sp       ", " ->limit    ", " ->realLim  ",
                             " ->numArgs  ", " ->receiver ", " ->arg[0]   ", " ->arg[1]   ",
                             " ->failAddr ", " ->primErr  ", " ->next     ", " ->previous "};
    uint32_t values[12] = {s->fp, s->sp, s->limit, s->realLim, s->numArgs, s->receiver,
                           s->arg[0], s->arg[1], s->failAddr, s->primErr, s->next, s->previous};
    for (int i = 0; i < 12; i++)
        std::fprintf(f, "%s0x%lx%s", names[i], static_cast<unsigned long>(values[i]), i % 2 ? "\n" : "\t");
    std::fprintf(f, "%s\n", "----------------------------------------------------------");
}

// Prints a frame's raw words and its fields.
void printFrame(uint32_t fp, uint32_t sp) {
    FILE* f = out();
    if (!isFramePointer(fp)) {
        std::fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", static_cast<unsigned long>(fp));
        return;
    }
    int column = 0;
    for (uint32_t a = sp; a + 4 <= fp && a != 0; a += 4, column++) {
        if (column % 4 == 0) std::fprintf(f, "\n 0x%08lx: ", static_cast<unsigned long>(a));
        std::fprintf(f, " 0x%08lx ", static_cast<unsigned long>(*wordAt(a)));
    }
    bool root = isRootFrame(fp);
    std::fprintf(f, "\n>Frame at 0x%lx is %s and %s", static_cast<unsigned long>(fp), root ? "Root" : "NonRoot",
                 !root && frameIsHybrid(fp) ? "Hybrid" : "Volatile");
    if (root) {
        std::fputs("\n", f);
        return;
    }
    const NMethod* nm = frameNMethod(fp);
    uint32_t n = 0;
    if (nm) {
        bool unwind = (nm->header & nmIsUnwindBit) != 0, handle = (nm->header & nmIsHandleBit) != 0;
        if (unwind && handle) std::fputs(" marked bizarrely!", f);
        else if (unwind) std::fputs(" marked for unwind", f);
        else if (handle) std::fputs(" marked for handle", f);
        n = nmNumArgs(nm);
        std::fprintf(f, "\n NumArgs %d  NumTemps %d VMethod 0x%lx", static_cast<int>(n), static_cast<int>(nmNumTemps(nm)),
                     static_cast<unsigned long>(nm->vmethod));
    } else {
        std::fprintf(f, "\n NumArgs ? NumTemps ? Selector ? (nMethod 0x%lx bogus)",
                     static_cast<unsigned long>(frameNMethodAddress(fp)));
    }
    std::fprintf(f, "\n Caller 0x%lx Method 0x%lx PC 0x%lx", static_cast<unsigned long>(*frameSlot(fp, frameCallerX)),
                 static_cast<unsigned long>(frameMethod(fp)), static_cast<unsigned long>(framePc(fp)));
    if (frameIsHybrid(fp)) std::fprintf(f, " Context 0x%lx", static_cast<unsigned long>(*frameSlot(fp, frameContextX)));
    // Register arguments lie below the receiver; the ones before the last two were stacked above the return.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t value;
        if (n <= 2) value = *frameSlot(fp, frameFirstArgX - static_cast<int32_t>(i));
        else if (i >= n - 2) value = *frameSlot(fp, frameFirstArgX - static_cast<int32_t>(i - (n - 2)));
        else value = *frameSlot(fp, 2 + static_cast<int32_t>(n - 3 - i));
        if (i % 4 == 0) std::fputs("\n", f);
        std::fprintf(f, " a%d 0x%lx", static_cast<int>(i), static_cast<unsigned long>(value));
    }
    oop receiver = *frameSlot(fp, frameReceiverX);
    std::fprintf(f, "\n Receiver 0x%lx", static_cast<unsigned long>(receiver));
    printQuoted(receiver);
    std::fputs("\n", f);
}

// Prints one line for a frame: its receiver and method name.
void printFrameBrief(uint32_t fp, uint32_t) {
    FILE* f = out();
    std::fprintf(f, "frame 0x%08lx ", static_cast<unsigned long>(fp));
    if (!isFramePointer(fp) || isRootFrame(fp)) {
        std::fputs("(root)\n", f);
        return;
    }
    printOop(*frameSlot(fp, frameReceiverX));
    std::fputs(" ", f);
    const NMethod* nm = frameNMethod(fp);
    if (nm) printNameOf(*frameSlot(fp, frameReceiverX), nm->vmethod);
    else std::fprintf(f, " (nMethod 0x%lx bogus)", static_cast<unsigned long>(frameNMethodAddress(fp)));
    std::fputs("\n", f);
}

// Prints one line for a context: its frame when live, else its method name.
void printContextBrief(oop context) {
    FILE* f = out();
    if (isHybridContext(context)) {
        uint32_t fp = objBody(hdr(context))[contextSenderX] - 1;
        if (isLiveHybridContext(context)) return printFrameBrief(fp, frameTop(fp));
        std::fprintf(f, "(context 0x%08lx is a dead hybrid)\n", static_cast<unsigned long>(context));
        return;
    }
    std::fprintf(f, "context 0x%08lx ", static_cast<unsigned long>(context));
    printNameOf(slotOf(context, contextReceiverX), slotOf(context, contextMethodX));
    std::fputs("\n", f);
}

// Prints a stable context with its method, pc and receiver.
void printContext(oop context) {
    FILE* f = out();
    std::fprintf(f, "context 0x%08lx ", static_cast<unsigned long>(context));
    printNameOf(slotOf(context, contextReceiverX), slotOf(context, contextMethodX));
    oop pc = slotOf(context, contextPcX);
    std::fprintf(f, "\n Method 0x%lx PC %ld", static_cast<unsigned long>(slotOf(context, contextMethodX)),
                 isSmallInteger(pc) ? static_cast<long>(smallIntegerValue(pc)) : -1L);
    oop receiver = slotOf(context, contextReceiverX);
    std::fprintf(f, "\n Receiver 0x%lx", static_cast<unsigned long>(receiver));
    printQuoted(receiver);
    std::fputs("\n", f);
}

// Prints every frame of a Stack, newest first.
void printFrameChain(Stack* s) {
    if (!isStackAddress(stackAddress(s))) return printStack(s);
    uint32_t fp = s->fp, sp = s->sp;
    for (uint32_t steps = 0; isFramePointer(fp) && steps < stackPageWords; steps++) {
        printFrame(fp, sp);
        if (isRootFrame(fp)) break;
        sp = fp + 8;
        fp = *frameSlot(fp, frameCallerX);
    }
}

static void contextChain(oop context, int* count, int brief);

// Prints frames from fp while *count allows (negative: no limit), then the contexts they return to.
static void senderChain(uint32_t fp, uint32_t sp, int* count, int brief) {
    FILE* f = out();
    for (uint32_t steps = 0; *count != 0 && steps < (1u << 20); steps++) {
        if (!isFramePointer(fp)) {
            std::fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", static_cast<unsigned long>(fp));
            return;
        }
        if (isRootFrame(fp)) {
            oop sender = *stackWord(stackContaining(fp), rootSenderWordX);
            if (sender != 0 && sender != nilOop()) contextChain(sender, count, brief);
            return;
        }
        if (brief) printFrameBrief(fp, sp);
        else printFrame(fp, sp);
        if (*count > 0) --*count;
        sp = fp + 8;
        fp = *frameSlot(fp, frameCallerX);
    }
}

// Prints contexts through their senders while *count allows, live hybrid ones as their frames.
static void contextChain(oop context, int* count, int brief) {
    for (uint32_t steps = 0; *count != 0 && steps < (1u << 20) && context != nilOop() && context != 0; steps++) {
        if (!hasSlot(context, contextSenderX)) {
            std::fprintf(out(), "!probablyObj(ctxt:0x%lx)\n", static_cast<unsigned long>(context));
            return;
        }
        if (isHybridContext(context) && isLiveHybridContext(context)) {
            uint32_t fp = objBody(hdr(context))[contextSenderX] - 1;
            return senderChain(fp, frameTop(fp), count, brief);
        }
        if (brief) printContextBrief(context);
        else printContext(context);
        if (*count > 0) --*count;
        context = slotOf(context, contextSenderX);
    }
}

// Prints count entries (all when -1) of the frames from fp and then the contexts they return to.
void printSenderChain(uint32_t fp, uint32_t sp, int count, int brief) { senderChain(fp, sp, &count, brief); }

// Prints a context and its senders (frames for live hybrid ones).
void printContextChain(oop context, int brief) {
    int count = -1;
    contextChain(context, &count, brief);
}

// The same as printContextChain for count entries.
static void printContextChainUpTo(oop context, int count, int brief) { contextChain(context, &count, brief); }

// Prints the zone's current, newest and oldest Stacks and the current Stack.
void printStackZone() {
    std::fprintf(out(), "currentStack at 0x%lx\n\tNewest 0x%lx\tOldest 0x%lx\n",
                 static_cast<unsigned long>(stackAddress(currentStack)), static_cast<unsigned long>(inUseStacks.next),
                 static_cast<unsigned long>(inUseStacks.previous));
    if (currentStack) printStack(currentStack);
}

// Prints one list of Stacks from first, following next, until end.
static void printStackList(const char* title, uint32_t first, uint32_t end) {
    FILE* f = out();
    std::fputs(title, f);
    int total = 0;
    for (uint32_t a = first; a != 0 && a != end && isStackAddress(a) && total < static_cast<int>(stackCount + 1); total++) {
        if (total % 5 == 4) std::fprintf(f, "0x%0lx ...\n\t-> ", static_cast<unsigned long>(a));
        else std::fprintf(f, "0x%0lx --> ", static_cast<unsigned long>(a));
        a = stackAt(a)->next;
    }
    std::fprintf(f, " (null)  %d total\n", total);
}

// Prints the free and in-use Stack lists.
void printStackLists() {
    std::fprintf(out(), "Current stack at 0x%lx\n", static_cast<unsigned long>(stackAddress(currentStack)));
    printStackList("Free chain: ", freeStacks, 0);
    printStackList("Allocated chain: ", inUseStacks.next, inUseSentinel());
}

// Prints a process and its stack (the running one from currentStack).
void printProcess(oop process) {
    FILE* f = out();
    std::fprintf(f, "\nprocess 0x%lx\n", static_cast<unsigned long>(process));
    if (process == activeProcess()) {
        if (currentStack) return printSenderChain(currentStack->fp, currentStack->sp, dumpDepth, 1);
        // Not entered yet (or idling): what it saved is all there is to show.
        std::fputs("activeProcess's currentStack is NULL\n", f);
    }
    if (!hasSlot(process, suspendedCtxX)) return (void)std::fputs("!(objDataSize(process) >= oopsToBytes(suspendedCtxX))\n", f);
    oop context = slotOf(process, suspendedCtxX);
    if (context == nilOop()) return (void)std::fputs("suspendedContext is nil\n", f);
    if (!plausibleObject(context)) return (void)std::fputs("!probablyObj(ctxt)\n", f);
    if (!hasPtrs(hdr(context))) return (void)std::fputs("!objHasPtrs(ctxt)\n", f);
    printContextChainUpTo(context, dumpDepth, 1);
}

// Prints the check of the active process that fails first; 0 when all hold.
static const char* activeProcessFault(char* buffer, size_t size) {
    oop scheduler = sysOop(schedulerOopX);
    if (!plausibleObject(scheduler)) {
        std::snprintf(buffer, size, "!probablyObj(scheduler:0x%lx)", static_cast<unsigned long>(scheduler));
        return buffer;
    }
    if (!hasPtrs(hdr(scheduler)) || !hasSlot(scheduler, activeProcessX)) return "!objHasPtrs(scheduler)";
    oop process = slotOf(scheduler, activeProcessX);
    if (process == nilOop()) return "!(process != sysOop(nilOopX))";
    if (!plausibleObject(process)) {
        std::snprintf(buffer, size, "!probablyObj(process:0x%lx)", static_cast<unsigned long>(process));
        return buffer;
    }
    if (!hasPtrs(hdr(process))) return "!objHasPtrs(process)";
    if (!hasSlot(process, suspendedCtxX)) return "!(objDataSize(process) >= oopsToBytes(suspendedCtxX))";
    // The running process keeps its stack in currentStack; only a stopped one needs a saved context.
    if (currentStack) return nullptr;
    oop context = slotOf(process, suspendedCtxX);
    if (context == nilOop()) return "!(ctxt != sysOop(nilOopX))";
    if (!plausibleObject(context)) {
        std::snprintf(buffer, size, "!probablyObj(ctxt:0x%lx)", static_cast<unsigned long>(context));
        return buffer;
    }
    if (!hasPtrs(hdr(context))) return "!objHasPtrs(ctxt)";
    return nullptr;
}

// Checks the scheduler and the active process, then prints the active process's stack.
void dumpActiveProcess() {
    char buffer[64];
    const char* fault = activeProcessFault(buffer, sizeof buffer);
    if (fault) return (void)std::fprintf(out(), "%s\n", fault);
    printProcess(slotOf(sysOop(schedulerOopX), activeProcessX));
}

// The last class words found named and not named "Process", during one walk only.
static oop lastProcessClass = 0, lastOtherClass = 0;

// True when a header's class is plausible and named exactly "Process".
static bool isProcessInstance(ObjectHeader* h) {
    oop& lastYes = lastProcessClass;
    oop& lastNo = lastOtherClass;
    oop cls = h->cls;
    if (cls == 0 || isTaggedClassWord(cls)) return false;
    if (cls == lastYes) return true;
    if (cls == lastNo) return false;
    const char* text;
    int length;
    bool meta;
    bool yes = plausibleObject(cls) && classNameText(cls, &text, &length, &meta) && !meta && length == 7 &&
               std::memcmp(text, "Process", 7) == 0;
    (yes ? lastYes : lastNo) = cls;
    return yes;
}

// Prints the instances of Process among the headers of a new-space area; answers how many.
static int dumpProcessesInArea(uint32_t start, uint32_t fill) {
    int found = 0;
    for (uint32_t a = start; a < fill; a = addressOf(nextObjectInSpace(hdr(a))))
        if (isProcessInstance(hdr(a))) {
            printProcess(a);
            found++;
        }
    return found;
}

// The same for the headers of an object table.
static int dumpProcessesInTable(const SpaceRecord* r) {
    int found = 0;
    for (uint32_t a = r->otEnd; a > r->otLow; a -= headerBytes)
        if (isValidOopForDebugging(a) && hdr(a)->dataPtr != 0 && isProcessInstance(hdr(a))) {
            printProcess(a);
            found++;
        }
    return found;
}

// Prints every instance of the class named "Process".
void dumpAllProcesses() {
    lastProcessClass = lastOtherClass = 0;
    int found = dumpProcessesInArea(edenStart, edenPtr) + dumpProcessesInArea(pastStart, pastFill);
    if (permSpacePresent) found += dumpProcessesInTable(&permSpace);
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next) found += dumpProcessesInTable(s);
    if (!found) std::fputs("Could not find any processes!\n", out());
}

// Appends a dump to the named file; nothing when it cannot be opened.
static void dumpToFile(const char* name, int depth, int all, void (*header)(FILE*, const void*), const void* arg) {
    // A fatal report raised while dumping ends in vmExit, which would dump again: once is enough.
    static bool dumping = false;
    if (dumping) return;
    FILE* file = std::fopen(name, "a");
    if (!file) return;
    dumping = true;
    FILE* saved = dumpStream;
    int savedDepth = dumpDepth;
    dumpStream = file;
    dumpDepth = depth;
    if (header) header(file, arg);
    if (all) dumpAllProcesses();
    else dumpActiveProcess();
    std::fputs("\n\n\n", file);
    std::fclose(file);
    dumpStream = saved == file ? nullptr : saved;
    dumpDepth = savedDepth;
    dumping = false;
}

// Appends to "stack.txt": the header (when given), then the active or every process.
void dumpStackToFile(int depth, int all, void (*header)(FILE*, const void*), const void* arg) {
    dumpToFile("stack.txt", depth, all, header, arg);
}

// The same headed by a plain text.
void dumpStackWithMessage(int depth, int all, const char* text) {
    dumpStackToFile(depth, all, [](FILE* f, const void* t) { std::fputs(static_cast<const char*>(t), f); }, text);
}

// The same headed by a byte string object's text and a blank line.
void dumpStackWithString(int depth, int all, oop string) {
    dumpStackToFile(depth, all,
                    [](FILE* f, const void* s) {
                        oop x = static_cast<oop>(reinterpret_cast<uintptr_t>(s));
                        if (isBytes(x)) std::fwrite(objBody(hdr(x)), 1, objDataSize(hdr(x)), f);
                        std::fputs("\n\n", f);
                    },
                    reinterpret_cast<const void*>(static_cast<uintptr_t>(string)));
}

// Appends every process to "processes.txt".
void dumpProcessesToFile() { dumpToFile("processes.txt", -1, 1, nullptr, nullptr); }

// Records a send in the ring (the first call clears it).
void logSend(oop receiver, oop selector) {
    if (sendLogIndex < 0) {
        std::memset(sendLog, 0, sizeof sendLog);
        sendLogIndex = 0;
    }
    sendLog[sendLogIndex] = {receiver, selector};
    sendLogIndex = (sendLogIndex + 1) % sendLogEntries;
    sendLog[sendLogIndex] = {0, 0};
}

// Prints the newest n sends, most recent first.
void printSendLog(int n) {
    FILE* f = out();
    std::fputs("Send log (most recent first):\n", f);
    if (sendLogIndex >= 0) {
        if (n > sendLogEntries) n = sendLogEntries;
        for (int k = 1; k <= n; k++) {
            const SendLogEntry& e = sendLog[(sendLogIndex - k + sendLogEntries) % sendLogEntries];
            if (e.receiver == 0 && e.selector == 0) break;
            const char* text = "<Bogus Class>";
            int length = 13;
            bool meta = false;
            classNameText(classOf(e.receiver), &text, &length, &meta);
            std::fprintf(f, "\treceiver 0x%lx (%s %.*s) selector 0x%lx (", static_cast<unsigned long>(e.receiver),
                         meta ? "class" : articleFor(text, length), length, text, static_cast<unsigned long>(e.selector));
            if (isBytes(e.selector)) printSelector(e.selector);
            else std::fputs("<no selector>", f);
            std::fputs(")\n", f);
        }
    }
    std::fputs("\n", f);
}
