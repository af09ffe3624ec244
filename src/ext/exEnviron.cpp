// The environment table and its primitives, the engine identification, string encoding and failure-code primitives, byte-order helpers.
#include "ext/exEnviron.h"

#include <cstdlib>
#include <cstring>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageHeader.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmTenure.h"
#include "platpc/ntAlarm.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

int acceptQuitEvents = 0;
int catchExternalCallErrors = 1;
const NamedFunction* bitBltNamedFunctions = nullptr;
const uint8_t engineIdentification[4] = {0x39, 0x29, 0x39, 0x50};

namespace {

constexpr char isaName[] = "IA32";
constexpr uint32_t tableRows = 7;
constexpr uint32_t failureCodesMinimum = 26;
constexpr uint32_t failureCodeStandIns = 36;
constexpr uint32_t encodingUnits = 256;

// The name string an image name set by the image lives in (0 while it is the command line's).
char* imageNameOwned = nullptr;

// An entry naming a literal.
template <size_t N>
constexpr EnvironmentEntry row(const char (&name)[N], uint16_t type, uintptr_t value, EnvironmentAccessor accessor) {
    return {name, static_cast<uint16_t>(N - 1), type, value, accessor};
}

EnvironmentEntry environmentTable[tableRows] = {
    row("ISA", envConstantString, reinterpret_cast<uintptr_t>(isaName), environConstantAccessor),
    row("ScavengeSemaphore", envSemaphoreAtSlot, reinterpret_cast<uintptr_t>(&scavengeSemaphoreIndex),
        environSemaphoreAccessor),
    row("imageName", envCString, reinterpret_cast<uintptr_t>(&imageName), environImageNameAccessor),
    row("sysOopRegistry", envOop, reinterpret_cast<uintptr_t>(&sysOopRegistry), nullptr),
    row("acceptQuitEvents", envBoolean, reinterpret_cast<uintptr_t>(&acceptQuitEvents), environBooleanAccessor),
    row("catchExternalCallErrors", envBoolean, reinterpret_cast<uintptr_t>(&catchExternalCallErrors),
        environBooleanAccessor),
    row("IEEEFloatingPointPrimitives", envBoolean, reinterpret_cast<uintptr_t>(&IEEEFloatingPointPrimitives),
        environBooleanAccessor),
};
// Filled when a lookup names the function-list module.
EnvironmentEntry functionListEntry;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// Fails with a copy of failure code k carrying a SmallInteger parameter.
uint32_t failWith(uint32_t k, uint32_t parameter, uint32_t argCount) {
    return primitiveFailed(makeFailureObject(failureCode(k), makeSmallInteger(static_cast<int32_t>(parameter))),
                           argCount);
}
// True for an object with a byte body.
bool isByteObject(oop x) { return isObjectRef(x) && x != 0 && !hasPtrs(hdr(x)); }
// True for a byte or two-byte string, or an instance of a class that shares their primitives.
bool isStringLike(oop x, bool* twoByte) {
    if (!isByteObject(x)) return false;
    oop cls = classOf(x);
    oop standard = primEquivalentClassHook(cls, 0);
    if (standard == 0) standard = cls;
    *twoByte = standard == sysOop(twoByteStringClassOopX);
    return *twoByte || standard == sysOop(stringClassOopX) || cls == sysOop(byteStringClassIndex);
}
// A new Array of n nils, or 0.
ObjectHeader* newArray(uint32_t n) { return allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop()); }
// A new native string of a C string, or 0.
oop stringOf(const char* text) { return newStringFromC(text, static_cast<uint32_t>(std::strlen(text))); }
// The registry slot an entry keeps its Semaphore in, or a pointer to where it keeps the index.
int32_t* semaphoreSlotOf(EnvironmentEntry* e) {
    return e->type == envSemaphoreInEntry ? reinterpret_cast<int32_t*>(&e->value) : reinterpret_cast<int32_t*>(e->value);
}

}  // namespace

EnvironmentEntry* lookupEnvironmentEntry(oop name) {
    if (!isByteObject(name)) return nullptr;
    uint32_t length = objDataSize(hdr(name));
    const void* bytes = objBody(hdr(name));
    for (EnvironmentEntry& e : environmentTable)
        if (e.nameLength == length && std::memcmp(e.name, bytes, length) == 0) return &e;
    if (bitBltNamedFunctions && bitBltNamedFunctions->module) {
        const char* module = bitBltNamedFunctions->module;
        if (std::strlen(module) == length && std::memcmp(module, bytes, length) == 0) {
            functionListEntry = {module, static_cast<uint16_t>(length), envFunctionList,
                                 reinterpret_cast<uintptr_t>(bitBltNamedFunctions), nullptr};
            return &functionListEntry;
        }
    }
    return reinterpret_cast<EnvironmentEntry*>(1);
}

// true or false stored as 1 or 0.
oop environBooleanAccessor(oop value, EnvironmentEntry* entry) {
    if (value != trueOop() && value != falseOop()) return failureCode(5);
    *reinterpret_cast<int*>(entry->value) = value == trueOop() ? 1 : 0;
    return 0;
}

// nil clears the name; a string is copied into a C string of its own.
oop environImageNameAccessor(oop value, EnvironmentEntry* entry) {
    const char** slot = reinterpret_cast<const char**>(entry->value);
    char* copy = nullptr;
    if (value != nilOop()) {
        bool twoByte = false;
        if (!isStringLike(value, &twoByte)) return failureCode(5);
        uint32_t length = objDataSize(hdr(value)) / (twoByte ? 2 : 1);
        copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) return failureCode(2);
        if (!copyStringToC(value, reinterpret_cast<uint8_t*>(copy), length + 1)) {
            std::free(copy);
            return failureCode(5);
        }
    }
    *slot = copy;
    std::free(imageNameOwned);
    imageNameOwned = copy;
    return 0;
}

// nil, or a Semaphore of exactly the registry's class.
oop environSemaphoreAccessor(oop value, EnvironmentEntry*) {
    if (value == nilOop()) return 0;
    if (!isObjectRef(value) || value == 0 || classOf(value) != sysOop(semaphoreClassOopX)) return failureCode(5);
    return 0;
}

// Accepts everything; the entry's type then refuses the store.
oop environConstantAccessor(oop, EnvironmentEntry*) { return 0; }

void swapBytes32(oop object) {
    if (!isObjectRef(object) || object == 0) return;
    uint32_t* w = objBody(hdr(object));
    for (uint32_t i = 0, n = objDataSize(hdr(object)) / 4; i < n; i++) w[i] = __builtin_bswap32(w[i]);
}

void swapBytes16(oop object) {
    if (!isObjectRef(object) || object == 0) return;
    uint16_t* u = reinterpret_cast<uint16_t*>(objBody(hdr(object)));
    for (uint32_t i = 0, n = objDataSize(hdr(object)) / 2; i < n; i++) u[i] = __builtin_bswap16(u[i]);
}

void swapHalves32(oop object) {
    if (!isObjectRef(object) || object == 0) return;
    uint32_t* w = objBody(hdr(object));
    for (uint32_t i = 0, n = objDataSize(hdr(object)) / 4; i < n; i++) w[i] = (w[i] << 16) | (w[i] >> 16);
}

extern "C" {

// 140: sets an entry through its accessor; Semaphore entries take a registry slot on first use.
static uint32_t primEnvironmentAtPut(oop receiver, oop name, oop value) {
    EnvironmentEntry* e = lookupEnvironmentEntry(name);
    if (!e) return fail(3, 2);
    if (e == reinterpret_cast<EnvironmentEntry*>(1)) return fail(10, 2);
    if (!e->accessor) return fail(12, 2);
    if (oop failure = e->accessor(value, e)) return primitiveFailed(failure, 2);
    switch (e->type) {
    case envSemaphoreAtSlot:
    case envSemaphoreInEntry: {
        int32_t* slot = semaphoreSlotOf(e);
        if (*slot <= 0) {
            int32_t taken = allocSysOopSlot();
            if (taken <= 0) return fail(1, 2);
            *slot = taken;
        }
        sysOopAtPut(value, static_cast<uint32_t>(*slot));
        return receiver;
    }
    case envCString:
    case envSettableOnly:
    case envBoolean:
    case envInteger:
        return receiver;
    default:
        return fail(12, 2);
    }
}

// 141: an entry's value as an object.
static uint32_t primEnvironmentAt(oop receiver, oop name) {
    EnvironmentEntry* e = lookupEnvironmentEntry(name);
    if (!e) return fail(3, 1);
    if (e == reinterpret_cast<EnvironmentEntry*>(1)) return fail(10, 1);
    oop answer = 0;
    switch (e->type) {
    case envSemaphoreAtSlot:
    case envSemaphoreInEntry: {
        int32_t slot = *semaphoreSlotOf(e);
        return slot > 0 ? sysOop(static_cast<uint32_t>(slot)) : nilOop();
    }
    case envCString: {
        const char* text = *reinterpret_cast<const char* const*>(e->value);
        if (!text) return nilOop();
        answer = stringOf(text);
        break;
    }
    case envConstantString:
        answer = stringOf(reinterpret_cast<const char*>(e->value));
        break;
    case envOop:
        return *reinterpret_cast<const oop*>(e->value);
    case envBoolean:
        return *reinterpret_cast<const int*>(e->value) ? trueOop() : falseOop();
    case envInteger: {
        int32_t v = *reinterpret_cast<const int32_t*>(e->value);
        answer = signed64ToOop(static_cast<uint32_t>(v), v < 0 ? 0xFFFFFFFFu : 0);
        break;
    }
    case envFunctionList: {
        const NamedFunction* list = reinterpret_cast<const NamedFunction*>(e->value);
        uint32_t n = 0;
        while (list[n].module) n++;
        ObjectHeader* a = newArray(n);
        if (!a) return fail(1, 1);
        for (uint32_t i = 0; i < n; i++) {
            ObjectHeader* d = newArray(3);
            oop fnName = d ? stringOf(list[i].function) : 0;
            oop address = fnName ? unsigned32ToOop(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list[i].address))) : 0;
            if (!address) return fail(1, 1);
            storeOop(d, 0, fnName);
            storeOop(d, 1, address);
            storeOop(d, 2, makeSmallInteger(static_cast<int32_t>(list[i].count)));
            storeOop(a, i, oopOf(d));
        }
        return oopOf(a);
    }
    default:
        return receiver;
    }
    return answer ? answer : fail(1, 1);
}

// 142: the names of the table's rows and of the function-list module.
static uint32_t primEnvironmentEntries(oop) {
    if (!bitBltNamedFunctions || !bitBltNamedFunctions->module) return fail(1, 0);
    ObjectHeader* a = newArray(tableRows + 1);
    if (!a) return fail(1, 0);
    for (uint32_t i = 0; i <= tableRows; i++) {
        oop s = stringOf(i < tableRows ? environmentTable[i].name : bitBltNamedFunctions->module);
        if (!s) return fail(1, 0);
        storeOop(a, i, s);
    }
    return oopOf(a);
}

// 255: false.
static uint32_t primAnswerFalse(oop) { return falseOop(); }

// 302: the engine's identification bytes, then the loaded image's and its writer's version records.
static uint32_t primEngineIdentification(oop) {
    ObjectHeader* b = allocObject(sysOop(byteArrayClassOopX), 12, flagsBytes, 0);
    if (!b) return fail(0, 0);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(objBody(b));
    std::memcpy(bytes, engineIdentification, 4);
    std::memcpy(bytes + 4, imageHeader.imageVersion, 4);
    std::memcpy(bytes + 8, imageHeader.writerVersion, 4);
    return oopOf(b);
}

// 340: the platform's default encoding: its name and the identity table of 256 code units.
static uint32_t primDefaultEncoding(oop) {
    const char* encoding = nullptr;
    const void* platformTable = nullptr;
    defaultEncodingName(&encoding, &platformTable);
    oop name = stringOf(encoding);
    ObjectHeader* table = name ? allocObject(sysOop(twoByteStringClassOopX), 2 * encodingUnits, flagsBytes, 0) : nullptr;
    ObjectHeader* pair = table ? newArray(2) : nullptr;
    if (!pair) return fail(1, 0);
    uint16_t* units = reinterpret_cast<uint16_t*>(objBody(table));
    for (uint32_t i = 0; i < encodingUnits; i++) units[i] = static_cast<uint16_t>(i);
    storeOop(pair, 0, name);
    storeOop(pair, 1, oopOf(table));
    return oopOf(pair);
}

// 341: the receiver becomes the native byte-string class with the argument's 256 code points.
static uint32_t primSetStringEncoding(oop receiver, oop table) {
    if (!isByteObject(table) || classOf(table) != sysOop(twoByteStringClassOopX) ||
        objDataSize(hdr(table)) < 2 * encodingUnits)
        return fail(3, 1);
    uint16_t codePoints[encodingUnits];
    std::memcpy(codePoints, objBody(hdr(table)), sizeof codePoints);
    if (!setStringEncoding(receiver, codePoints, nullptr)) return fail(4, 1);
    return receiver;
}

// 400: a copy of the failure-code Array (the engine's stand-ins when the image has none).
static uint32_t primFailureCodes(oop) {
    oop codes = sysOop(primErrorCodesOopX);
    if (isObjectRef(codes) && codes != 0 && codes != nilOop() && hasPtrs(hdr(codes))) {
        ObjectHeader* copy = shallowCopy(hdr(codes));
        return copy ? oopOf(copy) : failWith(1, objDataSize(hdr(codes)), 0);
    }
    ObjectHeader* a = newArray(failureCodeStandIns);
    if (!a) return failWith(1, 4 * failureCodeStandIns, 0);
    for (uint32_t k = 0; k < failureCodeStandIns; k++) objBody(a)[k] = failureCode(k);
    return oopOf(a);
}

// 401: a copy of an Array of at least 26 codes becomes the failure-code Array.
static uint32_t primSetFailureCodes(oop receiver, oop codes) {
    if (!isObjectRef(codes) || codes == 0 || classOf(codes) != sysOop(arrayClassOopX) ||
        objDataSize(hdr(codes)) / 4 < failureCodesMinimum)
        return fail(3, 1);
    ObjectHeader* copy = shallowCopy(hdr(codes));
    if (!copy) return failWith(1, objDataSize(hdr(codes)), 1);
    sysOopAtPut(oopOf(copy), primErrorCodesOopX);
    return receiver;
}

// 470: does nothing.
static uint32_t primNoOperation(oop receiver) { return receiver; }

}  // extern "C"

void registerEnvironmentPrimitives() {
    registerPrimitive(140, reinterpret_cast<const void*>(primEnvironmentAtPut), 2);
    registerPrimitive(141, reinterpret_cast<const void*>(primEnvironmentAt), 1);
    registerPrimitive(142, reinterpret_cast<const void*>(primEnvironmentEntries), 0);
    registerPrimitive(255, reinterpret_cast<const void*>(primAnswerFalse), 0);
    registerPrimitive(302, reinterpret_cast<const void*>(primEngineIdentification), 0);
    registerPrimitive(340, reinterpret_cast<const void*>(primDefaultEncoding), 0);
    registerPrimitive(341, reinterpret_cast<const void*>(primSetStringEncoding), 1);
    registerPrimitive(400, reinterpret_cast<const void*>(primFailureCodes), 0);
    registerPrimitive(401, reinterpret_cast<const void*>(primSetFailureCodes), 1);
    registerPrimitive(470, reinterpret_cast<const void*>(primNoOperation), 0);
}
