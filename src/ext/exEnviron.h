// The environment table: named engine settings the image reads and sets, and small primitives about the engine itself.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// How an entry's value is held.
enum EnvironmentType : uint16_t {
    envSemaphoreAtSlot = 0,    // a Semaphore in the registry slot whose index is at the value address
    envSemaphoreInEntry = 1,   // the same, the slot index in the entry itself
    envCString = 2,            // a C string through a pointer at the value address
    envConstantString = 3,     // a constant C string at the value address
    envSettableOnly = 4,       // settable, nothing stored
    envOop = 5,                // an oop at the value address
    envBoolean = 6,            // a 32-bit 0 or 1 at the value address
    envInteger = 7,            // a signed 32-bit integer at the value address
    envFunctionList = 8,       // a list of named functions
};

struct EnvironmentEntry;
// Checks and stores a value for an entry: 0 when accepted, else the failure object.
using EnvironmentAccessor = oop (*)(oop value, EnvironmentEntry* entry);

// One named setting.
struct EnvironmentEntry {
    const char* name;
    uint16_t nameLength;
    uint16_t type;
    uintptr_t value;               // an address, or the registry slot for envSemaphoreInEntry
    EnvironmentAccessor accessor;  // 0 for read-only entries
};
static_assert(sizeof(EnvironmentEntry) == 16, "an environment entry is four words");

// One row of a module's named-function list; the list ends with a row whose module is 0.
struct NamedFunction {
    const char* module;
    const char* function;
    const void* address;
    uint32_t count;
};
static_assert(sizeof(NamedFunction) == 16, "a named-function row is four words");

// Settings the table exposes whose owners have not landed yet.
extern int acceptQuitEvents;          // a session-end query becomes an input event
extern int catchExternalCallErrors;   // C calls run under an exception guard
// The named functions of the BitBlt module, or 0 while it has none.
extern const NamedFunction* bitBltNamedFunctions;

// The entry whose name has the bytes of the byte object name, the synthetic function-list entry,
// 1 when nothing matches, 0 when name is an immediate or a pointer object.
EnvironmentEntry* lookupEnvironmentEntry(oop name);
// The accessors of the table.
oop environBooleanAccessor(oop value, EnvironmentEntry* entry);
oop environImageNameAccessor(oop value, EnvironmentEntry* entry);
oop environSemaphoreAccessor(oop value, EnvironmentEntry* entry);
oop environConstantAccessor(oop value, EnvironmentEntry* entry);

// Byte-order helpers over an object's whole body: every 32-bit word reversed, the two bytes of
// every 16-bit unit swapped, or the 16-bit halves of every word swapped.
void swapBytes32(oop object);
void swapBytes16(oop object);
void swapHalves32(oop object);

// The engine's four identification bytes: version, platform, release, flags.
extern const uint8_t engineIdentification[4];

// Primitives 140-142, 255, 302, 340, 341, 400, 401 and 470.
void registerEnvironmentPrimitives();
