// Loading builder images in this process, verified and compared object by object with the graph.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "ext/exInflate.h"
#include "ext/exOptions.h"
#include "ibModel.h"
#include "ibWriter.h"
#include "mmLoad/mmLoadKit.h"
#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRemembered.h"
#include "mman/mmVerify.h"

namespace {

// Loads image bytes as the bound image is read, under a load policy (none: the header's).
void loadBytes(const uint8_t* bytes, size_t size, const char* policy) {
    loadPolicyName = policy;
    clearImageHeader();
    startImageReading(imageHandleResource, bytes, static_cast<uint32_t>(size));
    ASSERT_EQ(readImageHeader(1), 1);
    loadImage();
}

// Registry slots the start-up fills itself: OldRt (built afresh) and the finalization queue.
bool startUpMadeSlot(uint32_t k) {
    return k == oldRtOopX || k == finalizationQueueOopX;
}

// The first difference between the loaded memory and the model, or "" when there is none.
std::string graphDifference(uint32_t registrySlotsKept) {
    uint32_t delta = sysOopRegistry - ibSavedAddressOf(ibRegistry());
    auto loaded = [&](IbOop v) { return ibIsObject(v) ? ibSavedAddressOf(v) + delta : v; };
    char text[200];
    for (uint32_t i = 1; i < ibObjectCount(); i++) {
        IbOop o = ibOopOfIndex(i);
        ObjectHeader* h = hdr(loaded(o));
        if (h->cls != loaded(ibClassOf(o))) return "class of object " + std::to_string(i);
        if ((h->flags & hashMask) != (ibHashOf(o) & hashMask)) return "hash of object " + std::to_string(i);
        if (hasPtrs(h) != ibHasPointers(o)) return "format of object " + std::to_string(i);
        if (ibHasPointers(o)) {
            uint32_t n = o == ibRegistry() ? registrySlotsKept : ibSlotCount(o);
            for (uint32_t k = 0; k < n; k++)
                if (objBody(h)[k] != loaded(ibSlotAt(o, k)) && !(o == ibRegistry() && startUpMadeSlot(k))) {
                    std::snprintf(text, sizeof text, "slot %u of object %u: 0x%x", k, i, objBody(h)[k]);
                    return text;
                }
        } else {
            const std::vector<uint8_t>& b = ibBytesOf(o);
            if (objDataSize(h) != b.size() || (b.size() && std::memcmp(objBody(h), b.data(), b.size())))
                return "bytes of object " + std::to_string(i);
        }
    }
    return "";
}

// How the image reaches the loader.
struct LoadCase {
    const char* name;
    const char* policy;
    bool foreign;
    bool compressed;
    bool readOnly;
};

class LoadVariants : public testing::TestWithParam<LoadCase> {};

// Every variant loads into memory that passes the verifier and holds the graph that was written.
TEST_P(LoadVariants, LoadsTheWrittenGraph) {
    const LoadCase& c = GetParam();
    std::vector<uint8_t> image = kernelImage();
    if (c.foreign) image = foreignByteOrder(image);
    if (c.compressed) image = gzipBody(image);
    const uint8_t* bytes = image.data();
    if (c.readOnly) {
        void* copy = VirtualAlloc(nullptr, image.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        ASSERT_NE(copy, nullptr);
        std::memcpy(copy, image.data(), image.size());
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(copy, image.size(), PAGE_READONLY, &old));
        bytes = static_cast<const uint8_t*>(copy);
    }
    loadBytes(bytes, image.size(), c.policy);
    EXPECT_EQ(verifyHeap(), nullptr);
    EXPECT_EQ(verifySysOopRegistry(), nullptr);
    EXPECT_EQ(verifyRememberedTables(), nullptr);
    EXPECT_NE(sysOopRegistry, ibSavedAddressOf(ibRegistry())) << "the image was loaded at its saved base";
    EXPECT_EQ(graphDifference(fixedSysOopSlots), "");
    EXPECT_EQ(sysOopCount, fixedSysOopSlots + 2);
    EXPECT_EQ(holdSlotA, 40);
    EXPECT_EQ(holdSlotB, 41);
    bool promoted = c.policy && std::strcmp(c.policy, "promote") == 0;
    EXPECT_EQ(permSpacePresent, promoted ? 1 : 0);
    EXPECT_EQ(isPermSpaceHeader(sysOopRegistry), promoted);
    EXPECT_EQ(primPermSpaceUnmodified(0).value, c.policy == nullptr ? trueOop() : falseOop());
    EXPECT_EQ(segmentCount(), promoted ? 1u : 2u) << "the headroom segment is missing";
}

const LoadCase loadCases[] = {
    {"Normal", nullptr, false, false, false},
    {"Promote", "promote", false, false, false},
    {"Demote", "demote", false, false, false},
    {"ForeignByteOrder", nullptr, true, false, false},
    {"Compressed", nullptr, false, true, false},
    {"ReadOnlySource", nullptr, false, false, true},
    {"ForeignCompressedReadOnlyPromoted", "promote", true, true, true},
};
INSTANTIATE_TEST_SUITE_P(Load, LoadVariants, testing::ValuesIn(loadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// After loading, objects can be allocated and the registry hands out further slots.
TEST(Load, MemoryIsUsableAfterLoading) {
    const std::vector<uint8_t>& image = kernelImage();
    loadBytes(image.data(), image.size(), nullptr);
    for (int i = 0; i < 200; i++) ASSERT_NE(allocOld(sysOop(arrayClassOopX), 400, flagsPointers, nilOop(), 0), nullptr);
    EXPECT_EQ(allocSysOopSlot(), 42);
    EXPECT_EQ(verifyHeap(), nullptr);
}

// A 32-slot registry (fixed count 0, read as 32) of an image without any free room grows, and
// the finalization queue is made, before any headroom exists; slots 32 and up are cleared.
TEST(Load, ShortRegistryGrowsAndLosesItsRunTimeSlots) {
    std::vector<uint8_t> image = withoutFreeBlock(kernelImage());
    setImageWord(image, 128, 0);
    // Shorten the registry's body to 32 slots; its last 8 words become a free area.
    uint32_t registry = imageWord(image, 124);
    uint32_t entry = oldOtOffset(image) + (registry - imageWord(image, 112));
    uint32_t flags = imageWord(image, entry + 8);
    setImageWord(image, entry + 8, (flags & ~0x7FF0000u) | (128u << 16));
    loadBytes(image.data(), image.size(), nullptr);
    EXPECT_EQ(verifyHeap(), nullptr);
    EXPECT_EQ(verifySysOopRegistry(), nullptr);
    EXPECT_GE(sysOopSlotCount(), 42u);
    EXPECT_EQ(graphDifference(32), "");
    for (uint32_t i = 32; i < sysOopSlotCount(); i++)
        if (!startUpMadeSlot(i)) EXPECT_EQ(sysOop(i), nilOop()) << "slot " << i;
    ASSERT_NE(sysOop(finalizationQueueOopX), nilOop());
    EXPECT_EQ(hdr(sysOop(finalizationQueueOopX))->cls, sysOop(arrayClassOopX));
}

// A 9.1 image: weak arrays get the format of today's images and the tombstone is 0.
TEST(Load, OldFormatIsConverted) {
    std::vector<uint8_t> image = kernelImage();
    image[41] = 1;
    loadBytes(image.data(), image.size(), nullptr);
    EXPECT_EQ(verifyHeap(), nullptr);
    EXPECT_EQ(sysOop(weakTombstoneOopX), makeSmallInteger(0));
    oop weak = sysOop(weakArrayClassOopX);
    ASSERT_NE(weak, nilOop());
    EXPECT_EQ(classFormat(weak) & 0x1D000, 0xD000u);
    EXPECT_EQ(imageFormatBefore93, 1);
}

// An image saved from two OldSpace segments loads into one: every address past the gaps is
// corrected, so the graph is the one written.
TEST(Load, TwoSavedSegmentsLoadIntoOne) {
    std::vector<uint8_t> image = twoSegments(kernelImage(), 0x10000, 0x3000);
    loadBytes(image.data(), image.size(), nullptr);
    EXPECT_EQ(verifyHeap(), nullptr);
    EXPECT_EQ(graphDifference(fixedSysOopSlots), "");
    EXPECT_EQ(segmentCount(), 2u);
}

// An image whose objects all lie in PermSpace keeps them there, or joins PermSpace to OldSpace
// under the demote policy.
TEST(Load, PermSpaceImageLoadsAndDemotes) {
    for (const char* policy : {"normal", "demote"}) {
        SCOPED_TRACE(policy);
        std::vector<uint8_t> image = intoPermSpace(kernelImage());
        loadBytes(image.data(), image.size(), policy);
        EXPECT_EQ(verifyHeap(), nullptr);
        EXPECT_EQ(verifyRememberedTables(), nullptr);
        EXPECT_EQ(graphDifference(fixedSysOopSlots), "");
        bool demoted = std::strcmp(policy, "demote") == 0;
        EXPECT_EQ(permSpacePresent, demoted ? 0 : 1);
        EXPECT_EQ(isPermSpaceHeader(sysOopRegistry), !demoted);
        EXPECT_EQ(primPermSpaceUnmodified(0).value, falseOop());
    }
}

// Saved LargeSpace and FixedSpace chunks come back as the bodies of their owners.
TEST(Load, ChunkBodiesLoadIntoLargeAndFixedSpace) {
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "FixedSpace" : "LargeSpace");
        uint32_t moved = 0;
        std::vector<uint8_t> image = bodyIntoChunk(kernelImage(), fixed, &moved);
        loadBytes(image.data(), image.size(), fixed ? "promote" : nullptr);
        EXPECT_EQ(verifyHeap(), nullptr);
        EXPECT_EQ(verifyRememberedTables(), nullptr);
        EXPECT_EQ(graphDifference(fixedSysOopSlots), "");
        ObjectHeader* h = hdr(moved + (sysOopRegistry - ibSavedAddressOf(ibRegistry())));
        EXPECT_EQ(sizeField(h), fixed ? sizeCodeFixed : sizeCodeLarge);
        if (fixed) EXPECT_TRUE(isInFixedSpace(h->dataPtr));
        else EXPECT_TRUE(h->dataPtr > largeSpaceBase && h->dataPtr < largeSpaceBase + 4 * largeSpaceWords);
    }
}

// A survivor saved in pastSpace comes back first in pastSpace, its referrers pointing at it and
// listed in RT; under the foreign byte order too.
TEST(Load, SurvivorsAndRememberedReferrers) {
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign" : "native");
        uint32_t old = 0, referrers = 0;
        std::vector<uint8_t> image = objectIntoPastSpace(kernelImage(), &old, &referrers);
        if (foreign) image = foreignByteOrder(image);
        loadBytes(image.data(), image.size(), nullptr);
        EXPECT_EQ(verifyHeap(), nullptr);
        EXPECT_EQ(verifyRememberedTables(), nullptr);
        ASSERT_GT(pastFill, pastStart);
        ObjectHeader* survivor = hdr(pastStart);
        const std::vector<uint8_t>& bytes = ibBytesOf(ibOopOfIndex((ibSavedAddressOf(ibOopOfIndex(1)) - old) / 12 + 1));
        ASSERT_EQ(objDataSize(survivor), bytes.size());
        EXPECT_EQ(std::memcmp(objBody(survivor), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(rtCount(), referrers);
        for (uint32_t k = 0; k < rtCount(); k++) {
            ObjectHeader* r = hdr(rtEntry(k));
            bool found = false;
            for (uint32_t i = 0; i < objDataSize(r) / 4; i++) found |= objBody(r)[i] == pastStart;
            EXPECT_TRUE(found) << "RT entry " << k;
        }
    }
}

}  // namespace
