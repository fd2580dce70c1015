// codecmill's runtime encoder stage (chosen with -qvs) over the runtime's
// video engine.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "codecperf/engine_instance.h"
#include "codecperf/refusal.h"
#include "codecperf/stage.h"
#include "hx/hx_video.h"

std::shared_ptr<Encoder_b> make_runtime_encoder();

extern const std::map<std::string, int> qvpresetmap;
extern const std::map<std::string, int> qvrcmodelmap;
extern const std::map<std::string, int> qvh264profilemap;
extern const std::map<std::string, int> qvhevcprofilemap;
extern const std::map<std::string, int> qvav1profilemap;
int TransStrToQvProfile(hxVPUCodecType type, std::string profile);
// Picture type and padding format of the encoder for an FFmpeg pixel format.
void encoder_picture_type(int pixfmt, uint32_t& picture_type, int32_t& padding_pixfmt);

class QvFrameEnc : public QvPacket {
 public:
  explicit QvFrameEnc(std::shared_ptr<EncodeInstance> instance);
  ~QvFrameEnc() override;
  uint8_t* Addr() override { return static_cast<uint8_t*>(info.addr); }
  uint32_t Len() override { return info.len; }

  hxVpuFrameInfo info;
  bool held;
  // The instance the packet came from: once the encoder closed it, the
  // packet goes back to no instance.
  std::shared_ptr<EncodeInstance> instance;
};

class Encoder_Qv : public Encoder_b {
 public:
  Encoder_Qv();
  ~Encoder_Qv() override;
  bool OpenEncoder(std::string name, int height, int width, float fps, float bitrate, std::string profile,
                   std::string rcm, int rcv, int gop, int pixfmt, int device, int host_output_format,
                   std::string preset, int lookahead) override;
  void SendFrame(std::shared_ptr<QVImage> image) override;
  std::shared_ptr<QvPacket> GetPacket() override;
  int InitFilters(int, int, int, float, int) override { return 0; }
  void ReleaseInbufData(void* addr);
  void SendFrame_in(std::shared_ptr<QVImage> picture);
  // Output-callback work: fetch the packets ready or note the end.
  void OnOutput(hxVpuFrameInfo* info);
  // Fetches every packet the engine has ready, in order, and notes the end
  // (the output callback, and the drainer after a refused fetch). A refused
  // fetch is asked again by the drainer; refused kEndAttempts times in a
  // row, the encoder ends.
  void FetchPackets();
  // A failure the engine reported through its error action: counted in
  // `failed`, the first of each code said at once.
  void OnEncodeError(int code);
  // Memory ran out on the engine's callback thread: the encoder ends with a
  // line naming `where`.
  void OutOfMemory(const char* where);
  // Submits the all-zero end record while it is pending.
  void SubmitEnd();

  int device = 0;
  std::shared_ptr<EncodeInstance> instance;  // opened by OpenEncoder, closed with the stage
  hxVpuFrameInfo frameinfo{};
  std::mutex inflight_lock;
  std::map<void*, std::shared_ptr<QVImage>> inflight;
  std::mutex packet_lock;
  std::deque<std::shared_ptr<QvFrameEnc>> packets;
  hxVPUEncParamterType params{};
  hxVPUDecodeErrorParameter encode_error{};  // the error action's record
  // The end record, refused so far, is submitted again by the drainer.
  std::mutex end_lock;
  std::atomic<bool> end_pending{false};
  RefusalCount end_refusals{"encoder"};  // guarded by end_lock
  // One fetch at a time, so that the packets keep their order.
  std::mutex fetch_lock;
  std::atomic<bool> fetch_owed{false};
  RefusalCount fetch_refusals{"encoder"};  // guarded by fetch_lock
};
