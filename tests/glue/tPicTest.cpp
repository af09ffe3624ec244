// Polymorphic inline caches through the real glue: layouts read back, creation, growth, the open nPIC, doesNotUnderstand: cases and zone upkeep.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "glueHarness.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "stack/stSend.h"
#include "support/tempFile.h"
#include "tran/tDisasm.h"
#include "tran/tEmit.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"
#include "tran/tPic.h"
#include "tran/tPrologue.h"

using namespace gluetest;

namespace {

constexpr uint32_t zoneBytes = 256 * 1024;
constexpr uint32_t methodBlockBytes = 128;
constexpr uint32_t dnuLanding = 5, stubLanding = 6;

// The id of the method that ran last, written by the stand-in methods.
uint32_t ranId;
// The CompiledMethods the stand-in translator knows, by id.
std::map<oop, uint32_t> ids;
uint32_t translations;

// A frameless method of no arguments whose body stores its id and returns.
uint32_t handTranslate(oop method, oop selector, uint32_t*) {
    auto it = ids.find(method);
    if (it == ids.end()) return lookupInvalidMethod;
    translations++;
    NMethod* nm = allocateNMethod(methodBlockBytes);
    if (!nm) return lookupNoRoom;
    uint32_t size = nmBlockSize(nm);
    memset(nmByte(nm, nmCodeOffset), 0x90, size - nmCodeOffset);
    nm->header = (nm->header & (nmSizeBits | nmUsageMask)) | (nmFrameExtended << nmFrameShift);
    *nmByte(nm, size - 1) = 0;
    *nmByte(nm, size - 2) = 0;
    *nmByte(nm, size - 3) = 0;
    *nmByte(nm, size - 4) = mapEndByte;
    nm->vmethod = method;
    nm->selector = selector;
    TPrologueSpec plan{};
    plan.nmAddress = nmAddress(nm);
    plan.nilOop = nilOop();
    TCode code;
    tCodeInit(&code, nmByte(nm, nmCodeOffset), size - nmCodeOffset - 8);
    EXPECT_TRUE(tGenPrologue(&code, plan, nullptr));
    const uint8_t store = 0x89;
    tEmitMovRI(&code, regEax, it->second);
    tEmitAbs(&code, &store, 1, regEax, addressOf(&ranId));
    tGenMethodReturn(&code, 0, false);
    EXPECT_TRUE(tCodeOk(&code));
    return nmAddress(nm);
}

// What reached the doesNotUnderstand: paths: the resend path's selector, the stub's method and nPIC.
struct DnuSeen {
    uint32_t resends, stubCalls, stubMethod, stubPic;
    oop selector;
} dnuSeen;
uint32_t dnuLandingAddress, stubLandingAddress;
uint32_t misses;

// The resend path: continues at a landing.
void recordDnu(uint32_t, oop selector, oop) {
    dnuSeen.resends++;
    dnuSeen.selector = selector;
    pushTranslated(dnuLandingAddress);
}
// The stub's glue routine: notes the method and the nPIC it was handed, continues at a landing.
uint32_t recordStub(uint32_t dnuMethod, uint32_t pic, uint32_t, uint32_t, uint32_t) {
    dnuSeen.stubCalls++;
    dnuSeen.stubMethod = dnuMethod;
    dnuSeen.stubPic = pic;
    pushTranslated(stubLandingAddress);
    return currentStack->sp;
}
uint32_t countKind0(uint32_t r, uint32_t s, uint32_t n) { misses++; return sendMissKind0(r, s, n); }
uint32_t countIc(uint32_t r) { misses++; return inlineCacheMiss(r); }
uint32_t countClosed(uint32_t r, uint32_t p) { misses++; return closedPicMiss(r, p); }
uint32_t countOpen(uint32_t r, uint32_t p) { misses++; return openPicMiss(r, p); }

// A site's code and the return address of its call.
struct Site {
    uint32_t code, returnAddress;
};
uint32_t inputReceiver;

class PicTest : public ::testing::Test {
protected:
    oop symbolClass = 0, dictClass = 0, methodClass = 0, dnuSelector = 0;
    uint32_t nextHash = 300, nextId = 1;

    void SetUp() override {
        ASSERT_TRUE(startSendWorld(zoneBytes));
        ASSERT_TRUE(initPicTemplate());
        initPics();
        lookupLinks.translateMethod = handTranslate;
        sendLinks.prepareDoesNotUnderstand = recordDnu;
        glueRoutines.sendMissKind0 = countKind0;
        glueRoutines.inlineCacheMiss = countIc;
        glueRoutines.closedPicMiss = countClosed;
        glueRoutines.openPicMiss = countOpen;
        glueRoutines.dnuFromGlue = recordStub;
        ids.clear();
        translations = misses = 0;
        dnuSeen = DnuSeen{};
        dnuLandingAddress = landing(dnuLanding);
        stubLandingAddress = landing(stubLanding);
        symbolClass = makeTestClass(formatIndexable);
        dictClass = makeTestClass(formatIndexable | formatPointers | 1);
        methodClass = makeTestClass(formatIndexable | formatPointers | 2);
        ASSERT_TRUE(symbolClass && dictClass && methodClass);
        dnuSelector = selector("doesNotUnderstand:");
        sysOopBody[doesNotUnderstandSelectorOopX] = dnuSelector;
    }
    void TearDown() override { expectSound(); }
    // The zone and the lookup cache pass their verifiers (nPICs included).
    static void expectSound() {
        EXPECT_EQ(verifyNMethodZone(), nullptr);
        EXPECT_EQ(verifyLookupCache(), nullptr);
    }

    // An old byte-object selector with a hash of its own.
    oop selector(const char* name) {
        uint32_t n = uint32_t(strlen(name));
        ObjectHeader* h = allocOld(symbolClass, n, flagsBytes, 0, 1);
        memcpy(objBody(h), name, n);
        h->flags = (h->flags & ~hashMask) | (nextHash++ & hashMask);
        return oopOf(h);
    }
    // A class with an empty dictionary of 16 pairs and a hash of its own (a root for superclass 0).
    oop makeClass(oop superclass = 0, ObjectHeader* existing = nullptr) {
        oop c = existing ? oopOf(existing) : makeTestClass(formatPointers);
        hdr(c)->flags = (hdr(c)->flags & ~hashMask) | (nextHash++ & hashMask);
        objBody(hdr(c))[classSuperclassSlot] = superclass ? superclass : nilOop();
        ObjectHeader* d = allocOld(dictClass, 4 * 33, flagsPointers, nilOop(), 1);
        objBody(d)[0] = makeSmallInteger(0);
        objBody(hdr(c))[methodDictionarySlot] = oopOf(d);
        return c;
    }
    oop instanceOf(oop cls) { return oopOf(allocOld(cls, 8, flagsPointers, nilOop(), 1)); }
    // Installs a method of no arguments for sel in cls; answers its id.
    uint32_t define(oop cls, oop sel) {
        ObjectHeader* h = allocOld(methodClass, 8, flagsPointers, nilOop(), 1);
        objBody(h)[0] = (68u << 24) | 3u;
        objBody(h)[1] = cls;
        uint32_t id = nextId++;
        ids[oopOf(h)] = id;
        oop* pairs = objBody(hdr(objBody(hdr(cls))[methodDictionarySlot])) + 1;
        uint32_t i = 0;
        while (pairs[i] != nilOop()) i += 2;
        pairs[i] = sel;
        pairs[i + 1] = oopOf(h);
        return id;
    }
    // The CompiledMethod of an id.
    static oop methodOf(uint32_t id) {
        for (auto& [m, i] : ids)
            if (i == id) return m;
        return 0;
    }
    // A kind-0 send site of sel with no arguments: loads the receiver, sends, lands at 1.
    Site buildSite(oop sel) {
        Emitter& e = world.code;
        e.align(16);
        Site s{e.here(), 0};
        e.b({0x8B, 0x1D});
        e.w(addressOf(&inputReceiver));
        e.movRI(edx, sel);
        e.call(sendMissGlueTable[sendMissGlueIndex(0, 0)]);
        s.returnAddress = e.here();
        landing(1);
        return s;
    }
    // Sends from the site to receiver; answers the landing reached, with the stack back in place.
    uint32_t send(const Site& s, oop receiver) {
        ranId = 0;
        inputReceiver = receiver;
        uint32_t sp0 = currentStack->sp;
        EXPECT_EQ(enter(&resumeTranslatedPop3, {s.code, 0, 0, 0}), 1u);
        if (where == 1) EXPECT_EQ(captured.esp, sp0);
        return where;
    }
    // Sends and expects the method of id to run.
    void expectRuns(const Site& s, oop receiver, uint32_t id) {
        ASSERT_EQ(send(s, receiver), 1u);
        EXPECT_EQ(ranId, id);
    }
    // The block a site calls (its target less the entry offset of a kind-0 site).
    static NMethod* siteBlock(const Site& s) { return nmAt(sendSiteTarget(s.returnAddress) - nmLayout.entry); }
    static uint32_t siteClass(const Site& s) { return *wordAt(s.returnAddress - sendSiteOperandBack); }
};

// Classes with a method each for one selector, and their instances.
struct Family {
    oop sel;
    std::vector<oop> classes, receivers;
    std::vector<uint32_t> methods;
};

// ---------------------------------------------------------------------------------------------
// Layouts read back
// ---------------------------------------------------------------------------------------------

// The mnemonics of a block's code from byte 16 to end, through the disassembler.
std::vector<std::string> mnemonics(uint32_t pic, uint32_t end) {
    static char text[8192];
    disasmRange(nmByte(nmAt(pic), nmCodeOffset), end - nmCodeOffset, pic + nmCodeOffset, text, sizeof text, nullptr,
                nullptr, 1, false);
    std::vector<std::string> out;
    for (const char* line = text; *line;) {
        const char* stop = strchr(line, '\n');
        std::string l(line, stop ? size_t(stop - line) : strlen(line));
        out.push_back(l.substr(0, l.find(' ')));
        line = stop ? stop + 1 : line + l.size();
    }
    return out;
}

// Little-endian bytes of a word.
void put(std::vector<uint8_t>& v, uint32_t w) {
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(w >> (8 * i)));
}

// The bytes a closed nPIC must hold from byte 16: the stub, the class check, case 0 and the cases
// given (class, target), then the miss tail, int3 to the end.
std::vector<uint8_t> closedBytes(uint32_t pic, uint32_t stubMethod, uint32_t case0, const std::vector<std::pair<uint32_t, uint32_t>>& cases) {
    std::vector<uint8_t> v{0xB9};
    put(v, pic);
    v.push_back(0xBA);
    put(v, stubMethod);
    v.push_back(0x68);
    put(v, glueAddress(&dnuGlue));
    for (uint8_t b : {0xC3, 0x89, 0xD8, 0x83, 0xE0, 0x03, 0x75, 0x03, 0x8B, 0x43, 0x04, 0x3B, 0xC2, 0x75, 0x05, 0xE9}) v.push_back(b);
    put(v, case0 - (pic + 51));
    for (auto [cls, target] : cases) {
        v.push_back(0x3D);
        put(v, cls);
        v.push_back(0x0F);
        v.push_back(0x84);
        put(v, target - (pic + 16 + uint32_t(v.size()) + 4));
    }
    v.push_back(0xB9);
    put(v, pic);
    v.push_back(0x68);
    put(v, glueAddress(&picMissGlue));
    v.push_back(0xC3);
    while (v.size() < 192 - 16) v.push_back(0xCC);
    return v;
}

// The mnemonics of a closed nPIC of n cases (the filler after the miss tail aside).
std::vector<std::string> closedMnemonics(uint32_t n) {
    std::vector<std::string> m{"mov", "mov", "push", "ret", "mov", "and", "jnz", "mov", "cmp", "jnz", "jmp"};
    for (uint32_t i = 1; i < n; i++) {
        m.push_back("cmp");
        m.push_back("jz");
    }
    for (const char* x : {"mov", "push", "ret"}) m.push_back(x);
    return m;
}

// Layout constants, and the bytes and instructions of closed nPICs of 1, 2 and 8 cases.
TEST_F(PicTest, ClosedLayoutsReadBack) {
    uint32_t v = 0;
    const std::pair<const char*, uint32_t> constants[] = {
        {"PICFirstTargetOffset", 51}, {"PICTypeCaseSize", 11}, {"ClosedPICSize", 192}};
    for (auto [name, value] : constants) {
        ASSERT_TRUE(tLayoutConstant(name, &v)) << name;
        EXPECT_EQ(v, value) << name;
    }
    EXPECT_EQ(nmLayout.entry, 32u);
    EXPECT_EQ(nmLayout.entryNonImm, 39u);
    EXPECT_EQ(nmLayout.entryNoCheck, 46u);

    oop sel = selector("shape");
    std::vector<oop> classes;
    std::vector<uint32_t> methods;
    for (int i = 0; i < 8; i++) {
        classes.push_back(makeClass());
        define(classes.back(), sel);
        methods.push_back(lookupMethod(sel, classes.back()));
    }
    // One case: a doesNotUnderstand: nPIC whose case 0 is its stub.
    uint32_t dnu = methods[7];
    uint32_t mnu = buildMnuPic(sel, 0, dnu);
    ASSERT_GE(mnu, lookupSmallestNMethod);
    std::vector<uint8_t> expected = closedBytes(mnu, dnu, mnu + 16, {});
    EXPECT_EQ(std::vector<uint8_t>(nmByte(nmAt(mnu), 16), nmByte(nmAt(mnu), 192)), expected);
    EXPECT_EQ(mnemonics(mnu, 51 + 11), closedMnemonics(1));
    EXPECT_EQ(nmAt(mnu)->vmethod, 3u);
    EXPECT_EQ(nmAt(mnu)->header & (picCaseMask | picMnuFlagBit), (1u << picCaseShift) | picMnuFlagBit);

    // Two cases: built from a failed entry of methods[0] for a receiver of classes[1].
    uint32_t two = buildClosedPic(instanceOf(classes[1]), methods[0]);
    ASSERT_GE(two, lookupSmallestNMethod);
    expected = closedBytes(two, 0, methods[0] + 46, {{classes[1], methods[1] + 46}});
    EXPECT_EQ(std::vector<uint8_t>(nmByte(nmAt(two), 16), nmByte(nmAt(two), 192)), expected);
    EXPECT_EQ(mnemonics(two, 51 + 2 * 11), closedMnemonics(2));

    // Eight cases, grown through the miss handler from a site.
    Site s = buildSite(sel);
    for (int i = 0; i < 8; i++) expectRuns(s, instanceOf(classes[i]), uint32_t(i + 1));
    uint32_t eight = nmAddress(siteBlock(s));
    ASSERT_TRUE(nmIsPic(nmAt(eight)));
    std::vector<std::pair<uint32_t, uint32_t>> cases;
    for (int i = 1; i < 8; i++) cases.push_back({classes[i], methods[i] + 46});
    expected = closedBytes(eight, 0, methods[0] + 46, cases);
    EXPECT_EQ(std::vector<uint8_t>(nmByte(nmAt(eight), 16), nmByte(nmAt(eight), 192)), expected);
    EXPECT_EQ(mnemonics(eight, 140 - 1), closedMnemonics(8));
    EXPECT_EQ(picCaseCount(nmAt(eight)), 8u);
}

// The open nPIC: the miss stub, the class load at entry and entryNonImm, the inline probe.
TEST_F(PicTest, OpenLayoutReadsBack) {
    oop sel = selector("open");
    oop cls = makeClass();
    define(cls, sel);
    uint32_t m = lookupMethod(sel, cls);
    uint32_t open = buildOpenPIC(m);
    ASSERT_GE(open, lookupSmallestNMethod);
    uint32_t v = 0;
    ASSERT_TRUE(tLayoutConstant("OpenPICSize", &v));
    EXPECT_EQ(v, nmBlockSize(nmAt(open)));
    EXPECT_EQ(nmAt(open)->vmethod & 0xFF, 7u);
    const uint8_t* b = nmByte(nmAt(open), 0);
    std::vector<uint8_t> head(b + 16, b + 27), wanted{0xB9};
    put(wanted, open);
    wanted.push_back(0x68);
    put(wanted, glueAddress(&openPicMissGlue));
    wanted.push_back(0xC3);
    EXPECT_EQ(head, wanted);
    EXPECT_EQ(std::vector<uint8_t>(b + 32, b + 39), (std::vector<uint8_t>{0x89, 0xDA, 0x83, 0xE2, 0x03, 0x75, 0x0A}));
    EXPECT_EQ(std::vector<uint8_t>(b + 39, b + 42), (std::vector<uint8_t>{0x8B, 0x53, 0x04}));
    std::vector<std::string> m0 = mnemonics(open, 27);
    EXPECT_EQ(m0, (std::vector<std::string>{"mov", "push", "ret"}));
    std::vector<std::string> all = mnemonics(open, v);
    const std::vector<std::string> expected{
        "mov", "push", "ret", "nop", "nop", "nop", "nop", "nop",      // stub and padding to entry
        "mov", "and", "jnz", "mov", "testb", "jnz", "jmp",             // class into edx
        "mov", "cmp", "mov", "jnz", "mov",                            // an immediate's class
        "mov", "mov", "add", "and", "mov", "lea",                     // first probe index
        "cmp", "jnz", "mov", "cmp", "jz",                             // first probe
        "sub", "add", "and", "add", "cmp", "jnz", "mov", "cmp", "jnz", // second probe
        "add", "jmp", "jmp"};                                         // hit, miss
    ASSERT_GE(all.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + long(expected.size())), expected);
    // int3 filler (listed as bytes) up to the block's end, a whole number of lines
    EXPECT_EQ(v % 64, 0u);
    for (size_t i = expected.size(); i < all.size(); i++) EXPECT_EQ(all[i], ".byte");
}

// ---------------------------------------------------------------------------------------------
// Creation and growth
// ---------------------------------------------------------------------------------------------

// The closed nPIC of a selector, or 0 (the table walked).
NMethod* closedPicOf(oop sel) {
    const NMethodTable& t = nMethodTables[picTableX];
    for (uint32_t b = 0; b <= t.mask; b++)
        for (uint32_t q = t.buckets[b]; q; q = nmAt(q)->link)
            if (nmAt(q)->selector == sel && !picIsOpen(nmAt(q))) return nmAt(q);
    return nullptr;
}

class PicFamilyTest : public PicTest {
protected:
    // n classes with their own method for one selector, one receiver each.
    Family family(uint32_t n, const char* name = "poly") {
        Family f{selector(name), {}, {}, {}};
        for (uint32_t i = 0; i < n; i++) {
            f.classes.push_back(makeClass());
            f.methods.push_back(define(f.classes.back(), f.sel));
            f.receivers.push_back(instanceOf(f.classes.back()));
        }
        return f;
    }
};

// Classes A then B: a closed nPIC with case 0 = A (the site keeps A) and case 1 = B; up to eight
// classes each get a case and are answered without a miss afterwards; the zone stays sound.
TEST_F(PicFamilyTest, ClosedPicGrowsToEightCases) {
    Family f = family(8);
    Site s = buildSite(f.sel);
    expectRuns(s, f.receivers[0], f.methods[0]);
    expectRuns(s, f.receivers[1], f.methods[1]);
    NMethod* p = siteBlock(s);
    ASSERT_TRUE(nmIsPic(p));
    EXPECT_FALSE(picIsOpen(p));
    EXPECT_EQ(siteClass(s), f.classes[0]);
    EXPECT_EQ(picCaseClass(p, 1), f.classes[1]);
    EXPECT_EQ(picCaseTarget(p, 0), lookupMethod(f.sel, f.classes[0]) + nmLayout.entryNoCheck);
    expectSound();
    for (uint32_t i = 2; i < 8; i++) {
        expectRuns(s, f.receivers[i], f.methods[i]);
        EXPECT_EQ(picCaseCount(p), i + 1);
        expectSound();
    }
    uint32_t before = misses;
    for (int round = 0; round < 3; round++)
        for (uint32_t i = 0; i < 8; i++) expectRuns(s, f.receivers[7 - i], f.methods[7 - i]);
    EXPECT_EQ(misses, before);
    EXPECT_EQ(siteBlock(s), p);
}

// An immediate receiver gets a case comparing with its tag.
TEST_F(PicFamilyTest, ImmediateReceiverCase) {
    Family f = family(1, "imm");
    oop intClass = makeClass();
    sysOopBody[smallIntegerClassOopX] = intClass;
    uint32_t intId = define(intClass, f.sel);
    Site s = buildSite(f.sel);
    expectRuns(s, f.receivers[0], f.methods[0]);
    expectRuns(s, makeSmallInteger(9), intId);
    NMethod* p = siteBlock(s);
    ASSERT_TRUE(nmIsPic(p));
    EXPECT_EQ(picCaseClass(p, 1), smallIntegerTag);
    uint32_t before = misses;
    expectRuns(s, makeSmallInteger(-4), intId);
    expectRuns(s, f.receivers[0], f.methods[0]);
    EXPECT_EQ(misses, before);
}

// A ninth class moves the site to the selector's open nPIC (the closed one is freed); a second
// site that needs it shares it; every class is answered through the inline probe.
TEST_F(PicFamilyTest, NinthClassGoesToTheSharedOpenPic) {
    Family f = family(12);
    Site s = buildSite(f.sel), t = buildSite(f.sel);
    for (uint32_t i = 0; i < 8; i++) expectRuns(s, f.receivers[i], f.methods[i]);
    NMethod* closed = siteBlock(s);
    expectRuns(s, f.receivers[8], f.methods[8]);
    NMethod* open = siteBlock(s);
    ASSERT_TRUE(nmIsPic(open));
    EXPECT_TRUE(picIsOpen(open));
    EXPECT_NE(closed, open);
    EXPECT_EQ(closedPicOf(f.sel), nullptr) << "the closed nPIC is freed";
    expectSound();
    for (uint32_t i = 0; i < 12; i++) expectRuns(t, f.receivers[(i + 3) % 12], f.methods[(i + 3) % 12]);
    EXPECT_EQ(siteBlock(t), open);
    uint32_t before = misses;
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 0; i < 12; i++) {
            expectRuns(s, f.receivers[i], f.methods[i]);
            expectRuns(t, f.receivers[11 - i], f.methods[11 - i]);
        }
    EXPECT_EQ(misses, before) << "the inline probe answers every class once cached";
}

// A receiver whose class lies in new space at a linked site gets the open nPIC at once, and the
// open nPIC answers it without writing the young class into any code.
TEST_F(PicFamilyTest, YoungClassGetsTheOpenPicAtOnce) {
    Family f = family(1, "young");
    ObjectHeader* y = allocInEden(makeTestClass(formatPointers), 12, flagsPointers, nilOop());
    ASSERT_NE(y, nullptr);
    objBody(y)[2] = makeSmallInteger(int32_t(formatPointers));
    oop young = makeClass(0, y);
    uint32_t id = define(young, f.sel);
    Site s = buildSite(f.sel);
    expectRuns(s, f.receivers[0], f.methods[0]);
    expectRuns(s, instanceOf(young), id);
    ASSERT_TRUE(nmIsPic(siteBlock(s)));
    EXPECT_TRUE(picIsOpen(siteBlock(s)));
    EXPECT_EQ(siteClass(s), f.classes[0]);
    expectRuns(s, instanceOf(young), id);
    expectRuns(s, f.receivers[0], f.methods[0]);
}

// ---------------------------------------------------------------------------------------------
// doesNotUnderstand:
// ---------------------------------------------------------------------------------------------

// A class that does not understand the selector gets a case to the stub, which passes the
// nPIC and the class's doesNotUnderstand: method; two classes with different such methods
// share the stub with method 0; the open nPIC sends doesNotUnderstand: through the resend path.
TEST_F(PicFamilyTest, DoesNotUnderstandCases) {
    Family f = family(2, "dnu");
    oop rootA = makeClass(), rootB = makeClass();
    define(rootA, dnuSelector);
    define(rootB, dnuSelector);
    oop a = makeClass(rootA), b = makeClass(rootB);
    uint32_t dnuA = lookupMethod(dnuSelector, rootA);
    Site s = buildSite(f.sel);
    expectRuns(s, f.receivers[0], f.methods[0]);
    ASSERT_EQ(send(s, instanceOf(a)), stubLanding);
    NMethod* p = siteBlock(s);
    ASSERT_TRUE(nmIsPic(p));
    EXPECT_EQ(dnuSeen.stubPic, nmAddress(p));
    EXPECT_EQ(dnuSeen.stubMethod, dnuA);
    EXPECT_TRUE(p->header & picMnuFlagBit);
    EXPECT_EQ(picCaseTarget(p, 1), nmAddress(p) + picStubOffset);
    expectSound();
    uint32_t before = misses;
    ASSERT_EQ(send(s, instanceOf(a)), stubLanding);
    EXPECT_EQ(misses, before);
    ASSERT_EQ(send(s, instanceOf(b)), stubLanding);
    EXPECT_EQ(picStubMethod(p), 0u) << "different doesNotUnderstand: methods share a stub without one";
    EXPECT_EQ(dnuSeen.stubMethod, 0u);
    expectRuns(s, f.receivers[1], f.methods[1]);
    EXPECT_EQ(picCaseCount(p), 4u);
    // Past eight classes the open nPIC looks the selector up, and doesNotUnderstand: follows.
    Family more = family(6, "dnu");
    for (uint32_t i = 0; i < 6; i++) define(more.classes[i], f.sel);
    for (uint32_t i = 0; i < 6; i++) send(s, more.receivers[i]);
    ASSERT_TRUE(picIsOpen(siteBlock(s)));
    ASSERT_EQ(send(s, instanceOf(a)), dnuLanding);
    EXPECT_EQ(dnuSeen.selector, f.sel);
    expectSound();
}

// An unlinked site whose first receiver does not understand the selector links to a
// doesNotUnderstand: nPIC of one case; later sends of it go straight to the stub.
TEST_F(PicFamilyTest, NotUnderstoodFirstSendLinksADoesNotUnderstandPic) {
    Family f = family(1, "first");
    oop root = makeClass();
    define(root, dnuSelector);
    oop lost = makeClass(root);
    uint32_t dnu = lookupMethod(dnuSelector, root);
    Site s = buildSite(f.sel);
    ASSERT_EQ(send(s, instanceOf(lost)), stubLanding);
    NMethod* p = siteBlock(s);
    ASSERT_TRUE(nmIsPic(p));
    EXPECT_EQ(picCaseCount(p), 1u);
    EXPECT_EQ(siteClass(s), lost);
    EXPECT_EQ(dnuSeen.stubMethod, dnu);
    uint32_t before = misses;
    ASSERT_EQ(send(s, instanceOf(lost)), stubLanding);
    EXPECT_EQ(misses, before);
    expectRuns(s, f.receivers[0], f.methods[0]);
    EXPECT_EQ(picCaseCount(p), 2u);
    ASSERT_EQ(send(s, instanceOf(lost)), stubLanding);
    // A change to doesNotUnderstand: methods leaves the stub to look its method up.
    dropMnuCases(0);
    EXPECT_EQ(picStubMethod(p), 0u);
    ASSERT_EQ(send(s, instanceOf(lost)), stubLanding);
    EXPECT_EQ(dnuSeen.stubMethod, 0u);
    // Immediates never get one.
    EXPECT_EQ(picMnuMethod(makeSmallInteger(1), f.sel, 0), lookupNotUnderstood);
}

// ---------------------------------------------------------------------------------------------
// Freeing, compaction and flushing
// ---------------------------------------------------------------------------------------------

// A replaced method's case is dropped; a replaced case-0 method leaves case 0 to the miss
// handler, which fills it in again; every class keeps answering its own method.
TEST_F(PicFamilyTest, FreedTargetsAreDroppedOrRefilled) {
    Family f = family(4, "freed");
    Site s = buildSite(f.sel);
    for (uint32_t i = 0; i < 4; i++) expectRuns(s, f.receivers[i], f.methods[i]);
    NMethod* p = siteBlock(s);
    flushMethodNMethods(methodOf(f.methods[2]));
    expectSound();
    ASSERT_TRUE(nmIsPic(p));
    EXPECT_EQ(picCaseCount(p), 3u);
    flushMethodNMethods(methodOf(f.methods[0]));
    expectSound();
    EXPECT_EQ(picCaseTarget(p, 0), 0u);
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 0; i < 4; i++) expectRuns(s, f.receivers[i], f.methods[i]);
    EXPECT_NE(picCaseTarget(p, 0), 0u);
    EXPECT_EQ(picCaseCount(p), 4u);
    expectSound();
}

// Compaction moves nPICs apart from their targets (a hole between them): case jumps, the stub's
// method and the miss tail follow; a site that calls the moved nPIC gets every class right; flushing
// the zone leaves it sound for sites that start over.
TEST_F(PicFamilyTest, CompactionAndFlushing) {
    Family f = family(10, "moved");
    for (uint32_t i = 0; i < 10; i++) ASSERT_GE(lookupMethod(f.sel, f.classes[i]), lookupSmallestNMethod);
    oop spacerSel = selector("spacer"), spacerClass = makeClass();
    uint32_t spacer = define(spacerClass, spacerSel);
    ASSERT_GE(lookupMethod(spacerSel, spacerClass), lookupSmallestNMethod);
    oop root = makeClass();
    define(root, dnuSelector);
    oop lost = makeClass(root);
    Site s = buildSite(f.sel);
    for (uint32_t i = 0; i < 5; i++) expectRuns(s, f.receivers[i], f.methods[i]);
    ASSERT_EQ(send(s, instanceOf(lost)), stubLanding);
    uint32_t before = nmAddress(siteBlock(s));
    ASSERT_GE(buildOpenPIC(before), lookupSmallestNMethod);
    flushMethodNMethods(methodOf(spacer));
    compactNMethodZone(0, 0);
    expectSound();
    NMethod* p = closedPicOf(f.sel);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(nmAddress(p), before);
    EXPECT_EQ(picCaseTarget(p, 0), lookupMethod(f.sel, f.classes[0]) + nmLayout.entryNoCheck);
    for (uint32_t i = 1; i < 5; i++)
        EXPECT_EQ(picCaseTarget(p, i), lookupMethod(f.sel, f.classes[i]) + nmLayout.entryNoCheck);
    EXPECT_EQ(picStubMethod(p), lookupMethod(dnuSelector, root));
    Site t = buildSite(f.sel);
    patchSendSite(t.returnAddress, f.classes[0], nmAddress(p) + nmLayout.entry);
    ASSERT_EQ(send(t, instanceOf(lost)), stubLanding);
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 0; i < 10; i++) expectRuns(t, f.receivers[i], f.methods[i]);
    expectSound();
    flushNMethodZone();
    expectSound();
    Site u = buildSite(f.sel);
    for (uint32_t i = 0; i < 10; i++) expectRuns(u, f.receivers[9 - i], f.methods[9 - i]);
}

// The printers name the kind, the flags and each case.
TEST_F(PicFamilyTest, PrintersNameTheCases) {
    Family f = family(2, "print");
    Site s = buildSite(f.sel);
    expectRuns(s, f.receivers[0], f.methods[0]);
    expectRuns(s, f.receivers[1], f.methods[1]);
    FILE* out = testTempFile();
    ASSERT_NE(out, nullptr);
    printPICCases(siteBlock(s), out);
    long n = ftell(out);
    rewind(out);
    std::string got(size_t(n), '\0');
    ASSERT_EQ(fread(got.data(), 1, size_t(n), out), size_t(n));
    fclose(out);
    EXPECT_NE(got.find(" in-use Closed, mark="), std::string::npos) << got;
    EXPECT_NE(got.find("numCases=2"), std::string::npos) << got;
    EXPECT_NE(got.find("(print)"), std::string::npos) << got;
    EXPECT_NE(got.find("case 1: 0x"), std::string::npos) << got;
}

}  // namespace
