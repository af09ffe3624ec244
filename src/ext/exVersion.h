// The engine's release identification and the version text of the loaded image.
#pragma once

extern "C" {
// The engine's own banner, shown in reports when the image has no version text.
extern const char engineBanner[];
}

// Size of the image's version text, terminator included.
constexpr int imageVersionTextSize = 101;

// The loaded image's version text (empty until an image header has been read).
extern char imageVersionText[imageVersionTextSize];

// Answers the banner of reports: the image's version text when it has one, else the engine's.
const char* reportBanner();
