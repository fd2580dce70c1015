// Picture layouts and conversions of the video engines: their planar and
// semi-planar pictures (the JPEG decoder's formats are in jpeg_picture.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hx/hx_video.h"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace hxvid {

// ---- video pictures ------------------------------------------------------------
// An 8-bit 4:2:0 picture in memory: planar (I420) or semi-planar (NV12), each
// line padded to a multiple of `align` bytes.
struct Layout {
  int type = hxEncYuv420SemiPlanar;  // hxEncYuv420Planar or hxEncYuv420SemiPlanar
  uint32_t width = 0, height = 0;
  uint32_t planes = 0;
  uint32_t line_size[3] = {};  // bytes of pixels per line
  uint32_t stride[3] = {};     // bytes from line to line
  size_t offset[3] = {};
  size_t size = 0;
};
Layout make_layout(int type, uint32_t width, uint32_t height, uint32_t align);
// Bytes of alignment for an hxPaddingAlign code (0 for an unknown code).
uint32_t align_of_code(int code);

// Writes a decoded frame into `dst` in layout `l`; `sws` caches a scaler for
// frames of other formats. 0 or an hxError_t.
int write_frame(const AVFrame* f, const Layout& l, unsigned char* dst, SwsContext** sws);
// Reads a picture of hxEncPictureType `type` (bytes at `src`, `len` long) into
// `f` (allocated here, yuv420p). 0 or an hxError_t.
int read_picture(const unsigned char* src, size_t len, int type, uint32_t width, uint32_t height, AVFrame* f,
                 SwsContext** sws);
// Bytes of a tightly packed picture of hxEncPictureType `type` (0: unknown type).
size_t picture_size(int type, uint32_t width, uint32_t height);

}  // namespace hxvid
