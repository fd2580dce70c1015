// Picture layouts and conversions (picture.h).
#include "picture.h"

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

// The picture written keeps the range of the decoded one, as a 4:2:0 picture
// copied as it is does (the stream's full-range flag goes with it to the
// caller): the scaler is told the frame's range on both sides. Left to
// itself it takes grey pictures for full range and writes limited range, so
// a full-range grey stream's samples came out squeezed into 16..235, and it
// reduced a full-range 10-bit picture's depth as if it were limited range. A
// frame of no stated range is left to the scaler's own reading.
void keep_range(SwsContext* sws, int range) {
  if (range != AVCOL_RANGE_MPEG && range != AVCOL_RANGE_JPEG) return;
  const int full = range == AVCOL_RANGE_JPEG;
  int *in_table = nullptr, *table = nullptr, in_full = -1, out_full = -1, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(sws, &in_table, &in_full, &table, &out_full, &brightness, &contrast, &saturation) >= 0 &&
      in_full == full && out_full == full)
    return;
  const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(sws, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
}

}  // namespace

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
  keep_range(*sws, f->color_range);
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
