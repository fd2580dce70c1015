// The copy client's remote side: requests and responses, and the remote and
// full-address runs against a copy server.
#include "client_remote.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// The client's messages keep the one source name they have always carried.
#define QV_LOG_SRC "client.cpp"

extern "C" {

// Milliseconds bounding each whole exchange: the connect, one full request send and one full
// response receive.
int p2p_recv_timeout_ms = 60000;

}  // extern "C"

namespace copy_client {
namespace {

// The full-address sweep asks for 0x40000000-byte chunks first and halves the size on each memory
// failure, stopping once it falls below 0x400000.
constexpr uint64_t kFullAddrFirstChunk = 0x40000000;
constexpr uint64_t kFullAddrLastChunk = 0x400000;
// In a remote run, data is checked only on passes where the pass counter is a multiple of this.
constexpr int kRemoteCheckEvery = 100;

// Monotonic time, so a change of the wall clock does not move a deadline.
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `sock` is ready for `events` or `deadline` (monotonic_ms) has
// passed: a whole exchange is bounded, not each of its calls, so a peer that
// trickles its bytes cannot hold the client for ever. False at the deadline.
bool wait_ready(int sock, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p = {sock, events, 0};
    // The wait is clamped to fit poll's int timeout; a timeout or EINTR loops back and recomputes
    // what is left, so the deadline check above ends the wait.
    const int n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows says what is wrong
  }
}

// connect() within p2p_recv_timeout_ms: a listener that never accepts would
// hold it for the kernel's retries (minutes). 0, or the errno of the failure
// (ETIMEDOUT at the bound).
int connect_bounded(int sock, const struct sockaddr_in& addr) {
  const int64_t deadline = monotonic_ms() + p2p_recv_timeout_ms;
  const int flags = fcntl(sock, F_GETFL);
  // Non-blocking, so connect returns EINPROGRESS and the wait below stays within the deadline.
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (!wait_ready(sock, POLLOUT, deadline)) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the connect result: 0 on success, otherwise
        // the failure's errno.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  // The original flags are restored on every path; an error from that is reported only when the
  // connect itself succeeded.
  if (fcntl(sock, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

bool valid_ipv4(const char* text) {
  struct in_addr a;
  // inet_pton returns 1 only for a dotted IPv4 address, so host names and null are refused.
  return text && inet_pton(AF_INET, text, &a) == 1;
}

int remote_once_run(p2p_options* o, int sock, int* copies);
int remote_copy_run(p2p_options* o, p2p_response* resp, p2p_request* req, int sock, int* copies);

}  // namespace
}  // namespace copy_client

using copy_client::full_addr_run;
using copy_client::remote_copy_run;
using copy_client::remote_once_run;
using copy_client::remote_run;

extern "C" {

// ---- requests ----------------------------------------------------------------------

// Both are bounded as a whole by p2p_recv_timeout_ms, not each send or receive.
int send_request(int sock, const p2p_request* req) {
  p2p_request copy;
  memcpy(&copy, req, sizeof copy);
  const char* p = reinterpret_cast<const char*>(&copy);
  size_t left = sizeof copy;
  const int64_t deadline = copy_client::monotonic_ms() + p2p_recv_timeout_ms;
  while (left > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a full
    // buffer return EAGAIN, so the wait uses the shared deadline.
    ssize_t n = send(sock, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN with the deadline passed falls through to the failure below, as do other errors and a
    // zero-byte send.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && copy_client::wait_ready(sock, POLLOUT, deadline))
      continue;
    if (n <= 0) {
      QV_ERROR("Send request failed");
      return 1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int recv_response(int sock, p2p_response* resp) {
  char* p = reinterpret_cast<char*>(resp);
  size_t got = 0;
  const int64_t deadline = copy_client::monotonic_ms() + p2p_recv_timeout_ms;
  while (got < sizeof *resp) {
    // Waiting before every recv keeps a slow or silent server within the one deadline.
    if (!copy_client::wait_ready(sock, POLLIN, deadline)) {
      QV_ERROR("no whole response within %d ms, %zu of %zu bytes came", p2p_recv_timeout_ms, got, sizeof *resp);
      QV_ERROR("Receive message failed or remote socket closed");
      return 1;
    }
    ssize_t n = recv(sock, p + got, sizeof *resp - got, MSG_DONTWAIT);
    // A spurious wakeup or interrupt goes back to waiting; a zero return means the peer closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      QV_ERROR("Receive message failed or remote socket closed");
      return 1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Only these two server codes get a message; any other code passes silently.
void print_server_err_msg(int code) {
  if (code == P2P_BAD_DEVICE)
    QV_ERROR("Invalid server device id, max peer device id");
  else if (code == P2P_NO_MEMORY)
    QV_ERROR("Malloc device memory failed");
}

// ---- remote runs -------------------------------------------------------------------

int remote_p2p_test(p2p_options* o) {
  // Each wrapper presets the count to `times` and discards it after the run.
  int copies = o->times;
  return remote_run(o, &copies);
}

int remote_p2p_once(p2p_options* o, int sock) {
  int copies = o->times;
  return remote_once_run(o, sock, &copies);
}

int exec_remote_copy(p2p_options* o, p2p_response* resp, p2p_request* req, int sock) {
  int copies = o->times;
  return remote_copy_run(o, resp, req, sock, &copies);
}

int full_addr_test(p2p_options* o) {
  int copies = o->times;
  return full_addr_run(o, &copies);
}

}  // extern "C"

namespace copy_client {
namespace {

int remote_once_run(p2p_options* o, int sock, int* copies) {
  QV_INFO("start remote dma, local device: %d, remote device: %d, server: %s", o->local, o->peer,
          o->server ? o->server : "");
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // Address and port are validated before connecting; the socket stays the caller's to close on
  // every path.
  if (!o->server || inet_pton(AF_INET, o->server, &addr.sin_addr) != 1 || o->port <= 0 || o->port > 65535) {
    QV_ERROR("Invalid address/ Address not supported");
    return P2P_SOCKET_FAILED;
  }
  addr.sin_port = htons(static_cast<uint16_t>(o->port));
  if (int err = connect_bounded(sock, addr)) {
    if (err == ETIMEDOUT) QV_ERROR("no connection within %d ms", p2p_recv_timeout_ms);
    QV_ERROR("Connection to server failed, errno: %d", err);
    return P2P_CONNECT_FAILED;
  }
  QV_INFO("connect to remote server %s ok, fd: %d, local device: %d", o->server, sock, o->local);
  p2p_request req = {};
  // The request names the server-side device, the copy length and this client's check and switch
  // settings.
  req.device = static_cast<uint32_t>(o->peer);
  req.size = o->size;
  req.check = static_cast<uint32_t>(is_check);
  req.switch_type = static_cast<uint32_t>(switch_mode);
  req.type = P2P_REQ_ALLOC;
  if (send_request(sock, &req)) return P2P_TRANSFER_FAILED;
  QV_INFO("send mem request to server %s, fd: %d, local device: %d", o->server, sock, o->local);
  p2p_response* resp = static_cast<p2p_response*>(calloc(1, sizeof(p2p_response)));
  if (!resp) return P2P_NO_MEMORY;
  int code = P2P_PASS;
  if (recv_response(sock, resp)) {
    code = P2P_TRANSFER_FAILED;
  } else {
    QV_INFO("Receive server message, err_code: %d, device num: %d, mem num: %d, fd: %d, local device: %d",
            resp->err_code, resp->device_count, resp->page_count, sock, o->local);
    uint64_t covered = 0;
    // At most SHMEM_PAGE_MAX entries are summed, so an oversized page_count never reads past the
    // array.
    for (uint32_t k = 0; k < resp->page_count && k < SHMEM_PAGE_MAX; ++k) covered += resp->pages[k].size;
    if (resp->err_code != 0) {
      // The server's code is the run's code, whatever it is.
      print_server_err_msg(static_cast<int>(resp->err_code));
      code = static_cast<int>(resp->err_code);
    } else if (resp->page_count < 1 || resp->page_count > SHMEM_PAGE_MAX || covered < o->size) {
      QV_ERROR("server page list of %u entries covers 0x%llx of 0x%llx bytes", resp->page_count,
               (unsigned long long)covered, (unsigned long long)o->size);
      code = P2P_TRANSFER_FAILED;
    } else {
      code = remote_copy_run(o, resp, &req, sock, copies);
      if (code) QV_ERROR("Execute remote dma copy failed");
    }
  }
  free(resp);
  return code;
}

int remote_copy_run(p2p_options* o, p2p_response* resp, p2p_request* req, int sock, int* copies_out) {
  char path[PATH_MAX];
  // The server text names the result file: only a dotted address may.
  if (!valid_ipv4(o->server) || !result_path(path, sizeof path, o)) return P2P_SOCKET_FAILED;
  unlink(path);
  card_id = o->local;
  device_memory lm = {};
  // Unlike the local run, the size is not page-rounded here.
  if (alloc_device_mem(&lm, o->local, o->size) != 0) return P2P_NO_MEMORY;
  QV_INFO("Get device_mem.gpu_va = 0x%llx, local device: %d", (unsigned long long)lm.gpu_va, o->local);

  int code = P2P_PASS;
  quill_import_shmem_args imp = {};
  // The view gets its own VA from XVM_APERTURE; a failed reservation or import still reaches
  // release_import below.
  imp.va_addr = get_va(o->size, XVM_APERTURE);
  imp.gpu_id = qv_device[o->local].gpu_id;
  imp.count = resp->page_count;
  imp.list_ptr = reinterpret_cast<uint64_t>(resp->pages);
  // Switch type 2 imports through the remote base, which check_opts requires to be nonzero.
  if (o->switch_type == 2) {
    imp.flags = IMPORT_FLAGS_HALVO;
    imp.remote_base = o->remote_base;
  }
  if (imp.va_addr == VA_INVALID || import_shmem(&imp) != 0) {
    QV_ERROR("import remote device memory failed");
    code = P2P_NO_MEMORY;
  }
  device_memory view = {};  // the server's buffer as the local GPU sees it; no processor mapping
  view.gpu_va = imp.va_addr;
  view.size = o->size;

  Stats st;
  int& copies = *copies_out;  // per submission: what the ring took of them
  if (code == P2P_PASS) {
    device_memory *src = o->reverse ? &view : &lm, *dst = o->reverse ? &lm : &view;
    if (!o->reverse)
      QV_INFO("Test sdma p2p memory copy from local device(%d) to remote device(%d), server(%s)", o->local, o->peer,
              o->server);
    else
      QV_INFO("Test sdma p2p memory copy from remote device(%d), server(%s) to local device(%d)", o->peer, o->server,
              o->local);
    prepare_rings();
    st.cadence = p2p_cadence(o->times);
    srand(static_cast<unsigned>(time(nullptr)));
    // The check request repeats the allocation request with only its type changed; `expected` is
    // set on each pass.
    p2p_request check = *req;
    check.type = P2P_REQ_CHECK;
    for (;;) {
      uint8_t byte = static_cast<uint8_t>(rand() % 256);
      // Only a forward copy refills its source; in reverse the source is the server's buffer.
      if (!o->reverse) memset(lm.cpu_addr, byte, o->size);
      code = copy_once(o->local, src, dst, o->size, o->times, &copies);
      if (code) break;
      // The pass counter is read before st.add counts this pass.
      if (o->check > 0 && st.i % kRemoteCheckEvery == 0) {
        if (o->reverse) {
          // The source is the server's buffer, which holds its fill.
          if (!data_ok(lm.cpu_addr, o->size, kServerFill)) {
            code = P2P_CHECK_FAILED;
            break;
          }
        } else {
          check.expected = byte;
          if (send_request(sock, &check)) {
            code = P2P_TRANSFER_FAILED;
            break;
          }
          QV_INFO("send check request to server %s, fd: %d, local device: %d, times: %d, src_data: %d", o->server, sock,
                  o->local, st.i, byte);
          // The check answer is written into the same response buffer, overwriting the page list,
          // which the import has already consumed.
          if (recv_response(sock, resp)) {
            code = P2P_TRANSFER_FAILED;
            break;
          }
          if (resp->err_code != 0) {
            QV_ERROR("server answered the check with error code %u", resp->err_code);
            code = static_cast<int>(resp->err_code);
            break;
          }
          if (resp->check_failed) {
            code = P2P_CHECK_FAILED;
            break;
          }
        }
      }
      st.add(o->size, copies);
      QV_INFO(
          "remote sdma p2p test, local %d, peer %d, remote %s copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
          "bandwidth:%.2fMB/s, times: %d",
          o->local, o->peer, o->server, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)st.cost,
          st.rate, st.i);
      // The result file is rewritten only when st.file_due says so, with the running means.
      if (st.file_due()) update_result_file(path, static_cast<uint64_t>(st.mean_cost), st.i, st.mean_rate);
      if (!o->endless) break;
    }
  }
  st.store(o);
  QV_INFO(
      "cluster sdma p2p test, local %d, peer %d, remote %s, copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
      "bandwidth:%.2fMB/s",
      o->local, o->peer, o->server, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)o->mean_cost,
      o->mean_rate);
  // Only the local buffer is freed here; the server's buffer stays tied to the socket the caller
  // closes.
  release_import(&imp);
  put_memory(&lm, o->local, -1);
  return code;
}

}  // namespace

int remote_run(p2p_options* o, int* copies) {
  QV_INFO("start remote dma, local device: %d, remote device: %d, server: %s", o->local, o->peer,
          o->server ? o->server : "");
  // SOCK_CLOEXEC keeps the socket out of any program this process starts.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    QV_ERROR("TCP socket creation failed");
    return P2P_SOCKET_FAILED;
  }
  QV_INFO("create socket success, fd: %d", sock);
  int code = remote_once_run(o, sock, copies);
  if (code) QV_ERROR("remote p2p test failed, %d\n", code);
  close(sock);
  return code;
}

int full_addr_run(p2p_options* o, int* copies) {
  // Capacity comes from the caller's results array; with none, the first socket hits the full-list
  // stop.
  int cap = o->results && o->result_count > 0 ? o->result_count : 0;
  int* socks = static_cast<int*>(calloc(static_cast<size_t>(cap) + 1, sizeof(int)));
  if (!socks) return P2P_SOCKET_FAILED;
  uint64_t saved_size = o->size;
  uint64_t chunk = kFullAddrFirstChunk;
  int entries = 0, code = P2P_PASS;
  // The chunk shrinks only on P2P_NO_MEMORY, so a passing size is asked for again on a new
  // connection. Example: 0x40000000-byte chunks repeat until the server runs out, then 0x20000000,
  // and so on until below 0x400000.
  while (chunk >= kFullAddrLastChunk) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      QV_ERROR("TCP socket creation failed");
      code = P2P_SOCKET_FAILED;
      break;
    }
    QV_INFO("create socket success, fd: %d", sock);
    if (entries >= cap) {
      QV_ERROR("socket fd list full ......");
      close(sock);
      code = P2P_SOCKET_FAILED;
      break;
    }
    o->size = chunk;
    o->mean_cost = 0;
    o->mean_rate = 0;
    code = remote_once_run(o, sock, copies);
    // A memory failure records no entry and closes that socket before retrying at half the size.
    if (code == P2P_NO_MEMORY) {
      QV_ERROR("remote p2p test failed, %d, size: %d, src device: %d, dst device: %d\n", code, static_cast<int>(chunk),
               o->local, o->peer);
      close(sock);
      chunk /= 2;
      continue;
    }
    o->results[entries] = full_addr_result{chunk, o->mean_cost, o->mean_rate, code};
    socks[entries++] = sock;  // the connection holds the server's chunk until the sweep ends
    // Any other failure is recorded with its code and ends the sweep, and that code is returned.
    if (code != P2P_PASS) {
      QV_ERROR("remote p2p test failed, ret: %d, stop full addr test\n", code);
      break;
    }
  }
  // The caller learns how many entries were filled.
  o->result_count = entries;
  for (int k = 0; k < entries; ++k) close(socks[k]);
  free(socks);
  // o->size is restored; the means left in o are those of the last chunk run.
  o->size = saved_size;
  return code;
}

}  // namespace copy_client
