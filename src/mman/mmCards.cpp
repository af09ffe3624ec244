// Card marks of large remembered objects: the entries, their hash index, upkeep and verifier.
#include "mman/mmCards.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps, for large OldSpace pointer objects, a bitmap of the body stretches (cards) that were
// stored into. markCard finds or makes an entry through the hash index and sets one bit. An entry
// dies when its object field becomes 0, yet keeps its place in the array and index until
// dropCleanCardedObjects packs the array and renews the index. rememberCardedObjectsWhole trades
// the cards for RT listings, which become asks for before it reads inRt bits. Entries move on
// growth and packing, so pointers to them must not be held across those calls.
CardedObject* cardedObjects = nullptr;
// Counts dead entries too, so walks over the array must test object first.
uint32_t cardedCount = 0;

namespace {

uint32_t cardedCapacity = 0;
// Open addressing by header: each slot holds an entry's index plus one, 0 when empty.
uint32_t* cardIndex = nullptr;
// Index size less one, the size being a power of two. While it is 0 the room test in cardEntryFor
// (4 > 1 for the first entry) builds the index.
uint32_t cardIndexMask = 0;

// Slots of a pointer body.
uint32_t bodySlots(const ObjectHeader* h) { return hasPtrs(h) && h->dataPtr ? bodyWordsFor(objDataSize(h)) : 0; }

// The size rule of carded objects: a body of at least cardedMinSlots slots.
bool hasCardedSize(const ObjectHeader* h) { return h->dataPtr && objDataSize(h) >= 4 * cardedMinSlots; }

// The first index slot to probe for a header.
uint32_t homeOf(oop x) { return ((x >> 2) * 2654435761u) & cardIndexMask; }

// The entry of x, or nullptr.
CardedObject* findEntry(oop x) {
    if (!cardIndex) return nullptr;
    // Ends because the index is kept at most half full, so an empty slot always turns up. Dead
    // entries match no header but still occupy their slots, which keeps later entries of the same
    // probe run reachable.
    for (uint32_t i = homeOf(x);; i = (i + 1) & cardIndexMask) {
        uint32_t k = cardIndex[i];
        if (k == 0) return nullptr;
        if (cardedObjects[k - 1].object == x) return &cardedObjects[k - 1];
    }
}

// Enters entry k in the index.
void indexEntry(uint32_t k) {
    uint32_t i = homeOf(cardedObjects[k].object);
    while (cardIndex[i]) i = (i + 1) & cardIndexMask;
    cardIndex[i] = k + 1;
}

// Enters every live entry again in the index as it stands (which has room for them all).
void refillIndex() {
    std::memset(cardIndex, 0, 4 * (cardIndexMask + 1));
    for (uint32_t k = 0; k < cardedCount; k++)
        if (cardedObjects[k].object) indexEntry(k);
}

// A new index with room for twice the entries, filled; false (the old one kept) without memory.
bool rebuildIndex(uint32_t entries) {
    // At least two slots per entry and two spare: 7 entries need 16 and fit, 8 need 18 and get 32.
    uint32_t size = 16;
    while (size < 2 * entries + 2) size *= 2;
    uint32_t* table = static_cast<uint32_t*>(std::calloc(size, 4));
    if (!table) return false;
    std::free(cardIndex);
    cardIndex = table;
    cardIndexMask = size - 1;
    refillIndex();
    return true;
}

// True when any card of the entry is set.
bool anyCardSet(const CardedObject* c) {
    for (uint32_t w = 0, n = (c->cards + 31) / 32; w < n; w++)
        if (c->bits[w]) return true;
    return false;
}

}  // namespace

bool isCardable(const ObjectHeader* h) {
    return isOldSpaceHeader(oopOf(h)) && h->cls != 0 && hasPtrs(h) && !(h->flags & isGCSpecialBit) && hasCardedSize(h);
}

CardedObject* cardEntryFor(ObjectHeader* h) {
    if (!isCardable(h)) return nullptr;
    if (CardedObject* c = findEntry(oopOf(h))) return c;
    if (cardedCount == cardedCapacity) {
        uint32_t capacity = cardedCapacity ? 2 * cardedCapacity : 16;
        void* grown = std::realloc(cardedObjects, capacity * sizeof(CardedObject));
        if (!grown) return nullptr;
        cardedObjects = static_cast<CardedObject*>(grown);
        cardedCapacity = capacity;
    }
    uint32_t cards = cardsForSlots(bodySlots(h));
    uint32_t* bits = static_cast<uint32_t*>(std::calloc((cards + 31) / 32, 4));
    if (!bits) return nullptr;
    // cardedCount is raised only after this last allocation, so a failure leaves no half-made
    // entry; an array already grown simply stays larger.
    if (2 * (cardedCount + 1) + 2 > cardIndexMask + 1 && !rebuildIndex(cardedCount + 1)) {
        std::free(bits);
        return nullptr;
    }
    CardedObject* c = &cardedObjects[cardedCount];
    c->object = oopOf(h);
    c->cards = cards;
    c->bits = bits;
    c->stores = 0;
    indexEntry(cardedCount++);
    return c;
}

// Returns 1 only when the card was recorded; after a 0 the store is not covered by this call. Each
// success uses up one store of the entry's budget, even on a card already set, until
// dropCleanCardedObjects resets the count.
int markCard(ObjectHeader* h, uint32_t slot) {
    if (memScavengeInProgress || !hasCardedSize(h)) return 0;
    CardedObject* c = cardEntryFor(h);
    if (!c) return 0;
    uint32_t card = slot / cardSlots;
    if (card >= c->cards || c->stores >= cardStoresPerCard * c->cards) return 0;
    c->stores++;
    setCard(c, card, true);
    return 1;
}

void clearCardedObjects() {
    for (uint32_t k = 0; k < cardedCount; k++) std::free(cardedObjects[k].bits);
    cardedCount = 0;
    if (cardIndex) refillIndex();
}

void dropCleanCardedObjects() {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < cardedCount; k++) {
        CardedObject c = cardedObjects[k];
        if (c.object && anyCardSet(&c)) {
            c.stores = 0;
            cardedObjects[kept++] = c;
        } else {
            std::free(c.bits);
        }
    }
    if (kept == cardedCount) return;
    cardedCount = kept;
    // Packing changed the entry numbers that the index holds, so it must be renewed. Without
    // memory the old table serves, being large enough for fewer entries.
    if (!rebuildIndex(kept)) refillIndex();
}

void forgetCards(ObjectHeader* h) {
    if (CardedObject* c = findEntry(oopOf(h))) {
        std::memset(c->bits, 0, 4 * ((c->cards + 31) / 32));
        // The bitmap stays allocated until the entry is dropped or the table cleared. If the
        // header is carded again before that, it gets a fresh entry.
        c->object = 0;
    }
}

void rememberCardedObjectsWhole() {
    if (!cardedCount) return;
    for (uint32_t k = 0; k < cardedCount; k++) {
        CardedObject* c = &cardedObjects[k];
        if (!c->object || !anyCardSet(c)) continue;
        ObjectHeader* h = hdr(c->object);
        // With every bitmap cleared, the closing drop finds no set card and discards the entries.
        std::memset(c->bits, 0, 4 * ((c->cards + 31) / 32));
        if (!(h->flags & inRtBit) && !rememberInRt(h)) rememberedTableOverflow(__FILE__, __LINE__);
    }
    dropCleanCardedObjects();
}

void pruneCardedObjects() {
    // The mark bits must still be those of the finished marking, and this must run before an
    // unmarked header is reused.
    for (uint32_t k = 0; k < cardedCount; k++)
        if (cardedObjects[k].object && !(hdr(cardedObjects[k].object)->flags & isMarkedBit)) cardedObjects[k].object = 0;
    dropCleanCardedObjects();
}

void forwardCardedObjects(oop (*forward)(oop)) {
    if (!cardedCount) return;
    for (uint32_t k = 0; k < cardedCount; k++)
        if (cardedObjects[k].object) cardedObjects[k].object = forward(cardedObjects[k].object);
    // The hash comes from the header address, so moved objects need new slots; the entry count is
    // unchanged and the table has room.
    refillIndex();
}

bool cardsCoverNewRefs(const ObjectHeader* h) {
    const CardedObject* c = findEntry(oopOf(h));
    // Cards describe body slots only, so a class word referring to new space can't be covered by
    // them.
    if (!c || isNewSpaceObject(h->cls)) return false;
    const uint32_t* body = objBody(h);
    for (uint32_t i = 0, n = bodySlots(h); i < n; i++)
        if (isNewSpaceObject(body[i]) && (i / cardSlots >= c->cards || !cardIsSet(c, i / cardSlots))) return false;
    return true;
}

const char* verifyCardedObjects() {
    // The report is overwritten by the next failing call.
    static char report[200];
    uint32_t live = 0;
    for (uint32_t k = 0; k < cardedCount; k++) {
        const CardedObject* c = &cardedObjects[k];
        if (!c->object) continue;
        live++;
        ObjectHeader* h = hdr(c->object);
        if ((c->object & 3) || !isCardable(h)) {
            std::snprintf(report, sizeof report, "cards: entry %u (0x%x) is not a large OldSpace pointer object", k, c->object);
            return report;
        }
        if (c->cards != cardsForSlots(bodySlots(h))) {
            std::snprintf(report, sizeof report, "cards: entry %u (0x%x) has %u cards for %u slots", k, c->object, c->cards, bodySlots(h));
            return report;
        }
        // Also catches two entries for one object, since the lookup returns just one of them.
        if (findEntry(c->object) != c) {
            std::snprintf(report, sizeof report, "cards: entry %u (0x%x) is not found through the index", k, c->object);
            return report;
        }
    }
    uint32_t indexed = 0;
    for (uint32_t i = 0; cardIndex && i <= cardIndexMask; i++)
        if (cardIndex[i] && cardedObjects[cardIndex[i] - 1].object) indexed++;
    // Every live entry was found above, so a difference here means that one is indexed more than
    // once.
    if (indexed != live) {
        std::snprintf(report, sizeof report, "cards: %u live entries, %u in the index", live, indexed);
        return report;
    }
    return nullptr;
}
