// Card marks of large remembered objects: which runs of slots may refer to new space.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// OldSpace pointer objects of at least this many slots are remembered by card when a store
// names its slot; a card covers this many slots. Without a card entry an object is remembered
// whole in RT, which is always sound.
constexpr uint32_t cardedMinSlots = 1024;
constexpr uint32_t cardSlots = 64;

// One carded object: its header, its card count, one bit a card (set: the card may refer to new
// space) and the stores that marked a card since the last scavenge. A header of 0 is an entry
// given up, removed at the next drop.
struct CardedObject {
    oop object;
    uint32_t cards;
    uint32_t* bits;
    uint32_t stores;
};

// A store that marks a card costs some thirty times a slot's scan: past two stores a card between
// scavenges, the object is remembered whole (so later stores take the fast path) until the next
// scavenge moves it back to cards.
constexpr uint32_t cardStoresPerCard = 2;

extern CardedObject* cardedObjects;
extern uint32_t cardedCount;

// Cards an object of n slots needs.
constexpr uint32_t cardsForSlots(uint32_t n) { return (n + cardSlots - 1) / cardSlots; }
// True for an OldSpace pointer object, neither weak nor an ephemeron, with at least cardedMinSlots slots.
bool isCardable(const ObjectHeader* h);
// The entry of h, made (with no card set) when there is none; nullptr when h is not cardable or
// no memory is left for the marks.
CardedObject* cardEntryFor(ObjectHeader* h);
// The store check's young case with the slot known: marks the slot's card; 0 when h is not
// carded this way (outside a scavenge only), so the caller remembers it whole.
int markCard(ObjectHeader* h, uint32_t slot);
// True when card c of the entry is set.
inline bool cardIsSet(const CardedObject* c, uint32_t card) { return (c->bits[card / 32] >> (card % 32)) & 1; }
// Sets or clears card c of the entry.
inline void setCard(CardedObject* c, uint32_t card, bool set) {
    if (set) c->bits[card / 32] |= 1u << (card % 32);
    else c->bits[card / 32] &= ~(1u << (card % 32));
}
// Forgets every entry (a fresh heap).
void clearCardedObjects();
// Removes the entries with no card set (and the ones given up); the others count their stores anew.
void dropCleanCardedObjects();
// A header given back: its entry, if any, is given up.
void forgetCards(ObjectHeader* h);
// Before anything that exchanges headers, or reads RT as the whole truth: every carded object with
// a card set is remembered whole in RT and the card entries are dropped.
void rememberCardedObjectsWhole();
// With RT's pruning after a marking: entries of unmarked (dead) objects are given up.
void pruneCardedObjects();
// With RT's forwarding after a compaction moved headers: each entry takes its object's new header.
void forwardCardedObjects(oop (*forward)(oop));
// Verifier: every new-space slot of h lies in a set card of h's entry (false without one).
bool cardsCoverNewRefs(const ObjectHeader* h);
// Verifier of the entries and their index; nullptr when sound.
const char* verifyCardedObjects();
