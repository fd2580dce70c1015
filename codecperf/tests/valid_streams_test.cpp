// Valid streams whose packets do not all give a picture (discarded by an
// edit list, RASL pictures of a CRA that begins the stream, end units, hidden
// AV1 frames, B-frames at the end) end with status 0 on both back ends, with
// the pictures ffprobe counts; damaged streams still fail with their line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

int Probe(const std::string& clip, const std::string& entries) {
  return std::atoi(testkit::tool_output("ffprobe -v error -select_streams v:0 " + entries + " -of csv=p=0 '" +
                                        testkit::media(clip) + "'")
                       .c_str());
}
int Frames(const std::string& clip) { return Probe(clip, "-count_frames -show_entries stream=nb_read_frames"); }
// Packets the container marks decoded for reference only (flag D).
int Discarded(const std::string& clip) {
  return std::atoi(
      testkit::tool_output("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                           testkit::media(clip) + "' | grep -c D")
          .c_str());
}

// The pictures of the stream as a decoder that knows no edit list gives them.
int FramesWithoutEditList(const std::string& clip) {
  return Probe(clip, "-ignore_editlist 1 -count_frames -show_entries stream=nb_read_frames");
}

struct MillRun {
  int status = -1;
  std::string out;
  long pictures = -1;  // 320x240 pictures written, -1: no file
};

MillRun Mill(const std::string& words) {
  testkit::TempDir dir;
  testkit::Program p;
  p.argv = {"/bin/sh", "-c", "exec " CODECMILL_BIN " " + words + " -o d%d.yuv"};
  p.cwd = dir.path();
  p.bound_s = 240;
  const testkit::Outcome o = testkit::run(p);
  MillRun r;
  r.status = o.exited ? o.status : 128 + o.signal;
  r.out = o.out + o.err;
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir / "d_000.yuv", ec);
  if (!ec) r.pictures = static_cast<long>(size / (320 * 240 * 3 / 2));
  return r;
}

TEST(ValidStreams, EndWithStatusZeroAndThePicturesFfprobeCounts) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    bool fewer;  // fewer pictures than packets
  } rows[] = {
      {"vd_bf3.mp4", false},        // B-frames, the last pictures B-frames
      {"vd_bf3.h264", false},       // the same as a raw stream
      {"vd_trim.mp4", true},        // an edit list that starts after a key picture
      {"vd_late_edit.mp4", true},   // an edit list that starts past the second key picture
      {"vd_og.hevc", false},        // open GOPs
      {"vd_og.mp4", true},          // the same in MP4 by stream copy (an edit list)
      {"vd_cra_start.hevc", true},  // begins at a CRA: its RASL pictures are not output
      {"vd_eos.hevc", true},        // ends in end of sequence and end of stream units
      {"vd_hidden.ivf", true},      // AV1 units that show no picture
  };
  for (const Row& row : rows) {
    const char* clip = row.clip;
    const int frames = Frames(clip);
    ASSERT_GT(frames, 0) << clip;
    EXPECT_EQ(Probe(clip, "-count_packets -show_entries stream=nb_read_packets") > frames, row.fewer) << clip;
    for (const char* back_end : {"", "-qvs "}) {
      SCOPED_TRACE(std::string(back_end) + clip);
      const MillRun r = Mill(back_end + std::string("-i ") + testkit::media(clip));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      // The runtime's engine knows no edit list: it also gives the pictures
      // of the packets the container discards.
      EXPECT_EQ(r.pictures, frames + (*back_end ? Discarded(clip) : 0)) << r.out;
    }
  }
}

TEST(ValidStreams, DamagedStreamsStillFailWithTheirLine) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    const char* back_end;
    const char* line;
  } rows[] = {
      // The first IDR picture cut out: 29 pictures cannot be decoded.
      {"cm_cut.h264", "", "29 picture(s) of the packets handed in never came out"},
      {"cm_cut.h264", "-qvs ", "29 picture(s) were not decoded"},
      // Cut inside its last picture.
      {"vd_cut_pic.h264", "", "came out damaged"},
      {"vd_cut_pic.h264", "-qvs ", "came out damaged (the engine reported decode error 10005)"},
      // An AV1 frame cut short at the end of the file.
      {"vd_cut.ivf", "", "1 picture(s) were not decoded"},
      {"vd_cut.ivf", "-qvs ", "1 packet(s) of the input were lost"},
      // A NAL unit length past its packet's end: FFmpeg's decoder refuses the
      // packet; the filter that turns it into start codes for the engine
      // cannot pass it on, and the packet is said lost.
      {"dm_bad_nal.mkv", "", "1 packet(s) refused by the decoder"},
      {"dm_bad_nal.mkv", "-qvs ", "ERROR:av_bsf_receive_packet of "},
      {"dm_bad_nal.mkv", "-qvs ", "Error: 1 packet(s) of the input were lost"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.back_end) + r.clip);
    const MillRun run = Mill(r.back_end + std::string("-i ") + testkit::media(r.clip));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(r.line), std::string::npos) << run.out;
  }
}

// Streams joined mid-way and the damage a stream's own syntax shows, on both
// back ends: H.264 that begins at a recovery point (an intra refresh, raw and
// trimmed from an MP4; an open GOP's I picture trimmed into MKV, MP4 and MOV)
// ends 0 with the pictures ffprobe counts; a reference picture dropped, or a
// picture whose MD5 hash does not match, fails the run with its line, beside
// its valid twin that passes.
TEST(StreamStarts, StreamsJoinedAtARecoveryPointPassWithThePicturesFfprobeCounts) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    bool fewer;        // ffprobe counts fewer pictures than packets
    const char* line;  // said, and no fault
  } rows[] = {
      {"st_ir.h264", false, ""},     // an intra refresh from its start (the twin of the next)
      {"st_ir_cut.h264", true, ""},  // cut to begin at its second recovery point
      {"st_ir.mp4", false, ""},      // the same in MP4
      {"st_ir_trim.mp4", true, ""},  // trimmed by stream copy (an edit list)
      {"st_og_trim.mkv", true, ""},  // an open GOP's I picture first, its leading B pictures after
      {"st_og_trim.mp4", true, ""},  // the same with an edit list
      {"st_og_trim.mov", true, ""},  //
      {"st_h264.mp4", false, ""},    // closed GOPs: the twin of st_drop.mp4
      {"st_hash.hevc", false, ""},   // MD5 picture hashes, all matching: the twin of st_hash_bad.hevc
      {"st_crc.hevc", false, "the stream's CRC picture hashes are not checked (only MD5 ones are)"},
  };
  for (const Row& row : rows) {
    const int frames = Frames(row.clip);
    ASSERT_GT(frames, 0) << row.clip;
    EXPECT_EQ(Probe(row.clip, "-count_packets -show_entries stream=nb_read_packets") > frames, row.fewer) << row.clip;
    for (const char* back_end : {"", "-qvs "}) {
      SCOPED_TRACE(std::string(back_end) + row.clip);
      const MillRun r = Mill(back_end + std::string("-i ") + testkit::media(row.clip));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
      // The runtime's engine knows no edit list: it also gives the pictures
      // of the packets the container discards.
      EXPECT_EQ(r.pictures, *back_end ? FramesWithoutEditList(row.clip) : frames) << r.out;
    }
  }
}

TEST(StreamStarts, DamageTheStreamShowsFailsTheRun) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    const char* back_end;
    std::vector<std::string> lines;
  } rows[] = {
      // A P picture dropped where the SPS allows no frame_num gaps.
      {"st_drop.mp4", "", {"a reference picture is missing (a frame_num gap", "came out damaged (marked corrupt"}},
      {"st_drop.mp4",
       "-qvs ",
       {"a reference picture is missing (a frame_num gap",
        "picture(s) came out damaged (the engine reported decode error 10005)"}},
      // 16 bytes of a slice overwritten: its MD5 picture hash does not match.
      {"st_hash_bad.hevc", "", {"mismatching checksum", "came out damaged (marked corrupt"}},
      {"st_hash_bad.hevc",
       "-qvs ",
       {"mismatching checksum", "picture(s) came out damaged (the engine reported decode error 10005)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.back_end) + r.clip);
    const MillRun run = Mill(r.back_end + std::string("-i ") + testkit::media(r.clip));
    EXPECT_EQ(run.status, 1) << run.out;
    for (const std::string& line : r.lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    // Every picture is still written, as decoded.
    EXPECT_EQ(run.pictures, Frames(r.clip)) << run.out;
  }
}

}  // namespace
