/*
 * Makes synthetic test pictures of one smooth scene, 128 plus 90 times a sine across times a
 * cosine down, per component. make_jpeg encodes it in memory with libjpeg at the sampling,
 * quality, restart interval and progression asked for; make_i420 samples it into I420 planes.
 * write_file stores either result.
 */
#include "jpeg_samples.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

// The value stays within 38 to 218, so the cast to uint8_t never wraps.
uint8_t scene(int x, int y, int c, int n) {
  const double v = 128 + 90 * std::sin((x + 3 * n) * 0.07 + c) * std::cos((y - n) * 0.05 + 0.5 * c);
  return static_cast<uint8_t>(std::lround(v));
}

}  // namespace

std::vector<uint8_t> make_jpeg(const JpegSample& s) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.input_components = s.components;
  cinfo.in_color_space = s.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  // Only three-component pictures get the asked sampling on the first component, with the others
  // forced to 1x1; grey keeps the defaults.
  if (s.components == 3) {
    cinfo.comp_info[0].h_samp_factor = s.h;
    cinfo.comp_info[0].v_samp_factor = s.v;
    for (int i = 1; i < 3; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.restart_interval = s.restart_interval;
  if (s.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * s.components);
  // The scene is separable: one sine per column and component, one cosine per row.
  std::vector<double> across(static_cast<size_t>(s.width) * s.components);
  // These factors equal scene's with n = 0, so the JPEG is never phase shifted.
  for (int x = 0; x < s.width; ++x)
    for (int c = 0; c < s.components; ++c) across[x * s.components + c] = 90 * std::sin(x * 0.07 + c);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    double down[3];
    for (int c = 0; c < s.components; ++c) down[c] = std::cos(y * 0.05 + 0.5 * c);
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < s.components; ++c)
        row[x * s.components + c] = static_cast<uint8_t>(std::lround(128 + across[x * s.components + c] * down[c]));
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocated the buffer, so it is copied out and then freed.
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  return bytes;
}

std::vector<uint8_t> make_i420(int width, int height, int n) {
  // For example, 160x96 gives a 15360-byte Y plane and two 3840-byte chroma planes, 23040 bytes in
  // all; odd sizes drop the last chroma column or row.
  std::vector<uint8_t> pic(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* y = pic.data();
  uint8_t* u = y + width * height;
  uint8_t* v = u + (width / 2) * (height / 2);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) y[j * width + i] = scene(i, j, 0, n);
  for (int j = 0; j < height / 2; ++j)
    for (int i = 0; i < width / 2; ++i) {
      // Chroma deviation is cut to a third; scene 218 gives 158, scene 38 gives 98.
      u[j * (width / 2) + i] = static_cast<uint8_t>(128 + (scene(2 * i, 2 * j, 1, n) - 128) / 3);
      v[j * (width / 2) + i] = static_cast<uint8_t>(128 + (scene(2 * i, 2 * j, 2, n) - 128) / 3);
    }
  return pic;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // False when the open or the write failed.
  return static_cast<bool>(f);
}
