// A codec whose call failed for memory is not called again: each platform
// encoder and decoder under real refusals of allocation (the
// allocation-failure preload), its FFmpeg calls watched
// (testkit/codec_calls.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avplatform/avplatform.h"
#include "avshared/codec_facts.h"
#include "testkit/codec_calls.h"
#include "testkit/preload.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr int kW = 320, kH = 240;
constexpr int kPictures = 4;  // after the first

bool failed_for_memory(const AVCodec* codec, int rc) {
  return avshared::after_call(codec, rc) != avshared::AfterCall::kCallAgain;
}

// Takes the packets out until the encoder has none (or fails).
void drain(AVCodecContext* ctx, AVPacket* pkt) {
  while (avp_codec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
}

// One platform encoder on host pictures: its first picture sent and drained,
// then the nth allocation of at most `max_bytes` (0: any) from there on
// refused, the other pictures and the end sent, the packets drained. Returns
// the allocations refused (0: none was left to refuse).
// The platform encoder `name` opened on kW x kH 4:2:0 host pictures with
// `opts`, and a picture of that shape (the child exits 2 when either cannot
// be had).
AVCodecContext* open_encoder(const char* name, AVDictionary** opts, AVFrame** frame) {
  const AvpCodec* codec = avp_find_encoder_by_name(name);
  AVCodecContext* ctx = codec ? avp_codec_alloc_context3(codec) : nullptr;
  *frame = av_frame_alloc();
  if (!ctx || !*frame) std::_Exit(2);
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->bit_rate = 1000000;
  (*frame)->format = AV_PIX_FMT_YUV420P;
  (*frame)->width = kW;
  (*frame)->height = kH;
  if (avp_codec_open2(ctx, codec, opts) != 0 || av_frame_get_buffer(*frame, 0) != 0) std::_Exit(2);
  return ctx;
}

long encode_with_a_refusal(const char* name, long nth, long max_bytes) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rc", "1", 0);
  av_dict_set(&opts, "preset", "faster", 0);
  AVFrame* frame = nullptr;
  AVCodecContext* ctx = open_encoder(name, &opts, &frame);
  av_dict_free(&opts);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) std::_Exit(2);
  std::memset(frame->data[0], 100, size_t(frame->linesize[0]) * kH);
  std::memset(frame->data[1], 128, size_t(frame->linesize[1]) * kH / 2);
  std::memset(frame->data[2], 128, size_t(frame->linesize[2]) * kH / 2);
  if (avp_codec_send_frame(ctx, frame) != 0) std::_Exit(2);
  drain(ctx, pkt);
  testkit::refuse_allocation(nth, max_bytes);
  for (int i = 0; i < kPictures; ++i) {
    std::memset(frame->data[0], 30 + 40 * i, size_t(frame->linesize[0]) * kH / 2);
    if (avp_codec_send_frame(ctx, frame) == AVERROR(EAGAIN)) {
      drain(ctx, pkt);
      avp_codec_send_frame(ctx, frame);
    }
    drain(ctx, pkt);
  }
  if (avp_codec_send_frame(ctx, nullptr) == 0) drain(ctx, pkt);
  const long refused = testkit::allocations_refused();
  testkit::refuse_allocation(0);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avp_codec_free_context(&ctx);
  return refused;
}

// The packets of kPictures + 1 pictures from the platform encoder `name`
// (the end sent, all drained).
std::vector<AVPacket*> encoded(const char* name) {
  AVFrame* frame = nullptr;
  AVCodecContext* ctx = open_encoder(name, nullptr, &frame);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) std::_Exit(2);
  std::vector<AVPacket*> packets;
  const auto take = [&] {
    while (avp_codec_receive_packet(ctx, pkt) == 0) {
      packets.push_back(av_packet_clone(pkt));
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i <= kPictures; ++i) {
    for (int p = 0; p < 3; ++p)
      std::memset(frame->data[p], p ? 128 : 30 + 40 * i, size_t(frame->linesize[p]) * (p ? kH / 2 : kH));
    if (avp_codec_send_frame(ctx, frame) != 0) std::_Exit(2);
    take();
  }
  if (avp_codec_send_frame(ctx, nullptr) != 0) std::_Exit(2);
  take();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avp_codec_free_context(&ctx);
  if (packets.size() < 2) std::_Exit(2);
  return packets;
}

// One platform decoder on `packets`: the first sent and its pictures taken,
// then the nth allocation of at most `max_bytes` (0: any) from there on
// refused, the others and the end sent, the pictures taken. Returns the
// allocations refused (0: none was left to refuse).
long decode_with_a_refusal(const char* name, const std::vector<AVPacket*>& packets, long nth, long max_bytes) {
  const AvpCodec* codec = avp_find_decoder_by_name(name);
  AVCodecContext* ctx = codec ? avp_codec_alloc_context3(codec) : nullptr;
  AVFrame* frame = av_frame_alloc();
  if (!ctx || !frame || avp_codec_open2(ctx, codec, nullptr) != 0) std::_Exit(2);
  const auto take = [&] {
    while (avp_codec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
  };
  if (avp_codec_send_packet(ctx, packets[0]) != 0) std::_Exit(2);
  take();
  testkit::refuse_allocation(nth, max_bytes);
  for (size_t i = 1; i < packets.size(); ++i) {
    if (avp_codec_send_packet(ctx, packets[i]) == AVERROR(EAGAIN)) {
      take();
      avp_codec_send_packet(ctx, packets[i]);
    }
    take();
  }
  if (avp_codec_send_packet(ctx, nullptr) == 0) take();
  const long refused = testkit::allocations_refused();
  testkit::refuse_allocation(0);
  av_frame_free(&frame);
  avp_codec_free_context(&ctx);
  return refused;
}

// Walks the refusal over the allocations of the encode (or of the decode of
// `decoder` of what `name` encodes), one step each, to the last one (`whole`)
// or to the first step in which a call of the codec failed for memory. Exits
// 0 when no codec was called again after a call of it failed for memory, and
// some call did fail so; 1 otherwise. A hang dies of the alarm.
void walk(const char* name, long max_bytes, bool whole, const char* decoder = nullptr) {
  alarm(240);
  const std::vector<AVPacket*> packets = decoder ? encoded(name) : std::vector<AVPacket*>{};
  testkit::watch_codec_calls(failed_for_memory);
  long steps = 0;
  const auto step = [&](long nth) {
    return decoder ? decode_with_a_refusal(decoder, packets, nth, max_bytes)
                   : encode_with_a_refusal(name, nth, max_bytes);
  };
  for (long nth = 1; step(nth) > 0; ++nth) {
    ++steps;
    if (!whole && testkit::codec_calls().failed) break;
  }
  const testkit::CodecCalls seen = testkit::codec_calls();
  std::fprintf(stderr, "%ld steps; codec calls %ld, failed for memory %ld, called again after %ld (%s)\n", steps,
               seen.calls, seen.failed, seen.after_failure, seen.called_again.c_str());
  std::_Exit(seen.failed > 0 && seen.after_failure == 0 ? 0 : 1);
}

// Each platform encoder, its allocations refused one at a time from its
// second picture on: a call of the codec that failed for memory is the last
// call it gets (libx265 is not closed either; every later call answers
// AVERROR(ENOMEM)), and every run ends. libx265 and SVT-AV1 are walked only
// to their first such call: a refusal of their own threads' allocations
// further on ends them inside the library, SVT-AV1's also among its
// allocations above 64 bytes, or leaves them waiting for ever.
TEST(LayerDeathTest, ACodecWhoseCallFailedForMemoryIsNotCalledAgain) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  struct Row {
    const char* name;
    long max_bytes;  // the allocations refused: of at most this size (0: any)
    bool whole;      // every allocation, or to the first failed call
  } rows[] = {{"h264_qvenc", 0, true}, {"hevc_qvenc", 0, false}, {"av1_qvenc", 64, false}};
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(walk(r.name, r.max_bytes, r.whole), ::testing::ExitedWithCode(0), "");
  }
}

// Each platform decoder, its allocations refused one at a time from its
// second packet on (the packets its platform encoder made): a call of the
// codec that failed for memory is the last call it gets, every later call
// answering AVERROR(ENOMEM) (FFmpeg's HEVC decoder called again after such
// a failure read freed memory). libdav1d is walked to its first such call:
// its own threads' allocations further on end it inside the library.
TEST(LayerDeathTest, ADecoderWhoseCallFailedForMemoryIsNotCalledAgain) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* encoder;
    const char* decoder;
    bool whole;
  } rows[] = {
      {"h264_qvenc", "h264_qvvid", true}, {"hevc_qvenc", "hevc_qvvid", true}, {"av1_qvenc", "av1_qvvid", false}};
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.decoder);
    EXPECT_EXIT(walk(r.encoder, 0, r.whole, r.decoder), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
