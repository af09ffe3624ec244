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

extern uint32_t cacheReplaceFlag;
extern uint32_t linearSearchLimit;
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
MethodHeaderFacts methodHeaderFacts(oop method);

// The nMethod that a send of selector to an instance of cls runs, or a code below 5.
uint32_t lookupMethod(oop selector, oop cls);
// The same, filling the cache for every class on the path (the starting class's probes skipped on request).
uint32_t lookupMethodFillingCache(oop selector, oop cls, int skipFirstProbe);
// The CompiledMethod that the dictionaries of cls and its superclasses hold for selector, or 0.
oop lookupCompiledMethod(oop selector, oop cls);

// The chain search of one table: an nMethod of method for selector (a selector-free one is claimed), or 0.
uint32_t nMethodTableLookup(oop method, oop selector, uint32_t tableX);
uint32_t findNMethod(oop method, oop selector);
uint32_t findBlockNMethod(oop method, uint32_t argCount);
uint32_t ensureTranslated(oop method, oop selector);
uint32_t translateAndRegister(oop method, oop selector, uint32_t tableX);
int isRegisteredNMethod(uint32_t address);
// The word that points at the nMethod in its chain, or 0 when it is not chained.
uint32_t* nMethodTableLink(uint32_t nMethod);

// Applies the search option, records the cache; 16384, or -1 for a region too small.
int32_t initLookupCache(uint32_t base, uint32_t size);
void flushLookupCache();
void flushAllMethodCaches();
void flushSelectorCaches(oop selector);
void flushMethodNMethods(oop method);
void fixYoungCacheEntries();

uint32_t methodPrimitiveNumber(oop method);
uint32_t classPrimitiveNumberFor(oop cls, oop selector);
oop primitiveEquivalentClass(oop cls, int withStore);

// Prints Class>>selector (with the defining class in parentheses when it differs).
void printMethodName(FILE* stream, oop receiver, uint32_t methodOrNMethod);
void printMethodOfClass(FILE* stream, uint32_t methodOrNMethod);

// Checks every lookup cache entry and young bit; text of the first fault, or 0.
const char* verifyLookupCache();
