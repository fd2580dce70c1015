// vidrig -vpue at every picture size, with ffprobe as the judge: QCIF, PAL,
// 854x480 and widths that are not multiples of 16 or 32 end 0 with every
// picture encoded; the smallest size each of the engine's encoders takes too;
// sizes below it and odd sizes end 1 with the channel's line and no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* label;
  const char* raw;  // a raw file of the test media (3 pictures), named by the raw-name rule
  int w, h;
  const char* codec;  // vidrig's codec option
  bool encoded;       // else the size is refused
};

const Row kRows[] = {
    {"QCIF, H.264", "sz_176_144_0.yuv", 176, 144, "-h264", true},
    {"QCIF, HEVC", "sz_176_144_0.yuv", 176, 144, "-hevc", true},
    {"QCIF, AV1", "sz_176_144_0.yuv", 176, 144, "-av1", true},
    {"PAL, HEVC", "sz_720_576_0.yuv", 720, 576, "-hevc", true},
    {"PAL, AV1", "sz_720_576_0.yuv", 720, 576, "-av1", true},
    {"854x480, H.264", "sz_854_480_0.yuv", 854, 480, "-h264", true},
    {"854x480, AV1", "sz_854_480_0.yuv", 854, 480, "-av1", true},
    {"NV12 854x480, HEVC", "sznv_854_480_1.yuv", 854, 480, "-hevc", true},
    {"72x40, H.264", "sz_72_40_0.yuv", 72, 40, "-h264", true},
    {"72x40, HEVC", "sz_72_40_0.yuv", 72, 40, "-hevc", true},
    {"72x40, AV1 (under 64 lines)", "sz_72_40_0.yuv", 72, 40, "-av1", false},
    {"66x34, HEVC", "sz_66_34_0.yuv", 66, 34, "-hevc", true},
    {"98x66, AV1", "sz_98_66_0.yuv", 98, 66, "-av1", true},
    {"16x16, H.264 (the smallest)", "sz_16_16_0.yuv", 16, 16, "-h264", true},
    {"16x16, HEVC (the smallest)", "sz_16_16_0.yuv", 16, 16, "-hevc", true},
    {"14x14, H.264 (under the smallest)", "sz_14_14_0.yuv", 14, 14, "-h264", false},
    {"64x64, AV1 (the smallest)", "sz_64_64_0.yuv", 64, 64, "-av1", true},
    {"62x64, AV1 (under the smallest)", "sz_62_64_0.yuv", 62, 64, "-av1", false},
    {"odd height 176x145, H.264", "sz_176_145_0.yuv", 176, 145, "-h264", false},
    {"odd height 176x145, HEVC", "sz_176_145_0.yuv", 176, 145, "-hevc", false},
    {"odd height 176x145, AV1", "sz_176_145_0.yuv", 176, 145, "-av1", false},
    {"odd width 175x144, H.264", "sz_175_144_0.yuv", 175, 144, "-h264", false},
};

// The channel's output file in `dir`, or "".
std::string Output(const testkit::TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("codec_out", 0) == 0) return e.path().string();
  return "";
}

// The rows of one codec option.
void WalkRows(const std::string& codec) {
  for (const Row& r : kRows) {
    if (r.codec != codec) continue;
    SCOPED_TRACE(r.label);
    testkit::TempDir dir;
    fs::create_symlink(testkit::media(r.raw), dir / r.raw);
    testkit::Program p;
    p.argv = {VIDRIG_BIN, "-vpue", r.codec, "-skip1", "-max6", r.raw};
    p.cwd = dir.path();
    p.bound_s = 240;
    const testkit::Outcome o = testkit::run(p);
    const std::string said = o.out + o.err;
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "\n" << said;
    const std::string file = Output(dir);
    if (!r.encoded) {
      EXPECT_EQ(o.status, 1) << said;
      EXPECT_NE(
          said.find("channel 0: the encoder refuses " + std::to_string(r.w) + "x" + std::to_string(r.h) + " pictures"),
          std::string::npos)
          << said;
      EXPECT_EQ(file, "") << "a channel that wrote nothing left its file";
      continue;
    }
    EXPECT_EQ(o.status, 0) << said;
    EXPECT_EQ(said.find("error"), std::string::npos) << said;
    ASSERT_NE(file, "") << said;
    // ffprobe: the six pictures asked for (the three loaded, twice), at the input's size.
    const testkit::Probed got = testkit::probe_video(file);
    EXPECT_EQ(got.pictures, 6);
    EXPECT_EQ(got.width, r.w);
    EXPECT_EQ(got.height, r.h);
  }
}

// One table, walked by codec (each codec's rows a test of its own, so that
// they may run side by side).
TEST(PictureSizes, H264EncoderMode) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("-h264");
}
TEST(PictureSizes, HevcEncoderMode) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("-hevc");
}
TEST(PictureSizes, Av1EncoderMode) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("-av1");
}

}  // namespace
