// Copy server: an event loop that hands every accepted connection and every
// readable request to a worker thread, one record per connection in a tree.
//
// Each connection is an object with a reference count; its socket is closed
// only when the last reference goes, so a socket number cannot be reused (and
// a node of the tree cannot be taken for another client's) while any thread
// still works for it. Client sockets are registered one-shot: a connection
// has at most one worker at a time and is re-armed when that worker is done.
//
// The stop signals are caught process-wide by a handler that only records
// the signal and signals an event descriptor the loop watches, so whichever
// thread of the process takes a signal, the loop ends and the server tears
// down. The caller's actions and signal mask are back when the server returns.
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report.h"

#define QV_LOG_SRC "server.cpp"

extern "C" {

mem_node* mem_tree = nullptr;
pthread_mutex_t tree_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t is_working = 0;
int g_tcp_sockfd = -1;
int g_epollfd = -1;

}  // extern "C"

namespace {

constexpr int kMaxEvents = 32;
constexpr int kSendTimeoutMs = 10000;
constexpr size_t kWorkerStack = 256 * 1024;
constexpr uint32_t kArm = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Descriptors kept free beyond those open at start when the connection limit
// is derived from the descriptor limit.
constexpr int kFdReserve = 16;
// How soon the loop tries the listener again after an accept it could not do.
constexpr int kAcceptRetryMs = 100;
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kNumStopSignals = sizeof kStopSignals / sizeof kStopSignals[0];

struct Conn {
  int fd;
  int refs;                 // atomic: the registration's reference plus one per worker
  int dropped;              // atomic: set once by the thread that drops the connection
  pthread_mutex_t serving;  // held by the connection's one worker (uncontended)
  uint8_t rx[sizeof(p2p_request)];
  size_t rx_len;  // only the connection's one worker touches the request buffer
  Conn *prev, *next;
};

char kListenTag, kWakeTag;  // epoll tags of the two descriptors that are not clients

p2p_server_config g_cfg;

// The loop's wake-up: the stop handler, slow_exit and the accept path
// signal it, the loop reads it. Made once and kept for the life of the
// process, so that a late writer never meets a closed (or reused) descriptor.
pthread_mutex_t g_wake_mu = PTHREAD_MUTEX_INITIALIZER;
int g_wake_fd = -1;     // atomic: read by the signal handler
int g_stop_signal = 0;  // atomic: the last stop signal caught, 0 when none
struct sigaction g_old_actions[kNumStopSignals];
bool g_actions_saved[kNumStopSignals] = {};
sigset_t g_old_mask;
sigset_t g_wait_mask;  // the caller's mask with the stop signals let in
bool g_mask_saved = false;

// Accepting: a spare descriptor given up to take (and close) a pending
// connection when the process is out of descriptors, and a flag that makes the
// loop try the listener again while connections could not be taken.
pthread_mutex_t g_accept_mu = PTHREAD_MUTEX_INITIALIZER;
int g_spare_fd = -1;
bool g_stall_logged = false;
int g_accept_stalled = 0;  // atomic

pthread_mutex_t g_conn_mu = PTHREAD_MUTEX_INITIALIZER;
Conn* g_conns = nullptr;  // every connection not yet closed
int g_conn_count = 0;

pthread_mutex_t g_worker_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_worker_cv = PTHREAD_COND_INITIALIZER;
int g_workers = 0;

unsigned long tid() { return static_cast<unsigned long>(pthread_self()); }

bool working() { return __atomic_load_n(&is_working, __ATOMIC_ACQUIRE) != 0; }

// Wakes the loop; async-signal-safe.
void wake_loop() {
  int fd = __atomic_load_n(&g_wake_fd, __ATOMIC_ACQUIRE);
  if (fd < 0) return;
  int saved = errno;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
  errno = saved;
}

void drain_wake() {
  uint64_t count;
  ssize_t n = read(g_wake_fd, &count, sizeof count);
  (void)n;
}

// The process-wide stop handler: records the signal and wakes the loop, which
// does the rest (slow_exit) on its own thread.
void on_stop_signal(int sig) {
  __atomic_store_n(&g_stop_signal, sig, __ATOMIC_RELEASE);
  wake_loop();
}

// ---- workers ----------------------------------------------------------------

bool spawn(void* (*fn)(void*), void* arg) {
  pthread_mutex_lock(&g_worker_mu);
  ++g_workers;
  pthread_mutex_unlock(&g_worker_mu);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Workers need little stack; small stacks stay in the C library's cache
  // between the many short-lived threads instead of being mapped anew.
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  pthread_mutex_lock(&g_worker_mu);
  if (--g_workers == 0) pthread_cond_broadcast(&g_worker_cv);
  pthread_mutex_unlock(&g_worker_mu);
  errno = rc;
  return false;
}

void worker_done() {
  pthread_mutex_lock(&g_worker_mu);
  if (--g_workers == 0) pthread_cond_broadcast(&g_worker_cv);
  pthread_mutex_unlock(&g_worker_mu);
}

void wait_workers() {
  pthread_mutex_lock(&g_worker_mu);
  while (g_workers > 0) pthread_cond_wait(&g_worker_cv, &g_worker_mu);
  pthread_mutex_unlock(&g_worker_mu);
}

// ---- connections ------------------------------------------------------------

void conn_get(Conn* c) { __atomic_add_fetch(&c->refs, 1, __ATOMIC_ACQ_REL); }

void conn_put(Conn* c) {
  if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  pthread_mutex_lock(&g_conn_mu);
  if (c->prev)
    c->prev->next = c->next;
  else
    g_conns = c->next;
  if (c->next) c->next->prev = c->prev;
  --g_conn_count;
  pthread_mutex_unlock(&g_conn_mu);
  close(c->fd);
  pthread_mutex_destroy(&c->serving);
  free(c);
}

// Removes the connection's record (and so its buffer) and lets its socket go.
void drop(Conn* c) {
  if (__atomic_exchange_n(&c->dropped, 1, __ATOMIC_ACQ_REL)) return;
  epoll_ctl(g_epollfd, EPOLL_CTL_DEL, c->fd, nullptr);
  pthread_mutex_lock(&tree_mutex);
  bool had = search_node(mem_tree, c->fd) != nullptr;
  if (had) mem_tree = delete_node(mem_tree, c->fd);
  pthread_mutex_unlock(&tree_mutex);
  if (had) QV_INFO("remove mem node from tree, fd: %d, tid: %lu", c->fd, tid());
  conn_put(c);
}

// Sends all of `len` bytes on a non-blocking socket, waiting a bounded time for room.
bool send_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, kSendTimeoutMs) > 0) continue;
    }
    return false;
  }
  return true;
}

p2p_response* new_response() { return static_cast<p2p_response*>(calloc(1, sizeof(p2p_response))); }

void unreserve(uint64_t bytes) { bst_hold_bytes(0 - bytes); }

// Releases a buffer that never reached the tree.
void release_buffer(device_memory* mem, int device, uint64_t export_handle, shmem_page* pages) {
  if (export_handle) free_device_memory(export_handle);
  if (mem && mem->handle) {
    put_memory(mem, device, -1);
    put_va_at(mem->gpu_va, mem->size, XVM_APERTURE);
  }
  free(mem);
  free(pages);
}

// The allocation reply; the switch type is the request's own.
int alloc_reply(int sock, uint32_t device, uint64_t size, int switch_type) {
  uint64_t ps = static_cast<uint64_t>(host_page_size);
  uint64_t bytes = (size + ps - 1) / ps * ps;
  pthread_mutex_lock(&tree_mutex);
  mem_node* node = search_node(mem_tree, sock);
  if (!node) {
    pthread_mutex_unlock(&tree_mutex);
    QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
    reply_err_msg(sock, P2P_ERR_NO_RECORD);
    return -1;
  }
  if (node->has_memory) {
    pthread_mutex_unlock(&tree_mutex);
    QV_ERROR("fd: %d already holds device memory, a second allocation is refused", sock);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    return -1;
  }
  if (g_cfg.max_memory && bst_held_bytes() + bytes > g_cfg.max_memory) {
    pthread_mutex_unlock(&tree_mutex);
    QV_ERROR("alloc devices memory failed, socketfd: %d, deviceId: %d, server budget 0x%llx bytes exceeded", sock,
             device, (unsigned long long)g_cfg.max_memory);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    return -1;
  }
  bst_hold_bytes(bytes);
  pthread_mutex_unlock(&tree_mutex);

  device_memory* mem = static_cast<device_memory*>(calloc(1, sizeof(device_memory)));
  shmem_page* pages = static_cast<shmem_page*>(calloc(SHMEM_PAGE_MAX, sizeof(shmem_page)));
  int ret = -1;
  if (mem && pages) {
    mem->gpu_va = get_va(bytes, XVM_APERTURE);
    mem->size = bytes;
    mem->flags = switch_type == 1 ? MEM_FLAGS_TEST_QUARN : MEM_FLAGS_TEST;
    if (mem->gpu_va != VA_INVALID) {
      ret = get_memory(mem, static_cast<int>(device), -1);
      if (ret) put_va_at(mem->gpu_va, bytes, XVM_APERTURE);
    }
  }
  if (ret) {
    QV_ERROR("alloc devices memory failed, socketfd: %d, deviceId: %d", sock, device);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    if (mem) mem->handle = 0;
    release_buffer(mem, static_cast<int>(device), 0, pages);
    unreserve(bytes);
    return -1;
  }
  uint32_t count = 0;
  uint64_t exp = 0;
  ret = get_memory_pas(qv_device[device].gpu_id, mem->handle, pages, SHMEM_PAGE_MAX * sizeof(shmem_page), &count, &exp);
  if (ret) {
    QV_ERROR("export devices memory failed, socketfd: %d, deviceId: %d", sock, device);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    release_buffer(mem, static_cast<int>(device), 0, pages);
    unreserve(bytes);
    return -1;
  }
  QV_INFO("devide_mem.gpu_va = 0x%llx, fd: %d", (unsigned long long)mem->gpu_va, sock);
  memset(mem->cpu_addr, 0x5A, bytes);

  pthread_mutex_lock(&tree_mutex);
  node = search_node(mem_tree, sock);
  if (!node || node->has_memory) {
    pthread_mutex_unlock(&tree_mutex);
    QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
    reply_err_msg(sock, P2P_ERR_NO_RECORD);
    release_buffer(mem, static_cast<int>(device), exp, pages);
    unreserve(bytes);
    return -1;
  }
  node->export_handle = exp;
  node->device = device;
  node->pages = pages;
  node->buffer = mem;
  node->req_size = static_cast<uint32_t>(size);
  node->has_memory = 1;
  pthread_mutex_unlock(&tree_mutex);

  p2p_response* resp = new_response();
  if (!resp) return -1;
  memcpy(resp->pages, pages, SHMEM_PAGE_MAX * sizeof(shmem_page));
  resp->page_count = count;
  resp->device_count = static_cast<uint32_t>(qv_nums);
  resp->err_code = 0;
  ret = reply2client(sock, resp);
  free(resp);
  if (ret) {
    QV_ERROR("reply to client failed, fd: %d", sock);
    return -1;
  }
  return 0;
}

// Reads what has arrived of the next request. 1: a whole request is in
// `req`; 0: not yet (the connection stays); -1: drop the connection.
int receive_request(Conn* c, p2p_request* req) {
  while (c->rx_len < sizeof(p2p_request)) {
    ssize_t n = recv(c->fd, c->rx + c->rx_len, sizeof(p2p_request) - c->rx_len, 0);
    if (n > 0) {
      c->rx_len += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QV_INFO("Receive empty, tid: %lu, errno: %d, sockfd: %d", tid(), errno, c->fd);
      return 0;
    }
    if (n < 0) {
      QV_ERROR("connnet errors, tid: %lu, errno: %d, sockfd: %d, release fd", tid(), errno, c->fd);
    } else {
      QV_INFO("Connection closed by peer, tid: %lu", tid());
    }
    return -1;
  }
  memcpy(req, c->rx, sizeof *req);
  c->rx_len = 0;
  return 1;
}

// Serves one readable event of a connection: 0 keeps it, -1 drops it.
int serve(Conn* c) {
  p2p_request req;
  int got = receive_request(c, &req);
  if (got <= 0) return got;
  if (req.type != P2P_REQ_ALLOC) {
    QV_INFO("Received check msg: device id: %d, src_data: %hhu, sockfd: %d, tid: %lu", req.device, req.expected, c->fd,
            tid());
    return reply_copy_result(c->fd, static_cast<int>(req.check), req.expected) == 0 ? 0 : -1;
  }
  QV_INFO("Received alloc msg: device id: %d data size: %ld, sockfd: %d, tid: %lu", req.device,
          static_cast<long>(req.size), c->fd, tid());
  if (req.device >= static_cast<uint32_t>(qv_nums)) {
    QV_ERROR("Invalid request device id %d.", req.device);
    reply_err_msg(c->fd, P2P_ERR_DEVICE);
    return -1;
  }
  if (req.size == 0 || req.size > P2P_MAX_REQUEST_SIZE) {
    QV_ERROR("Invalid request data size %llu.", (unsigned long long)req.size);
    reply_err_msg(c->fd, P2P_ERR_MEMORY);
    return -1;
  }
  QV_INFO("Alloc device memory with switch mode %d, tid: %lu", req.switch_type, tid());
  int ret = alloc_reply(c->fd, req.device, req.size, static_cast<int>(req.switch_type));
  if (ret) QV_ERROR("reply device mem failed, ret: %d", ret);
  return ret;
}

bool arm(Conn* c, int op) {
  struct epoll_event ev = {};
  ev.events = kArm;
  ev.data.ptr = c;
  return epoll_ctl(g_epollfd, op, c->fd, &ev) == 0;
}

// Accepts one connection: its record is in the tree before it can be served.
void accept_one(int fd) {
  QV_INFO("accept a new socket connected, fd: %d, tid: %lu", fd, tid());
  pthread_mutex_lock(&g_conn_mu);
  bool full = g_cfg.max_connections > 0 && g_conn_count >= g_cfg.max_connections;
  pthread_mutex_unlock(&g_conn_mu);
  if (full) {
    QV_ERROR("connection limit %d reached, closing fd: %d", g_cfg.max_connections, fd);
    close(fd);
    return;
  }
  Conn* c = static_cast<Conn*>(calloc(1, sizeof(Conn)));
  if (!c) {
    close(fd);
    return;
  }
  c->fd = fd;
  c->refs = 1;
  pthread_mutex_init(&c->serving, nullptr);
  QV_INFO("insert a mem node to tree with socket fd: %d, tid: %ld", fd, static_cast<long>(tid()));
  pthread_mutex_lock(&tree_mutex);
  mem_tree = insert_node(mem_tree, fd);
  bool inserted = search_node(mem_tree, fd) != nullptr;
  pthread_mutex_unlock(&tree_mutex);
  if (!inserted) {
    QV_ERROR("insert mem node failed, fd: %d", fd);
    close(fd);
    pthread_mutex_destroy(&c->serving);
    free(c);
    return;
  }
  pthread_mutex_lock(&g_conn_mu);
  c->next = g_conns;
  if (g_conns) g_conns->prev = c;
  g_conns = c;
  ++g_conn_count;
  pthread_mutex_unlock(&g_conn_mu);
  if (!arm(c, EPOLL_CTL_ADD)) {
    QV_ERROR("Epoll add for client socket failed, fd: %d", fd);
    __atomic_store_n(&c->dropped, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&tree_mutex);
    mem_tree = delete_node(mem_tree, fd);
    pthread_mutex_unlock(&tree_mutex);
    conn_put(c);
  }
}

// Once the stop is taken: every connection is shut down, so that a worker
// waiting on a peer (for room to send) ends at once instead of at its bound.
// The records go with the connections afterwards.
void shut_down_connections() {
  pthread_mutex_lock(&g_conn_mu);
  for (Conn* c = g_conns; c; c = c->next) shutdown(c->fd, SHUT_RDWR);
  pthread_mutex_unlock(&g_conn_mu);
}

// Closes every connection left once the loop has ended and no worker runs.
void close_all_connections() {
  for (;;) {
    pthread_mutex_lock(&g_conn_mu);
    Conn* c = g_conns;
    pthread_mutex_unlock(&g_conn_mu);
    if (!c) break;
    if (__atomic_load_n(&c->dropped, __ATOMIC_ACQUIRE)) {
      conn_put(c);  // cannot happen with no workers left; keeps the loop finite
      continue;
    }
    drop(c);
  }
}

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

void reserve_spare_fd() {
  pthread_mutex_lock(&g_accept_mu);
  if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pthread_mutex_unlock(&g_accept_mu);
}

// Out of descriptors: gives the spare descriptor up to take the oldest
// pending connection and close it at once, so that the backlog drains and
// the edge-triggered listener reports the next connection. The process
// being out of descriptors says nothing of the backlog (accepting fails
// before it looks there): kBacklogEmpty when nothing was pending. kShedFailed
// when there is no spare, or the freed descriptor went elsewhere.
// Called with g_accept_mu held.
enum ShedResult { kShed, kBacklogEmpty, kShedFailed };
ShedResult shed_pending() {
  ShedResult res = kShedFailed;
  if (g_spare_fd >= 0) {
    close(g_spare_fd);
    g_spare_fd = -1;
    int fd = accept4(g_tcp_sockfd, nullptr, nullptr, SOCK_CLOEXEC);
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
    g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return res;
}

// Takes every pending connection. Returns when the backlog is empty, or when
// a connection cannot be taken for want of resources; the loop then tries
// the listener again shortly, as no new edge may come while the backlog is
// full. One thread accepts at a time, so that no other takes the descriptor
// the spare gives up.
void accept_pending() {
  pthread_mutex_lock(&g_accept_mu);
  for (;;) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(g_tcp_sockfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      g_stall_logged = false;
      accept_one(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (accept_retry_now(err)) continue;
    if (!accept_out_of_resources(err)) {
      QV_ERROR("TCP socket accept failed");
      break;
    }
    if ((err == EMFILE || err == ENFILE) && g_spare_fd >= 0) {
      ShedResult shed = shed_pending();
      if (shed == kShed) continue;
      if (shed == kBacklogEmpty) break;
    }
    // Said once until a connection is taken again.
    if (!g_stall_logged)
      QV_ERROR("TCP socket accept failed, errno: %d, listener tried again every %d ms", err, kAcceptRetryMs);
    g_stall_logged = true;
    if (!__atomic_exchange_n(&g_accept_stalled, 1, __ATOMIC_ACQ_REL)) wake_loop();
    break;
  }
  pthread_mutex_unlock(&g_accept_mu);
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

int init_listener(struct sockaddr_in* addr, const char* bind_addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QV_ERROR("TCP socket creation failed");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  addr->sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind_addr && inet_pton(AF_INET, bind_addr, &addr->sin_addr) != 1) {
    QV_ERROR("Invalid bind address %s", bind_addr);
    close(fd);
    return -1;
  }
  if (port < 0 || port > 65535 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0) {
    QV_ERROR("TCP socket bind failed");
    close(fd);
    return -1;
  }
  if (listen(fd, 5) != 0) {
    QV_ERROR("TCP socket listen failed");
    close(fd);
    return -1;
  }
  return fd;
}

void take_stop_signal() {
  int sig = __atomic_exchange_n(&g_stop_signal, 0, __ATOMIC_ACQ_REL);
  if (sig) slow_exit(sig);
}

void event_loop() {
  struct epoll_event ev[kMaxEvents];
  int64_t retry_at = -1;  // when to try the listener again, -1: not stalled
  while (working()) {
    int timeout = -1;
    if (__atomic_load_n(&g_accept_stalled, __ATOMIC_ACQUIRE)) {
      if (retry_at < 0) retry_at = now_ms() + kAcceptRetryMs;
      int64_t left = retry_at - now_ms();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    // The stop signals, blocked in this thread and its workers, are let in
    // only while it waits.
    int n = epoll_pwait(g_epollfd, ev, kMaxEvents, timeout, g_mask_saved ? &g_wait_mask : nullptr);
    if (n < 0 && errno != EINTR) {
      QV_ERROR("Epoll wait failed");
      break;
    }
    take_stop_signal();
    if (!working()) break;
    if (retry_at >= 0 && now_ms() >= retry_at) {
      retry_at = -1;
      __atomic_store_n(&g_accept_stalled, 0, __ATOMIC_RELEASE);
      reserve_spare_fd();
      accept_pending();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = ev[i].data.ptr;
      if (tag == &kListenTag) {
        if (!spawn(connect_client, nullptr)) {
          QV_ERROR("Thread connect to client create failed, errno: %d", errno);
          // The edge is not reported again: take the connections here.
          accept_pending();
        }
      } else if (tag == &kWakeTag) {
        drain_wake();
        take_stop_signal();
      } else {
        Conn* c = static_cast<Conn*>(tag);
        if (ev[i].events & EPOLLIN) {
          conn_get(c);
          if (!spawn(handle_message, c)) {
            QV_ERROR("Thread handle client message create failed");
            drop(c);
            conn_put(c);
          }
        } else if (ev[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          QV_ERROR("Connection closed by peer or socket error.");
          drop(c);
        }
      }
    }
  }
}

// Gives the caller its signal mask and actions back. A stop signal that
// waits behind the mask meets the server's handler first, which only wakes a
// loop that is gone.
void restore_signals() {
  if (g_mask_saved) pthread_sigmask(SIG_SETMASK, &g_old_mask, nullptr);
  g_mask_saved = false;
  for (int i = 0; i < kNumStopSignals; ++i) {
    if (g_actions_saved[i]) sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
    g_actions_saved[i] = false;
  }
  __atomic_store_n(&g_stop_signal, 0, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

int reply2client(int sock, const p2p_response* resp) {
  if (!send_all(sock, resp, sizeof *resp)) {
    QV_ERROR("Send message failed");
    return -1;
  }
  return 0;
}

int reply_err_msg(int sock, int code) {
  p2p_response* resp = new_response();
  if (!resp) return -1;
  resp->device_count = static_cast<uint32_t>(qv_nums);
  resp->err_code = static_cast<uint32_t>(code);
  int ret = reply2client(sock, resp);
  free(resp);
  return ret;
}

int reply_device_mem(int sock, int device, int size) {
  if (device < 0 || device >= qv_nums || size <= 0) {
    reply_err_msg(sock, device < 0 || device >= qv_nums ? P2P_ERR_DEVICE : P2P_ERR_MEMORY);
    return -1;
  }
  return alloc_reply(sock, static_cast<uint32_t>(device), static_cast<uint64_t>(size), switch_mode);
}

int reply_copy_result(int sock, int check, uint8_t expected) {
  pthread_mutex_lock(&tree_mutex);
  mem_node* node = search_node(mem_tree, sock);
  if (!node || !node->has_memory || !node->buffer) {
    pthread_mutex_unlock(&tree_mutex);
    if (!node)
      QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
    else
      QV_ERROR("no device memory for fd: %d, check before allocation", sock);
    reply_err_msg(sock, P2P_ERR_NO_RECORD);
    return -1;
  }
  p2p_response* resp = new_response();
  if (!resp) {
    pthread_mutex_unlock(&tree_mutex);
    return -1;
  }
  if (check) {
    // The client copied req_size bytes; only those can hold its byte.
    uint32_t n = node->req_size < P2P_CHECK_BYTES ? node->req_size : P2P_CHECK_BYTES;
    const uint8_t* b = static_cast<const uint8_t*>(node->buffer->cpu_addr);
    uint32_t i = 0;
    while (i < n && b[i] == expected) ++i;
    if (i < n) {
      QV_ERROR("ringbuf dest data incorrect, index %d, data 0x%x, expect 0x%x, tid: %lu\n", i, b[i], expected, tid());
      resp->check_failed = 1;
    } else {
      QV_INFO("check copy mem succeed, fd: %d, tid: %lu", sock, tid());
    }
  }
  pthread_mutex_unlock(&tree_mutex);
  int ret = reply2client(sock, resp);
  free(resp);
  return ret;
}

void* connect_client(void*) {
  accept_pending();
  worker_done();
  return nullptr;
}

void* handle_message(void* arg) {
  Conn* c = static_cast<Conn*>(arg);
  QV_INFO("start to handle event from fd %d, %ld", c->fd, static_cast<long>(tid()));
  // One-shot arming already keeps workers of a connection apart; the lock
  // makes the hand-over of its request buffer visible to checking tools too.
  pthread_mutex_lock(&c->serving);
  int ret = serve(c);
  pthread_mutex_unlock(&c->serving);
  if (ret != 0 || !arm(c, EPOLL_CTL_MOD)) drop(c);
  conn_put(c);
  worker_done();
  return nullptr;
}

int p2p_serve_connection(const p2p_server_config* cfg, int fd) {
  if (cfg) g_cfg = *cfg;
  accept_one(fd);
  pthread_mutex_lock(&g_conn_mu);
  Conn* c = g_conns;
  while (c && c->fd != fd) c = c->next;
  if (c) conn_get(c);
  pthread_mutex_unlock(&g_conn_mu);
  if (!c) return -1;
  // What the loop's workers do, one readable event after the other.
  for (;;) {
    pthread_mutex_lock(&c->serving);
    int ret = serve(c);
    pthread_mutex_unlock(&c->serving);
    if (ret != 0) break;
    struct pollfd pfd = {c->fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) break;
  }
  drop(c);
  conn_put(c);
  return 0;
}

void slow_exit(int sig) {
  QV_ERROR("exit with signal %d, stop working......", sig);
  __atomic_store_n(&is_working, 0, __ATOMIC_RELEASE);
  wake_loop();
}

int resigter_signal(void) {
  pthread_mutex_lock(&g_wake_mu);
  if (g_wake_fd < 0) __atomic_store_n(&g_wake_fd, eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), __ATOMIC_RELEASE);
  int wake = g_wake_fd;
  pthread_mutex_unlock(&g_wake_mu);
  if (wake < 0) return -1;
  drain_wake();  // what an earlier run left
  __atomic_store_n(&g_stop_signal, 0, __ATOMIC_RELEASE);
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  // Blocked in the loop's thread, and so in the workers it starts; the loop
  // lets them in while it waits. Any other thread may take them as well.
  int rc = pthread_sigmask(SIG_BLOCK, &set, &g_old_mask);
  if (rc != 0) {
    restore_signals();
    errno = rc;
    return -1;
  }
  g_mask_saved = true;
  g_wait_mask = g_old_mask;
  for (int s : kStopSignals) sigdelset(&g_wait_mask, s);
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_mask = set;
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kNumStopSignals; ++i) {
    if (sigaction(kStopSignals[i], &sa, &g_old_actions[i]) != 0) {
      restore_signals();
      return -1;
    }
    g_actions_saved[i] = true;
  }
  return 0;
}

int init_tcp_socket(struct sockaddr_in* addr, int port) { return init_listener(addr, nullptr, port); }

int init_epoll_fd(int listen_fd) {
  g_epollfd = epoll_create1(EPOLL_CLOEXEC);
  if (g_epollfd < 0) {
    QV_ERROR("Epoll create failed");
    return -1;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &kListenTag;
  if (epoll_ctl(g_epollfd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) {
    QV_ERROR("Epoll add for TCP socket failed");
    close(g_epollfd);
    g_epollfd = -1;
    return -1;
  }
  return 0;
}

int start_server(int port) {
  p2p_server_config cfg = {};
  cfg.port = port;
  return start_server_ex(&cfg);
}

int start_server_ex(const p2p_server_config* cfg) {
  if (!cfg) return -1;
  g_cfg = *cfg;
  int saved_log = log_fd;
  int lfd = p2p_open_log("tessel_om_server.log");
  if (lfd < 0) return -1;
  log_fd = lfd;
  int code = 0;
  struct sockaddr_in addr;

  QV_INFO("initializing server environment");
  int ret = test_init();
  if (ret) {
    QV_ERROR("initialize server environment failed: %d", ret);
    code = ret;
    goto teardown;
  }
  QV_INFO("initializing server environment finish");
  __atomic_store_n(&is_working, 1, __ATOMIC_RELEASE);
  if (resigter_signal() != 0) {
    QV_ERROR("register stop signals failed, errno: %d", errno);
    code = -1;
    goto teardown;
  }
  g_tcp_sockfd = init_listener(&addr, g_cfg.bind_addr, g_cfg.port);
  if (g_tcp_sockfd < 0) {
    QV_ERROR("init tcp socket failed");
    code = 1;
    goto teardown;
  }
  QV_INFO("init tcp socket %d", g_tcp_sockfd);
  if (init_epoll_fd(g_tcp_sockfd) != 0) {
    code = -1;
    goto teardown;
  }
  {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    if (epoll_ctl(g_epollfd, EPOLL_CTL_ADD, g_wake_fd, &ev) != 0) {
      QV_ERROR("Epoll add for wake descriptor failed");
      code = -1;
      goto teardown;
    }
  }
  QV_INFO("init epoll socket %d", g_epollfd);
  reserve_spare_fd();
  if (g_cfg.max_connections <= 0) {
    g_cfg.max_connections = default_max_connections();
    if (g_cfg.max_connections > 0)
      QV_INFO("connection limit %d, from the file descriptor limit", g_cfg.max_connections);
  }
  event_loop();

teardown:
  __atomic_store_n(&is_working, 0, __ATOMIC_RELEASE);
  shut_down_connections();
  wait_workers();
  if (g_epollfd >= 0) close_all_connections();
  if (g_epollfd >= 0) close(g_epollfd);
  g_epollfd = -1;
  if (g_tcp_sockfd >= 0) close(g_tcp_sockfd);
  g_tcp_sockfd = -1;
  pthread_mutex_lock(&g_accept_mu);
  if (g_spare_fd >= 0) close(g_spare_fd);
  g_spare_fd = -1;
  pthread_mutex_unlock(&g_accept_mu);
  __atomic_store_n(&g_accept_stalled, 0, __ATOMIC_RELEASE);
  pthread_mutex_lock(&tree_mutex);
  mem_tree = clear_tree(mem_tree);
  pthread_mutex_unlock(&tree_mutex);
  test_exit();
  restore_signals();
  QV_INFO("server stopped, code: %d", code);
  log_fd = saved_log;
  close(lfd);
  return code;
}

}  // extern "C"
