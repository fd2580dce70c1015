// Helpers of the engine tests: the test media folder, files, PSNR, leak checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "testkit/media.h"

namespace hxtest {

// Output of a shell command (the ffmpeg tool), as bytes.
inline std::vector<unsigned char> run_tool(const std::string& cmd) {
  const std::string out = testkit::tool_output(cmd);
  return std::vector<unsigned char>(out.begin(), out.end());
}

inline double psnr(const unsigned char* a, const unsigned char* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Every engine instance, frame, buffer, task and thread is gone.
inline void expect_no_leaks() {
  const auto o = hx::testing::video::outstanding();
  EXPECT_EQ(o.instances, 0);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.frames, 0);
  EXPECT_EQ(o.caller_buffers, 0);
  EXPECT_EQ(o.engine_buffers, 0);
  EXPECT_EQ(o.queued_tasks, 0);
}

// A video engine test: no fault or hook left from another test, device 0
// selected, and nothing of the engine left behind at the end.
class VideoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hx::testing::clear_faults();
    hx::testing::video::reset_hooks();
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
  }
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::video::reset_hooks();
    expect_no_leaks();
  }
};

}  // namespace hxtest
