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

  void start_server() {
    start_sim();
    p2p_server_config cfg{};
    cfg.bind_addr = "127.0.0.1";
    cfg.port = port = free_port();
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
