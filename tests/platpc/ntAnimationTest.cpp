// Outline dragging driven by synthetic mouse input: grid snapping, one-axis drags, rubber-banding minimums, unbounded drags and flashing.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "ext/exPrimUtil.h"
#include "platpc/ntAnimation.h"
#include "platpc/ntDraw.h"
#include "platpc/ntGraphicsKit.h"

namespace {

constexpr oop si(int32_t n) { return makeSmallInteger(n); }

using Drag = uint32_t (*)(oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop);
using Band = uint32_t (*)(oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop, oop);
using Flash = uint32_t (*)(oop, oop, oop, oop, oop, oop);

void leftButton(bool down) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    SendInput(1, &in, sizeof in);
}

// Waits (bounded) until the left button reads as the state wanted.
void awaitLeft(bool down) {
    for (int i = 0; i < 200 && ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0) != down; i++) Sleep(5);
}

class AnimationTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        if (HasFatalFailure()) return;
        registerGraphicsContextPrimitives();
        registerAnimationPrimitives();
        receiver = object(1, nilOop());
        put(receiver, 0, oopOf(allocObject(sysOop(byteArrayClassOopX), 4, flagsBytes, 0)));
        shape = object(3, nilOop());
        put(shape, 0, point(0, 0));
        put(shape, 1, point(20, 0));
        put(shape, 2, point(20, 10));
    }
    void TearDown() override {
        leftButton(false);
        GraphicsTest::TearDown();
    }
    // The two Points of an answer as {x0, y0, x1, y1}.
    static std::vector<int32_t> pair(uint32_t answer) {
        std::vector<int32_t> v;
        if (!isObjectRef(answer) || answer == 0) return v;
        for (uint32_t i = 0; i < 2; i++) {
            oop p = at(answer, i);
            v.push_back(smallIntegerValue(at(p, 0)));
            v.push_back(smallIntegerValue(at(p, 1)));
        }
        return v;
    }
    // Presses the left button at start, then moves through the path and releases, from another thread.
    // The first move waits (bounded) for the drag loop's first read of the pointer, which follows
    // the read of its start point; each move waits until the pointer reads as moved and the loop
    // has read it twice more, so that one full read saw the new position.
    template <typename Run> uint32_t track(POINT start, std::vector<POINT> path, Run run) {
        SetCursorPos(start.x, start.y);
        leftButton(true);
        awaitLeft(true);
        pointerPolls.store(0);
        std::thread mover([path] {
            for (int i = 0; i < 10000 && pointerPolls.load() == 0; i++) Sleep(1);
            for (POINT p : path) {
                SetCursorPos(p.x, p.y);
                POINT now = {};
                for (int i = 0; i < 2000 && GetCursorPos(&now) && (now.x != p.x || now.y != p.y); i++) Sleep(1);
                uint32_t seen = pointerPolls.load();
                for (int i = 0; i < 10000 && pointerPolls.load() < seen + 2; i++) Sleep(1);
            }
            leftButton(false);
        });
        uint32_t answer = run();
        mover.join();
        return answer;
    }
    oop receiver = 0, shape = 0;
};

// The pointer is the display's one, so the cases run one after the other in a single test.
// Grid origin 3 and step 10: the outline's last position is the pointer snapped, (219, 217) to (223, 213).
TEST_F(AnimationTest, DraggingFollowsSyntheticMouseInput) {
    uint32_t answer = track({100, 100}, {{117, 119}, {219, 217}}, [&] {
        return reinterpret_cast<Drag>(function(935))(receiver, shape, nilOop(), si(0), si(0), si(3), si(3), si(10),
                                                     si(10), nilOop(), si(0), si(0), si(0), si(1), trueOop());
    });
    EXPECT_EQ(pair(answer), (std::vector<int32_t>{223, 213, 219, 217}));
    EXPECT_EQ(overlayWindow, nullptr);

    // Step x 0 and step y 1: only the vertical coordinate follows the pointer.
    answer = track({300, 200}, {{340, 260}, {380, 250}}, [&] {
        return reinterpret_cast<Drag>(function(935))(receiver, shape, si(2), si(10), si(5), si(0), si(0), si(0),
                                                     si(1), si(0), si(0), si(1000), si(700), si(0), trueOop());
    });
    EXPECT_EQ(pair(answer), (std::vector<int32_t>{300, 250, 380, 250}));

    // Rubber-banding with a minimum width of 50 and step 10 keeps the corner 50 away from the origin.
    answer = track({0, 0}, {{150, 180}, {110, 190}}, [&] {
        return reinterpret_cast<Band>(function(936))(receiver, si(100), si(100), si(80), si(60), si(50), si(20),
                                                     nilOop(), si(10), si(10), nilOop(), si(0), si(0), si(0), si(1),
                                                     trueOop());
    });
    std::vector<int32_t> v = pair(answer);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 150);
    EXPECT_EQ(v[1], 190);
    EXPECT_EQ(v[2], 110);

    // Bounds of width -1 make the drag unbounded: with no button down it ends at once with (-1, -1);
    // bad arguments fail with code 0; a flash draws and erases.
    leftButton(false);
    awaitLeft(false);
    SetCursorPos(40, 50);
    answer = reinterpret_cast<Drag>(function(935))(receiver, shape, nilOop(), si(0), si(0), si(0), si(0),
                                                           si(1), si(1), si(10), si(10), si(-1), si(5), si(0),
                                                           trueOop());
    EXPECT_EQ(pair(answer), (std::vector<int32_t>{-1, -1, 40, 50}));
    stack->primErr = 0;
    reinterpret_cast<Drag>(function(935))(receiver, shape, si(0), si(0), si(0), si(0), si(0), si(1), si(1), nilOop(),
                                          si(0), si(0), si(0), si(0), trueOop());
    EXPECT_EQ(stack->primErr, failureCode(0));
    stack->primErr = 0;
    reinterpret_cast<Drag>(function(935))(receiver, si(3), nilOop(), si(0), si(0), si(0), si(0), si(1), si(1),
                                          nilOop(), si(0), si(0), si(0), si(4), trueOop());
    EXPECT_EQ(stack->primErr, failureCode(0));
    stack->primErr = 0;
    EXPECT_EQ(reinterpret_cast<Flash>(function(937))(receiver, shape, nilOop(), si(30), si(30), si(5)), receiver);
    EXPECT_EQ(stack->primErr, 0u);
    reinterpret_cast<Flash>(function(937))(receiver, shape, nilOop(), si(40000), si(30), si(5));
    EXPECT_EQ(stack->primErr, failureCode(0));
}

}  // namespace
