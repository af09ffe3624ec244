// The engine's C++ allocation: a request the C heap cannot meet ends in the fatal report, not an abort.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/runEngine.h"

// Run in a child process: a std::vector asks for more than a 32-bit process can hold.
TEST(HeapChild, DISABLED_VectorOutgrowsTheHeap) {
    std::vector<char> huge;
    huge.resize(0x7FFFFFF0u);
    printf("vector resized to %u\n", static_cast<unsigned>(huge.size()));
}

TEST(Heap, AFailedAllocationIsTheInsufficientMemoryReport) {
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runChildTest("HeapChild.DISABLED_VectorOutgrowsTheHeap", &status, &output));
    EXPECT_EQ(status, 0x406u) << output;
    EXPECT_NE(output.find("Insufficient memory."), std::string::npos) << output;
    EXPECT_NE(output.find("src/ext/exHeap.cpp"), std::string::npos) << output;
    EXPECT_EQ(output.find("vector resized"), std::string::npos) << output;
}
