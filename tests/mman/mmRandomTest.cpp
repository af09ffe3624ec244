// Seeded random allocate / grow / shrink / free runs over every space against a shadow of the contents.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmStartup.h"
#include "mman/mmVerify.h"

namespace {

// What the test knows about one live object: its size, kind and the seed of its contents.
struct Shadow {
    uint32_t bytes;
    bool ptrs;
    uint32_t seed;
};

// Word i of an object's contents: SmallIntegers in pointer bodies, raw words in byte bodies.
uint32_t patternWord(const Shadow& s, uint32_t i) {
    return s.ptrs ? makeSmallInteger(static_cast<int32_t>((s.seed + i * 7) & 0xFFFFF)) : s.seed * 2654435761u + i;
}

class RandomRun {
public:
    explicit RandomRun(uint32_t seed) : rng(seed), seed(seed) {}

    // Runs `steps` operations; answers an empty text, or what went wrong where.
    std::string run(int steps) {
        byteClass = sysOop(byteArrayClassOopX);
        arrayClass = sysOop(arrayClassOopX);
        for (step = 0; step < steps; step++) {
            const char* op = operate();
            serviceLargeSpace();
            markNewSpaceEnds();  // walkers of new space stop at these marks
            if (const char* fault = verifyHeap()) return where(op, fault);
            if (step % 64 == 0 || op[0] == '!') {
                std::string bad = checkContents();
                if (!bad.empty()) return where(op, bad.c_str());
            }
        }
        std::string bad = checkContents();
        return bad.empty() ? bad : where("final check", bad.c_str());
    }

    // How often the run reached each path (a run that misses one proves little about it).
    struct Coverage {
        uint32_t largeBodies, fixedBodies, oldBodies, makeRooms, evictedOrMoved, fixedGrowths, scavenges, collections;
    } seen{};

private:
    std::string where(const char* op, const char* fault) {
        char text[512];
        std::snprintf(text, sizeof text, "seed %u, step %d, after %s: %s", seed, step, op, fault);
        return text;
    }

    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }

    // A byte size: mostly small, sometimes around the LargeSpace and extended-size boundaries.
    uint32_t randomBytes() {
        switch (below(6)) {
        case 0: return below(64);
        case 1: return below(1100);
        case 2: return 1000 + below(1100);
        case 3: return 2000 + below(40);
        case 4: return 2000 + below(6000);
        default: return 4 * below(300);
        }
    }

    // Writes the contents and remembers the object.
    void adopt(ObjectHeader* h, bool ptrs) {
        uint32_t field = sizeField(h);
        if (field == sizeCodeLarge) seen.largeBodies++;
        else if (field == sizeCodeFixed) seen.fixedBodies++;
        else if (isOldSpaceHeader(addressOf(h))) seen.oldBodies++;
        Shadow s{objDataSize(h), ptrs, static_cast<uint32_t>(rng())};
        for (uint32_t i = 0; i < bodyWordsFor(s.bytes); i++) objBody(h)[i] = patternWord(s, i);
        live[addressOf(h)] = s;
        born.push_back(addressOf(h));
    }

    // A random live object, or 0 when there is none; chosen by position in the order of birth, so
    // that a seed repeats its run wherever the spaces lie.
    ObjectHeader* pick() {
        while (!born.empty()) {
            uint32_t i = below(static_cast<uint32_t>(born.size()));
            uint32_t address = born[i];
            if (live.count(address)) return hdr(address);
            born[i] = born.back();
            born.pop_back();
        }
        return nullptr;
    }

    const char* operate() {
        switch (below(16)) {
        case 0: case 1: case 2: {
            bool ptrs = below(3) == 0;
            uint32_t bytes = ptrs ? 4 * (randomBytes() / 4) : randomBytes();
            ObjectHeader* h = allocObject(ptrs ? arrayClass : byteClass, bytes, ptrs ? hasPtrsBit : 0, ptrs ? nilOop() : 0);
            if (h) adopt(h, ptrs);
            return "allocObject";
        }
        case 3: {
            ObjectHeader* h = allocObjectLargeFirst(byteClass, randomBytes(), 0, 0);
            if (h) adopt(h, false);
            return "allocObjectLargeFirst";
        }
        case 4: {
            ObjectHeader* h = allocLargeObject(byteClass, randomBytes(), 0, fillNone);
            if (h) adopt(h, false);
            return "allocLargeObject";
        }
        case 5: {
            ObjectHeader* h = allocFixedObject(byteClass, randomBytes() / 2, 0, fillNone);
            if (h) adopt(h, false);
            else if (below(4) == 0) seen.fixedGrowths += growFixedSpace(2000 + below(4000));
            return "allocFixedObject";
        }
        case 6: case 7: {
            bool ptrs = below(2) == 0;
            uint32_t bytes = ptrs ? 4 * (randomBytes() / 4) : randomBytes();
            ObjectHeader* h = allocOld(ptrs ? arrayClass : byteClass, bytes, ptrs ? hasPtrsBit : 0, fillNone, 0);
            if (h) adopt(h, ptrs);
            return "allocOld";
        }
        case 8: case 9: case 10: {
            ObjectHeader* h = pick();
            if (!h) return "free (none)";
            if (!contentsIntact(h)) return "! free of a damaged object";
            live.erase(addressOf(h));
            freeObject(h);
            return "freeObject";
        }
        case 11: {
            ObjectHeader* h = pick();
            if (!h) return "shrink (none)";
            uint32_t words = bodyWordsFor(live[addressOf(h)].bytes);
            if (words == 0) return "shrink (empty)";
            uint32_t keep = below(words);
            ObjectHeader* r = shrinkObject(h, keep);
            if (r == h) {
                live[addressOf(h)].bytes = objDataSize(h);
            } else if (r) {
                Shadow s = live[addressOf(h)];
                s.bytes = objDataSize(r);
                live[addressOf(r)] = s;
                born.push_back(addressOf(r));
            }
            return "! shrinkObject";
        }
        case 12: {
            ObjectHeader* h = pick();
            if (!h || !isOldSpaceHeader(addressOf(h)) || sizeField(h) > sizeCodeExtended) return "grow (none)";
            Shadow& s = live[addressOf(h)];
            if (s.bytes % 4) return "grow (ragged)";
            uint32_t oldWords = s.bytes / 4;
            uint32_t added = growObject(h, 1 + below(600), 1);
            if (added) {
                for (uint32_t i = oldWords; i < oldWords + added; i++) {
                    uint32_t expect = s.ptrs ? nilOop() : 0;
                    if (objBody(h)[i] != expect) return "! grown slots not cleared";
                }
                s.bytes = objDataSize(h);
                for (uint32_t i = oldWords; i < oldWords + added; i++) objBody(h)[i] = patternWord(s, i);
            }
            return "! growObject";
        }
        case 13: {
            if (below(6)) return "idle";
            scavenge();
            return "! scavenge tenuring survivors";
        }
        case 14: {
            if (below(6)) {
                compactLargeSpace();
                return "! compactLargeSpace";
            }
            collectOld();
            return "! global collection of old objects";
        }
        default: {
            compactFixedTables();
            return "compactFixedTables";
        }
        }
    }

    // A scavenge as the scavenger does it when it tenures every survivor: about half of the new
    // objects die; each survivor gets an OldSpace header (a chunk body stays where it is, any other
    // body is copied) and its old header is forwarded; then eden and pastSpace are emptied.
    void scavenge() {
        std::map<uint32_t, Shadow> survivors;
        for (auto it = live.begin(); it != live.end();) {
            if (!isNewSpaceHeader(it->first)) {
                ++it;
                continue;
            }
            ObjectHeader* h = hdr(it->first);
            uint32_t field = sizeField(h);
            bool chunkBody = field == sizeCodeLarge || isFixedSizeCode(field);
            uint32_t flags = h->flags & ~rtCountBits;
            ObjectHeader* n = below(2) ? nullptr : allocOld(h->cls, chunkBody ? 0 : it->second.bytes, flags, fillNone, 1);
            if (n) {
                if (chunkBody) {
                    n->dataPtr = h->dataPtr;
                    n->flags = withSizeField(n->flags, field);
                } else {
                    for (uint32_t i = 0; i < bodyWordsFor(it->second.bytes); i++) objBody(n)[i] = objBody(h)[i];
                }
                h->dataPtr = addressOf(n) | forwardedBit;
                survivors[addressOf(n)] = it->second;
                born.push_back(addressOf(n));
            }
            it = live.erase(it);
        }
        live.insert(survivors.begin(), survivors.end());
        afterScavengeLargeSpace();
        afterScavengeFixedSpace();
        edenPtr = edenStart;
        pastFill = pastStart;
        seen.scavenges++;
    }

    // The chunk side of a global collection: about a third of the old objects are left unmarked;
    // their chunks are freed by the collector's walks, then the objects themselves.
    void collectOld() {
        std::vector<uint32_t> dead;
        for (auto& [address, s] : live) {
            if (isNewSpaceHeader(address)) continue;
            if (below(3) == 0) dead.push_back(address);
            else hdr(address)->flags |= isMarkedBit;
        }
        freeUnmarkedLargeBodies();
        freeUnmarkedFixedBodies();
        for (uint32_t address : dead) {
            live.erase(address);
            freeObject(hdr(address));
        }
        for (auto& [address, s] : live)
            if (!isNewSpaceHeader(address)) hdr(address)->flags &= ~isMarkedBit;
        seen.collections++;
    }

    // Runs the LargeSpace service whenever allocation asked for it, as the interrupt would.
    void serviceLargeSpace() {
        if (memInterruptRequests[compactLargeSpaceInterrupt] != largeServices) {
            largeServices = memInterruptRequests[compactLargeSpaceInterrupt];
            uint32_t usedBefore = largeUsedChunkCount();
            largeSpaceMakeRoom();
            seen.makeRooms++;
            seen.evictedOrMoved += usedBefore - largeUsedChunkCount();
        }
    }

    bool contentsIntact(ObjectHeader* h) {
        const Shadow& s = live[addressOf(h)];
        if (objDataSize(h) != s.bytes) return false;
        for (uint32_t i = 0; i < s.bytes / 4; i++)
            if (objBody(h)[i] != patternWord(s, i)) return false;
        return true;
    }

    std::string checkContents() {
        for (auto& [address, s] : live) {
            ObjectHeader* h = hdr(address);
            if (objDataSize(h) != s.bytes) {
                char text[160];
                std::snprintf(text, sizeof text, "object 0x%x: %u bytes, expected %u", address, objDataSize(h), s.bytes);
                return text;
            }
            for (uint32_t i = 0; i < s.bytes / 4; i++) {
                if (objBody(h)[i] != patternWord(s, i)) {
                    char text[160];
                    std::snprintf(text, sizeof text, "object 0x%x (size code 0x%x): word %u is 0x%x, expected 0x%x",
                                  address, sizeField(h), i, objBody(h)[i], patternWord(s, i));
                    return text;
                }
            }
        }
        return "";
    }

    std::mt19937 rng;
    uint32_t seed;
    int step = 0;
    oop byteClass = 0, arrayClass = 0;
    uint32_t largeServices = 0;
    std::map<uint32_t, Shadow> live;
    std::vector<uint32_t> born;   // addresses in order of birth (stale ones are dropped when met)
};

class RandomHeapTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomHeapTest, LongRunsKeepEverySpaceSoundAndEveryBodyIntact) {
    SpaceSizes sizes{};
    sizes.survivorWords = 2000;
    sizes.edenWords = 20000;
    sizes.largeWords = 8000;
    sizes.fixedWords = 2000;
    sizes.permWords = 2000;
    sizes.oldWords = 200000;
    ASSERT_EQ(startTestMemory(&sizes), 1);
    oldSpaceHeadroom = 1000;
    RandomRun run(GetParam());
    std::string fault = run.run(4000);
    EXPECT_EQ(fault, "");
    const auto& c = run.seen;
    std::printf("bodies: %u large, %u fixed, %u old; %u LargeSpace services evicting %u; %u segments added; "
                "%u scavenges, %u collections\n", c.largeBodies, c.fixedBodies, c.oldBodies, c.makeRooms,
                c.evictedOrMoved, c.fixedGrowths, c.scavenges, c.collections);
    EXPECT_GT(c.largeBodies, 100u);
    EXPECT_GT(c.fixedBodies, 100u);
    EXPECT_GT(c.makeRooms, 0u);
    EXPECT_GT(c.evictedOrMoved, 0u);
    EXPECT_GT(c.fixedGrowths, 0u);
    EXPECT_GT(c.scavenges, 0u);
    EXPECT_GT(c.collections, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomHeapTest, ::testing::Values(1u, 2u, 3u, 17u, 1234u, 99991u));

}  // namespace
