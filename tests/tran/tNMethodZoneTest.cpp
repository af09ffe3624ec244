// nMethod zone: block sizes, holes, shrinking, the list and fixed space, usage reclaim, and
// compaction of blocks with real linked send sites that are executed before and after.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmStartup.h"
#include "stack/stZone.h"
#include "support/tempFile.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

// The same size in bytes goes to initNMethodZone and, divided by 4, to the code space as a word
// count. The two have to agree, or the zone would be given more address range than startTestMemory
// set aside.
constexpr uint32_t zoneBytes = 256 * 1024;

// Fake objects whose headers carry an identity hash: methods and selectors of the synthetic nMethods.
struct alignas(32) FakeObject {
    ObjectHeader h;
    uint32_t pad[5];
};
// These live in static storage outside the managed spaces, so their oops stay fixed while nMethods
// move. An index must stay below 512; the tests use up to fake(499). The i + 1 keeps the hash of
// object 0 from being zero.
FakeObject fakeObjects[512];
// The oop of fake object i (hash i + 1).
oop fake(uint32_t i) {
    fakeObjects[i].h.flags = (i + 1) & hashMask;
    return oopOf(&fakeObjects[i].h);
}

// Code offsets of the synthetic layout (from the block start).
constexpr uint32_t offAbortCall = 25, offEntry = 32, offNonImm = 39, offNoCheck = 46, offLocProg = 52;
// Each entry takes 6 bytes (mov 5, ret 1), so the last one at 46 ends exactly at the word at 52.
// That word ends at 56, where the relative call starts. A send site takes 11 bytes (mov 5, call 5,
// ret 1), which leaves 5 unused bytes in each stride of 16.
constexpr uint32_t offRelCall = 56, offSites = 64, siteStride = 16;
constexpr uint32_t relCallAnswer = 0xE3E3;

// Addresses of the stubs that stand in for send-miss glue, indexed by glue number. SetUp fills
// them again for each test, because starting the zone anew gives the stubs new places.
uint32_t glueStubs[sendGlueEntryCount];
uint32_t icMissStub, relCallStub;

// Writes bytes at an address.
void emit(uint32_t& at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(at++)) = b;
}
// Uses memcpy because most operands follow a one-byte opcode and so are not aligned to a word.
// Like emit, it leaves the cursor just behind what it wrote, which lets the callers chain
// instructions.
void emitWord(uint32_t& at, uint32_t w) {
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), &w, 4);
    at += 4;
}
// A short stub in fixed space: mov eax, imm32; ret.
uint32_t answerStub(uint32_t value) {
    // The stub is 6 bytes long inside an 8-byte allocation. Being in fixed space, it keeps its
    // address through compaction, so code that calls it relatively needs a new displacement
    // whenever the calling block moves.
    uint32_t a = allocateZoneTop(8), at = a;
    emit(at, {0xB8});
    emitWord(at, value);
    emit(at, {0xC3});
    return a;
}

class NMethodZoneTest : public ::testing::Test {
protected:
    // The order matters: the memory must exist before the zones are laid over codeBase and
    // stackBase, and initNMethodZone must have run before the stubs can be taken from the top of
    // its area.
    void SetUp() override {
        SpaceSizes z{};
        z.codeWords = zoneBytes / 4;
        z.stackWords = 8 * stackPageWords;
        z.survivorWords = 1000;
        z.edenWords = 4000;
        z.permWords = 1000;
        z.oldWords = 20000;
        z.largeWords = 1000;
        z.fixedWords = 1000;
        ASSERT_EQ(startTestMemory(&z), 1);
        initNMethodZone(spaceLayout.codeBase, zoneBytes);
        ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, 8), 1);
        // buildFrames plants this same word as the return address of the outermost frame, so the
        // two places must be changed together.
        stackZoneLinks = {0x00BADB0B, nullptr, nullptr, nullptr, nullptr};
        // Send-miss glue stand-ins: lea eax, [edx + index]; ret (the operand comes back, marked by kind).
        for (uint32_t i = 0; i < sendGlueEntryCount; i++) {
            // The four bytes are lea eax, [edx + disp8] and ret. A site loads its selector into
            // edx before the call, so an unlinked site answers selector + i. The displacement is
            // one signed byte, so glue indexes must stay below 128 for this sum to hold.
            uint32_t a = allocateZoneTop(4), at = a;
            emit(at, {0x8D, 0x42, static_cast<uint8_t>(i), 0xC3});
            glueStubs[i] = a;
            // Glue entries come in groups of five, and the group decides which entry a linked site
            // calls. Index 0 is in group 0 and gets offset 32, index 6 is in group 1 and gets 46,
            // index 11 is in group 2 and gets 39, and index 17 is in group 3 and gets 46 again.
            uint32_t kind = i / 5;
            sendGlueEntries[i] = {a, kind == 0 ? offEntry : kind == 2 ? offNonImm : offNoCheck};
        }
        icMissStub = answerStub(0x1C1C);
        relCallStub = answerStub(relCallAnswer);
        nmLayout = {};
        nmLayout.cannotResumeEntry = 16;
        // The call at offset 25 is 5 bytes long, so its return address is at offset 30. Like the
        // send sites, this call is identified by where it returns and not by where it starts.
        nmLayout.abortSendMissReturnOffset = offAbortCall + 5;
        nmLayout.entry = offEntry;
        nmLayout.entryNonImm = offNonImm;
        nmLayout.entryNoCheck = nmLayout.glueEntry = offNoCheck;
        nmLayout.bodyOffsetPosition = 23;
        // The index sits in the third byte, which makes the seven words differ. After a compaction
        // a test can therefore tell whether the right word was put back at the start of the code.
        for (uint32_t i = 0; i < 7; i++) nmLayout.firstCodeWords[i] = 0x0A0000B8u + (i << 16);
    }
    void TearDown() override {
        // Each test is followed by a full check of the zone, so one that damages the zone on
        // purpose has to reset it before it returns.
        const char* fault = verifyNMethodZone();
        EXPECT_EQ(fault, nullptr) << fault;
    }
};

uint32_t codeWordAt(uint32_t a);

// Answers of each entry of a synthetic nMethod with identity id.
uint32_t entryAnswer(uint32_t id, uint32_t offset) {
    // The low two bits tell the entries apart and the rest is the identity. Id 5 answers 20 at the
    // checked entry, 21 at the no-check entry and 22 at the non-immediate one, and idOf divides by
    // 4 to get 5 back from the first.
    return id * 4 + (offset == offEntry ? 0 : offset == offNonImm ? 2 : 1);
}

// Builds a method nMethod: entries answering by id, a loc-prog word, a rel-call, and unlinked sites.
NMethod* makeNMethod(uint32_t id, oop method, oop selector, const std::vector<uint32_t>& siteGlue, uint32_t numArgs = 0,
                     oop literal = 0, bool youngSiteSelectors = false) {
    // The map is built before the block is allocated because its length is part of the size asked
    // for. It lists code positions as distances from the one before, starting at the first code
    // byte.
    std::vector<uint8_t> map;
    uint32_t pos = nmCodeOffset;
    auto advance = [&](uint32_t to) {
        // One byte can carry a distance of at most 31, so longer ones are split. From code offset
        // 16 to the word at 52 is 36, which gives 0x9F for 31 and then 0x85 for the remaining 5.
        uint32_t d = to - pos;
        while (d > 31) map.push_back(0x9F), d -= 31;
        if (d) map.push_back(0x80 | d);
        pos = to;
    };
    advance(offLocProg);
    map.push_back(mapLocProgByte);
    // The position recorded is that of the 4-byte displacement, one past the call opcode, since
    // the displacement is what has to change when the block moves.
    advance(offRelCall + 1);
    map.push_back(mapRelCallByte);
    for (uint32_t k = 0; k < siteGlue.size(); k++) {
        uint32_t r = offSites + siteStride * k + 10, g = siteGlue[k];
        // Glue 0, 1, 10 and 11 share one byte with their distance: a code of 0 to 3 above five
        // distance bits. The first site returns at 74, 17 bytes past the rel-call operand at 57,
        // so glue 0 gives 0x11 and glue 11 gives 0x71. Other glue numbers need an advance followed
        // by a byte of their own, as in 0xC6 for glue 6.
        int combined = g == 0 ? 0 : g == 1 ? 1 : g == 10 ? 2 : g == 11 ? 3 : -1;
        if (combined >= 0) {
            uint32_t d = r - pos;
            while (d > 31) map.push_back(0x9F), d -= 31;
            map.push_back(static_cast<uint8_t>(combined << 5 | d));
            pos = r;
        } else {
            advance(r);
            map.push_back(static_cast<uint8_t>(0xC0 | g));
        }
        if (youngSiteSelectors) map.push_back(mapNewSelByte);
    }
    uint32_t codeEnd = offSites + siteStride * static_cast<uint32_t>(siteGlue.size());
    // The literal word goes directly after the last site, and its map position is the word's own
    // start. With no sites it lies at offSites, which is where the scavenge test reads it.
    if (literal) {
        advance(codeEnd);
        map.push_back(mapNewLitByte);
        codeEnd += 4;
    }
    map.push_back(mapEndByte);
    // Code and map grow towards each other, so rounding up of the block leaves its slack between
    // them. When nothing fits, the caller gets null and no block, chain or list has been touched.
    NMethod* nm = allocateNMethod(codeEnd + static_cast<uint32_t>(map.size()));
    if (!nm) return nullptr;
    uint32_t b = nmAddress(nm), size = nmBlockSize(nm);
    // The argument count must be in the header before the first code word is written below,
    // because nmFirstCodeWordIndex chooses that word from the argument count and the primitive
    // flag.
    nm->header |= (numArgs << nmNumArgsShift) | (12u << nmFrameShift);
    nm->vmethod = method;
    nm->selector = selector;
    uint32_t at = b + nmCodeOffset;
    emitWord(at, nmLayout.firstCodeWords[nmFirstCodeWordIndex(nm)]);
    while (at < b + offAbortCall) emit(at, {0x90});
    emit(at, {0xE8});
    // An x86 relative call counts from the next instruction. Here the cursor is already past the
    // opcode, so the next instruction is at + 4. The other calls in this function compute their
    // displacements the same way.
    emitWord(at, icMissStub - (at + 4));
    while (at < b + offEntry) emit(at, {0x90});
    for (uint32_t off : {offEntry, offNonImm, offNoCheck}) {
        at = b + off;
        emit(at, {0xB8});
        emitWord(at, entryAnswer(id, off));
        emit(at, {0xC3});
    }
    at = b + offLocProg;
    // This is an absolute address inside the block itself, so a move has to add the block's shift
    // to it. The cursor then stands at offRelCall, and the call that follows needs no
    // repositioning.
    emitWord(at, b + offEntry);
    emit(at, {0xE8});
    emitWord(at, relCallStub - (at + 4));
    emit(at, {0xC3});
    for (uint32_t k = 0; k < siteGlue.size(); k++) {
        at = b + offSites + siteStride * k;
        emit(at, {0xBA});
        // Until a site is linked, the edx operand holds the block's own selector. Linking replaces
        // it, which is why unlinking has to supply a selector again.
        emitWord(at, selector);
        emit(at, {0xE8});
        emitWord(at, glueStubs[siteGlue[k]] - (at + 4));
        emit(at, {0xC3});
    }
    if (literal) {
        at = b + codeEnd - 4;
        emitWord(at, literal);
    }
    // The map is read downwards from the end of the block, so its first byte goes into the last
    // byte. This uses the real block size, not the requested one, or rounding would put the map
    // where no reader looks.
    for (uint32_t i = 0; i < map.size(); i++) *nmByte(nm, size - 1 - i) = map[i];
    // Once chained, a block has to pass through unchainNMethod before freeNMethod. Freeing it
    // directly leaves its hash chain naming a hole, which the verifier reports.
    chainNMethod(nm);
    return nm;
}

// Calls code at an address and answers eax.
uint32_t run(uint32_t address) { return reinterpret_cast<uint32_t (*)()>(static_cast<uintptr_t>(address))(); }
// The return address is 10 bytes into the site, after a 5-byte mov and a 5-byte call. Subtracting
// 9 from it gives the operand of the mov, as several tests do.
uint32_t siteReturn(const NMethod* nm, uint32_t k) { return nmAddress(nm) + offSites + siteStride * k + 10; }
uint32_t runSite(const NMethod* nm, uint32_t k) { return run(nmAddress(nm) + offSites + siteStride * k); }
// The identity of a synthetic nMethod, read from its entry's immediate.
uint32_t idOf(const NMethod* nm) { return *reinterpret_cast<const uint32_t*>(nmByte(nm, offEntry + 1)) / 4; }
// Links site k of nm to target's entry for the site's kind.
void link(NMethod* nm, uint32_t k, uint32_t glue, NMethod* target) {
    // The operand becomes fake(450), which no unlinked site is expected to hold, so a site that
    // still had it after unlinking would be noticed. The glue index must be the one the site was
    // built with, because it selects the target's entry.
    patchSendSite(siteReturn(nm, k), fake(450), nmAddress(target) + sendGlueEntries[glue].entryOffset);
}

TEST_F(NMethodZoneTest, BlockSizesAreEncodedInOneHeaderBytePair) {
    // A size is an 8-bit mantissa shifted left, rounded up where it does not fit. For 1021, a
    // shift of 2 would need a mantissa of 256, so it becomes 128 << 3 = 1024. For 5000, a shift of
    // 4 would need 313, so it becomes 157 << 5 = 5024.
    struct { uint32_t request, size, mantissa, shift; } cases[] = {
        {300, 300, 150, 1}, {1021, 1024, 128, 3}, {255, 256, 128, 1}, {252, 252, 252, 0},
        {17, 20, 20, 0},    {1028, 1032, 129, 3}, {5000, 5024, 157, 5},
    };
    for (auto& c : cases) {
        NMethod* nm = allocateNMethod(c.request);
        ASSERT_NE(nm, nullptr);
        EXPECT_EQ(nmBlockSize(nm), c.size) << c.request;
        EXPECT_EQ((nm->header >> 16) & 0xFF, c.mantissa) << c.request;
        EXPECT_EQ((nm->header >> 24) & 0x1F, c.shift) << c.request;
        EXPECT_EQ(nm->header & 7, 7u);
        EXPECT_EQ(nmZoneLastRequest, c.request);
    }
    EXPECT_EQ(verifyNMethodZone(), nullptr);
}

TEST_F(NMethodZoneTest, FreeingTheLastBlockLowersFreeAndAMiddleOneLeavesAHole) {
    NMethod* a = allocateNMethod(64);
    NMethod* b = allocateNMethod(96);
    NMethod* c = allocateNMethod(128);
    uint32_t end = nmZoneFree;
    freeNMethod(c);
    // The last block leaves no hole: free simply drops back by its 128 bytes. Block a has b above
    // it, so it stays in the tiling as a hole that keeps its size in vmethod.
    EXPECT_EQ(nmZoneFree, end - 128);
    freeNMethod(a);
    EXPECT_EQ(nmZoneFree, nmAddress(b) + 96);
    EXPECT_TRUE(nmIsFree(a));
    EXPECT_EQ(a->vmethod, 64u);
    EXPECT_EQ(nmZoneHoles, 64u);
    EXPECT_EQ(nmZoneLowestHole, nmAddress(a));
    EXPECT_EQ(isNMethod(nmAddress(a)), 0);
    EXPECT_EQ(isNMethod(nmAddress(b)), 1);
    EXPECT_EQ(nMethodContaining(nmAddress(b) + 50), b);
    EXPECT_EQ(nMethodContaining(nmAddress(a) + 50), nullptr);
}

// A hole of the request's size is reused whole; 8 bytes more is neither split nor used unless the
// next block is a hole too; more than 16 bytes more is split.
TEST_F(NMethodZoneTest, FirstFitReusesSplitsAndMergesHoles) {
    // usedHoleX is the hole expected to serve the request, or -1 for none, and restHole is the
    // size left behind it. Taking 64 from adjacent holes of 72 and 40 leaves 8 + 40 = 48. Taking
    // 64 from 100 leaves 36.
    struct Case { uint32_t holes[2]; bool adjacent; uint32_t request; int usedHoleX; uint32_t restHole; } cases[] = {
        {{64, 64}, false, 64, 0, 0},
        {{72, 64}, false, 64, 1, 0},
        {{72, 40}, true, 64, 0, 48},
        {{100, 64}, false, 64, 0, 36},
        {{72, 72}, false, 64, -1, 0},
    };
    for (auto& c : cases) {
        resetNMethodZone();
        NMethod* h0 = allocateNMethod(c.holes[0]);
        NMethod* mid = c.adjacent ? nullptr : allocateNMethod(32);
        NMethod* h1 = allocateNMethod(c.holes[1]);
        // A block in use above h1 keeps it from being the last block. Otherwise freeing it could
        // lower free instead of making a hole.
        allocateNMethod(32);
        // Fill the zone so the bump path fails.
        while (allocateNMethod(4000)) {}
        while (allocateNMethod(64)) {}
        while (allocateNMethod(16)) {}
        // The holes are made after the filling, since the filler requests would otherwise be
        // served from them. The filler sizes fall from 4000 to 16 so that the space above the last
        // block is too small for the request under test.
        freeNMethod(h0);
        freeNMethod(h1);
        (void)mid;
        NMethod* got = allocateNMethod(c.request);
        NMethod* holes[2] = {h0, h1};
        if (c.usedHoleX < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_EQ(got, holes[c.usedHoleX]) << c.holes[0] << "/" << c.holes[1];
            if (c.restHole) {
                NMethod* rest = nmAt(nmAddress(got) + 64);
                EXPECT_TRUE(nmIsFree(rest));
                EXPECT_EQ(rest->vmethod, c.restHole);
            }
        }
        const char* fault = verifyNMethodZone();
        ASSERT_EQ(fault, nullptr) << fault;
    }
}

TEST_F(NMethodZoneTest, ShrinkingKeepsTheTilingWhateverTheTail) {
    // A tail of 8 bytes is too small to be a block, so 200 shrunk to 192 stays 200. A tail of 20
    // is large enough, so 200 shrunk to 180 leaves a hole of 20.
    struct { uint32_t from, to, size; uint32_t hole; } cases[] = {
        {200, 192, 200, 0}, {200, 168, 168, 32}, {200, 180, 180, 20}, {1024, 600, 600, 424},
    };
    for (auto& c : cases) {
        resetNMethodZone();
        NMethod* nm = allocateNMethod(c.from);
        // The block behind nm makes the cut-off tail a hole. Were nm the last block, its tail
        // would go back to the free space and nmZoneHoles would stay 0.
        NMethod* after = allocateNMethod(40);
        shrinkNMethod(nm, c.to);
        EXPECT_EQ(nmBlockSize(nm), c.size) << c.to;
        EXPECT_EQ(nmZoneHoles, c.hole);
        if (c.hole) EXPECT_EQ(nmAt(nmAddress(nm) + c.size)->vmethod, c.hole);
        EXPECT_EQ(isNMethod(nmAddress(after)), 1);
        const char* fault = verifyNMethodZone();
        ASSERT_EQ(fault, nullptr) << fault;
        // The last block gives its tail straight back, keeping its four words.
        shrinkNMethod(after, 8);
        EXPECT_EQ(nmZoneFree, nmAddress(after) + 16);
    }
}

// A reused hole held an nPIC whose header carried a doesNotUnderstand: flag and a case count: the
// new block must not inherit them (nor numArgs, numTemps or a frame size).
TEST_F(NMethodZoneTest, AReusedHoleGivesACleanHeader) {
    NMethod* pic = allocateNMethod(160);
    allocateNMethod(32);
    pic->header |= (1u << 10) | (5u << 12) | nmHasPrimBit | nmBlockBit;
    pic->vmethod = 3;
    // Using up the space above the blocks forces the next request for 160 bytes into the hole just
    // made from pic, where remains of the old header could show.
    while (allocateNMethod(2000)) {}
    while (allocateNMethod(16)) {}
    freeNMethod(pic);
    NMethod* nm = allocateNMethod(160);
    ASSERT_EQ(nm, pic);
    EXPECT_EQ(nm->header, nmEncodeSize(160) | 7u);
    EXPECT_EQ(nmNumArgs(nm), 0u);
    EXPECT_EQ(nmFrameSize(nm), 0u);
}

TEST_F(NMethodZoneTest, FixedSpaceAndTheListShareTheTopOfTheArea) {
    // A request for 0 bytes moves nothing and only reads the current top. The 10 bytes asked for
    // later are rounded to 12, and the list slides down by that much with its entries in the same
    // order, the newest lowest.
    uint32_t top = allocateZoneTop(0);
    ASSERT_EQ(addToNMethodList(0x1110), 1);
    ASSERT_EQ(addToNMethodList(0x2220), 1);
    uint32_t a = allocateZoneTop(10);
    EXPECT_EQ(a, top - 12);
    EXPECT_EQ(nmZoneTop, a);
    EXPECT_EQ(*wordAt(nmZoneList), 0x2220u);
    EXPECT_EQ(*wordAt(nmZoneList + 4), 0x1110u);
    // The callback's answer replaces the entry, and 0 drops it. One entry is therefore removed and
    // the other rewritten in the same pass, and the list closes up towards nmZoneTop.
    filterNMethodList([](uint32_t e) { return e == 0x1110 ? 0u : e + 4; });
    EXPECT_EQ(nmZoneTop - nmZoneList, 4u);
    EXPECT_EQ(*wordAt(nmZoneList), 0x2224u);
    filterNMethodList([](uint32_t) { return 0u; });
    // Blocks up to 20 bytes short of the list, then neither fixed space nor list entries fit.
    while (allocateNMethod(1000)) {}
    while (allocateNMethod(4)) {}
    EXPECT_GT(nmZoneList - nmZoneFree, 20u);
    EXPECT_LE(nmZoneList - nmZoneFree, 24u);
    EXPECT_EQ(allocateZoneTop(4), 0u);
    EXPECT_EQ(nmZoneLastRequest, 4u);
    EXPECT_EQ(addToNMethodList(0x3330), 0);
}

TEST_F(NMethodZoneTest, LayoutReadersFindTheTrailerPrimitiveWordsAndBody) {
    NMethod* nm = allocateNMethod(200);
    uint32_t size = nmBlockSize(nm);
    // The value 15 in the frame field says that the real counts are in the last three bytes of the
    // block. The header's argument field of 1 is then ignored, and the readers must answer 5, 9
    // and 22 from the trailer.
    nm->header |= (15u << nmFrameShift) | nmHasPrimBit | (1u << nmNumArgsShift);
    *nmByte(nm, size - 3) = 22;   // frame size
    *nmByte(nm, size - 2) = 9;    // temps
    *nmByte(nm, size - 1) = 5;    // args
    *nmByte(nm, size - 4) = 0x85;
    *nmByte(nm, size - 5) = 0x83;
    *nmByte(nm, size - 6) = mapEndByte;
    // The two primitive words lie at the nearest word boundary at or below the end of the map. In
    // this block of 200 bytes the map ends at 194, so the boundary is 192 and the words are at 184
    // and 188.
    uint32_t words = (nmAddress(nm) + size - 6) & ~3u;
    *wordAt(words - 8) = 120;
    *wordAt(words - 4) = 140;
    *reinterpret_cast<uint16_t*>(nmByte(nm, nmLayout.bodyOffsetPosition)) = 50;
    *wordAt(nmAddress(nm) + 130) = 130 - 100;
    EXPECT_EQ(nmNumArgs(nm), 5u);
    EXPECT_EQ(nmNumTemps(nm), 9u);
    EXPECT_EQ(nmFrameSize(nm), 22u);
    EXPECT_EQ(nmMapEnd(nm), nmAddress(nm) + size - 6);
    EXPECT_EQ(nmRestartAddress(nm), nmAddress(nm) + 120);
    EXPECT_EQ(nmReturnAddress(nm), nmAddress(nm) + 140);
    EXPECT_EQ(nmBodyStart(nm), nmAddress(nm) + nmLayout.bodyOffsetPosition + 50);
    // The word 2 bytes past the return address holds its own distance from the block start. Here
    // the word at offset 130 contains 30, so the answer is 100.
    EXPECT_EQ(nmFromPrimCallPC(nmAddress(nm) + 128), nmAddress(nm) + 100);
    EXPECT_EQ(nmFirstCodeWordIndex(nm), 3u);   // extended counts: 2+ arguments with a primitive
}

// Random allocation, freeing and shrinking against a model; contents never overlap.
TEST_F(NMethodZoneTest, RandomAllocationKeepsBlocksTiledAndContentsIntact) {
    // A fixed seed repeats the same sequence on each run, so a failure at a given step can be
    // reproduced.
    std::mt19937 rng(99);
    std::map<uint32_t, uint32_t> live;   // address -> size
    auto fill = [](uint32_t a, uint32_t size) {
        // The pattern leaves out the first 16 bytes, which hold the header words that the zone
        // itself writes. Mixing in the block address makes bytes copied from another block show up
        // as wrong.
        for (uint32_t off = 16; off + 4 <= size; off += 4) *wordAt(a + off) = a ^ off;
    };
    auto check = [](uint32_t a, uint32_t size) {
        for (uint32_t off = 16; off + 4 <= size; off += 4)
            if (*wordAt(a + off) != (a ^ off)) return false;
        return true;
    };
    for (int step = 0; step < 4000; step++) {
        int op = rng() % 10;
        if (op < 5) {
            uint32_t bytes = 16 + rng() % (rng() % 4 ? 300 : 3000);
            NMethod* nm = allocateNMethod(bytes);
            if (nm) {
                ASSERT_GE(nmBlockSize(nm), bytes);
                ASSERT_EQ(live.count(nmAddress(nm)), 0u);
                live[nmAddress(nm)] = nmBlockSize(nm);
                fill(nmAddress(nm), nmBlockSize(nm));
            }
        } else if (!live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_TRUE(check(it->first, it->second)) << "block " << std::hex << it->first << " overwritten";
            if (op < 9) {
                freeNMethod(nmAt(it->first));
                live.erase(it);
            } else {
                // This gives a size from 16 up to the current size, so asking for no change is
                // covered too. The model then takes the size the block really has, because a small
                // tail or the rounding can leave it larger than asked.
                uint32_t to = 16 + rng() % (it->second - 15);
                shrinkNMethod(nmAt(it->first), to);
                it->second = nmBlockSize(nmAt(it->first));
                ASSERT_GE(it->second, to);
            }
        }
        const char* fault = verifyNMethodZone();
        ASSERT_EQ(fault, nullptr) << fault << " at step " << step;
    }
    for (auto& [a, size] : live) EXPECT_TRUE(check(a, size));
}

TEST_F(NMethodZoneTest, CompactionMovesLinkedSitesWithTheirTargetsAndUnlinksFreedTargets) {
    NMethod* h1 = makeNMethod(1, fake(1), fake(101), {});
    NMethod* a = makeNMethod(2, fake(2), fake(102), {0, 6, 11, 0, 15, 1});
    NMethod* h2 = makeNMethod(3, fake(3), fake(103), {0});
    NMethod* b = makeNMethod(4, fake(4), fake(104), {0});
    NMethod* c = makeNMethod(5, fake(5), fake(105), {});
    NMethod* d = makeNMethod(6, fake(6), fake(106), {});
    link(a, 0, 0, b);
    link(a, 1, 6, c);
    link(a, 2, 11, d);
    link(a, 3, 0, a);    // a send into its own nMethod
    link(b, 0, 0, a);
    // Site 4 stays unlinked; site 5 calls glue.
    ASSERT_EQ(runSite(a, 0), entryAnswer(4, offEntry));
    ASSERT_EQ(runSite(a, 1), entryAnswer(5, offNoCheck));
    ASSERT_EQ(runSite(a, 2), entryAnswer(6, offNonImm));
    ASSERT_EQ(runSite(a, 4), fake(102) + 15);
    lookupCache[7] = {0x10, nmAddress(b)};
    lookupCache[9] = {0x10, nmAddress(d)};
    ASSERT_EQ(addToNMethodList(nmAddress(a)), 1);
    ASSERT_EQ(addToNMethodList(nmAddress(d)), 1);
    for (NMethod* nm : {h1, h2, d}) {
        unchainNMethod(nm);
        freeNMethod(nm);
    }
    uint32_t oldA = nmAddress(a), oldB = nmAddress(b);
    // The sizes of the freed blocks are read while their headers still stand, before compaction
    // slides other blocks over them. Block a moves down by h1 alone, while b and c move by h1 and
    // h2 together.
    uint32_t shiftA = nmBlockSize(h1), shiftB = shiftA + nmBlockSize(h2);
    compactNMethodZone(0, 1);
    ASSERT_EQ(verifyNMethodZone(), nullptr);
    // The pointers taken before the compaction now point at old places, so each is computed again
    // from the saved address and the shift. The id checks that follow confirm that the right block
    // arrived there.
    a = nmAt(oldA - shiftA);
    b = nmAt(oldB - shiftB);
    c = nmAt(nmAddress(b) + nmBlockSize(b));
    EXPECT_EQ(idOf(a), 2u);
    EXPECT_EQ(idOf(b), 4u);
    EXPECT_EQ(idOf(c), 5u);
    EXPECT_EQ(nmZoneFree, nmAddress(c) + nmBlockSize(c));
    EXPECT_EQ(nmZoneHoles, 0u);
    EXPECT_EQ(runSite(a, 0), entryAnswer(4, offEntry));
    EXPECT_EQ(sendSiteTarget(siteReturn(a, 0)), nmAddress(b) + offEntry);
    EXPECT_EQ(runSite(a, 1), entryAnswer(5, offNoCheck));
    EXPECT_EQ(runSite(a, 2), fake(106) + 11);   // unlinked: the freed target's selector, its kind's glue
    EXPECT_EQ(*wordAt(siteReturn(a, 2) - 9), fake(106));
    EXPECT_EQ(runSite(a, 3), entryAnswer(2, offEntry));
    EXPECT_EQ(runSite(a, 4), fake(102) + 15);
    EXPECT_EQ(runSite(b, 0), entryAnswer(2, offEntry));
    // Selectors, first code words and usage come back; in-method words follow the move.
    EXPECT_EQ(a->selector, fake(102));
    EXPECT_EQ(*wordAt(nmAddress(a) + 16), nmLayout.firstCodeWords[4]);
    // New blocks start with a usage of 7, and one compaction has brought it to 3.
    EXPECT_EQ(a->header & 7, 3u);
    EXPECT_EQ(*wordAt(nmAddress(a) + offLocProg), nmAddress(a) + offEntry);
    EXPECT_EQ(run(nmAddress(a) + offRelCall), relCallAnswer);
    // This call targets a stub that did not move, so its displacement had to change by the
    // opposite of the block's shift. The site from a to b differs, since both of its ends moved by
    // different amounts.
    EXPECT_EQ(sendSiteTarget(nmAddress(a) + offAbortCall + 5), icMissStub);
    EXPECT_EQ(lookupCache[7].nMethod, nmAddress(b));
    EXPECT_EQ(lookupCache[9].cls, 0u);
    EXPECT_EQ(nmZoneTop - nmZoneList, 4u);
    EXPECT_EQ(*wordAt(nmZoneList), nmAddress(a));
    EXPECT_EQ(*nmBucketOf(a), nmAddress(a));
}

// An nPIC slides like an nMethod: selector restored, its opening mov ecx naming its new address,
// its chain and the sites calling it moved, and its own code relocation left to the nPIC service.
NMethod* picMoved;
int32_t picDelta;
TEST_F(NMethodZoneTest, CompactionMovesNPicsAndTheSitesCallingThem) {
    // The hook is a lambda without captures, so it passes its arguments out through the two
    // globals. It is given the old address of the nPIC and a negative shift.
    nmZoneLinks.relocatePicCode = [](NMethod* p, int32_t d) { picMoved = p, picDelta = d; };
    NMethod* hole = makeNMethod(1, fake(1), fake(1), {});
    NMethod* caller = makeNMethod(2, fake(2), fake(2), {0});
    NMethod* pic = allocateNMethod(96);
    pic->vmethod = 3 | (1u << 8);
    pic->selector = fake(70);
    uint32_t at = nmAddress(pic) + 16;
    emit(at, {0xB9});
    emitWord(at, nmAddress(pic));
    at = nmAddress(pic) + offEntry;
    emit(at, {0xB8});
    emitWord(at, 0x77 * 4);
    emit(at, {0xC3});
    chainNMethod(pic);
    link(caller, 0, 0, pic);
    unchainNMethod(hole);
    freeNMethod(hole);
    uint32_t old = nmAddress(pic), holeSize = nmBlockSize(hole);
    compactNMethodZone(0, 1);
    NMethod* p = nmAt(old - holeSize);
    EXPECT_EQ(picMoved, nmAt(old));
    EXPECT_EQ(picDelta, -static_cast<int32_t>(holeSize));
    EXPECT_EQ(p->selector, fake(70));
    EXPECT_EQ(*nmByte(p, 16), 0xB9);
    EXPECT_EQ(codeWordAt(nmAddress(p) + 17), nmAddress(p));
    EXPECT_EQ(*nmBucketOf(p), nmAddress(p));
    // The hole lay below both blocks, so the caller moved by the same amount as the nPIC. Its site
    // must still reach the answer planted at the nPIC's entry.
    caller = nmAt(nmAddress(caller) - holeSize);
    EXPECT_EQ(runSite(caller, 0), 0x77u * 4);
}

// Frames for the reclaim tests: a page whose frames run given nMethods, returning into their callers.
struct Frames {
    Stack* s;
    std::vector<uint32_t> fps;
};
// The list runs from the outermost frame to the innermost and must not be empty, and each nMethod
// in it needs a site 0 to return into. In the result, the word at fp + 4 is the return address, fp
// holds the caller's fp, and fp - 8 names the nMethod.
Frames buildFrames(const std::vector<NMethod*>& running) {
    Frames f{allocateStackPage(0), {}};
    uint32_t sp = f.s->sp, fp = f.s->fp;
    auto push = [&](uint32_t w) { sp -= 4, *wordAt(sp) = w; };
    NMethod* caller = nullptr;
    for (NMethod* nm : running) {
        if (caller) push(siteReturn(caller, 0));
        else sp += 4, push(0x00BADB0B);
        push(fp);
        fp = sp;
        push(0);
        push(nmAddress(nm));
        push(makeSmallInteger(1));
        f.fps.push_back(fp);
        caller = nm;
    }
    // The innermost nMethod has called nothing here, so its own resume address is left on top of
    // the stack. A compaction has to move it like the return addresses between frames.
    push(siteReturn(caller, 0));
    f.s->sp = sp;
    f.s->fp = fp;
    return f;
}

TEST_F(NMethodZoneTest, ReclaimNeverFreesANMethodThatAFrameRuns) {
    std::vector<NMethod*> all;
    for (uint32_t i = 0; i < 40; i++) all.push_back(makeNMethod(10 + i, fake(10 + i), fake(200 + i), {0}));
    // With the usage of all blocks at 0, nothing but the two frames can keep a block alive. Ids
    // start at 10, so all[3] and all[30] are the expected survivors 13 and 40.
    for (NMethod* nm : all) nm->header &= ~7u;
    NMethod* f1 = all[3];
    NMethod* f2 = all[30];
    link(f1, 0, 0, f2);
    Frames fr = buildFrames({f1, f2});
    fr.s->receiver = 0;
    EXPECT_EQ(flushNMethodZone(), 0);   // the whole zone cannot fit, but everything unused went
    ASSERT_EQ(verifyNMethodZone(), nullptr);
    ASSERT_EQ(verifyStackZone(), nullptr);
    std::set<uint32_t> ids;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p))) ids.insert(idOf(nmAt(p)));
    EXPECT_EQ(ids, (std::set<uint32_t>{13, 40}));
    // The nMethod words in the frames are rewritten by the reclaim, so the new addresses can be
    // read from the page. The saved fps remain valid because the stack page itself does not move.
    NMethod* m1 = nmAt(*wordAt(fr.fps[0] - 8));
    NMethod* m2 = nmAt(*wordAt(fr.fps[1] - 8));
    EXPECT_EQ(m1, nmAt(nmZoneBottom));
    EXPECT_EQ(idOf(m1), 13u);
    EXPECT_EQ(idOf(m2), 40u);
    // Return addresses on the page moved with the code they return into.
    EXPECT_EQ(*wordAt(fr.fps[1] + 4), siteReturn(m1, 0));
    EXPECT_EQ(*wordAt(fr.s->sp), siteReturn(m2, 0));
    EXPECT_EQ(runSite(m1, 0), entryAnswer(40, offEntry));
}

// A primitive running without a frame keeps its nMethod, and its failure address moves with it.
TEST_F(NMethodZoneTest, ARunningPrimitiveKeepsItsNMethodAndFailureAddress) {
    std::vector<NMethod*> all;
    for (uint32_t i = 0; i < 10; i++) all.push_back(makeNMethod(10 + i, fake(10 + i), fake(200 + i), {0}));
    NMethod* prim = all[6];
    Frames fr = buildFrames({all[8]});
    for (NMethod* nm : all) nm->header &= ~7u;
    // No frame runs this nMethod, so failAddr is what has to keep it. The word planted at offset
    // 20 falls in the filler before the call at 25 and overwrites no instruction that the test
    // runs.
    uint32_t r = nmAddress(prim) + 18;   // a primitive call's return address: the word at r + 2 locates its nMethod
    *wordAt(r + 2) = 20;
    fr.s->receiver = makeSmallInteger(5);
    fr.s->failAddr = r;
    flushNMethodZone();
    ASSERT_EQ(verifyNMethodZone(), nullptr);
    NMethod* moved = nmFromPrimCallPC(fr.s->failAddr) ? nmAt(nmFromPrimCallPC(fr.s->failAddr)) : nullptr;
    ASSERT_EQ(isNMethod(nmAddress(moved)), 1);
    EXPECT_EQ(idOf(moved), 16u);
    EXPECT_EQ(fr.s->failAddr, nmAddress(moved) + 18);
    EXPECT_LT(nmAddress(moved), nmAddress(prim));
}

TEST_F(NMethodZoneTest, ReclaimFreesTowardsItsTargetAndMakesTheLastRequestFit) {
    std::vector<NMethod*> all;
    for (uint32_t i = 0; NMethod* nm = makeNMethod(100 + i, fake(i % 300), fake(300 + i % 200), {0, 1}); i++)
        all.push_back(nm);
    ASSERT_GT(all.size(), 100u);
    // The failed request is remembered in nmZoneLastRequest, and reclaimNMethodSpace takes from
    // there how much room it has to make. That is why the same 3000 bytes must fit at the end.
    EXPECT_EQ(allocateNMethod(3000), nullptr);
    for (size_t i = 0; i < all.size(); i += 2) all[i]->header &= ~7u;
    // Blocks at odd indexes keep their usage and link to the next one, whose usage was just
    // cleared. The reclaim therefore finds links from blocks likely to stay to blocks likely to
    // go.
    for (size_t i = 1; i + 1 < all.size(); i += 2) link(all[i], 0, 0, all[i + 1]);
    EXPECT_EQ(reclaimNMethodSpace(), 1);
    ASSERT_EQ(verifyNMethodZone(), nullptr);
    // Every surviving site answers its live target's entry, or the freed target's selector.
    std::map<uint32_t, NMethod*> live;
    for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p)))
        if (!nmIsFree(nmAt(p)) && nmBlockSize(nmAt(p)) >= 100) live[idOf(nmAt(p))] = nmAt(p);
    EXPECT_LT(live.size(), all.size());
    for (auto& [id, nm] : live) {
        uint32_t i = id - 100;
        if (i % 2 == 1 && i + 1 < all.size()) {
            uint32_t answer = runSite(nm, 0);
            // A freed target leaves its own selector in the site, not the caller's. If block i + 1
            // is gone, glue 0 adds nothing and the answer is exactly the selector that block was
            // made with.
            if (live.count(id + 1)) EXPECT_EQ(answer, entryAnswer(id + 1, offEntry)) << id;
            else EXPECT_EQ(answer, fake(300 + (i + 1) % 200)) << id;
        } else {
            EXPECT_EQ(runSite(nm, 0), nm->selector) << id;
        }
        EXPECT_EQ(runSite(nm, 1), nm->selector + 1);
    }
    EXPECT_NE(allocateNMethod(3000), nullptr);
}

// Random traffic of building, linking, freeing and reclaiming with frames on the stack zone: after
// every step the zone verifies and every site reaches its target's entry or its send-miss glue.
TEST_F(NMethodZoneTest, RandomReclaimsKeepEverySiteReachingTheSameEntryOrItsGlue) {
    std::mt19937 rng(7);
    // This is the expected state of one site. A target of 0 means unlinked, which is why ids start
    // at 1, and the operand is then what edx must hold. While a target is set the operand is not
    // used.
    struct Link { uint32_t target; uint32_t glue; oop unlinkedOperand; };
    std::map<uint32_t, std::vector<Link>> links;   // id -> per-site target id (0: unlinked)
    std::map<uint32_t, oop> selectors;
    // One glue from each group of five, so linked sites cover the three entries. Glue 0 and 11 use
    // the combined map byte, while 6 and 17 use the separate form.
    const std::vector<uint32_t> glues = {0, 6, 11, 17};
    uint32_t nextId = 1;
    int shrinkingCompactions = 0;
    std::set<uint32_t> framed;   // ids of the nMethods the frames on the current page run
    // Blocks move between steps, so the model keeps ids and finds the addresses again by walking
    // the zone. Holes are skipped, as they no longer hold a readable id.
    auto liveById = [] {
        std::map<uint32_t, NMethod*> m;
        for (uint32_t p = nmZoneBottom; p < nmZoneFree; p += nmBlockSize(nmAt(p)))
            if (!nmIsFree(nmAt(p))) m[idOf(nmAt(p))] = nmAt(p);
        return m;
    };
    for (int step = 0; step < 600; step++) {
        auto live = liveById();
        int op = rng() % 10;
        if (op < 5) {
            uint32_t id = nextId++;
            oop sel = fake(id % 500);
            NMethod* nm = makeNMethod(id, fake((id * 7) % 500), sel, glues);
            if (!nm) {
                reclaimNMethodSpace();
            } else {
                selectors[id] = sel;
                links[id] = std::vector<Link>(glues.size(), Link{0, 0, sel});
                if (rng() % 3 == 0) addToNMethodList(nmAddress(nm));
            }
        } else if (op < 8 && live.size() > 1) {
            auto pick = [&] { auto it = live.begin(); std::advance(it, rng() % live.size()); return it; };
            auto from = pick(), to = pick();
            uint32_t k = rng() % glues.size();
            link(from->second, k, glues[k], to->second);
            links[from->first][k] = {to->first, glues[k], 0};
        } else if (op == 8 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // A block that a frame runs must not be freed by hand, because the page would keep
            // naming it and returning into it. The reclaim checks the frames itself, but a direct
            // call to freeNMethod is told nothing about them.
            if (framed.count(it->first)) continue;
            unchainNMethod(it->second);
            freeNMethod(it->second);
            // Freeing a block leaves other sites still calling into it. They have to be sent back
            // to glue before the check below runs each site.
            relinkAllNMethods();
            live.erase(it);
            for (auto& [id, ls] : links)
                for (auto& l : ls)
                    if (l.target && !live.count(l.target)) l = {0, l.glue, selectors[l.target]};
        } else {
            // The old page is dropped before new frames are built, so at most one page holds
            // nMethods in use and framed describes exactly that page.
            if (currentStack) freeStackPage(currentStack);
            framed.clear();
            if (live.size() >= 2) {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                buildFrames({it->second, live.begin()->second});
                framed = {it->first, live.begin()->first};
            }
            uint32_t before = nmZoneFree;
            if (rng() % 2) reclaimNMethodSpace();
            else compactNMethodZone(static_cast<int32_t>(rng() % 20000), 1);
            if (nmZoneFree < before) shrinkingCompactions++;
        }
        const char* fault = verifyNMethodZone();
        ASSERT_EQ(fault, nullptr) << fault << " at step " << step;
        live = liveById();
        for (auto& [id, nm] : live) {
            ASSERT_EQ(nm->selector, selectors[id]);
            for (uint32_t k = 0; k < glues.size(); k++) {
                Link& l = links[id][k];
                // A reclaim can free targets without telling the model, so the expected state is
                // brought up to date here, just before the site runs. The selector of a freed
                // block stays in selectors, which is never erased from.
                if (l.target && !live.count(l.target)) l = {0, l.glue, selectors[l.target]};
                uint32_t answer = runSite(nm, k);
                if (l.target) ASSERT_EQ(answer, entryAnswer(l.target, sendGlueEntries[l.glue].entryOffset)) << step;
                else ASSERT_EQ(answer, l.unlinkedOperand + glues[k]) << "site " << k << " of " << id << " at step " << step;
            }
        }
        if (currentStack) {
            const char* sf = verifyStackZone();
            ASSERT_EQ(sf, nullptr) << sf;
            // The walk follows the saved frame pointers until it meets a zero. The lowest bit of
            // the frame's nMethod word is masked off before the word is used as an address.
            for (uint32_t fp = currentStack->fp; *wordAt(fp); fp = *wordAt(fp))
                ASSERT_EQ(isNMethod(*wordAt(fp - 8) & ~1u), 1) << step;
        }
    }
    // Guards against a run in which the zone hardly ever shrank, as the checks above would then
    // pass without having tested much movement.
    EXPECT_GT(shrinkingCompactions, 10);
}

// A region without room for the lookup cache, or for the smallest block after it, stops the engine.
TEST_F(NMethodZoneTest, ATooSmallRegionIsFatal) {
    // EXPECT_EXIT runs the statement in a child process, so the zone set up for this test stays
    // intact for TearDown. The second size leaves 12 bytes after the cache, one word short of the
    // smallest block of 16.
    for (uint32_t bytes : {1000u, lookupCacheBytes + 12})
        EXPECT_EXIT(initNMethodZone(spaceLayout.codeBase, bytes),
                    ::testing::ExitedWithCode(static_cast<int>(severityFatal | causeVMBug)), "");
}

// The verifier names each kind of damage.
TEST_F(NMethodZoneTest, VerifierNamesDamage) {
    struct Case { const char* fault; void (*damage)(NMethod* a, NMethod* b); } cases[] = {
        {"nMethod block of a bad size", [](NMethod* a, NMethod*) { a->header = (a->header & ~nmSizeBits) | (6u << nmSizeMantissaShift); }},
        {"nMethod block runs past free", [](NMethod*, NMethod* b) { b->header = (b->header & ~nmSizeBits) | nmEncodeSize(4000); }},
        {"hole total differs from the holes counted", [](NMethod*, NMethod*) { nmZoneHoles += 4; }},
        {"hash chain names no block in use", [](NMethod* a, NMethod*) { freeNMethod(a); }},
        {"block chained twice", [](NMethod* a, NMethod*) { a->link = nmAddress(a); }},
        {"lookup cache names no block in use", [](NMethod* a, NMethod*) { lookupCache[5] = {0x10, nmAddress(a) + 4}; }},
        {"nMethod list names no block in use", [](NMethod* a, NMethod*) { addToNMethodList(nmAddress(a) + 8); }},
        {"lowest hole outside the blocks", [](NMethod*, NMethod*) { nmZoneLowestHole = nmZoneFree + 4; }},
    };
    for (auto& c : cases) {
        // Starting from an empty zone keeps the damage of one case out of the next, and the check
        // before the damage shows that the fault reported comes from it.
        resetNMethodZone();
        NMethod* a = makeNMethod(1, fake(1), fake(2), {0});
        NMethod* b = makeNMethod(2, fake(1), fake(3), {0});
        ASSERT_EQ(verifyNMethodZone(), nullptr);
        c.damage(a, b);
        const char* fault = verifyNMethodZone();
        EXPECT_STREQ(fault, c.fault);
    }
    // The last case leaves the zone damaged, and TearDown would report it.
    resetNMethodZone();
}

TEST_F(NMethodZoneTest, PrintersShowHeadersAndRefuseOtherAddresses) {
    NMethod* nm = makeNMethod(1, fake(1), fake(2), {}, 2);
    nm->header = (nm->header & ~7u) | 5 | nmHasPrimBit;
    FILE* f = testTempFile();
    ASSERT_NE(f, nullptr);
    printNMethodHeader(nmAddress(nm), f);
    // An address 4 bytes into a block is not a block start, so it gets the refusal line although
    // it lies inside a live nMethod.
    printNMethodHeader(nmAddress(nm) + 4, f);
    printNMethodsOfMethod(fake(1), f);
    rewind(f);
    std::string out;
    for (int ch; (ch = fgetc(f)) != EOF;) out += static_cast<char>(ch);
    fclose(f);
    char expect[400];
    snprintf(expect, sizeof expect,
             "nMethod 0x%x: in-use, mark=5, has prim\n  usedSize=0x%x link=0x0\n  numArgs=0x2 numTemps=0x0 frame=0xc\n"
             "  vmethod=0x%x selector=0x%x\n0x%x is not an nmethod\n0x%x\n",
             nmAddress(nm), nmBlockSize(nm), fake(1), fake(2), nmAddress(nm) + 4, nmAddress(nm));
    EXPECT_EQ(out, expect);
}

// Scavenge stand-ins: a survivor is forwarded to a copy in futureSpace or to an old object.
oop survive(oop young, bool tenure) {
    ObjectHeader* h = hdr(young);
    ObjectHeader* to;
    if (tenure) {
        to = allocObjectNewOrOld(sysOop(arrayClassOopX), 4, flagsPointers, nilOop());
        // Tenuring counts only if the object really landed in OldSpace. When it did not, nil
        // stands in as the old object.
        if (isNewSpaceObject(oopOf(to))) to = nullptr;
    } else {
        to = reinterpret_cast<ObjectHeader*>(static_cast<uintptr_t>(futureFill));
        futureFill += 16;
    }
    if (!to) to = hdr(nilOop());
    // The flags carry the identity hash, so the copy hashes like the original. The forwarding
    // address then overwrites the original's dataPtr, and an object without that mark counts as
    // dead after the scavenge.
    to->flags = h->flags;
    h->dataPtr = oopOf(to) | forwardedBit;
    return oopOf(to);
}
oop youngObject() { return oopOf(allocInEden(sysOop(arrayClassOopX), 8, flagsPointers, nilOop())); }
uint32_t codeWordAt(uint32_t a) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<void*>(static_cast<uintptr_t>(a)), 4);
    return w;
}

TEST_F(NMethodZoneTest, AfterAScavengeYoungReferencesMoveAndBlocksWithDeadOnesGo) {
    oop m1 = youngObject(), sel2 = youngObject(), lit2 = youngObject(), lit3 = youngObject(), sel4 = youngObject();
    NMethod* a = makeNMethod(1, m1, fake(1), {0});
    NMethod* b = makeNMethod(2, fake(2), sel2, {}, 0, lit2);
    NMethod* c = makeNMethod(3, fake(3), fake(3), {}, 0, lit3);
    NMethod* d = makeNMethod(4, fake(4), sel4, {0, 1}, 0, 0, true);
    link(d, 1, 1, c);
    *wordAt(siteReturn(d, 0) - 9) = sel4;
    for (NMethod* nm : {a, b, c, d}) {
        // The header bit and the list entry go together: the scavenge pass finds blocks through
        // the list, and both must be gone once a block has no young reference left.
        nm->header |= nmHasNewRefBit;
        ASSERT_EQ(addToNMethodList(nmAddress(nm)), 1);
    }
    oop m1to = survive(m1, false);      // still young: a stays listed
    oop lit2to = survive(lit2, true);   // b's selector dies, its literal is tenured: b leaves the list
    oop sel4to = survive(sel4, true);   // d's selector and its site operand move to OldSpace
    nMethodZoneAfterScavenge();
    EXPECT_EQ(a->vmethod, m1to);
    EXPECT_NE(a->header & nmHasNewRefBit, 0u);
    EXPECT_EQ(*nmBucketOf(a), nmAddress(a));
    // A dead selector does not cost the block its life: the selector is cleared and the code
    // stays. A dead literal does, since the code itself names it, so c is freed.
    EXPECT_EQ(b->selector, 0u);
    EXPECT_EQ(codeWordAt(nmAddress(b) + offSites), lit2to);
    EXPECT_EQ(b->header & nmHasNewRefBit, 0u);
    EXPECT_TRUE(nmIsFree(c));
    EXPECT_EQ(d->selector, sel4to);
    EXPECT_EQ(*wordAt(siteReturn(d, 0) - 9), sel4to);
    EXPECT_EQ(d->header & nmHasNewRefBit, 0u);
    EXPECT_EQ(runSite(d, 1), fake(3) + 1);   // the freed target's site went back to its glue
    std::set<uint32_t> listed;
    for (uint32_t e = nmZoneList; e < nmZoneTop; e += 4) listed.insert(*wordAt(e));
    EXPECT_EQ(listed, (std::set<uint32_t>{nmAddress(a)}));
}

TEST_F(NMethodZoneTest, MarkerFlagsAndFreesBlocksOfUnmarkedMethods) {
    oop cls = sysOop(arrayClassOopX);
    auto oldObject = [&](bool marked) {
        // New objects may land in eden, so ever more of it is used up with 4000-byte objects until
        // one comes out old. The mark is set on that one.
        ObjectHeader* h = allocObjectNewOrOld(cls, 4, flagsPointers, nilOop());
        while (isNewSpaceObject(oopOf(h))) h = allocObjectNewOrOld(cls, 4000, flagsPointers, nilOop());
        if (marked) h->flags |= isMarkedBit;
        return oopOf(h);
    };
    oop live = oldObject(true), dead = oldObject(false), young = youngObject();
    NMethod* keep = makeNMethod(1, live, live, {0});
    NMethod* deadMethod = makeNMethod(2, dead, live, {});
    NMethod* deadSelector = makeNMethod(3, live, dead, {});
    NMethod* youngMethod = makeNMethod(4, young, live, {});
    link(keep, 0, 0, deadMethod);
    keep->header &= ~7u;
    EXPECT_EQ(flagNMethodsOfDeadMethods(), 1);
    // The live block is raised from 0 to 1, because 0 is what freeUnusedNMethods takes as the sign
    // to free. The young method is unmarked too but keeps its 7, since the missing mark condemns
    // old objects only.
    EXPECT_EQ(keep->header & 7, 1u);
    EXPECT_EQ(deadMethod->header & 7, 0u);
    EXPECT_EQ(deadSelector->header & 7, 0u);
    EXPECT_EQ(youngMethod->header & 7, 7u);
    lookupCache[3] = {0x10, nmAddress(deadMethod)};
    freeUnusedNMethods(1);
    EXPECT_FALSE(nmIsFree(keep));
    EXPECT_TRUE(nmIsFree(deadMethod));
    EXPECT_TRUE(nmIsFree(deadSelector));
    EXPECT_FALSE(nmIsFree(youngMethod));
    EXPECT_EQ(lookupCache[3].cls, 0u);
    EXPECT_EQ(runSite(keep, 0), live);   // unlinked, with the freed target's selector as operand
}

TEST_F(NMethodZoneTest, BecomeFlagsEveryBlockReferringToTheObject) {
    oop cls = makeTestClass(formatIndexable | formatPointers | 1);
    ObjectHeader* m = allocObjectNewOrOld(cls, 12, flagsPointers, nilOop());
    oop target = fake(60), other = fake(61);
    // The class has one named field, so slot 0 is not a literal and slots 1 and 2 are. The target
    // is in the last slot, which also tests that the scan reaches the end.
    objBody(m)[1] = other;
    objBody(m)[2] = target;
    ObjectHeader* m2 = allocObjectNewOrOld(cls, 8, flagsPointers, nilOop());
    objBody(m2)[0] = target;   // a named field, not a literal
    NMethod* byLiteral = makeNMethod(1, oopOf(m), fake(1), {});
    NMethod* byMethod = makeNMethod(2, target, fake(2), {});
    NMethod* bySelector = makeNMethod(3, fake(3), target, {});
    NMethod* bySiteTarget = makeNMethod(4, fake(4), fake(4), {0});
    NMethod* byOperand = makeNMethod(5, fake(5), fake(5), {0});
    NMethod* unrelated = makeNMethod(6, oopOf(m2), fake(6), {0});
    // This block does not name the target itself. It calls bySelector, and freeing that one would
    // write its selector, the target, into this site, so the caller has to go as well.
    link(bySiteTarget, 0, 0, bySelector);
    *wordAt(siteReturn(byOperand, 0) - 9) = target;
    unrelated->header &= ~7u;
    byLiteral->header |= nmHasNewRefBit;   // freed all the same: no code may keep naming the object
    EXPECT_EQ(flagNMethodsReferencing(target), 5);
    for (NMethod* nm : {byLiteral, byMethod, bySelector, bySiteTarget, byOperand})
        EXPECT_EQ(nm->header & 7, 0u) << idOf(nm);
    // The block that stays is lifted from 0 to 1, or the freeing pass below would take it along
    // with the five flagged ones.
    EXPECT_EQ(unrelated->header & 7, 1u);
    freeUnusedNMethods(1);
    EXPECT_FALSE(nmIsFree(unrelated));
    for (NMethod* nm : {byLiteral, byMethod, bySelector, bySiteTarget, byOperand}) EXPECT_TRUE(nmIsFree(nm));
}

}  // namespace
