// Test kit for loading: builder images and transformations that make them foreign, packed or damaged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A kernel image whose entry answers 7, built once per process (the model stays for comparing).
const std::vector<uint8_t>& kernelImage();
// Reads and writes a little-endian word of an image.
uint32_t imageWord(const std::vector<uint8_t>& image, uint32_t offset);
void setImageWord(std::vector<uint8_t>& image, uint32_t offset, uint32_t value);
// File offsets of the OldSpace data and OT of a builder image (one segment).
uint32_t oldDataOffset(const std::vector<uint8_t>& image);
uint32_t oldOtOffset(const std::vector<uint8_t>& image);
// The image as an engine of the other byte order would have written it.
std::vector<uint8_t> foreignByteOrder(const std::vector<uint8_t>& image);
// The image with its body as one gzip member (10-byte header, no name).
std::vector<uint8_t> gzipBody(const std::vector<uint8_t>& image);
// File offset of the first pointer slot that holds an object reference.
uint32_t firstReferenceSlotOffset(const std::vector<uint8_t>& image);
// Saved address of the object in a registry slot of the last image built.
uint32_t savedAddressOfRegistrySlot(int slot);
// The image as if saved from two OldSpace segments: the data and the OT each split near their
// middle, the second halves saved dataGap and otGap bytes higher, with a segment table.
std::vector<uint8_t> twoSegments(const std::vector<uint8_t>& image, uint32_t dataGap, uint32_t otGap);
// The saved address of a header in the second OT segment of twoSegments' image, and one in the
// gap between the two segments' tables.
uint32_t secondSegmentHeader(const std::vector<uint8_t>& split);
uint32_t headerBetweenSegments(const std::vector<uint8_t>& split);
// The image with everything its OldSpace holds saved as PermSpace instead (OldSpace empty).
std::vector<uint8_t> intoPermSpace(const std::vector<uint8_t>& image);
// The image with the body of its first byte object of 16 bytes or more moved into a LargeSpace
// chunk (fixed false) or a FixedSpace chunk (fixed true); the object's saved header in *moved.
std::vector<uint8_t> bodyIntoChunk(const std::vector<uint8_t>& image, bool fixed, uint32_t* moved);
// The image without the free block at the end of its OldSpace data: no free room at all.
std::vector<uint8_t> withoutFreeBlock(const std::vector<uint8_t>& image);
// The image with its first referenced byte object of 16 bytes or more saved as a survivor in
// pastSpace instead: its referrers point at the survivor and are listed in RT. Answers the
// object's saved OT address in *old and the number of its referrers in *referrers.
std::vector<uint8_t> objectIntoPastSpace(const std::vector<uint8_t>& image, uint32_t* old, uint32_t* referrers);
// The image with a copy of the object saved at `saved` (an ordinary body) as one more OldSpace
// object, its header first in the OT and its body last in the data; its saved address in *copy.
std::vector<uint8_t> withObjectCopy(const std::vector<uint8_t>& image, uint32_t saved, uint32_t* copy);
// Writes image bytes to name + ".im" in the test's working directory and answers the file's name.
std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes);
// A copy of the console engine named name + ".exe" with image bytes bound into it as resource
// 332 of type 332; answers the executable's name for runConsoleEngine.
std::string bindImage(const std::string& name, const std::vector<uint8_t>& image);
