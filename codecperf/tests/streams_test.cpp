// The stream cases (testkit/streams.h: the media's streams and what each
// reader makes of them) through both of codecmill's back ends, with ffprobe
// as the judge: a valid stream ends with status 0, no error line and, in its
// decoded output, the pictures ffprobe counts in every pass (with -qvs also
// those of the packets the container discards: the engine knows no edit
// list); a damaged one ends with
// status 1 and a line naming the loss; damage no signal shows ends 0, so that
// a signal found later fails its row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/streams.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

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
  const size_t sample = testkit::walk_whole() ? 16 : 6;
  const auto& table = testkit::stream_cases();
  struct Run {
    const testkit::StreamCase* row;
    bool qvs;
    std::string dir;
    testkit::Program program;
  };
  std::vector<Run> runs;
  std::vector<std::unique_ptr<testkit::TempDir>> dirs;
  size_t unnamed = 0, k = 0;
  for (const auto& row : table) unnamed += !row.named && row.ffmpeg.ends != testkit::Ends::kNotAsked;
  for (const auto& row : table) {
    if (row.ffmpeg.ends == testkit::Ends::kNotAsked && row.qvs.ends == testkit::Ends::kNotAsked) continue;
    if (!row.named && !testkit::streams_take(k++, unnamed, sample)) continue;
    for (const bool qvs : {false, true}) {
      if ((qvs ? row.qvs : row.ffmpeg).ends == testkit::Ends::kNotAsked) continue;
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
  std::vector<testkit::Outcome> outcomes;
  for (size_t at = 0; at < runs.size(); at += 4) {
    std::vector<testkit::Program> batch;
    for (size_t i = at; i < runs.size() && i < at + 4; ++i) batch.push_back(runs[i].program);
    for (auto& o : testkit::run_all(batch)) outcomes.push_back(std::move(o));
  }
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
