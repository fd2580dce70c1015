// codecmill: decodes one input many times and re-encodes every channel,
// reporting the rates of every stage.
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "codecperf/codecmill.h"

namespace {

// Once the run's result is out and its files are closed, the process's end
// waits for no outside library: a library it loads and never calls (the
// GEMM library under FFmpeg's filters) may have started threads at load,
// one of which, memory short, retries an allocation for ever while the
// library's unload joins it. The teardown is given this long, then the
// process ends with the run's status.
#ifdef SUITE_SANITIZED
constexpr unsigned kTeardownSeconds = 120;  // the sanitizers' own checks run at exit
#else
constexpr unsigned kTeardownSeconds = 5;
#endif

volatile sig_atomic_t g_status = 0;

void end_now(int) { _exit(g_status); }

}  // namespace

int main(int argc, char** argv) {
  const int status = CodecmillMain(argc, argv);
  std::fflush(nullptr);
  g_status = status & 0xff;
  struct sigaction action = {};
  action.sa_handler = end_now;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) == 0) alarm(kTeardownSeconds);
  return status;
}
