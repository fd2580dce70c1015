// What the JPEG tool tests share: the test pictures, a tool run in-process
// with its standard output captured, and a fixture that clears the injected faults around each
// test and checks that a run leaves nothing in the engine or on the device.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// A test picture of platform/testmedia's jpeg folder (SUITE_TESTMEDIA).
inline std::string jpeg_picture(const std::string& name) { return testkit::media("jpeg/" + name); }

// Runs a tool's entry (run_jpeg_decode_test, run_jpeg_encode_test) in-process
// on the command line "vidrig" + args; its standard output goes to *out when
// out is given. Returns the tool's status.
inline int run_tool_in_process(int (*entry)(int, const char* const[]), std::vector<const char*> args,
                               std::string* out) {
  args.insert(args.begin(), "vidrig");
  testkit::Capture capture(testkit::Stream::out);
  const int status = entry(static_cast<int>(args.size()), args.data());
  std::fflush(stdout);
  const std::string text = capture.text();
  if (out != nullptr) *out = text;
  return status;
}

class JpegEngineTest : public testing::Test {
 protected:
  void SetUp() override { hx::testing::clear_faults(); }
  void TearDown() override {
    hx::testing::clear_faults();
    EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u) << "device memory left after the run";
    const auto left = hx::testing::video::outstanding();
    EXPECT_EQ(left.instances, 0);
    EXPECT_EQ(left.engine_buffers, 0);
    EXPECT_EQ(left.caller_buffers, 0);
    EXPECT_EQ(left.queued_tasks, 0);
  }
  testkit::TempDir dir;
};
