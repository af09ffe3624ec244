// Diagnostic output: the console and message-box channels and the trace stream.
#pragma once
#include <cstdio>

// Set once the debug console is open (in a console run: marked open, nothing opened).
extern bool debugConsoleOpen;

// Shows text in a box (channel 0 outside console runs) or on standard output.
void showMessage(int channel, int newline, const char* text);

// Opens the debug console once, so that a GUI run has somewhere to print.
void openDebugConsole();

// Answers the trace stream: 0 standard error, 1 standard output, 2 or more "debuglog.txt".
FILE* debugStream(int which);

// Flushes, closes and forgets the log file; answers the close result, or 0 when none was open.
int closeDebugLog();

// Answers the C library's text for an errno value.
const char* platStrerror(int errorNumber);
