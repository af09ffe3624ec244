// ibWriterTest.cpp: images written from small graphs, decoded back and checked field by field.
#include <gtest/gtest.h>

#include <initializer_list>

#include "ibModelKit.h"
#include "ibWriterReader.h"
#include "imagebuilder/ibWriter.h"

namespace {

// Writes the finished graph and decodes it, failing the test on any fault.
RdImage writeAndRead() {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ibWriteImageBytes(&bytes, &error)) << error;
    RdImage img;
    std::string fault = rdReadImage(bytes, &img);
    EXPECT_EQ(fault, "");
    return img;
}

// The saved address of a model object in the image just written.
uint32_t addr(IbOop o) { return ibSavedAddressOf(o); }

}  // namespace

TEST(ibWriter, headerSpacesAndSlotsDecodeBack) {
    kitDefineKernel();
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    EXPECT_EQ(img.file[40], 9);
    EXPECT_EQ(img.file[41], 3);
    EXPECT_EQ(img.file[42], 0);
    EXPECT_EQ(img.file[44], 1);
    EXPECT_EQ(img.word(84), 0u);                       // no survivors
    EXPECT_EQ(img.word(76), img.word(80));
    EXPECT_EQ(img.word(100), 20u);                     // one free LargeSpace chunk entry
    EXPECT_EQ(img.word(220), 20u);
    EXPECT_LT(img.word(184), img.word(104));           // PermSpace saved below OldSpace
    EXPECT_EQ(img.word(116) / 12, ibObjectCount() - 1);
    // The builder's memory policy: words 0-2 and 4-6 at 160 and 172, word 3 at 224.
    const uint32_t policyOffsets[7] = {160u, 164u, 168u, 224u, 172u, 176u, 180u};
    for (uint32_t k = 0; k < 7; k++) EXPECT_EQ(img.word(policyOffsets[k]), ibBuilderPolicy[k]) << "policy word " << k;
    ibSetMemoryPolicy(ibEngineDefaultPolicy);
    RdImage plain = writeAndRead();
    ibSetMemoryPolicy(ibBuilderPolicy);
    for (uint32_t k = 0; k < 7; k++) EXPECT_EQ(plain.word(policyOffsets[k]), 10000u) << "policy word " << k;
    EXPECT_EQ(img.file[310], 0);  // no image text: the engine's reports show its banner
    ibSetImageText(std::string(120, 'x'));
    RdImage titled = writeAndRead();
    ibSetImageText("");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&titled.file[310])), std::string(100, 'x'));
    // The checksum covers the text fields too: changing one byte changes it.
    std::vector<uint8_t> copy = img.file;
    copy[320] ^= 1;
    RdImage other;
    EXPECT_EQ(rdReadImage(copy, &other), "checksum mismatch");
    // The reader notices an instance whose flags disagree with its class: drop the pointer bit
    // of the registry (the last OT entry's flags lie at the very end of the file).
    copy = img.file;
    uint32_t registry = img.word(124), otStart = img.word(112);
    size_t flagsAt = copy.size() - img.word(116) + (registry - otStart) + 8;
    copy[flagsAt + 3] &= 0x7F;
    EXPECT_EQ(rdReadImage(copy, &other), "pointer flag differs from the class format");
}

TEST(ibWriter, hashesFollowTheSequenceInObjectOrder) {
    kitDefineKernel();
    // More objects than there are hashes, so that the sequence wraps.
    std::vector<IbOop> many;
    for (int i = 0; i < 17000; ++i) many.push_back(ibString("s"));
    ibSetGlobal("Many", ibArray(many));
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    uint32_t last = 0;
    for (uint32_t a : img.otOrder) {
        uint32_t next = (last - 6259u) & 0x3FFF;
        if (next == 0) next = 10125;
        ASSERT_EQ(img.at(a)->hash(), next);
        ASSERT_NE(next, 0u);
        last = next;
    }
    EXPECT_GT(img.otOrder.size(), 0x4000u);
    EXPECT_EQ(img.word(156), last);
}

TEST(ibWriter, registryHoldsTheWellKnownObjects) {
    kitDefineKernel();
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    const std::pair<int, const char*> classes[] = {
        {4, "MethodContext"}, {5, "BlockContext"}, {6, "BlockClosure"}, {7, "SmallInteger"},
        {8, "Character"}, {9, "Float"}, {10, "Point"}, {11, "Message"}, {12, "Array"},
        {13, "Semaphore"}, {19, "String"}, {20, "LargePositiveInteger"}, {21, "ExternalBytes"},
        {22, "Symbol"}, {24, "ByteArray"}, {28, "LargeNegativeInteger"}, {29, "TwoByteString"},
        {30, "TwoByteSymbol"}, {32, "Double"}, {34, "WeakArray"}};
    for (auto [slot, name] : classes) EXPECT_EQ(img.className(img.registrySlot(slot)), name) << slot;
    EXPECT_EQ(img.className(img.at(img.registrySlot(0))->cls), "UndefinedObject");
    EXPECT_EQ(img.className(img.at(img.registrySlot(1))->cls), "True");
    EXPECT_EQ(img.className(img.at(img.registrySlot(2))->cls), "False");
    uint32_t symbolClass = img.registrySlot(22);
    for (int slot : {14, 15, 16, 23, 25, 26, 27, 33, 38, 39}) {
        EXPECT_EQ(img.at(img.registrySlot(slot))->cls, symbolClass) << slot;
    }
    EXPECT_EQ(img.text(img.registrySlot(14)), "doesNotUnderstand:");
    // Special selectors: 32 pairs of Symbol and SmallInteger argument count.
    const RdObject* specials = img.at(img.registrySlot(17));
    ASSERT_EQ(specials->words.size(), 64u);
    EXPECT_EQ(img.text(specials->words[0]), "+");
    EXPECT_EQ(specials->words[1], 1u * 4 + 3);
    EXPECT_EQ(img.text(specials->words[2 * 17]), "at:put:");
    EXPECT_EQ(specials->words[2 * 17 + 1], 2u * 4 + 3);
    // RT: a non-pointer body of zero entries; OldRt and the finalization queue left to the engine.
    const RdObject* rt = img.at(img.registrySlot(31));
    EXPECT_FALSE(rt->hasPtrs());
    EXPECT_GT(rt->size, 2015u);
    EXPECT_EQ(rt->words[0], 0u);
    EXPECT_EQ(img.registrySlot(35), img.registrySlot(0));
    EXPECT_EQ(img.registrySlot(36), img.registrySlot(0));
    EXPECT_EQ(img.at(img.word(124))->words.size(), 40u);
}

TEST(ibWriter, schedulerHasOneReadyProcessOnAStableContext) {
    kitDefineKernel();
    ASSERT_EQ(kitFinish(3, 5), "");
    RdImage img = writeAndRead();
    uint32_t nil = img.registrySlot(0);
    uint32_t sched = img.registrySlot(3);
    EXPECT_EQ(img.slot(sched, 1), nil);                        // no active process
    const RdObject* lists = img.at(img.slot(sched, 0));
    ASSERT_EQ(lists->words.size(), 5u);
    for (uint32_t p = 1; p <= 5; ++p) {
        uint32_t list = lists->words[p - 1];
        if (p != 3) {
            EXPECT_EQ(img.slot(list, 0), nil);
            continue;
        }
        uint32_t proc = img.slot(list, 0);
        EXPECT_EQ(img.slot(list, 1), proc);
        EXPECT_EQ(img.slot(proc, 0), nil);
        EXPECT_EQ(img.slot(proc, 2), 3u * 4 + 3);
        EXPECT_EQ(img.slot(proc, 3), list);
        uint32_t ctx = img.slot(proc, 1);
        EXPECT_EQ(img.at(ctx)->cls, img.registrySlot(4));
        EXPECT_EQ(img.slot(ctx, 1), 1u * 4 + 3);                // pc 1: the body start
        EXPECT_EQ(img.slot(ctx, 2), nil);                       // no sender
        EXPECT_EQ(img.slot(ctx, 3), nil);                       // receiver nil
        EXPECT_EQ(img.slot(ctx, 4), 3u);                        // stackp 0
        uint32_t method = img.slot(ctx, 0);
        EXPECT_EQ(img.text(img.slot(method, 2)), "doIt");
        const RdObject* header = img.at(img.slot(method, 0));
        EXPECT_EQ(header->cls, img.registrySlot(24));
        EXPECT_EQ(header->bytes, (std::vector<uint8_t>{0x10, 73, 101}));
    }
}

TEST(ibWriter, largeBodiesUseTheExtendedSizeWord) {
    kitDefineKernel();
    IbOop small = ibByteArray(std::vector<uint8_t>(2015, 7));
    IbOop big = ibByteArray(std::vector<uint8_t>(2016, 9));
    ibSetGlobal("Keep", ibArray({small, big}));
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    const RdObject* s = img.at(addr(small));
    const RdObject* b = img.at(addr(big));
    EXPECT_FALSE(s->extended);
    EXPECT_EQ(s->size, 2015u);
    EXPECT_EQ((s->flags >> 16) & 0x7FF, 2015u);
    EXPECT_TRUE(b->extended);
    EXPECT_EQ((b->flags >> 16) & 0x7FF, 0x7E0u);
    EXPECT_EQ(b->size, 2016u);
    EXPECT_EQ(b->bytes, std::vector<uint8_t>(2016, 9));
}

TEST(ibWriter, objectFlagsFollowTheClassKind) {
    kitDefineKernel();
    IbOop eph = kitClass("Ephemeron", "Object", {"key", "value"}, IbClassKind::ephemeron);
    IbOop weak = ibNewInstance(ibFindClass("WeakArray"), 3);
    IbOop e = ibNewInstance(eph, 0);
    IbOop large = ibInteger(int64_t(1) << 40);
    ibSetGlobal("Keep", ibArray({weak, e, large}));
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    EXPECT_EQ(img.at(addr(weak))->flags & 0xC0004000u, 0x80004000u);   // pointers, weak
    EXPECT_EQ(img.at(addr(e))->flags & 0xC0004000u, 0xC0004000u);      // pointers, ephemeron
    EXPECT_EQ(img.at(addr(large))->flags & 0x88000000u, 0x08000000u);  // immutable bytes
    EXPECT_EQ(img.at(addr(large))->bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
}

TEST(ibWriter, writingIsDeterministic) {
    std::vector<uint8_t> first, second;
    for (std::vector<uint8_t>* out : {&first, &second}) {
        kitDefineKernel();
        ASSERT_EQ(kitFinish(), "");
        std::string error;
        ASSERT_TRUE(ibWriteImageBytes(out, &error)) << error;
    }
    EXPECT_EQ(first, second);
}

namespace {

// Searches a sorted method dictionary's indexed slots the way the engine does: keys at odd
// positions counted from 1, midpoint ((lo + hi) | 2) >> 1, then neighbours of equal hash.
uint32_t binarySearch(const RdImage& img, const std::vector<uint32_t>& slots, uint32_t named, uint32_t key) {
    auto keyAt = [&](int pos) { return slots[named + pos - 1]; };
    uint32_t hash = img.at(key)->hash();
    int lo = 1, hi = int(slots.size() - named) - 1;
    while (lo <= hi) {
        int mid = ((lo + hi) | 2) >> 1;
        uint32_t h = img.at(keyAt(mid))->hash();
        if (h == hash) {
            for (int p = mid; p >= 1 && img.at(keyAt(p))->hash() == hash; p -= 2)
                if (keyAt(p) == key) return slots[named + p];
            for (int p = mid + 2; p <= hi && img.at(keyAt(p))->hash() == hash; p += 2)
                if (keyAt(p) == key) return slots[named + p];
            return 0;
        }
        if (hash < h) hi = mid - 2;
        else lo = mid + 2;
    }
    return 0;
}

}  // namespace

TEST(ibWriter, classesAndMethodDictionariesReadAsTheEngineReadsThem) {
    kitDefineKernel();
    kitClass("Many", "Object", {});
    std::vector<IbOop> methods;
    for (int i = 0; i < 120; ++i) methods.push_back(kitMethod("Many", "sel" + std::to_string(i), {96}));
    ASSERT_EQ(kitFinish(), "");
    RdImage img = writeAndRead();
    // Metaclass is the class of the class of Array; every object whose class's class is
    // Metaclass is a class with a SmallInteger format and a name Symbol.
    uint32_t arrayClass = img.registrySlot(12);
    uint32_t metaclass = img.at(img.at(arrayClass)->cls)->cls;
    EXPECT_EQ(img.className(metaclass), "Metaclass");
    EXPECT_EQ(img.slot(img.at(arrayClass)->cls, 3), arrayClass);      // thisClass
    EXPECT_EQ(img.slot(arrayClass, 2), uint32_t(0x5000 * 4 + 3));      // indexable pointers
    int classes = 0;
    uint32_t nil = img.registrySlot(0);
    for (const auto& [address, o] : img.objects) {
        if (img.at(o.cls)->cls != metaclass) continue;
        ++classes;
        EXPECT_EQ(img.slot(address, 2) & 3, 3u);
        EXPECT_EQ(img.at(img.slot(address, 3))->cls, img.registrySlot(22)) << img.className(address);
        int depth = 0;
        for (uint32_t c = address; c != nil && depth < 100; c = img.slot(c, 0)) ++depth;
        EXPECT_LT(depth, 100);
    }
    EXPECT_GE(classes, 40);
    // The 240-slot dictionary of Many finds every method by the engine's binary search.
    uint32_t many = ibSavedAddressOf(ibFindClass("Many"));
    const RdObject* dict = img.at(img.slot(many, 1));
    ASSERT_EQ(dict->words.size(), 1u + 240);
    for (int i = 0; i < 120; ++i) {
        uint32_t selector = ibSavedAddressOf(ibSymbol("sel" + std::to_string(i)));
        EXPECT_EQ(binarySearch(img, dict->words, 1, selector), ibSavedAddressOf(methods[i])) << i;
        EXPECT_EQ(img.slot(ibSavedAddressOf(methods[i]), 1), many);   // mclass
    }
}
