// Image reading through one routine, plain or inflated, and the decompressor's own heap.
#include "ext/exInflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstring>

#include "ext/exError.h"
#include "mman/mmImageHeader.h"
#include "mman/mmObject.h"

static_assert(sizeof(z_stream) == 56, "the heap holds a 56-byte zlib stream");
static_assert(offsetof(ConflateHeap, stream) == 12, "the stream follows the three heap words");

ImageHandle imageSource = imageHandleNone;
int imageFirstRead = 1;
ImageReadServices imageReadServices = {nullptr, nullptr, nullptr};

// The bound image's bytes and the read cursor into them.
static const uint8_t* resourceBase = nullptr;
static uint32_t resourceBytes = 0;
static uint32_t resourceCursor = 0;
// The borrowed input buffer, and the image's own decompressor heap and stream.
static uint8_t* inputBuffer = nullptr;
static uint32_t inputBufferBytes = 0;
static ConflateHeap* imageHeap = nullptr;
static z_stream* inflateStream = nullptr;

// Flags of every note of the image reader: a silent note, "Can't load image.".
constexpr ErrorFlags readNoteFlags = severityNote | errImageLoad;

// Begins a new image: the next read is the header, and any earlier stream is forgotten.
void startImageReading(ImageHandle source, const uint8_t* base, uint32_t bytes) {
  imageSource = source;
  imageFirstRead = 1;
  resourceBase = source == imageHandleResource ? base : nullptr;
  resourceBytes = source == imageHandleResource ? bytes : 0;
  resourceCursor = 0;
  inflateStream = nullptr;
  imageHeap = nullptr;
}

// Answers the whole image's size where it is known, for checking a header against it.
int64_t imageSourceBytes() {
  if (imageSource == imageHandleResource) return resourceBytes;
  if (imageSource >= 0) return imageFileSize(imageSource);
  return -1;
}

// Reads from the image file with the poll thread idled; loops so one call fills what it can.
static uint32_t readFromFile(uint8_t* buffer, uint32_t bytes, bool fill) {
  if (imageReadServices.disablePolling) imageReadServices.disablePolling();
  uint32_t total = 0;
  while (total < bytes) {
    uint32_t error = 0;
    uint32_t got = readImageFile(imageSource, buffer + total, bytes - total, &error);
    if (got == 0) break;
    total += got;
    if (!fill) break;
  }
  if (imageReadServices.enablePolling) imageReadServices.enablePolling();
  return total;
}

// Answers whether the image is read from the bound resource.
static bool fromResource() {
  return imageSource == imageHandleResource;
}

// Copies plain bytes out of the bound image (its memory is read-only and is never relocated).
static uint32_t readFromResource(uint8_t* buffer, uint32_t bytes) {
  if (resourceBase == nullptr || bytes > resourceBytes - resourceCursor) {
    REPORT_ERROR("attempt to read past end of image resource", readNoteFlags);
    return 0;
  }
  std::memcpy(buffer, resourceBase + resourceCursor, bytes);
  resourceCursor += bytes;
  return bytes;
}

// Fills the buffer with inflated body bytes; answers `bytes`, or 0 when the member fails or ends.
static uint32_t inflateBytes(uint8_t* buffer, uint32_t bytes) {
  if (inflateStream == nullptr && !initImageInflate()) return 0;
  z_stream* s = inflateStream;
  s->next_out = buffer;
  s->avail_out = bytes;
  for (;;) {
    if (s->avail_in == 0) {
      if (fromResource()) {
        REPORT_ERROR("read past end of compressed image resource", readNoteFlags);
      } else {
        uint32_t got = readFromFile(inputBuffer, inputBufferBytes, false);
        if (got == 0) {
          REPORT_ERROR("read past end of compressed image file", readNoteFlags);
          return 0;
        }
        s->next_in = inputBuffer;
        s->avail_in = got;
      }
    }
    int answer = inflate(s, Z_NO_FLUSH);
    if (answer != Z_OK && answer != Z_STREAM_END) {   // damaged data or exhausted input
      REPORT_ERROR("compressed image data cannot be inflated", readNoteFlags);
      return 0;
    }
    if (s->avail_out == 0) return bytes;
    if (answer == Z_STREAM_END) {   // the member ended early: nothing more will ever come
      REPORT_ERROR(fromResource() ? "read past end of compressed image resource"
                                  : "read past end of compressed image file",
                   readNoteFlags);
      return 0;
    }
  }
}

// The one read of the loader: the header plainly, the body as the header says.
uint32_t readImageBytes(void* buffer, uint32_t bytes) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (bytes == 0) return 0;
  if (!imageFirstRead && imageBodyCompressed() == 1) return inflateBytes(out, bytes);
  imageFirstRead = 0;
  if (fromResource()) return readFromResource(out, bytes);
  if (imageSource < 0) return 0;
  return readFromFile(out, bytes, true);
}

// Takes the borrowed areas, checks the gzip member's fixed header and opens a raw inflate stream.
int initImageInflate() {
  uint8_t* work = nullptr;
  uint32_t workBytes = 0;
  inputBuffer = nullptr;
  inputBufferBytes = 0;
  if (imageReadServices.workAreas)
    imageReadServices.workAreas(&inputBuffer, &inputBufferBytes, &work, &workBytes);
  const uint8_t* first;
  uint32_t available;
  if (fromResource()) {
    first = resourceBase ? resourceBase + resourceCursor : nullptr;
    available = resourceBase ? resourceBytes - resourceCursor : 0;
  } else {
    available = inputBuffer ? readFromFile(inputBuffer, inputBufferBytes, true) : 0;
    first = inputBuffer;
  }
  // A member shorter than its fixed header, or one with optional header fields, cannot be read.
  if (first == nullptr || available < gzipFixedHeaderBytes || first[0] != 0x1F || first[1] != 0x8B ||
      first[2] != 0x08 || first[3] != 0) {
    REPORT_ERROR("compressed image data has incorrect header", readNoteFlags);
    return 0;
  }
  z_stream* s = work ? static_cast<z_stream*>(oeConflateInitAlloc(work, workBytes)) : nullptr;
  if (s == nullptr) {
    REPORT_ERROR("failed to initialize decompression allocator", readNoteFlags);
    return 0;
  }
  imageHeap = reinterpret_cast<ConflateHeap*>(work);
  s->next_in = const_cast<Bytef*>(first + gzipFixedHeaderBytes);
  s->avail_in = available - gzipFixedHeaderBytes;
  if (fromResource()) resourceCursor = resourceBytes;   // the stream owns the rest
  if (inflateInit2_(s, -MAX_WBITS, "1.1.4", 56) != Z_OK) {
    REPORT_ERROR("failed to initialize decompression", readNoteFlags);
    return 0;
  }
  inflateStream = s;
  return 1;
}

// The heap header of a heap pointer.
static ConflateHeap* heapOf(void* heap) {
  return static_cast<ConflateHeap*>(heap);
}

// The 16-bit header word of the heap block at `address`.
static uint16_t* blockHeader(uint32_t address) {
  return reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(address));
}

// Bytes of a block from its header (the free bit does not count).
static uint32_t blockBytes(uint16_t header) {
  return (static_cast<uint32_t>(header & ~1u) + 2) * 2;
}

// The header of an allocated block of `bytes`; a free one has bit 0 set as well.
static uint16_t headerFor(uint32_t bytes) {
  return static_cast<uint16_t>(bytes / 2 - 2);
}

// Lays a heap out at the start of `block`; its stream allocates from the rest of the block.
void* oeConflateInitAlloc(void* block, uint32_t size) {
  if (block == nullptr || size < conflateHeapMinBytes) return nullptr;
  ConflateHeap* h = heapOf(block);
  uint32_t base = addressOf(block);
  h->top = h->rover = base + conflateHeapFirstBlock;
  h->end = base + size;
  z_stream* s = reinterpret_cast<z_stream*>(h->stream);
  std::memset(s, 0, sizeof *s);
  s->zalloc = conflateHeapAlloc;
  s->zfree = conflateHeapFree;
  s->opaque = h;
  return s;
}

// Sets a heap up inside a byte object whose body stays put in FixedSpace.
void* oeConflateInitHeapObj(uint32_t object) {
  if (!isObjectRef(object) || object == 0) return nullptr;
  const ObjectHeader* h = hdr(object);
  if (hasPtrs(h) || !isFixedSizeCode(sizeField(h))) return nullptr;
  return oeConflateInitAlloc(objBody(h), objBody(h)[-1]);
}

// First fit from the rover: takes, splits or merges free blocks below the top.
static uint32_t searchFreeBlock(ConflateHeap* h, uint32_t need) {
  uint32_t p = h->rover;
  while (p < h->top) {
    uint16_t* head = blockHeader(p);
    uint32_t size = blockBytes(*head);
    if (!(*head & 1)) {   // allocated
      p += size;
      continue;
    }
    if (size == need) {
      h->rover = p;
      return p;
    }
    if (size > need + 4) {
      *blockHeader(p + need) = static_cast<uint16_t>(headerFor(size - need) | 1);
      h->rover = p + need;
      return p;
    }
    uint32_t next = p + size;
    if (next >= h->top) return 0;
    uint16_t nextHead = *blockHeader(next);
    uint32_t merged = size + blockBytes(nextHead);
    if ((nextHead & 1) && merged <= conflateBlockLimit) {   // a header must still hold the size
      *head = static_cast<uint16_t>(headerFor(merged) | 1);
      continue;
    }
    p = next;
  }
  return 0;
}

// Hands zlib a block for items * size bytes from the heap; the image's own heap never runs dry.
void* conflateHeapAlloc(void* heap, unsigned items, unsigned size) {
  ConflateHeap* h = heapOf(heap);
  uint32_t headBytes = size > 2 ? 4 : 2;
  uint64_t want = static_cast<uint64_t>(items) * size + headBytes + 3;
  uint32_t need = want > conflateBlockLimit ? conflateBlockLimit + 4 : static_cast<uint32_t>(want) & ~3u;
  if (need < 8) need = 8;   // a 2-byte-header block must never have a header word of 0
  uint32_t block = 0;
  if (need <= conflateBlockLimit) {
    if (static_cast<uint64_t>(h->top) + need + 4 <= h->end) {
      block = h->top;
      h->top += need;
    } else {
      block = searchFreeBlock(h, need);
    }
  }
  if (block == 0) {
    if (h == imageHeap)
      REPORT_ERROR("Ran out of space while inflating image!",
                   severityFatal | causeVMBug | contactDistributorFlag | 0xB000);
    return nullptr;
  }
  *blockHeader(block) = headerFor(need);
  if (headBytes == 4) {
    blockHeader(block)[1] = 0;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(block + 4));
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block + 2));
}

// Gives a block back: the top block lowers the top, any other block is marked free.
void conflateHeapFree(void* heap, void* address) {
  if (address == nullptr) return;
  ConflateHeap* h = heapOf(heap);
  uint32_t a = addressOf(address);
  uint32_t block = *blockHeader(a - 2) == 0 ? a - 4 : a - 2;
  uint16_t* head = blockHeader(block);
  if (block + blockBytes(*head) == h->top)
    h->top = block;
  else
    *head = static_cast<uint16_t>(*head | 1);
  if (block < h->rover) h->rover = block;
}

// Checks the heap words: bounds against the block, and the stream pointing back at the heap.
int conflateHeapIsValid(void* heap) {
  ConflateHeap* h = heapOf(heap);
  uint32_t base = addressOf(heap);
  const z_stream* s = reinterpret_cast<const z_stream*>(h->stream);
  if (h->end < base + conflateHeapMinBytes - 1) return 0;
  if (h != imageHeap) {
    if (h->end > base + conflateObjHeapMaxEnd) return 0;
    if (h->rover < base + conflateHeapFirstBlock || h->top < base + conflateHeapFirstBlock) return 0;
  }
  if (h->rover >= h->end || h->top >= h->end) return 0;
  return s->opaque == heap ? 1 : 0;
}

// Steps over every block from the first to the top; each must fit and the chain must end at top.
const char* verifyConflateHeap(void* heap) {
  ConflateHeap* h = heapOf(heap);
  uint32_t base = addressOf(heap);
  if (h->top < base + conflateHeapFirstBlock || h->top > h->end) return "top lies outside the block";
  if (h->rover < base + conflateHeapFirstBlock) return "rover lies below the first block";
  bool roverSeen = h->rover >= h->top;
  for (uint32_t p = base + conflateHeapFirstBlock; p < h->top;) {
    if (p == h->rover) roverSeen = true;
    uint32_t size = blockBytes(*blockHeader(p));
    if (size > conflateBlockLimit) return "a block is larger than the block limit";
    if (p + size > h->top) return "a block runs past the top";
    p += size;
  }
  return roverSeen ? nullptr : "rover is not at a block boundary";
}

const ZlibLink zlibLinkTable[] = {
    {"adler32", reinterpret_cast<const void*>(&adler32)},
    {"crc32", reinterpret_cast<const void*>(&crc32)},
    {"get_crc_table", reinterpret_cast<const void*>(&get_crc_table)},
    {"deflate", reinterpret_cast<const void*>(&deflate)},
    {"deflateCopy", reinterpret_cast<const void*>(&deflateCopy)},
    {"deflateEnd", reinterpret_cast<const void*>(&deflateEnd)},
    {"deflateInit_", reinterpret_cast<const void*>(&deflateInit_)},
    {"deflateInit2_", reinterpret_cast<const void*>(&deflateInit2_)},
    {"deflateParams", reinterpret_cast<const void*>(&deflateParams)},
    {"deflateReset", reinterpret_cast<const void*>(&deflateReset)},
    {"deflateSetDictionary", reinterpret_cast<const void*>(&deflateSetDictionary)},
    {"inflate", reinterpret_cast<const void*>(&inflate)},
    {"inflateEnd", reinterpret_cast<const void*>(&inflateEnd)},
    {"inflateInit_", reinterpret_cast<const void*>(&inflateInit_)},
    {"inflateInit2_", reinterpret_cast<const void*>(&inflateInit2_)},
    {"inflateReset", reinterpret_cast<const void*>(&inflateReset)},
    {"inflateSetDictionary", reinterpret_cast<const void*>(&inflateSetDictionary)},
    {"inflateSync", reinterpret_cast<const void*>(&inflateSync)},
    {"inflateSyncPoint", reinterpret_cast<const void*>(&inflateSyncPoint)},
    {"gzopen", reinterpret_cast<const void*>(&gzopen)},
    {"gzdopen", reinterpret_cast<const void*>(&gzdopen)},
    {"gzsetparams", reinterpret_cast<const void*>(&gzsetparams)},
    {"gzread", reinterpret_cast<const void*>(&gzread)},
    {"gzwrite", reinterpret_cast<const void*>(&gzwrite)},
    {"gzprintf", reinterpret_cast<const void*>(&gzprintf)},
    {"gzputs", reinterpret_cast<const void*>(&gzputs)},
    {"gzgets", reinterpret_cast<const void*>(&gzgets)},
    {"gzputc", reinterpret_cast<const void*>(&gzputc)},
    {"gzgetc", reinterpret_cast<const void*>(&gzgetc)},
    {"gzflush", reinterpret_cast<const void*>(&gzflush)},
    {"gzseek", reinterpret_cast<const void*>(&gzseek)},
    {"gztell", reinterpret_cast<const void*>(&gztell)},
    {"gzrewind", reinterpret_cast<const void*>(&gzrewind)},
    {"gzeof", reinterpret_cast<const void*>(&gzeof)},
    {"gzclose", reinterpret_cast<const void*>(&gzclose)},
    {"gzerror", reinterpret_cast<const void*>(&gzerror)},
    {"zError", reinterpret_cast<const void*>(&zError)},
    {"zlibVersion", reinterpret_cast<const void*>(&zlibVersion)},
    {"oeConflateInitHeapObj", reinterpret_cast<const void*>(&oeConflateInitHeapObj)},
    {"oeConflateInitAlloc", reinterpret_cast<const void*>(&oeConflateInitAlloc)},
};
const uint32_t zlibLinkCount = sizeof zlibLinkTable / sizeof zlibLinkTable[0];
