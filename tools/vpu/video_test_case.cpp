// The video tool's single test case, registered when the program loads.
#include <gtest/gtest.h>

#include <cstdio>

#include "hx/hx_runtime.h"
#include "video_entry.h"

class VpuTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    std::printf("SetUp\n");
    hxInit(0);
  }
  void TearDown() override { std::printf("TearDown"); }
};

TEST_F(VpuTest, testVpuPipelineH264) {
  const int failed = vidrig_video_test_body();
  EXPECT_EQ(0, failed) << "channels or copy and allocation runs that failed";
}
