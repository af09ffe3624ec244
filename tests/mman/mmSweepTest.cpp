// OldSpace sweep, unmarking and compaction: freed objects and reused room, dense tables, moved bodies and headers.
#include "mmScavengeKit.h"

#include "mman/mmSweep.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace scavkit;

namespace {

// Marks an object and everything reachable from it (class words and pointer slots).
void markReachable(oop root) {
    std::vector<oop> stack{root};
    while (!stack.empty()) {
        oop x = stack.back();
        stack.pop_back();
        if (!isObjectRef(x) || x == 0 || (hdr(x)->flags & isMarkedBit)) continue;
        ObjectHeader* h = hdr(x);
        h->flags |= isMarkedBit;
        stack.push_back(h->cls);
        if (hasPtrs(h) && h->dataPtr && sizeField(h) <= sizeCodeExtended)
            for (uint32_t i = 0, n = bodyWordsFor(objDataSize(h)); i < n; i++) stack.push_back(objBody(h)[i]);
    }
}

// Marks what the registry reaches, and the OldRt chunks, as a collector would before compacting.
void markLive() {
    setAllPermMarks(1);
    markReachable(sysOopRegistry);
    if (oldRtList) markObjectListChunks(oldRtList);
}

// Calls fn on every used entry of every segment.
template <typename Fn>
void forEachOldEntry(Fn fn) {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes)
            if (hdr(a)->cls != 0) fn(a);
}

// The segment whose data area holds the address, or 0.
SpaceRecord* segmentHolding(uint32_t a) {
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next)
        if (a >= s->dataStart && a < s->dataFill) return s;
    return nullptr;
}

class SweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap(30000));
        installOldSpaceCompaction();
    }

    // Sweeps to the end in steps of at most `entries` entries.
    uint32_t sweepAll(uint32_t entries) {
        startSweep();
        uint32_t calls = 1;
        while (!sweepStep(0, entries, 0xFFFFFFFF)) calls++;
        return calls;
    }
};

// A sweep frees unmarked objects (bodies of every size, one still in RT), keeps marked ones
// unchanged and unmarked, and the room it frees serves later allocations.
TEST_F(SweepTest, SweepFreesUnmarkedObjectsAndTheirRoomIsReused) {
    for (uint32_t step : {1u, 7u, 100000u}) {
        SCOPED_TRACE(step);
        markLive();
        std::vector<oop> kept, dead;
        for (uint32_t i = 0; i < 40; i++) {
            ObjectHeader* h = oldArray(i % 4 == 0 ? 600 : 1 + i % 5);   // 600 slots: an extended body
            for (uint32_t k = 0; k < bodyWordsFor(objDataSize(h)); k++) objBody(h)[k] = makeSmallInteger(int32_t(i * 1000 + k));
            (i % 3 ? dead : kept).push_back(oopOf(h));
        }
        oop young = oopOf(newArray(1));
        oop remembered = dead.front();
        put(remembered, 0, young);   // in RT now
        for (oop x : kept) hdr(x)->flags |= isMarkedBit;
        std::vector<oop> unmarkedEntries;
        forEachOldEntry([&](uint32_t a) {
            if (!(hdr(a)->flags & isMarkedBit)) unmarkedEntries.push_back(a);
        });
        uint32_t unmarked = static_cast<uint32_t>(unmarkedEntries.size());
        uint32_t freeBefore = freeWords;
        uint32_t calls = sweepAll(step);
        if (step == 1) EXPECT_GT(calls, 40u);
        EXPECT_EQ(sweepPointer, 0xFFFFFFFFu);
        EXPECT_EQ(sweepStats.objectsFreed, unmarked);
        EXPECT_GE(unmarked, dead.size());
        forEachOldEntry([](uint32_t a) { EXPECT_FALSE(hdr(a)->flags & isMarkedBit) << std::hex << a; });
        for (oop x : kept) {
            uint32_t i = static_cast<uint32_t>(smallIntegerValue(slot(x, 0)) / 1000);
            for (uint32_t k = 0; k < bodyWordsFor(objDataSize(hdr(x))); k++)
                ASSERT_EQ(slot(x, k), makeSmallInteger(int32_t(i * 1000 + k)));
        }
        // The remembered one stays a valid empty ByteArray until RT is pruned; the rest are free entries.
        EXPECT_EQ(hdr(remembered)->cls, sysOop(byteArrayClassOopX));
        EXPECT_EQ(objDataSize(hdr(remembered)), 0u);
        for (oop x : dead)
            if (x != remembered) EXPECT_EQ(hdr(x)->cls, 0u);
        EXPECT_GT(freeWords, freeBefore);
        ASSERT_EQ(heapFault(), "");
        // New objects take the freed entries and bodies before the gap.
        uint32_t gapBefore = totalGapWords();
        std::vector<oop> again;
        for (uint32_t i = 0; i < 10; i++) again.push_back(oopOf(oldArray(3)));
        EXPECT_EQ(totalGapWords(), gapBefore);
        for (oop x : again) EXPECT_NE(std::find(unmarkedEntries.begin(), unmarkedEntries.end(), x), unmarkedEntries.end());
        ASSERT_EQ(scavengeWith(nullptr, 1, 0), 1);   // prunes RT of the placeholder
    }
}

// Limits: no entries means nothing done; byte limits stop early and a later call continues.
TEST_F(SweepTest, StepLimitsStopAndLaterCallsContinue) {
    markLive();
    for (uint32_t i = 0; i < 20; i++) oldArray(100);
    startSweep();
    uint32_t at = sweepPointer;
    EXPECT_EQ(sweepStep(0, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(sweepPointer, at);
    EXPECT_EQ(sweepStats.objectsFreed, 0u);
    EXPECT_EQ(sweepStep(0, 0xFFFFFFFF, 1), 0);   // stops after the first freed object
    EXPECT_EQ(sweepStats.objectsFreed, 1u);
    EXPECT_EQ(sweepStats.bytesFreed, 400u);
    while (!sweepStep(0, 0xFFFFFFFF, 1000)) {}
    EXPECT_EQ(sweepStats.objectsFreed, 20u);
    EXPECT_EQ(heapFault(), "");
}

// Unmarking clears every mark whatever the step size.
TEST_F(SweepTest, UnmarkClearsEveryMark) {
    for (uint32_t i = 0; i < 50; i++) oldArray(2);
    for (uint32_t step : {5u, 16u, 1000000u}) {
        forEachOldEntry([](uint32_t a) { hdr(a)->flags |= isMarkedBit; });
        startUnmark();
        uint32_t calls = 1;
        while (!unmarkStep(0, step)) calls++;
        if (step == 5) EXPECT_GT(calls, 5u);
        forEachOldEntry([](uint32_t a) { EXPECT_FALSE(hdr(a)->flags & isMarkedBit); });
        EXPECT_EQ(entriesUnmarked, otEntryCount());
    }
}

// ---------------------------------------------------------------------------------------------
// Compaction
// ---------------------------------------------------------------------------------------------

class CompactionTest : public SweepTest {
protected:
    void SetUp() override {
        SweepTest::SetUp();
        ASSERT_EQ(growOldSpace(12000), 1);
        ASSERT_EQ(growOldSpace(12000), 1);
        nodeClass = makeTestClass(formatPointers | formatIndexable);
        byteClass = makeTestClass(formatIndexable);
    }

    // Every segment's OT dense, no free lists, nothing marked, the heap sound.
    void expectCompacted() {
        EXPECT_EQ(otFreeList, 0u);
        EXPECT_EQ(freeBlockCount, 0u);
        EXPECT_EQ(freeWords, 0u);
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) {
                ASSERT_NE(hdr(a)->cls, 0u) << "free entry in a compacted table";
                ASSERT_FALSE(hdr(a)->flags & isMarkedBit);
            }
        ASSERT_EQ(heapFault(), "");
    }

    oop nodeClass = 0, byteClass = 0;
};

// A seeded random graph of pointer and byte objects (some extended) spread over three segments,
// rooted in registry slots, compacted round after round against a shadow model.
TEST_F(CompactionTest, RandomGraphSurvivesRepeatedCompactionAgainstAShadowModel) {
    struct Node {
        bool bytes;
        uint32_t size;                // slots or bytes
        std::vector<int> edges;       // slot 1.. targets, -1 for nil
    };
    std::mt19937 rng(1234);
    std::vector<Node> nodes;
    std::map<int, oop> where;         // id -> oop, valid until the next compaction
    std::vector<SpaceRecord*> segs;
    for (SpaceRecord* s = firstSegment; s; s = s->next) segs.push_back(s);
    ASSERT_EQ(segs.size(), 3u);
    auto makeNode = [&]() {
        int id = static_cast<int>(nodes.size());
        Node n;
        n.bytes = rng() % 4 == 0;
        n.size = rng() % 10 == 0 ? 520 + rng() % 200 : 2 + rng() % 8;
        makeSegmentCurrent(segs[rng() % segs.size()]);
        ObjectHeader* h;
        if (n.bytes) {
            n.size = 4 * n.size + rng() % 4;
            h = allocOld(byteClass, n.size, flagsBytes, 0, 1);
            ASSERT_NE(h, nullptr);
            for (uint32_t k = 0; k < n.size; k++) reinterpret_cast<uint8_t*>(objBody(h))[k] = uint8_t(id * 7 + k);
            objBody(h)[0] = static_cast<uint32_t>(id);
        } else {
            h = allocOld(nodeClass, 4 * n.size, flagsPointers, nil(), 1);
            ASSERT_NE(h, nullptr);
            objBody(h)[0] = makeSmallInteger(id);
            n.edges.assign(n.size - 1, -1);
        }
        nodes.push_back(n);
        where[id] = oopOf(h);
    };
    auto link = [&](int from, uint32_t k, int to) {
        nodes[from].edges[k] = to;
        objBody(hdr(where[from]))[k + 1] = to < 0 ? nil() : where[to];
    };
    std::vector<int32_t> rootSlots;
    for (int i = 0; i < 8; i++) rootSlots.push_back(registerSysOop(nil()));
    std::vector<int> roots(rootSlots.size(), -1);

    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        // Grow and rewire: new nodes, random edges among the nodes that exist now, new roots.
        for (int i = 0; i < 300; i++) makeNode();
        std::vector<int> existing;
        for (auto& [id, x] : where) existing.push_back(id);
        for (int i = 0; i < 600; i++) {
            int from = existing[rng() % existing.size()];
            if (nodes[from].bytes) continue;
            int to = rng() % 5 == 0 ? -1 : existing[rng() % existing.size()];
            link(from, rng() % nodes[from].edges.size(), to);
        }
        for (size_t r = 0; r < roots.size(); r++) {
            if (rng() % 3 == 0) roots[r] = rng() % 6 == 0 ? -1 : existing[rng() % existing.size()];
            sysOopBody[rootSlots[r]] = roots[r] < 0 ? nil() : where[roots[r]];
        }
        // The shadow's reachable set.
        std::vector<bool> live(nodes.size(), false);
        std::vector<int> work;
        for (int r : roots)
            if (r >= 0) work.push_back(r);
        while (!work.empty()) {
            int n = work.back();
            work.pop_back();
            if (live[n]) continue;
            live[n] = true;
            for (int t : nodes[n].edges)
                if (t >= 0) work.push_back(t);
        }
        markLive();
        compactOldSpace(0);
        expectCompacted();
        // Find the survivors by their ids and compare them with the shadow.
        where.clear();
        forEachOldEntry([&](uint32_t a) {
            ObjectHeader* h = hdr(a);
            if (h->cls == nodeClass) where[smallIntegerValue(objBody(h)[0])] = a;
            if (h->cls == byteClass) where[static_cast<int>(objBody(h)[0])] = a;
        });
        size_t liveCount = static_cast<size_t>(std::count(live.begin(), live.end(), true));
        ASSERT_EQ(where.size(), liveCount);
        for (auto& [id, x] : where) {
            ASSERT_TRUE(live[id]) << "dead node " << id << " survived";
            const Node& n = nodes[id];
            ObjectHeader* h = hdr(x);
            if (n.bytes) {
                ASSERT_EQ(objDataSize(h), n.size);
                for (uint32_t k = 4; k < n.size; k++) ASSERT_EQ(reinterpret_cast<uint8_t*>(objBody(h))[k], uint8_t(id * 7 + k));
            } else {
                ASSERT_EQ(objDataSize(h), 4 * n.size);
                for (size_t k = 0; k < n.edges.size(); k++) {
                    oop v = objBody(h)[k + 1];
                    if (n.edges[k] < 0) ASSERT_EQ(v, nil());
                    else ASSERT_EQ(v, where.at(n.edges[k])) << "node " << id << " slot " << k + 1;
                }
            }
        }
        for (size_t r = 0; r < roots.size(); r++)
            ASSERT_EQ(sysOop(rootSlots[r]), roots[r] < 0 ? nil() : where.at(roots[r]));
        for (int id = 0; id < static_cast<int>(nodes.size()); id++)
            if (!live[id]) nodes[id].edges.assign(nodes[id].edges.size(), -1);
    }
}

// A body too large for the room compaction leaves in the earlier segments stays in its own
// segment and slides down there; smaller ones behind it move into the room.
TEST_F(CompactionTest, ABodyTooLargeForTheRoomLeftStaysAndSlides) {
    writeBackSegmentCache();
    SpaceRecord* first = firstSegment;
    SpaceRecord* second = first->next;
    SpaceRecord* third = second->next;
    // The first two segments keep about 2000 words of room each; the third gets a dead body, a
    // body of 6000 words and a small live body.
    int32_t bigSlot = registerSysOop(nil());
    for (SpaceRecord* s : {first, second}) {
        int32_t ballastSlot = registerSysOop(nil());
        makeSegmentCurrent(s);
        uint32_t room = segmentGapWords(&oldCache);
        ASSERT_GT(room, 3000u);
        sysOopBody[ballastSlot] = oopOf(allocOld(byteClass, 4 * (room - 2100), flagsBytes, 0, 1));
    }
    makeSegmentCurrent(third);
    allocOld(byteClass, 400, flagsBytes, 0, 1);
    ObjectHeader* big = allocOld(nodeClass, 4 * 6000, flagsPointers, nil(), 1);
    ObjectHeader* small = allocOld(nodeClass, 40, flagsPointers, nil(), 1);
    ASSERT_TRUE(big && small);
    objBody(big)[5999] = oopOf(small);
    objBody(small)[0] = oopOf(big);
    sysOopBody[bigSlot] = oopOf(big);
    uint32_t bigBody = big->dataPtr;
    markLive();
    compactOldSpace(0);
    expectCompacted();
    ObjectHeader* b = hdr(sysOop(bigSlot));
    ASSERT_EQ(objDataSize(b), 4u * 6000);
    oop smallNow = objBody(b)[5999];
    EXPECT_EQ(objBody(hdr(smallNow))[0], oopOf(b));
    EXPECT_EQ(segmentHolding(b->dataPtr), third) << "the big body stays in its segment";
    EXPECT_LE(b->dataPtr, bigBody - 400) << "and slides over the dead body";
    EXPECT_NE(segmentHolding(hdr(smallNow)->dataPtr), third) << "the small one moves into the room";
}

// Compacting bodies alone keeps every header where it was and packs the data.
TEST_F(CompactionTest, BodyCompactionKeepsHeadersAndPacksData) {
    std::vector<oop> kept;
    for (uint32_t i = 0; i < 60; i++) {
        ObjectHeader* h = oldArray(i % 7 == 0 ? 700 : 3);
        objBody(h)[0] = makeSmallInteger(int32_t(i));
        if (i % 2) freeOldObject(h);
        else kept.push_back(oopOf(h));
    }
    for (oop x : kept) registerSysOop(x);
    uint32_t data = totalDataWords(), freed = freeWords;
    ASSERT_GT(freed, 0u);
    reclaimOldSpace();   // the scavenger's link
    EXPECT_EQ(totalDataWords(), data - freed);
    EXPECT_EQ(freeWords, 0u);
    for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(slot(kept[i], 0), makeSmallInteger(int32_t(2 * i)));
    ASSERT_EQ(heapFault(), "");
}

}  // namespace
