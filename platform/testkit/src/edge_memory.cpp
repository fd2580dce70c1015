/*
 * Maps memory with one page closed to all access after it, and puts the buffer's last byte just
 * before that page, so any access past the end faults.
 */
#include "testkit/edge_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {

EdgeMemory::EdgeMemory(size_t bytes) : size_(bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (bytes + page - 1) / page;
  map_size_ = (pages + 1) * page;
  void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("cannot map memory for a buffer at a page's edge");
  map_ = static_cast<unsigned char*>(m);
  unsigned char* guard = map_ + pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(map_, map_size_);
    throw std::runtime_error("cannot close the page after a buffer to access");
  }
  // With 4096-byte pages and 5000 bytes: two pages, three mapped, guard at offset 8192, data at
  // 3192.
  data_ = guard - bytes;
}

EdgeMemory::~EdgeMemory() { munmap(map_, map_size_); }

}  // namespace testkit
