// An engine thread that cannot start: the simulator's construction fails with
// the thread's error, after stopping and joining the engines it had started.
// The test program owns pthread_create here (not in the sanitizer builds,
// whose runtimes own it).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <system_error>

#include "quillsim/quillsim.h"
#include "test_util.h"

namespace {

// While positive: the process's thread starts fail from this one on.
std::atomic<long> fail_thread_start_from{0};
std::atomic<long> thread_starts{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  long from = fail_thread_start_from.load();
  if (from > 0 && ++thread_starts >= from) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace {

TEST(QuillSimEngines, EngineThatCannotStartFailsTheConstruction) {
  ASSERT_GE(small().topo.gpus.size(), 2u);
  for (long from : {1L, 2L}) {
    SCOPED_TRACE(from);
    thread_starts = 0;
    fail_thread_start_from = from;
    try {
      Simulator s(small());
      ADD_FAILURE() << "the simulator started without its engine";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    fail_thread_start_from = 0;
  }
  // Nothing was left behind: a simulator starts and runs requests again.
  Simulator s(small());
  Driver d(s);
  EXPECT_GE(d.fd, 0);
}

}  // namespace
