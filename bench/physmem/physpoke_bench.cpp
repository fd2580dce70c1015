// Dumps a 64 MiB file-backed memory image with physpoke (one page mapping at
// a time, 32-bit units, address column) and the same bytes with
// `od -A x -t x4`, each as a child process writing to /dev/null, and prints
// both rates and their ratio. Each figure is the best of three runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.hpp"

// Paths the build writes for this test program (suite_test_paths).
extern const char PHYSPOKE_IMAGE_BIN[];

namespace {

constexpr size_t kBytes = 64u << 20;
constexpr int kRuns = 3;

// Runs argv with its output to /dev/null; ends the benchmark when it fails.
void run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(127);
    dup2(null, STDOUT_FILENO);
    close(null);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
}

double best(const std::vector<std::string>& args) {
  return bench::best_of(kRuns, [&] { run(args); });
}

}  // namespace

int main() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/physpoke-bench-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return 1;
  std::vector<unsigned char> bytes(kBytes);
  uint64_t x = 0x243f6a8885a308d3ull;
  for (size_t i = 0; i < kBytes; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<unsigned char>(x >> (8 * b));
  }
  if (write(fd, bytes.data(), kBytes) != static_cast<ssize_t>(kBytes)) return 1;
  close(fd);

  char count[32];
  std::snprintf(count, sizeof count, "0x%zx", kBytes / 4);
  double poke = best({PHYSPOKE_IMAGE_BIN, path, "-a", "0", "-p", "0", "-b", "32", "-n", count});
  double od = best({"od", "-A", "x", "-t", "x4", path});
  unlink(path.c_str());

  double poke_rate = kBytes / 1e6 / poke;
  double od_rate = kBytes / 1e6 / od;
  std::printf("physpoke hex dump, 64 MiB file-backed region, 32-bit units, one page mapped at a time\n");
  bench::report("physpoke", poke_rate, "od -A x -t x4", od_rate, "MB/s", bench::Target::at_least(1.0));
  return 0;
}
