#include "testkit/media.h"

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

}  // namespace testkit
