// Relocation and PC maps: exact bytes at the encoding boundaries, seeded round trips through the
// stored backward map, bounded writes, and methods emitted, run, moved and mapped both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mman/mmStartup.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "support/tempFile.h"
#include "tran/tEmit.h"
#include "tran/tMap.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

constexpr uint32_t zoneBytes = 256 * 1024;

// An old object standing in for methods, selectors and literals outside new space.
struct alignas(16) OldObject {
    ObjectHeader h;
    uint32_t body[6];
};
// Indices run from 0 to 7 and the tests use them up to oldOop(7), so a test that needs another old
// object needs a larger array.
OldObject oldObjects[8];
oop oldOop(uint32_t i) { return oopOf(&oldObjects[i].h); }
// A young oop (never dereferenced by the map code).
oop youngOop(uint32_t i) { return newSpaceStart + 0x100 + 16 * i; }

// Builds a fresh memory layout, code zone and stack zone for each test, and checks the whole code
// zone afterwards. A test must therefore leave every block it allocated or freed in a consistent
// state.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes z{};
        // Space sizes are in words while initNMethodZone takes bytes: 256 * 1024 bytes become
        // 65536 words here, and the same constant goes undivided to the zone below.
        z.codeWords = zoneBytes / 4;
        z.stackWords = 4 * stackPageWords;
        z.survivorWords = 1000;
        z.edenWords = 4000;
        z.permWords = 1000;
        z.oldWords = 20000;
        z.largeWords = 1000;
        z.fixedWords = 1000;
        ASSERT_EQ(startTestMemory(&z), 1);
        initNMethodZone(spaceLayout.codeBase, zoneBytes);
        // The 4 must agree with the four pages reserved in z.stackWords.
        ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, 4), 1);
        nmLayout = {};
        // The fill has the same value as the four 0x90 bytes that emitMethod emits as its first
        // code word and that the checker test writes over its code.
        for (uint32_t& w : nmLayout.firstCodeWords) w = 0x90909090;
        // Each entry gets its own first word, but the tests tell entries apart by address, as
        // &sendGlueEntries[i].
        for (uint32_t i = 0; i < sendGlueEntryCount; i++) sendGlueEntries[i] = {0x00D00000u + i, 0};
    }
    void TearDown() override {
        const char* fault = verifyNMethodZone();
        EXPECT_EQ(fault, nullptr) << fault;
    }
};

// One writer call of a scripted sequence: the position is a distance from the previous one.
enum OpKind { opSend, opSendYoung, opRelCall, opLocProg, opLitYoung, opLitOld };
// Distances can't be negative, so a script gives positions in ascending order, which the map
// requires. A distance of 0 puts two records at one position.
struct Op {
    OpKind kind;
    uint32_t distance;
    // Read for the two send kinds; the other kinds ignore it.
    uint32_t glue;
};

// Replays ops on the writer from blockStart; answers the native position of each op.
std::vector<uint32_t> replay(const std::vector<Op>& ops, uint32_t blockStart) {
    std::vector<uint32_t> at;
    // Position counting starts at the first code byte, not at the block start, so an op with
    // distance 0 sits exactly nmCodeOffset into the block.
    uint32_t p = blockStart + nmCodeOffset;
    for (const Op& op : ops) {
        p += op.distance;
        at.push_back(p);
        switch (op.kind) {
        case opSend: mapRecordSend(oldOop(1), 0x5000 + static_cast<uint32_t>(at.size()), p, op.glue, 0); break;
        case opSendYoung: mapRecordSend(youngOop(1), 0x5000 + static_cast<uint32_t>(at.size()), p, op.glue, 0); break;
        // The writer is handed the address just after a four-byte word and records the word's
        // start. Passing p + 4 makes the recorded position p, the same value stored in at. The -4
        // in the calls below does the same step explicitly.
        case opRelCall: mapRecordRelCall(p + 4); break;
        case opLocProg: mapRecordLocProg(p + 4, -4); break;
        case opLitYoung: mapRecordNewLit(youngOop(2), p + 4, -4); break;
        case opLitOld: mapRecordNewLit(oldOop(2), p + 4, -4); break;
        }
    }
    return at;
}

// A byte holds its kind in the top three bits and a value in the low five, so one advance covers
// at most 31. A send with glue 0, 1, 10 or 11 carries the remaining distance itself: 40 gives 0x9F
// for 31, then 0x09 for 9. Glue 7 needs its low bits for the index, so 62 gives two full steps and
// 0xC7. An old literal writes nothing and leaves the position alone, so 9 and then 1 become a
// single advance of 10, 0x8A.
TEST_F(MapTest, AdvancesSplitIntoFullStepsAndOneRest) {
    struct {
        std::vector<Op> ops;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {{{opSend, 40, 0}}, {0x9F, 0x09}},
        {{{opSend, 31, 0}}, {0x1F}},
        {{{opSend, 32, 1}}, {0x9F, 0x21}},
        {{{opSend, 62, 7}}, {0x9F, 0x9F, 0xC7}},
        {{{opSend, 0, 7}}, {0xC7}},
        {{{opSend, 0, 10}}, {0x40}},
        {{{opSend, 5, 11}}, {0x65}},
        {{{opSend, 93, 19}}, {0x9F, 0x9F, 0x9F, 0xD3}},
        {{{opSend, 94, 1}}, {0x9F, 0x9F, 0x9F, 0x21}},
        {{{opSend, 63, 0}}, {0x9F, 0x9F, 0x01}},
        {{{opSendYoung, 2, 0}}, {0x02, 0xE2}},
        {{{opSendYoung, 0, 12}}, {0xCC, 0xE2}},
        {{{opRelCall, 31, 0}}, {0x9F, 0xE3}},
        {{{opLocProg, 32, 0}}, {0x9F, 0x81, 0xE4}},
        {{{opLitYoung, 1, 0}}, {0x81, 0xE1}},
        {{{opLitOld, 9, 0}, {opLocProg, 1, 0}}, {0x8A, 0xE4}},
        // A young literal at a send's return address follows the send byte without an advance.
        {{{opSend, 3, 0}, {opLitYoung, 0, 0}}, {0x03, 0xE1}},
        {{{opSend, 3, 1}, {opSend, 0, 11}, {opRelCall, 0, 0}}, {0x23, 0x60, 0xE3}},
    };
    uint8_t buffer[64];
    for (auto& c : cases) {
        // The null table with 0 slots runs the writer without recording bytecode positions; just
        // the map bytes matter here.
        mapBegin(buffer, buffer + sizeof buffer, nullptr, 0);
        mapSetBases(0, 0x10000);
        replay(c.ops, 0x10000);
        // mapLength is taken before mapEnd, so it doesn't count the end byte. The pointer mapEnd
        // answers lies one past that byte, hence the + 1 below.
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + mapLength()), c.bytes) << "first distance " << c.ops[0].distance;
        ASSERT_EQ(mapEnd(0), buffer + c.bytes.size() + 1);
        EXPECT_EQ(buffer[c.bytes.size()], mapEndByte);
    }
}

// What a walk item should be for an op.
struct Expected {
    uint8_t kind;
    uint32_t position, glue;
};

// The items ops should give, in walk order.
std::vector<Expected> expectedItems(const std::vector<Op>& ops, const std::vector<uint32_t>& at) {
    // A young send yields two items at one position, the send and then its new-selector mark. An
    // old literal yields none, because an old object's word needs no map entry.
    std::vector<Expected> e;
    for (size_t i = 0; i < ops.size(); i++) {
        switch (ops[i].kind) {
        case opSend: e.push_back({mapKindSend, at[i], ops[i].glue}); break;
        case opSendYoung:
            e.push_back({mapKindSend, at[i], ops[i].glue});
            e.push_back({mapNewSelByte, at[i], 0});
            break;
        case opRelCall: e.push_back({mapRelCallByte, at[i], 0}); break;
        case opLocProg: e.push_back({mapLocProgByte, at[i], 0}); break;
        case opLitYoung: e.push_back({mapNewLitByte, at[i], 0}); break;
        case opLitOld: break;
        }
    }
    return e;
}

// Lays the forward map of [mapStart, mapStop) out as the driver does: copied behind the code end,
// then the region up to the trailer reversed.
void layOut(NMethod* nm, uint32_t codeEnd, const uint8_t* mapStart, const uint8_t* mapStop, uint32_t trailer) {
    // The map was written at the top of the same block, so source and target can overlap when the
    // gap between code and map is short; memcpy would not do.
    memmove(nmByte(nmAt(0), codeEnd), mapStart, static_cast<size_t>(mapStop - mapStart));
    // Reversing the whole region, not just the map bytes, puts the first map byte directly below
    // the trailer. With a 16-byte region and a 3-byte map, byte 0 lands at offset 15 and the end
    // byte at 13, with the unused bytes below it.
    mapReverse(codeEnd, nmAddress(nm) + nmBlockSize(nm) - trailer);
}

// Decodes one map byte found at a position into its item kind and glue index (independently of the walker).
Expected decode(uint8_t b, uint32_t position) {
    // In the combined send kinds the low five bits are a distance and the kind alone selects the
    // glue: 0x65 has kind 3, which stands for index 11. The distance is ignored because the caller
    // already knows the position.
    if (b >> 5 <= mapKindNonImmSend1) return {mapKindSend, position, mapCombinedSendIndex[b >> 5]};
    if (b >> 5 == mapKindSend) return {mapKindSend, position, static_cast<uint32_t>(b & 31)};
    return {b, position, 0};
}

// Compares three views of one map: the scripted ops, the walker's items and the bytes found at
// each position. The fixed seed makes a failing round repeatable.
TEST_F(MapTest, SeededRecordSequencesReadBackFromTheStoredMap) {
    std::mt19937 rng(20261219);
    for (int round = 0; round < 60; round++) {
        std::vector<Op> ops;
        uint32_t count = 1 + rng() % 40, span = 0;
        bool young = false;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t r = rng() % 10;
            // Two in ten distances are 0, four are 0 to 31, three are 31 to 100 and one is 100 to
            // 699. That covers shared positions, single bytes, the edge at 31 and long runs of
            // full steps.
            uint32_t d = r < 2 ? 0 : r < 6 ? rng() % 32 : r < 9 ? 31 + rng() % 70 : 100 + rng() % 600;
            OpKind k = static_cast<OpKind>(rng() % 6);
            ops.push_back({k, d, rng() % sendGlueEntryCount});
            span += d;
            young |= k == opSendYoung || k == opLitYoung;
        }
        ops[0].distance += sendSiteOperandBack + 1;   // room for a whole site before the first
        // The span grows with the first distance, or codeLen would come out too small and the last
        // records would lie beyond the code.
        span += sendSiteOperandBack + 1;
        // Every third round reserves a trailer. It has to be left out of the writer's area, passed
        // to mapEnd and skipped by the reversal, so all three use this value.
        uint32_t trailer = round % 3 == 0 ? nmTrailerBytes : 0;
        // The 8 spare code bytes leave room for a four-byte word at the last position. The map
        // area allows four bytes per op, for one rest and up to two record bytes, plus one for
        // each full step of 31.
        uint32_t codeLen = nmCodeOffset + span + 8, mapArea = 4 * count + span / 31 + 16;
        NMethod* nm = allocateNMethod(codeLen + mapArea + trailer);
        ASSERT_NE(nm, nullptr);
        // The header must say that the frame is extended before the stored map is read, since the
        // readers get just nm and have to find the map below the trailer themselves.
        if (trailer) nm->header |= nmFrameExtended << nmFrameShift;
        uint32_t b = nmAddress(nm), end = b + nmBlockSize(nm) - trailer;
        mapBegin(nmByte(nmAt(0), end - mapArea), nmByte(nmAt(0), end), nullptr, 0);
        mapSetBases(0, b);
        std::vector<uint32_t> at = replay(ops, b);
        uint8_t* stop = mapEnd(trailer);
        ASSERT_NE(stop, nullptr);
        // The header bit must be set exactly when a young selector or literal was recorded, and
        // that has to hold before the map is laid out.
        EXPECT_EQ((nm->header & nmHasNewRefBit) != 0, young);
        layOut(nm, b + codeLen, mapWriter.start, stop, trailer);
        EXPECT_EQ(nmMapEnd(nm), end - static_cast<uint32_t>(stop - mapWriter.start));
        const char* fault = verifyNMethodMap(nm);
        EXPECT_EQ(fault, nullptr) << fault;

        std::vector<Expected> want = expectedItems(ops, at), got;
        uint32_t endPosition = 0;
        ASSERT_TRUE(nmWalkMap(
            nm,
            [](const MapItem& item, void* c) {
                static_cast<std::vector<Expected>*>(c)->push_back({item.kind, item.position, item.glueIndex});
                return true;
            },
            &got, &endPosition));
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].kind, want[i].kind) << "round " << round << " item " << i;
            EXPECT_EQ(got[i].position, want[i].position) << "round " << round << " item " << i;
            EXPECT_EQ(got[i].glue, want[i].glue) << "round " << round << " item " << i;
        }
        // The end byte has no distance of its own, so the walk ends at the last recorded position.
        // If all ops were old literals nothing was recorded, and it ends at the code start.
        uint32_t lastAt = want.empty() ? b + nmCodeOffset : want.back().position;
        EXPECT_EQ(endPosition, lastAt);

        // Each position's bytes, and the first send's glue entry there.
        for (size_t i = 0; i < want.size(); i++) {
            uint32_t pc = want[i].position;
            // Items sharing a position are adjacent in walk order, so comparing with the previous
            // one is enough to query each position once.
            if (i > 0 && want[i - 1].position == pc) continue;
            std::vector<Expected> here;
            for (auto& w : want)
                if (w.position == pc) here.push_back(w);
            uint8_t out[64];
            uint32_t n = nmMapAtPC(nm, pc, out, sizeof out, nullptr);
            // The end byte counts as lying at the last position. If a young send comes last, the
            // lookup there answers three bytes: the send, the new-selector mark and the end.
            ASSERT_EQ(n, here.size() + (pc == lastAt ? 1 : 0)) << "round " << round << " pc +" << pc - b;
            for (size_t j = 0; j < here.size(); j++) {
                Expected d = decode(out[j], pc);
                EXPECT_EQ(d.kind, here[j].kind);
                EXPECT_EQ(d.glue, here[j].glue);
            }
            if (pc == lastAt) EXPECT_EQ(out[n - 1], mapEndByte);
            const SendGlueEntry* g = nullptr;
            nmMapAtPC(nm, pc, out, sizeof out, &g);
            // With several sends at one position the first one decides the glue entry. With no
            // send there, the pointer must stay null.
            const SendGlueEntry* wantGlue = nullptr;
            for (auto& w : here)
                if (w.kind == mapKindSend) {
                    wantGlue = &sendGlueEntries[w.glue];
                    break;
                }
            EXPECT_EQ(g, wantGlue);
        }
        // Sixty rounds share one zone, and the fixture checks it at the end, so each block goes
        // back before the next round.
        freeNMethod(nm);
    }
}

TEST_F(MapTest, WritesPastTheLimitAreCountedAndTheEndAnswersZero) {
    uint8_t buffer[16];
    memset(buffer, 0x55, sizeof buffer);
    // An odd area of 9 bytes holds 8.
    mapBegin(buffer, buffer + 9, nullptr, 0);
    mapSetBases(0, 0x10000);
    // The first send is at the code start and the others follow 2 bytes apart, so each takes
    // exactly one byte. The length still counts all ten, although just 8 fit.
    for (uint32_t i = 0; i < 10; i++) mapRecordSend(oldOop(1), 0, 0x10010 + 2 * i, 0, 0);
    EXPECT_EQ(mapLength(), 10u);
    EXPECT_EQ(mapEnd(0), nullptr);
    // The bytes from index 8 on must keep their fill: neither the surplus records nor the end byte
    // may be written past the limit.
    for (uint32_t i = 8; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0x55) << i;

    // Five bytes and the end byte fit in 8 with a trailer of 2 but not of 3.
    for (uint32_t trailer : {2u, 3u}) {
        mapBegin(buffer, buffer + 8, nullptr, 0);
        mapSetBases(0, 0x10000);
        for (uint32_t i = 0; i < 5; i++) mapRecordSend(oldOop(1), 0, 0x10010 + 2 * i, 1, 0);
        // 5 sends, 1 end byte and a trailer of 2 fill the 8 bytes exactly, and the answer is one
        // past the end byte, buffer + 6. A trailer of 3 makes it 9, so the answer is null.
        EXPECT_EQ(mapEnd(trailer), trailer == 2 ? buffer + 6 : nullptr);
    }
}

TEST_F(MapTest, RestoreDropsWhatWasWrittenSinceTheSave) {
    uint8_t once[32], twice[32];
    mapBegin(once, once + sizeof once, nullptr, 0);
    mapSetBases(0, 0x10000);
    mapRecordSend(oldOop(1), 0, 0x10020, 0, 0);
    mapRecordLocProg(0x10090, -4);
    uint32_t onceLength = static_cast<uint32_t>(mapEnd(0) - once);

    mapBegin(twice, twice + sizeof twice, nullptr, 0);
    mapSetBases(0, 0x10000);
    mapRecordSend(oldOop(1), 0, 0x10020, 0, 0);
    mapSave();
    mapRecordSend(oldOop(1), 0, 0x10070, 7, 0);
    mapRecordRelCall(0x10080);
    // The restore must bring back the last position as well as the write pointer. The word at
    // 0x1008C is 108 bytes after 0x10020, which takes three full steps and a rest of 15. Measured
    // from the dropped call at 0x1007C it would be a single advance of 16, and the bytes would
    // differ.
    mapRestore();
    mapRecordLocProg(0x10090, -4);
    ASSERT_EQ(static_cast<uint32_t>(mapEnd(0) - twice), onceLength);
    EXPECT_EQ(memcmp(once, twice, onceLength), 0);
}

TEST_F(MapTest, RecordsTheMapCannotHoldAreTranslatorProblems) {
    // Static because the handler is a plain function pointer, so its lambda can't capture
    // anything.
    static const char* seen;
    tProblemHandler = [](const char* text) { seen = text; };
    struct {
        void (*second)();
        const char* problem;
        uint32_t length;
    } cases[] = {
        {[] { mapRecordLocProg(0x10030, -4); }, "Map position out of order", 3},
        {[] { mapRecordSend(0, 0, 0x10050, sendGlueEntryCount, 0); }, "Map send glue index out of range", 3},
        {[] { mapRecordSend(0, 0, 0x10050, sendGlueEntryCount - 1, 0); }, nullptr, 5},
    };
    for (auto& c : cases) {
        seen = nullptr;
        uint8_t buffer[16];
        mapBegin(buffer, buffer + sizeof buffer, nullptr, 0);
        mapSetBases(0, 0x10000);
        // The word starts at 0x1003C, 44 bytes into the code: one full step, a rest of 13 and the
        // kind byte make 3 bytes. A refused second record must leave that length unchanged. The
        // accepted send is 20 bytes further on and adds an advance and a send byte, giving 5.
        mapRecordLocProg(0x10040, -4);
        c.second();
        EXPECT_STREQ(seen, c.problem);
        EXPECT_EQ(mapLength(), c.length);
    }
    // The handler is global, so it is cleared here to keep it from swallowing problems in later
    // tests.
    tProblemHandler = nullptr;
}

TEST_F(MapTest, PrinterNamesEveryByte) {
    NMethod* nm = allocateNMethod(64);
    ASSERT_NE(nm, nullptr);
    // Listed in ascending address order, which is the reverse of reading order. The map starts at
    // the last byte, so the expected text begins with 0x01 and stops at 0xE0.
    const uint8_t stored[] = {0xE0, 0xE4, 0x81, 0xA3, 0xE2, 0xC7, 0x9F, 0x01};
    uint32_t last = nmAddress(nm) + nmBlockSize(nm) - 1;
    for (uint32_t i = 0; i < sizeof stored; i++) *nmByte(nmAt(0), last - (sizeof stored - 1) + i) = stored[i];
    char text[400] = {};
    FILE* f = testTempFile();
    ASSERT_NE(f, nullptr);
    mapPrint(f, nm);
    // Prints a single byte that belongs to no known kind, and so gets a question mark in place of
    // a name.
    mapPrintByte(f, 0xF3);
    rewind(f);
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    EXPECT_STREQ(text,
                 "0x1: send0(1) 0x9f: delta(31) 0xc7: send(7) 0xe2: new-sel 0xa3: unused(3) 0x81: delta(1) "
                 "0xe4: loc-prog 0xe0: end\n0xf3?");
    freeNMethod(nm);
}

// Positions are 16 plus the summed distances, and the block is 100 bytes. With five map bytes the
// end byte is at 95: distances 31, 31 and 13 put a literal at 91 to 94, which just fits, while 14
// makes it overlap the end byte. With a primitive the limit drops to 84, so a word at 80 fits and
// one at 81 doesn't. A new-selector mark is valid just after a send.
TEST_F(MapTest, CheckerNamesDamagedMaps) {
    struct {
        std::vector<uint8_t> stored;   // from the last byte down
        const char* fault;
        bool prim = false;
    } cases[] = {
        // With a primitive the end byte at 95 puts its words at 84-91.
        {{0x9F, 0x9F, 0x82, 0xE1, 0xE0}, nullptr, true},
        {{0x9F, 0x9F, 0x83, 0xE1, 0xE0}, "map names a position beyond the code", true},
        {{0x8C, 0xE4, 0x9F, 0x8A, 0xC3, 0xE2, 0xE0}, nullptr},
        {{0x8C, 0xE4, 0x88}, "map without end byte"},
        {{0x81, 0xA1, 0xE0}, "map byte not understood"},
        {{0x81, 0xD4, 0xE0}, "map byte not understood"},
        {{0xE2, 0xE0}, "map byte not understood"},
        {{0x81, 0xE7, 0xE0}, "map byte not understood"},
        {{0x03, 0xE0}, "map names a position before the code"},
        {{0x9F, 0x9F, 0x8D, 0xE1, 0xE0}, nullptr},   // the word ends at the end byte
        {{0x9F, 0x9F, 0x8E, 0xE1, 0xE0}, "map names a position beyond the code"},
        {{0x9F, 0x9F, 0x93, 0xC1, 0xE0}, "map names a position beyond the code"},
        {{0x9F, 0x9F, 0x9F, 0x9F, 0xE3, 0xE0}, "map byte not understood"},
    };
    for (auto& c : cases) {
        NMethod* nm = allocateNMethod(100);   // 84 code bytes; the map's low bytes lie below 100
        ASSERT_NE(nm, nullptr);
        uint32_t last = nmAddress(nm) + nmBlockSize(nm) - 1;
        // Read as a map byte, 0x90 is an advance of 16. A walk that runs past a missing end byte
        // therefore finds no end byte among the code bytes by chance.
        memset(nmByte(nm, nmCodeOffset), 0x90, 84);
        if (c.prim) nm->header |= nmHasPrimBit;
        for (size_t i = 0; i < c.stored.size(); i++) *nmByte(nmAt(0), last - static_cast<uint32_t>(i)) = c.stored[i];
        EXPECT_STREQ(verifyNMethodMap(nm), c.fault) << c.stored.size();
        freeNMethod(nm);
    }
}

// ---------------------------------------------------------------------------------------------
// Methods emitted, run, moved and mapped
// ---------------------------------------------------------------------------------------------

// A stub in fixed space that appends its return address to captured[] and returns.
uint32_t captured[64];
// The stub uses this as the next index into captured, so runMethod has to zero it before each run.
// One run can record up to 64 sites; the longest method here reaches 7.
uint32_t capturedCount;
uint32_t captureStub() {
    // The stub lives outside the method blocks, so its address stays valid when compaction moves
    // the methods that call it.
    uint32_t a = allocateZoneTop(24);
    uint8_t* p = nmByte(nmAt(0), a);
    uint32_t cnt = addressOf(&capturedCount), buf = addressOf(captured);
    uint8_t code[24] = {0x8B, 0x0D, 0, 0, 0, 0, 0x8B, 0x04, 0x24, 0x89, 0x04, 0x8D, 0, 0, 0, 0, 0xFF, 0x05, 0, 0, 0, 0, 0xC3, 0x90};
    // The zeros at offsets 2, 12 and 18 are address fields, filled here with the counter, the
    // buffer and the counter again. A change to the bytes before a field must change its offset
    // too.
    memcpy(code + 2, &cnt, 4);
    memcpy(code + 12, &buf, 4);
    memcpy(code + 18, &cnt, 4);
    memcpy(p, code, sizeof code);
    return a;
}

// What each bytecode of a made-up method emits.
enum BcKind { bcSend, bcYoungSend, bcYoungLiteral, bcOldLiteral, bcAddress, bcCallOut };
// A bytecode's place in the list is its zero-based number; the PC table answers that number plus
// one.
struct Bc {
    BcKind kind;
    uint32_t glue;
};

// A method emitted as translation emits one: a PC table, notes through the emitter's hook, sites
// recorded at their return addresses, the map reversed behind the code.
struct Emitted {
    // Null if the allocation failed, in which case the other members are empty. The caller must
    // test it before using anything else.
    NMethod* nm;
    std::vector<uint32_t> table;   // n + 2 slots
    std::vector<uint32_t> returns; // the return address of each site, in order
    // One-based bytecode indices, parallel to returns, so they compare directly with what
    // pcTableBytecodeIndex answers.
    std::vector<uint32_t> siteBytecode;
    std::vector<uint32_t> wordAtOffset;   // offsets of the loc-prog words
    // An absolute address, just past the first code word. It goes stale when the block moves, and
    // the caller must shift it.
    uint32_t entry;
};
constexpr uint32_t bytecodeBase = 0x7000;

// Writes code from the bottom of the block and the forward map near its top, then joins the two
// with layOut once the code end is known.
Emitted emitMethod(const std::vector<Bc>& bcs, uint32_t stub, uint32_t retStub, oop selector) {
    Emitted e{};
    uint32_t n = static_cast<uint32_t>(bcs.size());
    // A send is the longest bytecode, a move and a call of 5 bytes each, so 16 bytes per bytecode
    // leave slack. The extra 16 at the front are the block header.
    uint32_t codeArea = 16 + 16 * n + 16, mapArea = n * 4 + 16;
    e.nm = allocateNMethod(codeArea + mapArea);
    if (!e.nm) return e;
    uint32_t b = nmAddress(e.nm), blockEnd = b + nmBlockSize(e.nm);
    e.nm->vmethod = oldOop(0);
    e.nm->selector = oldOop(1);
    e.nm->header |= 12u << nmFrameShift;
    e.table.assign(n + 2, 0);
    // Here the writer also gets a PC table: n slots for the bytecodes, one for the code end and
    // one spare.
    mapBegin(nmByte(nmAt(0), blockEnd - mapArea), nmByte(nmAt(0), blockEnd), e.table.data(), n + 2);
    mapSetBases(bytecodeBase, b);
    TCode code;
    tCodeInit(&code, nmByte(e.nm, nmCodeOffset), codeArea - nmCodeOffset);
    // From here on, tNote calls on this emitter go to the map writer, so literals, address words
    // and calls are recorded in the order they are emitted.
    code.note = mapNote;
    tEmitBytes(&code, reinterpret_cast<const uint8_t*>("\x90\x90\x90\x90"), 4);   // the first code word
    e.entry = tHere(&code);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bp = bytecodeBase + i;
        // Must come before the bytecode's code. For a send, mapRecordSend later replaces this code
        // start with the return address, which is the position a suspended caller holds.
        mapRecordPC(bp, tHere(&code));
        switch (bcs[i].kind) {
        case bcSend:
        case bcYoungSend: {
            oop sel = bcs[i].kind == bcYoungSend ? youngOop(3) : selector;
            tEmitMovRI(&code, regEdx, sel);
            tEmitCall(&code, stub);
            e.returns.push_back(tHere(&code));
            e.siteBytecode.push_back(i + 1);
            mapRecordSend(sel, bp, tHere(&code), bcs[i].glue, stub);
            break;
        }
        case bcYoungLiteral:
        case bcOldLiteral:
            tEmitMovRI(&code, regEax, bcs[i].kind == bcYoungLiteral ? youngOop(4) : oldOop(4));
            // The noted position is the move's operand, the last four bytes emitted. Old and young
            // literals are noted alike.
            tNote(&code, mapNewLitByte, tHere(&code) - 4);
            break;
        case bcAddress:
            // Points into the method's own block, so its value must change by the same amount as
            // the block when that moves.
            tEmitMovRI(&code, regEax, b + nmCodeOffset + 4 * i);
            tNote(&code, mapLocProgByte, tHere(&code) - 4);
            e.wordAtOffset.push_back(tHere(&code) - 4 - b);
            break;
        // The call is relative to its own position but its target stays fixed, so the map has to
        // name it for the displacement to be corrected after a move.
        case bcCallOut: tNote(&code, mapRelCallByte, tEmitCall(&code, retStub)); break;
        }
    }
    // Fills slot n with the code end, which gives that position the index n + 1.
    mapRecordPC(bytecodeBase + n, tHere(&code));
    tEmitRet(&code, 0);
    EXPECT_TRUE(tCodeOk(&code));
    // The map must be closed before layOut, because the end byte is copied and reversed with the
    // rest.
    uint8_t* stop = mapEnd(0);
    EXPECT_NE(stop, nullptr);
    layOut(e.nm, tHere(&code), mapWriter.start, stop, 0);
    const char* fault = verifyNMethodMap(e.nm);
    EXPECT_EQ(fault, nullptr) << fault;
    return e;
}

// Runs an emitted method from its entry and answers the return addresses its sites reached.
std::vector<uint32_t> runMethod(uint32_t entry) {
    capturedCount = 0;
    reinterpret_cast<void (*)()>(static_cast<uintptr_t>(entry))();
    return std::vector<uint32_t>(captured, captured + capturedCount);
}

// The PC table facts of an emitted method without a primitive.
PCTable tableOf(const Emitted& e) {
    // Subtracting the two extra slots gives n back. The body start is stored relative to the
    // block, so the same facts hold after a move.
    return PCTable{e.table.data(), static_cast<uint32_t>(e.table.size() - 2), nmBlockSize(e.nm), false,
                   e.entry - nmAddress(e.nm), 0};
}

TEST_F(MapTest, PCsReachedByRunningCodeMapToTheirBytecodesAndBackBeforeAndAfterAMove) {
    uint32_t stub = captureStub(), retStub = allocateZoneTop(4);
    *nmByte(nmAt(0), retStub) = 0xC3;
    std::vector<Bc> bcs = {{bcSend, 0},  {bcAddress, 0},     {bcOldLiteral, 0}, {bcSend, 11},      {bcYoungLiteral, 0},
                           {bcCallOut, 0}, {bcYoungSend, 7}, {bcSend, 1},       {bcAddress, 0},    {bcYoungSend, 10},
                           {bcCallOut, 0}, {bcSend, 19},     {bcSend, 3},       {bcOldLiteral, 0}};
    // Allocated first so that it lies below the method; freeing it later gives compaction room to
    // slide the method down.
    NMethod* hole = allocateNMethod(200);
    ASSERT_NE(hole, nullptr);
    Emitted e = emitMethod(bcs, stub, retStub, oldOop(5));
    ASSERT_NE(e.nm, nullptr);
    EXPECT_NE(e.nm->header & nmHasNewRefBit, 0u);
    PCTable t = tableOf(e);

    uint32_t oldB = nmAddress(e.nm);
    // Offsets recorded against the block start before the move.
    std::vector<uint32_t> returnOffsets;
    for (uint32_t r : e.returns) returnOffsets.push_back(r - oldB);
    std::vector<uint32_t> wordValues;
    // Each address word is kept as a distance from its block start. After a correct move that
    // distance is unchanged, though the word itself isn't.
    for (uint32_t off : e.wordAtOffset) wordValues.push_back(*wordAt(oldB + off) - oldB);

    // Captures e by reference, so the second call runs whatever entry is set by then. Positions
    // are compared as offsets from b, which lets one set of expectations serve both places.
    auto check = [&](uint32_t b, const char* when) {
        std::vector<uint32_t> reached = runMethod(e.entry);
        ASSERT_EQ(reached.size(), returnOffsets.size()) << when;
        for (size_t k = 0; k < reached.size(); k++) {
            uint32_t offset = reached[k] - b;
            EXPECT_EQ(offset, returnOffsets[k]) << when << " site " << k;
            int32_t index = pcTableBytecodeIndex(t, offset);
            EXPECT_EQ(index, static_cast<int32_t>(e.siteBytecode[k])) << when << " site " << k;
            // The way back must give the return address and not the code start, so a resumed frame
            // continues after its call.
            EXPECT_EQ(pcTableNativeOffset(t, static_cast<uint32_t>(index)), static_cast<int32_t>(offset)) << when;
            const SendGlueEntry* g = nullptr;
            uint8_t bytes[4];
            ASSERT_GE(nmMapAtPC(nmAt(b), reached[k], bytes, sizeof bytes, &g), 1u) << when;
            EXPECT_EQ(g, &sendGlueEntries[bcs[e.siteBytecode[k] - 1].glue]) << when << " site " << k;
        }
        for (size_t i = 0; i < wordValues.size(); i++)
            EXPECT_EQ(*wordAt(b + e.wordAtOffset[i]) - b, wordValues[i]) << when << " address word " << i;
    };
    check(oldB, "in place");
    // A bytecode's code start maps to its index unless a send before it returns there; the code
    // end maps to n + 1.
    auto isSend = [&](uint32_t i) { return bcs[i].kind == bcSend || bcs[i].kind == bcYoungSend; };
    for (uint32_t i = 1; i < bcs.size(); i++)
        if (!isSend(i) && !isSend(i - 1))
            EXPECT_EQ(pcTableBytecodeIndex(t, static_cast<uint32_t>(pcTableNativeOffset(t, i + 1))), static_cast<int32_t>(i + 1));
    // The list ends with a literal, so no send returns at the code end and the lookup answers 15
    // for the 14 bytecodes.
    EXPECT_EQ(pcTableBytecodeIndex(t, e.table[bcs.size()]), static_cast<int32_t>(bcs.size() + 1));

    // The compaction slides the block down over the hole; the code runs and maps the same.
    uint32_t shift = nmBlockSize(hole);
    freeNMethod(hole);
    compactNMethodZone(0, 1);
    uint32_t newB = oldB - shift;
    ASSERT_TRUE(isNMethod(newB));
    // Must be done before the second check, which would otherwise jump to the method's former
    // place.
    e.entry -= shift;
    check(newB, "moved");
}

TEST_F(MapTest, TableLookupsAnswerTheFixedPositionsOfAPrimitiveMethod) {
    // n = 3; slot 3 holds the cannot-resume offset; slot 4 is spare.
    const uint32_t slots[5] = {0x40, 0, 0x58, 0x18, 0};
    // With a primitive, the body start 0x30 answers n + 2 = 5 and the return point 0x28 answers n
    // + 1 = 4. The cannot-resume offset 0x18 answers 1 although it is in slot 3. The other
    // direction reads the slots directly, so index 4 gives 0x18. The zero in slot 1 means no
    // position: index 2 gives -1 and offset 0 matches nothing.
    PCTable t{slots, 3, 0x100, true, 0x30, 0x28, 0x68};
    struct {
        uint32_t offset;
        int32_t index;
    } toIndex[] = {{0x30, 5}, {0x28, 4}, {0x28 - primitiveJumpSize, 1}, {0x18, 1}, {0x40, 1}, {0x58, 3}, {0x68, 1},
                   {0x44, -1}, {0x0C, -1}, {0x100, -1}, {0x0, -1}};
    for (auto& c : toIndex) EXPECT_EQ(pcTableBytecodeIndex(t, c.offset), c.index) << std::hex << c.offset;
    struct {
        uint32_t index;
        int32_t offset;
    } toOffset[] = {{1, 0x40}, {2, -1}, {3, 0x58}, {4, 0x18}, {0, -1}, {5, -1}};
    for (auto& c : toOffset) EXPECT_EQ(pcTableNativeOffset(t, c.index), c.offset) << c.index;
    // Without a primitive the body start is index 1 and the return point means nothing.
    PCTable plain{slots, 3, 0x100, false, 0x40, 0x28};
    EXPECT_EQ(pcTableBytecodeIndex(plain, 0x40), 1);
    EXPECT_EQ(pcTableBytecodeIndex(plain, 0x28), -1);
    EXPECT_EQ(pcTableBytecodeIndex(plain, 0x18), 4);
    // The spare slot, used when the last one is taken, still answers n + 1 at most.
    const uint32_t full[5] = {0x40, 0x48, 0x58, 0x60, 0x70};
    // 0x70 is in slot 4, which would be index 5 by counting, but without a primitive the answer
    // stops at n + 1 = 4.
    PCTable taken{full, 3, 0x100, false, 0x40, 0};
    EXPECT_EQ(pcTableBytecodeIndex(taken, 0x60), 4);
    EXPECT_EQ(pcTableBytecodeIndex(taken, 0x70), 4);
}

TEST_F(MapTest, YoungWordsNamedByTheMapFollowTheirObjects) {
    uint32_t stub = captureStub(), retStub = allocateZoneTop(4);
    *nmByte(nmAt(0), retStub) = 0xC3;
    struct {
        bool literalStaysYoung;
    } cases[] = {{false}, {true}};
    for (auto& c : cases) {
        Emitted e = emitMethod({{bcYoungLiteral, 0}, {bcYoungSend, 2}, {bcOldLiteral, 0}}, stub, retStub, oldOop(5));
        ASSERT_NE(e.nm, nullptr);
        ASSERT_NE(e.nm->header & nmHasNewRefBit, 0u);
        ASSERT_EQ(addToNMethodList(nmAddress(e.nm)), 1);
        // Static so that the captureless callback below can read it.
        static bool stayYoung;
        stayYoung = c.literalStaysYoung;
        // Stands in for the scavenger: it rewrites a slot that holds a moved object. The selector
        // always becomes old, while the literal becomes old or stays young depending on the case,
        // so the case alone decides whether a young reference remains.
        nmZoneLinks.followIfSurvived = [](uint32_t* slot) {
            if (*slot == youngOop(4)) *slot = stayYoung ? youngOop(9) : oldOop(6);
            else if (*slot == youngOop(3)) *slot = oldOop(7);
            return 1;
        };
        uint32_t b = nmAddress(e.nm);
        // A move is one opcode byte followed by its operand, so the first literal is at entry + 1,
        // and the old literal is 1 past the send's return address.
        uint32_t literalAt = e.entry + 1, operandAt = e.returns[0] - sendSiteOperandBack;
        uint32_t oldLiteralAt = e.returns[0] + 1;
        nMethodZoneAfterScavenge();
        nmZoneLinks.followIfSurvived = nullptr;
        EXPECT_EQ(*wordAt(literalAt), c.literalStaysYoung ? youngOop(9) : oldOop(6));
        EXPECT_EQ(*wordAt(operandAt), oldOop(7));
        EXPECT_EQ(*wordAt(oldLiteralAt), oldOop(4));
        EXPECT_EQ((e.nm->header & nmHasNewRefBit) != 0, c.literalStaysYoung);
        // A list entry takes 4 bytes. The method stays listed while it still holds a young
        // reference and is dropped once its last one has become old.
        EXPECT_EQ(nmZoneTop - nmZoneList, c.literalStaysYoung ? 4u : 0u);
        EXPECT_EQ(runMethod(e.entry).size(), 1u);
        // Takes the method off the list before its block is freed, since in the second case it is
        // still there.
        filterNMethodList([](uint32_t) { return 0u; });
        freeNMethod(nmAt(b));
    }
}

}  // namespace
