// ibHeader.cpp: decoding of CompiledMethod headers in the model (both header forms) and the frame rule.
#include "ibHeader.h"

#include <algorithm>

namespace {

// Sets *error (when given) and answers false.
bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Decodes a header from its word or bytes and the literals, as the translator does.
bool ibDecodeHeaderParts(IbOop headerWord, const std::vector<uint8_t>* headerBytes,
                         const std::vector<IbOop>& literals, IbHeaderInfo* info, std::string* error) {
    *info = IbHeaderInfo();
    // Starts as the full count; the small form below takes one off when the last literal turns out
    // to hold bytecodes.
    info->literalCount = uint32_t(literals.size());
    if (headerBytes == nullptr) {
        if (!ibIsSmallInt(headerWord)) return fail(error, "method header is neither a SmallInteger nor a ByteArray");
        // Fields are cut from the raw oop, not from the integer's value: a low byte of 0x50 gives
        // no temps, one argument and frame size 12.
        uint32_t w = headerWord;
        info->smallForm = true;
        info->numTemps = (w >> 2) & 3;
        info->numArgs = (w >> 4) & 3;
        info->frameSize = (w & 0x40) ? 12 : 0;
        info->block = (w & 0x80) != 0;
        info->bytecodes = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8)};
        // A SmallInteger in last place is read as three more bytecodes, so a small-form method
        // cannot end its literals with an integer of its own. Trailing 64s are then dropped, in
        // this form only.
        if (!literals.empty() && ibIsSmallInt(literals.back())) {
            uint32_t x = literals.back();
            info->bytecodes.push_back(uint8_t(x >> 24));
            info->bytecodes.push_back(uint8_t(x >> 16));
            info->bytecodes.push_back(uint8_t(x >> 8));
            info->literalCount -= 1;
        }
        while (!info->bytecodes.empty() && info->bytecodes.back() == 64) info->bytecodes.pop_back();
    } else {
        const std::vector<uint8_t>& b = *headerBytes;
        if (b.empty()) return fail(error, "empty method header");
        uint8_t h = b[0];
        size_t start = 1;
        info->block = (h & 0x20) != 0;
        if (h & 0x80) {
            // Must precede the reads of b[1] to b[3]; exactly four bytes pass and leave the
            // bytecodes empty.
            if (b.size() < 4) return fail(error, "extended method header shorter than four bytes");
            info->extended = true;
            info->numArgs = b[1];
            info->numTemps = b[2];
            info->frameSize = b[3];
            info->contextReceiver = (h & 0x10) != 0;
            info->unwind = (h & 0x08) != 0;
            info->handler = (h & 0x04) != 0;
            if (info->contextReceiver && info->frameSize == 0) info->frameSize = 12;
            start = 4;
        } else {
            // Bit 0x10 asks for a frame here but marks a context receiver in the extended form.
            // 0x16 gives one argument, two temps and frame size 12.
            info->numArgs = (h >> 2) & 3;
            info->numTemps = h & 3;
            info->frameSize = (h & 0x10) ? 12 : 0;
        }
        info->bytecodes.assign(b.begin() + long(start), b.end());
    }
    const std::vector<uint8_t>& bc = info->bytecodes;
    // The number is high byte first, so 254 1 4 gives 260; the three bytes also stay in bytecodes.
    if (bc.size() >= 3 && bc[0] == 254) info->primitive = (int32_t(bc[1]) << 8) | bc[2];
    return true;
}

// Decodes the header of a CompiledMethod of the model.
bool ibDecodeMethodHeader(IbOop method, IbHeaderInfo* info, std::string* error) {
    if (!ibIsObject(method) || ibSlotCount(method) < ibMethodFields)
        return fail(error, "not a CompiledMethod");
    IbOop header = ibSlotAt(method, ibMethHeaderX);
    std::vector<IbOop> literals;
    for (uint32_t i = ibMethodFields; i < ibSlotCount(method); ++i) literals.push_back(ibSlotAt(method, i));
    // A header object with pointers takes the last call instead, where the SmallInteger test
    // rejects it.
    if (ibIsObject(header) && !ibHasPointers(header))
        return ibDecodeHeaderParts(header, &ibBytesOf(header), literals, info, error);
    return ibDecodeHeaderParts(header, nullptr, literals, info, error);
}

// Applies the translator's frameless rule: only pushes followed by a return.
bool ibMethodIsFrameless(const IbHeaderInfo& info) {
    if (info.frameSize != 0 || info.contextReceiver || info.numTemps != 0) return false;
    const std::vector<uint8_t>& bc = info.bytecodes;
    // The first return ends the scan with true; an unlisted bytecode, such as a leading 254, or
    // running out of bytecodes gives false.
    for (size_t i = 0; i < bc.size(); ++i) {
        uint8_t b = bc[i];
        if (b == 96 || (b >= 98 && b <= 101)) return true;
        if (b == 68 || (b >= 70 && b <= 75) || b <= 15 || (b >= 28 && b <= 43)) continue;
        // With two arguments 16 and 17 pass but 18 does not; with three or more, none of this
        // range passes.
        if (b >= 16 && b <= 27 && info.numArgs < 3 && (b - 16) < std::min<int>(info.numArgs, 2)) continue;
        // Steps over operand bytes, one here and two for 249, so they are not tested as bytecodes.
        if (b == 208 || b == 210 || b == 215 || b == 216) { ++i; continue; }
        if (b == 249) { i += 2; continue; }
        return false;
    }
    return false;
}
