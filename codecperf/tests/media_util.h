// Helpers of the stage tests: test media, temp folders, the ffmpeg tools (the
// test kit's: testkit/media.h, testkit/temp_dir.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace media

#define REQUIRE_MEDIA() TESTKIT_REQUIRE_MEDIA()
