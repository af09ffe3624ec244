// ibWriterReader.h: an independent reader of image files for the builder's tests: decodes and checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One decoded OT entry (a header) with its body.
struct RdObject {
    uint32_t address = 0;
    uint32_t dataPtr = 0;
    uint32_t cls = 0;
    uint32_t flags = 0;
    uint32_t size = 0;                 // body bytes (from the header or the size word)
    bool extended = false;
    std::vector<uint32_t> words;       // the body as words (bytes rounded up)
    std::vector<uint8_t> bytes;        // the body's bytes
    bool hasPtrs() const { return (flags >> 31) & 1; }
    uint32_t hash() const { return flags & 0x3FFF; }
};

// A decoded image: header words, the OldSpace objects by saved address and in OT order.
struct RdImage {
    std::vector<uint8_t> file;
    std::map<uint32_t, RdObject> objects;  // by header address
    std::vector<uint32_t> otOrder;         // header addresses, highest first
    uint32_t word(uint32_t offset) const;  // header word
    const RdObject* at(uint32_t oop) const;
    uint32_t slot(uint32_t oop, uint32_t index) const;       // 0 when absent
    std::string text(uint32_t oop) const;                    // bytes of a byte object
    uint32_t registrySlot(uint32_t index) const;
    std::string className(uint32_t cls) const;               // name Symbol of a class (field 3)
};

// Reads and checks an image: header, checksum, section sizes, OT and data tiling, every pointer
// slot and class word; answers "" or the first fault found.
std::string rdReadImage(const std::vector<uint8_t>& file, RdImage* image);
