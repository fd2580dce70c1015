// The client in the test process on a simulated host of its own, the copy
// server as a child process on another, and a scripted fake server that
// answers one allocation request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p_fixture.h"
#include "quillsim/quillsim.h"
#include "rings.h"
#include "sim_fixture.h"
#include "sim_host.h"

namespace p2ptest {

class ClientTest : public ::testing::Test {
 public:
  Scratch scratch;
  std::unique_ptr<simhost::SimHost> host;
  quillsim::Simulator* sim = nullptr;
  p2p_options o{};
  FILE* logf = nullptr;

  uint32_t gpu(int i) const { return sim->config().topo.gpus[static_cast<size_t>(i)].gpu_id; }
  std::string client_log() const { return scratch.read(scratch.om("tessel_om_client.log")); }
  // What a run leaves with the driver on purpose: the event page, kept for the process.
  size_t baseline_allocations() const { return event_page ? 1 : 0; }
  size_t baseline_mappings() const { return event_page ? 1 : 0; }

  // A fresh simulated host (two GPUs unless said otherwise) with the layer bound to it.
  void start_sim(bool linked = true, int gpus = 2, int vram_mib = 64) {
    stop_sim();
    std::string conf = scratch.host_config("client", gpus, vram_mib, "", linked);
    host = std::make_unique<simhost::SimHost>(quillsim::load_config(conf));
    sim = &host->sim();
    sdmatest::reset_layer_globals();
    is_check = 0;
    p2p_recv_timeout_ms = 60000;
    log_fd = fileno(logf);
    o = p2p_options{};
    o.port = P2P_DEFAULT_PORT;
    o.times = 1;
    o.size = 1 << 20;
    o.local = 0;
    o.peer = 1;
  }

 protected:
  void SetUp() override {
    setenv("TESSEL_REPORT_DIR", scratch.report().c_str(), 1);
    logf = tmpfile();
  }
  void TearDown() override {
    stop_sim();
    log_fd = 0;
    fclose(logf);
    unsetenv("TESSEL_REPORT_DIR");
    is_check = 0;
    p2p_recv_timeout_ms = 60000;
  }
  void stop_sim() {
    if (!sim) return;
    event_page_exit();
    test_exit();
    host.reset();
    sim = nullptr;
  }
};

// The copy server as a child process on a simulated host of its own, the
// client in the test process on another (two GPUs), one shared directory.
class RemoteServerTest : public ClientTest {
 protected:
  std::unique_ptr<ServerProcess> server;
  char server_addr[16] = "127.0.0.1";

  std::string server_log() const { return scratch.read(scratch.om("tessel_om_server.log")); }
  // Until the server has freed what the connections closed so far held.
  bool wait_server_released() const { return wait_records_removed(scratch, scratch.om("tessel_om_server.log")); }

  // Starts the server on host configuration `conf`, then the client's host,
  // and points the client's options at the server.
  void start_server_on(const std::string& conf, const std::vector<std::string>& args) {
    server = std::make_unique<ServerProcess>(conf, scratch.report(), args);
    ASSERT_TRUE(server->running()) << server_log();
    start_sim();
    o.server = server_addr;
    o.port = server->port();
    o.size = 256 * 1024;
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->stop(), 0);
    }
    ClientTest::TearDown();
  }

  // Imports the server's pages `r` on the client's GPU 0 and copies `bytes`
  // of `fill` into them by SDMA from a buffer of the client's own; both stay
  // until release_remote_copy().
  void copy_to_server(const p2p_response& r, uint64_t bytes, uint8_t fill) {
    ASSERT_EQ(test_init(), 0);
    ASSERT_EQ(alloc_device_mem(&mine_, 0, bytes), 0);
    imp_ = quill_import_shmem_args{};
    imp_.va_addr = get_va(bytes, XVM_APERTURE);
    imp_.gpu_id = qv_device[0].gpu_id;
    imp_.count = r.page_count;
    imp_.list_ptr = reinterpret_cast<uint64_t>(r.pages);
    ASSERT_EQ(import_shmem(&imp_), 0);
    device_memory view{};
    view.gpu_va = imp_.va_addr;
    view.size = bytes;
    memset(mine_.cpu_addr, fill, bytes);
    ringbuf ring;
    ASSERT_EQ(simhost::make_ring(&ring, 0), 0);
    ASSERT_EQ(sdma_copy_loop(&ring, &mine_, &view, bytes, 1), 0);
    destroy_ringbuf(&ring, 0);
  }
  void release_remote_copy() {
    uint32_t id = imp_.gpu_id;
    unmap_device_memory(imp_.handle, &id, 1);
    free_device_memory(imp_.handle);
    put_memory(&mine_, 0, -1);
  }

 private:
  device_memory mine_{};
  quill_import_shmem_args imp_{};
};

// Accepts one connection, reads one request and answers as scripted.
class FakeServer {
 public:
  using Reply = void (*)(p2p_response&);
  static constexpr uint32_t kHalf = 0xFFFF0001u;     // half a response, then close
  static constexpr uint32_t kSilent = 0xFFFF0002u;   // no response at all
  static constexpr uint32_t kTrickle = 0xFFFF0003u;  // the response a byte at a time, until the client goes

  explicit FakeServer(Reply reply) {
    listen_fd_ = simhost::listen_any(&port_, 1);
    thread_ = std::thread([this, reply] { serve(reply); });
  }
  ~FakeServer() {
    join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const p2p_request& request() const { return req_; }

 private:
  void serve(Reply reply) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int s = accept(listen_fd_, nullptr, nullptr);
    if (s < 0) return;
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    while (got < sizeof req_) {
      ssize_t n = recv(s, reinterpret_cast<char*>(&req_) + got, sizeof req_ - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    auto resp = std::make_unique<p2p_response>();
    resp->device_count = 2;
    reply(*resp);
    if (resp->err_code == kHalf) {
      send(s, resp.get(), 1000, MSG_NOSIGNAL);
    } else if (resp->err_code == kTrickle) {
      // A byte every 20 ms, each well inside a receive's time-out: only a
      // bound on the whole response ends the wait (the client then closes,
      // and a send fails).
      const char* b = reinterpret_cast<const char*>(resp.get());
      for (size_t k = 0; k < sizeof *resp && send(s, b + k, 1, MSG_NOSIGNAL) == 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (resp->err_code != kSilent) {
      send(s, resp.get(), sizeof *resp, MSG_NOSIGNAL);
    }
    char c;
    while (recv(s, &c, 1, 0) > 0) {
    }
    close(s);
  }
  int listen_fd_ = -1;
  int port_ = 0;
  p2p_request req_{};
  std::thread thread_;
};

}  // namespace p2ptest
