// sdmap2p_server: the copy server on the simulated driver.
//
//   QUILLSIM_CONFIG=host.conf sdmap2p_server [-a ADDRESS] [-P PORT] [-n MAX_CONNECTIONS] [-m MAX_MEMORY_MIB]
//
// Binds the driver layer to a simulator built from QUILLSIM_CONFIG and runs
// start_server until SIGTERM, SIGINT, SIGHUP or SIGQUIT; the exit status is
// start_server's result. Once it listens it says so in one line on standard
// output (address and port).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "opt.h"
#include "report.h"
#include "server.h"
#include "sim_host.h"

namespace {

void usage(const char* prog) {
  fprintf(stderr, "usage: %s [-a ADDRESS] [-P PORT] [-n MAX_CONNECTIONS] [-m MAX_MEMORY_MIB]\n", prog);
}

// The one line on the console while the server runs: it serves from now on.
void say_ready(const char* address, int port) {
  printf("sdmap2p_server: serving %s port %d (stop with Ctrl-C)\n", address, port);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are blocked before the simulator starts its engine
  // threads: one that comes during start-up then waits for the server's
  // handler instead of killing the process half set up.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  p2p_server_config cfg = {};
  cfg.port = 9600;
  cfg.on_ready = say_ready;
  int c;
  long long v;
  // A value the option cannot take is named before the usage.
  auto number = [&](const char* option, long long lo, long long hi) {
    return p2p_decimal_option(argv[0], option, optarg, lo, hi, &v) != 0;
  };
  while ((c = getopt(argc, argv, "a:P:n:m:h")) != -1) {
    switch (c) {
      case 'a':
        cfg.bind_addr = optarg;
        break;
      case 'P':
        if (!number("-P", 1, 65535)) return usage(argv[0]), 2;
        cfg.port = static_cast<int>(v);
        break;
      case 'n':
        if (!number("-n", 0, 1 << 20)) return usage(argv[0]), 2;
        cfg.max_connections = static_cast<int>(v);
        break;
      case 'm':
        if (!number("-m", 0, 1ll << 30)) return usage(argv[0]), 2;
        cfg.max_memory = static_cast<uint64_t>(v) << 20;
        break;
      case 'h':
        usage(argv[0]);
        return 0;
      default:
        usage(argv[0]);
        return 2;
    }
  }
  if (optind != argc) return usage(argv[0]), 2;

  std::unique_ptr<simhost::SimHost> host;
  try {
    host = simhost::SimHost::from_env();
  } catch (const std::exception& e) {
    fprintf(stderr, "sdmap2p_server: %s\n", e.what());
    return 1;
  }
  int log_opened = 0;
  int code = start_server_logged(&cfg, &log_opened);
  host.reset();
  // The log says why; one that could not be opened was named on standard error already.
  if (code && log_opened)
    fprintf(stderr, "sdmap2p_server: start_server returned %d (see %s/tessel_om/tessel_om_server.log)\n", code,
            g_log_dir);
  else if (code)
    fprintf(stderr, "sdmap2p_server: start_server returned %d\n", code);
  return code == 0 ? 0 : (code > 0 && code < 256 ? code : 1);
}
