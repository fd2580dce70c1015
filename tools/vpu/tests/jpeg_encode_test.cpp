// The JPEG encode testbench on the stand-in engine: which picture each encode
// took (judged by decoding the output with libjpeg-turbo), output names and
// tags, the call guard on injected failures, and the refused parameters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "jpeg_encode.h"
#include "jpeg_fixture.h"
#include "jpeg_samples.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];

namespace fs = std::filesystem;

namespace {

// Checks the JPEG encode tool from outside. The fixture builds three distinct 160x96 I420 pictures
// and concatenates them into one raw input. The tool runs either in this process through encode or
// as the VIDRIG_BIN program through testkit::run. Results are judged by decoding each written JPEG
// with libjpeg-turbo and matching it by PSNR against the sources, and by exact printed text, exit
// status or signal, and the engine call trace. Engine faults arrive through HX_FAULTS, process
// limits through prlimit, and refused allocations through a preloaded library set up by
// environment variables.
constexpr int kWidth = 160, kHeight = 96;

// Runs run_jpeg_encode_test inside this process with args as its options and returns its status.
// When out is given, it receives the tool's standard output, which the tests compare with exact
// text; standard error is checked separately with testkit::Capture.
int encode(std::vector<const char*> args, std::string* out = nullptr) {
  return run_tool_in_process(run_jpeg_encode_test, std::move(args), out);
}

// libjpeg-turbo's decode of an encoded image to I420.
std::vector<uint8_t> decode_i420(const std::vector<uint8_t>& jpeg, int* w, int* h) {
  // The header is read first for the size and chroma subsampling, then the buffer is sized with
  // tjBufSizeYUV2 at row padding 1, so the planes lie back to back as in the I420 sources. A
  // header or decode failure returns an empty vector, which psnr scores 0 and NamesAndTags counts
  // as an undecodable file.
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<uint8_t> out;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, &sub, &cs) == 0) {
    out.resize(tjBufSizeYUV2(*w, 1, *h, sub));
    if (tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), out.data(), *w, 1, *h, 0) != 0) out.clear();
  }
  tjDestroy(tj);
  return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// The make_i420 third argument is 0, 40 and 80 for the three pictures, written back to back to
// pic.yuv. At 160x96 each is 15360 + 2*3840 = 23040 bytes, so the file holds 3*23040 = 69120, the
// size the refusal messages below report.
class JpegEncode : public JpegEngineTest {
 protected:
  void SetUp() override {
    JpegEngineTest::SetUp();
    for (int n = 0; n < 3; ++n) pictures.push_back(make_i420(kWidth, kHeight, 40 * n));
    std::vector<uint8_t> all;
    for (const auto& p : pictures) all.insert(all.end(), p.begin(), p.end());
    ASSERT_TRUE(write_file(input, all));
  }
  // Member initializers run before SetUp, so this path comes from the base fixture's dir and names
  // the file SetUp then writes.
  const std::string input = dir / "pic.yuv";
  // Kept so decoded output can be scored against each source, and so cut inputs can be sized from
  // pictures[0].size().
  std::vector<std::vector<uint8_t>> pictures;
};

// Each count from 1 to 7 rewrites the same output, and the picture is identified by best PSNR.
// Example: n = 5 gives (5 - 1) % 3 = 1, so the decode must match the picture made with 40 best, by
// more than 32 dB.
TEST_F(JpegEncode, WorkersCycleThroughThePictures) {
  const std::string output = dir / "out.jpg";
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  // The file keeps the last picture: after n encodes, picture (n - 1) mod 3.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE("encodes: " + std::to_string(n));
    const std::string count = std::to_string(n);
    ASSERT_EQ(encode({"-i", input.c_str(), "--width", w.c_str(), "--height", h.c_str(), "-n", count.c_str(), "-w", "-o",
                      output.c_str(), "--no-fps-print"}),
              0);
    int dw = 0, dh = 0;
    const std::vector<uint8_t> decoded = decode_i420(testkit::read_file(output), &dw, &dh);
    ASSERT_EQ(dw, kWidth);
    ASSERT_EQ(dh, kHeight);
    // best starts at 0, so a psnr of 0 from a size mismatch never selects a picture; which then
    // stays -1 and the expectation fails.
    double best = 0;
    int which = -1;
    for (int p = 0; p < 3; ++p) {
      const double q = psnr(decoded, pictures[p]);
      if (q > best) best = q, which = p;
    }
    EXPECT_EQ(which, (n - 1) % 3);
    EXPECT_GT(best, 32.0) << "PSNR of the encoded picture";
  }
}

// Runs the program in a fresh directory with a relative input name, so everything it writes lies
// beside pic.yuv. As the rows expect, default names join the input's stem and dimensions, each
// stream adds -t<k> when -s is above 1, and -o replaces the whole base, extension included.
TEST_F(JpegEncode, NamesAndTags) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {"one stream", {"-w"}, {"pic_160x96.jpeg"}},
      {"two streams", {"-w", "-s", "2"}, {"pic_160x96-t0.jpeg", "pic_160x96-t1.jpeg"}},
      {"-o names the file", {"-w", "-o", "given"}, {"given"}},
      {"-o with streams", {"-w", "-o", "given", "-s", "3"}, {"given-t0", "given-t1", "given-t2"}},
      {"nothing without -w", {"-s", "2"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new directory per row, so files left by one row never count for the next.
    testkit::TempDir cwd;
    fs::copy_file(input, cwd / "pic.yuv");
    std::vector<std::string> argv = {VIDRIG_BIN,      "--hxjpeg-encode", "-i", "pic.yuv", "--width",
                                     "160",           "--height",        "96", "-n",      "4",
                                     "--no-fps-print"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // Runs with this directory as the working directory, with no extra environment and no time
    // bound.
    testkit::Outcome r = testkit::run(argv, cwd.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");  // no rate lines and no closing line without the printer
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(cwd.path()))
      if (e.path().filename() != "pic.yuv") found.push_back(e.path().filename());
    // directory_iterator has no set order, so the names are sorted before comparing with each
    // row's list, which is written in sorted order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, row.files);
    // Every written file must also be a JPEG that libjpeg-turbo can decode.
    for (const std::string& f : found) {
      int w = 0, h = 0;
      EXPECT_FALSE(decode_i420(testkit::read_file(cwd / f), &w, &h).empty()) << f;
    }
  }
}

// Runs three encodes with the frame-rate printer left on. Measuring wall time decides which output
// is valid, since rate lines appear only if the run lasts long enough.
TEST_F(JpegEncode, PrinterEndsWithItsClosingLine) {
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(encode({"-i", input.c_str(), "--width", w.c_str(), "--height", h.c_str(), "-n", "3"}, &out), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  if (took < std::chrono::seconds(3)) {
    EXPECT_EQ(out, "\r\n");  // a run shorter than three seconds prints no rate line
  } else {
    // A loaded machine made the run longer: rate lines, then the closing line.
    const std::regex rate_lines("(fps: \\[vpue [0-9]+ \\],device id is [0-9]+,pid is [0-9]+\n)*\r\n");
    EXPECT_TRUE(std::regex_match(out, rate_lines)) << out;
  }
}

// Three groups: inputs and sizes the tool rejects, each with its exact message and status 1;
// option values it cannot take, reported on standard error; and values at the limits, which must
// be accepted.
TEST_F(JpegEncode, RefusedParameters) {
  struct Row {
    const char* label;
    std::vector<const char*> args;
    std::string out;
    bool in_child = false;  // run as a program, within a bound: the tool could wait on its input
  };
  const std::string empty = dir / "empty.yuv";
  ASSERT_TRUE(write_file(empty, {}));
  // Never created, so opening it fails with "No such file or directory".
  const std::string missing = dir / "missing.yuv";
  // The input's two first pictures and 1000 bytes of its third (the whole
  // input is encoded above).
  const std::string cut = dir / "cut.yuv";
  std::vector<uint8_t> cut_bytes = testkit::read_file(input);
  // 2*23040 + 1000 = 47080 bytes: two whole pictures plus 1000 bytes too few for a third, the
  // numbers the cut row's message names.
  cut_bytes.resize(2 * pictures[0].size() + 1000);
  ASSERT_TRUE(write_file(cut, cut_bytes));
  const std::string fifo = dir / "fifo";
  // A read-only open of a FIFO blocks until a writer appears. Its row therefore runs as a separate
  // program under a time bound, and a clean status 1 shows it was rejected without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Picture sizes are width*height plus two chroma planes of ceil(width/2)*ceil(height/2). 320x240
  // needs 76800 + 2*19200 = 115200, more than the 69120-byte input. For 321x241 each chroma plane
  // is 161*121 = 19481, so 77361 + 38962 = 116323.
  const Row rows[] = {
      {"no input", {"--width", "160", "--height", "96"}, "\n\t Error param input (null) width 160 height 96 \n\n"},
      {"no width",
       {"-i", input.c_str(), "--height", "96"},
       "\n\t Error param input " + input + " width 0 height 96 \n\n"},
      {"no height",
       {"-i", input.c_str(), "--width", "160"},
       "\n\t Error param input " + input + " width 160 height 0 \n\n"},
      {"input that cannot be opened",
       {"-i", missing.c_str(), "--width", "160", "--height", "96"},
       "\n\t Error input " + missing + ": No such file or directory \n\n"},
      {"empty input",
       {"-i", empty.c_str(), "--width", "160", "--height", "96"},
       "\n\t Error input " + empty + ": 0 bytes, one 160x96 picture is 23040 bytes \n\n"},
      {"shorter than one picture",
       {"-i", input.c_str(), "--width", "320", "--height", "240"},
       "\n\t Error input " + input + ": 69120 bytes, one 320x240 picture is 115200 bytes \n\n"},
      {"odd sizes round the chroma planes up",
       {"-i", input.c_str(), "--width", "321", "--height", "241"},
       "\n\t Error input " + input + ": 69120 bytes, one 321x241 picture is 116323 bytes \n\n"},
      {"cut inside a picture",
       {"-i", cut.c_str(), "--width", "160", "--height", "96"},
       "\n\t Error input " + cut +
           ": 47080 bytes end inside a picture, 1000 bytes left over after 2 160x96 pictures of 23040 bytes \n\n"},
      {"a directory",
       {"-i", dir.path().c_str(), "--width", "160", "--height", "96"},
       "\n\t Error input " + dir.path() + ": not a regular file \n\n"},
      {"FIFO without a writer, refused at once",
       {"-i", fifo.c_str(), "--width", "320", "--height", "240", "-n", "1"},
       "\n\t Error input " + fifo + ": not a regular file \n\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<const char*> args = row.args;
    args.push_back("--no-fps-print");
    if (row.in_child) {
      std::vector<std::string> argv = {VIDRIG_BIN, "--hxjpeg-encode"};
      argv.insert(argv.end(), args.begin(), args.end());
      // A 20-second bound; exited false with a signal means the bound ran out before the tool
      // ended.
      testkit::Outcome r = testkit::run(argv, dir.path(), {}, 20);
      EXPECT_TRUE(r.exited) << "signal " << r.signal;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, row.out);
      continue;
    }
    // The input is judged before it is loaded and before any engine work:
    // no call but the device selection.
    hx::testing::clear_trace();
    hx::testing::enable_trace(true);
    std::string out;
    EXPECT_EQ(encode(args, &out), 1);
    EXPECT_EQ(out, row.out);
    hx::testing::enable_trace(false);
    for (const auto& t : hx::testing::trace_records()) EXPECT_EQ(t.op, "hxSetDevice");
  }
  // Counts and sizes beyond their limits, and counts that are not numbers,
  // refused before the input is loaded, named as typed.
  struct Limit {
    const char* label;
    std::vector<const char*> args;
    std::string err;  // after the prefix
    // Prepended to err to form the expected line. The empty-argument rows set it to "" because
    // their message begins with "Unknown option" instead.
    std::string prefix = "Invalid option value: ";
  };
  // In each row that uses this message, the empty string is the third element of args, the
  // position the message names.
  const std::string empty_argument = "Unknown option \"\" (argument 3): an empty argument names no option";
  // 1025 streams and width 16385 are rejected by value, and negatives are rejected too.
  // 99999999999 and 2147483648 (INT_MAX + 1) do not fit an int, so they are reported as out of
  // range. In the last row, both errors are reported, the empty argument's first.
  const Limit limits[] = {
      {"negative streams", {"-s", "-2"}, "stream number -2, images per stream 1, width 160, height 96"},
      {"streams beyond the limit", {"-s", "1025"}, "stream number 1025, images per stream 1, width 160, height 96"},
      {"negative images", {"-n", "-1"}, "stream number 1, images per stream -1, width 160, height 96"},
      {"negative width", {"--width", "-160"}, "stream number 1, images per stream 1, width -160, height 96"},
      {"width beyond the engine", {"--width", "16385"}, "stream number 1, images per stream 1, width 16385, height 96"},
      {"height beyond int", {"--height", "99999999999"}, "--height \"99999999999\" is out of range"},
      {"streams not a number", {"-s", "abc"}, "-s \"abc\" is not a number"},
      {"streams empty", {"--stream-num", ""}, "--stream-num \"\" is not a number"},
      {"images not a number", {"-n", "abc"}, "-n \"abc\" is not a number"},
      {"images beyond int", {"-n", "2147483648"}, "-n \"2147483648\" is out of range"},
      {"device not a number", {"-d", "abc"}, "-d \"abc\" is not a number"},
      {"width a sign only", {"--width", "-"}, "--width \"-\" is not a number"},
      // A script's variable that came out empty: never taken for "--width"'s
      // or "--height"'s missing short name.
      {"an empty argument", {"-n", "2", "", "7"}, empty_argument, ""},
      {"an empty argument where a short name is missing", {"-s", "1", "", "320"}, empty_argument, ""},
      {"an empty argument and a count that is not a number",
       {"-n", "x", ""},
       empty_argument + "\nInvalid option value: -n \"x\" is not a number",
       ""},
  };
  for (const Limit& row : limits) {
    SCOPED_TRACE(row.label);
    std::vector<const char*> args = row.args;  // the first occurrence of an option counts
    for (const char* a : {"-i", input.c_str(), "--width", "160", "--height", "96", "--no-fps-print"}) args.push_back(a);
    std::string out;
    // Captures standard error for as long as capture lives; standard output, returned in out, must
    // stay empty.
    testkit::Capture capture(testkit::Stream::err);
    EXPECT_EQ(encode(args, &out), 1);
    EXPECT_EQ(capture.text(), row.prefix + row.err + "\n");
    EXPECT_EQ(out, "");
  }
  // At the limits: taken.
  ASSERT_TRUE(write_file(dir / "tall.yuv", std::vector<uint8_t>(16 * 16384 * 3 / 2, 128)));
  EXPECT_EQ(
      encode({"-i", (dir / "tall.yuv").c_str(), "--width", "16", "--height", "16384", "-n", "1", "--no-fps-print"}), 0);
  EXPECT_EQ(encode({"-i", input.c_str(), "--width", "160", "--height", "96", "-n", "+3abc", "--no-fps-print"}), 0)
      << "a number followed by letters reads as the number";
}

// Each row runs the program with HX_FAULTS set and checks how it ends and the red report: failed
// code, call text and source file. The rows pair faults as call:nth or call:nth:code, and a fault
// without a code expects 999. Codes 2 and 10007 end with status 1; every other code aborts.
TEST_F(JpegEncode, FailedCallsAbortWithTheGuardsReport) {
  struct Row {
    const char* label;
    std::string faults;
    std::vector<std::string> extra;
    std::string call;
    std::string before;
    std::string code = "999";
    bool aborts = true;  // else status 1: a call that found no memory
  };
  // With no fault, -d 4 reports code 6 from hxSetDevice, and adding -v still reports hxSetDevice,
  // so the device is selected before the version is shown. The unopenable output expects the
  // default 999, after the tool's own "Cannot open image" line.
  const Row rows[] = {
      {"put frame", "hxJpegEncPutFrame:2", {}, "hxJpegEncPutFrame(inst, &info, stream)", ""},
      {"device selection before the version", "hxSetDevice:1", {"-v"}, "hxSetDevice(params.device_id)", ""},
      {"device that does not exist", "", {"-d", "4"}, "hxSetDevice(params.device_id)", "", "6"},
      {"device that does not exist, before the version",
       "",
       {"-d", "4", "-v"},
       "hxSetDevice(params.device_id)",
       "",
       "6"},
      {"output that cannot be opened",
       "",
       {"-w", "-o", "/nonexistent-dir/out.jpg"},
       "write_output(inst, params, &info, k)",
       "Cannot open image: /nonexistent-dir/out.jpg: No such file or directory\n"},
      {"stream without memory", "hxStreamCreate:1:2", {}, "hxStreamCreate(&stream)", "", "2", false},
      {"encoder without memory",
       "hxJpegEncPutFrame:2:10007",
       {},
       "hxJpegEncPutFrame(inst, &info, stream)",
       "",
       "10007",
       false},
      {"input without device memory", "hxMallocManaged:1:2", {}, "hxMallocManaged(input, size, 1)", "", "2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> argv = {
        VIDRIG_BIN, "--hxjpeg-encode", "-i", input, "--width", "160", "--height", "96", "-n", "3", "--no-fps-print"};
    argv.insert(argv.end(), row.extra.begin(), row.extra.end());
    // Rows with an empty HX_FAULTS fail from the device number or the output path alone.
    testkit::Outcome r = testkit::run(argv, dir.path(), {"HX_FAULTS=" + row.faults});
    if (row.aborts) {
      EXPECT_FALSE(r.exited);
      EXPECT_EQ(r.signal, SIGABRT);
    } else {
      EXPECT_TRUE(r.exited) << "signal " << r.signal;
      EXPECT_EQ(r.status, 1);
    }
    // before and call are escaped by putting a backslash before each regex metacharacter ($& is
    // the whole match), so text like hxSetDevice(params.device_id) matches literally. Group 1
    // captures the code, the source may be jpeg_encode.cpp or jpeg_encode_input.cpp, and $
    // requires the report to end the output.
    const std::regex report(
        std::regex_replace(row.before, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
        "\x1b\\[31merror: '[^']*'\\((\\d+)\\) from " +
        std::regex_replace(row.call, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
        " at [^:]*jpeg_encode(_input)?\\.cpp:\\d+\x1b\\[0m\n\x1b\\[31merror: \nerror: TEST FAILED\n\x1b\\[0m$");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, report)) << r.out;
    EXPECT_EQ(m[1], row.code);
  }
}

// The lines that say what could not be had when memory runs out, whichever
// allocation failed first: a thread, a runtime call's memory (2, or the
// engines' 10007), a buffer or the tool's own memory.
const char* const kDecodeShortOfMemory =
    R"(Cannot start worker thread \d+: |failed with status (2|10007)\b|hxMallocManaged return: (2|10007)\n|)"
    R"(out of memory|Not enough memory|no memory for)";
// The encoder's possible lines when memory runs out: a thread that did not start, the guard's
// report with code 2 or 10007, or the tool's own messages. regex_search needs just one of them.
const char* const kEncodeShortOfMemory =
    R"(Cannot start (worker thread \d+|the frame-rate printer thread): |error: '[^']*'\((2|10007)\) from |)"
    R"(out of memory|sys memory isn't enough)";

// 1024 workers under a 2 GB address-space limit with 8 MiB thread stacks:
// the threads that cannot start (the tool's own or a stream's), or the
// memory a started one cannot have, end the run with a line and status 1
// (the decoder: -1), after the others finished.
TEST(JpegThreads, ThreadThatCannotStartEndsTheRun) {
  if (testkit::sanitizer_build()) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  // prlimit applies the limits only to the program it launches, so this test process runs without
  // them.
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  const std::string media = testkit::media_dir();
  struct Row {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* lines;  // one of them, on standard output or error
  };
  // Status 255 is the decoder's exit value of -1, truncated to 8 bits.
  const Row rows[] = {
      {"decode", {"--hxjpeg-decode", "-i", media + "/jpeg/p420.jpg", "-t", "1024"}, 255, kDecodeShortOfMemory},
      {"encode",
       {"--hxjpeg-encode", "-i", media + "/clip_320x240.yuv", "--width", "320", "--height", "240", "-s", "1024",
        "--no-fps-print"},
       1,
       kEncodeShortOfMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::TempDir cwd;
    // 1024 threads each reserving an 8 MiB stack would need 8 GiB of address space, more than four
    // times the 2,000,000,000-byte limit, so some thread or allocation must fail.
    std::vector<std::string> argv = {prlimit, "--as=2000000000", "--stack=8388608", VIDRIG_BIN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // A 60-second bound; exited false means the run was ended by a signal, not by the tool.
    testkit::Outcome r = testkit::run(argv, cwd.path(), {}, 60);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out + r.err, std::regex(row.lines))) << r.out << r.err;
  }
}

// Both tools with their large allocations refused from the n-th on (the
// alloc_fault preload): each run ends within its bound with a line naming
// what could not be had and the tool's failure status, never a signal,
// whichever allocation failed first.
TEST(JpegOutOfMemory, EveryRunEndsWithItsLineAndFailureStatus) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizers' runtimes own malloc";
  const std::string media = testkit::media_dir();
  testkit::TempDir work;
  // The three pictures are copied into a directory of their own, so a batch decode reads only
  // them.
  const std::string set = work / "set";
  fs::create_directories(set);
  for (const char* name : {"pic0.jpg", "pic1.jpg", "pic2.jpg"})
    fs::copy_file(media + "/jpeg/set/" + name, set + "/" + name);
  const std::vector<std::string> decode_single = {
      "--hxjpeg-decode", "-i", media + "/jpeg/p420.jpg", "-t", "4", "-n", "2", "-w", "-O", "out"};
  const std::vector<std::string> decode_batch = {
      "--hxjpeg-decode", "-i", set, "-b", "16", "-t", "2", "-n", "2", "-w", "-O", "out"};
  // The tool's own lists: the batch's file list and each worker's picture
  // records are its only allocations this large (luma-only pictures are smaller).
  const std::vector<std::string> decode_lists = {
      "--hxjpeg-decode", "-i", set, "-b", "2400", "-f", "6", "-t", "2", "-n", "1"};
  const std::vector<std::string> encode = {"--hxjpeg-encode",
                                           "-i",
                                           media + "/clip_320x240.yuv",
                                           "--width",
                                           "320",
                                           "--height",
                                           "240",
                                           "-s",
                                           "4",
                                           "-n",
                                           "3",
                                           "-w"};
  struct Row {
    const char* label;
    const std::vector<std::string>* args;
    int nth;           // the first allocation refused, counting those of at least min_bytes
    size_t min_bytes;  // below every picture buffer of the run, above what the libraries take when they load
    int status;
    const char* lines;
  };
  // Every row refuses fewer allocations than the run surely makes (each
  // worker's output buffer, the encoder's input), so each must fail.
  const Row rows[] = {
      {"decode, single, the first buffer", &decode_single, 1, 100000, 255, kDecodeShortOfMemory},
      {"decode, single, the second buffer", &decode_single, 2, 100000, 255, kDecodeShortOfMemory},
      {"decode, single, the fourth buffer", &decode_single, 4, 100000, 255, kDecodeShortOfMemory},
      {"decode, batch, the first buffer", &decode_batch, 1, 100000, 255, kDecodeShortOfMemory},
      {"decode, batch, a later buffer", &decode_batch, 7, 100000, 255, kDecodeShortOfMemory},
      {"decode, batch, the last buffers", &decode_batch, 20, 100000, 255, kDecodeShortOfMemory},
      {"decode, the batch's file list", &decode_lists, 1, 100000, 255, kDecodeShortOfMemory},
      {"decode, a worker's picture records", &decode_lists, 2, 100000, 255, kDecodeShortOfMemory},
      {"decode, the other worker's picture records", &decode_lists, 3, 100000, 255, kDecodeShortOfMemory},
      {"encode, the input's host copy", &encode, 1, 200000, 1, kEncodeShortOfMemory},
      {"encode, the input's device copy", &encode, 2, 200000, 1, kEncodeShortOfMemory},
      {"encode, a worker's buffers", &encode, 3, 200000, 1, kEncodeShortOfMemory},
      {"encode, the last worker's buffers", &encode, 6, 200000, 1, kEncodeShortOfMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::TempDir cwd;
    std::vector<std::string> argv = {VIDRIG_BIN};
    argv.insert(argv.end(), row.args->begin(), row.args->end());
    // The three variables carry the preload, nth and min_bytes to this child only, and each run is
    // bounded at 30 seconds.
    testkit::Outcome r = testkit::run(
        argv, cwd.path(),
        {std::string("LD_PRELOAD=") + testkit::alloc_fault_lib(), "STRESS_FAIL_ALLOC=" + std::to_string(row.nth),
         "STRESS_FAIL_ALLOC_MIN=" + std::to_string(row.min_bytes)},
        30);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << " (9: not ended within 30 s)\n" << r.out << r.err;
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out + r.err, std::regex(row.lines))) << r.out << r.err;
  }
}

// Calls with 0, 10036 and 20000 return. 10035, -1 and 999 abort, while 2 and 10007 exit with
// status 1. EXPECT_EXIT runs each call in a child process, so the abort or exit ends only that
// child.
TEST(JpegEncodeGuard, CodesAboveTheEnginesLastPass) {
  check_hx_result(0, "ok", "f", 1);
  check_hx_result(10036, "above", "f", 1);
  check_hx_result(20000, "above", "f", 1);
  EXPECT_EXIT(check_hx_result(10035, "call()", "f.cpp", 7), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(check_hx_result(-1, "call()", "f.cpp", 7), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(check_hx_result(999, "call()", "f.cpp", 7), testing::KilledBySignal(SIGABRT), "");
  // Memory that ran out: the report and status 1.
  EXPECT_EXIT(check_hx_result(2, "call()", "f.cpp", 7), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(check_hx_result(10007, "call()", "f.cpp", 7), testing::ExitedWithCode(1), "");
}

// getInputFromFileHost and getInputFromFile each return the file's byte count and set the pointer
// to its contents. The host buffer is released with std::free and the managed one with hxFree,
// which must return hxSuccess. A missing file gives 0. find_resource_file tries the directories in
// order, dir/x not existing here, and returns "" when none has the file.
TEST(JpegEncodeInput, LoadersAndLookup) {
  testkit::TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.yuv", {1, 2, 3, 4, 5}));
  void* host = nullptr;
  ASSERT_EQ(getInputFromFileHost(&host, (dir / "a.yuv").c_str()), 5u);
  EXPECT_EQ(static_cast<uint8_t*>(host)[4], 5);
  std::free(host);
  void* managed = nullptr;
  ASSERT_EQ(getInputFromFile(&managed, (dir / "a.yuv").c_str()), 5u);
  EXPECT_EQ(static_cast<uint8_t*>(managed)[0], 1);
  EXPECT_EQ(hxFree(managed), hxSuccess);
  EXPECT_EQ(getInputFromFile(&managed, (dir / "none.yuv").c_str()), 0u);
  EXPECT_EQ(find_resource_file({dir / "x", dir.path()}, "a.yuv"), dir / "a.yuv");
  EXPECT_EQ(find_resource_file({dir / "x"}, "a.yuv"), "");
}

}  // namespace

namespace {

// A fault on the first hxSetDevice would end the run. Status 0 and the exact usage text therefore
// show that --help is handled before device selection, even after -s 2. Options without a short
// name print "   ," in the short column.
TEST(JpegEncodeHelp, ListsEveryOptionBeforeAnyWork) {
  testkit::TempDir cwd;
  // The fault would fail the device selection: help ends the process before it.
  testkit::Outcome r =
      testkit::run({VIDRIG_BIN, "--hxjpeg-encode", "-s", "2", "--help"}, cwd.path(), {"HX_FAULTS=hxSetDevice:1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "usage: " + std::string(VIDRIG_BIN) +
                       " [options ...]\n"
                       "options:\n"
                       " -h, --help            Print this help information.\n"
                       " -v, --version         Show jpeg encode testbench version.\n"
                       " -i, --input           Input file name.\n"
                       " -o, --output          Output file name.\n"
                       " -w, --write-output    Enable write output to file.\n"
                       " -s, --stream-num      The number of stream to encode.\n"
                       "   , --width           The width of input file.\n"
                       "   , --height          The height of input file.\n"
                       " -n, --encode-images   The total number of images specified to encode per thread.\n"
                       " -d, --device-id       Select which device to encode.\n"
                       "   , --no-fps-print    Disable fps print.\n");
}

}  // namespace
