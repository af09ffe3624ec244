// Method lookup: the two-way lookup cache, method dictionary search, the nMethod hash tables,
// cache and table invalidation, primitive-number queries and method names.
#pragma once
#include <cstdint>
#include <cstdio>
#include "tran/tNMethodZone.h"

// Answers of lookup and translation below the smallest nMethod address.
constexpr uint32_t lookupNotUnderstood = 1;
constexpr uint32_t lookupNoRoom = 2;
constexpr uint32_t lookupInvalidMethod = 3;
constexpr uint32_t lookupSmallestNMethod = 5;

constexpr uint32_t lookupCacheMask = lookupCacheEntries - 1;
constexpr uint32_t lookupSecondProbeStep = 819;
constexpr uint32_t defaultLinearSearchLimit = 0xA0;
constexpr uint32_t alwaysLinearSearchLimit = 0x40000000;
constexpr uint32_t fillingLookupMaxClasses = 64;
constexpr uint32_t methodDictionarySlot = 1;

// Registry slots of the selectors whose primitives make a class equivalent to a standard one.
constexpr uint32_t equivalenceAtSelectorX = 25, equivalenceStoreSelectorX = 26, equivalenceSizeSelectorX = 27;

// The way a fill takes when both probes are taken (complemented after every fill).
extern uint32_t cacheReplaceFlag;
// Dictionaries with fewer indexed slots are searched linearly, others by binary search.
extern uint32_t linearSearchLimit;
// The CompiledMethod whose translation failed in the last lookup.
extern oop lastFailedMethod;

// Services of later parts of the engine that lookup calls; unset ones do nothing, and without
// a translator every translation answers lookupInvalidMethod.
struct LookupLinks {
    uint32_t (*translateMethod)(oop method, oop selector, uint32_t* pcTableOut);
    void (*dropDoesNotUnderstandPics)();     // every doesNotUnderstand: nPIC
    void (*dropPicsOfMethod)(oop method);     // every nPIC that refers to the method
};
extern LookupLinks lookupLinks;

// Decoded facts of a CompiledMethod header that lookup needs.
struct MethodHeaderFacts {
    bool valid;
    bool block;
    uint32_t numArgs;
};
// The facts of a method's header; valid false for anything that is no method.
MethodHeaderFacts methodHeaderFacts(oop method);

// The nMethod that a send of selector to an instance of cls runs, or a code below 5.
uint32_t lookupMethod(oop selector, oop cls);
// The same, filling the cache for every class on the path (the starting class's probes skipped on request).
uint32_t lookupMethodFillingCache(oop selector, oop cls, int skipFirstProbe);
// The CompiledMethod that the dictionaries of cls and its superclasses hold for selector, or 0.
oop lookupCompiledMethod(oop selector, oop cls);

// The chain search of one table: an nMethod of method for selector (a selector-free one is claimed), or 0.
uint32_t nMethodTableLookup(oop method, oop selector, uint32_t tableX);
// The registered nMethod of a method (in the table its header names), or 0.
uint32_t findNMethod(oop method, oop selector);
// The registered nMethod of a block method with argCount arguments, or 0.
uint32_t findBlockNMethod(oop method, uint32_t argCount);
// A registered nMethod, else a new translation: nMethod or code.
uint32_t ensureTranslated(oop method, oop selector);
// Translates and chains in the given table: nMethod or code (2 when a young-referencing one cannot be listed).
uint32_t translateAndRegister(oop method, oop selector, uint32_t tableX);
// 1 for a block in use that its hash chain holds, else 0.
int isRegisteredNMethod(uint32_t address);
// The word that points at the nMethod in its chain, or 0 when it is not chained.
uint32_t* nMethodTableLink(uint32_t nMethod);

// Applies the search option, records the cache; 16384, or -1 for a region too small.
int32_t initLookupCache(uint32_t base, uint32_t size);
// Empties every entry, the young map and the equivalence caches.
void flushLookupCache();
// Unlinks every send site, then empties the cache.
void flushAllMethodCaches();
// After methods for a selector were added or removed.
void flushSelectorCaches(oop selector);
// After a CompiledMethod was replaced: its nMethods freed, what led to them forgotten.
void flushMethodNMethods(oop method);
// After a scavenge: entries of young classes follow their classes or are emptied.
void fixYoungCacheEntries();

// The primitive number a method's bytecodes name, or 0.
uint32_t methodPrimitiveNumber(oop method);
// The primitive number of the method a send of selector to cls runs, or 0.
uint32_t classPrimitiveNumberFor(oop cls, oop selector);
// Array, String, ByteArray or TwoByteString when cls shares its access primitives, else 0.
oop primitiveEquivalentClass(oop cls, int withStore);

// Prints Class>>selector (with the defining class in parentheses when it differs).
void printMethodName(FILE* stream, oop receiver, uint32_t methodOrNMethod);
// The same, seen from the method's own class.
void printMethodOfClass(FILE* stream, uint32_t methodOrNMethod);

// Checks every lookup cache entry and young bit; text of the first fault, or 0.
const char* verifyLookupCache();
