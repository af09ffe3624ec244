// Test kit for doesNotUnderstand: and the non-local return: fake nMethods, hand-built frames, a
// memory with the registry classes and selectors, and a resume hook that comes back to the test.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "glue/glue.h"
#include "mman/mmAlloc.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmVerify.h"
#include "stack/stContext.h"
#include "stack/stFrameKit.h"
#include "stack/stDnu.h"
#include "stack/stPrimitive.h"
#include "tran/tNMethod.h"

namespace dnukit {

using frameKit::fakeRootReturn;
using frameKit::Frames;
constexpr uint32_t cannotResumeAt = 16;
constexpr uint32_t glueEntryAt = 0x24;

// An nMethod block with a real header; only its header words and addresses are used.
struct alignas(16) FakeNm {
    uint32_t words[64];
    uint32_t address() { return addressOf(words); }
};
inline FakeNm nms[12];
inline std::map<oop, uint32_t> nmOfMethod;     // for activation
inline std::map<oop, uint32_t> nmOfSelector;   // what the image understands

// Where the routine under test jumped into translated code.
inline void (*resumedAt)() = nullptr;
inline void* jumpBuffer[5];
// The resume hook: records the entry and comes back to the test's RESUMES point.
[[noreturn]] inline void backToTest(void (*entry)()) {
    resumedAt = entry;
    __builtin_longjmp(jumpBuffer, 1);
}
// Runs a statement that must end in a jump into translated code; fails the test when it returns.
#define RESUMES(statement)                                                    \
    do {                                                                      \
        dnukit::resumedAt = nullptr;                                          \
        if (__builtin_setjmp(dnukit::jumpBuffer) == 0) {                      \
            statement;                                                        \
            ADD_FAILURE() << "returned instead of resuming translated code";  \
        }                                                                     \
    } while (0)

// Sets up fake nMethod i for a method of n arguments and t temporaries.
inline uint32_t makeNm(int i, uint32_t n, uint32_t t, uint32_t frameWords, uint32_t flags, oop method) {
    FakeNm& f = nms[i];
    std::fill(std::begin(f.words), std::end(f.words), 0u);
    NMethod* nm = nmAt(f.address());
    nm->header = nmEncodeSize(sizeof f.words) | (n << nmNumArgsShift) | (t << nmNumTempsShift) |
                 (frameWords << nmFrameShift) | flags | 7;
    nm->vmethod = method;
    frameKit::mapFakeSends(f.address(), sizeof f.words);
    if (method) nmOfMethod[method] = f.address();
    return f.address();
}

inline oop si(int32_t v) { return makeSmallInteger(v); }
inline uint32_t* body(oop x) { return objBody(hdr(x)); }
// The word k places above the current Stack's sp.
inline uint32_t stackTop(uint32_t k) { return *wordAt(currentStack->sp + 4 * k); }
// An old pointer object of the given class and words, nil-filled.
inline oop oldObject(oop cls, uint32_t words) { return oopOf(allocOld(cls, 4 * words, flagsPointers, nilOop(), 0)); }

class DnuWorld : public ::testing::Test {
protected:
    void SetUp() override {
        SpaceSizes z{};
        z.stackWords = 8 * stackPageWords;
        z.survivorWords = 4000;
        z.edenWords = 20000;
        z.permWords = 2000;
        z.oldWords = 60000;
        z.largeWords = 2000;
        z.fixedWords = 1000;
        ASSERT_EQ(startTestMemory(&z), 1);
        sysOopBody[methodContextClassOopX] = makeTestClass(formatPointers | 6);
        sysOopBody[blockContextClassOopX] = makeTestClass(formatPointers | 6);
        sysOopBody[blockClosureClassOopX] = makeTestClass(formatPointers | 3);
        sysOopBody[messageClassOopX] = makeTestClass(formatPointers | 3);
        oop selectorClass = makeTestClass(formatPointers);
        for (uint32_t x : {doesNotUnderstandSelectorOopX, cannotReturnSelectorOopX, cannotResumeSelectorOopX,
                           unwindReturnSelectorOopX})
            sysOopBody[x] = oldObject(selectorClass, 1);
        ASSERT_EQ(allocateStackZone(spaceLayout.stackBase, 8), 1);
        registerContextRoutines();
        registerDnuRoutines();
        contextLinks.findNMethod = [](oop m) -> uint32_t { return nmOfMethod.count(m) ? nmOfMethod[m] : 0; };
        contextLinks.ensureTranslated = nullptr;
        stackZoneLinks.rootReturnGlue = fakeRootReturn;
        nmLayout.cannotResumeEntry = cannotResumeAt;
        nmLayout.glueEntry = glueEntryAt;
        nmOfMethod.clear();
        nmOfSelector.clear();
        dnuLinks.findMethod = [](oop selector, oop) -> uint32_t {
            return nmOfSelector.count(selector) ? nmOfSelector[selector] : 1;
        };
        dnuLinks.resume = backToTest;
        cannotReturnHome = 0;
    }
    void TearDown() override {
        const char* fault = verifyStackZone();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyContexts();
        EXPECT_EQ(fault, nullptr) << fault;
        fault = verifyHeap();
        EXPECT_EQ(fault, nullptr) << fault;
    }
    // The image understands selector (registry slot x) with a method of n arguments.
    uint32_t understands(uint32_t x, uint32_t n, int nmIndex) {
        uint32_t nm = makeNm(nmIndex, n, 0, 2, 0, 0);
        nmOfSelector[sysOop(x)] = nm;
        return nm;
    }
    // A block closure whose outer context is outer.
    oop closureOn(oop outer) {
        oop c = oldObject(sysOop(blockClosureClassOopX), 3);
        storeOop(hdr(c), 1, outer);
        return c;
    }
};

}  // namespace dnukit
