// The translator's own primitives: cache flushing, the inline limit, layout constants, the code profiler and listings.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Enters 89, 522, 526, 537 and 1001-1005, 1007.
void registerTranslatorPrimitives();
// The byte size a profile buffer must have for the code range [start, end): one counter per 4 bytes.
inline uint32_t profileBufferBytes(uint32_t start, uint32_t end) { return (end - start) / 4 * 4; }
// The registry slots holding the engine and zone profile buffers; -1 until first used.
extern int32_t profileEngineBufferSlot, profileZoneBufferSlot;
// Writes the listing of a CompiledMethod's translation into a new String: the String, or 0 and
// the failure code in *failure (8 translation, 9 temporary file, 1 allocation).
oop listMethodAsString(oop method, uint32_t* failure);
// A String with the disassembly of [start, end): the String, or 0 with the failure code (3, 9 or 1).
oop disassembleAsString(uint32_t start, uint32_t end, uint32_t* failure);

extern "C" {
// The primitive functions (receiver first), as the glue calls them.
uint32_t primFlushAllCaches(oop receiver);                                   // 89
uint32_t primFlushSelectorCaches(oop receiver, oop selector);                // 522
uint32_t primFlushMethodNMethods(oop receiver);                              // 526
uint32_t primInlineLimit(oop receiver, oop full);                            // 537
uint32_t primCodeRanges(oop receiver);                                       // 1001
uint32_t primCodeProfile(oop receiver, oop on, oop engineBuffer, oop zoneBuffer);   // 1002
uint32_t primCodeLayout(oop receiver);                                       // 1003
uint32_t primDumpStack(oop receiver, oop text);                              // 1004
uint32_t primListMethod(oop receiver, oop method);                           // 1005
uint32_t primDisassemble(oop receiver, oop start, oop end);                  // 1007
}
