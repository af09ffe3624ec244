// Image reading, plain or gzip-compressed, from a file or the bound image, and the inflate heap.
#pragma once
#include <cstdint>

#include "platpc/ntImageFile.h"

// The heap a decompressor lives in, laid out at the start of a borrowed block.
struct ConflateHeap {
  uint32_t top;      // first byte not yet handed out
  uint32_t end;      // the block's end
  uint32_t rover;    // lowest block that may be free
  uint8_t stream[56];   // the zlib stream (a z_stream) whose allocator is this heap
};
static_assert(sizeof(ConflateHeap) == 68, "heap blocks start 68 bytes into the block");

constexpr uint32_t conflateHeapMinBytes = 32837;     // smallest block a heap can be set up in
constexpr uint32_t conflateHeapFirstBlock = 68;      // offset of the first heap block
constexpr uint32_t conflateBlockLimit = 0x20000;     // largest block handed out
constexpr uint32_t conflateObjHeapMaxEnd = 294980;   // an object's heap ends at most this far in
constexpr uint32_t gzipFixedHeaderBytes = 10;

// What the reader borrows from the rest of the engine: the memory manager's two unused areas
// (first the input buffer, then the decompressor's work area) and the poll thread's idling.
struct ImageReadServices {
  void (*workAreas)(uint8_t** inputBase, uint32_t* inputBytes, uint8_t** workBase,
                    uint32_t* workBytes);
  void (*disablePolling)();
  void (*enablePolling)();
};

extern "C" {
// The open image: an OS file handle, imageHandleResource for the bound image, or imageHandleNone.
extern ImageHandle imageSource;
// Set while the next read is the raw header read; the reads after it follow the header's format.
extern int imageFirstRead;
// The services above; start-up fills them before the image is opened (0 entries do nothing).
extern ImageReadServices imageReadServices;

// Starts reading an image from `source`; for the bound image also its bytes (read-only).
void startImageReading(ImageHandle source, const uint8_t* resourceBase, uint32_t resourceBytes);
// Delivers the next `bytes` of the image; answers `bytes` on success, less (usually 0) otherwise.
uint32_t readImageBytes(void* buffer, uint32_t bytes);
// Answers the whole image's byte size where it is known (file or bound image), else -1.
int64_t imageSourceBytes();
// Sets up the image's decompressor after the gzip member's fixed header; answers 1 or 0.
int initImageInflate();
// Sets up a decompressor heap in `block`; answers its zlib stream, or 0 when the block is too small.
void* oeConflateInitAlloc(void* block, uint32_t size);
// The same inside a byte object whose body lies in FixedSpace; 0 for any other object.
void* oeConflateInitHeapObj(uint32_t object);
// zlib's allocation function over a heap: answers a block for items * size bytes, or 0.
void* conflateHeapAlloc(void* heap, unsigned items, unsigned size);
// zlib's release function over a heap.
void conflateHeapFree(void* heap, void* address);
// Answers whether a heap's header words are consistent.
int conflateHeapIsValid(void* heap);
// Walks every block of a heap up to its top; answers a text naming the first fault, or 0.
const char* verifyConflateHeap(void* heap);
}

// One named function the image may look up; the link registry's filler enters the table below
// (registerZlibLinks), in order, once that registry exists.
struct ZlibLink {
  const char* name;
  const void* function;
};
// The names and functions registerZlibLinks enters, in order.
extern const ZlibLink zlibLinkTable[];
extern const uint32_t zlibLinkCount;
