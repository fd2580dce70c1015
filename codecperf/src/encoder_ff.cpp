// The FFmpeg encoder stage and its scaling graph.
#include "codecperf/encoder_ff.h"

#include <cstdio>
#include <initializer_list>
#include <string>

#include "avplatform/avplatform.h"
#include "avshared/codec_facts.h"
#include "codecperf/hw_context.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

namespace {
// SendPacket_en's answer for a picture whose size is not the encoder's: the
// encoder does not scale, so the picture is left out.
constexpr int kOtherSize = FFERRTAG('S', 'I', 'Z', 'E');

bool contains_any(const std::string& s, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

// The profile the platform encoder writes when `profile` is asked and it is
// not that one ("" when it is, or when the encoder refuses the name): the
// encoders take 8-bit 4:2:0 pictures, so libx264's and libx265's 10-bit and
// 4:2:2/4:4:4 profiles give High and Main, and a name the AV1 encoder does
// not know gives Main.
std::string profile_not_asked(const std::string& enc, const std::string& profile) {
  if (enc == "h264_qvenc") return contains_any(profile, {"high10", "high422", "high444"}) ? "High" : "";
  if (enc == "hevc_qvenc") return contains_any(profile, {"10", "12", "16", "422", "444"}) ? "Main" : "";
  if (enc == "av1_qvenc") return profile == "main" || profile == "high" || profile == "professional" ? "" : "Main";
  return "";
}

// An open that failed: its code, and, when the picture size breaks the rule
// of the outside encoder (whose own error says nothing of the size), the
// size and the rule.
void say_open_failed(const std::string& name, const AVCodec* codec, int width, int height, int ret) {
  std::printf("Error:avcodec_open2  %d\n", ret);
  const avshared::EncoderFacts* f = avshared::encoder_facts(codec);
  if (!f || f->min_side == 0) return;
  if (width >= f->min_side && height >= f->min_side && (width & 1) == 0 && (height & 1) == 0) return;
  std::printf("Error: the %s encoder (%s) refuses %dx%d pictures: it takes an even width and height from %dx%d\n",
              name.c_str(), f->name, width, height, f->min_side, f->min_side);
}
}  // namespace

// ---- pooled packets and frames ----

ffavpacket::~ffavpacket() {
  if (holds_packet) av_packet_unref(packet);
}
uint8_t* ffavpacket::Addr() { return packet->data; }
uint32_t ffavpacket::Len() { return packet->size > 0 ? static_cast<uint32_t>(packet->size) : 0; }
void ffavpacket::Init(ffavpacket* p) {
  p->packet = av_packet_alloc();
  if (!p->packet) throw std::bad_alloc();
}
void ffavpacket::Release(ffavpacket* p) { av_packet_free(&p->packet); }

qvffframe::~qvffframe() {
  if (holds_frame) av_frame_unref(frame);
}
void qvffframe::CreateFrame(qvffframe* f) {
  f->frame = av_frame_alloc();
  if (!f->frame) throw std::bad_alloc();
}
void qvffframe::ReleaseFrame(qvffframe* f) { av_frame_free(&f->frame); }

ObjectPoolNoCons<ffavpacket>& ffavpacketpool = *new ObjectPoolNoCons<ffavpacket>(ffavpacket::Init, ffavpacket::Release);
ObjectPoolNoCons<qvffframe>& m_encoderffframepool =
    *new ObjectPoolNoCons<qvffframe>(qvffframe::CreateFrame, qvffframe::ReleaseFrame);

// ---- opening ----

encoderff::~encoderff() {
  ready_.clear();
  pending.clear();
  scaled_pending.reset();
  av_dict_free(&options);
  avp_codec_free_context(&codec_ctx);
}

bool encoderff::OpenEncoder(std::string enc_name, int height, int width, float fps, float bitrate, std::string profile,
                            std::string rcm, int rcv, int gop, int pixfmt, int device, int host_output_format,
                            std::string preset, int lookahead) {
  encoder = avp_find_encoder_by_name(enc_name.c_str());
  if (!encoder) {
    std::printf("Error:can not open encoder %s \n", enc_name.c_str());
    return false;
  }
  codec_ctx = avp_codec_alloc_context3(encoder);
  if (!codec_ctx) {
    std::printf("Error:avcodec_alloc_context3 ");
    return false;
  }
  const int rate = static_cast<int>(fps);
  codec_ctx->thread_count = 1;
  codec_ctx->codec_type = AVMEDIA_TYPE_VIDEO;
  codec_ctx->pix_fmt = static_cast<AVPixelFormat>(pixfmt);
  codec_ctx->height = height;
  codec_ctx->width = width;
  codec_ctx->max_b_frames = 0;
  codec_ctx->gop_size = gop >= 1 ? gop : static_cast<int>(fps * 2);
  codec_ctx->bit_rate = static_cast<int64_t>(bitrate);
  // Raw input without a rate still needs a valid time base: 25 stands in.
  codec_ctx->time_base = AVRational{1, rate > 0 ? rate : 25};

  // An option that could not be kept would open the encoder on another
  // setting: said, and the encoder is not opened.
  bool kept = true;
  auto set = [&kept](int r) { kept = kept && r >= 0; };
  if (rcm == "CBR") {
    set(av_dict_set(&options, "rc", "1", 0));
  } else if (rcm == "VBR") {
    set(av_dict_set(&options, "rc", "2", 0));
  } else if (rcm == "crf") {
    set(av_dict_set(&options, "rc", "3", 0));
    set(av_dict_set_int(&options, "rc_val", rcv, 0));
  } else {
    set(av_dict_set(&options, "rc", "1", 0));
  }
  if (enc_name != "av1_qvenc") {
    std::printf("set preset %s,looka %d\n", preset.c_str(), lookahead);
    set(av_dict_set(&options, "preset", preset.c_str(), 0));
    if (lookahead > 0) set(av_dict_set_int(&options, "rc-lookahead", lookahead, 0));
  }
  name = enc_name;
  set(av_dict_set(&options, "profile", profile.c_str(), 0));
  if (const std::string written = profile_not_asked(enc_name, profile); !written.empty())
    std::printf("encoder %s: profile %s is not what is encoded: the stream is 8-bit 4:2:0, profile %s\n",
                enc_name.c_str(), profile.c_str(), written.c_str());
  if (!kept) {
    std::printf("Error: encoder %s: out of memory for its options\n", enc_name.c_str());
    return false;
  }

  if (host_output_format != 1) {
    std::string card = card_string(device);
    codec_ctx->hw_device_ctx = card.empty() ? nullptr : HWDeviceCtx::CreateWDeviceCtx(card.c_str());
    if (!codec_ctx->hw_device_ctx) {
      std::printf("Create HW Ctx Error  ");
      return false;
    }
    int ret = avp_codec_open2(codec_ctx, encoder, &options);
    if (ret < 0) {
      say_open_failed(name, encoder->codec, codec_ctx->width, codec_ctx->height, ret);
      return false;
    }
    std::printf("create encoder %s,width %d,height %d \n", name.c_str(), codec_ctx->width, codec_ctx->height);
    status = E_READY;
    opened = true;
  }
  return true;
}

// Opens on the first picture's frames context (device frames) or, for a
// host picture, on its own format.
bool encoderff::LazyOpen(AVFrame* frame) {
  if (frame->hw_frames_ctx) {
    av_buffer_unref(&codec_ctx->hw_frames_ctx);
    codec_ctx->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
    codec_ctx->pix_fmt = AVP_PIX_FMT_ODUNA;
  } else {
    codec_ctx->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  }
  int ret = avp_codec_open2(codec_ctx, encoder, &options);
  opened = true;
  if (ret < 0) {
    OpenFailed(ret);
    return false;
  }
  status = E_RUN;
  return true;
}

// Nothing will be encoded: the encoder ends at once, takes no more pictures,
// and the run counts it with the encoders that could not be opened.
void encoderff::OpenFailed(int ret) {
  say_open_failed(name, encoder->codec, codec_ctx->width, codec_ctx->height, ret);
  open_failed = 1;
  End();
}

void encoderff::InitDelay(AVBufferRef* frames) {
  std::lock_guard<std::mutex> g(lock);
  if (opened) return;
  av_buffer_unref(&codec_ctx->hw_frames_ctx);
  codec_ctx->hw_frames_ctx = av_buffer_ref(frames);
  codec_ctx->pix_fmt = AVP_PIX_FMT_ODUNA;
  int ret = avp_codec_open2(codec_ctx, encoder, &options);
  opened = true;
  if (ret < 0)
    OpenFailed(ret);
  else
    status = E_READY;
}

// ---- submission ----

void encoderff::End() {
  status = E_END;
  frame_stat.Stop();
}

int encoderff::SendPacket_en(AVFrame* frame) {
  if (!opened && frame) LazyOpen(frame);
  if (!opened && !frame) {
    // The end came before any picture: there is nothing to encode.
    End();
    return 0;
  }
  if (status == E_END) return AVERROR_EOF;  // never opened, or already ended
  if (status == E_READY) status = E_RUN;
  if (status != E_READY && status != E_RUN) return -1;
  int ret;
  if (!frame) {
    // A full encoder refuses the end too (EAGAIN): it is sent again later, so
    // the flush starts only once it is taken.
    ret = avp_codec_send_frame(codec_ctx, nullptr);
    if (ret != AVERROR(EAGAIN)) status = E_FLUSH;
  } else if (frame->width != codec_ctx->width || frame->height != codec_ctx->height) {
    ret = kOtherSize;  // a stream whose picture size changed
  } else {
    ret = avp_codec_send_frame(codec_ctx, frame);
    if (ret == 0) send_stat.Add();
  }
  return ret;
}

// A picture the codec will never take: counted by its reason. The first
// refusal with a new code is also said at once.
void encoderff::LeftOut(int ret) {
  if (open_failed) return;  // said once, as an encoder that could not be opened
  if (ret == kOtherSize) {
    dropped.fetch_add(1);
    return;
  }
  if (refused.Add(ret)) std::printf("Error: encoder %s refused a frame %d\n", name.c_str(), ret);
}

int encoderff::SendPacket(AVFrame* frame) {
  if (graph.ready() && frame) {
    if (avp_buffersrc_add_frame_flags(graph.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) != 0) {
      std::printf("resize error ");
      return -1;
    }
    return 0;
  }
  return SendPacket_en(frame);
}

// Moves scaled frames from the graph's sink into the encoder. At the end the
// graph is closed first, so its last frames are encoded before the end of
// stream. 0 when the sink is empty (or at its end), EAGAIN when the encoder
// must drain first.
int encoderff::DrainGraph(bool at_end) {
  if (at_end && !graph_closed_) {
    int closed = av_buffersrc_add_frame_flags(graph.source, nullptr, 0);
    if (closed < 0) std::printf("Error: closing the scaling graph %d\n", closed);
    graph_closed_ = true;
  }
  for (;;) {
    if (!scaled_pending) {
      auto f = m_encoderffframepool.CreateSharedObject();
      if (avp_buffersink_get_frame(graph.sink, f->frame) != 0) return 0;
      f->holds_frame = true;
      scaled_pending = std::move(f);
    }
    int ret = SendPacket_en(scaled_pending->frame);
    if (ret == AVERROR(EAGAIN)) return ret;  // kept for the next call
    if (ret != 0) LeftOut(ret);
    scaled_pending.reset();
    if (!at_end) return 0;  // one scaled frame per call while running
  }
}

// 0 accepted, EAGAIN retry later, another error: never to be accepted.
int encoderff::Submit(const std::shared_ptr<QVImage>& image) {
  AVFrame* frame = IsEndImage(image) ? nullptr : static_cast<AVFrame*>(image->addr);
  if (status == E_END) return AVERROR_EOF;
  // Decoder threads repeat the end marker until they stop: only the first counts.
  if (!frame && status == E_FLUSH) return 0;
  if (!frame && graph.ready()) {
    int ret = DrainGraph(true);
    if (ret != 0) return ret;
  }
  if (frame && graph.ready()) {
    if (avp_buffersrc_add_frame_flags(graph.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) != 0) {
      std::printf("resize error ");
      return AVERROR(EAGAIN);  // the graph is full: try again after a drain
    }
    return 0;
  }
  int ret = SendPacket_en(frame);
  if (ret == 0 || ret == AVERROR(EAGAIN)) return ret;
  if (frame) {
    LeftOut(ret);
  } else if (status != E_END) {
    // A refused end: nothing more will come, and what the codec still holds
    // is lost.
    std::printf("Error: encoder %s refused the end of its input %d\n", name.c_str(), ret);
    cut_short = 1;
    End();
  }
  return ret;
}

// Takes every finished packet out of a running codec into ready_, so that a
// codec holding a packet takes the next picture without waiting for the
// drainer thread.
void encoderff::TakeFinished() {
  while (status == E_RUN) {
    std::shared_ptr<QvPacket> packet = RecvPacket_en();
    if (!packet) return;
    ready_.push_back(std::move(packet));
  }
}

// Submit, and once more after taking the finished packets when the codec
// answered EAGAIN.
int encoderff::SubmitNow(const std::shared_ptr<QVImage>& image) {
  int ret = Submit(image);
  if (ret == AVERROR(EAGAIN) && status == E_RUN) {
    TakeFinished();
    ret = Submit(image);
  }
  return ret;
}

void encoderff::RetryPending() {
  while (!pending.empty()) {
    int ret = SubmitNow(pending.front());
    if (ret == AVERROR(EAGAIN)) return;
    pending.pop_front();  // accepted, or refused for good
  }
}

void encoderff::SendFrame(std::shared_ptr<QVImage> image) {
  std::lock_guard<std::mutex> g(lock);
  RetryPending();
  if (!pending.empty()) {
    pending.push_back(std::move(image));
    return;
  }
  if (SubmitNow(image) == AVERROR(EAGAIN)) pending.push_back(std::move(image));
}

std::shared_ptr<QvPacket> encoderff::RecvPacket_en() {
  if (status != E_RUN && status != E_FLUSH) return {};
  if (status != E_FLUSH && frame_stat.count.load() >= send_stat.count.load()) return {};
  auto p = ffavpacketpool.CreateSharedObject();
  int ret = avp_codec_receive_packet(codec_ctx, p->packet);
  if (ret == 0) {
    p->holds_packet = true;
    frame_stat.Add();
    return p;
  }
  if (ret == AVERROR_EOF) {
    End();
  } else if (ret != AVERROR(EAGAIN)) {
    // A broken encoder (out of memory, or a damaged packet that cuts the
    // stream) ends too, without the packets it still held, and is not asked
    // again: the pictures after it are not encoded.
    std::printf("Error: encoder %s failed while %s %d\n", name.c_str(), status == E_FLUSH ? "ending" : "encoding", ret);
    cut_short = 1;
    End();
  }
  return {};
}

std::shared_ptr<QvPacket> encoderff::GetPacket() {
  std::lock_guard<std::mutex> g(lock);
  if (graph.ready() && !graph_closed_) DrainGraph(false);
  std::shared_ptr<QvPacket> packet;
  if (!ready_.empty()) {
    // The codec is asked again (and can end) only once these are out.
    packet = std::move(ready_.front());
    ready_.pop_front();
  } else {
    packet = RecvPacket_en();
  }
  RetryPending();
  return packet;
}

int encoderff::InitFilters(int width, int height, int format, float fps, int device) {
  std::lock_guard<std::mutex> g(lock);
  int rate = static_cast<int>(fps);
  char args[512];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d", width, height,
                static_cast<int>(AV_PIX_FMT_NV12), rate > 0 ? rate : 25, 1);
  const char* fmt_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  std::string desc = "hwupload_oduna=device=" + std::to_string(device) +
                     ",scale_oduna_bsh=w=" + std::to_string(codec_ctx ? codec_ctx->width : 0) +
                     ":h=" + std::to_string(codec_ctx ? codec_ctx->height : 0) +
                     ":format=" + (fmt_name ? fmt_name : "");
  std::printf("create filets  %s,%s\n", args, desc.c_str());
  return graph.Init_filters(args, desc.c_str(), {AVP_PIX_FMT_ODUNA}, graph.hw_ref[0]);
}

void encoderff::UnInitContext() {
  std::lock_guard<std::mutex> g(lock);
  avp_codec_free_context(&codec_ctx);
}

bool encoderff::BeCanThreadRun() {
  std::lock_guard<std::mutex> g(lock);
  if (thread_busy) return false;
  thread_busy = true;
  return true;
}

void encoderff::RealseThread() {
  std::lock_guard<std::mutex> g(lock);
  thread_busy = false;
}
