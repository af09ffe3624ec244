// Object format operations: class of an oop, identity hash, walking contiguous spaces, fillers.
#include "mman/mmObject.h"
#include "stack/stContext.h"

uint32_t newSpaceLimit = 0;
uint32_t newSpaceStart = 0;
uint32_t oldSpaceStart = 0xFFFFFFFF;
uint32_t lastIdentityHash = 0;

oop sysOopRegistry = 0;
uint32_t* sysOopBody = nullptr;
oop immediateClassTable[2] = {0, 0};

uint32_t memInterruptRequests[10] = {};
void (*memInterruptHook)(int kind) = nullptr;
int memIncMarking = 0;
int memScavengeInProgress = 0;

// Default remembering: nothing to remember into until the remembered tables exist.
static int rememberNothing(ObjectHeader*) { return 1; }
// Default graying: nothing to gray until the incremental marker exists.
static void grayNothing(ObjectHeader*) {}

int (*memRememberInRtHook)(ObjectHeader* h) = rememberNothing;
int (*memRememberInOldRtHook)(ObjectHeader* h) = rememberNothing;
void (*memIncMarkHook)(ObjectHeader* h) = grayNothing;

// Counts the request and passes it on to the interrupt service when one is installed.
void memRequestInterrupt(int kind) {
    if (kind >= 0 && kind < 10) memInterruptRequests[kind]++;
    if (memInterruptHook) memInterruptHook(kind);
}

// Re-reads the registry's body address and the classes of immediates.
void refreshSysOopCache() {
    if (sysOopRegistry == 0) {
        sysOopBody = nullptr;
        return;
    }
    sysOopBody = objBody(hdr(sysOopRegistry));
    immediateClassTable[0] = sysOopBody[characterClassOopX];
    immediateClassTable[1] = sysOopBody[smallIntegerClassOopX];
}

// Installs the registry Array and refreshes the caches that follow it.
void setSysOopRegistry(oop registry) {
    sysOopRegistry = registry;
    refreshSysOopCache();
}

// Immediates by tag, hybrid contexts through the registry, else the class word.
oop classOf(oop x) {
    if (isImmediate(x)) return immediateClassTable[(x >> 1) & 1];
    oop c = hdr(x)->cls;
    if (isTaggedClassWord(c)) return sysOopBody[c >> 2];
    return c;
}

// Answers the existing hash or hands out the next value of the sequence.
uint32_t objIdentityHash(ObjectHeader* h) {
    uint32_t hash = h->flags & hashMask;
    if (hash != 0) return hash;
    uint32_t next = nextIdentityHash(lastIdentityHash);
    lastIdentityHash = next;
    h->flags = (h->flags & ~hashMask) | next;
    return next;
}

// True when c is Metaclass or inherits from it (the chain is bounded against loops).
static bool inheritsFromMetaclass(oop c, oop metaclass) {
    oop nil = nilOop();
    for (int depth = 0; depth < 1000 && isObjectRef(c) && c != 0 && c != nil; depth++) {
        if (c == metaclass) return true;
        ObjectHeader* h = hdr(c);
        if (!hasPtrs(h) || objDataSize(h) < 4 * (classFormatSlot + 1)) return false;
        c = objBody(h)[classSuperclassSlot];
    }
    return false;
}

// Decides whether x is a class (its class's class is Metaclass) and whether it is indexable.
uint32_t classInstanceKind(oop x) {
    if (!isObjectRef(x) || x == 0 || sysOopBody == nullptr) return 0;
    oop metaclass = classOf(classOf(sysOop(arrayClassOopX)));
    oop meta = classOf(x);
    if (!isObjectRef(meta) || meta == 0) return 0;
    if (!inheritsFromMetaclass(classOf(meta), metaclass)) return 0;
    ObjectHeader* h = hdr(x);
    if (!hasPtrs(h) || objDataSize(h) < 4 * (classFormatSlot + 1)) return 0;
    oop format = objBody(h)[classFormatSlot];
    if (!isSmallInteger(format)) return 0;
    return (smallIntegerValue(format) & formatIndexable) ? 2 : 1;
}

// Steps over a filler, an inline body, a skip-word area, or nothing when the body lies elsewhere.
ObjectHeader* nextObjectInSpace(ObjectHeader* h) {
    uint32_t a = addressOf(h);
    if (h->cls == 0) return hdr(a + headerBytes + 4 * h->flags);
    bool extended = (h->flags & sizeFieldMask) > sizeEscapeThreshold;
    uint32_t inlineBody = a + headerBytes + (extended ? 4 : 0);
    if (h->dataPtr != inlineBody) {
        uint32_t w = *wordAt(a + headerBytes);
        if ((w & 3) == 3) return hdr(a + headerBytes + (w & ~3u));
        return hdr(a + headerBytes);
    }
    if (extended) return hdr(a + headerBytes + ((objBody(h)[-1] + 7) & ~3u));
    return hdr(a + headerBytes + ((sizeField(h) + 3) & ~3u));
}

// A filler: dataPtr 0, class 0, flags = the body words that follow its header.
void makeDummyObject(uint32_t address, uint32_t words) {
    uint32_t* p = wordAt(address);
    p[0] = 0;
    p[1] = 0;
    p[2] = words;
}
