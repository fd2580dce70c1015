// Device types, device and frames contexts of the platform, device frames and
// the surface format.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "avplatform/avp_testing.h"
#include "hx/hx_runtime.h"
#include "internal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace avp {
namespace {

// Tags telling this layer's buffers apart from FFmpeg's.
char kDeviceTag, kFramesTag;

struct DeviceCtx {
  int card;
};

struct FramesCtx {
  int card;
  int width, height;
};

std::mutex g_counts_lock;
std::map<int, testing::DeviceCounts> g_counts;

void free_device(void* opaque, uint8_t* data) {
  (void)opaque;
  auto* dev = reinterpret_cast<DeviceCtx*>(data);
  {
    // Called by FFmpeg: nothing may be thrown (the card's entry was made when
    // its context was).
    std::lock_guard<std::mutex> g(g_counts_lock);
    auto it = g_counts.find(dev->card);
    if (it != g_counts.end()) it->second.released++;
  }
  char card[16];
  std::snprintf(card, sizeof card, "%d", dev->card);
  trace_call("device_release", card, 0);
  delete dev;
}

void free_frames(void*, uint8_t* data) { delete reinterpret_cast<FramesCtx*>(data); }

}  // namespace

int check_card(const char* device, int* card) {
  if (!device || !*device) return AVERROR(EINVAL);
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(device, &end, 10);
  if (*end != '\0' || errno != 0 || v < 0 || v > INT_MAX) return AVERROR(EINVAL);
  int count = 0;
  const hxError_t e = hxGetDeviceCount(&count);
  if (e == hxErrorMemoryAllocation) return AVERROR(ENOMEM);
  if (e != hxSuccess || v >= count) return AVERROR(ENODEV);
  *card = static_cast<int>(v);
  return 0;
}

AVBufferRef* make_frames_ctx(int card, int width, int height) {
  auto* f = new (std::nothrow) FramesCtx{card, width, height};
  if (!f) return nullptr;
  AVBufferRef* ref = av_buffer_create(reinterpret_cast<uint8_t*>(f), sizeof *f, free_frames, &kFramesTag, 0);
  if (!ref) delete f;
  return ref;
}

int frames_card(const AVBufferRef* frames) {
  if (!frames || av_buffer_get_opaque(frames) != &kFramesTag) return -1;
  return reinterpret_cast<const FramesCtx*>(frames->data)->card;
}

int tag_device_frame(AVFrame* frame, AVBufferRef* frames) {
  av_buffer_unref(&frame->hw_frames_ctx);
  frame->hw_frames_ctx = av_buffer_ref(frames);
  if (!frame->hw_frames_ctx) return AVERROR(ENOMEM);
  frame->format = AVP_PIX_FMT_ODUNA;
  return 0;
}

int host_view(const AVFrame* src, AVFrame* dst) {
  if (src->format != AVP_PIX_FMT_ODUNA) return av_frame_ref(dst, src);
  // av_frame_ref looks only at buffers and properties, not at the format.
  int ret = av_frame_ref(dst, src);
  if (ret < 0) return ret;
  dst->format = AVP_SURFACE_SW_FORMAT;
  av_buffer_unref(&dst->hw_frames_ctx);
  return 0;
}

Packer::~Packer() {
  sws_freeContext(sws_);
  av_buffer_pool_uninit(&pool_);
}

int Packer::pack(const AVFrame* src, AVPixelFormat fmt, AVFrame* dst) {
  AVFrame* view = av_frame_alloc();
  if (!view) return AVERROR(ENOMEM);
  int ret = host_view(src, view);
  if (ret < 0) {
    av_frame_free(&view);
    return ret;
  }
  const int w = view->width, h = view->height;
  const AVPixelFormat in = static_cast<AVPixelFormat>(view->format);
  int size = av_image_get_buffer_size(fmt, w, h, 1);
  if (size <= 0) {
    av_frame_free(&view);
    return size < 0 ? size : AVERROR(EINVAL);
  }
  if (size != pool_size_) {
    av_buffer_pool_uninit(&pool_);
    pool_ = av_buffer_pool_init(size, nullptr);
    pool_size_ = pool_ ? size : 0;
  }
  AVBufferRef* buf = pool_ ? av_buffer_pool_get(pool_) : nullptr;
  if (!buf) {
    av_frame_free(&view);
    return AVERROR(ENOMEM);
  }
  av_frame_unref(dst);
  dst->buf[0] = buf;
  av_image_fill_arrays(dst->data, dst->linesize, buf->data, fmt, w, h, 1);
  dst->format = fmt;
  dst->width = w;
  dst->height = h;
  // Its time stamps and side data go with the picture, or the picture fails.
  if (av_frame_copy_props(dst, view) < 0) {
    ret = AVERROR(ENOMEM);
  } else if (in == fmt) {
    av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(view->data), view->linesize, fmt, w, h);
  } else {
    sws_ = sws_getCachedContext(sws_, w, h, in, w, h, fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_)
      ret = AVERROR(EINVAL);
    else if (sws_scale(sws_, view->data, view->linesize, 0, h, dst->data, dst->linesize) != h)
      ret = AVERROR_EXTERNAL;
  }
  av_frame_free(&view);
  if (ret < 0) av_frame_unref(dst);
  return ret;
}

}  // namespace avp

using namespace avp;

AvpHWDeviceType avp_hwdevice_find_type_by_name(const char* name) {
  if (!name) return AVP_HWDEVICE_TYPE_NONE;
  if (std::strcmp(name, "oduna") == 0) return fault_no_device_type() ? AVP_HWDEVICE_TYPE_NONE : AVP_HWDEVICE_TYPE_ODUNA;
  return static_cast<AvpHWDeviceType>(av_hwdevice_find_type_by_name(name));
}

AvpHWDeviceType avp_hwdevice_iterate_types(AvpHWDeviceType prev) {
  if (prev == AVP_HWDEVICE_TYPE_ODUNA) return AVP_HWDEVICE_TYPE_NONE;
  AVHWDeviceType next = av_hwdevice_iterate_types(static_cast<AVHWDeviceType>(prev));
  if (next != AV_HWDEVICE_TYPE_NONE) return static_cast<AvpHWDeviceType>(next);
  return fault_no_device_type() ? AVP_HWDEVICE_TYPE_NONE : AVP_HWDEVICE_TYPE_ODUNA;
}

const char* avp_hwdevice_get_type_name(AvpHWDeviceType type) {
  if (type == AVP_HWDEVICE_TYPE_ODUNA) return "oduna";
  if (type == AVP_HWDEVICE_TYPE_NONE) return nullptr;
  return av_hwdevice_get_type_name(static_cast<AVHWDeviceType>(type));
}

int avp_hwdevice_ctx_create(AVBufferRef** ref, AvpHWDeviceType type, const char* device, AVDictionary* opts,
                            int flags) {
  if (!ref) return AVERROR(EINVAL);
  *ref = nullptr;
  if (type != AVP_HWDEVICE_TYPE_ODUNA)
    return av_hwdevice_ctx_create(ref, static_cast<AVHWDeviceType>(type), device, opts, flags);
  const int ret = guarded([&] {
    int card = -1;
    int rc = fault_no_device_type() ? AVERROR(ENOSYS) : check_card(device, &card);
    if (rc == 0 && fault_device_create(card)) rc = AVERROR_EXTERNAL;
    if (rc != 0) return rc;
    {
      std::lock_guard<std::mutex> g(g_counts_lock);
      g_counts[card].created++;  // counted before the context exists: its release finds the entry
    }
    auto* dev = new (std::nothrow) DeviceCtx{card};
    if (dev) *ref = av_buffer_create(reinterpret_cast<uint8_t*>(dev), sizeof *dev, free_device, &kDeviceTag, 0);
    if (*ref) return 0;
    delete dev;
    std::lock_guard<std::mutex> g(g_counts_lock);
    g_counts[card].created--;
    return AVERROR(ENOMEM);
  });
  trace_call("device_create", device ? device : "(null)", ret);
  return ret;
}

int avp_hwdevice_card(const AVBufferRef* device_ctx) {
  if (!device_ctx || av_buffer_get_opaque(device_ctx) != &kDeviceTag) return -1;
  return reinterpret_cast<const DeviceCtx*>(device_ctx->data)->card;
}

int avp_frame_card(const AVFrame* frame) {
  if (!frame || frame->format != AVP_PIX_FMT_ODUNA) return -1;
  return frames_card(frame->hw_frames_ctx);
}

int avp_image_get_buffer_size(AVPixelFormat fmt, int width, int height, int align) {
  if (fmt == AVP_PIX_FMT_ODUNA) fmt = AVP_SURFACE_SW_FORMAT;
  return av_image_get_buffer_size(fmt, width, height, align);
}

const char* avp_get_pix_fmt_name(AVPixelFormat fmt) {
  if (fmt == AVP_PIX_FMT_ODUNA) return "oduna";
  return av_get_pix_fmt_name(fmt);
}

namespace avp::testing {

DeviceCounts device_counts(int card) {
  std::lock_guard<std::mutex> g(g_counts_lock);
  auto it = g_counts.find(card);
  return it == g_counts.end() ? DeviceCounts{} : it->second;
}

void reset_device_counts() {
  std::lock_guard<std::mutex> g(g_counts_lock);
  g_counts.clear();
}

}  // namespace avp::testing
