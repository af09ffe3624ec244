// BitBlt string display: a run of a byte string's characters drawn glyph by glyph from a font strip.
#include "ext/BitBltPlugin/exBitBlt.h"
#include "ext/BitBltPlugin/exBitBltState.h"
#include "mman/mmRegistry.h"

// Checks the arguments, loads the state, then draws each glyph where the previous one ended.
oop primitiveDisplayStringstringfromtomapxTablekern(oop receiver, oop string, oop start, oop stop, oop glyphMap,
                                                    oop xTable, oop kern) {
    bb.failure = 0;
    oop arrayClass = sysOop(arrayClassOopX);
    uint8_t* chars = nullptr;
    uint64_t size = 0;
    // The order matters: classes are checked before fields are counted, and bbBytesOf must fill
    // size before stop is compared with it. The 256 map entries cover any byte value, and start
    // may exceed stop, which draws nothing.
    if (!isSmallInteger(kern)) bbFail(3274);
    else if (classOf(glyphMap) != arrayClass || classOf(xTable) != arrayClass) bbFail(3276);
    else if (bbPointerFields(glyphMap) != 256) bbFail(3279);
    else if (!isSmallInteger(stop)) bbFail(3283);
    else if (!isSmallInteger(start)) bbFail(3284);
    else if (!bbBytesOf(string, &chars, &size)) bbFail(3287);
    else if (smallIntegerValue(start) <= 0 || smallIntegerValue(stop) <= 0 ||
             static_cast<uint64_t>(smallIntegerValue(stop)) > size)
        bbFail(3290);
    if (bb.failure) return bbAnswer(receiver);
    bb.sourceAlpha = -1;
    if (!bbLoad(receiver, false)) return bbAnswer(receiver);
    // These rules blend by bb.sourceAlpha, for which this function has no argument and which it
    // set to -1.
    if (bb.rule == 30 || bb.rule == 31) {
        bbFail(3294);
        return bbAnswer(receiver);
    }
    bb.bitCount = 0;
    const int64_t startX = bb.destX;
    // True when pixels need converting between two different forms whose destination bits are
    // present. Each glyph then goes straight to the mapping loop, with both directions fixed at 1,
    // instead of through bbCopyBits.
    const bool direct = bb.dst.bits && !bb.noSource && bb.src.form != bb.dst.form &&
                        (bb.src.formatFlags != 0 || bb.src.swap != bb.dst.swap || bb.src.depth != bb.dst.depth);
    const uint32_t glyphs = bbPointerFields(xTable);
    const int32_t kernBy = smallIntegerValue(kern);
    for (int32_t i = smallIntegerValue(start); i <= smallIntegerValue(stop); i++) {
        oop g = bbField(glyphMap, chars[i - 1]);
        if (!isSmallInteger(g)) {
            bbFail(2276);
            break;
        }
        int32_t glyph = smallIntegerValue(g);
        // A glyph needs two neighbouring edges: with 257 entries in xTable, glyph 255 passes and
        // 256 fails.
        if (glyph < 0 || static_cast<uint32_t>(glyph) + 2 > glyphs) {
            bbFail(3303);
            break;
        }
        // Edges that are not SmallIntegers would give no place in the strip.
        oop left = bbField(xTable, static_cast<uint32_t>(glyph)), right = bbField(xTable, static_cast<uint32_t>(glyph) + 1);
        if (!isSmallInteger(left) || !isSmallInteger(right)) {
            bbFail(3303);
            break;
        }
        // Edges 10 and 17 select a glyph 7 wide starting at strip column 10; with a kern of 1 the
        // next glyph starts 8 further right.
        bb.sourceX = smallIntegerValue(left);
        bb.width = static_cast<int64_t>(smallIntegerValue(right)) - smallIntegerValue(left);
        if (direct) {
            if (bbClip(false)) {
                bbComputeMasks();
                bb.hDir = bb.vDir = 1;
                bbPixelMappingLoop();
                bb.affLeft = bb.dx;
                bb.affRight = bb.dx + bb.bbW;
                bb.affTop = bb.dy;
                bb.affBottom = bb.dy + bb.bbH;
            }
        } else {
            bbCopyBits(true);
            if (bb.failure) break;
        }
        // The position advances even when clipping left nothing of the glyph to draw.
        bb.destX += bb.width + kernBy;
    }
    if (bb.failure) return bbAnswer(receiver);
    // The affected rectangle holds only a single glyph, so its left edge is moved back to where
    // the run began.
    bb.affLeft = static_cast<int32_t>(smallIntegerValue(start) <= smallIntegerValue(stop) ? startX : bb.destX);
    return bbAnswer(receiver);
}
