// The open of encoders that start threads of their own: its outcomes, one
// open at a time, an open waited for while it works and left behind once it
// waits, the cost table, and the guarded encoder open.
#include "avshared/threaded_open.h"
#include "avshared/codec_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The test's own bound for the tests below; the default is given back after.
class BoundForTest {
 public:
  explicit BoundForTest(milliseconds bound) { avshared::set_open_bound_for_testing(bound); }
  ~BoundForTest() { avshared::set_open_bound_for_testing(std::chrono::seconds(10)); }
};

// What each outcome means for the open and for the opens after it.
TEST(ThreadedOpen, OutcomesAndTheOpensAfterThem) {
  BoundForTest bound(milliseconds(300));
  // An open that never returns until the test ends (then it is let go).
  auto stuck = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = stuck->get_future().share();
  struct Row {
    const char* name;
    const char* codec;
    size_t memory;
    bool blocks_others;
    bool returns;
    avshared::OpenOutcome outcome;
    bool opened;  // the open was called
  } rows[] = {
      {"an open that returns", "row-a", 1 << 20, true, true, avshared::OpenOutcome::Ran, true},
      {"no address space for its memory", "row-a", size_t(1) << 62, true, true, avshared::OpenOutcome::NoRoom, false},
      {"an open that never returns", "row-b", 0, true, false, avshared::OpenOutcome::LeftBehind, true},
      {"the same codec after it", "row-b", 0, true, true, avshared::OpenOutcome::NoRoom, false},
      {"another codec after it", "row-c", 0, true, true, avshared::OpenOutcome::Ran, true},
      {"an open that never returns, others unhindered", "row-d", 0, false, false, avshared::OpenOutcome::LeftBehind,
       true},
      {"the same codec after that", "row-d", 0, false, true, avshared::OpenOutcome::Ran, true},
  };
  static int runs = 0;
  const int run = ++runs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    avshared::ThreadedOpen need;
    // A codec left behind is remembered for the process: names of this run.
    const std::string codec = std::string(r.codec) + "-" + std::to_string(run);
    need.codec = codec.c_str();
    need.threads = 2;
    need.memory = r.memory;
    need.stuck_open_blocks_others = r.blocks_others;
    auto called = std::make_shared<std::atomic<bool>>(false);
    const bool returns = r.returns;
    int rc = 0;
    const auto start = Clock::now();
    const avshared::OpenOutcome got = avshared::open_threaded(
        need,
        [called, returns, release]() -> int {
          called->store(true);
          if (!returns) release.wait();
          return 7;
        },
        rc);
    EXPECT_EQ(got, r.outcome);
    if (got == avshared::OpenOutcome::Ran) {
      EXPECT_EQ(rc, 7);
    }
    if (!r.returns) {
      EXPECT_GE(Clock::now() - start, milliseconds(300));
    }
    if (r.returns || got != avshared::OpenOutcome::LeftBehind) {
      EXPECT_EQ(called->load(), r.opened);
    }
  }
  stuck->set_value();
}

// Bound the wait, not the work: an open whose thread keeps working is waited
// for however long it takes; one that waits without working is left behind
// once it has waited for the bound, counted from its last work.
TEST(ThreadedOpen, AnOpenIsWaitedForWhileItWorks) {
  const milliseconds kBound(1000);
  BoundForTest bound(kBound);
  auto stuck = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = stuck->get_future().share();
  struct Row {
    const char* name;
    milliseconds works;  // on the processor, then
    bool returns;        // or waits until the test ends
    avshared::OpenOutcome outcome;
  } rows[] = {
      {"works for longer than the bound", milliseconds(2500), true, avshared::OpenOutcome::Ran},
      {"waits without working", milliseconds(0), false, avshared::OpenOutcome::LeftBehind},
      {"works, then waits", milliseconds(1500), false, avshared::OpenOutcome::LeftBehind},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    avshared::ThreadedOpen need;
    need.codec = "working";
    need.threads = 1;
    const milliseconds works = r.works;
    const bool returns = r.returns;
    int rc = 0;
    const auto start = Clock::now();
    const avshared::OpenOutcome got = avshared::open_threaded(
        need,
        [works, returns, release]() -> int {
          const auto until = Clock::now() + works;
          volatile unsigned spin = 0;
          while (Clock::now() < until) spin = spin + 1;
          if (!returns) release.wait();
          return 3;
        },
        rc);
    const auto took = Clock::now() - start;
    EXPECT_EQ(got, r.outcome);
    EXPECT_GE(took, r.works);
    if (got == avshared::OpenOutcome::Ran) {
      EXPECT_EQ(rc, 3);
    } else {
      // Within its bound of the last work (with room for a loaded machine).
      EXPECT_GE(took, r.works + kBound);
      EXPECT_LT(took, r.works + kBound + std::chrono::seconds(10));
    }
  }
  stuck->set_value();
}

// Opens run one at a time, each after its room was checked, and the watch
// sees each begin and end.
std::atomic<int> g_inside{0}, g_most{0}, g_begun{0};
void Watch(const char*, bool begins) {
  if (!begins) {
    --g_inside;
    return;
  }
  ++g_begun;
  const int now = ++g_inside;
  int seen = g_most.load();
  while (now > seen && !g_most.compare_exchange_weak(seen, now)) {
  }
}

TEST(ThreadedOpen, OpensRunOneAtATime) {
  g_inside = g_most = g_begun = 0;
  avshared::set_open_watch_for_testing(Watch);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      avshared::ThreadedOpen need;
      need.codec = "one-at-a-time";
      need.threads = 3;
      int rc = -1;
      EXPECT_EQ(avshared::open_threaded(
                    need,
                    []() -> int {
                      std::this_thread::sleep_for(milliseconds(20));
                      return 0;
                    },
                    rc),
                avshared::OpenOutcome::Ran);
      EXPECT_EQ(rc, 0);
    });
  for (std::thread& t : threads) t.join();
  avshared::set_open_watch_for_testing(nullptr);
  EXPECT_EQ(g_begun.load(), 4);
  EXPECT_EQ(g_most.load(), 1);
  EXPECT_TRUE(avshared::threads_can_start(8));
}

// SVT-AV1's close waits its turn with the opens (an open beside the close of
// another of its encoders crashed in the codec's init); any other encoder's
// close goes at once. Each context is freed from inside an open: SVT-AV1's
// free is still waiting when the open ends, libx264's is done within the
// bound.
TEST(ThreadedOpen, SvtAv1ClosesTakeTheirTurnWithTheOpens) {
  for (const auto& [name, waits] : {std::pair{"libsvtav1", true}, std::pair{"libx264", false}}) {
    SCOPED_TRACE(name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) GTEST_SKIP() << name << " is not in this FFmpeg";
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_NE(ctx, nullptr);
    std::atomic<bool> freed{false};
    std::thread closer;
    bool freed_inside = false;
    avshared::ThreadedOpen need;
    need.codec = "beside-a-close";
    int rc = -1;
    ASSERT_EQ(avshared::open_threaded(
                  need,
                  [&]() -> int {
                    closer = std::thread([&] {
                      avshared::free_encoder_context(&ctx);
                      freed = true;
                    });
                    // Waited for as long as a close could be let through.
                    const auto until = Clock::now() + milliseconds(waits ? 500 : 10000);
                    while (!freed && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
                    freed_inside = freed;
                    return 0;
                  },
                  rc),
              avshared::OpenOutcome::Ran);
    closer.join();
    EXPECT_EQ(freed_inside, !waits);
    EXPECT_TRUE(freed);
    EXPECT_EQ(ctx, nullptr);
  }
}

// The one cost table, read with the parameters each layer gives.
TEST(ThreadedOpen, CostTable) {
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const size_t pixels = 1920 * 1080;
  struct Row {
    const char* name;
    const char* codec;
    const char* params;
    bool threaded;
    int threads;
    size_t memory;
    bool blocks_others;
  } rows[] = {
      {"libx265, a pool of one", "libx265", "log-level=error:pools=1:frame-threads=1:rc-lookahead=4", true, 2,
       (size_t(16) << 20) + 64 * pixels, true},
      {"libx265, no pool", "libx265", "log-level=error:pools=none:frame-threads=1:bframes=0", true, 1,
       (size_t(16) << 20) + 64 * pixels, true},
      {"libx265, its own choice", "libx265", nullptr, true, 2 * processors, (size_t(16) << 20) + 64 * pixels, true},
      {"SVT-AV1 on one processor", "libsvtav1", "lp=1:rc=2", true, 16, (size_t(32) << 20) + 256 * pixels, false},
      {"libx264 starts none here", "libx264", nullptr, false, 0, 0, false},
      {"nor FFmpeg's JPEG encoder", "mjpeg", nullptr, false, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    avshared::ThreadedOpen need;
    EXPECT_EQ(avshared::threaded_open_cost(r.codec, 1920, 1080, r.params, need), r.threaded);
    EXPECT_EQ(need.threads, r.threads);
    EXPECT_EQ(need.memory, r.memory);
    EXPECT_EQ(need.stuck_open_blocks_others, r.blocks_others);
  }
}

// What a failed call leaves, by the codec table: a call that failed for
// memory (ENOMEM, or AVERROR_EXTERNAL of an outside encoder) leaves the codec
// not called again; libx265 failing inside an encode is not closed either.
TEST(CodecFacts, WhatAFailedCallLeaves) {
  using avshared::AfterCall;
  const AVCodec* h264_decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  struct Row {
    const char* name;
    const AVCodec* codec;
    int rc;
    AfterCall left;
  } rows[] = {
      {"libx265, its own failure", avcodec_find_encoder_by_name("libx265"), AVERROR_EXTERNAL, AfterCall::kLeftAlone},
      {"libx265, FFmpeg's ENOMEM", avcodec_find_encoder_by_name("libx265"), AVERROR(ENOMEM),
       AfterCall::kNotCalledAgain},
      {"libx264, its own failure", avcodec_find_encoder_by_name("libx264"), AVERROR_EXTERNAL,
       AfterCall::kNotCalledAgain},
      {"SVT-AV1, its own failure", avcodec_find_encoder_by_name("libsvtav1"), AVERROR_EXTERNAL,
       AfterCall::kNotCalledAgain},
      {"libx264, waits for a picture", avcodec_find_encoder_by_name("libx264"), AVERROR(EAGAIN), AfterCall::kCallAgain},
      {"FFmpeg's JPEG encoder, ENOMEM", avcodec_find_encoder_by_name("mjpeg"), AVERROR(ENOMEM),
       AfterCall::kNotCalledAgain},
      {"FFmpeg's JPEG encoder, EXTERNAL", avcodec_find_encoder_by_name("mjpeg"), AVERROR_EXTERNAL,
       AfterCall::kCallAgain},
      {"a decoder, ENOMEM", h264_decoder, AVERROR(ENOMEM), AfterCall::kNotCalledAgain},
      {"a decoder, bad data", h264_decoder, AVERROR_INVALIDDATA, AfterCall::kCallAgain},
      {"no codec, ENOMEM", nullptr, AVERROR(ENOMEM), AfterCall::kNotCalledAgain},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.codec && std::string(r.name).rfind("no codec", 0) != 0) continue;  // not in this FFmpeg
    EXPECT_EQ(avshared::after_call(r.codec, r.rc), r.left);
  }
}

// The guarded open of real encoders: those of the table open on a thread of
// their own, the others on the caller's; the options come back either way.
TEST(ThreadedOpen, EncoderOpens) {
  struct Row {
    const char* codec;
    const char* key;  // the parameters given with the open
    const char* value;
    int watched;
  } rows[] = {
      {"libx264", "preset", "ultrafast", 0},
      {"libx265", "x265-params", "log-level=error:pools=none:frame-threads=1", 1},
      {"libsvtav1", "svtav1-params", "lp=1", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codec);
    const AVCodec* codec = avcodec_find_encoder_by_name(r.codec);
    if (!codec) GTEST_SKIP() << r.codec << " is not in this FFmpeg";
    g_begun = 0;
    avshared::set_open_watch_for_testing(Watch);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_NE(ctx, nullptr);
    ctx->width = 64;
    ctx->height = 64;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    AVDictionary* options = nullptr;
    ASSERT_GE(av_dict_set(&options, r.key, r.value, 0), 0);
    ASSERT_GE(av_dict_set(&options, "no-such-option", "1", 0), 0);
    int rc = -1;
    EXPECT_EQ(avshared::open_encoder(ctx, codec, &options, rc), avshared::OpenOutcome::Ran);
    avshared::set_open_watch_for_testing(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_begun.load(), r.watched);
    // What the codec did not take is given back.
    EXPECT_NE(av_dict_get(options, "no-such-option", nullptr, 0), nullptr);
    av_dict_free(&options);
    // One picture to the end (SVT-AV1 is closed only after its first).
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    ASSERT_TRUE(f && pkt);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = f->height = 64;
    ASSERT_GE(av_frame_get_buffer(f, 0), 0);
    ASSERT_GE(av_frame_make_writable(f), 0);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? 32 : 64); ++y) std::memset(f->data[p] + y * f->linesize[p], 128, p ? 32 : 64);
    f->pts = 0;
    EXPECT_GE(avcodec_send_frame(ctx, f), 0);
    EXPECT_GE(avcodec_send_frame(ctx, nullptr), 0);
    int packets = 0;
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      ++packets;
      av_packet_unref(pkt);
    }
    EXPECT_EQ(packets, 1);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
  }
}

}  // namespace
