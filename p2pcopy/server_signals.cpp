// The copy server's stop signals and the loop's wake descriptor.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "server_parts.h"

namespace copy_server {

namespace {

constexpr int kStopSignals[StopSignals::kCount] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

}  // namespace

std::atomic<StopSignals*> StopSignals::active_{nullptr};

void StopSignals::on_signal(int sig) {
  StopSignals* s = active_.load(std::memory_order_acquire);
  if (!s) return;
  s->caught_.store(sig, std::memory_order_release);
  s->wake();
}

void StopSignals::wake() {
  int fd = wake_fd();
  if (fd < 0) return;
  int saved = errno;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
  errno = saved;
}

void StopSignals::drain() {
  uint64_t count;
  ssize_t n = read(wake_fd(), &count, sizeof count);
  (void)n;
}

int StopSignals::install() {
  {
    Lock lock(wake_mu_);
    if (wake_fd() < 0) wake_fd_.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
  }
  if (wake_fd() < 0) return -1;
  drain();  // what an earlier run left
  caught_.store(0, std::memory_order_release);
  active_.store(this, std::memory_order_release);
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  // Blocked in the loop's thread, and so in the workers it starts; the loop
  // lets them in while it waits. Any other thread may take them as well.
  int rc = pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  if (rc != 0) {
    restore();
    errno = rc;
    return -1;
  }
  mask_saved_ = true;
  wait_mask_ = old_mask_;
  for (int s : kStopSignals) sigdelset(&wait_mask_, s);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sa.sa_mask = set;
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    if (sigaction(kStopSignals[i], &sa, &old_actions_[i]) != 0) {
      restore();
      return -1;
    }
    actions_saved_[i] = true;
  }
  return 0;
}

void StopSignals::restore() {
  if (mask_saved_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  mask_saved_ = false;
  for (int i = 0; i < kCount; ++i) {
    if (actions_saved_[i]) sigaction(kStopSignals[i], &old_actions_[i], nullptr);
    actions_saved_[i] = false;
  }
  caught_.store(0, std::memory_order_release);
}

}  // namespace copy_server
