// Fonts and text: font descriptions, font listing, character widths and the text-drawing primitives.
#include "platpc/ntFonts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntHandles.h"
#include "platpc/ntWindows.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// The listing buffer starts at this size and grows by it. One step always makes room, because a
// description is built in a 160-byte array and so never exceeds 160 bytes with its terminator.
constexpr uint32_t listingChunk = 4096;
constexpr uint32_t familyLimit = 512;
constexpr uint32_t byteChunk = 1024, twoByteChunk = 2047;
// 256 entries of 16 bits each, so any source byte is a valid index into a table that passed the
// size check.
constexpr uint32_t translationTableBytes = 512;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }

// Answers value, servicing pending interrupts first so that what the GDI let through is seen at once.
uint32_t answerPolling(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

// True for a non-pointer object (not nil, not immediate).
bool isBytes(oop x) { return isObjectRef(x) && x != 0 && x != nilOop() && !hasPtrs(hdr(x)); }
// True for a pointer object with at least one slot.
bool hasSlots(oop x) { return isObjectRef(x) && x != 0 && x != nilOop() && hasPtrs(hdr(x)) && objDataSize(hdr(x)) >= 4; }
// Slot 0 of a pointer object when it is a byte object of at least minBytes, else 0.
oop byteSlot0(oop receiver, uint32_t minBytes)
{
    // The slot count is checked before slot 0 is read, so an object without slots answers 0. With
    // minBytes 0 even an empty byte object is accepted, which suits callers that only check the
    // receiver's shape.
    if (!hasSlots(receiver)) return 0;
    oop s = objBody(hdr(receiver))[0];
    return isBytes(s) && objDataSize(hdr(s)) >= minBytes ? s : 0;
}

// The name of a character set as descriptions write it.
void charSetName(BYTE set, char* out, size_t size)
{
    // These names must stay in step with the ones parseFontDescription compares against, or a
    // listed font could not be created again. Character set 238, for example, is written
    // "special238" and read back as 238.
    switch (set) {
        case ANSI_CHARSET: std::snprintf(out, size, "ansi"); break;
        case SYMBOL_CHARSET: std::snprintf(out, size, "symbol"); break;
        case SHIFTJIS_CHARSET: std::snprintf(out, size, "kanji"); break;
        case OEM_CHARSET: std::snprintf(out, size, "oem"); break;
        default: std::snprintf(out, size, "special%d", set); break;
    }
}

// The state of one listing: descriptions, families, and the current family's flags.
struct Listing {
    // Descriptions lie back to back, each with its terminator. used is the offset just past the
    // last terminator and lastOffset is where the last description begins.
    char* text;
    uint32_t capacity, used, lastOffset, count;
    // Entry 0 is filled before the enumeration starts, so familyCount is at least 1 whenever
    // familyProc runs.
    char families[familyLimit][LF_FACESIZE];
    uint32_t familyCount;
    // Set by fontProc and cleared before each family; it decides whether the family still needs
    // its height-0 entry.
    int scalableSeen;
    char templateText[160];
    // Once set it stays set: later appends do nothing, and both the enumeration and the loop over
    // families stop early.
    int outOfMemory;
};

// Appends one description unless it is empty or repeats the last one; grows the buffer by 4096.
void appendDescription(Listing* l, const char* d)
{
    size_t n = std::strlen(d);
    if (n == 0 || l->outOfMemory) return;
    // Only the directly preceding description is compared, so equal ones with another between them
    // are both kept.
    if (l->count && std::strcmp(l->text + l->lastOffset, d) == 0) return;
    // With 4090 bytes used and a 20-character description, 4090 + 21 = 4111 exceeds 4096, so the
    // buffer grows to 8192.
    if (l->used + n + 1 > l->capacity) {
        char* grown = static_cast<char*>(std::realloc(l->text, l->capacity + listingChunk));
        // A failed realloc leaves the old block valid. It stays in l->text, and enumerateFonts
        // frees it.
        if (!grown) {
            l->outOfMemory = 1;
            return;
        }
        l->text = grown;
        l->capacity += listingChunk;
    }
    std::memcpy(l->text + l->used, d, n + 1);
    l->lastOffset = l->used;
    l->used += static_cast<uint32_t>(n + 1);
    l->count++;
}

// Collects family names: each differs from the last one added and from the first.
int CALLBACK familyProc(const LOGFONTA* font, const TEXTMETRICA*, DWORD, LPARAM data)
{
    auto* l = reinterpret_cast<Listing*>(data);
    // Answering 0 ends the enumeration, so families beyond the limit are left out rather than
    // written past the array.
    if (l->familyCount >= familyLimit) return 0;
    const char* face = font->lfFaceName;
    // Index familyCount - 1 relies on the seeded entry 0. A name equal to that entry is skipped
    // because the family is already listed, wherever the system reports it.
    if (std::strcmp(face, l->families[l->familyCount - 1]) == 0 || std::strcmp(face, l->families[0]) == 0) return 1;
    std::snprintf(l->families[l->familyCount++], LF_FACESIZE, "%s", face);
    return 1;
}

// Writes one font of a family as a description, and the family's height-0 template.
int CALLBACK fontProc(const LOGFONTA* font, const TEXTMETRICA*, DWORD fontType, LPARAM data)
{
    auto* l = reinterpret_cast<Listing*>(data);
    char set[24];
    charSetName(font->lfCharSet, set, sizeof set);
    int32_t height = font->lfHeight;
    // A font that is not a raster font can be scaled to any height, so it is described with height
    // 0 instead of the size the system happened to report.
    if (!(fontType & RASTER_FONTTYPE)) {
        height = 0;
        l->scalableSeen = 1;
    }
    char d[160];
    // The field order must match the sscanf in parseFontDescription. A TrueType font of weight 400
    // gives, for example, "Arial~0~400~0~0~0~ansi~4".
    const char* format = "%s~%i~%i~%i~%i~%i~%s~%i";
    std::snprintf(d, sizeof d, format, font->lfFaceName, height, static_cast<int>(font->lfWeight), font->lfItalic,
                  font->lfUnderline, font->lfStrikeOut, set, static_cast<int>(fontType));
    appendDescription(l, d);
    // Each call overwrites the template, so after the enumeration it describes the last font of
    // the family. enumerateFonts appends it only when no scalable font was seen.
    std::snprintf(l->templateText, sizeof l->templateText, format, font->lfFaceName, 0,
                  static_cast<int>(font->lfWeight), font->lfItalic, font->lfUnderline, font->lfStrikeOut, set,
                  static_cast<int>(fontType));
    return l->outOfMemory ? 0 : 1;
}

// The 128-byte sample of one character code: 128 single bytes, or 64 double-byte characters.
bool widthSample(uint32_t code, char* sample)
{
    // For code 65 both bytes are 65, giving 128 equal characters. For code 0x8140 the sample
    // repeats 0x81, 0x40, giving 64 characters. The result tells the caller which divisor applies.
    char l = static_cast<char>(code & 0xFF);
    char h = code > 255 ? static_cast<char>(code >> 8) : l;
    for (int i = 0; i < 128; i += 4) {
        sample[i] = h;
        sample[i + 1] = l;
        sample[i + 2] = h;
        sample[i + 3] = l;
    }
    return code > 255;
}

// The Float object holding v, or 0.
oop newFloat(float v)
{
    ObjectHeader* f = allocObject(sysOop(floatClassOopX), 4, flagsBytes, 0);
    if (!f) return 0;
    std::memcpy(objBody(f), &v, 4);
    return oopOf(f);
}

// The handle in word 0 of a byte object.
template <typename H> H handleWord(oop bytes, uint32_t i = 0)
{
    // The registry and the holders store handles as 32-bit words; going through uintptr_t widens
    // the word without sign extension.
    return reinterpret_cast<H>(static_cast<uintptr_t>(objBody(hdr(bytes))[i]));
}

// 908: a screen font from a description: {holder, ascent + external leading, descent}.
uint32_t primCreateFont(oop receiver, oop description)
{
    if (!byteSlot0(receiver, 0)) return fail(4, 1);
    // The limit keeps the copy and its terminator inside text.
    if (!isBytes(description) || objDataSize(hdr(description)) > fontDescriptionLimit) return fail(3, 1);
    char text[fontDescriptionLimit + 1];
    uint32_t n = objDataSize(hdr(description));
    std::memcpy(text, objBody(hdr(description)), n);
    text[n] = 0;
    LOGFONTA probe;
    // A zero byte inside the description makes strlen shorter than n and is rejected. Parsing here
    // as well lets a malformed description fail with code 3, apart from code 9 for a font the
    // system would not make.
    if (std::strlen(text) != n || !parseFontDescription(text, &probe)) return fail(3, 1);
    HDC screen = GetDC(nullptr);
    TEXTMETRICA tm;
    HFONT font = fontFromDescription(screen, text, &tm);
    // Read before ReleaseDC, which could replace the error code.
    DWORD error = GetLastError();
    ReleaseDC(nullptr, screen);
    if (!font) return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(error))), 1);
    // Device context 0 marks a screen font for primCharacterWidths. newFontAnswer deletes the font
    // when it fails, so nothing is left to clean up here.
    oop answer = newFontAnswer(font, tm, 0, 0);
    return answer ? answerPolling(answer) : fail(1, 1);
}

// 916: the widths of the codes first, first + 1, ... into the indexed slots of widths.
uint32_t primCharacterWidths(oop receiver, oop first, oop widths)
{
    oop holder = byteSlot0(receiver, fontHolderBytes);
    if (!holder) return fail(4, 2);
    if (!isSmallInteger(first) || !isObjectRef(widths) || widths == 0 || widths == nilOop() || !hasPtrs(hdr(widths)))
        return fail(3, 2);
    // Named slots come before the indexed ones, so code first + i goes to slot named + i. An
    // object with no indexed slots gives n = 0 and nothing is written.
    uint32_t named = classNamedCount(classOf(widths));
    uint32_t slots = objDataSize(hdr(widths)) / 4;
    uint32_t n = slots > named ? slots - named : 0;
    int32_t start = smallIntegerValue(first);
    // The sum is taken in 64 bits so it cannot wrap. The last code may be 65535: start 65530 with
    // 6 slots passes, with 7 it fails.
    if (start < 0 || int64_t{start} + n > 65536) return fail(3, 2);
    HFONT font = handleWord<HFONT>(holder, 0);
    HDC dc = handleWord<HDC>(holder, 1);
    uint32_t asFloats = objBody(hdr(holder))[2];
    // Only a context obtained here is released below; one from the holder is borrowed.
    bool screen = dc == nullptr;
    if (screen) dc = GetDC(nullptr);
    HGDIOBJ displaced = SelectObject(dc, font);
    int32_t overhang = 0;
    // The high bit of GetVersion is set on the Windows 9x family. Only there is the overhang,
    // which is added once to a whole run of text, taken off the measured extent.
    if (GetVersion() & 0x80000000u) {
        TEXTMETRICA tm;
        if (GetTextMetricsA(dc, &tm)) overhang = tm.tmOverhang;
    }
    bool failed = false;
    for (uint32_t i = 0; i < n; i++) {
        char sample[128];
        bool doubleByte = widthSample(static_cast<uint32_t>(start) + i, sample);
        SIZE extent = {0, 0};
        GetTextExtentPoint32A(dc, sample, 128, &extent);
        // Averaging over a long run keeps the fraction of a pixel. An extent of 960 with no
        // overhang gives 960 / 128 = 7.5, stored as the Float 7.5 or rounded to the SmallInteger
        // 8.
        float w = static_cast<float>(extent.cx - overhang) / (doubleByte ? 64.0f : 128.0f);
        if (asFloats == 0) {
            objBody(hdr(widths))[named + i] = makeSmallInteger(static_cast<int32_t>(w + 0.5f));
        } else {
            oop f = newFloat(w);
            if (!f) {
                // Leaving the loop instead of returning lets the context be restored and released
                // first. Slots filled before the failure keep their new widths.
                failed = true;
                break;
            }
            storeOop(hdr(widths), named + i, f);
        }
    }
    // The font must not stay selected, since a font selected into a context cannot be deleted
    // properly.
    SelectObject(dc, displaced);
    if (screen) ReleaseDC(nullptr, dc);
    if (failed) return fail(1, 2);
    return answerPolling(receiver);
}

// 980: deletes the font of the receiver's holder and forgets it.
uint32_t primDeleteFont(oop receiver)
{
    oop holder = byteSlot0(receiver, 4);
    if (!holder) return fail(0, 0);
    HFONT font = handleWord<HFONT>(holder);
    DeleteObject(font);
    // Dropping the registry entry keeps freeAllRegisteredHandles from deleting the same handle
    // value again at exit.
    unregisterHandle(font, registryTypeFont);
    return receiver;
}

// 977: the descriptions of every screen font.
uint32_t primListFonts(oop receiver)
{
    if (!byteSlot0(receiver, 0)) return fail(4, 0);
    HDC screen = GetDC(nullptr);
    int32_t error = 0;
    oop answer = enumerateFonts(screen, drawableWindow, &error);
    ReleaseDC(nullptr, screen);
    // The code is 2 when the listing ran out of C memory or found nothing, and 1 when the answer
    // could not be allocated.
    if (!answer) return fail(static_cast<uint32_t>(error), 0);
    return answerPolling(answer);
}

// Draws prepared bytes in chunks from (x, y), advancing x; narrows a tiled clip box to what was drawn.
void drawChunks(DrawContext* ctx, const char* bytes, uint32_t count, uint32_t chunk, int32_t x, int32_t y)
{
    int32_t largest = 0;
    // 2500 bytes with a chunk of 1024 are drawn as 1024, 1024 and 452; a count of 0 draws nothing.
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < chunk ? count - done : chunk;
        TextOutA(ctx->dc, x, y, bytes + done, static_cast<int>(n));
        done += n;
        // The extent is needed to place the next chunk or to narrow the clip box, so the last
        // chunk of an untiled drawing is not measured.
        if (done < count || ctx->tiled) {
            SIZE extent = {0, 0};
            // done has already moved past the chunk, so done - n is where it starts.
            GetTextExtentPoint32A(ctx->dc, bytes + done - n, static_cast<int>(n), &extent);
            x += extent.cx;
            if (extent.cy > largest) largest = extent.cy;
        }
    }
    if (ctx->tiled) {
        // The box only ever shrinks. Here x is the right end of all chunks and largest is the
        // greatest chunk height.
        if (x < ctx->clipBox.right) ctx->clipBox.right = x;
        if (y + largest < ctx->clipBox.bottom) ctx->clipBox.bottom = y + largest;
    }
}

// True for SmallIntegers 1 <= start <= stop <= size, read into s and e.
bool rangeValue(oop start, oop stop, uint32_t size, uint32_t* s, uint32_t* e)
{
    if (!isSmallInteger(start) || !isSmallInteger(stop)) return false;
    int32_t a = smallIntegerValue(start), b = smallIntegerValue(stop);
    // The range is one-based and inclusive, so an empty range fails: with size 5, 2 to 5 passes
    // and 3 to 2 does not. The first two tests make b positive, so the cast to unsigned keeps its
    // value.
    if (a < 1 || a > b || static_cast<uint32_t>(b) > size) return false;
    *s = static_cast<uint32_t>(a);
    *e = static_cast<uint32_t>(b);
    return true;
}

// 957 and 1220: string[start..stop] through the translation table, at the Point on the baseline.
uint32_t primDrawString(oop gc, oop string, oop start, oop stop, oop at, oop table)
{
    uint32_t s, e;
    int32_t px, py;
    if (!isBytes(string) || !rangeValue(start, stop, objDataSize(hdr(string)), &s, &e) || !pointValue(at, &px, &py) ||
        !isBytes(table) || objDataSize(hdr(table)) < translationTableBytes)
        return fail(0, 5);
    DrawContext ctx;
    // From here on every exit has to go through gcReleaseDC with the same context and mask.
    if (!gcPrepareDC(gc, &ctx, prepMaskText)) return fail(0, 5);
    uint32_t count = e - s + 1;
    char* bytes = static_cast<char*>(std::malloc(count));
    if (!bytes) {
        gcReleaseDC(gc, &ctx, prepMaskText);
        return fail(0, 5);
    }
    // start is one-based, hence the - 1.
    const auto* source = reinterpret_cast<const uint8_t*>(objBody(hdr(string))) + s - 1;
    const auto* map = reinterpret_cast<const uint16_t*>(objBody(hdr(table)));
    for (uint32_t i = 0; i < count; i++) {
        uint16_t v = map[source[i]];
        // An entry above 255 does not fit the single-byte text. Since the whole range is
        // translated before drawing, the primitive fails with nothing drawn.
        if (v > 255) {
            std::free(bytes);
            gcReleaseDC(gc, &ctx, prepMaskText);
            return fail(0, 5);
        }
        bytes[i] = static_cast<char>(v);
    }
    drawChunks(&ctx, bytes, count, byteChunk, px + ctx.offsetX, py + ctx.offsetY);
    std::free(bytes);
    gcReleaseDC(gc, &ctx, prepMaskText);
    return gc;
}

// 975 and 1223: a two-byte string's elements as multi-byte text, a value above 255 as high then low byte.
uint32_t primDrawTwoByteString(oop gc, oop string, oop start, oop stop, oop at)
{
    uint32_t s, e;
    int32_t px, py;
    // The range counts 16-bit elements, so the byte size is halved; an odd last byte is out of
    // reach.
    if (!isBytes(string) || !rangeValue(start, stop, objDataSize(hdr(string)) / 2, &s, &e) || !pointValue(at, &px, &py))
        return fail(0, 4);
    uint32_t count = e - s + 1;
    // Room for the worst case, in which every element takes two bytes. Conversion comes before
    // gcPrepareDC, so a failure here has no context to release.
    char* bytes = static_cast<char*>(std::malloc(2 * count));
    if (!bytes) return fail(0, 4);
    const auto* source = reinterpret_cast<const uint16_t*>(objBody(hdr(string))) + s - 1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t v = source[i];
        // The elements 65 and 0x8140 become the three bytes 0x41, 0x81, 0x40, which is why n can
        // lie anywhere between count and 2 * count.
        if (v > 255) bytes[n++] = static_cast<char>(v >> 8);
        bytes[n++] = static_cast<char>(v & 0xFF);
    }
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskText)) {
        std::free(bytes);
        return fail(0, 4);
    }
    drawChunks(&ctx, bytes, n, twoByteChunk, px + ctx.offsetX, py + ctx.offsetY);
    std::free(bytes);
    gcReleaseDC(gc, &ctx, prepMaskText);
    return gc;
}

// 976 and 1221: one character: one byte below 256, else its high and low bytes.
uint32_t primDrawCharacter(oop gc, oop code, oop at)
{
    int32_t px, py;
    if (!isSmallInteger(code) || smallIntegerValue(code) < 0 || smallIntegerValue(code) > 65535 ||
        !pointValue(at, &px, &py))
        return fail(0, 2);
    int32_t c = smallIntegerValue(code);
    // High byte first, as in the two-byte strings. Code 65 gives {0, 65}, and drawing starts at
    // the second byte with length 1.
    char bytes[2] = {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    DrawContext ctx;
    if (!gcPrepareDC(gc, &ctx, prepMaskText)) return fail(0, 2);
    drawChunks(&ctx, c < 256 ? bytes + 1 : bytes, c < 256 ? 1 : 2, byteChunk, px + ctx.offsetX, py + ctx.offsetY);
    gcReleaseDC(gc, &ctx, prepMaskText);
    return gc;
}

}  // namespace

// A font-making primitive's answer for font, registered; 0, the font deleted, when one cannot be had.
oop newFontAnswer(HFONT font, const TEXTMETRICA& tm, uint32_t dc, uint32_t floatWidths)
{
    ObjectHeader* holder = allocObject(sysOop(byteArrayClassOopX), fontHolderBytes, flagsBytes, 0);
    ObjectHeader* answer = holder ? allocObject(sysOop(arrayClassOopX), 12, flagsPointers, nilOop()) : nullptr;
    // The caller gives up the font on every path: it is registered, or it is deleted when either
    // allocation or the registration fails.
    if (!answer || !registerHandle(font, registryTypeFont)) {
        DeleteObject(font);
        return 0;
    }
    // Taken after registerHandle, which may allocate to grow the registry; the collectors can move
    // object bodies, so an earlier pointer could be stale.
    uint32_t* h = objBody(holder);
    h[0] = addressOf(font);
    h[1] = dc;
    h[2] = floatWidths;
    // The holder is a heap object and goes through storeOop; the SmallIntegers below refer to no
    // object and are written directly.
    storeOop(answer, 0, oopOf(holder));
    objBody(answer)[1] = makeSmallInteger(tm.tmAscent + tm.tmExternalLeading);
    objBody(answer)[2] = makeSmallInteger(tm.tmDescent);
    return oopOf(answer);
}

// The optional trailing fields are zero: every member not read stays 0.
bool parseFontDescription(FontDescription description, LOGFONTA* font)
{
    std::memset(font, 0, sizeof *font);
    size_t n = std::strlen(description);
    // Each buffer holds the description, the six-character suffix and a terminator. The %[^~]
    // conversions have no width limit, so face and set need this full size to take any field.
    char* copy = static_cast<char*>(std::malloc(n + 8));
    char* face = static_cast<char*>(std::malloc(n + 8));
    char* set = static_cast<char*>(std::malloc(n + 8));
    bool ok = copy && face && set;
    if (ok) {
        std::memcpy(copy, description, n);
        std::memcpy(copy + n, "-0-0-0", 7);
        int height = 0, weight = 0, italic = 0, underline = 0, strikeOut = 0, type = 0, width = 0, escapement = 0,
            orientation = 0;
        // %i also reads octal and hexadecimal, so "010" means 8. Scanning stops at the first
        // mismatch and later variables keep their 0.
        int fields = std::sscanf(copy, "%[^~]~%i~%i~%i~%i~%i~%[^~]~%i~%i~%i~%i", face, &height, &weight, &italic,
                                 &underline, &strikeOut, set, &type, &width, &escapement, &orientation);
        int special = 0;
        // Eight fields reach from the face to the font type. The type must be present but is not
        // used in the LOGFONT; width, escapement and orientation are optional.
        ok = fields >= 8;
        if (ok) {
            if (std::strcmp(set, "ansi") == 0) font->lfCharSet = ANSI_CHARSET;
            else if (std::strcmp(set, "symbol") == 0) font->lfCharSet = SYMBOL_CHARSET;
            else if (std::strcmp(set, "oem") == 0) font->lfCharSet = OEM_CHARSET;
            else if (std::strcmp(set, "kanji") == 0) font->lfCharSet = SHIFTJIS_CHARSET;
            else if (std::sscanf(set, "special%d", &special) == 1) font->lfCharSet = static_cast<BYTE>(special);
            else ok = false;
        }
        if (ok) {
            // Longer face names are cut to 31 characters so that the terminator fits.
            std::snprintf(font->lfFaceName, LF_FACESIZE, "%s", face);
            font->lfHeight = height;
            font->lfWeight = weight;
            font->lfItalic = static_cast<BYTE>(italic);
            font->lfUnderline = static_cast<BYTE>(underline);
            font->lfStrikeOut = static_cast<BYTE>(strikeOut);
            font->lfWidth = width;
            font->lfEscapement = escapement;
            font->lfOrientation = orientation;
        }
    }
    std::free(copy);
    std::free(face);
    std::free(set);
    return ok;
}

// Text is aligned on the baseline; the font is handed back deselected, owned by the caller.
HFONT fontFromDescription(HDC dc, FontDescription description, TEXTMETRICA* textMetric)
{
    LOGFONTA logFont;
    if (!parseFontDescription(description, &logFont)) return nullptr;
    // The alignment is not restored, so the context stays baseline-aligned after the call.
    SetTextAlign(dc, TA_BASELINE);
    HFONT font = CreateFontIndirectA(&logFont);
    if (!font) return nullptr;
    HGDIOBJ displaced = SelectObject(dc, font);
    BOOL measured = GetTextMetricsA(dc, textMetric);
    // Deselected before the DeleteObject below, because a font must not be deleted while a context
    // holds it.
    SelectObject(dc, displaced);
    if (!measured) {
        DeleteObject(font);
        return nullptr;
    }
    return font;
}

// The family list: the printer's current face or "System" first, then every family dc offers.
static void enumerateFontFamilies(HDC dc, uint32_t drawableKind, Listing* l)
{
    if (drawableKind == drawablePrinter) {
        // If the face cannot be read, entry 0 stays an empty name.
        if (!GetTextFaceA(dc, LF_FACESIZE, l->families[0])) l->families[0][0] = 0;
    } else {
        std::snprintf(l->families[0], LF_FACESIZE, "System");
    }
    // Must be set before the enumeration, because familyProc compares with entry familyCount - 1.
    l->familyCount = 1;
    EnumFontFamiliesA(dc, nullptr, reinterpret_cast<FONTENUMPROCA>(familyProc), reinterpret_cast<LPARAM>(l));
}

// Families first, then every font of each family.
oop enumerateFonts(HDC dc, uint32_t drawableKind, int32_t* error)
{
    // calloc supplies the zero counts and flags the callbacks start from. The family table alone
    // takes 16 KB, so the record is kept off the stack.
    auto* l = static_cast<Listing*>(std::calloc(1, sizeof(Listing)));
    char* text = static_cast<char*>(std::malloc(listingChunk));
    if (!l || !text) {
        std::free(l);
        std::free(text);
        *error = 2;
        return 0;
    }
    l->text = text;
    l->capacity = listingChunk;
    enumerateFontFamilies(dc, drawableKind, l);
    for (uint32_t f = 0; f < l->familyCount && !l->outOfMemory; f++) {
        l->scalableSeen = 0;
        l->templateText[0] = 0;
        // The callbacks run before this call returns, so the flag and template tested next belong
        // to this family.
        EnumFontFamiliesA(dc, l->families[f], reinterpret_cast<FONTENUMPROCA>(fontProc), reinterpret_cast<LPARAM>(l));
        // A family with only raster fonts, say of heights 13 and 16, gets a third description with
        // height 0, as scalable fonts have.
        if (!l->scalableSeen && l->templateText[0]) appendDescription(l, l->templateText);
    }
    oop answer = 0;
    if (l->outOfMemory || l->count == 0) {
        *error = 2;
    } else {
        ObjectHeader* array = allocObject(sysOop(arrayClassOopX), 4 * l->count, flagsPointers, nilOop());
        const char* d = l->text;
        for (uint32_t i = 0; array && i < l->count; i++) {
            uint32_t n = static_cast<uint32_t>(std::strlen(d));
            oop s = newStringFromC(d, n);
            // Clearing array ends the loop and marks the failure, so a partly filled array is
            // never answered.
            if (!s) {
                array = nullptr;
                break;
            }
            storeOop(array, i, s);
            // Steps over the terminator to the next description.
            d += n + 1;
        }
        if (array) answer = oopOf(array);
        else *error = 1;
    }
    std::free(l->text);
    std::free(l);
    return answer;
}

// Text primitives answer under a second number as well.
void registerFontPrimitives()
{
    struct Row {
        // alias 0 means the primitive has no second number.
        uint32_t number, alias;
        const void* function;
        uint32_t argCount;
    };
    // argCount leaves out the receiver: primDrawString takes six parameters and is entered with 5.
    // It must agree with the count the function passes to fail.
    const Row rows[] = {
        {908, 0, reinterpret_cast<const void*>(primCreateFont), 1},
        {916, 0, reinterpret_cast<const void*>(primCharacterWidths), 2},
        {980, 0, reinterpret_cast<const void*>(primDeleteFont), 0},
        {977, 0, reinterpret_cast<const void*>(primListFonts), 0},
        {957, 1220, reinterpret_cast<const void*>(primDrawString), 5},
        {975, 1223, reinterpret_cast<const void*>(primDrawTwoByteString), 4},
        {976, 1221, reinterpret_cast<const void*>(primDrawCharacter), 2},
    };
    for (const Row& r : rows) {
        registerPrimitive(r.number, r.function, r.argCount);
        if (r.alias) registerPrimitive(r.alias, r.function, r.argCount);
    }
}
