// The stream cases (testkit/streams.h: the media's streams and what each
// reader makes of them) through both of codecmill's back ends, with ffprobe
// as the judge: a valid stream ends with status 0, no error line and, in its
// decoded output, the pictures ffprobe counts in every pass (with -qvs also
// those of the packets the container discards: the engine knows no edit
// list); a damaged one ends with
// status 1 and a line naming the loss; damage no signal shows ends 0, so that
// a signal found later fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The lines after the run's "end " (which begins a line).
std::string AfterEnd(const std::string& out) {
  const size_t end = out.rfind("\nend ");
  return end == std::string::npos ? "" : out.substr(end + 5);
}

TEST(Streams, EachCaseEndsAsFfprobeSaysOnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  // Rows not named that a run takes: a sample spread over the table, fewer
  // in the sanitizer builds (the whole table: make test-streams).
  const size_t sample = testkit::walk_whole() ? 16 : 3;
  const auto& table = testkit::stream_cases();
  struct Run {
    const testkit::StreamCase* row;
    bool qvs;
    std::string dir;
    testkit::Program program;
  };
  std::vector<Run> runs;
  std::vector<std::unique_ptr<testkit::TempDir>> dirs;
  size_t unnamed = 0, k = 0, turn = 0;
  for (const auto& row : table) unnamed += !row.named && row.ffmpeg.ends != testkit::Ends::kNotAsked;
  const bool halves = !testkit::walk_whole() && !testkit::streams_whole();
  for (const auto& row : table) {
    if (row.ffmpeg.ends == testkit::Ends::kNotAsked && row.qvs.ends == testkit::Ends::kNotAsked) continue;
    if (!row.named && !testkit::streams_take(k++, unnamed, sample)) continue;
    // In the sanitizer builds a named row asked of both back ends runs on
    // one, the rows taking turns (the plain build runs both).
    const bool both = row.ffmpeg.ends != testkit::Ends::kNotAsked && row.qvs.ends != testkit::Ends::kNotAsked;
    const int only = halves && row.named && both ? int(turn++ % 2) : -1;
    for (const bool qvs : {false, true}) {
      if ((qvs ? row.qvs : row.ffmpeg).ends == testkit::Ends::kNotAsked) continue;
      if (only != -1 && qvs != (only == 1)) continue;
      dirs.push_back(std::make_unique<testkit::TempDir>());
      Run r{&row, qvs, dirs.back()->path(), {}};
      r.program.argv = {CODECMILL_BIN, "-i", testkit::media(row.clip), "-stream_loop", std::to_string(row.loops)};
      if (qvs) r.program.argv.push_back("-qvs");
      r.program.argv.insert(r.program.argv.end(), {"-csvchl", "/dev/null", "-csvall", "/dev/null", "-o", "d%d.yuv"});
      r.program.cwd = r.dir;
      r.program.bound_s = 240;
      runs.push_back(std::move(r));
    }
  }
  // A few at a time: the runs are short, the machine may be busy.
  std::vector<testkit::Program> programs;
  for (const Run& r : runs) programs.push_back(r.program);
  const std::vector<testkit::Outcome> outcomes = testkit::run_all(programs, 4);
  for (size_t i = 0; i < runs.size(); ++i) {
    const testkit::StreamCase& row = *runs[i].row;
    const bool qvs = runs[i].qvs;
    const testkit::Expect& want = qvs ? row.qvs : row.ffmpeg;
    SCOPED_TRACE(std::string(row.what) + " (" + row.clip + ", -stream_loop " + std::to_string(row.loops) +
                 (qvs ? ", -qvs)" : ")"));
    const testkit::Outcome& o = outcomes[i];
    const std::string out = testkit::plain_text(o.out), all = out + o.err;
    const int status = o.exited ? o.status : 128 + o.signal;
    const std::string clip = testkit::media(row.clip);
    const testkit::Probed said = testkit::probe_video(clip);
    // Decoded pictures written (NV12), -1: no file.
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(runs[i].dir) / "d_000.yuv", ec);
    const long frame = static_cast<long>(said.width) * said.height * 3 / 2;
    const long written = ec || frame == 0 ? -1 : static_cast<long>(size) / frame;
    if (row.fewer >= 0 && !qvs) {
      EXPECT_EQ(said.packets > said.pictures, row.fewer == 1) << "the clip's own shape";
    }
    for (const std::string& line : want.lines) EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    const int passes = row.loops > 1 ? row.loops : 1;
    switch (want.ends) {
      case testkit::Ends::kValid: {
        EXPECT_EQ(status, 0) << all;
        EXPECT_EQ(all.find("Error"), std::string::npos) << all;
        EXPECT_EQ(all.find("ERROR"), std::string::npos) << all;
        ASSERT_GT(said.pictures, 0);
        int pictures = said.pictures;
        if (qvs && row.engine_count == testkit::EngineCount::kWithoutEditList)
          pictures = testkit::probe_video(clip, true).pictures;
        if (qvs && row.engine_count == testkit::EngineCount::kWithDiscarded) pictures += said.discarded;
        if (!qvs || row.engine_count != testkit::EngineCount::kUnlessDiscarded || said.discarded == 0) {
          EXPECT_EQ(written, static_cast<long>(passes) * pictures) << out;
        }
        break;
      }
      case testkit::Ends::kDamaged:
        EXPECT_EQ(status, 1) << all;
        if (want.lines.empty()) {
          const std::string after = AfterEnd(out);
          EXPECT_TRUE(after.find("\nError") != std::string::npos || after.find("\ndecoder_") != std::string::npos)
              << out;
        }
        if (want.all_written) {
          EXPECT_EQ(written, static_cast<long>(passes) * said.pictures) << out;
        }
        break;
      case testkit::Ends::kUnseen:
        EXPECT_EQ(status, 0) << "a signal of this damage now shows: the row (and the README's limits) can say so\n"
                             << all;
        break;
      case testkit::Ends::kNotAsked:
        break;
    }
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The layout codecmill's decoders write with -host_output_format for a
// stream ffprobe reads as `stream` (the README's table), as ffmpeg's options
// that write the same bytes.
std::string HostOutput(const std::string& stream, bool qvs) {
  if (!qvs) {
    if (stream == "yuv420p") return "-pix_fmt nv12";
    if (stream == "yuv420p10le") return "-pix_fmt p010le";
    return "-pix_fmt " + stream;
  }
  if (stream == "yuv420p10le") return "-pix_fmt yuv420p";
  if (stream == "yuvj420p") return "-vf scale=out_range=full -pix_fmt nv12";
  return "-pix_fmt nv12";
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Two flat pictures of the float size, as raw I420 and as Y4M.
std::string MakeFloatInput(const testkit::AxisCell& cell, const std::string& dir) {
  const size_t luma = size_t(cell.width) * cell.height, chroma = size_t(cell.width / 2) * (cell.height / 2);
  std::string picture[2];
  const unsigned char colours[2][3] = {{40, 100, 160}, {200, 150, 90}};
  for (int k = 0; k < 2; ++k)
    picture[k] = std::string(luma, char(colours[k][0])) + std::string(chroma, char(colours[k][1])) +
                 std::string(chroma, char(colours[k][2]));
  const std::string path = dir + "/float." + cell.container;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  if (cell.container == "y4m") std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", cell.width, cell.height);
  for (const std::string& p : picture) {
    if (cell.container == "y4m") std::fputs("FRAME\n", f);
    std::fwrite(p.data(), 1, p.size(), f);
  }
  return std::fclose(f) == 0 ? path : "";
}

// ffmpeg's PSNR (average over the planes) of the first `pictures` pictures
// of `encoded` against `source` (options before its -i), -1 when not read.
double Psnr(const std::string& encoded, const std::string& source, int pictures) {
  const std::string out = testkit::tool_output("ffmpeg -nostdin -hide_banner -i " + Quoted(encoded) + " " + source +
                                               " -lavfi '[0:v]trim=end_frame=" + std::to_string(pictures) +
                                               "[a];[a][1:v]psnr' -f null - 2>&1");
  const size_t at = out.rfind("average:");
  if (at == std::string::npos) return -1;
  const std::string v = out.substr(at + 8, out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 99 : std::atof(v.c_str());
}

// The stream cases as a product of axes (testkit::axis_cells): each cell
// through both back ends. A stream is decoded with -host_output_format and
// its pictures are, pass after pass, byte for byte what ffmpeg writes of the
// clip in the README's layout; raw input is encoded with h264_qvenc, the
// stream holds the source's pictures each pass (ffprobe's count) and its
// first pass is within 30 dB PSNR of the source. Damaged cells fail with
// their line; unseen ones end 0.
TEST(Streams, EveryAxisCellEndsAsFfmpegSaysOnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  const auto cells = testkit::axis_sample();
  struct Run {
    const testkit::AxisCell* cell;
    bool qvs;
    std::string dir, input;
    testkit::Program program;
    testkit::Expect want;
  };
  std::vector<Run> runs;
  std::vector<std::unique_ptr<testkit::TempDir>> dirs;
  for (const testkit::AxisCell* cell : cells)
    for (const bool qvs : {false, true}) {
      if ((qvs ? cell->qvs : cell->ffmpeg).ends == testkit::Ends::kNotAsked) continue;
      dirs.push_back(std::make_unique<testkit::TempDir>());
      Run r{cell, qvs, dirs.back()->path(), cell->clip.empty() ? "" : testkit::media(cell->clip), {}, {}};
      if (r.input.empty()) r.input = MakeFloatInput(*cell, r.dir);
      ASSERT_TRUE(fs::exists(r.input)) << r.input << ": the sample's clips are the axes-sample family of "
                                       << "platform/testmedia/media.table, the others made by make test-streams";
      r.want = cell->judged ? testkit::judged_decode(r.input) : qvs ? cell->qvs : cell->ffmpeg;
      auto& argv = r.program.argv;
      argv = {CODECMILL_BIN, "-i", r.input, "-stream_loop", std::to_string(cell->loops)};
      if (cell->container == "yuv")
        argv.insert(argv.end(), {"-s", std::to_string(cell->width) + "*" + std::to_string(cell->height), "-f",
                                 cell->layout == "yuv420p" ? "I420" : "I010"});
      if (qvs) argv.push_back("-qvs");
      argv.insert(argv.end(), {"-csvchl", "/dev/null", "-csvall", "/dev/null"});
      if (cell->encodes())
        argv.insert(argv.end(), {"-c:v", "h264_qvenc", "-o", "e%d.h264"});
      else
        argv.insert(argv.end(), {"-host_output_format", "-o", "d%d.yuv"});
      r.program.cwd = r.dir;
      r.program.bound_s = 240;
      runs.push_back(std::move(r));
    }
  std::vector<testkit::Program> programs;
  for (const Run& r : runs) programs.push_back(r.program);
  const std::vector<testkit::Outcome> outcomes = testkit::run_all(programs, 4);
  // ffmpeg's decode of each clip in the layout a back end writes, the valid
  // decode cells' judge: made once per clip and layout (the passes and the
  // other back end ask the same), four at a time.
  testkit::TempDir refs;
  std::map<std::string, std::string> ref_of;  // layout and clip -> ffmpeg's pictures
  auto is_grey = [](const std::string& pix_fmt) { return pix_fmt == "gray" || pix_fmt == "gray10le"; };
  auto layout_of = [&](const Run& r) {
    const testkit::Probed said = testkit::probe_video(r.input);
    // A full-range stream's samples are written as they are, in its range.
    std::string layout = HostOutput(said.pix_fmt, r.qvs);
    if (said.full_range && layout.find("-vf") == std::string::npos) layout = "-vf scale=out_range=full " + layout;
    return layout;
  };
  std::vector<testkit::Program> ref_programs;
  for (const Run& r : runs) {
    if (r.want.ends != testkit::Ends::kValid || r.cell->encodes()) continue;
    if (r.qvs && is_grey(testkit::probe_video(r.input).pix_fmt)) continue;
    const std::string layout = layout_of(r), key = layout + " " + r.input;
    if (ref_of.count(key)) continue;
    ref_of[key] = refs.path() + "/" + std::to_string(ref_of.size()) + ".yuv";
    testkit::Program p;
    p.argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-i", r.input};
    for (size_t at = 0, end; at < layout.size(); at = end + 1) {
      end = std::min(layout.find(' ', at), layout.size());
      p.argv.push_back(layout.substr(at, end - at));
    }
    p.argv.insert(p.argv.end(), {"-f", "rawvideo", ref_of[key]});
    p.bound_s = 240;
    ref_programs.push_back(std::move(p));
  }
  for (const testkit::Outcome& o : testkit::run_all(ref_programs, 4)) EXPECT_EQ(o.status, 0) << o.err;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const testkit::AxisCell& cell = *run.cell;
    const testkit::Expect& want = run.want;
    SCOPED_TRACE(cell.what() + (run.qvs ? ", -qvs" : ""));
    const testkit::Outcome& o = outcomes[i];
    const std::string out = testkit::plain_text(o.out), all = out + o.err;
    const int status = o.exited ? o.status : 128 + o.signal;
    for (const std::string& line : want.lines) EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // Raw pictures are read once, whatever -stream_loop says.
    const int passes = cell.container == "yuv" ? 1 : std::max(cell.loops, 1);
    switch (want.ends) {
      case testkit::Ends::kValid: {
        EXPECT_EQ(status, 0) << all;
        EXPECT_EQ(all.find("Error"), std::string::npos) << all;
        EXPECT_EQ(all.find("ERROR"), std::string::npos) << all;
        if (cell.encodes()) {
          const std::string source = cell.container == "yuv"
                                         ? "-f rawvideo -pix_fmt " + cell.layout + " -s " + std::to_string(cell.width) +
                                               "x" + std::to_string(cell.height) + " -i " + Quoted(run.input)
                                         : "-i " + Quoted(run.input);
          const int pictures =
              cell.container == "yuv"
                  ? static_cast<int>(fs::file_size(run.input) /
                                     (size_t(cell.width) * cell.height * 3 / 2 * (cell.layout == "yuv420p" ? 1 : 2)))
                  : testkit::probe_video(run.input).pictures;
          ASSERT_GT(pictures, 0);
          const std::string encoded = run.dir + "/e_000.h264";
          EXPECT_EQ(testkit::probe_video(encoded).pictures, passes * pictures) << out;
          const double psnr = Psnr(encoded, source, pictures);
          EXPECT_GE(psnr, 30.0) << "the encoded pictures are not the source's\n" << out;
        } else {
          const testkit::Probed said = testkit::probe_video(run.input);
          ASSERT_GT(said.pictures, 0);
          if (run.qvs && is_grey(said.pix_fmt)) {
            const std::string differs = testkit::engine_grey_differs(
                run.input, testkit::read_file(run.dir + "/d_000.yuv"), said.width, said.height, passes);
            EXPECT_EQ(differs, "") << "not what ffmpeg decodes (" << said.pix_fmt << ")\n" << out;
            break;
          }
          const std::string layout = layout_of(run);
          const std::vector<unsigned char> want_bytes = testkit::read_file(ref_of[layout + " " + run.input]),
                                           got = testkit::read_file(run.dir + "/d_000.yuv");
          ASSERT_FALSE(want_bytes.empty());
          const size_t picture = want_bytes.size() / static_cast<size_t>(said.pictures);
          EXPECT_EQ(got.size(), passes * want_bytes.size())
              << got.size() / picture << " picture(s) of " << passes * said.pictures << " (" << said.pix_fmt << ")\n"
              << out;
          for (int p = 0; p < passes && got.size() >= (p + 1) * want_bytes.size(); ++p)
            EXPECT_TRUE(std::equal(want_bytes.begin(), want_bytes.end(), got.begin() + p * want_bytes.size()))
                << "pass " << p + 1 << " is not what ffmpeg decodes (" << layout << ")";
        }
        break;
      }
      case testkit::Ends::kDamaged:
        EXPECT_EQ(status, 1) << all;
        if (want.lines.empty()) {
          const std::string after = AfterEnd(out);
          EXPECT_TRUE(after.find("\nError") != std::string::npos || after.find("\ndecoder_") != std::string::npos)
              << out;
        }
        break;
      case testkit::Ends::kUnseen:
        EXPECT_EQ(status, 0) << "a signal of this damage now shows: the cell (and the README's limits) can say so\n"
                             << all;
        break;
      case testkit::Ends::kNotAsked:
        break;
    }
  }
}

}  // namespace
