// Test harness for the glue: code emitted into executable memory, entered and left through the glue.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "glue/glue.h"
#include "stack/stPrimitive.h"
#include "tran/tDisasm.h"

namespace gluetest {

enum Reg : uint8_t { eax = 0, ecx = 1, edx = 2, ebx = 3, esp = 4, ebp = 5, esi = 6, edi = 7 };

// Registers as the exit stub found them.
struct Regs {
    uint32_t ebx, ecx, edx, esi, edi, ebp, esp;
};

extern Regs captured;          // written by the exit stub
extern uint32_t where;         // the landing that reached the exit stub
extern uint32_t capturedChain; // fs:[0] as the exit routine saw it

// Writes x86 bytes into executable memory.
struct Emitter {
    uint8_t* base = nullptr;
    uint32_t at = 0;
    uint32_t here() const { return addressOf(base + at); }
    void b(std::initializer_list<uint8_t> bytes) { for (uint8_t x : bytes) base[at++] = x; }
    void w(uint32_t x) { *reinterpret_cast<uint32_t*>(base + at) = x; at += 4; }
    void h(uint16_t x) { *reinterpret_cast<uint16_t*>(base + at) = x; at += 2; }
    void movRI(Reg r, uint32_t imm) { b({uint8_t(0xB8 + r)}); w(imm); }
    void movMR(uint32_t address, Reg r) { b({0x89, uint8_t(0x05 | r << 3)}); w(address); }
    void movMI(uint32_t address, uint32_t imm) { b({0xC7, 0x05}); w(address); w(imm); }
    void pushI(uint32_t imm) { b({0x68}); w(imm); }
    void call(uint32_t target) { b({0xE8}); w(target - (here() + 4)); }
    void jmp(uint32_t target) { b({0xE9}); w(target - (here() + 4)); }
    void align(uint32_t n) { while (at % n) b({0x90}); }
};

// Executable memory, test Stacks and the exit stub, made fresh for every test.
struct World {
    Emitter code;
    Stack* pages[3];
    uint32_t exitStub = 0;
    uint32_t contSlot = 0;
};
extern World world;

// Sets up executable memory, three Stack pages (the first current) and the exit stub.
void setUpWorld();
// The world of the send tests: setUpWorld with the first page the only one in use (so walks
// over every frame end there), test memory with a code area of zoneBytes, the nMethod zone and
// lookup cache in it, the prologue templates, the glue and message send. False on a failure.
bool startSendWorld(uint32_t zoneBytes);
// Code that records id as `where` and goes to the exit stub; answers its address.
uint32_t landing(uint32_t id);
// Enters translated code: pushes words (first = highest) on the current Stack and jumps to the
// resume entry; answers the value with which markNativeStack returned the second time.
uint32_t enter(void (*resume)(), const std::vector<uint32_t>& words);
// An empty page header: sp at sp, fp at the Root frame.
void resetPage(Stack* s, uint32_t spOffset);
// The emitted bytes from start to the emitter's position, listed.
std::string listing(uint32_t start);
// A primitive nMethod laid out as the translator lays one out, with landings for its paths:
// failure code 2, body start 3, restart point 4.
struct PrimMethod {
    uint32_t block, entry, callReturn, returnPoint, failure, body, restart;
};
enum class Form { byCount, variadic, dispatch };
constexpr uint32_t primBlockBytes = 256;
// Builds one for n arguments and the given temporaries, calling fn through the glue of form.
PrimMethod buildPrimMethod(uint32_t n, uint32_t temps, Form form, const void* fn);

// fs:[0] now.
uint32_t exceptionChain();

}  // namespace gluetest
