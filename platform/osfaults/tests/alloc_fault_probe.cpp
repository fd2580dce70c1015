// Asks for memory every way a program does and prints, one word per request,
// whether it got it ("ok") or not ("fail"): new, malloc, calloc,
// posix_memalign, an anonymous mmap of 1 MiB each, then a small malloc.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <new>

// Every pointer escapes here, so the compiler keeps each request.
void* volatile sink;

int main() {
  const size_t big = 1 << 20;
  try {
    char* p = new char[big];
    sink = p;
    delete[] p;
    std::printf("ok");
  } catch (const std::bad_alloc&) {
    std::printf("fail");
  }
  void* m = std::malloc(big);
  sink = m;
  std::printf(" %s", m ? "ok" : "fail");
  std::free(m);
  void* c = std::calloc(big, 1);
  sink = c;
  std::printf(" %s", c ? "ok" : "fail");
  std::free(c);
  void* a = nullptr;
  std::printf(" %s", posix_memalign(&a, 64, big) == 0 ? "ok" : "fail");
  std::free(a);
  void* map = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::printf(" %s", map != MAP_FAILED ? "ok" : "fail");
  if (map != MAP_FAILED) munmap(map, big);
  void* small = std::malloc(16);
  sink = small;
  std::printf(" %s\n", small ? "ok" : "fail");
  std::free(small);
  return 0;
}
