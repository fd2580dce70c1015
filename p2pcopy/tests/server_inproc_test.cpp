// The copy server inside the test process, so the test sees the driver
// requests it makes: the switch type of each request chooses that request's
// buffer flags, whatever other requests run at the same time.
#include "client_fixture.h"

using namespace p2ptest;

namespace {

class InProcessServer : public ClientTest {
 protected:
  std::thread loop;
  int port = 0;
  int code = -100;

  void start_server() {
    start_sim();
    p2p_server_config cfg{};
    cfg.bind_addr = "127.0.0.1";
    cfg.port = port = free_port();
    loop = std::thread([this, cfg] { code = start_server_ex(&cfg); });
    for (int i = 0; i < 500; ++i) {
      int s = dial(port);
      if (s >= 0) {
        close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "server did not come up";
  }
  // What a stop signal does, then a connection to wake the loop.
  int stop_server() {
    slow_exit(SIGTERM);
    int s = dial(port);
    if (s >= 0) close(s);
    loop.join();
    return code;
  }
  void TearDown() override {
    if (loop.joinable()) stop_server();
    ClientTest::TearDown();
  }
};

TEST_F(InProcessServer, SwitchTypeTravelsWithEachRequest) {
  start_server();
  sim->log_requests(true);
  constexpr int kClients = 8;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  std::vector<int> socks(kClients, -1);
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      socks[i] = dial(port);
      p2p_response r{};
      if (!ask(socks[i], alloc_req(static_cast<uint32_t>(i % 2), 4096, i % 2 ? 1u : 0u), &r) || r.err_code) ++bad;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  int quarn = 0, normal = 0;
  for (const auto& rq : sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY)) {
    quill_alloc_memory_args a{};
    memcpy(&a, rq.in.data(), std::min(rq.in.size(), sizeof a));
    if (a.flags == MEM_FLAGS_TEST_QUARN) {
      ++quarn;
      EXPECT_EQ(a.gpu_id, gpu(1));  // the odd clients asked for quarn on GPU 1
    } else if (a.flags == MEM_FLAGS_TEST) {
      ++normal;
      EXPECT_EQ(a.gpu_id, gpu(0));
    }
  }
  EXPECT_EQ(quarn, kClients / 2);
  EXPECT_EQ(normal, kClients / 2);
  EXPECT_EQ(switch_mode, 0);  // no global was written
  for (int s : socks) close(s);
  EXPECT_EQ(stop_server(), 0);
  // Every buffer and mapping of the server is given back at the stop.
  EXPECT_EQ(sim->live_allocations(), 0u);
  EXPECT_EQ(sim->live_mappings(), 0u);
  EXPECT_NE(scratch.read(scratch.om("tessel_om_server.log")).find("server stopped, code: 0"), std::string::npos);
}

}  // namespace
