// The copy server's accept discipline: the spare descriptor, shedding and
// the connection limit.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_parts.h"

#define QV_LOG_SRC "server_accept.cpp"

namespace copy_server {

namespace {

// Descriptors kept free beyond those open at start when the connection limit
// is derived from the descriptor limit.
constexpr int kFdReserve = 16;

// Errors of one pending connection (it is gone) or of an interrupted call:
// the next accept may well succeed.
bool accept_retry_now(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Errors of a resource the process or system lacks for now.
bool accept_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Descriptors the process has open now.
int open_fd_count() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 64;  // no way to count: assume a generous number
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The connection limit the descriptor limit leaves room for: the soft limit
// less the descriptors open now and a reserve; 0 (none) when there is no limit.
int default_max_connections() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 30)) return 0;
  long room = static_cast<long>(rl.rlim_cur) - open_fd_count() - kFdReserve;
  return room > 1 ? static_cast<int>(room) : 1;
}

}  // namespace

void Acceptor::reserve_spare() {
  Lock lock(mu_);
  if (spare_fd_ < 0) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Acceptor::release_spare() {
  Lock lock(mu_);
  if (spare_fd_ >= 0) close(spare_fd_);
  spare_fd_ = -1;
}

void Acceptor::derive_limit() {
  if (limit_ > 0) return;
  limit_ = default_max_connections();
  if (limit_ > 0) QV_INFO("connection limit %d, from the file descriptor limit", limit_);
}

// Out of descriptors: gives the spare descriptor up to take the oldest
// pending connection and close it at once, so that the backlog drains and
// the edge-triggered listener reports the next connection. The process
// being out of descriptors says nothing of the backlog (accepting fails
// before it looks there): kBacklogEmpty when nothing was pending. kShedFailed
// when there is no spare, or the freed descriptor went elsewhere.
// Called with the accept lock held.
Acceptor::Shed Acceptor::shed_pending(int listen_fd) {
  if (spare_fd_ < 0) return kShedFailed;
  Shed res = kShedFailed;
  close(spare_fd_);
  spare_fd_ = -1;
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  int err = errno;
  if (fd >= 0) {
    close(fd);
    QV_ERROR("TCP socket accept failed");
    QV_ERROR("out of file descriptors, pending connection closed");
  }
  if (fd >= 0 || accept_retry_now(err))
    res = kShed;
  else if (err == EAGAIN || err == EWOULDBLOCK)
    res = kBacklogEmpty;
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return res;
}

// Returns kDone when the backlog is empty; kStalled when a connection cannot
// be taken for want of resources, as no new edge may come while the backlog
// is full and the loop must try the listener again.
Acceptor::Outcome Acceptor::next(int listen_fd, int* fd) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    *fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (*fd >= 0) {
      stall_logged_ = false;
      return kTaken;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return kDone;
    if (accept_retry_now(err)) continue;
    if (!accept_out_of_resources(err)) {
      QV_ERROR("TCP socket accept failed");
      return kDone;
    }
    if ((err == EMFILE || err == ENFILE) && spare_fd_ >= 0) {
      Shed shed = shed_pending(listen_fd);
      if (shed == kShed) continue;
      if (shed == kBacklogEmpty) return kDone;
    }
    // Said once until a connection is taken again.
    if (!stall_logged_)
      QV_ERROR("TCP socket accept failed, errno: %d, listener tried again every %d ms", err, kRetryMs);
    stall_logged_ = true;
    return stalled_.exchange(true, std::memory_order_acq_rel) ? kDone : kStalled;
  }
}

}  // namespace copy_server
