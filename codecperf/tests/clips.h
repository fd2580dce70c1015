// Clips the codecmill tests make from the test media: an MP4 whose edit list
// shows half its samples, an H.264 stream with one damaged picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/temp_dir.h"

namespace clips {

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
inline std::string LateEdit(const testkit::TempDir& tmp) {
  const std::string whole = tmp / "bf3.mp4", late = tmp / "late_edit.mp4";
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -c:v libx264 -bf 3 "
      "-g 30 '" +
      whole + "'");
  std::vector<uint8_t> d = testkit::read_file(whole);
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

// clip.h264 with 40 bytes of its fifth P picture's slice data inverted: FFmpeg
// conceals the damage and hands the picture out, marked.
inline std::string DamagedClip(const testkit::TempDir& dir) {
  std::vector<uint8_t> data = testkit::read_file(testkit::media("clip.h264"));
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i);
  int p_slices = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    if ((data[begin + 3] & 0x1F) != 1 || ++p_slices != 5) continue;
    for (size_t at = begin + (end - begin) / 3, n = 0; n < 40; ++n) data[at + n] ^= 0x5A;
    break;
  }
  const std::string path = dir / "damaged.h264";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// The first `bytes` bytes of `file`, written to `dir` as `name`.
inline std::string Cut(const std::string& file, size_t bytes, const testkit::TempDir& dir, const std::string& name) {
  std::vector<uint8_t> data = testkit::read_file(file);
  if (bytes < data.size()) data.resize(bytes);
  const std::string path = dir / name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// Where the middle chunk of an AVI file's 'movi' list begins (0: none found):
// a cut there leaves whole chunks only.
inline size_t AviMiddleChunk(const std::string& file) {
  const std::vector<uint8_t> d = testkit::read_file(file);
  const std::string bytes(d.begin(), d.end());
  const size_t movi = bytes.find("movi");
  if (movi == std::string::npos) return 0;
  std::vector<size_t> chunks;
  for (size_t at = movi + 4; at + 8 <= d.size();) {
    if (bytes.compare(at, 4, "idx1") == 0) break;
    const uint32_t size = d[at + 4] | d[at + 5] << 8 | d[at + 6] << 16 | static_cast<uint32_t>(d[at + 7]) << 24;
    chunks.push_back(at);
    at += 8 + size + (size & 1);
  }
  return chunks.empty() ? 0 : chunks[chunks.size() / 2];
}

}  // namespace clips
