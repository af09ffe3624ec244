// Text scans: stop entries, the right margin, the end of the run, their failures, and paged width tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmStartup.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

// Drives the character scan over a hand-built scanner, width table, stop table and source string,
// then checks both the answer and the scanner's slots. Each source byte picks a 16-bit stop entry:
// 0xFFFF ends the scan with that byte as the answer, while an entry within the width table selects
// the width to add to destX. SetUp builds the objects anew for each test, and a test then edits a
// slot or swaps in another table before it scans. A scan adds to the destX it finds, so tests
// reset that slot where the sum needs a known start.
class ScanTest : public ::testing::Test {
protected:
    // scan() passes source and stops directly but reaches the widths only through the scanner's
    // slot, so assigning another Array to widths has no effect until it is also stored in that
    // slot.
    oop scanner = 0, widths = 0, stops = 0, source = 0;

    // Index i has width i, so with the identity stop table a character is as wide as its byte
    // value: 'a' adds 97. Memory has to be started first because everything below allocates from
    // it. lastIndex begins as nil so that a failed scan can be shown to have stored nothing.
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        ObjectHeader* s = instantiateClassWithSize(sysOop(arrayClassOopX), 4);
        ASSERT_NE(s, nullptr);
        scanner = oopOf(s);
        widths = array(256, 0);
        for (uint32_t i = 0; i < 256; i++) objBody(hdr(widths))[i] = makeSmallInteger(static_cast<int32_t>(i));
        objBody(s)[scannerDestXSlot] = makeSmallInteger(10);
        objBody(s)[scannerLastIndexSlot] = nilOop();
        objBody(s)[scannerWidthsSlot] = widths;
        stops = stopTable({});
        source = text("abcd");
    }

    // A cls of 0 selects the system Array class. n counts indexed elements only; named fields of a
    // given class come on top of it.
    static oop array(uint32_t n, oop cls = 0) {
        ObjectHeader* a = instantiateClassWithSize(cls ? cls : sysOop(arrayClassOopX), static_cast<int32_t>(n));
        EXPECT_NE(a, nullptr);
        return oopOf(a);
    }
    // A stop table of 256 16-bit entries: entry b is b unless given.
    static oop stopTable(std::vector<std::pair<uint8_t, uint16_t>> given, uint32_t bytes = 512) {
        // The table is a plain byte object with two bytes per entry in the machine's own order, so
        // 510 bytes hold just 255 entries, one short of a full table.
        ObjectHeader* t = allocObject(sysOop(byteArrayClassOopX), bytes, flagsBytes, 0);
        EXPECT_NE(t, nullptr);
        uint16_t entries[256];
        for (uint32_t b = 0; b < 256; b++) entries[b] = static_cast<uint16_t>(b);
        for (auto& g : given) entries[g.first] = g.second;
        // The length is the smaller of the two sizes: a short table must not be written past its
        // end, and entries has only 512 bytes to read.
        std::memcpy(objBody(t), entries, bytes < 512 ? bytes : 512);
        return oopOf(t);
    }
    static oop text(const std::string& s) {
        ObjectHeader* h = allocObject(sysOop(stringClassOopX), static_cast<uint32_t>(s.size()), flagsBytes, 0);
        EXPECT_NE(h, nullptr);
        std::memcpy(objBody(h), s.data(), s.size());
        return oopOf(h);
    }
    int32_t destX() const { return smallIntegerValue(objBody(hdr(scanner))[scannerDestXSlot]); }
    oop lastIndex() const { return objBody(hdr(scanner))[scannerLastIndexSlot]; }
    // Start and stop are 1-based and both included, so scan(2, 3, right) over "abcd" covers 'b'
    // and 'c'.
    PrimResult scan(int32_t start, int32_t stop, int32_t right) {
        return primScanCharacters(scanner, makeSmallInteger(start), makeSmallInteger(stop), source,
                                  makeSmallInteger(right), stops);
    }
};

oop si(int32_t n) { return makeSmallInteger(n); }

// 'a' is mapped to width index 1, whose width is set to 7, so destX goes from 10 to 17. 'b' then
// hits its 0xFFFF entry: the byte itself is answered, lastIndex names its position 2, and no width
// is added for it.
TEST_F(ScanTest, EndsAtStopEntriesMarginsAndTheEnd) {
    source = text("ab");
    stops = stopTable({{'a', 1}, {'b', 0xFFFF}});
    objBody(hdr(widths))[1] = si(7);
    PrimResult r = scan(1, 2, 1000);
    EXPECT_EQ(r.value, si('b'));
    EXPECT_EQ(lastIndex(), si(2));
    EXPECT_EQ(destX(), 17);

    // 'a' + 'b' + 'c' = 97 + 98 + 99: past 300 on the third character.
    source = text("abcd");
    stops = stopTable({});
    objBody(hdr(scanner))[scannerDestXSlot] = si(10);
    r = scan(1, 4, 300);
    // The sum runs 10 + 97 + 98 = 205, and 99 more would give 304. The answer is -2, lastIndex
    // names the character that did not fit, and destX stays at the 205 reached before it.
    EXPECT_EQ(r.value, si(-2));
    EXPECT_EQ(lastIndex(), si(3));
    EXPECT_EQ(destX(), 10 + 97 + 98);

    // Exactly reaching the margin does not pass it; the run ends with lastIndex = stop.
    objBody(hdr(scanner))[scannerDestXSlot] = si(0);
    r = scan(2, 3, 98 + 99);
    EXPECT_EQ(r.value, si(-1));
    EXPECT_EQ(lastIndex(), si(3));
    EXPECT_EQ(destX(), 98 + 99);

    // An empty run leaves destX and sets lastIndex to stop.
    r = scan(3, 2, 5);
    // destX is already 197, far past the margin of 5, yet the answer is the end-of-run -1 and not
    // -2: with no character to add, the margin plays no part.
    EXPECT_EQ(r.value, si(-1));
    EXPECT_EQ(lastIndex(), si(2));
    EXPECT_EQ(destX(), 98 + 99);
}

// The codes tell whose fault it was: 3 for an argument of the wrong kind, size or value, 6 for a
// range outside the source, 4 for bad scanner contents or a width that cannot be fetched. Whatever
// the code, the scanner must keep its old destX and lastIndex, so a caller can fall back and scan
// again from the same state.
TEST_F(ScanTest, Failures) {
    oop shortStops = stopTable({}, 510);
    oop fewWidths = array(255);
    oop bigEntry = stopTable({{'a', 300}});   // an entry beyond the 256-element width Array
    oop wordWidth = array(256);
    // 97 is 'a', the first character scanned, so this bad width is met at once.
    objBody(hdr(wordWidth))[97] = nilOop();
    struct Case {
        const char* what;
        oop start, stop, src, right, stopTable, widthArray;
        int32_t code;
    } cases[] = {
        {"start not a SmallInteger", nilOop(), si(2), source, si(50), stops, widths, 3},
        {"right margin below 1", si(1), si(2), source, si(0), stops, widths, 3},
        {"pointer source", si(1), si(2), widths, si(50), stops, widths, 3},
        {"short stop table", si(1), si(2), source, si(50), shortStops, widths, 3},
        {"start below 1", si(0), si(2), source, si(50), stops, widths, 6},
        {"stop past the source", si(1), si(5), source, si(50), stops, widths, 6},
        {"width Array too short", si(1), si(2), source, si(50), stops, fewWidths, 4},
        {"width Array missing", si(1), si(2), source, si(50), stops, nilOop(), 4},
        {"width not a SmallInteger", si(1), si(2), source, si(500), stops, wordWidth, 4},
        {"stop entry beyond the widths", si(1), si(2), source, si(500), bigEntry, widths, 4},
    };
    // The slots are set again in each round because the cases share one scanner; a value stored by
    // one case would otherwise hide or fake a change in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        objBody(hdr(scanner))[scannerWidthsSlot] = c.widthArray;
        objBody(hdr(scanner))[scannerDestXSlot] = si(10);
        objBody(hdr(scanner))[scannerLastIndexSlot] = nilOop();
        PrimResult r = primScanCharacters(scanner, c.start, c.stop, c.src, c.right, c.stopTable);
        EXPECT_EQ(r.failCode, c.code);
        EXPECT_EQ(destX(), 10);
        EXPECT_EQ(lastIndex(), nilOop());
    }
    // Good widths go back first, so that the nil destX is the only thing left to cause the
    // failure.
    objBody(hdr(scanner))[scannerWidthsSlot] = widths;
    objBody(hdr(scanner))[scannerDestXSlot] = nilOop();
    EXPECT_EQ(scan(1, 2, 50).failCode, 4);
    // One element fewer than the scanner built in SetUp: the receiver's size is checked as well as
    // its contents.
    ObjectHeader* small = instantiateClassWithSize(sysOop(arrayClassOopX), 3);
    EXPECT_EQ(primScanCharacters(oopOf(small), si(1), si(2), source, si(50), stops).failCode, 4);
}

// With paged widths the high byte of a stop entry is a page number counted from 0 and the low byte
// is the index in that page. 0x0105 thus means page 1, index 5.
TEST_F(ScanTest, PagedWidths) {
    // The pages object is an instance of a subclass of Array with one named field, which is skipped.
    oop pagesClass = makeTestClass(formatIndexable | formatPointers | 1);
    objBody(hdr(pagesClass))[classSuperclassSlot] = sysOop(arrayClassOopX);
    oop pages = array(2, pagesClass);
    // Three words of four bytes: the named field and then the two pages.
    ASSERT_EQ(objDataSize(hdr(pages)), 12u);
    oop page0 = array(256), page1 = array(256);
    for (uint32_t i = 0; i < 256; i++) {
        objBody(hdr(page0))[i] = si(1);
        objBody(hdr(page1))[i] = si(100 + static_cast<int32_t>(i));
    }
    // A wrong value on purpose: if the named field were taken for page 0, the scan could not find
    // its widths.
    objBody(hdr(pages))[0] = si(-99);
    objBody(hdr(pages))[1] = page0;
    objBody(hdr(pages))[2] = page1;
    stops = stopTable({{'a', 0x0105}, {'b', 0x0003}, {'d', 0x0200}});
    source = text("abcd");
    // 'a' takes 105 from page 1; 'b' (0x0003) and 'c' (its own code 0x63) each take 1 from page 0.
    // 'd' points to page 2, which does not exist, but the run stops before it.
    PrimResult r = primScanCharactersPaged(scanner, si(1), si(3), source, si(1000), stops, pages);
    EXPECT_EQ(r.value, si(-1));
    EXPECT_EQ(destX(), 10 + 105 + 1 + 1);
    EXPECT_EQ(lastIndex(), si(3));

    struct Case {
        const char* what;
        oop stop, pagesArg;
    } failures[] = {
        {"page number beyond the pages", si(4), pages},
        {"pages not an Array", si(2), source},
        {"stop past the source", si(5), pages},
    };
    // The paged scan reports each of these with code 0, unlike the codes of the plain scan. In the
    // first case three characters are measured before 'd' fails, and destX is still 10, so the sum
    // is stored only once the scan has ended.
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        objBody(hdr(scanner))[scannerDestXSlot] = si(10);
        EXPECT_EQ(primScanCharactersPaged(scanner, si(1), c.stop, source, si(1000), stops, c.pagesArg).failCode, 0);
        EXPECT_EQ(destX(), 10);
    }
    // A page is checked when a character needs it, not up front: 'a' fails on the short page 1,
    // while a run of 'b' alone uses page 0 and succeeds.
    objBody(hdr(pages))[2] = array(255);
    EXPECT_EQ(primScanCharactersPaged(scanner, si(1), si(2), source, si(1000), stops, pages).failCode, 0);
    EXPECT_EQ(primScanCharactersPaged(scanner, si(2), si(2), source, si(1000), stops, pages).value, si(-1));
}

// Goes through the registered function pointers instead of calling the primitives directly, which
// covers argument counts, entry kind and how a failure reaches the stack.
TEST_F(ScanTest, RegisteredEntriesAnswerOrFailThroughTheProtocol) {
    initPrimitiveTable();
    registerTextScanPrimitives();
    const PrimitiveEntry* scan5 = primTableLookup(956);
    const PrimitiveEntry* scan6 = primTableLookup(972);
    EXPECT_EQ(scan5->argCount, 5u);
    EXPECT_EQ(scan6->argCount, 6u);
    EXPECT_EQ(scan5->kind, primKindGlue);
    // A zeroed local array stands in for a stack page, with the Stack header laid over its start
    // and sp near its end.
    uint32_t page[64] = {};
    Stack* s = reinterpret_cast<Stack*>(page);
    s->receiver = scanner;
    s->sp = addressOf(&page[60]);
    currentStack = s;
    using Fn5 = uint32_t (*)(oop, oop, oop, oop, oop, oop);
    auto fn = reinterpret_cast<Fn5>(const_cast<void*>(scan5->function));
    EXPECT_EQ(fn(scanner, si(1), si(4), source, si(10000), stops), si(-1));
    // A start of 0 gives failure code 6. The entry then returns 0, leaves the failure object and
    // argument count in the stack header, and does not move sp.
    EXPECT_EQ(fn(scanner, si(0), si(4), source, si(10000), stops), 0u);
    EXPECT_EQ(s->primErr, failureCode(6));
    EXPECT_EQ(s->numArgs, 5u);
    EXPECT_EQ(s->sp, addressOf(&page[60]));
    // The page is a local array, so the global must not keep pointing to it after the test.
    currentStack = nullptr;
}

}  // namespace
