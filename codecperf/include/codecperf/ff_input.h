// Container input of codecmill: the demuxer, the process-wide packet pool,
// the bitstream filter and the filter-graph holder shared with the encoders.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "avshared/logwatch.h"
#include "codecperf/input_faults.h"
#include "codecperf/object_pool.h"
#include "codecperf/stage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

// Reusable AVPackets. Handed-out packets go back (unreferenced) when their last
// holder lets go; the pool lives until the process ends.
class avpacketpool {
 public:
  avpacketpool() = default;
  avpacketpool(const avpacketpool&) = delete;
  avpacketpool& operator=(const avpacketpool&) = delete;
  virtual ~avpacketpool();
  std::shared_ptr<AVPacket> CreatePacket();
  // CreatePacket on g_avpacketpool.
  static std::shared_ptr<AVPacket> CreateAvpacket();
  void RebackInputFrame(AVPacket* packet);
  size_t FreeCount();

 private:
  std::mutex lock_;
  std::vector<AVPacket*> free_;
  size_t blocks_ = 0;  // made so far
};
// Never destroyed: packets dropped by other globals' destructors at exit still
// find their pool.
extern avpacketpool& g_avpacketpool;

// An image over an AVFrame taken from a filter graph. The AVFrame (in `addr`)
// is the pooled object's lasting resource.
class ff_AvframeQv : public QVImage {
 public:
  ff_AvframeQv() : QVImage(KeepAddr{}), holds_frame(false) {}
  ~ff_AvframeQv() override;
  uint8_t* Addr() override;
  uint32_t Len() override;
  AVFrame* frame() const { return static_cast<AVFrame*>(addr); }
  static void OnceInit(ff_AvframeQv* image);
  static void Release(ff_AvframeQv* image);

  bool holds_frame;
};

// Picture bytes of an FFmpeg frame (0 for none, or when FFmpeg cannot size it).
uint32_t frame_bytes(const AVFrame* frame);

// A filter graph from a buffer source "in" to a buffersink "out".
class Graph_FF {
 public:
  Graph_FF() = default;
  Graph_FF(const Graph_FF&) = delete;
  Graph_FF& operator=(const Graph_FF&) = delete;
  virtual ~Graph_FF();
  // 0, or the negated FFmpeg error (-12 when no graph could be allocated).
  int Init_filters(const char* args, const char* filters, std::vector<AVPixelFormat> pix_fmts, AVBufferRef* hw_ctx);
  bool ready() const { return graph != nullptr; }

  AVFilterContext* sink = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterGraph* graph = nullptr;
  AVBufferRef* hw_ref[2] = {nullptr, nullptr};
};

// Bitstream filter for the runtime video decoder.
std::string GetBsfName(AVCodecID id);
extern const std::map<AVCodecID, std::string> bsfnamemap;

class Bsf_ff {
 public:
  Bsf_ff() = default;
  Bsf_ff(const Bsf_ff&) = delete;
  Bsf_ff& operator=(const Bsf_ff&) = delete;
  ~Bsf_ff();
  // 0, -1 when the codec has no filter, or the negated FFmpeg error.
  int Init(AVCodecParameters* par);
  // Negated av_bsf_send_packet result; an empty pointer ends the stream.
  int SendPacket(std::shared_ptr<AVPacket> packet);
  // The next packet out, or empty with the filter's answer in `error` (when
  // given).
  std::shared_ptr<AVPacket> ReadPacket(int* error = nullptr);
  std::shared_ptr<AVPacket> CreateQvimage();
  int TransPacket(std::shared_ptr<AVPacket> packet, std::vector<std::shared_ptr<AVPacket>>& out);

  AVBSFContext* ctx = nullptr;
  std::string name;
};

enum DemuxStatus : int { DEMUX_INIT = 0, DEMUX_OPEN = 1, DEMUX_END = 2 };

class yuvframeHxbuf;   // a picture in pinned runtime host memory (yuvread.h)
class EnginePictures;  // their layout (yuvread.h)
struct ReaderFacts;    // what sets the input's reader apart (reader_facts.h)

// What one pass over the input has read so far. Started afresh in one place
// (demuxer::StartPass), at the open and at every rewind.
struct DemuxPass {
  int index = 0;          // 0 for the first pass
  long packets = 0;       // of the chosen stream handed out
  int64_t bytes = 0;      // carried by those packets
  int64_t end_byte = -1;  // where the latest-ending of them ends in the file (-1: none says)
  int failed_reads = 0;   // reads that failed and were asked again
  int failing_reads = 0;  // the latest of them in a row (none since a read went through)
  int read_error = 0;     // the latest one's error
  // Where its latest-ending packet ends (stream time, before the pass's
  // offset).
  int64_t end_time = AV_NOPTS_VALUE;
  // Each packet's time and how long it lasts (stream time, before the
  // pass's offset), kept where a reader may skip packets without a word
  // (demuxer::SettleGaps); `times_kept` false once one could not be kept.
  std::vector<std::pair<int64_t, int64_t>> times;
  bool times_kept = true;
};

class demuxer {
 public:
  demuxer();
  demuxer(const demuxer&) = delete;
  demuxer& operator=(const demuxer&) = delete;
  ~demuxer();

  bool OpenFile(std::string name, int device, bool filter);
  int InitBsf();
  int64_t Bitrate();
  std::shared_ptr<AVPacket> ReadPacket_In();
  std::shared_ptr<AVPacket> ReadPacket();
  std::shared_ptr<QVImage> ReadFrameEx();
  std::shared_ptr<QVImage> Read2DFrame();
  int InitFilters(AVPixelFormat format, int width, int height, int device);
  // The pass the latest packet handed out belongs to (0 for the first): the
  // input thread ends each pass's stream before it hands on the next pass's
  // first packet.
  int Pass() const { return pass_.index; }

  Bsf_ff* bsf = nullptr;
  Graph_FF upload;
  AVFrame* input_frame = nullptr;
  // Held by pointer: pictures still out when the demuxer goes (queued in an
  // encoder that outlives it) keep the pool until the last comes back.
  std::unique_ptr<ObjectPoolNoCons<ff_AvframeQv>> image_pool;
  AVFormatContext* fmt_ctx = nullptr;
  int stream_index = -1;
  AVCodecParameters* codecpar = nullptr;
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  float frame_rate = 0;
  std::atomic<int> loop{1};  // passes over the file still allowed
  int64_t pts_offset = 0, dts_offset = 0;
  int64_t last_pts = 0, last_dts = 0;
  std::atomic<int> status{DEMUX_INIT};
  // Pinned pictures of the runtime path (Read2DFrame), created on the first
  // one. Shared with the pictures handed out, which may outlive the demuxer.
  std::shared_ptr<ObjPool_nocons<yuvframeHxbuf>> pinned_pool;
  // Their layout: the picture's own, or one the engine takes.
  std::unique_ptr<EnginePictures> engine_pictures;
  // What the input lost or could not read, said in the run's end report
  // (ReportRunFaults).
  InputFaults faults;

 private:
  // The input ends here: nothing more is read. `cut` when it ended before
  // its end (the run fails). Gives the empty packet the readers hand out.
  std::shared_ptr<AVPacket> EndInput(bool cut);
  // A packet of the chosen stream read: counted in the pass and moved to its
  // pass's time.
  void Account(AVPacket& pkt);
  // A read that failed with `error`: asked again on the next call, or, after
  // kReadAttempts in a row, the end of the input.
  std::shared_ptr<AVPacket> ReadFailed(int error);
  // The end of the file: ends the pass and starts the next one (false when
  // the input ended instead).
  bool NextPass();
  bool Rewind();
  bool SeekToStart();      // the input's first packet comes next
  bool SeekToFirstByte();  // by byte: false when the file could not go back
  void StartPass(int index);
  // At the end of a pass: says and counts what it lost (Settle...).
  void EndPass();
  // At the end of a pass: the reads that failed in it lost nothing when the
  // pass gave every packet the stream holds; else they are counted. A pass
  // shorter than the container's count of its samples with no read failed
  // lost the rest when the reader logged an error (its index could not be
  // built whole) or gave nothing; else an edit list left them out.
  // (True when it said packets of the pass lost, or its failed reads.)
  bool SettleFailedReads();
  // At the end of a pass over an elementary stream file: its packets carry
  // every byte of the file, else the rest was lost.
  void SettleBytes();
  // At the end of a pass: the errors the reader logged in it, said in its
  // own words.
  void SettleReaderErrors();
  // At the end of a pass over a file its reader reads through: the reader
  // reached the file's end, and its packets the end the stream declares.
  // (True when it said the pass short.)
  bool SettleEndOfFile();
  // At the end of a pass over an MKV or WebM file: a gap in its packets'
  // times (more than half a packet's time between one's end and the next)
  // is checked against a second reading of the file, which counts the
  // stream's packets; a variable rate shows such gaps with no packet
  // missing.
  void SettleGaps();
  // The packets of the chosen stream a second reading of the file gives,
  // and the error that ended it before the file's end (else 0).
  std::pair<int64_t, int> CountPackets() const;
  int64_t frame_period_us() const;  // 0 when the rate is not known
  // Whether a packet of an elementary stream file was cut by the parser (the
  // stream's packets are then its pictures).
  bool Parsed(const AVPacket& pkt) const;
  void LostInFilter(const char* call, int error);
  DemuxPass pass_;
  bool bsf_ended_ = false;
  int64_t file_bytes_ = -1;             // of an elementary stream file, else -1
  const ReaderFacts* facts_;            // the reader's row (reader_facts.h): none until the open
  bool reads_through_ = false;          // a reader that reads the file from its start to its end
  bool skips_silently_ = false;         // a reader of a file that may skip packets silently (SettleGaps)
  bool ends_with_packets_ = false;      // a reader whose last packet ends the file
  int64_t counted_packets_ = -1;        // the stream's packets a second reading counted, else -1
  int upload_error_ = 0;                // InitFilters' result at the open
  int64_t first_dts_ = AV_NOPTS_VALUE;  // of the first packet of the first pass (stream time)
  int64_t declared_end_us_ = 0;         // where the stream says it ends, else 0
  std::string name_;
  avshared::Watch logged_;  // errors FFmpeg logged on fmt_ctx or its reader's own contexts
};
