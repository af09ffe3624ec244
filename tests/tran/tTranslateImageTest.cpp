// Methods compiled from Smalltalk source by the test-image builder, decoded from the loaded image and translated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "imagebuilder/ibImage.h"
#include "mman/mmStartup.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLoad.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "platpc/ntImageFile.h"
#include "tran/tEmit.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrimTable.h"
#include "tran/tTranslate.h"

namespace {

// Registry slot that ties the image build to the tests: plantClasses stores its Array here and
// each test reads it back with sysOop, so both sides must use the same index.
constexpr uint32_t plantedSlot = 38;
// Null means no problem since the last reset. The handler keeps only the pointer it is given and
// overwrites an earlier one, so just the latest problem can be reported.
const char* lastProblem = nullptr;

// The tests count on this text: it defines 14 methods, the minimum SampleMethodsTranslate accepts,
// and its five send sites are the minimum in PcMappingRoundTrips. Removing a method or a send
// means lowering those bounds.
const char* sampleSource =
    "Object subclass: #TrSample\n\tinstanceVariableNames: 'x y'\n\tclassVariableNames: ''\n\tpackage: 'Tran'!\n\n"
    "!TrSample methodsFor: 'samples'!\n"
    "answerSelf\n\t^self!\n"
    "answerX\n\t^x!\n"
    "answerNil\n\t^nil!\n"
    "answerBig\n\t^100000!\n"
    "setX: a\n\tx := a!\n"
    "setBoth: a and: b\n\tx := a. y := b. ^y!\n"
    "swap\n\t| t |\n\tt := x. x := y. y := t!\n"
    "choose: b\n\t^b ifTrue: [1] ifFalse: [2]!\n"
    "countTo: n\n\t| i |\n\ti := 0.\n\t[i < n] whileTrue: [i := i + 1].\n\t^i!\n"
    "send\n\t^self setBoth: 3 and: 4!\n"
    "sendMany\n\t^self a: 1 b: 2 c: 3 d: 4 e: 5!\n"
    "a: a b: b c: c d: d e: e\n\t^e!\n"
    "superSend\n\t^super yourself!\n"
    "notIt: b\n\tb ifFalse: [^1].\n\t^2!\n"
    "! !\n\n";

// Plants an Array of the classes whose methods the test translates.
bool plantClasses(void*, std::string* error) {
    // TrSample has to stay first in the list, because two tests take element 0 of the planted
    // Array as the sample class.
    std::vector<IbOop> classes;
    for (const char* n : {"TrSample", "Object", "Behavior", "ClassDescription", "Class", "UndefinedObject", "Boolean", "True",
                          "False", "Magnitude", "Character", "Number", "Integer", "SmallInteger", "Point", "Association",
                          "Collection", "SequenceableCollection", "ArrayedCollection", "OrderedCollection", "Interval",
                          "HashedCollection", "Set", "Dictionary", "IdentityDictionary", "BlockClosure", "ContextPart",
                          "Message", "Link", "Process", "LinkedList", "Semaphore", "ProcessorScheduler"}) {
        IbOop c = ibFindClass(n);
        // A class the built image lacks is skipped and later ones move up, so a position past the
        // first does not identify a class.
        if (c != ibNone) classes.push_back(c);
    }
    if (classes.empty()) {
        *error = "no classes";
        return false;
    }
    ibSetRegistryOverride(static_cast<int>(plantedSlot), ibArray(classes));
    return true;
}

// Each test gets a fresh fixture and so builds and loads its own image. The loader, translator and
// lookup cache are reached through global functions, which is why SetUp initialises them again
// every time.
class TTranslateImageTest : public ::testing::Test {
protected:
    std::vector<uint8_t> image;
    void SetUp() override {
        IbImageSpec plan;
        plan.sources.emplace_back("tran.st", sampleSource);
        plan.eval = "3 + 4";
        plan.addObjects = plantClasses;
        std::string error;
        ASSERT_TRUE(ibBuildImage(plan, &image, &error)) << error;
        loadPolicyName = nullptr;
        clearImageHeader();
        // The reader is handed the vector's own buffer. Keeping image as a fixture member leaves
        // those bytes in place for the whole test.
        startImageReading(imageHandleResource, image.data(), static_cast<uint32_t>(image.size()));
        ASSERT_EQ(readImageHeader(1), 1);
        loadImage();
        // The translator and the lookup cache get the same code range, from codeBase up to
        // stackBase, so the two calls must keep matching arguments.
        initTranslator(spaceLayout.codeBase, spaceLayout.stackBase - spaceLayout.codeBase);
        ASSERT_EQ(initLookupCache(spaceLayout.codeBase, spaceLayout.stackBase - spaceLayout.codeBase), 16384);
        lastProblem = nullptr;
        // The lambda can record the text without a capture because lastProblem is at namespace
        // scope. It is installed after the initialisers, so it sees only problems raised from here
        // on.
        tProblemHandler = [](const char* text) { lastProblem = text; };
    }
    void TearDown() override {
        tProblemHandler = nullptr;
        // Null is the sound result. GoogleTest runs TearDown even after a failed ASSERT, so the
        // zone is also checked when a test stops early.
        EXPECT_EQ(verifyNMethodZone(), nullptr);
    }
    // The (selector, method) pairs of a class's dictionary.
    static std::vector<std::pair<oop, oop>> entries(oop cls) {
        oop dict = objBody(hdr(cls))[methodDictionarySlot];
        // Sizes are in bytes and slots are 4 bytes wide. The named fields come first and the
        // selector, method pairs follow them.
        uint32_t slots = objDataSize(hdr(dict)) / 4, named = classNamedCount(classOf(dict));
        std::vector<std::pair<oop, oop>> out;
        // Steps over whole pairs: with 2 named fields and 10 slots, i takes 2, 4, 6 and 8. The i +
        // 1 bound keeps the method read inside the object, and a nil selector marks an unused
        // pair.
        for (uint32_t i = named; i + 1 < slots; i += 2)
            if (objBody(hdr(dict))[i] != nilOop()) out.push_back({objBody(hdr(dict))[i], objBody(hdr(dict))[i + 1]});
        return out;
    }
    static std::string name(oop selector) {
        // The length comes from the object's size, so the selector's bytes need no terminating
        // zero.
        return std::string(reinterpret_cast<const char*>(objBody(hdr(selector))), objDataSize(hdr(selector)));
    }
};

// Every sample method translates; its block names the method and selector and has a sound map;
// the header facts agree with what lookup decodes.
TEST_F(TTranslateImageTest, SampleMethodsTranslate) {
    oop sample = objBody(hdr(sysOop(plantedSlot)))[0];
    auto methods = entries(sample);
    ASSERT_GE(methods.size(), 14u);
    for (auto& [selector, method] : methods) {
        MethodInfo info{};
        ASSERT_EQ(decodeMethodHeader(method, &info), 1) << name(selector);
        MethodHeaderFacts facts = methodHeaderFacts(method);
        EXPECT_EQ(info.numArgs, facts.numArgs) << name(selector);
        uint32_t nm = translateMethod(method, selector, nullptr);
        // Smaller results are not nmethod addresses, so this must stop the test before nmAt uses
        // the value.
        ASSERT_GE(nm, lookupSmallestNMethod) << name(selector) << " " << (lastProblem ? lastProblem : "");
        EXPECT_EQ(nmAt(nm)->vmethod, method);
        EXPECT_EQ(nmAt(nm)->selector, selector);
        EXPECT_EQ(nmNumArgs(nmAt(nm)), info.numArgs) << name(selector);
        EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr) << name(selector);
    }
    EXPECT_EQ(lastProblem, nullptr);
}

// A send bytecode (the ones whose code ends in a send site).
bool isSendBytecode(uint8_t b) {
    // Judges the byte by its value alone, so the caller must pass the byte at which a bytecode
    // starts.
    return (b >= 52 && b <= 63) || (b >= 112 && b <= 191) || b == 200 || (b >= 204 && b <= 206) || b == 211 || b == 223 ||
           (b >= 240 && b <= 244) || b == 252 || b == 253;
}

// Each send site of a translated method maps to a send bytecode and back to its return address;
// the body start maps to 1 and the cannot-resume entry past the last bytecode; the temporary
// blocks are freed.
TEST_F(TTranslateImageTest, PcMappingRoundTrips) {
    oop sample = objBody(hdr(sysOop(plantedSlot)))[0];
    uint32_t sites = 0;
    for (auto& [selector, method] : entries(sample)) {
        uint32_t nm = translateMethod(method, selector, nullptr);
        ASSERT_GE(nm, lookupSmallestNMethod) << name(selector);
        MethodInfo info{};
        ASSERT_EQ(decodeMethodHeader(method, &info), 1);
        uint32_t n = static_cast<uint32_t>(info.bytecodeEnd - info.bytecodeStart);
        std::vector<uint32_t> returns;
        // The walker takes a plain context pointer, so the vector travels through it and is cast
        // back. Positions are collected as absolute addresses, and the loop below subtracts nm to
        // get offsets within the block.
        nmWalkMap(nmAt(nm), [](const MapItem& item, void* c) {
            if (item.kind == mapKindSend) static_cast<std::vector<uint32_t>*>(c)->push_back(item.position);
            return true;
        }, &returns);
        for (uint32_t r : returns) {
            int32_t index = nativeToBytecodePC(method, r - nm);
            // Bytecode indexes are 1-based: index 1 reads bytecodeStart[0]. Both bounds are fatal
            // because the next check reads the byte at index - 1.
            ASSERT_GE(index, 1) << name(selector);
            ASSERT_LE(index, static_cast<int32_t>(n)) << name(selector);
            EXPECT_TRUE(isSendBytecode(info.bytecodeStart[index - 1])) << name(selector) << " index " << index;
            EXPECT_EQ(bytecodeToNativePC(method, static_cast<uint32_t>(index)), static_cast<int32_t>(r - nm)) << name(selector);
            sites++;
        }
        EXPECT_EQ(nativeToBytecodePC(method, nmBodyStart(nmAt(nm)) - nm), 1) << name(selector);
        // With 5 bytecode bytes, indexes 1 to 5 lie in the method, 6 stands for the cannot-resume
        // entry, and 7 has no native address and gives -1.
        EXPECT_EQ(nativeToBytecodePC(method, nmLayout.cannotResumeEntry), static_cast<int32_t>(n + 1)) << name(selector);
        EXPECT_EQ(bytecodeToNativePC(method, n + 2), -1);
    }
    EXPECT_GE(sites, 5u);   // countTo: (two), send, sendMany, superSend
    EXPECT_EQ(lastProblem, nullptr);
}

// Every method of the kernel classes planted translates with a sound map, and none meets a
// translator problem.
TEST_F(TTranslateImageTest, KernelMethodsTranslateOrAreRefused) {
    oop planted = sysOop(plantedSlot);
    uint32_t translated = 0, refused = 0;
    for (uint32_t c = 0; c < objDataSize(hdr(planted)) / 4; c++)
        for (auto& [selector, method] : entries(objBody(hdr(planted))[c])) {
            uint32_t nm = translateMethod(method, selector, nullptr);
            // Checked before the refusal test, so a refused method must not have raised a problem
            // either.
            EXPECT_EQ(lastProblem, nullptr) << name(selector);
            // Cleared so that one method's problem is not also reported against the methods after
            // it.
            lastProblem = nullptr;
            if (nm == lookupInvalidMethod) {
                refused++;
                continue;
            }
            ASSERT_GE(nm, lookupSmallestNMethod) << name(selector);
            EXPECT_EQ(verifyNMethodMap(nmAt(nm)), nullptr) << name(selector);
            translated++;
        }
    // plantClasses silently drops missing classes, so this floor keeps the test from passing on a
    // nearly empty Array.
    EXPECT_GT(translated, 300u);
    // Refusals are counted, not fatal in the loop, so the remaining methods are still tried before
    // a single refusal fails the test.
    EXPECT_EQ(refused, 0u);
}

}  // namespace
