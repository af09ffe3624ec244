// The I/O descriptor list, the file and pipe operations, and the descriptor primitives of files.
#include "platpc/ntFiles.h"

#include <windows.h>

#include <cstdlib>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntProcessInfo.h"
#include "platpc/ntSemaphores.h"
#include "platpc/ntSockets.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

IoDescriptor* ioDescriptorHead = nullptr;
const IoOperations* socketIoOperations = nullptr;

namespace {

IoDescriptor* iterationCursor = nullptr;

const IoOperations fileOperations = {fileDescRead, fileDescWrite, fileDescAvailable};
const IoOperations pipeOperations = {fileDescRead, fileDescWrite, pipeDescAvailable};

// The operations of a kind, or 0.
const IoOperations* operationsOf(uint32_t kind) {
    switch (kind) {
    case ioKindFile: return &fileOperations;
    case ioKindSocket: return socketIoOperations;
    case ioKindPipe: return &pipeOperations;
    default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The descriptor list
// ---------------------------------------------------------------------------------------------

void linkIoDescriptor(IoDescriptor* d) {
    if (!ioDescriptorHead) {
        d->next = d->prev = d;
    } else {
        d->next = ioDescriptorHead;
        d->prev = ioDescriptorHead->prev;
        ioDescriptorHead->prev->next = d;
        ioDescriptorHead->prev = d;
    }
    ioDescriptorHead = d;
}

IoDescriptor* newIoDescriptor(uint32_t kind, uint32_t* errorOut) {
    const IoOperations* ops = operationsOf(kind);
    if (!ops) {
        *errorOut = ioInvalidRequest;
        return nullptr;
    }
    auto* d = static_cast<IoDescriptor*>(std::calloc(1, sizeof(IoDescriptor)));
    if (!d) {
        *errorOut = ioNoMemory;
        return nullptr;
    }
    d->readSlot = semRegistryAllocate();
    d->writeSlot = d->readSlot < 0 ? -1 : semRegistryAllocate();
    if (d->readSlot < 0 || d->writeSlot < 0) {
        if (d->readSlot >= 0) semRegistryFree(d->readSlot);
        std::free(d);
        return nullptr;
    }
    d->read = ops->read;
    d->write = ops->write;
    d->available = ops->available;
    d->kind = kind;
    d->readPending = d->writePending = 1;
    linkIoDescriptor(d);
    return d;
}

// Both slots were taken when the descriptor was made, slot 0 included, so both go back.
void freeIoDescriptor(IoDescriptor* d) {
    if (!isIoDescriptor(d)) return;
    if (iterationCursor == d) iterationCursor = d->next == ioDescriptorHead ? nullptr : d->next;
    if (d->next == d) {
        ioDescriptorHead = nullptr;
        iterationCursor = nullptr;
    } else {
        d->prev->next = d->next;
        d->next->prev = d->prev;
        if (ioDescriptorHead == d) ioDescriptorHead = d->next;
    }
    if (d->readSlot >= 0) semRegistryFree(d->readSlot);
    if (d->writeSlot >= 0) semRegistryFree(d->writeSlot);
    std::free(d);
}

int isIoDescriptor(const void* address) {
    if (!address || !ioDescriptorHead) return 0;
    const IoDescriptor* d = ioDescriptorHead;
    do {
        if (d == address) return 1;
        d = d->next;
    } while (d != ioDescriptorHead);
    return 0;
}

IoDescriptor* findIoDescriptor(uint32_t handle) {
    if (!ioDescriptorHead) return nullptr;
    IoDescriptor* d = ioDescriptorHead;
    do {
        if (d->handle == handle) return d;
        d = d->next;
    } while (d != ioDescriptorHead);
    return nullptr;
}

// The cursor always names the descriptor the next call answers, so freeing the answered one is safe.
IoDescriptor* firstIoDescriptor() {
    iterationCursor = ioDescriptorHead;
    return nextIoDescriptor();
}

IoDescriptor* nextIoDescriptor() {
    IoDescriptor* d = iterationCursor;
    if (d) iterationCursor = d->next == ioDescriptorHead ? nullptr : d->next;
    return d;
}

// ---------------------------------------------------------------------------------------------
// File and pipe operations
// ---------------------------------------------------------------------------------------------

namespace {

HANDLE osHandle(const IoDescriptor* d) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(d->handle)); }

}  // namespace

// ReadFile of up to bytes bytes.
int fileDescRead(IoDescriptor* d, void* buffer, uint32_t bytes, uint32_t* bytesOut, uint32_t* errorOut) {
    DWORD done = 0;
    if (!ReadFile(osHandle(d), buffer, bytes, &done, nullptr)) {
        *errorOut = GetLastError();
        return 0;
    }
    *bytesOut = done;
    return 1;
}

// In append mode the position moves to the end first; then WriteFile.
int fileDescWrite(IoDescriptor* d, void* buffer, uint32_t bytes, uint32_t* bytesOut, uint32_t* errorOut) {
    if (d->append) {
        SetLastError(0);
        if (SetFilePointer(osHandle(d), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
            *errorOut = GetLastError();
            return 0;
        }
    }
    DWORD done = 0;
    if (!WriteFile(osHandle(d), buffer, bytes, &done, nullptr)) {
        *errorOut = GetLastError();
        return 0;
    }
    *bytesOut = done;
    return 1;
}

// A file cannot tell what is ready to read: the request is invalid.
int fileDescAvailable(IoDescriptor*, uint32_t*, uint32_t* errorOut) {
    *errorOut = ioInvalidRequest;
    return 0;
}

// The bytes waiting in a pipe.
int pipeDescAvailable(IoDescriptor* d, uint32_t* countOut, uint32_t* errorOut) {
    DWORD available = 0;
    if (!PeekNamedPipe(osHandle(d), nullptr, 0, nullptr, &available, nullptr)) {
        *errorOut = GetLastError();
        return 0;
    }
    *countOut = available;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Descriptor primitives
// ---------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t errorSlotX = 0, handleObjectX = 1;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// Fails with a copy of failure code 9 carrying the OS error.
uint32_t failOs(uint32_t error, uint32_t argCount) {
    return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(error))), argCount);
}
// The value itself, or through the interrupt service when an interrupt waits.
uint32_t deliverPolling(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

// True for a pointer object with at least n fields.
bool hasFields(oop object, uint32_t n) {
    return isObjectRef(object) && object != 0 && hasPtrs(hdr(object)) && hdr(object)->dataPtr != 0 &&
           objDataSize(hdr(object)) >= 4 * n;
}
// Stores into field 0 of an accessor or error holder.
void setErrorSlot(oop object, oop value) { storeOop(hdr(object), errorSlotX, value); }
void setErrorCode(oop object, uint32_t code) { setErrorSlot(object, makeSmallInteger(static_cast<int32_t>(code))); }

// The handle object of an accessor: a non-pointer object of at least one word, or 0.
ObjectHeader* handleObjectOf(oop accessor) {
    if (!hasFields(accessor, 2)) return nullptr;
    oop h = objBody(hdr(accessor))[handleObjectX];
    if (!isObjectRef(h) || h == 0 || hasPtrs(hdr(h)) || hdr(h)->dataPtr == 0 || objDataSize(hdr(h)) < 4) return nullptr;
    return hdr(h);
}

// The listed descriptor an accessor's handle object names, or 0 (a forged or stale word names none).
IoDescriptor* descriptorOf(oop accessor) {
    ObjectHeader* h = handleObjectOf(accessor);
    if (!h) return nullptr;
    auto* d = reinterpret_cast<IoDescriptor*>(static_cast<uintptr_t>(objBody(h)[0]));
    return isIoDescriptor(d) ? d : nullptr;
}

// Fails after putting 22 in the accessor's error slot (when it has one).
uint32_t failInvalid(oop accessor, uint32_t k, uint32_t argCount) {
    if (hasFields(accessor, 1)) setErrorCode(accessor, ioInvalidRequest);
    return fail(k, argCount);
}
// Fails with code 0 after putting the OS error in the error slot.
uint32_t failWithError(oop accessor, uint32_t error, uint32_t argCount) {
    setErrorCode(accessor, error);
    return fail(0, argCount);
}

// A non-negative integer object (SmallInteger or LargePositiveInteger) as 64 bits; false otherwise.
bool nonNegative64(oop value, uint64_t* out) {
    if (isSmallInteger(value)) {
        if (smallIntegerValue(value) < 0) return false;
        *out = static_cast<uint64_t>(smallIntegerValue(value));
        return true;
    }
    if (!isObjectRef(value) || value == 0 || classOf(value) != sysOop(largePositiveIntegerClassOopX)) return false;
    return oopToCInteger(out, value, 1, 8) == 1 && *out <= static_cast<uint64_t>(INT64_MAX);
}

// Moves the file pointer; answers the new position, or false with the OS error.
bool seekTo(HANDLE h, int64_t distance, DWORD method, uint64_t* position, uint32_t* error) {
    LARGE_INTEGER to, now;
    to.QuadPart = distance;
    if (!SetFilePointerEx(h, to, &now, method)) {
        *error = GetLastError();
        return false;
    }
    *position = static_cast<uint64_t>(now.QuadPart);
    return true;
}

// The integer object of an unsigned 64-bit value.
oop integerOf(uint64_t v) { return unsigned64ToOop(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)); }

// Checks a read or write request: buffer, start and count; the body address of the first byte, or 0.
uint8_t* requestBytes(oop buffer, oop start, oop count, bool intoBuffer) {
    if (!isObjectRef(buffer) || buffer == 0 || hasPtrs(hdr(buffer)) || hdr(buffer)->dataPtr == 0) return nullptr;
    if (intoBuffer && (hdr(buffer)->flags & isImmutableBit)) return nullptr;
    if (!isSmallInteger(start) || !isSmallInteger(count)) return nullptr;
    int32_t s = smallIntegerValue(start), n = smallIntegerValue(count);
    if (s < 1 || n < 1) return nullptr;
    if (static_cast<uint64_t>(s) + static_cast<uint64_t>(n) - 1 > objDataSize(hdr(buffer))) return nullptr;
    return reinterpret_cast<uint8_t*>(objBody(hdr(buffer))) + (s - 1);
}

// The shared body of reads and writes.
uint32_t transfer(oop receiver, oop buffer, oop start, oop count, bool reading) {
    IoDescriptor* d = descriptorOf(receiver);
    uint8_t* bytes = d ? requestBytes(buffer, start, count, reading) : nullptr;
    if (!bytes) return failInvalid(receiver, 3, 3);
    uint32_t done = 0, error = 0;
    IoReadWriteFn op = reading ? d->read : d->write;
    if (!op(d, bytes, static_cast<uint32_t>(smallIntegerValue(count)), &done, &error)) return failWithError(receiver, error, 3);
    setErrorSlot(receiver, nilOop());
    return deliverPolling(makeSmallInteger(static_cast<int32_t>(done)));
}

}  // namespace

extern "C" {

// 650: opens or creates a file; the holder receives nil, 22, 12 or the OS error.
static uint32_t primFileOpen(oop, oop name, oop access, oop creation, oop holder) {
    if (errorClassIndex < 0 || !hasFields(holder, 1) || !isKindOf(holder, sysOop(static_cast<uint32_t>(errorClassIndex))))
        return fail(3, 4);
    char path[ioPathBytes];
    bool modesOk = isSmallInteger(access) && isSmallInteger(creation) && smallIntegerValue(access) >= 0 &&
                   smallIntegerValue(access) <= 4 && smallIntegerValue(creation) >= 0 && smallIntegerValue(creation) <= 4;
    if (!modesOk || !copyStringToC(name, reinterpret_cast<uint8_t*>(path), ioPathBytes - 1)) {
        setErrorCode(holder, ioInvalidRequest);
        return fail(3, 4);
    }
    static const DWORD accessRights[5] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, GENERIC_WRITE,
                                          GENERIC_READ | GENERIC_WRITE};
    static const DWORD dispositions[5] = {OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING, CREATE_ALWAYS, CREATE_NEW};
    int32_t a = smallIntegerValue(access);
    DWORD rights = accessRights[a];
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           dispositions[smallIntegerValue(creation)], FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrorCode(holder, GetLastError());
        return fail(0, 4);
    }
    bool append = a >= 3;
    if (append) SetFilePointer(h, 0, nullptr, FILE_END);
    uint32_t error = ioNoMemory;
    uint32_t kind = GetFileType(h) == FILE_TYPE_PIPE ? ioKindPipe : ioKindFile;
    IoDescriptor* d = newIoDescriptor(kind, &error);
    ObjectHeader* handleObject = d ? allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0) : nullptr;
    if (!handleObject) {
        if (d) freeIoDescriptor(d);
        CloseHandle(h);
        setErrorCode(holder, ioNoMemory);
        return fail(0, 4);
    }
    d->handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    d->append = append ? 1 : 0;
    d->readOnly = (rights & GENERIC_WRITE) ? 0 : 1;
    objBody(handleObject)[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
    setErrorSlot(holder, nilOop());
    return deliverPolling(oopOf(handleObject));
}

// 651: closes the file, frees its descriptor and clears the handle object's word.
static uint32_t primFileClose(oop receiver) {
    IoDescriptor* d = descriptorOf(receiver);
    if (!d) return failInvalid(receiver, 4, 0);
    if (!CloseHandle(osHandle(d))) {
        uint32_t error = GetLastError();
        setErrorCode(receiver, error);
        return failOs(error, 0);
    }
    freeIoDescriptor(d);
    objBody(handleObjectOf(receiver))[0] = 0;
    setErrorSlot(receiver, nilOop());
    return receiver;
}

// 660, 679: reads count bytes into the buffer from index start.
static uint32_t primDescRead(oop receiver, oop buffer, oop start, oop count) {
    return transfer(receiver, buffer, start, count, true);
}

// 661, 680: writes count bytes of the buffer from index start.
static uint32_t primDescWrite(oop receiver, oop buffer, oop start, oop count) {
    return transfer(receiver, buffer, start, count, false);
}

// 662: moves to a position, or to the end for nil; answers the new position.
static uint32_t primDescSeek(oop receiver, oop position) {
    IoDescriptor* d = descriptorOf(receiver);
    uint64_t to = 0;
    if (!d || (position != nilOop() && !nonNegative64(position, &to))) return failInvalid(receiver, 3, 1);
    uint64_t now = 0;
    uint32_t error = 0;
    bool ok = position == nilOop() ? seekTo(osHandle(d), 0, FILE_END, &now, &error)
                                   : seekTo(osHandle(d), static_cast<int64_t>(to), FILE_BEGIN, &now, &error);
    if (!ok) return failWithError(receiver, error, 1);
    oop answer = integerOf(now);
    if (!answer) return fail(1, 1);
    setErrorSlot(receiver, nilOop());
    return answer;
}

// 664: cuts or extends the file to size bytes; the position is left at the new end.
static uint32_t primDescTruncate(oop receiver, oop size) {
    IoDescriptor* d = descriptorOf(receiver);
    uint64_t to = 0;
    if (!d || !nonNegative64(size, &to)) return failInvalid(receiver, 3, 1);
    uint64_t now = 0;
    uint32_t error = 0;
    if (!seekTo(osHandle(d), static_cast<int64_t>(to), FILE_BEGIN, &now, &error)) return failWithError(receiver, error, 1);
    if (!SetEndOfFile(osHandle(d))) return failWithError(receiver, GetLastError(), 1);
    setErrorSlot(receiver, nilOop());
    return receiver;
}

// 665: writes the OS buffers of a file opened for writing to the disk.
static uint32_t primDescFlush(oop receiver) {
    IoDescriptor* d = descriptorOf(receiver);
    if (!d) return failInvalid(receiver, 4, 0);
    if (!d->readOnly && !FlushFileBuffers(osHandle(d))) return failWithError(receiver, GetLastError(), 0);
    setErrorSlot(receiver, nilOop());
    return deliverPolling(receiver);
}

// 666: the file's size; when the OS cannot say, the end position, found without losing the current one.
static uint32_t primDescSize(oop receiver) {
    IoDescriptor* d = descriptorOf(receiver);
    if (!d) return failInvalid(receiver, 4, 0);
    HANDLE h = osHandle(d);
    uint64_t size = 0;
    LARGE_INTEGER reported;
    if (GetFileSizeEx(h, &reported)) {
        size = static_cast<uint64_t>(reported.QuadPart);
    } else {
        uint64_t saved = 0, back = 0;
        uint32_t error = 0;
        if (!seekTo(h, 0, FILE_CURRENT, &saved, &error)) return failWithError(receiver, error, 0);
        size = saved;
        if (!d->append) {
            if (!seekTo(h, 0, FILE_END, &size, &error) ||
                !seekTo(h, static_cast<int64_t>(saved), FILE_BEGIN, &back, &error))
                return failWithError(receiver, error, 0);
        }
    }
    oop answer = integerOf(size);
    if (!answer) return fail(1, 0);
    setErrorSlot(receiver, nilOop());
    return answer;
}

// 667: locks (true) or unlocks (false) length bytes from the current position.
static uint32_t primDescLock(oop receiver, oop lock, oop length) {
    IoDescriptor* d = descriptorOf(receiver);
    uint64_t bytes = 0;
    if (!d || (lock != trueOop() && lock != falseOop()) || !nonNegative64(length, &bytes))
        return failInvalid(receiver, 3, 2);
    uint64_t at = 0;
    uint32_t error = 0;
    if (!seekTo(osHandle(d), 0, FILE_CURRENT, &at, &error)) return failWithError(receiver, error, 2);
    DWORD atLow = static_cast<DWORD>(at), atHigh = static_cast<DWORD>(at >> 32);
    DWORD lenLow = static_cast<DWORD>(bytes), lenHigh = static_cast<DWORD>(bytes >> 32);
    BOOL ok = lock == trueOop() ? LockFile(osHandle(d), atLow, atHigh, lenLow, lenHigh)
                                : UnlockFile(osHandle(d), atLow, atHigh, lenLow, lenHigh);
    if (!ok) return failWithError(receiver, GetLastError(), 2);
    setErrorSlot(receiver, nilOop());
    return receiver;
}

// 669: the bytes that can be read without waiting, as the descriptor's kind tells.
static uint32_t primDescAvailable(oop receiver) {
    IoDescriptor* d = descriptorOf(receiver);
    if (!d) return failInvalid(receiver, 0, 0);
    uint32_t count = 0, error = 0;
    if (!d->available(d, &count, &error)) return failWithError(receiver, error, 0);
    oop answer = unsigned32ToOop(count);
    if (!answer) return fail(1, 0);
    setErrorSlot(receiver, nilOop());
    return answer;
}

// 611: the buffer size to use with this descriptor.
static uint32_t primDescBufferSize(oop receiver) {
    if (!descriptorOf(receiver)) return failInvalid(receiver, 4, 0);
    setErrorSlot(receiver, nilOop());
    return makeSmallInteger(static_cast<int32_t>(ioBufferSize));
}

// 612: the OS handle as an integer.
static uint32_t primDescHandle(oop receiver) {
    IoDescriptor* d = descriptorOf(receiver);
    if (!d || d->handle == 0) return fail(4, 0);
    oop answer = unsigned32ToOop(d->handle);
    if (!answer) return fail(1, 0);
    setErrorSlot(receiver, nilOop());
    return answer;
}

}  // extern "C"

void registerIoPrimitives() {
    registerPrimitive(611, reinterpret_cast<const void*>(primDescBufferSize), 0);
    registerPrimitive(612, reinterpret_cast<const void*>(primDescHandle), 0);
    registerPrimitive(650, reinterpret_cast<const void*>(primFileOpen), 4);
    registerPrimitive(651, reinterpret_cast<const void*>(primFileClose), 0);
    for (uint32_t n : {660u, 679u}) registerPrimitive(n, reinterpret_cast<const void*>(primDescRead), 3);
    for (uint32_t n : {661u, 680u}) registerPrimitive(n, reinterpret_cast<const void*>(primDescWrite), 3);
    registerPrimitive(662, reinterpret_cast<const void*>(primDescSeek), 1);
    registerPrimitive(664, reinterpret_cast<const void*>(primDescTruncate), 1);
    registerPrimitive(665, reinterpret_cast<const void*>(primDescFlush), 0);
    registerPrimitive(666, reinterpret_cast<const void*>(primDescSize), 0);
    registerPrimitive(667, reinterpret_cast<const void*>(primDescLock), 2);
    registerPrimitive(669, reinterpret_cast<const void*>(primDescAvailable), 0);
}

void platInitPrimitives() {
    registerIoPrimitives();
    registerFileSystemPrimitives();
    registerSocketPrimitives();
}
