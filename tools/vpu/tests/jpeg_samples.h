// Test pictures made with libjpeg-turbo: a smooth synthetic scene encoded
// with the sampling, restart interval and frame type a test asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JpegSample {
  int width = 64;
  int height = 48;
  int components = 3;  // 1: grey
  int h = 2, v = 2;    // sampling of the first component (the others 1x1)
  int quality = 90;
  int restart_interval = 0;  // in MCUs
  bool progressive = false;
};

std::vector<uint8_t> make_jpeg(const JpegSample& s);

// Planar 4:2:0 (I420) picture of the same synthetic scene, phase shifted by n.
std::vector<uint8_t> make_i420(int width, int height, int n = 0);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
