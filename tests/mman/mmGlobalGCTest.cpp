// Global garbage collection: reachability across spaces, chunk bodies, weak slots and ephemerons, mark-stack
// overflow, PermSpace collection, and a random object graph collected repeatedly against a shadow model.
#include "mmScavengeKit.h"

#include "mman/mmCards.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmSweep.h"

#include <map>
#include <random>
#include <vector>

using namespace scavkit;

namespace {

// Space sizes in words: a code zone for the weak and ephemeron lists, room in every space.
SpaceSizes gcSizes(uint32_t edenWords = 8000, uint32_t survivorWords = 2000) {
    SpaceSizes z{};
    z.codeWords = 16384;
    z.survivorWords = survivorWords;
    z.edenWords = edenWords;
    z.largeWords = 8000;
    z.fixedWords = 4000;
    z.permWords = 4000;
    z.oldWords = 120000;
    return z;
}

class GlobalGCTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeapSized(sizes()));
        installOldSpaceCompaction();
        setAllPermMarks(1);
        tombstone = oopOf(oldArray(0));
        sysOopBody[weakTombstoneOopX] = tombstone;
        initFinalizationQueue();
        nodeClass = makeTestClass(formatPointers | formatIndexable);
        weakClass = makeTestClass(formatPointers | formatIndexable | formatWeak | 1);
        ephemeronClass = makeTestClass(formatPointers | formatEphemeron | 2);
        ASSERT_TRUE(nodeClass && weakClass && ephemeronClass);
    }

    // The sizes of the heap this fixture starts.
    virtual SpaceSizes sizes() { return gcSizes(); }

    // A root slot of the registry holding x.
    int32_t root(oop x) { return registerSysOop(x); }
    oop rootAt(int32_t k) { return sysOop(static_cast<uint32_t>(k)); }

    // The collection, then the verifiers; no object may stay marked outside PermSpace.
    void collect(int includePerm = 0) {
        ASSERT_EQ(globalGarbageCollect(includePerm), 1);
        ASSERT_EQ(heapFault(), "");
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes)
                ASSERT_FALSE(hdr(a)->flags & isMarkedBit) << std::hex << a;
        for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes)
            ASSERT_TRUE(hdr(a)->flags & isMarkedBit) << "PermSpace objects stay marked";
    }

    // A node of n slots with slot 0 holding id, in eden or OldSpace.
    oop node(uint32_t n, int32_t id, bool old) {
        ObjectHeader* h = old ? allocOld(nodeClass, 4 * n, flagsPointers, nil(), 1) : allocInEden(nodeClass, 4 * n, flagsPointers, nil());
        EXPECT_NE(h, nullptr);
        objBody(h)[0] = makeSmallInteger(id);
        return oopOf(h);
    }
    // An ephemeron (key, value) in eden, or in OldSpace.
    oop ephemeron(oop key, oop value, bool old) {
        uint32_t flags = flagsPointers | flagsEphemeronExtra;
        ObjectHeader* h = old ? allocOld(ephemeronClass, 8, flags, nil(), 1) : allocInEden(ephemeronClass, 8, flags, nil());
        put(oopOf(h), 0, key);
        put(oopOf(h), 1, value);
        return oopOf(h);
    }
    // Objects of a class in every space that holds headers.
    uint32_t countInstances(oop cls) {
        uint32_t n = 0;
        markNewSpaceEnds();
        for (uint32_t a = pastStart; a < pastFill; a = addressOf(nextObjectInSpace(hdr(a)))) n += hdr(a)->cls == cls;
        for (uint32_t a = edenStart; a < edenPtr; a = addressOf(nextObjectInSpace(hdr(a)))) n += hdr(a)->cls == cls;
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) n += hdr(a)->cls == cls;
        for (uint32_t a = permSpace.otLow + headerBytes; a <= permSpace.otEnd; a += headerBytes) n += hdr(a)->cls == cls;
        return n;
    }
    // Empties the finalization queue, so that each case sees only what its collection queued.
    void drainQueue() {
        for (uint32_t a = finalizationBase; a < finalizationEnd; a += 4) *wordAt(a) = nil();
        finalizationRead = finalizationWrite = finalizationBase;
    }
    // The entries pending in the finalization queue.
    std::vector<oop> queued() {
        std::vector<oop> v;
        for (uint32_t a = finalizationRead; a < finalizationWrite; a += 4) v.push_back(*wordAt(a));
        return v;
    }

    oop tombstone = 0, nodeClass = 0, weakClass = 0, ephemeronClass = 0;
};

// Live objects of new space and OldSpace survive with their contents and with every reference
// to a moved header right, chunk bodies included; garbage of every kind is freed.
TEST_F(GlobalGCTest, ReachableObjectsSurviveAndGarbageIsFreed) {
    oop a = node(4, 1, true), b = node(3, 2, false), c = node(2, 3, true);
    for (int i = 0; i < 200; i++) {
        oop g = node(3, 100 + i, i % 2 == 0);
        if (i % 3 == 0) put(g, 1, c);          // dead objects referring to live ones
        if (i % 5 == 0) put(c, 1, c);
    }
    ObjectHeader* large = allocLargeObject(sysOop(byteArrayClassOopX), 30000, flagsBytes, 0);
    ObjectHeader* fixed = allocFixedObject(sysOop(byteArrayClassOopX), 3000, flagsBytes, 0);
    ASSERT_TRUE(large && fixed);
    for (uint32_t i = 0; i < 30000 / 4; i++) objBody(large)[i] = i * 3;
    for (uint32_t i = 0; i < 3000 / 4; i++) objBody(fixed)[i] = i * 5;
    allocLargeObject(sysOop(byteArrayClassOopX), 20000, flagsBytes, 0);   // garbage chunks
    allocFixedObject(sysOop(byteArrayClassOopX), 2000, flagsBytes, 0);
    put(a, 1, b);
    put(a, 2, oopOf(large));
    put(a, 3, oopOf(fixed));
    put(b, 1, c);
    put(b, 2, a);
    put(c, 1, makeSmallInteger(77));
    int32_t ra = root(a);
    uint32_t fixedBody = fixed->dataPtr;
    for (int round = 0; round < 3; round++) {
        collect();
        a = rootAt(ra);
        b = slot(a, 1);
        c = slot(b, 1);
        EXPECT_EQ(slot(a, 0), makeSmallInteger(1));
        EXPECT_EQ(slot(b, 0), makeSmallInteger(2));
        EXPECT_EQ(slot(c, 0), makeSmallInteger(3));
        EXPECT_EQ(slot(b, 2), a);
        EXPECT_EQ(slot(c, 1), makeSmallInteger(77));
        EXPECT_EQ(countInstances(nodeClass), 3u);
        ObjectHeader* l = hdr(slot(a, 2));
        ObjectHeader* f = hdr(slot(a, 3));
        ASSERT_EQ(objDataSize(l), 30000u);
        for (uint32_t i = 0; i < 30000 / 4; i++) ASSERT_EQ(objBody(l)[i], i * 3);
        for (uint32_t i = 0; i < 3000 / 4; i++) ASSERT_EQ(objBody(f)[i], i * 5);
        EXPECT_EQ(f->dataPtr, fixedBody) << "FixedSpace bodies never move";
        EXPECT_EQ(largeUsedChunkCount(), 1u);
    }
    // Tenured owners of chunk bodies move into the holes that dead entries above them leave;
    // their bodies stay where they are (LargeSpace slides only over freed chunks).
    for (int i = 0; i < 50; i++) node(3, 500 + i, true);
    ASSERT_EQ(scavengeTenuringAll(), 1);
    oop tenuredFixed = slot(rootAt(ra), 3), tenuredLarge = slot(rootAt(ra), 2);
    ASSERT_TRUE(isOldSpaceHeader(tenuredFixed) && isOldSpaceHeader(tenuredLarge));
    uint32_t largeBody = hdr(tenuredLarge)->dataPtr;
    collect();
    a = rootAt(ra);
    EXPECT_NE(slot(a, 3), tenuredFixed) << "the FixedSpace owner's header moved";
    EXPECT_EQ(hdr(slot(a, 3))->dataPtr, fixedBody);
    EXPECT_EQ(hdr(slot(a, 2))->dataPtr, largeBody);
    for (uint32_t i = 0; i < 30000 / 4; i++) ASSERT_EQ(objBody(hdr(slot(a, 2)))[i], i * 3);
    for (uint32_t i = 0; i < 3000 / 4; i++) ASSERT_EQ(objBody(hdr(slot(a, 3)))[i], i * 5);
    // The freed room is used again: many rounds of garbage never exhaust OldSpace.
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 400; i++) ASSERT_NE(allocOld(nodeClass, 400, flagsPointers, nil(), 0), nullptr);
        collect();
    }
    EXPECT_EQ(countInstances(nodeClass), 3u);
}

// Weak slots: a referent reachable only through weak slots becomes the tombstone and its weak
// objects are queued once; strongly held referents and the strong named field stay.
TEST_F(GlobalGCTest, DeadWeakReferentsBecomeTheTombstone) {
    for (bool oldWeak : {false, true}) {
        SCOPED_TRACE(oldWeak);
        ObjectHeader* w1 = oldWeak ? allocOld(weakClass, 16, flagsWeak, nil(), 1) : allocInEden(weakClass, 16, flagsWeak, nil());
        ObjectHeader* w2 = allocOld(weakClass, 12, flagsWeak, nil(), 1);
        oop weakOnly = node(2, 10, false), weakOnlyOld = node(2, 11, true), strong = node(2, 12, false), named = node(2, 13, true);
        put(oopOf(w1), 0, named);
        put(oopOf(w1), 1, weakOnly);
        put(oopOf(w1), 2, strong);
        put(oopOf(w1), 3, weakOnlyOld);
        put(oopOf(w2), 1, weakOnly);
        put(oopOf(w2), 2, makeSmallInteger(5));
        int32_t r1 = root(oopOf(w1)), r2 = root(oopOf(w2)), rs = root(strong);
        drainQueue();
        collect();
        oop x1 = rootAt(r1), x2 = rootAt(r2);
        EXPECT_EQ(slot(slot(x1, 0), 0), makeSmallInteger(13)) << "the named field is strong";
        EXPECT_EQ(slot(x1, 1), tombstone);
        EXPECT_EQ(slot(x1, 2), rootAt(rs));
        EXPECT_EQ(slot(x1, 3), tombstone);
        EXPECT_EQ(slot(x2, 1), tombstone);
        EXPECT_EQ(slot(x2, 2), makeSmallInteger(5));
        std::vector<oop> q = queued();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_TRUE((q[0] == x1 && q[1] == x2) || (q[0] == x2 && q[1] == x1));
        // A second collection finds nothing more to replace and queues nothing.
        collect();
        EXPECT_EQ(finalizationPending(), 2u);
        for (int32_t k : {r1, r2, rs}) sysOopBody[k] = nil();
    }
}

// A large object remembered by card keeps its marks through a collection that moves its header,
// and the entry of a dead one goes with it.
TEST_F(GlobalGCTest, CardMarksFollowTheirObjectsThroughCompaction) {
    for (int i = 0; i < 200; i++) node(3, -i, true);   // garbage in front of the survivors
    int32_t k = root(node(1100, 1, true));
    oop dead = node(1100, 2, true);
    put(rootAt(k), 900, node(2, 3, false));
    put(dead, 5, node(2, 4, false));
    ASSERT_EQ(cardedCount, 2u);
    oop before = rootAt(k);
    collect();
    EXPECT_NE(rootAt(k), before) << "the header moved";
    ASSERT_EQ(cardedCount, 1u);
    EXPECT_EQ(cardedObjects[0].object, rootAt(k));
    EXPECT_TRUE(cardIsSet(&cardedObjects[0], 900 / cardSlots));
    EXPECT_EQ(objBody(hdr(slot(rootAt(k), 900)))[0], makeSmallInteger(3));
}

// Ephemerons: a key reachable only through its own value is queued, loses the ephemeron bits,
// and key and value survive; a key held from elsewhere keeps the ephemeron as it is.
TEST_F(GlobalGCTest, EphemeronsWithDeadKeysAreQueuedAndKeepKeyAndValue) {
    for (bool old : {false, true}) {
        SCOPED_TRACE(old);
        oop key = node(2, 20, !old), value = node(2, 21, old);
        put(value, 1, key);
        oop e = ephemeron(key, value, old);
        oop liveKey = node(2, 22, old), otherValue = node(2, 23, !old);
        oop e2 = ephemeron(liveKey, otherValue, !old);
        // A chain of ephemerons: the second's key is reachable only through the first's value.
        oop k3 = node(2, 24, old), v3 = node(2, 25, old), v4 = node(2, 26, old);
        oop e4 = ephemeron(v3, v4, old);
        put(v3, 1, e4);
        oop e3 = ephemeron(k3, v3, old);
        int32_t re = root(e), re2 = root(e2), rk = root(liveKey), re3 = root(e3), rk3 = root(k3);
        drainQueue();
        collect();
        e = rootAt(re);
        EXPECT_EQ(slot(slot(e, 0), 0), makeSmallInteger(20));
        EXPECT_EQ(slot(slot(e, 1), 0), makeSmallInteger(21));
        EXPECT_EQ(slot(slot(e, 1), 1), slot(e, 0));
        EXPECT_FALSE(hdr(e)->flags & (isGCSpecialBit | ephemeronNotWeakBit)) << "now an ordinary object";
        e2 = rootAt(re2);
        EXPECT_EQ(slot(e2, 0), rootAt(rk));
        EXPECT_EQ(slot(slot(e2, 1), 0), makeSmallInteger(23));
        EXPECT_TRUE(hdr(e2)->flags & ephemeronNotWeakBit);
        e3 = rootAt(re3);
        EXPECT_EQ(slot(e3, 0), rootAt(rk3));
        EXPECT_EQ(slot(slot(slot(slot(e3, 1), 1), 1), 0), makeSmallInteger(26)) << "e4 was traced once its key was";
        std::vector<oop> q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0], e);
        for (int32_t k : {re, re2, rk, re3, rk3}) sysOopBody[k] = nil();
    }
}

// A mark stack far smaller than the graph overflows at once; rescans still mark exactly the
// reachable objects, wide and deep structures alike.
class TinyNewSpaceGCTest : public GlobalGCTest {
protected:
    SpaceSizes sizes() override { return gcSizes(300, 200); }
};

TEST_F(TinyNewSpaceGCTest, MarkStackOverflowStillMarksExactlyTheReachable) {
    const int32_t wide = 3000;
    oop fan = oopOf(allocOld(nodeClass, 4 * (wide + 1), flagsPointers, nil(), 1));
    objBody(hdr(fan))[0] = makeSmallInteger(-1);
    int32_t rf = root(fan);
    oop chainHead = nil();
    for (int32_t i = 0; i < wide; i++) {
        oop n = node(3, i, true);
        put(fan, static_cast<uint32_t>(i + 1), n);
        if (i % 2) put(n, 1, node(2, wide + i, true));      // one level deeper
        node(2, -100 - i, true);                            // garbage
        put(n, 2, chainHead);
        if (i % 100 == 0) chainHead = n;
    }
    oop weak = oopOf(allocOld(weakClass, 12, flagsWeak, nil(), 1));
    put(weak, 1, slot(fan, 5));
    put(weak, 2, node(2, -5, true));
    int32_t rw = root(weak);
    collect();
    EXPECT_LT((markStackLimit - markStackBase) / 4, uint32_t(wide) / 4) << "the stack was far too small";
    EXPECT_EQ(countInstances(nodeClass), uint32_t(wide + 1 + wide / 2));
    fan = rootAt(rf);
    for (int32_t i = 0; i < wide; i++) {
        oop n = slot(fan, static_cast<uint32_t>(i + 1));
        ASSERT_EQ(slot(n, 0), makeSmallInteger(i));
        if (i % 2) ASSERT_EQ(slot(slot(n, 1), 0), makeSmallInteger(wide + i));
    }
    EXPECT_EQ(slot(rootAt(rw), 1), slot(fan, 5));
    EXPECT_EQ(slot(rootAt(rw), 2), tombstone);
}

// Collecting PermSpace too: unreferenced PermSpace objects go, referenced ones stay intact (and
// may move), references between the spaces follow, and every PermSpace object is marked again.
TEST_F(GlobalGCTest, PermSpaceCollectionFreesUnreferencedPermObjects) {
    ObjectHeader* kept = permArray(3);
    ObjectHeader* gone = permArray(2);
    ObjectHeader* alsoGone = permArray(40);
    ASSERT_TRUE(kept && gone && alsoGone);
    setAllPermMarks(1);
    oop old = node(2, 30, true);
    put(oopOf(kept), 0, old);
    put(oopOf(kept), 1, makeSmallInteger(31));
    put(old, 1, oopOf(kept));
    put(oopOf(gone), 0, node(2, 32, true));
    int32_t ro = root(old);
    uint32_t permEntries = (permSpace.otEnd - permSpace.otLow) / headerBytes;
    collect(0);
    EXPECT_EQ((permSpace.otEnd - permSpace.otLow) / headerBytes, permEntries) << "PermSpace counts as marked";
    collect(1);
    EXPECT_EQ((permSpace.otEnd - permSpace.otLow) / headerBytes, permEntries - 2);
    EXPECT_EQ(countInstances(nodeClass), 1u);
    old = rootAt(ro);
    oop k = slot(old, 1);
    ASSERT_TRUE(isPermSpaceHeader(k));
    EXPECT_EQ(slot(k, 0), old);
    EXPECT_EQ(slot(k, 1), makeSmallInteger(31));
    collect(0);
    EXPECT_EQ(slot(slot(rootAt(ro), 1), 0), rootAt(ro));
}

// A seeded random graph of new-space and OldSpace nodes with strong and weak edges, mutated and
// collected round after round, compared with a shadow model of reachability and tombstones.
TEST_F(GlobalGCTest, RandomGraphCollectedRepeatedlyAgainstAShadowModel) {
    constexpr int tomb = -2;
    struct Node {
        bool weak;
        std::vector<int> edges;   // slot 1..; -1 nil, tomb the tombstone
    };
    std::mt19937 rng(99);
    std::vector<Node> nodes;
    std::map<int, oop> where;
    auto makeNode = [&]() {
        int id = static_cast<int>(nodes.size());
        Node n;
        n.weak = rng() % 5 == 0;
        uint32_t size = rng() % 12 == 0 ? 600 : 2 + rng() % 6;
        bool old = rng() % 2;
        ObjectHeader* h;
        if (n.weak) h = old ? allocOld(weakClass, 4 * size, flagsWeak, nil(), 1) : allocInEden(weakClass, 4 * size, flagsWeak, nil());
        else h = old ? allocOld(nodeClass, 4 * size, flagsPointers, nil(), 1) : allocInEden(nodeClass, 4 * size, flagsPointers, nil());
        ASSERT_NE(h, nullptr);
        objBody(h)[0] = makeSmallInteger(id);
        n.edges.assign(size - 1, -1);
        nodes.push_back(n);
        where[id] = oopOf(h);
    };
    std::vector<int32_t> rootSlots;
    for (int i = 0; i < 6; i++) rootSlots.push_back(root(nil()));
    std::vector<int> roots(rootSlots.size(), -1);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 150; i++) makeNode();
        std::vector<int> existing;
        for (auto& [id, x] : where) existing.push_back(id);
        for (int i = 0; i < 400; i++) {
            int from = existing[rng() % existing.size()];
            int to = rng() % 6 == 0 ? -1 : existing[rng() % existing.size()];
            uint32_t k = rng() % nodes[from].edges.size();
            nodes[from].edges[k] = to;
            put(where[from], k + 1, to < 0 ? nil() : where[to]);
        }
        for (size_t r = 0; r < roots.size(); r++) {
            if (rng() % 3 == 0) roots[r] = existing[rng() % existing.size()];
            sysOopAtPut(roots[r] < 0 ? nil() : where[roots[r]], static_cast<uint32_t>(rootSlots[r]));
        }
        // Strong reachability in the shadow; weak edges to unreachable nodes become tombstones.
        std::vector<bool> live(nodes.size(), false);
        std::vector<int> work(roots.begin(), roots.end());
        while (!work.empty()) {
            int n = work.back();
            work.pop_back();
            if (n < 0 || live[n]) continue;
            live[n] = true;
            if (!nodes[n].weak)
                for (int t : nodes[n].edges) work.push_back(t);
        }
        for (size_t n = 0; n < nodes.size(); n++)
            if (live[n] && nodes[n].weak)
                for (int& t : nodes[n].edges)
                    if (t >= 0 && !live[t]) t = tomb;
        collect();
        where.clear();
        markNewSpaceEnds();
        auto note = [&](uint32_t a) {
            oop c = hdr(a)->cls;
            if (c == nodeClass || c == weakClass) where[smallIntegerValue(objBody(hdr(a))[0])] = a;
        };
        for (uint32_t a = pastStart; a < pastFill; a = addressOf(nextObjectInSpace(hdr(a)))) note(a);
        writeBackSegmentCache();
        for (SpaceRecord* s = firstSegment; s; s = s->next)
            for (uint32_t a = s->otLow + headerBytes; a <= s->otEnd; a += headerBytes) note(a);
        ASSERT_EQ(where.size(), static_cast<size_t>(std::count(live.begin(), live.end(), true)));
        for (auto& [id, x] : where) {
            ASSERT_TRUE(live[id]) << "node " << id << " should be gone";
            const Node& n = nodes[id];
            ASSERT_EQ(objDataSize(hdr(x)), 4 * (n.edges.size() + 1));
            for (size_t k = 0; k < n.edges.size(); k++) {
                oop v = slot(x, static_cast<uint32_t>(k + 1));
                int t = n.edges[k];
                oop expected = t == -1 ? nil() : t == tomb ? tombstone : where.at(t);
                ASSERT_EQ(v, expected) << "node " << id << " slot " << k + 1;
            }
        }
        for (size_t n = 0; n < nodes.size(); n++)
            if (!live[n]) nodes[n].edges.assign(nodes[n].edges.size(), -1);
    }
}

}  // namespace
