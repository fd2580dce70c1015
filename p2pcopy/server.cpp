// Copy server: an event loop that hands every accepted connection and every
// readable request to a worker thread, one record per connection in a tree.
// The server object composes the parts of server_parts.h (which gives their
// lock order) and serves the exported entry points.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "report.h"
#include "server.h"
#include "server_parts.h"

#define QV_LOG_SRC "server.cpp"

extern "C" {

mem_node* mem_tree = nullptr;
pthread_mutex_t tree_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t is_working = 0;
int g_tcp_sockfd = -1;
int g_epollfd = -1;

}  // extern "C"

namespace copy_server {

namespace {

constexpr int kMaxEvents = 32;
constexpr uint32_t kArm = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

char kListenTag, kWakeTag;  // epoll tags of the two descriptors that are not clients

bool working() { return __atomic_load_n(&is_working, __ATOMIC_ACQUIRE) != 0; }

int init_listener(struct sockaddr_in* addr, const char* bind_addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    QV_ERROR("TCP socket creation failed: %s", strerror(err));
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
  // The port and the address asked for, and why the system refused them.
  const char* where = bind_addr ? bind_addr : "0.0.0.0";
  if (port < 0 || port > 65535) {
    QV_ERROR("TCP socket bind failed, port %d at %s: not a port (0 to 65535)", port, where);
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0) {
    int err = errno;
    QV_ERROR("TCP socket bind failed, port %d at %s: %s", port, where, strerror(err));
    close(fd);
    return -1;
  }
  if (listen(fd, 5) != 0) {
    int err = errno;
    QV_ERROR("TCP socket listen failed, port %d at %s: %s", port, where, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The one server of the process: its parts, the loop and the tear-down.
class Server {
 public:
  // `log_opened`: whether the run's log could be opened.
  int run(const p2p_server_config& cfg, int* log_opened);
  // Takes every pending connection (a worker's job, or the loop's).
  void accept_pending();
  // Serves one readable event of `c` (a worker's job; the worker holds a reference).
  void handle(Conn* c);
  int serve_connection(const p2p_server_config* cfg, int fd);
  void stop(int sig);
  StopSignals& signals() { return signals_; }
  Workers& workers() { return workers_; }
  Replies& replies() { return replies_; }

 private:
  void set_limits(const p2p_server_config& cfg) {
    acceptor_.set_limit(cfg.max_connections);
    replies_.set_budget(cfg.max_memory);
    first_request_ms_ = cfg.first_request_ms > 0 ? cfg.first_request_ms : P2P_FIRST_REQUEST_MS;
  }
  void accept_one(int fd);
  bool arm(Conn* c, int op);
  void drop(Conn* c);
  int serve_locked(Conn* c) {
    Lock lock(c->serving);
    return replies_.serve(c);
  }
  void take_stop_signal() {
    int sig = signals_.take();
    if (sig) stop(sig);
  }
  int open_events();
  int64_t close_silent(int64_t now);
  void event_loop();
  void tear_down();

  StopSignals signals_;
  Acceptor acceptor_;
  Connections conns_;
  Workers workers_;
  Replies replies_;
  int first_request_ms_ = P2P_FIRST_REQUEST_MS;  // set before the loop starts its workers
};

constinit Server g_server;

void Server::accept_pending() {
  Acceptor::Session session(acceptor_);
  for (;;) {
    int fd = -1;
    switch (acceptor_.next(g_tcp_sockfd, &fd)) {
      case Acceptor::kTaken:
        accept_one(fd);
        continue;
      case Acceptor::kStalled:
        signals_.wake();
        return;
      case Acceptor::kDone:
        return;
    }
  }
}

// Accepts one connection: its record is in the tree before it can be served.
void Server::accept_one(int fd) {
  QV_INFO("accept a new socket connected, fd: %d, tid: %lu", fd, tid());
  if (acceptor_.full(conns_.count())) {
    QV_ERROR("connection limit %d reached, closing fd: %d", acceptor_.limit(), fd);
    close(fd);
    return;
  }
  Conn* c = Connections::make(fd);
  if (!c) {
    close(fd);
    return;
  }
  QV_INFO("insert a mem node to tree with socket fd: %d, tid: %ld", fd, static_cast<long>(tid()));
  bool inserted;
  {
    Lock lock(tree_mutex);
    mem_tree = insert_node(mem_tree, fd);
    inserted = search_node(mem_tree, fd) != nullptr;
  }
  if (!inserted) {
    QV_ERROR("insert mem node failed, fd: %d", fd);
    Connections::discard(c);
    return;
  }
  conns_.enter(c);
  if (!arm(c, EPOLL_CTL_ADD)) {
    QV_ERROR("Epoll add for client socket failed, fd: %d", fd);
    c->dropped.store(true, std::memory_order_release);
    {
      Lock lock(tree_mutex);
      mem_tree = delete_node(mem_tree, fd);
    }
    conns_.put(c);
    return;
  }
  signals_.wake();  // the loop's wait is bounded by this connection's first request too
}

bool Server::arm(Conn* c, int op) {
  struct epoll_event ev = {};
  ev.events = kArm;
  ev.data.ptr = c;
  return epoll_ctl(g_epollfd, op, c->fd, &ev) == 0;
}

// Removes the connection's record (and so its buffer) and lets its socket go.
void Server::drop(Conn* c) {
  if (c->dropped.exchange(true, std::memory_order_acq_rel)) return;
  epoll_ctl(g_epollfd, EPOLL_CTL_DEL, c->fd, nullptr);
  bool had;
  {
    Lock lock(tree_mutex);
    had = search_node(mem_tree, c->fd) != nullptr;
    if (had) mem_tree = delete_node(mem_tree, c->fd);
  }
  if (had) QV_INFO("remove mem node from tree, fd: %d, tid: %lu", c->fd, tid());
  conns_.put(c);
}

void Server::handle(Conn* c) {
  ConnRef ref(conns_, c);
  QV_INFO("start to handle event from fd %d, %ld", c->fd, static_cast<long>(tid()));
  // One-shot arming already keeps workers of a connection apart; the lock
  // makes the hand-over of its request buffer visible to checking tools too.
  int ret = serve_locked(c);
  if (ret != 0 || !arm(c, EPOLL_CTL_MOD)) drop(c);
}

int Server::serve_connection(const p2p_server_config* cfg, int fd) {
  if (cfg) set_limits(*cfg);
  accept_one(fd);
  ConnRef ref(conns_, conns_.find(fd));
  Conn* c = ref.get();
  if (!c) return -1;
  // What the loop's workers do, one readable event after the other.
  for (;;) {
    if (serve_locked(c) != 0) break;
    struct pollfd pfd = {c->fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) break;
  }
  drop(c);
  return 0;
}

void Server::stop(int sig) {
  QV_ERROR("exit with signal %d, stop working......", sig);
  __atomic_store_n(&is_working, 0, __ATOMIC_RELEASE);
  signals_.wake();
}

// The event instance with the listener and the wake descriptor: 0 or -1.
int Server::open_events() {
  if (init_epoll_fd(g_tcp_sockfd) != 0) return -1;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = &kWakeTag;
  if (epoll_ctl(g_epollfd, EPOLL_CTL_ADD, signals_.wake_fd(), &ev) != 0) {
    QV_ERROR("Epoll add for wake descriptor failed");
    return -1;
  }
  QV_INFO("init epoll socket %d", g_epollfd);
  return 0;
}

// A peer that connects and sends nothing would hold its slot (and, with a
// connection limit, keep every real client out) for as long as it likes: a
// connection silent for first_request_ms_ before its first whole request is
// closed. One that sends slowly but keeps sending is served. Returns when
// the next connection comes due (-1: none waits for its first request).
int64_t Server::close_silent(int64_t now) {
  constexpr int kBatch = 64;
  Conn* silent[kBatch];
  int64_t next = -1;
  const int n = conns_.silent(now, first_request_ms_, silent, kBatch, &next);
  for (int i = 0; i < n; ++i) {
    Conn* c = silent[i];
    // A worker at work on it has just had its input, and input waiting for
    // the loop is input too: it is looked at again later.
    struct pollfd waiting = {c->fd, POLLIN, 0};
    if (poll(&waiting, 1, 0) == 0 && pthread_mutex_trylock(&c->serving) == 0) {
      if (!c->requested.load(std::memory_order_acquire)) {
        QV_ERROR("no request from fd: %d within %d ms, connection closed", c->fd, first_request_ms_);
        drop(c);
      }
      pthread_mutex_unlock(&c->serving);
    } else {
      const int64_t again = now + first_request_ms_;
      if (next < 0 || again < next) next = again;
    }
    conns_.put(c);
  }
  return next;
}

void Server::event_loop() {
  struct epoll_event ev[kMaxEvents];
  int64_t retry_at = -1;  // when to try the listener again, -1: not stalled
  while (working()) {
    int timeout = -1;
    if (acceptor_.stalled()) {
      if (retry_at < 0) retry_at = monotonic_ms() + Acceptor::kRetryMs;
      int64_t left = retry_at - monotonic_ms();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    const int64_t now = monotonic_ms();
    const int64_t due = close_silent(now);
    if (due >= 0) {
      const int left = due > now ? static_cast<int>(due - now) : 0;
      if (timeout < 0 || left < timeout) timeout = left;
    }
    // The stop signals, blocked in this thread and its workers, are let in
    // only while it waits.
    int n = epoll_pwait(g_epollfd, ev, kMaxEvents, timeout, signals_.wait_mask());
    if (n < 0 && errno != EINTR) {
      QV_ERROR("Epoll wait failed");
      break;
    }
    take_stop_signal();
    if (!working()) break;
    if (retry_at >= 0 && monotonic_ms() >= retry_at) {
      retry_at = -1;
      acceptor_.clear_stalled();
      acceptor_.reserve_spare();
      accept_pending();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = ev[i].data.ptr;
      if (tag == &kListenTag) {
        if (!workers_.spawn(connect_client, nullptr)) {
          QV_ERROR("Thread connect to client create failed, errno: %d", errno);
          // The edge is not reported again: take the connections here.
          accept_pending();
        }
      } else if (tag == &kWakeTag) {
        signals_.drain();
        take_stop_signal();
      } else {
        Conn* c = static_cast<Conn*>(tag);
        if (ev[i].events & EPOLLIN) {
          c->active_ms.store(monotonic_ms(), std::memory_order_relaxed);  // input: not silent
          conns_.get(c);
          if (!workers_.spawn(handle_message, c)) {
            QV_ERROR("Thread handle client message create failed");
            drop(c);
            conns_.put(c);
          }
        } else if (ev[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          QV_ERROR("Connection closed by peer or socket error.");
          drop(c);
        }
      }
    }
  }
}

// Once the stop is taken, the tear-down does not wait on peers: every
// connection is shut down, so that a worker waiting on its peer ends at
// once; then, with no worker left, the connections and their records go.
void Server::tear_down() {
  __atomic_store_n(&is_working, 0, __ATOMIC_RELEASE);
  conns_.shut_down_all();
  workers_.wait_all();
  if (g_epollfd >= 0) {
    while (Conn* c = conns_.any()) {
      if (c->dropped.load(std::memory_order_acquire))
        conns_.put(c);  // cannot happen with no workers left; keeps the loop finite
      else
        drop(c);
    }
    close(g_epollfd);
  }
  g_epollfd = -1;
  if (g_tcp_sockfd >= 0) close(g_tcp_sockfd);
  g_tcp_sockfd = -1;
  acceptor_.release_spare();
  acceptor_.clear_stalled();
  {
    Lock lock(tree_mutex);
    mem_tree = clear_tree(mem_tree);
  }
  test_exit();
  signals_.restore();
}

int Server::run(const p2p_server_config& cfg, int* log_opened) {
  set_limits(cfg);
  copy_test::ReportLog log("tessel_om_server.log");
  *log_opened = log.open();
  if (!log.open()) return -1;
  int code = 0;
  struct sockaddr_in addr;
  QV_INFO("initializing server environment");
  int ret = test_init();
  if (ret) {
    QV_ERROR("initialize server environment failed: %d", ret);
    code = ret;
  } else {
    QV_INFO("initializing server environment finish");
    __atomic_store_n(&is_working, 1, __ATOMIC_RELEASE);
    if (signals_.install() != 0) {
      QV_ERROR("register stop signals failed, errno: %d", errno);
      code = -1;
    } else if ((g_tcp_sockfd = init_listener(&addr, cfg.bind_addr, cfg.port)) < 0) {
      QV_ERROR("init tcp socket failed");
      code = 1;
    } else {
      QV_INFO("init tcp socket %d", g_tcp_sockfd);
      if (open_events() != 0) {
        code = -1;
      } else {
        acceptor_.reserve_spare();
        acceptor_.derive_limit();
        if (cfg.on_ready) cfg.on_ready(cfg.bind_addr ? cfg.bind_addr : "0.0.0.0", cfg.port);
        event_loop();
      }
    }
  }
  tear_down();
  QV_INFO("server stopped, code: %d", code);
  return code;
}

}  // namespace copy_server

extern "C" {

using copy_server::g_server;

int reply_device_mem(int sock, int device, int size) {
  if (device < 0 || device >= qv_nums || size <= 0) {
    reply_err_msg(sock, device < 0 || device >= qv_nums ? P2P_ERR_DEVICE : P2P_ERR_MEMORY);
    return -1;
  }
  return g_server.replies().alloc(sock, static_cast<uint32_t>(device), static_cast<uint64_t>(size), switch_mode);
}

void* connect_client(void*) {
  g_server.accept_pending();
  g_server.workers().done();
  return nullptr;
}

void* handle_message(void* arg) {
  g_server.handle(static_cast<copy_server::Conn*>(arg));
  g_server.workers().done();
  return nullptr;
}

int p2p_serve_connection(const p2p_server_config* cfg, int fd) { return g_server.serve_connection(cfg, fd); }

void slow_exit(int sig) { g_server.stop(sig); }

int resigter_signal(void) { return g_server.signals().install(); }

int init_tcp_socket(struct sockaddr_in* addr, int port) { return copy_server::init_listener(addr, nullptr, port); }

int init_epoll_fd(int listen_fd) {
  g_epollfd = epoll_create1(EPOLL_CLOEXEC);
  if (g_epollfd < 0) {
    QV_ERROR("Epoll create failed");
    return -1;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &copy_server::kListenTag;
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
  int log_opened = 0;
  return start_server_logged(cfg, &log_opened);
}

int start_server_logged(const p2p_server_config* cfg, int* log_opened) {
  *log_opened = 0;
  return cfg ? g_server.run(*cfg, log_opened) : -1;
}

}  // extern "C"
