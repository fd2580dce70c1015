// Preloaded by tests into a program they start: from the Nth thread the main
// thread creates on (STRESS_FAIL_THREAD_START=N), pthread_create fails with
// EAGAIN, as it does when the process has no thread left. Threads created by
// other threads are left alone.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long fail_from = [] {
    const char* v = std::getenv("STRESS_FAIL_THREAD_START");
    return v ? std::atol(v) : 0L;
  }();
  static std::atomic<long> main_calls{0};
  if (fail_from > 0 && syscall(SYS_gettid) == getpid() && ++main_calls >= fail_from) return EAGAIN;
  return real(thread, attr, start, arg);
}
