// The COM call primitives: methods of COM interfaces called through their function tables, and function tables of callback thunks.
#include "ext/exComCall.h"

#include <cstdlib>
#include <cstring>

#include "ext/exCCall.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntCodeHeap.h"
#include "platpc/ntComThunk.h"
#include "platpc/ntVirtualMemory.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

int32_t comCallStateIndex = -1;
int32_t comMethodClassSlot = -1;
int32_t comInterfaceFieldIndex = -1;

// Failure elements of the COM primitives.
constexpr int32_t failNoRoom = 1, failBadArgument = 3, failNotComMethod = 4, failUnsupported = 12,
                  failNotInitialised = 24;
// Interface pointers and function tables are read as flat memory.
constexpr uint32_t flatMemoryKind = 0;
// The most arguments a method description may give (the interface pointer included).
constexpr uint32_t comMaxDescribedArgs = 255;

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

// The state index must be a non-negative SmallInteger; the class slot is taken on first use.
PrimResult primInitComCalls(oop receiver, oop stateIndex) {
    if (!isSmallInteger(stateIndex) || smallIntegerValue(stateIndex) < 0) return primFail(failBadArgument);
    if (comMethodClassSlot < 0) {
        comMethodClassSlot = allocSysOopSlot();
        if (comMethodClassSlot < 0) return primFail(failNoRoom);
    }
    comCallStateIndex = smallIntegerValue(stateIndex);
    sysOopAtPut(receiver, static_cast<uint32_t>(comMethodClassSlot));
    return primAnswer(receiver);
}

// The field index must be a non-negative SmallInteger.
PrimResult primSetComInterfaceField(oop receiver, oop fieldIndex) {
    if (!isSmallInteger(fieldIndex) || smallIntegerValue(fieldIndex) < 0) return primFail(failBadArgument);
    comInterfaceFieldIndex = smallIntegerValue(fieldIndex);
    return primAnswer(receiver);
}

// ---------------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------------

// A SmallInteger directly, else an Integer that converts to 4 bytes.
static bool integerWord(oop x, uint32_t* word) {
    if (isSmallInteger(x)) {
        *word = static_cast<uint32_t>(smallIntegerValue(x));
        return true;
    }
    return oopToCInteger(word, x, 1, 4) != 0;
}

// True for a non-negative SmallInteger.
static bool isCount(oop x) { return isSmallInteger(x) && smallIntegerValue(x) >= 0; }

// True for an object whose class is exactly the registry class.
static bool isExactly(oop x, uint32_t classIndex) {
    return isObjectRef(x) && x != 0 && x != nilOop() && hdr(x)->cls == sysOop(classIndex);
}

// The receiver's interface field (an Integer, not 0); false when the receiver has no such field.
static bool interfaceOf(oop receiver, oop* field, uint32_t* pointer) {
    if (comInterfaceFieldIndex < 0 || !isObjectRef(receiver) || !hasPtrs(hdr(receiver)) || hdr(receiver)->dataPtr == 0)
        return false;
    uint32_t at = static_cast<uint32_t>(comInterfaceFieldIndex);
    if (objDataSize(hdr(receiver)) / 4 <= at) return false;
    *field = objBody(hdr(receiver))[at];
    return integerWord(*field, pointer) && *pointer != 0;
}

// Entry methodIndex of the interface's function table, read under the fault guard; false when
// the interface or its table cannot be read.
static bool interfaceFunction(uint32_t pointer, uint32_t methodIndex, uint32_t* function) {
    uint32_t table = 0;
    if (guardedCopyFrom(&table, pointer, flatMemoryKind, 4) != 4 || table == 0) return false;
    return guardedCopyFrom(function, table + 4 * methodIndex, flatMemoryKind, 4) == 4 && *function != 0;
}

// Prepares the result holder, calls the interface's method with the engine-thread bookkeeping
// around the call, and answers the result or fails with the call's failure record.
static uint32_t performComCall(oop receiver, uint32_t methodIndex, uint32_t flags, const uint8_t* types,
                               uint32_t nargs, uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes,
                               uint32_t structResultSize, oop resultClass, oop resultType, uint32_t primArgCount) {
    if ((flags & callFlagThreaded) || types[0] == cUnsizedPointer2)
        return primitiveFailed(failureCode(failUnsupported), primArgCount);
    oop field = 0;
    uint32_t pointer = 0, function = 0;
    if (!interfaceOf(receiver, &field, &pointer) || !interfaceFunction(pointer, methodIndex, &function))
        return primitiveFailed(failureCode(failBadArgument), primArgCount);
    oop holder = prepareCallResultHolder(types[0], resultClass, resultType, structResultSize);
    if (holder == 0 || holder == 1)
        return primitiveFailed(failureCode(holder ? failBadArgument : failNoRoom), primArgCount);
    return callWithHolder(flags, field, function, types, nargs, nRegArgs, argBase, structArgBytes, structResultSize,
                          holder, primArgCount);
}

// Checks the eight arguments, copies the argument Array in reverse order (the call-out's
// stacked argument area) and calls.
uint32_t primComInvoke(oop receiver, oop methodIndex, oop flags, oop arguments, oop types, oop structArgBytes,
                       oop structResultSize, oop resultClass, oop resultType) {
    constexpr uint32_t argCount = 8;
    bool ok = isExactly(arguments, arrayClassOopX) && isExactly(types, byteArrayClassOopX) && isCount(methodIndex) &&
              isSmallInteger(flags) && isCount(structArgBytes) && isCount(structResultSize);
    uint32_t n = ok ? objDataSize(hdr(arguments)) / 4 : 0;
    if (!ok || objDataSize(hdr(types)) != n + 2) return primitiveFailed(failureCode(failBadArgument), argCount);
    uint32_t flagBits = static_cast<uint32_t>(smallIntegerValue(flags));
    if (flagBits & callFlagThreaded) return primitiveFailed(failureCode(failUnsupported), argCount);
    ObjectHeader* reversed = reversedArguments(arguments, n);
    if (!reversed) return primitiveFailed(failureCode(failNoRoom), argCount);
    return performComCall(receiver, static_cast<uint32_t>(smallIntegerValue(methodIndex)), flagBits,
                          reinterpret_cast<const uint8_t*>(objBody(hdr(types))), n, 0, objBody(reversed) - 1,
                          static_cast<uint32_t>(smallIntegerValue(structArgBytes)),
                          static_cast<uint32_t>(smallIntegerValue(structResultSize)), resultClass, resultType,
                          argCount);
}

// Reads the calling COM method's descriptor and calls with the arguments straight from the
// Smalltalk stack (the last two in the Stack header).
uint32_t comCallEntry(oop receiver, uint32_t argCount, const uint32_t* argBase) {
    if (comCallStateIndex < 0) {
        reportError("Attempted COM call prior to initialization", severityError | causeUser, "exCOM", __LINE__);
        return primitiveFailed(failureCode(failNotInitialised), argCount);
    }
    oop method = callingMethodObject();
    oop comClass = sysOop(static_cast<uint32_t>(comMethodClassSlot));
    if (!isObjectRef(comClass) || comClass == nilOop() || !classInheritsFrom(classOf(method), comClass))
        return primitiveFailed(failureCode(failNotComMethod), argCount);
    ObjectHeader* m = hdr(method);
    uint32_t at = static_cast<uint32_t>(comCallStateIndex);
    if (!hasPtrs(m) || objDataSize(m) / 4 < at + comCallDescriptorWords)
        return primitiveFailed(failureCode(failBadArgument), argCount);
    const uint32_t* d = objBody(m) + at;
    if (!isCount(d[comDescMethodIndexX]) || !isSmallInteger(d[comDescFlagsX]))
        return primitiveFailed(failureCode(failBadArgument), argCount);
    uint32_t flags = static_cast<uint32_t>(smallIntegerValue(d[comDescFlagsX]));
    if (flags & callFlagThreaded) return primitiveFailed(failureCode(failUnsupported), argCount);
    oop types = d[comDescTypesX];
    bool ok = isObjectRef(types) && types != nilOop() && !hasPtrs(hdr(types)) &&
              objDataSize(hdr(types)) == argCount + 2 && isCount(d[comDescStructArgBytesX]) &&
              isCount(d[comDescStructResultSizeX]);
    if (!ok) return primitiveFailed(failureCode(failBadArgument), argCount);
    return performComCall(receiver, static_cast<uint32_t>(smallIntegerValue(d[comDescMethodIndexX])), flags,
                          reinterpret_cast<const uint8_t*>(objBody(hdr(types))), argCount, 2, argBase,
                          static_cast<uint32_t>(smallIntegerValue(d[comDescStructArgBytesX])),
                          static_cast<uint32_t>(smallIntegerValue(d[comDescStructResultSizeX])),
                          d[comDescResultClassX], d[comDescResultTypeX], argCount);
}

// ---------------------------------------------------------------------------------------------
// Function tables of callback thunks
// ---------------------------------------------------------------------------------------------

// One block made by 487: its memory and size; a freed block keeps its memory with every thunk
// retired, so a client still holding the table gets E_FAIL.
struct ComTableBlock {
    uint32_t* block;
    uint32_t bytes;
    uint32_t freed;
};
static ComTableBlock* comTables = nullptr;
static uint32_t comTableCount = 0, comTableCapacity = 0;

// Records a new block; false without room.
static bool rememberComTable(uint32_t* block, uint32_t bytes) {
    if (comTableCount == comTableCapacity) {
        uint32_t capacity = comTableCapacity ? 2 * comTableCapacity : 16;
        void* grown = std::realloc(comTables, capacity * sizeof(ComTableBlock));
        if (!grown) return false;
        comTables = static_cast<ComTableBlock*>(grown);
        comTableCapacity = capacity;
    }
    comTables[comTableCount++] = {block, bytes, 0};
    return true;
}

// The live block whose function table starts at address, or 0.
static ComTableBlock* comTableAt(uint32_t address) {
    for (uint32_t i = 0; i < comTableCount; i++)
        if (!comTables[i].freed && addressOf(comTables[i].block + 1) == address) return &comTables[i];
    return nullptr;
}

// The descriptor words of all codes of a descriptor with n arguments.
static uint32_t descriptorWordsOfCodes(const uint8_t* codes, uint32_t n) {
    uint32_t words = 0;
    for (uint32_t i = 0; i <= n; i++) words += comDescriptorWordsOf(codes[i]);
    return words;
}

// The words of one entry: flags, thunk, selector index, n, codes and descriptor words.
static uint32_t entryWords(const uint32_t* entry) {
    const uint32_t* descriptor = entry + 1 + comThunkWords;
    uint32_t n = descriptor[comDescArgCountX];
    const uint8_t* codes = reinterpret_cast<const uint8_t*>(descriptor + comDescCodesX);
    return 1 + comThunkWords + comDescCodesX + comCodeWordsFor(n) + descriptorWordsOfCodes(codes, n);
}

// Pass 1's checks of one method description; its words in *words, or false.
static bool checkDescription(oop e, uint32_t* words) {
    if (!isExactly(e, arrayClassOopX) || objDataSize(hdr(e)) / 4 < 5) return false;
    const uint32_t* f = objBody(hdr(e));
    if (!isSmallInteger(f[0]) || !isSmallInteger(f[1]) || !isSmallInteger(f[2]) || !isExactly(f[3], byteArrayClassOopX))
        return false;
    int32_t n = smallIntegerValue(f[2]);
    if (n < 1 || static_cast<uint32_t>(n) > comMaxDescribedArgs || objDataSize(hdr(f[3])) < static_cast<uint32_t>(n) + 1)
        return false;
    uint32_t thunkWords = 0;
    if (!comCallbackSupported(static_cast<uint32_t>(smallIntegerValue(f[1])), &thunkWords)) return false;
    const uint8_t* codes = reinterpret_cast<const uint8_t*>(objBody(hdr(f[3])));
    for (int32_t i = 0; i <= n; i++)
        if (codes[i] == cUnsizedPointer || codes[i] == cPointer || codes[i] == cUnsizedPointer2) return false;
    uint32_t descriptorWords = descriptorWordsOfCodes(codes, static_cast<uint32_t>(n));
    if (objDataSize(hdr(e)) / 4 < 4 + descriptorWords) return false;
    *words = 3 + comCodeWordsFor(static_cast<uint32_t>(n)) + descriptorWords + thunkWords;
    return true;
}

// Pass 2: one entry built at entry from its description; false when a descriptor integer does
// not convert or the thunk cannot be made. *thunk gets the thunk's address.
static bool buildEntry(uint32_t* entry, oop e, uint8_t** thunk) {
    const uint32_t* f = objBody(hdr(e));
    uint32_t flags = static_cast<uint32_t>(smallIntegerValue(f[1]));
    uint32_t n = static_cast<uint32_t>(smallIntegerValue(f[2]));
    entry[0] = flags;
    *thunk = reinterpret_cast<uint8_t*>(entry + 1);
    uint32_t* descriptor = entry + 1 + comThunkWords;
    descriptor[comDescSelectorX] = static_cast<uint32_t>(smallIntegerValue(f[0]));
    descriptor[comDescArgCountX] = n;
    std::memcpy(descriptor + comDescCodesX, objBody(hdr(f[3])), n + 1);
    uint32_t* words = descriptor + comDescCodesX + comCodeWordsFor(n);
    uint32_t count = descriptorWordsOfCodes(reinterpret_cast<const uint8_t*>(descriptor + comDescCodesX), n);
    for (uint32_t k = 0; k < count; k++)
        if (!integerWord(f[4 + k], &words[k])) return false;
    return makeComThunk(*thunk, flags, descriptor) != 0;
}

// Builds the block: the entry count, the function table, then the entries; answers the table's address.
PrimResult primComPackArguments(oop receiver, oop descriptions) {
    if (!isExactly(descriptions, arrayClassOopX)) return primFail(failBadArgument);
    uint32_t count = objDataSize(hdr(descriptions)) / 4;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t words = 0;
        if (!checkDescription(objBody(hdr(descriptions))[i], &words)) return primFail(failBadArgument);
        total += words;
    }
    if (total == 0) return primFail(failBadArgument);
    uint32_t bytes = static_cast<uint32_t>((total + 2ull * count) * 4 + 1);
    uint32_t* block = static_cast<uint32_t*>(codeHeapAlloc(bytes));
    if (!block) return primFail(failNoRoom);
    block[0] = count;
    uint32_t* entry = block + 1 + count;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* thunk = nullptr;
        if (!buildEntry(entry, objBody(hdr(descriptions))[i], &thunk)) {
            codeHeapFree(block);
            return primFail(failBadArgument);
        }
        block[1 + i] = addressOf(thunk);
        entry += entryWords(entry);
    }
    oop answer = unsigned64ToOop(addressOf(block + 1), 0);
    if (!answer || !rememberComTable(block, bytes)) {
        codeHeapFree(block);
        return primFail(failNoRoom);
    }
    return primAnswer(answer);
}

// Counts the registered Array down once for every index an entry names, retires its thunks
// and forgets the block; only a table that 487 made and that is not yet freed is accepted.
PrimResult primComFreeArguments(oop receiver, oop tableAddress) {
    uint32_t address = 0;
    if (!integerWord(tableAddress, &address)) return primFail(failBadArgument);
    ComTableBlock* t = comTableAt(address);
    if (!t) return primFail(failBadArgument);
    uint32_t count = t->block[0];
    uint32_t* entry = t->block + 1 + count;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t* descriptor = entry + 1 + comThunkWords;
        uint32_t n = descriptor[comDescArgCountX];
        const uint8_t* codes = reinterpret_cast<const uint8_t*>(descriptor + comDescCodesX);
        registeredArrayCountDown(descriptor[comDescSelectorX]);
        const uint32_t* words = descriptor + comDescCodesX + comCodeWordsFor(n);
        for (uint32_t c = 0; c <= n; c++) {
            uint32_t k = comDescriptorWordsOf(codes[c]);
            if (k) {
                registeredArrayCountDown(words[0]);
                registeredArrayCountDown(words[1]);
            }
            words += k;
        }
        retireComThunk(reinterpret_cast<uint8_t*>(entry + 1));
        entry += entryWords(entry);
    }
    t->freed = 1;
    return primAnswer(receiver);
}

const char* verifyComTables() {
    for (uint32_t i = 0; i < comTableCount; i++) {
        const ComTableBlock& t = comTables[i];
        uint32_t count = t.block[0];
        if (4ull * (1 + count) > t.bytes) return "COM tables: an entry count beyond its block";
        const uint32_t* entry = t.block + 1 + count;
        for (uint32_t k = 0; k < count; k++) {
            if (t.block[1 + k] != addressOf(entry + 1)) return "COM tables: a table word that names no thunk";
            if (!isComThunk(reinterpret_cast<const uint8_t*>(entry + 1))) return "COM tables: a damaged thunk";
            entry += entryWords(entry);
            if (addressOf(entry) > addressOf(t.block) + t.bytes) return "COM tables: entries beyond their block";
        }
    }
    return verifyCodeHeap();
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

// The glue-called forms of the plain primitives.
static uint32_t primInitComCallsEntry(oop receiver, oop stateIndex) {
    return answerPrimResult(primInitComCalls(receiver, stateIndex), 1);
}
static uint32_t primSetComInterfaceFieldEntry(oop receiver, oop fieldIndex) {
    return answerPrimResult(primSetComInterfaceField(receiver, fieldIndex), 1);
}
static uint32_t primComPackArgumentsEntry(oop receiver, oop descriptions) {
    return answerPrimResult(primComPackArguments(receiver, descriptions), 1);
}
static uint32_t primComFreeArgumentsEntry(oop receiver, oop tableAddress) {
    return answerPrimResult(primComFreeArguments(receiver, tableAddress), 1);
}

void registerComPrimitives() {
    registerPrimitive(338, reinterpret_cast<const void*>(primInitComCallsEntry), 1);
    registerPrimitive(339, reinterpret_cast<const void*>(primSetComInterfaceFieldEntry), 1);
    registerPrimitive(389, reinterpret_cast<const void*>(primComInvoke), 8);
    registerVariadicPrimitive(390, reinterpret_cast<const void*>(comCallEntry));
    registerPrimitive(487, reinterpret_cast<const void*>(primComPackArgumentsEntry), 1);
    registerPrimitive(488, reinterpret_cast<const void*>(primComFreeArgumentsEntry), 1);
}
