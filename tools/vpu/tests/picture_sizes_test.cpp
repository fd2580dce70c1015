// vidrig -vpue at every picture size, with ffprobe as the judge: QCIF, PAL,
// 854x480 and widths that are not multiples of 16 or 32 end 0 with every
// picture encoded; the smallest size each of the engine's encoders takes too;
// sizes below it and odd sizes end 1 with the channel's line and no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];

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

// vidrig run in `dir` with `words`.
testkit::Outcome Vidrig(const testkit::TempDir& dir, std::vector<std::string> words) {
  testkit::Program p;
  p.argv = {VIDRIG_BIN};
  p.argv.insert(p.argv.end(), words.begin(), words.end());
  p.cwd = dir.path();
  p.bound_s = 240;
  return testkit::run(p);
}

// The rows of one codec option.
void WalkRows(const std::string& codec) {
  for (const Row& r : kRows) {
    if (r.codec != codec) continue;
    SCOPED_TRACE(r.label);
    testkit::TempDir dir;
    fs::create_symlink(testkit::media(r.raw), dir / r.raw);
    const testkit::Outcome o = Vidrig(dir, {"-vpue", r.codec, "-skip1", "-max6", r.raw});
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

// Raw pictures whose bytes a single-precision product of the sides gets
// wrong (past 2^24 it rounds by 2 bytes): each is read whole, from where it
// begins in the file. Flat pictures of three colours each, which the
// encoder at QP 1 gives back exactly, so that ffmpeg's decode of the stream
// matches the source picture for picture (MD5 of each). With the sizes
// rounded, the pictures after the first begin a few bytes late and the last
// one is never loaded (the stream cycles two: the first comes again). 4730x4730 is the smallest
// square of even sides that float rounds.
struct LargeRow {
  const char* label;
  int w, h;
  int pixfmt;  // the raw name's pixel type
  const char* ffmpeg_pix_fmt;
};

const LargeRow kLargeRows[] = {
    {"I420 4730x4730 (float: 33559352 bytes of 33559350)", 4730, 4730, 0, "yuv420p"},
    {"NV12 8190x2734 (float: 33587192 bytes of 33587190)", 8190, 2734, 1, "nv12"},
};

// Writes three flat pictures of `r` to `path`: 8-bit 4:2:0, planar or with
// the chroma interleaved.
void WriteFlatPictures(const LargeRow& r, const std::string& path) {
  const size_t luma = size_t(r.w) * size_t(r.h), chroma = size_t(r.w / 2) * size_t(r.h / 2);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const unsigned char colours[3][3] = {{40, 100, 160}, {120, 60, 200}, {200, 150, 90}};
  std::vector<unsigned char> plane;
  for (const auto& c : colours) {
    plane.assign(luma, c[0]);
    ASSERT_EQ(std::fwrite(plane.data(), 1, luma, f), luma);
    if (r.pixfmt == 0) {
      plane.assign(chroma, c[1]);
      ASSERT_EQ(std::fwrite(plane.data(), 1, chroma, f), chroma);
      plane.assign(chroma, c[2]);
      ASSERT_EQ(std::fwrite(plane.data(), 1, chroma, f), chroma);
    } else {
      plane.resize(2 * chroma);
      for (size_t i = 0; i < 2 * chroma; i += 2) plane[i] = c[1], plane[i + 1] = c[2];
      ASSERT_EQ(std::fwrite(plane.data(), 1, 2 * chroma, f), 2 * chroma);
    }
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// The MD5 of each picture ffmpeg reads from `input` (options before -i).
std::vector<std::string> PictureMd5s(const std::string& input) {
  const std::string out = testkit::tool_output("ffmpeg -v error -nostdin " + input + " -f framemd5 -");
  std::vector<std::string> md5s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
  for (std::string& m : md5s) m.erase(0, m.find_first_not_of(' '));
  return md5s;
}

TEST(PictureSizes, RawPicturesPastFloatPrecisionAreReadWhole) {
  for (const LargeRow& r : kLargeRows) {
    SCOPED_TRACE(r.label);
    testkit::TempDir dir;
    const std::string size = std::to_string(r.w) + "_" + std::to_string(r.h);
    const std::string raw = "big_" + size + "_" + std::to_string(r.pixfmt) + ".yuv";
    WriteFlatPictures(r, dir / raw);
    const testkit::Outcome o = Vidrig(dir, {"-vpue", "-h264", "-skip1", "-max3", "-qpmin1", "-qpmax1", raw});
    const std::string said = o.out + o.err;
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "\n" << said;
    EXPECT_EQ(o.status, 0) << said;
    EXPECT_EQ(said.find("error"), std::string::npos) << said;
    // The three pictures loaded (the preload's end reads 0 bytes after them).
    EXPECT_NE(said.find("load file failed [0][frame num:3]"), std::string::npos) << said;
    const std::string file = Output(dir);
    ASSERT_NE(file, "") << said;
    const std::vector<std::string> source =
        PictureMd5s(std::string("-f rawvideo -pix_fmt ") + r.ffmpeg_pix_fmt + " -s " + std::to_string(r.w) + "x" +
                    std::to_string(r.h) + " -i '" + (dir / raw) + "' -pix_fmt yuv420p");
    ASSERT_EQ(source.size(), 3u);
    fs::remove(dir / raw);
    const std::vector<std::string> got = PictureMd5s("-i '" + file + "'");
    EXPECT_EQ(got, source) << said;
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
