// Object debug printers in memory: headers, descriptions, class shapes, spaces and referrers, read back from the stream.
#include "mmScavengeKit.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "mman/mmDebugPrint.h"

using namespace scavkit;

namespace {

// A heap whose Array class has a name Symbol and a metaclass that names it back, as an image's has.
class DebugPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap());
        classNameIndex = thisClassIndex = -1;
        metaclassBodyBytes = 0;
        symbolClass = makeTestClass(formatIndexable);
        sysOopBody[doesNotUnderstandSelectorOopX] = symbol("doesNotUnderstand:");
        oop metaclassClass = hdr(hdr(arrayClass())->cls)->cls;
        meta = oopOf(allocOld(metaclassClass, 16, flagsPointers, nil(), 1));
        cls = oopOf(allocOld(meta, 16, flagsPointers, nil(), 1));
        slot(cls, classFormatSlot) = makeSmallInteger(formatIndexable | formatPointers);
        slot(cls, 3) = symbol("Array");
        slot(meta, classFormatSlot) = makeSmallInteger(3);
        slot(meta, 3) = cls;
        sysOopBody[arrayClassOopX] = cls;
        initDebugPrinters();
        std::snprintf(path, sizeof path, "dp_%lu.txt", static_cast<unsigned long>(GetCurrentProcessId()));
        debugPrinterStream = std::fopen(path, "w+");
        ASSERT_NE(debugPrinterStream, nullptr);
    }
    void TearDown() override {
        std::fclose(debugPrinterStream);
        debugPrinterStream = nullptr;
        std::remove(path);
    }
    oop symbol(const char* text) {
        uint32_t n = static_cast<uint32_t>(std::strlen(text));
        ObjectHeader* h = allocOld(symbolClass, n, flagsBytes, 0, 1);
        std::memcpy(objBody(h), text, n);
        return oopOf(h);
    }
    // Everything printed since the last call.
    std::string printed() {
        std::fflush(debugPrinterStream);
        std::rewind(debugPrinterStream);
        std::string text;
        for (int c; (c = std::fgetc(debugPrinterStream)) != EOF;) text += static_cast<char>(c);
        std::fclose(debugPrinterStream);
        debugPrinterStream = std::fopen(path, "w+");
        return text;
    }
    std::string description(oop x) {
        dpDescribe(x);
        return printed();
    }
    oop symbolClass = 0, meta = 0, cls = 0;
    char path[64] = {};
};

// Start-up finds the name field through the Array class and the this-class field through its metaclass.
TEST_F(DebugPrintTest, StartUpFindsTheClassLayout) {
    EXPECT_EQ(classNameIndex, 3);
    EXPECT_EQ(thisClassIndex, 3);
    EXPECT_EQ(metaclassBodyBytes, 16u);
}

// Immediates have no header: the printer says so and answers 0; a real header answers its flags.
TEST_F(DebugPrintTest, HeaderOfImmediatesAndObjects) {
    EXPECT_EQ(dpHeader(makeSmallInteger(42)), 0u);
    EXPECT_EQ(printed(), "Immediate objects have no headers.\n");
    ObjectHeader* a = allocInEden(cls, 8, flagsPointers, nil());
    EXPECT_EQ(dpHeader(oopOf(a)), a->flags);
    std::string text = printed();
    for (const char* field : {"dataPtr", "class", "flags", "bodySize 8\n", "hash", "inRt 0", "isMarked",
                              "isImmutable", "isInOldRt", "isGCSpecial", "ephemeronNotWeak", "hasPtrs 1"})
        EXPECT_NE(text.find(field), std::string::npos) << field;
    EXPECT_EQ(text.find("bodyPtr"), std::string::npos) << "no extended size word";
}

// Each kind of oop gets its one-line description; an Array instance is "a Array", without "an".
TEST_F(DebugPrintTest, DescriptionsOfEachKind) {
    oop instance = oopOf(allocInEden(cls, 8, flagsPointers, nil()));
    oop obsolete = oopOf(allocOld(meta, 16, flagsPointers, nil(), 1));
    slot(obsolete, 3) = slot(cls, 3);
    oop orphan = oopOf(allocOld(makeTestClass(0), 4, flagsPointers, nil(), 1));
    struct { oop x; const char* text; } cases[] = {
        {makeSmallInteger(-7), "SmallInteger -7\n"},
        {makeCharacter('A'), "Character A (0101)\n"},
        {0x10, "Bogus Oop 0x10\n"},
        {instance, "a Array\n"},
        {cls, "a Class (Array)\n"},
        {meta, "a Metaclass (Array class)\n"},
        {obsolete, "an Obsolete Class (Array) ??\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(description(c.x), c.text) << std::hex << c.x;
    EXPECT_EQ(description(orphan).rfind("bad class 0x", 0), 0u) << "an unnamed class is implausible";
}

// A misaligned oop is refused before any memory is read; classes and metaclasses have the shape.
TEST_F(DebugPrintTest, LooksLikeClass) {
    oop instance = oopOf(allocInEden(cls, 12, flagsPointers, nil()));
    EXPECT_EQ(looksLikeClass(cls), 1);
    EXPECT_EQ(looksLikeClass(meta), 1);
    EXPECT_EQ(looksLikeClass(instance), 0);
    EXPECT_EQ(looksLikeClass(0x2), 0) << "2-aligned, and address 0 is never read";
    EXPECT_EQ(looksLikeClass(cls + 2), 0);
    EXPECT_EQ(looksLikeClass(makeSmallInteger(1)), 0);
}

// Class names: fixed names for immediates, " class" for a class's own class, named-class tests.
TEST_F(DebugPrintTest, ClassNames) {
    char buffer[64];
    oop instance = oopOf(allocInEden(cls, 8, flagsPointers, nil()));
    EXPECT_STREQ(classNameOf(makeSmallInteger(3), buffer, sizeof buffer), "SmallInteger");
    EXPECT_STREQ(classNameOf(makeCharacter('x'), buffer, sizeof buffer), "Character");
    EXPECT_STREQ(classNameOf(instance, buffer, sizeof buffer), "Array");
    EXPECT_STREQ(classNameOf(cls, buffer, sizeof buffer), "Array class");
    EXPECT_STREQ(classNameOf(instance, buffer, 4), "Arr") << "bounded by the buffer";
    EXPECT_EQ(classNamed(cls, "Array"), 1);
    EXPECT_EQ(classNamed(meta, "Array class"), 1);
    EXPECT_EQ(classNamed(cls, "Arra"), 0);
    dpIsNamed(cls, "Array");
    dpIsNamed(cls, "Bag");
    char expected[64];
    std::snprintf(expected, sizeof expected, "0x%07lx is named Array\n", static_cast<unsigned long>(cls));
    EXPECT_EQ(printed(), expected);
}

// Bodies: words of a pointer body, a Double's value, bytes with their characters; reads and
// writes outside the body do nothing.
TEST_F(DebugPrintTest, BodiesAndBodyAccess) {
    ObjectHeader* a = allocInEden(cls, 8, flagsPointers, nil());
    objBody(a)[0] = 0x1234;
    dpBody(oopOf(a));
    char expected[64];
    std::snprintf(expected, sizeof expected, "00001234 %08x\n", nil());
    EXPECT_EQ(printed(), expected);
    ObjectHeader* d = allocInEden(sysOop(doubleClassOopX), 8, flagsBytes, 0);
    double v = 1.5;
    std::memcpy(objBody(d), &v, 8);
    dpBody(oopOf(d));
    EXPECT_EQ(printed(), "Double 1.5\n");
    ObjectHeader* b = allocInEden(sysOop(byteArrayClassOopX), 3, flagsBytes, 0);
    std::memcpy(objBody(b), "Hi\n", 3);
    dpBody(oopOf(b));
    EXPECT_EQ(printed(), "48 69 0a\nHi.\n");
    dpBodyAtPut(oopOf(b), 1, 'o');
    dpBodyAtPut(oopOf(b), 3, 'X');
    EXPECT_EQ(dpBodyAt(oopOf(b), 1), static_cast<uint32_t>('o'));
    EXPECT_EQ(dpBodyAt(oopOf(b), 3), 0u);
    EXPECT_EQ(dpBodyAt(oopOf(a), 0), 0x1234u);
    EXPECT_EQ(dpBodyAt(oopOf(a), 2), 0u);
    EXPECT_EQ(dpBodyAt(makeSmallInteger(5), 0), 0u);
}

// Spaces: an immediate, a new-space object, an OldSpace object with its remembered-table line, and
// an address outside the heap.
TEST_F(DebugPrintTest, Spaces) {
    dpSpaces(makeSmallInteger(1));
    EXPECT_EQ(printed(), "object 0x7 is immediate\n");
    ObjectHeader* e = allocInEden(cls, 8, flagsPointers, nil());
    dpSpaces(oopOf(e));
    char expected[128];
    std::snprintf(expected, sizeof expected, "object 0x%x header in eden newSpace, data 0x%lx in eden newSpace\n",
                  oopOf(e), static_cast<unsigned long>(e->dataPtr));
    EXPECT_EQ(printed(), expected);
    ObjectHeader* o = oldArray(2);
    put(oopOf(o), 0, oopOf(e));
    dpSpaces(oopOf(o));
    std::string text = printed();
    EXPECT_NE(text.find("header in oldSpace, data"), std::string::npos) << text;
    EXPECT_NE(text.find("in oldSpace\ninRt,actuallyInRt,\n"), std::string::npos) << text;
    uint32_t savedBase = nmZoneBase, savedEnd = nmZoneEnd;
    nmZoneBase = 0x1000;
    nmZoneEnd = 0x2000;
    dpSpaces(0x10);
    dpSpaces(0x1800);
    nmZoneBase = savedBase;
    nmZoneEnd = savedEnd;
    EXPECT_EQ(printed(), "object 0x10 header in NO Space, but is below nzone\n"
                         "object 0x1800 header in NO Space, but is in ncode\n");
}

// References: instances are starred, referrers are not, and the counts close the list.
TEST_F(DebugPrintTest, References) {
    oop target = oopOf(oldArray(1));
    ObjectHeader* holder = oldArray(2);
    put(oopOf(holder), 1, target);
    dpReferences(target);
    char expected[96];
    std::snprintf(expected, sizeof expected, "0x%07lx\n(insts: 0, refs: 1)\n", static_cast<unsigned long>(oopOf(holder)));
    EXPECT_EQ(printed(), expected);
    oop instance = oopOf(allocInEden(cls, 4, flagsPointers, nil()));
    dpReferences(cls);
    std::string text = printed();
    std::snprintf(expected, sizeof expected, "0x%07lx*", static_cast<unsigned long>(instance));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("(insts: 3, refs: 2)\n"), std::string::npos) << "three Arrays; the registry and the metaclass refer to it: " << text;
}

}  // namespace
