// Raw-file input of codecmill: back-to-back uncompressed frames, uploaded to
// the device through a filter graph (FFmpeg path) or read into pinned runtime
// host memory (runtime path).
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codecperf/ff_input.h"
#include "codecperf/object_pool.h"
#include "codecperf/stage.h"

extern "C" {
#include <libavutil/frame.h>
struct SwsContext;
}

// The one read buffer of the FFmpeg path (`buffer`: a picture as the file
// stores it); `addr` holds its AVFrame, the same picture in FFmpeg's layout.
class yuvframebuf : public QVImage {
 public:
  uint8_t* Addr() override { return buffer; }
  uint32_t Len() override { return size; }
  static bool OnceInit(yuvframebuf* f);
  static void Release(yuvframebuf* f);
  // Copies the picture read into `buffer` into the AVFrame.
  void Fill();

  int pixfmt = 0, width = 0, height = 0;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
};

// A picture in pinned runtime host memory. `addr` stays null when the
// runtime could not allocate it.
class yuvframeHxbuf : public QVImage {
 public:
  yuvframeHxbuf(int pixfmt, int width, int height);
  ~yuvframeHxbuf() override;
  // Gives a picture without memory (its allocation was refused, and the pool
  // hands it out again) its memory: the allocation is asked again, a
  // millisecond apart, by the runtime stages' rule for refusals
  // (refusal.h). 0, or the runtime's code of the last refusal.
  int Allocate();

  int refused_code = 0;  // of the constructor's allocation, when refused
};

// The runtime surface-format code of an FFmpeg pixel-format number.
uint32_t runtime_format_of(int pixfmt);

// The layout in which pictures of `pixfmt` reach the engine's encoders: their
// own when the engine takes it (I420, NV12, I010, P010, the two 10-bit RGB
// ones); any other layout FFmpeg's scaler reads is converted, into I010 when
// its samples are deeper than 8 bits, else into I420; AV_PIX_FMT_NONE when it
// cannot be converted.
int engine_picture_format(int pixfmt);

// Pictures of one layout and size, tightly packed as a file stores them, into
// pinned pictures of the engine's layout (engine_picture_format): copied, or
// converted by libswscale as the FFmpeg path's upload graph converts them.
// Used by one reader thread at a time.
class EnginePictures {
 public:
  EnginePictures(int pixfmt, int width, int height);
  ~EnginePictures();
  EnginePictures(const EnginePictures&) = delete;
  EnginePictures& operator=(const EnginePictures&) = delete;
  int format() const { return to_; }
  bool converts() const { return to_ != from_; }
  // Bytes of one picture as read.
  uint32_t source_bytes() const { return source_bytes_; }
  // The picture at `src` (`size` bytes) into `dst`, a picture of format()
  // and the same size: 0, or a negative FFmpeg error, said in one line (a
  // short picture: AVERROR_INVALIDDATA).
  int Fill(const uint8_t* src, int64_t size, yuvframeHxbuf& dst);

 private:
  int from_, to_, width_, height_;
  uint32_t source_bytes_ = 0;
  SwsContext* sws_ = nullptr;
  AVFrame* in_ = nullptr;   // the picture read, in FFmpeg's own layout
  AVFrame* out_ = nullptr;  // converted, likewise
};

class YUVRead {
 public:
  YUVRead(int pixfmt, int width, int height, std::string file, int device, bool qvs);
  ~YUVRead();
  YUVRead(const YUVRead&) = delete;
  YUVRead& operator=(const YUVRead&) = delete;
  int InitFilters(AVPixelFormat pixfmt, int width, int height, int device);

  int pixfmt;
  int width, height;
  FILE* fp = nullptr;
  std::atomic<int> pts{0};
  Graph_FF graph;
  yuvframebuf frame;
  bool frame_ok = false;
  // Held by pointer: pictures still queued when the reader goes keep it.
  ObjectPoolNoCons<ff_AvframeQv>* ffpool;
  ObjPool_nocons<yuvframeHxbuf> hxpool;
  // Of the runtime path (null on the FFmpeg path).
  std::unique_ptr<EnginePictures> engine_pictures;
  std::vector<uint8_t> read_buffer;  // a picture to convert, as read
  int device;
  bool qvs;
  std::string path;
  int64_t picture_bytes = 0;  // of one picture as the file stores it
  // Set when the reader ended before the end of its file.
  std::atomic<bool> cut_short{false};
  // Whole pictures read from the file, and the bytes after the last of them
  // when the file ends inside a picture (never encoded: the run fails).
  std::atomic<int64_t> pictures_read{0};
  std::atomic<int64_t> left_over{0};
  // Pictures read that the upload graph did not pass on.
  CountedFault lost;
  // The error (a positive errno or FFmpeg code) of an upload graph that could
  // not be built; the input then ends with no picture read.
  std::atomic<int> graph_error{0};
};

struct RunState;

// The run's raw reader (RunState::raw_reader), made and released inside a
// device scope.
void open_raw_input(RunState& run, int pixfmt, int width, int height, const std::string& file, int device, bool qvs);
void close_raw_input(RunState& run);
