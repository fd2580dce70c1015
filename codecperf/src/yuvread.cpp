// Raw YUV input: the reader, its two picture kinds and the raw input thread.
#include "codecperf/yuvread.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/codecmill.h"
#include "codecperf/refusal.h"
#include "hx/hx_runtime.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

bool yuvframebuf::OnceInit(yuvframebuf* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->pixfmt);
  // Alignment 1 gives the packed size the file stores: yuv420p at 1920x1080 is 1920 * 1080 * 1.5 =
  // 3110400 bytes.
  int bytes = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  if (bytes <= 0) return false;
  f->size = static_cast<uint32_t>(bytes);
  // A picture is read as the file stores it (planes back to back) and copied
  // line by line into a picture of FFmpeg's own layout: FFmpeg's filters read
  // past a line's last pixel and past the last line.
  AVFrame* frame = av_frame_alloc();
  f->buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytes)));
  if (frame) {
    frame->format = f->pixfmt;
    frame->width = f->width;
    frame->height = f->height;
  }
  // Alignment 0 lets FFmpeg pick its own line padding; on any failure both allocations are freed,
  // leaving nothing for Release.
  if (!frame || !f->buffer || av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    av_freep(&f->buffer);
    return false;
  }
  // addr holds the AVFrame, and buffer holds the packed bytes read from the file.
  f->addr = frame;
  std::printf("create bufsize %d\n", bytes);
  return true;
}

void yuvframebuf::Release(yuvframebuf* f) {
  auto* frame = static_cast<AVFrame*>(f->addr);
  // Both frees accept null, so Release also works on a buffer whose OnceInit failed.
  if (frame) av_frame_free(&frame);
  f->addr = nullptr;
  av_freep(&f->buffer);
}

// The picture read into `buffer` as the picture of `addr`.
void yuvframebuf::Fill() {
  auto* frame = static_cast<AVFrame*>(addr);
  const auto fmt = static_cast<AVPixelFormat>(pixfmt);
  uint8_t* planes[4] = {};
  int lines[4] = {};
  // Plane pointers and line sizes are computed into the packed buffer, then each plane is copied
  // line by line into the padded frame.
  av_image_fill_arrays(planes, lines, buffer, fmt, width, height, 1);
  av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(planes), lines, fmt, width, height);
}

uint32_t runtime_format_of(int pixfmt) {
  switch (pixfmt) {
    case AV_PIX_FMT_NV12:
      return QV_FMT_NV12;
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_YUV420P10BE:
      return QV_FMT_I010;
    case AV_PIX_FMT_P010LE:
    case AV_PIX_FMT_P010BE:
      return QV_FMT_P010;
    case kPixfmtR10G10B10A2:
    case kPixfmtB10G10R10A2:
      return QV_FMT_RGB10;
    default:
      // Any format not listed, yuv420p among them, maps to QV_FMT_I420.
      return QV_FMT_I420;
  }
}

int engine_picture_format(int pixfmt) {
  switch (pixfmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_P010LE:
    case kPixfmtR10G10B10A2:
    case kPixfmtB10G10R10A2:
      // Formats the engine takes are passed through unchanged.
      return pixfmt;
    default:
      break;
  }
  const auto fmt = static_cast<AVPixelFormat>(pixfmt);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
  if (!desc || !sws_isSupportedInput(fmt)) return AV_PIX_FMT_NONE;
  // Other formats swscale can read become 8- or 10-bit 4:2:0 by first-component depth: yuv422p
  // gives yuv420p, and yuv420p10be gives yuv420p10le. Unreadable ones give AV_PIX_FMT_NONE.
  return desc->comp[0].depth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}

namespace {
// A picture in FFmpeg's own layout (padded lines and planes: the scaler reads
// and writes past a line's last pixel), or null.
AVFrame* scaler_picture(int pixfmt, int width, int height) {
  AVFrame* f = av_frame_alloc();
  if (!f) return nullptr;
  f->format = pixfmt;
  f->width = width;
  f->height = height;
  // On failure av_frame_free nulls f, so the caller gets null.
  if (av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
  return f;
}
}  // namespace

EnginePictures::EnginePictures(int pixfmt, int width, int height)
    : from_(pixfmt), to_(engine_picture_format(pixfmt)), width_(width), height_(height) {
  const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(pixfmt), width, height, 1);
  // source_bytes_ is the packed size of the source format, or 0 when FFmpeg rejects the format or
  // size.
  source_bytes_ = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
}

EnginePictures::~EnginePictures() {
  sws_freeContext(sws_);
  av_frame_free(&in_);
  av_frame_free(&out_);
}

int EnginePictures::Fill(const uint8_t* src, int64_t size, yuvframeHxbuf& dst) {
  // A read shorter than one packed source picture is refused before anything is written to dst.
  if (size < source_bytes_) {
    std::printf("Error: short picture of %" PRId64 " bytes, %u expected\n", size, source_bytes_);
    return AVERROR_INVALIDDATA;
  }
  if (!converts()) {
    // With no conversion, dst.len bytes are copied, so src must hold at least that many.
    std::memcpy(dst.addr, src, dst.len);
    return 0;
  }
  const auto from = static_cast<AVPixelFormat>(from_), to = static_cast<AVPixelFormat>(to_);
  // Scaler pictures are made on the first call that converts, then reused for every later picture.
  if (!in_) in_ = scaler_picture(from_, width_, height_);
  if (!out_) out_ = scaler_picture(to_, width_, height_);
  // The cached context is returned unchanged while sizes and formats stay the same, so it is built
  // once.
  sws_ = sws_getCachedContext(sws_, width_, height_, from, width_, height_, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
  int error = in_ && out_ && sws_ ? 0 : AVERROR(ENOMEM);
  if (error == 0) {
    uint8_t* planes[4] = {};
    int lines[4] = {};
    av_image_fill_arrays(planes, lines, src, from, width_, height_, 1);
    av_image_copy(in_->data, in_->linesize, const_cast<const uint8_t**>(planes), lines, from, width_, height_);
    // sws_scale returns the number of output lines written, which must equal the full height.
    if (sws_scale(sws_, in_->data, in_->linesize, 0, height_, out_->data, out_->linesize) != height_)
      error = AVERROR(ENOMEM);  // the scaler's only failure past its set-up: its buffers
  }
  if (error == 0) {
    // Packs the padded output into the engine picture with alignment 1; a negative result, for
    // example dst too small, becomes the error.
    const int n = av_image_copy_to_buffer(static_cast<uint8_t*>(dst.addr), static_cast<int>(dst.len), out_->data,
                                          out_->linesize, to, width_, height_, 1);
    if (n < 0) error = n;
  }
  if (error != 0) {
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(why, sizeof why, error);
    std::printf("Error: a %s picture could not be converted to %s for the engine (%s)\n", av_get_pix_fmt_name(from),
                av_get_pix_fmt_name(to), why);
  }
  return error;
}

yuvframeHxbuf::yuvframeHxbuf(int pixfmt, int w, int h) {
  is_runtime = 1;
  int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(pixfmt), w, h, 1);
  // An invalid format or size gives len 0, and no host memory is asked for.
  len = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
  addr = nullptr;
  if (len > 0) {
    const hxError_t r = hxMallocHost(&addr, len, 0);
    if (r != hxSuccess) {
      // A refused allocation keeps its code so Allocate can report it as the first refusal.
      refused_code = static_cast<int>(r);
      addr = nullptr;
    }
  }
  width = static_cast<uint32_t>(w);
  height = static_cast<uint32_t>(h);
  mem_type = 4;
  // format is the runtime code that runtime_format_of maps from the FFmpeg format.
  format = runtime_format_of(pixfmt);
}

int yuvframeHxbuf::Allocate() {
  // The constructor's refusal was the first of the row.
  char call[64];
  std::snprintf(call, sizeof call, "hxMallocHost of %u bytes", len);
  RefusalCount refusals("input");
  hxError_t r = static_cast<hxError_t>(refused_code);
  // The constructor's refusal is recorded first, so it counts toward RefusalCount's limit.
  if (!addr && r != hxSuccess) refusals.Refused(call, static_cast<int>(r));
  // Retries once a millisecond until memory is granted or Refused says to give up.
  while (!addr && len > 0) {
    r = hxMallocHost(&addr, len, 0);
    if (r == hxSuccess && addr) break;
    addr = nullptr;
    if (refusals.Refused(call, static_cast<int>(r))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returns 0 on success, else the last code; hxErrorMemoryAllocation covers success reported with
  // a null address.
  return addr ? 0 : static_cast<int>(r != hxSuccess ? r : hxErrorMemoryAllocation);
}

yuvframeHxbuf::~yuvframeHxbuf() {
  if (addr) hxFreeHost(addr);
  addr = nullptr;
}

YUVRead::YUVRead(int pf, int w, int h, std::string file, int dev, bool use_qvs)
    : pixfmt(pf),
      width(w),
      height(h),
      ffpool(new ObjectPoolNoCons<ff_AvframeQv>(ff_AvframeQv::OnceInit, ff_AvframeQv::Release)),
      device(dev),
      qvs(use_qvs),
      path(file),
      picture_bytes(av_image_get_buffer_size(static_cast<AVPixelFormat>(pf), w, h, 1)) {
  // qvs selects the engine path through EnginePictures; otherwise one reusable FFmpeg frame is
  // prepared, and frame_ok records whether that worked.
  if (!qvs) {
    frame.pixfmt = pixfmt;
    frame.width = width;
    frame.height = height;
    frame_ok = yuvframebuf::OnceInit(&frame);
    if (!frame_ok) std::printf("Error: cannot allocate a %dx%d frame of format %d\n", width, height, pixfmt);
  } else {
    engine_pictures = std::make_unique<EnginePictures>(pixfmt, width, height);
  }
  // A file that cannot be opened leaves fp null, which makes every read return 0 bytes and AtEnd
  // true.
  fp = std::fopen(file.c_str(), "rb");
}

YUVRead::~YUVRead() {
  yuvframebuf::Release(&frame);
  ffpool->DeleteWhenIdle();
  if (fp) std::fclose(fp);
}

int YUVRead::InitFilters(AVPixelFormat pf, int w, int h, int dev) {
  char args[512];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d", w, h, static_cast<int>(pf), 30, 1);
  std::string filters = "hwupload_oduna=device=" + std::to_string(dev);
  std::printf("create filters  %s,%s\n", args, filters.c_str());
  // The graph uploads with hwupload_oduna to the given device and outputs AVP_PIX_FMT_ODUNA.
  return graph.Init_filters(args, filters.c_str(), {AVP_PIX_FMT_ODUNA}, graph.hw_ref[0]);
}

void open_raw_input(RunState& run, int pixfmt, int width, int height, const std::string& file, int device, bool qvs) {
  ODUNA_AI_CODEC::qvndev scope(device);
  run.raw_reader = std::make_shared<YUVRead>(pixfmt, width, height, file, device, qvs);
}

void close_raw_input(RunState& run) {
  if (!run.raw_reader) return;
  // The reader is destroyed inside a device scope, like the one it was created in.
  ODUNA_AI_CODEC::qvndev scope(run.device);
  run.raw_reader.reset();
}

namespace {

void pace(float fps, std::chrono::steady_clock::time_point t) {
  // A rate of zero or below, such as the -1 default, means no waiting.
  if (fps <= 0) return;
  int period = pace_period_ms(static_cast<int>(fps));
  if (period <= 0) return;
  // t is taken before the read, so reading time counts toward the period.
  auto deadline = t + std::chrono::milliseconds(period);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  while (std::chrono::steady_clock::now() < deadline) cv.wait_until(l, deadline);
}

// A missing file, end of file or a read error all end the input.
bool AtEnd(FILE* fp) { return !fp || std::feof(fp) || std::ferror(fp); }

// Counts a read of `got` of a picture's `want` bytes: a whole picture, or
// the part of one the file ends inside.
void count_read(YUVRead& r, size_t got, size_t want) {
  // With want 3110400 and got 1000000, left_over grows by 1000000 and pictures_read is unchanged.
  if (got == want && got > 0)
    r.pictures_read++;
  else if (got > 0)
    r.left_over += static_cast<int64_t>(got);
}

// One frame of the FFmpeg path; false at the end of the input.
bool read_ff_frame(RunState& run, YUVRead& r, float fps, std::chrono::steady_clock::time_point t) {
  if (!r.frame_ok) return false;
  size_t got = r.fp ? std::fread(r.frame.buffer, 1, r.frame.size, r.fp) : 0;
  count_read(r, got, r.frame.size);
  auto* frame = static_cast<AVFrame*>(r.frame.addr);
  // Only a whole picture goes to the graph; a partial read at the end is counted but not sent.
  if (got == r.frame.size) {
    r.frame.Fill();
    if (!r.graph.source) {
      // Said after the run's end, as its cause.
      const int error = r.InitFilters(static_cast<AVPixelFormat>(r.pixfmt), r.width, r.height, r.device);
      if (error != 0) {
        r.graph_error = error;
        return false;
      }
    }
    frame->pts = r.pts;
    frame->pkt_dts = r.pts;
    r.pts++;
    // A picture the graph does not take is lost: counted, the run fails.
    if (const int ret = avp_buffersrc_add_frame_flags(r.graph.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF); ret != 0) {
      std::printf("filter error ");
      r.lost.Add(ret);
    }
  }
  // No graph yet (nothing read): there is no sink to ask.
  std::shared_ptr<ff_AvframeQv> picture;
  if (r.graph.sink) {
    picture = r.ffpool->CreateSharedObject();
    // EAGAIN means the graph wants more input, and EOF means it has nothing more; neither counts
    // as lost.
    if (const int ret = avp_buffersink_get_frame(r.graph.sink, picture->frame()); ret != 0) {
      picture.reset();
      if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) r.lost.Add(ret);
    }
  }
  if (!picture) {
    // Without a picture, the loop ends only once the file has ended.
    if (AtEnd(r.fp)) return false;
    pace(fps, t);
    return true;
  }
  picture->holds_frame = true;
  picture->width = static_cast<uint32_t>(picture->frame()->width);
  picture->height = static_cast<uint32_t>(picture->frame()->height);
  run.raw_read_stat.Add();
  DoEncoding(run, 0, picture);
  // Drops this reference before pacing; DoEncoding has already been handed the picture.
  picture.reset();
  pace(fps, t);
  return true;
}

// One frame of the runtime path; false at the end of the input.
bool read_hx_frame(RunState& run, YUVRead& r, float fps, std::chrono::steady_clock::time_point t) {
  EnginePictures& layout = *r.engine_pictures;
  auto picture = r.hxpool.CreateSharedObject(layout.format(), r.width, r.height);
  if (!picture->addr) {
    const int code = picture->Allocate();
    if (!picture->addr) {
      // The rest of the file is not read: the run fails.
      std::printf("Error: cannot allocate %u bytes of host memory (hxMallocHost error code %d)\n", picture->len, code);
      r.cut_short = true;
      return false;
    }
  }
  // A layout the engine does not take is read aside and converted.
  uint8_t* into = static_cast<uint8_t*>(picture->addr);
  size_t want = picture->len;
  // A converting layout reads the packed source into read_buffer, and Fill writes the engine
  // picture; otherwise bytes go straight into host memory.
  if (layout.converts()) {
    r.read_buffer.resize(layout.source_bytes());
    into = r.read_buffer.data();
    want = r.read_buffer.size();
  }
  size_t got = r.fp ? std::fread(into, 1, want, r.fp) : 0;
  count_read(r, got, want);
  if (got == want && got > 0 && layout.converts()) {
    if (const int error = layout.Fill(into, static_cast<int64_t>(got), *picture); error != 0) {
      r.lost.Add(error);
      // A failed conversion is counted as lost, and clearing got keeps the picture from being
      // encoded.
      got = 0;
    }
  }
  if (got == want && got > 0) {
    run.raw_read_stat.Add();
    DoEncoding(run, 0, picture);
    picture.reset();
    pace(fps, t);
    return true;
  }
  picture.reset();
  if (AtEnd(r.fp)) return false;
  pace(fps, t);
  return true;
}

void read_raw(RunState& run, float fps) {
  ODUNA_AI_CODEC::qvndev scope(run.device);
  if (run.raw_reader) {
    YUVRead& r = *run.raw_reader;
    while (!run.stopping.load()) {
      auto t = std::chrono::steady_clock::now();
      bool more = r.qvs ? read_hx_frame(run, r, fps, t) : read_ff_frame(run, r, fps, t);
      // The loop also ends when stopping is set between pictures.
      if (!more) break;
    }
  }
  // DoEncoderEnd runs even without a reader, so the encoders always get the end of input.
  DoEncoderEnd(run, 0);
}

}  // namespace

void YuvReadFun(RunState& run, float fps) {
  RunGuarded(run, "input", [&] { read_raw(run, fps); });
}
