// quillsim process side: descriptors, requests and mappings as a program reaches them.
#include "internal.h"

namespace quillsim {

int Simulator::open(const char* path, int flags) {
  // A path listed in failing_opens fails with ENOENT before the file system is touched. Otherwise
  // the path is opened under the simulated root and recorded with its kind, so later ioctl and
  // mmap calls know what the descriptor is.
  return seam_call(-1, [&] {
    Impl* s = impl_.get();
    std::string p(path);
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->failing_opens.count(p)) {
        errno = ENOENT;
        return -1;
      }
    }
    // O_CLOEXEC is added whatever flags the caller passed.
    int fd = ::open(s->resolve(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    FdKind kind = FdKind::kOther;
    int gpu = -1;
    if (p == kDriverPath) {
      kind = FdKind::kDriver;
    } else if (p.rfind("/dev/dri/renderD", 0) == 0) {
      // The minor is parsed from the characters after the 16-character "/dev/dri/renderD" prefix.
      // For example "/dev/dri/renderD129" gives 129, and gpu stays -1 when no GPU has that minor.
      gpu = s->queues.gpu_of_minor(static_cast<uint32_t>(strtoul(p.c_str() + 16, nullptr, 10)));
      kind = FdKind::kRender;
    }
    std::lock_guard<std::mutex> g(s->mu);
    try {
      s->fds[fd] = {kind, gpu};
    } catch (const std::bad_alloc&) {
      ::close(fd);  // not in the table: not opened
      // The exception propagates after the descriptor is closed, so the table and the open
      // descriptors stay in step.
      throw;
    }
    return fd;
  });
}

int Simulator::close(int fd) {
  return seam_call(-1, [&] {
    Impl* s = impl_.get();
    std::lock_guard<std::mutex> g(s->mu);
    // Only descriptors in the table are closed. An unknown fd is counted as a bad close and
    // answered with EBADF.
    auto it = s->fds.find(fd);
    if (it == s->fds.end()) {
      ++s->bad_close_count;  // never closes a descriptor the seam did not open
      errno = EBADF;
      return -1;
    }
    s->fds.erase(it);
    return ::close(fd);
  });
}

int Simulator::ioctl(int fd, unsigned long request, void* arg) {
  return seam_call(-1, [&] {
    Impl* s = impl_.get();
    FdKind kind;
    {
      // The kind is copied out and the lock is dropped before dispatch, so the descriptor lock is
      // not held while the request runs.
      std::lock_guard<std::mutex> g(s->mu);
      auto it = s->fds.find(fd);
      if (it == s->fds.end()) {
        errno = EBADF;
        return -1;
      }
      kind = it->second.first;
    }
    // Render and other descriptors accept no requests; only the driver descriptor reaches
    // dispatch.
    if (kind != FdKind::kDriver) {
      errno = ENOTTY;
      return -1;
    }
    return s->dispatch(request, arg);
  });
}

void* Simulator::mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return seam_call(MAP_FAILED, [&] {
    Impl* s = impl_.get();
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->fds.find(fd);
    // An unknown descriptor gives EBADF. A zero length or a negative offset on a known one gives
    // EINVAL.
    if (it == s->fds.end() || len == 0 || offset < 0) {
      errno = it == s->fds.end() ? EBADF : EINVAL;
      return MAP_FAILED;
    }
    void* p = MAP_FAILED;
    uint64_t off = static_cast<uint64_t>(offset);
    if (it->second.first == FdKind::kDriver) {
      // Doorbell pages.
      const uint64_t page = static_cast<uint64_t>(s->queues.doorbell_page());
      // The offset must be a multiple of the doorbell page, and the range must lie inside one
      // doorbell page per GPU. With 16384-byte pages and two GPUs, offset 16384 with length 16384
      // passes, while offset 16384 with length 32768 is refused.
      if (off % page || off + len > page * s->queues.gpu_count()) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      p = ::mmap(addr, len, prot, flags, s->queues.doorbell_fd(), offset);
    } else if (it->second.first == FdKind::kRender) {
      int gi = it->second.second;
      const Alloc* al = nullptr;
      // A linear search over every allocation. Only VRAM allocations match, and if two shared a
      // token the later one in handle order would win.
      for (auto& [h, a] : s->allocs)
        if (a.kind == Alloc::kVram && a.token == off) al = &a;
      // The length may be at most the allocation size rounded up to whole 4096-byte pages. A size
      // of 5000 allows up to 8192, and the render node's GPU must own the buffer.
      if (!al || al->gpu != gi || len > ((al->size + kPhysPage - 1) & ~(kPhysPage - 1))) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      const uint64_t gpu_base = s->memory.gpu_base(gi);
      const int mem_fd = s->memory.mem_fd(gi);
      // A single extent is contiguous in the memory file, so one mapping at its file offset covers
      // it and is recorded right away.
      if (al->extents.size() == 1) {
        off_t foff = static_cast<off_t>(al->extents[0].pa - gpu_base);
        p = ::mmap(addr, len, prot, flags, mem_fd, foff);
        if (p != MAP_FAILED) s->note_mapping(p, len);
        return p;
      }
      // Reserve the range, then map every extent of the buffer's memory file in place.
      void* base = ::mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // The PROT_NONE anonymous reservation gives one contiguous address range. The MAP_FIXED
      // mappings below then replace pages only inside it.
      if (base == MAP_FAILED) return MAP_FAILED;
      uint64_t done = 0;
      for (const Extent& e : al->extents) {
        if (done >= len) break;
        uint64_t n = std::min<uint64_t>(e.size, len - done);
        // Each piece is rounded up to whole pages, because MAP_FIXED needs page-aligned addresses
        // and done must stay aligned for the next extent.
        n = (n + kPhysPage - 1) & ~(kPhysPage - 1);
        off_t foff = static_cast<off_t>(e.pa - gpu_base);
        if (::mmap(static_cast<char*>(base) + done, n, prot, flags | MAP_FIXED, mem_fd, foff) == MAP_FAILED) {
          ::munmap(base, len);
          // Unmapping the whole reservation also removes any extents already placed in it, so a
          // failure leaves nothing behind.
          return MAP_FAILED;
        }
        done += n;
      }
      p = base;
    } else {
      errno = ENODEV;
      return MAP_FAILED;
    }
    // Every successful mapping is recorded with its length, so that munmap can check it.
    if (p != MAP_FAILED) s->note_mapping(p, len);
    return p;
  });
}

int Simulator::munmap(void* addr, size_t len) {
  return seam_call(-1, [&] {
    Impl* s = impl_.get();
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->mappings.find(reinterpret_cast<uintptr_t>(addr));
    // Only the exact address and length recorded by mmap are accepted. A partial or unknown unmap
    // is counted and refused with EINVAL.
    if (it == s->mappings.end() || it->second != len) {
      ++s->bad_unmap_count;
      errno = EINVAL;
      return -1;
    }
    s->mappings.erase(it);
    return ::munmap(addr, len);
  });
}

FILE* Simulator::fopen(const char* path, const char* mode) {
  // fopen and opendir are only redirected under the simulated root; no descriptor bookkeeping is
  // kept for them.
  return seam_call(static_cast<FILE*>(nullptr), [&] { return ::fopen(impl_->resolve(path).c_str(), mode); });
}
DIR* Simulator::opendir(const char* path) {
  return seam_call(static_cast<DIR*>(nullptr), [&] { return ::opendir(impl_->resolve(path).c_str()); });
}
// Both answers come straight from the configured topology.
long Simulator::page_size() const { return impl_->cfg.topo.page_size; }
bool Simulator::is_root() const { return impl_->cfg.topo.root_user; }

}  // namespace quillsim
