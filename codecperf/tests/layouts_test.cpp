// codecmill's picture layouts on both back ends (FFmpeg and -qvs), with ffmpeg
// as the judge. Y4M input of every chroma sampling (4:2:0, 4:2:2, 4:4:4, grey)
// and depth (8, 10 bits) through every encoder comes out as its source (PSNR
// against it), beside its twin cut short inside its last picture, which fails
// the run. Streams of those layouts decoded with -host_output_format come out
// byte for byte as ffmpeg writes them in the layout each back end gives. The
// sanitizer builds take a sample of each table spread over it (the kit's
// walk_takes); the plain build every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/streams.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char CODECMILL_BIN[];

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 12;
const char kSource[] = "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 12";

struct MillRun {
  int status = -1;
  std::string out;
};

// The same run on both back ends at once, each in a directory of its own (its
// input named by its full path): the FFmpeg path's first, then -qvs.
constexpr const char* kBackEnds[] = {"FFmpeg", "-qvs"};
std::vector<MillRun> MillBoth(const std::string& words, const testkit::TempDir (&dirs)[2]) {
  std::vector<testkit::Program> programs(2);
  for (int k = 0; k < 2; ++k) {
    programs[k].argv = {"/bin/sh", "-c", "exec " + std::string(CODECMILL_BIN) + " " + (k ? "-qvs " : "") + words};
    programs[k].cwd = dirs[k].path();
    programs[k].bound_s = 300;
  }
  std::vector<MillRun> runs;
  for (const testkit::Outcome& o : testkit::run_all(programs))
    runs.push_back({o.exited ? o.status : 128 + o.signal, o.out + o.err});
  return runs;
}

// ffmpeg with the words given; true when it wrote its output.
bool Ffmpeg(const std::string& words, const std::string& output) {
  testkit::tool_output("ffmpeg -v error -y " + words + " '" + output + "' </dev/null");
  std::error_code ec;
  return fs::file_size(output, ec) > 0 && !ec;
}

// The lowest PSNR of the planes of `decoded` against `source`, both read in
// `layout` (grey: luma alone); 0 when ffmpeg gives none.
double LowestPsnr(const std::string& decoded, const std::string& source, const std::string& layout) {
  const std::string line = testkit::tool_output("ffmpeg -v info -nostats -i '" + decoded + "' -i '" + source +
                                                "' -lavfi '[0:v]format=" + layout + "[a];[1:v]format=" + layout +
                                                "[b];[a][b]psnr' -f null - 2>&1 </dev/null | grep -o 'PSNR .*'");
  if (line.empty()) return 0;
  double lowest = 1000;
  for (const char* plane : {" y:", " u:", " v:"}) {
    const size_t at = line.find(plane);
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 3);
    lowest = std::min(lowest, value.rfind("inf", 0) == 0 ? 1000 : std::atof(value.c_str()));
  }
  return lowest == 1000 && line.find(" y:") == std::string::npos ? 0 : lowest;
}

// ---- Y4M input through the encoders ----

struct Layout {
  const char* label;
  const char* pix_fmt;  // of the Y4M file and of the judge
};

const Layout kLayouts[] = {
    {"4:2:0 8-bit", "yuv420p"},      {"4:2:2 8-bit", "yuv422p"},      {"4:4:4 8-bit", "yuv444p"},
    {"grey 8-bit", "gray"},          {"4:2:0 10-bit", "yuv420p10le"}, {"4:2:2 10-bit", "yuv422p10le"},
    {"4:4:4 10-bit", "yuv444p10le"}, {"grey 10-bit", "gray10le"},
};

struct Encoder {
  const char* name;
  const char* extension;  // what ffmpeg reads the stream by
};

const Encoder kEncoders[] = {{"h264_qvenc", ".h264"}, {"hevc_qvenc", ".hevc"}, {"av1_qvenc", ".obu"}};

// Both back ends encode 8-bit 4:2:0: a picture read right loses little
// (30 dB and more for this source on every plane); one read in another
// layout's shape is noise (under 16 dB on some plane).
constexpr double kRightPsnr = 28;

TEST(Layouts, Y4mOfEveryLayoutIsEncodedAsItsSourceOnBothBackEnds) {
  for (size_t row = 0; row < std::size(kLayouts); ++row) {
    if (!testkit::walk_takes(row, std::size(kLayouts), 2)) continue;
    const Layout& l = kLayouts[row];
    testkit::TempDir dir;
    const std::string y4m = dir / (std::string("in_") + l.pix_fmt + ".y4m");
    ASSERT_TRUE(Ffmpeg(std::string(kSource) + " -pix_fmt " + l.pix_fmt + " -strict -1", y4m)) << l.pix_fmt;
    std::string words = "-i " + y4m;
    for (const Encoder& e : kEncoders) words += std::string(" -c:v ") + e.name + " -o " + e.name + "%d" + e.extension;
    const testkit::TempDir dirs[2];
    const std::vector<MillRun> runs = MillBoth(words, dirs);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(l.label) + ", " + kBackEnds[k]);
      const MillRun& r = runs[k];
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      for (const Encoder& e : kEncoders) {
        SCOPED_TRACE(e.name);
        const std::string out = dirs[k] / (std::string(e.name) + "_000" + e.extension);
        EXPECT_EQ(testkit::probe_video(out).pictures, kPictures);
        EXPECT_GE(LowestPsnr(out, y4m, l.pix_fmt), kRightPsnr);
      }
    }
  }
}

// The damaged twins: the same files cut inside their last picture (which the
// Y4M reader drops without a word). The pictures before it are encoded, and
// the run fails with the line of a pass that ended before the file did.
TEST(Layouts, Y4mCutInsideItsLastPictureFailsOnBothBackEnds) {
  for (size_t row = 0; row < std::size(kLayouts); ++row) {
    if (!testkit::walk_takes(row, std::size(kLayouts), 2)) continue;
    const Layout& l = kLayouts[row];
    testkit::TempDir dir;
    const std::string y4m = dir / "cut.y4m";
    ASSERT_TRUE(Ffmpeg(std::string(kSource) + " -pix_fmt " + l.pix_fmt + " -strict -1", y4m)) << l.pix_fmt;
    fs::resize_file(y4m, fs::file_size(y4m) - 1000);
    const testkit::TempDir dirs[2];
    const std::vector<MillRun> runs = MillBoth("-i " + y4m + " -c:v h264_qvenc -o o%d.h264", dirs);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(l.label) + ", " + kBackEnds[k]);
      const MillRun& r = runs[k];
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("Error: 1 pass(es) over the input ended before the end of the file"), std::string::npos)
          << r.out;
      EXPECT_EQ(testkit::probe_video(dirs[k] / "o_000.h264").pictures, kPictures - 1) << r.out;
    }
  }
}

// ---- streams decoded to host pictures ----

struct Stream {
  const char* label;
  const char* pix_fmt;   // the stream's
  const char* encoding;  // ffmpeg's words that make it
  const char* file;
  // What each back end gives, as ffmpeg's words that write it.
  const char* ffmpeg_gives;
  const char* qvs_gives;
  const char* qvs_says;  // "": -qvs gives the stream's layout; else the layout it says it gives instead
};

#define X265 "-c:v libx265 -preset veryfast -x265-params log-level=error:pools=1:frame-threads=1"
#define X264 "-c:v libx264 -preset veryfast -threads 1"

const Stream kStreams[] = {
    {"H.264 4:2:0 8-bit", "yuv420p", X264, "h264_420.mp4", "-pix_fmt nv12", "-pix_fmt nv12", ""},
    {"H.264 4:2:0 8-bit full range", "yuvj420p", X264, "h264_420j.mp4", "-pix_fmt yuvj420p",
     "-vf scale=out_range=full -pix_fmt nv12", ""},
    {"HEVC 4:2:0 10-bit", "yuv420p10le", X265, "hevc_420p10.mp4", "-pix_fmt p010le", "-pix_fmt yuv420p", "I420"},
    {"H.264 4:2:2 8-bit", "yuv422p", X264, "h264_422.mp4", "-pix_fmt yuv422p", "-pix_fmt nv12", "NV12"},
    {"H.264 4:4:4 8-bit", "yuv444p", X264, "h264_444.mp4", "-pix_fmt yuv444p", "-pix_fmt nv12", "NV12"},
    {"H.264 4:2:2 10-bit", "yuv422p10le", X264, "h264_422p10.mp4", "-pix_fmt yuv422p10le", "-pix_fmt nv12", "NV12"},
    {"HEVC 4:2:2 10-bit", "yuv422p10le", X265, "hevc_422p10.mp4", "-pix_fmt yuv422p10le", "-pix_fmt nv12", "NV12"},
    {"HEVC 4:4:4 8-bit", "yuv444p", X265, "hevc_444.mp4", "-pix_fmt yuv444p", "-pix_fmt nv12", "NV12"},
    {"HEVC 4:4:4 10-bit", "yuv444p10le", X265, "hevc_444p10.mp4", "-pix_fmt yuv444p10le", "-pix_fmt nv12", "NV12"},
    {"HEVC grey 8-bit", "gray", X265, "hevc_gray.mp4", "-pix_fmt gray", "-pix_fmt nv12", "NV12"},
    {"HEVC grey 10-bit", "gray10le", X265, "hevc_gray10.mp4", "-pix_fmt gray10le", "-pix_fmt nv12", "NV12"},
    {"AV1 4:4:4 8-bit", "yuv444p", "-c:v libaom-av1 -cpu-used 8 -threads 1", "av1_444.ivf", "-pix_fmt yuv444p",
     "-pix_fmt nv12", "NV12"},
};

TEST(Layouts, HostPicturesOfEveryLayoutAreWhatFfmpegWritesInTheirFormat) {
  for (size_t row = 0; row < std::size(kStreams); ++row) {
    if (!testkit::walk_takes(row, std::size(kStreams), 3)) continue;
    const Stream& s = kStreams[row];
    testkit::TempDir dir;
    const std::string stream = dir / s.file;
    ASSERT_TRUE(Ffmpeg(std::string(kSource) + " -pix_fmt " + s.pix_fmt + " " + s.encoding, stream)) << s.file;
    const testkit::TempDir dirs[2];
    const std::vector<MillRun> runs = MillBoth("-host_output_format -i " + stream + " -o d%d.yuv", dirs);
    for (int k = 0; k < 2; ++k) {
      const bool qvs = k == 1;
      SCOPED_TRACE(std::string(s.label) + ", " + kBackEnds[k]);
      const MillRun& r = runs[k];
      const std::string gives = qvs ? s.qvs_gives : s.ffmpeg_gives;
      const std::string want = dirs[k] / "want.yuv";
      ASSERT_TRUE(Ffmpeg("-i '" + stream + "' " + gives + " -f rawvideo", want));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      // What the engine cannot write is said at the start.
      const bool says = qvs && *s.qvs_says;
      EXPECT_EQ(r.out.find("-host_output_format gives") != std::string::npos, says) << r.out;
      if (says) {
        const std::string line =
            std::string("-host_output_format gives ") + s.qvs_says + " pictures, not the stream's ";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
      }
      const auto got = testkit::read_file(dirs[k] / "d_000.yuv");
      // The engine's pictures of a grey stream keep its range, their chroma
      // neutral: ffmpeg's own conversion of a full-range grey picture to
      // NV12 writes its chroma as 0 (the kit's judge of such pictures).
      if (qvs && std::string(s.pix_fmt).rfind("gray", 0) == 0) {
        EXPECT_EQ(testkit::engine_grey_differs(stream, got, 160, 120, 1), "");
        continue;
      }
      const auto expected = testkit::read_file(want);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the pictures differ from ffmpeg's " << gives;
    }
  }
}

// The damaged twin: a 4:2:2 10-bit stream cut inside its last picture (an MP4
// whose index comes first: the reader flags the sample cut short) fails the
// run on both back ends, host pictures or not.
TEST(Layouts, HostPicturesOfACutStreamFailOnBothBackEnds) {
  testkit::TempDir dir;
  const std::string stream = dir / "cut.mp4";
  ASSERT_TRUE(Ffmpeg(std::string(kSource) + " -pix_fmt yuv422p10le " X265 " -movflags +faststart", stream));
  fs::resize_file(stream, fs::file_size(stream) - 100);
  const testkit::TempDir dirs[2];
  const std::vector<MillRun> runs = MillBoth("-host_output_format -i " + stream + " -o d%d.yuv", dirs);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(kBackEnds[k]);
    EXPECT_EQ(runs[k].status, 1) << runs[k].out;
    EXPECT_NE(runs[k].out.find("Error: "), std::string::npos) << runs[k].out;
  }
}

}  // namespace
