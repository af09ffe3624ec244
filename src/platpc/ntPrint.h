// Printing: text and PostScript files sent to the default printer, and the default printer opened as a drawable.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

// The image's printer handle record: six words.
struct PrinterRecord {
    uint32_t serial;        // registry serial of the printer DC
    uint32_t zero;
    uint32_t subKind;       // 1
    uint32_t drawableKind;  // drawablePrinter
    uint32_t dc;            // the printer's HDC
    uint32_t devMode;       // the DEVMODE global handle
};
static_assert(sizeof(PrinterRecord) == 24, "a printer record is six words");

// PrintDlgA with these flags answers the default printer without a dialog.
constexpr DWORD printDefaultFlags = PD_RETURNDEFAULT | PD_RETURNDC;
constexpr DWORD printDialogBytes = 66;
// Offsets of the DEVMODEA fields the primitives write.
constexpr uint32_t devModeOrientation = 44, devModePaperLength = 48, devModePaperWidth = 50, devModeTTOption = 66;
constexpr uint32_t devModeNameBytes = 32;
constexpr uint32_t documentNameLimit = 64;
// Line buffers of the file printers.
constexpr int textLineBytes = 1024, postScriptLineBytes = 1021;

// Prints a text file on the default printer; 1 when printed, else 0.
int printTextFile(const char* path);
// Sends a PostScript file to the default printer in passthrough records; 1 when sent, else 0.
int printPostScriptFile(const char* path);
// The abort procedure of every printer DC: dispatches waiting messages; 0 (cancel) on an error code.
BOOL CALLBACK printAbortProc(HDC dc, int code);
// One logical unit a point: the anisotropic window and viewport extents of the page; 1, or 0.
int setPrinterMapping(HDC dc);
// Prints an image object at a Point through a printer graphics context; 1, or 0.
int printBitmap(oop graphicsContext, oop image, oop point, uint32_t oneColor, uint32_t zeroColor);
// The default printer's PRINTDLGA (DC, DEVMODE and DEVNAMES), or false without a default printer.
bool openDefaultPrinter(PRINTDLGA* dialog);
// Primitives 1200-1218, 1233 and 1234.
void registerPrintPrimitives();
