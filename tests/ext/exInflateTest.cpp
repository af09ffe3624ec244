// Tests of image reading (plain and gzip, file and bound bytes) and of the decompressor's heap.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "mman/mmImageHeader.h"
#include "mman/mmObject.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A gzip member of `data` made by zlib's own deflate with the gzip wrapper.
Bytes gzipOf(const Bytes& data, const char* fileName = nullptr) {
  // A zeroed stream leaves the allocator fields null, which makes zlib use its own default
  // allocator here, not the heap under test.
  z_stream s{};
  // Window bits of 31 mean 15 + 16: a 32 K window plus the gzip wrapper in place of the zlib one.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header g{};
  if (fileName) {
    g.name = reinterpret_cast<Bytef*>(const_cast<char*>(fileName));
    // The header must be set after deflateInit2 and before the first deflate call. Its name adds
    // an optional field behind the fixed ten header bytes, which one damage case relies on.
    deflateSetHeader(&s, &g);
  }
  Bytes out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  // Z_FINISH ends in a single call only when the output holds the whole member, hence the generous
  // buffer; the unused end is cut off afterwards by total_out.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A body whose bytes are not all alike, so a misplaced byte shows.
Bytes bodyOf(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  // Every seventh byte is random and the others climb by one every 13 bytes: indexes 26 to 38 hold
  // 2, except 28 and 35. The data compresses, yet its values depend on position, and a fixed seed
  // repeats it exactly.
  for (size_t i = 0; i < n; i++) b[i] = (i % 7 == 0) ? uint8_t(rng()) : uint8_t(i / 13);
  return b;
}

// A header that describes `body` bytes of PermSpace data, marked compressed or not.
Bytes headerFor(uint32_t bodyBytes, bool compressed) {
  ImageHeader h{};
  h.formatMajor = 9;
  h.formatMinor = 3;
  h.byteOrder = 1;
  h.bodyCompression = compressed ? 1 : 0;
  h.savedPermBase = 0x10000000;
  // The size is rounded down to whole 4-byte words, so callers pass multiples of 4 to keep header
  // and body in agreement.
  h.permDataBytes = bodyBytes & ~3u;
  h.registryOop = 0x10000000;
  // The checksum comes after all the other fields are filled in, and is computed while its own
  // field is still zero. A field changed later would need it computed again.
  h.checksum = imageHeaderChecksum(&h);
  Bytes b(sizeof h);
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The borrowed areas the tests lend the reader.
alignas(8) uint8_t inputArea[4096];
alignas(8) uint8_t workArea[320 * 1024];
// The lent sizes are variables apart from the arrays, so a test can lend less than the array
// holds; SetUp restores the full sizes.
uint32_t inputAreaBytes = sizeof inputArea;
uint32_t workAreaBytes = sizeof workArea;
// The depth goes up and down with the two polling callbacks, so 0 after a read means they were
// paired. The call count only grows, and tells whether there was any file reading at all.
int pollingDepth = 0, pollingCalls = 0;

void lendAreas(uint8_t** in, uint32_t* inBytes, uint8_t** work, uint32_t* workBytes) {
  *in = inputArea;
  *inBytes = inputAreaBytes;
  *work = workArea;
  *workBytes = workAreaBytes;
}

// A file in the temporary folder holding `bytes`, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const Bytes& bytes) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // A unique number of 0 makes Windows choose an unused name and create the file at once; fopen
    // then reopens it for writing.
    GetTempFileNameA(dir, "inf", 0, name);
    path = name;
    FILE* f = std::fopen(name, "wb");
    // An empty vector may have a null data pointer, so the write is skipped and the file stays at
    // zero bytes.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TempFile() { DeleteFileA(path.c_str()); }
};

// Bytes in memory that cannot be written, as a bound resource's are.
struct ReadOnlyBytes {
  uint8_t* base = nullptr;
  size_t size = 0;
  explicit ReadOnlyBytes(const Bytes& bytes) : size(bytes.size()) {
    // The extra byte keeps the request above zero, which VirtualAlloc would refuse.
    base = static_cast<uint8_t*>(VirtualAlloc(nullptr, size + 1, MEM_COMMIT, PAGE_READWRITE));
    std::memcpy(base, bytes.data(), size);
    DWORD old;
    // Protection is changed only after the copy. From here on a write by the reader faults instead
    // of passing unnoticed.
    VirtualProtect(base, size + 1, PAGE_READONLY, &old);
  }
  ~ReadOnlyBytes() { VirtualFree(base, 0, MEM_RELEASE); }
};

// Gives each test the same start: full lent areas, zeroed counters, no recorded error and no
// header. The reader's state is global, so whatever one test leaves behind would otherwise reach
// the next.
class ImageReading : public ::testing::Test {
 protected:
  void SetUp() override {
    inputAreaBytes = sizeof inputArea;
    workAreaBytes = sizeof workArea;
    pollingDepth = pollingCalls = 0;
    // The lambdas capture nothing, as the counters have namespace scope, so they can serve as
    // plain callbacks.
    imageReadServices = {lendAreas, [] { pollingDepth++; pollingCalls++; }, [] { pollingDepth--; }};
    lastErrorFlags = 0;
    clearImageHeader();
  }
  void TearDown() override {
    // File handles are zero or greater, so bound bytes and the idle state need no close. The file
    // is closed before the reader is reset, while its handle is still known.
    if (imageSource >= 0) closeImageFile(imageSource);
    startImageReading(imageHandleNone, nullptr, 0);
  }
  // Opens a file as the image and reads its header.
  int openFile(const TempFile& f) {
    uint32_t error = 0;
    ImageHandle h = openImageFile(f.path.c_str(), 0, &error);
    EXPECT_GE(h, 0) << error;
    startImageReading(h, nullptr, 0);
    return readImageHeader(1);
  }
  // Reads the rest of the image in pieces of `piece` bytes; answers what was delivered.
  Bytes readBody(size_t total, size_t piece) {
    Bytes out;
    // Eight spare bytes follow the largest piece, so the guard byte at buf[want] exists even when
    // a full piece is asked for.
    Bytes buf(piece + 8, 0xEE);
    while (out.size() < total) {
      // The last piece is only what remains: 200000 bytes in pieces of 65536 make three full
      // pieces and one of 3392.
      uint32_t want = uint32_t(std::min(piece, total - out.size()));
      // The guard is renewed from the end of this request, since a shorter last piece ends where
      // earlier data lay.
      std::fill(buf.begin() + want, buf.end(), 0xEE);
      uint32_t got = readImageBytes(buf.data(), want);
      EXPECT_EQ(buf[want], 0xEE) << "written past the buffer";
      // A short answer ends the loop and its bytes are dropped, so callers recognise a failed read
      // by a result shorter than the total.
      if (got != want) break;
      out.insert(out.end(), buf.begin(), buf.begin() + want);
    }
    return out;
  }
};

TEST_F(ImageReading, PlainAndCompressedFilesDeliverTheSameBody) {
  Bytes body = bodyOf(200000, 1);
  TempFile plain(concat(headerFor(body.size(), false), body));
  TempFile packed(concat(headerFor(body.size(), true), gzipOf(body)));
  ASSERT_EQ(openFile(plain), 1);
  EXPECT_EQ(readBody(body.size(), 65536), body);
  ASSERT_EQ(openFile(packed), 1);
  EXPECT_EQ(imageBodyCompressed(), 1u);
  EXPECT_EQ(readBody(body.size(), 7777), body);   // pieces that straddle the input refills
  // The decompressor lives in the lent work area, not on the C heap.
  const z_stream* s = reinterpret_cast<const z_stream*>(workArea + 12);
  const uint8_t* state = reinterpret_cast<const uint8_t*>(s->state);
  // The blocks begin 68 bytes into the area: 12 bytes of heap words and the 56-byte stream. A
  // state pointer inside that range shows that zlib allocated through the heap.
  EXPECT_TRUE(state >= workArea + 68 && state < workArea + sizeof workArea);
  EXPECT_GT(reinterpret_cast<ConflateHeap*>(workArea)->top, addressOf(workArea) + 32768);   // the window too
  EXPECT_EQ(pollingDepth, 0);
  EXPECT_GT(pollingCalls, 4);   // every file read was bracketed
}

TEST_F(ImageReading, BoundBytesAreCopiedOutAndNeverWritten) {
  Bytes body = bodyOf(50000, 2);
  for (bool compressed : {false, true}) {
    ReadOnlyBytes bound(concat(headerFor(body.size(), compressed), compressed ? gzipOf(body) : body));
    startImageReading(imageHandleResource, bound.base, bound.size);
    ASSERT_EQ(readImageHeader(1), 1) << compressed;
    EXPECT_EQ(readBody(body.size(), 4000), body) << compressed;
    if (!compressed) {   // a plain read past the end is refused, not clipped
      uint8_t extra[4];
      EXPECT_EQ(readImageBytes(extra, 4), 0u);
      EXPECT_EQ(lastErrorFlags, severityNote | errImageLoad);
    }
  }
  EXPECT_EQ(pollingCalls, 0);   // no file, nothing to idle
}

// Every damaged compressed image ends its read with 0 and the reader's silent note.
TEST_F(ImageReading, DamagedCompressedBodiesFailCleanly) {
  Bytes body = bodyOf(30000, 3);
  Bytes member = gzipOf(body);
  // A complete and valid member, but it unpacks to 1000 bytes while the image header promises
  // 30000.
  Bytes shortMember = gzipOf(Bytes(body.begin(), body.begin() + 1000));
  // Each entry spoils one thing. A gzip header has ten fixed bytes, with the magic in bytes 0 and
  // 1 and the method in byte 2, so 6 bytes are too few and 10 leave no deflate data.
  struct Case { const char* what; Bytes after; } cases[] = {
      {"no member at all", {}},
      {"shorter than the gzip header", Bytes(member.begin(), member.begin() + 6)},
      {"wrong magic", [&] { Bytes m = member; m[1] = 0x8C; return m; }()},
      {"not deflate", [&] { Bytes m = member; m[2] = 7; return m; }()},
      {"a file name in the header", gzipOf(body, "image.im")},
      {"truncated in the middle", Bytes(member.begin(), member.begin() + member.size() / 2)},
      {"truncated after the header", Bytes(member.begin(), member.begin() + 10)},
      {"member ends before the body", shortMember},
      {"garbage after the header", [&] { Bytes m(member.begin(), member.begin() + 10);
                                          Bytes g = bodyOf(5000, 9); return concat(m, g); }()},
  };
  for (const Case& c : cases) {
    for (bool bound : {false, true}) {
      // Cleared for each run, or the note left by the previous case would satisfy the check below.
      lastErrorFlags = 0;
      Bytes image = concat(headerFor(body.size(), true), c.after);
      TempFile f(image);
      ReadOnlyBytes r(image);
      if (bound) {
        startImageReading(imageHandleResource, r.base, r.size);
        ASSERT_EQ(readImageHeader(1), 1) << c.what;
      } else {
        ASSERT_EQ(openFile(f), 1) << c.what;
      }
      Bytes got = readBody(body.size(), 8192);
      EXPECT_LT(got.size(), body.size()) << c.what << (bound ? " (bound)" : " (file)");
      EXPECT_EQ(lastErrorFlags & ~0u, severityNote | errImageLoad) << c.what;
      // Closing and resetting come before the end of the scope, where the file is deleted and the
      // read-only pages are released, so the reader keeps no hold on either.
      if (imageSource >= 0) closeImageFile(imageSource);
      startImageReading(imageHandleNone, nullptr, 0);
    }
  }
}

// Seeded random damage to the member: reads end, never crash, never write past the buffer.
TEST_F(ImageReading, RandomlyDamagedMembersNeverOverrunOrHang) {
  Bytes body = bodyOf(40000, 4);
  Bytes member = gzipOf(body);
  std::mt19937 rng(20261218);
  for (int round = 0; round < 150; round++) {
    Bytes m = member;
    int flips = 1 + rng() % 8;
    // Damage starts at byte 10, leaving the gzip header intact so that inflate really runs. The
    // XOR value is 1 to 255, never 0, so each flip changes the byte it hits.
    for (int i = 0; i < flips; i++) m[10 + rng() % (m.size() - 10)] ^= uint8_t(1 + rng() % 255);
    // Every third round also cuts the member, to between 10 bytes and one less than its full
    // length.
    if (round % 3 == 0) m.resize(10 + rng() % (m.size() - 10));
    ReadOnlyBytes r(concat(headerFor(body.size(), true), m));
    startImageReading(imageHandleResource, r.base, r.size);
    ASSERT_EQ(readImageHeader(0), 1);
    Bytes got = readBody(body.size(), 3000);
    // A full body is allowed here, as the damage may touch only the checksum and length that
    // follow the deflate data.
    EXPECT_LE(got.size(), body.size());
    EXPECT_EQ(verifyConflateHeap(workArea), nullptr) << round;
  }
}

// Seeded random damage anywhere in a compressed image file, header included: every read ends.
TEST_F(ImageReading, RandomlyDamagedCompressedFilesEndEveryRead) {
  Bytes body = bodyOf(20000, 10);
  Bytes image = concat(headerFor(body.size(), true), gzipOf(body));
  std::mt19937 rng(332);
  for (int round = 0; round < 60; round++) {
    Bytes damaged = image;
    for (int i = 0, n = 1 + rng() % 4; i < n; i++) {
      // Half of the hits fall on bytes 40 to 239, the others from byte 512 on. The new value may
      // equal the old one, so a round can leave the image unchanged.
      size_t at = rng() % 2 ? 40 + rng() % 200 : 512 + rng() % (damaged.size() - 512);
      damaged[at] = uint8_t(rng());
    }
    // The cut can fall anywhere, even at 0 bytes, so the header read may fail; the body is read
    // only when it answers 1.
    if (round % 4 == 0) damaged.resize(rng() % damaged.size());
    TempFile f(damaged);
    uint32_t error = 0;
    ImageHandle h = openImageFile(f.path.c_str(), 0, &error);
    ASSERT_GE(h, 0);
    startImageReading(h, nullptr, 0);
    if (readImageHeader(0) == 1) {
      // A damaged header may claim an enormous body, so the request is capped at 1 MB to bound the
      // time and memory of a round.
      Bytes got = readBody(std::min<uint64_t>(imageBodyBytes(&imageHeader), 1 << 20), 5000);
      EXPECT_LE(got.size(), 1u << 20);
    }
    closeImageFile(h);
    startImageReading(imageHandleNone, nullptr, 0);
  }
  // The callbacks must also be paired on the reads that failed.
  EXPECT_EQ(pollingDepth, 0);
}

TEST_F(ImageReading, AWorkAreaTooSmallForAHeapIsANote) {
  workAreaBytes = conflateHeapMinBytes - 1;
  Bytes body = bodyOf(1000, 5);
  ReadOnlyBytes r(concat(headerFor(body.size(), true), gzipOf(body)));
  startImageReading(imageHandleResource, r.base, r.size);
  // The header is still read successfully; the small work area matters only at the first body
  // read, which needs the heap.
  ASSERT_EQ(readImageHeader(1), 1);
  uint8_t buf[100];
  EXPECT_EQ(readImageBytes(buf, sizeof buf), 0u);
  EXPECT_EQ(lastErrorFlags, severityNote | errImageLoad);
}

// A heap with room for zlib's state but not its window stops the engine.
TEST_F(ImageReading, RunningOutOfHeapWhileInflatingIsFatal) {
  Bytes body = bodyOf(1000, 6);
  Bytes image = concat(headerFor(body.size(), true), gzipOf(body));
  // The statement runs in a child process, because the fatal report ends it. The smaller work area
  // set there does not reach this process.
  EXPECT_EXIT(
      {
        workAreaBytes = conflateHeapMinBytes;
        ReadOnlyBytes r(image);
        startImageReading(imageHandleResource, r.base, r.size);
        readImageHeader(1);
        uint8_t buf[100];
        readImageBytes(buf, sizeof buf);
      },
      ::testing::ExitedWithCode(0x16B400), "");
}

// ---- the decompressor's heap ----

alignas(8) uint8_t heapArea[80000 + 64];

TEST(ConflateHeap, SetUpNeedsTheMinimumBlock) {
  EXPECT_EQ(oeConflateInitAlloc(heapArea, 32836), nullptr);
  // The answer is the stream, which lies behind 12 bytes of heap words. Of the smallest accepted
  // size, 32837 - 68 = 32769 bytes remain for blocks.
  EXPECT_EQ(oeConflateInitAlloc(heapArea, 32837), heapArea + 12);
  auto* h = reinterpret_cast<ConflateHeap*>(heapArea);
  EXPECT_EQ(h->top, addressOf(heapArea) + 68);
  EXPECT_EQ(h->rover, h->top);
  EXPECT_EQ(h->end, addressOf(heapArea) + 32837);
  EXPECT_EQ(conflateHeapIsValid(heapArea), 1);
  z_stream* s = reinterpret_cast<z_stream*>(heapArea + 12);
  // zlib hands opaque back as the first argument of each allocation, which is how the allocator
  // finds its heap.
  EXPECT_EQ(s->opaque, heapArea);
  EXPECT_EQ(s->zalloc, &conflateHeapAlloc);
}

TEST(ConflateHeap, BlockSizesHeadersAndAddresses) {
  oeConflateInitAlloc(heapArea, 80000);
  uint8_t* first = heapArea + 68;
  // Items of 4 bytes get a 4-byte header, smaller ones a 2-byte header, and the sum is rounded up
  // to a multiple of 4: 40 + 4 = 44, and below 10 + 2 = 12.
  EXPECT_EQ(conflateHeapAlloc(heapArea, 10, 4), first + 4);          // 44-byte block
  // The header stores half the block size less 2, here 20. Its 16 bits therefore reach 131074
  // bytes at most, which a request of 0x20000 bytes plus header exceeds.
  EXPECT_EQ(*reinterpret_cast<uint16_t*>(first), 44 / 2 - 2);
  EXPECT_EQ(conflateHeapAlloc(heapArea, 10, 1), first + 44 + 2);     // 12-byte block
  EXPECT_EQ(conflateHeapAlloc(heapArea, 1, 1), first + 56 + 2);      // smallest block: 8 bytes
  EXPECT_EQ(conflateHeapAlloc(heapArea, 0x7FFE, 2), first + 64 + 2);   // 65536 bytes
  EXPECT_EQ(conflateHeapAlloc(heapArea, 0x20000, 1), nullptr);      // above the block limit
  // The product wraps to 0 in 32 bits, so without an overflow check it would pass for a tiny
  // request.
  EXPECT_EQ(conflateHeapAlloc(heapArea, 0x80000000u, 4), nullptr);  // items * size overflows
  EXPECT_EQ(verifyConflateHeap(heapArea), nullptr);
}

TEST(ConflateHeap, FreedBlocksAreReusedSplitAndMerged) {
  oeConflateInitAlloc(heapArea, 80000);
  auto* h = reinterpret_cast<ConflateHeap*>(heapArea);
  uint8_t* a = static_cast<uint8_t*>(conflateHeapAlloc(heapArea, 100, 4));   // 404 bytes
  uint8_t* b = static_cast<uint8_t*>(conflateHeapAlloc(heapArea, 100, 4));
  uint8_t* c = static_cast<uint8_t*>(conflateHeapAlloc(heapArea, 1, 1));     // 2-byte header
  uint32_t top = h->top;
  conflateHeapFree(heapArea, c);                 // the top block lowers the top
  EXPECT_EQ(h->top, top - 8);
  conflateHeapFree(heapArea, a);                 // any other block is marked free
  EXPECT_EQ(h->rover, addressOf(a) - 4);
  // With the end pulled down, a new block can come only from freed ones.
  h->end = h->top + 4;                           // no room left above the top
  // The request takes 50 * 4 + 4 = 204 bytes and leaves 200, just what the next one needs: 49 * 4
  // + 4.
  EXPECT_EQ(conflateHeapAlloc(heapArea, 50, 4), a);            // the front 204 of a's 404 bytes
  EXPECT_EQ(conflateHeapAlloc(heapArea, 49, 4), a + 204);      // exactly the 200 left
  EXPECT_EQ(conflateHeapAlloc(heapArea, 1, 1), nullptr);
  conflateHeapFree(heapArea, a);
  conflateHeapFree(heapArea, a + 204);
  conflateHeapFree(heapArea, b);                 // b is the top block again
  EXPECT_EQ(h->top, addressOf(b) - 4);
  // Freeing b lowered the top, so the end must follow it or the next block could be taken from b's
  // old space.
  h->end = h->top + 4;
  EXPECT_EQ(conflateHeapAlloc(heapArea, 100, 4), a);           // the two halves merged
  EXPECT_EQ(verifyConflateHeap(heapArea), nullptr);
}

TEST(ConflateHeap, MergingNeverMakesABlockTooLargeForItsHeader) {
  static uint8_t big[0x70000];
  oeConflateInitAlloc(big, sizeof big);
  auto* h = reinterpret_cast<ConflateHeap*>(big);
  void* p[3];
  // Each block takes 0x1FF00 + 2 bytes, rounded up to 130820. The third stays allocated, so the
  // other two are marked free instead of lowering the top.
  for (auto& x : p) x = conflateHeapAlloc(big, 0x1FF00, 1);
  ASSERT_NE(p[2], nullptr);
  conflateHeapFree(big, p[0]);
  conflateHeapFree(big, p[1]);
  h->end = h->top + 4;
  // The request needs 130836 bytes. The two free neighbours have 261640 together, but a block of
  // that size cannot be written in a 16-bit header.
  EXPECT_EQ(conflateHeapAlloc(big, 0x1FF10, 1), nullptr);   // neither free block alone is enough
  EXPECT_EQ(verifyConflateHeap(big), nullptr);
  EXPECT_EQ(conflateHeapAlloc(big, 0x1FF00, 1), p[0]);
  EXPECT_EQ(conflateHeapAlloc(big, 0x1FF00, 1), p[1]);
}

// Seeded random allocation and release: blocks stay inside the heap and never overlap.
TEST(ConflateHeap, RandomUseKeepsBlocksInsideAndApart) {
  const uint32_t size = 60000;
  static uint8_t area[size + 256];
  // The 256 bytes past the heap's size keep this pattern, and the last loop checks that none was
  // touched.
  std::memset(area, 0x5A, sizeof area);
  oeConflateInitAlloc(area, size);
  std::mt19937 rng(7);
  struct Live { uint8_t* p; uint32_t n; uint8_t fill; };
  std::vector<Live> live;
  for (int step = 0; step < 5000; step++) {
    // About two steps in three allocate, so the heap tends to fill up and refusals occur; a null
    // answer is accepted and the step skipped.
    if (live.empty() || rng() % 3 != 0) {
      uint32_t itemSize = 1 + rng() % 4, items = 1 + rng() % 600;
      auto* p = static_cast<uint8_t*>(conflateHeapAlloc(area, items, itemSize));
      if (p == nullptr) continue;
      uint8_t fill = uint8_t(rng());
      std::memset(p, fill, items * itemSize);
      live.push_back({p, items * itemSize, fill});
    } else {
      size_t k = rng() % live.size();
      // The whole block is compared just before its release, which shows whether a block handed
      // out in the meantime overlapped it.
      for (uint32_t i = 0; i < live[k].n; i++)
        ASSERT_EQ(live[k].p[i], live[k].fill) << "a block was overwritten at step " << step;
      conflateHeapFree(area, live[k].p);
      live.erase(live.begin() + k);
    }
    ASSERT_EQ(verifyConflateHeap(area), nullptr) << step;
  }
  for (uint32_t i = size; i < sizeof area; i++) ASSERT_EQ(area[i], 0x5A) << "written past the end";
}

TEST(ConflateHeap, ValidityOfHeapWords) {
  oeConflateInitAlloc(heapArea, 40000);
  auto* h = reinterpret_cast<ConflateHeap*>(heapArea);
  // Each case breaks one rule: the end within its limits, the rover not below offset 68, the top
  // below the end, and the stream's opaque pointing at the heap. The upper limit belongs to
  // conflateHeapIsValid; the merging test sets up and verifies a larger area.
  struct Case { const char* what; void (*damage)(ConflateHeap*); } cases[] = {
      {"end too close", [](ConflateHeap* x) { x->end = addressOf(x) + 32835; }},
      {"end too far for an object heap", [](ConflateHeap* x) { x->end = addressOf(x) + 294981; }},
      {"rover below the blocks", [](ConflateHeap* x) { x->rover = addressOf(x) + 60; }},
      {"top at the end", [](ConflateHeap* x) { x->top = x->end; }},
      {"stream not pointing back", [](ConflateHeap* x) {
         reinterpret_cast<z_stream*>(x->stream)->opaque = nullptr; }},
  };
  for (const Case& c : cases) {
    // Setting up again undoes the previous damage, so each case fails for its own reason.
    oeConflateInitAlloc(heapArea, 40000);
    EXPECT_EQ(conflateHeapIsValid(heapArea), 1);
    c.damage(h);
    EXPECT_EQ(conflateHeapIsValid(heapArea), 0) << c.what;
  }
}

TEST(ConflateHeap, AStreamOverAHeapRoundTrips) {
  static uint8_t area[200000];
  z_stream* s = static_cast<z_stream*>(oeConflateInitAlloc(area, sizeof area));
  Bytes body = bodyOf(100000, 8);
  Bytes member = gzipOf(body);
  // The function behind the inflateInit2 macro is called directly, with the version text and
  // stream size given by hand. zlib refuses a different major version or a stream size other than
  // its own.
  ASSERT_EQ(inflateInit2_(s, 31, "1.1.4", 56), Z_OK);
  Bytes out(body.size());
  s->next_in = member.data();
  s->avail_in = member.size();
  s->next_out = out.data();
  s->avail_out = out.size();
  // Reaching the stream end also means that the gzip checksum and length matched.
  EXPECT_EQ(inflate(s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(out, body);
  EXPECT_EQ(inflateEnd(s), Z_OK);
  EXPECT_EQ(verifyConflateHeap(area), nullptr);
}

TEST(ConflateHeap, HeapObjectsMustBeFixedSpaceByteObjects) {
  alignas(8) static uint32_t bodyWords[20000];
  bodyWords[0] = 40000;   // the size word before the body
  // The header points just past the size word, as the heap set-up finds the body's size in the
  // word before it.
  ObjectHeader fixedBytes{addressOf(&bodyWords[1]), 0x1000, withSizeField(0, sizeCodeFixed)};
  ObjectHeader fixedPointers = fixedBytes;
  fixedPointers.flags |= hasPtrsBit;
  ObjectHeader ordinary = fixedBytes;
  ordinary.flags = withSizeField(0, sizeCodeExtended);
  // A small integer has no object header, so it must be refused before anything is read through
  // it.
  EXPECT_EQ(oeConflateInitHeapObj(makeSmallInteger(5)), nullptr);
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(&fixedPointers)), nullptr);
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(&ordinary)), nullptr);
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(&fixedBytes)), reinterpret_cast<uint8_t*>(&bodyWords[1]) + 12);
  // The size is read again at each call, so changing this word alone turns the accepted object
  // into a refused one.
  bodyWords[0] = 1000;   // too small for a heap
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(&fixedBytes)), nullptr);
}

TEST(ZlibLinks, NamesAndFunctionsInOrder) {
  ASSERT_EQ(zlibLinkCount, 40u);
  EXPECT_STREQ(zlibLinkTable[0].name, "adler32");
  EXPECT_STREQ(zlibLinkTable[37].name, "zlibVersion");
  EXPECT_STREQ(zlibLinkTable[38].name, "oeConflateInitHeapObj");
  EXPECT_STREQ(zlibLinkTable[39].name, "oeConflateInitAlloc");
  // Names and functions are checked separately, since a name in the right place does not show that
  // the pointer beside it belongs to it.
  EXPECT_EQ(zlibLinkTable[1].function, reinterpret_cast<const void*>(&crc32));
  EXPECT_EQ(zlibLinkTable[39].function, reinterpret_cast<const void*>(&oeConflateInitAlloc));
  for (uint32_t i = 0; i < zlibLinkCount; i++) EXPECT_NE(zlibLinkTable[i].function, nullptr) << i;
  using VersionFn = const char* (*)();
  // Calling through the table shows that the stored pointer works once cast back to its real type.
  EXPECT_STREQ(reinterpret_cast<VersionFn>(zlibLinkTable[37].function)(), zlibVersion());
}

}  // namespace
