// Printing: text and PostScript files sent to the default printer, and the default printer opened as a drawable.
#include "platpc/ntPrint.h"

#include <commdlg.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntDrawModel.h"
#include "platpc/ntFonts.h"
#include "platpc/ntHandles.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

namespace {

// Prints to the default printer in two ways. The file printers open a printer, run a whole
// document and free what they opened before they return. The primitives work on a PrinterRecord
// made by primOpenPrinter, whose DC and DEVMODE stay registered until primReleasePrinter;
// printerOf finds and checks that record for the later calls. Page setup edits the shared DEVMODE
// and applies it with ResetDCA, after which the point mapping has to be set again. A document runs
// in the order start document, start page, drawing, end page, end document, and the caller keeps
// that order.
constexpr int physicalPageSizeEscape = 12;   // GETPHYSPAGESIZE
constexpr int queryEscapeSupport = 8;        // QUERYESCSUPPORT
constexpr int passThroughEscape = 19;        // PASSTHROUGH
constexpr int postScriptPassThroughEscape = 4115;
constexpr int reservedLines = 7, firstLineOffset = 2;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// The value itself, or through the interrupt service when an interrupt waits.
uint32_t deliverPolling(oop value) { return anyInterruptPending() ? primReturnAndPoll(value) : value; }

// Records hold handles as 32-bit words. This cast and the next turn a word back into a handle and
// check nothing; the check is the registry lookup with serialForHandle.
HDC asDC(uint32_t word) { return reinterpret_cast<HDC>(static_cast<uintptr_t>(word)); }
HGLOBAL asGlobal(uint32_t word) { return reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(word)); }

// The printer record of a receiver whose slot 0 holds at least 24 bytes, with its DC and DEVMODE
// both still registered (a released or forged record names none), or 0.
PrinterRecord* printerOf(oop receiver) {
    // The reference tests come first because hdr() may be applied only to a real object; the size
    // test then makes slot 0 readable.
    if (!isObjectRef(receiver) || receiver == 0 || receiver == nilOop() || !hasPtrs(hdr(receiver)) ||
        objDataSize(hdr(receiver)) < 4)
        return nullptr;
    oop s = objBody(hdr(receiver))[0];
    // The record must be a byte object of full size, since its words are read next as raw handles
    // and not as object references.
    if (!isObjectRef(s) || s == 0 || s == nilOop() || hasPtrs(hdr(s)) || objDataSize(hdr(s)) < sizeof(PrinterRecord))
        return nullptr;
    auto* record = reinterpret_cast<PrinterRecord*>(objBody(hdr(s)));
    // The words come from an object the image can write, so they count as handles only when the
    // registry knows them under the right type.
    if (record->dc == 0 || record->devMode == 0 || serialForHandle(asDC(record->dc), registryTypePrinterDC) == 0 ||
        serialForHandle(asGlobal(record->devMode), registryTypeDevMode) == 0)
        return nullptr;
    // The pointer leads into the object's own body; it is not a copy.
    return record;
}

// A 16-bit DEVMODE field.
void putDevModeWord(HGLOBAL devMode, uint32_t offset, uint16_t value) {
    // The DEVMODE is a global memory handle, so it has a usable address only between lock and
    // unlock. When the lock fails the field is left as it was and the caller is not told.
    auto* bytes = static_cast<uint8_t*>(GlobalLock(devMode));
    if (!bytes) return;
    std::memcpy(bytes + offset, &value, 2);
    GlobalUnlock(devMode);
}

// ResetDCA with the changed DEVMODE.
bool resetPrinter(PrinterRecord* p) {
    // ResetDCA gives back the same DC handle on success, so the handle in the record and its
    // registration stay valid and the result is needed only as a yes or no.
    auto* mode = static_cast<DEVMODEA*>(GlobalLock(asGlobal(p->devMode)));
    if (!mode) return false;
    HDC reset = ResetDCA(asDC(p->dc), mode);
    GlobalUnlock(asGlobal(p->devMode));
    return reset != nullptr;
}

// Anisotropic mapping restored after page changes.
bool restoreMapping(HDC dc) { return SetMapMode(dc, MM_ANISOTROPIC) != 0 && setPrinterMapping(dc) == 1; }

// The page's size in points.
int pageWidthPoints(HDC dc) { return GetDeviceCaps(dc, HORZSIZE) * 720 / 254; }
// Millimetres to points in integers: mm / 25.4 * 72 is mm * 720 / 254, rounded down. A4 gives 297
// * 720 / 254 = 841 high and 210 * 720 / 254 = 595 wide.
int pageHeightPoints(HDC dc) { return GetDeviceCaps(dc, VERTSIZE) * 720 / 254; }

// A new 4-byte Float, or 0.
oop newFloat(float value) {
    // The object holds four raw bytes, the float's own bit pattern, which floatValue copies out
    // the same way.
    ObjectHeader* h = allocObject(sysOop(floatClassOopX), 4, flagsBytes, 0);
    if (!h) return 0;
    std::memcpy(objBody(h), &value, 4);
    return oopOf(h);
}

// A Float object's value, or false for anything else.
bool floatValue(oop x, float* out) {
    // The class must be exactly Float; a SmallInteger or an object of another class is refused,
    // and *out is then left untouched.
    if (!isObjectRef(x) || x == 0 || x == nilOop() || hasPtrs(hdr(x)) || classOf(x) != sysOop(floatClassOopX) ||
        objDataSize(hdr(x)) < 4)
        return false;
    std::memcpy(out, objBody(hdr(x)), 4);
    return true;
}

// A colour argument of 1234: a SmallInteger or a 4-byte Integer, negated when negative.
bool colourArgument(oop value, uint32_t* out) {
    // A negative value loses its sign: -255 becomes 255, which quadOf turns into pure red.
    int32_t v;
    if (isSmallInteger(value)) v = smallIntegerValue(value);
    else if (!isObjectRef(value) || value == 0 || value == nilOop() || oopToCInteger(&v, value, 0, 4) != 1) return false;
    *out = static_cast<uint32_t>(v < 0 ? -v : v);
    return true;
}

// Exchanges row i with row height - 1 - i.
void reverseRows(uint8_t* bits, uint32_t rowBytes, uint32_t height) {
    // Stopping at height / 2 swaps a pair once and leaves the middle row of an odd height in
    // place: with 5 rows, 0 and 4 change places, then 1 and 3. A second call therefore restores
    // the first order. rowBytes must be a multiple of 4, because whole words are exchanged.
    for (uint32_t i = 0; i < height / 2; i++) {
        auto* a = reinterpret_cast<uint32_t*>(bits + i * rowBytes);
        auto* b = reinterpret_cast<uint32_t*>(bits + (height - 1 - i) * rowBytes);
        for (uint32_t k = 0; k < rowBytes / 4; k++) {
            uint32_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

// An RGBQUAD of a 0x00BBGGRR colour.
RGBQUAD quadOf(uint32_t colour) {
    // RGBQUAD starts with blue, so the colour's high byte goes first: 0x0000FF gives blue 0, green
    // 0, red 255.
    return RGBQUAD{static_cast<BYTE>(colour >> 16), static_cast<BYTE>(colour >> 8), static_cast<BYTE>(colour), 0};
}

}  // namespace

// GDI calls this while a job is being printed. The dispatched messages run this thread's window
// procedures inside the printing call, so they can run before that call has returned.
BOOL CALLBACK printAbortProc(HDC, int code) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // TRUE lets the job go on; FALSE cancels it.
    return code == 0 ? TRUE : FALSE;
}

int setPrinterMapping(HDC dc) {
    BOOL window = SetWindowExtEx(dc, pageWidthPoints(dc), pageHeightPoints(dc), nullptr);
    BOOL viewport = SetViewportExtEx(dc, GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES), nullptr);
    return window && viewport ? 1 : 0;
}

// On success the caller owns the DC and both global handles and must free them.
bool openDefaultPrinter(PRINTDLGA* dialog) {
    using PrintDialogFn = BOOL(WINAPI*)(PRINTDLGA*);
    // The entry is looked up on first use and kept; a failed lookup leaves it null, so the next
    // call tries again.
    static PrintDialogFn printDialog = nullptr;
    if (!printDialog)
        printDialog = reinterpret_cast<PrintDialogFn>(
            reinterpret_cast<void*>(systemLibraryEntry("comdlg32.dll", "PrintDlgA")));
    // PD_RETURNDEFAULT requires null hDevMode and hDevNames on entry, which the clearing provides.
    std::memset(dialog, 0, sizeof *dialog);
    dialog->lStructSize = printDialogBytes;
    dialog->Flags = printDefaultFlags;
    return printDialog && printDialog(dialog) != 0;
}

// The rows go bottom-up for the DIB and back afterwards; a depth of 0 or an extent the bits do
// not hold is refused.
int printBitmap(oop gc, oop image, oop point, uint32_t oneColor, uint32_t zeroColor) {
    // The chain from context to drawable to record to DC is checked link by link, with type and
    // size tested before a slot is read.
    if (!isObjectRef(gc) || gc == 0 || gc == nilOop() || !hasPtrs(hdr(gc)) || objDataSize(hdr(gc)) < 4) return 0;
    uint32_t* gcSlots = objBody(hdr(gc));
    oop drawable = gcSlots[gcDrawableSlot];
    if (!isObjectRef(drawable) || drawable == 0 || drawable == nilOop() || !hasPtrs(hdr(drawable)) ||
        objDataSize(hdr(drawable)) < 12)
        return 0;
    oop recordObject = objBody(hdr(drawable))[0];
    if (!isObjectRef(recordObject) || recordObject == 0 || recordObject == nilOop() || hasPtrs(hdr(recordObject)) ||
        objDataSize(hdr(recordObject)) < 20)
        return 0;
    // Word 4 of the record is PrinterRecord's dc, which is why 20 bytes are enough here. The
    // DEVMODE is not needed and not checked.
    HDC dc = asDC(objBody(hdr(recordObject))[4]);
    if (!dc || serialForHandle(dc, registryTypePrinterDC) == 0) return 0;
    int32_t px, py;
    if (!pointValue(point, &px, &py)) return 0;
    if (!isObjectRef(image) || image == 0 || image == nilOop() || !hasPtrs(hdr(image)) || objDataSize(hdr(image)) < 20)
        return 0;
    uint32_t* slots = objBody(hdr(image));
    oop bits = slots[0];
    if (!isObjectRef(bits) || bits == 0 || bits == nilOop() || hasPtrs(hdr(bits))) return 0;
    // The scale applies only when the context has all its slots and both factors are non-zero
    // Floats; otherwise it stays 1. Zero is excluded because the page size is divided by it.
    float scaleX = 1.0f, scaleY = 1.0f;
    if (objDataSize(hdr(gc)) >= 4 * gcSlotCount) {
        float sx, sy;
        if (floatValue(gcSlots[gcScaleXSlot], &sx) && floatValue(gcSlots[gcScaleYSlot], &sy) && sx != 0 && sy != 0) {
            scaleX = sx;
            scaleY = sy;
        }
    }
    // Fewer units over the same viewport make a unit larger: with scale 2 a page of 595 points
    // becomes 297 units, so the image prints at twice the size. The extent is worked out afresh
    // from the page size, so scales do not build up from call to call.
    if (!SetWindowExtEx(dc, static_cast<int>(pageWidthPoints(dc) / scaleX), static_cast<int>(pageHeightPoints(dc) / scaleY),
                        nullptr))
        return 0;
    int32_t originX = 0, originY = 0;
    if (objDataSize(hdr(gc)) > 4 * gcOriginYSlot && isSmallInteger(gcSlots[gcOriginXSlot]) &&
        isSmallInteger(gcSlots[gcOriginYSlot])) {
        originX = smallIntegerValue(gcSlots[gcOriginXSlot]);
        originY = smallIntegerValue(gcSlots[gcOriginYSlot]);
    }
    // The origin is in unscaled points and is divided to keep its place on the page: origin 100 at
    // scale 2 is unit 50. The point is already in scaled units and is added as it is.
    int x = static_cast<int>(originX / scaleX) + px, y = static_cast<int>(originY / scaleY) + py;
    for (uint32_t i = 1; i <= 4; i++)
        if (!isSmallInteger(slots[i])) return 0;
    int32_t width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
    int32_t colours = smallIntegerValue(slots[3]), depth = smallIntegerValue(slots[4]);
    // The limit of 65535 keeps depth * width + 31 within 32 bits even at depth 32.
    if (width < 0 || width > 65535 || height < 0 || height > 65535 || colours < 1 || colours > 255) return 0;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return 0;
    // Rows are padded to whole 32-bit words: 33 pixels at depth 1 need (33 + 31) / 32 = 2 words,
    // or 8 bytes.
    uint32_t rowWords = (static_cast<uint32_t>(depth) * width + 31) / 32, rowBytes = 4 * rowWords;
    // The product needs 64 bits, since 262140 bytes a row times 65535 rows is beyond 32.
    uint64_t imageSize = static_cast<uint64_t>(rowBytes) * height;
    // This bound also covers reverseRows, which writes to the same bytes.
    if (imageSize > objDataSize(hdr(bits))) return 0;
    auto* data = reinterpret_cast<uint8_t*>(objBody(hdr(bits)));
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD table[256];
    } info = {};
    // The width given is the padded one, so 33 one-bit pixels are declared as 64, while
    // StretchDIBits is asked for the true width. A positive height declares a bottom-up DIB, which
    // is why the rows must be reversed first.
    info.header = {sizeof(BITMAPINFOHEADER), static_cast<LONG>(rowWords * 32 / depth), height, 1,
                   static_cast<WORD>(depth), BI_RGB, static_cast<DWORD>(imageSize), 1000, 1000, 0, 0};
    // In the two-colour case a zeroColor of 0 means none was given and prints white, while a
    // oneColor of 0 is plain black. Passing 0 for both therefore prints black on white.
    if (colours == 1 && depth == 1) {
        info.table[0] = quadOf(zeroColor == 0 ? 0xFFFFFF : zeroColor);
        info.table[1] = quadOf(oneColor);
    } else {
        // Other images take their colours from the display's table, so a pixel value is looked up
        // as on the screen. Depths above 8 carry their colours in the pixels and do not use the
        // table.
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t e = displayDescription.colourTable[i];
            info.table[i] = RGBQUAD{static_cast<BYTE>(e >> 16), static_cast<BYTE>(e >> 8), static_cast<BYTE>(e),
                                    static_cast<BYTE>(e >> 24)};
        }
    }
    // This reverses the image object's own bits, not a copy. No return may come between here and
    // the second call, or the image would stay upside down.
    reverseRows(data, rowBytes, static_cast<uint32_t>(height));
    StretchDIBits(dc, x, y, width, height, 0, 0, width, height, data, reinterpret_cast<BITMAPINFO*>(&info),
                  DIB_RGB_COLORS, SRCCOPY);
    reverseRows(data, rowBytes, static_cast<uint32_t>(height));
    return 1;
}

// Lines in the DC's default font, linesPerPage to a page from three line heights down; a form
// feed line ejects the page.
int printTextFile(const char* path) {
    int result = 0;
    FILE* file = std::fopen(path, "r");
    if (!file) return 0;
    PRINTDLGA dialog;
    if (!openDefaultPrinter(&dialog)) {
        std::fclose(file);
        return 0;
    }
    // The device names are not used here, so they are freed at once; the DEVMODE and the DC are
    // kept for the common cleanup at the end.
    if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
    HDC dc = dialog.hDC;
    // The abort procedure has to be in place before StartDocA begins the job.
    bool ready = dialog.hDevMode && dc && SetAbortProc(dc, printAbortProc) > 0;
    DOCINFOA document = {sizeof(DOCINFOA), "PRINTER OUTPUT", nullptr, nullptr, 0};
    // The chain stops at the first failure and leaves that call's answer in result, which the
    // return turns into 0.
    ready = ready && (result = StartDocA(dc, &document)) > 0 && (result = StartPage(dc)) >= 0;
    if (ready) {
        TEXTMETRICA metric;
        GetTextMetricsA(dc, &metric);
        // The DC keeps its default MM_TEXT mode, so line heights and the page size below are both
        // in device pixels.
        int lineHeight = metric.tmHeight + metric.tmExternalLeading;
        // A height of at least 1 keeps the division below from dividing by zero.
        if (lineHeight <= 0) lineHeight = 1;
        POINT size = {0, 0};
        Escape(dc, physicalPageSizeEscape, 0, nullptr, &size);
        // A sheet 6600 pixels high with lines of 100 gives 66 - 7 = 59 lines, the first at y 300
        // and the last at 6100. Very tall lines still get one line a page.
        int linesPerPage = size.y / lineHeight - reservedLines;
        if (linesPerPage < 1) linesPerPage = 1;
        int line = 1;
        char text[textLineBytes];
        bool failed = false;
        // A line longer than 1023 characters arrives in pieces, and a piece is drawn and counted
        // as a line of its own.
        while (!failed && std::fgets(text, sizeof text, file)) {
            int length = static_cast<int>(std::strlen(text));
            if (length > 0 && text[0] == '\f') {
                // A page must be ended before the next one starts; a negative answer from either
                // call stops the printing and leads to AbortDoc.
                if ((result = EndPage(dc)) < 0 || (result = StartPage(dc)) < 0) {
                    failed = true;
                    break;
                }
                if (length > 2) {
                    TabbedTextOutA(dc, 0, 3 * lineHeight, text + 1, length - 2, 0, nullptr, 0);
                    line = 1;
                } else {
                    // Nothing was drawn, so the count starts at 0 and the increment brings it to
                    // 1, the top line of the new page.
                    line = 0;
                }
            } else {
                // The newline is cut off so that it is not drawn as a character; a last line
                // without one is drawn whole.
                int drawn = length > 0 && text[length - 1] == '\n' ? length - 1 : length;
                TabbedTextOutA(dc, 0, (line + firstLineOffset) * lineHeight, text, drawn, 0, nullptr, 0);
            }
            line++;
            // The break comes right after the last line that fits, so a new page is already open
            // when the next line is read.
            if (line > linesPerPage) {
                if ((result = EndPage(dc)) < 0 || (result = StartPage(dc)) < 0) failed = true;
                line = 1;
            }
        }
        if (!failed) {
            if (line > 1) result = EndPage(dc);
            if (result >= 0) result = EndDoc(dc);
        } else {
            AbortDoc(dc);
        }
    }
    std::fclose(file);
    // The DC can exist even when setup failed, so the cleanup stands outside the printing branch.
    if (dc) DeleteDC(dc);
    if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
    return result > 0 ? 1 : 0;
}

// "initgraphics", then the file line by line, each as a 16-bit count and its bytes.
int printPostScriptFile(const char* path) {
    int result = 0;
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    PRINTDLGA dialog;
    bool opened = openDefaultPrinter(&dialog);
    // When no printer was opened, the dialog's handles are not used, either here or in the
    // cleanup.
    HDC dc = opened ? dialog.hDC : nullptr;
    // The driver is asked about PASSTHROUGH; without support for it no document is started.
    uint16_t escape = passThroughEscape;
    bool ready = opened && dialog.hDevMode && dialog.hDevNames && dc &&
                 Escape(dc, queryEscapeSupport, 2, reinterpret_cast<LPCSTR>(&escape), nullptr) != 0 &&
                 SetAbortProc(dc, printAbortProc) > 0;
    // From major version 4 the job is marked RAW, so the spooler hands on the bytes without
    // rendering them; before that the default type is used.
    DOCINFOA document = {sizeof(DOCINFOA), "POSTSCRIPT OUTPUT", nullptr, osMajorVersion >= 4 ? "RAW" : nullptr, 0};
    if (ready && (result = StartDocA(dc, &document)) > 0) {
        // The buffer holds the count, the line and a terminator. fgets reads at most 1020
        // characters, so the longest record is 1022 bytes.
        char record[2 + postScriptLineBytes + 1];
        const char* start = "initgraphics\n";
        // The text is 13 bytes long, so the record is a count of 13 and a length of 15 for Escape:
        // the count covers the data but not itself.
        uint16_t count = static_cast<uint16_t>(std::strlen(start));
        std::memcpy(record, &count, 2);
        std::memcpy(record + 2, start, count);
        result = Escape(dc, postScriptPassThroughEscape, count + 2, record, nullptr);
        // The line is read directly behind the two count bytes, which are then filled in. The file
        // is open in binary mode, so line ends are sent as they stand, and a long line simply
        // continues in the next record.
        while (std::fgets(record + 2, postScriptLineBytes, file)) {
            count = static_cast<uint16_t>(std::strlen(record + 2));
            std::memcpy(record, &count, 2);
            result = Escape(dc, postScriptPassThroughEscape, count + 2, record, nullptr);
            if (result <= 0) break;
        }
        // A negative answer from the last Escape drops the job; otherwise EndDoc finishes it, and
        // its answer decides the result.
        if (result >= 0) result = EndDoc(dc);
        else AbortDoc(dc);
    }
    std::fclose(file);
    if (opened) {
        if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
        if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
        if (dc) DeleteDC(dc);
    }
    return result > 0 ? 1 : 0;
}

extern "C" {

// 1200: the default printer as a drawable, its DC and DEVMODE registered; every failure undoes it all.
static uint32_t primOpenPrinter(oop) {
    PRINTDLGA dialog;
    if (!openDefaultPrinter(&dialog)) return fail(0, 0);
    if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
    HDC dc = dialog.hDC;
    if (!dialog.hDevMode || !dc) {
        if (dc) DeleteDC(dc);
        if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
        return fail(0, 0);
    }
    putDevModeWord(dialog.hDevMode, devModeTTOption, DMTT_BITMAP);
    // Until both handles are registered and the record exists, they belong to this call, so each
    // failure below gives up exactly what has been gained so far.
    if (!registerHandle(dialog.hDevMode, registryTypeDevMode)) {
        DeleteDC(dc);
        GlobalFree(dialog.hDevMode);
        return fail(0, 0);
    }
    uint32_t serial = registerHandle(dc, registryTypePrinterDC);
    if (!serial) {
        unregisterHandle(dialog.hDevMode, registryTypeDevMode);
        DeleteDC(dc);
        GlobalFree(dialog.hDevMode);
        return fail(0, 0);
    }
    ObjectHeader* record = nullptr;
    // The mapping mode comes before the extents, which would otherwise be ignored. The record is
    // allocated last, so one null test covers a failure of the DC setup as well as of the
    // allocation.
    if (SetMapMode(dc, MM_ANISOTROPIC) && setPrinterMapping(dc) && SetAbortProc(dc, printAbortProc) > 0)
        record = allocObject(sysOop(byteArrayClassOopX), sizeof(PrinterRecord), flagsBytes, 0);
    if (!record) {
        unregisterHandle(dc, registryTypePrinterDC);
        unregisterHandle(dialog.hDevMode, registryTypeDevMode);
        DeleteDC(dc);
        GlobalFree(dialog.hDevMode);
        return fail(0, 0);
    }
    // The drawable kind and the DC go into words 3 and 4; printBitmap reads the DC from there by
    // index.
    auto* p = reinterpret_cast<PrinterRecord*>(objBody(record));
    *p = PrinterRecord{serial, 0, 1, drawablePrinter, addressOf(dc), addressOf(dialog.hDevMode)};
    return oopOf(record);
}

// 1201: the fonts of the printer, its current face first.
static uint32_t primPrinterFonts(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p) return fail(0, 0);
    int32_t error = 0;
    oop fonts = enumerateFonts(asDC(p->dc), drawablePrinter, &error);
    // enumerateFonts reports its reason through error, which becomes the failure code.
    if (!fonts) return fail(static_cast<uint32_t>(error), 0);
    return deliverPolling(fonts);
}

// 1203: DC and DEVMODE freed and unregistered; a second release finds them unregistered and fails.
static uint32_t primReleasePrinter(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p) return fail(0, 0);
    // The handle words stay in the record after this; the registry alone tells a released record
    // from a live one.
    DeleteDC(asDC(p->dc));
    GlobalFree(asGlobal(p->devMode));
    unregisterHandle(asDC(p->dc), registryTypePrinterDC);
    unregisterHandle(asGlobal(p->devMode), registryTypeDevMode);
    return receiver;
}

// 1204: resolution, pixels per inch and per point, depth and orientation.
static uint32_t primPageGeometry(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p) return fail(0, 0);
    HDC dc = asDC(p->dc);
    int hr = GetDeviceCaps(dc, HORZRES), vr = GetDeviceCaps(dc, VERTRES);
    int hs = GetDeviceCaps(dc, HORZSIZE), vs = GetDeviceCaps(dc, VERTSIZE), bits = GetDeviceCaps(dc, BITSPIXEL);
    int hp = hs * 720 / 254, vp = vs * 720 / 254;
    // The sizes in millimetres are divisors below, as are the sizes in points, so a device that
    // reports none fails here.
    if (hs <= 0 || vs <= 0 || hp <= 0 || vp <= 0) return fail(0, 0);
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 32, flagsPointers, nilOop());
    if (!a) return fail(0, 0);
    oop answer = oopOf(a);
    uint32_t* s = objBody(a);
    s[0] = makeSmallInteger(hr);
    s[1] = makeSmallInteger(vr);
    // Pixels per inch, rounded down twice: 2480 pixels over 210 mm gives 2480 * 254 / 210 = 2999,
    // then 299.
    s[2] = makeSmallInteger(hr * 254 / hs / 10);
    s[3] = makeSmallInteger(vr * 254 / vs / 10);
    s[6] = makeSmallInteger(bits);
    // Orientation is taken from the page's shape: true means landscape, and a square page counts
    // as landscape.
    s[7] = hs < vs ? falseOop() : trueOop();
    // Pixels per point, for example 2480 / 595 = 4.17. Slots 4 and 5 stay nil until their Floats
    // exist, and hdr(answer) is taken again after an allocation instead of using s.
    oop across = newFloat(static_cast<float>(hr) / static_cast<float>(hp));
    if (!across) return fail(0, 0);
    storeOop(hdr(answer), 4, across);
    oop down = newFloat(static_cast<float>(vr) / static_cast<float>(vp));
    if (!down) return fail(0, 0);
    storeOop(hdr(answer), 5, down);
    return answer;
}

// 1205: dmDeviceName up to its first 0, never past its 32 bytes.
static uint32_t primPrinterName(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p) return fail(0, 0);
    // The device name is the first field of DEVMODEA, so the locked address is the name itself.
    auto* mode = static_cast<const char*>(GlobalLock(asGlobal(p->devMode)));
    if (!mode) return fail(0, 0);
    // A name that fills all 32 bytes has no terminator, so the count is limited as well.
    uint32_t n = 0;
    while (n < devModeNameBytes && mode[n] != 0) n++;
    oop name = newStringFromC(mode, n);
    // The unlock waits until the string has been made, because mode is valid only while locked.
    GlobalUnlock(asGlobal(p->devMode));
    return name ? name : fail(0, 0);
}

// A two-element Array of one value.
static uint32_t pairOf(int32_t value) {
    // The failure uses an argument count of 0, so this fits only primitives without arguments, as
    // its two callers are.
    ObjectHeader* a = allocObject(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    if (!a) return fail(0, 0);
    objBody(a)[0] = objBody(a)[1] = makeSmallInteger(value);
    return oopOf(a);
}

// 1206: the depth twice.
static uint32_t primPrinterDepth(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p) return fail(0, 0);
    // Total depth is bits per plane times planes: 1 bit on 4 planes gives 4.
    return pairOf(GetDeviceCaps(asDC(p->dc), BITSPIXEL) * GetDeviceCaps(asDC(p->dc), PLANES));
}

// 1207: {1, 1}.
static uint32_t primPrinterUnit(oop receiver) {
    // The answer is constant, but the receiver must still be an open printer.
    if (!printerOf(receiver)) return fail(0, 0);
    return pairOf(1);
}

// 1208: paper width and length in tenths of a millimetre.
static uint32_t primPaperSize(oop receiver, oop size) {
    PrinterRecord* p = printerOf(receiver);
    int32_t w, h;
    // The point's x is the width and its y the length, so A4 is 2100 by 2970.
    if (!p || !pointValue(size, &w, &h)) return fail(0, 1);
    putDevModeWord(asGlobal(p->devMode), devModePaperWidth, static_cast<uint16_t>(w));
    putDevModeWord(asGlobal(p->devMode), devModePaperLength, static_cast<uint16_t>(h));
    return resetPrinter(p) ? receiver : fail(0, 1);
}

// 1209: landscape for true, portrait for false; the mapping is restored.
static uint32_t primOrientation(oop receiver, oop landscape) {
    PrinterRecord* p = printerOf(receiver);
    if (!p || (landscape != trueOop() && landscape != falseOop())) return fail(0, 1);
    putDevModeWord(asGlobal(p->devMode), devModeOrientation,
                   landscape == trueOop() ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT);
    if (!resetPrinter(p)) return fail(0, 1);
    // Turning the page swaps its width and height, so the extents are worked out again from the
    // changed DC: A4 goes from 595 by 841 points to 841 by 595.
    SetMapMode(asDC(p->dc), MM_ANISOTROPIC);
    setPrinterMapping(asDC(p->dc));
    return receiver;
}

// 1210: a document of the given name (at most 64 characters).
static uint32_t primStartDocument(oop receiver, oop name) {
    PrinterRecord* p = printerOf(receiver);
    // One byte more than the limit, for the terminator.
    char text[documentNameLimit + 1];
    if (!p || !copyStringToC(name, reinterpret_cast<uint8_t*>(text), documentNameLimit)) return fail(0, 1);
    DOCINFOA document = {sizeof(DOCINFOA), text, nullptr, nullptr, 0};
    return StartDocA(asDC(p->dc), &document) > 0 ? receiver : fail(0, 1);
}

// 1211: end page and end document.
static uint32_t primEndPageAndDocument(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    // The calls run left to right and stop at a failure, so EndDoc is not reached when the page
    // could not be ended.
    if (!p || EndPage(asDC(p->dc)) <= 0 || EndDoc(asDC(p->dc)) <= 0) return fail(0, 0);
    return receiver;
}

// 1212: end page, the mapping restored.
static uint32_t primEndPageKeepMapping(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p || EndPage(asDC(p->dc)) < 0 || !restoreMapping(asDC(p->dc))) return fail(0, 0);
    return receiver;
}

// 1213: the bytes of a non-pointer object passed through unchanged.
static uint32_t primPassThrough(oop receiver, oop bytes) {
    PrinterRecord* p = printerOf(receiver);
    if (!p || !isObjectRef(bytes) || bytes == 0 || bytes == nilOop() || hasPtrs(hdr(bytes))) return fail(0, 1);
    int n = static_cast<int>(objDataSize(hdr(bytes)));
    // PASSTHROUGH expects a 16-bit count ahead of the data. It must already be in the object,
    // since nothing is added here, unlike in printPostScriptFile.
    if (Escape(asDC(p->dc), passThroughEscape, n, reinterpret_cast<LPCSTR>(objBody(hdr(bytes))), nullptr) <= 0)
        return fail(0, 1);
    return receiver;
}

// 1214: a font of the description made on the printer DC; widths measured with it are Floats.
static uint32_t primPrinterFont(oop receiver, oop description) {
    PrinterRecord* p = printerOf(receiver);
    // The failure codes tell the causes apart: 4 for the receiver, 3 for the description, 9 with
    // the OS error when no font was made, and 1 when the answer could not be built.
    if (!p) return fail(4, 1);
    char text[fontDescriptionLimit + 1];
    if (!copyStringToC(description, reinterpret_cast<uint8_t*>(text), fontDescriptionLimit)) return fail(3, 1);
    // The parsed result is dropped; it serves to report a malformed description as 3 before a font
    // is tried, which would fail with 9.
    LOGFONTA probe;
    if (!parseFontDescription(text, &probe)) return fail(3, 1);
    TEXTMETRICA tm;
    HFONT font = fontFromDescription(asDC(p->dc), text, &tm);
    if (!font)
        return primitiveFailed(makeFailureObject(failureCode(9), makeSmallInteger(static_cast<int32_t>(GetLastError()))), 1);
    oop answer = newFontAnswer(font, tm, p->dc, 1);
    return answer ? deliverPolling(answer) : fail(1, 1);
}

// 1216: start page, the mapping restored.
static uint32_t primStartPage(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    // The mapping is set after the page has started, ready for drawing in points.
    if (!p || StartPage(asDC(p->dc)) <= 0 || !restoreMapping(asDC(p->dc))) return fail(0, 0);
    return receiver;
}

// 1217: end page.
static uint32_t primEndPage(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p || EndPage(asDC(p->dc)) <= 0) return fail(0, 0);
    return receiver;
}

// 1218: end document.
static uint32_t primEndDocument(oop receiver) {
    PrinterRecord* p = printerOf(receiver);
    if (!p || EndDoc(asDC(p->dc)) <= 0) return fail(0, 0);
    return receiver;
}

// 1233: an image printed in its own colours.
static uint32_t primPrintImage(oop gc, oop image, oop point) {
    // With both colours 0, a one-bit image of one colour prints black on white; other images use
    // the display's colours.
    return printBitmap(gc, image, point, 0, 0) ? gc : fail(0, 2);
}

// 1234: a one-bit image printed in two colours.
static uint32_t primPrintImageColoured(oop gc, oop image, oop one, oop zero, oop point) {
    uint32_t a, b;
    // Both colours are converted before anything is drawn, so a bad one leaves the page unmarked.
    if (!colourArgument(one, &a) || !colourArgument(zero, &b)) return fail(0, 4);
    return printBitmap(gc, image, point, a, b) ? gc : fail(0, 4);
}

}  // extern "C"

void registerPrintPrimitives() {
    struct Row {
        uint32_t number;
        const void* function;
        uint32_t argCount;
    };
    // The last column leaves out the receiver and must match the argument count the function
    // passes to fail.
    const Row rows[] = {
        {1200, reinterpret_cast<const void*>(primOpenPrinter), 0},
        {1201, reinterpret_cast<const void*>(primPrinterFonts), 0},
        {1203, reinterpret_cast<const void*>(primReleasePrinter), 0},
        {1204, reinterpret_cast<const void*>(primPageGeometry), 0},
        {1205, reinterpret_cast<const void*>(primPrinterName), 0},
        {1206, reinterpret_cast<const void*>(primPrinterDepth), 0},
        {1207, reinterpret_cast<const void*>(primPrinterUnit), 0},
        {1208, reinterpret_cast<const void*>(primPaperSize), 1},
        {1209, reinterpret_cast<const void*>(primOrientation), 1},
        {1210, reinterpret_cast<const void*>(primStartDocument), 1},
        {1211, reinterpret_cast<const void*>(primEndPageAndDocument), 0},
        {1212, reinterpret_cast<const void*>(primEndPageKeepMapping), 0},
        {1213, reinterpret_cast<const void*>(primPassThrough), 1},
        {1214, reinterpret_cast<const void*>(primPrinterFont), 1},
        {1216, reinterpret_cast<const void*>(primStartPage), 0},
        {1217, reinterpret_cast<const void*>(primEndPage), 0},
        {1218, reinterpret_cast<const void*>(primEndDocument), 0},
        {1233, reinterpret_cast<const void*>(primPrintImage), 2},
        {1234, reinterpret_cast<const void*>(primPrintImageColoured), 4},
    };
    for (const Row& r : rows) registerPrimitive(r.number, r.function, r.argCount);
}
