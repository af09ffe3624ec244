// ibWriterEngineTest.cpp: the engine's own header checks accept the headers the builder writes.
#include <gtest/gtest.h>

#include <cstring>

#include "imagebuilder/ibImage.h"
#include "mman/mmImageHeader.h"

// Builds an image in memory from the expression 3 + 4 and runs the engine's own functions over its
// header: checksum, accepted format, load policy, layout and body size.
TEST(ibWriterEngine, headerCheckAndBodySizeAgreeWithTheEngine) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(ibBuildEvalImage("", "3 + 4", &bytes, &error)) << error;
    ASSERT_GT(bytes.size(), sizeof(ImageHeader));
    ImageHeader h;
    // The size assertion above must come first, as it keeps this copy inside the vector.
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(imageHeaderChecksum(&h), h.checksum);
    EXPECT_TRUE(imageFormatAccepted(h.formatMajor, h.formatMinor, 0));
    EXPECT_EQ(resolveLoadPolicy(h.snapshotKind, nullptr), int(loadNormal));
    const char* what = "";
    EXPECT_EQ(imageLayoutFault(&h, int64_t(bytes.size() - sizeof h), &what), headerSound) << what;
    EXPECT_EQ(imageBodyBytes(&h), bytes.size() - sizeof h);
}
