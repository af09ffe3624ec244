// Clipboard text round trips, and the messages the input-method calls send.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platpc/ntClipboard.h"

namespace {

// What each input-method call handed to SendIMEMessageExA: window and the message words.
struct Sent {
    HWND window;
    uint32_t words[8];
};
std::vector<Sent> sent;
LRESULT answer = 1;

LRESULT WINAPI recordSend(HWND window, LPARAM block) {
    Sent s{window, {}};
    std::memcpy(s.words, GlobalLock(reinterpret_cast<HGLOBAL>(block)), sizeof s.words);
    GlobalUnlock(reinterpret_cast<HGLOBAL>(block));
    sent.push_back(s);
    return answer;
}

class ImeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        imeSendHook = recordSend;
        imeAreaTopLeft = imeAreaBottomRight = 0xFFFFFFFFu;
    }
    void TearDown() override { imeSendHook = nullptr; }
};

}  // namespace

// A spot is sent as a window position; within an area as a window and a rectangle; the root
// resets the window and the font and forgets the area.
TEST_F(ImeTest, SpotAreaAndRootMessages) {
    HWND w = reinterpret_cast<HWND>(0x1234);
    imeSetSpot(w, 10, 20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, w);
    EXPECT_EQ(sent[0].words[0], 8u);
    EXPECT_EQ(sent[0].words[1], 2u);
    EXPECT_EQ(sent[0].words[5], 0x0014000Au);
    imeSetArea(0, 0, 100, 50);
    imeSetSpot(w, -1, 5);
    EXPECT_EQ(sent[1].words[1], 3u);
    EXPECT_EQ(sent[1].words[5], 0x0005FFFFu);
    EXPECT_EQ(sent[1].words[6], 0x00000000u);
    EXPECT_EQ(sent[1].words[7], 0x00320064u);
    EXPECT_EQ(imeSetRoot(), 1);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].window, nullptr);
    EXPECT_EQ(sent[2].words[1], 0u);
    EXPECT_EQ(sent[3].words[0], 0x19u);
    EXPECT_EQ(sent[3].words[5], 0u);
    imeSetSpot(w, 1, 1);
    EXPECT_EQ(sent[4].words[1], 2u);
    answer = 0;
    imeSetRoot();
    EXPECT_EQ(sent.size(), 6u);   // a refused reset sends no font
    answer = 1;
    EXPECT_EQ(imeSetFont(reinterpret_cast<HFONT>(0x55)), reinterpret_cast<HFONT>(0x55));
}

// Text put on the clipboard comes back without its terminator; empty text answers length 0.
TEST(Clipboard, TextRoundTripsAndEmptyTextHasNoBuffer) {
    const char text[] = "hello clipboard";
    ASSERT_NE(clipboardPutText(nullptr, reinterpret_cast<const uint8_t*>(text), sizeof text - 1, 0), 0);
    uint32_t length = 0;
    uint8_t* bytes = nullptr;
    ASSERT_EQ(clipboardGetText(nullptr, 0, &length, &bytes), 1);
    ASSERT_EQ(length, sizeof text - 1);
    EXPECT_EQ(std::memcmp(bytes, text, length), 0);
    clipboardReleaseText(nullptr);
    EXPECT_EQ(clipboardTextBuffer, nullptr);
    ASSERT_NE(clipboardPutText(nullptr, nullptr, 0, 0), 0);
    bytes = nullptr;
    EXPECT_EQ(clipboardGetText(nullptr, 0, &length, &bytes), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(bytes, nullptr);
}
