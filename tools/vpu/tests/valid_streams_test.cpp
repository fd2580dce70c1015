// vidrig's decoder on valid raw and IVF streams whose packets do not all give
// a picture (RASL pictures of a CRA that begins the stream, end units, hidden
// AV1 frames, B-frames at the end): status 0 and the pictures ffprobe counts;
// damaged streams fail with the engine's decode error line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Pictures of `width` x `height` (yuv420p or NV12) vidrig wrote in `dir`, -1:
// no file.
long Pictures(const TempDir& dir, long width = 320, long height = 240) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("codec_out", 0) == 0)
      return static_cast<long>(fs::file_size(e.path())) / (width * height * 3 / 2);
  return -1;
}

std::string Probe(const std::string& clip, const std::string& entries) {
  return testkit::tool_output("ffprobe -v error -select_streams v:0 " + entries + " -of csv=p=0 '" +
                              testkit::media(clip) + "'");
}

// Runs `vidrig -vpud -skip1` on a clip linked into `dir` (the option walk
// takes any argument with a '-' for an option).
testkit::Outcome Decode(const TempDir& dir, const std::string& clip) {
  fs::create_symlink(testkit::media(clip), dir / clip);
  testkit::Program p;
  p.argv = {VIDRIG_BIN, "-vpud", "-skip1", clip};
  p.cwd = dir.path();
  p.bound_s = 150;
  return testkit::run(p);
}

TEST(ValidStreams, DecodeWithStatusZeroAndThePicturesFfprobeCounts) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"vd_bf3.h264", "vd_og.hevc", "vd_cra_start.hevc", "vd_eos.hevc", "vd_hidden.ivf"}) {
    SCOPED_TRACE(clip);
    const int frames = std::atoi(Probe(clip, "-count_frames -show_entries stream=nb_read_frames").c_str());
    ASSERT_GT(frames, 0);
    TempDir dir;
    const testkit::Outcome p = Decode(dir, clip);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out.find("report error"), std::string::npos) << p.out;
    EXPECT_EQ(Pictures(dir), frames);
  }
}

TEST(ValidStreams, DamagedStreamsFailWithTheDecodeErrorLine) {
  TESTKIT_REQUIRE_MEDIA();
  // The first IDR picture cut out (29 pictures cannot be decoded), a stream
  // cut inside its last picture, an AV1 frame cut short at the end.
  for (const char* clip : {"cm_cut.h264", "vd_cut_pic.h264", "vd_cut.ivf"}) {
    SCOPED_TRACE(clip);
    TempDir dir;
    const testkit::Outcome p = Decode(dir, clip);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_NE((p.out + p.err).find("vpu decode report error! err_code:10005"), std::string::npos) << p.out << p.err;
  }
}

// The raw streams of the shape table (platform/testmedia's sh_* clips), as
// codecmill's tests walk them (codecperf/tests/shapes_test.cpp): starts
// (IDR, open-GOP I picture, recovery point, CRA), damage, and damage no
// decoder signal shows (the README's limits: the run ends with status 0, so
// that a signal found later shows here).
TEST(ValidStreams, TheShapeTablesRawStreams) {
  TESTKIT_REQUIRE_MEDIA();
  enum class Shape { kValid, kDamaged, kUnseen };
  struct Row {
    const char* clip;
    const char* what;
    Shape shape;
  } rows[] = {
      {"sh_idr.h264", "IDR, H.264", Shape::kValid},
      {"sh_og.h264", "open-GOP I picture, H.264", Shape::kValid},
      {"sh_ir.h264", "recovery point, H.264", Shape::kValid},
      {"sh_cra.hevc", "CRA with picture hashes, HEVC", Shape::kValid},
      {"sh_hevc.hevc", "IDR, HEVC", Shape::kValid},
      {"sh_av1.ivf", "AV1, IVF", Shape::kValid},
      {"sh_idr_cut.h264", "H.264 cut short", Shape::kDamaged},
      {"sh_av1_cut.ivf", "IVF cut short", Shape::kDamaged},
      {"sh_drop_ref.h264", "reference picture dropped", Shape::kDamaged},
      {"sh_bytes.h264", "bytes overwritten, H.264", Shape::kDamaged},
      {"sh_bytes_hash.hevc", "bytes overwritten, HEVC with picture hashes", Shape::kDamaged},
      {"sh_drop_nonref.h264", "non-reference picture dropped", Shape::kUnseen},
      {"sh_bytes.hevc", "bytes overwritten, HEVC without picture hashes", Shape::kUnseen},
      {"sh_cra_cut.hevc", "HEVC cut short", Shape::kUnseen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + " (" + row.clip + ")");
    TempDir dir;
    const testkit::Outcome p = Decode(dir, row.clip);
    const std::string said = p.out + p.err;
    switch (row.shape) {
      case Shape::kValid: {
        const std::string size = Probe(row.clip, "-show_entries stream=width,height");
        const long width = std::atol(size.c_str()), height = std::atol(size.c_str() + size.find(',') + 1);
        EXPECT_EQ(p.status, 0) << said;
        EXPECT_EQ(p.out.find("report error"), std::string::npos) << p.out;
        EXPECT_EQ(Pictures(dir, width, height),
                  std::atoi(Probe(row.clip, "-count_frames -show_entries stream=nb_read_frames").c_str()));
        break;
      }
      case Shape::kDamaged:
        EXPECT_EQ(p.status, 1) << said;
        EXPECT_NE(said.find("vpu decode report error! err_code:"), std::string::npos) << said;
        break;
      case Shape::kUnseen:
        EXPECT_EQ(p.status, 0) << "a signal of this damage now shows: the row (and the README's limits) can say so\n"
                               << said;
        break;
    }
  }
}

// Raw streams joined mid-way and the damage a stream's own syntax shows: H.264
// that begins at a recovery point (an intra refresh cut to begin at its second
// one) ends 0 with the pictures ffprobe counts; a reference picture dropped,
// or a picture whose MD5 hash does not match, fails with the decode error
// line, beside its valid twin that passes.
TEST(StreamStarts, DecodeOfEachStartAndEachDamage) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    int status;
    std::string line;  // in the output ("": no decode error line)
  } rows[] = {
      {"st_ir.h264", 0, ""},      // an intra refresh from its start
      {"st_ir_cut.h264", 0, ""},  // cut to begin at its second recovery point
      {"st_h264.h264", 0, ""},    // closed GOPs: the twin of the next
      {"st_drop.h264", 1, "a reference picture is missing (a frame_num gap"},
      {"st_hash.hevc", 0, ""},  // MD5 picture hashes: the twin of the next
      {"st_hash_bad.hevc", 1, "mismatching checksum"},
      {"st_crc.hevc", 0, "the stream's CRC picture hashes are not checked (only MD5 ones are)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.clip);
    const int frames = testkit::probe_video(testkit::media(r.clip)).pictures;
    ASSERT_GT(frames, 0);
    TempDir dir;
    const testkit::Outcome p = Decode(dir, r.clip);
    const std::string all = p.out + p.err;
    EXPECT_EQ(p.status, r.status) << all;
    EXPECT_NE(all.find(r.line), std::string::npos) << all;
    EXPECT_EQ(all.find("vpu decode report error! err_code:10005") != std::string::npos, r.status != 0) << all;
    // A valid stream: every picture ffprobe counts (a damaged one stops at
    // its first decode error).
    if (r.status == 0) {
      EXPECT_EQ(Pictures(dir), frames);
    }
  }
}

}  // namespace
