/*
 * Checks that tests run and pointer width is right.
 */
#include <gtest/gtest.h>
TEST(Smoke, Runs) { EXPECT_EQ(1 + 1, 2); }
// A 64-bit build yields 8 and fails.
TEST(Smoke, Second) { EXPECT_EQ(sizeof(void*), 4u); }
