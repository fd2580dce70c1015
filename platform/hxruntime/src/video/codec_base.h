// What the video decoder and encoder instances share: one worker thread, a
// bounded input queue (blocking, or busy in non-blocking mode), the ready
// outputs, the end and stop states, and the callbacks, which run only on the
// worker and only while no engine lock is held.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine.h"

extern "C" {
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
}

namespace hxvid {

// Owners of the codec's FFmpeg objects: each frees its object with FFmpeg's
// own call, so a configuration made again lets go of the last one's.
struct AvFree {
  void operator()(AVCodecContext* p) const;
  void operator()(AVCodecParserContext* p) const;
  void operator()(AVPacket* p) const;
  void operator()(AVFrame* p) const;
};
template <class T>
using AvOwner = std::unique_ptr<T, AvFree>;

// One output handed out by GetFrame (a decoded picture or an encoded packet).
struct Output {
  hxVpuFrameInfo info{};
  std::vector<unsigned char> bytes;  // encoder packets: the engine's own copy
  void* buffer = nullptr;            // decoder: the caller's or the engine's buffer
  bool engine_owned = false;
};

class Codec : public Instance {
 public:
  Codec(Kind k, int dev) : Instance(k, dev) {}
  ~Codec() override;

  // Starts the worker (after configuration).
  hxError_t start();
  void shutdown() override;

  // Controls both kinds take; returns false when `code` is not one of them.
  bool common_control(hxVPUControlType code, void* value, hxError_t& rc);

  // hxStopCodecWhenFinish: no more input; the outputs end after the queued
  // input. A second call is a no-op.
  hxError_t finish();
  // hxStopImmediately: queued input is dropped, the task ends with a stop.
  hxError_t stop_now();

  // GetFrame: the next output, or the status of the instance.
  virtual hxError_t get_frame(hxVpuFrameInfo* out);
  // hxFreeOutputFrame.
  virtual hxError_t free_frame(const hxVpuFrameInfo* f);

 protected:
  struct Input {
    std::vector<unsigned char> bytes;  // decoder: the packet
    AVFrame* frame = nullptr;          // encoder: the copied picture
    hxVpuFrameInfo info{};             // as submitted (for the input callback)
    int64_t ticket = 0;
  };
  // Queues one input (waits for room, or busy in non-blocking mode).
  hxError_t submit(Input in, bool wait);
  // Worker steps, run without the lock.
  virtual int process(Input& in) = 0;  // 0 or an error code for the decode-error action
  virtual int flush() = 0;             // end of input: drain the codec; 0 or an error code
  virtual void drop_codec_state() {}   // stop: forget what the codec holds
  virtual void recycle(Output&) {}     // a returned output's buffer (under the lock)
  // Hands an output to GetFrame and announces it (worker only, without the lock).
  void deliver(Output out);
  // Announces a status event (worker only, without the lock).
  void post_event(uint32_t status, uint32_t buff_len);
  void report_error(int code);
  // The registered callbacks (they may be set at any time), and the input
  // callback for a consumed input (worker only, without the lock).
  hxVPUFrameCallback callbacks();
  void input_done(hxVpuFrameInfo& info);
  // True on the instance's worker (inside a callback).
  bool on_worker() const { return std::this_thread::get_id() == worker_id_; }

  std::mutex mu_;
  std::condition_variable cv_;  // any change of the state below
  bool configured_ = false;
  bool non_blocking_ = false;
  bool sync_ = false;
  bool input_ended_ = false;  // finish asked, or the picture limit reached
  bool flushed_ = false;      // the worker has drained the codec
  bool stop_asked_ = false;
  bool ended_ = false;  // the end was announced; sticky
  uint32_t end_status_ = hxVpuTaskEnd;
  bool closing_ = false;
  std::deque<Input> input_;
  size_t input_limit_ = 4;
  int64_t submitted_ = 0, consumed_ = 0;
  std::deque<Output> ready_;
  std::vector<Output> handed_out_;
  hxVPUFrameCallback cb_{};
  hxVPUSpecialCallback error_cb_{}, sps_cb_{};
  uint64_t power_test_ = 0;
  FpsMeter in_fps_, out_fps_;

 private:
  void run();
  std::thread worker_;
  std::thread::id worker_id_;
  bool started_ = false;
};

}  // namespace hxvid
