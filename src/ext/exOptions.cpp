// Engine options: their globals, the option parser, numeric values and the usage text.
#include "ext/exOptions.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ext/exError.h"
#include "ext/exStartup.h"
#include "platpc/ntDiag.h"
#include "platpc/ntMain.h"

const char* imageName = nullptr;
uint32_t heapHeadroomBytes = 0;
int IEEEFloatingPointPrimitives = 0;
const char* loadPolicyName = nullptr;
int heraldEnabled = 1;
uint32_t engineOptionBits = 0;
int versionOnly = 0;
int dumpStackOnExit = 0;
uint32_t nMethodZoneBytes = 0;
int helpRequested = 0;
int useWallClock = 0;

namespace {

constexpr int usageBufferSize = 4096;
constexpr int programNameShown = 260;  // longer program names are cut in the usage text

const char usageFormat[] =
    "usage: %.*s -console -h bytes -ieeefp -logo file.bmp -l policy -nosound -noherald "
    "-sound file.wav -v -walltime -xq -z bytes -? imagefile.im\n\n"
    "usage: %.*s [engine options] -=imagefile.im [image options]\n";

const char helpText[] =
    "\nEngine Options:\n\n"
    "-console:\topen a console for stdout/stderr\n"
    "-h bytes:\tincrease startup heap headroom by bytes\n"
    "-ieeefp:\tfloat primitives answer Inf and NaNs\n"
    "-logo file.bmp:\toverrides splash screen bitmap herald.bmp\n"
    "-l policy:\toverrides image load policy\n"
    "\t\tpromote to load all objects into permspace\n"
    "\t\tdemote to load all objects into oldspace\n"
    "\t\tnormal to load objects into their current spaces\n"
    "-nosound:\tsuppress playing of herald sound\n"
    "-noherald:\tsuppress printing of herald string and display of splash screen\n"
    "-sound file.wav:overrides herald sound herald.wav\n"
    "-v:\t\tdisplay engine and image version information\n"
    "-walltime:\tuse GetSystemTimeAsFileTime instead of QueryPerformanceCounter\n"
    "-xq:\t\tgenerate stack dump in stack.txt on exit\n"
    "-z bytes:\tmake nmethod zone bytes large\n"
    "-?:\t\tdisplay this help\n"
    "-= imagefile:\tsupply image name, ending options parsed by engine\n"
    "\t\toptions after -= imagefile are then available to the image\n"
    "\nNumeric option syntax:\n"
    "\tPrefix with + or - to add or subtract\n"
    "\tPrefix with 0 for octal or 0x for hexadecimal\n"
    "\tSuffix with k for kilobytes, m for megabytes or g for gigabytes\n"
    "\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n";

// Reports an option error: fatal, caused by the user, followed by the usage text.
[[noreturn]] void optionError(const char* text)
{
    reportError(text, optionErrorFlags, __FILE__, __LINE__);
    vmExit(lastErrorFlags);  // not reached: the report is fatal
}

// Reports an option whose value is missing, naming the option word.
[[noreturn]] void missingArgument(const char* optionWord)
{
    char text[reportBufferSize];
    formatBounded(text, sizeof text, "Missing argument to -%s", optionWord);
    optionError(text);
}

// Reports an unknown option by its first character.
[[noreturn]] void noSuchOption(char letter)
{
    char text[reportBufferSize];
    if (letter == 0)
        formatBounded(text, sizeof text, "No such option ''");
    else
        formatBounded(text, sizeof text, "No such option '%c'", letter);
    optionError(text);
}

// Answers the text after the letter, else the next word (used = 1); none ends the engine.
const char* optionValue(const char* option, const char* rest, const char* next, int* used)
{
    if (rest != nullptr) {
        *used = 0;
        return rest;
    }
    if (next == nullptr) missingArgument(option);
    *used = 1;
    return next;
}

// Answers whether the text after the letter is present and equals word, ignoring case.
bool restIs(const char* rest, const char* word)
{
    return rest != nullptr && strcasecmp(rest, word) == 0;
}

// Copies a herald file path into its buffer, cut to the buffer's size.
void copyHeraldPath(char* path, const char* value)
{
    snprintf(path, heraldPathSize, "%s", value);
}

// Answers the value of a hexadecimal digit character, or -1 for any other character.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Parses sign, base prefix, digits (wrapping in 32 bits) and an optional size or shift suffix.
int parseNumericOption(const char* text, uint32_t* out)
{
    if (text == nullptr || *text == 0) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    if (*p == 0) return 0;
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (*p == 0) return 0;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint32_t value = 0;
    for (;; ++p) {
        int digit = digitValue(*p);
        if (digit < 0) break;
        if (base == 8 && digit >= 8 && digit <= 9) return 0;
        if (static_cast<uint32_t>(digit) >= base) break;
        value = value * base + static_cast<uint32_t>(digit);
    }
    switch (*p) {
    case 'k': case 'K': value <<= 10; ++p; break;
    case 'm': case 'M': value <<= 20; ++p; break;
    case 'g': case 'G': value <<= 30; ++p; break;
    case 's': case 'S': value = 1u << (value % 32); ++p; break;
    default: break;
    }
    if (*p != 0) return 0;
    *out = negative ? 0u - value : value;
    return 1;
}

// Answers the value of text after checking its form and its range (compared unsigned).
uint32_t setNumericOption(uint32_t min, uint32_t max, char letter, const char* description,
                          const char* text)
{
    char message[reportBufferSize];
    uint32_t value = 0;
    if (!parseNumericOption(text, &value)) {
        formatBounded(message, sizeof message, "Option '%c' (%s) badly formed option value '%s'.",
                      letter, description, text);
        optionError(message);
    }
    if (value < min || value > max) {
        formatBounded(message, sizeof message,
                      "Can't set option '%c' (%s) to %d, should be between %d and %d.", letter,
                      description, static_cast<int>(value), static_cast<int>(min),
                      static_cast<int>(max));
        optionError(message);
    }
    return value;
}

// Interprets one option word by its first character and stores the option's value.
int parseOption(const char* option, const char* next)
{
    char letter = option[0];
    const char* rest = letter != 0 && option[1] != 0 ? option + 1 : nullptr;
    int used = 0;
    switch (letter) {
    case '=': {
        const char* value = optionValue(option, rest, next, &used);
        if (imageName != nullptr) optionError("Image filename already specified.");
        imageName = value;
        return used;
    }
    case '?':
        helpRequested = 1;
        printUsage();
        vmExit(0);
    case 'c': case 'C':
        if (!restIs(rest, "onsole")) break;
        openDebugConsole();
        return 0;
    case 'h': case 'H': {
        const char* value = optionValue(option, rest, next, &used);
        heapHeadroomBytes =
            setNumericOption(0, maxHeapHeadroomBytes, letter, "excess mbytes in heap", value);
        return used;
    }
    case 'i': case 'I':
        if (!restIs(rest, "eeefp")) break;
        IEEEFloatingPointPrimitives = 1;
        return 0;
    case 'l': case 'L':
        if (restIs(rest, "ogo")) {
            if (next == nullptr) missingArgument("logo");
            copyHeraldPath(heraldBitmapPath, next);
            return 1;
        }
        loadPolicyName = optionValue(option, rest, next, &used);
        return used;
    case 'n': case 'N':
        if (restIs(rest, "ologo") || restIs(rest, "oherald")) {
            heraldEnabled = 0;
            return 0;
        }
        if (!restIs(rest, "osound")) break;
        heraldSoundPath[0] = 0;
        return 0;
    case 'o': case 'O': {
        const char* value = optionValue(option, rest, next, &used);
        engineOptionBits |= setNumericOption(0, 0xFFFFFFFFu, letter, "options", value);
        return used;
    }
    case 'v': case 'V':
        versionOnly = 1;
        return 0;
    case 'x': case 'X':
        if (rest != nullptr && rest[0] == 'q') {
            dumpStackOnExit = 1;
            return 0;
        }
        [[fallthrough]];
    case 'z': case 'Z': {
        const char* value = optionValue(option, rest, next, &used);
        nMethodZoneBytes =
            setNumericOption(0, maxNMethodZoneBytes, letter, "size of nmethod zone", value);
        return used;
    }
    case 's':
        if (!restIs(rest, "ound")) break;
        if (next == nullptr) missingArgument("sound");
        copyHeraldPath(heraldSoundPath, next);
        return 1;
    case 'w':
        if (!restIs(rest, "alltime")) break;
        useWallClock = 1;
        return 0;
    default:
        break;
    }
    noSuchOption(letter);
}

// Tells an option word from a rooted path by the forms each option letter takes.
int isOptionSpelling(const char* option)
{
    char letter = option[0];
    const char* rest = letter != 0 && option[1] != 0 ? option + 1 : nullptr;
    bool plain = rest == nullptr || strchr(rest, '/') == nullptr;
    uint32_t number = 0;
    switch (letter) {
    case '=': return 1;
    case '?': case 'v': case 'V': case 'l': case 'L': return plain;
    case 'c': case 'C': return restIs(rest, "onsole");
    case 'i': case 'I': return restIs(rest, "eeefp");
    case 'n': case 'N': return restIs(rest, "ologo") || restIs(rest, "oherald") || restIs(rest, "osound");
    case 's': return restIs(rest, "ound");
    case 'w': return restIs(rest, "alltime");
    case 'x': case 'X':
        if (rest != nullptr && rest[0] == 'q') return plain;
        [[fallthrough]];
    case 'h': case 'H': case 'o': case 'O': case 'z': case 'Z':
        return rest == nullptr || parseNumericOption(rest, &number);
    default: return 0;
    }
}

// Formats the usage with the program's name and, after -?, appends the help text.
int composeUsage(char* buffer, int size)
{
    const char* name = programName != nullptr ? programName : "";
    int length = formatBounded(buffer, size, usageFormat, programNameShown, name,
                               programNameShown, name);
    if (helpRequested) length += formatBounded(buffer + length, size - length, "%s", helpText);
    return length;
}

// Shows the usage (and help) text; a box with OK alone after -?, or the console in a console run.
void printUsage()
{
    char text[usageBufferSize];
    composeUsage(text, sizeof text);
    showMessage(0, 1, text);
}
