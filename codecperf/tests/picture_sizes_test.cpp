// codecmill's encoders at every picture size, on both back ends (FFmpeg and
// -qvs), with ffprobe as the judge: QCIF, PAL, 854x480 and widths that are not
// multiples of 16 or 32 end 0 with every picture present; the smallest size
// each encoder takes too; sizes below it and odd sizes (which no 4:2:0 encoder
// takes, the ffmpeg tool's included) end 1 with a line naming the size and
// the encoder's rule, and leave no file. The sanitizer builds take a sample of
// each encoder's rows spread over them (the kit's walk_takes).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char CODECMILL_BIN[];

namespace {

namespace fs = std::filesystem;

// How a back end ends a row: every picture encoded, or the size refused.
enum class Ends { kEncoded, kRefused };

struct Row {
  const char* label;
  const char* input;  // a clip of the test media (3 pictures), then codecmill's input options
  int w, h;
  const char* codec;
  Ends ffmpeg, qvs;
  const char* qvs_smallest;  // the engine's smallest size, named when it refuses
};

const Row kRows[] = {
    {"QCIF, H.264", "sz_176x144.y4m", 176, 144, "h264_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"QCIF, HEVC", "sz_176x144.y4m", 176, 144, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"QCIF, AV1", "sz_176x144.y4m", 176, 144, "av1_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"PAL, HEVC", "sz_720x576.y4m", 720, 576, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"PAL, AV1", "sz_720x576.y4m", 720, 576, "av1_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"854x480, H.264", "sz_854x480.y4m", 854, 480, "h264_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"854x480, HEVC", "sz_854x480.y4m", 854, 480, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"854x480, AV1", "sz_854x480.y4m", 854, 480, "av1_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"72x40, H.264", "sz_72x40.y4m", 72, 40, "h264_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"72x40, HEVC", "sz_72x40.y4m", 72, 40, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"72x40, AV1 (under 64 lines)", "sz_72x40.y4m", 72, 40, "av1_qvenc", Ends::kRefused, Ends::kRefused, "64x64"},
    {"66x34, HEVC", "sz_66x34.y4m", 66, 34, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"66x34, AV1 (under 64 lines)", "sz_66x34.y4m", 66, 34, "av1_qvenc", Ends::kRefused, Ends::kRefused, "64x64"},
    {"98x66, AV1", "sz_98x66.y4m", 98, 66, "av1_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"raw I420 854x480, HEVC", "sz_854_480_0.yuv -s 854*480 -f I420", 854, 480, "hevc_qvenc", Ends::kEncoded,
     Ends::kEncoded, ""},
    {"raw NV12 72x40, HEVC", "sznv_72_40_1.yuv -s 72*40 -f NV12", 72, 40, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded,
     ""},
    // The smallest each encoder takes, and a size below it.
    {"2x2, H.264 (libx264's smallest; under the engine's)", "sz_2x2.y4m", 2, 2, "h264_qvenc", Ends::kEncoded,
     Ends::kRefused, "16x16"},
    {"16x16, H.264", "sz_16x16.y4m", 16, 16, "h264_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"16x16, HEVC (the smallest)", "sz_16x16.y4m", 16, 16, "hevc_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"14x14, HEVC (under the smallest)", "sz_14x14.y4m", 14, 14, "hevc_qvenc", Ends::kRefused, Ends::kRefused, "16x16"},
    {"64x64, AV1 (the smallest)", "sz_64x64.y4m", 64, 64, "av1_qvenc", Ends::kEncoded, Ends::kEncoded, ""},
    {"62x64, AV1 (under the smallest)", "sz_62x64.y4m", 62, 64, "av1_qvenc", Ends::kRefused, Ends::kRefused, "64x64"},
    // Odd sizes: no 4:2:0 encoder takes them.
    {"odd height 176x145, H.264", "sz_176x145.y4m", 176, 145, "h264_qvenc", Ends::kRefused, Ends::kRefused, "16x16"},
    {"odd height 176x145, HEVC", "sz_176x145.y4m", 176, 145, "hevc_qvenc", Ends::kRefused, Ends::kRefused, "16x16"},
    {"odd height 176x145, AV1", "sz_176x145.y4m", 176, 145, "av1_qvenc", Ends::kRefused, Ends::kRefused, "64x64"},
    {"odd width 175x144, H.264", "sz_175x144.y4m", 175, 144, "h264_qvenc", Ends::kRefused, Ends::kRefused, "16x16"},
};

// The line of the FFmpeg path's encoder that refuses a size, with the
// outside encoder's rule.
std::string FfmpegRefusal(const Row& r) {
  const std::string codec = r.codec;
  const char* rule =
      codec == "h264_qvenc"   ? "(libx264) refuses %dx%d pictures: it takes an even width and height from 2x2"
      : codec == "hevc_qvenc" ? "(libx265) refuses %dx%d pictures: it takes an even width and height from 16x16"
                              : "(libsvtav1) refuses %dx%d pictures: it takes an even width and height from 64x64";
  char text[200];
  std::snprintf(text, sizeof text, rule, r.w, r.h);
  return "Error: the " + codec + " encoder " + text + "\n";
}

// The stream's extension: what ffprobe reads it by.
std::string Extension(const std::string& codec) {
  return codec == "h264_qvenc" ? ".h264" : codec == "hevc_qvenc" ? ".hevc" : ".obu";
}

testkit::Program Mill(const Row& r, bool qvs, const testkit::TempDir& dir) {
  testkit::Program p;
  p.argv = {"/bin/sh", "-c",
            "exec " + std::string(CODECMILL_BIN) + " -i " + testkit::media(r.input) + " -c:v " + r.codec +
                (qvs ? " -qvs" : "") + " -o o%d" + Extension(r.codec)};
  p.cwd = dir.path();
  p.bound_s = 240;
  return p;
}

// The rows of one encoder, both back ends of a row at once.
void WalkRows(const std::string& codec) {
  std::vector<const Row*> rows;
  for (const Row& r : kRows)
    if (r.codec == codec) rows.push_back(&r);
  for (size_t k = 0; k < rows.size(); ++k) {
    if (!testkit::walk_takes(k, rows.size(), 2)) continue;
    const Row& r = *rows[k];
    testkit::TempDir ff_dir, qvs_dir;
    const std::vector<testkit::Outcome> runs = testkit::run_all({Mill(r, false, ff_dir), Mill(r, true, qvs_dir)});
    for (const bool qvs : {false, true}) {
      SCOPED_TRACE(std::string(r.label) + (qvs ? ", -qvs" : ", FFmpeg"));
      const testkit::Outcome& o = runs[qvs ? 1 : 0];
      const std::string said = o.out + o.err;
      const std::string file = (qvs ? qvs_dir : ff_dir) / ("o_000" + Extension(r.codec));
      ASSERT_TRUE(o.exited) << "signal " << o.signal << "\n" << said;
      if ((qvs ? r.qvs : r.ffmpeg) == Ends::kRefused) {
        EXPECT_EQ(o.status, 1) << said;
        EXPECT_NE(said.find("Error: 1 encoder(s) could not be opened"), std::string::npos) << said;
        if (qvs) {
          const std::string line = "encoder refuses " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                                   " pictures: it takes an even width and height from " + r.qvs_smallest;
          EXPECT_NE(said.find(line), std::string::npos) << said;
        } else {
          // FFmpeg's error says nothing of the size: the next line does.
          EXPECT_NE(said.find("Error:avcodec_open2  -"), std::string::npos) << said;
          EXPECT_NE(said.find(FfmpegRefusal(r)), std::string::npos) << said;
        }
        EXPECT_FALSE(fs::exists(file)) << "a run that wrote nothing left its file";
        continue;
      }
      EXPECT_EQ(o.status, 0) << said;
      EXPECT_EQ(o.out.find("Error"), std::string::npos) << o.out;
      EXPECT_EQ(o.out.find("ERROR"), std::string::npos) << o.out;
      ASSERT_TRUE(fs::exists(file)) << said;
      // ffprobe: every picture, at the input's size.
      const testkit::Probed got = testkit::probe_video(file);
      EXPECT_EQ(got.pictures, 3);
      EXPECT_EQ(got.width, r.w);
      EXPECT_EQ(got.height, r.h);
    }
  }
}

// One table, walked by encoder (each encoder's rows a test of its own, so
// that they may run side by side).
TEST(PictureSizes, H264OnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("h264_qvenc");
}
TEST(PictureSizes, HevcOnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("hevc_qvenc");
}
TEST(PictureSizes, Av1OnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  WalkRows("av1_qvenc");
}

}  // namespace
