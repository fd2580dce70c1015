// codecmill's runtime decoder stage (chosen with -qvs) over the runtime's
// video engine.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecperf/engine_instance.h"
#include "codecperf/object_pool.h"
#include "codecperf/refusal.h"
#include "codecperf/runtime_output_buffers.h"
#include "codecperf/stage.h"
#include "hx/hx_video.h"

std::shared_ptr<Decoder_b> make_runtime_decoder(unsigned index);

// The FFmpeg pixel format of the pictures a runtime decoder opened with
// `pixfmt` hands out: planar I420 for AV_PIX_FMT_YUV420P10LE, NV12 for any
// other. The engine writes every stream, a 10-bit one too, in that layout, so
// the runtime encoders of its channel are opened for it.
AVPixelFormat runtime_decoder_picture_format(AVPixelFormat pixfmt);

class Decoder_QV;

// One frame fetched from the runtime decoder; given back when destroyed.
struct qvvpuframe {
  qvvpuframe(std::shared_ptr<DecodeInstance> instance, Decoder_QV* decoder);
  virtual ~qvvpuframe();
  hxVpuFrameInfo info;
  // The instance the frame came from, kept open until the frame is back (a
  // pass that ended has its own instance).
  std::shared_ptr<DecodeInstance> instance;
  Decoder_QV* decoder;
};

class MImage_qvh : public QVImage {
 public:
  uint8_t* Addr() override { return static_cast<uint8_t*>(addr); }
  uint32_t Len() override { return len; }
};

class DQVImage_msh : public MImage_qvh {
 public:
  ~DQVImage_msh() override { frame.reset(); }
  std::shared_ptr<qvvpuframe> frame;
};

class Decoder_QV : public Decoder_b {
 public:
  explicit Decoder_QV(unsigned idx);
  ~Decoder_QV() override;
  bool OpenDecoder(std::string name, AVCodecParameters* par, AVPixelFormat pixfmt, int device) override;
  bool SendPacket(std::shared_ptr<AVPacket> packet) override;
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>& out) override;

  void ReadFrame(uint32_t size);
  int64_t CreateImageIndex() { return image_seq.fetch_add(1); }
  bool CloseQvDecoder();
  // Fetches every output the engine has ready, in order (the output callback,
  // and the decoder thread after a refused fetch).
  void FetchReady(uint32_t size);
  // A decode error the engine reported (its error callback): counted as a
  // refused packet.
  void OnDecodeError(int code);
  // Memory ran out on the engine's callback thread: the decoder ends with a
  // line naming `where`.
  void OutOfMemory(const char* where);
  // A frame of this decoder is back from its last holder: its buffer is free
  // again and goes to the engine when it waits for one; the frame goes back
  // to its instance.
  void FrameBack(qvvpuframe& frame);
  // The instance of the current pass (null before the open and after the
  // close).
  std::shared_ptr<DecodeInstance> Instance() const { return instance.load(); }
  // The stream's parameter sets as handed to the engine with the first packet.
  const std::vector<uint8_t>& ParameterSets() const { return parameter_sets; }

 private:
  // An engine instance opened and configured for the stream (the
  // configuration of OpenDecoder) into `out`; hxSuccess, or the refused
  // call's code, named in `call` (nothing opened is left open).
  hxError_t OpenInstance(std::shared_ptr<DecodeInstance>& out, const char*& call);
  // The pass's task has ended: the next pass runs on a fresh instance, as the
  // stream's start does (decoder thread).
  void StartNextPass();
  // Hands a free output buffer to the engine. hxSuccess; hxErrorNotReady when
  // every buffer is out (one comes back with its picture) or the decoder is
  // closed; or the code of the refused call, named in `call`.
  hxError_t HandOverBuffer(const char*& call);
  // A fetch step the engine refused (a fetch, or a buffer's allocation or
  // hand-over): asked again from the decoder thread; refused kEndAttempts
  // times in a row, the decoder ends (fetch_lock held).
  void FetchRefused(const char* call, hxError_t code);
  // The decoder ends before the end of its stream; false (for the caller's
  // answer).
  bool EndCutShort();
  std::shared_ptr<qvvpuframe> GetFreeVpuFrame();
  std::shared_ptr<AVPacket> PopPacket();
  void RebackFrame(std::shared_ptr<AVPacket> packet);
  bool SendPacket_in(std::shared_ptr<AVPacket> packet);

  int dev_id = 0;
  // The instance of the current pass: replaced (StartNextPass) and cleared
  // (CloseQvDecoder) while frames are given back from other threads.
  std::atomic<std::shared_ptr<DecodeInstance>> instance;
  hxVPUDecParameterType dec_config{};
  hxVpuFrameInfo in_frame{};
  hxVPUDecodeErrorParameter decode_error{};  // the error callback's record
  // Frame handles; the pool is shared by the decoders and outlives them. A
  // handle names its decoder by pointer: the run releases every picture (the
  // encoders go first) before it destroys the decoders.
  ObjectPool<qvvpuframe>& frame_pool;
  std::string codec_name;
  std::atomic<int64_t> image_seq{0};
  std::mutex queue_lock;
  std::list<std::shared_ptr<AVPacket>> packets;
  OutputBuffers buffers;
  std::vector<std::shared_ptr<QVImage>> ready_images;
  // The stream's parameter sets as Annex B units (from its configuration
  // record), handed to the engine before its first packet: a stream that
  // begins at a key picture other than an IDR carries none of its own.
  std::vector<uint8_t> parameter_sets;
  bool parameter_sets_sent = false;
  std::vector<uint8_t> first_packet;  // the sets and the first packet, as submitted
  // Refusals of the end of the stream in a row (decoder thread only).
  RefusalCount end_refusals;
  // Non-busy refusals of a packet in a row (decoder thread only).
  RefusalCount put_refusals;
  // One fetch at a time, so that the pictures keep their order.
  std::mutex fetch_lock;
  // A fetch was refused (or a buffer could not be handed over): the decoder
  // thread asks again.
  std::atomic<bool> fetch_owed{false};
  RefusalCount fetch_refusals;  // guarded by fetch_lock
  // Between two passes: the end of the pass was asked of the engine (kEnding)
  // and the engine announced it (kEnded, under fetch_lock); the next pass
  // then starts on a new instance.
  enum PassState : int { kRunning, kEnding, kEnded };
  std::atomic<int> pass_state{kRunning};
  int passes = 1;  // begun (decoder thread)
};
