// Seeded random runs of OldSpace allocation, freeing, growing, shrinking and segment changes against a shadow.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObject.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// What the test knows of a live object: its byte size, kind and the seed of its contents.
struct Shadow {
    // The exact byte size, not rounded to words: shrinking and growing move it by multiples of 4,
    // so a byte object keeps its odd remainder.
    uint32_t bytes;
    bool ptrs;
    uint32_t seed;
};

// Word i of an object's contents.
uint32_t pattern(const Shadow& s, uint32_t i) {
    // Pointer slots must hold valid oops because the heap is verified after every step, so their
    // pattern is a SmallInteger cut to 20 bits; byte objects can hold any word.
    return s.ptrs ? makeSmallInteger(static_cast<int32_t>((s.seed * 31 + i) & 0xFFFFF)) : s.seed * 2654435761u + i * 97;
}

// Applies random operations to the real heap and to the shadow map side by side. Each step ends
// with verifyHeap for the structure, and the slower comparison of contents runs every 50 steps and
// once at the end.
class OldRandomRun {
public:
    explicit OldRandomRun(uint32_t seed) : rng(seed) {}

    // Runs the steps; answers an empty text or where the heap and the shadow parted.
    std::string run(int steps) {
        for (step = 0; step < steps; step++) {
            const char* op = operate();
            if (const char* fault = verifyHeap()) return at(op, fault);
            if (step % 50 == 0) {
                std::string bad = checkContents();
                if (!bad.empty()) return at(op, bad.c_str());
            }
        }
        std::string bad = checkContents();
        return bad.empty() ? bad : at("final", bad.c_str());
    }

    uint32_t grows = 0, shrinks = 0, frees = 0, allocs = 0, failures = 0;

private:
    std::mt19937 rng;
    // Keyed by header address, which stays the same when growing moves the body.
    std::map<uint32_t, Shadow> live;
    int step = 0;
    // Each painting takes a new seed, so words left from an earlier painting do not match.
    uint32_t nextSeed = 1;

    // A number from 0 to n - 1; n must not be 0, since n - 1 would wrap.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    std::string at(const char* op, const char* what) {
        return "step " + std::to_string(step) + " (" + op + "): " + what;
    }

    // Writes the shadow's pattern into the object.
    void paint(ObjectHeader* h, Shadow& s) {
        s.seed = nextSeed++;
        // Whole words are painted, including the padding after a byte object's last byte, so later
        // checks compare the padding too.
        for (uint32_t i = 0, n = bodyWordsFor(s.bytes); i < n; i++) objBody(h)[i] = pattern(s, i);
    }

    // A size mostly for the exact lists, often for the tree, sometimes extended.
    uint32_t randomWords() {
        uint32_t r = pick(10);
        if (r < 6) return 1 + pick(64);
        if (r < 9) return 65 + pick(600);
        return 504 + pick(1200);
    }

    // A random live object.
    std::map<uint32_t, Shadow>::iterator any() {
        // Needs a live object; operate() allocates instead when there is none.
        auto it = live.begin();
        std::advance(it, pick(static_cast<uint32_t>(live.size())));
        return it;
    }

    const char* operate() {
        uint32_t r = pick(100);
        // Of 100 draws about 40 allocate, 22 free, 13 grow, 13 shrink and 4 add a free block.
        if (live.empty() || r < 40) return allocate();
        if (r < 62) {
            auto it = any();
            freeObject(hdr(it->first));
            live.erase(it);
            frees++;
            return "free";
        }
        if (r < 75) return grow();
        if (r < 88) return shrink();
        if (r < 92) {
            primAddFreeOldBlock(makeSmallInteger(static_cast<int32_t>(4 * pick(300))));
            return "add free block";
        }
        // With six segments already there, draws 92 to 94 fall through to releasing segments.
        if (r < 95 && segmentCount() < 6) {
            growOldSpace(20000 + pick(30000));
            return "grow OldSpace";
        }
        releaseEmptySegments(pick(50000));
        return "release segments";
    }

    const char* allocate() {
        Shadow s{};
        s.ptrs = pick(2) == 0;
        uint32_t words = randomWords();
        // Five words give an Array of 20 bytes or a ByteArray of 17 to 20.
        s.bytes = s.ptrs ? 4 * words : 4 * words - pick(4);
        oop cls = sysOop(s.ptrs ? arrayClassOopX : byteArrayClassOopX);
        // The body comes unfilled, so paint() must run before the next verifyHeap. The last
        // argument decides at random whether the allocation may use the headroom.
        ObjectHeader* h = allocOld(cls, s.bytes, s.ptrs ? flagsPointers : flagsBytes, fillNone, static_cast<int>(pick(2)));
        if (!h) {
            failures++;
            if (segmentCount() < 6) growOldSpace(60000);
            return "failed alloc";
        }
        allocs++;
        paint(h, s);
        live[addressOf(h)] = s;
        return "alloc";
    }

    const char* grow() {
        auto it = any();
        ObjectHeader* h = hdr(it->first);
        Shadow& s = it->second;
        // The preferred size is never below the minimum: minimum 40 gives 40 to 439.
        uint32_t minimum = 1 + pick(40), preferred = minimum + pick(400);
        uint32_t added = growObject(h, preferred, minimum);
        if (!added) return "grow refused";
        grows++;
        uint32_t oldWords = bodyWordsFor(s.bytes);
        for (uint32_t i = 0; i < oldWords; i++)
            if (objBody(h)[i] != pattern(s, i)) return "grow lost contents";
        oop fill = s.ptrs ? nilOop() : 0;
        for (uint32_t i = oldWords; i < oldWords + added; i++)
            if (objBody(h)[i] != fill) return "grow left new words unfilled";
        s.bytes += 4 * added;
        if (objDataSize(h) != s.bytes) return "grow set a wrong size";
        // The added words hold only the fill value, so the whole body is painted again to match
        // the shadow.
        paint(h, s);
        return "grow";
    }

    const char* shrink() {
        auto it = any();
        ObjectHeader* h = hdr(it->first);
        Shadow& s = it->second;
        uint32_t words = bodyWordsFor(s.bytes);
        if (words == 0) return "shrink skipped";
        uint32_t n = 1 + pick(words);
        if (shrinkOldObject(h, n, 0) != n) return "shrink refused";
        shrinks++;
        // With 10 bytes in 3 words, cutting 2 words leaves 2 bytes, while cutting 3 would go below
        // zero and leaves 0. The remaining words keep their pattern, so nothing is repainted.
        s.bytes = s.bytes > 4 * n ? s.bytes - 4 * n : 0;
        if (objDataSize(h) != s.bytes) return "shrink set a wrong size";
        return "shrink";
    }

    std::string checkContents() {
        for (auto& [a, s] : live) {
            ObjectHeader* h = hdr(a);
            if (objDataSize(h) != s.bytes)
                return "object 0x" + std::to_string(a) + " has " + std::to_string(objDataSize(h)) + " bytes, shadow " + std::to_string(s.bytes);
            for (uint32_t i = 0, n = bodyWordsFor(s.bytes); i < n; i++)
                if (objBody(h)[i] != pattern(s, i)) return "object " + std::to_string(a) + " word " + std::to_string(i) + " changed";
        }
        return "";
    }
};

// Long seeded runs keep every space tiled and every object's contents intact.
TEST(OldRandom, SeededRunsAgreeWithTheShadow) {
    for (uint32_t seed : {1u, 7u, 42u, 1999u}) {
        ASSERT_EQ(startTestMemory(), 1);
        // Set in words after the start-up, so that allocations without the allowance can be
        // refused while a gap remains.
        oldSpaceHeadroom = 2000;
        OldRandomRun run(seed);
        std::string fault = run.run(2500);
        ASSERT_EQ(fault, "") << "seed " << seed;
        // These minimums make sure a run did real work; refused grows are not counted.
        EXPECT_GT(run.grows, 50u) << "seed " << seed;
        EXPECT_GT(run.shrinks, 50u) << "seed " << seed;
        EXPECT_GT(run.frees, 200u) << "seed " << seed;
    }
}

}  // namespace
