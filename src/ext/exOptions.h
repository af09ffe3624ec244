// Engine options: their globals, the option parser, numeric values and the usage text.
#pragma once
#include <cstdint>

// Flags word of every option error: cause user, fatal, usage code.
constexpr uint32_t optionErrorFlags = 0x20407;

// Upper bounds of the numeric options.
constexpr uint32_t maxHeapHeadroomBytes = 524288000;
constexpr uint32_t maxNMethodZoneBytes = 0x1000000;

// Bits of engineOptionBits that the engine reads.
constexpr uint32_t optNoInlinePrimitives = 0x10;
constexpr uint32_t optLinearMethodSearch = 0x1000;
constexpr uint32_t optNeverIdle = 0x2000;
constexpr uint32_t optToggleFloatPrimitives = 0x10000;
constexpr uint32_t optAcceptAnyImageVersion = 0x40000;
constexpr uint32_t optShortInlineLimit = 0x100000;
constexpr uint32_t optTraceSockets = 0x400000;
constexpr uint32_t optAlwaysPumpMessages = 0x1000000;
constexpr uint32_t optNoOverlaySaveBits = 0x2000000;
constexpr uint32_t optOneFrameActivation = 0x40000000;   // a stable context's senders stay stable until it returns

// Option targets, written while the options are read, read by the rest of the engine.
extern const char* imageName;          // none until "=" or the first non-option word
extern uint32_t heapHeadroomBytes;     // -h
extern int IEEEFloatingPointPrimitives;  // -ieeefp
extern const char* loadPolicyName;     // -l: none keeps the image's own policy
extern int heraldEnabled;              // cleared by -noherald and -nologo
extern uint32_t engineOptionBits;      // -o values ORed together
extern int versionOnly;                // -v
extern int dumpStackOnExit;            // -xq
extern uint32_t nMethodZoneBytes;      // -z, -x: 0 keeps the image's own size
extern int helpRequested;              // -?
extern int useWallClock;               // -walltime

// Interprets one option word without its "-"; answers 1 when it took next as its value.
int parseOption(const char* option, const char* next);

// Answers 1 when a word without its "-" or "/" is spelt as an option the parser takes: its letter
// names one and what follows is one of that option's forms (a value attached to "=" may be
// anything, one attached to a numeric option is a number, and no other form holds a "/").
int isOptionSpelling(const char* option);

// Parses a numeric option value; answers 1 and stores it, or 0 for malformed text.
int parseNumericOption(const char* text, uint32_t* out);

// Answers the checked value of a numeric option; a malformed or out-of-range value ends the engine.
uint32_t setNumericOption(uint32_t min, uint32_t max, char letter, const char* description,
                          const char* text);

// Composes the usage text (and after -? the help text) into buffer; answers its length.
int composeUsage(char* buffer, int size);

// Shows the usage text (and after -? the help text) on the message-box channel.
void printUsage();
