// The FFmpeg encoder stage: one platform encoder fed by a feeder thread and
// drained by a drainer thread, with an optional upload-and-scale graph.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "codecperf/ff_input.h"
#include "codecperf/object_pool.h"
#include "codecperf/stage.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// An encoded packet over a pooled AVPacket (its lasting resource).
class ffavpacket : public QvPacket {
 public:
  ffavpacket() : holds_packet(false) {}
  ~ffavpacket() override;
  uint8_t* Addr() override;
  uint32_t Len() override;
  static void Init(ffavpacket* p);
  static void Release(ffavpacket* p);

  AVPacket* packet;  // kept across reuse: the constructor leaves it alone
  bool holds_packet;
};

// A scaled frame taken from the scaling graph.
class qvffframe {
 public:
  qvffframe() : holds_frame(false) {}
  virtual ~qvffframe();
  static void CreateFrame(qvffframe* f);
  static void ReleaseFrame(qvffframe* f);

  AVFrame* frame;  // kept across reuse
  bool holds_frame;
};

extern ObjectPoolNoCons<ffavpacket>& ffavpacketpool;
extern ObjectPoolNoCons<qvffframe>& m_encoderffframepool;

class encoderff : public Encoder_b {
 public:
  encoderff() = default;
  bool OpenEncoder(std::string name, int height, int width, float fps, float bitrate, std::string profile,
                   std::string rcm, int rcv, int gop, int pixfmt, int device, int host_output_format,
                   std::string preset, int lookahead) override;
  void SendFrame(std::shared_ptr<QVImage> image) override;
  std::shared_ptr<QvPacket> GetPacket() override;
  int InitFilters(int width, int height, int format, float fps, int device) override;
  // Read once the feeder and drainer threads have been joined.
  bool Opened() const override { return opened && !open_failed.load(); }
  ~encoderff() override;

  void InitDelay(AVBufferRef* frames);
  int SendPacket(AVFrame* frame);
  int SendPacket_en(AVFrame* frame);
  std::shared_ptr<QvPacket> RecvPacket_en();
  void UnInitContext();
  bool BeCanThreadRun();
  void RealseThread();

  std::mutex lock;
  AVCodecContext* codec_ctx = nullptr;
  AVDictionary* options = nullptr;
  bool thread_busy = false;
  Graph_FF graph;
  bool opened = false;
  const struct AvpCodec* encoder = nullptr;
  std::list<std::shared_ptr<QVImage>> pending;
  // A scaled frame the encoder has not taken yet; submitted before the next.
  std::shared_ptr<qvffframe> scaled_pending;

 private:
  bool LazyOpen(AVFrame* frame);
  void OpenFailed(int ret);
  void LeftOut(int ret);
  int Submit(const std::shared_ptr<QVImage>& image);
  int DrainGraph(bool at_end);
  int SubmitNow(const std::shared_ptr<QVImage>& image);
  void TakeFinished();
  void RetryPending();
  void End();
  bool graph_closed_ = false;
  // Packets taken out of the codec by the feeder so that it could go on
  // encoding; GetPacket hands them out first, in order.
  std::deque<std::shared_ptr<QvPacket>> ready_;
};
