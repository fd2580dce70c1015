// start_client on the simulated driver: the local run and every test code,
// the log and result files, and remote runs against a scripted fake server.
#include "client_fixture.h"

using namespace p2ptest;

namespace {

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientTest, ReversedAndShortCopiesCheckWhatWasCopied) {
  start_sim();
  o.check = 1;
  o.reverse = 1;
  o.size = 64 * 1024;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  EXPECT_NE(client_log().find("src device: local id 1"), std::string::npos);
  // A copy shorter than 1,024 bytes is compared over its own length.
  o.reverse = 0;
  for (uint64_t size : {1ull, 100ull, 1023ull}) {
    SCOPED_TRACE(size);
    o.size = size;
    EXPECT_EQ(start_client(&o), 0) << client_log();
  }
}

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
         t.sim->set_timeout_scale(0.001);
         t.sim->stall_engine(t.gpu(0), true);
       }},
      {"copies corrupted", 11,
       [](ClientTest& t) {
         t.o.check = 1;
         t.sim->corrupt_copies(t.gpu(0), true);
       }},
      {"halvo without a base", 12, [](ClientTest& t) { t.o.switch_type = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim();
    o.size = 256 * 1024;
    c.arrange(*this);
    EXPECT_EQ(start_client(&o), c.code) << client_log();
    EXPECT_NE(client_log().find("p2p test with sdma FAILED!"), std::string::npos);
    if (c.code >= 5) {  // whatever the run took is given back
      sim->stall_engine(gpu(0), false);
      EXPECT_EQ(sim->live_queues(), 0u);
      EXPECT_EQ(sim->live_allocations(), baseline_allocations());
      EXPECT_EQ(sim->live_mappings(), baseline_mappings());
    }
  }
}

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
    std::ofstream(path) << "left by an earlier run\n";
    o.times = c.times;
    ASSERT_EQ(start_client(&o), 0) << client_log();
    std::string text = scratch.read(path);
    if (c.written) {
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
  EXPECT_EQ(text.substr(text.size() - 3), " 4\n") << text;
}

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
  EXPECT_EQ(start_client(&o), 8);
  EXPECT_NE(client_log().find("Invalid address/ Address not supported"), std::string::npos);
  o.server = addr;
  o.port = 70000;
  EXPECT_EQ(start_client(&o), 8);
  o.port = free_port();  // nobody listens there
  EXPECT_EQ(start_client(&o), 9);
  EXPECT_NE(client_log().find("Connection to server failed, errno: 111"), std::string::npos);
}

TEST_F(ClientTest, ServerAnswersBecomeCodes) {
  start_sim();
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
         r.page_count = 129;
         r.pages[0] = {0x10000000000ull, 8192};
       }},
      {"pages shorter than the size", 10,
       [](p2p_response& r) {
         r.page_count = 1;
         r.pages[0] = {0x10000000000ull, 4096};
       }},
      {"half a response", 10, [](p2p_response& r) { r.err_code = FakeServer::kHalf; }},
      {"silence", 10, [](p2p_response& r) { r.err_code = FakeServer::kSilent; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.reply);
    o.port = fake.port();
    EXPECT_EQ(start_client(&o), c.code) << client_log();
    fake.join();
    EXPECT_EQ(fake.request().type, P2P_REQ_ALLOC);
    EXPECT_EQ(fake.request().size, 8192u);
  }
  EXPECT_NE(client_log().find("Invalid server device id, max peer device id"), std::string::npos);
  EXPECT_NE(client_log().find("Malloc device memory failed"), std::string::npos);
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
}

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
    const char* argv[] = {SDMAP2P_CLIENT, "-l", "0",          "-p", "1",    "-S",
                          "127.0.0.1",    "-P", port.c_str(), "-s", "8192", nullptr};
    std::string env1 = "QUILLSIM_CONFIG=" + conf, env2 = "TESSEL_REPORT_DIR=" + scratch.report();
    const char* envp[] = {env1.c_str(), env2.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, SDMAP2P_CLIENT, nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)),
              0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    fake.join();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
  }
}

}  // namespace
