// Readable dumps of Stacks, frames, contexts and processes, the send log, and the dump files.
#pragma once
#include <cstdint>
#include <cstdio>
#include "mman/mmObject.h"
#include "stack/stZone.h"

// The stream the printers write to; 0 means the debug stream, taken on first use.
extern FILE* dumpStream;

// Entries of the ring of recent sends.
constexpr int sendLogEntries = 100;
struct SendLogEntry {
    oop receiver;
    oop selector;
};
extern SendLogEntry sendLog[sendLogEntries];
extern int sendLogIndex;   // negative until the first send is logged

// Prints any word briefly (its kind, class name or value).
void printOop(oop x);
// Prints a class's name (" class" after a metaclass's), or "<Bogus Class>".
void printClassName(oop cls);
// Prints a selector's text, or what kind of word stands in its place.
void printSelector(oop selector);

// Prints a Stack's header fields.
void printStack(Stack* stack);
// Prints a frame's raw words and its fields.
void printFrame(uint32_t fp, uint32_t sp);
// Prints one line for a frame: its receiver and method name.
void printFrameBrief(uint32_t fp, uint32_t sp);
// Prints one line for a context: its frame when live, else its method name.
void printContextBrief(oop context);
// Prints a stable context with its method, pc and receiver.
void printContext(oop context);
// Prints every frame of a Stack, newest first.
void printFrameChain(Stack* stack);
// Prints count entries (all when -1) of the frames from fp and then the contexts they return to.
void printSenderChain(uint32_t fp, uint32_t sp, int count, int brief);
// Prints a context and its senders (frames for live hybrid ones).
void printContextChain(oop context, int brief);
// Prints the zone's current, newest and oldest Stacks and the current Stack.
void printStackZone();
// Prints the free and in-use Stack lists.
void printStackLists();

// Prints a process and its stack (the running one from currentStack).
void printProcess(oop process);
// Checks the scheduler and the active process, then prints the active process's stack.
void dumpActiveProcess();
// Prints every instance of the class named "Process".
void dumpAllProcesses();

// Appends to "stack.txt": the header (when given), then the active or every process.
void dumpStackToFile(int depth, int allProcesses, void (*header)(FILE* file, const void* arg), const void* arg);
// The same headed by a plain text.
void dumpStackWithMessage(int depth, int allProcesses, const char* text);
// The same headed by a byte string object's text and a blank line.
void dumpStackWithString(int depth, int allProcesses, oop string);
// Appends every process to "processes.txt".
void dumpProcessesToFile();

// Records a send in the ring (the first call clears it).
void logSend(oop receiver, oop selector);
// Prints the newest n sends, most recent first.
void printSendLog(int n);
