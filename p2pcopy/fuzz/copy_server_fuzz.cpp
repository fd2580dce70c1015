// Fuzz target: the copy server's request handling, in process, on the
// simulated driver. The input is what one client sends; the server reads it
// from one end of a socket pair and answers on it, as for a TCP client.
// Afterwards the connection's record and buffer must be gone and every
// answer well formed.
//
// Input: one byte of settings (bit 0: the client closes its sending side
// after the requests; bit 1: a 1 MiB memory budget; bit 2: at most one
// connection), then the request bytes (32 per request).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_input.h"

#include "common.h"
#include "server.h"
#include "sim_host.h"

namespace {

constexpr size_t kMaxRequests = 24;  // their answers fit in the socket's buffer

struct World {
  std::unique_ptr<simhost::SimHost> host;
  size_t baseline_allocations = 0;
  World() {
    quillsim::Config cfg;
    cfg.topo = quillsim::two_gpus(8ull << 20);
    cfg.timeout_scale = 0.05;
    host = std::make_unique<simhost::SimHost>(cfg);
    log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (log_fd < 0 || test_init() != 0) std::abort();
    g_epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (g_epollfd < 0) std::abort();
    baseline_allocations = host->sim().live_allocations();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1 || size - 1 > kMaxRequests * sizeof(p2p_request)) return -1;
  const uint8_t settings = data[0];
  p2p_server_config cfg = {};
  cfg.max_memory = settings & 2 ? 1u << 20 : 0;
  cfg.max_connections = settings & 4 ? 1 : 0;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size > 1 && write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  if (settings & 1) shutdown(sv[1], SHUT_WR);

  p2p_serve_connection(&cfg, sv[0]);  // takes sv[0]

  // The answers, checked against what the server promises one client: one
  // answer per whole request, in order, until the first refused request (the
  // connection is dropped after it). A buffer is filled with 0x5A when it is
  // handed out, so a check right after compares its first bytes with that.
  static p2p_response resp[kMaxRequests + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(sv[1], reinterpret_cast<char*>(resp) + got, sizeof resp - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(sv[1]);
  FUZZ_CHECK(got % sizeof(p2p_response) == 0);
  const size_t answers = got / sizeof(p2p_response);
  const size_t requests = (size - 1) / sizeof(p2p_request);
  FUZZ_CHECK(answers <= requests);
  bool has_memory = false;
  uint64_t asked = 0;
  size_t i = 0;
  for (; i < answers; ++i) {
    p2p_request rq;
    std::memcpy(&rq, data + 1 + i * sizeof rq, sizeof rq);
    const p2p_response& r = resp[i];
    // Allocation and error answers carry the device count; a check answer does not.
    FUZZ_CHECK(r.device_count == 2u || (rq.type != P2P_REQ_ALLOC && r.err_code == 0));
    uint32_t want;
    if (rq.type != P2P_REQ_ALLOC) {
      want = has_memory ? 0 : P2P_ERR_NO_RECORD;
      if (want == 0) {
        const bool differs = rq.check != 0 && rq.expected != 0x5A && asked > 0;
        FUZZ_CHECK(r.check_failed == (differs ? 1u : 0u));
      }
      FUZZ_CHECK(r.page_count == 0);
    } else if (rq.device >= 2) {
      want = P2P_ERR_DEVICE;
    } else if (rq.size == 0 || rq.size > P2P_MAX_REQUEST_SIZE || has_memory) {
      want = P2P_ERR_MEMORY;
    } else {
      // The driver may be out of memory (or the budget spent): either answer.
      want = r.err_code == 0 ? 0 : P2P_ERR_MEMORY;
      if (cfg.max_memory && ((rq.size + 4095) & ~uint64_t{4095}) > cfg.max_memory) want = P2P_ERR_MEMORY;
      if (want == 0) {
        FUZZ_CHECK(r.page_count >= 1 && r.page_count <= SHMEM_PAGE_MAX);
        has_memory = true;
        asked = rq.size;
      }
    }
    FUZZ_CHECK(r.err_code == want);
    if (r.err_code != 0) {
      ++i;
      break;
    }
  }
  // Every whole request before a refusal was answered; nothing after one.
  FUZZ_CHECK(i == answers);
  if (answers == 0 || resp[answers - 1].err_code == 0) FUZZ_CHECK(answers == requests);

  // Nothing of the connection is left: no record, no buffer, no budget held.
  FUZZ_CHECK(mem_tree == nullptr);
  FUZZ_CHECK(bst_held_bytes() == 0);
  FUZZ_CHECK(world.host->sim().live_allocations() == world.baseline_allocations);
  return 0;
}
