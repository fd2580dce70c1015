// The runtime video back ends of codecmill (chosen with -qvs): a decoder and
// an encoder stage over the runtime's video engine.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecperf/object_pool.h"
#include "codecperf/stage.h"
#include "hx/hx_video.h"

// Initialises the GPU runtime once for the run.
void runtime_init();
std::shared_ptr<Decoder_b> make_runtime_decoder(unsigned index);
std::shared_ptr<Encoder_b> make_runtime_encoder();

// ---- decoder ----

extern const std::map<std::string, int> hxcodectype_map;

class Decoder_QV;

// One frame fetched from the runtime decoder; given back when destroyed.
struct qvvpuframe {
  qvvpuframe(hxVPUInst inst, Decoder_QV* decoder);
  virtual ~qvvpuframe();
  hxVpuFrameInfo info;
  hxVPUInst inst;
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
  bool GetFreeBuff(hxVpuUserData& user);
  void ReleaseDpbBuff();
  void RebackBuff(void* addr);
  std::shared_ptr<qvvpuframe> GetFreeVpuFrame();
  std::shared_ptr<AVPacket> PopPacket();
  void RebackFrame(std::shared_ptr<AVPacket> packet);
  bool SendPacket_in(std::shared_ptr<AVPacket> packet);

  struct DpbEntry {
    void* addr = nullptr;
    uint32_t size = 0;
    std::atomic<uint8_t> in_use{0};
  };
  // Gives an entry's buffer back to the runtime (dpb_lock held).
  void FreeDpbEntry(DpbEntry& e);

  int dev_id = 0;
  hxVPUInst inst = nullptr;
  hxVPUDecParameterType dec_config{};
  hxVpuFrameInfo in_frame{};
  std::mutex dpb_lock;
  // Frame handles; the pool is shared by the decoders and outlives them. A
  // handle names its decoder by pointer: the run releases every picture (the
  // encoders go first) before it destroys the decoders.
  ObjectPool<qvvpuframe>& frame_pool;
  std::string codec_name;
  std::atomic<int64_t> image_seq{0};
  std::mutex queue_lock;
  std::list<std::shared_ptr<AVPacket>> packets;
  uint32_t host_dpb = 0;
  int dpb_count = 2;  // grows when the pictures outgrow every buffer
  std::deque<DpbEntry> dpb;
  std::atomic<uint64_t> dpb_size{0};
  std::vector<std::shared_ptr<QVImage>> ready_images;
  // Refusals of the end of the stream in a row (decoder thread only).
  int end_refusals = 0;
};

// ---- encoder ----

extern const std::map<std::string, int> qvencodenametype;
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
  explicit QvFrameEnc(void* instance);
  ~QvFrameEnc() override;
  uint8_t* Addr() override { return static_cast<uint8_t*>(info.addr); }
  uint32_t Len() override { return info.len; }

  hxVpuFrameInfo info;
  bool held;
  void* instance;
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
  // Output-callback work: fetch one packet or note the end.
  void OnOutput(hxVpuFrameInfo* info);
  // Submits the all-zero end record while it is pending.
  void SubmitEnd();

  int device = 0;
  hxVPUInst instance = nullptr;
  hxVpuFrameInfo frameinfo{};
  std::mutex inflight_lock;
  std::map<void*, std::shared_ptr<QVImage>> inflight;
  std::mutex packet_lock;
  std::deque<std::shared_ptr<QvFrameEnc>> packets;
  hxVPUEncParamterType params{};
  // The end record, refused so far, is submitted again by the drainer.
  std::mutex end_lock;
  std::atomic<bool> end_pending{false};
  int end_refusals = 0;  // guarded by end_lock
};
