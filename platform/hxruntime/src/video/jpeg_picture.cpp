// The JPEG decoder's output formats (jpeg_picture.h). libjpeg-turbo decodes
// a picture at its own sampling; the YUV formats are made from those planes
// here by plain integer rules, so the values stay the decoder's own (no
// range conversion, no filter):
//  - a chroma sample of the output is the source sample that covers the
//    luma pixel at the start of its block: YUV 4:4:4 repeats each source
//    sample over the pixels it covers, I420 and NV12 take the sample under
//    each 2x2 block's first pixel;
//  - a grey picture's chroma is 128.
#include "jpeg_picture.h"

#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "hx/hx_jpeg.h"

namespace hxvid {
namespace {

// A picture's planes at its own sampling, tightly packed: luma w x h, each
// chroma plane cw x ch, one chroma sample covering hs x vs luma pixels.
struct Sampling {
  int planes = 3;
  int hs = 1, vs = 1;
  int cw = 0, ch = 0;
};

Sampling sampling_of(int subsamp, int w, int h) {
  Sampling s;
  if (subsamp == TJSAMP_GRAY) {
    s.planes = 1;
    return s;
  }
  s.hs = tjMCUWidth[subsamp] / 8;
  s.vs = tjMCUHeight[subsamp] / 8;
  s.cw = (w + s.hs - 1) / s.hs;
  s.ch = (h + s.vs - 1) / s.vs;
  return s;
}

void copy_plane(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t bytes, int lines) {
  for (int y = 0; y < lines; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, bytes);
}

// Writes a chroma plane of dw x dh samples whose sample (x, y) covers luma
// pixel (x * ox, y * oy), from a source plane (stride `ss`) whose samples
// cover hs x vs pixels. `step` is the distance between two output samples
// (2 where U and V interleave).
void resample_chroma(const uint8_t* src, size_t ss, int hs, int vs, uint8_t* dst, int step, int dw, int dh, int ox,
                     int oy) {
  std::vector<int> column(static_cast<size_t>(dw));
  for (int x = 0; x < dw; ++x) column[static_cast<size_t>(x)] = x * ox / hs;
  for (int y = 0; y < dh; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y * oy / vs) * ss;
    uint8_t* d = dst + static_cast<size_t>(y) * dw * step;
    for (int x = 0; x < dw; ++x) d[static_cast<size_t>(x) * step] = s[column[static_cast<size_t>(x)]];
  }
}

bool is_yuv_format(int f) {
  return f == hxDecPpPlanarYuv420 || f == hxDecPpPlanarNv12 || f == hxDecPpPlanarUnchanged ||
         f == hxDecPpPlanarYuv444 || f == hxDecPpPlanarYuv400;
}

// True when `format` of a w x h picture is laid out exactly as libjpeg-turbo
// writes the picture's own planes: the decoder can write it in place.
bool own_layout(int format, int subsamp, int w, int h) {
  const bool whole_blocks = w % (tjMCUWidth[subsamp] / 8) == 0 && h % (tjMCUHeight[subsamp] / 8) == 0;
  if (!whole_blocks) return false;  // libjpeg-turbo's planes are then padded to whole samples
  return format == hxDecPpPlanarUnchanged || (format == hxDecPpPlanarYuv420 && subsamp == TJSAMP_420) ||
         (format == hxDecPpPlanarYuv444 && subsamp == TJSAMP_444) ||
         (format == hxDecPpPlanarYuv400 && subsamp == TJSAMP_GRAY);
}

}  // namespace

int jpeg_failure(void* tjv) {
  const char* why = tjGetErrorStr2(static_cast<tjhandle>(tjv));
  if (!why) return hxErrorVpuStreamError;
  // libjpeg's "Insufficient memory" and TurboJPEG's "Memory allocation failure".
  if (std::strstr(why, "Insufficient memory") || std::strstr(why, "Memory allocation failure")) return hxErrorNoMemory;
  // Valid files of a kind the engine does not decode, as the library names
  // them: lossless or hierarchical coding, a precision other than 8 bits, a
  // sampling with no planar layout (4:1:0, 3x1, ...), a colour conversion it
  // does not have.
  for (const char* kind : {"Unsupported JPEG process", "Unsupported JPEG data precision",
                           "Could not determine subsampling type", "Unsupported color conversion request"})
    if (std::strstr(why, kind)) return hxErrorVpuCodecUnsupported;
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

bool jpeg_colorspace_writable(int format, int colorspace) {
  switch (colorspace) {
    case TJCS_YCbCr:
    case TJCS_GRAY:
      return true;
    case TJCS_RGB:
      return !is_yuv_format(format);
    default:
      return false;
  }
}

size_t jpeg_output_size(int format, int w, int h, int subsamp) {
  if (w <= 0 || h <= 0 || subsamp < 0 || subsamp >= TJ_NUMSAMP) return 0;
  const size_t W = size_t(w), H = size_t(h), cw = (W + 1) / 2, ch = (H + 1) / 2;
  switch (format) {
    case hxDecPpPlanarYuv420:
    case hxDecPpPlanarNv12:
      return W * H + 2 * cw * ch;
    case hxDecPpPlanarUnchanged: {
      const Sampling s = sampling_of(subsamp, w, h);
      return W * H + (s.planes == 3 ? 2 * size_t(s.cw) * size_t(s.ch) : 0);
    }
    case hxDecPpPlanarYuv400:
      return W * H;
    case hxDecPpPlanarYuv444:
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
  if (!is_yuv_format(format)) return hxErrorVpuCodecUnsupported;
  if (own_layout(format, subsamp, w, h))
    return tjDecompressToYUV2(tj, jpeg, jlen, out, w, 1, h, 0) == 0 ? 0 : jpeg_failure(tj);

  // The picture's own planes as libjpeg-turbo writes them (each padded to
  // whole samples of its sampling), then the planes of the format.
  std::vector<unsigned char> own(tjBufSizeYUV2(w, 1, h, subsamp));
  if (tjDecompressToYUV2(tj, jpeg, jlen, own.data(), w, 1, h, 0) != 0) return jpeg_failure(tj);
  const Sampling s = sampling_of(subsamp, w, h);
  const uint8_t* src[3] = {};
  size_t stride[3] = {};
  size_t off = 0;
  for (int p = 0; p < s.planes; ++p) {
    src[p] = own.data() + off;
    stride[p] = static_cast<size_t>(tjPlaneWidth(p, w, subsamp));
    off += tjPlaneSizeYUV(p, w, 0, h, subsamp);
  }
  copy_plane(src[0], stride[0], out, W, W, h);
  if (format == hxDecPpPlanarYuv400) return 0;
  unsigned char* chroma = out + W * H;
  if (format == hxDecPpPlanarUnchanged) {  // grey: luma only
    for (int p = 1; p < s.planes; ++p)
      copy_plane(src[p], stride[p], chroma + (p - 1) * size_t(s.cw) * s.ch, size_t(s.cw), size_t(s.cw), s.ch);
    return 0;
  }
  // I420 and NV12: ceil(w/2) x ceil(h/2) samples over 2x2 pixels; YUV444: w x h.
  const bool full = format == hxDecPpPlanarYuv444;
  const int dw = full ? w : (w + 1) / 2, dh = full ? h : (h + 1) / 2, o = full ? 1 : 2;
  const size_t plane = size_t(dw) * size_t(dh);
  if (s.planes == 1) {
    std::memset(chroma, 128, 2 * plane);
    return 0;
  }
  if (format == hxDecPpPlanarNv12) {
    resample_chroma(src[1], stride[1], s.hs, s.vs, chroma, 2, dw, dh, o, o);
    resample_chroma(src[2], stride[2], s.hs, s.vs, chroma + 1, 2, dw, dh, o, o);
  } else {
    resample_chroma(src[1], stride[1], s.hs, s.vs, chroma, 1, dw, dh, o, o);
    resample_chroma(src[2], stride[2], s.hs, s.vs, chroma + plane, 1, dw, dh, o, o);
  }
  return 0;
}

}  // namespace hxvid
