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
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace avp {
namespace {

// Tags telling this layer's buffers apart from FFmpeg's.
char kDeviceTag, kFramesTag;

// The payload of a device context's buffer, recognised by its opaque pointer being kDeviceTag and
// freed by free_device.
struct DeviceCtx {
  int card;
};

// The payload of a frames context's buffer, recognised by kFramesTag; frames_card reads only its
// card.
struct FramesCtx {
  int card;
  int width, height;
};

std::mutex g_counts_lock;
// Per-card created and released counts, read by the testing functions; every access holds
// g_counts_lock.
std::map<int, testing::DeviceCounts> g_counts;

// FFmpeg calls this once the last reference to a device context's buffer goes: it counts the
// release, traces it, then deletes the payload.
void free_device(void* opaque, uint8_t* data) {
  (void)opaque;
  auto* dev = reinterpret_cast<DeviceCtx*>(data);
  {
    // Called by FFmpeg: nothing may be thrown (the card's entry was made when
    // its context was).
    std::lock_guard<std::mutex> g(g_counts_lock);
    // find, not operator[], so no map node is allocated and nothing can throw here; a card without
    // an entry is simply not counted.
    auto it = g_counts.find(dev->card);
    if (it != g_counts.end()) it->second.released++;
  }
  char card[16];
  // Sixteen bytes hold any int in decimal, sign included.
  std::snprintf(card, sizeof card, "%d", dev->card);
  trace_call("device_release", card, 0);
  delete dev;
}

void free_frames(void*, uint8_t* data) { delete reinterpret_cast<FramesCtx*>(data); }

}  // namespace

// strtol with a full-string check: "0x" stops at 'x' and "-1" is negative, so both give EINVAL.
// "99999999999" exceeds INT_MAX (or sets ERANGE) and also gives EINVAL. Leading spaces and a '+'
// are accepted by strtol.
int check_card(const char* device, int* card) {
  if (!device || !*device) return AVERROR(EINVAL);
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(device, &end, 10);
  if (*end != '\0' || errno != 0 || v < 0 || v > INT_MAX) return AVERROR(EINVAL);
  int count = 0;
  const hxError_t e = hxGetDeviceCount(&count);
  // A runtime allocation failure is ENOMEM; any other runtime error, or a card at or past the
  // count (card 4 of four), is ENODEV.
  if (e == hxErrorMemoryAllocation) return AVERROR(ENOMEM);
  if (e != hxSuccess || v >= count) return AVERROR(ENODEV);
  *card = static_cast<int>(v);
  return 0;
}

AVBufferRef* make_frames_ctx(int card, int width, int height) {
  auto* f = new (std::nothrow) FramesCtx{card, width, height};
  if (!f) return nullptr;
  AVBufferRef* ref = av_buffer_create(reinterpret_cast<uint8_t*>(f), sizeof *f, free_frames, &kFramesTag, 0);
  // When av_buffer_create fails it has not taken the payload, so it is deleted here.
  if (!ref) delete f;
  return ref;
}

int frames_card(const AVBufferRef* frames) {
  // Only buffers made by make_frames_ctx carry kFramesTag; any other frames context, or null,
  // gives -1.
  if (!frames || av_buffer_get_opaque(frames) != &kFramesTag) return -1;
  return reinterpret_cast<const FramesCtx*>(frames->data)->card;
}

int tag_device_frame(AVFrame* frame, AVBufferRef* frames) {
  // The old frames context is dropped first. If the new reference fails, the frame is left with
  // none and its format unchanged.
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
  // The view keeps the device frame's buffers but, as NV12 without a frames context, is handled by
  // FFmpeg code as an ordinary host picture.
  dst->format = AVP_SURFACE_SW_FORMAT;
  av_buffer_unref(&dst->hw_frames_ctx);
  return 0;
}

bool ffmpeg_layout(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  const int planes = av_pix_fmt_count_planes(fmt);
  // Unknown formats, formats without planes and hardware formats are never in FFmpeg's layout.
  if (!d || planes <= 0 || (d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
  const auto align = static_cast<uintptr_t>(av_cpu_max_align());
  for (int p = 0; p < planes; ++p) {
    if (!f->data[p] || f->linesize[p] <= 0 || f->linesize[p] % align != 0 ||
        reinterpret_cast<uintptr_t>(f->data[p]) % align != 0)
      return false;
    const AVBufferRef* b = av_frame_get_plane_buffer(const_cast<AVFrame*>(f), p);
    // Planes 1 and 2 of a non-RGB format are subsampled; plane 3 (alpha) and RGB planes use the
    // full height.
    const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
    // Rounds up: a height of 63 with log2_chroma_h 1 gives 32 chroma lines.
    const size_t lines = static_cast<size_t>(chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height);
    // The bytes from the plane's start to its buffer's end must cover all its lines plus the
    // padding. For a 64x64 NV12 plane 1 with linesize 64, that is 32*64 bytes plus the padding.
    if (!b || static_cast<size_t>(b->data + b->size - f->data[p]) <
                  lines * static_cast<size_t>(f->linesize[p]) + AV_INPUT_BUFFER_PADDING_SIZE)
      return false;
  }
  return true;
}

PicturePool::~PicturePool() { av_buffer_pool_uninit(&pool_); }

// The layout of the pool's pictures: FFmpeg's (as av_frame_get_buffer lays
// out the picture, asked of it once) or packed, with padding after the last
// plane either way.
int PicturePool::reshape(AVPixelFormat fmt, int width, int height, PictureLayout layout) {
  // The old pool goes and fmt_ is reset first, so a failed reshape leaves no pool and the next get
  // tries again.
  av_buffer_pool_uninit(&pool_);
  fmt_ = AV_PIX_FMT_NONE;
  // The unsigned casts turn negative sizes into huge ones, which are refused along with zero and
  // oversized sizes.
  if (const int ret = av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr);
      ret < 0)
    return ret;
  size_t size = 0;
  if (layout == PictureLayout::kFFmpeg) {
    // A probe picture asks FFmpeg for its own layout once. Its line sizes and plane offsets from
    // buf[0]'s start are kept for every later get.
    AVFrame* probe = av_frame_alloc();
    if (!probe) return AVERROR(ENOMEM);
    probe->format = fmt;
    probe->width = width;
    probe->height = height;
    const int ret = av_frame_get_buffer(probe, static_cast<int>(av_cpu_max_align()));
    if (ret < 0) {
      av_frame_free(&probe);
      return ret;
    }
    size = probe->buf[0]->size;
    for (int p = 0; p < 4; ++p) {
      linesize_[p] = probe->linesize[p];
      offset_[p] = probe->data[p] ? static_cast<size_t>(probe->data[p] - probe->buf[0]->data) : 0;
    }
    av_frame_free(&probe);
  } else {
    // Packed layout: minimal line sizes and planes back to back. For 64x64 NV12 the line sizes are
    // 64 and 64, the plane sizes 4096 and 2048, the offsets 0 and 4096, and the size 6144 plus the
    // padding.
    int ret = av_image_fill_linesizes(linesize_, fmt, width);
    ptrdiff_t lines[4];
    size_t sizes[4] = {};
    for (int p = 0; p < 4; ++p) lines[p] = linesize_[p];
    if (ret >= 0) ret = av_image_fill_plane_sizes(sizes, fmt, height, lines);
    if (ret < 0) return ret;
    for (int p = 0; p < 4; ++p) {
      offset_[p] = size;
      size += sizes[p];
    }
    size += AV_INPUT_BUFFER_PADDING_SIZE;
  }
  // Picture sizes over INT_MAX are refused.
  if (size > INT_MAX) return AVERROR(EINVAL);
  pool_ = av_buffer_pool_init(size, nullptr);
  if (!pool_) return AVERROR(ENOMEM);
  fmt_ = fmt;
  width_ = width;
  height_ = height;
  layout_ = layout;
  return 0;
}

int PicturePool::get(AVPixelFormat fmt, int width, int height, PictureLayout layout, AVFrame* dst) {
  av_frame_unref(dst);
  // The pool is rebuilt only when format, size or layout change; otherwise buffers are recycled.
  if (!pool_ || fmt != fmt_ || width != width_ || height != height_ || layout != layout_)
    if (const int ret = reshape(fmt, width, height, layout); ret < 0) return ret;
  AVBufferRef* buf = av_buffer_pool_get(pool_);
  if (!buf) return AVERROR(ENOMEM);
  dst->buf[0] = buf;
  for (int p = 0; p < 4; ++p) {
    dst->linesize[p] = linesize_[p];
    // Planes the format lacks have linesize 0 and get a null pointer.
    dst->data[p] = linesize_[p] ? buf->data + offset_[p] : nullptr;
  }
  // FFmpeg expects a video frame's extended_data to point at its data array.
  dst->extended_data = dst->data;
  dst->format = fmt;
  dst->width = width;
  dst->height = height;
  return 0;
}

int PicturePool::copy(const AVFrame* src, AVFrame* dst) {
  // Always FFmpeg's layout. av_frame_copy reads src through its data pointers, so a src without
  // buffers is copied too.
  int ret = get(static_cast<AVPixelFormat>(src->format), src->width, src->height, PictureLayout::kFFmpeg, dst);
  if (ret == 0) ret = av_frame_copy(dst, src);
  if (ret == 0) ret = av_frame_copy_props(dst, src);
  if (ret < 0) av_frame_unref(dst);
  return ret;
}

Packer::~Packer() { sws_freeContext(sws_); }

// swscale from `src` into `dst` (same size), each of FFmpeg's layout.
int Packer::convert(const AVFrame* src, AVFrame* dst) {
  const int w = src->width, h = src->height;
  // The cached context is reused while sizes and formats stay the same; sws_scale must report all
  // h lines written.
  sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(src->format), w, h,
                              static_cast<AVPixelFormat>(dst->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws_) return AVERROR(EINVAL);
  return sws_scale(sws_, src->data, src->linesize, 0, h, dst->data, dst->linesize) == h ? 0 : AVERROR_EXTERNAL;
}

int Packer::pack(const AVFrame* src, AVPixelFormat fmt, PictureLayout layout, AVFrame* dst) {
  // Flow: take a host view of src, take dst from out_, copy properties, then either copy line by
  // line or convert through FFmpeg-layout pictures.
  AVFrame* view = av_frame_alloc();
  if (!view) return AVERROR(ENOMEM);
  int ret = host_view(src, view);
  const int w = view->width, h = view->height;
  const AVPixelFormat in = static_cast<AVPixelFormat>(view->format);
  if (ret == 0) ret = out_.get(fmt, w, h, layout, dst);
  // Its time stamps and side data go with the picture, or the picture fails.
  if (ret == 0 && av_frame_copy_props(dst, view) < 0) ret = AVERROR(ENOMEM);
  if (ret == 0 && in == fmt) {
    // Line by line, each line's own bytes: any layout on either side.
    av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(view->data), view->linesize, fmt, w, h);
  } else if (ret == 0) {
    // A packed side is converted through a picture of FFmpeg's layout.
    const AVFrame* from = view;
    AVFrame* copy = nullptr;
    AVFrame* staging = nullptr;
    // A src that FFmpeg cannot read in place is first copied into a src_copy_ picture.
    if (!ffmpeg_layout(view)) {
      copy = av_frame_alloc();
      ret = copy ? src_copy_.get(in, w, h, PictureLayout::kFFmpeg, copy) : AVERROR(ENOMEM);
      if (ret == 0) ret = av_frame_copy(copy, view);
      from = copy;
    }
    AVFrame* to = dst;
    // A dst in packed layout fails this check, so swscale writes into a dst_staging_ picture that
    // is then copied into dst.
    if (ret == 0 && !ffmpeg_layout(dst)) {
      staging = av_frame_alloc();
      ret = staging ? dst_staging_.get(fmt, w, h, PictureLayout::kFFmpeg, staging) : AVERROR(ENOMEM);
      to = staging;
    }
    if (ret == 0) ret = convert(from, to);
    if (ret == 0 && to != dst) ret = av_frame_copy(dst, to);
    // Freeing the temporaries returns their buffers to their pools; freeing a null frame does
    // nothing.
    av_frame_free(&copy);
    av_frame_free(&staging);
  }
  av_frame_free(&view);
  // On any failure dst holds no picture.
  if (ret < 0) av_frame_unref(dst);
  return ret;
}

}  // namespace avp

using namespace avp;

AvpHWDeviceType avp_hwdevice_find_type_by_name(const char* name) {
  if (!name) return AVP_HWDEVICE_TYPE_NONE;
  // The "notype" fault hides the layer's type from name lookup.
  if (std::strcmp(name, "oduna") == 0) return fault_no_device_type() ? AVP_HWDEVICE_TYPE_NONE : AVP_HWDEVICE_TYPE_ODUNA;
  return static_cast<AvpHWDeviceType>(av_hwdevice_find_type_by_name(name));
}

// FFmpeg's types are listed first and the layer's type last; after it the iteration ends with
// NONE.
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
  // guarded turns an exception, such as bad_alloc from the map's operator[], into an AVERROR.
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
    // On failure the count is taken back, so created matches the contexts that exist.
    delete dev;
    std::lock_guard<std::mutex> g(g_counts_lock);
    g_counts[card].created--;
    return AVERROR(ENOMEM);
  });
  // Every outcome is traced, refusals included; a null device is traced as "(null)".
  trace_call("device_create", device ? device : "(null)", ret);
  return ret;
}

int avp_hwdevice_card(const AVBufferRef* device_ctx) {
  if (!device_ctx || av_buffer_get_opaque(device_ctx) != &kDeviceTag) return -1;
  return reinterpret_cast<const DeviceCtx*>(device_ctx->data)->card;
}

int avp_frame_card(const AVFrame* frame) {
  // Only a frame in the surface format whose frames context came from make_frames_ctx has a card.
  if (!frame || frame->format != AVP_PIX_FMT_ODUNA) return -1;
  return frames_card(frame->hw_frames_ctx);
}

int avp_image_get_buffer_size(AVPixelFormat fmt, int width, int height, int align) {
  // The surface format is sized as its software format: 320x240 at align 1 gives 115200 bytes.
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
  // A card never counted reads as zero counts.
  return it == g_counts.end() ? DeviceCounts{} : it->second;
}

void reset_device_counts() {
  std::lock_guard<std::mutex> g(g_counts_lock);
  g_counts.clear();
}

}  // namespace avp::testing
