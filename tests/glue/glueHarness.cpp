// Test harness for the glue: executable memory, test Stacks, the exit stub and the entry helper.
#include "glueHarness.h"

#include <gtest/gtest.h>

#include "mman/mmStartup.h"
#include "stack/stSend.h"
#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrologue.h"

namespace gluetest {

// Assembles x86 code by hand in executable memory and lets a test run it on a test Stack.
// setUpWorld has to come first: it clears the world, makes the Stack pages and emits the exit stub
// that landings jump to. enter then pushes the words a resume entry wants and leaves the native
// stack. The code runs until a landing stores its id in where; the stub saves the registers and
// calls exitRoutine, whose answer brings enter back. Methods, senders and landings share one
// emitter, so they follow one another in a single 65536-byte area.
Regs captured;
uint32_t where;
uint32_t capturedChain;
World world;
static uint32_t fakeRegistry[40];

// fs:[0] read directly.
uint32_t exceptionChain() {
    uint32_t chain;
    asm volatile("movl %%fs:0, %0" : "=r"(chain));
    return chain;
}

// Runs on the native stack when translated code leaves: notes the chain, answers its argument.
static uint32_t exitRoutine(uint32_t arg, uint32_t cont) {
    capturedChain = exceptionChain();
    // This answer becomes the second result of markNativeStack in enter, so it must not be zero:
    // zero would make enter push its words and resume again.
    return arg;
}

void resetPage(Stack* s, uint32_t spOffset) {
    uint32_t page = stackAddress(s);
    *s = Stack{};
    s->sp = page + spOffset;
    s->fp = page + stackRootFpOffset;
    s->realLim = s->limit = page + stackRealLimOffset;
}

void setUpWorld() {
    world = World{};
    world.code.base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * stackPageBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(world.code.base, nullptr);
    ASSERT_NE(pages, nullptr);
    stackZoneBase = stackZoneLow = addressOf(pages);
    stackCount = 3;
    stackZoneHigh = stackZoneLow + 3 * stackPageBytes;
    for (int i = 0; i < 3; i++) {
        world.pages[i] = stackAt(stackZoneBase + i * stackPageBytes);
        resetPage(world.pages[i], stackPageBytes - 64);
    }
    currentStack = world.pages[0];
    inUseStacks.next = stackAddress(world.pages[0]);
    fakeRegistry[nilOopX] = 0x00AB0000;
    sysOopBody = fakeRegistry;
    // Matches buildPrimMethod, which stores the distance to the body start as a halfword at offset
    // 20 of the block.
    nmLayout.bodyOffsetPosition = 20;
    captured = Regs{};
    where = 0;

    Emitter& e = world.code;
    world.exitStub = e.here();
    // The registers are saved first, with plain stores to fixed addresses, because the pushes and
    // the load of eax below change esp and eax.
    e.movMR(addressOf(&captured.ebx), ebx);
    e.movMR(addressOf(&captured.ecx), ecx);
    e.movMR(addressOf(&captured.edx), edx);
    e.movMR(addressOf(&captured.esi), esi);
    e.movMR(addressOf(&captured.edi), edi);
    e.movMR(addressOf(&captured.ebp), ebp);
    e.movMR(addressOf(&captured.esp), esp);
    // Pushes the content of contSlot at run time, not its value now, which is still zero from
    // World{}.
    e.b({0xFF, 0x35});                       // push [contSlot]
    e.w(addressOf(&world.contSlot));
    e.pushI(addressOf(reinterpret_cast<void*>(&exitRoutine)));
    e.pushI(1);
    e.movRI(eax, glueAddress(reinterpret_cast<void (*)()>(&callOnNativeStack)));
    e.b({0xFF, 0xD0});                       // call eax
    e.align(16);
}

bool startSendWorld(uint32_t zoneBytes) {
    setUpWorld();
    world.pages[0]->next = world.pages[0]->previous = inUseSentinel();
    inUseStacks.previous = stackAddress(world.pages[0]);
    SpaceSizes z{};
    // The sizes count 4-byte words, so 65536 zone bytes give 16384 code words.
    z.codeWords = zoneBytes / 4;
    z.survivorWords = 2000;
    z.edenWords = 8000;
    z.permWords = 1000;
    z.oldWords = 60000;
    z.largeWords = 1000;
    z.fixedWords = 1000;
    if (startTestMemory(&z) != 1) return false;
    // Needs spaceLayout.codeBase, so test memory has to be started before the zone and the lookup
    // cache.
    initNMethodZone(spaceLayout.codeBase, zoneBytes);
    if (initLookupCache(spaceLayout.codeBase, zoneBytes) != int32_t(lookupCacheBytes)) return false;
    if (!tInitPrologue()) return false;
    installGlue();
    initMessageSend();
    return true;
}

uint32_t landing(uint32_t id) {
    Emitter& e = world.code;
    uint32_t at = e.here();
    // A store of a constant to memory touches no register, so the stub still sees them as the
    // tested code left them.
    e.movMI(addressOf(&where), id);
    e.jmp(world.exitStub);
    return at;
}

uint32_t enter(void (*resume)(), const std::vector<uint32_t>& words) {
    // Returns twice: zero when the mark is set, then the exit routine's answer once translated
    // code has left. The volatile keeps the result from being held over from the first return.
    volatile uint32_t answer = markNativeStack(&world.contSlot);
    if (answer == 0) {
        Stack* s = currentStack;
        for (uint32_t x : words) {
            s->sp -= 4;
            *wordAt(s->sp) = x;
        }
        resume();
    }
    return answer;
}

std::string listing(uint32_t start) {
    std::vector<char> text(16384);
    uint32_t end = world.code.here();
    disasmRange(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(start)), end - start, start, text.data(),
                text.size(), nullptr, nullptr, 1);
    return text.data();
}

// Header, trailer and map end as the nMethod format has them; the code as the translator emits it.
PrimMethod buildPrimMethod(uint32_t n, uint32_t temps, Form form, const void* fn) {
    Emitter& e = world.code;
    e.align(16);
    PrimMethod pm{};
    pm.block = e.here();
    uint8_t* blk = e.base + e.at;
    for (uint32_t i = 0; i < primBlockBytes; i++) blk[i] = 0x90;
    auto* nm = reinterpret_cast<NMethod*>(blk);
    nm->link = 0;
    nm->header = nmEncodeSize(primBlockBytes) | 7 | nmHasPrimBit | (nmFrameExtended << nmFrameShift);
    nm->vmethod = 0x00DEAD00;
    nm->selector = 0;
    // The trailer is addressed from the block's end: counts in the last bytes, then the return
    // point and restart offsets at 8 and 12 bytes before it.
    blk[primBlockBytes - 3] = 12;
    blk[primBlockBytes - 2] = uint8_t(temps);
    blk[primBlockBytes - 1] = uint8_t(n);
    blk[primBlockBytes - 4] = mapEndByte;
    e.at += 24;
    pm.entry = e.here();
    // mov edx, fn: the glue finds the function to call in edx.
    e.b({0xBA});
    e.w(addressOf(fn));
    if (form == Form::variadic) {
        e.b({0x33, 0xC9});
        if (n) e.b({0xB1, uint8_t(n)});
        e.call(glueAddress(&primCallGlueSp));
    } else {
        // Up to three arguments the table entry itself implies the count; four or more share entry
        // 4 and pass the count in ecx.
        if (n > 3) e.b({0x33, 0xC9, 0xB1, uint8_t(n)});
        e.call((form == Form::dispatch ? primDispatchGlueTable : primCallGlueTable)[n < 4 ? n : 4]);
    }
    uint32_t jumpAt = e.here();
    pm.callReturn = jumpAt;
    e.b({0xEB, 0});
    // The word after the jump holds its own offset from the block start, so the block can be found
    // from the call's return address. With no arguments it lies at offset 36 and holds 36.
    e.w(e.here() - pm.block);
    pm.returnPoint = e.here();
    e.b({0x5B, 0xC9});                                      // pop ebx; leave
    if (n >= 3) { e.b({0xC2}); e.h(uint16_t(4 * n - 4)); }  // ret 4n-4
    else e.b({0xC3});
    // Patches the short jump, now that the failure code's address is known. With no arguments the
    // jump is at 34 and the failure code at 43, giving 43 - 36 = 7.
    e.base[jumpAt - addressOf(e.base) + 1] = uint8_t(e.here() - (jumpAt + 2));
    pm.failure = landing(2);
    pm.body = landing(3);
    pm.restart = landing(4);
    *reinterpret_cast<uint16_t*>(blk + 20) = uint16_t(pm.body - (pm.block + 20));
    *reinterpret_cast<uint32_t*>(blk + primBlockBytes - 12) = pm.restart - pm.block;
    *reinterpret_cast<uint32_t*>(blk + primBlockBytes - 8) = pm.returnPoint - pm.block;
    // Skips to the block's end, so what is emitted next cannot overwrite the trailer.
    e.at = pm.block - addressOf(e.base) + primBlockBytes;
    return pm;
}

}  // namespace gluetest
