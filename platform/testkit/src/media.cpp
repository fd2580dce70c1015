#include "testkit/media.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testkit/process.h"

namespace testkit {

std::string media_dir() {
  const char* d = std::getenv("SUITE_TESTMEDIA");
  return d != nullptr ? d : "";
}

std::string media(const std::string& name) { return media_dir() + "/" + name; }

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tool_output(const std::string& command, double bound_s) {
  Program p;
  p.argv = {"/bin/sh", "-c", command};
  p.bound_s = bound_s;
  return run(p).out;
}

Probed probe_video(const std::string& path) {
  const std::string line = tool_output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
      "-of csv=p=0 '" +
      path + "'");
  Probed p;
  if (std::sscanf(line.c_str(), "%d,%d,%d", &p.width, &p.height, &p.pictures) != 3) p = Probed{};
  return p;
}

}  // namespace testkit
