// Object debug printers: functions a native debugger calls to describe oops, found through one table.
#pragma once
#include <cstdint>
#include <cstdio>
#include "mman/mmObject.h"

constexpr uint32_t debugPrinterCount = 28;

// The printers' addresses in their fixed order, for a debugger to find.
extern const void* debugPrinterTable[debugPrinterCount];
// The field of a class holding its name Symbol, and of a metaclass holding its class; -1 until set.
extern int32_t classNameIndex;
extern int32_t thisClassIndex;
// The body size in bytes of a metaclass (0 until set).
extern uint32_t metaclassBodyBytes;
// Where the printers write; the debug stream is taken on first use when unset.
extern FILE* debugPrinterStream;

// Finds the class-layout indices through the Array class; answers the table.
const void* const* initDebugPrinters();

// Prints an object's header field by field; answers its flags word (0 for immediates).
uint32_t dpHeader(oop x);
// Prints an object's body: words, a Float or Double value, or bytes.
void dpBody(oop x);
// Word i of a pointer body or byte i of another (0 outside the body, for immediates and dummies).
uint32_t dpBodyAt(oop x, uint32_t i);
// Stores a word or byte into a body; indices outside the body store nothing.
void dpBodyAtPut(oop x, uint32_t i, uint32_t value);
// The object's dataPtr word (0 for immediates).
uint32_t dpDataPtr(oop x);
// The class of any oop (0 for a dummy).
oop dpClassOf(oop x);
// Prints the one-line description of an oop, with the suffix after it.
void dpDescription(oop x, const char* suffix, FILE* stream);
// Prints the one-line description followed by a newline.
void dpDescribe(oop x);
// The body size in bytes (a dummy's size, 0 for immediates).
uint32_t dpByteSize(oop x);
// Header flag readers (0 for immediates and dummies).
uint32_t dpHasPtrs(oop x);
uint32_t dpIsInOldRt(oop x);
uint32_t dpIsMarked(oop x);
uint32_t dpIsForwarded(oop x);
uint32_t dpInRt(oop x);
uint32_t dpHash(oop x);
// Prints a Symbol's bytes between line breaks.
void dpSelector(oop x);
// Prints the spaces holding an object's header and body, and its remembered-table state.
void dpSpaces(oop x);
// Prints every instance of the oop (marked "*") and every object referring to it, then the counts.
void dpReferences(oop x);
// Whether a class's name (with " class" for metaclasses, the hybrid context names) equals name.
int classNamed(oop cls, const char* name);
// Prints "<class> is named <name>" when the class has that name.
void dpIsNamed(oop cls, const char* name);
// Writes the name of an oop's class into buffer (at most size bytes with the final 0); answers buffer.
char* classNameOf(oop x, char* buffer, uint32_t size);
// Enumeration action: prints the header's address on standard output when its class is named
// by the C string at the argument's address; answers 0.
int printIfClassNamed(oop name, ObjectHeader* h);
// Whether the oop has the shape of a class or a metaclass; reads nothing for a misaligned oop.
int looksLikeClass(oop x);
