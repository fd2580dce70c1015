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

struct Plan {
  long fail_from = 0;  // 0: off
  size_t min_bytes = 1;
  long fail_count = -1;  // -1: every one from fail_from on
};

// Parsed without allocating (getenv and strtol do not): the first caller may
// be the loader's own first malloc.
long env_number(const char* name, long fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n >= 0) ? n : fallback;
}

const Plan& plan() {
  static const Plan p = [] {
    Plan q;
    q.fail_from = env_number("STRESS_FAIL_ALLOC", 0);
    long min = env_number("STRESS_FAIL_ALLOC_MIN", 1);
    q.min_bytes = min > 0 ? static_cast<size_t>(min) : 1;
    q.fail_count = env_number("STRESS_FAIL_ALLOC_COUNT", -1);
    return q;
  }();
  return p;
}

std::atomic<long> sized_calls{0};

// True when this allocation of `bytes` is one the plan refuses.
bool refuse(size_t bytes) {
  const Plan& p = plan();
  if (p.fail_from <= 0 || bytes < p.min_bytes) return false;
  long n = sized_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < p.fail_from) return false;
  if (p.fail_count >= 0 && n >= p.fail_from + p.fail_count) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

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
