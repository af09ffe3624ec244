// Prologues run on a Stack through the real glue: limit checks, abort stubs, cannot-resume and primitives.
#include <gtest/gtest.h>
#include <windows.h>

#include "glue/glue.h"
#include "mman/mmObject.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tEmit.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrologue.h"

namespace {

constexpr uint32_t zoneBytes = 128 * 1024;
constexpr oop nilValue = 0x00AB0000;
constexpr uint32_t callerFp = 0x00C0FFEE & ~3u;
constexpr uint32_t receiverValue = 0x00AA0100, arg1Value = 0x00AA0200, arg2Value = 0x00AA0300;

struct Seen {
    uint32_t calls, sp, fp, top, value;
};
Seen seen;
uint32_t savedEsp, outEbx, outEsp, outEbp, bodyEsp, bodyEbp;
uint32_t landing;
uint8_t* codeArea;
Stack* page;

// The overflow service as the interrupt code gives it: nil temporaries (and a value) below the return address.
void insertBelowReturn(uint32_t count, uint32_t value, bool withValue) {
    Stack* s = currentStack;
    uint32_t ret = *wordAt(s->sp);
    for (uint32_t i = 0; i < count + (withValue ? 1 : 0); i++) {
        *wordAt(s->sp) = i < count ? nilValue : (value ? value : nilValue);
        s->sp -= 4;
    }
    *wordAt(s->sp) = ret;
}
uint32_t temporariesOfMethod = 0;
// Notes what the glue handed over.
void note(uint32_t value) {
    seen.calls++;
    seen.sp = currentStack->sp;
    seen.fp = currentStack->fp;
    seen.top = *wordAt(currentStack->sp);
    seen.value = value;
}
uint32_t overflow() {
    note(0);
    insertBelowReturn(temporariesOfMethod, 0, false);
    return 0;
}
uint32_t overflowWithValue(uint32_t value) {
    note(value);
    insertBelowReturn(temporariesOfMethod, value, true);
    return 0;
}
uint32_t cannotResume() {
    note(0);
    *wordAt(currentStack->sp) = landing;   // leave to the test
    return 0;
}

class TPrologueRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* zone = VirtualAlloc(nullptr, zoneBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        codeArea = static_cast<uint8_t*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        page = static_cast<Stack*>(VirtualAlloc(nullptr, stackPageBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_TRUE(zone && codeArea && page);
        initNMethodZone(addressOf(zone), zoneBytes);
        ASSERT_TRUE(tInitPrologue());
        *page = Stack{};
        currentStack = page;
        glueRoutines.stackOverflowEntry = overflow;
        glueRoutines.stackOverflowEntryWithValue = overflowWithValue;
        glueRoutines.sendCannotResume = cannotResume;
        seen = Seen{};
    }
    void TearDown() override { currentStack = nullptr; }
};

// A method whose body notes esp and ebp and returns.
NMethod* makeMethod(TPrologueSpec plan) {
    NMethod* nm = allocateNMethod(256);
    plan.nmAddress = nmAddress(nm);
    plan.nilOop = nilValue;
    TCode code;
    tCodeInit(&code, nmByte(nm, nmCodeOffset), 256 - nmCodeOffset);
    EXPECT_TRUE(tGenPrologue(&code, plan, nullptr));
    const uint8_t store = 0x89;
    tEmitAbs(&code, &store, 1, regEsp, addressOf(&bodyEsp));
    tEmitAbs(&code, &store, 1, regEbp, addressOf(&bodyEbp));
    tGenMethodReturn(&code, plan.numArgs, plan.frameSize != 0);
    EXPECT_TRUE(tCodeOk(&code));
    return nm;
}

// Runs translated code at target on the page with esp, ebp and the receiver and arguments set,
// a return address into the landing pushed, and records the registers the landing sees.
void run(uint32_t target, uint32_t esp, uint32_t ebp, bool pushLanding, std::initializer_list<uint32_t> stacked = {}) {
    TCode code;
    tCodeInit(&code, codeArea, 4096);
    const uint8_t store = 0x89, lea = 0x8D;
    tEmit3(&code, 0x55, 0x53, 0x56);
    tEmit1(&code, 0x57);
    tEmitAbs(&code, &store, 1, regEsp, addressOf(&savedEsp));
    tEmitMem(&code, &lea, 1, regEax, regEsp, -1024);
    tEmitAbs(&code, &store, 1, regEax, addressOf(&nativeStackPointer));
    tEmitMovRI(&code, regEsp, esp);
    tEmitMovRI(&code, regEbp, ebp);
    uint32_t landingPush = 0;
    for (uint32_t w : stacked) tEmitPushImm32(&code, w);
    if (pushLanding) {
        tEmitPushImm32(&code, 0);
        landingPush = tHere(&code) - 4;
    }
    tEmitMovRI(&code, regEbx, receiverValue);
    tEmitMovRI(&code, regEsi, arg1Value);
    tEmitMovRI(&code, regEdi, arg2Value);
    tEmitJmp32(&code, target);
    landing = tHere(&code);
    if (landingPush) *wordAt(landingPush) = landing;
    tEmitAbs(&code, &store, 1, regEbx, addressOf(&outEbx));
    tEmitAbs(&code, &store, 1, regEsp, addressOf(&outEsp));
    tEmitAbs(&code, &store, 1, regEbp, addressOf(&outEbp));
    tEmitMovRAbs(&code, regEsp, addressOf(&savedEsp));
    tEmit3(&code, 0x5F, 0x5E, 0x5B);
    tEmit2(&code, 0x5D, 0xC3);
    ASSERT_TRUE(tCodeOk(&code));
    reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(codeArea))();
}

// Entered with room the method builds its frame at once; with the limit at all ones it goes
// through its abort stub and the overflow glue, which push the temporaries and (for a primitive
// method) the failure value; either way the body sees the same frame and returns to the caller.
TEST_F(TPrologueRunTest, LimitCheckPassingAndFailingBuildTheSameFrame) {
    struct Case {
        const char* what;
        bool prim;
        uint32_t limit;
        uint32_t overflowCalls;
    };
    const Case cases[] = {
        {"room", false, 0, 0},
        {"limit trap", false, 0xFFFFFFFF, 1},
        {"primitive method, room", true, 0, 0},
        {"primitive method, limit trap", true, 0xFFFFFFFF, 1},
    };
    static const PrimitiveEntry noFunction{nullptr, 0, primKindVariadic, 0, 0};
    for (const Case& k : cases) {
        TPrologueSpec plan{};
        plan.numArgs = 2;
        plan.numTemps = 1;
        plan.frameSize = 12;
        plan.hasPrim = k.prim;
        plan.prim = k.prim ? &noFunction : nullptr;
        temporariesOfMethod = 1;
        NMethod* nm = makeMethod(plan);
        seen = Seen{};
        stackLimit = k.limit;
        uint32_t top = stackAddress(page) + 4000;
        run(nmAddress(nm) + nmLayout.glueEntry, top, callerFp, true);
        EXPECT_EQ(seen.calls, k.overflowCalls) << k.what;
        EXPECT_EQ(outEbx, receiverValue) << k.what;
        EXPECT_EQ(outEsp, top) << k.what;
        EXPECT_EQ(outEbp, callerFp) << k.what;
        uint32_t fp = top - 8;
        ASSERT_EQ(bodyEbp, fp) << k.what;
        EXPECT_EQ(*wordAt(fp), callerFp) << k.what;
        EXPECT_EQ(*wordAt(fp - 8), nmAddress(nm)) << k.what;
        EXPECT_EQ(*wordAt(fp - 12), receiverValue) << k.what;
        EXPECT_EQ(*wordAt(fp - 16), arg1Value) << k.what;
        EXPECT_EQ(*wordAt(fp - 20), arg2Value) << k.what;
        EXPECT_EQ(*wordAt(fp - 24), nilValue) << k.what;
        if (k.prim) EXPECT_EQ(*wordAt(fp - 28), nilValue) << k.what;
        EXPECT_EQ(bodyEsp, fp - (k.prim ? 28 : 24)) << k.what;
        if (k.overflowCalls) {
            // The glue saw the frame with its fixed slots and the body start as return address.
            EXPECT_EQ(seen.fp, fp) << k.what;
            EXPECT_EQ(seen.sp, fp - 24) << k.what;
            EXPECT_EQ(seen.top, nmBodyStart(nm)) << k.what;
            if (k.prim) EXPECT_EQ(seen.value, nilValue) << k.what;
        }
    }
    stackLimit = 0;
}

// A context resumed at the method start: the frame is built, so the stub enters the
// cannot-resume glue with the frame intact and the body start on top; without a frame the
// no-frame stub does the same from where it was entered.
TEST_F(TPrologueRunTest, CannotResumeEntryReachesItsGlue) {
    for (bool framed : {true, false}) {
        TPrologueSpec plan{};
        plan.numArgs = 1;
        plan.numTemps = framed ? 1 : 0;
        plan.frameSize = framed ? 12 : 0;
        NMethod* nm = makeMethod(plan);
        uint32_t fp = stackAddress(page) + 3000;
        uint32_t esp = framed ? fp - 20 : fp - 100;
        run(nmAddress(nm) + nmLayout.cannotResumeEntry, esp, fp, false);
        EXPECT_EQ(seen.calls, 1u);
        EXPECT_EQ(seen.fp, fp) << framed;
        EXPECT_EQ(seen.sp, esp - 4) << framed;
        EXPECT_EQ(seen.top, nmBodyStart(nm)) << framed;
        EXPECT_EQ(outEsp, esp) << framed;
        seen = Seen{};
    }
}

// What the primitive functions were given, and what they do.
uint32_t primArgs[4];
bool primFails;
constexpr uint32_t primAnswer = 0x00AA0F00, primCode = 0x00AA0E00;
uint32_t answerOrFail(uint32_t n) { return primFails ? primitiveFailed(primCode, n) : primAnswer; }
uint32_t prim0(uint32_t r) {
    primArgs[0] = r;
    return answerOrFail(0);
}
uint32_t prim1(uint32_t r, uint32_t a) {
    primArgs[0] = r, primArgs[1] = a;
    return answerOrFail(1);
}
uint32_t prim2(uint32_t r, uint32_t a, uint32_t b) {
    primArgs[0] = r, primArgs[1] = a, primArgs[2] = b;
    return answerOrFail(2);
}
uint32_t prim3(uint32_t r, uint32_t a, uint32_t b, uint32_t c) {
    primArgs[0] = r, primArgs[1] = a, primArgs[2] = b, primArgs[3] = c;
    return answerOrFail(3);
}

// A primitive method of 0-3 arguments through the primitive glue: success answers straight to
// the sender with nothing of the method run; failure runs the method's failure code with the
// frame built, the arguments in their slots and the failure code as the first stack value.
TEST_F(TPrologueRunTest, PrimitiveMethodsSucceedAndFail) {
    const void* functions[4] = {reinterpret_cast<const void*>(&prim0), reinterpret_cast<const void*>(&prim1),
                                reinterpret_cast<const void*>(&prim2), reinterpret_cast<const void*>(&prim3)};
    constexpr uint32_t stackedArg = 0x00AA0400;
    for (uint32_t n = 0; n < 4; n++)
        for (bool fails : {false, true}) {
            PrimitiveEntry entry{functions[n], static_cast<uint8_t>(n), primKindGlue, 0, 0};
            TPrologueSpec plan{};
            plan.numArgs = n;
            plan.numTemps = 1;
            plan.frameSize = 12;
            plan.hasPrim = true;
            plan.prim = &entry;
            NMethod* nm = makeMethod(plan);
            primFails = fails;
            bodyEsp = bodyEbp = 0;
            stackLimit = 0;
            uint32_t top = stackAddress(page) + 4000;
            if (n >= 3) run(nmAddress(nm) + nmLayout.glueEntry, top, callerFp, true, {receiverValue, stackedArg});
            else run(nmAddress(nm) + nmLayout.glueEntry, top, callerFp, true);
            const uint32_t expectedArgs[4][4] = {{receiverValue},
                                                 {receiverValue, arg1Value},
                                                 {receiverValue, arg1Value, arg2Value},
                                                 {receiverValue, stackedArg, arg1Value, arg2Value}};
            for (uint32_t i = 0; i <= n; i++) EXPECT_EQ(primArgs[i], expectedArgs[n][i]) << n << " " << fails << " arg " << i;
            EXPECT_EQ(outEsp, top) << n << " " << fails;
            EXPECT_EQ(outEbp, callerFp) << n << " " << fails;
            EXPECT_EQ(page->receiver, 0u) << n << " " << fails;
            if (!fails) {
                EXPECT_EQ(outEbx, primAnswer) << n;
                EXPECT_EQ(bodyEsp, 0u) << n;
                continue;
            }
            uint32_t fp = top - (n >= 3 ? 16 : 8);
            uint32_t registerArgs = n < 2 ? n : 2;
            ASSERT_EQ(bodyEbp, fp) << n;
            EXPECT_EQ(outEbx, receiverValue) << n;
            EXPECT_EQ(*wordAt(fp - 12), receiverValue) << n;
            if (registerArgs >= 1) EXPECT_EQ(*wordAt(fp - 16), arg1Value) << n;
            if (registerArgs >= 2) EXPECT_EQ(*wordAt(fp - 20), arg2Value) << n;
            EXPECT_EQ(*wordAt(fp - 16 - 4 * registerArgs), nilValue) << n;
            EXPECT_EQ(bodyEsp, fp - 20 - 4 * registerArgs) << n;
            EXPECT_EQ(*wordAt(bodyEsp), primCode) << n;
        }
}

}  // namespace
