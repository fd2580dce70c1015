// codecmill end to end: every input kind, exit statuses, frame counts, CSV
// rows, channel wiring and pacing. Outputs are judged with ffprobe.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "clips.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/process.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char CODECMILL_BIN[];

namespace {

struct Result {
  int status = -1;
  std::string out;
  double seconds = 0;
  std::string err;
};

// Runs codecmill in `dir` with the given arguments (shell words) and
// environment settings (VAR=value words) through the test kit's runner; a run
// that has not ended after `limit_s` seconds is killed (status 124, as
// timeout(1) answers), one ended by signal N has status 128 + N.
Result RunMill(const testkit::TempDir& dir, const std::string& words, int limit_s = 450, const std::string& env = "") {
  testkit::Program p;
  p.argv = {"/bin/sh", "-c", env + " exec " + CODECMILL_BIN + " " + words};
  p.cwd = dir.path();
  p.bound_s = limit_s;
  const testkit::Outcome o = testkit::run(p);
  Result r;
  r.status = o.timed_out ? 124 : o.exited ? o.status : 128 + o.signal;
  r.out = o.out;
  r.err = o.err;
  r.seconds = o.seconds;
  return r;
}

// The rows of a table of runs this build runs: every row in the plain build;
// in the sanitizer builds, whose runs take several times longer, a third of
// them spread over the table, the first among them (testkit/tables.h). Each
// row taken is checked as in the plain build.
template <typename Row, size_t N>
std::vector<Row> Taken(const Row (&rows)[N]) {
  std::vector<Row> taken;
  for (size_t k = 0; k < N; ++k)
    if (testkit::walk_takes(k, N, (N + 2) / 3)) taken.push_back(rows[k]);
  return taken;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

// The frame column of every row of a CSV file whose first column is `cls`.
std::vector<int> Column(const std::string& path, const std::string& cls) {
  std::vector<int> v;
  auto bytes = testkit::read_file(path);
  for (auto& l : Lines(std::string(bytes.begin(), bytes.end())))
    if (l.rfind(cls + ",", 0) == 0) v.push_back(std::atoi(l.substr(l.rfind(',') + 1).c_str()));
  return v;
}

TEST(CodecmillRun, EveryInputKindEncodesEveryFrame) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    std::string words;
    int decoders;
  } cases[] = {
      {"mp4", "-i " + testkit::media("clip.mp4"), 1},
      {"mkv", "-i " + testkit::media("clip.mkv"), 1},
      {"hevc elementary", "-i " + testkit::media("clip.hevc"), 1},
      {"y4m", "-i " + testkit::media("clip.y4m"), 0},
      {"raw nv12", "-i " + testkit::media("clip_320x240_nv12.yuv") + " -s 320*240 -f NV12", 0},
      {"raw i420", "-i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f I420", 0},
      {"mkv, runtime back ends", "-qvs -i " + testkit::media("clip.mkv"), 1},
      {"av1 ivf, runtime back ends", "-qvs -i " + testkit::media("clip.ivf"), 1},
      {"y4m, runtime encoder", "-qvs -i " + testkit::media("clip.y4m"), 0},
      {"raw i420, runtime encoder", "-qvs -i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f I420", 0},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result r = RunMill(dir, c.words + " -c:v h264_qvenc -o out.264");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testkit::probe_video(dir / "out.264").pictures, 30);
    EXPECT_EQ(Column(dir / "chl_d_e_fps.csv", "decoder"), std::vector<int>(c.decoders, 30));
    EXPECT_EQ(Column(dir / "chl_d_e_fps.csv", "encoder"), std::vector<int>{28});
    EXPECT_EQ(Column(dir / "all_d_e_fps.csv", "encoder"), std::vector<int>{30});
    EXPECT_NE(r.out.find("all ,encoder : frame=30,"), std::string::npos) << r.out;
  }
}

TEST(CodecmillRun, FailuresEndWithStatus255OrZero) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  testkit::tool_output("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 5 -c:v mpeg4 '" +
                       (dir / "m4.avi") + "'");
  struct Case {
    const char* label;
    std::string words;
    int status;
    std::string message;
  } cases[] = {
      {"no arguments", "", 255, ""},
      {"missing file", "-i " + (dir / "nothing.mp4") + " -c:v h264_qvenc", 255, ""},
      {"unsupported codec", "-i " + (dir / "m4.avi") + " -c:v h264_qvenc", 255, "Error:not suport codec 12"},
      {"missing file, runtime back ends", "-qvs -i " + (dir / "nothing.mkv") + " -c:v h264_qvenc", 255, ""},
      {"unsupported codec, runtime back ends", "-qvs -i " + (dir / "m4.avi") + " -c:v h264_qvenc", 255,
       "Error:not suport codec 12"},
      {"missing y4m file", "-i " + (dir / "nothing.y4m") + " -c:v h264_qvenc", 255,
       "ERROR:can not open file \nERROR:" + (dir / "nothing.y4m") + ": No such file or directory\n"},
      {"no decoder opens", "-i " + testkit::media("clip.mp4") + " -decoder_rp 0 -c:v h264_qvenc", 255,
       "Error: no decoder could be opened"},
      {"raw without a size", "-i " + testkit::media("clip_320x240.yuv") + " -c:v h264_qvenc", 255,
       "raw input needs its size"},
      {"help", "-help", 0, "-i input file"},
      {"help holds its own lines only", "-help", 0, "-encoder_rp  encoder repeated number \n-rcm  VBR CBR CRF \n"},
      // Refused before any stage is created, each count named as typed.
      {"absurd decoder count", "-i " + testkit::media("clip.mp4") + " -decoder_rp 2147483647 -o d%d.yuv", 255,
       "Error: -decoder_rp 2147483647: at most 512 decoders"},
      {"one decoder too many", "-i " + testkit::media("clip.mp4") + " -decoder_rp 513", 255,
       "Error: -decoder_rp 513: at most 512 decoders"},
      {"a decoder count beyond int", "-i " + testkit::media("clip.mp4") + " -decoder_rp 9999999999999 -o d%d.yuv", 255,
       "Error: -decoder_rp 9999999999999: at most 512 decoders"},
      {"a width that wraps to 320 as an int",
       "-i " + testkit::media("clip_320x240.yuv") + " -s 4294967616*240 -f I420 -c:v h264_qvenc -o o%d.264", 255,
       "Error: -s 4294967616*240: the number does not fit an int"},
      {"a pass count that wraps to 2 as an int",
       "-stream_loop 4294967298 -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -o o%d.264", 255,
       "Error: -stream_loop 4294967298: the number does not fit an int"},
      {"absurd encoder count", "-i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -encoder_rp 2147483647", 255,
       "Error: -encoder_rp 2147483647 with 1 -c:v name(s) makes 2147483647 encoders: at most 512"},
      {"an encoder count that wraps to 1 as an int",
       "-i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -encoder_rp 4294967297", 255,
       "Error: -encoder_rp 4294967297 with 1 -c:v name(s) makes 4294967297 encoders: at most 512"},
      {"absurd encoder count, runtime back ends",
       "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -encoder_rp 513", 255, "at most 512"},
      {"three codec names of 171 encoders, runtime back ends",
       "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -c:v hevc_qvenc -c:v av1_qvenc -encoder_rp 171", 255,
       "makes 513 encoders: at most 512"},
      {"raw pictures of a size FFmpeg refuses",
       "-i " + testkit::media("clip_320x240.yuv") + " -s 16384*16384 -f I420 -c:v h264_qvenc", 255,
       "Error: raw input of 16384x16384 pictures cannot be read: FFmpeg refuses the size"},
      {"missing raw file ends at once", "-i " + (dir / "none.yuv") + " -s 320*240 -c:v h264_qvenc", 1,
       "all ,encoder : frame=0,"},
      {"missing raw file, runtime encoder", "-qvs -i " + (dir / "none.yuv") + " -s 320*240 -c:v h264_qvenc", 1,
       "all ,encoder : frame=0,"},
      {"10-bit RGB raw input",
       "-i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f R10G10B10A2 -c:v h264_qvenc", 255,
       "pixel format R10G10B10A2 (65520) cannot be read"},
      {"10-bit BGR raw input, runtime encoder",
       "-qvs -i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f B10G10R10A2 -c:v h264_qvenc", 255,
       "pixel format B10G10R10A2 (65521) cannot be read"},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    Result r = RunMill(dir, c.words);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// A count up to the limit runs: 512 decoders of a tiny clip (the engine takes
// as many channels from vidrig).
TEST(CodecmillRun, CountsUpToTheLimitsRun) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  Result r = RunMill(dir, "-i " + testkit::media("cm_2x2.h264") + " -decoder_rp 512", 600);
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.out.find("all ,decoder : frame=5120,"), std::string::npos);
}

// PSNR of an encoded file against a source clip, both as 8-bit 4:2:0.
double Psnr(const std::string& file, const std::string& source) {
  std::string out = testkit::tool_output("ffmpeg -nostdin -i '" + file + "' -i '" + source +
                                         "' -lavfi '[1:v]format=yuv420p[ref];[0:v][ref]psnr' -f null - 2>&1 | grep -o "
                                         "'average:[0-9.inf]*'");
  if (out.find("inf") != std::string::npos) return 1000.0;
  return out.size() > 8 ? std::atof(out.c_str() + 8) : 0.0;
}

// 10-bit raw, Y4M and compressed input on both back ends, and streams of
// another layout than 8-bit 4:2:0: every picture, with its content, in every
// output.
TEST(CodecmillRun, TenBitInputKeepsItsPictures) {
  TESTKIT_REQUIRE_MEDIA();
  const std::string p010 = "-i " + testkit::media("cm_p010_320x240.yuv") + " -s 320*240 -f P010";
  const std::string i010 = "-i " + testkit::media("cm_i010_320x240.yuv") + " -s 320*240 -f I010";
  const std::string y4m = "-i " + testkit::media("cm_10bit.y4m");
  struct Case {
    const char* label;
    std::string words;
    std::string codec = "h264_qvenc";
    int stages = 1;  // decoders and encoders per codec
  } cases[] = {
      {"raw P010", p010},
      {"raw P010, runtime encoder", "-qvs " + p010},
      {"raw I010", i010},
      {"raw I010, runtime encoder", "-qvs " + i010},
      {"10-bit y4m", y4m},
      {"10-bit y4m, runtime encoder", "-qvs " + y4m},
      {"HEVC Main10, host output, two decoders and encoders, runtime back ends",
       "-qvs -host_output_format -i " + testkit::media("cm_h10.mp4"), "h264_qvenc", 2},
      {"H.264 High10 to HEVC, runtime back ends", "-qvs -i " + testkit::media("cm_h264_10.mp4"), "hevc_qvenc"},
      {"10-bit AV1, runtime back ends", "-qvs -i " + testkit::media("cm_av1_10.ivf")},
      {"H.264 4:2:2, runtime back ends", "-qvs -i " + testkit::media("cm_h264_422.mp4")},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    const std::string n = std::to_string(c.stages);
    Result r =
        RunMill(dir, c.words + " -decoder_rp " + n + " -c:v " + c.codec + " -encoder_rp " + n + " -o out%d.264", 240);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("create bufsize 614400"), std::string::npos) << r.out;
    for (int k = 0; k < c.stages; ++k) {
      const std::string out = dir / ("out_00" + std::to_string(k) + ".264");
      EXPECT_EQ(testkit::probe_video(out).pictures, 10) << out;
      EXPECT_GT(Psnr(out, testkit::media("cm_10bit.y4m")), 30.0) << out;
    }
  }
}

// 10-bit host output of the FFmpeg decoder: ffmpeg's own P010 bytes.
TEST(CodecmillRun, TenBitHostOutputIsP010) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  Result r = RunMill(dir, "-i " + testkit::media("cm_h10.mp4") + " -host_output_format -o d10.raw", 240);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Failed to get HW surface format"), std::string::npos) << r.out;
  testkit::tool_output("ffmpeg -nostdin -v error -i '" + testkit::media("cm_h10.mp4") +
                       "' -pix_fmt p010le -f rawvideo '" + (dir / "ref.raw") + "'");
  const auto got = testkit::read_file(dir / "d10.raw");
  const auto want = testkit::read_file(dir / "ref.raw");
  EXPECT_EQ(want.size(), 10u * 320 * 240 * 3);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "decoded bytes differ from ffmpeg's p010le";
}

// Damaged, resized, tiny and empty input: every run ends within its bound,
// with the pictures ffprobe finds, and fails where a picture was lost or a
// stage never opened, saying why.
TEST(CodecmillRun, DamagedResizedAndEmptyInputEnd) {
  TESTKIT_REQUIRE_MEDIA();
  const int cut_frames = testkit::probe_video(testkit::media("cm_cut.h264")).pictures;
  ASSERT_GT(cut_frames, 0);
  const int cut_packets = testkit::probe_video(testkit::media("cm_cut.h264")).packets;
  ASSERT_GT(cut_packets, cut_frames);
  const std::string cut_lost = "\nError: decoder_000: " + std::to_string(cut_packets - cut_frames) +
                               " picture(s) of the packets handed in never came out\n";
  const int av1_frames = testkit::probe_video(testkit::media("cm_av1_damaged.ivf")).pictures;
  ASSERT_GT(av1_frames, 0);
  ASSERT_LT(av1_frames, 30);
  const std::string av1_lost = std::to_string(30 - av1_frames);
  struct Case {
    const char* label;
    std::string words;
    int status;
    int frames;  // pictures in out.264, -1: no output file
    std::string message;
    std::string codec = "h264_qvenc";
    std::string env = "";
  } cases[] = {
      // Packets the decoder could not decode, said alike by both back ends.
      {"damaged AV1 stream", "-i " + testkit::media("cm_av1_damaged.ivf"), 1, av1_frames,
       "decoder_000: " + av1_lost + " packet(s) refused by the decoder (error -1094995529), " + av1_lost +
           " picture(s) were not decoded\n"},
      {"damaged AV1 stream, runtime back ends", "-qvs -i " + testkit::media("cm_av1_damaged.ivf"), 1, av1_frames,
       "Error: decoder_000: the engine reported " + av1_lost + " decode error(s) (error 10005), " + av1_lost +
           " picture(s) were not decoded\n"},
      // The raw pictures' upload graph cannot be built (no card): the graph
      // is named, and the encoders, never opened, leave no file.
      {"raw input that cannot be uploaded", "-i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f I420", 1, -1,
       "\nError: the upload graph of the raw input could not be built (", "h264_qvenc", "HX_FAULTS=hxGetDeviceCount:1"},
      // The pictures before the first key frame never come out: said, and the
      // run fails; the others are delivered.
      // The engine reports the pictures it owes and never gave as a decode error.
      {"stream cut before its first key frame, runtime back ends", "-qvs -i " + testkit::media("cm_cut.h264"), 1,
       cut_frames, " " + std::to_string(cut_packets - cut_frames) + " picture(s) were not decoded\n"},
      {"stream cut before its first key frame", "-i " + testkit::media("cm_cut.h264"), 1, cut_frames, cut_lost},
      {"hevc from 320x240 to 640x360, runtime back ends", "-qvs -i " + testkit::media("cm_splice.hevc"), 1, 15,
       "encoder_000: 15 picture(s) of another size than the encoder's were not encoded"},
      {"h264 in three sizes, runtime back ends", "-qvs -i " + testkit::media("cm_splice3.h264"), 1, 15,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      {"h264 in four sizes, runtime back ends", "-qvs -i " + testkit::media("cm_splice4.h264"), 1, 10,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      {"h264 in three sizes", "-i " + testkit::media("cm_splice3.h264"), 1, 15,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      {"h264 in four sizes", "-i " + testkit::media("cm_splice4.h264"), 1, 10,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      {"h264 in four sizes, host pictures", "-host_output_format -i " + testkit::media("cm_splice4.h264"), 1, 10,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      // An encoder that opens on its first picture and cannot.
      {"negative bit rate: the encoder cannot open", "-i " + testkit::media("clip.mp4") + " -b:v -1000", 1, -1,
       "Error: 1 encoder(s) could not be opened"},
      {"raw pictures of an odd width: the encoder cannot open",
       "-i " + testkit::media("clip_320x240.yuv") + " -s 321*240", 1, -1, "Error: 1 encoder(s) could not be opened"},
      {"18x10 clip: the runtime encoder refuses the size", "-qvs -i " + testkit::media("cm_v18x10.h264"), 1, -1,
       "Error: 1 encoder(s) could not be opened"},
      {"empty raw file", "-i " + testkit::media("cm_empty.yuv") + " -s 320*240", 1, 0,
       "Error: no picture was read from the input"},
      {"empty raw file, runtime encoder", "-qvs -i " + testkit::media("cm_empty.yuv") + " -s 320*240", 1, 0,
       "Error: no picture was read from the input"},
      {"y4m pictures larger than -s, runtime encoder", "-qvs -i " + testkit::media("clip.y4m") + " -s 176*144", 1, 0,
       "encoder_000: 30 picture(s) of another size than the encoder's were not encoded"},
      // Packets of a few bytes (clean under AddressSanitizer too).
      {"still scene, runtime back ends", "-qvs -i " + testkit::media("cm_still.h264"), 0, 30,
       "all ,encoder : frame=30,"},
      {"2x2 clip: the runtime encoder refuses the size", "-qvs -i " + testkit::media("cm_2x2.h264"), 1, -1,
       "all ,decoder : frame=10,"},
      // An AV1 encoder that never gets a picture ends as well.
      {"empty raw file, runtime AV1 encoder", "-qvs -i " + testkit::media("cm_empty.yuv") + " -s 320*240", 1, 0,
       "Error: no picture was read from the input", "av1_qvenc"},
      {"y4m pictures larger than -s, runtime AV1 encoder", "-qvs -i " + testkit::media("clip.y4m") + " -s 176*144", 1,
       0, "encoder_000: 30 picture(s) of another size than the encoder's were not encoded", "av1_qvenc"},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result r = RunMill(dir, c.words + " -c:v " + c.codec + " -o out.264", 240, c.env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.frames > 0) {
      EXPECT_EQ(testkit::probe_video(dir / "out.264").pictures, c.frames);
    } else if (c.frames == 0) {
      EXPECT_TRUE(testkit::read_file(dir / "out.264").empty());
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "out.264"));
    }
  }
}

// Files cut short, each beside its whole twin, on both back ends: every
// reader's sign of the cut fails the run, and a run gives the pictures ffmpeg
// decodes of the file. The OBU reader logs on its own context ("Failed to
// get packet for obu"); the Y4M reader drops a picture cut short without a
// word (the file's size tells); the AVI and MP4 readers read a file cut at
// a chunk or sample boundary as a whole one (the AVI's RIFF header tells,
// and where an MP4's index placed its samples).
TEST(CodecmillRun, ACutFileIsSaidByEveryReader) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  const std::string obu = tmp / "whole.obu", avi = tmp / "whole.avi";
  testkit::tool_output("ffmpeg -nostdin -v error -y -i '" + testkit::media("sh_av1.ivf") + "' -c copy -f obu '" + obu +
                       "'");
  testkit::tool_output("ffmpeg -nostdin -v error -y -i '" + testkit::media("sh_idr.mp4") + "' -c copy '" + avi + "'");
  const std::string faststart = tmp / "faststart.mp4";
  testkit::tool_output("ffmpeg -nostdin -v error -y -i '" + testkit::media("sh_idr.mp4") +
                       "' -c copy -movflags +faststart '" + faststart + "'");
  // Where its twelfth sample begins (ffprobe's packet positions).
  const std::vector<long> positions = testkit::probe_video(faststart).positions;
  ASSERT_GT(positions.size(), 12u);
  const long sample = positions[11];
  ASSERT_GT(sample, 0);
  const size_t obu_bytes = testkit::read_file(obu).size();
  ASSERT_GT(obu_bytes, 0u);
  const size_t chunk = clips::AviMiddleChunk(avi);
  ASSERT_GT(chunk, 0u);
  // clip.y4m: 30 pictures of 320x240 I420, each after a "FRAME\n" line.
  const std::string y4m = testkit::media("clip.y4m");
  const std::vector<uint8_t> y4m_data = testkit::read_file(y4m);
  const size_t first = std::string(y4m_data.begin(), y4m_data.end()).find("FRAME\n");
  ASSERT_NE(first, std::string::npos);
  const size_t picture = 6 + 320 * 240 * 3 / 2;
  ASSERT_EQ(y4m_data.size(), first + 30 * picture);
  // Raw files: 30 pictures of 320x240, 4:2:0, back to back.
  const std::string i420 = testkit::media("clip_320x240.yuv"), nv12 = testkit::media("clip_320x240_nv12.yuv");
  const size_t raw_picture = 320 * 240 * 3 / 2;
  const std::string raw_cut = clips::Cut(i420, 20 * raw_picture + 1000, tmp, "inside.yuv");
  const std::string nv12_cut = clips::Cut(nv12, 29 * raw_picture + 1, tmp, "inside_nv12.yuv");
  const std::string as_i420 = " -s 320*240 -f I420", as_nv12 = " -s 320*240 -f NV12";
  struct Row {
    const char* label;
    std::string file;
    bool raw;  // pictures straight to the encoder (Y4M, raw)
    int status;
    std::string message;       // in the output ("": no line of an error)
    std::string options = "";  // what a raw file's pictures are
    int pictures = 0;          // the pictures it holds (0: as ffprobe counts them)
  } rows[] = {
      {"whole OBU", obu, false, 0, ""},
      {"OBU cut at 50%", clips::Cut(obu, obu_bytes / 2, tmp, "cut50.obu"), false, 1,
       "the reader (obu) logged 1 error(s) in pass 1: Failed to get packet for obu"},
      {"OBU cut at 70%", clips::Cut(obu, obu_bytes * 7 / 10, tmp, "cut70.obu"), false, 1,
       "Error: the input's reader logged 1 error(s) (the latest: Failed to get packet for obu)"},
      {"whole Y4M", y4m, true, 0, ""},
      {"Y4M cut at a picture boundary", clips::Cut(y4m, first + 20 * picture, tmp, "pictures.y4m"), true, 0, ""},
      {"Y4M cut inside a picture", clips::Cut(y4m, first + 20 * picture + 6 + 1000, tmp, "inside.y4m"), true, 1,
       "pass 1 ended at byte " + std::to_string(first + 20 * picture) + " of the " +
           std::to_string(first + 20 * picture + 6 + 1000) + " the file holds"},
      {"whole raw I420", i420, true, 0, "", as_i420, 30},
      {"raw I420 cut at a picture boundary", clips::Cut(i420, 20 * raw_picture, tmp, "pictures.yuv"), true, 0, "",
       as_i420, 20},
      {"raw I420 cut inside a picture", raw_cut, true, 1,
       "\nError: the raw input " + raw_cut +
           " ends inside a picture: 1000 byte(s) left over after 20 picture(s) of 320x240 (115200 bytes each)\n",
       as_i420, 20},
      {"whole raw NV12", nv12, true, 0, "", as_nv12, 30},
      {"raw NV12 cut inside its last picture", nv12_cut, true, 1,
       "\nError: the raw input " + nv12_cut +
           " ends inside a picture: 1 byte(s) left over after 29 picture(s) of 320x240 (115200 bytes each)\n",
       as_nv12, 29},
      {"whole AVI", avi, false, 0, ""},
      {"AVI cut at a chunk boundary", clips::Cut(avi, chunk, tmp, "chunk.avi"), false, 1,
       "byte(s) its header declares: the packets they held are missing"},
      {"MP4 with its index first", faststart, false, 0, ""},
      {"MP4 with its index first, cut at a sample boundary",
       clips::Cut(faststart, static_cast<size_t>(sample), tmp, "sample.mp4"), false, 1,
       "ERROR:" + (tmp / "sample.mp4") + ": the file holds " + std::to_string(sample) + " of the "},
  };
  // Each row on both back ends: the cells of a sample are spread over both.
  const size_t cells = 2 * std::size(rows);
  for (size_t cell = 0; cell < cells; ++cell) {
    if (!testkit::walk_takes(cell, cells, (cells + 2) / 3)) continue;
    const Row& row = rows[cell / 2];
    const char* backend = cell % 2 ? "-qvs " : "";
    ASSERT_FALSE(row.file.empty()) << row.label;
    const int frames = row.pictures > 0 ? row.pictures : testkit::probe_video(row.file).pictures;
    ASSERT_GT(frames, 0) << row.label;
    SCOPED_TRACE(std::string(backend) + row.label);
    testkit::TempDir dir;
    Result r = RunMill(dir, backend + std::string("-i ") + row.file + row.options + " -c:v h264_qvenc", 240);
    EXPECT_EQ(r.status, row.status) << r.out;
    if (row.message.empty()) {
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
    }
    EXPECT_EQ(Column(dir / "all_d_e_fps.csv", "encoder"), std::vector<int>{frames}) << r.out;
    if (!row.raw) {
      EXPECT_EQ(Column(dir / "all_d_e_fps.csv", "decoder"), std::vector<int>{frames}) << r.out;
    }
  }
}

// The platform layer refuses an FFmpeg-path codec: an encoder that cannot
// open, sends that fail with an error (each named with its code and what it
// cost, and the run fails) and sends answered EAGAIN (asked again: nothing
// lost). Two decoders and two encoders.
TEST(CodecmillRun, RefusedPlatformCallsOnTheFfmpegPath) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    const char* faults;
    int status;
    int frames;  // in each output, -1: no output file
    std::vector<std::string> lines;
  } cases[] = {
      {"the encoder cannot open", "open:h264_qvenc", 1, -1, {"\nError: 2 encoder(s) could not be opened\n"}},
      {"the first send of each codec fails",
       "send:1:5",
       1,
       14,
       {"decoder_000: 1 packet(s) refused by the decoder (error -5), 15 picture(s) were not decoded\n",
        "decoder_001: 1 packet(s) refused by the decoder (error -5), 15 picture(s) were not decoded\n",
        "encoder_000: 1 picture(s) refused by the encoder (error -5) were not encoded\n",
        "encoder_001: 1 picture(s) refused by the encoder (error -5) were not encoded\n"}},
      {"the 15th send of each codec fails",
       "send:15:12",
       1,
       28,
       {"decoder_000: 1 packet(s) refused by the decoder (error -12), 1 picture(s) were not decoded\n",
        "encoder_001: 1 picture(s) refused by the encoder (error -12) were not encoded\n"}},
      {"sends answered EAGAIN", "send:1:eagain;send:15:eagain", 0, 30, {"all ,encoder : frame=60,"}},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result r =
        RunMill(dir, "-i " + testkit::media("clip.mp4") + " -decoder_rp 2 -c:v h264_qvenc -encoder_rp 2 -o out%d.264",
                240, std::string("AVP_FAULTS='") + c.faults + "'");
    EXPECT_EQ(r.status, c.status) << r.out;
    for (auto& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << r.out;
    for (const char* out : {"out_000.264", "out_001.264"}) {
      if (c.frames < 0)
        EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
      else
        EXPECT_EQ(testkit::probe_video(dir / out).pictures, c.frames) << out;
    }
  }
}

// An output file that cannot be opened (its directory is missing) or written
// (a link to /dev/full) fails the run with a line naming it, on both back ends;
// a decoder that does not open keeps its (empty) file.
TEST(CodecmillRun, OutputFilesThatCannotHoldTheirStreamFailTheRun) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    std::string words;
    const char* env;
    std::string line;
    std::vector<const char*> files;  // left in the directory afterwards
  } cases[] = {
      {"encoder output in a missing directory",
       "-c:v h264_qvenc -o missing/e%d.264",
       "",
       "Error: output file missing/e_000.264 could not be opened (No such file or directory)\n",
       {}},
      {"encoder output on a full device",
       "-c:v h264_qvenc -o full%d.264",
       "",
       "Error: output file full_000.264 could not be written to its end (No space left on device)\n",
       {}},
      {"decoder output in a missing directory",
       "-o missing/d%d.yuv -c:v h264_qvenc",
       "",
       "Error: output file missing/d_000.yuv could not be opened (No such file or directory)\n",
       {}},
      {"decoder output on a full device",
       "-o full%d.264",
       "",
       "Error: output file full_000.264 could not be written to its end (No space left on device)\n",
       {}},
      {"the second decoder does not open",
       "-decoder_rp 2 -o d%d.yuv -o e%d.yuv",
       "HX_FAULTS=hxVpudOpen:2",
       "Error: 1 decoder(s) could not be opened\n",
       {"d_000.yuv", "d_001.yuv"}},
  };
  for (const char* backend : {"", "-qvs "}) {
    for (auto& c : Taken(cases)) {
      if (*c.env && !*backend) continue;  // the engine's fault plan serves only the runtime back ends
      SCOPED_TRACE(std::string(c.label) + (*backend ? ", runtime back ends" : ""));
      testkit::TempDir dir;
      std::filesystem::create_symlink("/dev/full", dir / "full_000.264");
      Result r = RunMill(dir, backend + std::string("-i ") + testkit::media("clip.mp4") + " " + c.words, 120, c.env);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
      std::vector<std::string> left;
      for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.find(".csv") == std::string::npos && n != "full_000.264") left.push_back(n);
      }
      std::sort(left.begin(), left.end());
      std::vector<std::string> want(c.files.begin(), c.files.end());
      EXPECT_EQ(left, want);
    }
  }
}

// `n` fault items failing the calls `first` .. `first + n - 1` of `call`.
std::string Refusals(const std::string& call, int first, int n) {
  std::string items;
  for (int k = 0; k < n; ++k) items += call + ":" + std::to_string(first + k) + ";";
  return items;
}

// The engine refuses a call of a -qvs run once (asked again: every picture is
// encoded, or the one refused is counted) or for good (the stage or the input
// ends, and the run fails saying why). Every run ends within its bound.
TEST(CodecmillRun, RefusedRuntimeCallsEndTheRun) {
  TESTKIT_REQUIRE_MEDIA();
  const std::string one = "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc";
  const std::string two = "-qvs -i " + testkit::media("clip.mp4") + " -decoder_rp 2 -c:v h264_qvenc -encoder_rp 2";
  const std::string y4m = "-qvs -i " + testkit::media("clip.y4m") + " -c:v h264_qvenc";
  const std::string raw = "-qvs -i " + testkit::media("clip_320x240_nv12.yuv") + " -s 320*240 -f NV12 -c:v h264_qvenc";
  struct Case {
    const char* label;
    std::string words, faults;
    int status;
    std::vector<int> frames;  // pictures in out_000.264, out_001.264, ...; empty: not checked
    const char* message;
  } cases[] = {
      {"a decoder's fetch refused once",
       two,
       "hxVpudGetFrame:1",
       0,
       {30, 30},
       "hxVpudGetFrame error code 999; asked again"},
      {"a decoder's fetch refused for good",
       one,
       Refusals("hxVpudGetFrame", 1, 300),
       1,
       {},
       "Error: decoder_000 ended before the end of its stream"},
      {"a decoder's frame callback refused", one, "hxVpudCtrl.26:1", 255, {}, "ERROR:hxVpudCtrl 999"},
      {"an encoder's fetch refused once", one, "hxVpueGetFrame:1", 0, {30}, "hxVpueGetFrame error code 999"},
      {"an encoder's fetch refused for good",
       one,
       Refusals("hxVpueGetFrame", 1, 300),
       1,
       {},
       "Error: encoder_000 ended before the end of its input"},
      {"an encoder's frame callback refused", one, "hxVpueCtrl.26:1", 1, {}, "Error: 1 encoder(s) could not be opened"},
      {"a picture refused by the encoder",
       one,
       "hxVpuePutFrame:5",
       1,
       {29},
       "encoder_000: 1 picture(s) refused by the encoder (error 999) were not encoded"},
      {"a y4m picture's memory refused once",
       y4m,
       "hxMallocHost:1",
       0,
       {30},
       "ERROR: hxMallocHost of 115200 bytes error code 999; asked again"},
      {"a y4m picture's memory refused for good",
       y4m,
       Refusals("hxMallocHost", 1, 300),
       1,
       {},
       "Error: the input was not read to its end"},
      {"a raw picture's memory refused once",
       raw,
       "hxMallocHost:1",
       0,
       {30},
       "ERROR: hxMallocHost of 115200 bytes error code 999; asked again"},
      {"a raw I420 picture's memory refused once",
       "-qvs -i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f I420 -c:v h264_qvenc",
       "hxMallocHost:1",
       0,
       {30},
       "ERROR: hxMallocHost of 115200 bytes error code 999; asked again"},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result r = RunMill(dir, c.words + " -o out%d.264", 60, "HX_FAULTS='" + c.faults + "'");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    for (size_t k = 0; k < c.frames.size(); ++k)
      EXPECT_EQ(testkit::probe_video(dir / ("out_00" + std::to_string(k) + ".264")).pictures, c.frames[k]) << k;
  }
}

// A thread the system refuses (every thread the main thread starts from the
// N-th on fails) or memory that runs out (every allocation of at least MIN
// bytes from the N-th on fails), on both back ends, with and without
// encoders: every run ends within its bound, by itself, with status 0 (every
// thread started, every allocation served) or a failure status and a line
// saying what could not be had. Encoders that never opened leave no file.
// Which thread or allocation fails first does not matter.
TEST(CodecmillRun, ThreadsAndMemoryThatCannotBeHadEndTheRun) {
  TESTKIT_REQUIRE_MEDIA();
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer runtimes own malloc";
  struct Fault {
    std::string env;
    bool thread;
  } faults[] = {
      {"STRESS_FAIL_THREAD_START=1", true},
      {"STRESS_FAIL_THREAD_START=10", true},
      {"STRESS_FAIL_ALLOC=30 STRESS_FAIL_ALLOC_MIN=4096", false},
      {"STRESS_FAIL_ALLOC=100 STRESS_FAIL_ALLOC_MIN=4096", false},
      {"STRESS_FAIL_ALLOC=300 STRESS_FAIL_ALLOC_MIN=4096", false},
      {"STRESS_FAIL_ALLOC=20 STRESS_FAIL_ALLOC_MIN=100000", false},
  };
  int own_threads = 0, out_of_memory = 0;
  for (const char* backend : {"", "-qvs "}) {
    for (const char* stages : {"-decoder_rp 2 -o d%d.yuv", "-decoder_rp 2 -c:v h264_qvenc -encoder_rp 2 -o o%d.264"}) {
      for (const Fault& f : faults) {
        SCOPED_TRACE(std::string(backend) + stages + ", " + f.env);
        testkit::TempDir dir;
        const std::string preload = f.thread ? testkit::thread_start_fault_lib() : testkit::alloc_fault_lib();
        Result r = RunMill(dir, backend + std::string("-i ") + testkit::media("clip.mp4") + " " + stages, 120,
                           "OPENBLAS_NUM_THREADS=1 LD_PRELOAD=" + preload + " " + f.env);
        // timeout(1) answers 124 for a run it ended, 128 + N for signal N.
        ASSERT_NE(r.status, 124) << "did not end within its bound\n" << r.out;
        ASSERT_TRUE(r.status >= 0 && (r.status < 128 || r.status == 255)) << "ended by a signal: " << r.status << "\n"
                                                                          << r.out;
        if (r.status == 0) continue;
        EXPECT_TRUE(r.status == 1 || r.status == 255) << r.out;
        const bool said = r.out.find("Error") != std::string::npos || r.out.find("ERROR") != std::string::npos ||
                          r.out.find("allocat") != std::string::npos;
        EXPECT_TRUE(said) << r.out;
        const bool thread = r.out.find("thread could not be started") != std::string::npos;
        own_threads += thread;
        out_of_memory += r.out.find("out of memory") != std::string::npos;
        // Refused before the encoders, or stopped before a picture reached
        // them: no FFmpeg encoder opened, and none left its file.
        if (r.status == 255 || (thread && !*backend)) {
          EXPECT_FALSE(std::filesystem::exists(dir / "o_000.264")) << r.out;
          EXPECT_FALSE(std::filesystem::exists(dir / "o_001.264")) << r.out;
        }
      }
    }
  }
  EXPECT_GE(own_threads, 2);
  EXPECT_GE(out_of_memory, 2);
}

// An MP4 whose edit list begins at its second key frame shows 30 of its 60
// samples: no loss. Both back ends end 0 and write the pictures ffmpeg gives.
TEST(CodecmillRun, AnEditListThatShowsPartOfTheSamplesLosesNothing) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  const std::string late = clips::LateEdit(dir);
  ASSERT_NE(late, "");
  const int frames = testkit::probe_video(late).pictures;
  ASSERT_EQ(frames, 30);
  for (const char* backend : {"", "-qvs "}) {
    SCOPED_TRACE(backend);
    std::filesystem::remove(dir / "d_000.yuv");
    Result r = RunMill(dir, backend + std::string("-i ") + late + " -o d%d.yuv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("the container says it holds"), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::file_size(dir / "d_000.yuv"), static_cast<uintmax_t>(frames) * 320 * 240 * 3 / 2);
  }
}

// A picture the decoder concealed is delivered, and said damaged (not lost)
// by both back ends: the run fails with every picture written.
TEST(CodecmillRun, APictureDeliveredDamagedIsSaidDamaged) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  const std::string damaged = clips::DamagedClip(dir);
  struct Case {
    const char* backend;
    std::string line;
  } cases[] = {
      {"", "\nError: decoder_000: 1 picture(s) came out damaged (the decoder concealed errors)\n"},
      {"-qvs ", "\nError: decoder_000: 1 picture(s) came out damaged (the engine reported decode error 10005)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    std::filesystem::remove(dir / "d_000.yuv");
    Result r = RunMill(dir, c.backend + std::string("-i ") + damaged + " -o d%d.yuv");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("refused"), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::file_size(dir / "d_000.yuv"), uintmax_t{30} * 320 * 240 * 3 / 2);
  }
}

// OpenBLAS, loaded with FFmpeg's filter library and never called, starts its
// threads at load; with memory refused one of them retries an allocation for
// ever and the library's unload waits for it. Once its result is out and its
// files closed, codecmill ends with its status all the same (left to the
// library, the process never ended).
TEST(CodecmillRun, TheProcessEndsWithoutWaitingForAnOutsideLibrarysThreads) {
  TESTKIT_REQUIRE_MEDIA();
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer runtimes own malloc";
  testkit::TempDir dir;
  Result r = RunMill(dir, "-i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -o m%d.264", 120,
                     "unset OPENBLAS_NUM_THREADS; LD_PRELOAD=" + testkit::alloc_fault_lib() +
                         " STRESS_FAIL_ALLOC=1 STRESS_FAIL_ALLOC_MIN=1000000");
  ASSERT_NE(r.status, 124) << "did not end within its bound\n" << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("end \nError: 1 encoder(s) could not be opened\n"), std::string::npos) << r.out;
}

// Several decoders, one encoder slower than they are: the decoder of the
// encoder's channel waits for surfaces when its input ends. Every run
// delivers every picture to the encoder: three runs in the plain build, one
// in the sanitizer builds (whose runtimes see a race in a single run).
TEST(CodecmillRun, TheLastPictureReachesTheEncoderWithSeveralDecoders) {
  TESTKIT_REQUIRE_MEDIA();
  const int runs = testkit::walk_whole() ? 3 : 1;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    testkit::TempDir dir;
    Result r = RunMill(dir,
                       "-i " + testkit::media("cm_last.mp4") +
                           " -decoder_rp 8 -c:v hevc_qvenc -preset slower -encoder_rp 1 -o out%d.265",
                       600);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Column(dir / "chl_d_e_fps.csv", "decoder"), std::vector<int>(8, 60));
    EXPECT_EQ(testkit::probe_video(dir / "out_000.265").pictures, 60);
  }
}

TEST(CodecmillRun, EncodersFollowTheirDecodersChannels) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  Result r = RunMill(dir, "-i " + testkit::media("clip.mp4") +
                              " -decoder_rp 3 -c:v h264_qvenc -encoder_rp 5 -o e%d.264 -c:v hevc_qvenc");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Column(dir / "chl_d_e_fps.csv", "decoder"), std::vector<int>(3, 30));
  EXPECT_EQ(Column(dir / "chl_d_e_fps.csv", "encoder"), std::vector<int>(10, 28));
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(testkit::probe_video(dir / ("e_00" + std::to_string(k) + ".264")).pictures, 30) << k;
}

// Pacing only ever waits, so the paced run takes at least its pacing time
// however loaded the machine is; the upper bound is the same job unpaced plus
// twice the pacing time and a wide margin for a loaded (or instrumented) build.
TEST(CodecmillRun, PacingFollowsTheRate) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    std::string input, pacing;
    double paced_s;
  } cases[] = {
      // 30 packets, each held until 35 ms (40 ms less 5) after its read began.
      {"-re on a container", "-i " + testkit::media("clip.mp4"), "-re", 30 * 0.035},
      // 30 raw frames at 25 per second, no allowance: 40 ms each.
      {"-re on raw input", "-i " + testkit::media("clip_320x240.yuv") + " -s 320*240 -f I420", "-re", 30 * 0.040},
      // -r 100: 10 ms less 5 per packet.
      {"-r 100", "-i " + testkit::media("clip.mp4"), "-r 100", 30 * 0.005},
      // -r 20 on Y4M input: 50 ms per picture, no allowance.
      {"-r 20 on y4m", "-i " + testkit::media("clip.y4m"), "-r 20", 30 * 0.050},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result plain = RunMill(dir, c.input + " -c:v h264_qvenc");
    Result paced = RunMill(dir, c.input + " " + c.pacing + " -c:v h264_qvenc");
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(paced.status, 0) << paced.out;
    EXPECT_NE(paced.out.find("all ,encoder : frame=30,"), std::string::npos) << paced.out;
    EXPECT_GE(paced.seconds, c.paced_s);
    EXPECT_LE(paced.seconds, plain.seconds + 2 * c.paced_s + 30.0);
  }
}

// Both back ends encode 8-bit 4:2:0 pictures: a profile asked that is not
// what is encoded (a 10-bit one, or one the back end does not take) is said
// at the start, naming the profile ffprobe finds in the stream; 10-bit input
// is encoded as 8-bit too.
TEST(CodecmillRun, AProfileThatIsNotWhatIsEncodedIsSaid) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    std::string words;  // back end, input, encoder and profile
    const char* ext;
    const char* written;  // the profile ffprobe finds
    bool said;            // the line that it is not the one asked
  } cases[] = {
      {"H.264 high", "-i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -p high", "264", "High", false},
      {"H.264 high10", "-i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -p high10", "264", "High", true},
      {"H.264 high10, runtime back ends", "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -p high10", "264",
       "Main", true},
      {"H.264 heigh10, runtime back ends", "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -p heigh10",
       "264", "High", true},
      {"H.264 high, runtime back ends", "-qvs -i " + testkit::media("clip.mp4") + " -c:v h264_qvenc -p high", "264",
       "High", false},
      {"HEVC main10 on 10-bit input", "-i " + testkit::media("cm_10bit.y4m") + " -c:v hevc_qvenc -p main10", "265",
       "Main", true},
      {"HEVC main10 on 10-bit input, runtime encoder",
       "-qvs -i " + testkit::media("cm_10bit.y4m") + " -c:v hevc_qvenc -p main10", "265", "Main", true},
      {"AV1 main", "-i " + testkit::media("clip.mp4") + " -c:v av1_qvenc -p main", "ivf", "Main", false},
  };
  for (auto& c : Taken(cases)) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    Result r = RunMill(dir, c.words + " -o out%d." + c.ext, 240);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string out = dir / (std::string("out_000.") + c.ext);
    const testkit::Probed probed = testkit::probe_video(out);
    EXPECT_EQ(probed.profile + "," + probed.pix_fmt, std::string(c.written) + ",yuv420p");
    const bool said = r.out.find(std::string("is not what is encoded: the stream is 8-bit 4:2:0, profile ") +
                                 c.written + "\n") != std::string::npos;
    EXPECT_EQ(said, c.said) << r.out;
  }
}

}  // namespace
