// Helpers of the simulator's own tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quillsim/quillsim.h"

namespace {

using quillsim::Config;
using quillsim::Simulator;

inline std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline Config small() {
  Config c;
  c.topo = quillsim::two_gpus(8ull << 20);
  return c;
}

struct Driver {
  Simulator& s;
  int fd;
  explicit Driver(Simulator& sim) : s(sim), fd(sim.open("/dev/quill", O_RDWR)) {}
  ~Driver() { s.close(fd); }
  int ioctl(unsigned long code, void* arg) { return s.ioctl(fd, code, arg); }
};

// A configuration file that goes away with the test.
struct ConfigFile {
  std::string path;
  explicit ConfigFile(const std::string& text) {
    char tmpl[] = "/tmp/quillsim-cfg-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  ~ConfigFile() { unlink(path.c_str()); }
};

// A request record of the driver, zeroed.
template <class T>
T zeroed() {
  T t;
  memset(&t, 0, sizeof t);
  return t;
}

}  // namespace
