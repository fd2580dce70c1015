// The stream cases (testkit/streams.h) through vidrig's decoder (`-vpud
// -skip1`), with ffprobe as the judge: a valid elementary stream ends with
// status 0, no decode error and every picture ffprobe counts; a damaged one
// fails with the engine's decode error line; damage no decoder signal shows
// (the README's limits) ends 0, so that a signal found later fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/streams.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];

namespace {

namespace fs = std::filesystem;

// Pictures of `width` x `height` (I420) vidrig wrote in `dir`, -1: no file.
long Pictures(const std::string& dir, long width, long height) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("codec_out", 0) == 0 && width * height > 0)
      return static_cast<long>(fs::file_size(e.path())) / (width * height * 3 / 2);
  return -1;
}

TEST(Streams, EachElementaryStreamDecodesAsFfprobeSays) {
  TESTKIT_REQUIRE_MEDIA();
  std::vector<const testkit::StreamCase*> rows;
  std::vector<std::unique_ptr<testkit::TempDir>> dirs;
  std::vector<testkit::Program> programs;
  // The sanitizer builds take half the rows, spread over the table (the
  // kit's walk_takes); the plain build every one.
  size_t asked = 0, k = 0;
  for (const auto& row : testkit::stream_cases()) asked += row.vidrig.ends != testkit::Ends::kNotAsked;
  for (const auto& row : testkit::stream_cases()) {
    if (row.vidrig.ends == testkit::Ends::kNotAsked) continue;
    if (!testkit::walk_takes(k++, asked, (asked + 1) / 2)) continue;
    rows.push_back(&row);
    dirs.push_back(std::make_unique<testkit::TempDir>());
    // The option walk takes any argument with a '-' for an option: the clip
    // is linked into the run's folder.
    fs::create_symlink(testkit::media(row.clip), *dirs.back() / row.clip);
    testkit::Program p;
    p.argv = {VIDRIG_BIN, "-vpud", "-skip1", row.clip};
    p.cwd = dirs.back()->path();
    p.bound_s = 150;
    programs.push_back(std::move(p));
  }
  const std::vector<testkit::Outcome> outcomes = testkit::run_all(programs, 4);
  for (size_t i = 0; i < rows.size(); ++i) {
    const testkit::StreamCase& row = *rows[i];
    SCOPED_TRACE(std::string(row.what) + " (" + row.clip + ")");
    const testkit::Outcome& p = outcomes[i];
    const std::string all = p.out + p.err;
    const testkit::Probed said = testkit::probe_video(testkit::media(row.clip));
    for (const std::string& line : row.vidrig.lines)
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    switch (row.vidrig.ends) {
      case testkit::Ends::kValid:
        ASSERT_GT(said.pictures, 0);
        EXPECT_EQ(p.status, 0) << all;
        EXPECT_EQ(p.out.find("report error"), std::string::npos) << p.out;
        EXPECT_EQ(Pictures(dirs[i]->path(), said.width, said.height), said.pictures);
        break;
      case testkit::Ends::kDamaged:
        EXPECT_EQ(p.status, 1) << all;
        EXPECT_NE(all.find("vpu decode report error! err_code:"), std::string::npos) << all;
        break;
      case testkit::Ends::kUnseen:
        EXPECT_EQ(p.status, 0) << "a signal of this damage now shows: the row (and the README's limits) can say so\n"
                               << all;
        break;
      case testkit::Ends::kNotAsked:
        break;
    }
  }
}

}  // namespace

namespace {

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The file vidrig's channel 0 wrote in `dir` (codec_out...), "" when none.
std::string Output(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("codec_out", 0) == 0) return e.path().string();
  return "";
}

// The stream cases as a product of axes (testkit::axis_cells), the cells
// vidrig reads: elementary streams decoded (`-vpud -skip1`: every picture,
// I420, byte for byte what ffmpeg writes of the stream in its own range) and
// raw pictures encoded (`-vpue -h264`: ffprobe counts the source's pictures
// in the stream, within 30 dB PSNR of it). Damaged cells fail, unseen ones
// end 0.
TEST(Streams, EveryAxisCellVidrigReadsEndsAsFfmpegSays) {
  TESTKIT_REQUIRE_MEDIA();
  std::vector<const testkit::AxisCell*> cells;
  for (const testkit::AxisCell* c : testkit::axis_sample())
    if (c->vidrig.ends != testkit::Ends::kNotAsked) cells.push_back(c);
  std::vector<std::unique_ptr<testkit::TempDir>> dirs;
  std::vector<std::string> inputs;
  std::vector<testkit::Program> programs;
  for (const testkit::AxisCell* cell : cells) {
    dirs.push_back(std::make_unique<testkit::TempDir>());
    const std::string dir = dirs.back()->path();
    std::string name, input;
    std::vector<std::string> argv = {VIDRIG_BIN};
    if (cell->encodes()) {
      // Named by the raw-name rule: width, height, pixel type (0 I420, 15 I010).
      name = "raw_" + std::to_string(cell->width) + "_" + std::to_string(cell->height) +
             (cell->layout == "yuv420p" ? "_0.yuv" : "_15.yuv");
      if (cell->clip.empty()) {
        // Past a float's precision: two flat pictures, made here.
        const size_t luma = size_t(cell->width) * cell->height;
        input = dir + "/" + name;
        FILE* f = std::fopen(input.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (const int k : {0, 1}) {
          const std::string p = std::string(luma, char(40 + 120 * k)) + std::string(luma / 2, char(100 + 50 * k));
          std::fwrite(p.data(), 1, p.size(), f);
        }
        ASSERT_EQ(std::fclose(f), 0);
      } else {
        input = testkit::media(cell->clip);
        ASSERT_TRUE(fs::exists(input)) << input << ": the sample's clips are the axes-sample family of "
                                       << "platform/testmedia/media.table, the others made by make test-streams";
        fs::create_symlink(input, dir + "/" + name);
      }
      const size_t picture = size_t(cell->width) * cell->height * 3 / 2 * (cell->layout == "yuv420p" ? 1 : 2);
      argv.insert(argv.end(), {"-vpue", "-h264", "-skip1",
                               "-max" + std::to_string(std::max<size_t>(fs::file_size(input) / picture, 1)), name});
    } else {
      input = testkit::media(cell->clip);
      ASSERT_TRUE(fs::exists(input)) << input << ": the sample's clips are the axes-sample family of "
                                     << "platform/testmedia/media.table, the others made by make test-streams";
      name = fs::path(cell->clip).filename().string();
      fs::create_symlink(input, dir + "/" + name);
      argv.insert(argv.end(), {"-vpud", "-skip1", name});
    }
    inputs.push_back(input);
    testkit::Program p;
    p.argv = argv;
    p.cwd = dir;
    p.bound_s = 240;
    programs.push_back(std::move(p));
  }
  const std::vector<testkit::Outcome> outcomes = testkit::run_all(programs, 4);
  for (size_t i = 0; i < cells.size(); ++i) {
    const testkit::AxisCell& cell = *cells[i];
    SCOPED_TRACE(cell.what());
    const testkit::Outcome& p = outcomes[i];
    const std::string all = p.out + p.err, dir = dirs[i]->path();
    for (const std::string& line : cell.vidrig.lines)
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    switch (cell.vidrig.ends) {
      case testkit::Ends::kValid: {
        EXPECT_EQ(p.status, 0) << all;
        EXPECT_EQ(p.out.find("report error"), std::string::npos) << p.out;
        const std::string output = Output(dir);
        ASSERT_NE(output, "") << all;
        if (cell.encodes()) {
          const size_t picture = size_t(cell.width) * cell.height * 3 / 2 * (cell.layout == "yuv420p" ? 1 : 2);
          const int pictures = static_cast<int>(fs::file_size(inputs[i]) / picture);
          EXPECT_EQ(testkit::probe_video(output).pictures, pictures);
          // Picture against picture, by their order: the stream says vidrig's
          // rate (30 a second), the raw source is read at 25, and the
          // filter would pair pictures by time.
          const std::string out = testkit::tool_output(
              "ffmpeg -nostdin -hide_banner -i " + Quoted(output) + " -f rawvideo -pix_fmt " + cell.layout + " -s " +
              std::to_string(cell.width) + "x" + std::to_string(cell.height) + " -i " + Quoted(inputs[i]) +
              " -lavfi '[0:v]setpts=N/TB[a];[1:v]setpts=N/TB[b];[a][b]psnr'"
              " -f null - 2>&1");
          const size_t at = out.rfind("average:");
          ASSERT_NE(at, std::string::npos) << out;
          const std::string v = out.substr(at + 8, out.find(' ', at + 8) - at - 8);
          EXPECT_GE(v == "inf" ? 99.0 : std::atof(v.c_str()), 30.0) << "the encoded pictures are not the source's";
        } else {
          const testkit::Probed said = testkit::probe_video(inputs[i]);
          if (said.pix_fmt == "gray" || said.pix_fmt == "gray10le") {
            EXPECT_EQ(testkit::engine_grey_differs(inputs[i], testkit::read_file(output), said.width, said.height, 1),
                      "")
                << "not what ffmpeg decodes (" << said.pix_fmt << ")";
            break;
          }
          // The engine keeps a full-range stream's range.
          const bool full = said.full_range;
          const std::string ref = dir + "/ref.yuv";
          testkit::tool_output("ffmpeg -v error -nostdin -y -i " + Quoted(inputs[i]) +
                               (full ? " -vf scale=out_range=full" : "") + " -pix_fmt " +
                               (said.pix_fmt == "yuvj420p" ? "yuvj420p" : "yuv420p") + " -f rawvideo " + Quoted(ref));
          const std::vector<unsigned char> want = testkit::read_file(ref), got = testkit::read_file(output);
          ASSERT_FALSE(want.empty());
          EXPECT_EQ(got.size(), want.size()) << got.size() * said.pictures / want.size() << " picture(s) of "
                                             << said.pictures << " (" << said.pix_fmt << ")";
          EXPECT_TRUE(got == want) << "not what ffmpeg decodes (" << said.pix_fmt << ")";
        }
        break;
      }
      case testkit::Ends::kDamaged:
        EXPECT_EQ(p.status, 1) << all;
        if (cell.vidrig.lines.empty() && !cell.encodes()) {
          EXPECT_NE(all.find("vpu decode report error! err_code:"), std::string::npos) << all;
        }
        break;
      case testkit::Ends::kUnseen:
        EXPECT_EQ(p.status, 0) << "a signal of this damage now shows: the cell (and the README's limits) can say so\n"
                               << all;
        break;
      case testkit::Ends::kNotAsked:
        break;
    }
  }
}

}  // namespace
