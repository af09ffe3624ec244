// The 512-byte image file header: its layout, reading and checking, byte order and writing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platpc/ntImageFile.h"

constexpr uint32_t imageHeaderBytes = 512;
constexpr uint8_t imageFormatMajorVersion = 9;
constexpr uint8_t imageFormatMinorLimit = 3;
constexpr uint32_t imageFixedWord = 0xF6D10000;
constexpr uint32_t defaultFixedRegistrySlots = 32;   // read in place of a count of 0
constexpr uint32_t writtenFixedRegistrySlots = 40;
constexpr uint32_t imageTextBytes = 101;              // 100 characters and a NUL
constexpr uint32_t noticeTextBytes = 67;

// Load policies (header byte 42, or the -l option).
enum ImageLoadPolicy : uint32_t { loadNormal = 0, loadPromote = 1, loadDemote = 2 };

// The header as it lies in the file (little-endian words); unlisted bytes are written as 0.
struct ImageHeader {
  uint8_t carried[40];            // 0: kept from the loaded image for the next snapshot
  uint8_t formatMajor;            // 40
  uint8_t formatMinor;            // 41
  uint8_t snapshotKind;           // 42: the default load policy
  uint8_t bodyCompression;        // 43: 1 = the body is one gzip member
  uint8_t byteOrder;              // 44: bit 0 clear = every listed word is byte-swapped
  uint8_t unused45[11];
  uint32_t newSpaceFactor[3];     // 56, 60, 64 (x 10000)
  uint8_t imageVersion[4];        // 68
  uint8_t writerVersion[4];       // 72
  uint32_t savedSurvivorBase;     // 76
  uint32_t savedPastStart;        // 80
  uint32_t pastBytes;             // 84
  uint32_t savedLargeDataBase;    // 88
  uint32_t largeDataBytes;        // 92
  uint32_t savedLargeTableBase;   // 96
  uint32_t largeTableBytes;       // 100
  uint32_t savedOldDataBase;      // 104
  uint32_t oldDataBytes;          // 108
  uint32_t savedOldOtStart;       // 112
  uint32_t oldOtBytes;            // 116
  uint32_t extraSegments;         // 120
  uint32_t registryOop;           // 124
  uint32_t fixedRegistrySlots;    // 128
  uint32_t otFreeList;            // 132
  uint32_t otFreeCount;           // 136
  uint32_t freeListBlock;         // 140
  uint32_t reserved144;           // 144
  uint32_t freeBlockCount;        // 148
  uint32_t freeWords;             // 152
  uint32_t lastIdentityHash;      // 156
  uint32_t policyLow[3];          // 160: memory-policy words 0, 1, 2
  uint32_t policyHigh[3];         // 172: memory-policy words 4, 5, 6
  uint32_t savedPermBase;         // 184
  uint32_t permDataBytes;         // 188
  uint32_t savedPermOtStart;      // 192
  uint32_t permOtBytes;           // 196
  uint32_t fixedWord;             // 200
  uint32_t permFreeChain;         // 204
  uint32_t savedFixedDataBase;    // 208
  uint32_t fixedDataBytes;        // 212
  uint32_t savedFixedTableBase;   // 216
  uint32_t fixedTableBytes;       // 220
  uint32_t policyWord3;           // 224: memory-policy word 3
  uint8_t unused228[82];
  char imageText[imageTextBytes];   // 310
  uint8_t markerByte;               // 411
  char noticeText[noticeTextBytes]; // 412
  uint8_t unused479[29];
  uint32_t checksum;                // 508
};
static_assert(sizeof(ImageHeader) == imageHeaderBytes, "the header is 512 bytes");
static_assert(offsetof(ImageHeader, newSpaceFactor) == 56 && offsetof(ImageHeader, imageVersion) == 68);
static_assert(offsetof(ImageHeader, savedSurvivorBase) == 76 && offsetof(ImageHeader, extraSegments) == 120);
static_assert(offsetof(ImageHeader, policyLow) == 160 && offsetof(ImageHeader, policyHigh) == 172);
static_assert(offsetof(ImageHeader, savedPermBase) == 184 && offsetof(ImageHeader, permFreeChain) == 204);
static_assert(offsetof(ImageHeader, savedFixedDataBase) == 208 && offsetof(ImageHeader, policyWord3) == 224);
static_assert(offsetof(ImageHeader, imageText) == 310 && offsetof(ImageHeader, markerByte) == 411);
static_assert(offsetof(ImageHeader, noticeText) == 412 && offsetof(ImageHeader, checksum) == 508);

// What the header check found wrong, for the reader's report.
enum ImageHeaderFault : uint32_t {
  headerSound = 0,
  headerBadFormat,        // a version this engine cannot load
  headerBadLayout,        // sizes or counts that cannot describe a body
  headerBodyTooLong,      // the body described is longer than the bytes after the header
};

// Flags of the reader's reports.
constexpr uint32_t imageShortReadFlags = 0x4201;
constexpr uint32_t imageBadFormatFlags = 0x24203;
constexpr uint32_t imageBadLayoutFlags = 0x24203;
constexpr uint32_t invalidLoadPolicyFlags = 0x20407;
constexpr uint32_t unknownCompressionFlags = 0x200;   // shown without a code text; the load goes on

extern "C" {
// The header of the loaded image (in this machine's byte order), kept for the loader and snapshots.
extern ImageHeader imageHeader;
// The header bytes exactly as read, before any conversion.
extern uint8_t imageHeaderAsRead[imageHeaderBytes];
// Set when the image was written in the other byte order (its body must be swapped too).
extern int imageForeignByteOrder;
// The policy the loader applies: the header's, or the -l option's.
extern uint32_t imageLoadPolicy;
// Saved ranges that classify a saved oop: below lowestSaved it is a new-space oop; inside
// [savedOldRangeStart, savedOldRangeEnd) an OldSpace one (the end is 2^32 when unbounded).
extern uint32_t lowestSaved;
extern uint32_t savedOldRangeStart;
extern uint64_t savedOldRangeEnd;

// Reads the header through readImageBytes, checks it and keeps it (the image text becomes the
// reports' banner); answers 1, or 0 (reported when `report` is set).
int readImageHeader(int report);
// Header byte 43, byte 40 without bit 7, byte 41.
uint32_t imageBodyCompressed();
uint32_t imageFormatMajor();
uint32_t imageFormatMinor();
// Memory-policy word i (0-6) of the loaded header.
uint32_t imagePolicyWord(uint32_t i);
// Clears the kept header (the version records included) before an image is opened.
void clearImageHeader();

// The checksum over the first 508 bytes: byte[i] + 65536 * byte[i+1] for every even i.
uint32_t imageHeaderChecksum(const void* header);
// Reverses the bytes of exactly the header words a foreign-byte-order image has swapped.
void swapImageHeaderWords(ImageHeader* header);
// Answers whether a major and minor version can be loaded under the given option bits.
int imageFormatAccepted(uint8_t major, uint8_t minor, uint32_t optionBits);
// Answers the load policy for header byte 42 and the -l word (none keeps the byte), or -1.
int resolveLoadPolicy(uint8_t snapshotKind, const char* policyName);
// Checks a converted header's sizes, counts and saved ranges against `bodyBytes` following it
// (-1 when unknown); answers the fault and, in `what`, a text saying what is wrong.
ImageHeaderFault imageLayoutFault(const ImageHeader* header, int64_t bodyBytes, const char** what);
// Answers the body's total byte size as the header describes it.
uint64_t imageBodyBytes(const ImageHeader* header);

// Composes the header of a snapshot of `kind`: the space fields from `spaces` (as the snapshot
// writer filled them), the current image text, everything else from the loaded image and the
// constants, then the checksum.
void composeImageHeader(ImageHeader* out, const ImageHeader* spaces, uint32_t kind);
// Composes and writes a snapshot's header; answers 0 or the OS error, with the bytes written.
uint32_t writeImageHeader(ImageHandle file, uint32_t kind, const ImageHeader* spaces,
                          uint32_t* bytesOut);
}
