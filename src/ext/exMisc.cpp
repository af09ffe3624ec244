// Clipboard text, pointer position, beep and display set-up primitives: argument checks and conversions.
#include "ext/exMisc.h"

#include <windows.h>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntClipboard.h"
#include "platpc/ntDisplay.h"
#include "tran/tPrimTable.h"

namespace {

constexpr int32_t failWrongReceiver = 0;
constexpr int32_t failNoRoom = 1;
constexpr int32_t failBadArgument = 3;
constexpr int32_t failNoHandle = 4;
// The longest display name primitive 960 accepts.
constexpr uint32_t displayNameCapacity = 255;
// The token of a named display; nil's token is 0.
constexpr uint32_t namedDisplayToken = 1;

// The OS handle in the first word of the receiver's first field; 0 when the receiver holds no
// non-pointer object of at least one word there.
bool receiverHandle(oop receiver, HANDLE* handle) {
    if (!isObjectRef(receiver)) return false;
    ObjectHeader* h = hdr(receiver);
    if (!hasPtrs(h) || objDataSize(h) < 4) return false;
    oop field = objBody(h)[0];
    if (!isObjectRef(field)) return false;
    ObjectHeader* f = hdr(field);
    if (hasPtrs(f) || objDataSize(f) < 4) return false;
    *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(objBody(f)[0]));
    return true;
}

// A clipboard format argument: a SmallInteger, or nil for the default; false for anything else.
bool clipboardFormat(oop format, uint32_t* out) {
    if (format == nilOop()) {
        *out = defaultClipboardFormat;
        return true;
    }
    if (!isSmallInteger(format)) return false;
    *out = static_cast<uint32_t>(smallIntegerValue(format));
    return true;
}

}  // namespace

// The text is copied out of the platform's buffer before the buffer is released; an empty text
// answers an empty string.
PrimResult primClipboardText(oop receiver, oop format) {
    HANDLE handle;
    if (!receiverHandle(receiver, &handle)) return primFail(failNoHandle);
    uint32_t fmt;
    if (!clipboardFormat(format, &fmt)) return primFail(failBadArgument);
    uint32_t length = 0;
    uint8_t* text = nullptr;
    if (!clipboardGetText(handle, fmt, &length, &text)) return primAnswer(nilOop());
    static const uint8_t empty = 0;
    oop string = newStringFromC(length ? text : &empty, length);
    clipboardReleaseText(handle);
    if (!string) return primFailWith(failNoRoom, static_cast<int32_t>(length));
    return primAnswer(string);
}

// Only the native byte-string class is accepted: its body is the clipboard's bytes unchanged.
PrimResult primSetClipboardText(oop receiver, oop string, oop format) {
    HANDLE handle;
    if (!receiverHandle(receiver, &handle)) return primFail(failNoHandle);
    uint32_t fmt;
    if (!isObjectRef(string) || hdr(string)->cls != sysOop(byteStringClassIndex) ||
        !clipboardFormat(format, &fmt))
        return primFail(failBadArgument);
    ObjectHeader* h = hdr(string);
    clipboardPutText(handle, reinterpret_cast<const uint8_t*>(objBody(h)), objDataSize(h), fmt);
    return primAnswer(receiver);
}

// The Point must be exactly of the registry's Point class with two SmallInteger coordinates.
PrimResult primSetCursorPosition(oop receiver, oop point) {
    HANDLE handle;
    if (!receiverHandle(receiver, &handle)) return primFail(failNoHandle);
    if (!isObjectRef(point) || hdr(point)->cls != sysOop(pointClassOopX) || objDataSize(hdr(point)) < 8)
        return primFail(failBadArgument);
    const uint32_t* xy = objBody(hdr(point));
    if (!isSmallInteger(xy[0]) || !isSmallInteger(xy[1])) return primFail(failBadArgument);
    setCursorPosition(handle, smallIntegerValue(xy[0]), smallIntegerValue(xy[1]));
    return primAnswer(receiver);
}

// MessageBeep(1) plays the system's default sound.
PrimResult primBeep(oop receiver) {
    HANDLE handle;
    if (!receiverHandle(receiver, &handle)) return primFail(failWrongReceiver);
    platBeep();
    return primAnswer(receiver);
}

// The name is only checked: the display is always the one the engine runs on.
PrimResult primInitDisplay(oop, oop name) {
    uint32_t token = 0;
    if (name != nilOop()) {
        uint8_t buffer[displayNameCapacity + 1];
        if (!isObjectRef(name) || hasPtrs(hdr(name)) || objDataSize(hdr(name)) > displayNameCapacity ||
            !copyStringToC(name, buffer, displayNameCapacity))
            return primFail(failBadArgument);
        token = namedDisplayToken;
    }
    initPlatformDisplay();
    ObjectHeader* answer = allocInEdenInline(sysOop(byteArrayClassOopX), 4, flagsBytes, 0);
    if (!answer) answer = allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0);
    if (!answer) return primFail(failNoRoom);
    objBody(answer)[0] = token;
    return primAnswer(oopOf(answer));
}

// The glue-called forms of the primitives.
extern "C" {
static uint32_t clipboardTextEntry(oop receiver, oop format) {
    return answerPrimResult(primClipboardText(receiver, format), 1);
}
static uint32_t setClipboardTextEntry(oop receiver, oop string, oop format) {
    return answerPrimResult(primSetClipboardText(receiver, string, format), 2);
}
static uint32_t setCursorPositionEntry(oop receiver, oop point) {
    return answerPrimResult(primSetCursorPosition(receiver, point), 1);
}
static uint32_t beepEntry(oop receiver) { return answerPrimResult(primBeep(receiver), 0); }
static uint32_t initDisplayEntry(oop receiver, oop name) {
    return answerPrimResult(primInitDisplay(receiver, name), 1);
}
}

// Primitives 910, 911 and 912.
void registerClipboardPrimitives() {
    registerPrimitive(910, reinterpret_cast<const void*>(clipboardTextEntry), 1);
    registerPrimitive(911, reinterpret_cast<const void*>(setClipboardTextEntry), 2);
    registerPrimitive(912, reinterpret_cast<const void*>(setCursorPositionEntry), 1);
}

// Primitives 705 and 960.
void registerMiscPrimitives() {
    registerPrimitive(705, reinterpret_cast<const void*>(beepEntry), 0);
    registerPrimitive(960, reinterpret_cast<const void*>(initDisplayEntry), 1);
}
