// The nMethod block format: header bits, size encoding, trailer, map bytes and the layout readers.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The four words in front of an nMethod's code.
struct NMethod {
    uint32_t link;       // next block in the same hash chain; 0 at the end
    uint32_t header;     // nMethodHeader bits (below)
    uint32_t vmethod;    // CompiledMethod oop; SmallInteger 0 or 1 (raw 3 or 7 in the low byte) in an nPIC; hole size when free
    uint32_t selector;   // selector oop, or 0; the move distance during compaction
};
static_assert(sizeof(NMethod) == 16, "code starts at byte 16");

constexpr uint32_t nmCodeOffset = 16;
// Blocks are whole multiples of this line size and start half a line before a line boundary, so
// every method entry (32 bytes into its block) begins a line and every loop head (laid on a
// multiple of the line size from the block start) begins the second half of one: an nMethod's code
// keeps its place in the processor's fetch lines whatever was translated before it.
constexpr uint32_t nmCodeAlignment = 64;
constexpr uint32_t nmBlockPhase = 32;        // block start modulo the line size
constexpr uint32_t nmEntryAlignment = 32;    // the entries' boundary counted from the block start
// A block request rounded up to whole alignment units.
inline uint32_t nmAlignedSize(uint32_t bytes) { return (bytes + nmCodeAlignment - 1) & ~(nmCodeAlignment - 1); }

// nMethodHeader bits.
constexpr uint32_t nmUsageMask = 0x7;
constexpr uint32_t nmUsageInFrame = 0x4;
constexpr uint32_t nmHasNewRefBit = 0x8;
constexpr uint32_t nmIsHandleBit = 0x10;
constexpr uint32_t nmIsUnwindBit = 0x20;
constexpr uint32_t nmHasPrimBit = 0x40;
constexpr uint32_t nmBlockBit = 0x80;
constexpr uint32_t nmNumArgsShift = 8, nmNumArgsMask = 0x300;
constexpr uint32_t nmNumTempsShift = 10, nmNumTempsMask = 0xC00;
constexpr uint32_t nmFrameShift = 12, nmFrameMask = 0xF000;
constexpr uint32_t nmFrameExtended = 15;
constexpr uint32_t nmSizeMantissaShift = 16, nmSizeMantissaMask = 0xFF0000;
constexpr uint32_t nmSizeShiftShift = 24, nmSizeShiftMask = 0x1F000000;
constexpr uint32_t nmSizeBits = nmSizeMantissaMask | nmSizeShiftMask;
constexpr uint32_t nmTrailerBytes = 3;

// Relocation map bytes: kind << 5 | n.
constexpr uint8_t mapKindSend0 = 0, mapKindSend1 = 1, mapKindNonImmSend0 = 2, mapKindNonImmSend1 = 3;
constexpr uint8_t mapKindDelta = 4, mapKindSend = 6, mapKindSpecial = 7;
constexpr uint8_t mapEndByte = 0xE0, mapNewLitByte = 0xE1, mapNewSelByte = 0xE2;
constexpr uint8_t mapRelCallByte = 0xE3, mapLocProgByte = 0xE4;
// Send glue indices of the combined send bytes (kinds 0-3).
constexpr uint32_t mapCombinedSendIndex[4] = {0, 1, 10, 11};

// Send site layout around its return address r: mov edx at r - 10, operand at r - 9, call rel32 at r - 4.
constexpr uint32_t sendSiteOperandBack = 9;
constexpr uint32_t sendSiteRelBack = 4;

// The encoded header size bits for a request of bytes (never smaller than the request).
inline uint32_t nmEncodeSize(uint32_t bytes) {
    uint32_t n = (bytes + 3) & ~3u, shift = 0;
    while (n > 255) {
        n = (n + 1) >> 1;
        shift++;
    }
    return (n << nmSizeMantissaShift) | (shift << nmSizeShiftShift);
}
// The byte size that header size bits stand for (0 for a hole).
inline uint32_t nmDecodeSize(uint32_t header) {
    return ((header & nmSizeMantissaMask) >> nmSizeMantissaShift) << ((header & nmSizeShiftMask) >> nmSizeShiftShift);
}
// The block at an address.
inline NMethod* nmAt(uint32_t address) { return reinterpret_cast<NMethod*>(static_cast<uintptr_t>(address)); }
// The address of a block.
inline uint32_t nmAddress(const NMethod* nm) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nm)); }
// True for a hole (size mantissa 0).
inline bool nmIsFree(const NMethod* nm) { return (nm->header & nmSizeMantissaMask) == 0; }
// The block's byte size, a hole's from its word 2.
inline uint32_t nmBlockSize(const NMethod* nm) { return nmIsFree(nm) ? nm->vmethod : nmDecodeSize(nm->header); }
// True for an nPIC block (its method word is a SmallInteger).
inline bool nmIsPic(const NMethod* nm) { return (nm->vmethod & tagMask) == smallIntegerTag; }
// True for a block nMethod.
inline bool nmIsBlock(const NMethod* nm) { return (nm->header & nmBlockBit) != 0; }
// True when the header's frame field says the counts are in the trailer.
inline bool nmIsExtended(const NMethod* nm) { return ((nm->header & nmFrameMask) >> nmFrameShift) == nmFrameExtended; }
// Byte i of a block.
inline uint8_t* nmByte(const NMethod* nm, uint32_t i) { return reinterpret_cast<uint8_t*>(nmAt(nmAddress(nm) + i)); }
// The argument count (from the trailer when extended).
inline uint32_t nmNumArgs(const NMethod* nm) {
    return nmIsExtended(nm) ? *nmByte(nm, nmBlockSize(nm) - 1) : (nm->header & nmNumArgsMask) >> nmNumArgsShift;
}
// The temporary count (from the trailer when extended).
inline uint32_t nmNumTemps(const NMethod* nm) {
    return nmIsExtended(nm) ? *nmByte(nm, nmBlockSize(nm) - 2) : (nm->header & nmNumTempsMask) >> nmNumTempsShift;
}
// The frame size in words (from the trailer when extended).
inline uint32_t nmFrameSize(const NMethod* nm) {
    return nmIsExtended(nm) ? *nmByte(nm, nmBlockSize(nm) - 3) : (nm->header & nmFrameMask) >> nmFrameShift;
}
// The address of the map's last byte (the map is read backwards from it).
inline uint32_t nmMapLast(const NMethod* nm) { return nmAddress(nm) + nmBlockSize(nm) - 1 - (nmIsExtended(nm) ? nmTrailerBytes : 0); }
// The nMethod holding the primitive call whose return address is r.
inline uint32_t nmFromPrimCallPC(uint32_t r) { return (r + 2) - *wordAt(r + 2); }

// Entry offsets from the block start, measured once on the first generated prologue.
struct NMethodLayout {
    uint32_t cannotResumeEntry;
    uint32_t abortSendMissReturnOffset;
    uint32_t entry, entryNonImm, entryNoCheck, glueEntry;
    uint32_t blockEntry, blockGlueEntry;
    uint32_t bodyOffsetPosition;    // the 16-bit body offset, from the block start
    // First code word of each kind of method: frameless; with a primitive and 0, 1, 2+ arguments;
    // without one and 0, 1, 2+ arguments.
    uint32_t firstCodeWords[7];
};
extern NMethodLayout nmLayout;

// One row of the send glue table: the send-miss glue of a send kind and count, and its entry offset.
struct SendGlueEntry {
    uint32_t glue;
    uint32_t entryOffset;
};
constexpr uint32_t sendGlueEntryCount = 20;
extern SendGlueEntry sendGlueEntries[sendGlueEntryCount];

// The address of the map's end byte (0 when none is found inside the block).
uint32_t nmMapEnd(const NMethod* nm);
// The restart address of a primitive nMethod.
uint32_t nmRestartAddress(const NMethod* nm);
// The return address of a primitive nMethod (its block address less 1 when it has none).
uint32_t nmReturnAddress(const NMethod* nm);
// The address of the method's first bytecode's code.
uint32_t nmBodyStart(const NMethod* nm);
// Which of the seven first code words belongs to a method's header.
uint32_t nmFirstCodeWordIndex(const NMethod* nm);

// One position the map names, as the walker hands it over (a young-selector byte names its send's return address).
struct MapItem {
    uint8_t kind;        // mapKindSend for any send; else the special byte
    uint32_t position;   // the send's return address, or the word's address
    uint32_t glueIndex;  // for sends: the send glue index
    uint8_t byte;        // the map byte itself
};
// Walks a block's map backwards from its last byte; fn answers false to stop. Answers false on a bad map.
// When the walk reaches the end byte, the position there goes to endPosition (when given).
bool nmWalkMap(const NMethod* nm, bool (*fn)(const MapItem& item, void* context), void* context,
               uint32_t* endPosition = nullptr);
