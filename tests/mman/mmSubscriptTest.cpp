// Indexed-access primitives: bounds, failure codes, immutability, units, byte-offset numbers, streams,
// searches, replacements, paged tables, the store check and the registrar.
#include "mmScavengeKit.h"

#include <cstring>
#include <vector>

#include "ext/exOptions.h"
#include "ext/exPrimUtil.h"
#include "mman/mmSubscript.h"
#include "stack/stContext.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

using namespace scavkit;

namespace {

// S and C build tagged immediates, which take no heap space, so the tests can write indexes,
// values and expected answers inline. Expected answers can then be compared as plain oop words.
oop S(int32_t v) { return makeSmallInteger(v); }
oop C(uint32_t code) { return makeCharacter(code); }

// The class equivalences of the comparison tests: String-like and Array-like test classes.
oop equivalentStringLike = 0, equivalentArrayLike = 0;
// Stands in for the class lookup that the comparison primitives call through
// primEquivalentClassHook. A class maps to the class whose comparison rules it shares, and 0 means
// it has none, which is how a ByteArray receiver comes to fail with code 4. The second argument is
// ignored here.
oop testEquivalentClass(oop cls, int) {
    if (cls == sysOop(stringClassOopX) || cls == equivalentStringLike) return sysOop(stringClassOopX);
    if (cls == sysOop(arrayClassOopX) || cls == equivalentArrayLike) return sysOop(arrayClassOopX);
    if (cls == sysOop(twoByteStringClassOopX)) return cls;
    return 0;
}

// Each test gets a fresh heap, a newly filled primitive table and a small stack of its own. The
// helpers build receivers and arguments directly in the heap, so a primitive can be called as a
// plain C++ function and its PrimResult inspected.
class SubscriptTest : public ::testing::Test {
public:
    // The words that the Stack pointer below overlays. They belong to the fixture, so currentStack
    // must not point at them once the fixture is gone.
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);
    // The hook is a global, so the value found at set-up is kept here and put back by TearDown.
    // Otherwise the test lookup would stay installed for later tests in the same process.
    oop (*savedHook)(oop, int) = nullptr;

    // The order matters: the heap has to exist before classes can be made or system slots filled,
    // and the primitive table has to be initialized before the registrar enters its functions.
    void SetUp() override {
        ASSERT_TRUE(startHeap());
        initPrimitiveTable();
        registerSubscriptPrimitives();
        // The stack pointer is set to word 60 of the 64, so it lies inside the page.
        stack->sp = addressOf(&page[60]);
        currentStack = stack;
        // Byte-format classes are written straight into these system slots. The two-byte and
        // symbol tests build their objects from the same slots, so object and lookup agree on the
        // class.
        for (uint32_t k : {symbolClassOopX, twoByteStringClassOopX, twoByteSymbolClassOopX})
            sysOopBody[k] = makeTestClass(formatIndexable);
        savedHook = primEquivalentClassHook;
        primEquivalentClassHook = testEquivalentClass;
        // Starts with infinities and NaNs refused. The float reader test switches this to 1
        // halfway through, and TearDown clears it again.
        IEEEFloatingPointPrimitives = 0;
    }
    // Undoes the global state that SetUp changed. The stack is detached first because its words
    // disappear with the fixture.
    void TearDown() override {
        currentStack = nullptr;
        primEquivalentClassHook = savedHook;
        IEEEFloatingPointPrimitives = 0;
    }

    // A nil-filled pointer object of the class with the given words, in eden or OldSpace.
    oop ptrs(oop cls, uint32_t words, bool old = false) {
        // Sizes are given in words here but the allocators take bytes, hence the factor of 4. The
        // nil fill matters to several tests, which treat an untouched slot as nil or as a missing
        // page.
        ObjectHeader* h = old ? allocOld(cls, 4 * words, flagsPointers, nilOop(), 1)
                              : allocInEden(cls, 4 * words, flagsPointers, nilOop());
        EXPECT_NE(h, nullptr);
        return oopOf(h);
    }
    // A byte object of the class holding the bytes.
    oop bytes(oop cls, std::vector<uint8_t> b) {
        // The object's size is the exact byte count, not rounded to words, so a five-byte body
        // really has an odd byte left over.
        ObjectHeader* h = allocInEden(cls, static_cast<uint32_t>(b.size()), flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes, so the copy is skipped.
        if (!b.empty()) std::memcpy(objBody(h), b.data(), b.size());
        return oopOf(h);
    }
    oop byteArray(std::vector<uint8_t> b) { return bytes(sysOop(byteArrayClassOopX), std::move(b)); }
    // The terminating zero is not stored: "abc" becomes a three-byte body and "" an empty one.
    oop string(const char* s) { return bytes(sysOop(stringClassOopX), std::vector<uint8_t>(s, s + std::strlen(s))); }
    // A large integer of the class in slot k with the little-endian magnitude bytes.
    oop large(uint32_t k, uint64_t magnitude, uint32_t n) {
        // n may be at most 8, because a uint64_t cannot be shifted by 64 bits or more. For
        // example, 0x80000000 with n = 4 gives the bytes 00 00 00 80.
        std::vector<uint8_t> b(n);
        for (uint32_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(magnitude >> (8 * i));
        return bytes(sysOop(k), b);
    }
    // The little-endian value of a large integer's bytes.
    uint64_t magnitudeOf(oop x) {
        uint64_t v = 0;
        // Walks from the most significant byte down, so 00 00 00 80 gives 0x80000000. It reads raw
        // bytes without looking at the class, so the sign of a large integer is not in the result,
        // and for a Float the result is its bit pattern.
        for (uint32_t i = objDataSize(hdr(x)); i > 0; i--) v = (v << 8) | byteAt(x, i - 1);
        return v;
    }
    // k counts from 0 and is not checked against the size, while the primitives count from 1.
    // Element 4 of a byte object is byteAt(x, 3).
    uint8_t byteAt(oop x, uint32_t k) { return reinterpret_cast<uint8_t*>(objBody(hdr(x)))[k]; }
    void makeImmutable(oop x) { hdr(x)->flags |= isImmutableBit; }
    // The slots are written directly, without a store check. That is fine because the array is
    // allocated in eden, and a new object needs no remembered entry.
    oop arrayOf(std::vector<oop> elements) {
        oop a = ptrs(arrayClass(), static_cast<uint32_t>(elements.size()));
        for (size_t i = 0; i < elements.size(); i++) slot(a, static_cast<uint32_t>(i)) = elements[i];
        return a;
    }
};

// The expression is evaluated once into r_, which matters because many of the calls store into an
// object or advance a stream. The do/while wrapper makes the macro a single statement, so it also
// works under an unbraced if.
#define EXPECT_ANSWER(result, want)                          \
    do {                                                     \
        PrimResult r_ = (result);                            \
        EXPECT_EQ(r_.failCode, primSucceeded) << #result;    \
        EXPECT_EQ(r_.value, (want)) << #result;              \
    } while (0)
// Looks at the failure code alone. 0 is a real failure code in these tests, distinct from
// primSucceeded.
#define EXPECT_FAIL(result, code) EXPECT_EQ((result).failCode, (code)) << #result

TEST_F(SubscriptTest, ElementsFollowTheNamedFieldsAndEveryIndexIsCheckedFirst) {
    // The class has two named fields, so a five-word object has three indexed elements. Element i
    // lives in slot i + 1: at: 1 reads slot 2, which holds 12, and at: 3 reads slot 4, which holds
    // 14.
    oop cls = makeTestClass(formatIndexable | formatPointers | 2);
    oop x = ptrs(cls, 5);
    for (uint32_t i = 0; i < 5; i++) slot(x, i) = S(10 + int32_t(i));
    oop aFloat = bytes(sysOop(floatClassOopX), {0, 0, 0x80, 0x3F});
    EXPECT_ANSWER(primAt(x, S(1)), S(12));
    // The object variants take the object they access as an argument after the receiver, which is
    // nil here.
    EXPECT_ANSWER(primObjectAt(nilOop(), x, S(3)), S(14));
    EXPECT_ANSWER(primInstVarAt(x, S(2)), S(11));
    EXPECT_ANSWER(primObjectInstVarAt(nilOop(), x, S(1)), S(10));
    EXPECT_ANSWER(primBasicSize(x), S(3));
    EXPECT_ANSWER(primAtPut(x, S(3), C(65)), C(65));
    EXPECT_ANSWER(primObjectInstVarAtPut(nilOop(), x, S(2), S(7)), S(7));
    EXPECT_EQ(slot(x, 4), C(65));
    EXPECT_EQ(slot(x, 1), S(7));

    // The calls run while this array is being initialized, after the stores above. The loop below
    // only compares the recorded codes.
    struct Case {
        const char* what;
        PrimResult result;
        int32_t code;
    } cases[] = {
        {"at: 0", primAt(x, S(0)), 6},
        {"at: past the end", primAt(x, S(4)), 6},
        {"at: a Float", primAt(x, aFloat), 3},
        {"at: a Character", primAt(x, C(1)), 3},
        {"at: on a SmallInteger", primAt(S(3), S(1)), 5},
        {"at:put: 0", primAtPut(x, S(0), nilOop()), 6},
        {"at:put: past the end", primAtPut(x, S(4), nilOop()), 6},
        {"at:put: nil index", primAtPut(x, nilOop(), nilOop()), 3},
        {"object at: on a Character", primObjectAt(nilOop(), C(3), S(1)), 5},
        {"object at:put: past the end", primObjectAtPut(nilOop(), x, S(4), S(1)), 6},
        {"instVarAt: past the named", primInstVarAt(x, S(3)), 6},
        {"instVarAt: 0", primInstVarAt(x, S(0)), 6},
        {"instVarAt: of bytes", primInstVarAt(aFloat, S(1)), 6},
        {"instVarAt: on a SmallInteger", primInstVarAt(S(1), S(1)), 5},
        {"instVarAt:put: past the named", primInstVarAtPut(x, S(3), S(1)), 6},
        {"object instVarAt:put: a Float index", primObjectInstVarAtPut(nilOop(), x, aFloat, S(1)), 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result.failCode, c.code) << c.what;
    // Slot 2 is the first indexed element. It is also the word that instVarAt:put: 3 would
    // overwrite if the limit of two named fields were not applied.
    EXPECT_EQ(slot(x, 2), S(12)) << "no failing store wrote";
}

// For byte objects the checks come in the order index, value, immutability, and the first one to
// fail decides the code.
TEST_F(SubscriptTest, ByteElementsTakeSmallIntegersAndImmutabilityIsTestedAfterTheRange) {
    oop b = byteArray({1, 2, 3, 4});
    EXPECT_ANSWER(primAt(b, S(4)), S(4));
    EXPECT_ANSWER(primAtPut(b, S(1), S(255)), S(255));
    EXPECT_FAIL(primAtPut(b, S(1), S(256)), 3);
    EXPECT_FAIL(primAtPut(b, S(1), S(-1)), 3);
    EXPECT_FAIL(primAtPut(b, S(1), C(7)), 3);
    EXPECT_FAIL(primAt(b, S(5)), 6);
    makeImmutable(b);
    // The object is now immutable, yet index 9 still answers 6 and the value 300 still answers 3.
    // Only a call that is otherwise valid reaches 23.
    EXPECT_FAIL(primAtPut(b, S(9), S(1)), 6);
    EXPECT_FAIL(primAtPut(b, S(1), S(300)), 3);
    EXPECT_FAIL(primAtPut(b, S(1), S(9)), 23);
    EXPECT_ANSWER(primAt(b, S(1)), S(255));

    oop a = ptrs(arrayClass(), 2);
    makeImmutable(a);
    EXPECT_FAIL(primAtPut(a, S(3), S(1)), 6);
    EXPECT_FAIL(primAtPut(a, S(1), S(1)), 23);
    EXPECT_FAIL(primObjectAtPut(nilOop(), a, S(1), S(1)), 23);
    oop p = ptrs(sysOop(pointClassOopX), 2);
    makeImmutable(p);
    EXPECT_FAIL(primInstVarAtPut(p, S(1), S(1)), 23);
    EXPECT_EQ(slot(a, 0), nilOop());
    EXPECT_EQ(slot(p, 0), nilOop());
}

// An empty Array answers 0, since its class is indexable. An object whose class has no indexed
// part fails with 5, whether it is empty or, like the Point, has named fields.
TEST_F(SubscriptTest, BasicSizeCountsElementsAndRefusesEmptyNonIndexableObjects) {
    EXPECT_ANSWER(primBasicSize(ptrs(arrayClass(), 0)), S(0));
    EXPECT_ANSWER(primBasicSize(byteArray({1, 2, 3})), S(3));
    EXPECT_ANSWER(primObjectBasicSize(nilOop(), ptrs(arrayClass(), 7)), S(7));
    EXPECT_FAIL(primBasicSize(ptrs(makeTestClass(0), 0)), 5);
    EXPECT_FAIL(primBasicSize(ptrs(sysOop(pointClassOopX), 2)), 5);
    EXPECT_FAIL(primBasicSize(S(3)), 5);
    EXPECT_FAIL(primObjectBasicSize(nilOop(), C(3)), 5);

    // A hybrid context's tagged class word is resolved through the registry.
    sysOopBody[methodContextClassOopX] = makeTestClass(formatPointers | contextSlotCount);
    // The object is allocated as an Array and its class word is then overwritten with the tagged
    // one. The class registered above declares contextSlotCount named fields, so all the words are
    // named and none are elements. That is why size answers 5 and any index is out of range.
    oop context = ptrs(arrayClass(), contextSlotCount);
    hdr(context)->cls = hybridMethodContextClassWord;
    EXPECT_FAIL(primObjectBasicSize(nilOop(), context), 5);
    EXPECT_FAIL(primObjectAt(nilOop(), context, S(1)), 6);
    EXPECT_FAIL(primAtPut(context, S(1), S(1)), 6);
}

TEST_F(SubscriptTest, ByteAndTwoByteUnitsReadAndWriteByTheirKinds) {
    oop b = byteArray({0x41, 0x7F, 0xFF, 0x00});
    oop w = byteArray({0x34, 0x12, 0xFF, 0xFF, 0x01});  // two whole 16-bit units
    // A failing read carries 0 as its answer, and the loop compares the answer only on success.
    // The 7-bit reader accepts 0x41 but fails with code 0 on 0x7F.
    struct Read {
        const char* what;
        PrimResult result;
        int32_t code;
        oop answer;
    } reads[] = {
        {"63", primByteCharAt(b, S(1)), primSucceeded, C(0x41)},
        {"63 high", primByteCharAt(b, S(3)), primSucceeded, C(0xFF)},
        {"63 range", primByteCharAt(b, S(5)), 6, 0},
        {"342", primByte7At(b, S(1)), primSucceeded, C(0x41)},
        {"342 of 127", primByte7At(b, S(2)), 0, 0},
        {"420", primByteAt(b, S(3)), primSucceeded, S(255)},
        {"420 index kind", primByteAt(b, C(1)), 3, 0},
        {"412", primTwoByteCharAt(w, S(1)), primSucceeded, C(0x1234)},
        {"423", primTwoByteAt(w, S(2)), primSucceeded, S(0xFFFF)},
        {"423 odd byte left over", primTwoByteAt(w, S(3)), 6, 0},
        {"423 of 0", primTwoByteAt(w, S(0)), 6, 0},
        {"pointer receiver", primByteAt(ptrs(arrayClass(), 2), S(1)), 5, 0},
        {"immediate receiver", primTwoByteAt(S(1), S(1)), 5, 0},
    };
    for (const Read& r : reads) {
        EXPECT_EQ(r.result.failCode, r.code) << r.what;
        if (r.code == primSucceeded) EXPECT_EQ(r.result.value, r.answer) << r.what;
    }
    // Each function is called three times: on a fresh target, one unit past the end, and on an
    // immutable target. The code column belongs to the first call, and unitBytes says which bytes
    // unit 2 covers.
    struct Write {
        const char* what;
        PrimResult (*fn)(oop, oop, oop);
        oop value;
        int32_t code;
        uint32_t unitBytes;
    } writes[] = {
        {"64", primByteCharAtPut, C(0xE9), primSucceeded, 1},  {"64 wide", primByteCharAtPut, C(256), 3, 1},
        {"64 integer", primByteCharAtPut, S(1), 3, 1},         {"343", primByte7AtPut, C(126), primSucceeded, 1},
        {"343 of 127", primByte7AtPut, C(127), 3, 1},          {"421", primByteAtPut, S(200), primSucceeded, 1},
        {"421 Character", primByteAtPut, C(2), 3, 1},          {"413", primTwoByteCharAtPut, C(0xFFFF), primSucceeded, 2},
        {"413 wide", primTwoByteCharAtPut, C(0x10000), 3, 2},  {"424", primTwoByteAtPut, S(0xBEEF), primSucceeded, 2},
        {"424 negative", primTwoByteAtPut, S(-1), 3, 2},
    };
    for (const Write& c : writes) {
        oop target = byteArray({0, 0, 0, 0});
        PrimResult r = c.fn(target, S(2), c.value);
        EXPECT_EQ(r.failCode, c.code) << c.what;
        // A negative integer turns into a huge unsigned number here. That does no harm, because v
        // is compared only when the store succeeded.
        uint32_t v = isCharacter(c.value) ? characterValue(c.value) : uint32_t(smallIntegerValue(c.value));
        // Unit 2 is byte 1 of a byte object, but bytes 2 and 3 of a two-byte one, low byte first.
        // A refused store must leave these bytes at 0.
        uint32_t stored = c.unitBytes == 1 ? byteAt(target, 1) : byteAt(target, 2) | byteAt(target, 3) << 8;
        EXPECT_EQ(stored, r.failCode == primSucceeded ? v : 0u) << c.what;
        // The index is one past the end: 5 for single bytes and 3 for 16-bit units. Rows with an
        // unacceptable value also expect 6, so the range is checked before the value.
        EXPECT_FAIL(c.fn(target, S(int32_t(4 / c.unitBytes + 1)), c.value), 6) << c.what;
        makeImmutable(target);
        // A bad value on an immutable target still answers 3, so for these units the value is
        // checked before immutability.
        EXPECT_FAIL(c.fn(target, S(2), c.value), c.code == primSucceeded ? 23 : 3) << c.what;
    }
}

TEST_F(SubscriptTest, NumbersAtByteOffsetsRoundTripAndFillTheBodyToItsLastByte) {
    const uint64_t two63 = uint64_t{1} << 63;
    // The 2^31 pair marks the edge of the signed 32-bit range: magnitude 2^31 fits when negative
    // and fails when positive. The 2^63 pair below does the same for 64 bits, and two63 + 1 is the
    // first negative magnitude that no longer fits.
    oop lpi31 = large(largePositiveIntegerClassOopX, 0x80000000u, 4);
    oop lni31 = large(largeNegativeIntegerClassOopX, 0x80000000u, 4);
    oop lpiMax = large(largePositiveIntegerClassOopX, ~uint64_t{0}, 8);
    oop lpi63 = large(largePositiveIntegerClassOopX, two63, 8);
    oop lni63 = large(largeNegativeIntegerClassOopX, two63, 8);
    oop lni63plus = large(largeNegativeIntegerClassOopX, two63 + 1, 8);
    oop aFloat = bytes(sysOop(floatClassOopX), {0, 0, 0xC0, 0x3F});  // 1.5
    struct Case {
        const char* what;
        PrimResult (*put)(oop, oop, oop);
        // Null where the number cannot come back as the object that was stored. A SmallInteger 3
        // written as a Float, for instance, would be read back as a Float, so only the stored
        // bytes are checked.
        PrimResult (*get)(oop, oop);
        uint32_t width;
        oop value;
        int32_t code;
        uint64_t stored;  // the bytes written, little-endian
    } cases[] = {
        {"u16", primUnsigned16AtPut, primUnsigned16At, 2, S(0xABCD), primSucceeded, 0xABCD},
        {"u16 too big", primUnsigned16AtPut, primUnsigned16At, 2, S(0x10000), 3, 0},
        {"s16", primSigned16AtPut, primSigned16At, 2, S(-32768), primSucceeded, 0x8000},
        {"s16 too big", primSigned16AtPut, primSigned16At, 2, S(32768), 3, 0},
        {"u32 LargePositive", primUnsigned32AtPut, primUnsigned32At, 4, lpi31, primSucceeded, 0x80000000u},
        {"u32 negative", primUnsigned32AtPut, primUnsigned32At, 4, S(-1), 3, 0},
        {"s32", primSigned32AtPut, primSigned32At, 4, S(-5), primSucceeded, 0xFFFFFFFBu},
        {"s32 LargeNegative 2^31", primSigned32AtPut, primSigned32At, 4, lni31, primSucceeded, 0x80000000u},
        {"s32 LargePositive 2^31", primSigned32AtPut, primSigned32At, 4, lpi31, 3, 0},
        {"f32 SmallInteger", primFloatAtPut, nullptr, 4, S(3), primSucceeded, 0x40400000u},
        {"f32 Float", primFloatAtPut, primFloatAt, 4, aFloat, primSucceeded, 0x3FC00000u},
        {"f32 Character", primFloatAtPut, primFloatAt, 4, C(1), 3, 0},
        {"f64 widened Float", primDoubleAtPut, nullptr, 8, aFloat, primSucceeded, 0x3FF8000000000000u},
        {"f64 SmallInteger", primDoubleAtPut, nullptr, 8, S(-2), primSucceeded, 0xC000000000000000u},
        {"u64 max", primUnsigned64AtPut, primUnsigned64At, 8, lpiMax, primSucceeded, ~uint64_t{0}},
        {"u64 negative", primUnsigned64AtPut, primUnsigned64At, 8, lni31, 3, 0},
        {"s64 -2^63", primSigned64AtPut, primSigned64At, 8, lni63, primSucceeded, two63},
        {"s64 2^63", primSigned64AtPut, primSigned64At, 8, lpi63, 3, 0},
        {"s64 below -2^63", primSigned64AtPut, primSigned64At, 8, lni63plus, 3, 0},
        {"s64 SmallInteger", primSigned64AtPut, primSigned64At, 8, S(-1), primSucceeded, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        // The number ends on the body's last byte: one byte more and the index is out of range.
        oop target = byteArray(std::vector<uint8_t>(c.width + 1, 0));
        // These indexes are byte offsets counted from 1, not element numbers. With width 4 the
        // body has 5 bytes: index 2 covers bytes 2 to 5, while index 3 would need a sixth and
        // fails even if the value is also bad.
        EXPECT_FAIL(c.put(target, S(3), c.value), 6) << c.what;
        EXPECT_FAIL(c.put(target, S(0), c.value), 6) << c.what;
        EXPECT_FAIL(c.put(target, C(2), c.value), 3) << c.what;
        PrimResult r = c.put(target, S(2), c.value);
        EXPECT_EQ(r.failCode, c.code) << c.what;
        uint64_t stored = 0;
        for (uint32_t k = 0; k < c.width; k++) stored |= uint64_t{byteAt(target, k + 1)} << (8 * k);
        // For refused values the expected content is 0, which shows that a failed store wrote
        // nothing. The next check guards the byte in front of the number.
        EXPECT_EQ(stored, c.stored) << c.what;
        EXPECT_EQ(byteAt(target, 0), 0) << c.what;
        if (c.code == primSucceeded && c.get) {
            PrimResult g = c.get(target, S(2));
            ASSERT_EQ(g.failCode, primSucceeded) << c.what;
            // Immediates can be compared as words. A large integer or Float is read back as a new
            // object, so its class and bytes are compared instead.
            if (isImmediate(c.value)) EXPECT_EQ(g.value, c.value) << c.what;
            else EXPECT_EQ(hdr(g.value)->cls, hdr(c.value)->cls) << c.what;
            if (!isImmediate(c.value)) EXPECT_EQ(magnitudeOf(g.value), magnitudeOf(c.value)) << c.what;
        }
        makeImmutable(target);
        EXPECT_FAIL(c.put(target, S(3), c.value), 6) << c.what;
        // The order differs from the byte and two-byte stores above: a Character is no valid
        // number here, yet the immutable target answers 23, not 3.
        EXPECT_FAIL(c.put(target, S(2), C(1)), 23) << c.what << ": immutability before the value";
    }
    EXPECT_FAIL(primUnsigned16At(ptrs(arrayClass(), 2), S(1)), 5);
}

TEST_F(SubscriptTest, ThirtyTwoBitReadersAnswerSmallIntegersUpToTheirLimitAndLargeIntegersBeyond) {
    struct Case {
        PrimResult (*get)(oop, oop);
        uint32_t bits;
        // 0 marks a row that expects a large integer. No row expects the SmallInteger 0, so the
        // marker stays unambiguous.
        oop small;           // the SmallInteger answer, or 0
        uint32_t largeSlot;  // else the large integer's class
        uint64_t magnitude;
    } cases[] = {
        {primUnsigned32At, 0x1FFFFFFFu, S(0x1FFFFFFF), 0, 0},
        {primUnsigned32At, 0x20000000u, 0, largePositiveIntegerClassOopX, 0x20000000u},
        {primUnsigned32At, 0xFFFFFFFFu, 0, largePositiveIntegerClassOopX, 0xFFFFFFFFu},
        {primSigned32At, 0xE0000000u, S(-(1 << 29)), 0, 0},
        {primSigned32At, 0xDFFFFFFFu, 0, largeNegativeIntegerClassOopX, 0x20000001u},
        {primSigned32At, 0x20000000u, 0, largePositiveIntegerClassOopX, 0x20000000u},
    };
    // SmallIntegers run from -2^29 to 2^29 - 1. The pattern 0xE0000000 read as signed is exactly
    // -2^29 and stays small. 0xDFFFFFFF is one lower, so it becomes a large negative integer with
    // magnitude 0x20000001.
    for (const Case& c : cases) {
        oop b = byteArray({uint8_t(c.bits), uint8_t(c.bits >> 8), uint8_t(c.bits >> 16), uint8_t(c.bits >> 24)});
        PrimResult r = c.get(b, S(1));
        ASSERT_EQ(r.failCode, primSucceeded) << std::hex << c.bits;
        if (c.small) {
            EXPECT_EQ(r.value, c.small) << std::hex << c.bits;
        } else {
            EXPECT_EQ(hdr(r.value)->cls, sysOop(c.largeSlot)) << std::hex << c.bits;
            EXPECT_EQ(objDataSize(hdr(r.value)), 4u) << std::hex << c.bits;
            EXPECT_EQ(magnitudeOf(r.value), c.magnitude) << std::hex << c.bits;
        }
        // A 32-bit number starting at byte 2 would need five bytes, and the body has four.
        EXPECT_FAIL(c.get(b, S(2)), 6);
    }
}

TEST_F(SubscriptTest, FloatReadersMakeImmutableObjectsAndRefuseInfinitiesUnlessAsked) {
    // The Double spans all eight bytes, with the second word as its high half. Its exponent is
    // therefore all ones too, and both readers refuse it with code 0 while the flag is 0.
    oop b = byteArray({0, 0, 0xC0, 0x3F, 0, 0, 0xF0, 0x7F});  // 1.5, then a NaN Float that is also a Double's high word
    PrimResult f = primFloatAt(b, S(1));
    ASSERT_EQ(f.failCode, primSucceeded);
    EXPECT_EQ(hdr(f.value)->cls, sysOop(floatClassOopX));
    EXPECT_TRUE(hdr(f.value)->flags & isImmutableBit);
    EXPECT_EQ(objBody(hdr(f.value))[0], 0x3FC00000u);
    EXPECT_FAIL(primFloatAt(b, S(5)), 0);
    EXPECT_FAIL(primDoubleAt(b, S(1)), 0) << "the high word holds an all-ones exponent";
    // The flag takes effect on the next call with nothing registered again: the same two reads
    // that just failed now succeed.
    IEEEFloatingPointPrimitives = 1;
    ASSERT_EQ(primFloatAt(b, S(5)).failCode, primSucceeded);
    PrimResult d = primDoubleAt(b, S(1));
    ASSERT_EQ(d.failCode, primSucceeded);
    EXPECT_EQ(hdr(d.value)->cls, sysOop(doubleClassOopX));
    EXPECT_EQ(objDataSize(hdr(d.value)), 8u);
    EXPECT_TRUE(hdr(d.value)->flags & isImmutableBit);
}

TEST_F(SubscriptTest, StoringANewObjectIntoAnOldOneRemembersTheOldOne) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers. The fixture is therefore
        // passed in as an argument, for the one row that needs arrayOf.
        PrimResult (*store)(SubscriptTest* t, oop old, oop young);
    } cases[] = {
        {"at:put:", [](SubscriptTest*, oop o, oop y) { return primAtPut(o, S(2), y); }},
        {"object at:put:", [](SubscriptTest*, oop o, oop y) { return primObjectAtPut(nilOop(), o, S(2), y); }},
        {"replace identical", [](SubscriptTest*, oop o, oop y) { return primReplaceIdentical(o, nilOop(), y, S(1), S(3)); }},
        {"replace elements", [](SubscriptTest* t, oop o, oop y) {
             return primReplacePointers(o, S(2), S(3), t->arrayOf({y, y}), S(1));
         }},
    };
    for (const Case& c : cases) {
        oop old = ptrs(arrayClass(), 3, true), young = ptrs(arrayClass(), 1);
        ASSERT_TRUE(isOld(old));
        // The bit must be clear beforehand, or the check after the store would prove nothing.
        ASSERT_FALSE(hdr(old)->flags & inRtBit);
        ASSERT_EQ(c.store(this, old, young).failCode, primSucceeded) << c.what;
        EXPECT_TRUE(hdr(old)->flags & inRtBit) << c.what;
        // rtIndexOf counts from 1 and answers 0 for an object that is not in the table. Bit and
        // table entry are checked separately because they have to agree.
        EXPECT_NE(rtIndexOf(old), 0u) << c.what;
        EXPECT_EQ(heapFault(), "") << c.what;
    }
    // A named field of an old object takes the same check.
    oop point = ptrs(sysOop(pointClassOopX), 2, true);
    ASSERT_EQ(primInstVarAtPut(point, S(2), ptrs(arrayClass(), 1)).failCode, primSucceeded);
    EXPECT_NE(rtIndexOf(point), 0u);
    EXPECT_EQ(heapFault(), "");
}

TEST_F(SubscriptTest, StreamsStepThroughByteStrings) {
    // The four fields are, in order, the string, the position, the read limit and the write limit.
    // The position counts the elements already passed, so position 0 means that byte 0 is next.
    oop streamClass = makeTestClass(formatPointers | 4);
    oop text = string("abc");
    oop s = ptrs(streamClass, 4);
    slot(s, 0) = text;
    slot(s, 1) = S(0);
    slot(s, 2) = S(2);
    slot(s, 3) = S(3);
    EXPECT_ANSWER(primStreamAtEnd(s), falseOop());
    EXPECT_ANSWER(primStreamNext(s), C('a'));
    EXPECT_ANSWER(primStreamNext(s), C('b'));
    EXPECT_EQ(slot(s, 1), S(2));
    EXPECT_ANSWER(primStreamAtEnd(s), trueOop());
    // Two reads moved the position to 2, the read limit. The write limit is 3, so one Character
    // can still be written into byte 2, and the write after that fails.
    EXPECT_FAIL(primStreamNext(s), 6);
    EXPECT_ANSWER(primStreamNextPut(s, C('Z')), C('Z'));
    EXPECT_EQ(byteAt(text, 2), 'Z');
    EXPECT_FAIL(primStreamNextPut(s, C('Y')), 6) << "at the write limit";
    // Moves back below the write limit. Otherwise the position would fail with 6 before the value
    // check and the immutability check could be reached.
    slot(s, 1) = S(1);
    EXPECT_FAIL(primStreamNextPut(s, C(256)), 3);
    makeImmutable(text);
    EXPECT_FAIL(primStreamNextPut(s, C('q')), 23);
    EXPECT_EQ(byteAt(text, 1), 'b');
    slot(s, 1) = S(-1);
    EXPECT_FAIL(primStreamNext(s), 6) << "a negative position reads nothing before the body";
    slot(s, 1) = nilOop();
    EXPECT_FAIL(primStreamNext(s), 4);
    EXPECT_FAIL(primStreamAtEnd(s), 4);
    // Makes the position valid again, so that the next failure can come only from the class of the
    // collection.
    slot(s, 1) = S(0);
    slot(s, 0) = byteArray({1, 2, 3});
    EXPECT_FAIL(primStreamNext(s), 0) << "only byte Strings";
    // The limit fields still say 2 and 3, but the string has no bytes. The read fails because the
    // real size of the body is checked as well as the stream's own limits.
    slot(s, 0) = string("");
    EXPECT_FAIL(primStreamNext(s), 6);
    EXPECT_FAIL(primStreamNext(S(1)), 5);
}

TEST_F(SubscriptTest, EqualityAndComparisonGoUnitByUnit) {
    EXPECT_ANSWER(primBytesEqual(string("abc"), string("abc")), trueOop());
    EXPECT_ANSWER(primBytesEqual(string("abc"), string("abd")), falseOop());
    EXPECT_ANSWER(primBytesEqual(string("abc"), string("ab")), falseOop());
    EXPECT_FAIL(primBytesEqual(string("abc"), byteArray({'a', 'b', 'c'})), 3);

    // The class is made for this test's heap alone, so the global is reset to 0 at the end and no
    // later test compares against a stale oop.
    equivalentStringLike = makeTestClass(formatIndexable);
    oop like = bytes(equivalentStringLike, {'a', 'b', 'd'});
    // The first unit is 0x0100, with its low byte first. Against 0x00FF it must compare greater,
    // whereas a byte-by-byte comparison would see 00 before FF and answer smaller.
    oop twoByte = bytes(sysOop(twoByteStringClassOopX), {0x00, 0x01, 'b', 0});
    struct Case {
        const char* what;
        oop receiver, argument;
        int32_t code;
        int32_t answer;
    } cases[] = {
        {"smaller", string("abc"), string("abd"), primSucceeded, -1},
        {"greater", string("b"), string("abc"), primSucceeded, 1},
        {"equal", string("abc"), string("abc"), primSucceeded, 0},
        {"longer", string("abc"), string("ab"), primSucceeded, 1},
        {"shorter", string(""), string("a"), primSucceeded, -1},
        {"equivalent class", string("abc"), like, primSucceeded, -1},
        {"two-byte units", twoByte, bytes(sysOop(twoByteStringClassOopX), {0xFF, 0x00}), primSucceeded, 1},
        {"Characters in Arrays", arrayOf({C('a'), C('c')}), arrayOf({C('a'), C('b')}), primSucceeded, 1},
        {"argument element no Character", arrayOf({C('a'), C('c')}), arrayOf({C('a'), S(1)}), 3, 0},
        {"receiver element no Character", arrayOf({S(1)}), arrayOf({C('a')}), 4, 0},
        {"other equivalent", string("a"), arrayOf({C('a')}), 3, 0},
        {"immediate argument", string("a"), S(1), 3, 0},
        {"receiver without equivalent", byteArray({1}), byteArray({1}), 4, 0},
        {"immediate receiver", S(1), string("a"), 4, 0},
    };
    for (const Case& c : cases) {
        PrimResult r = primStringCompare(c.receiver, c.argument);
        EXPECT_EQ(r.failCode, c.code) << c.what;
        if (c.code == primSucceeded) EXPECT_EQ(r.value, S(c.answer)) << c.what;
    }
    equivalentStringLike = 0;
}

TEST_F(SubscriptTest, CharacterSearchesCheckTheirBoundsAndAnswerNilForEmptyRanges) {
    oop s = string("abcab");
    oop w = bytes(sysOop(twoByteStringClassOopX), {'x', 0, 0x34, 0x12, 'x', 0});
    // Backward searches take the high bound first. An inverted range answers nil without failing,
    // as long as its bounds lie within the string. Byte searches refuse Character 127 with 3,
    // while a two-byte search answers nil for a code that cannot fit in a unit.
    struct Case {
        const char* what;
        PrimResult result;
        int32_t code;
        oop answer;
    } cases[] = {
        {"forward", primByteIndexOf(s, C('b'), S(1), S(5)), primSucceeded, S(2)},
        {"forward from 3", primByteIndexOf(s, C('b'), S(3), S(5)), primSucceeded, S(5)},
        {"backward", primByteLastIndexOf(s, C('a'), S(5), S(1)), primSucceeded, S(4)},
        {"backward below 4", primByteLastIndexOf(s, C('a'), S(3), S(1)), primSucceeded, S(1)},
        {"not found", primByteIndexOf(s, C('z'), S(1), S(5)), primSucceeded, nilOop()},
        {"start beyond stop", primByteIndexOf(s, C('a'), S(5), S(2)), primSucceeded, nilOop()},
        {"low beyond high", primByteLastIndexOf(s, C('a'), S(2), S(4)), primSucceeded, nilOop()},
        {"start 0", primByteIndexOf(s, C('a'), S(0), S(5)), 6, 0},
        {"stop past the end", primByteIndexOf(s, C('a'), S(1), S(6)), 6, 0},
        {"high past the end", primByteLastIndexOf(s, C('a'), S(6), S(1)), 6, 0},
        {"8-bit Character", primByteIndexOf(s, C(127), S(1), S(5)), 3, 0},
        {"no Character", primByteIndexOf(s, S(97), S(1), S(5)), 3, 0},
        {"index kind", primByteIndexOf(s, C('a'), nilOop(), S(5)), 3, 0},
        {"two-byte forward", primTwoByteIndexOf(w, C(0x1234), S(1), S(3)), primSucceeded, S(2)},
        {"two-byte backward", primTwoByteLastIndexOf(w, C('x'), S(3), S(1)), primSucceeded, S(3)},
        {"two-byte code beyond 16 bits", primTwoByteIndexOf(w, C(0x10000), S(1), S(3)), primSucceeded, nilOop()},
        {"two-byte past the end", primTwoByteIndexOf(w, C('x'), S(1), S(4)), 6, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.failCode, c.code) << c.what;
        if (c.code == primSucceeded) EXPECT_EQ(c.result.value, c.answer) << c.what;
    }
}

TEST_F(SubscriptTest, ByteReplacementsCopyOverlapsBackwardAndFailWithCodeZero) {
    oop b = byteArray({1, 2, 3, 4, 5, 6});
    // Source bytes 1 to 3 overlap target bytes 3 to 5. Copying forward would read byte 3 after it
    // was overwritten and give 1 2 1 2 1 6 instead of the expected 1 2 1 2 3 6.
    EXPECT_ANSWER(primReplaceBytes(b, S(3), S(5), b, S(1)), b);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(objBody(hdr(b))), reinterpret_cast<uint8_t*>(objBody(hdr(b))) + 6),
              (std::vector<uint8_t>{1, 2, 1, 2, 3, 6}));
    oop s = string("hello");
    EXPECT_FAIL(primReplaceBytes(s, S(1), S(2), byteArray({'J', 'e'}), S(1)), 0) << "another class";
    EXPECT_ANSWER(primReplaceBytesFromAny(s, S(1), S(2), byteArray({'J', 'e'}), S(1)), s);
    EXPECT_EQ(byteAt(s, 0), 'J');
    // All of these fail with 0 instead of separate codes for kind and range. A stop of start - 1
    // is a valid empty range, so the first invalid stop for start 3 is 1.
    struct Case {
        const char* what;
        oop start, stop, sourceStart;
    } bad[] = {
        {"start 0", S(0), S(2), S(1)},       {"stop past the end", S(4), S(6), S(1)},
        {"source too short", S(1), S(3), S(2)}, {"stop before start - 1", S(3), S(1), S(1)},
        {"index kind", C(1), S(2), S(1)},     {"sourceStart 0", S(1), S(1), S(0)},
    };
    for (const Case& c : bad) EXPECT_FAIL(primReplaceBytesFromAny(s, c.start, c.stop, byteArray({1, 2, 3}), c.sourceStart), 0) << c.what;
    EXPECT_FAIL(primReplaceBytesFromAny(s, S(1), S(1), ptrs(arrayClass(), 2), S(1)), 0) << "pointer source";
    EXPECT_FAIL(primReplaceBytes(ptrs(arrayClass(), 3), S(1), S(1), ptrs(arrayClass(), 3), S(1)), 5) << "pointer receiver";

    makeImmutable(s);
    // An empty range succeeds even on an immutable receiver, since nothing is written. The
    // one-byte copy that follows is refused.
    EXPECT_ANSWER(primReplaceBytes(s, S(3), S(2), string("x"), S(1)), s);  // nothing to copy
    EXPECT_FAIL(primReplaceBytes(s, S(1), S(1), string("x"), S(1)), 0);
    EXPECT_EQ(byteAt(s, 0), 'J');

    // Through a map: each byte b becomes entry b; an entry above 255 stops the copy where it is.
    std::vector<uint8_t> mapBytes(512, 0);
    // The map has 256 two-byte entries, low byte first, which is why it needs 512 bytes. Flipping
    // bit 0x20 swaps the case of ASCII letters, so 'A' becomes 'a'.
    for (uint32_t k = 0; k < 256; k++) mapBytes[2 * k] = static_cast<uint8_t>(k ^ 0x20);
    mapBytes[2 * 'x' + 1] = 1;  // entry 'x' is 256 + ...
    oop map = byteArray(mapBytes);
    oop t = string("abcd");
    EXPECT_ANSWER(primReplaceBytesMapped(t, S(1), S(2), string("AB"), S(1), map), t);
    EXPECT_EQ(byteAt(t, 0), 'a');
    EXPECT_EQ(byteAt(t, 1), 'b');
    // This failure is not atomic: Q and R are already stored as q and r when x meets its entry
    // above 255. A caller that falls back after code 0 must expect a partly changed receiver.
    EXPECT_FAIL(primReplaceBytesMapped(t, S(1), S(4), string("QRxS"), S(1), map), 0);
    EXPECT_EQ(byteAt(t, 0), 'q');
    EXPECT_EQ(byteAt(t, 1), 'r');
    EXPECT_EQ(byteAt(t, 2), 'c') << "the copy stopped at the bad entry";
    EXPECT_FAIL(primReplaceBytesMapped(t, S(1), S(1), string("A"), S(1), byteArray({1, 2})), 0) << "a short map";
}

TEST_F(SubscriptTest, ElementReplacementChecksKindsThenRangesThenImmutability) {
    oop a = arrayOf({S(1), S(2), S(3), S(4), S(5)});
    // The source 1 2 3 4 lands on slots 1 to 4 and gives 1 1 2 3 4. A forward copy would spread
    // the first element over the whole range.
    EXPECT_ANSWER(primReplacePointers(a, S(2), S(5), a, S(1)), a);
    EXPECT_EQ(slot(a, 1), S(1));
    EXPECT_EQ(slot(a, 4), S(4)) << "copied backward over the overlap";
    EXPECT_FAIL(primReplacePointers(a, S(1), S(1), byteArray({1}), S(1)), 3);
    EXPECT_FAIL(primReplacePointers(a, S(1), nilOop(), a, S(1)), 3);
    EXPECT_FAIL(primReplacePointers(a, S(4), S(6), a, S(1)), 6);
    EXPECT_FAIL(primReplacePointers(a, S(1), S(3), arrayOf({S(9)}), S(1)), 6);
    makeImmutable(a);
    // As with bytes, an empty range succeeds on an immutable array, because immutability matters
    // only when there is something to store.
    EXPECT_ANSWER(primReplacePointers(a, S(3), S(2), a, S(1)), a);
    EXPECT_FAIL(primReplacePointers(a, S(1), S(1), arrayOf({S(9)}), S(1)), 23);
    EXPECT_EQ(slot(a, 0), S(1));
}

TEST_F(SubscriptTest, ReplacingAnIdenticalElementAnswersItsIndex) {
    oop x = C('x'), y = C('y');
    oop a = arrayOf({x, y, x});
    // The bounds give the direction as well as the range. From 3 to 1 the search meets the x at
    // index 3 first, and only that one is replaced.
    EXPECT_ANSWER(primReplaceIdentical(a, x, S(7), S(3), S(1)), S(3));  // walked downward
    EXPECT_EQ(slot(a, 2), S(7));
    EXPECT_ANSWER(primReplaceIdentical(a, x, S(8), S(1), S(3)), S(1));
    // Both x elements are gone by now. Not finding one is a normal answer of 0, not a failure.
    EXPECT_ANSWER(primReplaceIdentical(a, x, S(8), S(1), S(3)), S(0));
    EXPECT_FAIL(primReplaceIdentical(a, y, x, S(0), S(3)), 6);
    EXPECT_FAIL(primReplaceIdentical(a, y, x, S(1), C(3)), 3);
    // For an empty array the range 1 to 0 is accepted and finds nothing, while 1 to 1 already lies
    // outside it.
    EXPECT_ANSWER(primReplaceIdentical(ptrs(arrayClass(), 0), x, y, S(1), S(0)), S(0));
    EXPECT_FAIL(primReplaceIdentical(ptrs(arrayClass(), 0), x, y, S(1), S(1)), 6);
    makeImmutable(a);
    // Replacing y with itself changes nothing and still answers index 2 on the immutable array. A
    // different replacement for the same element fails with 23.
    EXPECT_ANSWER(primReplaceIdentical(a, y, y, S(1), S(3)), S(2));
    EXPECT_FAIL(primReplaceIdentical(a, y, x, S(1), S(3)), 23);
    EXPECT_EQ(slot(a, 1), y);
}

TEST_F(SubscriptTest, SymbolSearchNarrowsShortTwoByteStrings) {
    oop byteSym = bytes(sysOop(symbolClassOopX), {'a', 'b'});
    oop wideSym = bytes(sysOop(twoByteSymbolClassOopX), {'a', 0x01, 'b', 0});
    // The plain String "ab" comes before the symbol with the same letters, so a search that failed
    // to skip non-symbols would answer the wrong object.
    oop table = arrayOf({S(1), string("ab"), byteSym, wideSym});
    EXPECT_ANSWER(primFindEqualSymbol(table, string("ab")), byteSym);
    // Both high bytes are zero, so the two-byte text can be narrowed to "ab" and matches the byte
    // symbol. In the next line the first unit is 0x0161, which does not fit in a byte, so the wide
    // symbol is compared instead.
    EXPECT_ANSWER(primFindEqualSymbol(table, bytes(sysOop(twoByteStringClassOopX), {'a', 0, 'b', 0})), byteSym);
    EXPECT_ANSWER(primFindEqualSymbol(table, bytes(sysOop(twoByteStringClassOopX), {'a', 0x01, 'b', 0})), wideSym);
    EXPECT_ANSWER(primFindEqualSymbol(table, string("abc")), nilOop());
    EXPECT_FAIL(primFindEqualSymbol(table, byteArray({'a', 'b'})), 3);
    EXPECT_FAIL(primFindEqualSymbol(table, C('a')), 3);
    // Builds 129 units that would each fit in one byte. Despite its narrow content, a string this
    // long is refused with 3 instead of being searched for.
    std::vector<uint8_t> long8(2 * 129, 0);
    for (size_t k = 0; k < long8.size(); k += 2) long8[k] = 'q';
    EXPECT_FAIL(primFindEqualSymbol(table, bytes(sysOop(twoByteStringClassOopX), long8)), 3) << "long and narrow";
}

TEST_F(SubscriptTest, PagedTablesReadNilPagesAsZeroAndAskForMissingPages) {
    std::vector<uint8_t> entries(512, 0);
    entries[2 * 3] = 0x34;
    entries[2 * 3 + 1] = 0x12;
    oop pageObject = byteArray(entries);
    oop tableClass = makeTestClass(formatIndexable | formatPointers | 1);
    // Slot 0 is the named field and slots 1 to 3 are pages of 256 two-byte entries. Index 4 is
    // entry 3 of the first page, bytes 6 and 7, and gives 0x1234. Index 257 falls on the nil page
    // in slot 2.
    oop t = ptrs(tableClass, 4);
    slot(t, 0) = falseOop();
    slot(t, 1) = pageObject;          // entries 1-256
    slot(t, 3) = byteArray({1, 2});  // entries 513-768: no page
    EXPECT_ANSWER(primPagedAt(t, S(4)), S(0x1234));
    EXPECT_ANSWER(primPagedAt(t, S(257)), S(0));
    EXPECT_FAIL(primPagedAt(t, S(513)), 4);
    // Three pages hold 3 * 256 = 768 entries, so 769 is the first index out of range.
    EXPECT_FAIL(primPagedAt(t, S(769)), 6);
    EXPECT_FAIL(primPagedAt(t, S(0)), 6);
    EXPECT_FAIL(primPagedAt(t, C(1)), 3);
    EXPECT_ANSWER(primPagedAtPut(t, S(256), S(0xFFFF)), S(0xFFFF));
    EXPECT_EQ(byteAt(pageObject, 511), 0xFF);
    // Reading a nil page answers 0, but storing needs a real page, so the primitive fails with nil
    // as its error value.
    EXPECT_FAIL(primPagedAtPut(t, S(257), S(1)), failWithNilValue);
    EXPECT_FAIL(primPagedAtPut(t, S(1), S(0x10000)), 3);
    makeImmutable(pageObject);
    EXPECT_FAIL(primPagedAtPut(t, S(1), S(5)), 23);
    slot(t, 0) = trueOop();
    EXPECT_FAIL(primPagedAtPut(t, S(769), S(5)), failWithNilValue) << "the first field comes before the index";
}

TEST_F(SubscriptTest, IdentityCharacterAndConstantPrimitives) {
    oop a = ptrs(arrayClass(), 1);
    EXPECT_ANSWER(primIdentityAsInteger(a), a | 3);
    // The tag takes the low two bits of a word. Setting both in an object's address, which is a
    // multiple of 4, gives the SmallInteger whose value is the address divided by 4.
    EXPECT_EQ(smallIntegerValue(primIdentityAsInteger(a).value), int32_t(a / 4));
    EXPECT_ANSWER(primCharacterValue(nilOop(), S(0x263A)), C(0x263A));
    EXPECT_FAIL(primCharacterValue(nilOop(), S(-1)), 3);
    EXPECT_FAIL(primCharacterValue(nilOop(), C(1)), 3);
    EXPECT_ANSWER(primConstantFalse(a), falseOop());
}

TEST_F(SubscriptTest, TheRegistrarEntersEveryNumberAndTheEntriesAnswerThroughTheProtocol) {
    // Each pair is a primitive number and its argument count without the receiver. A primitive
    // added to the registrar needs a row here, and the count in the assertion below has to grow
    // with it.
    const uint32_t entries[][2] = {
        {60, 1},  {61, 2},  {62, 0},  {63, 1},  {64, 2},  {65, 0},  {66, 1},  {67, 0},  {73, 1},  {74, 2},
        {105, 4}, {160, 2}, {161, 3}, {162, 1}, {173, 2}, {174, 3}, {223, 1}, {342, 1}, {343, 2}, {344, 3},
        {345, 3}, {410, 0}, {411, 1}, {412, 1}, {413, 2}, {417, 1}, {418, 3}, {419, 3}, {420, 1}, {421, 2},
        {422, 4}, {423, 1}, {424, 2}, {425, 1}, {426, 2}, {432, 1}, {450, 4}, {534, 0}, {540, 1}, {541, 2},
        {542, 1}, {543, 2}, {544, 1}, {545, 2}, {546, 1}, {547, 2}, {548, 1}, {549, 2}, {550, 1}, {551, 2},
        {552, 1}, {553, 2}, {554, 1}, {555, 2}, {558, 5}, {559, 4},
    };
    static_assert(sizeof(entries) / sizeof(entries[0]) == 56, "every indexed-access primitive");
    for (const auto& e : entries) {
        const PrimitiveEntry* p = primTableLookup(e[0]);
        EXPECT_NE(p->function, nullptr) << e[0];
        EXPECT_EQ(p->kind, primKindGlue) << e[0];
        EXPECT_EQ(p->argCount, e[1]) << e[0];
    }
    EXPECT_EQ(verifyPrimitiveTable(), nullptr);

    using Fn1 = uint32_t (*)(uint32_t, uint32_t);
    using Fn2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    oop a = arrayOf({S(5)});
    // The earlier tests call the C++ functions directly. From here on the registered entry points
    // are called, which report failures through the current stack, so its receiver is set first.
    stack->receiver = a;
    auto at = reinterpret_cast<Fn1>(const_cast<void*>(primTableLookup(60)->function));
    EXPECT_EQ(at(a, S(1)), S(5));
    // The returned word is ignored on failure. The encoded failure code and the argument count are
    // read from the stack instead.
    at(a, S(2));
    EXPECT_EQ(stack->primErr, failureCode(6));
    EXPECT_EQ(stack->numArgs, 1u);
    // The class has no named fields and the single word is nil, so the store finds no page to
    // write to.
    oop t = ptrs(makeTestClass(formatIndexable | formatPointers), 1);
    stack->receiver = t;
    auto pagedPut = reinterpret_cast<Fn2>(const_cast<void*>(primTableLookup(426)->function));
    pagedPut(t, S(1), S(1));
    EXPECT_EQ(stack->primErr, nilOop()) << "a missing page fails with nil itself";
    EXPECT_EQ(stack->numArgs, 2u);
}

}  // namespace
