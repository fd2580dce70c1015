// Pictures of every size through the layer: widths that are not multiples of
// 16 or 32, a caller's packed picture (planes back to back) whose last byte is
// the last before a page nothing may touch, and the decoders' packed device
// surfaces, into the platform encoders and filter graphs. FFmpeg's vector code
// reads and writes past a line's last pixel: a picture it is handed outside its
// own layout faults here, at the page's edge, instead of passing unseen.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avplatform/avp_testing.h"
#include "avplatform/avplatform.h"
#include "layer_graph.h"
#include "testkit/edge_memory.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

std::string AvError(int e) {
  char b[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, b, sizeof b);
  return b;
}

using Frame = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
Frame NewFrame() {
  return Frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
}

// How a caller's frame holds its packed picture.
enum class Held {
  kBuffer,  // a reference-counted buffer over it
  kBare,    // data pointers only, as a reader points a frame into a packet's bytes
};

// A caller's packed picture of `fmt` at the edge of mapped memory, as a frame
// over it, filled with a pattern of picture `n`.
struct EdgePicture {
  EdgePicture(AVPixelFormat fmt, int w, int h, int n, Held held = Held::kBuffer)
      : mem(static_cast<size_t>(av_image_get_buffer_size(fmt, w, h, 1))), frame(NewFrame()) {
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    if (held == Held::kBuffer)
      frame->buf[0] = av_buffer_create(
          mem.data(), static_cast<int>(mem.size()), [](void*, uint8_t*) {}, nullptr, 0);
    av_image_fill_arrays(frame->data, frame->linesize, mem.data(), fmt, w, h, 1);
    for (size_t i = 0; i < mem.size(); ++i) mem.data()[i] = static_cast<uint8_t>(i * 7 + n * 13 + i / 97);
  }
  testkit::EdgeMemory mem;
  Frame frame;
};

AVCodecContext* OpenSized(const char* name, AVPixelFormat in, int w, int h, AVBufferRef* frames, int* ret) {
  const AvpCodec* codec = avp_find_encoder_by_name(name);
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = in;
  ctx->time_base = AVRational{1, 25};
  ctx->max_b_frames = 0;
  ctx->bit_rate = 200000;
  if (frames) ctx->hw_frames_ctx = av_buffer_ref(frames);
  *ret = avp_codec_open2(ctx, codec, nullptr);
  return ctx;
}

// Sends `pictures` and the end, collects every packet.
std::vector<std::vector<uint8_t>> Encode(AVCodecContext* enc, const std::vector<const AVFrame*>& pictures) {
  std::vector<std::vector<uint8_t>> packets;
  AVPacket* pkt = av_packet_alloc();
  for (size_t i = 0; i <= pictures.size(); ++i) {
    const int sent = avp_codec_send_frame(enc, i < pictures.size() ? pictures[i] : nullptr);
    EXPECT_EQ(sent, 0) << "picture " << i << ": " << AvError(sent);
    while (avp_codec_receive_packet(enc, pkt) == 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  return packets;
}

// Hands `send` each of `packets`, then the end (a null packet), and calls
// `take` after each: the first send that failed, or 0.
template <class Send, class Take>
int Feed(const std::vector<std::vector<uint8_t>>& packets, Send send, Take take) {
  AVPacket* pkt = av_packet_alloc();
  int failed = 0;
  for (size_t i = 0; i <= packets.size(); ++i) {
    int ret = 0;
    if (i < packets.size()) {
      av_new_packet(pkt, static_cast<int>(packets[i].size()));
      std::memcpy(pkt->data, packets[i].data(), packets[i].size());
      ret = send(pkt);
      av_packet_unref(pkt);
    } else {
      ret = send(nullptr);
    }
    if (ret < 0 && !failed) failed = ret;
    take();
  }
  av_packet_free(&pkt);
  return failed;
}

// The pictures FFmpeg's own decoder `decoder` makes of `packets`, each
// checked to be w x h.
int DecodedPictures(const char* decoder, const std::vector<std::vector<uint8_t>>& packets, int w, int h) {
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  if (avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    return -1;
  }
  Frame f = NewFrame();
  int pictures = 0;
  Feed(
      packets, [&](const AVPacket* pkt) { return avcodec_send_packet(dec, pkt); },
      [&] {
        while (avcodec_receive_frame(dec, f.get()) == 0) {
          EXPECT_EQ(f->width, w);
          EXPECT_EQ(f->height, h);
          ++pictures;
        }
      });
  avcodec_free_context(&dec);
  return pictures;
}

struct Encoder {
  const char* name;
  const char* decoder;  // FFmpeg's decoder of its stream
};
const Encoder kH264{"h264_qvenc", "h264"}, kHevc{"hevc_qvenc", "hevc"}, kAv1{"av1_qvenc", "libdav1d"};

TEST(PicturesOfEverySize, EncodersTakeACallersPackedPictures) {
  struct Row {
    const char* label;
    Encoder enc;
    AVPixelFormat fmt;
    int w, h;
  } rows[] = {
      {"H.264, NV12 (its own format: by reference), 72x40", kH264, AV_PIX_FMT_NV12, 72, 40},
      {"H.264, NV12, 854x480", kH264, AV_PIX_FMT_NV12, 854, 480},
      {"H.264, I420, 18x10", kH264, AV_PIX_FMT_YUV420P, 18, 10},
      {"HEVC, NV12 (converted), 72x40", kHevc, AV_PIX_FMT_NV12, 72, 40},
      {"HEVC, NV12, 176x144", kHevc, AV_PIX_FMT_NV12, 176, 144},
      {"HEVC, NV12, 720x576", kHevc, AV_PIX_FMT_NV12, 720, 576},
      {"HEVC, I420 (its own format), 66x34", kHevc, AV_PIX_FMT_YUV420P, 66, 34},
      {"HEVC, the smallest it takes, 16x16", kHevc, AV_PIX_FMT_NV12, 16, 16},
      {"AV1, NV12, 98x66", kAv1, AV_PIX_FMT_NV12, 98, 66},
      {"AV1, I420, the smallest it takes, 64x64", kAv1, AV_PIX_FMT_YUV420P, 64, 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    int ret = 0;
    AVCodecContext* enc = OpenSized(r.enc.name, r.fmt, r.w, r.h, nullptr, &ret);
    ASSERT_EQ(ret, 0) << AvError(ret);
    EdgePicture a(r.fmt, r.w, r.h, 0), b(r.fmt, r.w, r.h, 1);
    const auto packets = Encode(enc, {a.frame.get(), b.frame.get()});
    avp_codec_free_context(&enc);
    EXPECT_EQ(DecodedPictures(r.enc.decoder, packets, r.w, r.h), 2);
  }
}

// The platform decoder's device surfaces are packed (its callers write them
// out as they are): re-encoded at widths that are not multiples of 32, as
// codecmill's FFmpeg path does.
TEST(PicturesOfEverySize, DecodedSurfacesReencodeAtEveryWidth) {
  struct Row {
    const char* label;
    Encoder enc;
    int w, h;
  } rows[] = {
      {"HEVC, 72x40", kHevc, 72, 40},
      {"HEVC, 854x480", kHevc, 854, 480},
      {"AV1, 176x144", kAv1, 176, 144},
      {"H.264, 66x34", kH264, 66, 34},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A stream of the size, from the platform's H.264 encoder.
    int ret = 0;
    AVCodecContext* src = OpenSized("h264_qvenc", AV_PIX_FMT_NV12, r.w, r.h, nullptr, &ret);
    ASSERT_EQ(ret, 0) << AvError(ret);
    EdgePicture p0(AV_PIX_FMT_NV12, r.w, r.h, 0), p1(AV_PIX_FMT_NV12, r.w, r.h, 1), p2(AV_PIX_FMT_NV12, r.w, r.h, 2);
    const auto stream = Encode(src, {p0.frame.get(), p1.frame.get(), p2.frame.get()});
    avp_codec_free_context(&src);

    AVBufferRef* device = nullptr;
    ASSERT_EQ(avp_hwdevice_ctx_create(&device, AVP_HWDEVICE_TYPE_ODUNA, "0", nullptr, 0), 0);
    const AvpCodec* codec = avp_find_decoder_by_name("h264_qvvid");
    AVCodecContext* dec = avp_codec_alloc_context3(codec);
    dec->hw_device_ctx = av_buffer_ref(device);
    ASSERT_EQ(avp_codec_open2(dec, codec, nullptr), 0);
    AVCodecContext* enc = nullptr;
    std::vector<Frame> surfaces;
    const int sent = Feed(
        stream, [&](const AVPacket* pkt) { return avp_codec_send_packet(dec, pkt); },
        [&] {
          for (Frame f = NewFrame(); avp_codec_receive_frame(dec, f.get()) == 0; f = NewFrame()) {
            EXPECT_EQ(f->format, AVP_PIX_FMT_ODUNA);
            if (!enc) enc = OpenSized(r.enc.name, AVP_PIX_FMT_ODUNA, r.w, r.h, f->hw_frames_ctx, &ret);
            surfaces.push_back(std::move(f));
          }
        });
    ASSERT_EQ(sent, 0) << AvError(sent);
    ASSERT_EQ(ret, 0) << AvError(ret);
    ASSERT_EQ(surfaces.size(), 3u);
    std::vector<const AVFrame*> pictures;
    for (const Frame& f : surfaces) pictures.push_back(f.get());
    const auto packets = Encode(enc, pictures);
    surfaces.clear();
    avp_codec_free_context(&enc);
    avp_codec_free_context(&dec);
    av_buffer_unref(&device);
    EXPECT_EQ(DecodedPictures(r.enc.decoder, packets, r.w, r.h), 3);
  }
}

// A graph of the platform's filters between a source of a caller's pictures
// and a sink.
struct GraphRow {
  const char* label;
  AVPixelFormat in;
  const char* filters;  // %d: width, height
  AVPixelFormat sink;
  int w, h;
  Held held = Held::kBuffer;
};

// `g` made and configured as `r` says.
void Configure(LayerGraph& g, const GraphRow& r) {
  char filters[128], args[128];
  std::snprintf(filters, sizeof filters, r.filters, r.w, r.h);
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25", r.w, r.h, static_cast<int>(r.in));
  ASSERT_GE(g.parse(args, filters, r.sink), 0);
  ASSERT_GE(avfilter_graph_config(g.graph, nullptr), 0);
}

// A graph of the platform's filters takes a caller's packed picture and gives
// exactly its pixels: NV12 to I420 through the scaler, I420 to device frames
// (NV12) through the upload, from a frame holding a buffer or from a bare
// frame over a packet's bytes (codecmill's Y4M reader).
TEST(PicturesOfEverySize, GraphsTakeACallersPackedPictures) {
  const GraphRow rows[] = {
      {"scaler NV12 to I420, 72x40", AV_PIX_FMT_NV12, "scale_oduna_bsh=w=%d:h=%d:format=yuv420p", AV_PIX_FMT_YUV420P,
       72, 40},
      {"scaler NV12 to I420, 854x480", AV_PIX_FMT_NV12, "scale_oduna_bsh=w=%d:h=%d:format=yuv420p", AV_PIX_FMT_YUV420P,
       854, 480},
      {"scaler NV12 to I420, a bare frame, 66x34", AV_PIX_FMT_NV12, "scale_oduna_bsh=w=%d:h=%d:format=yuv420p",
       AV_PIX_FMT_YUV420P, 66, 34, Held::kBare},
      {"upload I420 to device frames, 176x144", AV_PIX_FMT_YUV420P, "hwupload_oduna=device=0", AVP_PIX_FMT_ODUNA, 176,
       144},
      {"upload I420 to device frames, a bare frame, 854x480", AV_PIX_FMT_YUV420P, "hwupload_oduna=device=0",
       AVP_PIX_FMT_ODUNA, 854, 480, Held::kBare},
      {"upload NV12 to device frames, 18x10", AV_PIX_FMT_NV12, "hwupload_oduna=device=0", AVP_PIX_FMT_ODUNA, 18, 10},
      {"upload NV12 to device frames, a bare frame, 98x66", AV_PIX_FMT_NV12, "hwupload_oduna=device=0",
       AVP_PIX_FMT_ODUNA, 98, 66, Held::kBare},
  };
  for (const GraphRow& r : rows) {
    SCOPED_TRACE(r.label);
    LayerGraph g;
    ASSERT_NO_FATAL_FAILURE(Configure(g, r));

    EdgePicture pic(r.in, r.w, r.h, 3, r.held);
    ASSERT_EQ(avp_buffersrc_add_frame_flags(g.src, pic.frame.get(), AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    Frame got = NewFrame();
    ASSERT_EQ(avp_buffersink_get_frame(g.sink, got.get()), 0);
    EXPECT_EQ(got->format, r.sink);
    // The picture's own pixels, or FFmpeg's own conversion of them.
    const AVPixelFormat want = r.sink == AVP_PIX_FMT_ODUNA ? AVP_SURFACE_SW_FORMAT : r.sink;
    Frame ref = NewFrame();
    ref->format = r.in;
    ref->width = r.w;
    ref->height = r.h;
    ASSERT_EQ(av_frame_get_buffer(ref.get(), 0), 0);
    ASSERT_EQ(av_frame_copy(ref.get(), pic.frame.get()), 0);
    if (want != r.in) {
      Frame conv = NewFrame();
      conv->format = want;
      conv->width = r.w;
      conv->height = r.h;
      ASSERT_EQ(av_frame_get_buffer(conv.get(), 0), 0);
      SwsContext* sws = sws_getContext(r.w, r.h, r.in, r.w, r.h, want, SWS_BICUBIC, nullptr, nullptr, nullptr);
      ASSERT_EQ(sws_scale(sws, ref->data, ref->linesize, 0, r.h, conv->data, conv->linesize), r.h);
      sws_freeContext(sws);
      ref = std::move(conv);
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(want);
    for (int p = 0; p < av_pix_fmt_count_planes(want); ++p) {
      const int rows_p = p == 0 ? r.h : AV_CEIL_RSHIFT(r.h, d->log2_chroma_h);
      const int bytes = av_image_get_linesize(want, r.w, p);
      for (int y = 0; y < rows_p; ++y)
        ASSERT_EQ(std::memcmp(got->data[p] + y * got->linesize[p], ref->data[p] + y * ref->linesize[p], bytes), 0)
            << "plane " << p << " line " << y;
    }
  }
}

// The pictures a graph copies as they enter come from the graph's own pool:
// after the first, a stream of pictures takes no memory of a picture's size
// (FFmpeg's allocations capped below it), through the upload with and without
// a conversion and through the scaler, from bare frames over a packet's
// bytes (codecmill's Y4M reader) as from held ones.
TEST(PicturesOfEverySize, GraphsRecycleThePicturesTheyCopy) {
  const GraphRow rows[] = {
      {"upload I420 to device frames (converted), a bare frame, 854x480", AV_PIX_FMT_YUV420P, "hwupload_oduna=device=0",
       AVP_PIX_FMT_ODUNA, 854, 480, Held::kBare},
      {"upload NV12 to device frames, a held frame, 854x480", AV_PIX_FMT_NV12, "hwupload_oduna=device=0",
       AVP_PIX_FMT_ODUNA, 854, 480, Held::kBuffer},
      {"scaler NV12 to I420, a bare frame, 426x240", AV_PIX_FMT_NV12, "scale_oduna_bsh=w=%d:h=%d:format=yuv420p",
       AV_PIX_FMT_YUV420P, 426, 240, Held::kBare},
  };
  struct Cap {
    ~Cap() { av_max_alloc(INT_MAX); }  // FFmpeg's own default
  } cap;
  for (const GraphRow& r : rows) {
    SCOPED_TRACE(r.label);
    LayerGraph g;
    ASSERT_NO_FATAL_FAILURE(Configure(g, r));
    for (int n = 0; n < 4; ++n) {
      SCOPED_TRACE("picture " + std::to_string(n));
      EdgePicture pic(r.in, r.w, r.h, n, r.held);
      if (n == 1) av_max_alloc(static_cast<size_t>(r.w) * r.h / 2);
      const int sent = avp_buffersrc_add_frame_flags(g.src, pic.frame.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
      EXPECT_EQ(sent, 0) << AvError(sent);
      Frame got = NewFrame();
      const int taken = avp_buffersink_get_frame(g.sink, got.get());
      EXPECT_EQ(taken, 0) << AvError(taken);
    }
    av_max_alloc(INT_MAX);
  }
}

}  // namespace
