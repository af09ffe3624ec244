// The translator's primitives called in process, the profiler's counters after ticks and compaction, its stub names, and listings.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "imagebuilder/ibImage.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntAlarm.h"
#include "platpc/ntImageFile.h"
#include "stack/stZone.h"
#include "tran/tEmit.h"
#include "tran/tInline.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tProfile.h"
#include "tran/tPrologue.h"
#include "tran/tTranPrims.h"
#include "tran/tTranslate.h"

namespace {

constexpr uint32_t plantedSlot = 38;

const char* sampleSource =
    "Object subclass: #PrSample\n\tinstanceVariableNames: 'x'\n\tclassVariableNames: ''\n\tpackage: 'Tran'!\n\n"
    "!PrSample methodsFor: 'samples'!\n"
    "countTo: n\n\t| i |\n\ti := 0.\n\t[i < n] whileTrue: [i := i printString size + i + 1].\n\t^i!\n"
    "answerX\n\t^x!\n"
    "layout\n\t<primitive: 1003>\n\t^nil!\n"
    "! !\n\n";

// Plants the sample class where the test finds it.
bool plantSample(void*, std::string* error) {
    IbOop c = ibFindClass("PrSample");
    if (c == ibNone) {
        *error = "no sample class";
        return false;
    }
    ibSetRegistryOverride(static_cast<int>(plantedSlot), ibArray({c}));
    return true;
}

class TProfileTest : public ::testing::Test {
protected:
    std::vector<uint8_t> image;
    void SetUp() override {
        IbImageSpec plan;
        plan.sources.emplace_back("prof.st", sampleSource);
        plan.eval = "3 + 4";
        plan.addObjects = plantSample;
        std::string error;
        ASSERT_TRUE(ibBuildImage(plan, &image, &error)) << error;
        loadPolicyName = nullptr;
        clearImageHeader();
        startImageReading(imageHandleResource, image.data(), static_cast<uint32_t>(image.size()));
        ASSERT_EQ(readImageHeader(1), 1);
        loadImage();
        const SpaceLayout& l = spaceLayout;
        initTranslator(l.codeBase, l.stackBase - l.codeBase);
        ASSERT_EQ(initLookupCache(l.codeBase, l.stackBase - l.codeBase), 16384);
        setProfileCodeRanges(l.codeBase, l.stackBase - l.codeBase);
        ASSERT_EQ(allocateStackZone(0, 4), 1);
        initStackPages();
        Stack* s = allocateStackPage(0);
        s->receiver = makeSmallInteger(0);
        s->sp = stackAddress(s) + 4000;
    }
    void TearDown() override {
        stopCodeProfile();
        EXPECT_EQ(verifyNMethodZone(), nullptr);
    }
    // Readies the Stack for the next primitive call.
    static void resetStack() {
        currentStack->sp = stackAddress(currentStack) + 4000;
        currentStack->primErr = 0;
    }
    // A sample method by selector.
    static oop sampleMethod(const char* selector) {
        oop cls = objBody(hdr(sysOop(plantedSlot)))[0];
        oop dict = objBody(hdr(cls))[methodDictionarySlot];
        uint32_t slots = objDataSize(hdr(dict)) / 4;
        for (uint32_t i = classNamedCount(classOf(dict)); i + 1 < slots; i += 2) {
            oop k = objBody(hdr(dict))[i];
            if (k != nilOop() && text(k) == selector) return objBody(hdr(dict))[i + 1];
        }
        return 0;
    }
    static std::string text(oop bytes) {
        return std::string(reinterpret_cast<const char*>(objBody(hdr(bytes))), objDataSize(hdr(bytes)));
    }
    // A FixedSpace byte object of n bytes, growing FixedSpace when it lacks room.
    static oop fixedBytes(uint32_t n) {
        ObjectHeader* h = allocFixedObject(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
        if (!h && growFixedSpace(n / 4 + 4096)) h = allocFixedObject(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
        return h ? oopOf(h) : 0;
    }
    static uint32_t zoneBytes() { return profileBufferBytes(zoneCodeStart, zoneCodeEnd); }
    static uint32_t engineBytes() { return profileBufferBytes(engineCodeStart, engineCodeEnd); }
};

// The failure a primitive left, or 0 when it answered.
oop failureOf(uint32_t) { return currentStack->primErr; }

// The layout constants, the code ranges and the inline limit's questions answer from the engine's
// own values; their bad arguments fail with their codes.
TEST_F(TProfileTest, LayoutRangesAndInlineLimitAnswers) {
    oop r = makeSmallInteger(0);
    oop layout = primCodeLayout(r);
    ASSERT_TRUE(isObjectRef(layout) && layout != 0);
    ASSERT_EQ(objDataSize(hdr(layout)), 26u * 4);
    const uint32_t* e = objBody(hdr(layout));
    EXPECT_EQ(classOf(e[0]), sysOop(symbolClassOopX));
    EXPECT_EQ(text(e[0]), "entry");
    for (uint32_t i = 0; i < 26; i += 2) EXPECT_NE(hdr(e[i])->flags & isImmutableBit, 0u) << text(e[i]);
    EXPECT_EQ(e[1], makeSmallInteger(static_cast<int32_t>(nmLayout.entry)));
    EXPECT_EQ(text(e[16]), "primitiveJumpSize");
    EXPECT_EQ(e[17], makeSmallInteger(6));
    EXPECT_EQ(text(e[24]), "OpenPICSize");

    oop ranges = primCodeRanges(r);
    ASSERT_EQ(objDataSize(hdr(ranges)), 16u);
    uint32_t values[4] = {engineCodeStart, engineCodeEnd, zoneCodeStart, zoneCodeEnd};
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t v = 0;
        oop x = objBody(hdr(ranges))[i];
        if (isSmallInteger(x)) v = static_cast<uint32_t>(smallIntegerValue(x));
        else ASSERT_TRUE(largePositiveToUnsigned32(x, &v));
        EXPECT_EQ(v, values[i]) << i;
    }
    EXPECT_LT(engineCodeStart, reinterpret_cast<uintptr_t>(&primCodeLayout));
    EXPECT_GT(engineCodeEnd, reinterpret_cast<uintptr_t>(&primCodeLayout));

    EXPECT_EQ(primInlineLimit(r, nilOop()), trueOop());
    EXPECT_EQ(primInlineLimit(r, trueOop()), trueOop());   // already full: nothing to redo
    tInlineLimit = tInlineLimitShort;
    EXPECT_EQ(primInlineLimit(r, nilOop()), falseOop());
    EXPECT_EQ(primInlineLimit(r, falseOop()), falseOop());
    tInlineLimit = tInlineLimitFull;
    resetStack();
    primInlineLimit(r, makeSmallInteger(1));
    EXPECT_EQ(currentStack->primErr, failureCode(3));
    resetStack();
    primDumpStack(r, makeSmallInteger(1));
    EXPECT_EQ(currentStack->primErr, failureCode(0));
}

// Bad profiler arguments fail with their codes and leave it off; good buffers start it; stopping
// answers the recorded names; a restart without buffers takes the held ones.
TEST_F(TProfileTest, ProfilerStartStopAndFailures) {
    oop r = makeSmallInteger(0);
    oop engine = fixedBytes(engineBytes()), zone = fixedBytes(zoneBytes()), zoneShort = fixedBytes(zoneBytes() - 4);
    ASSERT_TRUE(engine && zone && zoneShort);
    ObjectHeader* plain = allocObject(sysOop(byteArrayClassOopX), zoneBytes(), flagsBytes, 0);
    ASSERT_NE(plain, nullptr);
    struct Case {
        oop on, engine, zone;
        uint32_t code;
    } cases[] = {
        {trueOop(), nilOop(), nilOop(), 5},              // nothing held yet
        {makeSmallInteger(1), engine, zone, 3},
        {trueOop(), engine, zoneShort, 3},
        {trueOop(), zone, engine, 3},
        {trueOop(), engine, oopOf(plain), 3},            // not in FixedSpace
        {trueOop(), engine, nilOop(), 3},
        {trueOop(), makeSmallInteger(4), zone, 3},
    };
    for (const Case& c : cases) {
        resetStack();
        primCodeProfile(r, c.on, c.engine, c.zone);
        EXPECT_EQ(currentStack->primErr, failureCode(c.code)) << c.code;
        EXPECT_FALSE(codeProfileOn.load());
    }
    generateFixedStub([](TCode* code) { tEmit1(code, 0xC3); }, "abort send");
    resetStack();
    EXPECT_EQ(primCodeProfile(r, trueOop(), engine, zone), nilOop());
    EXPECT_TRUE(codeProfileOn.load());
    EXPECT_EQ(zoneProfileCounters, objBody(hdr(zone)));
    resetStack();
    primCodeProfile(r, trueOop(), engine, zoneShort);
    EXPECT_EQ(currentStack->primErr, failureCode(3));
    EXPECT_TRUE(codeProfileOn.load());
    EXPECT_EQ(zoneProfileCounters, objBody(hdr(zone)));
    oop names = primCodeProfile(r, falseOop(), nilOop(), nilOop());
    EXPECT_FALSE(codeProfileOn.load());
    ASSERT_TRUE(isObjectRef(names) && hasPtrs(hdr(names)));
    ASSERT_EQ(objDataSize(hdr(names)), 4u * 2 * profileNameCount);
    EXPECT_EQ(text(objBody(hdr(names))[0]), "OtherCode");
    EXPECT_EQ(text(objBody(hdr(names))[2]), "CompactedCode");
    EXPECT_EQ(text(objBody(hdr(names))[4]), "NrtAbortSend");
    resetStack();
    EXPECT_EQ(primCodeProfile(r, trueOop(), nilOop(), nilOop()), nilOop());
    EXPECT_EQ(engineProfileCounters, objBody(hdr(engine)));
}

// Ticks land in the word of the zone or engine buffer that holds them, elsewhere in the miss
// counter, and nowhere while the profiler is off.
TEST_F(TProfileTest, TicksCountPerWord) {
    std::vector<uint32_t> engine(engineBytes() / 4), zone(zoneBytes() / 4);
    uint32_t nm = translateMethod(sampleMethod("countTo:"), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    uint32_t inCode = nm + nmLayout.entry + 2;
    uint32_t engineAt = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&profileTick));
    profileTick(inCode);
    EXPECT_EQ(zone[(inCode - zoneCodeStart) / 4], 0u);
    startCodeProfile(engine.data(), zone.data());
    stopProfiler(0);   // the ticks below are the only ones
    uint32_t misses = profileMissCount.load();
    for (uint32_t pc : {inCode, inCode + 1, inCode, engineAt, engineCodeStart - 4, 0x1000u, zoneCodeEnd}) profileTick(pc);
    EXPECT_EQ(zone[(inCode - zoneCodeStart) / 4], 3u);
    EXPECT_EQ(engine[(engineAt - engineCodeStart) / 4], 1u);
    EXPECT_EQ(profileMissCount.load() - misses, 3u);
}

// Compaction slides the surviving code's counters along with it, gathers the freed code's counts
// into "CompactedCode" (carrying past a full counter) and clears the counters beyond the last block.
TEST_F(TProfileTest, CompactionMovesAndGathersCounts) {
    std::vector<uint32_t> engine(engineBytes() / 4), zone(zoneBytes() / 4);
    generateFixedStub([](TCode* code) { tEmit1(code, 0xC3); }, "first stub");
    ASSERT_GE(profileNameCount, 3u);
    EXPECT_EQ(std::string(profileNames[1].name), "CompactedCode");
    uint32_t gathered = (profileNames[1].address - zoneCodeStart) / 4;
    uint32_t a = translateMethod(sampleMethod("countTo:"), 0, nullptr);
    uint32_t b = translateMethod(sampleMethod("answerX"), 0, nullptr);
    ASSERT_GE(a, lookupSmallestNMethod);
    ASSERT_GT(b, a);
    uint32_t bEnd = b + nmBlockSize(nmAt(b));
    startCodeProfile(engine.data(), zone.data());
    stopProfiler(0);
    auto at = [&](uint32_t address) -> uint32_t& { return zone[(address - zoneCodeStart) / 4]; };
    at(a + 20) = 7;
    at(a + 24) = 5;
    at(b + 16) = 11;
    at(b + 20) = 13;
    zone[gathered] = 0xFFFFFFFEu;
    freeNMethod(nmAt(a));
    compactNMethodZone(0, 1);
    EXPECT_EQ(nmZoneFree, a + (bEnd - b));
    EXPECT_EQ(at(a + 16), 11u);
    EXPECT_EQ(at(a + 20), 13u);
    EXPECT_EQ(zone[gathered], 0xFFFFFFFFu);
    EXPECT_EQ(zone[gathered + 1], 11u);
    for (uint32_t p = nmZoneFree; p < bEnd; p += 4) EXPECT_EQ(at(p), 0u) << p - nmZoneFree;
}

// Stub names lose their blanks and gain capitals and the prefix; per-count stubs get the count.
TEST_F(TProfileTest, StubNames) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {{"abort send", "NrtAbortSend"}, {"x", "NrtX"}, {"send miss glue", "NrtSendMissGlue"}, {"", "Nrt"}};
    for (const Case& c : cases) {
        char out[40];
        profileNameOf(c.text, out, sizeof out);
        EXPECT_STREQ(out, c.name);
    }
    genNamedStubForArgs([](TCode* code, uint32_t) { tEmit1(code, 0xC3); }, 2, "send miss");
    ASSERT_EQ(profileNameCount, 3u);
    EXPECT_STREQ(profileNames[2].name, "NrtSendMiss2");
}

// The first translation makes the abort stubs, each entered in the name table at its address.
TEST_F(TProfileTest, AbortStubsAreNamed) {
    ASSERT_GE(translateMethod(sampleMethod("answerX"), 0, nullptr), lookupSmallestNMethod);
    struct Case {
        uint32_t index;
        const char* name;
    } cases[] = {{abortSendNoFrameX, "NrtAbortSendNoFrame"}, {abortPrimFail0X, "NrtAbortPrimFail0"},
                 {abortPrimFail0X + 1, "NrtAbortPrimFail1"},  {abortPrimFail0X + 2, "NrtAbortPrimFail2"},
                 {abortSend0X, "NrtAbortSend0"},              {abortSend0X + 1, "NrtAbortSend1"},
                 {abortSend0X + 2, "NrtAbortSend2"}};
    for (const Case& c : cases) {
        ASSERT_NE(tAbortStubs[c.index], 0u) << c.name;
        const char* found = nullptr;
        for (uint32_t i = 0; i < profileNameCount; i++)
            if (profileNames[i].address == tAbortStubs[c.index]) found = profileNames[i].name;
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_STREQ(found, c.name);
    }
}

// The twenty-first name stops the engine with its report.
TEST_F(TProfileTest, NameTableOverflowIsFatal) {
    for (uint32_t i = 0; i < 18; i++) nzoneNameAdd(zoneCodeStart + 4 * i, "stub", 1, i);
    ASSERT_EQ(profileNameCount, profileNameLimit);
    EXPECT_STREQ(profileNames[19].name, "NrtStub17");
    EXPECT_EXIT(nzoneNameAdd(zoneCodeStart, "one more", 0, 0), ::testing::ExitedWithCode(static_cast<int>(profileNameOverflowFlags)), "");
}

// A listing of a translated method: its entries, bytecode positions, instructions labelled from
// the nMethod with their bytes, the selector of a send, the restart point and the PC map; code
// addresses as arguments, and the failures.
TEST_F(TProfileTest, ListingsAndDisassembly) {
    oop r = makeSmallInteger(0);
    uint32_t failure = 0;
    oop s = listMethodAsString(sampleMethod("countTo:"), &failure);
    ASSERT_NE(s, 0u) << failure;
    EXPECT_EQ(classOf(s), sysOop(stringClassOopX));
    std::string listing = text(s);
    for (const char* pattern : {"\nentry:\n", "\nno-check entry:\n", "\nvpc 1:\n", "\nnm@0[0-9a-f]{2}:\t[a-z]+[^\n]*\t!( [0-9a-f]{2})+\n",
                                "map: [^\n]* #printString\n", "\nRestart: nm@[0-9a-f]+ \\(0x[0-9a-f]{6}\\)\n", "\nPC map:\n"})
        EXPECT_TRUE(std::regex_search(listing, std::regex(pattern))) << pattern << "\n" << listing;
    EXPECT_EQ(listingFlags, 0u);
    // The entry begins a 64-byte line: the block starts half a line before a line boundary. The
    // loop's first instruction (the target of its backward jump) is not padded to a line, as the
    // padding would have more bytes than the loop has bytecodes: no no-op comes before it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m, std::regex("^nMethod 0x([0-9a-f]+):"))) << listing;
    unsigned long block = std::stoul(m[1].str(), nullptr, 16);
    EXPECT_EQ(block % 64, 32u);
    ASSERT_TRUE(std::regex_search(listing, m, std::regex("\nentry:\nnm@([0-9a-f]+):"))) << listing;
    EXPECT_EQ((block + std::stoul(m[1].str(), nullptr, 16)) % 64, 0u) << listing;
    uint32_t backwardJumps = 0;
    const std::regex jump("\nnm@([0-9a-f]+):\tjmp nm@([0-9a-f]+)");
    for (auto i = std::sregex_iterator(listing.begin(), listing.end(), jump); i != std::sregex_iterator(); ++i) {
        unsigned long from = std::stoul((*i)[1].str(), nullptr, 16), to = std::stoul((*i)[2].str(), nullptr, 16);
        if (to >= from) continue;
        backwardJumps++;
        size_t head = listing.find("\nnm@" + (*i)[2].str() + ":");
        ASSERT_NE(head, std::string::npos) << listing;
        size_t before = listing.rfind("\nnm@", head - 1);
        ASSERT_NE(before, std::string::npos) << listing;
        std::string previous = listing.substr(before, head - before);
        EXPECT_EQ(previous.find("nop"), std::string::npos) << (*i)[0] << "\n" << listing;
        EXPECT_EQ(previous.find("lea (%esi),%esi"), std::string::npos) << (*i)[0] << "\n" << listing;
    }
    EXPECT_EQ(backwardJumps, 1u) << listing;
    uint32_t translated = translateMethod(sampleMethod("countTo:"), 0, nullptr);
    ASSERT_GE(translated, lookupSmallestNMethod);
    EXPECT_EQ(translated % 64, 32u);
    EXPECT_EQ(nmBlockSize(nmAt(translated)) % 64, 0u);
    s = listMethodAsString(sampleMethod("layout"), &failure);
    ASSERT_NE(s, 0u) << failure;
    listing = text(s);
    for (const char* pattern : {"\nprim restart:\n", "\nprim return:\n", "\nnm@[0-9a-f]+:\t.word 0x[0-9a-f]{4,}\\(offset from nm\\)\t!\n",
                                "\nRestart: nm@[0-9a-f]+ \\(0x[0-9a-f]{6}\\)\nReturn:  nm@[0-9a-f]+ \\(0x[0-9a-f]{6}\\)\nPC map:\n"})
        EXPECT_TRUE(std::regex_search(listing, std::regex(pattern))) << pattern << "\n" << listing;
    EXPECT_EQ(verifyNMethodZone(), nullptr);

    resetStack();
    primListMethod(r, makeSmallInteger(3));
    EXPECT_EQ(currentStack->primErr, failureCode(8));

    uint32_t nm = translateMethod(sampleMethod("answerX"), 0, nullptr);
    ASSERT_GE(nm, lookupSmallestNMethod);
    oop d = primDisassemble(r, makeSmallInteger(static_cast<int32_t>(nm + nmLayout.entry)),
                            unsigned32ToOop(nm + nmBlockSize(nmAt(nm)) - 8));
    ASSERT_TRUE(isObjectRef(d) && d != 0);
    EXPECT_TRUE(std::regex_search(text(d), std::regex("^_[0-9a-f]+:\t[a-z]+[^\n]*\t!( [0-9a-f]{2})+\n"))) << text(d);
    struct Bad {
        oop start, end;
    } bad[] = {
        {nilOop(), makeSmallInteger(10)},
        {makeSmallInteger(-4), makeSmallInteger(10)},
        {makeSmallInteger(static_cast<int32_t>(nm + 8)), makeSmallInteger(static_cast<int32_t>(nm))},
        {makeSmallInteger(0x1000), makeSmallInteger(0x1010)},             // nothing mapped there
        {makeSmallInteger(static_cast<int32_t>(nm)), unsigned32ToOop(nm + (4u << 20))},   // too much
    };
    for (const Bad& b : bad) {
        resetStack();
        primDisassemble(r, b.start, b.end);
        EXPECT_EQ(currentStack->primErr, failureCode(3));
    }
}

}  // namespace
