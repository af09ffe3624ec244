// Primitive protocol around suspended contexts, interrupts, stack overflow and stable-context failure.
#include <gtest/gtest.h>

#include "glueHarness.h"

using namespace gluetest;

namespace {

constexpr uint32_t valueOop = makeSmallInteger(77);

// A heap-like object with a body of its own: header and words.
struct FakeObject {
    ObjectHeader h;
    uint32_t body[8];
    // Fills in the header only; the body keeps its earlier words. The header holds the address of
    // this object's own body, so an instance must stay where it is: a copy's header would still
    // point at the old body.
    oop make(uint32_t cls, uint32_t flags) {
        h = ObjectHeader{addressOf(body), cls, flags};
        return oopOf(&h);
    }
};

// A stable context whose method has the given header word.
struct StableContext {
    FakeObject context, method, bytes, stack;
    // Sets pc to 9, stackp to 2 and the stack words to 0 on each call, so one instance can serve
    // case after case. It leaves bytes alone, which lets a header from byteHeader be built first
    // and passed in.
    oop make(oop methodHeader) {
        oop m = method.make(0x00C0DE00, flagsPointers);
        method.body[0] = methodHeader;
        oop st = stack.make(0x00A77A00, withSizeField(flagsPointers, 16));
        for (uint32_t& w : stack.body) w = makeSmallInteger(0);
        oop c = context.make(0x00C7C700, flagsPointers);
        context.body[contextMethodX] = m;
        context.body[contextPcX] = makeSmallInteger(9);
        context.body[contextStackpX] = makeSmallInteger(2);
        context.body[contextStackX] = st;
        return c;
    }
    // A ByteArray method header holding the given bytes.
    oop byteHeader(std::initializer_list<uint8_t> b) {
        // Bytes of an earlier, longer header stay in the body behind a shorter one, so the size
        // field is what marks the end. The body has room for 32 bytes.
        oop x = bytes.make(0x00B7B700, withSizeField(flagsBytes, uint32_t(b.size())));
        uint8_t* p = reinterpret_cast<uint8_t*>(bytes.body);
        for (uint8_t v : b) *p++ = v;
        return x;
    }
};

// The cases turn on where 254 sits. In a SmallInteger header it must be the top byte, so
// 0xFE123403 counts and 0x10FE3403 does not. In a byte header it must be at index 1, or at index 4
// when the first byte is 0x84 instead of 0x04.
TEST(ContextPrimitiveTest, SkipPrimitiveOnStableContextsReadsTheFirstBytecode) {
    struct Case {
        const char* name;
        bool byteForm;
        uint32_t smallHeader;
        // The arrays behind these lists live as long as cases because Case is an aggregate; with a
        // constructor taking the list they would be gone after the initialisation.
        std::initializer_list<uint8_t> bytes;
        bool skipped;
    };
    const Case cases[] = {
        {"SmallInteger header opening with 254", false, 0xFE123403, {}, true},
        {"SmallInteger header without a primitive", false, 0x10FE3403, {}, false},
        {"byte header opening with 254", true, 0, {0x04, 254, 0, 1}, true},
        {"extended byte header opening with 254", true, 0, {0x84, 1, 0, 12, 254, 0, 1}, true},
        {"extended byte header with 254 at byte 1 only", true, 0, {0x84, 254, 0, 12, 16}, false},
        {"byte header too short", true, 0, {0x84, 254}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static StableContext sc;
        oop header = c.byteForm ? sc.byteHeader(c.bytes) : c.smallHeader;
        oop context = sc.make(header);
        skipPrimitiveInContext(context);
        // A skipped primitive gives pc 4, which is 1 plus the three bytes 254, 0, 1. The short and
        // the extended header both give 4, so pc counts from the first bytecode and not from the
        // start of the header.
        EXPECT_EQ(sc.context.body[contextPcX], makeSmallInteger(c.skipped ? 4 : 9));
    }
}

// stackp counts from 1, so the 2 set by make names body[1]. With 0 as third argument only the
// value is stored; with 1 the pc changes too, here from 9 to 5.
TEST(ContextPrimitiveTest, StableContextStackTopIsElementStackp) {
    static StableContext sc;
    oop context = sc.make(makeSmallInteger(0));
    contextSetStackTop(context, valueOop, 0);
    EXPECT_EQ(sc.stack.body[1], valueOop);
    EXPECT_EQ(contextStackTop(context), valueOop);
    EXPECT_EQ(sc.context.body[contextPcX], makeSmallInteger(9));
    contextSetStackTop(context, makeSmallInteger(5), 1);
    EXPECT_EQ(sc.context.body[contextPcX], makeSmallInteger(5)) << "the failure path";
    // With stackp 0 there is no top element, so the store must be dropped and body[0] keeps the 0
    // from make.
    sc.context.body[contextStackpX] = makeSmallInteger(0);
    contextSetStackTop(context, valueOop, 0);
    EXPECT_EQ(sc.stack.body[0], makeSmallInteger(0)) << "an empty stack is not written below its start";
}

class HybridContextTest : public ::testing::Test {
protected:
    PrimMethod pm{}, callee{};
    FakeObject context;
    uint32_t fp = 0, calleeFp = 0;
    void SetUp() override {
        setUpWorld();
        pm = buildPrimMethod(1, 0, Form::byCount, nullptr);
        callee = buildPrimMethod(3, 0, Form::byCount, nullptr);
        // Two frames on the current Stack: the context's frame and, newer, a callee with three
        // arguments whose receiver slot and first argument lie above its return address.
        Stack* s = currentStack;
        // Each frame lies 64 bytes below the older one, and its word at fp links back to the older
        // fp. Bit 0 of the method word at fp - 8 marks a frame that has a context.
        fp = s->fp - 64;
        *wordAt(fp) = s->fp;
        *wordAt(fp - 8) = pm.block | 1;
        calleeFp = fp - 64;
        *wordAt(calleeFp) = fp;
        *wordAt(calleeFp + 4) = 0x00E7E700;   // callee's return address into the frame
        *wordAt(calleeFp - 8) = callee.block;
        s->fp = calleeFp;
        s->sp = calleeFp - 32;
        // Class word 19 makes this a hybrid context, and its sender slot holds the frame's address
        // with bit 0 set.
        context.make(19, flagsPointers);
        context.body[contextSenderX] = fp + 1;
    }
};

// From calleeFp, + 4 is the return address and + 8 and + 12 are the stacked words, so the older
// frame's top is at + 16. A frame below another one resumes through its callee's return address,
// which is why the failure path rewrites that word.
TEST_F(HybridContextTest, StackTopOfALowerFrameLiesAboveItsCalleesStackedWords) {
    oop c = oopOf(&context.h);
    contextSetStackTop(c, valueOop, 1);
    EXPECT_EQ(*wordAt(calleeFp + 16), valueOop) << "return address, then two stacked words";
    EXPECT_EQ(*wordAt(calleeFp + 4), pm.body) << "the frame continues at its body start";
    EXPECT_EQ(contextStackTop(c), valueOop);
}

TEST_F(HybridContextTest, TopFrameStackTopIsAboveSpAndSkipMovesItsReturn) {
    Stack* s = currentStack;
    // Dropping the callee makes the context's frame the newest: its resume address is now the word
    // at sp, and its top value the one at sp + 4.
    s->fp = fp;
    s->sp = fp - 40;
    oop c = oopOf(&context.h);
    contextSetStackTop(c, valueOop, 0);
    EXPECT_EQ(*wordAt(s->sp + 4), valueOop);
    EXPECT_EQ(contextStackTop(c), valueOop);
    // Passing 0 instead of a context reads the top of the current Stack.
    EXPECT_EQ(contextStackTop(0), valueOop);
    skipPrimitiveInContext(c);
    EXPECT_EQ(*wordAt(s->sp), pm.returnPoint);
    *wordAt(fp - 8) = (pm.block | 1);
    nmAt(pm.block)->header &= ~nmHasPrimBit;
    *wordAt(s->sp) = 0x00E7E700;
    skipPrimitiveInContext(c);
    EXPECT_EQ(*wordAt(s->sp), 0x00E7E700u) << "a method without primitive is left alone";
}

Stack* pollTarget;
// Interrupt service that switches to another Stack whose top holds the value to deliver there.
void switchingService() { currentStack = pollTarget; }

// The value is parked at sp + 4 of the old Stack, and the answer is read from sp + 4 of the Stack
// that is current afterwards. Keeping hold of the first Stack would answer valueOop again.
TEST(PrimitiveLinkTest, ReturnAndPollAnswersTheTopOfTheStackCurrentAfterTheInterrupts) {
    setUpWorld();
    Stack* s = currentStack;
    s->receiver = 0;
    s->sp -= 8;
    pollTarget = world.pages[1];
    pollTarget->sp -= 8;
    *wordAt(pollTarget->sp + 4) = 0x00BEEF00;
    primitiveLinks.serviceInterrupts = &switchingService;
    EXPECT_EQ(primReturnAndPoll(valueOop), 0x00BEEF00u);
    EXPECT_EQ(*wordAt(s->sp + 4), valueOop);
}

uint32_t relocations;
// Stack-overflow service: moves on to a fresh page (nothing to carry over in this test).
void relocateToFreshPage() {
    relocations++;
    Stack* fresh = world.pages[2];
    // The new frame takes its return address from the word at sp and its receiver from the Stack's
    // field, so both must be carried over before the switch.
    fresh->sp -= 4;
    *wordAt(fresh->sp) = *wordAt(currentStack->sp);
    fresh->receiver = currentStack->receiver;
    currentStack = fresh;
}

TEST(PrimitiveLinkTest, FrameWithoutRoomIsBuiltAfterRelocating) {
    setUpWorld();
    PrimMethod pm = buildPrimMethod(0, 0, Form::byCount, nullptr);
    primitiveLinks.relocateStackOnOverflow = &relocateToFreshPage;
    // 48 bytes are exactly twelve words and still fit; 44 are one word short.
    for (uint32_t room : {48u, 44u}) {
        SCOPED_TRACE(testing::Message() << room << " bytes above realLim");
        relocations = 0;
        // Relocating lowers this page's sp and a frame is then built there, so each round starts
        // it over.
        resetPage(world.pages[2], stackPageBytes - 64);
        Stack* s = world.pages[0];
        currentStack = s;
        s->sp = s->realLim + room;
        *wordAt(s->sp) = 0x00E7E700;
        s->receiver = 0x00C0FFE0;
        buildPrimitiveFrame(valueOop, nmAt(pm.block), pm.returnPoint);
        EXPECT_EQ(relocations, room < 48 ? 1u : 0u) << "twelve words are needed below sp";
        Stack* built = currentStack;
        EXPECT_EQ(*wordAt(built->fp - 8), pm.block);
        EXPECT_EQ(*wordAt(built->fp - 12), 0x00C0FFE0u);
        EXPECT_EQ(*wordAt(built->fp + 4), 0x00E7E700u);
        EXPECT_EQ(*wordAt(built->sp), pm.returnPoint);
        EXPECT_EQ(built->receiver, 0u);
    }
}

// A stable context: activating it builds its frame on another Stack.
StableContext stable;
uint32_t activatedFp;
Stack* activateOnOtherPage(oop context) {
    Stack* s = world.pages[1];
    activatedFp = s->fp - 16;
    *wordAt(activatedFp) = s->fp;
    *wordAt(activatedFp - 8) = buildPrimMethod(2, 3, Form::byCount, nullptr).block;
    s->fp = activatedFp;
    // The test expects esp 36 bytes below fp at the end, not these 60, so the failure path works
    // out the stack depth itself.
    s->sp = activatedFp - 60;
    currentStack = s;
    return s;
}
extern "C" uint32_t failInStableContext(uint32_t, uint32_t, uint32_t) {
    // This leaves for translated code and does not come back, so the routine has no value to
    // return.
    primitiveFailedInFrame(stable.make(makeSmallInteger(0)), makeSmallInteger(-3));
}

// The failure is raised inside a glue call. Control goes on in the activated method's body, and
// landing 1 behind the call is not reached.
TEST(PrimitiveLinkTest, FailureInAStableContextActivatesItAndEntersItsBody) {
    setUpWorld();
    primitiveLinks.activateContext = &activateOnOtherPage;
    glueRoutines.sendMissKind0 = &failInStableContext;
    Emitter& e = world.code;
    uint32_t code = e.here();
    e.call(glueAddress(&sendMissKind0Glue0));
    landing(1);
    ASSERT_EQ(enter(&resumeTranslatedPop3, {code, 0, 0, 0}), 1u);
    EXPECT_EQ(where, 3u) << "the body start of the activated frame's method";
    EXPECT_EQ(currentStack, world.pages[1]);
    EXPECT_EQ(captured.ebp, activatedFp);
    EXPECT_EQ(captured.ebx, makeSmallInteger(-3));
    // This is 36 bytes; the 3 and the 2 are the counts given to buildPrimMethod in
    // activateOnOtherPage. The failure code ends up in ebx and in the top word as well.
    EXPECT_EQ(captured.esp, activatedFp - 4 * (3 + 2 + 4));
    EXPECT_EQ(*wordAt(captured.esp), makeSmallInteger(-3));
}

}  // namespace
