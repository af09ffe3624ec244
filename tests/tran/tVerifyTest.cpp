// The translation-time method check: a table of malformed and sound bytecode sequences, and the stand-in method.
#include <gtest/gtest.h>

#include <vector>

#include "tran/tVerify.h"

namespace {

// One method of the table: its bytecodes and counts, and the 1-based index the check must refuse (0: sound).
struct VerifyCase {
    const char* what;
    std::vector<uint8_t> bytecodes;
    // The literals field is a count taken from the front of the test's one-element literal list,
    // so a row may ask for 0 or 1.
    uint8_t numArgs, numTemps, literals;
    bool block;
    // This is -1 for no primitive, otherwise the number in the two bytes after 254, high byte
    // first: 0, 60 gives 60. The code after those bytes starts with the failure value on the
    // stack, so {254, 0, 60, 101} is sound while a lone 101 is refused for an empty stack.
    int32_t primitive;
    // A refusal points at the first byte of the bytecode, not at its operand: {70, 219, 5, 96}
    // gives 2. Running off the end gives the size plus one, so {68} gives 2 and an empty method
    // gives 1.
    uint32_t refusedAt;
};

// Builds an unchecked MethodInfo that borrows both vectors' storage, so the caller must keep them
// alive and unchanged for as long as the info is used.
MethodInfo describe(const std::vector<uint8_t>& bytecodes, uint8_t numArgs, uint8_t numTemps, const std::vector<oop>& literals,
                    bool block, int32_t primitive) {
    MethodInfo info{};
    info.bytecodeStart = bytecodes.data();
    info.bytecodeEnd = bytecodes.data() + bytecodes.size();
    info.numArgs = numArgs;
    info.numTemps = numTemps;
    info.literals = literals.data();
    info.literalCount = static_cast<uint32_t>(literals.size());
    info.block = block;
    info.primitive = primitive;
    info.failureTemp = noFailureTemp;
    return info;
}

TEST(TVerify, RefusesTheFirstUnsafeBytecode) {
    // Jump distances count from the byte after the jump. In {71, 192, 70, 70, 101} the jump at
    // offset 1 lands on offset 3 with depth 0, while falling through arrives there with depth 1,
    // hence refusal at 4. Backward jumps hold a negative distance: 227, 251 is -5, which from
    // offset 5 reaches the loop head 103 at offset 0.
    const VerifyCase cases[] = {
        {"push self, ^self", {68, 96}, 0, 0, 0, false, -1, 0},
        {"empty method runs off its end", {}, 0, 0, 0, false, -1, 1},
        {"push self runs off its end", {68}, 0, 0, 0, false, -1, 2},
        {"send result runs off its end", {68, 112}, 0, 0, 1, false, -1, 3},
        {"send without a literal", {68, 113, 101}, 0, 0, 1, false, -1, 2},
        {"literal beyond the literals", {29, 101}, 0, 0, 1, false, -1, 1},
        {"temporary beyond the frame", {16, 101}, 0, 0, 0, false, -1, 1},
        {"argument in range", {16, 101}, 1, 0, 0, false, -1, 0},
        {"store into temporary 5 of 2", {70, 219, 5, 96}, 0, 2, 0, false, -1, 2},
        {"field of temporary 3 of 1", {217, 0x31, 101}, 1, 0, 0, false, -1, 1},
        {"jump into an operand byte", {70, 228, 1, 216, 5, 101}, 0, 0, 0, false, -1, 2},
        {"jump past the end", {228, 10, 96}, 0, 0, 0, false, -1, 1},
        {"jump to the end", {228, 1, 96}, 0, 0, 0, false, -1, 1},
        {"paths join at different depths", {71, 192, 70, 70, 101}, 0, 0, 0, false, -1, 4},
        {"paths join at one depth", {71, 193, 70, 101, 70, 101}, 0, 0, 0, false, -1, 0},
        {"return of an empty stack", {101}, 0, 0, 0, false, -1, 1},
        {"pop of an empty stack", {102, 96}, 0, 0, 0, false, -1, 1},
        {"loop back to its head", {103, 70, 102, 227, 251, 96}, 0, 0, 0, false, -1, 0},
        {"loop back to no head", {70, 102, 227, 252, 96}, 0, 0, 0, false, -1, 3},
        {"loop back at another depth", {103, 70, 227, 252, 96}, 0, 0, 0, false, -1, 3},
        {"254 copied values and an argument overflow the frame", {203, 254, 101}, 1, 0, 0, true, -1, 1},
        {"copied values outside a block", {203, 1, 101}, 0, 0, 0, false, -1, 1},
        {"copied value in a block", {203, 1, 101}, 0, 0, 0, true, -1, 0},
        {"non-local return ends a block", {70, 222, 1}, 0, 0, 0, true, -1, 0},
        {"code after a non-local return meets its other path", {71, 194, 71, 222, 1, 70, 101}, 1, 0, 0, true, -1, 0},
        {"a non-local return in a loop body does not reach the loop back", {103, 71, 196, 70, 222, 1, 227, 248, 70, 101}, 0, 0, 0, true, -1, 0},
        {"a join after a non-local return takes the depth of its jump", {71, 193, 71, 109, 70, 222, 1, 101}, 0, 0, 0, true, -1, 0},
        {"truncated bytecode", {70, 216}, 0, 0, 0, false, -1, 2},
        {"primitive failure value answered", {254, 0, 60, 101}, 0, 0, 0, false, 60, 0},
        {"primitive without fallback code", {254, 0, 60}, 0, 0, 0, false, 60, 4},
        {"frame of 255 temporaries", {96}, 0, 255, 0, false, -1, 1},
        {"invalid bytecodes are left to run", {97, 96}, 0, 0, 0, false, -1, 0},
    };
    const std::vector<oop> literals = {makeSmallInteger(3)};
    for (const VerifyCase& c : cases) {
        // Declared inside the loop body so that the pointer kept in info stays valid through both
        // expectations.
        std::vector<oop> lits(literals.begin(), literals.begin() + c.literals);
        MethodInfo info = describe(c.bytecodes, c.numArgs, c.numTemps, lits, c.block, c.primitive);
        EXPECT_EQ(tCheckBytecodes(&info), c.refusedAt) << c.what;
        EXPECT_EQ(info.checked != 0, c.refusedAt == 0) << c.what;
    }
}

// A send of kind 1 (no class test) or kind 2 (no tag test) whose receiver the check cannot
// prove of that kind is not refused: it is marked to test its receiver in full. The marks are the
// method's own: checking another method after it leaves them, and a method not checked tests
// every receiver.
TEST(TVerify, SendsWhoseReceiverIsNotProvedTestItInFull) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytecodes;
        uint8_t numTemps;
        // Counted from 0, unlike refusedAt above: in {212, 0, 76, 16, 205, 0, 101} the send 205 is
        // at 4.
        uint32_t send;   // offset of the send
        // False only where the receiver is proved on the stack itself. Passing the new Array
        // through a temporary or across a loop head loses the proof, so those rows expect true.
        bool tested;
    } cases[] = {
        {"kind 2 to self", {68, 205, 0, 101}, 0, 1, true},
        {"kind 1 to self", {68, 204, 0, 101}, 0, 1, true},
        {"kind 2 to a new Array", {212, 0, 205, 0, 101}, 0, 2, false},
        {"kind 2 to a new Array held in a temporary", {212, 0, 76, 16, 205, 0, 101}, 1, 4, true},
        {"kind 1 to a literal", {28, 204, 0, 101}, 0, 1, false},
        {"kind 2 to an immediate literal", {28, 205, 0, 101}, 0, 1, true},
        {"wide kind 2 to a send's answer", {68, 112, 243, 0, 0, 101}, 0, 2, true},
        {"kind 2 to a new Array pushed before a loop head", {212, 0, 103, 205, 0, 101}, 0, 3, true},
    };
    // The one literal serves both as the selector of the sends and as the receiver pushed by 28.
    // Being an immediate, it satisfies kind 1, which skips only the class test, but not kind 2,
    // which takes an untagged object for granted.
    const std::vector<oop> literals = {makeSmallInteger(3)};
    const std::vector<uint8_t> other = {68, 205, 0, 101};
    for (const auto& c : cases) {
        MethodInfo info = describe(c.bytecodes, 0, c.numTemps, literals, false, -1);
        EXPECT_TRUE(tSendTestsReceiver(info, c.send)) << c.what << ": not checked yet";
        EXPECT_EQ(tCheckBytecodes(&info), 0u) << c.what;
        EXPECT_EQ(tSendTestsReceiver(info, c.send), c.tested) << c.what;
        // Checked while the first info is still in use. In the row for kind 1 to a literal both
        // sends are at offset 1 but expect opposite answers, so marks shared between methods would
        // show up here.
        MethodInfo second = describe(other, 0, 0, literals, false, -1);
        EXPECT_EQ(tCheckBytecodes(&second), 0u) << c.what;
        EXPECT_EQ(tSendTestsReceiver(info, c.send), c.tested) << c.what << ": after another method's check";
        EXPECT_TRUE(tSendTestsReceiver(second, 1)) << c.what << ": the other method's send";
    }
}

// A refused method is still usable: tVerifyMethod answers 1 and points the info at replacement
// bytecodes. In both examples 97 sits at the index the check refused, followed by 96, which
// returns self.
TEST(TVerify, AStandInSendsBadBytecodeAtTheFaultAndKeepsThePrimitive) {
    std::vector<uint8_t> plain = {68};
    MethodInfo info = describe(plain, 0, 0, {}, false, -1);
    // Asserted rather than expected, because the next lines read the bytecodes the call leaves in
    // info.
    ASSERT_EQ(tVerifyMethod(&info, 0), 1);
    // {68} runs off its end at index 2, so one 64 fills index 1 and puts 97 at index 2.
    EXPECT_EQ(std::vector<uint8_t>(info.bytecodeStart, info.bytecodeEnd), (std::vector<uint8_t>{64, 97, 96}));
    EXPECT_TRUE(info.checked);
    // The replacement must itself pass the check, since 97 counts as an invalid bytecode that is
    // left to run.
    EXPECT_EQ(tCheckBytecodes(&info), 0u);

    // Here 16 pushes temporary 0 of a method that has none, a fault at index 4. The three
    // primitive bytes stay in front, so 97 lands at index 4 without filler.
    std::vector<uint8_t> primitive = {254, 0, 60, 16, 101};
    info = describe(primitive, 0, 0, {}, false, 60);
    ASSERT_EQ(tVerifyMethod(&info, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(info.bytecodeStart, info.bytecodeEnd), (std::vector<uint8_t>{254, 0, 60, 97, 96}));
    EXPECT_EQ(info.primitive, 60);

    // A block method reached by a lookup (a selector given) has no send entry: refused.
    std::vector<uint8_t> block = {70, 101};
    info = describe(block, 0, 0, {}, true, -1);
    EXPECT_EQ(tVerifyMethod(&info, 0x00A00000), 0);
    // Described afresh so that the second call does not start from whatever the refused call left
    // in info. Only the selector differs between the two calls.
    info = describe(block, 0, 0, {}, true, -1);
    EXPECT_EQ(tVerifyMethod(&info, 0), 1);

    std::vector<uint8_t> sound = {68, 96};
    info = describe(sound, 0, 0, {}, false, -1);
    ASSERT_EQ(tVerifyMethod(&info, 0), 1);
    // Compares addresses, not contents: a sound method must keep running from its own bytecodes,
    // and an equal copy would fail here.
    EXPECT_EQ(info.bytecodeStart, sound.data());
    EXPECT_EQ(verifyMethodChecker(), nullptr);
}

}  // namespace
