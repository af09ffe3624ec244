// Scavenger with frame roots: oops held in a frame of the stack zone survive and the frame names the survivors.
#include "mmScavengeKit.h"

#include "stack/stZone.h"
#include "tran/tNMethod.h"

using namespace scavkit;

namespace {

constexpr uint32_t rootReturn = 0x00BADB0B, innerReturn = 0x00C0DE00;

TEST(ScavengeFrames, OopsHeldInAFrameAreRootsAndTheFrameNamesTheirCopies) {
    SpaceSizes z{};
    z.stackWords = 4 * stackPageWords;
    z.survivorWords = 2000;
    z.edenWords = 8000;
    z.permWords = 2000;
    z.oldWords = 40000;
    ASSERT_EQ(startTestMemory(&z), 1);
    ASSERT_TRUE(createRememberedTables(64));
    stackZoneLinks = {rootReturn, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, 4), 1);
    Stack* s = allocateStackPage(0);
    ASSERT_NE(s, nullptr);
    oop method = oopOf(newArray(1)), receiver = oopOf(newArray(2)), temp = oopOf(newBytes(8, 41));
    put(receiver, 0, temp);
    static NMethod nm;
    nm = {0, 0, method, 0};
    // One bottom frame without arguments, laid out as translated code lays it: return address,
    // caller's fp, context, method word, receiver, one temporary; then the page is suspended.
    uint32_t sp = s->sp + 4, fp = s->fp;
    auto push = [&](uint32_t w) {
        sp -= 4;
        *wordAt(sp) = w;
    };
    push(rootReturn);
    push(fp);
    fp = sp;
    push(0);
    push(nmAddress(&nm));
    push(receiver);
    push(temp);
    push(makeSmallInteger(5));
    push(innerReturn);
    s->sp = sp;
    s->fp = fp;
    ASSERT_EQ(verifyStackZone(), nullptr);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(scavengeWith(round ? tenureAll : nullptr, 1, 0), 1);
        ASSERT_EQ(heapFault(), "");
        oop r = *wordAt(fp - 12), t = *wordAt(fp - 16);
        EXPECT_TRUE(round ? isOld(r) : inPast(r)) << round;
        EXPECT_EQ(slot(r, 0), t) << "the frame and the receiver name one copy";
        EXPECT_EQ(slot(t, 1), 42u);
        EXPECT_TRUE(round ? isOld(nm.vmethod) : inPast(nm.vmethod)) << "the frame's method is a root too";
        EXPECT_EQ(*wordAt(fp - 20), makeSmallInteger(5));
    }
    EXPECT_EQ(verifyStackZone(), nullptr);
}

}  // namespace
