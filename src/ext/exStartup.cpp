// Engine start-up and shut-down: opening the image, the engine services' registrars, the way out.
#include "ext/exStartup.h"

#include <windows.h>

#include "ext/BitBltPlugin/exBitBlt.h"
#include "ext/exCCall.h"
#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exEventQueue.h"
#include "ext/exInflate.h"
#include "ext/exMisc.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "ext/exReportBound.h"
#include "ext/exThapi.h"
#include "ext/exTimer.h"
#include "ext/exVersion.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "platpc/ntDiag.h"
#include "platpc/ntFiles.h"
#include "platpc/ntImageFile.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntHandles.h"
#include "platpc/ntHerald.h"
#include "platpc/ntLibraries.h"
#include "platpc/ntMain.h"
#include "platpc/ntDisplay.h"
#include "platpc/ntExitWait.h"
#include "platpc/ntProcessInfo.h"
#include "platpc/ntSemaphores.h"
#include "stack/stDump.h"
#include "tran/tPrimTable.h"

int32_t timerSemaphoreSlot = -1;
int32_t inputSemaphoreSlot = -1;
int32_t registeredArraySlot = -1;
int inlinePrimitivesEnabled = 1;
int translatedFloatPrimitivesEnabled = 1;

// Reports an image that cannot be opened, once, followed by the usage text.
static void reportOpenFailure(const char* format, const char* value, int number) {
    char text[reportBufferSize];
    if (value) formatBounded(text, sizeof text, format, value);
    else formatBounded(text, sizeof text, format, number);
    reportErrorShownOnce(text, imageOpenFailureFlags, __FILE__, __LINE__);
}

// The bound image first, else the named file; the header is read from whichever opened.
int openImage(const char* name, int report) {
    imageFirstRead = 1;
    clearImageHeader();
    imageSource = imageHandleNone;
    const uint8_t* base = nullptr;
    uint32_t size = 0;
    int bound = loadImageResource(&base, &size);
    if (bound == 1) {
        startImageReading(imageHandleResource, base, size);
        return readImageHeader(report);
    }
    if (bound < 0) {
        if (report) reportOpenFailure("Can't access image resource; error code %d", nullptr, bound);
        return 0;
    }
    if (name == nullptr || name[0] == 0) {
        if (report) reportOpenFailure("No image filename supplied.", "", 0);
        return 0;
    }
    uint32_t error = 0;
    ImageHandle handle = openImageFile(name, 0, &error);
    if (handle == imageHandleNone) {
        if (report) reportOpenFailure("Can't open %s", name, 0);
        return 0;
    }
    startImageReading(handle, nullptr, 0);
    return readImageHeader(report);
}

// Closes the file, or forgets the bound image; the next read is a header read.
void closeImage() {
    imageFirstRead = 1;
    if (imageSource == imageHandleResource) forgetImageFile();
    else if (imageSource >= 0) closeImageFile(imageSource);
    imageSource = imageHandleNone;
}

// -o 0x10 turns both translator switches off; -o 0x10000 toggles translated float primitives.
void applyOptionBits() {
    if (engineOptionBits & optNoInlinePrimitives) inlinePrimitivesEnabled = translatedFloatPrimitivesEnabled = 0;
    if (engineOptionBits & optToggleFloatPrimitives) {
        const char* now = translatedFloatPrimitivesEnabled ? "dis" : "en";
        const char* before = translatedFloatPrimitivesEnabled ? "en" : "dis";
        char text[80];
        formatBounded(text, sizeof text, "%sabling translated float prims; default %sabled\n", now, before);
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), nullptr, nullptr);
        translatedFloatPrimitivesEnabled = !translatedFloatPrimitivesEnabled;
    }
}

// The clock and its threads first; with -v the release identification and the end; otherwise
// the image is loaded and run.
void startEngine() {
    platStartupHook();
    initTimeBase();
    applyOptionBits();
    int ok = openImage(imageName, !versionOnly);
    if (!versionOnly) {
        if (!ok) {
            closeImage();
            exitEngine(lastErrorFlags);
        }
        showHeraldIfEnabled();
        memoryStartUp();
    }
    showReleaseIdentification(reportBanner(), engineIdentification[0], engineIdentification[1], engineIdentification[2],
                              engineIdentification[3], imageHeader.imageVersion, imageHeader.writerVersion);
    closeImage();
    exitEngine(lastErrorFlags);
}

// The herald with the image's version text, or the engine banner when it has none.
void showHeraldIfEnabled() {
    if (heraldEnabled) showHerald(reportBanner());
}

// The registrars of the engine services that exist, the registry slots and the failure codes,
// then the Semaphore registry (after the two Semaphore slots, which keep their numbers) and
// the input event queue.
void initExt() {
    registerExtPrimitives();
    allocEngineRegistrySlots();
    initHandleRegistry();   // after the timer and input slots, which keep their numbers
    semRegistryCreate();
    initEventQueue();
    initThapi();   // after the slots above, which keep their numbers
}

// Platform primitives come first; the others follow as their services land.
void registerExtPrimitives() {
    registerPlatformPrimitives();
    registerBitBltPrimitives();
    registerExitPrimitives();
    registerClockPrimitives();
    registerTimerPrimitive();
    registerTextScanPrimitives();
    registerEnvironmentPrimitives();
    registerCallCPrimitives();
    registerLibraryPrimitives();
    registerThreadPrimitives();
}

// The platform's primitives: clipboard and pointer, beep and display set-up, the graphical ones
// (with the OS error names), process and platform information, files.
void registerPlatformPrimitives() {
    registerClipboardPrimitives();
    registerMiscPrimitives();
    initPlatformGraphics();
    registerProcessInfoPrimitives();
    platInitPrimitives();
}

// The glue-called forms of the exit primitives and of 489.
extern "C" {
static uint32_t quitEntry(oop receiver) { return answerPrimResult(primQuit(receiver), 0); }
static uint32_t debugBreakEntry(oop receiver) { return answerPrimResult(primDebugBreak(receiver), 0); }
static uint32_t quitWithStatusEntry(oop receiver, oop status) {
    return answerPrimResult(primQuitWithStatus(receiver, status), 1);
}
static uint32_t breakUnlessValidOopEntry(oop receiver, oop object) {
    return answerPrimResult(primBreakUnlessValidOop(receiver, object), 1);
}
static uint32_t registerArrayEntry(oop receiver, oop array) {
    return answerPrimResult(primRegisterArray(receiver, array), 1);
}
}

// Primitives 113, 114, 117 and 118, 119 for a report's hold on the way out, and 489 for the
// registered Array.
void registerExitPrimitives() {
    registerPrimitive(113, reinterpret_cast<const void*>(quitEntry), 0);
    registerPrimitive(114, reinterpret_cast<const void*>(debugBreakEntry), 0);
    registerPrimitive(117, reinterpret_cast<const void*>(quitWithStatusEntry), 1);
    registerPrimitive(118, reinterpret_cast<const void*>(breakUnlessValidOopEntry), 1);
    registerReportHoldPrimitive();
    registerPrimitive(489, reinterpret_cast<const void*>(registerArrayEntry), 1);
}

// Two Semaphore slots, then a failure-code Array of 36 SmallIntegers -1 .. -36 unless the image
// has one of at least 26 elements.
void allocEngineRegistrySlots() {
    timerSemaphoreSlot = allocSysOopSlot();
    inputSemaphoreSlot = timerSemaphoreSlot < 0 ? -1 : allocSysOopSlot();
    if (timerSemaphoreSlot < 0 || inputSemaphoreSlot < 0) REPORT_ERROR("No room in registry", engineSlotFailureFlags);
    oop codes = sysOop(primErrorCodesOopX);
    bool usable = isObjectRef(codes) && codes != nilOop() && hdr(codes)->dataPtr != 0 &&
                  objDataSize(hdr(codes)) >= 4 * minimumFailureCodeCount;
    if (usable) return;
    oop arrayClass = sysOop(arrayClassOopX);
    uint32_t bytes = 4 * defaultFailureCodeCount;
    ObjectHeader* a = allocInEdenInline(arrayClass, bytes, flagsPointers, fillNone);
    if (!a) a = allocObject(arrayClass, bytes, flagsPointers, fillNone);
    if (!a) REPORT_ERROR(nullptr, failureCodesFailureFlags);
    for (uint32_t k = 0; k < defaultFailureCodeCount; k++) objBody(a)[k] = makeSmallInteger(-static_cast<int32_t>(k + 1));
    sysOopAtPut(oopOf(a), primErrorCodesOopX);
}

// The registered Array, or 0 when none is registered.
static ObjectHeader* registeredArray() {
    if (registeredArraySlot < 0) return nullptr;
    oop a = sysOop(static_cast<uint32_t>(registeredArraySlot));
    if (!isObjectRef(a) || a == nilOop() || !hasPtrs(hdr(a)) || hdr(a)->dataPtr == 0) return nullptr;
    return hdr(a);
}

// Element i counted from 1; nil outside the Array.
oop registeredArrayAt(uint32_t i) {
    ObjectHeader* a = registeredArray();
    if (!a || i == 0 || i > objDataSize(a) / 4) return nilOop();
    return objBody(a)[i - 1];
}

// Decrements the SmallInteger count in element i+1; at 0 element i becomes nil.
int32_t registeredArrayCountDown(uint32_t i) {
    ObjectHeader* a = registeredArray();
    if (!a || i + 1 > objDataSize(a) / 4 || i == 0) return 0;
    uint32_t* body = objBody(a);
    if (!isSmallInteger(body[i])) return 0;
    int32_t count = smallIntegerValue(body[i]) - 1;
    body[i] = makeSmallInteger(count);
    if (count == 0) body[i - 1] = nilOop();
    return count;
}

// Primitive 113: status 0, or the status of a report that has begun.
PrimResult primQuit(oop) {
    vmExit(quitStatus(0));
}

// Primitive 114.
PrimResult primDebugBreak(oop receiver) {
    DebugBreak();
    return primAnswer(receiver);
}

// Primitive 117: the status must be a SmallInteger; once a report has begun, its status is the
// one the run ends with.
PrimResult primQuitWithStatus(oop, oop status) {
    if (!isSmallInteger(status)) return primFail(3);
    vmExit(quitStatus(static_cast<uint32_t>(smallIntegerValue(status))));
}

// An immediate, or a header in the used part of a new-space area or in an object table.
bool isValidOopForDebugging(oop x) {
    if (isImmediate(x)) return true;
    if (x & 3) return false;
    if ((x >= edenStart && x < edenPtr) || (x >= pastStart && x < pastFill) || (x >= futureStart && x < futureFill))
        return true;
    if (permSpacePresent && x > permSpace.otLow && x <= permSpace.otEnd && (permSpace.otEnd - x) % headerBytes == 0)
        return true;
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        if (x > s->otLow && x <= s->otEnd && (s->otEnd - x) % headerBytes == 0) return true;
    return false;
}

// Primitive 118.
PrimResult primBreakUnlessValidOop(oop receiver, oop object) {
    if (!isValidOopForDebugging(object)) DebugBreak();
    return primAnswer(receiver);
}

// Primitive 489: the argument must be exactly an Array; the slot is taken on first use.
PrimResult primRegisterArray(oop receiver, oop array) {
    if (!isObjectRef(array) || hdr(array)->cls != sysOop(arrayClassOopX)) return primFail(3);
    if (registeredArraySlot < 0) {
        registeredArraySlot = allocSysOopSlot();
        if (registeredArraySlot < 0) return primFail(1);
    }
    sysOopAtPut(array, static_cast<uint32_t>(registeredArraySlot));
    return primAnswer(receiver);
}

// Ends the engine through exitEngine (with -xq first appending the stack to "stack.txt"), the
// profile thread ended and the delay thread idled first; their waits start the exit's budget.
void vmExit(uint32_t status) {
    if (dumpStackOnExit) dumpStackWithMessage(-1, 0, "dump on vmExit:\n");
    startExitBudget();
    stopProfiler(1);
    cancelDelayTimer();
    shutdownPlatformDisplay();
    exitEngine(status);
}
