// The copy server as its own process, driven by a raw-socket client: the
// wire records, the edge cases, hostile input, many and concurrent clients,
// and the stop signal.
#include <atomic>
#include <random>

#include "p2p_fixture.h"
#include "testkit/wait.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char SDMAP2P_SERVER[];

using namespace p2ptest;

namespace {

constexpr int kGpus = 4;

class ServerTest : public ::testing::Test {
 protected:
  Scratch scratch;
  std::unique_ptr<ServerProcess> server;

  void start(std::vector<std::string> args = {}, int vram_mib = 32) {
    std::string conf = scratch.host_config("server", kGpus, vram_mib);
    server = std::make_unique<ServerProcess>(conf, scratch.report(), args);
    ASSERT_TRUE(server->running()) << scratch.read(scratch.om("tessel_om_server.log"));
  }
  int connect_ok() {
    int s = dial(server->port());
    EXPECT_GE(s, 0);
    return s;
  }
  std::string log() const { return scratch.read(scratch.om("tessel_om_server.log")); }
  // Allocation of `bytes` on a fresh connection, retried while the server is
  // still releasing what a closed connection held.
  // Bounded only to end a broken run: a loaded machine may take long.
  bool alloc_eventually(uint64_t bytes) {
    return testkit::poll_until(
        [&] {
          int s = connect_ok();
          p2p_response r{};
          bool ok = ask(s, alloc_req(0, bytes), &r) && r.err_code == 0;
          close(s);
          return ok;
        },
        std::chrono::seconds(60));
  }
};

TEST_F(ServerTest, RequestsAreAnsweredAsTheProtocolSays) {
  start();
  struct Case {
    const char* name;
    p2p_request req;
    uint32_t err;
  } refused[] = {
      {"device beyond the table", alloc_req(kGpus, 4096), P2P_ERR_DEVICE},
      {"device that is negative as an int", alloc_req(0xFFFFFFFFu, 4096), P2P_ERR_DEVICE},
      {"size 0", alloc_req(0, 0), P2P_ERR_MEMORY},
      {"size above the largest request", alloc_req(0, 0x7FFFF001ull), P2P_ERR_MEMORY},
      {"size beyond 32 bits", alloc_req(0, 1ull << 40), P2P_ERR_MEMORY},
      {"size beyond the GPU", alloc_req(1, 64ull << 20), P2P_ERR_MEMORY},
      {"check before any allocation", check_req(0x5A), P2P_ERR_NO_RECORD},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    int s = connect_ok();
    p2p_response r{};
    ASSERT_TRUE(ask(s, c.req, &r));
    EXPECT_EQ(r.err_code, c.err);
    EXPECT_EQ(r.device_count, static_cast<uint32_t>(kGpus));
    EXPECT_EQ(r.page_count, 0u);
    EXPECT_TRUE(closed_by_server(s));
    close(s);
  }

  // 1,000 bytes are served as one host page filled with 0x5A.
  int s = connect_ok();
  p2p_response r{};
  ASSERT_TRUE(ask(s, alloc_req(2, 1000), &r));
  EXPECT_EQ(r.err_code, 0u);
  EXPECT_EQ(r.device_count, static_cast<uint32_t>(kGpus));
  ASSERT_EQ(r.page_count, 1u);
  EXPECT_EQ(r.pages[0].size, 4096u);
  EXPECT_NE(r.pages[0].pa, 0u);
  struct Check {
    const char* name;
    uint8_t expected;
    uint32_t check;
    uint32_t failed;
  } checks[] = {{"the fill", 0x5A, 1, 0}, {"another byte", 0x11, 1, 1}, {"check 0 compares nothing", 0x11, 0, 0}};
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    p2p_response cr{};
    ASSERT_TRUE(ask(s, check_req(c.expected, c.check), &cr));
    EXPECT_EQ(cr.err_code, 0u);
    EXPECT_EQ(cr.check_failed, c.failed);
    EXPECT_EQ(cr.page_count, 0u);
  }
  // A second allocation on the same connection is refused and the connection dropped.
  ASSERT_TRUE(ask(s, alloc_req(2, 1000), &r));
  EXPECT_EQ(r.err_code, P2P_ERR_MEMORY);
  EXPECT_TRUE(closed_by_server(s));
  close(s);
  EXPECT_NE(log().find("Invalid request device id 4."), std::string::npos);
  EXPECT_EQ(server->stop(), 0);
  EXPECT_NE(log().find("exit with signal 15, stop working......"), std::string::npos);
}

TEST_F(ServerTest, RequestsAreAssembledFromPiecesAndTakenOneAtATime) {
  start();
  int s = connect_ok();
  p2p_request a = alloc_req(0, 8192);
  ASSERT_TRUE(send_bytes(s, &a, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(send_bytes(s, reinterpret_cast<char*>(&a) + 10, sizeof a - 10));
  p2p_response r{};
  ASSERT_TRUE(read_response(s, &r));
  EXPECT_EQ(r.err_code, 0u);
  EXPECT_EQ(r.page_count, 1u);
  // Two checks in one send: two replies, in order.
  p2p_request two[2] = {check_req(0x5A), check_req(0x33)};
  ASSERT_TRUE(send_bytes(s, two, sizeof two));
  ASSERT_TRUE(read_response(s, &r));
  EXPECT_EQ(r.check_failed, 0u);
  ASSERT_TRUE(read_response(s, &r));
  EXPECT_EQ(r.check_failed, 1u);
  close(s);
  EXPECT_TRUE(server->alive());
}

TEST_F(ServerTest, ClosedConnectionsGiveTheirMemoryBack) {
  start({"-m", "8"});
  int a = connect_ok();
  p2p_response r{};
  ASSERT_TRUE(ask(a, alloc_req(0, 8ull << 20), &r));
  ASSERT_EQ(r.err_code, 0u);
  int b = connect_ok();
  ASSERT_TRUE(ask(b, alloc_req(1, 4096), &r));
  EXPECT_EQ(r.err_code, P2P_ERR_MEMORY);  // the server's budget is spent
  close(b);
  close(a);
  EXPECT_TRUE(alloc_eventually(8ull << 20));
}

TEST_F(ServerTest, HostileInputNeitherCrashesNorLeaks) {
  start({"-m", "16"});
  std::mt19937 rng(12345);
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    // A client that keeps its side open waits only briefly for an answer.
    int s = dial(server->port(), i % 2 ? 2000 : 100);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> junk(1 + rng() % 100);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (i % 3 == 0 && junk.size() >= 28) junk[24] = junk[25] = junk[26] = junk[27] = 0;  // allocations too
    send_bytes(s, junk.data(), junk.size());
    if (i % 2) shutdown(s, SHUT_WR);  // half the time the client hangs up at once
    char buf[4096];
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    close(s);
  }
  ASSERT_TRUE(server->alive());
  EXPECT_TRUE(alloc_eventually(16ull << 20));  // everything the junk took is back
  EXPECT_EQ(server->stop(), 0);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosed) {
  start({"-n", "8", "-m", "4"});
  std::vector<int> held;
  p2p_response r{};
  for (int i = 0; i < 8; ++i) {
    // The start-up probe counts until the server has seen it closed: a
    // connection closed at once meanwhile is made again (bounded).
    const bool served = testkit::poll_until(
        [&] {
          const int s = connect_ok();
          if (!ask(s, alloc_req(0, 4096), &r)) {
            close(s);
            return false;
          }
          held.push_back(s);
          return true;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(served) << i;  // served: the server holds all eight
    EXPECT_EQ(r.err_code, 0u);
  }
  int extra = dial(server->port(), 3000);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_server(extra));
  close(extra);
  for (int s : held) close(s);
  EXPECT_TRUE(alloc_eventually(4ull << 20));
  EXPECT_NE(log().find("connection limit 8 reached"), std::string::npos);
}

// The program's own bound: peers that connect and send nothing hold the
// slots of "-n 2" only until it passes, then a client is served.
TEST_F(ServerTest, SilentPeersAreClosedAfterTheDefaultBound) {
  start({"-n", "2"});
  int silent[2];
  for (int& s : silent) {
    s = connect_ok();
    ASSERT_GE(s, 0);
  }
  EXPECT_TRUE(alloc_eventually(4096));
  for (int s : silent) {
    EXPECT_TRUE(closed_by_server(s));
    close(s);
  }
  EXPECT_NE(log().find("within 5000 ms, connection closed"), std::string::npos) << log();
  EXPECT_EQ(server->stop(), 0);
}

TEST_F(ServerTest, SixteenConcurrentClients) {
  start();
  constexpr int kClients = 16, kRounds = 3, kChecks = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int s = dial(server->port());
        p2p_response r{};
        if (s < 0 || !ask(s, alloc_req(static_cast<uint32_t>(t % kGpus), 64 * 1024), &r) || r.err_code != 0) {
          ++failures;
          if (s >= 0) close(s);
          continue;
        }
        for (int k = 0; k < kChecks; ++k) {
          uint8_t want = k % 2 ? 0x5A : 0x00;
          if (!ask(s, check_req(want), &r) || r.check_failed != (want == 0x5A ? 0u : 1u)) ++failures;
        }
        close(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(server->alive());
  EXPECT_EQ(server->stop(), 0);
}

TEST_F(ServerTest, StopSignalEndsTheServerWithConnectionsOpen) {
  start();
  int s = connect_ok();
  p2p_response r{};
  ASSERT_TRUE(ask(s, alloc_req(0, 1 << 20), &r));
  int idle = connect_ok();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  close(s);
  close(idle);
  EXPECT_NE(log().find("server stopped, code: 0"), std::string::npos);
}

TEST_F(ServerTest, StopDoesNotWaitOnAPeerThatStoppedReading) {
  start();
  int s = connect_ok();
  p2p_response r{};
  ASSERT_TRUE(ask(s, alloc_req(0, 4096), &r));
  ASSERT_EQ(r.err_code, 0u);
  // Checks pipelined and their answers never read: once the answers fill the
  // buffers, the server's worker waits for room to send. It is waiting when
  // the server has taken no request for a second, short of the last.
  const std::vector<p2p_request> checks(30000, check_req(0x5A));
  const char* bytes = reinterpret_cast<const char*>(checks.data());
  const size_t total = checks.size() * sizeof(p2p_request);
  size_t sent = 0;
  auto taken = [&] {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find("Received check msg"); at != std::string::npos; at = l.find("Received check msg", at + 1))
      ++n;
    return n;
  };
  size_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  // Bounded only to end a broken run.
  const bool waiting = testkit::poll_until(
      [&] {
        if (sent < total) {
          ssize_t n = send(s, bytes + sent, total - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
        }
        const size_t now_taken = taken();
        if (now_taken != last) {
          last = now_taken;
          still_since = std::chrono::steady_clock::now();
        }
        return last < checks.size() && std::chrono::steady_clock::now() - still_since > std::chrono::seconds(1);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(waiting) << last;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  // The server's own bound on one send is 10 s: the stop does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(s);
  EXPECT_NE(log().find("server stopped, code: 0"), std::string::npos);
}

TEST_F(ServerTest, BurstBeyondTheDescriptorLimitLeavesTheServerServing) {
  // More connections at once than the server has descriptors for, all
  // closed again: a later client is served all the same.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logged;  // what shows that the burst reached a limit
  } cases[] = {
      {"no connection limit given", {}, "reached, closing fd"},
      {"a connection limit beyond the descriptors", {"-n", "1000"}, "pending connection closed"},
  };
  constexpr rlim_t kNofile = 64;
  constexpr int kBurst = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server =
        std::make_unique<ServerProcess>(scratch.host_config("server", kGpus, 32), scratch.report(), c.args, kNofile);
    ASSERT_TRUE(server->running()) << log();
    const size_t from = log().size();
    // One after the other: at once, most handshakes would meet a full
    // backlog and come back only after seconds. Those the server cannot take
    // give up soon.
    std::vector<int> burst;
    for (int i = 0; i < kBurst; ++i) {
      int s = dial(server->port(), 500);
      if (s >= 0) burst.push_back(s);
    }
    // Bounded only to end a broken run.
    const bool limited =
        testkit::poll_until([&] { return log().find(c.logged, from) != std::string::npos; }, std::chrono::seconds(30));
    EXPECT_TRUE(limited) << log().substr(from);
    for (int s : burst) close(s);
    testkit::wait_for(
        [&] {
          int s = dial(server->port(), 2000);
          p2p_response r{};
          const bool answered = s >= 0 && ask(s, alloc_req(0, 4096), &r) && r.err_code == 0;
          if (s >= 0) close(s);
          return answered;
        },
        std::chrono::seconds(30), "the server to answer again after the burst");
    EXPECT_EQ(server->stop(), 0);
    server.reset();
  }
}

// Reads the child's standard output until it ends or `bound` passes.
std::string read_until_end(int fd, std::chrono::milliseconds bound) {
  std::string text;
  testkit::poll_until(
      [&] {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
          char buf[256];
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) return true;  // its end
          text.append(buf, static_cast<size_t>(n));
        }
        return false;
      },
      bound);
  return text;
}

TEST_F(ServerTest, TheProgramSaysOnceThatItServes) {
  // One line on standard output when the port is served, nothing more until it stops.
  std::string conf = scratch.host_config("server", 1, 16);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string port = std::to_string(free_port());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    testkit::Child::Options io;
    io.out = out[1];
    testkit::Child child({SDMAP2P_SERVER, "-a", "127.0.0.1", "-P", port},
                         {"QUILLSIM_CONFIG=" + conf, "TESSEL_REPORT_DIR=" + scratch.report()}, io);
    close(out[1]);
    ASSERT_TRUE(child.running());
    const std::string want = "sdmap2p_server: serving 127.0.0.1 port " + port + " (stop with Ctrl-C)\n";
    std::string said;
    // Bounded only to end a broken run.
    testkit::poll_until(
        [&] {
          char c;
          struct pollfd p = {out[0], POLLIN, 0};
          while (poll(&p, 1, 0) > 0 && read(out[0], &c, 1) == 1) {
            said += c;
            if (c == '\n') return true;
          }
          return child.poll() >= 0;
        },
        std::chrono::seconds(60));
    if (said.empty() && log().find("Address already in use") != std::string::npos) {  // the port was taken meanwhile
      close(out[0]);
      continue;
    }
    EXPECT_EQ(said, want);
    const int s = dial(std::stoi(port));
    EXPECT_GE(s, 0) << "the port is served once the line is out";
    if (s >= 0) close(s);
    const int st = child.stop(SIGTERM, 20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_until_end(out[0], std::chrono::seconds(5)), "");
    close(out[0]);
    return;
  }
  FAIL() << "no free port in five tries";
}

TEST_F(ServerTest, FailedListenStillTearsDown) {
  // The port is taken: the server cannot listen, tears down and returns 1.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  std::string conf = scratch.host_config("server", 1, 16);
  std::string port = std::to_string(ntohs(a.sin_port));
  const std::string err_path = scratch.dir + "/server.err";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  testkit::Child::Options io;
  io.err = err;
  testkit::Child child({SDMAP2P_SERVER, "-a", "127.0.0.1", "-P", port},
                       {"QUILLSIM_CONFIG=" + conf, "TESSEL_REPORT_DIR=" + scratch.report()}, io);
  close(err);
  ASSERT_TRUE(child.running());
  int st = child.wait();
  close(busy);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::string l = log();
  // The port and the system's reason follow the failure.
  EXPECT_NE(l.find("TCP socket bind failed, port " + port + " at 127.0.0.1: Address already in use"), std::string::npos)
      << l;
  EXPECT_NE(l.find("init tcp socket failed"), std::string::npos);
  EXPECT_NE(l.find("server stopped, code: 1"), std::string::npos);
  // Standard error points at the log by its path.
  EXPECT_EQ(scratch.read(err_path),
            "sdmap2p_server: start_server returned 1 (see " + scratch.om("tessel_om_server.log") + ")\n");
}

}  // namespace
