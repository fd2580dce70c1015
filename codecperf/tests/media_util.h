// Helpers of the stage tests: test media, temp folders, the ffmpeg tools (the
// test kit's: testkit/media.h, testkit/temp_dir.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/temp_dir.h"

namespace media {

inline std::string Dir() { return testkit::media_dir(); }
inline std::string Clip(const std::string& name) { return testkit::media(name); }

// Output of a shell command (standard error dropped).
inline std::string Run(const std::string& cmd) { return testkit::tool_output(cmd); }

inline std::vector<uint8_t> ReadFile(const std::string& path) { return testkit::read_file(path); }

// A temporary folder removed with the object.
using TempDir = testkit::TempDir;

inline uint32_t Big32(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
         static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

inline void PutBig32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// An MP4 of 60 pictures at 30 per second, key frames every 30, whose edit
// list begins at the second key frame: the reader gives 30 of its 60 samples
// (no loss: ffmpeg decodes them without a word).
inline std::string LateEdit(const media::TempDir& tmp) {
  const std::string whole = tmp / "bf3.mp4", late = tmp / "late_edit.mp4";
  media::Run(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -c:v libx264 -bf 3 "
      "-g 30 '" +
      whole + "'");
  std::vector<uint8_t> d = media::ReadFile(whole);
  const std::string bytes(d.begin(), d.end());
  const size_t mdhd = bytes.find("mdhd"), elst = bytes.find("elst");
  if (mdhd == std::string::npos || elst == std::string::npos || d[mdhd + 4] != 0 || d[elst + 4] != 0) return "";
  // Version 0 boxes: the track's time scale; one edit of a 1 s duration
  // (movie time) from one second (30 pictures) later than it began.
  const uint32_t scale = Big32(d, mdhd + 16);
  PutBig32(d, elst + 12, 1000);
  PutBig32(d, elst + 16, Big32(d, elst + 16) + scale);
  FILE* f = std::fopen(late.c_str(), "wb");
  if (!f) return "";
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  return late;
}

}  // namespace media

#define REQUIRE_MEDIA() TESTKIT_REQUIRE_MEDIA()
