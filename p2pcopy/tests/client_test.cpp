// start_client on the simulated driver: the local run and every test code,
// the log and result files, and remote runs against a scripted fake server.
#include "client_fixture.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char SDMAP2P_CLIENT[];
// The paths of the two programs, defined by the build; the ClientProgram and CopyTestPrograms
// tests start them as children.
extern const char SDMAP2P_SERVER[];

using namespace p2ptest;

namespace {

// Three local copies of 1 MiB with checking on must pass and report a nonzero mean cost and rate.
// The run must also log each milestone line and leave nothing with the driver but the event page.
TEST_F(ClientTest, LocalRunPassesAndLogs) {
  start_sim();
  o.check = 1;
  o.size = 1 << 20;
  o.times = 3;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  EXPECT_GT(o.mean_cost, 0u);
  EXPECT_GT(o.mean_rate, 0.0f);
  std::string l = client_log();
  for (const char* line : {"[client.cpp:", "[info] initializing test, switch mode: 0...", "src device: local id 0",
                           "dest device: local id 1", "check copy result ok", "p2p test with sdma PASSED!"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  // Nothing of the run is left with the driver but the event page.
  EXPECT_EQ(sim->live_queues(), 0u);
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
  EXPECT_EQ(sim->live_events(), 0u);
  struct stat st {};
  ASSERT_EQ(stat(scratch.om("tessel_om_client.log").c_str(), &st), 0);
  // The client's log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reversing the direction makes local id 1 the source, which the log must show.
TEST_F(ClientTest, ReversedAndShortCopiesCheckWhatWasCopied) {
  start_sim();
  o.check = 1;
  o.reverse = 1;
  o.size = 64 * 1024;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  EXPECT_NE(client_log().find("src device: local id 1"), std::string::npos);
  // A copy shorter than 1,024 bytes is compared over its own length.
  o.reverse = 0;
  // These sizes run on the same host one after another without start_sim, so they also show that
  // one run leaves nothing that breaks the next.
  for (uint64_t size : {1ull, 100ull, 1023ull}) {
    SCOPED_TRACE(size);
    o.size = size;
    EXPECT_EQ(start_client(&o), 0) << client_log();
  }
}

// Each case starts a fresh host and changes one option or driver behaviour. start_client must then
// return that case's code, and the log must carry the FAILED line.
TEST_F(ClientTest, EveryLocalCodeIsReached) {
  struct Case {
    const char* name;
    int code;
    void (*arrange)(ClientTest&);
  } cases[] = {
      {"driver missing", 1, [](ClientTest& t) { t.sim->fail_open(QUILL_DEVICE_PATH); }},
      {"local beyond the table", 2, [](ClientTest& t) { t.o.local = 2; }},
      {"size above 1 GiB", 4, [](ClientTest& t) { t.o.size = 0x40000001; }},
      {"ring creation fails", 5, [](ClientTest& t) { t.sim->fail_request(QUILL_IOC_CREATE_QUEUE, 1, EINVAL); }},
      {"peer memory exhausted", 6, [](ClientTest& t) { t.sim->memory_budget(t.gpu(1), 4096); }},
      {"export fails", 6, [](ClientTest& t) { t.sim->fail_request(QUILL_IOC_EXPORT_SHMEM, 1, EINVAL); }},
      {"import fails", 6, [](ClientTest& t) { t.sim->fail_request(QUILL_IOC_IMPORT_SHMEM, 1, EINVAL); }},
      {"engine stalled", 7,
       [](ClientTest& t) {
         // Shrinking the time-out scale keeps the wait on the stalled engine short.
         t.sim->set_timeout_scale(0.001);
         t.sim->stall_engine(t.gpu(0), true);
       }},
      {"copies corrupted", 11,
       [](ClientTest& t) {
         t.o.check = 1;
         t.sim->corrupt_copies(t.gpu(0), true);
       }},
      {"halvo without a base", 12, [](ClientTest& t) { t.o.switch_type = 2; }},
      {"negative copy count", 4, [](ClientTest& t) { t.o.times = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim();
    o.size = 256 * 1024;
    c.arrange(*this);
    EXPECT_EQ(start_client(&o), c.code) << client_log();
    EXPECT_NE(client_log().find("p2p test with sdma FAILED!"), std::string::npos);
    // For codes 5 and above, the stall is lifted first, and then queues, allocations and mappings
    // must be back at the baseline.
    if (c.code >= 5) {  // whatever the run took is given back
      sim->stall_engine(gpu(0), false);
      EXPECT_EQ(sim->live_queues(), 0u);
      EXPECT_EQ(sim->live_allocations(), baseline_allocations());
      EXPECT_EQ(sim->live_mappings(), baseline_mappings());
    }
  }
}

// The copy count is capped at what a 2 MiB ring holds, and the simulator's byte counter shows how
// many copies the engine really made.
TEST_F(ClientTest, RateCountsTheCopiesTheEngineMade) {
  // The 2 MiB ring holds 74,897 copies: a larger count is lowered, and said so.
  struct Case {
    const char* name;
    int times;
    uint64_t copies;
  } cases[] = {{"what the ring holds", 1000, 1000}, {"more than the ring holds", 100000, 74897}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim();
    sim->set_timeout_scale(1);  // tens of thousands of packets take a while under the sanitizers
    o.size = 64;
    o.times = c.times;
    // The counter is read before and after the run, so `moved` counts only this run: 1000 × 64
    // bytes in the first case and 74,897 × 64 in the second.
    const uint64_t before = sim->bytes_copied(gpu(0));
    ASSERT_EQ(start_client(&o), 0) << client_log();
    const uint64_t moved = sim->bytes_copied(gpu(0)) - before;
    EXPECT_EQ(moved, c.copies * o.size);
    // One iteration: the rate is the bytes over the cost (MB/s, 2^20 bytes a second).
    ASSERT_GT(o.mean_cost, 0u);
    // Rate is in units of 2^20 bytes a second, and 2^20 / 10^6 = 1.048576, so rate × 1.048576 ×
    // cost equals the bytes moved when cost is in microseconds. The tolerance is a ten-thousandth
    // of those bytes.
    EXPECT_NEAR(o.mean_rate * 1.048576 * static_cast<double>(o.mean_cost), static_cast<double>(moved), moved * 1e-4);
    const bool lowered =
        client_log().find("copy count 100000 lowered to 74897, what the ring holds") != std::string::npos;
    // The lowering line must appear exactly when the count was cut.
    EXPECT_EQ(lowered, c.copies != static_cast<uint64_t>(c.times));
  }
}

// An unlinked pair fails with 3, and the log names the missing link. Switch type 1, or type 2 with
// a remote base, lets the same copy pass.
TEST_F(ClientTest, UnlinkedPairNeedsASwitch) {
  start_sim(/*linked=*/false);
  o.size = 4096;
  EXPECT_EQ(start_client(&o), 3);
  EXPECT_NE(client_log().find("Local device 0 and 1 are not linked with odunalink"), std::string::npos);
  o.switch_type = 1;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  o.switch_type = 2;
  o.remote_base = 0x1000;
  EXPECT_EQ(start_client(&o), 0) << client_log();
}

TEST_F(ClientTest, ResultFileCadence) {
  start_sim();
  std::string path = scratch.om("from_0_to_1");
  o.size = 4096;
  struct Case {
    const char* name;
    int times;
    bool written;
  } cases[] = {{"times 1: cadence 10,000", 1, false},
               {"times 5,000: cadence 2", 5000, false},
               {"times 6,000: cadence 1", 6000, true},
               {"times 10,001: never", 10001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale file is written before each case, so the check below sees whether this run removed
    // it or rewrote it.
    std::ofstream(path) << "left by an earlier run\n";
    o.times = c.times;
    ASSERT_EQ(start_client(&o), 0) << client_log();
    std::string text = scratch.read(path);
    if (c.written) {
      // The file holds cost, rate and iteration number, in that order; a run with cadence 1 wrote
      // iteration 1.
      EXPECT_NE(text.find(" 1\n"), std::string::npos) << text;
      unsigned long long cost;
      float rate;
      int n;
      EXPECT_EQ(sscanf(text.c_str(), "%llu %f %d", &cost, &rate, &n), 3);
      EXPECT_EQ(n, 1);
    } else {
      EXPECT_FALSE(fs::exists(path)) << "the earlier file is removed";
    }
  }
  // Endless, cadence 2: rewritten at iterations 2 and 4; the fifth ring fails and ends the run.
  o.times = 5000;
  o.endless = 1;
  sim->fail_request(QUILL_IOC_CREATE_QUEUE, 5, EINVAL);
  EXPECT_EQ(start_client(&o), 5);
  std::string text = scratch.read(path);
  // The file must end with iteration 4, left by the last rewrite before the failing ring.
  EXPECT_EQ(text.substr(text.size() - 3), " 4\n") << text;
}

// A report directory that does not exist, or a 200-character name, makes start_client return -1.
TEST_F(ClientTest, LogDirectoryProblemsReturnMinusOne) {
  start_sim();
  setenv("TESSEL_REPORT_DIR", (scratch.dir + "/absent").c_str(), 1);
  EXPECT_EQ(start_client(&o), -1);
  setenv("TESSEL_REPORT_DIR", std::string(200, 'x').c_str(), 1);
  EXPECT_EQ(start_client(&o), -1);
}

// ---- remote runs against a scripted server -----------------------------------------

TEST_F(ClientTest, RemoteCodesWithoutAServer) {
  start_sim();
  static char bad[] = "not-an-address", addr[] = "127.0.0.1";
  o.size = 4096;
  o.server = bad;
  // An address that does not parse gives 8, along with the log line naming the problem.
  EXPECT_EQ(start_client(&o), 8);
  EXPECT_NE(client_log().find("Invalid address/ Address not supported"), std::string::npos);
  o.server = addr;
  // 70000 is past the 16-bit port range, so it is refused with the same code 8 as a bad address.
  o.port = 70000;
  EXPECT_EQ(start_client(&o), 8);
  o.port = free_port();  // nobody listens there
  // Code 9 means the connect itself failed.
  EXPECT_EQ(start_client(&o), 9);
  EXPECT_NE(client_log().find("Connection to server failed, errno: 111"), std::string::npos);

  // A listener that never accepts, its queue full: the kernel drops the
  // client's handshake and would retry it for minutes; the client ends at
  // its bound.
  int port = 0;
  // A backlog of 0 with one connection already queued leaves no room, so the client's handshake
  // goes unanswered.
  const int listener = simhost::listen_any(&port, 0);
  ASSERT_GE(listener, 0);
  const int queued = dial(port);  // takes the one place of the queue
  ASSERT_GE(queued, 0);
  // The receive time-out also bounds the client's connect here, and the log must name the 300 ms.
  p2p_recv_timeout_ms = 300;
  o.port = port;
  EXPECT_EQ(start_client(&o), 9);
  EXPECT_NE(client_log().find("no connection within 300 ms"), std::string::npos) << client_log();
  EXPECT_NE(client_log().find("Connection to server failed, errno: 110"), std::string::npos);
  close(queued);
  close(listener);
}

// Each case answers one allocation request as scripted and expects the client's code. Every
// request received must be an allocation of 8192 bytes.
TEST_F(ClientTest, ServerAnswersBecomeCodes) {
  start_sim();
  // The short time-out keeps the silent and trickled cases to a brief wait.
  p2p_recv_timeout_ms = 300;
  static char addr[] = "127.0.0.1";
  o.server = addr;
  o.size = 8192;
  struct Case {
    const char* name;
    int code;
    FakeServer::Reply reply;
  } cases[] = {
      {"invalid device", 2, [](p2p_response& r) { r.err_code = 2; }},
      {"no memory", 6, [](p2p_response& r) { r.err_code = 6; }},
      {"no record", 13, [](p2p_response& r) { r.err_code = 13; }},
      {"code 1", 1, [](p2p_response& r) { r.err_code = 1; }},
      {"code 10", 10, [](p2p_response& r) { r.err_code = 10; }},
      {"code 12", 12, [](p2p_response& r) { r.err_code = 12; }},
      {"a code no server of ours sends", 99, [](p2p_response& r) { r.err_code = 99; }},
      {"no pages", 10, [](p2p_response& r) { r.page_count = 0; }},
      {"more pages than the list holds", 10,
       [](p2p_response& r) {
         // The first page alone covers all 8192 bytes, so only the count can cause code 10.
         r.page_count = 129;
         r.pages[0] = {0x10000000000ull, 8192};
       }},
      {"pages shorter than the size", 10,
       [](p2p_response& r) {
         r.page_count = 1;
         // A single page of 4096 bytes is shorter than the 8192 asked for, which also gives 10.
         r.pages[0] = {0x10000000000ull, 4096};
       }},
      {"half a response", 10, [](p2p_response& r) { r.err_code = FakeServer::kHalf; }},
      {"silence", 10, [](p2p_response& r) { r.err_code = FakeServer::kSilent; }},
      {"a response trickled a byte at a time", 10, [](p2p_response& r) { r.err_code = FakeServer::kTrickle; }},
  };
  // A new fake server is made per case and joined before its recorded request is read, so the read
  // does not race the server's thread.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.reply);
    o.port = fake.port();
    EXPECT_EQ(start_client(&o), c.code) << client_log();
    fake.join();
    EXPECT_EQ(fake.request().type, P2P_REQ_ALLOC);
    EXPECT_EQ(fake.request().size, 8192u);
  }
  // Checked once after the loop, the log must hold the lines of the invalid-device and no-memory
  // cases.
  EXPECT_NE(client_log().find("Invalid server device id, max peer device id"), std::string::npos);
  EXPECT_NE(client_log().find("Malloc device memory failed"), std::string::npos);
  // Failed remote answers must leave no allocation beyond the event page.
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
}

// 13 passes through as the exit status. 256, 512 and a code negative as an int must give 1, since
// an exit status keeps only the low eight bits and 256 or 512 would read as 0.
TEST(ClientProgram, ExitStatusCarriesTheTestCodeOrFails) {
  Scratch scratch;
  std::string conf = scratch.host_config("client", 2, 64);
  struct Case {
    const char* name;
    FakeServer::Reply reply;
    int status;
  } cases[] = {
      {"no record", [](p2p_response& r) { r.err_code = 13; }, 13},
      {"a code of 256", [](p2p_response& r) { r.err_code = 256; }, 1},
      {"a code of 512", [](p2p_response& r) { r.err_code = 512; }, 1},
      {"a code negative as an int", [](p2p_response& r) { r.err_code = 0x80000000u; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.reply);
    std::string port = std::to_string(fake.port());
    // The client runs under its own simulated host configuration and report directory, pointed at
    // the fake server's port.
    testkit::Child client({SDMAP2P_CLIENT, "-l", "0", "-p", "1", "-S", "127.0.0.1", "-P", port, "-s", "8192"},
                          {"QUILLSIM_CONFIG=" + conf, "TESSEL_REPORT_DIR=" + scratch.report()});
    ASSERT_TRUE(client.running());
    int st = client.wait();
    fake.join();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
  }
}

// Both programs, given a report directory that does not exist, must exit 1 and print the full log
// path with the system's error text on standard error.
TEST(ClientProgram, LogFileThatCannotBeOpenedIsNamed) {
  Scratch scratch;
  std::string conf = scratch.host_config("host", 2, 64);
  const std::string absent = scratch.dir + "/absent";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* log;
  } cases[] = {
      {"client", {SDMAP2P_CLIENT, "-l", "0", "-p", "1", "-s", "4096"}, "tessel_om_client.log"},
      {"server", {SDMAP2P_SERVER, "-a", "127.0.0.1", "-P", std::to_string(free_port())}, "tessel_om_server.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_path = scratch.dir + "/" + c.name + ".err";
    // O_CLOEXEC keeps this descriptor from following the program past exec; only the dup2 copy as
    // descriptor 2 reaches it.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    testkit::Child::Options io;
    io.err = err;
    // The parent's copy is closed right after the child has its own, and standard error is read
    // from the file once the program exits.
    testkit::Child program(c.argv, {"QUILLSIM_CONFIG=" + conf, "TESSEL_REPORT_DIR=" + absent}, io);
    close(err);
    ASSERT_TRUE(program.running());
    int st = program.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(scratch.read(err_path).find("open log file failed: " + absent + "/tessel_om/" + c.log +
                                          ": No such file or directory"),
              std::string::npos)
        << scratch.read(err_path);
    // Nothing points at the log that is not there.
    EXPECT_EQ(scratch.read(err_path).find("(see "), std::string::npos) << scratch.read(err_path);
  }
}

// Numbers on the programs' command lines are taken as typed or refused
// before anything runs: a size with a unit, past an int or with text after
// it would copy a few bytes (or connect elsewhere) and could pass.
TEST(CopyTestPrograms, NumbersAreTakenAsTypedOrRefused) {
  // A refused number must exit before running anything, with empty output, exactly the expected
  // standard error and an empty client log. An accepted one must log the byte count it copied.
  const std::string client = SDMAP2P_CLIENT, server = SDMAP2P_SERVER;
  auto decimal = [](const std::string& prog, const std::string& option_and_text, const char* range) {
    return prog + ": " + option_and_text + " is not a decimal number from " + range + "\n";
  };
  // kInt is the range of a 32-bit int; 4294967297 = 2^32 + 1 lies past it and must be refused
  // rather than read as 1.
  const char* kInt = "-2147483648 to 2147483647";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // standard error, whole; for a copy: what the log says it copied
  } cases[] = {
      {"16 MiB in bytes",
       {client, "-l", "0", "-p", "1", "-s", "16777216", "-c"},
       0,
       "test code 0,",
       "size 16777216 Bytes"},
      {"16M", {client, "-l", "0", "-p", "1", "-s", "16M", "-c"}, 1, "", decimal(client, "-s (--size) '16M'", kInt)},
      {"1 MiB in bytes",
       {client, "-l", "0", "-p", "1", "-s", "1048576", "-c"},
       0,
       "test code 0,",
       "size 1048576 Bytes"},
      {"1 MiB with text after it",
       {client, "-l", "0", "-p", "1", "-s", "1048576abc", "-c"},
       1,
       "",
       decimal(client, "-s (--size) '1048576abc'", kInt)},
      {"2,000,000,000 bytes: above 1 GiB", {client, "-l", "0", "-p", "1", "-s", "2000000000"}, 4, "test code 4,", ""},
      {"1G", {client, "-l", "0", "-p", "1", "--size=1G", "-c"}, 1, "", decimal(client, "-s (--size) '1G'", kInt)},
      {"2^32 + 1 bytes",
       {client, "-l", "0", "-p", "1", "-s", "4294967297", "-c"},
       1,
       "",
       decimal(client, "-s (--size) '4294967297'", kInt)},
      {"a port with text after it",
       {client, "-l", "0", "-p", "1", "-S", "127.0.0.1", "-P", "47104x"},
       1,
       "",
       decimal(client, "-P (--port) '47104x'", kInt)},
      {"a server port with text after it",
       {server, "-P", "9600x"},
       2,
       "",
       decimal(server, "-P '9600x'", "1 to 65535") + "usage: " + server +
           " [-a ADDRESS] [-P PORT] [-n MAX_CONNECTIONS] [-m MAX_MEMORY_MIB]\n"},
      {"a server memory in MiB with its unit",
       {server, "-m", "48M"},
       2,
       "",
       decimal(server, "-m '48M'", "0 to 1073741824") + "usage: " + server +
           " [-a ADDRESS] [-P PORT] [-n MAX_CONNECTIONS] [-m MAX_MEMORY_MIB]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    // A fresh scratch directory per case keeps one case's log out of the next case's check.
    const std::string conf = scratch.host_config("host", 2, 64);
    const testkit::Outcome r =
        testkit::run(c.argv, "", {"QUILLSIM_CONFIG=" + conf, "TESSEL_REPORT_DIR=" + scratch.report()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    const std::string log = scratch.read(scratch.om("tessel_om_client.log"));
    // An empty expected output marks a refused command line.
    if (c.out.empty()) {
      // Refused: nothing was run, nothing was logged.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.err), std::string::npos) << log;
    }
  }
}

}  // namespace
