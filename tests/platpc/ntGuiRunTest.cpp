// End-to-end runs of the GUI engine: without a console its reports wait in message boxes,
// which these tests read and answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/runEngine.h"

namespace {

// What waitForBox looks for: a visible dialog with the title, other than the box answered last.
struct BoxSearch {
    const char* title;
    HWND answered;
    HWND found;
};

// Picks a top-level window that is such a dialog.
BOOL CALLBACK matchBox(HWND window, LPARAM search)
{
    auto* s = reinterpret_cast<BoxSearch*>(search);
    char className[16], text[64];
    if (window == s->answered || !IsWindowVisible(window)) return TRUE;
    if (!GetClassNameA(window, className, sizeof className) || lstrcmpA(className, "#32770") != 0) return TRUE;
    if (GetWindowTextA(window, text, sizeof text) <= 0 || lstrcmpA(text, s->title) != 0) return TRUE;
    s->found = window;
    return FALSE;
}

// Answers the engine's next message box, waiting up to timeout. Every top-level window is looked
// at, not only the first with the title, and the box answered last is passed over: Wine hides and
// destroys an answered box only a while later (it waits for a window manager that Xvfb lacks).
HWND waitForBox(const char* title, HWND answered, DWORD timeoutMilliseconds)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMilliseconds) {
        BoxSearch search = {title, answered, nullptr};
        EnumWindows(matchBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(20);
    }
    return nullptr;
}

// Collects the texts of a box's static controls.
BOOL CALLBACK collectStaticText(HWND child, LPARAM collected)
{
    char className[32];
    GetClassNameA(child, className, sizeof className);
    if (lstrcmpiA(className, "Static") == 0) {
        char text[8192];
        int length = GetWindowTextA(child, text, sizeof text);
        reinterpret_cast<std::string*>(collected)->append(text, length);
    }
    return TRUE;
}

// Answers the message text shown in a box.
std::string boxText(HWND box)
{
    std::string text;
    EnumChildWindows(box, collectStaticText, reinterpret_cast<LPARAM>(&text));
    return withoutCarriageReturns(text);
}

struct ShownBox {
    std::string text;
    bool hasCancel;
};

// Runs a copy of the GUI engine named after this process (so its boxes carry a title of
// their own), answers each of its boxes with OK, and collects what they showed.
std::vector<ShownBox> runGuiEngine(const std::string& arguments, int boxes, DWORD* status,
                                   std::string* title)
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    *title = "qrGuiRun" + std::to_string(GetCurrentProcessId());
    std::string program = std::string(temp) + *title + ".exe";
    EXPECT_TRUE(CopyFileA(builtExecutable("qrntoe.exe").c_str(), program.c_str(), FALSE));
    std::string output;
    bool finished = false;
    std::thread runner([&] {
        finished = runProcess(quoteWord(program) + " " + arguments, status, &output);
    });
    std::vector<ShownBox> shown;
    HWND answered = nullptr;
    for (int i = 0; i < boxes; ++i) {
        HWND box = waitForBox(title->c_str(), answered, 20000);
        if (box == nullptr) {
            ADD_FAILURE() << "box " << i + 1 << " of " << boxes << " did not show within 20 s";
            break;
        }
        shown.push_back({boxText(box), GetDlgItem(box, IDCANCEL) != nullptr});
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        answered = box;
    }
    runner.join();
    EXPECT_TRUE(finished);
    DeleteFileA(program.c_str());
    return shown;
}

// A malformed option shows the report, then the usage, each in a box offering to debug.
TEST(GuiRun, OptionErrorShowsReportAndUsageBoxes)
{
    DWORD status = 0;
    std::string title;
    std::vector<ShownBox> shown = runGuiEngine("-q", 2, &status, &title);
    EXPECT_EQ(status, 0x20407u);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text,
              "Quorbin(R) 7.2a Jun 23 2004 Fatal error: No such option 'q'\n\nCancel to debug");
    EXPECT_TRUE(shown[0].hasCancel);
    EXPECT_EQ(shown[1].text.rfind("usage: " + title + " -console -h bytes", 0), 0u) << shown[1].text;
    EXPECT_NE(shown[1].text.find("[image options]\n\nCancel to debug"), std::string::npos);
    EXPECT_TRUE(shown[1].hasCancel);
}

// After -? the one box holds usage and help, with OK alone and no offer to debug.
TEST(GuiRun, HelpBoxHasOkAlone)
{
    DWORD status = 1;
    std::string title;
    std::vector<ShownBox> shown = runGuiEngine("-?", 1, &status, &title);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text.rfind("usage: " + title + " -console", 0), 0u);
    EXPECT_NE(shown[0].text.find("Engine Options:"), std::string::npos);
    EXPECT_EQ(shown[0].text.find("Cancel to debug"), std::string::npos);
    EXPECT_FALSE(shown[0].hasCancel);
}

}  // namespace
