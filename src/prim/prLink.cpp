// The link registry: named C functions entered at start-up and looked up by name for the image.
#include "prim/prLink.h"

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "ext/exPrimUtil.h"
#include "platpc/ntMain.h"
#include "platpc/ntVirtualMemory.h"
#include "tran/tPrimTable.h"

uint32_t linkRegistryCount = 0;
uint32_t linkRegistryCapacity = 0;
LinkRegistryEntry* linkRegistryEntries = nullptr;

// Doubles the array (8 entries at first), keeping the entries in order; fatal without memory.
static void growLinkRegistry() {
    uint32_t capacity = linkRegistryCapacity == 0 ? linkRegistryFirstCapacity : 2 * linkRegistryCapacity;
    auto* entries = static_cast<LinkRegistryEntry*>(platMalloc(capacity * sizeof(LinkRegistryEntry), linkRegistryBufferKind));
    if (!entries) {
        reportError("Can't allocate enough memory", linkRegistryFailureFlags, "src/prim/prLinkRegistry", 50);
        __builtin_trap();
    }
    for (uint32_t i = 0; i < linkRegistryCount; i++) entries[i] = linkRegistryEntries[i];
    if (linkRegistryEntries) platFree(linkRegistryEntries, linkRegistryBufferKind);
    linkRegistryEntries = entries;
    linkRegistryCapacity = capacity;
}

extern "C" {

// Entries are only ever appended; the same name may stand more than once.
void registerLink(const char* name, const void* function) {
    if (linkRegistryCount == linkRegistryCapacity) growLinkRegistry();
    linkRegistryEntries[linkRegistryCount++] = {name, addressOf(function)};
}

// Forwards to registerLink.
void registerLinkEntry(const char* name, const void* function) {
    registerLink(name, function);
}

// A linear scan from the first entry; names compare byte for byte, terminator included.
uint32_t lookupLink(const char* name) {
    if (!name) return 0;
    for (uint32_t i = 0; i < linkRegistryCount; i++) {
        const char* a = linkRegistryEntries[i].name;
        const char* b = name;
        while (*a == *b && *a != 0) a++, b++;
        if (*a == *b) return linkRegistryEntries[i].function;
    }
    return 0;
}

}

// The zlib table of the image reader, in its order.
void registerZlibLinks() {
    for (uint32_t i = 0; i < zlibLinkCount; i++) registerLink(zlibLinkTable[i].name, zlibLinkTable[i].function);
}

// C code linked into the engine adds its registerLink calls here.
void registerUserLinks() {}

// The glue-called form of primitive 333.
extern "C" uint32_t primLookupLinkEntry(oop receiver, oop name) {
    return answerPrimResult(primLookupLink(receiver, name), 1);
}

// Called once, as the last step of the core primitives' registration.
void fillLinkRegistry() {
    registerZlibLinks();
    platformImeInit();
    registerUserLinks();
    registerPrimitive(333, reinterpret_cast<const void*>(primLookupLinkEntry), 1);
}

// Count within capacity, an array exactly when there is a capacity, a power-of-two growth, named entries.
const char* verifyLinkRegistry() {
    if (linkRegistryCount > linkRegistryCapacity) return "link registry count beyond its capacity";
    if ((linkRegistryCapacity == 0) != (linkRegistryEntries == nullptr)) return "link registry array and capacity disagree";
    if (linkRegistryCapacity != 0 &&
        (linkRegistryCapacity < linkRegistryFirstCapacity || (linkRegistryCapacity & (linkRegistryCapacity - 1)) != 0))
        return "link registry capacity is not a doubling of 8";
    for (uint32_t i = 0; i < linkRegistryCount; i++)
        if (!linkRegistryEntries[i].name) return "link registry entry without a name";
    return nullptr;
}

// Bad or unknown names fail with 3; an answer that cannot be allocated with 1.
PrimResult primLookupLink(oop, oop name) {
    uint8_t buffer[linkNameCapacity + 1];
    if (!copyStringToC(name, buffer, linkNameCapacity)) return primFail(3);
    uint32_t function = lookupLink(reinterpret_cast<const char*>(buffer));
    if (!function) return primFail(3);
    oop answer = unsigned64ToOop(function, 0);
    if (!answer) return primFail(1);
    return primAnswer(answer);
}
