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

// Repacks pictures into one contiguous buffer of a given format (planes back
// to back, no padding), converting with swscale when the formats differ.
class Packer {
 public:
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  ~Packer();
  int pack(const AVFrame* src, AVPixelFormat fmt, AVFrame* dst);

 private:
  SwsContext* sws_ = nullptr;
  AVBufferPool* pool_ = nullptr;
  int pool_size_ = 0;
};

}  // namespace avp
