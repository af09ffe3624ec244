// The operand stack: golden bytes of its emitters, descriptors, flush modes, and sends run on a fake frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <random>

#include "mman/mmObject.h"
#include "stack/stZone.h"
#include "tEmitGolden.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrologue.h"

namespace {

using golden::add;
using golden::Bytes;
using golden::word;

// The zone size goes both to VirtualAlloc and to initNMethodZone, so the zone is told exactly the
// extent that was committed for it.
constexpr uint32_t zoneBytes = 128 * 1024;
constexpr oop nilValue = 0x00AB0000, trueValue = 0x00AB0010, falseValue = 0x00AB0020;
// Text of the latest translation problem, or null when there was none. The handler installed in
// SetUp overwrites it, so code that checks for a problem clears it first.
const char* lastProblem = nullptr;
// Buffer that the tests emit into from its start, each tCodeInit beginning again at the same
// address. Bytes of an earlier case are overwritten, so they must be compared before the next case
// starts.
uint8_t* codeArea = nullptr;

// Gives each test its own zone and code area and a freshly initialised operand stack. The stack,
// the problem handler and the new-space bounds are global, so what a test changes there has to be
// set again in SetUp or put back in TearDown.
class TOperandStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both areas are executable as well as writable, because the random-stack test runs the
        // code it has just emitted.
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        codeArea = static_cast<uint8_t*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        ASSERT_NE(zone, nullptr);
        ASSERT_NE(codeArea, nullptr);
        initNMethodZone(addressOf(zone), zoneBytes);
        initOperandStack();
        lastProblem = nullptr;
        // The handler is a plain function pointer, so the lambda can capture nothing and reports
        // through the file-level lastProblem.
        tProblemHandler = [](const char* text) { lastProblem = text; };
    }
    void TearDown() override {
        tProblemHandler = nullptr;
        // With start and limit equal the new-space range is empty, so the range set up by the
        // young-constant test does not reach a later one.
        newSpaceStart = newSpaceLimit = 0;
    }
};

// Builds a memory operand at base + offset. The kind matters beyond the address: the tests use
// entryArgMemory for frame slots off ebp and the default entryMemory for fields reached through
// edx, and the flush modes treat the two differently.
TStackEntry mem(TReg base, int32_t offset, uint32_t kind = entryMemory) { return tMemoryEntry(kind, base, offset); }

// One emitter call with its operands already bound, and the exact bytes it must produce. An empty
// byte list means that the call must emit nothing, as for loading ebx into ebx.
struct EmitCase {
    const char* what;
    std::function<void(TCode*)> emit;
    Bytes bytes;
};

// Runs each case into a fresh buffer and compares its bytes.
void checkCases(const EmitCase* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        TCode code;
        tCodeInit(&code, codeArea, 256);
        // Cleared for each case, so a problem is reported under the name of the case that raised
        // it and not under those that follow.
        lastProblem = nullptr;
        cases[i].emit(&code);
        EXPECT_EQ(lastProblem, nullptr) << cases[i].what;
        EXPECT_TRUE(golden::sameCode(code, cases[i].bytes)) << cases[i].what;
    }
}

// Each emitter on each kind of entry, byte for byte.
TEST_F(TOperandStackTest, EmitterBytes) {
    // No arguments and two temporaries, with a frame: self is then at [ebp-12] and the temporaries
    // at [ebp-16] and [ebp-20]. The case that loads tSelfEntry depends on this, as F4 in its bytes
    // is -12.
    tStartOperandStack(0, 2, false, false, nilValue, trueValue, falseValue);
    // The expected bytes contain the address of stackLimit and not its value, since the emitted
    // instructions read the limit from memory when they run.
    static const uint32_t limit = addressOf(&stackLimit);
    // The entry is captured by value and the lambda is mutable because the emitter takes a pointer
    // through which it may change the entry. Each case thus works on its own copy.
    auto load = [](TStackEntry e, TReg r) { return [e, r](TCode* c) mutable { tStackLoad(&e, r, c); }; };
    auto push = [](TStackEntry e) { return [e](TCode* c) mutable { tStackPush(&e, c); }; };
    auto store = [](TStackEntry e, TReg base, int32_t offset) {
        return [e, base, offset](TCode* c) mutable { tStackStore(&e, base, offset, c); };
    };
    auto compare = [](TStackEntry e, TReg r) { return [e, r](TCode* c) mutable { tStackCompare(&e, r, c); }; };
    auto compareBase = [](TStackEntry e, TReg r) { return [e, r](TCode* c) { tStackCompareBase(&e, r, c); }; };
    auto loadBase = [](TStackEntry e, TReg r) { return [e, r](TCode* c) mutable { tStackLoadBase(&e, r, c); }; };
    // Builds expected bytes around a 32-bit operand that is easier to name than to spell out, such
    // as nil or an address known only at run time: the opcode bytes, the word, then whatever
    // instructions follow.
    auto bytes = [](std::initializer_list<uint8_t> head, uint32_t w, std::initializer_list<uint8_t> tail = {}) {
        Bytes b(head);
        word(b, w);
        b.insert(b.end(), tail);
        return b;
    };
    // The expected form depends on value and register. SmallInteger 5 is 23, which fits a byte, so
    // ebx is cleared and bl loaded; 100 is 403 and needs a full word, and esi has no byte
    // register, so it takes a full word even for 0. Untagged integers are shifted left by 2 and
    // get 3 added, characters get 1. Memory-to-memory stores and stores of constants go through
    // eax, and so does a comparison with the machine stack, which pops its operand; these
    // overwrite eax.
    const EmitCase cases[] = {
        {"load SmallInteger 0 into ebx", load(tConstantEntry(3), regEbx), {0x33, 0xDB, 0xB3, 0x03}},
        {"load SmallInteger 5 into ebx", load(tConstantEntry(23), regEbx), {0x33, 0xDB, 0xB3, 0x17}},
        {"load SmallInteger 100 into ebx", load(tConstantEntry(403), regEbx), {0xBB, 0x93, 0x01, 0x00, 0x00}},
        {"load SmallInteger 0 into esi", load(tConstantEntry(3), regEsi), {0xBE, 0x03, 0x00, 0x00, 0x00}},
        {"load nil into ebx", load(tConstantEntry(nilValue), regEbx), bytes({0xBB}, nilValue)},
        {"load temp [ebp-24] into ebx", load(mem(regEbp, -24), regEbx), {0x8B, 0x5D, 0xE8}},
        {"load [ebp] into eax", load(mem(regEbp, 0), regEax), {0x8B, 0x45, 0x00}},
        {"load [esp] into ebx", load(mem(regEsp, 0), regEbx), {0x8B, 0x1C, 0x24}},
        {"load inst var [edx+8] into esi", load(mem(regEdx, 8), regEsi), {0x8B, 0x72, 0x08}},
        {"load [edx+400] into ebx", load(mem(regEdx, 400), regEbx), {0x8B, 0x9A, 0x90, 0x01, 0x00, 0x00}},
        {"load ebx into esi", load(tRegisterEntry(regEbx), regEsi), {0x89, 0xDE}},
        {"load ebx into ebx", load(tRegisterEntry(regEbx), regEbx), {}},
        {"load untagged eax into ebx", load({entryUntaggedInt, regEax}, regEbx), {0x89, 0xC3, 0xC1, 0xE3, 0x02, 0x83, 0xC3, 0x03}},
        {"load untagged char ecx into ecx", load({entryUntaggedChar, regEcx}, regEcx), {0xC1, 0xE1, 0x02, 0x41}},
        {"load machine stack into edi", load({entryMachineStack, 0}, regEdi), {0x5F}},
        {"push temp [ebp-24]", push(mem(regEbp, -24)), {0xFF, 0x75, 0xE8}},
        {"push untagged eax", push({entryUntaggedInt, regEax}), {0xC1, 0xE0, 0x02, 0x83, 0xC0, 0x03, 0x50}},
        {"push untagged char edx", push({entryUntaggedChar, regEdx}), {0xC1, 0xE2, 0x02, 0x42, 0x52}},
        {"push ebx", push(tRegisterEntry(regEbx)), {0x53}},
        {"push home register esi", push({entryHomeRegister, regEsi}), {0x56}},
        {"push SmallInteger 5", push(tConstantEntry(23)), {0x6A, 0x17}},
        {"push SmallInteger -1", push(tConstantEntry(makeSmallInteger(-1))), {0x6A, 0xFF}},
        {"push SmallInteger 100", push(tConstantEntry(403)), {0x68, 0x93, 0x01, 0x00, 0x00}},
        {"push nil", push(tConstantEntry(nilValue)), bytes({0x68}, nilValue)},
        {"push stacked argument", push(mem(regEbp, 8, entryArgMemory)), {0xFF, 0x75, 0x08}},
        {"push [esp+4]", push(mem(regEsp, 4)), {0xFF, 0x74, 0x24, 0x04}},
        {"push [ecx]", push(mem(regEcx, 0)), {0xFF, 0x31}},
        {"push the method word", push({entryLocalAddress, 0x123456}), {0x68, 0x56, 0x34, 0x12, 0x00}},
        {"store ebx into [edx+4]", store(tRegisterEntry(regEbx), regEdx, 4), {0x89, 0x5A, 0x04}},
        {"store untagged eax into [ebp-24]", store({entryUntaggedInt, regEax}, regEbp, -24),
         {0xC1, 0xE0, 0x02, 0x83, 0xC0, 0x03, 0x89, 0x45, 0xE8}},
        {"store SmallInteger 5 into [ebp-24]", store(tConstantEntry(23), regEbp, -24), {0x33, 0xC0, 0xB0, 0x17, 0x89, 0x45, 0xE8}},
        {"store nil into [edx]", store(tConstantEntry(nilValue), regEdx, 0), bytes({0xB8}, nilValue, {0x89, 0x02})},
        {"store machine stack into [ebp-28]", store({entryMachineStack, 0}, regEbp, -28), {0x8F, 0x45, 0xE4}},
        {"store [ebp+8] into [edx+8]", store(mem(regEbp, 8, entryArgMemory), regEdx, 8), {0x8B, 0x45, 0x08, 0x89, 0x42, 0x08}},
        {"compare ebx with SmallInteger 5", compare(tConstantEntry(23), regEbx), {0x83, 0xFB, 0x17}},
        {"compare ebx with nil", compare(tConstantEntry(nilValue), regEbx), bytes({0x81, 0xFB}, nilValue)},
        {"compare ebx with SmallInteger 100", compare(tConstantEntry(403), regEbx), {0x81, 0xFB, 0x93, 0x01, 0x00, 0x00}},
        {"compare ebx with machine stack", compare({entryMachineStack, 0}, regEbx), {0x58, 0x3B, 0xD8}},
        {"compare esi with [ebp-24]", compare(mem(regEbp, -24), regEsi), {0x3B, 0x75, 0xE8}},
        {"compare ebx with eax", compare(tRegisterEntry(regEax), regEbx), {0x3B, 0xD8}},
        {"compare ebx with untagged eax", compare({entryUntaggedInt, regEax}, regEbx), {0xC1, 0xE0, 0x02, 0x83, 0xC0, 0x03, 0x3B, 0xD8}},
        {"compare base esp with the limit", compareBase(tStackLimitEntry, regEsp), bytes({0x3B, 0x25}, limit)},
        {"compare base eax with ecx", compareBase(tRegisterEntry(regEcx), regEax), {0x3B, 0xC1}},
        {"compare base ebx with SmallInteger 5", compareBase(tConstantEntry(23), regEbx), {0x81, 0xFB, 0x17, 0x00, 0x00, 0x00}},
        {"load base the limit into eax", loadBase(tStackLimitEntry, regEax), bytes({0x8B, 0x05}, limit)},
        {"load base the method word into ecx", loadBase({entryLocalAddress, 0x123456}, regEcx), {0xB9, 0x56, 0x34, 0x12, 0x00}},
        {"load base self into eax", loadBase(tSelfEntry, regEax), {0x8B, 0x45, 0xF4}},
    };
    checkCases(cases, sizeof cases / sizeof cases[0]);
}

// Kinds an emitter cannot handle stop the translation with its text.
TEST_F(TOperandStackTest, BadKindsAreProblems) {
    struct BadCase {
        const char* text;
        std::function<void(TCode*, TStackEntry*)> emit;
        TStackEntry entry;
    };
    // A condition is no value in a register, in memory or in the code, so push, load and base load
    // each have to refuse it.
    const TStackEntry condition{entryCondition, 0x74};
    // What is allowed differs between emitters that look alike: the method word can be pushed or
    // base-loaded but not loaded with tStackLoad, and a frame slot or machine-stack entry can be
    // compared with tStackCompare but not with tStackCompareBase.
    const BadCase cases[] = {
        {"Bad type in tStackPush", [](TCode* c, TStackEntry* e) { tStackPush(e, c); }, condition},
        {"Bad type in tStackPush", [](TCode* c, TStackEntry* e) { tStackPush(e, c); }, tStackLimitEntry},
        {"Bad type in tStackLoad", [](TCode* c, TStackEntry* e) { tStackLoad(e, regEbx, c); }, condition},
        {"Bad type in tStackLoad", [](TCode* c, TStackEntry* e) { tStackLoad(e, regEbx, c); }, {entryLocalAddress, 0}},
        {"Bad type in tStackLoadBase", [](TCode* c, TStackEntry* e) { tStackLoadBase(e, regEbx, c); }, condition},
        {"Bad type in tStackCompareBase", [](TCode* c, TStackEntry* e) { tStackCompareBase(e, regEbx, c); }, mem(regEbp, -24)},
        {"Bad type in tStackCompareBase", [](TCode* c, TStackEntry* e) { tStackCompareBase(e, regEbx, c); }, {entryMachineStack, 0}},
    };
    for (const BadCase& k : cases) {
        TCode code;
        tCodeInit(&code, codeArea, 64);
        lastProblem = nullptr;
        // The table is const and the emitters take a mutable entry, so each case works on a copy.
        TStackEntry e = k.entry;
        k.emit(&code, &e);
        EXPECT_STREQ(lastProblem, k.text);
        // The problem leaves the buffer marked as not ok and empty, so a caller that checks
        // tCodeOk cannot go on with a half-emitted operand.
        EXPECT_FALSE(tCodeOk(&code));
        EXPECT_EQ(tCodeSize(&code), 0u) << k.text;
    }
}

// Young object constants and method-word addresses are told to the map writer with their word.
TEST_F(TOperandStackTest, YoungConstantsAreNoted) {
    // Static because the note hook is a lambda without captures. It is cleared first, since its
    // contents would otherwise survive into a repeated run of the test in the same process.
    static std::vector<std::pair<uint8_t, uint32_t>> notes;
    notes.clear();
    // The range takes in the constant 0x01000100 and leaves out nil at 0x00AB0000, so the load of
    // nil must produce no note.
    newSpaceStart = 0x01000000;
    newSpaceLimit = 0x02000000;
    TCode code;
    tCodeInit(&code, codeArea, 256);
    code.note = [](TCode*, uint8_t b, uint32_t at) { notes.push_back({b, at}); };
    TStackEntry young = tConstantEntry(0x01000100), old = tConstantEntry(nilValue), local{entryLocalAddress, 0x4444};
    tStackPush(&young, &code);          // 68 imm32 at 0
    tStackLoad(&old, regEbx, &code);    // BB imm32 at 5: not young
    // Set again before each use: the previous emitter was given a pointer to the entry and may
    // have changed it, and this call must start from a constant.
    young = tConstantEntry(0x01000100);
    tStackLoad(&young, regEsi, &code);  // BE imm32 at 10
    tStackPush(&local, &code);          // 68 imm32 at 15
    young = tConstantEntry(0x01000100);
    tStackCompare(&young, regEbx, &code);   // 81 FB imm32 at 20
    // A note gives the address of the 32-bit operand, not of its instruction. Push and load have
    // one opcode byte, so the push at 0 is noted at 1 and the load at 10 at 11; the comparison at
    // 20 has two, so its word is at 22.
    uint32_t base = addressOf(codeArea);
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {mapNewLitByte, base + 1}, {mapNewLitByte, base + 11}, {mapLocProgByte, base + 16}, {mapNewLitByte, base + 22}};
    EXPECT_EQ(notes, expected);
}

// The frame descriptors, the homes, and where self, the arguments and the temporaries are.
TEST_F(TOperandStackTest, FrameDescriptors) {
    // Checked straight after initOperandStack, before any method has been started, so the
    // descriptors must already be consistent at that point.
    EXPECT_EQ(verifyOperandStack(), nullptr);
    // The descriptors run downwards by one word: entry i is at 1016 - 4 * i, which gives 1016 for
    // entry 0 and 8 for entry 252, the stacked argument nearest to ebp.
    EXPECT_EQ(tEntryOffset(tFrameDescriptors[0]), 254 * 4);
    EXPECT_EQ(tEntryOffset(tFrameDescriptors[252]), 8);
    // One method shape, the place expected for each argument and temporary, and the depth at which
    // its operands begin.
    struct TempCase {
        uint32_t args, temps;
        bool frameless, prim;
        std::vector<int32_t> offsets;   // of temporaries 0.. (arguments first); 0 marks a register
        std::vector<uint8_t> registers;
        uint32_t base;
    };
    // The last two arguments arrive in registers and get slots in the frame from -16 down, before
    // the temporaries; earlier ones stay above ebp, the last of them at 8. With 5 arguments and 2
    // temporaries that gives 16, 12, 8, then -16 to -28. The base counts the slots below ebp: 2 +
    // 2 = 4 there, and 2 + 0 + 1 = 3 for the case with prim set. Without a frame it is 0.
    const TempCase cases[] = {
        {0, 2, false, false, {-16, -20}, {}, 2},
        {1, 1, false, false, {-16, -20}, {}, 2},
        {2, 1, false, false, {-16, -20, -24}, {}, 3},
        {3, 0, false, true, {8, -16, -20}, {}, 3},
        {5, 2, false, false, {16, 12, 8, -16, -20, -24, -28}, {}, 4},
        {2, 0, true, false, {0, 0}, {regEsi, regEdi}, 0},
        {1, 0, true, false, {0}, {regEsi}, 0},
    };
    for (const TempCase& k : cases) {
        tStartOperandStack(k.args, k.temps, k.frameless, k.prim, nilValue, trueValue, falseValue);
        EXPECT_EQ(tStackBaseX, k.base);
        // The frame slots count as occupied positions, so the first operand added goes to position
        // tStackBaseX.
        EXPECT_EQ(tStackDepth, k.base);
        EXPECT_EQ(verifyOperandStack(), nullptr);
        for (size_t t = 0; t < k.offsets.size(); t++) {
            const TStackEntry* e = tTempEntry(static_cast<uint32_t>(t));
            if (k.frameless) {
                EXPECT_EQ(e->kind, entryRegister);
                EXPECT_EQ(tEntryRegister(*e), k.registers[t]);
            } else {
                EXPECT_TRUE(tIsMemoryKind(e->kind));
                EXPECT_EQ(tEntryBase(*e), regEbp);
                EXPECT_EQ(tEntryOffset(*e), k.offsets[t]) << k.args << " args, temp " << t;
            }
        }
        if (k.frameless) EXPECT_EQ(tSelfEntry.kind, entryRegister);
        else EXPECT_EQ(tEntryOffset(tSelfEntry), -12);
    }
    // Corrupt entries are named.
    tStartOperandStack(0, 1, false, false, nilValue, trueValue, falseValue);
    // One temporary occupies position 0, so the constant is at position 1 and the pushed entry at
    // 2. Pushed entries must form an unbroken run from the bottom: a lazy one beneath them could
    // no longer be pushed into its own slot.
    tStackAdd(tConstantEntry(3), nullptr);
    tStackAdd({entryMachineStack, addressOf(&tHomeDescriptors[2])}, nullptr);
    EXPECT_STREQ(verifyOperandStack(), "a machine-stack entry above one that is not");
}

// Which flush modes push which entries, and that pushes go in order from the lowest unflushed.
TEST_F(TOperandStackTest, FlushModes) {
    struct FlushCase {
        const char* what;
        std::vector<TStackEntry> entries;
        uint32_t mode;
        bool flushes;
    };
    // In registers mode an entry that depends on a register is pushed, including an instance
    // variable reached through edx, while constants and frame slots may stay lazy. Non-home mode
    // also pushes the method word, and all mode pushes constants too. In the second case the
    // constant 3 would not need pushing itself, but it lies below ebx and so has to go first.
    const FlushCase cases[] = {
        {"constants only, registers mode", {tConstantEntry(3), tConstantEntry(7)}, tFlushRegisters, false},
        {"a register, registers mode", {tConstantEntry(3), tRegisterEntry(regEbx)}, tFlushRegisters, true},
        {"an untagged register, registers mode", {{entryUntaggedInt, regEax}}, tFlushRegisters, true},
        {"inst var, registers mode", {mem(regEdx, 4)}, tFlushRegisters, true},
        {"frame slot, registers mode", {mem(regEbp, -16, entryArgMemory)}, tFlushRegisters, false},
        {"frame slot, non-home mode", {mem(regEbp, -16, entryArgMemory), tConstantEntry(3)}, tFlushNonHome, false},
        {"method word, non-home mode", {{entryLocalAddress, 0x1234}}, tFlushNonHome, true},
        {"register, non-home mode", {tRegisterEntry(regEsi)}, tFlushNonHome, true},
        {"constants, all mode", {tConstantEntry(3)}, tFlushAll, true},
        {"constants, all mode with sync", {tConstantEntry(3)}, tFlushAll | tFlushSync, true},
    };
    for (const FlushCase& k : cases) {
        // No arguments and no temporaries, so operands begin at position 0 and the loop over
        // positions below sees just the entries of the case.
        tStartOperandStack(0, 0, false, false, nilValue, trueValue, falseValue);
        for (const TStackEntry& e : k.entries) tStackAdd(e, nullptr);
        TCode code;
        tCodeInit(&code, codeArea, 256);
        // The first argument is the highest position to flush, itself included, and not a count.
        tStackFlush(tStackDepth - 1, k.mode, &code);
        EXPECT_EQ(tCodeSize(&code) > 0, k.flushes) << k.what;
        for (uint32_t p = 0; p < tStackDepth; p++) EXPECT_EQ(tOperandStack[p].kind == entryMachineStack, k.flushes) << k.what;
        EXPECT_EQ(verifyOperandStack(), nullptr) << k.what;
    }
    // A partial flush leaves the upper entries lazy; dropping them emits only for pushed ones.
    tStartOperandStack(0, 1, false, false, nilValue, trueValue, falseValue);
    // With one temporary these three entries take positions 1, 2 and 3. Flushing up to 2 pushes 3
    // and [ebp-16] and leaves the 7 at position 3 as a constant.
    tStackAdd(tConstantEntry(3), nullptr);
    tStackAdd(mem(regEbp, -16, entryArgMemory), nullptr);
    tStackAdd(tConstantEntry(7), nullptr);
    TCode code;
    tCodeInit(&code, codeArea, 256);
    tStackFlush(2, tFlushAll, &code);
    EXPECT_TRUE(golden::sameCode(code, {0x6A, 0x03, 0xFF, 0x75, 0xF0}));
    EXPECT_EQ(tOperandStack[3].kind, entryConstant);
    // The first drop removes the lazy 7 and emits nothing. The second removes a value that really
    // is on the machine stack, which costs an add of 4 to esp.
    tStackDrop(&code);
    tStackDrop(&code);
    EXPECT_TRUE(golden::sameCode(code, {0x6A, 0x03, 0xFF, 0x75, 0xF0, 0x83, 0xC4, 0x04}));
    tStackAdd(tConstantEntry(11), nullptr);
    // The constant 11 is at position 2. tStackSetTop gets no code buffer, so nothing is emitted
    // for it; afterwards the position simply counts as pushed, as the next check shows.
    tStackSetTop(2);
    EXPECT_EQ(tOperandStack[2].kind, entryMachineStack);
    EXPECT_EQ(verifyOperandStack(), nullptr);
}

// A send with three arguments pushes the receiver and the first argument and loads the rest.
TEST_F(TOperandStackTest, PrepareSendGolden) {
    tStartOperandStack(0, 2, false, false, nilValue, trueValue, falseValue);
    tStackAdd(tSelfEntry, nullptr);
    tStackAdd(*tTempEntry(0), nullptr);
    tStackAdd(*tTempEntry(1), nullptr);
    tStackAdd(tConstantEntry(23), nullptr);
    TCode code;
    tCodeInit(&code, codeArea, 256);
    // The operands take positions 2 to 5. Self and the first temporary are pushed, the second
    // temporary goes to esi and the constant to edi, and the receiver is then read back into ebx
    // from the slot it was pushed to: position 2 is at -16 - 4 * 2 = -24, the E8 in the last
    // instruction.
    prepareSend(3, tStackDepth - 1, &code);
    EXPECT_TRUE(golden::sameCode(code, {0xFF, 0x75, 0xF4, 0xFF, 0x75, 0xF0, 0x8B, 0x75, 0xEC, 0xBF, 0x17, 0x00, 0x00, 0x00,
                                        0x8B, 0x5D, 0xE8}));
    EXPECT_EQ(lastProblem, nullptr);
    // The same send into an area that runs out anywhere in it: the area is full (the method is
    // then translated again into a larger one), which is no problem.
    for (uint32_t room = 0; room < 17; room++) {
        // Rebuilt for each room, because prepareSend changes the entries as it pushes them.
        tStartOperandStack(0, 2, false, false, nilValue, trueValue, falseValue);
        tStackAdd(tSelfEntry, nullptr);
        tStackAdd(*tTempEntry(0), nullptr);
        tStackAdd(*tTempEntry(1), nullptr);
        tStackAdd(tConstantEntry(23), nullptr);
        tCodeInit(&code, codeArea, room);
        prepareSend(3, tStackDepth - 1, &code);
        EXPECT_TRUE(code.full) << room;
        EXPECT_EQ(lastProblem, nullptr) << room;
    }
    // A receiver in esi with its argument in ebx: the swap goes through a scratch register.
    tStartOperandStack(0, 0, false, false, nilValue, trueValue, falseValue);
    tStackAdd(tRegisterEntry(regEsi), nullptr);
    tStackAdd(tRegisterEntry(regEbx), nullptr);
    tCodeInit(&code, codeArea, 256);
    prepareSend(1, 1, &code);
    // The argument is saved from ebx to eax, the receiver moves from esi to ebx, and eax then goes
    // to esi. Moving either one directly to its place first would destroy the other.
    EXPECT_TRUE(golden::sameCode(code, {0x89, 0xD8, 0x89, 0xF3, 0x89, 0xC6}));
}

// tLoadInst reads the receiver's body once, through ebx without a frame.
TEST_F(TOperandStackTest, LoadInst) {
    tStartOperandStack(0, 0, true, false, nilValue, trueValue, falseValue);
    TCode code;
    tCodeInit(&code, codeArea, 256);
    // Without a frame self is in ebx, so one load through it puts the body pointer in edx. The
    // second call finds it cached there and emits nothing.
    tLoadInst(&code);
    tLoadInst(&code);
    EXPECT_TRUE(golden::sameCode(code, {0x8B, 0x13}));
    tStartOperandStack(0, 0, false, false, nilValue, trueValue, falseValue);
    tCodeInit(&code, codeArea, 256);
    tLoadInst(&code);
    // With a frame self is first read from [ebp-12]. After the reset edx can no longer be assumed
    // to hold the body, so the second call must emit both loads again.
    tInvalidateCaches(cacheReset);
    tLoadInst(&code);
    EXPECT_TRUE(golden::sameCode(code, {0x8B, 0x55, 0xF4, 0x8B, 0x12, 0x8B, 0x55, 0xF4, 0x8B, 0x12}));
    // A frameless method answering its instance variable 2: body pointer, the field into ebx, return.
    tStartOperandStack(0, 0, true, false, nilValue, trueValue, falseValue);
    tCodeInit(&code, codeArea, 256);
    tLoadInst(&code);
    // The entry is relative to edx, so it is valid only after tLoadInst has put the body pointer
    // there.
    tStackAdd(mem(regEdx, 8), &code);
    tStackLoad(&tOperandStack[tStackDepth - 1], regEbx, &code);
    tGenMethodReturn(&code, 0, false);
    EXPECT_TRUE(golden::sameCode(code, {0x8B, 0x13, 0x8B, 0x5A, 0x08, 0xC3}));
}

// ---- Sends prepared from random stacks and run on a fake frame ----

struct Regs {
    // The field order is part of the runner's contract: buildRunner addresses the first six as
    // base + 4 * i in the order of its register list, so the two must be changed together.
    uint32_t eax, ecx, edx, ebx, esi, edi, esp;
};
Regs regsIn, regsOut;
// Held in static memory because the code under test runs with both esp and ebp pointing into the
// fake frame, which leaves no register to find the C stack by.
uint32_t savedEsp;
// Serves as both frame and machine stack of the code under test. With ebp at word 400 there is
// room above for stacked arguments and 400 words below for pushes.
uint32_t frameWords[512];
uint32_t objectBody[16];

// The input word of register r.
uint32_t& regIn(TReg r) {
    switch (r) {
    case regEax: return regsIn.eax;
    case regEcx: return regsIn.ecx;
    case regEdx: return regsIn.edx;
    case regEbx: return regsIn.ebx;
    case regEsi: return regsIn.esi;
    case regEdi: return regsIn.edi;
    default: return regsIn.esp;
    }
}

// Wraps code: saves the C registers, sets esp, ebp and the registers, runs it and records them.
uint32_t buildRunner(TCode* code, uint32_t esp, uint32_t ebp, const std::function<void(TCode*)>& body) {
    uint32_t start = tHere(code);
    tEmit1(code, 0x55);
    tEmit3(code, 0x53, 0x56, 0x57);
    const uint8_t store = 0x89;
    // Must come after the four pushes and before esp is redirected: the end of the runner reloads
    // this value and pops those four registers from there.
    tEmitAbs(code, &store, 1, regEsp, addressOf(&savedEsp));
    tEmitMovRI(code, regEsp, esp);
    tEmitMovRI(code, regEbp, ebp);
    const TReg order[] = {regEax, regEcx, regEdx, regEbx, regEsi, regEdi};
    // The inputs are loaded last, directly before the body, and plain loads from absolute
    // addresses need no scratch register, so the body sees exactly the values in regsIn.
    for (int i = 0; i < 6; i++) tEmitMovRAbs(code, order[i], addressOf(&regsIn) + 4 * i);
    body(code);
    // Results are stored straight from each register, and esp is recorded before the C stack is
    // restored; otherwise the check of the final stack height would see the wrong pointer.
    for (int i = 0; i < 6; i++) tEmitAbs(code, &store, 1, order[i], addressOf(&regsOut) + 4 * i);
    tEmitAbs(code, &store, 1, regEsp, addressOf(&regsOut.esp));
    tEmitMovRAbs(code, regEsp, addressOf(&savedEsp));
    // Pops edi, esi and ebx, the reverse of the pushes at the start; ebp follows, and then the
    // return.
    tEmit3(code, 0x5F, 0x5E, 0x5B);
    tEmit2(code, 0x5D, 0xC3);
    return start;
}

// Address of a fake-frame slot at offset from ebp.
uint32_t* slotAt(uint32_t ebp, int32_t offset) { return wordAt(ebp + static_cast<uint32_t>(offset)); }

// Operand stacks of every kind of entry, with registers, inst vars, frame slots and pushed values,
// prepared for sends of 0-5 arguments: the callee gets the receiver in ebx, the last two arguments
// in esi and edi, the rest pushed in order, and the machine stack holds exactly what it should.
TEST_F(TOperandStackTest, PrepareSendRandomStacks) {
    // The fixed seed makes every execution draw the same stacks, so the run number in a failure
    // message identifies a case that can be repeated.
    std::mt19937 random(12345);
    const uint32_t ebp = addressOf(&frameWords[400]);
    for (int run = 0; run < 1000; run++) {
        uint32_t temps = random() % 3;
        uint32_t n = random() % 6;
        uint32_t below = random() % 3;           // entries below the receiver
        tStartOperandStack(0, temps, false, false, nilValue, trueValue, falseValue);
        // Every slot gets fresh contents, so that a value read from or left in the wrong slot is
        // very likely to differ from the expected one.
        for (uint32_t& w : frameWords) w = 0xEEEE0000 | (random() & 0xFFF0);
        for (uint32_t i = 0; i < 16; i++) objectBody[i] = 0xB0D70003 + 4 * i;
        regsIn = {random(), random(), addressOf(objectBody), random(), random(), random(), 0};
        uint32_t total = below + n + 1;
        // Ranges from 0, everything lazy, to total, everything already pushed. The pushed entries
        // are always the lowest ones, which keeps the rule that no pushed entry lies above a lazy
        // one.
        uint32_t pushedFirst = random() % (total + 1);   // this many new entries are already pushed
        std::vector<uint32_t> values;
        // A register can hold the value of just one entry, as its input word is set once per run;
        // a second untagged entry in it would overwrite what the first one expects.
        bool registerUsed[8] = {};
        registerUsed[regEdx] = true;                     // edx holds the inst-var base
        for (uint32_t i = 0; i < total; i++) {
            uint32_t p = tStackDepth;
            TStackEntry e{};
            uint32_t value = 0;
            if (i < pushedFirst) {
                value = 0xAC000003 + 16 * i;
                *slotAt(ebp, -16 - 4 * static_cast<int32_t>(p)) = value;
                // A pushed entry refers to the home of its own position p, the same slot that was
                // just filled with its value.
                e = {entryMachineStack, addressOf(&tHomeDescriptors[p])};
            } else {
                // Draws again until the choice is possible: a register may be reserved or taken,
                // and a temporary can be chosen only when the method has one.
                for (;;) {
                    uint32_t choice = random() % 7;
                    if (choice == 0) {
                        // Values from -1000 to 999 cover constants that fit a signed byte once
                        // tagged as well as those that need a full word.
                        value = makeSmallInteger(static_cast<int32_t>(random() % 2000) - 1000);
                        e = tConstantEntry(value);
                    } else if (choice == 1 || choice == 2) {
                        TReg r = static_cast<TReg>(random() % 8);
                        if (r == regEsp || r == regEbp || registerUsed[r]) continue;
                        registerUsed[r] = true;
                        // Untagged integers are put only in the registers numbered up to ebx. When
                        // this choice draws esi or edi, it falls through to an ordinary register
                        // entry.
                        if (choice == 2 && r <= regEbx) {
                            uint32_t v = random() % 5000;
                            regIn(r) = v;
                            // The register holds the raw number and the callee must get it tagged:
                            // for v = 5 the expected word is 23.
                            value = v * 4 + 3;
                            e = {entryUntaggedInt, r};
                        } else {
                            // An ordinary register entry is passed on bit for bit, so any random
                            // word will do, whether or not it looks like a tagged value.
                            value = regIn(r);
                            e = tRegisterEntry(r);
                        }
                    } else if (choice == 3) {
                        uint32_t k = random() % 16;
                        value = objectBody[k];
                        e = mem(regEdx, 4 * static_cast<int32_t>(k));
                    } else if (choice == 4) {
                        value = *slotAt(ebp, -12);
                        e = tSelfEntry;
                    } else if (choice == 5 && temps > 0) {
                        e = *tTempEntry(random() % temps);
                        value = *slotAt(ebp, tEntryOffset(e));
                    } else if (choice == 6) {
                        // Offsets 8, 12, 16 and 20 are where stacked arguments would be. The
                        // method was started with none, but the entry carries its own address and
                        // the fake frame has words there.
                        int32_t offset = 8 + 4 * static_cast<int32_t>(random() % 4);
                        e = mem(regEbp, offset, entryArgMemory);
                        value = *slotAt(ebp, offset);
                    } else {
                        continue;
                    }
                    break;
                }
            }
            // There is no code buffer while the stack is being described, so adding an entry must
            // succeed without emitting anything.
            ASSERT_TRUE(tStackAdd(e, nullptr));
            values.push_back(value);
        }
        uint32_t topX = tStackDepth - 1;
        uint32_t receiverX = topX - n;
        // The machine stack's top is the last pushed entry (the fixed part when none).
        uint32_t pushedTop = temps + pushedFirst;     // positions below this are on the machine stack
        // Position x is at ebp - 16 - 4 * x. With 2 temporaries and 1 pushed entry the top is
        // position 2, so esp starts at ebp - 24; with nothing there it starts at ebp - 12, the
        // slot of self.
        uint32_t esp = pushedTop == 0 ? ebp - 12 : ebp - 16 - 4 * (pushedTop - 1);
        TCode code;
        tCodeInit(&code, codeArea, 4096);
        uint32_t runner = buildRunner(&code, esp, ebp, [&](TCode* c) { prepareSend(n, topX, c); });
        // Both checks come before the call, because a translation that stopped or ran out of room
        // leaves code that must not be run.
        ASSERT_TRUE(tCodeOk(&code)) << run;
        ASSERT_EQ(lastProblem, nullptr) << run;
        reinterpret_cast<void (*)()>(static_cast<uintptr_t>(runner))();
        std::string listingText = golden::listing(codeArea, tCodeSize(&code), addressOf(codeArea));
        // The temporaries take the first positions, so values[0] belongs to position temps and
        // lookups by stack position have to subtract it.
        uint32_t base = temps;
        auto valueAt = [&](uint32_t x) { return values[x - base]; };
        ASSERT_EQ(regsOut.ebx, valueAt(receiverX)) << "run " << run << " n " << n << "\n" << listingText;
        if (n == 1) ASSERT_EQ(regsOut.esi, valueAt(topX)) << "run " << run << "\n" << listingText;
        if (n >= 2) {
            ASSERT_EQ(regsOut.esi, valueAt(topX - 1)) << "run " << run << "\n" << listingText;
            ASSERT_EQ(regsOut.edi, valueAt(topX)) << "run " << run << "\n" << listingText;
        }
        // Everything below the receiver, and for n >= 3 the receiver and arguments 1 .. n-2, in their slots.
        uint32_t stackedEnd = n >= 3 ? topX - 1 : receiverX;
        for (uint32_t x = base; x < stackedEnd; x++)
            ASSERT_EQ(*slotAt(ebp, -16 - 4 * static_cast<int32_t>(x)), valueAt(x)) << "run " << run << " slot " << x << "\n" << listingText;
        // An exact match catches both a push too many and a value left behind: with stackedEnd = 4
        // esp must be ebp - 28.
        uint32_t expectedEsp = stackedEnd == 0 ? ebp - 12 : ebp - 16 - 4 * (stackedEnd - 1);
        ASSERT_EQ(regsOut.esp, expectedEsp) << "run " << run << "\n" << listingText;
        // The bookkeeping is checked as well as the machine state, since code emitted after the
        // send relies on the entries that prepareSend leaves.
        ASSERT_EQ(verifyOperandStack(), nullptr) << run;
    }
}

}  // namespace
