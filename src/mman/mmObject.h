// Object format shared by the whole engine: oops, headers, flag bits, size escapes, class formats.
#pragma once
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// oops and immediates
// ---------------------------------------------------------------------------------------------

// A 32-bit object reference: a header address (low bits 00) or an immediate (low bit 1).
using oop = uint32_t;

constexpr uint32_t immediateBit = 1;        // bit 0 set: immediate
constexpr uint32_t smallIntegerBit = 2;     // among immediates, bit 1 set: SmallInteger
constexpr uint32_t tagMask = 3;
constexpr uint32_t smallIntegerTag = 3;
constexpr uint32_t characterTag = 1;
constexpr int32_t smallIntegerMin = -(1 << 29);
constexpr int32_t smallIntegerMax = (1 << 29) - 1;

// True for SmallIntegers and Characters.
inline bool isImmediate(oop x) { return (x & immediateBit) != 0; }
// True for a SmallInteger (immediate with bit 1 set).
inline bool isSmallInteger(oop x) { return (x & tagMask) == smallIntegerTag; }
// True for a Character immediate.
inline bool isCharacter(oop x) { return (x & tagMask) == characterTag; }
// True for a reference to an object header.
inline bool isObjectRef(oop x) { return (x & tagMask) == 0; }
// The signed value of a SmallInteger.
inline int32_t smallIntegerValue(oop x) { return static_cast<int32_t>(x) >> 2; }
// The SmallInteger for n (n must be in range).
constexpr oop makeSmallInteger(int32_t n) { return static_cast<oop>(n) * 4u + 3u; }
// True when n fits in a SmallInteger.
constexpr bool fitsSmallInteger(int64_t n) { return n >= smallIntegerMin && n <= smallIntegerMax; }
// The Character immediate for a code.
constexpr oop makeCharacter(uint32_t code) { return code * 4u + 1u; }
// The code of a Character immediate.
inline uint32_t characterValue(oop x) { return x >> 2; }

// ---------------------------------------------------------------------------------------------
// Object headers
// ---------------------------------------------------------------------------------------------

// Three words in front of every object's body.
struct ObjectHeader {
    uint32_t dataPtr;   // body address; 0 without body; bit 1 set while forwarded
    oop cls;            // the class oop; 0 marks a filler (or a free OT entry)
    uint32_t flags;     // hash, size field and state bits (below)
};
static_assert(sizeof(ObjectHeader) == 12, "headers are three words");

constexpr uint32_t headerBytes = 12;

// flags bits
constexpr uint32_t hashMask = 0x3FFF;
constexpr uint32_t isGCSpecialBit = 0x4000;
constexpr uint32_t isInOldRtBit = 0x8000;
constexpr uint32_t sizeFieldMask = 0x7FF0000;
constexpr uint32_t sizeFieldShift = 16;
constexpr uint32_t isImmutableBit = 0x8000000;
constexpr uint32_t inRtBit = 0x10000000;
constexpr uint32_t isMarkedBit = 0x20000000;
constexpr uint32_t ephemeronNotWeakBit = 0x40000000;
constexpr uint32_t hasPtrsBit = 0x80000000;
// The scavenger's 3-bit count in new-space headers uses bits 15, 28 and 29.
constexpr uint32_t rtCountBits = isInOldRtBit | inRtBit | isMarkedBit;

// Flags words the allocators are called with.
constexpr uint32_t flagsBytes = 0;
constexpr uint32_t flagsPointers = hasPtrsBit;
constexpr uint32_t flagsWeak = hasPtrsBit | isGCSpecialBit;
constexpr uint32_t flagsEphemeronExtra = ephemeronNotWeakBit | isGCSpecialBit;
constexpr uint32_t flagsImmutable = isImmutableBit;

// Size field values.
constexpr uint32_t maxInlineSize = 2015;
constexpr uint32_t sizeCodeExtended = 0x7E0;
constexpr uint32_t sizeCodeLarge = 0x7E1;
constexpr uint32_t sizeCodeFixed = 0x7E2;
constexpr uint32_t sizeCodeFixedAlt = 0x7E3;
constexpr uint32_t sizeEscapeThreshold = 0x7DF0000;   // a masked size field above this escapes

// Forwarding mark in dataPtr.
constexpr uint32_t forwardedBit = 2;

// The fill value that leaves a body unset.
constexpr oop fillNone = 1;

// The header an oop names.
inline ObjectHeader* hdr(oop x) { return reinterpret_cast<ObjectHeader*>(static_cast<uintptr_t>(x)); }
// The oop of a header.
inline oop oopOf(const ObjectHeader* h) { return static_cast<oop>(reinterpret_cast<uintptr_t>(h)); }
// A word address as a pointer.
inline uint32_t* wordAt(uint32_t address) { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address)); }
// An address of a pointer.
inline uint32_t addressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The raw 11-bit size field (an inline byte size or an escape code).
inline uint32_t sizeField(const ObjectHeader* h) { return (h->flags & sizeFieldMask) >> sizeFieldShift; }
// True when the byte size stands in the word before the body.
inline bool hasSizeEscape(const ObjectHeader* h) { return (h->flags & sizeFieldMask) > sizeEscapeThreshold; }
// True for a body in FixedSpace (0x7E2, or 0x7E3 which is treated the same).
inline bool isFixedSizeCode(uint32_t field) { return field == sizeCodeFixed || field == sizeCodeFixedAlt; }
// The body's address as a word pointer.
inline uint32_t* objBody(const ObjectHeader* h) { return wordAt(h->dataPtr); }
// The body's byte size.
inline uint32_t objDataSize(const ObjectHeader* h) {
    uint32_t f = sizeField(h);
    return f <= 0x7DF ? f : objBody(h)[-1];
}
// Words occupied by a body of n bytes.
constexpr uint32_t bodyWordsFor(uint32_t bytes) { return static_cast<uint32_t>((static_cast<uint64_t>(bytes) + 3) / 4); }
// Words of a body of n bytes plus its size word when it is extended.
constexpr uint32_t bodyExtentWordsFor(uint32_t bytes) { return bodyWordsFor(bytes) + (bytes > maxInlineSize ? 1 : 0); }
// flags with the size field set for an inline size or an escape code.
inline uint32_t withSizeField(uint32_t flags, uint32_t field) {
    return (flags & ~sizeFieldMask) | ((field & 0x7FF) << sizeFieldShift);
}
// True when the header's body holds oops.
inline bool hasPtrs(const ObjectHeader* h) { return (h->flags & hasPtrsBit) != 0; }
// True for a filler (class 0).
inline bool isFiller(const ObjectHeader* h) { return h->cls == 0; }
// True when the header is forwarded by a collector.
inline bool isForwarded(const ObjectHeader* h) { return (h->dataPtr & forwardedBit) != 0; }
// A weak object: pointers, GC-special, not an ephemeron.
inline bool isWeakObject(const ObjectHeader* h) {
    return (h->flags & (hasPtrsBit | isGCSpecialBit | ephemeronNotWeakBit)) == (hasPtrsBit | isGCSpecialBit);
}
// An ephemeron: pointers with both GC-special bits.
inline bool isEphemeronObject(const ObjectHeader* h) {
    constexpr uint32_t bits = hasPtrsBit | isGCSpecialBit | ephemeronNotWeakBit;
    return (h->flags & bits) == bits;
}

// ---------------------------------------------------------------------------------------------
// Spaces by header address
// ---------------------------------------------------------------------------------------------

// End of eden: every header below it is a new-space header.
extern uint32_t newSpaceLimit;
// Start of new space (its lowest survivor space).
extern uint32_t newSpaceStart;
// End of PermSpace: every header at or above it is an OldSpace header.
extern uint32_t oldSpaceStart;

// True for a header in eden, pastSpace or futureSpace.
inline bool isNewSpaceHeader(uint32_t h) { return h < newSpaceLimit; }
// True for a header in PermSpace.
inline bool isPermSpaceHeader(uint32_t h) { return h >= newSpaceLimit && h < oldSpaceStart; }
// True for a header in OldSpace.
inline bool isOldSpaceHeader(uint32_t h) { return h >= oldSpaceStart; }
// True for an object reference into new space (used by the remembering rules).
inline bool isNewSpaceObject(oop x) { return isObjectRef(x) && x >= newSpaceStart && x < newSpaceLimit; }

// ---------------------------------------------------------------------------------------------
// Space records and chunk entries
// ---------------------------------------------------------------------------------------------

// The record of PermSpace and of each OldSpace segment (first 36 bytes of a segment).
struct SpaceRecord {
    SpaceRecord* next;      // next segment, 0 at the end
    SpaceRecord* prev;      // previous segment, 0 at the start
    uint32_t dataStart;     // first byte of the data area
    uint32_t dataFill;      // next free byte of the data area
    uint32_t otLow;         // free OT slot just below the lowest entry in use
    uint32_t otEnd;         // address of the highest OT entry
    uint32_t compactOtLow;  // otLow after OT compaction
    uint32_t compactLimit;  // data limit while compaction moves bodies in
    uint32_t releasable;    // non-zero for segments that may be given back
};
static_assert(sizeof(SpaceRecord) == 36, "space records are nine words");

// Words of a segment's gap, shared by new OT entries and new bodies.
inline uint32_t segmentGapWords(const SpaceRecord* r) { return (r->otLow - r->dataFill + 12) / 4; }

// One entry of the LargeSpace and FixedSpace chunk tables.
struct LargeChunk {
    LargeChunk* prev;   // previous chunk in data address order, 0 for the first
    LargeChunk* next;   // next chunk, 0 for the last
    uint32_t owner;     // header whose body this is; 0 = free
    uint32_t data;      // the chunk's first word (the size word); 0 = unused table slot
    uint32_t words;     // size of the chunk in words
};
static_assert(sizeof(LargeChunk) == 20, "chunk entries are five words");

// ---------------------------------------------------------------------------------------------
// Class formats
// ---------------------------------------------------------------------------------------------

constexpr uint32_t formatNamedMask = 0xFF;
constexpr uint32_t formatIndexable = 0x1000;
constexpr uint32_t formatPointers = 0x4000;
constexpr uint32_t formatWeak = 0x8000;
constexpr uint32_t formatEphemeron = 0x10000;

constexpr uint32_t classSuperclassSlot = 0;
constexpr uint32_t classMethodDictionarySlot = 1;
constexpr uint32_t classFormatSlot = 2;

// The ClassFormat value of a class (the SmallInteger in its third slot).
inline uint32_t classFormat(oop cls) { return static_cast<uint32_t>(smallIntegerValue(objBody(hdr(cls))[classFormatSlot])); }
// Named instance variables of a class.
inline uint32_t classNamedCount(oop cls) { return classFormat(cls) & formatNamedMask; }

// ---------------------------------------------------------------------------------------------
// Identity hash
// ---------------------------------------------------------------------------------------------

constexpr uint32_t hashStep = 6259;
constexpr uint32_t hashInPlaceOfZero = 10125;

// The hash value handed out after last.
constexpr uint32_t nextIdentityHash(uint32_t last) {
    uint32_t next = (last - hashStep) & hashMask;
    return next == 0 ? hashInPlaceOfZero : next;
}
static_assert(nextIdentityHash(6259) == 10125 && nextIdentityHash(6258) == 0x3FFF, "hash sequence");

// The last identity hash handed out (saved in the image).
extern uint32_t lastIdentityHash;

// ---------------------------------------------------------------------------------------------
// Well-known objects
// ---------------------------------------------------------------------------------------------

enum SysOopIndex : uint32_t {
    nilOopX = 0, trueOopX = 1, falseOopX = 2, schedulerOopX = 3, methodContextClassOopX = 4,
    blockContextClassOopX = 5, blockClosureClassOopX = 6, smallIntegerClassOopX = 7,
    characterClassOopX = 8, floatClassOopX = 9, pointClassOopX = 10, messageClassOopX = 11,
    arrayClassOopX = 12, semaphoreClassOopX = 13, doesNotUnderstandSelectorOopX = 14,
    cannotReturnSelectorOopX = 15, notBooleanSelectorOopX = 16, specialSelectorsOopX = 17,
    primErrorCodesOopX = 18, stringClassOopX = 19, largePositiveIntegerClassOopX = 20,
    externalBytesClassOopX = 21, symbolClassOopX = 22, cannotResumeSelectorOopX = 23,
    byteArrayClassOopX = 24, largeNegativeIntegerClassOopX = 28, twoByteStringClassOopX = 29,
    twoByteSymbolClassOopX = 30, rtOopX = 31, doubleClassOopX = 32, unwindReturnSelectorOopX = 33,
    weakArrayClassOopX = 34, oldRtOopX = 35, finalizationQueueOopX = 36, weakTombstoneOopX = 37,
    badBytecodeSelectorOopX = 38, immutableStoreSelectorOopX = 39,
};

// The registry Array's oop and the cached address of its body.
extern oop sysOopRegistry;
extern uint32_t* sysOopBody;
// Classes of immediates: [0] Character class (tag 01), [1] SmallInteger class (tag 11).
extern oop immediateClassTable[2];

// Slot i of the registry.
inline oop sysOop(uint32_t i) { return sysOopBody[i]; }
inline oop nilOop() { return sysOopBody[nilOopX]; }
inline oop trueOop() { return sysOopBody[trueOopX]; }
inline oop falseOop() { return sysOopBody[falseOopX]; }

// Points the registry at an Array and refreshes the body pointer and the immediate classes.
void setSysOopRegistry(oop registry);
// Refreshes the cached body pointer and immediate classes after the registry body moved.
void refreshSysOopCache();

// ---------------------------------------------------------------------------------------------
// Object format operations
// ---------------------------------------------------------------------------------------------

// The class of any oop (immediates and hybrid contexts included).
oop classOf(oop x);
// The identity hash of an object, assigned on first request.
uint32_t objIdentityHash(ObjectHeader* h);
// 0 for an immediate or non-class, 2 for an indexable class, 1 for another class.
uint32_t classInstanceKind(oop x);
// The header after h in a contiguous space (new space or an object table).
ObjectHeader* nextObjectInSpace(ObjectHeader* h);
// Writes a filler header at address covering the given number of body words.
void makeDummyObject(uint32_t address, uint32_t words);
// Writes a skip word over an abandoned area of the given bytes (size word included).
inline void makeSkipWord(uint32_t address, uint32_t bytes) { *wordAt(address) = ((bytes + 3) & ~3u) | 3u; }

// ---------------------------------------------------------------------------------------------
// Links to collaborators that arrive later (interrupts, remembered tables, incremental marker)
// ---------------------------------------------------------------------------------------------

enum InterruptKind : int {
    scavengeInterrupt = 6, compactLargeSpaceInterrupt = 7, lowSpaceInterrupt = 8,
    processSwitchInterrupt = 9,
};

// Requests from the memory manager per interrupt kind (counted here, forwarded to the hook).
extern uint32_t memInterruptRequests[10];
// Set by the interrupt service once it exists; receives every request.
extern void (*memInterruptHook)(int kind);
// Requests an interrupt of the given kind.
void memRequestInterrupt(int kind);

// Enters an object in RT; answers 0 when the table cannot grow. Default: accepts, does nothing.
extern int (*memRememberInRtHook)(ObjectHeader* h);
// Enters a PermSpace object in OldRt; answers 0 on failure. Default: accepts, does nothing.
extern int (*memRememberInOldRtHook)(ObjectHeader* h);
// Grays an object for the incremental marker. Default: nothing.
extern void (*memIncMarkHook)(ObjectHeader* h);
// Non-zero while the incremental collector marks.
extern int memIncMarking;
// Non-zero while a scavenge runs.
extern int memScavengeInProgress;

// ---------------------------------------------------------------------------------------------
// Primitive outcomes (primitives are plain functions until the primitive table calls them)
// ---------------------------------------------------------------------------------------------

constexpr int32_t primSucceeded = -1;

// The answer of a primitive, or its failure code with an optional SmallInteger parameter.
struct PrimResult {
    oop value;          // the answer when failCode is primSucceeded
    int32_t failCode;   // primSucceeded, or the failure code
    bool hasParam;      // the failure carries a parameter
    int32_t failParam;  // the parameter
};
// A successful outcome.
inline PrimResult primAnswer(oop value) { return {value, primSucceeded, false, 0}; }
// A failure without parameter.
inline PrimResult primFail(int32_t code) { return {0, code, false, 0}; }
// A failure with a parameter.
inline PrimResult primFailWith(int32_t code, int32_t param) { return {0, code, true, param}; }
