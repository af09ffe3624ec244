// Test kit for loading: builder images and transformations that make them foreign, packed or damaged.
#include "mmLoad/mmLoadKit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "ibImage.h"
#include "ibModel.h"
#include "ibWriter.h"
#include "mman/mmImageHeader.h"
#include "support/runEngine.h"

// Builds one small evaluation image and derives variants from it as byte vectors, which can then
// be written to a file or bound into an executable. The transformations take an image by const
// reference and return an altered copy, so the cached base stays intact. They navigate with
// imageWord and two offset helpers: a body's file offset is the data offset plus its saved address
// minus header word 104. A 12-byte OT entry holds body address, class and flags; bit 31 marks a
// pointer body, and bits 16 to 26 give its byte size, or 0x7E0 when the size stands in the word
// before the body. Byte swapping and packing belong last in a chain, because the other functions
// read header and body as plain native words.
const std::vector<uint8_t>& kernelImage() {
    static std::vector<uint8_t> image;
    // Emptiness is the mark that nothing has been built yet, so the build runs on first use and
    // later calls share the result. A build error is recorded without ending the test, and the
    // vector is returned either way.
    if (image.empty()) {
        std::string error;
        if (!ibBuildEvalImage("", "3 + 4", &image, &error)) ADD_FAILURE() << error;
    }
    return image;
}

// Copies through memcpy because the offset need not be aligned in memory. The word is read in the
// host's byte order, and the caller must keep offset + 4 within the image.
uint32_t imageWord(const std::vector<uint8_t>& image, uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, image.data() + offset, 4);
    return w;
}

void setImageWord(std::vector<uint8_t>& image, uint32_t offset, uint32_t value) {
    std::memcpy(image.data() + offset, &value, 4);
}

// Body parts in front of the OldSpace data, as the header sizes them.
uint32_t oldDataOffset(const std::vector<uint8_t>& image) {
    uint32_t offset = imageHeaderBytes;
    // The sizes are in bytes and empty parts add 0, so an image with just two 20-byte table
    // entries in front has its data at imageHeaderBytes + 40. A transformation that inserts or
    // grows one of these parts must update its size word, or every later offset is wrong.
    for (uint32_t field : {188u, 196u, 84u, 92u, 100u, 212u, 220u}) offset += imageWord(image, field);
    return offset;
}

uint32_t oldOtOffset(const std::vector<uint8_t>& image) {
    // This is the OT only while nothing stands between it and the data. In an image from
    // twoSegments the result is the start of the segment table, which secondSegmentHeader relies
    // on.
    return oldDataOffset(image) + imageWord(image, 108);
}

// Every body word swapped, then non-pointer bodies given the byte order such a writer keeps:
// bytes stay in order, Float words are swapped, Double bodies reversed, 16-bit elements swapped;
// RT's body holds addresses, which such a writer keeps as words of its own order.
std::vector<uint8_t> foreignByteOrder(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out = image;
    uint32_t data = oldDataOffset(image), ot = oldOtOffset(image), savedData = imageWord(image, 104);
    uint32_t floatClass = savedAddressOfRegistrySlot(9), doubleClass = savedAddressOfRegistrySlot(32);
    uint32_t wide1 = savedAddressOfRegistrySlot(29), wide2 = savedAddressOfRegistrySlot(30);
    uint32_t rt = savedAddressOfRegistrySlot(31), savedOt = imageWord(image, 112);
    // Swapping everything first settles the OT, the size words and the pointer bodies; what
    // follows only corrects exceptions. From here on, sizes, classes and flags must be read from
    // image, since out already holds foreign words.
    for (uint32_t i = imageHeaderBytes; i + 4 <= out.size(); i += 4) setImageWord(out, i, __builtin_bswap32(imageWord(out, i)));
    for (uint32_t e = ot; e + 12 <= image.size(); e += 12) {
        uint32_t dataPtr = imageWord(image, e), cls = imageWord(image, e + 4), flags = imageWord(image, e + 8);
        uint32_t field = (flags >> 16) & 0x7FF;
        // Pointer bodies are finished after the general swap, and entries without an address or
        // size have no body to correct. RT is recognised by its saved OT address, computed from
        // the entry's distance to the start of the OT.
        if ((flags & 0x80000000u) || dataPtr == 0 || field == 0 || savedOt + (e - ot) == rt) continue;
        uint32_t at = data + (dataPtr - savedData);
        // The size word itself stays swapped in out, so the length comes from the native original.
        uint32_t bytes = field == 0x7E0 ? imageWord(image, at - 4) : field;
        uint32_t words = (bytes + 3) / 4;
        for (uint32_t k = 0; k < words; k++) {
            uint32_t w = imageWord(out, at + 4 * k);
            if (cls == floatClass) continue;
            // The general swap turned bytes 1 2 3 4 into 4 3 2 1; exchanging the halves gives 2 1
            // 4 3, which is each 16-bit element swapped in its place. The other non-pointer
            // bodies, Double apart, are swapped back to 1 2 3 4.
            if (cls == wide1 || cls == wide2) setImageWord(out, at + 4 * k, (w >> 16) | (w << 16));
            else if (cls != doubleClass) setImageWord(out, at + 4 * k, __builtin_bswap32(w));
        }
        // Both words of a Double are already reversed singly, so exchanging them reverses all
        // eight bytes: 1..8 became 4 3 2 1 8 7 6 5 and ends as 8 7 6 5 4 3 2 1.
        if (cls == doubleClass)
            for (uint32_t k = 0; k + 1 < words; k += 2) {
                uint32_t a = imageWord(out, at + 4 * k), b = imageWord(out, at + 4 * k + 4);
                setImageWord(out, at + 4 * k, b);
                setImageWord(out, at + 4 * k + 4, a);
            }
    }
    // Survivors (after an empty PermSpace): non-pointer bodies keep their bytes in order too.
    uint32_t past = imageHeaderBytes + imageWord(image, 188) + imageWord(image, 196);
    // Survivors have no OT entry: each is a 12-byte header followed by its body padded to whole
    // words, so the next one is found by walking. A 17-byte body takes 5 words and advances a by
    // 32. The three header words stay swapped; just the body is restored from the original.
    for (uint32_t a = past; a < past + imageWord(image, 84);) {
        uint32_t flags = imageWord(image, a + 8), field = (flags >> 16) & 0x7FF;
        uint32_t words = (field + 3) / 4;
        if (!(flags & 0x80000000u))
            for (uint32_t k = 0; k < words; k++) setImageWord(out, a + 12 + 4 * k, imageWord(image, a + 12 + 4 * k));
        a += 12 + 4 * words;
    }
    ImageHeader h;
    std::memcpy(&h, out.data(), sizeof h);
    h.byteOrder = 0;
    swapImageHeaderWords(&h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

std::vector<uint8_t> gzipBody(const std::vector<uint8_t>& image) {
    // The header stays unpacked in front and only the bytes after it are compressed. Byte 43 is
    // set to 1 in the copy to mark the packed body.
    std::vector<uint8_t> out(image.begin(), image.begin() + imageHeaderBytes);
    out[43] = 1;
    z_stream z{};
    // Window bits of 31 ask zlib for a gzip wrapper rather than a zlib one.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The extra 1024 bytes leave room for a body that hardly shrinks, so that a single deflate
    // call with Z_FINISH can reach the end of the stream.
    std::vector<uint8_t> packed(image.size() + 1024);
    z.next_in = const_cast<uint8_t*>(image.data() + imageHeaderBytes);
    z.avail_in = static_cast<uInt>(image.size() - imageHeaderBytes);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

uint32_t firstReferenceSlotOffset(const std::vector<uint8_t>& image) {
    uint32_t data = oldDataOffset(image), ot = oldOtOffset(image), savedData = imageWord(image, 104);
    for (uint32_t e = ot; e + 12 <= image.size(); e += 12) {
        uint32_t dataPtr = imageWord(image, e), flags = imageWord(image, e + 8);
        uint32_t field = (flags >> 16) & 0x7FF;
        // Looks at pointer bodies whose size stands in the flags; 0x7E0 and above are passed over
        // because the field is then no byte count.
        if (!(flags & 0x80000000u) || dataPtr == 0 || field == 0 || field >= 0x7E0) continue;
        uint32_t at = data + (dataPtr - savedData);
        // A reference has its two low bits clear, so slots holding tagged values are skipped. The
        // result is a file offset, and 0 can mean "none found" because the header occupies the
        // start of the file.
        for (uint32_t k = 0; k < field / 4; k++)
            if ((imageWord(image, at + 4 * k) & 3) == 0) return at + 4 * k;
    }
    return 0;
}

uint32_t savedAddressOfRegistrySlot(int slot) {
    // The answer comes from the builder's current registry and not from an image argument, so it
    // fits images made from that same builder state.
    return ibSavedAddressOf(ibSlotAt(ibRegistry(), static_cast<uint32_t>(slot)));
}

// Moves every saved address past the split points up by the gaps, then writes the body with
// the segment table between the data and the OT.
std::vector<uint8_t> twoSegments(const std::vector<uint8_t>& image, uint32_t dataGap, uint32_t otGap) {
    std::vector<uint8_t> in = image;
    uint32_t data = oldDataOffset(in), ot = oldOtOffset(in);
    uint32_t savedData = imageWord(in, 104), dataBytes = imageWord(in, 108);
    uint32_t savedOt = imageWord(in, 112), otBytes = imageWord(in, 116);
    uint32_t entries = otBytes / 12;
    // With 101 entries the first segment gets 50, and the split lies 600 bytes above savedOt.
    // Splitting at a multiple of 12 keeps every header whole.
    uint32_t otSplit = savedOt + 12 * (entries / 2);
    // The data split: the body start nearest the middle.
    uint32_t dataSplit = savedData, middle = savedData + dataBytes / 2;
    for (uint32_t e = ot; e < ot + otBytes; e += 12) {
        uint32_t dataPtr = imageWord(in, e), field = (imageWord(in, e + 8) >> 16) & 0x7FF;
        if (dataPtr == 0 || field == 0 || field > 0x7E0) continue;
        // A body with a size word in front starts at that word, so size and body land in the same
        // segment. The chosen start is the highest one not above the middle; if there is none, the
        // split stays at savedData.
        uint32_t start = field == 0x7E0 ? dataPtr - 4 : dataPtr;
        if (start <= middle && start > dataSplit) dataSplit = start;
    }
    auto mapData = [&](uint32_t a) { return a >= dataSplit ? a + dataGap : a; };
    // Slots may hold tagged values or addresses outside the OT, so only aligned values in the
    // upper half of the OT's range are moved.
    auto mapHeader = [&](uint32_t x) { return (x & 3) == 0 && x >= otSplit && x < savedOt + otBytes ? x + otGap : x; };
    for (uint32_t e = ot; e < ot + otBytes; e += 12) {
        uint32_t dataPtr = imageWord(in, e), cls = imageWord(in, e + 4), flags = imageWord(in, e + 8);
        uint32_t field = (flags >> 16) & 0x7FF;
        if (cls == 0) continue;
        setImageWord(in, e + 4, mapHeader(cls));
        if (dataPtr == 0 || field == 0 || field > 0x7E0) continue;
        // Only the stored address changes. The body keeps its place in the file, which is why the
        // lines below go on computing offsets from the old dataPtr.
        setImageWord(in, e, mapData(dataPtr));
        if (!(flags & 0x80000000u)) continue;
        uint32_t bytes = field == 0x7E0 ? imageWord(in, data + (dataPtr - savedData) - 4) : field;
        for (uint32_t k = 0; k < bytes / 4; k++) {
            uint32_t at = data + (dataPtr - savedData) + 4 * k;
            setImageWord(in, at, mapHeader(imageWord(in, at)));
        }
    }
    setImageWord(in, 124, mapHeader(imageWord(in, 124)));
    setImageWord(in, 140, mapData(imageWord(in, 140)));
    setImageWord(in, 120, 1);
    std::vector<uint8_t> out(in.begin(), in.begin() + ot);
    // Two rows of four words: data start, data bytes, OT start, OT bytes. With an OT of 100
    // entries at 0x2000 and an otGap of 0x1000, the second row gives 0x3258 and 600 bytes. The
    // total sizes in header words 108 and 116 stay as they were.
    const uint32_t table[8] = {savedData, dataSplit - savedData, savedOt, otSplit - savedOt,
                               dataSplit + dataGap, savedData + dataBytes - dataSplit, otSplit + otGap,
                               savedOt + otBytes - otSplit};
    for (uint32_t w : table)
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), in.begin() + ot, in.end());
    return out;
}

// The segment table lies just before the OT in twoSegments' image.
uint32_t secondSegmentHeader(const std::vector<uint8_t>& split) {
    // Offset 24 is the seventh table word, the new address of the first header in the upper OT
    // segment.
    return imageWord(split, oldOtOffset(split) + 24);
}

uint32_t headerBetweenSegments(const std::vector<uint8_t>& split) {
    // One header below the upper segment; this lies in the gap, in neither segment, provided otGap
    // was at least 12.
    return imageWord(split, oldOtOffset(split) + 24) - 12;
}

// The OldSpace data and OT become PermSpace's, in front of the other parts of the body.
std::vector<uint8_t> intoPermSpace(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out(image.begin(), image.begin() + imageHeaderBytes);
    uint32_t data = oldDataOffset(image), ot = oldOtOffset(image);
    // Data and OT move as one run, and the parts that preceded them follow. Since header words 188
    // and 196 are overwritten below, the input's own PermSpace must be empty.
    out.insert(out.end(), image.begin() + data, image.end());
    out.insert(out.end(), image.begin() + imageHeaderBytes, image.begin() + data);
    // PermSpace takes over the old saved addresses, so no reference in any body has to change.
    // OldSpace is left with zero sizes at other addresses.
    setImageWord(out, 184, imageWord(image, 104));
    setImageWord(out, 188, imageWord(image, 108));
    setImageWord(out, 192, imageWord(image, 112));
    setImageWord(out, 196, imageWord(image, 116));
    setImageWord(out, 104, 0x70000000);
    setImageWord(out, 108, 0);
    setImageWord(out, 112, 0x70001000);
    setImageWord(out, 116, 0);
    (void)ot;
    return out;
}

// The chunk data and a two-entry table (the used chunk above the free last one) take the place
// of the builder's one free entry; the old body is left as a gap in OldSpace.
std::vector<uint8_t> bodyIntoChunk(const std::vector<uint8_t>& image, bool fixed, uint32_t* moved) {
    std::vector<uint8_t> in = image;
    uint32_t data = oldDataOffset(in), ot = oldOtOffset(in), savedData = imageWord(in, 104);
    uint32_t entry = 0, bytes = 0;
    for (uint32_t e = ot; e + 12 <= in.size(); e += 12) {
        uint32_t flags = imageWord(in, e + 8), field = (flags >> 16) & 0x7FF;
        // Takes the first used non-pointer object of at least 16 bytes whose size stands in its
        // flags. Having no references in its body, it can be copied as plain bytes.
        if (imageWord(in, e + 4) != 0 && !(flags & 0x80000000u) && field >= 16 && field < 0x7E0) {
            entry = e;
            bytes = field;
            break;
        }
    }
    EXPECT_NE(entry, 0u);
    *moved = imageWord(in, 112) + (entry - ot);
    uint32_t body = data + (imageWord(in, entry) - savedData);
    // One word is added for the size in front of the body, and fixed chunks round up from two
    // bytes more. A 16-byte body thus takes 5 words in LargeSpace and 6 in FixedSpace.
    uint32_t words = fixed ? (bytes + 5) / 4 + 1 : (bytes + 3) / 4 + 1;
    uint32_t base = imageWord(in, fixed ? 208 : 88), table = imageWord(in, fixed ? 216 : 96);
    std::vector<uint8_t> chunk(4 * words, 0);
    std::memcpy(chunk.data(), &bytes, 4);
    std::memcpy(chunk.data() + 4, in.data() + body, bytes);
    // Rows are five words long and the table grows downwards by one: the free row is at table -
    // 20, the used one at table, and they link to each other. With base 0x1000, table 0x2000 and 6
    // words, the free row starts at 0x1018 and covers (0x1FEC - 0x1018) / 4 = 1013 words.
    const uint32_t entries[10] = {table, 0, 0, base + 4 * words, (table - 20 - base - 4 * words) / 4,
                                  0, table - 20, *moved, base, words};
    // The address points past the chunk's size word. The size field becomes the marker for the
    // space, while the other flag bits are kept.
    setImageWord(in, entry, base + 4);
    setImageWord(in, entry + 8, (imageWord(in, entry + 8) & ~0x7FF0000u) | ((fixed ? 0x7E2u : 0x7E1u) << 16));
    setImageWord(in, fixed ? 212 : 92, 4 * words);
    setImageWord(in, fixed ? 216 : 96, table - 20);
    setImageWord(in, fixed ? 220 : 100, 40);
    // Builder body: LargeSpace table entry, FixedSpace table entry, OldSpace data and OT.
    uint32_t replaced = imageHeaderBytes + (fixed ? 20 : 0);
    std::vector<uint8_t> out(in.begin(), in.begin() + replaced);
    out.insert(out.end(), chunk.begin(), chunk.end());
    for (uint32_t w : entries)
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), in.begin() + replaced + 20, in.end());
    return out;
}

// The builder puts a 70-word free block last in the data; cut it out of the file and the header.
std::vector<uint8_t> withoutFreeBlock(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out = image;
    uint32_t end = oldDataOffset(out) + imageWord(out, 108), block = ibFreeListBlockWords * 4;
    // The block's first word is its byte size plus 3, so 70 words read as 283. Checking it guards
    // against cutting off live bodies if the builder's layout changes.
    EXPECT_EQ(imageWord(out, end - block), block + 3) << "the data does not end with the free block";
    out.erase(out.begin() + (end - block), out.begin() + end);
    // The size must shrink with the file, or oldOtOffset would miss the OT. The OT's saved address
    // is unchanged, so no reference needs adjusting.
    setImageWord(out, 108, imageWord(out, 108) - block);
    setImageWord(out, 140, 0);
    setImageWord(out, 148, 0);
    setImageWord(out, 152, 0);
    return out;
}

// The survivor lies first in pastSpace; its OT entry becomes free and its old body a gap.
std::vector<uint8_t> objectIntoPastSpace(const std::vector<uint8_t>& image, uint32_t* old, uint32_t* referrers) {
    std::vector<uint8_t> in = image;
    uint32_t data = oldDataOffset(in), ot = oldOtOffset(in), savedData = imageWord(in, 104);
    uint32_t savedOt = imageWord(in, 112), pastStart = imageWord(in, 80);
    auto bodyAt = [&](uint32_t e) { return data + (imageWord(in, e) - savedData); };
    // Pointer slots of every used pointer object, as file offsets.
    std::vector<uint32_t> slots;
    for (uint32_t e = ot; e + 12 <= in.size(); e += 12) {
        uint32_t flags = imageWord(in, e + 8), field = (flags >> 16) & 0x7FF;
        if (imageWord(in, e + 4) == 0 || !(flags & 0x80000000u) || field == 0) continue;
        uint32_t bytes = field == 0x7E0 ? imageWord(in, bodyAt(e) - 4) : field;
        for (uint32_t k = 0; k < bytes / 4; k++) slots.push_back(bodyAt(e) + 4 * k);
    }
    uint32_t entry = 0;
    for (uint32_t e = ot; e + 12 <= in.size() && !entry; e += 12) {
        uint32_t flags = imageWord(in, e + 8), field = (flags >> 16) & 0x7FF;
        if (imageWord(in, e + 4) == 0 || (flags & 0x80000000u) || field < 16 || field >= 0x7E0) continue;
        uint32_t a = savedOt + (e - ot);
        // The object must be referenced from some pointer slot, otherwise there would be no
        // referrer to redirect. The outer loop ends at the first match.
        for (uint32_t s : slots)
            if (imageWord(in, s) == a) entry = e;
    }
    EXPECT_NE(entry, 0u);
    *old = savedOt + (entry - ot);
    uint32_t bytes = (imageWord(in, entry + 8) >> 16) & 0x7FF;
    std::vector<uint8_t> past(12 + (bytes + 3) / 4 * 4, 0);
    // The survivor carries its own header, and its body address is pastStart + 12, directly behind
    // it. Class and flags are copied before the old entry is cleared below.
    uint32_t words[3] = {pastStart + 12, imageWord(in, entry + 4), imageWord(in, entry + 8)};
    std::memcpy(past.data(), words, 12);
    std::memcpy(past.data() + 12, in.data() + bodyAt(entry), bytes);
    // Referrers point at the survivor, carry inRt and are listed in RT (registry slot 31).
    uint32_t rtEntry = ot + (savedAddressOfRegistrySlot(31) - savedOt);
    uint32_t rtBody = bodyAt(rtEntry), listed = 0;
    for (uint32_t e = ot; e + 12 <= in.size(); e += 12) {
        uint32_t flags = imageWord(in, e + 8), field = (flags >> 16) & 0x7FF;
        if (imageWord(in, e + 4) == 0 || !(flags & 0x80000000u) || field == 0) continue;
        uint32_t n = (field == 0x7E0 ? imageWord(in, bodyAt(e) - 4) : field) / 4;
        bool refers = false;
        for (uint32_t k = 0; k < n; k++)
            if (imageWord(in, bodyAt(e) + 4 * k) == *old) {
                setImageWord(in, bodyAt(e) + 4 * k, pastStart);
                refers = true;
            }
        if (!refers) continue;
        // An object is listed once however many of its slots were redirected, so referrers counts
        // objects and not slots. RT is filled from its first slot, overwriting what stood there,
        // and needs a slot for each referrer.
        setImageWord(in, e + 8, flags | 0x10000000u);
        setImageWord(in, rtBody + 4 * listed++, savedOt + (e - ot));
    }
    *referrers = listed;
    for (int k = 0; k < 3; k++) setImageWord(in, entry + 4 * k, 0);
    setImageWord(in, 84, static_cast<uint32_t>(past.size()));
    // The survivor goes directly behind the header, which is its proper place only when PermSpace
    // is empty.
    std::vector<uint8_t> out(in.begin(), in.begin() + imageHeaderBytes);
    out.insert(out.end(), past.begin(), past.end());
    out.insert(out.end(), in.begin() + imageHeaderBytes, in.end());
    return out;
}

// The new header takes the OT's lowest place and the new body follows the data area's last one.
std::vector<uint8_t> withObjectCopy(const std::vector<uint8_t>& image, uint32_t saved, uint32_t* copy) {
    uint32_t data = oldDataOffset(image), ot = oldOtOffset(image), savedData = imageWord(image, 104);
    uint32_t dataBytes = imageWord(image, 108), savedOt = imageWord(image, 112);
    uint32_t entry = ot + (saved - savedOt), flags = imageWord(image, entry + 8);
    uint32_t bytes = (flags >> 16) & 0x7FF;
    EXPECT_LT(bytes, 0x7E0u) << "the copied object's body size stands in its header";
    uint32_t body = data + (imageWord(image, entry) - savedData);
    // Adding at the data's upper end and the OT's lower end leaves all existing addresses valid.
    // The saved address space needs a free stretch between the two.
    std::vector<uint8_t> out(image.begin(), image.begin() + data + dataBytes);
    out.insert(out.end(), image.begin() + body, image.begin() + body + (bytes + 3) / 4 * 4);
    out.insert(out.end(), image.begin() + data + dataBytes, image.begin() + ot);
    // Class and flags are shared with the original, and the body is copied word for word, so a
    // pointer object's copy refers to the same objects. With savedOt at 0x5000 the new header is
    // at 0x4FF4, and a 17-byte body adds 20 bytes of data.
    for (uint32_t w : {savedData + dataBytes, imageWord(image, entry + 4), flags})
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), image.begin() + ot, image.end());
    setImageWord(out, 108, dataBytes + (bytes + 3) / 4 * 4);
    setImageWord(out, 112, savedOt - 12);
    setImageWord(out, 116, imageWord(image, 116) + 12);
    *copy = savedOt - 12;
    return out;
}

// Writes image bytes to a file of the test's working directory and answers its name.
std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string file = name + ".im";
    // Binary mode keeps the C library from translating newline bytes within the image. If opening
    // fails, the test is marked as failed but the name is still returned.
    FILE* f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return file;
}

// A copy of the console engine with image bytes bound into it as resource 332 of type 332.
std::string bindImage(const std::string& name, const std::vector<uint8_t>& image) {
    std::string exe = builtBinDirectory() + "\\" + name + ".exe";
    // FALSE lets the copy replace an executable left by an earlier run under the same name.
    EXPECT_TRUE(CopyFileA(builtExecutable("qrntoec.exe").c_str(), exe.c_str(), FALSE));
    // FALSE keeps the engine's existing resources beside the new one.
    HANDLE update = BeginUpdateResourceA(exe.c_str(), FALSE);
    EXPECT_NE(update, nullptr);
    EXPECT_TRUE(UpdateResourceA(update, MAKEINTRESOURCEA(332), MAKEINTRESOURCEA(332), 0,
                                const_cast<uint8_t*>(image.data()), static_cast<DWORD>(image.size())));
    // The change reaches the executable only here; FALSE means write it rather than discard it.
    // The result is the bare file name, without the directory.
    EXPECT_TRUE(EndUpdateResourceA(update, FALSE));
    return name + ".exe";
}
