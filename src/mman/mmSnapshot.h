// Snapshot writer: brings the object memory into its saved form and writes it as an image file.
#pragma once
#include <cstdint>

#include "mman/mmImageHeader.h"
#include "mman/mmObject.h"

// Longest file name and image text the primitives take, in characters.
constexpr uint32_t snapshotNameLimit = 255;
constexpr uint32_t imageTextLimit = imageTextBytes - 1;
// Flags of the report of a context pc that cannot be mapped back to a bytecode position.
constexpr uint32_t unmappablePcFlags = 0x60200;
// Failure codes of primitive 405.
constexpr int32_t snapshotNoRoomCode = 1, snapshotBadKindCode = 3, snapshotBadNameCode = 4;
constexpr int32_t snapshotUnmappableCode = 8, snapshotFileCode = 9;
// The suffix of the file a snapshot is written to before it takes the named file's place.
constexpr char snapshotTemporarySuffix[] = ".tmp";

// Fills the space fields of a snapshot header (as the memory lies now, PermSpace linked in or
// not) with the free-list block given; the rest of the header is composeImageHeader's.
void snapshotSpaceFields(ImageHeader* out, uint32_t freeListBlock);
// Maps every negative (native) context pc to its bytecode position; 1, or 0 when some pc
// could not be mapped.
int mapContextPCsForSnapshot();
// Writes the header and every space to an open file, PermSpace as the first OldSpace segment
// for kinds 1 and 2; answers 0 or the OS error, with the bytes written in *bytesOut.
uint32_t writeSnapshot(ImageHandle file, uint32_t kind, uint32_t freeListBlock, uint32_t* bytesOut);
// Steps of the snapshot after the active process names its context: collection, compaction,
// pc mapping, writing and the size check; the file named takes the snapshot's place only when
// it was written whole. Answers nil or the failure.
PrimResult snapshotMemoryToFile(const char* name, uint32_t kind);
// The checks of primitive 405 before anything changes: the file name from receiver slot 0
// into name (snapshotNameLimit + 1 bytes) and the kind; answers nil or the failure.
PrimResult snapshotArguments(oop receiver, oop kind, char* name, uint32_t* kindOut);

// Primitive 303: the image text as a new String (the engine's banner when it is empty).
PrimResult primImageText(oop receiver);
// Primitive 304: sets the image text from a String of at most 100 characters; answers the receiver.
PrimResult primSetImageText(oop receiver, oop text);

// Enters primitives 303, 304 and 405.
void registerSnapshotPrimitives();
