// Outline dragging: an XOR outline that follows the pointer on a full-screen overlay, rubber-banding and flashing.
#include "platpc/ntAnimation.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntMain.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

// Runs pointer tracking as blocking loops inside primitive calls. The two drag primitives validate
// their arguments, open the overlay, sample the buttons, then draw, poll and sleep until a watched
// button changes. Shapes are inverted onto the screen, so each one is erased by drawing it again
// at the same place before the DC is released. pollPointer finds button changes by comparing with
// lastButtons, which startHolds must set before a loop begins. The flash primitive shares the
// drawing but tracks nothing.
HWND overlayWindow = nullptr;
uint32_t lastButtons = 0;
std::atomic<uint32_t> pointerPolls{0};

namespace {

// Indexed by the button argument, which callers first check to be 0 to 3. Entry 0 watches all
// three button bits (7 = 1 + 2 + 4), the others one bit each.
constexpr uint32_t watchedMasks[4] = {7, 1, 2, 4};

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// A drag can block for a long time, so an interrupt that became pending meanwhile is handed on
// with the result.
uint32_t deliverPolling(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

bool isInt(oop x) { return isSmallInteger(x); }
int32_t val(oop x) { return smallIntegerValue(x); }
bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// True for a pointer object whose slot 0 is a byte object.
bool receiverOk(oop r) {
    // The tests for an immediate, zero and nil come before hdr(r) is used, and the size test
    // ensures that slot 0 exists before it is read.
    if (!isObjectRef(r) || r == 0 || r == nilOop() || !hasPtrs(hdr(r)) || objDataSize(hdr(r)) < 4) return false;
    oop s = objBody(hdr(r))[0];
    return isObjectRef(s) && s != 0 && s != nilOop() && !hasPtrs(hdr(s));
}

// A line width: a SmallInteger of at least 1, or nil for 1.
bool lineWidthOf(oop x, int32_t* w) {
    if (x == nilOop()) {
        *w = 1;
        return true;
    }
    if (!isInt(x) || val(x) < 1) return false;
    *w = val(x);
    return true;
}

// The bounds rectangle, or the whole screen for a nil bounds x.
bool boundsOf(oop bx, oop by, oop bw, oop bh, RECT* r) {
    // A nil bx alone selects the screen; the other three values are then not looked at.
    if (bx == nilOop()) {
        *r = RECT{0, 0, screenWidth(), screenHeight()};
        return true;
    }
    if (!isInt(bx) || !isInt(by) || !isInt(bw) || !isInt(bh)) return false;
    *r = RECT{val(bx), val(by), val(bx) + val(bw), val(by) + val(bh)};
    return true;
}

// A grid origin brought into 0..step - 1.
int32_t normaliseOrigin(int32_t o, int32_t step) {
    // The remainder keeps the sign of o, so -3 with step 8 stays -3 and is lifted to 5. A step of
    // 0 must leave early, since % would divide by zero.
    if (step <= 0) return o;
    o %= step;
    return o < 0 ? o + step : o;
}

int32_t clampTo(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A new Point, or 0.
oop newPoint(int32_t x, int32_t y) {
    ObjectHeader* p = instantiateClass(sysOop(pointClassOopX));
    // Two 4-byte slots are needed for the stores below. SmallIntegers are immediate values, so
    // they are written without storeOop.
    if (!p || objDataSize(p) < 8) return 0;
    objBody(p)[0] = makeSmallInteger(x);
    objBody(p)[1] = makeSmallInteger(y);
    return oopOf(p);
}

// {Point(ax, ay), Point(bx, by)}, or 0.
oop pointPair(int32_t ax, int32_t ay, int32_t bx, int32_t by) {
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    if (!a) return 0;
    // From here the array is reached through its oop, with hdr(answer) looked up again after each
    // allocation. If a point cannot be made, the half-filled array is dropped and 0 answered.
    oop answer = oopOf(a);
    oop p = newPoint(ax, ay);
    if (!p) return 0;
    storeOop(hdr(answer), 0, p);
    oop q = newPoint(bx, by);
    if (!q) return 0;
    storeOop(hdr(answer), 1, q);
    return answer;
}

// The overlay's DC in R2_NOT with a pen of the line width; the pen is answered for release.
HDC beginXor(int32_t lineWidth, HPEN* pen, HGDIOBJ* displaced) {
    // Without an overlay this is the DC of the whole screen. endXor releases it with overlayWindow
    // as well, so that variable must not change in between.
    HDC dc = overlayWindow ? GetDC(overlayWindow) : GetDC(nullptr);
    // R2_NOT inverts the pixels under the pen, so the pen colour does not matter and a second
    // identical stroke restores them. Width 1 keeps the DC's default pen, leaving pen and
    // displaced null.
    SetROP2(dc, R2_NOT);
    *pen = lineWidth > 1 ? CreatePen(PS_SOLID, lineWidth, RGB(0, 0, 0)) : nullptr;
    *displaced = *pen ? SelectObject(dc, *pen) : nullptr;
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    return dc;
}

void endXor(HDC dc, HPEN pen, HGDIOBJ displaced) {
    // The pen must be out of the DC before it is deleted, so the displaced one goes back first.
    if (displaced) SelectObject(dc, displaced);
    if (pen) DeleteObject(pen);
    ReleaseDC(overlayWindow, dc);
}

// Dispatches what queued up while the pointer was captured, then releases it.
void finishCapture() {
    MSG m;
    // The null window takes messages for every window of this thread. The tracking loop itself
    // dispatches none, so they pile up until here.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    ReleaseCapture();
}

// Whether tracking may start: a watched button down (whileDown) or none down.
bool startHolds(uint32_t mask, int whileDown) {
    // Besides answering, this sets the sample that the first pollPointer call compares with, so a
    // button change between the two calls is still noticed.
    lastButtons = mouseButtonState();
    bool down = (lastButtons & mask) != 0;
    return whileDown ? down : !down;
}

// The five corners of the rectangle spanning two points.
void rectanglePoints(int32_t x0, int32_t y0, int32_t x1, int32_t y1, POINT* p) {
    // Sorting makes p[0] the top left and p[2] the bottom right whichever way the rectangle was
    // dragged: (10, 20) and (4, 30) give (4, 20) and (10, 30). The fifth point closes the
    // polyline.
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    p[0] = {x0, y0}, p[1] = {x1, y0}, p[2] = {x1, y1}, p[3] = {x0, y1}, p[4] = {x0, y0};
}

}  // namespace

void createOverlayWindow() {
    // The window class has to be registered before a window of it can be created.
    ensureWindowClasses();
    overlayWindow = CreateWindowExA(overlayExStyle, "ZYLK4", applicationName, overlayStyle, 0, 0, screenWidth(),
                                    screenHeight(), nullptr, nullptr, instanceHandle, nullptr);
}

void destroyOverlayWindow() {
    if (overlayWindow) DestroyWindow(overlayWindow);
    // Clearing the handle makes a second call harmless and sends later drawing to the screen DC.
    overlayWindow = nullptr;
}

uint32_t mouseButtonState() {
    // The high bit means down at this moment; the low bit, about earlier presses, is masked away.
    auto down = [](int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; };
    uint32_t s = 0;
    if (down(VK_LBUTTON)) s |= 1;
    if (down(VK_MBUTTON)) s |= 2;
    // Pressing ctrl while the right button is held turns 4 into 2, which pollPointer sees as right
    // going up and middle going down.
    if (down(VK_RBUTTON)) s |= down(VK_CONTROL) ? 2 : 4;
    return s;
}

int pollPointer(uint32_t mask, int whileDown, int32_t* x, int32_t* y) {
    POINT p;
    GetCursorPos(&p);
    *x = p.x;
    *y = p.y;
    // The old sample must be read before lastButtons is replaced. The pointer is already stored,
    // so the caller also gets the position belonging to the poll that ends its loop.
    uint32_t now = mouseButtonState(), before = lastButtons;
    lastButtons = now;
    pointerPolls++;
    // One watched button is enough: with mask 7, going from 3 to 2 gives wentUp = 1 and ends a
    // while-down drag although the middle button is still held.
    uint32_t wentUp = before & ~now & mask, wentDown = ~before & now & mask;
    return (whileDown ? wentUp : wentDown) ? 0 : 1;
}

// Computed in floats, as trunc((v - o) / s + 0.5) * s + o.
int32_t snapToGrid(int32_t v, int32_t origin, int32_t step) {
    if (step <= 0) return v;
    // For v 17, origin 3 and step 8 this is 14 / 8 + 0.5 = 2.25, cut to 2, giving 19. The volatile
    // forces the quotient to real float precision before it is cut.
    volatile float q = static_cast<float>(v - origin) / static_cast<float>(step) + 0.5f;
    return static_cast<int32_t>(std::trunc(q)) * step + origin;
}

int outlineFromObject(oop object, OutlineRecord* record, int32_t anchorX, int32_t anchorY) {
    *record = OutlineRecord{0, anchorX, anchorY, 0, 0, 0, nullptr};
    // Only the exact Array class is taken as points; anything else must satisfy tileExtent. An
    // empty Array succeeds with a zero count and no object, which drawXorOutline skips.
    if (isObjectRef(object) && object != 0 && object != nilOop() && hasPtrs(hdr(object)) &&
        classOf(object) == sysOop(arrayClassOopX)) {
        if (objDataSize(hdr(object)) == 0) return 1;   // nothing to draw
        uint32_t count;
        int32_t a, b, c, d;
        oop points = gcConvertPoints(object, 0, &count, 0, 0, &a, &b, &c, &d);
        if (!points) return 0;
        record->object = points;
        record->countOrWidth = static_cast<int32_t>(count);
        return 1;
    }
    HBITMAP bitmap;
    int32_t w, h;
    if (!tileExtent(object, &bitmap, &w, &h)) return 0;
    record->isBitmap = 1;
    record->object = object;
    record->bitmap = bitmap;
    record->countOrWidth = w;
    record->pointsOrHeight = h;
    return 1;
}

void drawXorOutline(const OutlineRecord* r, int32_t x, int32_t y, HDC dc) {
    if (r->isBitmap) {
        // BitBlt needs the bitmap selected into a memory DC. The displaced one goes back
        // afterwards because that DC is shared and a bitmap can be in just one DC at a time.
        HGDIOBJ displaced = SelectObject(sharedMemoryDC(), r->bitmap);
        BitBlt(dc, x - r->anchorX, y - r->anchorY, r->countOrWidth, r->pointsOrHeight, sharedMemoryDC(), 0, 0, SRCINVERT);
        SelectObject(sharedMemoryDC(), displaced);
        return;
    }
    if (r->countOrWidth == 0 || !r->object) return;
    POINT old;
    // Moving the viewport origin shifts the whole polyline without touching the stored points:
    // with anchor 5 and x 100, a point at 5 lands on 100.
    SetViewportOrgEx(dc, x - r->anchorX, y - r->anchorY, &old);
    Polyline(dc, reinterpret_cast<const POINT*>(objBody(hdr(r->object))), r->countOrWidth);
    SetViewportOrgEx(dc, old.x, old.y, nullptr);
}

extern "C" {

// 935: drags the outline under the pointer within the bounds, snapped to the grid.
static uint32_t primDragOutline(oop receiver, oop outline, oop width, oop ax, oop ay, oop gx, oop gy, oop sx, oop sy,
                                oop bx, oop by, oop bw, oop bh, oop button, oop whileDownFlag) {
    int32_t lineWidth;
    RECT b;
    // These checks run before the overlay exists, so failing here leaves no window, DC or capture
    // behind. The button range also protects the index into watchedMasks.
    if (!receiverOk(receiver) || !lineWidthOf(width, &lineWidth) || !isInt(ax) || !isInt(ay) || !isInt(gx) ||
        !isInt(gy) || !isInt(sx) || !isInt(sy) || val(sx) < 0 || val(sy) < 0 || !boundsOf(bx, by, bw, bh, &b) ||
        !isInt(button) || val(button) < 0 || val(button) > 3 ||
        (whileDownFlag != trueOop() && whileDownFlag != falseOop()))
        return fail(0, 14);
    OutlineRecord record;
    if (!outlineFromObject(outline, &record, val(ax), val(ay))) return fail(0, 14);
    int32_t stepX = val(sx), stepY = val(sy);
    int32_t ox = normaliseOrigin(val(gx), stepX), oy = normaliseOrigin(val(gy), stepY);
    int whileDown = whileDownFlag == trueOop();
    uint32_t mask = watchedMasks[val(button)];
    // With bounds 0 to 100, origin 3 and step 8, left becomes 3 and right 99. If the snapped left
    // or top lies beyond the far edge, bounded is false: nothing is drawn and the loop merely
    // waits for the button.
    int32_t left = snapToGrid(b.left, ox, stepX), top = snapToGrid(b.top, oy, stepY), right = b.right, bottom = b.bottom;
    bool bounded = left <= right && top <= bottom;
    if (bounded) {
        right = snapToGrid(right, ox, stepX);
        bottom = snapToGrid(bottom, oy, stepY);
    }
    createOverlayWindow();
    POINT p;
    GetCursorPos(&p);
    int32_t x = p.x, y = p.y;
    if (bounded) {
        x = snapToGrid(clampTo(x, left, right), ox, stepX);
        y = snapToGrid(clampTo(y, top, bottom), oy, stepY);
    }
    // Not being able to start is an answer, not a failure: the start position comes back with the
    // pointer, or (-1, -1) when there are no usable bounds.
    if (!startHolds(mask, whileDown)) {
        destroyOverlayWindow();
        oop answer = bounded ? pointPair(x, y, p.x, p.y) : pointPair(-1, -1, p.x, p.y);
        return answer ? deliverPolling(answer) : fail(0, 14);
    }
    // Tracking with the buttons up ends on a press, and capture directs that press to the overlay.
    // finishCapture undoes this after the loop.
    if (!whileDown && overlayWindow) SetCapture(overlayWindow);
    HPEN pen;
    HGDIOBJ displaced;
    HDC dc = beginXor(lineWidth, &pen, &displaced);
    if (bounded) drawXorOutline(&record, x, y, dc);
    int32_t px = p.x, py = p.y;
    while (pollPointer(mask, whileDown, &px, &py)) {
        int32_t nx = x, ny = y;
        // An axis with step 0 keeps its starting coordinate, so a zero step locks movement in that
        // direction.
        if (bounded && stepX > 0) nx = snapToGrid(clampTo(px, left, right), ox, stepX);
        if (bounded && stepY > 0) ny = snapToGrid(clampTo(py, top, bottom), oy, stepY);
        if (nx != x || ny != y) {
            // The first call erases at the old place and the second draws at the new one, so x and
            // y must change only after both.
            drawXorOutline(&record, x, y, dc);
            drawXorOutline(&record, nx, ny, dc);
            x = nx, y = ny;
        }
        Sleep(1);
    }
    if (bounded) drawXorOutline(&record, x, y, dc);
    endXor(dc, pen, displaced);
    if (!whileDown) finishCapture();
    destroyOverlayWindow();
    // The first point is the last outline position drawn, the second the pointer at the final
    // poll; they can differ, since the loop ends without following that poll.
    oop answer = pointPair(x, y, px, py);
    return answer ? deliverPolling(answer) : fail(0, 14);
}

// 936: rubber-bands a rectangle from a fixed origin corner, never smaller than the minimums.
static uint32_t primRubberBand(oop receiver, oop x0, oop y0, oop w0, oop h0, oop minW, oop minH, oop width, oop sx,
                               oop sy, oop bx, oop by, oop bw, oop bh, oop button, oop whileDownFlag) {
    int32_t lineWidth;
    RECT b;
    if (!receiverOk(receiver) || !isInt(x0) || !isInt(y0) || !isInt(w0) || !isInt(h0) || !isInt(minW) ||
        !isInt(minH) || !lineWidthOf(width, &lineWidth) || !isInt(sx) || !isInt(sy) || val(sx) < 0 || val(sy) < 0 ||
        !boundsOf(bx, by, bw, bh, &b) || !isInt(button) || val(button) < 0 || val(button) > 3 ||
        (whileDownFlag != trueOop() && whileDownFlag != falseOop()))
        return fail(0, 15);
    int32_t ox = val(x0), oy = val(y0), mw = val(minW), mh = val(minH), stepX = val(sx), stepY = val(sy);
    int32_t w = val(w0) < mw ? mw : val(w0), h = val(h0) < mh ? mh : val(h0);
    int32_t cx = clampTo(ox + w, b.left, b.right), cy = clampTo(oy + h, b.top, b.bottom);
    // Clamping can shrink the rectangle below its minimum: origin 90, width 50, right bound 100
    // and minimum 20 leave 10, which is refused.
    if (std::abs(cx - ox) < mw || std::abs(cy - oy) < mh) return fail(0, 15);
    // The grid is laid through the starting corner, so it needs no first snap: 130 with step 8
    // gives origin 2, and 130 lies on that grid.
    int32_t gx = normaliseOrigin(stepX > 0 ? cx % stepX : cx, stepX), gy = normaliseOrigin(stepY > 0 ? cy % stepY : cy, stepY);
    int32_t left = snapToGrid(b.left, gx, stepX), top = snapToGrid(b.top, gy, stepY), right = b.right, bottom = b.bottom;
    bool bounded = left <= right && top <= bottom;
    if (bounded) {
        right = snapToGrid(right, gx, stepX);
        bottom = snapToGrid(bottom, gy, stepY);
    }
    POINT corners[5];
    rectanglePoints(ox, oy, cx, cy, corners);
    if (!fits16(corners[0].x) || !fits16(corners[0].y) || !fits16(corners[2].x) || !fits16(corners[2].y))
        return fail(0, 15);
    int whileDown = whileDownFlag == trueOop();
    uint32_t mask = watchedMasks[val(button)];
    createOverlayWindow();
    // Puts the pointer on the moving corner, so that the first poll does not make the rectangle
    // jump.
    SetCursorPos(cx, cy);
    if (!startHolds(mask, whileDown)) {
        destroyOverlayWindow();
        oop answer = bounded ? pointPair(corners[2].x, corners[2].y, corners[2].x, corners[2].y)
                             : pointPair(-1, -1, corners[2].x, corners[2].y);
        return answer ? deliverPolling(answer) : fail(0, 15);
    }
    if (!whileDown && overlayWindow) SetCapture(overlayWindow);
    HPEN pen;
    HGDIOBJ displaced;
    HDC dc = beginXor(lineWidth, &pen, &displaced);
    Polyline(dc, corners, 5);
    int32_t px = cx, py = cy;
    // Moves a corner coordinate to the pointer, at least the minimum away from the origin.
    auto follow = [](int32_t pointer, int32_t origin, int32_t minimum, int32_t step, int32_t lo, int32_t hi,
                     int32_t grid, int32_t previous) {
        int32_t v = snapToGrid(clampTo(pointer, lo, hi), grid, step);
        int32_t distance = std::abs(v - origin);
        if (distance < minimum) {
            // Rounds the missing distance up to whole steps, staying on the grid: origin 100,
            // minimum 20, step 8 and v 110 lack 10, so 16 is added, giving 126. If that leaves the
            // bounds, the previous coordinate stays.
            int32_t shortfall = (minimum - distance + step - 1) / step * step;
            v += v >= origin ? shortfall : -shortfall;
            if (v < lo || v > hi) return previous;
        }
        return v;
    };
    while (pollPointer(mask, whileDown, &px, &py)) {
        int32_t nx = cx, ny = cy;
        // follow divides by the step, so an axis with step 0 is skipped and stays where it is.
        if (stepX > 0) nx = follow(px, ox, mw, stepX, left, right, gx, cx);
        if (stepY > 0) ny = follow(py, oy, mh, stepY, top, bottom, gy, cy);
        if (nx != cx || ny != cy) {
            // The erase must use the old corners, so it comes before rectanglePoints overwrites
            // them.
            Polyline(dc, corners, 5);
            cx = nx, cy = ny;
            rectanglePoints(ox, oy, cx, cy, corners);
            Polyline(dc, corners, 5);
        }
        Sleep(1);
    }
    Polyline(dc, corners, 5);
    endXor(dc, pen, displaced);
    if (!whileDown) finishCapture();
    destroyOverlayWindow();
    oop answer = pointPair(cx, cy, px, py);
    return answer ? deliverPolling(answer) : fail(0, 15);
}

// 937: the outline drawn at x, y, shown for the milliseconds and erased.
static uint32_t primFlashOutline(oop receiver, oop outline, oop width, oop x, oop y, oop milliseconds) {
    int32_t lineWidth;
    if (!receiverOk(receiver) || !lineWidthOf(width, &lineWidth) || !isInt(x) || !isInt(y) || !fits16(val(x)) ||
        !fits16(val(y)) || !isInt(milliseconds))
        return fail(0, 5);
    OutlineRecord record;
    if (!outlineFromObject(outline, &record, 0, 0)) return fail(0, 5);
    // No overlay is created here, so with none open the outline goes straight onto the screen.
    HPEN pen;
    HGDIOBJ displaced;
    HDC dc = beginXor(lineWidth, &pen, &displaced);
    drawXorOutline(&record, val(x), val(y), dc);
    // Blocks the calling thread for the whole time. Zero and negative values skip the wait; -1
    // cast to DWORD would mean waiting forever.
    if (val(milliseconds) > 0) Sleep(static_cast<DWORD>(val(milliseconds)));
    drawXorOutline(&record, val(x), val(y), dc);
    endXor(dc, pen, displaced);
    return deliverPolling(receiver);
}

}  // extern "C"

void registerAnimationPrimitives() {
    // The counts leave out the receiver and must agree with those passed to fail in each
    // primitive.
    registerPrimitive(935, reinterpret_cast<const void*>(primDragOutline), 14);
    registerPrimitive(936, reinterpret_cast<const void*>(primRubberBand), 15);
    registerPrimitive(937, reinterpret_cast<const void*>(primFlashOutline), 5);
}
