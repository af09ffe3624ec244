// The OS handle registry: every OS handle handed to the image, recorded with its type and a serial number.
#pragma once
#include <cstdint>

#include "ext/exError.h"

// Handle types, one bit each.
constexpr uint32_t registryTypeBitmap = 0x10000;
constexpr uint32_t registryTypeCursor = 0x20000;
constexpr uint32_t registryTypeIcon = 0x40000;
constexpr uint32_t registryTypePalette = 0x80000;
constexpr uint32_t registryTypeLibrary = 0x100000;
constexpr uint32_t registryTypeFont = 0x200000;
constexpr uint32_t registryTypeWindowBrush = 0x400000;   // registered under the window's handle
constexpr uint32_t registryTypeWindow = 0x800000;
constexpr uint32_t registryTypeThunkLibrary = 0x1000000;  // loaded through the 16-bit thunk library
constexpr uint32_t registryTypePrinterDC = 0x2000000;
constexpr uint32_t registryTypeDevMode = 0x4000000;

// One entry of the registry's byte object; a triple with handle 0 is free.
struct HandleTriple {
    uint32_t handle;
    uint32_t type;
    uint32_t serial;
};
static_assert(sizeof(HandleTriple) == 12, "a registry entry is three words");

// The registry starts with 128 triples and doubles when full.
constexpr uint32_t initialHandleTriples = 128;
constexpr uint32_t initialHandleRegistryBytes = initialHandleTriples * sizeof(HandleTriple);
// Flags of the fatal report when the registry cannot be made.
constexpr ErrorFlags handleRegistryFailureFlags = 0x10406;

// The registry slot holding the registry's byte object; -1 until it is made.
extern int32_t handleRegistrySlot;
// The serial the next registration takes; serials are never reused.
extern uint32_t nextHandleSerial;
// Frees a library loaded through the 16-bit thunk library; 0 while that loader is absent.
extern void (*freeThunkLibraryHook)(void* library);

// Makes the registry (128 free triples) in a new registry slot; a failure is fatal.
void initHandleRegistry();
// Records handle with its type and answers its new serial; 0 for a null handle or when the
// registry cannot grow.
uint32_t registerHandle(const void* handle, uint32_t type);
// The handle recorded with that serial and type, or 0.
void* handleForSerial(uint32_t serial, uint32_t type);
// The serial of handle recorded with that type, or 0.
uint32_t serialForHandle(const void* handle, uint32_t type);
// Forgets the entry of handle with that type; answers 1 when there was one.
int unregisterHandle(const void* handle, uint32_t type);
// At exit: frees every recorded handle by its type, windows last; answers 1, 0 without a registry.
int freeAllRegisteredHandles();
// The number of triples the registry has room for (0 without a registry).
uint32_t handleRegistryCapacity();
// Checks the registry: its object, types, serials and free entries; text of the first fault, or 0.
const char* verifyHandleRegistry();
