// Preloaded by tests into a program they start: from the Nth thread the main
// thread creates on (STRESS_FAIL_THREAD_START=N), pthread_create fails with
// EAGAIN, as it does when the process has no thread left. Threads created by
// other threads are left alone.
//
// A program that is to fail the starts of every thread from some point on
// calls stress_fail_thread_start_arm(N), found with dlsym: from the Nth
// thread start after that call (by any thread) on, every start fails.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> g_armed_from{0};   // 0: not armed
std::atomic<long> g_armed_count{0};  // starts since the arming
}  // namespace

extern "C" __attribute__((visibility("default"))) void stress_fail_thread_start_arm(long n) {
  g_armed_count.store(0);
  g_armed_from.store(n);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long fail_from = [] {
    const char* v = std::getenv("STRESS_FAIL_THREAD_START");
    return v ? std::atol(v) : 0L;
  }();
  static std::atomic<long> main_calls{0};
  if (fail_from > 0 && syscall(SYS_gettid) == getpid() && ++main_calls >= fail_from) return EAGAIN;
  if (const long armed = g_armed_from.load(); armed > 0 && ++g_armed_count >= armed) return EAGAIN;
  return real(thread, attr, start, arg);
}
