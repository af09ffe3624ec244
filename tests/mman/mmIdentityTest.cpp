// Identity, hash, class, immutability and class-change primitives: answers, failure codes and header bits.
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmIdentity.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "stack/stContext.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

oop S(int32_t v) { return makeSmallInteger(v); }
const oop charA = makeCharacter(65);

// The hook's call count and its scripted answer are file globals because the hook is installed as
// a plain function pointer. SetUp resets both, so a test that changes them does not affect the
// next one.
int stabilizeCalls;
int stabilizeAnswer;
// Stands for the context code: an ordinary context keeps the object, with its class word untagged.
int fakeStabilize(oop context) {
    stabilizeCalls++;
    // The class word is rewritten only when the scripted answer is nonzero. With answer 0 the
    // context stays hybrid, and the calling primitive has to report a failure.
    if (stabilizeAnswer) hdr(context)->cls = sysOop(methodContextClassOopX);
    return stabilizeAnswer;
}

// Runs each test on test memory with a freshly filled primitive table and a small stack of its
// own, so primitives can be called directly as C++ functions, without the glue.
class IdentityPrimitivesTest : public ::testing::Test {
protected:
    uint32_t page[64] = {};
    // The Stack header and the stack words share this one array: the header lies at its start, and
    // sp is set near its end.
    Stack* stack = reinterpret_cast<Stack*>(page);
    oop nil = 0;

    void SetUp() override {
        // Memory must be up before nilOop is read or objects are made, and the table is
        // initialised before the primitives are registered in it.
        ASSERT_TRUE(startTestMemory());
        nil = nilOop();
        initPrimitiveTable();
        registerObjectPrimitives();
        stack->sp = addressOf(&page[60]);
        currentStack = stack;
        // Installed again for every test, since one test sets the link to null.
        stabilizeContextLink = fakeStabilize;
        stabilizeCalls = 0;
        stabilizeAnswer = 1;
    }
    // The stack lives inside the fixture, so the global pointer is cleared before the fixture goes
    // away and leaves it dangling.
    void TearDown() override { currentStack = nullptr; }

    // A pointer object of the class with the given slots, in eden.
    oop object(oop cls, uint32_t slots, uint32_t extraFlags = 0) {
        // The size is passed in bytes, four to a slot, so 3 slots ask for 12. The slot count is
        // not checked against the class, which lets tests build objects that do not fit their
        // class's format.
        ObjectHeader* h = allocObject(cls, 4 * slots, flagsPointers | extraFlags, nil);
        EXPECT_NE(h, nullptr);
        return oopOf(h);
    }
    oop bytes(oop cls, uint32_t n) { return oopOf(allocObject(cls, n, flagsBytes, 0)); }
    oop hybridContext() {
        oop c = object(sysOop(arrayClassOopX), 6);
        // Starts as a six-slot Array instance. Replacing the class word with the marker is what
        // makes the primitives treat it as a hybrid context.
        hdr(c)->cls = hybridMethodContextClassWord;
        return c;
    }
    void expectAnswer(const PrimResult& r, oop want) {
        EXPECT_EQ(r.failCode, primSucceeded);
        EXPECT_EQ(r.value, want);
    }
    void expectFail(const PrimResult& r, int32_t code) { EXPECT_EQ(r.failCode, code); }
    uint32_t hashBits(oop x) { return hdr(x)->flags & hashMask; }
};

// A header hash of 0 means none has been assigned. The first request draws the next value of the
// sequence and stores it; later requests read the stored value.
TEST_F(IdentityPrimitivesTest, HashesComeFromTheSequenceOnFirstRequest) {
    oop a = object(sysOop(arrayClassOopX), 1), b = object(sysOop(arrayClassOopX), 1);
    // Seeding the sequence makes the answers predictable: the successor of 6259 is 10125, which
    // goes to a, and b then gets the successor of 10125.
    lastIdentityHash = 6259;
    expectAnswer(primHasIdentityHash(a), falseOop());
    expectFail(primExistingIdentityHash(a), 5);
    EXPECT_EQ(hashBits(a), 0u) << "asking for an existing hash assigns none";
    expectAnswer(primIdentityHash(a), S(10125));
    expectAnswer(primIdentityHashOf(nil, b), S(int32_t(nextIdentityHash(10125))));
    // Asking again must not draw a new value, so the sequence still stands at b's hash in the next
    // check.
    expectAnswer(primIdentityHash(a), S(10125));
    EXPECT_EQ(lastIdentityHash, nextIdentityHash(10125));
    expectAnswer(primHasIdentityHash(a), trueOop());
    expectAnswer(primExistingIdentityHash(a), S(10125));

    // Immediates have no header to hold a hash, so assigning one fails with 5. They still count as
    // having one: character 65 answers 65, and -7 answers -7.
    expectFail(primIdentityHash(S(4)), 5);
    expectFail(primIdentityHashOf(nil, charA), 5);
    expectAnswer(primHasIdentityHash(charA), trueOop());
    expectAnswer(primExistingIdentityHash(charA), S(65));
    expectAnswer(primExistingIdentityHash(S(-7)), S(-7));
}

TEST_F(IdentityPrimitivesTest, SettingAHashMasksItAndZeroHandsOutAFreshOne) {
    oop a = object(sysOop(arrayClassOopX), 1);
    lastIdentityHash = 500;
    // Only the bits under the mask are kept: 0x12345 becomes 0x2345, and -1 below becomes 0x3FFF.
    // An explicit hash leaves the sequence where it was.
    expectAnswer(primSetIdentityHash(a, S(0x12345)), S(0x2345));
    EXPECT_EQ(lastIdentityHash, 500u);
    // Storing 0 would make the object look as if it had no hash, so a fresh one is drawn instead,
    // here the successor of 500.
    expectAnswer(primSetIdentityHash(a, S(0)), S(int32_t(nextIdentityHash(500))));
    EXPECT_NE(hashBits(a), 0u);
    expectAnswer(primSetIdentityHash(a, S(-1)), S(0x3FFF));
    expectFail(primSetIdentityHash(a, nil), 3);
    expectFail(primSetIdentityHash(a, charA), 3);
    expectFail(primSetIdentityHash(S(3), S(9)), 5);
    // Both operands are bad here. Code 5 rather than 3 shows that the receiver is checked before
    // the hash value.
    expectFail(primSetIdentityHash(charA, nil), 5);
    EXPECT_EQ(hashBits(a), 0x3FFFu);
}

TEST_F(IdentityPrimitivesTest, IdentityAndClassOfEveryKindOfOop) {
    oop a = object(sysOop(arrayClassOopX), 2), b = object(sysOop(arrayClassOopX), 2);
    struct Pair { oop x, y; bool same; };
    const Pair pairs[] = {{a, a, true}, {a, b, false}, {S(3), S(3), true}, {S(3), S(4), false},
                          {charA, charA, true}, {charA, S(16), false}, {nil, nil, true}, {nil, a, false}};
    for (const Pair& p : pairs) {
        expectAnswer(primIdentical(p.x, p.y), p.same ? trueOop() : falseOop());
        expectAnswer(primNotIdentical(p.x, p.y), p.same ? falseOop() : trueOop());
        // The pair forms compare their last two operands and ignore the receiver, so a and b serve
        // as receivers that must not influence the answer.
        expectAnswer(primIdenticalPair(a, p.x, p.y), p.same ? trueOop() : falseOop());
        expectAnswer(primNotIdenticalPair(b, p.x, p.y), p.same ? falseOop() : trueOop());
    }
    struct Cls { oop x, cls; };
    // The hybrid context's class word is only a marker, so the class primitives must translate it
    // to the method context class instead of answering the raw word.
    const Cls classes[] = {{a, sysOop(arrayClassOopX)}, {S(-9), sysOop(smallIntegerClassOopX)},
                           {charA, sysOop(characterClassOopX)}, {hybridContext(), sysOop(methodContextClassOopX)}};
    for (const Cls& c : classes) {
        expectAnswer(primClass(c.x), c.cls);
        expectAnswer(primClassOf(nil, c.x), c.cls);
    }
}

TEST_F(IdentityPrimitivesTest, ImmutabilityIsSetClearedAndAnsweredAsBefore) {
    oop a = object(sysOop(arrayClassOopX), 1);
    expectAnswer(primIsImmutable(a), falseOop());
    // The setter answers the state before the change, so the first call on a mutable object
    // answers false and a repeated one answers true.
    expectAnswer(primSetImmutable(a, trueOop()), falseOop());
    EXPECT_TRUE(hdr(a)->flags & isImmutableBit);
    expectAnswer(primIsImmutable(a), trueOop());
    expectAnswer(primIsImmutableOf(nil, a), trueOop());
    expectAnswer(primSetImmutableOf(nil, a, trueOop()), trueOop());
    expectAnswer(primSetImmutableOf(nil, a, falseOop()), trueOop());
    EXPECT_FALSE(hdr(a)->flags & isImmutableBit);
    expectAnswer(primSetImmutable(a, falseOop()), falseOop());
    expectFail(primSetImmutable(a, nil), 3);
    expectFail(primSetImmutableOf(nil, a, S(1)), 3);
    EXPECT_FALSE(hdr(a)->flags & isImmutableBit);

    for (oop imm : {S(5), charA}) {
        expectAnswer(primIsImmutable(imm), trueOop());
        expectAnswer(primSetImmutable(imm, trueOop()), trueOop());
        expectFail(primSetImmutable(imm, falseOop()), 5);
        // An argument that is not a boolean fails with 3 even for an immediate, so the flag is
        // checked before the object, unlike in the hash setter. A proper false gets as far as the
        // object and fails with 5.
        expectFail(primSetImmutableOf(nil, imm, nil), 3);
    }
    EXPECT_EQ(stabilizeCalls, 0);
}

TEST_F(IdentityPrimitivesTest, AHybridContextBecomesOrdinaryBeforeItIsMadeImmutable) {
    oop c = hybridContext();
    // The slot one word above sp is noted before the call, so the later check does not depend on
    // what the call does to sp.
    uint32_t valueSlot = stack->sp + 4;
    expectAnswer(primSetImmutable(c, trueOop()), falseOop());
    EXPECT_EQ(stabilizeCalls, 1);
    EXPECT_EQ(hdr(c)->cls, sysOop(methodContextClassOopX));
    EXPECT_TRUE(hdr(c)->flags & isImmutableBit);
    EXPECT_EQ(*wordAt(valueSlot), c) << "the receiver stored as the provisional result";

    oop d = hybridContext();
    stabilizeAnswer = 0;
    // When the hook declines, the primitive fails with 1 and must leave the flag clear. A null
    // link, tried next, gives the same code.
    expectFail(primSetImmutableOf(nil, d, trueOop()), 1);
    EXPECT_FALSE(hdr(d)->flags & isImmutableBit);
    stabilizeContextLink = nullptr;
    expectFail(primSetImmutable(d, trueOop()), 1);
    expectAnswer(primSetImmutable(d, falseOop()), falseOop());   // clearing needs no ordinary context
}

// A class with only named slots needs an exact size, while an indexable one needs at least its
// named slots: 3 slots fit indexedTwo, 1 slot does not. Pointer and byte bodies do not mix.
TEST_F(IdentityPrimitivesTest, ChangingAClassNeedsAgreeingShapes) {
    oop three = makeTestClass(formatPointers | 3), four = makeTestClass(formatPointers | 4);
    oop otherThree = makeTestClass(formatPointers | 3);
    oop indexedTwo = makeTestClass(formatPointers | formatIndexable | 2);
    oop byteClass = sysOop(byteArrayClassOopX), weakClass = sysOop(weakArrayClassOopX);
    ASSERT_TRUE(three && four && otherThree && indexedTwo);
    struct Case { oop receiver, model; int32_t code; };
    // The ephemeron receiver paired with indexedTwo has enough slots, so its failure comes from
    // its special bits; the same receiver may move to the fixed class otherThree. A hybrid context
    // fails with 5 as receiver but with 3 as model.
    const Case cases[] = {
        {object(three, 3), object(four, 4), 3},
        {object(three, 3), object(otherThree, 3), primSucceeded},
        {object(three, 3), object(indexedTwo, 7), primSucceeded},
        {object(three, 1), object(indexedTwo, 2), 3},
        {bytes(byteClass, 3), bytes(sysOop(stringClassOopX), 9), primSucceeded},
        {bytes(byteClass, 4), object(otherThree, 1), 3},
        {object(three, 1), bytes(byteClass, 4), 3},
        {object(three, 3, flagsEphemeronExtra), object(indexedTwo, 3), 3},
        {object(three, 3, flagsEphemeronExtra), object(otherThree, 3), primSucceeded},
        {object(three, 3, isImmutableBit), object(otherThree, 3), 23},
        {S(3), object(otherThree, 3), 5},
        {hybridContext(), object(otherThree, 6), 5},
        {object(three, 3), charA, 3},
        {object(three, 6), hybridContext(), 3},
        {object(three, 2), object(weakClass, 0, isGCSpecialBit), primSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // Immediates have no header to read, so 0 marks that there is no class word to compare
        // after a failure.
        uint32_t before = isObjectRef(c.receiver) ? hdr(c.receiver)->cls : 0;
        PrimResult r = primChangeClassTo(c.receiver, c.model);
        ASSERT_EQ(r.failCode, c.code);
        if (c.code != primSucceeded) {
            if (before) EXPECT_EQ(hdr(c.receiver)->cls, before);
            continue;
        }
        EXPECT_EQ(r.value, c.receiver);
        EXPECT_EQ(hdr(c.receiver)->cls, hdr(c.model)->cls);
        // For pointer bodies the special bits follow the model: the ephemeron receiver loses its
        // bits, and the one that takes the weak class gains isGCSpecialBit.
        if (hasPtrs(hdr(c.receiver)))
            EXPECT_EQ(hdr(c.receiver)->flags & flagsEphemeronExtra, hdr(c.model)->flags & flagsEphemeronExtra);
    }
}

// The class word is itself a reference. An old object that points to a class in new space has to
// be in the remembered set, or a scavenge could move the class without updating that word.
TEST_F(IdentityPrimitivesTest, AnOldObjectTakingANewClassIsRemembered) {
    ObjectHeader* newClass = allocObject(sysOop(arrayClassOopX), 12, flagsPointers, nil);
    ASSERT_NE(newClass, nullptr);
    // The class is built by hand in new space, with its format held as a small integer. Two named
    // slots match the 8-byte bodies of the model and of both old objects.
    objBody(newClass)[classFormatSlot] = S(formatPointers | 2);
    ObjectHeader* model = allocObject(oopOf(newClass), 8, flagsPointers, nil);
    ObjectHeader* old = allocOld(makeTestClass(formatPointers | 2), 8, flagsPointers, nil, 0);
    ASSERT_TRUE(model && old);
    // Without this check the remembered bit would prove nothing, because the rule concerns only
    // old objects.
    ASSERT_TRUE(isOldSpaceHeader(oopOf(old)));
    expectAnswer(primChangeClassTo(oopOf(old), oopOf(model)), oopOf(old));
    EXPECT_EQ(old->cls, oopOf(newClass));
    EXPECT_TRUE(old->flags & inRtBit);

    // Adoption reaches the same class store by another route, so it has to remember the object
    // too.
    ObjectHeader* other = allocOld(makeTestClass(formatPointers | 2), 8, flagsPointers, nil, 0);
    expectAnswer(primAdoptInstance(oopOf(newClass), oopOf(other)), oopOf(newClass));
    EXPECT_TRUE(other->flags & inRtBit);
}

TEST_F(IdentityPrimitivesTest, AdoptingAnInstanceChecksTheFormatAndSetsTheSpecialBits) {
    oop three = makeTestClass(formatPointers | 3), four = makeTestClass(formatPointers | 4);
    oop indexedTwo = makeTestClass(formatPointers | formatIndexable | 2);
    oop weak = makeTestClass(formatPointers | formatIndexable | formatWeak);
    oop ephemeron = makeTestClass(formatPointers | formatEphemeron | 3);
    // Format 0 has neither the pointer nor the indexable flag, so plainBytes refuses an 8-byte
    // body, while the byte array class accepts a 5-byte string.
    oop byteClass = sysOop(byteArrayClassOopX), plainBytes = makeTestClass(0);
    oop array = sysOop(arrayClassOopX);
    constexpr uint32_t none = 0, gcSpecial = isGCSpecialBit, both = flagsEphemeronExtra;
    // The bits field is what must remain under the flagsEphemeronExtra mask after a success;
    // failing cases do not use it.
    struct Case { oop cls, object; int32_t code; uint32_t bits; };
    // Here the bits come from the adopting class's format: the fixed class clears them, the weak
    // class sets one and the ephemeron class sets both. Code 5 rejects a first operand that is no
    // class, and code 3 an object that does not fit.
    const Case cases[] = {
        {three, object(array, 3, flagsEphemeronExtra), primSucceeded, none},
        {four, object(array, 3), 3, 0},
        {indexedTwo, object(array, 5), primSucceeded, none},
        {indexedTwo, object(array, 1), 3, 0},
        {indexedTwo, object(array, 3, flagsEphemeronExtra), 3, 0},
        {weak, object(array, 4), primSucceeded, gcSpecial},
        {ephemeron, object(array, 3), primSucceeded, both},
        {byteClass, object(array, 3), 3, 0},
        {three, hybridContext(), 3, 0},
        {byteClass, bytes(sysOop(stringClassOopX), 5), primSucceeded, none},
        {indexedTwo, bytes(byteClass, 8), 3, 0},
        {plainBytes, bytes(byteClass, 8), 3, 0},
        {three, object(array, 3, isImmutableBit), 23, 0},
        {three, S(7), 3, 0},
        {S(7), object(array, 3), 5, 0},
        {charA, object(array, 3), 5, 0},
        {object(array, 1), object(array, 3), 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        uint32_t before = isObjectRef(c.object) ? hdr(c.object)->cls : 0;
        PrimResult r = primAdoptInstance(c.cls, c.object);
        ASSERT_EQ(r.failCode, c.code);
        if (c.code != primSucceeded) {
            if (before) EXPECT_EQ(hdr(c.object)->cls, before);
            continue;
        }
        // Adoption answers the class, its receiver, whereas primChangeClassTo answers the changed
        // object.
        EXPECT_EQ(r.value, c.cls);
        EXPECT_EQ(hdr(c.object)->cls, c.cls);
        EXPECT_EQ(hdr(c.object)->flags & flagsEphemeronExtra, c.bits);
    }
}

TEST_F(IdentityPrimitivesTest, TheRegistrarEntersEveryNumberWithItsArgumentCount) {
    // The counts leave out the receiver, so entry 177 with count 2 is called below with three
    // words.
    const uint32_t entries[][2] = {{75, 0},  {109, 1}, {110, 1}, {111, 0}, {175, 1},  {176, 1},  {177, 2},
                                   {209, 2}, {210, 2}, {211, 1}, {535, 1}, {536, 1},  {1060, 0}, {1061, 0},
                                   {1062, 1}, {1063, 0}, {1064, 1}};
    for (const auto& e : entries) {
        const PrimitiveEntry* p = primTableLookup(e[0]);
        EXPECT_NE(p->function, nullptr) << e[0];
        EXPECT_EQ(p->kind, primKindGlue) << e[0];
        EXPECT_EQ(p->argCount, e[1]) << e[0];
    }
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);

    // The entries answer through the primitive protocol.
    using Fn0 = uint32_t (*)(uint32_t);
    using Fn2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    // The stack's receiver is set to match the one passed, as a failing entry answers the receiver
    // and leaves the failure code and argument count on the stack.
    stack->receiver = S(12);
    // The table holds the function as a const void pointer, and reinterpret_cast cannot remove
    // const, so const_cast goes first.
    auto fn0 = reinterpret_cast<Fn0>(const_cast<void*>(primTableLookup(75)->function));
    EXPECT_EQ(fn0(S(12)), S(12)) << "failed: the receiver answered";
    EXPECT_EQ(stack->primErr, failureCode(5));
    EXPECT_EQ(stack->numArgs, 0u);
    oop a = object(sysOop(arrayClassOopX), 1);
    stack->receiver = a;
    auto fn2 = reinterpret_cast<Fn2>(const_cast<void*>(primTableLookup(177)->function));
    EXPECT_EQ(fn2(a, a, trueOop()), falseOop());
    // The call before made a immutable, but the nil flag is still rejected with 3, and a comes
    // back as the receiver rather than as a boolean.
    EXPECT_EQ(fn2(a, a, nil), a);
    EXPECT_EQ(stack->primErr, failureCode(3));
    EXPECT_EQ(stack->numArgs, 2u);
    auto fn0class = reinterpret_cast<Fn0>(const_cast<void*>(primTableLookup(111)->function));
    EXPECT_EQ(fn0class(S(1)), sysOop(smallIntegerClassOopX));
}

}  // namespace
