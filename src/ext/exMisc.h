// Clipboard text, pointer position, beep and display set-up primitives.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The format the clipboard primitives pass when the image gives nil (CF_TEXT).
constexpr uint32_t defaultClipboardFormat = 1;

// 910: the clipboard's text as a new native byte string, or nil when there is none.
PrimResult primClipboardText(oop receiver, oop format);
// 911: puts the string's bytes on the clipboard; answers the receiver.
PrimResult primSetClipboardText(oop receiver, oop string, oop format);
// 912: moves the pointer to the Point's coordinates; answers the receiver.
PrimResult primSetCursorPosition(oop receiver, oop point);
// 705: sounds the default beep; answers the receiver.
PrimResult primBeep(oop receiver);
// 960: sets up the display; answers a 4-byte ByteArray holding the display token (0 for nil).
PrimResult primInitDisplay(oop receiver, oop name);

// Enters primitives 910, 911 and 912 in the primitive table.
void registerClipboardPrimitives();
// Enters primitives 705 and 960 in the primitive table.
void registerMiscPrimitives();
