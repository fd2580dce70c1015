// The copy server and the remote run on the simulated driver:
//  - allocation and check round trips beside a plain loopback TCP ping-pong
//    of the same 32-byte request and 2,064-byte answer;
//  - the remote copy rate of start_client beside single-thread memcpy;
//  - server throughput (check requests per second) with 1, 4 and 16 clients.
//
//   sdma_remote_bench PATH_TO_SDMAP2P_SERVER
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "client.h"
#include "int-event.h"
#include "net.h"
#include "quillsim/quillsim.h"
#include "sim_host.h"

namespace {

namespace fs = std::filesystem;
using simhost::ask;
using simhost::dial;
using simhost::listen_any;
using simhost::recv_all;
using Clock = std::chrono::steady_clock;

// Writes a two-GPU simulator config into a temporary directory and starts the copy server on it as
// a child process. It then measures the server in three passes over loopback TCP: request round
// trips beside a bare echo thread, the copy rate of start_client beside memcpy, and check
// throughput with 1, 4 and 16 concurrent clients. The server and the in-process SimHost load the
// same config file and report directory. The Server object owns the child and terminates it when
// it leaves scope, before the directory is removed.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Plain loopback reference: a thread answering every 32 bytes with 2,064.
struct EchoServer {
  int lfd, port = 0;
  std::thread t;
  EchoServer() {
    lfd = listen_any(&port);
    t = std::thread([this] {
      // Serves exactly one connection and stops when recv_all fails, so the destructor's join
      // returns only after the client closes its socket; round_trips closes it before echo leaves
      // scope.
      int s = accept(lfd, nullptr, nullptr);
      char in[32];
      // Static, so the buffer is zero-filled, and every answer sends the same 2,064 bytes.
      static char out[2064];
      while (recv_all(s, in, sizeof in)) send(s, out, sizeof out, MSG_NOSIGNAL);
      close(s);
    });
  }
  ~EchoServer() {
    t.join();
    close(lfd);
  }
};

// The copy server as a child that ends with the benchmark.
struct Server {
  pid_t pid = -1;
  int port = 0;
  Server(const char* exe, const std::string& conf, const std::string& report) {
    port = simhost::free_port();
    const std::string port_text = std::to_string(port), conf_env = "QUILLSIM_CONFIG=" + conf,
                      report_env = "TESSEL_REPORT_DIR=" + report;
    std::vector<char*> env;
    // 16 and 18 are the prefix lengths, so only variables with exactly these names are dropped.
    for (char** e = environ; *e; ++e)  // ours in place of any the caller set
      if (strncmp(*e, "QUILLSIM_CONFIG=", 16) != 0 && strncmp(*e, "TESSEL_REPORT_DIR=", 18) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(conf_env.c_str()));
    env.push_back(const_cast<char*>(report_env.c_str()));
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(exe),
                          const_cast<char*>("-a"),
                          const_cast<char*>("127.0.0.1"),
                          const_cast<char*>("-P"),
                          const_cast<char*>(port_text.c_str()),
                          nullptr};
    // exe is used as a path with no PATH search; on failure pid is set to -1, so running() reports
    // false and main stops.
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()) != 0) {
      pid = -1;
      return;
    }
    // Until it answers; bounded only to end a broken run (a loaded machine may take long).
    for (int tries = 0; tries < 6000 && running(); ++tries) {
      int s = dial(port);
      if (s >= 0) {
        close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // False once it has ended (and been reaped).
  bool running() {
    // waitpid with WNOHANG returns 0 while the child lives, and its pid once it has ended and been
    // reaped, or -1 on error; both of the latter clear pid.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0) pid = -1;
    return pid > 0;
  }
  ~Server() {
    if (!running()) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Requests of one client: a 64 KiB buffer on the server's GPU 1, and checks of it.
p2p_request alloc_req() { return simhost::alloc_req(1, 64 * 1024); }
p2p_request check_req() { return simhost::check_req(0x5A); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void round_trips(int server_port) {
  constexpr int kReps = 2000;
  auto resp = std::make_unique<p2p_response>();
  EchoServer echo;
  int e = dial(echo.port);
  int one = 1;
  // Turning off Nagle's delay sends each 32-byte request at once.
  setsockopt(e, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char req[32] = {};
  auto t0 = Clock::now();
  for (int i = 0; i < kReps; ++i) {
    send(e, req, sizeof req, MSG_NOSIGNAL);
    recv_all(e, resp.get(), sizeof *resp);
  }
  double ping = since(t0) / kReps * 1e6;
  close(e);

  int s = dial(server_port);
  // One untimed allocation comes first, so the checks below run against a buffer on the same
  // connection.
  ask(s, alloc_req(), resp.get());
  t0 = Clock::now();
  for (int i = 0; i < kReps; ++i) ask(s, check_req(), resp.get());
  double check = since(t0) / kReps * 1e6;
  close(s);

  std::vector<double> alloc;
  // Each sample times a fresh connection plus one allocation; the median of 200 keeps outliers
  // out.
  for (int i = 0; i < 200; ++i) {
    auto a0 = Clock::now();
    int c = dial(server_port);
    ask(c, alloc_req(), resp.get());
    alloc.push_back(since(a0) * 1e6);
    close(c);
  }
  double am = median(alloc);
  bench::report("check round trip (same connection)", check, "loopback TCP ping-pong (32 B -> 2,064 B)", ping, "us");
  bench::report("allocation round trip (connect + 64 KiB, median)", am, "loopback TCP ping-pong (32 B -> 2,064 B)",
                ping, "us");
}

void copy_rate(int server_port, const std::string& conf, const std::string& report) {
  // A SimHost in this process, built from the same config file as the server, backs start_client's
  // side; it is reset only after event_page_exit.
  auto host = std::make_unique<simhost::SimHost>(quillsim::load_config(conf));
  setenv("TESSEL_REPORT_DIR", report.c_str(), 1);
  char addr[] = "127.0.0.1";
  for (uint64_t size : {64ull << 10, 1ull << 20, 16ull << 20}) {
    p2p_options o{};
    o.server = addr;
    o.port = server_port;
    o.peer = 1;
    o.times = size >= (16ull << 20) ? 4 : 32;
    o.size = size;
    float best = 0;
    for (int rep = 0; rep < 5; ++rep) {
      // A failed run stops the repetitions and keeps the best rate so far, which is 0 if the first
      // run failed.
      if (start_client(&o) != 0) {
        printf("remote run of %llu bytes failed\n", (unsigned long long)size);
        break;
      }
      best = std::max(best, o.mean_rate);
    }
    std::vector<char> a(size, 1), b(size);
    double bestm = 0;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = Clock::now();
      for (int k = 0; k < o.times; ++k) memcpy(b.data(), a.data(), size);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      // The memcpy rate is in units of 2^20 bytes per second: 32 copies of 1 MiB in 4 ms give
      // 8,000.
      bestm = std::max(bestm, static_cast<double>(size) * o.times / since(t0) / 1048576.0);
    }
    bench::report("remote copy of " + std::to_string(size) + " bytes, best of 5", best, "memcpy, best of 5", bestm,
                  "MB/s");
  }
  event_page_exit();
  host.reset();
}

void throughput(int server_port) {
  constexpr double kSeconds = 0.5;
  double base = 0;
  for (int n : {1, 4, 16}) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&] {
        auto resp = std::make_unique<p2p_response>();
        int s = dial(server_port);
        if (s < 0 || !ask(s, alloc_req(), resp.get())) return;
        while (!stop.load(std::memory_order_relaxed) && ask(s, check_req(), resp.get())) ++done;
        close(s);
      });
    }
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (auto& t : ts) t.join();
    // Elapsed time runs until after the joins, so it includes each client's last request.
    double rate = done.load() / since(t0);
    // base comes from the one-client pass, which runs first, so that line compares with itself and
    // the later ones compare with it.
    if (n == 1) base = rate;
    bench::report(std::to_string(n) + " client(s), checks", rate, "one client", base, "per s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH_TO_SDMAP2P_SERVER\n", argv[0]);
    return 2;
  }
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/sdma-remote-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl, report = dir + "/report";
  fs::create_directories(report + "/tessel_om");
  fs::create_directories(dir + "/mem");
  std::string conf = dir + "/host.conf";
  // Two GPUs with 96 MiB of VRAM each; the shared memory directory is dir/mem, created above.
  std::ofstream(conf) << "cpu_nodes 1\npage_size 4096\nshared_dir " << dir << "/mem\n"
                      << "gpu gpu_id=3000 location=0000:10:00.0 minor=128 vram_mib=96 direct=2\n"
                      << "gpu gpu_id=3001 location=0000:11:00.0 minor=129 vram_mib=96 direct=1\n";
  int status = 0;
  {
    // The server lives in this block, so its destructor terminates the child before remove_all
    // deletes the files it uses.
    Server server(argv[1], conf, report);
    if (!server.running()) {
      fprintf(stderr, "copy server did not start\n");
      status = 1;
    } else {
      round_trips(server.port);
      copy_rate(server.port, conf, report);
      throughput(server.port);
    }
  }
  fs::remove_all(dir);
  return status;
}
