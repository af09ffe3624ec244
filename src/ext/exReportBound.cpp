// The hold a fatal report keeps on the way out: the exit status it handed to the engine, and the deadline of its cleanup.
#include "ext/exReportBound.h"

#include <windows.h>

#include "ext/exPrimUtil.h"
#include "ext/exStartup.h"
#include "tran/tPrimTable.h"

int reportStatusHeld = 0;
uint32_t heldReportStatus = 0;
std::atomic<uint64_t> reportDeadlineTick{0};

// The deadline runs on the tick count, which no clock setting moves; 0 marks none, so the first
// tick counts as 1.
static uint64_t nowTick() {
    uint64_t t = GetTickCount64();
    return t ? t : 1;
}

// Only the first report's status is held: a later report (an error in the cleanup) ends with it too.
void holdReportStatus(uint32_t status) {
    if (!reportStatusHeld) {
        heldReportStatus = status;
        reportStatusHeld = 1;
    }
    reportDeadlineTick.store(nowTick() + reportCleanupBoundMs);
}

// Once a report has begun, no quit ends the run with another status.
uint32_t quitStatus(uint32_t requested) { return reportStatusHeld ? heldReportStatus : requested; }

// A cleanup block that loops, waits or is starved by other processes past its bound ends here,
// on the engine's own clock, whatever the image's timer and processes do.
void checkReportBound() {
    uint64_t deadline = reportDeadlineTick.load(std::memory_order_relaxed);
    if (deadline != 0 && nowTick() >= deadline) vmExit(heldReportStatus);
}

// For the idle wait, which must end by the deadline.
bool reportBoundLeftMs(uint64_t* leftOut) {
    uint64_t deadline = reportDeadlineTick.load();
    if (deadline == 0) return false;
    uint64_t now = nowTick();
    *leftOut = deadline > now ? deadline - now : 0;
    return true;
}

// Tests only: the engine never lets go of a report.
void releaseReportHold() {
    reportStatusHeld = 0;
    heldReportStatus = 0;
    reportDeadlineTick.store(0);
}

// Primitive 119: the kernel's report calls it as it begins and as each block of its cleanup starts.
PrimResult primHoldReportStatus(oop receiver, oop status) {
    if (!isSmallInteger(status)) return primFail(3);
    holdReportStatus(static_cast<uint32_t>(smallIntegerValue(status)));
    return primAnswer(receiver);
}

// The glue-called form.
extern "C" {
static uint32_t holdReportStatusEntry(oop receiver, oop status) {
    return answerPrimResult(primHoldReportStatus(receiver, status), 1);
}
}

// Primitive 119 (one argument).
void registerReportHoldPrimitive() {
    registerPrimitive(119, reinterpret_cast<const void*>(holdReportStatusEntry), 1);
}
