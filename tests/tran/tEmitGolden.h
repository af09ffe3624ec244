// Golden-byte helpers for emitter tests: expected byte builders and listings on mismatch.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tran/tDisasm.h"
#include "tran/tEmit.h"

namespace golden {

using Bytes = std::vector<uint8_t>;

// Appends a little-endian word.
inline void word(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
// Appends bytes.
inline void add(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
// Appends an instruction op + rel32 to target when the instruction starts at offset `at` of code at base.
inline void rel32(Bytes& b, uint32_t base, std::initializer_list<uint8_t> op, uint32_t target) {
    add(b, op);
    word(b, target - (base + static_cast<uint32_t>(b.size()) + 4));
}

// The listing of bytes as they would run at address.
inline std::string listing(const uint8_t* code, uint32_t size, uint32_t address) {
    std::vector<char> out(8192);
    disasmRange(code, size, address, out.data(), out.size(), nullptr, nullptr, 1);
    return out.data();
}

// Compares emitted bytes with expected ones; on a mismatch both are listed.
inline ::testing::AssertionResult sameBytes(const uint8_t* code, uint32_t size, uint32_t address, const Bytes& expected) {
    if (size == expected.size() && std::equal(expected.begin(), expected.end(), code)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "emitted " << size << " bytes:\n"
                                         << listing(code, size, address) << "expected " << expected.size() << " bytes:\n"
                                         << listing(expected.data(), static_cast<uint32_t>(expected.size()), address);
}

// Compares what a code buffer holds from its start.
inline ::testing::AssertionResult sameCode(const TCode& code, const Bytes& expected) {
    return sameBytes(code.start, tCodeSize(&code), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code.start)), expected);
}

}  // namespace golden
