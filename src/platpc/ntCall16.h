// 16-bit calls and 16-bit callbacks, made through the thunk library's entry points (absent on NT-family systems).
#pragma once
#include <cstdint>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"

// Fixed words of the 16-bit call block: the 16:16 function, the argument byte count, the struct
// result size, the translation-list length and the return kind; the list starts at byte 32.
enum Call16BlockWord : uint32_t {
    call16FunctionX = 0, call16ArgBytesX = 2, call16StructSizeX = 3, call16ListCountX = 4, call16ReturnKindX = 5,
};
constexpr uint32_t call16ListAt = 32;

// Words of a Callback16Block after its 20-byte thunk.
enum Callback16Word : uint32_t {
    cb16FarEntryX = 5, cb16FarBlockX = 6, cb16FlagsX = 7, cb16BufferX = 8, cb16FarBufferX = 9, cb16ArgBytesX = 10,
    cb16SizeSumX = 11, cb16ArgCountX = 12, cb16ResultSizeX = 13,
};
constexpr uint32_t cb16ThunkBytes = 20, cb16ReturnCodeAt = 56, cb16CodesAt = 57;
// Flag bit 1 of a 16-bit callback: arguments from the last to the first, popped by the thunk.
constexpr uint32_t cb16FlagPascal = 0x2;

// The return kind handed to the far call for a return code; 0 for codes it cannot return.
uint32_t call16ReturnKind(uint32_t code);

// As callOut for a 16-bit function: answers the result object, or 0 with the failure record
// filled (-49 without the thunk library).
oop call16(uint32_t leftToRight, oop thisObject, uint32_t function, const uint8_t* typeCodes, uint32_t nargs,
           uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
           ErrorRecord* failure);
// Builds a 16-bit callback thunk through the library and answers its 16:16 address, or 0 (always
// 0 without the library). sizes and codes are the bodies of two Arrays of n SmallIntegers.
uint32_t makeCallback16(uint32_t flags, uint32_t n, uint32_t returnCode, uint32_t resultSize, const oop* sizes,
                        const oop* codes);
// Releases a 16-bit callback through the library; 1, or 0 when the library offers no release.
int freeCallback16(uint32_t address);
// The argument byte object of a 16-bit callback whose arguments start at args, or nil.
oop marshalCallbackArgs(const uint8_t* block, uint32_t args);

extern "C" {
// Called by the thunk library on the engine thread: runs the callback and stores its C answer
// through resultSlot; 0, or -1 when it could not run.
int32_t __stdcall callback16Entry(uint8_t* block, uint32_t args, uint32_t frame, uint32_t* resultSlot);
}
