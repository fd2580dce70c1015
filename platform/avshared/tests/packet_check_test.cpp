// The packets of an AV1 or HEVC encoder read whole; a frame whose tile data
// is missing (as SVT-AV1 writes one when its own allocation failed), or a
// stream whose parameter sets are missing (as libx265 writes one), is
// damaged, and so is what follows it.
#include "avshared/packet_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace {

// `n` pictures of 64x64 encoded by `name`; the packets, and the context left
// open for the check (freed by the caller).
AVCodecContext* Encode(const char* name, int n, std::vector<AVPacket*>& packets) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = ctx->height = 64;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "svtav1-params", "lp=1", 0);
  av_dict_set(&opts, "x265-params", "log-level=error:pools=none:frame-threads=1", 0);
  if (avcodec_open2(ctx, codec, &opts) < 0) {
    av_dict_free(&opts);
    avcodec_free_context(&ctx);
    return nullptr;
  }
  av_dict_free(&opts);
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = f->height = 64;
  av_frame_get_buffer(f, 0);
  for (int i = 0; i <= n; ++i) {
    if (i < n) {
      av_frame_make_writable(f);
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 32 : 64); ++y)
          for (int x = 0; x < (p ? 32 : 64); ++x) f->data[p][y * f->linesize[p] + x] = uint8_t(x * 3 + y * i + p * 50);
      f->pts = i;
    }
    avcodec_send_frame(ctx, i < n ? f : nullptr);
    for (;;) {
      AVPacket* pkt = av_packet_alloc();
      if (avcodec_receive_packet(ctx, pkt) < 0) {
        av_packet_free(&pkt);
        break;
      }
      packets.push_back(pkt);
    }
  }
  av_frame_free(&f);
  return ctx;
}

// A copy of `pkt` whose first frame OBU keeps only the first bytes of its
// header: its tile data is missing.
AVPacket* CutFrame(const AVPacket* pkt) {
  AVPacket* cut = av_packet_clone(pkt);
  av_packet_make_writable(cut);
  size_t at = 0;
  const size_t size = static_cast<size_t>(cut->size);
  while (at < size) {
    const uint8_t header = cut->data[at];
    const int type = (header >> 3) & 0x0F;
    size_t p = at + 1 + ((header & 0x04) ? 1 : 0);
    const size_t field = p;
    uint64_t length = 0;
    int bytes = 0;
    for (;; ++bytes) {
      const uint8_t b = cut->data[p++];
      length |= uint64_t(b & 0x7F) << (7 * bytes);
      if (!(b & 0x80)) break;
    }
    ++bytes;
    if (type == 6 && length > 4) {
      // The size says 2 bytes, written in as many bytes as before.
      for (int i = 0; i < bytes; ++i) cut->data[field + i] = uint8_t((i ? 0 : 2) | (i + 1 < bytes ? 0x80 : 0));
      av_shrink_packet(cut, static_cast<int>(p + 2));
      return cut;
    }
    at = p + length;
  }
  av_packet_free(&cut);
  return nullptr;
}

TEST(PacketCheck, AnAv1FrameWithoutItsTileDataIsDamaged) {
  std::vector<AVPacket*> packets;
  AVCodecContext* ctx = Encode("libsvtav1", 6, packets);
  if (!ctx) GTEST_SKIP() << "no SVT-AV1 in this FFmpeg";
  ASSERT_GE(packets.size(), 6u);
  {
    avshared::PacketCheck whole;
    ASSERT_EQ(whole.open(ctx), 0);
    for (const AVPacket* p : packets) EXPECT_EQ(whole.check(p), 0);
  }
  // The first packet holding a frame after the key frame, cut.
  AVPacket* cut = nullptr;
  size_t k = 1;
  for (; k < packets.size() && !cut; ++k) cut = CutFrame(packets[k]);
  ASSERT_NE(cut, nullptr);
  avshared::PacketCheck check;
  ASSERT_EQ(check.open(ctx), 0);
  for (size_t i = 0; i + 1 < k; ++i) EXPECT_EQ(check.check(packets[i]), 0);
  EXPECT_EQ(check.check(cut), AVERROR_INVALIDDATA);
  if (k < packets.size()) {
    EXPECT_EQ(check.check(packets[k]), AVERROR_INVALIDDATA);  // and what follows
  }
  av_packet_free(&cut);
  for (AVPacket*& p : packets) av_packet_free(&p);
  avcodec_free_context(&ctx);
}

// A copy of `pkt` (Annex B) without the NAL units of types `from` to `to`.
AVPacket* Without(const AVPacket* pkt, int from, int to) {
  std::vector<uint8_t> kept;
  const uint8_t* d = pkt->data;
  const size_t n = static_cast<size_t>(pkt->size);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
  bool dropped = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    const int type = (d[begin] >> 1) & 0x3F;
    if (type >= from && type <= to) {
      dropped = true;
      continue;
    }
    const uint8_t start_code[] = {0, 0, 0, 1};
    kept.insert(kept.end(), start_code, start_code + 4);
    kept.insert(kept.end(), d + begin, d + end);
  }
  if (!dropped) return nullptr;
  AVPacket* out = av_packet_alloc();
  av_new_packet(out, static_cast<int>(kept.size()));
  std::memcpy(out->data, kept.data(), kept.size());
  return out;
}

TEST(PacketCheck, AnHevcPictureWithoutItsParameterSetsOrItsSliceIsDamaged) {
  std::vector<AVPacket*> packets;
  AVCodecContext* ctx = Encode("libx265", 6, packets);
  if (!ctx) GTEST_SKIP() << "no libx265 in this FFmpeg";
  ASSERT_GE(packets.size(), 6u);
  {
    avshared::PacketCheck whole;
    ASSERT_EQ(whole.open(ctx), 0);
    for (const AVPacket* p : packets) EXPECT_EQ(whole.check(p), 0);
  }
  struct Row {
    const char* name;
    int from, to;  // the NAL unit types taken out of the first packet
  } rows[] = {{"its parameter sets", 32, 34}, {"its VPS", 32, 32}, {"its slice", 0, 31}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AVPacket* cut = Without(packets[0], r.from, r.to);
    ASSERT_NE(cut, nullptr);
    avshared::PacketCheck check;
    ASSERT_EQ(check.open(ctx), 0);
    EXPECT_EQ(check.check(cut), AVERROR_INVALIDDATA);
    EXPECT_EQ(check.check(packets[1]), AVERROR_INVALIDDATA);  // and what follows
    av_packet_free(&cut);
  }
  for (AVPacket*& p : packets) av_packet_free(&p);
  avcodec_free_context(&ctx);
}

TEST(PacketCheck, OtherCodecsAreNotLookedAt) {
  std::vector<AVPacket*> packets;
  AVCodecContext* ctx = Encode("libx264", 2, packets);
  if (!ctx) GTEST_SKIP() << "no libx264 in this FFmpeg";
  avshared::PacketCheck check;
  ASSERT_EQ(check.open(ctx), 0);
  AVPacket* junk = av_packet_alloc();
  ASSERT_EQ(av_new_packet(junk, 16), 0);
  std::memset(junk->data, 0xFF, 16);
  EXPECT_EQ(check.check(junk), 0);
  av_packet_free(&junk);
  for (AVPacket*& p : packets) av_packet_free(&p);
  avcodec_free_context(&ctx);
}

}  // namespace
