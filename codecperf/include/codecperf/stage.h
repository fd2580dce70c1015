// Stage interfaces of codecmill: the rate counter, the image and packet bases,
// the decoder and encoder stage interfaces, the wrappers that bind a stage to
// its output file, and the (empty) runtime device scope.
//
// Everything that crosses threads is held by std::shared_ptr; pooled images and
// packets go back to their pool through the shared pointer's deleter
// (object_pool.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avshared/owed_pictures.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecParameters;
struct AVPacket;
struct AVBufferRef;

// Rate counter of one stage direction. `count` and `stopped` are read by the
// statistics thread without a lock; the two times are atomics as well so that a
// late read only shifts a printed rate.
struct st_numb {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> start;  // steady-clock ns of the first counted item
  std::atomic<int32_t> stopped{0};
  std::atomic<int64_t> stop{0};  // steady-clock ns at which `stopped` was set

  st_numb();
  st_numb(const st_numb&) = delete;
  st_numb& operator=(const st_numb&) = delete;

  // Counts one item; the first one restarts the clock.
  void Add();
  // Freezes the rate: the direction has finished.
  void Stop();
  // Back to a fresh counter (a new run in the same process).
  void Reset();
  // Items per second, rounded half away from zero; 0 when no time has passed.
  int64_t presecondnb() const;

  static int64_t NowNs();
};

// Runtime surface-format codes carried in QVImage::format.
enum : uint32_t {
  QV_FMT_RGB10 = 6,
  QV_FMT_I420 = 21,
  QV_FMT_NV12 = 22,
  QV_FMT_P010 = 26,
  QV_FMT_I010 = 28,
};

// One picture in host, device or FFmpeg memory. A value-initialised QVImage
// (every field 0, `addr` null) is the end-of-stream marker towards encoders.
class QVImage {
 public:
  QVImage();
  virtual ~QVImage();
  virtual uint8_t* Addr();
  virtual uint32_t Len();

  int64_t index;
  uint32_t is_runtime;
  void* addr;  // buffer for runtime images, AVFrame* for FFmpeg images
  uint32_t len;
  uint32_t format;
  uint32_t width, height;
  uint8_t* data[3];
  uint32_t line_size[3];
  uint32_t stride[3];
  uint32_t mem_type;

 protected:
  // For pooled images whose `addr` is a lasting resource kept across reuse:
  // clears every field except `addr`.
  struct KeepAddr {};
  explicit QVImage(KeepAddr);
};

// The end-of-stream marker: a plain QVImage with every field zero.
std::shared_ptr<QVImage> MakeEndImage();
inline bool IsEndImage(const std::shared_ptr<QVImage>& img) { return !img || img->addr == nullptr; }

// One encoded packet.
class QvPacket {
 public:
  QvPacket();
  virtual ~QvPacket();
  virtual uint8_t* Addr() = 0;
  virtual uint32_t Len() = 0;

  uint32_t tag;  // 1 for the runtime encoder's packets
};

// A counted fault: items (packets, pictures, reads) of one kind that failed,
// with the code of the latest failure (0: none given). Any thread may count;
// the run says every record counted after its end, and fails.
struct CountedFault {
  std::atomic<int64_t> count{0};
  std::atomic<int> code{0};
  // Counts `n` items that failed with `error`; true for the first and for one
  // whose code differs from the latest before it: worth a line at once.
  bool Add(int error, int64_t n = 1) {
    const bool first = count.fetch_add(n) == 0;
    return code.exchange(error) != error || first;
  }
};

// Between two passes over the input (-stream_loop): an empty packet that ends
// the pass's stream. The decoder gives every picture the pass owes and starts
// again as at the stream's start, so each pass decodes as the file alone
// does (a stream that begins at a CRA or a recovery point, say).
std::shared_ptr<AVPacket> MakePassEnd();
bool IsPassEnd(const AVPacket* packet);

enum DecoderStatus : int { D_INIT = 0, D_OPEN = 1, D_FLUSH = 2, D_END = 3 };
enum EncoderStatus : int { E_INIT = 0, E_READY = 1, E_RUN = 2, E_FLUSH = 3, E_END = 4 };

// Decoder stage interface. `status` is read by the main thread while the
// decoder thread writes it, hence atomic.
class Decoder_b {
 public:
  explicit Decoder_b(unsigned idx = 0) : index(idx) {}
  virtual bool OpenDecoder(std::string name, AVCodecParameters* par, AVPixelFormat pixfmt, int device) = 0;
  // An empty packet (null data, size 0) marks the end of the input.
  virtual bool SendPacket(std::shared_ptr<AVPacket> packet) = 0;
  // Appends every picture finished since the last call; `out` comes in empty.
  virtual void DoDecoding(std::vector<std::shared_ptr<QVImage>>& out) = 0;
  // Decoded images handed out and not yet back.
  virtual int HoldeFrameNb() { return 1; }
  virtual ~Decoder_b() = default;

  st_numb send_stat;   // packets accepted by the codec
  st_numb frame_stat;  // images produced
  std::atomic<int> status{D_INIT};
  // Pictures the codec could not give (a failed fetch): the run fails and
  // says them, whatever else the stage delivered.
  CountedFault errors;
  // Pictures the codec gave but marked damaged (errors concealed): delivered
  // all the same, and said; the run fails.
  std::atomic<int64_t> damaged{0};
  // Decode errors the runtime engine reported (its error action): each a
  // picture it delivered damaged or one it could not decode.
  CountedFault engine_errors;
  // Set when the stage ended without finishing its input (an end refused
  // for good).
  std::atomic<int> cut_short{0};
  // Data packets handed to the stage, and those the codec refused (dropped):
  // the run fails and says what they cost.
  std::atomic<int64_t> packets_in{0};
  CountedFault refused;
  // Of the packets handed in, those that owe a picture (avshared's rule:
  // not the discarded ones, nor those no decoder gives a picture for). The
  // pictures of these that never came out fail the run.
  std::atomic<int64_t> pictures_due{0};
  // Counts a data packet handed in (SendPacket); the end of a pass starts the
  // rule afresh. The input thread hands the packets in, in order.
  void CountPacket(const AVPacket& packet);
  // The stream's rule, set at open (OwedPicturesOf).
  avshared::OwedPictures owed;
  unsigned index;
};

// The rule of the pictures a stream decoded by `name` owes (its parameters,
// when given, hold the codec and the NAL units' length size).
avshared::OwedPictures OwedPicturesOf(const std::string& name, const AVCodecParameters* par);

// Encoder stage interface.
class Encoder_b {
 public:
  virtual bool OpenEncoder(std::string name, int height, int width, float fps, float bitrate, std::string profile,
                           std::string rcm, int rcv, int gop, int pixfmt, int device, int host_output_format,
                           std::string preset, int lookahead) = 0;
  // Queues or submits one picture; the end marker ends the input.
  virtual void SendFrame(std::shared_ptr<QVImage> image) = 0;
  // At most one finished packet, or empty when none is ready.
  virtual std::shared_ptr<QvPacket> GetPacket() = 0;
  // Scaling path from width x height pictures of FFmpeg format `format`.
  virtual int InitFilters(int width, int height, int format, float fps, int device);
  virtual void SetHwCtx(AVBufferRef* ctx);
  // Whether the codec was opened (an FFmpeg encoder opens on its first
  // picture): an encoder that never opened leaves no output file.
  virtual bool Opened() const { return true; }
  virtual ~Encoder_b() = default;

  st_numb send_stat;  // pictures accepted
  std::atomic<int> status{E_INIT};
  st_numb frame_stat;  // packets produced
  // Pictures not encoded because their size is not the encoder's.
  std::atomic<int64_t> dropped{0};
  // Pictures the codec refused: not encoded.
  CountedFault refused;
  // Failures the engine reported for pictures it had taken (its error
  // action): the run fails and says them.
  CountedFault failed;
  // Set when the stage ended without finishing its input (an end refused
  // for good).
  std::atomic<int> cut_short{0};
  std::string name;
  // Set when the codec could not be opened after all (an FFmpeg encoder
  // opens on its first picture): the run counts it with those that failed
  // to open.
  std::atomic<int> open_failed{0};
};

// An output file, opened "w+b"; a failed open leaves `fp` null and writes
// nothing.
class WriteFiles {
 public:
  explicit WriteFiles(std::string name);
  ~WriteFiles();
  WriteFiles(const WriteFiles&) = delete;
  WriteFiles& operator=(const WriteFiles&) = delete;
  // Writes exactly `len` bytes; false when there is no file or it fails.
  bool Write(const void* data, size_t len);
  // Closes and removes the file: its stage never ran, so it has nothing to hold.
  void Discard();
  // Once the writers are done: flushes the file and says why it does not hold
  // all that was written to it ("could not be opened (...)"), or "" when it does.
  std::string Fault();

  std::string name;
  FILE* fp = nullptr;

 private:
  void KeepWriteError();             // keeps errno unless an earlier write failed
  int open_error_ = 0;               // errno of a failed open
  std::atomic<int> write_error_{0};  // errno of the first failed write
};

struct Decoder_W {
  std::shared_ptr<Decoder_b> decoder;
  std::shared_ptr<WriteFiles> file;
};

struct Encoder {
  std::mutex lock;
  std::deque<std::shared_ptr<QVImage>> queue;  // guarded by `lock`
  std::shared_ptr<Encoder_b> encoder;
  std::shared_ptr<WriteFiles> file;
};

// Image-conversion helpers of the runtime video path. This program has no
// two-dimensional engine, so each returns an empty image.
struct ImgHWCF {
  uint32_t format;  // runtime surface-format code
  int width;
  int height;
};
std::shared_ptr<QVImage> ConvertScaling(std::shared_ptr<QVImage> image, ImgHWCF target);
std::shared_ptr<QVImage> TransData(const uint8_t* buffer, int size, int width, int height, uint32_t format);
std::shared_ptr<QVImage> TransDataH2D(const uint8_t* buffer, int size, int width, int height, uint32_t format);

// Device scope of the runtime-video stages. It does nothing in this program:
// the scope object selects nothing and the registry stays empty.
namespace ODUNA_AI_CODEC {
struct HXctx_st;
class qvndev {
 public:
  explicit qvndev(int device) : device_(device) {}
  int device() const { return device_; }

 private:
  int device_;
};
class devs {
 public:
  void ClearDevices() {}
  std::map<int, HXctx_st*> table;
};
extern devs g_r40dev;
}  // namespace ODUNA_AI_CODEC
