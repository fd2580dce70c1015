// The FFmpeg encoder stage: lazy open on device frames, scaling, options,
// refused frames and the end of stream; outputs checked with ffprobe and the
// psnr filter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avplatform/avp_testing.h"
#include "avshared/codec_facts.h"
#include "codecperf/decoder_ff.h"
#include "codecperf/encoder_ff.h"
#include "codecperf/ff_input.h"
#include "testkit/capture.h"
#include "testkit/codec_calls.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/temp_dir.h"

namespace {

std::string Get(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<unset>";
}

struct Outcome {
  int packets = 0;
  int status = -1;
  int64_t sent = 0;
};

// Decodes clip.h264 to device frames and encodes them; packets go to `out`.
Outcome Transcode(encoderff& enc, const std::string& out, bool scaled = false) {
  Outcome r;
  demuxer d;
  EXPECT_TRUE(d.OpenFile(testkit::media("clip.h264"), 0, false));
  auto dec = std::make_shared<decoder_ff>(0);
  EXPECT_TRUE(dec->OpenDecoder("h264_qvvid", d.codecpar, AVP_PIX_FMT_ODUNA, 0));
  if (scaled) enc.InitFilters(320, 240, AV_PIX_FMT_NV12, 25, 0);
  WriteFiles file(out);
  auto drain = [&] {
    while (auto p = enc.GetPacket()) {
      file.Write(p->Addr(), p->Len());
      r.packets++;
    }
  };
  while (auto p = d.ReadPacket()) dec->SendPacket(p);
  dec->SendPacket(avpacketpool::CreateAvpacket());
  for (int guard = 0; guard < 10000 && dec->status != D_END; ++guard) {
    std::vector<std::shared_ptr<QVImage>> images;
    dec->DoDecoding(images);
    for (auto& img : images) {
      enc.SendFrame(img);
      drain();
    }
  }
  enc.SendFrame(MakeEndImage());
  for (int guard = 0; guard < 100000 && enc.status != E_END; ++guard) drain();
  r.status = enc.status;
  r.sent = enc.send_stat.count;
  return r;
}

double Psnr(const std::string& file, const std::string& scale) {
  std::string out =
      testkit::tool_output("ffmpeg -nostdin -i '" + file + "' -i '" + testkit::media("clip.h264") + "' -lavfi '[1:v]" +
                           scale + "[ref];[0:v][ref]psnr' -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
  return out.size() > 8 ? std::atof(out.c_str() + 8) : 0;
}

struct EncoderTest : ::testing::Test {
  void SetUp() override { avp::testing::clear_faults(); }
  void TearDown() override { avp::testing::clear_faults(); }
};

TEST_F(EncoderTest, EncodedOutputsDecodeBackAboveAPsnrFloor) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* encoder;
    const char* ext;
    int w, h;
  } cases[] = {{"h264_qvenc", "264", 320, 240},
               {"hevc_qvenc", "265", 320, 240},
               {"av1_qvenc", "ivf", 320, 240},
               {"h264_qvenc", "264", 160, 120}};
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.w));
    encoderff enc;
    testkit::Capture capture(testkit::Stream::out);
    ASSERT_TRUE(
        enc.OpenEncoder(c.encoder, c.h, c.w, 25, 400000, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 1, "faster", 0));
    EXPECT_EQ(enc.status, E_INIT) << "device frames: opened on the first frame";
    std::string out = tmp / (std::string("out_") + std::to_string(c.w) + "." + c.ext);
    Outcome r = Transcode(enc, out, c.w != 320);
    std::string printed = capture.text();
    EXPECT_EQ(r.status, E_END);
    EXPECT_EQ(r.sent, 30);
    EXPECT_EQ(r.packets, 30);
    const testkit::Probed got = testkit::probe_video(out);
    EXPECT_EQ(std::to_string(got.width) + "," + std::to_string(got.height) + "," + std::to_string(got.pictures),
              std::to_string(c.w) + "," + std::to_string(c.h) + ",30");
    std::string scale = c.w != 320 ? "scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) : "null";
    EXPECT_GT(Psnr(out, scale), 30.0) << printed;
  }
}

TEST_F(EncoderTest, OptionsReachTheLayer) {
  struct Case {
    const char* label;
    const char* encoder;
    const char* rcm;
    int rcv, lookahead, gop;
    const char* rc;
    const char* rc_val;
    const char* preset;
    const char* lookahead_set;
    int gop_size;
  } cases[] = {
      {"crf 28", "h264_qvenc", "crf", 28, 0, 0, "3", "28", "faster", "<unset>", 50},
      {"CBR", "hevc_qvenc", "CBR", 0, 12, 30, "1", "<unset>", "faster", "12", 30},
      {"VBR", "h264_qvenc", "VBR", 0, 0, 10, "2", "<unset>", "faster", "<unset>", 10},
      {"unknown rate control", "h264_qvenc", "cbr", 0, 0, 0, "1", "<unset>", "faster", "<unset>", 50},
      {"AV1 takes no preset", "av1_qvenc", "VBR", 0, 20, 0, "2", "<unset>", "<unset>", "<unset>", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    encoderff enc;
    testkit::Capture capture(testkit::Stream::out);
    // Host frames: the encoder opens at once.
    bool ok = enc.OpenEncoder(c.encoder, 240, 320, 25, 300000, "main", c.rcm, c.rcv, c.gop, AV_PIX_FMT_NV12, 1, 0,
                              "faster", c.lookahead);
    std::string out = capture.text();
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(enc.status, E_READY);
    EXPECT_NE(out.find(std::string("create encoder ") + c.encoder + ",width 320,height 240 \n"), std::string::npos);
    EXPECT_EQ(out.find("set preset") != std::string::npos, std::string(c.encoder) != "av1_qvenc");
    const AVDictionary* rec = avp_codec_platform_options(enc.codec_ctx);
    EXPECT_EQ(Get(rec, "rc"), c.rc);
    EXPECT_EQ(Get(rec, "rc_val"), c.rc_val);
    EXPECT_EQ(Get(rec, "preset"), c.preset);
    EXPECT_EQ(Get(rec, "rc-lookahead"), c.lookahead_set);
    EXPECT_EQ(Get(rec, "profile"), "main");
    EXPECT_EQ(enc.codec_ctx->gop_size, c.gop_size);
    EXPECT_EQ(enc.codec_ctx->max_b_frames, 0);
  }
}

TEST_F(EncoderTest, RefusedFramesWaitAndKeepTheirOrder) {
  TESTKIT_REQUIRE_MEDIA();
  // The 2nd, 3rd and 7th sends answer EAGAIN.
  ASSERT_EQ(avp::testing::set_faults("send:2;send:3;send:7"), 0);
  testkit::TempDir tmp;
  encoderff enc;
  testkit::Capture capture(testkit::Stream::out);
  ASSERT_TRUE(
      enc.OpenEncoder("h264_qvenc", 240, 320, 25, 400000, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 1, "faster", 0));
  Outcome r = Transcode(enc, tmp / "o.264");
  capture.text();
  EXPECT_EQ(r.status, E_END);
  EXPECT_EQ(r.sent, 30);
  EXPECT_GT(Psnr(tmp / "o.264", "null"), 30.0) << "a reordered frame would ruin the match";
}

// Pictures the encoder never takes are counted by their reason; an encoder
// that cannot open on its first picture ends at once and counts as unopened.
TEST_F(EncoderTest, PicturesItCannotTakeAreCounted) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    int w, h;
    const char* faults;
    int64_t sent, other_size, refused;
    int open_failed;
    int refused_lines;  // "refused a frame" lines printed
  } cases[] = {
      {"encoder of another size than the pictures", 176, 144, "", 0, 30, 0, 0, 0},
      // The decoder's 5th send fails too: 29 pictures come, 28 are taken.
      {"the 5th send fails", 320, 240, "send:5:5", 28, 0, 1, 0, 1},
      {"the open on the first picture fails", 320, 240, "open:h264_qvenc", 0, 0, 0, 1, 0},
  };
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(avp::testing::set_faults(c.faults), 0);
    encoderff enc;
    testkit::Capture capture(testkit::Stream::out);
    ASSERT_TRUE(
        enc.OpenEncoder("h264_qvenc", c.h, c.w, 25, 400000, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 1, "faster", 0));
    Outcome r = Transcode(enc, tmp / "o.264");
    std::string printed = capture.text();
    EXPECT_EQ(r.status, E_END);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.packets, c.sent);
    EXPECT_EQ(enc.dropped.load(), c.other_size);
    EXPECT_EQ(enc.refused.count.load(), c.refused);
    if (c.refused > 0) {
      EXPECT_EQ(enc.refused.code.load(), AVERROR(EIO));
    }
    EXPECT_EQ(enc.open_failed.load(), c.open_failed);
    int lines = 0;
    for (size_t at = printed.find("refused a frame"); at != std::string::npos;
         at = printed.find("refused a frame", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.refused_lines) << printed;
  }
}

TEST_F(EncoderTest, EndBeforeAnyFrameEndsTheEncoder) {
  encoderff enc;
  testkit::Capture capture(testkit::Stream::out);
  ASSERT_TRUE(enc.OpenEncoder("h264_qvenc", 240, 320, 25, 0, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, 0, 1, "faster", 0));
  enc.SendFrame(MakeEndImage());
  capture.text();
  EXPECT_EQ(enc.status, E_END);
  EXPECT_EQ(enc.frame_stat.stopped.load(), 1);
  EXPECT_FALSE(enc.GetPacket());
}

// A receive that fails while the encoder runs (its codec out of memory, or a
// packet of it found damaged: the stream is cut there) ends the encoder at
// once: said then, no later picture handed to the codec, and the run told
// that the encoder ended before the end of its input (cut_short).
TEST_F(EncoderTest, AReceiveThatFailsWhileEncodingEndsTheEncoderAtOnce) {
  constexpr int kW = 160, kH = 96, kPictures = 8, kFailsAfter = 4;
  std::vector<AVFrame*> pictures;
  for (int i = 0; i < kPictures; ++i) {
    AVFrame* f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kW;
    f->height = kH;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; ++p)
      std::memset(f->data[p], p == 0 ? 20 + 25 * i : 128, size_t(f->linesize[p]) * (p ? kH / 2 : kH));
    pictures.push_back(f);
  }
  struct Row {
    const char* label;
    int rc;
  } rows[] = {
      {"out of memory", AVERROR(ENOMEM)},
      {"a damaged packet", AVERROR_INVALIDDATA},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    encoderff enc;
    testkit::Capture capture(testkit::Stream::out);
    ASSERT_TRUE(
        enc.OpenEncoder("h264_qvenc", kH, kW, 25, 300000, "main", "VBR", 0, 0, AV_PIX_FMT_YUV420P, 0, 1, "faster", 0));
    auto send = [&](int i) {
      auto img = std::make_shared<QVImage>();
      img->addr = pictures[i];
      enc.SendFrame(img);
      while (enc.GetPacket()) {
      }
    };
    for (int i = 0; i < kFailsAfter - 1; ++i) send(i);
    testkit::fail_receive_packet(1, r.rc);
    send(kFailsAfter - 1);  // the receive after it fails
    testkit::fail_receive_packet(0, 0);
    const int status_then = enc.status;
    const int64_t sent_then = enc.send_stat.count.load();
    const std::string said_then = capture.text();
    for (int i = kFailsAfter; i < kPictures; ++i) send(i);
    enc.SendFrame(MakeEndImage());
    for (int guard = 0; guard < 100000 && enc.status != E_END && enc.GetPacket(); ++guard) {
    }
    capture.text();
    EXPECT_EQ(status_then, E_END) << "the encoder was left running";
    EXPECT_NE(said_then.find("Error: encoder h264_qvenc failed while encoding " + std::to_string(r.rc)),
              std::string::npos)
        << said_then;
    EXPECT_EQ(enc.cut_short.load(), 1);
    EXPECT_EQ(sent_then, kFailsAfter);
    EXPECT_EQ(enc.send_stat.count.load(), sent_then) << "pictures handed to the codec after it failed";
    EXPECT_EQ(enc.refused.count.load(), 0);
  }
  for (AVFrame* f : pictures) av_frame_free(&f);
}

TEST_F(EncoderTest, OpenFailures) {
  struct Case {
    const char* label;
    const char* encoder;
    int device;
    const char* faults;
    const char* message;
  } cases[] = {
      {"unknown encoder", "vp9_qvenc", 0, "", "Error:can not open encoder vp9_qvenc \n"},
      {"absent card", "h264_qvenc", 5, "", "Create HW Ctx Error  "},
      {"open fault", "h264_qvenc", 0, "open:h264_qvenc", "Error:avcodec_open2  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(avp::testing::set_faults(c.faults), 0);
    encoderff enc;
    testkit::Capture capture(testkit::Stream::out);
    EXPECT_FALSE(
        enc.OpenEncoder(c.encoder, 240, 320, 25, 0, "main", "VBR", 0, 0, AV_PIX_FMT_NV12, c.device, 0, "faster", 0));
    std::string out = capture.text();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(enc.status, E_READY);
  }
}

std::string Entries(const AVDictionary* d) {
  std::string s;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) s += std::string(e->key) + "=" + e->value + ";";
  return s;
}

// Where the children of the test below keep how far the walk went: the last
// allocation one was asked to refuse, written before it is refused. Named in
// the environment, so that each child, started afresh, finds it.
const char* kWalkProgress = "CODECMILL_REQUEST_WALK_PROGRESS";

std::string walk_progress_file() {
  if (const char* given = std::getenv(kWalkProgress)) return given;
  const char* tmp = std::getenv("TMPDIR");
  const std::string name =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/codecmill-request-walk-" + std::to_string(getpid());
  std::remove(name.c_str());  // an earlier process's of the same number
  setenv(kWalkProgress, name.c_str(), 1);
  return name;
}

long walk_progress(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  long k = 0;
  if (f) {
    if (std::fscanf(f, "%ld", &k) != 1) k = 0;
    std::fclose(f);
  }
  return k;
}

// Child of the test below, started with the allocation-failure preload: asks
// for an H.264 encoder of device frames (it opens on the first picture, with
// the options kept here) with the kth allocation of the request refused, for
// each k from the one after the walk's progress up to `last`. Says "kept"
// and exits 0 when each request failed or kept every option a whole one
// keeps (or made fewer than k allocations); exits 1 at the first that did
// not. A refusal inside FFmpeg's own context defaults ends the process with
// FFmpeg's assertion (options.c:142), which is FFmpeg's and passes here: the
// next child goes on after it.
void ask_with_each_allocation_refused(const std::string& progress, long last) {
  auto ask = [](encoderff& enc) {
    return enc.OpenEncoder("h264_qvenc", 240, 320, 25, 300000, "main", "crf", 28, 0, AV_PIX_FMT_NV12, 0, 1, "slow", 4);
  };
  encoderff whole;
  if (!ask(whole)) std::_Exit(2);
  for (long k = walk_progress(progress) + 1; k <= last; ++k) {
    // Written with no allocation, before the refusal.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", k);
    const int fd = open(progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text, size_t(n)) != n || close(fd) != 0) std::_Exit(2);
    encoderff enc;
    if (!testkit::refuse_allocation(k)) std::_Exit(2);
    const bool asked = ask(enc);
    testkit::refuse_allocation(0);
    if (asked && Entries(enc.options) != Entries(whole.options)) {
      std::fprintf(stderr, "allocation %ld refused: %s kept instead of %s\n", k, Entries(enc.options).c_str(),
                   Entries(whole.options).c_str());
      std::_Exit(1);
    }
  }
  std::fprintf(stderr, "kept\n");
  std::_Exit(0);
}

// An option the encoder stage could not keep for want of memory fails the
// request: the encoder never opens on a default in its place. Each
// allocation of the request is refused in turn, one after the other in a
// child started afresh with the preload; a child that FFmpeg's assertion
// ended hands the rest of the walk to the next. (Forked requests would be
// cheaper, but the device context leaves threads running that a fork lacks.)
// The request makes about 80 allocations: every one, and a few past them.
constexpr long kRequestAllocations = 90;
TEST(EncoderDeathTest, ARequestThatRunsShortKeepsEveryOptionOrFails) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  const std::string progress = walk_progress_file();
  const auto kept_or_ffmpeg_abort = [](int status) {
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  };
  // Each child runs this loop afresh up to its own turn, and reads where the
  // walk is from the file: at most one child for each allocation, and the
  // walk stops at the first child that fails.
  long done = walk_progress(progress);
  for (long child = 0; done < kRequestAllocations && child < kRequestAllocations; ++child) {
    SCOPED_TRACE("from allocation " + std::to_string(done + 1));
    EXPECT_EXIT(ask_with_each_allocation_refused(progress, kRequestAllocations), kept_or_ffmpeg_abort,
                "kept|options\\.c:142");
    if (HasFailure()) break;
    done = walk_progress(progress);
  }
  EXPECT_EQ(walk_progress(progress), kRequestAllocations);
  std::remove(progress.c_str());
  unsetenv(kWalkProgress);
}

// Child of the test below: an H.264 encoder stage on host pictures, its
// allocations refused one at a time from its second picture on (the nth in
// step n, in one process), the codec's calls watched. A step whose packets
// are not those of a whole encode must be said by the stage (a line of the
// run's report); a codec whose call failed for memory is not called again.
// Exits 0 when both held in every step and some call did fail so.
constexpr int kRefusalPictures = 12;
constexpr int kRefusalW = 160, kRefusalH = 96;

struct RefusalEncode {
  std::string packets;  // the stream, packets back to back
  bool said = false;    // a fault the run's report says
  long refused = 0;     // allocations refused (0: none was left to refuse)
};

RefusalEncode encode_with_a_refusal(const std::vector<AVFrame*>& pictures, long nth);

// One step; an allocation refused outside the codec (std::bad_alloc) stops
// the whole run with its line, as codecmill's stage threads do.
RefusalEncode one_step(const std::vector<AVFrame*>& pictures, long nth) {
  try {
    return encode_with_a_refusal(pictures, nth);
  } catch (const std::bad_alloc&) {
    RefusalEncode said;
    said.refused = testkit::allocations_refused();
    testkit::refuse_allocation(0);
    said.said = true;
    return said;
  }
}

RefusalEncode encode_with_a_refusal(const std::vector<AVFrame*>& pictures, long nth) {
  RefusalEncode r;
  encoderff enc;
  if (!enc.OpenEncoder("h264_qvenc", kRefusalH, kRefusalW, 25, 300000, "main", "VBR", 0, 0, AV_PIX_FMT_YUV420P, 0, 1,
                       "faster", 0))
    std::_Exit(2);
  auto image = [](AVFrame* f) {
    auto img = std::make_shared<QVImage>();
    img->addr = f;
    return img;
  };
  auto drain = [&] {
    while (auto p = enc.GetPacket()) r.packets.append(reinterpret_cast<const char*>(p->Addr()), p->Len());
  };
  enc.SendFrame(image(pictures[0]));
  drain();
  testkit::refuse_allocation(nth);
  for (size_t i = 1; i < pictures.size(); ++i) {
    enc.SendFrame(image(pictures[i]));
    drain();
  }
  enc.SendFrame(MakeEndImage());
  for (int guard = 0; guard < 100000 && enc.status != E_END; ++guard) drain();
  r.refused = testkit::allocations_refused();
  testkit::refuse_allocation(0);
  if (enc.status != E_END) std::_Exit(3);
  r.said = enc.cut_short.load() != 0 || enc.refused.count.load() > 0 || enc.failed.count.load() > 0 ||
           enc.send_stat.count.load() > enc.frame_stat.count.load() || enc.open_failed.load() != 0;
  return r;
}

void walk_encoder_refusals() {
  alarm(240);
  std::vector<AVFrame*> pictures;
  for (int i = 0; i < kRefusalPictures; ++i) {
    AVFrame* f = av_frame_alloc();
    if (!f) std::_Exit(2);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kRefusalW;
    f->height = kRefusalH;
    if (av_frame_get_buffer(f, 0) != 0) std::_Exit(2);
    for (int p = 0; p < 3; ++p)
      std::memset(f->data[p], p == 0 ? 20 + 15 * i : 128 - 3 * i,
                  size_t(f->linesize[p]) * (p ? kRefusalH / 2 : kRefusalH));
    pictures.push_back(f);
  }
  av_log_set_level(AV_LOG_QUIET);
  const std::string whole = encode_with_a_refusal(pictures, 0).packets;
  testkit::watch_codec_calls(
      [](const AVCodec* codec, int rc) { return avshared::after_call(codec, rc) != avshared::AfterCall::kCallAgain; });
  long steps = 0, unsaid = 0;
  for (long nth = 1;; ++nth) {
    const RefusalEncode r = one_step(pictures, nth);
    if (r.refused == 0) break;
    ++steps;
    if (r.packets != whole && !r.said) {
      ++unsaid;
      std::fprintf(stderr, "allocation %ld refused: %zu of %zu bytes, nothing said\n", nth, r.packets.size(),
                   whole.size());
    }
  }
  const testkit::CodecCalls seen = testkit::codec_calls();
  std::fprintf(stderr, "%ld steps, %ld unsaid; codec calls %ld, failed for memory %ld, called again after %ld (%s)\n",
               steps, unsaid, seen.calls, seen.failed, seen.after_failure, seen.called_again.c_str());
  std::_Exit(unsaid == 0 && seen.failed > 0 && seen.after_failure == 0 ? 0 : 1);
}

// The stage's codec failing for memory in any of its calls (a send, a
// receive while running or at the end) leaves a packet out: the stage says
// it (the run fails with its line) and never calls the codec again.
TEST(EncoderDeathTest, ACodecCallThatFailedForMemoryIsSaidAndIsItsLast) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  EXPECT_EXIT(walk_encoder_refusals(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
