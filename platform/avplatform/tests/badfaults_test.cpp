// A process started with a fault plan it cannot use (an item that does not
// parse, in AVP_FAULTS or a line of AVP_FAULTS_FILE, or a file that cannot be
// read): a line names what is wrong, and every call the layer gates fails
// until a plan is set, so a mistyped fault test cannot pass as an ordinary run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "avplatform/avp_testing.h"
#include "avplatform/avplatform.h"
#include "testkit/capture.h"

namespace {

// One executable per case, each named by its build, which also gives the
// words the line must hold after the variable's name (and the file's).
#ifndef BADFAULTS_CASE
#define BADFAULTS_CASE EveryGatedCallFails
#define BADFAULTS_EXPECT ""
#endif

TEST(BadFaultPlan, BADFAULTS_CASE) {
  const char* plan = std::getenv("AVP_FAULTS");
  const char* file = std::getenv("AVP_FAULTS_FILE");
  ASSERT_TRUE(plan || file);
  const std::string where = plan ? "AVP_FAULTS" : std::string("AVP_FAULTS_FILE ") + file;
  testkit::Capture capture(testkit::Stream::err);
  EXPECT_EQ(avp_hwdevice_find_type_by_name("oduna"), AVP_HWDEVICE_TYPE_NONE);  // the layer's first use
  const std::string msg = capture.text();
  EXPECT_NE(msg.find("avplatform: " + where + BADFAULTS_EXPECT + "; every platform call fails\n"), std::string::npos)
      << msg;

  AVBufferRef* device = nullptr;
  EXPECT_EQ(avp_hwdevice_ctx_create(&device, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), AVERROR(ENOSYS));
  const AvpCodec* codec = avp_find_encoder_by_name("h264_qvenc");
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(avp_codec_open2(ctx, codec, nullptr), AVERROR_EXTERNAL);
  avp_codec_free_context(&ctx);

  // A plan set in-process replaces it.
  ASSERT_EQ(avp::testing::set_faults(""), 0);
  EXPECT_EQ(avp_hwdevice_find_type_by_name("oduna"), AVP_HWDEVICE_TYPE_ODUNA);
  EXPECT_EQ(avp_hwdevice_ctx_create(&device, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
  av_buffer_unref(&device);
}

}  // namespace
