// Callbacks from C into Smalltalk: callback blocks in executable memory, their thunks, argument copies and C results.
#include "platpc/ntCallback.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "ext/exSendMessage.h"
#include "ext/exThapi.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "platpc/ntCall16.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCodeHeap.h"
#include "platpc/ntDiag.h"
#include "platpc/ntIdle.h"
#include "stack/stPrimitive.h"

// Executable memory for the blocks: chunks of whole pages, handed out upward and never reused,
// so that a thunk once made stays code (a freed block reports late calls instead of running
// another callback).
constexpr uint32_t chunkBytes = 64 * 1024;
constexpr uint32_t blockAlignment = 16;
struct CodeChunk {
    uint8_t* base;
    uint32_t used;
};
constexpr uint32_t maxChunks = 256;
static CodeChunk chunks[maxChunks];
static uint32_t chunkCount = 0;

// The live blocks the engine made, as addresses; a freed or unknown address is refused.
static uint32_t* liveBlocks = nullptr;
static uint32_t liveCount = 0, liveCapacity = 0;

// Calls made to blocks after they were freed.
static std::atomic<uint32_t> lateCallbackCalls{0};

// Failure elements of 386 and 388.
constexpr int32_t failNoRoom = 1, failNotMade = 2, failBadArgument = 3;

extern "C" uint64_t lateCallbackEntry(uint32_t block, uint32_t sp);

// The thunk template: mov eax, esp; push eax; push block; nops; mov eax, entry; call eax;
// add esp, 8; ret N.
static const uint8_t thunkTemplate[callbackThunkBytes] = {
    0x8B, 0xC4, 0x50, 0x68, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0xB8, 0, 0, 0, 0,
    0xFF, 0xD0, 0x83, 0xC4, 0x08, 0xC2, 0, 0,
};
constexpr uint32_t thunkBlockAt = 4, thunkEntryAt = 12, thunkReturnAt = 21;

// ---------------------------------------------------------------------------------------------
// Executable memory and the live-block record
// ---------------------------------------------------------------------------------------------

// bytes of executable memory from the newest chunk, a new chunk when it is full; 0 when none.
static uint8_t* allocCode(uint32_t bytes) {
    bytes = (bytes + blockAlignment - 1) & ~(blockAlignment - 1);
    if (chunkCount == 0 || chunks[chunkCount - 1].used + bytes > chunkBytes) {
        if (chunkCount == maxChunks) return nullptr;
        void* p = codeHeapAlloc(chunkBytes);
        if (!p) return nullptr;
        chunks[chunkCount++] = {static_cast<uint8_t*>(p), 0};
    }
    CodeChunk& c = chunks[chunkCount - 1];
    uint8_t* at = c.base + c.used;
    c.used += bytes;
    return at;
}

// True when the address lies inside a chunk's handed-out part.
static bool inChunks(uint32_t address, uint32_t bytes) {
    for (uint32_t i = 0; i < chunkCount; i++) {
        uint32_t base = addressOf(chunks[i].base);
        if (address >= base && address + bytes <= base + chunks[i].used) return true;
    }
    return false;
}

// The index of a live block in the record, or -1.
static int32_t liveIndex(uint32_t block) {
    for (uint32_t i = 0; i < liveCount; i++)
        if (liveBlocks[i] == block) return static_cast<int32_t>(i);
    return -1;
}

// Enters a block in the record; false when the record cannot grow.
static bool addLive(uint32_t block) {
    if (liveCount == liveCapacity) {
        uint32_t capacity = liveCapacity ? 2 * liveCapacity : 64;
        void* p = std::realloc(liveBlocks, 4 * capacity);
        if (!p) return false;
        liveBlocks = static_cast<uint32_t*>(p);
        liveCapacity = capacity;
    }
    liveBlocks[liveCount++] = block;
    return true;
}

int isLiveCallback(uint32_t block) { return liveIndex(block) >= 0; }

// ---------------------------------------------------------------------------------------------
// Making and freeing blocks
// ---------------------------------------------------------------------------------------------

// The bytes a scalar argument of the code takes on the C stack; 0 for codes a callback refuses.
static uint32_t stackBytesOf(uint32_t code) {
    if (code > cLastArgumentCode || code == cUnsizedPointer || code == cVoid || code == cUnsizedPointer2) return 0;
    if (code == cDouble || code == cLongDouble || code == cInt64 || code == cUInt64 || code == cBool64) return 8;
    return 4;
}

uint32_t makeCallback(uint32_t flags, uint32_t n, uint32_t returnCode, uint32_t resultSize, const oop* sizes,
                      const oop* codes) {
    if (flags & callbackFlag16Bit) return makeCallback16(flags, n, returnCode, resultSize, sizes, codes);
    if (n > callbackMaxArguments || resultSize > callbackMaxDeclaredSize) return 0;
    uint32_t sum = 0, pop = 0;
    for (uint32_t i = 0; i < n; i++) {
        int32_t code = smallIntegerValue(codes[i]), size = smallIntegerValue(sizes[i]);
        if (code < 0 || stackBytesOf(static_cast<uint32_t>(code)) == 0 || size < 0 ||
            static_cast<uint32_t>(size) > callbackMaxDeclaredSize)
            return 0;
        sum += static_cast<uint32_t>(size);
        pop += code == cStruct ? (static_cast<uint32_t>(size) + 3) & ~3u : stackBytesOf(static_cast<uint32_t>(code));
    }
    if (pop > 0xFFFF) return 0;
    uint8_t* memory = allocCode(callbackBlockBytes(n));
    if (!memory) return 0;
    std::memset(memory, 0, callbackBlockBytes(n));
    CallbackBlock* b = reinterpret_cast<CallbackBlock*>(memory);
    b->argumentCount = n;
    b->returnCode = static_cast<uint8_t>(returnCode);
    uint8_t* codeBytes = memory + 37;
    uint32_t* sizeTable = const_cast<uint32_t*>(callbackSizes(b));
    for (uint32_t i = 0; i < n; i++) {
        codeBytes[i] = static_cast<uint8_t>(smallIntegerValue(codes[i]));
        sizeTable[i] = static_cast<uint32_t>(smallIntegerValue(sizes[i]));
    }
    std::memcpy(b->thunk, thunkTemplate, callbackThunkBytes);
    uint32_t self = addressOf(b), entry = addressOf(reinterpret_cast<const void*>(callbackThunkEntry));
    std::memcpy(b->thunk + thunkBlockAt, &self, 4);
    std::memcpy(b->thunk + thunkEntryAt, &entry, 4);
    if (flags & callbackFlagCalleePops) {
        uint16_t count = static_cast<uint16_t>(pop);
        std::memcpy(b->thunk + thunkReturnAt + 1, &count, 2);
    } else {
        b->thunk[thunkReturnAt] = 0xC3;
        b->thunk[thunkReturnAt + 1] = 0x00;
    }
    b->argumentBytes = sum;
    b->resultSize = resultSize;
    if (!addLive(self)) return 0;
    codeHeapFlush(b, callbackThunkBytes);
    callbacksExist = 1;
    return self;
}

// The thunk keeps its stack handling and calls the late-call entry from now on.
int freeCallback(uint32_t block, uint32_t flags) {
    if (flags & callbackFlag16Bit) return freeCallback16(block);
    int32_t i = liveIndex(block);
    if (i < 0) return 0;
    liveBlocks[i] = liveBlocks[--liveCount];
    CallbackBlock* b = reinterpret_cast<CallbackBlock*>(static_cast<uintptr_t>(block));
    uint32_t entry = addressOf(reinterpret_cast<const void*>(lateCallbackEntry));
    std::memcpy(b->thunk + thunkEntryAt, &entry, 4);
    codeHeapFlush(b, callbackThunkBytes);
    return 1;
}

// A call through a freed block answers -1 and is noted once on the debug stream.
uint64_t lateCallbackEntry(uint32_t block, uint32_t) {
    if (lateCallbackCalls.fetch_add(1) == 0 && GetCurrentThreadId() == engineThreadId) {
        if (FILE* f = debugStream(0)) {
            std::fprintf(f, "Callback 0x%lx called after it was freed\n", static_cast<unsigned long>(block));
            std::fflush(f);
        }
    }
    return 0xFFFFFFFFull;
}

// ---------------------------------------------------------------------------------------------
// Arguments and answers
// ---------------------------------------------------------------------------------------------

// The size a declared argument of the code must have; 0 when any size will do (structs), -1
// when the code has no argument copy.
static int32_t declaredSizeOf(uint32_t code) {
    switch (code) {
    case cChar: case cUChar: case cBool8: return 1;
    case cShort: case cUShort: case cNearPointer: case cNearPointer2: case cBool16: return 2;
    case cLong: case cULong: case cInt: case cUInt: case cFloat: case cFarPointer: case cFlatPointer: case cOop:
    case cPointer: case cObjectBytes: case cFarPointer2: case cFlatPointer2: case cBoolInt: case cBoolLong: return 4;
    case cDouble: case cInt64: case cUInt64: case cBool64: return 8;
    case cStruct: return 0;
    default: return -1;
    }
}

uint32_t callbackArgumentStart(const CallbackBlock* block, uint32_t sp, uint32_t* resultPointer) {
    *resultPointer = 0;
    if (block->returnCode == cStruct && block->resultSize > 8) {
        *resultPointer = *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(sp + 4));
        return sp + 8;
    }
    return sp + 4;
}

// Scalars come from their own stack slots and are packed without padding; a struct takes its
// size rounded up to whole words on the stack.
oop copyCallbackArgs(const CallbackBlock* block, uint32_t args) {
    uint32_t n = block->argumentCount;
    const uint8_t* codes = callbackCodes(block);
    const uint32_t* sizes = callbackSizes(block);
    for (uint32_t i = 0; i < n; i++) {
        int32_t want = declaredSizeOf(codes[i]);
        if (want < 0 || (want > 0 && sizes[i] != static_cast<uint32_t>(want))) return nilOop();
    }
    oop cls = sysOop(externalBytesClassOopX);
    ObjectHeader* h = allocInEdenInline(cls, block->argumentBytes, flagsBytes, 0);
    if (!h) h = allocObject(cls, block->argumentBytes, flagsBytes, 0);
    if (!h) return nilOop();
    uint8_t* to = reinterpret_cast<uint8_t*>(objBody(h));
    const uint8_t* from = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(args));
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(to, from, sizes[i]);
        to += sizes[i];
        from += codes[i] == cStruct ? (sizes[i] + 3) & ~3u : (sizes[i] == 8 ? 8 : 4);
    }
    return oopOf(h);
}

// The bytes a struct answer stands for: an instance of the struct class (its slot 0) or a byte object.
static const uint8_t* structAnswerBytes(oop answer, uint32_t* size) {
    oop bytes = answer;
    oop structClass = externalCallClass(structClassRole);
    if (isObjectRef(answer) && answer != 0 && hasPtrs(hdr(answer)) && structClass &&
        classInheritsFrom(classOf(answer), structClass) && objDataSize(hdr(answer)) >= 4)
        bytes = objBody(hdr(answer))[0];
    if (!isObjectRef(bytes) || bytes == 0 || bytes == nilOop() || hasPtrs(hdr(bytes)) || hdr(bytes)->dataPtr == 0)
        return nullptr;
    *size = objDataSize(hdr(bytes));
    return reinterpret_cast<const uint8_t*>(objBody(hdr(bytes)));
}

void callbackResultFromObject(const CallbackBlock* block, oop answer, uint32_t resultPointer, CallbackAnswer* out) {
    out->low = out->high = 0;
    out->kind = 0;
    switch (block->returnCode) {
    case cFloat: case cDouble:
        if (!numberAsDouble(answer, &out->value)) out->value = 0.0;
        out->kind = 1;
        return;
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cNearPointer2:
    case cFarPointer2: case cFlatPointer2:
        if (!pointerWord(answer, &out->low)) out->low = 0;
        return;
    case cStruct: {
        uint32_t size = 0;
        const uint8_t* bytes = structAnswerBytes(answer, &size);
        uint32_t n = bytes ? (size < block->resultSize ? size : block->resultSize) : 0;
        if (block->resultSize <= 8) {
            uint8_t regs[8] = {};
            if (n) std::memcpy(regs, bytes, n);
            std::memcpy(&out->low, regs, 4);
            std::memcpy(&out->high, regs + 4, 4);
        } else {
            if (resultPointer && n) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(resultPointer)), bytes, n);
            out->low = resultPointer;
        }
        return;
    }
    case cVoid: return;
    case cBool8: case cBool16: case cBoolInt: case cBoolLong:
        out->low = answer == trueOop() ? 1 : 0;
        return;
    default:
        if (isSmallInteger(answer)) out->low = static_cast<uint32_t>(smallIntegerValue(answer));
        else if (isCharacter(answer)) out->low = characterValue(answer);
        else if (!oopToCInteger(&out->low, answer, 0, 4)) out->low = 0xFFFFFFFFu;
        return;
    }
}

// The answer of a callback that cannot run: -1, or 0.0 for floating-point results.
static void refuse(const CallbackBlock* block, CallbackAnswer* out) {
    out->low = 0xFFFFFFFFu;
    out->high = 0;
    out->value = 0.0;
    out->kind = block->returnCode == cFloat || block->returnCode == cDouble ? 1 : 0;
}

// On the engine thread the dispatcher is sent the block's address and the argument bytes;
// another thread hands the callback to the engine thread.
void callbackAnswer(uint32_t blockAddress, uint32_t sp, CallbackAnswer* out) {
    const CallbackBlock* block = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(blockAddress));
    if (GetCurrentThreadId() != engineThreadId) {
        if (!foreignCallbackAnswer(blockAddress, sp, out)) refuse(block, out);
        return;
    }
    uint32_t resultPointer = 0;
    uint32_t args = callbackArgumentStart(block, sp, &resultPointer);
    oop dispatcher = callbackDispatcher(), selector = callbackSelector();
    if (!dispatcher || !selector || selector == nilOop()) return refuse(block, out);
    oop address = unsigned64ToOop(blockAddress, 0);
    oop arguments = address ? copyCallbackArgs(block, args) : nilOop();
    if (!address) address = nilOop();
    oop answer = sendMessage2(dispatcher, selector, address, arguments, nullptr, 0);
    if (!answer) return refuse(block, out);
    callbackResultFromObject(block, answer, resultPointer, out);
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

// True for an Array of SmallIntegers.
static bool isIntegerArray(oop x) {
    if (!isObjectRef(x) || x == 0 || x == nilOop() || hdr(x)->cls != sysOop(arrayClassOopX)) return false;
    uint32_t n = objDataSize(hdr(x)) / 4;
    for (uint32_t i = 0; i < n; i++)
        if (!isSmallInteger(objBody(hdr(x))[i])) return false;
    return true;
}

extern "C" {

// The signature arrives as type codes and declared sizes; the block's address is the answer.
uint32_t primMakeCallback(oop, oop flags, oop returnCode, oop resultSize, oop codes, oop sizes) {
    constexpr uint32_t argCount = 5;
    if (!isSmallInteger(flags) || !isSmallInteger(returnCode) || !isSmallInteger(resultSize) ||
        smallIntegerValue(resultSize) < 0 || smallIntegerValue(returnCode) < 0 || !isIntegerArray(codes) ||
        !isIntegerArray(sizes) || objDataSize(hdr(codes)) != objDataSize(hdr(sizes)) ||
        objDataSize(hdr(codes)) / 4 > callbackMaxArguments)
        return primitiveFailed(failureCode(failBadArgument), argCount);
    uint32_t n = objDataSize(hdr(codes)) / 4;
    uint32_t block = makeCallback(static_cast<uint32_t>(smallIntegerValue(flags)), n,
                                  static_cast<uint32_t>(smallIntegerValue(returnCode)),
                                  static_cast<uint32_t>(smallIntegerValue(resultSize)), objBody(hdr(sizes)),
                                  objBody(hdr(codes)));
    if (!block) return primitiveFailed(failureCode(failNotMade), argCount);
    oop address = unsigned64ToOop(block, 0);
    if (!address) {
        freeCallback(block, 0);
        return primitiveFailed(failureCode(failNoRoom), argCount);
    }
    return address;
}

// Only a live block of the engine is freed; any other address fails as a bad argument.
uint32_t primFreeCallback(oop receiver, oop address, oop flags) {
    constexpr uint32_t argCount = 2;
    uint32_t block = 0;
    if (!isSmallInteger(flags) || !oopToCInteger(&block, address, 1, 4) || block == 0 ||
        !freeCallback(block, static_cast<uint32_t>(smallIntegerValue(flags))))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    return receiver;
}

}  // extern "C"

// Every live block lies in a chunk and its thunk calls the entry with its own address.
const char* verifyCallbacks() {
    uint32_t entry = addressOf(reinterpret_cast<const void*>(callbackThunkEntry));
    for (uint32_t i = 0; i < liveCount; i++) {
        const CallbackBlock* b = reinterpret_cast<const CallbackBlock*>(static_cast<uintptr_t>(liveBlocks[i]));
        if (!inChunks(liveBlocks[i], callbackBlockBytes(0))) return "callbacks: a live block outside executable memory";
        uint32_t self, to;
        std::memcpy(&self, b->thunk + thunkBlockAt, 4);
        std::memcpy(&to, b->thunk + thunkEntryAt, 4);
        if (self != liveBlocks[i] || to != entry || b->thunk[0] != thunkTemplate[0]) return "callbacks: a damaged thunk";
        if (b->argumentCount > callbackMaxArguments) return "callbacks: a block with too many arguments";
    }
    return nullptr;
}
