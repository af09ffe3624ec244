// Dynamic libraries: loading by name, freeing and looking up functions, and binding the 16-bit thunk loader.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// The thunk library and the names of its entry points, in binding order.
constexpr const char* thunkLibraryName = "QRFT32.DLL";
enum ThunkEntryX : uint32_t {
    thunkLoadLibraryX, thunkFreeLibraryX, thunkGetProcAddressX, thunkInitCallX, thunkCallFarX, thunkXlate1632X,
    thunkAllocX, thunkFreeX, thunkXlate3216X, thunkAllocCbThunkX, thunkFreeCbThunkX, thunkInitCallbackX,
    thunkEntryCount,
};
extern const char* const thunkEntryNames[thunkEntryCount];
// The bound entry points; each stays 0 when the library or the entry is missing.
extern FARPROC thunkEntries[thunkEntryCount];
// The title of the messages that name what could not be bound.
constexpr const char* thunkInitErrorTitle = "Thunking Init Error";
// Shows one such message (MessageBoxA with an OK button; tests put their own here).
extern void (*thunkInitMessageHook)(const char* text, const char* title);

// A function of a system library that only some runs need (printing, the herald's sound, the
// profiler), the library loaded on the first call and kept; 0 when either is missing. Binding
// these on use spares every run their libraries' start-up.
FARPROC systemLibraryEntry(const char* library, const char* name);

// OS handle types of loaded modules.
constexpr uint32_t libraryHandleType32 = 0x100000;
constexpr uint32_t libraryHandleTypeThunk = 0x1000000;

// The image's handle of a library: the address of this record.
struct LibraryRecord {
    uint32_t loadedByLoadLibrary;   // 1: LoadLibraryA; 0: through the thunk loader
    HMODULE module;
};
static_assert(sizeof(LibraryRecord) == 8, "a library record is two words");

// Loads the thunk library (two attempts) and binds its entry points, showing one message for a
// library that cannot be loaded and one per missing entry; hands the callback entry to the
// library when it offers the callback set-up. Answers 1 when the load entry is bound.
int bindThunkLibrary(const char* libraryName, FARPROC callbackEntry);
// Forgets every bound entry point (and frees the thunk library when it was loaded).
void unbindThunkLibrary();

// Libraries loaded for the image, standing in for the OS handle registry: record, module, type
// and serial of each (serials start at 1 and are never reused).
struct LibraryHandleEntry {
    LibraryRecord* record;
    HMODULE module;
    uint32_t type;
    uint32_t serial;
};
// Records a loaded library; answers its serial, or 0 without room.
uint32_t registerLibraryHandle(LibraryRecord* record, uint32_t type);
// The entry of a record the image holds, or 0 when the record is not (or no longer) loaded.
LibraryHandleEntry* findLibraryHandle(uint32_t recordAddress);
// Forgets a record.
void unregisterLibraryHandle(LibraryRecord* record);

// Primitives 330, 331 and 332 as plain functions (receiver first).
PrimResult primLibraryLoad(oop receiver, oop name);
PrimResult primLibraryFree(oop receiver, oop handle);
PrimResult primLibraryProcAddress(oop receiver, oop nameOrOrdinal, oop handle);

// Binds the thunk loader on systems outside the NT family, then enters primitives 330-332.
void registerLibraryPrimitives();
