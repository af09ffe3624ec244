// Polymorphic inline caches: closed and open nPICs in the nMethod zone, their miss handlers and upkeep.
#pragma once
#include <cstdint>
#include <cstdio>
#include "mman/mmObject.h"
#include "tran/tNMethod.h"

// Byte 8 of an nPIC: its kind.
constexpr uint8_t picKindClosed = 3, picKindOpen = 7;
// Byte 9 of an nPIC: its selector's argument count.
constexpr uint32_t picArgCountX = 9;
// Header bits of an nPIC: the doesNotUnderstand: flag and the case count.
constexpr uint32_t picMnuFlagBit = 0x400;
constexpr uint32_t picCaseShift = 12, picCaseMask = 0xF000;
constexpr uint32_t picMaxCases = 8;
// Closed nPIC layout: the doesNotUnderstand: stub at the code start, its method word, the case 0
// jump at entryNoCheck, the cases from the first target offset, 11 bytes each.
constexpr uint32_t picStubOffset = 16;
constexpr uint32_t picStubMethodOffset = 22;
constexpr uint32_t picTypeCaseSize = 11;
constexpr uint32_t picMissTailSize = 11;
// The size of the first open nPIC's block before it is shrunk to the size its code took.
constexpr uint32_t firstOpenPicBytes = 240;
// ErrorFlags of the report when a class has no doesNotUnderstand: either.
constexpr uint32_t picNoDnuMethodFlags = 0x22400;

// Layout constants measured by initPicTemplate.
struct PicLayout {
    uint32_t firstTargetOffset;   // the first compare after case 0's jump
    uint32_t closedSize;
    uint32_t openSize;            // 0 until the first open nPIC is built
};
extern PicLayout picLayout;

// Lays out the closed nPIC template from the measured nMethod entries (false when they do not
// fit the nPIC shape); idempotent.
bool initPicTemplate();
// Joins the send path, the glue, the lookup invalidation and the zone's upkeep.
void initPics();
// Answers an nPIC layout constant by name; false for an unknown name.
bool tPicLayoutConstant(const char* name, uint32_t* value);

// Creation.
uint32_t buildClosedPic(oop receiver, uint32_t nMethod);
uint32_t buildOpenPIC(uint32_t picOrNMethod);
uint32_t buildMnuPic(oop selector, uint32_t argCount, uint32_t dnuNMethod);
uint32_t picMnuMethod(oop receiver, oop selector, uint32_t argCount);
uint32_t registerPic(NMethod* p, oop selector);
// Where a freshly linked site continues: the new case's method, the stub, or an open nPIC's entry.
uint32_t picContinuation(uint32_t pic);

extern "C" {
// The miss handlers the glue calls; each leaves the address to continue at on the translated stack.
uint32_t closedPicMiss(uint32_t receiver, uint32_t pic);
uint32_t openPicMiss(uint32_t receiver, uint32_t pic);
}
uint32_t growToOpenPic(oop receiver, uint32_t pic);

// Readers of a closed nPIC.
uint32_t picCaseCount(const NMethod* p);
bool picIsOpen(const NMethod* p);
// The target of case i (0 = the jump at entryNoCheck; 0 answered for an unset case 0).
uint32_t picCaseTarget(const NMethod* p, uint32_t i);
// The class word case i (1 or more) compares with.
uint32_t picCaseClass(const NMethod* p, uint32_t i);
// The doesNotUnderstand: nMethod the stub passes (0 for none).
uint32_t picStubMethod(const NMethod* p);

// Upkeep.
int picTargetsFreed(NMethod* p, int all);
void rebuildClosedPic(NMethod* p);
int picRefersToDeadObject(NMethod* p);
void picRelocate(NMethod* p, int32_t delta);
void picsRepairAll();
void dropMnuCases(oop method);
// Checks one nPIC's layout and targets; text of the first fault, or 0.
const char* verifyPic(NMethod* p);

// Debug printers.
void printPIC(NMethod* p, FILE* stream);
void printPICCases(NMethod* p, FILE* stream);
void printPicSelectors(uint32_t caseCount);
