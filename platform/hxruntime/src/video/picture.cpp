// Picture layouts and conversions (picture.h).
#include "picture.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace hxvid {
namespace {

AVPixelFormat av_format_of_subsamp(int s) {
  switch (s) {
    case TJSAMP_444:
      return AV_PIX_FMT_YUV444P;
    case TJSAMP_422:
      return AV_PIX_FMT_YUV422P;
    case TJSAMP_420:
      return AV_PIX_FMT_YUV420P;
    case TJSAMP_GRAY:
      return AV_PIX_FMT_GRAY8;
    case TJSAMP_440:
      return AV_PIX_FMT_YUV440P;
    case TJSAMP_411:
      return AV_PIX_FMT_YUV411P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

// Converts planes of one layout into another with the scaler (same size).
int convert_planes(const uint8_t* const src[4], const int srcStride[4], AVPixelFormat from, uint8_t* const dst[4],
                   const int dstStride[4], AVPixelFormat to, int w, int h) {
  if (from == AV_PIX_FMT_NONE) return hxErrorVpuCodecUnsupported;
  // Both formats are the scaler's own: a scaler it cannot make is memory it cannot have.
  SwsContext* s = sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!s) return hxErrorNoMemory;
  // A scaler that was made fails only for its own buffers.
  const int rows = sws_scale(s, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(s);
  return rows == h ? 0 : hxErrorNoMemory;
}

void interleave(const uint8_t* u, const uint8_t* v, int srcStride, uint8_t* uv, int dstStride, int cw, int ch) {
  for (int y = 0; y < ch; ++y) {
    const uint8_t* a = u + size_t(y) * srcStride;
    const uint8_t* b = v + size_t(y) * srcStride;
    uint8_t* d = uv + size_t(y) * dstStride;
    for (int x = 0; x < cw; ++x) {
      d[2 * x] = a[x];
      d[2 * x + 1] = b[x];
    }
  }
}

void copy_plane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int bytes, int lines) {
  for (int y = 0; y < lines; ++y) std::memcpy(dst + size_t(y) * dstStride, src + size_t(y) * srcStride, bytes);
}

// A picture laid out as FFmpeg's own frames (av_frame_get_buffer: aligned
// lines, padded lines and planes), or null. The scaler's vector code reads and
// writes past a line's last pixel and past the last line: it only ever works
// on such pictures, and exact pictures are copied in and out line by line.
using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
FramePtr ffmpeg_picture(AVPixelFormat fmt, int w, int h) {
  FramePtr f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  if (!f) return f;
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 0) < 0) f.reset();
  return f;
}

}  // namespace

int jpeg_failure(void* tjv) {
  // libjpeg's "Insufficient memory" and TurboJPEG's "Memory allocation failure".
  const char* why = tjGetErrorStr2(static_cast<tjhandle>(tjv));
  if (why && (std::strstr(why, "Insufficient memory") || std::strstr(why, "Memory allocation failure")))
    return hxErrorNoMemory;
  return hxErrorVpuStreamError;
}

bool jpeg_format_supported(int f) { return f >= 0 && f <= hxDecPpBgr888 && f != hxDecPpPlanarOff && f != hxDecPpRgbOn; }

uint32_t chroma_format_of(int s) {
  switch (s) {
    case TJSAMP_GRAY:
      return hxChromaFormatMono;
    case TJSAMP_444:
      return hxChromaFormat444;
    case TJSAMP_422:
      return hxChromaFormat422;
    default:
      return hxChromaFormat420;
  }
}

size_t jpeg_output_size(int format, int w, int h, int subsamp) {
  const size_t W = size_t(w), H = size_t(h), cw = (W + 1) / 2, ch = (H + 1) / 2;
  switch (format) {
    case hxDecPpPlanarYuv420:
    case hxDecPpPlanarNv12:
      return W * H + 2 * cw * ch;
    case hxDecPpPlanarUnchanged:
      return tjBufSizeYUV2(w, 1, h, subsamp);
    case hxDecPpPlanarYuv444:
      return 3 * W * H;
    case hxDecPpPlanarYuv400:
      return W * H;
    case hxDecPpRgb888Planer:
    case hxDecPpBgr888Planer:
    case hxDecPpRgb888:
    case hxDecPpBgr888:
      return 3 * W * H;
    default:
      return 0;
  }
}

int jpeg_decode_into(void* tjv, const unsigned char* jpeg, size_t len, int w, int h, int subsamp, int format,
                     unsigned char* out) {
  auto tj = static_cast<tjhandle>(tjv);
  const auto jlen = static_cast<unsigned long>(len);
  const size_t W = size_t(w), H = size_t(h);
  if (format == hxDecPpRgb888 || format == hxDecPpBgr888) {
    const int pf = format == hxDecPpRgb888 ? TJPF_RGB : TJPF_BGR;
    return tjDecompress2(tj, jpeg, jlen, out, w, 0, h, pf, 0) == 0 ? 0 : jpeg_failure(tj);
  }
  if (format == hxDecPpRgb888Planer || format == hxDecPpBgr888Planer) {
    std::vector<unsigned char> rgb(W * H * 3);
    if (tjDecompress2(tj, jpeg, jlen, rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) return jpeg_failure(tj);
    const bool bgr = format == hxDecPpBgr888Planer;
    for (size_t i = 0; i < W * H; ++i) {
      out[i] = rgb[3 * i + (bgr ? 2 : 0)];
      out[W * H + i] = rgb[3 * i + 1];
      out[2 * W * H + i] = rgb[3 * i + (bgr ? 0 : 2)];
    }
    return 0;
  }
  // Planar YUV: decode at the source's own sampling, then convert when asked.
  if (format == hxDecPpPlanarUnchanged)
    return tjDecompressToYUV2(tj, jpeg, jlen, out, w, 1, h, 0) == 0 ? 0 : jpeg_failure(tj);
  std::vector<unsigned char> yuv(tjBufSizeYUV2(w, 1, h, subsamp));
  if (tjDecompressToYUV2(tj, jpeg, jlen, yuv.data(), w, 1, h, 0) != 0) return jpeg_failure(tj);
  const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
  const uint8_t* src[4] = {};
  int srcStride[4] = {};
  size_t off = 0;
  for (int p = 0; p < planes; ++p) {
    src[p] = yuv.data() + off;
    srcStride[p] = tjPlaneWidth(p, w, subsamp);
    off += tjPlaneSizeYUV(p, w, 0, h, subsamp);
  }
  if (format == hxDecPpPlanarYuv400) {
    copy_plane(src[0], srcStride[0], out, w, w, h);
    return 0;
  }
  const AVPixelFormat from = av_format_of_subsamp(subsamp);
  if (format == hxDecPpPlanarYuv444) {
    if (subsamp == TJSAMP_444) {
      std::memcpy(out, yuv.data(), 3 * W * H);
      return 0;
    }
    uint8_t* dst[4] = {out, out + W * H, out + 2 * W * H, nullptr};
    const int ds[4] = {w, w, w, 0};
    return convert_planes(src, srcStride, from, dst, ds, AV_PIX_FMT_YUV444P, w, h);
  }
  // I420 or NV12.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<unsigned char> tmp;
  const uint8_t* y = src[0];
  const uint8_t* u = src[1];
  const uint8_t* v = src[2];
  int ys = srcStride[0], cs = srcStride[1];
  if (subsamp != TJSAMP_420) {
    tmp.resize(W * H + 2 * size_t(cw) * ch);
    uint8_t* dst[4] = {tmp.data(), tmp.data() + W * H, tmp.data() + W * H + size_t(cw) * ch, nullptr};
    const int ds[4] = {w, cw, cw, 0};
    if (int rc = convert_planes(src, srcStride, from, dst, ds, AV_PIX_FMT_YUV420P, w, h)) return rc;
    y = dst[0];
    u = dst[1];
    v = dst[2];
    ys = w;
    cs = cw;
  }
  copy_plane(y, ys, out, w, w, h);
  if (format == hxDecPpPlanarYuv420) {
    copy_plane(u, cs, out + W * H, cw, cw, ch);
    copy_plane(v, cs, out + W * H + size_t(cw) * ch, cw, cw, ch);
  } else {
    interleave(u, v, cs, out + W * H, 2 * cw, cw, ch);
  }
  return 0;
}

uint32_t align_of_code(int code) {
  if (code < hxPaddingAlign1B || code > hxPaddingAlign2048B) return 0;
  return code == 0 ? 1u : (code <= 2 ? (1u << code) : (1u << code));
}

Layout make_layout(int type, uint32_t width, uint32_t height, uint32_t align) {
  Layout l;
  l.type = type;
  l.width = width;
  l.height = height;
  const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  auto up = [align](uint32_t v) { return (v + align - 1) / align * align; };
  l.line_size[0] = width;
  l.stride[0] = up(width);
  if (type == hxEncYuv420Planar) {
    l.planes = 3;
    l.line_size[1] = l.line_size[2] = cw;
    l.stride[1] = l.stride[2] = up(cw);
  } else {
    l.planes = 2;
    l.line_size[1] = 2 * cw;
    l.stride[1] = up(2 * cw);
  }
  size_t off = 0;
  for (uint32_t p = 0; p < l.planes; ++p) {
    l.offset[p] = off;
    off += size_t(l.stride[p]) * (p == 0 ? height : ch);
  }
  l.size = off;
  return l;
}

int write_frame(const AVFrame* f, const Layout& l, unsigned char* dst, SwsContext** sws) {
  const int w = static_cast<int>(l.width), h = static_cast<int>(l.height);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (f->width != w || f->height != h) return hxErrorVpuStreamError;
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  uint8_t* d0 = dst + l.offset[0];
  uint8_t* d1 = dst + l.offset[1];
  if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
    copy_plane(f->data[0], f->linesize[0], d0, static_cast<int>(l.stride[0]), w, h);
    if (l.type == hxEncYuv420Planar) {
      copy_plane(f->data[1], f->linesize[1], d1, static_cast<int>(l.stride[1]), cw, ch);
      copy_plane(f->data[2], f->linesize[2], dst + l.offset[2], static_cast<int>(l.stride[2]), cw, ch);
    } else {
      // Both chroma planes share one line size in every decoder's frames.
      interleave(f->data[1], f->data[2], f->linesize[1], d1, static_cast<int>(l.stride[1]), cw, ch);
    }
    return 0;
  }
  const AVPixelFormat to = l.type == hxEncYuv420Planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  *sws = sws_getCachedContext(*sws, w, h, fmt, w, h, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!*sws) return hxErrorVpuCodecUnsupported;
  // Converted into a picture of FFmpeg's layout, then copied into the
  // buffer's exact lines (the scaler would write past them).
  const FramePtr conv = ffmpeg_picture(to, w, h);
  if (!conv) return hxErrorNoMemory;
  if (sws_scale(*sws, f->data, f->linesize, 0, h, conv->data, conv->linesize) != h) return hxErrorNoMemory;
  copy_plane(conv->data[0], conv->linesize[0], d0, static_cast<int>(l.stride[0]), static_cast<int>(l.line_size[0]), h);
  for (uint32_t p = 1; p < l.planes; ++p)
    copy_plane(conv->data[p], conv->linesize[p], dst + l.offset[p], static_cast<int>(l.stride[p]),
               static_cast<int>(l.line_size[p]), ch);
  return 0;
}

namespace {
AVPixelFormat av_format_of_type(int type) {
  switch (type) {
    case hxEncYuv420Planar:
      return AV_PIX_FMT_YUV420P;
    case hxEncYuv420SemiPlanar:
      return AV_PIX_FMT_NV12;
    case hxEncYuv420SemiPlanarVU:
      return AV_PIX_FMT_NV21;
    case hxEncYuv422InterleavedYUYV:
      return AV_PIX_FMT_YUYV422;
    case hxEncYuv422InterleavedUYVY:
      return AV_PIX_FMT_UYVY422;
    case hxEncRgb565:
      return AV_PIX_FMT_RGB565LE;
    case hxEncBgr565:
      return AV_PIX_FMT_BGR565LE;
    case hxEncRgb555:
      return AV_PIX_FMT_RGB555LE;
    case hxEncBgr555:
      return AV_PIX_FMT_BGR555LE;
    case hxEncRgb444:
      return AV_PIX_FMT_RGB444LE;
    case hxEncBgr444:
      return AV_PIX_FMT_BGR444LE;
    case hxEncRgb888:
      return AV_PIX_FMT_RGB0;
    case hxEncBgr888:
      return AV_PIX_FMT_BGR0;
    case hxEncRgb101010:
      return AV_PIX_FMT_X2RGB10LE;
    case hxEncBgr101010:
      return AV_PIX_FMT_X2BGR10LE;
    case hxEncYuv420PlanarI010:
      return AV_PIX_FMT_YUV420P10LE;
    case hxEncYuv420P010:
      return AV_PIX_FMT_P010LE;
    default:
      return AV_PIX_FMT_NONE;
  }
}
}  // namespace

size_t picture_size(int type, uint32_t width, uint32_t height) {
  const AVPixelFormat f = av_format_of_type(type);
  if (f == AV_PIX_FMT_NONE || width == 0 || height == 0) return 0;
  const int n = av_image_get_buffer_size(f, static_cast<int>(width), static_cast<int>(height), 1);
  return n > 0 ? size_t(n) : 0;
}

int read_picture(const unsigned char* src, size_t len, int type, uint32_t width, uint32_t height, AVFrame* f,
                 SwsContext** sws) {
  const AVPixelFormat from = av_format_of_type(type);
  const size_t need = picture_size(type, width, height);
  if (from == AV_PIX_FMT_NONE || need == 0) return hxErrorVpuCodecUnsupported;
  if (len < need) return hxErrorVpuOutOfBounds;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) return hxErrorNoMemory;
  uint8_t* sp[4] = {};
  int ss[4] = {};
  av_image_fill_arrays(sp, ss, src, from, w, h, 1);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (from == AV_PIX_FMT_YUV420P) {
    copy_plane(sp[0], ss[0], f->data[0], f->linesize[0], w, h);
    copy_plane(sp[1], ss[1], f->data[1], f->linesize[1], cw, ch);
    copy_plane(sp[2], ss[2], f->data[2], f->linesize[2], cw, ch);
    return 0;
  }
  if (from == AV_PIX_FMT_NV12) {
    copy_plane(sp[0], ss[0], f->data[0], f->linesize[0], w, h);
    for (int y = 0; y < ch; ++y) {
      const uint8_t* uv = sp[1] + size_t(y) * ss[1];
      uint8_t* u = f->data[1] + size_t(y) * f->linesize[1];
      uint8_t* v = f->data[2] + size_t(y) * f->linesize[2];
      for (int x = 0; x < cw; ++x) {
        u[x] = uv[2 * x];
        v[x] = uv[2 * x + 1];
      }
    }
    return 0;
  }
  *sws = sws_getCachedContext(*sws, w, h, from, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!*sws) return hxErrorVpuCodecUnsupported;
  // The submitted bytes are exact: copied into a picture of FFmpeg's layout
  // first (the scaler would read past their end).
  const FramePtr copy = ffmpeg_picture(from, w, h);
  if (!copy) return hxErrorNoMemory;
  av_image_copy(copy->data, copy->linesize, const_cast<const uint8_t**>(sp), ss, from, w, h);
  return sws_scale(*sws, copy->data, copy->linesize, 0, h, f->data, f->linesize) == h ? 0 : hxErrorNoMemory;
}

}  // namespace hxvid
