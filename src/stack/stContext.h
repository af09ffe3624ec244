// Hybrid contexts standing for live frames, their stabilization into heap contexts, and activation.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "stack/stZone.h"

// The one test for a hybrid context everywhere in the engine: its class word is tagged (the
// SmallInteger registry index of its class) instead of a class reference. Run it before any
// space test of a class word, since the small tagged values lie below every space.
inline bool isTaggedClassWord(uint32_t classWord) { return (classWord & tagMask) != 0; }
// True for an object whose class word marks it as a hybrid context.
inline bool isHybridContext(oop x) { return isObjectRef(x) && x != 0 && isTaggedClassWord(hdr(x)->cls); }
// The tagged class word of a hybrid context of the method (or, for a block, the block) context class.
constexpr uint32_t hybridMethodContextClassWord = makeSmallInteger(methodContextClassOopX);   // 19
constexpr uint32_t hybridBlockContextClassWord = makeSmallInteger(blockContextClassOopX);     // 23
static_assert(hybridMethodContextClassWord == 19 && hybridBlockContextClassWord == 23, "tagged class words");
// The registry class that a tagged class word names.
inline oop classOfTaggedClassWord(uint32_t classWord) { return sysOop(classWord >> 2); }

// Body bytes of every context (method, pc, sender, receiver, stackp, stack).
constexpr uint32_t contextBodyBytes = 24;
constexpr uint32_t contextSlotCount = 6;
// The flags word of a fresh hybrid context: pointers, 24 body bytes.
constexpr uint32_t hybridContextFlags = 0x80180000;
// Smallest stack Array of a context, in elements.
constexpr uint32_t minContextStackWords = 12;

// Services of the translator that the context code calls; tests set their own.
struct ContextLinks {
    uint32_t (*findNMethod)(oop method);                    // an nMethod of the method, or 0
    uint32_t (*ensureTranslated)(oop method);               // an nMethod (5 or more) or a code 1-3
    int (*reclaimNMethodSpace)();                           // 1 when the last request now fits
    int (*flushNMethodZone)();                              // frees every nMethod no frame runs
    uint32_t (*bytecodeToNativePC)(uint32_t nm, int32_t pc);    // native address of a bytecode pc, 0 when none
    void (*setCannotReturnHome)(oop home);                  // records the home of a failed return
};
extern ContextLinks contextLinks;

// A hybrid context for the frame at fp (recorded in the frame); 0 only when mayFail and no room.
oop makeHybridContext(uint32_t fp, int mayFail);
// The frame's context, made on demand (fatal without room).
oop frameContext(uint32_t fp);
// 1 when a hybrid context's frame still stands; a dead one is made stable on the spot.
int isLiveHybridContext(oop context);
// Cheap plausibility test of a hybrid context (tagged class word and a frame address in the zone).
int probablyHybridContext(oop x);
// The slot at a byte offset of any context, computed from the frame for a live hybrid one.
uint32_t fetchContextInstVar(oop context, uint32_t byteOffset);
// Slot index of a context without allocating (0 for a sender frame without context).
uint32_t contextInstVarAt(oop context, uint32_t index);
// Stores into slot index of a context; a live hybrid one is stabilized first for most slots.
void storeContextInstVar(oop context, oop value, uint32_t index);
// The same, unless the context is immutable (then the immutable-store path is taken).
uint32_t storeContextInstVarChecked(uint32_t context, uint32_t value, uint32_t index);
// Fills the frame's context's stack Array from the frame (top: lowest word of the frame); 0 without room.
oop fetchHybridStack(uint32_t fp, uint32_t top);
// The same for a given context of the frame (one not yet recorded in it).
oop fillContextStack(oop context, uint32_t fp, uint32_t top);
// The lowest word of a frame's stack area, and the slot holding its return address.
uint32_t frameTopOf(Stack* s, uint32_t fp, uint32_t* returnSlot);

// Gives every frame of a page a context with its stack filled; 1, or 0 at the first failure.
int stabilizePageFrames(Stack* stack);
// Turns every frame of a page into a stable context chain and frees the page; 1, or 0 (page untouched).
int flushStackPage(Stack* stack);
// Turns a live hybrid context into a stable one, removing its frame; 1, or 0 when mayFail and no room.
int stabilizeThisContext(oop context, int mayFail);
// Pops the top frame of a page into its context (dead: a context that cannot be resumed).
void stabilizeTopFrame(Stack* stack, int dead);
// Moves the frame at fp and every newer frame of its page to a fresh page; 1, or 0 when mayFail.
int relocateFrames(uint32_t fp, int mayFail, int keepCurrent);

// An nMethod for a method, reclaiming and flushing the code zone as needed; or a code 1-3.
uint32_t ensureNMethod(oop method);
// The native offset in nm for a bytecode pc of a context's method; 0 when it cannot be mapped.
int32_t bytecodePCToNativeOffset(oop context, int32_t pc, uint32_t nm);
// Builds a frame for a stable context and answers its page (now current).
Stack* activateContext(oop context);
// Makes a context the running activation (cutting newer frames, or activating a stable one).
Stack* resumeContext(oop context);
// The bottom frame of the current page returned: continue in its sender, or fail the return.
uint32_t rootReturn();
// The current frame's context, made on demand.
oop currentContext();
// The same, for translated code's thisContext.
uint32_t thisContextFromGlue();

// Finds and stabilizes every frame running the method; 1 when none is left, 0 on a failure.
int stabilizeFramesOfMethod(oop method);
// Writes to into every slot of a context that reads as from (become's helper).
void replaceInContext(oop context, oop from, oop to);
// The same for the frame's context, when the frame has one.
void replaceInFrameContext(uint32_t fp, oop from, oop to);

// Stores the context routines into the glue, primitive-protocol, interrupt and stack-zone tables,
// and the translator services into contextLinks.
void registerContextRoutines();
// Enters the context primitives into the primitive table.
void registerContextPrimitives();
// Checks every frame's context against its frame; a text naming the fault, or 0.
const char* verifyContexts();
