// vidrig's decoder on raw streams joined mid-way and on the damage a stream's
// own syntax shows: H.264 that begins at a recovery point (an intra refresh
// cut to begin at its second one) ends 0 with the pictures ffprobe counts; a
// reference picture dropped, or a picture whose MD5 hash does not match, fails
// with the decode error line, beside its valid twin that passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Pictures of 320x240 vidrig wrote in `dir`, -1: no file.
long Pictures(const TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("codec_out", 0) == 0)
      return static_cast<long>(fs::file_size(e.path()) / (320 * 240 * 3 / 2));
  return -1;
}

testkit::Outcome Decode(const TempDir& dir, const std::string& clip) {
  fs::create_symlink(testkit::media(clip), dir / clip);
  testkit::Program p;
  p.argv = {VIDRIG_BIN, "-vpud", "-skip1", clip};
  p.cwd = dir.path();
  p.env = {std::string("LSAN_OPTIONS=suppressions=") + VIDRIG_LSAN_SUPP};
  p.bound_s = 150;
  return testkit::run(p);
}

int Frames(const std::string& clip) {
  return std::atoi(testkit::tool_output("ffprobe -v error -count_frames -select_streams v:0 "
                                        "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                                        testkit::media(clip) + "'")
                       .c_str());
}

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
    const int frames = Frames(r.clip);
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
