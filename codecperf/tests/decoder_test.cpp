// The FFmpeg decoder stage, device contexts and format negotiation, against
// the ffmpeg tool's own decode.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "avplatform/avp_testing.h"
#include "clips.h"
#include "codecperf/decoder_ff.h"
#include "codecperf/ff_input.h"
#include "codecperf/hw_context.h"
#include "codecperf/runtime_backends.h"
#include "codecperf/runtime_decoder.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/temp_dir.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

struct Decoded {
  std::vector<uint8_t> bytes;
  int pictures = 0;
  int64_t sent = 0;
  int status = -1;
  std::string out;  // standard output of the run
  int64_t packets_in = 0, refused = 0;
  int refused_code = 0, cut_short = 0;
  int64_t errors = 0, damaged = 0, pictures_due = 0;
  int error_code = 0;
};

// Feeds every packet of `clip` and the end packet, and decodes to the end.
// With `refuse_from` set, every picture is held until the end, and from that
// many pictures on FFmpeg refuses its large buffers (av_max_alloc) while the
// decoder is asked for pictures, until one could not be given.
Decoded Decode(const std::string& clip, const std::string& name, AVPixelFormat want, unsigned index = 0, int device = 0,
               int refuse_from = -1) {
  Decoded r;
  demuxer d;
  if (!d.OpenFile(clip, 0, false)) return r;
  auto dec = std::make_shared<decoder_ff>(index);
  testkit::Capture capture(testkit::Stream::out);
  bool open = dec->OpenDecoder(name, d.codecpar, want, device);
  if (open) {
    while (auto p = d.ReadPacket()) dec->SendPacket(p);
    auto end = avpacketpool::CreateAvpacket();
    dec->SendPacket(end);
    std::vector<std::shared_ptr<QVImage>> held;
    for (int guard = 0; guard < 10000 && dec->status != D_END; ++guard) {
      std::vector<std::shared_ptr<QVImage>> out;
      const bool refuse = refuse_from >= 0 && r.pictures >= refuse_from && dec->errors.count == 0;
      // Below one host picture (320x240 NV12: 115200 bytes), above what the
      // decoder allocates once its pools have grown.
      if (refuse) av_max_alloc(100000);
      dec->DoDecoding(out);
      if (refuse) av_max_alloc(INT_MAX);
      for (auto& img : out) {
        r.bytes.insert(r.bytes.end(), img->Addr(), img->Addr() + img->Len());
        r.pictures++;
        if (refuse_from >= 0) held.push_back(img);
      }
    }
  }
  r.out = capture.text();
  r.sent = dec->send_stat.count;
  r.status = dec->status;
  r.packets_in = dec->packets_in;
  r.refused = dec->refused.count;
  r.refused_code = dec->refused.code;
  r.cut_short = dec->cut_short;
  r.errors = dec->errors.count;
  r.error_code = dec->errors.code;
  r.damaged = dec->damaged;
  r.pictures_due = dec->pictures_due;
  EXPECT_EQ(dec->HoldeFrameNb(), 0) << "every picture came back";
  return r;
}

struct DecoderTest : ::testing::Test {
  void SetUp() override { avp::testing::clear_faults(); }
  void TearDown() override { avp::testing::clear_faults(); }
};

TEST_F(DecoderTest, OutputIsByteIdenticalToFfmpegNv12) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* clip;
    const char* decoder;
  } cases[] = {
      {"clip.h264", "h264_qvvid"}, {"clip.hevc", "hevc_qvvid"}, {"clip.ivf", "av1_qvvid"}, {"clip.mp4", "h264_qvvid"}};
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    std::string ref = tmp / (std::string(c.clip) + ".nv12");
    testkit::tool_output("ffmpeg -nostdin -y -i '" + testkit::media(c.clip) + "' -pix_fmt nv12 -f rawvideo '" + ref +
                         "'");
    Decoded r = Decode(testkit::media(c.clip), c.decoder, AVP_PIX_FMT_ODUNA);
    EXPECT_NE(r.out.find(std::string("create HW decoder codec name ") + c.decoder + ",width 320,height 240 \n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("avcodec_send_packet send end "), std::string::npos);
    EXPECT_EQ(r.status, D_END);
    EXPECT_EQ(r.pictures, 30);
    std::vector<uint8_t> expect = testkit::read_file(ref);
    ASSERT_EQ(r.bytes.size(), expect.size());
    EXPECT_TRUE(r.bytes == expect);
  }
}

// Two passes over a file, the end of the first pass between them (as the
// input thread sends it): the decoder gives every picture of the first pass,
// then decodes the second as a decoder of the file alone does, so the
// pictures are the file's twice, byte for byte. A CRA start (its RASL
// pictures not output), and an MP4 edit list whose first packets lie before
// time 0.
TEST_F(DecoderTest, EachPassDecodesAsTheFileAlone) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  for (const char* clip : {"sh_cra.mkv", "sh_cra_trim.mp4", "sh_idr.h264"}) {
    SCOPED_TRACE(clip);
    const std::string ref = tmp / (std::string(clip) + ".nv12");
    testkit::tool_output("ffmpeg -nostdin -y -i '" + testkit::media(clip) +
                         "' -fps_mode passthrough -pix_fmt nv12 -f rawvideo '" + ref + "'");
    const std::vector<uint8_t> once = testkit::read_file(ref);
    ASSERT_FALSE(once.empty());
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(testkit::media(clip), 0, false));
    auto dec = std::make_shared<decoder_ff>(0);
    testkit::Capture capture(testkit::Stream::out);
    ASSERT_TRUE(dec->OpenDecoder(d.codec_id == AV_CODEC_ID_HEVC ? "hevc_qvvid" : "h264_qvvid", d.codecpar,
                                 AVP_PIX_FMT_ODUNA, 0));
    int pass = 0;
    while (auto p = d.ReadPacket()) {
      if (d.Pass() != pass) {
        pass = d.Pass();
        dec->SendPacket(MakePassEnd());
      }
      dec->SendPacket(p);
    }
    dec->SendPacket(avpacketpool::CreateAvpacket());
    std::vector<uint8_t> bytes;
    for (int guard = 0; guard < 10000 && dec->status != D_END; ++guard) {
      std::vector<std::shared_ptr<QVImage>> out;
      dec->DoDecoding(out);
      for (auto& img : out) bytes.insert(bytes.end(), img->Addr(), img->Addr() + img->Len());
    }
    const std::string out = capture.text();
    EXPECT_EQ(dec->status, D_END);
    EXPECT_EQ(dec->cut_short, 0) << out;
    EXPECT_EQ(dec->frame_stat.count, dec->pictures_due) << out;
    EXPECT_EQ(dec->damaged, 0) << out;
    std::vector<uint8_t> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    ASSERT_EQ(bytes.size(), twice.size());
    EXPECT_TRUE(bytes == twice);
  }
}

TEST_F(DecoderTest, HostOutputNegotiatesTheRecordedFormat) {
  TESTKIT_REQUIRE_MEDIA();
  // yuv420p asks for NV12 on the host.
  Decoded r = Decode(testkit::media("clip.h264"), "h264_qvvid", AV_PIX_FMT_YUV420P);
  EXPECT_EQ(r.pictures, 30);
  Decoded dev = Decode(testkit::media("clip.h264"), "h264_qvvid", AVP_PIX_FMT_ODUNA);
  EXPECT_TRUE(r.bytes == dev.bytes) << "the same NV12 pictures, on the host";
  EXPECT_EQ(recorded_output_format(AV_PIX_FMT_YUV420P), AV_PIX_FMT_NV12);
  EXPECT_EQ(recorded_output_format(AV_PIX_FMT_NV21), AV_PIX_FMT_NV12);
  EXPECT_EQ(recorded_output_format(AV_PIX_FMT_YUV420P10LE), AV_PIX_FMT_P010LE);
  EXPECT_EQ(recorded_output_format(AV_PIX_FMT_YUV420P10BE), AV_PIX_FMT_P010BE);
  EXPECT_EQ(recorded_output_format(AVP_PIX_FMT_ODUNA), AVP_PIX_FMT_ODUNA);
}

TEST_F(DecoderTest, NegotiationMissPrintsAndTheDecoderStillEnds) {
  TESTKIT_REQUIRE_MEDIA();
  Decoded r = Decode(testkit::media("clip.h264"), "h264_qvvid", AV_PIX_FMT_RGB24);
  EXPECT_NE(r.out.find("ERROR:Failed to get HW surface format.\n"), std::string::npos);
  EXPECT_EQ(r.pictures, 0);
  EXPECT_EQ(r.status, D_END) << "refused packets must not stall the decoder";
}

TEST_F(DecoderTest, GetHwFormatHitAndMiss) {
  const AvpCodec* codec = avp_find_decoder_by_name("hevc_qvvid");
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  ASSERT_TRUE(CHeckHwFormate("hevc_qvvid"));
  const AVPixelFormat with[] = {AVP_PIX_FMT_ODUNA, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat without[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  // No per-context entry: the per-name format of the decoder.
  EXPECT_EQ(get_hw_format(ctx, with), AVP_PIX_FMT_ODUNA);
  testkit::Capture capture(testkit::Stream::out);
  EXPECT_EQ(get_hw_format(ctx, without), AV_PIX_FMT_NONE);
  EXPECT_EQ(capture.text(), "ERROR:Failed to get HW surface format.\n");
  EXPECT_EQ(SetVChlPixelFormate(ctx, AV_PIX_FMT_NV12), 1);
  EXPECT_EQ(get_hw_format(ctx, without), AV_PIX_FMT_NV12);
  ReleseCtxPixelFormate(ctx);
  EXPECT_EQ(get_hw_format(ctx, with), AVP_PIX_FMT_ODUNA);
  avp_codec_free_context(&ctx);
}

TEST_F(DecoderTest, OpenFailures) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    const char* decoder;
    int device;
    const char* faults;
    const char* message;
  } cases[] = {
      {"AVS2 has no decoder here", "avs2_qvvid", 0, "", "Error:avcodec_open2  "},
      {"unknown name", "vp9_qvvid", 0, "", "can not find codec vp9_qvvid\n"},
      {"card the runtime lacks", "h264_qvvid", 7, "", "Create HW Ctx Error  "},
      {"negative card", "h264_qvvid", -1, "", "Create HW Ctx Error  "},
      {"card number wider than eight bytes", "h264_qvvid", 123456789, "", "Create HW Ctx Error  "},
      {"device creation fails", "h264_qvvid", 2, "device:2", "Failed to create specified HW device."},
      {"open fault", "hevc_qvvid", 0, "open:hevc_qvvid", "Error:avcodec_open2  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(avp::testing::set_faults(c.faults), 0);
    Decoded r = Decode(testkit::media("clip.h264"), c.decoder, AVP_PIX_FMT_ODUNA, 3, c.device);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.status, D_INIT);
  }
}

TEST_F(DecoderTest, EagainResendsAreCountedOnce) {
  TESTKIT_REQUIRE_MEDIA();
  ASSERT_EQ(avp::testing::set_faults("send:3;send:4;send:20"), 0);
  Decoded r = Decode(testkit::media("clip.h264"), "h264_qvvid", AVP_PIX_FMT_ODUNA);
  EXPECT_EQ(r.pictures, 30);
  EXPECT_EQ(r.sent, 31) << "30 packets and the end, each counted once";
  Decoded ok = [] {
    avp::testing::clear_faults();
    return Decode(testkit::media("clip.h264"), "h264_qvvid", AVP_PIX_FMT_ODUNA);
  }();
  EXPECT_TRUE(r.bytes == ok.bytes);
}

// A send refused with an error drops that packet only and is counted; a
// refused end ends the decoder short.
TEST_F(DecoderTest, AnErrorOnASendDropsThatPacketOnly) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* label;
    const char* faults;
    int64_t refused;
    int cut_short;
  } cases[] = {
      {"the 10th packet refused", "send:10:5", 1, 0},
      {"the end refused", "send:31:5", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(avp::testing::set_faults(c.faults), 0);
    Decoded r = Decode(testkit::media("clip.h264"), "h264_qvvid", AVP_PIX_FMT_ODUNA);
    EXPECT_NE(r.out.find("Error: avcodec_send_packet error 5 \n"), std::string::npos);
    EXPECT_EQ(r.status, D_END);
    EXPECT_GT(r.pictures, 0);
    EXPECT_EQ(r.sent, 30);
    EXPECT_EQ(r.packets_in, 30);
    EXPECT_EQ(r.refused, c.refused);
    if (c.refused > 0) {
      EXPECT_EQ(r.refused_code, AVERROR(EIO));
    }
    EXPECT_EQ(r.cut_short, c.cut_short);
  }
}

// A picture the decoder could not give (the platform layer's picture buffer
// refused) and a picture FFmpeg marks damaged: each is counted; the damaged
// one is still delivered.
TEST_F(DecoderTest, PicturesLostOrDamagedInTheDecoderAreCounted) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  struct Case {
    const char* label;
    std::string clip;
    int refuse_from;
    int pictures;
    int64_t errors, damaged;
  } cases[] = {
      {"every picture", testkit::media("clip.h264"), -1, 30, 0, 0},
      {"a picture buffer refused", testkit::media("clip.h264"), 10, 29, 1, 0},
      {"a damaged picture", clips::DamagedClip(dir), -1, 30, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Decoded r = Decode(c.clip, "h264_qvvid", AV_PIX_FMT_YUV420P, 0, 0, c.refuse_from);
    EXPECT_EQ(r.status, D_END);
    EXPECT_EQ(r.pictures, c.pictures);
    EXPECT_EQ(r.pictures_due, 30);
    EXPECT_EQ(r.errors, c.errors);
    if (c.errors > 0) {
      EXPECT_EQ(r.error_code, AVERROR(ENOMEM));
      EXPECT_NE(r.out.find("Error: decoder_000: avcodec_receive_frame error -12 \n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.damaged, c.damaged);
    if (c.damaged > 0) {
      EXPECT_NE(r.out.find("Error: decoder_000: picture 5 came out damaged"), std::string::npos) << r.out;
    }
  }
}

// A decoder given two passes of `packets` (the end of a pass between them)
// and the end, whose codec answers its nth request for a picture with
// ENOMEM as a codec that failed for memory does (AVP_FAULTS receive:<n>:12:
// never called again), decoded until it ends or 2,000 calls have passed.
struct Drained {
  bool ended = false;
  int64_t pictures = 0, errors = 0;
  int error_code = 0;
  std::string out;
};

Drained DecodeWithAFailedReceive(const std::vector<std::shared_ptr<AVPacket>>& packets, AVCodecParameters* par,
                                 int nth) {
  Drained r;
  EXPECT_EQ(avp::testing::set_faults("receive:" + std::to_string(nth) + ":" + std::to_string(ENOMEM)), 0);
  auto dec = std::make_shared<decoder_ff>(0);
  testkit::Capture capture(testkit::Stream::out);
  if (dec->OpenDecoder("h264_qvvid", par, AVP_PIX_FMT_ODUNA, 0)) {
    for (const auto& p : packets) dec->SendPacket(p);
    dec->SendPacket(MakePassEnd());
    for (const auto& p : packets) dec->SendPacket(p);
    dec->SendPacket(avpacketpool::CreateAvpacket());
    for (int guard = 0; guard < 2000 && dec->status != D_END; ++guard) {
      std::vector<std::shared_ptr<QVImage>> out;
      dec->DoDecoding(out);
      r.pictures += static_cast<int64_t>(out.size());
    }
  }
  r.out = capture.text();
  avp::testing::clear_faults();
  r.ended = dec->status == D_END;
  r.errors = dec->errors.count;
  r.error_code = dec->errors.code;
  return r;
}

// A decoder whose codec failed for memory is not called again, so a codec
// that fails so while it gives the pictures it still held (the end of a
// pass, or of the input) gives no end: the drain stops there, what it held
// is lost and counted, the next pass starts on a fresh codec, and the end of
// the input ends the decoder, with the memory line. Every request for a
// picture in turn fails so.
TEST_F(DecoderTest, ADrainWhoseCodecFailedForMemoryEnds) {
  TESTKIT_REQUIRE_MEDIA();
  demuxer d;
  ASSERT_TRUE(d.OpenFile(testkit::media("vd_bf3.mp4"), 0, false));
  std::vector<std::shared_ptr<AVPacket>> packets;
  while (auto p = d.ReadPacket()) packets.push_back(p);
  ASSERT_FALSE(packets.empty());
  const int64_t whole = 2 * static_cast<int64_t>(packets.size());
  int failed = 0;
  for (int nth = 1; nth <= 2 * static_cast<int>(packets.size()) + 8; ++nth) {
    SCOPED_TRACE(testing::Message() << "request " << nth << " failed for memory");
    const Drained r = DecodeWithAFailedReceive(packets, d.codecpar, nth);
    ASSERT_TRUE(r.ended) << "the decoder never ended\n" << r.out;
    if (r.errors == 0) continue;  // past the last request
    ++failed;
    EXPECT_EQ(r.error_code, AVERROR(ENOMEM));
    EXPECT_NE(r.out.find("Error: decoder_000: avcodec_receive_frame error -12 \n"), std::string::npos) << r.out;
    EXPECT_LE(r.pictures, whole);
  }
  EXPECT_GT(failed, 0);
}

// Child of the test below, started with the allocation-failure preload: opens
// a runtime decoder on an MP4 stream (its parameter sets come from its
// configuration record) with the kth allocation of the open refused. Exits 0
// when the decoder opened with the sets a whole open keeps, or did not open;
// 1 when it opened without them (a stream that begins at a key picture other
// than an IDR could then not be decoded, and the run would blame the stream).
void open_runtime_decoder_with_one_allocation_refused(long k) {
  runtime_init();
  demuxer input;
  if (!input.OpenFile(testkit::media("clip.mp4"), 0, false)) std::_Exit(2);
  Decoder_QV whole(0);
  if (!whole.OpenDecoder("h264_qvvid", input.codecpar, AVP_PIX_FMT_ODUNA, 0) || whole.ParameterSets().empty())
    std::_Exit(2);
  Decoder_QV d(1);
  if (!testkit::refuse_allocation(k)) std::_Exit(2);
  const bool opened = d.OpenDecoder("h264_qvvid", input.codecpar, AVP_PIX_FMT_ODUNA, 0);
  testkit::refuse_allocation(0);
  if (opened && d.ParameterSets() != whole.ParameterSets()) {
    std::fprintf(stderr, "allocation %ld refused: opened without the stream's parameter sets\n", k);
    std::_Exit(1);
  }
  std::fprintf(stderr, "kept\n");
  std::_Exit(0);
}

// A runtime decoder whose stream's parameter sets cannot be had for want of
// memory does not open (saying so) rather than open without them.
TEST(RuntimeDecoderDeathTest, ParameterSetsThatCannotBeKeptKeepTheDecoderClosed) {
  TESTKIT_REQUIRE_MEDIA();
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (long k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EXIT(open_runtime_decoder_with_one_allocation_refused(k), testing::ExitedWithCode(0), "kept");
  }
}

TEST(HwContexts, SlotsSharedPerCardAndReleasedOnce) {
  avp::testing::reset_device_counts();
  {
    HwFF mgr;
    AVBufferRef* a = mgr.GetHw_device_ctx("1", 0);
    AVBufferRef* b = mgr.GetHw_device_ctx("1", 8);
    AVBufferRef* c = mgr.GetHw_device_ctx("1", 1);
    AVBufferRef* d = mgr.GetHw_device_ctx("2", 0);
    AVBufferRef* e = mgr.GetHw_device_ctx("1", 9);
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(a->data, b->data) << "indices 0 and 8 share";
    EXPECT_EQ(c->data, e->data) << "indices 1 and 9 share";
    EXPECT_NE(a->data, c->data);
    EXPECT_NE(a->data, d->data);
    EXPECT_EQ(avp::testing::device_counts(1).created, 2);
    AVBufferRef* f1 = mgr.CreateHw_device_ctx("1");
    AVBufferRef* f2 = mgr.CreateHw_device_ctx("1");
    EXPECT_NE(f1->data, f2->data) << "fresh contexts are new";
    AVBufferRef* s1 = mgr.GetHw_device_ctx("3");
    AVBufferRef* s2 = mgr.GetHw_device_ctx("3");
    EXPECT_EQ(s1->data, s2->data);
    for (AVBufferRef* r : {a, b, c, d, e, f1, f2, s1, s2}) av_buffer_unref(&r);
    EXPECT_EQ(avp::testing::device_counts(1).released, 0) << "the manager still holds them";
    EXPECT_EQ(mgr.GetHw_device_ctx("9", 0), nullptr);
  }
  for (int card : {1, 2, 3}) {
    SCOPED_TRACE(card);
    EXPECT_EQ(avp::testing::device_counts(card).released, avp::testing::device_counts(card).created);
  }
  EXPECT_EQ(avp::testing::device_counts(1).created, 4);
}

TEST(HwContexts, MissingDeviceTypeIsReported) {
  ASSERT_EQ(avp::testing::set_faults("notype"), 0);
  HwFF mgr;
  testkit::Capture on_get(testkit::Stream::out);
  EXPECT_EQ(mgr.GetHw_device_ctx("0", 0), nullptr);
  std::string out = on_get.text();
  testkit::Capture on_create(testkit::Stream::out);
  EXPECT_EQ(mgr.CreateHw_device_ctx("0"), nullptr);
  EXPECT_EQ(on_create.text().find("Device type oduna is not supported."), 0u);
  EXPECT_EQ(out.find("Device type oduna is not supported.\nAvailable device types:"), 0u) << out;
  EXPECT_EQ(out.find("oduna", out.find("types:")), std::string::npos) << "not listed among the available types";
  avp::testing::clear_faults();
  EXPECT_EQ(mgr.GetHWType(), AVP_HWDEVICE_TYPE_ODUNA) << "looked up again after a miss";
  EXPECT_EQ(card_string(12), "12");
  EXPECT_EQ(card_string(-3), "");
}

}  // namespace
