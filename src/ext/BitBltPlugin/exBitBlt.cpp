// The BitBlt engine: loading the blit state, clipping, the word copy, fill and pixel-mapping loops, byte-object and raw-memory blits.
#include "ext/BitBltPlugin/exBitBlt.h"

#include <cstring>

#include "ext/BitBltPlugin/exBitBltState.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

BitBltState bb;

namespace {

constexpr char moduleName[] = "BitBltPlugin";
constexpr char moduleVersion[] = "BitBltPlugin October 1, 2003 (i)";
constexpr double coordinateLimit = 2147480000.0;
// Fields of a BitBlt object and of a form.
enum : uint32_t {
    bbDestFormX = 0, bbSourceFormX = 3, bbHalftoneFormX = 6, bbRuleX = 9, bbDestXX = 10, bbDestYX = 11,
    bbWidthX = 12, bbHeightX = 13, bbSourceXX = 14, bbSourceYX = 15, bbClipXX = 18, bbClipYX = 19,
    bbClipWidthX = 20, bbClipHeightX = 21, bitBltFields = 22,
};
enum : uint32_t { formBitsX = 0, formWidthX = 1, formHeightX = 2, formDepthX = 4, formFormatX = 5, formFields = 6 };
// A BitBlt object too small to hold the fields loading reads.
constexpr int32_t detailNotBitBlt = 2462;

// Failure details of the checks that a destination and a source form make.
struct FormDetails {
    int32_t fields, width, height, negative, depth, characterBits, immutable, bitsSize, surface;
};
constexpr FormDetails destDetails = {2497, 2506, 2512, 2514, 2522, 2527, 2539, 2546, 3588};
constexpr FormDetails sourceDetails = {2565, 2574, 2580, 2582, 2590, 2595, 0, 2610, 3607};

// The surface function slots; no surface provider exists, so they stay empty.
void* surfaceQuery = nullptr;
void* surfaceLock = nullptr;
void* surfaceUnlock = nullptr;

// Empties the surface slots: a lookup that never finds a provider.
int32_t findSurfaceFunctions() {
    surfaceQuery = surfaceLock = surfaceUnlock = nullptr;
    return 0;
}

// The default failure: the failure-code element 0 carrying the detail, left where primitive 394
// reads the failure of a C primitive that answers 0.
void failThroughStack(int32_t detail) {
    if (currentStack) currentStack->primErr = makeFailureObject(failureCode(0), makeSmallInteger(detail));
}

// True for 1, 2, 4, 8, 16 and 32 bits per pixel: pixels that fill a word exactly.
bool isSupportedDepth(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32; }

// Loads a pixel format object into a side.
bool loadFormat(oop format, BitBltSide* s) {
    uint32_t n = bbPointerFields(format);
    if (n < 3) return bbFail(2671);
    std::memset(s->colorTable, 0, sizeof s->colorTable);
    std::memset(s->shift, 0, sizeof s->shift);
    std::memset(s->mask, 0, sizeof s->mask);
    s->indexMask = 0;
    oop table = bbField(format, 1);
    if (isObjectRef(table) && table != 0 && !hasPtrs(hdr(table))) {
        uint8_t* bytes = nullptr;
        uint64_t size = 0;
        bbBytesOf(table, &bytes, &size);
        // More entries than the colour table holds would let indices run past it: refused.
        if (size % 6 != 0 || size / 6 > colorTableEntries) return bbFail(2678);
        uint32_t entries = static_cast<uint32_t>(size / 6);
        for (uint32_t i = 0; i < entries; i++) {
            const uint8_t* e = bytes + 6 * i;
            uint32_t r = e[0] | (e[1] << 8), g = e[2] | (e[3] << 8), b = e[4] | (e[5] << 8);
            s->colorTable[i] = ((r >> 5) << 16) + ((g >> 5) << 8) + (b >> 5);
        }
        uint32_t mask = 1;
        while (mask < entries && mask < colorTableEntries - 1) mask = mask * 2 + 1;
        s->indexMask = mask;
        s->formatFlags = formatIndexed;
        return true;
    }
    if (n < 6) return bbFail(2705);
    for (uint32_t c = 0; c < 3; c++) {
        oop shift = bbField(format, 2 * c), mask = bbField(format, 2 * c + 1);
        if (!isSmallInteger(shift)) return bbFail(2713);
        if (!isSmallInteger(mask)) return bbFail(2718);
        s->shift[c] = static_cast<uint32_t>(smallIntegerValue(shift));
        s->mask[c] = shl(static_cast<uint32_t>(smallIntegerValue(mask)), smallIntegerValue(shift));
    }
    if (n >= 8 && isSmallInteger(bbField(format, 6)) && isSmallInteger(bbField(format, 7))) {
        int32_t shift = smallIntegerValue(bbField(format, 6));
        s->shift[chAlpha] = static_cast<uint32_t>(shift);
        s->mask[chAlpha] = shl(static_cast<uint32_t>(smallIntegerValue(bbField(format, 7))), shift);
    }
    s->formatFlags = formatChannels;
    return true;
}

// Loads a form into a side: size, depth, bits and pixel format.
bool loadForm(oop form, BitBltSide* s, const FormDetails& k) {
    s->form = form;
    if (bbPointerFields(form) < formFields) return bbFail(k.fields);
    oop w = bbField(form, formWidthX), h = bbField(form, formHeightX), d = bbField(form, formDepthX);
    if (!isSmallInteger(w)) return bbFail(k.width);
    if (!isSmallInteger(h)) return bbFail(k.height);
    if (smallIntegerValue(w) < 0 || smallIntegerValue(h) < 0) return bbFail(k.negative);
    if (!isSmallInteger(d)) return bbFail(k.depth);
    int32_t depth = smallIntegerValue(d);
    s->swap = depth > 0;
    depth = depth < 0 ? -depth : depth;
    if (!isSupportedDepth(depth)) return bbFail(k.depth);
    s->width = smallIntegerValue(w);
    s->height = smallIntegerValue(h);
    s->depth = depth;
    s->pixPerWord = 32 / depth;
    oop bits = bbField(form, formBitsX);
    if (isCharacter(bits)) return bbFail(k.characterBits);
    if (isSmallInteger(bits)) {
        findSurfaceFunctions();
        s->pitch = 0;
        s->bits = nullptr;
        return bbFail(k.surface);
    }
    if (k.immutable && (hdr(bits)->flags & isImmutableBit)) return bbFail(k.immutable);
    uint64_t pitch = (static_cast<uint64_t>(s->width) + s->pixPerWord - 1) / s->pixPerWord * 4;
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    if (!bbBytesOf(bits, &bytes, &size) || size != pitch * static_cast<uint64_t>(s->height)) return bbFail(k.bitsSize);
    s->pitch = static_cast<int32_t>(pitch);
    s->bits = bytes;
    s->bitsBytes = size;
    return loadFormat(bbField(form, formFormatX), s);
}

// Whether two pixel format objects describe the same layout (identical objects or fields).
bool formatsMatch(oop a, oop b, bool* match) {
    *match = true;
    if (a == b) return true;
    uint32_t sa = isObjectRef(a) && a ? objDataSize(hdr(a)) : 0, sb = isObjectRef(b) && b ? objDataSize(hdr(b)) : 0;
    if (sa != sb) return bbFail(2932);
    *match = sa == 0 || std::memcmp(objBody(hdr(a)), objBody(hdr(b)), sa) == 0;
    return true;
}

// The halftone form: its first field's words, one per row.
bool loadHalftone(oop form) {
    if (bbPointerFields(form) < 4) return bbFail(2749);
    oop height = bbField(form, 2);
    if (!isSmallInteger(height)) return bbFail(2756);
    oop bits = bbField(form, 0);
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    if (!bbBytesOf(bits, &bytes, &size)) return bbFail(2758);
    // A height of 0 or beyond the words of the bits would read past them.
    int32_t rows = smallIntegerValue(height);
    if (rows < 1 || static_cast<uint64_t>(rows) * 4 > size) return bbFail(2756);
    bb.halftoneBase = reinterpret_cast<const uint32_t*>(bytes);
    bb.halftoneHeight = rows;
    return true;
}

// Trims the clip rectangle to the destination.
void trimClip() {
    if (bb.clipX < 0) {
        bb.clipW += bb.clipX;
        bb.clipX = 0;
    }
    if (bb.clipY < 0) {
        bb.clipH += bb.clipY;
        bb.clipY = 0;
    }
    if (bb.clipX + bb.clipW > bb.dst.width) bb.clipW = bb.dst.width - bb.clipX;
    if (bb.clipY + bb.clipH > bb.dst.height) bb.clipH = bb.dst.height - bb.clipY;
}

// Rules 0, 5, 10 and 15 read neither source nor halftone.
bool isTrivialRule(int32_t r) { return r == 0 || r == 5 || r == 10 || r == 15; }

// The side of a 1-bit big-endian buffer with the given pitch in words.
void rawSide(BitBltSide* s, uint8_t* bits, int64_t pitchWords, int64_t width, int64_t height) {
    s->form = 0;
    s->bits = bits;
    s->depth = 1;
    s->pixPerWord = 32;
    s->swap = true;
    s->formatFlags = 0;
    int64_t clampedW = width < 0 ? -1 : width > 0x7FFFFFFF ? 0x7FFFFFFF : width;
    int64_t clampedH = height < 0 ? -1 : height > 0x7FFFFFFF ? 0x7FFFFFFF : height;
    s->width = static_cast<int32_t>(clampedW);
    s->height = static_cast<int32_t>(clampedH);
    s->pitch = static_cast<int32_t>(pitchWords > 0 && pitchWords < 0x20000000 ? 4 * pitchWords : 0);
    s->bitsBytes = 0;
}

// The plain word copy loop: same depth and byte order, no pixel mapping.
void wordCopyLoop() {
    const int32_t q = bb.dst.pixPerWord, d = bb.dst.depth;
    const int32_t sxLow = bb.sx % q, dxLow = bb.dx % q;
    if (bb.hDir > 0) {
        // The first destination word needs a second source word only when its pixels run past
        // the first one; a span that ends exactly at that word's end needs none.
        int32_t first = bb.bbW < q - dxLow ? bb.bbW : q - dxLow;
        bb.preload = first + sxLow > q;
    } else {
        int32_t first = bb.bbW < dxLow + 1 ? bb.bbW : dxLow + 1;
        bb.preload = sxLow - first + 1 < 0;
    }
    int32_t skew = bb.dst.swap ? (sxLow - dxLow) * d : (dxLow - sxLow) * d;
    if (bb.preload) skew = skew < 0 ? skew + 32 : skew - 32;
    bb.skew = skew;
    uint32_t skewMask, notSkewMask;
    int32_t unskew;
    if (skew == 0) {
        skewMask = 0xFFFFFFFFu;
        unskew = 0;
    } else if (skew > 0) {
        skewMask = 0xFFFFFFFFu >> skew;
        unskew = skew - 32;
    } else if (skew > -32) {
        skewMask = 0xFFFFFFFFu << -skew;
        unskew = skew + 32;
    } else {
        skewMask = 0;
        unskew = 0;
    }
    notSkewMask = skew == 0 ? 0 : ~skewMask;
    // The source words a row needs; a row's last read past them would leave the source's bits.
    int32_t leftSx = bb.hDir > 0 ? bb.sx : bb.sx - bb.bbW + 1;
    int32_t needed = (leftSx + bb.bbW - 1) / q - leftSx / q + 1;
    int32_t reads = (bb.preload ? 1 : 0) + bb.nWords;
    bool lastReadInside = reads <= needed;
    const int32_t step = 4 * bb.hDir;
    const uint8_t* src = bb.src.bits + static_cast<int64_t>(bb.sy) * bb.src.pitch + 4 * (bb.sx / (32 / bb.src.depth));
    uint8_t* dst = bb.dst.bits + static_cast<int64_t>(bb.dy) * bb.dst.pitch + 4 * (bb.dx / q);
    const int64_t srcDelta = static_cast<int64_t>(bb.src.pitch) * bb.vDir - step * bb.nWords - (bb.preload ? step : 0);
    const int64_t dstDelta = static_cast<int64_t>(bb.dst.pitch) * bb.vDir - step * bb.nWords;
    const bool ss = bb.src.swap, ds = bb.dst.swap;
    const BitBltRule rule = bitBltRules[bb.rule];
    const bool fastCopy = bb.rule == 3 && skew == 0 && bb.noHalftone;
    int32_t y = bb.dy;
    // The two shifts as counts from 0 to 31 each way, so the inner loops need no tests.
    const int32_t prevLeft = unskew > 0 ? unskew : 0, prevRight = unskew < 0 ? -unskew : 0;
    const int32_t currLeft = skew > 0 && skew < 32 ? skew : 0, currRight = skew < 0 && skew > -32 ? -skew : 0;
    auto align = [=](uint32_t prev, uint32_t curr) {
        return (((prev & notSkewMask) << prevLeft) >> prevRight) | (((curr & skewMask) << currLeft) >> currRight);
    };
    for (int32_t row = 0; row < bb.bbH; row++, y += bb.vDir) {
        uint32_t halftone = bb.noHalftone ? 0xFFFFFFFFu : bbHalftoneWord(y);
        uint32_t prev = 0;
        if (bb.preload) {
            prev = readWord(src, ss);
            src += step;
        }
        uint32_t curr = (bb.nWords > 1 || lastReadInside) ? readWord(src, ss) : 0;
        src += step;
        uint32_t s = align(prev, curr) & halftone;
        prev = curr;
        bb.destMask = bb.mask1;
        uint32_t dw = readWord(dst, ds);
        writeWord(dst, ds, (dw & ~bb.mask1) | (rule(s, dw) & bb.mask1));
        dst += step;
        int32_t middle = bb.nWords - 2;
        if (middle > 0) {
            bb.destMask = 0xFFFFFFFFu;
            if (fastCopy) {
                // Words copied unchanged: both sides share their byte order.
                if (step > 0) std::memmove(dst, src, 4 * static_cast<size_t>(middle));
                else std::memmove(dst - 4 * (middle - 1), src - 4 * (middle - 1), 4 * static_cast<size_t>(middle));
                src += step * middle;
                dst += step * middle;
                if (middle > 0) prev = readWord(src - step, ss);
            } else {
                const bool store = bb.rule == 3;   // the result is the source word itself
                for (int32_t i = 0; i < middle; i++) {
                    curr = readWord(src, ss);
                    src += step;
                    s = align(prev, curr) & halftone;
                    prev = curr;
                    writeWord(dst, ds, store ? s : rule(s, readWord(dst, ds)));
                    dst += step;
                }
            }
        }
        if (bb.nWords > 1) {
            curr = lastReadInside ? readWord(src, ss) : 0;
            src += step;
            s = align(prev, curr) & halftone;
            bb.destMask = bb.mask2;
            dw = readWord(dst, ds);
            writeWord(dst, ds, (dw & ~bb.mask2) | (rule(s, dw) & bb.mask2));
            dst += step;
        }
        src += srcDelta;
        dst += dstDelta;
    }
}

// The halftone fill loop: no source, every row left to right.
void halftoneFillLoop() {
    uint8_t* dst = bb.dst.bits + static_cast<int64_t>(bb.dy) * bb.dst.pitch + 4 * (bb.dx / bb.dst.pixPerWord);
    const int64_t dstDelta = static_cast<int64_t>(bb.dst.pitch) - 4 * bb.nWords;
    const bool ds = bb.dst.swap;
    const BitBltRule rule = bitBltRules[bb.rule];
    for (int32_t row = 0; row < bb.bbH; row++) {
        uint32_t halftone = bb.noHalftone ? 0xFFFFFFFFu : bbHalftoneWord(bb.dy + row);
        bb.destMask = bb.mask1;
        uint32_t dw = readWord(dst, ds);
        writeWord(dst, ds, (dw & ~bb.mask1) | (rule(halftone, dw) & bb.mask1));
        dst += 4;
        bb.destMask = 0xFFFFFFFFu;
        for (int32_t i = 0; i < bb.nWords - 2; i++, dst += 4)
            writeWord(dst, ds, bb.rule == 3 ? halftone : rule(halftone, readWord(dst, ds)));
        if (bb.nWords > 1) {
            bb.destMask = bb.mask2;
            dw = readWord(dst, ds);
            writeWord(dst, ds, (dw & ~bb.mask2) | (rule(halftone, dw) & bb.mask2));
            dst += 4;
        }
        dst += dstDelta;
    }
}

// The masks of the first and last word of a span and its word count.
void spanMasks(int32_t dx, int32_t bbW, uint32_t* first, uint32_t* last, int32_t* words) {
    const int32_t p = bb.dst.pixPerWord, d = bb.dst.depth;
    int32_t startBits = p - dx % p;
    int32_t endBits = (dx + bbW - 1) % p + 1;
    uint32_t m1 = bb.dst.swap ? shr(0xFFFFFFFFu, 32 - startBits * d) : shl(0xFFFFFFFFu, 32 - startBits * d);
    uint32_t m2 = bb.dst.swap ? shl(0xFFFFFFFFu, 32 - endBits * d) : shr(0xFFFFFFFFu, 32 - endBits * d);
    if (bbW < startBits) {
        *first = m1 & m2;
        *last = 0;
        *words = 1;
    } else {
        *first = m1;
        *last = m2;
        *words = (bbW - startBits + p - 1) / p + 1;
    }
}

// Runs the transfer after clipping: the steps shared by every way in.
void transfer() {
    bb.bitCount = 0;
    bbComputeMasks();
    bb.hDir = bb.vDir = 1;
    if (bb.noSource) {
        halftoneFillLoop();
    } else {
        if (bb.src.bits == bb.dst.bits) {
            if (bb.dy > bb.sy) {
                bb.vDir = -1;
                bb.sy += bb.bbH - 1;
                bb.dy += bb.bbH - 1;
            } else if (bb.dy == bb.sy && bb.dx > bb.sx) {
                bb.hDir = -1;
                bb.sx += bb.bbW - 1;
                bb.dx += bb.bbW - 1;
                if (bb.nWords > 1) {
                    uint32_t t = bb.mask1;
                    bb.mask1 = bb.mask2;
                    bb.mask2 = t;
                }
            }
        }
        if (bb.src.depth == bb.dst.depth && bb.src.swap == bb.dst.swap && bb.src.formatFlags == 0) wordCopyLoop();
        else bbPixelMappingLoop();
    }
    if (bb.hDir > 0) {
        bb.affLeft = bb.dx;
        bb.affRight = bb.dx + bb.bbW;
    } else {
        bb.affLeft = bb.dx - bb.bbW + 1;
        bb.affRight = bb.dx + 1;
    }
    if (bb.vDir > 0) {
        bb.affTop = bb.dy;
        bb.affBottom = bb.dy + bb.bbH;
    } else {
        bb.affTop = bb.dy - bb.bbH + 1;
        bb.affBottom = bb.dy + 1;
    }
}

// A SmallInteger argument of blitBytes, or a failure.
bool smallArg(oop x, int32_t detail, int64_t* out) {
    if (!isSmallInteger(x)) return bbFail(detail);
    *out = smallIntegerValue(x);
    return true;
}

// A byte object (or nil where allowed) for blitBytes.
bool isBytesOrNil(oop x, bool nilAllowed) {
    if (nilAllowed && x == nilOop()) return true;
    return isObjectRef(x) && x != 0 && !hasPtrs(hdr(x));
}

// The checks and set-up shared by primitives 933 and 934, then the transfer.
void blitBytes(oop dest, oop destPitch, oop destWidth, oop dxO, oop dyO, oop source, oop sourcePitch,
               oop sourceWidth, oop sxO, oop syO, oop tile, oop tilePitch, oop wO, oop hO, oop ruleO) {
    bb.failure = 0;
    if (!isBytesOrNil(dest, false) || !isBytesOrNil(source, true) || !isBytesOrNil(tile, true)) {
        bbFail(1141);
        return;
    }
    int64_t dw, dp, dx, dy, w, h, rule;
    if (!smallArg(destWidth, 1145, &dw) || !smallArg(destPitch, 1148, &dp) || !smallArg(dxO, 1154, &dx) ||
        !smallArg(dyO, 1157, &dy) || !smallArg(wO, 1160, &w) || !smallArg(hO, 1163, &h))
        return;
    // A width beyond the pitch's row would let rows overrun: refused like a bad pitch.
    if (dp < 1 || dw < 1 || dw > 32 * dp) {
        bbFail(1165);
        return;
    }
    if (w < 0 || h < 0) return;
    uint8_t* destBytes = nullptr;
    uint64_t destSize = 0;
    bbBytesOf(dest, &destBytes, &destSize);
    int64_t destHeight = static_cast<int64_t>(destSize / (4 * static_cast<uint64_t>(dp)));
    if (!smallArg(ruleO, 1173, &rule)) return;
    if (rule < 0 || rule > 15) {
        bbFail(1175);
        return;
    }
    if (dx < 0 || dy < 0 || dx + w > dw || dy + h > destHeight) {
        bbFail(1178);
        return;
    }
    bb.rule = static_cast<int32_t>(rule);
    if (source != nilOop()) {
        int64_t sw, sp, sx, sy;
        if (!smallArg(sourceWidth, 1183, &sw) || !smallArg(sourcePitch, 1186, &sp) || !smallArg(sxO, 1189, &sx) ||
            !smallArg(syO, 1192, &sy))
            return;
        if (sx < 0 || sy < 0 || sp < 1 || sw < 1 || sw > 32 * sp) {
            bbFail(1194);
            return;
        }
        uint8_t* srcBytes = nullptr;
        uint64_t srcSize = 0;
        bbBytesOf(source, &srcBytes, &srcSize);
        int64_t srcHeight = static_cast<int64_t>(srcSize / (4 * static_cast<uint64_t>(sp)));
        if (sx + w > sw || sy + h > srcHeight) {
            bbFail(1198);
            return;
        }
        rawSide(&bb.src, srcBytes, sp, sw, srcHeight);
        bb.noSource = isTrivialRule(bb.rule);
        bb.sourceX = sx;
        bb.sourceY = sy;
    } else {
        bb.src.formatFlags = 0;
        bb.src.bits = nullptr;
        bb.noSource = true;
        bb.sourceX = bb.sourceY = 0;
    }
    if (tile != nilOop()) {
        if (!isSmallInteger(tilePitch)) {
            bbFail(1215);
            return;
        }
        if (smallIntegerValue(tilePitch) != 1) {
            bbFail(1217);
            return;
        }
        uint8_t* tileBytes = nullptr;
        uint64_t tileSize = 0;
        bbBytesOf(tile, &tileBytes, &tileSize);
        if (tileSize / 4 != 32) {
            bbFail(1221);
            return;
        }
        bb.halftoneBase = reinterpret_cast<const uint32_t*>(tileBytes);
        bb.halftoneHeight = 32;
        bb.noHalftone = isTrivialRule(bb.rule);
    } else {
        bb.noHalftone = true;
    }
    rawSide(&bb.dst, destBytes, dp, dw, destHeight);
    bb.destX = bb.clipX = dx;
    bb.destY = bb.clipY = dy;
    bb.width = bb.clipW = w;
    bb.height = bb.clipH = h;
    bb.sourceAlpha = -1;
    trimClip();
    if (bbClip(false)) transfer();
}

}  // namespace

void (*bitBltFailHook)(int32_t detail) = failThroughStack;

const NamedFunction bitBltFunctionTable[] = {
    {moduleName, "primitiveWarpBitssmoothing", reinterpret_cast<const void*>(primitiveWarpBitssmoothing), 1},
    {moduleName, "sourceBLTstridedeststridedxdysxsywhruledoTile",
     reinterpret_cast<const void*>(sourceBLTstridedeststridedxdysxsywhruledoTile), 11},
    {moduleName, "primitiveCopyBitstranslucency", reinterpret_cast<const void*>(primitiveCopyBitstranslucency), 1},
    {moduleName, "copyBitsFromtoat", reinterpret_cast<const void*>(copyBitsFromtoat), 2},
    {moduleName, "copyBits", reinterpret_cast<const void*>(copyBits), static_cast<uint32_t>(-1)},
    {moduleName, "loadBitBltFrom", reinterpret_cast<const void*>(loadBitBltFrom), 0},
    {moduleName, "moduleUnloaded", reinterpret_cast<const void*>(moduleUnloaded), 0},
    {moduleName, "getModuleName", reinterpret_cast<const void*>(getModuleName), static_cast<uint32_t>(-1)},
    {moduleName, "primitiveDisplayStringstringfromtomapxTablekern",
     reinterpret_cast<const void*>(primitiveDisplayStringstringfromtomapxTablekern), 6},
    {moduleName, "initialiseModule", reinterpret_cast<const void*>(initialiseModule), static_cast<uint32_t>(-1)},
    {moduleName, "primitiveCopyBits", reinterpret_cast<const void*>(primitiveCopyBits), 0},
    {moduleName, "primitiveDrawLoopXY", reinterpret_cast<const void*>(primitiveDrawLoopXY), 2},
    {nullptr, nullptr, nullptr, 0},
};

// Immediates and byte objects have no fields to read.
uint32_t bbPointerFields(oop x) {
    if (!isObjectRef(x) || x == 0 || !hasPtrs(hdr(x))) return 0;
    return objDataSize(hdr(x)) / 4;
}

// The bytes after the class's named fields: where a form's pixels or a string's characters start.
bool bbBytesOf(oop x, uint8_t** bytes, uint64_t* size) {
    if (!isObjectRef(x) || x == 0 || hasPtrs(hdr(x))) return false;
    uint32_t total = objDataSize(hdr(x));
    uint32_t skip = 4 * classNamedCount(hdr(x)->cls);
    *size = total > skip ? total - skip : 0;
    *bytes = *size ? reinterpret_cast<uint8_t*>(objBody(hdr(x))) + skip : nullptr;
    return true;
}

// SmallIntegers stand for themselves; Floats and Doubles in range are truncated toward zero.
bool bbCoordinate(oop value, int64_t defaultValue, int64_t* out, int32_t wrongDetail, int32_t rangeDetail) {
    if (isSmallInteger(value)) {
        *out = smallIntegerValue(value);
        return true;
    }
    if (value == nilOop() && defaultValue != INT64_MIN) {
        *out = defaultValue;
        return true;
    }
    if (!isObjectRef(value) || value == 0) return bbFail(wrongDetail);
    ObjectHeader* h = hdr(value);
    double v;
    if (h->cls == sysOop(floatClassOopX) && objDataSize(h) >= 4) {
        float f;
        std::memcpy(&f, objBody(h), 4);
        v = f;
    } else if (h->cls == sysOop(doubleClassOopX) && objDataSize(h) >= 8) {
        std::memcpy(&v, objBody(h), 8);
    } else {
        return bbFail(wrongDetail);
    }
    if (!(v >= -coordinateLimit && v <= coordinateLimit)) return bbFail(rangeDetail);
    *out = static_cast<int64_t>(v);
    return true;
}

// Rule, destination, request, source, halftone, then the clip rectangle trimmed to the destination.
bool bbLoad(oop bitBlt, bool warping) {
    (void)warping;
    if (bbPointerFields(bitBlt) < bitBltFields) return bbFail(detailNotBitBlt);
    oop rule = bbField(bitBlt, bbRuleX);
    if (!isSmallInteger(rule)) return bbFail(2470);
    int32_t r = smallIntegerValue(rule);
    if (r < 0 || r >= ruleCount || !bitBltRules[r]) return bbFail(2475);
    bb.rule = r;
    oop sourceForm = bbField(bitBlt, bbSourceFormX), halftoneForm = bbField(bitBlt, bbHalftoneFormX);
    bb.noSource = sourceForm == nilOop() || isTrivialRule(r);
    bb.noHalftone = halftoneForm == nilOop() || isTrivialRule(r);
    if (!loadForm(bbField(bitBlt, bbDestFormX), &bb.dst, destDetails)) return false;
    if (!bbCoordinate(bbField(bitBlt, bbDestXX), 0, &bb.destX, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbDestYX), 0, &bb.destY, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbWidthX), bb.dst.width, &bb.width, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbHeightX), bb.dst.height, &bb.height, 2338, 2342))
        return false;
    if (!bb.noSource) {
        if (!loadForm(sourceForm, &bb.src, sourceDetails)) return false;
        if (!bbCoordinate(bbField(bitBlt, bbSourceXX), 0, &bb.sourceX, 2338, 2342) ||
            !bbCoordinate(bbField(bitBlt, bbSourceYX), 0, &bb.sourceY, 2338, 2342))
            return false;
        if (r < 17 && bb.src.depth == bb.dst.depth) {
            bool match = sourceForm == bb.dst.form;
            if (!match && !formatsMatch(bbField(sourceForm, formFormatX), bbField(bb.dst.form, formFormatX), &match))
                return false;
            if (match) bb.src.formatFlags = bb.dst.formatFlags = 0;
        }
    } else {
        bb.sourceX = bb.sourceY = 0;
        bb.src.formatFlags = 0;
        bb.src.bits = nullptr;
        bb.src.form = 0;
    }
    if (!bb.noHalftone && !loadHalftone(halftoneForm)) return false;
    if (!bbCoordinate(bbField(bitBlt, bbClipXX), 0, &bb.clipX, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbClipYX), 0, &bb.clipY, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbClipWidthX), bb.dst.width, &bb.clipW, 2338, 2342) ||
        !bbCoordinate(bbField(bitBlt, bbClipHeightX), bb.dst.height, &bb.clipH, 2338, 2342))
        return false;
    trimClip();
    return true;
}

// One axis of the clip: the destination span cut to the clip span, then (when asked) to the source extent.
static void clipAxis(int64_t dest, int64_t source, int64_t extent, int64_t clipOrigin, int64_t clipExtent,
                     bool againstSource, int64_t sourceExtent, int64_t* d, int64_t* s, int64_t* e) {
    if (dest < clipOrigin) {
        *s = source + (clipOrigin - dest);
        *e = extent - (clipOrigin - dest);
        *d = clipOrigin;
    } else {
        *s = source;
        *e = extent;
        *d = dest;
    }
    if (*d + *e > clipOrigin + clipExtent) *e = clipOrigin + clipExtent - *d;
    if (!againstSource) return;
    // A negative source origin moves the destination origin on by as much.
    if (*s < 0) {
        *d -= *s;
        *e += *s;
        *s = 0;
    }
    if (*s + *e > sourceExtent) *e = sourceExtent - *s;
}

// Clipping runs in 64 bits, so coordinates near the float limits cannot wrap.
bool bbClip(bool ignoreSource) {
    int64_t dx, sx, w, dy, sy, h;
    const bool againstSource = !bb.noSource && !ignoreSource;
    clipAxis(bb.destX, bb.sourceX, bb.width, bb.clipX, bb.clipW, againstSource, bb.src.width, &dx, &sx, &w);
    clipAxis(bb.destY, bb.sourceY, bb.height, bb.clipY, bb.clipH, againstSource, bb.src.height, &dy, &sy, &h);
    if (w < 1 || h < 1) {
        bb.bbW = bb.bbH = 0;
        bbNoneAffected();
        return false;
    }
    bb.dx = static_cast<int32_t>(dx);
    bb.dy = static_cast<int32_t>(dy);
    bb.sx = static_cast<int32_t>(sx);
    bb.sy = static_cast<int32_t>(sy);
    bb.bbW = static_cast<int32_t>(w);
    bb.bbH = static_cast<int32_t>(h);
    return true;
}

// The masks of the clipped span's first and last destination words.
void bbComputeMasks() { spanMasks(bb.dx, bb.bbW, &bb.mask1, &bb.mask2, &bb.nWords); }

// The pattern repeats every halftone height rows.
uint32_t bbHalftoneWord(int32_t y) {
    if (bb.halftoneHeight <= 1) return bb.halftoneBase[0];
    int32_t row = y % bb.halftoneHeight;
    return bb.halftoneBase[row < 0 ? row + bb.halftoneHeight : row];
}

// A table lookup, the channels gathered into 0xAARRGGBB (1 for a non-zero pixel that maps to 0), or v.
uint32_t bbMapPixel(const BitBltSide& side, uint32_t v) {
    if (side.formatFlags == formatIndexed) return side.colorTable[v & side.indexMask];
    if (side.formatFlags == formatChannels) {
        uint32_t c = (shr(v & side.mask[chAlpha], side.shift[chAlpha]) << 24) |
                     (shr(v & side.mask[chRed], side.shift[chRed]) << 16) |
                     (shr(v & side.mask[chGreen], side.shift[chGreen]) << 8) | shr(v & side.mask[chBlue], side.shift[chBlue]);
        return c == 0 && v != 0 ? 1 : c;
    }
    return v;
}

// Gathers each destination word's pixels from the source one at a time, walking rows and
// words in the directions chosen for an overlapping copy so no pixel is read after it is written.
void bbPixelMappingLoop() {
    const int32_t p = bb.dst.pixPerWord, d = bb.dst.depth, q = bb.src.pixPerWord, sd = bb.src.depth;
    const uint32_t dstPixMask = bitBltMasks[d], srcPixMask = bitBltMasks[sd];
    const int32_t left = bb.hDir > 0 ? bb.dx : bb.dx - bb.bbW + 1;
    const int32_t top = bb.vDir > 0 ? bb.dy : bb.dy - bb.bbH + 1;
    const int32_t srcLeft = bb.hDir > 0 ? bb.sx : bb.sx - bb.bbW + 1;
    const int32_t srcTop = bb.vDir > 0 ? bb.sy : bb.sy - bb.bbH + 1;
    uint32_t firstMask, lastMask;
    int32_t words;
    spanMasks(left, bb.bbW, &firstMask, &lastMask, &words);
    const int32_t firstWord = left / p;
    const BitBltRule rule = bitBltRules[bb.rule];
    for (int32_t r = 0; r < bb.bbH; r++) {
        int32_t row = bb.vDir > 0 ? r : bb.bbH - 1 - r;
        int32_t y = top + row;
        const uint8_t* srcRow = bb.src.bits + static_cast<int64_t>(srcTop + row) * bb.src.pitch;
        uint8_t* dstRow = bb.dst.bits + static_cast<int64_t>(y) * bb.dst.pitch;
        uint32_t halftone = bb.noHalftone ? 0xFFFFFFFFu : bbHalftoneWord(y);
        int32_t cachedIndex = -1;
        uint32_t cached = 0;
        for (int32_t k = 0; k < words; k++) {
            int32_t wi = bb.hDir > 0 ? k : words - 1 - k;
            int32_t word = firstWord + wi;
            int32_t from = word * p < left ? left : word * p;
            int32_t to = (word + 1) * p < left + bb.bbW ? (word + 1) * p : left + bb.bbW;
            uint32_t gathered = 0;
            for (int32_t x = from; x < to; x++) {
                int32_t sxp = x - left + srcLeft;
                int32_t si = sxp / q;
                if (si != cachedIndex) {
                    cached = readWord(srcRow + 4 * si, bb.src.swap);
                    cachedIndex = si;
                }
                int32_t sp = sxp % q;
                int32_t sshift = bb.src.swap ? 32 - sd * (sp + 1) : sd * sp;
                uint32_t v = (cached >> sshift) & srcPixMask;
                uint32_t mapped = bbMapPixel(bb.src, v) & dstPixMask;
                int32_t dp = x % p;
                int32_t dshift = bb.dst.swap ? 32 - d * (dp + 1) : d * dp;
                gathered |= shl(mapped, dshift);
            }
            uint32_t mask = wi == 0 ? firstMask : wi == words - 1 ? lastMask : 0xFFFFFFFFu;
            bbStoreMasked(dstRow + 4 * word, gathered & halftone, mask, rule);
        }
    }
}

// Clips, checks the constant alpha, takes the rule-34 overlay where it applies, else the loops.
void bbCopyBits(bool lockSurfaces) {
    (void)lockSurfaces;   // forms whose bits are objects need no locking; surface forms never load
    if (!bbClip(false)) return;
    if ((bb.rule == 30 || bb.rule == 31) && (bb.sourceAlpha < 0 || bb.sourceAlpha > 255)) {
        bbFail(1565);
        return;
    }
    if (bb.rule == 34 && !bb.noSource && bb.src.depth == 32 && bb.src.form != bb.dst.form && bbAlphaOverlay()) {
        bb.affLeft = bb.dx;
        bb.affRight = bb.dx + bb.bbW;
        bb.affTop = bb.dy;
        bb.affBottom = bb.dy + bb.bbH;
        return;
    }
    transfer();
}

// A failed operation hands its detail to the failure hook and answers 0.
oop bbAnswer(oop answer) {
    if (bb.failure == 0) return answer;
    bitBltFailHook(bb.failure);
    return 0;
}

BitBltAffected bitBltAffected() { return {bb.affLeft, bb.affRight, bb.affTop, bb.affBottom, bb.bitCount, bb.failure}; }

int32_t initialiseModule() { return 1; }

const char* getModuleName() { return moduleVersion; }

int32_t moduleUnloaded(const char* name) {
    if (name && std::strcmp(name, "SurfacePlugin") == 0) surfaceQuery = surfaceLock = surfaceUnlock = nullptr;
    return 0;
}

int32_t loadBitBltFrom(oop bitBlt) {
    bb.failure = 0;
    if (bbLoad(bitBlt, false)) return 1;
    bbAnswer(0);
    return 0;
}

int32_t copyBits() {
    bb.failure = 0;
    bbCopyBits(true);
    bbAnswer(0);
    return 0;
}

int32_t copyBitsFromtoat(int32_t startX, int32_t stopX, int32_t y) {
    bb.destX = startX;
    bb.destY = y;
    bb.sourceX = startX;
    bb.width = static_cast<int64_t>(stopX) - startX;
    return copyBits();
}

// Rule 32 answers the number of pixels counted instead of the receiver.
static oop copyBitsAnswer(oop receiver, int32_t rangeDetail) {
    if (bb.failure == 0 && bb.rule == 32) {
        if (!fitsSmallInteger(bb.bitCount)) bbFail(rangeDetail);
        else return bbAnswer(makeSmallInteger(static_cast<int32_t>(bb.bitCount)));
    }
    return bbAnswer(receiver);
}

oop primitiveCopyBits(oop receiver) {
    bb.failure = 0;
    bb.sourceAlpha = -1;
    if (bbLoad(receiver, false)) bbCopyBits(true);
    return copyBitsAnswer(receiver, 3235);
}

oop primitiveCopyBitstranslucency(oop receiver, oop alpha) {
    bb.failure = 0;
    if (!isSmallInteger(alpha)) bbFail(3245);
    else if (smallIntegerValue(alpha) < 0 || smallIntegerValue(alpha) > 255) bbFail(3247);
    if (bb.failure) return bbAnswer(receiver);
    bb.sourceAlpha = smallIntegerValue(alpha);
    if (bbLoad(receiver, false)) bbCopyBits(true);
    return copyBitsAnswer(receiver, 3254);
}

// Both buffers are 1-bit rows, the destination dy + h rows high, clipped to the requested rectangle.
void sourceBLTstridedeststridedxdysxsywhruledoTile(const void* source, int32_t sourceStride, void* dest,
                                                    int32_t destStride, int32_t dx, int32_t dy, int32_t sx,
                                                    int32_t sy, int32_t w, int32_t h, int32_t rule, int32_t doTile) {
    bb.failure = 0;
    // A rule outside the table would call through no function.
    if (rule < 0 || rule >= ruleCount || !bitBltRules[rule]) {
        bbFail(2475);
        bbAnswer(0);
        return;
    }
    rawSide(&bb.dst, static_cast<uint8_t*>(dest), destStride, 32 * static_cast<int64_t>(destStride),
            static_cast<int64_t>(dy) + h);
    bb.clipX = bb.destX = dx;
    bb.clipY = bb.destY = dy;
    bb.clipW = bb.width = w;
    bb.clipH = bb.height = h;
    bb.rule = rule;
    bb.sourceAlpha = -1;
    if (w < 0 || h < 0) return;
    if (doTile == 0) {
        rawSide(&bb.src, static_cast<uint8_t*>(const_cast<void*>(source)), sourceStride,
                32 * static_cast<int64_t>(sourceStride), static_cast<int64_t>(sy) + h);
        bb.sourceX = sx;
        bb.sourceY = sy;
        bb.noSource = isTrivialRule(rule);
        bb.noHalftone = true;
    } else {
        // The pattern's height is not passed: one word serves every row.
        bb.noSource = true;
        bb.src.bits = nullptr;
        bb.src.formatFlags = 0;
        bb.sourceX = bb.sourceY = 0;
        bb.halftoneBase = static_cast<const uint32_t*>(source);
        bb.halftoneHeight = 1;
        bb.noHalftone = isTrivialRule(rule);
    }
    trimClip();
    if (!bbClip(false)) return;
    if ((rule == 30 || rule == 31)) {
        bbFail(3938);
        bbAnswer(0);
        return;
    }
    if (rule == 34 && !bb.noSource && bb.src.depth == 32 && bbAlphaOverlay()) return;
    transfer();
}

oop primBlitBytes(oop receiver, const oop* a) {
    blitBytes(receiver, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], nilOop(), 0, a[9], a[10], a[11]);
    return bb.failure ? 0 : receiver;
}

oop primFillBytes(oop receiver, const oop* a) {
    blitBytes(receiver, a[0], a[1], a[2], a[3], nilOop(), 0, 0, 0, 0, a[4], a[5], a[9], a[10], a[11]);
    return bb.failure ? 0 : receiver;
}

// The glue-called forms of 933 and 934: a failure carries its detail in failure code 0.
static uint32_t primitiveFromBlit(oop (*blit)(oop, const oop*), oop receiver, const oop* args) {
    oop answer = blit(receiver, args);
    if (answer) return answer;
    primFailWithDetail(bb.failure);
}
static uint32_t primBlitBytesEntry(oop r, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6, oop a7, oop a8, oop a9,
                                   oop a10, oop a11, oop a12) {
    const oop args[12] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    return primitiveFromBlit(primBlitBytes, r, args);
}
static uint32_t primFillBytesEntry(oop r, oop a1, oop a2, oop a3, oop a4, oop a5, oop a6, oop a7, oop a8, oop a9,
                                   oop a10, oop a11, oop a12) {
    const oop args[12] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    return primitiveFromBlit(primFillBytes, r, args);
}

// Primitives 933 and 934, the function list for the environment table, then the module's own start.
void registerBitBltPrimitives() {
    registerPrimitive(933, reinterpret_cast<const void*>(primBlitBytesEntry), 12);
    registerPrimitive(934, reinterpret_cast<const void*>(primFillBytesEntry), 12);
    bitBltNamedFunctions = bitBltFunctionTable;
    initialiseModule();
}

// Empty rule slots exactly where no rule is defined, the masks 2^n - 1, every function row complete.
const char* verifyBitBltTables() {
    static const int32_t empty[] = {16, 17, 22, 23, 33, 35, 36};
    for (int32_t r = 0; r < ruleCount; r++) {
        bool shouldBeEmpty = false;
        for (int32_t e : empty) shouldBeEmpty |= e == r;
        if (shouldBeEmpty != (bitBltRules[r] == nullptr)) return "rule table slot filled or empty out of place";
    }
    for (uint32_t n = 0; n <= 32; n++)
        if (bitBltMasks[n] != (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1)) return "mask table entry wrong";
    for (uint32_t i = 0; i < bitBltFunctionCount; i++) {
        const NamedFunction& f = bitBltFunctionTable[i];
        if (!f.module || std::strcmp(f.module, moduleName) != 0 || !f.function || !f.address)
            return "named-function row incomplete";
    }
    if (bitBltFunctionTable[bitBltFunctionCount].module) return "named-function table not ended";
    return nullptr;
}
