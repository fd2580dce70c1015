// The copy server's table of open connections.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "server_parts.h"

namespace copy_server {

// The Conn is built in calloc'd memory with placement new, so it needs no C++ runtime allocator.
// It starts with one reference, the registration's, and is outside the table. Setting active_ms to
// now makes the silence bound count from the moment of accept.
Conn* Connections::make(int fd) {
  void* mem = calloc(1, sizeof(Conn));
  if (!mem) return nullptr;
  Conn* c = new (mem) Conn;
  c->fd = fd;
  c->active_ms.store(monotonic_ms(), std::memory_order_relaxed);
  return c;
}

// Closes the socket, destroys the serving mutex, runs the destructor and frees the memory. put
// also ends here once it has unlinked the connection.
void Connections::discard(Conn* c) {
  close(c->fd);
  pthread_mutex_destroy(&c->serving);
  c->~Conn();
  free(c);
}

// New connections go in at the head of the list.
void Connections::enter(Conn* c) {
  Lock lock(mu_);
  c->next = head_;
  if (head_) head_->prev = c;
  head_ = c;
  ++count_;
}

int Connections::count() const {
  Lock lock(mu_);
  return count_;
}

// Only the caller that takes refs from 1 to 0 unlinks the connection; every other caller just
// returns. The socket is closed and the memory freed after the table lock is released.
void Connections::put(Conn* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    Lock lock(mu_);
    if (c->prev)
      c->prev->next = c->next;
    else
      head_ = c->next;
    if (c->next) c->next->prev = c->prev;
    --count_;
  }
  discard(c);
}

Conn* Connections::find(int fd) {
  Lock lock(mu_);
  Conn* c = head_;
  while (c && c->fd != fd) c = c->next;
  // The reference is taken under the table lock, so a concurrent put cannot free the connection
  // between finding it and handing it back.
  if (c) get(c);
  return c;
}

Conn* Connections::any() const {
  Lock lock(mu_);
  return head_;
}

// A connection is due when its last activity plus bound_ms is at or before now. For example,
// active_ms 1000 with bound 5000 is due at 6000. A due connection found after `max` are collected
// lands in *next with a time at or before now, so the loop comes back at once.
int Connections::silent(int64_t now, int64_t bound_ms, Conn** out, int max, int64_t* next) {
  Lock lock(mu_);
  int n = 0;
  *next = -1;
  for (Conn* c = head_; c; c = c->next) {
    if (c->requested.load(std::memory_order_acquire) || c->dropped.load(std::memory_order_acquire)) continue;
    const int64_t due = c->active_ms.load(std::memory_order_relaxed) + bound_ms;
    if (due <= now && n < max) {
      get(c);
      out[n++] = c;
    } else if (*next < 0 || due < *next) {
      *next = due;
    }
  }
  return n;
}

void Connections::shut_down_all() {
  Lock lock(mu_);
  // This uses shutdown, not close: descriptors stay open until their last reference goes, so their
  // numbers cannot be reused.
  for (Conn* c = head_; c; c = c->next) shutdown(c->fd, SHUT_RDWR);
}

}  // namespace copy_server
