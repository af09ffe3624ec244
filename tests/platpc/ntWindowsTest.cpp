// The engine's windows: messages sent or posted to windows of each class and the input events they become.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ext/exEnviron.h"
#include "ext/exEventQueue.h"
#include "ext/exStartup.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntClock.h"
#include "platpc/ntHandles.h"
#include "platpc/ntIdle.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stInterrupt.h"
#include "tran/tPrimTable.h"

namespace {

using Prim1 = uint32_t (*)(oop, oop);

// One event as primitive 914 delivers it, with its platform data.
struct Event {
    int32_t kind;
    int32_t window;
    int32_t x, y, c3, c4, detail;
    oop value;
    int32_t time;
    oop value2;
    uint32_t platform[5];
};

// An expected event: kind, detail and first value.
struct Expected {
    int32_t kind;
    int32_t detail;
    oop value;
};

constexpr oop si(int32_t n) { return makeSmallInteger(n); }

int suspendCalls = 0;
int lastSuspendQuit = -1;

class WindowsTest : public ::testing::Test {
protected:
    oop receiver = 0, semaphore = 0, array = 0, data = 0;
    std::vector<HWND> windows;

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initPrimitiveTable();
        inputSemaphoreSlot = allocSysOopSlot();
        oop semaphoreClass = makeTestClass(formatPointers | 3);
        sysOopAtPut(semaphoreClass, semaphoreClassOopX);
        semaphore = oopOf(instantiateClass(semaphoreClass));
        objBody(hdr(semaphore))[2] = si(0);
        receiver = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 1));
        objBody(hdr(receiver))[0] = oopOf(allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0));
        array = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 11));
        data = oopOf(allocObject(sysOop(byteArrayClassOopX), platformEventDataSize, flagsBytes, 0));
        objBody(hdr(array))[9] = data;
        initEventQueue();
        initHandleRegistry();
        initModuleNames();
        ASSERT_EQ(registerWindowClasses(instanceHandle), 1);
        prim1(913, semaphore);
        pointerState = 0;
        activationFollowUpPending = 0;
    }
    void TearDown() override {
        for (HWND w : windows)
            if (IsWindow(w)) DestroyWindow(w);
    }

    uint32_t prim1(uint32_t n, oop argument) {
        return reinterpret_cast<Prim1>(const_cast<void*>(primTableLookup(n)->function))(receiver, argument);
    }
    // Drops every queued event (registering the Semaphore again empties the queue).
    void drain() { prim1(913, semaphore); }
    // A hidden window of the class with its record, and nothing queued.
    HWND makeWindow(const char* className, uint32_t flags = 0, DWORD style = WS_OVERLAPPEDWINDOW) {
        HWND w = CreateWindowExA(0, className, "", style, 100, 80, 200, 150, nullptr, nullptr, instanceHandle, nullptr);
        EXPECT_NE(w, nullptr);
        EXPECT_NE(attachWindowRecord(w, flags), 0u);
        windows.push_back(w);
        drain();
        return w;
    }
    int32_t serialOf(HWND w) { return static_cast<int32_t>(serialForHandle(w, registryTypeWindow)); }
    // Every queued event, those of kind other only when asked for.
    std::vector<Event> events(bool withOther = false) {
        std::vector<Event> all;
        while (prim1(914, array) == trueOop()) {
            const uint32_t* a = objBody(hdr(array));
            Event e{};
            e.kind = smallIntegerValue(a[0]);
            e.window = smallIntegerValue(a[1]);
            e.x = smallIntegerValue(a[2]);
            e.y = smallIntegerValue(a[3]);
            e.c3 = smallIntegerValue(a[4]);
            e.c4 = smallIntegerValue(a[5]);
            e.detail = smallIntegerValue(a[6]);
            e.value = a[7];
            e.time = smallIntegerValue(a[8]);
            e.value2 = a[10];
            for (int i = 0; i < 5; i++) e.platform[i] = objBody(hdr(data))[i];
            if (withOther || e.kind != static_cast<int32_t>(eventOther)) all.push_back(e);
        }
        return all;
    }
    // The events of exactly those kinds, expected in order.
    void expectEvents(const std::vector<Event>& got, const std::vector<Expected>& expected) {
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].kind, expected[i].kind);
            EXPECT_EQ(got[i].detail, expected[i].detail);
            EXPECT_EQ(got[i].value, expected[i].value);
            EXPECT_EQ(got[i].value2, si(0));
        }
    }
};

POINT clientOrigin(HWND w) {
    POINT p = {0, 0};
    ClientToScreen(w, &p);
    return p;
}

}  // namespace

// Mouse buttons and moves: button numbers, the state after each message as value, positions in
// client and screen coordinates, the capture from the first press to the last release, and the
// right button reported as the middle one while ctrl is held.
TEST_F(WindowsTest, MouseButtonsAndMoves) {
    HWND w = makeWindow("ZYLK2");
    int32_t serial = serialOf(w);
    POINT origin = clientOrigin(w);
    struct Step {
        UINT message;
        WPARAM wParam;
        int16_t x, y;
        Expected event;
        bool captured;
    };
    const Step steps[] = {
        {WM_LBUTTONDOWN, 0, 5, 7, {3, 1, si(1)}, true},
        {WM_MOUSEMOVE, 0, -3, 9, {5, 1, si(0)}, true},
        {WM_LBUTTONUP, 0, 6, 7, {4, 1, si(0)}, false},
        {WM_KEYDOWN, VK_CONTROL, 0, 0, {1, 0x200, si(0x20011)}, false},
        {WM_RBUTTONDOWN, 0, 1, 2, {3, 2, si(0x202)}, true},
        {WM_KEYUP, VK_CONTROL, 0, 0, {2, 0x2, si(0x20011)}, true},
        {WM_RBUTTONUP, 0, 1, 2, {4, 2, si(0)}, false},
        {WM_RBUTTONDOWN, 0, 8, 8, {3, 3, si(4)}, true},
        {WM_MBUTTONDOWN, 0, 8, 8, {3, 2, si(6)}, true},
        {WM_RBUTTONUP, 0, 8, 8, {4, 3, si(2)}, true},
        {WM_MBUTTONUP, 0, 8, 8, {4, 2, si(0)}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(&s - steps);
        LPARAM lParam = MAKELPARAM(s.x, s.y);
        SendMessageA(w, s.message, s.wParam, lParam);
        std::vector<Event> got = events();
        expectEvents(got, {s.event});
        if (got.size() != 1) continue;
        const Event& e = got[0];
        EXPECT_EQ(e.window, serial);
        EXPECT_EQ(e.time, GetMessageTime());
        const uint32_t platform[5] = {0, static_cast<uint32_t>(serial), s.message, s.wParam, static_cast<uint32_t>(lParam)};
        for (int i = 0; i < 5; i++) EXPECT_EQ(e.platform[i], platform[i]);
        if (s.message != WM_KEYDOWN && s.message != WM_KEYUP) {
            EXPECT_EQ(e.x, s.x);
            EXPECT_EQ(e.y, s.y);
            EXPECT_EQ(e.c3, s.x + origin.x);
            EXPECT_EQ(e.c4, s.y + origin.y);
        }
        EXPECT_EQ(GetCapture() == w, s.captured);
    }
    // Posted messages arrive through the pump, which asks the engine to look at its input.
    acknowledgeInterrupt(inputPollInterrupt);
    PostMessageA(w, WM_LBUTTONDOWN, 0, MAKELPARAM(2, 3));
    PostMessageA(w, WM_LBUTTONUP, 0, MAKELPARAM(2, 3));
    pumpMessages();
    expectEvents(events(), {{3, 1, si(1)}, {4, 1, si(0)}});
    EXPECT_TRUE(interruptPending(inputPollInterrupt));
    EXPECT_EQ(messageCounter.load(), 0u);
}

// The wheel: a notch forward is -120 at the client position of lParam's screen position;
// with shift or ctrl held there is no event.
TEST_F(WindowsTest, MouseWheel) {
    HWND w = makeWindow("ZYLK2");
    POINT origin = clientOrigin(w);
    SendMessageA(w, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), MAKELPARAM(origin.x + 10, origin.y + 20));
    SendMessageA(w, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-240)), MAKELPARAM(origin.x, origin.y));
    SendMessageA(w, WM_MOUSEWHEEL, MAKEWPARAM(MK_SHIFT, 120), MAKELPARAM(origin.x, origin.y));
    SendMessageA(w, WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, 120), MAKELPARAM(origin.x, origin.y));
    std::vector<Event> got = events();
    expectEvents(got, {{17, 0, si(-120)}, {17, 0, si(240)}});
    EXPECT_EQ(got[0].x, 10);
    EXPECT_EQ(got[0].y, 20);
    EXPECT_EQ(got[0].c3, origin.x + 10);
    EXPECT_EQ(got[0].c4, origin.y + 20);
    EXPECT_EQ(got[0].window, serialOf(w));
}

// Keys: modifiers set their state bit and post their key code once (repeats are raw messages);
// backspace and tab become key events only with ctrl; delete and the special keys have values
// of their own; other keys are raw messages; characters are a press and a release; alt keys
// and system characters never reach the default handling.
TEST_F(WindowsTest, KeysAndCharacters) {
    HWND w = makeWindow("ZYLK2");
    const Expected other = {0, 0, si(0)};
    struct Step {
        UINT message;
        WPARAM wParam;
        std::vector<Expected> events;
        LRESULT answer;   // -1: not looked at
    };
    const Step steps[] = {
        {WM_KEYDOWN, VK_SHIFT, {{1, 0x100, si(0x2000F)}}, -1},
        {WM_KEYDOWN, VK_SHIFT, {other}, -1},
        {WM_KEYUP, VK_SHIFT, {{2, 0, si(0x2000F)}}, -1},
        {WM_KEYDOWN, VK_BACK, {}, -1},
        {WM_CHAR, 8, {{1, 0, makeCharacter(8)}, {2, 0, makeCharacter(8)}}, -1},
        {WM_KEYDOWN, VK_CONTROL, {{1, 0x200, si(0x20011)}}, -1},
        {WM_KEYDOWN, VK_BACK, {{1, 0x200, makeCharacter(8)}}, -1},
        {WM_KEYUP, VK_TAB, {{2, 0x200, makeCharacter(9)}}, -1},
        {WM_KEYUP, VK_CONTROL, {{2, 0, si(0x20011)}}, -1},
        {WM_KEYDOWN, VK_TAB, {}, -1},
        {WM_KEYDOWN, VK_DELETE, {{1, 0, makeCharacter(127)}}, -1},
        {WM_KEYDOWN, VK_F5, {{1, 0, si(0x20024)}}, -1},
        {WM_KEYUP, VK_HOME, {{2, 0, si(0x20001)}}, -1},
        {WM_KEYDOWN, VK_HELP, {{1, 0, si(0x20017)}}, -1},
        {WM_KEYDOWN, 'A', {other}, -1},
        {WM_SYSKEYDOWN, VK_MENU, {{1, 0x800, si(0x20015)}}, 1},
        {WM_SYSKEYDOWN, VK_MENU, {other}, 1},
        {WM_SYSCHAR, 'x', {{1, 0x800, makeCharacter('x')}, {2, 0x800, makeCharacter('x')}}, 1},
        {WM_SYSKEYUP, VK_MENU, {{2, 0, si(0x20015)}}, 1},
        {WM_CHAR, 0xE9, {{1, 0, makeCharacter(0xE9)}, {2, 0, makeCharacter(0xE9)}}, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(&s - steps);
        LRESULT answer = SendMessageA(w, s.message, s.wParam, 0);
        if (s.answer >= 0) EXPECT_EQ(answer, s.answer);
        std::vector<Event> got = events(true);
        expectEvents(got, s.events);
        for (const Event& e : got) {
            EXPECT_EQ(e.window, serialOf(w));
            EXPECT_EQ(e.platform[2], s.message);
            EXPECT_EQ(e.platform[3], s.wParam);
        }
    }
    // Key events stand at the message position, in client and screen coordinates.
    SendMessageA(w, WM_KEYDOWN, VK_F1, 0);
    std::vector<Event> got = events();
    ASSERT_EQ(got.size(), 1u);
    DWORD position = GetMessagePos();
    POINT p = {static_cast<int16_t>(LOWORD(position)), static_cast<int16_t>(HIWORD(position))};
    EXPECT_EQ(got[0].c3, p.x);
    EXPECT_EQ(got[0].c4, p.y);
    ScreenToClient(w, &p);
    EXPECT_EQ(got[0].x, p.x);
    EXPECT_EQ(got[0].y, p.y);
}

// Painting: the update rectangle is posted as damage and validated, whether WM_PAINT is sent
// or comes through the pump.
TEST_F(WindowsTest, DamageCarriesTheUpdateRectangle) {
    HWND w = makeWindow("ZYLK2");
    ShowWindow(w, SW_SHOWNOACTIVATE);
    UpdateWindow(w);
    drain();
    struct Case { RECT r; bool pumped; };
    const Case cases[] = {{{10, 20, 50, 60}, false}, {{0, 5, 7, 9}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pumped);
        InvalidateRect(w, &c.r, FALSE);
        if (c.pumped) pumpMessages();
        else UpdateWindow(w);
        std::vector<Event> got = events();
        expectEvents(got, {{8, 0, si(0)}});
        EXPECT_EQ(got[0].window, serialOf(w));
        EXPECT_EQ(got[0].x, c.r.left);
        EXPECT_EQ(got[0].y, c.r.top);
        EXPECT_EQ(got[0].c3, c.r.right - c.r.left);
        EXPECT_EQ(got[0].c4, c.r.bottom - c.r.top);
        RECT left;
        EXPECT_FALSE(GetUpdateRect(w, &left, FALSE));
    }
}

// Moving and sizing post the client bounds in screen coordinates and keep them in the longs;
// minimizing collapses (a move while iconic is a raw message), restoring and maximizing expand.
TEST_F(WindowsTest, BoundsCollapseAndExpand) {
    HWND w = makeWindow("ZYLK2");
    ShowWindow(w, SW_SHOWNOACTIVATE);
    drain();
    SetWindowPos(w, nullptr, 30, 40, 220, 160, SWP_NOZORDER | SWP_NOACTIVATE);
    std::vector<Event> got = events();
    ASSERT_FALSE(got.empty());
    RECT client;
    GetClientRect(w, &client);
    POINT origin = clientOrigin(w);
    for (const Event& e : got) {
        EXPECT_EQ(e.kind, 9);
        EXPECT_EQ(e.window, serialOf(w));
        EXPECT_EQ(e.x, origin.x);
        EXPECT_EQ(e.y, origin.y);
        EXPECT_EQ(e.c3, client.right);
        EXPECT_EQ(e.c4, client.bottom);
        EXPECT_EQ(e.detail, 0);
    }
    EXPECT_EQ(GetWindowLongA(w, windowLongX), origin.x);
    EXPECT_EQ(GetWindowLongA(w, windowLongY), origin.y);
    EXPECT_EQ(GetWindowLongA(w, windowLongWidth), client.right);
    EXPECT_EQ(GetWindowLongA(w, windowLongHeight), client.bottom);

    // Kinds of the events of interest a step produces.
    auto kindsOf = [&](bool withOther) {
        std::vector<int32_t> kinds;
        for (const Event& e : events(withOther))
            if (e.window == serialOf(w) && (e.kind == 0 || e.kind == 9 || e.kind == 11 || e.kind == 12))
                kinds.push_back(e.kind);
        return kinds;
    };
    ShowWindow(w, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(w));
    std::vector<int32_t> kinds = kindsOf(false);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), 11);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 9), 0);
    EXPECT_EQ(GetWindowLongA(w, windowLongCollapsed), 1);
    SendMessageA(w, WM_MOVE, 0, 0);
    EXPECT_EQ(kindsOf(true), std::vector<int32_t>{0});

    ShowWindow(w, SW_RESTORE);
    kinds = kindsOf(false);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 12), 1);
    EXPECT_EQ(kinds.back(), 9);
    EXPECT_EQ(GetWindowLongA(w, windowLongCollapsed), 0);
    SendMessageA(w, WM_SIZE, SIZE_RESTORED, 0);   // restoring what is not collapsed expands nothing
    EXPECT_EQ(kindsOf(true), std::vector<int32_t>{9});
    SendMessageA(w, WM_SIZE, SIZE_MAXIMIZED, 0);
    EXPECT_EQ(kindsOf(true), (std::vector<int32_t>{12, 9}));
}

// Activation posts the state at the message position and arms the follow-up: the next mouse
// move first reports the buttons held as a press of window 0. Deactivation posts its event.
TEST_F(WindowsTest, ActivationAndItsFollowUp) {
    HWND w = makeWindow("ZYLK2");
    int32_t serial = serialOf(w);
    // Already active, so that the default handling of the activation sent below activates nothing.
    ShowWindow(w, SW_SHOW);
    ASSERT_EQ(GetActiveWindow(), w);
    drain();
    pointerState = stateShift;
    SendMessageA(w, WM_ACTIVATE, WA_ACTIVE, 0);
    std::vector<Event> got = events();
    expectEvents(got, {{6, static_cast<int32_t>(stateShift), si(0)}});
    EXPECT_EQ(got[0].window, serial);
    EXPECT_EQ(activationFollowUpPending, 1);
    SendMessageA(w, WM_MOUSEMOVE, 0, MAKELPARAM(4, 5));
    got = events();
    // Nothing is held down under the test, so the state read back is empty.
    expectEvents(got, {{3, 0, si(0)}, {5, 0, si(0)}});
    EXPECT_EQ(got[0].window, 0);
    EXPECT_EQ(got[1].window, serial);
    EXPECT_EQ(got[1].x, 4);
    EXPECT_EQ(activationFollowUpPending, 0);
    SendMessageA(w, WM_MOUSEMOVE, 0, MAKELPARAM(6, 5));
    expectEvents(events(), {{5, 0, si(0)}});
    SendMessageA(w, WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessageA(w, WM_CHILDACTIVATE, 0, 0);
    expectEvents(events(), {{7, 0, si(0)}, {7, 0, si(0)}});
}

// Popups: losing activation to a window that is no popup posts nothing and hides the other
// visible popups; losing it to a popup posts a deactivation; a popup ignores WM_CLOSE; a main
// window being activated closes the popup losing activation.
TEST_F(WindowsTest, TransientPopups) {
    HWND main = makeWindow("ZYLK2");
    HWND popup = makeWindow("ZYLK3", 0, WS_POPUP);
    HWND other = makeWindow("ZYLK3", 0, WS_POPUP);
    ShowWindow(popup, SW_SHOWNOACTIVATE);
    ShowWindow(other, SW_SHOWNOACTIVATE);
    pumpMessages();
    drain();
    SendMessageA(popup, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(main));
    EXPECT_TRUE(events().empty());
    pumpMessages();
    EXPECT_FALSE(IsWindowVisible(other));
    EXPECT_TRUE(IsWindowVisible(popup));
    EXPECT_TRUE(IsWindow(other));   // the close it posted to itself is ignored
    drain();

    SendMessageA(popup, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(other));
    std::vector<Event> got = events();
    expectEvents(got, {{7, 0, si(0)}});
    EXPECT_EQ(got[0].window, serialOf(popup));
    EXPECT_EQ(SendMessageA(popup, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(SendMessageA(popup, messageHoldCaption, 0, 0), 1);
    EXPECT_EQ(SendMessageA(main, messageHoldCaption, 0, 0), 0);
    EXPECT_TRUE(events(true).empty());

    SendMessageA(main, WM_NCACTIVATE, TRUE, reinterpret_cast<LPARAM>(popup));
    EXPECT_FALSE(IsWindowVisible(popup));
    got = events(true);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind, 0);
    EXPECT_EQ(got[0].window, serialOf(main));
    EXPECT_EQ(got[0].platform[2], static_cast<uint32_t>(WM_NCACTIVATE));
}

// WM_CLOSE asks the image and leaves the window; the session-end query becomes an event (and
// idles polling) only while the image accepts quit events, and is refused otherwise.
TEST_F(WindowsTest, CloseRequestAndSessionEnd) {
    HWND w = makeWindow("ZYLK2");
    EXPECT_EQ(SendMessageA(w, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(w));
    std::vector<Event> got = events();
    expectEvents(got, {{10, 0, si(0)}});
    EXPECT_EQ(got[0].window, serialOf(w));

    idleLinks.suspendPolling = [](int quit) {
        suspendCalls++;
        lastSuspendQuit = quit;
    };
    acceptQuitEvents = 0;
    EXPECT_EQ(SendMessageA(w, WM_QUERYENDSESSION, 0, 0), 0);
    EXPECT_TRUE(events(true).empty());
    EXPECT_EQ(sessionEnding.load(), 0);
    EXPECT_EQ(suspendCalls, 0);
    acceptQuitEvents = 1;
    EXPECT_EQ(SendMessageA(w, WM_QUERYENDSESSION, 0, 0), 1);
    got = events(true);
    expectEvents(got, {{18, 0, si(0)}});
    EXPECT_EQ(got[0].window, serialOf(w));
    EXPECT_EQ(sessionEnding.load(), 1);
    EXPECT_EQ(suspendCalls, 1);
    EXPECT_EQ(lastSuspendQuit, 0);
    idleLinks.suspendPolling = nullptr;
}

// Messages without a translation are raw events of their window with time 0 and the message in
// the platform data; a system colour change is announced for no window first.
TEST_F(WindowsTest, RawMessagesAndColourChanges) {
    HWND w = makeWindow("ZYLK1");
    uint32_t serial = static_cast<uint32_t>(serialOf(w));
    SendMessageA(w, WM_USER + 50, 7, 9);
    SendMessageA(w, WM_SYSCOLORCHANGE, 0, 0);
    SendMessageA(w, WM_NULL, 0, 0);
    SendMessageA(w, WM_TIMER, 1, 0);
    std::vector<Event> got = events(true);
    ASSERT_EQ(got.size(), 3u);
    const uint32_t raw[5] = {0, serial, WM_USER + 50, 7, 9};
    EXPECT_EQ(got[0].kind, 0);
    EXPECT_EQ(got[0].window, static_cast<int32_t>(serial));
    EXPECT_EQ(got[0].time, 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[0].platform[i], raw[i]);
    EXPECT_EQ(got[1].kind, 13);
    EXPECT_EQ(got[1].window, 0);
    EXPECT_EQ(got[1].time, 0);
    EXPECT_EQ(got[2].kind, 0);
    EXPECT_EQ(got[2].platform[2], static_cast<uint32_t>(WM_SYSCOLORCHANGE));
}

// The classes carry the engine's procedures; a window's record holds its serial and flags and
// limits its track size; the drag icon is made once and registered; erasing fills the client
// area and one pixel more with white or the window's brush; destruction posts its event and
// frees the record's handles.
TEST_F(WindowsTest, WindowStateAndRecord) {
    WNDCLASSA info;
    ASSERT_TRUE(GetClassInfoA(instanceHandle, "ZYLK1", &info));
    EXPECT_EQ(info.lpfnWndProc, mainWindowProc);
    ASSERT_TRUE(GetClassInfoA(instanceHandle, "ZYLK2", &info));
    EXPECT_EQ(info.lpfnWndProc, mainWindowProc);
    ASSERT_TRUE(GetClassInfoA(instanceHandle, "ZYLK3", &info));
    EXPECT_EQ(info.lpfnWndProc, transientWindowProc);

    HWND w = makeWindow("ZYLK2", 0x40003);
    WindowRecord* record = windowRecordOf(w);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->serial, serialForHandle(w, registryTypeWindow));
    EXPECT_EQ(record->creationFlags, 0x40003u);
    record->minTrackWidth = 100;
    record->maxTrackWidth = 300;
    MINMAXINFO limits = {};
    limits.ptMinTrackSize = {1, 2};
    limits.ptMaxTrackSize = {3, 4};
    SendMessageA(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    std::vector<Event> got = events(true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, 0);
    EXPECT_EQ(got[0].platform[2], static_cast<uint32_t>(WM_GETMINMAXINFO));
    EXPECT_EQ(limits.ptMinTrackSize.x, 100);
    EXPECT_EQ(limits.ptMinTrackSize.y, 2);
    EXPECT_EQ(limits.ptMaxTrackSize.x, 300);
    EXPECT_EQ(limits.ptMaxTrackSize.y, 4);

    auto icon = reinterpret_cast<HICON>(SendMessageA(w, WM_QUERYDRAGICON, 0, 0));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(w, WM_QUERYDRAGICON, 0, 0)), icon);
    EXPECT_EQ(windowLongHandle<HICON>(w, windowLongIcon), icon);
    EXPECT_NE(serialForHandle(icon, registryTypeIcon), 0u);

    RECT client;
    GetClientRect(w, &client);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bits = CreateCompatibleBitmap(screen, client.right + 4, client.bottom + 4);
    ReleaseDC(nullptr, screen);
    HGDIOBJ oldBits = SelectObject(dc, bits);
    HBRUSH brush = CreateSolidBrush(RGB(200, 0, 0));
    struct Case { HBRUSH brush; COLORREF colour; };
    for (const Case& c : {Case{nullptr, RGB(255, 255, 255)}, Case{brush, RGB(200, 0, 0)}}) {
        SCOPED_TRACE(c.colour);
        RECT all = {0, 0, client.right + 4, client.bottom + 4};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        SetWindowLongA(w, windowLongBackground, static_cast<LONG>(reinterpret_cast<uintptr_t>(c.brush)));
        EXPECT_EQ(SendMessageA(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 1);
        EXPECT_EQ(GetPixel(dc, 0, 0), c.colour);
        EXPECT_EQ(GetPixel(dc, client.right, client.bottom), c.colour);
        EXPECT_EQ(GetPixel(dc, client.right + 1, client.bottom + 1), RGB(0, 0, 0));
    }
    SelectObject(dc, oldBits);
    DeleteObject(bits);
    DeleteDC(dc);
    registerHandle(w, registryTypeWindowBrush);
    EXPECT_TRUE(events(true).empty());

    int32_t serial = serialOf(w);
    DestroyWindow(w);
    got = events();
    expectEvents(got, {{14, 0, si(0)}});
    EXPECT_EQ(got[0].window, serial);
    EXPECT_EQ(serialForHandle(w, registryTypeWindow), 0u);
    EXPECT_EQ(serialForHandle(w, registryTypeWindowBrush), 0u);
    EXPECT_EQ(serialForHandle(icon, registryTypeIcon), 0u);
    EXPECT_EQ(GetObjectType(brush), 0u);
    ICONINFO iconInfo;
    EXPECT_FALSE(GetIconInfo(icon, &iconInfo));
    EXPECT_EQ(verifyHandleRegistry(), nullptr);
}

// Freeing a modal window's record enables this process's engine windows from the top down to
// and including the next modal one; the windows below it stay disabled.
TEST_F(WindowsTest, ClosingAModalWindowReenablesTheOthers) {
    HWND bottom = makeWindow("ZYLK2");
    HWND modal = makeWindow("ZYLK2", windowKindModal);
    HWND top = makeWindow("ZYLK2", windowKindModal);
    HWND order[3] = {};
    int n = 0;
    for (HWND x = GetWindow(top, GW_HWNDFIRST); x && n < 3; x = GetWindow(x, GW_HWNDNEXT))
        if (x == top || x == modal || x == bottom) order[n++] = x;
    ASSERT_EQ(order[0], top);
    ASSERT_EQ(order[1], modal);
    ASSERT_EQ(order[2], bottom);
    EnableWindow(bottom, FALSE);
    EnableWindow(modal, FALSE);
    freeWindowRecord(top);
    EXPECT_EQ(windowRecordOf(top), nullptr);
    EXPECT_TRUE(IsWindowEnabled(modal));
    EXPECT_FALSE(IsWindowEnabled(bottom));
    freeWindowRecord(modal);
    EXPECT_TRUE(IsWindowEnabled(bottom));
}

// Top-level windows of others come and go above the engine's while the walk runs, as they do on a
// shared desktop (here those of another thread, which the walk passes over like any foreign
// window): every walk still reaches the windows below them.
TEST_F(WindowsTest, ReenablingPassesWindowsThatVanishMeanwhile) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) DestroyWindow(CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr));
    });
    int stayedDisabled = 0;
    for (int i = 0; i < 300; i++) {
        HWND bottom = CreateWindowExA(0, "ZYLK2", "", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr, instanceHandle, nullptr);
        HWND modal = CreateWindowExA(0, "ZYLK2", "", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr, instanceHandle, nullptr);
        ASSERT_NE(attachWindowRecord(bottom, 0), 0u);
        ASSERT_NE(attachWindowRecord(modal, windowKindModal), 0u);
        EnableWindow(bottom, FALSE);
        freeWindowRecord(modal);
        if (!IsWindowEnabled(bottom)) stayedDisabled++;
        freeWindowRecord(bottom);
        DestroyWindow(modal);
        DestroyWindow(bottom);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(stayedDisabled, 0);
}

// Handle records: the window handle needs a record of 8 bytes in slot 0 of an object of at least
// three slots, the handle and word 4 a record of 20 bytes.
TEST_F(WindowsTest, HandleRecordAccessors) {
    oop record = newHandleRecord(5, 0x1234, 0, drawableWindow);
    ASSERT_NE(record, 0u);
    const uint32_t words[5] = {5, 0x1234, 0, drawableWindow, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(objBody(hdr(record))[i], words[i]);
    oop shortRecord = oopOf(allocObject(sysOop(byteArrayClassOopX), 8, flagsBytes, 0));
    objBody(hdr(shortRecord))[1] = 0x5678;
    struct Case { int slots; oop slot0; int handleAnswer; uint32_t handle; HWND window; };
    const Case cases[] = {
        {3, record, 1, 0x1234, reinterpret_cast<HWND>(0x1234)},
        {3, shortRecord, 0, 0, reinterpret_cast<HWND>(0x5678)},
        {2, record, 0, 0, nullptr},
        {3, nilOop(), 0, 0, nullptr},
        {3, si(3), 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        oop holder = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), c.slots));
        objBody(hdr(holder))[0] = c.slot0;
        uint32_t handle = 0, word4 = 99;
        EXPECT_EQ(handleOfObject(holder, &handle, &word4), c.handleAnswer);
        if (c.handleAnswer) {
            EXPECT_EQ(handle, c.handle);
            EXPECT_EQ(word4, 0u);
        }
        EXPECT_EQ(windowHandleOf(holder), c.window);
    }
    EXPECT_EQ(windowHandleOf(si(1)), nullptr);
    EXPECT_EQ(windowHandleOf(record), nullptr);   // a byte object holds no slots
}

namespace {
HPALETTE testPalette = nullptr;
HCURSOR testCursor = nullptr;
}

// The services of other modules: the current cursor is set in the client area, a power change
// asks for a clock recalibration, and a window about to be active realizes the display palette
// (also while the application is being activated), answering 0 without one.
TEST_F(WindowsTest, CursorPowerAndPalette) {
    HWND w = makeWindow("ZYLK2");
    BYTE andMask[128] = {}, xorMask[128] = {};
    testCursor = CreateCursor(instanceHandle, 0, 0, 32, 32, andMask, xorMask);
    LOGPALETTE entries = {0x300, 1, {{10, 20, 30, 0}}};
    testPalette = CreatePalette(&entries);
    windowLinks.currentCursor = [] { return testCursor; };
    SetCursor(nullptr);
    SendMessageA(w, WM_SETCURSOR, reinterpret_cast<WPARAM>(w), MAKELPARAM(HTCAPTION, WM_MOUSEMOVE));
    EXPECT_NE(GetCursor(), testCursor);
    SendMessageA(w, WM_SETCURSOR, reinterpret_cast<WPARAM>(w), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), testCursor);
    recalibrationRequested = 0;
    SendMessageA(w, WM_POWERBROADCAST, 0x12, 0);
    EXPECT_EQ(recalibrationRequested, 1);
    EXPECT_EQ(events(true).size(), 3u);

    EXPECT_EQ(SendMessageA(w, WM_QUERYNEWPALETTE, 0, 0), 0);
    windowLinks.displayPalette = [] { return testPalette; };
    EXPECT_EQ(SendMessageA(w, WM_QUERYNEWPALETTE, 0, 0), 1);
    SendMessageA(w, WM_ACTIVATEAPP, TRUE, 0);
    EXPECT_EQ(appActivating, static_cast<WPARAM>(TRUE));
    EXPECT_EQ(SendMessageA(w, WM_QUERYNEWPALETTE, 0, 0), 1);
    windowLinks = WindowLinks{nullptr, nullptr};
    SetCursor(nullptr);
    DestroyCursor(testCursor);
    DeleteObject(testPalette);
}
