// The platform's decoders over FFmpeg's software decoders: opening, format
// negotiation, device surfaces, and send/receive with device frames.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "codec_ctx.h"
#include "internal.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace avp {
namespace {

// The 10-bit surface for a decoder producing 10-bit 4:2:0 pictures, else NONE.
AVPixelFormat ten_bit_surface(const AVPixelFormat* sw) {
  if (contains(sw, AV_PIX_FMT_YUV420P10LE)) return AV_PIX_FMT_P010LE;
  if (contains(sw, AV_PIX_FMT_YUV420P10BE)) return AV_PIX_FMT_P010BE;
  return AV_PIX_FMT_NONE;
}

// Offers the platform's formats, then FFmpeg's software ones, to the user's
// callback. Returns the format the software decoder is to produce, or NONE.
AVPixelFormat negotiate(AVCodecContext* avctx, Ctx* c, const AVPixelFormat* ffmpeg_offer) {
  AVPixelFormat sw[AV_PIX_FMT_NB + 1];
  int nsw = 0;
  for (const AVPixelFormat* p = ffmpeg_offer; p && *p != AV_PIX_FMT_NONE && nsw < AV_PIX_FMT_NB; ++p)
    if (!is_hw_format(*p)) sw[nsw++] = *p;
  sw[nsw] = AV_PIX_FMT_NONE;
  if (nsw == 0) {
    c->output = Output::kFailed;
    return AV_PIX_FMT_NONE;
  }
  AVPixelFormat offer[AV_PIX_FMT_NB + 4];
  int n = 0;
  if (c->device) offer[n++] = AVP_PIX_FMT_ODUNA;
  if (!contains(sw, AVP_SURFACE_SW_FORMAT)) offer[n++] = AVP_SURFACE_SW_FORMAT;
  // A 10-bit 4:2:0 stream also comes out on the host as the platform's 10-bit
  // surface, P010 of the stream's byte order.
  const AVPixelFormat p010 = ten_bit_surface(sw);
  if (p010 != AV_PIX_FMT_NONE && !contains(sw, p010)) offer[n++] = p010;
  for (int i = 0; i < nsw; ++i) offer[n++] = sw[i];
  offer[n] = AV_PIX_FMT_NONE;

  AVPixelFormat chosen = c->user_get_format ? c->user_get_format(avctx, offer) : offer[0];
  AVPixelFormat result = sw[0];
  if (chosen == AV_PIX_FMT_NONE || !contains(offer, chosen)) {
    c->output = Output::kFailed;
    result = AV_PIX_FMT_NONE;
  } else if (chosen == AVP_PIX_FMT_ODUNA) {
    c->output = Output::kDevice;
  } else {
    c->output = Output::kHost;
    c->host_fmt = chosen;
    if (contains(sw, chosen)) result = chosen;
  }
  trace_call("get_format", c->codec ? c->codec->name : "?", chosen);
  return result;
}

// Called by FFmpeg's decoder: nothing thrown may leave it (no format then).
AVPixelFormat get_format_trampoline(AVCodecContext* avctx, const AVPixelFormat* fmts) {
  Ctx* c = find_ctx(avctx);
  if (!c) return avcodec_default_get_format(avctx, fmts);
  try {
    return negotiate(avctx, c, fmts);
  } catch (...) {
    c->output = Output::kFailed;
    return AV_PIX_FMT_NONE;
  }
}

// ---- device surfaces ----

// A platform decoder has a fixed set of device surfaces, as a card's decoder
// has: kSurfaces, and as many again for every step of "dpb-inc". While the
// caller holds all of them the decoder gives no picture (EAGAIN) and, once its
// own buffers are full, takes no packet, so a decoder runs ahead of slower
// consumers by at most that many pictures.
constexpr int kSurfaces = 16;

struct Surface {
  std::shared_ptr<std::atomic<int>> out;
  AVBufferRef* picture;
};

void release_surface(void* opaque, uint8_t*) {
  auto* surface = static_cast<Surface*>(opaque);
  av_buffer_unref(&surface->picture);
  surface->out->fetch_sub(1);
  delete surface;
}

// Counts the device frame's picture buffer as one surface in use until its
// last reference goes.
int hold_surface(AVFrame* frame, const std::shared_ptr<std::atomic<int>>& out) {
  AVBufferRef* picture = frame->buf[0];
  if (!picture) return AVERROR(EINVAL);
  auto* surface = new (std::nothrow) Surface{out, picture};
  if (!surface) return AVERROR(ENOMEM);
  AVBufferRef* held = av_buffer_create(picture->data, picture->size, release_surface, surface, 0);
  if (!held) {
    delete surface;
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = held;
  out->fetch_add(1);
  return 0;
}

avshared::StreamCodec stream_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return avshared::StreamCodec::kH264;
    case AV_CODEC_ID_HEVC:
      return avshared::StreamCodec::kHevc;
    case AV_CODEC_ID_AV1:
      return avshared::StreamCodec::kAv1;
    default:
      return avshared::StreamCodec::kOther;
  }
}

}  // namespace

int open_decoder(AVCodecContext* avctx, Ctx* c, AVDictionary** options) {
  if (avctx->hw_device_ctx) {
    c->card = avp_hwdevice_card(avctx->hw_device_ctx);
    if (c->card < 0) return AVERROR(EINVAL);  // another device type: not ours to serve
    av_buffer_unref(&c->device);
    c->device = avctx->hw_device_ctx;
    avctx->hw_device_ctx = nullptr;
  }
  if (avctx->get_format != avcodec_default_get_format && avctx->get_format != get_format_trampoline)
    c->user_get_format = avctx->get_format;
  avctx->get_format = get_format_trampoline;
  avctx->thread_count = 1;
  if (options && *options && av_dict_copy(&c->platform_opts, *options, 0) < 0) return AVERROR(ENOMEM);
  if (!c->decoded && !(c->decoded = av_frame_alloc())) return AVERROR(ENOMEM);
  c->logged = avshared::PictureErrors(avctx);
  if (!c->logged.ok()) return AVERROR(ENOMEM);
  // Picture hashes a stream carries are checked (a mismatch is logged as an
  // error: a damaged picture).
  avctx->err_recognition |= AV_EF_CRCCHECK;
  c->stream = avshared::OwedPictures(stream_codec(avctx->codec_id), avctx->extradata,
                                     avctx->extradata_size > 0 ? static_cast<size_t>(avctx->extradata_size) : 0);
  c->damage.reset();
  const int64_t dpb_inc = int_of(av_dict_get(c->platform_opts, "dpb-inc", nullptr, 0), 0);
  c->surfaces = kSurfaces * static_cast<int>(1 + std::clamp<int64_t>(dpb_inc, 0, 15));
  const int ret = avcodec_open2(avctx, c->codec->codec, options);
  c->logged.opened();  // what the open logged belongs to no picture
  return ret;
}

}  // namespace avp

using namespace avp;

int avp_codec_send_packet(AVCodecContext* avctx, const AVPacket* pkt) {
  return guarded([&] {
    Ctx* c = find_ctx(avctx);
    if (!c || !c->codec->platform) return avcodec_send_packet(avctx, pkt);
    if (c->failed) return AVERROR(ENOMEM);  // a call failed for memory: not called again
    int ret = fault_send(++c->sends);
    // While a decoded picture waits for a surface the decoder takes nothing,
    // the end included: FFmpeg drops a packet it still holds when the end
    // comes before its decoder has taken it.
    if (ret == 0 && c->waiting) ret = AVERROR(EAGAIN);
    if (ret == 0) {
      c->logged.before_send();
      ret = avcodec_send_packet(avctx, pkt);
      after_call(avctx, c, ret);
      // A packet taken is read in the stream's order: the damage its syntax
      // shows marks the pictures after it.
      if (ret == 0 && pkt && pkt->data && pkt->size > 0) {
        c->stream.owed(pkt->data, static_cast<size_t>(pkt->size));
        c->damage.packet(avctx, c->stream, c->logged);
      }
      // The errors the codec logged on a packet it refused are said by the
      // refusal.
      if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) c->logged.failed();
    }
    if (ret < 0 || !pkt || !pkt->data) trace_call("send_packet", c->codec->name, ret);
    return ret;
  });
}

int avp_codec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  return guarded([&] {
    Ctx* c = find_ctx(avctx);
    if (!c || !c->codec->platform || !c->decoded) return avcodec_receive_frame(avctx, frame);
    if (c->failed) return AVERROR(ENOMEM);  // a call failed for memory: not called again
    int ret = 0;
    if (!c->waiting) {
      ret = fault_receive(++c->receives);  // a planted answer stands for the codec's
      if (ret == 0) ret = avcodec_receive_frame(avctx, c->decoded);
      after_call(avctx, c, ret);
      if (ret < 0) {
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) c->logged.failed();  // said by the failure
        return ret;
      }
      // Errors the codec logged since the previous picture belong to this
      // one: marked damaged, which the packer's copy keeps.
      if (c->logged.picture()) c->decoded->flags |= AV_FRAME_FLAG_CORRUPT;
    }
    c->waiting = false;
    if (c->output == Output::kUnset) {
      // Decoders that never ask for a format (libdav1d) negotiate on their first
      // picture.
      AVPixelFormat own[2] = {static_cast<AVPixelFormat>(c->decoded->format), AV_PIX_FMT_NONE};
      negotiate(avctx, c, own);
    }
    switch (c->output) {
      case Output::kDevice:
        if (c->surfaces_out->load() >= c->surfaces) {
          c->waiting = true;  // kept until a surface is free
          return AVERROR(EAGAIN);
        }
        if (!c->frames || frames_card(c->frames) != c->card) {
          av_buffer_unref(&c->frames);
          c->frames = make_frames_ctx(c->card, c->decoded->width, c->decoded->height);
        }
        ret = c->frames ? c->packer.pack(c->decoded, AVP_SURFACE_SW_FORMAT, PictureLayout::kPacked, frame)
                        : AVERROR(ENOMEM);
        if (ret == 0) ret = tag_device_frame(frame, c->frames);
        if (ret == 0) ret = hold_surface(frame, c->surfaces_out);
        break;
      case Output::kHost:
        ret = c->packer.pack(c->decoded, c->host_fmt, PictureLayout::kPacked, frame);
        break;
      default:
        ret = AVERROR(EINVAL);  // the format negotiation failed
        break;
    }
    av_frame_unref(c->decoded);
    if (ret < 0) av_frame_unref(frame);
    return ret;
  });
}
