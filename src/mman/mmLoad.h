// Memory start-up and image loading: the region, reading every space, relocation, load policies.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Flags of the start-up's fatal reports.
constexpr uint32_t heapReserveFailureFlags = 0x406;     // "Insufficient memory."
constexpr uint32_t spacesFailureFlags = 0x4604;         // the spaces could not be set up
constexpr uint32_t spaceReadFailureFlags = 0x4201;      // a space's bytes could not be read
constexpr uint32_t cachesFailureFlags = 6;              // "Can't initialize VM caches"
constexpr uint32_t spaceOrderFailureFlags = 0x4204;     // "Order of memory space is invalid"
constexpr uint32_t badImageOopFlags = 0xB400;           // "Bad oop contained in image"
constexpr uint32_t headroomFailureFlags = 0x406;        // "Can't allocate OldSpace Headroom"
constexpr uint32_t holdSlotFailureFlags = 0x6B406;      // "No room in the sysOopRegistry"
constexpr uint32_t policyFailureFlags = 0x6B400;        // promotion or demotion failed
constexpr uint32_t conversionFailureFlags = 0xB400;     // "Unable to convert your image's format"

// Bytes kept from the process heap while the image loads.
constexpr uint32_t startupHeapReserveBytes = 102400;
// Words added to the first OldSpace segment so that the start-up's own allocations (a longer
// registry, the finalization queue, the hold slots) find room before the headroom segment.
constexpr uint32_t startupSpareWords = 4096;

// Default sizes in bytes of eden, survivor space, LargeSpace, stack zone, code area, headroom
// segment and FixedSpace (answered by primitive 307).
extern const uint32_t defaultSpaceBytes[7];

// Set when loading had to write into PermSpace (it moved, or a promote or demote policy).
extern int permSpaceModified;
// Registry slots taken for the become primitives and the global collection.
extern int32_t holdSlotA;
extern int32_t holdSlotB;

// The two areas of the engine's memory not in use while the body is read: the code area
// (the decompressor's work area) and eden (its input buffer).
void imageInflateWorkAreas(uint8_t** inputBase, uint32_t* inputBytes, uint8_t** workBase, uint32_t* workBytes);
// Rewrites the saved oop at address for the new layout (immediates are never passed).
void relocateOop(uint32_t* address);
// After readImageHeader: reserves the region, reads and relocates every space, sets up the
// registry and applies the load policy; every failure is a fatal report naming the image.
void loadImage();
// Loads the image, registers the primitives and enters the first process; never returns.
[[noreturn]] void memoryStartUp();
// The memory manager's primitive registrars, in their fixed order.
void registerMemoryPrimitives();

// Primitive 307: an Array of the seven default sizes in bytes; failure code 1 without room.
PrimResult primDefaultSpaceSizes(oop receiver);
// Primitive 407: true while loading wrote nothing into PermSpace.
PrimResult primPermSpaceUnmodified(oop receiver);
