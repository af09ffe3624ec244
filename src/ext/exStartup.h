// Engine start-up and shut-down: opening the image, the engine services' registrars, the way out.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Flags of the reports when the image cannot be opened (the usage text follows them).
constexpr uint32_t imageOpenFailureFlags = 0x20207;
// Flags when the registry has no room for the engine's two Semaphore slots.
constexpr uint32_t engineSlotFailureFlags = 0x8B400;
// Flags when the default failure-code Array cannot be allocated.
constexpr uint32_t failureCodesFailureFlags = 0x8B406;
// Elements of the default failure-code Array, and the fewest an image's own Array must have.
constexpr uint32_t defaultFailureCodeCount = 36;
constexpr uint32_t minimumFailureCodeCount = 26;

// Registry slots of the timer and input Semaphores, and of the Array registered by the image.
extern int32_t timerSemaphoreSlot;
extern int32_t inputSemaphoreSlot;
extern int32_t registeredArraySlot;
// The translator's switches for inline primitives and translated float primitives.
extern int inlinePrimitivesEnabled;
extern int translatedFloatPrimitivesEnabled;

// Opens the image and reads its header; non-zero when it is open. With report 0 it is silent.
int openImage(const char* name, int report);
// Closes the image file or forgets the bound image; the next read is a header read again.
void closeImage();
// Applies the -o bits that change the translator's switches.
void applyOptionBits();
// Shows the herald when it is enabled (the image's version text, else the engine banner).
void showHeraldIfEnabled();
// The engine services' start-up, called once by the memory manager's start-up.
void initExt();
// The registrars of the engine services, and of the platform's primitives.
void registerExtPrimitives();
void registerPlatformPrimitives();
void registerExitPrimitives();
// Takes the two Semaphore slots and installs a default failure-code Array when needed.
void allocEngineRegistrySlots();
// Element i (1-based) of the registered Array, or nil.
oop registeredArrayAt(uint32_t i);
// Counts element i+1 of the registered Array down, clearing element i at 0; answers the count.
int32_t registeredArrayCountDown(uint32_t i);

// Starts the engine on the chosen image; never returns.
[[noreturn]] void startEngine();

// Primitives 113, 114, 117, 118 and 489 as plain functions (receiver first).
PrimResult primQuit(oop receiver);
PrimResult primDebugBreak(oop receiver);
PrimResult primQuitWithStatus(oop receiver, oop status);
PrimResult primBreakUnlessValidOop(oop receiver, oop object);
PrimResult primRegisterArray(oop receiver, oop array);
// True for an immediate or the address of a header in use in some space (primitive 118's test).
bool isValidOopForDebugging(oop x);

extern "C" {
// Leaves the engine with the status; never returns.
[[noreturn]] void vmExit(uint32_t status);
}
