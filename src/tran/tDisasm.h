// The x86 disassembler that code listings use to print one instruction at a time (AT&T order).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Answers a name to print in place of register number (0-7 word registers, 8-15 byte
// registers), or nullptr / "" for the register's own name.
using DisasmRegisterName = const char* (*)(int number);
// Answers a name to print in place of a branch or call target, or nullptr / "" for "_%lx".
using DisasmAddressLabel = const char* (*)(uint32_t address);

// Size of the buffer that holds one instruction's text, terminating NUL included.
constexpr int disasmLineSize = 200;

// Decodes one instruction at address (32-bit code when full is 1, 16-bit code when 0), writes
// its text to stream (when not nullptr) when the text is not empty (no line end) and answers
// the next address.
uint32_t disasmInstruction(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                           DisasmAddressLabel addressLabel, int full);

// Decodes one instruction of 32-bit code; the form the listings use.
uint32_t disasmFull(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                    DisasmAddressLabel addressLabel);

// Decodes one instruction of 16-bit code (no 0x64-0x67 prefixes, no 0x0F escape).
uint32_t disasmPlain(uint32_t address, FILE* stream, DisasmRegisterName registerName,
                     DisasmAddressLabel addressLabel);

// Decodes one instruction whose bytes lie at code (size bytes readable there) as if it stood
// at address; puts its text, NUL-terminated and possibly empty, into text[disasmLineSize];
// answers the next address. Bytes past size read as 0 and set *overran when it is given.
uint32_t disasmBytes(const uint8_t* code, uint32_t size, uint32_t address, char* text,
                     DisasmRegisterName registerName, DisasmAddressLabel addressLabel, int full,
                     bool* overran = nullptr);

// Answers the byte length of the instruction at code (size bytes readable there).
uint32_t disasmLength(const uint8_t* code, uint32_t size, int full);

// Disassembles size bytes at code, listed from address, into out as lines "%lx:\t<text>\n"
// (or "<text>\n" without withAddresses), one per instruction; an instruction that would run
// past the end is listed as ".byte" lines instead. Always NUL-terminates out (when
// outSize > 0); answers the length the whole text needs, so a result of outSize or more
// means it was cut.
size_t disasmRange(const uint8_t* code, uint32_t size, uint32_t address, char* out,
                   size_t outSize, DisasmRegisterName registerName,
                   DisasmAddressLabel addressLabel, int full, bool withAddresses = true);

// Checks the decoder's tables for consistency; answers true when they are sound.
bool disasmVerify();
