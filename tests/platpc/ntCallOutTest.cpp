// The C call-out in process: argument and result conversions by type code, structs, strings, the exception guard, stack clean-up.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exCCall.h"
#include "ext/exEnviron.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntCallOut.h"

namespace {

// The words the capture function last received.
uint32_t captured[8];

// The eight parameters are more than the tests pass. Under cdecl the caller removes the arguments,
// so reading past them does no harm, but those extra words are just whatever lay on the stack.
// Compare only the words a test really passed. The result 77 shows that the call ran and its
// result came back.
extern "C" uint32_t __cdecl captureWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                         uint32_t g, uint32_t h) {
    uint32_t w[8] = {a, b, c, d, e, f, g, h};
    std::memcpy(captured, w, sizeof w);
    return 77;
}

// The weights make the order of the arguments visible: (1, 2, 3) gives 1 + 20 + 300 = 321, while
// (3, 2, 1) would give 123.
extern "C" int __cdecl sumCdecl(int a, int b, int c) { return a + 10 * b + 100 * c; }
// Same sum, but the callee pops its 12 argument bytes itself. The tests call both versions with
// the same flags, so the call-out has to cope without being told which convention applies.
extern "C" int __stdcall sumStdcall(int a, int b, int c) { return a + 10 * b + 100 * c; }

// At 8 bytes this is returned in the eax:edx register pair. Adding a field would move makePair to
// the hidden-pointer path and leave the register path untested.
struct Pair {
    int32_t a, b;
};
// At 12 bytes this is too big for eax:edx, so the caller has to supply the address where the
// result is written.
struct Triple {
    int32_t v[3];
};
// The integer after the struct shows whether both struct words were pushed: {3, 4} and 5 give 345,
// and a struct of the wrong length would shift c.
extern "C" int __cdecl pairSum(Pair p, int c) { return p.a * 100 + p.b * 10 + c; }
extern "C" Pair __cdecl makePair(int a, int b) { return Pair{a, b}; }
extern "C" Triple __cdecl makeTriple(int x) { return Triple{{x, x + 1, x + 2}}; }
extern "C" double __cdecl halfOf(double x) { return x / 2; }
extern "C" float __cdecl floatTwice(float x) { return x * 2; }
extern "C" int64_t __cdecl negate64(int64_t x) { return -x; }
// NULL gives -1 rather than 0, so nil passed as a pointer can be told from an empty string.
extern "C" int __cdecl cLength(const char* s) { return s ? static_cast<int>(std::strlen(s)) : -1; }
// Writes exactly four bytes and no terminator, so the object passed needs a body of at least four
// bytes.
extern "C" void __cdecl fillBytes(uint8_t* p) { std::memcpy(p, "FILL", 4); }
// Address 8 lies in the unmapped lowest page, so the read raises an access violation. The volatile
// access keeps the compiler from dropping or folding it.
extern "C" int __cdecl faulty() { return *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8)); }

// Set to 1 by innerUnguardedCall only if control comes back from its faulting call; a value of 0
// afterwards shows that the outer handler unwound past it.
int innerReturned = 0;

// Each test gets a fresh object memory and its own set of registered classes. The call helper then
// stands in for the call primitive: it builds the argument area, prepares the result holder and
// runs callOut.
class CallOutTest : public ::testing::Test {
protected:
    oop structClass = 0, addressClass = 0, addressBase = 0, addressSub = 0, holderClass = 0, resultClass = 0;

    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        oop bytesClass = makeTestClass(formatIndexable);
        sysOopAtPut(bytesClass, externalBytesClassOopX);
        structClass = makeTestClass(formatPointers | 1);
        addressClass = makeTestClass(formatPointers | 1);
        addressBase = makeTestClass(formatPointers | 1);
        addressSub = makeTestClass(formatPointers | 1);
        // addressSub is not registered itself. Giving it the registered addressBase as superclass
        // makes the "address subclass slot" case pass only if the class check also accepts
        // subclasses.
        objBody(hdr(addressSub))[classSuperclassSlot] = addressBase;
        holderClass = makeTestClass(formatPointers | 1);
        resultClass = makeTestClass(formatPointers | 2);
        ObjectHeader* roles = instantiateClassWithSize(sysOop(arrayClassOopX), 6);
        // The position in this Array is the role: the struct class comes first, the address
        // classes follow up to addressBase, and the byte holder class is last. resultClass is left
        // out on purpose, so its instances serve as plain objects that no pointer code accepts.
        oop r[6] = {structClass, addressClass, addressClass, addressClass, addressBase, holderClass};
        for (uint32_t i = 0; i < 6; i++) objBody(roles)[i] = r[i];
        ASSERT_EQ(registerExternalCallClasses(nilOop(), oopOf(roles)).failCode, primSucceeded);
        // The flag is global and one test turns it off, so it is set again for each test. Without
        // it a fault in a called function would not become a failure code.
        catchExternalCallErrors = 1;
        // Cleared so that a zero in captured[0] can show that no call was made.
        std::memset(captured, 0, sizeof captured);
    }

    // Copies exactly n bytes and adds no terminator. Whether a NUL follows depends on n and the
    // padding of the last word, which the string tests rely on.
    static oop bytesOf(oop cls, const void* bytes, uint32_t n) {
        ObjectHeader* h = allocObject(cls, n, flagsBytes, 0);
        if (n) std::memcpy(objBody(h), bytes, n);
        return oopOf(h);
    }
    static oop stringOf(const char* s) { return bytesOf(sysOop(stringClassOopX), s, static_cast<uint32_t>(std::strlen(s))); }
    // Fills slot 0 only, which is where struct, address and holder objects keep their bytes or
    // address.
    static oop withSlot(oop cls, oop value) {
        ObjectHeader* h = instantiateClass(cls);
        objBody(h)[0] = value;
        return oopOf(h);
    }
    static oop floatOf(float f) { return bytesOf(sysOop(floatClassOopX), &f, 4); }
    static oop doubleOf(double d) { return bytesOf(sysOop(doubleClassOopX), &d, 8); }

    // Calls fn with the arguments as the call primitive would (a reversed argument area), the
    // holder for the return code prepared as the primitive prepares it.
    oop call(const void* fn, std::vector<uint8_t> types, std::vector<oop> args, ErrorRecord* failure,
             uint32_t structArgBytes = 0, uint32_t structResultSize = 0, uint32_t flags = 0, oop thisObject = 0) {
        // The area is filled backwards: with two arguments it holds {0, second, first}. The first
        // argument sits at the highest index and element 0 is a spare, so the vector is not empty
        // even for a call without arguments.
        std::vector<uint32_t> area(args.size() + 1, 0);
        for (size_t j = 0; j < args.size(); j++) area[args.size() - j] = args[j];
        *failure = {0, 0, 0};
        // The holder must exist before the call, because callOut is not handed it as an argument
        // but finds it through this global. types[0] is the result code, so the type list may not
        // be empty.
        currentCallOutRequest = prepareCallResultHolder(types[0], resultClass, nilOop(), structResultSize);
        // With an interface object the function goes in as a raw address; otherwise it is an
        // integer object, as Smalltalk code would supply it.
        uint32_t function = thisObject ? addressOf(fn) : unsigned64ToOop(addressOf(fn), 0);
        oop answer = callOut(flags, thisObject, function, types.data(), static_cast<uint32_t>(args.size()), 0,
                             area.data(), structArgBytes, structResultSize, failure);
        // Reset so that a later test calling callOut directly does not pick up this call's holder.
        currentCallOutRequest = 0;
        return answer;
    }
};

// The value of an integer object of at most 8 bytes.
int64_t integerValue(oop x) {
    int64_t v = 0;
    // The third argument 0 asks for a signed reading and 8 is the widest size allowed. EXPECT is
    // used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(oopToCInteger(&v, x, 0, 8), 1);
    return v;
}

TEST_F(CallOutTest, ArgumentWordsByTypeCode) {
    // The low word comes first, so this is 0x0123456789ABCDEF. Swapped halves would show up at
    // once in the captured words.
    oop big = signed64ToOop(0x89ABCDEF, 0x01234567);
    // This is -2147483648, the lowest value that fits four signed bytes: the high word is pure
    // sign extension and may be dropped.
    oop negative4 = signed64ToOop(0x80000000u, 0xFFFFFFFFu);
    float f = 1.5f;
    double d = -2.25;
    uint32_t fBits, dBits[2];
    std::memcpy(&fBits, &f, 4);
    std::memcpy(dBits, &d, 8);
    struct Case {
        const char* what;
        uint8_t type;
        oop argument;
        std::vector<uint32_t> words;
    } cases[] = {
        {"char 300 not range-checked", cChar, makeSmallInteger(300), {300}},
        {"character code", cUShort, makeCharacter('A'), {'A'}},
        {"ulong -1 two's complement", cULong, makeSmallInteger(-1), {0xFFFFFFFFu}},
        {"4-byte negative large", cLong, negative4, {0x80000000u}},
        {"uint64 -1 sign-extended", cUInt64, makeSmallInteger(-1), {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {"int64 large", cInt64, big, {0x89ABCDEF, 0x01234567}},
        {"float from Float", cFloat, floatOf(1.5f), {fBits}},
        {"float from SmallInteger", cFloat, makeSmallInteger(3), {0x40400000u}},
        {"float from Double", cFloat, doubleOf(1.5), {fBits}},
        {"double from Double", cDouble, doubleOf(-2.25), {dBits[0], dBits[1]}},
        {"double from Float", cLongDouble, floatOf(1.5f), {0, 0x3FF80000u}},
        {"bool true", cBool8, trueOop(), {1}},
        {"bool64 false", cBool64, falseOop(), {0, 0}},
        {"pointer nil", cPointer, nilOop(), {0}},
        {"pointer SmallInteger", cFarPointer, makeSmallInteger(0x1234), {0x1234}},
        {"address class slot", cNearPointer, withSlot(addressClass, makeSmallInteger(99)), {99}},
        {"address subclass slot", cFlatPointer2, withSlot(addressSub, makeSmallInteger(98)), {98}},
        {"by reference address class", cObjectBytes, withSlot(addressClass, makeSmallInteger(97)), {97}},
    };
    // Only the words listed for a case are compared. A one-word case says nothing about
    // captured[1], which was never passed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorRecord failure;
        oop answer = call(reinterpret_cast<const void*>(captureWords), {cUInt, c.type}, {c.argument}, &failure);
        ASSERT_EQ(answer, makeSmallInteger(77));
        for (size_t w = 0; w < c.words.size(); w++) EXPECT_EQ(captured[w], c.words[w]) << "word " << w;
    }
    // The object reference itself, a byte object's body and a byte holder's bytes by address.
    ErrorRecord failure;
    // The three codes treat byte objects differently: cOop passes the object reference,
    // cObjectBytes the address of its body, and cPointer on a holder follows slot 0 to the body of
    // the byte object inside.
    oop bytes = bytesOf(sysOop(byteArrayClassOopX), "abcd", 4);
    oop external = bytesOf(sysOop(externalBytesClassOopX), "wxyz", 4);
    oop holder = withSlot(holderClass, external);
    ASSERT_NE(call(reinterpret_cast<const void*>(captureWords), {cUInt, cOop, cObjectBytes, cPointer},
                   {bytes, bytes, holder}, &failure),
              0u);
    EXPECT_EQ(captured[0], bytes);
    EXPECT_EQ(captured[1], hdr(bytes)->dataPtr);
    EXPECT_EQ(captured[2], hdr(external)->dataPtr);
}

TEST_F(CallOutTest, RefusedArgumentsNameTheirPosition) {
    struct Case {
        const char* what;
        uint8_t type;
        oop argument;
        uint32_t code;
    } cases[] = {
        {"nil as integer", cInt, 0, 0},
        {"5-byte integer as int", cInt, 0, 0},
        {"string as bool", cBool8, 0, 0},
        {"character by reference", cObjectBytes, makeCharacter('x'), 0},
        {"plain object as pointer", cPointer, 0, 0},
        {"result-only code", cHResult, makeSmallInteger(1), 0},
        {"immutable 7-character string", cPointer, 0, callFailImmutable},
        {"immutable bytes by reference", cObjectBytes, 0, callFailImmutable},
    };
    // The arguments written as 0 in the table are filled in here by index, so inserting or
    // reordering cases means changing these numbers too.
    cases[0].argument = nilOop();
    // The high word 1 makes this 4294967296, which needs five bytes and so cannot be passed as a
    // 4-byte int.
    cases[1].argument = unsigned64ToOop(0, 1);
    cases[2].argument = stringOf("x");
    cases[4].argument = withSlot(resultClass, nilOop());
    // Seven characters leave a padding byte for the NUL, so this string would be passed by its own
    // body and the callee could write into it. That is why immutability matters here, while an
    // immutable 8-character string is accepted because only a copy is passed.
    cases[6].argument = stringOf("seven..");
    cases[7].argument = bytesOf(sysOop(byteArrayClassOopX), "abcd", 4);
    hdr(cases[6].argument)->flags |= isImmutableBit;
    hdr(cases[7].argument)->flags |= isImmutableBit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorRecord failure;
        // Two good arguments come first, so a refusal must name position 3. Had the call been
        // made, captured[0] would be 1.
        EXPECT_EQ(call(reinterpret_cast<const void*>(captureWords), {cUInt, cInt, cInt, c.type},
                       {makeSmallInteger(1), makeSmallInteger(2), c.argument}, &failure),
                  0u);
        // Code 0 with a position in argument1 is the general "bad argument" answer; the immutable
        // cases have a code of their own but name the position in the same way.
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.argument1, 3u);
        EXPECT_EQ(captured[0], 0u) << "no call is made";
    }
    // With an interface object first, the first real argument is position 2.
    ErrorRecord failure;
    // The interface object has an entry in the type list but none in the argument list. So
    // cPointer describes it, cInt describes nil, and nil is refused at position 2; as a pointer
    // nil would have been accepted.
    oop iface = withSlot(addressClass, makeSmallInteger(0x4321));
    EXPECT_EQ(call(reinterpret_cast<const void*>(captureWords), {cUInt, cPointer, cInt}, {nilOop()}, &failure, 0, 0,
                   0, iface),
              0u);
    EXPECT_EQ(failure.argument1, 2u);
    ASSERT_EQ(call(reinterpret_cast<const void*>(captureWords), {cUInt, cPointer, cInt}, {makeSmallInteger(5)},
                   &failure, 0, 0, 0, iface),
              makeSmallInteger(77));
    // The address from slot 0 of the interface object is pushed as the first word, before the real
    // arguments.
    EXPECT_EQ(captured[0], 0x4321u);
    EXPECT_EQ(captured[1], 5u);
}

TEST_F(CallOutTest, CallsThatAreNotMade) {
    struct Case {
        const char* what;
        std::vector<uint8_t> types;
        uint32_t flags;
        uint32_t code;
    } cases[] = {
        {"unsized pointer result", {cUnsizedPointer}, 0, callFailUnsupported},
        {"result code past the table", {34}, 0, callFailUnsupported},
        {"16-bit call without the thunk library", {cInt}, callFlag16Bit, callFailUnsupported},
        {"threaded 16-bit call", {cInt}, callFlag16Bit | callFlagThreaded, callFailUnsupported},
        {"threaded call without its thread service", {cInt}, callFlagThreaded, callFailUnsupported},
    };
    // The refusal depends on the result code or the flags alone, so these calls pass no arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorRecord failure;
        EXPECT_EQ(call(reinterpret_cast<const void*>(captureWords), c.types, {}, &failure, 0, 0, c.flags), 0u);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(captured[0], 0u);
    }
    ErrorRecord failure = {0, 0, 0};
    uint8_t types[] = {cInt};
    // The null argument area is allowed because the argument count is 0.
    EXPECT_EQ(callOut(0, 0, nilOop(), types, 0, 0, nullptr, 0, 0, &failure), 0u);
    EXPECT_EQ(failure.code, callFailBadFunction);
    // Two things are wrong at once, a String as the function and a gigabyte of struct bytes, so
    // only the failing answer 0 is checked and not which code is reported.
    EXPECT_EQ(callOut(0, 0, stringOf("abc"), types, 0, 0, nullptr, 1u << 30, 0, &failure), 0u);
}

TEST_F(CallOutTest, StructsStringsFloatsAndWideIntegers) {
    ErrorRecord failure;
    Pair p{3, 4};
    // A struct argument is an object whose slot 0 holds the bytes. The 8 passed below is the extra
    // stack space the caller states for struct arguments, and the call-out relies on it.
    oop pairStruct = withSlot(structClass, bytesOf(sysOop(byteArrayClassOopX), &p, 8));
    EXPECT_EQ(call(reinterpret_cast<const void*>(pairSum), {cInt, cStruct, cInt}, {pairStruct, makeSmallInteger(5)},
                   &failure, 8),
              makeSmallInteger(345));
    // A struct too big for the extra bytes the image stated is refused.
    oop wide = withSlot(structClass, bytesOf(sysOop(byteArrayClassOopX), "0123456789abcdef01234567", 24));
    // The 24 bytes do not fit when no extra space is stated. Pushing them anyway would overrun the
    // room reserved for the arguments, so the argument is refused at position 1.
    EXPECT_EQ(call(reinterpret_cast<const void*>(pairSum), {cInt, cStruct, cInt}, {wide, makeSmallInteger(1)},
                   &failure, 0),
              0u);
    EXPECT_EQ(failure.code, 0u);
    EXPECT_EQ(failure.argument1, 1u);

    // 8 bytes come back in eax:edx, 12 through the hidden pointer.
    oop pair = call(reinterpret_cast<const void*>(makePair), {cStruct, cInt, cInt},
                    {makeSmallInteger(7), makeSmallInteger(-8)}, &failure, 0, 8);
    ASSERT_NE(pair, 0u);
    Pair back;
    // The answer is the prepared holder, not the bytes: its slot 0 refers to a byte object with
    // the struct's contents.
    std::memcpy(&back, objBody(hdr(objBody(hdr(pair))[0])), 8);
    EXPECT_EQ(back.a, 7);
    EXPECT_EQ(back.b, -8);
    oop triple = call(reinterpret_cast<const void*>(makeTriple), {cStruct, cInt}, {makeSmallInteger(40)}, &failure, 0, 12);
    ASSERT_NE(triple, 0u);
    const int32_t* v = reinterpret_cast<const int32_t*>(objBody(hdr(objBody(hdr(triple))[0])));
    // Checking the first and last elements shows that the copy covers all 12 bytes.
    EXPECT_EQ(v[0], 40);
    EXPECT_EQ(v[2], 42);

    // By reference the callee writes into the object's own body.
    oop target = bytesOf(sysOop(byteArrayClassOopX), "....", 4);
    // A void call answers nil, which differs from the 0 that marks a failure.
    EXPECT_EQ(call(reinterpret_cast<const void*>(fillBytes), {cVoid, cObjectBytes}, {target}, &failure), nilOop());
    EXPECT_EQ(std::memcmp(objBody(hdr(target)), "FILL", 4), 0);

    // Strings: NUL-terminated in their padding, or copied when they fill their last word; nil is NULL.
    EXPECT_EQ(call(reinterpret_cast<const void*>(cLength), {cInt, cPointer}, {stringOf("seven..")}, &failure),
              makeSmallInteger(7));
    oop eight = stringOf("eight...");
    hdr(eight)->flags |= isImmutableBit;
    EXPECT_EQ(call(reinterpret_cast<const void*>(cLength), {cInt, cPointer}, {eight}, &failure), makeSmallInteger(8));
    EXPECT_EQ(call(reinterpret_cast<const void*>(cLength), {cInt, cPointer}, {nilOop()}, &failure), makeSmallInteger(-1));

    oop half = call(reinterpret_cast<const void*>(halfOf), {cDouble, cDouble}, {makeSmallInteger(5)}, &failure);
    ASSERT_NE(half, 0u);
    double h;
    std::memcpy(&h, objBody(hdr(half)), 8);
    // 5 / 2 is exact in binary, so comparing with == is sound; the float case below uses 1.25 for
    // the same reason.
    EXPECT_EQ(h, 2.5);
    // Float results are made immutable before they are answered.
    EXPECT_TRUE(hdr(half)->flags & isImmutableBit);
    oop twice = call(reinterpret_cast<const void*>(floatTwice), {cFloat, cFloat}, {floatOf(1.25f)}, &failure);
    ASSERT_NE(twice, 0u);
    float t;
    std::memcpy(&t, objBody(hdr(twice)), 4);
    EXPECT_EQ(t, 2.5f);

    // The argument is 0x100 in the high word, that is 2 to the 40th. Its negation has a low word
    // of 0, so a result taken from eax alone would wrongly be 0.
    oop negated = call(reinterpret_cast<const void*>(negate64), {cInt64, cInt64}, {signed64ToOop(0, 0x100)}, &failure);
    EXPECT_EQ(integerValue(negated), -(int64_t(1) << 40));
}

// Calls the conversion directly with made-up register words, so bits outside the type's width can
// be set on purpose. For example 0x1FF is -1 as cChar and 255 as cUChar, and the 7 in the high
// word is ignored for cLong.
TEST_F(CallOutTest, ResultConversionsByTypeCode) {
    struct Case {
        uint8_t type;
        uint32_t low, high;
        int64_t value;
    } integers[] = {
        {cChar, 0x1FF, 0, -1},           {cUChar, 0x1FF, 0, 255},           {cShort, 0x18000, 0, -32768},
        {cUShort, 0xFFFF, 0, 65535},     {cLong, 0xFFFFFFFFu, 7, -1},       {cInt, 0x20000000u, 0, 0x20000000},
        {cULong, 0xFFFFFFFFu, 0, 0xFFFFFFFFLL}, {cInt64, 0, 0x80000000u, INT64_MIN},
        {cUInt64, 5, 1, 0x100000005LL},  {cHResult, 0, 0, 0},              {cErrnoResult, 0xFFFFFFFEu, 0, 0xFFFFFFFELL},
        {cWin32Bool, 3, 0, 3},
    };
    for (const Case& c : integers) {
        SCOPED_TRACE(static_cast<int>(c.type));
        ErrorRecord failure = {0, 0, 0};
        oop x = cResultToObject(c.type, c.low, c.high, 0, nullptr, 0, nilOop(), 0, 0, &failure);
        ASSERT_NE(x, 0u);
        // These codes are read back with the unsigned flag 1, so a result wrongly made negative
        // would not pass.
        if (c.type == cUInt64 || c.type == cULong) {
            uint64_t u = 0;
            EXPECT_EQ(oopToCInteger(&u, x, 1, 8), 1);
            EXPECT_EQ(u, static_cast<uint64_t>(c.value));
        } else {
            EXPECT_EQ(integerValue(x), c.value);
        }
    }
    // Only the bits of the type's own width count: 0x100 is false as cBool8 because its low byte
    // is 0, and 0x8000 is true as cBool16. A cBool64 is true when either word is nonzero.
    struct Bool {
        uint8_t type;
        uint32_t low, high;
        bool value;
    } booleans[] = {{cBool8, 0x100, 0, false}, {cBool16, 0x10000, 0, false}, {cBool16, 0x8000, 0, true},
                    {cBoolInt, 2, 0, true},    {cBool64, 0, 1, true},        {cBool64, 0, 0, false}};
    for (const Bool& b : booleans) {
        ErrorRecord failure = {0, 0, 0};
        EXPECT_EQ(cResultToObject(b.type, b.low, b.high, 0, nullptr, 0, nilOop(), 0, 0, &failure),
                  b.value ? trueOop() : falseOop());
    }
    // The call passes 22 as the C error number and 1234 as the system error. Each code must pick
    // its own source: cErrnoResult reports the first one negated, cWin32Bool the second, and
    // cHResult the result itself. cFloat fails because nil stands where its holder should be.
    struct Failure {
        uint8_t type;
        uint32_t low;
        uint32_t code, argument;
    } failures[] = {
        {cHResult, 0x80004005u, callFailHResult, 0x80004005u},
        {cErrnoResult, 0xFFFFFFFFu, callFailCError, static_cast<uint32_t>(-22)},
        {cWin32Bool, 0, callFailCError, 1234},
        {cUnsizedPointer2, 0, callFailUnsupported, 0},
        {cOop, 0x10, callFailUnsupported, 0},
        {cFloat, 0, callFailNoMemory, 0},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(static_cast<int>(f.type));
        ErrorRecord failure = {0, 0, 0};
        EXPECT_EQ(cResultToObject(f.type, f.low, 0, 0, nullptr, 0, nilOop(), 22, 1234, &failure), 0u);
        EXPECT_EQ(failure.code, f.code);
        EXPECT_EQ(failure.argument1, f.argument);
    }
    ErrorRecord failure = {0, 0, 0};
    EXPECT_EQ(cResultToObject(cVoid, 5, 0, 0, nullptr, 0, nilOop(), 0, 0, &failure), nilOop());
    EXPECT_EQ(cResultToObject(cOop, trueOop(), 0, 0, nullptr, 0, nilOop(), 0, 0, &failure), trueOop());
    // Pointer results go into slot 0 of the holder, which is answered.
    oop holder = prepareCallResultHolder(cPointer, resultClass, makeSmallInteger(9), 0);
    // The address is stored unsigned, as 4294967280 and not -16, and slot 1 keeps the result type
    // given when the holder was prepared.
    EXPECT_EQ(cResultToObject(cPointer, 0xFFFFFFF0u, 0, 0, nullptr, 0, holder, 0, 0, &failure), holder);
    EXPECT_EQ(integerValue(objBody(hdr(holder))[0]), 0xFFFFFFF0LL);
    EXPECT_EQ(objBody(hdr(holder))[1], makeSmallInteger(9));
}

// If the stack pointer were not restored after a call, each one would shift it by the 12 argument
// bytes, and 2000 rounds would turn that into a visible failure.
TEST_F(CallOutTest, CdeclAndStdcallBothLeaveTheCallerIntact) {
    // Volatile forces a real read from the frame at the end, so a damaged frame is noticed.
    volatile uint32_t canary = 0x5EED;
    for (int i = 0; i < 2000; i++) {
        ErrorRecord failure;
        std::vector<oop> args = {makeSmallInteger(i % 10), makeSmallInteger(2), makeSmallInteger(3)};
        ASSERT_EQ(call(reinterpret_cast<const void*>(sumCdecl), {cInt, cInt, cInt, cInt}, args, &failure),
                  makeSmallInteger(i % 10 + 320));
        ASSERT_EQ(call(reinterpret_cast<const void*>(sumStdcall), {cInt, cInt, cInt, cInt}, args, &failure),
                  makeSmallInteger(i % 10 + 320));
    }
    EXPECT_EQ(canary, 0x5EEDu);
}

// Runs a faulting call with the guard declining, from inside a guarded call of its own.
extern "C" int __cdecl innerUnguardedCall() {
    // Nothing here turns the flag back on, because the fault leaves this function before another
    // line runs; the test does it after the outer call.
    catchExternalCallErrors = 0;
    ErrorRecord failure = {0, 0, 0};
    uint8_t types[] = {cInt};
    // Called without the fixture's helper, so the outer call's holder stays in place and no new
    // one is prepared.
    callOut(0, 0, unsigned64ToOop(addressOf(reinterpret_cast<const void*>(faulty)), 0), types, 0, 0, nullptr, 0, 0,
            &failure);
    innerReturned = 1;
    return 0;
}

TEST_F(CallOutTest, TheGuardTakesFaultsOrLeavesThemToOuterHandlers) {
    ErrorRecord failure;
    uint32_t start = addressOf(reinterpret_cast<const void*>(faulty));
    EXPECT_EQ(call(reinterpret_cast<const void*>(faulty), {cInt}, {}, &failure), 0u);
    EXPECT_EQ(failure.code, callFailException);
    EXPECT_EQ(failure.argument1, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    // argument2 is the address of the faulting instruction, checked to lie in the first 64 bytes
    // of faulty. This needs the function's address to be its real body and not a jump stub.
    EXPECT_GE(failure.argument2, start);
    EXPECT_LT(failure.argument2, start + 64);
    // The engine calls on normally afterwards.
    EXPECT_EQ(call(reinterpret_cast<const void*>(sumCdecl), {cInt, cInt, cInt, cInt},
                   {makeSmallInteger(1), makeSmallInteger(1), makeSmallInteger(1)}, &failure),
              makeSmallInteger(111));

    // With catching off the inner guard declines; the outer one (set up while it was on) takes it.
    innerReturned = 0;
    EXPECT_EQ(call(reinterpret_cast<const void*>(innerUnguardedCall), {cInt}, {}, &failure), 0u);
    // Turned back on before the checks, so that later calls are guarded again whatever these find.
    catchExternalCallErrors = 1;
    EXPECT_EQ(innerReturned, 0);
    EXPECT_EQ(failure.code, callFailException);
    // The reported address is still inside faulty and not in the function that the outer call
    // started: the fault's own details survive unwinding through the inner call.
    EXPECT_GE(failure.argument2, start);
    EXPECT_LT(failure.argument2, start + 64);
}

TEST_F(CallOutTest, CDataOfByteObjects) {
    oop seven = stringOf("seven..");
    EXPECT_EQ(oopToCData(seven), reinterpret_cast<uint8_t*>(objBody(hdr(seven))));
    // Seven characters in two words leave one padding byte. It must be 0, or the body could not be
    // passed directly as a C string.
    EXPECT_EQ(reinterpret_cast<char*>(objBody(hdr(seven)))[7], 0);
    oop eight = stringOf("eight...");
    // Eight characters fill both words and leave no room for a NUL, so a terminated copy is made
    // elsewhere. What a callee writes there does not reach the object.
    uint8_t* copy = oopToCData(eight);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, reinterpret_cast<uint8_t*>(objBody(hdr(eight))));
    EXPECT_STREQ(reinterpret_cast<char*>(copy), "eight...");
    // The length 4 takes in the literal's own NUL. The body fills its word but already ends in 0,
    // so no copy is needed.
    oop terminated = bytesOf(sysOop(byteArrayClassOopX), "abc", 4);
    EXPECT_EQ(oopToCData(terminated), reinterpret_cast<uint8_t*>(objBody(hdr(terminated))));
    EXPECT_EQ(oopToCData(nilOop()), nullptr);
    EXPECT_EQ(oopToCData(makeSmallInteger(3)), nullptr);
}

}  // namespace

namespace {

TEST_F(CallOutTest, SettingsPrimitivesCheckTheirArguments) {
    EXPECT_EQ(primInitExternalCalls(nilOop(), nilOop(), nilOop(), makeSmallInteger(-1)).failCode, 3);
    EXPECT_EQ(primInitExternalCalls(nilOop(), nilOop(), nilOop(), nilOop()).failCode, 3);
    oop selector = stringOf("linkCall:with:");
    // On success the primitive answers its receiver; trueOop is used so that this can be told from
    // nil.
    EXPECT_EQ(primInitExternalCalls(trueOop(), selector, nilOop(), makeSmallInteger(5)).value, trueOop());
    EXPECT_EQ(externalCallStateIndex, 5);
    EXPECT_EQ(sysOop(static_cast<uint32_t>(unlinkedCallSelectorSlot)), selector);
    // One element short: registration takes exactly six classes.
    ObjectHeader* five = instantiateClassWithSize(sysOop(arrayClassOopX), 5);
    EXPECT_EQ(registerExternalCallClasses(nilOop(), oopOf(five)).failCode, 3);
    // The String has the right size, six, but is not an Array, so the class is checked as well as
    // the count.
    EXPECT_EQ(registerExternalCallClasses(nilOop(), stringOf("sixsix")).failCode, 3);
    // The refused registrations must leave the roles from SetUp unchanged.
    EXPECT_EQ(externalCallClass(structClassRole), structClass);
    EXPECT_EQ(externalCallClass(lastAddressClassRole), addressBase);
}

}  // namespace
