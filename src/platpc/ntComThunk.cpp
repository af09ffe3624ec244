// COM callback thunks: the 16-byte entries of a Smalltalk-implemented interface's function table and the entry they call.
#include "platpc/ntComThunk.h"

#include <windows.h>

#include <cstring>

#include "ext/exPrimUtil.h"
#include "ext/exSendMessage.h"
#include "ext/exStartup.h"
#include "ext/exThapi.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCodeHeap.h"
#include "platpc/ntIdle.h"
#include "platpc/ntVirtualMemory.h"

// Guarded reads and writes of the client's memory use flat addresses.
constexpr uint32_t flatMemoryKind = 0;


// The template; the entry address and N are patched in.
static const uint8_t comThunkTemplate[comThunkBytes] = {
    0x8B, 0xD4,                    // mov edx, esp
    0xB8, 0, 0, 0, 0,              // mov eax, entry
    0x52,                          // push edx
    0xFF, 0xD0,                    // call eax
    0x83, 0xC4, 0x04,              // add esp, 4
    0xC2, 0, 0,                    // ret N
};

int comCallbackSupported(uint32_t flags, uint32_t* thunkWords) {
    if (flags & (comThunkFlagRefused1 | comThunkFlagRefused4)) return 0;
    if (!(flags & (comThunkFlagCallerPops | comThunkFlagCalleePops))) return 0;
    *thunkWords = comThunkWords;
    return 1;
}

// The codes of a descriptor, the return code first.
static const uint8_t* descriptorCodes(const uint32_t* descriptor) {
    return reinterpret_cast<const uint8_t*>(descriptor + comDescCodesX);
}

// The client stack bytes of an argument code (struct size from its third descriptor word); 0
// for a code that cannot be an argument.
static uint32_t argumentStackBytes(uint32_t code, const uint32_t* words) {
    switch (code) {
    case cChar: case cUChar: case cShort: case cUShort: case cLong: case cULong: case cInt: case cUInt: case cFloat:
    case cOop: case cBool8: case cBool16: case cBoolInt: case cBoolLong:
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cNearPointer2:
    case cFarPointer2: case cFlatPointer2:
        return 4;
    case cDouble: case cLongDouble: case cInt64: case cUInt64: case cBool64: return 8;
    case cStruct: return (words[2] + 3) & ~3u;
    default: return 0;
    }
}

// The largest pop count ret N can hold.
constexpr uint32_t comMaxPopBytes = 0xFFFF;
// A struct result larger than this comes through the client's hidden result pointer.
constexpr uint32_t comRegisterStructBytes = 8;

int makeComThunk(uint8_t* thunk, uint32_t flags, const uint32_t* descriptor) {
    uint32_t n = descriptor[comDescArgCountX];
    const uint8_t* codes = descriptorCodes(descriptor);
    const uint32_t* words = descriptor + comDescCodesX + comCodeWordsFor(n);
    uint32_t returnCode = codes[0];
    uint64_t bytes = 0;
    // A callee that pops also pops the hidden result pointer its caller pushed.
    if (returnCode == cStruct && words[2] > comRegisterStructBytes) bytes += 4;
    words += comDescriptorWordsOf(returnCode);
    for (uint32_t i = 1; i <= n; i++) {
        uint32_t b = argumentStackBytes(codes[i], words);
        if (b == 0) return 0;
        bytes += b;
        words += comDescriptorWordsOf(codes[i]);
    }
    if (bytes > comMaxPopBytes) return 0;
    std::memcpy(thunk, comThunkTemplate, comThunkBytes);
    uint32_t entry = addressOf(reinterpret_cast<const void*>(comCallbackEntry));
    std::memcpy(thunk + comThunkEntryAt, &entry, 4);
    if (flags & comThunkFlagCalleePops) {
        uint16_t pop = static_cast<uint16_t>(bytes);
        std::memcpy(thunk + comThunkPopCountAt, &pop, 2);
    }
    codeHeapFlush(thunk, comThunkBytes);
    callbacksExist = 1;
    return 1;
}

void retireComThunk(uint8_t* thunk) {
    uint32_t entry = addressOf(reinterpret_cast<const void*>(comRetiredThunkEntry));
    std::memcpy(thunk + comThunkEntryAt, &entry, 4);
    codeHeapFlush(thunk, comThunkBytes);
}

bool isComThunk(const uint8_t* thunk) {
    if (std::memcmp(thunk, comThunkTemplate, comThunkEntryAt) != 0) return false;
    if (std::memcmp(thunk + 7, comThunkTemplate + 7, comThunkPopCountAt - 7) != 0) return false;
    uint32_t entry;
    std::memcpy(&entry, thunk + comThunkEntryAt, 4);
    return entry == addressOf(reinterpret_cast<const void*>(comCallbackEntry)) ||
           entry == addressOf(reinterpret_cast<const void*>(comRetiredThunkEntry));
}

// ---------------------------------------------------------------------------------------------
// The entry
// ---------------------------------------------------------------------------------------------

// Reads a word of the client's memory; false when it cannot be read.
static bool readWord(uint32_t address, uint32_t* word) {
    return guardedCopyFrom(word, address, flatMemoryKind, 4) == 4;
}

// A class whose instances have at least the two slots of an address or struct holder.
static bool isTwoSlotClass(oop cls) {
    if (!isObjectRef(cls) || cls == nilOop() || !hasPtrs(hdr(cls)) || objDataSize(hdr(cls)) < 12) return false;
    return isSmallInteger(objBody(hdr(cls))[classFormatSlot]) && (classFormat(cls) & formatPointers) &&
           classNamedCount(cls) >= 2;
}

// A new byte object of the class holding bytes; 0 without room.
static oop newBytes(oop cls, const void* bytes, uint32_t size, uint32_t flags) {
    ObjectHeader* h = allocInEdenInline(cls, size, flagsBytes | flags, 0);
    if (!h) h = allocObject(cls, size, flagsBytes | flags, 0);
    if (!h) return 0;
    if (size) std::memcpy(objBody(h), bytes, size);
    return oopOf(h);
}

// A new instance of the registered class at classIndex with slot 0 value and slot 1 the
// registered object at typeIndex; 0 when the class cannot hold them or there is no room.
static oop newHolder(uint32_t classIndex, uint32_t typeIndex, oop value) {
    oop cls = registeredArrayAt(classIndex);
    if (!value || !isTwoSlotClass(cls)) return 0;
    ObjectHeader* h = instantiateClass(cls);
    if (!h) return 0;
    storeOop(h, 0, value);
    storeOop(h, 1, registeredArrayAt(typeIndex));
    return oopOf(h);
}

// Converts one argument at the client's stack slot by its code; 0 for a code without a
// conversion or no room. *slot moves past the argument.
static oop argumentObject(uint32_t code, const uint32_t* words, const uint8_t** slot) {
    const uint8_t* p = *slot;
    uint32_t w;
    std::memcpy(&w, p, 4);
    uint64_t wide;
    std::memcpy(&wide, p, 8);
    *slot += 4;
    switch (code) {
    case cChar: return makeSmallInteger(static_cast<int8_t>(w));
    case cUChar: return makeSmallInteger(static_cast<uint8_t>(w));
    case cShort: return makeSmallInteger(static_cast<int16_t>(w));
    case cUShort: return makeSmallInteger(static_cast<uint16_t>(w));
    case cLong: case cInt: return signed64ToOop(w, static_cast<int32_t>(w) < 0 ? 0xFFFFFFFFu : 0);
    case cULong: case cUInt: return unsigned64ToOop(w, 0);
    case cFloat: return newBytes(sysOop(floatClassOopX), p, 4, flagsImmutable);
    case cDouble:
        *slot += 4;
        return newBytes(sysOop(doubleClassOopX), p, 8, flagsImmutable);
    case cNearPointer: case cNearPointer2: {
        uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w)));
        return newHolder(words[0], words[1], unsigned64ToOop(v, 0));
    }
    case cFarPointer: case cFlatPointer: case cObjectBytes: case cFarPointer2: case cFlatPointer2:
        return newHolder(words[0], words[1], unsigned64ToOop(w, 0));
    case cOop: return w;
    case cStruct: {
        uint32_t size = words[2];
        *slot = p + ((size + 3) & ~3u);
        return newHolder(words[0], words[1], newBytes(sysOop(externalBytesClassOopX), p, size, 0));
    }
    case cInt64:
        *slot += 4;
        return signed64ToOop(static_cast<uint32_t>(wide), static_cast<uint32_t>(wide >> 32));
    case cUInt64:
        *slot += 4;
        return unsigned64ToOop(static_cast<uint32_t>(wide), static_cast<uint32_t>(wide >> 32));
    case cBool8: return (w & 0xFF) ? trueOop() : falseOop();
    case cBool16: return (w & 0xFFFF) ? trueOop() : falseOop();
    case cBoolInt: case cBoolLong: return w ? trueOop() : falseOop();
    case cBool64:
        *slot += 4;
        return wide ? trueOop() : falseOop();
    default: return 0;
    }
}

// The bytes a struct answer stands for: a struct-class instance's slot 0, or a byte object.
static bool structAnswerBytes(oop x, const uint8_t** bytes, uint32_t* size) {
    oop structClass = externalCallClass(structClassRole);
    if (isObjectRef(x) && x != nilOop() && hasPtrs(hdr(x)) && structClass && classInheritsFrom(classOf(x), structClass) &&
        objDataSize(hdr(x)) >= 4)
        x = objBody(hdr(x))[0];
    if (!isObjectRef(x) || x == nilOop() || hasPtrs(hdr(x))) return false;
    *size = objDataSize(hdr(x));
    *bytes = *size ? reinterpret_cast<const uint8_t*>(objBody(hdr(x))) : nullptr;
    return true;
}

// Converts Smalltalk's answer into the client's return value; false for E_FAIL.
static bool convertAnswer(oop answer, uint32_t returnCode, uint32_t structSize, uint32_t resultPointer,
                          ComCallbackResult* out) {
    switch (returnCode) {
    case cFloat: case cDouble: {
        double d = 0.0;
        if (!numberAsDouble(answer, &d)) d = 0.0;
        out->floatValue = returnCode == cFloat ? static_cast<double>(static_cast<float>(d)) : d;
        out->onFloatStack = 1;
        return true;
    }
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cNearPointer2:
    case cFarPointer2: case cFlatPointer2: {
        uint32_t word = 0;
        if (!pointerWord(answer, &word)) word = 0;
        out->low = word;
        return true;
    }
    case cStruct: {
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (!structAnswerBytes(answer, &bytes, &size)) return false;
        if (size > structSize) size = structSize;
        if (structSize <= comRegisterStructBytes) {
            uint8_t registers[8] = {};
            if (size) std::memcpy(registers, bytes, size);
            std::memcpy(&out->low, registers, 4);
            std::memcpy(&out->high, registers + 4, 4);
            return true;
        }
        if (size && guardedCopyTo(resultPointer, bytes, flatMemoryKind, size) != static_cast<int32_t>(size))
            return false;
        out->low = resultPointer;
        return true;
    }
    case cVoid: out->low = 0; return true;
    case cBool8: case cBool16: case cBoolInt: case cBoolLong:
        out->low = answer == trueOop() ? 1 : 0;
        return true;
    default:
        if (isSmallInteger(answer)) out->low = static_cast<uint32_t>(smallIntegerValue(answer));
        else if (isCharacter(answer)) out->low = characterValue(answer);
        else if (!oopToCInteger(&out->low, answer, 1, 4)) return false;
        return true;
    }
}

// Fills the record with E_FAIL (and 0.0 for a floating-point method, so the client's x87 stack stays balanced).
static void answerFailure(uint32_t returnCode, ComCallbackResult* out) {
    out->low = comEFail;
    out->high = 0;
    out->floatValue = 0.0;
    out->onFloatStack = returnCode == cFloat || returnCode == cDouble;
}

void comCallbackDispatch(uint32_t sp, uint32_t thunkReturn, ComCallbackResult* out) {
    std::memset(out, 0, sizeof *out);
    const uint32_t* descriptor = wordAt(thunkReturn + (comThunkBytes - comThunkReturnAt));
    uint32_t n = descriptor[comDescArgCountX];
    const uint8_t* codes = descriptorCodes(descriptor);
    uint32_t returnCode = codes[0];
    answerFailure(returnCode, out);
    if (engineThreadId == 0 || GetCurrentThreadId() != engineThreadId) return;
    const uint32_t* words = descriptor + comDescCodesX + comCodeWordsFor(n);
    uint32_t structSize = returnCode == cStruct ? words[2] : 0;
    words += comDescriptorWordsOf(returnCode);
    uint32_t argsAt = sp + 4, resultPointer = 0;
    if (returnCode == cStruct && structSize > comRegisterStructBytes) {
        resultPointer = *wordAt(argsAt);
        argsAt += 4;
    }
    uint32_t comObject = *wordAt(argsAt), receiverIndex = 0;
    if (n == 0 || !readWord(comObject + 4, &receiverIndex)) return;
    ObjectHeader* a = allocInEdenInline(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop());
    if (!a) a = allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop());
    if (!a) return;
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(wordAt(argsAt));
    for (uint32_t i = 0; i < n; i++) {
        oop x = argumentObject(codes[1 + i], words, &slot);
        if (!x) return;
        storeOop(a, i, x);
        words += comDescriptorWordsOf(codes[1 + i]);
    }
    // A selector index whose element was counted down to nil (or lies outside the Array) names nothing to send.
    oop selector = registeredArrayAt(descriptor[comDescSelectorX]);
    if (selector == nilOop()) return;
    oop answer = sendMessage(registeredArrayAt(receiverIndex), selector, oopOf(a), nullptr, 0);
    if (!answer) return;
    ComCallbackResult converted = {};
    if (convertAnswer(answer, returnCode, structSize, resultPointer, &converted)) *out = converted;
}
