// ibWriterReader.cpp: an independent reader of image files for the builder's tests: decodes and checks.
#include "ibWriterReader.h"

#include <cstring>

namespace {

// Reads a little-endian word of the file.
uint32_t le(const std::vector<uint8_t>& f, size_t at) {
    // Decodes an image file into an RdImage and checks it on the way, ending at the first fault.
    // rdReadImage goes from header words to section sizes, then reads the object table, attaches
    // each body, and last checks pointers and class formats, which need the bodies decoded. The
    // lookups then work on the filled map and answer null, 0 or an empty string for an unknown
    // address, so they can be chained. Word reads have no bounds check, which is why the file's
    // length is tested before any header word is read.
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

}  // namespace

uint32_t RdImage::word(uint32_t offset) const { return le(file, offset); }

const RdObject* RdImage::at(uint32_t oop) const {
    auto it = objects.find(oop);
    return it == objects.end() ? nullptr : &it->second;
}

// In an image that passed rdReadImage 0 can only mean absent, since a zero pointer slot is refused
// there.
uint32_t RdImage::slot(uint32_t oop, uint32_t index) const {
    const RdObject* o = at(oop);
    return o && o->hasPtrs() && index < o->words.size() ? o->words[index] : 0;
}

std::string RdImage::text(uint32_t oop) const {
    const RdObject* o = at(oop);
    return o ? std::string(o->bytes.begin(), o->bytes.end()) : std::string();
}

uint32_t RdImage::registrySlot(uint32_t index) const { return slot(word(124), index); }

std::string RdImage::className(uint32_t cls) const { return text(slot(cls, 3)); }

std::string rdReadImage(const std::vector<uint8_t>& file, RdImage* img) {
    // word() reads from this copy, so it is made before any header check; clearing the containers
    // lets a caller reuse one RdImage.
    img->file = file;
    img->objects.clear();
    img->otOrder.clear();
    if (file.size() < 512) return "file shorter than its header";
    if (file[40] != 9 || file[41] > 3) return "bad format version";
    if ((file[44] & 1) == 0) return "byte order flag clear";
    if (file[43] != 0) return "compressed body";
    uint32_t sum = 0;
    // Even bytes add to the low half and odd bytes to the high half: bytes 9 and 3 add 9 + 196608.
    // The 254 bytes of each kind total at most 64770, so neither half overflows. The stored sum at
    // 508 is left out.
    for (size_t i = 0; i <= 506; i += 2) sum += file[i] + 65536u * file[i + 1];
    if (sum != img->word(508)) return "checksum mismatch";
    if (img->word(120) != 0) return "more than one OldSpace segment";
    if (img->word(128) != 40) return "fixed registry slot count is not 40";
    if (img->word(200) != 0xF6D10000u) return "fixed word missing";
    // Sections in file order; their sizes must add up to the file.
    const uint32_t sizes[] = {img->word(188), img->word(196), img->word(84), img->word(92),
                              img->word(100), img->word(212), img->word(220), img->word(108),
                              img->word(116)};
    size_t total = 512;
    for (uint32_t s : sizes) {
        if (s % 4) return "section size not a multiple of 4";
        total += s;
    }
    if (total != file.size()) return "sections do not tile the file";
    if (img->word(116) % 12) return "OT size not a multiple of 12";
    // The first seven sections precede the object data, and the object table follows it as the
    // last.
    size_t dataAt = 512 + sizes[0] + sizes[1] + sizes[2] + sizes[3] + sizes[4] + sizes[5] + sizes[6];
    size_t otAt = dataAt + sizes[7];
    // These are saved addresses, while dataAt and otAt are file offsets; a body saved at p lies at
    // dataAt + (p - dataBase).
    uint32_t dataBase = img->word(104), dataBytes = sizes[7];
    uint32_t otStart = img->word(112), entries = sizes[8] / 12;
    auto isHeader = [&](uint32_t a) { return a >= otStart && a < otStart + 12 * entries && (a - otStart) % 12 == 0; };
    for (uint32_t e = 0; e < entries; ++e) {
        RdObject o;
        o.address = otStart + 12 * e;
        o.dataPtr = le(file, otAt + 12 * e);
        o.cls = le(file, otAt + 12 * e + 4);
        o.flags = le(file, otAt + 12 * e + 8);
        // Sizes up to 2015 stand in this field; 0x7E0 (2016) says that the size is in a word
        // before the body.
        uint32_t field = (o.flags >> 16) & 0x7FF;
        if (field > 0x7E0) return "LargeSpace or FixedSpace body in an image without those";
        img->objects[o.address] = o;
    }
    // Bodies must tile the data area in ascending order, each after its size word when extended.
    uint32_t expect = dataBase;
    // The last table entry owns the lowest body, so walking down the table walks up the data;
    // three entries are visited as 2, 1, 0.
    for (uint32_t e = entries; e-- > 0;) {
        RdObject& o = img->objects[otStart + 12 * e];
        img->otOrder.push_back(o.address);
        uint32_t field = (o.flags >> 16) & 0x7FF;
        // An empty object takes no data, so the expected address stays put.
        if (field == 0 && o.dataPtr == 0) continue;
        if (field == 0) return "empty object with a body pointer";
        if (field == 0x7E0) {
            o.extended = true;
            if (o.dataPtr != expect + 4) return "extended body not right after the previous body";
            o.size = le(file, dataAt + (o.dataPtr - 4 - dataBase));
            if (o.size <= 2015) return "extended size for a small body";
        } else {
            if (o.dataPtr != expect) return "body not right after the previous body";
            o.size = field;
        }
        // A body of 5 bytes takes 2 words; its 3 padding bytes must be zero unless it holds
        // pointers.
        uint32_t words = (o.size + 3) / 4;
        if (o.dataPtr + 4 * words > dataBase + dataBytes) return "body beyond the data area";
        size_t from = dataAt + (o.dataPtr - dataBase);
        o.bytes.assign(file.begin() + long(from), file.begin() + long(from + o.size));
        for (uint32_t w = 0; w < words; ++w) o.words.push_back(le(file, from + 4 * w));
        if (!o.hasPtrs())
            for (uint32_t b = o.size; b < 4 * words; ++b)
                if (file[from + b] != 0) return "non-zero bytes after a byte body";
        expect = o.dataPtr + 4 * words;
    }
    // What remains is the free-list block, a 70-word tree node with the heads in words 5..69.
    uint32_t block = img->word(140);
    // The block's 280 bytes are its 70 words, and they must end exactly where the data ends.
    if (block != expect || dataBase + dataBytes != block + 280) return "free-list block not at the data end";
    size_t blockAt = dataAt + (block - dataBase);
    if (le(file, blockAt) != 283) return "free-list block size word";
    if (le(file, blockAt + 20) != block) return "head 0 does not name the free block";
    if (img->word(148) != 1 || img->word(152) != 70) return "free counts";
    for (auto& [address, o] : img->objects) {
        if (!isHeader(o.cls)) return "class word is not a header";
        if (!o.hasPtrs()) continue;
        for (uint32_t v : o.words) {
            if (v == 0) return "zero pointer slot";
            // References have both low bits clear; odd words are immediates and need no header.
            if ((v & 3) == 2) return "slot with tag 10";
            if ((v & 1) == 0 && !isHeader(v)) return "slot names no header";
        }
    }
    if (!isHeader(img->word(124))) return "registry oop names no header";
    // Every instance has the shape its class's format states.
    for (auto& [address, o] : img->objects) {
        // The class word was checked above, so this finds an existing entry and never inserts into
        // the map being walked.
        const RdObject& c = img->objects[o.cls];
        if (!c.hasPtrs() || c.words.size() < 3 || (c.words[2] & 3) != 3) return "class without a format";
        uint32_t format = c.words[2] >> 2, named = format & 0xFF;
        bool pointers = (format & 0x4000) != 0, indexable = (format & 0x1000) != 0;
        if (o.hasPtrs() != pointers) return "pointer flag differs from the class format";
        // Format 0x4003 demands exactly 12 bytes; 0x5000, indexable with no named fields, takes
        // any size.
        if (pointers && (indexable ? o.size < 4 * named : o.size != 4 * named))
            return "instance size differs from the class format";
        bool weak = (format & 0x8000) != 0, ephemeron = (format & 0x10000) != 0;
        // Bit 14 is set for weak and ephemeron instances alike, bit 30 for ephemerons only.
        if (((o.flags >> 14) & 1) != uint32_t(weak || ephemeron) || ((o.flags >> 30) & 1) != uint32_t(ephemeron))
            return "weak or ephemeron flags differ from the class format";
    }
    return "";
}
