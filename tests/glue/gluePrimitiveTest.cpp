// Primitive glue and protocol: primitive method heads of 0-4 arguments calling each glue form, on success and failure.
#include <gtest/gtest.h>

#include "glueHarness.h"

using namespace gluetest;

namespace {

// Runs hand-built senders against primitive methods and checks where control lands and what
// registers and stack then hold. buildSender puts the arguments where a send does, the method
// calls a C++ primitive through the glue, and that primitive notes what it received in got and
// gotAt before act answers, fails, builds a frame or switches Stacks as mode says. The landing
// tells the outcome: 1 is the sender, 2 the failure code, 3 the body, 4 the restart point, 5
// another Stack. Since setUpWorld restarts the emitter, each loop calls it before building a
// method and sender and running them.
constexpr uint32_t receiverOop = 0x00C0FFE0;
constexpr uint32_t receiverSlotWord = 0x5EED0003;
constexpr uint32_t answerOop = 0x00A5A5A0;
constexpr uint32_t esiJunk = 0x0E510E50, ediJunk = 0x0ED10ED0;
const oop failCode = makeSmallInteger(-7);

// Argument k (1-based) of a send.
uint32_t argOop(uint32_t k) { return makeSmallInteger(100 + k); }

// Read by act while the primitive runs, so a test sets it before run.
enum class Mode { succeed, fail, buildFrame, restart, switchStack };
Mode mode;
std::vector<uint32_t> got;          // what the primitive function received
uint32_t gotAt;                     // where its first argument lay
struct FrameSeen {
    uint32_t fp = 0, sp = 0;
    std::vector<uint32_t> words;    // fp[1] downwards to sp
} seen;
// The address act plants on the other Stack; it has to be emitted after setUpWorld and before the
// run.
uint32_t switchLanding;

// What a primitive function does after noting its arguments.
uint32_t act(uint32_t n) {
    switch (mode) {
    case Mode::succeed:
        return answerOop;
    case Mode::fail:
        // The result has to go back to the glue unchanged: it is the receiver for two arguments,
        // with a resume address pushed, and zero for three.
        return primitiveFailed(failCode, n);
    case Mode::buildFrame: {
        // Builds the method's frame on the current Stack, so fp and sp are read only after it.
        uint32_t v = primReturnValue(answerOop);
        seen.fp = currentStack->fp;
        seen.sp = currentStack->sp;
        // Walks from the return address at fp + 4 down to the top of stack, so words[0] is the
        // return address and words[1] the caller's fp. It appends, so seen must be emptied before
        // each run.
        for (uint32_t a = seen.fp + 4; a >= seen.sp; a -= 4) seen.words.push_back(*wordAt(a));
        return v;
    }
    case Mode::restart:
        return primReturnAtRestart(answerOop);
    case Mode::switchStack: {
        Stack* other = world.pages[1];
        // Makes room for two words: the landing at the new top, and above it the place where the
        // answer is delivered.
        other->sp -= 8;
        *wordAt(other->sp) = switchLanding;
        // A recognisable value that must turn up in ebp, showing that the frame pointer comes from
        // the other Stack.
        other->fp = 0x0F0F0F0C;
        currentStack = other;
        return answerOop;
    }
    }
    return 0;
}

// Each function takes the receiver and exactly its count of arguments. The address of r is the
// lowest argument word, from which the tests work out where the native stack stood at the call.
extern "C" uint32_t prim0(uint32_t r) { got = {r}; gotAt = addressOf(&r); return act(0); }
extern "C" uint32_t prim1(uint32_t r, uint32_t a) { got = {r, a}; gotAt = addressOf(&r); return act(1); }
extern "C" uint32_t prim2(uint32_t r, uint32_t a, uint32_t b) { got = {r, a, b}; gotAt = addressOf(&r); return act(2); }
extern "C" uint32_t prim3(uint32_t r, uint32_t a, uint32_t b, uint32_t c) { got = {r, a, b, c}; gotAt = addressOf(&r); return act(3); }
extern "C" uint32_t prim4(uint32_t r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    got = {r, a, b, c, d};
    gotAt = addressOf(&r);
    return act(4);
}
// The variadic form: stacked arguments read from the saved stack pointer, the last two from the header.
extern "C" uint32_t primSp(uint32_t r, uint32_t n, uint32_t sp) {
    got = {r};
    // Shifts the address so that one check serves both forms. For n = 4 it is &r - 8, and adding 4
    // * 5 gives &r + 12, the end of the three words.
    gotAt = addressOf(&r) + 8 - 4 * n;   // three words pushed whatever the count
    // The word at sp is the sender's return address, and the last stacked argument lies just above
    // it. For n = 4, argument 1 is at sp + 8 and argument 2 at sp + 4.
    for (uint32_t k = 1; k + 2 <= n; k++) got.push_back(*wordAt(sp + 4 * (n - 1 - k)));
    // The last two arguments travel in esi and edi, and the glue keeps them in arg[0] and arg[1];
    // a single argument is in arg[0].
    if (n >= 2) got.push_back(currentStack->arg[0]);
    if (n >= 1) got.push_back(n == 1 ? currentStack->arg[0] : currentStack->arg[1]);
    return act(n);
}
// The user-primitive call-throughs: the registered function first, then as the dispatch glue passes.
extern "C" uint32_t upThrough(uint32_t fn, uint32_t r, uint32_t a, uint32_t b, uint32_t c) {
    got = {fn, r, a, b, c};
    return mode == Mode::succeed ? answerOop : primitiveFailed(failCode, currentStack->numArgs);
}

// Holds for counts 0 to 4 only; there is no bounds check.
const void* primFor(uint32_t n) {
    const void* fns[] = {reinterpret_cast<const void*>(&prim0), reinterpret_cast<const void*>(&prim1),
                         reinterpret_cast<const void*>(&prim2), reinterpret_cast<const void*>(&prim3),
                         reinterpret_cast<const void*>(&prim4)};
    return fns[n];
}

// The register and stacked arguments of an n-argument send.
uint32_t esiFor(uint32_t n) { return n == 0 ? esiJunk : n == 1 ? argOop(1) : argOop(n - 1); }
uint32_t ediFor(uint32_t n) { return n < 2 ? ediJunk : argOop(n); }

// A send site: stacked receiver slot and arguments, registers, the call, then landing 1.
uint32_t buildSender(uint32_t n, uint32_t target, uint32_t* returnAddress) {
    Emitter& e = world.code;
    uint32_t at = e.here();
    // Only from three arguments on is anything stacked: a receiver slot, then all but the last two
    // arguments. That makes n - 1 words, so three words for n = 4.
    if (n >= 3) {
        // Differs from the receiver in ebx, so a test can tell the slot from the real receiver.
        e.pushI(receiverSlotWord);
        for (uint32_t k = 1; k + 2 <= n; k++) e.pushI(argOop(k));
    }
    e.movRI(ebx, receiverOop);
    e.movRI(esi, esiFor(n));
    e.movRI(edi, ediFor(n));
    e.movRI(edx, 0x0D0D0D0D);
    e.call(target);
    *returnAddress = e.here();
    landing(1);
    return at;
}

std::vector<uint32_t> expectedArgs(uint32_t n) {
    std::vector<uint32_t> v{receiverOop};
    for (uint32_t k = 1; k <= n; k++) v.push_back(argOop(k));
    return v;
}

// The call-throughs are set once per test and survive the setUpWorld calls made inside the loops.
class PrimitiveGlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        setUpWorld();
        got.clear();
        seen = FrameSeen{};
        glueRoutines.upCallThrough0 = reinterpret_cast<decltype(glueRoutines.upCallThrough0)>(&upThrough);
        glueRoutines.upCallThrough1 = reinterpret_cast<decltype(glueRoutines.upCallThrough1)>(&upThrough);
        glueRoutines.upCallThrough2 = reinterpret_cast<decltype(glueRoutines.upCallThrough2)>(&upThrough);
        glueRoutines.upCallThrough3 = reinterpret_cast<decltype(glueRoutines.upCallThrough3)>(&upThrough);
        glueRoutines.upCallThroughN = &upThrough;
    }
    // Runs a sender against a method; answers the page's stack pointer before the send.
    uint32_t run(uint32_t sender) {
        // Read before enter pushes its four words. The resume entry pops the three zeros and
        // returns into the sender, so the sender starts with the stack pointer back at this value.
        uint32_t sp0 = currentStack->sp;
        // The 1 is the argument the exit stub passes to exitRoutine, so this shows that the code
        // left through the stub.
        EXPECT_EQ(enter(&resumeTranslatedPop3, {sender, 0, 0, 0}), 1u);
        return sp0;
    }
};

struct Case {
    uint32_t n;
    Form form;
};
// Dispatch is left out because its function is not called directly but handed to a call-through;
// it has its own test.
const Case everyForm[] = {
    {0, Form::byCount}, {1, Form::byCount}, {2, Form::byCount}, {3, Form::byCount}, {4, Form::byCount},
    {0, Form::variadic}, {1, Form::variadic}, {2, Form::variadic}, {3, Form::variadic}, {4, Form::variadic},
};

const char* formName(Form f) { return f == Form::byCount ? "by count" : f == Form::variadic ? "variadic" : "dispatch"; }

TEST_F(PrimitiveGlueTest, SuccessReturnsStraightToTheSenderWithTheAnswer) {
    for (const Case& c : everyForm) {
        SCOPED_TRACE(testing::Message() << c.n << " arguments, " << formName(c.form));
        setUpWorld();
        mode = Mode::succeed;
        const void* fn = c.form == Form::variadic ? reinterpret_cast<const void*>(&primSp) : primFor(c.n);
        PrimMethod pm = buildPrimMethod(c.n, 1, c.form, fn);
        uint32_t ret;
        uint32_t sender = buildSender(c.n, pm.entry, &ret);
        uint32_t sp0 = run(sender);
        EXPECT_EQ(where, 1u) << listing(pm.block + 24);
        EXPECT_EQ(captured.ebx, answerOop);
        // The glue itself must drop the stacked words on success, since the method's own ret is
        // not reached. For n = 4 these are three words, 12 bytes.
        EXPECT_EQ(captured.esp, sp0) << "stacked arguments and receiver slot dropped";
        EXPECT_EQ(captured.esi, esiFor(c.n));
        EXPECT_EQ(captured.edi, ediFor(c.n));
        EXPECT_EQ(got, expectedArgs(c.n));
        // By count, the receiver and arguments are the first words below the mark: with two
        // arguments gotAt is nativeStackPointer - 12.
        EXPECT_EQ(gotAt + 4 * (c.n + 1), nativeStackPointer) << "called at the native mark";
        EXPECT_EQ(currentStack->receiver, 0u);
        // failAddr holds the address after the method's call to the glue, which is the jump to the
        // failure code.
        EXPECT_EQ(currentStack->failAddr, pm.callReturn);
    }
}

TEST_F(PrimitiveGlueTest, FailureContinuesInTheFailureCodeAsOnEntry) {
    for (const Case& c : everyForm) {
        SCOPED_TRACE(testing::Message() << c.n << " arguments, " << formName(c.form));
        setUpWorld();
        mode = Mode::fail;
        const void* fn = c.form == Form::variadic ? reinterpret_cast<const void*>(&primSp) : primFor(c.n);
        PrimMethod pm = buildPrimMethod(c.n, 1, c.form, fn);
        uint32_t ret;
        uint32_t sender = buildSender(c.n, pm.entry, &ret);
        uint32_t sp0 = run(sender);
        // Counts the receiver slot and all but the last two arguments, which must still be on the
        // stack because the failure code continues the send as on entry.
        uint32_t stacked = c.n >= 3 ? c.n - 1 : 0;
        EXPECT_EQ(where, 2u) << listing(pm.block + 24);
        EXPECT_EQ(captured.ebx, receiverOop);
        EXPECT_EQ(captured.edx, failCode);
        if (c.n >= 1) EXPECT_EQ(captured.esi, esiFor(c.n));
        if (c.n >= 2) EXPECT_EQ(captured.edi, ediFor(c.n));
        // The extra word is the sender's return address. For n = 4 esp is sp0 - 16, with argument
        // 2 at esp + 4, argument 1 at esp + 8 and the receiver slot at esp + 12.
        ASSERT_EQ(captured.esp, sp0 - 4 * stacked - 4);
        EXPECT_EQ(*wordAt(captured.esp), ret) << "the sender's return address on top";
        for (uint32_t k = 1; k + 2 <= c.n; k++) EXPECT_EQ(*wordAt(captured.esp + 4 * (c.n - 1 - k)), argOop(k));
        if (c.n >= 3) EXPECT_EQ(*wordAt(captured.esp + 4 * stacked), receiverSlotWord);
        EXPECT_EQ(got, expectedArgs(c.n));
        EXPECT_EQ(currentStack->numArgs, c.n);
        EXPECT_EQ(currentStack->primErr, failCode);
        EXPECT_EQ(currentStack->receiver, 0u);
    }
}

TEST_F(PrimitiveGlueTest, PrimitiveFailedRecordsAndChoosesThePath) {
    Stack* s = currentStack;
    s->receiver = receiverOop;
    uint32_t sp = s->sp;
    // For two arguments the failure path is taken by return address: primFailResume is pushed on
    // the Stack and the receiver is answered.
    EXPECT_EQ(primitiveFailed(failCode, 2), receiverOop);
    EXPECT_EQ(s->numArgs, 2u);
    EXPECT_EQ(s->primErr, failCode);
    EXPECT_EQ(s->sp, sp - 4);
    EXPECT_EQ(*wordAt(s->sp), glueAddress(&primFailResume));
    // For three arguments the zero answer alone signals the failure, so sp stays where the first
    // call left it.
    EXPECT_EQ(primitiveFailed(failCode, 3), 0u);
    EXPECT_EQ(s->sp, sp - 4) << "nothing pushed for three arguments";
    EXPECT_EQ(s->numArgs, 3u);
}

TEST_F(PrimitiveGlueTest, DispatchFormsPassTheFunctionAndReceiver) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u}) {
        for (Mode m : {Mode::succeed, Mode::fail}) {
            SCOPED_TRACE(testing::Message() << n << " arguments, " << (m == Mode::fail ? "failing" : "succeeding"));
            setUpWorld();
            mode = m;
            // Only an address to recognise: upThrough notes it and does not call it.
            const void* fn = reinterpret_cast<const void*>(0x00F00F00);
            PrimMethod pm = buildPrimMethod(n, 0, Form::dispatch, fn);
            uint32_t ret;
            uint32_t sp0 = run(buildSender(n, pm.entry, &ret));
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(got[0], addressOf(fn));
            EXPECT_EQ(got[1], receiverOop);
            if (n >= 1) EXPECT_EQ(got[2], esiFor(n));
            if (n >= 2) EXPECT_EQ(got[3], ediFor(n));
            // For four arguments the words are function, receiver, esi, edi and the count, so the
            // stacked arguments are not passed one by one.
            if (n >= 4) EXPECT_EQ(got[4], n) << "the N form passes the count last";
            uint32_t stacked = n >= 3 ? n - 1 : 0;
            if (m == Mode::succeed) {
                EXPECT_EQ(where, 1u);
                EXPECT_EQ(captured.ebx, answerOop);
                EXPECT_EQ(captured.esp, sp0);
            } else {
                EXPECT_EQ(where, 2u);
                EXPECT_EQ(captured.ebx, receiverOop);
                EXPECT_EQ(captured.edx, failCode);
                EXPECT_EQ(captured.esp, sp0 - 4 * stacked - 4);
            }
        }
    }
}

TEST_F(PrimitiveGlueTest, ResultDeliveredIntoAFrameBuiltDuringThePrimitive) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        setUpWorld();
        seen = FrameSeen{};
        mode = Mode::buildFrame;
        const uint32_t temps = 2;
        PrimMethod pm = buildPrimMethod(n, temps, Form::byCount, primFor(n));
        uint32_t ret;
        // The built frame must link to this fp, and the return point's leave must bring it back
        // into ebp.
        uint32_t callerFp = currentStack->fp;
        uint32_t sp0 = run(buildSender(n, pm.entry, &ret));
        EXPECT_EQ(where, 1u) << "the return point returns to the sender";
        EXPECT_EQ(captured.ebx, answerOop);
        EXPECT_EQ(captured.esp, sp0);
        EXPECT_EQ(captured.ebp, callerFp);
        // The frame as the primitive saw it: context slot, method, receiver, register arguments,
        // nil temporaries, the value and the return path.
        uint32_t regs = n < 2 ? n : 2;
        // Five fixed words from the return address to the receiver, then register arguments,
        // temporaries, value and return point. With four arguments and two temporaries that is 5 +
        // 2 + 2 + 2 = 11.
        ASSERT_EQ(seen.words.size(), 5 + regs + temps + 2);
        // Below the stacked words come the return address and the saved fp, at which fp points.
        // For n = 4 that is sp0 - 12 - 8 = sp0 - 20.
        EXPECT_EQ(seen.fp, sp0 - 4 * (n >= 3 ? n - 1 : 0) - 8);
        EXPECT_EQ(seen.words[0], ret);
        EXPECT_EQ(seen.words[1], callerFp);
        EXPECT_EQ(seen.words[3], pm.block);
        EXPECT_EQ(seen.words[4], receiverOop);
        if (n >= 1) EXPECT_EQ(seen.words[5], esiFor(n));
        if (n >= 2) EXPECT_EQ(seen.words[6], ediFor(n));
        for (uint32_t t = 0; t < temps; t++) EXPECT_EQ(seen.words[5 + regs + t], nilOop());
        EXPECT_EQ(seen.words[5 + regs + temps], answerOop);
        EXPECT_EQ(seen.words[6 + regs + temps], pm.returnPoint);
        EXPECT_EQ(currentStack->receiver, 0u);
    }
}

TEST_F(PrimitiveGlueTest, ResultOfAMethodWithoutReturnPointContinuesAtItsBodyInTheBuiltFrame) {
    mode = Mode::buildFrame;
    PrimMethod pm = buildPrimMethod(2, 1, Form::byCount, primFor(2));
    *wordAt(pm.block + primBlockBytes - 8) = ~0u;   // no return point
    uint32_t ret;
    uint32_t sp0 = run(buildSender(2, pm.entry, &ret));
    // With the trailer's return point word set to ~0u the value cannot be returned to the sender,
    // so execution goes on at the body, whose frame stays in place.
    EXPECT_EQ(where, 3u);
    EXPECT_EQ(captured.ebp, sp0 - 8);
    // Below ebp lie context slot, method and receiver, two register arguments, one temporary and
    // the value: seven words, so esp is ebp - 28.
    EXPECT_EQ(captured.esp, captured.ebp - 4 * (3 + 2 + 1 + 1)) << "value on top, below the temporary";
    EXPECT_EQ(*wordAt(captured.esp), answerOop);
    EXPECT_EQ(captured.ebx, answerOop);
}

TEST_F(PrimitiveGlueTest, ReturnAtRestartContinuesAtTheRestartPointWithTheValue) {
    mode = Mode::restart;
    PrimMethod pm = buildPrimMethod(1, 0, Form::byCount, primFor(1));
    uint32_t ret;
    run(buildSender(1, pm.entry, &ret));
    EXPECT_EQ(where, 4u);
    EXPECT_EQ(*wordAt(captured.esp), answerOop);
    EXPECT_EQ(captured.ebp, captured.esp + 4 * 5) << "value, temporaries none, arg, receiver, method, context";
    // The context slot is at ebp - 4 and the method just below it.
    EXPECT_EQ(*wordAt(captured.ebp - 8), pm.block);
}

TEST_F(PrimitiveGlueTest, ReturnAtRestartWithoutFrameReplacesTheReturnAddress) {
    PrimMethod pm = buildPrimMethod(1, 0, Form::byCount, primFor(1));
    Stack* s = currentStack;
    // A zero receiver tells primReturnAtRestart that no frame is waiting to be built; failAddr is
    // then what leads it to the method and its restart offset.
    s->receiver = 0;
    s->failAddr = pm.callReturn;
    // Reserves the return address that gets replaced and, above it, the word that receives the
    // value.
    s->sp -= 8;
    EXPECT_EQ(primReturnAtRestart(answerOop), answerOop);
    EXPECT_EQ(*wordAt(s->sp), pm.restart);
    EXPECT_EQ(*wordAt(s->sp + 4), answerOop);
}

TEST_F(PrimitiveGlueTest, PrimitiveThatSwitchesStacksReturnsIntoTheOtherStack) {
    for (uint32_t n : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        setUpWorld();
        mode = Mode::switchStack;
        PrimMethod pm = buildPrimMethod(n, 0, Form::byCount, primFor(n));
        switchLanding = landing(5);
        uint32_t ret;
        run(buildSender(n, pm.entry, &ret));
        Stack* other = world.pages[1];
        EXPECT_EQ(where, 5u);
        EXPECT_EQ(captured.ebp, 0x0F0F0F0Cu);
        // The landing address has been popped by the return, so esp is one word above the saved sp
        // and points at the delivered answer.
        EXPECT_EQ(captured.esp, other->sp + 4);
        EXPECT_EQ(*wordAt(other->sp + 4), answerOop) << "delivered above the other Stack's top";
        EXPECT_EQ(captured.ebx, answerOop);
        EXPECT_EQ(other->receiver, 0u);
        EXPECT_EQ(world.pages[0]->receiver, receiverOop) << "the left Stack keeps its primitive words";
    }
}

// A method whose frame is built before its primitive runs through primInFrameGlue.
struct InFrame {
    PrimMethod pm;
    PrimitiveEntry entry;
};
// Global because the emitted code holds the address of entry and uses it after buildInFrameMethod
// has returned.
InFrame inFrame;
oop fakeContextBody[6];
ObjectHeader fakeContext;

// The current frame's context: a hybrid one standing for the frame at currentStack's fp.
oop currentHybridContext() {
    fakeContext.dataPtr = addressOf(fakeContextBody);
    fakeContext.cls = 19;
    // The frame address plus one: fp is a multiple of four, so the stored value is odd and differs
    // from a plain word address.
    fakeContextBody[contextSenderX] = currentStack->fp + 1;
    return oopOf(&fakeContext);
}

uint32_t buildInFrameMethod(uint32_t n, uint32_t temps, uint32_t* ret) {
    // Supplies the block with its trailer and body landing; its own entry code is not used, as the
    // sender calls the prologue emitted below.
    inFrame.pm = buildPrimMethod(n, temps, Form::byCount, primFor(n));
    inFrame.entry = PrimitiveEntry{primFor(n), uint8_t(n), primKindGlue, 0, 0};
    Emitter& e = world.code;
    uint32_t methodEntry = e.here();
    // push ebp; mov ebp, esp; sub esp, 4. The last reserves the context slot, which nothing here
    // fills.
    e.b({0x55, 0x89, 0xE5, 0x83, 0xEC, 0x04});
    e.pushI(inFrame.pm.block);
    e.b({0x53});
    if (n >= 1) e.b({0x56});
    if (n >= 2) e.b({0x57});
    for (uint32_t t = 0; t < temps; t++) e.pushI(nilOop());
    // push edx: one more word below the temporaries, at the place where the failure code is found
    // when the primitive fails.
    e.b({0x52});
    e.movRI(ebx, addressOf(&inFrame.entry));
    e.call(glueAddress(&primInFrameGlue));
    // Reached only if the glue returned to its call, which neither outcome of the test expects.
    landing(8);
    return buildSender(n, methodEntry, ret);
}

TEST_F(PrimitiveGlueTest, PrimitiveInFramePopsTheFrameOnSuccessAndFailsIntoTheBody) {
    // Must be set before the first run, as the glue path asks for the current context through this
    // link.
    primitiveLinks.currentContext = &currentHybridContext;
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u}) {
        for (Mode m : {Mode::succeed, Mode::fail}) {
            SCOPED_TRACE(testing::Message() << n << " arguments, " << (m == Mode::fail ? "failing" : "succeeding"));
            setUpWorld();
            mode = m;
            const uint32_t temps = 1;
            uint32_t ret;
            uint32_t callerFp = currentStack->fp;
            uint32_t sp0 = run(buildInFrameMethod(n, temps, &ret));
            EXPECT_EQ(got, expectedArgs(n));
            uint32_t fp = sp0 - 4 * (n >= 3 ? n - 1 : 0) - 8;
            if (m == Mode::succeed) {
                EXPECT_EQ(where, 1u);
                EXPECT_EQ(captured.ebx, answerOop);
                // ebp and esp must both be back at the caller's values, though this method has no
                // return sequence of its own: the glue takes the frame down.
                EXPECT_EQ(captured.esp, sp0) << "frame popped, return address moved over the stacked words";
                EXPECT_EQ(captured.ebp, callerFp);
            } else {
                uint32_t regs = n < 2 ? n : 2;
                EXPECT_EQ(where, 3u) << "the failure continues at the body start";
                EXPECT_EQ(captured.ebx, failCode);
                EXPECT_EQ(captured.ebp, fp);
                // Four words besides temporaries and register arguments: context slot, method,
                // receiver and the failure code. With two arguments and one temporary esp is fp -
                // 28.
                EXPECT_EQ(captured.esp, fp - 4 * (temps + regs + 4));
                EXPECT_EQ(*wordAt(captured.esp), failCode);
                EXPECT_EQ(currentStack->receiver, 0u);
            }
        }
    }
}

}  // namespace
