// ibWriter.cpp: writes a finished object graph as an image file (header, spaces, one OldSpace segment).
#include "ibWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ibModel.h"

namespace {

// Default sizes in bytes of the areas start-up lays out in front of the object spaces.
constexpr uint32_t kRegionBase = 0x01000000;
constexpr uint32_t kCodeBytes = 655360;
constexpr uint32_t kStackBytes = 40960;
constexpr uint32_t kSurvivorBytes = 61440;
constexpr uint32_t kEdenBytes = 307200;
constexpr uint32_t kLargeBytes = 204800;
constexpr uint32_t kFixedBytes = 204800;
constexpr uint32_t kSpaceRecordBytes = 36;
constexpr uint32_t kFixedRecordBytes = 32;
constexpr uint32_t kChunkEntryBytes = 20;
constexpr uint32_t kOtEntryBytes = 12;
constexpr uint32_t kMaxInlineSize = 2015;
constexpr uint32_t kSizeCodeExtended = 0x7E0;
constexpr uint32_t kFixedHeaderWord = 0xF6D10000;
constexpr uint32_t kFreeListHeads = 65;

// Header flag bits.
constexpr uint32_t kFlagGCSpecial = 1u << 14;
constexpr uint32_t kFlagImmutable = 1u << 27;
constexpr uint32_t kFlagEphemeronNotWeak = 1u << 30;
constexpr uint32_t kFlagHasPtrs = 1u << 31;

// Saved header address of every model object of the last image written, by index.
std::vector<uint32_t> gAddress;
// The image text of the images written.
std::string gImageText;
// The memory-policy words of the images written.
IbMemoryPolicy gPolicy = ibBuilderPolicy;

// Appends a little-endian word.
void putWord(std::vector<uint8_t>& out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
}

// Stores a little-endian word at an offset.
void setWord(uint8_t* p, uint32_t offset, uint32_t w) {
    for (int i = 0; i < 4; ++i) p[offset + i] = uint8_t(w >> (8 * i));
}

// Sets *error and answers false.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Byte size of an object's body.
uint32_t bodyBytes(IbOop o) {
    return ibHasPointers(o) ? ibSlotCount(o) * 4 : uint32_t(ibBytesOf(o).size());
}

// The saved form of a slot value: an object's header address, or the immediate itself.
uint32_t savedOop(IbOop v) { return ibIsObject(v) ? gAddress[ibIndexOf(v)] : v; }

}  // namespace

// Keeps the image text for the images written next.
void ibSetImageText(const std::string& text) { gImageText = text.substr(0, 100); }

// Keeps the policy words for the images that follow.
void ibSetMemoryPolicy(const IbMemoryPolicy& policy) { gPolicy = policy; }

// Lays the saved spaces out as start-up would with the default sizes.
IbSavedLayout ibSavedLayout() {
    IbSavedLayout l;
    l.regionBase = kRegionBase;
    l.pastStart = kRegionBase + kCodeBytes + kStackBytes;
    uint32_t eden = l.pastStart + kSurvivorBytes + 4 + kSurvivorBytes + 4;
    l.permBase = eden + kEdenBytes + 4 + kSpaceRecordBytes;
    l.largeBase = l.permBase;
    l.largeTable = l.largeBase + kLargeBytes - kChunkEntryBytes;
    l.fixedBase = l.largeBase + kLargeBytes + kFixedRecordBytes;
    l.fixedTable = l.fixedBase + kFixedBytes - kChunkEntryBytes;
    l.segmentBase = l.fixedBase + kFixedBytes;
    l.dataStart = l.segmentBase + kSpaceRecordBytes;
    return l;
}

// Sums the header's 16-bit halves as the loader defines the checksum.
uint32_t ibHeaderChecksum(const uint8_t* h) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i <= 506; i += 2) sum += uint32_t(h[i]) + 65536u * uint32_t(h[i + 1]);
    return sum;
}

// Answers the saved header address of an object of the last image written.
uint32_t ibSavedAddressOf(uint32_t oop) {
    if (!ibIsObject(oop) || ibIndexOf(oop) >= gAddress.size()) return 0;
    return gAddress[ibIndexOf(oop)];
}

// Lays out the finished graph in one OldSpace segment and writes header and spaces.
bool ibWriteImageBytes(std::vector<uint8_t>* out, std::string* error) {
    IbOop registry = ibRegistry();
    if (registry == ibNone) return fail(error, "the object graph is not finished");
    const IbSavedLayout l = ibSavedLayout();
    uint32_t count = ibObjectCount();  // index 0 is no object
    if (count < 2) return fail(error, "the object graph is empty");
    uint32_t objects = count - 1;

    // Bodies in object order from dataStart; the free block for the free-list heads at the end.
    std::vector<uint32_t> bodyAt(count, 0);
    uint32_t fill = l.dataStart;
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t bytes = bodyBytes(ibOopOfIndex(i));
        if (bytes == 0) continue;
        if (bytes > kMaxInlineSize) fill += 4;
        bodyAt[i] = fill;
        fill += (bytes + 3) / 4 * 4;
    }
    uint32_t freeBlock = fill;
    fill += ibFreeListBlockWords * 4;
    uint32_t dataBytes = fill - l.dataStart;
    uint32_t otStart = fill + ibSavedOldSpaceGap;
    uint32_t otEnd = otStart + kOtEntryBytes * (objects - 1);
    gAddress.assign(count, 0);
    for (uint32_t i = 1; i < count; ++i) gAddress[i] = otEnd - kOtEntryBytes * (i - 1);

    std::vector<uint8_t> img(ibHeaderBytes, 0);
    uint8_t* h = img.data();
    h[ibHdrFormatMajor] = 9;
    h[ibHdrFormatMinor] = 3;
    h[ibHdrSnapshotKind] = 0;
    h[ibHdrCompression] = 0;
    h[ibHdrByteOrder] = 1;
    const uint8_t writerStamp[4] = {0x39, 0x29, 0x39, 0x50};
    std::memcpy(h + ibHdrWriterStamp, writerStamp, 4);
    setWord(h, ibHdrSurvivorBase, l.pastStart);
    setWord(h, ibHdrPastStart, l.pastStart);
    setWord(h, ibHdrPastBytes, 0);
    setWord(h, ibHdrLargeDataBase, l.largeBase);
    setWord(h, ibHdrLargeDataBytes, 0);
    setWord(h, ibHdrLargeTableBase, l.largeTable);
    setWord(h, ibHdrLargeTableBytes, kChunkEntryBytes);
    setWord(h, ibHdrOldDataBase, l.dataStart);
    setWord(h, ibHdrOldDataBytes, dataBytes);
    setWord(h, ibHdrOldOtStart, otStart);
    setWord(h, ibHdrOldOtBytes, kOtEntryBytes * objects);
    setWord(h, ibHdrExtraSegments, 0);
    setWord(h, ibHdrRegistry, savedOop(registry));
    setWord(h, ibHdrFixedSlots, ibRegistrySlots);
    setWord(h, ibHdrOtFreeHead, 0);
    setWord(h, ibHdrOtFreeCount, 0);
    setWord(h, ibHdrFreeListBlock, freeBlock);
    setWord(h, ibHdrFreeBlockCount, 1);
    setWord(h, ibHdrFreeWords, ibFreeListBlockWords);
    uint32_t lastHash = 0;
    for (uint32_t i = 1; i < count; ++i) lastHash = ibHashOf(ibOopOfIndex(i));
    setWord(h, ibHdrLastHash, lastHash);
    for (uint32_t k = 0; k < 3; ++k) {
        setWord(h, ibHdrPolicy0 + 4 * k, gPolicy[k]);
        setWord(h, ibHdrPolicy4 + 4 * k, gPolicy[4 + k]);
    }
    setWord(h, ibHdrPolicy3, gPolicy[3]);
    setWord(h, ibHdrPermBase, l.permBase);
    setWord(h, ibHdrPermDataBytes, 0);
    setWord(h, ibHdrPermOtStart, l.permBase);
    setWord(h, ibHdrPermOtBytes, 0);
    setWord(h, ibHdrFixedWord, kFixedHeaderWord);
    setWord(h, ibHdrPermFreeChain, 0);
    setWord(h, ibHdrFixedDataBase, l.fixedBase);
    setWord(h, ibHdrFixedDataBytes, 0);
    setWord(h, ibHdrFixedTableBase, l.fixedTable);
    setWord(h, ibHdrFixedTableBytes, kChunkEntryBytes);
    std::memcpy(h + ibHdrImageText, gImageText.data(), std::min<size_t>(gImageText.size(), 100));
    const char* notice = "Built by stimage from Smalltalk sources.";
    std::memcpy(h + ibHdrNotice, notice, std::strlen(notice));
    setWord(h, ibHdrChecksum, ibHeaderChecksum(h));

    // LargeSpace and FixedSpace: no data, one free chunk entry each reaching its table.
    for (uint32_t base : {l.largeBase, l.fixedBase}) {
        uint32_t table = base == l.largeBase ? l.largeTable : l.fixedTable;
        putWord(img, 0);
        putWord(img, 0);
        putWord(img, 0);
        putWord(img, base);
        putWord(img, (table - base) / 4);
    }

    // OldSpace data: bodies in object order (extended ones after their size word), then the block.
    for (uint32_t i = 1; i < count; ++i) {
        IbOop o = ibOopOfIndex(i);
        uint32_t bytes = bodyBytes(o);
        if (bytes == 0) continue;
        if (bytes > kMaxInlineSize) putWord(img, bytes);
        if (ibHasPointers(o)) {
            for (uint32_t k = 0; k < ibSlotCount(o); ++k) {
                IbOop v = ibSlotAt(o, k);
                if (v == ibNone || (ibIsObject(v) && ibIndexOf(v) >= count))
                    return fail(error, "object " + std::to_string(i) + " has an empty slot");
                putWord(img, savedOop(v));
            }
        } else {
            const std::vector<uint8_t>& b = ibBytesOf(o);
            img.insert(img.end(), b.begin(), b.end());
            while (img.size() % 4) img.push_back(0);
        }
    }
    putWord(img, ibFreeListBlockWords * 4 + 3);
    for (uint32_t k = 1; k < 5; ++k) putWord(img, 0);
    putWord(img, freeBlock);  // head 0: the size tree, whose only node is this block
    for (uint32_t k = 1; k < kFreeListHeads; ++k) putWord(img, 0);

    // OldSpace OT, lowest entry first: the last object made lies lowest.
    for (uint32_t i = count - 1; i >= 1; --i) {
        IbOop o = ibOopOfIndex(i);
        IbOop cls = ibClassOf(o);
        if (!ibIsObject(cls)) return fail(error, "object " + std::to_string(i) + " has no class");
        uint32_t bytes = bodyBytes(o);
        uint32_t flags = ibHashOf(o) & 0x3FFF;
        flags |= (bytes > kMaxInlineSize ? kSizeCodeExtended : bytes) << 16;
        if (ibHasPointers(o)) flags |= kFlagHasPtrs;
        if (ibIsWeak(o)) flags |= kFlagGCSpecial;
        if (ibIsEphemeron(o)) flags |= kFlagGCSpecial | kFlagEphemeronNotWeak;
        if (ibIsImmutable(o)) flags |= kFlagImmutable;
        putWord(img, bodyAt[i]);
        putWord(img, savedOop(cls));
        putWord(img, flags);
    }
    *out = std::move(img);
    return true;
}

// Writes the image bytes to a file.
bool ibWriteImageFile(const std::string& path, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ibWriteImageBytes(&bytes, error)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(error, "cannot create " + path);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return fail(error, "cannot write " + path);
    return true;
}
