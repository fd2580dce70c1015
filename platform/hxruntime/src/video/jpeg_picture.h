// The JPEG decoder's output formats: their sizes, the kinds of picture each
// can hold, and the decode of one picture into one of them (libjpeg-turbo).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxvid {

// `subsamp` below is TurboJPEG's chroma subsampling (TJSAMP_*), `colorspace`
// its colour space (TJCS_*).

bool jpeg_format_supported(int format);  // hxVPUDecOutFlag the JPEG decoder writes
uint32_t chroma_format_of(int subsamp);
// True when a picture coded in `colorspace` can be written in `format`: YCbCr
// and grey pictures in every format, RGB-coded ones in the RGB formats only,
// CMYK and YCCK in none.
bool jpeg_colorspace_writable(int format, int colorspace);
// Bytes of a w x h picture in `format` (0: format not offered). Every plane
// is the picture's own size: luma w x h, a chroma plane the samples that
// cover it (rounded up), without padding.
size_t jpeg_output_size(int format, int w, int h, int subsamp);
// The code of a failed libjpeg-turbo call on handle `tj`: hxErrorNoMemory when
// the library ran out of memory, hxErrorVpuCodecUnsupported for a kind of JPEG
// it does not decode (another process, precision or sampling), else
// hxErrorVpuStreamError (the data).
int jpeg_failure(void* tj);
// Decodes the JPEG into `out` (jpeg_output_size bytes); 0 or an hxError_t.
int jpeg_decode_into(void* tj, const unsigned char* jpeg, size_t len, int w, int h, int subsamp, int format,
                     unsigned char* out);

}  // namespace hxvid
