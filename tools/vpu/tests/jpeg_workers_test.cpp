// The JPEG decode testbench's workers in-process (also under
// ThreadSanitizer): a bad file among good ones spoils none of them, every
// pass counts, the rate counts only the pictures decoded, and a refused wait
// frees nothing a decode still writes. Pictures are
// judged against the djpeg tool's decode of the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hx/hx_testing.h"
#include "jpeg_decode.h"
#include "jpeg_fixture.h"
#include "jpeg_samples.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

int decode(std::vector<const char*> args, std::string* out = nullptr) {
  return run_tool_in_process(run_jpeg_decode_test, std::move(args), out);
}

// The packed RGB picture djpeg makes of the file (its PPM header dropped);
// empty when djpeg fails.
std::vector<uint8_t> djpeg_rgb(const std::string& file) {
  std::vector<uint8_t> ppm;
  FILE* p = popen(("djpeg -pnm '" + file + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return ppm;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) ppm.insert(ppm.end(), buf, buf + n);
  if (pclose(p) != 0 || ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') return {};
  // "P6\n<width> <height>\n<maxval>\n", then the pixels.
  size_t at = 0;
  for (int lines = 0; lines < 3 && at < ppm.size(); ++at)
    if (ppm[at] == '\n') ++lines;
  return std::vector<uint8_t>(ppm.begin() + static_cast<long>(at), ppm.end());
}

class JpegWorkers : public JpegEngineTest {
 protected:
  void SetUp() override {
    JpegEngineTest::SetUp();
    ASSERT_TRUE(fs::exists(jpeg_picture("bad/nocomp.jpg"))) << "test media missing";
  }
};

TEST_F(JpegWorkers, BadFilesSpoilNoGoodEntry) {
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // name in the directory, media file
    std::vector<const char*> args;
    int workers;
  };
  const std::vector<std::pair<std::string, std::string>> six_and_six = {
      {"g0.jpg", "set/pic0.jpg"},   {"g1.jpg", "set/pic1.jpg"},      {"g2.jpg", "set/pic2.jpg"},
      {"g3.jpg", "p420.jpg"},       {"g4.jpg", "progressive.jpg"},   {"g5.jpg", "set/pic0.jpg"},
      {"b0.jpg", "bad/nocomp.jpg"}, {"b1.jpg", "bad/truncated.jpg"}, {"b2.jpg", "bad/bitflip.jpg"},
      {"b3.jpg", "bad/twosoi.jpg"}, {"b4.jpg", "bad/bogushuff.jpg"}, {"b5.jpg", "bad/nocomp.jpg"}};
  const Row rows[] = {
      {"two good, one of 0 components",
       {{"good.jpg", "set/pic0.jpg"}, {"good2.jpg", "set/pic1.jpg"}, {"nocomp.jpg", "bad/nocomp.jpg"}},
       {"-b", "3"},
       1},
      {"six good, six bad, batch of 8", six_and_six, {"-b", "8"}, 1},
      {"six good, six bad, batch of 16, two workers", six_and_six, {"-b", "16", "-t", "2", "-n", "2"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::TempDir work;
    const std::string images = work / "d", out = work / "o";
    fs::create_directories(images);
    for (const auto& [name, from] : row.files) fs::copy_file(jpeg_picture(from), images + "/" + name);
    std::vector<batch_file_info_t> files;  // the entries in the order the tool takes them
    ASSERT_TRUE(read_batch_file(images.c_str(), std::stoi(row.args[1]), files));
    release_batch_files(files);

    std::vector<const char*> args = {"-i", images.c_str(), "-w", "-O", out.c_str(), "-f", "9"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testkit::Capture capture(testkit::Stream::err);
    EXPECT_EQ(decode(args), -1);
    const std::string err = capture.text();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string stem = fs::path(files[i].file_name).stem();
      SCOPED_TRACE(stem + " entry " + std::to_string(i));
      const bool good = stem[0] == 'g';
      const std::vector<uint8_t> want = djpeg_rgb(files[i].file_name);
      EXPECT_EQ(want.empty(), !good) << "djpeg's verdict";
      EXPECT_EQ(err.find("\"" + files[i].file_name + "\" failed") != std::string::npos, !good) << err;
      for (int k = 0; k < row.workers; ++k) {
        const std::string tag = row.workers > 1 ? "-t" + std::to_string(k) : "";
        const std::string name = out + "/" + stem + "-b" + std::to_string(i) + tag;
        ASSERT_EQ(fs::exists(name), good);
        if (good) {
          EXPECT_TRUE(testkit::read_file(name) == want);
        }
      }
    }
  }
}

// A refused wait leaves the decode running on its stream, writing the
// picture's record and the stream-info callback's: the worker touches
// neither until a later wait or the stream's end has waited for the task
// (under ThreadSanitizer a write or free while the task writes is a race).
// Waits refused twice stop the worker with a line.
TEST_F(JpegWorkers, ARefusedWaitFreesNothingTheTaskStillWrites) {
  const std::string input = jpeg_picture("p420.jpg"), images = dir / "images";
  fs::create_directories(images);
  fs::copy_file(jpeg_picture("set/pic0.jpg"), images + "/a.jpg");
  fs::copy_file(jpeg_picture("set/pic1.jpg"), images + "/b.jpg");
  const std::vector<std::vector<const char*>> runs = {{"-i", input.c_str(), "-n", "3"},
                                                      {"-i", images.c_str(), "-b", "2", "-n", "3"}};
  const std::string stopped = "Worker 0: its stream could not be waited for, stopped.\n";
  for (const char* faults : {"hxStreamSynchronize:1", "hxStreamSynchronize:1;hxStreamSynchronize:2"}) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(faults) + " " + run[1]);
      hx::testing::set_faults(faults);
      testkit::Capture capture(testkit::Stream::err);
      EXPECT_EQ(decode(run), -1);
      const std::string err = capture.text();
      EXPECT_EQ(err.find(stopped) != std::string::npos, std::string(faults).find(';') != std::string::npos) << err;
    }
  }
}

// With -f -1 every pass runs; one that fails fails the run.
TEST_F(JpegWorkers, AnyFailedPassFailsTheRun) {
  hx::testing::set_faults("hxJpegDec:1");
  const std::string input = jpeg_picture("p420.jpg");
  std::string out;
  testkit::Capture capture(testkit::Stream::err);
  EXPECT_EQ(decode({"-i", input.c_str(), "-f", "-1", "-w", "-O", dir.path().c_str()}, &out), -1);
  EXPECT_EQ(capture.text(), "Decode of \"" + input + "\" failed with status 999, not written.\n");
  size_t passes = 0;
  for (size_t at = out.find("[ Performance ]"); at != std::string::npos; at = out.find("[ Performance ]", at + 1))
    ++passes;
  EXPECT_EQ(passes, 7u);
  EXPECT_FALSE(fs::exists(dir / "p420-320x240.I420"));
  for (const char* suffix : {".YUV444", ".Y", ".RGB888Planar", ".BGR888Planar", ".RGB24", ".BGR24"})
    EXPECT_TRUE(fs::exists(dir / (std::string("p420-320x240") + suffix))) << suffix;
}

TEST_F(JpegWorkers, RateCountsOnlyThePicturesDecoded) {
  const std::string images = dir / "images";
  fs::create_directories(images);
  fs::copy_file(jpeg_picture("set/pic0.jpg"), images + "/good.jpg");
  fs::copy_file(jpeg_picture("bad/nocomp.jpg"), images + "/bad.jpg");
  const std::string set = dir / "set";
  fs::create_directories(set);
  for (const char* name : {"pic0.jpg", "pic1.jpg", "pic2.jpg"})
    fs::copy_file(jpeg_picture(std::string("set/") + name), set + "/" + name);
  const std::string good = jpeg_picture("p420.jpg"), bad = jpeg_picture("bad/bitflip.jpg"), out = dir / "out";
  struct Row {
    const char* label;
    std::vector<const char*> args;
    int64_t pictures;  // -1: as many as were written to "out"
    std::string topology = "";
  };
  const Row rows[] = {
      {"every decode fails", {"-i", bad.c_str(), "-t", "2", "-n", "5"}, 0},
      {"half of each batch", {"-i", images.c_str(), "-b", "2", "-t", "2", "-n", "3"}, 6},
      {"every decode succeeds", {"-i", good.c_str(), "-t", "2", "-n", "3"}, 6},
      // 2 x 1024 output buffers of 115200 bytes where 64 MiB hold about 580:
      // only the pictures that got a buffer count, and each worker says its
      // buffer failure once.
      {"device memory for some buffers only",
       {"-i", set.c_str(), "-b", "1024", "-t", "2", "-w", "-O", out.c_str()},
       -1,
       "cards 1\nmemory 64M\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!row.topology.empty()) {
      ASSERT_EQ(hx::testing::load_topology_text(row.topology), hxSuccess);
    }
    std::string output;
    testkit::Capture capture(testkit::Stream::err);
    const int status = decode(row.args, &output);
    const std::string err = capture.text();
    if (!row.topology.empty()) {
      ASSERT_EQ(hx::testing::load_topology_file(""), hxSuccess);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(test time (\d+) ms, FPS (\d+) \n)"))) << output;
    const uint64_t ms = std::stoull(m[1]);
    uint64_t pictures = static_cast<uint64_t>(row.pictures);
    if (row.pictures < 0) {
      pictures = std::distance(fs::directory_iterator(out), fs::directory_iterator());
      EXPECT_GT(pictures, 0u);
      EXPECT_LT(pictures, 2048u);
      EXPECT_EQ(status, -1);
      const std::regex buffer_failure(R"(\[JpegGetInfocb:\d+\] hxMallocManaged return: 2\n)");
      EXPECT_EQ(
          std::distance(std::sregex_iterator(output.begin(), output.end(), buffer_failure), std::sregex_iterator()), 2)
          << output;
      // Whole lines only: each file that failed named at most once per worker.
      const std::regex line(R"(Decode of "[^"\n]*/set/pic[012]\.jpg" failed with status 1, not written\.\n)");
      const auto lines = std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
      EXPECT_GE(lines, 2);
      EXPECT_LE(lines, 6);
      EXPECT_EQ(std::regex_replace(err, line, ""), "") << err;
    }
    EXPECT_EQ(std::stoull(m[2]), ms == 0 ? 0 : pictures * 1000 / ms) << output;
  }
}

}  // namespace
