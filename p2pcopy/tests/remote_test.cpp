// Remote and full-address runs: the copy server in a child process on one
// simulated host, the client in the test process on another.
#include "client_fixture.h"
#include "rings.h"

using namespace p2ptest;

namespace {

class RemoteTest : public RemoteServerTest {
 protected:
  void start_server(std::vector<std::string> args = {}) { start_server_on(scratch.host_config("server", 2, 64), args); }
};

TEST_F(RemoteTest, CopyLandsInTheServersBuffer) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  int s = dial(server->port());
  ASSERT_GE(s, 0);
  p2p_response r{};
  constexpr uint64_t kBytes = 64 * 1024;
  ASSERT_TRUE(ask(s, alloc_req(1, kBytes), &r));
  ASSERT_EQ(r.err_code, 0u);
  ASSERT_NO_FATAL_FAILURE(copy_to_server(r, kBytes, 0xC7));
  // The server finds the client's byte in its own buffer.
  ASSERT_TRUE(ask(s, check_req(0xC7), &r));
  EXPECT_EQ(r.check_failed, 0u);
  ASSERT_TRUE(ask(s, check_req(0x5A), &r));
  EXPECT_EQ(r.check_failed, 1u);
  close(s);
  release_remote_copy();
}

TEST_F(RemoteTest, RunsWithCheckingPassInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  o.check = 1;
  o.times = 6000;  // cadence 1: the one iteration writes the result file
  EXPECT_EQ(start_client(&o), 0) << client_log() << server_log();
  EXPECT_GT(o.mean_rate, 0.0f);
  std::string l = client_log();
  EXPECT_NE(l.find("dest device: remote 127.0.0.1:" + std::to_string(server->port()) + " id 1"), std::string::npos);
  EXPECT_NE(l.find("send check request to server 127.0.0.1"), std::string::npos);
  EXPECT_NE(server_log().find("check copy mem succeed"), std::string::npos);
  std::string result = scratch.read(scratch.om("from_0_to_127.0.0.1_1"));
  EXPECT_EQ(result.substr(result.size() - 3), " 1\n") << result;

  o.reverse = 1;
  o.times = 2;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  EXPECT_NE(client_log().find("src device: remote 127.0.0.1:"), std::string::npos);

  // A short copy is checked over its own length on the server too.
  o.reverse = 0;
  o.size = 100;
  EXPECT_EQ(start_client(&o), 0) << client_log() << server_log();
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
}

TEST_F(RemoteTest, FailuresBecomeCodes) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  o.check = 1;
  o.peer = 2;  // the server has two GPUs
  EXPECT_EQ(start_client(&o), 2);
  EXPECT_NE(client_log().find("Invalid server device id, max peer device id"), std::string::npos);
  o.peer = 1;
  sim->corrupt_copies(gpu(0), true);
  EXPECT_EQ(start_client(&o), 11) << client_log();
  sim->corrupt_copies(gpu(0), false);
  o.reverse = 1;
  sim->corrupt_copies(gpu(0), true);
  EXPECT_EQ(start_client(&o), 11) << client_log();  // compared with the server's fill here
  sim->corrupt_copies(gpu(0), false);
  sim->fail_request(QUILL_IOC_IMPORT_SHMEM, 1, EINVAL);
  EXPECT_EQ(start_client(&o), 6);
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
}

TEST_F(RemoteTest, FullAddressSweepKeepsWhatFitsTheServersBudget) {
  ASSERT_NO_FATAL_FAILURE(start_server({"-m", "20"}));
  full_addr_result res[8] = {};
  o.full_addr = 1;
  o.results = res;
  o.result_count = 8;
  EXPECT_EQ(start_client(&o), 6) << client_log();
  ASSERT_EQ(o.result_count, 2);
  EXPECT_EQ(res[0].size, 16ull << 20);
  EXPECT_EQ(res[0].code, 0);
  EXPECT_GT(res[0].bandwidth, 0.0f);
  EXPECT_EQ(res[1].size, 4ull << 20);
  EXPECT_EQ(res[1].code, 0);
  EXPECT_NE(client_log().find("p2p test with sdma FAILED!"), std::string::npos);
  EXPECT_EQ(o.size, 256u * 1024);  // the caller's size is back

  // Room for one entry: the second chunk finds the list full. The server
  // frees the first sweep's chunks only as it sees their connections close.
  ASSERT_TRUE(wait_server_released()) << server_log();
  o.result_count = 1;
  EXPECT_EQ(start_client(&o), 8) << client_log();
  EXPECT_EQ(o.result_count, 1);
  EXPECT_NE(client_log().find("socket fd list full ......"), std::string::npos);
}

}  // namespace
