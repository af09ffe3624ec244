// Test kit of the store check and scavenger tests: heaps in memory, object builders, the full verifier.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mman/mmAlloc.h"
#include "mman/mmFinalize.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmScavenge.h"
#include "mman/mmSegList.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmVerify.h"
#include "tran/tNMethodZone.h"

namespace scavkit {

// Heap of the given sizes with RT and OldRt; a code zone too when codeWords is set.
inline bool startHeapSized(const SpaceSizes& z, uint32_t rtEntries = 64) {
    if (!startTestMemory(&z)) return false;
    if (z.codeWords) initNMethodZone(spaceLayout.codeBase, 4 * z.codeWords);
    initSysOopRegistry();  // slots from 40 on are handed out at run time
    oldRtList = 0;         // the list of an earlier heap is gone with it
    if (!createRememberedTables(rtEntries)) return false;
    clearScavengeRootSlots();
    setPastLimit(defaultPastLimitWords * 4);
    return true;
}

// Heap, RT, OldRt and finalization queue; sizes in words (old space large for mutator runs).
inline bool startHeap(uint32_t oldWords = 200000, uint32_t rtEntries = 64) {
    SpaceSizes z{};
    z.survivorWords = 2000;
    z.edenWords = 8000;
    z.largeWords = 4000;
    z.fixedWords = 2000;
    z.permWords = 8000;
    z.oldWords = oldWords;
    return startHeapSized(z, rtEntries);
}

// The heap verifier and the remembered tables' verifier together: empty text when sound.
inline std::string heapFault() {
    markNewSpaceEnds();
    if (const char* f = verifyHeap()) return f;
    if (const char* f = verifyRememberedTables()) return f;
    return "";
}

inline oop arrayClass() { return sysOop(arrayClassOopX); }
inline oop nil() { return nilOop(); }

// A nil-filled Array of n slots in eden.
inline ObjectHeader* newArray(uint32_t n) { return allocInEden(arrayClass(), 4 * n, flagsPointers, nil()); }
// A nil-filled Array of n slots in OldSpace.
inline ObjectHeader* oldArray(uint32_t n) { return allocOld(arrayClass(), 4 * n, flagsPointers, nil(), 1); }
// A nil-filled Array of n slots in PermSpace, listed in OldRt for its OldSpace class as loading lists it.
inline ObjectHeader* permArray(uint32_t n) {
    ObjectHeader* h = allocPermForLoading(arrayClass(), 4 * n, flagsPointers, nil());
    if (h) rememberInOldRt(h);
    return h;
}
// A byte object of n bytes in eden, word i holding seed + i.
inline ObjectHeader* newBytes(uint32_t n, uint32_t seed) {
    ObjectHeader* h = allocInEden(sysOop(byteArrayClassOopX), n, flagsBytes, 0);
    if (h)
        for (uint32_t i = 0; i < bodyWordsFor(n); i++) objBody(h)[i] = seed + i;
    return h;
}

// Slot i of an object.
inline oop& slot(oop x, uint32_t i) { return objBody(hdr(x))[i]; }
// Stores with the store check.
inline void put(oop target, uint32_t i, oop value) { storeOop(hdr(target), i, value); }

inline bool inEdenOrPast(oop x) { return isObjectRef(x) && x >= newSpaceStart && x < newSpaceLimit && !(x >= futureStart && x < futureEnd); }
inline bool inPast(oop x) { return x >= pastStart && x < pastFill; }
inline bool isOld(oop x) { return isOldSpaceHeader(x); }

}  // namespace scavkit
