// The copy server's parts, each owning its state and its lock, composed by
// one server object (server.cpp), which runs the event loop and serves the
// exported entry points of server.h:
//
//   StopSignals  the stop signals and the loop's wake descriptor (server_signals.cpp)
//   Acceptor     the accept discipline: one accepting thread, the spare
//                descriptor, shedding, the connection limit (server_accept.cpp)
//   Connections  the table of open connections (server_conns.cpp)
//   Workers      the count of detached worker threads (server_workers.cpp)
//   Replies      the answers to requests, within the memory budget (server_replies.cpp)
//
// Locks are taken in this order (outer first): the Acceptor's accept lock; a
// connection's serving lock; the Connections' table lock; the tree lock
// (`tree_mutex`, exported with the tree); the driver layer's own locks. The
// Workers' lock and the StopSignals' wake lock are taken with no other held;
// the loop tries a connection's serving lock (it never waits for it) with
// no other held, when it closes a connection silent before its first request.
//
// The library runs without the C++ runtime: pthread locks behind small
// guards, std::atomic, memory from the C library.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "server.h"

namespace copy_server {

inline unsigned long tid() { return static_cast<unsigned long>(pthread_self()); }

// Milliseconds of the monotonic clock.
inline int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds a pthread mutex for its scope.
class Lock {
 public:
  explicit Lock(pthread_mutex_t& mu) : mu_(mu) { pthread_mutex_lock(&mu_); }
  ~Lock() { pthread_mutex_unlock(&mu_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& mu_;
};

// ---- stop signals (server_signals.cpp) ----------------------------------------
// SIGHUP, SIGINT, SIGQUIT and SIGTERM, caught process-wide while a server runs
// by a handler that only records the signal and wakes the loop, so whichever
// thread of the process takes one, the loop ends. The wake descriptor is
// made once and kept for the life of the process, so that a late writer
// never meets a closed (or reused) descriptor.
class StopSignals {
 public:
  static constexpr int kCount = 4;

  // Makes the wake descriptor if there is none, blocks the stop signals in the
  // calling thread (and so in the workers it starts) and installs the
  // handler: 0, or -1 (errno set) with everything given back.
  int install();
  // The caller's mask and actions back. A stop signal that waits behind the
  // mask meets the handler first, which only wakes a loop that is gone.
  void restore();
  // Wakes the loop; async-signal-safe.
  void wake();
  // Reads what wakes have gathered.
  void drain();
  int wake_fd() const { return wake_fd_.load(std::memory_order_acquire); }
  // The stop signal caught since the last call, 0 when none.
  int take() { return caught_.exchange(0, std::memory_order_acq_rel); }
  // The mask the loop waits with (the caller's, the stop signals let in);
  // null when the signals are not installed.
  const sigset_t* wait_mask() const { return mask_saved_ ? &wait_mask_ : nullptr; }

 private:
  static void on_signal(int sig);
  static std::atomic<StopSignals*> active_;  // the instance the handler serves

  pthread_mutex_t wake_mu_ = PTHREAD_MUTEX_INITIALIZER;  // making the wake descriptor
  std::atomic<int> wake_fd_{-1};
  std::atomic<int> caught_{0};
  // The caller's, given back by restore(); only the server's thread touches them.
  struct sigaction old_actions_[kCount] = {};
  bool actions_saved_[kCount] = {};
  sigset_t old_mask_ = {};
  sigset_t wait_mask_ = {};
  bool mask_saved_ = false;
};

// ---- workers (server_workers.cpp) -------------------------------------------
// Detached worker threads, counted so that the tear-down can wait for them.
class Workers {
 public:
  // Starts fn(arg) on a detached thread with a small stack; false (errno set)
  // when it cannot. The worker calls done() as it ends.
  bool spawn(void* (*fn)(void*), void* arg);
  void done();
  // Returns once no worker runs.
  void wait_all();

 private:
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
  int count_ = 0;
};

// ---- connections (server_conns.cpp) -----------------------------------------
// One accepted client. Its socket is closed only when its last reference
// goes, so a socket number cannot be reused (and a node of the tree cannot be
// taken for another client's) while any thread still works for it. Client
// sockets are registered one-shot: a connection has at most one worker at a
// time and is re-armed when that worker is done.
struct Conn {
  int fd = -1;
  std::atomic<int> refs{1};                             // the registration's reference plus one per worker
  std::atomic<bool> dropped{false};                     // set once by the thread that drops the connection
  pthread_mutex_t serving = PTHREAD_MUTEX_INITIALIZER;  // held by its one worker (uncontended)
  uint8_t rx[sizeof(p2p_request)] = {};
  size_t rx_len = 0;                      // only its one worker touches the request buffer
  std::atomic<bool> requested{false};     // a whole request has come
  std::atomic<int64_t> active_ms{0};      // when it was accepted or last had input (monotonic_ms)
  Conn *prev = nullptr, *next = nullptr;  // the table's list, under its lock
};

// Every connection not yet closed.
class Connections {
 public:
  // A connection of `fd` outside the table, holding the registration's
  // reference; null when out of memory.
  static Conn* make(int fd);
  // Closes and frees a connection that never entered the table.
  static void discard(Conn* c);
  void enter(Conn* c);
  int count() const;
  void get(Conn* c) { c->refs.fetch_add(1, std::memory_order_acq_rel); }
  // The last reference takes the connection out of the table, closes its
  // socket and frees it.
  void put(Conn* c);
  // The connection of `fd` with a reference taken, or null.
  Conn* find(int fd);
  // Some connection of the table (no reference taken), or null when none is left.
  Conn* any() const;
  // The connections without a whole request yet that have been silent for
  // `bound_ms` by `now`: at most `max`, each with a reference taken, into
  // `out`; their count. *next: when the next of the others comes due (-1:
  // none waits for its first request).
  int silent(int64_t now, int64_t bound_ms, Conn** out, int max, int64_t* next);
  // Shuts every connection's socket down, so that a worker waiting on its
  // peer (for room to send) ends at once.
  void shut_down_all();

 private:
  mutable pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
  Conn* head_ = nullptr;
  int count_ = 0;
};

// A reference to a connection, given back when it goes.
class ConnRef {
 public:
  ConnRef(Connections& table, Conn* c) : table_(table), c_(c) {}
  ~ConnRef() {
    if (c_) table_.put(c_);
  }
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  Conn* get() const { return c_; }

 private:
  Connections& table_;
  Conn* c_;
};

// ---- accepting (server_accept.cpp) ------------------------------------------
// One thread accepts at a time (a Session), so that no other takes the
// descriptor the spare gives up. Out of descriptors, the spare is given up to
// take the oldest pending connection and close it, so the backlog drains and
// the edge-triggered listener reports the next one; when even that fails the
// loop tries the listener again every kRetryMs.
class Acceptor {
 public:
  static constexpr int kRetryMs = 100;

  class Session {
   public:
    explicit Session(Acceptor& a) : lock_(a.mu_) {}

   private:
    Lock lock_;
  };
  enum Outcome {
    kTaken,    // *fd is a new connection (non-blocking, close-on-exec)
    kDone,     // nothing more to take now
    kStalled,  // connections wait that cannot be taken: the loop is to try again (wake it)
  };
  // Within a session: the next pending connection of `listen_fd`.
  Outcome next(int listen_fd, int* fd);

  // The loop tries the listener again while this is set.
  bool stalled() const { return stalled_.load(std::memory_order_acquire); }
  void clear_stalled() { stalled_.store(false, std::memory_order_release); }

  void reserve_spare();  // a spare descriptor, when there is none
  void release_spare();

  // The connection limit; 0 or less: none. Set before the loop starts its workers.
  void set_limit(int max_connections) { limit_ = max_connections; }
  int limit() const { return limit_; }
  // When no limit is set: what the descriptor limit leaves room for (logged).
  void derive_limit();
  bool full(int connections) const { return limit_ > 0 && connections >= limit_; }

 private:
  enum Shed { kShed, kBacklogEmpty, kShedFailed };
  Shed shed_pending(int listen_fd);

  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;  // the accept lock
  int spare_fd_ = -1;
  bool stall_logged_ = false;
  std::atomic<bool> stalled_{false};
  int limit_ = 0;  // set before the loop starts its workers
};

// ---- replies (server_replies.cpp) -------------------------------------------
// The answers to a connection's requests. Buffers are held in the tree's
// nodes (`mem_tree` under `tree_mutex`) within the server's memory budget.
class Replies {
 public:
  // Bytes of device memory held for all clients; 0: no limit. Set before the loop starts its workers.
  void set_budget(uint64_t max_memory) { budget_ = max_memory; }
  // Serves one readable event of `c` (its worker holds its serving lock):
  // 0 keeps the connection, -1 drops it.
  int serve(Conn* c);
  // The allocation reply; the switch type is the request's own.
  int alloc(int sock, uint32_t device, uint64_t size, int switch_type);

 private:
  uint64_t budget_ = 0;
};

}  // namespace copy_server
