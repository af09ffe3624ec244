// Object allocation: the eden bump, the fallback chains, instances of classes, copies, shrinking.
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmStress.h"
#include "stack/stContext.h"
#include "ext/exError.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

int imageFormatBefore93 = 0;

// Writes a new-space header and, for an extended body, the size word; fills unless fill is 1.
static ObjectHeader* writeNewObject(uint32_t h, uint32_t body, oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    ObjectHeader* o = hdr(h);
    o->dataPtr = body;
    o->cls = cls;
    if (bytes > maxInlineSize) {
        o->flags = withSizeField(flags, sizeCodeExtended);
        wordAt(body)[-1] = bytes;
    } else {
        o->flags = withSizeField(flags, bytes);
    }
    if (fill != fillNone) {
        uint32_t* p = wordAt(body);
        for (uint32_t i = 0, n = bodyWordsFor(bytes); i < n; i++) p[i] = fill;
    }
    return o;
}

// Where a bump from h for a body of bytes ends (64-bit so that huge sizes cannot wrap).
static inline uint64_t bumpEnd(uint32_t h, uint32_t bytes, uint32_t* body) {
    *body = h + (bytes > maxInlineSize ? 16 : 12);
    return static_cast<uint64_t>(*body) + ((static_cast<uint64_t>(bytes) + 3) & ~3ull);
}

// Bumps edenPtr; past the soft limit requests a scavenge, past the end falls to pastSpace.
ObjectHeader* allocInEden(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    stressCountAllocation();
    uint32_t h = edenPtr, body;
    uint64_t end = bumpEnd(h, bytes, &body);
    if (end > edenSoftLimit) memRequestInterrupt(scavengeInterrupt);
    if (end > edenEnd) return allocInPastSpace(cls, bytes, flags, fill);
    edenPtr = static_cast<uint32_t>(end);
    return writeNewObject(h, body, cls, bytes, flags, fill);
}

// Bumps pastFill without any interrupt; 0 leaves pastFill unchanged.
ObjectHeader* allocInPastSpace(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    uint32_t h = pastFill, body;
    uint64_t end = bumpEnd(h, bytes, &body);
    if (end > pastEnd) return nullptr;
    pastFill = static_cast<uint32_t>(end);
    return writeNewObject(h, body, cls, bytes, flags, fill);
}

// The inline fast path: only below the soft limit, never requesting anything itself.
ObjectHeader* allocInEdenInline(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (stressCollections) return nullptr;   // every allocation is counted on the general path
    uint32_t h = edenPtr, body;
    uint64_t end = bumpEnd(h, bytes, &body);
    if (end > edenSoftLimit) return nullptr;
    edenPtr = static_cast<uint32_t>(end);
    return writeNewObject(h, body, cls, bytes, flags, fill);
}

// One bump for many objects, never requesting a scavenge (the run ends below the soft limit).
uint32_t reserveEdenRun(uint32_t bytes) {
    if (stressCollections) return 0;
    uint32_t h = edenPtr;
    uint64_t end = static_cast<uint64_t>(h) + ((static_cast<uint64_t>(bytes) + 3) & ~3ull);
    if (end > edenSoftLimit) return 0;
    edenPtr = static_cast<uint32_t>(end);
    return h;
}

// An object of the run: header at address, body right after it.
ObjectHeader* placeNewObject(uint32_t address, oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    return writeNewObject(address, address + headerBytes, cls, bytes, flags, fill);
}

// Eden (or pastSpace), then LargeSpace for byte bodies, then OldSpace without its headroom.
ObjectHeader* allocObject(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (ObjectHeader* h = allocInEden(cls, bytes, flags, fill)) return h;
    if (!(flags & hasPtrsBit))
        if (ObjectHeader* h = allocLargeObject(cls, bytes, flags, fill)) return h;
    return allocOld(cls, bytes, flags, fill, 0);
}

// Eden (or pastSpace), then OldSpace.
ObjectHeader* allocObjectNewOrOld(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (ObjectHeader* h = allocInEden(cls, bytes, flags, fill)) return h;
    return allocOld(cls, bytes, flags, fill, 0);
}

// LargeSpace, then eden (or pastSpace), then OldSpace.
ObjectHeader* allocObjectLargeFirst(oop cls, uint32_t bytes, uint32_t flags, oop fill) {
    if (ObjectHeader* h = allocLargeObject(cls, bytes, flags, fill)) return h;
    if (ObjectHeader* h = allocInEden(cls, bytes, flags, fill)) return h;
    return allocOld(cls, bytes, flags, fill, 0);
}

// The raw format word of a class (the tagged SmallInteger).
static inline uint32_t rawFormat(oop cls) { return objBody(hdr(cls))[classFormatSlot]; }

// A nil-filled instance of the named fields.
ObjectHeader* instantiateClass(oop cls) {
    uint32_t bytes = rawFormat(cls) & 0x3FC;
    oop nil = nilOop();
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, nil)) return h;
    return allocObject(cls, bytes, flagsPointers, nil);
}

// An instance with n indexed elements: nil-filled pointers or zeroed bytes.
ObjectHeader* instantiateClassWithSize(oop cls, int32_t n) {
    if (n > 0x10000000 || n < 0) return nullptr;
    uint32_t format = classFormat(cls);
    if (format & formatPointers) {
        uint32_t bytes = ((format & formatNamedMask) + static_cast<uint32_t>(n)) * 4;
        oop nil = nilOop();
        if (ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, nil)) return h;
        return bytes < 1025 ? allocObject(cls, bytes, flagsPointers, nil)
                            : allocObjectNewOrOld(cls, bytes, flagsPointers, nil);
    }
    uint32_t bytes = static_cast<uint32_t>(n);
    if (bytes > 1024) return allocObjectLargeFirst(cls, bytes, flagsBytes, 0);
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flagsBytes, 0)) return h;
    return allocObject(cls, bytes, flagsBytes, 0);
}

// A copy with the class's weak or ephemeron bits; an OldSpace copy is grayed and remembered.
ObjectHeader* shallowCopy(ObjectHeader* h) {
    if (isTaggedClassWord(h->cls)) return nullptr;
    uint32_t bytes = objDataSize(h);
    uint32_t flags = hasPtrs(h) ? flagsPointers : flagsBytes;
    ObjectHeader* c = allocInEdenInline(h->cls, bytes, flags, fillNone);
    if (!c) c = allocObject(h->cls, bytes, flags, fillNone);
    if (!c) return nullptr;
    if (bytes) std::memcpy(objBody(c), objBody(h), 4 * bodyWordsFor(bytes));
    if (hasPtrs(c)) {
        uint32_t format = classFormat(c->cls);
        if (format & (formatWeak | formatEphemeron)) c->flags |= isGCSpecialBit;
        if (format & formatEphemeron) c->flags |= ephemeronNotWeakBit;
    }
    if (!isNewSpaceHeader(addressOf(c))) {
        if (memIncMarking && (c->flags & isMarkedBit)) memIncMarkHook(c);
        if (!(c->flags & inRtBit) && !memRememberInRtHook(c)) REPORT_ERROR("Remembered table overflow.", 0x4408);
    }
    return c;
}

// Sets a byte size into the header or the size word, whichever holds it now.
static void setSizeInPlace(ObjectHeader* h, uint32_t bytes) {
    if (sizeField(h) <= 0x7DF) h->flags = withSizeField(h->flags, bytes);
    else objBody(h)[-1] = bytes;
}

// Shortens an object to `words` body words: in place where possible, else as a shorter copy.
ObjectHeader* shrinkObject(ObjectHeader* h, uint32_t words) {
    uint32_t bytes = objDataSize(h);
    uint32_t have = bodyWordsFor(bytes);
    if (have < words) return nullptr;
    if (have == words) return h;
    uint32_t diff = have - words;
    if (isOldSpaceHeader(addressOf(h))) return shrinkOldObject(h, diff, diff) ? h : nullptr;
    if (diff >= 3 && isNewSpaceHeader(addressOf(h)) && hasInlineNewBody(h)) {
        shrinkNewObject(h, words);
        return h;
    }
    uint32_t savedFlags = h->flags;
    uint32_t savedWord = sizeField(h) > 0x7DF ? objBody(h)[-1] : 0;
    setSizeInPlace(h, 4 * words);
    ObjectHeader* copy = shallowCopy(h);
    h->flags = savedFlags;
    if (sizeField(h) > 0x7DF) objBody(h)[-1] = savedWord;
    return copy;
}

// Dispatches on the header's space.
void freeObject(ObjectHeader* h) {
    uint32_t a = addressOf(h);
    if (isNewSpaceHeader(a)) freeNewObject(h);
    else if (isPermSpaceHeader(a)) freePermObject(h);
    else freeOldObject(h);
}

// Ends the engine with the allocation failure text.
void reportAllocationFailure(const char* description, const char* module, int line) {
    char text[512];
    if (description && *description) std::snprintf(text, sizeof text, "Allocation failure for %s", description);
    else std::snprintf(text, sizeof text, "Allocation failure in module %s, line %d", module ? module : "?", line);
    reportError(text, 0x82400, module, line);
    std::_Exit(static_cast<int>(lastErrorFlags ? lastErrorFlags : 0x82400));
}

// Ends the engine naming the source place that could not go on.
void reportFailureAt(const char* file, int line) {
    char text[512];
    std::snprintf(text, sizeof text, "in file %s, line %d", file ? file : "?", line);
    reportError(text, 0x60400, file, line);
    std::_Exit(static_cast<int>(lastErrorFlags ? lastErrorFlags : 0x60400));
}

// ---------------------------------------------------------------------------------------------
// Integers for the primitives
// ---------------------------------------------------------------------------------------------

// A SmallInteger when it fits, else a 4-byte LargePositiveInteger.
oop unsigned32ToOop(uint32_t value) {
    if (value <= static_cast<uint32_t>(smallIntegerMax)) return makeSmallInteger(static_cast<int32_t>(value));
    ObjectHeader* h = allocObject(sysOop(largePositiveIntegerClassOopX), 4, flagsBytes, 0);
    if (!h) return 0;
    std::memcpy(objBody(h), &value, 4);
    return oopOf(h);
}

// The value of a LargePositiveInteger whose significant bytes fit in 32 bits.
bool largePositiveToUnsigned32(oop x, uint32_t* out) {
    if (!isObjectRef(x) || x == 0 || hdr(x)->cls != sysOop(largePositiveIntegerClassOopX)) return false;
    ObjectHeader* h = hdr(x);
    if (hasPtrs(h)) return false;
    uint32_t n = objDataSize(h);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(objBody(h));
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i >= 4) {
            if (p[i] != 0) return false;
        } else {
            v |= static_cast<uint32_t>(p[i]) << (8 * i);
        }
    }
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Allocation primitives
// ---------------------------------------------------------------------------------------------

// The receiver's format when it is a class, with its indexable kind.
static bool receiverFormat(oop cls, uint32_t* format, uint32_t* kind) {
    *kind = classInstanceKind(cls);
    if (*kind == 0) return false;
    *format = classFormat(cls);
    return true;
}

// The element count argument: a SmallInteger in 0 .. 0x10000000.
static bool elementCount(oop n, uint32_t* out) {
    if (!isSmallInteger(n)) return false;
    int32_t v = smallIntegerValue(n);
    if (v < 0 || v > 0x10000000) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A new instance of a non-indexable class, fields nil.
PrimResult primBasicNew(oop cls) {
    uint32_t format, kind;
    if (!receiverFormat(cls, &format, &kind) || kind == 2) return primFail(5);
    uint32_t bytes = (format & formatNamedMask) * 4;
    oop nil = nilOop();
    ObjectHeader* h = allocInEdenInline(cls, bytes, flagsPointers, nil);
    if (!h) {
        h = allocObject(cls, bytes, flagsPointers, fillNone);
        if (!h) return primFail(1);
        for (uint32_t i = 0; i < bytes / 4; i++) objBody(h)[i] = nil;
    }
    if (format & formatEphemeron) h->flags |= flagsEphemeronExtra;
    return primAnswer(oopOf(h));
}

// A pointer instance of bytes, nil-filled, with the given flags: eden, then the fallback by size.
static ObjectHeader* newPointerInstance(oop cls, uint32_t bytes, uint32_t flags) {
    oop nil = nilOop();
    if (ObjectHeader* h = allocInEdenInline(cls, bytes, flags, nil)) return h;
    return bytes < 1025 ? allocObject(cls, bytes, flags, nil) : allocObjectNewOrOld(cls, bytes, flags, nil);
}

// A new instance of an indexable class with n elements.
PrimResult primBasicNewWithSize(oop cls, oop n) {
    uint32_t format, kind, count;
    if (!receiverFormat(cls, &format, &kind) || kind != 2) return primFail(5);
    if (!elementCount(n, &count)) return primFail(3);
    if (format & formatPointers) {
        uint32_t bytes = ((format & formatNamedMask) + count) * 4;
        uint32_t flags = (format & formatWeak) ? flagsWeak : flagsPointers;
        ObjectHeader* h = newPointerInstance(cls, bytes, flags);
        if (!h) return primFailWith(1, static_cast<int32_t>(bytes));
        return primAnswer(oopOf(h));
    }
    ObjectHeader* h = nullptr;
    if (count > 1024) h = allocObjectLargeFirst(cls, count, flagsBytes, 0);
    else if (!(h = allocInEdenInline(cls, count, flagsBytes, 0))) h = allocObject(cls, count, flagsBytes, 0);
    if (!h) return primFailWith(1, static_cast<int32_t>(count));
    return primAnswer(oopOf(h));
}

// A weak instance of an indexable weak pointer class.
PrimResult primNewWeak(oop cls, oop n) {
    uint32_t format, kind, count;
    if (!receiverFormat(cls, &format, &kind)) return primFail(5);
    if ((format & 0x1D000) != 0xD000) {
        if (!(imageFormatBefore93 && (format & 0x1D000) == 0x5000)) return primFail(5);
        format |= formatWeak;
        objBody(hdr(cls))[classFormatSlot] = makeSmallInteger(static_cast<int32_t>(format));
    }
    if (!elementCount(n, &count)) return primFail(3);
    uint32_t bytes = ((format & formatNamedMask) + count) * 4;
    ObjectHeader* h = newPointerInstance(cls, bytes, flagsWeak);
    if (!h) return primFailWith(1, static_cast<int32_t>(bytes));
    return primAnswer(oopOf(h));
}

// A shallow copy; an immediate answers itself.
PrimResult primShallowCopy(oop receiver) {
    if (isImmediate(receiver)) return primAnswer(receiver);
    ObjectHeader* c = shallowCopy(hdr(receiver));
    if (!c) return primFailWith(1, static_cast<int32_t>(objDataSize(hdr(receiver))));
    return primAnswer(oopOf(c));
}

// True for a byte class: indexable, not pointers.
static bool isByteClass(oop cls) {
    uint32_t format, kind;
    if (!receiverFormat(cls, &format, &kind) || kind != 2) return false;
    return !(format & formatPointers);
}

// A byte instance with its body in FixedSpace, zeroed or left as it is.
static PrimResult newFixed(oop cls, oop n, bool zero) {
    uint32_t count;
    if (!isByteClass(cls)) return primFail(5);
    if (!elementCount(n, &count)) return primFail(3);
    ObjectHeader* h = allocFixedObject(cls, count, flagsBytes, zero ? 0 : fillNone);
    if (!h) return primFailWith(1, static_cast<int32_t>(count));
    return primAnswer(oopOf(h));
}

PrimResult primNewFixed(oop cls, oop n) { return newFixed(cls, n, true); }
PrimResult primNewFixedUnset(oop cls, oop n) { return newFixed(cls, n, false); }

// A byte instance in eden with its body left as it is.
PrimResult primNewBytesUnset(oop cls, oop n) {
    uint32_t count;
    if (!isByteClass(cls)) return primFail(5);
    if (!elementCount(n, &count)) return primFail(3);
    ObjectHeader* h = allocInEdenInline(cls, count, flagsBytes, fillNone);
    if (!h) h = allocObject(cls, count, flagsBytes, fillNone);
    if (!h) return primFailWith(1, static_cast<int32_t>(count));
    return primAnswer(oopOf(h));
}

// Whether the receiver's body lies in FixedSpace.
PrimResult primIsFixed(oop receiver) {
    if (isImmediate(receiver)) return primFail(5);
    return primAnswer(isFixedSizeCode(sizeField(hdr(receiver))) ? trueOop() : falseOop());
}

// The body address of a FixedSpace object as an integer.
PrimResult primFixedAddress(oop receiver) {
    if (isImmediate(receiver) || !isFixedSizeCode(sizeField(hdr(receiver)))) return primFail(5);
    oop answer = unsigned32ToOop(hdr(receiver)->dataPtr);
    if (!answer) return primFail(1);
    return primAnswer(answer);
}
