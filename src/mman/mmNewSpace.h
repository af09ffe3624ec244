// New space: eden and the two survivor spaces, the soft limit, and operations on new objects.
#pragma once
#include <cstdint>
#include <cstdio>
#include "mman/mmObject.h"

// Survivor spaces and eden (byte addresses; newSpaceStart and newSpaceLimit are in mmObject.h).
extern uint32_t pastStart, pastFill, pastEnd;
extern uint32_t futureStart, futureFill, futureEnd;
extern uint32_t edenStart, edenPtr, edenSoftLimit, edenEnd;
// Eden words kept between the soft limit and the end.
extern uint32_t edenReserveWords;
// Part of eden, in ten-thousandths, that may fill before a scavenge is requested (0: default).
extern uint32_t newSpaceFactor;

// The end mark written at each fill pointer before a walk.
constexpr uint32_t newSpaceEndMark = 0xFFFFFFFC;

// Reserve words for eden of e words and factor f (2048 when f is 0).
uint32_t edenReserveWordsFor(uint32_t e, uint32_t f);
// Recomputes edenReserveWords and edenSoftLimit from newSpaceFactor.
void setEdenSoftLimit(uint32_t f);
// Lays out survivor spaces of s words and eden of e words from base; pastUpper swaps the survivors.
void layoutNewSpace(uint32_t base, uint32_t s, uint32_t e, uint32_t f, bool pastUpper);
// Eden words for memory-policy word 0: its share of defaultEdenBytes, at least 5000 words.
uint32_t edenWordsFor(uint32_t policyWord);
// Survivor words for policy word 1: its share of defaultSurvivorBytes, at least the saved pastSpace's
// words when it held 5001 bytes or more, else at least 1250.
uint32_t survivorWordsFor(uint32_t policyWord, uint32_t savedPastBytes);
// Lays out new space for the image in imageHeader and reads its pastSpace contents; 1, or 0
// when they could not be read.
int initNewSpace(uint32_t base, uint32_t s, uint32_t e);
// Writes the end mark at edenPtr, futureFill and pastFill.
void markNewSpaceEnds();
// A 12-byte header for a body that lies elsewhere: eden (requesting a scavenge past the soft
// limit), else pastSpace; edenPtr is left where it was when eden has no room. 0 when neither has.
ObjectHeader* allocNewHeaderOnly();
// Turns a new-space object into a filler over its whole extent, releasing a LargeSpace body.
void freeNewObject(ObjectHeader* h);
// Shortens an inline new-space body in place by at least 3 words; the tail becomes a filler.
void shrinkNewObject(ObjectHeader* h, uint32_t words);
// The first header in [start, end) of the given class, or 0.
ObjectHeader* findInstanceInRange(uint32_t start, uint32_t end, oop cls);
// True when a new-space header's inline body starts right after it (size word included).
bool hasInlineNewBody(const ObjectHeader* h);

// Replaces a moved OldSpace oop in a word by its new address (set by the compactor; default none).
extern void (*memForwardOopHook)(uint32_t* word);
// Writes a one-line description of an object (set by the debug printers; default class and size).
extern void (*memDescribeObjectHook)(FILE* stream, ObjectHeader* h);
// After the global collection: marked objects lose the mark and have their oops forwarded, the rest
// of eden and pastSpace becomes fillers.
void sweepNewSpaceAfterGlobalGC();
// Lists eden, futureSpace and pastSpace (objects unless countOnly, then their counts); stream 0 is
// the debug stream.
void printNewSpace(int countOnly, FILE* stream);

// Walks one contiguous new-space area; answers a text naming the first inconsistency, or 0.
const char* verifyNewArea(const char* name, uint32_t start, uint32_t fill, uint32_t end);
