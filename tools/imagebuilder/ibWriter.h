// ibWriter.h: writes a finished object graph as an image file (header, spaces, one OldSpace segment).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mman/mmDefaultSizes.h"

// Offsets of the image header fields the writer fills.
enum IbHeaderOffset : uint32_t {
    ibHdrFormatMajor = 40, ibHdrFormatMinor = 41, ibHdrSnapshotKind = 42, ibHdrCompression = 43,
    ibHdrByteOrder = 44, ibHdrNewSpaceFactor1 = 56, ibHdrNewSpaceFactor2 = 60,
    ibHdrNewSpaceFactor3 = 64, ibHdrImageStamp = 68, ibHdrWriterStamp = 72,
    ibHdrSurvivorBase = 76, ibHdrPastStart = 80, ibHdrPastBytes = 84, ibHdrLargeDataBase = 88,
    ibHdrLargeDataBytes = 92, ibHdrLargeTableBase = 96, ibHdrLargeTableBytes = 100,
    ibHdrOldDataBase = 104, ibHdrOldDataBytes = 108, ibHdrOldOtStart = 112, ibHdrOldOtBytes = 116,
    ibHdrExtraSegments = 120, ibHdrRegistry = 124, ibHdrFixedSlots = 128, ibHdrOtFreeHead = 132,
    ibHdrOtFreeCount = 136, ibHdrFreeListBlock = 140, ibHdrFreeBlockCount = 148,
    ibHdrFreeWords = 152, ibHdrLastHash = 156, ibHdrPolicy0 = 160, ibHdrPolicy4 = 172,
    ibHdrPermBase = 184, ibHdrPermDataBytes = 188, ibHdrPermOtStart = 192, ibHdrPermOtBytes = 196,
    ibHdrFixedWord = 200, ibHdrPermFreeChain = 204, ibHdrFixedDataBase = 208,
    ibHdrFixedDataBytes = 212, ibHdrFixedTableBase = 216, ibHdrFixedTableBytes = 220,
    ibHdrPolicy3 = 224, ibHdrImageText = 310, ibHdrMarker = 411, ibHdrNotice = 412,
    ibHdrChecksum = 508, ibHeaderBytes = 512
};

// Where the writer pretends the spaces lay in the memory of the engine that wrote the image:
// the layout start-up builds with the default sizes, from one region base.
struct IbSavedLayout {
    uint32_t regionBase;
    uint32_t pastStart;          // survivor space A, empty
    uint32_t permBase;           // empty PermSpace
    uint32_t largeBase;          // LargeSpace data; its one free chunk entry at largeTable
    uint32_t largeTable;
    uint32_t fixedBase;          // FixedSpace data; its one free chunk entry at fixedTable
    uint32_t fixedTable;
    uint32_t segmentBase;        // the one OldSpace segment: record, then data from dataStart
    uint32_t dataStart;
};
IbSavedLayout ibSavedLayout();

// Distance in bytes between the end of the OldSpace data and the lowest OT entry as saved.
constexpr uint32_t ibSavedOldSpaceGap = 0x1000;
// Words of the free block that holds the saved free-list heads (words 5 .. 69).
constexpr uint32_t ibFreeListBlockWords = 70;
// Memory-policy value meaning "the default size".
constexpr uint32_t ibPolicyDefault = 10000;

// Memory-policy words by number (0 eden, 1 survivor space, 2 LargeSpace, 3 FixedSpace, 4 stack
// zone, 5 code area, 6 headroom segment), each the size as ten-thousandths of the engine's default.
using IbMemoryPolicy = std::array<uint32_t, 7>;
// The engine's own default sizes.
constexpr IbMemoryPolicy ibEngineDefaultPolicy = {ibPolicyDefault, ibPolicyDefault, ibPolicyDefault, ibPolicyDefault,
                                                  ibPolicyDefault, ibPolicyDefault, ibPolicyDefault};
// The policy word that asks for bytes of a space whose default size is defaultBytes.
constexpr uint32_t ibPolicyFor(uint64_t bytes, uint64_t defaultBytes) {
    return static_cast<uint32_t>(bytes * ibPolicyDefault / defaultBytes);
}
// What the builder's images ask for, each size the smallest that keeps what the benchmarks show
// it buys: a stack zone of 6 MB (1536 pages: 30,000 frames of up to 20 words stay on the zone,
// some 118,000 of a one-argument method of six, so a chain 100,000 deep runs without spilling
// into contexts, at a page crossing's cost, where with 4 MB it spilled and took 1.7 times the CPU),
// an eden of 4 MB, in which the contexts of a chain that does outgrow the
// zone mostly die before a scavenge would tenure them and a program's middle-aged data are
// copied seldom enough (lists kept for 64,000 allocations run as fast as with 8 MB, a third slower
// with 2 MB, and twice as slow with the engine's sizes, where they are tenured and collected), and
// survivor spaces of 2 MB each, which hold those lists (with 1 MB they overflow into OldSpace).
// 8 MB of each cost 6 MB of working set for no gain. The other spaces keep the engine's sizes.
constexpr IbMemoryPolicy ibBuilderPolicy = {ibPolicyFor(4u << 20, defaultEdenBytes),
                                            ibPolicyFor(2u << 20, defaultSurvivorBytes),
                                            ibPolicyDefault,
                                            ibPolicyDefault,
                                            ibPolicyFor(6u << 20, defaultStackZoneBytes),
                                            ibPolicyDefault,
                                            ibPolicyDefault};

// Sets the image text written at offset 310 (at most 100 characters; empty by default, so that
// the engine's reports show its own banner); kept for every image written until changed.
void ibSetImageText(const std::string& text);

// Sets the memory-policy words written into the header; kept for every image written until changed.
void ibSetMemoryPolicy(const IbMemoryPolicy& policy);

// Writes the graph finished by ibFinishModel as image bytes; false with a message otherwise.
bool ibWriteImageBytes(std::vector<uint8_t>* out, std::string* error);
// Writes the image to a file.
bool ibWriteImageFile(const std::string& path, std::string* error);
// Saved address of the header of a model object in the last image written (0 for none).
uint32_t ibSavedAddressOf(uint32_t oop);
// The checksum of a 512-byte header (the checksum word itself is not covered).
uint32_t ibHeaderChecksum(const uint8_t* header);
