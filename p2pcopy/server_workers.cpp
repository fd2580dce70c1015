// The copy server's worker threads and their count.
#include <errno.h>

#include "server_parts.h"

namespace copy_server {

namespace {

// Workers need little stack; small stacks stay in the C library's cache
// between the many short-lived threads instead of being mapped anew.
constexpr size_t kWorkerStack = 256 * 1024;

}  // namespace

bool Workers::spawn(void* (*fn)(void*), void* arg) {
  {
    Lock lock(mu_);
    ++count_;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  done();
  errno = rc;
  return false;
}

void Workers::done() {
  Lock lock(mu_);
  if (--count_ == 0) pthread_cond_broadcast(&cv_);
}

void Workers::wait_all() {
  Lock lock(mu_);
  while (count_ > 0) pthread_cond_wait(&cv_, &mu_);
}

}  // namespace copy_server
