// Helpers of the copy-test tests: a scratch report directory with a
// simulator configuration, the copy server as a child process on 127.0.0.1,
// and the test kit's raw-socket client that speaks the wire records by hand.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "net.h"
#include "server.h"
#include "testkit/preload.h"
#include "testkit/process.h"
#include "testkit/wait.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char SDMAP2P_SERVER[];

namespace p2ptest {

namespace fs = std::filesystem;

// A directory of one test: report directory (with tessel_om), the simulated
// GPUs' memory and the configuration files; removed at the end.
struct Scratch {
  std::string dir;
  Scratch() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/sdmap2p-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
    dir = buf.data();
    fs::create_directories(report() + "/tessel_om");
    fs::create_directories(dir + "/mem");
  }
  ~Scratch() {
    // Throws nothing: a removal without memory (bad_alloc) leaves the folder.
    try {
      std::error_code ec;
      fs::remove_all(dir, ec);
    } catch (const std::bad_alloc&) {
    }
  }
  std::string report() const { return dir + "/report"; }
  std::string om(const std::string& file) const { return report() + "/tessel_om/" + file; }
  std::string read(const std::string& path) const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A host of `gpus` GPUs, all directly linked, sharing this scratch's memory directory.
  // Its 60 s event waits become 12 s, or stay whole in the sanitizer builds,
  // where a run of thousands of copies on a loaded host can take longer.
  std::string host_config(const std::string& name, int gpus, int vram_mib, const std::string& extra = "",
                          bool linked = true, const std::string& gpu_extra = "") const {
    const char* timeout_scale = testkit::sanitizer_build() ? "1" : "0.2";
    std::ostringstream c;
    c << "cpu_nodes 1\npage_size 4096\ntimeout_scale " << timeout_scale << "\nshared_dir " << dir << "/mem\n" << extra;
    for (int i = 0; i < gpus; ++i) {
      c << "gpu gpu_id=" << 3000 + i << " location=0000:" << std::hex << 0x10 + i << std::dec
        << ":00.0 minor=" << 128 + i << " vram_mib=" << vram_mib;
      bool first = true;
      for (int j = 0; j < gpus && linked; ++j) {
        if (j == i) continue;
        c << (first ? " direct=" : ",") << 1 + j;
        first = false;
      }
      c << gpu_extra << "\n";
    }
    std::string path = dir + "/" + name + ".conf";
    std::ofstream(path) << c.str();
    return path;
  }
};

// Occurrences of `needle` in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Waits until the server whose log is at `log_path` has removed the record of
// every connection it took in: what those connections held is free then (the
// record goes with its buffer before the line is written). The peer frees
// only after it sees a connection close, so a client that closed its
// connections waits here before counting on their memory again.
// Bounded only to end a broken run: a loaded machine may take long.
inline bool wait_records_removed(const Scratch& scratch, const std::string& log_path) {
  return testkit::poll_until(
      [&] {
        const std::string l = scratch.read(log_path);
        return count_of(l, "remove mem node from tree, fd:") >=
               count_of(l, "insert a mem node to tree with socket fd:");
      },
      std::chrono::seconds(60));
}

// The raw-socket client of the test kit.
using simhost::alloc_req;
using simhost::ask;
using simhost::check_req;
using simhost::closed_by_server;
using simhost::dial;
using simhost::free_port;
using simhost::read_response;
using simhost::send_bytes;

// The copy server as a child process; it ends with the test (see testkit::Child).
class ServerProcess {
 public:
  // `nofile`, when not 0, is the server's limit of open descriptors.
  ServerProcess(const std::string& config, const std::string& report, std::vector<std::string> args = {},
                rlim_t nofile = 0) {
    for (int attempt = 0; attempt < 5 && !child_.running(); ++attempt) {
      port_ = free_port();
      std::vector<std::string> argv = {SDMAP2P_SERVER, "-a", "127.0.0.1", "-P", std::to_string(port_)};
      argv.insert(argv.end(), args.begin(), args.end());
      testkit::Child::Options opts;
      opts.nofile = nofile;
      child_ = testkit::Child(
          argv, testkit::environment_with({"QUILLSIM_CONFIG=" + config, "TESSEL_REPORT_DIR=" + report}), opts);
      if (child_.running() && !wait_listening()) child_.stop(SIGKILL, 0);  // the port may have been taken meanwhile
    }
  }
  ~ServerProcess() { stop(); }
  int port() const { return port_; }
  bool running() const { return child_.running(); }

  // SIGTERM, then the exit status (or -signal); SIGKILL after 20 s.
  int stop(int sig = SIGTERM) {
    if (!child_.running()) return status_;
    return status_ = decode(child_.stop(sig, 20000));
  }
  // Still alive (not crashed)?
  bool alive() {
    if (!child_.running()) return false;
    int st = child_.poll();
    if (st < 0) return true;
    status_ = decode(st);
    return false;
  }

 private:
  // Until the server answers, or has ended (the port taken meanwhile, say).
  // Bounded only to end a broken run: a loaded machine may take long to start it.
  bool wait_listening() {
    bool listening = false;
    testkit::poll_until(
        [&] {
          if (child_.poll() >= 0) return true;  // ended: no server to wait for
          const int s = dial(port_);
          if (s < 0) return false;
          close(s);
          return listening = true;
        },
        std::chrono::seconds(60));
    return listening;
  }
  static int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st); }
  testkit::Child child_;
  int port_ = 0;
  int status_ = -1;
};

}  // namespace p2ptest
