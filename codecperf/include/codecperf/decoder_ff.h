// The FFmpeg decoder stage: one platform decoder, fed from a packet queue,
// handing out decoded pictures from a process-wide frame pool.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "avplatform/avplatform.h"
#include "codecperf/stage.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// A decoded picture over a pooled AVFrame (in `addr`).
class AvframeQv : public QVImage {
 public:
  AvframeQv();
  ~AvframeQv() override;
  uint8_t* Addr() override;
  uint32_t Len() override;
  AVFrame* frame() const { return static_cast<AVFrame*>(addr); }

  std::function<void()> release;  // run when the picture goes back to the pool
  bool holds_frame = false;
};

class avframepool {
 public:
  avframepool() = default;
  avframepool(const avframepool&) = delete;
  avframepool& operator=(const avframepool&) = delete;
  virtual ~avframepool();
  std::shared_ptr<AvframeQv> CreatePacket();
  void RebackFrame(AvframeQv* image);
  size_t FreeCount();

 private:
  std::mutex lock_;
  std::vector<AvframeQv*> free_;
  size_t blocks_ = 0;  // made so far
};
// Never destroyed, like the packet pool: pictures may come back from other
// globals' destructors at exit.
extern avframepool& g_avframepool;

// The output format a decoder records for a requested one.
AVPixelFormat recorded_output_format(AVPixelFormat requested);

class decoder_ff : public Decoder_b {
 public:
  explicit decoder_ff(unsigned idx);
  bool OpenDecoder(std::string name, AVCodecParameters* par, AVPixelFormat pixfmt, int device) override;
  bool SendPacket(std::shared_ptr<AVPacket> packet) override;
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>& images) override;
  int HoldeFrameNb() override;
  ~decoder_ff() override;

  std::shared_ptr<QVImage> ReadFrame();
  std::shared_ptr<AVPacket> PopPacket();
  void RebackFrame(std::shared_ptr<AVPacket> packet);
  int SendPack(AVPacket* packet);
  bool beedSendThreadTask();
  bool SetReaseThread();
  bool UnInitlibavEvn();
  void DeuseAvframeNum();

  AVCodecContext* codec_ctx = nullptr;
  std::mutex queue_lock;
  std::list<std::shared_ptr<AVPacket>> packets;
  bool send_task = false;
  // Shared with the release callbacks of the pictures handed out, so a picture
  // dropped after the decoder is gone still has a counter to update.
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);

 private:
  enum class Receive { kPicture, kNone, kEnd };
  // Allocates and opens codec_ctx with what OpenDecoder was given.
  bool OpenCodec();
  // The pass's last picture is out: the codec is opened afresh for the next
  // one; false (said, the decoder ended) when it cannot be.
  bool StartNextPass();
  const AvpCodec* codec_ = nullptr;
  AVCodecParameters* par_ = nullptr;  // a copy of the stream's
  AVPixelFormat pixfmt_ = AV_PIX_FMT_NONE;
  int device_ = 0;
  int passes_ = 1;  // begun (decoder thread)
  // The end of a pass was sent: its pictures come out, then the codec starts
  // again (decoder thread only).
  bool pass_draining_ = false;
  // The end of the input was taken: the codec drains (decoder thread only).
  bool end_taken_ = false;
  Receive ReceiveOne(std::shared_ptr<QVImage>* out);
};
