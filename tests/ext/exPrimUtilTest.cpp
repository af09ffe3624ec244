// Primitive utilities: failure objects from codes and C error records, integer and string conversions, class tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "stack/stZone.h"

namespace {

// Failure-code elements that are pointer objects (so they can carry a parameter).
constexpr uint32_t pointerCodes[] = {3, 9, 17, 30};

// Installs a failure-code Array in which both kinds of element occur, since the conversions treat
// them differently. Element k is the SmallInteger -(k + 1), except at the indices in pointerCodes,
// where it is a Point holding 1000 + k and 2000 + k. Element 9, for example, holds 1009 and 2009,
// so a test can tell a copy's replaced first field from its untouched second one.
class PrimUtilTest : public ::testing::Test {
protected:
    oop codes = 0;
    oop twoByteClass = 0;

    // The registry is initialised before sysOopAtPut stores into it. The two-byte string class is
    // made here and registered by hand, and the code Array is filled completely before it is
    // installed.
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        twoByteClass = makeTestClass(formatIndexable);
        ASSERT_NE(twoByteClass, 0u);
        sysOopAtPut(twoByteClass, twoByteStringClassOopX);
        ObjectHeader* a = instantiateClassWithSize(sysOop(arrayClassOopX), 36);
        ASSERT_NE(a, nullptr);
        for (uint32_t k = 0; k < 36; k++) objBody(a)[k] = makeSmallInteger(-static_cast<int32_t>(k + 1));
        for (uint32_t k : pointerCodes) {
            ObjectHeader* p = instantiateClass(sysOop(pointClassOopX));
            ASSERT_NE(p, nullptr);
            objBody(p)[0] = makeSmallInteger(1000 + static_cast<int32_t>(k));
            objBody(p)[1] = makeSmallInteger(2000 + static_cast<int32_t>(k));
            objBody(a)[k] = oopOf(p);
        }
        codes = oopOf(a);
        sysOopAtPut(codes, primErrorCodesOopX);
    }

    // A byte object of the class holding the bytes.
    static oop bytesOf(oop cls, const void* bytes, uint32_t n) {
        // flagsBytes makes the contents raw bytes. n is the exact length, and no terminator is
        // added.
        ObjectHeader* h = allocObject(cls, n, flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        if (n) std::memcpy(objBody(h), bytes, n);
        return oopOf(h);
    }
    // strlen sets the length, so the text ends at its first zero byte.
    static oop stringOf(const char* s) { return bytesOf(sysOop(stringClassOopX), s, static_cast<uint32_t>(std::strlen(s))); }
    // Each code unit takes two bytes in the machine's own order; an odd number of units leaves
    // half of the last 4-byte word as padding.
    oop twoByteOf(std::vector<uint16_t> units) {
        return bytesOf(twoByteClass, units.data(), static_cast<uint32_t>(2 * units.size()));
    }
};

// The bytes of a byte object.
std::vector<uint8_t> bodyBytes(oop x) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(objBody(hdr(x)));
    return std::vector<uint8_t>(p, p + objDataSize(hdr(x)));
}

// The value of an integer object (SmallInteger or large integer of at most 8 bytes).
int64_t integerValue(oop x) {
    // SmallIntegers are decoded directly; anything else must convert into 8 bytes, and an object
    // that is no integer fails the expectation.
    if (isSmallInteger(x)) return smallIntegerValue(x);
    int64_t v = 0;
    EXPECT_EQ(oopToCInteger(&v, x, 0, 8), 1);
    return v;
}

// A negative SmallInteger code n selects element -n - 1, so -4 selects element 3, and a code word
// of 0 falls back to element 3 too. A non-zero argument goes into the first field of a copy of
// that element; without one, or when the element is a SmallInteger, the element itself is
// answered.
TEST_F(PrimUtilTest, FailureObjectsFromErrorRecords) {
    struct Case {
        ErrorRecord record;
        uint32_t element;      // the prototype's index in the failure-code Array
        bool copied;           // a copy carrying a parameter, else the element itself
        int64_t parameter;
    } cases[] = {
        {{makeSmallInteger(-10), 0, 0}, 9, true, 0},            // -10 keeps even a 0 argument
        {{0, 7, 0}, 3, true, 7},                                 // no code: element 3
        {{0, 0, 0}, 3, false, 0},
        {{makeSmallInteger(-4), 0xFFFFFFFD, 0}, 3, true, -3},    // argument sign-extended
        {{makeSmallInteger(-4), 0x80000000u, 0}, 3, true, -2147483648LL},
        {{makeSmallInteger(-5), 99, 0}, 4, false, 0},            // SmallInteger element: no copy
        {{makeSmallInteger(-31), 0, 0}, 30, false, 0},           // no argument: no parameter
        {{makeSmallInteger(-36), 0, 0}, 35, false, 0},
    };
    for (const Case& c : cases) {
        // Fetched before the call, so that the answer is compared with the element as it was
        // installed.
        oop prototype = objBody(hdr(codes))[c.element];
        oop f = failureFromErrorRecord(&c.record);
        SCOPED_TRACE(testing::Message() << "code word " << std::hex << c.record.code << " arg " << c.record.argument1);
        if (!c.copied) {
            EXPECT_EQ(f, prototype);
            continue;
        }
        ASSERT_NE(f, prototype);
        // A copy keeps the class and second field of its prototype and differs in the first field
        // alone.
        EXPECT_EQ(hdr(f)->cls, hdr(prototype)->cls);
        EXPECT_EQ(integerValue(objBody(hdr(f))[0]), c.parameter);
        EXPECT_EQ(objBody(hdr(f))[1], objBody(hdr(prototype))[1]);
        // The prototype is shared by all failures with this code, so a parameter must never be
        // written into it.
        EXPECT_EQ(objBody(hdr(prototype))[0], makeSmallInteger(1000 + static_cast<int32_t>(c.element)));
    }
}

// The pair code carries both arguments at once: the failure's first field becomes a two-element
// Array. 0x40000000 is beyond the SmallInteger range and arrives as a large integer, while 5 stays
// small.
TEST_F(PrimUtilTest, PairRecordsAndOtherCodeWords) {
    ErrorRecord pair = {errorRecordPairCode, 0x40000000u, 5};
    oop f = failureFromErrorRecord(&pair);
    ASSERT_NE(f, objBody(hdr(codes))[17]);
    oop array = objBody(hdr(f))[0];
    ASSERT_TRUE(isObjectRef(array));
    EXPECT_EQ(hdr(array)->cls, sysOop(arrayClassOopX));
    ASSERT_EQ(objDataSize(hdr(array)), 8u);
    EXPECT_EQ(hdr(objBody(hdr(array))[0])->cls, sysOop(largePositiveIntegerClassOopX));
    EXPECT_EQ(integerValue(objBody(hdr(array))[0]), 0x40000000LL);
    EXPECT_EQ(objBody(hdr(array))[1], makeSmallInteger(5));

    // A code that is an object is the prototype itself; a non-negative SmallInteger too.
    oop own = objBody(hdr(codes))[9];
    ErrorRecord objectCode = {own, 12, 0};
    oop g = failureFromErrorRecord(&objectCode);
    // An element used as the code is handled as if its index had been given: it is copied, and the
    // argument 12 goes into the copy.
    EXPECT_NE(g, own);
    EXPECT_EQ(objBody(hdr(g))[0], makeSmallInteger(12));
    ErrorRecord positive = {makeSmallInteger(7), 12, 0};
    // A SmallInteger has no field to hold the argument, so the 12 is dropped.
    EXPECT_EQ(failureFromErrorRecord(&positive), makeSmallInteger(7));

    // Prototypes that cannot carry a parameter are answered unchanged.
    EXPECT_EQ(makeFailureObject(makeSmallInteger(-5), makeSmallInteger(1)), makeSmallInteger(-5));
    // A byte object has no pointer field and an empty Array has no first field, so storing a
    // parameter in either would damage memory.
    oop bytes = stringOf("xy");
    EXPECT_EQ(makeFailureObject(bytes, makeSmallInteger(1)), bytes);
    oop empty = oopOf(instantiateClassWithSize(sysOop(arrayClassOopX), 0));
    EXPECT_EQ(makeFailureObject(empty, makeSmallInteger(1)), empty);
    // A raw 0 means that there is no parameter, which is different from the SmallInteger 0.
    EXPECT_EQ(makeFailureObject(own, 0), own);
}

// Code 5 selects element 5, the SmallInteger -6. The second half checks how answerPrimResult hands
// results to the current stack: a success passes its value through, while a failure fills in
// primErr and numArgs.
TEST_F(PrimUtilTest, ResultsBecomeFailuresThroughTheProtocol) {
    EXPECT_EQ(failureOfResult(primFail(5)), makeSmallInteger(-6));
    oop f = failureOfResult(primFailWith(9, -7));
    EXPECT_EQ(objBody(hdr(f))[0], makeSmallInteger(-7));

    uint32_t page[64] = {};
    Stack* s = reinterpret_cast<Stack*>(page);
    // Just a recognisable word: the test only compares it with what a failing one-argument
    // primitive returns.
    s->receiver = 0x00C0FFE0;
    s->sp = addressOf(&page[60]);
    currentStack = s;
    EXPECT_EQ(answerPrimResult(primAnswer(makeSmallInteger(4)), 1), makeSmallInteger(4));
    EXPECT_EQ(s->sp, addressOf(&page[60]));
    // With one argument a failure returns the receiver and lowers sp by one word, from page[60] to
    // page[59]. With four arguments, as below, it returns 0 instead.
    EXPECT_EQ(answerPrimResult(primFail(3), 1), 0x00C0FFE0u);
    EXPECT_EQ(s->primErr, objBody(hdr(codes))[3]);
    EXPECT_EQ(s->numArgs, 1u);
    EXPECT_EQ(s->sp, addressOf(&page[59]));
    EXPECT_EQ(answerPrimResult(primFailWith(17, 2), 4), 0u);
    EXPECT_EQ(s->numArgs, 4u);
    EXPECT_EQ(objBody(hdr(s->primErr))[0], makeSmallInteger(2));
    currentStack = nullptr;
}

// The cases sit on both sides of each size limit. Values outside the SmallInteger range become
// large integers whose class gives the sign and whose bytes give the magnitude, with no spare
// bytes: 0x100000000 needs 5. INT64_MIN has the magnitude 2^63, which still fits in 8.
TEST_F(PrimUtilTest, IntegerConversionsRoundTrip) {
    struct Case {
        int64_t value;
        bool small;
        uint32_t largeBytes;
    } cases[] = {
        {0, true, 0}, {-1, true, 0}, {smallIntegerMax, true, 0}, {smallIntegerMin, true, 0},
        {int64_t(smallIntegerMax) + 1, false, 4}, {int64_t(smallIntegerMin) - 1, false, 4},
        {0xFFFFFFFFLL, false, 4}, {0x100000000LL, false, 5}, {-0x100000000LL, false, 5},
        {INT64_MAX, false, 8}, {INT64_MIN, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        uint64_t u = static_cast<uint64_t>(c.value);
        // The value is passed as two 32-bit halves, low half first.
        oop x = signed64ToOop(static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32));
        ASSERT_NE(x, 0u);
        EXPECT_EQ(isSmallInteger(x), c.small);
        if (!c.small) {
            EXPECT_EQ(objDataSize(hdr(x)), c.largeBytes);
            EXPECT_EQ(hdr(x)->cls, sysOop(c.value < 0 ? largeNegativeIntegerClassOopX : largePositiveIntegerClassOopX));
        }
        int64_t back = 0;
        ASSERT_EQ(oopToCInteger(&back, x, 0, 8), 1);
        EXPECT_EQ(back, c.value);
    }
    oop five = unsigned64ToOop(0, 1);
    EXPECT_EQ(objDataSize(hdr(five)), 5u);
    // Magnitude bytes are stored lowest first, so 2^32 is four zero bytes and then a 1.
    EXPECT_EQ(bodyBytes(five), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
    // As a signed value these bits would be -1; the unsigned conversion must give a positive
    // 8-byte integer.
    oop top = unsigned64ToOop(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(hdr(top)->cls, sysOop(largePositiveIntegerClassOopX));
    EXPECT_EQ(objDataSize(hdr(top)), 8u);
    EXPECT_EQ(unsigned64ToOop(smallIntegerMax, 0), makeSmallInteger(smallIntegerMax));
    EXPECT_EQ(objDataSize(hdr(unsigned64ToOop(uint32_t(smallIntegerMax) + 1, 0))), 4u);
}

// The last argument is the number of bytes to store. A SmallInteger is cut to that size, whereas a
// large integer with more magnitude bytes than that is refused.
TEST_F(PrimUtilTest, NarrowIntegerStores) {
    uint8_t out[8];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(oopToCInteger(out, makeSmallInteger(-1), 0, 2), 1);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xAA);   // nothing beyond the size
    uint32_t w = 0;
    // A Character converts to its code, as an integer would.
    EXPECT_EQ(oopToCInteger(&w, makeCharacter(0x41), 0, 4), 1);
    EXPECT_EQ(w, 0x41u);
    oop negative4 = signed64ToOop(0xDFFFFFFF, 0xFFFFFFFF);   // -(2^29 + 1), 4 magnitude bytes
    EXPECT_EQ(oopToCInteger(&w, negative4, 0, 4), 1);
    // The magnitude 0x20000001 is negated on the way out, giving the two's complement 0xDFFFFFFF.
    EXPECT_EQ(w, 0xDFFFFFFFu);
    oop five = unsigned64ToOop(0, 1);
    EXPECT_EQ(oopToCInteger(&w, five, 0, 4), 0);
    oop positive4 = unsigned64ToOop(0x20000000, 0);
    // 0x20000000 has 4 magnitude bytes, one more than the 3 offered.
    EXPECT_EQ(oopToCInteger(&w, positive4, 0, 3), 0);
    EXPECT_EQ(oopToCInteger(&w, stringOf("abcd"), 0, 4), 0);
    EXPECT_EQ(oopToCInteger(&w, nilOop(), 0, 8), 0);
}

// The limit given to copyStringToC does not count the terminator, so the buffer must be one byte
// larger. That is why the 8-byte buffer here is used with limits of at most 7.
TEST_F(PrimUtilTest, CStringCopies) {
    oop abc = stringOf("abc");
    char out[8];
    std::memset(out, 'z', sizeof out);
    // Three characters do not fit in 2. The length is checked before anything is written, so the
    // buffer still holds its filler.
    EXPECT_EQ(copyStringToC(abc, reinterpret_cast<uint8_t*>(out), 2), nullptr);
    EXPECT_EQ(out[0], 'z');
    EXPECT_EQ(out[2], 'z');
    ASSERT_NE(copyStringToC(abc, reinterpret_cast<uint8_t*>(out), 3), nullptr);
    // Exactly four bytes are written, "abc" and its terminator; the fifth is still filler.
    EXPECT_EQ(std::string(out, 5), std::string("abc\0z", 5));
    EXPECT_EQ(copyStringToC(makeSmallInteger(3), reinterpret_cast<uint8_t*>(out), 7), nullptr);
    // Having bytes is not enough: a ByteArray is not accepted as a string.
    EXPECT_EQ(copyStringToC(bytesOf(sysOop(byteArrayClassOopX), "ab", 2), reinterpret_cast<uint8_t*>(out), 7), nullptr);

    // Before an encoding is installed only code unit 0 converts.
    EXPECT_EQ(copyStringToC(twoByteOf({0x41}), reinterpret_cast<uint8_t*>(out), 7), nullptr);
    EXPECT_NE(copyStringToC(twoByteOf({0, 0}), reinterpret_cast<uint8_t*>(out), 7), nullptr);

    uint8_t* c = newCStringObject(stringOf("hello"));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(c), "hello");
    EXPECT_EQ(newCStringObject(sysOop(trueOopX)), nullptr);

    // The given length decides, not a terminator, so the zero in the middle is kept as a
    // character.
    oop made = newStringFromC("q\0r", 3);
    ASSERT_NE(made, 0u);
    EXPECT_EQ(hdr(made)->cls, sysOop(stringClassOopX));
    EXPECT_EQ(bodyBytes(made), (std::vector<uint8_t>{'q', 0, 'r'}));
    EXPECT_EQ(newStringFromC(nullptr, 3), 0u);
}

// A class whose instances share String's access primitives.
oop stringLikeClass = 0;
// Stands in for the class lookup: the test's own class answers String, the four known classes
// answer themselves, and 0 means that a class has no equivalent. stringLikeClass must be set
// before anything calls the hook.
oop stringLikeEquivalent(oop cls, int) {
    if (cls == stringLikeClass) return sysOop(stringClassOopX);
    for (uint32_t x : {stringClassOopX, twoByteStringClassOopX, arrayClassOopX, byteArrayClassOopX})
        if (cls == sysOop(x)) return cls;
    return 0;
}

// The table maps each native byte to a code point, and converting a string to C searches it the
// other way round. A reversed table shows that the mapping is really applied, because an
// unconverted byte would come out different.
TEST_F(PrimUtilTest, EncodingConvertsThroughTheTable) {
    stringLikeClass = makeTestClass(formatIndexable);
    primEquivalentClassHook = stringLikeEquivalent;
    uint16_t points[256];
    for (uint32_t b = 0; b < 256; b++) points[b] = static_cast<uint16_t>(255 - b);   // reversed order
    points[0x80] = 0x20AC;
    points[0x7F] = 0x0100;
    uint16_t mirror[256] = {};
    // Neither class counts as a string for the hook, so both are refused, and the index still
    // names String afterwards.
    EXPECT_EQ(setStringEncoding(oopOf(instantiateClass(sysOop(pointClassOopX))), points, mirror), 0);
    EXPECT_EQ(setStringEncoding(makeTestClass(formatIndexable), points, mirror), 0);
    EXPECT_EQ(byteStringClassIndex, uint32_t(stringClassOopX));
    ASSERT_EQ(setStringEncoding(stringLikeClass, points, mirror), 1);
    // The new class gets a slot behind the fixed ones, which leaves String's own slot as it was.
    EXPECT_GE(byteStringClassIndex, fixedSysOopSlots);
    EXPECT_EQ(sysOop(byteStringClassIndex), stringLikeClass);
    // The caller's mirror receives a copy of the table; the second installation below passes null
    // and does without one.
    EXPECT_EQ(std::memcmp(mirror, points, sizeof points), 0);
    EXPECT_EQ(verifyCharConversionTable(), nullptr);

    uint8_t out[8] = {};
    // String bytes are code points: 'a' (0x61) is the code of byte 255 - 0x61.
    ASSERT_NE(copyStringToC(stringOf("a"), out, 7), nullptr);
    // Byte 0x9E maps to 255 - 0x9E = 0x61, so 'a' is written as 0x9E.
    EXPECT_EQ(out[0], 255 - 0x61);
    // Only byte 0x80 would have mapped to 0x7F, and it was given 0x20AC instead, so the whole copy
    // fails.
    EXPECT_EQ(copyStringToC(stringOf("\x7F"), out, 7), nullptr);   // 0x7F is no code point now
    ASSERT_NE(copyStringToC(twoByteOf({0x20AC, 0x0100}), out, 7), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x80, 0x7F, 0}));
    EXPECT_EQ(copyStringToC(twoByteOf({0x4E00}), out, 7), nullptr);
    // The native class copies unchanged and is what new strings are made of.
    oop native = bytesOf(stringLikeClass, "\x7F", 1);
    ASSERT_NE(copyStringToC(native, out, 7), nullptr);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(hdr(newStringFromC("x", 1))->cls, stringLikeClass);

    // A second installation keeps the class's slot.
    uint32_t slot = byteStringClassIndex;
    ASSERT_EQ(setStringEncoding(sysOop(stringClassOopX), points, nullptr), 1);
    EXPECT_EQ(byteStringClassIndex, slot);
    EXPECT_EQ(sysOop(slot), sysOop(stringClassOopX));
}

// A string can be handed to C without a copy when its bytes already are what C would receive. For
// a String outside FixedSpace that takes a zero after the text, found in the padding of the last
// 4-byte word, and characters that the encoding maps to themselves.
TEST_F(PrimUtilTest, StringsPassedInPlace) {
    uint16_t points[256];
    for (uint32_t b = 0; b < 256; b++) points[b] = static_cast<uint16_t>(b);
    points[0x80] = 0x20AC;
    oop otherNative = makeTestClass(formatIndexable);
    stringLikeClass = otherNative;
    primEquivalentClassHook = stringLikeEquivalent;
    EXPECT_EQ(canPassStringInPlace(stringOf("abc")), 0);   // the all-zero table maps nothing
    ASSERT_EQ(setStringEncoding(otherNative, points, nullptr), 1);
    // "abc" leaves one padding byte in its word, and a single two-byte unit leaves two. {0x20AC,
    // 0} has a zero at its end but fails on its first unit, which is not its own code.
    struct Case {
        oop string;
        int answer;
    } cases[] = {
        {stringOf("abc"), 1},            // its padding holds the terminator
        {stringOf("abcd"), 0},           // a full last word: no terminator
        {stringOf("ab\0d"), 1},
        {stringOf("a\x80" "c"), 0},      // 0x80 is not its own code
        {twoByteOf({'a'}), 1},
        {twoByteOf({'a', 'b'}), 0},
        {twoByteOf({0x20AC, 0}), 0},
        {bytesOf(sysOop(byteArrayClassOopX), "ab", 2), 0},
        {makeSmallInteger(1), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(canPassStringInPlace(c.string), c.answer);
    ObjectHeader* fixed = allocFixedObject(otherNative, 4, flagsBytes, 0);
    ASSERT_NE(fixed, nullptr);
    std::memcpy(objBody(fixed), "\x80\x81\x82\x83", 4);
    // Bytes of the native class need no conversion, so 0x80 is accepted here although the same
    // byte in a String was refused.
    EXPECT_EQ(canPassStringInPlace(oopOf(fixed)), 1);
    ObjectHeader* fixedString = allocFixedObject(sysOop(stringClassOopX), 4, flagsBytes, 0);
    ASSERT_NE(fixedString, nullptr);
    std::memcpy(objBody(fixedString), "abcd", 4);
    EXPECT_EQ(canPassStringInPlace(oopOf(fixedString)), 1);   // in FixedSpace no terminator is needed
}

// The pair a become was asked for, and its answer.
oop becameFirst = 0, becameSecond = 0;
int becomeAnswer = 1;
// Records the request without exchanging the objects, so the original stays intact and can be
// compared with its copy. becomeAnswer lets a test play a become that is refused.
int recordBecome(oop first, oop second) {
    becameFirst = first;
    becameSecond = second;
    return becomeAnswer;
}

// Pinning copies a byte object into FixedSpace and then asks the become hook to let the copy take
// the original's place. It succeeds only if that hook is installed and agrees.
TEST_F(PrimUtilTest, PinningMovesBytesIntoFixedSpace) {
    oop s = stringOf("pinned");
    EXPECT_EQ(pinInFixedSpace(s), 0);   // no become yet
    becomeObjectsHook = recordBecome;
    EXPECT_EQ(pinInFixedSpace(sysOop(pointClassOopX)), 0);
    EXPECT_EQ(pinInFixedSpace(makeSmallInteger(2)), 0);
    // Still 0: pointer objects and SmallIntegers are turned down before any become is asked for.
    EXPECT_EQ(becameFirst, 0u);
    ASSERT_EQ(pinInFixedSpace(s), 1);
    EXPECT_EQ(becameFirst, s);
    ASSERT_NE(becameSecond, 0u);
    // The second object of the pair is the copy, and its size field must mark it as living in
    // FixedSpace.
    EXPECT_TRUE(isFixedSizeCode(sizeField(hdr(becameSecond))));
    EXPECT_EQ(hdr(becameSecond)->cls, hdr(s)->cls);
    EXPECT_EQ(bodyBytes(becameSecond), bodyBytes(s));
    EXPECT_EQ(pinInFixedSpace(becameSecond), 1);   // already fixed: no second copy
    EXPECT_EQ(verifyFixedSpace(), nullptr);
    becomeAnswer = 0;
    // A refused become makes the pinning fail, and FixedSpace must still pass its check although a
    // copy may have been made there.
    EXPECT_EQ(pinInFixedSpace(stringOf("refused")), 0);
    EXPECT_EQ(verifyFixedSpace(), nullptr);
}

// The chain is c, then b, then a, with other unrelated. Both tests walk the superclass links
// upwards from the class, so a subclass never matches as an ancestor.
TEST_F(PrimUtilTest, ClassTests) {
    oop a = makeTestClass(2), b = makeTestClass(2), c = makeTestClass(2), other = makeTestClass(0);
    objBody(hdr(b))[classSuperclassSlot] = a;
    objBody(hdr(c))[classSuperclassSlot] = b;
    oop instance = oopOf(instantiateClass(c));
    EXPECT_TRUE(isKindOf(instance, c));
    EXPECT_TRUE(isKindOf(instance, a));
    EXPECT_FALSE(isKindOf(instance, other));
    EXPECT_FALSE(isKindOf(oopOf(instantiateClass(a)), b));
    // Nil is no class and matches nothing. SmallIntegers and Characters, checked next, have no
    // header to read a class from and are recognised by their tagged value.
    EXPECT_FALSE(isKindOf(instance, nilOop()));
    EXPECT_TRUE(isKindOf(makeSmallInteger(4), sysOop(smallIntegerClassOopX)));
    EXPECT_TRUE(isKindOf(makeCharacter('x'), sysOop(characterClassOopX)));
    EXPECT_FALSE(isKindOf(makeCharacter('x'), sysOop(smallIntegerClassOopX)));
    // Several candidates can be given and one match is enough. Nil entries are passed over and do
    // not end the list, as the match on b after a nil shows.
    EXPECT_TRUE(classInheritsFrom(c, other, a));
    EXPECT_TRUE(classInheritsFrom(c, nilOop(), other, b));
    // c is below b, not above it, so it does not count; adding a to the candidates makes the
    // answer true.
    EXPECT_FALSE(classInheritsFrom(b, nilOop(), other, c, nilOop()));
    EXPECT_TRUE(classInheritsFrom(b, nilOop(), other, c, a));
    // The links now run c, b, a and back to c, so a walk that waited for nil would never return.
    objBody(hdr(a))[classSuperclassSlot] = c;   // a damaged, circular chain still ends
    EXPECT_FALSE(classInheritsFrom(c, other));
}

}  // namespace
