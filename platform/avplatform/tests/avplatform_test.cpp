// The FFmpeg platform layer: device types and contexts per card, codec names,
// format negotiation, options mapping, faults, device frames and the platform
// filters, checked against FFmpeg's own results.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avplatform/avp_testing.h"
#include "avplatform/avplatform.h"
#include "layer_graph.h"
#include "testkit/capture.h"
#include "testkit/preload.h"
#include "testkit/refuse_new.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

struct LayerTest : ::testing::Test {
  void SetUp() override {
    avp::testing::clear_faults();
    avp::testing::reset_device_counts();
    avp::testing::enable_trace(true);
    avp::testing::clear_trace();
  }
  void TearDown() override {
    avp::testing::clear_faults();
    avp::testing::enable_trace(false);
  }
};

std::string Err(int e) {
  char b[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, b, sizeof b);
  return b;
}

std::string Get(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<unset>";
}

// A 64x64 NV12 test picture with a moving pattern.
AVFrame* Picture(int n, int w = 64, int h = 64, AVPixelFormat fmt = AV_PIX_FMT_NV12) {
  AVFrame* f = av_frame_alloc();
  f->format = fmt;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x * 3 + y + n * 5);
  for (int p = 1; p < 3 && f->data[p]; ++p)
    for (int y = 0; y < h / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 100 + p * 20 + n, f->linesize[p]);
  return f;
}

TEST_F(LayerTest, DeviceTypeIsTheLayersOwnAndListedLast) {
  AvpHWDeviceType t = avp_hwdevice_find_type_by_name("oduna");
  EXPECT_EQ(t, AVP_HWDEVICE_TYPE_ODUNA);
  EXPECT_STREQ(avp_hwdevice_get_type_name(t), "oduna");
  EXPECT_EQ(av_hwdevice_get_type_name(static_cast<AVHWDeviceType>(AV_HWDEVICE_TYPE_NONE)), nullptr);
  std::vector<std::string> names;
  for (AvpHWDeviceType i = AVP_HWDEVICE_TYPE_NONE; (i = avp_hwdevice_iterate_types(i)) != AVP_HWDEVICE_TYPE_NONE;)
    names.push_back(avp_hwdevice_get_type_name(i));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "oduna");

  ASSERT_EQ(avp::testing::set_faults("notype"), 0);
  EXPECT_EQ(avp_hwdevice_find_type_by_name("oduna"), AVP_HWDEVICE_TYPE_NONE);
  names.clear();
  for (AvpHWDeviceType i = AVP_HWDEVICE_TYPE_NONE; (i = avp_hwdevice_iterate_types(i)) != AVP_HWDEVICE_TYPE_NONE;)
    names.push_back(avp_hwdevice_get_type_name(i));
  EXPECT_TRUE(names.empty() || names.back() != "oduna");
}

TEST_F(LayerTest, DeviceContextsPerCardRefusedForAbsentCards) {
  struct Case {
    const char* label;
    const char* device;
    const char* faults;
    int expect;
  } cases[] = {
      {"card 0", "0", "", 0},
      {"last card of the default four", "3", "", 0},
      {"card the runtime lacks", "4", "", AVERROR(ENODEV)},
      {"negative", "-1", "", AVERROR(EINVAL)},
      {"not a number", "0x", "", AVERROR(EINVAL)},
      {"wider than eight bytes", "99999999999", "", AVERROR(EINVAL)},
      {"creation fault on card 1", "1", "device:1", AVERROR_EXTERNAL},
      {"creation fault elsewhere", "2", "device:1", 0},
      {"device type missing", "0", "notype", AVERROR(ENOSYS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(avp::testing::set_faults(c.faults), 0);
    avp::testing::clear_trace();
    AVBufferRef* ref = nullptr;
    EXPECT_EQ(avp_hwdevice_ctx_create(&ref, AVP_HWDEVICE_TYPE_ODUNA, c.device, nullptr, 0), c.expect);
    EXPECT_EQ(ref != nullptr, c.expect == 0);
    // Refused or not, the call is traced with its result.
    const auto trace = avp::testing::trace_lines();
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "device_create " + std::string(c.device) + " -> " + std::to_string(c.expect)),
              trace.end());
    if (ref) {
      EXPECT_EQ(avp_hwdevice_card(ref), std::atoi(c.device));
    }
    av_buffer_unref(&ref);
  }
  EXPECT_EQ(avp::testing::device_counts(3).created, 1);
  EXPECT_EQ(avp::testing::device_counts(3).released, 1);
}

TEST_F(LayerTest, ContextReleasedOnceWhenTheLastReferenceGoes) {
  AVBufferRef* ref = nullptr;
  ASSERT_EQ(avp_hwdevice_ctx_create(&ref, AVP_HWDEVICE_TYPE_ODUNA, "2", nullptr, 0), 0);
  AVBufferRef* a = av_buffer_ref(ref);
  AVBufferRef* b = av_buffer_ref(ref);
  av_buffer_unref(&ref);
  av_buffer_unref(&a);
  EXPECT_EQ(avp::testing::device_counts(2).released, 0);
  av_buffer_unref(&b);
  EXPECT_EQ(avp::testing::device_counts(2).created, 1);
  EXPECT_EQ(avp::testing::device_counts(2).released, 1);
}

TEST_F(LayerTest, PlatformCodecNamesMapToSoftwareCodecs) {
  struct Case {
    const char* name;
    bool decoder;
    const char* backing;  // null: the platform has none
  } cases[] = {
      {"h264_qvvid", true, "h264"},      {"hevc_qvvid", true, "hevc"},     {"av1_qvvid", true, "libdav1d"},
      {"avs2_qvvid", true, nullptr},     {"h264_qvenc", false, "libx264"}, {"hevc_qvenc", false, "libx265"},
      {"av1_qvenc", false, "libsvtav1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AvpCodec* codec = c.decoder ? avp_find_decoder_by_name(c.name) : avp_find_encoder_by_name(c.name);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->platform, 1);
    EXPECT_STREQ(codec->name, c.name);
    if (c.backing) {
      EXPECT_STREQ(codec->codec->name, c.backing);
    } else {
      EXPECT_EQ(codec->codec, nullptr);
    }
    const AvpCodecHWConfig* hw = avp_codec_get_hw_config(codec, 0);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->device_type, AVP_HWDEVICE_TYPE_ODUNA);
    EXPECT_EQ(hw->pix_fmt, AVP_PIX_FMT_ODUNA);
    EXPECT_TRUE(hw->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX);
    EXPECT_EQ(avp_codec_get_hw_config(codec, 1), nullptr);
  }
  EXPECT_EQ(avp_find_decoder_by_name("h264_qvenc"), nullptr);
  EXPECT_EQ(avp_find_decoder_by_name("no_such_codec"), nullptr);
  EXPECT_EQ(avp_codec_get_hw_config(avp_find_decoder_by_name("h264"), 0), nullptr);
}

TEST_F(LayerTest, Avs2OpensToARealFailure) {
  const AvpCodec* codec = avp_find_decoder_by_name("avs2_qvvid");
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(avp_codec_open2(ctx, codec, nullptr), AVERROR_DECODER_NOT_FOUND);
  avp_codec_free_context(&ctx);
}

TEST_F(LayerTest, SurfaceFormatSizesAndNames) {
  EXPECT_EQ(avp_image_get_buffer_size(AVP_PIX_FMT_ODUNA, 320, 240, 1), 320 * 240 * 3 / 2);
  EXPECT_EQ(avp_image_get_buffer_size(AV_PIX_FMT_YUV420P10LE, 320, 240, 1), 320 * 240 * 3);
  EXPECT_STREQ(avp_get_pix_fmt_name(AVP_PIX_FMT_ODUNA), "oduna");
  EXPECT_STREQ(avp_get_pix_fmt_name(AV_PIX_FMT_NV12), "nv12");
}

// Encodes `n` pictures with a platform encoder, returns the packets' bytes.
struct Encoded {
  std::vector<uint8_t> bytes;
  int packets = 0;
};

AVCodecContext* OpenEncoder(const char* name, AVPixelFormat in, AVBufferRef* frames, AVDictionary** opts, int* ret) {
  const AvpCodec* codec = avp_find_encoder_by_name(name);
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  ctx->width = 64;
  ctx->height = 64;
  ctx->pix_fmt = in;
  ctx->time_base = AVRational{1, 25};
  ctx->max_b_frames = 0;
  ctx->gop_size = 50;
  ctx->bit_rate = 200000;
  if (frames) ctx->hw_frames_ctx = av_buffer_ref(frames);
  *ret = avp_codec_open2(ctx, codec, opts);
  return ctx;
}

// `n` pictures encoded with the platform's H.264 encoder, one packet each.
void EncodeH264Packets(int n, std::vector<std::vector<uint8_t>>* packets) {
  int ret = 0;
  AVCodecContext* enc = OpenEncoder("h264_qvenc", AV_PIX_FMT_NV12, nullptr, nullptr, &ret);
  ASSERT_EQ(ret, 0) << Err(ret);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i <= n; ++i) {
    AVFrame* f = i < n ? Picture(i) : nullptr;
    ASSERT_EQ(avp_codec_send_frame(enc, f), 0);
    av_frame_free(&f);
    while (avp_codec_receive_packet(enc, pkt) == 0) {
      packets->emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  avp_codec_free_context(&enc);
  ASSERT_EQ(packets->size(), static_cast<size_t>(n));
}

TEST_F(LayerTest, EncoderOptionsRecordedAndMapped) {
  struct Case {
    const char* label;
    const char* encoder;
    const char* rc;
    const char* rc_val;
    const char* preset;
    const char* lookahead;
    std::vector<std::pair<const char*, const char*>> mapped;
  } cases[] = {
      {"x264 crf", "h264_qvenc", "3", "28", "faster", nullptr, {{"crf", "28"}, {"preset", "faster"}}},
      {"x264 cbr", "h264_qvenc", "1", nullptr, "fast", "10", {{"maxrate", "200000"}, {"rc-lookahead", "10"}}},
      {"x265 look-ahead",
       "hevc_qvenc",
       "2",
       nullptr,
       "faster",
       "8",
       {{"x265-params", "log-level=error:pools=none:frame-threads=1:bframes=0:rc-lookahead=8"}, {"b", "200000"}}},
      {"svt crf", "av1_qvenc", "3", "40", nullptr, nullptr, {{"crf", "40"}, {"svtav1-params", "lp=1"}}},
      // x264's names as SVT-AV1's numbers, as the video engine gives them.
      {"svt medium", "av1_qvenc", "3", "40", "medium", nullptr, {{"preset", "8"}}},
      {"svt faster", "av1_qvenc", "3", "40", "faster", nullptr, {{"preset", "12"}}},
      // SVT-AV1's own constant rate, without a cap (it refuses one equal to the rate).
      {"svt cbr", "av1_qvenc", "1", nullptr, nullptr, nullptr, {{"svtav1-params", "lp=1:rc=2"}, {"b", "200000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rc", c.rc, 0);
    if (c.rc_val) av_dict_set(&opts, "rc_val", c.rc_val, 0);
    if (c.preset) av_dict_set(&opts, "preset", c.preset, 0);
    if (c.lookahead) av_dict_set(&opts, "rc-lookahead", c.lookahead, 0);
    av_dict_set(&opts, "profile", "main", 0);
    int ret = 0;
    AVCodecContext* ctx = OpenEncoder(c.encoder, AV_PIX_FMT_NV12, nullptr, &opts, &ret);
    EXPECT_EQ(ret, 0) << Err(ret);
    EXPECT_EQ(av_dict_count(opts), 0) << "every platform option was taken";
    const AVDictionary* rec = avp_codec_platform_options(ctx);
    EXPECT_EQ(Get(rec, "rc"), c.rc);
    if (c.rc_val) {
      EXPECT_EQ(Get(rec, "rc_val"), c.rc_val);
    }
    const AVDictionary* mapped = avp_codec_mapped_options(ctx);
    for (auto [k, v] : c.mapped) EXPECT_EQ(Get(mapped, k), v) << k;
    EXPECT_EQ(ctx->thread_count, 1);
    EXPECT_STREQ(avp_codec_name(ctx), c.encoder);
    av_dict_free(&opts);
    avp_codec_free_context(&ctx);
  }
}

TEST_F(LayerTest, OpenFaultPerName) {
  ASSERT_EQ(avp::testing::set_faults("open:hevc_qvenc"), 0);
  int ret = 0;
  AVCodecContext* a = OpenEncoder("hevc_qvenc", AV_PIX_FMT_NV12, nullptr, nullptr, &ret);
  EXPECT_EQ(ret, AVERROR_EXTERNAL);
  AVCodecContext* b = OpenEncoder("h264_qvenc", AV_PIX_FMT_NV12, nullptr, nullptr, &ret);
  EXPECT_EQ(ret, 0);
  avp_codec_free_context(&a);
  avp_codec_free_context(&b);
  auto trace = avp::testing::trace_lines();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "open hevc_qvenc -> " + std::to_string(AVERROR_EXTERNAL)),
            trace.end());
}

TEST_F(LayerTest, FaultSyntaxErrorsAreRefused) {
  for (const char* bad : {"bogus", "device:x", "send:0", "send:2:nope", "open:", "open:h264_qvnc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(avp::testing::set_faults(bad), AVERROR(EINVAL));
  }
  EXPECT_EQ(avp::testing::set_faults("notype; device:3 ;send:2:eagain;send:4:5;open:av1_qvenc"), 0);
}

// Encodes device frames with H.264, decodes them back through the platform
// decoder with device output, and checks the pictures survive and the device
// frames carry their card.
TEST_F(LayerTest, DeviceFramesRoundTripThroughPlatformCodecs) {
  AVBufferRef* frames = nullptr;
  {
    // A device frame comes from an upload graph on card 1.
    LayerGraph g;
    ASSERT_GE(g.parse("video_size=64x64:pix_fmt=23:time_base=1/25", "hwupload_oduna=device=1", AVP_PIX_FMT_ODUNA), 0);
    ASSERT_GE(avfilter_graph_config(g.graph, nullptr), 0);
    AVFrame* pic = Picture(0);
    ASSERT_EQ(avp_buffersrc_add_frame_flags(g.src, pic, AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    AVFrame* dev = av_frame_alloc();
    ASSERT_EQ(avp_buffersink_get_frame(g.sink, dev), 0);
    EXPECT_EQ(dev->format, AVP_PIX_FMT_ODUNA);
    EXPECT_EQ(avp_frame_card(dev), 1);
    EXPECT_NE(dev->data[0], pic->data[0]) << "the upload copies";
    EXPECT_EQ(std::memcmp(dev->data[0], pic->data[0], 64), 0);
    frames = av_buffer_ref(dev->hw_frames_ctx);
    av_frame_free(&dev);
    av_frame_free(&pic);
  }

  int ret = 0;
  AVCodecContext* enc = OpenEncoder("h264_qvenc", AVP_PIX_FMT_ODUNA, frames, nullptr, &ret);
  ASSERT_EQ(ret, 0) << Err(ret);
  std::vector<std::vector<uint8_t>> packets;
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i <= 10; ++i) {
    AVFrame* f = nullptr;
    if (i < 10) {
      f = Picture(i);
      // Present it as a device frame.
      f->format = AVP_PIX_FMT_ODUNA;
      f->hw_frames_ctx = av_buffer_ref(frames);
    }
    ASSERT_EQ(avp_codec_send_frame(enc, f), 0);
    av_frame_free(&f);
    while (avp_codec_receive_packet(enc, pkt) == 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  EXPECT_EQ(packets.size(), 10u);
  avp_codec_free_context(&enc);

  const AvpCodec* codec = avp_find_decoder_by_name("h264_qvvid");
  AVCodecContext* dec = avp_codec_alloc_context3(codec);
  ASSERT_EQ(avp_hwdevice_ctx_create(&dec->hw_device_ctx, AVP_HWDEVICE_TYPE_ODUNA, "2", nullptr, 0), 0);
  static std::vector<AVPixelFormat> offered;
  offered.clear();
  dec->get_format = [](AVCodecContext*, const AVPixelFormat* f) {
    for (; *f != AV_PIX_FMT_NONE; ++f) offered.push_back(*f);
    return AVP_PIX_FMT_ODUNA;
  };
  ASSERT_EQ(avp_codec_open2(dec, codec, nullptr), 0);
  EXPECT_EQ(avp_codec_opt_set_int(dec, "dpb-inc", 1), 0);
  EXPECT_EQ(Get(avp_codec_platform_options(dec), "dpb-inc"), "1");
  int got = 0;
  AVFrame* out = av_frame_alloc();
  for (size_t i = 0; i <= packets.size(); ++i) {
    if (i < packets.size()) {
      av_new_packet(pkt, static_cast<int>(packets[i].size()));
      std::memcpy(pkt->data, packets[i].data(), packets[i].size());
      ASSERT_EQ(avp_codec_send_packet(dec, pkt), 0);
      av_packet_unref(pkt);
    } else {
      ASSERT_EQ(avp_codec_send_packet(dec, nullptr), 0);
    }
    while ((ret = avp_codec_receive_frame(dec, out)) == 0) {
      EXPECT_EQ(out->format, AVP_PIX_FMT_ODUNA);
      EXPECT_EQ(avp_frame_card(out), 2);
      EXPECT_EQ(out->data[1], out->data[0] + 64 * 64) << "planes packed back to back";
      got++;
      av_frame_unref(out);
    }
  }
  EXPECT_EQ(ret, AVERROR_EOF);
  EXPECT_EQ(got, 10);
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered[0], AVP_PIX_FMT_ODUNA) << "the surface format is offered first";
  av_frame_free(&out);
  av_packet_free(&pkt);
  avp_codec_free_context(&dec);
  av_buffer_unref(&frames);
  EXPECT_EQ(avp::testing::device_counts(2).created, 1);
  EXPECT_EQ(avp::testing::device_counts(2).released, 1);
}

// A decoder has 16 device surfaces, 16 more per "dpb-inc" step: while the
// caller holds them all it gives no picture and soon takes no packet; once
// they are back it goes on and delivers every picture.
TEST_F(LayerTest, DeviceSurfacesRunOutWhileTheCallerHoldsThem) {
  const int kPictures = 60;
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_NO_FATAL_FAILURE(EncodeH264Packets(kPictures, &packets));
  AVPacket* pkt = av_packet_alloc();

  for (int inc : {0, 1}) {
    SCOPED_TRACE(inc);
    const AvpCodec* codec = avp_find_decoder_by_name("h264_qvvid");
    AVCodecContext* dec = avp_codec_alloc_context3(codec);
    ASSERT_EQ(avp_hwdevice_ctx_create(&dec->hw_device_ctx, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
    dec->get_format = [](AVCodecContext*, const AVPixelFormat*) { return AVP_PIX_FMT_ODUNA; };
    ASSERT_EQ(avp_codec_opt_set_int(dec, "dpb-inc", inc), 0);
    ASSERT_EQ(avp_codec_open2(dec, codec, nullptr), 0);
    auto send = [&](size_t i) {
      if (i == packets.size()) return avp_codec_send_packet(dec, nullptr);
      av_new_packet(pkt, static_cast<int>(packets[i].size()));
      std::memcpy(pkt->data, packets[i].data(), packets[i].size());
      int r = avp_codec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      return r;
    };
    // Every picture held: the decoder stalls with all its surfaces out.
    std::vector<AVFrame*> held;
    size_t next = 0;
    int sent = 0, received = 0;
    while (next < packets.size() && (sent = send(next)) == 0) {
      ++next;
      AVFrame* out = av_frame_alloc();
      while ((received = avp_codec_receive_frame(dec, out)) == 0) {
        held.push_back(out);
        out = av_frame_alloc();
      }
      av_frame_free(&out);
    }
    EXPECT_EQ(sent, AVERROR(EAGAIN));
    EXPECT_EQ(received, AVERROR(EAGAIN));
    EXPECT_EQ(held.size(), static_cast<size_t>(16 * (1 + inc)));
    EXPECT_LT(next, packets.size());
    // Given back, they are used again and every picture comes.
    int got = static_cast<int>(held.size());
    for (AVFrame*& f : held) av_frame_free(&f);
    AVFrame* out = av_frame_alloc();
    for (int guard = 0; guard < 10 * kPictures && received != AVERROR_EOF; ++guard) {
      if (next <= packets.size() && send(next) == 0) ++next;
      while ((received = avp_codec_receive_frame(dec, out)) == 0) {
        ++got;
        av_frame_unref(out);
      }
    }
    EXPECT_EQ(received, AVERROR_EOF);
    EXPECT_EQ(got, kPictures);
    av_frame_free(&out);
    avp_codec_free_context(&dec);
  }
  av_packet_free(&pkt);
}

// The end of the input sent while a picture waits for a surface: every
// picture still comes once the surfaces are back (FFmpeg drops a packet it
// holds when the end arrives before the decoder has taken it).
TEST_F(LayerTest, TheEndSentWhileAPictureWaitsLosesNoPicture) {
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_NO_FATAL_FAILURE(EncodeH264Packets(40, &packets));
  AVPacket* pkt = av_packet_alloc();

  // 17 to 20 pictures: the caller holds the 16 surfaces, one picture waits
  // in the layer and the decoder may hold more packets when the end comes.
  for (size_t count : {17u, 18u, 19u, 20u}) {
    SCOPED_TRACE(count);
    const AvpCodec* codec = avp_find_decoder_by_name("h264_qvvid");
    AVCodecContext* dec = avp_codec_alloc_context3(codec);
    ASSERT_EQ(avp_hwdevice_ctx_create(&dec->hw_device_ctx, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
    dec->get_format = [](AVCodecContext*, const AVPixelFormat*) { return AVP_PIX_FMT_ODUNA; };
    ASSERT_EQ(avp_codec_open2(dec, codec, nullptr), 0);
    auto send = [&](size_t i) {
      if (i == count) return avp_codec_send_packet(dec, nullptr);
      av_new_packet(pkt, static_cast<int>(packets[i].size()));
      std::memcpy(pkt->data, packets[i].data(), packets[i].size());
      int r = avp_codec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      return r;
    };
    // As a decoder stage does: one packet per step (kept when refused), then
    // every picture the decoder gives; the pictures are all held.
    std::vector<AVFrame*> held;
    size_t next = 0;
    AVFrame* out = av_frame_alloc();
    for (int step = 0; step < 4 * static_cast<int>(count) && next <= count; ++step) {
      if (send(next) == 0) ++next;
      while (avp_codec_receive_frame(dec, out) == 0) {
        held.push_back(out);
        out = av_frame_alloc();
      }
    }
    int got = static_cast<int>(held.size());
    for (AVFrame*& f : held) av_frame_free(&f);
    int received = 0;
    for (int guard = 0; guard < 10 * static_cast<int>(count) && received != AVERROR_EOF; ++guard) {
      if (next <= count && send(next) == 0) ++next;
      while ((received = avp_codec_receive_frame(dec, out)) == 0) {
        ++got;
        av_frame_unref(out);
      }
    }
    EXPECT_EQ(received, AVERROR_EOF);
    EXPECT_EQ(got, static_cast<int>(count));
    av_frame_free(&out);
    avp_codec_free_context(&dec);
  }
  av_packet_free(&pkt);
}

TEST_F(LayerTest, SendFaultsOnTheNthSend) {
  ASSERT_EQ(avp::testing::set_faults("send:2;send:3:5"), 0);
  int ret = 0;
  AVCodecContext* enc = OpenEncoder("h264_qvenc", AV_PIX_FMT_NV12, nullptr, nullptr, &ret);
  ASSERT_EQ(ret, 0);
  AVFrame* f = Picture(0);
  EXPECT_EQ(avp_codec_send_frame(enc, f), 0);
  EXPECT_EQ(avp_codec_send_frame(enc, f), AVERROR(EAGAIN));
  EXPECT_EQ(avp_codec_send_frame(enc, f), AVERROR(EIO));
  av_frame_free(&f);
  avp_codec_free_context(&enc);
}

TEST_F(LayerTest, PlatformFiltersRewriteAndRefuseAbsentCards) {
  struct Case {
    const char* label;
    const char* desc;
    int expect_ok;
  } cases[] = {
      {"upload on card 0", "hwupload_oduna=device=0", 1},
      {"upload and scale", "hwupload_oduna=device=3,scale_oduna_bsh=w=32:h=24:format=nv12", 1},
      {"scale without a format", "hwupload_oduna=device=0,scale_oduna_bsh=w=32:h=24:format=", 1},
      {"absent card", "hwupload_oduna=device=9", 0},
      {"bad format name", "scale_oduna_bsh=w=32:h=24:format=nosuch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LayerGraph g;
    const int ret = g.parse("video_size=64x64:pix_fmt=23:time_base=1/25", c.desc, AVP_PIX_FMT_ODUNA);
    EXPECT_EQ(ret >= 0, c.expect_ok == 1) << Err(ret);
    if (ret >= 0) {
      ASSERT_GE(avfilter_graph_config(g.graph, nullptr), 0);
      AVFrame* pic = Picture(1);
      ASSERT_EQ(avp_buffersrc_add_frame_flags(g.src, pic, 0), 0);
      AVFrame* dev = av_frame_alloc();
      ASSERT_EQ(avp_buffersink_get_frame(g.sink, dev), 0);
      EXPECT_EQ(dev->format, AVP_PIX_FMT_ODUNA);
      EXPECT_EQ(dev->width, std::strstr(c.desc, "w=32") ? 32 : 64);
      av_frame_free(&dev);
      av_frame_free(&pic);
    }
  }
}

// Calls whose memory cannot be had answer AVERROR(ENOMEM) or null instead of
// letting an exception through the C calls; the trace that cannot grow stops
// and says so once. With memory back, the same calls work.
TEST_F(LayerTest, CallsWithoutMemoryAnswerEnomem) {
  const AvpCodec* h264 = avp_find_decoder_by_name("h264_qvvid");
  ASSERT_NE(h264, nullptr);
  AVFilterGraph* graph = avfilter_graph_alloc();
  ASSERT_NE(graph, nullptr);
  AVBufferRef* dev = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFilterInOut* in = nullptr;
  AVFilterInOut* out = nullptr;
  int created, parsed;
  testkit::Capture capture(testkit::Stream::err);
  {
    testkit::RefuseNew refuse;  // every operator new fails
    created = avp_hwdevice_ctx_create(&dev, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0);
    ctx = avp_codec_alloc_context3(h264);
    parsed = avp_graph_parse_ptr(graph, "scale_oduna_bsh=w=32:h=32:format=nv12", &in, &out);
  }
  const std::string said = capture.text();
  EXPECT_EQ(created, AVERROR(ENOMEM));
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(parsed, AVERROR(ENOMEM));
  EXPECT_EQ(said, "avplatform: trace stopped: out of memory\n");

  ASSERT_EQ(avp_hwdevice_ctx_create(&dev, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
  av_buffer_unref(&dev);
  ctx = avp_codec_alloc_context3(h264);
  EXPECT_NE(ctx, nullptr);
  avp_codec_free_context(&ctx);
  EXPECT_GE(avp_graph_parse_ptr(graph, "scale_oduna_bsh=w=32:h=32:format=nv12", &in, &out), 0);
  avfilter_inout_free(&in);
  avfilter_inout_free(&out);
  avp_graph_free(&graph);
}

// Child of the test below, started with the thread-start preload: opens
// `encoders` encoders of `name` at once, each from a thread of its own, where
// no thread can start any more. Exits 0 when every open answered ENOMEM
// within 10 s (well inside the layer's own bound of an open that never
// returns) and every context was freed, 1 otherwise; a hang dies of the alarm.
void open_where_no_thread_starts(const char* name, int encoders) {
  alarm(60);
  using Arm = void (*)(long);
  const auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "stress_fail_thread_start_arm"));
  if (!arm) std::_Exit(2);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> got(encoders, 0);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  arm(encoders + 1);  // the test's own threads start, nothing after them
  for (int i = 0; i < encoders; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      AVCodecContext* ctx = OpenEncoder(name, AV_PIX_FMT_YUV420P, nullptr, nullptr, &got[i]);
      avp_codec_free_context(&ctx);
    });
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  bool ok = took < std::chrono::seconds(10);
  for (int i = 0; i < encoders; ++i) {
    std::fprintf(stderr, "encoder %d: %s\n", i, Err(got[i]).c_str());
    ok = ok && got[i] == AVERROR(ENOMEM);
  }
  std::fprintf(stderr, "took %lld ms\n", static_cast<long long>(took.count()));
  std::_Exit(ok ? 0 : 1);
}

// libx265 waits for ever in its open for a thread that did not start, and
// SVT-AV1's clean-up after such an open waits for ever: the open of an
// encoder whose threads cannot start answers ENOMEM, soon, one encoder or two
// opened at once.
TEST(LayerDeathTest, EncoderWhoseThreadsCannotStartAnswersEnomem) {
  if (testkit::sanitizer_build()) GTEST_SKIP() << "the sanitizer's runtime owns thread starts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  struct Row {
    const char* name;
    int encoders;
  } rows[] = {{"hevc_qvenc", 1}, {"hevc_qvenc", 2}, {"av1_qvenc", 1}, {"av1_qvenc", 2}};
  testkit::ScopedPreload preload(testkit::thread_start_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " x" + std::to_string(r.encoders));
    EXPECT_EXIT(open_where_no_thread_starts(r.name, r.encoders), ::testing::ExitedWithCode(0), "");
  }
}

// What an open encoder holds of its options: the layer's record and the
// settings of the codec behind it.
std::string Settings(AVCodecContext* ctx) {
  std::string s;
  for (const char* key : {"preset", "profile", "rc-lookahead", "maxrate", "bufsize", "b"}) {
    uint8_t* v = nullptr;
    if (av_opt_get(ctx, key, AV_OPT_SEARCH_CHILDREN, &v) < 0) continue;
    s += std::string(key) + "=" + reinterpret_cast<const char*>(v) + ";";
    av_free(v);
  }
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(avp_codec_platform_options(ctx), "", e, AV_DICT_IGNORE_SUFFIX)))
    s += std::string("platform ") + e->key + "=" + e->value + ";";
  return s;
}

// Child of the test below, started with the allocation-failure preload: opens
// the platform's H.264 encoder with rate control, preset, profile and
// look-ahead once whole, then once for each allocation of the open refused in
// turn (the context is made before the refusal is placed), until an open
// makes fewer. Exits 0 when every open either failed or holds what the whole
// one holds, and at least one failed; 1, naming it, when one opened without
// an option.
void open_with_each_allocation_refused() {
  alarm(300);  // a run that hangs dies of the alarm
  const AvpCodec* codec = avp_find_encoder_by_name("h264_qvenc");
  const std::pair<const char*, const char*> asked[] = {
      {"rc", "1"}, {"preset", "slow"}, {"profile", "main"}, {"rc-lookahead", "4"}};
  std::string whole;
  int failed = 0;
  for (long k = 0;; ++k) {
    AVDictionary* opts = nullptr;
    for (const auto& [key, value] : asked)
      if (av_dict_set(&opts, key, value, 0) < 0) std::_Exit(2);
    AVCodecContext* ctx = avp_codec_alloc_context3(codec);
    if (!ctx) std::_Exit(2);
    ctx->width = 64;
    ctx->height = 64;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = AVRational{1, 25};
    ctx->bit_rate = 200000;
    if (!testkit::refuse_allocation(k)) std::_Exit(2);
    const int ret = avp_codec_open2(ctx, codec, &opts);
    const long refused = testkit::allocations_refused();
    testkit::refuse_allocation(0);
    const std::string got = ret == 0 ? Settings(ctx) : "";
    avp_codec_free_context(&ctx);
    av_dict_free(&opts);
    if (k == 0) {
      if (ret != 0) std::_Exit(3);
      whole = got;
      continue;
    }
    if (refused == 0) break;  // the open made fewer than k allocations
    if (ret != 0) {
      ++failed;
    } else if (got != whole) {
      std::fprintf(stderr, "allocation %ld refused: opened with %s\ninstead of %s\n", k, got.c_str(), whole.c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(failed > 0 ? 0 : 4);
}

// An option the layer could not keep for want of memory fails the open: the
// encoder never opens on a default in its place.
TEST(LayerDeathTest, AnEncoderOpenThatRunsShortKeepsEveryOptionOrFails) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  EXPECT_EXIT(open_with_each_allocation_refused(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// FFmpeg's H.264 decoder conceals a picture it could not decode whole (a
// slice cut short, memory short inside a slice) and returns it with neither
// decode_error_flags nor AV_FRAME_FLAG_CORRUPT; its only sign is the error it
// logs on the decoder's context. The platform decoders mark such a picture
// AV_FRAME_FLAG_CORRUPT, on the host and in device frames alike, and leave
// the other pictures unmarked.
TEST_F(LayerTest, PicturesAfterALoggedDecodeErrorAreMarkedCorrupt) {
  constexpr int kPictures = 10;
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_NO_FATAL_FAILURE(EncodeH264Packets(kPictures, &packets));
  AVPacket* pkt = av_packet_alloc();

  enum class Damage { kNone, kSliceCut, kLoggedError };
  struct Row {
    const char* label;
    bool device;
    Damage damage;
    int at;  // the packet damaged, or before which an error is logged
    std::vector<int> marked;
  } rows[] = {
      {"clean stream, host frames", false, Damage::kNone, 0, {}},
      {"clean stream, device frames", true, Damage::kNone, 0, {}},
      {"slice of picture 5 cut short, host frames", false, Damage::kSliceCut, 5, {5}},
      {"slice of picture 5 cut short, device frames", true, Damage::kSliceCut, 5, {5}},
      {"error logged on the context before picture 3, host frames", false, Damage::kLoggedError, 3, {3}},
      {"error logged on the context before picture 3, device frames", true, Damage::kLoggedError, 3, {3}},
  };
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);  // the decoder's own lines on the damage
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const AvpCodec* codec = avp_find_decoder_by_name("h264_qvvid");
    AVCodecContext* dec = avp_codec_alloc_context3(codec);
    if (r.device) {
      ASSERT_EQ(avp_hwdevice_ctx_create(&dec->hw_device_ctx, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
      dec->get_format = [](AVCodecContext*, const AVPixelFormat*) { return AVP_PIX_FMT_ODUNA; };
    }
    ASSERT_EQ(avp_codec_open2(dec, codec, nullptr), 0);
    std::vector<int> marked;
    int got = 0, ret = 0;
    AVFrame* out = av_frame_alloc();
    for (size_t i = 0; i <= packets.size(); ++i) {
      if (i < packets.size()) {
        std::vector<uint8_t> data = packets[i];
        if (r.damage == Damage::kSliceCut && static_cast<int>(i) == r.at) data.resize(data.size() / 2);
        if (r.damage == Damage::kLoggedError && static_cast<int>(i) == r.at)
          av_log(dec, AV_LOG_ERROR, "picture lost in the test\n");
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::memcpy(pkt->data, data.data(), data.size());
        ASSERT_EQ(avp_codec_send_packet(dec, pkt), 0);
        av_packet_unref(pkt);
      } else {
        ASSERT_EQ(avp_codec_send_packet(dec, nullptr), 0);
      }
      while ((ret = avp_codec_receive_frame(dec, out)) == 0) {
        EXPECT_EQ(out->format, r.device ? AVP_PIX_FMT_ODUNA : AVP_SURFACE_SW_FORMAT);
        if (out->flags & AV_FRAME_FLAG_CORRUPT) marked.push_back(got);
        ++got;
        av_frame_unref(out);
      }
    }
    EXPECT_EQ(ret, AVERROR_EOF);
    EXPECT_EQ(got, kPictures) << "a damaged picture is still delivered";
    EXPECT_EQ(marked, r.marked);
    av_frame_free(&out);
    avp_codec_free_context(&dec);
  }
  av_log_set_level(level);
  av_packet_free(&pkt);
}
