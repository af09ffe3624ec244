// ibHeader.h: decoding of CompiledMethod headers in the model (both header forms) and the frame rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ibModel.h"

// What a CompiledMethod's header states, decoded the way the engine's translator decodes it.
struct IbHeaderInfo {
    bool smallForm = false;        // header is a SmallInteger
    bool extended = false;         // ByteArray header with flags bit 7
    bool block = false;
    bool unwind = false;
    bool handler = false;
    bool contextReceiver = false;
    uint8_t numArgs = 0;
    uint8_t numTemps = 0;
    uint8_t frameSize = 0;         // 0 (frameless candidate), 12, or the extended form's size
    int32_t primitive = -1;        // from a leading 254 hi lo
    uint32_t literalCount = 0;     // literals after the header's own bytecode word, if any
    std::vector<uint8_t> bytecodes;
};

// Decodes the header of a CompiledMethod object of the model; false with a message otherwise.
bool ibDecodeMethodHeader(IbOop method, IbHeaderInfo* info, std::string* error);
// Decodes a header given as its parts (the header oop or bytes, and the literals).
bool ibDecodeHeaderParts(IbOop headerWord, const std::vector<uint8_t>* headerBytes,
                         const std::vector<IbOop>& literals, IbHeaderInfo* info, std::string* error);
// Tells whether the engine would run the method without a frame (then it cannot be resumed).
bool ibMethodIsFrameless(const IbHeaderInfo& info);
