// The relocation and PC map writer, the map readers by position, the map printer and PC tables.
#include "tran/tMap.h"

#include "glue/glue.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethodZone.h"
#include "tran/tStoreStubs.h"

MapWriter mapWriter = {};

// Puts one byte, or only counts it once the area is full.
static void put(uint8_t b) {
    MapWriter& w = mapWriter;
    if (w.cursor < w.limit) *w.cursor = b;
    w.cursor++;
}

// Moves the position to the address to, writing full 31-byte steps, and leaves in rest (0-31)
// what the next byte must carry. A position behind the stream cannot be written (the map would
// name the wrong code): that is a translator problem, and the record is dropped.
static bool stepTo(uint32_t to, uint32_t* rest) {
    MapWriter& w = mapWriter;
    if (to < w.last) {
        tProblem(nullptr, "Map position out of order");
        return false;
    }
    uint32_t d = to - w.last;
    w.last = to;
    *rest = 0;
    if (d == 0) return true;
    for (uint32_t k = (d - 1) / mapMaxStep; k > 0; k--) put(mapByteOf(mapKindDelta, mapMaxStep));
    *rest = d - (d - 1) / mapMaxStep * mapMaxStep;
    return true;
}

// Advances to a position and writes a byte naming it.
static void recordAt(uint32_t position, uint8_t b) {
    uint32_t rest;
    if (!stepTo(position, &rest)) return;
    if (rest) put(mapByteOf(mapKindDelta, rest));
    put(b);
}

// Empties the writer and points it at an even-length area and an optional PC table.
void mapBegin(uint8_t* buffer, uint8_t* limit, uint32_t* table, uint32_t tableSlots) {
    MapWriter& w = mapWriter;
    w = MapWriter{};
    w.start = w.cursor = buffer;
    w.limit = buffer + ((limit - buffer) & ~static_cast<intptr_t>(1));
    w.table = table;
    w.tableSlots = table ? tableSlots : 0;
    w.savedCursor = buffer;
}

// The stream's position starts at the block's code; young references are counted afresh.
void mapSetBases(uint32_t bytecodeBase, uint32_t blockStart) {
    MapWriter& w = mapWriter;
    w.bytecodeBase = bytecodeBase;
    w.blockStart = blockStart;
    w.last = blockStart + nmCodeOffset;
    w.hasNewRef = false;
}

// The combined-byte kind (0-3) of a send glue index, or -1.
static int combinedKindOf(uint32_t glueIndex) {
    for (int k = 0; k < 4; k++)
        if (mapCombinedSendIndex[k] == glueIndex) return k;
    return -1;
}

// A combined byte for the four commonest glue indices, else a delta and a send byte; then the young selector mark.
void mapRecordSend(oop selector, uint32_t bytecodePointer, uint32_t returnAddress, uint32_t glueIndex, uint32_t) {
    // An index the send byte cannot hold would leave a map no walker reads.
    if (glueIndex >= sendGlueEntryCount) {
        tProblem(nullptr, "Map send glue index out of range");
        return;
    }
    int kind = combinedKindOf(glueIndex);
    uint32_t rest;
    if (!stepTo(returnAddress, &rest)) return;
    if (kind >= 0) {
        put(mapByteOf(static_cast<uint8_t>(kind), rest));
    } else {
        if (rest) put(mapByteOf(mapKindDelta, rest));
        put(mapByteOf(mapKindSend, glueIndex & 31));
    }
    mapRecordPC(bytecodePointer, returnAddress);
    if (isNewSpaceObject(selector)) {
        put(mapNewSelByte);
        mapWriter.hasNewRef = true;
    }
}

// The displacement's word starts 4 bytes before the address after it.
void mapRecordRelCall(uint32_t end) { recordAt(end - 4, mapRelCallByte); }

// Names the word holding an address inside this nMethod, moved with it by the compaction.
void mapRecordLocProg(uint32_t address, int32_t adjust) { recordAt(address + static_cast<uint32_t>(adjust), mapLocProgByte); }

// Only young values are named: the scavenge update visits nothing else.
void mapRecordNewLit(oop value, uint32_t address, int32_t adjust) {
    if (!isNewSpaceObject(value)) return;
    recordAt(address + static_cast<uint32_t>(adjust), mapNewLitByte);
    mapWriter.hasNewRef = true;
}

// Fills the bytecode's table slot (when there is a table) and remembers the pair.
void mapRecordPC(uint32_t bytecodePointer, uint32_t nativeAddress) {
    MapWriter& w = mapWriter;
    uint32_t slot = bytecodePointer - w.bytecodeBase;
    if (w.table && slot < w.tableSlots) w.table[slot] = nativeAddress - w.blockStart;
    w.pairBytecode = bytecodePointer;
    w.pairNative = nativeAddress;
}

// Answers the table slot, else the remembered pair when it is for this bytecode.
uint32_t mapLookupPC(uint32_t bytecodePointer) {
    const MapWriter& w = mapWriter;
    uint32_t slot = bytecodePointer - w.bytecodeBase;
    if (w.table && slot < w.tableSlots && w.table[slot]) return w.blockStart + w.table[slot];
    return bytecodePointer == w.pairBytecode ? w.pairNative : 0;
}

// Keeps the cursor and position before a sequence that may be emitted again.
void mapSave() {
    mapWriter.savedCursor = mapWriter.cursor;
    mapWriter.savedLast = mapWriter.last;
}

// Puts back the cursor and position kept by mapSave.
void mapRestore() {
    mapWriter.cursor = mapWriter.savedCursor;
    mapWriter.last = mapWriter.savedLast;
}

// Writes the end byte; the map and the trailer must fit the area for the translation to stand.
uint8_t* mapEnd(uint32_t trailerSize) {
    MapWriter& w = mapWriter;
    put(mapEndByte);
    if (w.cursor > w.limit || static_cast<uint32_t>(w.limit - w.cursor) < trailerSize) return nullptr;
    if (w.hasNewRef && w.blockStart) nmAt(w.blockStart)->header |= nmHasNewRefBit;
    return w.cursor;
}

// The words the emitter announces start at position; their value for new-lit is already written there.
void mapNote(TCode*, uint8_t mapByte, uint32_t position) {
    if (mapByte == mapNewLitByte) mapRecordNewLit(*wordAt(position), position + 4, -4);
    else if (mapByte == mapLocProgByte) mapRecordLocProg(position + 4, -4);
    else if (mapByte == mapRelCallByte) mapRecordRelCall(position + 4);
}

// Swaps bytes from both ends inwards.
void mapReverse(uint32_t from, uint32_t to) {
    uint8_t* a = nmByte(nmAt(0), from);
    uint8_t* b = nmByte(nmAt(0), to);
    while (a + 1 < b) {
        uint8_t t = *a;
        *a++ = *--b;
        *b = t;
    }
}

// What a search of the map for one position collects.
struct AtPCSearch {
    uint32_t pc;
    uint8_t* out;
    uint32_t outLength, count;
    const SendGlueEntry** glue;
    bool stopped;
};

// Walks up to the position, copying the bytes that name it; the walk stops past it.
uint32_t nmMapAtPC(const NMethod* nm, uint32_t pc, uint8_t* out, uint32_t outLength, const SendGlueEntry** outGlueEntry) {
    AtPCSearch s{pc, out, outLength, 0, outGlueEntry, false};
    if (outGlueEntry) *outGlueEntry = nullptr;
    uint32_t endPosition = 0;
    nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            AtPCSearch& s = *static_cast<AtPCSearch*>(c);
            if (item.position > s.pc) {
                s.stopped = true;
                return false;
            }
            if (item.position < s.pc) return true;
            if (s.count < s.outLength) s.out[s.count++] = item.byte;
            if (item.kind == mapKindSend && s.glue) {
                *s.glue = &sendGlueEntries[item.glueIndex];
                s.stopped = true;
                return false;
            }
            return true;
        },
        &s, &endPosition);
    if (!s.stopped && endPosition == pc && s.count < outLength) out[s.count++] = mapEndByte;
    return s.count;
}

// What the search for a resume point carries along the map.
struct ResumeSearch {
    uint32_t address;
    bool found;
};

// The distance back from a not-Boolean call's return address r to the test it runs again: the
// shared stub's fixed one, or the count the call loads into ecx just before it for the glue
// (xor ecx, ecx; mov cl, n, or mov ecx, n); 0 for any other call.
static uint32_t notBooleanBack(uint32_t r) {
    uint32_t target = r + *wordAt(r - 4);
    if (tNotBooleanStub && target == tNotBooleanStub) return tNotBooleanDistance;
    if (target != glueAddress(notBooleanGlue)) return 0;
    const uint8_t* b = nmByte(nmAt(0), r - 9);
    if (b[0] == 0x33 && b[1] == 0xC9 && b[2] == 0xB1) return b[3];
    if (b[-1] == 0xB9) return *wordAt(r - 9);
    return 0;
}

// Whether the map names a send or a call whose return (or not-Boolean test) is address.
static bool resumeOffsetInMap(const NMethod* nm, uint32_t address) {
    ResumeSearch s{address, false};
    bool read = nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            ResumeSearch& s = *static_cast<ResumeSearch*>(c);
            if (item.kind == mapKindSend) {
                s.found = item.position == s.address;
            } else if (item.kind == mapRelCallByte && *nmByte(nmAt(0), item.position - 1) == 0xE8) {
                uint32_t r = item.position + 4;
                uint32_t back = notBooleanBack(r);
                s.found = r == s.address || (back != 0 && r - back == s.address);
            }
            return !s.found;
        },
        &s);
    return read && s.found;
}

// The last place found, while the zone's blocks stay as they were: a run of frames rebuilt from
// contexts mostly resumes one method at one place.
static uint32_t resumeSeenAt = 0, resumeSeenGeneration = 0;

// The map names every send and every call out of the nMethod; the fixed points come from the
// block's own words.
bool nmIsResumeOffset(const NMethod* nm, uint32_t offset) {
    if (offset < nmCodeOffset || offset >= nmBlockSize(nm)) return false;
    if (offset == nmLayout.cannotResumeEntry) return true;
    uint32_t address = nmAddress(nm) + offset;
    if (address == resumeSeenAt && nmZoneGeneration == resumeSeenGeneration) return true;
    if (address == nmBodyStart(nm) || resumeOffsetInMap(nm, address)) {
        resumeSeenAt = address;
        resumeSeenGeneration = nmZoneGeneration;
        return true;
    }
    return (nm->header & nmHasPrimBit) && (address == nmRestartAddress(nm) || address == nmReturnAddress(nm));
}

// Sends and deltas show their count; special bytes their name; unknown ones a question mark.
void mapPrintByte(FILE* out, uint8_t b) {
    static const char* const kindNames[7] = {"send0", "send1", "non-imm-send0", "non-imm-send1", "delta", "unused", "send"};
    static const char* const specialNames[5] = {"end", "new-lit", "new-sel", "rel-call", "loc-prog"};
    uint32_t kind = b >> 5;
    if (kind < mapKindSpecial) fprintf(out, "0x%x: %s(%d)", b, kindNames[kind], b & 31);
    else if (b <= mapLocProgByte) fprintf(out, "0x%x: %s", b, specialNames[b - mapEndByte]);
    else fprintf(out, "0x%x?", b);
}

// Prints in reading order, from the last byte down to the end byte.
void mapPrint(FILE* out, const NMethod* nm) {
    uint32_t end = nmMapEnd(nm);
    if (end) {
        for (uint32_t a = nmMapLast(nm); a >= end; a--) {
            mapPrintByte(out, *nmByte(nmAt(0), a));
            if (a > end) fputc(' ', out);
        }
    }
    fputc('\n', out);
}

// The body start, the return point, the primitive call's return and the restart code first, then the first slot holding the offset.
int32_t pcTableBytecodeIndex(const PCTable& t, uint32_t offset) {
    if (offset < nmCodeOffset || offset >= t.blockSize) return -1;
    if (offset == t.bodyStart) return t.hasPrim ? contextPcAtFailure : 1;
    uint32_t n = t.bytecodeCount;
    if (t.hasPrim) {
        if (offset == t.returnPoint) return contextPcPastPrimitive;
        if (offset == t.returnPoint - primitiveJumpSize || offset == t.slots[n]) return 1;
        if (t.restart && offset == t.restart) return 1;
    }
    for (uint32_t i = 0; i < n + 2; i++)
        if (t.slots[i] == offset) return static_cast<int32_t>(i + 1 < n + 1 ? i + 1 : n + 1);
    return -1;
}

// Slot index - 1, where 0 means no code starts there.
int32_t pcTableNativeOffset(const PCTable& t, uint32_t index) {
    if (index < 1 || index > t.bytecodeCount + 1) return -1;
    uint32_t s = t.slots[index - 1];
    return s ? static_cast<int32_t>(s) : -1;
}

// What the map check carries along its walk.
struct MapCheck {
    uint32_t codeStart, mapLow;
    const char* fault;
};

// Walks the map with the bounds of the code between the block's four words and the map.
const char* verifyNMethodMap(const NMethod* nm) {
    uint32_t end = nmMapEnd(nm);
    if (!end) return "map without end byte";
    // With a primitive, its restart and return words lie below the map and belong to no code.
    uint32_t low = nm->header & nmHasPrimBit ? (end & ~3u) - 8 : end;
    MapCheck check{nmAddress(nm) + nmCodeOffset, low, nullptr};
    bool read = nmWalkMap(
        nm,
        [](const MapItem& item, void* c) {
            MapCheck& k = *static_cast<MapCheck*>(c);
            bool site = item.kind == mapKindSend || item.kind == mapNewSelByte;
            uint32_t low = site ? item.position - (sendSiteOperandBack + 1) : item.position;
            uint32_t high = site ? item.position : item.position + 4;
            if (low < k.codeStart || low > item.position) k.fault = "map names a position before the code";
            else if (high > k.mapLow) k.fault = "map names a position beyond the code";
            return k.fault == nullptr;
        },
        &check);
    if (check.fault) return check.fault;
    return read ? nullptr : "map byte not understood";
}
