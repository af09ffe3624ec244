// Message send: send-miss handlers, site linking, translation on demand, engine sends, block and perform primitives.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Services of later parts of the engine that the send path calls.
struct SendLinks {
    // Turns the failed send into doesNotUnderstand: (unset: a fatal report naming it).
    void (*prepareDoesNotUnderstand)(uint32_t argCount, oop selector, oop lookupClass);
    // A doesNotUnderstand: nPIC for the receiver's class, or 1 (unset: always 1).
    uint32_t (*picMnuMethod)(oop receiver, oop selector, uint32_t argCount);
    // A closed nPIC for a linked site whose nMethod's class test failed, or a code below 5
    // (unset: the site is relinked to the receiver's own method instead).
    uint32_t (*buildClosedPic)(oop receiver, uint32_t nMethod);
    // Where the send continues once the site calls a fresh nPIC (unset: the nPIC's entry, which
    // needs the site's class in edx).
    uint32_t (*picContinuation)(uint32_t pic);
};
extern SendLinks sendLinks;

// The ErrorFlags of the report of a translation that neither succeeded nor ran out of room.
constexpr uint32_t unexpectedTranslationFlags = 0x61406;

extern "C" {
// The send-miss handlers of send kinds 0 (any receiver), 1 (statically known class) and 2
// (non-immediate receiver); each answers the current Stack's sp.
uint32_t sendMissKind0(uint32_t receiver, uint32_t selector, uint32_t argCount);
uint32_t sendMissKind1(uint32_t receiver, uint32_t selector, uint32_t argCount);
uint32_t sendMissKind2(uint32_t receiver, uint32_t selector, uint32_t argCount);
// The send-miss handler of super sends, looking up from the defining class's superclass.
uint32_t superSendMiss(uint32_t receiver, uint32_t selector, uint32_t definingClass, uint32_t argCount);
// A linked site's nMethod failed its class test: relinks (or hands over to an nPIC) and enters.
uint32_t inlineCacheMiss(uint32_t receiver);
// Retries a lookup that answered code for lack of room; answers an nMethod or 1, else ends the engine.
uint32_t translateOnDemand(oop cls, oop selector, uint32_t code);
// Prepares the current Stack so that resumeTranslatedPop3 runs selector on receiver with the
// arguments, returning to the word the caller left at sp; 1, or 0 with nothing changed.
uint32_t sendFromNative(oop receiver, oop selector, const oop* args, uint32_t argCount);
// The same arguments, but the method's frame built on the current Stack with its body start on
// top; answers the frame's hybrid context, or 0 with nothing changed.
oop sendFromNativeWithContext(oop receiver, oop selector, const oop* args, uint32_t argCount);
// Checks that method is a block method of argCount arguments and translates it: 0 and *out the
// block's nMethod, or the failure code to fail with.
uint32_t activateBlock(oop method, uint32_t argCount, uint32_t* out);
// Called by the engine's send path before a send; does nothing.
void sendFromNativeHook();
}

// The class word a site holds for a receiver: its tag when immediate, else its class word.
inline uint32_t sendClassWord(oop receiver) { return isImmediate(receiver) ? (receiver & tagMask) : hdr(receiver)->cls; }
// The class lookup starts from for a receiver (the registry's immediate classes for immediates).
oop sendReceiverClass(oop receiver);

// Stores the handlers in the glue's routine slots (the links are left as their owners set them).
void initMessageSend();

// Enters the block primitives (500-504) the perform primitives (184, 185, 510-513, 515) and
// the method-running primitive (523) in the primitive table.
void registerSendPrimitives();
// The function of a block or perform primitive, or 0 for a number that is none.
const void* sendPrimitiveFunction(uint32_t number);
