// The name-service primitives: hosts, protocols and services by name and by number, and the host's own name.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "platpc/ntSockets.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// Names of at most 259 characters and the terminator.
constexpr uint32_t nameBytes = 260;

uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// A name that was not found fails with code 10, any other Winsock error as the OS failure.
uint32_t failLookup(uint32_t argCount) {
    uint32_t error = static_cast<uint32_t>(WSAGetLastError());
    if (error == wsaHostNotFound || error == wsaNoData) return fail(10, argCount);
    return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(error))), argCount);
}

// The name argument as a C string into buffer; false when it is no string or too long.
bool nameArgument(oop name, char* buffer) {
    return copyStringToC(name, reinterpret_cast<uint8_t*>(buffer), nameBytes - 1) != nullptr;
}

// True for a byte object of class ByteArray or of a class sharing its access primitives, of at least n bytes.
bool isByteArrayOf(oop object, uint32_t n) {
    if (!isObjectRef(object) || object == 0 || hasPtrs(hdr(object)) || hdr(object)->dataPtr == 0) return false;
    if (objDataSize(hdr(object)) < n) return false;
    oop cls = classOf(object), byteArray = sysOop(byteArrayClassOopX);
    return cls == byteArray || (primEquivalentClassHook && primEquivalentClassHook(cls, 0) == byteArray);
}

// A new ByteArray holding n bytes, or 0.
oop newByteArray(const void* bytes, uint32_t n) {
    ObjectHeader* a = allocObject(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
    if (!a) return 0;
    if (n) std::memcpy(objBody(a), bytes, n);
    return oopOf(a);
}

// A C string as a String, or the failure for no memory.
uint32_t answerString(const char* text, uint32_t argCount) {
    oop s = newStringFromC(text, static_cast<uint32_t>(std::strlen(text)));
    return s ? s : fail(1, argCount);
}

}  // namespace

extern "C" {

// 640: the first address of a host, as many bytes as the address family has.
static uint32_t primHostByName(oop, oop name) {
    char text[nameBytes];
    if (!nameArgument(name, text)) return fail(3, 1);
    hostent* host = gethostbyname(text);
    if (!host || !host->h_addr_list || !host->h_addr_list[0]) return failLookup(1);
    int length = host->h_length < 0 ? 0 : host->h_length;
    oop answer = newByteArray(host->h_addr_list[0], static_cast<uint32_t>(length));
    return answer ? answer : fail(1, 1);
}

// 642: a protocol's number.
static uint32_t primProtocolByName(oop, oop name) {
    char text[nameBytes];
    if (!nameArgument(name, text)) return fail(3, 1);
    protoent* protocol = getprotobyname(text);
    if (!protocol) return failLookup(1);
    return makeSmallInteger(protocol->p_proto);
}

// 643: a service's port as two bytes in network order.
static uint32_t primServiceByName(oop, oop name) {
    char text[nameBytes];
    if (!nameArgument(name, text)) return fail(3, 1);
    servent* service = getservbyname(text, nullptr);
    if (!service) return failLookup(1);
    uint16_t port = static_cast<uint16_t>(service->s_port);
    oop answer = newByteArray(&port, sizeof port);
    return answer ? answer : fail(1, 1);
}

// 645: the name of the host at an IPv4 address; without Winsock (errors 13 and 10093) the
// dotted quad. The quad reads four bytes, so shorter addresses are refused.
static uint32_t primHostByAddress(oop, oop address) {
    if (!isByteArrayOf(address, 4)) return fail(3, 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(objBody(hdr(address)));
    hostent* host = gethostbyaddr(reinterpret_cast<const char*>(bytes), static_cast<int>(objDataSize(hdr(address))), AF_INET);
    if (host && host->h_name) return answerString(host->h_name, 1);
    uint32_t error = static_cast<uint32_t>(WSAGetLastError());
    if (error == 13 || error == wsaNotInitialised) {
        char quad[16];
        snprintf(quad, sizeof quad, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return answerString(quad, 1);
    }
    return failLookup(1);
}

// 647: a protocol's name from its number.
static uint32_t primProtocolByNumber(oop, oop number) {
    if (!isSmallInteger(number)) return fail(3, 1);
    protoent* protocol = getprotobynumber(smallIntegerValue(number));
    if (!protocol || !protocol->p_name) return failLookup(1);
    return answerString(protocol->p_name, 1);
}

// 648: a service's name from the port in the first word of the bytes (network order).
static uint32_t primServiceByPort(oop, oop port) {
    if (!isByteArrayOf(port, 4)) return fail(3, 1);
    int32_t word;
    std::memcpy(&word, objBody(hdr(port)), sizeof word);
    servent* service = getservbyport(word, nullptr);
    if (!service || !service->s_name) return failLookup(1);
    return answerString(service->s_name, 1);
}

// 649: this host's name.
static uint32_t primHostName(oop) {
    char text[nameBytes] = {};
    if (gethostname(text, sizeof text) == SOCKET_ERROR) return failLookup(0);
    text[nameBytes - 1] = 0;
    return answerString(text, 0);
}

}  // extern "C"

void registerSocketNamePrimitives() {
    registerPrimitive(640, reinterpret_cast<const void*>(primHostByName), 1);
    registerPrimitive(642, reinterpret_cast<const void*>(primProtocolByName), 1);
    registerPrimitive(643, reinterpret_cast<const void*>(primServiceByName), 1);
    registerPrimitive(645, reinterpret_cast<const void*>(primHostByAddress), 1);
    registerPrimitive(647, reinterpret_cast<const void*>(primProtocolByNumber), 1);
    registerPrimitive(648, reinterpret_cast<const void*>(primServiceByPort), 1);
    registerPrimitive(649, reinterpret_cast<const void*>(primHostName), 0);
}
