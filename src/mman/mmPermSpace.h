// PermSpace: one segment-like area of objects that live as long as the image, and its free chain.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The PermSpace record (data from its base, OT down from its top).
extern SpaceRecord permSpace;
// Chain of free areas inside PermSpace data (word 0 link, bit 0 for one-word blocks; word 1 words).
extern uint32_t permFreeChain;
extern uint32_t permFreeBlocks;
extern uint32_t permFreeWords;

// Sets up an empty PermSpace in [base, base + bytes).
void initPermSpace(uint32_t base, uint32_t bytes);
// Takes an OT entry and a body from the untouched room of PermSpace (loading and tests only).
ObjectHeader* allocPermForLoading(oop cls, uint32_t bytes, uint32_t flags, oop fill);
void freePermObject(ObjectHeader* h);
void makePermPlaceholder(ObjectHeader* h);
void pushPermFreeEntry(ObjectHeader* h, uint32_t area, uint32_t words);
void freeBodyArea(ObjectHeader* h, uint32_t area, uint32_t words);
void setAllPermMarks(int flag);
void setPermSpaceEmpty(uint32_t address);
void permFreeListIntoOldSpace();

// Writes the data area, then the OT entries in use; adds the bytes to *outBytes; 0 or an OS error.
uint32_t writePermSpace(uint32_t (*write)(void* file, const void* bytes, uint32_t count), void* file, uint32_t* outBytes);

// Walks the PermSpace OT and data and the free chain; text of the first fault, or 0.
const char* verifyPermSpace();
