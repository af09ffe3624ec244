// The code profiler's counters and stub names, and the text listings of translated code.
#include "tran/tProfile.h"

#include <cctype>
#include <cstring>

#include "ext/exError.h"
#include "platpc/ntAlarm.h"
#include "tran/tDisasm.h"
#include "tran/tNMethodZone.h"
#include "tran/tTranslate.h"

ProfileName profileNames[profileNameLimit] = {};
uint32_t profileNameCount = 0;
std::atomic<bool> codeProfileOn{false};
uint32_t* engineProfileCounters = nullptr;
uint32_t* zoneProfileCounters = nullptr;
std::atomic<uint32_t> profileMissCount{0};
uint32_t profileZoneTopAtStart = 0;
uint32_t listingFlags = 0;

// True for a reference to an object (not an immediate, not 0).
static bool isObjectOop(oop x) { return x != 0 && isObjectRef(x); }

// The "CompactedCode" address, where the counts of freed code are gathered; 0 until the first stub.
static uint32_t compactedCodeAddress = 0;

// The counter of a zone address, or nullptr outside the zone range or without a buffer.
static uint32_t* zoneCounterOf(uint32_t address) {
    if (!zoneProfileCounters || address < zoneCodeStart || address >= zoneCodeEnd) return nullptr;
    return zoneProfileCounters + (address - zoneCodeStart) / 4;
}

// Plain increments: a lost tick now and then is the price of never stopping the engine thread.
void profileTick(uint32_t pc) {
    if (!codeProfileOn.load(std::memory_order_relaxed)) return;
    if (uint32_t* c = zoneCounterOf(pc)) {
        ++*c;
    } else if (engineProfileCounters && pc >= engineCodeStart && pc < engineCodeEnd) {
        ++engineProfileCounters[(pc - engineCodeStart) / 4];
    } else {
        profileMissCount.fetch_add(1, std::memory_order_relaxed);
    }
}

// The buffers are fixed-space bodies, so the sampler may keep raw pointers to them.
void startCodeProfile(uint32_t* engineCounters, uint32_t* zoneCounters) {
    engineProfileCounters = engineCounters;
    zoneProfileCounters = zoneCounters;
    codeProfileOn.store(true);
    profileSampler = profileTick;
    startProfiler();
}

// The thread is idled first so that no tick lands after the flag is down.
void stopCodeProfile() {
    stopProfiler(0);
    codeProfileOn.store(false);
}

// "abort send" becomes "NrtAbortSend".
void profileNameOf(const char* text, char* out, uint32_t size) {
    if (!size) return;
    uint32_t n = 0;
    bool upper = true;
    const char* prefix = "Nrt";
    for (const char* p = prefix; *p && n + 1 < size; p++) out[n++] = *p;
    for (const char* p = text; *p && n + 1 < size; p++) {
        if (*p == ' ') {
            upper = true;
            continue;
        }
        out[n++] = upper ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
        upper = false;
    }
    out[n] = 0;
}

// Enters one (address, name) pair; fatal when the table is full.
static void addProfileName(uint32_t address, const char* name) {
    if (profileNameCount >= profileNameLimit) reportError("OE_PROFILE nzone table overflow", profileNameOverflowFlags, __FILE__, __LINE__);
    ProfileName& e = profileNames[profileNameCount++];
    e.address = address;
    snprintf(e.name, sizeof e.name, "%s", name);
}

// The first stub's end marks "CompactedCode"; "OtherCode" lies halfway from there to the zone's first top.
void nzoneNameAdd(uint32_t address, const char* name, int withCount, uint32_t count) {
    if (profileNameCount == 0) {
        uint32_t stubEnd = address;
        for (uint32_t i = 0; i < tStubRecordsUsed; i++)
            if (tStubRecords[i].address == address) stubEnd = address + tStubRecords[i].size;
        uint32_t top = profileZoneTopAtStart > stubEnd ? profileZoneTopAtStart : stubEnd;
        compactedCodeAddress = stubEnd;
        addProfileName(stubEnd + ((top - stubEnd) / 2 & ~3u), "OtherCode");
        addProfileName(stubEnd, "CompactedCode");
    }
    char text[40], named[48];
    profileNameOf(name, text, sizeof text);
    if (withCount) snprintf(named, sizeof named, "%s%d", text, static_cast<int>(count));
    else snprintf(named, sizeof named, "%s", text);
    addProfileName(address, named);
}

// Adds count to the counters from c on: each takes what it can hold and the rest carries on.
static void addCarrying(uint32_t* c, uint32_t* end, uint64_t count) {
    for (; c < end && count; c++) {
        uint64_t room = 0xFFFFFFFFull - *c;
        if (count <= room) {
            *c += static_cast<uint32_t>(count);
            return;
        }
        *c = 0xFFFFFFFFu;
        count -= room;
    }
}

// A live block slid down: its counters go with it.
static void profileCodeMoved(uint32_t from, uint32_t to, uint32_t bytes) {
    uint32_t *f = zoneCounterOf(from), *t = zoneCounterOf(to);
    if (!codeProfileOn.load() || !f || !t || !zoneCounterOf(from + bytes - 1)) return;
    memmove(t, f, bytes / 4 * sizeof(uint32_t));
}

// A hole's counts are gathered into the "CompactedCode" counters.
static void profileCodeFreed(uint32_t address, uint32_t bytes) {
    uint32_t* c = zoneCounterOf(address);
    uint32_t* into = zoneCounterOf(compactedCodeAddress);
    if (!codeProfileOn.load() || !c || !into) return;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < bytes / 4 && zoneCounterOf(address + 4 * i); i++) {
        sum += c[i];
        c[i] = 0;
    }
    addCarrying(into, zoneProfileCounters + (zoneCodeEnd - zoneCodeStart) / 4, sum);
}

// Counters past the last block belonged to code that slid away.
static void profileCompactionDone(uint32_t newFree, uint32_t oldFree) {
    if (!codeProfileOn.load() || !zoneCounterOf(newFree) || oldFree <= newFree || !zoneCounterOf(oldFree - 1)) return;
    memset(zoneCounterOf(newFree), 0, (oldFree - newFree) / 4 * sizeof(uint32_t));
}

// The zone's compaction hooks and the sampler are the profiler's; the zone's first top is noted.
void initCodeProfiler() {
    nmZoneLinks.codeMoved = profileCodeMoved;
    nmZoneLinks.codeFreed = profileCodeFreed;
    nmZoneLinks.compactionDone = profileCompactionDone;
    profileSampler = profileTick;
    profileZoneTopAtStart = nmZoneTop;
}

// ---------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------

// The nMethod whose addresses the label callback names (the disassembler's callbacks take no context).
static const NMethod* listedNMethod = nullptr;

// esi and edi carry a send's last two arguments.
static const char* listRegisterName(int number) {
    if (number == 6) return "rArg1";
    if (number == 7) return "rArg2";
    return nullptr;
}

// An address inside the listed nMethod as "nm@%03lx" when asked, else the disassembler's "_%lx".
static const char* listAddressLabel(uint32_t address) {
    static char text[32];
    if (!listedNMethod || !(listingFlags & listFlagNMethodLabels)) return nullptr;
    uint32_t base = nmAddress(listedNMethod);
    if (address < base || address >= base + nmBlockSize(listedNMethod)) return nullptr;
    snprintf(text, sizeof text, "nm@%03lx", static_cast<unsigned long>(address - base));
    return text;
}

// The label of an instruction's address.
static void addressText(uint32_t address, const NMethod* nm, char* out, uint32_t size) {
    if (nm && (listingFlags & listFlagNMethodLabels)) snprintf(out, size, "nm@%03lx", static_cast<unsigned long>(address - nmAddress(nm)));
    else snprintf(out, size, "_%lx", static_cast<unsigned long>(address));
}

// The entry and stub labels that fall on an address of nm.
static void printEntryLabels(FILE* stream, const NMethod* nm, uint32_t address) {
    uint32_t offset = address - nmAddress(nm);
    struct Label {
        uint32_t offset;
        const char* name;
    } labels[] = {
        {nmLayout.entry, "entry"},
        {nmLayout.glueEntry, "glue entry"},
        {nmLayout.abortSendMissReturnOffset, "abort send miss return"},
        {nmLayout.entryNonImm, "non-imm entry"},
        {nmLayout.entryNoCheck, "no-check entry"},
        {nmLayout.cannotResumeEntry, "cannot-resume entry"},
        {nmLayout.bodyOffsetPosition, "abort offset offset"},
        {nmLayout.bodyOffsetPosition + 2, "abort return"},
    };
    for (const Label& l : labels)
        if (l.offset && l.offset == offset) fprintf(stream, "%s:\n", l.name);
    if (nm->header & nmHasPrimBit) {
        if (address == nmRestartAddress(nm)) fprintf(stream, "prim restart:\n");
        if (address == nmReturnAddress(nm)) fprintf(stream, "prim return:\n");
    }
}

// The map bytes of a position, with the selector of a send.
static void printMapAt(FILE* stream, const NMethod* nm, uint32_t address) {
    uint8_t bytes[16];
    uint32_t n = nmMapAtPC(nm, address, bytes, sizeof bytes, nullptr);
    if (!n) return;
    fprintf(stream, "map:");
    for (uint32_t i = 0; i < n; i++) {
        fputc(' ', stream);
        mapPrintByte(stream, bytes[i]);
    }
    bool send = false;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t kind = bytes[i] >> 5;
        if (kind <= mapKindNonImmSend1 || kind == mapKindSend) send = true;
    }
    send = send && address >= nmAddress(nm) + nmCodeOffset + sendSiteOperandBack;
    oop operand = send ? *wordAt(address - sendSiteOperandBack) : 0;
    if (isObjectOop(operand) && !hasPtrs(hdr(operand)) && hdr(operand)->cls == sysOop(symbolClassOopX))
        fprintf(stream, " #%.*s", static_cast<int>(objDataSize(hdr(operand))), reinterpret_cast<const char*>(objBody(hdr(operand))));
    fputc('\n', stream);
}

// One line per instruction, each preceded by the labels, map bytes and bytecode positions at its address.
void listCode(FILE* stream, uint32_t start, uint32_t end, const NMethod* nm, const PCTable* pcTable) {
    listedNMethod = nm;
    char label[32], text[disasmLineSize];
    for (uint32_t a = start; a < end;) {
        if (nm) {
            printEntryLabels(stream, nm, a);
            printMapAt(stream, nm, a);
            if (pcTable)
                for (uint32_t i = 1; i <= pcTable->bytecodeCount; i++)
                    if (pcTableNativeOffset(*pcTable, i) == static_cast<int32_t>(a - nmAddress(nm))) fprintf(stream, "vpc %d:\n", static_cast<int>(i));
        }
        for (uint32_t i = 0; i < tStubRecordsUsed; i++)
            if (tStubRecords[i].address == a) fprintf(stream, "%s:\n", tStubRecords[i].name);
        addressText(a, nm, label, sizeof label);
        if (nm && a == nmAddress(nm) + nmLayout.bodyOffsetPosition && a + 2 <= end) {
            uint16_t offset = *reinterpret_cast<const uint16_t*>(nmByte(nmAt(0), a));
            char body[32];
            addressText(a + offset, nm, body, sizeof body);
            fprintf(stream, "%s:\t.word 0x%04x(%s)\t!", label, offset, body);
            fprintf(stream, " %02lx %02lx\n", static_cast<unsigned long>(offset & 0xFF), static_cast<unsigned long>(offset >> 8));
            a += 2;
            continue;
        }
        const uint8_t* code = nmByte(nmAt(0), a);
        uint32_t next = disasmBytes(code, end - a, a, text, listRegisterName, listAddressLabel, 1);
        if (next <= a || next > end) next = a + 1;
        fprintf(stream, "%s:\t%s\t!", label, text);
        for (uint32_t b = a; b < next; b++) fprintf(stream, " %02lx", static_cast<unsigned long>(code[b - a]));
        fputc('\n', stream);
        a = next;
    }
    listedNMethod = nullptr;
}

// A restart or return point: labelled when it lies in the block, else its bare offset.
static void printPoint(FILE* stream, const NMethod* nm, const char* title, uint32_t address) {
    uint32_t offset = address - nmAddress(nm);
    char label[32];
    addressText(address, nm, label, sizeof label);
    if (offset < nmBlockSize(nm)) fprintf(stream, "%s%s (0x%06x)\n", title, label, static_cast<unsigned>(offset));
    else fprintf(stream, "%s0x%06x\n", title, static_cast<unsigned>(offset));
}

// The header, the code up to the primitive words, and with a PC table the restart, return and map.
void listNMethod(const NMethod* nm, const PCTable* pcTable, FILE* stream, int withHeader) {
    if (withHeader) printNMethodHeader(nmAddress(nm), stream);
    uint32_t mapEnd = nmMapEnd(nm);
    bool prim = (nm->header & nmHasPrimBit) != 0;
    uint32_t codeEnd = prim ? (mapEnd & ~3u) - 8 : mapEnd;
    listCode(stream, nmAddress(nm) + nmCodeOffset, codeEnd, nm, pcTable);
    char label[32];
    if (prim) {
        for (uint32_t i = 0; i < 2; i++) {
            addressText(codeEnd + 4 * i, nm, label, sizeof label);
            fprintf(stream, "%s:\t.word 0x%04x(offset from nm)\t!\n", label, static_cast<unsigned>(*wordAt(codeEnd + 4 * i)));
        }
    }
    if (!pcTable) return;
    printPoint(stream, nm, "Restart: ", prim ? nmRestartAddress(nm) : nmBodyStart(nm));
    if (prim) printPoint(stream, nm, "Return:  ", nmReturnAddress(nm));
    fprintf(stream, "PC map:\n");
    mapPrint(stream, nm);
}
