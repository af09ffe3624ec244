// Engine start-up and the way out through vmExit.
#pragma once
#include <cstdint>

// Flags of the report made when an image should be run: this engine cannot load images yet.
constexpr uint32_t imageLoadingMissingFlags = 0x80402;

// Starts the engine on the chosen image; never returns.
[[noreturn]] void startEngine();

extern "C" {
// Leaves the engine with the status; never returns.
[[noreturn]] void vmExit(uint32_t status);
}
