// Test kit: frames laid out on real stack pages the way translated code lays them out.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "mman/mmObject.h"
#include "mman/mmStartup.h"
#include "stack/stContext.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"

namespace frameKit {

// The return address a page's bottom frame gets in these tests (the Root's glue stands in).
constexpr uint32_t fakeRootReturn = 0x00BADB0B;

// Small spaces with context classes, a stack zone of the given pages and the context routines,
// the Root's glue standing in as fakeRootReturn; false when any step fails.
inline bool startFrameWorld(uint32_t pages, uint32_t edenWords = 20000, uint32_t oldWords = 60000) {
    SpaceSizes z{};
    z.stackWords = pages * stackPageWords;
    z.survivorWords = 4000;
    z.edenWords = edenWords;
    z.permWords = 2000;
    z.oldWords = oldWords;
    z.largeWords = 2000;
    z.fixedWords = 1000;
    if (startTestMemory(&z) != 1) return false;
    sysOopBody[methodContextClassOopX] = makeTestClass(formatPointers | 6);
    sysOopBody[blockContextClassOopX] = makeTestClass(formatPointers | 6);
    if (allocateStackZone(spaceLayout.stackBase, pages) != 1) return false;
    registerContextRoutines();
    stackZoneLinks.rootReturnGlue = fakeRootReturn;
    return true;
}

// The first and last offsets at which mapFakeSends names a send's return, four bytes apart.
constexpr uint32_t fakeSendFirst = 0x20, fakeSendLast = 0x60;

// Gives a hand-made nMethod block of the given bytes a map, at its end, naming a send that returns
// at every fourth offset from fakeSendFirst to fakeSendLast: the native pcs these tests save in
// contexts, which an activation resumes only where the map names them.
inline void mapFakeSends(uint32_t nm, uint32_t bytes) {
    uint8_t* b = reinterpret_cast<uint8_t*>(nm) + bytes - 1;
    *b-- = static_cast<uint8_t>(mapKindDelta << 5 | (fakeSendFirst - nmCodeOffset));
    *b-- = static_cast<uint8_t>(mapKindSend0 << 5);
    for (uint32_t at = fakeSendFirst + 4; at <= fakeSendLast; at += 4) *b-- = static_cast<uint8_t>(mapKindSend0 << 5 | 4);
    *b = mapEndByte;
}

// Builds frames the way translated code lays them out, newest last.
struct Frames {
    explicit Frames(Stack* s) : s(s), sp(s->sp), fp(s->fp) {}
    void push(uint32_t w) {
        sp -= 4;
        *wordAt(sp) = w;
    }
    // One frame: stacked receiver and arguments for n >= 3, return address, caller fp, context
    // word, method word, receiver, register arguments, temporaries and evaluation stack.
    uint32_t frame(uint32_t nm, oop receiver, std::vector<oop> args, std::vector<oop> temps, std::vector<oop> eval,
                   uint32_t ret) {
        uint32_t n = static_cast<uint32_t>(args.size());
        bool bottom = fp == stackAddress(s) + stackRootFpOffset;
        if (bottom) sp += 4;
        if (n >= 3) {
            push(receiver);
            for (uint32_t k = 1; k <= n - 2; k++) push(args[k - 1]);
        }
        push(bottom ? fakeRootReturn : ret);
        push(fp);
        fp = sp;
        push(0);
        push(nm);
        push(receiver);
        if (n >= 1) push(args[n >= 2 ? n - 2 : 0]);
        if (n >= 2) push(args[n - 1]);
        for (oop v : temps) push(v);
        for (oop v : eval) push(v);
        return fp;
    }
    // One frame with an empty evaluation stack.
    uint32_t frame(uint32_t nm, oop receiver, std::vector<oop> args, std::vector<oop> temps, uint32_t ret) {
        return frame(nm, receiver, std::move(args), std::move(temps), {}, ret);
    }
    void suspend(uint32_t ret) {
        push(ret);
        s->sp = sp;
        s->fp = fp;
    }
    Stack* s;
    uint32_t sp, fp;
};

}  // namespace frameKit
