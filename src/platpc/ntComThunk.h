// COM callback thunks: the 16-byte entries of a Smalltalk-implemented interface's function table and the entry they call.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The thunk: mov edx, esp; mov eax, entry; push edx; call eax; add esp, 4; ret N.
constexpr uint32_t comThunkBytes = 16;
constexpr uint32_t comThunkWords = comThunkBytes / 4;
constexpr uint32_t comThunkEntryAt = 3;       // the entry address, bytes 3-6
constexpr uint32_t comThunkPopCountAt = 14;   // N of ret N, bytes 14-15
constexpr uint32_t comThunkReturnAt = 10;     // where the thunk's call returns to
// Thunk flags: conventions that are refused, the caller pops, the callee pops.
constexpr uint32_t comThunkFlagRefused1 = 0x1, comThunkFlagRefused4 = 0x4;
constexpr uint32_t comThunkFlagCallerPops = 0x2, comThunkFlagCalleePops = 0x20;
// What a COM client gets from a call that cannot run.
constexpr uint32_t comEFail = 0x80004005;

// Words of a ComThunkDescriptor (it follows the thunk): the selector index, the argument count n
// (argument 0 the interface pointer), then n + 1 codes (the return code first) padded to words,
// then each code's descriptor words in order.
enum ComDescriptorWord : uint32_t { comDescSelectorX = 0, comDescArgCountX = 1, comDescCodesX = 2 };
// The descriptor words a code carries: (class index, type index) for the address codes, (class
// index, type index, byte size) for a struct, none otherwise.
inline uint32_t comDescriptorWordsOf(uint32_t code) {
    switch (code) {
    case 11: case 12: case 13: case 19: case 20: case 21: case 22: return 2;
    case 17: return 3;
    default: return 0;
    }
}
// The words the codes of a descriptor with n arguments take.
constexpr uint32_t comCodeWordsFor(uint32_t n) { return (n + 4) / 4; }

// 1, with the thunk's size in words, for flags that have neither bit 0 nor bit 2 and have bit 1
// or bit 5; else 0.
int comCallbackSupported(uint32_t flags, uint32_t* thunkWords);
// Fills the 16 bytes of the thunk for the descriptor that follows it and sets callbacksExist;
// 1, or 0 for an argument code it cannot size.
int makeComThunk(uint8_t* thunk, uint32_t flags, const uint32_t* descriptor);
// Points a thunk whose table was freed at an entry that answers E_FAIL, so that a client still
// holding the interface fails cleanly instead of running freed memory.
void retireComThunk(uint8_t* thunk);
// True when the bytes are a thunk of this file (live or retired).
bool isComThunk(const uint8_t* thunk);

// What the dispatcher leaves for the assembly entry to return: eax, edx, and the x87 value.
struct ComCallbackResult {
    uint32_t low;
    uint32_t high;
    double floatValue;
    uint32_t onFloatStack;
    uint32_t pad;
};
static_assert(sizeof(ComCallbackResult) == 24, "the entry's result record");

extern "C" {
// The thunks' entry (assembly): calls the dispatcher with the client's stack pointer and loads
// its result into eax:edx or onto the x87 stack.
uint32_t comCallbackEntry(uint32_t sp);
// The entry of retired thunks: answers E_FAIL.
uint32_t comRetiredThunkEntry(uint32_t sp);
// Converts the client's arguments, sends the selector to the implementing object and converts
// its answer; thunkReturn is where the thunk's call returns (its descriptor lies 6 bytes on).
void comCallbackDispatch(uint32_t sp, uint32_t thunkReturn, ComCallbackResult* out);
}
