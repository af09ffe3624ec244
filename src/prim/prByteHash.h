// The byte hash: one SmallInteger from the bytes of a byte object, the hash of the kernel's Strings, Symbols, ByteArrays and LargeIntegers.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The primitive's number.
constexpr uint32_t byteHashPrimitive = 556;

// The hash of n bytes: h := n, then each 16-bit little-endian unit (an odd last byte alone) u gives
// h := (h & 0x3FFF) * 32749 + (h >> 14) + u; every step stays below 2^29.
uint32_t byteHashOf(const uint8_t* bytes, uint32_t n);
// 556: the byte hash of the receiver as a SmallInteger; an immediate or pointer receiver fails
// with code 5.
PrimResult primByteHash(oop receiver);
// Enters primitive 556 (no arguments) in the primitive table.
void registerByteHashPrimitive();
