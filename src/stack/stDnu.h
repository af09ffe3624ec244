// doesNotUnderstand:, cannotReturn: and cannotResume sent to the image, and the non-local return of blocks.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "stack/stZone.h"

// Services the routines here call; registerDnuRoutines stores the engine's, tests store their own.
struct DnuLinks {
    // The nMethod (5 or more) that a send of selector to an instance of cls runs, translating on
    // demand, or 1 when no method is found.
    uint32_t (*findMethod)(oop selector, oop cls);
    // Hands control to translated code through a resume entry of the glue; never comes back.
    void (*resume)(void (*entry)());
};
extern DnuLinks dnuLinks;

// The send being turned into doesNotUnderstand: (lookup class 0 unless it was a super send).
extern oop dnuSelector;
extern uint32_t dnuArgCount;
extern oop dnuClass;
// The context that cannotReturn: is sent to.
extern oop cannotReturnHome;

// The answer of findUnwindContext when no unwind-marked activation lies between here and home.
constexpr uint32_t noUnwindContext = 3;
// Header byte bits of a CompiledMethod (byte form) marked for unwinding: extended and unwind.
constexpr uint8_t methodUnwindHeaderBits = 0x88;

// Records the failed send and makes the send-miss glue's return enter the resend glue for its count.
void prepareDoesNotUnderstand(uint32_t argCount, oop selector, oop lookupClass);
// Sends doesNotUnderstand: for selector with the n arguments to receiver; never returns.
[[noreturn]] void dispatchDoesNotUnderstand(uint32_t n, oop receiver, oop selector, oop lookupClass, const oop* args);

extern "C" {
// The resend glue's routines: gather the failed send's arguments (taking stacked ones off the
// translated stack) and dispatch doesNotUnderstand:.
uint32_t dnuWith0Args(uint32_t receiver);
uint32_t dnuWith1Arg(uint32_t receiver, uint32_t a);
uint32_t dnuWith2Args(uint32_t receiver, uint32_t a, uint32_t b);
uint32_t dnuWith3Args(uint32_t receiver, uint32_t b, uint32_t c);
uint32_t dnuWithNArgs(uint32_t receiver, uint32_t y, uint32_t z);
// The doesNotUnderstand: stub of a closed nPIC: the image's method (0: look it up), the nPIC,
// and the failed send's receiver and register arguments.
uint32_t dnuFromGlue(uint32_t dnuMethod, uint32_t pic, uint32_t receiver, uint32_t esi, uint32_t edi);
// Sends cannotReturn: value to cannotReturnHome; never returns.
uint32_t sendCannotReturn(uint32_t value);
// Sends cannotResume to the current frame's context, which stays at the cannot-resume stub; never returns.
uint32_t sendCannotResume();
// ^value from a block depth levels deep: returns from its home, sends the unwind-return selector,
// or answers value with the cannotReturn: path pushed.
uint32_t nonLocalReturn(uint32_t value, uint32_t depth);
}

// The first unwind-marked context between the current frame and home (made on demand), or
// noUnwindContext when there is none, or 0 when home is not in the current sender chain.
oop findUnwindContext(oop home);
// Pops context-less frames of a page down to one with a context and answers that context; a page
// left with its Root frame is freed and its Root's sender answered.
oop popToContextFrame(Stack* stack);
// Discards every activation from from down to (not including) to: frames are popped, stable
// contexts made dead.
void unwindContextsTo(oop from, oop to);
// Sends the unwind-return selector to the current context with value and the unwind context u;
// never returns.
[[noreturn]] void sendUnwindReturn(oop home, oop u, oop value);

// Stores the routines into the glue, send and context tables and the engine's services into dnuLinks.
void registerDnuRoutines();
