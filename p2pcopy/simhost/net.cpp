/*
 * Raw TCP helpers for talking to the copy server on the loopback address. listen_any binds to port
 * 0 and reads back the port the kernel chose. dial opens a blocking connection whose every step is
 * bounded by a time-out. send_bytes, recv_all and ask move whole wire records over that
 * connection. alloc_req and check_req build the two request kinds with every other field left at
 * zero.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace simhost {

namespace {

// Port 0 here lets bind choose a free port; both the address and the port are stored in network
// byte order.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int listen_any(int* port, int backlog) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // getsockname is needed because with port 0 the chosen port is known only to the kernel; on any
  // failure the socket is closed so its descriptor does not leak.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// The port is free only while the probe socket is open, so another process may take it before the
// caller binds; 0 comes back when listen_any fails.
int free_port() {
  int port = 0;
  int s = listen_any(&port, 1);
  if (s >= 0) close(s);
  return port;
}

int dial(int port, int timeout_ms) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Set before connect, so the handshake is bounded too (a full backlog drops
  // it, and a plain connect would keep trying for minutes).
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // The time-out splits into whole seconds and microseconds, e.g. 1500 ms gives {1, 500000}.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Only one send call is made, so a short send counts as failure and is not retried; MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
bool send_bytes(int s, const void* p, size_t n) { return send(s, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

bool recv_all(int s, void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = recv(s, static_cast<char*>(p) + got, n - got, 0);
    // 0 is end of stream, and a negative value also covers the receive time-out dial set, so
    // either one ends the read with false.
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool read_response(int s, p2p_response* r) { return recv_all(s, r, sizeof *r); }

bool closed_by_server(int s) {
  char c;
  // Only a return of 0 means closed; a byte of data or a time-out both give false, and a byte read
  // here is consumed.
  return recv(s, &c, 1, 0) == 0;
}

p2p_request alloc_req(uint32_t device, uint64_t size, uint32_t sw) {
  p2p_request r{};
  r.device = device;
  r.size = size;
  r.check = 1;
  r.switch_type = sw;
  r.type = P2P_REQ_ALLOC;
  return r;
}

p2p_request check_req(uint8_t expected, uint32_t check) {
  p2p_request r{};
  r.check = check;
  r.type = P2P_REQ_CHECK;
  r.expected = expected;
  return r;
}

// The response is read only after the whole request went out in one send.
bool ask(int s, const p2p_request& req, p2p_response* resp) {
  return send_bytes(s, &req, sizeof req) && read_response(s, resp);
}

}  // namespace simhost
