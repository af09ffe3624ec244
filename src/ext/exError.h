// The error reporter's flags word, its constants and the one reporting routine.
#pragma once
#include <cstdint>

using ErrorFlags = uint32_t;

// Code field (bits 0-7): the engine's own codes; with errnoCodeFlag a C errno value.
constexpr ErrorFlags errorCodeMask = 0xFF;
constexpr ErrorFlags errNone = 0;
constexpr ErrorFlags errImageRead = 1;        // "Unable to read the image file. ..."
constexpr ErrorFlags errImageLoad = 2;        // "Can't load image."
constexpr ErrorFlags errImageIncompatible = 3;
constexpr ErrorFlags errHeapAlloc = 4;        // "Insufficient memory to allocate heap."
constexpr ErrorFlags errOutOfMemory = 5;
constexpr ErrorFlags errSpaceAlloc = 6;       // "Space could not be allocated."
constexpr ErrorFlags errUsage = 7;            // no text: the usage text follows the report
constexpr ErrorFlags errRtOverflow = 8;       // "Remembered table overflow."

// Severity (bits 8-10); 0 counts as an error, any value with the fatal bit is fatal.
constexpr ErrorFlags severityMask = 0x700;
constexpr ErrorFlags severityNote = 0x100;
constexpr ErrorFlags severityError = 0x200;
constexpr ErrorFlags severityFatal = 0x400;

constexpr ErrorFlags errnoCodeFlag = 0x800;
constexpr ErrorFlags siteTagMask = 0x1F000;   // chosen by each reporting site, kept in the status

// Cause (bits 17-19).
constexpr ErrorFlags causeMask = 0xE0000;
constexpr ErrorFlags causeUser = 0x20000;
constexpr ErrorFlags causePlatform = 0x40000;
constexpr ErrorFlags causeVMBug = 0x60000;
constexpr ErrorFlags causeArbitraryLimit = 0x80000;

constexpr ErrorFlags contactDistributorFlag = 0x100000;

extern "C" {
// Flags of the last report; the exit status of every error exit.
extern ErrorFlags lastErrorFlags;

// Fills the code, severity and cause text tables; called once at start-up.
void initErrorTexts();

// Reports one error; returns only when the report is not fatal.
void reportError(const char* message, ErrorFlags flags, const char* sourcePath, int line);
// The same, shown once in a console run, whose two channels are one console.
void reportErrorShownOnce(const char* message, ErrorFlags flags, const char* sourcePath, int line);

// Answers the text of the code field of flags.
const char* errorCodeText(ErrorFlags flags);

// Shows text on the console channel, then on the message-box channel.
void writeErrorText(int newline, const char* text);
}

// Size of the buffer in which one report is composed, terminator included.
constexpr int reportBufferSize = 2012;

// Composes a report into buffer, cutting a long message so location and code still fit.
int composeReport(const char* message, ErrorFlags flags, const char* sourcePath, int line,
                  char* buffer, int size);

// Formats like snprintf but answers the length stored, so appending stays inside the buffer.
int formatBounded(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports from the calling source line.
#define REPORT_ERROR(message, flags) reportError((message), (flags), __FILE__, __LINE__)
