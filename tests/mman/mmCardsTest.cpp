// Card marks of large objects: which stores mark a card, what the scavenger scans and keeps, and
// the operations that take carded objects back into RT.
#include "mmScavengeKit.h"

#include "mman/mmBecome.h"
#include "mman/mmCards.h"

#include <algorithm>
#include <vector>

using namespace scavkit;

namespace {

constexpr uint32_t kBig = 4096;   // slots: 64 cards

class CardsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startHeap()); }

    // A forced scavenge, checked by the verifiers.
    void collect(TenurePredicate p = nullptr) {
        ASSERT_EQ(scavengeWith(p, 1, 0), 1);
        ASSERT_EQ(heapFault(), "");
    }
    // The entry of x, or nullptr.
    static const CardedObject* entryOf(oop x) {
        for (uint32_t k = 0; k < cardedCount; k++)
            if (cardedObjects[k].object == x) return &cardedObjects[k];
        return nullptr;
    }
    // The set cards of x's entry, in order.
    static std::vector<uint32_t> setCards(oop x) {
        std::vector<uint32_t> cards;
        if (const CardedObject* c = entryOf(x))
            for (uint32_t i = 0; i < c->cards; i++)
                if (cardIsSet(c, i)) cards.push_back(i);
        return cards;
    }
    static bool inRt(oop x) { return (hdr(x)->flags & inRtBit) != 0; }
};

// The slot's card is marked and the object stays out of RT; the card stays while its referent is
// young and goes with the object's entry once the referent is tenured.
TEST_F(CardsTest, AYoungValueIntoALargeObjectMarksItsCardUntilTheReferentIsTenured) {
    oop big = oopOf(oldArray(kBig)), young = oopOf(newArray(1));
    uint32_t before = rtCount();
    put(big, 3000, young);
    put(big, 3001, young);
    EXPECT_FALSE(inRt(big));
    EXPECT_EQ(rtCount(), before);
    EXPECT_EQ(setCards(big), std::vector<uint32_t>{3000 / cardSlots});
    EXPECT_EQ(heapFault(), "");
    collect();
    EXPECT_TRUE(inPast(slot(big, 3000)));
    EXPECT_EQ(slot(big, 3001), slot(big, 3000));
    EXPECT_EQ(setCards(big), std::vector<uint32_t>{3000 / cardSlots});
    collect(tenureAll);
    EXPECT_TRUE(isOld(slot(big, 3000)));
    EXPECT_EQ(entryOf(big), nullptr);
    EXPECT_FALSE(inRt(big));
}

// Many stores between two scavenges turn a carded object into a whole RT entry, so that later
// stores take the store check's fast path; the next scavenge moves it back to cards.
TEST_F(CardsTest, ManyStoresBetweenScavengesRememberTheObjectWholeUntilTheNext) {
    oop big = oopOf(oldArray(kBig)), young = oopOf(newArray(1));
    uint32_t limit = cardStoresPerCard * cardsForSlots(kBig);
    for (uint32_t i = 0; i < limit; i++) put(big, i % kBig, young);
    EXPECT_FALSE(inRt(big));
    put(big, 77, young);
    EXPECT_TRUE(inRt(big));
    EXPECT_EQ(heapFault(), "");
    collect();
    EXPECT_FALSE(inRt(big));
    EXPECT_EQ(setCards(big).size(), std::min(limit, kBig) / cardSlots);
    put(big, 4095, young);
    EXPECT_FALSE(inRt(big));
}

// A scavenge reads the marked cards only: a young reference written past the store check into
// another card is not followed (which is what keeps a scavenge's work to the stores since the last).
TEST_F(CardsTest, AScavengeReadsOnlyTheMarkedCards) {
    oop big = oopOf(oldArray(kBig)), seen = oopOf(newArray(1)), unseen = oopOf(newArray(1));
    put(big, 10, seen);
    slot(big, 4000) = unseen;   // no store check
    ASSERT_EQ(scavengeWith(nullptr, 1, 0), 1);
    EXPECT_TRUE(inPast(slot(big, 10)));
    EXPECT_EQ(slot(big, 4000), unseen);   // still the eden address: never read
    slot(big, 4000) = nil();
    EXPECT_EQ(heapFault(), "");
}

// A large object remembered whole (stores that do not name their slots) leaves RT at the next
// scavenge, its young references kept as card marks; a small one stays in RT.
TEST_F(CardsTest, AWholeRememberedLargeObjectMovesToCardsAtTheScavenge) {
    oop big = oopOf(oldArray(kBig)), small = oopOf(oldArray(3));
    oop a = oopOf(newArray(1)), b = oopOf(newArray(1));
    checkStoreAt(hdr(big), a, __FILE__, __LINE__);
    slot(big, 100) = a;
    slot(big, 2500) = b;
    put(small, 1, b);
    ASSERT_TRUE(inRt(big));
    collect();
    EXPECT_FALSE(inRt(big));
    EXPECT_EQ(rtIndexOf(big), 0u);
    EXPECT_EQ(setCards(big), (std::vector<uint32_t>{100 / cardSlots, 2500 / cardSlots}));
    EXPECT_TRUE(inRt(small));
    EXPECT_EQ(slot(small, 1), slot(big, 2500));
}

// Before headers are exchanged, carded objects go back into RT whole, and the tables stay sound
// through an exchange of two carded objects; pruning after a marking drops unmarked ones.
TEST_F(CardsTest, ExchangesTakeCardedObjectsBackIntoRtAndPruningDropsUnmarkedOnes) {
    oop a = oopOf(oldArray(kBig)), b = oopOf(oldArray(2 * kBig));
    put(a, 7, oopOf(newArray(1)));
    put(b, 6000, oopOf(newArray(2)));
    ASSERT_EQ(cardedCount, 2u);
    ASSERT_EQ(becomeObjects(a, b), 1);
    EXPECT_EQ(cardedCount, 0u);
    EXPECT_TRUE(inRt(a));
    EXPECT_TRUE(inRt(b));
    EXPECT_EQ(heapFault(), "");
    collect();
    EXPECT_EQ(setCards(a), std::vector<uint32_t>{6000 / cardSlots});
    EXPECT_EQ(setCards(b), std::vector<uint32_t>{0});
    hdr(a)->flags |= isMarkedBit;   // b is unmarked: pruning drops it (as the collector would free it)
    pruneRt();
    EXPECT_EQ(cardedCount, 1u);
    EXPECT_EQ(setCards(a), std::vector<uint32_t>{6000 / cardSlots});
    EXPECT_EQ(entryOf(b), nullptr);
    EXPECT_FALSE(inRt(a));
    hdr(a)->flags &= ~isMarkedBit;
}

// While the incremental collector marks, a marked carded object's referents are grayed when
// they are tenured, as a marked RT entry's are.
TEST_F(CardsTest, AMarkedCardedObjectsTenuredReferentsAreMarked) {
    oop big = oopOf(oldArray(kBig)), young = oopOf(newArray(1));
    put(big, 1234, young);
    hdr(big)->flags |= isMarkedBit;
    memIncMarking = 1;
    ASSERT_EQ(scavengeWith(tenureAll, 1, 0), 1);
    memIncMarking = 0;
    EXPECT_TRUE(isOld(slot(big, 1234)));
    EXPECT_TRUE(hdr(slot(big, 1234))->flags & isMarkedBit);
}

// The verifier finds a young reference outside the marked cards; a header given back leaves no
// entry behind.
TEST_F(CardsTest, TheVerifierFindsAnUnmarkedYoungReferenceAndFreedObjectsLeave) {
    oop big = oopOf(oldArray(kBig)), young = oopOf(newArray(1));
    put(big, 5, young);
    slot(big, 4000) = young;
    EXPECT_NE(heapFault().find("refers to new space but is not listed"), std::string::npos) << heapFault();
    slot(big, 4000) = nil();
    EXPECT_EQ(heapFault(), "");
    freeOldObject(hdr(big));
    collect();
    EXPECT_EQ(cardedCount, 0u);
}

}  // namespace
