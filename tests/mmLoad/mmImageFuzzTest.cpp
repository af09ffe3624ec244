// Seeded image fuzzer: damaged copies of a builder image run in the console engine must each end cleanly.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ibImage.h"
#include "mmLoad/mmLoadKit.h"
#include "mman/mmImageHeader.h"
#include "support/runEngine.h"

namespace {

// The program sends, loops, builds blocks and Arrays, and answers 62.
const char* const kFuzzExpression =
    "| s a | s := 0. 1 to: 10 do: [:i | s := s + (Array new: i) size]. "
    "a := Array with: 3 with: 4. s + ((a at: 1) + (a at: 2)) + ([:x | x] value: 0)";
constexpr DWORD kFuzzAnswer = 62;

// A small deterministic generator (xorshift32), so a seed names one campaign.
struct Rng {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// The kinds of damage, each applied to a fresh copy of the image.
enum MutationKind : uint32_t {
    headerField, objectHeaderWord, sizeField, classWord, referenceSlot, dataByte, truncation, gzipByte, foreignDataWord,
    registrySlot, taggedClassWord, foreignPackedSizeField, mutationKinds
};
const char* const kindNames[] = {"header field",      "object header word",     "size field",
                                 "class word",        "reference slot",         "data byte",
                                 "truncation",        "gzip body byte",         "foreign-order data word",
                                 "registry slot",     "tagged class word",      "foreign-order gzip size field"};

// One damaged copy, with a description of the damage for the failure message.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& image, Rng& r, std::string* what) {
    std::vector<uint8_t> m = image;
    uint32_t data = oldDataOffset(image), ot = oldOtOffset(image);
    uint32_t dataBytes = imageWord(image, 108), otBytes = imageWord(image, 116);
    uint32_t entries = otBytes / 12;
    uint32_t savedOt = imageWord(image, 112);
    auto entryOffset = [&](uint32_t e) { return ot + 12 * e; };
    auto savedEntry = [&](uint32_t e) { return savedOt + 12 * e; };
    MutationKind kind = static_cast<MutationKind>(r.below(mutationKinds));
    char text[160];
    uint32_t at = 0, value = 0;
    switch (kind) {
    case headerField:
        at = 56 + 4 * r.below((228 - 56) / 4);
        value = r.below(2) ? imageWord(m, at) ^ (1u << r.below(32)) : r.next();
        setImageWord(m, at, value);
        break;
    case objectHeaderWord:
        at = entryOffset(r.below(entries)) + 4 * r.below(3);
        value = imageWord(m, at) ^ (1u << r.below(32));
        setImageWord(m, at, value);
        break;
    case sizeField:
        at = entryOffset(r.below(entries)) + 8;
        value = (imageWord(m, at) & ~0x7FF0000u) | (r.below(0x800) << 16);
        setImageWord(m, at, value);
        break;
    case classWord:
        at = entryOffset(r.below(entries)) + 4;
        value = savedEntry(r.below(entries));
        setImageWord(m, at, value);
        break;
    case referenceSlot:
        at = data + 4 * r.below(dataBytes / 4);
        value = r.below(3) == 0 ? (r.next() | 3u) : savedEntry(r.below(entries));
        setImageWord(m, at, value);
        break;
    case dataByte:
        at = data + r.below(dataBytes);
        value = r.below(256);
        m[at] = static_cast<uint8_t>(value);
        break;
    case truncation:
        at = imageHeaderBytes / 2 + r.below(static_cast<uint32_t>(m.size()) - imageHeaderBytes / 2);
        m.resize(at);
        break;
    case gzipByte:
        m = gzipBody(image);
        at = imageHeaderBytes + r.below(static_cast<uint32_t>(m.size()) - imageHeaderBytes);
        value = r.below(256);
        m[at] = static_cast<uint8_t>(value);
        break;
    case registrySlot: {
        // One of the 40 fixed slots of the registry holds another object, or a SmallInteger.
        uint32_t registry = imageWord(image, 124);
        uint32_t body = imageWord(image, ot + (registry - savedOt));
        at = data + (body - imageWord(image, 104)) + 4 * r.below(40);
        value = r.below(4) == 0 ? (r.below(100) << 2 | 3u) : savedEntry(r.below(entries));
        setImageWord(m, at, value);
        break;
    }
    case foreignDataWord:
        m = foreignByteOrder(image);
        at = data + 4 * r.below(dataBytes / 4);
        value = r.next();
        setImageWord(m, at, value);
        break;
    case taggedClassWord:
        // A class word that names a registry slot, as only a context's may.
        at = entryOffset(r.below(entries)) + 4;
        value = r.below(40) << 2 | 3u;
        setImageWord(m, at, value);
        break;
    case foreignPackedSizeField:
        // Any size code, the LargeSpace and FixedSpace ones too, in an image whose body order is
        // restored object by object after it was inflated.
        m = foreignByteOrder(image);
        at = entryOffset(r.below(entries)) + 8;
        value = (imageWord(image, at) & ~0x7FF0000u) | ((0x7DCu + r.below(8)) << 16);
        setImageWord(m, at, __builtin_bswap32(value));
        m = gzipBody(m);
        break;
    default:
        break;
    }
    snprintf(text, sizeof text, "%s at offset %u (value 0x%x)", kindNames[kind], at, value);
    *what = text;
    return m;
}

// A report's ErrorFlags: a severity, and no bits above the cause and contact flags.
bool isReportStatus(DWORD status) { return (status & 0x700) != 0 && status < 0x200000; }
// The exits of the kernel's error handlers (doesNotUnderstand:, badBytecodeAt:, failed primitives...).
bool isSmalltalkErrorStatus(DWORD status) { return status >= 240 && status <= 255; }

// The campaign's seed and size: fixed for CI, from QRN_FUZZ_SEED / QRN_FUZZ_MUTANTS for a long run.
uint32_t setting(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

TEST(ImageFuzz, EveryDamagedImageEndsCleanly) {
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(ibBuildEvalImage("", kFuzzExpression, &image, &error)) << error;
    DWORD status = 0;
    std::string output;
    std::string file = writeImage("fuzzBase", image);
    ASSERT_TRUE(runConsoleEngine(quoteWord(file), &status, &output));
    ASSERT_EQ(status, kFuzzAnswer) << output;

    uint32_t seed = setting("QRN_FUZZ_SEED", 0x5EED21), count = setting("QRN_FUZZ_MUTANTS", 60);
    Rng r{seed ? seed : 1};
    uint32_t answered = 0, reported = 0, smalltalkErrors = 0, otherAnswers = 0;
    RunOptions options;
    options.timeoutMilliseconds = 20000;
    for (uint32_t i = 0; i < count; i++) {
        std::string what;
        std::vector<uint8_t> m = mutate(image, r, &what);
        file = writeImage("fuzzMutant", m);
        bool ran = runConsoleEngine(quoteWord(file), &status, &output, options);
        EXPECT_TRUE(ran) << "mutant " << i << " (seed 0x" << std::hex << seed << std::dec << "): " << what << " hangs";
        if (!ran) continue;
        if (status == kFuzzAnswer) answered++;
        else if (isReportStatus(status)) reported++;
        else if (isSmalltalkErrorStatus(status)) smalltalkErrors++;
        else if (status < 0x80000000u) otherAnswers++;
        else ADD_FAILURE() << "mutant " << i << ": " << what << " ends with status 0x" << std::hex << status << "\n" << output;
    }
    DeleteFileA("fuzzBase.im");
    DeleteFileA("fuzzMutant.im");
    printf("fuzz seed 0x%x: %u mutants, %u answered, %u reported, %u Smalltalk errors, %u other answers\n", seed, count,
           answered, reported, smalltalkErrors, otherAnswers);
}

}  // namespace
