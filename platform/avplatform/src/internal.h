// Shared pieces of the FFmpeg platform layer: configuration, faults, trace and
// the device-frame helpers.
#pragma once

#include <new>
#include <string>

#include "avplatform/avplatform.h"

extern "C" {
#include <libavutil/error.h>
}

struct SwsContext;

namespace avp {

// ---- faults (config.cpp) ----
bool fault_no_device_type();
bool fault_device_create(int card);
bool fault_open(const std::string& name);
// The error for the n-th send on one context (1-based), or 0.
int fault_send(long n);
// The planted answer of the n-th receive of a platform decoder (0: none).
int fault_receive(long n);

// ---- codecs (codecs.cpp) ----
// True for a name of the platform's own codecs ("h264_qvvid", ...).
bool is_platform_codec(const std::string& name);

// ---- trace (config.cpp) ----
// One trace line; a trace that cannot grow stops and says so once.
void trace_call(const char* call, const char* subject, int result) noexcept;

// ---- guards of the C entry points and callbacks ----
// Nothing thrown leaves the layer through FFmpeg's C code or the caller's: an
// allocation that fails is AVERROR(ENOMEM) for the calls that return an
// error code, anything else AVERROR_UNKNOWN; the calls that return a pointer
// return null.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  } catch (...) {
    return AVERROR_UNKNOWN;
  }
}
template <class Body>
auto guarded_ptr(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

// ---- devices (device.cpp) ----
// Parses a decimal card number and checks the runtime has it: 0, or an AVERROR.
int check_card(const char* device, int* card);
// A frames context describing device frames of `card` in the surface layout.
AVBufferRef* make_frames_ctx(int card, int width, int height);
// The card of a frames context made by make_frames_ctx, or -1.
int frames_card(const AVBufferRef* frames);
// Turns a packed surface picture into a device frame of the frames context.
int tag_device_frame(AVFrame* frame, AVBufferRef* frames);
// A reference to a device frame seen as its host layout (format NV12, no
// frames context); other frames are referenced as they are.
int host_view(const AVFrame* src, AVFrame* dst);

// ---- pictures (device.cpp) ----
// FFmpeg's converters and codecs read and write a picture's lines in vector
// steps, past a line's last pixel and past the last line: a picture handed to
// FFmpeg is laid out as FFmpeg lays out its own frames (av_frame_get_buffer),
// or it is copied into such a picture first.
enum class PictureLayout {
  kFFmpeg,  // as av_frame_get_buffer: aligned line sizes, padded lines and planes
  kPacked,  // the surface layout: planes back to back, AV_INPUT_BUFFER_PADDING_SIZE after the last
};

// True when every plane of `f` starts and steps by FFmpeg's alignment and the
// buffer holding it runs AV_INPUT_BUFFER_PADDING_SIZE bytes past its last line.
bool ffmpeg_layout(const AVFrame* f);

// Pictures of one format, size and layout, their buffers recycled.
class PicturePool {
 public:
  PicturePool() = default;
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  ~PicturePool();
  // `dst` (unreferenced first) gets a picture of the pool's buffers: 0 or an AVERROR.
  int get(AVPixelFormat fmt, int width, int height, PictureLayout layout, AVFrame* dst);
  // `dst` becomes a copy of `src` (its pictures, read through its data
  // pointers whether it holds buffers or not, and its properties) in a
  // picture of the pool of FFmpeg's layout: 0 or an AVERROR.
  int copy(const AVFrame* src, AVFrame* dst);

 private:
  int reshape(AVPixelFormat fmt, int width, int height, PictureLayout layout);

  AVBufferPool* pool_ = nullptr;
  AVPixelFormat fmt_ = AV_PIX_FMT_NONE;
  int width_ = 0, height_ = 0;
  PictureLayout layout_ = PictureLayout::kFFmpeg;
  int linesize_[4] = {};
  size_t offset_[4] = {};
};

// Copies pictures into a picture of a given format and layout, converting
// with swscale when the formats differ (swscale only ever sees pictures of
// FFmpeg's layout).
class Packer {
 public:
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  ~Packer();
  int pack(const AVFrame* src, AVPixelFormat fmt, PictureLayout layout, AVFrame* dst);

 private:
  int convert(const AVFrame* src, AVFrame* dst);

  SwsContext* sws_ = nullptr;
  PicturePool out_;                     // the pictures handed out
  PicturePool src_copy_, dst_staging_;  // swscale's side of a packed picture
};

}  // namespace avp
