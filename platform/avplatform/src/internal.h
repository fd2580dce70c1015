// Shared pieces of the FFmpeg platform layer: configuration, faults, trace and
// the device-frame helpers.
#pragma once

#include <string>

#include "avplatform/avplatform.h"

struct SwsContext;

namespace avp {

// ---- faults (config.cpp) ----
bool FaultNoDeviceType();
bool FaultDeviceCreate(int card);
bool FaultOpen(const std::string& name);
// The error for the n-th send on one context (1-based), or 0.
int FaultSend(long n);

// ---- codecs (codecs.cpp) ----
// True for a name of the platform's own codecs ("h264_qvvid", ...).
bool is_platform_codec(const std::string& name);

// ---- trace (config.cpp) ----
void Trace(const std::string& call, const std::string& subject, int result);

// ---- devices (device.cpp) ----
// Parses a decimal card number and checks the runtime has it: 0, or an AVERROR.
int CheckCard(const char* device, int* card);
// A frames context describing device frames of `card` in the surface layout.
AVBufferRef* MakeFramesCtx(int card, int width, int height);
// The card of a frames context made by MakeFramesCtx, or -1.
int FramesCard(const AVBufferRef* frames);
// Turns a packed surface picture into a device frame of the frames context.
int TagDeviceFrame(AVFrame* frame, AVBufferRef* frames);
// A reference to a device frame seen as its host layout (format NV12, no
// frames context); other frames are referenced as they are.
int HostView(const AVFrame* src, AVFrame* dst);

// Repacks pictures into one contiguous buffer of a given format (planes back
// to back, no padding), converting with swscale when the formats differ.
class Packer {
 public:
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  ~Packer();
  int Pack(const AVFrame* src, AVPixelFormat fmt, AVFrame* dst);

 private:
  SwsContext* sws_ = nullptr;
  AVBufferPool* pool_ = nullptr;
  int pool_size_ = 0;
};

std::string ErrText(int err);

}  // namespace avp
