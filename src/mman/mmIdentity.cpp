// Identity, hash, class, immutability and class-change primitives, and their registrar.
#include "mman/mmIdentity.h"

#include "ext/exPrimUtil.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include "stack/stContext.h"
#include "stack/stPrimitive.h"
#include "tran/tPrimTable.h"

// Stabilization that may fail for want of room, so the primitive can fail instead.
static int stabilizeMayFail(oop context) { return stabilizeThisContext(context, 1); }

int (*stabilizeContextLink)(oop context) = stabilizeMayFail;

namespace {

// Failure codes of these primitives.
constexpr int32_t failRemember = 0, failNoRoom = 1, failBadArgument = 3, failBadReceiver = 5, failImmutable = 23;
// The class-format bits that tell weak, ephemeron, pointer and indexable classes apart.
constexpr uint32_t formatKindMask = 0x1D000;
constexpr uint32_t formatPlainEphemeron = formatEphemeron | formatPointers;

// true or false from the registry.
inline oop boolean(bool b) { return b ? trueOop() : falseOop(); }
// True for an ephemeron header (both special bits).
inline bool isEphemeronHeader(const ObjectHeader* h) { return (h->flags & flagsEphemeronExtra) == flagsEphemeronExtra; }
// True when x can be read as a class: a pointer object whose third slot holds a SmallInteger format.
bool looksLikeClass(oop x) {
    if (!isObjectRef(x) || x == 0) return false;
    ObjectHeader* h = hdr(x);
    return hasPtrs(h) && h->dataPtr != 0 && objDataSize(h) >= 4 * (classFormatSlot + 1) &&
           isSmallInteger(objBody(h)[classFormatSlot]);
}

// The hash of an object as a SmallInteger, assigned now when it has none.
PrimResult hashOf(oop x) {
    if (isImmediate(x)) return primFail(failBadReceiver);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(objIdentityHash(hdr(x)))));
}

// Whether an object is immutable; immediates always are.
PrimResult immutabilityOf(oop x) {
    return primAnswer(boolean(isImmediate(x) || (hdr(x)->flags & isImmutableBit) != 0));
}

// Sets or clears the immutable flag of o by the Boolean f, answering the state before. A hybrid
// context is first made an ordinary context, so no frame stands for an immutable object.
PrimResult setImmutability(oop o, oop f) {
    if (f == trueOop()) {
        if (isImmediate(o)) return primAnswer(trueOop());
        if (isHybridContext(o)) {
            primReturnValue(o);
            if (!stabilizeContextLink || !stabilizeContextLink(o)) return primFail(failNoRoom);
        }
        ObjectHeader* h = hdr(o);
        bool before = (h->flags & isImmutableBit) != 0;
        h->flags |= isImmutableBit;
        return primAnswer(boolean(before));
    }
    if (f == falseOop()) {
        if (isImmediate(o)) return primFail(failBadReceiver);
        ObjectHeader* h = hdr(o);
        bool before = (h->flags & isImmutableBit) != 0;
        h->flags &= ~isImmutableBit;
        return primAnswer(boolean(before));
    }
    return primFail(failBadArgument);
}

// Remembers an object outside new space whose class word is about to change; false on failure.
bool rememberBeforeClassChange(oop x) { return isNewSpaceHeader(x) || rememberAfterChange(hdr(x)) != 0; }

}  // namespace

// 75: the receiver's identity hash.
PrimResult primIdentityHash(oop receiver) { return hashOf(receiver); }

// 175: the argument's identity hash.
PrimResult primIdentityHashOf(oop, oop object) { return hashOf(object); }

// 1060: true when asking for the hash would assign none.
PrimResult primHasIdentityHash(oop receiver) {
    return primAnswer(boolean(isImmediate(receiver) || (hdr(receiver)->flags & hashMask) != 0));
}

// 1061: the hash the receiver already has, never assigning one; immediates answer their value.
PrimResult primExistingIdentityHash(oop receiver) {
    if (isSmallInteger(receiver)) return primAnswer(receiver);
    if (isCharacter(receiver)) return primAnswer(makeSmallInteger(static_cast<int32_t>(characterValue(receiver))));
    uint32_t hash = hdr(receiver)->flags & hashMask;
    if (hash == 0) return primFail(failBadReceiver);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(hash)));
}

// 1062: sets the hash bits from the argument; 0 there hands out a fresh hash at once.
PrimResult primSetIdentityHash(oop receiver, oop hash) {
    if (isImmediate(receiver)) return primFail(failBadReceiver);
    if (!isSmallInteger(hash)) return primFail(failBadArgument);
    ObjectHeader* h = hdr(receiver);
    h->flags = (h->flags & ~hashMask) | (static_cast<uint32_t>(smallIntegerValue(hash)) & hashMask);
    return primAnswer(makeSmallInteger(static_cast<int32_t>(objIdentityHash(h))));
}

// 109: different oops.
PrimResult primNotIdentical(oop receiver, oop other) { return primAnswer(boolean(receiver != other)); }

// 110: the same oop.
PrimResult primIdentical(oop receiver, oop other) { return primAnswer(boolean(receiver == other)); }

// 209: the two arguments are different oops.
PrimResult primNotIdenticalPair(oop, oop first, oop second) { return primAnswer(boolean(first != second)); }

// 210: the two arguments are the same oop.
PrimResult primIdenticalPair(oop, oop first, oop second) { return primAnswer(boolean(first == second)); }

// 111: the receiver's class (immediates and hybrid contexts included).
PrimResult primClass(oop receiver) { return primAnswer(classOf(receiver)); }

// 211: the argument's class.
PrimResult primClassOf(oop, oop object) { return primAnswer(classOf(object)); }

// 1063: whether the receiver is immutable.
PrimResult primIsImmutable(oop receiver) { return immutabilityOf(receiver); }

// 176: whether the argument is immutable.
PrimResult primIsImmutableOf(oop, oop object) { return immutabilityOf(object); }

// 1064: sets the receiver's immutability.
PrimResult primSetImmutable(oop receiver, oop flag) { return setImmutability(receiver, flag); }

// 177: sets the first argument's immutability by the second.
PrimResult primSetImmutableOf(oop, oop object, oop flag) { return setImmutability(object, flag); }

// False for a byte object that would become a Float or a Double without exactly the 4 or 8 bytes
// that their primitives read.
static bool floatSizeFits(oop cls, const ObjectHeader* object) {
    if (cls == sysOop(floatClassOopX)) return objDataSize(object) == 4;
    if (cls == sysOop(doubleClassOopX)) return objDataSize(object) == 8;
    return true;
}

// 535: the receiver takes the class of the model when their shapes agree; a pointer receiver also
// takes the model's weak and ephemeron bits.
PrimResult primChangeClassTo(oop receiver, oop model) {
    if (isImmediate(receiver) || isHybridContext(receiver)) return primFail(failBadReceiver);
    if (isImmediate(model) || isHybridContext(model)) return primFail(failBadArgument);
    ObjectHeader* r = hdr(receiver);
    ObjectHeader* a = hdr(model);
    oop cls = a->cls;
    bool indexable = looksLikeClass(cls) && (classFormat(cls) & formatIndexable) != 0;
    if (hasPtrs(r)) {
        if (!hasPtrs(a)) return primFail(failBadArgument);
        if (indexable ? objDataSize(r) / 4 < classNamedCount(cls) : objDataSize(r) != objDataSize(a))
            return primFail(failBadArgument);
    } else if (hasPtrs(a) || !floatSizeFits(cls, r)) {
        return primFail(failBadArgument);
    }
    if (indexable && isEphemeronHeader(r)) return primFail(failBadArgument);
    if (r->flags & isImmutableBit) return primFail(failImmutable);
    if (!rememberBeforeClassChange(receiver)) return primFail(failRemember);
    checkStoreAt(r, cls, __FILE__, __LINE__);
    r->cls = cls;
    if (hasPtrs(r)) r->flags = (r->flags & ~flagsEphemeronExtra) | (a->flags & flagsEphemeronExtra);
    return primAnswer(receiver);
}

// 536: the object becomes an instance of the receiving class when its shape fits the format; its
// weak and ephemeron bits follow the class.
PrimResult primAdoptInstance(oop cls, oop object) {
    if (isImmediate(object)) return primFail(failBadArgument);
    if (!looksLikeClass(cls)) return primFail(failBadReceiver);
    ObjectHeader* o = hdr(object);
    uint32_t format = classFormat(cls);
    bool indexable = (format & formatIndexable) != 0;
    if (hasPtrs(o)) {
        if (!(format & formatPointers) || isHybridContext(object)) return primFail(failBadArgument);
        uint32_t words = objDataSize(o) / 4, named = format & formatNamedMask;
        if (indexable ? words < named || isEphemeronHeader(o) : words != named) return primFail(failBadArgument);
    } else if (!indexable || (format & formatPointers) || !floatSizeFits(cls, o)) {
        return primFail(failBadArgument);
    }
    if (o->flags & isImmutableBit) return primFail(failImmutable);
    if (!rememberBeforeClassChange(object)) return primFail(failRemember);
    checkStoreAt(o, cls, __FILE__, __LINE__);
    o->cls = cls;
    if (format & formatPointers) {
        uint32_t special = (format & (formatWeak | formatEphemeron)) ? isGCSpecialBit : 0;
        uint32_t notWeak = (format & formatKindMask) == formatPlainEphemeron ? ephemeronNotWeakBit : 0;
        o->flags = (o->flags & ~flagsEphemeronExtra) | special | notWeak;
    }
    return primAnswer(cls);
}

namespace {

// The glue-called forms: the plain function's outcome answered through the primitive protocol.
uint32_t identityHashEntry(oop r) { return answerPrimResult(primIdentityHash(r), 0); }
uint32_t identityHashOfEntry(oop r, oop x) { return answerPrimResult(primIdentityHashOf(r, x), 1); }
uint32_t hasIdentityHashEntry(oop r) { return answerPrimResult(primHasIdentityHash(r), 0); }
uint32_t existingIdentityHashEntry(oop r) { return answerPrimResult(primExistingIdentityHash(r), 0); }
uint32_t setIdentityHashEntry(oop r, oop x) { return answerPrimResult(primSetIdentityHash(r, x), 1); }
uint32_t notIdenticalEntry(oop r, oop x) { return r != x ? trueOop() : falseOop(); }
uint32_t identicalEntry(oop r, oop x) { return r == x ? trueOop() : falseOop(); }
uint32_t notIdenticalPairEntry(oop, oop x, oop y) { return x != y ? trueOop() : falseOop(); }
uint32_t identicalPairEntry(oop, oop x, oop y) { return x == y ? trueOop() : falseOop(); }
uint32_t classEntry(oop r) { return classOf(r); }
uint32_t classOfEntry(oop, oop x) { return classOf(x); }
uint32_t isImmutableEntry(oop r) { return answerPrimResult(primIsImmutable(r), 0); }
uint32_t isImmutableOfEntry(oop r, oop x) { return answerPrimResult(primIsImmutableOf(r, x), 1); }
uint32_t setImmutableEntry(oop r, oop f) { return answerPrimResult(primSetImmutable(r, f), 1); }
uint32_t setImmutableOfEntry(oop r, oop x, oop f) { return answerPrimResult(primSetImmutableOf(r, x, f), 2); }
uint32_t changeClassToEntry(oop r, oop x) { return answerPrimResult(primChangeClassTo(r, x), 1); }
uint32_t adoptInstanceEntry(oop r, oop x) { return answerPrimResult(primAdoptInstance(r, x), 1); }

// Casts an entry for the table.
template <typename F>
const void* fn(F f) { return reinterpret_cast<const void*>(f); }

}  // namespace

// Every number with its argument count.
void registerObjectPrimitives() {
    registerPrimitive(75, fn(identityHashEntry), 0);
    registerPrimitive(109, fn(notIdenticalEntry), 1);
    registerPrimitive(110, fn(identicalEntry), 1);
    registerPrimitive(111, fn(classEntry), 0);
    registerPrimitive(175, fn(identityHashOfEntry), 1);
    registerPrimitive(176, fn(isImmutableOfEntry), 1);
    registerPrimitive(177, fn(setImmutableOfEntry), 2);
    registerPrimitive(209, fn(notIdenticalPairEntry), 2);
    registerPrimitive(210, fn(identicalPairEntry), 2);
    registerPrimitive(211, fn(classOfEntry), 1);
    registerPrimitive(535, fn(changeClassToEntry), 1);
    registerPrimitive(536, fn(adoptInstanceEntry), 1);
    registerPrimitive(1060, fn(hasIdentityHashEntry), 0);
    registerPrimitive(1061, fn(existingIdentityHashEntry), 0);
    registerPrimitive(1062, fn(setIdentityHashEntry), 1);
    registerPrimitive(1063, fn(isImmutableEntry), 0);
    registerPrimitive(1064, fn(setImmutableEntry), 1);
}
