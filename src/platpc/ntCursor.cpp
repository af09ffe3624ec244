// Mouse cursors: made from pairs of one-bit image objects, chosen by name among the standard ones, made current and released.
#include "platpc/ntCursor.h"

#include <cstring>
#include <vector>

#include "ext/BitBltPlugin/exBitBlt.h"
#include "ext/exPrimUtil.h"
#include "platpc/ntHandles.h"
#include "platpc/ntImage.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

HCURSOR currentCursor = nullptr;
int useNamedCursors = 0;

const NamedCursor namedCursorTable[] = {
    {"origin", IDC_SIZENWSE},   {"corner", IDC_SIZENWSE},      {"topRight", IDC_SIZENESW},
    {"bottomLeft", IDC_SIZENESW}, {"crossHair", IDC_CROSS},     {"no drop", IDC_NO},
    {"absoluteVertical", IDC_SIZENS}, {"up", IDC_UPARROW},      {"iBeam", IDC_IBEAM},
    {"help", IDC_HELP},         {"normal", IDC_ARROW},         {"wait", IDC_WAIT},
    {"xeq", IDC_APPSTARTING},   {nullptr, nullptr},
};

namespace {

// The system's cursor size, read on first use (asking loads the display driver); 32 where the
// system answers none.
bool cursorSizeRead = false;
int knownCursorWidth = 32, knownCursorHeight = 32;

// Reads the cursor size once.
void readCursorSize() {
    if (cursorSizeRead) return;
    cursorSizeRead = true;
    knownCursorWidth = GetSystemMetrics(SM_CXCURSOR);
    knownCursorHeight = GetSystemMetrics(SM_CYCURSOR);
    if (knownCursorWidth <= 0) knownCursorWidth = 32;
    if (knownCursorHeight <= 0) knownCursorHeight = 32;
}

// The combination rules the planes are made with: NOT source, and NOT source AND destination.
constexpr int32_t ruleNotSource = 12, ruleNotSourceAndDest = 4;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// True for a pointer object whose slot 0 is a byte object.
bool hasByteSlot0(oop object) {
    if (!isObjectRef(object) || object == 0 || object == nilOop() || !hasPtrs(hdr(object)) ||
        objDataSize(hdr(object)) < 4)
        return false;
    oop s = objBody(hdr(object))[0];
    return isObjectRef(s) && s != 0 && s != nilOop() && !hasPtrs(hdr(s));
}

// The cursor the window procedures show over client areas.
HCURSOR imageCursor() { return currentCursor; }

}  // namespace

// The system's cursor width, read once.
int cursorWidth() {
    readCursorSize();
    return knownCursorWidth;
}

// The system's cursor height, read once.
int cursorHeight() {
    readCursorSize();
    return knownCursorHeight;
}

LPCSTR namedCursorId(const char* name) {
    for (const NamedCursor* row = namedCursorTable; row->name; row++)
        if (std::strcmp(row->name, name) == 0) return row->standardCursor;
    return nullptr;
}

// AND starts all ones (transparent) and XOR all zeros; the inverted mask and image go in at the
// top left, and the AND plane then clears the XOR bits outside the mask.
void composeCursorPlanes(const void* image, const void* mask, int32_t imageWords, int32_t width, int32_t height,
                         uint32_t* andPlane, uint32_t* xorPlane, int32_t planeWords) {
    std::memset(andPlane, 0xFF, static_cast<size_t>(planeWords) * 4 * cursorHeight());
    std::memset(xorPlane, 0, static_cast<size_t>(planeWords) * 4 * cursorHeight());
    if (width > 0 && height > 0) {
        sourceBLTstridedeststridedxdysxsywhruledoTile(mask, imageWords, andPlane, planeWords, 0, 0, 0, 0, width, height,
                                                      ruleNotSource, 0);
        sourceBLTstridedeststridedxdysxsywhruledoTile(image, imageWords, xorPlane, planeWords, 0, 0, 0, 0, width,
                                                      height, ruleNotSource, 0);
    }
    sourceBLTstridedeststridedxdysxsywhruledoTile(andPlane, planeWords, xorPlane, planeWords, 0, 0, 0, 0, cursorWidth(),
                                                  cursorHeight(), ruleNotSourceAndDest, 0);
}

extern "C" {

// 904: a cursor of the system's size from a one-bit image and its mask, registered.
static uint32_t primCreateCursor(oop receiver, oop image, oop mask, oop hotX, oop hotY, oop, oop) {
    ImageDescriptor picture, shape;
    if (!hasByteSlot0(receiver) || !isSmallInteger(hotX) || !isSmallInteger(hotY) ||
        !readImageDescriptor(image, &picture) || !readImageDescriptor(mask, &shape))
        return fail(0, 6);
    if (picture.depth != 1 || shape.depth != 1 || shape.width != picture.width || shape.height != picture.height ||
        picture.width > cursorWidth() || picture.height > cursorHeight())
        return fail(0, 6);
    int32_t planeWords = (cursorWidth() + 31) / 32;
    std::vector<uint32_t> andPlane(static_cast<size_t>(planeWords) * cursorHeight()),
        xorPlane(static_cast<size_t>(planeWords) * cursorHeight());
    composeCursorPlanes(picture.bits, shape.bits, picture.wordsPerRow, picture.width, picture.height, andPlane.data(),
                        xorPlane.data(), planeWords);
    HCURSOR cursor = CreateCursor(instanceHandle, smallIntegerValue(hotX), smallIntegerValue(hotY), cursorWidth(),
                                  cursorHeight(), andPlane.data(), xorPlane.data());
    if (!cursor) return fail(0, 6);
    uint32_t serial = registerHandle(cursor, registryTypeCursor);
    if (serial == 0) {
        DestroyCursor(cursor);
        return fail(1, 6);
    }
    return makeSmallInteger(static_cast<int32_t>(serial));
}

// 707: a standard cursor by name (when named cursors are on), else the registered one, made current.
static uint32_t primSetCursor(oop receiver) {
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 8)
        return fail(0, 0);
    oop serial = objBody(hdr(receiver))[cursorSerialSlot];
    if (!isSmallInteger(serial)) return fail(0, 0);
    HCURSOR chosen = nullptr;
    if (useNamedCursors && objDataSize(hdr(receiver)) > 4 * cursorNameSlot) {
        char name[cursorNameLimit + 1];
        oop nameObject = objBody(hdr(receiver))[cursorNameSlot];
        if (copyStringToC(nameObject, reinterpret_cast<uint8_t*>(name), cursorNameLimit))
            if (LPCSTR id = namedCursorId(name)) chosen = LoadCursorA(nullptr, id);
    }
    if (!chosen)
        chosen = static_cast<HCURSOR>(
            handleForSerial(static_cast<uint32_t>(smallIntegerValue(serial)), registryTypeCursor));
    currentCursor = chosen;
    SetCursor(currentCursor);
    return receiver;
}

// 708: the registered cursor destroyed; the current one leaves no cursor.
static uint32_t primReleaseCursor(oop receiver) {
    if (!isObjectRef(receiver) || receiver == 0 || !hasPtrs(hdr(receiver)) || objDataSize(hdr(receiver)) < 8)
        return fail(0, 0);
    oop serial = objBody(hdr(receiver))[cursorSerialSlot];
    if (!isSmallInteger(serial) || smallIntegerValue(serial) <= 0) return fail(0, 0);
    auto* cursor = static_cast<HCURSOR>(handleForSerial(static_cast<uint32_t>(smallIntegerValue(serial)), registryTypeCursor));
    if (!cursor) return fail(0, 0);
    unregisterHandle(cursor, registryTypeCursor);
    DestroyCursor(cursor);
    if (cursor == currentCursor) {
        currentCursor = nullptr;
        SetCursor(nullptr);
    }
    return receiver;
}

// 744: named cursors on for true, off for anything else.
static uint32_t primUseNamedCursors(oop receiver, oop flag) {
    useNamedCursors = flag == trueOop() ? 1 : 0;
    return receiver;
}

}  // extern "C"

void registerCursorPrimitives() {
    windowLinks.currentCursor = imageCursor;
    registerPrimitive(707, reinterpret_cast<const void*>(primSetCursor), 0);
    registerPrimitive(708, reinterpret_cast<const void*>(primReleaseCursor), 0);
    registerPrimitive(744, reinterpret_cast<const void*>(primUseNamedCursors), 1);
    registerPrimitive(904, reinterpret_cast<const void*>(primCreateCursor), 6);
}
