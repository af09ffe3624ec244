// 16-bit calls and 16-bit callbacks, made through the thunk library's entry points (absent on NT-family systems).
#include "platpc/ntCall16.h"

#include <windows.h>

#include <cstring>

#include "ext/exSendMessage.h"
#include "ext/exStartup.h"
#include "ext/exThapi.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntIdle.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"
#include "platpc/ntVirtualMemory.h"
#include "stack/stZone.h"

// Signatures of the thunk library's entries that this file calls.
using InitCallFn = void(WINAPI*)(void* block, uint32_t bytes);
using Xlate3216Fn = uint32_t(WINAPI*)(uint32_t flat);
using Xlate1632Fn = uint32_t(WINAPI*)(uint32_t farPointer);
using AllocCbThunkFn = uint8_t*(WINAPI*)(uint32_t bytes, uint32_t* farEntry, uint32_t* farBlock);
using FreeCbThunkFn = void(WINAPI*)(uint32_t farAddress);

// A bound entry of the thunk library as a function of its signature; 0 when it is absent.
template <typename Fn>
static Fn entry16(uint32_t x) {
    // An absent entry stays null through the casts, so callers can test the result before calling
    // it.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(thunkEntries[x]));
}

// The platform id of the systems where strings are translated at once.
constexpr uint16_t windows9xPlatformId = 1;
// The most bytes a 16-bit call block may take on the native stack.
constexpr uint32_t call16BlockLimit = 256 * 1024;

// For example, 5 becomes 6 here and 8 in roundUp4.
static constexpr uint32_t roundUp2(uint32_t n) { return (n + 1) & ~1u; }
static constexpr uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// Fails with a code word and an argument; answers 0 for the caller to hand on.
static oop fail16(ErrorRecord* failure, uint32_t code, uint32_t argument) {
    failure->code = code;
    failure->argument1 = argument;
    return 0;
}

uint32_t call16ReturnKind(uint32_t code) {
    static const uint8_t kinds[22] = {1, 4, 5, 5, 3, 6, 3, 6, 7, 8, 8, 5, 6, 6, 0, 12, 6, 13, 14, 6, 5, 6};
    // Codes of 22 and above answer 0, the kind that call16 refuses.
    return code < 22 ? kinds[code] : 0;
}

// ---------------------------------------------------------------------------------------------
// 16-bit calls
// ---------------------------------------------------------------------------------------------

// A SmallInteger directly, else an Integer that converts to size bytes.
static bool integerOf(oop x, uint32_t size, uint32_t* word) {
    *word = 0;
    // A SmallInteger is taken without a check against size. A caller that then appends 2 bytes
    // keeps the low half, so 70000 goes out as 4464.
    if (isSmallInteger(x)) {
        *word = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    return oopToCInteger(word, x, 1, size) != 0;
}

// True for a pointer object whose class is one of the address classes from 1 to last (or inherits from one).
static bool isAddressObject(oop x, uint32_t last) {
    // Callers read slot 0 after a true answer, hence the demand for at least 4 bytes of pointer
    // data.
    if (!isObjectRef(x) || x == nilOop() || !hasPtrs(hdr(x)) || objDataSize(hdr(x)) < 4) return false;
    oop c[4] = {};
    // Classes above last, or not set, are replaced by nil. Near pointers pass 3, which leaves the
    // fourth class out; far pointers pass 4.
    for (uint32_t i = 0; i < 4; i++) c[i] = i + 1 <= last && externalCallClass(i + 1) ? externalCallClass(i + 1) : nilOop();
    return classInheritsFrom(classOf(x), c[0], c[1], c[2], c[3]);
}

// True for a byte object of the string classes (or their subclasses).
static bool isString16(oop x) {
    return isObjectRef(x) && x != nilOop() && !hasPtrs(hdr(x)) &&
           classInheritsFrom(classOf(x), sysOop(stringClassOopX), sysOop(byteStringClassIndex),
                             sysOop(twoByteStringClassOopX));
}

// A Float, Double or SmallInteger as a double.
static bool numberOf(oop x, double* d) {
    if (isSmallInteger(x)) {
        *d = smallIntegerValue(x);
        return true;
    }
    // The data pointer is tested too, because the body is read directly below.
    if (!isObjectRef(x) || x == nilOop() || hasPtrs(hdr(x)) || hdr(x)->dataPtr == 0) return false;
    uint32_t size = objDataSize(hdr(x));
    // Float and Double are matched by exact class, so an instance of a subclass is refused. The
    // size test covers the bytes copied.
    if (hdr(x)->cls == sysOop(floatClassOopX) && size >= 4) {
        float f;
        std::memcpy(&f, objBody(hdr(x)), 4);
        *d = f;
        return true;
    }
    if (hdr(x)->cls == sysOop(doubleClassOopX) && size >= 8) {
        std::memcpy(d, objBody(hdr(x)), 8);
        return true;
    }
    return false;
}

// Where the arguments go and what the block's translation list holds.
struct Call16Area {
    // Start of the whole call block, from which the translation list is addressed.
    uint8_t* block;
    // Next free argument byte; it moves forward by even amounts.
    uint8_t* cursor;
    // One past the last byte of the block.
    uint8_t* limit;
    // Entries made so far, at most one per argument, which is the room call16 sets aside ahead of
    // the argument bytes.
    uint32_t listCount;
};

// Appends n bytes (padded to an even count); false when they do not fit.
static bool put16(Call16Area& a, const void* bytes, uint32_t n) {
    uint32_t padded = roundUp2(n);
    // The cursor never passes the limit, so the difference cannot go negative and wrap in the
    // unsigned comparison.
    if (static_cast<uint32_t>(a.limit - a.cursor) < padded) return false;
    if (n) std::memcpy(a.cursor, bytes, n);
    // An odd length gets one zero byte: 3 bytes take up 4.
    if (padded > n) a.cursor[n] = 0;
    a.cursor += padded;
    return true;
}

// Appends a flat pointer word and enters its address in the translation list.
static bool putTranslated(Call16Area& a, uint32_t flat) {
    // The list records where in the block the pointer word lies, not the pointer itself. The place
    // is noted before put16 moves the cursor, and entered only if the word fitted.
    uint32_t at = addressOf(a.cursor);
    if (!put16(a, &flat, 4)) return false;
    std::memcpy(a.block + call16ListAt + 4 * a.listCount++, &at, 4);
    return true;
}

// Converts one argument by its code into the 16-bit argument bytes; false with *code set.
static bool convert16(uint32_t type, oop x, Call16Area& a, uint32_t* code) {
    *code = 0;
    // Starting from 0 lets nil fall through the pointer cases below as a null pointer.
    uint32_t w = 0;
    switch (type) {
    case cChar: case cUChar: case cShort: case cUShort:
        return integerOf(x, 2, &w) && put16(a, &w, 2);
    case cLong: case cULong: case cInt: case cUInt:
        return integerOf(x, 4, &w) && put16(a, &w, 4);
    case cFloat: {
        double d;
        if (!numberOf(x, &d)) return false;
        float f = static_cast<float>(d);
        return put16(a, &f, 4);
    }
    case cDouble: {
        double d;
        return numberOf(x, &d) && put16(a, &d, 8);
    }
    case cNearPointer: case cNearPointer2:
        // Address objects supply the integer in their slot 0; otherwise nil or an Integer is
        // accepted. Only the low 2 bytes are appended.
        if (isAddressObject(x, 3)) {
            if (!integerOf(objBody(hdr(x))[0], 4, &w)) return false;
        } else if (x != nilOop() && !integerOf(x, 4, &w)) {
            return false;
        }
        return put16(a, &w, 2);
    case cFarPointer: case cPointer: case cFarPointer2:
        if (isAddressObject(x, 4)) return integerOf(objBody(hdr(x))[0], 4, &w) && put16(a, &w, 4);
        // Strings pass the address of their characters. On platform 1 it is translated at once;
        // elsewhere the flat address goes into the block and is entered in the translation list.
        if (isString16(x)) {
            w = addressOf(oopToCData(x));
            if (!w) return false;
            if (osPlatformId == windows9xPlatformId) return put16(a, (w = entry16<Xlate3216Fn>(thunkXlate3216X)(w), &w), 4);
            return putTranslated(a, w);
        }
        if (x != nilOop() && !integerOf(x, 4, &w)) return false;
        return put16(a, &w, 4);
    case cOop:
        // The oop word itself is passed, without conversion.
        return put16(a, &x, 4);
    case cStruct: {
        oop structClass = externalCallClass(structClassRole);
        if (!structClass || !isObjectRef(x) || x == nilOop() || !hasPtrs(hdr(x)) || objDataSize(hdr(x)) < 4 ||
            !classInheritsFrom(classOf(x), structClass))
            return false;
        // A struct is passed by value: the bytes of the byte object in slot 0 are copied into the
        // block, padded to an even length.
        oop bytes = objBody(hdr(x))[0];
        if (!isObjectRef(bytes) || bytes == nilOop() || hasPtrs(hdr(bytes))) return false;
        return put16(a, objBody(hdr(bytes)), objDataSize(hdr(bytes)));
    }
    case cObjectBytes:
        if (isImmediate(x)) return false;
        if (x != nilOop() && !hasPtrs(hdr(x))) {
            // The call gets the address of the object's own bytes and could write through it, so
            // an immutable object is refused with its own code instead of the general 0.
            if (hdr(x)->flags & isImmutableBit) {
                *code = callFailImmutable;
                return false;
            }
            w = hdr(x)->dataPtr;
        } else if (!pointerWord(x, &w)) {
            return false;
        }
        return putTranslated(a, w);
    default:
        return false;
    }
}

// Argument j (first first) of the primitive's argument area, as the call-out reads it.
static oop argument16(oop thisObject, uint32_t nargs, uint32_t nRegArgs, const uint32_t* argBase, uint32_t i) {
    // A given thisObject counts as argument 0, so the remaining indexes move down by one.
    if (thisObject) {
        if (i == 0) return thisObject;
        i--;
    }
    // The first k arguments lie in argBase from high index to low, the last nRegArgs in
    // currentStack. With 5 arguments and 3 of those, k is 2: arguments 0 and 1 are argBase[2] and
    // argBase[1], argument 2 is arg[0].
    uint32_t k = nargs > nRegArgs ? nargs - nRegArgs : 0;
    if (k > i) return argBase[k - i];
    return currentStack->arg[i - k];
}

// The far call's record: what the guarded stub hands to "TOLV16CallFar".
struct FarCall {
    uint32_t leftToRight;
    uint8_t* block;
    uint32_t* resultSlot;
};

// The stub's fill step: the far call's three arguments.
static int fillFarCall(void* context, uint32_t* area) {
    const FarCall& f = *static_cast<FarCall*>(context);
    // Fills three words in call order, matching the 12 areaBytes that call16 declares.
    area[0] = f.leftToRight;
    area[1] = addressOf(f.block);
    area[2] = addressOf(f.resultSlot);
    return 1;
}
// The stub's finish step: the result is converted after the guard is gone.
static uint32_t finishFarCall(void*, NativeCall*) { return 1; }

// Converts the far call's result slot by the return code, into the holder where the type asks for one.
static oop result16(uint32_t type, const uint32_t* slot, uint32_t structResultSize, ErrorRecord* failure) {
    oop holder = currentCallOutRequest;
    uint32_t low = slot[0];
    auto intoSlotZero = [&](uint32_t value) -> oop {
        // Pointer results need a holder with pointer slots, while intoBody needs a byte object of
        // sufficient size. A holder of the wrong shape is a failure, never written to.
        if (!isObjectRef(holder) || holder == 0 || holder == nilOop() || !hasPtrs(hdr(holder))) return fail16(failure, callFailNoMemory, 0);
        oop v = unsigned64ToOop(value, 0);
        if (!v) return fail16(failure, callFailNoMemory, 0);
        storeOop(hdr(holder), 0, v);
        return holder;
    };
    auto intoBody = [&](const void* bytes, uint32_t n) -> oop {
        if (!isObjectRef(holder) || holder == 0 || holder == nilOop() || hasPtrs(hdr(holder)) || objDataSize(hdr(holder)) < n)
            return fail16(failure, callFailNoMemory, 0);
        std::memcpy(objBody(hdr(holder)), bytes, n);
        return holder;
    };
    oop v = 0;
    switch (type) {
    // The casts cut the slot to the declared width and extend it: a low byte of 0xFF is -1 as
    // cChar and 255 as cUChar.
    case cChar: return makeSmallInteger(static_cast<int8_t>(low));
    case cUChar: return makeSmallInteger(static_cast<uint8_t>(low));
    case cShort: return makeSmallInteger(static_cast<int16_t>(low));
    case cUShort: return makeSmallInteger(static_cast<uint16_t>(low));
    // The high word is built from the sign of the low one, so 0xFFFFFFFE converts to -2 rather
    // than 4294967294.
    case cLong: case cInt: v = signed64ToOop(low, static_cast<int32_t>(low) < 0 ? 0xFFFFFFFFu : 0); break;
    case cULong: case cUInt: v = unsigned64ToOop(low, 0); break;
    case cFloat: return intoBody(slot, 4);
    case cDouble: case cLongDouble: return intoBody(slot, 8);
    case cNearPointer: case cNearPointer2: return intoSlotZero(low & 0xFFFF);
    case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cFarPointer2: return intoSlotZero(low);
    case cOop:
        // The word comes from foreign code, so it is checked before being handed on as an object.
        if (!isValidOopForDebugging(low)) return fail16(failure, callFailUnsupported, 0);
        return low;
    case cStruct: {
        oop bytes = isObjectRef(holder) && holder && holder != nilOop() && hasPtrs(hdr(holder)) ? objBody(hdr(holder))[0] : 0;
        if (!isObjectRef(bytes) || bytes == 0 || bytes == nilOop() || hasPtrs(hdr(bytes)) ||
            objDataSize(hdr(bytes)) < structResultSize)
            return fail16(failure, callFailNoMemory, 0);
        // Structs of up to 4 bytes arrive in the slot itself. For larger ones the slot holds their
        // address, and a guarded copy that falls short of the full size is reported as a failure.
        if (structResultSize < 5) std::memcpy(objBody(hdr(bytes)), slot, structResultSize);
        else if (guardedCopyFrom(objBody(hdr(bytes)), low, 0, structResultSize) != static_cast<int32_t>(structResultSize))
            return fail16(failure, callFailNoMemory, 0);
        return holder;
    }
    case cVoid: return nilOop();
    default: return fail16(failure, 0, 0);
    }
    // A zero here means the Integer object could not be made.
    return v ? v : fail16(failure, callFailNoMemory, 0);
}

oop call16(uint32_t leftToRight, oop thisObject, uint32_t function, const uint8_t* typeCodes, uint32_t nargs,
           uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
           ErrorRecord* failure) {
    InitCallFn initCall = entry16<InitCallFn>(thunkInitCallX);
    // Both entries are needed, so a missing one fails before anything is built.
    if (!initCall || !thunkEntries[thunkCallFarX]) return fail16(failure, callFailUnsupported, 0);
    uint32_t count = nargs + (thisObject ? 1 : 0);
    // Allows 8 bytes per argument, the largest scalar, plus 4 per translation entry. Two arguments
    // without structs give 18 + 296 + 8 = 322, rounded up to 324 below. The sum is 64-bit so that
    // a huge count cannot wrap past the limit.
    uint64_t size64 = uint64_t(roundUp2(8 * count + 1)) + roundUp2(structArgBytes) + roundUp2(structResultSize) + 296 +
                      4ull * count;
    // The struct sizes are also tested singly, because roundUp2 works in 32 bits and would turn
    // 0xFFFFFFFF into 0.
    if (structArgBytes > call16BlockLimit || structResultSize > call16BlockLimit || size64 > call16BlockLimit)
        return fail16(failure, 0, 0);
    uint32_t size = roundUp4(static_cast<uint32_t>(size64));
    // The block lives in this function's frame, so it stays valid through the far call but must
    // not be kept after returning. The limit above bounds the stack it takes.
    uint8_t* block = static_cast<uint8_t*>(__builtin_alloca(size));
    std::memset(block, 0, size);
    initCall(block, size);
    uint32_t address = function;
    // With a thisObject, function is already the raw address; without one it is an oop that has to
    // convert to an integer.
    if (!thisObject && !integerOf(function, 4, &address)) return fail16(failure, callFailBadFunction, 0);
    if (address == 0) return fail16(failure, callFailBadFunction, 0);
    uint32_t returnCode = typeCodes[0], kind = call16ReturnKind(returnCode);
    // Arguments start behind one list slot for each of them, so the list cannot grow into the
    // argument bytes.
    Call16Area a = {block, block + call16ListAt + 4 * count, block + size, 0};
    for (uint32_t step = 0; step < count; step++) {
        // With leftToRight the last argument is stored first: three arguments go in as 2, 1, 0.
        // Otherwise they go in as 0, 1, 2.
        uint32_t i = leftToRight ? count - 1 - step : step;
        uint32_t code = 0;
        oop x = argument16(thisObject, nargs, nRegArgs, argBase, i);
        // typeCodes[0] is the return type, so argument i has code 1 + i. The failure reports the
        // argument counted from 1.
        if (typeCodes[1 + i] > cFarPointer2 || !convert16(typeCodes[1 + i], x, a, &code))
            return fail16(failure, code, i + 1);
    }
    // Tested after the arguments, so an argument that cannot be converted is reported ahead of a
    // refused return type.
    if (kind == 0) return fail16(failure, 0, 0);
    uint32_t* words = reinterpret_cast<uint32_t*>(block);
    words[call16FunctionX] = address;
    // Counts just the argument bytes, without the header and the translation list.
    words[call16ArgBytesX] = static_cast<uint32_t>(a.cursor - (block + call16ListAt + 4 * count));
    if (returnCode == cStruct) words[call16StructSizeX] = structResultSize;
    words[call16ListCountX] = a.listCount;
    words[call16ReturnKindX] = kind;
    // Two words, because a double result takes 8 bytes.
    uint32_t resultSlot[2] = {0, 0};
    FarCall farCall = {leftToRight, block, resultSlot};
    NativeCall call = {};
    call.function = addressOf(reinterpret_cast<const void*>(thunkEntries[thunkCallFarX]));
    call.areaBytes = 12;
    call.fill = fillFarCall;
    call.finish = finishFarCall;
    call.context = &farCall;
    call.catchErrors = 1;
    // With catchErrors set, an exception during the far call comes back as this status, and its
    // code goes into the failure record instead of a result being converted.
    if (nativeCallGuarded(&call) == nativeCallFaulted) {
        failure->code = callFailException;
        failure->argument1 = call.exceptionCode;
        failure->argument2 = 0;
        return 0;
    }
    return result16(returnCode, resultSlot, structResultSize, failure);
}

// ---------------------------------------------------------------------------------------------
// 16-bit callbacks
// ---------------------------------------------------------------------------------------------

// The 16-bit thunk: push ss; push sp; mov eax, block; push eax; nop; call far entry; retf N.
static const uint8_t callback16Template[cb16ThunkBytes] = {
    0x16, 0x54, 0x66, 0xB8, 0, 0, 0, 0, 0x66, 0x50, 0x90, 0x9A, 0, 0, 0, 0, 0xCA, 0, 0, 0x00,
};

// The 16-bit stack bytes of an argument code (size: its declared size); 0 for a refused code.
static uint32_t stackBytes16(uint32_t code, uint32_t size) {
    switch (code) {
    case cChar: case cUChar: case cShort: case cUShort: case cNearPointer: case cNearPointer2: return 2;
    case cLong: case cULong: case cInt: case cUInt: case cFloat: case cFarPointer: case cFlatPointer: case cOop:
    case cPointer: case cObjectBytes: case cFarPointer2:
        return 4;
    case cDouble: case cLongDouble: return 8;
    // Stack space is even, so a 5-byte struct takes 6. A zero size gives 0 and makes
    // makeCallback16 refuse the struct.
    case cStruct: return roundUp2(size);
    default: return 0;
    }
}

// The declared size an argument code must have; 0 for any size (a struct), -1 for a refused code.
static int32_t declaredSize16(uint32_t code) {
    switch (code) {
    case cChar: case cUChar: return 1;
    case cShort: case cUShort: case cNearPointer: case cNearPointer2: return 2;
    case cDouble: case cLongDouble: return 8;
    case cStruct: return 0;
    // Remaining codes that take 4 stack bytes must be declared as 4; those that stackBytes16
    // refuses give -1.
    default: return stackBytes16(code, 0) == 4 ? 4 : -1;
    }
}

// Words of a 16-bit callback block.
static uint32_t* words16(const uint8_t* block) { return reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(block)); }
// The declared sizes of a block with n arguments.
static uint32_t* sizes16(const uint8_t* block, uint32_t n) { return words16(block) + 14 + (n + 4) / 4; }

uint32_t makeCallback16(uint32_t flags, uint32_t n, uint32_t returnCode, uint32_t resultSize, const oop* sizes,
                        const oop* codes) {
    AllocCbThunkFn alloc = entry16<AllocCbThunkFn>(thunkAllocCbThunkX);
    // Answers 0 on every failure in this function. The refusals in the argument loop come before
    // the allocation, so they leave nothing to free.
    if (!alloc || n > 255) return 0;
    bool lastFirst = (flags & cb16FlagPascal) != 0;
    uint32_t buffer = 0;
    // Without the Pascal flag, floating-point results and structs of 5 bytes or more need storage
    // the caller can read after the return, so the block carries a buffer. With the flag, the
    // caller supplies the address.
    if (!lastFirst) {
        if (returnCode == cStruct && resultSize >= 5) buffer = resultSize;
        else if (returnCode == cFloat) buffer = 4;
        else if (returnCode == cDouble || returnCode == cLongDouble) buffer = 8;
    }
    uint32_t argBytes = 0, sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t code = static_cast<uint32_t>(smallIntegerValue(codes[i]));
        uint32_t size = static_cast<uint32_t>(smallIntegerValue(sizes[i]));
        // Stack bytes and declared sizes are summed separately: a cChar declared as 1 adds 2 to
        // argBytes but 1 to sum, which sizes the packed argument object.
        uint32_t b = stackBytes16(code, size);
        if (b == 0 || size > 0xFFFF) return 0;
        argBytes += b;
        sum += size;
    }
    // The total has to fit the 16-bit pop count of the thunk's return instruction.
    if (argBytes > 0xFFFF) return 0;
    // (n + 4) / 4 is n + 1 bytes rounded up to words. Two arguments need (2 + 1) * 4 + 60 = 72
    // bytes, and a double result makes it 80 with its buffer at offset 72.
    uint32_t bytes = (n + (n + 4) / 4) * 4 + 60 + roundUp4(buffer);
    uint32_t farEntry = 0, farBlock = 0;
    uint8_t* block = alloc(bytes, &farEntry, &farBlock);
    if (!block) return 0;
    std::memcpy(block, callback16Template, cb16ThunkBytes);
    uint32_t flat = addressOf(block);
    // The template's gaps are filled here: the flat block address is what the thunk pushes for
    // callback16Entry, and the far entry is the target of its call.
    std::memcpy(block + 4, &flat, 4);
    std::memcpy(block + 12, &farEntry, 4);
    // With the Pascal flag the thunk removes the arguments on return; otherwise the template's 0
    // stays and the caller removes them.
    if (lastFirst) {
        uint16_t pop = static_cast<uint16_t>(argBytes);
        std::memcpy(block + 17, &pop, 2);
    }
    uint32_t* w = words16(block);
    uint32_t bufferAt = bytes - roundUp4(buffer);
    w[cb16FarEntryX] = farEntry;
    w[cb16FarBlockX] = farBlock;
    w[cb16FlagsX] = flags;
    // The buffer is kept under two addresses: the flat one for storing the answer here, the far
    // one for handing to the 16-bit caller.
    w[cb16BufferX] = flat + bufferAt;
    w[cb16FarBufferX] = farBlock + bufferAt;
    w[cb16ArgBytesX] = argBytes;
    w[cb16SizeSumX] = sum;
    w[cb16ArgCountX] = n;
    w[cb16ResultSizeX] = resultSize;
    block[cb16ReturnCodeAt] = static_cast<uint8_t>(returnCode);
    uint32_t* declared = sizes16(block, n);
    for (uint32_t i = 0; i < n; i++) {
        block[cb16CodesAt + i] = static_cast<uint8_t>(smallIntegerValue(codes[i]));
        declared[i] = static_cast<uint32_t>(smallIntegerValue(sizes[i]));
    }
    callbacksExist = 1;
    // The thunk code starts the block, so this far address is both what 16-bit code calls and what
    // freeCallback16 takes.
    return farBlock;
}

int freeCallback16(uint32_t address) {
    FreeCbThunkFn release = entry16<FreeCbThunkFn>(thunkFreeCbThunkX);
    // Answers 0 when the library has no such entry. The release itself reports nothing, so 1 means
    // just that it was called.
    if (!release) return 0;
    release(address);
    return 1;
}

oop marshalCallbackArgs(const uint8_t* block, uint32_t args) {
    const uint32_t* w = words16(block);
    uint32_t n = w[cb16ArgCountX];
    bool lastFirst = (w[cb16FlagsX] & cb16FlagPascal) != 0;
    const uint32_t* declared = sizes16(block, n);
    ObjectHeader* bytes = allocInEdenInline(sysOop(externalBytesClassOopX), w[cb16SizeSumX], flagsBytes, 0);
    // Tried when the quick allocation in eden fails; if this fails too, the answer is nil.
    if (!bytes) bytes = allocObject(sysOop(externalBytesClassOopX), w[cb16SizeSumX], flagsBytes, 0);
    if (!bytes) return nilOop();
    // A raw pointer into the new object, usable throughout the loop because nothing is allocated
    // there.
    uint8_t* to = reinterpret_cast<uint8_t*>(objBody(bytes));
    // With the Pascal flag the first argument lies highest, so reading starts at the end and steps
    // down. Arguments of 2 and 4 bytes are then read at args + 4 and args + 0; without the flag,
    // at args + 0 and args + 2.
    uint32_t slot = lastFirst ? args + w[cb16ArgBytesX] : args;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t code = block[cb16CodesAt + i];
        int32_t want = declaredSize16(code);
        // A declared size that does not match its code gives nil for the whole set. Structs have
        // want 0 and pass with any size.
        if (want < 0 || (want > 0 && declared[i] != static_cast<uint32_t>(want))) return nilOop();
        uint32_t b = stackBytes16(code, declared[i]);
        if (lastFirst) slot -= b;
        // Copies the declared size, not the stack size, so the object is packed tightly: a cChar
        // uses 1 byte of it though it took 2 on the stack.
        std::memcpy(to, wordAt(slot), declared[i]);
        to += declared[i];
        if (!lastFirst) slot += b;
    }
    return oopOf(bytes);
}

// Writes a callback's answer by the return code: through resultSlot, and for floating-point and
// large struct results into the buffer at result.
static void storeAnswer16(uint32_t returnCode, oop answer, uint32_t resultSize, uint8_t* result, uint32_t* resultSlot) {
    switch (returnCode) {
    case cFloat: case cDouble: case cLongDouble: {
        double d = 0.0;
        // An answer that is not a number is delivered as 0.0.
        if (!numberOf(answer, &d)) d = 0.0;
        if (returnCode == cFloat) {
            float f = static_cast<float>(d);
            std::memcpy(result, &f, 4);
        } else {
            std::memcpy(result, &d, 8);
        }
        return;
    }
    case cStruct: {
        oop structClass = externalCallClass(structClassRole);
        oop x = answer;
        // Accepts a struct object, whose bytes are in slot 0, or a byte object directly. Any other
        // answer returns without storing anything.
        if (isObjectRef(x) && x != nilOop() && hasPtrs(hdr(x)) && structClass && classInheritsFrom(classOf(x), structClass))
            x = objBody(hdr(x))[0];
        if (!isObjectRef(x) || x == nilOop() || hasPtrs(hdr(x))) return;
        // A short answer is copied as far as it goes and a long one is cut to the declared size.
        uint32_t n = objDataSize(hdr(x)) < resultSize ? objDataSize(hdr(x)) : resultSize;
        if (resultSize < 5) {
            // Starting from zero keeps the unused high bytes clear: a 3-byte struct leaves the top
            // byte 0.
            uint32_t v = 0;
            std::memcpy(&v, objBody(hdr(x)), n);
            *resultSlot = v;
        } else if (n) {
            std::memcpy(result, objBody(hdr(x)), n);
        }
        return;
    }
    case cNearPointer: case cFarPointer: case cFlatPointer: case cPointer: case cObjectBytes: case cNearPointer2:
    case cFarPointer2:
        // An answer that cannot be turned into a pointer is delivered as a null pointer.
        if (!pointerWord(answer, resultSlot)) *resultSlot = 0;
        return;
    case cVoid: *resultSlot = 0; return;
    default:
        // SmallIntegers and Characters are stored directly and other Integers converted. Anything
        // that will not convert gives 0xFFFFFFFF, which is -1 to a signed reader.
        if (isSmallInteger(answer)) *resultSlot = static_cast<uint32_t>(smallIntegerValue(answer));
        else if (isCharacter(answer)) *resultSlot = characterValue(answer);
        else if (!oopToCInteger(resultSlot, answer, 1, 4)) *resultSlot = 0xFFFFFFFFu;
    }
}

int32_t __stdcall callback16Entry(uint8_t* block, uint32_t args, uint32_t, uint32_t* resultSlot) {
    // Creating objects and sending messages belongs to the engine thread, so a callback on another
    // thread, or before that thread is known, is refused with -1 and the result slot stays
    // untouched.
    if (engineThreadId == 0 || GetCurrentThreadId() != engineThreadId) return -1;
    const uint32_t* w = words16(block);
    uint32_t returnCode = block[cb16ReturnCodeAt], resultSize = w[cb16ResultSizeX];
    bool lastFirst = (w[cb16FlagsX] & cb16FlagPascal) != 0;
    bool viaPointer = returnCode == cFloat || returnCode == cDouble || returnCode == cLongDouble ||
                      (returnCode == cStruct && (lastFirst || resultSize >= 5));
    // The arguments begin 6 bytes past args, or 8 when the caller's 2-byte result pointer comes
    // first.
    uint32_t argStart = args + 6;
    uint8_t* result = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(w[cb16BufferX]));
    if (lastFirst && viaPointer) {
        // The caller's result address: a near pointer just before the arguments, in the caller's stack segment.
        uint16_t nearPointer, segment;
        std::memcpy(&nearPointer, wordAt(args + 6), 2);
        std::memcpy(&segment, wordAt(args + 2), 2);
        Xlate1632Fn xlate = entry16<Xlate1632Fn>(thunkXlate1632X);
        if (!xlate) return -1;
        // Segment and offset are joined before translation: segment 0x1234 and near pointer 0x0010
        // make 0x12340010.
        result = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(xlate((uint32_t(segment) << 16) | nearPointer)));
        argStart = args + 8;
    }
    // This is the same far address that makeCallback16 answered, so the receiver can tell which
    // callback was called.
    oop blockInteger = unsigned64ToOop(w[cb16FarBlockX], 0);
    // If the arguments cannot be built, nil takes their place and the message is still sent.
    oop arguments = blockInteger ? marshalCallbackArgs(block, argStart) : nilOop();
    if (!blockInteger) blockInteger = nilOop();
    oop dispatcher = callbackDispatcher(), selector = callbackSelector();
    if (!dispatcher || dispatcher == nilOop() || !selector || selector == nilOop()) return -1;
    oop answer = sendMessage2(dispatcher, selector, blockInteger, arguments, nullptr, 0);
    // A zero answer means the send gave no object, so nothing is stored and -1 is returned.
    if (!answer) return -1;
    storeAnswer16(returnCode, answer, resultSize, result, resultSlot);
    // The value was put in the block's own buffer, so the slot tells the 16-bit caller its far
    // address.
    if (viaPointer && !lastFirst) *resultSlot = w[cb16FarBufferX];
    return 0;
}
