// The herald of a running engine: shown from the bitmap bound into the executable while the image runs, absent with -noherald.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

namespace {

// Spins for three seconds on the clock, then answers 7.
const char* const kWaitSource = R"ST(Object subclass: #HeraldWait
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!HeraldWait class methodsFor: 't'!
now
	<primitive: 351 error: ec>
	^ec!
run
	| t |
	t := self now.
	[self now - t < 3000000] whileTrue.
	^7! !
)ST";

// The title of the engine's windows is its application name: the executable's file name.
const char* const kTitle = "qrntoec_storedHerald";

struct Sighting {
    bool seen = false;
    RECT client = {};
    COLORREF top = 0, bottom = 0;
};

// Runs the engine on the image in a thread and watches for its herald as long as the engine runs
// (a loaded machine may take longer to start it than the herald shows on an idle one).
Sighting watchHerald(const std::string& arguments, DWORD* status) {
    RunOptions withHerald;
    withHerald.herald = true;
    Sighting s;
    std::string output;
    std::atomic<bool> ended{false};
    std::thread engine([&] {
        runConsoleEngine(arguments, status, &output, withHerald, "qrntoec_storedHerald.exe");
        ended = true;
    });
    while (!ended && !s.seen) {
        Sleep(10);
        HWND herald = FindWindowA("ZYLKH", kTitle);
        if (!herald || !IsWindowVisible(herald)) continue;
        s.seen = true;
        GetClientRect(herald, &s.client);
        POINT top = {5, 5}, bottom = {5, 15};
        ClientToScreen(herald, &top);
        ClientToScreen(herald, &bottom);
        // The busy engine paints when it next pumps its messages: look (bounded, while the engine
        // runs) until it has. The herald and other tests' message boxes are centred on the one
        // display, so a point another window covers is not read.
        for (int k = 0; k < 250 && !ended; k++) {
            if (WindowFromPoint(top) != herald || WindowFromPoint(bottom) != herald) {
                Sleep(20);
                continue;
            }
            HDC screen = GetDC(nullptr);
            s.top = GetPixel(screen, top.x, top.y);
            s.bottom = GetPixel(screen, bottom.x, bottom.y);
            ReleaseDC(nullptr, screen);
            if (s.top == RGB(255, 255, 0) && s.bottom == RGB(255, 0, 255)) break;
            Sleep(20);
        }
    }
    engine.join();
    return s;
}

}  // namespace

// The bound bitmap (40 x 20, yellow above magenta) is the herald's; -noherald shows none.
TEST(HeraldRun, BoundBitmapWhileTheImageRuns) {
    IbImageSpec plan;
    plan.sources.emplace_back("HeraldWait.st", kWaitSource);
    plan.runClass = "HeraldWait class";
    plan.runSelector = "run";
    std::string image = "heraldWait_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
    DWORD status = 0;
    Sighting shown = watchHerald(quoteWord(image), &status);
    EXPECT_EQ(status, 7u);
    ASSERT_TRUE(shown.seen);
    EXPECT_GE(shown.client.right, 40);
    EXPECT_LE(shown.client.right, 44);
    EXPECT_GT(shown.client.bottom, 20);
    EXPECT_EQ(shown.top, RGB(255, 255, 0));
    EXPECT_EQ(shown.bottom, RGB(255, 0, 255));
    Sighting none = watchHerald("-noherald " + quoteWord(image), &status);
    EXPECT_EQ(status, 7u);
    EXPECT_FALSE(none.seen);
    DeleteFileA(image.c_str());
}
