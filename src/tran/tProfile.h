// The code profiler's counters and stub names, and the text listings of translated code.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include "tran/tMap.h"
#include "tran/tNMethod.h"

// One recorded stub name: the address the image attributes ticks to, and its name.
struct ProfileName {
    uint32_t address;
    char name[40];
};
constexpr uint32_t profileNameLimit = 20;
extern ProfileName profileNames[profileNameLimit];
extern uint32_t profileNameCount;
// ErrorFlags of the name table's overflow: fatal, engine bug, site tag 0xB.
constexpr uint32_t profileNameOverflowFlags = 0x6B400;

// Profiler state: on/off, the counter buffers (one 32-bit counter per 4 code bytes of each
// range, 0 when absent) and the ticks that fell outside both ranges.
extern std::atomic<bool> codeProfileOn;
extern uint32_t* engineProfileCounters;
extern uint32_t* zoneProfileCounters;
extern std::atomic<uint32_t> profileMissCount;
// The zone's top when the translator was set up (the "OtherCode" position is reckoned from it).
extern uint32_t profileZoneTopAtStart;

// Counts one sampled instruction pointer (the profile thread's sampler).
void profileTick(uint32_t pc);
// Starts counting into the two buffers (their sizes already checked) and the sampling thread.
void startCodeProfile(uint32_t* engineCounters, uint32_t* zoneCounters);
// Stops counting and sampling; the buffers keep their counts.
void stopCodeProfile();
// Records a generated stub's name (made from its text, count appended when withCount); the
// first one also records "OtherCode" and "CompactedCode". A 21st name is fatal.
void nzoneNameAdd(uint32_t address, const char* name, int withCount, uint32_t count);
// The name a text gets in the table: blanks removed, the letter after each upper-cased, "Nrt" in front.
void profileNameOf(const char* text, char* out, uint32_t size);
// Joins the profiler to the zone's compaction and to the profile thread.
void initCodeProfiler();

// Listing flag bits: addresses labelled as offsets from the nMethod; the primitive's listing.
constexpr uint32_t listFlagNMethodLabels = 0x1000;
constexpr uint32_t listFlagForPrimitive = 0x40;
extern uint32_t listingFlags;
// Lists the code [start, end) (inside nm when nm is not 0, with its labels, map and bytecode
// positions from pcTable when given), one instruction a line.
void listCode(FILE* stream, uint32_t start, uint32_t end, const NMethod* nm, const PCTable* pcTable);
// Lists one nMethod: header (withHeader), code, and with a PC table its restart and return
// points and its whole map.
void listNMethod(const NMethod* nm, const PCTable* pcTable, FILE* stream, int withHeader);
