// Two simulated hosts with different topologies: the copy server on host 1
// in a child process, the client on host 0 in the test process, one shared
// directory. A remote copy lands in the server host's memory, an address of
// a host that does not exist fails the run, and a halvo-switch import must
// name the peer's base.
#include "client_fixture.h"
#include "rings.h"

using namespace p2ptest;

namespace {

constexpr uint64_t kServerBase = 0x7000000000ull;

class CrossHostTest : public RemoteServerTest {
 protected:
  // Server: host 1 with three GPUs, GPU 1 reachable through a halvo switch at kServerBase.
  void start_hosts(std::vector<std::string> args = {}) {
    std::string conf = scratch.host_config("server", 3, 32, "host 1\n");
    std::string text = scratch.read(conf);
    size_t second = text.find("gpu gpu_id=3001");
    size_t eol = text.find('\n', second);
    char base[64];
    snprintf(base, sizeof base, " remote_base=0x%llx", (unsigned long long)kServerBase);
    text.insert(eol, base);
    std::ofstream(conf) << text;
    start_server_on(conf, args);  // the client on host 0, two GPUs
  }
};

TEST_F(CrossHostTest, CopyLandsInTheServerHostsMemory) {
  ASSERT_NO_FATAL_FAILURE(start_hosts());
  int s = dial(server->port());
  ASSERT_GE(s, 0);
  p2p_response r{};
  constexpr uint64_t kBytes = 64 * 1024;
  ASSERT_TRUE(ask(s, alloc_req(2, kBytes), &r));  // a GPU index the client's host does not have
  ASSERT_EQ(r.err_code, 0u);
  EXPECT_EQ(r.device_count, 3u);
  ASSERT_GE(r.page_count, 1u);
  EXPECT_EQ(r.pages[0].pa >> 48, 1u) << "the server's addresses name its host";
  ASSERT_NO_FATAL_FAILURE(copy_to_server(r, kBytes, 0xC7));
  std::vector<uint8_t> there(r.pages[0].size);
  ASSERT_TRUE(sim->read_physical(r.pages[0].pa, there.data(), there.size()));
  EXPECT_TRUE(simhost::filled(there.data(), there.size(), 0xC7));
  ASSERT_TRUE(ask(s, check_req(0xC7), &r));
  EXPECT_EQ(r.check_failed, 0u);
  close(s);
  release_remote_copy();

  // The same through start_client, checked, both ways.
  o.check = 1;
  o.peer = 2;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  o.reverse = 1;
  EXPECT_EQ(start_client(&o), 0) << client_log();
}

TEST_F(CrossHostTest, AddressOfAHostThatDoesNotExistFailsTheRun) {
  start_sim();
  static char h[] = "127.0.0.1";
  o.server = h;
  o.size = 8192;
  FakeServer fake([](p2p_response& r) {
    r.page_count = 1;
    r.pages[0] = {(9ull << 48) | (1ull << 40), 8192};  // host 9 is nowhere
  });
  o.port = fake.port();
  EXPECT_EQ(start_client(&o), 6) << client_log();
  EXPECT_NE(client_log().find("import remote device memory failed"), std::string::npos);
  EXPECT_EQ(sim->live_allocations(), baseline_allocations());
}

TEST_F(CrossHostTest, HalvoImportNeedsThePeersBase) {
  ASSERT_NO_FATAL_FAILURE(start_hosts());
  o.check = 1;
  o.switch_type = 2;
  o.remote_base = kServerBase;
  EXPECT_EQ(start_client(&o), 0) << client_log();
  o.remote_base = kServerBase + 0x200000;
  EXPECT_EQ(start_client(&o), 6) << client_log();
  o.remote_base = 0;
  EXPECT_EQ(start_client(&o), 12);  // "-b" missing: the option check refuses
}

}  // namespace
