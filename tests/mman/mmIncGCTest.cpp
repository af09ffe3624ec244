// Incremental mark-sweep: full cycles of a random graph against a shadow model, the write barrier,
// weak slots and ephemerons, abandoning, the failed final tenuring, blowAwayIncGC and the primitives' checks.
#include "mmScavengeKit.h"

#include "mman/mmGlobalGC.h"
#include "mman/mmIncGC.h"
#include "mman/mmSweep.h"
#include "mman/mmTenure.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace scavkit;

namespace {

class IncGCTest : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes z{};
        z.codeWords = 16384;
        z.survivorWords = 2000;
        z.edenWords = 8000;
        z.largeWords = 4000;
        z.fixedWords = 2000;
        z.permWords = 4000;
        z.oldWords = oldWords();
        ASSERT_TRUE(startHeapSized(z));
        installOldSpaceCompaction();
        connectIncGC();
        setAllPermMarks(1);
        tombstone = oopOf(oldArray(0));
        sysOopBody[weakTombstoneOopX] = tombstone;
        initFinalizationQueue();
        nodeClass = makeTestClass(formatPointers | formatIndexable | 1);
        weakClass = makeTestClass(formatPointers | formatIndexable | formatWeak | 1);
        ephemeronClass = makeTestClass(formatPointers | formatEphemeron | 2);
        ASSERT_TRUE(nodeClass && weakClass && ephemeronClass);
    }
    virtual uint32_t oldWords() { return 120000; }

    // A node of n slots, slot 0 holding id, in eden or OldSpace.
    oop node(uint32_t n, int32_t id, bool old, bool weak = false) {
        oop cls = weak ? weakClass : nodeClass;
        uint32_t flags = weak ? flagsWeak : flagsPointers;
        ObjectHeader* h = old ? allocOld(cls, 4 * n, flags, nil(), 1) : allocInEden(cls, 4 * n, flags, nil());
        EXPECT_NE(h, nullptr);
        if (!h) return nil();
        objBody(h)[0] = makeSmallInteger(id);
        return oopOf(h);
    }
    // An OldSpace ephemeron (key, value).
    oop ephemeron(oop key, oop value) {
        ObjectHeader* h = allocOld(ephemeronClass, 8, flagsPointers | flagsEphemeronExtra, nil(), 1);
        EXPECT_NE(h, nullptr);
        put(oopOf(h), 0, key);
        put(oopOf(h), 1, value);
        return oopOf(h);
    }
    int32_t root(oop x) { return registerSysOop(x); }
    oop rootAt(int32_t k) { return sysOop(static_cast<uint32_t>(k)); }

    // One step, then the verifiers.
    int step(uint32_t objects, uint32_t bytes = noLimit) {
        int done = incMarkSweep(0, objects, bytes);
        EXPECT_EQ(heapFault(), "") << "state " << static_cast<char>(incGCState);
        return done;
    }
    // Steps with the budget until a cycle completes; answers the steps taken.
    int cycle(uint32_t objects) {
        for (int n = 1; n < 100000; n++)
            if (step(objects)) return n;
        ADD_FAILURE() << "the cycle never completed";
        return 0;
    }
    // True when some OldSpace entry is marked.
    bool anyOldMarked() {
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes)
                if (hdr(a)->cls != 0 && (hdr(a)->flags & isMarkedBit)) return true;
        return false;
    }
    // Node ids to their current oops in new space and OldSpace.
    std::map<int, oop> findNodes() {
        std::map<int, oop> where;
        auto note = [&](uint32_t a) {
            oop c = hdr(a)->cls;
            if (c == nodeClass || c == weakClass) where[smallIntegerValue(objBody(hdr(a))[0])] = a;
        };
        markNewSpaceEnds();
        for (uint32_t a = pastStart; a < pastFill; a = addressOf(nextObjectInSpace(hdr(a)))) note(a);
        for (uint32_t a = edenStart; a < edenPtr; a = addressOf(nextObjectInSpace(hdr(a)))) note(a);
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) note(a);
        return where;
    }
    // The pending entries of the finalization queue, which is emptied first by drainQueue.
    std::vector<oop> queued() {
        std::vector<oop> v;
        for (uint32_t a = finalizationRead; a < finalizationWrite; a += 4) v.push_back(*wordAt(a));
        return v;
    }
    void drainQueue() {
        for (uint32_t a = finalizationBase; a < finalizationEnd; a += 4) *wordAt(a) = nil();
        finalizationRead = finalizationWrite = finalizationBase;
    }

    oop tombstone = 0, nodeClass = 0, weakClass = 0, ephemeronClass = 0;
};

// A seeded random graph of new-space and OldSpace nodes with strong and weak edges, collected
// cycle after cycle in small steps: stores move references between live nodes while marking (the
// barrier must gray), scavenges run between steps, nodes are allocated while marking and while
// sweeping, and one cycle is abandoned half-way. When marking ends every node reachable then is
// marked and no node unreachable at the start is; after the sweep exactly the reachable survive
// with their contents, dead weak referents hold the tombstone and no mark is left.
TEST_F(IncGCTest, RandomGraphCyclesAgainstAShadowModel) {
    constexpr int tomb = -2;
    struct Node {
        bool weak;
        std::vector<int> edges;   // slots 1..; -1 nil, tomb the tombstone
    };
    std::mt19937 rng(1234);
    std::vector<Node> nodes;
    std::map<int, oop> where;
    auto makeNode = [&](bool old) {
        int id = static_cast<int>(nodes.size());
        Node n;
        n.weak = rng() % 5 == 0;
        uint32_t size = rng() % 15 == 0 ? 700 : 2 + rng() % 6;
        where[id] = node(size, id, old, n.weak);
        n.edges.assign(size - 1, -1);
        nodes.push_back(n);
        return id;
    };
    std::vector<int32_t> rootSlots;
    for (int i = 0; i < 6; i++) rootSlots.push_back(root(nil()));
    std::vector<int> roots(rootSlots.size(), -1);
    int32_t sweepRootSlot = root(nil());
    std::vector<int> sweepRoots;
    // Strong reachability from the roots and the nodes the sweep-time Array holds; with the queue,
    // from the weak nodes queued for finalization too (the queue is weak: those grayed when queued
    // survive, those queued before the queue was marked may go).
    auto reach = [&](bool withQueue = false) {
        std::vector<bool> live(nodes.size(), false);
        std::vector<int> work(roots.begin(), roots.end());
        work.insert(work.end(), sweepRoots.begin(), sweepRoots.end());
        if (withQueue)
            for (oop q : queued())
                if (isObjectRef(q) && hdr(q)->cls == weakClass) work.push_back(smallIntegerValue(slot(q, 0)));
        while (!work.empty()) {
            int n = work.back();
            work.pop_back();
            if (n < 0 || live[n]) continue;
            live[n] = true;
            if (!nodes[n].weak)
                for (int t : nodes[n].edges) work.push_back(t);
        }
        return live;
    };
    auto liveIds = [&](const std::vector<bool>& live) {
        std::vector<int> v;
        for (auto& [id, x] : where)
            if (live[id]) v.push_back(id);
        return v;
    };
    // Finds the nodes again; a weak slot that became the tombstone did so for an unreachable node.
    auto refind = [&]() {
        std::vector<bool> live = reach();
        where = findNodes();
        for (auto& [id, x] : where) {
            if (!live[id] || !nodes[id].weak) continue;
            for (size_t k = 0; k < nodes[id].edges.size(); k++) {
                int& t = nodes[id].edges[k];
                if (t >= 0 && slot(x, static_cast<uint32_t>(k + 1)) == tombstone) {
                    ASSERT_FALSE(live[t]) << "weak slot of " << id << " lost the reachable " << t;
                    t = tomb;
                }
            }
        }
    };
    auto store = [&](int from, uint32_t k, int to) {
        nodes[from].edges[k] = to;
        put(where.at(from), k + 1, to < 0 ? nil() : to == tomb ? tombstone : where.at(to));
    };
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        // New nodes and edges among the reachable and the new, then new roots.
        std::vector<int> fresh;
        for (int i = 0; i < 150; i++) fresh.push_back(makeNode(rng() % 3 != 0));
        std::vector<int> pool = liveIds(reach());
        pool.insert(pool.end(), fresh.begin(), fresh.end());
        for (int i = 0; i < 400; i++) {
            int from = pool[rng() % pool.size()];
            int to = rng() % 6 == 0 ? -1 : pool[rng() % pool.size()];
            store(from, rng() % nodes[from].edges.size(), to);
        }
        for (size_t r = 0; r < roots.size(); r++) {
            if (rng() % 3 == 0 || roots[r] < 0) roots[r] = pool[rng() % pool.size()];
            sysOopAtPut(where.at(roots[r]), static_cast<uint32_t>(rootSlots[r]));
        }
        sweepRoots.clear();
        sysOopAtPut(nil(), static_cast<uint32_t>(sweepRootSlot));
        drainQueue();

        if (round == 2) {
            // Marking abandoned half-way: the marks are cleared and nothing is freed.
            std::vector<bool> before = reach();
            for (int i = 0; i < 5; i++) step(3);
            ASSERT_EQ(incGCState, uint32_t(incGCMarking));
            EXPECT_EQ(primAbandonIncMark(nil()).value, nil());
            EXPECT_EQ(incGCState, uint32_t(incGCAborting));
            while (incGCState != incGCResting) EXPECT_EQ(step(rng() % 40), 0);
            EXPECT_FALSE(anyOldMarked());
            refind();
            for (size_t n = 0; n < before.size(); n++)
                if (before[n]) ASSERT_TRUE(where.count(static_cast<int>(n))) << "node " << n;
        }

        std::vector<bool> atStart = reach();
        size_t firstOfCycle = nodes.size();
        // Marking, with stores that move references and nodes allocated between steps.
        step(0);
        ASSERT_EQ(incGCState, uint32_t(incGCMarking)) << "a step of no budget only starts the cycle";
        while (incGCState == incGCMarking) {
            std::vector<int> live = liveIds(reach());
            for (int i = 0; i < 4 && !live.empty(); i++) {
                int p = live[rng() % live.size()], q = live[rng() % live.size()];
                if (nodes[p].weak) continue;
                uint32_t k = rng() % nodes[p].edges.size(), j = rng() % nodes[q].edges.size();
                int v = nodes[p].edges[k];
                if (v < 0) continue;
                store(q, j, v);
                store(p, k, -1);
            }
            if (rng() % 3 == 0 && !live.empty()) {
                int p = live[rng() % live.size()];
                if (!nodes[p].weak) store(p, rng() % nodes[p].edges.size(), makeNode(rng() % 2));
            }
            if (rng() % 7 == 0) scavenge();
            step(rng() % 25, rng() % 4 == 0 ? 200 + rng() % 2000 : noLimit);
            refind();
        }
        ASSERT_EQ(incGCState, uint32_t(incGCSweeping));
        std::vector<bool> atEnd = reach(), queueHeld = reach(true);
        for (auto& [id, x] : where) {
            if (atEnd[id]) ASSERT_TRUE(hdr(x)->flags & isMarkedBit) << "reachable node " << id << " unmarked";
            if (!atStart[id] && !queueHeld[id] && static_cast<size_t>(id) < firstOfCycle)
                ASSERT_FALSE(hdr(x)->flags & isMarkedBit) << "garbage node " << id << " marked";
        }
        // Sweeping, with nodes allocated between steps and held by an Array made meanwhile.
        oop holder = oopOf(oldArray(64));
        sysOopAtPut(holder, static_cast<uint32_t>(sweepRootSlot));
        int done = 0;
        while (!done) {
            if (sweepRoots.size() < 64) {
                int id = makeNode(true);
                put(holder, static_cast<uint32_t>(sweepRoots.size()), where.at(id));
                sweepRoots.push_back(id);
            }
            done = step(1 + rng() % 60, rng() % 3 == 0 ? 100 + rng() % 3000 : noLimit);
        }
        EXPECT_EQ(incGCState, uint32_t(incGCResting));
        EXPECT_FALSE(anyOldMarked());
        refind();
        std::vector<bool> live = reach();
        queueHeld = reach(true);
        for (size_t n = 0; n < nodes.size(); n++) {
            int id = static_cast<int>(n);
            if (live[n]) ASSERT_TRUE(where.count(id)) << "reachable node " << id << " was freed";
            if (!atStart[n] && !queueHeld[n] && n < firstOfCycle) ASSERT_FALSE(where.count(id)) << "garbage node " << id << " survived";
        }
        for (int id : liveIds(live)) {
            const Node& n = nodes[id];
            oop x = where.at(id);
            ASSERT_EQ(objDataSize(hdr(x)), 4 * (n.edges.size() + 1));
            for (size_t k = 0; k < n.edges.size(); k++) {
                int t = n.edges[k];
                oop expected = t == -1 ? nil() : t == tomb ? tombstone : where.at(t);
                ASSERT_EQ(slot(x, static_cast<uint32_t>(k + 1)), expected) << "node " << id << " slot " << k + 1;
            }
        }
    }
    EXPECT_EQ(incGCStats.cyclesCompleted, 6u);
}

// The barrier: an object hidden from the marker by moving its only reference from an object not
// yet reached into one already scanned survives the cycle.
TEST_F(IncGCTest, ObjectStoredIntoAScannedObjectDuringMarkingSurvives) {
    oop a = node(3, 1, true), b = node(2, 2, true), c = node(3, 3, true), d = node(2, 4, true);
    put(a, 1, b);
    put(c, 1, d);
    oop chain = a;
    for (int i = 0; i < 50; i++) {
        oop n = node(2, 100 + i, true);
        put(n, 1, chain);
        chain = n;
    }
    int32_t rchain = root(chain), rc = root(c);   // c is pushed last, so scanned first
    while (!(hdr(d)->flags & isMarkedBit)) step(1);   // c has been scanned
    ASSERT_EQ(incGCState, uint32_t(incGCMarking));
    ASSERT_FALSE(hdr(a)->flags & isMarkedBit) << "the chain is still being marked";
    put(c, 2, b);
    put(a, 1, nil());
    cycle(2);
    std::map<int, oop> where = findNodes();
    ASSERT_TRUE(where.count(2)) << "b was freed";
    EXPECT_EQ(slot(rootAt(rc), 2), where.at(2));
    EXPECT_EQ(slot(where.at(1), 1), nil());
    EXPECT_EQ(where.at(149), rootAt(rchain));
}

// Weak slots and ephemerons: an unreached weak referent becomes the tombstone and its weak object
// is queued once; an ephemeron whose key is reachable only through ephemerons is queued, made an
// ordinary object, and keeps key and value; one with a key held elsewhere stays as it is; a chain
// of ephemerons is traced once its first key is. Objects may start in new space.
TEST_F(IncGCTest, WeakReferentsAndEphemeronsFollowTheirRules) {
    for (bool young : {false, true}) {
        SCOPED_TRACE(young);
        drainQueue();
        oop w = node(4, 10, true, true);
        oop weakOnly = node(2, 11, !young), strong = node(2, 12, !young);
        put(w, 1, weakOnly);
        put(w, 2, strong);
        put(w, 3, makeSmallInteger(5));
        oop key = node(2, 20, true), value = node(2, 21, true);
        put(value, 1, key);
        oop e = ephemeron(key, value);
        oop liveKey = node(2, 22, true), otherValue = node(2, 23, !young);
        oop e2 = ephemeron(liveKey, otherValue);
        oop k3 = node(2, 24, true), v3 = node(2, 25, true), v4 = node(2, 26, !young);
        oop e4 = ephemeron(v3, v4);
        put(v3, 1, e4);
        oop e3 = ephemeron(k3, v3);
        std::vector<int32_t> slots = {root(w), root(strong), root(e), root(e2), root(liveKey), root(e3), root(k3)};
        cycle(3);
        std::map<int, oop> where = findNodes();
        EXPECT_FALSE(where.count(11)) << "the weakly held node is freed";
        EXPECT_EQ(slot(w, 1), tombstone);
        EXPECT_EQ(slot(w, 2), rootAt(slots[1]));
        EXPECT_EQ(slot(w, 3), makeSmallInteger(5));
        std::vector<oop> q = queued();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_TRUE((q[0] == w && q[1] == e) || (q[0] == e && q[1] == w));
        EXPECT_EQ(slot(slot(e, 0), 0), makeSmallInteger(20));
        EXPECT_EQ(slot(slot(e, 1), 1), slot(e, 0));
        EXPECT_FALSE(hdr(e)->flags & (isGCSpecialBit | ephemeronNotWeakBit)) << "now an ordinary object";
        EXPECT_TRUE(hdr(e2)->flags & ephemeronNotWeakBit);
        EXPECT_EQ(slot(slot(e2, 1), 0), makeSmallInteger(23));
        EXPECT_EQ(slot(slot(slot(slot(e3, 1), 1), 1), 0), makeSmallInteger(26)) << "e4 traced once its key was";
        // The next cycle replaces nothing more and queues nothing.
        cycle(1000);
        EXPECT_EQ(finalizationPending(), 2u);
        for (int32_t k : slots) sysOopBody[k] = nil();
    }
}

// A final tenuring that cannot empty pastSpace abandons the cycle: the marks are cleared and the
// garbage stays until a later cycle frees it.
class FullOldSpaceIncGCTest : public IncGCTest {
protected:
    uint32_t oldWords() override { return 20000; }
};

TEST_F(FullOldSpaceIncGCTest, FailedFinalTenuringAbandonsTheCycle) {
    oop keep = oopOf(newArray(400));
    int32_t rk = root(keep);
    step(0);
    ASSERT_EQ(incGCState, uint32_t(incGCMarking));
    uint32_t garbage = 0;
    while (allocOld(nodeClass, 400, flagsPointers, nil(), 1)) garbage++;
    ASSERT_GT(garbage, 0u);
    for (uint32_t i = 0; i < 400; i++) put(rootAt(rk), i, oopOf(newArray(6)));
    while (incGCState == incGCMarking) step(noLimit);
    EXPECT_EQ(incGCState, uint32_t(incGCAborting));
    while (incGCState != incGCResting) step(50);
    EXPECT_FALSE(anyOldMarked());
    EXPECT_EQ(incGCStats.cyclesCompleted, 0u);
}

// blowAwayIncGC rests the collector from every state, and a global collection may follow any step.
TEST_F(IncGCTest, BlowAwayRestsTheCollectorFromEveryState) {
    struct Case {
        uint32_t state;
        uint32_t cycles;   // cycles completed afterwards
    };
    const Case cases[] = {{incGCResting, 0}, {incGCMarking, 0}, {incGCAborting, 0}, {incGCSweeping, 1}};
    uint32_t completed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.state));
        oop x = node(3, 1, true);
        root(x);
        for (int i = 0; i < 20; i++) node(3, 100 + i, true);
        if (c.state != incGCResting) step(1);
        if (c.state == incGCAborting) undoIncMark(0, 0, 0);
        if (c.state == incGCSweeping) while (incGCState != incGCSweeping) step(1000);
        ASSERT_EQ(incGCState, c.state);
        blowAwayIncGC();
        EXPECT_EQ(incGCState, uint32_t(incGCResting));
        EXPECT_EQ(memIncMarking, 0);
        EXPECT_FALSE(anyOldMarked());
        completed += c.cycles;
        EXPECT_EQ(incGCStats.cyclesCompleted, completed);
        if (c.state != incGCResting) step(1);
        ASSERT_EQ(globalGarbageCollect(0), 1);
        EXPECT_EQ(incGCState, uint32_t(incGCResting));
        EXPECT_EQ(heapFault(), "");
    }
}

// Primitive 324's operands and 327 outside marking.
TEST_F(IncGCTest, PrimitiveOperandsAreChecked) {
    struct Case {
        oop flag, objects, bytes;
        int ok;
        uint32_t maxObjects, maxBytes;
    };
    const Case cases[] = {
        {trueOop(), nil(), nil(), 1, noLimit, noLimit},
        {falseOop(), makeSmallInteger(0), makeSmallInteger(7), 1, 0, 7},
        {nil(), nil(), nil(), 0, 0, 0},
        {trueOop(), makeSmallInteger(-1), nil(), 0, 0, 0},
        {trueOop(), nil(), trueOop(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        int flag = -1;
        uint32_t objects = 0, bytes = 0;
        ASSERT_EQ(decodeIncStepOperands(c.flag, c.objects, c.bytes, &flag, &objects, &bytes), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(flag, c.flag == trueOop());
        EXPECT_EQ(objects, c.maxObjects);
        EXPECT_EQ(bytes, c.maxBytes);
    }
    for (uint32_t state : {incGCResting, incGCSweeping}) {
        while (incGCState != state) step(1000);
        EXPECT_EQ(primAbandonIncMark(nil()).failCode, 0);
        EXPECT_EQ(incGCState, state);
    }
}

}  // namespace
