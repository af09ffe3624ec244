// The translator's own primitives: cache flushing, the inline limit, layout constants, the code profiler and listings.
#include "tran/tTranPrims.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmEnumerate.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmRegistry.h"
#include "mman/mmSnapshot.h"
#include "mman/mmTenure.h"
#include "platpc/ntAlarm.h"
#include "stack/stContext.h"
#include "stack/stDump.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tInline.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tPic.h"
#include "tran/tPrimTable.h"
#include "tran/tProfile.h"
#include "tran/tTranslate.h"

int32_t profileEngineBufferSlot = -1, profileZoneBufferSlot = -1;

namespace {

// True for a reference to an object (not an immediate, not 0).
bool isObjectOop(oop x) { return x != 0 && isObjectRef(x); }

// Failure code k through the primitive protocol.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// A new Array of n elements (nil), or nullptr.
ObjectHeader* newArrayOf(uint32_t n) { return allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop()); }

// A new byte object of class cls holding text, or 0.
oop newBytesOf(oop cls, const char* text, uint32_t count) {
    ObjectHeader* h = allocObject(cls, count, flagsBytes, 0);
    if (!h) return 0;
    if (count) memcpy(objBody(h), text, count);
    return oopOf(h);
}

// True when some chained nMethod (of any method table) was made from method.
bool hasNMethod(oop method) {
    if (!isObjectOop(method)) return false;
    uint32_t hash = hdr(method)->flags & hashMask;
    if (hash == 0) return false;
    for (uint32_t t = 0; t < picTableX; t++) {
        const NMethodTable& tb = nMethodTables[t];
        if (!tb.buckets) continue;
        for (uint32_t cur = tb.buckets[hash & tb.mask]; cur; cur = nmAt(cur)->link)
            if (nmAt(cur)->vmethod == method) return true;
    }
    return false;
}

// Keeps the running activation's context in the engine's hold slot while frames are converted.
oop holdCurrentContext() {
    if (!currentStack || holdSlotA < 0 || *wordAt(currentStack->fp) == 0) return 0;
    makeStackPageCurrent(currentStack);
    oop context = currentContext();
    sysOopAtPut(context, static_cast<uint32_t>(holdSlotA));
    return context;
}

// Puts the held activation back: its frame's Stack when it still lives, else a new frame for it.
void resumeHeldContext(oop held) {
    if (!held) return;
    oop context = sysOop(static_cast<uint32_t>(holdSlotA));
    sysOopAtPut(nilOop(), static_cast<uint32_t>(holdSlotA));
    if (isLiveHybridContext(context)) makeStackPageCurrent(stackContaining(objBody(hdr(context))[contextSenderX] - 1));
    else resumeContext(context);
}

// Both code ranges' buffers: FixedSpace byte objects of exactly one counter per 4 bytes.
bool isProfileBuffer(oop buffer, uint32_t start, uint32_t end) {
    if (!isObjectOop(buffer) || hasPtrs(hdr(buffer))) return false;
    ObjectHeader* h = hdr(buffer);
    return isInFixedSpace(addressOf(objBody(h))) && objDataSize(h) == profileBufferBytes(start, end);
}

// The names recorded for the image: name String and address, pair after pair.
oop profileNamesArray() {
    ObjectHeader* a = newArrayOf(2 * profileNameCount);
    if (!a) return 0;
    for (uint32_t i = 0; i < profileNameCount; i++) {
        oop name = newBytesOf(sysOop(stringClassOopX), profileNames[i].name, static_cast<uint32_t>(strlen(profileNames[i].name)));
        oop address = unsigned32ToOop(profileNames[i].address);
        if (!name || !address) return 0;
        objBody(a)[2 * i] = name;
        objBody(a)[2 * i + 1] = address;
    }
    return oopOf(a);
}

// A temporary file for a listing: the runtime's, else "nmdc.txt" opened for update.
FILE* openListingFile() {
    FILE* f = tmpfile();
    return f ? f : fopen("nmdc.txt", "wb+");
}

// Reads a listing file back whole into a new String; 0 with the failure code.
oop listingFileToString(FILE* f, uint32_t* failure) {
    fflush(f);
    long size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        *failure = 9;
        return 0;
    }
    char* text = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    size_t got = text ? fread(text, 1, static_cast<size_t>(size), f) : 0;
    fclose(f);
    if (!text || got != static_cast<size_t>(size)) {
        free(text);
        *failure = 9;
        return 0;
    }
    oop s = newBytesOf(sysOop(stringClassOopX), text, static_cast<uint32_t>(size));
    free(text);
    if (!s) *failure = 1;
    return s;
}

// True when every byte of [start, end) lies in committed, readable memory.
bool readableRange(uint32_t start, uint32_t end) {
    for (uint32_t a = start; a < end;) {
        MEMORY_BASIC_INFORMATION m{};
        if (!VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(a)), &m, sizeof m)) return false;
        if (m.State != MEM_COMMIT || (m.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || m.Protect == 0) return false;
        uint32_t regionEnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.BaseAddress)) + static_cast<uint32_t>(m.RegionSize);
        if (regionEnd <= a) return false;
        a = regionEnd;
    }
    return true;
}

// A code address argument: a SmallInteger or a 4-byte LargePositiveInteger.
bool codeAddressOf(oop x, uint32_t* out) {
    if (isSmallInteger(x)) {
        if (smallIntegerValue(x) < 0) return false;
        *out = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    return largePositiveToUnsigned32(x, out);
}

// The most memory one disassembly answers.
constexpr uint32_t disassemblyLimitBytes = 1u << 20;

}  // namespace

// Both translations are made before anything is listed, so a reclaim never moves a block being read.
oop listMethodAsString(oop method, uint32_t* failure) {
    if (!isObjectOop(method) || !hasPtrs(hdr(method))) {
        *failure = 8;
        return 0;
    }
    uint32_t plain = 0, pcBlock = 0;
    PCTable table{};
    for (int attempt = 0; attempt < 2; attempt++) {
        plain = translateMethod(method, 0, nullptr);
        pcBlock = plain >= lookupSmallestNMethod ? translateForPcTable(method, &table) : 0;
        if (plain >= lookupSmallestNMethod && pcBlock) break;
        if (plain >= lookupSmallestNMethod) freeNMethod(nmAt(plain));
        bool noRoom = plain == lookupNoRoom || (plain >= lookupSmallestNMethod && !pcBlock);
        plain = pcBlock = 0;
        if (!noRoom || attempt == 1) break;
        reclaimNMethodSpace();
    }
    if (!plain) {
        *failure = 8;
        return 0;
    }
    FILE* f = openListingFile();
    oop answer = 0;
    if (!f) {
        *failure = 9;
    } else {
        uint32_t saved = listingFlags;
        listingFlags |= listFlagNMethodLabels | listFlagForPrimitive;
        listNMethod(nmAt(plain), &table, f, 1);
        listingFlags = saved;
        answer = listingFileToString(f, failure);
    }
    freeNMethod(nmAt(pcBlock));
    freeNMethod(nmAt(plain));
    return answer;
}

// Only committed, readable memory of bounded length is read: a bad range fails instead of faulting.
oop disassembleAsString(uint32_t start, uint32_t end, uint32_t* failure) {
    if (end < start || end - start > disassemblyLimitBytes || !readableRange(start, end)) {
        *failure = 3;
        return 0;
    }
    FILE* f = openListingFile();
    if (!f) {
        *failure = 9;
        return 0;
    }
    listCode(f, start, end, nullptr, nullptr);
    return listingFileToString(f, failure);
}

extern "C" {

// 89: every send site unlinked and every cache emptied.
uint32_t primFlushAllCaches(oop receiver) {
    flushAllMethodCaches();
    return receiver;
}

// 522: after methods of a selector were added or removed.
uint32_t primFlushSelectorCaches(oop receiver, oop selector) {
    flushSelectorCaches(selector);
    return receiver;
}

// 526: the receiver's frames become contexts before its nMethods are freed, so none runs freed code.
uint32_t primFlushMethodNMethods(oop receiver) {
    if (!hasNMethod(receiver)) return receiver;
    primReturnValue(receiver);
    oop held = holdCurrentContext();
    int converted = stabilizeFramesOfMethod(receiver);
    if (converted) flushMethodNMethods(receiver);
    resumeHeldContext(held);
    if (!converted) return fail(1, 0);
    resumeTranslatedResult();
}

// 537: nil asks; true or false sets the full or the short inline limit, and the code made under
// the old one is thrown away (every context mapped back to bytecode positions first).
uint32_t primInlineLimit(oop receiver, oop full) {
    (void)receiver;
    oop previous = tInlineLimit == tInlineLimitFull ? trueOop() : falseOop();
    if (full == nilOop()) return previous;
    if (full != trueOop() && full != falseOop()) return fail(3, 1);
    uint32_t limit = full == trueOop() ? tInlineLimitFull : tInlineLimitShort;
    if (limit == tInlineLimit) return previous;
    primReturnValue(previous);
    oop held = holdCurrentContext();
    int ok = stackCount == 0 || flushAllStackPages();
    if (ok) {
        scavenge();
        ok = mapContextPCsForSnapshot();
    }
    if (ok) {
        tInlineLimit = limit;
        resetNMethodZone();
    }
    resumeHeldContext(held);
    if (!ok) return fail(0, 1);
    serviceInterrupts();
    resumeTranslatedResult();
}

// 1001: the engine's code range, then the zone's.
uint32_t primCodeRanges(oop) {
    uint32_t values[4] = {engineCodeStart, engineCodeEnd, zoneCodeStart, zoneCodeEnd};
    oop items[4];
    for (uint32_t i = 0; i < 4; i++)
        if (!(items[i] = unsigned32ToOop(values[i]))) return fail(1, 0);
    ObjectHeader* a = newArrayOf(4);
    if (!a) return fail(1, 0);
    for (uint32_t i = 0; i < 4; i++) objBody(a)[i] = items[i];
    return oopOf(a);
}

// 1002: starts counting into the two buffers (or the ones held from before), or stops and
// answers the recorded stub names.
uint32_t primCodeProfile(oop, oop on, oop engineBuffer, oop zoneBuffer) {
    if (on == falseOop()) {
        stopCodeProfile();
        oop names = profileNamesArray();
        return names ? names : fail(1, 3);
    }
    if (on != trueOop()) return fail(3, 3);
    if (engineBuffer == nilOop() && zoneBuffer == nilOop()) {
        if (profileEngineBufferSlot < 0 || sysOop(static_cast<uint32_t>(profileEngineBufferSlot)) == nilOop()) return fail(5, 3);
        engineBuffer = sysOop(static_cast<uint32_t>(profileEngineBufferSlot));
        zoneBuffer = sysOop(static_cast<uint32_t>(profileZoneBufferSlot));
    }
    if (!isProfileBuffer(engineBuffer, engineCodeStart, engineCodeEnd) || !isProfileBuffer(zoneBuffer, zoneCodeStart, zoneCodeEnd))
        return fail(3, 3);
    if (profileEngineBufferSlot < 0 && (profileEngineBufferSlot = allocSysOopSlot()) < 0) return fail(1, 3);
    if (profileZoneBufferSlot < 0 && (profileZoneBufferSlot = allocSysOopSlot()) < 0) return fail(1, 3);
    sysOopAtPut(engineBuffer, static_cast<uint32_t>(profileEngineBufferSlot));
    sysOopAtPut(zoneBuffer, static_cast<uint32_t>(profileZoneBufferSlot));
    startCodeProfile(objBody(hdr(engineBuffer)), objBody(hdr(zoneBuffer)));
    return nilOop();
}

// The names 1003 answers, and the Symbols found for them by the object walk.
constexpr uint32_t layoutSymbolCount = 13;
static const char* layoutSymbolNames[layoutSymbolCount];
static oop* layoutSymbolsFound;

// One object of the walk: a byte Symbol spelling a name not yet found is that name's Symbol.
static void noteLayoutSymbol(ObjectHeader* h) {
    if (h->cls != sysOop(symbolClassOopX)) return;
    uint32_t size = objDataSize(h);
    for (uint32_t i = 0; i < layoutSymbolCount; i++)
        if (!layoutSymbolsFound[i] && strlen(layoutSymbolNames[i]) == size &&
            std::memcmp(objBody(h), layoutSymbolNames[i], size) == 0)
            layoutSymbolsFound[i] = oopOf(h);
}

// The image's own Symbols for the names, so that the answer holds the ones the image compares by
// identity; 0 where the image has none yet. Nothing moves objects while a primitive runs.
static void findLayoutSymbols(oop* found, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) found[i] = 0;
    layoutSymbolsFound = found;
    forEachObject(noteLayoutSymbol);
    layoutSymbolsFound = nullptr;
}

// 1003: the layout constants of translated code by name, each name the image's Symbol (a new,
// immutable Symbol only for a name the image has none of).
uint32_t primCodeLayout(oop) {
    struct Constant {
        const char* name;
        uint32_t value;
    } constants[] = {
        {"entry", nmLayout.entry},
        {"entryNonImm", nmLayout.entryNonImm},
        {"entryNoCheck", nmLayout.entryNoCheck},
        {"glueEntry", nmLayout.glueEntry},
        {"blockEntry", nmLayout.blockEntry},
        {"blockGlueEntry", nmLayout.blockGlueEntry},
        {"abortSendMissReturnOffset", nmLayout.abortSendMissReturnOffset},
        {"cannotResumeEntry", nmLayout.cannotResumeEntry},
        {"primitiveJumpSize", primitiveJumpSize},
        {"PICTypeCaseSize", picTypeCaseSize},
        {"PICFirstTargetOffset", picLayout.firstTargetOffset},
        {"ClosedPICSize", picLayout.closedSize},
        {"OpenPICSize", picLayout.openSize},
    };
    constexpr uint32_t n = sizeof constants / sizeof constants[0];
    static_assert(2 * n == 26, "thirteen named constants");
    oop names[n];
    for (uint32_t i = 0; i < n; i++) layoutSymbolNames[i] = constants[i].name;
    findLayoutSymbols(names, n);
    for (uint32_t i = 0; i < n; i++) {
        if (names[i]) continue;
        names[i] = newBytesOf(sysOop(symbolClassOopX), constants[i].name, static_cast<uint32_t>(strlen(constants[i].name)));
        if (!names[i]) return fail(1, 0);
        hdr(names[i])->flags |= isImmutableBit;  // a Symbol is shared by identity: never stored into
    }
    ObjectHeader* a = newArrayOf(2 * n);
    if (!a) return fail(1, 0);
    for (uint32_t i = 0; i < n; i++) {
        objBody(a)[2 * i] = names[i];
        objBody(a)[2 * i + 1] = makeSmallInteger(static_cast<int32_t>(constants[i].value));
    }
    return oopOf(a);
}

// 1004: a stack dump to "stack.txt", headed by the argument's text.
uint32_t primDumpStack(oop receiver, oop text) {
    if (text == nilOop()) dumpStackToFile(-1, 0, nullptr, nullptr);
    else if (isObjectOop(text) && !hasPtrs(hdr(text))) dumpStackWithString(-1, 0, text);
    else return fail(0, 1);
    return receiver;
}

// 1005: the listing of the argument method's translation.
uint32_t primListMethod(oop, oop method) {
    uint32_t failure = 0;
    oop s = listMethodAsString(method, &failure);
    return s ? s : fail(failure, 1);
}

// 1007: the disassembly of a range of memory.
uint32_t primDisassemble(oop, oop start, oop end) {
    uint32_t from = 0, to = 0, failure = 0;
    if (!codeAddressOf(start, &from) || !codeAddressOf(end, &to)) return fail(3, 2);
    oop s = disassembleAsString(from, to, &failure);
    return s ? s : fail(failure, 2);
}

}  // extern "C"

// All of them through the glue for their argument counts.
void registerTranslatorPrimitives() {
    registerPrimitive(89, reinterpret_cast<const void*>(primFlushAllCaches), 0);
    registerPrimitive(522, reinterpret_cast<const void*>(primFlushSelectorCaches), 1);
    registerPrimitive(526, reinterpret_cast<const void*>(primFlushMethodNMethods), 0);
    registerPrimitive(537, reinterpret_cast<const void*>(primInlineLimit), 1);
    registerPrimitive(1001, reinterpret_cast<const void*>(primCodeRanges), 0);
    registerPrimitive(1002, reinterpret_cast<const void*>(primCodeProfile), 3);
    registerPrimitive(1003, reinterpret_cast<const void*>(primCodeLayout), 0);
    registerPrimitive(1004, reinterpret_cast<const void*>(primDumpStack), 1);
    registerPrimitive(1005, reinterpret_cast<const void*>(primListMethod), 1);
    registerPrimitive(1007, reinterpret_cast<const void*>(primDisassemble), 2);
}
