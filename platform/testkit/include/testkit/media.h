// The test media (clips and pictures that platform/testmedia makes at test
// time, fixture "testmedia", folder in SUITE_TESTMEDIA) and the ffmpeg tools
// that make and judge them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testkit {

// The media folder; "" when SUITE_TESTMEDIA is not set.
std::string media_dir();
// The path of one clip or picture in it (`name` may hold a subfolder).
std::string media(const std::string& name);

// The whole content of a file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string& path);

// Standard output of a shell command (an ffmpeg or ffprobe line, say), its
// standard error left out; killed after `bound_s` seconds.
std::string tool_output(const std::string& command, double bound_s = 240);

// What ffprobe reads of a file's first video stream, in one reading: its
// picture size, pixel format, profile and colour range, the pictures it decodes
// (-count_frames), the packets it reads and those the container marks
// decoded for reference only (flag D, an edit list that starts after a key
// picture), and where in the file each packet begins (its byte offset, in
// the order read; -1 where the container does not say); zeros and "" when
// it reads none. With `ignore_editlist` the
// stream as a reader that knows no edit list gives it. The answers are kept
// per file (its name, size and time) for the life of the program: each file
// is read once.
struct Probed {
  int width = 0, height = 0, pictures = 0, packets = 0, discarded = 0;
  std::string pix_fmt, profile;
  bool full_range = false;  // the stream says it is full range ("pc")
  std::vector<long> positions;
};
Probed probe_video(const std::string& path, bool ignore_editlist = false);

}  // namespace testkit

// Skips the test when the media folder is not known.
#define TESTKIT_REQUIRE_MEDIA()                                                       \
  do {                                                                                \
    if (::testkit::media_dir().empty()) GTEST_SKIP() << "SUITE_TESTMEDIA is not set"; \
  } while (0)
