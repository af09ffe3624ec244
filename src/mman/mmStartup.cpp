// Memory start-up: one region for every space, laid out in the fixed order, and a test kernel.
#include "mman/mmStartup.h"
#include "mman/mmCards.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "platpc/ntVirtualMemory.h"
#include <initializer_list>

// Takes one contiguous region and cuts it into the memory's spaces by running sums, recording the
// bases in spaceLayout, then sets up the spaces within those bounds. The test start-up builds on
// that and allocates a registry, nil, a Metaclass pair and a set of classes straight in OldSpace.
// Order matters there: makeTestClass reads nil through the registry and takes its metaclass's
// class from testMetaclass, so both must be set before the first class is made.
SpaceLayout spaceLayout = {};

constexpr uint32_t regionAlignment = 32768;

// Code, stack, survivors, eden, record room, PermSpace, LargeSpace, FixedSpace record, FixedSpace, OldSpace.
int reserveSpaces(const SpaceSizes& z) {
    clearCardedObjects();
    // Summed in 64 bits so that large sizes cannot wrap before the limit test. The default test
    // sizes give 18011 words here and 60020 in total, or 240080 bytes.
    uint64_t cacheWords = static_cast<uint64_t>(z.codeWords) + z.stackWords + 2ull * z.survivorWords + z.edenWords +
                          z.largeWords + z.fixedWords + 11;
    uint64_t totalWords = cacheWords + z.oldWords + z.permWords + 9;
    if (totalWords * 4 > 0x7FFFFFFF) return 0;
    uint32_t bytes = static_cast<uint32_t>(totalWords * 4);
    if (heapReservationBytes < 3 * bytes) heapReservationBytes = 3 * bytes;
    int placed = 0;
    uint32_t size = 0;
    void* region = allocAlignedRegion(bytes, 0, 0, regionAlignment, memAccessAll, &placed, &size);
    if (!region) return 0;
    SpaceLayout& l = spaceLayout;
    l = {};
    l.regionBase = addressOf(region);
    l.regionBytes = bytes;
    l.codeBase = l.regionBase;
    l.stackBase = l.codeBase + 4 * z.codeWords;
    l.newBase = l.stackBase + 4 * z.stackWords;
    // Both survivors and 8 further bytes lie below eden: with the default test sizes the top is
    // 16000 + 8 + 32000 = 48008 bytes above newBase.
    uint32_t edenTop = l.newBase + 8 * z.survivorWords + 8 + 4 * z.edenWords;
    l.permBase = edenTop + 4 + segmentRecordBytes;
    l.largeBase = l.permBase + 4 * z.permWords;
    l.fixedBase = l.largeBase + 4 * z.largeWords + fixedSegmentRecordBytes;
    l.oldBase = l.fixedBase + 4 * z.fixedWords;

    layoutNewSpace(l.newBase, z.survivorWords, z.edenWords, z.newSpaceFactor, false);
    initPermSpace(l.permBase, 4 * z.permWords);
    // This boundary equals largeBase, not oldBase, so the store check sees LargeSpace, FixedSpace
    // and OldSpace on one side of it and PermSpace on the other.
    oldSpaceStart = l.permBase + 4 * z.permWords;
    if (z.largeWords && !initLargeSpace(l.largeBase, z.largeWords, z.largeFactor)) return 0;
    if (z.fixedWords && !initFixedSpace(l.fixedBase, z.fixedWords)) return 0;
    resetOldSpace();
    // OldSpace takes whatever is left of the region, so the spare words in the total that the
    // layout above did not use end up here.
    if (!initOldSegment(l.oldBase, l.regionBase + bytes - l.oldBase, 0)) return 0;
    oldSpaceHeadroom = z.stackWords + z.survivorWords + z.edenWords;
    lastIdentityHash = 0;
    return 1;
}

// A zero-filled pointer object of n slots in OldSpace (headroom allowed).
static ObjectHeader* rawOld(oop cls, uint32_t slots) { return allocOld(cls, 4 * slots, flagsPointers, 0, 1); }

// Stays 0 until startTestMemory has built the Metaclass pair.
static oop testMetaclass = 0;

// A class object of three slots (superclass, methods, format) with a metaclass of its own.
uint32_t makeTestClass(uint32_t format) {
    ObjectHeader* meta = rawOld(testMetaclass, 3);
    if (!meta) return 0;
    ObjectHeader* cls = rawOld(oopOf(meta), 3);
    if (!cls) return 0;
    oop nil = nilOop();
    uint32_t* m = objBody(meta);
    m[0] = nil;
    m[1] = nil;
    // The format of the metaclass describes its instance, the class, which has three named slots.
    m[2] = makeSmallInteger(3);
    uint32_t* c = objBody(cls);
    c[0] = nil;
    c[1] = nil;
    c[2] = makeSmallInteger(static_cast<int32_t>(format));
    return oopOf(cls);
}

// Reserves small spaces and builds nil, true, false, Metaclass and the registry's classes.
int startTestMemory(const SpaceSizes* sizes) {
    SpaceSizes z{};
    if (sizes) z = *sizes;
    else {
        z.survivorWords = 2000;
        z.edenWords = 8000;
        z.largeWords = 4000;
        z.fixedWords = 2000;
        z.permWords = 2000;
        z.oldWords = 40000;
    }
    if (!reserveSpaces(z)) return 0;
    // The registry and nil first; their class words are filled in once the classes exist.
    ObjectHeader* registry = rawOld(0, 64);
    ObjectHeader* nil = rawOld(0, 0);
    if (!registry || !nil) return 0;
    // A SmallInteger stands in as the class word, so that it is no object reference until the real
    // class exists.
    registry->cls = makeSmallInteger(0);
    nil->cls = makeSmallInteger(0);
    // Slots that get no class below stay nil, and class tests such as isInstanceOfSlot never match
    // a nil slot.
    for (uint32_t i = 0; i < 64; i++) objBody(registry)[i] = oopOf(nil);
    setSysOopRegistry(oopOf(registry));
    // Metaclass and its metaclass name each other.
    ObjectHeader* mc = rawOld(0, 3);
    ObjectHeader* mcMeta = rawOld(oopOf(mc), 3);
    if (!mc || !mcMeta) return 0;
    // The first of the pair had to be made with class 0, so the cycle is closed here.
    mc->cls = oopOf(mcMeta);
    for (ObjectHeader* h : {mc, mcMeta}) {
        objBody(h)[0] = oopOf(nil);
        objBody(h)[1] = oopOf(nil);
        objBody(h)[2] = makeSmallInteger(3);
    }
    testMetaclass = oopOf(mc);
    // A format combines the count of named fields with the flags: Point has 2 named fields, while
    // Array has none and is indexable with pointers.
    struct { uint32_t slot, format; } classes[] = {
        {arrayClassOopX, formatIndexable | formatPointers},
        {byteArrayClassOopX, formatIndexable},
        {stringClassOopX, formatIndexable},
        {largePositiveIntegerClassOopX, formatIndexable},
        {largeNegativeIntegerClassOopX, formatIndexable},
        {weakArrayClassOopX, formatIndexable | formatPointers | formatWeak},
        {smallIntegerClassOopX, 0},
        {characterClassOopX, 1},
        {floatClassOopX, formatIndexable},
        {doubleClassOopX, formatIndexable},
        {pointClassOopX, 2},
        {semaphoreClassOopX, 3},
    };
    for (auto& c : classes) {
        oop k = makeTestClass(c.format);
        if (!k) return 0;
        objBody(registry)[c.slot] = k;
    }
    oop objectClass = makeTestClass(0);
    ObjectHeader* t = rawOld(objectClass, 0);
    ObjectHeader* f = rawOld(objectClass, 0);
    if (!objectClass || !t || !f) return 0;
    registry->cls = objBody(registry)[arrayClassOopX];
    nil->cls = objectClass;
    objBody(registry)[trueOopX] = oopOf(t);
    objBody(registry)[falseOopX] = oopOf(f);
    // Set again now that the true and false slots are filled; at the first call they still held
    // nil.
    setSysOopRegistry(oopOf(registry));
    return 1;
}
