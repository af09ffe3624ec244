// The nMethod zone: lookup cache room, nMethod blocks and holes, the young-reference list, the
// nMethod hash tables, reclaim by usage, compaction and the send-site patchers.
#pragma once
#include <cstdint>
#include <cstdio>
#include "tran/tNMethod.h"

// Lookup cache entry: class (0 = empty) and nMethod.
struct LookupCacheEntry {
    uint32_t cls;
    uint32_t nMethod;
};
constexpr uint32_t lookupCacheEntries = 2048;
constexpr uint32_t lookupCacheBytes = lookupCacheEntries * sizeof(LookupCacheEntry);
constexpr uint32_t nmZoneGapBytes = 20;            // always between the blocks and the list
constexpr uint32_t nmSplitSlackBytes = 16;         // a hole larger than the request by more is split
constexpr uint32_t nmShrinkMinTailBytes = 16;      // a shrunk tail this long becomes a hole

// One hash table of nMethods chained through their link words.
struct NMethodTable {
    uint32_t* buckets;
    uint32_t mask;
};
constexpr uint32_t nMethodTableCount = 6;
constexpr uint32_t picTableX = 5;
constexpr uint32_t methodTableX = 4;
extern NMethodTable nMethodTables[nMethodTableCount];

// Zone globals.
extern LookupCacheEntry* lookupCache;
extern uint8_t youngCacheMap[lookupCacheEntries / 8];
extern uint32_t nmZoneBase, nmZoneEnd, nmZoneBottom, nmZoneFree, nmZoneLowestHole, nmZoneHoles;
extern uint32_t nmZoneList, nmZoneTop, nmZoneSize, nmZoneLastRequest;
extern bool nmZoneCompacting;
// Changes whenever a block is made or blocks move: what was read from a block holds while it stays.
extern uint32_t nmZoneGeneration;

// Services of other parts of the engine that the zone calls; unset ones do nothing.
struct NMethodZoneLinks {
    void (*flushInstructionCache)(uint32_t address, uint32_t bytes);   // after every code change
    void (*purgeOpenPics)();                                          // free or stale open nPICs
    void (*rebuildClosedPic)(NMethod* pic);                            // before compaction
    void (*relocatePicCode)(NMethod* pic, int32_t delta);              // targets of a moving nPIC
    void (*picAfterScavenge)(NMethod* pic, int* changed);              // a young-selector nPIC's upkeep
    int (*picRefersToDeadObject)(NMethod* pic);                        // during the collector's flagging
    void (*fixYoungCacheEntries)();                                    // lookup cache after a scavenge
    int (*followIfSurvived)(uint32_t* slot);                           // 1 and the slot updated, or 0
    void (*codeMoved)(uint32_t from, uint32_t to, uint32_t bytes);     // per-word profile counters slide along
    const char* (*verifyPic)(NMethod* pic);                            // one nPIC's layout and targets
    void (*codeFreed)(uint32_t address, uint32_t bytes);               // a hole's counters leave, before the slide covers it
    void (*compactionDone)(uint32_t newFree, uint32_t oldFree);        // counters past the last block are stale
};
extern NMethodZoneLinks nmZoneLinks;

// Lays the lookup cache at base and the blocks above it; fatal on a region too small.
void initNMethodZone(uint32_t base, uint32_t size);
// Empties the lookup cache, the hash tables, the blocks and the list; the fixed space stays.
void resetNMethodZone();
// Fixed space taken from the top of the nMethod area; 0 without room; 0 bytes answers top.
uint32_t allocateZoneTop(uint32_t bytes);
// A block of at least bytes with a clean header (size, usage 7), or 0.
NMethod* allocateNMethod(uint32_t bytes);
// Turns a block into a hole (or gives it back to free when it is the last).
void freeNMethod(NMethod* nm);
// Gives the tail of a block back when it is long enough to stand alone.
void shrinkNMethod(NMethod* nm, uint32_t bytes);
// Puts a block on the young-reference list; 0 when the list would come too near the blocks.
int addToNMethodList(uint32_t nm);
// Replaces each list entry by fn(entry), dropping entries for which it answers 0.
void filterNMethodList(uint32_t (*fn)(uint32_t entry));

// The table a block belongs in and its bucket there.
uint32_t nmTableIndex(const NMethod* nm);
uint32_t* nmBucketOf(const NMethod* nm);
// Chains a block at the front of its bucket; unchains it (1 when it was found).
void chainNMethod(NMethod* nm);
int unchainNMethod(NMethod* nm);

// Frees by usage and compacts until the last request fits; 1 when it does.
int reclaimNMethodSpace();
// Frees every block no frame runs and compacts; 1 when the whole-zone request fits.
int flushNMethodZone();
// Frees, walking the hash buckets round-robin from the saved cursor, blocks whose usage AND mask
// is 0, until target bytes are freed (mask 15: one pass, no target); answers the bytes freed.
int32_t freeNMethodsByUsage(int32_t target, uint32_t mask, int firstPass);
// Frees towards a byte target, then slides the live blocks together, fixing every reference.
void compactNMethodZone(int32_t target, int firstPass);
// Frees every block whose usage and has-new-ref bits are clear (nothing when any is 0).
void freeUnusedNMethods(int any);
// After a scavenge: young references held by listed blocks are updated, blocks whose young
// method or literal died are freed, blocks left without young references leave the list.
void nMethodZoneAfterScavenge();
// After the incremental marker: usage cleared in blocks naming unmarked old objects, usage 1 in
// other unused ones; answers whether any block died.
int flagNMethodsOfDeadMethods();
// True when a block refers to the object: method, selector, a literal of its method, a send-site
// operand or the selector of a send's target.
int nmReferencesObject(NMethod* nm, oop object);
// Before become: usage and has-new-ref cleared in every block referring to the object (only blocks
// with young references are looked at for a young object), usage 1 in other unused blocks;
// answers how many blocks refer to it.
int flagNMethodsReferencing(oop object);
// Prints the zone summary, every block's header and the list (standard output unless told).
void printNMethodZone(FILE* out = stdout);
// Prints one block's header, or a note that the address is no block.
void printNMethodHeader(uint32_t address, FILE* out = stdout);
// Prints the address of every chained nMethod of a CompiledMethod, one a line.
void printNMethodsOfMethod(oop method, FILE* out = stdout);
// The bounds of the nMethod area.
void getNMethodZoneBounds(uint32_t* bottom, uint32_t* top);

// True when a is the start of a block in use.
int isNMethod(uint32_t a);
// The block in use whose extent holds pc, or 0.
NMethod* nMethodContaining(uint32_t pc);

// Send-site patchers (r is the site's return address); each flushes the instruction cache.
void patchSendSite(uint32_t r, uint32_t operand, uint32_t target);
void patchSendCall(uint32_t r, uint32_t target);
void patchSendSiteMoved(uint32_t r, uint32_t operand, uint32_t oldTarget, uint32_t newTarget);
void patchSendTarget(uint32_t r, uint32_t oldTarget, uint32_t newTarget);
// The call target of a send site.
uint32_t sendSiteTarget(uint32_t r);

// Send unlinking walks over a block's map.
void unlinkAllSends(NMethod* nm);
void unlinkSendsToSelector(NMethod* nm, oop selector);
void unlinkSendsToFreed(NMethod* nm);
void relinkAllNMethods();
void unlinkAllSendsInZone();

// Checks the block tiling, the hole count, the list, the hash chains and the lookup cache.
const char* verifyNMethodZone();
