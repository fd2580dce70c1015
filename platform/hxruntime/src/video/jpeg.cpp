// The JPEG engine on libjpeg-turbo: decoder and encoder instances whose work
// runs as tasks of the caller's stream.
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "engine.h"
#include "jpeg_picture.h"

namespace hxvid {
namespace {

constexpr int kQuality = 90;
// Largest picture side either engine takes; the decoder refuses larger frame
// headers before it asks for an output buffer.
constexpr uint32_t kMaxSide = 16384;
// Entropy-coded data takes at least one bit per 8x8 block of the first
// component even in a progressive file; a Huffman-coded file with less than a
// byte per 128 such blocks (8192 pixels) ends far short of its picture.
constexpr uint64_t kMaxPixelsPerByte = 8192;

// What the marker walk finds before the scan: the frame header (SOF0 to
// SOF15) and the transform byte of an Adobe segment.
struct FrameHeader {
  int marker = 0;            // 0: no frame header
  int adobe_transform = -1;  // -1: no Adobe segment
  int width = 0, height = 0, components = 0;
  int h[4] = {}, v[4] = {};  // the first four components' sampling factors
};

FrameHeader read_frame_header(const unsigned char* p, size_t n) {
  FrameHeader f;
  size_t i = 2;  // past SOI
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return f;
    const int m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return f;
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    const size_t length = (size_t{p[i + 2]} << 8) | p[i + 3];
    const unsigned char* seg = p + i + 4;  // the segment's bytes after its length
    const size_t have = std::min(n - i - 4, length >= 2 ? length - 2 : 0);
    if (m == 0xEE && have >= 12 && std::memcmp(seg, "Adobe", 5) == 0) f.adobe_transform = seg[11];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      f.marker = m;
      if (have >= 6) {
        f.height = (seg[1] << 8) | seg[2];
        f.width = (seg[3] << 8) | seg[4];
        f.components = seg[5];
        for (int c = 0; c < std::min(f.components, 4) && size_t(8 + 3 * c) <= have; ++c) {
          f.h[c] = seg[7 + 3 * c] >> 4;
          f.v[c] = seg[7 + 3 * c] & 15;
        }
      }
      return f;
    }
    i += 2 + length;
  }
  return f;
}

// The sampling and colour space of a four-component (CMYK or YCCK) picture
// whose sampling libjpeg-turbo does not name, as libjpeg reads the colour
// space: an Adobe segment's transform 0 or none is CMYK, any other YCCK. The
// sampling is the first component's to the second's (2x2: 4:2:0, 2x1:
// 4:2:2, 1x1: 4:4:4; any other is given as 4:2:0). False for any other
// picture.
bool four_component_kind(const FrameHeader& f, int& subsamp, int& colorspace) {
  if (f.components != 4 || f.h[1] == 0 || f.v[1] == 0 || f.width == 0 || f.height == 0) return false;
  colorspace = f.adobe_transform <= 0 ? TJCS_CMYK : TJCS_YCCK;
  const int hs = f.h[0] / f.h[1], vs = f.v[0] / f.v[1];
  subsamp = hs == 1 && vs == 1 ? TJSAMP_444 : hs == 2 && vs == 1 ? TJSAMP_422 : TJSAMP_420;
  return true;
}

// True when a Huffman-coded picture of w x h cannot be held in len bytes.
// Arithmetic-coded files (SOF9 and up) can be smaller and are not judged.
bool data_far_short(const unsigned char* p, size_t len, int w, int h) {
  if (read_frame_header(p, len).marker >= 0xC9) return false;
  return uint64_t(len) * kMaxPixelsPerByte < uint64_t(w) * uint64_t(h);
}

uint32_t color_space_of(int tj_colorspace) {
  switch (tj_colorspace) {
    case TJCS_GRAY:
      return hxJpegColorGray;
    case TJCS_RGB:
      return hxJpegColorRgb;
    case TJCS_CMYK:
      return hxJpegColorCmyk;
    case TJCS_YCCK:
      return hxJpegColorYcck;
    default:
      return hxJpegColorYCbCr;
  }
}

// Work of one instance queued on streams and not yet run; Close waits for it.
class Pending {
 public:
  void add() {
    std::lock_guard<std::mutex> lk(mu_);
    ++n_;
    leaks().queued_tasks.fetch_add(1);
  }
  void done() {
    std::lock_guard<std::mutex> lk(mu_);
    --n_;
    leaks().queued_tasks.fetch_sub(1);
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A libjpeg-turbo handle. A call that fails can leave the library's state
// half-way (a header read that fails keeps the decompressor in its header
// state, so every later call on it fails too): after a failure the instance
// goes on with a fresh handle.
struct TjHandle {
  explicit TjHandle(tjhandle (*make)()) : init(make), h(make()) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  // The handle to call, made anew when the last renewal could not make one.
  tjhandle get() {
    if (!h) h = init();
    return h;
  }
  void renew() {
    if (h) tjDestroy(h);
    h = init();
  }
  tjhandle (*init)();
  tjhandle h;
};

class JpegDecoder : public Instance {
 public:
  explicit JpegDecoder(int dev) : Instance(Kind::JpegDecoder, dev), tj_(tjInitDecompress) {}
  void shutdown() override { pending.wait(); }

  hxError_t config(hxVPUControlType code, void* value);
  int decode(hxJpegInfo* info);  // runs on the stream's worker

  Pending pending;
  bool ok() const { return tj_.h != nullptr; }
  bool configured() {
    std::lock_guard<std::mutex> lk(mu_);
    return configured_;
  }

 private:
  std::mutex mu_;  // the settings and the codec handle
  TjHandle tj_;
  bool configured_ = false;
  int format_ = hxDecPpPlanarYuv420;
  hxVPUSpecialCallback sps_cb_{}, info_cb_{};
};

class JpegEncoder : public Instance {
 public:
  explicit JpegEncoder(int dev) : Instance(Kind::JpegEncoder, dev), tj_(tjInitCompress) {}
  void shutdown() override { pending.wait(); }

  hxError_t config(hxVPUControlType code, void* value);
  bool configured() {
    std::lock_guard<std::mutex> lk(mu_);
    return configured_;
  }
  hxJpegPlanarSize sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    return sizes_;
  }
  int encode(const void* src, uint32_t w, uint32_t h);  // runs on the stream's worker
  int deliver(hxJpegInfo* info);                        // runs on the stream's worker

  Pending pending;
  bool ok() const { return tj_.h != nullptr; }

 private:
  std::mutex mu_;
  TjHandle tj_;
  bool configured_ = false;
  hxVPUEncParamterType cfg_{};
  hxJpegPlanarSize sizes_{};
  std::vector<unsigned char> image_;  // the last encoded image
  unsigned long image_len_ = 0;
  bool have_image_ = false;
};

hxError_t read_frame_counter(void* value, uint64_t n) {
  if (!value) return hxErrorInvalidValue;
  *static_cast<uint64_t*>(value) = n;
  return hxSuccess;
}

hxError_t JpegDecoder::config(hxVPUControlType code, void* value) {
  std::lock_guard<std::mutex> lk(mu_);
  switch (code) {
    case hxSetDecAll: {
      if (!value) return hxErrorInvalidValue;
      const auto* p = static_cast<const hxVPUDecParameterType*>(value);
      if (p->code_type != hxVpuJpeg) return hxErrorVpuCodecUnsupported;
      if (!jpeg_format_supported(p->pp_planar_flag)) return hxErrorVpuCodecUnsupported;
      format_ = p->pp_planar_flag;
      configured_ = true;
      return hxSuccess;
    }
    case hxSetPaddingWidth:
      if (!value) return hxErrorInvalidValue;
      // Pictures are written without line padding; every alignment code is accepted.
      return (*static_cast<const int32_t*>(value) >= 0 && *static_cast<const int32_t*>(value) <= hxPaddingAlign2048B)
                 ? hxSuccess
                 : hxErrorInvalidValue;
    case hxSetActionCallBack: {
      if (!value) return hxErrorInvalidValue;
      const auto* cb = static_cast<const hxVPUSpecialCallback*>(value);
      if (cb->action_id == hxVPUSpsCb)
        sps_cb_ = *cb;
      else if (cb->action_id == hxJpegGetInfoCb)
        info_cb_ = *cb;
      else
        return hxErrorInvalidValue;
      return hxSuccess;
    }
    case hxGetFrameCounter:
      return read_frame_counter(value, counters(device).jpeg_decoded.load());
    default:
      return hxErrorInvalidValue;
  }
}

int JpegDecoder::decode(hxJpegInfo* info) {
  if (!info->addr || info->len == 0) return hxErrorInvalidValue;
  int w = 0, h = 0, subsamp = 0, colorspace = 0, format = 0;
  hxVPUSpecialCallback sps, cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    tjhandle tj = tj_.get();
    if (!tj) return hxErrorNoMemory;
    if (tjDecompressHeader3(tj, static_cast<const unsigned char*>(info->addr), info->len, &w, &h, &subsamp,
                            &colorspace) != 0) {
      const int rc = jpeg_failure(tj);
      tj_.renew();
      // A CMYK or YCCK picture whose sampling libjpeg-turbo does not name
      // (as Pillow writes 4:2:0: the first component 2x2, the others 1x1)
      // is told to the stream-info callback all the same, then refused
      // below like every other CMYK picture.
      const FrameHeader f = read_frame_header(static_cast<const unsigned char*>(info->addr), info->len);
      if (rc != hxErrorVpuCodecUnsupported || !four_component_kind(f, subsamp, colorspace)) return rc;
      w = f.width;
      h = f.height;
    }
    if (w <= 0 || h <= 0) return hxErrorVpuStreamError;
    format = format_;
    sps = sps_cb_;
    cb = info_cb_;
  }
  // Refused before any callback, so no output buffer is asked for.
  if (uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide) return hxErrorVpuCodecUnsupported;
  if (data_far_short(static_cast<const unsigned char*>(info->addr), info->len, w, h)) return hxErrorVpuStreamError;
  // Callbacks run without any engine lock held: they allocate and may end the process.
  if (sps.callback_fn && sps.param) {
    auto* p = static_cast<hxVPUSpsParameter*>(sps.param);
    p->info = hxVPUSpsInfo{};
    p->info.width = static_cast<uint32_t>(w);
    p->info.height = static_cast<uint32_t>(h);
    p->info.bit_depth = 8;
    p->info.is_full_range = 1;
    p->info.dpb_size = 1;
    p->info.chroma_format = chroma_format_of(subsamp);
    p->info.format = color_space_of(colorspace);
    sps.callback_fn(sps.param);
  }
  // A picture the format cannot hold (RGB-coded planes are no YUV; CMYK has
  // no format at all) is refused before an output buffer is asked for.
  if (!jpeg_colorspace_writable(format, colorspace)) return hxErrorVpuCodecUnsupported;
  const size_t out_len = jpeg_output_size(format, w, h, subsamp);
  if (out_len == 0 || out_len > UINT32_MAX) return hxErrorVpuCodecUnsupported;
  info->Width = static_cast<uint32_t>(w);
  info->Height = static_cast<uint32_t>(h);
  info->output_len = static_cast<uint32_t>(out_len);
  info->format = static_cast<uint32_t>(format);
  if (cb.callback_fn && cb.param) {
    auto* p = static_cast<hxJpegGetInfoParameter*>(cb.param);
    p->info = info;
    cb.callback_fn(cb.param);
  }
  if (!info->output_add) return hxErrorInvalidValue;
  if (hxError_t e = check_buffer(info->output_add, out_len)) return e;
  std::lock_guard<std::mutex> lk(mu_);
  tjhandle tj = tj_.get();
  if (!tj) return hxErrorNoMemory;
  const int rc = jpeg_decode_into(tj, static_cast<const unsigned char*>(info->addr), info->len, w, h, subsamp, format,
                                  static_cast<unsigned char*>(info->output_add));
  if (rc != 0) {
    tj_.renew();
    return rc;
  }
  counters(device).jpeg_decoded.fetch_add(1);
  return 0;
}

hxError_t JpegEncoder::config(hxVPUControlType code, void* value) {
  if (code == hxGetFrameCounter) return read_frame_counter(value, counters(device).jpeg_encoded.load());
  if (code != hxSetEncAll) return hxErrorInvalidValue;
  if (!value) return hxErrorInvalidValue;
  auto* p = static_cast<hxVPUEncParamterType*>(value);
  if (p->code_type != hxVpuJpeg) return hxErrorVpuCodecUnsupported;
  if (p->width == 0 || p->height == 0 || p->width > kMaxSide || p->height > kMaxSide) return hxErrorInvalidValue;
  if (p->pixfmt != hxEncYuv420Planar && p->pixfmt != hxEncYuv420SemiPlanar) return hxErrorVpuCodecUnsupported;
  const uint32_t align = p->planar_size.input_alignment ? p->planar_size.input_alignment : 1;
  if (align & (align - 1)) return hxErrorInvalidValue;
  hxJpegPlanarSize s = p->planar_size;
  const uint32_t cw = (p->width + 1) / 2, ch = (p->height + 1) / 2;
  s.luma_stride = (p->width + align - 1) / align * align;
  s.chroma_stride = p->pixfmt == hxEncYuv420Planar ? (cw + align - 1) / align * align : s.luma_stride;
  s.luma_size = s.luma_stride * p->height;
  s.chroma_size = s.chroma_stride * ch;
  s.pic_size = s.luma_size + (p->pixfmt == hxEncYuv420Planar ? 2 * s.chroma_size : s.chroma_size);
  s.stream_buf_size =
      static_cast<uint32_t>(tjBufSize(static_cast<int>(p->width), static_cast<int>(p->height), TJSAMP_420));
  p->planar_size = s;
  std::lock_guard<std::mutex> lk(mu_);
  cfg_ = *p;
  sizes_ = s;
  image_.assign(s.stream_buf_size, 0);
  have_image_ = false;
  configured_ = true;
  return hxSuccess;
}

int JpegEncoder::encode(const void* src, uint32_t w, uint32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  // A picture that fails leaves no image behind: the next output is never
  // an earlier picture's.
  have_image_ = false;
  if (w != cfg_.width || h != cfg_.height) return hxErrorInvalidValue;
  tjhandle tj = tj_.get();
  if (!tj) return hxErrorNoMemory;
  std::vector<unsigned char> split;  // NV12 input: chroma planes separated
  const auto* base = static_cast<const unsigned char*>(src);
  const unsigned char* planes[3];
  int strides[3];
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  planes[0] = base;
  strides[0] = static_cast<int>(sizes_.luma_stride);
  if (cfg_.pixfmt == hxEncYuv420Planar) {
    planes[1] = base + sizes_.luma_size;
    planes[2] = planes[1] + sizes_.chroma_size;
    strides[1] = strides[2] = static_cast<int>(sizes_.chroma_stride);
  } else {
    split.resize(size_t(cw) * ch * 2);
    const unsigned char* uv = base + sizes_.luma_size;
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) {
        split[y * cw + x] = uv[y * sizes_.chroma_stride + 2 * x];
        split[size_t(cw) * ch + y * cw + x] = uv[y * sizes_.chroma_stride + 2 * x + 1];
      }
    planes[1] = split.data();
    planes[2] = split.data() + size_t(cw) * ch;
    strides[1] = strides[2] = static_cast<int>(cw);
  }
  unsigned char* out = image_.data();
  unsigned long len = image_.size();
  if (tjCompressFromYUVPlanes(tj, planes, static_cast<int>(w), strides, static_cast<int>(h), TJSAMP_420, &out, &len,
                              kQuality, TJFLAG_NOREALLOC) != 0) {
    const int rc = jpeg_failure(tj);
    tj_.renew();
    return rc;
  }
  image_len_ = len;
  have_image_ = true;
  counters(device).jpeg_encoded.fetch_add(1);
  apply_latency();
  return 0;
}

int JpegEncoder::deliver(hxJpegInfo* info) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!have_image_) return hxErrorNotReady;
  if (!info->output_add) return hxErrorInvalidValue;
  if (image_len_ > info->output_len) return hxErrorVpuOutOfBounds;
  if (hxError_t e = check_buffer(info->output_add, image_len_)) return e;
  std::memcpy(info->output_add, image_.data(), image_len_);
  info->output_len = static_cast<uint32_t>(image_len_);
  have_image_ = false;
  return 0;
}

// Runs the work of one task: an allocation that fails inside it is the
// engine's out-of-memory code, anything else thrown an unknown failure.
template <class Fn>
int run_task(Fn& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return hxErrorNoMemory;
  } catch (...) {
    return hxErrorUnknown;
  }
}

template <class T>
std::shared_ptr<T> lookup(hxVPUInst inst, Kind kind) {
  return std::static_pointer_cast<T>(find_instance(inst, kind));
}

// Queues `fn` on the stream as work of `inst`; Close waits for it. The task
// always completes: a failure of any kind (memory that cannot be had among
// them) is its status, returned by the stream's next wait, and what waits for
// the instance's work goes on.
template <class T, class Fn>
hxError_t queue(const std::shared_ptr<T>& inst, hxStream_t stream, const char* op, Fn fn) {
  std::function<int()> task = [inst, fn]() {
    const int rc = run_task(fn);
    inst->pending.done();
    return rc;
  };
  inst->pending.add();
  const hxError_t e = hxrt::port::enqueue(stream, std::move(task), op);
  if (e == hxSuccess) return e;
  inst->pending.done();  // refused: it never runs
  return e == hxErrorMemoryAllocation ? hxErrorNoMemory : e;
}

int current_device_or0() {
  int dev = 0;
  if (hxrt::port::current_device(dev) != hxSuccess) return -1;
  return dev;
}

}  // namespace
}  // namespace hxvid

using namespace hxvid;

extern "C" {

hxError_t hxJpegDecOpen(hxVPUInst* inst, unsigned int flags) {
  return guarded("hxJpegDecOpen", [&] {
    if (hxError_t e = gate("hxJpegDecOpen")) return e;
    if (!inst || flags != 0) return done("hxJpegDecOpen", -1, hxErrorInvalidValue);
    *inst = nullptr;
    const int dev = current_device_or0();
    if (dev < 0) return done("hxJpegDecOpen", -1, hxErrorInvalidDevice);
    auto d = std::make_shared<JpegDecoder>(dev);
    if (!d->ok()) return done("hxJpegDecOpen", dev, hxErrorNoMemory);
    *inst = add_instance(d);
    return done("hxJpegDecOpen", dev, hxSuccess);
  });
}

hxError_t hxJpegDecConfig(hxVPUInst inst, hxVPUControlType code, void* value) {
  return guarded("hxJpegDecConfig", [&] {
    if (hxError_t e = gate("hxJpegDecConfig")) return e;
    auto d = lookup<JpegDecoder>(inst, Kind::JpegDecoder);
    if (!d) return done("hxJpegDecConfig", -1, hxErrorInvalidResourceHandle);
    return done("hxJpegDecConfig", d->device, d->config(code, value));
  });
}

hxError_t hxJpegDecBatched(hxVPUInst inst, hxJpegInfo* infos, int count, hxStream_t stream) {
  return guarded("hxJpegDecBatched", [&] {
    if (hxError_t e = gate("hxJpegDecBatched")) return e;
    auto d = lookup<JpegDecoder>(inst, Kind::JpegDecoder);
    if (!d) return done("hxJpegDecBatched", -1, hxErrorInvalidResourceHandle);
    if (!infos || count <= 0) return done("hxJpegDecBatched", d->device, hxErrorInvalidValue);
    if (!d->configured()) return done("hxJpegDecBatched", d->device, hxErrorVpuNotConfigured);
    const hxError_t e = queue(d, stream, "jpegdec", [d, infos, count]() {
      int first = 0;
      for (int i = 0; i < count; ++i) {
        const int rc = d->decode(&infos[i]);
        if (rc && !first) first = rc;
      }
      return first;
    });
    return done("hxJpegDecBatched", d->device, e);
  });
}

hxError_t hxJpegDec(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream) {
  return guarded("hxJpegDec", [&] {
    if (hxError_t e = gate("hxJpegDec")) return e;
    auto d = lookup<JpegDecoder>(inst, Kind::JpegDecoder);
    if (!d) return done("hxJpegDec", -1, hxErrorInvalidResourceHandle);
    if (!info) return done("hxJpegDec", d->device, hxErrorInvalidValue);
    if (!d->configured()) return done("hxJpegDec", d->device, hxErrorVpuNotConfigured);
    return done("hxJpegDec", d->device, queue(d, stream, "jpegdec", [d, info]() { return d->decode(info); }));
  });
}

hxError_t hxJpegDecClose(hxVPUInst inst) {
  return guarded("hxJpegDecClose", [&] {
    if (hxError_t e = gate("hxJpegDecClose")) return e;
    auto d = remove_instance(inst, Kind::JpegDecoder);
    if (!d) return done("hxJpegDecClose", -1, hxErrorInvalidResourceHandle);
    d->shutdown();
    return done("hxJpegDecClose", d->device, hxSuccess);
  });
}

hxError_t hxJpegEncOpen(hxVPUInst* inst) {
  return guarded("hxJpegEncOpen", [&] {
    if (hxError_t e = gate("hxJpegEncOpen")) return e;
    if (!inst) return done("hxJpegEncOpen", -1, hxErrorInvalidValue);
    *inst = nullptr;
    const int dev = current_device_or0();
    if (dev < 0) return done("hxJpegEncOpen", -1, hxErrorInvalidDevice);
    auto enc = std::make_shared<JpegEncoder>(dev);
    if (!enc->ok()) return done("hxJpegEncOpen", dev, hxErrorNoMemory);
    *inst = add_instance(enc);
    return done("hxJpegEncOpen", dev, hxSuccess);
  });
}

hxError_t hxJpegEncConfig(hxVPUInst inst, hxVPUControlType code, void* value) {
  return guarded("hxJpegEncConfig", [&] {
    if (hxError_t e = gate("hxJpegEncConfig")) return e;
    auto enc = lookup<JpegEncoder>(inst, Kind::JpegEncoder);
    if (!enc) return done("hxJpegEncConfig", -1, hxErrorInvalidResourceHandle);
    return done("hxJpegEncConfig", enc->device, enc->config(code, value));
  });
}

hxError_t hxJpegEncPutFrame(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream) {
  return guarded("hxJpegEncPutFrame", [&] {
    if (hxError_t e = gate("hxJpegEncPutFrame")) return e;
    auto enc = lookup<JpegEncoder>(inst, Kind::JpegEncoder);
    if (!enc) return done("hxJpegEncPutFrame", -1, hxErrorInvalidResourceHandle);
    if (!info || !info->addr) return done("hxJpegEncPutFrame", enc->device, hxErrorInvalidValue);
    if (!enc->configured()) return done("hxJpegEncPutFrame", enc->device, hxErrorVpuNotConfigured);
    const hxJpegPlanarSize s = enc->sizes();
    if (info->len < s.pic_size) return done("hxJpegEncPutFrame", enc->device, hxErrorVpuOutOfBounds);
    if (hxError_t e = check_buffer(info->addr, s.pic_size)) return done("hxJpegEncPutFrame", enc->device, e);
    const void* src = info->addr;
    const uint32_t w = info->Width, h = info->Height;
    return done("hxJpegEncPutFrame", enc->device,
                queue(enc, stream, "jpegenc", [enc, src, w, h]() { return enc->encode(src, w, h); }));
  });
}

hxError_t hxJpegEncGetOutput(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream) {
  return guarded("hxJpegEncGetOutput", [&] {
    if (hxError_t e = gate("hxJpegEncGetOutput")) return e;
    auto enc = lookup<JpegEncoder>(inst, Kind::JpegEncoder);
    if (!enc) return done("hxJpegEncGetOutput", -1, hxErrorInvalidResourceHandle);
    if (!info || !info->output_add) return done("hxJpegEncGetOutput", enc->device, hxErrorInvalidValue);
    if (!enc->configured()) return done("hxJpegEncGetOutput", enc->device, hxErrorVpuNotConfigured);
    return done("hxJpegEncGetOutput", enc->device,
                queue(enc, stream, "jpegout", [enc, info]() { return enc->deliver(info); }));
  });
}

hxError_t hxJpegEncClose(hxVPUInst inst) {
  return guarded("hxJpegEncClose", [&] {
    if (hxError_t e = gate("hxJpegEncClose")) return e;
    auto enc = remove_instance(inst, Kind::JpegEncoder);
    if (!enc) return done("hxJpegEncClose", -1, hxErrorInvalidResourceHandle);
    enc->shutdown();
    return done("hxJpegEncClose", enc->device, hxSuccess);
  });
}

}  // extern "C"
