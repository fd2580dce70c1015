/*
 * A trivial test that passes once GoogleTest compiles, links and runs.
 */
#include <gtest/gtest.h>

#include <string>

TEST(BuildRoad, GoogleTestRuns) { EXPECT_EQ(std::string("suite").size(), 5u); }
