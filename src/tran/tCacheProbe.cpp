// The inline lookup-cache probe: (class hash + selector hash) picks the entry, a second place follows.
#include "tran/tCacheProbe.h"

#include "tran/tLookup.h"
#include "tran/tNMethodZone.h"

namespace {

// Offsets of the words the probe reads: an object's flags word (its hash) and an nMethod's selector.
constexpr uint8_t flagsWordOffset = 8, nmSelectorOffset = 12;

}  // namespace

void genCacheProbe(TCode* code, oop selector, uint32_t entryOffset, TLabel* miss) {
    TLabel second{}, hit{};
    uint32_t cache = addressOf(&lookupCache);
    tBytes(code, {0x8B, 0x42, flagsWordOffset});                  // mov eax, [edx+8]: the class's hash
    if (!isImmediate(selector) && selector) {
        tEmitMovRI(code, regEcx, selector);
        tBytes(code, {0x03, 0x41, flagsWordOffset});              // add eax, [ecx+8]: the selector's
    } else {
        uint32_t key = isSmallInteger(selector) ? static_cast<uint32_t>(smallIntegerValue(selector)) : selector >> 2;
        tOpWord(code, {0x05}, key);                               // add eax, key
    }
    tOpWord(code, {0x25}, lookupCacheMask);                       // and eax, mask
    tOpWord(code, {0x8B, 0x0D}, cache);                           // mov ecx, [lookupCache]
    tBytes(code, {0x8D, 0x04, 0xC1});                             // lea eax, [ecx+eax*8]
    for (int probe = 0; probe < 2; probe++) {
        if (probe == 1) {
            tPlace(&second, code);
            tOpWord(code, {0x2B, 0x05}, cache);                   // sub eax, [lookupCache]
            tOpWord(code, {0x05}, lookupSecondProbeStep * sizeof(LookupCacheEntry));
            tOpWord(code, {0x25}, lookupCacheMask * sizeof(LookupCacheEntry));
            tOpWord(code, {0x03, 0x05}, cache);                   // add eax, [lookupCache]
        }
        tBytes(code, {0x39, 0x10});                               // cmp [eax], edx: the class
        tJumpTo(probe == 0 ? &second : miss, code, condNE);
        tBytes(code, {0x8B, 0x48, 0x04});                         // mov ecx, [eax+4]: the nMethod
        tOpWord(code, {0x81, 0x79, nmSelectorOffset}, selector);  // cmp [ecx+12], selector
        tJumpTo(probe == 0 ? &hit : miss, code, probe == 0 ? condE : condNE);
    }
    tPlace(&hit, code);
    tEmitAddRI(code, regEcx, static_cast<int32_t>(entryOffset));
    tBytes(code, {0xFF, 0xE1});                                   // jmp ecx
}
