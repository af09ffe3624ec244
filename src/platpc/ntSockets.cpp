// Sockets: the kind-1 descriptor operations, the notification window, the per-socket primitives and the shut-down.
// Winsock 2 comes before windows.h, which would bring in the older Winsock header.
#include <winsock2.h>

#include "platpc/ntSockets.h"

#include <cstdio>
#include <cstring>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDiag.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "platpc/ntProcessInfo.h"
#include "platpc/ntSemaphores.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

HWND socketWindow = nullptr;
int winsockStarted = 0;
int32_t socketAddressClassIndex = -1;

const IoOperations socketOperations = {sockDescRecv, sockDescSend, sockDescAvailable};

namespace {

constexpr uint32_t errorSlotX = 0, descriptorObjectX = 1;
// Error slot values of the socket objects.
constexpr int32_t errorBadArgument = -5, errorNoResult = -2, errorNoDescriptor = 9, errorNoMemory = 12,
                  errorBadRegistration = 22;
// The size of an IPv4 socket address, and of the option buffer.
constexpr uint32_t socketAddressBytes = 16, optionBufferBytes = 256;

SOCKET socketOf(const IoDescriptor* d) { return static_cast<SOCKET>(d->handle); }

// Writes a piece of the socket trace when the option bits ask for it.
void trace(const char* text) {
    if (!(engineOptionBits & optTraceSockets)) return;
    openDebugConsole();
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor operations of kind 1
// ---------------------------------------------------------------------------------------------

// Every receive, whatever its outcome, waits for the next read notice.
int sockDescRecv(IoDescriptor* d, void* buffer, uint32_t count, uint32_t* done, uint32_t* osError) {
    int n = recv(socketOf(d), static_cast<char*>(buffer), static_cast<int>(count), 0);
    d->readPending = 1;
    *done = static_cast<uint32_t>(n);
    if (n == SOCKET_ERROR) {
        *osError = static_cast<uint32_t>(WSAGetLastError());
        trace("\nrecv err\n");
        return 0;
    }
    trace("\nrecv'd\n");
    return 1;
}

// A send that would block waits for the next write notice.
int sockDescSend(IoDescriptor* d, void* buffer, uint32_t count, uint32_t* done, uint32_t* osError) {
    int n = send(socketOf(d), static_cast<const char*>(buffer), static_cast<int>(count), 0);
    *done = static_cast<uint32_t>(n);
    if (n == SOCKET_ERROR) {
        *osError = static_cast<uint32_t>(WSAGetLastError());
        if (*osError == wsaWouldBlock) d->writePending = 1;
        trace("\nsend err\n");
        return 0;
    }
    trace("\nsent\n");
    return 1;
}

// The bytes recv would answer now.
int sockDescAvailable(IoDescriptor* d, uint32_t* count, uint32_t* osError) {
    u_long n = 0;
    if (ioctlsocket(socketOf(d), FIONREAD, &n) == SOCKET_ERROR) {
        *osError = static_cast<uint32_t>(WSAGetLastError());
        return 0;
    }
    *count = static_cast<uint32_t>(n);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Notification window
// ---------------------------------------------------------------------------------------------

void signalRegisteredSemaphore(int32_t slot, uint32_t* pending) {
    *pending = 0;
    oop semaphore = semRegistryAt(slot);
    if (semaphore != nilOop() && isKindOf(semaphore, sysOop(semaphoreClassOopX))) {
        trace("*");
        signalSemaphore(semaphore);
        wakeIdleWait(1, 0);
    } else {
        trace("\nsignalError\n");
    }
}

// The error half of the notice is not looked at: the image asks the socket itself.
void socketEvent(uint32_t socket, uint32_t event) {
    IoDescriptor* d = findIoDescriptor(socket);
    if (!d || d->kind != ioKindSocket) return;
    if (event & (FD_READ | FD_OOB | FD_ACCEPT | FD_CLOSE)) {
        trace("eR");
        signalRegisteredSemaphore(d->readSlot, &d->readPending);
    }
    if (event & (FD_WRITE | FD_CONNECT | FD_CLOSE)) {
        trace("eW");
        signalRegisteredSemaphore(d->writeSlot, &d->writePending);
    }
}

LRESULT CALLBACK socketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    messageCounter.fetch_add(1);
    if (message == WM_DESTROY) socketsCleanup();
    if (message == socketNoticeMessage) socketEvent(static_cast<uint32_t>(wParam), LOWORD(lParam));
    return DefWindowProcA(window, message, wParam, lParam);
}

// The window is never shown; it only gives Winsock a queue to post to.
int createSocketWindow() {
    ensureWindowClasses();
    if (!socketWindow)
        socketWindow = CreateWindowExA(0, "ZYLKS", applicationName, 0, 0, 0, screenWidth(), screenHeight(), nullptr,
                                       nullptr, instanceHandle, nullptr);
    return socketWindow ? 1 : 0;
}

void reportSocketError(const char* callName) {
    fprintf(stderr, "%s err: %u\n", callName, static_cast<unsigned>(WSAGetLastError()));
}

// The NT family keeps Winsock to the end of the process.
void socketsCleanup() {
    if (osPlatformId == VER_PLATFORM_WIN32_NT || !winsockStarted) return;
    if (WSACleanup() == SOCKET_ERROR) reportSocketError("WSACleanup");
    winsockStarted = 0;
}

// A socket that was never connected is no fault of the shut-down.
void closeAllSockets() {
    if (!winsockStarted) return;
    for (IoDescriptor* d = firstIoDescriptor(); d; d = nextIoDescriptor()) {
        if (d->kind != ioKindSocket) continue;
        SOCKET s = socketOf(d);
        if (WSAAsyncSelect(s, socketWindow, 0, 0) == SOCKET_ERROR) reportSocketError("WSAAsyncSelect");
        if (shutdown(s, SD_BOTH) == SOCKET_ERROR && WSAGetLastError() != static_cast<int>(wsaNotConnected))
            reportSocketError("shutdown");
        if (closesocket(s) == SOCKET_ERROR) reportSocketError("close");
        freeIoDescriptor(d);
    }
    if (socketWindow) {
        HWND window = socketWindow;
        socketWindow = nullptr;
        DestroyWindow(window);
    }
}

// Every socket descriptor lies in the list and holds two registry slots in use.
const char* verifySockets() {
    if (!ioDescriptorHead) return nullptr;
    IoDescriptor* d = ioDescriptorHead;
    do {
        if (d->kind == ioKindSocket) {
            if (d->read != sockDescRecv || d->write != sockDescSend || d->available != sockDescAvailable)
                return "sockets: a socket descriptor without the socket operations";
            if (!semRegistryInUse(d->readSlot) || !semRegistryInUse(d->writeSlot))
                return "sockets: a socket descriptor's registry slot is not in use";
            if (d->readPending > 1 || d->writePending > 1) return "sockets: a pending flag is neither 0 nor 1";
        }
        d = d->next;
    } while (d != ioDescriptorHead);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Primitive helpers
// ---------------------------------------------------------------------------------------------

namespace {

uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
uint32_t failOs(uint32_t error, uint32_t argCount) {
    return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(error))), argCount);
}

// True for a pointer object with at least n fields.
bool hasFields(oop object, uint32_t n) {
    return isObjectRef(object) && object != 0 && hasPtrs(hdr(object)) && hdr(object)->dataPtr != 0 &&
           objDataSize(hdr(object)) >= 4 * n;
}
// True for a non-pointer object with a body.
bool isBytes(oop object) {
    return isObjectRef(object) && object != 0 && !hasPtrs(hdr(object)) && hdr(object)->dataPtr != 0;
}
bool isMutableBytes(oop object) { return isBytes(object) && !(hdr(object)->flags & isImmutableBit); }
uint8_t* bytesOf(oop object) { return reinterpret_cast<uint8_t*>(objBody(hdr(object))); }
uint32_t sizeOf(oop object) { return objDataSize(hdr(object)); }

// True for a byte object of class ByteArray or of a class sharing its access primitives.
bool isByteArrayLike(oop object) {
    if (!isBytes(object)) return false;
    oop cls = classOf(object), byteArray = sysOop(byteArrayClassOopX);
    return cls == byteArray || (primEquivalentClassHook && primEquivalentClassHook(cls, 0) == byteArray);
}

// A Float or Double holds bytes but is a number: never an option value.
bool isFloatingPoint(oop object) {
    oop cls = classOf(object);
    return cls == sysOop(floatClassOopX) || (doubleClassOopX < sysOopSlotCount() && cls == sysOop(doubleClassOopX));
}

void setError(oop receiver, oop value) {
    if (hasFields(receiver, 1)) storeOop(hdr(receiver), errorSlotX, value);
}
void setErrorCode(oop receiver, int32_t code) { setError(receiver, makeSmallInteger(code)); }

// The descriptor object in slot 1 of a socket object, or 0.
ObjectHeader* descriptorObjectOf(oop socketObject) {
    if (!hasFields(socketObject, 2)) return nullptr;
    oop h = objBody(hdr(socketObject))[descriptorObjectX];
    if (!isBytes(h) || sizeOf(h) < 4) return nullptr;
    return hdr(h);
}

// The listed descriptor a socket object names, of any kind, or 0 (a stale or forged word names none).
IoDescriptor* anyDescriptorOf(oop socketObject) {
    ObjectHeader* h = descriptorObjectOf(socketObject);
    if (!h) return nullptr;
    auto* d = reinterpret_cast<IoDescriptor*>(static_cast<uintptr_t>(objBody(h)[0]));
    return isIoDescriptor(d) ? d : nullptr;
}

// The socket descriptor of a socket object, or 0.
IoDescriptor* socketDescriptorOf(oop socketObject) {
    IoDescriptor* d = anyDescriptorOf(socketObject);
    return d && d->kind == ioKindSocket ? d : nullptr;
}

// Fails with -5 in the error slot and code 3.
uint32_t failArgument(oop receiver, uint32_t argCount) {
    setErrorCode(receiver, errorBadArgument);
    return fail(3, argCount);
}
// Fails with the Winsock error in the error slot and as the OS failure.
uint32_t failWinsockError(oop receiver, uint32_t error, uint32_t argCount) {
    setErrorCode(receiver, static_cast<int32_t>(error));
    return failOs(error, argCount);
}
uint32_t failWinsock(oop receiver, uint32_t argCount) {
    return failWinsockError(receiver, static_cast<uint32_t>(WSAGetLastError()), argCount);
}
// Fails with -2 in the error slot and code 1: a result object could not be made.
uint32_t failNoResult(oop receiver, uint32_t argCount) {
    setErrorCode(receiver, errorNoResult);
    return fail(1, argCount);
}
// Fails with 9 in the error slot and code 4: the socket object names no socket.
uint32_t failNoDescriptor(oop receiver, uint32_t argCount) {
    setErrorCode(receiver, errorNoDescriptor);
    return fail(4, argCount);
}
// Succeeds with nil in the error slot.
uint32_t succeed(oop receiver, oop answer) {
    setError(receiver, nilOop());
    return answer;
}

// The registered socket address class, or 0.
oop socketAddressClass() {
    if (socketAddressClassIndex < 0) return 0;
    oop cls = sysOop(static_cast<uint32_t>(socketAddressClassIndex));
    return isObjectRef(cls) && cls != nilOop() ? cls : 0;
}
// A zeroed instance of the socket address class of n bytes, or 0.
ObjectHeader* newSocketAddress(uint32_t n) {
    oop cls = socketAddressClass();
    return cls ? allocObject(cls, n, flagsBytes, 0) : nullptr;
}

// Succeeds with a new socket address object holding address.
uint32_t answerSocketAddress(oop receiver, const sockaddr_in& address) {
    ObjectHeader* answer = newSocketAddress(socketAddressBytes);
    if (!answer) return failNoResult(receiver, 0);
    std::memcpy(objBody(answer), &address, socketAddressBytes);
    return succeed(receiver, oopOf(answer));
}

// A new 4-byte descriptor object naming d, or 0.
ObjectHeader* newDescriptorObject(IoDescriptor* d) {
    ObjectHeader* h = allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0);
    if (h) objBody(h)[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
    return h;
}

// The range start .. start + count - 1 (1-based) of a byte buffer, or 0 when it does not lie inside.
uint8_t* bufferRange(oop buffer, oop start, oop count, bool intoBuffer) {
    if (!(intoBuffer ? isMutableBytes(buffer) : isBytes(buffer))) return nullptr;
    if (!isSmallInteger(start) || !isSmallInteger(count)) return nullptr;
    int32_t s = smallIntegerValue(start), n = smallIntegerValue(count);
    if (s < 1 || n < 0 || static_cast<uint64_t>(s) - 1 + static_cast<uint64_t>(n) > sizeOf(buffer)) return nullptr;
    return bytesOf(buffer) + (s - 1);
}

// The value of a SmallInteger argument into out; false for anything else.
bool intArgument(oop value, int32_t* out) {
    if (!isSmallInteger(value)) return false;
    *out = smallIntegerValue(value);
    return true;
}

// The value itself, or through the interrupt service when an interrupt waits.
uint32_t deliverPolling(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

// True for a class whose instances are indexable bytes.
bool isByteClass(oop cls) {
    if (!hasFields(cls, classFormatSlot + 1)) return false;
    oop format = objBody(hdr(cls))[classFormatSlot];
    if (!isSmallInteger(format)) return false;
    uint32_t f = static_cast<uint32_t>(smallIntegerValue(format));
    return (f & formatIndexable) && !(f & formatPointers);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

extern "C" {

// 698: registers the socket address class, makes the notification window and starts Winsock 2.0.
// The class must make byte instances: addresses are written into their bodies as raw bytes.
static uint32_t primSocketsStartUp(oop receiver, oop description) {
    oop array = sysOop(arrayClassOopX);
    if (!hasFields(description, 0) || objDataSize(hdr(description)) != 4 ||
        (classOf(description) != array &&
         !(primEquivalentClassHook && primEquivalentClassHook(classOf(description), 0) == array)))
        return fail(3, 1);
    oop cls = objBody(hdr(description))[0];
    if (!isByteClass(cls)) return fail(3, 1);
    if (socketAddressClassIndex < 0) {
        int32_t slot = allocSysOopSlot();
        if (slot < 0) return fail(0, 1);
        socketAddressClassIndex = slot;
    }
    sysOopAtPut(cls, static_cast<uint32_t>(socketAddressClassIndex));
    if (!createSocketWindow()) return fail(2, 1);
    if (winsockStarted) return receiver;
    WSADATA data;
    int error = WSAStartup(MAKEWORD(2, 0), &data);
    if (error != 0) {
        closeAllSockets();
        return failOs(static_cast<uint32_t>(error), 1);
    }
    if (data.wVersion != MAKEWORD(2, 0)) {
        closeAllSockets();
        return fail(10, 1);
    }
    winsockStarted = 1;
    return receiver;
}

// The descriptor object of a new OS socket whose notices the mask selects; 0 with the socket
// closed and *failure set (in the holder's error slot too) when the descriptor, its object or the
// selection cannot be had.
static ObjectHeader* adoptSocket(SOCKET s, long mask, oop holder, uint32_t argCount, uint32_t* failure) {
    uint32_t error = ioNoMemory;
    IoDescriptor* d = newIoDescriptor(ioKindSocket, &error);
    ObjectHeader* h = d ? newDescriptorObject(d) : nullptr;
    if (!h) {
        if (d) freeIoDescriptor(d);
        closesocket(s);
        setErrorCode(holder, errorNoMemory);
        *failure = fail(0, argCount);
        return nullptr;
    }
    d->handle = static_cast<uint32_t>(s);
    if (WSAAsyncSelect(s, socketWindow, socketNoticeMessage, mask) == SOCKET_ERROR) {
        uint32_t selectError = static_cast<uint32_t>(WSAGetLastError());
        freeIoDescriptor(d);
        closesocket(s);
        *failure = failWinsockError(holder, selectError, argCount);
        return nullptr;
    }
    return h;
}

// 670: a new non-blocking socket registered with the notification window; the holder gets the error.
static uint32_t primSocketCreate(oop, oop af, oop type, oop protocol, oop holder) {
    if (errorClassIndex < 0 || !hasFields(holder, 1) || !isKindOf(holder, sysOop(static_cast<uint32_t>(errorClassIndex))))
        return fail(3, 4);
    int32_t a, t, p;
    if (!intArgument(af, &a) || !intArgument(type, &t) || !intArgument(protocol, &p)) {
        setErrorCode(holder, errorBadRegistration);
        return fail(3, 4);
    }
    SOCKET s = socket(a, t, p);
    if (s == INVALID_SOCKET) return failWinsock(holder, 4);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        uint32_t error = static_cast<uint32_t>(WSAGetLastError());
        closesocket(s);
        return failWinsockError(holder, error, 4);
    }
    uint32_t failure = 0;
    ObjectHeader* h = adoptSocket(s, socketMaskNew, holder, 4, &failure);
    if (!h) return failure;
    return succeed(holder, oopOf(h));
}

// 671: accepts a connection: {descriptor object of the new socket, the peer's address}; one that
// would block selects the listening notices again.
static uint32_t primSocketAccept(oop receiver) {
    IoDescriptor* listening = socketDescriptorOf(receiver);
    if (!listening) return failArgument(receiver, 0);
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    SOCKET s = accept(socketOf(listening), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    listening->readPending = 1;
    if (s == INVALID_SOCKET) {
        uint32_t error = static_cast<uint32_t>(WSAGetLastError());
        // Wine re-arms FD_ACCEPT only on an accept that succeeds, and may post one for a
        // connection an earlier accept already took: selecting again re-arms it, so that the
        // connections still to come are announced.
        if (error == wsaWouldBlock)
            WSAAsyncSelect(socketOf(listening), socketWindow, socketNoticeMessage, socketMaskListening);
        return failWinsockError(receiver, error, 0);
    }
    if (peerLength < 0 || peerLength > static_cast<int>(sizeof peer)) peerLength = sizeof peer;
    ObjectHeader* pair = allocObject(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    ObjectHeader* address = pair ? newSocketAddress(static_cast<uint32_t>(peerLength)) : nullptr;
    if (!address) {
        closesocket(s);
        return failNoResult(receiver, 0);
    }
    std::memcpy(objBody(address), &peer, static_cast<size_t>(peerLength));
    uint32_t failure = 0;
    ObjectHeader* h = adoptSocket(s, socketMaskAccepted, receiver, 0, &failure);
    if (!h) return failure;
    storeOop(pair, 0, oopOf(h));
    storeOop(pair, 1, oopOf(address));
    return succeed(receiver, oopOf(pair));
}

// 672: binds the socket to an address of the object's own size.
static uint32_t primSocketBind(oop receiver, oop address) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d || !isBytes(address)) return failArgument(receiver, 1);
    if (bind(socketOf(d), reinterpret_cast<const sockaddr*>(bytesOf(address)), static_cast<int>(sizeOf(address))) ==
        SOCKET_ERROR)
        return failWinsock(receiver, 1);
    return succeed(receiver, receiver);
}

// 673: listens; from then on only connections are noticed.
static uint32_t primSocketListen(oop receiver, oop backlog) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    int32_t n;
    if (!d || !intArgument(backlog, &n)) return failArgument(receiver, 1);
    if (listen(socketOf(d), n) == SOCKET_ERROR) return failWinsock(receiver, 1);
    if (WSAAsyncSelect(socketOf(d), socketWindow, socketNoticeMessage, socketMaskListening) == SOCKET_ERROR)
        return failWinsock(receiver, 1);
    return succeed(receiver, receiver);
}

// 674: starts a connection; the usual answer of a non-blocking connect is the failure 10035.
// Sixteen bytes are read, so a shorter address object is refused.
static uint32_t primSocketConnect(oop receiver, oop address) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d || !isBytes(address) || sizeOf(address) < socketAddressBytes) return failArgument(receiver, 1);
    if (connect(socketOf(d), reinterpret_cast<const sockaddr*>(bytesOf(address)), socketAddressBytes) == SOCKET_ERROR)
        return failWinsock(receiver, 1);
    return succeed(receiver, receiver);
}

// 675: recvfrom into a buffer range, the sender's address into the address object (zeroed beyond
// what was returned). A receive that would block waits for the next read notice like recv.
static uint32_t primSocketReceiveFrom(oop receiver, oop address, oop buffer, oop start, oop count, oop flags) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    uint8_t* bytes = bufferRange(buffer, start, count, true);
    int32_t f;
    if (!d || !bytes || !isMutableBytes(address) || !intArgument(flags, &f)) return failArgument(receiver, 5);
    int fromLength = static_cast<int>(sizeOf(address));
    int n = recvfrom(socketOf(d), reinterpret_cast<char*>(bytes), smallIntegerValue(count), f,
                     reinterpret_cast<sockaddr*>(bytesOf(address)), &fromLength);
    if (n == SOCKET_ERROR) {
        uint32_t error = static_cast<uint32_t>(WSAGetLastError());
        if (error == wsaWouldBlock) d->readPending = 1;
        trace("recv err\n");
        return failWinsockError(receiver, error, 5);
    }
    d->readPending = 1;
    uint32_t size = sizeOf(address);
    if (fromLength >= 0 && static_cast<uint32_t>(fromLength) < size)
        std::memset(bytesOf(address) + fromLength, 0, size - static_cast<uint32_t>(fromLength));
    return succeed(receiver, makeSmallInteger(n));
}

// 676: sendto from a buffer range to an address of the object's own size.
static uint32_t primSocketSendTo(oop receiver, oop address, oop buffer, oop start, oop count, oop flags) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    uint8_t* bytes = bufferRange(buffer, start, count, false);
    int32_t f;
    if (!d || !bytes || !isBytes(address) || !intArgument(flags, &f)) return failArgument(receiver, 5);
    int n = sendto(socketOf(d), reinterpret_cast<const char*>(bytes), smallIntegerValue(count), f,
                   reinterpret_cast<const sockaddr*>(bytesOf(address)), static_cast<int>(sizeOf(address)));
    if (n == SOCKET_ERROR) {
        uint32_t error = static_cast<uint32_t>(WSAGetLastError());
        if (error == wsaWouldBlock) d->writePending = 1;
        return failWinsockError(receiver, error, 5);
    }
    return succeed(receiver, makeSmallInteger(n));
}

// 677: shuts down one or both directions.
static uint32_t primSocketShutdown(oop receiver, oop how) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    int32_t h;
    if (!d || !intArgument(how, &h)) return failArgument(receiver, 1);
    if (shutdown(socketOf(d), h) == SOCKET_ERROR) return failWinsock(receiver, 1);
    return succeed(receiver, receiver);
}

// 678: frees the descriptor and its registry slots, clears the descriptor object, closes the socket.
static uint32_t primSocketClose(oop receiver) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d) return failNoDescriptor(receiver, 0);
    SOCKET s = socketOf(d);
    freeIoDescriptor(d);
    objBody(descriptorObjectOf(receiver))[0] = 0;
    if (closesocket(s) == SOCKET_ERROR) return failWinsock(receiver, 0);
    return succeed(receiver, receiver);
}

// 630: setsockopt with no value (nil), a 4-byte integer or the bytes of a ByteArray (a Float is none).
static uint32_t primSocketSetOption(oop receiver, oop level, oop option, oop value) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    int32_t l, o;
    if (!d || !intArgument(level, &l) || !intArgument(option, &o)) return failArgument(receiver, 3);
    int32_t integer = 0;
    const char* bytes = nullptr;
    int length = 0;
    if (value == nilOop()) {
    } else if (isSmallInteger(value)) {
        integer = smallIntegerValue(value);
        bytes = reinterpret_cast<const char*>(&integer);
        length = sizeof integer;
    } else if (isByteArrayLike(value) && !isFloatingPoint(value)) {
        bytes = reinterpret_cast<const char*>(bytesOf(value));
        length = static_cast<int>(sizeOf(value));
    } else {
        return failArgument(receiver, 3);
    }
    if (setsockopt(socketOf(d), l, o, bytes, length) == SOCKET_ERROR) return failWinsock(receiver, 3);
    return succeed(receiver, receiver);
}

// 631: getsockopt, answered as a ByteArray of the returned length.
static uint32_t primSocketGetOption(oop receiver, oop level, oop option) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    int32_t l, o;
    if (!d || !intArgument(level, &l) || !intArgument(option, &o)) return failArgument(receiver, 2);
    char buffer[optionBufferBytes] = {};
    int length = sizeof buffer;
    if (getsockopt(socketOf(d), l, o, buffer, &length) == SOCKET_ERROR) return failWinsock(receiver, 2);
    if (length < 0 || length > static_cast<int>(sizeof buffer)) length = sizeof buffer;
    ObjectHeader* answer = allocObject(sysOop(byteArrayClassOopX), static_cast<uint32_t>(length), flagsBytes, 0);
    if (!answer) return failNoResult(receiver, 2);
    std::memcpy(objBody(answer), buffer, static_cast<size_t>(length));
    return succeed(receiver, oopOf(answer));
}

// 632: the socket's own address.
static uint32_t primSocketLocalAddress(oop receiver) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d) return failArgument(receiver, 0);
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(socketOf(d), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR)
        return failWinsock(receiver, 0);
    return answerSocketAddress(receiver, address);
}

// 633: the peer's address; NT 4 answers one even before the connection stands, so there a
// second connect tells whether it does.
static uint32_t primSocketPeerAddress(oop receiver) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d) return failNoDescriptor(receiver, 0);
    sockaddr_in address{};
    int length = sizeof address;
    if (getpeername(socketOf(d), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR)
        return failWinsock(receiver, 0);
    if (osPlatformId == VER_PLATFORM_WIN32_NT && osMajorVersion == 4) {
        int probe = connect(socketOf(d), reinterpret_cast<const sockaddr*>(&address), socketAddressBytes);
        int error = probe == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (engineOptionBits & optTraceSockets) {
            char text[40];
            snprintf(text, sizeof text, "GPNConnect %ld\n", static_cast<long>(error));
            trace(text);
        }
        if (error != static_cast<int>(wsaIsConnected)) return failWinsockError(receiver, wsaNotConnected, 0);
    }
    return answerSocketAddress(receiver, address);
}

// 634: whether all out-of-band data has been read.
static uint32_t primSocketAtMark(oop receiver) {
    IoDescriptor* d = socketDescriptorOf(receiver);
    if (!d) return failNoDescriptor(receiver, 0);
    u_long atMark = 0;
    if (ioctlsocket(socketOf(d), SIOCATMARK, &atMark) == SOCKET_ERROR) return failWinsock(receiver, 0);
    return succeed(receiver, atMark ? trueOop() : falseOop());
}

// 668, 685: stores the Semaphore (or nil) for a direction; true when a notice arrived since the
// last operation (a Semaphore is then signalled at once), false when the next notice will signal.
// Every registry slot, slot 0 included, is a real slot of the descriptor.
static uint32_t primSocketRegister(oop receiver, oop semaphore, oop direction) {
    bool writing = direction == trueOop();
    IoDescriptor* d = anyDescriptorOf(receiver);
    bool semaphoreOk = semaphore == nilOop() || isKindOf(semaphore, sysOop(semaphoreClassOopX));
    if (!d || !semaphoreOk || (direction != trueOop() && direction != falseOop())) {
        setErrorCode(receiver, errorBadRegistration);
        return fail(3, 2);
    }
    setError(receiver, nilOop());
    if (d->kind == ioKindFile) return falseOop();
    int32_t slot = writing ? d->writeSlot : d->readSlot;
    uint32_t pending = writing ? d->writePending : d->readPending;
    trace(writing ? "#W" : "#R");
    if (semRegistryInUse(slot)) {
        trace(semaphore == nilOop() ? "-" : "+");
        semRegistryAtPut(semaphore, slot);
    } else {
        trace("iRegistryXerror");
    }
    if (pending) return falseOop();
    if (semaphore == nilOop()) return trueOop();
    trace("!");
    signalSemaphore(semaphore);
    return deliverPolling(trueOop());
}

}  // extern "C"

void registerSocketPrimitives() {
    socketIoOperations = &socketOperations;
    registerPrimitive(698, reinterpret_cast<const void*>(primSocketsStartUp), 1);
    registerPrimitive(670, reinterpret_cast<const void*>(primSocketCreate), 4);
    registerPrimitive(671, reinterpret_cast<const void*>(primSocketAccept), 0);
    registerPrimitive(672, reinterpret_cast<const void*>(primSocketBind), 1);
    registerPrimitive(673, reinterpret_cast<const void*>(primSocketListen), 1);
    registerPrimitive(674, reinterpret_cast<const void*>(primSocketConnect), 1);
    registerPrimitive(675, reinterpret_cast<const void*>(primSocketReceiveFrom), 5);
    registerPrimitive(676, reinterpret_cast<const void*>(primSocketSendTo), 5);
    registerPrimitive(677, reinterpret_cast<const void*>(primSocketShutdown), 1);
    registerPrimitive(678, reinterpret_cast<const void*>(primSocketClose), 0);
    registerPrimitive(630, reinterpret_cast<const void*>(primSocketSetOption), 3);
    registerPrimitive(631, reinterpret_cast<const void*>(primSocketGetOption), 2);
    registerPrimitive(632, reinterpret_cast<const void*>(primSocketLocalAddress), 0);
    registerPrimitive(633, reinterpret_cast<const void*>(primSocketPeerAddress), 0);
    registerPrimitive(634, reinterpret_cast<const void*>(primSocketAtMark), 0);
    for (uint32_t n : {668u, 685u}) registerPrimitive(n, reinterpret_cast<const void*>(primSocketRegister), 2);
    registerSocketNamePrimitives();
}
