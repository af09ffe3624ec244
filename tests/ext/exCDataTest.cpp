// The C data primitives in process: values by type code at addresses, array elements and struct fields, C memory, C strings, guarded faults.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "ext/exCCall.h"
#include "ext/exCData.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "platpc/ntCallOut.h"

namespace {

// An address that faults on every access.
constexpr uint32_t faultingAddress = 0x10;

// Fixture that sets up object memory and a few classes so the C data primitives can be called
// directly from C++. SetUp registers which classes count as structs, addresses and external bytes;
// the helpers then build the arguments: byte objects, one-slot wrappers, field records and
// Integers holding addresses. Tests pass these to a primitive and check its value or failCode, and
// often the raw bytes in memory as well. The nil passed first is the receiver, which successful
// writes and frees hand back.
class CDataTest : public ::testing::Test {
protected:
    // Filled in by SetUp, and gtest builds a new fixture for each test, so no class carries over.
    // structClass and addressClass are the registered ones; resultClass is handed to pointer reads
    // and has two slots to receive the address and the type.
    oop structClass = 0, addressClass = 0, resultClass = 0, recordsClass = 0, bytesClass = 0;
    // Plain C memory outside the object memory, used as the target of reads and writes. Tests that
    // look for overruns fill it with 0xAA first.
    uint8_t memory[64] = {};

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs on memory that did
        // not start.
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        // Indexable without the pointers flag: its instances hold raw bytes. The number added to
        // formatPointers in the classes below is the count of named slots.
        bytesClass = makeTestClass(formatIndexable);
        // Needed by the struct tests: a struct is accepted only if slot 0 holds an instance of
        // this class, and a String of the same length there is refused.
        sysOopAtPut(bytesClass, externalBytesClassOopX);
        structClass = makeTestClass(formatPointers | 1);
        addressClass = makeTestClass(formatPointers | 1);
        oop holderClass = makeTestClass(formatPointers | 1);
        resultClass = makeTestClass(formatPointers | 2);
        // Both pointers and indexable, with one named slot in front, which is why the records
        // start at body word 1.
        recordsClass = makeTestClass(formatPointers | formatIndexable | 1);
        ObjectHeader* roles = instantiateClassWithSize(sysOop(arrayClassOopX), 6);
        // Position decides the role. structClass comes first and addressClass fills the next four
        // places, so a wrapper made from addressClass is taken as an address but refused as a
        // struct.
        oop r[6] = {structClass, addressClass, addressClass, addressClass, addressClass, holderClass};
        for (uint32_t i = 0; i < 6; i++) objBody(roles)[i] = r[i];
        ASSERT_EQ(registerExternalCallClasses(nilOop(), oopOf(roles)).failCode, primSucceeded);
        initCTypeSizes();
    }

    // Makes a byte object holding a copy of n bytes. The contents go straight into the body, so an
    // immutable object can be given its bytes here although the primitives refuse to write to it.
    // With n of 0 the copy is skipped and the object is empty.
    static oop bytesOf(oop cls, const void* bytes, uint32_t n, bool immutable = false) {
        ObjectHeader* h = allocObject(cls, n, flagsBytes | (immutable ? flagsImmutable : 0), 0);
        if (n) std::memcpy(objBody(h), bytes, n);
        return oopOf(h);
    }
    // The terminating zero is not counted in the object's size.
    static oop stringOf(const char* s) { return bytesOf(sysOop(stringClassOopX), s, static_cast<uint32_t>(std::strlen(s))); }
    // Takes the length from the object header and not from a terminator, so zeros inside the bytes
    // survive the comparison.
    static std::string textOf(oop x) {
        return std::string(reinterpret_cast<const char*>(objBody(hdr(x))), objDataSize(hdr(x)));
    }
    // Makes an instance with value in slot 0: an address object from addressClass, or a struct
    // with chosen contents from structClass. The class needs at least one slot.
    static oop withSlot(oop cls, oop value) {
        ObjectHeader* h = instantiateClass(cls);
        objBody(h)[0] = value;
        return oopOf(h);
    }
    uint32_t at(uint32_t offset) { return addressOf(memory + offset); }
    // The address goes in as the low word of an unsigned 64-bit value, so one too large for a
    // SmallInteger still becomes a proper Integer.
    oop addr(uint32_t offset) { return unsigned64ToOop(at(offset), 0); }

    // A field-description object: one named slot, then a 5-word record per field.
    struct Field {
        oop name;
        int32_t offset;
        uint32_t code;
    };
    // Builds a field description in the layout the field primitives search: for two fields the
    // body is the named slot, then words 1 to 5 and 6 to 10.
    oop records(std::initializer_list<Field> fields) {
        ObjectHeader* h = instantiateClassWithSize(recordsClass, static_cast<int32_t>(5 * fields.size()));
        // Starts at 1 to step over the named slot.
        uint32_t i = 1;
        for (const Field& f : fields) {
            uint32_t* r = objBody(h) + i;
            r[fieldNameX] = f.name;
            r[fieldOffsetX] = makeSmallInteger(f.offset);
            // The type word is the same in each record, so differences between fields in these
            // tests come from the offset and the code.
            r[fieldTypeX] = makeSmallInteger(77);
            r[fieldCodeX] = makeSmallInteger(static_cast<int32_t>(f.code));
            r[fieldClassX] = resultClass;
            i += 5;
        }
        return oopOf(h);
    }
    // A struct object whose slot 0 holds n external bytes.
    oop structOf(uint32_t n, bool immutable = false) {
        // n must not exceed 64, the size of this buffer, because bytesOf copies n bytes out of it.
        uint8_t zeros[64] = {};
        ObjectHeader* s = instantiateClass(structClass);
        // The immutable flag goes on the inner bytes object, not on the struct that refers to it.
        objBody(s)[0] = bytesOf(bytesClass, zeros, n, immutable);
        return oopOf(s);
    }
};

// The value of an integer object of at most 8 bytes.
int64_t integerValue(oop x) {
    // Stays 0 if the conversion fails. The check below is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    int64_t v = 0;
    EXPECT_EQ(oopToCInteger(&v, x, 0, 8), 1);
    return v;
}

TEST_F(CDataTest, TypeSizesInBits) {
    // failCode counts only where bits is -1. Two kinds of failure are told apart: codes up to 34
    // that have no size, such as cStruct, fail with 0, while 35, -1 and nil are not type codes at
    // all and fail with 3.
    struct Case {
        oop code;
        int32_t bits;  // -1: fails
        int32_t failCode;
    } cases[] = {
        {makeSmallInteger(cDouble), 64, 0},   {makeSmallInteger(cNearPointer), 16, 0},
        {makeSmallInteger(cChar), 8, 0},      {makeSmallInteger(cUInt64), 64, 0},
        {makeSmallInteger(cStruct), -1, 0},   {makeSmallInteger(34), -1, 0},
        {makeSmallInteger(35), -1, 3},        {makeSmallInteger(-1), -1, 3},
        {nilOop(), -1, 3},
    };
    for (const Case& c : cases) {
        PrimResult r = primCTypeSize(nilOop(), c.code);
        if (c.bits < 0) EXPECT_EQ(r.failCode, c.failCode) << smallIntegerValue(c.code);
        else EXPECT_EQ(r.value, makeSmallInteger(c.bits)) << smallIntegerValue(c.code);
    }
}

TEST_F(CDataTest, IntegerAndBooleanValuesRoundTripByWidthAndSign) {
    // Low word first, then high word: the value is 0x0123456789ABCDEF.
    oop big = signed64ToOop(0x89ABCDEF, 0x01234567);
    // Each row writes value, compares the bytes stored and reads them back. Values too wide for
    // the code are cut to its width: 0x181 as cChar stores 0x81, which reads back sign-extended as
    // -127, and 0x12345 as cUShort keeps 0x2345.
    struct Case {
        uint32_t code;
        oop value;
        uint32_t width;       // bytes the write must touch
        uint64_t stored;      // the bytes written, little-endian
        int64_t readBack;
    } cases[] = {
        {cChar, makeSmallInteger(-1), 1, 0xFF, -1},
        {cUChar, makeSmallInteger(-1), 1, 0xFF, 255},
        {cChar, makeSmallInteger(0x181), 1, 0x81, -127},
        {cShort, makeSmallInteger(-2), 2, 0xFFFE, -2},
        {cUShort, makeSmallInteger(0x12345), 2, 0x2345, 0x2345},
        {cLong, makeSmallInteger(-5), 4, 0xFFFFFFFBu, -5},
        {cULong, makeSmallInteger(-1), 4, 0xFFFFFFFFu, 0xFFFFFFFFll},
        {cUInt, unsigned64ToOop(0x80000000u, 0), 4, 0x80000000u, 0x80000000ll},
        {cInt, signed64ToOop(0x80000000u, 0xFFFFFFFFu), 4, 0x80000000u, -0x80000000ll},
        {cInt64, big, 8, 0x0123456789ABCDEFull, 0x0123456789ABCDEFll},
        {cInt64, makeSmallInteger(-3), 8, 0xFFFFFFFFFFFFFFFDull, -3},
        {cUInt64, makeSmallInteger(7), 8, 7, 7},
    };
    for (const Case& c : cases) {
        // The 0xAA fill makes a stray write visible on both sides of the value, at byte 7 and at
        // byte 8 + width.
        std::memset(memory, 0xAA, sizeof memory);
        ASSERT_EQ(primWriteCValue(nilOop(), addr(8), makeSmallInteger(13), makeSmallInteger(c.code), c.value).failCode,
                  primSucceeded) << c.code;
        // Starting from 0 and copying only width bytes leaves the unused high bytes 0, so on this
        // little-endian platform stored equals the written value for each width.
        uint64_t stored = 0;
        std::memcpy(&stored, memory + 8, c.width);
        EXPECT_EQ(stored, c.stored) << c.code;
        EXPECT_EQ(memory[8 + c.width], 0xAA) << c.code << ": wrote past its width";
        EXPECT_EQ(memory[7], 0xAA) << c.code;
        PrimResult r = primReadCValue(nilOop(), addr(8), makeSmallInteger(13), makeSmallInteger(c.code), nilOop(), nilOop());
        ASSERT_EQ(r.failCode, primSucceeded) << c.code;
        EXPECT_EQ(integerValue(r.value), c.readBack) << c.code;
    }
    // Widths of the Boolean codes in bytes. A Boolean is stored as the integer 1 or 0 over the
    // full width.
    struct BoolCase {
        uint32_t code;
        uint32_t width;
    } bools[] = {{cBool8, 1}, {cBool16, 2}, {cBoolInt, 4}, {cBoolLong, 4}, {cBool64, 8}};
    for (const BoolCase& c : bools) {
        std::memset(memory, 0xAA, sizeof memory);
        uint32_t k = 13;
        ASSERT_EQ(writeFieldByType(at(0), k, c.code, trueOop()), 1);
        EXPECT_EQ(memory[0], 1);
        // For the one-byte code the last byte is also the first, so it holds the 1; for wider
        // codes the top byte must have been cleared from 0xAA to 0.
        EXPECT_EQ(memory[c.width - 1], c.width == 1 ? 1 : 0);
        EXPECT_EQ(memory[c.width], 0xAA);
        EXPECT_EQ(readFieldByType(at(0), k, c.code, nilOop(), nilOop()), trueOop());
        ASSERT_EQ(writeFieldByType(at(0), k, c.code, falseOop()), 1);
        EXPECT_EQ(readFieldByType(at(0), k, c.code, nilOop(), nilOop()), falseOop());
        // The false written just before left the other bytes 0, so a reader that looked only at
        // the lowest byte would answer false here. For cBoolInt the value is 0x80000000.
        memory[c.width - 1] = 0x80;  // only the top byte set still reads true
        EXPECT_EQ(readFieldByType(at(0), k, c.code, nilOop(), nilOop()), trueOop()) << c.code;
        EXPECT_EQ(writeFieldByType(at(0), k, c.code, makeSmallInteger(1)), 0) << "only true or false";
    }
}

TEST_F(CDataTest, FloatsAndPointers) {
    double d = 1.5;
    float f = -2.25f;
    // Float objects are built by hand from their raw IEEE bytes, 8 for a double and 4 for a float.
    oop aDouble = bytesOf(sysOop(doubleClassOopX), &d, 8), aFloat = bytesOf(sysOop(floatClassOopX), &f, 4);
    // The numbers are exactly representable in both widths, so writing a double through cFloat and
    // reading it back can be compared with equality.
    struct Case {
        uint32_t code;
        oop value;
        double expected;
    } cases[] = {
        {cFloat, aDouble, 1.5}, {cFloat, aFloat, -2.25}, {cFloat, makeSmallInteger(3), 3},
        {cDouble, aDouble, 1.5}, {cDouble, aFloat, -2.25}, {cDouble, makeSmallInteger(-4), -4},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(writeFieldByType(at(4), 13, c.code, c.value), 1) << c.code;
        oop r = readFieldByType(at(4), 13, c.code, nilOop(), nilOop());
        // An answer of 0 from readFieldByType means failure, and the lines below would look into
        // an object that is not there.
        ASSERT_NE(r, 0u);
        // The type code decides the class of the answer, not the class of the value written: a
        // double object stored as cFloat comes back as a float object.
        oop expectedClass = sysOop(c.code == cFloat ? floatClassOopX : doubleClassOopX);
        EXPECT_EQ(hdr(r)->cls, expectedClass);
        double got;
        // The body has to be read at the width of its class: a float object has only 4 bytes of
        // data, so copying 8 would run past them.
        if (c.code == cFloat) {
            float g;
            std::memcpy(&g, objBody(hdr(r)), 4);
            got = g;
        } else {
            std::memcpy(&got, objBody(hdr(r)), 8);
        }
        EXPECT_EQ(got, c.expected) << c.code;
    }
    // Neither nil nor a String is converted to a number; the writer answers 0 even when the text
    // looks like one.
    EXPECT_EQ(writeFieldByType(at(4), 13, cDouble, nilOop()), 0);
    EXPECT_EQ(writeFieldByType(at(4), 13, cFloat, stringOf("1.5")), 0);

    // Pointers: 4 bytes for far and flat pointers, 2 for near ones (read back zero-extended).
    oop text = stringOf("abc");
    // For a byte object the pointer stored is the address of its bytes, not of its header.
    ASSERT_EQ(writeFieldByType(at(0), 13, cFlatPointer, text), 1);
    uint32_t word;
    std::memcpy(&word, memory, 4);
    // strcmp reads on to the terminator, so this also needs a zero right after the three
    // characters in the object's body.
    EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(static_cast<uintptr_t>(word)), "abc"), 0);
    ASSERT_EQ(writeFieldByType(at(0), 13, cFarPointer, makeSmallInteger(0x123456)), 1);
    // A pointer is read into a new instance of the class passed in: slot 0 gets the address and
    // slot 1 the result type, here 9.
    oop p = readFieldByType(at(0), 13, cFarPointer, resultClass, makeSmallInteger(9));
    ASSERT_NE(p, 0u);
    EXPECT_EQ(hdr(p)->cls, resultClass);
    EXPECT_EQ(objBody(hdr(p))[0], makeSmallInteger(0x123456));
    EXPECT_EQ(objBody(hdr(p))[1], makeSmallInteger(9));
    // The near pointer must change only two bytes. 0x1ABCD is cut to 0xABCD, and byte 2 has to
    // keep its 0xAA.
    std::memset(memory, 0xAA, 8);
    ASSERT_EQ(writeFieldByType(at(0), 13, cNearPointer, makeSmallInteger(0x1ABCD)), 1);
    EXPECT_EQ(memory[2], 0xAA);
    p = readFieldByType(at(0), 13, cNearPointer, resultClass, nilOop());
    ASSERT_NE(p, 0u);
    EXPECT_EQ(objBody(hdr(p))[0], makeSmallInteger(0xABCD));
    // An address object is unwrapped: the stored word is the number in its slot 0, not the
    // object's own address.
    ASSERT_EQ(writeFieldByType(at(0), 13, cFlatPointer, withSlot(addressClass, makeSmallInteger(4242))), 1);
    std::memcpy(&word, memory, 4);
    EXPECT_EQ(word, 4242u);
    // nil is accepted for a pointer and stores null, although the number codes above refuse it.
    EXPECT_EQ(writeFieldByType(at(0), 13, cFlatPointer, nilOop()), 1);
    std::memcpy(&word, memory, 4);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(readFieldByType(at(0), 13, cFlatPointer, nilOop(), nilOop()), 0u) << "no usable result class";
    // Codes without a value of their own read and write nothing.
    for (uint32_t code : {10u, 14u, 15u, 17u, 19u, 23u, 31u})
        EXPECT_EQ(readFieldByType(at(0), 13, code, resultClass, nilOop()), 0u) << code;
    EXPECT_EQ(writeFieldByType(at(0), 13, cStruct, makeSmallInteger(1)), 0);
    // Address 0 is refused for a code that is otherwise readable.
    EXPECT_EQ(readFieldByType(0, 13, cLong, nilOop(), nilOop()), 0u);
}

TEST_F(CDataTest, ValuesAndArrayElementsCheckTheirArguments) {
    oop k13 = makeSmallInteger(13);
    // Element 5 of an array of 2-byte elements lies at base + 10.
    uint16_t five = 0xBEEF;
    // 5 * 2 = 10: the index counts elements, not bytes. Likewise the write below puts 4-byte
    // element 3 at byte 12.
    std::memcpy(memory + 10, &five, 2);
    PrimResult r = primReadCElement(nilOop(), addr(0), makeSmallInteger(5), k13, makeSmallInteger(cUShort), nilOop(), nilOop());
    EXPECT_EQ(r.value, makeSmallInteger(0xBEEF));
    ASSERT_EQ(primWriteCElement(nilOop(), addr(0), makeSmallInteger(3), k13, makeSmallInteger(cLong), makeSmallInteger(-9)).failCode,
              primSucceeded);
    int32_t three;
    std::memcpy(&three, memory + 12, 4);
    EXPECT_EQ(three, -9);
    // Each row is tried with both the read and the write primitive, and both must fail with 3. The
    // value written is an acceptable 1, so the failure comes from the address, index, kind or
    // code.
    struct Bad {
        const char* what;
        oop base, index, kind, code;
    } bad[] = {
        {"struct code has no size", addr(0), makeSmallInteger(0), k13, makeSmallInteger(cStruct)},
        {"code 34", addr(0), makeSmallInteger(0), k13, makeSmallInteger(34)},
        {"code beyond the table", addr(0), makeSmallInteger(0), k13, makeSmallInteger(99)},
        {"index not a SmallInteger", addr(0), nilOop(), k13, makeSmallInteger(cLong)},
        {"kind not a SmallInteger", addr(0), makeSmallInteger(0), nilOop(), makeSmallInteger(cLong)},
        {"base 0", makeSmallInteger(0), makeSmallInteger(4), k13, makeSmallInteger(cLong)},
        {"base not an Integer", stringOf("x"), makeSmallInteger(0), k13, makeSmallInteger(cLong)},
        {"faulting element", makeSmallInteger(faultingAddress), makeSmallInteger(1), k13, makeSmallInteger(cLong)},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(primReadCElement(nilOop(), b.base, b.index, b.kind, b.code, nilOop(), nilOop()).failCode, 3) << b.what;
        EXPECT_EQ(primWriteCElement(nilOop(), b.base, b.index, b.kind, b.code, makeSmallInteger(1)).failCode, 3) << b.what;
    }
    // Single values: address 0, a faulting address, a value the code cannot take.
    EXPECT_EQ(primReadCValue(nilOop(), makeSmallInteger(0), k13, makeSmallInteger(cLong), nilOop(), nilOop()).failCode, 3);
    EXPECT_EQ(primReadCValue(nilOop(), makeSmallInteger(faultingAddress), k13, makeSmallInteger(cDouble), nilOop(), nilOop()).failCode, 3);
    EXPECT_EQ(primReadCValue(nilOop(), makeSmallInteger(faultingAddress), makeSmallInteger(11), makeSmallInteger(cLong), nilOop(), nilOop()).failCode, 3);
    EXPECT_EQ(primWriteCValue(nilOop(), makeSmallInteger(faultingAddress), k13, makeSmallInteger(cLong), makeSmallInteger(1)).failCode, 3);
    // The address and code are good here; only the value is wrong.
    EXPECT_EQ(primWriteCValue(nilOop(), addr(0), k13, makeSmallInteger(cLong), stringOf("no")).failCode, 3);
    EXPECT_EQ(primWriteCValue(nilOop(), addr(0), k13, makeSmallInteger(cChar), signed64ToOop(0, 1)).failCode, 3)
        << "a large integer that is not 4 bytes";
    // A write to a read-only page faults under the guard instead of ending the process.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ASSERT_NE(page, nullptr);
    // Pages returned by VirtualAlloc are zero-filled, so the read further down answers 0. It shows
    // that the address is readable and that the refused write changed nothing.
    oop pageAddress = unsigned64ToOop(addressOf(page), 0);
    EXPECT_EQ(primWriteCValue(nilOop(), pageAddress, k13, makeSmallInteger(cLong), makeSmallInteger(1)).failCode, 3);
    EXPECT_EQ(primReadCValue(nilOop(), pageAddress, k13, makeSmallInteger(cLong), nilOop(), nilOop()).value, makeSmallInteger(0));
    // With MEM_RELEASE the size must be 0; the whole reservation is given back.
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(CDataTest, AllocateCopyAndFreeCMemory) {
    oop k13 = makeSmallInteger(13);
    PrimResult r = primAllocCMemoryCleared(nilOop(), makeSmallInteger(32), k13);
    ASSERT_EQ(r.failCode, primSucceeded);
    uint32_t a = 0;
    // Turns the Integer answered by the primitive into a 32-bit address, so the test can look at
    // the block directly.
    ASSERT_EQ(oopToCInteger(&a, r.value, 1, 4), 1);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
    for (uint32_t i = 0; i < 32; i++) ASSERT_EQ(block[i], 0) << "cleared at " << i;
    // Copy a whole byte object in at offset 4, and part of it back out.
    oop source = bytesOf(sysOop(byteArrayClassOopX), "ABCDEFGH", 8);
    // Arguments after the kind are the byte offset in C memory, the byte object, the count and the
    // 1-based start in that object.
    EXPECT_EQ(primCopyToCMemory(nilOop(), r.value, k13, makeSmallInteger(4), source, makeSmallInteger(8), makeSmallInteger(1)).failCode,
              primSucceeded);
    EXPECT_EQ(std::memcmp(block + 4, "ABCDEFGH", 8), 0);
    oop target = bytesOf(sysOop(byteArrayClassOopX), "........", 8);
    // Offset 6 is the C of the text stored from offset 4. Three bytes go to positions 2 to 4 of
    // the target, which gives .CDE.... with the rest untouched.
    EXPECT_EQ(primCopyFromCMemory(nilOop(), r.value, k13, makeSmallInteger(6), target, makeSmallInteger(3), makeSmallInteger(2)).failCode,
              primSucceeded);
    EXPECT_EQ(textOf(target), ".CDE....");
    // Each row spoils one argument of a copy and is tried in both directions. A count of 9 from
    // start 1 passes the end of the 8-byte object by one; start is 1-based, so 0 is out of range.
    struct Bad {
        const char* what;
        oop address, bytes, count, start;
        int32_t failCode;
    } bad[] = {
        {"one byte past the end", r.value, target, makeSmallInteger(9), makeSmallInteger(1), 0},
        {"start 0", r.value, target, makeSmallInteger(1), makeSmallInteger(0), 0},
        {"negative count", r.value, target, makeSmallInteger(-1), makeSmallInteger(1), 0},
        {"pointer object", r.value, withSlot(addressClass, nilOop()), makeSmallInteger(1), makeSmallInteger(1), 0},
        {"SmallInteger bytes", r.value, makeSmallInteger(5), makeSmallInteger(1), makeSmallInteger(1), 0},
        {"address not an Integer", nilOop(), target, makeSmallInteger(1), makeSmallInteger(1), 0},
        {"faulting address", makeSmallInteger(faultingAddress), target, makeSmallInteger(4), makeSmallInteger(1), 0},
        {"address 0", makeSmallInteger(0), target, makeSmallInteger(4), makeSmallInteger(1), 0},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(primCopyFromCMemory(nilOop(), b.address, k13, makeSmallInteger(0), b.bytes, b.count, b.start).failCode, b.failCode) << b.what;
        // The target must keep the result of the good copy, so a refused copy may not have moved
        // even part of its bytes.
        EXPECT_EQ(textOf(target), ".CDE....") << b.what << ": copied something";
        EXPECT_EQ(primCopyToCMemory(nilOop(), b.address, k13, makeSmallInteger(0), b.bytes, b.count, b.start).failCode, b.failCode) << b.what;
    }
    // Checks the other direction after the refused copies: the four cleared bytes and the text
    // behind them are as they were.
    EXPECT_EQ(std::memcmp(block, "\0\0\0\0ABCDEFGH", 12), 0);
    // Copying into an immutable byte object is refused.
    oop frozen = bytesOf(sysOop(byteArrayClassOopX), "zz", 2, true);
    // An immutable target has its own code, 23, apart from the 0 of the range and address
    // failures.
    EXPECT_EQ(primCopyFromCMemory(nilOop(), r.value, k13, makeSmallInteger(4), frozen, makeSmallInteger(2), makeSmallInteger(1)).failCode, 23);
    EXPECT_EQ(textOf(frozen), "zz");
    EXPECT_EQ(primFreeCMemory(nilOop(), r.value, k13).value, nilOop());
    // Freeing address 0 succeeds and does nothing, as with free in C; nil is not an address and
    // fails with 3.
    EXPECT_EQ(primFreeCMemory(nilOop(), makeSmallInteger(0), k13).value, nilOop());
    EXPECT_EQ(primFreeCMemory(nilOop(), nilOop(), k13).failCode, 3);

    // Size 0 never fails; 16-bit memory without the thunk library is no memory; bad arguments.
    EXPECT_EQ(primAllocCMemory(nilOop(), makeSmallInteger(0), k13).failCode, primSucceeded);
    // Only the failCode is checked, not the contents, because this primitive does not promise
    // cleared memory. The block is freed to leave nothing behind.
    PrimResult u = primAllocCMemory(nilOop(), makeSmallInteger(16), k13);
    ASSERT_EQ(u.failCode, primSucceeded);
    EXPECT_EQ(primFreeCMemory(nilOop(), u.value, k13).failCode, primSucceeded);
    // Kind 12 asks for 16-bit memory. The failure is 2, which separates memory that could not be
    // had from the 3 of a bad argument.
    EXPECT_EQ(primAllocCMemoryCleared(nilOop(), makeSmallInteger(16), makeSmallInteger(12)).failCode, 2);
    EXPECT_EQ(primAllocCMemory(nilOop(), makeSmallInteger(16), makeSmallInteger(12)).failCode, 2);
    EXPECT_EQ(primAllocCMemory(nilOop(), nilOop(), k13).failCode, 3);
}

TEST_F(CDataTest, CStringsAndReceiverPrefixes) {
    const char text[] = "hello";
    oop k13 = makeSmallInteger(13);
    PrimResult r = primStringFromC(nilOop(), unsigned64ToOop(addressOf(text), 0), k13);
    ASSERT_EQ(r.failCode, primSucceeded);
    // The class comes from byteStringClassIndex, while the wide reader's answer is checked by its
    // bytes alone.
    EXPECT_EQ(hdr(r.value)->cls, sysOop(byteStringClassIndex));
    EXPECT_EQ(textOf(r.value), "hello");
    const char empty[] = "";
    EXPECT_EQ(textOf(primStringFromC(nilOop(), unsigned64ToOop(addressOf(empty), 0), k13).value), "");
    EXPECT_EQ(primStringFromC(nilOop(), makeSmallInteger(0), k13).failCode, 3);
    EXPECT_EQ(primStringFromC(nilOop(), unsigned64ToOop(addressOf(text), 0), makeSmallInteger(11)).failCode, 3);
    // A fault met while reading fails with 0. Address 0 and kind 11 are refused with 3 instead.
    EXPECT_EQ(primStringFromC(nilOop(), makeSmallInteger(faultingAddress), k13).failCode, 0);
    EXPECT_EQ(primStringFromC(nilOop(), makeSmallInteger(faultingAddress), makeSmallInteger(12)).failCode, 0);

    // Read in two-byte units: h, i, 0x0100, then 0, which ends the text before x. Bytes 3 and 4
    // are two zeros in a row, but they belong to different units, so a search that moved by single
    // bytes would stop too early.
    const uint8_t wide[] = {'h', 0, 'i', 0, 0, 1, 0, 0, 'x', 0};
    r = primWideBytesFromC(nilOop(), unsigned64ToOop(addressOf(wide), 0), k13);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(textOf(r.value), std::string("h\0i\0\0\1", 6)) << "a 0 byte alone does not end the text";
    EXPECT_EQ(primWideBytesFromC(nilOop(), unsigned64ToOop(addressOf(wide), 0), makeSmallInteger(11)).failCode, 3);
    EXPECT_EQ(primWideBytesFromC(nilOop(), makeSmallInteger(faultingAddress), k13).failCode, 0);
    // A two-byte text that ends just before a page that cannot be read.
    uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(pages, nullptr);
    // Two pages are reserved but only the first is committed, so touching byte 4096 faults.
    ASSERT_NE(VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // The six bytes at 4090 end exactly at the page border, with the two-byte terminator last.
    // Reading even one byte past the terminator would fault and turn the expected success into a
    // failure.
    std::memcpy(pages + 4090, "a\0b\0\0\0", 6);
    r = primWideBytesFromC(nilOop(), unsigned64ToOop(addressOf(pages + 4090), 0), k13);
    EXPECT_EQ(r.failCode, primSucceeded);
    // The value is looked at only on success; after a failure it need not be an object.
    if (r.failCode == primSucceeded) EXPECT_EQ(textOf(r.value), std::string("a\0b\0", 4));
    // Overwrites the terminator, so the text now runs into the uncommitted page and the read must
    // fail with 0.
    std::memcpy(pages + 4094, "c\0", 2);
    EXPECT_EQ(primWideBytesFromC(nilOop(), unsigned64ToOop(addressOf(pages + 4094), 0), k13).failCode, 0);
    VirtualFree(pages, 0, MEM_RELEASE);

    // Receivers without a zero are answered whole. For the wide form only a zero unit at an even
    // offset counts: ab 0 cd splits into ab, 0c and a lone d, so all five bytes come back, while a
    // 0 0 0 b stops after its first unit.
    struct Case {
        // Built with an explicit length where there are zeros inside; a plain literal would be cut
        // at the first one.
        std::string bytes;
        std::string upToZero, upToWideZero;
    } cases[] = {
        {std::string("ab\0cd", 5), "ab", std::string("ab\0cd", 5)},
        {std::string("a\0\0\0b", 5), "a", std::string("a\0", 2)},
        {std::string("ab\0", 3), "ab", std::string("ab\0", 3)},
        {"", "", ""},
        {"xyz", "xyz", "xyz"},
    };
    for (const Case& c : cases) {
        // The length is passed on as well, so the receiver's size, and not a terminator, marks its
        // end.
        oop receiver = bytesOf(sysOop(byteArrayClassOopX), c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(textOf(primStringUpToZero(receiver).value), c.upToZero);
        EXPECT_EQ(textOf(primWideBytesUpToZero(receiver).value), c.upToWideZero);
    }
    // These two primitives work on the receiver itself, so the wrong kind of object is passed in
    // that place: a SmallInteger, then an object with pointers.
    EXPECT_EQ(primStringUpToZero(makeSmallInteger(3)).failCode, 3);
    EXPECT_EQ(primWideBytesUpToZero(withSlot(addressClass, nilOop())).failCode, 3);
}

TEST_F(CDataTest, NamedFieldsOfStructsAndOfCMemory) {
    oop x = stringOf("x"), y = stringOf("y"), z = stringOf("z"), beyond = stringOf("beyond"), missing = stringOf("m");
    // In a 16-byte struct x takes bytes 0 and 1, y 4 to 11 and z 12 to 15, so z just fits. The
    // field beyond would need bytes 30 to 33.
    oop desc = records({{x, 0, cShort}, {y, 4, cDouble}, {z, 12, cULong}, {beyond, 30, cLong}});
    oop s = structOf(16);
    // Points straight into the bytes object behind slot 0, so the tests see what the primitives
    // stored. It is valid only while that object stays where it is.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(objBody(hdr(objBody(hdr(s))[0])));
    EXPECT_EQ(primWriteStructField(desc, x, s, makeSmallInteger(-7)).failCode, primSucceeded);
    EXPECT_EQ(primWriteStructField(desc, z, s, makeSmallInteger(0x01020304)).failCode, primSucceeded);
    // -7 as a short is 0xFFF9, low byte first. In the same way 0x01020304 has its 4 at byte 12 and
    // its 1 at byte 15.
    EXPECT_EQ(bytes[0], 0xF9);
    EXPECT_EQ(bytes[12], 4);
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(primReadStructField(desc, x, s).value, makeSmallInteger(-7));
    EXPECT_EQ(primReadStructField(desc, z, s).value, makeSmallInteger(0x01020304));
    // The SmallInteger 2 is converted because the field's code is cDouble; reading it back gives a
    // double object.
    EXPECT_EQ(primWriteStructField(desc, y, s, makeSmallInteger(2)).failCode, primSucceeded);
    oop dv = primReadStructField(desc, y, s).value;
    double got = 0;
    std::memcpy(&got, objBody(hdr(dv)), 8);
    EXPECT_EQ(got, 2.0);
    // The String in the row without external bytes is 16 characters long, as long as the good
    // struct's data, so it is refused for its class and not for its size.
    struct Bad {
        const char* what;
        oop name, structObject;
    } bad[] = {
        {"absent field", missing, s},
        {"field beyond the bytes", beyond, s},
        {"not a struct", x, withSlot(addressClass, objBody(hdr(s))[0])},
        {"struct without external bytes", x, withSlot(structClass, stringOf("abcdefghijklmnop"))},
        {"SmallInteger", x, makeSmallInteger(1)},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(primReadStructField(desc, b.name, b.structObject).failCode, 3) << b.what;
        EXPECT_EQ(primWriteStructField(desc, b.name, b.structObject, makeSmallInteger(1)).failCode, 3) << b.what;
    }
    // The field and struct are good, but nil has no double value.
    EXPECT_EQ(primWriteStructField(desc, y, s, nilOop()).failCode, 3);
    // The struct itself can be written; code 23 comes from the immutable bytes it refers to.
    EXPECT_EQ(primWriteStructField(desc, x, structOf(16, true), makeSmallInteger(1)).failCode, 23);

    // The same records over C memory, an address object and a byte object.
    std::memset(memory, 0, sizeof memory);
    oop k13 = makeSmallInteger(13);
    // The record offset is added to the base: 16 + 12 puts the low byte of z at memory[28].
    EXPECT_EQ(primWriteField(desc, z, addr(16), makeSmallInteger(99), k13).failCode, primSucceeded);
    EXPECT_EQ(memory[28], 99);
    // The address may also come wrapped in an address object, with the same result as the plain
    // Integer.
    EXPECT_EQ(primReadField(desc, z, withSlot(addressClass, addr(16)), k13).value, makeSmallInteger(99));
    // bytesOf copies the 16 bytes, so the write below has to show up in the object's own body and
    // not in memory.
    oop raw = bytesOf(sysOop(byteArrayClassOopX), memory, 16);
    EXPECT_EQ(primWriteField(desc, x, raw, makeSmallInteger(0x55), k13).failCode, primSucceeded);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(objBody(hdr(raw)))[0], 0x55);
    EXPECT_EQ(primWriteField(desc, x, bytesOf(sysOop(byteArrayClassOopX), memory, 16, true), makeSmallInteger(1), k13).failCode, 23);
    EXPECT_EQ(primReadField(desc, x, nilOop(), k13).failCode, 3);
    EXPECT_EQ(primReadField(desc, x, makeSmallInteger(0), k13).failCode, 3);
    EXPECT_EQ(primReadField(desc, missing, addr(0), k13).failCode, 3);
    // A fault while reading a field fails with 1, whereas the faulting write below gives 3.
    // Callers that tell failures apart rely on the difference.
    EXPECT_EQ(primReadField(desc, x, makeSmallInteger(faultingAddress), k13).failCode, 1);
    EXPECT_EQ(primWriteField(desc, x, makeSmallInteger(faultingAddress), makeSmallInteger(1), k13).failCode, 3);
}

TEST_F(CDataTest, RecordSearch) {
    oop keys[4] = {stringOf("a"), stringOf("b"), stringOf("c"), stringOf("d")};
    // Three records of five words give 15 indexable elements, with the names at 1-based positions
    // 1, 6 and 11.
    oop desc = records({{keys[0], 0, 0}, {keys[1], 0, 0}, {keys[2], 0, 0}});
    // The answer is the 1-based position of the key, not the record's number: the third record
    // starts at 2 * 5 + 1 = 11. A key that is not found gives 0, which cannot be a position.
    EXPECT_EQ(primFindRecord(desc, keys[2], makeSmallInteger(5)).value, makeSmallInteger(11));
    EXPECT_EQ(primFindRecord(desc, keys[0], makeSmallInteger(5)).value, makeSmallInteger(1));
    EXPECT_EQ(primFindRecord(desc, keys[3], makeSmallInteger(5)).value, makeSmallInteger(0));
    EXPECT_EQ(primFindRecord(desc, makeSmallInteger(0), makeSmallInteger(5)).value, makeSmallInteger(0))
        << "offsets are not keys at a 5-word step";
    // With step 1 each word is compared, so the search finds the first record's offset, 0, at
    // position 2.
    EXPECT_EQ(primFindRecord(desc, makeSmallInteger(0), makeSmallInteger(1)).value, makeSmallInteger(2));
    // A step of 0 would not move the search forward, so it is refused as a bad argument, as is a
    // step that is not an Integer.
    EXPECT_EQ(primFindRecord(desc, keys[0], makeSmallInteger(0)).failCode, 3);
    EXPECT_EQ(primFindRecord(desc, keys[0], nilOop()).failCode, 3);
}

}  // namespace
