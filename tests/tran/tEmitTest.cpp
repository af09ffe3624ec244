// The emitter: instruction encodings in their shortest forms, the bounded buffer, jumps and patches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mman/mmObject.h"
#include "tEmitGolden.h"
#include "tran/tDisasm.h"
#include "tran/tEmit.h"

namespace {

using golden::Bytes;

// Runs the emitter's helpers into one static buffer and compares the bytes with expected ones, or
// decodes them again with the disassembler. Each test calls tCodeInit first, which starts the code
// at the beginning of the buffer. The tests also share the globals tLongNops, which picks the
// padding forms, and tProblemHandler, which receives problem texts. The buffer's alignment fixes
// where padding to four bytes ends: after a single ret it takes three nops.
alignas(16) uint8_t buffer[256];

// One row: a label for failure messages, the emitter call, and the bytes it must write. An empty
// byte list means that nothing may be written, as for moving a register to itself or padding by
// zero.
struct EncodingCase {
    const char* what;
    std::function<void(TCode*)> emit;
    Bytes bytes;
};

// Each instruction helper writes exactly its documented bytes.
TEST(TEmit, Encodings) {
    // The rows pin down the choice of form. [ebp] keeps a zero displacement byte because the
    // shorter encoding means an absolute address, and [esp] needs a SIB byte. Displacements and
    // immediates take one byte from -128 to 127, so 200 and 128 take four. Loading 3 into ebx
    // clears it and sets bl, 4 bytes instead of 5; esi has no low byte register in 32-bit code and
    // gets the full form. Tagging integer 5 gives 5 * 4 + 3 = 23, and character 65 gives 65 * 4 +
    // 1 = 261.
    const EncodingCase cases[] = {
        {"mov ebx,[ebp]", [](TCode* c) { tEmitMovRM(c, regEbx, regEbp, 0); }, {0x8B, 0x5D, 0x00}},
        {"mov ebx,[ebp-24]", [](TCode* c) { tEmitMovRM(c, regEbx, regEbp, -24); }, {0x8B, 0x5D, 0xE8}},
        {"mov ebx,[esp]", [](TCode* c) { tEmitMovRM(c, regEbx, regEsp, 0); }, {0x8B, 0x1C, 0x24}},
        {"mov ecx,[esp+8]", [](TCode* c) { tEmitMovRM(c, regEcx, regEsp, 8); }, {0x8B, 0x4C, 0x24, 0x08}},
        {"mov eax,[eax]", [](TCode* c) { tEmitMovRM(c, regEax, regEax, 0); }, {0x8B, 0x00}},
        {"mov eax,[eax+8]", [](TCode* c) { tEmitMovRM(c, regEax, regEax, 8); }, {0x8B, 0x40, 0x08}},
        {"mov edx,[esi+200]", [](TCode* c) { tEmitMovRM(c, regEdx, regEsi, 200); }, {0x8B, 0x96, 0xC8, 0, 0, 0}},
        {"mov [edx+4],ebx", [](TCode* c) { tEmitMovMR(c, regEdx, 4, regEbx); }, {0x89, 0x5A, 0x04}},
        {"mov esi,ebx", [](TCode* c) { tEmitMovRR(c, regEsi, regEbx); }, {0x89, 0xDE}},
        {"mov ebx,ebx", [](TCode* c) { tEmitMovRR(c, regEbx, regEbx); }, {}},
        {"mov eax,[abs]", [](TCode* c) { tEmitMovRAbs(c, regEax, 0x12345678); }, {0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}},
        {"load 3 into ebx", [](TCode* c) { tEmitLoadImm(c, regEbx, 3); }, {0x33, 0xDB, 0xB3, 0x03}},
        {"load 0 into ecx", [](TCode* c) { tEmitLoadImm(c, regEcx, 0); }, {0x33, 0xC9}},
        {"load 403 into ebx", [](TCode* c) { tEmitLoadImm(c, regEbx, 403); }, {0xBB, 0x93, 0x01, 0, 0}},
        {"load 3 into esi", [](TCode* c) { tEmitLoadImm(c, regEsi, 3); }, {0xBE, 0x03, 0, 0, 0}},
        {"push 3", [](TCode* c) { tEmitPushImm(c, 3); }, {0x6A, 0x03}},
        {"push -1", [](TCode* c) { tEmitPushImm(c, 0xFFFFFFFF); }, {0x6A, 0xFF}},
        {"push 128", [](TCode* c) { tEmitPushImm(c, 128); }, {0x68, 0x80, 0, 0, 0}},
        {"push [ebp]", [](TCode* c) { tEmitPushM(c, regEbp, 0); }, {0xFF, 0x75, 0x00}},
        {"push [ebx]", [](TCode* c) { tEmitPushM(c, regEbx, 0); }, {0xFF, 0x33}},
        {"push [esp+4]", [](TCode* c) { tEmitPushM(c, regEsp, 4); }, {0xFF, 0x74, 0x24, 0x04}},
        {"push [ebp-400]", [](TCode* c) { tEmitPushM(c, regEbp, -400); }, {0xFF, 0xB5, 0x70, 0xFE, 0xFF, 0xFF}},
        {"pop [ebp-24]", [](TCode* c) { tEmitPopM(c, regEbp, -24); }, {0x8F, 0x45, 0xE8}},
        {"cmp eax,edx", [](TCode* c) { tEmitCmpRR(c, regEax, regEdx); }, {0x3B, 0xC2}},
        {"cmp ebx,7", [](TCode* c) { tEmitCmpRI(c, regEbx, 7); }, {0x83, 0xFB, 0x07}},
        {"cmp ebx,1000", [](TCode* c) { tEmitCmpRI(c, regEbx, 1000); }, {0x81, 0xFB, 0xE8, 0x03, 0, 0}},
        {"add esp,4", [](TCode* c) { tEmitAddRI(c, regEsp, 4); }, {0x83, 0xC4, 0x04}},
        {"tag int eax", [](TCode* c) { tEmitTagSmallInteger(c, regEax); }, {0xC1, 0xE0, 0x02, 0x83, 0xC0, 0x03}},
        {"tag char ecx", [](TCode* c) { tEmitTagCharacter(c, regEcx); }, {0xC1, 0xE1, 0x02, 0x41}},
        {"ret", [](TCode* c) { tEmitRet(c, 0); }, {0xC3}},
        {"ret 8", [](TCode* c) { tEmitRet(c, 8); }, {0xC2, 0x08, 0x00}},
        {"align", [](TCode* c) { tEmit1(c, 0xC3); tEmitAlign4(c); }, {0xC3, 0x90, 0x90, 0x90}},
        {"pad 2", [](TCode* c) { tLongNops = true; tEmitExecutedPaddingTo(c, tHere(c) + 2); }, {0x66, 0x90}},
        {"pad 4", [](TCode* c) { tLongNops = true; tEmitExecutedPaddingTo(c, tHere(c) + 4); }, {0x0F, 0x1F, 0x40, 0x00}},
        {"pad 11", [](TCode* c) { tLongNops = true; tEmitExecutedPaddingTo(c, tHere(c) + 11); },
         {0x66, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0, 0x66, 0x90}},
        {"pad 0", [](TCode* c) { tLongNops = true; tEmitExecutedPaddingTo(c, tHere(c)); }, {}},
    };
    for (const EncodingCase& k : cases) {
        TCode code;
        // Starting over for each row keeps one row's bytes out of the next comparison.
        tCodeInit(&code, buffer, sizeof buffer);
        k.emit(&code);
        EXPECT_TRUE(tCodeOk(&code)) << k.what;
        EXPECT_TRUE(golden::sameCode(code, k.bytes)) << k.what;
    }
}

// Padding decodes as no-ops of the processor's kind: the long forms 0F 1F /0 where it has them,
// else xchg ax,ax and lea esi,[esi+0] forms every i686 runs; each run of padding is as few
// instructions as its forms allow.
TEST(TEmit, PaddingFormsByProcessor) {
    // The length is part of each expected string because several lea forms print the same text and
    // differ only in how the zero displacement is encoded. Twelve bytes of long forms split into 9
    // + 3; for i686, 5 splits into 1 + 4 and 16 into 7 + 7 + 2.
    struct Case {
        bool longNops;
        uint32_t bytes;
        std::vector<std::string> instructions;   // text and length of each
    } cases[] = {
        {true, 1, {"nop 1"}},
        {true, 3, {"nop (%eax) 3"}},
        {true, 5, {"nop (%eax,%eax,1) 5"}},
        {true, 9, {"nop (%eax,%eax,1) 9"}},
        {true, 12, {"nop (%eax,%eax,1) 9", "nop (%eax) 3"}},
        {false, 1, {"nop 1"}},
        {false, 2, {"nop 2"}},
        {false, 3, {"lea (%esi),%esi 3"}},
        {false, 4, {"lea (%esi),%esi 4"}},
        {false, 5, {"nop 1", "lea (%esi),%esi 4"}},
        {false, 6, {"lea (%esi),%esi 6"}},
        {false, 7, {"lea (%esi),%esi 7"}},
        {false, 16, {"lea (%esi),%esi 7", "lea (%esi),%esi 7", "nop 2"}},
    };
    bool saved = tLongNops;
    for (const Case& k : cases) {
        // Adds the row's size and kind to failures inside the loop body, which otherwise wouldn't
        // say which row they belong to.
        SCOPED_TRACE(std::to_string(k.bytes) + (k.longNops ? " long" : " i686"));
        tLongNops = k.longNops;
        TCode code;
        tCodeInit(&code, buffer, sizeof buffer);
        uint32_t start = tHere(&code);
        // The second argument is the address to pad up to, not a count.
        tEmitExecutedPaddingTo(&code, start + k.bytes);
        // The decoding below reads exactly this many bytes, so a wrong size ends the test here.
        ASSERT_EQ(tHere(&code) - start, k.bytes);
        std::vector<std::string> decoded;
        // The offset also serves as the listed address, which is harmless because no padding form
        // prints an address relative to itself.
        for (uint32_t at = 0; at < k.bytes;) {
            char text[disasmLineSize];
            uint32_t next = disasmBytes(buffer + at, k.bytes - at, at, text, nullptr, nullptr, 1);
            // Without progress the loop would never end.
            ASSERT_GT(next, at);
            decoded.push_back(std::string(text) + " " + std::to_string(next - at));
            at = next;
        }
        EXPECT_EQ(decoded, k.instructions);
        // Looks at each adjacent pair, not just at instruction starts, so the long opcode can't
        // hide inside another form.
        if (!k.longNops)
            for (uint32_t i = 0; i + 1 < k.bytes; i++) EXPECT_FALSE(buffer[i] == 0x0F && buffer[i + 1] == 0x1F) << i;
    }
    tLongNops = saved;
}

// Calls and jumps aim at their targets; short forms out of reach are refused as problems.
TEST(TEmit, JumpsAndPatches) {
    // Static, so that the handler can set it without capturing anything.
    static const char* seen = nullptr;
    tProblemHandler = [](const char* text) { seen = text; };
    TCode code;
    tCodeInit(&code, buffer, sizeof buffer);
    uint32_t base = tHere(&code);
    // The emitters answer the address of the displacement field, which is what the patch functions
    // take. The call's field is at base + 1; the call is 5 bytes and the jcc opcode 2, so the next
    // field is at base + 7; the short jump starts at 11 and its field is at 12.
    uint32_t call = tEmitCall(&code, base + 100);
    uint32_t jcc = tEmitJcc32(&code, condB, base);
    // The target is worked out before anything is emitted, so it is the address just after this
    // two-byte jump and the displacement is 0.
    uint32_t jmp8 = tEmitJmp8(&code, tHere(&code) + 2);
    golden::Bytes expected;
    golden::rel32(expected, base, {0xE8}, base + 100);
    golden::rel32(expected, base, {0x0F, 0x82}, base);
    golden::add(expected, {0xEB, 0x00});
    EXPECT_TRUE(golden::sameCode(code, expected));
    EXPECT_EQ(call, base + 1);
    EXPECT_EQ(jcc, base + 7);
    EXPECT_EQ(jmp8, base + 12);
    // A short displacement counts from the byte after its field, and 127 is the farthest forward
    // it reaches.
    EXPECT_TRUE(tPatchRel8(jmp8, jmp8 + 1 + 127));
    EXPECT_EQ(buffer[12], 127);
    EXPECT_FALSE(tPatchRel8(jmp8, jmp8 + 1 + 128));
    // A refused patch leaves the earlier displacement in place.
    EXPECT_EQ(buffer[12], 127);
    tPatchRel32(call, base);
    // The call's field ends at base + 5, so aiming at base gives -5.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(buffer + 1), -5);

    tEmitJccNear(&code, condB, base);             // reaches: 72 rel8
    EXPECT_EQ(buffer[13], 0x72);
    // This jump starts at offset 15. A short form would end at 17 and need 200 - 17 = 183, which
    // is beyond 127.
    tEmitJccNear(&code, condB, base + 200);       // does not: 0F 82 rel32
    EXPECT_EQ(buffer[15], 0x0F);
    EXPECT_TRUE(tCodeOk(&code));
    // The code now ends at offset 21, so the distance would be 250 - 23 = 227. The refusal answers
    // 0 and reports its text both to the handler and in the code buffer's own state.
    EXPECT_EQ(tEmitJmp8(&code, base + 250), 0u);
    EXPECT_STREQ(seen, "Short jump out of reach");
    EXPECT_STREQ(code.problem, "Short jump out of reach");
    tProblemHandler = nullptr;
}

// Whatever is emitted, nothing is written past the limit; the instruction that does not fit is
// left out whole and everything after it too.
TEST(TEmit, NeverWritesPastTheLimit) {
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int run = 0; run < 200; run++) {
        // Sizes run from 0 to 39. None of the helpers below writes fewer than two bytes, so thirty
        // calls overflow any of them.
        uint32_t size = random() % 40;
        // The fill value shows which bytes were left untouched.
        std::memset(buffer, 0xCC, sizeof buffer);
        TCode code;
        tCodeInit(&code, buffer, size);
        uint32_t lastGood = 0;
        for (int i = 0; i < 30; i++) {
            switch (random() % 6) {
            case 0: tEmitMovRI(&code, regEbx, random()); break;
            // Displacements from -300 to 299 exercise both the one-byte and the four-byte form.
            case 1: tEmitPushM(&code, regEbp, static_cast<int32_t>(random() % 600) - 300); break;
            case 2: tEmitCall(&code, random()); break;
            case 3: tEmitLoadImm(&code, regEbx, random() % 300); break;
            case 4: tEmitJcc32(&code, condNE, random()); break;
            default: tEmitTagSmallInteger(&code, regEax); break;
            }
            // Remembers the size after the last call that fitted. The comparison after the loop
            // then fails if a helper that writes two instructions, such as the tagging one, leaves
            // only its first behind.
            if (!code.full) lastGood = tCodeSize(&code);
        }
        ASSERT_LE(code.at, code.limit);
        ASSERT_EQ(tCodeSize(&code), lastGood);
        // Runs to the end of the whole buffer, not just to the limit, so writes well past it are
        // caught too.
        for (uint32_t i = tCodeSize(&code); i < sizeof buffer; i++) ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " size " << size;
        // Every instruction written is whole: the listing of the written bytes has no ".byte" line.
        std::string text = golden::listing(buffer, tCodeSize(&code), addressOf(buffer));
        ASSERT_EQ(text.find(".byte"), std::string::npos) << text;
    }
}

}  // namespace
