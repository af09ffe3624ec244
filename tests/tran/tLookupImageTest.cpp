// Method lookup over a loaded builder image: dictionaries of 158, 160 and 260 slots, inherited and
// overriding methods, the same answers with linear search forced, and the primitive queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "imagebuilder/ibImage.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmStartup.h"
#include "platpc/ntImageFile.h"
#include "tran/tLookup.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"

namespace {

// The registry slot through which the test finds its classes (a selector slot lookup never reads).
constexpr uint32_t plantedSlot = 38;
constexpr uint32_t methodClassSlot = 1, methodSelectorSlot = 2;

// A stand-in translator: a 32-byte block with an empty map naming the method and selector.
uint32_t imageTranslate(oop method, oop selector, uint32_t*) {
    NMethod* nm = allocateNMethod(32);
    if (!nm) return lookupNoRoom;
    *nmByte(nm, 31) = mapEndByte;
    nm->vmethod = method;
    nm->selector = selector;
    return nmAddress(nm);
}

// Source of a class with unary methods named prefix0 .. prefix(count-1) answering their index.
std::string classSource(const char* name, const char* super, const char* prefix, int count, int first = 0) {
    std::string s = std::string(super) + " subclass: #" + name +
                    "\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n\tpackage: 'Lookup'!\n\n!" + name +
                    " methodsFor: 'lookup'!\n";
    for (int i = first; i < first + count; i++) s += std::string(prefix) + std::to_string(i) + "\n\t^" + std::to_string(i) + "!\n";
    return s + "! !\n\n";
}

// Plants an Array of the test's classes in the registry.
bool plantClasses(void*, std::string* error) {
    std::vector<IbOop> classes;
    for (const char* n : {"LkSmall", "LkEdge", "LkBig"}) {
        IbOop c = ibFindClass(n);
        if (c == ibNone) {
            *error = std::string("no class ") + n;
            return false;
        }
        classes.push_back(c);
    }
    ibSetRegistryOverride(static_cast<int>(plantedSlot), ibArray(classes));
    return true;
}

class LookupImageTest : public ::testing::Test {
protected:
    oop small = 0, edge = 0, big = 0;

    void SetUp() override {
        IbImageSpec plan;
        // LkSmall: 79 methods (158 slots); LkEdge: 80 (160); LkBig under LkSmall: 120 of its own
        // and 10 overrides (260).
        plan.sources.emplace_back("lookup.st", classSource("LkSmall", "Object", "m", 79) +
                                                   classSource("LkEdge", "Object", "e", 80) +
                                                   classSource("LkBig", "LkSmall", "b", 120) +
                                                   "!LkBig methodsFor: 'overrides'!\n" + overrides() + "! !\n");
        plan.eval = "3 + 4";
        plan.addObjects = plantClasses;
        std::string error;
        ASSERT_TRUE(ibBuildImage(plan, &image, &error)) << error;
        loadPolicyName = nullptr;
        clearImageHeader();
        startImageReading(imageHandleResource, image.data(), static_cast<uint32_t>(image.size()));
        ASSERT_EQ(readImageHeader(1), 1);
        loadImage();
        initNMethodZone(spaceLayout.codeBase, spaceLayout.stackBase - spaceLayout.codeBase);
        ASSERT_EQ(initLookupCache(spaceLayout.codeBase, spaceLayout.stackBase - spaceLayout.codeBase), 16384);
        lookupLinks = {imageTranslate, nullptr, nullptr};
        oop planted = sysOop(plantedSlot);
        small = objBody(hdr(planted))[0];
        edge = objBody(hdr(planted))[1];
        big = objBody(hdr(planted))[2];
    }
    void TearDown() override {
        EXPECT_EQ(verifyLookupCache(), nullptr);
        EXPECT_EQ(verifyNMethodZone(), nullptr);
    }
    static std::string overrides() {
        std::string s;
        for (int i = 0; i < 10; i++) s += "m" + std::to_string(i) + "\n\t^" + std::to_string(1000 + i) + "!\n";
        return s;
    }
    // The (selector, method) pairs of a class's dictionary.
    static std::vector<std::pair<oop, oop>> entries(oop cls) {
        oop dict = objBody(hdr(cls))[methodDictionarySlot];
        uint32_t slots = objDataSize(hdr(dict)) / 4, named = classNamedCount(classOf(dict));
        std::vector<std::pair<oop, oop>> out;
        for (uint32_t i = named; i + 1 < slots; i += 2)
            if (objBody(hdr(dict))[i] != nilOop()) out.push_back({objBody(hdr(dict))[i], objBody(hdr(dict))[i + 1]});
        return out;
    }
    static uint32_t indexedSlots(oop cls) {
        oop dict = objBody(hdr(cls))[methodDictionarySlot];
        return objDataSize(hdr(dict)) / 4 - classNamedCount(classOf(dict));
    }
    // The method a send ends in, or the code answered.
    static oop lookedUp(oop sel, oop cls) {
        uint32_t nm = lookupMethod(sel, cls);
        return nm < lookupSmallestNMethod ? nm : nmAt(nm)->vmethod;
    }
    // Every selector of the three classes looked up from each of them gives its defining method.
    void expectEveryAnswer() {
        struct Case {
            oop cls;
            std::vector<oop> chain;
        } cases[] = {{small, {small}}, {edge, {edge}}, {big, {big, small}}};
        std::vector<oop> selectors;
        for (oop c : {small, edge, big})
            for (auto& e : entries(c)) selectors.push_back(e.first);
        for (int round = 0; round < 2; round++)
            for (const Case& k : cases)
                for (oop sel : selectors) {
                    oop expected = lookupNotUnderstood;
                    for (oop c : k.chain) {
                        for (auto& e : entries(c))
                            if (e.first == sel) expected = e.second;
                        if (expected != lookupNotUnderstood) break;
                    }
                    oop got = lookedUp(sel, k.cls);
                    ASSERT_EQ(got, expected);
                    if (got != lookupNotUnderstood) EXPECT_EQ(objBody(hdr(got))[methodSelectorSlot], sel);
                }
    }

    std::vector<uint8_t> image;
};

TEST_F(LookupImageTest, BuilderDictionariesAnswerByInheritance) {
    ASSERT_EQ(indexedSlots(small), 158u);
    ASSERT_EQ(indexedSlots(edge), 160u);
    ASSERT_EQ(indexedSlots(big), 260u);
    expectEveryAnswer();
    // Overrides are LkBig's own; inherited ones stay LkSmall's.
    for (auto& e : entries(small)) {
        oop definer = objBody(hdr(lookedUp(e.first, big)))[methodClassSlot];
        std::string name(reinterpret_cast<const char*>(objBody(hdr(e.first))), objDataSize(hdr(e.first)));
        EXPECT_EQ(definer, (name.size() == 2 ? big : small)) << name;
    }
}

TEST_F(LookupImageTest, LinearSearchOptionGivesTheSameAnswers) {
    engineOptionBits |= optLinearMethodSearch;
    initLookupCache(spaceLayout.codeBase, 16384);
    EXPECT_EQ(linearSearchLimit, 0x40000000u);
    expectEveryAnswer();
}

TEST_F(LookupImageTest, StandardClassesAndFlushingEverything) {
    // The kernel's classes answer themselves; a plain class inheriting the kernel's access
    // primitives is treated like Array.
    oop array = sysOop(arrayClassOopX);
    EXPECT_EQ(primitiveEquivalentClass(array, 0), array);
    for (uint32_t slot : {equivalenceAtSelectorX, equivalenceStoreSelectorX, equivalenceSizeSelectorX}) {
        EXPECT_NE(classPrimitiveNumberFor(array, sysOop(slot)), 0u);
        EXPECT_EQ(classPrimitiveNumberFor(big, sysOop(slot)), classPrimitiveNumberFor(array, sysOop(slot)));
    }
    EXPECT_EQ(primitiveEquivalentClass(big, 1), array);
    oop sel = entries(small)[20].first;
    uint32_t nm = lookupMethod(sel, big);
    ASSERT_EQ(lookupMethod(sel, small), nm);
    flushAllMethodCaches();
    for (uint32_t i = 0; i < lookupCacheEntries; i++) EXPECT_EQ(lookupCache[i].cls, 0u);
    EXPECT_EQ(lookupMethod(sel, big), nm);
}

}  // namespace
