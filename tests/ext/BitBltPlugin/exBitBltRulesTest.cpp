// BitBlt rule functions on single words: the partitioned, per-pixel and alpha rules at the depths where they differ.
#include <gtest/gtest.h>

#include "ext/BitBltPlugin/exBitBltState.h"

namespace {

// One row of the rule table: a rule number and destination depth, the source word s and
// destination word d given to the rule, and the word it must answer. A word holds 32 / depth
// pixels, so the same rule number can appear at several depths with different results; what is
// printed when a row fails.
struct RuleCase {
    int32_t rule, depth;
    uint32_t s, d, expected;
    const char* what;
};

}  // namespace

// Each case sets the destination depth (and a full destination mask) and applies one rule.
TEST(BitBltRulesTest, WordsCombineAsTheRulesSay) {
    // Worked rows: rule 28 at depth 2 takes 0xE4 (pixels 3 2 1 0) and 0x1B (0 1 2 3) to 0 1 1 0,
    // which is 0x14. Rule 21 at depth 16 compares fields 31,0,31 with 0,31,0 and gets 31 in each,
    // 0x7FFF. In the rule 34 row each destination byte contributes 0x7E, so 0x80 becomes 0xFE and
    // 0x40 becomes 0xBE.
    const RuleCase cases[] = {
        {20, 8, 0xC8C8C8C8, 0x64646464, 0xFFFFFFFF, "saturating sum: 200 + 100 is 255 in every pixel"},
        {20, 8, 0x01010101, 0x02020202, 0x03030303, "1 + 2 is 3, the top pixel too"},
        {27, 8, 0x80808080, 0x7F7F7F7F, 0x80808080, "maximum by pixel"},
        {20, 32, 0xFF102030, 0xFF010203, 0x00112233, "at depth 32 the alpha byte of the sum is 0"},
        {37, 8, 0xFFFFFFFF, 0xFFFFFFFF, 0x00FFFFFF, "products only in the three lowest partitions"},
        {37, 32, 0x00808080, 0x00FF4020, 0x00802010, "products of colour bytes"},
        {24, 32, 0x00123456, 0x89ABCDEF, 0x89ABCDEF, "alpha 0 leaves the destination"},
        {24, 32, 0xFF123456, 0x89ABCDEF, 0xFF123456, "alpha 255 copies the source"},
        {38, 8, 0, 0x01020304, 0x04030201, "pixels reversed"},
        {38, 32, 0, 0x01020304, 0x01020304, "one pixel a word stays"},
        {38, 1, 0, 0x80000001, 0x80000001, "a palindrome"},
        {40, 16, 0xFF000000, 0x00001234, 0x00001234, "16-bit destinations unchanged"},
        {40, 32, 0xAB000000, 0x00123456, 0xAB123456, "the source's alpha where the destination has none"},
        {40, 32, 0xAB000000, 0x01123456, 0x01123456, "a destination with alpha stays"},
        {30, 4, 0xFFFFFFFF, 0x12345678, 0x12345678, "constant alpha at 4 bits leaves the destination"},
        {31, 32, 0, 0x12345678, 0x12345678, "a transparent source word"},
        {21, 16, 0x7C1F03E0, 0x03E07C1F, 0x7FFF7FFF, "absolute differences by 5-bit field"},
        {28, 2, 0xE4E4E4E4, 0x1B1B1B1B, 0x14141414, "minimum by 2-bit pixel"},
        {25, 8, 0x00FF00FF, 0x11223344, 0x11FF33FF, "paint keeps the destination under 0 pixels"},
        {26, 8, 0x00FF00FF, 0x11223344, 0x11003300, "erase clears under the source's pixels"},
        {39, 8, 0x11AA33BB, 0x11223344, 0x00220044, "equal pixels cleared"},
        {34, 32, 0x80404040, 0xFFFFFFFF, 0xFEBEBEBE, "premultiplied over white"},
    };
    for (const RuleCase& c : cases) {
        // The rules take only the two words as arguments, so depth, mask and alpha must be put in
        // the shared bb before each call. Values from an earlier row or test would otherwise still
        // be there.
        bb.dst.depth = c.depth;
        // Must agree with the depth: 8 gives 4 pixels a word, 2 gives 16, 32 gives 1.
        bb.dst.pixPerWord = 32 / c.depth;
        bb.destMask = 0xFFFFFFFFu;
        bb.sourceAlpha = 128;
        // ASSERT ends the test here, because calling through a null table entry would crash the
        // process. The comparison below is an EXPECT, so one wrong word does not hide the later
        // rows.
        ASSERT_NE(bitBltRules[c.rule], nullptr) << c.what;
        EXPECT_EQ(bitBltRules[c.rule](c.s, c.d), c.expected) << "rule " << c.rule << ": " << c.what;
    }
}

// Rule 32 counts differing pixels below 16 bits and channel differences above; white against
// black adds 765 a pixel.
TEST(BitBltRulesTest, PixelCountCountsByDepth) {
    // bitCount is set to 0 first because the rule adds to it, and the check below wants the total
    // of a single call.
    bb.dst.depth = 32, bb.dst.pixPerWord = 1, bb.destMask = 0xFFFFFFFFu, bb.bitCount = 0;
    // The answer is the destination word unchanged; the count is a side effect in bb. Both alpha
    // bytes are 0xFF, so only the three colour bytes differ: 3 * 255 = 765.
    EXPECT_EQ(bitBltRules[32](0xFFFFFFFF, 0xFF000000), 0xFF000000u);
    EXPECT_EQ(bb.bitCount, 765);
    // The mask lets through only the low four of the eight 4-bit pixels. Those are 5, 6, 7, 8
    // against 0, so the count is 4.
    bb.dst.depth = 4, bb.dst.pixPerWord = 8, bb.destMask = 0x0000FFFF, bb.bitCount = 0;
    bitBltRules[32](0x12345678, 0x12340000);
    EXPECT_EQ(bb.bitCount, 4);
}
