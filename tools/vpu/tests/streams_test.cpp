// The stream cases (testkit/streams.h) through vidrig's decoder (`-vpud
// -skip1`), with ffprobe as the judge: a valid elementary stream ends with
// status 0, no decode error and every picture ffprobe counts; a damaged one
// fails with the engine's decode error line; damage no decoder signal shows
// (the README's limits) ends 0, so that a signal found later fails its row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/streams.h"
#include "testkit/temp_dir.h"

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
  for (const auto& row : testkit::stream_cases()) {
    if (row.vidrig.ends == testkit::Ends::kNotAsked) continue;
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
  std::vector<testkit::Outcome> outcomes;
  for (size_t at = 0; at < programs.size(); at += 4) {
    std::vector<testkit::Program> batch(programs.begin() + static_cast<long>(at),
                                        programs.begin() + static_cast<long>(std::min(at + 4, programs.size())));
    for (auto& o : testkit::run_all(batch)) outcomes.push_back(std::move(o));
  }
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
