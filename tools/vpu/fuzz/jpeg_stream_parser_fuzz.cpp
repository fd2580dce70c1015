// Fuzz target: the JPEG stream parser on any bytes. Whatever it accepts must
// describe the image it was given: the entropy-coded data inside it, the
// counts inside the record's tables, and the picture size libjpeg-turbo reads
// from the same baseline frame header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <turbojpeg.h>

#include "fuzz_input.h"

#include "jpeg_decode_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return -1;
  hxJpegStreamParser parser;
  if (!parser.ParseJpegStream(data, static_cast<uint32_t>(size))) return 0;
  const hxJpegStreamParameters* p = parser.GetJpegStreamParameters();
  const uint8_t* begin = p->slice_data_buffer;
  FUZZ_CHECK(begin >= data && begin <= data + size);
  FUZZ_CHECK(p->slice_parameter_buffer.slice_data_size <= static_cast<size_t>(data + size - begin));
  FUZZ_CHECK(p->picture_parameter_buffer.num_components <= 3);
  FUZZ_CHECK(p->slice_parameter_buffer.num_components <= 3);
  // The data a decoder would read: every byte of it inside the image.
  unsigned sum = 0;
  for (uint32_t i = 0; i < p->slice_parameter_buffer.slice_data_size; ++i) sum += begin[i];
  (void)sum;

  // A baseline frame header read by both: the same picture size.
  const auto& picture = p->picture_parameter_buffer;
  if (picture.num_components == 0) return 0;  // no baseline frame (another frame type)
  static tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &cs) == 0) {
    FUZZ_CHECK(w == picture.picture_width);
    FUZZ_CHECK(h == picture.picture_height);
  }
  return 0;
}
