// The parts of the C object interface that need no running image: the oop validity rule, the start of engine code, the user signal's service and the check of user entries.
#include <gtest/gtest.h>

#include <windows.h>

#include "glue/glue.h"
#include "mman/mmObject.h"
#include "platpc/ntAlarm.h"
#include "prim/prUserPrim.h"
#include "prim/prUserPrims.h"
#include "stack/stInterrupt.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

// Immediates always pass; an object reference must be word-aligned, not below new space and
// outside the stack zone [low, high); nothing bounds it from above.
TEST(CObjectInterface, OopValidityRule) {
    uint32_t savedNew = newSpaceStart, savedLow = stackZoneLow, savedHigh = stackZoneHigh;
    newSpaceStart = 0x02000000;
    stackZoneLow = 0x01800000;
    stackZoneHigh = 0x01900000;
    struct Case {
        oop x;
        int valid;
    } cases[] = {
        {makeSmallInteger(-5), 1}, {makeCharacter(65), 1}, {0xFFFFFFFF, 1}, {0, 0}, {2, 0},
        {0x02000002, 0}, {0x01FFFFFC, 0}, {0x02000000, 1}, {0x7FFFFFF0, 1}, {0xFFFFFFFC, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(oeIsValidOop(c.x), c.valid) << std::hex << c.x;
    // A stack zone above new space is refused inside, accepted at its end.
    stackZoneLow = 0x03000000;
    stackZoneHigh = 0x03100000;
    EXPECT_EQ(oeIsValidOop(0x03000000), 0);
    EXPECT_EQ(oeIsValidOop(0x030FFFFC), 0);
    EXPECT_EQ(oeIsValidOop(0x03100000), 1);
    newSpaceStart = savedNew;
    stackZoneLow = savedLow;
    stackZoneHigh = savedHigh;
}

// codeStartMarker is the first byte of the program's code, and the profiler's engine range runs
// from it through the glue.
TEST(CObjectInterface, CodeStartMarkerOpensEngineCode) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA(nullptr));
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    uint32_t marker = addressOf(reinterpret_cast<const void*>(&codeStartMarker));
    EXPECT_EQ(marker, addressOf(base + nt->OptionalHeader.BaseOfCode));
    setProfileCodeRanges(0x10000000, 0x1000);
    EXPECT_EQ(engineCodeStart, marker);
    EXPECT_GE(engineCodeEnd, glueAddress(&glueCodeEnd));
    EXPECT_LT(engineCodeStart, addressOf(reinterpret_cast<const void*>(&upIntToOop)));
}

int handlerCalls;
void countCall() { handlerCalls++; }

// The user signal is one request of kind 3, served by the installed handler once; without a
// handler the request is only acknowledged. Both setters share one word.
TEST(CObjectInterface, UserSignalRunsTheHandler) {
    installInterrupts();
    initOptionalModules();
    handlerCalls = 0;
    EXPECT_EQ(upSetUserSignalHandler(countCall), nullptr);
    upSignalUser();
    EXPECT_EQ(interruptPending(userSignalInterrupt), 1);
    serviceInterrupts();
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(interruptPending(userSignalInterrupt), 0);
    EXPECT_EQ(oeSetUserSignalHandler(nullptr), countCall);
    oeSignalUser();
    serviceInterrupts();
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(interruptPending(userSignalInterrupt), 0);
}

oop userFunction(oop receiver) { return receiver; }

// Registration refuses numbers, counts and functions outside its limits; the check of the table
// finds a user entry outside the user range.
TEST(CObjectInterface, RegistrationLimitsAndTableCheck) {
    initPrimitiveTable();
    initGlueRoutines();
    installInterrupts();
    initOptionalModules();
    const void* f = reinterpret_cast<const void*>(&userFunction);
    struct Case {
        int32_t number, count;
        const void* function;
        int accepted;
    } cases[] = {
        {9999, 0, f, 0}, {65536, 0, f, 0}, {10000, 16, f, 0}, {10000, 0, nullptr, 0}, {10000, -1, f, 0},
        {-10000, 0, f, 0}, {10000, 15, f, 1}, {65535, 0, f, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(upRegisterUserPrimitive(c.number, c.function, c.count), c.accepted) << c.number << " " << c.count;
    const PrimitiveEntry* e = primTableLookup(10000);
    EXPECT_EQ(e->kind, userPrimitiveKind);
    EXPECT_EQ(e->argCount, 15);
    EXPECT_EQ(e->function, f);
    EXPECT_EQ(verifyUserPrimitives(), nullptr);
    registerUserPrimitive(9000, f, 1);
    EXPECT_STREQ(verifyUserPrimitives(), "user primitive below the user range");
}

}  // namespace
