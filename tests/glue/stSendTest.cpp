// Message send through the real glue: site linking and relinking, super sends, doesNotUnderstand:, engine sends, block and perform primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "glueHarness.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stSend.h"
#include "tran/tEmit.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrologue.h"

using namespace gluetest;

namespace {

constexpr uint32_t zoneBytes = 256 * 1024;
constexpr uint32_t methodBlockBytes = 256;
constexpr uint32_t dnuLanding = 5;

// What a hand-built method saw when it ran: its registers and the four words above its return address.
struct Seen {
    uint32_t ebx, esi, edi, stacked[4];
    uint32_t ranId;
};
Seen seen;

// What the caller's site loads before sending.
struct CallerInput {
    uint32_t receiver, esi, edi, defining;
    uint32_t stacked[6];
} input;

// The methods the stand-in translator knows: an id and an argument count per CompiledMethod.
struct MethodDef {
    uint32_t id, numArgs, numTemps;
    bool block;
};
std::map<oop, MethodDef> defs;
uint32_t translations, noRoomAnswers;

// The answer a method with an id gives.
oop resultOf(uint32_t id) { return makeSmallInteger(static_cast<int32_t>(1000 + id)); }

// A stand-in translator: a real prologue for a frameless method whose body notes its registers
// and stacked words, marks its id and answers resultOf(id).
uint32_t handTranslate(oop method, oop selector, uint32_t*) {
    translations++;
    if (noRoomAnswers) {
        noRoomAnswers--;
        return lookupNoRoom;
    }
    auto it = defs.find(method);
    if (it == defs.end()) return lookupInvalidMethod;
    const MethodDef d = it->second;
    NMethod* nm = allocateNMethod(methodBlockBytes);
    if (!nm) return lookupNoRoom;
    uint32_t size = nmBlockSize(nm);
    memset(nmByte(nm, nmCodeOffset), 0x90, size - nmCodeOffset);
    nm->header = (nm->header & (nmSizeBits | nmUsageMask)) | (nmFrameExtended << nmFrameShift) | (d.block ? nmBlockBit : 0);
    *nmByte(nm, size - 1) = uint8_t(d.numArgs);
    *nmByte(nm, size - 2) = uint8_t(d.numTemps);
    *nmByte(nm, size - 3) = d.numTemps ? 12 : 0;
    *nmByte(nm, size - 4) = mapEndByte;
    nm->vmethod = method;
    nm->selector = selector;
    TPrologueSpec plan{};
    plan.nmAddress = nmAddress(nm);
    plan.numArgs = d.numArgs;
    plan.numTemps = d.numTemps;
    plan.block = d.block;
    plan.frameSize = d.numTemps ? 12 : 0;
    plan.nilOop = nilOop();
    TCode code;
    tCodeInit(&code, nmByte(nm, nmCodeOffset), size - nmCodeOffset - 8);
    EXPECT_TRUE(tGenPrologue(&code, plan, nullptr));
    const uint8_t store = 0x89;
    tEmitAbs(&code, &store, 1, regEbx, addressOf(&seen.ebx));
    tEmitAbs(&code, &store, 1, regEsi, addressOf(&seen.esi));
    tEmitAbs(&code, &store, 1, regEdi, addressOf(&seen.edi));
    for (uint32_t i = 0; i < 4; i++) {
        tEmitMovRM(&code, regEax, regEsp, int32_t(4 + 4 * i));
        tEmitAbs(&code, &store, 1, regEax, addressOf(&seen.stacked[i]));
    }
    tEmitMovRI(&code, regEax, d.id);
    tEmitAbs(&code, &store, 1, regEax, addressOf(&seen.ranId));
    tEmitMovRI(&code, regEbx, resultOf(d.id));
    tGenMethodReturn(&code, d.numArgs, d.numTemps != 0);
    EXPECT_TRUE(tCodeOk(&code));
    return nmAddress(nm);
}

// Calls of each glue routine slot, counted around the real handlers (one wrapper per slot).
uint32_t misses, superMisses, icMisses;
uint32_t countKind0(uint32_t r, uint32_t s, uint32_t n) { misses++; return sendMissKind0(r, s, n); }
uint32_t countKind1(uint32_t r, uint32_t s, uint32_t n) { misses++; return sendMissKind1(r, s, n); }
uint32_t countKind2(uint32_t r, uint32_t s, uint32_t n) { misses++; return sendMissKind2(r, s, n); }
uint32_t countSuper(uint32_t r, uint32_t s, uint32_t c, uint32_t n) { superMisses++; return superSendMiss(r, s, c, n); }
uint32_t countIc(uint32_t r) { icMisses++; return inlineCacheMiss(r); }

// The doesNotUnderstand: stand-in: notes its words and continues at a landing with the registers of the send.
struct DnuCall {
    uint32_t calls, argCount, selector, lookupClass;
} dnu;
uint32_t dnuLandingAddress;
// Records the words and pushes the landing the glue's return then enters.
void recordDnu(uint32_t argCount, oop selector, oop lookupClass) {
    dnu = {dnu.calls + 1, argCount, selector, lookupClass};
    currentStack->sp -= 4;
    *wordAt(currentStack->sp) = dnuLandingAddress;
}

// A site's code and the return address of its call.
struct Site {
    uint32_t code, returnAddress;
};

class SendTest : public ::testing::Test {
protected:
    oop symbolClass = 0, dictClass = 0, methodClass = 0;
    uint32_t nextHash = 300, nextId = 1;

    void SetUp() override {
        ASSERT_TRUE(startSendWorld(zoneBytes));
        lookupLinks = {handTranslate, nullptr, nullptr};
        sendLinks.prepareDoesNotUnderstand = recordDnu;
        contextLinks.ensureTranslated = [](oop m) -> uint32_t { return ensureTranslated(m, 0); };
        glueRoutines.sendMissKind0 = countKind0;
        glueRoutines.sendMissKind1 = countKind1;
        glueRoutines.sendMissKind2 = countKind2;
        glueRoutines.superSendMiss = countSuper;
        glueRoutines.inlineCacheMiss = countIc;
        defs.clear();
        translations = noRoomAnswers = misses = superMisses = icMisses = 0;
        dnu = DnuCall{};
        dnuLandingAddress = landing(dnuLanding);
        symbolClass = makeTestClass(formatIndexable);
        dictClass = makeTestClass(formatIndexable | formatPointers | 1);
        methodClass = makeTestClass(formatIndexable | formatPointers | 2);
        sysOopBody[blockClosureClassOopX] = makeTestClass(formatPointers);
        ASSERT_TRUE(symbolClass && dictClass && methodClass && sysOopBody[blockClosureClassOopX]);
    }
    void TearDown() override {
        EXPECT_EQ(verifyLookupCache(), nullptr);
        EXPECT_EQ(verifyNMethodZone(), nullptr);
    }

    // A selector: an old byte object with an identity hash of its own.
    oop selector(const char* name) {
        uint32_t n = uint32_t(strlen(name));
        ObjectHeader* h = allocOld(symbolClass, n, flagsBytes, 0, 1);
        memcpy(objBody(h), name, n);
        h->flags = (h->flags & ~hashMask) | (nextHash++ & hashMask);
        return oopOf(h);
    }
    // A method dictionary of 16 pairs for cls, whose superclass becomes superclass (nil for 0).
    void giveDictionary(oop cls, oop superclass) {
        objBody(hdr(cls))[classSuperclassSlot] = superclass ? superclass : nilOop();
        ObjectHeader* d = allocOld(dictClass, 4 * 33, flagsPointers, nilOop(), 1);
        objBody(d)[0] = makeSmallInteger(0);
        objBody(hdr(cls))[methodDictionarySlot] = oopOf(d);
    }
    // A class under superclass (0: a root) with an empty dictionary.
    oop makeClass(oop superclass) {
        oop c = makeTestClass(formatPointers);
        giveDictionary(c, superclass);
        return c;
    }
    // An old instance of cls.
    oop instanceOf(oop cls) { return oopOf(allocOld(cls, 8, flagsPointers, nilOop(), 1)); }
    // The CompiledMethod of an id.
    static oop methodOf(uint32_t id) {
        for (auto& [m, d] : defs)
            if (d.id == id) return m;
        return 0;
    }
    // Installs a method for sel in cls taking n arguments (and temps temporaries); answers its id.
    uint32_t define(oop cls, oop sel, uint32_t n, uint32_t temps = 0) {
        ObjectHeader* h = allocOld(methodClass, 8, flagsPointers, nilOop(), 1);
        objBody(h)[0] = (68u << 24) | 3u;
        objBody(h)[1] = cls;
        uint32_t id = nextId++;
        defs[oopOf(h)] = {id, n, temps, false};
        oop* pairs = objBody(hdr(objBody(hdr(cls))[methodDictionarySlot])) + 1;
        uint32_t i = 0;
        while (pairs[i] != nilOop()) i += 2;
        pairs[i] = sel;
        pairs[i + 1] = oopOf(h);
        return id;
    }
    // A block closure over a new block method of n arguments; answers the closure and the id.
    oop makeBlock(uint32_t n, uint32_t* id) {
        ObjectHeader* m = allocOld(methodClass, 8, flagsPointers, nilOop(), 1);
        objBody(m)[0] = 0x83 | n << 4;
        *id = nextId++;
        defs[oopOf(m)] = {*id, n, 0, true};
        ObjectHeader* c = allocOld(sysOopBody[blockClosureClassOopX], 8, flagsPointers, nilOop(), 1);
        objBody(c)[0] = oopOf(m);
        return oopOf(c);
    }
    // The nMethod a lookup finds (translating it when needed).
    static uint32_t nMethodFor(oop sel, oop cls) { return lookupMethod(sel, cls); }

    // A call of target with n arguments in the send registers (the primitive glue's convention).
    Site buildCall(uint32_t target, uint32_t n) { return buildSite(0, n, 0, target); }
    // A send site of a kind and count (or a plain call of target): loads the caller input, pushes
    // the receiver slot and stacked arguments, stores superSendClass for kind 3, calls, lands at 1.
    Site buildSite(uint32_t kind, uint32_t n, oop sel, uint32_t target = 0) {
        Emitter& e = world.code;
        e.align(16);
        Site s{e.here(), 0};
        e.b({0x8B, 0x1D});   // mov ebx, [receiver]
        e.w(addressOf(&input.receiver));
        if (n >= 3) {
            e.b({0xFF, 0x35});   // push [receiver]: the receiver slot
            e.w(addressOf(&input.receiver));
            for (uint32_t i = 0; i + 2 < n; i++) {
                e.b({0xFF, 0x35});
                e.w(addressOf(&input.stacked[i]));
            }
        }
        e.b({0x8B, 0x35});   // mov esi, [esi input]
        e.w(addressOf(&input.esi));
        e.b({0x8B, 0x3D});   // mov edi, [edi input]
        e.w(addressOf(&input.edi));
        if (kind == 3) {
            e.b({0xA1});     // mov eax, [defining]; mov [superSendClass], eax
            e.w(addressOf(&input.defining));
            e.b({0xA3});
            e.w(addressOf(&superSendClass));
        }
        if (target) {
            e.call(target);
        } else {
            if (n >= 4) e.movRI(ecx, n);
            e.movRI(edx, sel);
            e.call(sendMissGlueTable[sendMissGlueIndex(kind, n)]);
        }
        s.returnAddress = e.here();
        landing(1);
        return s;
    }
    // Loads the input for a receiver and arguments 1..n (distinct SmallIntegers).
    static void setInput(oop receiver, uint32_t n, oop defining = 0) {
        input = CallerInput{};
        input.receiver = receiver;
        input.defining = defining;
        for (uint32_t i = 0; i + 2 < n; i++) input.stacked[i] = argument(i + 1);
        if (n == 1) input.esi = argument(1);
        if (n >= 2) {
            input.esi = argument(n - 1);
            input.edi = argument(n);
        }
    }
    // Argument i of a send: a SmallInteger of its own.
    static oop argument(uint32_t i) { return makeSmallInteger(int32_t(50 + i)); }
    // Runs a site's code; answers the landing reached. The stack must come back to where it started.
    uint32_t run(const Site& s) {
        seen = Seen{};
        uint32_t sp0 = currentStack->sp;
        EXPECT_EQ(enter(&resumeTranslatedPop3, {s.code, 0, 0, 0}), 1u);
        if (where == 1) EXPECT_EQ(captured.esp, sp0) << "the callee dropped exactly its stacked words";
        return where;
    }
    // The arguments 1..n the method saw, from its registers and stacked words.
    static std::vector<uint32_t> argumentsSeen(uint32_t n) {
        std::vector<uint32_t> a;
        for (uint32_t i = n >= 3 ? n - 2 : 0; i > 0; i--) a.push_back(seen.stacked[i - 1]);
        if (n == 1) a.push_back(seen.esi);
        if (n >= 2) {
            a.push_back(seen.esi);
            a.push_back(seen.edi);
        }
        return a;
    }
    // Arguments 1..n as given.
    static std::vector<uint32_t> argumentsGiven(uint32_t n) {
        std::vector<uint32_t> a;
        for (uint32_t i = 1; i <= n; i++) a.push_back(argument(i));
        return a;
    }
    // The operand word of a site: its selector, or its class once linked.
    static uint32_t siteOperand(const Site& s) { return *wordAt(s.returnAddress - sendSiteOperandBack); }
};

// Every kind and count: the first send misses, links the site to the method's entry for its
// kind with the receiver's class and runs the method; the second goes straight to it.
TEST_F(SendTest, UnlinkedSiteLinksOnFirstSendAndTheSecondGoesStraightToTheMethod) {
    for (uint32_t kind = 0; kind < 3; kind++)
        for (uint32_t n = 0; n <= 5; n++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << n << " arguments");
            oop sel = selector("m"), cls = makeClass(0), rcv = instanceOf(cls);
            uint32_t id = define(cls, sel, n);
            Site s = buildSite(kind, n, sel);
            EXPECT_EQ(siteOperand(s), sel);
            uint32_t missesBefore = misses;
            for (int round = 0; round < 2; round++) {
                setInput(rcv, n);
                ASSERT_EQ(run(s), 1u) << "round " << round;
                EXPECT_EQ(seen.ranId, id);
                EXPECT_EQ(captured.ebx, resultOf(id));
                EXPECT_EQ(seen.ebx, rcv);
                EXPECT_EQ(argumentsSeen(n), argumentsGiven(n));
                if (n >= 3) EXPECT_EQ(seen.stacked[n - 2], rcv) << "the receiver slot";
                EXPECT_EQ(misses, missesBefore + 1) << "round " << round;
            }
            uint32_t entry = kind == 0 ? nmLayout.entry : kind == 1 ? nmLayout.entryNoCheck : nmLayout.entryNonImm;
            EXPECT_EQ(siteOperand(s), cls);
            EXPECT_EQ(sendSiteTarget(s.returnAddress), nMethodFor(sel, cls) + entry);
        }
    EXPECT_EQ(icMisses, 0u);
}

// A linked site meeting a receiver of another class fails the entry's test and is relinked for
// that class, immediates by their tags (SmallInteger 3, Character 1); a kind-2 site keeps its entry.
TEST_F(SendTest, ReceiverOfAnotherClassRelinksTheSite) {
    oop sel = selector("value"), a = makeClass(0), b = makeClass(a);
    oop smallIntegerClass = sysOopBody[smallIntegerClassOopX], characterClass = sysOopBody[characterClassOopX];
    giveDictionary(smallIntegerClass, 0);
    giveDictionary(characterClass, 0);
    uint32_t idA = define(a, sel, 1), idB = define(b, sel, 1);
    uint32_t idInt = define(smallIntegerClass, sel, 1), idChar = define(characterClass, sel, 1);
    struct Step {
        oop receiver, cls;
        uint32_t classWord, id;
    };
    oop ra = instanceOf(a), rb = instanceOf(b), character = 0x41 << 2 | characterTag;
    const Step steps[] = {
        {ra, a, a, idA}, {rb, b, b, idB}, {makeSmallInteger(7), smallIntegerClass, 3, idInt},
        {character, characterClass, 1, idChar}, {ra, a, a, idA},
    };
    Site s = buildSite(0, 1, sel);
    uint32_t i = 0;
    for (const Step& k : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        setInput(k.receiver, 1);
        ASSERT_EQ(run(s), 1u);
        EXPECT_EQ(seen.ranId, k.id);
        EXPECT_EQ(seen.esi, argument(1));
        EXPECT_EQ(siteOperand(s), k.classWord);
        EXPECT_EQ(sendSiteTarget(s.returnAddress), nMethodFor(sel, k.cls) + nmLayout.entry);
        EXPECT_EQ(icMisses, i) << "every step after the first fails the linked entry's test";
        i++;
    }
    EXPECT_EQ(misses, 1u);

    oop sel3 = selector("with:with:with:");
    Site s3 = buildSite(2, 3, sel3);
    idA = define(a, sel3, 3);
    idB = define(b, sel3, 3);
    for (oop r : {ra, rb}) {
        setInput(r, 3);
        ASSERT_EQ(run(s3), 1u);
        EXPECT_EQ(argumentsSeen(3), argumentsGiven(3));
        EXPECT_EQ(seen.stacked[1], r);
    }
    EXPECT_EQ(seen.ranId, idB);
    EXPECT_EQ(siteOperand(s3), b);
    EXPECT_EQ(sendSiteTarget(s3.returnAddress), nMethodFor(sel3, b) + nmLayout.entryNonImm);
}

// An unlinked kind-2 site (no tag test) that meets an immediate all the same sends to it as a
// kind-0 site does: linked to the checked entry with the tag, never to the class-compare entry.
TEST_F(SendTest, ObjectSiteMeetingAnImmediateLinksTheCheckedEntry) {
    oop sel = selector("value"), smallIntegerClass = sysOopBody[smallIntegerClassOopX];
    giveDictionary(smallIntegerClass, 0);
    uint32_t id = define(smallIntegerClass, sel, 0);
    Site s = buildSite(2, 0, sel);
    setInput(makeSmallInteger(5), 0);
    ASSERT_EQ(run(s), 1u);
    EXPECT_EQ(seen.ranId, id);
    EXPECT_EQ(siteOperand(s), 3u);
    EXPECT_EQ(sendSiteTarget(s.returnAddress), nMethodFor(sel, smallIntegerClass) + nmLayout.entry);
}

// With the nPIC hook set it is asked first; an answer below 5 falls back to relinking.
TEST_F(SendTest, ClassTestMissAsksTheNPicHookFirst) {
    static uint32_t askedReceiver, askedNMethod;
    sendLinks.buildClosedPic = [](oop receiver, uint32_t nm) -> uint32_t {
        askedReceiver = receiver;
        askedNMethod = nm;
        return lookupNoRoom;
    };
    oop sel = selector("x"), a = makeClass(0), b = makeClass(0);
    define(a, sel, 0);
    uint32_t idB = define(b, sel, 0);
    Site s = buildSite(0, 0, sel);
    setInput(instanceOf(a), 0);
    ASSERT_EQ(run(s), 1u);
    oop rb = instanceOf(b);
    setInput(rb, 0);
    ASSERT_EQ(run(s), 1u);
    EXPECT_EQ(askedReceiver, rb);
    EXPECT_EQ(askedNMethod, nMethodFor(sel, a));
    EXPECT_EQ(seen.ranId, idB);
    EXPECT_EQ(siteOperand(s), b);
}

// A receiver whose class lies in new space runs its method but leaves the site unlinked.
TEST_F(SendTest, YoungClassIsNeverWrittenIntoTheSite) {
    oop sel = selector("y");
    ObjectHeader* young = allocInEden(makeTestClass(formatPointers), 12, flagsPointers, nilOop());
    ASSERT_NE(young, nullptr);
    oop cls = oopOf(young);
    objBody(young)[2] = makeSmallInteger(int32_t(formatPointers));
    giveDictionary(cls, 0);
    uint32_t id = define(cls, sel, 2);
    Site s = buildSite(0, 2, sel);
    for (int round = 0; round < 2; round++) {
        setInput(instanceOf(cls), 2);
        ASSERT_EQ(run(s), 1u);
        EXPECT_EQ(seen.ranId, id);
        EXPECT_EQ(siteOperand(s), sel);
    }
    EXPECT_EQ(misses, 2u);
}

// A super send looks up from the defining class's superclass, links entryNoCheck with that
// superclass; a defining class without a superclass goes to doesNotUnderstand: with it.
TEST_F(SendTest, SuperSendStartsAboveTheDefiningClass) {
    for (uint32_t n : {0u, 1u, 4u}) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        oop sel = selector("s"), root = makeClass(0), mid = makeClass(root), leaf = makeClass(mid);
        uint32_t idRoot = define(root, sel, n);
        define(mid, sel, n);
        define(leaf, sel, n);
        oop rcv = instanceOf(leaf);
        Site s = buildSite(3, n, sel);
        for (int round = 0; round < 2; round++) {
            setInput(rcv, n, mid);
            ASSERT_EQ(run(s), 1u);
            EXPECT_EQ(seen.ranId, idRoot);
            EXPECT_EQ(seen.ebx, rcv);
            EXPECT_EQ(argumentsSeen(n), argumentsGiven(n));
        }
        EXPECT_EQ(siteOperand(s), root);
        EXPECT_EQ(sendSiteTarget(s.returnAddress), nMethodFor(sel, root) + nmLayout.entryNoCheck);

        Site top = buildSite(3, n, sel);
        setInput(rcv, n, root);
        uint32_t before = dnu.calls;
        ASSERT_EQ(run(top), dnuLanding);
        EXPECT_EQ(dnu.calls, before + 1);
        EXPECT_EQ(dnu.argCount, n);
        EXPECT_EQ(dnu.selector, sel);
        EXPECT_EQ(dnu.lookupClass, root);
    }
    EXPECT_EQ(superMisses, 6u);
}

// A selector no class understands reaches the doesNotUnderstand: link with its count and
// selector; the send's registers and stacked words are still there; the site stays unlinked.
TEST_F(SendTest, NotUnderstoodReachesTheDoesNotUnderstandLink) {
    static uint32_t mnuAsked;
    sendLinks.picMnuMethod = [](oop, oop, uint32_t) -> uint32_t {
        mnuAsked++;
        return lookupNotUnderstood;
    };
    oop cls = makeClass(0);
    oop rcv = instanceOf(cls);
    for (uint32_t n = 0; n <= 5; n++) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        oop sel = selector("zork");
        Site s = buildSite(0, n, sel);
        setInput(rcv, n);
        uint32_t sp0 = currentStack->sp;
        ASSERT_EQ(run(s), dnuLanding);
        EXPECT_EQ(dnu.argCount, n);
        EXPECT_EQ(dnu.selector, sel);
        EXPECT_EQ(dnu.lookupClass, 0u);
        EXPECT_EQ(captured.ebx, rcv);
        EXPECT_EQ(captured.esi, input.esi);
        EXPECT_EQ(captured.edi, input.edi);
        EXPECT_EQ(*wordAt(captured.esp), s.returnAddress);
        for (uint32_t i = 0; i + 2 < n; i++) EXPECT_EQ(*wordAt(captured.esp + 4 + 4 * i), argument(n - 2 - i));
        if (n >= 3) EXPECT_EQ(*wordAt(captured.esp + 4 * (n - 1)), rcv);
        EXPECT_EQ(captured.esp + 4 * (n >= 3 ? n : 1), sp0) << "nothing else is on the stack";
        EXPECT_EQ(siteOperand(s), sel);
        EXPECT_EQ(sendSiteTarget(s.returnAddress), sendMissGlueTable[sendMissGlueIndex(0, n)]);
    }
    EXPECT_EQ(dnu.calls, 6u);
    EXPECT_EQ(mnuAsked, 6u);
}

// A lookup that finds the zone full is retried after reclaiming it and the method then runs;
// the site is linked by the next miss.
TEST_F(SendTest, NoRoomIsRetriedAfterReclaiming) {
    oop sel = selector("r"), cls = makeClass(0);
    uint32_t id = define(cls, sel, 1);
    Site s = buildSite(1, 1, sel);
    noRoomAnswers = 1;
    setInput(instanceOf(cls), 1);
    ASSERT_EQ(run(s), 1u);
    EXPECT_EQ(seen.ranId, id);
    EXPECT_EQ(translations, 2u);
    EXPECT_EQ(siteOperand(s), sel) << "a retried translation is entered, the next miss links";
    ASSERT_EQ(run(s), 1u);
    EXPECT_EQ(seen.ranId, id);
    EXPECT_EQ(translations, 2u);
    EXPECT_EQ(sendSiteTarget(s.returnAddress), nMethodFor(sel, cls) + nmLayout.entryNoCheck);
}

// Engine code sends with 0 to 5 arguments: the method sees them as a site would pass them and
// returns to the address left at sp; a wrong count or an unknown selector answers 0, changing nothing.
TEST_F(SendTest, SendFromNativeEntersTheMethodAndReturnsToTheGivenAddress) {
    oop cls = makeClass(0);
    oop rcv = instanceOf(cls);
    uint32_t back = landing(7);
    for (uint32_t n = 0; n <= 5; n++) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        oop sel = selector("native");
        uint32_t id = define(cls, sel, n);
        std::vector<oop> args = argumentsGiven(n);
        args.push_back(0);
        seen = Seen{};
        uint32_t sp0 = currentStack->sp;
        volatile uint32_t answer = markNativeStack(&world.contSlot);
        if (answer == 0) {
            currentStack->sp -= 4;
            *wordAt(currentStack->sp) = back;
            uint32_t spWithReturn = currentStack->sp;
            EXPECT_EQ(sendFromNative(rcv, sel, args.data(), n + 1), 0u) << "wrong count";
            EXPECT_EQ(sendFromNative(rcv, selector("unknown"), args.data(), n), 0u);
            EXPECT_EQ(currentStack->sp, spWithReturn);
            ASSERT_EQ(sendFromNative(rcv, sel, args.data(), n), 1u);
            resumeTranslatedPop3();
        }
        ASSERT_EQ(where, 7u);
        EXPECT_EQ(seen.ranId, id);
        EXPECT_EQ(captured.ebx, resultOf(id));
        EXPECT_EQ(seen.ebx, rcv);
        EXPECT_EQ(argumentsSeen(n), argumentsGiven(n));
        if (n >= 3) EXPECT_EQ(seen.stacked[n - 2], rcv) << "the receiver slot";
        EXPECT_EQ(captured.esp, sp0) << "the method dropped its stacked words and returned";
        currentStack->sp = sp0;
    }
}

// The context form builds the method's frame itself: caller fp, context, method word, receiver,
// the register arguments, nil temporaries and the body start on top, the stacked ones above.
TEST_F(SendTest, SendFromNativeWithContextBuildsTheFrame) {
    oop cls = makeClass(0);
    oop rcv = instanceOf(cls);
    for (uint32_t n : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << n << " arguments");
        oop sel = selector("callback");
        define(cls, sel, n, 2);
        std::vector<oop> args = argumentsGiven(n);
        Stack* s = currentStack;
        uint32_t sp0 = s->sp, fp0 = s->fp;
        s->sp -= 4;
        *wordAt(s->sp) = 0x00BAC000;
        EXPECT_EQ(sendFromNativeWithContext(rcv, sel, args.data(), n + 1), 0u) << "wrong count";
        oop context = sendFromNativeWithContext(rcv, sel, args.data(), n);
        ASSERT_NE(context, 0u);
        uint32_t fp = s->fp, nm = nMethodFor(sel, cls);
        EXPECT_EQ(*wordAt(fp), fp0);
        EXPECT_EQ(*frameSlot(fp, frameContextX), context);
        EXPECT_EQ(frameNMethodAddress(fp), nm);
        EXPECT_EQ(*frameSlot(fp, frameReceiverX), rcv);
        if (n >= 3) {
            EXPECT_EQ(*wordAt(fp + 4), 0x00BAC000u);
            for (uint32_t i = 0; i + 2 < n; i++) EXPECT_EQ(*wordAt(fp + 8 + 4 * i), argument(n - 2 - i));
            EXPECT_EQ(*wordAt(fp + 8 + 4 * (n - 2)), rcv) << "the receiver slot";
        } else {
            EXPECT_EQ(*wordAt(fp + 4), 0x00BAC000u);
        }
        uint32_t at = fp - 16;
        std::vector<uint32_t> regs;
        for (uint32_t i = 0; i < (n < 2 ? n : 2); i++, at -= 4) regs.push_back(*wordAt(at));
        std::vector<uint32_t> expected(args.end() - (n < 2 ? n : 2), args.end());
        EXPECT_EQ(regs, expected);
        EXPECT_EQ(*wordAt(at), nilOop());
        EXPECT_EQ(*wordAt(at - 4), nilOop());
        EXPECT_EQ(s->sp, at - 8);
        EXPECT_EQ(*wordAt(s->sp), nmBodyStart(nmAt(nm)));
        s->sp = sp0;
        s->fp = fp0;
    }
}

// The perform primitives send their selector with the arguments given directly or in an Array;
// the method returns straight to the primitive's sender. A count that does not match fails with
// failure code 7, an argument list that is no Array with 3.
TEST_F(SendTest, PerformPrimitivesSendInPlaceOfThePrimitive) {
    oop cls = makeClass(0);
    oop rcv = instanceOf(cls);
    struct Case {
        uint32_t number, primArgs, sendArgs;
        bool asArray;
    };
    const Case cases[] = {{511, 1, 0, false}, {512, 2, 1, false}, {513, 3, 2, false}, {510, 2, 3, true}, {510, 2, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "primitive " << k.number << ", " << k.sendArgs << " arguments");
        oop sel = selector("performed");
        uint32_t id = define(cls, sel, k.sendArgs);
        PrimMethod pm = buildPrimMethod(k.primArgs, 0, Form::byCount, sendPrimitiveFunction(k.number));
        Site call = buildCall(pm.entry, k.primArgs);
        // The primitive's own arguments: the selector, then the send's arguments or their Array.
        std::vector<oop> primArgs = {sel};
        if (k.asArray) {
            ObjectHeader* a = allocOld(sysOopBody[arrayClassOopX], 4 * k.sendArgs, flagsPointers, nilOop(), 1);
            for (uint32_t i = 0; i < k.sendArgs; i++) objBody(a)[i] = argument(i + 1);
            primArgs.push_back(oopOf(a));
        } else {
            for (uint32_t i = 1; i <= k.sendArgs; i++) primArgs.push_back(argument(i));
        }
        input = CallerInput{};
        input.receiver = rcv;
        uint32_t n = k.primArgs;
        for (uint32_t i = 0; i + 2 < n; i++) input.stacked[i] = primArgs[i];
        if (n == 1) input.esi = primArgs[0];
        if (n >= 2) {
            input.esi = primArgs[n - 2];
            input.edi = primArgs[n - 1];
        }
        ASSERT_EQ(run(call), 1u);
        EXPECT_EQ(seen.ranId, id);
        EXPECT_EQ(captured.ebx, resultOf(id));
        EXPECT_EQ(seen.ebx, rcv);
        EXPECT_EQ(argumentsSeen(k.sendArgs), argumentsGiven(k.sendArgs));
        EXPECT_EQ(currentStack->receiver, 0u);
    }
    struct Failing {
        uint32_t number;
        oop secondArgument;
        uint32_t code;
    };
    oop nullary = selector("nullary");
    define(cls, nullary, 0);
    const Failing failing[] = {{512, argument(1), 7}, {510, makeSmallInteger(3), 3}};
    for (const Failing& k : failing) {
        SCOPED_TRACE(testing::Message() << "primitive " << k.number << " failing");
        PrimMethod pm = buildPrimMethod(2, 0, Form::byCount, sendPrimitiveFunction(k.number));
        Site call = buildCall(pm.entry, 2);
        input = CallerInput{};
        input.receiver = rcv;
        input.esi = nullary;
        input.edi = k.secondArgument;
        EXPECT_EQ(enter(&resumeTranslatedPop3, {call.code, 0, 0, 0}), 1u);
        EXPECT_EQ(where, 2u) << "the method's failure code";
        EXPECT_EQ(captured.edx, failureCode(k.code));
        EXPECT_EQ(captured.ebx, rcv);
        EXPECT_EQ(captured.edi, k.secondArgument);
    }
}

// The block primitives enter the closure's block nMethod (translated on first use) with the
// arguments as a send passes them and return to the primitive's sender; a closure whose block
// takes another count fails with failure code 7, a receiver that is no closure with 5.
TEST_F(SendTest, BlockPrimitivesEnterTheClosuresBlock) {
    struct Case {
        uint32_t number, primArgs, blockArgs;
        bool asArray;
    };
    const Case cases[] = {{501, 0, 0, false}, {502, 1, 1, false}, {503, 2, 2, false}, {504, 3, 3, false},
                          {500, 1, 3, true}, {500, 1, 1, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "primitive " << k.number << ", " << k.blockArgs << " arguments");
        uint32_t id = 0;
        oop closure = makeBlock(k.blockArgs, &id);
        PrimMethod pm = buildPrimMethod(k.primArgs, 0, Form::byCount, sendPrimitiveFunction(k.number));
        Site call = buildCall(pm.entry, k.primArgs);
        std::vector<oop> primArgs;
        if (k.asArray) {
            ObjectHeader* a = allocOld(sysOopBody[arrayClassOopX], 4 * k.blockArgs, flagsPointers, nilOop(), 1);
            for (uint32_t i = 0; i < k.blockArgs; i++) objBody(a)[i] = argument(i + 1);
            primArgs.push_back(oopOf(a));
        } else {
            primArgs = argumentsGiven(k.blockArgs);
        }
        setInput(closure, 0);
        uint32_t n = k.primArgs;
        for (uint32_t i = 0; i + 2 < n; i++) input.stacked[i] = primArgs[i];
        if (n == 1) input.esi = primArgs[0];
        if (n >= 2) {
            input.esi = primArgs[n - 2];
            input.edi = primArgs[n - 1];
        }
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(run(call), 1u) << "round " << round;
            EXPECT_EQ(seen.ranId, id);
            EXPECT_EQ(captured.ebx, resultOf(id));
            EXPECT_EQ(seen.ebx, closure);
            EXPECT_EQ(argumentsSeen(k.blockArgs), argumentsGiven(k.blockArgs));
        }
        EXPECT_EQ(translations, 1u) << "the second evaluation finds the registered block nMethod";
        translations = 0;
    }
    struct Failing {
        const char* what;
        bool closure;
        uint32_t code;
    };
    for (const Failing& k : {Failing{"two-argument block", true, 7}, Failing{"no closure", false, 5}}) {
        SCOPED_TRACE(k.what);
        uint32_t id = 0;
        oop receiver = k.closure ? makeBlock(2, &id) : makeSmallInteger(9);
        PrimMethod pm = buildPrimMethod(1, 0, Form::byCount, sendPrimitiveFunction(502));
        Site call = buildCall(pm.entry, 1);
        setInput(receiver, 1);
        EXPECT_EQ(enter(&resumeTranslatedPop3, {call.code, 0, 0, 0}), 1u);
        EXPECT_EQ(where, 2u) << "the method's failure code";
        EXPECT_EQ(captured.edx, failureCode(k.code));
        EXPECT_EQ(captured.ebx, receiver);
        EXPECT_EQ(captured.esi, argument(1));
    }
}

// The Array forms that name the object to send to or the class to start above: 515 and 185
// run the method above the given class, 184 and 185 send to their first argument; a class the
// receiver does not inherit from fails with failure code 3; 523 runs a method on an object of
// its class (else failure code 5).
TEST_F(SendTest, PerformToAnObjectOrAboveAClass) {
    oop sel = selector("twice:"), root = makeClass(0), leaf = makeClass(root), other = makeClass(0);
    uint32_t idRoot = define(root, sel, 2), idLeaf = define(leaf, sel, 2);
    oop target = instanceOf(leaf), bystander = instanceOf(other);
    ObjectHeader* a = allocOld(sysOopBody[arrayClassOopX], 8, flagsPointers, nilOop(), 1);
    objBody(a)[0] = argument(1);
    objBody(a)[1] = argument(2);
    oop array = oopOf(a);
    struct Case {
        uint32_t number;
        oop receiver;
        std::vector<oop> primArgs;
        uint32_t id;   // 0: fails with failure code 3
    };
    const Case cases[] = {
        {515, target, {sel, array, leaf}, idRoot},
        {184, bystander, {target, sel, array}, idLeaf},
        {185, bystander, {target, sel, array, leaf}, idRoot},
        {515, target, {sel, array, other}, 0},
        {184, bystander, {target, sel, makeSmallInteger(1)}, 0},
    };
    // 523 runs a method itself, on an object whose class inherits from the method's class.
    oop rootMethod = methodOf(idRoot);
    const Case running[] = {
        {523, rootMethod, {target, array}, idRoot},
        {523, rootMethod, {bystander, array}, 0},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(running), std::end(running));
    for (const Case& k : all) {
        SCOPED_TRACE(testing::Message() << "primitive " << k.number << (k.id ? "" : " failing"));
        uint32_t n = uint32_t(k.primArgs.size());
        PrimMethod pm = buildPrimMethod(n, 0, Form::byCount, sendPrimitiveFunction(k.number));
        Site call = buildCall(pm.entry, n);
        input = CallerInput{};
        input.receiver = k.receiver;
        for (uint32_t i = 0; i + 2 < n; i++) input.stacked[i] = k.primArgs[i];
        input.esi = k.primArgs[n - 2];
        input.edi = k.primArgs[n - 1];
        if (k.id) {
            ASSERT_EQ(run(call), 1u);
            EXPECT_EQ(seen.ranId, k.id);
            EXPECT_EQ(seen.ebx, target);
            EXPECT_EQ(argumentsSeen(2), argumentsGiven(2));
        } else {
            EXPECT_EQ(enter(&resumeTranslatedPop3, {call.code, 0, 0, 0}), 1u);
            EXPECT_EQ(where, 2u) << "the method's failure code";
            EXPECT_EQ(captured.edx, failureCode(k.number == 523 ? 5 : 3));
            EXPECT_EQ(captured.ebx, k.receiver);
        }
    }
}

// Without a doesNotUnderstand: service a send that is not understood is a fatal report, and so
// is a translation answer that is neither an nMethod, not-understood nor a lack of room.
TEST_F(SendTest, MissingDoesNotUnderstandAndUnexpectedTranslationAreFatal) {
    sendLinks.prepareDoesNotUnderstand = nullptr;
    oop sel = selector("nope"), cls = makeClass(0);
    Site s = buildSite(0, 0, sel);
    setInput(instanceOf(cls), 0);
    EXPECT_EXIT(run(s), ::testing::ExitedWithCode(int(severityFatal | causeVMBug)), "");
    EXPECT_EXIT(translateOnDemand(cls, sel, lookupInvalidMethod), ::testing::ExitedWithCode(int(unexpectedTranslationFlags)), "");
}

// A perform of the running perform method itself with an interrupt pending: the activation
// becomes a frame that restarts with the receiver, the interrupts run, and a service that
// switches Stacks makes the other one resume.
TEST_F(SendTest, PerformOfItselfLetsPendingInterruptsIn) {
    static uint32_t services, switchTo;
    services = 0;
    oop sel = selector("again"), cls = makeClass(0), rcv = instanceOf(cls);
    PrimMethod pm = buildPrimMethod(2, 0, Form::byCount, sendPrimitiveFunction(510));
    NMethod* self = nmAt(pm.block);
    self->selector = sel;
    // The lookup answers the running method for the selector: a cache entry naming it.
    uint32_t h = (hdr(sel)->flags + hdr(cls)->flags) & lookupCacheMask;
    lookupCache[h] = {cls, pm.block};
    switchTo = landing(9);
    interruptServiceRoutines[userSignalInterrupt] = [] {
        services++;
        Stack* other = world.pages[1];
        other->sp -= 8;
        *wordAt(other->sp) = switchTo;
        *wordAt(other->sp + 4) = makeSmallInteger(5);
        currentStack = other;
    };
    ObjectHeader* a = allocOld(sysOopBody[arrayClassOopX], 8, flagsPointers, nilOop(), 1);
    objBody(a)[0] = sel;
    objBody(a)[1] = makeSmallInteger(1);
    Site call = buildCall(pm.entry, 2);
    input = CallerInput{};
    input.receiver = rcv;
    input.esi = sel;
    input.edi = oopOf(a);
    uint32_t sp0 = currentStack->sp;
    signalInterrupt(userSignalInterrupt);
    EXPECT_EQ(enter(&resumeTranslatedPop3, {call.code, 0, 0, 0}), 1u);
    EXPECT_EQ(services, 1u);
    EXPECT_EQ(where, 9u) << "the Stack the service made current";
    EXPECT_EQ(captured.ebx, makeSmallInteger(5));
    // Page 0 holds the perform's frame, continuing at the restart point with the receiver.
    Stack* first = world.pages[0];
    EXPECT_EQ(frameNMethodAddress(first->fp), pm.block);
    EXPECT_EQ(*frameSlot(first->fp, frameReceiverX), rcv);
    EXPECT_EQ(*wordAt(first->sp), pm.restart);
    EXPECT_EQ(*wordAt(first->sp + 4), rcv);
    EXPECT_EQ(*wordAt(first->fp + 4), call.returnAddress) << "the frame returns to the sender";
    EXPECT_LT(first->sp, sp0);

    lookupCache[h] = {0, 0};
}

}  // namespace
