// The video decoder on FFmpeg's software decoders (H.264, HEVC, AV1 through
// libdav1d, JPEG pictures), with the output-buffer protocol.
//
// Output buffers: by default the caller supplies one buffer per picture. A
// picture that finds no buffer raises a request (GetFrame answers
// hxErrorNoHbmMemory with buff_len, then the event with bit 128 is posted) and
// waits. A caller that never hands a buffer over and asks again for the same
// picture gets engine-owned device buffers from then on, returned with
// hxFreeOutputFrame; so does a caller that sets output_dma_copy. The buffers
// and the states of their supply: buffer_supply.hpp.
#include "decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avshared/codec_facts.h"
#include "picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace hxvid {
namespace {

constexpr uint32_t kMaxIvfFrame = 256u << 20;

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

// The supply, a member, releases its free engine buffers after this.
Decoder::~Decoder() {
  for (Output& o : ready_)
    if (o.engine_owned) hxrt::port::release(o.buffer, hxrt::port::MemKind::Device);
  for (Output& o : handed_out_)
    if (o.engine_owned) hxrt::port::release(o.buffer, hxrt::port::MemKind::Device);
  sws_freeContext(sws_);
}

hxError_t Decoder::configure(const hxVPUDecParameterType* p) {
  if (!p) return hxErrorInvalidValue;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (configured_) return hxErrorNotSupported;  // one configuration per instance
  }
  int type = -1;
  switch (p->pp_planar_flag) {
    case hxDecPpPlanarYuv420:
    case hxDecPpPlanarUnchanged:
      type = hxEncYuv420Planar;
      break;
    case hxDecPpPlanarNv12:
    case hxDecPpPlanarOff:
      type = hxEncYuv420SemiPlanar;
      break;
    default:
      return hxErrorVpuCodecUnsupported;
  }
  if (p->padding_pixfmt == hxFormatI420)
    type = hxEncYuv420Planar;
  else if (p->padding_pixfmt == hxFormatNV12)
    type = hxEncYuv420SemiPlanar;
  else if (p->padding_pixfmt != hxFormatNone)
    return hxErrorVpuCodecUnsupported;

  const AVCodec* c = nullptr;
  switch (p->code_type) {
    case hxVpuH264:
      c = avcodec_find_decoder(AV_CODEC_ID_H264);
      break;
    case hxVpuHevc:
      c = avcodec_find_decoder(AV_CODEC_ID_HEVC);
      break;
    case hxVpuAv1:
      c = avcodec_find_decoder_by_name("libdav1d");
      break;
    case hxVpuJpeg:
      c = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
      break;
    default:
      return hxErrorVpuCodecUnsupported;  // AVS2 is not on this card
  }
  if (!c) return hxErrorVpuCodecUnsupported;
  parser_.reset();
  parse_ctx_.reset();
  parsed_in_ = parsed_out_ = 0;
  logged_.reset();
  ctx_.reset(avcodec_alloc_context3(c));
  pkt_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!ctx_ || !pkt_ || !frame_) return hxErrorNoMemory;
  logged_ = avshared::PictureErrors(ctx_.get());
  if (!logged_.ok()) return hxErrorNoMemory;
  ctx_->thread_count = 1;
  // Picture hashes a stream carries are checked (a mismatch is logged as an
  // error: a damaged picture).
  ctx_->err_recognition |= AV_EF_CRCCHECK;
  // The codec was found and takes the settings: an open that fails ran out
  // of memory when it says so.
  if (const int rc = avcodec_open2(ctx_.get(), c, nullptr); rc < 0)
    return rc == AVERROR(ENOMEM) ? hxErrorNoMemory : hxErrorVpuCodecUnsupported;
  codec_failed_ = false;
  logged_.opened();
  if (p->code_type == hxVpuH264 || p->code_type == hxVpuHevc) {
    parser_.reset(av_parser_init(c->id));
    parse_ctx_.reset(avcodec_alloc_context3(nullptr));  // without the decoder's private data
    if (!parser_ || !parse_ctx_) return hxErrorNoMemory;
    parse_ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
    parse_ctx_->codec_id = c->id;
  }
  owed_ = avshared::OwedPictures(p->code_type == hxVpuH264   ? avshared::StreamCodec::kH264
                                 : p->code_type == hxVpuHevc ? avshared::StreamCodec::kHevc
                                 : p->code_type == hxVpuAv1  ? avshared::StreamCodec::kAv1
                                                             : avshared::StreamCodec::kOther,
                                 nullptr, 0);
  owed_count_ = given_ = said_ = 0;
  damage_.reset();
  codec_ = p->code_type;
  {
    std::lock_guard<std::mutex> lk(mu_);
    type_ = type;
    pic_limit_ = p->pic_num;
    supply_.configure(p->output_dma_copy != 0);
    configured_ = true;
  }
  return start();
}

hxError_t Decoder::set_padding(const void* value) {
  if (!value) return hxErrorInvalidValue;
  const uint32_t a = align_of_code(*static_cast<const int32_t*>(value));
  if (!a) return hxErrorInvalidValue;
  std::lock_guard<std::mutex> lk(mu_);
  align_ = a;
  return hxSuccess;
}

hxError_t Decoder::put(const hxVpuFrameInfo* f) {
  if (!f->addr || f->len == 0) {
    if (f->len == 0) return finish();  // an empty packet ends the input
    return hxErrorInvalidValue;
  }
  hxrt::port::Allocation a;
  if (hxrt::port::find_allocation(f->addr, a) && f->len > a.size - (reinterpret_cast<uintptr_t>(f->addr) - a.base))
    return hxErrorVpuOutOfBounds;
  Input in;
  const auto* b = static_cast<const unsigned char*>(f->addr);
  // The parser and decoders read ahead in blocks: the copy ends in zeroed padding.
  in.bytes.reserve(size_t(f->len) + AV_INPUT_BUFFER_PADDING_SIZE);
  in.bytes.assign(b, b + f->len);
  in.bytes.resize(size_t(f->len) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  in.info = *f;
  return submit(std::move(in), true);
}

hxError_t Decoder::hand_buffer(const hxVpuUserData* u) {
  if (!u->userbuff || u->bufflen == 0 || u->memtype > hxVpuDeviceMemory) return hxErrorInvalidValue;
  if (hxError_t e = check_buffer(u->userbuff, u->bufflen)) return e;
  std::lock_guard<std::mutex> lk(mu_);
  if (!configured_) return hxErrorVpuNotConfigured;
  if (ended_ || stop_asked_) return hxErrorVpuTaskEnded;
  if (supply_.holds(u->userbuff)) return hxErrorInvalidValue;  // already handed over
  for (const Output& o : ready_)
    if (o.buffer == u->userbuff) return hxErrorInvalidValue;  // holds a picture not yet taken
  // Too small for the picture that waits (the supply may turn to
  // engine-owned buffers for it).
  if (supply_.refuses(u->bufflen)) return hxErrorVpuOutOfBounds;
  // Handing over the buffer of a picture taken earlier gives that picture back
  // (an engine-owned buffer goes back to the engine's own pool).
  for (auto it = handed_out_.begin(); it != handed_out_.end(); ++it) {
    if (it->buffer != u->userbuff) continue;
    const bool engine = it->engine_owned;
    if (engine) recycle(*it);
    handed_out_.erase(it);
    leaks().frames.fetch_sub(1);
    if (engine) {
      cv_.notify_all();
      return hxSuccess;
    }
    break;
  }
  supply_.hand(u->userbuff, u->bufflen, u->memtype);
  return hxSuccess;
}

hxError_t Decoder::get_frame(hxVpuFrameInfo* out) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ready_.empty() && !ended_) {
      *out = hxVpuFrameInfo{};
      if (!supply_.pending()) return hxSuccess;  // nothing yet
      out->task_status = hxVpuTaskPendingForBuffer;
      out->buff_len = supply_.pending();
      supply_.request_seen(!on_worker());
      return hxErrorNoHbmMemory;
    }
  }
  return Codec::get_frame(out);
}

hxError_t Decoder::free_frame(const hxVpuFrameInfo* f) {
  if (f && f->addr) {
    // A picture whose buffer was already handed over again was given back then.
    std::lock_guard<std::mutex> lk(mu_);
    if (supply_.holds(f->addr)) return hxSuccess;
  }
  return Codec::free_frame(f);
}

void Decoder::recycle(Output& o) {
  if (o.engine_owned) supply_.take_back_engine_buffer(o.buffer, o.info.buff_len);
}

void Decoder::drop_codec_state() {
  if (ctx_ && !codec_failed_) avcodec_flush_buffers(ctx_.get());
  ivf_.clear();
  logged_.dropped();  // errors of the data dropped
  owed_.restart();
  owed_count_ = given_ = said_ = 0;
}

int Decoder::process(Input& in) {
  if (codec_failed_) return hxErrorNoMemory;  // every later packet's pictures
  const unsigned char* data = in.bytes.data();
  size_t len = in.bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE;  // without the padding
  if (codec_ == hxVpuAv1) return feed_av1(data, len);
  if (!parser_) return decode_packet(data, len);
  int first = 0;
  while (len > 0) {
    uint8_t* out = nullptr;
    int out_len = 0;
    const int used = av_parser_parse2(parser_.get(), parse_ctx_.get(), &out, &out_len, data, static_cast<int>(len),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) return hxErrorVpuStreamError;
    data += used;
    len -= static_cast<size_t>(used);
    parsed_in_ += static_cast<uint64_t>(used);
    if (int rc = decode_parsed(out, out_len); rc && !first) first = rc;
    if (stopping()) break;
  }
  return first;
}

// IVF byte streams (a file header, then frames of a 12-byte header and the
// data) cut anywhere, the file header possibly repeated; or whole packets.
int Decoder::feed_av1(const unsigned char* data, size_t len) {
  if (av1_mode_ == Av1Mode::Unknown)
    av1_mode_ = (len >= 4 && std::memcmp(data, "DKIF", 4) == 0) ? Av1Mode::Ivf : Av1Mode::Packets;
  if (av1_mode_ == Av1Mode::Packets) return decode_packet(data, len);
  ivf_.insert(ivf_.end(), data, data + len);
  size_t pos = 0;
  int first = 0;
  while (!stopping()) {
    const size_t left = ivf_.size() - pos;
    const unsigned char* p = ivf_.data() + pos;
    if (left >= 4 && std::memcmp(p, "DKIF", 4) == 0) {
      if (left < 8) break;
      const size_t hdr = p[6] | (p[7] << 8);
      if (hdr < 8) {
        ivf_.clear();
        return hxErrorVpuStreamError;
      }
      if (left < hdr) break;
      pos += hdr;
      continue;
    }
    if (left < 12) break;
    const uint32_t size = le32(p);
    if (size > kMaxIvfFrame) {
      ivf_.clear();
      return hxErrorVpuStreamError;
    }
    if (left < 12 + size_t(size)) break;
    if (int rc = decode_packet(p + 12, size); rc && !first) first = rc;
    pos += 12 + size_t(size);
  }
  ivf_.erase(ivf_.begin(), ivf_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, ivf_.size())));
  return first;
}

namespace {

// The engine's code for a failure the codec returned: its memory ran out, or
// it could not decode the data.
int codec_error(int averror) { return averror == AVERROR(ENOMEM) ? hxErrorNoMemory : hxErrorVpuStreamError; }

}  // namespace

// A codec whose call failed for memory is not called again
// (avshared::after_call): the packets after it answer out of memory.
bool Decoder::call_failed(int rc) {
  if (avshared::after_call(ctx_->codec, rc) != avshared::AfterCall::kCallAgain) codec_failed_ = true;
  return codec_failed_;
}

int Decoder::decode_parsed(const uint8_t* out, int out_len) {
  if (out_len <= 0) return 0;
  parsed_out_ += static_cast<uint64_t>(out_len);
  return decode_packet(out, static_cast<size_t>(out_len));
}

int Decoder::decode_packet(const unsigned char* data, size_t len) {
  if (codec_failed_) return hxErrorNoMemory;
  const int owes = owed_.codec() != avshared::StreamCodec::kOther ? owed_.owed(data, len) : 0;
  owed_count_ += static_cast<uint64_t>(owes);
  if (av_new_packet(pkt_.get(), static_cast<int>(len)) < 0) {
    said_ += static_cast<uint64_t>(owes);
    return hxErrorNoMemory;
  }
  std::memcpy(pkt_->data, data, len);
  // The damage the packet's syntax shows marks the pictures after it.
  if (owed_.codec() != avshared::StreamCodec::kOther) damage_.packet(ctx_.get(), owed_, logged_);
  logged_.before_send();
  const int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
  av_packet_unref(pkt_.get());
  // The errors the codec logged on a packet it refused, and its picture, are
  // said by the refusal, reported below.
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    logged_.failed();
    said_ += static_cast<uint64_t>(owes);
    if (call_failed(rc)) return codec_error(rc);
  }
  const int drained = drain();
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return codec_error(rc);
  return drained;
}

int Decoder::drain() {
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) {
      logged_.failed();  // said by the failure reported, as is its picture
      ++said_;
      call_failed(rc);
      return codec_error(rc);
    }
    ++given_;
    if (log_error_hook()) av_log(ctx_.get(), AV_LOG_ERROR, "test: error logged before a picture\n");
    // Each picture lost or delivered damaged is reported on its own; the
    // pictures after it still come out (at the end of the input, none is
    // left behind in the codec).
    const int out = on_frame(frame_.get());
    av_frame_unref(frame_.get());
    if (out) report_error(out);
  }
}

int Decoder::flush() {
  if (codec_failed_) return hxErrorNoMemory;  // what it held is lost, and said
  // The pictures the codec still holds come out here: a failure is reported
  // as a packet that fails to decode is.
  int first = 0;
  if (parser_) {
    uint8_t* out = nullptr;
    int out_len = 0;
    av_parser_parse2(parser_.get(), parse_ctx_.get(), &out, &out_len, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    first = decode_parsed(out, out_len);
    // Every byte of the input comes back out of the parser by its end; fewer
    // were dropped with a buffer it could not grow.
    if (parsed_out_ != parsed_in_ && !first) first = hxErrorNoMemory;
    parsed_in_ = parsed_out_ = 0;
  }
  // The picture limit ends the input before its end: what it still owes is
  // not due.
  bool limited = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    limited = pic_limit_ && delivered_ >= pic_limit_;
  }
  // An IVF frame (or its header) cut short at the end of the input: its
  // picture cannot be decoded.
  if (!ivf_.empty()) {
    ivf_.clear();
    if (!limited && !first) first = hxErrorVpuStreamError;
  }
  if (codec_failed_) return first ? first : hxErrorNoMemory;  // the parser's last packet failed it
  logged_.before_send();
  const int sent = avcodec_send_packet(ctx_.get(), nullptr);
  if (sent < 0 && sent != AVERROR_EOF) {
    logged_.failed();
    call_failed(sent);
    return first ? first : codec_error(sent);  // what it holds cannot come out
  }
  if (const int rc = drain(); rc && !first) first = rc;
  if (log_error_hook()) av_log(ctx_.get(), AV_LOG_ERROR, "test: error logged after the last picture\n");
  // Errors the codec logged after its last picture (a slice it could not
  // decode at the end of the input) fail the drain.
  if (logged_.after_last() && !first) first = hxErrorVpuStreamError;
  // Pictures the packets owed that the codec never gave, and no failure
  // reported (a stream cut before its key picture): a decode error.
  if (owed_count_ > given_ + said_ && !limited && !first) first = hxErrorVpuStreamError;
  owed_count_ = given_ = said_ = 0;
  return first;
}

bool Decoder::stopping() {
  std::lock_guard<std::mutex> lk(mu_);
  return closing_ || stop_asked_;
}

void Decoder::stream_info(const AVFrame* f) {
  hxVPUSpecialCallback cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = sps_cb_;
  }
  if (!cb.callback_fn || !cb.param) return;
  auto* p = static_cast<hxVPUSpsParameter*>(cb.param);
  p->info = hxVPUSpsInfo{};
  p->info.width = static_cast<uint32_t>(f->width);
  p->info.height = static_cast<uint32_t>(f->height);
  p->info.bit_depth = 8;
  p->info.fps_numer = ctx_->framerate.num > 0 ? static_cast<uint32_t>(ctx_->framerate.num) : 25;
  p->info.fps_denom = ctx_->framerate.den > 0 ? static_cast<uint32_t>(ctx_->framerate.den) : 1;
  p->info.is_full_range = f->color_range == AVCOL_RANGE_JPEG;
  p->info.dpb_size = static_cast<uint32_t>(ctx_->refs > 0 ? ctx_->refs : 1);
  p->info.format = static_cast<uint32_t>(type_);
  p->info.chroma_format = hxChromaFormat420;
  cb.callback_fn(cb.param);
}

int Decoder::on_frame(const AVFrame* f) {
  // Errors the codec logged since the previous picture belong to this one.
  const bool logged = logged_.picture();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (input_ended_ && pic_limit_ && delivered_ >= pic_limit_) return 0;  // past the picture limit
  }
  // A picture the codec could not decode whole (concealed after a slice it
  // lost, its memory short, or not yet recovered) is delivered as it is and
  // reported as a decode error. FFmpeg's H.264 decoder marks a concealed
  // picture with neither flag, only with the errors it logs.
  const bool damaged = logged || f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || damage_hook();
  if (f->width != last_w_ || f->height != last_h_) {
    last_w_ = f->width;
    last_h_ = f->height;
    stream_info(f);
  }
  apply_latency();
  const Layout l = make_layout(type_, static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height), align_);
  BufferSupply::Buf b;
  int err = 0;
  if (!supply_.acquire(l.size, b, err)) return err;
  auto* dst = static_cast<unsigned char*>(b.p);
  if (int rc = write_frame(f, l, dst, &sws_)) {
    supply_.give_back(b);
    return rc;
  }
  Output o;
  o.buffer = b.p;
  o.engine_owned = b.engine;
  hxVpuFrameInfo& i = o.info;
  i.addr = b.p;
  i.len = static_cast<uint32_t>(l.size);
  i.mem_type = (o.engine_owned || b.memtype == hxVpuDeviceMemory) ? hxMemDevice : hxMemHost;
  i.Width = l.width;
  i.Height = l.height;
  i.PixelFormat = l.type;
  for (uint32_t p = 0; p < 3; ++p) {
    i.data[p] = p < l.planes ? dst + l.offset[p] : nullptr;
    i.line_size[p] = l.line_size[p];
    i.stride[p] = l.stride[p];
  }
  i.buff_len = b.len;
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    i.pic_num = ++delivered_;
    if (pic_limit_ && delivered_ >= pic_limit_) {
      // The picture limit ends the input; what is still queued is dropped.
      input_ended_ = true;
      last = true;
    }
  }
  try {
    deliver(std::move(o));
  } catch (const std::bad_alloc&) {
    // No room to queue it: nothing was announced, and the buffer is free again.
    supply_.give_back(b);
    return hxErrorNoMemory;
  }
  counters(device).decoded.fetch_add(1);
  if (last) {
    std::deque<Input> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      dropped.swap(input_);
    }
    for (Input& in : dropped) input_done(in.info);
    cv_.notify_all();
  }
  return damaged ? hxErrorVpuStreamError : 0;
}

}  // namespace hxvid
