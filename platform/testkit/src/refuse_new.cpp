// The test program's own operator new and delete (testkit/refuse_new.h): malloc and
// free underneath, and a switch that makes large requests fail.
#include "testkit/refuse_new.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Refusal threshold shared by every thread: a request of at least this many bytes throws.
// SIZE_MAX, the resting value, lets through every request smaller than SIZE_MAX bytes.
std::atomic<size_t> g_refuse_from{SIZE_MAX};
thread_local size_t t_refuse_from = SIZE_MAX;  // this thread's alone

void* allocate(size_t n, size_t align) {
  // Either threshold alone refuses. The check runs before zero is bumped to one, so a threshold of
  // 0 refuses even zero-byte requests. The relaxed load reads only the value and orders no other
  // memory.
  if (n >= g_refuse_from.load(std::memory_order_relaxed) || n >= t_refuse_from) throw std::bad_alloc();
  // malloc(0) may return null, which the check below would take as failure.
  if (n == 0) n = 1;
  void* p = nullptr;
  // The plain forms pass 0 here, so they take the malloc path. posix_memalign memory is also
  // released with free, which is why every delete form below calls free.
  if (align <= alignof(std::max_align_t))
    p = std::malloc(n);
  else if (posix_memalign(&p, align, n) != 0)
    p = nullptr;
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace testkit {

// The destructor puts back SIZE_MAX rather than the earlier value, so when guards nest, the inner
// one's end lifts the outer one's refusal too.
RefuseNew::RefuseNew(size_t min_bytes, Threads threads) : threads_(threads) {
  if (threads_ == Threads::All)
    g_refuse_from.store(min_bytes);
  else
    t_refuse_from = min_bytes;
}
RefuseNew::~RefuseNew() {
  if (threads_ == Threads::All)
    g_refuse_from.store(SIZE_MAX);
  else
    t_refuse_from = SIZE_MAX;
}

}  // namespace testkit

void* operator new(size_t n) { return allocate(n, 0); }
void* operator new[](size_t n) { return allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
// The nothrow forms turn the refusal or failure thrown by allocate into nullptr.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, static_cast<size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, static_cast<size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
// The size and alignment arguments are not needed, since free takes only the pointer.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
