// Tests of the image header: checksum, byte order, format and layout checks, reading and composing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exVersion.h"
#include "mman/mmImageHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plausible header of a small image with one OldSpace segment and a PermSpace.
ImageHeader sampleHeader() {
  // Value initialisation zeroes the whole header first, so fields not set below, such as
  // extraSegments, snapshotKind and bodyCompression, start at 0. Tests that change one of them
  // start from that.
  ImageHeader h{};
  for (int i = 0; i < 40; i++) h.carried[i] = uint8_t(0xA0 + i);
  h.formatMajor = 9;
  h.formatMinor = 3;
  h.byteOrder = 1;
  h.newSpaceFactor[0] = 10000;
  h.newSpaceFactor[1] = 20000;
  h.newSpaceFactor[2] = 30000;
  std::memcpy(h.imageVersion, "\x01\x02\x03\x04", 4);
  std::memcpy(h.writerVersion, "\x39\x29\x39\x53", 4);
  h.savedSurvivorBase = 0x00410000;
  h.savedPastStart = 0x00410000;
  h.pastBytes = 64;
  h.savedLargeDataBase = 0x00600000;
  h.largeDataBytes = 0;
  h.savedLargeTableBase = 0x00640000;
  h.largeTableBytes = 20;
  h.savedOldDataBase = 0x00800024;
  h.oldDataBytes = 4000;
  h.savedOldOtStart = 0x00900000;
  h.oldOtBytes = 1200;
  h.registryOop = 0x00500000;
  h.fixedRegistrySlots = 40;
  h.otFreeList = 0x00900030;
  h.otFreeCount = 3;
  h.freeListBlock = 0x00800100;
  h.freeBlockCount = 2;
  h.freeWords = 77;
  h.lastIdentityHash = 1234;
  // With policyWord3 between them, these make a run of seven values, 10000 to 16000 in steps of
  // 1000. imagePolicyWord(i) can then be checked as 10000 + 1000 * i, and a word taken from the
  // wrong place shows up.
  h.policyLow[0] = 10000; h.policyLow[1] = 11000; h.policyLow[2] = 12000;
  h.policyHigh[0] = 14000; h.policyHigh[1] = 15000; h.policyHigh[2] = 16000;
  h.policyWord3 = 13000;
  h.savedPermBase = 0x00480000;
  h.permDataBytes = 8000;
  h.savedPermOtStart = 0x00500000;
  h.permOtBytes = 600;
  h.fixedWord = imageFixedWord;
  h.permFreeChain = 0x00480100;
  h.savedFixedDataBase = 0x00700000;
  h.fixedDataBytes = 400;
  h.savedFixedTableBase = 0x00710000;
  h.fixedTableBytes = 40;
  std::strcpy(h.imageText, "sample image");
  // Computed last because the sum covers the fields above. Tests that change a field afterwards
  // leave this value stale, and several still expect the header to be accepted, so a mismatch
  // alone does not cause a refusal.
  h.checksum = imageHeaderChecksum(&h);
  return h;
}

// Fills the whole buffer with 0x11 and then copies the header over its front. The body is only
// filler, since the header tests depend on its length and not on its contents.
Bytes bytesOf(const ImageHeader& h, size_t bodyBytes) {
  Bytes b(sizeof h + bodyBytes, 0x11);
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

// A file in the temporary folder, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const Bytes& bytes) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // A unique number of 0 makes Windows choose an unused name and create the file. The fopen
    // below then replaces that empty file's contents.
    GetTempFileNameA(dir, "hdr", 0, name);
    path = name;
    FILE* f = std::fopen(name, "wb");
    // An empty vector may hand out a null pointer, so nothing is written and the file stays at
    // zero bytes, which the empty file case needs.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TempFile() { DeleteFileA(path.c_str()); }
};

class HeaderReading : public ::testing::Test {
 protected:
  // The reader takes its options from globals and leaves its results in globals, so each test has
  // to start from known values or it would see what the test before it left.
  void SetUp() override {
    lastErrorFlags = 0;
    loadPolicyName = nullptr;
    engineOptionBits = 0;
    clearImageHeader();
  }
  void TearDown() override {
    if (imageSource >= 0) closeImageFile(imageSource);
    startImageReading(imageHandleNone, nullptr, 0);
  }
  // Writes `bytes` as an image file and reads its header with reports on.
  int readFrom(const Bytes& bytes) {
    TempFile f(bytes);
    uint32_t error = 0;
    ImageHandle handle = openImageFile(f.path.c_str(), 0, &error);
    // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that answers int.
    EXPECT_GE(handle, 0);
    // readImageHeader takes no handle. It reads from the source set here, so this call must come
    // first.
    startImageReading(handle, nullptr, 0);
    int answer = readImageHeader(1);
    // The handle is closed before f goes out of scope, because Windows can refuse to delete a file
    // that is still open.
    closeImageFile(handle);
    startImageReading(imageHandleNone, nullptr, 0);
    return answer;
  }
};

TEST(HeaderChecksum, SumsLittleEndianHalvesBelowTheChecksumWord) {
  uint8_t h[512] = {};
  EXPECT_EQ(imageHeaderChecksum(h), 0u);
  h[0] = 1;
  h[1] = 2;
  h[507] = 3;
  h[508] = h[509] = h[510] = h[511] = 0xFF;   // the checksum word itself is not covered
  // Bytes at even offsets count once and bytes at odd offsets count 65536 times. Offset 0 adds 1,
  // offset 1 adds 2 * 65536 and offset 507 adds 3 * 65536.
  EXPECT_EQ(imageHeaderChecksum(h), 1u + 2u * 65536u + 3u * 65536u);
  std::memset(h, 0xFF, sizeof h);
  // This is the largest possible sum. Each half adds 254 bytes of 255, which is 64770 and below
  // 65536, so the low half does not carry into the high half and the total fits in 32 bits.
  EXPECT_EQ(imageHeaderChecksum(h), 254u * (0xFFu + 0xFFu * 65536u));
}

TEST(HeaderByteOrder, SwapsExactlyTheListedWords) {
  uint8_t before[512], after[512];
  // Neighbouring bytes differ by 7 modulo 256, so the four bytes of a word are distinct and a
  // swapped word cannot look like an unswapped one.
  for (int i = 0; i < 512; i++) before[i] = uint8_t(i * 7 + 3);
  std::memcpy(after, before, 512);
  swapImageHeaderWords(reinterpret_cast<ImageHeader*>(after));
  std::vector<bool> swapped(512, false);
  // Only the first byte of each swapped word is marked here. The loop below rounds every offset
  // down to its word before looking it up.
  for (int o : {56, 60, 64}) swapped[o] = true;
  for (int o = 76; o <= 224; o += 4) swapped[o] = true;
  for (int o = 0; o < 512; o++) {
    int word = o & ~3;
    // In a swapped word, byte k must come from byte 3 - k. Offset 57, for example, lies in word 56
    // and must hold the old byte 58.
    if (swapped[word])
      EXPECT_EQ(after[o], before[word + 3 - (o & 3)]) << o;
    else
      EXPECT_EQ(after[o], before[o]) << o;
  }
}

TEST(HeaderFormat, AcceptsNineZeroToNineThreeUnlessTheOptionAcceptsAll) {
  // The check takes the major byte as it stands: 0x89 is refused although its low seven bits are
  // 9. With the option set, all of these pairs are accepted, even 0.0.
  struct Case { uint8_t major, minor; int accepted; } cases[] = {
      {9, 0, 1}, {9, 2, 1}, {9, 3, 1}, {9, 4, 0}, {10, 0, 0}, {8, 3, 0}, {0x89, 3, 0}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageFormatAccepted(c.major, c.minor, 0), c.accepted) << int(c.major) << "." << int(c.minor);
    EXPECT_EQ(imageFormatAccepted(c.major, c.minor, optAcceptAnyImageVersion), 1);
  }
}

TEST(HeaderPolicy, OptionWordOverridesTheHeaderByte) {
  // A given name decides alone, so "normal" yields 0 even with the unknown kind 7. The failures
  // stay distinct: -2 for an unknown kind byte without a name, -1 for an unknown name. Names are
  // case sensitive.
  struct Case { uint8_t kind; const char* name; int policy; } cases[] = {
      {0, nullptr, 0}, {1, nullptr, 1}, {2, nullptr, 2}, {3, nullptr, -2}, {255, nullptr, -2},
      {2, "normal", 0}, {0, "promote", 1}, {0, "demote", 2}, {0, "Demote", -1}, {0, "", -1},
      {7, "normal", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveLoadPolicy(c.kind, c.name), c.policy) << int(c.kind) << " " << (c.name ? c.name : "-");
}

// Each case damages one thing a loader relies on; the check must refuse it.
TEST(HeaderLayout, RefusesSizesAndCountsThatCannotDescribeABody) {
  // Several cases also make the body longer than the file, yet headerBadLayout is expected, so the
  // layout rules take precedence over the length check. For the 4 GB case, 0xFFFFF800 plus 4000
  // bytes ends at 0x1000007A0, past the 32-bit range.
  struct Case { const char* what; void (*damage)(ImageHeader&); ImageHeaderFault fault; } cases[] = {
      {"OT bytes not in entries", [](ImageHeader& h) { h.oldOtBytes = 1204; }, headerBadLayout},
      {"PermSpace OT not in entries", [](ImageHeader& h) { h.permOtBytes = 16; }, headerBadLayout},
      {"chunk table not in entries", [](ImageHeader& h) { h.largeTableBytes = 24; }, headerBadLayout},
      {"FixedSpace table not in entries", [](ImageHeader& h) { h.fixedTableBytes = 30; }, headerBadLayout},
      {"data not in words", [](ImageHeader& h) { h.oldDataBytes = 4002; }, headerBadLayout},
      {"pastSpace not in words", [](ImageHeader& h) { h.pastBytes = 65; }, headerBadLayout},
      {"misaligned base", [](ImageHeader& h) { h.savedPermBase = 0x00480002; }, headerBadLayout},
      {"space past 4 GB", [](ImageHeader& h) { h.savedOldDataBase = 0xFFFFF800; }, headerBadLayout},
      {"huge sizes", [](ImageHeader& h) { h.oldDataBytes = 0xFFFFFFF0; h.savedOldDataBase = 0; }, headerBadLayout},
      {"sum over 2 GB", [](ImageHeader& h) { h.oldDataBytes = h.permDataBytes = 0x50000000;
                                              // These bases keep the two ranges apart and below 4
                                              // GB: 0x10000000 to 0x60000000 and 0x70000000 to
                                              // 0xC0000000. Only their total, 0xA0000000 bytes,
                                              // breaks a rule.
                                              h.savedOldDataBase = 0x10000000; h.savedPermBase = 0x70000000; }, headerBadLayout},
      {"segment count huge", [](ImageHeader& h) { h.extraSegments = 0x10000000; }, headerBadLayout},
      {"segments without OldSpace", [](ImageHeader& h) { h.extraSegments = 2; h.oldDataBytes = h.oldOtBytes = 0; }, headerBadLayout},
      {"registry 0", [](ImageHeader& h) { h.registryOop = 0; }, headerBadLayout},
      {"registry immediate", [](ImageHeader& h) { h.registryOop = 0x00500003; }, headerBadLayout},
      {"body longer than the file", [](ImageHeader& h) { h.oldDataBytes = 400000; }, headerBodyTooLong},
  };
  ImageHeader good = sampleHeader();
  const char* what = "";
  // The file is taken to hold exactly the sound header's body, 14324 bytes. An exact fit is
  // accepted, and one byte less is already too long a body.
  int64_t fileBody = imageBodyBytes(&good);
  ASSERT_EQ(imageLayoutFault(&good, fileBody, &what), headerSound);
  EXPECT_EQ(imageLayoutFault(&good, fileBody - 1, &what), headerBodyTooLong);
  for (const Case& c : cases) {
    ImageHeader h = good;
    c.damage(h);
    // Cleared for each case, so that a text left by an earlier call cannot pass for this fault's
    // description.
    what = nullptr;
    EXPECT_EQ(imageLayoutFault(&h, fileBody, &what), c.fault) << c.what;
    EXPECT_NE(what, nullptr) << c.what;
  }
}

TEST(HeaderLayout, BodySizeCountsTheSegmentTableOnlyWithExtraSegments) {
  ImageHeader h = sampleHeader();
  uint64_t one = imageBodyBytes(&h);
  EXPECT_EQ(one, 8000u + 600 + 64 + 0 + 20 + 400 + 40 + 4000 + 1200);
  h.extraSegments = 2;
  // Two extra segments raise the body from 14324 to 14372 bytes. Without any, the table adds
  // nothing.
  EXPECT_EQ(imageBodyBytes(&h), one + 48);
}

TEST_F(HeaderReading, KeepsEveryFieldAndComputesTheSavedRanges) {
  ImageHeader h = sampleHeader();
  ASSERT_EQ(readFrom(bytesOf(h, imageBodyBytes(&h))), 1);
  // Comparing the whole struct also covers the carried bytes, the unused areas and the checksum.
  EXPECT_EQ(std::memcmp(&imageHeader, &h, sizeof h), 0);
  EXPECT_EQ(imageLoadPolicy, 0u);
  EXPECT_EQ(imageForeignByteOrder, 0);
  EXPECT_EQ(imageFormatMajor(), 9u);
  EXPECT_EQ(imageFormatMinor(), 3u);
  EXPECT_EQ(imageBodyCompressed(), 0u);
  // The survivor and pastSpace bases, both 0x00410000, are lower still but do not count towards
  // this minimum.
  EXPECT_EQ(lowestSaved, 0x00480000u);              // PermSpace lies below LargeSpace
  EXPECT_EQ(savedOldRangeStart, 0x00800024u);
  EXPECT_EQ(savedOldRangeEnd, 0x100000000ull);       // OldSpace above PermSpace: unbounded
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(imagePolicyWord(i), 10000u + 1000 * i) << i;
  EXPECT_EQ(lastErrorFlags, 0u);
}

TEST_F(HeaderReading, AForeignByteOrderHeaderReadsAsTheNativeOne) {
  ImageHeader h = sampleHeader();
  ImageHeader foreign = h;
  // The checksum at offset 508 is not among the swapped words, so it keeps its value here. The
  // byteOrder field set next is what tells the reader to swap the words back.
  swapImageHeaderWords(&foreign);
  foreign.byteOrder = 0;
  // The body size comes from the native header, because the size fields of the foreign copy are
  // byte-reversed and would give a meaningless sum.
  ASSERT_EQ(readFrom(bytesOf(foreign, imageBodyBytes(&h))), 1);
  EXPECT_EQ(imageForeignByteOrder, 1);
  // These two fields are put back before the comparison, so it covers everything else in the
  // header but says nothing about them.
  imageHeader.byteOrder = 1;
  imageHeader.checksum = h.checksum;
  EXPECT_EQ(std::memcmp(&imageHeader, &h, sizeof h), 0);
}

TEST_F(HeaderReading, ConversionsOfOldAndDefaultedFields) {
  ImageHeader h = sampleHeader();
  h.fixedRegistrySlots = 0;
  h.formatMinor = 0;
  h.snapshotKind = 2;
  h.savedOldDataBase = 0x00400000;   // OldSpace below PermSpace: the range ends at PermSpace
  h.savedLargeDataBase = 0x00300000;
  ASSERT_EQ(readFrom(bytesOf(h, imageBodyBytes(&h))), 1);
  EXPECT_EQ(imageHeader.fixedRegistrySlots, 32u);
  // policyWord3 still holds 13000 in the file, so for this 9.0 header the answer is not the stored
  // word.
  EXPECT_EQ(imagePolicyWord(3), 10000u);
  EXPECT_EQ(imageLoadPolicy, 2u);
  EXPECT_EQ(lowestSaved, 0x00300000u);
  EXPECT_EQ(savedOldRangeEnd, 0x00480000u);
  // The policy is worked out anew at each reading: the same bytes with kind 2 now yield policy 1,
  // because the name overrides the byte.
  loadPolicyName = "promote";
  ASSERT_EQ(readFrom(bytesOf(h, imageBodyBytes(&h))), 1);
  EXPECT_EQ(imageLoadPolicy, 1u);
}

TEST_F(HeaderReading, AnUnknownCompressionIsReportedAndReadingGoesOn) {
  ImageHeader h = sampleHeader();
  h.bodyCompression = 2;
  ASSERT_EQ(readFrom(bytesOf(h, imageBodyBytes(&h))), 1);
  // Here a successful answer and raised flags go together, so a caller cannot take nonzero flags
  // alone as a refusal.
  EXPECT_EQ(lastErrorFlags, unknownCompressionFlags);
  EXPECT_EQ(imageBodyCompressed(), 2u);   // not 1: the body is read plainly
}

// Every refused header answers 0 and leaves the flags the exit status will carry.
TEST_F(HeaderReading, RefusedHeadersLeaveTheirFlags) {
  ImageHeader good = sampleHeader();
  size_t body = imageBodyBytes(&good);
  // Each image is built from the sound header with the sound body length, so just the named damage
  // can cause the refusal. The last case shows that the option lifts only the format check: a body
  // of 10 bytes is still reported as a short read.
  struct Case { const char* what; Bytes image; uint32_t flags; uint32_t options; } cases[] = {
      {"empty file", {}, imageShortReadFlags, 0},
      {"short header", [&] { Bytes b = bytesOf(good, 0); b.resize(300); return b; }(), imageShortReadFlags, 0},
      {"format 9.4", [&] { ImageHeader h = good; h.formatMinor = 4; return bytesOf(h, body); }(), imageBadFormatFlags, 0},
      {"format 10.0", [&] { ImageHeader h = good; h.formatMajor = 10; h.formatMinor = 0; return bytesOf(h, body); }(), imageBadFormatFlags, 0},
      {"format with bit 7", [&] { ImageHeader h = good; h.formatMajor = 0x89; return bytesOf(h, body); }(), imageBadFormatFlags, 0},
      {"truncated body", bytesOf(good, body - 4), imageShortReadFlags, 0},
      {"bad OT size", [&] { ImageHeader h = good; h.oldOtBytes = 7; return bytesOf(h, body); }(), imageBadLayoutFlags, 0},
      {"kind 3 without -l", [&] { ImageHeader h = good; h.snapshotKind = 3; return bytesOf(h, body); }(), imageBadLayoutFlags, 0},
      {"format 10.0 accepted, body short", [&] { ImageHeader h = good; h.formatMajor = 10; return bytesOf(h, 10); }(),
       imageShortReadFlags, optAcceptAnyImageVersion},
  };
  for (const Case& c : cases) {
    lastErrorFlags = 0;
    engineOptionBits = c.options;
    EXPECT_EQ(readFrom(c.image), 0) << c.what;
    EXPECT_EQ(lastErrorFlags, c.flags) << c.what;
  }
  engineOptionBits = optAcceptAnyImageVersion;
  ImageHeader h = good;
  h.formatMajor = 0x89;
  h.formatMinor = 7;
  EXPECT_EQ(readFrom(bytesOf(h, body)), 1);
  // Bit 7 of the major byte is dropped when the version is asked for, so 0x89 answers 9, although
  // without the option the same byte is refused.
  EXPECT_EQ(imageFormatMajor(), 9u);
}

// The version records and the text survive a refusal, for the release identification.
TEST_F(HeaderReading, ARefusedHeaderStillYieldsItsVersionRecordsAndText) {
  ImageHeader h = sampleHeader();
  h.formatMinor = 9;
  EXPECT_EQ(readFrom(bytesOf(h, imageBodyBytes(&h))), 0);
  EXPECT_EQ(std::memcmp(imageHeader.imageVersion, h.imageVersion, 4), 0);
  EXPECT_EQ(std::memcmp(imageHeader.writerVersion, h.writerVersion, 4), 0);
  EXPECT_STREQ(imageVersionText, "sample image");
  EXPECT_STREQ(reportBanner(), "sample image");
  // Clearing drops the loaded text, and the banner falls back to the engine's own.
  clearImageHeader();
  EXPECT_STREQ(reportBanner(), engineBanner);
}

TEST_F(HeaderReading, WithoutReportsFailuresAreSilent) {
  // A file of 100 bytes cannot hold the 512-byte header. With reports on, such a short read would
  // leave imageShortReadFlags.
  TempFile f(Bytes(100, 0));
  uint32_t error = 0;
  ImageHandle handle = openImageFile(f.path.c_str(), 0, &error);
  startImageReading(handle, nullptr, 0);
  EXPECT_EQ(readImageHeader(0), 0);
  EXPECT_EQ(lastErrorFlags, 0u);
  closeImageFile(handle);
}

// Seeded random damage to a sound header: reading never crashes, and what it accepts fits the file.
TEST_F(HeaderReading, RandomlyDamagedHeadersAreAcceptedOnlyWhenTheyFit) {
  ImageHeader good = sampleHeader();
  size_t body = imageBodyBytes(&good);
  // The fixed seed makes a failing round repeatable, and the round number in the messages
  // identifies it.
  std::mt19937 rng(1218);
  int accepted = 0;
  for (int round = 0; round < 300; round++) {
    Bytes image = bytesOf(good, body);
    int flips = 1 + rng() % 6;
    // Damage falls on offsets 40 to 229, a range that contains all the words subject to byte
    // swapping, 56 to 227.
    for (int i = 0; i < flips; i++) image[40 + rng() % 190] = uint8_t(rng());
    // Every fifth round also cuts the file to a random shorter length, possibly to nothing, so
    // that sound fields meet a missing body or header.
    if (round % 5 == 0) image.resize(rng() % image.size());
    lastErrorFlags = 0;
    if (readFrom(image) == 1) {
      accepted++;
      const char* what;
      // The accepted header is checked again against the real file size. The subtraction is
      // signed, so a size below 512 would give a negative body and not a huge one.
      EXPECT_EQ(imageLayoutFault(&imageHeader, int64_t(image.size()) - 512, &what), headerSound) << round;
      EXPECT_LE(imageBodyBytes(&imageHeader) + 512, image.size()) << round;
    } else {
      EXPECT_NE(lastErrorFlags, 0u) << round;
    }
  }
  // Without this, a reader that refused everything would pass the test.
  EXPECT_GT(accepted, 0);
}

// An invalid -l word stops the engine with the option error's flags.
TEST(HeaderReadingDeath, AnInvalidPolicyWordIsFatal) {
  // The block runs in a child process, so the globals it sets do not reach other tests. The
  // process must end inside readImageHeader: returning from the block counts as a failure.
  EXPECT_EXIT(
      {
        ImageHeader h = sampleHeader();
        TempFile f(bytesOf(h, imageBodyBytes(&h)));
        uint32_t error;
        startImageReading(openImageFile(f.path.c_str(), 0, &error), nullptr, 0);
        loadPolicyName = "sideways";
        readImageHeader(1);
      },
      ::testing::ExitedWithCode(int(invalidLoadPolicyFlags)), "");
}

TEST(HeaderComposing, WritesListedFieldsOnlyWithItsConstantsAndChecksum) {
  clearImageHeader();
  ImageHeader loaded = sampleHeader();
  loaded.formatMinor = 1;
  loaded.writerVersion[3] = 0xA7;
  // composeImageHeader takes the loaded image's part from this global, and the space fields from
  // its second argument. The two headers are made to differ so that each output field shows its
  // source.
  imageHeader = loaded;
  std::strcpy(imageVersionText, "sample image");
  ImageHeader spaces = sampleHeader();
  std::strcpy(spaces.imageText, "not this one");
  std::memset(spaces.unused228, 0x77, sizeof spaces.unused228);   // strays must not be written
  spaces.reserved144 = 99;
  spaces.fixedRegistrySlots = 5;
  spaces.carried[0] = 0;
  // Left uninitialised on purpose of the checks below: the composer has to fill the unused areas
  // itself, or stray memory would reach the file and the checksum.
  ImageHeader out;
  composeImageHeader(&out, &spaces, 1);
  EXPECT_EQ(out.formatMajor, 9);
  EXPECT_EQ(out.formatMinor, 2);                 // loaded from 9.1
  EXPECT_EQ(out.snapshotKind, 1);
  EXPECT_EQ(out.bodyCompression, 0);
  EXPECT_EQ(out.byteOrder, 1);
  EXPECT_EQ(out.carried[0], loaded.carried[0]);  // carried from the loaded image
  EXPECT_EQ(out.fixedRegistrySlots, 40u);
  EXPECT_EQ(out.reserved144, 0u);
  EXPECT_EQ(out.fixedWord, imageFixedWord);
  // The last byte is neither the loaded 0xA7 nor the 0x53 in spaces, so the composer sets it and
  // does not copy the record whole.
  const uint8_t stamp[4] = {0x39, 0x29, 0x39, 0x57};
  EXPECT_EQ(std::memcmp(out.writerVersion, stamp, 4), 0);
  EXPECT_EQ(std::memcmp(out.imageVersion, loaded.imageVersion, 4), 0);
  EXPECT_STREQ(out.imageText, "sample image");
  for (uint8_t b : out.unused228) EXPECT_EQ(b, 0);
  EXPECT_EQ(out.checksum, imageHeaderChecksum(&out));
  EXPECT_NE(out.noticeText[0], 0);
  imageHeader.formatMinor = 3;
  composeImageHeader(&out, &spaces, 0);
  // A loaded 9.3 stays 9.3, whereas the 9.1 above was written as 9.2.
  EXPECT_EQ(out.formatMinor, 3);
  // The space fields are the writer's own.
  EXPECT_EQ(std::memcmp(&out.savedSurvivorBase, &spaces.savedSurvivorBase,
                        offsetof(ImageHeader, fixedRegistrySlots) - offsetof(ImageHeader, savedSurvivorBase)), 0);
  // Both ranges stop just before a field that does not come from spaces: fixedRegistrySlots is
  // carried from the loaded image and fixedWord is a constant.
  EXPECT_EQ(std::memcmp(&out.savedPermBase, &spaces.savedPermBase,
                        offsetof(ImageHeader, fixedWord) - offsetof(ImageHeader, savedPermBase)), 0);
}

TEST_F(HeaderReading, AWrittenHeaderReadsBack) {
  ImageHeader spaces = sampleHeader();
  imageHeader = sampleHeader();
  std::strcpy(imageVersionText, "set by the image before its snapshot");
  char dir[MAX_PATH], name[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "snp", 0, name);
  uint32_t error = 0, bytes = 0;
  ImageHandle file = openImageFile(name, 1, &error);
  ASSERT_GE(file, 0);
  EXPECT_EQ(writeImageHeader(file, 0, &spaces, &bytes), 0u);
  EXPECT_EQ(bytes, 512u);
  Bytes body(imageBodyBytes(&spaces), 0x22);
  // The body follows the header directly in the same open file. It must have the full size the
  // header declares, or reading back would be refused as a short read.
  writeImageFile(file, body.data(), body.size(), &error);
  closeImageFile(file);
  EXPECT_TRUE(fileSizeIs(name, int32_t(512 + body.size())));
  // Wipes the values set above, so that what is checked after reading can only have come from the
  // file.
  clearImageHeader();
  ImageHandle in = openImageFile(name, 0, &error);
  startImageReading(in, nullptr, 0);
  ASSERT_EQ(readImageHeader(1), 1);
  EXPECT_EQ(imageHeader.registryOop, spaces.registryOop);
  EXPECT_EQ(imageHeader.oldOtBytes, spaces.oldOtBytes);
  // The sum is taken over the header as it was read and must equal the stored checksum, which
  // shows that the writer computed it over the final bytes.
  EXPECT_EQ(imageHeaderChecksum(imageHeaderAsRead), imageHeader.checksum);
  EXPECT_STREQ(imageVersionText, "set by the image before its snapshot");
  closeImageFile(in);
  DeleteFileA(name);
}

}  // namespace
