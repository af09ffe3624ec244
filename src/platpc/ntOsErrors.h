// OS error names: the error class and symbolic name of a Win32, Winsock or engine error code.
#pragma once
#include <cstdint>

// One code with the name of its error class and its symbolic name.
struct OsErrorEntry {
    int32_t code;
    const char* className;
    const char* name;
};
static_assert(sizeof(OsErrorEntry) == 12, "an error entry is three words");

// The row of a code, or 0 when the table has none.
const OsErrorEntry* findOsError(int32_t code);
// Checks that the table is sorted by code without repeats; text of the fault, or 0.
const char* verifyOsErrorTable();
// Primitives 696 (error class) and 697 (symbolic name).
void registerOsErrorPrimitives();
