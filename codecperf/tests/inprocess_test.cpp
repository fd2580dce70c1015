// Whole codecmill runs inside the test process: several decoders and encoders
// at once on both back ends, a decoder that fails to open, and nothing left
// in the video engine afterwards.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "codecperf/codecmill.h"
#include "codecperf/ff_input.h"
#include "codecperf/runtime_backends.h"
#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace {

struct MillRun {
  int status = -1;
  std::string out;
  bool lists_empty = false;  // the run cleared its stage lists
};

// One in-process run; `faults` (hx::testing::set_faults) hold for the run alone.
MillRun Mill(const testkit::TempDir& dir, std::vector<std::string> words, const std::string& faults = "") {
  MillRun r;
  if (hx::testing::set_faults(faults) != hxSuccess) {
    ADD_FAILURE() << "fault plan refused: " << faults;
    return r;
  }
  std::vector<std::string> all = {"codecmill", "-csvchl", dir / "chl.csv", "-csvall", dir / "all.csv"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : all) argv.push_back(w.data());
  testkit::Capture capture(testkit::Stream::out);
  RunState run;
  r.status = CodecmillMain(static_cast<int>(argv.size()), argv.data(), run);
  r.lists_empty = run.decoderlist.empty() && run.encodermap.empty();
  r.out = capture.text();
  hx::testing::clear_faults();
  return r;
}

std::string Refusals(const std::string& call, int first, int n) {
  std::string items;
  for (int k = 0; k < n; ++k) items += call + ":" + std::to_string(first + k) + ";";
  return items;
}

std::string Csv(const std::string& path) {
  auto b = testkit::read_file(path);
  return std::string(b.begin(), b.end());
}

// Nothing left in the video engine or the runtime after a run: no instance,
// engine thread, frame or buffer, no device memory and every pinned host
// buffer given back (counted in the runtime's trace since the test began).
void ExpectEngineIdle() {
  auto o = hx::testing::video::outstanding();
  EXPECT_EQ(o.instances, 0);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.frames, 0);
  EXPECT_EQ(o.caller_buffers, 0);
  EXPECT_EQ(o.engine_buffers, 0);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
  long host = 0;
  for (const auto& r : hx::testing::trace_records()) {
    if (r.status != hxSuccess) continue;
    if (r.op == "hxMallocHost") ++host;
    if (r.op == "hxFreeHost") --host;
  }
  EXPECT_EQ(host, 0) << "pinned host buffers not given back";
}

struct InProcess : ::testing::Test {
  void SetUp() override {
    hx::testing::clear_trace();
    hx::testing::enable_trace(true);
  }
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    hx::testing::clear_trace();
  }
};

TEST_F(InProcess, ManyChannelsOnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  for (bool qvs : {false, true}) {
    SCOPED_TRACE(qvs ? "runtime" : "ffmpeg");
    testkit::TempDir dir;
    std::vector<std::string> words = {
        "-i", testkit::media("clip.mp4"), "-decoder_rp", "3", "-c:v", "h264_qvenc", "-c:v", "hevc_qvenc", "-encoder_rp",
        "4"};
    if (qvs) words.push_back("-qvs");
    MillRun r = Mill(dir, words);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("all ,decoder : frame=90,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("all ,encoder : frame=240,"), std::string::npos) << r.out;
    EXPECT_TRUE(r.lists_empty);
    ExpectEngineIdle();
  }
}

TEST_F(InProcess, EncodersFollowTheDecoderThatOpened) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  // The first decoder's configuration fails: decoder 1 is the only one.
  MillRun r = Mill(
      dir, {"-i", testkit::media("clip.h264"), "-qvs", "-decoder_rp", "2", "-c:v", "h264_qvenc", "-encoder_rp", "2"},
      "hxVpudCtrl.14:1");
  // The run goes on without the failed decoder, and fails at its end.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: 1 decoder(s) could not be opened"), std::string::npos) << r.out;
  const std::string csv = Csv(dir / "chl.csv");
  EXPECT_EQ(csv.rfind("class,name,fps,frame\ndecoder,d_1,", 0), 0u) << csv;
  EXPECT_EQ(csv.find("d_0"), std::string::npos) << csv;
  EXPECT_NE(r.out.find("all ,encoder : frame=60,"), std::string::npos) << r.out;
  ExpectEngineIdle();
}

TEST_F(InProcess, RawInputOnTheRuntimePathAndAFailedHostAllocation) {
  TESTKIT_REQUIRE_MEDIA();
  {
    testkit::TempDir dir;
    MillRun r = Mill(dir, {"-i", testkit::media("clip_320x240_nv12.yuv"), "-s", "320*240", "-f", "NV12", "-qvs", "-c:v",
                           "hevc_qvenc", "-encoder_rp", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("yuv read frame 30 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("all ,encoder : frame=60,"), std::string::npos) << r.out;
    ExpectEngineIdle();
  }
  {
    testkit::TempDir dir;
    // Refused for good: asked again a while, then the reader ends.
    MillRun r = Mill(
        dir,
        {"-i", testkit::media("clip_320x240_nv12.yuv"), "-s", "320*240", "-f", "NV12", "-qvs", "-c:v", "h264_qvenc"},
        Refusals("hxMallocHost", 1, 200));
    EXPECT_EQ(r.status, 1);  // nothing was read
    EXPECT_NE(r.out.find("Error: cannot allocate"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("all ,encoder : frame=0,"), std::string::npos) << r.out;
    ExpectEngineIdle();
  }
}

// `n` fault items failing the calls `first` .. `first + n - 1` of `call`.
// The engine refuses the end of a stage's input: once (asked again, every
// picture comes) or for good (a line, and the stage ends).
TEST_F(InProcess, RefusedEndsAreAskedAgainOrEndTheStage) {
  TESTKIT_REQUIRE_MEDIA();
  const std::vector<std::string> decode = {"-i", testkit::media("clip.h264"), "-qvs", "-c:v", "h264_qvenc"};
  const std::vector<std::string> raw = {
      "-i", testkit::media("clip_320x240_nv12.yuv"), "-s", "320*240", "-f", "NV12", "-qvs", "-c:v", "h264_qvenc"};
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string faults;
    int status;
    const char* message;
  } cases[] = {
      {"the decoder's stop refused once", decode, "hxVpudCtrl.20:1", 0, "all ,encoder : frame=30,"},
      {"the decoder's stop refused for good", decode, Refusals("hxVpudCtrl.20", 1, 200), 1,
       "the engine refused the end of the stream"},
      // 30 pictures, then the all-zero end record is the 31st submission.
      {"the encoder's end refused once", raw, "hxVpuePutFrame:31", 0, "all ,encoder : frame=30,"},
      {"the encoder's end refused for good", raw, Refusals("hxVpuePutFrame", 31, 200), 1,
       "hxVpuePutFrame refused the end of the stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    MillRun r = Mill(dir, c.words, c.faults);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    ExpectEngineIdle();
  }
}

// The runtime encoder registers the engine's error action: a picture the
// engine took and could not encode is said and fails the run (the engine's
// AV1 codec cannot open for constant bit rate, and fails every picture); an
// engine that refuses the action is said, and the encoder goes on.
TEST_F(InProcess, TheEnginesEncodeFailuresFailTheRun) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string faults;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"AV1 at a constant bit rate",
       {"-i", testkit::media("clip.mp4"), "-qvs", "-c:v", "av1_qvenc", "-rcm", "CBR"},
       "",
       1,
       {"ERROR: the engine could not encode a picture (error 10004)\n",
        "\nError: encoder_000: the engine reported 30 encode failure(s) (error 10004), 30 picture(s) were not "
        "encoded\n"}},
      {"the error action refused",
       {"-i", testkit::media("clip.mp4"), "-qvs", "-c:v", "h264_qvenc"},
       "hxVpueCtrl.29:1",
       0,
       {"ERROR: hxVpueCtrl(hxSetActionCallBack) error code 999: the engine's encode failures go unseen\n",
        "all ,encoder : frame=30,"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    MillRun r = Mill(dir, c.words, c.faults);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    ExpectEngineIdle();
  }
}

// A second run in the same process counts from zero, and a stream whose
// pictures grow leaves nothing behind in the engine.
TEST_F(InProcess, SecondRunCountsFromZero) {
  TESTKIT_REQUIRE_MEDIA();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testkit::TempDir dir;
    MillRun r = Mill(dir, {"-i", testkit::media("clip_320x240_nv12.yuv"), "-s", "320*240", "-f", "NV12", "-qvs", "-c:v",
                           "h264_qvenc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("yuv read frame 30 "), std::string::npos) << r.out;
    ExpectEngineIdle();
  }
  testkit::TempDir dir;
  MillRun r = Mill(dir, {"-i", testkit::media("cm_splice.hevc"), "-qvs", "-c:v", "h264_qvenc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("all ,decoder : frame=30,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("all ,encoder : frame=15,"), std::string::npos) << r.out;
  ExpectEngineIdle();
}

// The engine may announce the end of a decoder's stream, and the decoder be
// marked ended from its output callback, before the call that asked for the
// end returns. Decoders asked to end with nothing decoded end every time. The
// test thread and the engine workers it starts share one processor, so that a
// woken worker often runs before the call returns.
TEST_F(InProcess, ARuntimeDecoderEndsThoughTheEndComesBeforeTheStopReturns) {
  runtime_init();
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {  // the processors
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  testkit::Capture chatter(testkit::Stream::out);  // the stages' chatter goes
  constexpr int kDecoders = 1000;
  const auto end_packet = [] {
    return std::shared_ptr<AVPacket>(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  };
  for (int i = 0; i < kDecoders; ++i) {
    SCOPED_TRACE(i);
    auto stage = make_runtime_decoder(0);
    auto& d = static_cast<Decoder_QV&>(*stage);
    ASSERT_TRUE(d.OpenDecoder("h264_qvvid", nullptr, AV_PIX_FMT_NV12, 0));
    d.SendPacket(end_packet());
    std::vector<std::shared_ptr<QVImage>> images;
    d.DoDecoding(images);  // hands the end over
    EXPECT_TRUE(images.empty());
    // The engine has ended once GetFrame says so; the callback that marks the
    // decoder ended follows at once (the bound is for a loaded machine).
    auto ended_by_engine = [&] {
      hxVpuFrameInfo info{};
      return d.Instance()->Get(info) == hxSuccess && info.task_status == hxVpuTaskEnd;
    };
    testkit::poll_until([&] { return ended_by_engine() && d.status == D_END; }, std::chrono::seconds(20));
    ASSERT_TRUE(ended_by_engine());
    ASSERT_EQ(d.status.load(), D_END);
  }
  ExpectEngineIdle();
}

// A frame given back after its decoder ended (its instance closed) reaches no
// instance: no call of the engine's decoder is made, whatever instance a later
// open got (here one is open while the frame goes back).
TEST_F(InProcess, AFrameGivenBackAfterItsDecoderEndedReachesNoInstance) {
  TESTKIT_REQUIRE_MEDIA();
  runtime_init();
  // The decoder outlives its pictures, as in a run; it has ended.
  std::shared_ptr<Decoder_b> stage = make_runtime_decoder(0), later = make_runtime_decoder(1);
  std::shared_ptr<QVImage> kept;
  {
    testkit::Capture chatter(testkit::Stream::out);  // the stages' chatter goes
    auto& d = static_cast<Decoder_QV&>(*stage);
    demuxer input;
    ASSERT_TRUE(input.OpenFile(testkit::media("clip.h264"), 0, false));
    ASSERT_TRUE(d.OpenDecoder("h264_qvvid", input.codecpar, AV_PIX_FMT_NV12, 0));
    while (auto packet = input.ReadPacket()) d.SendPacket(packet);
    std::vector<std::shared_ptr<QVImage>> images;
    testkit::poll_until(
        [&] {
          d.DoDecoding(images);
          return !images.empty();
        },
        std::chrono::seconds(20));
    ASSERT_FALSE(images.empty());
    kept = images.front();
    images.clear();
    d.CloseQvDecoder();
    ASSERT_TRUE(later->OpenDecoder("h264_qvvid", nullptr, AV_PIX_FMT_NV12, 0));
  }
  uint64_t before = 0;
  for (const auto& r : hx::testing::trace_records()) before = std::max(before, r.seq);
  kept.reset();
  for (const auto& r : hx::testing::trace_records()) {
    if (r.seq <= before) continue;
    EXPECT_NE(r.op.rfind("hxVpud", 0), 0u) << "the frame reached an instance: " << r.op;
  }
  later.reset();
  stage.reset();
  ExpectEngineIdle();
}

// A packet given back after its encoder ended (its instance closed) reaches no
// instance: no call of the engine's encoder is made, whatever instance a later
// open got (here one is open while the packet goes back).
TEST_F(InProcess, APacketGivenBackAfterItsEncoderEndedReachesNoInstance) {
  TESTKIT_REQUIRE_MEDIA();
  runtime_init();
  std::shared_ptr<Encoder_b> later = make_runtime_encoder();
  std::shared_ptr<QvPacket> kept;
  {
    testkit::Capture chatter(testkit::Stream::out);  // the stages' chatter goes
    demuxer input;
    ASSERT_TRUE(input.OpenFile(testkit::media("clip.h264"), 0, false));
    const int w = input.codecpar->width, h = input.codecpar->height;
    auto decoder = make_runtime_decoder(0);
    ASSERT_TRUE(decoder->OpenDecoder("h264_qvvid", input.codecpar, AV_PIX_FMT_NV12, 0));
    while (auto packet = input.ReadPacket()) decoder->SendPacket(packet);
    auto encoder = make_runtime_encoder();
    ASSERT_TRUE(
        encoder->OpenEncoder("h264_qvenc", h, w, 25, 400000, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 0, "faster", 0));
    std::vector<std::shared_ptr<QVImage>> images;
    testkit::poll_until(
        [&] {
          images.clear();
          decoder->DoDecoding(images);
          for (auto& image : images) encoder->SendFrame(image);
          if (!kept) kept = encoder->GetPacket();
          return kept != nullptr;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(kept);
    images.clear();
    encoder.reset();  // ends and closes its instance; the packet is still out
    ASSERT_TRUE(
        later->OpenEncoder("h264_qvenc", h, w, 25, 400000, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 0, "faster", 0));
  }
  uint64_t before = 0;
  for (const auto& r : hx::testing::trace_records()) before = std::max(before, r.seq);
  kept.reset();
  for (const auto& r : hx::testing::trace_records()) {
    if (r.seq <= before) continue;
    EXPECT_NE(r.op.rfind("hxVpue", 0), 0u) << "the packet reached an instance: " << r.op;
  }
  later.reset();
  ExpectEngineIdle();
}

// Each pass over a looped input runs on a fresh engine instance (the stream
// starts again, as the file alone does): the instances of the passes that
// ended close once their last picture is back from the encoders, the output
// buffers they held without a picture serve the next pass, and nothing is
// left in the engine.
TEST_F(InProcess, LoopedPassesOnTheRuntimePathLeaveNothingBehind) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  constexpr int kPasses = 8;
  MillRun r = Mill(dir, {"-i", testkit::media("sh_cra.mkv"), "-qvs", "-stream_loop", std::to_string(kPasses),
                         "-decoder_rp", "2", "-c:v", "h264_qvenc", "-o", dir / "l%d.264"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  // 16 pictures a pass, as ffprobe counts the file.
  EXPECT_NE(r.out.find("all ,decoder : frame=" + std::to_string(2 * 16 * kPasses) + ","), std::string::npos) << r.out;
  EXPECT_EQ(testkit::probe_video(dir / "l_000.264").pictures, 16 * kPasses);
  // The output buffers: the decoders' own, a few each, not more with every
  // pass, and never the engine's (which it gives a decoder whose buffers are
  // all out).
  int buffers = 0, engine_buffers = 0;
  for (const auto& t : hx::testing::trace_records()) {
    if (t.status == hxSuccess && (t.op == "hxMallocManaged" || t.op == "hxMallocHost")) ++buffers;
    if (t.op == "hxVpuAlloc") ++engine_buffers;
  }
  EXPECT_LE(buffers, 2 * 4);
  EXPECT_EQ(engine_buffers, 0);
  EXPECT_TRUE(r.lists_empty);
  ExpectEngineIdle();
}

TEST_F(InProcess, Y4mInputOnTheRuntimePath) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  MillRun r = Mill(dir, {"-i", testkit::media("clip.y4m"), "-qvs", "-c:v", "h264_qvenc", "-c:v", "hevc_qvenc",
                         "-encoder_rp", "2", "-o", dir / "y%d.hevc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GET Y4M PIXELFORMATE 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("all ,encoder : frame=120,"), std::string::npos) << r.out;
  const std::string csv = Csv(dir / "chl.csv");
  int rows = 0;
  for (size_t at = csv.find("\nencoder,en_0,"); at != std::string::npos; at = csv.find("\nencoder,en_0,", at + 1)) {
    ++rows;
    EXPECT_EQ(csv.compare(csv.find('\n', at + 1) - 3, 3, ",28"), 0) << csv;
  }
  EXPECT_EQ(rows, 4) << csv;
  for (const char* out : {"y_000.hevc", "y_001.hevc"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(testkit::probe_video(dir / out).pictures, 30);
  }
  ExpectEngineIdle();
}

}  // namespace
