// The copy server inside the test process, so the test sees the driver
// requests it makes: the switch type of each request chooses that request's
// buffer flags, whatever other requests run at the same time.
#include "client_fixture.h"
#include "testkit/wait.h"

using namespace p2ptest;

namespace {

class InProcessServer : public ClientTest {
 protected:
  std::thread loop;
  int port = 0;
  int code = -100;

  void start_server(int max_connections = 0, int first_request_ms = 0) {
    start_sim();
    p2p_server_config cfg{};
    cfg.bind_addr = "127.0.0.1";
    cfg.port = port = free_port();
    cfg.max_connections = max_connections;
    cfg.first_request_ms = first_request_ms;
    loop = std::thread([this, cfg] { code = start_server_ex(&cfg); });
    // Bounded only to end a broken run: a loaded machine may take long.
    const bool up = testkit::poll_until(
        [&] {
          int s = dial(port);
          if (s >= 0) close(s);
          return s >= 0;
        },
        std::chrono::seconds(60));
    if (!up) FAIL() << "server did not come up";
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

// Peers that hold a slot without asking for anything lose it; a peer that
// sends slowly but keeps sending is served, and one that was served may stay
// silent as long as it likes.
TEST_F(InProcessServer, SilentPeersLoseTheirSlots) {
  constexpr int kBoundMs = 2000;
  start_server(4, kBoundMs);
  // The probe that saw the server up holds a slot from its accept until the
  // server has seen it closed.
  const std::string log = scratch.om("tessel_om_server.log");
  ASSERT_TRUE(
      testkit::poll_until([&] { return count_of(scratch.read(log), "insert a mem node to tree with socket fd:") > 0; },
                          std::chrono::seconds(60)));
  ASSERT_TRUE(wait_records_removed(scratch, log));
  struct Peer {
    const char* name;
    size_t piece;   // bytes per send (0: sends nothing)
    size_t pieces;  // sends, 250 ms apart
    bool served;
  };
  // Together they take the four slots of the server.
  const Peer peers[] = {
      {"connects and sends nothing", 0, 0, false},
      {"connects and sends nothing either", 0, 0, false},
      {"sends half a request, then nothing", 16, 1, false},
      // 16 pieces over 4 s, twice the bound: each keeps the connection alive.
      {"sends two bytes every quarter second", 2, 16, true},
  };
  constexpr size_t kPeers = std::size(peers);
  std::atomic<int> connected{0}, closed{0};
  bool outcome[kPeers] = {};
  std::vector<std::thread> ts;
  for (size_t k = 0; k < kPeers; ++k) {
    ts.emplace_back([&, k] {
      const Peer& peer = peers[k];
      const int s = dial(port);
      ++connected;
      if (s < 0) return;
      const p2p_request req = alloc_req(0, 4096);
      const char* bytes = reinterpret_cast<const char*>(&req);
      for (size_t i = 0; i < peer.pieces; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the peer's pace
        send_bytes(s, bytes + i * peer.piece, peer.piece);
      }
      if (peer.served) {
        p2p_response r{};
        outcome[k] = read_response(s, &r) && r.err_code == 0;
      } else {
        outcome[k] = closed_by_server(s);
        ++closed;
      }
      close(s);
    });
  }
  // Queued before the client below, they are accepted first.
  testkit::wait_for([&] { return connected.load() == static_cast<int>(kPeers); }, std::chrono::seconds(60),
                    "the peers' connections");
  // The slots of the silent peers come free: a client is served, then stays
  // silent past the bound and is answered all the same.
  int s = -1;
  p2p_response r{};
  const bool served = testkit::poll_until(
      [&] {
        s = dial(port);
        if (s >= 0 && ask(s, alloc_req(1, 4096), &r) && r.err_code == 0) return true;
        if (s >= 0) close(s);
        return false;
      },
      std::chrono::seconds(60));
  for (auto& t : ts) t.join();
  ASSERT_TRUE(served);
  for (size_t k = 0; k < kPeers; ++k) EXPECT_TRUE(outcome[k]) << peers[k].name;
  EXPECT_EQ(closed.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs + 500));  // silent past the bound, on purpose
  ASSERT_TRUE(ask(s, check_req(0x5A), &r));
  EXPECT_EQ(r.check_failed, 0u);
  close(s);
  EXPECT_EQ(count_of(scratch.read(log), "within 2000 ms, connection closed"), 3u);
  EXPECT_EQ(stop_server(), 0);
  EXPECT_EQ(sim->live_allocations(), 0u);
}

void mark_signal(int) {}

TEST_F(InProcessServer, StopSignalToTheProcessEndsTheServerWhateverThreadTakesIt) {
  // A thread the caller started before the server, with every signal let in:
  // it may be the one a signal to the process lands on.
  struct IdleThread {
    int pipe_fds[2] = {-1, -1};
    std::thread thread;
    IdleThread() {
      if (pipe(pipe_fds) != 0) return;
      thread = std::thread([fd = pipe_fds[0]] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        char c;
        while (read(fd, &c, 1) < 0 && errno == EINTR) {
        }
      });
    }
    ~IdleThread() {
      close(pipe_fds[1]);
      if (thread.joinable()) thread.join();
      close(pipe_fds[0]);
      for (int other : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(other, SIG_DFL);
    }
  } idle;
  ASSERT_TRUE(idle.thread.joinable());
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // The caller's own actions: the default one for the signal sent, its
    // own handler for the others; all of them are back after the server.
    struct sigaction mine = {}, dfl = {}, seen = {};
    mine.sa_handler = mark_signal;
    dfl.sa_handler = SIG_DFL;
    for (int other : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(other, other == sig ? &dfl : &mine, nullptr);

    start_sim();
    p2p_server_config cfg{};
    cfg.bind_addr = "127.0.0.1";
    cfg.port = port = free_port();
    bool mask_kept = false;
    loop = std::thread([this, cfg, &mask_kept] {
      sigset_t before, after;
      pthread_sigmask(SIG_SETMASK, nullptr, &before);
      code = start_server_ex(&cfg);
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
      mask_kept = true;
      for (int other : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        mask_kept = mask_kept && sigismember(&before, other) == sigismember(&after, other);
    });
    // Up when it answers: then its handlers are in place.
    const bool up = testkit::poll_until(
        [&] {
          int s = dial(port);
          p2p_response r{};
          const bool answered = s >= 0 && ask(s, alloc_req(0, 4096), &r) && r.err_code == 0;
          if (s >= 0) close(s);
          return answered;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(up);
    ASSERT_EQ(kill(getpid(), sig), 0);
    loop.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(mask_kept);
    std::string l = scratch.read(scratch.om("tessel_om_server.log"));
    EXPECT_NE(l.find("exit with signal " + std::to_string(sig) + ", stop working......"), std::string::npos);
    EXPECT_NE(l.find("server stopped, code: 0"), std::string::npos);
    EXPECT_EQ(sim->live_allocations(), 0u);  // the driver layer was torn down
    for (int other : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      sigaction(other, nullptr, &seen);
      EXPECT_EQ(seen.sa_handler, other == sig ? SIG_DFL : mark_signal) << other;
    }
  }
}

}  // namespace
