// The stack zone: fixed 4096-byte pages (Stacks) holding the frames of translated code, and its walkers.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// One page of the stack zone: twelve header words, then frames growing down from the page end.
struct Stack {
    uint32_t next;       // free list: next free page; in-use list: next older page (or the sentinel)
    uint32_t previous;   // in-use list: next newer page (or the sentinel)
    uint32_t sp;         // translated stack pointer saved while engine routines run
    uint32_t fp;         // translated frame pointer saved while engine routines run
    uint32_t limit;      // what method prologues compare with: realLim, or all ones while interrupts wait
    uint32_t realLim;    // lowest address a frame may start below by the entry check
    uint32_t numArgs;    // primitive protocol: argument count
    uint32_t receiver;   // primitive protocol: non-zero while a primitive runs without a frame
    uint32_t arg[2];     // primitive protocol: saved esi and edi
    uint32_t failAddr;   // primitive protocol: where a failing primitive continues
    uint32_t primErr;    // primitive protocol: the failure code
};
static_assert(sizeof(Stack) == 48, "a Stack header is twelve words");

constexpr uint32_t stackPageBytes = 4096;
constexpr uint32_t stackPageWords = 1024;
constexpr uint32_t stackRealLimOffset = 2232;        // realLim = page + 2232
constexpr uint32_t stackRootFpOffset = 4092;         // the Root frame's fp: the page's last word
constexpr uint32_t rootFrameWordX = 1023;            // 0: marks the Root frame
constexpr uint32_t rootContextWordX = 1022;          // the bottom frame's context, else 0
constexpr uint32_t rootMethodWordX = 1021;           // the bottom frame's nMethod, left by the frame walker
constexpr uint32_t rootSenderWordX = 1020;           // the context the bottom frame returns to
constexpr uint32_t rootReturnWordX = 1019;           // rootReturnGlue as the page is taken
constexpr uint32_t reclaimSmallPageBytes = 96;       // a page using this little is flushed first
constexpr uint32_t reclaimMostLooked = 8;             // the oldest pages looked at for a small one
constexpr uint32_t limitInterruptsPending = 0xFFFFFFFF;

// The in-use list sentinel: laid out like the first two words of a Stack.
struct StackListHead {
    uint32_t next;       // the newest in-use Stack
    uint32_t previous;   // the oldest in-use Stack
};

// Services of other parts of the engine that the zone calls; unset ones make the caller fail softly.
struct StackZoneLinks {
    uint32_t rootReturnGlue;                               // return address of every page's bottom frame
    int (*flushStackPage)(Stack* stack);                   // frames to contexts, page freed; 1 or 0
    int (*stabilizePageFrames)(Stack* stack);              // contexts for every frame; 1 or 0
    int (*interruptPending)();                             // request total differs from service total
    oop (*scavengeObject)(ObjectHeader* h, int gray, int preferTenure);    // copies, forwards, answers the copy
};
extern StackZoneLinks stackZoneLinks;

extern uint32_t stackZoneBase, stackCount, stackZoneLow, stackZoneHigh, freeStacks;
extern StackListHead inUseStacks;
extern "C" {
extern Stack* currentStack;
extern uint32_t stackLimit;
}

// The Stack at an address (no range check).
inline Stack* stackAt(uint32_t address) { return reinterpret_cast<Stack*>(static_cast<uintptr_t>(address)); }
// The address of a Stack.
inline uint32_t stackAddress(const Stack* s) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)); }
// Word x of a page.
inline uint32_t* stackWord(Stack* s, uint32_t x) { return wordAt(stackAddress(s) + 4 * x); }
// Pushes a word below the current Stack's saved sp, for the glue to pop when it resumes.
inline void pushTranslated(uint32_t word) {
    currentStack->sp -= 4;
    *wordAt(currentStack->sp) = word;
}
// The page holding an address inside the zone, or 0 outside it.
inline Stack* stackContaining(uint32_t address) {
    if (address < stackZoneLow || address >= stackZoneHigh) return nullptr;
    return stackAt(stackZoneBase + ((address - stackZoneBase) & ~(stackPageBytes - 1)));
}
// Frame slots, in words from the frame pointer.
constexpr int32_t frameCallerX = 0, frameReturnX = 1, frameContextX = -1, frameMethodX = -2, frameReceiverX = -3;
constexpr int32_t frameFirstArgX = -4;
constexpr uint32_t frameContextBit = 1;   // in the method word: the frame has a context
// Word x of the frame at fp.
inline uint32_t* frameSlot(uint32_t fp, int32_t x) { return wordAt(fp + 4 * x); }
// The nMethod address a frame runs (context bit cleared).
inline uint32_t frameNMethodAddress(uint32_t fp) { return *frameSlot(fp, frameMethodX) & ~frameContextBit; }
// True when the frame has a context (state Hybrid).
inline bool frameIsHybrid(uint32_t fp) { return (*frameSlot(fp, frameMethodX) & frameContextBit) != 0; }
// The first temporary's slot of a frame whose method takes n arguments.
inline int32_t frameFirstTempX(uint32_t n) { return frameFirstArgX - static_cast<int32_t>(n < 2 ? n : 2); }

// The sentinel of the in-use list, as an address.
inline uint32_t inUseSentinel() { return addressOf(&inUseStacks); }

// Takes count pages at base (or heap pages when base is 0) and threads them all as free; answers 1.
int allocateStackZone(uint32_t base, uint32_t count);
// Empties the in-use list, clears currentStack and threads every page on the free list in order.
void initStackPages();
// A fresh page made current and newest; reclaims one page when none is free; 0 only when mayFail.
Stack* allocateStackPage(int mayFail);
// Flushes one old in-use page (a small one first); answers what the flush answers.
int reclaimStackPage();
// Moves an in-use page to the newest place and makes it current.
void makeStackPageCurrent(Stack* stack);
// Moves an in-use page behind the newest so that a following reclaim spares it.
void touchStackPage(Stack* stack);
// Unlinks an in-use page and pushes it, emptied, on the free list.
void freeStackPage(Stack* stack);
// Frees the current page and makes another in-use page current, in one step without nested calls.
void returnToStackPage(Stack* finished, Stack* next);
// Flushes every in-use page, newest first; 1, or 0 at the first failure.
int flushAllStackPages();
// Flushes every in-use page except currentStack; 1, or 0 at the first failure.
int flushOtherStackPages();
// Gives every frame of every in-use page a context, newest page first; 1, or 0 at the first failure.
int stabilizeAllPageFrames();
// Recomputes the current page's limit from the interrupt totals and copies it to stackLimit.
void refreshStackLimit();

// Scavenger walk: every young oop held in frames is copied and the slot updated.
void scavengeStacks();
// Calls fn on every oop held in frames (area words, methods, selectors, contexts).
void enumerateStackOops(void (*fn)(oop value));
// Calls fn with the address of every oop slot held in frames; fn may rewrite it.
void enumerateStackOopSlots(void (*fn)(uint32_t* slot));
// Calls fn(fp, sp) for every frame (and for a running frameless primitive's made-up frame).
void enumerateFrames(void (*fn)(uint32_t fp, uint32_t sp));
// The same with a context word handed through.
void enumerateFramesWith(void (*fn)(uint32_t fp, uint32_t sp, void* context), void* context);

// Checks the free list, the in-use list and every page's frame chain; a text naming the fault, or 0.
const char* verifyStackZone();
