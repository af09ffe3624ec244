// Glue entries: entering and leaving Smalltalk, resume entries, send misses and every call-shape entry.
#include <gtest/gtest.h>

#include "glueHarness.h"
#include "ext/exError.h"

using namespace gluetest;

namespace {

// Each register gets a value of its own so that a swapped or lost one shows. ecxIn also serves as
// the argument count in the N forms, which take it from ecx.
constexpr uint32_t ebxIn = 0x0000B0B0, ecxIn = 0x0000C0C4, edxIn = 0x0000D0D0;
constexpr uint32_t esiIn = 0x00005150, ediIn = 0x0000ED00;
constexpr uint32_t routineAnswer = 0x00777770;

std::vector<uint32_t> recorded;
uint32_t calls;
uint32_t redirectTo;   // when set, the routine makes translated code continue there
uint32_t firstArgAt;   // where the routine found its first argument

// A routine of any slot: records five argument words, redirects when asked, answers a marker.
extern "C" uint32_t recordingRoutine(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    recorded = {a, b, c, d, e};
    // Arguments are passed on the stack, so the address of the first one tells at what stack
    // pointer the glue made the call.
    firstArgAt = addressOf(&a);
    calls++;
    // The glue goes back to translated code by returning through the top word of currentStack.
    // Pushing an address there makes it continue at that address, with the original return address
    // just above it.
    if (redirectTo) {
        currentStack->sp -= 4;
        *wordAt(currentStack->sp) = redirectTo;
    }
    return routineAnswer;
}

// Views the routine table as an array of 32-bit words indexed by the GR_ constants. That works
// only while the table holds nothing but function pointers in the order of those constants.
uint32_t* slot(uint32_t x) { return reinterpret_cast<uint32_t*>(&glueRoutines) + x; }

// Code that loads the test registers, calls target, then lands at 1; answers its address.
uint32_t buildCaller(uint32_t target, uint32_t* returnAddress) {
    Emitter& e = world.code;
    uint32_t at = e.here();
    e.movRI(ebx, ebxIn);
    e.movRI(ecx, ecxIn);
    e.movRI(edx, edxIn);
    e.movRI(esi, esiIn);
    e.movRI(edi, ediIn);
    e.call(target);
    *returnAddress = e.here();
    landing(1);
    return at;
}

class GlueEntryTest : public ::testing::Test {
protected:
    // These variables outlive a single test, so they are cleared here; tests that loop over cases
    // clear what they compare again for each case.
    void SetUp() override {
        setUpWorld();
        recorded.clear();
        calls = 0;
        redirectTo = 0;
    }
    // Answers the sp from before enter pushes its four words. resumeTranslatedPop3 takes all four
    // off again, three registers and the target, so the code starts with esp equal to this value.
    uint32_t run(uint32_t code) {
        uint32_t sp0 = currentStack->sp;
        // enter answers 1 for each landing used in these tests, whatever its number; where tells
        // which one was reached. The ASSERT forms cannot be used here because they need a function
        // returning void.
        EXPECT_EQ(enter(&resumeTranslatedPop3, {code, 0, 0, 0}), 1u);
        return sp0;
    }
};

TEST_F(GlueEntryTest, TablesNameTheirEntries) {
    EXPECT_EQ(verifyGlueTables(), nullptr);
    // Seven arguments are beyond the fixed forms for 0 to 3, so the index falls on the N form.
    // Kind 3 is the super send.
    EXPECT_EQ(sendMissGlueTable[sendMissGlueIndex(1, 7)], glueAddress(&sendMissKind1GlueN));
    EXPECT_EQ(sendMissGlueTable[sendMissGlueIndex(3, 2)], glueAddress(&superSendMissGlue2));
    EXPECT_EQ(primDispatchGlueTable[4], glueAddress(&primDispatchGlueN));
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(glueEntryTable[glueCodeStartX]), 0xC3) << "the glue opens with a lone ret";
    EXPECT_TRUE(isGlueAddress(glueAddress(&resumeTranslatedPop3)));
    EXPECT_TRUE(isGlueAddress(glueAddress(&dnuResendGlueN)));
    EXPECT_FALSE(isGlueAddress(addressOf(reinterpret_cast<void*>(&recordingRoutine))));
    // One empty slot is enough to make the verification fail; initGlueRoutines fills it again.
    glueRoutines.rootReturn = nullptr;
    EXPECT_STREQ(verifyGlueTables(), "glue routine slot empty");
    initGlueRoutines();
    EXPECT_EQ(verifyGlueTables(), nullptr);
    installGlue();
    EXPECT_EQ(stackZoneLinks.rootReturnGlue, glueEntryTable[rootReturnGlueX]);
    for (uint32_t i = 0; i < sendMissGlueCount; i++) EXPECT_EQ(sendGlueEntries[i].glue, sendMissGlueTable[i]);
}

// EXPECT_EXIT runs the code in a child process, so the fatal exit does not end the test program.
// The exit comes from the default routine that initGlueRoutines puts into the slot.
TEST_F(GlueEntryTest, AnUnsuppliedRoutineIsAFatalReportNamingIt) {
    initGlueRoutines();
    uint32_t ret;
    uint32_t code = buildCaller(glueAddress(&nonLocalReturnGlue), &ret);
    EXPECT_EXIT(run(code), ::testing::ExitedWithCode(static_cast<int>(severityFatal | causeVMBug)), "");
}

// Resume entries: words prepared below sp, the registers each loads, and where esp ends.
struct ResumeCase {
    const char* name;
    void (*entry)();
    uint32_t pops;     // registers popped: ebx, esi, edi in that order
    bool result;       // ebx from the word above the target, left on the stack
};
const ResumeCase resumeCases[] = {
    {"resumeTranslatedResult", &resumeTranslatedResult, 0, true},
    {"resumeTranslatedResult2", &resumeTranslatedResult2, 0, true},
    {"resumeTranslatedPop1", &resumeTranslatedPop1, 1, false},
    {"resumeTranslatedPop1b", &resumeTranslatedPop1b, 1, false},
    {"resumeTranslatedPop1c", &resumeTranslatedPop1c, 1, false},
    {"resumeTranslatedPop2", &resumeTranslatedPop2, 2, false},
    {"resumeTranslatedPop3", &resumeTranslatedPop3, 3, false},
    {"resumeTranslatedPop3b", &resumeTranslatedPop3b, 3, false},
};

// enter pushes the words in order, so the last one ends on top. With two pops they are target,
// esi, ebx: ebx comes off first, then esi, and the return takes the target, which brings esp back
// to sp0. In the result form the target is on top and the value above it stays, one word below
// sp0.
TEST_F(GlueEntryTest, ResumeEntriesLoadTheirRegistersAndEnterTheTarget) {
    for (const ResumeCase& c : resumeCases) {
        SCOPED_TRACE(c.name);
        setUpWorld();
        uint32_t target = landing(7);
        Stack* s = currentStack;
        // A marker that shows ebp is loaded from the Stack's fp field.
        s->fp = 0x00FEED00;
        uint32_t sp0 = s->sp;
        std::vector<uint32_t> words;
        if (c.result) words = {0x00AAAA00, target};
        else {
            words = {target};
            const uint32_t vals[3] = {0x00E0E0E0, 0x00515150, 0x00B0B0B0};   // edi, esi, ebx
            // Starting at 3 - pops drops values from the front: one pop pushes only the ebx value,
            // two push esi and then ebx, so ebx is on top in each case.
            for (uint32_t i = 3 - c.pops; i < 3; i++) words.push_back(vals[i]);
        }
        ASSERT_EQ(enter(c.entry, words), 1u);
        EXPECT_EQ(where, 7u);
        EXPECT_EQ(captured.ebp, 0x00FEED00u);
        if (c.result) {
            EXPECT_EQ(captured.ebx, 0x00AAAA00u);
            EXPECT_EQ(captured.esp, sp0 - 4) << "the result stays on top";
        } else {
            EXPECT_EQ(captured.esp, sp0);
            EXPECT_EQ(captured.ebx, 0x00B0B0B0u);
            if (c.pops >= 2) EXPECT_EQ(captured.esi, 0x00515150u);
            if (c.pops >= 3) EXPECT_EQ(captured.edi, 0x00E0E0E0u);
        }
    }
}

// A stale exception record registered on the native side before a resume entry abandons it.
struct FakeRecord {
    uint32_t next, handler;
} staleRecord;
uint32_t chainAtMark;
void registerStaleRecord() {
    chainAtMark = exceptionChain();
    staleRecord = {chainAtMark, 0x00BADBAD0};
    uint32_t address = addressOf(&staleRecord);
    // The memory clobber makes the compiler finish its writes to staleRecord before the record is
    // linked in.
    asm volatile("movl %0, %%fs:0" : : "r"(address) : "memory");
}

// Marks the native stack and pushes the words itself instead of using enter, so that the record
// can be registered between the mark and the resume entry. markNativeStack returns twice: first
// with 0, then with the answer when translated code leaves. resumeTranslatedPop3 does not return,
// so the last line is reached only the second time.
uint32_t enterWithStaleRecord(uint32_t code) {
    volatile uint32_t answer = markNativeStack(&world.contSlot);
    if (answer == 0) {
        Stack* s = currentStack;
        // The target goes in first, then zeros for edi, esi and ebx.
        for (uint32_t x : {code, 0u, 0u, 0u}) {
            s->sp -= 4;
            *wordAt(s->sp) = x;
        }
        registerStaleRecord();
        resumeTranslatedPop3();
    }
    return answer;
}

TEST_F(GlueEntryTest, LeavingNativeFramesPutsTheExceptionChainBack) {
    // The chain must match at two points, inside translated code and after leaving it. The
    // record's handler is a marker and not code, so an exception raised with the record still
    // linked could be sent to that address.
    uint32_t before = exceptionChain();
    uint32_t code = landing(1);
    ASSERT_EQ(enterWithStaleRecord(code), 1u);
    EXPECT_EQ(capturedChain, before) << "the resume entry dropped the abandoned record";
    EXPECT_EQ(exceptionChain(), before);
}

// A routine that leaves Smalltalk from deep inside a glue call.
extern "C" uint32_t answerPlusOne(uint32_t arg, uint32_t cont) { return arg + 1; }
extern "C" uint32_t leavingRoutine(uint32_t a, uint32_t b, uint32_t c) {
    // Abandons this routine, the glue call and the translated code in one step, so no return
    // follows.
    callOnNativeStack(41, &answerPlusOne, world.contSlot);
}

TEST_F(GlueEntryTest, CallOnNativeStackMakesMarkNativeStackReturnAgain) {
    glueRoutines.sendMissKind0 = &leavingRoutine;
    uint32_t ret;
    uint32_t code = buildCaller(glueAddress(&sendMissKind0Glue2), &ret);
    // volatile makes the later check read the frame's memory and not a value the compiler already
    // knows.
    volatile uint32_t local = 0x1234;
    uint32_t nsp;
    {
        uint32_t sp0 = currentStack->sp;
        // 41 goes through answerPlusOne and comes back as enter's answer, 42; reaching the landing
        // would have given 1.
        EXPECT_EQ(enter(&resumeTranslatedPop3, {code, 0, 0, 0}), 42u);
        nsp = nativeStackPointer;
        EXPECT_EQ(currentStack->sp, sp0 - 4) << "the glue saved the translated sp at the send's return address";
        EXPECT_EQ(*wordAt(currentStack->sp), ret);
    }
    EXPECT_EQ(local, 0x1234u) << "the marking function's frame survived";
    EXPECT_NE(nsp, 0u);
    EXPECT_EQ(where, 0u) << "translated code never continued";
}

// Send-miss entries: what the routine receives, and that translated code continues where it says.
struct MissCase {
    void (*entry)();
    uint32_t slotX;
    uint32_t numArgs;   // ~0: the N form, count from ecx
    bool super;
};
// The rows must stay in the order of sendMissGlueTable, since the test compares the two index by
// index. There are five forms for each of four kinds, so kind 3 with two arguments is row 3 * 5 +
// 2 = 17.
const MissCase missCases[] = {
    {&sendMissKind0Glue0, GR_SENDMISSKIND0, 0, false}, {&sendMissKind0Glue1, GR_SENDMISSKIND0, 1, false},
    {&sendMissKind0Glue2, GR_SENDMISSKIND0, 2, false}, {&sendMissKind0Glue3, GR_SENDMISSKIND0, 3, false},
    {&sendMissKind0GlueN, GR_SENDMISSKIND0, ~0u, false}, {&sendMissKind1Glue0, GR_SENDMISSKIND1, 0, false},
    {&sendMissKind1Glue1, GR_SENDMISSKIND1, 1, false}, {&sendMissKind1Glue2, GR_SENDMISSKIND1, 2, false},
    {&sendMissKind1Glue3, GR_SENDMISSKIND1, 3, false}, {&sendMissKind1GlueN, GR_SENDMISSKIND1, ~0u, false},
    {&sendMissKind2Glue0, GR_SENDMISSKIND2, 0, false}, {&sendMissKind2Glue1, GR_SENDMISSKIND2, 1, false},
    {&sendMissKind2Glue2, GR_SENDMISSKIND2, 2, false}, {&sendMissKind2Glue3, GR_SENDMISSKIND2, 3, false},
    {&sendMissKind2GlueN, GR_SENDMISSKIND2, ~0u, false}, {&superSendMissGlue0, GR_SUPERSENDMISS, 0, true},
    {&superSendMissGlue1, GR_SUPERSENDMISS, 1, true}, {&superSendMissGlue2, GR_SUPERSENDMISS, 2, true},
    {&superSendMissGlue3, GR_SUPERSENDMISS, 3, true}, {&superSendMissGlueN, GR_SUPERSENDMISS, ~0u, true},
};

TEST_F(GlueEntryTest, SendMissGlueHandsTheSendToItsRoutineAndEntersWhatItChose) {
    for (uint32_t i = 0; i < sizeof missCases / sizeof missCases[0]; i++) {
        const MissCase& c = missCases[i];
        SCOPED_TRACE(testing::Message() << "send-miss glue table index " << i);
        setUpWorld();
        recorded.clear();
        EXPECT_EQ(sendMissGlueTable[i], glueAddress(c.entry));
        *slot(c.slotX) = addressOf(reinterpret_cast<void*>(&recordingRoutine));
        // Super sends pass this variable as an extra argument between edx and the count.
        superSendClass = 0x00C1A550;
        // The send leaves its return address at sp0 - 4 and the routine pushes this target at sp0
        // - 8. The glue's return takes the target off, so the target starts with the send's return
        // address on top, as a called method would.
        redirectTo = landing(6);
        uint32_t ret;
        // The send site: mov edx, selector; call the glue.
        uint32_t sp0 = run(buildCaller(sendMissGlueTable[i], &ret));
        uint32_t count = c.numArgs == ~0u ? ecxIn : c.numArgs;
        std::vector<uint32_t> expected = c.super ? std::vector<uint32_t>{ebxIn, edxIn, 0x00C1A550, count}
                                                 : std::vector<uint32_t>{ebxIn, edxIn, count};
        recorded.resize(expected.size());
        EXPECT_EQ(recorded, expected);
        // Three arguments put the first one at the mark minus 12, the four of a super send at the
        // mark minus 16, with nothing between them and the mark.
        EXPECT_EQ(firstArgAt + 4 * expected.size(), nativeStackPointer) << "called at the native mark";
        EXPECT_EQ(where, 6u);
        EXPECT_EQ(captured.esp, sp0 - 4) << "entered as if called from the send site";
        EXPECT_EQ(*wordAt(captured.esp), ret);
        EXPECT_EQ(captured.ebx, ebxIn);
        EXPECT_EQ(captured.esi, esiIn);
        EXPECT_EQ(captured.edi, ediIn);
    }
}

TEST_F(GlueEntryTest, RoutineThatSwitchesStacksMakesTheGlueReturnIntoTheOtherStack) {
    // The lambda captures nothing, so it converts to a plain function pointer. It reads redirectTo
    // only when it runs, after the assignment below.
    glueRoutines.sendMissKind1 = [](uint32_t, uint32_t, uint32_t) -> uint32_t {
        Stack* other = world.pages[2];
        other->sp -= 4;
        *wordAt(other->sp) = redirectTo;
        other->fp = 0x00AB0FF0;
        currentStack = other;
        return 0;
    };
    redirectTo = landing(9);
    uint32_t ret;
    uint32_t sp0 = run(buildCaller(glueAddress(&sendMissKind1Glue1), &ret));
    EXPECT_EQ(where, 9u);
    EXPECT_EQ(captured.ebp, 0x00AB0FF0u);
    // The sp field still has the value the routine stored, while esp has moved past the popped
    // target; hence the 4.
    EXPECT_EQ(captured.esp, world.pages[2]->sp + 4);
    EXPECT_EQ(world.pages[0]->sp, sp0 - 4) << "the left Stack keeps the send's return address on top";
    EXPECT_EQ(*wordAt(world.pages[0]->sp), ret);
}

// Call-shape entries: argument registers in order, and whether the answer lands in ebx.
struct ShapeCase {
    const char* name;
    void (*entry)();
    uint32_t slotX;
    std::vector<uint32_t> args;
    bool result;
};
// The five registers of dnuGlue are as many as recordingRoutine can record. dnuResendGlue3 and
// dnuResendGlueN expect the same three registers as dnuResendGlue2. A new row can name only
// registers that buildCaller loads.
const std::vector<ShapeCase>& shapeCases() {
    static const std::vector<ShapeCase> cases = {
        {"picMissGlue", &picMissGlue, GR_CLOSEDPICMISS, {ebxIn, ecxIn}, false},
        {"openPicMissGlue", &openPicMissGlue, GR_OPENPICMISS, {ebxIn, ecxIn}, false},
        {"icMissGlue", &icMissGlue, GR_INLINECACHEMISS, {ebxIn}, false},
        {"dnuGlue", &dnuGlue, GR_DNUFROMGLUE, {edxIn, ecxIn, ebxIn, esiIn, ediIn}, false},
        {"cannotResumeGlue", &cannotResumeGlue, GR_SENDCANNOTRESUME, {}, false},
        {"badBytecodeGlue", &badBytecodeGlue, GR_SENDBADBYTECODEAT, {ebxIn}, false},
        {"stackOverflowGlue", &stackOverflowGlue, GR_STACKOVERFLOWENTRY, {}, false},
        {"stackOverflowPushGlue", &stackOverflowPushGlue, GR_STACKOVERFLOWENTRYWITHVALUE, {edxIn}, false},
        {"interruptCheckGlue", &interruptCheckGlue, GR_POLLINTERRUPTSFROMGLUE, {}, false},
        {"notBooleanGlue", &notBooleanGlue, GR_NOTBOOLEANFROMGLUE, {ebxIn, ecxIn}, false},
        {"notBooleanAfterTrueGlue", &notBooleanAfterTrueGlue, GR_NOTBOOLEANAFTERTRUE, {ebxIn, ecxIn}, false},
        {"notBooleanAfterFalseGlue", &notBooleanAfterFalseGlue, GR_NOTBOOLEANAFTERFALSE, {ebxIn, ecxIn}, false},
        {"fullBlockClosureGlue", &fullBlockClosureGlue, GR_MAKEFULLBLOCKCLOSURE, {ebxIn}, true},
        {"fullCopyingBlockClosureGlue", &fullCopyingBlockClosureGlue, GR_MAKEFULLCOPYINGBLOCKCLOSURE, {ebxIn, esiIn}, true},
        {"copyingBlockClosureGlue", &copyingBlockClosureGlue, GR_MAKECOPYINGBLOCKCLOSURE, {ebxIn, esiIn}, true},
        {"copyingBlock1ClosureGlue", &copyingBlock1ClosureGlue, GR_MAKECOPYINGBLOCK1CLOSURE, {ebxIn, esiIn}, true},
        {"consArrayGlue", &consArrayGlue, GR_CONSARRAY, {ebxIn}, true},
        {"createArrayGlue", &createArrayGlue, GR_CREATEARRAY, {esiIn}, true},
        {"nonLocalReturnGlue", &nonLocalReturnGlue, GR_NONLOCALRETURN, {ebxIn, esiIn}, true},
        {"contextStoreGlue", &contextStoreGlue, GR_STORECONTEXTINSTVARCHECKED, {esiIn, ebxIn, ecxIn}, true},
        {"storeCheckGlue", &storeCheckGlue, GR_STORECHECK, {esiIn, ebxIn}, false},
        {"immutableStoreGlue", &immutableStoreGlue, GR_SENDIMMUTABLESTORE, {esiIn, ebxIn, ecxIn}, false},
        {"rootReturnGlue", &rootReturnGlue, GR_ROOTRETURN, {}, false},
        {"cannotReturnGlue", &cannotReturnGlue, GR_SENDCANNOTRETURN, {ebxIn}, false},
        {"dnuResendGlue0", &dnuResendGlue0, GR_DNUWITH0ARGS, {ebxIn}, false},
        {"dnuResendGlue1", &dnuResendGlue1, GR_DNUWITH1ARG, {ebxIn, esiIn}, false},
        {"dnuResendGlue2", &dnuResendGlue2, GR_DNUWITH2ARGS, {ebxIn, esiIn, ediIn}, false},
        {"dnuResendGlue3", &dnuResendGlue3, GR_DNUWITH3ARGS, {ebxIn, esiIn, ediIn}, false},
        {"dnuResendGlueN", &dnuResendGlueN, GR_DNUWITHNARGS, {ebxIn, esiIn, ediIn}, false},
    };
    return cases;
}

// redirectTo stays 0 here, so the routine leaves the return address on top and the glue goes back
// to the caller, at landing 1. For an entry without arguments, the address of the first parameter
// is the mark itself.
TEST_F(GlueEntryTest, CallShapeEntriesPassTheirRegistersAndReturn) {
    for (const ShapeCase& c : shapeCases()) {
        SCOPED_TRACE(c.name);
        setUpWorld();
        recorded.clear();
        calls = 0;
        *slot(c.slotX) = addressOf(reinterpret_cast<void*>(&recordingRoutine));
        uint32_t ret;
        uint32_t sp0 = run(buildCaller(glueAddress(c.entry), &ret));
        EXPECT_EQ(calls, 1u);
        recorded.resize(c.args.size());
        EXPECT_EQ(recorded, c.args);
        EXPECT_EQ(firstArgAt + 4 * c.args.size(), nativeStackPointer) << "called at the native mark";
        EXPECT_EQ(where, 1u);
        EXPECT_EQ(captured.esp, sp0);
        // In rows without a result, ebx must come back unchanged even though the routine did
        // answer a value.
        EXPECT_EQ(captured.ebx, c.result ? routineAnswer : ebxIn);
        EXPECT_EQ(captured.esi, esiIn);
        EXPECT_EQ(captured.edi, ediIn);
        EXPECT_EQ(captured.ebp, stackAddress(world.pages[0]) + stackRootFpOffset);
    }
}

// Bit 0 of the method word at fp[-2] tells whether fp[-1] holds a context. Both rounds push the
// same word at fp[-1], so getting 0x00C0C000 in the second shows that the glue goes by the bit and
// not by what lies in that slot.
TEST_F(GlueEntryTest, ThisContextStaysInTranslatedCodeWhenTheFrameHasOne) {
    glueRoutines.thisContextFromGlue = []() -> uint32_t { calls++; return 0x00C0C000; };
    for (bool hasContext : {true, false}) {
        SCOPED_TRACE(hasContext ? "frame with context" : "frame without context");
        setUpWorld();
        calls = 0;
        Emitter& e = world.code;
        uint32_t code = e.here();
        e.b({0x55, 0x89, 0xE5});                          // push ebp; mov ebp, esp
        e.pushI(0x00C7C700);                               // fp[-1]: the context
        e.pushI(hasContext ? 0x00A0A001 : 0x00A0A000);    // fp[-2]: the method word
        e.call(glueAddress(&thisContextGlue));
        landing(1);
        run(code);
        EXPECT_EQ(where, 1u);
        EXPECT_EQ(calls, hasContext ? 0u : 1u);
        EXPECT_EQ(captured.ebx, hasContext ? 0x00C7C700u : 0x00C0C000u);
    }
}

// ecx is a byte offset into the body: 8 means word 2, which holds the SmallInteger 3. An ordinary
// object is read without calling the routine.
TEST_F(GlueEntryTest, InstVarFetchReadsOrdinaryObjectsInPlaceAndAsksForHybridContexts) {
    static uint32_t body[4] = {makeSmallInteger(1), makeSmallInteger(2), makeSmallInteger(3), 0};
    static ObjectHeader object;
    *slot(GR_FETCHCONTEXTINSTVAR) = addressOf(reinterpret_cast<void*>(&recordingRoutine));
    // 19 is the class word of a hybrid context. For it the glue passes the object and the offset
    // to the routine and hands back the answer in ebx.
    for (uint32_t cls : {0x00C1A500u, 19u}) {
        SCOPED_TRACE(cls == 19 ? "hybrid context" : "ordinary object");
        setUpWorld();
        calls = 0;
        object = ObjectHeader{addressOf(body), cls, 0};
        Emitter& e = world.code;
        uint32_t code = e.here();
        e.movRI(ebx, oopOf(&object));
        e.movRI(ecx, 8);
        e.call(glueAddress(&instVarFetchGlue));
        landing(1);
        run(code);
        EXPECT_EQ(where, 1u);
        if (cls == 19) {
            EXPECT_EQ(calls, 1u);
            EXPECT_EQ(recorded[0], oopOf(&object));
            EXPECT_EQ(recorded[1], 8u);
            EXPECT_EQ(captured.ebx, routineAnswer);
        } else {
            EXPECT_EQ(calls, 0u);
            EXPECT_EQ(captured.ebx, makeSmallInteger(3));
        }
    }
}

}  // namespace

namespace {

uint32_t innerCode, outerResume;
uint32_t innerCalls;
// A routine reached from the nested run: proves engine routines now start at the deeper mark.
extern "C" uint32_t innerRoutine(uint32_t, uint32_t, uint32_t) {
    innerCalls++;
    return 0;
}
// A routine that sends from engine code: saves the mark, runs Smalltalk on another Stack from here,
// then puts the mark back and lets the outer code continue.
extern "C" uint32_t nestingRoutine(uint32_t, uint32_t, uint32_t) {
    // Lies in this routine's native frame. If innerRoutine were called at the outer mark, its
    // frame could overwrite this value; volatile forces a real read afterwards.
    volatile uint32_t guard = 0x600D600D;
    // The nested enter sets a new native mark and a new continuation in world.contSlot, so both
    // are saved here and put back below. Otherwise the outer run would leave through a native
    // frame that has already returned.
    NativeStackMark saved = saveNativeStackMark();
    uint32_t savedCont = world.contSlot;
    Stack* outer = currentStack;
    // The outer Stack still holds the suspended send's return address, so the nested run gets a
    // page of its own.
    currentStack = world.pages[1];
    uint32_t answer = enter(&resumeTranslatedPop3, {innerCode, 0, 0, 0});
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(where, 11u);
    EXPECT_EQ(guard, 0x600D600Du) << "the nested run kept below this routine's frame";
    restoreNativeStackMark(saved);
    world.contSlot = savedCont;
    currentStack = outer;
    // The same redirection as in recordingRoutine: the glue returns to landing 12 and not to the
    // code behind the outer call.
    outer->sp -= 4;
    *wordAt(outer->sp) = outerResume;
    return 0;
}

// Control runs from the outer code through nestingRoutine into the inner code and innerRoutine, on
// to landing 11, back into nestingRoutine and out to landing 12. Landing 1 is not reached.
TEST(GlueNestingTest, ASendFromEngineCodeRunsAtItsOwnMarkAndReturnsToTheOuterRun) {
    setUpWorld();
    glueRoutines.sendMissKind0 = &nestingRoutine;
    glueRoutines.sendMissKind1 = &innerRoutine;
    Emitter& e = world.code;
    innerCode = e.here();
    e.call(glueAddress(&sendMissKind1Glue0));
    landing(11);
    outerResume = landing(12);
    uint32_t outerCode = e.here();
    e.movRI(ebx, 0x00B0B0B0);
    e.call(glueAddress(&sendMissKind0Glue0));
    landing(1);
    uint32_t outerMark;
    ASSERT_EQ(enter(&resumeTranslatedPop3, {outerCode, 0, 0, 0}), 1u);
    outerMark = nativeStackPointer;
    EXPECT_EQ(where, 12u);
    EXPECT_EQ(innerCalls, 1u);
    // The nested enter loads ebx with 0, so this value can only come from where the outer glue
    // call kept it.
    EXPECT_EQ(captured.ebx, 0x00B0B0B0u);
    EXPECT_NE(outerMark, 0u);
}

}  // namespace
