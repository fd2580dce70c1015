// Helpers of the stage tests: test media, temp folders, the ffmpeg tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media {

inline std::string Dir() {
  const char* d = std::getenv("SUITE_TESTMEDIA");
  return d ? d : "";
}
inline std::string Clip(const std::string& name) { return Dir() + "/" + name; }

// Output of a shell command (standard error dropped).
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/codecmill_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

#define REQUIRE_MEDIA() \
  if (media::Dir().empty()) GTEST_SKIP() << "SUITE_TESTMEDIA not set"

}  // namespace media
