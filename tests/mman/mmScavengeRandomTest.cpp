// Seeded random mutator (allocate, store, drop, scavenge by every variant) against a shadow model of the object graph.
#include "mmScavengeKit.h"

#include "mman/mmCards.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace scavkit;

namespace {

// Slot values of the shadow: an object id (0 or more), or one of these.
constexpr int64_t shadowNil = -1, shadowTombstone = -2, shadowIntBase = -10;

// A kind is fixed at birth and tells how the object was asked for, not where it is now: a tenured
// ptrNew stays ptrNew. Whether an object is old is therefore read from its address. kindCount is
// only the bound for the random choice.
enum Kind { ptrNew, bytesSmall, bytesLarge, bytesFixed, weakNew, ptrOld, weakOld, ephNew, ephOld, kindCount };

// What the model knows of one object.
struct Shadow {
    Kind kind;
    uint32_t size;                // slots, or bytes for byte objects
    std::vector<int64_t> slots;   // pointer objects: slot 0 is the id (a SmallInteger) except for weak ones and ephemerons
    bool ephemeron = false;       // still an ephemeron (a dead-keyed one becomes ordinary)
};

constexpr uint32_t rootSlotsInArray = 64, cRootCount = 8, permHolders = 4, permHolderSlots = 16;

bool isEphKind(Kind k) { return k == ephNew || k == ephOld; }
bool isPtrKind(Kind k) { return k == ptrNew || k == ptrOld || k == weakNew || k == weakOld || isEphKind(k); }
// Kinds without the id in slot 0.
bool hasNoIdSlot(Kind k) { return k == weakNew || k == weakOld || isEphKind(k); }
bool isWeakKind(Kind k) { return k == weakNew || k == weakOld; }

// Drives random allocations, stores and scavenges on the real heap while repeating each change in
// a model that names objects by id instead of address. step() makes one change and may call
// collect(), which scavenges, lets applyToModel() work out who should survive, and has
// compareWithHeap() walk both graphs side by side. That walk also refills `location` with the new
// addresses, so mutation can go on only after it succeeds. The first fault ends the run.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng(seed), seed(seed) {}

    std::string run(int rounds) {
        tombstone = oopOf(oldArray(0));
        sysOopBody[weakTombstoneOopX] = tombstone;
        initFinalizationQueue();
        finalizationSemaphoreIndex = allocSysOopSlot();  // a registered Semaphore lets the queue grow
        sysOopBody[finalizationSemaphoreIndex] = oopOf(oldArray(3));
        ephemeronClass = makeTestClass(formatPointers | formatEphemeron | 3);
        rootArray = oopOf(oldArray(rootSlotsInArray));
        holders.push_back(rootArray);
        for (uint32_t i = 0; i < permHolders; i++) holders.push_back(oopOf(permArray(permHolderSlots)));
        for (uint32_t i = 0; i < cRootCount; i++) {
            // Each slot gets nil before it is registered, so that a scavenge finds a proper oop in
            // it. The registered addresses point into this Mutator, which must therefore stay
            // where it is while the heap is scavenged; starting the next heap clears the list.
            cRoots[i] = nil();
            addScavengeRootSlot(&cRoots[i]);
        }
        holderShadow.assign(holders.size(), std::vector<int64_t>());
        holderShadow[0].assign(rootSlotsInArray, shadowNil);
        for (uint32_t i = 1; i < holders.size(); i++) holderShadow[i].assign(permHolderSlots, shadowNil);
        cRootShadow.assign(cRootCount, shadowNil);
        for (round = 0; round < rounds; round++) {
            std::string bad = step();
            if (!bad.empty()) return where(bad);
            // Sampled after each step, since the count can fall again before the run ends.
            if (cardedCount > mostCarded) mostCarded = cardedCount;
        }
        // A last scavenge checks the changes made since the previous one.
        std::string bad = collect(0);
        return bad.empty() ? bad : where(bad);
    }

    uint32_t scavenges = 0, tenuredSeen = 0, weakTombstoned = 0, largeCopied = 0, deadKeyed = 0, mostCarded = 0;

private:
    std::mt19937 rng;
    uint32_t seed;
    int round = 0;
    oop tombstone = 0, rootArray = 0, ephemeronClass = 0;
    oop cRoots[cRootCount];
    std::vector<oop> holders;                       // the root Array and the PermSpace holders
    std::vector<std::vector<int64_t>> holderShadow;
    std::vector<int64_t> cRootShadow;
    std::map<int64_t, Shadow> model;
    std::unordered_map<int64_t, oop> location;      // valid until the next scavenge (old ones for good)
    std::vector<int64_t> ids;                       // the ids of `location`, for picking
    // Ids are not reused, and a failed allocation uses one up too. They start at 0 because
    // negative slot values mean nil, tombstone or an integer.
    int64_t nextId = 0;

    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }

    std::string where(const std::string& what) {
        char text[160];
        std::snprintf(text, sizeof text, "seed %u, round %d: ", seed, round);
        return text + what;
    }

    // Word i of a byte object's contents.
    static uint32_t byteWord(int64_t id, uint32_t i) { return i == 0 ? static_cast<uint32_t>(id) : static_cast<uint32_t>(id) * 7 + i; }

    // The real oop a shadow slot value stands for.
    oop realValue(int64_t v) {
        if (v == shadowNil) return nil();
        if (v == shadowTombstone) return tombstone;
        // Integer n is kept as -10 - n, so 7 is stored as -17 and comes back as -10 + 17 = 7. This
        // keeps integers apart from ids, which are 0 or more, and from the two special values.
        if (v <= shadowIntBase) return makeSmallInteger(static_cast<int32_t>(shadowIntBase - v));
        return location.at(v);
    }

    // A new object of a random kind with its contents; 0 when no space would take it.
    int64_t allocate() {
        Kind k = static_cast<Kind>(below(kindCount));
        int64_t id = nextId++;
        Shadow s{k, 0, {}};
        ObjectHeader* h = nullptr;
        switch (k) {
        case ptrNew: case ptrOld: case weakNew: case weakOld: case ephNew: case ephOld: {
            // Ephemerons have three slots, as their class format says, with the key in slot 0.
            // Other pointer objects get 1 to 12 slots, or up to 300 one time in eight; the minimum
            // of 1 leaves room for the id.
            s.size = isEphKind(k) ? 3 : 1 + below(below(8) == 0 ? 300 : 12);
            if (k == ptrOld && below(4) == 0) s.size = cardedMinSlots + below(3000);   // remembered by card
            uint32_t flags = isWeakKind(k) ? flagsWeak : isEphKind(k) ? flagsPointers | flagsEphemeronExtra : flagsPointers;
            oop cls = isWeakKind(k) ? sysOop(weakArrayClassOopX) : isEphKind(k) ? ephemeronClass : arrayClass();
            h = (k == ptrOld || k == weakOld || k == ephOld) ? allocOld(cls, 4 * s.size, flags, nil(), 0)
                                                            : allocObject(cls, 4 * s.size, flags, nil());
            // The shadow starts as all nil to match the nil fill passed to the allocators.
            s.slots.assign(s.size, shadowNil);
            s.ephemeron = isEphKind(k);
            if (h && !hasNoIdSlot(k)) {
                objBody(h)[0] = makeSmallInteger(static_cast<int32_t>(id));
                s.slots[0] = shadowIntBase - id;
            }
            break;
        }
        // A size of 0 is possible here; such an object has no word to carry its id, so only its
        // kind and size can be checked later.
        case bytesSmall: s.size = below(200); h = allocObject(sysOop(byteArrayClassOopX), s.size, flagsBytes, 0); break;
        case bytesLarge: s.size = 1025 + below(6000); h = allocObjectLargeFirst(sysOop(byteArrayClassOopX), s.size, flagsBytes, 0); break;
        default: s.size = 4 + below(600); h = allocFixedObject(sysOop(byteArrayClassOopX), s.size, flagsBytes, 0); break;
        }
        if (!h) return -1;
        if (!isPtrKind(k))
            for (uint32_t i = 0; i < bodyWordsFor(s.size); i++) objBody(h)[i] = byteWord(id, i);
        model[id] = s;
        location[id] = oopOf(h);
        ids.push_back(id);
        return id;
    }

    // A random value: an object, a SmallInteger or nil.
    int64_t randomValue() {
        uint32_t r = below(10);
        // An object dropped since the last scavenge is still in `ids` and may be picked and stored
        // again. That is sound because its address holds until the next scavenge, and
        // compareWithHeap() then leaves the dead ones out. With no objects known, this share of
        // the draws falls through to an integer.
        if (r < 7 && !ids.empty()) return ids[below(ids.size())];
        if (r < 9) return shadowIntBase - below(100000);
        return shadowNil;
    }

    // Stores v into a random slot of a holder, a C root or a known pointer object.
    void storeSomewhere(int64_t v) {
        uint32_t r = below(10);
        if (r < 3) {
            uint32_t hIndex = below(holders.size());
            uint32_t i = below(holderShadow[hIndex].size());
            // Heap objects are written through the store check so that references from old to new
            // objects get remembered; the C roots below need only a plain assignment because their
            // addresses are registered.
            put(holders[hIndex], i, realValue(v));
            holderShadow[hIndex][i] = v;
        } else if (r < 4) {
            uint32_t i = below(cRootCount);
            cRoots[i] = realValue(v);
            cRootShadow[i] = v;
        } else if (!ids.empty()) {
            int64_t t = ids[below(ids.size())];
            Shadow& s = model.at(t);
            if (!isPtrKind(s.kind)) return;
            // Slot 0 is spared where it holds the id, so an ordinary object with a single slot
            // takes no store. Weak objects and ephemerons can be changed in any slot, which also
            // gives ephemerons new keys.
            uint32_t first = hasNoIdSlot(s.kind) ? 0 : 1;
            if (s.size <= first) return;
            uint32_t i = first + below(s.size - first);
            put(location.at(t), i, realValue(v));
            s.slots[i] = v;
        }
    }

    std::string step() {
        // Out of 100 steps about 40 allocate, 35 store a random value, 15 store nil to create
        // garbage, 2 scavenge by a random variant and 1 sets a past limit below 3000 words. The
        // remainder only look for a pending scavenge request.
        uint32_t r = below(100);
        if (r < 40) {
            int64_t id = allocate();
            if (id >= 0) storeSomewhere(id);
        } else if (r < 75) {
            storeSomewhere(randomValue());
        } else if (r < 90) {
            storeSomewhere(shadowNil);
        } else if (r < 92) {
            return collect(static_cast<int>(below(8)));
        } else if (r < 93) {
            setPastLimit(4 * below(3000));
        }
        // Unequal counts mean that a scavenge was requested and not yet served. It is run here,
        // between changes, where no address is held in a local variable.
        if (memInterruptRequests[scavengeInterrupt] != scavengeServiceCount) return collect(4);
        return "";
    }

    // Runs one scavenge variant, then checks the heap and the graph against the model.
    std::string collect(int variant) {
        std::unordered_map<int64_t, bool> wasOld;
        // Must be noted before the scavenge, because `location` holds outdated addresses for moved
        // objects afterwards.
        for (auto& [id, s] : model) wasOld[id] = !isNewSpaceHeader(location.at(id));
        // Kind 0 marks the variants expected to treat weak slots and ephemeron keys as weak; with
        // kind 1 the model follows them like ordinary slots, so no tombstones or dead keys are
        // expected.
        int kind = 1, ran = 1;
        switch (variant) {
        case 0: ran = scavengeWith(nullptr, 1, 0); kind = 0; break;
        case 1: ran = scavenge(); break;
        case 2: ran = scavengeTenuringAll(); break;
        case 3: tenureAllAndTestEmpty(); kind = 0; break;
        case 4: if (below(4) == 0) rtOverflowed = 1; scavengeOnInterrupt(); kind = 0; break;
        case 5: ran = scavengeTenuringPair(realValue(randomValue()), realValue(randomValue())); break;
        case 6: ran = scavengeTenuringInstancesOf(sysOop(weakArrayClassOopX)); break;
        default: ran = scavengeTenuringReferrersOf(realValue(randomValue())); break;
        }
        if (!ran) return "";   // refused: nothing moved
        scavenges++;
        std::string fault = heapFault();
        if (!fault.empty()) return "after variant " + std::to_string(variant) + ": " + fault;
        // An entry whose object no longer refers to new space should have been dropped by the
        // scavenge.
        for (uint32_t k = 0; k < rtCount(); k++)
            if (!objectRefersToNew(hdr(rtEntry(k)))) return "RT entry refers to no new object after variant " + std::to_string(variant);
        applyToModel(kind, wasOld);
        return compareWithHeap(wasOld);
    }

    // The model's own collection: strong reachability from the roots and from every old object,
    // ephemerons traced once their keys are reached, then the dead-keyed ones traced in full.
    void applyToModel(int kind, std::unordered_map<int64_t, bool>& wasOld) {
        std::unordered_map<int64_t, bool> reached, preMark;
        std::deque<int64_t> queue;
        std::vector<int64_t> pending;
        bool searching = true;
        auto reach = [&](int64_t v) {
            if (v >= 0 && !reached[v]) {
                reached[v] = true;
                queue.push_back(v);
            }
        };
        auto keyReached = [&](const Shadow& s, const std::unordered_map<int64_t, bool>& set) {
            int64_t k = s.slots[0];
            // A key that is nil, a tombstone or an integer cannot die, so it counts as reached.
            if (k < 0) return true;
            auto it = set.find(k);
            return it != set.end() && it->second;
        };
        auto drain = [&] {
            while (!queue.empty()) {
                int64_t id = queue.front();
                queue.pop_front();
                Shadow& s = model.at(id);
                if (!isPtrKind(s.kind) || (kind == 0 && isWeakKind(s.kind))) continue;
                if (kind == 0 && s.ephemeron) {
                    // During the search an ephemeron is set aside untraced, since its key may be
                    // reached later by another path. Once the search is over, one that turns up
                    // late is judged by `preMark` and traced in full either way.
                    if (searching) {
                        pending.push_back(id);
                        continue;
                    }
                    if (!keyReached(s, preMark)) s.ephemeron = false;  // dead-keyed, found late
                }
                for (int64_t v : s.slots) reach(v);
            }
        };
        for (auto& h : holderShadow) for (int64_t v : h) reach(v);
        for (int64_t v : cRootShadow) reach(v);
        // A scavenge does not reclaim OldSpace, so an object that was old beforehand survives even
        // if nothing refers to it, and keeps alive what it refers to.
        for (auto& [id, s] : model) if (wasOld[id]) reach(id);
        drain();
        // Repeats until a pass finds no newly reached key, because tracing one ephemeron can reach
        // the key of another. If A has a live key and holds M, and B has M as its key, B is
        // accepted only after A, in the same pass or the next.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < pending.size(); i++) {
                Shadow& s = model.at(pending[i]);
                if (!keyReached(s, reached)) continue;
                for (int64_t v : s.slots) reach(v);
                // Steps back so that the element moving into the gap is looked at too. At index 0
                // the unsigned value wraps round and the loop's increment brings it back to 0.
                pending.erase(pending.begin() + static_cast<long>(i--));
                changed = true;
            }
            drain();
        }
        // The copy is taken before the dead-keyed ephemerons are traced. Tracing them reaches
        // their own keys, so `reached` would afterwards make a dead key look alive.
        preMark = reached;
        searching = false;
        for (int64_t id : pending) {
            Shadow& s = model.at(id);
            // A dead-keyed ephemeron becomes an ordinary object, and its key and other slots
            // survive this scavenge.
            s.ephemeron = false;
            for (int64_t v : s.slots) reach(v);
        }
        drain();
        deadKeyed += static_cast<uint32_t>(pending.size());
        for (auto it = model.begin(); it != model.end();) {
            // Erasing in the same pass is harmless: the weak slots below consult `reached`, not
            // the model entry of the object they refer to.
            if (!reached[it->first]) {
                it = model.erase(it);
                continue;
            }
            Shadow& s = it->second;
            if (kind == 0 && isWeakKind(s.kind))
                for (int64_t& v : s.slots)
                    if (v >= 0 && !reached[v] && !wasOld[v]) {
                        v = shadowTombstone;
                        weakTombstoned++;
                    }
            ++it;
        }
    }

    // Walks the heap from the same roots as the model, pairing objects with ids.
    std::string compareWithHeap(std::unordered_map<int64_t, bool>& wasOld) {
        std::unordered_map<int64_t, oop> found;
        std::unordered_map<oop, int64_t> owner;
        std::deque<int64_t> queue;
        std::string bad;
        // Matches one model value with one real oop and queues an object the first time it is met.
        // The two maps check both directions: `found` catches an object copied twice, `owner`
        // catches two objects merged at one address. Only the first fault is kept.
        auto pair = [&](int64_t v, oop real, const char* from) {
            if (!bad.empty()) return;
            if (v < 0) {
                if (realValue(v) != real) bad = std::string("slot value differs from the model in ") + from;
                return;
            }
            if (!isObjectRef(real)) {
                bad = "object " + std::to_string(v) + " became an immediate in " + from;
                return;
            }
            auto f = found.find(v);
            if (f != found.end()) {
                if (f->second != real) bad = "object " + std::to_string(v) + " reached at two addresses";
                return;
            }
            auto o = owner.find(real);
            if (o != owner.end()) {
                bad = "objects " + std::to_string(v) + " and " + std::to_string(o->second) + " share one address";
                return;
            }
            found[v] = real;
            owner[real] = v;
            queue.push_back(v);
        };
        for (uint32_t h = 0; h < holders.size(); h++)
            for (uint32_t i = 0; i < holderShadow[h].size(); i++) pair(holderShadow[h][i], slot(holders[h], i), "a holder");
        for (uint32_t i = 0; i < cRootCount; i++) pair(cRootShadow[i], cRoots[i], "a C root");
        // Old objects start the walk as they do in the model, and their addresses from before the
        // scavenge still hold.
        for (auto& [id, s] : model)
            if (wasOld[id]) pair(id, location.at(id), "an old object");
        while (!queue.empty() && bad.empty()) {
            int64_t id = queue.front();
            queue.pop_front();
            const Shadow& s = model.at(id);
            ObjectHeader* h = hdr(found[id]);
            bool ptrs = isPtrKind(s.kind);
            uint32_t bytes = ptrs ? 4 * s.size : s.size;
            if (h->cls == 0 || hasPtrs(h) != ptrs || objDataSize(h) != bytes)
                return "object " + std::to_string(id) + " changed its kind or size";
            if (isEphKind(s.kind) && ((h->flags & flagsEphemeronExtra) == flagsEphemeronExtra) != s.ephemeron)
                return "ephemeron " + std::to_string(id) + (s.ephemeron ? " lost its bits" : " was not found dead-keyed");
            // Eden is empty after a scavenge, so a survivor still in new space must lie in the
            // filled part of pastSpace.
            if (isNewSpaceHeader(found[id]) && !(found[id] >= pastStart && found[id] < pastFill))
                return "object " + std::to_string(id) + " is in new space outside pastSpace";
            // Counts an object once, at the scavenge that moved it out of new space; by the next
            // one it is listed as old.
            if (!isNewSpaceHeader(found[id]) && !wasOld[id]) tenuredSeen++;
            if (s.kind == bytesLarge && sizeField(h) == sizeCodeLarge && isNewSpaceHeader(found[id])) largeCopied++;
            if (ptrs) {
                for (uint32_t i = 0; i < s.size; i++) pair(s.slots[i], objBody(h)[i], "a pointer object");
            } else {
                for (uint32_t i = 0; i < bodyWordsFor(s.size); i++)
                    if (objBody(h)[i] != byteWord(id, i)) return "bytes of object " + std::to_string(id) + " changed";
            }
        }
        if (!bad.empty()) return bad;
        if (found.size() != model.size())
            return "heap reaches " + std::to_string(found.size()) + " objects, the model " + std::to_string(model.size());
        // Moved objects get their new addresses here, and ids of dead ones disappear from the
        // choice for later steps.
        location.clear();
        ids.clear();
        for (auto& [id, o] : found) {
            location[id] = o;
            ids.push_back(id);
        }
        return "";
    }
};

class ScavengeRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ScavengeRandomTest, EveryLiveObjectSurvivesWithItsContentsAndTheHeapStaysSound) {
    // The model never lets an old object die, so OldSpace needs room for what 20000 rounds
    // allocate there or tenure.
    ASSERT_TRUE(startHeap(1500000));
    Mutator m(GetParam());
    std::string bad = m.run(20000);
    EXPECT_EQ(bad, "");
    std::printf("%u scavenges, %u tenured objects seen, %u weak slots emptied, %u LargeSpace headers copied, %u dead keys, "
                "at most %u objects carded\n",
                m.scavenges, m.tenuredSeen, m.weakTombstoned, m.largeCopied, m.deadKeyed, m.mostCarded);
    // These guard against a run that passes without having reached the paths it is meant to
    // exercise.
    EXPECT_GT(m.scavenges, 50u);
    EXPECT_GT(m.tenuredSeen, 0u);
    EXPECT_GT(m.weakTombstoned, 0u);
    EXPECT_GT(m.deadKeyed, 0u);
    EXPECT_GT(m.mostCarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScavengeRandomTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
