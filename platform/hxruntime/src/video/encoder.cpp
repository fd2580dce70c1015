// The video encoder on libx264, libx265 and SVT-AV1 (and FFmpeg's JPEG
// encoder) through libavcodec, one codec thread per instance. Pictures are
// copied when they are submitted; the input callback gives their memory back
// from the worker. Packets are host memory of the engine, returned with
// hxFreeOutputFrame.
#include "encoder.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "avshared/codec_facts.h"
#include "avshared/threaded_open.h"
#include "picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace hxvid {
namespace {

const char* x26x_preset(uint32_t p) {
  switch (p) {
    case hxEncFaster:
      return "faster";
    case hxEncFast:
      return "fast";
    case hxEncSlow:
      return "slow";
    case hxEncSlower:
      return "slower";
    default:
      return "medium";
  }
}

const char* h264_profile(uint32_t p) {
  switch (p) {
    case hxH264Baseline:
      return "baseline";
    case hxH264Main:
      return "main";
    case hxH264High:
      return "high";
    default:
      return nullptr;  // the encoder's choice
  }
}

// Copies a 4:2:0 picture given by planes and strides into `f` (yuv420p).
int read_strided(const hxVpuFrameInfo* in, int type, uint32_t w, uint32_t h, AVFrame* f) {
  f->format = AV_PIX_FMT_YUV420P;
  f->width = static_cast<int>(w);
  f->height = static_cast<int>(h);
  if (av_frame_get_buffer(f, 0) < 0) return hxErrorNoMemory;
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const auto* base = static_cast<const unsigned char*>(in->addr);
  const unsigned char* planes[3];
  uint32_t stride[3];
  const uint32_t n = type == hxEncYuv420Planar ? 3 : 2;
  for (uint32_t p = 0; p < n; ++p) {
    planes[p] = in->data[p] ? in->data[p] : nullptr;
    stride[p] = in->stride[p];
    const uint32_t line = p == 0 ? w : (type == hxEncYuv420Planar ? cw : 2 * cw);
    const uint32_t lines = p == 0 ? h : ch;
    // Every plane must lie inside the submitted bytes.
    if (!planes[p] || stride[p] < line || planes[p] < base ||
        size_t(planes[p] - base) + size_t(stride[p]) * (lines - 1) + line > in->len)
      return hxErrorVpuOutOfBounds;
  }
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(f->data[0] + size_t(y) * f->linesize[0], planes[0] + size_t(y) * stride[0], w);
  for (uint32_t y = 0; y < ch; ++y) {
    uint8_t* u = f->data[1] + size_t(y) * f->linesize[1];
    uint8_t* v = f->data[2] + size_t(y) * f->linesize[2];
    if (type == hxEncYuv420Planar) {
      std::memcpy(u, planes[1] + size_t(y) * stride[1], cw);
      std::memcpy(v, planes[2] + size_t(y) * stride[2], cw);
    } else {
      const unsigned char* uv = planes[1] + size_t(y) * stride[1];
      for (uint32_t x = 0; x < cw; ++x) {
        u[x] = uv[2 * x];
        v[x] = uv[2 * x + 1];
      }
    }
  }
  return 0;
}

// An open's failure as the engine's code: the codec's own memory or
// resources (libx264's own failed allocation included: avshared::open_encoder
// tells it from a refused setting), else a configuration it refuses.
hxError_t open_error(int rc) { return rc == AVERROR(ENOMEM) ? hxErrorNoMemory : hxErrorVpuCodecUnsupported; }

// An encode's failure as the engine's code: out of memory when the call
// failed for memory (the pictures were checked when they were submitted, so
// the outside encoders fail an encode, FFmpeg's AVERROR_EXTERNAL, only when
// their own allocation failed: avshared's codec table); anything else is the
// codec refusing the data.
hxError_t encode_error(const AVCodec* codec, int rc) {
  return avshared::after_call(codec, rc) != avshared::AfterCall::kCallAgain ? hxErrorNoMemory : hxErrorVpuStreamError;
}

}  // namespace

Encoder::~Encoder() {
  sws_freeContext(sws_);
  if (left_behind_) (void)ctx_.release();  // still in the hands of its open
}

hxError_t Encoder::configure(const hxVPUEncParamterType* p) {
  if (!p) return hxErrorInvalidValue;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (configured_) return hxErrorNotSupported;  // one configuration per instance
  }
  const uint32_t smallest = p->code_type == hxVpuAv1 ? hxVpueMinSideAv1 : hxVpueMinSide;
  if (p->width < smallest || p->height < smallest || p->width > hxVpueMaxSide || p->height > hxVpueMaxSide ||
      (p->width | p->height) & 1)
    return hxErrorInvalidValue;
  if (picture_size(static_cast<int>(p->pixfmt), p->width, p->height) == 0) return hxErrorVpuCodecUnsupported;
  const char* name = nullptr;
  switch (p->code_type) {
    case hxVpuH264:
      name = "libx264";
      break;
    case hxVpuHevc:
      name = "libx265";
      break;
    case hxVpuAv1:
      name = "libsvtav1";
      break;
    case hxVpuJpeg:
      name = "mjpeg";
      break;
    default:
      return hxErrorVpuCodecUnsupported;
  }
  const AVCodec* c = avcodec_find_encoder_by_name(name);
  if (!c) return hxErrorVpuCodecUnsupported;
  const avshared::EncoderFacts* facts = avshared::encoder_facts(c);
  if ((p->code_type == hxVpuHevc || p->code_type == hxVpuAv1) && !(facts && facts->params_key && facts->own_params))
    return hxErrorVpuCodecUnsupported;  // its own parameters keep it to one processor
  // A configuration made again (the last one failed) starts from a new codec;
  // one whose open was left behind is never touched again.
  if (left_behind_) (void)ctx_.release();
  left_behind_ = false;
  ctx_.reset(avcodec_alloc_context3(c));
  pkt_.reset(av_packet_alloc());
  opened_ = open_failed_ = false;
  if (!ctx_ || !pkt_) return hxErrorNoMemory;
  const uint32_t num = p->fps_numer ? p->fps_numer : 25, den = p->fps_denom ? p->fps_denom : 1;
  ctx_->width = static_cast<int>(p->width);
  ctx_->height = static_cast<int>(p->height);
  ctx_->pix_fmt = p->code_type == hxVpuJpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx_->time_base = AVRational{static_cast<int>(den), static_cast<int>(num)};
  ctx_->framerate = AVRational{static_cast<int>(num), static_cast<int>(den)};
  ctx_->thread_count = 1;
  ctx_->max_b_frames = 0;
  if (p->gopsize) ctx_->gop_size = static_cast<int>(p->gopsize);
  const bool qp_range_ok = p->qpmax >= 1 && p->qpmax <= 51 && p->qpmin <= p->qpmax;
  if (qp_range_ok) {
    ctx_->qmin = static_cast<int>(p->qpmin);
    ctx_->qmax = static_cast<int>(p->qpmax);
  }
  // An option whose memory could not be had would leave the codec on its
  // default: the configuration fails as out of memory instead. The strings
  // set are the engine's own, valid ones: setting one fails only when its
  // copy could not be had (a parameter list whose parse ran short answers
  // EINVAL).
  bool short_of_memory = false;
  auto opt = [&short_of_memory](int r) { short_of_memory = short_of_memory || r == AVERROR(ENOMEM); };
  auto opt_string = [&short_of_memory](int r) {
    short_of_memory = short_of_memory || (r < 0 && r != AVERROR_OPTION_NOT_FOUND);
  };
  const bool rc_val_ok = p->rc_val != -127 && p->rc_val >= 0 && p->rc_val <= 63;
  if (p->rc_mode == hxEncRcCrf && rc_val_ok) {
    opt(av_opt_set_int(ctx_->priv_data, "crf", p->rc_val, 0));
  } else if (p->rc_mode == hxEncRcCqp && rc_val_ok) {
    opt(av_opt_set_int(ctx_->priv_data, "qp", p->rc_val, 0));
  } else if (p->bps) {
    ctx_->bit_rate = p->bps;
    if (p->rc_mode == hxEncRcCbr) {
      ctx_->rc_max_rate = p->bps;
      ctx_->rc_buffer_size = static_cast<int>(p->bps);
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (have_vui_ && vui_.vuiColorDescripPresentFlag) {
      ctx_->color_primaries = static_cast<AVColorPrimaries>(vui_.vuiColorPrimaries);
      ctx_->color_trc = static_cast<AVColorTransferCharacteristic>(vui_.vuiTransferCharacteristics);
      ctx_->colorspace = static_cast<AVColorSpace>(vui_.vuiMatrixCoefficients);
      // AV1 allows the identity matrix only for 4:4:4 (SVT-AV1 refuses to
      // open with it) and the engine codes 4:2:0: its stream says unspecified.
      if (p->code_type == hxVpuAv1 && ctx_->colorspace == AVCOL_SPC_RGB) ctx_->colorspace = AVCOL_SPC_UNSPECIFIED;
    }
    if (have_vui_ && vui_.vuiVideoSignalTypePresentFlag)
      ctx_->color_range = vui_.vuiVideoFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }
  switch (p->code_type) {
    case hxVpuH264:
      opt_string(av_opt_set(ctx_->priv_data, "preset", x26x_preset(p->preset), 0));
      if (const char* prof = h264_profile(p->profile)) opt_string(av_opt_set(ctx_->priv_data, "profile", prof, 0));
      if (p->lookaheadDepth) opt(av_opt_set_int(ctx_->priv_data, "rc-lookahead", p->lookaheadDepth, 0));
      break;
    case hxVpuHevc:
      opt_string(av_opt_set(ctx_->priv_data, "preset", x26x_preset(p->preset), 0));
      // Its own parameters keep it to one thread (avshared's codec table).
      opt_string(av_opt_set(ctx_->priv_data, facts->params_key, facts->own_params, 0));
      break;
    case hxVpuAv1: {
      int number = 0;
      if (avshared::preset_number(*facts, x26x_preset(p->preset), &number))
        opt(av_opt_set_int(ctx_->priv_data, "preset", number, 0));
      opt_string(av_opt_set(ctx_->priv_data, facts->params_key, facts->own_params, 0));  // 16 threads on one
      break;
    }
    default:
      break;
  }
  if (short_of_memory) return hxErrorNoMemory;
  codec_ = c;
  // An encoder that can neither be drained nor closed before its first
  // picture (both wait for ever: SVT-AV1) is opened when that picture comes.
  if (!(facts && facts->close_needs_a_picture))
    if (const int rc = open_codec()) return static_cast<hxError_t>(rc);
  {
    std::lock_guard<std::mutex> lk(mu_);
    cfg_ = *p;
    configured_ = true;
  }
  return start();
}

hxError_t Encoder::set_advanced(const void* value) { return value ? hxSuccess : hxErrorInvalidValue; }

hxError_t Encoder::set_vui(const void* value) {
  if (!value) return hxErrorInvalidValue;
  std::lock_guard<std::mutex> lk(mu_);
  vui_ = *static_cast<const hxVpuEncVuiParam*>(value);
  have_vui_ = true;
  return hxSuccess;
}

hxError_t Encoder::set_bit_rate_window(const void* value) {
  if (!value) return hxErrorInvalidValue;
  const int32_t v = *static_cast<const int32_t*>(value);
  return (v == -1 || v >= 1) ? hxSuccess : hxErrorInvalidValue;
}

hxError_t Encoder::put(const hxVpuFrameInfo* f) {
  if (f->len == 0) return finish();
  if (!f->addr) return hxErrorInvalidValue;
  hxVPUEncParamterType cfg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!configured_) return hxErrorVpuNotConfigured;
    cfg = cfg_;
  }
  if ((f->Width && f->Width != cfg.width) || (f->Height && f->Height != cfg.height)) return hxErrorInvalidValue;
  // A picture given by planes without its size still names its width by its
  // first plane's line (a decoder's output does): another width is another size.
  if (!f->Width && f->data[0] && f->line_size[0] && f->line_size[0] != cfg.width) return hxErrorInvalidValue;
  hxrt::port::Allocation a;
  if (hxrt::port::find_allocation(f->addr, a) && f->len > a.size - (reinterpret_cast<uintptr_t>(f->addr) - a.base))
    return hxErrorVpuOutOfBounds;
  Input in;
  in.info = *f;
  in.frame = av_frame_alloc();
  if (!in.frame) return hxErrorNoMemory;
  const int type = static_cast<int>(cfg.pixfmt);
  int rc;
  if ((type == hxEncYuv420Planar || type == hxEncYuv420SemiPlanar) && f->stride[0] && f->data[0]) {
    rc = read_strided(f, type, cfg.width, cfg.height, in.frame);
  } else {
    std::lock_guard<std::mutex> lk(put_mu_);
    rc = read_picture(static_cast<const unsigned char*>(f->addr), f->len, type, cfg.width, cfg.height, in.frame, &sws_);
  }
  if (rc) {
    av_frame_free(&in.frame);
    return static_cast<hxError_t>(rc);
  }
  if (cfg.code_type == hxVpuJpeg) in.frame->format = AV_PIX_FMT_YUVJ420P;
  {
    std::lock_guard<std::mutex> lk(mu_);
    in.frame->pts = pts_++;
  }
  const hxError_t e = submit(std::move(in), true);
  return e;
}

void Encoder::throttle() {
  const double fps = encoder_throttle();
  if (fps <= 0) return;
  const auto now = Clock::now();
  if (next_slot_ > now) std::this_thread::sleep_until(next_slot_);
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  next_slot_ = std::max(next_slot_, now) + step;
}

int Encoder::open_codec() {
  if (opened_) return 0;
  if (open_failed_) return open_error_;
  int rc;
  switch (avshared::open_encoder(ctx_.get(), codec_, nullptr, rc)) {
    case avshared::OpenOutcome::NoRoom:
      return hxErrorNoMemory;  // tried again at the next open
    case avshared::OpenOutcome::LeftBehind:
      // A thread the codec started failed: its open never returns, and the
      // context stays with it.
      left_behind_ = true;
      open_failed_ = true;
      open_error_ = hxErrorNoMemory;
      return open_error_;
    case avshared::OpenOutcome::Ran:
      break;
  }
  if (rc < 0) {
    // A context left half open is not opened again.
    open_failed_ = true;
    open_error_ = open_error(rc);
    return open_error_;
  }
  opened_ = true;
  if (check_.open(ctx_.get()) < 0) {
    broken_ = true;  // its packets could not be checked: none is given out
    return hxErrorNoMemory;
  }
  return 0;
}

int Encoder::process(Input& in) {
  if (broken_) return hxErrorNoMemory;
  if (int rc = open_codec()) return rc;
  throttle();
  apply_latency();
  fed_ = true;
  const int rc = send(in.frame);
  if (broken_) return hxErrorNoMemory;
  const int drained = drain();
  if (rc < 0) return encode_error(codec_, rc);
  return drained;
}

int Encoder::flush() {
  if (!fed_) return 0;  // nothing to drain: the task ends at once
  if (broken_) return hxErrorNoMemory;
  // The pictures the codec still holds come out here: a failure loses them,
  // and is reported as a failed picture is.
  const int rc = send(nullptr);
  if (broken_) return hxErrorNoMemory;
  if (rc < 0 && rc != AVERROR_EOF) return encode_error(codec_, rc);
  return drain();
}

int Encoder::send(const AVFrame* frame) {
  int rc;
  try {
    rc = avcodec_send_frame(ctx_.get(), frame);
  } catch (const std::bad_alloc&) {
    broken_ = true;  // libx265's own allocation failed inside the call
    return AVERROR(ENOMEM);
  }
  after_call(rc);
  return rc;
}

void Encoder::after_call(int rc) {
  // A codec whose call failed for memory is not called again: every later
  // picture answers out of memory. libx265 is not closed either
  // (avshared::after_call).
  switch (avshared::after_call(codec_, rc)) {
    case avshared::AfterCall::kLeftAlone:
      left_behind_ = true;
      [[fallthrough]];
    case avshared::AfterCall::kNotCalledAgain:
      broken_ = true;
      break;
    case avshared::AfterCall::kCallAgain:
      break;
  }
}

int Encoder::drain() {
  for (;;) {
    int rc;
    try {
      rc = avcodec_receive_packet(ctx_.get(), pkt_.get());
    } catch (const std::bad_alloc&) {
      broken_ = true;
      return hxErrorNoMemory;
    }
    after_call(rc);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return encode_error(codec_, rc);
    // A damaged packet, and every one after it, is not given out: the
    // stream is cut there, and each such picture reports the failure.
    if (const int bad = check_.check(pkt_.get()); bad < 0) {
      av_packet_unref(pkt_.get());
      return bad == AVERROR(ENOMEM) ? hxErrorNoMemory : hxErrorVpuStreamError;
    }
    Output o;
    o.bytes.assign(pkt_->data, pkt_->data + pkt_->size);
    o.info.addr = o.bytes.data();
    o.info.len = static_cast<uint32_t>(pkt_->size);
    o.info.mem_type = hxMemHost;
    o.info.pts = pkt_->pts;
    o.info.encodePicFlags = (pkt_->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    o.info.Width = static_cast<uint32_t>(ctx_->width);
    o.info.Height = static_cast<uint32_t>(ctx_->height);
    av_packet_unref(pkt_.get());
    counters(device).encoded.fetch_add(1);
    deliver(std::move(o));
  }
}

}  // namespace hxvid
