// The image file header: reading, byte order, checks against the file, and composing a new one.
#include "mman/mmImageHeader.h"

#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exVersion.h"

static_assert(imageVersionTextSize == imageTextBytes, "the live image text has the header field's size");

ImageHeader imageHeader;
uint8_t imageHeaderAsRead[imageHeaderBytes];
int imageForeignByteOrder = 0;
uint32_t imageLoadPolicy = loadNormal;
uint32_t lowestSaved = 0;
uint32_t savedOldRangeStart = 0;
uint64_t savedOldRangeEnd = 0;

// The byte written at offset 411 and the notice text after it.
constexpr uint8_t imageMarkerByte = 0x1A;
static const char imageNotice[] = "Quorbin(R) image file. Not to be edited by hand.";
static_assert(sizeof imageNotice <= noticeTextBytes, "the notice fits its field");

// Offsets of the header words a foreign-byte-order writer has swapped, in their listed order.
static const uint16_t swappedWordOffsets[] = {
    76,  80,  84,  88,  92,  96,  100, 208, 212, 216, 220, 104, 108, 112, 116, 120, 124, 128, 132,
    136, 140, 144, 148, 152, 156, 160, 164, 168, 172, 176, 180, 56,  60,  64,  224, 184, 188, 192,
    196, 200, 204};

// Reverses the four bytes of one word.
static uint32_t byteSwapped(uint32_t w) {
  return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
}

// Swaps exactly the listed words; the version stamps, texts and single bytes stay as they are.
void swapImageHeaderWords(ImageHeader* header) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(header);
  for (uint16_t offset : swappedWordOffsets) {
    uint32_t w;
    std::memcpy(&w, bytes + offset, 4);
    w = byteSwapped(w);
    std::memcpy(bytes + offset, &w, 4);
  }
}

// Sums 16-bit halves of the header (low byte first) up to, not including, the checksum word.
uint32_t imageHeaderChecksum(const void* header) {
  const uint8_t* b = static_cast<const uint8_t*>(header);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < offsetof(ImageHeader, checksum); i += 2)
    sum += b[i] + 65536u * b[i + 1];
  return sum;
}

// Accepts format 9.0 to 9.3, or any format when the option bit says so.
int imageFormatAccepted(uint8_t major, uint8_t minor, uint32_t optionBits) {
  if (optionBits & optAcceptAnyImageVersion) return 1;
  return major == imageFormatMajorVersion && minor <= imageFormatMinorLimit;
}

// Chooses the load policy: the -l word when given (-1 when it names none), else the header's
// kind (-2 when that is no policy).
int resolveLoadPolicy(uint8_t snapshotKind, const char* policyName) {
  if (policyName != nullptr) {
    if (std::strcmp(policyName, "normal") == 0) return loadNormal;
    if (std::strcmp(policyName, "promote") == 0) return loadPromote;
    if (std::strcmp(policyName, "demote") == 0) return loadDemote;
    return -1;
  }
  return snapshotKind <= loadDemote ? snapshotKind : -2;
}

// The total of every part of the body, the segment table included.
uint64_t imageBodyBytes(const ImageHeader* h) {
  uint64_t total = uint64_t(h->permDataBytes) + h->permOtBytes + h->pastBytes + h->largeDataBytes +
                   h->largeTableBytes + h->fixedDataBytes + h->fixedTableBytes + h->oldDataBytes +
                   h->oldOtBytes;
  if (h->extraSegments > 0) total += 16 * (uint64_t(h->extraSegments) + 1);
  return total;
}

// One saved area of the body: its saved base, its byte size and the unit its size comes in.
struct SavedArea {
  uint32_t base;
  uint32_t bytes;
  uint32_t unit;
  const char* misfit;   // said when the size is no whole number of units
};

// Checks every size, base and count a loader relies on before it reserves or reads anything.
ImageHeaderFault imageLayoutFault(const ImageHeader* h, int64_t bodyBytes, const char** what) {
  const SavedArea areas[] = {
      {h->savedPermBase, h->permDataBytes, 4, "PermSpace data is not a whole number of words"},
      {h->savedPermOtStart, h->permOtBytes, 12, "PermSpace object table is not a whole number of entries"},
      {h->savedPastStart, h->pastBytes, 4, "pastSpace contents are not a whole number of words"},
      {h->savedLargeDataBase, h->largeDataBytes, 4, "LargeSpace data is not a whole number of words"},
      {h->savedLargeTableBase, h->largeTableBytes, 20, "LargeSpace table is not a whole number of entries"},
      {h->savedFixedDataBase, h->fixedDataBytes, 4, "FixedSpace data is not a whole number of words"},
      {h->savedFixedTableBase, h->fixedTableBytes, 20, "FixedSpace table is not a whole number of entries"},
      {h->savedOldDataBase, h->oldDataBytes, 4, "OldSpace data is not a whole number of words"},
      {h->savedOldOtStart, h->oldOtBytes, 12, "OldSpace object table is not a whole number of entries"},
  };
  for (const SavedArea& a : areas) {
    if (a.bytes % a.unit != 0) {
      *what = a.misfit;
      return headerBadLayout;
    }
    if (a.bytes == 0) continue;
    if (a.base & 3) {
      *what = "a saved space starts at an address that is not word-aligned";
      return headerBadLayout;
    }
    if (uint64_t(a.base) + a.bytes > 0x100000000ull) {
      *what = "a saved space runs past the end of the address space";
      return headerBadLayout;
    }
  }
  if (h->registryOop == 0 || (h->registryOop & 3) != 0) {
    *what = "the registry is not an object reference";
    return headerBadLayout;
  }
  if (h->extraSegments > 0 && h->oldOtBytes == 0 && h->oldDataBytes == 0) {
    *what = "OldSpace segments are counted but OldSpace is empty";
    return headerBadLayout;
  }
  uint64_t total = imageBodyBytes(h);
  if (total > 0x7FFFFFFFull) {
    *what = "the spaces described are larger than the address space";
    return headerBadLayout;
  }
  if (bodyBytes >= 0 && total > uint64_t(bodyBytes)) {
    *what = "the file ends before the spaces its header describes";
    return headerBodyTooLong;
  }
  *what = nullptr;
  return headerSound;
}

// Reports one fault of the image being read, naming it.
static void reportImageFault(const char* what, uint32_t flags) {
  char message[600];
  std::snprintf(message, sizeof message, "%s: %s", imageSourceName(), what);
  REPORT_ERROR(message, flags);
}

// Reads the 512 header bytes, converts and checks them, and keeps every field for the loader.
int readImageHeader(int report) {
  uint8_t raw[imageHeaderBytes];
  std::memset(raw, 0, sizeof raw);
  uint32_t got = readImageBytes(raw, imageHeaderBytes);
  std::memcpy(imageHeaderAsRead, raw, sizeof raw);
  if (got < imageHeaderBytes) {
    if (report) reportImageFault("the image header is shorter than 512 bytes", imageShortReadFlags);
    return 0;
  }
  ImageHeader h;
  std::memcpy(&h, raw, sizeof h);
  // The version records and the image text are kept even when the image is refused below.
  std::memcpy(imageHeader.carried, h.carried, sizeof h.carried);
  std::memcpy(imageHeader.imageVersion, h.imageVersion, 4);
  std::memcpy(imageHeader.writerVersion, h.writerVersion, 4);
  imageHeader.formatMajor = h.formatMajor;
  imageHeader.formatMinor = h.formatMinor;
  imageHeader.bodyCompression = h.bodyCompression;
  imageHeader.byteOrder = h.byteOrder;
  std::memcpy(imageVersionText, h.imageText, imageTextBytes - 1);
  imageVersionText[imageTextBytes - 1] = 0;

  int policy = resolveLoadPolicy(h.snapshotKind, loadPolicyName);
  if (policy == -1) {
    char what[300];
    std::snprintf(what, sizeof what, "invalid load policy '%s' (normal, promote or demote)", loadPolicyName);
    reportImageFault(what, invalidLoadPolicyFlags);
  }
  // An unknown compression byte is read as no compression; the body's own checks refuse it
  // when it is not plain.
  if (h.bodyCompression > 1 && report) {
    char what[120];
    std::snprintf(what, sizeof what, "unrecognized image format (compression %u): the body is read as uncompressed",
                  h.bodyCompression);
    reportImageFault(what, unknownCompressionFlags);
  }

  imageForeignByteOrder = (h.byteOrder & 1) == 0;
  if (imageForeignByteOrder) swapImageHeaderWords(&h);

  if (!imageFormatAccepted(h.formatMajor, h.formatMinor, engineOptionBits)) {
    if (report) {
      char what[80];
      std::snprintf(what, sizeof what, "image format %u.%u cannot be loaded by this engine",
                    h.formatMajor & 0x7Fu, h.formatMinor);
      reportImageFault(what, imageBadFormatFlags);
    }
    return 0;
  }
  h.formatMajor &= 0x7F;
  if (policy < 0) {
    if (report) reportImageFault("the image's load policy is none of normal, promote and demote",
                                 imageBadLayoutFlags);
    return 0;
  }
  if (h.fixedRegistrySlots == 0) h.fixedRegistrySlots = defaultFixedRegistrySlots;
  if (h.formatMinor == 0) h.policyWord3 = 10000;

  int64_t whole = h.bodyCompression == 1 ? -1 : imageSourceBytes();
  const char* what = nullptr;
  ImageHeaderFault fault = imageLayoutFault(&h, whole < 0 ? -1 : whole - imageHeaderBytes, &what);
  if (fault != headerSound) {
    if (report)
      reportImageFault(what, fault == headerBodyTooLong ? imageShortReadFlags : imageBadLayoutFlags);
    return 0;
  }

  imageHeader = h;
  imageHeader.imageText[imageTextBytes - 1] = 0;
  imageLoadPolicy = static_cast<uint32_t>(policy);
  lowestSaved = h.savedPermBase < h.savedLargeDataBase ? h.savedPermBase : h.savedLargeDataBase;
  savedOldRangeStart = h.savedOldDataBase;
  savedOldRangeEnd = h.savedOldDataBase < h.savedPermBase ? h.savedPermBase : 0x100000000ull;
  return 1;
}

// Header byte 43: 1 when the body is one gzip member.
uint32_t imageBodyCompressed() {
  return imageHeader.bodyCompression;
}

// Header byte 40 with bit 7 cleared.
uint32_t imageFormatMajor() {
  return imageHeader.formatMajor & 0x7Fu;
}

// Header byte 41.
uint32_t imageFormatMinor() {
  return imageHeader.formatMinor;
}

// Memory-policy words 0-2 and 4-6 stand together, word 3 apart at the end of the words.
uint32_t imagePolicyWord(uint32_t i) {
  if (i < 3) return imageHeader.policyLow[i];
  if (i == 3) return imageHeader.policyWord3;
  if (i < 7) return imageHeader.policyHigh[i - 4];
  return 0;
}

// Forgets the previous image's header, its version records and image text included.
void clearImageHeader() {
  std::memset(&imageHeader, 0, sizeof imageHeader);
  std::memset(imageHeaderAsRead, 0, sizeof imageHeaderAsRead);
  imageVersionText[0] = 0;
  imageForeignByteOrder = 0;
}

// Builds a snapshot header from zeros: listed fields only, so no stray byte reaches the file.
void composeImageHeader(ImageHeader* out, const ImageHeader* s, uint32_t kind) {
  std::memset(out, 0, sizeof *out);
  const ImageHeader& loaded = imageHeader;
  std::memcpy(out->carried, loaded.carried, sizeof out->carried);
  out->formatMajor = imageFormatMajorVersion;
  out->formatMinor = loaded.formatMinor <= 2 ? 2 : 3;
  out->snapshotKind = static_cast<uint8_t>(kind);
  out->bodyCompression = 0;
  out->byteOrder = 1;
  for (int i = 0; i < 3; i++) out->newSpaceFactor[i] = s->newSpaceFactor[i];
  std::memcpy(out->imageVersion, loaded.imageVersion, 4);
  out->writerVersion[0] = 0x39;
  out->writerVersion[1] = 0x29;
  out->writerVersion[2] = 0x39;
  out->writerVersion[3] = static_cast<uint8_t>((loaded.writerVersion[3] & 0x0F) | 0x50);
  out->savedSurvivorBase = s->savedSurvivorBase;
  out->savedPastStart = s->savedPastStart;
  out->pastBytes = s->pastBytes;
  out->savedLargeDataBase = s->savedLargeDataBase;
  out->largeDataBytes = s->largeDataBytes;
  out->savedLargeTableBase = s->savedLargeTableBase;
  out->largeTableBytes = s->largeTableBytes;
  out->savedOldDataBase = s->savedOldDataBase;
  out->oldDataBytes = s->oldDataBytes;
  out->savedOldOtStart = s->savedOldOtStart;
  out->oldOtBytes = s->oldOtBytes;
  out->extraSegments = s->extraSegments;
  out->registryOop = s->registryOop;
  out->fixedRegistrySlots = writtenFixedRegistrySlots;
  out->otFreeList = s->otFreeList;
  out->otFreeCount = s->otFreeCount;
  out->freeListBlock = s->freeListBlock;
  out->reserved144 = 0;
  out->freeBlockCount = s->freeBlockCount;
  out->freeWords = s->freeWords;
  out->lastIdentityHash = s->lastIdentityHash;
  for (int i = 0; i < 3; i++) out->policyLow[i] = s->policyLow[i];
  for (int i = 0; i < 3; i++) out->policyHigh[i] = s->policyHigh[i];
  out->policyWord3 = s->policyWord3;
  out->savedPermBase = s->savedPermBase;
  out->permDataBytes = s->permDataBytes;
  out->savedPermOtStart = s->savedPermOtStart;
  out->permOtBytes = s->permOtBytes;
  out->fixedWord = imageFixedWord;
  out->permFreeChain = s->permFreeChain;
  out->savedFixedDataBase = s->savedFixedDataBase;
  out->fixedDataBytes = s->fixedDataBytes;
  out->savedFixedTableBase = s->savedFixedTableBase;
  out->fixedTableBytes = s->fixedTableBytes;
  std::memcpy(out->imageText, imageVersionText, imageTextBytes - 1);   // as the image last set it
  out->imageText[imageTextBytes - 1] = 0;
  out->markerByte = imageMarkerByte;
  std::memcpy(out->noticeText, imageNotice, sizeof imageNotice);
  out->checksum = imageHeaderChecksum(out);
}

// Writes a snapshot's header as the first 512 bytes of the file.
uint32_t writeImageHeader(ImageHandle file, uint32_t kind, const ImageHeader* spaces,
                          uint32_t* bytesOut) {
  ImageHeader out;
  composeImageHeader(&out, spaces, kind);
  uint32_t error = 0;
  uint32_t put = writeImageFile(file, &out, imageHeaderBytes, &error);
  if (bytesOut) *bytesOut = put;
  if (error == 0 && put != imageHeaderBytes) error = 0x70;   // ERROR_DISK_FULL: a short write
  return error;
}
