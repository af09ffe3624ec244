// Run-time routines: closures, literal arrays, not-Boolean jumps, immutable stores and bad bytecodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "glueHarness.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"
#include "stack/stContext.h"
#include "stack/stDnu.h"
#include "stack/stRuntime.h"
#include "tran/tLookup.h"

using namespace gluetest;

namespace {

// An nMethod block with a real header; only its header words are read.
struct alignas(16) FakeNm {
    uint32_t words[64];
    // Clears all 64 words first, because the two static blocks are filled again for every test.
    // The frames keep the returned address, so a block must outlive the frame that names it.
    uint32_t make(oop method) {
        for (uint32_t& w : words) w = 0;
        auto* nm = reinterpret_cast<NMethod*>(words);
        nm->header = nmEncodeSize(sizeof words) | (2u << nmFrameShift) | 7;
        nm->vmethod = method;
        return addressOf(words);
    }
};
FakeNm frameNm, bottomNm;

// What the fake lookup and doesNotUnderstand: saw, and what the lookup answers.
struct Seen {
    oop lookupSelector, lookupClass;
    uint32_t dnuCount;
    oop dnuReceiver, dnuSelector;
    std::vector<oop> dnuArgs;
    // Word on top of the Stack when fakeDnu starts, before it pushes anything: the return address
    // of the failed send.
    uint32_t dnuTopWord;
};
Seen seen;
// The fixture does not reset this between tests, so each test that triggers a send sets it first,
// either to methodEnteringAt of some code or to lookupNotUnderstood.
uint32_t lookupAnswer;
uint32_t dnuLanding;

uint32_t fakeLookup(oop selector, oop cls) {
    seen.lookupSelector = selector;
    seen.lookupClass = cls;
    return lookupAnswer;
}

// Records the failed send and leaves for a landing, as the image's doesNotUnderstand: would.
void fakeDnu(uint32_t n, oop receiver, oop selector, oop, const oop* args) {
    seen.dnuCount = n;
    seen.dnuReceiver = receiver;
    seen.dnuSelector = selector;
    // The arguments are copied because the test looks at them after control has left through
    // resumeTranslatedPop1, when the words behind args may have been reused.
    seen.dnuArgs.assign(args, args + n);
    seen.dnuTopWord = *wordAt(currentStack->sp);
    // Two words are pushed below the send's return address: the receiver, which
    // resumeTranslatedPop1 pops into its register, and above it the landing it then continues at.
    // The caller is never returned to.
    currentStack->sp -= 8;
    wordAt(currentStack->sp)[1] = dnuLanding;
    wordAt(currentStack->sp)[0] = receiver;
    resumeTranslatedPop1();
}

// The nMethod address whose glue entry is the given code address.
uint32_t methodEnteringAt(uint32_t code) { return code - nmLayout.glueEntry; }

class RuntimeTest : public ::testing::Test {
protected:
    // method and young are both plain Arrays made in SetUp. The routines under test store or send
    // to the method without running it, so any object can stand in for a CompiledMethod.
    oop closureClass = 0, method = 0, young = 0;
    uint32_t fp = 0;
    void SetUp() override {
        setUpWorld();
        ASSERT_EQ(startTestMemory(), 1);
        ASSERT_EQ(createRememberedTables(100), 1);
        // Three pointer fields, matching the three closure slots the tests read: method, outer
        // context and copied values.
        closureClass = makeTestClass(formatPointers | 3);
        sysOopAtPut(closureClass, blockClosureClassOopX);
        for (uint32_t x : {notBooleanSelectorOopX, immutableStoreSelectorOopX, badBytecodeSelectorOopX})
            sysOopAtPut(makeTestClass(0), x);   // any distinct objects serve as selectors
        method = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 2));
        young = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 1));
        // The glue enters a method at its nMethod address plus this offset. methodEnteringAt
        // subtracts the same 12, so for code at 0x1000 the lookup answers 0xFF4 and the glue lands
        // on 0x1000 again.
        nmLayout.glueEntry = 12;
        initGlueRoutines();
        dnuLinks.findMethod = fakeLookup;
        runtimeLinks.dispatchDoesNotUnderstand = fakeDnu;
        seen = Seen{};
        // A bottom frame and, above it, the current frame whose context closures take.
        Stack* s = currentStack;
        // Both neighbours are the sentinel, which makes a ring of one page. Walks over the in-use
        // Stacks, as in verifyContexts, then meet this page alone.
        s->next = s->previous = inUseSentinel();   // the one in-use page
        inUseStacks.previous = stackAddress(s);
        uint32_t root = stackAddress(s) + stackRootFpOffset;
        // The Stack grows downwards: the bottom frame lies 40 bytes below the root and the current
        // one 48 below that, at root - 88. Each frame's first word links to the frame above it in
        // memory.
        uint32_t bottom = root - 40;
        *wordAt(bottom) = root;
        *frameSlot(bottom, frameMethodX) = bottomNm.make(method);
        *frameSlot(bottom, frameReceiverX) = nilOop();
        fp = bottom - 48;
        *wordAt(fp) = bottom;
        *frameSlot(fp, frameReturnX) = 0x00E7E700;
        *frameSlot(fp, frameContextX) = 0;
        *frameSlot(fp, frameMethodX) = frameNm.make(method);
        *frameSlot(fp, frameReceiverX) = nilOop();
        // sp is left alone here; each test sets it, directly or through stackValues, before it
        // calls a routine or enters code.
        s->fp = fp;
    }
    // Stacks the values (the first pushed highest) and a glue return address above them.
    void stackValues(const std::vector<oop>& values) {
        Stack* s = currentStack;
        // Starting 20 bytes below fp keeps the pushes clear of the frame's own slots. For {a, b},
        // a goes to fp - 24, b to fp - 28 and the return address to fp - 32.
        s->sp = fp - 20;
        for (oop v : values) {
            s->sp -= 4;
            *wordAt(s->sp) = v;
        }
        s->sp -= 4;
        *wordAt(s->sp) = 0x00AA0000;
    }
    std::vector<oop> arrayElements(oop a) {
        std::vector<oop> out;
        for (uint32_t i = 0; i < objDataSize(hdr(a)) / 4; i++) out.push_back(objBody(hdr(a))[i]);
        return out;
    }
};

TEST_F(RuntimeTest, ClosuresOfEveryKindHoldMethodOuterContextAndCopiedValues) {
    const oop a = makeSmallInteger(1), b = makeSmallInteger(2), c = young;
    enum Copied { none, single, array };
    struct Case {
        const char* name;
        // All makers share one signature, method and number of stacked values. Those that take no
        // count, or get their value as an argument, are wrapped in lambdas without captures, which
        // convert to plain function pointers.
        uint32_t (*make)(uint32_t, uint32_t);
        std::vector<oop> stacked;
        bool outer;
        Copied copied;
    };
    auto full = [](uint32_t m, uint32_t) { return makeFullBlockClosure(m); };
    auto one = [](uint32_t m, uint32_t) { return makeCopyingBlock1Closure(m, makeSmallInteger(9)); };
    const Case cases[] = {
        {"full block", full, {}, true, none},
        {"full copying, no values", makeFullCopyingBlockClosure, {}, true, none},
        {"full copying, one value stored itself", makeFullCopyingBlockClosure, {a}, true, single},
        {"full copying, two values in an Array", makeFullCopyingBlockClosure, {a, b}, true, array},
        {"copying, three values", makeCopyingBlockClosure, {a, b, c}, false, array},
        {"copying, no values", makeCopyingBlockClosure, {}, false, array},
        {"copying one value", one, {}, false, single},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stackValues(k.stacked);
        uint32_t spBefore = currentStack->sp;
        uint32_t n = static_cast<uint32_t>(k.stacked.size());
        oop closure = k.make(method, n);
        ObjectHeader* h = hdr(closure);
        EXPECT_EQ(h->cls, closureClass);
        // The identity hash is masked out, so the comparison holds whatever hash the closure was
        // given.
        EXPECT_EQ(h->flags & ~hashMask, 0x800C0000u);
        const uint32_t* body = objBody(h);
        EXPECT_EQ(body[closureMethodX], method);
        if (k.outer) {
            // The first full block gives the frame its context; the later full cases find the
            // frame already hybrid and must share that same context instead of making another.
            EXPECT_TRUE(frameIsHybrid(fp));
            EXPECT_EQ(body[closureOuterContextX], *frameSlot(fp, frameContextX));
            EXPECT_TRUE(isLiveHybridContext(body[closureOuterContextX]));
        } else {
            // By now the full cases have made the frame hybrid, yet the copying kinds still leave
            // the outer context nil.
            EXPECT_EQ(body[closureOuterContextX], nilOop());
        }
        oop copied = body[closureCopiedValuesX];
        if (k.copied == none) EXPECT_EQ(copied, nilOop());
        // With n of 0 the value did not come from the stack: the one-value maker was handed
        // SmallInteger 9 by its lambda.
        if (k.copied == single) EXPECT_EQ(copied, n ? k.stacked[0] : makeSmallInteger(9));
        if (k.copied == array) {
            ASSERT_TRUE(isObjectRef(copied));
            EXPECT_EQ(hdr(copied)->cls, sysOop(arrayClassOopX));
            EXPECT_EQ(arrayElements(copied), k.stacked);
        }
        // The return address is moved up over the popped values. With three values it starts at fp
        // - 36 and ends at fp - 24, where the first value was.
        EXPECT_EQ(currentStack->sp, spBefore + 4 * n) << "values popped";
        EXPECT_EQ(*wordAt(currentStack->sp), 0x00AA0000u) << "the return address kept on top";
    }
    EXPECT_STREQ(verifyHeap(), nullptr);
    EXPECT_STREQ(verifyContexts(), nullptr);
}

TEST_F(RuntimeTest, FullBlockOfABottomFrameTakesTheContextItsRootHolds) {
    Stack* s = currentStack;
    // Follows the current frame's saved link, so the bottom frame becomes the top one and the
    // context has to be found through the Stack's root.
    s->fp = *wordAt(fp);
    s->sp = s->fp - 24;
    *wordAt(s->sp) = 0x00AA0000;
    oop closure = makeFullBlockClosure(method);
    oop outer = objBody(hdr(closure))[closureOuterContextX];
    EXPECT_TRUE(isLiveHybridContext(outer));
    EXPECT_EQ(*stackWord(s, rootContextWordX), outer);
    EXPECT_STREQ(verifyContexts(), nullptr);
    EXPECT_STREQ(verifyHeap(), nullptr);
}

TEST_F(RuntimeTest, ClosureMadeInOldSpaceRemembersItsYoungValues) {
    // Eden and pastSpace filled up: closures and Arrays go to OldSpace.
    makeDummyObject(edenPtr, (edenEnd - edenPtr - headerBytes) / 4);
    // The dummy object fills the free space so that the heap stays walkable for verifyHeap. Its
    // size is computed from the old pointer, so the pointer may move to the end only afterwards.
    edenPtr = edenEnd;
    makeDummyObject(pastFill, (pastEnd - pastFill - headerBytes) / 4);
    pastFill = pastEnd;
    stackValues({young, makeSmallInteger(4)});
    oop closure = makeCopyingBlockClosure(method, 2);
    ASSERT_TRUE(isOldSpaceHeader(closure));
    oop copied = objBody(hdr(closure))[closureCopiedValuesX];
    ASSERT_TRUE(isOldSpaceHeader(copied));
    EXPECT_NE(hdr(copied)->flags & inRtBit, 0u) << "the Array holds a young object";
    oop one = makeCopyingBlock1Closure(method, young);
    ASSERT_TRUE(isOldSpaceHeader(one));
    EXPECT_NE(hdr(one)->flags & inRtBit, 0u) << "the closure holds a young object";
    EXPECT_STREQ(verifyHeap(), nullptr);
}

TEST_F(RuntimeTest, ArrayLiteralsPopTheirValuesInPushOrder) {
    const std::vector<oop> abc = {makeSmallInteger(1), young, makeCharacter(65)};
    stackValues(abc);
    uint32_t before = currentStack->sp + 12;
    oop a = consArray(3);
    EXPECT_EQ(hdr(a)->cls, sysOop(arrayClassOopX));
    EXPECT_EQ(arrayElements(a), abc);
    EXPECT_EQ(currentStack->sp, before) << "the stack as before the values were pushed";
    EXPECT_EQ(*wordAt(currentStack->sp), 0x00AA0000u);
    // createArray takes a size in bytes, while consArray takes a number of values: 4000 bytes give
    // 1000 elements, all nil, and 0 gives an empty Array.
    for (uint32_t bytes : {0u, 8u, 4000u}) {
        SCOPED_TRACE(bytes);
        oop c = createArray(bytes);
        EXPECT_EQ(objDataSize(hdr(c)), bytes);
        EXPECT_EQ(arrayElements(c), std::vector<oop>(bytes / 4, nilOop()));
    }
    EXPECT_STREQ(verifyHeap(), nullptr);
}

// A send site shaped like translated code's conditional jump: compare with false and true,
// else ecx := the distance back to the compare and the not-Boolean glue call.
struct CondJump {
    uint32_t start, onFalse, onTrue;
};
// bias is what the translated test has already subtracted from the value, so each glue variant
// must add its own back before the value can be a receiver. The landings are emitted first because
// the jumps need their addresses.
CondJump emitCondJump(void (*glue)(), int32_t bias) {
    Emitter& e = world.code;
    CondJump j{};
    j.onFalse = landing(1);
    j.onTrue = landing(2);
    j.start = e.here();
    e.b({0x81, 0xEB});                   // sub ebx, bias (the test's own subtraction)
    e.w(static_cast<uint32_t>(bias));
    e.b({0x81, 0xFB});                   // cmp ebx, false - bias
    e.w(falseOop() - bias);
    e.b({0x0F, 0x84});                   // je onFalse
    // The jump distance counts from the end of its own four-byte operand, hence here() + 4.
    e.w(j.onFalse - (e.here() + 4));
    e.b({0x81, 0xFB});                   // cmp ebx, true - bias
    e.w(trueOop() - bias);
    e.b({0x0F, 0x84});                   // je onTrue
    e.w(j.onTrue - (e.here() + 4));
    // The two fives are the lengths of the mov and the call that follow. The sub, two compares and
    // two jumps take 6 bytes each, so back is 30 + 10 = 40, and the call's return address minus
    // ecx is exactly start.
    uint32_t back = e.here() + 5 + 5 - j.start;
    e.movRI(ecx, back);
    e.call(glueAddress(glue));
    landing(9);                          // reached only when the test is not run again
    return j;
}

TEST_F(RuntimeTest, NotBooleanSendsTheSelectorToTheValueAndTestsTheAnswerAgain) {
    struct Case {
        const char* name;
        void (*glue)();
        oop bias;
    };
    const Case cases[] = {
        {"plain", &notBooleanGlue, 0},
        {"after subtracting true", &notBooleanAfterTrueGlue, trueOop()},
        {"after subtracting false", &notBooleanAfterFalseGlue, falseOop()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The image's method answers true after noting its receiver in ecx.
        Emitter& e = world.code;
        uint32_t answerTrue = e.here();
        e.b({0x8B, 0xCB});                   // mov ecx, ebx
        e.movRI(ebx, trueOop());
        e.b({0xC3});
        CondJump j = emitCondJump(k.glue, static_cast<int32_t>(k.bias));
        lookupAnswer = methodEnteringAt(answerTrue);
        currentStack->sp = fp - 20;
        // nil equals neither false nor true, so the first pass falls through to the glue. The
        // stub's answer returns to start, where the bias is subtracted again, so the answer must
        // arrive unbiased.
        enter(&resumeTranslatedPop1, {j.start, nilOop()});
        EXPECT_EQ(where, 2u) << "the answer true took the jump";
        // The second pass jumps before ecx is loaded again, so ecx still holds what the stub
        // noted: the receiver with the bias restored.
        EXPECT_EQ(captured.ecx, nilOop()) << "the selector went to the value itself";
        EXPECT_EQ(seen.lookupSelector, sysOop(notBooleanSelectorOopX));
        EXPECT_EQ(seen.lookupClass, classOf(nilOop()));
        EXPECT_EQ(captured.esp, fp - 20) << "the stack as before the jump";
    }
}

TEST_F(RuntimeTest, NotBooleanNotUnderstoodGoesToDoesNotUnderstandWithNoArguments) {
    CondJump j = emitCondJump(&notBooleanGlue, 0);
    dnuLanding = landing(3);
    lookupAnswer = lookupNotUnderstood;
    currentStack->sp = fp - 20;
    enter(&resumeTranslatedPop1, {j.start, makeSmallInteger(5)});
    EXPECT_EQ(where, 3u);
    EXPECT_EQ(seen.dnuReceiver, makeSmallInteger(5));
    EXPECT_EQ(seen.dnuSelector, sysOop(notBooleanSelectorOopX));
    EXPECT_TRUE(seen.dnuArgs.empty());
    // The return address was already changed from the instruction after the call to the start of
    // the test, so an answer from doesNotUnderstand: is tested too.
    EXPECT_EQ(seen.dnuTopWord, j.start) << "the answer returns to the jump's test";
}

// Code that stores ebx into field index of the object in esi through the immutable-store glue.
uint32_t emitImmutableStore(oop object, oop value, uint32_t index, uint32_t* after) {
    Emitter& e = world.code;
    // Code after the store continues here. Neither use in the test gets this far, as the send
    // leaves for another landing.
    uint32_t next = landing(4);
    uint32_t start = e.here();
    e.movRI(esi, object);
    e.movRI(ebx, value);
    e.movRI(ecx, index);
    e.call(glueAddress(&immutableStoreGlue));
    *after = e.here();
    e.jmp(next);
    return start;
}

TEST_F(RuntimeTest, ImmutableStoreSendsValueAndOneBasedIndexToTheObject) {
    ObjectHeader* target = instantiateClassWithSize(sysOop(arrayClassOopX), 3);
    target->flags |= isImmutableBit;
    oop object = oopOf(target);
    uint32_t after = 0;
    uint32_t start = emitImmutableStore(object, young, 0, &after);
    uint32_t image = landing(5);
    lookupAnswer = methodEnteringAt(image);
    currentStack->sp = fp - 20;
    enter(&resumeTranslatedPop1, {start, 0});
    EXPECT_EQ(where, 5u);
    EXPECT_EQ(captured.ebx, object);
    EXPECT_EQ(captured.esi, young);
    // The site passes a zero-based index in ecx and the image gets a one-based SmallInteger: 0
    // becomes 1 here, and 2 becomes 3 in the second half.
    EXPECT_EQ(captured.edi, makeSmallInteger(1));
    EXPECT_EQ(*wordAt(captured.esp), after) << "the method returns after the store";
    EXPECT_EQ(seen.lookupSelector, sysOop(immutableStoreSelectorOopX));
    EXPECT_EQ(seen.lookupClass, sysOop(arrayClassOopX));
    // The glue replaces the store by the send, so the field keeps the nil it was allocated with.
    EXPECT_EQ(objBody(target)[0], nilOop()) << "the store is not made";

    dnuLanding = landing(6);
    lookupAnswer = lookupNotUnderstood;
    start = emitImmutableStore(object, makeSmallInteger(8), 2, &after);
    currentStack->sp = fp - 20;
    enter(&resumeTranslatedPop1, {start, 0});
    EXPECT_EQ(where, 6u);
    EXPECT_EQ(seen.dnuReceiver, object);
    EXPECT_EQ(seen.dnuArgs, (std::vector<oop>{makeSmallInteger(8), makeSmallInteger(3)}));
    EXPECT_STREQ(verifyHeap(), nullptr);
}

TEST_F(RuntimeTest, BadBytecodeSendsItsOffsetToTheRunningMethod) {
    Emitter& e = world.code;
    uint32_t image = landing(7);
    uint32_t start = e.here();
    // The running method is found through the frame, so ebp must point at the frame SetUp built;
    // its nMethod block names the method expected as receiver below.
    e.movRI(ebp, fp);
    e.movRI(ebx, 17);
    e.call(glueAddress(&badBytecodeGlue));
    uint32_t after = e.here();
    lookupAnswer = methodEnteringAt(image);
    currentStack->sp = fp - 20;
    enter(&resumeTranslatedPop1, {start, 0});
    EXPECT_EQ(where, 7u);
    EXPECT_EQ(captured.ebx, method);
    EXPECT_EQ(captured.esi, makeSmallInteger(17));
    EXPECT_EQ(*wordAt(captured.esp), after);
    EXPECT_EQ(seen.lookupSelector, sysOop(badBytecodeSelectorOopX));
}

TEST_F(RuntimeTest, BadBytecodeWithoutSelectorDumpsAndStopsTheEngine) {
    // Removes any dump from an earlier run, so the line read below can come only from this one.
    std::remove("stack.txt");
    sysOopAtPut(nilOop(), badBytecodeSelectorOopX);
    // The statement runs in a child process, so this one survives to read the file. The expected
    // code does not fit in one byte, which requires a platform that reports whole exit codes.
    EXPECT_EXIT(sendBadBytecodeAt(23), ::testing::ExitedWithCode(0x21400), "");
    std::FILE* f = std::fopen("stack.txt", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "badBytecodeAt: 23\n");
    std::remove("stack.txt");
}

// Here the selector exists but the lookup fails. The engine stops with a code of its own and does
// not go on to fakeDnu.
TEST_F(RuntimeTest, BadBytecodeNotUnderstoodStopsTheEngine) {
    lookupAnswer = lookupNotUnderstood;
    EXPECT_EXIT(sendBadBytecodeAt(23), ::testing::ExitedWithCode(0x22400), "");
}

TEST_F(RuntimeTest, StoreCheckGlueRemembersTheTargetAndKeepsEbx) {
    ObjectHeader* perm = allocPermForLoading(sysOop(arrayClassOopX), 8, flagsPointers, nilOop());
    ObjectHeader* old = allocOld(sysOop(arrayClassOopX), 8, flagsPointers, nilOop(), 0);
    ASSERT_NE(perm, nullptr);
    ASSERT_NE(old, nullptr);
    struct Case {
        const char* name;
        ObjectHeader* target;
        oop value;
        uint32_t bit;
    };
    // Each pairing needs its own mark: an old object pointing to a young one sets inRtBit, a
    // PermSpace object pointing outside PermSpace sets isInOldRtBit.
    const Case cases[] = {
        {"young value into an old target", old, young, inRtBit},
        {"old value into a PermSpace target", perm, oopOf(old), isInOldRtBit},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Emitter& e = world.code;
        uint32_t done = landing(8);
        uint32_t start = e.here();
        // The emitted code makes no store of its own; it hands the target in esi and the value in
        // ebx to the glue, as a store site would.
        e.movRI(esi, oopOf(k.target));
        e.movRI(ebx, k.value);
        e.call(glueAddress(&storeCheckGlue));
        e.jmp(done);
        currentStack->sp = fp - 20;
        enter(&resumeTranslatedPop1, {start, 0});
        EXPECT_EQ(where, 8u);
        EXPECT_EQ(captured.ebx, k.value);
        EXPECT_NE(k.target->flags & k.bit, 0u);
    }
    EXPECT_STREQ(verifyHeap(), nullptr);
}

TEST_F(RuntimeTest, AFreshGlueTableCallsTheRunTimeRoutines) {
    EXPECT_STREQ(verifyRuntimeRoutines(), nullptr);
    // Clearing one slot shows that the check notices a wrong entry. The table is shared, so
    // initGlueRoutines then restores it.
    glueRoutines.consArray = nullptr;
    EXPECT_STREQ(verifyRuntimeRoutines(), "array routine not in the glue table");
    initGlueRoutines();
    EXPECT_STREQ(verifyRuntimeRoutines(), nullptr);
}

}  // namespace
