// The FFmpeg decoder stage.
#include "codecperf/decoder_ff.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "avplatform/avplatform.h"
#include "codecperf/ff_input.h"
#include "codecperf/hw_context.h"

// ---- decoded pictures and their pool ----

avframepool& g_avframepool = *new avframepool;

AvframeQv::AvframeQv() {
  addr = av_frame_alloc();
  if (!addr) throw std::bad_alloc();
}

AvframeQv::~AvframeQv() {
  AVFrame* f = frame();
  av_frame_free(&f);
}

uint8_t* AvframeQv::Addr() { return frame() ? frame()->data[0] : nullptr; }
uint32_t AvframeQv::Len() { return frame_bytes(frame()); }

avframepool::~avframepool() {
  for (AvframeQv* image : free_) delete image;
}

std::shared_ptr<AvframeQv> avframepool::CreatePacket() {
  AvframeQv* image = codecpool_detail::TakeFree(lock_, free_, blocks_);
  if (!image) image = new AvframeQv;
  return std::shared_ptr<AvframeQv>(image, [this](AvframeQv* p) { RebackFrame(p); });
}

void avframepool::RebackFrame(AvframeQv* image) {
  if (image->holds_frame) {
    av_frame_unref(image->frame());
    image->holds_frame = false;
    auto release = std::move(image->release);
    image->release = nullptr;
    if (release) release();
  }
  std::lock_guard<std::mutex> g(lock_);
  free_.push_back(image);
}

size_t avframepool::FreeCount() {
  std::lock_guard<std::mutex> g(lock_);
  return free_.size();
}

AVPixelFormat recorded_output_format(AVPixelFormat requested) {
  switch (requested) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_NV21:
      return AV_PIX_FMT_NV12;
    case AV_PIX_FMT_YUV420P10BE:
      return AV_PIX_FMT_P010BE;
    case AV_PIX_FMT_YUV420P10LE:
      return AV_PIX_FMT_P010LE;
    default:
      return requested;
  }
}

// ---- decoder stage ----

decoder_ff::decoder_ff(unsigned idx) : Decoder_b(idx) {}

decoder_ff::~decoder_ff() {
  if (codec_ctx) ReleseCtxPixelFormate(codec_ctx);
  avp_codec_free_context(&codec_ctx);
  avcodec_parameters_free(&par_);
}

bool decoder_ff::OpenDecoder(std::string name, AVCodecParameters* par, AVPixelFormat pixfmt, int device) {
  const AvpCodec* codec = avp_find_decoder_by_name(name.c_str());
  if (!codec) {
    std::printf("can not find codec %s\n", name.c_str());
    return false;
  }
  CHeckHwFormate(name);
  // Kept for the passes that follow (-stream_loop): each opens the codec
  // afresh with them.
  if (par && (!(par_ = avcodec_parameters_alloc()) || avcodec_parameters_copy(par_, par) < 0)) {
    std::printf("Error:avcodec_parameters_to_context  ");
    return false;
  }
  codec_ = codec;
  pixfmt_ = pixfmt;
  device_ = device;
  if (!OpenCodec()) return false;
  owed = OwedPicturesOf(name, par);
  std::printf("create HW decoder codec name %s,width %d,height %d \n", avp_codec_name(codec_ctx), codec_ctx->width,
              codec_ctx->height);
  status = D_OPEN;
  return true;
}

bool decoder_ff::OpenCodec() {
  codec_ctx = avp_codec_alloc_context3(codec_);
  if (!codec_ctx) {
    std::printf("Error:avcodec_alloc_context3  ");
    return false;
  }
  if (par_ && avcodec_parameters_to_context(codec_ctx, par_) < 0) {
    std::printf("Error:avcodec_parameters_to_context  ");
    return false;
  }
  codec_ctx->get_format = get_hw_format;
  std::string card = card_string(device_);
  codec_ctx->hw_device_ctx = card.empty() ? nullptr : HWDeviceCtx::GetHWDeviceCtx(card.c_str(), index);
  if (!codec_ctx->hw_device_ctx) {
    std::printf("Create HW Ctx Error  ");
    return false;
  }
  SetVChlPixelFormate(codec_ctx, recorded_output_format(pixfmt_));
  // The extra picture buffers are asked for first: without them the open fails.
  if (avp_codec_opt_set_int(codec_ctx, "dpb-inc", 1) < 0 || avp_codec_open2(codec_ctx, codec_, nullptr) != 0) {
    ReleseCtxPixelFormate(codec_ctx);
    avp_codec_free_context(&codec_ctx);
    std::printf("Error:avcodec_open2  ");
    return false;
  }
  return true;
}

bool decoder_ff::StartNextPass() {
  pass_draining_ = false;
  // The pictures handed out keep their buffers: the codec goes, and a fresh
  // one takes the next pass's packets, as a decoder of the file alone does.
  ReleseCtxPixelFormate(codec_ctx);
  avp_codec_free_context(&codec_ctx);
  ++passes_;
  if (OpenCodec()) return true;
  if (codec_ctx) ReleseCtxPixelFormate(codec_ctx);
  avp_codec_free_context(&codec_ctx);
  std::printf("\nError: decoder_%03u: the decoder could not be opened again for pass %d; it ends\n", index, passes_);
  cut_short = 1;
  status = D_END;
  frame_stat.Stop();
  return false;
}

bool decoder_ff::SendPacket(std::shared_ptr<AVPacket> packet) {
  if (packet) CountPacket(*packet);
  std::lock_guard<std::mutex> g(queue_lock);
  packets.push_back(std::move(packet));
  return true;
}

std::shared_ptr<AVPacket> decoder_ff::PopPacket() {
  std::lock_guard<std::mutex> g(queue_lock);
  if (packets.empty()) return {};
  auto p = std::move(packets.front());
  packets.pop_front();
  return p;
}

void decoder_ff::RebackFrame(std::shared_ptr<AVPacket> packet) {
  std::lock_guard<std::mutex> g(queue_lock);
  packets.push_front(std::move(packet));
}

int decoder_ff::SendPack(AVPacket* packet) {
  if (!codec_ctx) return 0;
  bool end = !packet || !packet->data;
  if (end) std::printf("avcodec_send_packet send end ");
  int ret = avp_codec_send_packet(codec_ctx, end ? nullptr : packet);
  if (ret == 0) return 0;
  if (ret == AVERROR(EAGAIN)) return 11;
  std::printf("Error: avcodec_send_packet error %d \n", -ret);
  return -ret;
}

bool decoder_ff::beedSendThreadTask() {
  std::lock_guard<std::mutex> g(queue_lock);
  if (send_task) return false;
  send_task = true;
  return true;
}

bool decoder_ff::SetReaseThread() {
  std::lock_guard<std::mutex> g(queue_lock);
  send_task = false;
  return true;
}

bool decoder_ff::UnInitlibavEvn() {
  if (codec_ctx) ReleseCtxPixelFormate(codec_ctx);
  avp_codec_free_context(&codec_ctx);
  return true;
}

void decoder_ff::DeuseAvframeNum() { held->fetch_sub(1); }

int decoder_ff::HoldeFrameNb() { return held->load(); }

decoder_ff::Receive decoder_ff::ReceiveOne(std::shared_ptr<QVImage>* out) {
  auto image = g_avframepool.CreatePacket();
  int ret = avp_codec_receive_frame(codec_ctx, image->frame());
  if (ret == 0) {
    // A picture the codec marks damaged (its errors concealed) is delivered
    // as it is, and counted: the run fails saying so.
    // The platform marks corrupt a picture the decoder logged an error on
    // while decoding it (FFmpeg's H.264 decoder marks a concealed picture so
    // only); the decoder marks one by its error flags, or corrupt.
    const AVFrame* f = image->frame();
    if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      if (damaged.fetch_add(1) != 0) {
      } else if (f->decode_error_flags != 0) {
        std::printf("Error: decoder_%03u: picture %" PRId64 " came out damaged (decode error flags 0x%x)\n", index,
                    frame_stat.count.load(), static_cast<unsigned>(f->decode_error_flags));
      } else {
        std::printf("Error: decoder_%03u: picture %" PRId64
                    " came out damaged (marked corrupt: the decoder logged an error while decoding it, or could not "
                    "decode it whole)\n",
                    index, frame_stat.count.load());
      }
    }
    image->holds_frame = true;
    image->index = frame_stat.count.load();
    image->width = static_cast<uint32_t>(image->frame()->width);
    image->height = static_cast<uint32_t>(image->frame()->height);
    frame_stat.Add();
    held->fetch_add(1);
    image->release = [counter = held] { counter->fetch_sub(1); };
    *out = std::move(image);
    return Receive::kPicture;
  }
  if (ret == AVERROR_EOF) {
    // Every picture of the pass is out: the next pass starts.
    if (pass_draining_) return StartNextPass() ? Receive::kNone : Receive::kEnd;
    status = D_END;
    frame_stat.Stop();
    return Receive::kEnd;
  }
  // A picture the decoder could not give: counted, the first of each code
  // said at once.
  if (ret != AVERROR(EAGAIN) && errors.Add(ret))
    std::printf("Error: decoder_%03u: avcodec_receive_frame error %d \n", index, ret);
  // A codec whose call failed for memory is not called again: it answers so
  // from then on, and a drain would wait for ever for its end. What it still
  // held is lost (pictures that never came out); the next pass starts
  // afresh, the end of the input ends the decoder.
  if ((pass_draining_ || end_taken_) && ret != AVERROR(EAGAIN) && avp_codec_failed(codec_ctx)) {
    if (pass_draining_) return StartNextPass() ? Receive::kNone : Receive::kEnd;
    cut_short = 1;
    status = D_END;
    frame_stat.Stop();
    return Receive::kEnd;
  }
  return Receive::kNone;
}

void decoder_ff::DoDecoding(std::vector<std::shared_ptr<QVImage>>& images) {
  if (!codec_ctx) return;
  // While a pass drains, its pictures come out first: nothing is sent.
  if (auto pkt = pass_draining_ ? nullptr : PopPacket()) {
    const bool pass_end = IsPassEnd(pkt.get());
    const bool end = !pkt->data;
    if (end && !pass_end) std::printf("avcodec_send_packet send end ");
    int ret = avp_codec_send_packet(codec_ctx, end ? nullptr : pkt.get());
    if (ret == 0) {
      if (pass_end)
        pass_draining_ = true;
      else
        send_stat.Add();
      if (end && !pass_end) end_taken_ = true;
    } else if (ret == AVERROR(EAGAIN)) {
      RebackFrame(std::move(pkt));  // tried again once the pictures are taken
    } else {
      // Refused for good: the packet is dropped so the queue moves on, and
      // counted. A refused end leaves the decoder with nothing more to give,
      // and loses what it still held; a refused end of a pass loses what the
      // pass still held (its pictures due never come out), and the next pass
      // starts afresh all the same.
      std::printf("Error: avcodec_send_packet error %d \n", -ret);
      if (!end) refused.Add(ret);
      if (pass_end) {
        StartNextPass();
      } else if (end && status != D_END) {
        cut_short = 1;
        status = D_END;
        frame_stat.Stop();
      }
    }
  }
  while (status != D_END && codec_ctx) {
    std::shared_ptr<QVImage> image;
    if (ReceiveOne(&image) != Receive::kPicture) break;
    images.push_back(std::move(image));
  }
}

std::shared_ptr<QVImage> decoder_ff::ReadFrame() {
  if (status == D_END || !codec_ctx) return {};
  std::shared_ptr<QVImage> image;
  ReceiveOne(&image);
  return image;
}
