// Scavenger weak rules: tombstones in weak slots, dead-keyed ephemerons queued once, the finalization queue's overflow.
#include "mmScavengeKit.h"

#include <vector>

using namespace scavkit;

namespace {

// Each test starts on a fresh heap, builds weak or ephemeron objects by hand and drives either a
// scavenge or the finalization queue directly. Results are read back through root slots, because a
// scavenge moves new objects, and through the queue words between finalizationRead and
// finalizationWrite.
class ScavengeWeakTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap());
        // The tombstone is an OldSpace array, so a scavenge does not move it and the address kept
        // here can be compared with weak slots after a collection.
        tombstone = oopOf(oldArray(0));
        sysOopBody[weakTombstoneOopX] = tombstone;
        initFinalizationQueue();
        ephemeronClass = makeTestClass(formatPointers | formatEphemeron | 2);
        ASSERT_NE(ephemeronClass, 0u);
    }

    // Kind 0 replaces dead weak referents by the tombstone and queues dead-keyed ephemerons; kind
    // 1 keeps weak referents alive. An ASSERT inside this void helper only leaves the helper, so
    // after a failed collection the calling test still runs on.
    void collect(int kind) {
        ASSERT_EQ(scavengeWith(nullptr, 1, kind), 1);
        ASSERT_EQ(heapFault(), "");
    }

    // An ephemeron (key, value) in eden, or in OldSpace.
    oop ephemeron(oop key, oop value, bool old = false) {
        uint32_t flags = flagsPointers | flagsEphemeronExtra;
        // Either way the body is 8 bytes, two 4-byte slots: slot 0 is the key and slot 1 the
        // value.
        ObjectHeader* h = old ? allocOld(ephemeronClass, 8, flags, nil(), 1) : allocInEden(ephemeronClass, 8, flags, nil());
        put(oopOf(h), 0, key);
        put(oopOf(h), 1, value);
        return oopOf(h);
    }

    // The forward of an object the last scavenge moved.
    static oop moved(oop x) { return isForwarded(hdr(x)) ? hdr(x)->dataPtr & ~3u : x; }

    // The queued objects, oldest first.
    std::vector<oop> queued() {
        std::vector<oop> v;
        // The write end is exclusive and new entries go there, so back() is the object queued
        // last. The queue is only read, not drained.
        for (uint32_t a = finalizationRead; a < finalizationWrite; a += 4) v.push_back(*wordAt(a));
        return v;
    }

    // Comparing with the whole mask demands every bit of flagsEphemeronExtra; an object that kept
    // just some of them does not count as an ephemeron.
    static bool isEphemeron(oop x) { return (hdr(x)->flags & flagsEphemeronExtra) == flagsEphemeronExtra; }

    oop tombstone = 0, ephemeronClass = 0;
};

TEST_F(ScavengeWeakTest, AReferentHeldOnlyByAWeakSlotBecomesTheTombstoneUnlessWeakReferentsAreKept) {
    for (int kind : {0, 1}) {
        // The 12 bytes are three weak slots, one for each fate: a referent nothing else holds, one
        // that is also a root, and one in OldSpace that a scavenge neither moves nor frees.
        oop weak = oopOf(allocInEden(sysOop(weakArrayClassOopX), 12, flagsWeak, nil()));
        oop strong = oopOf(newBytes(8, 3));
        oop oldReferent = oopOf(oldArray(1));
        slot(weak, 0) = oopOf(newBytes(8, 4));
        slot(weak, 1) = strong;
        slot(weak, 2) = oldReferent;
        oop roots[2] = {weak, strong};
        // The roots array is local to one pass of the loop, so the addresses registered by the
        // previous pass must go before the next scavenge would follow them.
        clearScavengeRootSlots();
        addScavengeRootSlot(&roots[0]);
        addScavengeRootSlot(&roots[1]);
        // The kind 0 pass leaves its entry in the queue, so the kind 1 pass starts with one
        // pending and has to compare against that, not against zero.
        uint32_t queuedBefore = finalizationPending();
        collect(kind);
        // The weak array itself has moved; only the root slot knows its new address.
        weak = roots[0];
        EXPECT_EQ(slot(weak, 1), roots[1]) << kind;
        EXPECT_EQ(slot(weak, 2), oldReferent) << kind;
        if (kind == 0) {
            EXPECT_EQ(slot(weak, 0), tombstone);
            ASSERT_EQ(finalizationPending(), queuedBefore + 1);
            EXPECT_EQ(queued().back(), weak) << "the weak object is queued";
        } else {
            EXPECT_TRUE(inPast(slot(weak, 0)));
            // The 4 given to newBytes above is read back through the weak slot, which shows that
            // the slot leads to the copied referent and not just to some address in pastSpace.
            EXPECT_EQ(slot(slot(weak, 0), 0), 4u);
            EXPECT_EQ(finalizationPending(), queuedBefore);
        }
    }
}

TEST_F(ScavengeWeakTest, AnOldWeakObjectLosesItsDeadNewReferentsAndLeavesRt) {
    // The weak array is not registered as a root: it lies in OldSpace, which a scavenge does not
    // reclaim, and its address stays valid through both collections.
    oop weak = oopOf(allocOld(sysOop(weakArrayClassOopX), 8, flagsWeak, nil(), 1));
    oop kept = oopOf(newArray(1));
    put(weak, 0, oopOf(newArray(1)));
    put(weak, 1, kept);
    // The root makes the second referent strongly held, so the first collection may clear slot 0
    // alone. It also keeps `kept` at the array's current address for the comparison below.
    addScavengeRootSlot(&kept);
    collect(0);
    EXPECT_EQ(slot(weak, 0), tombstone);
    EXPECT_EQ(slot(weak, 1), kept);
    EXPECT_TRUE(hdr(weak)->flags & inRtBit) << "it still refers to new space";
    EXPECT_EQ(queued().back(), weak);
    // The slot stays registered but now holds nil, so the weak slot is the array's last reference.
    // The next scavenge puts the tombstone there, and as that is an old object, no reference to
    // new space remains and inRtBit has to go.
    kept = nil();
    collect(0);
    EXPECT_EQ(slot(weak, 1), tombstone);
    EXPECT_FALSE(hdr(weak)->flags & inRtBit);
}

// key reachable only through the ephemeron's own value: dead-keyed, queued once, key and value survive.
TEST_F(ScavengeWeakTest, AnEphemeronWhoseKeyOnlyItsValueReachesIsQueuedOnceAndKeepsKeyAndValue) {
    static oop roots[2];  // both stay roots, so that the queue's first entry stays alive
    for (bool old : {false, true}) {
        oop key = oopOf(newBytes(8, 11));
        oop value = oopOf(newArray(1));
        // The value holds the key, so tracing the value first would make the key look alive. The
        // key has to be judged dead before the ephemeron's value is followed.
        put(value, 0, key);
        // The flag doubles as the index: the eden ephemeron goes into roots[0] and the OldSpace
        // one into roots[1].
        oop& root = roots[old];
        root = ephemeron(key, value, old);
        addScavengeRootSlot(&root);
        // In the second pass the entry of the first is still pending, so this is 1 then and the
        // queue must reach 2.
        uint32_t before = finalizationPending();
        collect(0);
        EXPECT_EQ(deadKeyCount, 1u) << old;
        ASSERT_EQ(finalizationPending(), before + 1) << old;
        EXPECT_EQ(queued().back(), root);
        EXPECT_FALSE(hdr(root)->flags & (isGCSpecialBit | ephemeronNotWeakBit)) << "an ordinary object now";
        oop k = slot(root, 0), v = slot(root, 1);
        // A forwarded header in eden or pastSpace would mean that the slot still holds the key's
        // address from before the move.
        EXPECT_FALSE(inEdenOrPast(k) && isForwarded(hdr(k)));
        EXPECT_EQ(slot(k, 0), 11u);
        // Key slot and value must agree on one copy of the key; two copies would break identity.
        EXPECT_EQ(slot(v, 0), k);
        // Once ordinary it keeps both as any object does.
        collect(0);
        // The count belongs to a single scavenge: it was 1 after the first and is 0 after the
        // second, since the object is no longer treated as an ephemeron.
        EXPECT_EQ(deadKeyCount, 0u);
        EXPECT_EQ(slot(slot(root, 0), 0), 11u);
    }
}

TEST_F(ScavengeWeakTest, AKeyReachedThroughAnotherEphemeronsValueIsNotDead) {
    // live -> e1(liveKey, e2) ; e2(key2, v2) where key2 is reachable only as e1's... value chain.
    oop liveKey = oopOf(newArray(1));
    oop key2 = oopOf(newArray(1));
    oop holder = oopOf(newArray(1));
    // This is the sole path to key2 besides e2 itself: e1's key is live, so its value `holder` is
    // traced, and that reaches key2. The scavenger therefore has to look at e2 again after it has
    // followed e1's value.
    put(holder, 0, key2);
    oop e2 = ephemeron(key2, oopOf(newBytes(4, 5)));
    oop e1 = ephemeron(liveKey, holder);
    // Neither `holder` nor key2 is a root; with key2 here the test would pass without the chain
    // being followed.
    oop roots[3] = {liveKey, e1, e2};
    for (oop& r : roots) addScavengeRootSlot(&r);
    uint32_t before = finalizationPending();
    collect(0);
    EXPECT_EQ(deadKeyCount, 0u);
    EXPECT_EQ(finalizationPending(), before);
    EXPECT_TRUE(isEphemeron(roots[1]) && isEphemeron(roots[2]));
    EXPECT_EQ(slot(roots[2], 0), slot(slot(roots[1], 1), 0)) << "e2's key is the one e1's value holds";
    EXPECT_EQ(slot(slot(roots[2], 1), 0), 5u);
}

// Mended: a chain of dead-keyed ephemerons, one reaching the next, counts each one once.
TEST_F(ScavengeWeakTest, DeadKeyedEphemeronsAreCountedOnceEachWhateverTheLoopPasses) {
    oop rootHolder = oopOf(oldArray(1));
    oop next = nil();
    const int n = 5;
    for (int i = 0; i < n; i++) {
        oop key = oopOf(newBytes(4, 100 + i));
        oop value = oopOf(newArray(2));
        put(value, 0, key);
        put(value, 1, next);
        // Each ephemeron's value links to the one made before it, and odd i are allocated in
        // OldSpace. The chain from its head is thus 4 (new), 3 (old), 2 (new), 1 (old), 0 (new).
        next = ephemeron(key, value, i % 2 == 1);
    }
    // Only the head hangs on rootHolder. Ephemerons 2 and 0 are new and reached just through the
    // values of 3 and 1, so they turn up while dead-keyed ephemerons are already being handled.
    put(rootHolder, 0, next);
    uint32_t before = finalizationPending();
    collect(0);
    EXPECT_EQ(deadKeyCount, uint32_t(n));
    EXPECT_EQ(finalizationPending(), before + n);
    // The step goes from an ephemeron to its value and on to that value's slot 1; the first one
    // made has nil there and ends the walk.
    for (oop e = slot(rootHolder, 0); e != nil(); e = slot(slot(e, 1), 1)) {
        EXPECT_FALSE(isEphemeron(e));
        EXPECT_GE(slot(slot(e, 0), 0), 100u);
    }
}

// Mended: a key first reached through a dead-keyed ephemeron is unreached even when it is tenured.
TEST_F(ScavengeWeakTest, AnEphemeronWhoseKeyIsTenuredAfterTheSearchEndedIsStillDeadKeyed) {
    oop k2 = oopOf(newBytes(4, 2));
    oop e2 = ephemeron(k2, nil());
    oop bag = oopOf(newArray(2));
    put(bag, 0, k2);  // the key is met (and tenured) before its ephemeron
    put(bag, 1, e2);
    // The key of e1 is referenced nowhere else, so e1 is dead-keyed, and the bag with k2 and e2 is
    // reached only when its value is rescued. As e1 lies in OldSpace, its address can be used
    // after the scavenge without a root.
    oop e1 = ephemeron(oopOf(newBytes(4, 1)), bag, true);
    uint32_t before = finalizationPending();
    // With tenureAll the survivors go to OldSpace. The key k2 then has an OldSpace address when e2
    // is examined, so its place alone cannot show that it was reached in time.
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    ASSERT_EQ(heapFault(), "");
    EXPECT_EQ(deadKeyCount, 2u);
    EXPECT_EQ(finalizationPending(), before + 2);
    // From e1's value, the bag, slot 1 gives the new address of e2; the variable e2 still holds
    // the old one.
    oop e2now = slot(slot(e1, 1), 1);
    EXPECT_FALSE(isEphemeron(e1));
    EXPECT_FALSE(isEphemeron(e2now));
    EXPECT_EQ(slot(e2now, 0), slot(slot(e1, 1), 0));
    EXPECT_FALSE(hdr(slot(e2now, 0))->flags & isInOldRtBit) << "the temporary mark is gone";
}

TEST_F(ScavengeWeakTest, KeepingWeakReferentsTreatsEphemeronsAsOrdinaryObjects) {
    oop key = oopOf(newBytes(4, 7));
    // Nothing but the ephemeron holds the key, which is also its value. A kind 0 scavenge would
    // have to treat it as dead-keyed, so an unchanged queue shows the effect of kind 1.
    oop e = ephemeron(key, key);
    addScavengeRootSlot(&e);
    uint32_t before = finalizationPending();
    collect(1);
    EXPECT_EQ(finalizationPending(), before);
    EXPECT_TRUE(isEphemeron(e));
    EXPECT_EQ(slot(slot(e, 0), 0), 7u);
}

// Mended: with no room and no Semaphore to grow for, the queue is emptied and its slots cleared.
TEST_F(ScavengeWeakTest, AFullQueueWithoutSemaphoreOverflowsAndClearsTheDroppedSlots) {
    uint32_t slots = (finalizationEnd - finalizationBase) / 4;
    oop weak = oopOf(allocOld(sysOop(weakArrayClassOopX), 4, flagsWeak, nil(), 1));
    // The same object is queued again and again, and each call takes a slot: the queue does not
    // drop duplicates. Exactly `slots` entries fit without an overflow.
    for (uint32_t i = 0; i < slots; i++) finalizationEnqueue(hdr(weak));
    EXPECT_EQ(finalizationOverflowed, 0);
    finalizationEnqueue(hdr(weak));
    EXPECT_EQ(finalizationOverflowed, 1);
    // The entry whose arrival caused the overflow is dropped along with the others.
    EXPECT_EQ(finalizationPending(), 0u);
    for (uint32_t a = finalizationBase; a < finalizationEnd; a += 4) EXPECT_EQ(*wordAt(a), nil());
    // With a registered Semaphore the queue grows instead.
    finalizationOverflowed = 0;
    int32_t index = 50;
    sysOopBody[index] = oopOf(oldArray(3));
    finalizationSemaphoreIndex = index;
    // Ten more than the capacity measured at the start, so the queue has to grow on the way;
    // entries already queued must survive that, as the count shows.
    for (uint32_t i = 0; i < slots + 10; i++) finalizationEnqueue(hdr(weak));
    EXPECT_EQ(finalizationOverflowed, 0);
    EXPECT_EQ(finalizationPending(), slots + 10);
    EXPECT_EQ(heapFault(), "");
}

// Primitive 301 hands out entries one at a time, skipping the tombstone and the queue itself.
TEST_F(ScavengeWeakTest, FinalizationPrimitivesHandOutEntriesAndReportOverflowOnce) {
    oop receiver = nil();
    EXPECT_EQ(primNextFinalizedObject(receiver).value, nil()) << "no Semaphore registered yet";
    // Neither a SmallInteger nor an array is accepted; both fail with code 3. Passing nil, as
    // below, succeeds and still sets up an index.
    EXPECT_EQ(primSetFinalizationSemaphore(receiver, makeSmallInteger(3)).failCode, 3);
    EXPECT_EQ(primSetFinalizationSemaphore(receiver, oopOf(oldArray(1))).failCode, 3);
    PrimResult r = primSetFinalizationSemaphore(receiver, nil());
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, receiver);
    // The index lies beyond registry slots 0 to 39.
    ASSERT_GE(finalizationSemaphoreIndex, 40);
    oop a = oopOf(oldArray(1)), b = oopOf(oldArray(1));
    oop q = sysOop(finalizationQueueOopX);
    // Four entries go in and two come out: a, then b, then nil. The tombstone and the queue object
    // between them are consumed without being answered.
    for (oop x : {a, tombstone, q, b}) finalizationEnqueue(hdr(x));
    EXPECT_EQ(primNextFinalizedObject(receiver).value, a);
    EXPECT_EQ(primNextFinalizedObject(receiver).value, b);
    EXPECT_EQ(primNextFinalizedObject(receiver).value, nil());
    // Once drained, both ends return to the base, so the whole buffer is free again, and its words
    // are nil so that they no longer hold on to the objects handed out.
    EXPECT_EQ(finalizationRead, finalizationBase);
    EXPECT_EQ(finalizationWrite, finalizationBase);
    for (uint32_t a2 = finalizationBase; a2 < finalizationEnd; a2 += 4) EXPECT_EQ(*wordAt(a2), nil());
    finalizationOverflowed = 1;
    // The first call after an overflow gives failCode 0 and resets the flag; the call after it
    // answers nil like any call on an empty queue.
    EXPECT_EQ(primNextFinalizedObject(receiver).failCode, 0);
    EXPECT_EQ(finalizationOverflowed, 0);
    EXPECT_EQ(primNextFinalizedObject(receiver).value, nil());
}

TEST_F(ScavengeWeakTest, WeaknessPrimitivesCheckTheClassFormat) {
    oop weak = oopOf(allocOld(sysOop(weakArrayClassOopX), 8, flagsWeak, nil(), 1));
    oop array = oopOf(oldArray(2));
    oop e = ephemeron(makeSmallInteger(1), nil(), true);
    // Code 3 rejects a flag that is no Boolean, and code 4 a receiver of the wrong class format.
    // On success the primitive answers the previous state, not the new one.
    struct Case {
        PrimResult (*prim)(oop, oop);
        oop receiver, flag;
        int32_t failCode;
        oop answer;
    } cases[] = {
        {primSetWeak, array, trueOop(), 4, 0},          {primSetWeak, makeSmallInteger(1), trueOop(), 4, 0},
        {primSetWeak, weak, makeSmallInteger(1), 3, 0}, {primSetWeak, weak, falseOop(), primSucceeded, trueOop()},
        {primSetWeak, weak, trueOop(), primSucceeded, falseOop()},
        {primSetEphemeron, weak, trueOop(), 4, 0},      {primSetEphemeron, e, falseOop(), primSucceeded, trueOop()},
        {primSetEphemeron, e, trueOop(), primSucceeded, falseOop()},
    };
    // The rows share their objects, so their order matters. Setting `weak` to false answers true,
    // and setting it back to true answers false; the checks after the loop rely on that restored
    // state, and likewise for e.
    for (const Case& c : cases) {
        PrimResult r = c.prim(c.receiver, c.flag);
        EXPECT_EQ(r.failCode, c.failCode) << &c - cases;
        if (c.failCode == primSucceeded) EXPECT_EQ(r.value, c.answer) << &c - cases;
    }
    EXPECT_EQ(primIsWeak(weak).value, trueOop());
    EXPECT_EQ(primIsWeak(e).value, falseOop());
    EXPECT_EQ(primIsEphemeron(e).value, trueOop());
    EXPECT_EQ(primIsEphemeron(makeCharacter(65)).value, falseOop());
}

// An image whose registry lacks the weak-array class (nil there) still gets a usable queue.
TEST_F(ScavengeWeakTest, AQueueIsMadeEvenWhenTheWeakArrayClassSlotHoldsNil) {
    sysOopBody[weakArrayClassOopX] = nil();
    sysOopBody[finalizationQueueOopX] = makeSmallInteger(4);  // no object: replaced
    initFinalizationQueue();
    oop q = sysOop(finalizationQueueOopX);
    ASSERT_TRUE(isObjectRef(q));
    // The queue's bounds are raw addresses into the body of the queue object, so they must be
    // those of the object just made and not of an earlier one.
    EXPECT_EQ(finalizationBase, hdr(q)->dataPtr);
    EXPECT_EQ(finalizationEnd - finalizationBase, finalizationQueueBytes);
    finalizationEnqueue(hdr(oopOf(oldArray(1))));
    EXPECT_EQ(finalizationPending(), 1u);
}

TEST_F(ScavengeWeakTest, APermSpaceWeakObjectWhoseReferentIsTenuredJoinsOldRt) {
    ObjectHeader* p = allocPermForLoading(sysOop(weakArrayClassOopX), 4, flagsWeak, nil());
    p->cls = makeSmallInteger(34);  // a tagged class word: not listed in OldRt for its class
    oop referent = oopOf(newArray(1));
    // The root keeps the referent alive, so the weak slot must receive its new address and not the
    // tombstone.
    addScavengeRootSlot(&referent);
    put(oopOf(p), 0, referent);
    ASSERT_FALSE(p->flags & isInOldRtBit);
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    EXPECT_EQ(objBody(p)[0], referent);
    EXPECT_TRUE(isOld(referent));
    // After tenuring, the PermSpace object refers to OldSpace and no longer to new space, so it
    // belongs in OldRt and its inRtBit must be clear.
    EXPECT_TRUE(oldRtIncludes(oopOf(p)));
    EXPECT_FALSE(p->flags & inRtBit);
    EXPECT_EQ(heapFault(), "");
}

TEST_F(ScavengeWeakTest, AGrownQueueCompactsAndShrinksToItsPendingEntriesAndTwoHundredFiftyFree) {
    finalizationSemaphoreIndex = allocSysOopSlot();
    sysOopBody[finalizationSemaphoreIndex] = oopOf(oldArray(3));
    std::vector<oop> objects;
    for (int i = 0; i < 1000; i++) {
        objects.push_back(oopOf(oldArray(1)));
        finalizationEnqueue(hdr(objects.back()));
    }
    ASSERT_EQ(finalizationPending(), 1000u);
    // Entries come out in the order they went in. Taking 900 leaves objects 900 to 999 behind a
    // read position far from the base.
    for (int i = 0; i < 900; i++) ASSERT_EQ(primNextFinalizedObject(nil()).value, objects[i]);
    shrinkFinalizationQueue();
    EXPECT_EQ(finalizationRead, finalizationBase);
    EXPECT_EQ(finalizationPending(), 100u);
    // The 100 pending entries have moved to the base, and 250 free slots follow them, which makes
    // 350 slots in all.
    EXPECT_EQ((finalizationEnd - finalizationWrite) / 4, 250u);
    EXPECT_EQ(*wordAt(finalizationBase), objects[900]);
    EXPECT_EQ(heapFault(), "");
    // A compaction that moved the queue's class leaves a stub the class word follows.
    oop q = sysOop(finalizationQueueOopX), oldClass = hdr(q)->cls, newClass = makeTestClass(formatIndexable | formatPointers | formatWeak);
    hdr(oldClass)->flags |= isMarkedBit;
    // In a marked stub dataPtr is the object's new address instead of its body; the rebase has to
    // follow it from the queue's class word.
    hdr(oldClass)->dataPtr = newClass;
    rebaseFinalizationQueueAfterCompaction(1);
    EXPECT_EQ(hdr(q)->cls, newClass);
}

}  // namespace
