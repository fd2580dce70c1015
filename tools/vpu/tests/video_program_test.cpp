// vidrig's video tool as a program: its exits, every mode on the generated
// clips judged by the ffmpeg tool, the stress run's end, rate lines, dies and
// the power test's interrupt.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];

namespace {

namespace fs = std::filesystem;

const char* kRawName = "raw_320_240_0_0_0_30_0_0_25_1_1000000_1_51.yuv";

using testkit::media;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The option walk takes any argument with a '-' for an option, and build and
// temporary directories have one: clips are linked into the run's directory
// and named relatively.
std::string link(const testkit::TempDir& d, const std::string& name) {
  if (!fs::exists(fs::symlink_status(d / name))) fs::create_symlink(media(name), d / name);
  return name;
}

std::vector<std::string> outputs(const testkit::TempDir& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path()))
    if (e.path().filename().string().rfind("codec_out", 0) == 0) names.push_back(e.path().string());
  return names;
}

// Runs a shell line in `dir` (the program is $VIDRIG).
testkit::Outcome sh(const testkit::TempDir& dir, const std::string& line, std::vector<std::string> env = {}) {
  env.push_back(std::string("VIDRIG=") + VIDRIG_BIN);
  return testkit::run({"/bin/bash", "-c", line}, dir.path(), env, 150);
}

// Shell start of an interactive run: $VIDRIG's arguments follow, then
// kInteractiveWait's functions. The program reads commands from the fifo
// "cmd" (fd 3 keeps it open) and writes to "log" and "err".
const char* kInteractiveStart = "mkfifo cmd; exec 3<>cmd; $VIDRIG ";
// `seen TEXT`: waits until the log holds TEXT (false if the program ended
// first or after a minute, which only a broken run takes); `finish`: waits for
// the program and hands back its output and status.
const char* kInteractiveWait =
    " <cmd >log 2>err & pid=$!; "
    "seen() { for i in $(seq 600); do grep -qF -- \"$1\" log && return 0; kill -0 $pid 2>/dev/null || break; "
    "sleep 0.1; done; grep -qF -- \"$1\" log; }; "
    "finish() { wait $pid; s=$?; cat log; cat err >&2; exit $s; }; ";

TEST(VideoProgram, ExitsOfTheEntry) {
  testkit::TempDir d;
  for (const char* raw : {"r_320_240.yuv", "r_320_240_0.yuv"}) fs::create_symlink(media("clip_320x240.yuv"), d / raw);
  struct Row {
    const char* label;
    std::string line;
    int status;
    const char* printed;
  };
  const Row rows[] = {
      {"no arguments: examples", "$VIDRIG", 0, "example: exe [-vpue][-vpud] file1 file2 ... fileN"},
      {"usage", "$VIDRIG -vpud -h", 0, "vpud: *.264/265/hevc/ivf/avs"},
      {"unknown option", "$VIDRIG -vpux a.h264", 1, "No commod mode[-vpux], Please usage: vidrig -h"},
      {"file without option", "$VIDRIG a.h264", 1, "No command or no file, Please usage: vidrig -h"},
      {"option without file", "$VIDRIG -vpud", 1, "No command or no file, Please usage: vidrig -h"},
      {"missing resources", "env -u QV_TEST_RESOURCES $VIDRIG -vpud -ci", 1,
       "Please check the resource file, can not find it"},
      {"debug flag", "SDK_DEBUG_FLAG=3 $VIDRIG -vpud -h", 0, "sdk debug flag 0x3"},
      {"unusable device", "$VIDRIG -vpud -device9 a.h264", 1, "error, device 9 unusable"},
      {"refused device selection, named", "HX_FAULTS=hxSetDevice:1 $VIDRIG -vpud a.h264", 1,
       "hxSetDevice failed with error 999\nerror, device 0 unusable"},
      {"copies without rounds", "$VIDRIG -DmaTest -concurrency2 -testtimes0", 0,
       "with 2 channels [data size: 4 MB] [perf: 0 ]"},
      {"copies without threads", "$VIDRIG -DmaTest -concurrency0 -testtimes3", 0,
       "with 0 channels [data size: 4 MB] [perf: 0 ]"},
      {"a raw name without pixel type: I420", "$VIDRIG -vpue -h264 -no_output -max5 r_320_240.yuv", 0,
       "with 1 channels"},
      {"the encoder's error action refused",
       "HX_FAULTS=hxVpueCtrl.29:1 $VIDRIG -vpue -h264 -no_output -max10 r_320_240_0.yuv", 0,
       "channel 0: hxVpueCtrl(hxSetActionCallBack) failed with error 999, going on without the encoder's error "
       "action\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const testkit::Outcome p = sh(d, r.line + " </dev/null");
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.status, r.status) << p.out << p.err;
    EXPECT_NE(p.out.find(r.printed), std::string::npos) << p.out;
  }
}

TEST(VideoProgram, DecodeIsBitExactAgainstFfmpeg) {
  struct Row {
    const char* label;
    const char* clip;
    const char* options;
    const char* pix_fmt;
  };
  const Row rows[] = {
      {"h264 planar", "clip.h264", "", "yuv420p"},
      {"hevc padded to nv12", "clip.hevc", "-padding", "nv12"},
      {"av1 padded to nv12", "clip.ivf", "-padding", "nv12"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::TempDir d;
    const testkit::Outcome p =
        sh(d, std::string("$VIDRIG -vpud -skip1 ") + r.options + " " + link(d, r.clip) + " </dev/null");
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const auto names = outputs(d);
    ASSERT_EQ(names.size(), 1u);
    const testkit::Outcome ref = testkit::run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", media(r.clip),
                                               "-pix_fmt", r.pix_fmt, "-f", "rawvideo", d / "ref.yuv"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string got = slurp(names[0]), want = slurp(d / "ref.yuv");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(VideoProgram, EncodeIsValidAndPipelinesWriteOneSide) {
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  struct Row {
    const char* label;
    std::string line;
    const char* ext;
  };
  const Row rows[] = {
      {"encode h264", std::string("$VIDRIG -vpue -h264 -max30 ") + kRawName, ".264"},
      {"decode then encode: only encoded", "$VIDRIG -vpudvpue -hevc " + link(d, "clip.h264"), ".265"},
      {"encode then decode: only decoded", std::string("$VIDRIG -vpuevpud -h264 -skip1 -max30 ") + kRawName, ".yuv"},
      {"encode av1", std::string("$VIDRIG -vpue -av1 -max30 ") + kRawName, ".ivf"},
      {"decode then encode av1", "$VIDRIG -vpudvpue -av1 " + link(d, "clip.h264"), ".ivf"},
      {"encode av1 then decode", std::string("$VIDRIG -vpuevpud -av1 -skip1 -max30 ") + kRawName, ".yuv"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (const auto& n : outputs(d)) fs::remove(n);
    const testkit::Outcome p = sh(d, r.line + " </dev/null");
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const auto names = outputs(d);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::path(names[0]).extension(), r.ext);
    std::vector<std::string> probe_in;
    if (std::string(r.ext) == ".yuv")
      probe_in = {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "320x240", "-i", names[0]};
    else
      probe_in = {"-i", names[0]};
    // Frames and quality against the raw source.
    std::vector<std::string> cmd = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner"};
    cmd.insert(cmd.end(), probe_in.begin(), probe_in.end());
    const std::vector<std::string> ref = {
        "-f",       "rawvideo",
        "-pix_fmt", "yuv420p",
        "-s",       "320x240",
        "-i",       media("clip_320x240.yuv"),
        "-lavfi",   "[0:v]settb=1/25,setpts=N[a];[1:v]settb=1/25,setpts=N[b];[a][b]psnr",
        "-f",       "null",
        "-"};
    cmd.insert(cmd.end(), ref.begin(), ref.end());
    const testkit::Outcome q = testkit::run(cmd);
    ASSERT_EQ(q.status, 0) << q.err;
    const auto at = q.err.find("average:");
    ASSERT_NE(at, std::string::npos) << q.err;
    EXPECT_GT(std::atof(q.err.c_str() + at + 8), 30.0) << q.err;
    if (std::string(r.ext) == ".yuv") {
      EXPECT_EQ(fs::file_size(names[0]), 30u * 320 * 240 * 3 / 2);
    } else {
      const testkit::Probed n = testkit::probe_video(names[0]);
      EXPECT_EQ(std::to_string(n.width) + "," + std::to_string(n.height) + "," + std::to_string(n.pictures),
                "320,240,30");
    }
  }
}

TEST(VideoProgram, StressEndsOnStopAndAtEndOfInputWithRateLines) {
  testkit::TempDir d;
  // The commands go in once a rate line is out (from the third sample on).
  const testkit::Outcome p =
      sh(d,
         kInteractiveStart + std::string("-vpud -stress ") + link(d, "clip.h264") + " " + link(d, "clip.hevc") +
             kInteractiveWait + "seen 'fps: '; printf 'help\\nfps off\\nbogus\\nstop\\n' >&3; finish",
         {"SDK_DEBUG_FLAG=1"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("fps: "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("cmd[bogus] is not supoort, you can tap help"), std::string::npos);
  EXPECT_NE(p.out.find("              stop   \t: exit app "), std::string::npos);
  EXPECT_NE(p.out.find("command thread end "), std::string::npos);
  EXPECT_NE(p.out.find("with 2 channels"), std::string::npos);
  EXPECT_TRUE(outputs(d).empty());  // -stress writes nothing

  const testkit::Outcome e = sh(d, "$VIDRIG -vpudvpue -stress " + link(d, "clip.hevc") + " </dev/null");
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_NE(e.out.find("command thread end "), std::string::npos);
}

// An output file that stops taking bytes (here the file size limit, its signal
// ignored, so writes fail with EFBIG) fails the run in every mode that writes.
TEST(VideoProgram, AnOutputWriteThatFailsFailsTheRun) {
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  const std::string raw = kRawName, h264 = link(d, "clip.h264");
  for (const std::string& line :
       {"-vpud -skip1 " + h264, "-vpue -h264 " + raw, "-vpudvpue -hevc " + h264, "-vpuevpud -h264 -skip1 " + raw}) {
    SCOPED_TRACE(line);
    for (const auto& n : outputs(d)) fs::remove(n);
    const testkit::Outcome p = sh(d, "trap '' XFSZ; ulimit -f 8; $VIDRIG " + line + " </dev/null");
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_NE((p.out + p.err).find("write error"), std::string::npos) << p.out << p.err;
  }
}

// A refused open or configuration, a picture size the encoder refuses or
// beyond the limit, a refused copy or allocation call: the run ends with a
// line naming what failed, status 1 and no output file.
TEST(VideoProgram, RefusedCallsAndSizesEndTheRunWithStatusOne) {
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  for (const char* odd : {"r_65536_65536_0.yuv", "r_320_240_0.yuv", "r_4294967616_240_0.yuv"})
    fs::create_symlink(media("clip_320x240.yuv"), d / odd);
  {  // three whole 321x241 pictures
    const std::string clip = slurp(media("clip_320x240.yuv"));
    std::ofstream(d / "r_321_241_0.yuv", std::ios::binary) << clip.substr(0, 3 * 116323);
  }
  const std::string raw = kRawName, h264 = link(d, "clip.h264"), hevc = link(d, "clip.hevc");
  struct Row {
    const char* faults;
    std::string line;
    const char* said;
  };
  const Row rows[] = {
      {"hxVpudOpen:1", "-vpud -skip1 " + h264, "channel 0: hxVpudOpen failed with error 999, stopping"},
      {"hxVpudOpen:1", "-vpudvpue -skip1 " + h264, "channel 0: hxVpudOpen failed with error 999, stopping"},
      {"hxVpueOpen:1", "-vpue " + raw, "channel 0: hxVpueOpen failed with error 999, stopping"},
      {"hxVpudCtrl:1", "-vpud " + h264, "channel 0: hxVpudCtrl(hxSetDecAll) failed with error 999, stopping"},
      {"hxVpudCtrl:1", "-vpudvpue " + h264, "channel 0: hxVpudCtrl(hxSetDecAll) failed with error 999"},
      {"hxVpudCtrl:1", "-vpuevpud " + raw, "channel 0: hxVpudCtrl(hxSetDecAll) failed with error 999"},
      {"hxVpueCtrl:1", "-vpudvpue -h264 " + hevc, "channel 0: hxVpueCtrl(hxSetFrameCallback) failed with error 999"},
      {"hxVpudCtrl:1", "-vpud -stress " + h264, "channel 0: hxVpudCtrl(hxSetDecAll) failed with error 999"},
      {"", "-vpue -h264 r_321_241_0.yuv",
       "channel 0: the encoder refuses 321x241 pictures (hxVpueCtrl(hxSetEncAll) failed with error 1), stopping"},
      {"", "-vpue -jpeg r_321_241_0.yuv", "channel 0: the encoder refuses 321x241 pictures"},
      {"", "-vpuevpud -av1 r_321_241_0.yuv", "channel 0: the encoder refuses 321x241 pictures"},
      {"", "-vpue r_65536_65536_0.yuv", "channel 0: raw pictures of 65536x65536 are beyond 8192x8192, stopping"},
      {"", "-vpue -h264 -no_output -bps1 -max10 r_320_240_0.yuv",
       "channel 0: the encoder refuses its configuration (hxVpueCtrl(hxSetEncAll) failed with error 10004), stopping"},
      {"", "-vpue r_4294967616_240_0.yuv",
       "invalid value[4294967616] of the width in r_4294967616_240_0.yuv, which takes 0 to 2147483647"},
      {"hxMallocManaged:1", "-DmaTest -concurrency2 -testtimes2", ": hxMallocManaged failed with error 999\n"},
      {"hxMallocHost:1", "-DmaTest -concurrency2 -testtimes2", ": hxMallocHost failed with error 999\n"},
      {"hxMemset:1", "-DmaTest -concurrency2 -testtimes2", ": hxMemset failed with error 999\n"},
      {"hxMemcpyAsync:2", "-DmaTest -concurrency2 -testtimes2", ": hxMemcpyAsync failed with error 999\n"},
      {"hxStreamSynchronize:3", "-DmaTest -concurrency2 -testtimes2", ": hxStreamSynchronize failed with error 999\n"},
      {"hxMallocHost:3", "-MemoryTest -concurrency2 -testtimes2", ": hxMallocHost failed with error 999\n"},
      {"", "-DmaTest -testtimes-1", "invalid value[-testtimes-1], -testtimes takes 0 to 2147483647"},
      {"", "-DmaTest -concurrency1025 -testtimes4", "invalid value[-concurrency1025], -concurrency takes 0 to 1024"},
      {"", "-MemoryTest -concurrency4 -testtimes2147483648",
       "invalid value[-testtimes2147483648], -testtimes takes 0 to 2147483647"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.faults) + " " + r.line);
    const testkit::Outcome p = sh(d, "$VIDRIG " + r.line + " </dev/null", {std::string("HX_FAULTS=") + r.faults});
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_NE(p.out.find(r.said), std::string::npos) << p.out;
    if (r.said[0] == ':') {  // a copy or allocation run: its report keeps its shape
      EXPECT_NE(p.out.find("with 2 channels [data size: 4 MB] [perf: "), std::string::npos) << p.out;
    }
    EXPECT_TRUE(outputs(d).empty());
  }
  // The copy-rate sweep ends at the step that failed: one report.
  const testkit::Outcome sweep = sh(d, "$VIDRIG -DmaPerfTest </dev/null", {"HX_FAULTS=hxStreamCreate:1"});
  EXPECT_EQ(sweep.status, 1) << sweep.out << sweep.err;
  EXPECT_NE(sweep.out.find("thread 0: hxStreamCreate failed with error 999\n"), std::string::npos) << sweep.out;
  EXPECT_NE(sweep.out.find("with 32 channels [data size: 1 MB] [perf: 0 ]"), std::string::npos) << sweep.out;
  EXPECT_EQ(sweep.out.find("total tasks finished"), sweep.out.rfind("total tasks finished")) << sweep.out;
  // -stress on an input that never ends: with every channel failed, nothing is
  // left to stop and the run ends by itself.
  const testkit::Outcome t =
      sh(d, kInteractiveStart + std::string("-vpud -stress ") + h264 + kInteractiveWait + "finish",
         {"HX_FAULTS=hxVpudCtrl:1"});
  EXPECT_EQ(t.status, 1) << t.out << t.err;
  EXPECT_NE(t.out.find("channel 0: hxVpudCtrl(hxSetDecAll) failed with error 999"), std::string::npos) << t.out;
}

// A thread the system refuses (every thread the main thread creates from the
// N-th on fails, on one CPU): the run ends with a line naming it and status
// 1, whichever thread it was; some of them are the tool's own.
TEST(VideoProgram, AThreadThatCannotStartEndsTheRun) {
  testkit::TempDir d;
  const std::string h264 = link(d, "clip.h264");
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  const std::vector<std::string> env{std::string("LD_PRELOAD=") + testkit::thread_start_fault_lib(),
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
  // One CPU: the runtime's kernel pool then takes one thread.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  const std::string cpu = std::to_string(first);
  int own = 0;
  for (const std::string& line : std::vector<std::string>{
           "-vpud -skip1 " + h264 + " -repeat3", "-vpuevpud -h264 -max10 " + std::string(kRawName) + " -repeat2",
           "-DmaTest -concurrency3 -testtimes2"}) {
    for (int n = 3; n <= 6; ++n) {
      SCOPED_TRACE(line + ", thread " + std::to_string(n));
      std::vector<std::string> e = env;
      e.push_back("STRESS_FAIL_THREAD_START=" + std::to_string(n));
      const testkit::Outcome p = sh(d, "taskset -c " + cpu + " $VIDRIG " + line + " </dev/null", e);
      EXPECT_TRUE(p.exited);
      const bool started_none =
          p.out.find("cannot start its") != std::string::npos || p.out.find("Cannot start thread") != std::string::npos;
      own += started_none;
      if (p.status == 0) continue;  // every thread started
      EXPECT_EQ(p.status, 1) << p.out << p.err;
      EXPECT_TRUE(started_none || p.out.find("hxStreamCreate failed with error") != std::string::npos) << p.out;
    }
  }
  EXPECT_GE(own, 2);
}

// Memory that runs out: the preload of platform/osfaults makes every
// allocation of at least `min` bytes fail from the `from`-th on, which here
// falls on the tool's own buffers (packets, raw frames, the forwarding buffer,
// the copy buffers) while the codecs' smaller ones go on. Whichever fails
// first, in whichever channel or thread, the run ends within its bound with a
// line saying what could not be had and status 1, and every output file left
// holds something.
TEST(VideoProgram, MemoryThatRunsOutEndsTheRunWithALine) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizers own malloc";
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  const std::string raw = kRawName, h264 = link(d, "clip.h264");
  struct Row {
    std::string line;
    long min;
    int from;
    int count = 0;  // allocations refused (0: every one from `from` on)
  };
  const Row rows[] = {
      {"-vpud -skip1 " + h264 + " -repeat3", 4194304, 2},      {"-vpud -skip1 " + h264 + " -repeat3", 4194304, 1},
      {"-vpudvpue -h264 " + h264 + " -repeat3", 4194304, 2},   {"-vpue -h264 -max30 " + raw + " -repeat2", 115200, 3},
      {"-vpue -h264 -max30 " + raw + " -repeat2", 115200, 31}, {"-vpuevpud -h264 -skip1 -max30 " + raw, 4194304, 1},
      {"-vpuevpud -h264 -skip1 -max30 " + raw, 115200, 20},    {"-DmaTest -concurrency4 -testtimes2", 4194304, 3},
      {"-MemoryTest -concurrency4 -testtimes2", 4194304, 6},   {"-DmaPerfTest", 1382400, 5},
  };
  const std::regex lacking(
      "cannot allocate|cannot hold|out of memory|failed with error (2|10007)\\b|report error! err_code:|cannot start");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line + ", from allocation " + std::to_string(r.from) + " of " + std::to_string(r.min) + " bytes");
    for (const auto& n : outputs(d)) fs::remove(n);
    std::vector<std::string> env{std::string("LD_PRELOAD=") + testkit::alloc_fault_lib(),
                                 "STRESS_FAIL_ALLOC=" + std::to_string(r.from),
                                 "STRESS_FAIL_ALLOC_MIN=" + std::to_string(r.min)};
    if (r.count > 0) env.push_back("STRESS_FAIL_ALLOC_COUNT=" + std::to_string(r.count));
    const testkit::Outcome p =
        testkit::run({"/bin/bash", "-c", std::string(VIDRIG_BIN) + " " + r.line + " </dev/null"}, d.path(), env, 60);
    EXPECT_TRUE(p.exited) << "signal " << p.signal << "\n" << p.out << p.err;
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_TRUE(std::regex_search(p.out, lacking)) << p.out << p.err;
    for (const auto& n : outputs(d)) EXPECT_GT(fs::file_size(n), 0u) << n;
  }
}

// One allocation refused, at each place of an H.264 encode of 30 pictures in
// turn (the tool's buffers, the engine's, the codec's own picture buffers,
// wherever this build of the codec puts them): the run ends with status 1 and
// a line, or gives every picture. Some of the refusals land in the codec,
// whose lost pictures its error action reports: never a shorter stream that
// passes.
TEST(VideoProgram, AnAllocationTheCodecLosesFailsTheRun) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizers own malloc";
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  const std::regex said("channel 0: .*|report error! err_code:");
  int in_codec = 0;
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of at least 100000 bytes refused");
    for (const auto& o : outputs(d)) fs::remove(o);
    const testkit::Outcome p = testkit::run(
        {"/bin/bash", "-c", std::string(VIDRIG_BIN) + " -vpue -h264 -max30 -load3 " + kRawName + " </dev/null"},
        d.path(),
        {std::string("LD_PRELOAD=") + testkit::alloc_fault_lib(), "STRESS_FAIL_ALLOC=" + std::to_string(n),
         "STRESS_FAIL_ALLOC_MIN=100000", "STRESS_FAIL_ALLOC_COUNT=1"},
        60);
    ASSERT_TRUE(p.exited) << "signal " << p.signal << "\n" << p.out << p.err;
    if (p.out.find("vpu encode report error! err_code:") != std::string::npos) ++in_codec;
    if (p.status != 0) {
      EXPECT_EQ(p.status, 1) << p.out << p.err;
      EXPECT_TRUE(std::regex_search(p.out, said)) << p.out << p.err;
      continue;
    }
    const auto names = outputs(d);
    ASSERT_EQ(names.size(), 1u) << p.out;
    EXPECT_EQ(testkit::probe_video(names[0]).pictures, 30) << p.out;
  }
  EXPECT_GT(in_codec, 0) << "no refusal reached the codec";
}

TEST(VideoProgram, DieSelectionOnATwoDieCard) {
  testkit::TempDir d;
  { std::ofstream(d / "topo") << "cards 1\ndies 2\n"; }
  const testkit::Outcome p =
      sh(d, "$VIDRIG -MemoryTest -concurrency2 -testtimes3 -die1 </dev/null", {"HX_TOPOLOGY=" + (d / "topo")});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("device id:0, sub device count:2\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("device id:0, select die id:1\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("with 2 channels [data size: 4 MB]"), std::string::npos) << p.out;
}

TEST(VideoProgram, PowerTest) {
  testkit::TempDir d;
  fs::create_symlink(media("clip_320x240.yuv"), d / kRawName);
  const testkit::Outcome off = sh(d, std::string("$VIDRIG -vpue -power_off ") + kRawName + " </dev/null");
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_TRUE(outputs(d).empty());
  // An interrupt during a power-on run is reported and the run goes on; it
  // is sent once the decoder has joined the power test, and "stop" follows
  // once the interrupt has been dealt with.
  const testkit::Outcome on =
      sh(d, kInteractiveStart + std::string("-vpud -power_on -stress ") + link(d, "clip.h264") + kInteractiveWait +
                "seen 'VPU instance add!' && kill -INT $pid && seen 'power case exit'; "
                "echo stop >&3; finish");
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_NE(on.out.find("###### Process get signal SIGINT:2 ######"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("VPUD power case exit:0"), std::string::npos) << on.out;
}

}  // namespace
