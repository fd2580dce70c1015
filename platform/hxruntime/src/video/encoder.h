// The video encoder instance (encoder.cpp).
#pragma once

#include "avshared/packet_check.h"
#include "codec_base.h"

extern "C" {
struct AVCodec;
struct SwsContext;
}

namespace hxvid {

class Encoder : public Codec {
 public:
  explicit Encoder(int dev) : Codec(Kind::Encoder, dev) {}
  ~Encoder() override;

  hxError_t configure(const hxVPUEncParamterType* p);  // hxSetEncAll
  hxError_t set_advanced(const void* value);           // hxSetEncAdvancedConfig
  hxError_t set_vui(const void* value);                // hxSetVuiParam
  hxError_t set_bit_rate_window(const void* value);    // hxSetEncBitRateWindow
  hxError_t put(const hxVpuFrameInfo* f);              // a picture, or the end (len 0)

 private:
  int process(Input& in) override;
  int flush() override;
  int drain();
  // avcodec_send_frame, with what the codec throws caught.
  int send(const AVFrame* frame);
  // What a call of the codec that answered `rc` leaves (see encoder.cpp).
  void after_call(int rc);
  void throttle();
  int open_codec();

  // Worker only (after configure).
  AvOwner<AVCodecContext> ctx_;
  const AVCodec* codec_ = nullptr;
  bool opened_ = false;                          // the codec is open (SVT-AV1: from its first picture)
  bool open_failed_ = false;                     // it refused to open: every later picture fails at once
  bool left_behind_ = false;                     // its open never returned: ctx_ is not ours to touch
  int open_error_ = hxErrorVpuCodecUnsupported;  // what those pictures answer
  // A call of the codec failed for memory (or threw: its own allocation
  // failed): its state is unknown, so it is not called again and every later
  // picture fails as out of memory.
  bool broken_ = false;
  bool fed_ = false;  // a picture reached the codec
  AvOwner<AVPacket> pkt_;
  // The packets read whole (SVT-AV1 writes a frame without its tile data,
  // and says nothing, when its own allocation failed on one of its threads).
  avshared::PacketCheck check_;
  SwsContext* sws_ = nullptr;  // submitters, under put_mu_
  std::mutex put_mu_;
  Clock::time_point next_slot_{};

  // Under mu_.
  hxVPUEncParamterType cfg_{};
  hxVpuEncVuiParam vui_{};
  bool have_vui_ = false;
  int64_t pts_ = 0;
};

}  // namespace hxvid
