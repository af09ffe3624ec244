// The error reporter: composes a report from its flags word and shows it on the two channels.
#include "ext/exError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ext/exOptions.h"
#include "ext/exStartup.h"
#include "ext/exVersion.h"
#include "platpc/ntDiag.h"
#include "platpc/ntMain.h"

ErrorFlags lastErrorFlags = 0;

namespace {

constexpr int codeTextCount = 9;
constexpr int severityShift = 8;
constexpr int causeShift = 17;

const char* codeTexts[codeTextCount];
const char* severityTexts[8];
const char* causeTexts[8];
bool errorTextsFilled = false;
// Set while a report that a console run shows once is written.
bool reportShownOnce = false;

// Answers the severity of flags, with a severity of 0 counted as an error.
ErrorFlags effectiveSeverity(ErrorFlags flags)
{
    ErrorFlags severity = flags & severityMask;
    return severity == 0 ? severityError : severity;
}

// Answers whether the report names its cause (only the platform and the engine itself).
bool causeIsNamed(ErrorFlags flags)
{
    ErrorFlags cause = flags & causeMask;
    return cause == causePlatform || cause == causeVMBug;
}

// Answers whether the code field asks for the usage text (code 7, not an errno value).
bool isUsageCode(ErrorFlags flags)
{
    return (flags & errnoCodeFlag) == 0 && (flags & errorCodeMask) == errUsage;
}

// Fills the tables once, so that reports made before start-up still find their texts.
void ensureErrorTexts()
{
    if (!errorTextsFilled) initErrorTexts();
}

}  // namespace

// Fills the code, severity and cause text tables.
void initErrorTexts()
{
    codeTexts[errNone] = "No error.";
    codeTexts[errImageRead] = "Unable to read the image file. File may be truncated.";
    codeTexts[errImageLoad] = "Can't load image.";
    codeTexts[errImageIncompatible] = "Your image file is not compatible with the virtual machine.";
    codeTexts[errHeapAlloc] = "Insufficient memory to allocate heap.";
    codeTexts[errOutOfMemory] = "Out of memory.";
    codeTexts[errSpaceAlloc] = "Space could not be allocated.";
    codeTexts[errUsage] = nullptr;
    codeTexts[errRtOverflow] = "Remembered table overflow.";
    for (auto& text : severityTexts) text = "";
    severityTexts[severityNote >> severityShift] = "Note: ";
    severityTexts[severityError >> severityShift] = "Error: ";
    severityTexts[severityFatal >> severityShift] = "Fatal error: ";
    for (auto& text : causeTexts) text = "";
    causeTexts[causeUser >> causeShift] = "the user ";
    causeTexts[causePlatform >> causeShift] = "the platform ";
    causeTexts[causeVMBug >> causeShift] = "a virtual machine bug ";
    causeTexts[causeArbitraryLimit >> causeShift] = "an arbitrary limit ";
    errorTextsFilled = true;
}

// Answers the text of the code field: the C library's for an errno code, else the table's.
const char* errorCodeText(ErrorFlags flags)
{
    ensureErrorTexts();
    ErrorFlags code = flags & errorCodeMask;
    if (flags & errnoCodeFlag) return platStrerror(static_cast<int>(code));
    if (code >= codeTextCount || codeTexts[code] == nullptr) return "unknown error";
    return codeTexts[code];
}

// Formats like snprintf and answers the length stored, cut to the buffer.
int formatBounded(char* buffer, int size, const char* format, ...)
{
    if (size <= 0) return 0;
    va_list args;
    va_start(args, format);
    int wanted = vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    if (wanted < 0) {
        buffer[0] = 0;
        return 0;
    }
    return wanted < size ? wanted : size - 1;
}

// Composes banner, prefix, message, location and code text, never leaving the buffer.
int composeReport(const char* message, ErrorFlags flags, const char* sourcePath, int line,
                  char* buffer, int size)
{
    ensureErrorTexts();
    if (size <= 0) return 0;
    ErrorFlags severity = effectiveSeverity(flags);
    char tail[reportBufferSize];
    int tailLength = 0;
    if ((flags & causeMask) != causeUser && sourcePath != nullptr && line != 0)
        tailLength = formatBounded(tail, sizeof tail, "%s %d\n", sourcePath, line);
    ErrorFlags code = flags & errorCodeMask;
    if (code != errNone && !isUsageCode(flags))
        tailLength += formatBounded(tail + tailLength, sizeof tail - tailLength, "%s",
                                    errorCodeText(flags));

    int length = formatBounded(buffer, size, "%s %s", reportBanner(),
                               severityTexts[(severity >> severityShift) & 7]);
    if (message != nullptr) {
        int room = size - 1 - length - tailLength - 1;  // the message's line break
        if (room < 0) room = 0;
        int messageLength = static_cast<int>(strnlen(message, static_cast<size_t>(room)));
        length += formatBounded(buffer + length, size - length, "%.*s\n", messageLength, message);
    }
    length += formatBounded(buffer + length, size - length, "%.*s", tailLength, tail);
    return length;
}

// Shows text on the console channel and then on the message-box channel.
void writeErrorText(int newline, const char* text)
{
    showMessage(1, newline, text);
    if (!(reportShownOnce && consoleRun)) showMessage(0, newline, text);
}

// Reports like reportError, except that a console run, whose two channels are one console,
// shows the report once.
void reportErrorShownOnce(const char* message, ErrorFlags flags, const char* sourcePath, int line)
{
    reportShownOnce = true;
    reportError(message, flags, sourcePath, line);
    reportShownOnce = false;
}

// Records the flags as exit status, shows the report as they ask, and ends on a fatal one.
void reportError(const char* message, ErrorFlags flags, const char* sourcePath, int line)
{
    ensureErrorTexts();
    lastErrorFlags = flags;
    ErrorFlags severity = effectiveSeverity(flags);
    bool named = causeIsNamed(flags);
    if (severity < severityError && !named) return;

    char report[reportBufferSize];
    composeReport(message, flags, sourcePath, line, report, sizeof report);
    if ((flags & errorCodeMask) != errNone) {
        writeErrorText(1, report);
        if (isUsageCode(flags)) printUsage();
    } else {
        writeErrorText(0, report);
    }
    if (named) {
        showMessage(1, 0, " caused by ");
        showMessage(1, 0, causeTexts[(flags & causeMask) >> causeShift]);
        showMessage(1, 1, ".");
    }
    if (flags & contactDistributorFlag) writeErrorText(1, "Please, contact your distributor.");
    if (severity & severityFatal) vmExit(lastErrorFlags);
}
