// Preloaded by tests into a program they start: the process runs out of
// memory. From the Nth allocation of at least STRESS_FAIL_ALLOC_MIN bytes on
// (STRESS_FAIL_ALLOC=N; the size defaults to 1), every such allocation fails
// as it does when the address space is exhausted: malloc and its siblings
// return null with ENOMEM (so operator new throws std::bad_alloc), and an
// anonymous mmap of that size returns MAP_FAILED with ENOMEM. Smaller
// allocations go on succeeding, so a test can starve the large buffers of a
// program and still let it print why it stopped. STRESS_FAIL_ALLOC_COUNT=C
// makes only C allocations fail, from the Nth on; the ones after succeed
// again (a shortage that passes).
//
// A program started with the preload can also place the refusal itself:
// stress_fail_alloc_arm(N, MIN, C, MAX), found with dlsym, counts
// allocations of MIN to MAX bytes (MAX 0: no upper bound) afresh from the
// call on and refuses C of them from the Nth (N 0: none); stress_fail_alloc_refused() tells how many it refused
// since, so a test can walk every allocation of one call in turn.
//
// The wrappers sit over glibc's own entry points (__libc_malloc, ...), so
// they need no dlsym at start-up and free() stays glibc's.
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

// The plan: from the environment at the first allocation, or from the
// program's own stress_fail_alloc_arm.
std::atomic<long> fail_from{-1};  // -1: not read yet; 0: off
std::atomic<long> min_bytes{1};
std::atomic<long> max_bytes{0};    // 0: no upper bound
std::atomic<long> fail_count{-1};  // -1: every one from fail_from on
std::atomic<long> sized_calls{0};
std::atomic<long> refused{0};

// Parsed without allocating (getenv and strtol do not): the first caller may
// be the loader's own first malloc.
long env_number(const char* name, long fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n >= 0) ? n : fallback;
}

long plan_start() {
  long from = fail_from.load(std::memory_order_acquire);
  if (from >= 0) return from;
  const long min = env_number("STRESS_FAIL_ALLOC_MIN", 1);
  min_bytes.store(min > 0 ? min : 1, std::memory_order_relaxed);
  fail_count.store(env_number("STRESS_FAIL_ALLOC_COUNT", -1), std::memory_order_relaxed);
  from = env_number("STRESS_FAIL_ALLOC", 0);
  long unread = -1;
  // An arming that came first wins.
  if (!fail_from.compare_exchange_strong(unread, from, std::memory_order_acq_rel)) return unread;
  return from;
}

// True when this allocation of `bytes` is one the plan refuses.
bool refuse(size_t bytes) {
  const long from = plan_start();
  if (from <= 0 || bytes < static_cast<size_t>(min_bytes.load(std::memory_order_relaxed))) return false;
  if (const long max = max_bytes.load(std::memory_order_relaxed); max > 0 && bytes > static_cast<size_t>(max))
    return false;
  long n = sized_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < from) return false;
  const long count = fail_count.load(std::memory_order_relaxed);
  if (count >= 0 && n >= from + count) return false;
  refused.fetch_add(1, std::memory_order_relaxed);
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void stress_fail_alloc_arm(long n, long min, long count, long max) {
  fail_from.store(0, std::memory_order_release);  // off while the plan changes
  min_bytes.store(min > 0 ? min : 1, std::memory_order_relaxed);
  max_bytes.store(max > 0 ? max : 0, std::memory_order_relaxed);
  fail_count.store(count, std::memory_order_relaxed);
  sized_calls.store(0, std::memory_order_relaxed);
  refused.store(0, std::memory_order_relaxed);
  fail_from.store(n > 0 ? n : 0, std::memory_order_release);
}

__attribute__((visibility("default"))) long stress_fail_alloc_refused() {
  return refused.load(std::memory_order_relaxed);
}

void* malloc(size_t size) { return refuse(size) ? nullptr : __libc_malloc(size); }

void* calloc(size_t n, size_t size) {
  size_t bytes = 0;
  if (!__builtin_mul_overflow(n, size, &bytes) && refuse(bytes)) return nullptr;
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) { return refuse(size) ? nullptr : __libc_realloc(p, size); }

void* memalign(size_t alignment, size_t size) { return refuse(size) ? nullptr : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return refuse(size) ? nullptr : __libc_memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (refuse(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return refuse(size) ? nullptr : __libc_valloc(size); }

void* pvalloc(size_t size) { return refuse(size) ? nullptr : __libc_pvalloc(size); }

// Anonymous mappings are memory too (large buffers, the stand-ins' device
// memory); file mappings are left alone.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && refuse(length)) return MAP_FAILED;
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) __attribute__((alias("mmap")));

}  // extern "C"
