// Fuzz target: physpoke's command line, run through the whole core on a
// small memory image (as the image driver does), so that the options reach
// the checks and the page walk behind them.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

#include "physpoke.h"

namespace {

constexpr long kPage = 4096;
constexpr long kImagePages = 4;
// Units a fixed-address run may touch: a fixed run repeats one unit `count`
// times (up to 2^32), which is what was asked for, not a hang.
constexpr uint64_t kMaxFixedUnits = 1 << 16;

struct Image {
  std::string path;
  int null_fd = -1;
  Image() {
    char name[] = "/tmp/physpoke_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, kPage * kImagePages) != 0) std::abort();
    close(fd);
    path = name;
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) std::abort();
  }
  ~Image() { unlink(path.c_str()); }
};

// What -n and -f leave the run with, read the way the core reads them.
bool fixed_run_too_long(std::vector<char*> argv) {
  const int saved_opterr = opterr;
  opterr = 0;
  optind = 0;
  bool fixed = false;
  uint64_t count = 1;
  int c;
  argv.push_back(nullptr);
  while ((c = getopt(static_cast<int>(argv.size()) - 1, argv.data(), "hcdfrw:a:p:b:n:+:")) != -1) {
    if (c == 'f') fixed = true;
    if (c == 'n' && optarg != nullptr) {
      errno = 0;
      char* end = nullptr;
      const unsigned long long v = std::strtoull(optarg, &end, 16);
      if (end != optarg && *end == '\0' && errno == 0 && v <= 0xffffffffu) count = v;
    }
  }
  opterr = saved_opterr;
  return fixed && count > kMaxFixedUnits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Image image;
  std::vector<std::string> words = fuzz_input::command_words("physpoke", data, size);
  if (words.size() > 64) return -1;

  // getopt permutes its argument vector: each pass gets fresh copies.
  auto make_argv = [&](std::vector<std::string>& store) {
    store = words;
    return fuzz_input::argv_of(store);
  };
  std::vector<std::string> scratch;
  if (fixed_run_too_long(make_argv(scratch))) return -1;

  std::vector<std::string> store;
  std::vector<char*> argv = make_argv(store);
  argv.push_back(nullptr);
  const physpoke::Target target{image.path.c_str(), "/dev/urandom", kPage, 0, image.null_fd};
  opterr = 0;  // getopt's own complaints would only fill the log
  const int rc = physpoke::run(static_cast<int>(argv.size()) - 1, argv.data(), target);
  if (rc != 0 && rc != -1) std::abort();
  return 0;
}
