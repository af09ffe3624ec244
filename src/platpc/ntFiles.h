// I/O descriptors (open files, pipes and sockets as the image holds them), the file primitives and the file-system primitives.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct IoDescriptor;

// The three operations of a descriptor's kind; each answers 1, or 0 with the OS error in errorOut.
using IoReadWriteFn = int (*)(IoDescriptor* d, void* buffer, uint32_t bytes, uint32_t* bytesOut, uint32_t* errorOut);
using IoAvailableFn = int (*)(IoDescriptor* d, uint32_t* countOut, uint32_t* errorOut);

// The C-heap record of one open file, pipe or socket (13 words, zero-filled when made).
struct IoDescriptor {
    IoDescriptor* next;      // circular list
    IoDescriptor* prev;
    uint32_t handle;         // the OS file handle or socket
    IoReadWriteFn read;
    IoReadWriteFn write;
    IoAvailableFn available;
    uint32_t kind;           // ioKindFile, ioKindSocket or ioKindPipe
    uint32_t append;         // 1: every write goes to the end of the file
    uint32_t readOnly;       // 1: opened without write access
    int32_t readSlot;        // Semaphore registry slots and pending flags of the two directions
    uint32_t readPending;
    int32_t writeSlot;
    uint32_t writePending;
};
static_assert(sizeof(IoDescriptor) == 52, "a descriptor is thirteen words");

constexpr uint32_t ioKindFile = 0, ioKindSocket = 1, ioKindPipe = 2;
// The invalid-request code the image sees in an error slot, and the no-memory code.
constexpr int32_t ioInvalidRequest = 22, ioNoMemory = 12;
// Path buffers: 259 characters and the terminator.
constexpr uint32_t ioPathBytes = 260;
// The buffer size the image is told to use.
constexpr uint32_t ioBufferSize = 4096;

// The head of the descriptor list (0 when empty).
extern IoDescriptor* ioDescriptorHead;
// The socket code's operations for kind 1; while unset no socket descriptor can be made.
struct IoOperations {
    IoReadWriteFn read;
    IoReadWriteFn write;
    IoAvailableFn available;
};
extern const IoOperations* socketIoOperations;

// A zeroed descriptor of the kind with two registry slots, linked in as the new head; 0 with
// errorOut 12 when memory is short, 22 for a kind without operations, 0 (error untouched) when
// no registry slot can be had.
IoDescriptor* newIoDescriptor(uint32_t kind, uint32_t* errorOut);
// Unlinks a listed descriptor, gives back its two registry slots and frees it; others are ignored.
void freeIoDescriptor(IoDescriptor* d);
// Inserts a descriptor before the head; it becomes the head.
void linkIoDescriptor(IoDescriptor* d);
// 1 when the address is that of a listed descriptor.
int isIoDescriptor(const void* address);
// The listed descriptor with that OS handle or socket, or 0.
IoDescriptor* findIoDescriptor(uint32_t handle);
// An iteration over the list from the head; 0 at the end. The current one may be freed between calls.
IoDescriptor* firstIoDescriptor();
IoDescriptor* nextIoDescriptor();

// The operations of kinds 0 and 2.
int fileDescRead(IoDescriptor* d, void* buffer, uint32_t bytes, uint32_t* bytesOut, uint32_t* errorOut);
int fileDescWrite(IoDescriptor* d, void* buffer, uint32_t bytes, uint32_t* bytesOut, uint32_t* errorOut);
int fileDescAvailable(IoDescriptor* d, uint32_t* countOut, uint32_t* errorOut);
int pipeDescAvailable(IoDescriptor* d, uint32_t* countOut, uint32_t* errorOut);

// Primitives 611, 612, 650, 651, 660-662, 664-667, 669, 679 and 680.
void registerIoPrimitives();
// Primitives 1600-1609, 1620-1622 and 1690.
void registerFileSystemPrimitives();
// The descriptor primitives, then the file-system primitives.
void platInitPrimitives();
