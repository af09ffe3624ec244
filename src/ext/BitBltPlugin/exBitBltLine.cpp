// BitBlt line drawing: the pen stamped at each inner point of a Bresenham line, the end point stored back.
#include "ext/BitBltPlugin/exBitBlt.h"
#include "ext/BitBltPlugin/exBitBltState.h"
#include "ext/exPrimUtil.h"
#include "mman/mmStoreCheck.h"

namespace {

constexpr int32_t collectLimit = 4000;
constexpr uint32_t destXField = 10, destYField = 11;

// The rectangle collected while stamping: starts empty, grows by each copy's affected rectangle.
struct Collected {
    int32_t left = 9999, right = -9999, top = 9999, bottom = -9999;
};

// Widens the collected rectangle by the last copy's, handing it on once it grows past the limit.
void collect(Collected* c) {
    if (!(bb.affLeft < bb.affRight && bb.affTop < bb.affBottom)) return;
    if (bb.affLeft < c->left) c->left = bb.affLeft;
    if (bb.affRight > c->right) c->right = bb.affRight;
    if (bb.affTop < c->top) c->top = bb.affTop;
    if (bb.affBottom > c->bottom) c->bottom = bb.affBottom;
    if (static_cast<int64_t>(c->bottom - c->top) * (c->right - c->left) > collectLimit) {
        bb.affLeft = c->left;
        bb.affRight = c->right;
        bb.affTop = c->top;
        bb.affBottom = c->bottom;
        *c = Collected{};
    }
}

// Stores a coordinate into the receiver as an integer object; false when it cannot be made.
bool storeCoordinate(oop receiver, uint32_t field, int64_t v) {
    oop value = signed64ToOop(static_cast<uint32_t>(v), static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    if (!value) return false;
    storeOop(hdr(receiver), field, value);
    return true;
}

}  // namespace

// Steps along the major axis; every point but the first and the last gets a copy.
oop primitiveDrawLoopXY(oop receiver, oop xDelta, oop yDelta) {
    bb.failure = 0;
    if (!isSmallInteger(xDelta)) bbFail(3370);
    else if (!isSmallInteger(yDelta)) bbFail(3371);
    if (bb.failure) return bbAnswer(receiver);
    bb.sourceAlpha = -1;
    if (!bbLoad(receiver, false)) return bbAnswer(receiver);
    int32_t xd = smallIntegerValue(xDelta), yd = smallIntegerValue(yDelta);
    int32_t stepX = xd > 0 ? 1 : xd < 0 ? -1 : 0, stepY = yd > 0 ? 1 : yd < 0 ? -1 : 0;
    int32_t major = xd < 0 ? -xd : xd, minor = yd < 0 ? -yd : yd;
    int64_t* majorCoord = &bb.destX;
    int64_t* minorCoord = &bb.destY;
    int32_t majorStep = stepX, minorStep = stepY;
    if (!(minor < major)) {
        int32_t t = major;
        major = minor;
        minor = t;
        majorCoord = &bb.destY;
        minorCoord = &bb.destX;
        majorStep = stepY;
        minorStep = stepX;
    }
    Collected c;
    int32_t p = major / 2;
    for (int32_t i = 1; i <= major; i++) {
        *majorCoord += majorStep;
        p -= minor;
        if (p < 0) {
            *minorCoord += minorStep;
            p += major;
        }
        if (i < major) {
            bbCopyBits(true);
            if (bb.failure) return bbAnswer(receiver);
            collect(&c);
        }
    }
    bb.affLeft = c.left;
    bb.affRight = c.right;
    bb.affTop = c.top;
    bb.affBottom = c.bottom;
    if (!storeCoordinate(receiver, destXField, bb.destX)) bbFail(3464);
    else if (!storeCoordinate(receiver, destYField, bb.destY)) bbFail(3465);
    return bbAnswer(receiver);
}
